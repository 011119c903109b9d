// Number scanning, big-integer/double conversions and the double formatter.
// Integer results are checked through the internal form the scanner
// installs; doubles by bit pattern; the formatter against fixed texts and,
// for large random samples, against glibc's independent strtod and printf.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^-1074, the double whose bit pattern is 1. Rounding near zero is tested around half of it,
// about 2.47e-324.
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

// Comparing bit patterns tells -0.0 from 0.0 and one NaN payload from another, which == on doubles
// cannot do.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
double FromBits(uint64_t b) { return std::bit_cast<double>(b); }

// Escapes bytes outside printable ASCII so that failure messages stay readable, e.g. byte 0xc3
// becomes the four characters \xc3. The loop variable is unsigned so that bytes from 0x80 up
// compare as 128..255 rather than as negative numbers.
std::string Show(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
	if (c < 0x20 || c >= 0x7f) {
	    char buf[8];
	    std::snprintf(buf, sizeof(buf), "\\x%02x", c);
	    out += buf;
	} else {
	    out += (char) c;
	}
    }
    return out;
}

// What one parse produced: the completion code, the installed form, and the
// interpreter's message and error code on failure.
struct Outcome {
    // Placeholder until Parse stores the parser's completion code.
    int code = -1;
    std::string type;		// "" for none
    std::string value;		// decimal integer, or the double's bits in hex
    std::string message;
    std::string errorCode;
    // Bytes from the start of the text to where the number ended; -1 when no end was asked for or
    // none was reported.
    long endOffset = -1;
};

// A value with no internal form has a null typePtr, which is reported as "".
std::string TypeName(const Qor_Obj *o) {
    return o->typePtr ? o->typePtr->name : "";
}

// Reads the internal form directly, picking the union member by the address of the type, so the
// text shows what the parser installed rather than the string it was given. A type outside these
// four gives "".
std::string ValueText(Qor_Obj *o) {
    if (o->typePtr == &qorIntType) {
	return std::to_string(o->internalRep.longValue);
    }
    if (o->typePtr == &qorWideIntType) {
	return std::to_string(o->internalRep.wideValue);
    }
    if (o->typePtr == &qorDoubleType) {
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%016" PRIx64, Bits(o->internalRep.doubleValue));
	return buf;
    }
    // Works on a duplicate because dropping the string form of the value itself would defeat
    // Parse's later check that the string is unchanged.
    if (o->typePtr == &qorBignumType) {
	// A fresh string form, regenerated from the big integer.
	Qor_Obj *copy = Qor_DuplicateObj(o);
	Qor_IncrRefCount(copy);
	Qor_InvalidateStringRep(copy);
	// The characters belong to the duplicate, so they are copied into a std::string before its
	// reference is dropped.
	std::string s = Qor_GetString(copy);
	Qor_DecrRefCount(copy);
	return s;
    }
    return "";
}

// Sixteen zero-padded hex digits, the same layout ValueText uses for doubles, so the two strings
// can be compared directly; 1.0 gives 3ff0000000000000.
std::string HexBits(double d) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%016" PRIx64, Bits(d));
    return buf;
}

// Gives each test its own interpreter, so results and error codes left by one test do not reach
// another. Parse is the common path: it builds a value, scans it and records everything observable
// in an Outcome before letting the value go.
class NumberTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    // Parses text (its exact bytes) as the string form of a fresh value.
    Outcome Parse(std::string_view text, int flags, bool wantEnd = false,
	    const char *expected = "number") {
	// The length is passed explicitly, so the value holds exactly the bytes of the view and needs
	// no terminating NUL in it.
	Qor_Obj *o = Qor_NewStringObj(text.data(), (int) text.size());
	Qor_IncrRefCount(o);
	// Clears the message of an earlier Parse in the same test, so that a message recorded below
	// comes from this scan.
	Qor_ResetResult(interp);
	const char *end = nullptr;
	Outcome r;
	// No separate text is passed: with a null pointer and length -1 the scanner takes the string
	// form of o itself.
	r.code = QorParseNumber(interp, o, expected, nullptr, -1,
		wantEnd ? &end : nullptr, flags);
	r.type = TypeName(o);
	r.value = ValueText(o);
	// The reported end points into the string held by o, so the offset has to be taken from
	// o->bytes while the reference is still held. If the scan leaves end null, endOffset stays -1.
	if (end) {
	    r.endOffset = end - o->bytes;
	}
	if (r.code != QOR_OK) {
	    r.message = Qor_GetStringResult(interp);
	    Qor_Obj *ec = AsInterp(interp)->errorCode;
	    r.errorCode = ec ? Qor_GetString(ec) : "";
	}
	// Looks at bytes and length directly instead of asking for a string, so a string form that was
	// dropped and regenerated differently, such as "31" for "0x1F", would be noticed.
	EXPECT_EQ(std::string(o->bytes, (size_t) o->length), std::string(text))
		<< "string form changed for " << Show(text);
	Qor_DecrRefCount(o);
	return r;
    }

    Qor_Interp *interp = nullptr;
};

// ---------------------------------------------------------------------
// Integers in every notation, and the int/wideInt/bignum boundaries.

struct IntCase {
    const char *text;
    int flags;
    // Name of the internal form expected, then its value in plain decimal as ValueText renders it,
    // whatever notation the text used.
    const char *type;
    const char *value;
};

