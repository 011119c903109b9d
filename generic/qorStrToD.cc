/*
 * qorStrToD.cc --
 *
 *	The scanner of every numeric notation (QorParseNumber), conversions
 *	between big integers and doubles, and the digit generator and
 *	formatter behind the string form of doubles. The value types themselves
 *	belong to qorObj.cc; big-integer arithmetic is libtommath's.
 */

#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

namespace {

/*
 * ------------------------------------------------------------------------
 * Conversion parameters: properties of IEEE-754 binary64, so they are fixed
 * at compile time rather than measured at start-up.
 * ------------------------------------------------------------------------
 */

constexpr int kMantBits = std::numeric_limits<double>::digits;	/* 53 */
constexpr uint64_t kNanPayloadMask = (UINT64_C(1) << 51) - 1;
constexpr uint64_t kQuietNanBits = UINT64_C(0x7FF8000000000000);
constexpr uint64_t kSignBit = UINT64_C(1) << 63;

static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE-754");
static_assert(kMantBits == 53);

/* Decimal digits the linear big-integer conversion takes per step. */
constexpr int kDecChunk = (MP_DIGIT_BIT >= 60) ? 18 : 8;
/* Above this many digits, decimal conversion splits the text in halves. */
constexpr size_t kDecSplit = 1024;

constexpr uint64_t Pow10U64(int n) {
    uint64_t r = 1;
    while (n-- > 0) {
	r *= 10;
    }
    return r;
}

void
CheckMp(mp_err err)
{
    if (err != MP_OKAY) {
	Qor_Panic("big integer operation failed (%d) in number conversion",
		(int) err);
    }
}

/* RAII for a scratch big integer. */
struct Big {
    mp_int v;
    Big() { CheckMp(mp_init(&v)); }
    ~Big() { mp_clear(&v); }
    Big(const Big &) = delete;
    Big &operator=(const Big &) = delete;
};

/*
 * ------------------------------------------------------------------------
 * Character classes (locale independent).
 * ------------------------------------------------------------------------
 */

inline bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
	return c - '0';
    }
    c |= 0x20;
    if (c >= 'a' && c <= 'f') {
	return c - 'a' + 10;
    }
    return -1;
}
inline bool IsXDigit(unsigned char c) { return HexValue(c) >= 0; }
inline unsigned char Lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char) (c | 0x20) : c;
}

/*
 * ------------------------------------------------------------------------
 * The scanner's states.
 * ------------------------------------------------------------------------
 */

enum State {
    INITIAL, SIGNUM, ZERO, ZERO_X, ZERO_B, ZERO_O, OCTAL, EXPLICIT_OCTAL,
    BAD_OCTAL, HEXADECIMAL, BINARY, DECIMAL, LEADING_RADIX_POINT, FRACTION,
    EXPONENT_START, EXPONENT_SIGNUM, EXPONENT,
    sI, sIN, sINF, sINFI, sINFIN, sINFINI, sINFINIT, sINFINITY,
    sN, sNA, sNAN, sNANPAREN, sNANHEX, sNANFINISH,
    NONE		/* no accept state reached */
};

/*
 * ------------------------------------------------------------------------
 * Digits to integers.
 * ------------------------------------------------------------------------
 */

/* Linear decimal conversion: big = big * 10^k + chunk, chunk by chunk. */
void
DecimalToBigLinear(const char *p, size_t n, mp_int *big)
{
    mp_zero(big);
    size_t first = n % kDecChunk;
    if (first == 0) {
	first = kDecChunk;
    }
    while (n > 0) {
	size_t take = first < n ? first : n;
	mp_digit chunk = 0;
	for (size_t i = 0; i < take; i++) {
	    chunk = chunk * 10 + (mp_digit) (p[i] - '0');
	}
	CheckMp(mp_mul_d(big, (mp_digit) Pow10U64((int) take), big));
	CheckMp(mp_add_d(big, chunk, big));
	p += take;
	n -= take;
	first = kDecChunk;
    }
}

/* 10^(kDecSplit * 2^j), made on first use by one conversion. */
struct PowerTable {
    mp_int pw[40];
    size_t count = 0;
    PowerTable() = default;
    PowerTable(const PowerTable &) = delete;
    PowerTable &operator=(const PowerTable &) = delete;
    ~PowerTable() {
	for (size_t i = 0; i < count; i++) {
	    mp_clear(&pw[i]);
	}
    }
};

/*
 * Divide and conquer above kDecSplit digits so that long texts convert in
 * less than quadratic time: value = high * 10^L + low, L = kDecSplit * 2^j.
 */
void
DecimalToBig(const char *p, size_t n, mp_int *big, PowerTable &powers)
{
    if (n <= kDecSplit) {
	DecimalToBigLinear(p, n, big);
	return;
    }
    size_t j = 0, len = kDecSplit;
    while (len * 2 < n) {
	len *= 2;
	j++;
    }
    while (powers.count <= j) {
	mp_int *pw = &powers.pw[powers.count];
	if (powers.count == 0) {
	    CheckMp(mp_init_u64(pw, 10));
	    CheckMp(mp_expt_u32(pw, (uint32_t) kDecSplit, pw));
	} else {
	    CheckMp(mp_init(pw));
	    CheckMp(mp_sqr(&powers.pw[powers.count - 1], pw));
	}
	powers.count++;
    }
    Big low;
    DecimalToBig(p, n - len, big, powers);
    DecimalToBig(p + (n - len), len, &low.v, powers);
    CheckMp(mp_mul(big, &powers.pw[j], big));
    CheckMp(mp_add(big, &low.v, big));
}

