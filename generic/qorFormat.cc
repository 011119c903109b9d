/*
 * qorFormat.cc --
 *
 *	The format engine behind the format command, Qor_AppendFormatToObj,
 *	Qor_Format and the printf-style appends of the strings module. The
 *	result is built in a local buffer and appended only on success, so a
 *	failing format leaves the target value as it was.
 */

#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"
#include "qorParseInt.h"
#include "qorBuiltins.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

/* Longest result: a value's length must stay below this. */
constexpr int64_t kMaxResult = INT32_MAX;

/*
 * Floating precision handed to the host formatter. Beyond it every digit
 * of a double is zero, so the rest is added here without asking the host
 * for huge buffers.
 */
constexpr int kHostPrecision = 1100;

/* Growable output with an inline first block; never panics. */
class Out {
public:
    // The bytes the target already holds come off the limit, so old and new text together stay
    // below kMaxResult. With 100 bytes present, limit is INT32_MAX - 101.
    explicit Out(int64_t alreadyUsed) : limit(kMaxResult - 1 - alreadyUsed) {}
    ~Out() {
	if (buf != inlineBuf) {
	    Qor_Free(buf);
	}
    }
    // buf may point into the object's own inline block, so a memberwise copy would write into the
    // original's storage or free the same heap block twice.
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    /* Room for n more bytes; false (with the reason kept) when impossible. */
    bool Reserve(int64_t n) {
	// cap leaves out the byte kept for a terminating NUL, so a result that fills cap exactly can
	// still be terminated in place.
	if (n <= cap - len) {
	    return true;
	}
	if (n > limit - len) {
	    overflow = true;
	    return false;
	}
	// Doubling keeps many small appends cheap, and a larger request wins over it: with 500 bytes
	// used and 600 more needed, twice the inline capacity is 1022, so newCap becomes 1100.
	int64_t want = len + n;
	int64_t newCap = cap * 2 > want ? cap * 2 : want;
	// want has already passed the limit test above, so capping newCap still leaves room for n, and
	// newCap + 1 fits the allocator's unsigned argument.
	if (newCap > limit) {
	    newCap = limit;
	}
	char *grown;
	// The inline block is part of this object and cannot be reallocated, so the first growth
	// allocates and copies by hand.
	if (buf == inlineBuf) {
	    grown = static_cast<char *>(Qor_AttemptAlloc((unsigned) newCap + 1));
	    if (grown != nullptr) {
		std::memcpy(grown, buf, (size_t) len);
	    }
	} else {
	    grown = static_cast<char *>(
		    Qor_AttemptRealloc(buf, (unsigned) newCap + 1));
	}
	// buf, cap and len keep their old values here, so the destructor still finds the block it has
	// to release.
	if (grown == nullptr) {
	    noMemory = true;
	    return false;
	}
	buf = grown;
	cap = newCap;
	return true;
    }
    // The caller must have reserved the bytes. The emitters below reserve the sum of all their
    // pieces once and then write each piece without a further check.
    void PutUnchecked(const char *s, int64_t n) {
	std::memcpy(buf + len, s, (size_t) n);
	len += n;
    }
    void FillUnchecked(char c, int64_t n) {
	std::memset(buf + len, c, (size_t) n);
	len += n;
    }
    bool Put(const char *s, int64_t n) {
	if (!Reserve(n)) {
	    return false;
	}
	PutUnchecked(s, n);
	return true;
    }

    char *buf = inlineBuf;
    int64_t len = 0;
    int64_t cap = sizeof(inlineBuf) - 1;
    int64_t limit;
    bool overflow = false;
    // Tells OutError that the allocator failed rather than that the result grew past the limit.
    bool noMemory = false;
private:
    char inlineBuf[512];
};

// To be called after a Put or Reserve has returned false. The state kept in out selects the
// message, and the return value is what QorErrorf gives.
int OutError(Qor_Interp *interp, const Out &out) {
    if (out.noMemory) {
	return QorErrorf(interp, "QOR FORMAT MEMORY",
		"not enough memory to format the result");
    }
    return QorErrorf(interp, "QOR FORMAT OVERFLOW",
	    "max size for a Qor value exceeded");
}

