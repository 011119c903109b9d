// Lists: parsing list text, quoting elements, the canonical string form,
// record sharing, modification, index paths, splitting, merging and
// concatenation of words.
#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Strings = std::vector<std::string>;


// Builds a list value from plain strings. The holders vector keeps each element referenced until
// the list exists, while objv carries the bare pointers that Qor_NewListObj takes. No string form
// is given, so a later Str() has to write the text from the elements.
ObjRef
ListOf(const Strings &elems)
{
    std::vector<ObjRef> holders;
    std::vector<Qor_Obj *> objv;
    for (const auto &e : elems) {
	holders.push_back(NewText(e));
	objv.push_back(holders.back().get());
    }
    return ObjRef(Qor_NewListObj((int) objv.size(), objv.data()));
}

// Reads the elements back as strings. The argument must parse as a list, and reading it can change
// its internal type to a list, so checks that need the earlier type or a missing string form have
// to run before this call.
Strings
ElementsOf(Qor_Obj *list)
{
    int objc;
    Qor_Obj **objv;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, list, &objc, &objv));
    Strings out;
    for (int i = 0; i < objc; i++) {
	out.push_back(Str(objv[i]));
    }
    return out;
}

// Formats elements for failure messages only. Nothing is escaped, so {"a", "b c"} shows as ["a",
// "b c"] and no elements show as [].
std::string
Show(const Strings &v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) {
	out += (i ? ", \"" : "\"") + v[i] + "\"";
    }
    return out + "]";
}

// Gives each test its own interpreter, so results and error codes cannot leak from one test into
// the next. Suites declared with plain TEST use calls that need no interpreter, or pass null for
// it.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    std::string Result() { return Qor_GetStringResult(interp); }
    std::string ErrorCode() {
	Qor_Obj *code = AsInterp(interp)->errorCode;
	// The error code pointer is null when none has been set, and this reads as an empty string.
	return code ? Str(code) : "";
    }

    Qor_Interp *interp = nullptr;
};

// ---------------------------------------------------------------- parsing

struct ParseCase {
    // A std::string rather than a C string, so that a case can hold an embedded NUL byte when it
    // is built with an explicit length.
    std::string text;
    Strings elems;
};

TEST_F(ListTest, ParsesElements)
{
    // Grouping only starts at the front of a word: "{b c}" is one element, but "x{y z}" splits at
    // the space into "x{y" and "z}". Backslashes are replaced in bare and quoted words, while in
    // "{a \} b}" the backslash stays in the element and only stops the brace from closing it.
    const ParseCase cases[] = {
	{"", {}},
	{"   \t\n ", {}},
	{"a b c", {"a", "b", "c"}},
	{" a   b ", {"a", "b"}},
	{"a {b c} \"d e\" f\\ g", {"a", "b c", "d e", "f g"}},
	{"{}", {""}},
	{"{} \"\"", {"", ""}},
	{"{a {b} c}", {"a {b} c"}},
	{"{a \\} b}", {"a \\} b"}},		// escaped brace does not count
	{"{\\n}", {"\\n"}},			// braced elements are literal
	{"\"a\\tb\"", {"a\tb"}},
	{"\"{\"", {"{"}},			// braces mean nothing in quotes
	{"a\\x41b", {"aAb"}},
	{"x{y z}", {"x{y", "z}"}},		// braces inside a bare word
	{"a\"b c", {"a\"b", "c"}},
	{"a\\\n  b", {"a b"}},			// backslash-newline is one unit
	{"a\vb\fc\rd", {"a", "b", "c", "d"}},
	{std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
	{"#x y", {"#x", "y"}},
	{"a\\", {"a\\"}},
    };
    for (const auto &c : cases) {
	ObjRef list = NewText(c.text);
	int objc;
	Qor_Obj **objv;
	// ASSERT, because the loop below reads objc and objv, which are only filled in on success.
	ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(interp, list.get(), &objc,
		&objv)) << "input: \"" << c.text << "\": " << Result();
	Strings got;
	for (int i = 0; i < objc; i++) {
	    got.push_back(Str(objv[i]));
	}
	EXPECT_EQ(c.elems, got) << "input: \"" << c.text << "\"\nexpected "
		<< Show(c.elems) << "\nactual   " << Show(got);
    }
}

struct BadCase {
    std::string text;
    std::string message;
    std::string code;
};

// Each failure is checked three ways: the exact message, the error code words, and the value
// itself, which must come out of the failed conversion unchanged.
TEST_F(ListTest, MalformedTextGetsExactError)
{
    // Longer than the piece of junk that a message quotes. For "{x}" followed by these 30 letters
    // only the first 20, "abcdefghijklmnopqrst", are shown. Shorter junk ends at white space, so
    // "{a}bc d" reports "bc".
    const std::string letters30 = "abcdefghijklmnopqrstuvwxyzABCD";
    const BadCase cases[] = {
	{"{a", "unmatched open brace in list", "QOR VALUE LIST BRACE"},
	{"x {a {b}", "unmatched open brace in list", "QOR VALUE LIST BRACE"},
	{"{a\\}", "unmatched open brace in list", "QOR VALUE LIST BRACE"},
	{"\"a", "unmatched open quote in list", "QOR VALUE LIST QUOTE"},
	{"\"a\\\"", "unmatched open quote in list", "QOR VALUE LIST QUOTE"},
	{"{a}b",
	 "list element in braces followed by \"b\" instead of space",
	 "QOR VALUE LIST JUNK"},
	{"{a}bc d",
	 "list element in braces followed by \"bc\" instead of space",
	 "QOR VALUE LIST JUNK"},
	{"\"a\"b",
	 "list element in quotes followed by \"b\" instead of space",
	 "QOR VALUE LIST JUNK"},
	{"{x}" + letters30,
	 "list element in braces followed by \"" + letters30.substr(0, 20)
		 + "\" instead of space",
	 "QOR VALUE LIST JUNK"},
    };
    for (const auto &c : cases) {
	ObjRef list = NewText(c.text);
	int length = -1;
	// The conversion is attempted here, and the checks of type and text below depend on it having
	// failed first.
	EXPECT_EQ(QOR_ERROR, Qor_ListObjLength(interp, list.get(), &length))
		<< "input: " << c.text;
	EXPECT_EQ(c.message, Result()) << "input: " << c.text;
	EXPECT_EQ(c.code, ErrorCode()) << "input: " << c.text;
	// The value keeps its old forms.
	EXPECT_EQ(nullptr, list->typePtr) << "input: " << c.text;
	EXPECT_EQ(c.text, Str(list.get()));
	// Without an interpreter the error is silent.
	EXPECT_EQ(QOR_ERROR, Qor_ListObjLength(nullptr, list.get(), &length));
    }
}

