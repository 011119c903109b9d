/*
 * qorScan.cc --
 *
 *	The scan command: a format string is checked as a whole first, then
 *	walked over the input, assigning variables or building a list. The
 *	floating-point conversions use the number parser; integers are read
 *	here, since each conversion fixes its own base.
 */

#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"
#include "qorStr.h"
#include "qorBuiltins.h"

#include <climits>
#include <string>
#include <vector>

namespace {

/*
 * Largest position of a list-form scan: the list has an element for each
 * position up to the largest, so a tiny format must not ask for millions.
 */
constexpr int64_t kMaxListPosition = 65536;

/* Sizes of integer conversions. */
enum ScanSize { SIZE_32, SIZE_64, SIZE_BIG };

// A NUL decodes as a character one byte long, so callers have to test for the end of the text
// before stepping.
inline const char *NextChar(const char *p, Qor_UniChar *chPtr) {
    return p + QorUtfToUniChar(p, chPtr);
}

inline bool IsSpace(Qor_UniChar ch) {
    return ch < 0x80 ? (ch == ' ' || (ch >= '\t' && ch <= '\r'))
	    : Qor_UniCharIsSpace(ch) != 0;
}

/* Decimal digits at *pPtr, saturating at a value no index can reach. */
int64_t ParseDecimal(const char **pPtr) {
    const char *p = *pPtr;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
	v = v * 10 + (*p++ - '0');
	// Saturating after each digit keeps v * 10 within 64 bits however long the run is.
	// "99999999999" ends as 2147483648, which ValidateFormat rejects as a position.
	if (v > INT32_MAX) {
	    v = (int64_t) INT32_MAX + 1;
	}
    }
    *pPtr = p;
    return v;
}

/* True when the digits at p are a position ("n$"). */
bool AtPosition(const char *p) {
    // The lookahead works on its own copy of p and consumes nothing, so the 5 of "%5d", which no
    // "$" follows, is still there to be read as a width.
    if (*p < '0' || *p > '9') {
	return false;
    }
    while (*p >= '0' && *p <= '9') {
	p++;
    }
    return *p == '$';
}

int ScanError(Qor_Interp *interp, const char *word, const char *message) {
    // The word completes the error code, as in "QOR FORMAT BADTYPE". The message goes through "%s"
    // because some messages contain percent signs themselves.
    std::string code = std::string("QOR FORMAT ") + word;
    return QorErrorf(interp, code.c_str(), "%s", message);
}

/* A %[...] set: ranges of characters, perhaps negated. */
struct CharSet {
    bool negated = false;
    std::vector<std::pair<Qor_UniChar, Qor_UniChar>> ranges;

    bool Contains(Qor_UniChar ch) const {
	bool found = false;
	for (const auto &r : ranges) {
	    if (ch >= r.first && ch <= r.second) {
		found = true;
		break;
	    }
	}
	// With a negated set the test flips: for "[^a-c]", "b" is found and so refused, while "x" is
	// not found and so accepted.
	return found != negated;
    }
};

/*
 * Parses the set after "[" at p (validated already); returns the position
 * after the closing bracket.
 */
const char *ParseSet(const char *p, CharSet *setPtr) {
    Qor_UniChar ch;
    if (*p == '^') {
	setPtr->negated = true;
	p++;
    }
    // A "]" directly after "[" or "[^" is a member, so "[]a]" holds "]" and "a". ValidateFormat
    // has to skip it in the same way, since the loop below relies on a closing bracket and does
    // not test for NUL.
    if (*p == ']') {
	setPtr->ranges.push_back({']', ']'});
	p++;
    }
    while (*p != ']') {
	p = NextChar(p, &ch);
	// A "-" makes a range only between two characters; in "[a-]" it is a plain member. Reversed
	// ends are swapped, so "z-a" means "a-z".
	if (*p == '-' && p[1] != ']' && p[1] != '\0') {
	    Qor_UniChar last;
	    p = NextChar(p + 1, &last);
	    if (last < ch) {
		std::swap(ch, last);
	    }
	    setPtr->ranges.push_back({ch, last});
	} else {
	    setPtr->ranges.push_back({ch, ch});
	}
    }
    return p + 1;
}

