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
	nsPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns
		: iPtr->globalNs;
    } else if (nsPtr->flags & NSF_DEAD) {
	Qor_Panic("Trying to push call frame for dead namespace");
    }
    if (nsPtr == nullptr) {
	return QOR_ERROR;
    }
    nsPtr->frameCount++;
    framePtr->ns = nsPtr;
    framePtr->frameFlags = isProcCallFrame;
    framePtr->wordCount = 0;
    framePtr->words = nullptr;
    framePtr->caller = iPtr->topFrame;
    framePtr->callerVar = iPtr->varFrame;
    framePtr->level = (iPtr->varFrame != nullptr) ? iPtr->varFrame->level + 1 : 0;
    framePtr->proc = nullptr;
    framePtr->localTable = nullptr;
    framePtr->numCompiledLocals = 0;
    framePtr->compiledLocals = nullptr;
    framePtr->extraData = nullptr;
    framePtr->localCache = nullptr;
    framePtr->tailcall = nullptr;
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
    iPtr->topFrame = framePtr->caller;
    iPtr->varFrame = framePtr->callerVar;
    if (framePtr->localTable != nullptr) {
	QorDeleteVarTable(framePtr->localTable);
	Qor_Free(framePtr->localTable);
	framePtr->localTable = nullptr;
    }
    Namespace *nsPtr = framePtr->ns;
    if (nsPtr != nullptr) {
	nsPtr->frameCount--;
    }
    framePtr->ns = nullptr;
    if (framePtr->tailcall != nullptr) {
	Qor_DecrRefCount(framePtr->tailcall);
	framePtr->tailcall = nullptr;
    }
}

}  // extern "C"