// An empty value answers every list query made here without getting a list record, so typePtr is
// null at the start and still null after the last query.
TEST_F(ListTest, EmptyListNeedsNoConversion)
{
    ObjRef empty(Qor_NewListObj(0, nullptr));
    EXPECT_EQ(nullptr, empty->typePtr);
    EXPECT_EQ("", Str(empty.get()));
    int length = -1;
    EXPECT_EQ(QOR_OK, Qor_ListObjLength(nullptr, empty.get(), &length));
    EXPECT_EQ(0, length);
    int objc = -1;
    // A non-null marker that is never dereferenced. The null check below then proves that the call
    // stored null itself instead of leaving the variable alone. The same trick is used for elem.
    Qor_Obj **objv = reinterpret_cast<Qor_Obj **>(1);
    EXPECT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, empty.get(), &objc, &objv));
    EXPECT_EQ(0, objc);
    EXPECT_EQ(nullptr, objv);
    Qor_Obj *elem = reinterpret_cast<Qor_Obj *>(1);
    EXPECT_EQ(QOR_OK, Qor_ListObjIndex(nullptr, empty.get(), 0, &elem));
    EXPECT_EQ(nullptr, elem);
    EXPECT_EQ(nullptr, empty->typePtr);
}

// An index out of range is not an error for Qor_ListObjIndex: it returns QOR_OK with a null
// element. With three elements, 0 to 2 are valid, and 3 is the first one past the end.
TEST_F(ListTest, IndexOutsideGivesNoElement)
{
    ObjRef list = NewText("a b c");
    const struct { int index; const char *want; } cases[] = {
	{-1, nullptr}, {0, "a"}, {2, "c"}, {3, nullptr}, {1 << 30, nullptr},
    };
    for (const auto &c : cases) {
	// Starts as null, so an index that should find an element fails the ASSERT_NE below if nothing
	// is stored.
	Qor_Obj *elem = nullptr;
	ASSERT_EQ(QOR_OK, Qor_ListObjIndex(interp, list.get(), c.index, &elem));
	if (c.want == nullptr) {
	    EXPECT_EQ(nullptr, elem) << "index " << c.index;
	} else {
	    ASSERT_NE(nullptr, elem) << "index " << c.index;
	    EXPECT_EQ(c.want, Str(elem)) << "index " << c.index;
	}
    }
}

TEST(ListCount, EstimateCoversElements)
{
    const struct { std::string text; int want; } cases[] = {
	{"", 0}, {"a b c", 3}, {" a ", 1}, {" \t\n", 0}, {"a", 1},
	{"{a b} c", 3}, {"a  \n  b", 2}, {"a\\ b", 2},
    };
    for (const auto &c : cases) {
	const char *end = nullptr;
	EXPECT_EQ(c.want, QorMaxListLength(c.text.data(), (int) c.text.size(),
		&end)) << "input: \"" << c.text << "\"";
	// The end pointer is one past the last byte, even when trailing white space follows the last
	// word.
	EXPECT_EQ(c.text.data() + c.text.size(), end);
	// A length of -1 means that the text runs to its NUL, and a null end pointer is accepted.
	EXPECT_EQ(c.want, QorMaxListLength(c.text.c_str(), -1, nullptr));
    }
}

// ---------------------------------------------------------------- quoting

TEST(ListQuoting, CanonicalFormOfEachElement)
{
    // {elements} -> canonical text
    const struct { Strings elems; std::string text; } cases[] = {
	{{"a b"}, "{a b}"},
	{{"a}b"}, "a\\}b"},
	{{"a{b"}, "a\\{b"},
	{{"a]"}, "a\\]"},
	{{"a\"b"}, "a\\\"b"},
	{{"a]{b}"}, "a\\]{b}"},			// braces kept when escaping
	{{"#x"}, "{#x}"},
	{{"y", "#x"}, "y #x"},
	{{"#x y"}, "{#x y}"},
	{{"#x}"}, "\\#x\\}"},
	{{""}, "{}"},
	{{"a", "", "b"}, "a {} b"},
	{{"a\\"}, "a\\\\"},
	{{"a\\\nb"}, "a\\\\\\nb"},
	{{"a\tb\nc"}, "{a\tb\nc}"},
	{{"{a"}, "\\{a"},
	{{"{a}"}, "{{a}}"},
	{{"\"a"}, "{\"a}"},
	{{"$x"}, "{$x}"},
	{{"a\\{"}, "{a\\{}"},
	{{"a\\b"}, "{a\\b}"},
	{{"}{"}, "\\}\\{"},
	{{"a}\tb"}, "a\\}\\tb"},
	{{"[x] y"}, "{[x] y}"},
	// A backslash before a broken UTF-8 sequence must not swallow the
	// closing brace.
	{{"{\\\xC3}"}, "{{\\\xC3}}"},
	{{"{\\\xE2\x82}"}, "{{\\\xE2\x82}}"},
	{{"plain", "words"}, "plain words"},
    };
    // Braces are the usual choice for an element with special characters, and backslashes take
    // over where braces cannot work. "a}b" is unbalanced and becomes a\}b, and "a\" would escape
    // its own closing brace and becomes a\\. A leading "#" is quoted only in the first element, so
    // {"y", "#x"} stays y #x.
    for (const auto &c : cases) {
	ObjRef list = ListOf(c.elems);
	EXPECT_EQ(c.text, Str(list.get()))
		<< "elements " << Show(c.elems);
	// Read after Str() has written the text, when the record must say that its string form came
	// from its elements.
	EXPECT_EQ(1, QorListRepPtr(list.get())->canonicalFlag);
	// A separate value made from the expected text, so the parser has to recover the elements
	// without help from the original list.
	ObjRef back = NewText(c.text);
	EXPECT_EQ(c.elems, ElementsOf(back.get()))
		<< "canonical text: " << c.text;

	// Merge writes the same text from plain strings.
	std::vector<const char *> argv;
	// Qor_Merge takes NUL-terminated strings and would see an element with an embedded NUL cut
	// short, so such a case must skip the comparison.
	bool hasNul = false;
	for (const auto &e : c.elems) {
	    argv.push_back(e.c_str());
	    hasNul |= e.find('\0') != std::string::npos;
	}
	if (!hasNul) {
	    // The merged text is a new block that the caller releases with Qor_Free.
	    char *merged = Qor_Merge((int) argv.size(), argv.data());
	    EXPECT_EQ(c.text, merged) << "merged " << Show(c.elems);
	    Qor_Free(merged);
	}
    }
}