/* Flags of one specifier. */
struct Spec {
    bool minus = false;
    bool hash = false;
    bool zero = false;
    bool space = false;
    bool plus = false;
    int64_t width = 0;
    // Kept apart from the value because a precision of 0 differs from none: "%.0f" prints no
    // decimals, while "%f" prints six.
    bool gotPrecision = false;
    int64_t precision = 0;
    int size = 32;		/* 16, 32, 64, or 0 for arbitrary precision */
};

/* Parses decimal digits at *pPtr, saturating far above any legal size. */
int64_t ParseCount(const char **pPtr) {
    // Without a digit the result is 0 and the position does not move, so a missing width reads as
    // width 0.
    const char *p = *pPtr;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
	v = v * 10 + (*p++ - '0');
	// Clamping at every digit keeps the next multiplication by 10 far inside 64 bits, however many
	// digits follow.
	if (v > INT32_MAX) {
	    v = (int64_t) INT32_MAX + 1;
	}
    }
    *pPtr = p;
    return v;
}

/*
 * An integer argument as 64 bits; a larger integer is reduced modulo 2^64.
 * Non-integers get the conversion's error.
 */
int GetWideModulo(Qor_Interp *interp, Qor_Obj *objPtr, int64_t *widePtr) {
    Qor_WideInt w;
    // The first two attempts pass no interpreter, so a failed try leaves no message behind when
    // the next one succeeds.
    if (Qor_GetWideIntFromObj(nullptr, objPtr, &w) == QOR_OK) {
	*widePtr = w;
	return QOR_OK;
    }
    mp_int big;
    if (Qor_GetBignumFromObj(nullptr, objPtr, &big) == QOR_OK) {
	// The low 64 bits of the magnitude are negated as unsigned, which wraps instead of
	// overflowing. For -(2^64 + 1) mag is 1 and the result is -1.
	uint64_t mag = mp_get_mag_u64(&big);
	*widePtr = (int64_t) (big.sign == MP_NEG ? (uint64_t) 0 - mag : mag);
	mp_clear(&big);
	return QOR_OK;
    }
    // Neither form fitted, so the conversion runs again with the interpreter, this time for its
    // error message and return code.
    return Qor_GetWideIntFromObj(interp, objPtr, &w);
}

/*
 * Writes sign, prefix, zeros, digits and the width padding of one number.
 * A prefix of "0" (octal) counts toward the precision.
 */
bool EmitNumber(Out &out, const Spec &spec, char sign, const char *prefix,
	const char *digits, int64_t numDigits) {
    if (!sign && !*prefix && spec.width == 0 && !spec.gotPrecision) {
	return out.Put(digits, numDigits);	/* the plain case */
    }
    int64_t prefixLen = (int64_t) std::strlen(prefix);
    // For "%#.3o" and the value 8 the digits are "10" and the prefix "0", which makes three
    // counted digits and no extra zeros: the result is "010".
    int64_t countedDigits = numDigits + (prefixLen == 1 ? 1 : 0);
    int64_t zeros = 0;
    if (spec.gotPrecision && spec.precision > countedDigits) {
	zeros = spec.precision - countedDigits;
    }
    int64_t body = (sign ? 1 : 0) + prefixLen + zeros + numDigits;
    // Zero padding goes between sign or prefix and digits, so it is added to zeros and not to pad.
    // "%+06d" of 42 has a body of 3, gains 3 zeros and gives "+00042". A precision or the minus
    // flag switches it off.
    if (spec.zero && !spec.gotPrecision && !spec.minus && spec.width > body) {
	zeros += spec.width - body;
	body = spec.width;
    }
    int64_t pad = spec.width > body ? spec.width - body : 0;
    // One reservation covers all the pieces, so a failure leaves no half-written number in the
    // output.
    if (!out.Reserve(body + pad)) {
	return false;
    }
    if (!spec.minus) {
	out.FillUnchecked(' ', pad);
    }
    if (sign) {
	out.PutUnchecked(&sign, 1);
    }
    out.PutUnchecked(prefix, prefixLen);
    out.FillUnchecked('0', zeros);
    out.PutUnchecked(digits, numDigits);
    if (spec.minus) {
	out.FillUnchecked(' ', pad);
    }
    return true;
}

