// Evaluates arbitrary script text in a fresh interpreter with a few
// harmless commands: whatever the text, evaluation ends with a code, no
// crash, no leak and no native stack overflow.
#include "qor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

int CatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *resPtr = Qor_NewObj();
    for (int i = 1; i < objc; i++) {
	Qor_AppendObjToObj(resPtr, objv[i]);
    }
    Qor_SetObjResult(interp, resPtr);
    return QOR_OK;
}

int WordsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_SetObjResult(interp, Qor_NewListObj(objc - 1, objv + 1));
    return QOR_OK;
}

int CodeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    int code = 0;
    if (objc > 1 && Qor_GetIntFromObj(interp, objv[1], &code) != QOR_OK) {
	return QOR_ERROR;
    }
    return code;
}

int EvalCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return objc == 2 ? Qor_EvalObjEx(interp, objv[1], 0) : QOR_OK;
}

int NREvalNR(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return objc == 2 ? Qor_NREvalObj(interp, objv[1], 0) : QOR_OK;
}

int NREvalCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NREvalNR, cd, objc, objv);
}

int SetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 3) {
	return QOR_OK;
    }
    Qor_Obj *v = Qor_ObjSetVar2(interp, objv[1], nullptr, objv[2], QOR_VAR_REPORT);
    if (v == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, v);
    return QOR_OK;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
	return 0;	// nested text costs its square to evaluate
    }
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_SetRecursionLimit(interp, 200);
    Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
    Qor_CreateObjCommand(interp, "words", WordsCmd, nullptr, nullptr);
    Qor_CreateObjCommand(interp, "code", CodeCmd, nullptr, nullptr);
    Qor_CreateObjCommand(interp, "eval", EvalCmd, nullptr, nullptr);
    Qor_NRCreateCommand(interp, "nre", NREvalCmd, NREvalNR, nullptr, nullptr);
    Qor_CreateObjCommand(interp, "set", SetCmd, nullptr, nullptr);
    Qor_EvalEx(interp, reinterpret_cast<const char *>(data), (int) size, 0);
    Qor_GetStringResult(interp);
    Qor_DeleteInterp(interp);
    return 0;
}
