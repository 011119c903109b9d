/*
 * qorCmdAH.cc --
 *
 *	Built-in commands from a to h: catch and error so far. catch runs its
 *	script through the NRE callback stack, so nesting costs no native stack.
 */

#include "qorInterp.h"
#include "qorResult.h"
#include "qorExec.h"

namespace {

/* Stores a variable for catch; a failing write leaves its message. */
bool
StoreVar(Qor_Interp *interp, Qor_Obj *namePtr, Qor_Obj *valuePtr)
{
    return Qor_ObjSetVar2(interp, namePtr, nullptr, valuePtr, QOR_VAR_REPORT)
	    != nullptr;
}

// Runs once the script has ended, with its completion code in result. Ordinarily that code becomes
// the command's integer result and catch itself returns QOR_OK, so errors, breaks and returns all
// stop here. A teardown, an unwinding cancellation or a failed variable write returns QOR_ERROR
// instead.
int
CatchDone(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = AsInterp(interp);
    // Adopt takes over the references QorNRCatchObjCmd added, so they are released on whichever
    // path returns. Both slots may be null.
    ObjRef resultVar(ObjRef::Adopt(static_cast<Qor_Obj *>(data[0])));
    ObjRef optionVar(ObjRef::Adopt(static_cast<Qor_Obj *>(data[1])));

    if (iPtr->execEnv->rewind) {
	/* A coroutine being torn down must keep unwinding. */
	Qor_AppendObjToErrorInfo(interp, Qor_ObjPrintf(
		"\n    (\"catch\" body line %d)", iPtr->errorLine));
	return QOR_ERROR;
    }
    if (result == QOR_ERROR && (iPtr->flags & QOR_CANCEL_UNWIND)) {
	/* An unwinding cancellation is not ours to stop. */
	return QOR_ERROR;
    }
    // The script's result has to be read before the reset further down replaces it.
    if (resultVar.get() != nullptr
	    && !StoreVar(interp, resultVar.get(), Qor_GetObjResult(interp))) {
	return QOR_ERROR;
    }
    if (optionVar.get() != nullptr) {
	// The options are built from the script's own code, not from the QOR_OK that catch is about to
	// return.
	ObjRef optionsPtr(Qor_GetReturnOptions(interp, result));
	if (!StoreVar(interp, optionVar.get(), optionsPtr.get())) {
	    return QOR_ERROR;
	}
    }
    Qor_ResetResult(interp);
    Qor_SetObjResult(interp, Qor_NewIntObj(result));
    return QOR_OK;
}

}  // namespace

int
QorNRCatchObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "script ?resultVarName? ?optionVarName?");
	return QOR_ERROR;
    }
    Qor_Obj *resultVarPtr = (objc >= 3) ? objv[2] : nullptr;
    Qor_Obj *optionVarPtr = (objc == 4) ? objv[3] : nullptr;
    // The callback runs after this function has returned, so it needs its own references to the
    // variable names.
    if (resultVarPtr) {
	Qor_IncrRefCount(resultVarPtr);
    }
    if (optionVarPtr) {
	Qor_IncrRefCount(optionVarPtr);
    }
    // Pushed before the script is started, so that CatchDone runs after whatever the script itself
    // pushes.
    Qor_NRAddCallback(interp, CatchDone, resultVarPtr, optionVarPtr, nullptr,
	    nullptr);
    return QorNREvalObjEx(interp, objv[1], 0, AsInterp(interp)->cmdFramePtr, 1);
}

int
Qor_CatchObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRCatchObjCmd, clientData, objc, objv);
}

int
Qor_ErrorObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "message ?errorInfo? ?errorCode?");
	return QOR_ERROR;
    }
    // Four of the six slots are filled. The array holds the references, so these words are freed
    // on the failure return as well.
    ObjRef words[6] = {
	ObjRef(Qor_NewStringObj("-code", -1)), ObjRef(Qor_NewStringObj("error", -1)),
	ObjRef(Qor_NewStringObj("-level", -1)), ObjRef(Qor_NewIntObj(0)),
    };
    // Room for the four fixed words plus two optional pairs: with objc 4, wordc goes from 4 to 6
    // to 8.
    Qor_Obj *wordv[8] = {words[0].get(), words[1].get(), words[2].get(),
	    words[3].get()};
    int wordc = 4;
    ObjRef infoKey, codeKey;
    if (objc >= 3) {
	infoKey = ObjRef(Qor_NewStringObj("-errorinfo", -1));
	wordv[wordc++] = infoKey.get();
	wordv[wordc++] = objv[2];
    }
    if (objc == 4) {
	codeKey = ObjRef(Qor_NewStringObj("-errorcode", -1));
	wordv[wordc++] = codeKey.get();
	wordv[wordc++] = objv[3];
    }
    Qor_Obj *optionsPtr;
    int code, level;
    if (QorMergeReturnOptions(interp, wordc, wordv, &optionsPtr, &code, &level)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    code = QorProcessReturn(interp, code, level, optionsPtr);
    Qor_DecrRefCount(optionsPtr);
    // Set after the options have been processed, so the message is what remains as the result.
    Qor_SetObjResult(interp, objv[1]);
    return code;
}
