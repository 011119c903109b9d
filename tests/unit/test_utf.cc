// UTF-8 and characters: encoding, lenient decoding, stepping, counting,
// comparison, case conversion and character classes.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Formats bytes as bracketed hex for comparison and failure messages, so NUL and malformed bytes
// stay visible: "\xC3\xA9" gives "[C3 A9]" and an empty string gives "[]".
std::string
Hex(const std::string &s)
{
    std::string out;
    char buf[8];
    // The unsigned type matters: where char is signed, 0xC3 would reach snprintf as a negative int
    // and print as FFFFFFC3, which would also be cut off by the small buffer.
    for (unsigned char c : s) {
	std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
	out += buf;
    }
    return "[" + out + "]";
}

// An exact-size copy without terminator, so reads past the end trip ASan.
std::unique_ptr<char[]>
Exact(const std::string &s)
{
    // An empty string still gets one byte, left uninitialised because the memcpy then copies
    // nothing. Callers have to pass the length themselves.
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// Reduces a comparison result to -1, 0 or 1, so the tables can state an order without fixing the
// magnitude: 7 gives 1 - 0 = 1 and -7 gives 0 - 1 = -1.
int
Sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(Utf, EncodeCharacters)
{
    struct Case { int ch; std::string bytes; };
    // The rows sit on both sides of the points where the length changes: 0x7F takes one byte and
    // 0x80 two, 0x7FF two and 0x800 three. For 0x20AC the bits split as 0010, 000010 and 101100,
    // giving E2 82 AC.
    const Case cases[] = {
	{0x41, "A"},
	{0x01, "\x01"},
	{0x7F, "\x7F"},
	{0x00, "\xC0\x80"},		// NUL never becomes a zero byte
	{0x80, "\xC2\x80"},
	{0xE9, "\xC3\xA9"},
	{0x7FF, "\xDF\xBF"},
	{0x800, "\xE0\xA0\x80"},
	{0x20AC, "\xE2\x82\xAC"},
	{0xFFFF, "\xEF\xBF\xBF"},
	{-1, "\xEF\xBF\xBD"},		// out of range: U+FFFD
	{0x10000, "\xEF\xBF\xBD"},
	{0x1F600, "\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
	char buf[QOR_UTF_MAX + 1] = {};
	// The returned length, not a terminator, delimits the bytes compared, so a wrong count shows
	// up as well as a wrong byte.
	int n = Qor_UniCharToUtf(c.ch, buf);
	EXPECT_EQ(Hex(std::string(buf, n)), Hex(c.bytes)) << "ch " << c.ch;
    }
}

TEST(Utf, DecodeLeniently)
{
    // Here len is the number of bytes consumed. A sequence that can't be decoded yields its first
    // byte as the character and a length of 1, so a caller stepping by len still moves forward.
    struct Case { std::string bytes; int ch; int len; };
    const Case cases[] = {
	{"A", 0x41, 1},
	{"\xC0\x80", 0x00, 2},
	{"\xC3\xA9z", 0xE9, 2},
	{"\xE2\x82\xAC", 0x20AC, 3},
	{"\xEF\xBF\xBF", 0xFFFF, 3},
	{"\xE2\x82", 0xE2, 1},		// truncated: lead stands for itself
	{"\xE2\x41\xAC", 0xE2, 1},
	{"\xC3", 0xC3, 1},
	{"\xC3\x41", 0xC3, 1},
	{"\x80\x80", 0x80, 1},		// stray continuation
	{"\xF0\x9F\x98\x80", 0xF0, 1},	// four-byte forms are not decoded
	{"\xFF", 0xFF, 1},
    };
    for (const Case &c : cases) {
	// The terminator is what ends a truncated sequence: after E2 82 the decoder finds 00, which is
	// no continuation byte, and falls back to the lead alone.
	std::string s = c.bytes;	// NUL-terminated
	// No row expects 0xDEAD, so a decoder that returned a length without storing a character would
	// fail the check below.
	Qor_UniChar ch = 0xDEAD;
	int len = Qor_UtfToUniChar(s.c_str(), &ch);
	EXPECT_EQ(len, c.len) << Hex(c.bytes);
	EXPECT_EQ(ch, c.ch) << Hex(c.bytes);
	// The inline form agrees with the exported one.
	Qor_UniChar ch2 = 0;
	EXPECT_EQ(QorUtfToUniChar(s.c_str(), &ch2), c.len) << Hex(c.bytes);
	EXPECT_EQ(ch2, c.ch) << Hex(c.bytes);
    }
}

TEST(Utf, CharCompleteAndCount)
{
    // The two expectations are independent. The count covers the whole string, with undecodable
    // bytes counting one each, so E2 82 counts 2. Completeness concerns only the first character,
    // so "ab\xE2" is complete although its last byte is a lone lead.
    struct Case { std::string bytes; int count; bool complete; };
    const Case cases[] = {
	{"", 0, false},
	{"abc", 3, true},
	{"\xC3\xA9", 1, true},
	{"\xC3", 1, false},
	{"\xE2\x82", 2, false},		// truncated three-byte sequence
	{"\xE2\x82\xAC", 1, true},
	{"a\xC3\xA9\xE2\x82\xAC", 3, true},
	{"\x80\x80\xBF", 3, true},
	{"\xF0\x9F\x98\x80", 4, true},
	{"\xC0\x80\xC0\x80", 2, true},
	{"ab\xE2", 3, true},
    };
    for (const Case &c : cases) {
	// With no terminator in this copy, the length argument is the only thing that can stop the
	// functions at the end of the bytes.
	auto p = Exact(c.bytes);
	int n = (int) c.bytes.size();
	EXPECT_EQ(Qor_NumUtfChars(p.get(), n), c.count) << Hex(c.bytes);
	if (n > 0) {
	    EXPECT_EQ(Qor_UtfCharComplete(p.get(), n) != 0, c.complete)
		    << Hex(c.bytes);
	}
	// Up to the NUL gives the same count.
	EXPECT_EQ(Qor_NumUtfChars(c.bytes.c_str(), -1), c.count) << Hex(c.bytes);
    }
}

// Stepping back must retrace stepping forward, also over malformed bytes.
TEST(Utf, StepForwardAndBack)
{
    // No text may contain a zero byte, since the forward walk stops there; the NUL character
    // appears as C0 80 instead. The literal before "b" is split because a hex escape would
    // otherwise take the b as another digit.
    const std::string texts[] = {
	"abc",
	"a\xC3\xA9\xE2\x82\xAC" "b",
	"\xC3\xA9\xA9",			// lead, continuation, stray
	"\x80\x80\x80\x80\x80",
	"\xC3\x80\x80\x80",
	"\xE2\x82\xAC\xAC",
	"\xF0\x9F\x98\x80",
	"x\xC0\x80y",
    };
    for (const std::string &t : texts) {
	std::vector<const char *> bounds;
	const char *start = t.c_str(), *p = start;
	// Records where each character starts. For C3 A9 A9 the bounds are 0 and 2, and p finishes at
	// 3.
	while (*p) {
	    bounds.push_back(p);
	    p = Qor_UtfNext(p);
	}
	// The backward walk starts from p, so its comparisons mean something only if the forward walk
	// ended exactly at the terminator.
	ASSERT_EQ(p, start + t.size()) << Hex(t);
	EXPECT_EQ((int) bounds.size(), Qor_NumUtfChars(start, (int) t.size()))
		<< Hex(t);
	const char *at = p;
	// Testing before decrementing lets the unsigned index reach 0 without wrapping round.
	for (size_t i = bounds.size(); i-- > 0;) {
	    const char *prev = Qor_UtfPrev(at, start);
	    EXPECT_EQ(prev - start, bounds[i] - start)
		    << Hex(t) << " from offset " << (at - start);
	    at = prev;
	}
	// Stepping back from the first byte stays put, so a caller looping backwards has to test for
	// the start itself.
	EXPECT_EQ(Qor_UtfPrev(start, start), start) << Hex(t);
    }
}

TEST(Utf, StepBackFromInsideCharacters)
{
    // Both numbers are byte offsets. In C3 A9 A9 from offset 3, the pair led by C3 ends at 2 and
    // doesn't reach the starting point, so the last A9 is a character of its own and the answer is
    // 2.
    struct Case { std::string bytes; int from; int want; };
    const Case cases[] = {
	{"ab", 0, 0},				// never before the start
	{"\xE2\x82\xAC", 2, 0},		// inside: the character's lead
	{"\xE2\x82\xAC", 1, 0},
	{"x\xC3\xA9", 2, 1},
	{"\xC3\xA9\xA9", 3, 2},		// stray continuation after a pair
	{"\x80\x80\x80\x80", 4, 3},		// no lead within three bytes
	{"\x80\x80", 2, 1},			// walks back to the start
	{"a\x80", 2, 1},
    };
    for (const Case &c : cases) {
	// Where from equals the size, the starting pointer is one past the allocation. Qor_UtfPrev
	// therefore may not read the byte it starts at, nor any byte before the start.
	auto p = Exact(c.bytes);
	EXPECT_EQ(Qor_UtfPrev(p.get() + c.from, p.get()) - p.get(), c.want)
		<< Hex(c.bytes) << " from " << c.from;
    }
}

TEST(Utf, IndexAndFind)
{
    // The characters take 1, 2, 3, 1 and 2 bytes, which puts them at offsets 0, 1, 3, 6 and 7 with
    // the terminator at 9. The é occurs twice so that the first and last searches give different
    // answers.
    const std::string t = "a\xC3\xA9\xE2\x82\xAC" "b\xC3\xA9";	// a é € b é
    const char *s = t.c_str();
    struct At { int index; int offset; int ch; };
    const At ats[] = {
	{0, 0, 'a'}, {1, 1, 0xE9}, {2, 3, 0x20AC}, {3, 6, 'b'}, {4, 7, 0xE9},
	{5, 9, 0}, {50, 9, 0},		// past the end: the terminator
    };
    for (const At &a : ats) {
	EXPECT_EQ(Qor_UtfAtIndex(s, a.index) - s, a.offset) << "index " << a.index;
	EXPECT_EQ(Qor_UniCharAtIndex(s, a.index), a.ch) << "index " << a.index;
    }
    struct Find { int ch; int first; int last; };
    // An offset of -1 stands for a null result. Searching for character 0 finds the terminator at
    // offset 9 rather than failing.
    const Find finds[] = {
	{0xE9, 1, 7}, {'a', 0, 0}, {0x20AC, 3, 3}, {'z', -1, -1}, {0, 9, 9},
    };
    for (const Find &f : finds) {
	const char *first = Qor_UtfFindFirst(s, f.ch);
	const char *last = Qor_UtfFindLast(s, f.ch);
	EXPECT_EQ(first ? first - s : -1, f.first) << "ch " << f.ch;
	EXPECT_EQ(last ? last - s : -1, f.last) << "ch " << f.ch;
    }
}

TEST(Utf, DStringConversions)
{
    const Qor_UniChar chars[] = {'a', 0, 0xE9, 0x20AC, 0xFFFF, 'z'};
    Qor_DString ds;
    Qor_DStringInit(&ds);
    // The prefix shows that the conversion appends: the returned pointer addresses only the new
    // text, while the total length includes the x.
    Qor_DStringAppend(&ds, "x", 1);
    char *utf = Qor_UniCharToUtfDString(chars, 6, &ds);
    EXPECT_EQ(Hex(std::string(utf)),
	    Hex("a\xC0\x80\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBFz"));
    // The six characters take 1 + 2 + 2 + 3 + 3 + 1 = 12 bytes after the one-byte prefix.
    EXPECT_EQ(Qor_DStringLength(&ds), 1 + 12);
    // No zero byte before the terminator, even for the NUL character.
    EXPECT_EQ(std::strlen(Qor_DStringValue(&ds)), 13u);

    // Back again, after an odd-length prefix, with malformed bytes added.
    std::string back = std::string(utf) + "\xE2\x82";
    // The text was copied out of ds beforehand because utf points into its buffer, which the next
    // conversion extends and may move.
    auto p = Exact(back);
    Qor_UniChar *u = Qor_UtfToUniCharDString(p.get(), (int) back.size(), &ds);
    const Qor_UniChar want[] = {'a', 0, 0xE9, 0x20AC, 0xFFFF, 'z', 0xE2, 0x82};
    // Skipping 'a' and the embedded NUL leaves six characters, the last two being the stray bytes
    // E2 and 82, each converted alone.
    ASSERT_EQ(Qor_UniCharLen(u + 2), 6);	// stops at the NUL character
    for (int i = 0; i < 8; i++) {
	EXPECT_EQ(u[i], want[i]) << "char " << i;
    }
    EXPECT_EQ(u[8], 0);
    Qor_DStringFree(&ds);
}

TEST(Utf, CaseConversionNeverGrows)
{
    // The conversions rewrite the caller's buffer and return the new byte length, so a mapping
    // whose encoding is longer than the original can't be applied in place.
    struct Case { std::string in, upper, lower, title; };
    const Case cases[] = {
	{"abc", "ABC", "abc", "Abc"},
	{"hELLO wORLD", "HELLO WORLD", "hello world", "Hello world"},
	{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9",
		"\xC3\x89t\xC3\xA9"},
	// sharp s has no simple upper-case form
	{"\xC3\x9F", "\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},
	// dz digraph: distinct upper and title forms
	{"\xC7\x86x", "\xC7\x84X", "\xC7\x86x", "\xC7\x85x"},
	// dotless i upper-cases to one byte: the text shrinks
	{"\xC4\xB1", "I", "\xC4\xB1", "I"},
	// U+0250 upper-cases to U+2C6F (three bytes): left as it is
	{"\xC9\x90", "\xC9\x90", "\xC9\x90", "\xC9\x90"},
	// Kelvin sign lower-cases to ASCII k
	{"\xE2\x84\xAA", "\xE2\x84\xAA", "k", "\xE2\x84\xAA"},
	// malformed bytes stay
	{"a\xC3\xE2\x82", "A\xC3\xE2\x82", "a\xC3\xE2\x82", "A\xC3\xE2\x82"},
	{"", "", "", ""},
    };
    for (const Case &c : cases) {
	struct Op { const char *name; int (*fn)(char *); const std::string &want; };
	const Op ops[] = {
	    {"upper", Qor_UtfToUpper, c.upper},
	    {"lower", Qor_UtfToLower, c.lower},
	    {"title", Qor_UtfToTitle, c.title},
	};
	for (const Op &op : ops) {
	    // Each operation gets a fresh copy because the previous one has overwritten its own.
	    std::string buf = c.in;
	    int n = op.fn(buf.data());
	    EXPECT_EQ(Hex(std::string(buf.c_str(), n)), Hex(op.want))
		    << op.name << " of " << Hex(c.in);
	    // Checks that a shortened result is terminated again: dotless i becomes "I", so n is 1 and
	    // a NUL has to follow at offset 1. The std::string itself still has its old size.
	    EXPECT_EQ(n, (int) std::strlen(buf.c_str())) << op.name;
	    EXPECT_LE(n, (int) c.in.size()) << op.name;
	}
    }
}

TEST(Utf, CharacterCaseMappings)
{
    // Single characters have no buffer to fit, so mappings may cross encoding lengths here. Title
    // case equals upper case in these rows except for 0x1C4 and 0x1C5, whose title form is 0x1C5.
    struct Case { int ch, upper, lower, title; };
    const Case cases[] = {
	{'a', 'A', 'a', 'A'},
	{'Z', 'Z', 'z', 'Z'},
	{'5', '5', '5', '5'},
	{0xE9, 0xC9, 0xE9, 0xC9},
	{0xFF, 0x178, 0xFF, 0x178},
	{0x130, 0x130, 'i', 0x130},
	{0x1C4, 0x1C4, 0x1C6, 0x1C5},
	{0x1C5, 0x1C4, 0x1C6, 0x1C5},
	{0x3C3, 0x3A3, 0x3C3, 0x3A3},
	{0xDF, 0xDF, 0xDF, 0xDF},
	{0x4E00, 0x4E00, 0x4E00, 0x4E00},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(Qor_UniCharToUpper(c.ch), c.upper) << std::hex << c.ch;
	EXPECT_EQ(Qor_UniCharToLower(c.ch), c.lower) << std::hex << c.ch;
	EXPECT_EQ(Qor_UniCharToTitle(c.ch), c.title) << std::hex << c.ch;
    }
}

TEST(Utf, CharacterClasses)
{
    // One bit per class lets a row list its memberships as a single mask, which the loop tests
    // against the function paired with that bit.
    enum { ALNUM = 1, ALPHA = 2, CONTROL = 4, DIGIT = 8, GRAPH = 16,
	LOWER = 32, PRINT = 64, PUNCT = 128, SPACE = 256, UPPER = 512,
	WORD = 1024 };
    struct Fn { int bit; const char *name; int (*fn)(int); };
    const Fn fns[] = {
	{ALNUM, "alnum", Qor_UniCharIsAlnum}, {ALPHA, "alpha", Qor_UniCharIsAlpha},
	{CONTROL, "control", Qor_UniCharIsControl},
	{DIGIT, "digit", Qor_UniCharIsDigit}, {GRAPH, "graph", Qor_UniCharIsGraph},
	{LOWER, "lower", Qor_UniCharIsLower}, {PRINT, "print", Qor_UniCharIsPrint},
	{PUNCT, "punct", Qor_UniCharIsPunct}, {SPACE, "space", Qor_UniCharIsSpace},
	{UPPER, "upper", Qor_UniCharIsUpper},
	{WORD, "wordchar", Qor_UniCharIsWordChar},
    };
    const int LETTER = ALNUM | ALPHA | GRAPH | PRINT | WORD;
    struct Case { int ch; int classes; };
    const Case cases[] = {
	{'A', LETTER | UPPER},
	{'a', LETTER | LOWER},
	{'5', ALNUM | DIGIT | GRAPH | PRINT | WORD},
	{'_', PUNCT | GRAPH | PRINT | WORD},
	{'!', PUNCT | GRAPH | PRINT},
	{'+', GRAPH | PRINT},
	{' ', SPACE | PRINT},
	{'\t', SPACE | CONTROL},
	{'\v', SPACE | CONTROL},
	{0x00, CONTROL},
	{0x7F, CONTROL},
	{0xE9, LETTER | LOWER},
	{0x1C5, LETTER},			// title case: neither upper nor lower
	{0x0660, ALNUM | DIGIT | GRAPH | PRINT | WORD},	// Arabic-Indic zero
	{0x2160, GRAPH | PRINT},		// letter number, not a digit
	{0x0300, GRAPH | PRINT},		// combining mark
	{0x20AC, GRAPH | PRINT},		// currency symbol
	{0x203F, PUNCT | GRAPH | PRINT | WORD},	// connector punctuation
	{0x00A0, SPACE | PRINT},
	{0x2028, SPACE | PRINT},
	{0x202F, SPACE | PRINT},
	{0x0085, SPACE | CONTROL},
	{0x200B, SPACE | CONTROL},
	{0x180E, SPACE | CONTROL},
	{0x2060, SPACE | CONTROL},
	{0xFEFF, SPACE | CONTROL},
	{0xE000, CONTROL},			// private use
	{0xD800, 0},				// surrogate
	{0x0378, 0},				// unassigned
	{0x4E00, LETTER},
    };
    // Every function is tried on every character, so a class left out of a row is checked as
    // false: the row for 'A' also demands that it is no digit and no space.
    for (const Case &c : cases) {
	for (const Fn &f : fns) {
	    // Both sides are reduced to bool because a predicate may return any non-zero value and the
	    // mask yields the bit itself, such as 512 for UPPER.
	    EXPECT_EQ(f.fn(c.ch) != 0, (c.classes & f.bit) != 0)
		    << f.name << " of U+" << std::hex << c.ch;
	}
    }
}

TEST(Utf, Comparisons)
{
    // The meaning of n depends on the function: characters for ncmp and ncasecmp, bytes for ncmp2,
    // and nothing for casecmp, which gets no length.
    struct Case {
	const char *name;
	std::string a, b;
	unsigned long n;
	int sign;
    };
    const Case cases[] = {
	{"ncmp", "abc", "abd", 3, -1},
	{"ncmp", "abc", "abd", 2, 0},
	{"ncmp", "\xC3\xA9", "f", 1, 1},
	{"ncmp", "\xC0\x80", "\x01", 1, -1},	// NUL is the smallest code
	{"ncmp", "ab", "abc", 3, -1},
	{"ncmp", "\xE2\x82\xAC", "\xE2\x82\xAC", 5, 0},
	{"ncasecmp", "ABC", "abc", 3, 0},
	{"ncasecmp", "\xC3\x89", "\xC3\xA9", 1, 0},
	{"ncasecmp", "a", "B", 1, -1},
	{"ncasecmp", "abcX", "ABCy", 4, -1},
	{"casecmp", "Hello", "hELLO", 0, 0},
	{"casecmp", "abc", "ABCD", 0, -1},
	{"casecmp", "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0, 0},
	{"casecmp", "b", "A", 0, 1},
	// bytes, with the two-byte NUL first
	{"ncmp2", "\xC0\x80", "\x01", 2, -1},
	{"ncmp2", "a\xC0\x80", "a\x01", 3, -1},
	{"ncmp2", "\x01", "\xC0\x80", 2, 1},
	{"ncmp2", "\xC2\x80", "\x7F", 2, 1},
	{"ncmp2", "\xC3\xA9", "\xC3\xA8", 2, 1},
	{"ncmp2", "abc", "abd", 2, 0},
    };
    for (const Case &c : cases) {
	const char *a = c.a.c_str(), *b = c.b.c_str();
	int got;
	// Held as a std::string so that the tests below compare text, not pointers.
	std::string name = c.name;
	if (name == "ncmp") {
	    got = Qor_UtfNcmp(a, b, c.n);
	} else if (name == "ncasecmp") {
	    got = Qor_UtfNcasecmp(a, b, c.n);
	} else if (name == "casecmp") {
	    got = QorUtfCasecmp(a, b);
	} else {
	    // Any name not matched above ends up here, so a new kind of row needs its own branch.
	    // Plain byte order would put C0 80 after 01; the rows require it to come first.
	    got = QorpUtfNcmp2(a, b, c.n);
	}
	EXPECT_EQ(Sign(got), c.sign)
		<< c.name << " " << Hex(c.a) << " " << Hex(c.b) << " n " << c.n;
    }
}

TEST(Utf, CharacterArrays)
{
    // abc and abC differ only in case, and abd has a greater third character. The zero at the end
    // is for Qor_UniCharLen; the comparisons get a count.
    const Qor_UniChar abc[] = {'a', 'b', 0xE9, 0};
    const Qor_UniChar abC[] = {'a', 'B', 0xC9, 0};
    const Qor_UniChar abd[] = {'a', 'b', 0xEA, 0};
    EXPECT_EQ(Qor_UniCharLen(abc), 3);
    EXPECT_EQ(Sign(Qor_UniCharNcmp(abc, abd, 3)), -1);
    EXPECT_EQ(Qor_UniCharNcmp(abc, abd, 2), 0);
    EXPECT_NE(Qor_UniCharNcmp(abc, abC, 3), 0);
    EXPECT_EQ(Qor_UniCharNcasecmp(abc, abC, 3), 0);
    // 0xC9 folds to 0xE9, which is still below 0xEA, so abd stays greater with case ignored.
    EXPECT_EQ(Sign(Qor_UniCharNcasecmp(abd, abC, 3)), 1);
}

}  // namespace