/* Power-of-two bases: the bits go straight into the big integer's digits. */
void
Pow2DigitsToBig(const char *p, size_t n, int bitsPerDigit, mp_int *big)
{
    size_t totalBits = n * (size_t) bitsPerDigit;
    int nd = (int) (totalBits / MP_DIGIT_BIT + 2);
    CheckMp(mp_grow(big, nd));
    mp_zero(big);
    unsigned __int128 acc = 0;
    int accBits = 0, used = 0;
    for (size_t i = n; i-- > 0;) {
	acc |= (unsigned __int128) HexValue((unsigned char) p[i]) << accBits;
	accBits += bitsPerDigit;
	if (accBits >= MP_DIGIT_BIT) {
	    big->dp[used++] = (mp_digit) (acc & MP_MASK);
	    acc >>= MP_DIGIT_BIT;
	    accBits -= MP_DIGIT_BIT;
	}
    }
    if (accBits > 0) {
	big->dp[used++] = (mp_digit) (acc & MP_MASK);
    }
    big->used = used;
    big->sign = MP_ZPOS;
    mp_clamp(big);
}

/*
 * Converts digits of the given base (all valid). Returns true with the
 * magnitude in *u when it fits in 64 bits, else false with it in big, which
 * is then initialised here (small numbers never allocate).
 */
bool
DigitsToMagnitude(const char *p, const char *e, int base, uint64_t *u,
    mp_int *big)
{
    while (p < e && *p == '0') {
	p++;
    }
    size_t n = (size_t) (e - p);
    int bitsPerDigit = base == 16 ? 4 : base == 8 ? 3 : base == 2 ? 1 : 0;
    uint64_t acc = 0;
    if (base == 10) {
	if (n <= 19) {
	    for (; p < e; p++) {
		acc = acc * 10 + (uint64_t) (*p - '0');
	    }
	    *u = acc;
	    return true;
	}
	if (n == 20) {
	    bool overflow = false;
	    for (const char *q = p; q < e; q++) {
		overflow |= __builtin_mul_overflow(acc, 10, &acc);
		overflow |= __builtin_add_overflow(acc, (uint64_t) (*q - '0'), &acc);
	    }
	    if (!overflow) {
		*u = acc;
		return true;
	    }
	}
	CheckMp(mp_init(big));
	PowerTable powers;
	DecimalToBig(p, n, big, powers);
	return false;
    }
    /* Significant bits: the first digit may have leading zero bits. */
    size_t bits = 0;
    if (n > 0) {
	bits = (n - 1) * (size_t) bitsPerDigit
		+ (size_t) std::bit_width((unsigned) HexValue((unsigned char) *p));
    }
    if (bits <= 64) {
	for (; p < e; p++) {
	    acc = (acc << bitsPerDigit) | (uint64_t) HexValue((unsigned char) *p);
	}
	*u = acc;
	return true;
    }
    CheckMp(mp_init(big));
    Pow2DigitsToBig(p, n, bitsPerDigit, big);
    return false;
}

/*
 * ------------------------------------------------------------------------
 * Decimal text to double.
 * ------------------------------------------------------------------------
 */

/*
 * The magnitude of a decimal text ("digits[.digits][e[+-]digits]" or
 * ".digits..."), correctly rounded. std::from_chars rounds to nearest even
 * for any length; it leaves the value alone when the result overflows or
 * underflows, so the side is decided from the decimal exponent.
 */
double
DecimalToDouble(const char *p, const char *e)
{
    double d = 0.0;
    auto res = std::from_chars(p, e, d, std::chars_format::general);
    QOR_ASSERT(res.ptr == e);
    if (res.ec != std::errc::result_out_of_range) {
	return d;
    }
    /* value = 0.D x 10^mag with D's first digit non-zero. */
    int64_t mag = 0, expo = 0;
    bool seenNonZero = false, inFraction = false;
    const char *q = p;
    for (; q < e && *q != 'e' && *q != 'E'; q++) {
	if (*q == '.') {
	    inFraction = true;
	} else if (!seenNonZero) {
	    if (*q != '0') {
		seenNonZero = true;
		if (!inFraction) {
		    mag++;
		}
	    } else if (inFraction) {
		mag--;
	    }
	} else if (!inFraction) {
	    mag++;
	}
    }
    if (q < e) {
	bool negExp = false;
	q++;
	if (*q == '+' || *q == '-') {
	    negExp = (*q++ == '-');
	}
	for (; q < e; q++) {
	    if (expo < INT32_MAX) {
		expo = expo * 10 + (*q - '0');
	    }
	}
	if (expo > INT32_MAX) {
	    expo = INT32_MAX;
	}
	if (negExp) {
	    expo = -expo;
	}
    }
    return (mag + expo > 0) ? HUGE_VAL : 0.0;
}

