/*
 * qorResult.cc --
 *
 *	The interpreter's result value and error code.
 */

#include "qorInt.h"

#include <cstdio>

extern "C" {

QOR_API void
Qor_SetObjResult(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    Qor_Obj *oldPtr = iPtr->objResult;
    iPtr->objResult = objPtr;
    Qor_IncrRefCount(objPtr);
    Qor_DecrRefCount(oldPtr);
}

QOR_API Qor_Obj *
Qor_GetObjResult(Qor_Interp *interp)
{
    return AsInterp(interp)->objResult;
}

QOR_API void
Qor_ResetResult(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->objResult != iPtr->emptyObj) {
	Qor_SetObjResult(interp, iPtr->emptyObj);
    } else if (Qor_IsShared(iPtr->objResult) == 0 && iPtr->objResult->length) {
	Qor_SetStringObj(iPtr->objResult, nullptr, 0);
    }
}

QOR_API const char *
Qor_GetStringResult(Qor_Interp *interp)
{
    return Qor_GetString(Qor_GetObjResult(interp));
}

QOR_API void
Qor_SetObjErrorCode(Qor_Interp *interp, Qor_Obj *errorObjPtr)
{
    Interp *iPtr = AsInterp(interp);
    Qor_IncrRefCount(errorObjPtr);
    if (iPtr->errorCode) {
	Qor_DecrRefCount(iPtr->errorCode);
    }
    iPtr->errorCode = errorObjPtr;
}

QOR_API void
Qor_SetErrorCodeVA(Qor_Interp *interp, va_list argList)
{
    // Each argument is one element, quoted as the list syntax requires.
    Qor_Obj *codePtr = Qor_NewObj();
    const char *elem;
    while ((elem = va_arg(argList, const char *)) != nullptr) {
	Qor_ListObjAppendElement(nullptr, codePtr, Qor_NewStringObj(elem, -1));
    }
    Qor_SetObjErrorCode(interp, codePtr);
}

QOR_API void
Qor_SetErrorCode(Qor_Interp *interp, ...)
{
    va_list args;
    va_start(args, interp);
    Qor_SetErrorCodeVA(interp, args);
    va_end(args);
}

}

int
QorErrorf(Qor_Interp *interp, const char *errorCode, const char *format, ...)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    Qor_Obj *msgPtr;
    if (n >= (int) sizeof(buf)) {
	msgPtr = Qor_NewObj();
	va_start(args, format);
	char *big = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
	std::vsnprintf(big, (size_t) n + 1, format, args);
	va_end(args);
	Qor_AppendToObj(msgPtr, big, n);
	Qor_Free(big);
    } else {
	msgPtr = Qor_NewStringObj(buf, n);
    }
    Qor_SetObjResult(interp, msgPtr);
    if (errorCode) {
	Qor_SetObjErrorCode(interp, Qor_NewStringObj(errorCode, -1));
    }
    return QOR_ERROR;
}
