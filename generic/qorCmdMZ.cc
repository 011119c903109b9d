/*
 * qorCmdMZ.cc --
 *
 *	Built-in commands from m to z: return, throw and try so far. try runs
 *	its body, handler and finally scripts through the NRE callback stack.
 */

#include "qorInterp.h"
#include "qorResult.h"
#include "qorExec.h"

namespace {

// Carries an int in a pointer-sized callback slot. DataInt reverses it, and going through intptr_t
// on both sides keeps the value intact.
inline void *
IntData(int value)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

inline int
DataInt(void *data)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(data));
}

/* Merges option words and installs them; the outcome is the code. */
int
ReturnWithOptions(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	int *codePtr)
{
    Qor_Obj *optionsPtr;
    int code, level;
    // On failure codePtr is left untouched, so callers must test the return value before using the
    // code.
    if (QorMergeReturnOptions(interp, objc, objv, &optionsPtr, &code, &level)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    *codePtr = QorProcessReturn(interp, code, level, optionsPtr);
    Qor_DecrRefCount(optionsPtr);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * try.
 */

/* Fields of one parsed handler, kept as a list value. */
enum HandlerField {
    // The values are list indexes, so their order must match the fields array built in
    // QorNRTryObjCmd. H_COUNT is the length of that list.
    H_KEYWORD, H_CODE, H_PATTERN, H_VARS, H_SCRIPT, H_WORD, H_COUNT
};

// The returned value is borrowed from the handler list. A caller that needs it beyond the life of
// that list must take its own reference.
Qor_Obj *
Field(Qor_Obj *handlerPtr, HandlerField which)
{
    Qor_Obj *fieldPtr = nullptr;
    Qor_ListObjIndex(nullptr, handlerPtr, which, &fieldPtr);
    return fieldPtr;
}

// The script must be exactly one hyphen; surrounding spaces make it an ordinary script.
bool
IsFallThrough(Qor_Obj *scriptPtr)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(scriptPtr, &length);
    return length == 1 && bytes[0] == '-';
}

/* Appends one "(... line N)" note to errorInfo. */
void
NoteLine(Qor_Interp *interp, const char *format, Qor_Obj *cmdObj,
	const char *keyword)
{
    int line = Qor_GetErrorLine(interp);
    // The format must agree with keyword: two %s and a %d when it is given, one %s and a %d when
    // it is null.
    Qor_Obj *notePtr = keyword
	    ? Qor_ObjPrintf(format, Qor_GetString(cmdObj), keyword, line)
	    : Qor_ObjPrintf(format, Qor_GetString(cmdObj), line);
    Qor_AppendObjToErrorInfo(interp, notePtr);
}

/* The current outcome as options with "-during" set to the earlier one. */
Qor_Obj *
OptionsDuring(Qor_Interp *interp, int code, Qor_Obj *earlierPtr)
{
    // No reference is added to the dictionary here; CaptureOutcome, which calls this, takes one.
    Qor_Obj *optionsPtr = Qor_GetReturnOptions(interp, code);
    ObjRef key(Qor_NewStringObj("-during", -1));
    Qor_DictObjPut(nullptr, optionsPtr, key.get(), earlierPtr);
    return optionsPtr;
}

/* Reinstates a pending outcome: its options decide the code. */
int
RestoreOutcome(Qor_Interp *interp, Qor_Obj *resultPtr, Qor_Obj *optionsPtr)
{
    // The order matters: the reset clears what the last script left, the options then set the
    // error state and yield the code, and the result goes in last so that neither step can replace
    // it. The caller keeps its own references.
    Qor_ResetResult(interp);
    int code = Qor_SetReturnOptions(interp, optionsPtr);
    Qor_SetObjResult(interp, resultPtr);
    return code;
}

// Declared ahead because RunFinally registers it as a callback, while its own body comes after
// CaptureOutcome, which it needs.
int FinallyDone(ClientData data[], Qor_Interp *interp, int result);

/*
 * The outcome (result and options, both owned here) is final unless a
 * finally script runs after it.
 */
int
RunFinally(Qor_Interp *interp, Qor_Obj *resultPtr, Qor_Obj *optionsPtr,
	Qor_Obj *finallyPtr, Qor_Obj *cmdObj, int finallyWord)
{
    // Without a finally script the outcome is reinstated at once, and the two references passed in
    // are used up here.
    if (finallyPtr == nullptr) {
	int code = RestoreOutcome(interp, resultPtr, optionsPtr);
	Qor_DecrRefCount(resultPtr);
	Qor_DecrRefCount(optionsPtr);
	return code;
    }
    // These two are borrowed from the caller, whose holders let go when it returns, so the
    // callback gets references of its own. The result and options references are simply passed on
    // to FinallyDone.
    Qor_IncrRefCount(cmdObj);
    Qor_IncrRefCount(finallyPtr);
    Qor_NRAddCallback(interp, FinallyDone, resultPtr, optionsPtr, cmdObj,
	    finallyPtr);
    Qor_ResetResult(interp);
    return QorNREvalObjEx(interp, finallyPtr, 0, AsInterp(interp)->cmdFramePtr,
	    finallyWord);
}

/* Takes the current result and options as a pending outcome. */
void
CaptureOutcome(Qor_Interp *interp, int code, Qor_Obj *earlierPtr,
	Qor_Obj **resultPtrPtr, Qor_Obj **optionsPtrPtr)
{
    // Options and result are both read from the interpreter's current state, so they must be
    // collected and referenced before the reset below. The caller ends up owning one reference to
    // each.
    Qor_Obj *optionsPtr = earlierPtr ? OptionsDuring(interp, code, earlierPtr)
	    : Qor_GetReturnOptions(interp, code);
    Qor_IncrRefCount(optionsPtr);
    Qor_Obj *resultPtr = Qor_GetObjResult(interp);
    Qor_IncrRefCount(resultPtr);
    Qor_ResetResult(interp);
    *resultPtrPtr = resultPtr;
    *optionsPtrPtr = optionsPtr;
}

// Decides between the outcome that was pending and that of the finally script. The four slots hold
// references handed over by RunFinally.
int
FinallyDone(ClientData data[], Qor_Interp *interp, int result)
{
    ObjRef pendingResult(ObjRef::Adopt(static_cast<Qor_Obj *>(data[0])));
    ObjRef pendingOptions(ObjRef::Adopt(static_cast<Qor_Obj *>(data[1])));
    ObjRef cmdObj(ObjRef::Adopt(static_cast<Qor_Obj *>(data[2])));
    ObjRef finallyPtr(ObjRef::Adopt(static_cast<Qor_Obj *>(data[3])));
    // A finally script that ends normally contributes nothing: its result is dropped and the
    // pending outcome, error or not, comes back.
    if (result == QOR_OK) {
	return RestoreOutcome(interp, pendingResult.get(), pendingOptions.get());
    }
    if (result != QOR_ERROR) {
	/* Any other code of the finally script replaces the outcome. */
	return result;
    }
    NoteLine(interp, "\n    (\"%s ... finally\" body line %d)", cmdObj.get(),
	    nullptr);
    Qor_Obj *resultPtr, *optionsPtr;
    // The error replaces the pending outcome, whose options are kept under "-during" so that the
    // earlier state can still be inspected.
    CaptureOutcome(interp, QOR_ERROR, pendingOptions.get(), &resultPtr,
	    &optionsPtr);
    // Capturing reset the interpreter, so the error has to be put back before its code is
    // returned.
    int code = RestoreOutcome(interp, resultPtr, optionsPtr);
    Qor_DecrRefCount(resultPtr);
    Qor_DecrRefCount(optionsPtr);
    return code;
}

/* Handler keywords by the low bits of HandlerDone's packed word. */
const char *const handlerKeywords[] = {"finally", "on", "trap"};

// Runs after a handler's script and makes its outcome the pending one in place of the body's, then
// passes it to RunFinally.
int
HandlerDone(ClientData data[], Qor_Interp *interp, int result)
{
    ObjRef bodyOptions(ObjRef::Adopt(static_cast<Qor_Obj *>(data[0])));
    intptr_t packed = reinterpret_cast<intptr_t>(data[1]);
    ObjRef cmdObj(ObjRef::Adopt(static_cast<Qor_Obj *>(data[2])));
    ObjRef finallyPtr(ObjRef::Adopt(static_cast<Qor_Obj *>(data[3])));
    // The low two bits select the keyword and the rest is the finally script's word index. For a
    // packed value of 30, 30 & 3 is 2, "trap", and 30 >> 2 is word 7.
    const char *keyword = handlerKeywords[packed & 3];
    int finallyWord = (int) (packed >> 2);
    bool rewinding = AsInterp(interp)->execEnv->rewind != 0;
    // Stays null when the handler ends without an error, so the body's options are then dropped
    // rather than chained under "-during".
    Qor_Obj *earlierPtr = nullptr;
    if (rewinding || result == QOR_ERROR) {
	NoteLine(interp, "\n    (\"%s ... %s\" handler line %d)", cmdObj.get(),
		keyword);
	earlierPtr = bodyOptions.get();
    }
    Qor_Obj *resultPtr, *optionsPtr;
    CaptureOutcome(interp, result, earlierPtr, &resultPtr, &optionsPtr);
    /* A coroutine being torn down skips the finally script. */
    return RunFinally(interp, resultPtr, optionsPtr,
	    rewinding ? nullptr : finallyPtr.get(), cmdObj.get(), finallyWord);
}

/* Whether the pattern's words lead the error code's words. */
bool
TrapMatches(Qor_Obj *patternPtr, Qor_Obj *optionsPtr)
{
    ObjRef key(Qor_NewStringObj("-errorcode", -1));
    Qor_Obj *errorCodePtr = nullptr;
    Qor_DictObjGet(nullptr, optionsPtr, key.get(), &errorCodePtr);
    int patc, codec;
    Qor_Obj **patv, **codev;
    if (Qor_ListObjGetElements(nullptr, patternPtr, &patc, &patv) != QOR_OK) {
	return false;
    }
    // An empty pattern matches before the error code is looked at, so it also accepts an outcome
    // that has no "-errorcode".
    if (patc == 0) {
	return true;
    }
    if (errorCodePtr == nullptr) {
	return false;
    }
    ObjRef codeHolder(errorCodePtr);
    // The code may be longer than the pattern but not shorter: a one-word pattern can match a
    // three-word code, while a two-word pattern cannot match a one-word code.
    if (Qor_ListObjGetElements(nullptr, errorCodePtr, &codec, &codev) != QOR_OK
	    || codec < patc) {
	return false;
    }
    for (int i = 0; i < patc; i++) {
	int patLen, codeLen;
	const char *pat = Qor_GetStringFromObj(patv[i], &patLen);
	const char *word = Qor_GetStringFromObj(codev[i], &codeLen);
	// Words are compared byte for byte, with no wildcards and no case folding.
	if (patLen != codeLen || std::memcmp(pat, word, (size_t) patLen) != 0) {
	    return false;
	}
    }
    return true;
}

// Runs after the body and picks what follows: the first handler that matches, or else the finally
// script, or else the body's outcome as it stands.
int
BodyDone(ClientData data[], Qor_Interp *interp, int result)
{
    ObjRef handlersPtr(ObjRef::Adopt(static_cast<Qor_Obj *>(data[0])));
    ObjRef finallyPtr(ObjRef::Adopt(static_cast<Qor_Obj *>(data[1])));
    ObjRef cmdObj(ObjRef::Adopt(static_cast<Qor_Obj *>(data[2])));
    int finallyWord = DataInt(data[3]);
    Interp *iPtr = AsInterp(interp);

    // During a teardown neither a handler nor the finally script is started; the unwinding goes
    // straight on.
    if (iPtr->execEnv->rewind) {
	NoteLine(interp, "\n    (\"%s\" body line %d)", cmdObj.get(), nullptr);
	return result;
    }
    // The note must be added before the capture below, which takes the options and resets the
    // interpreter.
    if (result == QOR_ERROR) {
	NoteLine(interp, "\n    (\"%s\" body line %d)", cmdObj.get(), nullptr);
    }
    Qor_Obj *resultPtr, *optionsPtr;
    CaptureOutcome(interp, result, nullptr, &resultPtr, &optionsPtr);

    int handlerc;
    Qor_Obj **handlerv;
    Qor_ListObjGetElements(nullptr, handlersPtr.get(), &handlerc, &handlerv);
    for (int i = 0; i < handlerc; i++) {
	int code;
	Qor_GetIntFromObj(nullptr, Field(handlerv[i], H_CODE), &code);
	// Handlers are tried in the order written and the first match wins. A trap handler was stored
	// with QOR_ERROR, so its pattern is consulted for errors alone.
	if (code != result) {
	    continue;
	}
	if (std::strcmp(Qor_GetString(Field(handlerv[i], H_KEYWORD)), "trap") == 0
		&& !TrapMatches(Field(handlerv[i], H_PATTERN), optionsPtr)) {
	    continue;
	}
	/* The matching handler's variables, the first real script's body. */
	int j = i;
	// A "-" script borrows the next handler's script. If handlers 0 and 1 have "-" and 2 has a
	// real script, a match at 0 gives j = 2, while the variables still come from handler 0.
	// QorNRTryObjCmd refuses a "-" in the last handler, so the search ends on a real script.
	while (j + 1 < handlerc && IsFallThrough(Field(handlerv[j], H_SCRIPT))) {
	    j++;
	}
	Qor_Obj *handlerPtr = handlerv[i];
	int varc = 0;
	Qor_Obj **varv = nullptr;
	Qor_ListObjGetElements(nullptr, Field(handlerPtr, H_VARS), &varc, &varv);
	ObjRef varsHolder(Field(handlerPtr, H_VARS));
	bool assigned = true;
	// The first name receives the body's result and the second its options; further names are
	// ignored. If the first write fails, the second is not attempted.
	if (varc >= 1 && Qor_ObjSetVar2(interp, varv[0], nullptr, resultPtr,
		QOR_VAR_REPORT) == nullptr) {
	    assigned = false;
	} else if (varc >= 2 && Qor_ObjSetVar2(interp, varv[1], nullptr,
		optionsPtr, QOR_VAR_REPORT) == nullptr) {
	    assigned = false;
	}
	if (!assigned) {
	    /* The failed assignment becomes the outcome; the handler is off. */
	    Qor_Obj *failResultPtr, *failOptionsPtr;
	    // The body's options go under "-during" of the new error. The body's own two references
	    // are then released, as the failure pair takes their place.
	    CaptureOutcome(interp, QOR_ERROR, optionsPtr, &failResultPtr,
		    &failOptionsPtr);
	    Qor_DecrRefCount(resultPtr);
	    Qor_DecrRefCount(optionsPtr);
	    return RunFinally(interp, failResultPtr, failOptionsPtr,
		    finallyPtr.get(), cmdObj.get(), finallyWord);
	}
	// The body's result is no longer needed once assigned, but the options reference is kept and
	// handed to HandlerDone.
	Qor_DecrRefCount(resultPtr);
	Qor_Obj *scriptPtr = Field(handlerv[j], H_SCRIPT);
	int scriptWord = 0;
	Qor_GetIntFromObj(nullptr, Field(handlerv[j], H_WORD), &scriptWord);
	// Taken from the handler that matched, not from the one that supplies the script. The number
	// is an index into handlerKeywords.
	int type = std::strcmp(Qor_GetString(Field(handlerPtr, H_KEYWORD)),
		"trap") == 0 ? 2 : 1;
	// Shifting by two leaves room for the type in the low bits: word 7 with type 2 gives 28 | 2 =
	// 30.
	intptr_t packed = ((intptr_t) finallyWord << 2) | type;
	// The local holders release their references on return, so the callback needs its own.
	Qor_IncrRefCount(cmdObj.get());
	if (finallyPtr.get() != nullptr) {
	    Qor_IncrRefCount(finallyPtr.get());
	}
	/* The script stays referenced by the handler list until it ends. */
	ObjRef scriptHolder(scriptPtr);
	Qor_NRAddCallback(interp, HandlerDone, optionsPtr,
		reinterpret_cast<void *>(packed), cmdObj.get(), finallyPtr.get());
	return QorNREvalObjEx(interp, scriptPtr, 0, iPtr->cmdFramePtr,
		scriptWord);
    }
    // No handler matched, so the body's outcome goes on unchanged; this is also the usual path for
    // a body that succeeds.
    return RunFinally(interp, resultPtr, optionsPtr, finallyPtr.get(),
	    cmdObj.get(), finallyWord);
}

// The message is passed as an argument to "%s", so a percent sign in it would be taken literally.
int
TryError(Qor_Interp *interp, const char *errorCode, const char *message)
{
    return QorErrorf(interp, errorCode, "%s", message);
}

}  // namespace

