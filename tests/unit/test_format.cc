// The format engine from C: Qor_AppendFormatToObj, Qor_Format and the
// printf-style appends, and exact round trips of random integers and
// doubles through format and scan.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

class FormatTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    std::string Result() { return Qor_GetString(Qor_GetObjResult(interp)); }

    // Runs the words as one command; returns the completion code.
    int Eval(std::vector<Qor_Obj *> words) {
	for (Qor_Obj *w : words) {
	    Qor_IncrRefCount(w);
	}
	int code = Qor_EvalObjv(interp, (int) words.size(), words.data(), 0);
	for (Qor_Obj *w : words) {
	    Qor_DecrRefCount(w);
	}
	return code;
    }

    static Qor_Obj *S(const char *s) { return Qor_NewStringObj(s, -1); }

    Qor_Interp *interp = nullptr;
};

TEST_F(FormatTest, AppendFormatAppends) {
    ObjRef target(Qor_NewStringObj("x=", -1));
    Qor_Obj *args[] = {Qor_NewIntObj(42), Qor_NewStringObj("ab", -1)};
    for (Qor_Obj *a : args) {
	Qor_IncrRefCount(a);
    }
    ASSERT_EQ(Qor_AppendFormatToObj(interp, target.get(), "%04d,%-3s|", 2, args),
	    QOR_OK);
    EXPECT_STREQ(Qor_GetString(target.get()), "x=0042,ab |");
    for (Qor_Obj *a : args) {
	Qor_DecrRefCount(a);
    }
}

// A failing format leaves the value as it was on entry.
TEST_F(FormatTest, AppendFormatErrorKeepsValue) {
    ObjRef target(Qor_NewStringObj("keep", -1));
    ObjRef arg(Qor_NewStringObj("notanumber", -1));
    Qor_Obj *args[] = {arg.get()};
    struct Case {
	const char *format;
	const char *message;
	const char *code;
    } cases[] = {
	{"abc%d", "expected integer but got \"notanumber\"", "QOR VALUE NUMBER"},
	{"abc%s%s", "not enough arguments for all format specifiers",
	    "QOR FORMAT FIELDVARMISMATCH"},
	{"abc%2147483647s", "max size for a Qor value exceeded",
	    "QOR FORMAT OVERFLOW"},
	{"abc%q", "bad field specifier \"q\"", "QOR FORMAT BADTYPE"},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(Qor_AppendFormatToObj(interp, target.get(), c.format, 1, args),
		QOR_ERROR) << c.format;
	EXPECT_STREQ(Qor_GetString(target.get()), "keep") << c.format;
	EXPECT_EQ(Result(), c.message) << c.format;
	Qor_Obj *options = Qor_GetReturnOptions(interp, QOR_ERROR);
	Qor_IncrRefCount(options);
	Qor_Obj *key = Qor_NewStringObj("-errorcode", -1);
	Qor_IncrRefCount(key);
	Qor_Obj *code = nullptr;
	Qor_DictObjGet(nullptr, options, key, &code);
	ASSERT_NE(code, nullptr);
	EXPECT_STREQ(Qor_GetString(code), c.code) << c.format;
	Qor_DecrRefCount(key);
	Qor_DecrRefCount(options);
    }
}

// The limit counts what the value already holds.
TEST_F(FormatTest, AppendFormatLimitIncludesExistingLength) {
    ObjRef target(Qor_NewObj());
    std::string big(1 << 20, 'x');
    Qor_AppendToObj(target.get(), big.data(), (int) big.size());
    ObjRef arg(Qor_NewIntObj(1));
    Qor_Obj *args[] = {arg.get()};
    std::string format = "%" + std::to_string(INT32_MAX - (1 << 20)) + "d";
    EXPECT_EQ(Qor_AppendFormatToObj(interp, target.get(), format.c_str(), 1, args),
	    QOR_ERROR);
    EXPECT_EQ(target->length, 1 << 20);
}

TEST_F(FormatTest, FormatReturnsNewValueOrNone) {
    ObjRef arg(Qor_NewDoubleObj(2.5));
    Qor_Obj *args[] = {arg.get()};
    Qor_Obj *objPtr = Qor_Format(interp, "%.2f", 1, args);
    ASSERT_NE(objPtr, nullptr);
    EXPECT_EQ(objPtr->refCount, 0);
    EXPECT_STREQ(Qor_GetString(objPtr), "2.50");
    Qor_IncrRefCount(objPtr);
    Qor_DecrRefCount(objPtr);
    EXPECT_EQ(Qor_Format(interp, "%d %d", 1, args), nullptr);
    EXPECT_EQ(Result(), "expected integer but got \"2.5\"");
    // Without an interpreter the failure is silent.
    EXPECT_EQ(Qor_Format(nullptr, "%d %d", 1, args), nullptr);
}

