// Substitutes arbitrary template text without command substitution: the
// first byte picks the variable and backslash flags, the rest is the
// template. Whatever the text, no command may run (not even one inside an
// array index), and the call ends with a code, no crash and no leak.
#include "qorInt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096) {
	return 0;
    }
    int flags = data[0] & (QOR_SUBST_VARIABLES | QOR_SUBST_BACKSLASHES);
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_SetVar2(interp, "a", "x", "1", 0);
    Qor_SetVar2(interp, "x", nullptr, "y", 0);
    Qor_SetVar2(interp, "a", "[x]", "2", 0);
    Qor_Obj *templatePtr = Qor_NewStringObj(
	    reinterpret_cast<const char *>(data + 1), (int) (size - 1));
    Qor_IncrRefCount(templatePtr);
    int32_t before = AsInterp(interp)->cmdCount;
    Qor_SubstObj(interp, templatePtr, flags);
    if (AsInterp(interp)->cmdCount != before) {
	std::abort();		/* a template from outside ran a command */
    }
    Qor_DecrRefCount(templatePtr);
    Qor_DeleteInterp(interp);
    return 0;
}