/*
 * Checks the whole format; *totalVarsPtr receives the number of values it
 * produces (the variables, or the list length).
 */
int ValidateFormat(Qor_Interp *interp, const char *format, int numVars,
	int *totalVarsPtr) {
    // Counts the assignments to each result position. Any error returns before the input is looked
    // at, so a bad format leaves the variables untouched.
    std::vector<int> nassign((size_t) numVars, 0);
    // objIndex is the position of the next value, counted up or set by "n$". xpgSize is the
    // largest "n$" seen and stays 0 when variables are given.
    int64_t objIndex = 0, xpgSize = 0;
    bool gotXpg = false, gotSequential = false;
    const char *p = format;
    while (*p != '\0') {
	if (*p++ != '%') {
	    continue;
	}
	if (*p == '%') {
	    p++;
	    continue;
	}
	bool suppress = false;
	if (*p == '*') {
	    suppress = true;
	    p++;
	} else if (AtPosition(p)) {
	    if (gotSequential) {
		return ScanError(interp, "MIXEDSPECTYPES",
			"cannot mix \"%\" and \"%n$\" conversion specifiers");
	    }
	    gotXpg = true;
	    int64_t value = ParseDecimal(&p);
	    p++;
	    objIndex = value - 1;
	    // Position 0 gives index -1 and is refused. With variables the limit is their number; in
	    // list form it is kMaxListPosition, which bounds the resize of nassign below.
	    if (objIndex < 0 || (numVars > 0 && objIndex >= numVars)
		    || (numVars == 0 && value > kMaxListPosition)) {
		return ScanError(interp, "INDEXRANGE",
			"\"%n$\" argument index out of range");
	    }
	    if (numVars == 0 && value > xpgSize) {
		xpgSize = value;
	    }
	} else {
	    if (gotXpg) {
		return ScanError(interp, "MIXEDSPECTYPES",
			"cannot mix \"%\" and \"%n$\" conversion specifiers");
	    }
	    gotSequential = true;
	}
	bool gotWidth = false;
	if (*p >= '0' && *p <= '9') {
	    gotWidth = true;
	    (void) ParseDecimal(&p);
	}
	bool gotSize = false;
	ScanSize size = SIZE_32;
	if (*p == 'h') {
	    gotSize = true;
	    p++;
	} else if (*p == 'L') {
	    gotSize = true;
	    size = SIZE_64;
	    p++;
	} else if (*p == 'l') {
	    gotSize = true;
	    p++;
	    if (*p == 'l') {
		size = SIZE_BIG;
		p++;
	    } else {
		size = SIZE_64;
	    }
	}
	// This stops sequential formats with more fields than variables, such as "%d %d" with one
	// name. Suppressed fields store nothing and so do not count.
	if (!suppress && numVars > 0 && objIndex >= numVars) {
	    return gotXpg
		    ? ScanError(interp, "INDEXRANGE",
			"\"%n$\" argument index out of range")
		    : ScanError(interp, "FIELDVARMISMATCH",
			"different numbers of variable names and field specifiers");
	}
	Qor_UniChar ch = 0;
	const char *convStart = p;
	// A format ending right after "%" leaves ch at 0 and p in place, so the default case reports
	// an empty conversion character without stepping past the NUL.
	if (*p != '\0') {
	    p = NextChar(p, &ch);
	}
	switch (ch) {
	case 'c':
	    if (gotWidth) {
		return ScanError(interp, "BADWIDTH",
			"field width may not be specified in %c conversion");
	    }
	    [[fallthrough]];
	case 'n': case 's':
	    if (gotSize) {
		std::string msg = "field size modifier may not be specified in %";
		msg += (char) ch;
		msg += " conversion";
		return ScanError(interp, "BADSIZE", msg.c_str());
	    }
	    break;
	case '[':
	    if (gotSize) {
		return ScanError(interp, "BADSIZE",
			"field size modifier may not be specified in %[ conversion");
	    }
	    if (*p == '^') {
		p++;
	    }
	    if (*p == ']') {
		p++;
	    }
	    while (*p != ']') {
		if (*p == '\0') {
		    return ScanError(interp, "BRACKET",
			    "unmatched [ in format string");
		}
		p = NextChar(p, &ch);
	    }
	    p++;
	    break;
	case 'u':
	    if (size == SIZE_BIG) {
		return ScanError(interp, "BADUNSIGNED",
			"unsigned bignum scans are invalid");
	    }
	    break;
	case 'd': case 'o': case 'x': case 'b': case 'i':
	case 'e': case 'f': case 'g':
	    break;
	default: {
	    std::string msg = "bad scan conversion character \"";
	    msg.append(convStart, (size_t) (p - convStart));
	    msg += "\"";
	    return ScanError(interp, "BADTYPE", msg.c_str());
	}
	}
	if (!suppress) {
	    // Only the list form grows the table; with variables, the index was already checked
	    // against numVars.
	    if (objIndex >= (int64_t) nassign.size()) {
		nassign.resize((size_t) objIndex + 1, 0);
	    }
	    nassign[(size_t) objIndex]++;
	    objIndex++;
	}
    }

    int64_t total = numVars;
    // The list length is the largest position or the number of unsuppressed fields: "%3$d" gives
    // 3, "%d %*d %d" gives 2.
    if (numVars == 0) {
	total = xpgSize > 0 ? xpgSize : objIndex;
    }
    nassign.resize((size_t) total, 0);
    for (int64_t i = 0; i < total; i++) {
	if (nassign[(size_t) i] > 1) {
	    return ScanError(interp, "POLYASSIGNED", "variable is assigned by "
		    "multiple \"%n$\" conversion specifiers");
	}
	// In a list with positions, gaps are allowed: "%3$d" alone leaves the first two elements
	// empty. With variables xpgSize is 0, so each one needs a conversion.
	if (xpgSize == 0 && nassign[(size_t) i] == 0) {
	    return ScanError(interp, "UNASSIGNED",
		    "variable is not assigned by any conversion specifiers");
	}
    }
    *totalVarsPtr = (int) total;
    return QOR_OK;
}

