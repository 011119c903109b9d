/*
 * qorCompStrList.cc --
 *
 *	Compile procedures of lassign, lrange, lreplace and lset, of the
 *	string, info and namespace subcommands with special forms, and of the
 *	::qor::mathop operators. Every case the instructions cannot reproduce
 *	exactly declines, and the command is invoked at run time.
 */

#include "qorCompCmds.h"
#include "qorParseInt.h"
#include "qorStr.h"
#include "qorCompWords.h"

#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace {

using namespace qor_compile_words;

/* Pushes a word at its own line: literals as literals, others compiled. */
void
PushWordAt(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    SetWordLine(envPtr, parsePtr, cmdLine, tokenPtr);
    if (IsLiteral(tokenPtr)) {
	QorPushLiteral(envPtr, tokenPtr[1].start, tokenPtr[1].size);
    } else {
	QorCompileTokens(interp, tokenPtr + 1, tokenPtr->numComponents, envPtr);
    }
}

/* Pushes words first..numWords-1; returns the first word's token. */
const Qor_Token *
PushWords(Qor_Interp *interp, const Qor_Parse *parsePtr, int first,
	CompileEnv *envPtr)
{
    int cmdLine = envPtr->line;
    const Qor_Token *firstToken = WordAt(parsePtr, first);
    const Qor_Token *t = firstToken;
    for (int i = first; i < parsePtr->numWords; i++, t = NextWord(t)) {
	PushWordAt(interp, parsePtr, cmdLine, t, envPtr);
    }
    envPtr->line = cmdLine;
    return firstToken;
}

/*
 * A literal index word as an encoded index (n >= 0; QOR_INDEX_BEFORE for
 * every negative position; QOR_INDEX_END - k for end-k). False when the
 * word is not literal, no index, or past the end (end+k), which has no
 * encoding.
 */
bool
LiteralIndex(const Qor_Token *tokenPtr, int *encodedPtr)
{
    if (!IsLiteral(tokenPtr)) {
	return false;
    }
    ObjRef objPtr(Qor_NewStringObj(tokenPtr[1].start, tokenPtr[1].size));
    int atZero, atMinusOne;
    if (QorGetIntForIndex(nullptr, objPtr.get(), 0, &atZero) != QOR_OK
	    || QorGetIntForIndex(nullptr, objPtr.get(), -1, &atMinusOne)
	    != QOR_OK) {
	return false;
    }
    if (atZero == atMinusOne) {
	*encodedPtr = atZero < 0 ? QOR_INDEX_BEFORE : atZero;
	return true;
    }
    /* Relative to the end: atZero is the offset. */
    if (atZero > 0 || atZero < INT_MIN / 2) {
	return false;
    }
    *encodedPtr = QOR_INDEX_END + atZero;
    return true;
}

/*
 * A braced name is parsed only when the command runs ("{a(b)}" names an
 * element), so such words are left to the command.
 */
inline bool
IsBracedWord(const Qor_Token *tokenPtr, const CompileEnv *envPtr)
{
    return IsLiteral(tokenPtr) && tokenPtr[1].start > envPtr->source
	    && tokenPtr[1].start[-1] == '{';
}

/* Values QorPushVarName left for the variable instructions. */
inline int
NamePartsPushed(int slot, int simple)
{
    return (slot < 0 ? 1 : 0) + (simple ? 0 : 1);
}

}  // namespace

/* ---------------------------------------------------------------------
 * List commands.
 */

int
QorCompileLassignCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    /* Literal names only: the list is split before any name is known. */
    if (numWords < 3 || numWords > 255) {
	return QOR_ERROR;
    }
    const Qor_Token *listToken = WordAt(parsePtr, 1);
    {
	const Qor_Token *t = NextWord(listToken);
	for (int i = 2; i < numWords; i++, t = NextWord(t)) {
	    if (!IsLiteral(t) || IsBracedWord(t, envPtr)) {
		return QOR_ERROR;
	    }
	}
    }
    int cmdLine = envPtr->line;
    PushWordAt(interp, parsePtr, cmdLine, listToken, envPtr);
    envPtr->line = cmdLine;
    const Qor_Token *t = NextWord(listToken);
    for (int i = 0; i < numWords - 2; i++, t = NextWord(t)) {
	int slot, simple;
	QorPushVarName(interp, t, envPtr, 0, &slot, &simple);
	/* The list lies under the name parts just pushed. */
	QorEmitInstInt4(INST_OVER, NamePartsPushed(slot, simple), envPtr);
	QorEmitInstInt4(INST_LIST_INDEX_IMM, i, envPtr);
	EmitVarOp(kStoreOps, slot, simple, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
    }
    QorEmitInstInt4Int4(INST_LIST_RANGE_IMM, numWords - 2, QOR_INDEX_END,
	    envPtr);
    return QOR_OK;
}

