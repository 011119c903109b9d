// The script parser: token shapes of commands and words, "{*}" splitting,
// comments, backslash sequences, error types, messages and positions,
// completeness, and deep nesting.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A compact picture of the tokens: one entry per token, the type letter,
// the component count and the source text.
std::string
Describe(const Qor_Parse &parse)
{
    // "set a" comes out as "S1'set' T0'set' S1'a' T0'a'", and a parse without tokens as the empty
    // string. The expected strings in the tables below follow this form, so a change here means
    // changing them too.
    std::string out;
    for (int i = 0; i < parse.numTokens; i++) {
	const Qor_Token &t = parse.tokenPtr[i];
	if (i) {
	    out += ' ';
	}
	switch (t.type) {
	case QOR_TOKEN_WORD: out += 'W'; break;
	case QOR_TOKEN_SIMPLE_WORD: out += 'S'; break;
	case QOR_TOKEN_TEXT: out += 'T'; break;
	case QOR_TOKEN_BS: out += 'B'; break;
	case QOR_TOKEN_COMMAND: out += 'C'; break;
	case QOR_TOKEN_VARIABLE: out += 'V'; break;
	case QOR_TOKEN_EXPAND_WORD: out += 'X'; break;
	default: out += '?'; break;
	}
	out += std::to_string(t.numComponents);
	out += '\'';
	// Token text is a stretch of the script and has no terminator of its own. Appending by size
	// keeps a NUL byte inside it, which the "a\0b" row needs.
	out.append(t.start, (size_t) t.size);
	out += '\'';
    }
    return out;
}

// Escapes control and non-ASCII bytes so that a failure message stays on one line. A backslash is
// passed through as it is, so the result is for reading and can't be turned back into the input.
std::string
Visible(const std::string &s)
{
    std::string out;
    // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative,
    // compare below 0x20 and print as a sign-extended number.
    for (unsigned char c : s) {
	if (c == '\n') {
	    out += "\\n";
	} else if (c < 0x20 || c >= 0x7F) {
	    char buf[8];
	    std::snprintf(buf, sizeof buf, "\\x%02x", c);
	    out += buf;
	} else {
	    out += (char) c;
	}
    }
    return out;
}

// Each test gets a new interpreter, so no result or variable leaks from one test to the next.
// Inside a test the interpreter is shared by all rows of a table, which is why some loops reset
// the result first.
class Parse : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }
    // Copies the text into a std::string, so the value stays valid when a later call changes the
    // interpreter's result.
    std::string Result() { return Qor_GetStringResult(interp); }
    Qor_Interp *interp = nullptr;
};

// ---------------------------------------------------------------------
// Backslash sequences.

struct BackslashCase {
    // A std::string and not a C string, because one input has a NUL byte straight after the
    // backslash.
    std::string src;
    std::string expected;	// UTF-8 bytes written
    // Source bytes used up, the backslash included: 4 for "\x41".
    int read;
};

TEST(Backslash, SequencesDecodeToInternalUtf8)
{
    // Digit scans stop at a fixed count or before the value gets too large. "\x414" takes two
    // digits and leaves the last 4. "\400" would pass octal 377, so only "\40" is read, giving a
    // space and a count of 3. Code points above U+FFFF come out as U+FFFD (ef bf bd), and "\0" as
    // the two bytes c0 80, so a decoded NUL never looks like the end of a string.
    const std::vector<BackslashCase> cases = {
	{"\\a", "\x07", 2}, {"\\b", "\x08", 2}, {"\\f", "\x0c", 2},
	{"\\n", "\n", 2}, {"\\r", "\r", 2}, {"\\t", "\t", 2},
	{"\\v", "\x0b", 2},
	{"\\x41", "A", 4}, {"\\x414", "A", 4}, {"\\x4", "\x04", 3},
	{"\\xg", "x", 2}, {"\\x", "x", 2}, {"\\xff", "\xc3\xbf", 4},
	{"\\u00e9", "\xc3\xa9", 6}, {"\\u00e9f", "\xc3\xa9", 6},
	{"\\u20ac", "\xe2\x82\xac", 6}, {"\\uZ", "u", 2},
	{"\\U1F600", "\xef\xbf\xbd", 7}, {"\\U0041", "A", 6},
	{"\\U000000411", "A", 10}, {"\\U10FFFF", "\xef\xbf\xbd", 8},
	// A sixth digit would pass U+10FFFF, so the scan stops at five.
	{"\\U110000", "\xef\xbf\xbd", 7}, {"\\Uq", "U", 2},
	{"\\101", "A", 4}, {"\\400", " ", 3}, {"\\777", "?", 3},
	{"\\377", "\xc3\xbf", 4}, {"\\0", "\xc0\x80", 2}, {"\\8", "8", 2},
	{"\\\n  \tx", " ", 5}, {"\\\n", " ", 2},
	{"\\", "\\", 1}, {std::string("\\\0x", 3), "\\", 1},
	{"\\q", "q", 2}, {"\\\\", "\\", 2}, {"\\{", "{", 2},
	{"\\\xc3\xa9z", "\xc3\xa9", 3}, {"\\\xe2\x82\xac", "\xe2\x82\xac", 4},
	// A lead byte without its continuation stands for itself.
	{"\\\xc3", "\xc3\x83", 2}, {"\\\xf0\x9f", "\xc3\xb0", 2},
    };
    for (const auto &c : cases) {
	char dst[QOR_UTF_MAX + 1] = {};
	// Starts at -1, a count no row expects, so a call that leaves it unset fails the check.
	int read = -1;
	int n = QorParseBackslash(c.src.data(), (int) c.src.size(), &read, dst);
	// The result is taken by the returned length, since nothing here relies on the parser ending
	// dst with a NUL.
	EXPECT_EQ(std::string(dst, (size_t) n), c.expected)
		<< "input " << Visible(c.src);
	EXPECT_EQ(read, c.read) << "input " << Visible(c.src);
    }
}

TEST(Backslash, DigitsStopAtTheTextLength)
{
    struct Case { const char *src; int numBytes; std::string expected; int read; };
    // In these rows the count cuts the sequence short while more digits follow in memory, so
    // reading past numBytes gives a wrong value. "\x41" limited to 3 bytes is "\x4", byte 0x04.
    // "\101" limited to 3 is octal 10, byte 0x08. The two-byte character cut after its lead byte
    // decodes that byte alone, as U+00C3.
    const Case cases[] = {
	{"\\x41", 3, "\x04", 3},
	{"\\u00e9", 4, "\xc0\x80", 4},
	{"\\101", 3, "\x08", 3},
	{"\\\xc3\xa9", 2, "\xc3\x83", 2},
	{"\\\n   ", 4, " ", 4},
    };
    for (const auto &c : cases) {
	char dst[QOR_UTF_MAX] = {};
	int read = -1;
	int n = QorParseBackslash(c.src, c.numBytes, &read, dst);
	EXPECT_EQ(std::string(dst, (size_t) n), c.expected)
		<< "input " << Visible(c.src) << " in " << c.numBytes << " bytes";
	EXPECT_EQ(read, c.read) << "input " << Visible(c.src);
    }
}