TEST_F(FormatTest, AppendFormatSharedPanics) {
    ObjRef target(Qor_NewObj());
    Qor_IncrRefCount(target.get());
    EXPECT_DEATH(Qor_AppendFormatToObj(interp, target.get(), "x", 0, nullptr),
	    "Qor_AppendFormatToObj called with shared object");
    Qor_DecrRefCount(target.get());
}

// The host-argument collector and the engine together.
TEST_F(FormatTest, ObjPrintfUsesEngine) {
    ObjRef a(Qor_ObjPrintf("%s|%5d|%-4u|%x|%c|%.3s|%*d|%.1f|%ld|%%",
	    "str", -7, 3u, 255, 'Z', "abcdef", 4, 9, 2.25, -5L));
    EXPECT_STREQ(Qor_GetString(a.get()), "str|   -7|3   |ff|Z|abc|   9|2.2|-5|%");
    ObjRef b(Qor_NewStringObj("pre:", -1));
    Qor_AppendPrintfToObj(b.get(), "%d-%s", 1, "two");
    EXPECT_STREQ(Qor_GetString(b.get()), "pre:1-two");
    // %s with a precision never cuts a character in half.
    ObjRef c(Qor_ObjPrintf("%.2s", "a\xC3\xA9"));
    EXPECT_STREQ(Qor_GetString(c.get()), "a");
}

// "%.*s" reads no byte beyond the precision: the text need not end there.
TEST_F(FormatTest, ObjPrintfPrecisionTextNotTerminated) {
    struct Case {
	std::vector<char> bytes;
	int precision;
	const char *expect;
    } cases[] = {
	{{'a', 'b', 'c'}, 3, "abc"},
	{{'a', 'b', 'c'}, 2, "ab"},
	{{'a', '\xC3', '\xA9'}, 3, "a\xC3\xA9"},
	{{'a', '\xC3'}, 2, "a"},
	{{'\xE2', '\x82'}, 2, ""},
	{{'x'}, 0, ""},
    };
    for (const Case &c : cases) {
	// An exact-size heap copy, so the sanitizers see any read past it.
	std::unique_ptr<char[]> text(new char[c.bytes.size()]);
	std::memcpy(text.get(), c.bytes.data(), c.bytes.size());
	ObjRef o(Qor_ObjPrintf("<%.*s>", c.precision, text.get()));
	EXPECT_EQ(std::string(Qor_GetString(o.get())),
		std::string("<") + c.expect + ">");
    }
}

TEST_F(FormatTest, ObjPrintfReportsFailure) {
    const char *format = "%y";	// not a literal, so the compiler lets it be
    ObjRef a(Qor_ObjPrintf(format, 1));
    EXPECT_STREQ(Qor_GetString(a.get()),
	    "Unable to format \"%y\" with supplied arguments: ");
}

// The format command hands a large heap result over without copying it.
TEST_F(FormatTest, LargeResult) {
    ASSERT_EQ(Eval({S("format"), S("%-300000s|"), S("x")}), QOR_OK);
    Qor_Obj *r = Qor_GetObjResult(interp);
    EXPECT_EQ(r->length, 300001);
    EXPECT_EQ(r->bytes[0], 'x');
    EXPECT_EQ(r->bytes[300000], '|');
    EXPECT_EQ(r->bytes[300001], '\0');
}

