/*
 * qorCompWords.h --
 *
 *	Walking the words of a parsed command, for the command compilers:
 *	the next word, the n-th word, literal tests and the line of a word.
 *	C++ only.
 */

#ifndef QOR_COMPWORDS_H
#define QOR_COMPWORDS_H

#include "qorCompile.h"

#include <cstring>

namespace qor_compile_words {

inline const Qor_Token *
NextWord(const Qor_Token *tokenPtr)
{
    return tokenPtr + tokenPtr->numComponents + 1;
}

/* The idx-th word (0 is the command word). */
inline const Qor_Token *
WordAt(const Qor_Parse *parsePtr, int idx)
{
    const Qor_Token *t = parsePtr->tokenPtr;
    for (int i = 0; i < idx; i++) {
	t = NextWord(t);
    }
    return t;
}

inline bool
IsLiteral(const Qor_Token *tokenPtr)
{
    return tokenPtr->type == QOR_TOKEN_SIMPLE_WORD;
}

inline bool
LiteralIs(const Qor_Token *tokenPtr, const char *text)
{
    int len = (int) std::strlen(text);
    return IsLiteral(tokenPtr) && tokenPtr[1].size == len
	    && std::memcmp(tokenPtr[1].start, text, (size_t) len) == 0;
}

/* The line of a position inside the command compiled now. */
inline int
LineAt(const Qor_Parse *parsePtr, int cmdLine, const char *where)
{
    int line = cmdLine;
    for (const char *p = parsePtr->commandStart; p < where; p++) {
	line += (*p == '\n');
    }
    return line;
}

/* Sets the current line to that of a word of the command compiled now. */
inline void
SetWordLine(CompileEnv *envPtr, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *tokenPtr)
{
    envPtr->line = LineAt(parsePtr, cmdLine, tokenPtr->start);
}

inline void
PushEmpty(CompileEnv *envPtr)
{
    QorPushLiteral(envPtr, "", 0);
}

}  // namespace qor_compile_words

#endif /* QOR_COMPWORDS_H */