// Pins which of the three integer forms is chosen: the narrowest that holds the value. The
// negative side reaches one further than the positive, so 2147483648 needs a wideInt while
// -2147483648 is still an int, and 9223372036854775808 needs a bignum while its negative fits a
// wideInt.
TEST_F(NumberTest, IntegerNotationsAndForms) {
    // Leading zeros must not count towards the width, hence the long zero-padded hex and binary
    // rows that still give an int. The same text can change meaning with the flags: "0b1" is
    // binary 1 by default, but under QOR_PARSE_HEXADECIMAL_ONLY the b is a digit and the result is
    // 0xb1, 11*16+1 = 177.
    const IntCase cases[] = {
	{"0", 0, "int", "0"},
	{"-0", 0, "int", "0"},
	{"42", 0, "int", "42"},
	{"  42  ", 0, "int", "42"},
	{"\t\n\v\f\r42\r\n", 0, "int", "42"},
	{"+7", 0, "int", "7"},
	{"0x1F", 0, "int", "31"},
	{"0X1f", 0, "int", "31"},
	{"-0x10", 0, "int", "-16"},
	{"0b101", 0, "int", "5"},
	{"0B11", 0, "int", "3"},
	{"0o17", 0, "int", "15"},
	{"0O17", 0, "int", "15"},
	{"017", 0, "int", "15"},
	{"017", QOR_PARSE_INTEGER_ONLY, "int", "15"},
	{"0000000012", 0, "int", "10"},
	{"0x000000000000000000000001", 0, "int", "1"},
	{"0b0000000000000000000000000000000000000000000000000000000000000000000001", 0, "int", "1"},
	{"2147483647", 0, "int", "2147483647"},
	{"2147483648", 0, "wideInt", "2147483648"},
	{"-2147483648", 0, "int", "-2147483648"},
	{"-2147483649", 0, "wideInt", "-2147483649"},
	{"0x7fffffff", 0, "int", "2147483647"},
	{"0x80000000", 0, "wideInt", "2147483648"},
	{"-0x80000000", 0, "int", "-2147483648"},
	{"9223372036854775807", 0, "wideInt", "9223372036854775807"},
	{"9223372036854775808", 0, "bignum", "9223372036854775808"},
	{"-9223372036854775808", 0, "wideInt", "-9223372036854775808"},
	{"-9223372036854775809", 0, "bignum", "-9223372036854775809"},
	{"0x7fffffffffffffff", 0, "wideInt", "9223372036854775807"},
	{"-0x8000000000000000", 0, "wideInt", "-9223372036854775808"},
	{"18446744073709551615", 0, "bignum", "18446744073709551615"},
	{"-18446744073709551615", 0, "bignum", "-18446744073709551615"},
	{"18446744073709551616", 0, "bignum", "18446744073709551616"},
	{"99999999999999999999", 0, "bignum", "99999999999999999999"},
	{"0xffffffffffffffff", 0, "bignum", "18446744073709551615"},
	{"0x10000000000000000", 0, "bignum", "18446744073709551616"},
	{"0o1777777777777777777777", 0, "bignum", "18446744073709551615"},
	{"0o2000000000000000000000", 0, "bignum", "18446744073709551616"},
	{"0b1111111111111111111111111111111111111111111111111111111111111111",
	    0, "bignum", "18446744073709551615"},
	{"0b10000000000000000000000000000000000000000000000000000000000000000",
	    0, "bignum", "18446744073709551616"},
	{"-0xDEADBEEFCAFEBABE0123456789", 0, "bignum",
	    "-17642423813161689323077271644041"},
	// Base-selecting flags.
	{"010", QOR_PARSE_DECIMAL_ONLY, "int", "10"},
	{"0", QOR_PARSE_DECIMAL_ONLY, "int", "0"},
	{"ff", QOR_PARSE_HEXADECIMAL_ONLY, "int", "255"},
	{"0ff", QOR_PARSE_HEXADECIMAL_ONLY, "int", "255"},
	{"0x10", QOR_PARSE_HEXADECIMAL_ONLY, "int", "16"},
	{"0b1", QOR_PARSE_HEXADECIMAL_ONLY, "int", "177"},
	{"101", QOR_PARSE_BINARY_ONLY, "int", "5"},
	{"0101", QOR_PARSE_BINARY_ONLY, "int", "5"},
	{"17", QOR_PARSE_OCTAL_ONLY, "int", "15"},
	{"017", QOR_PARSE_OCTAL_ONLY, "int", "15"},
	{"0x1F", QOR_PARSE_SCAN_PREFIXES, "int", "31"},
	{"017", QOR_PARSE_SCAN_PREFIXES, "int", "15"},
	{"42", QOR_PARSE_NO_WHITESPACE, "int", "42"},
	{"-42", QOR_PARSE_INTEGER_ONLY | QOR_PARSE_NO_WHITESPACE, "int", "-42"},
    };
    for (const IntCase &c : cases) {
	Outcome r = Parse(c.text, c.flags);
	EXPECT_EQ(r.code, QOR_OK) << Show(c.text) << " flags " << c.flags
		<< ": " << r.message;
	EXPECT_EQ(r.type, c.type) << Show(c.text) << " flags " << c.flags;
	EXPECT_EQ(r.value, c.value) << Show(c.text) << " flags " << c.flags;
    }
}

// Long digit strings of every base convert exactly, across the lengths
// where the decimal conversion changes strategy.
TEST_F(NumberTest, LongIntegersRoundTripExactly) {
    // A fixed seed makes the sample the same on each run, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    // The short lengths surround the 20 digits of the largest 64-bit unsigned value; the longer
    // ones sit just below, on and just above 1024 and 2048.
    const size_t lengths[] = {19, 20, 21, 37, 200, 1023, 1024, 1025, 2048,
	2049, 4100, 9000};
    for (size_t len : lengths) {
	for (const char *sign : {"", "-"}) {
	    // The first digit is 1 to 9. A leading zero would select octal, and the regenerated
	    // decimal text could not equal the input.
	    std::string digits(1, (char) ('1' + rng() % 9));
	    while (digits.size() < len) {
		digits += (char) ('0' + rng() % 10);
	    }
	    std::string text = std::string(sign) + digits;
	    Outcome r = Parse(text, QOR_PARSE_INTEGER_ONLY);
	    ASSERT_EQ(r.code, QOR_OK) << len;
	    // The value is printed back from the internal form, so one wrong digit anywhere in the
	    // conversion shows up here.
	    EXPECT_EQ(r.value, text) << "decimal of length " << len;
	}
    }
    // The same number written in hex, octal and binary.
    const char *hexDigits = "123456789abcdef0fedcba98765432100123456789abcdef";
    Outcome hex = Parse(std::string("0x") + hexDigits, 0);
    ASSERT_EQ(hex.type, "bignum");
    mp_int big;
    ASSERT_EQ(mp_init(&big), MP_OKAY);
    // The big-integer library reads the same digits on its own, and its octal and binary
    // renderings become the inputs below. The three notations must then agree on one value.
    ASSERT_EQ(mp_read_radix(&big, hexDigits, 16), MP_OKAY);
    for (int radix : {8, 2}) {
	// The 48 hex digits start with 1, so the number has 1 + 47*4 = 189 bits, and its binary text
	// with the terminator fits.
	char buf[256];
	ASSERT_EQ(mp_to_radix(&big, buf, sizeof(buf), nullptr, radix), MP_OKAY);
	std::string text = std::string(radix == 8 ? "0o" : "0b") + buf;
	EXPECT_EQ(Parse(text, 0).value, hex.value) << text;
    }
    mp_clear(&big);
}

// ---------------------------------------------------------------------
// Decimal doubles, infinities and NaN.

struct DoubleCase {
    const char *text;
    int flags;
    double value;
};

