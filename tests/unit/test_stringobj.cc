// String values: character counts and indexing, ranges, length changes,
// appends and their growth, character-array forms, duplication, the index
// syntax and the shared-value panics.
#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Tests string values through their C calls and through the record behind them. Val keeps a value
// alive for the length of a test, and Rep opens its record, so that cached counts, capacities and
// the character array can be checked beside the public answers. Order matters throughout:
// counting, indexing or asking for characters can give a plain value its record, and asking for
// the text can rebuild a dropped string form, so fields are checked before a call that would
// change them. Hex makes raw bytes readable in failure messages.
std::string
Hex(const std::string &s)
{
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
	if (c >= 0x20 && c < 0x7F) {
	    out += (char) c;
	} else {
	    std::snprintf(buf, sizeof buf, "\\x%02X", c);
	    out += buf;
	}
    }
    return "\"" + out + "\"";
}


// Null for a value without the string type, such as a fresh one, so a test must be sure of the
// type before it reads a field.
String *
Rep(Qor_Obj *objPtr)
{
    return objPtr->typePtr == &qorStringType ? QorStringRepPtr(objPtr) : nullptr;
}

// An owned value for one test.
struct Val {
    Qor_Obj *o;
    // Takes a reference of its own. With a new value that is the sole reference, which the
    // modifying calls need, as they panic on a shared value.
    explicit Val(Qor_Obj *objPtr) : o(objPtr) { Qor_IncrRefCount(o); }
    // Passes the size along, so a NUL inside the text does not cut it short.
    explicit Val(const std::string &s)
	    : Val(Qor_NewStringObj(s.data(), (int) s.size())) {}
    ~Val() { Qor_DecrRefCount(o); }
    // A copied holder would drop the same reference twice.
    Val(const Val &) = delete;
    Val &operator=(const Val &) = delete;
    operator Qor_Obj *() const { return o; }
    Qor_Obj *operator->() const { return o; }
};

TEST(StringObj, NewAndSet)
{
    struct Case { const char *bytes; int length; std::string want; };
    const Case cases[] = {
	{"hello", -1, "hello"},
	{"hello", 3, "hel"},
	{"a\0b", 3, std::string("a\0b", 3)},
	{"", -1, ""},
	{nullptr, 5, ""},		// none counts as empty
	{"xyz", 0, ""},
    };
    for (const Case &c : cases) {
	Val v(Qor_NewStringObj(c.bytes, c.length));
	EXPECT_EQ(Str(v), c.want) << (c.bytes ? c.bytes : "(none)") << " " << c.length;
	EXPECT_EQ(v->typePtr, nullptr);
	// Empty values share one static buffer, so the pointer itself is compared, not just the text.
	if (c.want.empty()) {
	    EXPECT_EQ(v->bytes, qorEmptyStringRep);
	}
	// Setting replaces both forms, also from the value's own text.
	Qor_GetUnicode(v);
	Qor_SetStringObj(v, "\xC3\xA9t\xC3\xA9", -1);
	EXPECT_EQ(Str(v), "\xC3\xA9t\xC3\xA9");
	EXPECT_EQ(v->typePtr, nullptr);
	// The source lies inside the buffer being replaced. Of the 5 bytes, skipping the two-byte
	// first character leaves 3: "t" and the last character.
	Qor_SetStringObj(v, v->bytes + 2, 3);
	EXPECT_EQ(Str(v), "t\xC3\xA9");
	Qor_SetStringObj(v, nullptr, 0);
	EXPECT_EQ(v->bytes, qorEmptyStringRep);
    }
}