/* Text padded to the width (counted in characters). */
bool EmitPadded(Out &out, const Spec &spec, const char *text, int64_t n,
	int64_t numChars) {
    // Width is in characters but room is in bytes. A two-byte character with width 3 gets two
    // blanks and takes four bytes.
    int64_t pad = spec.width > numChars ? spec.width - numChars : 0;
    if (!out.Reserve(n + pad)) {
	return false;
    }
    if (!spec.minus) {
	out.FillUnchecked(' ', pad);
    }
    out.PutUnchecked(text, n);
    if (spec.minus) {
	out.FillUnchecked(' ', pad);
    }
    return true;
}

// The signed and unsigned decimal conversions all fall to the default.
inline int RadixOf(int conv) {
    switch (conv) {
    case 'o': return 8;
    case 'x': case 'X': return 16;
    case 'b': return 2;
    default: return 10;
    }
}

/* Digits of mag in the radix, written backwards ending at end. */
char *Digits(uint64_t mag, int radix, bool upper, char *end) {
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;
    if (radix == 10) {
	// The test comes after the digit, so zero still yields one "0". The hex and octal loop relies
	// on the same order.
	do {
	    *--p = (char) ('0' + mag % 10);
	    mag /= 10;
	} while (mag != 0);
    } else {
	// These radixes are powers of two, so a mask and a shift replace the division: 4 bits a digit
	// for hex, 3 for octal, 1 for binary.
	int shift = radix == 16 ? 4 : (radix == 8 ? 3 : 1);
	do {
	    *--p = set[mag & (uint64_t) (radix - 1)];
	    mag >>= shift;
	} while (mag != 0);
    }
    return p;
}

// Octal zero gets no prefix because its single digit is already "0". Hex and binary zero keep
// theirs, giving "0x0" and "0b0", and "X" uses the lower-case "0x" too.
const char *PrefixFor(int conv, const Spec &spec, bool zeroValue) {
    if (!spec.hash) {
	return "";
    }
    switch (conv) {
    case 'x': case 'X': return "0x";
    case 'b': return "0b";
    case 'o': return zeroValue ? "" : "0";
    default: return "";
    }
}