TEST(Backslash, NulTerminatedForms)
{
    struct Case { const char *src; std::string utf; int read; char byte; };
    // These calls get no length and find the end of the text by its NUL. Qor_UtfBackslash writes
    // UTF-8, while Qor_Backslash returns one char and so keeps only the low byte: U+0141 becomes
    // 0x41 and U+FFFD becomes 0xFD.
    const Case cases[] = {
	{"\\x41", "A", 4, 'A'},
	{"\\u0141", "\xc5\x81", 6, 'A'},	// truncated to the low 8 bits
	{"\\U1F600", "\xef\xbf\xbd", 7, (char) 0xFD},
	{"\\", "\\", 1, '\\'},
	{"\\0", "\xc0\x80", 2, '\0'},
	{"\\\n \tz", " ", 4, ' '},
    };
    for (const auto &c : cases) {
	char dst[QOR_UTF_MAX] = {};
	int read = -1;
	int n = Qor_UtfBackslash(c.src, &read, dst);
	EXPECT_EQ(std::string(dst, (size_t) n), c.utf) << "input " << Visible(c.src);
	EXPECT_EQ(read, c.read) << "input " << Visible(c.src);
	// Cleared again so that the second call has to report the count itself and can't pass on the
	// value left by the first.
	read = -1;
	EXPECT_EQ(Qor_Backslash(c.src, &read), c.byte) << "input " << Visible(c.src);
	EXPECT_EQ(read, c.read) << "input " << Visible(c.src);
    }
    int read = -1;
    // With a null destination the call still returns the length and sets the read count.
    EXPECT_EQ(QorParseBackslash("\\t", 2, &read, nullptr), 1);
    EXPECT_EQ(read, 2);
}

TEST(Backslash, HexAndWhitespaceHelpers)
{
    int value = -1;
    // The return value is the number of digits used, and the second argument caps it: "ff" with a
    // limit of 1 gives 0xf.
    EXPECT_EQ(QorParseHex("1aZ", 3, &value), 2);
    EXPECT_EQ(value, 0x1a);
    EXPECT_EQ(QorParseHex("ff", 1, &value), 1);
    EXPECT_EQ(value, 0xf);
    // With no digit at all the value is set to 0, so a caller has to look at the returned count to
    // tell this from a real zero.
    EXPECT_EQ(QorParseHex("g", 1, &value), 0);
    EXPECT_EQ(value, 0);

    EXPECT_EQ(QorParseAllWhiteSpace(" \t\n\r\v\fx", 7), 6);
    // This helper counts plain white space only. It stops at a backslash, so a backslash-newline
    // is left to QorParseWhiteSpace, checked next.
    EXPECT_EQ(QorParseAllWhiteSpace("\\\nx", 3), 0);

    int incomplete = 0;
    char type = 0;
    // The four bytes are the space, the backslash-newline pair and the tab; the scan stops at "x"
    // and reports its type.
    EXPECT_EQ(QorParseWhiteSpace(" \\\n\tx", 5, &incomplete, &type), 4);
    EXPECT_EQ(type, TYPE_NORMAL);
    EXPECT_EQ(incomplete, 0);
    // Text that ends straight after a backslash-newline sets the incomplete flag, because the
    // command may go on in the next line.
    EXPECT_EQ(QorParseWhiteSpace("  \\\n", 4, &incomplete, &type), 4);
    EXPECT_EQ(incomplete, 1);
    // An unescaped newline is not skipped as white space. The scan stops before it and reports it
    // as a command end, so the count is 1 and not 2.
    EXPECT_EQ(QorParseWhiteSpace(" \n", 2, &incomplete, &type), 1);
    EXPECT_EQ(type, TYPE_COMMAND_END);

    EXPECT_TRUE(QorIsSpaceProc('\n'));
    EXPECT_TRUE(QorIsSpaceProc('\v'));
    EXPECT_FALSE(QorIsSpaceProc(';'));
    // 0xA0 is the Latin-1 no-break space; the test is limited to ASCII white space, so bytes of
    // UTF-8 characters don't split words.
    EXPECT_FALSE(QorIsSpaceProc(0xA0));
}

// ---------------------------------------------------------------------
// Token shapes of one command.

struct ShapeCase {
    std::string script;
    // When nonzero, an unquoted "]" ends the command, as it does inside brackets. The "a b] c"
    // rows show the same text both ways.
    int nested;
    std::string tokens;
    int numWords;
};