int
QorCompileLrangeCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 4) {
	return QOR_ERROR;
    }
    const Qor_Token *listToken = WordAt(parsePtr, 1);
    int first, last;
    if (!LiteralIndex(NextWord(listToken), &first)
	    || !LiteralIndex(NextWord(NextWord(listToken)), &last)) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    PushWordAt(interp, parsePtr, cmdLine, listToken, envPtr);
    envPtr->line = cmdLine;
    QorEmitInstInt4Int4(INST_LIST_RANGE_IMM, first, last, envPtr);
    return QOR_OK;
}

/*
 * Only the shapes one range of the list gives: removing a head (first at
 * or before 0) or a tail (last at the end). Any other first position may
 * lie past the end, which is an error the command reports.
 */
int
QorCompileLreplaceCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 4) {
	return QOR_ERROR;
    }
    const Qor_Token *listToken = WordAt(parsePtr, 1);
    int first, last;
    if (!LiteralIndex(NextWord(listToken), &first)
	    || !LiteralIndex(NextWord(NextWord(listToken)), &last)) {
	return QOR_ERROR;
    }
    int from, to;
    if (first == 0 || first == QOR_INDEX_BEFORE) {
	to = QOR_INDEX_END;
	if (last == QOR_INDEX_BEFORE) {
	    from = 0;			/* nothing removed */
	} else if (last >= 0) {
	    if (last == INT_MAX) {
		return QOR_ERROR;
	    }
	    from = last + 1;
	} else if (last == QOR_INDEX_END) {
	    from = 1;			/* everything removed */
	    to = 0;
	} else {
	    from = last + 1;		/* end-k: keep the last k */
	}
    } else if (first <= QOR_INDEX_END && last == QOR_INDEX_END) {
	from = 0;
	to = first - 1;
    } else {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    PushWordAt(interp, parsePtr, cmdLine, listToken, envPtr);
    envPtr->line = cmdLine;
    QorEmitInstInt4Int4(INST_LIST_RANGE_IMM, from, to, envPtr);
    return QOR_OK;
}

/*
 * Local scalars only: there the engine sees that the store right after
 * the lset instruction puts the result back into the variable holding
 * the list, and changes an unshared list in place as the command does.
 * Elsewhere the compiled form would copy the list each time. The index
 * and value words run before the variable is read, as when invoked, and
 * reversals then put the list under them; trailing literal words have no
 * effects and are pushed after the read.
 */
int
QorCompileLsetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (envPtr->procPtr == nullptr || numWords < 3 || numWords > 255) {
	return QOR_ERROR;
    }
    const Qor_Token *varToken = WordAt(parsePtr, 1);
    if (!IsLiteral(varToken)
	    || !QorIsLocalScalar(varToken[1].start, varToken[1].size)) {
	return QOR_ERROR;
    }
    int slot = QorFindCompiledLocal(varToken[1].start, varToken[1].size, 1,
	    envPtr);
    if (slot < 0) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *firstArg = NextWord(varToken);
    int numArgs = numWords - 2;		/* indices and the value */
    /* Words up to the last one that is not literal run before the read. */
    int numBefore = 0;
    const Qor_Token *t = firstArg;
    for (int i = 0; i < numArgs; i++, t = NextWord(t)) {
	if (!IsLiteral(t)) {
	    numBefore = i + 1;
	}
    }
    t = firstArg;
    for (int i = 0; i < numBefore; i++, t = NextWord(t)) {
	PushWordAt(interp, parsePtr, cmdLine, t, envPtr);
    }
    envPtr->line = cmdLine;
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, slot, envPtr);
    if (numBefore > 0) {
	QorEmitInstInt4(INST_REVERSE, numBefore + 1, envPtr);
	if (numBefore > 1) {
	    QorEmitInstInt4(INST_REVERSE, numBefore, envPtr);
	}
    }
    for (int i = numBefore; i < numArgs; i++, t = NextWord(t)) {
	QorPushLiteral(envPtr, t[1].start, t[1].size);
    }
    if (numWords == 4) {
	QorEmitOpcode(INST_LSET_LIST, envPtr);
    } else {
	QorEmitInstInt4(INST_LSET_FLAT, numArgs + 1, envPtr);
    }
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, slot, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * string subcommands (word 0 is the subcommand word).
 */

