// Differential fuzz target for arithmetic over procedure locals: an
// expression without commands gives the same completion code and result
// inside a procedure body (where locals take the unboxed path) as at the
// top level (where they are read by name), for several kinds of values.
#include "qor.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Outcome {
    int code;
    std::string result;
};

Outcome
Run(Qor_Interp *interp, const char *script)
{
    Outcome o;
    o.code = Qor_Eval(interp, script);
    o.result = Qor_GetStringResult(interp);
    Qor_ResetResult(interp);
    return o;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 512) {
	return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    // Commands, functions with state, namespaces and NUL bytes are outside
    // the point (the two runs would see different variables), and so are
    // numbers of millions of digits.
    if (text.find_first_of(std::string("[]\\\0", 4)) != std::string::npos
	    || text.find("rand") != std::string::npos
	    || text.find("::") != std::string::npos
	    || text.find("<<") != std::string::npos
	    || text.find("**") != std::string::npos) {
	return 0;	/* shifts and powers: huge numbers, slow to print */
    }
    // Only the three parameters: other names mean different variables at
    // the top level (env, argv, ...) and in the procedure.
    for (std::size_t i = 0; i < text.size(); i++) {
	if (text[i] != '$') {
	    continue;
	}
	char next = i + 1 < text.size() ? text[i + 1] : '\0';
	char after = i + 2 < text.size() ? text[i + 2] : '\0';
	if ((next != 'a' && next != 'b' && next != 'c')
		|| std::isalnum((unsigned char) after) || after == '_' || after == '(') {
	    return 0;
	}
    }
    static const char *const kValues[][3] = {
	{"3", "7", "-2"},
	{"9223372036854775807", "2", "1"},
	{"1.5", "-0.25", "4"},
	{"2.0", "3", "Inf"},
	{"0x10", " 5 ", "1e3"},
	{"0", "0.0", "-9223372036854775808"},
	{"abc", "yes", "2"},
    };
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_Obj *body = Qor_NewListObj(0, nullptr);
    Qor_ListObjAppendElement(nullptr, body, Qor_NewStringObj("expr", -1));
    Qor_ListObjAppendElement(nullptr, body, Qor_NewStringObj(text.data(), (int) text.size()));
    Qor_IncrRefCount(body);
    std::string bodyText = Qor_GetString(body);
    Qor_Obj *def = Qor_NewStringObj("proc f {a b c} ", -1);
    Qor_IncrRefCount(def);
    Qor_Obj *bodyWord = Qor_NewListObj(1, &body);
    Qor_AppendObjToObj(def, bodyWord);
    Qor_DecrRefCount(bodyWord);
    if (Qor_Eval(interp, Qor_GetString(def)) == QOR_OK) {
	for (const auto &vals : kValues) {
	    std::string set = std::string("set a {") + vals[0] + "}; set b {" + vals[1]
		    + "}; set c {" + vals[2] + "}";
	    Run(interp, set.c_str());
	    Outcome top = Run(interp, bodyText.c_str());
	    // Twice in the procedure: the second run takes the path the
	    // first one prepared.
	    std::string call = std::string("f {") + vals[0] + "} {" + vals[1] + "} {" + vals[2] + "}";
	    Outcome first = Run(interp, call.c_str());
	    Outcome second = Run(interp, call.c_str());
	    if (top.code != first.code || top.result != first.result
		    || first.code != second.code || first.result != second.result) {
		std::abort();
	    }
	}
    }
    Qor_DecrRefCount(def);
    Qor_DecrRefCount(body);
    Qor_DeleteInterp(interp);
    return 0;
}
