/*
 * qorCompExpr.cc --
 *
 *	The expression language: lexer, operator-precedence parser building the
 *	operator tree, its syntax errors, the compiler from tree to bytecode
 *	(with constant folding), the token form of Qor_ParseExpr, the expr
 *	command and the Qor_Expr* library calls. The run-time meaning of each
 *	operator is the engine's; math functions live in qorMathFunc.cc.
 */

#include "qorExpr.h"
#include "qorCompile.h"
#include "qorBuiltins.h"

#include <cstring>
#include <initializer_list>

namespace {

/* ---------------------------------------------------------------------
 * Tables.
 */

/* Lexemes of single bytes below 0x80; 0: look further. */
constexpr unsigned char kSingleByte[128] = {
    /* 0x00-0x20: invalid */
    LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID,
    LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID,
    LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID,
    LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID,
    LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID,
    LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID, LEX_INVALID,
    LEX_INVALID, LEX_INVALID, LEX_INVALID,
    /* ! " # $ % & ' */
    0, LEX_QUOTED, LEX_INVALID, LEX_VARIABLE, LEX_MOD, 0, LEX_INVALID,
    /* ( ) * + , - . / */
    LEX_OPEN_PAREN, LEX_CLOSE_PAREN, 0, LEX_PLUS, LEX_COMMA, LEX_MINUS, 0,
    LEX_DIVIDE,
    /* 0-9 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* : ; < = > ? @ */
    LEX_COLON, LEX_INVALID, 0, 0, 0, LEX_QUESTION, LEX_INVALID,
    /* A-Z */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,
    /* [ \ ] ^ _ ` */
    LEX_SCRIPT, LEX_INVALID, LEX_INVALID, LEX_BIT_XOR, LEX_INVALID,
    LEX_INVALID,
    /* a-z */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,
    /* { | } ~ DEL */
    LEX_BRACED, 0, LEX_INVALID, LEX_BIT_NOT, LEX_INVALID
};
static_assert(sizeof(kSingleByte) == 128, "single-byte lexeme table size");

// One row of the readable operator list, from which the lookup arrays are filled.
struct LexemeInfo {
    unsigned char lexeme;
    // A higher number binds tighter. The parser compares this value of a new lexeme with that of
    // the node still waiting for its right operand.
    unsigned char precedence;
    // The opcode emitted once the operands are on the stack. It is 0 for lexemes that are compiled
    // as jumps, calls or grouping, or not at all.
    unsigned char instruction;
};

// The low structural values are ordered on purpose. END (1) is below START (2), so the end of the
// text finishes the whole tree. A close paren (3) is below an open paren (4), so it finishes what
// is inside, but above START, so an unmatched one is noticed there. A comma (5) stops at the open
// paren of its call.
constexpr LexemeInfo kLexemeInfo[] = {
    {LEX_BINARY_PLUS, 15, INST_ADD},
    {LEX_BINARY_MINUS, 15, INST_SUB},
    {LEX_COMMA, 5, 0},
    {LEX_MULT, 16, INST_MULT},
    {LEX_DIVIDE, 16, INST_DIV},
    {LEX_MOD, 16, INST_MOD},
    {LEX_LESS, 13, INST_LT},
    {LEX_GREATER, 13, INST_GT},
    {LEX_BIT_AND, 11, INST_BITAND},
    {LEX_BIT_XOR, 10, INST_BITXOR},
    {LEX_BIT_OR, 9, INST_BITOR},
    {LEX_QUESTION, 6, 0},
    {LEX_COLON, 6, 0},
    {LEX_LEFT_SHIFT, 14, INST_LSHIFT},
    {LEX_RIGHT_SHIFT, 14, INST_RSHIFT},
    {LEX_LEQ, 13, INST_LE},
    {LEX_GEQ, 13, INST_GE},
    {LEX_EQUAL, 12, INST_EQ},
    {LEX_NEQ, 12, INST_NEQ},
    {LEX_AND, 8, 0},
    {LEX_OR, 7, 0},
    {LEX_STREQ, 12, INST_STREQ},
    {LEX_STRNEQ, 12, INST_STRNEQ},
    {LEX_EXPON, 17, INST_EXPON},
    {LEX_IN_LIST, 12, INST_LIST_IN},
    {LEX_NOT_IN_LIST, 12, INST_LIST_NOT_IN},
    {LEX_CLOSE_PAREN, 3, 0},
    {LEX_END, 1, 0},
    {LEX_UNARY_PLUS, 18, INST_UPLUS},
    {LEX_UNARY_MINUS, 18, INST_UMINUS},
    {LEX_FUNCTION, 18, 0},
    {LEX_START, 2, 0},
    {LEX_OPEN_PAREN, 4, 0},
    {LEX_NOT, 18, INST_NOT},
    {LEX_BIT_NOT, 18, INST_BITNOT},
};

// Both arrays are indexed directly by the lexeme code, so every code in use has to be below 136.
struct Tables {
    unsigned char precedence[136];
    unsigned char instruction[136];
};

// Codes without a row keep the value 0 from the initializer. As kTables is constexpr, a row whose
// lexeme code does not fit the arrays is a compile error and not a stray write.
constexpr Tables
MakeTables()
{
    Tables t{};
    for (const LexemeInfo &info : kLexemeInfo) {
	t.precedence[info.lexeme] = info.precedence;
	t.instruction[info.lexeme] = info.instruction;
    }
    return t;
}

constexpr Tables kTables = MakeTables();

// Unlike isalpha this does not depend on the locale, and bytes from 0x80 up are never letters.
inline bool
IsAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool
IsAsciiDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

inline bool
IsAsciiAlnum(unsigned char c)
{
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}

// These bytes continue a bareword once it has started. The lexer also uses them to notice a number
// that runs straight into a word.
inline bool
IsWordByte(unsigned char c)
{
    return IsAsciiAlnum(c) || c == '_';
}

/* The word operators "eq" "ne" "in" "ni" at p, unless a letter follows. */
unsigned char
WordOperator(const char *p, int numBytes)
{
    if (numBytes < 2) {
	return 0;
    }
    unsigned char lexeme = 0;
    if (p[0] == 'e' && p[1] == 'q') {
	lexeme = LEX_STREQ;
    } else if (p[0] == 'n' && p[1] == 'e') {
	lexeme = LEX_STRNEQ;
    } else if (p[0] == 'i' && p[1] == 'n') {
	lexeme = LEX_IN_LIST;
    } else if (p[0] == 'n' && p[1] == 'i') {
	lexeme = LEX_NOT_IN_LIST;
    }
    // Just a letter blocks the operator: equal stays one bareword, while "eq1" is read as eq
    // followed by the number 1.
    if (lexeme != 0 && numBytes > 2 && IsAsciiLetter((unsigned char) p[2])) {
	return 0;
    }
    return lexeme;
}

/* Bytes of the UTF-8 character at p, never beyond numBytes. */
int
CharLength(const char *p, int numBytes)
{
    // The lead byte gives the expected length, and a stray continuation byte or an impossible lead
    // counts as one byte. This lets an error message show the whole invalid character.
    unsigned char c = (unsigned char) p[0];
    int len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    // A character cut off by the end of the text counts as one byte: 0xE2 asks for 3, but with 2
    // bytes left the answer is 1.
    if (len > numBytes) {
	return 1;
    }
    for (int i = 1; i < len; i++) {
	// Every following byte must have the form 10xxxxxx, or the lead byte is taken alone.
	if (((unsigned char) p[i] & 0xC0) != 0x80) {
	    return 1;
	}
    }
    return len;
}

/* Drops a value whose reference count may still be 0. */
inline void
DropObj(Qor_Obj *objPtr)
{
    // Raising the count first makes the release work from 0, where it goes to 1 and back and the
    // object is freed. An object that someone else holds keeps its count.
    Qor_IncrRefCount(objPtr);
    Qor_DecrRefCount(objPtr);
}

/* ---------------------------------------------------------------------
 * Lexer.
 */

/*
 * One lexeme at start (white space already skipped). Numbers and barewords
 * hand their value to *literalPtr (reference count 0).
 */
int
ParseLexeme(const char *start, int numBytes, unsigned char *lexemePtr,
	Qor_Obj **literalPtr)
{
    *literalPtr = nullptr;
    // The end of the text is a lexeme of length 0, so the parser can treat it as an ordinary
    // operator that binds loosest.
    if (numBytes <= 0) {
	*lexemePtr = LEX_END;
	return 0;
    }
    unsigned char c = (unsigned char) start[0];
    // The test against 0x80 comes first because the table has 128 entries and bytes of multi-byte
    // characters would index past it.
    if (c < 0x80 && kSingleByte[c] != 0) {
	*lexemePtr = kSingleByte[c];
	return 1;
    }
    // At the last byte NUL stands in for the missing one. It matches no second operator character
    // and nothing beyond the text is read, which matters because the text need not end with a NUL.
    char next = numBytes > 1 ? start[1] : '\0';
    switch (c) {
    case '!':
	*lexemePtr = (next == '=') ? LEX_NEQ : LEX_NOT;
	return (next == '=') ? 2 : 1;
    case '&':
	*lexemePtr = (next == '&') ? LEX_AND : LEX_BIT_AND;
	return (next == '&') ? 2 : 1;
    case '*':
	*lexemePtr = (next == '*') ? LEX_EXPON : LEX_MULT;
	return (next == '*') ? 2 : 1;
    case '<':
	if (next == '<' || next == '=') {
	    *lexemePtr = (next == '<') ? LEX_LEFT_SHIFT : LEX_LEQ;
	    return 2;
	}
	*lexemePtr = LEX_LESS;
	return 1;
    // A single equals sign is no operator of the language. It gets a lexeme of its own, so that
    // the error can call it incomplete and not invalid.
    case '=':
	*lexemePtr = (next == '=') ? LEX_EQUAL : LEX_INCOMPLETE;
	return (next == '=') ? 2 : 1;
    case '>':
	if (next == '>' || next == '=') {
	    *lexemePtr = (next == '>') ? LEX_RIGHT_SHIFT : LEX_GEQ;
	    return 2;
	}
	*lexemePtr = LEX_GREATER;
	return 1;
    case '|':
	*lexemePtr = (next == '|') ? LEX_OR : LEX_BIT_OR;
	return (next == '|') ? 2 : 1;
    // Word operators are tried before numbers and barewords, or eq and in would be taken as names.
    // When a longer word merely starts that way, control falls through to the general cases.
    case 'e': case 'n': case 'i': {
	unsigned char op = WordOperator(start, numBytes);
	if (op != 0) {
	    *lexemePtr = op;
	    return 2;
	}
	break;
    }
    default:
	break;
    }

    // The object is created before it is known whether a number is there. It has no reference yet,
    // so each path must either hand it to the caller or drop it.
    Qor_Obj *literal = Qor_NewObj();
    const char *end = nullptr;
    if (QorParseNumber(nullptr, literal, nullptr, start, numBytes, &end,
	    QOR_PARSE_NO_WHITESPACE) == QOR_OK) {
	const char *textEnd = start + numBytes;
	bool accept = true;
	// The number stopped in the middle of a word, so it is doubtful whether it was meant as a
	// number. 12abc and 1e5x are refused here and become barewords below.
	if (end < textEnd && IsWordByte((unsigned char) *end)) {
	    /*
	     * A number run into a word: a float with punctuation ("1.5e")
	     * stands; otherwise only a word operator may follow.
	     */
	    accept = false;
	    if (literal->typePtr == &qorDoubleType) {
		for (const char *p = start; p < end; p++) {
		    if (!IsAsciiAlnum((unsigned char) *p)) {
			accept = true;
			break;
		    }
		}
	    }
	    // Text such as "1eq 1" is valid without a space: the number ends before eq, and the next
	    // call returns the operator.
	    if (!accept && WordOperator(end, (int) (textEnd - end)) != 0) {
		accept = true;
	    }
	}
	if (accept) {
	    // The length covers just the number, so the parser carries on at the byte that stopped it.
	    int length = (int) (end - start);
	    /* The value reads back as the source text. */
	    QorInitStringRep(literal, start, length);
	    *literalPtr = literal;
	    *lexemePtr = LEX_NUMBER;
	    return length;
	}
    }
    // Reached when no number was found or the one found was refused. The object did not go to the
    // caller, so it is freed here.
    DropObj(literal);

    // A bareword may start with a digit, which is how a malformed number gets here, and may
    // contain underscores after its first byte. Whether it is a function, a boolean or an error is
    // for the parser to decide.
    if (IsAsciiAlnum(c)) {
	int length = 1;
	while (length < numBytes && IsWordByte((unsigned char) start[length])) {
	    length++;
	}
	*literalPtr = Qor_NewStringObj(start, length);
	*lexemePtr = LEX_BAREWORD;
	return length;
    }
    *lexemePtr = LEX_INVALID;
    // What remains are bytes from 0x80 up and a period that starts no number. The length is that
    // of the whole character, so the message does not cut it in half.
    return CharLength(start, numBytes);
}

/* ---------------------------------------------------------------------
 * Parser.
 */

constexpr int kInitialNodes = 64;

// State shared by the parser and its error helpers for one expression. The node array is on the
// heap: on success it passes to the caller of ParseExpr, on failure it is freed there.
struct ExprParser {
    Qor_Interp *interp;
    const char *text;
    int numBytes;
    // Nodes refer to each other by index, because growing the array can move it. Pointers into it
    // must not be kept across a growth.
    OpNode *nodes;
    int nodesAvailable;
    int nodesUsed;
    // Values of the constant operands in source order. A tree node says just that an operand is a
    // literal, so whoever walks the tree has to take them in this same order.
    Qor_Obj *litList;
    // Names of the called functions, also in source order and matched to the function nodes by
    // position.
    Qor_Obj *funcList;
    // Receives the tokens of the operands that are not constant and, on failure, the error type
    // and position.
    Qor_Parse *parsePtr;
    bool parseOnly;
};

/*
 * Builds a message from pieces; text pieces carry their length, since the
 * expression need not end with a NUL.
 */
struct Piece {
    const char *bytes;
    int length;			/* -1: up to the NUL */
};

// Appends the pieces to objPtr, or to a new object without a reference when none is given, and
// returns the object for use in a larger call.
Qor_Obj *
Concat(std::initializer_list<Piece> pieces, Qor_Obj *objPtr = nullptr)
{
    if (objPtr == nullptr) {
	objPtr = Qor_NewObj();
    }
    for (const Piece &piece : pieces) {
	Qor_AppendToObj(objPtr, piece.bytes, piece.length);
    }
    return objPtr;
}

/* Appends the context line of an error at p (n bytes long). */
void
AppendContext(Qor_Obj *msg, const char *text, int numBytes, const char *p,
	int n, bool marker)
{
    // Up to 24 bytes before the error are shown whole. At offset 40 the text starts at byte 18, so
    // that with the dots the piece takes 25 bytes.
    int before = (int) (p - text);
    const char *preEllipsis = "";
    const char *preStart = text;
    int preLength = before;
    if (before >= 25) {
	preEllipsis = "...";
	preStart = p - 22;
	preLength = 22;
    }
    const char *midEllipsis = "";
    int midLength = n;
    // The offending text is shortened the same way, but from its end: 24 bytes are shown whole,
    // and 25 or more as the first 22 and dots.
    if (n >= 25) {
	midLength = 22;
	midEllipsis = "...";
    }
    const char *after = p + n;
    // The rest of the expression follows the same limit. In a text of 100 bytes with an error of 1
    // byte at offset 40, 59 bytes follow and 22 of them are shown.
    int afterLength = (int) (text + numBytes - after);
    const char *postEllipsis = "";
    if (afterLength >= 25) {
	afterLength = 22;
	postEllipsis = "...";
    }
    // The marker comes after the offending text. The callers asking for it pass a length of 0, so
    // it stands exactly at the error position.
    Concat({{"\nin expression \"", -1}, {preEllipsis, -1}, {preStart, preLength},
	    {p, midLength}, {midEllipsis, -1}, {marker ? "_@_" : "", -1},
	    {after, afterLength}, {postEllipsis, -1}, {"\"", 1}}, msg);
}

/*
 * Records a parse error: the parse record's type and term, and with an
 * interpreter the message (msg, consumed; none: the sub-parser's message
 * in the result), its context, hint, error information and error code.
 */
int
ParseFailure(ExprParser &ep, Qor_Obj *msg, const char *codeSuffix,
	int errorType, const char *p, int n, bool marker,
	Qor_Obj *hint = nullptr)
{
    // Set before the interpreter is looked at, since a caller without one has just these fields to
    // learn what went wrong and where.
    ep.parsePtr->errorType = errorType;
    ep.parsePtr->term = p;
    Qor_Interp *interp = ep.interp;
    // The pieces of the message come without a reference and nobody else will release them, so
    // they are dropped before leaving.
    if (interp == nullptr) {
	if (msg) {
	    DropObj(msg);
	}
	if (hint) {
	    DropObj(hint);
	}
	return QOR_ERROR;
    }
    // The sub-parser left its text in the interpreter's result. A copy is taken because the
    // context is appended to it.
    if (msg == nullptr) {
	msg = Qor_DuplicateObj(Qor_GetObjResult(interp));
    }
    AppendContext(msg, ep.text, ep.numBytes, p, n, marker);
    // The hint goes after the context line, so it cannot be part of the message passed in.
    if (hint) {
	Qor_AppendObjToObj(msg, hint);
	DropObj(hint);
    }
    Qor_SetObjResult(interp, msg);
    int shown = ep.numBytes < 25 ? ep.numBytes : 22;
    Qor_AppendObjToErrorInfo(interp, Concat({{"\n    (parsing expression \"", -1},
	    {ep.text, shown}, {ep.numBytes < 25 ? "" : "...", -1}, {"\")", 2}}));
    if (codeSuffix) {
	// A suffix may hold two words, giving a code such as QOR PARSE EXPR BADNUMBER OCTAL. Without a
	// suffix no code is set here.
	Qor_Obj *code = Qor_ObjPrintf("QOR PARSE EXPR %s", codeSuffix);
	Qor_SetObjErrorCode(interp, code);
    }
    return QOR_ERROR;
}

// With a marker the message is a format whose %s becomes the marker text, so a per cent sign would
// be interpreted. Without one it is taken literally. No message is built when there is no
// interpreter to receive it.
int
SimpleFailure(ExprParser &ep, const char *message, const char *codeSuffix,
	int errorType, const char *p, int n, bool marker)
{
    Qor_Obj *msg = nullptr;
    if (ep.interp) {
	msg = marker ? Qor_ObjPrintf(message, "_@_")
		: Qor_NewStringObj(message, -1);
    }
    return ParseFailure(ep, msg, codeSuffix, errorType, p, n, marker);
}

// For errors where something is missing: the position is between two lexemes, so the highlighted
// length is 0 and the marker shows the place.
int
MarkerFailure(ExprParser &ep, const char *message, const char *codeSuffix,
	const char *p)
{
    return SimpleFailure(ep, message, codeSuffix, QOR_PARSE_SYNTAX, p, 0,
	    true);
}

/* A sub-parser (brace, quote, variable, command) failed. */
int
SubParserFailure(ExprParser &ep)
{
    Qor_Parse *parsePtr = ep.parsePtr;
    // An unclosed construct gets an error code and its opening byte is highlighted. For other
    // failures the position alone is used and no code is set.
    bool incomplete = parsePtr->incomplete != 0;
    return ParseFailure(ep, nullptr, incomplete ? "UNBALANCED" : nullptr,
	    parsePtr->errorType, parsePtr->term, incomplete ? 1 : 0, false);
}

int
BarewordFailure(ExprParser &ep, const char *start, int length)
{
    const char *codeSuffix = "BAREWORD";
    int errorType = QOR_PARSE_SYNTAX;
    const char *numberHint = "";
    // A leading 0 suggests a mistyped number, which deserves a better hint than a missing dollar
    // sign.
    if (start[0] == '0') {
	const char *end = nullptr;
	// Parsed a second time without an object, just to learn where a valid number would have ended.
	QorParseNumber(nullptr, nullptr, nullptr, start, length, &end,
		QOR_PARSE_NO_WHITESPACE);
	// For 0b12 the number ends before the 2, a digit that does not belong there, and the b selects
	// the binary hint. An end right after the first 0 means that not even the prefix could be
	// used.
	if (end != nullptr && end < start + length
		&& (IsAsciiDigit((unsigned char) *end) || end == start + 1)
		&& length > 1) {
	    if (start[1] == 'b') {
		codeSuffix = "BADNUMBER BINARY";
		numberHint = " (invalid binary number?)";
		errorType = QOR_PARSE_BAD_NUMBER;
	    } else if (start[1] == 'o' || IsAsciiDigit((unsigned char) start[1])) {
		codeSuffix = "BADNUMBER OCTAL";
		numberHint = " (invalid octal number?)";
		errorType = QOR_PARSE_BAD_NUMBER;
	    }
	}
    }
    // Without an interpreter the texts below would be thrown away at once, so just the error type
    // and position are recorded.
    if (ep.interp == nullptr) {
	return ParseFailure(ep, nullptr, codeSuffix, errorType, start, length,
		false);
    }
    // Words of up to 24 bytes appear whole and longer ones as 22 bytes and dots. The same
    // shortened form is used once in the message and three times in the hint.
    int shown = length <= 24 ? length : 22;
    const char *ellipsis = length <= 24 ? "" : "...";
    Piece word{start, shown};
    Piece dots{ellipsis, -1};
    Qor_Obj *msg = Concat({{"invalid bareword \"", -1}, word, dots, {"\"", 1}});
    Qor_Obj *hint = Concat({{";\nshould be \"$", -1}, word, dots,
	    {"\" or \"{", -1}, word, dots, {"}\" or \"", -1}, word, dots,
	    {"(...)\" or ...", -1}, {numberHint, -1}});
    return ParseFailure(ep, msg, codeSuffix, errorType, start, length, false,
	    hint);
}

/* Makes room for one more node; false when memory is exhausted. */
bool
GrowNodes(ExprParser &ep)
{
    // A lexeme adds at most one node, so asking for one free entry before each lexeme is enough.
    if (ep.nodesUsed < ep.nodesAvailable) {
	return true;
    }
    long want = 2L * ep.nodesUsed;
    // Doubling is tried first, and each refusal halves the extra room. From 64 nodes the requests
    // are 128, 96, 80 and so on down to 65, and then memory counts as exhausted.
    while (want > ep.nodesUsed) {
	if (want <= INT32_MAX / (long) sizeof(OpNode)) {
	    void *newPtr = Qor_AttemptRealloc(ep.nodes,
		    (unsigned) (want * (long) sizeof(OpNode)));
	    // The array pointer is replaced only after success, so that the nodes parsed so far can
	    // still be freed when every attempt fails.
	    if (newPtr != nullptr) {
		ep.nodes = static_cast<OpNode *>(newPtr);
		ep.nodesAvailable = (int) want;
		return true;
	    }
	}
	want = ep.nodesUsed + (want - ep.nodesUsed) / 2;
    }
    return false;
}

// A literal is constant by itself and a subtree when its node says so. Operands held as tokens and
// the empty argument list have negative codes and are not constant.
inline bool
IsConstantOperand(const OpNode *nodes, int ref)
{
    return ref == OT_LITERAL || (ref >= 0 && nodes[ref].constant);
}

/* In parse-only mode, remembers where an operator's text is. */
inline void
RecordOperator(ExprParser &ep, const char *start, int length)
{
    // The tokens are appended while the text is read, so they lie in source order. The conversion
    // to the token form depends on that order.
    if (ep.parseOnly) {
	Qor_Parse *parsePtr = ep.parsePtr;
	QorGrowParseTokenArray(parsePtr, 1);
	Qor_Token *t = &parsePtr->tokenPtr[parsePtr->numTokens++];
	t->type = QOR_TOKEN_OPERATOR;
	t->start = start;
	t->size = length;
	t->numComponents = 0;
    }
}

/*
 * Scans a word leaf (script, braced, quoted, variable) at start as a word
 * token with its components; *lengthPtr gets its length. In compile mode a
 * word known at compile time becomes a literal (*literalPtr).
 */
int
ParseWordLeaf(ExprParser &ep, unsigned char lexeme, const char *start,
	int *lengthPtr, Qor_Obj **literalPtr)
{
    Qor_Parse *parsePtr = ep.parsePtr;
    Qor_Interp *interp = parsePtr->interp;
    const char *end = ep.text + ep.numBytes;
    int remaining = (int) (end - start);
    // The word token is remembered by index, because the sub-parsers below append tokens and may
    // move the array.
    int wordIndex = parsePtr->numTokens;
    QorGrowParseTokenArray(parsePtr, 2);
    Qor_Token *wordPtr = &parsePtr->tokenPtr[parsePtr->numTokens++];
    wordPtr->type = QOR_TOKEN_WORD;
    wordPtr->start = start;
    wordPtr->size = 0;
    wordPtr->numComponents = 0;
    const char *after = start;

    switch (lexeme) {
    case LEX_SCRIPT: {
	// The commands between the brackets are parsed just to find the closing one. Their tokens are
	// thrown away and the text is kept as a single command token.
	const char *p = start + 1;
	for (;;) {
	    Qor_Parse nested;
	    if (Qor_ParseCommand(interp, p, (int) (end - p), 1, &nested)
		    != QOR_OK) {
		// The failure sits in the nested record, while the error helper reads the expression's
		// own, so the three fields are carried over.
		parsePtr->errorType = nested.errorType;
		parsePtr->term = nested.term;
		parsePtr->incomplete = nested.incomplete;
		return SubParserFailure(ep);
	    }
	    const char *before = p;
	    p = nested.commandStart + nested.commandSize;
	    // A command ended by a newline or semicolon leaves more script to read. A close bracket at
	    // its terminator ends the whole script.
	    bool closed = nested.term < end && *nested.term == ']'
		    && !nested.incomplete;
	    Qor_FreeParse(&nested);
	    if (closed) {
		break;
	    }
	    // The second test ends the loop if a parse did not move forward, which would otherwise
	    // repeat for ever.
	    if (p >= end || p <= before) {
		parsePtr->incomplete = 1;
		return SimpleFailure(ep, "missing close-bracket", "UNBALANCED",
			QOR_PARSE_MISSING_BRACKET, start, 1, false);
	    }
	}
	QorGrowParseTokenArray(parsePtr, 1);
	Qor_Token *cmdPtr = &parsePtr->tokenPtr[parsePtr->numTokens++];
	cmdPtr->type = QOR_TOKEN_COMMAND;
	cmdPtr->start = start;
	// The token spans the script with its brackets, from the opening one up to p.
	cmdPtr->size = (int) (p - start);
	cmdPtr->numComponents = 0;
	after = p;
	break;
    }
    case LEX_BRACED:
	if (Qor_ParseBraces(interp, start, remaining, parsePtr, 1, &after)
		!= QOR_OK) {
	    return SubParserFailure(ep);
	}
	break;
    case LEX_QUOTED:
	if (Qor_ParseQuotedString(interp, start, remaining, parsePtr, 1, &after)
		!= QOR_OK) {
	    return SubParserFailure(ep);
	}
	break;
    case LEX_VARIABLE: {
	if (Qor_ParseVarName(interp, start, remaining, parsePtr, 1) != QOR_OK) {
	    return SubParserFailure(ep);
	}
	Qor_Token *varPtr = &parsePtr->tokenPtr[wordIndex + 1];
	// A dollar sign with no variable name behind it is not an error to the sub-parser, which
	// returns plain text for it. In an expression it means nothing, so it is refused here.
	if (parsePtr->numTokens <= wordIndex + 1
		|| varPtr->type != QOR_TOKEN_VARIABLE) {
	    return SimpleFailure(ep, "invalid character \"$\"", "BADCHAR",
		    QOR_PARSE_SYNTAX, start, 1, false);
	}
	after = start + varPtr->size;
	break;
    }
    default:
	Qor_Panic("ParseWordLeaf: unexpected lexeme %d", lexeme);
    }

    // Fetched again by index, as the pointer from above may be stale after the array has grown.
    wordPtr = &parsePtr->tokenPtr[wordIndex];
    wordPtr->size = (int) (after - start);
    wordPtr->numComponents = parsePtr->numTokens - wordIndex - 1;
    *lengthPtr = wordPtr->size;

    // Variables and scripts get their value at run time. Braced and quoted words qualify unless a
    // substitution is found in them.
    if (!ep.parseOnly && (lexeme == LEX_BRACED || lexeme == LEX_QUOTED)) {
	/* A word of plain text and backslashes is a constant. */
	bool known = true;
	for (int i = wordIndex + 1; i < parsePtr->numTokens; i++) {
	    int type = parsePtr->tokenPtr[i].type;
	    if (type != QOR_TOKEN_TEXT && type != QOR_TOKEN_BS) {
		known = false;
		break;
	    }
	}
	// The text pieces and the translated backslash sequences are joined into the value that the
	// word would have at run time.
	if (known) {
	    Qor_Obj *value = Qor_NewObj();
	    for (int i = wordIndex + 1; i < parsePtr->numTokens; i++) {
		const Qor_Token *t = &parsePtr->tokenPtr[i];
		if (t->type == QOR_TOKEN_BS) {
		    char buf[8];
		    int n = QorParseBackslash(t->start, t->size, nullptr, buf);
		    Qor_AppendToObj(value, buf, n);
		} else {
		    Qor_AppendToObj(value, t->start, t->size);
		}
	    }
	    // The word's tokens are taken off again, so that in compile mode the list holds just the
	    // non-constant operands. The tree walk takes them one after another and would get out of
	    // step otherwise.
	    parsePtr->numTokens = wordIndex;
	    *literalPtr = value;
	}
    }
    return QOR_OK;
}

/*
 * Parses the whole text into the node array (*opTreePtr, heap; none on
 * error), filling the literal, function-name and token lists. parseOnly
 * keeps braced and quoted words as tokens and records operator and literal
 * positions as tokens for the token form.
 */
int
ParseExpr(Qor_Interp *interp, const char *text, int numBytes,
	OpNode **opTreePtr, Qor_Obj *litList, Qor_Obj *funcList,
	Qor_Parse *parsePtr, bool parseOnly)
{
    ExprParser ep{interp, text, numBytes, nullptr, 0, 0, litList, funcList,
	    parsePtr, parseOnly};
    *opTreePtr = nullptr;
    ep.nodes = static_cast<OpNode *>(Qor_AttemptAlloc(
	    (unsigned) (kInitialNodes * sizeof(OpNode))));
    if (ep.nodes == nullptr) {
	return SimpleFailure(ep, "not enough memory to parse expression",
		"NOMEM", QOR_PARSE_SYNTAX, text, 0, false);
    }
    ep.nodesAvailable = kInitialNodes;
    // The root is a prefix node without a parent at index 0, so it is never the innermost node
    // without an operand to wait for. It starts as constant and loses that when its operand is
    // not.
    ep.nodes[0] = OpNode{OT_EMPTY, OT_EMPTY, -1, LEX_START, 2, MARK_RIGHT, 1};
    ep.nodesUsed = 1;

    // Operands and operators are joined by climbing the parent links from this node, so no
    // separate operator stack is needed.
    int incomplete = 0;		/* innermost node awaiting its right operand */
    int complete = OT_EMPTY;	/* operand just finished */
    bool lastParsed = false;	/* the previous lexeme ended an operand */
    const char *start = text;
    int remaining = numBytes;
    int code = QOR_OK;

    // Frees the tree on each error exit. The argument, and with it the whole error message, is
    // evaluated before the nodes are released.
    auto fail = [&](int c) {
	Qor_Free(ep.nodes);
	ep.nodes = nullptr;
	return c;
    };

    // In "1+2*3" the plus (15) takes 1 as its left operand below START (2). The star (16) binds
    // tighter than the waiting plus, so it takes the 2. The end (1) then finishes the star, the
    // plus and START in turn, each becoming the right operand of the next.
    for (;;) {
	if (!GrowNodes(ep)) {
	    code = SimpleFailure(ep, "not enough memory to parse expression",
		    "NOMEM", QOR_PARSE_SYNTAX, start, 0, false);
	    return fail(code);
	}
	int skipped = QorParseAllWhiteSpace(start, remaining);
	start += skipped;
	remaining -= skipped;

	unsigned char lexeme;
	Qor_Obj *literal;
	int scanned = ParseLexeme(start, remaining, &lexeme, &literal);

	// A category of 0 means that the bytes alone do not settle the lexeme. It is an error, or the
	// context decides what it becomes.
	if (QOR_LEXEME_CATEGORY(lexeme) == 0) {
	    switch (lexeme) {
	    case LEX_INVALID: {
		Qor_Obj *msg = interp ? Concat({{"invalid character \"", -1},
			{start, scanned}, {"\"", 1}}) : nullptr;
		return fail(ParseFailure(ep, msg, "BADCHAR", QOR_PARSE_SYNTAX,
			start, scanned, false));
	    }
	    case LEX_INCOMPLETE: {
		Qor_Obj *msg = interp ? Concat({{"incomplete operator \"", -1},
			{start, scanned}, {"\"", 1}}) : nullptr;
		return fail(ParseFailure(ep, msg, "PARTOP", QOR_PARSE_SYNTAX,
			start, scanned, false));
	    }
	    case LEX_BAREWORD: {
		const char *after = start + scanned;
		int rest = remaining - scanned;
		int ws = QorParseAllWhiteSpace(after, rest);
		// A name followed by an open paren, with or without white space, is a function. The paren
		// itself is not consumed and comes next as a lexeme of its own.
		if (ws < rest && after[ws] == '(') {
		    lexeme = LEX_FUNCTION;
		    Qor_ListObjAppendElement(nullptr, funcList, literal);
		    literal = nullptr;
		} else {
		    int boolValue;
		    // A name that is no function must be a boolean word such as true or yes. The attempt
		    // gets no interpreter, so a failure leaves no message behind.
		    if (Qor_GetBooleanFromObj(nullptr, literal, &boolValue)
			    == QOR_OK) {
			lexeme = LEX_BOOLEAN;
		    } else {
			DropObj(literal);
			return fail(BarewordFailure(ep, start, scanned));
		    }
		}
		break;
	    }
	    case LEX_PLUS:
	    case LEX_MINUS:
		// After an operand the sign is binary and elsewhere unary. In "4 - -2" the first minus
		// follows the 4, and the second follows an operator.
		lexeme |= lastParsed ? LEX_BINARY : LEX_UNARY;
		break;
	    default:
		Qor_Panic("ParseExpr: unexpected lexeme %d", lexeme);
	    }
	}

	switch (QOR_LEXEME_CATEGORY(lexeme)) {
	case LEX_LEAF: {
	    // Two operands in a row, as in "1 2". The literal, if there is one, is not in any list yet
	    // and has to be freed here.
	    if (lastParsed) {
		if (literal) {
		    DropObj(literal);
		}
		return fail(MarkerFailure(ep, "missing operator at %s", "MISSING",
			start));
	    }
	    if (lexeme == LEX_NUMBER || lexeme == LEX_BOOLEAN) {
		// The list takes over the value. The tree keeps just the mark that a literal stands here.
		Qor_ListObjAppendElement(nullptr, litList, literal);
		complete = OT_LITERAL;
		if (parseOnly) {
		    QorGrowParseTokenArray(parsePtr, 1);
		    Qor_Token *t = &parsePtr->tokenPtr[parsePtr->numTokens++];
		    t->type = QOR_TOKEN_TEXT;
		    t->start = start;
		    t->size = scanned;
		    t->numComponents = 0;
		}
	    } else {
		Qor_Obj *wordValue = nullptr;
		// The lexer returned just the length of the opening byte. The call replaces scanned with
		// the length of the whole word, so that the position moves past it.
		if (ParseWordLeaf(ep, lexeme, start, &scanned, &wordValue)
			!= QOR_OK) {
		    return fail(QOR_ERROR);
		}
		if (wordValue) {
		    Qor_ListObjAppendElement(nullptr, litList, wordValue);
		    complete = OT_LITERAL;
		} else {
		    complete = OT_TOKENS;
		}
	    }
	    lastParsed = true;
	    start += scanned;
	    remaining -= scanned;
	    continue;
	}

	case LEX_UNARY: {
	    if (lastParsed) {
		return fail(MarkerFailure(ep, "missing operator at %s", "MISSING",
			start));
	    }
	    // A prefix operator, function or open paren needs no comparison of precedence, since
	    // nothing to its left is complete yet. It becomes the innermost node and waits for its
	    // operand.
	    int index = ep.nodesUsed++;
	    // The node counts as constant until its operand proves otherwise. A function starts as not
	    // constant, so calls are not folded.
	    ep.nodes[index] = OpNode{OT_EMPTY, OT_EMPTY, incomplete, lexeme,
		    kTables.precedence[lexeme], MARK_RIGHT,
		    (unsigned char) (lexeme != LEX_FUNCTION)};
	    incomplete = index;
	    RecordOperator(ep, start, scanned);
	    start += scanned;
	    remaining -= scanned;
	    continue;
	}

	default:
	    break;
	}

	/* Binary lexemes, COMMA to END. */
	if (!lastParsed) {
	    // An operator came where an operand was due. Apart from the empty argument list each
	    // branch is an error, and the waiting node decides which message fits.
	    OpNode *incPtr = &ep.nodes[incomplete];
	    // The lexeme is tested first because START has the parent -1, which must not be used as an
	    // index.
	    bool afterCallParen = incPtr->lexeme == LEX_OPEN_PAREN
		    && ep.nodes[incPtr->parent].lexeme == LEX_FUNCTION;
	    if (lexeme == LEX_CLOSE_PAREN) {
		if (incPtr->lexeme == LEX_OPEN_PAREN) {
		    if (!afterCallParen) {
			return fail(SimpleFailure(ep, "empty subexpression at %s",
				"EMPTY", QOR_PARSE_SYNTAX, start, 0, true));
		    }
		    /* "f()": an empty argument list; handle ")" again. */
		    complete = OT_EMPTY;
		    // Pretending that an operand has ended lets the climb below close the paren in the
		    // usual way, with an empty right side.
		    lastParsed = true;
		} else if (incPtr->lexeme == LEX_START) {
		    return fail(SimpleFailure(ep, "unbalanced close paren",
			    "UNBALANCED", QOR_PARSE_SYNTAX, start, scanned, false));
		} else if (incPtr->lexeme == LEX_COMMA) {
		    return fail(MarkerFailure(ep, "missing function argument at %s",
			    "MISSING", start));
		} else {
		    return fail(MarkerFailure(ep, "missing operand at %s",
			    "MISSING", start));
		}
	    } else if (kTables.precedence[lexeme] >= incPtr->precedence) {
		// Reached when the new operator binds at least as tightly as the waiting one, as in "1 + *
		// 2" with 16 against 15. A comma right after the open paren of a call gets a message of
		// its own.
		if (lexeme == LEX_COMMA && afterCallParen) {
		    return fail(MarkerFailure(ep, "missing function argument at %s",
			    "UNBALANCED", start));
		}
		return fail(MarkerFailure(ep, "missing operand at %s", "MISSING",
			start));
	    } else if (incPtr->lexeme == LEX_OPEN_PAREN) {
		// From here on the lexeme binds looser than the waiting node, and it is not a close paren.
		// After an open paren this means that the text has ended too early.
		return fail(SimpleFailure(ep, "unbalanced open paren",
			"UNBALANCED", QOR_PARSE_MISSING_PAREN, start, scanned,
			false));
	    } else if (incPtr->lexeme == LEX_COMMA) {
		return fail(MarkerFailure(ep, "missing function argument at %s",
			"MISSING", start));
	    } else if (incPtr->lexeme == LEX_START) {
		// The root still waits and the text is over, so there was nothing but white space.
		return fail(SimpleFailure(ep, "empty expression", "EMPTY",
			QOR_PARSE_SYNTAX, start, scanned, false));
	    } else {
		return fail(MarkerFailure(ep, "missing operand at %s", "MISSING",
			start));
	    }
	}

	/* Climb from the innermost incomplete node toward the root. */
	unsigned char precedence = kTables.precedence[lexeme];
	// A close paren completes a node that exists already. Any other lexeme that leaves the climb
	// becomes a new node afterwards.
	bool consumed = false;
	for (;;) {
	    OpNode *incPtr = &ep.nodes[incomplete];
	    unsigned char q = incPtr->precedence;
	    if (q < precedence) {
		// A close paren ranks above START alone, so coming here means that the climb reached the
		// root without finding an open paren.
		if (lexeme == LEX_CLOSE_PAREN) {
		    return fail(SimpleFailure(ep, "unbalanced close paren",
			    "UNBALANCED", QOR_PARSE_SYNTAX, start, scanned, false));
		}
		// A comma stops at the first node that binds looser. That must be the paren of a call,
		// because grouping parens and the top level take no list.
		if (lexeme == LEX_COMMA && !(incPtr->lexeme == LEX_OPEN_PAREN
			&& ep.nodes[incPtr->parent].lexeme == LEX_FUNCTION)) {
		    return fail(SimpleFailure(ep,
			    "unexpected \",\" outside function argument list",
			    "SURPRISE", QOR_PARSE_SYNTAX, start, scanned, false));
		}
		// The waiting node binds looser, so it stays open. The finished operand becomes the left
		// side of the new operator and not the right side of this node.
		break;
	    }
	    if (q == precedence) {
		// Equal precedence normally finishes the older operator, which groups from the left.
		// Exponentiation keeps it open: 2**3**2 becomes 2**(3**2), which is 512, and not 8**2.
		if (lexeme == LEX_EXPON) {
		    break;
		}
		// In "a ? b : c ? d : e" the second question starts inside the last branch of the first,
		// so the colon stays open for it.
		if (lexeme == LEX_QUESTION && incPtr->lexeme == LEX_COLON) {
		    break;
		}
		// A question node is finished just when its right side is a colon node. Until then it
		// stays open, so that the colon or a nested question can take the operand found so far.
		if (incPtr->lexeme == LEX_QUESTION && (complete < 0
			|| ep.nodes[complete].lexeme != LEX_COLON)) {
		    break;
		}
	    } else {
		// A looser lexeme would finish the question although no colon came, as in "1 ? 2".
		if (incPtr->lexeme == LEX_QUESTION && (complete < 0
			|| ep.nodes[complete].lexeme != LEX_COLON)) {
		    return fail(MarkerFailure(ep, "missing operator \":\" at %s",
			    "MISSING", start));
		}
		// The end of the text ranks below an open paren and would finish it, but a close paren is
		// the one lexeme allowed to do that.
		if (incPtr->lexeme == LEX_OPEN_PAREN && lexeme != LEX_CLOSE_PAREN) {
		    return fail(SimpleFailure(ep, "unbalanced open paren",
			    "UNBALANCED", QOR_PARSE_MISSING_PAREN, start, scanned,
			    false));
		}
	    }
	    /* The node is finished: complete is its right operand. */
	    if (complete >= 0 && ep.nodes[complete].lexeme == LEX_COLON
		    && incPtr->lexeme != LEX_QUESTION) {
		// A colon node can be the right side of a question and of nothing else. For "1 : 2" it
		// would become the operand of START, which is refused here.
		return fail(SimpleFailure(ep,
			"unexpected operator \":\" without preceding \"?\"",
			"SURPRISE", QOR_PARSE_SYNTAX, start, scanned, false));
	    }
	    incPtr->right = complete;
	    if (complete >= 0) {
		// The operand was created under whatever node was waiting at that time. The link is set
		// again, because the tree walks follow it back up.
		ep.nodes[complete].parent = incomplete;
	    }
	    if (!IsConstantOperand(ep.nodes, complete)) {
		incPtr->constant = 0;
	    }
	    // A question or a function passes its own state down. In "$x ? 1 : 2" both values are
	    // constant but the condition is not, so the colon must lose the mark. Folded alone it
	    // would leave out the jumps between the branches.
	    if ((incPtr->lexeme == LEX_QUESTION || incPtr->lexeme == LEX_FUNCTION)
		    && complete >= 0) {
		ep.nodes[complete].constant = incPtr->constant;
	    }
	    // Just the end of the text ranks below START, so finishing the root means success. The
	    // caller now owns the nodes and has to free them.
	    if (incPtr->lexeme == LEX_START) {
		*opTreePtr = ep.nodes;
		parsePtr->term = start;
		return QOR_OK;
	    }
	    if (incPtr->lexeme == LEX_OPEN_PAREN && lexeme == LEX_CLOSE_PAREN) {
		// The paren together with its content now counts as one finished operand, and whatever
		// waited around the paren waits again.
		complete = incomplete;
		incomplete = incPtr->parent;
		RecordOperator(ep, start, scanned);
		consumed = true;
		break;
	    }
	    // The finished node becomes the operand of the next one up, and the same lexeme is
	    // compared once more there.
	    complete = incomplete;
	    incomplete = incPtr->parent;
	}
	if (!consumed) {
	    // The new node goes between the finished operand, now its left side, and the node that
	    // stopped the climb, now its parent.
	    int index = ep.nodesUsed++;
	    // The left side decides the first state of the mark, and the right side can still clear it
	    // later. A comma is not constant, since an argument list is several values and not one.
	    ep.nodes[index] = OpNode{complete, OT_EMPTY, incomplete, lexeme,
		    precedence, MARK_LEFT, (unsigned char) (lexeme != LEX_COMMA
		    && IsConstantOperand(ep.nodes, complete))};
	    if (complete >= 0) {
		ep.nodes[complete].parent = index;
	    }
	    incomplete = index;
	    lastParsed = false;
	    RecordOperator(ep, start, scanned);
	} else {
	    lastParsed = true;
	}
	// The lexeme is passed over in one place for both outcomes, a new node and a closed paren.
	start += scanned;
	remaining -= scanned;
    }
}

/* ---------------------------------------------------------------------
 * Compiler.
 */

/* A pending forward jump of the tree walk. */
struct JumpList {
    // Entries form a stack with the innermost jump first. A conditional has two of them, the
    // colon's on top of the question's.
    JumpFixup jump;
    int offset;			/* COLON: where the second value starts */
    int convert;		/* COLON: convert at the end of the first */
    JumpList *next;
};

/* Moves a parsed internal form onto a literal that has none yet. */
void
ShareInternalForm(Qor_Obj *target, Qor_Obj *source)
{
    // The source must have no other holder, or that one would lose its parsed form. A target with
    // a form of its own keeps it.
    if (target != source && target->typePtr == nullptr
	    && source->typePtr != nullptr && source->refCount <= 1) {
	target->internalRep = source->internalRep;
	target->typePtr = source->typePtr;
	// The form now belongs to the target. Clearing the type keeps the source from releasing it a
	// second time.
	source->typePtr = nullptr;
	// An object needs a type or a string to be valid. A source that had just its internal form is
	// left with the empty string.
	if (source->bytes == nullptr) {
	    source->bytes = qorEmptyStringRep;
	    source->length = 0;
	}
    }
}

// With share set the value goes through the literal table by its text, and a parsed number is
// handed on to the literal. Without it the object itself is added, so that no string has to be
// made for it.
void
PushValue(CompileEnv *envPtr, Qor_Obj *value, bool share)
{
    int index;
    if (share) {
	int length;
	const char *bytes = Qor_GetStringFromObj(value, &length);
	index = QorRegisterLiteral(envPtr, bytes, length, 0);
	ShareInternalForm(QorFetchLiteral(envPtr, index), value);
    } else {
	index = QorAddLiteralObj(envPtr, value, nullptr);
    }
    QorEmitPush(index, envPtr);
}

/* Folds the constant subtree at index into one pushed value (or its error). */
void
FoldConstant(Qor_Interp *interp, OpNode *nodes, int index,
	Qor_Obj *const **litObjvPtr, CompileEnv *envPtr)
{
    // The subtree is really executed here, which changes the interpreter's result. The state is
    // saved around that, so compiling leaves no trace in it.
    Qor_InterpState state = Qor_SaveInterpState(interp, QOR_OK);
    if (QorExecConstantExprTree(interp, nodes, index, litObjvPtr) == QOR_OK) {
	// The reference is taken before the reset, which would otherwise release the value.
	ObjRef result(Qor_GetObjResult(interp));
	Qor_ResetResult(interp);
	PushValue(envPtr, result.get(), result->bytes != nullptr);
    } else {
	/*
	 * Raised when the code runs, as the operator would raise it there:
	 * the message and error code only, logged from scratch.
	 */
	ObjRef msg(Qor_GetObjResult(interp));
	// The options of the failure are read for the error code alone. Other entries describe the
	// moment of compiling and would be misleading at run time.
	ObjRef opts(Qor_GetReturnOptions(interp, QOR_ERROR));
	ObjRef codeKey(Qor_NewStringObj("-errorcode", -1));
	Qor_Obj *errorCode = nullptr;
	Qor_DictObjGet(nullptr, opts.get(), codeKey.get(), &errorCode);
	ObjRef deferred(Qor_NewObj());
	if (errorCode != nullptr) {
	    Qor_DictObjPut(nullptr, deferred.get(), codeKey.get(), errorCode);
	}
	int numBytes;
	const char *bytes = Qor_GetStringFromObj(msg.get(), &numBytes);
	QorPushLiteral(envPtr, bytes, numBytes);
	bytes = Qor_GetStringFromObj(deferred.get(), &numBytes);
	QorPushLiteral(envPtr, bytes, numBytes);
	// An error does not stop the compilation. In "$x ? 1/0 : 2" the division is compiled as a
	// raised error, which shows up just when that branch runs.
	QorEmitInstInt4Int4(INST_RETURN_IMM, QOR_ERROR, 0, envPtr);
	Qor_ResetResult(interp);
    }
    Qor_RestoreInterpState(interp, state);
}

// Walks the tree without recursion. The mark of a node says whether its left side, its right side
// or the node itself is due, and parent links lead back up. Literals, function names and tokens
// are taken in source order through their cursors. The marks are used up on the way, so a node can
// be walked just once.
void
CompileExprTree(Qor_Interp *interp, OpNode *nodes, int index,
	Qor_Obj *const **litObjvPtr, Qor_Obj *const *funcObjv,
	const Qor_Token *tokenPtr, CompileEnv *envPtr, bool optimize)
{
    OpNode *rootPtr = nodes + index;
    OpNode *nodePtr = rootPtr;
    int numWords = 0;
    JumpList *jumpPtr = nullptr;
    // Tells whether the value on the stack may still be text that must be tried as a number at the
    // end. Operators clear it, while function results set it again.
    bool convert = true;

    // The entries live on the interpreter's stack allocator, so they have to be released in
    // reverse order. The nesting of the operators provides for that.
    auto pushJump = [&]() {
	JumpList *newPtr = static_cast<JumpList *>(
		QorStackAlloc(interp, (int) sizeof(JumpList)));
	newPtr->next = jumpPtr;
	jumpPtr = newPtr;
	return newPtr;
    };
    auto popJump = [&]() {
	JumpList *freePtr = jumpPtr;
	jumpPtr = jumpPtr->next;
	QorStackFree(interp, freePtr);
    };

    for (;;) {
	int next;
	if (nodePtr->mark == MARK_LEFT) {
	    next = nodePtr->left;
	    // What the condition left behind says nothing about the result, so the flag starts anew
	    // for the first branch.
	    if (nodePtr->lexeme == LEX_QUESTION) {
		convert = true;
	    }
	} else if (nodePtr->mark == MARK_RIGHT) {
	    next = nodePtr->right;
	    switch (nodePtr->lexeme) {
	    case LEX_FUNCTION: {
		// A function call is an ordinary command invocation. The name goes on the stack first and
		// the arguments follow on top of it.
		Qor_DString ds;
		Qor_DStringInit(&ds);
		Qor_DStringAppend(&ds, "qor::mathfunc::", -1);
		int length;
		const char *name = Qor_GetStringFromObj(*funcObjv++, &length);
		Qor_DStringAppend(&ds, name, length);
		int lit = QorRegisterLiteral(envPtr, Qor_DStringValue(&ds),
			Qor_DStringLength(&ds), LIT_CMD_NAME);
		Qor_DStringFree(&ds);
		QorEmitPush(lit, envPtr);
		/* The unary node's left field keeps the outer count. */
		nodePtr->left = numWords;
		// Counts the name and one argument. Each comma adds one, and an empty argument list sets
		// the count back to 1.
		numWords = 2;
		break;
	    }
	    case LEX_QUESTION:
		// The condition has been compiled and lies on the stack. When it is false, this jump leads
		// to the second value, whose place is not known yet.
		QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &pushJump()->jump);
		break;
	    case LEX_COLON: {
		JumpList *colonPtr = pushJump();
		// The first value is complete here and has to jump over the second one.
		QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP,
			&colonPtr->jump);
		/* Only one branch leaves a value. */
		QorAdjustStackDepth(envPtr, -1);
		// The second value starts right here, behind the jump. The question's jump is aimed at
		// this offset when the colon is finished.
		colonPtr->offset = QorCurrentOffset(envPtr);
		colonPtr->convert = convert;
		convert = true;
		break;
	    }
	    case LEX_AND:
	    case LEX_OR:
		// The left side alone settles the result when it is false for an and, or true for an or,
		// so the right side is skipped.
		QorEmitForwardJump(envPtr, nodePtr->lexeme == LEX_AND
			? QOR_FALSE_JUMP : QOR_TRUE_JUMP, &pushJump()->jump);
		break;
	    default:
		break;
	    }
	} else {
	    switch (nodePtr->lexeme) {
	    case LEX_START:
	    case LEX_QUESTION:
		// The conversion is done once, at the end of the tree being compiled, and not for inner
		// conditionals. It turns a result that looks like a number into one.
		if (convert && nodePtr == rootPtr) {
		    QorEmitOpcode(INST_TRY_CVT_TO_NUMERIC, envPtr);
		}
		break;
	    case LEX_OPEN_PAREN:
		break;
	    case LEX_COMMA:
		numWords++;
		break;
	    case LEX_COLON: {
		JumpList *colonPtr = jumpPtr;
		JumpList *questionPtr = jumpPtr->next;
		int target = colonPtr->offset;
		// Widening this jump from its short to its long form moves the code behind it by 3 bytes,
		// and the second value with it. It has to be fixed before the question's jump, whose
		// target depends on that.
		if (QorFixupForwardJumpToHere(envPtr, &colonPtr->jump)) {
		    target += 3;
		}
		QorFixupForwardJump(envPtr, &questionPtr->jump,
			target - (int) questionPtr->jump.codeOffset, 127);
		// At this point the flag describes the second branch. The result needs converting if
		// either branch does.
		if (colonPtr->convert) {
		    convert = true;
		}
		popJump();
		popJump();
		break;
	    }
	    case LEX_AND:
	    case LEX_OR: {
		bool isAnd = nodePtr->lexeme == LEX_AND;
		// The code ends as: test the right side, push the full result, jump to the end, push the
		// short result. Both tests lead to the last push, so the value is 0 or 1: "5 && 7" gives 1
		// and not 7.
		int secondJump = QorCurrentOffset(envPtr);
		// The distances in this tail are a few bytes long, so one-byte operands are enough. They
		// are written as 0 and patched once the positions are final.
		QorEmitInstInt1(isAnd ? INST_JUMP_FALSE1 : INST_JUMP_TRUE1, 0,
			envPtr);
		QorPushLiteral(envPtr, isAnd ? "1" : "0", 1);
		int overJump = QorCurrentOffset(envPtr);
		QorEmitInstInt1(INST_JUMP1, 0, envPtr);
		// Both results are pushed in the code, but a single run reaches one of them.
		QorAdjustStackDepth(envPtr, -1);
		int shortResult = QorCurrentOffset(envPtr);
		QorPushLiteral(envPtr, isAnd ? "0" : "1", 1);
		int end = QorCurrentOffset(envPtr);
		// The first jump spans the whole right side and may have to be widened. All that lies
		// behind it then moves by 3, and the remembered offsets must follow before they are used
		// for patching.
		if (QorFixupForwardJump(envPtr, &jumpPtr->jump,
			shortResult - (int) jumpPtr->jump.codeOffset, 127)) {
		    secondJump += 3;
		    overJump += 3;
		    shortResult += 3;
		    end += 3;
		}
		// Distances count from the jump instruction itself, and the operand is the byte after its
		// opcode.
		QorStoreInt1AtPtr(shortResult - secondJump,
			envPtr->codeStart + secondJump + 1);
		QorStoreInt1AtPtr(end - overJump, envPtr->codeStart + overJump + 1);
		popJump();
		convert = false;
		break;
	    }
	    case LEX_FUNCTION:
		// The count includes the function name, and the short instruction has one byte for it.
		if (numWords < 255) {
		    QorEmitInstInt1(INST_INVOKE_STK1, numWords, envPtr);
		} else {
		    QorEmitInstInt4(INST_INVOKE_STK4, numWords, envPtr);
		}
		// Back to the count of the enclosing call. In f(1,g(2),3) it is 2 while g is compiled, and
		// the two commas then bring it to 4: the name and three arguments.
		numWords = nodePtr->left;
		convert = true;
		break;
	    default:
		QorEmitOpcode(kTables.instruction[nodePtr->lexeme], envPtr);
		convert = false;
		break;
	    }
	    // The root may be an inner node when a constant subtree is compiled alone, so the test is
	    // against rootPtr and not against the parent.
	    if (nodePtr == rootPtr) {
		return;
	    }
	    nodePtr = nodes + nodePtr->parent;
	    continue;
	}

