/*
 * qorResult.cc --
 *
 *	The interpreter's result value, error code and the traceback text that
 *	evaluation appends to. Return options and the error stack are still to
 *	come; QorUpdateReturnInfo and the errorInfo appends are their seams.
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
    /* The global errorInfo/errorCode variables sync here later. */
    if (iPtr->errorCode) {
	Qor_DecrRefCount(iPtr->errorCode);
	iPtr->errorCode = nullptr;
    }
    if (iPtr->errorInfo) {
	Qor_DecrRefCount(iPtr->errorInfo);
	iPtr->errorInfo = nullptr;
    }
    if (iPtr->returnOpts) {
	Qor_DecrRefCount(iPtr->returnOpts);
	iPtr->returnOpts = nullptr;
    }
    iPtr->returnCode = QOR_OK;
    iPtr->returnLevel = 1;
    iPtr->resetErrorStack = 1;
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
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

QOR_API void
Qor_AddObjErrorInfo(Qor_Interp *interp, const char *message, int length)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->errorInfo == nullptr) {
	/* The traceback starts with the message itself. */
	iPtr->errorInfo = Qor_DuplicateObj(iPtr->objResult);
	Qor_IncrRefCount(iPtr->errorInfo);
	if (iPtr->errorCode == nullptr) {
	    Qor_SetObjErrorCode(interp, Qor_NewStringObj("NONE", -1));
	}
    }
    if (length != 0 && message != nullptr) {
	if (Qor_IsShared(iPtr->errorInfo)) {
	    Qor_Obj *copyPtr = Qor_DuplicateObj(iPtr->errorInfo);
	    Qor_DecrRefCount(iPtr->errorInfo);
	    Qor_IncrRefCount(copyPtr);
	    iPtr->errorInfo = copyPtr;
	}
	Qor_AppendToObj(iPtr->errorInfo, message, length);
    }
}

QOR_API void
Qor_AddErrorInfo(Qor_Interp *interp, const char *message)
{
    Qor_AddObjErrorInfo(interp, message, -1);
}

QOR_API void
Qor_LogCommandInfo(Qor_Interp *interp, const char *script, const char *command,
	int length)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & ERR_ALREADY_LOGGED) {
	return;
    }
    if (command != nullptr) {
	int line = 1;
	for (const char *p = script; p < command; p++) {
	    if (*p == '\n') {
		line++;
	    }
	}
	iPtr->errorLine = line;
	bool first = (iPtr->errorInfo == nullptr);
	/* At most 150 bytes, cut back to a character boundary. */
	int cut = length;
	const char *ellipsis = "";
	if (length > 150) {
	    cut = 150;
	    while (cut > 0 && (command[cut] & 0xC0) == 0x80) {
		cut--;
	    }
	    ellipsis = "...";
	}
	Qor_Obj *textPtr = Qor_ObjPrintf("\n    %s\n\"%.*s%s\"",
		first ? "while executing" : "invoked from within", cut, command,
		ellipsis);
	Qor_IncrRefCount(textPtr);
	int textLength;
	const char *text = Qor_GetStringFromObj(textPtr, &textLength);
	Qor_AddObjErrorInfo(interp, text, textLength);
	Qor_DecrRefCount(textPtr);
    }
}

}

int
QorUpdateReturnInfo(Interp *iPtr)
{
    int level = --iPtr->returnLevel;
    if (level < 0) {
	Qor_Panic("QorUpdateReturnInfo: negative return level");
    }
    if (level > 0) {
	return QOR_RETURN;
    }
    int code = iPtr->returnCode;
    iPtr->returnLevel = 1;
    iPtr->returnCode = QOR_OK;
    return code;
}

void
QorFreeResultState(Interp *iPtr)
{
    Qor_Obj **fields[] = {&iPtr->objResult, &iPtr->errorInfo, &iPtr->eiVar,
	    &iPtr->errorCode, &iPtr->ecVar, &iPtr->errorStack, &iPtr->returnOpts,
	    &iPtr->upLiteral, &iPtr->callLiteral, &iPtr->innerLiteral,
	    &iPtr->innerContext};
    for (Qor_Obj **fieldPtr : fields) {
	if (*fieldPtr != nullptr) {
	    Qor_DecrRefCount(*fieldPtr);
	    *fieldPtr = nullptr;
	}
    }
    Qor_Free(iPtr->appendResult.ptr);
    iPtr->appendResult.ptr = nullptr;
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
