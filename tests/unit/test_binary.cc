// Byte-array values from C: creation, the string form, growth, appends and
// the string operations on pure byte arrays; binary format/scan round trips
// of random numbers at both byte orders; scans that must stay inside their
// data whatever the counts and positions.

#include "qorInt.h"
#include "qorBinary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Copies by the reported length, so the returned text stays usable after objPtr or its string form
// has gone.
std::string Str(Qor_Obj *objPtr) {
    int n;
    const char *s = Qor_GetStringFromObj(objPtr, &n);
    return std::string(s, (size_t) n);
}

// Fetching the bytes converts a value that is not yet a byte array, and the converted form stays
// cached in it. FromStringKeepsLowBits depends on that when it reads QorByteArrayRepPtr right
// after this call.
std::string Bytes(Qor_Obj *objPtr) {
    int n;
    const unsigned char *b = Qor_GetByteArrayFromObj(objPtr, &n);
    return std::string(reinterpret_cast<const char *>(b), (size_t) n);
}

// Carries no length: callers pass the byte count themselves, because the data may hold NUL bytes.
const unsigned char *U(const char *s) {
    return reinterpret_cast<const unsigned char *>(s);
}

// Bytes 0x01 to 0x7F stand for themselves, while zero and 0x80 to 0xFF take two bytes each. For
// example 0xFF splits into its top two bits and low six bits, giving 0xC0|0x03 = 0xC3 and
// 0x80|0x3F = 0xBF.
TEST(ByteArray, StringFormMapsEachByte) {
    struct Case {
	std::string bytes;
	std::string text;
    } cases[] = {
	{"", ""},
	{"abc", "abc"},
	{std::string("\0", 1), "\xC0\x80"},
	{"\x7F\x80\xFF", "\x7F\xC2\x80\xC3\xBF"},
	{std::string("a\0b", 3), "a\xC0\x80" "b"},
    };
    for (const Case &c : cases) {
	ObjRef o(Qor_NewByteArrayObj(U(c.bytes.data()), (int) c.bytes.size()));
	EXPECT_EQ(o->typePtr, &qorByteArrayType);
	// Must be checked before Str(), which generates the string form that a new byte array starts
	// without.
	EXPECT_EQ(o->bytes, nullptr);
	EXPECT_EQ(Str(o.get()), c.text);
	// The string form reads back to the same bytes.
	ObjRef back(Qor_NewStringObj(c.text.data(), (int) c.text.size()));
	EXPECT_EQ(Bytes(back.get()), c.bytes);
    }
}

TEST(ByteArray, FromStringKeepsLowBits) {
    // U+0141 and U+20AC keep their low bytes 0x41 and 0xAC.
    ObjRef o(Qor_NewStringObj("\xC5\x81\xE2\x82\xAC" "z", -1));
    EXPECT_EQ(Bytes(o.get()), "\x41\xAC" "z");
    // The source text is six bytes long but only three characters, and the array is sized by the
    // characters.
    EXPECT_EQ(QorByteArrayRepPtr(o.get())->allocated, 3);
    // The string form is untouched by the conversion.
    EXPECT_EQ(Str(o.get()), "\xC5\x81\xE2\x82\xAC" "z");
}

TEST(ByteArray, NegativeLengthIsEmpty) {
    ObjRef o(Qor_NewByteArrayObj(U("abc"), -5));
    // Starts at -1 so that the zero checked below can only have been written by the call.
    int n = -1;
    Qor_GetByteArrayFromObj(o.get(), &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Str(o.get()), "");
    ObjRef d(Qor_DbNewByteArrayObj(U("xy"), 2, __FILE__, __LINE__));
    EXPECT_EQ(Bytes(d.get()), "xy");
}

TEST(ByteArray, SetReplacesEverything) {
    ObjRef o(Qor_NewStringObj("old text", -1));
    Qor_GetCharLength(o.get());
    Qor_SetByteArrayObj(o.get(), U("\x01\x02"), 2);
    EXPECT_EQ(o->typePtr, &qorByteArrayType);
    EXPECT_EQ(o->bytes, nullptr);
    EXPECT_EQ(Bytes(o.get()), "\x01\x02");
    // Setting from its own bytes is safe.
    Qor_SetByteArrayObj(o.get(), Qor_GetByteArrayFromObj(o.get(), nullptr) + 1, 1);
    EXPECT_EQ(Bytes(o.get()), "\x02");
}