inline int DigitValue(int c) {
    if (c >= '0' && c <= '9') {
	return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
	return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
	return c - 'A' + 10;
    }
    // Larger than any base used here, so a character that is no digit ends the number.
    return 99;
}

/*
 * Reads an integer of the conversion's base at s (at most limit); returns
 * the value, or none when no digit is there. *endPtr is set past it.
 */
Qor_Obj *ScanInteger(const char *s, const char *limit, int conv,
	ScanSize size, const char **endPtr) {
    const char *p = s;
    bool negative = false;
    if (p < limit && (*p == '+' || *p == '-')) {
	negative = *p == '-';
	p++;
    }
    int base = 10;
    auto hasPrefix = [&](char lower, int prefixBase) {
	// The prefix counts only if a valid digit follows within the limit. With "%2i" on "0x1F" just
	// "0x" is in reach, so the 0 is read as octal and "x1F" stays in the input.
	return limit - p >= 3 && p[0] == '0' && (p[1] | 0x20) == lower
		&& DigitValue((unsigned char) p[2]) < prefixBase;
    };
    switch (conv) {
    case 'o':
	base = 8;
	break;
    case 'x':
	base = 16;
	if (hasPrefix('x', 16)) {
	    p += 2;
	}
	break;
    case 'b':
	base = 2;
	if (hasPrefix('b', 2)) {
	    p += 2;
	}
	break;
    case 'i':
	if (hasPrefix('x', 16)) {
	    base = 16;
	    p += 2;
	} else if (p < limit && *p == '0') {
	    // The zero is not skipped: it counts as the first digit, so a lone "0" is still a number.
	    base = 8;
	}
	break;
    default:
	break;
    }
    const char *digits = p;
    uint64_t acc = 0;
    bool overflow = false;
    while (p < limit) {
	int v = DigitValue((unsigned char) *p);
	if (v >= base) {
	    break;
	}
	// Tests before multiplying whether acc * base + v would pass 64 bits. Scanning goes on after
	// an overflow, because the whole run of digits is consumed and converted again below.
	if (acc > (UINT64_MAX - (uint64_t) v) / (uint64_t) base) {
	    overflow = true;
	}
	acc = acc * (uint64_t) base + (uint64_t) v;
	p++;
    }
    // A sign without digits is no number; *endPtr is then left unset.
    if (p == digits) {
	return nullptr;
    }
    *endPtr = p;

    mp_int big;
    bool haveBig = false;
    if (overflow) {
	std::string text(digits, (size_t) (p - digits));
	if (mp_init(&big) != MP_OKAY
		|| mp_read_radix(&big, text.c_str(), base) != MP_OKAY) {
	    Qor_Panic("scan: big integer conversion failed");
	}
	haveBig = true;
	acc = mp_get_mag_u64(&big);	/* the low 64 bits */
    }
    if (size == SIZE_BIG) {
	if (!haveBig) {
	    // Values that fit stay wide integers. The magnitude 2^63 fits only when negative, as
	    // -9223372036854775808.
	    if (acc <= (uint64_t) INT64_MAX
		    || (negative && acc == (uint64_t) INT64_MAX + 1)) {
		return Qor_NewWideIntObj(negative ? (int64_t) (0 - acc)
			: (int64_t) acc);
	    }
	    if (mp_init_u64(&big, acc) != MP_OKAY) {
		Qor_Panic("scan: big integer conversion failed");
	    }
	}
	if (negative && mp_neg(&big, &big) != MP_OKAY) {
	    Qor_Panic("scan: big integer conversion failed");
	}
	return Qor_NewBignumObj(&big);
    }
    if (haveBig) {
	mp_clear(&big);
    }
    // Sized conversions wrap instead of failing. Negation is done unsigned, so it is defined for
    // every magnitude.
    uint64_t v = negative ? 0 - acc : acc;
    if (size == SIZE_64) {
	// An unsigned value with the top bit set does not fit a signed wide integer: "-1" with %lu
	// becomes the big integer 18446744073709551615.
	if (conv == 'u' && (int64_t) v < 0) {
	    mp_int u;
	    if (mp_init_u64(&u, v) != MP_OKAY) {
		Qor_Panic("scan: big integer conversion failed");
	    }
	    return Qor_NewBignumObj(&u);
	}
	return Qor_NewWideIntObj((int64_t) v);
    }
    // Keeps the low 32 bits: "3000000000" gives -1294967296 with %d, and "-1" gives 4294967295
    // with %u, which needs the wide type.
    uint32_t v32 = (uint32_t) v;
    if (conv == 'u') {
	return Qor_NewWideIntObj((int64_t) v32);
    }
    return Qor_NewIntObj((int32_t) v32);
}

