// Fuzz target for scan: the first line of the input is the text, the rest
// the format. The command runs in list form and with as many variables as
// the format asks for; either way it ends in a result or a clean error.
#include "qorInt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Run(Qor_Interp *interp, std::vector<Qor_Obj *> words) {
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    int code = Qor_EvalObjv(interp, (int) words.size(), words.data(), 0);
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
    Qor_GetStringResult(interp);
    return code;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048) {
	return 0;
    }
    static Qor_Interp *interp = Qor_CreateInterp();
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(std::memchr(bytes, '\n', size));
    size_t split = nl ? (size_t) (nl - bytes) : size;
    std::string text(bytes, split);
    std::string format = nl ? std::string(nl + 1, size - split - 1) : "%d";
    Qor_Obj *cmd = Qor_NewStringObj("scan", -1);
    Qor_Obj *textObj = Qor_NewStringObj(text.data(), (int) text.size());
    Qor_Obj *formatObj = Qor_NewStringObj(format.data(), (int) format.size());
    for (Qor_Obj *o : {cmd, textObj, formatObj}) {
	Qor_IncrRefCount(o);
    }
    int code = Run(interp, {cmd, textObj, formatObj});
    // The list form gives the number of variables the format assigns.
    int count = 0;
    if (code == QOR_OK && Qor_ListObjLength(nullptr, Qor_GetObjResult(interp),
	    &count) == QOR_OK && count > 0 && count <= 64) {
	std::vector<Qor_Obj *> words = {cmd, textObj, formatObj};
	for (int i = 0; i < count; i++) {
	    words.push_back(Qor_NewStringObj(("v" + std::to_string(i)).c_str(), -1));
	}
	// Positions may leave gaps in the list, which variables may not have.
	int assigned;
	if (Run(interp, words) == QOR_OK && (Qor_GetIntFromObj(nullptr,
		Qor_GetObjResult(interp), &assigned) != QOR_OK
		|| assigned < -1 || assigned > count)) {
	    Qor_Panic("scan returned %s for %d variables",
		    Qor_GetStringResult(interp), count);
	}
    }
    for (Qor_Obj *o : {cmd, textObj, formatObj}) {
	Qor_DecrRefCount(o);
    }
    Qor_ResetResult(interp);
    return 0;
}