// Size 0 converts the whole value as a bignum; the other sizes cut it to 16, 32 or 64 bits first.
// Both ways end in EmitNumber with a magnitude and a separate sign.
int FormatInteger(Qor_Interp *interp, Out &out, int conv, const Spec &spec,
	Qor_Obj *argPtr) {
    bool isSigned = conv == 'd' || conv == 'i';
    int radix = RadixOf(conv);
    bool upper = conv == 'X';
    if (spec.size == 0) {
	mp_int big;
	if (Qor_GetBignumFromObj(interp, argPtr, &big) != QOR_OK) {
	    return QOR_ERROR;
	}
	bool negative = big.sign == MP_NEG;
	// The sign is remembered and cleared so that the writers produce bare digits. EmitNumber can
	// then place sign, prefix and zeros in the right order, as in "-0xff".
	big.sign = MP_ZPOS;
	/* Decimal has a linear-time writer; the library's is quadratic. */
	size_t decimal = radix == 10 ? QorBignumDecimalSize(&big) : 0;
	int size = (int) decimal;
	if (decimal > INT32_MAX || (radix != 10
		&& mp_radix_size(&big, radix, &size) != MP_OKAY)) {
	    mp_clear(&big);
	    return QorErrorf(interp, "QOR FORMAT MEMORY",
		    "not enough memory to format the result");
	}
	char *digits = static_cast<char *>(Qor_AttemptAlloc((unsigned) size));
	size_t written = 0;
	if (digits != nullptr && radix == 10) {
	    written = QorBignumToDecimal(&big, digits) + 1;
	}
	if (digits == nullptr || (radix != 10
		&& mp_to_radix(&big, digits, (size_t) size, &written, radix)
		!= MP_OKAY)) {
	    Qor_Free(digits);
	    mp_clear(&big);
	    return QorErrorf(interp, "QOR FORMAT MEMORY",
		    "not enough memory to format the result");
	}
	bool zeroValue = mp_iszero(&big);
	mp_clear(&big);
	// written counts the terminator on both paths; the decimal path added it by hand above.
	int64_t n = (int64_t) written - 1;	/* without the NUL */
	if (!upper) {
	    for (int64_t i = 0; i < n; i++) {
		if (digits[i] >= 'A' && digits[i] <= 'F') {
		    digits[i] = (char) (digits[i] - 'A' + 'a');
		}
	    }
	}
	// A negative value shows its minus in every radix here, since an unbounded integer has no
	// two's complement width. The plus and space flags act on "d" and "i" alone.
	char sign = negative ? '-' : (isSigned && spec.plus ? '+'
		: (isSigned && spec.space ? ' ' : 0));
	bool ok = EmitNumber(out, spec, sign, PrefixFor(conv, spec, zeroValue),
		digits, n);
	Qor_Free(digits);
	return ok ? QOR_OK : OutError(interp, out);
    }
    int64_t w = 0;
    if (GetWideModulo(interp, argPtr, &w) != QOR_OK) {
	return QOR_ERROR;
    }
    uint64_t mag;
    bool negative = false;
    if (isSigned) {
	// The cast keeps the low bits and then reads them as signed, so "%d" of 4294967297 prints 1.
	int64_t v = spec.size == 16 ? (int64_t) (int16_t) w
		: (spec.size == 32 ? (int64_t) (int32_t) w : w);
	negative = v < 0;
	// Negating after the cast to unsigned also works for the smallest 64-bit value, whose
	// magnitude has no signed form.
	mag = negative ? (uint64_t) 0 - (uint64_t) v : (uint64_t) v;
    } else {
	// A negative argument shows its two's complement at the chosen size: -1 gives "ffffffff" with
	// "%x" and "ffff" with "%hx".
	mag = spec.size == 16 ? (uint64_t) (uint16_t) w
		: (spec.size == 32 ? (uint64_t) (uint32_t) w : (uint64_t) w);
    }
    // Binary needs the most room, up to 64 digits. They are not NUL-terminated; EmitNumber gets
    // their count.
    char buf[72];
    char *end = buf + sizeof(buf);
    char *digits = Digits(mag, radix, upper, end);
    char sign = negative ? '-' : (isSigned && spec.plus ? '+'
	    : (isSigned && spec.space ? ' ' : 0));
    if (!EmitNumber(out, spec, sign, PrefixFor(conv, spec, mag == 0), digits,
	    end - digits)) {
	return OutError(interp, out);
    }
    return QOR_OK;
}

int FormatChar(Qor_Interp *interp, Out &out, const Spec &spec,
	Qor_Obj *argPtr) {
    int64_t w = 0;
    if (GetWideModulo(interp, argPtr, &w) != QOR_OK) {
	return QOR_ERROR;
    }
    char utf[QOR_UTF_MAX + 1];
    // Just the low 16 bits name the character, so 0x10041 prints as "A". The count of 1 below
    // makes the width apply to the character, not to its bytes.
    int n = Qor_UniCharToUtf((int) (w & 0xFFFF), utf);
    return EmitPadded(out, spec, utf, n, 1) ? QOR_OK : OutError(interp, out);
}

/* Characters in bytes/n; ASCII runs are counted without decoding. */
int64_t CountChars(const char *bytes, int64_t n) {
    int64_t count = 0, i = 0;
    while (i < n) {
	// Bytes below 0xC0 do not start a multi-byte sequence, so each one met here counts as one
	// character.
	if ((unsigned char) bytes[i] < 0xC0) {
	    i++;
	} else {
	    Qor_UniChar ch;
	    i += Qor_UtfToUniChar(bytes + i, &ch);
	}
	count++;
    }
    return count;
}