// A point or an exponent turns a text with a leading zero into a decimal double: "017" is the
// integer 15, but "017.5" is 17.5 and "017e1" is 170. Results too large or too small are not
// errors; they become an infinity or a zero with the sign of the text.
TEST_F(NumberTest, DoubleNotations) {
    // Several rows straddle a rounding boundary. Half the smallest subnormal is about 2.47e-324,
    // so 2.5e-324 rounds up to it and 2.4e-324 falls to zero. The midpoint above the largest
    // double is about 1.79769313486231581e308, so ...158e308 stays finite and ...159e308 becomes
    // infinite. The rows with enormous exponents check that the exponent count itself does not
    // overflow.
    const DoubleCase cases[] = {
	{"1.", 0, 1.0},
	{".5", 0, 0.5},
	{"-.5", 0, -0.5},
	{"+.5e1", 0, 5.0},
	{"1e5", 0, 100000.0},
	{"1E+5", 0, 100000.0},
	{"25e-1", 0, 2.5},
	{"0.", 0, 0.0},
	{"0e5", 0, 0.0},
	{"-0.0", 0, -0.0},
	{"017.5", 0, 17.5},
	{"017e1", 0, 170.0},
	{"09.5", 0, 9.5},
	{"09e1", 0, 90.0},
	{"0189.25", 0, 189.25},
	{"  3.25\n", 0, 3.25},
	{"0.1", 0, 0.1},
	{"1.7976931348623157e308", 0, kMax},
	{"1.7976931348623158e308", 0, kMax},
	{"1.7976931348623159e308", 0, kInf},
	{"1e400", 0, kInf},
	{"-1e400", 0, -kInf},
	{"1e-400", 0, 0.0},
	{"-1e-400", 0, -0.0},
	{"1e2147483648", 0, kInf},
	{"1e-99999999999999999999", 0, 0.0},
	{"0e99999999999999999999", 0, 0.0},
	{"0.000000000000000000000000000000000001e99999999999", 0, kInf},
	{"4.9e-324", 0, kDenormMin},
	{"2.5e-324", 0, kDenormMin},
	{"2.4e-324", 0, 0.0},
	{"2.2250738585072014e-308", 0, 2.2250738585072014e-308},
	{"2.225073858507201e-308", 0, FromBits(0x000fffffffffffffULL)},
	{"1e-310", 0, 1e-310},
	// Halfway between two doubles: ties go to the even mantissa.
	{"9007199254740993.0", 0, 9007199254740992.0},
	{"9007199254740995.0", 0, 9007199254740996.0},
	{"9007199254740993.000000000000000000000000000000000000000000000", 0,
	    9007199254740992.0},
	{"9007199254740993.000000000000000000000000000000000000000000001", 0,
	    9007199254740994.0},
	{"Inf", 0, kInf},
	{"inf", 0, kInf},
	{"-infinity", 0, -kInf},
	{"+INFINITY", 0, kInf},
	{" iNfInItY ", 0, kInf},
	{"1.5", QOR_PARSE_NO_WHITESPACE, 1.5},
    };
    for (const DoubleCase &c : cases) {
	Outcome r = Parse(c.text, c.flags);
	EXPECT_EQ(r.code, QOR_OK) << Show(c.text) << ": " << r.message;
	EXPECT_EQ(r.type, "double") << Show(c.text);
	// Compared as bits, so -0.0 for "-1e-400" is not satisfied by a plain 0.0.
	EXPECT_EQ(r.value, HexBits(c.value)) << Show(c.text);
    }
}

// The digits in parentheses are hexadecimal and land in the low mantissa bits, with spaces between
// them skipped: "nan( 1 2 3 )" ends in 0x123. Bit 51, the quiet bit, is set in each expected
// pattern, and a minus sign sets the top bit.
TEST_F(NumberTest, NaNSignAndPayload) {
    const struct {
	const char *text;
	uint64_t bits;
    } cases[] = {
	{"NaN", 0x7ff8000000000000ULL},
	{"nan", 0x7ff8000000000000ULL},
	{"-NaN", 0xfff8000000000000ULL},
	{"nan(123)", 0x7ff8000000000123ULL},
	{"nan( 1 2 3 )", 0x7ff8000000000123ULL},
	{"nan()", 0x7ff8000000000000ULL},
	{"-nan(1)", 0xfff8000000000001ULL},
	// 13 digits: only the low 51 bits are payload.
	{"NaN(fffffffffffff)", 0x7fffffffffffffffULL},
    };
    for (const auto &c : cases) {
	Outcome r = Parse(c.text, 0);
	EXPECT_EQ(r.code, QOR_OK) << c.text << ": " << r.message;
	EXPECT_EQ(r.value, HexBits(FromBits(c.bits))) << c.text;
    }
}

// Correct rounding for decimal texts of many shapes, against glibc strtod
// (which rounds correctly in the C locale).
TEST_F(NumberTest, DecimalRoundingMatchesStrtod) {
    std::mt19937_64 rng(777);
    for (int i = 0; i < 20000; i++) {
	std::string text;
	// One text in ten may have up to 60 digits, far more than a double can hold, so that digits
	// deep in the tail can decide the rounding; the rest have at most 20.
	int ndig = 1 + (int) (rng() % (i % 10 == 0 ? 60 : 20));
	for (int d = 0; d < ndig; d++) {
	    text += (char) ('0' + rng() % 10);
	}
	if (text[0] == '0') {
	    text[0] = '1';	// keep clear of the octal forms
	}
	if (rng() % 2) {
	    // The insertion point runs from 1 to the length, so a digit always precedes the point.
	    // When it lands at the very end a 5 is added, turning "123." into "123.5".
	    text.insert(1 + rng() % text.size(), ".");
	    if (text.back() == '.') {
		text += '5';
	    }
	}
	// Exponents run from -350 to 349, which reaches past both ends of the double range, into
	// zeros, subnormals and infinities. Since an exponent is always present, the text is read as a
	// double even when it has no point.
	text += 'e' + std::to_string((int) (rng() % 700) - 350);
	Outcome r = Parse(text, 0);
	ASSERT_EQ(r.code, QOR_OK) << text << ": " << r.message;
	// Bits are compared, not values, so a result one unit in the last place away from strtod's
	// fails.
	EXPECT_EQ(r.value, HexBits(std::strtod(text.c_str(), nullptr))) << text;
    }
}

