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
struct CoroutineData;

/* The running coroutine's full name, or an empty value. */
QOR_INTERNAL Qor_Obj *	QorCoroutineName(Qor_Interp *interp);
/*
 * Suspends the running coroutine after the current step (kind 0: yield,
 * the result is the yielded value); QOR_ERROR when none runs.
 */
QOR_INTERNAL int	QorNRYieldCurrent(Qor_Interp *interp);
/*
 * The driver position of the running step: every callback that the
 * driver calls directly has the same frame address within one driver
 * loop, and a nested driver gives a deeper one. Valid only in such a
 * callback (not in a command procedure, which runs one call deeper).
 */
#define QOR_DRIVER_MARKER()	__builtin_frame_address(0)
/*
 * Suspends the running coroutine now, from a callback the driver called
 * directly (marker: QOR_DRIVER_MARKER() there), with the interpreter
 * result as the yielded value. Anything the coroutine must do when it is
 * resumed has to be pushed first.
 */
QOR_INTERNAL int	QorYieldFromDriver(Qor_Interp *interp, void *marker);
/*
 * The record of cmdPtr when it is a suspended coroutine that a resumption
 * with objc words (the command word, at most one value) resumes without
 * error; else none.
 */
QOR_INTERNAL CoroutineData *QorCoroutineToResume(Command *cmdPtr, int objc);
/*
 * Resumes it from a callback the driver called directly (marker as for
 * QorYieldFromDriver); the interpreter result is what yield returns there.
 * The driver then goes on with the coroutine's pending callbacks.
 */
QOR_INTERNAL void	QorResumeCoroutine(Qor_Interp *interp,
			    CoroutineData *corPtr, void *marker);
QOR_INTERNAL int	QorInfoCoroutineCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
/*
 * tailcall with its words (objv[0] is the command word): schedules them on
 * the current procedure frame, or with only the command word cancels a
 * pending one. QOR_RETURN, or QOR_ERROR outside a procedure frame.
 */
QOR_INTERNAL int	QorScheduleTailcall(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[]);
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