TEST_F(Parse, CommandTokenShapes)
{
    // A word token comes before its parts, and its count takes in tokens at every depth below it.
    // For "$a(b$c)d" the word has 6: the variable, "a", "b", the inner variable, "c" and "d"; the
    // outer variable has the 4 after it up to "c". A bracketed command is one token with no parts.
    // A literal list after "{*}" is split into words right here, while one that needs substitution
    // or has backslashes or a stray brace stays a single X word.
    const std::vector<ShapeCase> cases = {
	{"set a {b c}", 0, "S1'set' T0'set' S1'a' T0'a' S1'{b c}' T0'b c'", 3},
	{"puts \"a $b\"", 0,
	 "S1'puts' T0'puts' W3'\"a $b\"' T0'a ' V1'$b' T0'b'", 2},
	{"a\\\n   b", 0, "S1'a' T0'a' S1'b' T0'b'", 2},
	{"\\\n x", 0, "S1'x' T0'x'", 1},
	{"x\\\ny", 0, "S1'x' T0'x' S1'y' T0'y'", 2},
	{"a [b c] d", 0, "S1'a' T0'a' W1'[b c]' C0'[b c]' S1'd' T0'd'", 3},
	{"a [b \"]\" {]}]x", 0, "S1'a' T0'a' W2'[b \"]\" {]}]x' "
	 "C0'[b \"]\" {]}]' T0'x'", 2},
	{"a \\x41b", 0, "S1'a' T0'a' W2'\\x41b' B0'\\x41' T0'b'", 2},
	{"{a\\\n  b}", 0, "W3'{a\\\n  b}' T0'a' B0'\\\n  ' T0'b'", 1},
	{"{\\\n}", 0, "W1'{\\\n}' B0'\\\n'", 1},
	{"{a\\}b\\{}", 0, "S1'{a\\}b\\{}' T0'a\\}b\\{'", 1},
	{"\"\" {}", 0, "S1'\"\"' T0'' S1'{}' T0''", 2},
	{"\"a\nb;c]\"", 0, "S1'\"a\nb;c]\"' T0'a\nb;c]'", 1},
	{"a\\", 0, "W2'a\\' T0'a' T0'\\'", 1},
	{"a{b}\"c\"", 0, "S1'a{b}\"c\"' T0'a{b}\"c\"'", 1},
	{std::string("a\0b", 3), 0,
	 std::string("W3'a\0b' T0'a' T0'\0' T0'b'", sizeof("W3'a\0b' T0'a' T0'\0' T0'b'") - 1), 1},
	{"a \"b\"\\\nc", 0, "S1'a' T0'a' S1'\"b\"' T0'b' S1'c' T0'c'", 3},
	{"a;b", 0, "S1'a' T0'a'", 1},
	{"a b] c", 1, "S1'a' T0'a' S1'b' T0'b'", 2},
	{"a b] c", 0, "S1'a' T0'a' S1'b]' T0'b]' S1'c' T0'c'", 3},
	{"", 0, "", 0},
	{" ;x", 0, "", 0},
	// Variable references.
	{"$", 0, "S1'$' T0'$'", 1},
	{"$ x", 0, "S1'$' T0'$' S1'x' T0'x'", 2},
	{"a$", 0, "W2'a$' T0'a' T0'$'", 1},
	{"$::", 0, "W2'$::' V1'$::' T0'::'", 1},
	{"$a::b", 0, "W2'$a::b' V1'$a::b' T0'a::b'", 1},
	{"$a:::b", 0, "W2'$a:::b' V1'$a:::b' T0'a:::b'", 1},
	{"$a:b", 0, "W3'$a:b' V1'$a' T0'a' T0':b'", 1},
	{"$(x)", 0, "W3'$(x)' V2'$(x)' T0'' T0'x'", 1},
	{"$a()", 0, "W3'$a()' V2'$a()' T0'a' T0''", 1},
	{"$a(b$c)d", 0, "W6'$a(b$c)d' V4'$a(b$c)' T0'a' T0'b' V1'$c' T0'c' T0'd'", 1},
	{"$a(x y)", 0, "W3'$a(x y)' V2'$a(x y)' T0'a' T0'x y'", 1},
	{"$a([b c])", 0, "W3'$a([b c])' V2'$a([b c])' T0'a' C0'[b c]'", 1},
	{"${a b}c", 0, "W3'${a b}c' V1'${a b}' T0'a b' T0'c'", 1},
	{"${}", 0, "W2'${}' V1'${}' T0''", 1},
	{"$a.b", 0, "W3'$a.b' V1'$a' T0'a' T0'.b'", 1},
	// U+0141 has 0x41 ("A") as its low byte, U+00E9 does not.
	{"$\xc5\x81x", 0, "W2'$\xc5\x81x' V1'$\xc5\x81x' T0'\xc5\x81x'", 1},
	{"$\xc3\xa9", 0, "W2'$\xc3\xa9' T0'$' T0'\xc3\xa9'", 1},
	// Expansion prefix.
	{"{*}{a b c}", 0, "S1'a' T0'a' S1'b' T0'b' S1'c' T0'c'", 3},
	{"{*}$x", 0, "X2'{*}$x' V1'$x' T0'x'", 1},
	{"{*}", 0, "S1'{*}' T0'*'", 1},
	{"{*} x", 0, "S1'{*}' T0'*' S1'x' T0'x'", 2},
	{"{*};", 0, "S1'{*}' T0'*'", 1},
	{"{*}\nx", 0, "S1'{*}' T0'*'", 1},
	{"{*}{}", 0, "", 0},
	{"a {*}{ } b", 0, "S1'a' T0'a' S1'b' T0'b'", 2},
	{"x {*}{a {b c} \"d e\"} y", 0,
	 "S1'x' T0'x' S1'a' T0'a' S1'{b c}' T0'b c' S1'\"d e\"' T0'd e' "
	 "S1'y' T0'y'", 5},
	{"{*}abc", 0, "S1'abc' T0'abc'", 1},
	{"{*}\"a b\"", 0, "S1'a' T0'a' S1'b' T0'b'", 2},
	{"{*}a$", 0, "S1'a$' T0'a$'", 1},
	{"{*}{a\\ b}", 0, "X1'{*}{a\\ b}' T0'a\\ b'", 1},
	{"{*}\"a {b\"", 0, "X1'{*}\"a {b\"' T0'a {b'", 1},
	{"{*}{*}", 0, "S1'*' T0'*'", 1},
	{"{*}{a}]", 1, "S1'a' T0'a'", 1},
	{"{*}[x]", 0, "X1'{*}[x]' C0'[x]'", 1},
    };
    for (const auto &c : cases) {
	Qor_Parse parse;
	// The length is passed explicitly so that a script with a NUL byte in the middle is parsed to
	// its end.
	int code = Qor_ParseCommand(interp, c.script.data(), (int) c.script.size(),
		c.nested, &parse);
	// Stops the test on failure, as the token checks below mean nothing after a failed parse. The
	// message shows both the script and the parser's own error.
	ASSERT_EQ(code, QOR_OK) << "script " << Visible(c.script)
		<< ": " << Result();
	EXPECT_EQ(Describe(parse), c.tokens) << "script " << Visible(c.script);
	EXPECT_EQ(parse.numWords, c.numWords) << "script " << Visible(c.script);
	Qor_FreeParse(&parse);
    }
}

TEST_F(Parse, CommandExtentAndTerminator)
{
    struct Case {
	const char *script;
	int nested;
	int commandStart;
	// Includes the terminator when there is one: "a b" followed by a newline has size 4 with the
	// terminator at offset 3, while "  a b" runs to the end of the text and has size 3.
	int commandSize;
	int term;		// offset; the text length means the end
    };
    // In the comment row the command starts at 6, after the 4 bytes of the comment line and 2
    // blanks. Its 8 bytes end with the newline at offset 13.
    const Case cases[] = {
	{"a b\nc", 0, 0, 4, 3},
	{"a b;c", 0, 0, 4, 3},
	{"  a b", 0, 2, 3, 5},
	{"a b] c", 1, 0, 4, 3},
	{"a b] c", 0, 0, 6, 6},
	{"# x\n  set y 1\n", 0, 6, 8, 13},
	{";", 0, 0, 1, 0},
	{"", 0, 0, 0, 0},
	{"a \"x\";", 0, 0, 6, 5},
    };
    for (const auto &c : cases) {
	Qor_Parse parse;
	// A length of -1 lets the parser measure the text up to its NUL, which the check of parse.end
	// confirms.
	ASSERT_EQ(Qor_ParseCommand(interp, c.script, -1, c.nested, &parse), QOR_OK)
		<< "script " << Visible(c.script);
	EXPECT_EQ(parse.commandStart - c.script, c.commandStart)
		<< "script " << Visible(c.script);
	EXPECT_EQ(parse.commandSize, c.commandSize) << "script " << Visible(c.script);
	EXPECT_EQ(parse.term - c.script, c.term) << "script " << Visible(c.script);
	EXPECT_EQ(parse.string, c.script);
	EXPECT_EQ(parse.end, c.script + std::strlen(c.script));
	EXPECT_EQ(parse.errorType, QOR_PARSE_SUCCESS);
	Qor_FreeParse(&parse);
    }
}

// ---------------------------------------------------------------------
// Comments.