TEST(StringObj, LengthAndCharacters)
{
    struct Case {
	std::string text;
	std::vector<int> chars;
	bool needsArray;	// indexing needs the character array
    };
    // Some literals are split before "b" because a hex escape would otherwise take that letter as
    // another digit.
    const Case cases[] = {
	{"", {}, false},
	{"abc", {'a', 'b', 'c'}, false},
	{"\xC3\xA9", {0xE9}, true},
	{"a\xC3\xA9\xE2\x82\xAC" "b", {'a', 0xE9, 0x20AC, 'b'}, true},
	{"a\xC0\x80" "b", {'a', 0, 'b'}, true},
	// Malformed bytes are single-byte characters: no array needed.
	{"\xE2\x82", {0xE2, 0x82}, false},
	{"\x80\xBF", {0x80, 0xBF}, false},
	{"x\xC3\xA9\xC3", {'x', 0xE9, 0xC3}, true},
    };
    for (const Case &c : cases) {
	Val v(c.text);
	ASSERT_EQ(Qor_GetCharLength(v), (int) c.chars.size()) << Hex(c.text);
	for (size_t i = 0; i < c.chars.size(); i++) {
	    EXPECT_EQ(Qor_GetUniChar(v, (int) i), c.chars[i])
		    << Hex(c.text) << " index " << i;
	}
	// Indexes outside the value give 0, the same answer as a real NUL character, so the caller
	// must check the range to tell them apart.
	EXPECT_EQ(Qor_GetUniChar(v, -1), 0) << Hex(c.text);
	EXPECT_EQ(Qor_GetUniChar(v, (int) c.chars.size()), 0) << Hex(c.text);
	ASSERT_NE(Rep(v), nullptr);
	// Must come before Qor_GetUnicodeFromObj, which fills the array regardless. When the count
	// equals the byte length, as with "\xE2\x82" (2 and 2), an index is a byte offset and no array
	// is needed.
	EXPECT_EQ(Rep(v)->hasUnicode != 0, c.needsArray) << Hex(c.text);
	EXPECT_EQ(Str(v), c.text);

	int count = -1;
	Qor_UniChar *u = Qor_GetUnicodeFromObj(v, &count);
	ASSERT_EQ(count, (int) c.chars.size()) << Hex(c.text);
	for (int i = 0; i < count; i++) {
	    EXPECT_EQ(u[i], c.chars[i]) << Hex(c.text) << " index " << i;
	}
	// The array ends with a zero character that the count leaves out.
	EXPECT_EQ(u[count], 0);
    }
}

TEST(StringObj, GetRange)
{
    struct Case { std::string text; int first, last; std::string want; };
    const Case cases[] = {
	{"hello", 1, 3, "ell"},
	{"hello", 0, 0, "h"},
	{"hello", -5, 100, "hello"},		// clamped to the value
	{"hello", 3, 2, ""},
	{"a\xC3\xA9\xE2\x82\xAC" "b", 1, 2, "\xC3\xA9\xE2\x82\xAC"},
	{"a\xC3\xA9\xE2\x82\xAC" "b", 2, 3, "\xE2\x82\xAC" "b"},
	{"\xC3\xA9\xC3\xA9\xC3\xA9", 1, 1, "\xC3\xA9"},
	{"a\xC0\x80" "b", 1, 1, "\xC0\x80"},
	{"", 0, 0, ""},
    };
    for (const Case &c : cases) {
	Val v(c.text);
	// Both ends are character indexes and inclusive: 1..2 of the four-character row covers a
	// two-byte and a three-byte character, so 5 bytes come back.
	Val r(Qor_GetRange(v, c.first, c.last));
	EXPECT_EQ(Str(r), c.want)
		<< Hex(c.text) << " " << c.first << ".." << c.last;
	// Counts the expected bytes afresh, so a wrong count stored in the new value would show.
	EXPECT_EQ(Qor_GetCharLength(r), Qor_NumUtfChars(c.want.c_str(),
		(int) c.want.size())) << Hex(c.text);
    }
    // An ASCII range comes back already counted.
    Val v(std::string("abcdef"));
    Val r(Qor_GetRange(v, 2, 4));
    ASSERT_NE(Rep(r), nullptr);
    EXPECT_EQ(Rep(r)->numChars, 3);
}

