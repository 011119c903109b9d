// Expressions at the C interface: syntax errors with their messages,
// position markers, error codes and parse error types; the token form of
// Qor_ParseExpr; the math functions called as commands; the Qor_Expr*
// library calls.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Each test gets a new interpreter, so results, variables, error state and the seed of the random
// generator don't carry over from one test to the next.
class Expr : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    std::string Result() { return Qor_GetStringResult(interp); }

    // Asks for the return options that belong to an error and picks one key from that dictionary.
    // A missing key gives an empty string, which then fails the comparison instead of crashing.
    std::string ErrorCode() {
	ObjRef opts(Qor_GetReturnOptions(interp, QOR_ERROR));
	ObjRef key(Qor_NewStringObj("-errorcode", -1));
	Qor_Obj *valuePtr = nullptr;
	Qor_DictObjGet(nullptr, opts.get(), key.get(), &valuePtr);
	return valuePtr ? Qor_GetString(valuePtr) : "";
    }

    std::string ErrorInfo() {
	ObjRef opts(Qor_GetReturnOptions(interp, QOR_ERROR));
	ObjRef key(Qor_NewStringObj("-errorinfo", -1));
	Qor_Obj *valuePtr = nullptr;
	Qor_DictObjGet(nullptr, opts.get(), key.get(), &valuePtr);
	return valuePtr ? Qor_GetString(valuePtr) : "";
    }

    // Calls ::qor::mathfunc::NAME with the words as arguments.
    int Call(const std::vector<std::string> &words) {
	std::vector<Qor_Obj *> objv;
	// The first word is the bare function name and is turned into the full command name; the
	// remaining words are its arguments.
	objv.push_back(Qor_NewStringObj(("::qor::mathfunc::" + words[0]).c_str(), -1));
	for (size_t i = 1; i < words.size(); i++) {
	    objv.push_back(Qor_NewStringObj(words[i].c_str(), -1));
	}
	// The new objects are held for the length of the call, so the evaluation can take and drop its
	// own references without freeing a word that is still needed. The loop after the call gives
	// them up again.
	for (Qor_Obj *o : objv) {
	    Qor_IncrRefCount(o);
	}
	// The words go to the command as they are, with no parsing or substitution, so a test value
	// such as "-0" or "1e40" arrives as that exact text.
	int code = Qor_EvalObjv(interp, (int) objv.size(), objv.data(), 0);
	for (Qor_Obj *o : objv) {
	    Qor_DecrRefCount(o);
	}
	return code;
    }

    Qor_Interp *interp = nullptr;
};

std::string
Describe(const Qor_Parse &parse)
{
    // Writes each token as a type letter, its component count and its source text in quotes. The
    // count covers nested tokens too: for "1 + 2" the outer E5 is followed by the operator, two
    // operands and the text inside each operand.
    std::string out;
    for (int i = 0; i < parse.numTokens; i++) {
	const Qor_Token &t = parse.tokenPtr[i];
	if (i) {
	    out += ' ';
	}
	switch (t.type) {
	case QOR_TOKEN_WORD: out += 'W'; break;
	case QOR_TOKEN_TEXT: out += 'T'; break;
	case QOR_TOKEN_BS: out += 'B'; break;
	case QOR_TOKEN_COMMAND: out += 'C'; break;
	case QOR_TOKEN_VARIABLE: out += 'V'; break;
	case QOR_TOKEN_SUB_EXPR: out += 'E'; break;
	case QOR_TOKEN_OPERATOR: out += 'O'; break;
	default: out += '?'; break;
	}
	out += std::to_string(t.numComponents);
	out += '\'';
	// The token text points into the source expression and has no terminator of its own, so the
	// size limits what is copied.
	out.append(t.start, (size_t) t.size);
	out += '\'';
    }
    return out;
}

// ---------------------------------------------------------------------
// Syntax errors.

struct ErrorCase {
    // The input and the three outcomes checked for it: the full message, the error code as a list,
    // and the error type stored in the parse structure.
    std::string expr;
    std::string message;
    std::string errorCode;
    int errorType;
};