	// Advanced before the descent, so that on the way back the node continues with its next stage.
	nodePtr->mark++;
	switch (next) {
	case OT_EMPTY:
	    // An empty side occurs for a call without arguments, where the name is the single word.
	    numWords = 1;
	    break;
	case OT_LITERAL:
	    PushValue(envPtr, *(*litObjvPtr)++, optimize);
	    break;
	case OT_TOKENS:
	    // The leading word token is just the wrapper. Its components are compiled, and then the
	    // cursor skips both.
	    QorCompileTokens(interp, tokenPtr + 1, tokenPtr->numComponents,
		    envPtr);
	    tokenPtr += tokenPtr->numComponents + 1;
	    break;
	default:
	    // A constant subtree is replaced by its value and the walk does not enter it. The call
	    // moves the literal cursor past the literals used inside, so the next one is again the
	    // right one.
	    if (optimize && nodes[next].constant) {
		FoldConstant(interp, nodes, next, litObjvPtr, envPtr);
		convert = false;
	    } else {
		nodePtr = nodes + next;
	    }
	    break;
	}
    }
}

/*
 * The unboxed form of an expression (see NumExprInfo): built only when
 * every leaf is a plain local of the procedure or a numeric literal and
 * every operator is one the numExpr instruction evaluates the same way as
 * the general code. Literals and tokens are taken in the order
 * CompileExprTree takes them.
 */