TEST(StringObj, SetObjLength)
{
    // On the string form.
    Val a(std::string("hello world"));
    // Stores a count of 11, which the cut to 5 has to replace.
    Qor_GetCharLength(a);
    Qor_SetObjLength(a, 5);
    EXPECT_EQ(Str(a), "hello");
    EXPECT_EQ(Qor_GetCharLength(a), 5);
    Qor_SetObjLength(a, 8);
    // Growing makes room but leaves the new bytes to the caller, here offsets 5 to 7.
    std::memcpy(a->bytes + 5, "!!!", 3);
    EXPECT_EQ(Str(a), "hello!!!");
    EXPECT_GE(Rep(a)->allocated, 8);

    // A value with only a character array.
    const Qor_UniChar chars[] = {0xE9, 'x', 0x20AC, 'y'};
    Val u(Qor_NewUnicodeObj(chars, 4));
    ASSERT_EQ(u->bytes, nullptr);
    // Without a string form the length is in characters: 2 keeps two characters, which make 3
    // bytes.
    Qor_SetObjLength(u, 2);
    EXPECT_EQ(u->bytes, nullptr);
    EXPECT_EQ(Str(u), "\xC3\xA9x");
    // Str just built the bytes. Dropping them makes the next call work on the array again.
    Qor_InvalidateStringRep(u);
    Qor_SetObjLength(u, 0);
    EXPECT_EQ(u->typePtr, &qorStringType);
    EXPECT_EQ(Rep(u)->hasUnicode, 1);
    EXPECT_EQ(Qor_GetCharLength(u), 0);
    EXPECT_EQ(Str(u), "");

    // The attempting form reports instead of panicking.
    Val b(std::string("abc"));
    EXPECT_EQ(Qor_AttemptSetObjLength(b, -1), 0);
    EXPECT_EQ(Qor_AttemptSetObjLength(b, 2), 1);
    EXPECT_EQ(Str(b), "ab");
    Val big(Qor_NewUnicodeObj(chars, 2));
    // A refused request must leave the value as it was, as the next two checks show.
    EXPECT_EQ(Qor_AttemptSetObjLength(big, QOR_STRING_MAXCHARS), 0);
    EXPECT_EQ(Qor_GetCharLength(big), 2);
    EXPECT_EQ(Str(big), "\xC3\xA9x");
}

TEST(StringObj, AppendsGrowGeometrically)
{
    Val v(Qor_NewObj());
    std::set<int> capacities;
    std::string want;
    for (int i = 0; i < 100000; i++) {
	char c = (char) ('a' + i % 26);
	Qor_AppendToObj(v, &c, 1);
	want += c;
	// Reading the field relies on the append having given the value its record.
	capacities.insert(Rep(v)->allocated);
    }
    EXPECT_EQ(Str(v), want);
    // Doubling: a handful of distinct capacities, not one per append.
    EXPECT_LE(capacities.size(), 20u);
    EXPECT_GE(Rep(v)->allocated, 100000);
    EXPECT_LE(Rep(v)->allocated, 2 * 100000);

    // The character array grows the same way.
    const Qor_UniChar e = 0xE9;
    Val u(Qor_NewUnicodeObj(&e, 1));
    std::set<int> maxChars;
    for (int i = 0; i < 10000; i++) {
	Qor_AppendUnicodeToObj(u, &e, 1);
	maxChars.insert(Rep(u)->maxChars);
    }
    EXPECT_EQ(Qor_GetCharLength(u), 10001);
    // 10001 characters take 14 doublings (16384).
    EXPECT_LE(maxChars.size(), 16u);
    EXPECT_EQ(Qor_GetUniChar(u, 10000), 0xE9);
}

TEST(StringObj, AppendToEitherForm)
{
    struct Case {
	const char *name;
	bool startWithArray;
	std::string start, append, want;
	int wantChars;
    };
    // In the malformed row the stray bytes E2 and 82 become characters of their own, and each is
    // written back as two bytes: C3 A2 and C2 82. With the first character that makes 3.
    const Case cases[] = {
	{"bytes to bytes", false, "abc", "d\xC3\xA9", "abcd\xC3\xA9", 5},
	{"bytes to array", true, "\xC3\xA9\xE2\x82\xAC", "x\xC3\xA9",
		"\xC3\xA9\xE2\x82\xAC" "x\xC3\xA9", 4},
	{"malformed to array", true, "\xC3\xA9", "\xE2\x82",
		"\xC3\xA9\xC3\xA2\xC2\x82", 3},
	{"to empty", false, "", "z", "z", 1},
    };
    for (const Case &c : cases) {
	Val v(c.start);
	if (c.startWithArray) {
	    Qor_GetUnicode(v);
	}
	Qor_AppendToObj(v, c.append.data(), (int) c.append.size());
	if (c.startWithArray) {
	    // Appending to the array drops the string form and its recorded capacity. This is checked
	    // before Str below, which would build the bytes again.
	    EXPECT_EQ(v->bytes, nullptr) << c.name;
	    EXPECT_EQ(Rep(v)->allocated, 0) << c.name;
	}
	EXPECT_EQ(Qor_GetCharLength(v), c.wantChars) << c.name;
	EXPECT_EQ(Hex(Str(v)), Hex(c.want)) << c.name;
    }
}