TEST_F(Parse, CommentsBeforeTheCommand)
{
    struct Case {
	std::string script;
	int nested;
	int commentStart;	// -1: none
	int commentSize;
	std::string command;	// text of the command after the comments
	int incomplete;
    };
    // The comment extent includes the closing newline and, where several comments precede the
    // command, covers them all: in the "# one" row it is 6 + 1 + 8 = 15 bytes from the first "#".
    // A backslash-newline carries the comment on to the next line, but a doubled backslash does
    // not. In nested mode, text that runs out before any command is incomplete, since the "]" is
    // still to come.
    const std::vector<Case> cases = {
	{"# a \\\n b\nx", 0, 0, 9, "x", 0},
	{"# a \\\\\n b\n", 0, 0, 7, "b\n", 0},
	{"  # one\n\n  # two\nx y", 0, 2, 15, "x y", 0},
	{"#c", 0, 0, 2, "", 0},
	{"# c\n", 1, 0, 4, "", 1},
	{"  \n ", 1, -1, 0, "", 1},
	{"a # b", 0, -1, 0, "a # b", 0},
	{"\n\n  x", 0, -1, 0, "x", 0},
	{"#a\\", 0, 0, 3, "", 0},
	{"# {\nx", 0, 0, 4, "x", 0},
    };
    for (const auto &c : cases) {
	Qor_Parse parse;
	ASSERT_EQ(Qor_ParseCommand(interp, c.script.data(), (int) c.script.size(),
		c.nested, &parse), QOR_OK) << "script " << Visible(c.script);
	// A null commentStart means there was no comment. It is mapped to -1 because a comment can
	// really begin at offset 0.
	int start = parse.commentStart ? (int) (parse.commentStart - c.script.data()) : -1;
	EXPECT_EQ(start, c.commentStart) << "script " << Visible(c.script);
	EXPECT_EQ(parse.commentSize, c.commentSize) << "script " << Visible(c.script);
	// The command text is cut out by start and size, so a terminator shows up in it, as in the row
	// that expects "b" with its newline.
	EXPECT_EQ(std::string(parse.commandStart, (size_t) parse.commandSize),
		c.command) << "script " << Visible(c.script);
	EXPECT_EQ(parse.incomplete, c.incomplete) << "script " << Visible(c.script);
	Qor_FreeParse(&parse);
    }
}

// ---------------------------------------------------------------------
// Errors.

struct ErrorCase {
    std::string script;
    int nested;
    int errorType;
    std::string message;
    // For a missing closer this is the offset of the opener left open; for extra characters it is
    // the first byte that doesn't belong. "puts {a" gives 5 and "puts {a}b" gives 8.
    int term;			// offset of parse.term
    int incomplete;
    // Only checked for rows with nested set to 0, as Qor_CommandComplete has no nested mode.
    int complete;		// Qor_CommandComplete of the script
};

const std::vector<ErrorCase> &
ErrorCases()
{
    // With several brackets open, the innermost unclosed one is reported: "set x [a [b" gives 9,
    // but "set x [a [b]" gives 6 because the inner pair is closed. The hint about comments appears
    // when a "#" that begins a line, after optional blanks, is followed by an open brace. In the
    // nested success row that ends in "d", parsing stops at the "]" and never reaches the bad
    // quote behind it.
    static const std::vector<ErrorCase> cases = {
	{"puts \"a\"b", 0, QOR_PARSE_QUOTE_EXTRA,
	 "extra characters after close-quote", 8, 0, 1},
	{"puts {a}b", 0, QOR_PARSE_BRACE_EXTRA,
	 "extra characters after close-brace", 8, 0, 1},
	{"{*}{a}{b}", 0, QOR_PARSE_BRACE_EXTRA,
	 "extra characters after close-brace", 6, 0, 1},
	{"{**}x", 0, QOR_PARSE_BRACE_EXTRA,
	 "extra characters after close-brace", 4, 0, 1},
	{"puts {a", 0, QOR_PARSE_MISSING_BRACE, "missing close-brace", 5, 1, 0},
	{"puts {a\\}", 0, QOR_PARSE_MISSING_BRACE, "missing close-brace", 5, 1, 0},
	{"proc p {} {\n  # {\n  puts hi\n", 0, QOR_PARSE_MISSING_BRACE,
	 "missing close-brace: possible unbalanced brace in comment", 10, 1, 0},
	{"proc p {} {\n#{\n", 0, QOR_PARSE_MISSING_BRACE,
	 "missing close-brace: possible unbalanced brace in comment", 10, 1, 0},
	// "#" inside a word does not start a comment.
	{"proc p {} {\n  a#{\n", 0, QOR_PARSE_MISSING_BRACE,
	 "missing close-brace", 10, 1, 0},
	{"set x [foo", 0, QOR_PARSE_MISSING_BRACKET, "missing close-bracket", 6, 1, 0},
	{"set x [a [b]", 0, QOR_PARSE_MISSING_BRACKET, "missing close-bracket", 6, 1, 0},
	{"set x [a [b", 0, QOR_PARSE_MISSING_BRACKET, "missing close-bracket", 9, 1, 0},
	{"x [a\\\n", 0, QOR_PARSE_MISSING_BRACKET, "missing close-bracket", 2, 1, 0},
	{"x [# c ]\n", 0, QOR_PARSE_MISSING_BRACKET, "missing close-bracket", 2, 1, 0},
	{"puts $a(b", 0, QOR_PARSE_MISSING_PAREN, "missing )", 7, 1, 0},
	{"puts $a(b c", 0, QOR_PARSE_MISSING_PAREN, "missing )", 7, 1, 0},
	{"puts ${a", 0, QOR_PARSE_MISSING_VAR_BRACE,
	 "missing close-brace for variable name", 6, 1, 0},
	{"puts \"a", 0, QOR_PARSE_MISSING_QUOTE, "missing \"", 5, 1, 0},
	{"puts \"a\\\"", 0, QOR_PARSE_MISSING_QUOTE, "missing \"", 5, 1, 0},
	// Errors inside brackets keep their own type and position.
	{"x [a \"b]", 0, QOR_PARSE_MISSING_QUOTE, "missing \"", 5, 1, 0},
	{"x [a {b]", 0, QOR_PARSE_MISSING_BRACE, "missing close-brace", 5, 1, 0},
	{"x [a {b}c]", 0, QOR_PARSE_BRACE_EXTRA,
	 "extra characters after close-brace", 8, 0, 1},
	{"x [a \"b\"c]", 0, QOR_PARSE_QUOTE_EXTRA,
	 "extra characters after close-quote", 8, 0, 1},
	{"x [a $b(c]", 0, QOR_PARSE_MISSING_PAREN, "missing )", 7, 1, 0},
	{"x [a ${b]", 0, QOR_PARSE_MISSING_VAR_BRACE,
	 "missing close-brace for variable name", 6, 1, 0},
	{"x \"[a {b}c]\"", 0, QOR_PARSE_BRACE_EXTRA,
	 "extra characters after close-brace", 9, 0, 1},
	{"x $a([b \"c)", 0, QOR_PARSE_MISSING_QUOTE, "missing \"", 8, 1, 0},
	{"a b] \"c\"d", 1, QOR_PARSE_SUCCESS, "", 3, 0, 1},
	{"a \"b\"]", 1, QOR_PARSE_SUCCESS, "", 5, 0, 1},
	{"a \"b\"]", 0, QOR_PARSE_QUOTE_EXTRA,
	 "extra characters after close-quote", 5, 0, 1},
    };
    return cases;
}

