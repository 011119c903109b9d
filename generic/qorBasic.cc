/*
 * qorBasic.cc --
 *
 *	Creation and deletion of interpreters. The evaluation machinery and the
 *	built-in command table join the record as they are built.
 */

#include "qorInt.h"

#include <new>

extern "C" {

QOR_API Qor_Interp *
Qor_CreateInterp(void)
{
    QorInitObjSubsystem();
    Interp *iPtr = static_cast<Interp *>(Qor_Alloc(sizeof(Interp)));
    std::memset(iPtr, 0, sizeof(Interp));
    iPtr->resultSpace[0] = '\0';
    iPtr->result = iPtr->resultSpace;
    iPtr->emptyObj = Qor_NewObj();
    Qor_IncrRefCount(iPtr->emptyObj);
    iPtr->objResult = iPtr->emptyObj;
    Qor_IncrRefCount(iPtr->objResult);
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

QOR_API void
Qor_DeleteInterp(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return;
    }
    iPtr->flags |= QOR_INTERP_DELETED;
    Qor_DecrRefCount(iPtr->objResult);
    if (iPtr->errorCode) {
	Qor_DecrRefCount(iPtr->errorCode);
    }
    Qor_DecrRefCount(iPtr->emptyObj);
    Qor_Free(iPtr);
}

QOR_API int
Qor_InterpDeleted(Qor_Interp *interp)
{
    return (AsInterp(interp)->flags & QOR_INTERP_DELETED) != 0;
}

}