TEST(ByteArray, SetLengthGrowsExactlyAndDropsString) {
    ObjRef o(Qor_NewByteArrayObj(U("abc"), 3));
    // Generates the string form first, so the null check below shows that changing the length
    // discards it.
    Qor_GetString(o.get());
    unsigned char *b = Qor_SetByteArrayLength(o.get(), 10);
    EXPECT_EQ(QorByteArrayRepPtr(o.get())->allocated, 10);
    EXPECT_EQ(o->bytes, nullptr);
    EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
    // The seven added bytes are filled before anything reads them, so nothing is assumed about
    // their initial content. Writing through b works here because no string form exists yet that
    // could go stale.
    std::memset(b + 3, 'z', 7);
    EXPECT_EQ(Str(o.get()), "abczzzzzzz");
    Qor_SetByteArrayLength(o.get(), 2);
    EXPECT_EQ(Str(o.get()), "ab");
    // Shrinking lowers only the used length: the ten allocated bytes stay for later growth.
    EXPECT_EQ(QorByteArrayRepPtr(o.get())->allocated, 10);
}

// The source has 100 bytes allocated and 4 used, and the copy must allocate just the 4. Only three
// bytes are compared, since the fourth was exposed by the length change and never written.
TEST(ByteArray, DuplicateIsExact) {
    ObjRef o(Qor_NewByteArrayObj(U("abc"), 3));
    Qor_SetByteArrayLength(o.get(), 100);
    Qor_SetByteArrayLength(o.get(), 4);
    ObjRef d(Qor_DuplicateObj(o.get()));
    EXPECT_EQ(d->typePtr, &qorByteArrayType);
    EXPECT_EQ(QorByteArrayRepPtr(d.get())->allocated, 4);
    EXPECT_EQ(QorByteArrayRepPtr(d.get())->used, 4);
    EXPECT_EQ(std::memcmp(QorByteArrayRepPtr(d.get())->bytes, "abc", 3), 0);
}

// The first four bytes leave 5 allocated. Eight bytes no longer fit in that, so the allocation
// doubles to 10.
TEST(ByteArray, AppendGrowsByDoubling) {
    ObjRef o(Qor_NewByteArrayObj(nullptr, 0));
    QorAppendBytesToByteArray(o.get(), U("abcd"), 4);
    EXPECT_EQ(QorByteArrayRepPtr(o.get())->allocated, 5);
    QorAppendBytesToByteArray(o.get(), U("efgh"), 4);
    EXPECT_EQ(QorByteArrayRepPtr(o.get())->allocated, 10);
    // Appending the value's own bytes survives the reallocation.
    for (int i = 0; i < 6; i++) {
	int n;
	// The pointer is fetched again in each round because the previous append may have moved the
	// buffer. Six self-appends take 8 bytes to 8 * 2^6 = 512, which is the 64 copies of "abcdefgh"
	// built below.
	unsigned char *b = Qor_GetByteArrayFromObj(o.get(), &n);
	QorAppendBytesToByteArray(o.get(), b, n);
    }
    std::string expect;
    for (int i = 0; i < 64; i++) {
	expect += "abcdefgh";
    }
    EXPECT_EQ(Bytes(o.get()), expect);
    QorAppendBytesToByteArray(o.get(), U(""), 0);
    EXPECT_EQ(Bytes(o.get()).size(), 512u);
}

TEST(ByteArray, ModifyingSharedPanics) {
    ObjRef o(Qor_NewByteArrayObj(U("a"), 1));
    // This second reference is what makes the value shared. Each death check runs its statement in
    // a child process, so the value here stays unchanged for the next one.
    ObjRef other(o.get());
    EXPECT_DEATH(Qor_SetByteArrayObj(o.get(), U("b"), 1),
	    "Qor_SetByteArrayObj called with shared object");
    EXPECT_DEATH(Qor_SetByteArrayLength(o.get(), 1),
	    "Qor_SetByteArrayLength called with shared object");
    EXPECT_DEATH(QorAppendBytesToByteArray(o.get(), U("b"), 1),
	    "QorAppendBytesToByteArray called with shared object");
}

// For strings -1 means "up to the terminating NUL", but bytes have no terminator, so the count
// must be given. The value is unshared, which lets the call get past the shared-object check.
TEST(ByteArray, AppendNegativePanics) {
    ObjRef o(Qor_NewByteArrayObj(U("a"), 1));
    EXPECT_DEATH(QorAppendBytesToByteArray(o.get(), U("b"), -1),
	    "must be called with definite number of bytes to append");
}