int
Qor_ReturnObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    /* An odd number of words after "return" ends with the result. */
    bool explicitResult = (objc % 2) == 0;
    // For "return -code error msg", objc is 4, so msg is the result and 2 option words remain. A
    // bare "return" has objc 1 and leaves 0.
    int numOptions = objc - 1 - (explicitResult ? 1 : 0);
    int code;
    if (ReturnWithOptions(interp, numOptions, objv + 1, &code) != QOR_OK) {
	return QOR_ERROR;
    }
    // Set after the options have been processed, so that it stands as the final result.
    if (explicitResult) {
	Qor_SetObjResult(interp, objv[objc - 1]);
    }
    return code;
}

int
Qor_ThrowObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "type message");
	return QOR_ERROR;
    }
    int length;
    if (Qor_ListObjLength(interp, objv[1], &length) != QOR_OK) {
	return QOR_ERROR;
    }
    // An empty type is refused because it would leave the error without a code for a trap pattern
    // to name.
    if (length < 1) {
	return QorErrorf(interp, "QOR OPERATION THROW BADEXCEPTION",
		"type must be non-empty list");
    }
    ObjRef words[5] = {
	ObjRef(Qor_NewStringObj("-code", -1)), ObjRef(Qor_NewStringObj("error", -1)),
	ObjRef(Qor_NewStringObj("-level", -1)), ObjRef(Qor_NewIntObj(0)),
	ObjRef(Qor_NewStringObj("-errorcode", -1)),
    };
    // The type list itself becomes the "-errorcode" value, which is what TrapMatches later
    // compares word by word.
    Qor_Obj *wordv[6] = {words[0].get(), words[1].get(), words[2].get(),
	    words[3].get(), words[4].get(), objv[1]};
    int code;
    if (ReturnWithOptions(interp, 6, wordv, &code) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, objv[2]);
    return code;
}