namespace {

/* Exactly two operands, pushed in order, then one instruction. */
int
CompileTwoOperands(Qor_Interp *interp, Qor_Parse *parsePtr, CompileEnv *envPtr,
	int inst)
{
    if (parsePtr->numWords != 3) {
	return QOR_ERROR;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    QorEmitOpcode(inst, envPtr);
    return QOR_OK;
}

/* Whether a literal word is a prefix of -nocase that the command accepts. */
bool
IsNocaseWord(const Qor_Token *tokenPtr)
{
    static const char nocase[] = "-nocase";
    return IsLiteral(tokenPtr) && tokenPtr[1].size > 1
	    && tokenPtr[1].size < (int) sizeof(nocase)
	    && std::memcmp(tokenPtr[1].start, nocase, (size_t) tokenPtr[1].size)
	    == 0;
}

}  // namespace

int
QorCompileStringCmpCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileTwoOperands(interp, parsePtr,
	    static_cast<CompileEnv *>(compEnvPtr), INST_STRCMP);
}

int
QorCompileStringEqualCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileTwoOperands(interp, parsePtr,
	    static_cast<CompileEnv *>(compEnvPtr), INST_STREQ);
}

int
QorCompileStringFirstCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileTwoOperands(interp, parsePtr,
	    static_cast<CompileEnv *>(compEnvPtr), INST_STRFIND);
}

int
QorCompileStringLastCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileTwoOperands(interp, parsePtr,
	    static_cast<CompileEnv *>(compEnvPtr), INST_STRRFIND);
}

int
QorCompileStringIndexCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileTwoOperands(interp, parsePtr,
	    static_cast<CompileEnv *>(compEnvPtr), INST_STRINDEX);
}

int
QorCompileStringLenCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    const Qor_Token *t = WordAt(parsePtr, 1);
    if (IsLiteral(t)) {
	ObjRef objPtr(Qor_NewStringObj(t[1].start, t[1].size));
	char buf[24];
	int n = std::snprintf(buf, sizeof buf, "%d",
		Qor_GetCharLength(objPtr.get()));
	QorPushLiteral(envPtr, buf, n);
	return QOR_OK;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    QorEmitOpcode(INST_STRLEN, envPtr);
    return QOR_OK;
}

int
QorCompileStringMapCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 3) {
	return QOR_ERROR;
    }
    const Qor_Token *mapToken = WordAt(parsePtr, 1);
    if (!IsLiteral(mapToken)) {
	return QOR_ERROR;
    }
    ObjRef mapPtr(Qor_NewStringObj(mapToken[1].start, mapToken[1].size));
    int objc;
    Qor_Obj **objv;
    if (Qor_ListObjGetElements(nullptr, mapPtr.get(), &objc, &objv) != QOR_OK
	    || objc != 2) {
	return QOR_ERROR;
    }
    int len;
    const char *bytes = Qor_GetStringFromObj(objv[0], &len);
    QorPushLiteral(envPtr, bytes, len);
    bytes = Qor_GetStringFromObj(objv[1], &len);
    QorPushLiteral(envPtr, bytes, len);
    PushWords(interp, parsePtr, 2, envPtr);
    QorEmitOpcode(INST_STRMAP, envPtr);
    return QOR_OK;
}