// Decimal texts take a one-pass route unless QOR_PARSE_DECIMAL_ONLY is given;
// for texts whose number does not start with "0" that flag changes nothing,
// so both routes must agree on everything, errors included.
TEST_F(NumberTest, CommonShapesAgreeWithFullScanner) {
    // The point and the space appear twice to make them more frequent. The trailing x supplies a
    // character that no decimal number accepts, so many samples are malformed.
    const char alphabet[] = "0123456789..eE+-  x";
    std::mt19937_64 rng(99);
    const int flagSets[] = {0, QOR_PARSE_INTEGER_ONLY, QOR_PARSE_NO_WHITESPACE,
	QOR_PARSE_INTEGER_ONLY | QOR_PARSE_NO_WHITESPACE};
    for (int i = 0; i < 40000; i++) {
	std::string text;
	size_t len = 1 + rng() % 12;
	for (size_t k = 0; k < len; k++) {
	    // sizeof counts the terminating NUL of the array, so one is subtracted to keep it out of
	    // the sample.
	    text += alphabet[rng() % (sizeof(alphabet) - 1)];
	}
	// Finds where the digits would begin, past spaces and signs. Texts starting with 0 there are
	// skipped, since the flag really changes them: "010" is octal 8 without it and 10 with it.
	size_t first = text.find_first_not_of(" +-");
	if (first != std::string::npos && text[first] == '0') {
	    continue;
	}
	int flags = flagSets[i % 4];
	// Without an end position the whole text must be a number; with one, a valid prefix is enough.
	// Running both ways compares the rejections as well as the points where the two routes stop.
	for (bool wantEnd : {false, true}) {
	    Outcome a = Parse(text, flags, wantEnd);
	    Outcome b = Parse(text, flags | QOR_PARSE_DECIMAL_ONLY, wantEnd);
	    ASSERT_EQ(a.code, b.code) << '"' << text << "\" flags " << flags;
	    ASSERT_EQ(a.type, b.type) << '"' << text << "\" flags " << flags;
	    ASSERT_EQ(a.value, b.value) << '"' << text << "\" flags " << flags;
	    ASSERT_EQ(a.endOffset, b.endOffset) << '"' << text << "\" flags " << flags;
	    ASSERT_EQ(a.message, b.message) << '"' << text << "\" flags " << flags;
	}
    }
}

// ---------------------------------------------------------------------
// Errors: message, error code, and the value left as it was.

struct ErrorCase {
    const char *text;
    int flags;
    // The noun the scanner puts after "expected" in its message; the caller chooses it, and it
    // does not select what is accepted.
    const char *expected;
    const char *message;
};

