/*
 * qorCoroutine.h --
 *
 *	Coroutines and tail calls: qorCoroutine.cc
 */

#ifndef QOR_COROUTINE_H
#define QOR_COROUTINE_H

#include "qorBase.h"
#include "qorInterp.h"

struct Namespace;

/* The running coroutine's full name, or an empty value. */
QOR_INTERNAL Qor_Obj *	QorCoroutineName(Qor_Interp *interp);
/*
 * Suspends the running coroutine after the current step (kind 0: yield,
 * the result is the yielded value); QOR_ERROR when none runs.
 */
QOR_INTERNAL int	QorNRYieldCurrent(Qor_Interp *interp);
QOR_INTERNAL int	QorInfoCoroutineCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
/* Runs a tail-call list at its boundary; see NRCommand. */
QOR_INTERNAL int	QorNRRunTailcall(Qor_Interp *interp, Qor_Obj *listPtr,
			    int result);

/*
 * Deletes the suspended coroutine commands of a namespace and its
 * children: their frames would otherwise keep a deleted namespace alive.
 */
QOR_INTERNAL void	QorDeleteSuspendedCoroutines(Qor_Interp *interp,
			    Namespace *nsPtr);

#endif /* QOR_COROUTINE_H */