// String operations answer from the bytes of a pure byte array.
TEST(ByteArray, StringOperationsOnPureBytes) {
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    ObjRef o(Qor_NewByteArrayObj(U("\x00\xFF" "a"), 3));
    // Counts bytes, not the string form, which would take five bytes: C0 80 C3 BF 61.
    EXPECT_EQ(Qor_GetCharLength(o.get()), 3);
    EXPECT_EQ(o->typePtr, &qorByteArrayType);
    EXPECT_EQ(Qor_GetUniChar(o.get(), 1), 0xFF);
    // Index 3 is one past the last byte and yields 0 instead of failing.
    EXPECT_EQ(Qor_GetUniChar(o.get(), 3), 0);
    // Both ends of the range are inclusive, so 1 to 2 selects two bytes.
    ObjRef r(Qor_GetRange(o.get(), 1, 2));
    EXPECT_EQ(r->typePtr, &qorByteArrayType);
    EXPECT_EQ(Bytes(r.get()), "\xFF" "a");

    ObjRef a(Qor_NewByteArrayObj(U("ab"), 2));
    Qor_AppendObjToObj(a.get(), o.get());
    EXPECT_EQ(a->typePtr, &qorByteArrayType);
    EXPECT_EQ(Bytes(a.get()), std::string("ab\0\xFF" "a", 5));
    // A string appended to bytes goes by characters.
    ObjRef t(Qor_NewStringObj("\xC3\xA9", -1));
    Qor_AppendObjToObj(a.get(), t.get());
    // The earlier bytes now appear in their string form, with NUL as C0 80 and 0xFF as C3 BF,
    // followed by the appended character unchanged.
    EXPECT_EQ(Str(a.get()), std::string("ab\xC0\x80\xC3\xBF" "a\xC3\xA9"));
}

TEST(ByteArray, RegisteredType) {
    EXPECT_EQ(Qor_GetObjType("bytearray"), &qorByteArrayType);
    ObjRef o(Qor_NewStringObj("xyz", -1));
    EXPECT_EQ(Qor_ConvertToType(nullptr, o.get(), &qorByteArrayType), QOR_OK);
    EXPECT_EQ(Bytes(o.get()), "xyz");
}

class BinaryCmd : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    // Takes a reference to each word for the length of the call. Fresh values from S() are thereby
    // freed afterwards, while words the caller also holds through an ObjRef survive and can be
    // reused.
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
    static Qor_Obj *S(const std::string &s) {
	return Qor_NewStringObj(s.data(), (int) s.size());
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }

    Qor_Interp *interp = nullptr;
};

// Random values of every numeric type at both byte orders come back.
TEST_F(BinaryCmd, RandomRoundTrips) {
    std::mt19937_64 rng(5);
    struct Type {
	const char *letters;
	int bits;
	bool isFloat;
    } types[] = {
	{"c", 8, false}, {"sSt", 16, false}, {"iIn", 32, false},
	{"wWm", 64, false}, {"rRf", 32, true}, {"qQd", 64, true},
    };
    for (const Type &t : types) {
	for (const char *l = t.letters; *l; l++) {
	    for (int round = 0; round < 50; round++) {
		std::vector<Qor_Obj *> values;
		std::vector<std::string> expect;
		for (int i = 0; i < 20; i++) {
		    uint64_t raw = rng();
		    // Draws a new bit pattern until it is not a NaN; raw has to be refreshed inside the
		    // loop or the same pattern would be tried forever. Widening the float to double is
		    // exact, so packing it back into 32 bits loses nothing.
		    if (t.isFloat && t.bits == 32) {
			float f;
			do {
			    f = std::bit_cast<float>((uint32_t) raw);
			    raw = rng();
			} while (std::isnan(f));
			values.push_back(Qor_NewDoubleObj(f));
		    } else if (t.isFloat) {
			double d;
			do {
			    d = std::bit_cast<double>(raw);
			    raw = rng();
			} while (std::isnan(d));
			values.push_back(Qor_NewDoubleObj(d));
		    } else {
			int shift = 64 - t.bits;
			// Moves the low t.bits bits to the top and shifts them back arithmetically, which
			// sign-extends them. With 8 bits the shift is 56, and a low byte of 0xFF becomes -1,
			// matching the signed numbers that scan returns.
			int64_t v = (int64_t) (raw << shift) >> shift;
			values.push_back(Qor_NewWideIntObj(v));
		    }
		    expect.push_back(Str(values.back()));
		}
		ObjRef list(Qor_NewListObj((int) values.size(), values.data()));
		std::string spec = std::string(1, *l) + "*";
		ASSERT_EQ(Eval({S("binary"), S("format"), S(spec), list.get()}),
			QOR_OK) << Result();
		// Holds its own reference because the scan below replaces the interpreter result.
		ObjRef packed(Qor_GetObjResult(interp));
		int n;
		Qor_GetByteArrayFromObj(packed.get(), &n);
		// The count "*" packs all 20 list elements, so "s*" gives 20 * 16 / 8 = 40 bytes.
		ASSERT_EQ(n, 20 * t.bits / 8);
		ASSERT_EQ(Eval({S("binary"), S("scan"), packed.get(), S(spec),
			S("v")}), QOR_OK) << Result();
		Qor_Obj *back = Qor_GetVar2Ex(interp, "v", nullptr, 0);
		ASSERT_NE(back, nullptr);
		int bc;
		Qor_Obj **bv;
		ASSERT_EQ(Qor_ListObjGetElements(nullptr, back, &bc, &bv), QOR_OK);
		ASSERT_EQ(bc, 20);
		for (int i = 0; i < bc; i++) {
		    ASSERT_EQ(Str(bv[i]), expect[(size_t) i]) << *l;
		}
	    }
	}
    }
}