// Scanning an element proposes flags, and the caller may add its own before converting.
// QOR_DONT_USE_BRACES forces backslashes and also escapes balanced braces, so "a]{b}" becomes
// a\]\{b\} here but a\]{b} in canonical text. The empty element is still written as {}, since
// nothing else could stand for it.
TEST(ListQuoting, ConvertFlagsChooseTheForm)
{
    // Element, flags passed to the converter, text written.
    const struct { std::string elem; int flags; std::string text; } cases[] = {
	{"a b", 0, "{a b}"},
	{"a b", QOR_DONT_USE_BRACES, "a\\ b"},
	{"a]{b}", QOR_DONT_USE_BRACES, "a\\]\\{b\\}"},
	{"#a", 0, "{#a}"},
	{"#a", QOR_DONT_QUOTE_HASH, "#a"},
	{"#a b", QOR_DONT_USE_BRACES, "\\#a\\ b"},
	{"#a b", QOR_DONT_USE_BRACES | QOR_DONT_QUOTE_HASH, "#a\\ b"},
	{"", QOR_DONT_USE_BRACES, "{}"},
	{"x\ty\r\v\f", QOR_DONT_USE_BRACES, "x\\ty\\r\\v\\f"},
	{"$;[\"", QOR_DONT_USE_BRACES, "\\$\\;\\[\\\""},
    };
    for (const auto &c : cases) {
	int flags = 0;
	// The scan does not know about c.flags yet, so its size has to be an upper bound for whichever
	// form those flags select.
	int size = Qor_ScanElement(c.elem.c_str(), &flags);
	// One extra byte leaves room for the terminating NUL. The 0x7f filler makes the last check
	// meaningful, because a zero at position n can only have been written by the converter.
	std::string buf((size_t) size + 1, '\x7f');
	int n = Qor_ConvertElement(c.elem.c_str(), buf.data(), flags | c.flags);
	EXPECT_LE(n, size) << "element \"" << c.elem << "\"";
	EXPECT_EQ(c.text, buf.substr(0, (size_t) n))
		<< "element \"" << c.elem << "\" flags " << c.flags;
	EXPECT_EQ('\0', buf[(size_t) n]);
    }
}

// Any list of strings, random bytes included, survives canonical text and
// parsing back; the size the scanner reports is never exceeded.
TEST(ListQuoting, RandomRoundTrip)
{
    // A fixed seed makes every run use the same lists, so a failure can be repeated.
    std::mt19937 rng(20261220);
    const std::string specials = "{}[]$;\"\\# \t\n\v\f\r\0ax";
    for (int trial = 0; trial < 20000; trial++) {
	// Between 0 and 5 elements of 0 to 8 bytes each, so empty lists and empty elements turn up
	// often.
	Strings elems(rng() % 6);
	for (auto &e : elems) {
	    size_t len = rng() % 9;
	    for (size_t i = 0; i < len; i++) {
		// About two bytes in three come from the special characters and the rest can have any
		// value, which also yields NUL bytes and broken UTF-8.
		e.push_back(rng() % 3 ? specials[rng() % specials.size()]
			: (char) (rng() & 0xFF));
	    }
	}
	ObjRef list = ListOf(elems);
	std::string text = Str(list.get());
	ObjRef back = NewText(text);
	ASSERT_EQ(elems, ElementsOf(back.get()))
		<< "canonical text: \"" << text << "\"";

	for (const auto &e : elems) {
	    // Each element is also converted on its own with every combination of the two flags, since
	    // whole-list text only exercises the converter's default choices.
	    for (int flags : {0, QOR_DONT_USE_BRACES, QOR_DONT_QUOTE_HASH,
		    QOR_DONT_USE_BRACES | QOR_DONT_QUOTE_HASH}) {
		int conv = 0;
		// The counted variants take a length, so an element with NUL bytes is scanned and written
		// in full.
		int size = Qor_ScanCountedElement(e.data(), (int) e.size(), &conv);
		std::string buf((size_t) size + 1, '\0');
		int n = Qor_ConvertCountedElement(e.data(), (int) e.size(),
			buf.data(), conv | flags);
		ASSERT_LE(n, size) << "element \"" << e << "\"";
		// Drops the unused tail, because the reported size is only an upper bound and leftover
		// zero bytes would be parsed as part of the element.
		buf.resize((size_t) n);
		// A leading "#" left unquoted only reads back as a later element.
		ObjRef one = NewText((flags & QOR_DONT_QUOTE_HASH) ? "x " + buf : buf);
		Strings want = {e};
		// The text was given a leading "x" word in this case, so the expected list needs the same
		// first element.
		if (flags & QOR_DONT_QUOTE_HASH) {
		    want.insert(want.begin(), "x");
		}
		ASSERT_EQ(want, ElementsOf(one.get()))
			<< "written \"" << buf << "\" flags " << flags;
	    }
	}
    }
}

TEST(ListQuoting, NeedSpaceBeforeNextElement)
{
    const struct { std::string text; int want; } cases[] = {
	{"", 0}, {"a", 1}, {"a ", 0}, {"a\\ ", 1}, {"{", 0}, {"a {", 0},
	{"a{", 1}, {"{{", 0}, {"a\t", 0}, {"}", 1},
    };
    for (const auto &c : cases) {
	EXPECT_EQ(c.want, QorNeedSpace(c.text.data(),
		c.text.data() + c.text.size())) << "text \"" << c.text << "\"";
    }
}