struct NumExprBuilder {
    // The cursors are the builder's own copies, so giving up halfway does not disturb the general
    // compilation that follows.
    CompileEnv *envPtr = nullptr;
    OpNode *nodes = nullptr;
    Qor_Obj *const *lits = nullptr;
    const Qor_Token *tokens = nullptr;
    bool optimize = false;
    NumExprStep steps[kNumExprMaxSteps];
    // Each different local gets one register, and this array maps the register back to its slot.
    int regSlots[kNumExprMaxRegs] = {};
    int numRegs = 0;
    int numSteps = 0;
    // The number of values that would be on the evaluation stack after the steps so far. The steps
    // are in postfix order, so this follows from each step's change.
    int depth = 0;
    int maxDepth = 0;
    int numOperators = 0;

    // Fails when the steps run out or the stack would get too deep. A failure anywhere makes the
    // whole expression use the general code alone.
    bool Add(const NumExprStep &step, int stackChange) {
	if (numSteps >= kNumExprMaxSteps) {
	    return false;
	}
	steps[numSteps++] = step;
	depth += stackChange;
	if (depth > maxDepth) {
	    maxDepth = depth;
	}
	return depth <= kNumExprMaxDepth;
    }

    bool Literal() {
	Qor_Obj *objPtr = *lits++;
	void *ptr;
	int type;
	NumExprStep step{};
	// A word that is no number, such as a braced string, ends the attempt. No interpreter is
	// passed, so no error message results.
	if (QorGetNumberFromObj(nullptr, objPtr, &ptr, &type) != QOR_OK) {
	    return false;
	}
	switch (type) {
	case QOR_NUMBER_LONG:
	    step.op = NX_INT;
	    step.i = *static_cast<int32_t *>(ptr);
	    break;
	case QOR_NUMBER_WIDE:
	    step.op = NX_INT;
	    step.i = *static_cast<Qor_WideInt *>(ptr);
	    break;
	case QOR_NUMBER_DOUBLE:
	    step.op = NX_DOUBLE;
	    step.d = *static_cast<double *>(ptr);
	    break;
	// Number kinds other than these, such as big integers, have no unboxed step here.
	default:
	    return false;
	}
	return Add(step, 1);
    }

