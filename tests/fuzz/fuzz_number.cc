// Fuzz target for the number scanner: arbitrary bytes under every flag
// combination, with and without an end position and as counted or
// NUL-terminated text. Whatever parses must survive a trip through its
// string form: doubles at precision 0 and 17, integers through their
// regenerated decimal form.

#include "qorInt.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The string form regenerated from a value's internal form.
std::string
RegeneratedText(Qor_Obj *objPtr)
{
    Qor_Obj *copy = Qor_DuplicateObj(objPtr);
    Qor_IncrRefCount(copy);
    Qor_InvalidateStringRep(copy);
    std::string text = Qor_GetString(copy);
    Qor_DecrRefCount(copy);
    return text;
}

void
CheckRoundTrip(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (objPtr->typePtr == &qorDoubleType) {
	double d = objPtr->internalRep.doubleValue;
	uint64_t want = std::bit_cast<uint64_t>(d);
	if (std::isnan(d)) {
	    want |= UINT64_C(1) << 51;
	}
	for (int precision : {0, 17}) {
	    char buf[QOR_DOUBLE_SPACE];
	    int n = QorFormatDouble(d, precision, buf);
	    Qor_Obj *back = Qor_NewStringObj(buf, n);
	    Qor_IncrRefCount(back);
	    if (QorParseNumber(interp, back, "number", nullptr, -1, nullptr, 0) != QOR_OK
		    || back->typePtr != &qorDoubleType
		    || std::bit_cast<uint64_t>(back->internalRep.doubleValue) != want) {
		Qor_Panic("double %s (precision %d) does not read back", buf,
			precision);
	    }
	    Qor_DecrRefCount(back);
	}
	return;
    }
    // Integers: the decimal form of the value parses to the same form.
    std::string text = RegeneratedText(objPtr);
    Qor_Obj *back = Qor_NewStringObj(text.data(), (int) text.size());
    Qor_IncrRefCount(back);
    if (QorParseNumber(interp, back, "integer", nullptr, -1, nullptr,
	    QOR_PARSE_INTEGER_ONLY) != QOR_OK || back->typePtr != objPtr->typePtr) {
	Qor_Panic("integer %s does not read back as %s", text.c_str(),
		objPtr->typePtr->name);
    }
    Qor_InvalidateStringRep(back);
    if (text != Qor_GetString(back)) {
	Qor_Panic("integer %s changes on the way back", text.c_str());
    }
    Qor_DecrRefCount(back);
}

// Whether the number (after white space and a sign) starts with "0", the
// only place where QOR_PARSE_DECIMAL_ONLY changes the meaning.
bool
LeadingZero(const char *text, size_t size, int flags)
{
    size_t i = 0;
    if (!(flags & QOR_PARSE_NO_WHITESPACE)) {
	while (i < size && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
	    i++;
	}
    }
    if (i < size && (text[i] == '+' || text[i] == '-')) {
	i++;
    }
    return i < size && text[i] == '0';
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
	return 0;
    }
    static Qor_Interp *interp = Qor_CreateInterp();
    const char *bytes = reinterpret_cast<const char *>(data);
    std::string terminated(bytes, size);	// for the numBytes = -1 form
    for (int flags = 0; flags < 128; flags++) {
	for (int form = 0; form < 4; form++) {
	    bool wantEnd = form & 1;
	    bool counted = form & 2;
	    const char *text = counted ? bytes : terminated.c_str();
	    const char *end = nullptr;
	    Qor_Obj *objPtr = Qor_NewObj();
	    Qor_IncrRefCount(objPtr);
	    int code = QorParseNumber(interp, objPtr, "number", text,
		    counted ? (int) size : -1, wantEnd ? &end : nullptr, flags);
	    if (code == QOR_OK) {
		size_t limit = counted ? size : std::strlen(text);
		if (wantEnd && (end < text || end > text + limit)) {
		    Qor_Panic("end position outside the text");
		}
		CheckRoundTrip(interp, objPtr);
	    }
	    if (!(flags & QOR_PARSE_DECIMAL_ONLY) && !LeadingZero(text, size, flags)) {
		// Decimal-only takes the full scanner; here it must agree.
		const char *end2 = nullptr;
		Qor_Obj *other = Qor_NewObj();
		Qor_IncrRefCount(other);
		int code2 = QorParseNumber(interp, other, "number", text,
			counted ? (int) size : -1, wantEnd ? &end2 : nullptr,
			flags | QOR_PARSE_DECIMAL_ONLY);
		bool sameValue = other->typePtr == &qorBignumType
			? RegeneratedText(other) == RegeneratedText(objPtr)
			: std::memcmp(&other->internalRep, &objPtr->internalRep,
			    sizeof(double)) == 0;
		if (code2 != code || end2 != end || other->typePtr != objPtr->typePtr
			|| (code == QOR_OK && !sameValue)) {
		    Qor_Panic("decimal-only parse disagrees (flags %d)", flags);
		}
		Qor_DecrRefCount(other);
	    }
	    Qor_DecrRefCount(objPtr);
	}
    }
    Qor_ResetResult(interp);
    return 0;
}