// Elements are quoted by their place in the innermost sublist: "#a" comes first and is braced,
// while "#e" follows "d" and stays bare. An empty element and an empty sublist both come out as
// {}.
TEST(ListQuoting, DStringElementsAndSublists)
{
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Qor_DStringAppendElement(&ds, "#a");
    Qor_DStringAppendElement(&ds, "b c");
    Qor_DStringStartSublist(&ds);
    Qor_DStringAppendElement(&ds, "d");
    Qor_DStringAppendElement(&ds, "#e");
    Qor_DStringEndSublist(&ds);
    Qor_DStringAppendElement(&ds, "");
    Qor_DStringStartSublist(&ds);
    Qor_DStringEndSublist(&ds);
    EXPECT_EQ("{#a} {b c} {d #e} {} {}",
	    std::string(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds)));
    // An element taken from the string itself survives the growth.
    for (int i = 0; i < 8; i++) {
	// The source is the buffer that is being appended to, and growing it may move it. The whole
	// current text goes in as one quoted element, so each pass adds exactly one to the count and
	// eight passes turn 5 into 13.
	Qor_DStringAppendElement(&ds, Qor_DStringValue(&ds));
    }
    ObjRef list = NewText(Qor_DStringValue(&ds));
    int length = 0;
    EXPECT_EQ(QOR_OK, Qor_ListObjLength(nullptr, list.get(), &length));
    EXPECT_EQ(5 + 8, length);
    Qor_DStringFree(&ds);
}

// ---------------------------------------------------------------- string form

TEST_F(ListTest, ParsedTextKeptUntilModified)
{
    ObjRef list = NewText(" a   b ");
    int length;
    ASSERT_EQ(QOR_OK, Qor_ListObjLength(interp, list.get(), &length));
    EXPECT_EQ(&qorListType, list->typePtr);
    EXPECT_EQ(" a   b ", Str(list.get()));
    // Zero, because the text " a   b " came from outside and is not what the elements would
    // produce.
    EXPECT_EQ(0, QorListRepPtr(list.get())->canonicalFlag);
    ObjRef c = NewText("c");
    ASSERT_EQ(QOR_OK, Qor_ListObjAppendElement(interp, list.get(), c.get()));
    // Must be checked before the Str() below, which builds the string form again.
    EXPECT_EQ(nullptr, list->bytes);
    EXPECT_EQ("a b c", Str(list.get()));
    EXPECT_EQ(1, QorListRepPtr(list.get())->canonicalFlag);
}

// Replaces both the text and the old internal form of an unshared value, down to the case where
// the new list is empty.
TEST_F(ListTest, SetListObjReplacesForms)
{
    ObjRef v = NewText("x y z");
    Qor_Obj *objv[2];
    ObjRef a = NewText("p q"), b = NewText("r");
    objv[0] = a.get();
    objv[1] = b.get();
    Qor_SetListObj(v.get(), 2, objv);
    EXPECT_EQ("{p q} r", Str(v.get()));
    // Elements taken from the value itself stay alive.
    Qor_Obj **own;
    int n;
    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, v.get(), &n, &own));
    // The pointer own + 1 lies inside the very record that this call replaces, so "r" has to be
    // referenced by the new record before the old one is released.
    Qor_SetListObj(v.get(), 1, own + 1);
    EXPECT_EQ("r", Str(v.get()));
    // With no elements the value becomes a plain empty one with no list record, as with
    // Qor_NewListObj(0, nullptr).
    Qor_SetListObj(v.get(), 0, nullptr);
    EXPECT_EQ(nullptr, v->typePtr);
    EXPECT_EQ("", Str(v.get()));
}

// Lists nested far deeper than the native stack allows, in text and in
// values, are parsed, written and freed without recursion.
TEST_F(ListTest, DeepNesting)
{
    const int depth = 100000;
    std::string text(depth, '{');
    text += "x";
    text += std::string(depth, '}');
    ObjRef list = NewText(text);
    Qor_Obj *elem = nullptr;
    ASSERT_EQ(QOR_OK, Qor_ListObjIndex(interp, list.get(), 0, &elem));
    ASSERT_NE(nullptr, elem);
    // Only the outer pair of braces is stripped. The element keeps 99999 braces on each side of
    // the "x", which makes 199999 bytes.
    EXPECT_EQ((size_t) 2 * (depth - 1) + 1, (size_t) elem->length);

    ObjRef open = NewText(std::string(depth, '{'));
    int length;
    // The scan has to run through all 100000 open braces before it can tell that none is closed.
    EXPECT_EQ(QOR_ERROR, Qor_ListObjLength(interp, open.get(), &length));
    EXPECT_EQ("unmatched open brace in list", Result());

    // Each level is a one-element list, so every string form is "x".
    Qor_Obj *x = Qor_NewStringObj("x", 1);
    ObjRef nested(Qor_NewListObj(1, &x));
    for (int i = 1; i < depth; i++) {
	Qor_Obj *inner = nested.get();
	// The new list takes its reference to inner while nested still holds one, so the assignment
	// can drop the old reference without freeing the level below. The finished chain is released
	// at the end of the test, and this exercises the freeing of deep values.
	nested = ObjRef(Qor_NewListObj(1, &inner));
    }
    EXPECT_EQ("x", Str(nested.get()));
}

// A missing string form before and after the conversion shows that the elements came directly from
// the dictionary entries. Keys and values alternate in the order in which they were put.
TEST_F(ListTest, DictionaryConvertsWithoutText)
{
    ObjRef dict(Qor_NewDictObj());
    const Strings pairs = {"k", "v", "b c", "{x}", "k2", ""};
    for (size_t i = 0; i < pairs.size(); i += 2) {
	ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, dict.get(),
		NewText(pairs[i]).get(), NewText(pairs[i + 1]).get()));
    }
    ASSERT_EQ(nullptr, dict->bytes);
    EXPECT_EQ(pairs, ElementsOf(dict.get()));
    EXPECT_EQ(&qorListType, dict->typePtr);
    EXPECT_EQ(nullptr, dict->bytes);
    // Str() writes the text for the first time here, as an ordinary canonical list.
    EXPECT_EQ("k v {b c} {{x}} k2 {}", Str(dict.get()));

    ObjRef empty(Qor_NewDictObj());
    // With any string form gone, the length has to come from the dictionary itself and not from
    // empty text.
    Qor_InvalidateStringRep(empty.get());
    int n = -1;
    ASSERT_EQ(QOR_OK, Qor_ListObjLength(nullptr, empty.get(), &n));
    EXPECT_EQ(0, n);
}

