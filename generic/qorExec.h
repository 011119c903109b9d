/*
 * qorExec.h --
 *
 *	Execution environment: qorExecute.cc
 */

#ifndef QOR_EXEC_H
#define QOR_EXEC_H

#include "qorBase.h"
#include "qorInterp.h"

struct CoroutineData;

/* One chunk of the interpreter stack; allocations inside are LIFO. */
struct ExecStack {
    ExecStack *prevPtr;
    ExecStack *nextPtr;
    Qor_Obj **markerPtr;	/* marker word of the newest allocation */
    Qor_Obj **endPtr;		/* last usable word */
    Qor_Obj **tosPtr;		/* last used word */
    Qor_Obj *stackWords[1];
};

struct ExecEnv {
    ExecStack *execStackPtr;
    Qor_Obj *constants[2];	/* shared 0 and 1 */
    Interp *interp;
    NRE_callback *callbackPtr;	/* NRE stack top */
    CoroutineData *corPtr;
    int rewind;			/* a coroutine is being torn down */
};

QOR_INTERNAL ExecEnv *	QorCreateExecEnv(Qor_Interp *interp, int size);
QOR_INTERNAL void	QorDeleteExecEnv(ExecEnv *eePtr);
/* LIFO blocks from the interpreter stack (the heap without one). */
QOR_INTERNAL void *	QorStackAlloc(Qor_Interp *interp, int numBytes);
QOR_INTERNAL void	QorStackFree(Qor_Interp *interp, void *freePtr);
QOR_INTERNAL void *	QorStackRealloc(Qor_Interp *interp, void *ptr,
			    int numBytes);

#endif /* QOR_EXEC_H */