int FormatString(Qor_Interp *interp, Out &out, const Spec &spec,
	Qor_Obj *argPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(argPtr, &length);
    int64_t n = length;
    // -1 marks the characters as not yet counted; the count is made later only if a width needs
    // it.
    int64_t numChars = -1;
    if (spec.gotPrecision) {
	// At most precision characters: find where they end.
	int64_t i = 0, chars = 0;
	while (i < n && chars < spec.precision) {
	    if ((unsigned char) bytes[i] < 0xC0) {
		i++;
	    } else {
		Qor_UniChar ch;
		i += Qor_UtfToUniChar(bytes + i, &ch);
	    }
	    chars++;
	}
	n = i;
	numChars = chars;
    }
    // Without a width there is no padding, so the character count is skipped altogether.
    if (spec.width == 0) {
	return out.Put(bytes, n) ? QOR_OK : OutError(interp, out);
    }
    if (numChars < 0) {
	numChars = CountChars(bytes, n);
    }
    return EmitPadded(out, spec, bytes, n, numChars) ? QOR_OK
	    : OutError(interp, out);
}

/*
 * %.Nf without the host for the common case: the value times 10^N rounded
 * to an integer. The product is off by at most an ulp, which only matters
 * next to a half-way point; there the host decides. Returns the length, or
 * -1 to leave the value to the host.
 */
int FastFixed(double d, int64_t precision, const Spec &spec, char *dst) {
    static const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
	    1e8, 1e9};
    // The bound of 9 keeps the index inside powers, and infinities and NaN have no digits to
    // compute.
    if (precision > 9 || !std::isfinite(d)) {
	return -1;
    }
    bool negative = std::signbit(d);
    double scaled = std::fabs(d) * powers[precision];
    // Below 1e15 the scaled value still has fraction bits to round by. The negated test would also
    // turn away a NaN.
    if (!(scaled < 1e15)) {
	return -1;
    }
    double whole = std::floor(scaled);
    double frac = scaled - whole;
    // The tolerance is at least two units in the last place. 0.125 with two decimals scales to
    // 12.5, lands on the half-way point and goes to the host, which rounds from the exact binary
    // value.
    if (std::fabs(frac - 0.5) <= scaled * 0x1p-51) {
	return -1;
    }
    // An error next to a whole number does no harm: a product just under 7 floors to 6 with a
    // fraction near 1 and is rounded back up to 7.
    uint64_t r = (uint64_t) whole + (frac > 0.5 ? 1 : 0);
    char digits[32];
    char *end = digits + sizeof(digits);
    char *p = end;
    do {
	*--p = (char) ('0' + r % 10);
	r /= 10;
    } while (r != 0);
    // At least one digit before the point.
    while (end - p < precision + 1) {
	*--p = '0';
    }
    char *q = dst;
    if (negative) {
	*q++ = '-';
    } else if (spec.plus) {
	*q++ = '+';
    } else if (spec.space) {
	*q++ = ' ';
    }
    // Leading zeros have made the digits longer than the precision, so this is at least 1. For
    // 0.07 with one decimal r is 1, the digits become "01" and the output is "0.1".
    int64_t intDigits = (end - p) - precision;
    std::memcpy(q, p, (size_t) intDigits);
    q += intDigits;
    if (precision > 0 || spec.hash) {
	*q++ = '.';
    }
    std::memcpy(q, p + intDigits, (size_t) precision);
    q += precision;
    *q = '\0';
    return (int) (q - dst);
}

