/*
 * qortestcmds.cc --
 *
 *	The t:: helper commands of script tests, shared by the script test
 *	driver and the evaluation fuzz target. They live under t:: so they never
 *	collide with real commands.
 */

#include "qortestcmds.h"

#include "qorInt.h"

namespace {

int
WordsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *listPtr = Qor_NewListObj(objc - 1, objv + 1);
    // Called only for its effect: the list gets a string form before it becomes the result.
    // ListCmd skips this step, so the two helpers hand back the same words with and without a
    // string form asked for.
    Qor_GetString(listPtr);
    Qor_SetObjResult(interp, listPtr);
    return QOR_OK;
}

int
ListCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_SetObjResult(interp, Qor_NewListObj(objc - 1, objv + 1));
    return QOR_OK;
}

int
CatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // The appends go to a fresh value, so the argument values stay unmodified. With no arguments
    // the result is empty.
    Qor_Obj *resPtr = Qor_NewObj();
    for (int i = 1; i < objc; i++) {
	Qor_AppendObjToObj(resPtr, objv[i]);
    }
    Qor_SetObjResult(interp, resPtr);
    return QOR_OK;
}

// The parsed integer is returned as the command's own completion code, so "t::code 3 abc"
// completes with code 3 and result abc. Without a third word the result is not set here. A word
// that is not an integer gives QOR_ERROR instead.
int
CodeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    int code;
    if (objc < 2 || objc > 3) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::code code ?result?\"");
    }
    if (Qor_GetIntFromObj(interp, objv[1], &code) != QOR_OK) {
	return QOR_ERROR;
    }
    if (objc == 3) {
	Qor_SetObjResult(interp, objv[2]);
    }
    return code;
}

// Always completes with QOR_ERROR. The message becomes the result, and the error code is set only
// when a second argument is given.
int
FailCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::fail message ?errorCode?\"");
    }
    Qor_SetObjResult(interp, objv[1]);
    if (objc == 3) {
	Qor_SetObjErrorCode(interp, objv[2]);
    }
    return QOR_ERROR;
}

int
EvalCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::eval script\"");
    }
    return Qor_EvalObjEx(interp, objv[1], 0);
}

int
NREvalNR(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::nre-eval script\"");
    }
    return Qor_NREvalObj(interp, objv[1], 0);
}

// Entry for direct calls: it runs NREvalNR through Qor_NRCallObjProc, so both entries registered
// for the command share one body and one argument check.
int
NREvalCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NREvalNR, cd, objc, objv);
}

/* Keeps the word array alive until the evaluation is done. */
int
FreeWords(ClientData data[], Qor_Interp *, int result)
{
    Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
    return result;
}

int
NREvalvNR(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *listPtr = Qor_NewListObj(objc - 1, objv + 1);
    // This reference belongs to the pending FreeWords callback, which drops it. The callback must
    // be added before Qor_NREvalObjv is called, because words refers to the list's elements and
    // they must outlive the evaluation. For "t::nre-evalv t::list a b", n is 3 and words starts at
    // t::list.
    Qor_IncrRefCount(listPtr);
    Qor_NRAddCallback(interp, FreeWords, listPtr, nullptr, nullptr, nullptr);
    int n;
    Qor_Obj **words;
    Qor_ListObjGetElements(nullptr, listPtr, &n, &words);
    return Qor_NREvalObjv(interp, n, words, 0);
}

int
NREvalvCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NREvalvNR, cd, objc, objv);
}

int
SetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *valuePtr;
    if (objc == 2) {
	valuePtr = Qor_ObjGetVar2(interp, objv[1], nullptr, QOR_VAR_REPORT);
    } else if (objc == 3) {
	valuePtr = Qor_ObjSetVar2(interp, objv[1], nullptr, objv[2], QOR_VAR_REPORT);
    } else {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::set name ?value?\"");
    }
    if (valuePtr == nullptr) {
	return QOR_ERROR;
    }
    // The result is the value the variable call returned, not objv[2] itself.
    Qor_SetObjResult(interp, valuePtr);
    return QOR_OK;
}

int
CountCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const[])
{
    Qor_SetObjResult(interp, Qor_NewIntObj(AsInterp(interp)->cmdCount));
    return QOR_OK;
}

}  // namespace

void
QorTestCreateHelpers(Qor_Interp *interp)
{
    // A null nreProc marks a helper that has only the direct entry.
    struct Helper {
	const char *name;
	Qor_ObjCmdProc *proc;
	Qor_ObjCmdProc *nreProc;
    };
    static const Helper helpers[] = {
	{"t::words", WordsCmd, nullptr},
	{"t::list", ListCmd, nullptr},
	{"t::cat", CatCmd, nullptr},
	{"t::code", CodeCmd, nullptr},
	{"t::fail", FailCmd, nullptr},
	{"t::eval", EvalCmd, nullptr},
	{"t::nre-eval", NREvalCmd, NREvalNR},
	{"t::nre-evalv", NREvalvCmd, NREvalvNR},
	{"t::set", SetCmd, nullptr},
	{"t::count", CountCmd, nullptr},
    };
    for (const Helper &h : helpers) {
	Qor_NRCreateCommand(interp, h.name, h.proc, h.nreProc, nullptr, nullptr);
    }
}