TEST_F(Parse, ErrorsSetTypeMessageAndPosition)
{
    for (const auto &c : ErrorCases()) {
	// A successful parse is expected to leave an empty result, so the message of the previous row
	// has to be cleared first.
	Qor_ResetResult(interp);
	Qor_Parse parse;
	int code = Qor_ParseCommand(interp, c.script.data(), (int) c.script.size(),
		c.nested, &parse);
	int expectedCode = (c.errorType == QOR_PARSE_SUCCESS) ? QOR_OK : QOR_ERROR;
	EXPECT_EQ(code, expectedCode) << "script " << Visible(c.script);
	EXPECT_EQ(parse.errorType, c.errorType) << "script " << Visible(c.script);
	EXPECT_EQ(Result(), c.message) << "script " << Visible(c.script);
	EXPECT_EQ(parse.term - c.script.data(), c.term) << "script " << Visible(c.script);
	EXPECT_EQ(parse.incomplete, c.incomplete) << "script " << Visible(c.script);
	if (code == QOR_ERROR) {
	    // Tokens are freed and the command spans the rest of the text.
	    EXPECT_EQ(parse.tokenPtr, parse.staticTokens);
	    EXPECT_EQ(parse.numTokens, 0);
	    // A caller that steps over the failed command by its start and size therefore lands at the
	    // end of the text and does not parse the rest as a new command.
	    EXPECT_EQ(parse.commandStart + parse.commandSize, parse.end)
		    << "script " << Visible(c.script);
	}
	Qor_FreeParse(&parse);
	if (!c.nested) {
	    EXPECT_EQ(Qor_CommandComplete(c.script.c_str()), c.complete)
		    << "script " << Visible(c.script);
	}
    }
}

TEST_F(Parse, ErrorWithoutInterpreterLeavesNoMessage)
{
    Qor_Parse parse;
    // The error type and the incomplete flag live in the parse structure, so a caller without an
    // interpreter can still tell what went wrong.
    EXPECT_EQ(Qor_ParseCommand(nullptr, "a {b", -1, 0, &parse), QOR_ERROR);
    EXPECT_EQ(parse.errorType, QOR_PARSE_MISSING_BRACE);
    EXPECT_EQ(parse.incomplete, 1);
    Qor_FreeParse(&parse);
}

TEST_F(Parse, NullText)
{
    Qor_Parse parse;
    // A null pointer is refused only when the length claims there is text. With length 0, as in
    // the next call, it counts as an empty script with no words.
    EXPECT_EQ(Qor_ParseCommand(interp, nullptr, 3, 0, &parse), QOR_ERROR);
    EXPECT_EQ(Result(), "can't parse a NULL pointer");
    EXPECT_EQ(Qor_ParseCommand(interp, nullptr, 0, 0, &parse), QOR_OK);
    EXPECT_EQ(parse.numWords, 0);
    Qor_FreeParse(&parse);
}

// ---------------------------------------------------------------------
// Nested commands are matched without keeping their tokens; the match must
// agree with parsing the inside command by command in nested mode.

TEST_F(Parse, BracketMatchAgreesWithNestedCommandParse)
{
    // Each entry is the text that follows an opening "[". Some close it, some never do and some
    // hold an error, so both outcomes of the match are compared. New syntax that can hide or
    // contain a "]" should get an entry here.
    const std::vector<std::string> insides = {
	"a b]", "a]", "]", "", " ", "a;b]", "a\nb]", "# c ]\nd]", "# c \\\n]x]",
	"a \"]\"]", "a {]}]", "a {\\}]}]", "a $b(])]", "a ${]}]", "a [b]]",
	"a [b] [c [d]]]", "a\\]]", "a\\\n]", "a \\\n", "a {*}{b c}]",
	"a {*}\"b]\"]", "a {*}]", "a {b}c]", "a \"b\"c]", "a {b", "a \"b",
	"a $b(c", "a ${b", "a [b", "{*}{a}{b}]", "a \"b\\\"]\"]", "a b\\",
	"a $b([c])]", "a $b(\"c)]", "a $(x)]", "a $::b]", "$]", "a\\x41]",
	"a {\n# {\n}]", "a {\n# {\n", "a \";\"]", "a ;]", "\n]", "a \x01]",
	std::string("a\0b]", 4), "\"]", "{]", "a {}x]", "a \"\"x]",
	// A bare word goes on after a bracket or an index it holds.
	"a [b]c[d]e f]", "a b$c([d])e]", "a $b($c(d))x]", "a \"$b([c])\"d]",
	"a [b]\"c]", "a x[b]{c]", "a [b [c]d]e]", "a $b([c]\"d]", "a x[b]",
	// What may follow "{*}": one more word of any kind, expanded once.
	"a {*}{*}{b}]", "a {*}{b}{c}]", "a {*}x]", "a {*}[b]c]", "a {*}$b(c)]",
	"a {*}\"b\"c]", "a {*}\\\nb]", "a {*}{b}\\\n]", "{*}",
    };
    for (const auto &inside : insides) {
	// Reference: commands in nested mode, one after another.
	int refType = QOR_PARSE_SUCCESS;
	int refTerm = -1;		// offset in the inside text
	int refEnd = -1;		// offset after the "]"
	{
	    const char *p = inside.data();
	    const char *end = p + inside.size();
	    // Walks the inside one command at a time until a "]" ends one, a parse fails or the text
	    // runs out. For "a;b]" the first pass takes "a;", the second stops at the "]" at offset 3,
	    // and refEnd becomes 4.
	    for (;;) {
		Qor_Parse parse;
		// No interpreter is passed, because only the type and the position are compared, not the
		// message.
		if (Qor_ParseCommand(nullptr, p, (int) (end - p), 1, &parse) != QOR_OK) {
		    refType = parse.errorType;
		    refTerm = (int) (parse.term - inside.data());
		    break;
		}
		// Freeing gives back the tokens only. The loop goes on to read term, commandStart and
		// commandSize, which describe the inside text and not the token array.
		Qor_FreeParse(&parse);
		// The bounds test has to come first: when the command runs to the end of the text, term
		// equals end and must not be read.
		if (parse.term < end && *parse.term == ']' && !parse.incomplete) {
		    refEnd = (int) (parse.term + 1 - inside.data());
		    break;
		}
		// The size includes the terminator, so the next pass starts just behind the ";" or
		// newline.
		p = parse.commandStart + parse.commandSize;
		if (p >= end) {
		    refType = QOR_PARSE_MISSING_BRACKET;
		    refTerm = -1;	// at the "["
		    break;
		}
	    }
	}
	// The text is cut right after the matching "]", so a correct match makes the command token
	// span all of it, which the size check below depends on.
	std::string text = "[" + (refEnd >= 0 ? inside.substr(0, (size_t) refEnd) : inside);
	Qor_Parse parse;
	int code = Qor_ParseCommand(nullptr, text.data(), (int) text.size(), 0, &parse);
	if (refType == QOR_PARSE_SUCCESS) {
	    ASSERT_EQ(code, QOR_OK) << "inside " << Visible(inside)
		    << ": error " << parse.errorType;
	    // A match gives one word with a single part, the command token, whatever the brackets
	    // hold.
	    EXPECT_EQ(Describe(parse).substr(0, 3), "W1'") << "inside " << Visible(inside);
	    EXPECT_EQ(parse.tokenPtr[1].type, QOR_TOKEN_COMMAND);
	    EXPECT_EQ(parse.tokenPtr[1].size, (int) text.size())
		    << "inside " << Visible(inside);
	} else {
	    ASSERT_EQ(code, QOR_ERROR) << "inside " << Visible(inside);
	    EXPECT_EQ(parse.errorType, refType) << "inside " << Visible(inside);
	    // Reference offsets count from the inside text, which begins one byte after the "[", hence
	    // the 1 added. An unclosed bracket has refTerm -1, which lands on offset 0, the "["
	    // itself.
	    EXPECT_EQ(parse.term - text.data(), refTerm + 1) << "inside " << Visible(inside);
	    // This relies on the order of the error constants: the types for a missing closer are
	    // numbered from QOR_PARSE_MISSING_BRACE up, and the extra-character types below it.
	    // Renumbering them breaks this check.
	    EXPECT_EQ(parse.incomplete, refType >= QOR_PARSE_MISSING_BRACE ? 1 : 0)
		    << "inside " << Visible(inside);
	}
	Qor_FreeParse(&parse);
    }
}