/* The NaN payload from the hexadecimal digits between the parentheses. */
double
MakeNaN(const char *p, const char *e, bool negative)
{
    uint64_t payload = 0;
    for (; p < e; p++) {
	int v = HexValue((unsigned char) *p);
	if (v >= 0) {
	    payload = (payload << 4) | (uint64_t) v;
	}
    }
    uint64_t bits = kQuietNanBits | (payload & kNanPayloadMask);
    if (negative) {
	bits |= kSignBit;
    }
    return std::bit_cast<double>(bits);
}

int
NumberError(Qor_Interp *interp, const char *expected, const char *text,
    int len, bool badOctal)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    Qor_Obj *msgPtr = Qor_NewStringObj("expected ", 9);
    Qor_AppendToObj(msgPtr, expected ? expected : "number", -1);
    Qor_AppendToObj(msgPtr, " but got \"", -1);
    // At most 50 bytes of whole characters; nothing marks the cut.
    Qor_AppendLimitedToObj(msgPtr, text, len, 50, "");
    Qor_AppendToObj(msgPtr, "\"", 1);
    if (badOctal) {
	Qor_AppendToObj(msgPtr, " (looks like invalid octal number)", -1);
    }
    Qor_SetObjResult(interp, msgPtr);
    Qor_SetErrorCode(interp, "QOR", "VALUE", "NUMBER", (char *) nullptr);
    return QOR_ERROR;
}

/*
 * The number is computed from the text before the old internal form is
 * released, in case that form owns the text.
 */
void
SetDoubleRep(Qor_Obj *objPtr, double d)
{
    QorFreeIntRep(objPtr);
    objPtr->internalRep.doubleValue = d;
    objPtr->typePtr = &qorDoubleType;
}

void
SetIntegerRep(Qor_Obj *objPtr, bool negative, bool fits, uint64_t u,
    mp_int *big)
{
    QorFreeIntRep(objPtr);
    if (fits) {
	if (negative ? u <= UINT64_C(0x80000000) : u <= INT32_MAX) {
	    objPtr->internalRep.longValue =
		    negative ? (int32_t) (0 - (uint32_t) u) : (int32_t) u;
	    objPtr->typePtr = &qorIntType;
	    return;
	}
	if (negative ? u <= (UINT64_C(1) << 63) : u <= (uint64_t) INT64_MAX) {
	    objPtr->internalRep.wideValue =
		    negative ? (Qor_WideInt) (0 - u) : (Qor_WideInt) u;
	    objPtr->typePtr = &qorWideIntType;
	    return;
	}
	CheckMp(mp_init_u64(big, u));
    }
    if (negative) {
	CheckMp(mp_neg(big, big));
    }
    /* Takes over the digits. */
    QorSetBignumIntRep(objPtr, big);
}

/*
 * ------------------------------------------------------------------------
 * Double to digits.
 * ------------------------------------------------------------------------
 */

/*
 * Decimal digits of |value| (finite, non-zero) into digits (no trailing
 * zeros, NUL-terminated); returns their count, *k the exponent of the first
 * digit (value = d1.d2... x 10^k). ndigits <= 0 asks for the shortest
 * digits that read back; otherwise that many significant digits, correctly
 * rounded with ties to even. digits holds ndigits + 2 bytes, at least 20.
 */
int
GenerateDigits(double value, int ndigits, char *digits, int *k)
{
    char buf[40 + 800];
    std::to_chars_result res;
    value = std::fabs(value);
    if (ndigits <= 0) {
	res = std::to_chars(buf, buf + sizeof(buf), value,
		std::chars_format::scientific);
    } else {
	res = std::to_chars(buf, buf + sizeof(buf), value,
		std::chars_format::scientific, ndigits - 1);
    }
    QOR_ASSERT(res.ec == std::errc());
    /* "d[.ddd]e[+-]XX[X]": the exponent is within the last five bytes. */
    const char *e = res.ptr - 4;
    while (*e != 'e') {
	e--;
    }
    digits[0] = buf[0];
    int n = 1;
    if (buf[1] == '.') {
	std::memcpy(digits + 1, buf + 2, (size_t) (e - (buf + 2)));
	n += (int) (e - (buf + 2));
    }
    while (n > 1 && digits[n - 1] == '0') {
	n--;
    }
    digits[n] = '\0';
    bool negExp = (e[1] == '-');
    int expo = 0;
    for (const char *q = e + 2; q < res.ptr; q++) {
	expo = expo * 10 + (*q - '0');
    }
    *k = negExp ? -expo : expo;
    return n;
}

char *
WriteExponent(char *p, int k, int minDigits)
{
    *p++ = 'e';
    *p++ = (k < 0) ? '-' : '+';
    unsigned a = (unsigned) (k < 0 ? -k : k);
    char tmp[8];
    int n = 0;
    do {
	tmp[n++] = (char) ('0' + a % 10);
	a /= 10;
    } while (a != 0);
    while (n < minDigits) {
	tmp[n++] = '0';
    }
    while (n > 0) {
	*p++ = tmp[--n];
    }
    return p;
}

