/*
 * qorParseInt.h --
 *
 *	Script parser: qorParse.cc
 */

#ifndef QOR_PARSEINT_H
#define QOR_PARSEINT_H

#include "qorBase.h"

/* Character classes of the parser, one byte of bit flags per byte value. */
#define TYPE_NORMAL		0
#define TYPE_SPACE		0x1
#define TYPE_COMMAND_END	0x2
#define TYPE_SUBS		0x4
#define TYPE_QUOTE		0x8
#define TYPE_CLOSE_PAREN	0x10
#define TYPE_CLOSE_BRACK	0x20
#define TYPE_BRACE		0x40

extern QOR_INTERNAL const unsigned char qorCharTypeTable[256];
#define QOR_CHAR_TYPE(c) (qorCharTypeTable[(unsigned char) (c)])

/* Space for one character in the internal UTF-8 form. */
#ifndef QOR_UTF_MAX
#   define QOR_UTF_MAX 3
#endif

/* True for TYPE_SPACE bytes and newline. */
QOR_INTERNAL int	QorIsSpaceProc(int byte);

/*
 * Substitutes the backslash sequence at src (src[0] is the backslash),
 * reading at most numBytes bytes; writes the character's UTF-8 form to dst
 * (or a scratch buffer when dst is null) and returns its length (1..3).
 * *readPtr, when given, receives the source bytes consumed.
 */
QOR_INTERNAL int	QorParseBackslash(const char *src, int numBytes,
			    int *readPtr, char *dst);
/* Hex digits at src (at most numBytes, at most 8); value in *resultPtr. */
QOR_INTERNAL int	QorParseHex(const char *src, int numBytes, int *resultPtr);
/* Bytes of whitespace and newlines at src; a backslash stops the count. */
QOR_INTERNAL int	QorParseAllWhiteSpace(const char *src, int numBytes);
/*
 * Whitespace and backslash-newline pairs at src: returns the bytes
 * consumed, sets *incompletePtr when a pair ends the text, and stores the
 * class of the stopping byte (TYPE_SUBS at the end of the text).
 */
QOR_INTERNAL int	QorParseWhiteSpace(const char *src, int numBytes,
			    int *incompletePtr, char *typePtr);
QOR_INTERNAL void	QorParseInit(Qor_Interp *interp, const char *start,
			    int numBytes, Qor_Parse *parsePtr);
/*
 * Scans tokens at src until a byte of a class in mask (or the end), with
 * the QOR_SUBST_* flags; appends them to parsePtr and sets its term. On
 * error the tokens are kept (the caller frees them).
 */
QOR_INTERNAL int	QorParseTokens(const char *src, int numBytes, int mask,
			    int flags, Qor_Parse *parsePtr);
/* Makes room for count more tokens (the expression parser emits its own). */
QOR_INTERNAL void	QorGrowParseTokenArray(Qor_Parse *parsePtr, int count);
QOR_INTERNAL int	QorObjCommandComplete(Qor_Obj *objPtr);
QOR_INTERNAL int	QorIsLocalScalar(const char *name, int length);
/*
 * The error-tolerant parse behind substitution: the whole text as one
 * token list. On a syntax error it returns QOR_ERROR with the tokens of
 * the text before the error (and the complete commands of an unclosed
 * bracket); *savedErrorPtr then holds a reference to the error message
 * (null without an interpreter), which the caller reports after
 * substituting the tokens and releases.
 */
QOR_INTERNAL int	QorSubstParse(Qor_Interp *interp, const char *text,
			    int numBytes, int flags, Qor_Parse *parsePtr,
			    Qor_Obj **savedErrorPtr);

#endif /* QOR_PARSEINT_H */