// Regression: a string form invalidated from outside left its old capacity
// recorded, and a later append wrote through the missing buffer.
TEST(StringObj, AppendAfterOutsideInvalidation)
{
    Val v(std::string("hello world"));
    Qor_GetUnicode(v);
    Qor_InvalidateStringRep(v);
    // The bytes are gone, so this empties the character array, and the append that follows must
    // start from there.
    Qor_SetObjLength(v, 0);
    Qor_AppendToObj(v, "abc", 3);
    EXPECT_EQ(Str(v), "abc");
    EXPECT_EQ(Qor_GetCharLength(v), 3);
}

TEST(StringObj, AppendFromOwnStorage)
{
    // Text from the value's own buffer survives the reallocation.
    Val v(std::string("ab\xC3\xA9"));
    std::string want = "ab\xC3\xA9";
    // The value doubles in each round, from 4 bytes to 1024 after eight, so the source buffer has
    // to move while it is being read.
    for (int i = 0; i < 8; i++) {
	Qor_AppendToObj(v, v->bytes, v->length);
	want += want;
    }
    EXPECT_EQ(Str(v), want);

    const Qor_UniChar chars[] = {0x20AC, 'q'};
    Val u(Qor_NewUnicodeObj(chars, 2));
    for (int i = 0; i < 6; i++) {
	int n;
	Qor_UniChar *own = Qor_GetUnicodeFromObj(u, &n);
	Qor_AppendUnicodeToObj(u, own, n);
	// Leaves the array as the sole form for the next round.
	Qor_InvalidateStringRep(u);
    }
    EXPECT_EQ(Qor_GetCharLength(u), 2 << 6);
    // The pair repeats 64 times over 128 characters, so odd indexes hold 'q' and even ones 0x20AC.
    EXPECT_EQ(Qor_GetUniChar(u, 127), 'q');
    EXPECT_EQ(Qor_GetUniChar(u, 126), 0x20AC);

    Val w(std::string("x\xC3\xA9"));
    Qor_GetCharLength(w);
    // Source and target are one value: its count of 2 has to be read before the append changes it,
    // giving 4.
    Qor_AppendObjToObj(w, w);
    EXPECT_EQ(Str(w), "x\xC3\xA9x\xC3\xA9");
    EXPECT_EQ(Qor_GetCharLength(w), 4);
}

TEST(StringObj, AppendObjToObj)
{
    // Known counts add up without rescanning.
    Val a(std::string("ab\xC3\xA9"));
    Val b(std::string("\xE2\x82\xAC"));
    Qor_GetCharLength(a);
    Qor_GetCharLength(b);
    Qor_AppendObjToObj(a, b);
    // Reads the stored count, 3 + 1, before a call could work it out again.
    EXPECT_EQ(Rep(a)->numChars, 4);
    EXPECT_EQ(Str(a), "ab\xC3\xA9\xE2\x82\xAC");

    // Onto a character array, from a "string" value and a plain one.
    Qor_GetUnicode(a);
    Qor_AppendObjToObj(a, b);
    Val plain(std::string("z\xC3\xA9"));
    Qor_AppendObjToObj(a, plain);
    // 4 characters, 1 from the counted value and 2 from the plain one.
    EXPECT_EQ(Qor_GetCharLength(a), 7);
    EXPECT_EQ(Str(a), "ab\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC" "z\xC3\xA9");

    // An empty value adds nothing and leaves the target alone.
    Val empty(Qor_NewObj());
    Val c(std::string("keep"));
    // The value was never counted, so it has no type yet, and an empty append must not give it
    // one.
    const Qor_ObjType *before = c->typePtr;
    Qor_AppendObjToObj(c, empty);
    EXPECT_EQ(c->typePtr, before);
    EXPECT_EQ(Str(c), "keep");

    Val d(Qor_NewObj());
    // The null pointer ends the argument list; the empty string in the middle does not.
    Qor_AppendStringsToObj(d, "one", " ", "two", "", "\xC3\xA9", (char *) nullptr);
    EXPECT_EQ(Str(d), "one two\xC3\xA9");
}