int
QorCompileStringMatchCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    bool nocase = false;
    if (numWords == 4 && IsNocaseWord(WordAt(parsePtr, 1))) {
	nocase = true;
    } else if (numWords != 3) {
	return QOR_ERROR;
    }
    const Qor_Token *patToken = WordAt(parsePtr, numWords - 2);
    bool exact = false;
    if (!nocase && IsLiteral(patToken)) {
	exact = true;
	for (int i = 0; i < patToken[1].size; i++) {
	    if (std::strchr("*?[]\\", patToken[1].start[i]) != nullptr) {
		exact = false;
		break;
	    }
	}
    }
    PushWords(interp, parsePtr, numWords - 2, envPtr);
    if (exact) {
	QorEmitOpcode(INST_STREQ, envPtr);
    } else {
	QorEmitInstInt1(INST_STRMATCH, nocase ? 1 : 0, envPtr);
    }
    return QOR_OK;
}

int
QorCompileStringRangeCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 4) {
	return QOR_ERROR;
    }
    const Qor_Token *strToken = WordAt(parsePtr, 1);
    int first, last;
    if (LiteralIndex(NextWord(strToken), &first)
	    && LiteralIndex(NextWord(NextWord(strToken)), &last)) {
	int cmdLine = envPtr->line;
	PushWordAt(interp, parsePtr, cmdLine, strToken, envPtr);
	envPtr->line = cmdLine;
	QorEmitInstInt4Int4(INST_STRRANGE_IMM, first, last, envPtr);
	return QOR_OK;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    QorEmitOpcode(INST_STRRANGE, envPtr);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * info subcommands.
 */

int
QorCompileInfoCommandsCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    /*
     * A plain qualified name: at most that command, under its full name.
     * Names a list would quote, or with odd colons, stay with the command.
     */
    const Qor_Token *t = WordAt(parsePtr, 1);
    if (!IsLiteral(t)) {
	return QOR_ERROR;
    }
    const char *name = t[1].start;
    int len = t[1].size;
    if (len < 3 || name[0] != ':' || name[1] != ':' || name[len - 1] == ':') {
	return QOR_ERROR;
    }
    for (int i = 0; i < len; i++) {
	unsigned char c = (unsigned char) name[i];
	if (c <= ' ' || c >= 0x7f || std::strchr("*?[]\\{}\"$;", c) != nullptr
		|| (c == ':' && i + 2 < len && name[i + 1] == ':'
		&& name[i + 2] == ':')) {
	    return QOR_ERROR;
	}
    }
    QorPushLiteral(envPtr, name, len);
    QorEmitOpcode(INST_RESOLVE_CMD, envPtr);
    return QOR_OK;
}

int
QorCompileInfoCoroutineCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    if (parsePtr->numWords != 1) {
	return QOR_ERROR;
    }
    QorEmitOpcode(INST_CORO_NAME, static_cast<CompileEnv *>(compEnvPtr));
    return QOR_OK;
}

int
QorCompileInfoExistsCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    const Qor_Token *t = WordAt(parsePtr, 1);
    if (IsBracedWord(t, envPtr)) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    int slot, simple;
    SetWordLine(envPtr, parsePtr, cmdLine, t);
    QorPushVarName(interp, t, envPtr, 0, &slot, &simple);
    if (slot >= 0) {
	QorEmitInstInt4(simple ? INST_EXIST_SCALAR : INST_EXIST_ARRAY, slot,
		envPtr);
    } else {
	QorEmitOpcode(simple ? INST_EXIST_STK : INST_EXIST_ARRAY_STK, envPtr);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

int
QorCompileInfoLevelCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords == 1) {
	QorEmitOpcode(INST_INFO_LEVEL_NUMBER, envPtr);
	return QOR_OK;
    }
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    QorEmitOpcode(INST_INFO_LEVEL_ARGS, envPtr);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * namespace subcommands.
 */

int
QorCompileNamespaceCodeCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    const Qor_Token *t = WordAt(parsePtr, 1);
    static const char prefix[] = "::namespace inscope ";
    const int prefixLen = (int) sizeof(prefix) - 1;
    /* A script wrapped already comes back unchanged. */
    if (!IsLiteral(t) || (t[1].size > prefixLen
	    && std::memcmp(t[1].start, prefix, (size_t) prefixLen) == 0)) {
	return QOR_ERROR;
    }
    QorPushLiteral(envPtr, "::namespace", 11);
    QorPushLiteral(envPtr, "inscope", 7);
    QorEmitOpcode(INST_CURRENT_NAMESPACE, envPtr);
    QorPushLiteral(envPtr, t[1].start, t[1].size);
    QorEmitInstInt4(INST_LIST, 4, envPtr);
    return QOR_OK;
}