TEST_F(Parse, DeepNestingIsLinearAndStackSafe)
{
    // Deep enough that a parser using C stack for each level risks running out, and one that
    // rescans the rest at each level needs billions of steps. No time is measured, so a quadratic
    // parser shows up only as a very slow test.
    const int depth = 100000;
    struct Case {
	std::string open, middle, close;
	int code;
	int errorType;
	int term;		// -1: the last opening byte; else offset
    };
    // Unclosed brackets, parentheses and quotes are reported at the innermost opener, but unclosed
    // braces at offset 0: inner braces are plain text of the outermost word, so only that word is
    // left open.
    const std::vector<Case> cases = {
	{"[", "x", "]", QOR_OK, 0, 0},
	{"{", "x", "}", QOR_OK, 0, 0},
	{"[a \"", "x", "\"]", QOR_OK, 0, 0},
	{"[$a(", "x", ")]", QOR_OK, 0, 0},
	{"[a {*}\"", "x", "\"]", QOR_OK, 0, 0},
	{"$a(", "x", ")", QOR_OK, 0, 0},
	{"$a([", "x", "])", QOR_OK, 0, 0},
	{"[", "x", "", QOR_ERROR, QOR_PARSE_MISSING_BRACKET, -1},
	{"$a(", "x", "", QOR_ERROR, QOR_PARSE_MISSING_PAREN, -1},
	{"[a \"", "x", "", QOR_ERROR, QOR_PARSE_MISSING_QUOTE, -1},
	{"{", "x", "", QOR_ERROR, QOR_PARSE_MISSING_BRACE, 0},
    };
    for (const auto &c : cases) {
	std::string text;
	text.reserve((c.open.size() + c.close.size()) * depth + 8);
	for (int i = 0; i < depth; i++) {
	    text += c.open;
	}
	// Starts as the offset of the last copy of the opening text. For "[" that is the bracket
	// itself, at 99999. The longer openers end with the byte that is reported, so they use the
	// last byte of the text, 299999 for "$a(".
	size_t lastOpen = text.size() - c.open.size();
	if (c.open == "[a \"" || c.open == "$a(") {
	    lastOpen = text.size() - 1;	// the innermost quote or "("
	}
	text += c.middle;
	for (int i = 0; i < depth; i++) {
	    text += c.close;
	}
	Qor_Parse parse;
	int code = Qor_ParseCommand(interp, text.data(), (int) text.size(), 0, &parse);
	ASSERT_EQ(code, c.code) << "nesting of " << c.open << ": " << Result();
	if (code == QOR_OK) {
	    EXPECT_EQ(parse.numWords, 1);
	    // The single word has to cover the whole text, which shows that the outermost opener was
	    // paired with the very last closer.
	    EXPECT_EQ(parse.tokenPtr[0].size, (int) text.size());
	} else {
	    EXPECT_EQ(parse.errorType, c.errorType) << "nesting of " << c.open;
	    size_t term = (c.term < 0) ? lastOpen : (size_t) c.term;
	    EXPECT_EQ((size_t) (parse.term - text.data()), term)
		    << "nesting of " << c.open;
	    EXPECT_EQ(parse.incomplete, 1);
	}
	Qor_FreeParse(&parse);
    }

    // A variable reference on its own: its index nests as deep.
    std::string var;
    for (int i = 0; i < depth; i++) {
	var += "$a(";
    }
    var += std::string((size_t) depth, ')');
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseVarName(interp, var.data(), (int) var.size(), &parse, 0), QOR_OK);
    EXPECT_EQ(parse.tokenPtr[0].type, QOR_TOKEN_VARIABLE);
    EXPECT_EQ(parse.tokenPtr[0].size, (int) var.size());
    // The first token is the outermost variable, so every other token is counted as its part. With
    // one level, "$a()" gives the variable, the name and the empty index: 2 * 1 + 1 = 3 tokens.
    EXPECT_EQ(parse.tokenPtr[0].numComponents, parse.numTokens - 1);
    // A variable and a name per level, and the innermost (empty) index.
    EXPECT_EQ(parse.numTokens, 2 * depth + 1);
    Qor_FreeParse(&parse);
}

// ---------------------------------------------------------------------
// Token storage.

TEST_F(Parse, TwentyTokensStayInline)
{
    // Ten simple words: twenty tokens.
    const char *script = "a b c d e f g h i j";
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseCommand(interp, script, -1, 0, &parse), QOR_OK);
    EXPECT_EQ(parse.numTokens, QOR_PARSE_STATIC_TOKENS);
    // This is the boundary case: the inline array is exactly full, and the parser must not have
    // moved to allocated storage before a further token needs it.
    EXPECT_EQ(parse.tokenPtr, parse.staticTokens);
    Qor_FreeParse(&parse);
}

TEST_F(Parse, TokenArrayGrowsAndKeepsEarlierTokens)
{
    std::string script = "cmd";
    const int words = 1000;
    for (int i = 0; i < words; i++) {
	script += " w" + std::to_string(i);
    }
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseCommand(interp, script.data(), (int) script.size(), 0, &parse),
	    QOR_OK);
    EXPECT_EQ(parse.numWords, words + 1);
    // Every word is simple and takes two tokens, so "cmd" and 1000 others make 2002, far beyond
    // the inline array.
    ASSERT_EQ(parse.numTokens, 2 * (words + 1));
    EXPECT_NE(parse.tokenPtr, parse.staticTokens);
    EXPECT_GE(parse.tokensAvailable, parse.numTokens);
    for (int i = 1; i <= words; i++) {
	// Word i has its word token at 2 * i and its text token right after it. Word 0 is "cmd", so
	// word 1 is "w0" with its text at index 3. Checking all of them shows that growing the array
	// kept the earlier tokens.
	const Qor_Token &text = parse.tokenPtr[2 * i + 1];
	ASSERT_EQ(std::string(text.start, (size_t) text.size), "w" + std::to_string(i - 1))
		<< "word " << i;
	// Tokens point into the caller's script and hold no copy, so the script has to outlive the
	// parse.
	ASSERT_GE(text.start, script.data());
	ASSERT_LE(text.start + text.size, script.data() + script.size());
    }
    Qor_FreeParse(&parse);
    // Freeing puts the structure back on its inline array, so no pointer to the released storage
    // stays behind.
    EXPECT_EQ(parse.tokenPtr, parse.staticTokens);
    EXPECT_EQ(parse.tokensAvailable, QOR_PARSE_STATIC_TOKENS);
}