TEST(StringObj, AppendLimited)
{
    std::string sixty(60, 'x');
    // These texts are 60 bytes long. With a limit of 50, "..." leaves 47 for text. A two-byte
    // character at offset 46 would end at 48, so the cut moves back to 46; one starting at 47
    // allows the full 47.
    std::string straddle46 = std::string(46, 'x') + "\xC3\xA9" + std::string(12, 'y');
    std::string straddle47 = std::string(47, 'x') + "\xC3\xA9" + std::string(11, 'y');
    std::string euro = std::string(46, 'x') + "\xE2\x82\xAC" + std::string(11, 'y');
    // The limit is in bytes and includes the ellipsis, which is "..." when null. A three-byte
    // ellipsis under a limit of 10 leaves 7 bytes of text.
    struct Case {
	std::string text;
	int limit;
	const char *ellipsis;
	std::string want;
    };
    const Case cases[] = {
	{sixty, 50, nullptr, std::string(47, 'x') + "..."},
	{sixty, 60, nullptr, sixty},
	{sixty, 100, nullptr, sixty},
	{straddle46, 50, nullptr, std::string(46, 'x') + "..."},
	{straddle47, 50, nullptr, std::string(47, 'x') + "..."},
	{euro, 50, nullptr, std::string(46, 'x') + "..."},
	{std::string(20, 'a'), 10, "\xE2\x80\xA6", std::string(7, 'a') + "\xE2\x80\xA6"},
	{"abcdef", 5, "", "abcde"},
	{"abcdef", 2, nullptr, ".."},		// even the ellipsis is cut
	{"abcdef", 2, "\xE2\x80\xA6", ""},	// no whole character fits
	{"abcdef", 0, nullptr, ""},
	{"abcdef", -4, nullptr, ""},
    };
    for (const Case &c : cases) {
	// The leading "<" shows that the limit applies to the appended part, not to the whole value;
	// it is taken off again before comparing.
	Val v(std::string("<"));
	Qor_AppendLimitedToObj(v, c.text.data(), (int) c.text.size(), c.limit,
		c.ellipsis);
	std::string got = Str(v).substr(1);
	EXPECT_EQ(Hex(got), Hex(c.want)) << Hex(c.text) << " limit " << c.limit;
	EXPECT_LE((int) got.size(), c.limit < 0 ? 0 : c.limit);
    }
}

TEST(StringObj, UnicodeForms)
{
    // The last 0 lies beyond the count of 4 used first. The NUL at index 1 is a counted character
    // there, but it ends the text when the count is negative.
    const Qor_UniChar chars[] = {'a', 0, 0xE9, 0xFFFF, 0};
    Val v(Qor_NewUnicodeObj(chars, 4));
    // 1 + 2 + 2 + 3 = 8 bytes.
    EXPECT_EQ(Hex(Str(v)), Hex("a\xC0\x80\xC3\xA9\xEF\xBF\xBF"));
    EXPECT_EQ(std::strlen(v->bytes), (size_t) v->length);	// NUL is two bytes
    EXPECT_EQ(Qor_GetCharLength(v), 4);
    EXPECT_EQ(Rep(v)->allocated, v->length);	// regenerated exactly

    // count < 0: up to the NUL character.
    Val w(Qor_NewUnicodeObj(chars, -1));
    EXPECT_EQ(Str(w), "a");
    Qor_SetUnicodeObj(w, chars + 2, 2);
    EXPECT_EQ(Hex(Str(w)), Hex("\xC3\xA9\xEF\xBF\xBF"));
    Qor_SetUnicodeObj(w, chars, 0);
    EXPECT_EQ(w->bytes, qorEmptyStringRep);
    EXPECT_EQ(Qor_GetCharLength(w), 0);

    // Characters appended to a plain string go through its bytes.
    Val x(std::string("ab"));
    Qor_AppendUnicodeToObj(x, chars + 2, 2);
    EXPECT_EQ(Hex(Str(x)), Hex("ab\xC3\xA9\xEF\xBF\xBF"));
    EXPECT_EQ(Qor_GetCharLength(x), 4);
}