int
QorCompileNamespaceCurrentCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    if (parsePtr->numWords != 1) {
	return QOR_ERROR;
    }
    QorEmitOpcode(INST_CURRENT_NAMESPACE, static_cast<CompileEnv *>(compEnvPtr));
    return QOR_OK;
}

/*
 * Everything before the last "::", less the colons that run into it:
 * k walks left from just before that "::" while it sits on a colon.
 */
int
QorCompileNamespaceQualifiersCmd(Qor_Interp *interp, Qor_Parse *parsePtr,
	Command *, void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    PushWords(interp, parsePtr, 1, envPtr);		/* name */
    QorPushLiteral(envPtr, "::", 2);
    QorEmitInstInt4(INST_OVER, 1, envPtr);
    QorEmitOpcode(INST_STRRFIND, envPtr);		/* name j */
    QorPushLiteral(envPtr, "1", 1);
    QorEmitOpcode(INST_SUB, envPtr);			/* name k */
    int loop = QorCurrentOffset(envPtr);
    QorEmitInstInt4(INST_OVER, 1, envPtr);
    QorEmitInstInt4(INST_OVER, 1, envPtr);
    QorEmitOpcode(INST_STRINDEX, envPtr);
    QorPushLiteral(envPtr, ":", 1);
    QorEmitOpcode(INST_STREQ, envPtr);
    JumpFixup done;
    QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &done);
    QorPushLiteral(envPtr, "1", 1);
    QorEmitOpcode(INST_SUB, envPtr);
    QorEmitBackwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, loop);
    if (QorFixupForwardJumpToHere(envPtr, &done)) {
	/* Three bytes longer: the backward jump still reaches the loop. */
	unsigned char *p = envPtr->codeNext - 2;
	if (*p == INST_JUMP1) {
	    QorStoreInt1AtPtr(QorGetInt1AtPtr(p + 1) - 3, p + 1);
	} else {
	    p = envPtr->codeNext - 5;
	    QorStoreInt4AtPtr(QorGetInt4AtPtr(p + 1) - 3, p + 1);
	}
    }
    QorPushLiteral(envPtr, "0", 1);
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);		/* name 0 k */
    QorEmitOpcode(INST_STRRANGE, envPtr);
    return QOR_OK;
}

/* The text after the last "::": from j + 2, or from 0 when j is -1. */
int
QorCompileNamespaceTailCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    PushWords(interp, parsePtr, 1, envPtr);		/* name */
    QorPushLiteral(envPtr, "::", 2);
    QorEmitInstInt4(INST_OVER, 1, envPtr);
    QorEmitOpcode(INST_STRRFIND, envPtr);		/* name j */
    /* (j + 2) & ~(j >> 31) is 0 for j = -1 and j + 2 otherwise. */
    QorEmitOpcode(INST_DUP, envPtr);
    QorPushLiteral(envPtr, "31", 2);
    QorEmitOpcode(INST_RSHIFT, envPtr);
    QorEmitOpcode(INST_BITNOT, envPtr);
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    QorPushLiteral(envPtr, "2", 1);
    QorEmitOpcode(INST_ADD, envPtr);
    QorEmitOpcode(INST_BITAND, envPtr);			/* name start */
    QorPushLiteral(envPtr, "end", 3);
    QorEmitOpcode(INST_STRRANGE, envPtr);
    return QOR_OK;
}