TEST_F(Parse, LiteralExpansionGrowsTheArray)
{
    std::string list;
    for (int i = 0; i < 50; i++) {
	list += " {e" + std::to_string(i) + "}";
    }
    std::string script = "x {*}{" + list + "} y";
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseCommand(interp, script.data(), (int) script.size(), 0, &parse),
	    QOR_OK);
    // The 50 list elements become words of their own next to "x" and "y", which makes 52 words and
    // 104 tokens.
    EXPECT_EQ(parse.numWords, 52);
    ASSERT_EQ(parse.numTokens, 104);
    // "x" takes tokens 0 and 1, so element k has its word at 2 + 2 * k and its text one later.
    // Element 49 is at 100 and 101, and "y" at 102 and 103. The word keeps the element's braces
    // and the text drops them.
    const Qor_Token &w = parse.tokenPtr[2 + 2 * 49];
    EXPECT_EQ(std::string(w.start, (size_t) w.size), "{e49}");
    EXPECT_EQ(std::string(parse.tokenPtr[3 + 2 * 49].start, 3), "e49");
    EXPECT_EQ(std::string(parse.tokenPtr[103].start, 1), "y");
    Qor_FreeParse(&parse);
}

// ---------------------------------------------------------------------
// The word parsers called directly.

TEST_F(Parse, WordParsersReportTheirEnd)
{
    Qor_Parse parse;
    const char *term = nullptr;
    const char *braces = "{a {b} c}d";
    // The argument after the parse structure is the append flag: 0 starts a new token list and 1
    // adds to the one already there. The end pointer is set just behind the closing brace, at the
    // "d".
    ASSERT_EQ(Qor_ParseBraces(interp, braces, -1, &parse, 0, &term), QOR_OK);
    EXPECT_EQ(term, braces + 9);
    EXPECT_EQ(Describe(parse), "T0'a {b} c'");

    const char *quoted = "\"x$y\"z";
    // Appends to the tokens of the braces call, so the structure must not be freed or started anew
    // in between. The description below therefore still begins with the braced text.
    ASSERT_EQ(Qor_ParseQuotedString(interp, quoted, -1, &parse, 1, &term), QOR_OK);
    EXPECT_EQ(term, quoted + 5);
    EXPECT_EQ(Describe(parse), "T0'a {b} c' T0'x' V1'$y' T0'y'");

    const char *var = "$a(b)c";
    // This parser reports no end pointer; a caller takes the end from the size of the variable
    // token, here the 5 bytes of "$a(b)".
    ASSERT_EQ(Qor_ParseVarName(interp, var, -1, &parse, 1), QOR_OK);
    EXPECT_EQ(Describe(parse), "T0'a {b} c' T0'x' V1'$y' T0'y' V2'$a(b)' T0'a' T0'b'");
    Qor_FreeParse(&parse);

    // A "$" without a name is not an error. It gives one text token and no variable token.
    ASSERT_EQ(Qor_ParseVarName(interp, "$", -1, &parse, 0), QOR_OK);
    EXPECT_EQ(Describe(parse), "T0'$'");
    Qor_FreeParse(&parse);

    EXPECT_EQ(Qor_ParseBraces(interp, "{a", -1, &parse, 0, &term), QOR_ERROR);
    EXPECT_EQ(Result(), "missing close-brace");
    // A failed call leaves no tokens behind, so the next one can start again on the same
    // structure.
    EXPECT_EQ(parse.numTokens, 0);
    EXPECT_EQ(Qor_ParseQuotedString(interp, "\"a", -1, &parse, 0, &term), QOR_ERROR);
    EXPECT_EQ(Result(), "missing \"");
    EXPECT_EQ(Qor_ParseVarName(interp, "${a", -1, &parse, 0), QOR_ERROR);
    EXPECT_EQ(Result(), "missing close-brace for variable name");
    Qor_FreeParse(&parse);
}

// ---------------------------------------------------------------------
// The error-tolerant parse behind substitution.