/*
 * One pass over the common shapes: "[+-]D...[.D...][e[+-]D...]" with a
 * first digit 1-9 or "0." / "0", ending the text or followed by white space
 * (or anything, when an end is requested). Returns the completion code, or
 * -1 to leave the text to the full scanner, which decides everything else
 * (prefixes, octal, words, errors) and agrees with this on what is here.
 */
int
ParseCommonDecimal(Qor_Obj *objPtr, const char *p, const char *limit,
    const char **endPtrPtr, int flags)
{
    bool negative = false;
    if (p < limit && (*p == '-' || *p == '+')) {
	negative = (*p++ == '-');
    }
    const char *numStart = p;
    if (p >= limit || !IsDigit((unsigned char) *p)) {
	return -1;
    }
    bool allowFloat = !(flags & QOR_PARSE_INTEGER_ONLY);
    if (*p == '0') {
	/* "0" alone or "0."; octal and prefixes go the long way. */
	if (p + 1 < limit && !(p[1] == '.' && allowFloat)
		&& !IsSpace((unsigned char) p[1])) {
	    return -1;
	}
    }
    uint64_t mant = 0;
    int nd = 0;
    for (; p < limit && IsDigit((unsigned char) *p); p++, nd++) {
	if (nd < 19) {
	    mant = mant * 10 + (uint64_t) (*p - '0');	/* < 10^19 fits */
	}
    }
    const char *intEnd = p;
    double d = 0.0;
    bool isDouble = false;
    if (allowFloat && p < limit && (*p == '.' || *p == 'e' || *p == 'E')) {
	/*
	 * From a digit on, from_chars reads exactly this syntax; where it stops
	 * short of a malformed exponent ("1e+") so does the scanner, and if it
	 * took nothing past the digits the number is the integer before them.
	 */
	auto res = std::from_chars(numStart, limit, d, std::chars_format::general);
	if (res.ptr > intEnd) {
	    isDouble = true;
	    p = res.ptr;
	    if (res.ec == std::errc::result_out_of_range) {
		d = DecimalToDouble(numStart, p);
	    }
	}
    }
    if (!(flags & QOR_PARSE_NO_WHITESPACE)) {
	while (p < limit && IsSpace((unsigned char) *p)) {
	    p++;
	}
    }
    if (endPtrPtr != nullptr) {
	*endPtrPtr = p;
    } else if (p < limit) {
	return -1;
    }
    if (objPtr == nullptr) {
	return QOR_OK;
    }
    if (!isDouble) {
	uint64_t u = mant;
	mp_int big;
	bool fits = nd <= 19 || DigitsToMagnitude(numStart, intEnd, 10, &u, &big);
	SetIntegerRep(objPtr, negative, fits, u, &big);
	return QOR_OK;
    }
    SetDoubleRep(objPtr, negative ? -d : d);
    return QOR_OK;
}

}  // namespace

/*
 * ========================================================================
 * The scanner.
 * ========================================================================
 */