int
QorCompileNamespaceUpvarCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    /* Literal pairs: the links are made one by one as the words come. */
    if (envPtr->procPtr == nullptr || numWords < 4 || (numWords % 2) != 0) {
	return QOR_ERROR;
    }
    const Qor_Token *nsToken = WordAt(parsePtr, 1);
    const Qor_Token *t = NextWord(nsToken);
    for (int i = 2; i < numWords; i += 2, t = NextWord(NextWord(t))) {
	const Qor_Token *local = NextWord(t);
	if (!IsLiteral(t) || !IsLiteral(local) || local[1].size == 0
		|| !QorIsLocalScalar(local[1].start, local[1].size)) {
	    return QOR_ERROR;
	}
    }
    int cmdLine = envPtr->line;
    PushWordAt(interp, parsePtr, cmdLine, nsToken, envPtr);
    envPtr->line = cmdLine;
    t = NextWord(nsToken);
    for (int i = 2; i < numWords; i += 2, t = NextWord(NextWord(t))) {
	const Qor_Token *local = NextWord(t);
	int slot = QorFindCompiledLocal(local[1].start, local[1].size, 1,
		envPtr);
	if (slot < 0) {
	    return QOR_ERROR;
	}
	QorPushLiteral(envPtr, t[1].start, t[1].size);
	QorEmitInstInt4(INST_NSUPVAR, slot, envPtr);
    }
    QorEmitOpcode(INST_POP, envPtr);
    QorPushLiteral(envPtr, "", 0);
    return QOR_OK;
}

int
QorCompileNamespaceWhichCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords == 3 && !LiteralIs(WordAt(parsePtr, 1), "-command")) {
	return QOR_ERROR;
    }
    if (numWords != 2 && numWords != 3) {
	return QOR_ERROR;
    }
    PushWords(interp, parsePtr, numWords - 1, envPtr);
    QorEmitOpcode(INST_RESOLVE_CMD, envPtr);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * ::qor::mathop operators.
 */