TEST_F(Parse, SubstParseKeepsWhatPrecedesTheError)
{
    struct Case {
	const char *text;
	int flags;
	int code;
	std::string tokens;
	std::string message;	// the saved error
    };
    // On an error the tokens still describe the part before it, so that much can be substituted
    // before the error is raised. An unclosed bracket is cut behind its last terminator: "[a; set
    // b 1" keeps "[a;" and drops the unfinished command. Syntax that the flags leave out becomes
    // plain text, as the "[" and the backslash do in the row with variables only.
    const Case cases[] = {
	{"a $b c", QOR_SUBST_ALL, QOR_OK, "T0'a ' V1'$b' T0'b' T0' c'", ""},
	{"a\\n;\\x41]", QOR_SUBST_ALL, QOR_OK, "T0'a' B0'\\n' T0';' B0'\\x41' T0']'", ""},
	{"", QOR_SUBST_ALL, QOR_OK, "T0''", ""},
	{"a [b $c \\n", QOR_SUBST_VARIABLES, QOR_OK,
	 "T0'a ' T0'[' T0'b ' V1'$c' T0'c' T0' ' T0'\\' T0'n'", ""},
	// A failed array index drops the variable the rescan saw.
	{"a $b(c", QOR_SUBST_ALL, QOR_ERROR, "T0'a '", "missing )"},
	{"a $b([c", QOR_SUBST_ALL, QOR_ERROR, "T0'a '", "missing close-bracket"},
	{"a $(c", QOR_SUBST_ALL, QOR_ERROR, "T0'a ' T0'$'", "missing )"},
	{"a ${b", QOR_SUBST_ALL, QOR_ERROR, "T0'a ' T0'$'",
	 "missing close-brace for variable name"},
	// An unclosed bracket keeps its complete commands: those that
	// reached a terminator, so none is run without its last byte.
	{"x [set a 1", QOR_SUBST_ALL, QOR_ERROR, "T0'x '", "missing close-bracket"},
	{"x [a; set b 1", QOR_SUBST_ALL, QOR_ERROR, "T0'x ' C0'[a;'",
	 "missing close-bracket"},
	{"x [a;\nb; ", QOR_SUBST_ALL, QOR_ERROR, "T0'x ' C0'[a;\nb;'",
	 "missing close-bracket"},
	{"x [a] [b", QOR_SUBST_ALL, QOR_ERROR, "T0'x ' C0'[a]' T0' '",
	 "missing close-bracket"},
	{"x [a; b [c", QOR_SUBST_ALL, QOR_ERROR, "T0'x ' C0'[a;'",
	 "missing close-bracket"},
	{"a [b {c]", QOR_SUBST_ALL, QOR_ERROR, "T0'a '", "missing close-brace"},
	{"[a \"b\"c]", QOR_SUBST_ALL, QOR_ERROR, "T0''",
	 "extra characters after close-quote"},
    };
    for (const auto &c : cases) {
	Qor_ResetResult(interp);
	Qor_Parse parse;
	Qor_Obj *saved = nullptr;
	int code = QorSubstParse(interp, c.text, -1, c.flags, &parse, &saved);
	EXPECT_EQ(code, c.code) << "text " << Visible(c.text);
	EXPECT_EQ(Describe(parse), c.tokens) << "text " << Visible(c.text);
	// The message is handed back as a value and compared from there, not from the interpreter's
	// result. A null value stands for no error.
	EXPECT_EQ(saved ? std::string(Qor_GetString(saved)) : std::string(), c.message)
		<< "text " << Visible(c.text);
	if (saved) {
	    // The caller holds a reference to the saved message and has to release it.
	    Qor_DecrRefCount(saved);
	}
	Qor_FreeParse(&parse);
    }

    // One rescan, not one per nesting level.
    const int depth = 100000;
    const struct { const char *open; const char *message; } deep[] = {
	{"[", "missing close-bracket"},
	{"$a(", "missing )"},
	{"[a \"", "missing \""},
    };
    for (const auto &d : deep) {
	// The "x " in front is the only text before the failure, so exactly one token should remain
	// however deep the nesting goes.
	std::string text = "x ";
	for (int i = 0; i < depth; i++) {
	    text += d.open;
	}
	Qor_Parse parse;
	Qor_Obj *saved = nullptr;
	EXPECT_EQ(QorSubstParse(interp, text.data(), (int) text.size(), QOR_SUBST_ALL,
		&parse, &saved), QOR_ERROR) << "nesting of " << d.open;
	EXPECT_EQ(Describe(parse), "T0'x '") << "nesting of " << d.open;
	// An assertion and not an expectation, because the next lines use the pointer.
	ASSERT_NE(saved, nullptr);
	EXPECT_STREQ(Qor_GetString(saved), d.message) << "nesting of " << d.open;
	Qor_DecrRefCount(saved);
	Qor_FreeParse(&parse);
    }

    Qor_Parse parse;
    Qor_Obj *saved = nullptr;
    // Without an interpreter no message value is made and the pointer stays null. The error type
    // is then the only sign of the cause, so callers must not assume that a failure comes with a
    // message.
    EXPECT_EQ(QorSubstParse(nullptr, "a [b", -1, QOR_SUBST_ALL, &parse, &saved),
	    QOR_ERROR);
    EXPECT_EQ(saved, nullptr);
    EXPECT_EQ(parse.errorType, QOR_PARSE_MISSING_BRACKET);
    Qor_FreeParse(&parse);
}

TEST_F(Parse, ParseVarSubstitutesOneReference)
{
    // The scalar and the array element let the rows tell a plain name, a braced name and an index
    // apart. The index "k$a" is substituted before the lookup and asks for the missing element
    // "kone".
    Qor_SetVar2Ex(interp, "a", nullptr, Qor_NewStringObj("one", -1), 0);
    Qor_SetVar2Ex(interp, "arr", "k1", Qor_NewStringObj("two", -1), 0);
    struct Case {
	const char *text;
	const char *value;	// null: an error
	// Bytes of the reference itself: "${a}x" gives 4 with the braces, "$arr(k1)y" gives 8.
	int consumed;
	const char *message;
    };
    const Case cases[] = {
	{"$a rest", "one", 2, nullptr},
	{"${a}x", "one", 4, nullptr},
	{"$arr(k$a)", nullptr, 0, nullptr},	// no element "kone"
	{"$arr(k1)y", "two", 8, nullptr},
	{"$ x", "$", 1, nullptr},
	{"$a(", nullptr, 0, "missing )"},
    };
    for (const auto &c : cases) {
	const char *term = nullptr;
	const char *value = Qor_ParseVar(interp, c.text, &term);
	if (c.value == nullptr) {
	    EXPECT_EQ(value, nullptr) << "text " << c.text;
	    // The missing-element row gives no message, so there only the null return is checked and
	    // the wording is left open.
	    if (c.message) {
		EXPECT_EQ(Result(), c.message) << "text " << c.text;
	    }
	    // Leaves the row here, since the checks below read the value and an error has none.
	    continue;
	}
	ASSERT_NE(value, nullptr) << "text " << c.text << ": " << Result();
	EXPECT_STREQ(value, c.value) << "text " << c.text;
	EXPECT_EQ(term - c.text, c.consumed) << "text " << c.text;
    }
}

// ---------------------------------------------------------------------
// Completeness and the local scalar test.

TEST(CommandComplete, OnlyMoreTextCouldHelp)
{
    struct Case { const char *script; int complete; };
    // A script is incomplete only if further text could repair it. A stray "}" is therefore
    // complete, and so is "a {b}c" with an open brace on the next line: the first command already
    // has an error that no added text can cure, and the scan ends there.
    const Case cases[] = {
	{"", 1}, {"set a 1", 1}, {"a \\\n", 0}, {"a \\\n b", 1},
	{"set a {\n", 0}, {"a\nb {", 0}, {"}", 1}, {"a; b [c", 0},
	{"a {b}c\nd {", 1}, {"# {\n", 1}, {"a \"\n", 0}, {"\\", 1},
	{"a [b\n]", 1}, {"a ${b", 0},
    };
    for (const auto &c : cases) {
	EXPECT_EQ(Qor_CommandComplete(c.script), c.complete)
		<< "script " << Visible(c.script);
	Qor_Obj *obj = Qor_NewStringObj(c.script, -1);
	// A new value has no holder yet. The reference taken here keeps it alive through the call, and
	// releasing it below frees it.
	Qor_IncrRefCount(obj);
	EXPECT_EQ(QorObjCommandComplete(obj), c.complete)
		<< "value " << Visible(c.script);
	Qor_DecrRefCount(obj);
    }
}

// A name passes unless it holds "::", has the full form of an array element, or contains a
// character that matters to the parser, such as a blank, "$", "[" or a quote. A single ":" and an
// unclosed "(" are accepted, so "a(" counts as a scalar while "a(b)" does not.
TEST(IsLocalScalar, Names)
{
    struct Case { const char *name; int expected; };
    const Case cases[] = {
	{"", 1}, {"a", 1}, {"a:b", 1}, {"a;b", 1}, {"a(", 1},
	{"a::b", 0}, {"::a", 0}, {"a(b)", 0}, {"a b", 0}, {"a$", 0},
	{"a[", 0}, {"a\"", 0},
    };
    for (const auto &c : cases) {
	EXPECT_EQ(QorIsLocalScalar(c.name, (int) std::strlen(c.name)), c.expected)
		<< "name " << c.name;
    }
}

} // namespace
