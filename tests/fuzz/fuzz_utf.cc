// Decoding, stepping, counting, case conversion and string values over
// arbitrary bytes; every buffer is an exact-length copy so that a read past
// its end is caught.
#include "qorInt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Copy of size bytes whose terminating NUL is the allocation's last byte.
char *Copy(const uint8_t *data, size_t size) {
    char *p = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(p, data, size);
    p[size] = '\0';
    return p;
}

void Check(bool cond) {
    if (!cond) {
	std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) {
	return 0;
    }
    int n = (int) size;

    // Counting with an explicit length reads only those bytes.
    char *raw = static_cast<char *>(std::malloc(size ? size : 1));
    std::memcpy(raw, data, size);
    int count = Qor_NumUtfChars(raw, n);
    Check(count >= 0 && count <= n);
    // Stepping back from the end stays inside and reaches the start.
    const char *p = raw + n;
    while (p > raw) {
	const char *q = Qor_UtfPrev(p, raw);
	Check(q < p && q >= raw && p - q <= QOR_UTF_MAX);
	p = q;
    }
    // Character data for every decodable position.
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Qor_UniChar *u = Qor_UtfToUniCharDString(raw, n, &ds);
    Check(Qor_DStringLength(&ds) == count * (int) sizeof(Qor_UniChar));
    for (int i = 0; i < count; i++) {
	Qor_UniCharIsSpace(u[i]);
	Qor_UniCharIsPrint(u[i]);
	Qor_UniCharToTitle(u[i]);
    }
    Qor_DString back;
    Qor_DStringInit(&back);
    Qor_UniCharToUtfDString(u, count, &back);
    Check(Qor_NumUtfChars(Qor_DStringValue(&back), Qor_DStringLength(&back))
	    == count);
    Qor_DStringFree(&back);
    Qor_DStringFree(&ds);
    std::free(raw);

    // NUL-terminated forms: forward stepping, indexing and case changes.
    char *text = Copy(data, size);
    int textLen = (int) std::strlen(text);
    int chars = Qor_NumUtfChars(text, -1);
    Check(chars == Qor_NumUtfChars(text, textLen));
    const char *s = text;
    int walked = 0;
    while (*s) {
	s = Qor_UtfNext(s);
	walked++;
    }
    Check(walked == chars && s == text + textLen);
    Qor_UtfAtIndex(text, chars + 3);
    Qor_UtfFindLast(text, 0xE9);
    for (int (*fn)(char *) : {Qor_UtfToUpper, Qor_UtfToLower, Qor_UtfToTitle}) {
	char *t = Copy(data, (size_t) textLen);
	int len = fn(t);
	Check(len <= textLen && (int) std::strlen(t) == len);
	std::free(t);
    }

    // String values: indexing, ranges and limited appends.
    Qor_Obj *v = Qor_NewStringObj(text, textLen);
    Qor_IncrRefCount(v);
    int vChars = Qor_GetCharLength(v);
    Check(vChars == Qor_NumUtfChars(text, textLen));
    if (vChars > 0) {
	Qor_GetUniChar(v, vChars / 2);
	Qor_Obj *r = Qor_GetRange(v, vChars / 3, vChars - 1);
	Qor_IncrRefCount(r);
	Qor_GetString(r);
	Qor_DecrRefCount(r);
    }
    Qor_Obj *w = Qor_NewObj();
    Qor_IncrRefCount(w);
    char *limited = static_cast<char *>(std::malloc(size ? size : 1));
    std::memcpy(limited, data, size);
    int limit = size ? data[0] % 64 : 0;
    Qor_AppendLimitedToObj(w, limited, n, limit, nullptr);
    Check(w->length <= limit);
    Qor_AppendObjToObj(w, v);
    Qor_GetCharLength(w);
    std::free(limited);
    Qor_DecrRefCount(w);
    Qor_DecrRefCount(v);
    std::free(text);
    return 0;
}