// Produces the number in a local buffer, by FastFixed or the host, and then adds sign-aware
// padding and any zeros beyond the host precision while copying it out.
int FormatDouble(Qor_Interp *interp, Out &out, int conv, const Spec &spec,
	Qor_Obj *argPtr) {
    double d;
    if (Qor_GetDoubleFromObj(nullptr, argPtr, &d) != QOR_OK) {
	// A NaN is still a double the host can print.
	if (argPtr->typePtr == &qorDoubleType) {
	    d = argPtr->internalRep.doubleValue;
	} else {
	    return Qor_GetDoubleFromObj(interp, argPtr, &d);
	}
    }
    // The host formats without width (padded here) and with a bounded
    // precision; the zeros beyond it are added below.
    int64_t precision = spec.precision;
    // The largest double has 309 digits before the point. With the point, a sign and
    // kHostPrecision decimals it still fits.
    char text[320 + kHostPrecision + 32];
    int n = -1;
    if (conv == 'f') {
	n = FastFixed(d, spec.gotPrecision ? precision : 6, spec, text);
    }
    if (n < 0) {
	char hostSpec[16];
	char *s = hostSpec;
	*s++ = '%';
	// The zero and minus flags are not passed on, because padding is done below, where the extra
	// zeros are known.
	if (spec.hash) {
	    *s++ = '#';
	}
	if (spec.space) {
	    *s++ = ' ';
	}
	if (spec.plus) {
	    *s++ = '+';
	}
	if (spec.gotPrecision) {
	    s += std::snprintf(s, 8, ".%d", (int) (precision > kHostPrecision
		    ? kHostPrecision : precision));
	}
	*s++ = (char) conv;
	*s = '\0';
	n = std::snprintf(text, sizeof(text), hostSpec, d);
	if (n < 0 || n >= (int) sizeof(text)) {
	    return QorErrorf(interp, "QOR FORMAT OVERFLOW",
		    "max size for a Qor value exceeded");
	}
    }
    bool finite = std::isfinite(d);
    int64_t extraZeros = 0;
    int64_t zerosAt = n;		/* where the extra zeros go */
    // Infinity and NaN have no digits to extend, so they are left out.
    if (finite && spec.gotPrecision && precision > kHostPrecision) {
	const char *e = std::strpbrk(text, "eE");
	if (conv == 'f') {
	    extraZeros = precision - kHostPrecision;
	} else if (conv == 'e' || conv == 'E') {
	    // The zeros belong to the mantissa and go before the exponent. Text such as "1.50e+00" is
	    // split at the "e".
	    extraZeros = precision - kHostPrecision;
	    zerosAt = e - text;
	} else if (spec.hash) {
	    // %#g keeps precision significant digits, trailing zeros too.
	    extraZeros = precision - kHostPrecision;
	    if (e != nullptr) {
		zerosAt = e - text;
	    }
	}
    }
    int64_t body = n + extraZeros;
    int64_t pad = spec.width > body ? spec.width - body : 0;
    if (!out.Reserve(body + pad)) {
	return OutError(interp, out);
    }
    // Zero padding has to follow the sign, so "-1.5" in a width of 6 becomes "-001.5".
    int64_t signLen = (text[0] == '-' || text[0] == '+' || text[0] == ' ')
	    ? 1 : 0;
    if (spec.minus) {
	out.PutUnchecked(text, zerosAt);
	out.FillUnchecked('0', extraZeros);
	out.PutUnchecked(text + zerosAt, n - zerosAt);
	out.FillUnchecked(' ', pad);
    } else if (spec.zero && finite) {
	out.PutUnchecked(text, signLen);
	out.FillUnchecked('0', pad);
	out.PutUnchecked(text + signLen, zerosAt - signLen);
	out.FillUnchecked('0', extraZeros);
	out.PutUnchecked(text + zerosAt, n - zerosAt);
    } else {
	out.FillUnchecked(' ', pad);
	out.PutUnchecked(text, zerosAt);
	out.FillUnchecked('0', extraZeros);
	out.PutUnchecked(text + zerosAt, n - zerosAt);
    }
    return QOR_OK;
}

// Reported once a format uses both argument styles, whichever came first. "%%" belongs to neither
// style.
int MixedSpecs(Qor_Interp *interp) {
    return QorErrorf(interp, "QOR FORMAT MIXEDSPECTYPES",
	    "cannot mix \"%%\" and \"%%n$\" conversion specifiers");
}

int MissingArg(Qor_Interp *interp, bool positional) {
    if (positional) {
	return QorErrorf(interp, "QOR FORMAT INDEXRANGE",
		"\"%%n$\" argument index out of range");
    }
    return QorErrorf(interp, "QOR FORMAT FIELDVARMISMATCH",
	    "not enough arguments for all format specifiers");
}