/* Frees a fresh value nobody holds. */
inline void Discard(Qor_Obj *o) {
    Qor_IncrRefCount(o);
    Qor_DecrRefCount(o);
}

/* Reads a floating-point number (a fresh value); none when there is none. */
Qor_Obj *ScanDouble(const char *s, const char *limit, const char **endPtr) {
    // The parser fills the internal form of a value whose string is still
    // empty; the value then becomes the double itself.
    Qor_Obj *o = Qor_NewObj();
    const char *end = nullptr;
    // With QOR_PARSE_DECIMAL_ONLY a leading zero does not mean octal, so "010" reads as 10. Asking
    // for the end lets other text follow: "1.5kg" stops at the "k".
    if (QorParseNumber(nullptr, o, nullptr, s, (int) (limit - s), &end,
	    QOR_PARSE_DECIMAL_ONLY | QOR_PARSE_NO_WHITESPACE) != QOR_OK
	    || end == s) {
	Discard(o);
	return nullptr;
    }
    *endPtr = end;
    if (o->typePtr == &qorDoubleType) {
	// The value still has its empty string; dropping it makes the string come from the number.
	Qor_InvalidateStringRep(o);
	return o;
    }
    // Text such as "12" parses as an integer, which is turned into a double here.
    double d;
    if (Qor_GetDoubleFromObj(nullptr, o, &d) != QOR_OK) {
	Discard(o);
	return nullptr;
    }
    Qor_SetDoubleObj(o, d);
    return o;
}