int
QorParseNumber(Qor_Interp *interp, Qor_Obj *objPtr, const char *expected,
    const char *bytes, int numBytes, const char **endPtrPtr, int flags)
{
    if (bytes == nullptr) {
	if (objPtr == nullptr) {
	    bytes = "";
	    numBytes = 0;
	} else {
	    bytes = Qor_GetString(objPtr);
	    numBytes = objPtr->length;
	}
    } else if (numBytes < 0) {
	numBytes = (int) std::strlen(bytes);
    }
    const char *const start = bytes;
    const char *const limit = bytes + numBytes;
    const char *p = start;

    if (!(flags & QOR_PARSE_NO_WHITESPACE)) {
	while (p < limit && IsSpace((unsigned char) *p)) {
	    p++;
	}
    }
    if (!(flags & (QOR_PARSE_HEXADECIMAL_ONLY | QOR_PARSE_BINARY_ONLY
	    | QOR_PARSE_OCTAL_ONLY | QOR_PARSE_DECIMAL_ONLY))) {
	int code = ParseCommonDecimal(objPtr, p, limit, endPtrPtr, flags);
	if (code >= 0) {
	    return code;
	}
    }

    bool negative = false;
    const char *numStart = p;	/* first byte after the sign */
    const char *digitStart = p;	/* first digit of an integer's digits */
    const char *nanOpen = nullptr;	/* the NaN's "(" */
    int nanDigits = 0;
    State state = INITIAL;
    State acceptState = NONE;
    const char *acceptPoint = p;

    for (;; p++) {
	if (p >= limit) {
	    break;
	}
	unsigned char c = (unsigned char) *p;
	State next = NONE;
	switch (state) {
	case INITIAL:
	    if (c == '+' || c == '-') {
		negative = (c == '-');
		numStart = p + 1;
		next = SIGNUM;
		break;
	    }
	    [[fallthrough]];
	case SIGNUM:
	    digitStart = p;
	    if ((flags & QOR_PARSE_HEXADECIMAL_ONLY) && IsXDigit(c) && c != '0') {
		next = HEXADECIMAL;
	    } else if ((flags & QOR_PARSE_BINARY_ONLY) && c == '1') {
		next = BINARY;
	    } else if ((flags & QOR_PARSE_OCTAL_ONLY) && c >= '1' && c <= '7') {
		next = EXPLICIT_OCTAL;
	    } else if ((flags & (QOR_PARSE_HEXADECIMAL_ONLY | QOR_PARSE_BINARY_ONLY
		    | QOR_PARSE_OCTAL_ONLY)) && c >= '1' && c <= '9') {
		next = NONE;	/* a digit the chosen base does not have */
	    } else if (c == '0') {
		next = (flags & QOR_PARSE_DECIMAL_ONLY) ? DECIMAL : ZERO;
	    } else if (c >= '1' && c <= '9') {
		next = DECIMAL;
	    } else if (flags & QOR_PARSE_INTEGER_ONLY) {
		next = NONE;
	    } else if (c == '.') {
		next = LEADING_RADIX_POINT;
	    } else if (c == 'i' || c == 'I') {
		next = sI;
	    } else if (c == 'n' || c == 'N') {
		next = sN;
	    }
	    break;
	case ZERO:
	    if (c == 'x' || c == 'X') {
		digitStart = p + 1;
		next = ZERO_X;
	    } else if ((flags & QOR_PARSE_HEXADECIMAL_ONLY) && IsXDigit(c)) {
		digitStart = p;
		next = HEXADECIMAL;
	    } else if (!(flags & QOR_PARSE_SCAN_PREFIXES)
		    && (c == 'b' || c == 'B')) {
		digitStart = p + 1;
		next = ZERO_B;
	    } else if (!(flags & QOR_PARSE_SCAN_PREFIXES)
		    && (flags & QOR_PARSE_BINARY_ONLY) && (c == '0' || c == '1')) {
		digitStart = p;
		next = BINARY;
	    } else if (!(flags & QOR_PARSE_SCAN_PREFIXES)
		    && (c == 'o' || c == 'O')) {
		digitStart = p + 1;
		next = ZERO_O;
	    } else if (c >= '0' && c <= '7') {
		digitStart = p;
		next = OCTAL;
	    } else if (c == '8' || c == '9') {
		next = (flags & QOR_PARSE_INTEGER_ONLY) ? NONE : BAD_OCTAL;
	    } else if (flags & QOR_PARSE_INTEGER_ONLY) {
		next = NONE;
	    } else if (c == '.') {
		next = FRACTION;
	    } else if (c == 'e' || c == 'E') {
		next = EXPONENT_START;
	    }
	    break;
	case ZERO_X:
	case HEXADECIMAL:
	    next = IsXDigit(c) ? HEXADECIMAL : NONE;
	    break;
	case ZERO_B:
	case BINARY:
	    next = (c == '0' || c == '1') ? BINARY : NONE;
	    break;
	case ZERO_O:
	case EXPLICIT_OCTAL:
	    next = (c >= '0' && c <= '7') ? EXPLICIT_OCTAL : NONE;
	    break;
	case OCTAL:
	    if (c >= '0' && c <= '7') {
		next = OCTAL;
	    } else if (flags & QOR_PARSE_INTEGER_ONLY) {
		next = NONE;
	    } else if (c == '8' || c == '9') {
		next = BAD_OCTAL;
	    } else if (c == '.') {
		next = FRACTION;
	    } else if (c == 'e' || c == 'E') {
		next = EXPONENT_START;
	    }
	    break;
	case BAD_OCTAL:
	    if (IsDigit(c)) {
		next = BAD_OCTAL;
	    } else if (c == '.') {
		next = FRACTION;
	    } else if (c == 'e' || c == 'E') {
		next = EXPONENT_START;
	    }
	    break;
	case DECIMAL:
	    if (IsDigit(c)) {
		next = DECIMAL;
	    } else if (flags & QOR_PARSE_INTEGER_ONLY) {
		next = NONE;
	    } else if (c == '.') {
		next = FRACTION;
	    } else if (c == 'e' || c == 'E') {
		next = EXPONENT_START;
	    }
	    break;
	case LEADING_RADIX_POINT:
	    next = IsDigit(c) ? FRACTION : NONE;
	    break;
	case FRACTION:
	    if (IsDigit(c)) {
		next = FRACTION;
	    } else if (c == 'e' || c == 'E') {
		next = EXPONENT_START;
	    }
	    break;
	case EXPONENT_START:
	    if (c == '+' || c == '-') {
		next = EXPONENT_SIGNUM;
		break;
	    }
	    [[fallthrough]];
	case EXPONENT_SIGNUM:
	case EXPONENT:
	    next = IsDigit(c) ? EXPONENT : NONE;
	    break;
	case sI:	next = Lower(c) == 'n' ? sIN : NONE; break;
	case sIN:	next = Lower(c) == 'f' ? sINF : NONE; break;
	case sINF:	next = Lower(c) == 'i' ? sINFI : NONE; break;
	case sINFI:	next = Lower(c) == 'n' ? sINFIN : NONE; break;
	case sINFIN:	next = Lower(c) == 'i' ? sINFINI : NONE; break;
	case sINFINI:	next = Lower(c) == 't' ? sINFINIT : NONE; break;
	case sINFINIT:	next = Lower(c) == 'y' ? sINFINITY : NONE; break;
	case sINFINITY: next = NONE; break;
	case sN:	next = Lower(c) == 'a' ? sNA : NONE; break;
	case sNA:	next = Lower(c) == 'n' ? sNAN : NONE; break;
	case sNAN:
	    if (c == '(') {
		nanOpen = p;
		next = sNANPAREN;
	    }
	    break;
	case sNANPAREN:
	case sNANHEX:
	    if (IsSpace(c)) {
		next = state;
	    } else if (IsXDigit(c) && nanDigits < 13) {
		nanDigits++;
		next = sNANHEX;
	    } else if (c == ')') {
		next = sNANFINISH;
	    }
	    break;
	case sNANFINISH:
	    next = NONE;
	    break;
	case NONE:
	    Qor_Panic("QorParseNumber: state INITIAL can't happen here");
	}
	if (next == NONE) {
	    break;
	}
	state = next;
	switch (state) {
	case ZERO: case OCTAL: case EXPLICIT_OCTAL: case HEXADECIMAL:
	case BINARY: case DECIMAL: case FRACTION: case EXPONENT:
	case sINF: case sINFINITY: case sNAN: case sNANFINISH:
	    acceptState = state;
	    acceptPoint = p + 1;
	    break;
	default:
	    break;
	}
    }

    /* Where scanning stopped decides the hint; the number is what was accepted. */
    bool stoppedBadOctal = (state == BAD_OCTAL);
    if (acceptState == NONE) {
	return NumberError(interp, expected, start, numBytes, stoppedBadOctal);
    }
    p = acceptPoint;
    if (!(flags & QOR_PARSE_NO_WHITESPACE)) {
	while (p < limit && IsSpace((unsigned char) *p)) {
	    p++;
	}
    }
    if (endPtrPtr != nullptr) {
	*endPtrPtr = p;
    } else if (p < limit) {
	return NumberError(interp, expected, start, numBytes, stoppedBadOctal);
    }
    if (objPtr == nullptr) {
	return QOR_OK;
    }

    int base = 0;
    switch (acceptState) {
    case ZERO:
	SetIntegerRep(objPtr, negative, true, 0, nullptr);
	return QOR_OK;
    case OCTAL: case EXPLICIT_OCTAL:
	base = 8;
	break;
    case HEXADECIMAL:
	base = 16;
	break;
    case BINARY:
	base = 2;
	break;
    case DECIMAL:
	base = 10;
	break;
    case FRACTION: case EXPONENT: {
	double d = DecimalToDouble(numStart, acceptPoint);
	SetDoubleRep(objPtr, negative ? -d : d);
	return QOR_OK;
    }
    case sINF: case sINFINITY:
	SetDoubleRep(objPtr, negative ? -HUGE_VAL : HUGE_VAL);
	return QOR_OK;
    case sNAN:
	SetDoubleRep(objPtr, MakeNaN(acceptPoint, acceptPoint, negative));
	return QOR_OK;
    case sNANFINISH:
	SetDoubleRep(objPtr, MakeNaN(nanOpen, acceptPoint, negative));
	return QOR_OK;
    default:
	Qor_Panic("QorParseNumber: bad acceptState %d parsing '%s'",
		(int) acceptState, start);
    }

    uint64_t u = 0;
    mp_int big;
    bool fits = DigitsToMagnitude(digitStart, acceptPoint, base, &u, &big);
    SetIntegerRep(objPtr, negative, fits, u, &big);
    return QOR_OK;
}

