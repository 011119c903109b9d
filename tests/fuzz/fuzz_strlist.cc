// Runs the string and list commands on arbitrary words: the input is cut at
// its first 0xFF byte into a text and a second word (pattern, map, split
// characters). No command may crash; sorts must keep every element (or,
// with -unique, leave no two equal neighbours), and join must undo split.
#include "qor.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

Qor_Interp *
Interp()
{
    static Qor_Interp *interp = Qor_CreateInterp();
    return interp;
}

/*
 * Evaluates words (new ones are freed afterwards); the result, or none on
 * failure, with a reference.
 */
Qor_Obj *
Run(std::vector<Qor_Obj *> words)
{
    Qor_Interp *interp = Interp();
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    int code = Qor_EvalObjv(interp, (int) words.size(), words.data(), 0);
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
    Qor_Obj *result = nullptr;
    if (code == QOR_OK) {
	result = Qor_GetObjResult(interp);
	Qor_IncrRefCount(result);
    }
    Qor_ResetResult(interp);
    return result;
}

Qor_Obj *
W(const char *text)
{
    return Qor_NewStringObj(text, -1);
}

int
Length(Qor_Obj *list)
{
    int n = -1;
    if (list == nullptr || Qor_ListObjLength(nullptr, list, &n) != QOR_OK) {
	__builtin_trap();
    }
    return n;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) {
	return 0;
    }
    const char *bytes = reinterpret_cast<const char *>(data);
    const void *cut = std::memchr(bytes, 0xFF, size);
    size_t textLen = cut ? (size_t) (static_cast<const char *>(cut) - bytes) : size;
    std::string text(bytes, textLen), other;
    if (cut) {
	other.assign(bytes + textLen + 1, size - textLen - 1);
    }
    // Values hold valid internal text only: encode every byte as a character.
    auto toValue = [](const std::string &s) {
	Qor_Obj *v = Qor_NewObj();
	for (unsigned char c : s) {
	    Qor_UniChar ch = c;
	    Qor_AppendUnicodeToObj(v, &ch, 1);
	}
	Qor_IncrRefCount(v);
	return v;
    };
    Qor_Obj *a = toValue(text), *b = toValue(other);

    int n;
    bool isList = Qor_ListObjLength(nullptr, a, &n) == QOR_OK;
    const char *const sorts[] = {"-ascii", "-dictionary", "-nocase", "-integer",
	    "-real"};
    for (const char *mode : sorts) {
	Qor_Obj *r = Run({W("lsort"), W(mode), a});
	if (isList && r == nullptr && mode[1] != 'i' && mode[1] != 'r') {
	    __builtin_trap();
	}
	if (r != nullptr && Length(r) != n) {
	    __builtin_trap();
	}
	if (r != nullptr) {
	    Qor_DecrRefCount(r);
	}
	r = Run({W("lsort"), W("-unique"), W(mode), a});
	if (r != nullptr) {
	    Qor_Obj **v;
	    int m;
	    Qor_ListObjGetElements(nullptr, r, &m, &v);
	    for (int i = 1; i < m && mode[1] == 'a'; i++) {
		if (std::strcmp(Qor_GetString(v[i - 1]), Qor_GetString(v[i])) == 0) {
		    __builtin_trap();
		}
	    }
	    Qor_DecrRefCount(r);
	}
    }
    const char *const searches[] = {"-glob", "-exact", "-sorted", "-bisect",
	    "-dictionary", "-nocase"};
    for (const char *mode : searches) {
	if (Qor_Obj *r = Run({W("lsearch"), W("-all"), W(mode), a, b})) {
	    Qor_DecrRefCount(r);
	}
	if (Qor_Obj *r = Run({W("lsearch"), W(mode), a, b})) {
	    Qor_DecrRefCount(r);
	}
    }
    const char *const classes[] = {"alnum", "boolean", "double", "entier",
	    "integer", "list", "space", "wideinteger", "xdigit"};
    for (const char *cls : classes) {
	if (Qor_Obj *r = Run({W("string"), W("is"), W(cls), W("-failindex"),
		W("::f"), a})) {
	    Qor_DecrRefCount(r);
	}
    }
    const std::vector<std::vector<const char *>> pairs = {
	{"string", "map"}, {"string", "map", "-nocase"}, {"string", "match"},
	{"string", "match", "-nocase"}, {"string", "first"}, {"string", "last"},
	{"string", "compare", "-nocase"}, {"string", "equal"},
	{"string", "trim"}, {"string", "wordstart"}, {"string", "wordend"},
	{"string", "totitle"}, {"string", "index"}, {"string", "repeat"},
    };
    for (const auto &words : pairs) {
	std::string sub = words[1];
	bool textFirst = sub == "trim" || sub == "wordstart" || sub == "wordend"
		|| sub == "totitle" || sub == "index" || sub == "repeat";
	if (sub == "repeat" && Qor_GetCharLength(b) > 3) {
	    continue;		/* keeps the results small */
	}
	std::vector<Qor_Obj *> objv;
	for (const char *w : words) {
	    objv.push_back(W(w));
	}
	objv.push_back(textFirst ? a : b);
	objv.push_back(textFirst ? b : a);
	if (Qor_Obj *r = Run(objv)) {
	    Qor_DecrRefCount(r);
	}
    }

    // join undoes split for a one-character separator.
    if (Qor_GetCharLength(b) == 1) {
	Qor_Obj *fields = Run({W("split"), a, b});
	Qor_Obj *joined = fields ? Run({W("join"), fields, b}) : nullptr;
	if (joined == nullptr || std::strcmp(Qor_GetString(joined),
		Qor_GetString(a)) != 0) {
	    __builtin_trap();
	}
	Qor_DecrRefCount(fields);
	Qor_DecrRefCount(joined);
    }
    Qor_DecrRefCount(a);
    Qor_DecrRefCount(b);
    return 0;
}
