/*
 * qorCompWords.h --
 *
 *	Small helpers of the command compilers: walking the words of a parsed
 *	command (the next word, the n-th word, literal tests, the line of a
 *	word), the variable instruction families and long-form forward jumps. C++ only.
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

/* The variable instruction families, by access kind. */
struct VarOps {
    int scalar1, scalar4, array1, array4, arrayStk, stk;
};
constexpr VarOps kLoadOps = {INST_LOAD_SCALAR1, INST_LOAD_SCALAR4,
    INST_LOAD_ARRAY1, INST_LOAD_ARRAY4, INST_LOAD_ARRAY_STK, INST_LOAD_STK};
constexpr VarOps kStoreOps = {INST_STORE_SCALAR1, INST_STORE_SCALAR4,
    INST_STORE_ARRAY1, INST_STORE_ARRAY4, INST_STORE_ARRAY_STK, INST_STORE_STK};
constexpr VarOps kAppendOps = {INST_APPEND_SCALAR1, INST_APPEND_SCALAR4,
    INST_APPEND_ARRAY1, INST_APPEND_ARRAY4, INST_APPEND_ARRAY_STK,
    INST_APPEND_STK};
constexpr VarOps kLappendOps = {INST_LAPPEND_SCALAR1, INST_LAPPEND_SCALAR4,
    INST_LAPPEND_ARRAY1, INST_LAPPEND_ARRAY4, INST_LAPPEND_ARRAY_STK,
    INST_LAPPEND_STK};

inline void
EmitVarOp(const VarOps &ops, int slot, int simple, CompileEnv *envPtr)
{
    if (slot >= 0) {
	if (simple) {
	    QorEmitLocalOp(ops.scalar1, ops.scalar4, slot, envPtr);
	} else {
	    QorEmitLocalOp(ops.array1, ops.array4, slot, envPtr);
	}
    } else {
	QorEmitOpcode(simple ? ops.stk : ops.arrayStk, envPtr);
    }
}

/*
 * A forward jump in its long form, patched later: nothing moves after it,
 * so no widening is ever needed. Returns the jump's offset.
 */
inline int
EmitJump4(CompileEnv *envPtr, int op)
{
    int at = QorCurrentOffset(envPtr);
    QorEmitInstInt4(op, 0, envPtr);
    return at;
}

inline void
PatchJump4(CompileEnv *envPtr, int at, int target)
{
    QorStoreInt4AtPtr(target - at, envPtr->codeStart + at + 1);
}

inline void
PatchJump4ToHere(CompileEnv *envPtr, int at)
{
    PatchJump4(envPtr, at, QorCurrentOffset(envPtr));
}

}  // namespace qor_compile_words

#endif /* QOR_COMPWORDS_H */