/*
 * ========================================================================
 * Big integers and doubles.
 * ========================================================================
 */

double
QorBignumToDouble(const mp_int *a)
{
    int bits = mp_count_bits(a);
    bool negative = mp_isneg(a);
    double r;
    if (bits > 1024) {
	errno = ERANGE;
	r = HUGE_VAL;
    } else if (bits <= 64) {
	/* The conversion from 64 bits rounds to nearest even. */
	r = (double) mp_get_mag_u64(a);
    } else {
	/* Keep 64 bits and fold the rest into a sticky low bit. */
	int shift = bits - 64;
	Big q, rem;
	CheckMp(mp_div_2d(a, shift, &q.v, &rem.v));
	uint64_t m = mp_get_mag_u64(&q.v) | (mp_iszero(&rem.v) ? 0 : 1);
	r = std::ldexp((double) m, shift);
	if (std::isinf(r)) {
	    errno = ERANGE;
	}
    }
    return negative ? -r : r;
}

namespace {

/* Decimal text of big integers, 19 digits at a time (10^19 fills a word). */
constexpr uint64_t kDecWordBase = Pow10U64(19);
constexpr int kDecWordDigits = 19;
static_assert(kDecWordBase >> 63 == 1, "the divisor must be normalised");
/* Reciprocal of the base for division without the divide instruction. */
constexpr uint64_t kDecWordInv = (uint64_t) (~(unsigned __int128) 0 / kDecWordBase);

/* (u1:u0) / 10^19 for u1 < 10^19: the quotient, the remainder in *r. The
   likely correction is branch-free: its direction follows the data. */
inline uint64_t
DivDecWord(uint64_t u1, uint64_t u0, uint64_t *r)
{
    unsigned __int128 p = (unsigned __int128) kDecWordInv * u1;
    uint64_t q0 = (uint64_t) p + u0;
    uint64_t q1 = (uint64_t) (p >> 64) + u1 + (q0 < u0) + 1;
    uint64_t rem = u0 - q1 * kDecWordBase;
    uint64_t over = 0 - (uint64_t) (rem > q0);
    q1 += over;
    rem += over & kDecWordBase;
    if (__builtin_expect(rem >= kDecWordBase, 0)) {
	q1++;
	rem -= kDecWordBase;
    }
    *r = rem;
    return q1;
}

/* Writes exactly 19 digits of v < 10^19, zeros first. */
void
WriteDecWord(char *p, uint64_t v)
{
    static const char pairs[] =
	"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
	"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
	"8081828384858687888990919293949596979899";
    for (int i = kDecWordDigits - 2; i > 0; i -= 2) {
	const char *d = pairs + 2 * (v % 100);
	p[i] = d[0];
	p[i + 1] = d[1];
	v /= 100;
    }
    p[0] = (char) ('0' + v);
}

}  // namespace