    bool Variable() {
	const Qor_Token *t = tokens;
	tokens += t->numComponents + 1;
	// Accepts exactly one scalar variable: a word holding a variable token, which holds its name.
	// An array element or a string with text around the variable has other component counts.
	if (t->numComponents != 2 || t[1].type != QOR_TOKEN_VARIABLE
		|| t[1].numComponents != 1 || t[2].type != QOR_TOKEN_TEXT) {
	    return false;
	}
	const char *name = t[2].start;
	int nameBytes = t[2].size;
	if (nameBytes == 0) {
	    return false;
	}
	for (int i = 0; i < nameBytes; i++) {
	    // A colon may mean a namespace variable and a paren an array element. Neither is a plain
	    // local of the procedure.
	    if (name[i] == ':' || name[i] == '(') {
		return false;
	    }
	}
	int slot = QorFindCompiledLocal(name, nameBytes, 1, envPtr);
	if (slot < 0) {
	    return false;
	}
	int reg = 0;
	// A local used twice gets the same register: for "$x*$x+$y" the registers are 0, 0 and 1.
	while (reg < numRegs && regSlots[reg] != slot) {
	    reg++;
	}
	if (reg == numRegs) {
	    if (numRegs == kNumExprMaxRegs) {
		return false;
	    }
	    regSlots[numRegs++] = slot;
	}
	NumExprStep step{};
	step.op = NX_LOCAL;
	step.reg = (unsigned char) reg;
	step.slot = slot;
	return Add(step, 1);
    }

