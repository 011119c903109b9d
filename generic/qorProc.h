/*
 * qorProc.h --
 *
 *	Procedures, lambdas, call frames on the interpreter stack and level
 *	words, shared with the engine, introspection and the object system.
 *	The Proc and CompiledLocal records themselves are in qorCompile.h.
 */

#ifndef QOR_PROC_H
#define QOR_PROC_H

#include "qorCompile.h"

/*
 * Frame-introspection fields of the transient command record through which
 * a lambda or a method runs its Proc: a field's value is valueProc(data),
 * or data itself when there is no valueProc.
 */
struct FrameReportField {
    const char *key;
    Qor_Obj *(*valueProc)(ClientData data);
    ClientData data;
};

struct FrameReportInfo {
    int count;
    FrameReportField fields[2];
};

/* Appends the error-information line of a failed body. */
typedef void (ProcErrorProc)(Qor_Interp *interp, Qor_Obj *procNameObj);

extern QOR_INTERNAL const Qor_ObjType qorProcBodyType;
extern QOR_INTERNAL const Qor_ObjType qorLambdaType;
extern QOR_INTERNAL const Qor_ObjType qorLevelReferenceType;

/* Frames whose storage comes from the interpreter stack. */
QOR_INTERNAL int	QorPushStackFrame(Qor_Interp *interp,
			    CallFrame **framePtrPtr, Namespace *nsPtr,
			    int frameFlags);
QOR_INTERNAL void	QorPopStackFrame(Qor_Interp *interp);

/*
 * Level words: -1 on error (message left), 1 when the word was a level,
 * 0 when it was not (the frame one level up is returned).
 */
QOR_INTERNAL int	QorGetFrame(Qor_Interp *interp, const char *name,
			    CallFrame **framePtrPtr);
QOR_INTERNAL int	QorObjGetFrame(Qor_Interp *interp, Qor_Obj *objPtr,
			    CallFrame **framePtrPtr);

QOR_INTERNAL int	QorCreateProc(Qor_Interp *interp, Namespace *nsPtr,
			    const char *procName, Qor_Obj *argsPtr,
			    Qor_Obj *bodyPtr, Proc **procPtrPtr);
/* Makes sure the body's bytecode is valid for nsPtr. */
QOR_INTERNAL int	QorProcCompileProc(Qor_Interp *interp, Proc *procPtr,
			    Qor_Obj *bodyPtr, Namespace *nsPtr,
			    const char *description, const char *procName);
/*
 * Binds the arguments in the frame just pushed (skip words before them)
 * and runs the body through the NRE stack.
 */
QOR_INTERNAL int	QorNRInterpProcCore(Qor_Interp *interp,
			    Qor_Obj *procNameObj, int skip,
			    ProcErrorProc *errorProc);