// ---------------------------------------------------------------- modifying

TEST_F(ListTest, ReplaceClampsPositions)
{
    const struct { int first, count; Strings insert; Strings want; } cases[] = {
	{-5, 0, {"x"}, {"x", "a", "b", "c", "d"}},
	{10, 0, {"x"}, {"a", "b", "c", "d", "x"}},
	{1, 100, {}, {"a"}},
	{1, 2, {"x", "y", "z"}, {"a", "x", "y", "z", "d"}},
	{0, 4, {}, {}},
	{2, -3, {"x"}, {"a", "b", "x", "c", "d"}},
	{3, 0x7fffffff, {"x"}, {"a", "b", "c", "x"}},
	{0, 1, {"p", "q", "r", "s", "t", "u", "v", "w", "y", "z"},
	 {"p", "q", "r", "s", "t", "u", "v", "w", "y", "z", "b", "c", "d"}},
    };
    for (const auto &c : cases) {
	// Each case runs twice. A duplicate shares the list record, so the second run forces the
	// replacement to copy the record instead of editing it in place.
	for (bool shared : {false, true}) {
	    ObjRef list = ListOf({"a", "b", "c", "d"});
	    ObjRef dup;
	    if (shared) {
		dup = ObjRef(Qor_DuplicateObj(list.get()));
		ASSERT_EQ(2, QorListRepPtr(list.get())->refCount);
	    }
	    // Has to stay alive through the replacement, because objv points into its record.
	    ObjRef ins = ListOf(c.insert);
	    int n;
	    Qor_Obj **objv;
	    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, ins.get(), &n, &objv));
	    ASSERT_EQ(QOR_OK, Qor_ListObjReplace(interp, list.get(), c.first,
		    c.count, n, objv));
	    EXPECT_EQ(c.want, ElementsOf(list.get()))
		    << "first " << c.first << " count " << c.count
		    << " shared " << shared;
	    if (shared) {
		// The duplicate must still see the original four elements.
		EXPECT_EQ(Strings({"a", "b", "c", "d"}), ElementsOf(dup.get()));
	    }
	}
    }
}

TEST_F(ListTest, ReplaceOnEmptyAndText)
{
    ObjRef empty = NewText("");
    // Removing nothing and inserting nothing leaves an empty value as it is, without a list
    // record.
    EXPECT_EQ(QOR_OK, Qor_ListObjReplace(interp, empty.get(), 0, 0, 0, nullptr));
    EXPECT_EQ(nullptr, empty->typePtr);
    ObjRef a = NewText("a");
    Qor_Obj *objv[] = {a.get()};
    EXPECT_EQ(QOR_OK, Qor_ListObjReplace(interp, empty.get(), 0, 0, 1, objv));
    EXPECT_EQ(Strings{"a"}, ElementsOf(empty.get()));

    ObjRef bad = NewText("{x");
    EXPECT_EQ(QOR_ERROR, Qor_ListObjReplace(interp, bad.get(), 0, 0, 1, objv));
    EXPECT_EQ("unmatched open brace in list", Result());
    EXPECT_EQ("{x", Str(bad.get()));

    // A value both removed and inserted survives.
    ObjRef list = ListOf({"a", "b"});
    Qor_Obj **elems;
    int n;
    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, list.get(), &n, &elems));
    Qor_Obj *first = elems[0];
    // The list's record holds the only reference to "a", and this call removes both elements while
    // inserting "a" again. The inserted value must be referenced before the removed ones are
    // released.
    EXPECT_EQ(QOR_OK, Qor_ListObjReplace(interp, list.get(), 0, 2, 1, &first));
    EXPECT_EQ(Strings{"a"}, ElementsOf(list.get()));
}

// Counts changes of capacity over 100000 appends. Doubling needs about 17 steps to get that far,
// so a limit of 20 allows some slack but rules out growth by a fixed amount.
TEST_F(ListTest, AppendGrowsGeometricallyAndCopiesShared)
{
    ObjRef list(Qor_NewObj());
    ObjRef elem = NewText("e");
    int reallocations = 0;
    int lastMax = 0;
    for (int i = 0; i < 100000; i++) {
	ASSERT_EQ(QOR_OK, Qor_ListObjAppendElement(interp, list.get(), elem.get()));
	int maxElems = QorListRepPtr(list.get())->maxElemCount;
	if (maxElems != lastMax) {
	    reallocations++;
	    lastMax = maxElems;
	}
    }
    EXPECT_LE(reallocations, 20) << "capacity " << lastMax;
    // One reference for each of the 100000 slots and one for the elem holder.
    EXPECT_EQ(100001, elem->refCount);

    ObjRef dup(Qor_DuplicateObj(list.get()));
    EXPECT_EQ(QorListRepPtr(list.get()), QorListRepPtr(dup.get()));
    ObjRef extra = NewText("z");
    // The record has two users at this point, so the append must give list a copy of its own and
    // leave dup as the sole owner of the old record.
    ASSERT_EQ(QOR_OK, Qor_ListObjAppendElement(interp, list.get(), extra.get()));
    int n1, n2;
    Qor_ListObjLength(nullptr, list.get(), &n1);
    Qor_ListObjLength(nullptr, dup.get(), &n2);
    EXPECT_EQ(100001, n1);
    EXPECT_EQ(100000, n2);
    EXPECT_NE(QorListRepPtr(list.get()), QorListRepPtr(dup.get()));
    EXPECT_EQ(1, QorListRepPtr(dup.get())->refCount);
}