size_t
QorBignumDecimalSize(const mp_int *a)
{
    /* 1234/4096 exceeds log10(2): digits <= bits * 1234 / 4096 + 1. */
    size_t bits = (size_t) mp_count_bits(a);
    return bits / 4096 * 1234 + (bits % 4096) * 1234 / 4096 + 3;
}

size_t
QorBignumToDecimal(const mp_int *a, char *buf)
{
    char *p = buf;
    if (mp_isneg(a)) {
	*p++ = '-';
    }
    if (a->used <= 1) {
	auto res = std::to_chars(p, p + 20, (uint64_t) (a->used ? a->dp[0] : 0));
	*res.ptr = '\0';
	return (size_t) (res.ptr - buf);
    }
    /* Repack the magnitude into whole 64-bit words, least significant first. */
    size_t nw = ((size_t) a->used * MP_DIGIT_BIT + 63) / 64;
    size_t maxChunks = nw + nw / 32 + 2;
    if (nw + maxChunks > UINT_MAX / sizeof(uint64_t)) {
	Qor_Panic("QorBignumToDecimal: integer too large to convert");
    }
    uint64_t *w = static_cast<uint64_t *>(
	    Qor_Alloc((unsigned) ((nw + maxChunks) * sizeof(uint64_t))));
    uint64_t *chunks = w + nw;
    size_t n = 0;
    unsigned __int128 acc = 0;
    int accBits = 0;
    for (int i = 0; i < a->used; i++) {
	acc |= (unsigned __int128) a->dp[i] << accBits;
	accBits += MP_DIGIT_BIT;
	if (accBits >= 64) {
	    w[n++] = (uint64_t) acc;
	    acc >>= 64;
	    accBits -= 64;
	}
    }
    if (accBits > 0) {
	w[n++] = (uint64_t) acc;
    }
    while (n > 0 && w[n - 1] == 0) {
	n--;
    }
    /* Peel off 19 digits per pass, least significant first. */
    size_t m = 0;
    while (n > 0) {
	uint64_t r = 0;
	for (size_t i = n; i-- > 0;) {
	    w[i] = DivDecWord(r, w[i], &r);
	}
	chunks[m++] = r;
	if (w[n - 1] == 0) {
	    n--;
	}
    }
    auto res = std::to_chars(p, p + 20, chunks[m - 1]);
    p = res.ptr;
    for (size_t i = m - 1; i-- > 0;) {
	WriteDecWord(p, chunks[i]);
	p += kDecWordDigits;
    }
    *p = '\0';
    Qor_Free(w);
    return (size_t) (p - buf);
}

namespace {

/* Floor (roundUp false) or ceiling of the magnitude of a. */
double
MagnitudeToDouble(const mp_int *a, bool roundUp)
{
    int bits = mp_count_bits(a);
    if (bits > 1024) {
	return roundUp ? HUGE_VAL : std::numeric_limits<double>::max();
    }
    if (bits <= kMantBits) {
	return (double) mp_get_mag_u64(a);
    }
    int shift = bits - kMantBits;
    Big q, rem;
    CheckMp(mp_div_2d(a, shift, &q.v, &rem.v));
    uint64_t m = mp_get_mag_u64(&q.v);
    if (roundUp && !mp_iszero(&rem.v)) {
	m++;
    }
    return std::ldexp((double) m, shift);
}

}  // namespace

double
QorFloor(const mp_int *a)
{
    return mp_isneg(a) ? -MagnitudeToDouble(a, true) : MagnitudeToDouble(a, false);
}

double
QorCeil(const mp_int *a)
{
    return mp_isneg(a) ? -MagnitudeToDouble(a, false) : MagnitudeToDouble(a, true);
}