int Incomplete(Qor_Interp *interp) {
    return QorErrorf(interp, "QOR FORMAT INCOMPLETE",
	    "format string ended in middle of field specifier");
}

/* Formats into out; out is discarded by the caller on error. */
int FormatInto(Qor_Interp *interp, Out &out, const char *format, int objc,
	Qor_Obj *const objv[]) {
    const char *p = format;
    // Index of the next argument. A position sets it, and each argument taken, including a "*"
    // width or precision, moves it on: "%1$*d" reads its width from the first argument and its
    // value from the second.
    int64_t objIndex = 0;
    bool gotXpg = false, gotSequential = false;
    while (*p != '\0') {
	if (*p != '%') {
	    const char *q = p + 1;
	    while (*q != '\0' && *q != '%') {
		q++;
	    }
	    int64_t n = q - p;
	    if (!out.Put(p, n)) {
		return OutError(interp, out);
	    }
	    p += n;
	    continue;
	}
	p++;
	if (*p == '%') {
	    if (!out.Put("%", 1)) {
		return OutError(interp, out);
	    }
	    p++;
	    continue;
	}

	// An "n$" position, told apart from a width by the "$".
	const char *q = p;
	// The scan uses its own pointer, so digits that turn out to be flags or a width are read again
	// from p.
	while (*q >= '0' && *q <= '9') {
	    q++;
	}
	if (q > p && *q == '$') {
	    if (gotSequential) {
		return MixedSpecs(interp);
	    }
	    gotXpg = true;
	    // Positions count from 1, so "0$" gives -1 and fails the range test. A saturated count
	    // becomes INT32_MAX, which no argument count exceeds.
	    objIndex = ParseCount(&p) - 1;
	    p++;
	    if (objIndex < 0 || objIndex >= objc) {
		return MissingArg(interp, true);
	    }
	} else {
	    if (gotXpg) {
		return MixedSpecs(interp);
	    }
	    gotSequential = true;
	}

	Spec spec;
	// Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" is the zero
	// flag with width 8.
	for (bool more = true; more;) {
	    switch (*p) {
	    case '-': spec.minus = true; p++; break;
	    case '#': spec.hash = true; p++; break;
	    case '0': spec.zero = true; p++; break;
	    case ' ': spec.space = true; p++; break;
	    case '+': spec.plus = true; p++; break;
	    default: more = false; break;
	    }
	}
	if (*p == '*') {
	    p++;
	    if (objIndex >= objc) {
		return MissingArg(interp, gotXpg);
	    }
	    int w;
	    if (Qor_GetIntFromObj(interp, objv[objIndex++], &w) != QOR_OK) {
		return QOR_ERROR;
	    }
	    if (w < 0) {
		spec.minus = true;
		// A negative width means left alignment. Widening before the negation keeps INT_MIN from
		// overflowing.
		spec.width = -(int64_t) w;
	    } else {
		spec.width = w;
	    }
	} else {
	    spec.width = ParseCount(&p);
	}
	if (*p == '.') {
	    p++;
	    spec.gotPrecision = true;
	    if (*p == '*') {
		p++;
		if (objIndex >= objc) {
		    return MissingArg(interp, gotXpg);
		}
		int prec;
		if (Qor_GetIntFromObj(interp, objv[objIndex++], &prec) != QOR_OK) {
		    return QOR_ERROR;
		}
		// A negative precision counts as 0 and still as given, unlike in C, so "%.*s" with -1
		// prints no text.
		spec.precision = prec < 0 ? 0 : prec;
	    } else {
		spec.precision = ParseCount(&p);
	    }
	}
	if (*p == 'h') {
	    spec.size = 16;
	    p++;
	} else if (*p == 'l') {
	    p++;
	    if (*p == 'l') {
		spec.size = 0;
		p++;
	    } else {
		spec.size = 64;
	    }
	}
	if (*p == '\0') {
	    return Incomplete(interp);
	}
	int conv = (unsigned char) *p;
	switch (conv) {
	case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'b':
	case 'c': case 's': case 'e': case 'E': case 'f': case 'g': case 'G':
	    break;
	default: {
	    Qor_UniChar ch;
	    // The whole character goes into the message, so a multi-byte one is not cut in the middle.
	    int n = conv < 0xC0 ? 1 : Qor_UtfToUniChar(p, &ch);
	    return QorErrorf(interp, "QOR FORMAT BADTYPE",
		    "bad field specifier \"%.*s\"", n, p);
	}
	}
	p++;
	if (objIndex >= objc) {
	    return MissingArg(interp, gotXpg);
	}
	Qor_Obj *argPtr = objv[objIndex++];
	int code;
	switch (conv) {
	case 's':
	    code = FormatString(interp, out, spec, argPtr);
	    break;
	case 'c':
	    code = FormatChar(interp, out, spec, argPtr);
	    break;
	case 'u':
	    if (spec.size == 0) {
		return QorErrorf(interp, "QOR FORMAT BADUNSIGNED",
			"unsigned bignum format is invalid");
	    }
	    code = FormatInteger(interp, out, conv, spec, argPtr);
	    break;
	case 'e': case 'E': case 'f': case 'g': case 'G':
	    code = FormatDouble(interp, out, conv, spec, argPtr);
	    break;
	default:
	    code = FormatInteger(interp, out, conv, spec, argPtr);
	    break;
	}
	if (code != QOR_OK) {
	    return code;
	}
    }
    return QOR_OK;
}