// Parses and checks the clauses before the body is started, so a malformed clause is reported
// without running anything. The handlers go to BodyDone as a list of lists, in the order written.
int
QorNRTryObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // The order must match the enum below and handlerKeywords above, since the index found here is
    // used as the type.
    static const char *const handlerNames[] = {"finally", "on", "trap", nullptr};
    enum { TRY_FINALLY, TRY_ON, TRY_TRAP };
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "body ?handler ...? ?finally script?");
	return QOR_ERROR;
    }
    ObjRef handlersPtr(Qor_NewListObj(0, nullptr));
    Qor_Obj *finallyPtr = nullptr;
    int finallyWord = 0;
    Qor_Obj *lastScriptPtr = nullptr;
    for (int i = 2; i < objc; i++) {
	int type;
	if (Qor_GetIndexFromObj(interp, objv[i], handlerNames, "handler type", 0,
		&type) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (type == TRY_FINALLY) {
	    // The keyword must be the last word but one. With objc 5, finally at word 3 is accepted,
	    // at word 2 it is not last, and at word 4 its script is absent.
	    if (i < objc - 2) {
		return TryError(interp, "QOR OPERATION TRY FINALLY NONTERMINAL",
			"finally clause must be last");
	    }
	    if (i == objc - 1) {
		return TryError(interp, "QOR OPERATION TRY FINALLY ARGUMENT",
			"wrong # args to finally clause: must be \"... finally "
			"script\"");
	    }
	    finallyPtr = objv[i + 1];
	    finallyWord = i + 1;
	    break;
	}
	// A trap clause keeps this default code, while an on clause overwrites it with the one it
	// names.
	int code = QOR_ERROR;
	ObjRef patternPtr(Qor_NewObj());
	if (type == TRY_ON) {
	    // A clause takes words i to i + 3, so i may be at most objc - 4.
	    if (i > objc - 4) {
		return TryError(interp, "QOR OPERATION TRY ON ARGUMENT",
			"wrong # args to on clause: must be \"... on code "
			"variableList script\"");
	    }
	    if (QorGetCompletionCodeFromObj(interp, objv[i + 1], &code) != QOR_OK) {
		return QOR_ERROR;
	    }
	} else {
	    if (i > objc - 4) {
		return TryError(interp, "QOR OPERATION TRY TRAP ARGUMENT",
			"wrong # args to trap clause: must be \"... trap pattern "
			"variableList script\"");
	    }
	    int length;
	    // Checked here so that a bad pattern is reported up front instead of silently failing to
	    // match in TrapMatches.
	    if (Qor_ListObjLength(nullptr, objv[i + 1], &length) != QOR_OK) {
		return QorErrorf(interp, "QOR OPERATION TRY TRAP EXNFORMAT",
			"bad prefix '%s': must be a list",
			Qor_GetString(objv[i + 1]));
	    }
	    patternPtr = ObjRef(objv[i + 1]);
	}
	int varCount;
	// The count is not used; the call is there to reject a variable list that is not a valid list.
	if (Qor_ListObjLength(interp, objv[i + 2], &varCount) != QOR_OK) {
	    return QOR_ERROR;
	}
	// Laid out in HandlerField order. The last field is the script's word index, which BodyDone
	// passes on when it evaluates the script.
	Qor_Obj *fields[H_COUNT] = {
	    Qor_NewStringObj(handlerNames[type], -1), Qor_NewIntObj(code),
	    patternPtr.get(), objv[i + 2], objv[i + 3], Qor_NewIntObj(i + 3)
	};
	Qor_ListObjAppendElement(nullptr, handlersPtr.get(),
		Qor_NewListObj(H_COUNT, fields));
	lastScriptPtr = objv[i + 3];
	// With the loop's own increment this moves on by four words, for example from word 2 to word
	// 6.
	i += 3;
    }
    // The finally script is not considered here, as lastScriptPtr is set by on and trap clauses
    // alone.
    if (lastScriptPtr != nullptr && IsFallThrough(lastScriptPtr)) {
	return TryError(interp, "QOR OPERATION TRY BADFALLTHROUGH",
		"last non-finally clause must not have a body of \"-\"");
    }
    if (finallyPtr != nullptr) {
	Qor_IncrRefCount(finallyPtr);
    }
    Qor_IncrRefCount(objv[0]);
    // The handler list's reference is handed over by release, while the finally script and command
    // word were given new ones above. BodyDone adopts all three. It is pushed before the body
    // starts so that it runs after the body.
    Qor_NRAddCallback(interp, BodyDone, handlersPtr.release(), finallyPtr,
	    objv[0], IntData(finallyWord));
    return QorNREvalObjEx(interp, objv[1], 0, AsInterp(interp)->cmdFramePtr, 1);
}

// Goes through Qor_NRCallObjProc to the same implementation, so both entry points behave alike.
int
Qor_TryObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRTryObjCmd, clientData, objc, objv);
}
