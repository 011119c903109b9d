// Compiles arbitrary text as a script and disassembles the unit, without
// running it: any text compiles (syntax errors are deferred into the code),
// and the command-location map and the instruction stream of the result
// are always consistent, with no crash and no leak.
#include "qorCompile.h"

#include <cstddef>
#include <cstdint>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) {
	return 0;
    }
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_Obj *objPtr = Qor_NewStringObj(reinterpret_cast<const char *>(data),
	    (int) size);
    Qor_IncrRefCount(objPtr);
    ByteCode *codePtr = QorCompileObj(interp, objPtr, nullptr, 0);
    if (codePtr == nullptr || codePtr->numCodeBytes == 0
	    || codePtr->codeStart[codePtr->numCodeBytes - 1] != INST_DONE) {
	__builtin_trap();
    }
    for (int i = 0; i < codePtr->numCommands; i++) {
	int co, cl, so, sl;
	QorGetCmdLocation(codePtr, i, &co, &cl, &so, &sl);
	if (co < 0 || cl < 0 || co + cl > codePtr->numCodeBytes || so < 0 || sl < 0
		|| so + sl > codePtr->numSrcBytes) {
	    __builtin_trap();
	}
    }
    Qor_Obj *textPtr = QorDisassembleByteCodeObj(objPtr);
    Qor_IncrRefCount(textPtr);
    Qor_DecrRefCount(textPtr);
    Qor_DecrRefCount(objPtr);
    Qor_DeleteInterp(interp);
    return 0;
}