// Fixed-point output is the host's, digit for digit, half-way cases too.
TEST_F(FormatTest, FixedMatchesHost) {
    std::mt19937_64 rng(99);
    const char *formats[] = {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f", "%.5f",
	    "%.6f", "%.9f", "%f", "%+.2f", "% .3f", "%#.0f", "%08.3f", "%-9.1f|"};
    char expect[512];
    for (int n = 0; n < 200000; n++) {
	double d;
	switch (n % 4) {
	case 0:		// few decimal digits: many exact or near ties
	    d = (double) (int64_t) (rng() % 2000001 - 1000000) / 1000.0;
	    break;
	case 1:		// exact binary fractions: true ties
	    d = (double) (int64_t) (rng() % 100001 - 50000) / 1024.0;
	    break;
	case 2:
	    d = std::ldexp((double) (rng() >> 11), -(int) (rng() % 80));
	    break;
	default:
	    d = std::bit_cast<double>(rng());
	    if (!std::isfinite(d)) {
		continue;
	    }
	    break;
	}
	const char *fmt = formats[n % (sizeof(formats) / sizeof(formats[0]))];
	std::snprintf(expect, sizeof expect, fmt, d);
	ObjRef value(Qor_NewDoubleObj(d));
	Qor_Obj *args[] = {value.get()};
	Qor_Obj *got = Qor_Format(interp, fmt, 1, args);
	ASSERT_NE(got, nullptr);
	ObjRef hold(got);
	ASSERT_STREQ(Qor_GetString(got), expect) << fmt << " of " << d;
    }
}

// 100,000 random integers of every size and doubles: format, then scan,
// gives back exactly the value.
TEST_F(FormatTest, RandomRoundTrips) {
    std::mt19937_64 rng(20261221);
    struct Kind {
	const char *fmt;
	const char *scan;
	int bits;
    } kinds[] = {
	{"%d", "%d", 32}, {"%ld", "%ld", 64}, {"%lld", "%lld", 0},
	{"%x", "%x", 32}, {"%lo", "%lo", 64}, {"%b", "%b", 32},
	{"%u", "%u", 32}, {"%#x", "%i", 32},
    };
    constexpr int kCount = 100000;
    for (int n = 0; n < kCount; n++) {
	const Kind &k = kinds[n % (sizeof(kinds) / sizeof(kinds[0]))];
	uint64_t raw = rng();
	// Vary the magnitude so short values are as common as long ones.
	raw >>= rng() % 64;
	Qor_Obj *value;
	std::string expect;
	if (k.bits == 32) {
	    // Unsigned text scans back unsigned; the others as signed 32 bits.
	    int32_t v = (int32_t) raw;
	    value = Qor_NewIntObj(v);
	    expect = k.fmt[1] == 'u' ? std::to_string((uint32_t) v)
		    : std::to_string(v);
	} else if (k.bits == 64) {
	    int64_t v = (int64_t) raw;
	    value = Qor_NewWideIntObj(v);
	    expect = std::to_string(v);
	} else {
	    // A big integer of up to 256 bits with a random sign.
	    mp_int big;
	    ASSERT_EQ(mp_init_u64(&big, raw), MP_OKAY);
	    for (int i = (int) (rng() % 4); i > 0; i--) {
		mp_int part;
		ASSERT_EQ(mp_init_u64(&part, rng()), MP_OKAY);
		ASSERT_EQ(mp_mul_2d(&big, 64, &big), MP_OKAY);
		ASSERT_EQ(mp_add(&big, &part, &big), MP_OKAY);
		mp_clear(&part);
	    }
	    if (rng() & 1) {
		ASSERT_EQ(mp_neg(&big, &big), MP_OKAY);
	    }
	    value = Qor_NewBignumObj(&big);
	    expect = Qor_GetString(value);
	}
	ASSERT_EQ(Eval({S("format"), S(k.fmt), value}), QOR_OK) << Result();
	ObjRef text(Qor_GetObjResult(interp));
	ASSERT_EQ(Eval({S("scan"), text.get(), S(k.scan)}), QOR_OK) << Result();
	ASSERT_EQ(Result(), expect) << k.fmt << " of " << Qor_GetString(text.get());
    }
    // Doubles: %.17g reads back bit for bit, through %g and %e scans.
    for (int n = 0; n < kCount; n++) {
	double d;
	do {
	    d = std::bit_cast<double>(rng());
	} while (!std::isfinite(d));
	ObjRef value(Qor_NewDoubleObj(d));
	ASSERT_EQ(Eval({S("format"), S(n % 2 ? "%.17g" : "%.16e"), value.get()}),
		QOR_OK);
	ObjRef text(Qor_GetObjResult(interp));
	ASSERT_EQ(Eval({S("scan"), text.get(), S(n % 2 ? "%g" : "%e")}), QOR_OK);
	double back;
	ASSERT_EQ(Qor_GetDoubleFromObj(interp, Qor_GetObjResult(interp), &back),
		QOR_OK);
	ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d))
		<< Qor_GetString(text.get());
    }
}

}  // namespace