    bool Operand(int ref, int level) {
	if (ref == OT_LITERAL) {
	    return Literal();
	}
	if (ref == OT_TOKENS) {
	    return Variable();
	}
	// Negative references other than the two above mean an empty side. The level limit bounds this
	// recursion for deeply nested operators and parens.
	if (ref < 0 || level > 32) {
	    return false;
	}
	const OpNode &node = nodes[ref];
	if (optimize && node.constant) {
	    return false;		/* folded by the general code */
	}
	NumExprOp op;
	switch (node.lexeme) {
	case LEX_OPEN_PAREN:
	    // Grouping is already expressed by the order of the steps, so a paren adds none.
	    return Operand(node.right, level + 1);
	case LEX_UNARY_MINUS: op = NX_NEG; break;
	case LEX_NOT: op = NX_NOT; break;
	case LEX_BIT_NOT: op = NX_BITNOT; break;
	case LEX_BINARY_PLUS: op = NX_ADD; break;
	case LEX_BINARY_MINUS: op = NX_SUB; break;
	case LEX_MULT: op = NX_MULT; break;
	case LEX_DIVIDE: op = NX_DIV; break;
	case LEX_MOD: op = NX_MOD; break;
	case LEX_LESS: op = NX_LT; break;
	case LEX_GREATER: op = NX_GT; break;
	case LEX_LEQ: op = NX_LE; break;
	case LEX_GEQ: op = NX_GE; break;
	case LEX_EQUAL: op = NX_EQ; break;
	case LEX_NEQ: op = NX_NEQ; break;
	case LEX_AND: op = NX_AND; break;
	case LEX_OR: op = NX_OR; break;
	case LEX_BIT_AND: op = NX_BITAND; break;
	case LEX_BIT_OR: op = NX_BITOR; break;
	case LEX_BIT_XOR: op = NX_BITXOR; break;
	// Shifts, exponentiation, string and list operators, conditionals, function calls and unary
	// plus stay with the general code.
	default:
	    return false;
	}
	bool unary = QOR_LEXEME_CATEGORY(node.lexeme) == LEX_UNARY;
	// The left side goes first, since literals and tokens have to be taken in source order. The
	// operator follows both of its operands.
	if (!unary && !Operand(node.left, level + 1)) {
	    return false;
	}
	if (!Operand(node.right, level + 1)) {
	    return false;
	}
	numOperators++;
	NumExprStep step{};
	step.op = op;
	// A binary operator turns two values into one and a unary one keeps the count. "$a*$b+1" makes
	// 5 steps with the depths 1, 2, 1, 2, 1.
	return Add(step, unary ? 0 : -1);
    }
};