// Regression: appending a list to itself read its moved slots after the
// record had been reallocated.
TEST_F(ListTest, AppendListToItself)
{
    // In the second case one element is removed at 0 and the original four are inserted there, so
    // "a b c d" becomes a b c d followed by the remaining b c d. LIST_MAX as the position is
    // clamped to the end.
    const struct { std::string text; int first; int count; Strings want; } cases[] = {
	{"a b", LIST_MAX, 0, {"a", "b", "a", "b"}},
	{"a b c d", 0, 1, {"a", "b", "c", "d", "b", "c", "d"}},
	{"a b c", 1, 0, {"a", "a", "b", "c", "b", "c"}},
    };
    for (const auto &c : cases) {
	ObjRef list = NewText(c.text);
	int n;
	Qor_Obj **objv;
	ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, list.get(), &n, &objv));
	// objv points into the record that is being changed, so its values must be secured before
	// slots move or memory is reallocated.
	ASSERT_EQ(QOR_OK, Qor_ListObjReplace(interp, list.get(), c.first,
		c.count, n, objv));
	EXPECT_EQ(c.want, ElementsOf(list.get())) << "list " << c.text
		<< " first " << c.first << " count " << c.count;
    }
    ObjRef list = NewText("x y");
    ASSERT_EQ(QOR_OK, Qor_ListObjAppendList(interp, list.get(), list.get()));
    EXPECT_EQ("x y x y", Str(list.get()));

    // With spare capacity the slots shift in place under the new values.
    ObjRef grown(Qor_NewObj());
    for (const char *w : {"a", "b", "c", "d", "e"}) {
	ObjRef e = NewText(w);
	ASSERT_EQ(QOR_OK, Qor_ListObjAppendElement(nullptr, grown.get(), e.get()));
    }
    // Five elements plus five inserted ones fit in ten slots, so the next replacement needs no
    // larger record and takes the in-place path.
    ASSERT_GE(QorListRepPtr(grown.get())->maxElemCount, 10);
    int n;
    Qor_Obj **objv;
    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, grown.get(), &n, &objv));
    // Elements 1 to 4 move up by five to make room at position 1, although those slots are also
    // part of the source. The source must still read as a b c d e.
    ASSERT_EQ(QOR_OK, Qor_ListObjReplace(interp, grown.get(), 1, 0, n, objv));
    EXPECT_EQ("a a b c d e b c d e", Str(grown.get()));
}

// A malformed value fails both as the list to append and as the target, and a malformed target
// keeps its text.
TEST_F(ListTest, AppendListAndErrors)
{
    ObjRef list = NewText("a b");
    ObjRef more = NewText("c {d e}");
    ASSERT_EQ(QOR_OK, Qor_ListObjAppendList(interp, list.get(), more.get()));
    EXPECT_EQ("a b c {d e}", Str(list.get()));

    ObjRef bad = NewText("\"x");
    EXPECT_EQ(QOR_ERROR, Qor_ListObjAppendList(interp, list.get(), bad.get()));
    EXPECT_EQ("unmatched open quote in list", Result());
    EXPECT_EQ(QOR_ERROR, Qor_ListObjAppendElement(interp, bad.get(), list.get()));
    EXPECT_EQ("\"x", Str(bad.get()));
}

TEST_F(ListTest, ModifyingSharedValuePanics)
{
    ObjRef list = ListOf({"a"});
    // A second reference makes the value shared. Every modifying call must refuse it, because the
    // other holder would see the change.
    ObjRef other(list.get());
    Qor_Obj *objv[] = {list.get()};
    // gtest runs the statement in a child process, so the panic does not end the test and the
    // value is still intact for the checks that follow.
    EXPECT_DEATH(Qor_SetListObj(list.get(), 1, objv),
	    "Qor_SetListObj called with shared object");
    EXPECT_DEATH(Qor_ListObjAppendElement(nullptr, list.get(), list.get()),
	    "Qor_ListObjAppendElement called with shared object");
    EXPECT_DEATH(Qor_ListObjAppendList(nullptr, list.get(), list.get()),
	    "Qor_ListObjAppendList called with shared object");
    // Even a replacement that would change nothing panics, so the check for sharing comes before
    // any shortcut.
    EXPECT_DEATH(Qor_ListObjReplace(nullptr, list.get(), 0, 0, 0, nullptr),
	    "Qor_ListObjReplace called with shared object");
    EXPECT_DEATH(QorListObjSetElement(nullptr, list.get(), 0, list.get()),
	    "QorListObjSetElement called with shared object");
}

TEST_F(ListTest, SetElementInPlace)
{
    ObjRef list = NewText("a b c");
    ObjRef x = NewText("x");
    // An index equal to the length is an error here, whereas the lset functions below treat it as
    // an append. The failing cases run first, so the list is still "a b c" when the valid one is
    // reached.
    const struct { int index; int code; } cases[] = {
	{-1, QOR_ERROR}, {3, QOR_ERROR}, {1, QOR_OK},
    };
    for (const auto &c : cases) {
	EXPECT_EQ(c.code, QorListObjSetElement(interp, list.get(), c.index,
		x.get())) << "index " << c.index;
	if (c.code == QOR_ERROR) {
	    EXPECT_EQ("list index out of range", Result());
	    EXPECT_EQ("QOR OPERATION LSET BADINDEX", ErrorCode());
	}
    }
    // The string form is left to the caller.
    EXPECT_EQ("a b c", Str(list.get()));
    // Without this call Str() would go on returning the stale "a b c".
    Qor_InvalidateStringRep(list.get());
    EXPECT_EQ("a x c", Str(list.get()));

    ObjRef empty = NewText("");
    EXPECT_EQ(QOR_ERROR, QorListObjSetElement(interp, empty.get(), 0, x.get()));
    EXPECT_EQ("list index out of range", Result());

    // The duplicate shares the record, so setting an element has to copy that record first, and
    // the duplicate keeps its "a".
    ObjRef dup(Qor_DuplicateObj(list.get()));
    ASSERT_EQ(QOR_OK, QorListObjSetElement(interp, list.get(), 0, x.get()));
    Qor_InvalidateStringRep(list.get());
    EXPECT_EQ("x x c", Str(list.get()));
    EXPECT_EQ(Strings({"a", "x", "c"}), ElementsOf(dup.get()));
}

// ---------------------------------------------------------------- index paths

// Index values for a path; hold keeps them alive.
void
Indexes(const Strings &idx, std::vector<ObjRef> &hold, std::vector<Qor_Obj *> &objv)
{
    for (const auto &s : idx) {
	hold.push_back(NewText(s));
	// This stores the object's address, not that of the ObjRef, so it stays valid when hold grows
	// and moves its entries.
	objv.push_back(hold.back().get());
    }
}