TEST(StringObj, Duplicate)
{
    // Not yet counted: the copy is a pure string.
    Val a(std::string("abc"));
    // Gives the value the string type without a count, so its record holds nothing worth copying.
    Qor_ConvertToType(nullptr, a, &qorStringType);
    Val ca(Qor_DuplicateObj(a));
    EXPECT_EQ(ca->typePtr, nullptr);
    EXPECT_EQ(Str(ca), "abc");

    // With a character array: capacity is twice the count at most.
    Val b(std::string("\xC3\xA9\xE2\x82\xAC"));
    Qor_GetUnicode(b);
    EXPECT_EQ(Rep(b)->maxChars, 2);		// a first fill is exact
    Val cb(Qor_DuplicateObj(b));
    ASSERT_NE(Rep(cb), nullptr);
    EXPECT_EQ(Rep(cb)->hasUnicode, 1);
    EXPECT_EQ(Rep(cb)->numChars, 2);
    // Twice the count would be 4, but the source has room for 2, so the copy gets 2.
    EXPECT_EQ(Rep(cb)->maxChars, std::min(4, Rep(b)->maxChars));
    EXPECT_EQ(Rep(cb)->allocated, cb->length);
    // The copy must own its storage: the append may not show in the original.
    Qor_AppendToObj(cb, "z", 1);
    EXPECT_EQ(Str(cb), "\xC3\xA9\xE2\x82\xAC" "z");
    EXPECT_EQ(Str(b), "\xC3\xA9\xE2\x82\xAC");

    // Counted, no array: the copy keeps the count.
    Val c(std::string("hello"));
    Qor_GetCharLength(c);
    Val cc(Qor_DuplicateObj(c));
    ASSERT_NE(Rep(cc), nullptr);
    EXPECT_EQ(Rep(cc)->numChars, 5);
    EXPECT_EQ(Rep(cc)->hasUnicode, 0);
}

TEST(StringObj, Printf)
{
    // Results are made while the table is built. ObjRef holds the new value just long enough for
    // Str to copy its text.
    struct Case { std::string got, want; };
    const Case cases[] = {
	{Str(ObjRef(Qor_ObjPrintf("%s=%d", "key", -42)).get()), "key=-42"},
	{Str(ObjRef(Qor_ObjPrintf("%05.1f|%x|%X", 3.14159, 255, 255)).get()),
		"003.1|ff|FF"},
	{Str(ObjRef(Qor_ObjPrintf("%ld%%", 1234567L)).get()), "1234567%"},
	{Str(ObjRef(Qor_ObjPrintf("[%*d]", 5, 7)).get()), "[    7]"},
	{Str(ObjRef(Qor_ObjPrintf("%.3s|%s", "abcdef", "\xC3\xA9")).get()),
		"abc|\xC3\xA9"},
	{Str(ObjRef(Qor_ObjPrintf("none")).get()), "none"},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(Hex(c.got), Hex(c.want));
    }
    Val v(std::string("n="));
    // The 300-byte argument makes the formatted text long, and it must arrive whole behind the
    // existing "n=".
    Qor_AppendPrintfToObj(v, "%d and %s", 3, std::string(300, 'w').c_str());
    EXPECT_EQ(Str(v), "n=3 and " + std::string(300, 'w'));
}

// An interpreter for one case, so that no message or error code is left over from the case before.
struct InterpHolder {
    Qor_Interp *interp = Qor_CreateInterp();
    ~InterpHolder() { Qor_DeleteInterp(interp); }
    std::string Result() { return Qor_GetStringResult(interp); }
    std::string ErrorCode() {
	Qor_Obj *code = AsInterp(interp)->errorCode;
	// No error code has been set when the field is null.
	return code ? Str(code) : "";
    }
};

