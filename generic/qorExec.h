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

/*
 * The common cases of QorStackAlloc and QorStackFree, inline for the call
 * path: room in the current chunk, a free that leaves the chunk in use.
 * Everything else (and every misuse) goes to the functions.
 */
inline void *
QorStackPush(Qor_Interp *interp, int numBytes)
{
    ExecStack *esPtr = AsInterp(interp)->execEnv->execStackPtr;
    long words = ((long) numBytes + (long) sizeof(Qor_Obj *) - 1)
	    / (long) sizeof(Qor_Obj *);
    if (numBytes < 0 || words + 1 > esPtr->endPtr - esPtr->tosPtr) {
	return QorStackAlloc(interp, numBytes);
    }
    Qor_Obj **markerPtr = esPtr->tosPtr + 1;
    *markerPtr = reinterpret_cast<Qor_Obj *>(esPtr->markerPtr);
    esPtr->markerPtr = markerPtr;
    esPtr->tosPtr = markerPtr + words;
    return markerPtr + 1;
}

inline void
QorStackPop(Qor_Interp *interp, void *freePtr)
{
    ExecStack *esPtr = AsInterp(interp)->execEnv->execStackPtr;
    Qor_Obj **markerPtr = esPtr->markerPtr;
    if (markerPtr == nullptr || markerPtr + 1 != freePtr || *markerPtr == nullptr) {
	QorStackFree(interp, freePtr);
	return;
    }
    esPtr->tosPtr = markerPtr - 1;
    esPtr->markerPtr = reinterpret_cast<Qor_Obj **>(*markerPtr);
}

#endif /* QOR_EXEC_H */