TEST_F(ListTest, LindexWalksPaths)
{
    // list text, index arguments, result ("!" + message on error)
    const struct { std::string list; Strings idx; std::string want; } cases[] = {
	{"a {b c}", {"1", "0"}, "b"},
	{"a {b c}", {"1 0"}, "b"},
	{"a {b c}", {"end"}, "b c"},
	{"a {b c}", {"end-1"}, "a"},
	{"a b", {"5"}, ""},
	{"a b", {"-1"}, ""},
	{"a b", {}, "a b"},
	{"a b", {""}, "a b"},
	{"a {b {c d}}", {"1 1 0"}, "c"},
	{"a b", {"5", "x"}, "!bad index \"x\": must be integer?[+-]integer? "
		"or end?[+-]integer?"},
	{"a b", {"x"}, "!bad index \"x\": must be integer?[+-]integer? "
		"or end?[+-]integer?"},
	{"a {b", {"0"}, "!unmatched open brace in list"},
	{"a {{b}c}", {"1", "0"},
	 "!list element in braces followed by \"c\" instead of space"},
    };
    // The path "1 1 0" on "a {b {c d}}" goes through "b {c d}" and "c d" to "c". An index out of
    // range gives an empty result, but later indexes are still checked, which is why {"5", "x"}
    // reports the bad "x".
    for (const auto &c : cases) {
	ObjRef list = NewText(c.list);
	std::vector<ObjRef> hold;
	std::vector<Qor_Obj *> objv;
	Indexes(c.idx, hold, objv);
	// A single argument may be one index or a whole path such as "1 0", and QorLindexList accepts
	// both. Several arguments, or none, go to QorLindexFlat with one index each.
	Qor_Obj *res = objv.size() == 1
		? QorLindexList(interp, list.get(), objv[0])
		: QorLindexFlat(interp, list.get(), (int) objv.size(), objv.data());
	// A null result means failure, with the message left in the interpreter.
	std::string got = res ? Str(res) : "!" + Result();
	EXPECT_EQ(c.want, got) << "list \"" << c.list << "\" path " << Show(c.idx);
	if (res) {
	    // The result comes with a reference that the caller must give up.
	    Qor_DecrRefCount(res);
	}
    }
}

TEST_F(ListTest, LindexPathIsTheListItself)
{
    // "1 0" read at 1 gives "0", and "0" at 0 gives "0".
    ObjRef list = NewText("1 0");
    // One object serves as both value and path, so the path's elements must stay readable while
    // the same object is walked as the list.
    Qor_Obj *res = QorLindexList(interp, list.get(), list.get());
    ASSERT_NE(nullptr, res);
    EXPECT_EQ("0", Str(res));
    Qor_DecrRefCount(res);
}

// An index equal to the length appends, and a larger one is an error. In the case {"2", "0"} on "a
// b", position 2 adds a new empty element and index 0 then appends X inside it, giving "a b X".
TEST_F(ListTest, LsetWalksPaths)
{
    const struct { std::string list; Strings idx; std::string want; } cases[] = {
	{"a b c", {"1"}, "a X c"},
	{"a b c", {"3"}, "a b c X"},
	{"a b c", {"end"}, "a b X"},
	{"a b c", {"4"}, "!list index out of range"},
	{"a b c", {"-1"}, "!list index out of range"},
	{"a {b c} d", {"1", "0"}, "a {X c} d"},
	{"a {b c} d", {"1 1"}, "a {b X} d"},
	{"a {b c} d", {"1", "2"}, "a {b c X} d"},
	{"a b", {"2", "0"}, "a b X"},
	{"a {b c}", {"1", "3"}, "!list index out of range"},
	{"a b", {"0", "x"}, "!bad index \"x\": must be integer?[+-]integer? "
		"or end?[+-]integer?"},
	{"a {b", {"0"}, "!unmatched open brace in list"},
	{"", {"0"}, "X"},
	{"a b", {}, "X"},
    };
    for (const auto &c : cases) {
	for (bool shared : {false, true}) {
	    ObjRef list = NewText(c.list);
	    ObjRef other;
	    if (shared) {
		// The second holder makes the value shared, so the change has to be made on a copy.
		other = list;
	    }
	    std::string before = Str(list.get());
	    ObjRef value = NewText("X");
	    std::vector<ObjRef> hold;
	    std::vector<Qor_Obj *> objv;
	    Indexes(c.idx, hold, objv);
	    Qor_Obj *res = objv.size() == 1
		    ? QorLsetList(interp, list.get(), objv[0], value.get())
		    : QorLsetFlat(interp, list.get(), (int) objv.size(),
			    objv.data(), value.get());
	    std::string got = res ? Str(res) : "!" + Result();
	    EXPECT_EQ(c.want, got) << "list \"" << c.list << "\" path "
		    << Show(c.idx) << " shared " << shared;
	    if (shared) {
		// Other holders keep the old value.
		EXPECT_EQ(before, Str(other.get()));
		// An empty path replaces the whole value and returns the new one, so comparing the result
		// with the list says something only when there is at least one index.
		if (res && !c.idx.empty()) {
		    EXPECT_NE(list.get(), res);
		}
	    } else if (res && !c.idx.empty()) {
		// An unshared list is changed in place, and the same object is returned.
		EXPECT_EQ(list.get(), res);
	    }
	    if (res) {
		Qor_DecrRefCount(res);
	    }
	}
    }
}

// A nested element shared by two records must not change in the other.
TEST_F(ListTest, LsetLeavesSharedRecordsAlone)
{
    ObjRef list = NewText("a {b c}");
    int n;
    // Turns the text into a list record first, so that the copy below is taken from an existing
    // record.
    Qor_ListObjLength(nullptr, list.get(), &n);
    ObjRef copy(QorListObjCopy(nullptr, list.get()));
    ObjRef path = NewText("1 0");
    ObjRef value = NewText("X");
    // Neither the list nor its copy is shared as a value, but both records refer to the same "b c"
    // element. That element must be duplicated before X is stored in it.
    Qor_Obj *res = QorLsetList(interp, list.get(), path.get(), value.get());
    ASSERT_NE(nullptr, res);
    EXPECT_EQ("a {X c}", Str(res));
    EXPECT_EQ("a {b c}", Str(copy.get()));
    Qor_DecrRefCount(res);
}