// Relies on the order of the enumerators: the operators that yield a truth value lie together from
// NX_LT to NX_NOT.
bool
IsBoolStep(NumExprOp op)
{
    return (op >= NX_LT && op <= NX_NOT);
}

/*
 * Emits numExpr ahead of the general code of the tree when it qualifies;
 * returns the offset of the instruction (to patch its jump) or -1.
 */
int
EmitNumExpr(OpNode *nodes, Qor_Obj *const *litObjv, const Qor_Token *tokenPtr,
	CompileEnv *envPtr, bool optimize)
{
    // Outside a procedure there are no compiled local slots, and the registers are filled from
    // those.
    if (envPtr->procPtr == nullptr || nodes[0].lexeme != LEX_START) {
	return -1;
    }
    NumExprBuilder b;
    b.envPtr = envPtr;
    b.nodes = nodes;
    b.lits = litObjv;
    b.tokens = tokenPtr;
    b.optimize = optimize;
    // The tree is checked completely before anything is emitted, so giving up costs nothing. A
    // lone operand has no operator to speed up, and a well-formed result leaves one value.
    if (!b.Operand(nodes[0].right, 0) || b.numOperators == 0 || b.depth != 1) {
	return -1;
    }
    // The shape of a typical loop test, "$i < $n" or "$i < 10". The local has to come first: "10 >
    // $i" does not match.
    bool intCompare = b.numSteps == 3 && b.steps[0].op == NX_LOCAL
	    && (b.steps[1].op == NX_LOCAL || b.steps[1].op == NX_INT)
	    && b.steps[2].op >= NX_LT && b.steps[2].op <= NX_NEQ;
    if (b.numOperators == 1 && IsBoolStep(b.steps[b.numSteps - 1].op)
	    && !intCompare) {
	return -1;		/* the comparison instructions do as well */
    }
    // The record is sized for the steps in use and not for the maximum. From QorCreateAuxData on
    // it belongs to the compiled code.
    auto *infoPtr = static_cast<NumExprInfo *>(
	    Qor_Alloc((unsigned) QorNumExprInfoSize(b.numSteps)));
    infoPtr->numSteps = b.numSteps;
    infoPtr->numRegs = b.numRegs;
    std::memcpy(infoPtr->regSlots, b.regSlots, sizeof(b.regSlots));
    infoPtr->boolResult = IsBoolStep(b.steps[b.numSteps - 1].op);
    infoPtr->intCompare = intCompare;
    infoPtr->skip = 0;
    infoPtr->typedValid = 0;
    infoPtr->typedResultDouble = 0;
    infoPtr->typedKinds = 0;
    infoPtr->numTyped = 0;
    std::memcpy(infoPtr->steps, b.steps, sizeof(NumExprStep) * (std::size_t) b.numSteps);
    int auxIndex = QorCreateAuxData(infoPtr, &qorNumExprInfoType, envPtr);
    int at = QorCurrentOffset(envPtr);
    // The second operand is the distance past the general code. That code does not exist yet, so 0
    // is written and the caller patches it.
    QorEmitInstInt4Int4(INST_NUM_EXPR, auxIndex, 0, envPtr);
    return at;
}