/* The position of the width-th character after p, bounded by end. */
const char *WidthLimit(const char *p, const char *end, int64_t width) {
    if (width <= 0) {
	return end;
    }
    while (p < end && width > 0) {
	// Width counts characters, not bytes, so multibyte characters are decoded to find their
	// length. Zero, which is also what a missing width reads as, means no limit.
	if ((unsigned char) *p < 0xC0) {
	    p++;
	} else {
	    Qor_UniChar ch;
	    p = NextChar(p, &ch);
	    if (p > end) {
		p = end;
	    }
	}
	width--;
    }
    return p;
}

}  // namespace

int
Qor_ScanObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string format ?varName ...?");
	return QOR_ERROR;
    }
    // The format and input texts must outlive variable traces.
    ObjRef inputRef(objv[1]), formatRef(objv[2]);
    const char *format = Qor_GetString(objv[2]);
    int numVars = objc - 3;
    int totalVars = 0;
    // The loop below reads the format without checking it again; its indexes into objs and its
    // search for "]" depend on this call.
    if (ValidateFormat(interp, format, numVars, &totalVars) != QOR_OK) {
	return QOR_ERROR;
    }
    std::vector<Qor_Obj *> objs((size_t) totalVars, nullptr);
    // Releases whatever was converted but not handed on.
    struct Holder {
	std::vector<Qor_Obj *> &v;
	~Holder() {
	    for (Qor_Obj *o : v) {
		if (o != nullptr) {
		    Qor_DecrRefCount(o);
		}
	    }
	}
    } holder{objs};

    int inputLen;
    const char *input = Qor_GetStringFromObj(objv[1], &inputLen);
    const char *sp = input, *end = input + inputLen;
    const char *fp = format;
    int64_t objIndex = 0;
    int nconversions = 0;
    bool underflow = false;

    while (*fp != '\0') {
	Qor_UniChar ch;
	const char *next = NextChar(fp, &ch);
	// White space in the format matches any amount of it in the input, including none.
	if (IsSpace(ch)) {
	    fp = next;
	    while (sp < end) {
		Qor_UniChar sch;
		const char *sn = NextChar(sp, &sch);
		if (!IsSpace(sch)) {
		    break;
		}
		sp = sn;
	    }
	    continue;
	}
	if (ch != '%' || next[0] == '%') {
	    fp = ch == '%' ? next + 1 : next;
	    // Running out of input is kept apart from a mismatch, because only the former can lead to
	    // the result -1.
	    if (sp >= end) {
		underflow = true;
		break;
	    }
	    Qor_UniChar sch;
	    const char *sn = NextChar(sp, &sch);
	    if (sch != ch) {
		break;
	    }
	    sp = sn;
	    continue;
	}

	fp = next;
	bool suppress = false;
	if (*fp == '*') {
	    suppress = true;
	    fp++;
	} else if (AtPosition(fp)) {
	    objIndex = ParseDecimal(&fp) - 1;
	    fp++;
	}
	int64_t width = ParseDecimal(&fp);
	ScanSize size = SIZE_32;
	if (*fp == 'h') {
	    fp++;
	} else if (*fp == 'L') {
	    size = SIZE_64;
	    fp++;
	} else if (*fp == 'l') {
	    fp++;
	    size = SIZE_64;
	    if (*fp == 'l') {
		size = SIZE_BIG;
		fp++;
	    }
	}
	Qor_UniChar conv;
	fp = NextChar(fp, &conv);
	CharSet set;
	if (conv == '[') {
	    fp = ParseSet(fp, &set);
	}

	Qor_Obj *valuePtr = nullptr;
	// %n consumes nothing and comes before the end-of-input test, so it also works once the input
	// is used up. It counts characters, not bytes.
	if (conv == 'n') {
	    valuePtr = Qor_NewIntObj(Qor_NumUtfChars(input, (int) (sp - input)));
	} else {
	    // %c and %[ take white space as data; the other conversions skip it first.
	    if (conv != 'c' && conv != '[') {
		while (sp < end) {
		    Qor_UniChar sch;
		    const char *sn = NextChar(sp, &sch);
		    if (!IsSpace(sch)) {
			break;
		    }
		    sp = sn;
		}
	    }
	    if (sp >= end) {
		underflow = true;
		break;
	    }
	    const char *limit = WidthLimit(sp, end, width);
	    const char *stop = sp;
	    switch (conv) {
	    case 's':
		while (stop < limit) {
		    Qor_UniChar sch;
		    const char *sn = NextChar(stop, &sch);
		    if (IsSpace(sch)) {
			break;
		    }
		    stop = sn;
		}
		valuePtr = Qor_NewStringObj(sp, (int) (stop - sp));
		break;
	    case 'c': {
		Qor_UniChar sch;
		stop = NextChar(sp, &sch);
		valuePtr = Qor_NewIntObj(sch);
		break;
	    }
	    case '[':
		while (stop < limit) {
		    Qor_UniChar sch;
		    const char *sn = NextChar(stop, &sch);
		    if (!set.Contains(sch)) {
			break;
		    }
		    stop = sn;
		}
		if (stop > sp) {
		    valuePtr = Qor_NewStringObj(sp, (int) (stop - sp));
		}
		break;
	    case 'e': case 'f': case 'g':
		valuePtr = ScanDouble(sp, limit, &stop);
		break;
	    default:
		valuePtr = ScanInteger(sp, limit, conv, size, &stop);
		break;
	    }
	    // A failed conversion ends the scan, but the values already stored are still delivered.
	    if (valuePtr == nullptr) {
		break;
	    }
	    // A multibyte character cut off at the end of the input could carry stop past it.
	    if (stop > end) {
		stop = end;
	    }
	    sp = stop;
	}
	nconversions++;
	if (suppress) {
	    Qor_IncrRefCount(valuePtr);
	    Qor_DecrRefCount(valuePtr);
	} else {
	    Qor_IncrRefCount(valuePtr);
	    // The reference taken above belongs to objs until the holder drops it on return, so lists
	    // and variables need references of their own.
	    objs[(size_t) objIndex++] = valuePtr;
	}
    }

    if (numVars == 0) {
	// Nothing converted at all: an empty list, not a row of empties.
	if (nconversions == 0) {
	    Qor_SetObjResult(interp, Qor_NewObj());
	    return QOR_OK;
	}
	// One shared empty value stands for every conversion not performed.
	ObjRef empty(Qor_NewObj());
	for (Qor_Obj *&o : objs) {
	    if (o == nullptr) {
		o = empty.get();
		Qor_IncrRefCount(o);
	    }
	}
	Qor_Obj *listPtr = Qor_NewListObj(totalVars, objs.data());
	Qor_SetObjResult(interp, listPtr);
	return QOR_OK;
    }
    int code = QOR_OK, assigned = 0;
    for (int i = 0; i < totalVars; i++) {
	if (objs[(size_t) i] == nullptr) {
	    continue;
	}
	assigned++;
	// A failure does not end the loop: later variables are still set, and earlier ones keep their
	// new values.
	if (Qor_ObjSetVar2(interp, objv[3 + i], nullptr, objs[(size_t) i],
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    code = QOR_ERROR;
	}
    }
    if (code != QOR_OK) {
	return code;
    }
    // Empty input with "%d" gives -1, while "abc" gives 0, since input was there but did not
    // match. Suppressed conversions count in nconversions but not in assigned, so "5" with "%*d
    // %d" gives 0.
    Qor_SetObjResult(interp, Qor_NewIntObj(underflow && nconversions == 0
	    ? -1 : assigned));
    return QOR_OK;
}