namespace {

enum MathopKind {
    MO_UNARY,		/* exactly one operand */
    MO_BINARY,		/* exactly two */
    MO_VARIADIC,	/* identity op x; left to right */
    MO_EXPON,		/* x ** 1; nested to the right */
    MO_NO_IDENTITY,	/* none is an error; x alone is first op x */
    MO_COMPARE		/* a chain of comparisons joined by "and" */
};

struct MathopInfo {
    const char *name;
    MathopKind kind;
    int inst;
    const char *first;	/* identity, or the left operand of a lone x */
};

constexpr MathopInfo kMathops[] = {
    {"~", MO_UNARY, INST_BITNOT, nullptr},
    {"!", MO_UNARY, INST_NOT, nullptr},
    {"+", MO_VARIADIC, INST_ADD, "0"},
    {"*", MO_VARIADIC, INST_MULT, "1"},
    {"&", MO_VARIADIC, INST_BITAND, "-1"},
    {"|", MO_VARIADIC, INST_BITOR, "0"},
    {"^", MO_VARIADIC, INST_BITXOR, "0"},
    {"**", MO_EXPON, INST_EXPON, "1"},
    {"<<", MO_BINARY, INST_LSHIFT, nullptr},
    {">>", MO_BINARY, INST_RSHIFT, nullptr},
    {"%", MO_BINARY, INST_MOD, nullptr},
    {"!=", MO_BINARY, INST_NEQ, nullptr},
    {"ne", MO_BINARY, INST_STRNEQ, nullptr},
    {"in", MO_BINARY, INST_LIST_IN, nullptr},
    {"ni", MO_BINARY, INST_LIST_NOT_IN, nullptr},
    {"-", MO_NO_IDENTITY, INST_SUB, "0"},
    {"/", MO_NO_IDENTITY, INST_DIV, "1.0"},
    {"<", MO_COMPARE, INST_LT, nullptr},
    {"<=", MO_COMPARE, INST_LE, nullptr},
    {">", MO_COMPARE, INST_GT, nullptr},
    {">=", MO_COMPARE, INST_GE, nullptr},
    {"==", MO_COMPARE, INST_EQ, nullptr},
    {"eq", MO_COMPARE, INST_STREQ, nullptr},
};

void
PushText(CompileEnv *envPtr, const char *text)
{
    QorPushLiteral(envPtr, text, (int) std::strlen(text));
}

/*
 * Every word is evaluated before any operator runs, as for the command;
 * a left-to-right chain over the pushed words reverses them all once and
 * then swaps each partial result under the next operand.
 */
int
CompileMathop(const MathopInfo &info, Qor_Interp *interp, Qor_Parse *parsePtr,
	CompileEnv *envPtr)
{
    int numArgs = parsePtr->numWords - 1;
    if (numArgs > 250) {
	return QOR_ERROR;
    }
    switch (info.kind) {
    case MO_UNARY:
    case MO_BINARY:
	if (numArgs != (info.kind == MO_UNARY ? 1 : 2)) {
	    return QOR_ERROR;
	}
	PushWords(interp, parsePtr, 1, envPtr);
	QorEmitOpcode(info.inst, envPtr);
	return QOR_OK;
    case MO_EXPON:
	if (numArgs == 0) {
	    PushText(envPtr, info.first);
	    return QOR_OK;
	}
	PushWords(interp, parsePtr, 1, envPtr);
	if (numArgs == 1) {
	    PushText(envPtr, info.first);
	    numArgs = 2;
	}
	for (int i = 1; i < numArgs; i++) {
	    QorEmitOpcode(info.inst, envPtr);
	}
	return QOR_OK;
    case MO_VARIADIC:
    case MO_NO_IDENTITY:
	if (numArgs == 0) {
	    if (info.kind == MO_NO_IDENTITY) {
		return QOR_ERROR;	/* the wrong-args message */
	    }
	    PushText(envPtr, info.first);
	    return QOR_OK;
	}
	if (numArgs == 1) {
	    PushText(envPtr, info.first);
	    PushWords(interp, parsePtr, 1, envPtr);
	    QorEmitOpcode(info.inst, envPtr);
	    return QOR_OK;
	}
	PushWords(interp, parsePtr, 1, envPtr);
	if (numArgs > 2) {
	    QorEmitInstInt4(INST_REVERSE, numArgs, envPtr);
	}
	for (int i = 1; i < numArgs; i++) {
	    if (numArgs > 2) {
		QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	    }
	    QorEmitOpcode(info.inst, envPtr);
	}
	return QOR_OK;
    case MO_COMPARE:
	break;
    }
    if (numArgs < 2) {
	if (numArgs == 1) {
	    PushWords(interp, parsePtr, 1, envPtr);
	    QorEmitOpcode(INST_POP, envPtr);
	}
	PushText(envPtr, "1");
	return QOR_OK;
    }
    if (numArgs == 2) {
	PushWords(interp, parsePtr, 1, envPtr);
	QorEmitOpcode(info.inst, envPtr);
	return QOR_OK;
    }
    /* Comparisons cannot fail, so they may run between the words. */
    int tmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    if (tmp < 0) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = WordAt(parsePtr, 1);
    for (int i = 1; i <= numArgs; i++, t = NextWord(t)) {
	if (i > 2) {
	    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, tmp, envPtr);
	}
	PushWordAt(interp, parsePtr, cmdLine, t, envPtr);
	if (i == 1) {
	    continue;
	}
	if (i < numArgs) {
	    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, tmp, envPtr);
	}
	QorEmitOpcode(info.inst, envPtr);
	if (i > 2) {
	    QorEmitOpcode(INST_BITAND, envPtr);
	}
    }
    envPtr->line = cmdLine;
    QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, tmp, envPtr);
    return QOR_OK;
}

template <size_t I>
int
MathopCompiler(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileMathop(kMathops[I], interp, parsePtr,
	    static_cast<CompileEnv *>(compEnvPtr));
}

template <size_t... I>
constexpr std::array<CompileProc *, sizeof...(I)>
MathopCompilers(std::index_sequence<I...>)
{
    return {&MathopCompiler<I>...};
}

constexpr auto kMathopCompilers = MathopCompilers(
	std::make_index_sequence<sizeof kMathops / sizeof kMathops[0]>());

}  // namespace

CompileProc *
QorMathopCompiler(const char *name)
{
    for (size_t i = 0; i < kMathopCompilers.size(); i++) {
	if (std::strcmp(kMathops[i].name, name) == 0) {
	    return kMathopCompilers[i];
	}
    }
    return nullptr;
}

bool
QorLiteralIndex(const Qor_Token *tokenPtr, int *encodedPtr)
{
    return LiteralIndex(tokenPtr, encodedPtr);
}