TEST_F(ListTest, ErrorCodeWordsAreListElements)
{
    // The null pointer ends the argument list, while the empty string in the middle counts as a
    // word and is written as {}.
    Qor_SetErrorCode(interp, "QOR", "a b", "", "x{", nullptr);
    Qor_Obj *code = AsInterp(interp)->errorCode;
    ASSERT_NE(nullptr, code);
    EXPECT_EQ("QOR {a b} {} x\\{", Str(code));
    EXPECT_EQ(Strings({"QOR", "a b", "", "x{"}), ElementsOf(code));
}

// ---------------------------------------------------------------- split

TEST_F(ListTest, SplitListIntoOneBlock)
{
    const struct { std::string text; Strings want; std::string error; } cases[] = {
	{"a {b c} \"d e\" f\\ g", {"a", "b c", "d e", "f g"}, ""},
	{"", {}, ""},
	{"  ", {}, ""},
	{"x\\tz {}", {"x\tz", ""}, ""},
	{"{a}b", {}, "list element in braces followed by \"b\" instead of space"},
	{"\"a", {}, "unmatched open quote in list"},
    };
    for (const auto &c : cases) {
	int argc = -1;
	const char **argv = nullptr;
	int code = Qor_SplitList(interp, c.text.c_str(), &argc, &argv);
	if (!c.error.empty()) {
	    EXPECT_EQ(QOR_ERROR, code) << "input: " << c.text;
	    EXPECT_EQ(c.error, Result()) << "input: " << c.text;
	    EXPECT_EQ(-1, argc);
	    continue;
	}
	ASSERT_EQ(QOR_OK, code) << "input: " << c.text << ": " << Result();
	// Copies the strings out, because argv and the text it points to are gone after Qor_Free.
	Strings got(argv, argv + argc);
	EXPECT_EQ(c.want, got) << "input: " << c.text;
	// The array has one extra entry, a null pointer after the last element.
	EXPECT_EQ(nullptr, argv[argc]);
	Qor_Free(argv);
    }
}

// ---------------------------------------------------------------- concat

TEST(ListConcat, JoinsTrimmedWords)
{
    const struct { Strings words; std::string want; } cases[] = {
	{{}, ""},
	{{"", ""}, ""},
	{{" a ", " b\\ "}, "a b\\ "},
	{{"a", "", "b"}, "a b"},
	{{"\t\na b\n", "c"}, "a b c"},
	{{"x\\\t\n", "y"}, "x\\\t y"},
	{{"   "}, ""},
    };
    for (const auto &c : cases) {
	std::vector<const char *> argv;
	std::vector<ObjRef> hold;
	std::vector<Qor_Obj *> objv;
	for (const auto &w : c.words) {
	    argv.push_back(w.c_str());
	    hold.push_back(NewText(w));
	    objv.push_back(hold.back().get());
	}
	// The string and the value versions must agree on every case, including the one with no words
	// at all.
	char *joined = Qor_Concat((int) argv.size(), argv.data());
	EXPECT_EQ(c.want, joined) << "words " << Show(c.words);
	Qor_Free(joined);
	ObjRef res(Qor_ConcatObj((int) objv.size(), objv.data()));
	EXPECT_EQ(c.want, Str(res.get())) << "words " << Show(c.words);
    }
}

TEST(ListConcat, PureListsJoinWithoutText)
{
    ObjRef a = ListOf({"a b", "c"});
    ObjRef empty = NewText("");
    ObjRef b = ListOf({"d"});
    // The empty values must be skipped without forcing the others into text.
    Qor_Obj *objv[] = {empty.get(), a.get(), empty.get(), b.get()};
    ObjRef res(Qor_ConcatObj(4, objv));
    EXPECT_EQ(&qorListType, res->typePtr);
    // Without a string form, the result must have been built from the element arrays.
    EXPECT_EQ(nullptr, res->bytes);
    EXPECT_EQ(Strings({"a b", "c", "d"}), ElementsOf(res.get()));
    // The first list is untouched.
    EXPECT_EQ(Strings({"a b", "c"}), ElementsOf(a.get()));

    // A list keeping non-canonical text is joined as text.
    ObjRef text = NewText(" x  y ");
    int n;
    // Gives the value a list record while it keeps its own spacing, so having the list type is not
    // enough to qualify for joining by elements.
    Qor_ListObjLength(nullptr, text.get(), &n);
    Qor_Obj *mixed[] = {text.get(), b.get()};
    ObjRef res2(Qor_ConcatObj(2, mixed));
    // Only the outer spaces are trimmed. The double space between x and y shows that the original
    // text was used.
    EXPECT_EQ("x  y d", Str(res2.get()));
}

// ---------------------------------------------------------------- lines

TEST(ListLines, EachElementGetsItsLine)
{
    ObjRef list = NewText("a\n{b\nc}\n\n  d e");
    int lines[6] = {0, 0, 0, 0, 0, 0};
    QorListLines(list.get(), 10, 6, lines, nullptr);
    const int want[6] = {10, 11, 14, 14, 14, 14};
    for (int i = 0; i < 6; i++) {
	EXPECT_EQ(want[i], lines[i]) << "element " << i;
    }
}

// A continuation line (an escaped newline already folded into a space)
// counts as a line, and the element it falls in learns its own offset.
TEST(ListLines, ContinuationOffsetsPassToElements)
{
    ObjRef list = NewText("a {b x} c\nd");
    int offsets[] = {4};
    // Offset 4 is the space between b and x. It must be recorded before QorListLines runs, which
    // counts it as a line and passes it on to the elements.
    QorContinuationsEnter(list.get(), 1, offsets);
    int n;
    Qor_Obj **elems;
    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, list.get(), &n, &elems));
    ASSERT_EQ(4, n);
    int lines[4];
    QorListLines(list.get(), 1, 4, lines, elems);
    const int want[4] = {1, 1, 2, 3};
    for (int i = 0; i < 4; i++) {
	EXPECT_EQ(want[i], lines[i]) << "element " << i;
    }
    ContLineLoc *inner = QorContinuationsGet(elems[1]);
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(1, inner->num);
    // Offsets are relative to the element's own text, which begins at 3, just after the brace: 4 -
    // 3 = 1.
    EXPECT_EQ(1, inner->loc[0]);
    EXPECT_EQ(nullptr, QorContinuationsGet(elems[2]));
}

}
