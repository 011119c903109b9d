// Parses arbitrary bytes as a list; a list that parses must come back with
// the same elements from its canonical text, and from merged plain strings.
#include "qor.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string>
Elements(Qor_Obj *list)
{
    int objc;
    Qor_Obj **objv;
    std::vector<std::string> out;
    if (Qor_ListObjGetElements(nullptr, list, &objc, &objv) != QOR_OK) {
	__builtin_trap();
    }
    for (int i = 0; i < objc; i++) {
	int len;
	const char *s = Qor_GetStringFromObj(objv[i], &len);
	out.emplace_back(s, (size_t) len);
    }
    return out;
}

}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) {
	return 0;
    }
    Qor_Obj *list = Qor_NewStringObj(reinterpret_cast<const char *>(data),
	    (int) size);
    Qor_IncrRefCount(list);
    int length;
    if (Qor_ListObjLength(nullptr, list, &length) == QOR_OK) {
	std::vector<std::string> first = Elements(list);

	// Regenerate the canonical text and parse it again.
	Qor_Obj *copy = Qor_NewListObj(0, nullptr);
	Qor_IncrRefCount(copy);
	if (Qor_ListObjAppendList(nullptr, copy, list) != QOR_OK) {
	    __builtin_trap();
	}
	int textLen;
	const char *text = Qor_GetStringFromObj(copy, &textLen);
	Qor_Obj *reparsed = Qor_NewStringObj(text, textLen);
	Qor_IncrRefCount(reparsed);
	if (Elements(reparsed) != first) {
	    __builtin_trap();
	}

	// Elements without NUL bytes also go through the plain-string path.
	std::vector<const char *> argv;
	bool plain = true;
	for (const auto &e : first) {
	    plain &= std::memchr(e.data(), '\0', e.size()) == nullptr;
	    argv.push_back(e.c_str());
	}
	if (plain) {
	    char *merged = Qor_Merge((int) argv.size(), argv.data());
	    int argc;
	    const char **split;
	    if (Qor_SplitList(nullptr, merged, &argc, &split) != QOR_OK
		    || (size_t) argc != first.size()) {
		__builtin_trap();
	    }
	    for (int i = 0; i < argc; i++) {
		if (first[(size_t) i] != split[i]) {
		    __builtin_trap();
		}
	    }
	    Qor_Free(split);
	    Qor_Free(merged);
	}
	Qor_DecrRefCount(reparsed);
	Qor_DecrRefCount(copy);
    }
    Qor_DecrRefCount(list);
    return 0;
}