/* ---------------------------------------------------------------------
 * Token form.
 */

struct TokenWriter {
    Qor_Parse *out;
    // Moves through the recorded tokens and, unlike the output, follows the source text. The tree
    // walk must consume exactly as many as were recorded.
    const Qor_Token *scratch;	/* recorded tokens, in source order */
    const char *lastEnd;	/* end of the last recorded token consumed */
    int *unstarted;		/* reserved SUB_EXPR tokens without a start */
    int numUnstarted;
};

// Returns the index and not a pointer, because the next token added may move the array.
int
AddOutToken(Qor_Parse *out, int type, const char *start, int size, int numComponents)
{
    QorGrowParseTokenArray(out, 1);
    int index = out->numTokens++;
    Qor_Token *t = &out->tokenPtr[index];
    t->type = type;
    t->start = start;
    t->size = size;
    t->numComponents = numComponents;
    return index;
}

/* Consumes the next recorded token: it starts pending subexpressions. */
const Qor_Token *
Consume(TokenWriter &w, int count)
{
    const Qor_Token *t = w.scratch;
    // A binary subexpression starts where its leftmost part starts. In "1*2+3" both the sum and
    // the product are pending when the 1 is consumed, and both get its start.
    for (int i = 0; i < w.numUnstarted; i++) {
	w.out->tokenPtr[w.unstarted[i]].start = t->start;
    }
    w.numUnstarted = 0;
    w.lastEnd = t[count - 1].start + t[count - 1].size;
    // The components of a word end before its closing quote or brace, so the end is taken from the
    // word token itself.
    if (t->type == QOR_TOKEN_WORD) {
	w.lastEnd = t->start + t->size;
    }
    w.scratch += count;
    return t;
}

// The output has each operator before its operands, while the recorded tokens are in source order,
// so positions are reserved and filled in later. For "1+2*3" ten tokens result: the outer
// subexpression has 9 components and the product within it has 5.
void
ConvertTreeToTokens(OpNode *nodes, const Qor_Token *scratch, Qor_Parse *out,
	int numNodes)
{
    /* Per node: its SUB_EXPR token (or -1). */
    int *tokenIndex = static_cast<int *>(Qor_Alloc(
	    (unsigned) (2 * (size_t) numNodes * sizeof(int) + sizeof(int))));
    // One allocation serves two arrays of numNodes entries: the token index of each node, and the
    // subexpressions still without a start.
    int *unstarted = tokenIndex + numNodes;
    TokenWriter w{out, scratch, nullptr, unstarted, 0};
    OpNode *nodePtr = nodes;

    for (;;) {
	int index = (int) (nodePtr - nodes);
	int next;
	if (nodePtr->mark == MARK_LEFT) {
	    /* Binary: SUB_EXPR and OPERATOR before the operands. */
	    next = nodePtr->left;
	    // A comma or colon gets no subexpression of its own. Its operands become direct components
	    // of the call or conditional around it.
	    if (nodePtr->lexeme == LEX_COMMA || nodePtr->lexeme == LEX_COLON) {
		tokenIndex[index] = -1;
	    } else {
		tokenIndex[index] = AddOutToken(out, QOR_TOKEN_SUB_EXPR, nullptr,
			0, 0);
		// The operator's token comes right after that of its subexpression, which is how it is
		// found again once its text is known.
		AddOutToken(out, QOR_TOKEN_OPERATOR, nullptr, 0, 0);
		w.unstarted[w.numUnstarted++] = tokenIndex[index];
	    }
	} else if (nodePtr->mark == MARK_RIGHT) {
	    next = nodePtr->right;
	    switch (nodePtr->lexeme) {
	    case LEX_START:
		tokenIndex[index] = -1;
		break;
	    case LEX_OPEN_PAREN:
		tokenIndex[index] = -1;
		// The paren is consumed without an output token, but it still gives pending subexpressions
		// their start: in "(1+2)*3" the product starts at the paren.
		Consume(w, 1);
		break;
	    case LEX_UNARY_PLUS: case LEX_UNARY_MINUS: case LEX_NOT:
	    case LEX_BIT_NOT: case LEX_FUNCTION: {
		const Qor_Token *op = Consume(w, 1);
		tokenIndex[index] = AddOutToken(out, QOR_TOKEN_SUB_EXPR,
			op->start, 0, 0);
		AddOutToken(out, QOR_TOKEN_OPERATOR, op->start, op->size, 0);
		break;
	    }
	    default: {
		/* Binary: fill in the operator reserved before the left. */
		const Qor_Token *op = Consume(w, 1);
		// The recorded comma or colon was consumed to stay in step, but no place was reserved for
		// it.
		if (tokenIndex[index] >= 0) {
		    Qor_Token *t = &out->tokenPtr[tokenIndex[index] + 1];
		    t->start = op->start;
		    t->size = op->size;
		}
		break;
	    }
	    }
	} else {
	    if (nodePtr->lexeme == LEX_OPEN_PAREN) {
		// The paren moves the last end forward, so the subexpression around it includes the paren
		// in its size.
		Consume(w, 1);	/* the ")" */
	    }
	    if (tokenIndex[index] >= 0) {
		Qor_Token *t = &out->tokenPtr[tokenIndex[index]];
		// The size reaches from the first to the last token consumed within the node, and the
		// components are the tokens added since its own.
		t->size = (int) (w.lastEnd - t->start);
		t->numComponents = out->numTokens - tokenIndex[index] - 1;
	    }
	    if (nodePtr == nodes) {
		break;
	    }
	    nodePtr = nodes + nodePtr->parent;
	    continue;
	}

	nodePtr->mark++;
	switch (next) {
	case OT_EMPTY:
	    break;
	case OT_LITERAL: {
	    // A literal becomes two tokens, a subexpression and the text inside it.
	    const Qor_Token *t = Consume(w, 1);
	    AddOutToken(out, QOR_TOKEN_SUB_EXPR, t->start, t->size, 1);
	    AddOutToken(out, QOR_TOKEN_TEXT, t->start, t->size, 0);
	    break;
	}
	case OT_TOKENS: {
	    const Qor_Token *word = w.scratch;
	    int n = word->numComponents;
	    Consume(w, n + 1);
	    // When the first component covers all the others, the word is one construct, as with $a,
	    // where the variable token holds its name. A string such as "a $b" has several parts side
	    // by side and keeps its word token as one more component.
	    if (word[1].numComponents == n - 1) {
		/* A single construct: the word token becomes the subexpression. */
		int i = AddOutToken(out, QOR_TOKEN_SUB_EXPR, word->start,
			word->size, n);
		(void) i;
	    } else {
		AddOutToken(out, QOR_TOKEN_SUB_EXPR, word->start, word->size,
			n + 1);
		AddOutToken(out, QOR_TOKEN_WORD, word->start, word->size, n);
	    }
	    for (int i = 1; i <= n; i++) {
		AddOutToken(out, word[i].type, word[i].start, word[i].size,
			word[i].numComponents);
	    }
	    break;
	}
	default:
	    nodePtr = nodes + next;
	    break;
	}
    }
    Qor_Free(tokenIndex);
}

}  // namespace

/* ---------------------------------------------------------------------
 * Module interface.
 */

const unsigned char qorExprPrecedence[136] = {
#define P(i) kTables.precedence[i]
#define P8(i) P(i), P(i + 1), P(i + 2), P(i + 3), P(i + 4), P(i + 5), P(i + 6), P(i + 7)
    P8(0), P8(8), P8(16), P8(24), P8(32), P8(40), P8(48), P8(56), P8(64),
    P8(72), P8(80), P8(88), P8(96), P8(104), P8(112), P8(120), P8(128)
#undef P8
#undef P
};

// Evaluates a constant subtree by compiling it into a throwaway unit and running that, so folding
// gives just what the run-time operators give. Optimizing is off, or the compilation would try to
// fold the same tree again. Function names and tokens can be null, because a constant subtree
// contains neither.
int
QorExecConstantExprTree(Qor_Interp *interp, OpNode *nodes, int index,
	Qor_Obj *const **litObjvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(
	    QorStackAlloc(interp, (int) sizeof(CompileEnv)));
    QorInitCompileEnv(interp, envPtr, "", 0, nullptr, 0);
    CompileExprTree(interp, nodes, index, litObjvPtr, nullptr, nullptr, envPtr,
	    false);
    QorEmitOpcode(INST_DONE, envPtr);
    // This reference keeps the code alive while it runs, and releases it after the result code is
    // known.
    ObjRef unitObj(Qor_NewObj());
    // The code is moved into the object before the compile environment is freed.
    QorInitByteCodeObj(unitObj.get(), &qorByteCodeType, envPtr);
    QorFreeCompileEnv(envPtr);
    QorStackFree(interp, envPtr);
    ByteCode *codePtr = QorByteCodeGet(unitObj.get(), &qorByteCodeType);
    return QorExecuteByteCode(interp, codePtr);
}

namespace {

/*
 * Expressions holding commands holding expressions compile recursively;
 * past this depth the rest is compiled when it runs, one level at a time.
 */
constexpr int kMaxCompileNesting = 1000;
// Kept per thread, since each thread compiles on its own call stack, and that stack is what the
// limit protects.
thread_local int compileNesting = 0;

}  // namespace