void
QorInitDoubleConversion(void)
{
    /* Nothing to compute: the parameters are compile-time constants. */
}

void
QorFinalizeDoubleConversion(void)
{
}

/*
 * ========================================================================
 * Digits and formatting.
 * ========================================================================
 */

char *
QorDoubleDigits(double value, int ndigits, int mode, int *decpt, int *signum,
    char **endPtr)
{
    *signum = std::signbit(value) ? 1 : 0;
    const char *special = nullptr;
    if (std::isnan(value)) {
	special = "NaN";
    } else if (std::isinf(value)) {
	special = "Infinity";
    } else if (value == 0.0) {
	special = "0";
    }
    char *digits;
    int n;
    if (special != nullptr) {
	n = (int) std::strlen(special);
	digits = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
	std::memcpy(digits, special, (size_t) n + 1);
	*decpt = (value == 0.0) ? 1 : 9999;
    } else {
	if (mode == QOR_DD_SHORTEST) {
	    ndigits = 0;
	} else if (ndigits < 1) {
	    ndigits = 1;
	} else if (ndigits > 780) {
	    ndigits = 780;	/* beyond this every digit of a double is exact */
	}
	digits = static_cast<char *>(Qor_Alloc((unsigned) ndigits + 24));
	int k;
	n = GenerateDigits(value, ndigits, digits, &k);
	*decpt = k + 1;
    }
    if (endPtr != nullptr) {
	*endPtr = digits + n;
    }
    return digits;
}

int
QorFormatDouble(double value, int precision, char *dst)
{
    uint64_t bits = std::bit_cast<uint64_t>(value);
    char *p = dst;
    if (bits & kSignBit) {
	*p++ = '-';
    }
    if (std::isnan(value)) {
	std::memcpy(p, "NaN", 3);
	p += 3;
	uint64_t payload = bits & kNanPayloadMask;
	if (payload != 0) {
	    *p++ = '(';
	    auto res = std::to_chars(p, dst + QOR_DOUBLE_SPACE, payload, 16);
	    p = res.ptr;
	    *p++ = ')';
	}
    } else if (std::isinf(value)) {
	std::memcpy(p, "Inf", 3);
	p += 3;
    } else if (value == 0.0) {
	std::memcpy(p, "0.0", 3);
	p += 3;
    } else {
	if (precision < 0) {
	    precision = 0;
	} else if (precision > 17) {
	    precision = 17;	/* all a double has; keeps within the buffer */
	}
	char digits[24];
	int k;
	int n = GenerateDigits(value, precision, digits, &k);
	if (k < -4 || k > 16) {
	    *p++ = digits[0];
	    if (n > 1) {
		*p++ = '.';
		std::memcpy(p, digits + 1, (size_t) n - 1);
		p += n - 1;
	    }
	    p = WriteExponent(p, k, precision ? 2 : 1);
	} else if (k < 0) {
	    *p++ = '0';
	    *p++ = '.';
	    for (int i = -1; i > k; i--) {
		*p++ = '0';
	    }
	    std::memcpy(p, digits, (size_t) n);
	    p += n;
	} else if (n <= k + 1) {
	    std::memcpy(p, digits, (size_t) n);
	    p += n;
	    for (int i = n; i <= k; i++) {
		*p++ = '0';
	    }
	    *p++ = '.';
	    *p++ = '0';
	} else {
	    std::memcpy(p, digits, (size_t) k + 1);
	    p += k + 1;
	    *p++ = '.';
	    std::memcpy(p, digits + k + 1, (size_t) (n - k - 1));
	    p += n - k - 1;
	}
    }
    *p = '\0';
    return (int) (p - dst);
}

extern "C" {

QOR_API void
Qor_PrintDouble(Qor_Interp *, double value, char *dst)
{
    QorFormatDouble(value, QorGetPrecision(), dst);
}

QOR_API int
Qor_InitBignumFromDouble(Qor_Interp *interp, double value, mp_int *big)
{
    if (std::isnan(value)) {
	return QorErrorf(interp, "QOR VALUE DOUBLE NAN",
		"floating point value is Not a Number");
    }
    if (std::isinf(value)) {
	return QorErrorf(interp,
		"ARITH IOVERFLOW {integer value too large to represent}",
		"integer value too large to represent");
    }
    double mag = std::fabs(value);
    if (mag < 1.0) {
	CheckMp(mp_init(big));
	return QOR_OK;
    }
    uint64_t bits = std::bit_cast<uint64_t>(mag);
    int expo = (int) (bits >> 52) - 1075;	/* mag is normal: >= 1 */
    uint64_t mant = (bits & ((UINT64_C(1) << 52) - 1)) | (UINT64_C(1) << 52);
    if (expo < 0) {
	CheckMp(mp_init_u64(big, mant >> -expo));
    } else {
	CheckMp(mp_init_u64(big, mant));
	CheckMp(mp_mul_2d(big, expo, big));
    }
    if (value < 0) {
	CheckMp(mp_neg(big, big));
    }
    return QOR_OK;
}

}