TEST(StringObj, IndexSyntax)
{
    const std::string must =
	    "\": must be integer?[+-]integer? or end?[+-]integer?";
    const std::string octal = " (looks like invalid octal number)";
    // end is the index that "end" stands for: with 20, "end-0x10" gives 20 - 16 = 4. An empty
    // error marks a row that must succeed.
    struct Case { std::string text; int end; int want; std::string error; };
    // Spaces may surround an index but not split it: "  3+1" and "end-1 " pass, "end 1" and "3+ 1"
    // fail. Two minus signs add, so "end--2" with end 9 gives 11.
    const Case cases[] = {
	{"end", 9, 9, ""},
	{"end-1", 9, 8, ""},
	{"e", 9, 9, ""},
	{"en", 9, 9, ""},
	{"end+2", 9, 11, ""},
	{"end--2", 9, 11, ""},
	{"end-0x10", 20, 4, ""},
	{"12", 9, 12, ""},
	{"-1", 9, -1, ""},
	{"0x10", 9, 16, ""},
	{"1+2", 9, 3, ""},
	{"5-2", 9, 3, ""},
	{"  3+1", 9, 4, ""},
	{"3+-1", 9, 2, ""},
	{"2147483647+1", 0, INT_MAX, ""},	// saturates, no wrap
	{"end+1", INT_MAX, INT_MAX, ""},
	{"end-", 9, 0, "bad index \"end-" + must},
	{"end 1", 9, 0, "bad index \"end 1" + must},
	{"end-1 ", 9, 8, ""},
	{"endx", 9, 0, "bad index \"endx" + must},
	{"ex", 9, 0, "bad index \"ex" + must},
	{"3+ 1", 9, 0, "bad index \"3+ 1" + must},
	{"3+", 9, 0, "bad index \"3+" + must},
	{"abc", 9, 0, "bad index \"abc" + must},
	{"", 9, 0, "bad index \"" + must},
	{"08", 9, 0, "bad index \"08" + must + octal},
	{"end-08", 9, 0, "bad index \"end-08" + must + octal},
	{" 0o9 ", 9, 0, "bad index \" 0o9 " + must + octal},
    };
    for (const Case &c : cases) {
	InterpHolder h;
	Val v(c.text);
	// No row expects this value, so an index left unwritten fails the comparison.
	int index = -12345;
	int code = QorGetIntForIndex(h.interp, v, c.end, &index);
	if (c.error.empty()) {
	    EXPECT_EQ(code, QOR_OK) << c.text << ": " << h.Result();
	    EXPECT_EQ(index, c.want) << c.text << " end " << c.end;
	    // A second use goes through the cached form.
	    EXPECT_EQ(QorGetIntForIndex(h.interp, v, c.end, &index), QOR_OK);
	    EXPECT_EQ(index, c.want) << c.text << " (cached)";
	} else {
	    EXPECT_EQ(code, QOR_ERROR) << c.text << " gave " << index;
	    EXPECT_EQ(h.Result(), c.error) << c.text;
	    EXPECT_EQ(h.ErrorCode(), "QOR VALUE INDEX") << c.text;
	}
	// Conversion may cache an internal form but must not rewrite the text, spaces included.
	EXPECT_EQ(Str(v), c.text);
    }
    // Without an interpreter only the code is reported.
    Val bad(std::string("nope"));
    int index;
    EXPECT_EQ(QorGetIntForIndex(nullptr, bad, 3, &index), QOR_ERROR);
}

TEST(StringObj, EndOffsetValues)
{
    // offset is relative to the end. The rebuilt text is "end-" followed by the negated offset, so
    // +2 comes back as "end--2" and zero as plain "end".
    struct Case { std::string text; int32_t offset; std::string canonical; };
    const Case cases[] = {
	{"end", 0, "end"},
	{"e", 0, "end"},
	{"end-1", -1, "end-1"},
	{"end+2", 2, "end--2"},
	{"end--3", 3, "end--3"},
	{"end+-2147483648", INT32_MIN, "end-2147483648"},
    };
    for (const Case &c : cases) {
	Val v(c.text);
	ASSERT_EQ(Qor_ConvertToType(nullptr, v, &qorEndOffsetType), QOR_OK) << c.text;
	EXPECT_EQ(v->internalRep.longValue, c.offset) << c.text;
	// Drops the original text so that Str has to rebuild it from the offset alone.
	Qor_InvalidateStringRep(v);
	EXPECT_EQ(Str(v), c.canonical) << c.text;
    }
    InterpHolder h;
    Val v(std::string("3"));
    // This type takes forms of "end" alone, so a plain number is refused, with a message that
    // lists fewer forms.
    EXPECT_EQ(Qor_ConvertToType(h.interp, v, &qorEndOffsetType), QOR_ERROR);
    EXPECT_EQ(h.Result(), "bad index \"3\": must be end?[+-]integer?");
    // -(INT_MIN) does not fit an offset.
    Val w(std::string("end--2147483648"));
    EXPECT_EQ(Qor_ConvertToType(nullptr, w, &qorEndOffsetType), QOR_ERROR);
}