// Without an end position, anything left over after the number makes the whole text an error, so
// "12abc" fails although "12" would scan. The octal hint is expected for a leading zero followed
// by an 8 or 9 when flags is 0; "0o9" and the integer-only "09" are reported without it.
TEST_F(NumberTest, MalformedNumbers) {
    const ErrorCase cases[] = {
	{"09", QOR_PARSE_INTEGER_ONLY, "integer", "expected integer but got \"09\""},
	{"09", 0, "floating-point number",
	    "expected floating-point number but got \"09\" (looks like invalid octal number)"},
	{"0189", 0, "number",
	    "expected number but got \"0189\" (looks like invalid octal number)"},
	{"0189x", 0, "number",
	    "expected number but got \"0189x\" (looks like invalid octal number)"},
	{"0o9", 0, "number", "expected number but got \"0o9\""},
	{"0o78", 0, "number", "expected number but got \"0o78\""},
	{"0o7.5", 0, "number", "expected number but got \"0o7.5\""},
	{"", 0, "number", "expected number but got \"\""},
	{"   ", 0, "number", "expected number but got \"   \""},
	{"0x", 0, "integer", "expected integer but got \"0x\""},
	{"0b", 0, "integer", "expected integer but got \"0b\""},
	{"0b102", 0, "integer", "expected integer but got \"0b102\""},
	{"0x1g", 0, "integer", "expected integer but got \"0x1g\""},
	{"1e", 0, "number", "expected number but got \"1e\""},
	{"1e+", 0, "number", "expected number but got \"1e+\""},
	{".", 0, "number", "expected number but got \".\""},
	{"-", 0, "number", "expected number but got \"-\""},
	{"--1", 0, "number", "expected number but got \"--1\""},
	{"+-1", 0, "number", "expected number but got \"+-1\""},
	{"- 1", 0, "number", "expected number but got \"- 1\""},
	{"1 2", 0, "number", "expected number but got \"1 2\""},
	{"12abc", 0, "number", "expected number but got \"12abc\""},
	{"1.5.6", 0, "number", "expected number but got \"1.5.6\""},
	{"infx", 0, "number", "expected number but got \"infx\""},
	{"infin", 0, "number", "expected number but got \"infin\""},
	{"infinityy", 0, "number", "expected number but got \"infinityy\""},
	{"nana", 0, "number", "expected number but got \"nana\""},
	{"nan(12345678901234)", 0, "number",
	    "expected number but got \"nan(12345678901234)\""},
	{"nan(12", 0, "number", "expected number but got \"nan(12\""},
	{"nan(xyz)", 0, "number", "expected number but got \"nan(xyz)\""},
	{"1.5", QOR_PARSE_INTEGER_ONLY, "integer", "expected integer but got \"1.5\""},
	{"1e5", QOR_PARSE_INTEGER_ONLY, "integer", "expected integer but got \"1e5\""},
	{"inf", QOR_PARSE_INTEGER_ONLY, "integer", "expected integer but got \"inf\""},
	{".5", QOR_PARSE_INTEGER_ONLY, "integer", "expected integer but got \".5\""},
	{"  42  ", QOR_PARSE_NO_WHITESPACE, "integer",
	    "expected integer but got \"  42  \""},
	{"42 ", QOR_PARSE_NO_WHITESPACE, "integer", "expected integer but got \"42 \""},
	{"0x10", QOR_PARSE_DECIMAL_ONLY, "integer", "expected integer but got \"0x10\""},
	{"0b101", QOR_PARSE_SCAN_PREFIXES, "integer",
	    "expected integer but got \"0b101\""},
	{"0o17", QOR_PARSE_SCAN_PREFIXES, "integer", "expected integer but got \"0o17\""},
	{"2", QOR_PARSE_BINARY_ONLY, "integer", "expected integer but got \"2\""},
	{"8", QOR_PARSE_OCTAL_ONLY, "integer", "expected integer but got \"8\""},
	{"g", QOR_PARSE_HEXADECIMAL_ONLY, "integer", "expected integer but got \"g\""},
	// Only the first 50 bytes are shown, with nothing marking the cut.
	{"xxxxxxxxxxyyyyyyyyyyxxxxxxxxxxyyyyyyyyyyxxxxxxxxxxTAIL-NOT-SHOWN-AT-ALL"
	    "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 0, "number",
	    "expected number but got \"xxxxxxxxxxyyyyyyyyyyxxxxxxxxxxyyyyyyyyyyxxxxxxxxxx\""},
	// The cut never splits a character: 49 bytes, then a 2-byte "é".
	{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\xa9zzz", 0, "number",
	    "expected number but got \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
	// A stray continuation byte after a whole two-byte character at bytes
	// 48-49 is a character of its own: the cut keeps the longest prefix.
	{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\x80\x80zzz", 0,
	    "number",
	    "expected number but got \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\x80\""},
    };
    for (const ErrorCase &c : cases) {
	Outcome r = Parse(c.text, c.flags, false, c.expected);
	EXPECT_EQ(r.code, QOR_ERROR) << Show(c.text) << " flags " << c.flags;
	EXPECT_EQ(r.message, c.message) << Show(c.text) << " flags " << c.flags;
	EXPECT_EQ(r.errorCode, "QOR VALUE NUMBER") << Show(c.text);
	// An empty type name shows that the failed scan installed no internal form. That the string
	// survived is checked inside Parse.
	EXPECT_EQ(r.type, "") << "value changed for " << Show(c.text);
    }
}

// Bytes after an embedded NUL count when numBytes covers them; a
// NUL-terminated text ends at its NUL.
TEST_F(NumberTest, ExplicitLengthAndEmbeddedNul) {
    // Written as two literals because "\034" in one would be read as a single octal escape. The
    // content is 1, 2, NUL, 3, 4, five bytes before the terminator.
    const char text[] = "12\0" "34";
    // With 5 bytes the NUL is an ordinary character that cannot follow a number, so the scan fails
    // unless an end is wanted, in which case it stops at offset 2. With -1 the text ends at the
    // NUL and is plainly "12"; with 1 just the "1" is seen, and with 0 there is nothing to read.
    const struct {
	int numBytes;
	bool wantEnd;
	int code;
	long endOffset;
    } cases[] = {
	{5, false, QOR_ERROR, -1},
	{5, true, QOR_OK, 2},
	{2, false, QOR_OK, -1},
	{1, false, QOR_OK, -1},
	{-1, false, QOR_OK, -1},
	{0, false, QOR_ERROR, -1},
    };
    for (const auto &c : cases) {
	const char *end = nullptr;
	Qor_Obj *o = Qor_NewObj();
	Qor_IncrRefCount(o);
	// The text is passed separately here, so o merely receives the result and the end pointer
	// refers to the local array, not to a string in o.
	int code = QorParseNumber(interp, o, "integer", text, c.numBytes,
		c.wantEnd ? &end : nullptr, 0);
	EXPECT_EQ(code, c.code) << "numBytes " << c.numBytes;
	EXPECT_EQ(end ? end - text : -1, c.endOffset) << "numBytes " << c.numBytes;
	if (code == QOR_OK) {
	    EXPECT_EQ(ValueText(o), c.numBytes == 1 ? "1" : "12");
	} else {
	    std::string expect("expected integer but got \"");
	    // The message must quote the bytes covered by numBytes, including the NUL. The max keeps a
	    // negative count from turning into a huge size_t.
	    expect.append(text, (size_t) std::max(c.numBytes, 0));
	    expect += '"';
	    Qor_Obj *res = Qor_GetObjResult(interp);
	    // Built from bytes and length, because a comparison of C strings would stop at the
	    // embedded NUL and miss what follows it.
	    EXPECT_EQ(std::string(res->bytes, (size_t) res->length), expect);
	}
	Qor_DecrRefCount(o);
    }
}

// ---------------------------------------------------------------------
// With an end position: the number is the longest accepted prefix.

TEST_F(NumberTest, EndPositionStopsAtLastAcceptedByte) {
    // When a longer reading breaks off, the scan falls back to the last point where the text was a
    // complete number. "1e+" is thus the integer 1 ending at offset 1, "0x" is the 0 before the x,
    // and "0b102" is binary 10 ending at 4. Trailing spaces are counted in the end, as in "12  x"
    // ending at 4, unless QOR_PARSE_NO_WHITESPACE is given, where it ends at 2.
    const struct {
	const char *text;
	int flags;
	long endOffset;
	const char *type;
    } cases[] = {
	{"infx", 0, 3, "double"},
	{"infin", 0, 3, "double"},
	{"infinity!", 0, 8, "double"},
	{"nan(12", 0, 3, "double"},
	{"09", 0, 1, "int"},
	{"09", QOR_PARSE_INTEGER_ONLY, 1, "int"},
	{"0x", 0, 1, "int"},
	{"0o9", 0, 1, "int"},
	{"1e", 0, 1, "int"},
	{"1e+", 0, 1, "int"},
	{"1.5.6", 0, 3, "double"},
	{"12  x", 0, 4, "int"},
	{"12  x", QOR_PARSE_NO_WHITESPACE, 2, "int"},
	{"12)", QOR_PARSE_NO_WHITESPACE, 2, "int"},
	{"1.5", QOR_PARSE_INTEGER_ONLY, 1, "int"},
	{"0b102", 0, 4, "int"},
	{"0b101", QOR_PARSE_SCAN_PREFIXES, 1, "int"},
	{"3.0e-2+1", QOR_PARSE_NO_WHITESPACE, 6, "double"},
	{"017.5x", 0, 5, "double"},
    };
    for (const auto &c : cases) {
	Outcome r = Parse(c.text, c.flags, true);
	EXPECT_EQ(r.code, QOR_OK) << c.text << ": " << r.message;
	EXPECT_EQ(r.endOffset, c.endOffset) << c.text << " flags " << c.flags;
	EXPECT_EQ(r.type, c.type) << c.text;
    }
    // No number at all still fails, with the end left alone.
    const char *end = nullptr;
    // Asking for an end excuses trailing characters, not a missing number: "x1" has no valid
    // prefix at its first byte.
    EXPECT_EQ(QorParseNumber(interp, nullptr, "number", "x1", -1, &end, 0), QOR_ERROR);
    EXPECT_EQ(end, nullptr);
}

// The interpreter and the value may both be null. The completion code is then the whole answer, as
// for "abc" and for a hex text too wide for 64 bits. With neither a value nor a text there is
// nothing to scan, which is an error.
TEST_F(NumberTest, NoInterpreterOrNoValue) {
    EXPECT_EQ(QorParseNumber(nullptr, nullptr, "integer", "abc", -1, nullptr, 0),
	    QOR_ERROR);
    EXPECT_EQ(QorParseNumber(nullptr, nullptr, "integer", "0x123456789abcdef0123",
	    -1, nullptr, 0), QOR_OK);
    EXPECT_EQ(QorParseNumber(nullptr, nullptr, "number", nullptr, -1, nullptr, 0),
	    QOR_ERROR);
}

// A value's old internal form is replaced, its string form kept.
TEST_F(NumberTest, ReplacesInternalForm) {
    mp_int big;
    ASSERT_EQ(mp_init(&big), MP_OKAY);
    ASSERT_EQ(mp_read_radix(&big, "123456789012345678901234567890", 10), MP_OKAY);
    Qor_Obj *o = Qor_NewBignumObj(&big);
    Qor_IncrRefCount(o);
    // Forces the string form into existence now, while the big integer is still there to produce
    // it; the checks below read o->bytes directly.
    Qor_GetString(o);
    // The three texts install an int, a double and a bignum in turn, so the value passes through
    // bignum, int, double and back to bignum, and each kind of form has to be released or
    // overwritten correctly.
    for (const char *text : {"7", "2.5", "123456789012345678901234567890"}) {
	ASSERT_EQ(QorParseNumber(interp, o, "number", text, -1, nullptr, 0), QOR_OK);
	// The string stays the original number even when the new form is 7 or 2.5, because the scanned
	// text came from outside the value.
	EXPECT_STREQ(o->bytes, "123456789012345678901234567890");
    }
    EXPECT_EQ(TypeName(o), "bignum");
    Qor_DecrRefCount(o);
}

// ---------------------------------------------------------------------
// Formatting.

struct FormatCase {
    // 0 asks for the shortest digits that read back to the same double; 1 to 17 ask for that many
    // significant digits.
    int precision;
    double value;
    const char *text;
};

// Plain notation covers 1e-4 up to 1e16, and an exponent is used beyond that, as 1e-5 and 1e17
// show. At precision 0 a negative exponent is written without padding, "1e-5", while other
// precisions give two digits, "1e-05". A result that would look like an integer gets ".0", so it
// reads back as a double.
TEST(DoubleFormat, CanonicalForms) {
    // The precision rows check rounding of the exact binary value. 0.25 and 0.75 are true ties at
    // one digit and go to the even digit, 0.2 and 0.8; 0.35 is stored slightly below 0.35, so it
    // gives 0.3 and is no tie. NaN payloads are printed in hex without the quiet bit, so an
    // all-ones mantissa shows 51 bits, 7ffffffffffff.
    const FormatCase cases[] = {
	{0, 1.0, "1.0"},
	{0, 100.0, "100.0"},
	{0, 0.001, "0.001"},
	{0, 1e17, "1e+17"},
	{0, 1e16, "10000000000000000.0"},
	{0, 1e-4, "0.0001"},
	{0, 1e-5, "1e-5"},
	{0, 1.5e-7, "1.5e-7"},
	{0, 0.00012, "0.00012"},
	{0, 0.000012, "1.2e-5"},
	{0, 0.1, "0.1"},
	{0, 123.456, "123.456"},
	{0, -2.5, "-2.5"},
	{0, 1e21, "1e+21"},
	{0, 1e23, "1e+23"},
	{0, 9007199254740992.0, "9007199254740992.0"},
	{0, 12345678901234567.0, "12345678901234568.0"},
	{0, 123456789012345680.0, "1.2345678901234568e+17"},
	{0, 0.0, "0.0"},
	{0, -0.0, "-0.0"},
	{0, kInf, "Inf"},
	{0, -kInf, "-Inf"},
	{0, FromBits(0x7ff8000000000000ULL), "NaN"},
	{0, FromBits(0xfff8000000000000ULL), "-NaN"},
	{0, FromBits(0x7ff8000000000001ULL), "NaN(1)"},
	{0, FromBits(0x7ff0000000000abcULL), "NaN(abc)"},
	{0, FromBits(0xffffffffffffffffULL), "-NaN(7ffffffffffff)"},
	{0, kMax, "1.7976931348623157e+308"},
	{0, -kMax, "-1.7976931348623157e+308"},
	{0, kDenormMin, "5e-324"},
	{0, 2.2250738585072014e-308, "2.2250738585072014e-308"},
	{3, 1.0 / 3, "0.333"},
	{3, 1e-5, "1e-05"},
	{3, 1.5e-7, "1.5e-07"},
	{3, 1e17, "1e+17"},
	{3, 1e300, "1e+300"},
	{5, 123456.0, "123460.0"},
	{1, 0.25, "0.2"},
	{1, 0.75, "0.8"},
	{2, 0.125, "0.12"},
	{2, 0.375, "0.38"},
	{1, 0.35, "0.3"},
	{1, 9.5, "10.0"},
	{17, 0.1, "0.10000000000000001"},
	{17, kDenormMin, "4.9406564584124654e-324"},
	{17, -kMax, "-1.7976931348623157e+308"},
	{17, -1.2345678901234567e-5, "-1.2345678901234568e-05"},
	{17, -1.2345678901234567e-4, "-0.00012345678901234567"},
	{12, 1e16, "10000000000000000.0"},
	// Out-of-range precision is held to 0..17.
	{-3, 0.1, "0.1"},
	{40, 0.1, "0.10000000000000001"},
    };
    for (const FormatCase &c : cases) {
	char buf[QOR_DOUBLE_SPACE];
	// Filled with a visible character so that a missing terminator makes the comparison fail
	// instead of being hidden by a zero already in the buffer.
	std::memset(buf, '#', sizeof(buf));
	int n = QorFormatDouble(c.value, c.precision, buf);
	EXPECT_STREQ(buf, c.text) << "precision " << c.precision << " bits "
		<< HexBits(c.value);
	// The return value is the length of the text without its terminator.
	EXPECT_EQ(n, (int) std::strlen(c.text)) << c.text;
    }
}

TEST(DoubleFormat, PrintDoubleUsesThreadPrecision) {
    char buf[QOR_DOUBLE_SPACE];
    Qor_PrintDouble(nullptr, 1.0 / 3, buf);
    EXPECT_STREQ(buf, "0.3333333333333333");
    QorSetPrecision(3);
    Qor_PrintDouble(nullptr, 1.0 / 3, buf);
    // Put back to 0 right after the print, because the setting outlasts the call and later
    // formatting on this thread would otherwise keep using 3 digits.
    QorSetPrecision(0);
    EXPECT_STREQ(buf, "0.333");
}

// Every bit pattern formats to text that parses back to the same double
// (NaNs come back quiet), at precision 0 and 17; the shortest digits are
// minimal, and fixed digits agree with glibc's exact printf.
TEST_F(NumberTest, RandomDoublesRoundTrip) {
    std::mt19937_64 rng(20261220);
    Qor_Obj *o = Qor_NewObj();
    Qor_IncrRefCount(o);
    for (int i = 0; i < 200000; i++) {
	// Raw random bits reach normal numbers of all magnitudes, and now and then an infinity or a
	// NaN.
	uint64_t bits = rng();
	if (i % 4 == 1) {
	    // Clears the exponent field and keeps sign and mantissa, since random bits alone would
	    // rarely give a zero exponent.
	    bits &= 0x800fffffffffffffULL;	// subnormals
	} else if (i % 4 == 2) {
	    // Replaces the exponent field with a value from 993 to 1052, giving magnitudes from 2^-30
	    // to just under 2^30, the region where plain notation is common.
	    bits = (bits & 0x800fffffffffffffULL) | (uint64_t) (1023 + rng() % 60 - 30) << 52;
	}
	double d = FromBits(bits);
	for (int precision : {0, 17}) {
	    char buf[QOR_DOUBLE_SPACE];
	    QorFormatDouble(d, precision, buf);
	    ASSERT_EQ(QorParseNumber(interp, o, "number", buf, -1, nullptr, 0), QOR_OK)
		    << buf;
	    // Also guards the next read: the doubleValue member is meaningful only if the text came
	    // back as a double, which the ".0" ending ensures for whole numbers.
	    ASSERT_EQ(o->typePtr, &qorDoubleType) << buf;
	    // Sign and payload of a NaN must survive, but the scanner sets bit 51, so a signalling
	    // pattern such as 7ff0000000000abc is expected back as 7ff8000000000abc.
	    uint64_t want = std::isnan(d) ? (bits | (1ULL << 51)) : bits;
	    ASSERT_EQ(Bits(o->internalRep.doubleValue), want)
		    << "precision " << precision << ": " << HexBits(d) << " -> " << buf;
	}
	// The digit checks below need a finite nonzero number; infinities, NaNs and zeros have no
	// digit string to shorten.
	if (!std::isfinite(d) || d == 0.0) {
	    continue;
	}
	int decpt, sign;
	char *end;
	char *digits = QorDoubleDigits(d, 0, QOR_DD_SHORTEST, &decpt, &sign, &end);
	// The end pointer sits just past the last digit, so the difference is the digit count.
	int n = (int) (end - digits);
	if (n > 1 && i % 8 == 0) {
	    char shorter[64];
	    // Prints the same number with one digit fewer: %.*e puts one digit before the point, so n
	    // - 2 after it makes n - 1 in total. If that text still read back as d, the n digits were
	    // not the shortest. With n = 17 it prints 16 digits.
	    std::snprintf(shorter, sizeof(shorter), "%.*e", n - 2, d);
	    EXPECT_NE(std::strtod(shorter, nullptr), d)
		    << digits << " not shortest for " << HexBits(d);
	}
	// The digit string is allocated for the caller, who must release it before the pointer is
	// reused below.
	Qor_Free(digits);
	// Multiples of 8 are also multiples of 4, so these samples are the unmasked random patterns.
	if (i % 8 == 0) {
	    int p = 1 + (int) (rng() % 17);
	    char mine[64], theirs[64];
	    digits = QorDoubleDigits(d, p, QOR_DD_E_FORMAT, &decpt, &sign, &end);
	    std::snprintf(mine, sizeof(mine), "%s e%d", digits, decpt);
	    Qor_Free(digits);
	    // The absolute value is printed because QorDoubleDigits reports the sign separately and
	    // its digits carry none. A count of p - 1 after the point gives p significant digits.
	    std::snprintf(theirs, sizeof(theirs), "%.*e", p - 1, std::fabs(d));
	    std::string t(theirs);
	    size_t e = t.find('e');
	    int expo = std::atoi(t.c_str() + e + 1);
	    std::string dd;
	    // Collects the digits before the exponent mark and leaves out the point, so "1.25e+03"
	    // yields "125".
	    for (size_t k = 0; k < e; k++) {
		if (t[k] != '.') {
		    dd += t[k];
		}
	    }
	    // printf pads to the full count, whereas QorDoubleDigits drops trailing zeros: 1.0 asked
	    // for 10 digits is just "1". One digit is always kept.
	    while (dd.size() > 1 && dd.back() == '0') {
		dd.pop_back();
	    }
	    // decpt counts the digits before the decimal point, one more than the exponent of
	    // scientific notation: 1.5 has exponent 0 but digits "15" with decpt 1.
	    EXPECT_EQ(std::string(mine), dd + " e" + std::to_string(expo + 1))
		    << "precision " << p << " of " << HexBits(d);
	}
    }
    Qor_DecrRefCount(o);
}

// The value equals 0.DIGITS times 10^decpt, so -123.5 gives "1235" with decpt 3 and sign 1, and
// 0.1 gives "1" with decpt 0. Ties at the requested count go to the even digit: 2.5 gives "2" and
// 3.5 gives "4". Infinity comes back as a word with decpt 9999, a value no finite double reaches.
TEST(DoubleDigits, DigitsExponentAndSign) {
    const struct {
	double value;
	int mode, ndigits;
	const char *digits;
	int decpt, sign;
    } cases[] = {
	{1.0, QOR_DD_SHORTEST, 0, "1", 1, 0},
	{0.1, QOR_DD_SHORTEST, 0, "1", 0, 0},
	{-123.5, QOR_DD_SHORTEST, 0, "1235", 3, 1},
	{1e300, QOR_DD_SHORTEST, 0, "1", 301, 0},
	{kDenormMin, QOR_DD_SHORTEST, 0, "5", -323, 0},
	{1.0 / 3, QOR_DD_E_FORMAT, 5, "33333", 0, 0},
	{2.5, QOR_DD_E_FORMAT, 1, "2", 1, 0},
	{3.5, QOR_DD_E_FORMAT, 1, "4", 1, 0},
	{1.0, QOR_DD_E_FORMAT, 10, "1", 1, 0},
	{0.1, QOR_DD_E_FORMAT, 25, "1000000000000000055511151", 0, 0},
	{0.0, QOR_DD_SHORTEST, 0, "0", 1, 0},
	{-0.0, QOR_DD_SHORTEST, 0, "0", 1, 1},
	{-kInf, QOR_DD_SHORTEST, 0, "Infinity", 9999, 1},
    };
    for (const auto &c : cases) {
	// Starts the sign at -1, which no row expects, so a call that failed to store it would be
	// caught.
	int decpt = 0, sign = -1;
	char *end = nullptr;
	char *digits = QorDoubleDigits(c.value, c.ndigits, c.mode, &decpt, &sign, &end);
	EXPECT_STREQ(digits, c.digits) << HexBits(c.value) << " mode " << c.mode
		<< " ndigits " << c.ndigits;
	// The end pointer must land on the terminating NUL, which is what makes end - digits the digit
	// count.
	EXPECT_EQ(end, digits + std::strlen(digits));
	EXPECT_EQ(decpt, c.decpt) << c.digits;
	EXPECT_EQ(sign, c.sign) << c.digits;
	Qor_Free(digits);
    }
}

// ---------------------------------------------------------------------
// Big integers to doubles and back.

// A big integer from decimal or "2^N" terms joined by "+" or "-"; a leading
// "-" negates the whole sum.
void ReadBig(mp_int *big, const std::string &text) {
    // The sum starts from the zero that mp_init leaves. The number belongs to the caller, who
    // clears it after use.
    ASSERT_EQ(mp_init(big), MP_OKAY);
    size_t pos = 0;
    bool neg = false;
    while (pos < text.size()) {
	// Searches from pos + 1 so that the sign beginning the current term is not taken for the start
	// of the next one.
	size_t next = text.find_first_of("+-", pos + 1);
	std::string term = text.substr(pos, next == std::string::npos ? next : next - pos);
	bool termNeg = false;
	if (term[0] == '+' || term[0] == '-') {
	    termNeg = (term[0] == '-');
	    term.erase(0, 1);
	}
	// A sign on the first term is set aside and applied to the finished sum. "-2^53+1" therefore
	// means -(2^53+1), or -9007199254740993, not -2^53 plus 1.
	if (pos == 0) {
	    neg = termNeg;
	    termNeg = false;
	}
	mp_int t;
	ASSERT_EQ(mp_init(&t), MP_OKAY);
	if (term.rfind("2^", 0) == 0) {
	    mp_set_u64(&t, 1);
	    // Shifts 1 left by N bits, which allows numbers like 2^5000 without writing out their
	    // decimal digits.
	    ASSERT_EQ(mp_mul_2d(&t, std::atoi(term.c_str() + 2), &t), MP_OKAY);
	} else {
	    ASSERT_EQ(mp_read_radix(&t, term.c_str(), 10), MP_OKAY);
	}
	ASSERT_EQ(termNeg ? mp_sub(big, &t, big) : mp_add(big, &t, big), MP_OKAY);
	mp_clear(&t);
	pos = next == std::string::npos ? text.size() : next;
    }
    if (neg) {
	ASSERT_EQ(mp_neg(big, big), MP_OKAY);
    }
}

// Floor is the largest double not above the integer and ceiling the smallest not below it, so for
// negative numbers floor has the larger magnitude. Above 2^53 doubles are 2 apart: 2^53+1 is a tie
// that goes to the even 2^53, with floor 2^53 and ceiling 2^53+2.
TEST(BignumDouble, NearestFloorAndCeiling) {
    const double two53 = 9007199254740992.0, two64 = 18446744073709551616.0;
    // The top rows surround the overflow limit. The largest double is 2^1024-2^971, so the
    // midpoint to 2^1024 is 2^1024-2^970; one below it still rounds to the largest double, while
    // 2^1024-1 becomes infinite and sets ERANGE. Floor of a positive number stays at the largest
    // finite double however big the integer is.
    const struct {
	const char *big;
	double nearest, floor, ceil;
	bool range;		// errno set to ERANGE by the nearest conversion
    } cases[] = {
	{"0", 0.0, 0.0, 0.0, false},
	{"5", 5.0, 5.0, 5.0, false},
	{"-5", -5.0, -5.0, -5.0, false},
	{"2^53+1", two53, two53, two53 + 2, false},
	{"-2^53+1", -two53, -two53 - 2, -two53, false},
	{"2^53+3", two53 + 4, two53 + 2, two53 + 4, false},
	{"18446744073709551615", two64, two64 - 2048, two64, false},
	{"2^64+2048", two64, two64, two64 + 4096, false},
	{"2^64+2049", two64 + 4096, two64, two64 + 4096, false},
	// The decisive bit lies far below the 64 bits kept.
	{"2^100+2^47+1", std::ldexp(1.0, 100) + std::ldexp(1.0, 48),
	    std::ldexp(1.0, 100), std::ldexp(1.0, 100) + std::ldexp(1.0, 48), false},
	{"2^100+2^47", std::ldexp(1.0, 100), std::ldexp(1.0, 100),
	    std::ldexp(1.0, 100) + std::ldexp(1.0, 48), false},
	{"2^1024-2^970-1", kMax, kMax, kInf, false},
	{"2^1024-1", kInf, kMax, kInf, true},
	{"2^1024", kInf, kMax, kInf, true},
	{"-2^5000", -kInf, -kInf, -kMax, true},
    };
    for (const auto &c : cases) {
	mp_int big;
	ReadBig(&big, c.big);
	// Cleared for each row, because ERANGE left over from an earlier conversion would satisfy the
	// check below.
	errno = 0;
	double d = QorBignumToDouble(&big);
	EXPECT_EQ(HexBits(d), HexBits(c.nearest)) << c.big << " nearest";
	if (c.range) {
	    EXPECT_EQ(errno, ERANGE) << c.big;
	}
	EXPECT_EQ(HexBits(QorFloor(&big)), HexBits(c.floor)) << c.big << " floor";
	EXPECT_EQ(HexBits(QorCeil(&big)), HexBits(c.ceil)) << c.big << " ceil";
	mp_clear(&big);
    }
}

// Supplies an interpreter for the conversions to report failures in, without the parsing helper of
// NumberTest.
class BignumFromDouble : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }
    Qor_Interp *interp = nullptr;
};