QOR_INTERNAL int	QorObjInterpProc(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorNRInterpProc(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
/*
 * Calls the engine runs in place (no callbacks), inline below for the call
 * path; the Slow functions take every unusual case. A pending tail call is
 * handed to the caller (*tailcallPtr) instead of spliced.
 */
QOR_INTERNAL bool	QorProcInlineBindSlow(Proc *procPtr, Var *varPtr,
			    int bound, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorProcInlineLeaveSlow(Qor_Interp *interp, Proc *procPtr,
			    Qor_Obj *procNameObj, int result,
			    Qor_Obj **tailcallPtr);
/*
 * The rest of Qor_PopCallFrame once the top frame is unlinked and its
 * plain locals before slot `first` are cleared.
 */
QOR_INTERNAL void	QorPopFrameRest(Interp *iPtr, CallFrame *framePtr,
			    int first);

/*
 * The body's bytecode when the call may run in place: current for this
 * interpreter and namespace, with nothing to resolve. Otherwise none, and
 * the general path compiles, resolves or reports as it does.
 */
inline ByteCode *
QorProcInlineCode(Interp *iPtr, Proc *procPtr)
{
    Namespace *nsPtr = procPtr->cmdPtr->nsPtr;
    ByteCode *codePtr = QorByteCodeGet(procPtr->bodyPtr, &qorByteCodeType);
    if (codePtr == nullptr || codePtr->procPtr != procPtr
	    || (codePtr->flags & (BC_PRECOMPILED | BC_RESOLVE_VARS))
	    || codePtr->compileEpoch != iPtr->compileEpoch
	    || codePtr->nsPtr != nsPtr || codePtr->nsEpoch != nsPtr->resolverEpoch
	    || QorHandleGet(codePtr->interpHandle) != iPtr
	    || (nsPtr->flags & NSF_DEAD) || (iPtr->flags & INTERP_NO_COMPILE)) {
	return nullptr;
    }
    const LocalCache *cachePtr = codePtr->localCachePtr;
    int localCount = procPtr->numCompiledLocals;
    if (cachePtr == nullptr || cachePtr->numVars != localCount
	    || (localCount > procPtr->numArgs && (nsPtr->compiledVarResolver != nullptr
		    || iPtr->interpResolvers != nullptr))) {
	return nullptr;
    }
    return codePtr;
}

/*
 * Pushes the frame of a call to codePtr (from QorProcInlineCode), its
 * locals and extraBytes for the caller (QorProcInlineExtra) as one stack
 * block, and binds the arguments. None, with nothing pushed, when they do
 * not bind: the general path reports it.
 */
inline CallFrame *
QorProcInlineEnter(Qor_Interp *interp, Proc *procPtr, ByteCode *codePtr,
	int objc, Qor_Obj *const objv[], int extraBytes)
{
    Interp *iPtr = AsInterp(interp);
    int localCount = procPtr->numCompiledLocals;
    auto *framePtr = static_cast<CallFrame *>(QorStackPush(interp,
	    (int) (sizeof(CallFrame) + sizeof(Var) * (std::size_t) localCount)
	    + extraBytes));
    Var *varPtr = reinterpret_cast<Var *>(framePtr + 1);
    int numArgs = procPtr->numArgs;
    int i = 0;
    if (objc - 1 == numArgs) {
	/* One word per parameter: only "args" needs more. */
	const CompiledLocal *localPtr = procPtr->firstLocalPtr;
	for (; i < numArgs && !(localPtr->flags & VF_ARGS);
		i++, localPtr = localPtr->nextPtr) {
	    varPtr[i].flags = 0;
	    varPtr[i].value.valueObj = objv[i + 1];
	    Qor_IncrRefCount(objv[i + 1]);
	}
    }
    if (i != numArgs || objc - 1 != numArgs) {
	if (!QorProcInlineBindSlow(procPtr, varPtr, i, objc, objv)) {
	    QorStackPop(interp, framePtr);
	    return nullptr;
	}
    } else {
	for (; i < localCount; i++) {
	    varPtr[i].flags = 0;
	    varPtr[i].value.valueObj = nullptr;
	}
    }
    Namespace *nsPtr = codePtr->nsPtr;
    CallFrame *callerVar = iPtr->varFrame;
    nsPtr->frameCount++;
    framePtr->ns = nsPtr;
    framePtr->frameFlags = CF_PROC;
    framePtr->wordCount = objc;
    framePtr->words = objv;
    framePtr->caller = iPtr->topFrame;
    framePtr->callerVar = callerVar;
    framePtr->level = (callerVar != nullptr) ? callerVar->level + 1 : 0;
    framePtr->proc = procPtr;
    framePtr->localTable = nullptr;
    framePtr->numCompiledLocals = localCount;
    framePtr->compiledLocals = localCount > 0 ? varPtr : nullptr;
    framePtr->extraData = nullptr;
    LocalCache *cachePtr = codePtr->localCachePtr;
    cachePtr->refCount++;
    framePtr->localCache = cachePtr;
    framePtr->tailcall = nullptr;
    iPtr->topFrame = framePtr;
    iPtr->varFrame = framePtr;
    procPtr->refCount++;
    return framePtr;
}

/* The caller's bytes of the block QorProcInlineEnter pushed. */
inline void *
QorProcInlineExtra(CallFrame *framePtr)
{
    return reinterpret_cast<Var *>(framePtr + 1) + framePtr->numCompiledLocals;
}

/*
 * Drops the values of the frame's leading plain untraced scalar locals;
 * returns the first slot that needs the full teardown (in slot order, as
 * traces expect).
 */
inline int
QorDropPlainLocals(CallFrame *framePtr)
{
    Var *varPtr = framePtr->compiledLocals;
    int n = framePtr->numCompiledLocals;
    int i = 0;
    for (; i < n && varPtr[i].flags == 0; i++) {
	Qor_Obj *valuePtr = varPtr[i].value.valueObj;
	if (valuePtr != nullptr) {
	    varPtr[i].value.valueObj = nullptr;
	    Qor_DecrRefCount(valuePtr);
	}
    }
    return i;
}

/*
 * Completes a call run in place and pops its block: for the usual end (ok,
 * nothing pending) what Qor_PopCallFrame does, inline.
 */
inline int
QorProcInlineLeave(Qor_Interp *interp, Proc *procPtr, Qor_Obj *procNameObj,
	int result, Qor_Obj **tailcallPtr)
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = iPtr->topFrame;
    if (result != QOR_OK || procPtr->refCount <= 1 || framePtr->tailcall != nullptr
	    || framePtr->caller == nullptr || framePtr->localTable != nullptr) {
	return QorProcInlineLeaveSlow(interp, procPtr, procNameObj, result,
		tailcallPtr);
    }
    procPtr->refCount--;
    *tailcallPtr = nullptr;
    iPtr->topFrame = framePtr->caller;
    iPtr->varFrame = framePtr->callerVar;
    int i = QorDropPlainLocals(framePtr);
    LocalCache *cachePtr = framePtr->localCache;
    Namespace *nsPtr = framePtr->ns;
    if (i < framePtr->numCompiledLocals || cachePtr->refCount <= 1
	    || (nsPtr->flags & NSF_DELETED)) {
	QorPopFrameRest(iPtr, framePtr, i);
    } else {
	framePtr->numCompiledLocals = 0;
	framePtr->localCache = nullptr;
	cachePtr->refCount--;
	nsPtr->frameCount--;
	framePtr->ns = nullptr;
    }
    QorStackPop(interp, framePtr);
    return result;
}

/* Checks the body and pushes the frame of a call (before the core). */
QOR_INTERNAL int	QorPushProcCallFrame(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[],
			    int isLambda);
QOR_INTERNAL void	QorProcDeleteProc(ClientData clientData);
QOR_INTERNAL void	QorProcCleanupProc(Proc *procPtr);
QOR_INTERNAL Qor_Obj *	QorNewProcBodyObj(Proc *procPtr);
/* The Proc of a procedure command (looking through imports), or none. */
QOR_INTERNAL Proc *	QorIsProc(Command *cmdPtr);
QOR_INTERNAL Proc *	QorFindProc(Interp *iPtr, const char *procName);
QOR_INTERNAL Qor_ObjCmdProc *QorGetObjInterpProc(void);
/* Where a procedure's body starts (none when unknown). */
QOR_INTERNAL const CmdFrame *QorGetProcBodyLocation(Interp *iPtr, Proc *procPtr);

#endif /* QOR_PROC_H */