// Random formats over data allocated to its exact size: the sanitizers
// see any read past the end; the result is always a count.
TEST_F(BinaryCmd, ScanStaysInsideData) {
    std::mt19937 rng(11);
    const char letters[] = "aAbBhHcsStiInwWmrRfqQdxX@";
    for (int round = 0; round < 3000; round++) {
	int len = (int) (rng() % 12);
	std::vector<unsigned char> data((size_t) len);
	for (auto &b : data) {
	    b = (unsigned char) rng();
	}
	std::string format;
	int fields = 1 + (int) (rng() % 6);
	for (int f = 0; f < fields; f++) {
	    // The -1 keeps the terminating NUL of the array out of the draw.
	    format += letters[rng() % (sizeof(letters) - 1)];
	    if (rng() % 3 == 0) {
		format += 'u';
	    }
	    switch (rng() % 4) {
	    case 0: format += '*'; break;
	    case 1: format += std::to_string(rng() % 20); break;
	    // Draws from the full 32-bit range, so about half of these counts exceed the largest int.
	    case 2: format += std::to_string(rng()); break;
	    default: break;
	    }
	}
	if (format.find('@') != std::string::npos
		&& format.find("@*") == std::string::npos) {
	    continue;	// "@" without a count is an error, tested elsewhere
	}
	ObjRef value(Qor_NewByteArrayObj(data.data(), len));
	std::vector<Qor_Obj *> words = {S("binary"), S("scan"), value.get(),
		S(format)};
	for (int f = 0; f < fields; f++) {
	    words.push_back(S("v" + std::to_string(f)));
	}
	int code = Eval(words);
	// A random format may be rejected, and that passes; only a successful scan has to leave an
	// integer result.
	if (code == QOR_OK) {
	    int count;
	    ASSERT_EQ(Qor_GetIntFromObj(nullptr, Qor_GetObjResult(interp), &count),
		    QOR_OK);
	    ASSERT_LE(count, fields) << format;
	}
    }
}

// Huge counts fail cleanly or give the exact length.
TEST_F(BinaryCmd, HugeCounts) {
    struct Case {
	const char *format;
	int code;
	const char *result;
    } cases[] = {
	{"x2147483647x", QOR_ERROR, "max size for a Qor value exceeded"},
	{"@2147483647X2147483647c", QOR_ERROR, "max size for a Qor value exceeded"},
	{"x100000X*", QOR_OK, nullptr},
	{"X2147483647", QOR_OK, ""},
    };
    // The extra word "1" supplies the value for the formats ending in "c". A null result means
    // that only the return code is compared.
    for (const Case &c : cases) {
	ASSERT_EQ(Eval({S("binary"), S("format"), S(c.format), S("1")}), c.code)
		<< c.format;
	if (c.result) {
	    EXPECT_EQ(Result(), c.result) << c.format;
	}
    }
    ASSERT_EQ(Eval({S("binary"), S("format"), S("x100000X*")}), QOR_OK);
    int n;
    Qor_GetByteArrayFromObj(Qor_GetObjResult(interp), &n);
    // The length is the furthest position reached, not the final cursor: x100000 moves forward and
    // X* goes back to the start, yet 100000 bytes remain.
    EXPECT_EQ(n, 100000);
}

}  // namespace
