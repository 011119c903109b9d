/*
 * qorExpr.h --
 *
 *	Shared records of the expression module: lexeme codes, the operator
 *	tree the parser builds, and the entry that compiles and runs a (sub)tree.
 *	qorCompExpr.cc owns the parser and compiler; qorMathFunc.cc builds small
 *	trees for the operator commands.
 */

#ifndef QOR_EXPR_H
#define QOR_EXPR_H

#include "qorInterp.h"

/*
 * Lexemes: the two high bits give the category (0x40 binary, 0x80 unary,
 * 0xC0 leaf); lower codes exist only between the lexer and the parser.
 */
enum QorExprLexeme : unsigned char {
    /* Uncategorised. */
    LEX_PLUS = 1, LEX_MINUS = 2, LEX_BAREWORD = 3, LEX_INCOMPLETE = 4,
    LEX_INVALID = 5,

    /* Binary operators. */
    LEX_BINARY = 0x40,
    LEX_BINARY_PLUS = 0x41, LEX_BINARY_MINUS, LEX_COMMA, LEX_MULT, LEX_DIVIDE,
    LEX_MOD, LEX_LESS, LEX_GREATER, LEX_BIT_AND, LEX_BIT_XOR, LEX_BIT_OR,
    LEX_QUESTION, LEX_COLON, LEX_LEFT_SHIFT, LEX_RIGHT_SHIFT, LEX_LEQ, LEX_GEQ,
    LEX_EQUAL, LEX_NEQ, LEX_AND, LEX_OR, LEX_STREQ, LEX_STRNEQ, LEX_EXPON,
    LEX_IN_LIST, LEX_NOT_IN_LIST, LEX_CLOSE_PAREN, LEX_END,

    /* Unary operators. */
    LEX_UNARY = 0x80,
    LEX_UNARY_PLUS = 0x81, LEX_UNARY_MINUS, LEX_FUNCTION, LEX_START,
    LEX_OPEN_PAREN, LEX_NOT, LEX_BIT_NOT,

    /* Leaves. */
    LEX_LEAF = 0xC0,
    LEX_NUMBER = 0xC1, LEX_SCRIPT, LEX_BOOLEAN, LEX_BRACED, LEX_VARIABLE,
    LEX_QUOTED
};
static_assert(LEX_END == 0x5C && LEX_BIT_NOT == 0x87 && LEX_QUOTED == 0xC6,
	"lexeme codes out of step");

#define QOR_LEXEME_CATEGORY(lexeme) ((lexeme) & 0xC0)

/* Walk states of a node. */
#define MARK_LEFT	0
#define MARK_RIGHT	1
#define MARK_PARENT	2

/* Operand references that are not node indexes. */
#define OT_EMPTY	(-1)	/* only the argument list of "f()" */
#define OT_TOKENS	(-2)	/* the next word of the token list */
#define OT_LITERAL	(-3)	/* the next value of the literal list */

struct OpNode {
    int32_t left;
    int32_t right;
    int32_t parent;
    unsigned char lexeme;
    unsigned char precedence;
    unsigned char mark;
    unsigned char constant;
};

/* Precedence of each lexeme (0 where none applies). */
extern QOR_INTERNAL const unsigned char qorExprPrecedence[136];

/*
 * Compiles the subtree at index (literal operands taken in order from
 * *litObjvPtr, which advances) into a fresh unit and runs it; the value or
 * the error message is left in the interpreter. The tree's marks are used
 * up: a tree runs once.
 */
QOR_INTERNAL int	QorExecConstantExprTree(Qor_Interp *interp, OpNode *nodes,
			    int index, Qor_Obj *const **litObjvPtr);

#endif /* QOR_EXPR_H */