// The fraction is dropped towards zero, so -1.5 gives -1 and -0.5 gives 0. 4503599627370495.5 is
// 2^52 - 0.5, the largest double that still has a fraction, and the expected text for the largest
// double lists its exact digits, not a rounded form.
TEST_F(BignumFromDouble, TruncatesExactly) {
    const struct {
	double value;
	const char *text;
    } cases[] = {
	{0.0, "0"}, {-0.0, "0"}, {0.9, "0"}, {-0.5, "0"}, {kDenormMin, "0"},
	{1.5, "1"}, {-1.5, "-1"}, {4503599627370495.5, "4503599627370495"},
	{1e20, "100000000000000000000"},
	{-1180591620717412352000.0, "-1180591620717412352000"},
	{kMax, "179769313486231570814527423731704356798070567525844996598917476803"
	    "157260780028538760589558632766878171540458953514382464234321326889"
	    "464182768467546703537516986049910576551282076245490090389328944075"
	    "868508455133942304583236903222948165808559332123348274797826204144"
	    "723168738177180919299881250404026184124858368"},
    };
    for (const auto &c : cases) {
	mp_int big;
	ASSERT_EQ(Qor_InitBignumFromDouble(interp, c.value, &big), QOR_OK);
	// The largest double has 309 decimal digits, so 400 bytes leave room for a sign and the
	// terminator.
	char buf[400];
	ASSERT_EQ(mp_to_radix(&big, buf, sizeof(buf), nullptr, 10), MP_OKAY);
	EXPECT_STREQ(buf, c.text) << HexBits(c.value);
	mp_clear(&big);
    }
}

// Infinities and NaN have no integer value, and they fail with different messages and error codes.
// In the overflow code the last element is braced because the message inside it contains spaces.
TEST_F(BignumFromDouble, NonFiniteFails) {
    const struct {
	double value;
	const char *message, *errorCode;
    } cases[] = {
	{kInf, "integer value too large to represent",
	    "ARITH IOVERFLOW {integer value too large to represent}"},
	{-kInf, "integer value too large to represent",
	    "ARITH IOVERFLOW {integer value too large to represent}"},
	{std::nan(""), "floating point value is Not a Number", "QOR VALUE DOUBLE NAN"},
    };
    for (const auto &c : cases) {
	mp_int big;
	EXPECT_EQ(Qor_InitBignumFromDouble(interp, c.value, &big), QOR_ERROR);
	EXPECT_STREQ(Qor_GetStringResult(interp), c.message);
	EXPECT_STREQ(Qor_GetString(AsInterp(interp)->errorCode), c.errorCode);
	// Without an interpreter the failure must still be reported through the return code, with
	// nowhere to put a message.
	EXPECT_EQ(Qor_InitBignumFromDouble(nullptr, c.value, &big), QOR_ERROR);
    }
}

}  // namespace