// Parses the text and emits the code that leaves the value on the stack. It has no return value: a
// syntax error becomes code that raises it when it runs.
void
QorCompileExpr(Qor_Interp *interp, const char *script, int numBytes,
	CompileEnv *envPtr, int optimize)
{
    if (numBytes < 0) {
	numBytes = (int) std::strlen(script);
    }
    if (compileNesting >= kMaxCompileNesting) {
	// The text itself is pushed and evaluated by an instruction at run time, where the compilation
	// starts on a shorter call stack.
	QorPushLiteral(envPtr, script, numBytes);
	QorEmitOpcode(INST_EXPR_STK, envPtr);
	return;
    }
    // The destructor lowers the counter on each way out of the function.
    struct NestingGuard {
	NestingGuard() { compileNesting++; }
	~NestingGuard() { compileNesting--; }
    } nesting;
    // The cursors used below point into the element arrays of these two lists, so the lists have
    // to live until the tree is compiled.
    ObjRef litList(Qor_NewObj());
    ObjRef funcList(Qor_NewObj());
    auto *parsePtr = static_cast<Qor_Parse *>(
	    QorStackAlloc(interp, (int) sizeof(Qor_Parse)));
    QorParseInit(interp, script, numBytes, parsePtr);
    OpNode *opTree = nullptr;
    if (ParseExpr(interp, script, numBytes, &opTree, litList.get(),
	    funcList.get(), parsePtr, false) != QOR_OK) {
	QorCompileSyntaxError(interp, envPtr);
    } else {
	// Newlines before the first operand are not part of any token, so they are added to the line
	// here.
	int ws = QorParseAllWhiteSpace(script, numBytes);
	for (int i = 0; i < ws; i++) {
	    if (script[i] == '\n') {
		envPtr->line++;
	    }
	}
	int numLits, numFuncs;
	Qor_Obj **litObjv, **funcObjv;
	Qor_ListObjGetElements(nullptr, litList.get(), &numLits, &litObjv);
	Qor_ListObjGetElements(nullptr, funcList.get(), &numFuncs, &funcObjv);
	// A separate cursor for the general code. The attempt at the unboxed form gets the start of
	// the array by value and so does not move it.
	Qor_Obj *const *litCursor = litObjv;
	// Comes first because the instruction must lie ahead of the general code, which serves as its
	// fallback. It reads the tree without changing the marks.
	int numExprAt = EmitNumExpr(opTree, litObjv, parsePtr->tokenPtr,
		envPtr, optimize != 0);
	CompileExprTree(interp, opTree, 0, &litCursor, funcObjv,
		parsePtr->tokenPtr, envPtr, optimize != 0);
	if (numExprAt >= 0) {
	    // Now that the general code is complete its length is known. The operand lies 5 bytes into
	    // the instruction, after the opcode and the four-byte index.
	    QorStoreInt4AtPtr(QorCurrentOffset(envPtr) - numExprAt,
		    envPtr->codeStart + numExprAt + 5);
	}
	Qor_Free(opTree);
    }
    Qor_FreeParse(parsePtr);
    QorStackFree(interp, parsePtr);
}

extern "C" {

QOR_API int
Qor_ParseExpr(Qor_Interp *interp, const char *start, int numBytes,
	Qor_Parse *parsePtr)
{
    if (numBytes < 0) {
	numBytes = start ? (int) std::strlen(start) : 0;
    }
    // A null text is treated as an empty one, which then fails as an empty expression and not by
    // reading through the pointer.
    if (start == nullptr) {
	start = "";
	numBytes = 0;
    }
    ObjRef litList(Qor_NewObj());
    ObjRef funcList(Qor_NewObj());
    // The parser records its tokens in source order in this scratch record. The caller's record
    // gets the converted form alone.
    auto *scratchPtr = static_cast<Qor_Parse *>(
	    QorStackAlloc(interp, (int) sizeof(Qor_Parse)));
    QorParseInit(interp, start, numBytes, scratchPtr);
    OpNode *opTree = nullptr;
    int code = ParseExpr(interp, start, numBytes, &opTree, litList.get(),
	    funcList.get(), scratchPtr, true);
    // Initialized for both outcomes, so that after an error the caller finds a valid record
    // without tokens.
    QorParseInit(interp, start, numBytes, parsePtr);
    if (code == QOR_OK) {
	/* Each node but START recorded its operator token. */
	int numNodes = scratchPtr->numTokens + 1;
	ConvertTreeToTokens(opTree, scratchPtr->tokenPtr, parsePtr, numNodes);
	parsePtr->term = start + numBytes;
	Qor_Free(opTree);
    } else {
	// The parser wrote the details of the error into the scratch record, which is about to be
	// freed.
	parsePtr->errorType = scratchPtr->errorType;
	parsePtr->term = scratchPtr->term;
	parsePtr->incomplete = scratchPtr->incomplete;
    }
    Qor_FreeParse(scratchPtr);
    QorStackFree(interp, scratchPtr);
    return code;
}

}  // extern "C"

/* ---------------------------------------------------------------------
 * The expr command and the library calls.
 */

int
QorNRExprObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
	return QOR_ERROR;
    }
    /* The evaluation holds the joined value until it completes. */
    Qor_Obj *exprObj = objc == 2 ? objv[1] : Qor_ConcatObj(objc - 1, objv + 1);
    // With a single argument its own object is evaluated, without joining or copying the text.
    return Qor_NRExprObj(interp, exprObj, nullptr);
}

/* Inline: the words compile as one expression; no words is left to the command. */
int
QorCompileExprCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    // Declining leaves the message about the arguments to the command itself at run time.
    if (parsePtr->numWords == 1) {
	return QOR_ERROR;
    }
    const Qor_Token *tokenPtr = parsePtr->tokenPtr;
    // Moves past the first word, the command name, together with its components.
    tokenPtr += tokenPtr->numComponents + 1;
    QorCompileExprWords(interp, tokenPtr, parsePtr->numWords - 1,
	    static_cast<CompileEnv *>(compEnvPtr));
    return QOR_OK;
}

int
Qor_ExprObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // The same command for callers that expect a plain call: it runs the non-recursive form to its
    // end.
    return Qor_NRCallObjProc(interp, QorNRExprObjCmd, clientData, objc, objv);
}

namespace {

/* Evaluates the expression; *resultPtr gets a reference on success. */
int
EvalToNumber(Qor_Interp *interp, Qor_Obj *objPtr, ObjRef *resultPtr,
	void **ptrPtr, int *typePtr)
{
    Qor_Obj *valuePtr = nullptr;
    if (Qor_ExprObj(interp, objPtr, &valuePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    *resultPtr = ObjRef(valuePtr);
    // Releases the reference that came with the value, after resultPtr has taken its own. In the
    // other order the count could reach 0 in between.
    Qor_DecrRefCount(valuePtr);
    // The number pointer leads into the value itself, so it can be used just as long as *resultPtr
    // holds it. A result that is no number leaves its error in the interpreter.
    return QorGetNumberFromObj(interp, valuePtr, ptrPtr, typePtr);
}

/* An empty expression text is 0 for the string forms. */
inline bool
EmptyText(const char *expr)
{
    // The parser would report an empty expression as an error, so the string forms test for it
    // before evaluating.
    return expr == nullptr || expr[0] == '\0';
}

}  // namespace

extern "C" {

QOR_API int
Qor_ExprLongObj(Qor_Interp *interp, Qor_Obj *objPtr, long *ptr)
{
    ObjRef resultPtr;
    void *internalPtr;
    int type;
    if (EvalToNumber(interp, objPtr, &resultPtr, &internalPtr, &type)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    if (type == QOR_NUMBER_NAN) {
	double d;
	// Called for the error it reports. The value in d is not used.
	Qor_GetDoubleFromObj(interp, resultPtr.get(), &d);
	return QOR_ERROR;
    }
    if (type == QOR_NUMBER_DOUBLE) {
	/* A double result is truncated to an integer first. */
	mp_int big;
	// Going through a big integer leaves the range check to the final conversion: 3.7 gives 3,
	// while 1e30 becomes an exact integer that the last call refuses. An infinity already fails
	// here.
	if (Qor_InitBignumFromDouble(interp,
		*static_cast<const double *>(internalPtr), &big) != QOR_OK) {
	    return QOR_ERROR;
	}
	// The old value is released by this assignment, so internalPtr must not be used after it.
	resultPtr = ObjRef(Qor_NewBignumObj(&big));
    }
    return Qor_GetLongFromObj(interp, resultPtr.get(), ptr);
}

QOR_API int
Qor_ExprDoubleObj(Qor_Interp *interp, Qor_Obj *objPtr, double *ptr)
{
    ObjRef resultPtr;
    void *internalPtr;
    int type;
    if (EvalToNumber(interp, objPtr, &resultPtr, &internalPtr, &type)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    // A NaN is passed on as a double, whereas the integer form above refuses it.
    if (type == QOR_NUMBER_NAN || type == QOR_NUMBER_DOUBLE) {
	*ptr = *static_cast<const double *>(internalPtr);
	return QOR_OK;
    }
    return Qor_GetDoubleFromObj(interp, resultPtr.get(), ptr);
}

QOR_API int
Qor_ExprBooleanObj(Qor_Interp *interp, Qor_Obj *objPtr, int *ptr)
{
    Qor_Obj *resultPtr = nullptr;
    int code = Qor_ExprObj(interp, objPtr, &resultPtr);
    if (code == QOR_OK) {
	// The result is not required to be a number, so an expression yielding a word such as yes is
	// accepted.
	code = Qor_GetBooleanFromObj(interp, resultPtr, ptr);
	Qor_DecrRefCount(resultPtr);
    }
    return code;
}

QOR_API int
Qor_ExprString(Qor_Interp *interp, const char *expr)
{
    if (EmptyText(expr)) {
	Qor_SetObjResult(interp, Qor_NewIntObj(0));
	return QOR_OK;
    }
    ObjRef exprObj(Qor_NewStringObj(expr, -1));
    Qor_Obj *resultPtr = nullptr;
    int code = Qor_ExprObj(interp, exprObj.get(), &resultPtr);
    if (code == QOR_OK) {
	// The interpreter takes its own reference first, and then the one from the evaluation is
	// released.
	Qor_SetObjResult(interp, resultPtr);
	Qor_DecrRefCount(resultPtr);
    }
    return code;
}

QOR_API int
Qor_ExprLong(Qor_Interp *interp, const char *expr, long *ptr)
{
    if (EmptyText(expr)) {
	*ptr = 0;
	// The interpreter's result is left as it was in this case, while an evaluated expression
	// replaces it.
	return QOR_OK;
    }
    ObjRef exprObj(Qor_NewStringObj(expr, -1));
    int code = Qor_ExprLongObj(interp, exprObj.get(), ptr);
    // On success the value goes both to the caller and into the interpreter's result. On failure
    // the result keeps the error message.
    if (code == QOR_OK) {
	Qor_SetObjResult(interp, Qor_NewLongObj(*ptr));
    }
    return code;
}

QOR_API int
Qor_ExprDouble(Qor_Interp *interp, const char *expr, double *ptr)
{
    if (EmptyText(expr)) {
	*ptr = 0.0;
	// As in the integer form, an empty text sets the value without touching the interpreter's
	// result.
	return QOR_OK;
    }
    ObjRef exprObj(Qor_NewStringObj(expr, -1));
    int code = Qor_ExprDoubleObj(interp, exprObj.get(), ptr);
    if (code == QOR_OK) {
	// The result object is made from the converted value, so an integer result such as 3 is stored
	// as a double.
	Qor_SetObjResult(interp, Qor_NewDoubleObj(*ptr));
    }
    return code;
}

QOR_API int
Qor_ExprBoolean(Qor_Interp *interp, const char *expr, int *ptr)
{
    if (EmptyText(expr)) {
	*ptr = 0;
	return QOR_OK;
    }
    ObjRef exprObj(Qor_NewStringObj(expr, -1));
    int code = Qor_ExprBooleanObj(interp, exprObj.get(), ptr);
    if (code == QOR_OK) {
	// The result is built from the truth value and not from the expression's own, so 5 or yes ends
	// up as a boolean.
	Qor_SetObjResult(interp, Qor_NewBooleanObj(*ptr));
    }
    return code;
}

}  // extern "C"