/* Appends the output to the value, handing over a heap buffer if it can. */
void AppendOut(Qor_Obj *objPtr, Out &out, char *inlineStart) {
    if (out.len == 0) {
	return;
    }
    // An untyped value with the shared empty string has no bytes to keep or release, so a heap
    // block can become its string without a copy. Inline output has to be copied.
    if (objPtr->typePtr == nullptr && objPtr->bytes == qorEmptyStringRep
	    && out.buf != inlineStart) {
	objPtr->bytes = out.buf;
	objPtr->bytes[out.len] = '\0';
	objPtr->length = (int32_t) out.len;
	out.buf = inlineStart;		/* the destructor must not free it */
	out.len = 0;
	return;
    }
    Qor_AppendToObj(objPtr, out.buf, (int) out.len);
}

}  // namespace

extern "C" {

QOR_API int
Qor_AppendFormatToObj(Qor_Interp *interp, Qor_Obj *objPtr, const char *format,
	int objc, Qor_Obj *const objv[])
{
    if (Qor_IsShared(objPtr)) {
	Qor_Panic("%s called with shared object", "Qor_AppendFormatToObj");
    }
    // Asking for the string also creates it if the value has none, and its length sets how much
    // may still be added.
    int length;
    (void) Qor_GetStringFromObj(objPtr, &length);
    Out out(length);
    char *inlineStart = out.buf;
    if (FormatInto(interp, out, format, objc, objv) != QOR_OK) {
	return QOR_ERROR;
    }
    AppendOut(objPtr, out, inlineStart);
    return QOR_OK;
}

QOR_API Qor_Obj *
Qor_Format(Qor_Interp *interp, const char *format, int objc,
	Qor_Obj *const objv[])
{
    Qor_Obj *objPtr = Qor_NewObj();
    if (Qor_AppendFormatToObj(interp, objPtr, format, objc, objv) != QOR_OK) {
	// The new value has no owner yet, so taking and dropping one reference releases it.
	Qor_IncrRefCount(objPtr);
	Qor_DecrRefCount(objPtr);
	return nullptr;
    }
    return objPtr;
}

}  // extern "C"

int
Qor_FormatObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "formatString ?arg ...?");
	return QOR_ERROR;
    }
    Out out(0);
    char *inlineStart = out.buf;
    if (FormatInto(interp, out, Qor_GetString(objv[1]), objc - 2, objv + 2)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *resultPtr;
    // Short output is copied into a new value; output on the heap is moved into an empty one by
    // AppendOut.
    if (out.buf == inlineStart) {
	resultPtr = Qor_NewStringObj(out.buf, (int) out.len);
    } else {
	resultPtr = Qor_NewObj();
	AppendOut(resultPtr, out, inlineStart);
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}