TEST_F(Expr, SyntaxErrorsHaveTheirMessageCodeAndType)
{
    // The marker _@_ stands where something was expected: for "1 2" before the second number, for
    // "1 +" at the end, for "* 2" at the start. Barewords are cut after 22 bytes, so the alphabet
    // is shown up to v. A word that looks like a number in a known base but has a wrong digit,
    // such as 08 or 0b12, gets a hint and the type QOR_PARSE_BAD_NUMBER, while 0xg counts as a
    // plain bareword.
    const std::vector<ErrorCase> cases = {
	{"", "empty expression\nin expression \"\"", "QOR PARSE EXPR EMPTY",
		QOR_PARSE_SYNTAX},
	{"  \n ", "empty expression\nin expression \"  \n \"",
		"QOR PARSE EXPR EMPTY", QOR_PARSE_SYNTAX},
	{"1 2", "missing operator at _@_\nin expression \"1 _@_2\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"1 sin(2)", "missing operator at _@_\nin expression \"1 _@_sin(2)\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"foo", "invalid bareword \"foo\"\nin expression \"foo\";\n"
		"should be \"$foo\" or \"{foo}\" or \"foo(...)\" or ...",
		"QOR PARSE EXPR BAREWORD", QOR_PARSE_SYNTAX},
	{"08", "invalid bareword \"08\"\nin expression \"08\";\n"
		"should be \"$08\" or \"{08}\" or \"08(...)\" or ..."
		" (invalid octal number?)",
		"QOR PARSE EXPR BADNUMBER OCTAL", QOR_PARSE_BAD_NUMBER},
	{"0o9", "invalid bareword \"0o9\"\nin expression \"0o9\";\n"
		"should be \"$0o9\" or \"{0o9}\" or \"0o9(...)\" or ..."
		" (invalid octal number?)",
		"QOR PARSE EXPR BADNUMBER OCTAL", QOR_PARSE_BAD_NUMBER},
	{"0b12", "invalid bareword \"0b12\"\nin expression \"0b12\";\n"
		"should be \"$0b12\" or \"{0b12}\" or \"0b12(...)\" or ..."
		" (invalid binary number?)",
		"QOR PARSE EXPR BADNUMBER BINARY", QOR_PARSE_BAD_NUMBER},
	{"0xg", "invalid bareword \"0xg\"\nin expression \"0xg\";\n"
		"should be \"$0xg\" or \"{0xg}\" or \"0xg(...)\" or ...",
		"QOR PARSE EXPR BAREWORD", QOR_PARSE_SYNTAX},
	{"abcdefghijklmnopqrstuvwxyz", "invalid bareword \"abcdefghijklmnopqrstuv...\"\n"
		"in expression \"abcdefghijklmnopqrstuv...\";\n"
		"should be \"$abcdefghijklmnopqrstuv...\" or "
		"\"{abcdefghijklmnopqrstuv...}\" or "
		"\"abcdefghijklmnopqrstuv...(...)\" or ...",
		"QOR PARSE EXPR BAREWORD", QOR_PARSE_SYNTAX},
	{"in", "missing operand at _@_\nin expression \"_@_in\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"inx", "invalid bareword \"inx\"\nin expression \"inx\";\n"
		"should be \"$inx\" or \"{inx}\" or \"inx(...)\" or ...",
		"QOR PARSE EXPR BAREWORD", QOR_PARSE_SYNTAX},
	{"1 +", "missing operand at _@_\nin expression \"1 +_@_\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"* 2", "missing operand at _@_\nin expression \"_@_* 2\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"-", "missing operand at _@_\nin expression \"-_@_\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"(1", "unbalanced open paren\nin expression \"(1\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_MISSING_PAREN},
	{"(", "unbalanced open paren\nin expression \"(\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_MISSING_PAREN},
	{"(1, 2)", "unexpected \",\" outside function argument list\n"
		"in expression \"(1, 2)\"", "QOR PARSE EXPR SURPRISE",
		QOR_PARSE_SYNTAX},
	{"(1 || 2", "unbalanced open paren\nin expression \"(1 || 2\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_MISSING_PAREN},
	{"1)", "unbalanced close paren\nin expression \"1)\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_SYNTAX},
	{")", "unbalanced close paren\nin expression \")\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_SYNTAX},
	{"()", "empty subexpression at _@_\nin expression \"(_@_)\"",
		"QOR PARSE EXPR EMPTY", QOR_PARSE_SYNTAX},
	{"1 , 2", "unexpected \",\" outside function argument list\n"
		"in expression \"1 , 2\"", "QOR PARSE EXPR SURPRISE",
		QOR_PARSE_SYNTAX},
	{"1 : 2", "unexpected operator \":\" without preceding \"?\"\n"
		"in expression \"1 : 2\"", "QOR PARSE EXPR SURPRISE",
		QOR_PARSE_SYNTAX},
	{"1 ? 2 : 3 : 4", "unexpected operator \":\" without preceding \"?\"\n"
		"in expression \"1 ? 2 : 3 : 4\"", "QOR PARSE EXPR SURPRISE",
		QOR_PARSE_SYNTAX},
	{"(1 : 2)", "unexpected operator \":\" without preceding \"?\"\n"
		"in expression \"(1 : 2)\"", "QOR PARSE EXPR SURPRISE",
		QOR_PARSE_SYNTAX},
	{"1 ? 2", "missing operator \":\" at _@_\nin expression \"1 ? 2_@_\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"1 = 2", "incomplete operator \"=\"\nin expression \"1 = 2\"",
		"QOR PARSE EXPR PARTOP", QOR_PARSE_SYNTAX},
	{"max(1,)", "missing function argument at _@_\nin expression \"max(1,_@_)\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"max(,1)", "missing function argument at _@_\nin expression \"max(_@_,1)\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_SYNTAX},
	{"max(1,,2)", "missing operand at _@_\nin expression \"max(1,_@_,2)\"",
		"QOR PARSE EXPR MISSING", QOR_PARSE_SYNTAX},
	{"$", "invalid character \"$\"\nin expression \"$\"",
		"QOR PARSE EXPR BADCHAR", QOR_PARSE_SYNTAX},
	{"1 @ 2", "invalid character \"@\"\nin expression \"1 @ 2\"",
		"QOR PARSE EXPR BADCHAR", QOR_PARSE_SYNTAX},
	{"1 _x", "invalid character \"_\"\nin expression \"1 _x\"",
		"QOR PARSE EXPR BADCHAR", QOR_PARSE_SYNTAX},
	{"1 \xc3\xa9", "invalid character \"\xc3\xa9\"\nin expression \"1 \xc3\xa9\"",
		"QOR PARSE EXPR BADCHAR", QOR_PARSE_SYNTAX},
	{"[foo", "missing close-bracket\nin expression \"[foo\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_MISSING_BRACKET},
	{"1 + {abc", "missing close-brace\nin expression \"1 + {abc\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_MISSING_BRACE},
	{"\"abc", "missing \"\nin expression \"\"abc\"",
		"QOR PARSE EXPR UNBALANCED", QOR_PARSE_MISSING_QUOTE},
    };
    for (const auto &c : cases) {
	Qor_Parse parse;
	// Clears what the previous case left behind, so a parser that failed without setting a message
	// can't pass on old text.
	Qor_ResetResult(interp);
	EXPECT_EQ(Qor_ParseExpr(interp, c.expr.data(), (int) c.expr.size(), &parse),
		QOR_ERROR) << c.expr;
	EXPECT_EQ(Result(), c.message) << c.expr;
	EXPECT_EQ(ErrorCode(), c.errorCode) << c.expr;
	EXPECT_EQ(parse.errorType, c.errorType) << c.expr;
	// A failed parse must not hand out a partial token list.
	EXPECT_EQ(parse.numTokens, 0) << c.expr;
	Qor_FreeParse(&parse);
    }
}

TEST_F(Expr, LongExpressionsShowTwentyTwoBytesAroundTheError)
{
    std::string left = "1+2+3+4+5+6+7+8+9+10+11+12+13";
    std::string right = "14+15+16+17+18+19+20+21+22";
    std::string expr = left + " @ " + right;
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseExpr(interp, expr.c_str(), -1, &parse), QOR_ERROR);
    // The excerpt has 22 bytes on each side of the bad character: a space and 21 characters of the
    // sum. Dots mark both cuts.
    EXPECT_EQ(Result(), "invalid character \"@\"\nin expression \"..."
	    + left.substr(left.size() - 21) + " @ " + right.substr(0, 21)
	    + "...\"");
    // Here the expression is cut from its start and not around the error. "1+2+3+4+5+6+7+8+9+10+1"
    // is again 22 bytes long.
    EXPECT_NE(ErrorInfo().find("\n    (parsing expression \"1+2+3+4+5+6+7+8+9+10+1...\")"),
	    std::string::npos) << ErrorInfo();
}

TEST_F(Expr, ShortExpressionIsShownWholeInErrorInfo)
{
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseExpr(interp, "1 +", -1, &parse), QOR_ERROR);
    EXPECT_EQ(ErrorInfo(), "missing operand at _@_\nin expression \"1 +_@_\"\n"
	    "    (parsing expression \"1 +\")");
}

TEST_F(Expr, WithoutInterpreterOnlyTypeAndTermAreSet)
{
    Qor_Parse parse;
    const char *text = "1 + (2";
    // With a null interpreter there is nowhere to put a message, so the type and position in the
    // parse structure are the only report.
    ASSERT_EQ(Qor_ParseExpr(nullptr, text, -1, &parse), QOR_ERROR);
    EXPECT_EQ(parse.errorType, QOR_PARSE_MISSING_PAREN);
    // The text has 6 characters, so term points just past the last one: the missing parenthesis is
    // noticed at the end of the input.
    EXPECT_EQ(parse.term, text + 6);
    ASSERT_EQ(Qor_ParseExpr(nullptr, "1 2", -1, &parse), QOR_ERROR);
    EXPECT_EQ(parse.errorType, QOR_PARSE_SYNTAX);
}

TEST_F(Expr, DeepNestingNeedsNoNativeStack)
{
    // One native call per parenthesis would exhaust the stack at this depth, so the parser has to
    // keep its open operators in memory of its own.
    std::string expr(200000, '(');
    expr += "1";
    expr += std::string(200000, ')');
    Qor_Parse parse;
    ASSERT_EQ(Qor_ParseExpr(interp, expr.c_str(), -1, &parse), QOR_OK);
    // Parentheses add no tokens, so 200000 levels describe the same as a plain 1.
    EXPECT_EQ(Describe(parse), "E1'1' T0'1'");
    Qor_FreeParse(&parse);
    std::string minus(100000, '-');
    minus += "1";
    ASSERT_EQ(Qor_ParseExpr(interp, minus.c_str(), -1, &parse), QOR_OK);
    // Each minus adds a subexpression and an operator token, which makes 200000. The operand 1
    // adds another subexpression and its text.
    EXPECT_EQ(parse.numTokens, 2 * 100000 + 2);
    Qor_FreeParse(&parse);
}

// Regression: expressions nesting commands nesting expressions compiled
// recursively until the native stack overflowed.
TEST_F(Expr, DeeplyNestedExpressionCommandsCompile)
{
    // Builds "expr {[expr {[ ... expr 1 ... ]}]}" with 3000 levels. The value 1 is passed up
    // unchanged through each level.
    std::string script;
    for (int i = 0; i < 3000; i++) {
	script += "expr {[";
    }
    script += "expr 1";
    for (int i = 0; i < 3000; i++) {
	script += "]}";
    }
    ASSERT_EQ(Qor_Eval(interp, script.c_str()), QOR_OK) << Result();
    EXPECT_EQ(Result(), "1");
}

// ---------------------------------------------------------------------
// Token form.

TEST_F(Expr, TokenFormFollowsTheTree)
{
    struct Case { std::string expr; std::string tokens; };
    // Operators come before their operands, and the nesting shows the grouping: in 2**3**2 the
    // right pair is nested, in 1-2-3 the left one. Blanks at the ends are dropped. A quoted string
    // with several parts gets a word token around them, and a function call uses its name as the
    // operator. "1 eq1" splits into 1, eq and 1, so no blank is needed after the operator.
    const std::vector<Case> cases = {
	{"1", "E1'1' T0'1'"},
	{" 1 + 2 ", "E5'1 + 2' O0'+' E1'1' T0'1' E1'2' T0'2'"},
	{"(1)", "E1'1' T0'1'"},
	{"(1+2)*3", "E9'(1+2)*3' O0'*' E5'1+2' O0'+' E1'1' T0'1' E1'2' T0'2'"
		" E1'3' T0'3'"},
	{"3*(1+2)", "E9'3*(1+2)' O0'*' E1'3' T0'3' E5'1+2' O0'+' E1'1' T0'1'"
		" E1'2' T0'2'"},
	{"2**3**2", "E9'2**3**2' O0'**' E1'2' T0'2' E5'3**2' O0'**' E1'3' T0'3'"
		" E1'2' T0'2'"},
	{"1-2-3", "E9'1-2-3' O0'-' E5'1-2' O0'-' E1'1' T0'1' E1'2' T0'2'"
		" E1'3' T0'3'"},
	{"-$x", "E4'-$x' O0'-' E2'$x' V1'$x' T0'x'"},
	{"!{a}", "E3'!{a}' O0'!' E1'{a}' T0'a'"},
	{"\"a$b\"", "E4'\"a$b\"' W3'\"a$b\"' T0'a' V1'$b' T0'b'"},
	{"[f x]", "E1'[f x]' C0'[f x]'"},
	{"f(1,2)", "E5'f(1,2)' O0'f' E1'1' T0'1' E1'2' T0'2'"},
	{"rand()", "E1'rand()' O0'rand'"},
	{"1?2:3", "E7'1?2:3' O0'?' E1'1' T0'1' E1'2' T0'2' E1'3' T0'3'"},
	{"true && 0x1", "E5'true && 0x1' O0'&&' E1'true' T0'true' E1'0x1' T0'0x1'"},
	{"1 eq1", "E5'1 eq1' O0'eq' E1'1' T0'1' E1'1' T0'1'"},
	{"2in{1 2}", "E5'2in{1 2}' O0'in' E1'2' T0'2' E1'{1 2}' T0'1 2'"},
	{"1.5e3", "E1'1.5e3' T0'1.5e3'"},
	{"-(1)", "E3'-(1)' O0'-' E1'1' T0'1'"},
    };
    for (const auto &c : cases) {
	Qor_Parse parse;
	ASSERT_EQ(Qor_ParseExpr(interp, c.expr.data(), (int) c.expr.size(),
		&parse), QOR_OK) << c.expr << ": " << Result();
	EXPECT_EQ(Describe(parse), c.tokens) << c.expr;
	Qor_FreeParse(&parse);
    }
}

// ---------------------------------------------------------------------
// Math functions as commands.

struct FuncCase {
    // The words hold the function name followed by its arguments. For an expected error, result
    // holds the message.
    std::vector<std::string> words;
    int code;
    std::string result;
    std::string errorCode;	// for errors
};

TEST_F(Expr, MathFunctionsAreExact)
{
    const std::string domain = "ARITH DOMAIN {domain error: argument not in valid range}";
    // Integers stay exact at any size unless the function narrows them: int keeps the low 32 bits,
    // so 4294967297 becomes 1, and wide keeps 64, so 1e19 becomes 1e19 - 2**64. round takes halves
    // away from zero, so -2.5 gives -3. 9007199254740993 is 2**53 + 1, which no double can hold,
    // so ceil and floor must return the doubles on either side of it. log of 0 and exp of 1000
    // give infinities and not errors.
    const std::vector<FuncCase> cases = {
	{{"abs", "-0"}, QOR_OK, "0", ""},
	{{"abs", "0"}, QOR_OK, "0", ""},
	{{"abs", "7"}, QOR_OK, "7", ""},
	{{"abs", "-2147483648"}, QOR_OK, "2147483648", ""},
	{{"abs", "-9223372036854775808"}, QOR_OK, "9223372036854775808", ""},
	{{"abs", "-123456789012345678901234567890"}, QOR_OK,
		"123456789012345678901234567890", ""},
	{{"abs", "-2.5"}, QOR_OK, "2.5", ""},
	{{"abs", "-0.0"}, QOR_OK, "0.0", ""},
	{{"abs", "abc"}, QOR_ERROR, "expected number but got \"abc\"",
		"QOR VALUE NUMBER"},
	{{"round", "-2.5"}, QOR_OK, "-3", ""},
	{{"round", "2.5"}, QOR_OK, "3", ""},
	{{"round", "2.4999"}, QOR_OK, "2", ""},
	{{"round", "-0.4"}, QOR_OK, "0", ""},
	{{"round", "1e20"}, QOR_OK, "100000000000000000000", ""},
	{{"round", "12"}, QOR_OK, "12", ""},
	{{"int", "4294967297"}, QOR_OK, "1", ""},
	{{"int", "2147483648"}, QOR_OK, "-2147483648", ""},
	{{"int", "-1.9"}, QOR_OK, "-1", ""},
	{{"wide", "1e19"}, QOR_OK, "-8446744073709551616", ""},
	{{"wide", "18446744073709551617"}, QOR_OK, "1", ""},
	{{"entier", "1e20"}, QOR_OK, "100000000000000000000", ""},
	{{"entier", "-3.7"}, QOR_OK, "-3", ""},
	{{"entier", "Inf"}, QOR_ERROR, "integer value too large to represent",
		"ARITH IOVERFLOW {integer value too large to represent}"},
	{{"isqrt", "-1"}, QOR_ERROR, "square root of negative argument", domain},
	{{"isqrt", "-0.5"}, QOR_ERROR, "square root of negative argument", domain},
	{{"isqrt", "17"}, QOR_OK, "4", ""},
	{{"isqrt", "17.9"}, QOR_OK, "4", ""},
	{{"isqrt", "9007199254740993"}, QOR_OK, "94906265", ""},
	{{"isqrt", "100000000000000000000000000000000000000000"}, QOR_OK,
		"316227766016837933199", ""},
	// 1e40 is not exactly 10**40 as a double.
	{{"isqrt", "1e40"}, QOR_OK, "100000000000000001518", ""},
	{{"sqrt", "4"}, QOR_OK, "2.0", ""},
	{{"sqrt", "1" + std::string(400, '0')}, QOR_OK, "1e+200", ""},
	{{"ceil", "1.2"}, QOR_OK, "2.0", ""},
	{{"floor", "-1.2"}, QOR_OK, "-2.0", ""},
	{{"ceil", "9007199254740993"}, QOR_OK, "9007199254740994.0", ""},
	{{"floor", "9007199254740993"}, QOR_OK, "9007199254740992.0", ""},
	{{"floor", "5"}, QOR_OK, "5.0", ""},
	{{"double", "3"}, QOR_OK, "3.0", ""},
	{{"bool", "yes"}, QOR_OK, "1", ""},
	{{"bool", "0.0"}, QOR_OK, "0", ""},
	{{"pow", "2", "10"}, QOR_OK, "1024.0", ""},
	{{"atan2", "0", "1"}, QOR_OK, "0.0", ""},
	{{"hypot", "3", "4"}, QOR_OK, "5.0", ""},
	{{"fmod", "1", "0"}, QOR_ERROR, "domain error: argument not in valid range",
		domain},
	{{"pow", "-1", "0.5"}, QOR_ERROR, "domain error: argument not in valid range",
		domain},
	{{"log", "-1"}, QOR_ERROR, "domain error: argument not in valid range",
		domain},
	{{"log", "0"}, QOR_OK, "-Inf", ""},
	{{"exp", "1000"}, QOR_OK, "Inf", ""},
	{{"sin", "abc"}, QOR_ERROR, "expected floating-point number but got \"abc\"",
		"QOR VALUE NUMBER"},
	{{"sin", "NaN"}, QOR_ERROR, "floating point value is Not a Number",
		"QOR VALUE DOUBLE NAN"},
	{{"abs", "NaN"}, QOR_ERROR, "floating point value is Not a Number",
		"QOR VALUE DOUBLE NAN"},
	{{"sin"}, QOR_ERROR, "too few arguments for math function \"sin\"",
		"QOR WRONGARGS"},
	{{"sin", "1", "2"}, QOR_ERROR, "too many arguments for math function \"sin\"",
		"QOR WRONGARGS"},
	{{"rand", "1"}, QOR_ERROR, "too many arguments for math function \"rand\"",
		"QOR WRONGARGS"},
	{{"atan2", "1"}, QOR_ERROR, "too few arguments for math function \"atan2\"",
		"QOR WRONGARGS"},
	{{"srand", "1.5"}, QOR_ERROR, "expected integer but got \"1.5\"",
		"QOR VALUE NUMBER"},
    };
    for (const auto &c : cases) {
	// Only the first argument goes into the label, which also has to cope with the case that has
	// no argument at all.
	std::string label = c.words[0] + "(" + (c.words.size() > 1 ? c.words[1] : "") + ")";
	EXPECT_EQ(Call(c.words), c.code) << label << ": " << Result();
	EXPECT_EQ(Result(), c.result) << label;
	// The code is compared for failures alone, since a call that succeeds has no error code to
	// check.
	if (c.code == QOR_ERROR) {
	    EXPECT_EQ(ErrorCode(), c.errorCode) << label;
	}
    }
}

TEST_F(Expr, SrandStartsTheSameSequenceEverywhere)
{
    ASSERT_EQ(Call({"srand", "1"}), QOR_OK);
    // srand already returns the first number of the sequence, here 16807 / 2147483647. The rand
    // call after it gives the next step, 16807 * 16807 / 2147483647, so the digits can be checked
    // by hand.
    EXPECT_EQ(Result(), "7.826369259425611e-6");
    ASSERT_EQ(Call({"rand"}), QOR_OK);
    EXPECT_EQ(Result(), "0.13153778814316625");
    // A second interpreter gives the same first number from an equivalent seed, so the sequence
    // depends on the seed and not on what another interpreter has drawn before.
    Qor_Interp *other = Qor_CreateInterp();
    Qor_Obj *words[2] = {Qor_NewStringObj("::qor::mathfunc::srand", -1),
	    Qor_NewStringObj("4294967297", -1)};
    Qor_IncrRefCount(words[0]);
    Qor_IncrRefCount(words[1]);
    // Only the low 32 bits of the seed count: 4294967297 seeds as 1.
    ASSERT_EQ(Qor_EvalObjv(other, 2, words, 0), QOR_OK);
    EXPECT_STREQ(Qor_GetStringResult(other), "7.826369259425611e-6");
    Qor_DecrRefCount(words[0]);
    Qor_DecrRefCount(words[1]);
    Qor_DeleteInterp(other);
}

TEST_F(Expr, RandStaysInsideTheOpenInterval)
{
    // The generator isn't seeded here, so each run may test other numbers. Both ends are excluded,
    // and the assertions stop at the first number that breaks this.
    for (int i = 0; i < 1000; i++) {
	ASSERT_EQ(Call({"rand"}), QOR_OK);
	double d = std::stod(Result());
	ASSERT_GT(d, 0.0);
	ASSERT_LT(d, 1.0);
    }
}

// ---------------------------------------------------------------------
// Library calls.

TEST_F(Expr, LibraryCallsConvertTheResult)
{
    long l = -1;
    // Two integers divide to an integer, so 7 / 2 is 3. The value is delivered twice, through the
    // pointer and as the interpreter's result.
    ASSERT_EQ(Qor_ExprLong(interp, "7 / 2", &l), QOR_OK);
    EXPECT_EQ(l, 3);
    EXPECT_EQ(Result(), "3");
    ASSERT_EQ(Qor_ExprLong(interp, "-3.9", &l), QOR_OK);	// truncated
    EXPECT_EQ(l, -3);
    // An empty string is accepted by these calls and counts as 0, although Qor_ParseExpr reports
    // it as a syntax error.
    ASSERT_EQ(Qor_ExprLong(interp, "", &l), QOR_OK);
    EXPECT_EQ(l, 0);
    // The power itself is computed exactly; it is the conversion to a long that fails, and the
    // message says so.
    EXPECT_EQ(Qor_ExprLong(interp, "2 ** 70", &l), QOR_ERROR);
    EXPECT_EQ(Result(), "integer value too large to represent");
    // The braces make abc a literal operand, so the expression is valid and the error comes from
    // converting its value.
    EXPECT_EQ(Qor_ExprLong(interp, "{abc}", &l), QOR_ERROR);
    EXPECT_EQ(Result(), "expected number but got \"abc\"");

    double d = -1;
    ASSERT_EQ(Qor_ExprDouble(interp, "1 / 4.0", &d), QOR_OK);
    // A quarter has an exact binary form, so comparing without a tolerance is sound.
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(Result(), "0.25");
    ASSERT_EQ(Qor_ExprDouble(interp, "2 ** 3", &d), QOR_OK);
    EXPECT_EQ(d, 8.0);
    ASSERT_EQ(Qor_ExprDouble(interp, "", &d), QOR_OK);
    EXPECT_EQ(d, 0.0);

    int b = -1;
    ASSERT_EQ(Qor_ExprBoolean(interp, "2 > 1", &b), QOR_OK);
    EXPECT_EQ(b, 1);
    // A boolean result may also be one of the boolean words, so "off" gives 0, while other text is
    // refused with a message.
    ASSERT_EQ(Qor_ExprBoolean(interp, "{off}", &b), QOR_OK);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(Qor_ExprBoolean(interp, "{maybe}", &b), QOR_ERROR);
    EXPECT_EQ(Result(), "expected boolean value but got \"maybe\"");
    ASSERT_EQ(Qor_ExprBoolean(interp, "", &b), QOR_OK);
    EXPECT_EQ(b, 0);

    ASSERT_EQ(Qor_ExprString(interp, "\"a\" eq \"a\""), QOR_OK);
    EXPECT_EQ(Result(), "1");
    // For the string form the empty expression gives the text "0", in line with the numeric calls.
    ASSERT_EQ(Qor_ExprString(interp, ""), QOR_OK);
    EXPECT_EQ(Result(), "0");
    EXPECT_EQ(Qor_ExprString(interp, "1 +"), QOR_ERROR);
    EXPECT_EQ(ErrorCode(), "QOR PARSE EXPR MISSING");
}

TEST_F(Expr, ObjCallsConvertTheValue)
{
    // One expression object is evaluated three times with different target types, so no conversion
    // may spoil it for the next call: 42, then 42.0, then true as 1.
    ObjRef e(Qor_NewStringObj("6 * 7", -1));
    long l = 0;
    ASSERT_EQ(Qor_ExprLongObj(interp, e.get(), &l), QOR_OK);
    EXPECT_EQ(l, 42);
    double d = 0;
    ASSERT_EQ(Qor_ExprDoubleObj(interp, e.get(), &d), QOR_OK);
    EXPECT_EQ(d, 42.0);
    int b = 0;
    ASSERT_EQ(Qor_ExprBooleanObj(interp, e.get(), &b), QOR_OK);
    EXPECT_EQ(b, 1);
    // A lone variable is canonicalised, which rejects a NaN.
    double nanResult = 0;
    ObjRef nanValue(Qor_NewDoubleObj(std::nan("")));
    // The null second name marks a plain variable and not an array element. Expressions then reach
    // the value as $n, which brings in a NaN without computing one.
    Qor_SetVar2Ex(interp, "n", nullptr, nanValue.get(), 0);
    ObjRef varExpr(Qor_NewStringObj("$n", -1));
    EXPECT_EQ(Qor_ExprDoubleObj(interp, varExpr.get(), &nanResult), QOR_ERROR);
    EXPECT_EQ(Result(), "domain error: argument not in valid range");
    EXPECT_EQ(Qor_ExprLongObj(interp, varExpr.get(), &l), QOR_ERROR);
}

}  // namespace
