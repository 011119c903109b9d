/*
 * qorProc.cc --
 *
 *	Call frames: pushing and popping them, and the global frame. Procedures
 *	and lambdas join this file with their own work.
 */

#include "qorInt.h"

extern "C" {

QOR_API int
Qor_PushCallFrame(Qor_Interp *interp, Qor_CallFrame *storagePtr,
	Qor_Namespace *namespacePtr, int isProcCallFrame)
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = AsFrame(storagePtr);
    Namespace *nsPtr = AsNamespace(namespacePtr);
    if (nsPtr == nullptr) {
	nsPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->nsPtr
		: iPtr->globalNs;
    } else if (nsPtr->flags & NSF_DEAD) {
	Qor_Panic("Trying to push call frame for dead namespace");
    }
    if (nsPtr == nullptr) {
	return QOR_ERROR;
    }
    nsPtr->frameCount++;
    framePtr->nsPtr = nsPtr;
    framePtr->isProcCallFrame = isProcCallFrame;
    framePtr->objc = 0;
    framePtr->objv = nullptr;
    framePtr->callerPtr = iPtr->topFrame;
    framePtr->callerVarPtr = iPtr->varFrame;
    framePtr->level = (iPtr->varFrame != nullptr) ? iPtr->varFrame->level + 1 : 0;
    framePtr->procPtr = nullptr;
    framePtr->varTablePtr = nullptr;
    framePtr->numCompiledLocals = 0;
    framePtr->compiledLocals = nullptr;
    framePtr->clientData = nullptr;
    framePtr->localCachePtr = nullptr;
    framePtr->tailcallPtr = nullptr;
    iPtr->topFrame = framePtr;
    iPtr->varFrame = framePtr;
    return QOR_OK;
}

QOR_API void
Qor_PopCallFrame(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = iPtr->topFrame;
    if (framePtr == nullptr) {
	return;
    }
    iPtr->topFrame = framePtr->callerPtr;
    iPtr->varFrame = framePtr->callerVarPtr;
    if (framePtr->varTablePtr != nullptr) {
	QorDeleteVarTable(framePtr->varTablePtr);
	Qor_Free(framePtr->varTablePtr);
	framePtr->varTablePtr = nullptr;
    }
    Namespace *nsPtr = framePtr->nsPtr;
    if (nsPtr != nullptr) {
	nsPtr->frameCount--;
    }
    framePtr->nsPtr = nullptr;
    if (framePtr->tailcallPtr != nullptr) {
	Qor_DecrRefCount(framePtr->tailcallPtr);
	framePtr->tailcallPtr = nullptr;
    }
}

}  // extern "C"