TEST(StringObj, CheckBadOctal)
{
    struct Case { const char *text; bool octal; };
    // The test is on shape, not on whether the digits are valid: "0123" counts as well as "08".
    // Spaces around the number and a sign are allowed, but other characters, as in "09a" or "0 9",
    // rule it out.
    const Case cases[] = {
	{"08", true}, {"0", true}, {" -0o9 ", true}, {"+0O77", true},
	{"0123", true}, {"8", false}, {"0x1g", false}, {"09a", false},
	{"", false}, {"0 9", false},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(QorCheckBadOctal(nullptr, c.text) != 0, c.octal) << Hex(c.text);
    }
    // The hint joins a shared result without disturbing other holders.
    InterpHolder h;
    Val shared(std::string("msg"));
    // The result now has two holders, so the hint has to go into a copy.
    Qor_SetObjResult(h.interp, shared);
    EXPECT_EQ(QorCheckBadOctal(h.interp, "08"), 1);
    EXPECT_EQ(h.Result(), "msg (looks like invalid octal number)");
    EXPECT_EQ(Str(shared), "msg");
}

TEST(StringObjDeathTest, PanicsOnMisuse)
{
    // This style starts the test program anew for a death test instead of carrying on in a forked
    // copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Qor_UniChar ch = 'u';
    // what is the name the panic message gives, which for Qor_AppendToObj is
    // Qor_AppendLimitedToObj. op is a plain function pointer, so the lambdas cannot capture and
    // build their characters themselves.
    struct Case { const char *what; void (*op)(Qor_Obj *); };
    const Case cases[] = {
	{"Qor_SetStringObj", [](Qor_Obj *o) { Qor_SetStringObj(o, "x", 1); }},
	{"Qor_SetObjLength", [](Qor_Obj *o) { Qor_SetObjLength(o, 1); }},
	{"Qor_AttemptSetObjLength",
		[](Qor_Obj *o) { Qor_AttemptSetObjLength(o, 1); }},
	{"Qor_SetUnicodeObj", [](Qor_Obj *o) {
		const Qor_UniChar c = 'u';
		Qor_SetUnicodeObj(o, &c, 1);
	}},
	{"Qor_AppendLimitedToObj", [](Qor_Obj *o) { Qor_AppendToObj(o, "x", 1); }},
	{"Qor_AppendUnicodeToObj", [](Qor_Obj *o) {
		const Qor_UniChar c = 'u';
		Qor_AppendUnicodeToObj(o, &c, 1);
	}},
	{"Qor_AppendStringsToObj", [](Qor_Obj *o) {
		Qor_AppendStringsToObj(o, "x", (char *) nullptr);
	}},
    };
    (void) ch;
    for (const Case &c : cases) {
	Val v(std::string("abc"));
	// The second reference makes the value shared. The call runs in a child process, so the value
	// here stays intact and the reference can be dropped afterwards.
	Qor_IncrRefCount(v);
	EXPECT_DEATH(c.op(v), std::string(c.what) + " called with shared object")
		<< c.what;
	Qor_DecrRefCount(v);
    }
    Val v(std::string("abc"));
    // The expected message is a regular expression, hence the escaped brackets and question mark.
    EXPECT_DEATH(Qor_SetObjLength(v, -3),
	    "Qor_SetObjLength: negative length requested: -3 \\(integer overflow\\?\\)");
    // Sizes beyond a value's limit panic before anything is read.
    const std::string sizeMsg =
	    "max size for a Qor value \\(2147483647 bytes\\) exceeded";
    // 3 + 2147483646 bytes exceeds the limit. The source is just "x", so the panic has to come
    // before the copy.
    EXPECT_DEATH(Qor_AppendToObj(v, "x", INT_MAX - 1), sizeMsg);
    EXPECT_DEATH(Qor_SetObjLength(v, INT_MAX), sizeMsg);
    // The attempting form answers 0 for the same size that panics above.
    EXPECT_EQ(Qor_AttemptSetObjLength(v, INT_MAX), 0);
    const Qor_UniChar two[] = {'a', 'b'};
    Val u(Qor_NewUnicodeObj(two, 2));
    // Two characters are present, so the total is one above the limit.
    EXPECT_DEATH(Qor_AppendUnicodeToObj(u, two, QOR_STRING_MAXCHARS - 1),
	    "max length for a Qor unicode value \\(2147483637 chars\\) exceeded");
    EXPECT_DEATH(Qor_SetObjLength(u, INT_MAX),
	    "max length for a Qor unicode value \\(2147483637 chars\\) exceeded");
}

}  // namespace
