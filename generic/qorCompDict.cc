/*
 * qorCompDict.cc --
 *
 *	Compile procedures of the dict and array subcommands. Updates of a
 *	dictionary in a local variable go through the dict instructions, which
 *	change an unshared value in place. Whatever could behave differently
 *	from the run-time command declines or falls back to the basic form.
 */

#include "qorCompEnsemble.h"
#include "qorCompCmds.h"
#include "qorCompWords.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace qor_compile_words;

// The compile procedures share one signature with an untyped last parameter, so each casts it back
// here, and the caller must have passed a CompileEnv.
inline CompileEnv *
Env(void *compEnvPtr)
{
    return static_cast<CompileEnv *>(compEnvPtr);
}

// An expanded word can become zero, one or many arguments at run time, so numWords would no longer
// give the argument count. The operands worked out from numWords below, such as key counts, hold
// only once this has returned false.
bool
HasExpansion(const Qor_Parse *parsePtr)
{
    const Qor_Token *t = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++, t = NextWord(t)) {
	if (t->type == QOR_TOKEN_EXPAND_WORD) {
	    return true;
	}
    }
    return false;
}

/* Pushes a word at its own line: literal words as literals. */
void
PushWord(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    // For a literal word the text sits in the first component, tokenPtr[1], and needs no
    // substitution code. Any other word is compiled from its components, and the line is then put
    // back to cmdLine, so that the instructions after the word do not keep the word's own line.
    if (IsLiteral(tokenPtr)) {
	QorPushLiteral(envPtr, tokenPtr[1].start, tokenPtr[1].size);
	return;
    }
    SetWordLine(envPtr, parsePtr, cmdLine, tokenPtr);
    QorCompileTokens(interp, tokenPtr + 1, tokenPtr->numComponents, envPtr);
    envPtr->line = cmdLine;
}

/* The slot of a literal word naming a local scalar, or -1. */
int
LocalScalarSlot(const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    // Slots belong to a procedure's frame, so without a procPtr there is none to give. IsLiteral
    // has to be tested before tokenPtr[1] is read as a name. Callers take a negative result as a
    // cue to decline or to use a form that works by name.
    if (envPtr->procPtr == nullptr || !IsLiteral(tokenPtr)
	    || !QorIsLocalScalar(tokenPtr[1].start, tokenPtr[1].size)) {
	return -1;
    }
    return QorFindCompiledLocal(tokenPtr[1].start, tokenPtr[1].size, 1, envPtr);
}

/*
 * A literal word that is a plain decimal integer fitting 32 bits: only then
 * is the value the instruction stores the same text the command would.
 */
bool
LiteralInt(const Qor_Token *tokenPtr, int *valuePtr)
{
    // The longest 32-bit decimal is -2147483648, which has 11 characters, so longer words are
    // turned away before any conversion.
    if (!IsLiteral(tokenPtr) || tokenPtr[1].size > 11) {
	return false;
    }
    std::string text(tokenPtr[1].start, (size_t) tokenPtr[1].size);
    char *end;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Printing the number again and comparing it with the word rejects spellings that parse but
    // are not canonical: "007" reads as 7 and prints as "7", and "+5" prints as "5". For "0x10"
    // the parse stops at the x, so *end is not the terminator. valuePtr is left untouched on
    // failure.
    if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX
	    || std::to_string(v) != text) {
	return false;
    }
    *valuePtr = (int) v;
    return true;
}

}  // namespace

/* ---------------------------------------------------------------------
 * dict
 */

int
QorCompileDictSetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    // Four words are the least that hold the command, the variable, one key and a value. The
    // checks come before the first push, so declining leaves no code behind.
    if (numWords < 4 || HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    int slot = LocalScalarSlot(varToken, envPtr);
    if (slot < 0) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = NextWord(varToken);
    for (int i = 2; i < numWords; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
    }
    // For "dict set d a b v" numWords is 5, so the operand is 2 keys. Three words were pushed; the
    // table takes the depth from 3 to 2, and the correction below brings it to 1, the resulting
    // dictionary.
    QorEmitInstInt4Int4(INST_DICT_SET, numWords - 3, slot, envPtr);
    /* The value is popped too: the table's 1 - op1 counts the keys only. */
    QorAdjustStackDepth(envPtr, -1);
    return QOR_OK;
}

int
QorCompileDictUnsetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 3 || HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    int slot = LocalScalarSlot(varToken, envPtr);
    if (slot < 0) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = NextWord(varToken);
    for (int i = 2; i < numWords; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
    }
    // With no value word, the key count is numWords - 2: "dict unset d a b" has 4 words and 2
    // keys. Unlike dict set, the depth needs no correction, because the stack holds nothing but
    // the keys the table already counts.
    QorEmitInstInt4Int4(INST_DICT_UNSET, numWords - 2, slot, envPtr);
    return QOR_OK;
}

int
QorCompileDictIncrCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    int slot = -1;
    // The increment stays 1 for the three-word form; LiteralInt replaces it when a fourth word
    // qualifies.
    int incr = 1;
    if (numWords == 3 || numWords == 4) {
	const Qor_Token *keyToken = NextWord(varToken);
	// The increment becomes an operand of the instruction, so it must be known now and fit an int.
	// A variable, or a text such as "0x10", leaves slot at -1 and sends the call to the basic
	// form.
	if (numWords == 4 && !LiteralInt(NextWord(keyToken), &incr)) {
	    slot = -1;
	} else {
	    slot = LocalScalarSlot(varToken, envPtr);
	}
	if (slot >= 0) {
	    // The key is pushed only after the slot and the increment are settled. A push made earlier
	    // would leave a stray value under the code of the basic form when the procedure falls
	    // back.
	    PushWord(interp, parsePtr, envPtr->line, keyToken, envPtr);
	    QorEmitInstInt4Int4(INST_DICT_INCR_IMM, incr, slot, envPtr);
	    return QOR_OK;
	}
    }
    return QorCompileBasic2Or3ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
}

/* dict get and dict exists: the dictionary and the keys, one instruction. */
static int
CompileDictLookup(Qor_Interp *interp, Qor_Parse *parsePtr, CompileEnv *envPtr,
	int op)
{
    int numWords = parsePtr->numWords;
    if (numWords < 3 || HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
    }
    // The operand counts the dictionary together with its keys: "dict get $d a b" has 4 words and
    // gives 3. The other uses of INST_DICT_GET in these procedures follow the same count, passing
    // 2 for one dictionary and one key.
    QorEmitInstInt4(op, numWords - 1, envPtr);
    return QOR_OK;
}

int
QorCompileDictGetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    // With a dictionary and no key there is nothing to look up, and CompileDictLookup would
    // decline it, so this form is compiled as an ordinary one-argument call.
    if (parsePtr->numWords == 2) {
	return QorCompileBasic1ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    return CompileDictLookup(interp, parsePtr, Env(compEnvPtr), INST_DICT_GET);
}

int
QorCompileDictExistsCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    return CompileDictLookup(interp, parsePtr, Env(compEnvPtr),
	    INST_DICT_EXISTS);
}

int
QorCompileDictAppendCmd(Qor_Interp *interp, Qor_Parse *parsePtr,
	Command *cmdPtr, void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    // INST_CONCAT1 has a one-byte operand, so the number of joined values must stay below 256. At
    // the limit of 256 words it is 253. A call without a value word is left to the basic form.
    int slot = (numWords >= 4 && numWords <= 256 && !HasExpansion(parsePtr))
	    ? LocalScalarSlot(varToken, envPtr) : -1;
    if (slot < 0) {
	return QorCompileBasicMin2ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = NextWord(varToken);
    for (int i = 2; i < numWords; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
    }
    // Several values are joined first, so that the append instruction sees one key and one value.
    // "dict append d k x y" has 5 words and joins 2; with 4 words the single value is already in
    // place.
    if (numWords > 4) {
	QorEmitInstInt1(INST_CONCAT1, numWords - 3, envPtr);
    }
    QorEmitInstInt4(INST_DICT_APPEND, slot, envPtr);
    return QOR_OK;
}

int
QorCompileDictLappendCmd(Qor_Interp *interp, Qor_Parse *parsePtr,
	Command *cmdPtr, void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    // The instruction takes one key and one value, so exactly four words qualify. A call with no
    // value or with several goes to the basic form.
    int slot = (parsePtr->numWords == 4 && !HasExpansion(parsePtr))
	    ? LocalScalarSlot(varToken, envPtr) : -1;
    if (slot < 0) {
	return QorCompileBasicMin2ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    int cmdLine = envPtr->line;
    const Qor_Token *keyToken = NextWord(varToken);
    PushWord(interp, parsePtr, cmdLine, keyToken, envPtr);
    PushWord(interp, parsePtr, cmdLine, NextWord(keyToken), envPtr);
    QorEmitInstInt4(INST_DICT_LAPPEND, slot, envPtr);
    return QOR_OK;
}

int
QorCompileDictCreateCmd(Qor_Interp *interp, Qor_Parse *parsePtr,
	Command *cmdPtr, void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    // Word 0 is the command, so complete key and value pairs make numWords odd: two pairs give 5.
    // An even count means a key without its value, and the call is declined.
    if ((numWords % 2) == 0 || HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    /* All words known: the dictionary is built here, once. */
    ObjRef dictRef(Qor_NewDictObj());
    bool known = true;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    // The loop stops at the first word whose text is not known yet. The partly filled dictionary
    // is then dropped, and the code further down starts again from the first word. With no
    // arguments the loop does not run, known stays true and the empty dictionary is pushed.
    for (int i = 1; known && i < numWords; i += 2) {
	Qor_DString key, value;
	Qor_DStringInit(&key);
	Qor_DStringInit(&value);
	known = QorWordKnownAtCompileTime(t, &key);
	t = NextWord(t);
	known = known && QorWordKnownAtCompileTime(t, &value);
	t = NextWord(t);
	if (known) {
	    /* Held here: a repeated key keeps the first key value. */
	    ObjRef keyRef(Qor_NewStringObj(Qor_DStringValue(&key),
		    Qor_DStringLength(&key)));
	    ObjRef valueRef(Qor_NewStringObj(Qor_DStringValue(&value),
		    Qor_DStringLength(&value)));
	    Qor_DictObjPut(nullptr, dictRef.get(), keyRef.get(), valueRef.get());
	}
	// Both strings are released on every turn, including the one that finds an unknown word, since
	// the loop condition is tested only after this point.
	Qor_DStringFree(&key);
	Qor_DStringFree(&value);
    }
    if (known) {
	int length;
	const char *bytes = Qor_GetStringFromObj(dictRef.get(), &length);
	QorPushLiteral(envPtr, bytes, length);
	return QOR_OK;
    }
    // An unnamed local gathers the pairs at run time. Without one, as outside a procedure, nothing
    // has been emitted yet and the basic form can still take over.
    int worker = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    if (worker < 0) {
	return QorCompileBasicMin0ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    int cmdLine = envPtr->line;
    // The temporary starts as an empty string, which serves as an empty dictionary. It is set
    // explicitly because the same code may run again in the same frame, for example inside a loop.
    PushEmpty(envPtr);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, worker, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i += 2) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
	t = NextWord(t);
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
	t = NextWord(t);
	// Each pair leaves the stack level: key and value add two, the instruction takes both and
	// leaves the updated dictionary, and the pop drops that copy since the temporary holds the
	// result.
	QorEmitInstInt4Int4(INST_DICT_SET, 1, worker, envPtr);
	QorAdjustStackDepth(envPtr, -1);
	QorEmitOpcode(INST_POP, envPtr);
    }
    // The result is loaded before the temporary is unset. The stack then holds the value alone,
    // and the temporary does not keep a second reference to it for the rest of the frame.
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, worker, envPtr);
    QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, worker, envPtr);
    return QOR_OK;
}

/*
 * Every value is verified as it is pushed (so the first bad one fails, as
 * at run time) and stays on the stack; then the first is copied into a
 * temporary and the others are merged into it, none of which can fail.
 */
int
QorCompileDictMergeCmd(Qor_Interp *interp, Qor_Parse *parsePtr,
	Command *cmdPtr, void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    if (numWords == 1) {
	PushEmpty(envPtr);
	return QOR_OK;
    }
    if (numWords == 2) {
	PushWord(interp, parsePtr, cmdLine, NextWord(parsePtr->tokenPtr), envPtr);
	// The check uses up its operand, so it is given a duplicate and the original remains as the
	// result.
	QorEmitOpcode(INST_DUP, envPtr);
	QorEmitOpcode(INST_VERIFY_DICT, envPtr);
	return QOR_OK;
    }
    int worker = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    // The iterator slot is requested only when the first request worked, so a single test of iter
    // covers both temporaries.
    int iter = (worker >= 0) ? QorFindCompiledLocal(nullptr, 0, 1, envPtr) : -1;
    if (iter < 0) {
	return QorCompileBasicMin0ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    int n = numWords - 1;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    for (int i = 0; i < n; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
	QorEmitOpcode(INST_DUP, envPtr);
	QorEmitOpcode(INST_VERIFY_DICT, envPtr);
    }
    // The first value lies under n - 1 others. With three values v0 v1 v2 the operand is 2, which
    // copies v0. It is the starting content of the result, and the originals stay where they are.
    QorEmitInstInt4(INST_OVER, n - 1, envPtr);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, worker, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    for (int i = 1; i < n; i++) {
	/* Stack: the n values; value i is n - 1 - i below the top. */
	QorEmitInstInt4(INST_OVER, n - 1 - i, envPtr);
	QorEmitInstInt4(INST_DICT_FIRST, iter, envPtr);	/* value key done */
	JumpFixup doneJump;
	// An empty dictionary skips the loop. Should the fixup widen this jump, the loop start and the
	// backward jump move by the same amount, so the distance between them still holds and the
	// fixup's return value needs no handling.
	QorEmitForwardJump(envPtr, QOR_TRUE_JUMP, &doneJump);
	int loopStart = QorCurrentOffset(envPtr);
	// The search leaves the value below the key, while dictSet wants the key below the value.
	// Since a set replaces an earlier entry, later arguments win: merging {a 1} and {a 2} ends
	// with a 2.
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	QorEmitInstInt4Int4(INST_DICT_SET, 1, worker, envPtr);
	QorAdjustStackDepth(envPtr, -1);
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitInstInt4(INST_DICT_NEXT, iter, envPtr);
	QorEmitBackwardJump(envPtr, QOR_FALSE_JUMP, loopStart);
	/* Both ways arrive with the empty key and value on the stack. */
	QorFixupForwardJumpToHere(envPtr, &doneJump);
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	// The search is closed before the next value is taken, because the same iterator slot serves
	// each of the merged dictionaries in turn.
	QorEmitInstInt4(INST_DICT_DONE, iter, envPtr);
    }
    // The verified values had to stay until now, as the INST_OVER operands in the loop count on
    // all n of them being on the stack.
    for (int i = 0; i < n; i++) {
	QorEmitOpcode(INST_POP, envPtr);
    }
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, worker, envPtr);
    QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, worker, envPtr);
    return QOR_OK;
}

/*
 * dict for and dict map: the key and value variables are stored from
 * dictFirst/dictNext inside a loop range; the search ends with dictDone on
 * every normal way out. An error leaves the iterator in its temporary,
 * where the next use or the frame's end releases it.
 */
static int
CompileDictEach(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	CompileEnv *envPtr, bool collect)
{
    if (parsePtr->numWords != 4 || HasExpansion(parsePtr)
	    || envPtr->procPtr == nullptr) {
	return QorCompileBasic3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    const Qor_Token *varsToken = NextWord(parsePtr->tokenPtr);
    const Qor_Token *dictToken = NextWord(varsToken);
    const Qor_Token *bodyToken = NextWord(dictToken);
    if (!IsLiteral(varsToken) || !IsLiteral(bodyToken)) {
	return QorCompileBasic3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    ObjRef varsRef(Qor_NewStringObj(varsToken[1].start, varsToken[1].size));
    int varc;
    Qor_Obj **varv;
    // Passing no interpreter keeps a malformed variable list from leaving an error message at
    // compile time. Such a list, or one without exactly two names, goes to the basic form, which
    // deals with it when the command runs.
    if (Qor_ListObjGetElements(nullptr, varsRef.get(), &varc, &varv) != QOR_OK
	    || varc != 2) {
	return QorCompileBasic3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    int slots[2];
    for (int i = 0; i < 2; i++) {
	int len;
	const char *name = Qor_GetStringFromObj(varv[i], &len);
	slots[i] = QorIsLocalScalar(name, len)
		? QorFindCompiledLocal(name, len, 1, envPtr) : -1;
	if (slots[i] < 0) {
	    return QorCompileBasic3ArgCmd(interp, parsePtr, cmdPtr, envPtr);
	}
    }
    int iter = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int collectVar = collect ? QorFindCompiledLocal(nullptr, 0, 1, envPtr) : -1;
    int cmdLine = envPtr->line;
    if (collect) {
	PushEmpty(envPtr);
	QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, collectVar, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
    }
    PushWord(interp, parsePtr, cmdLine, dictToken, envPtr);
    QorEmitInstInt4(INST_DICT_FIRST, iter, envPtr);	/* value key done */
    int emptyJump = QorCurrentOffset(envPtr);
    // The jump has its four-byte form from the start and is patched by hand once its target is
    // known. Patching it moves no code, so bodyStart and the offsets recorded for the exception
    // range remain right.
    QorEmitInstInt4(INST_JUMP_TRUE4, 0, envPtr);
    int bodyStart = QorCurrentOffset(envPtr);
    // The done flag was taken by the jump and the key is now on top, so it goes to the first
    // variable and the value to the second. The backward jump returns here as well, with a fresh
    // key and value in the same order.
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, slots[0], envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, slots[1], envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    // The range opens after both values have been stored and popped. Break and continue therefore
    // have neither of them left on the stack when they reach their targets.
    int range = QorCreateExceptRange(LOOP_RANGE, envPtr);
    QorExceptionRangeStarts(envPtr, range);
    int line = cmdLine;
    for (const char *p = parsePtr->commandStart; p < bodyToken->start; p++) {
	line += (*p == '\n');
    }
    envPtr->line = line;
    QorCompileCmdWord(interp, bodyToken + 1, bodyToken->numComponents, envPtr);
    envPtr->line = cmdLine;
    if (collect) {
	// The stack goes from [result] to [result key result], and dictSet takes the upper two. The
	// key is read from the variable after the body has run, so a body that assigns to it changes
	// the key of the entry. A continue jumps past this code and adds no entry for that pair.
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, slots[0], envPtr);
	QorEmitInstInt4(INST_OVER, 1, envPtr);
	QorEmitInstInt4Int4(INST_DICT_SET, 1, collectVar, envPtr);
	QorAdjustStackDepth(envPtr, -1);
	QorEmitOpcode(INST_POP, envPtr);
    }
    QorEmitOpcode(INST_POP, envPtr);
    QorExceptionRangeEnds(envPtr, range);
    QorExceptionRangeTarget(envPtr, range, QOR_CONTINUE_TARGET);
    QorEmitInstInt4(INST_DICT_NEXT, iter, envPtr);
    // Jump distances count from the start of the jump instruction itself, which is the current
    // offset while the argument is worked out. The result is negative, leading back to bodyStart
    // for as long as the search is not done.
    QorEmitInstInt4(INST_JUMP_FALSE4, bodyStart - QorCurrentOffset(envPtr),
	    envPtr);
    // The jump for an empty dictionary lands on the two pops that follow, because it arrives with
    // the same two leftovers as a finished search.
    QorStoreInt4AtPtr(QorCurrentOffset(envPtr) - emptyJump,
	    envPtr->codeStart + emptyJump + 1);
    /* The search's last step pushed an empty value and key. */
    QorEmitOpcode(INST_POP, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    // The break target lies behind the pops: a break leaves from inside the body, where no key or
    // value is on the stack. Popping there would remove something that belongs to the surrounding
    // code.
    QorExceptionRangeTarget(envPtr, range, QOR_BREAK_TARGET);
    QorFinalizeLoopExceptionRange(envPtr, range);
    QorEmitInstInt4(INST_DICT_DONE, iter, envPtr);
    // For dict map the gathered dictionary is the result, including after a break, which keeps the
    // entries made so far. The plain loop yields an empty string.
    if (collect) {
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, collectVar, envPtr);
	QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, collectVar, envPtr);
    } else {
	PushEmpty(envPtr);
    }
    return QOR_OK;
}

int
QorCompileDictForCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    return CompileDictEach(interp, parsePtr, cmdPtr, Env(compEnvPtr), false);
}

int
QorCompileDictMapCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    return CompileDictEach(interp, parsePtr, cmdPtr, Env(compEnvPtr), true);
}

/*
 * dict update and dict with: the body runs inline in a catch range, so the
 * entry variables are written back whatever its outcome; a non-ok outcome
 * is then raised again with the note the command adds to an error.
 */

namespace {

/* The line a word of the command starts on. */
int
WordLine(const Qor_Parse *parsePtr, int cmdLine, const Qor_Token *tokenPtr)
{
    int line = cmdLine;
    for (const char *p = parsePtr->commandStart; p < tokenPtr->start; p++) {
	line += (*p == '\n');
    }
    return line;
}

/* Opens the catch range around the body and compiles it: leaves its value. */
int
EmitCaughtBody(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *bodyToken, CompileEnv *envPtr)
{
    // The INST_END_CATCH here serves a body that finishes normally. Any other outcome lands on the
    // catch target, which the caller must set with the returned range through EmitCaughtOutcome,
    // and that path closes the catch itself.
    int range = QorCreateExceptRange(CATCH_RANGE, envPtr);
    QorEmitInstInt4(INST_BEGIN_CATCH4, range, envPtr);
    QorExceptionRangeStarts(envPtr, range);
    envPtr->line = WordLine(parsePtr, cmdLine, bodyToken);
    QorCompileCmdWord(interp, bodyToken + 1, bodyToken->numComponents, envPtr);
    envPtr->line = cmdLine;
    QorExceptionRangeEnds(envPtr, range);
    QorEmitOpcode(INST_END_CATCH, envPtr);
    return range;
}

/*
 * At the range's catch target: [result code], the options in optTmp, with
 * the command's note added to an error's errorInfo.
 */
void
EmitCaughtOutcome(CompileEnv *envPtr, int range, int depth, int optTmp,
	const char *note)
{
    QorExceptionRangeTarget(envPtr, range, QOR_CATCH_TARGET);
    // Code before this point ended in a jump, so the tracked depth says nothing about the catch
    // path. The caller passes the depth that held when the catch was opened.
    envPtr->currStackDepth = depth;
    // Result, code and options are fetched while the catch is still open; ending it first would
    // lose the outcome they describe.
    QorEmitOpcode(INST_PUSH_RESULT, envPtr);
    QorEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
    QorEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    QorEmitOpcode(INST_END_CATCH, envPtr);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, optTmp, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    // The code is duplicated because the comparison uses it up and the callers still need it. Only
    // code 1, an error, gets the note; break, continue and return skip ahead with their options
    // unchanged.
    QorEmitOpcode(INST_DUP, envPtr);
    QorPushLiteral(envPtr, "1", 1);
    QorEmitOpcode(INST_EQ, envPtr);
    JumpFixup notError;
    QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &notError);
    // The first "-errorinfo" is the key for the final dictSet, the second the key for the lookup.
    // The stack grows to [key oldInfo note], the concatenation makes it [key newInfo], and the set
    // stores that in optTmp. Both branches then continue with [result code].
    QorPushLiteral(envPtr, "-errorinfo", 10);
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, optTmp, envPtr);
    QorPushLiteral(envPtr, "-errorinfo", 10);
    QorEmitInstInt4(INST_DICT_GET, 2, envPtr);	/* opts key */
    QorPushLiteral(envPtr, note, (int) std::strlen(note));
    QorEmitInstInt1(INST_CONCAT1, 2, envPtr);
    QorEmitInstInt4Int4(INST_DICT_SET, 1, optTmp, envPtr);
    /* dictSet pops the value as well as the key. */
    QorAdjustStackDepth(envPtr, -1);
    QorEmitOpcode(INST_POP, envPtr);
    int dist = QorCurrentOffset(envPtr) - notError.codeOffset;
    // A true return means the jump was widened and the code behind it moved. The stretch skipped
    // here is a short fixed sequence, so that is treated as an internal error.
    if (QorFixupForwardJumpToHere(envPtr, &notError)) {
	Qor_Panic("QorCompileDictCmd(update): bad jump distance %d", dist);
    }
}

/*
 * The write-back after a non-ok body, [code ...] below what emitEnd uses.
 * After an error the command's own failure keeps the body's errorInfo
 * (note included), so that failure is caught and raised again with it.
 */
template <typename EmitEnd>
void
EmitEndAfterOutcome(CompileEnv *envPtr, int codeDepth, int optTmp, int newTmp,
	EmitEnd emitEnd)
{
    int depth = envPtr->currStackDepth;
    // codeDepth is the depth of the stack counted up to and including the code. In dict update,
    // with [code result keys], the current depth is codeDepth + 2, so the operand 2 reaches the
    // code under the other two.
    QorEmitInstInt4(INST_OVER, depth - codeDepth, envPtr);
    QorPushLiteral(envPtr, "1", 1);
    QorEmitOpcode(INST_EQ, envPtr);
    int notError = EmitJump4(envPtr, INST_JUMP_FALSE4);
    int range = QorCreateExceptRange(CATCH_RANGE, envPtr);
    QorEmitInstInt4(INST_BEGIN_CATCH4, range, envPtr);
    QorExceptionRangeStarts(envPtr, range);
    // emitEnd is called twice, here under a catch and further down without one, while a given run
    // passes through one of the copies. It must therefore emit the same stack effect both times
    // and keep no state between the calls.
    emitEnd();
    QorExceptionRangeEnds(envPtr, range);
    QorEmitOpcode(INST_END_CATCH, envPtr);
    int after = envPtr->currStackDepth;
    int toJoin = EmitJump4(envPtr, INST_JUMP4);
    QorExceptionRangeTarget(envPtr, range, QOR_CATCH_TARGET);
    // The catch target is reached with the stack as it was when the catch was opened, so the depth
    // goes back to the value at entry, not to the one emitEnd left.
    envPtr->currStackDepth = depth;
    QorEmitOpcode(INST_PUSH_RESULT, envPtr);
    QorEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    QorEmitOpcode(INST_END_CATCH, envPtr);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, newTmp, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    // The new failure keeps its own message and options apart from errorInfo, which is overwritten
    // with the one saved from the body. The trace then still leads to the first error.
    QorPushLiteral(envPtr, "-errorinfo", 10);
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, optTmp, envPtr);
    QorPushLiteral(envPtr, "-errorinfo", 10);
    QorEmitInstInt4(INST_DICT_GET, 2, envPtr);
    QorEmitInstInt4Int4(INST_DICT_SET, 1, newTmp, envPtr);
    QorAdjustStackDepth(envPtr, -1);
    QorEmitOpcode(INST_POP, envPtr);
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, newTmp, envPtr);
    QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, newTmp, envPtr);
    // The return instruction expects the options below the result, and they were loaded on top of
    // it. Control does not come back from it, so the depth is set anew for the other branch.
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    QorEmitOpcode(INST_RETURN_STK, envPtr);
    PatchJump4ToHere(envPtr, notError);
    envPtr->currStackDepth = depth;
    emitEnd();
    PatchJump4ToHere(envPtr, toJoin);
    // Both ways through emitEnd meet here with the same stack, so the depth noted after the first
    // copy is valid for either.
    envPtr->currStackDepth = after;
}

/*
 * [result code] with a code other than ok and the options in optTmp:
 * raises the outcome. Break and continue reach an enclosing loop of this
 * unit the way the command's code would, with the stack cleaned up.
 */
void
EmitRaise(CompileEnv *envPtr, int optTmp)
{
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, optTmp, envPtr);
    // The options are already on the stack, so the temporary can be released before the outcome is
    // raised; afterwards there would be no chance to do it.
    QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, optTmp, envPtr);
    QorEmitInstInt4(INST_REVERSE, 3, envPtr);		/* opts code result */
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);		/* opts result code */
    QorEmitRaiseOutcome(envPtr);
}

}  // namespace

int
QorCompileDictUpdateCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    // The command, the variable, the body and the pairs make 3 + 2n words, so a valid count is odd
    // and at least 5.
    if (numWords < 5 || !(numWords & 1) || HasExpansion(parsePtr)
	    || envPtr->procPtr == nullptr) {
	return QOR_ERROR;
    }
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    int dictSlot = LocalScalarSlot(varToken, envPtr);
    if (dictSlot < 0) {
	return QOR_ERROR;
    }
    int numPairs = (numWords - 3) / 2;
    std::vector<int> slots;
    ObjRef keys(Qor_NewListObj(0, nullptr));
    const Qor_Token *t = NextWord(varToken);
    for (int i = 0; i < numPairs; i++) {
	// The keys are gathered into one literal list that the instructions receive, so a key needing
	// substitution cannot be compiled this way. Each target must likewise be a local scalar, since
	// only its slot number is stored.
	if (!IsLiteral(t)) {
	    return QOR_ERROR;
	}
	Qor_ListObjAppendElement(nullptr, keys.get(),
		Qor_NewStringObj(t[1].start, t[1].size));
	t = NextWord(t);
	int slot = LocalScalarSlot(t, envPtr);
	if (slot < 0) {
	    return QOR_ERROR;
	}
	slots.push_back(slot);
	t = NextWord(t);
    }
    const Qor_Token *bodyToken = t;
    if (!IsLiteral(bodyToken)) {
	return QOR_ERROR;
    }
    // The temporaries and the auxiliary record are created after the last check that can decline,
    // so a declined command leaves neither behind.
    int optTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int newTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    // The record ends in an array of slots whose length varies, so the size is the offset of that
    // array plus one int for each pair. Slot i belongs to key i of the list, and both update
    // instructions rely on that order.
    size_t size = offsetof(DictUpdateInfo, varIndices)
	    + (size_t) numPairs * sizeof(int);
    auto *infoPtr = static_cast<DictUpdateInfo *>(Qor_Alloc((unsigned) size));
    infoPtr->length = numPairs;
    for (int i = 0; i < numPairs; i++) {
	infoPtr->varIndices[i] = slots[(size_t) i];
    }
    int aux = QorCreateAuxData(infoPtr, &qorDictUpdateInfoType, envPtr);
    int cmdLine = envPtr->line;
    int depth = envPtr->currStackDepth;

    int len;
    const char *keysText = Qor_GetStringFromObj(keys.get(), &len);
    QorPushLiteral(envPtr, keysText, len);
    QorEmitInstInt4Int4(INST_DICT_UPDATE_START, dictSlot, aux, envPtr);
    int range = EmitCaughtBody(interp, parsePtr, cmdLine, bodyToken, envPtr);
    // The key list waited under the body's value. The swap puts it on top for the closing
    // instruction, which takes it and leaves the body's value as the result.
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    QorEmitInstInt4Int4(INST_DICT_UPDATE_END, dictSlot, aux, envPtr);
    int toEnd = EmitJump4(envPtr, INST_JUMP4);

    // The depth is one above the start because the key list is still on the stack when the catch
    // lands.
    EmitCaughtOutcome(envPtr, range, depth + 1, optTmp,
	    "\n    (body of \"dict update\")");
    QorEmitInstInt4(INST_REVERSE, 3, envPtr);		/* code result keys */
    EmitEndAfterOutcome(envPtr, depth + 1, optTmp, newTmp, [&]() {
	QorEmitInstInt4Int4(INST_DICT_UPDATE_END, dictSlot, aux, envPtr);
    });
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);		/* result code */
    EmitRaise(envPtr, optTmp);

    PatchJump4ToHere(envPtr, toEnd);
    // The raising path does not fall through to here, so the depth is that of the normal path: the
    // starting depth plus the result.
    envPtr->currStackDepth = depth + 1;
    return QOR_OK;
}

int
QorCompileDictWithCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 3 || HasExpansion(parsePtr) || envPtr->procPtr == nullptr) {
	return QOR_ERROR;
    }
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    // Starting from the variable, numWords - 2 steps lead to the last word, the body. The words in
    // between form the key path; "dict with d a b {...}" has 5 words, of which 2 are path.
    const Qor_Token *bodyToken = varToken;
    for (int i = 2; i < numWords; i++) {
	bodyToken = NextWord(bodyToken);
    }
    if (!IsLiteral(varToken) || !IsLiteral(bodyToken)) {
	return QOR_ERROR;
    }
    int dictSlot = LocalScalarSlot(varToken, envPtr);
    int pathTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int keysTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int optTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int newTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int cmdLine = envPtr->line;
    int depth = envPtr->currStackDepth;

    /* The words are substituted before the variable is read. */
    if (dictSlot < 0) {
	// A variable without a slot is handled by name. The name is pushed once and remains at the
	// bottom of the stack through the body, ready for the write-back.
	QorPushLiteral(envPtr, varToken[1].start, varToken[1].size);
    }
    int numPath = numWords - 3;
    const Qor_Token *t = NextWord(varToken);
    for (int i = 0; i < numPath; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
    }
    // Without path words an empty string stands for the empty list, so the instructions below
    // receive a path in either case.
    if (numPath == 0) {
	PushEmpty(envPtr);
    } else {
	QorEmitInstInt4(INST_LIST, numPath, envPtr);
    }
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, pathTmp, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    if (dictSlot < 0) {
	// Loading the variable uses up its name, so a duplicate is spent on it and the original stays
	// for the recombination.
	QorEmitOpcode(INST_DUP, envPtr);
	QorEmitOpcode(INST_LOAD_STK, envPtr);
    } else {
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, dictSlot, envPtr);
    }
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, pathTmp, envPtr);
    QorEmitOpcode(INST_DICT_EXPAND, envPtr);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, keysTmp, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    int bodyDepth = envPtr->currStackDepth;	/* the name, if any */

    /* [path keys] loaded for the recombination, then the temporaries freed. */
    auto recombine = [&]() {
	// Path and keys sit in temporaries, not on the stack, while the body runs. Both are unset
	// before the recombining instruction, so they are already released if that instruction fails.
	// For a variable used by name, the name must be on top when this code starts.
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, pathTmp, envPtr);
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, keysTmp, envPtr);
	QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, pathTmp, envPtr);
	QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, keysTmp, envPtr);
	if (dictSlot < 0) {
	    QorEmitOpcode(INST_DICT_RECOMBINE_STK, envPtr);
	} else {
	    QorEmitInstInt4(INST_DICT_RECOMBINE_IMM, dictSlot, envPtr);
	}
    };
    int range = EmitCaughtBody(interp, parsePtr, cmdLine, bodyToken, envPtr);
    if (dictSlot < 0) {
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);	/* result name */
    }
    recombine();
    int toEnd = EmitJump4(envPtr, INST_JUMP4);

    EmitCaughtOutcome(envPtr, range, bodyDepth, optTmp,
	    "\n    (body of \"dict with\")");
    // With a name on the stack the three entries are reversed to bring it to the top, and the code
    // ends up below the result. With a slot nothing needs moving: the code is already on top,
    // hence the codeDepth of bodyDepth + 2.
    if (dictSlot < 0) {
	QorEmitInstInt4(INST_REVERSE, 3, envPtr);	/* code result name */
	EmitEndAfterOutcome(envPtr, bodyDepth, optTmp, newTmp, recombine);
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);	/* result code */
    } else {
	EmitEndAfterOutcome(envPtr, bodyDepth + 2, optTmp, newTmp, recombine);
    }
    EmitRaise(envPtr, optTmp);

    PatchJump4ToHere(envPtr, toEnd);
    envPtr->currStackDepth = depth + 1;
    return QOR_OK;
}

/*
 * The errorInfo note the invoked command adds for an error in its body,
 * for a dict for or dict map compiled inline: true when the outer command
 * is one (and the note was added).
 */
bool
QorNoteInlineDictBody(Qor_Interp *interp, const char *cmd, int cmdLength,
	const char *inner, bool keepLine)
{
    /* Most commands are no dict call: no parse for them. */
    const char *p = cmd;
    const char *end = cmd + cmdLength;
    while (p < end && (*p == ' ' || *p == '\t')) {
	p++;
    }
    // Five characters are the least for "dict" and something after it, seven for "::dict". This is
    // a quick filter on the text alone; a name like "dictionary" passes it and is sorted out by
    // the parse and the command lookup.
    if (end - p < 5 || (std::strncmp(p, "dict", 4) != 0
	    && (end - p < 7 || std::strncmp(p, "::dict", 6) != 0))) {
	return false;
    }
    Qor_Parse parse;
    if (Qor_ParseCommand(nullptr, cmd, cmdLength, 0, &parse) != QOR_OK) {
	return false;
    }
    bool noted = false;
    const Qor_Token *t = parse.tokenPtr;
    // Five words are the command, the subcommand, the variable list, the dictionary and the body,
    // which is three words after the subcommand.
    if (parse.numWords == 5 && IsLiteral(t)) {
	std::string name(t[1].start, (size_t) t[1].size);
	const Qor_Token *sub = NextWord(t);
	const Qor_Token *body = NextWord(NextWord(NextWord(sub)));
	Command *ensPtr = AsCommand(Qor_FindCommand(interp, name.c_str(),
		nullptr, 0));
	Command *dictPtr = AsCommand(Qor_FindCommand(interp, "::dict", nullptr,
		0));
	// Comparing the resolved commands makes sure that the name really leads to the global dict
	// command. The pointer inner must lie within the body's text, so it has to point into the same
	// buffer as cmd; an error in another word gets no note.
	if (ensPtr != nullptr && ensPtr == dictPtr && IsLiteral(sub)
		&& IsLiteral(body) && inner >= body[1].start
		&& inner < body[1].start + body[1].size) {
	    std::string word(sub[1].start, (size_t) sub[1].size);
	    const char *what = nullptr;
	    // Abbreviations of two letters count as well: "fo" and "for", "ma" and "map". A single
	    // letter is not accepted.
	    if (word.size() >= 2 && word.size() <= 3
		    && std::strncmp("for", word.c_str(), word.size()) == 0) {
		what = "for";
	    } else if (word.size() >= 2 && word.size() <= 3
		    && std::strncmp("map", word.c_str(), word.size()) == 0) {
		what = "map";
	    }
	    if (what != nullptr) {
		int line = 1;
		for (const char *q = body[1].start; q < inner; q++) {
		    line += (*q == '\n');
		}
		if (keepLine) {
		    line = Qor_GetErrorLine(interp);
		}
		Qor_SetErrorLine(interp, line);
		Qor_AppendObjToErrorInfo(interp, Qor_ObjPrintf(
			"\n    (\"dict %s\" body line %d)", what, line));
		noted = true;
	    }
	}
    }
    Qor_FreeParse(&parse);
    return noted;
}

/* ---------------------------------------------------------------------
 * array
 */

int
QorCompileArrayExistsCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    if (parsePtr->numWords != 2 || HasExpansion(parsePtr)) {
	return QOR_ERROR;
    }
    int slot, simple;
    QorPushVarName(interp, NextWord(parsePtr->tokenPtr), envPtr, 0, &slot,
	    &simple);
    if (!simple) {
	return QOR_ERROR;
    }
    // A known slot goes into the instruction as its operand; otherwise the instruction takes the
    // variable's name from the stack.
    if (slot >= 0) {
	QorEmitInstInt4(INST_ARRAY_EXISTS_IMM, slot, envPtr);
    } else {
	QorEmitOpcode(INST_ARRAY_EXISTS_STK, envPtr);
    }
    return QOR_OK;
}

int
QorCompileArrayUnsetCmd(Qor_Interp *interp, Qor_Parse *parsePtr,
	Command *cmdPtr, void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    // A pattern makes three words and goes to the basic form, as the code below removes the
    // variable as a whole.
    int slot = (parsePtr->numWords == 2) ? LocalScalarSlot(varToken, envPtr) : -1;
    if (slot < 0) {
	return QorCompileBasic1Or2ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    // The test protects variables that are not arrays: for a scalar x, "array unset x" skips the
    // unset, leaves x alone and still yields an empty string.
    QorEmitInstInt4(INST_ARRAY_EXISTS_IMM, slot, envPtr);
    JumpFixup skip;
    QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &skip);
    QorEmitInstInt1Int4(INST_UNSET_SCALAR, 1, slot, envPtr);
    QorFixupForwardJumpToHere(envPtr, &skip);
    PushEmpty(envPtr);
    return QOR_OK;
}

/*
 * A local array: the list is checked for an even length, then its pairs
 * are stored through a foreach loop; an empty list only makes sure the
 * variable is an array. Element writes fail as the command's would.
 */
int
QorCompileArraySetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    CompileEnv *envPtr = Env(compEnvPtr);
    const Qor_Token *varToken = NextWord(parsePtr->tokenPtr);
    int slot = (parsePtr->numWords == 3 && !HasExpansion(parsePtr))
	    ? LocalScalarSlot(varToken, envPtr) : -1;
    if (slot < 0) {
	return QorCompileBasic2ArgCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    int cmdLine = envPtr->line;
    const Qor_Token *listToken = NextWord(varToken);
    int dataTemp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int counterTemp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int keyTemp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    int valueTemp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    auto *infoPtr = static_cast<ForeachInfo *>(Qor_Alloc(sizeof(ForeachInfo)));
    // The loop walks one list and takes two elements per step, the first into keyTemp and the
    // second into valueTemp. dataTemp must hold the list before the loop starts, and counterTemp
    // is used by the loop to track its position.
    infoPtr->numLists = 1;
    infoPtr->firstValueTemp = dataTemp;
    infoPtr->loopCtTemp = counterTemp;
    auto *varListPtr = static_cast<ForeachVarList *>(Qor_Alloc(
	    sizeof(ForeachVarList) + sizeof(int)));
    varListPtr->numVars = 2;
    varListPtr->varIndexes[0] = keyTemp;
    varListPtr->varIndexes[1] = valueTemp;
    infoPtr->varLists[0] = varListPtr;
    int infoIndex = QorCreateAuxData(infoPtr, &qorForeachInfoType, envPtr);

    PushWord(interp, parsePtr, cmdLine, listToken, envPtr);
    // The length uses up a duplicate, so the list itself survives the check. Its lowest bit
    // decides: a length of 3 gives 1 and runs into the error, a length of 4 gives 0 and jumps over
    // it.
    QorEmitOpcode(INST_DUP, envPtr);
    QorEmitOpcode(INST_LIST_LENGTH, envPtr);
    QorPushLiteral(envPtr, "1", 1);
    QorEmitOpcode(INST_BITAND, envPtr);
    JumpFixup evenJump;
    QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &evenJump);
    static const char msg[] = "list must have an even number of elements";
    static const char opts[] = "-errorcode {QOR ARGUMENT FORMAT}";
    QorPushLiteral(envPtr, msg, (int) sizeof(msg) - 1);
    QorPushLiteral(envPtr, opts, (int) sizeof(opts) - 1);
    QorEmitInstInt4Int4(INST_RETURN_IMM, QOR_ERROR, 0, envPtr);
    /* Control never falls through the error. */
    QorAdjustStackDepth(envPtr, -1);
    QorFixupForwardJumpToHere(envPtr, &evenJump);
    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, dataTemp, envPtr);
    // The store left the list on the stack, and taking its length replaces it with a number for
    // the jump to use. Nothing remains once the jump has been taken or passed.
    QorEmitOpcode(INST_LIST_LENGTH, envPtr);
    JumpFixup nonEmptyJump;
    QorEmitForwardJump(envPtr, QOR_TRUE_JUMP, &nonEmptyJump);
    // With an empty list the loop writes no element, so the array has to be made here. Otherwise
    // the element writes bring it into being.
    QorEmitInstInt4(INST_ARRAY_MAKE_IMM, slot, envPtr);
    QorFixupForwardJumpToHere(envPtr, &nonEmptyJump);

    QorEmitInstInt4(INST_FOREACH_START4, infoIndex, envPtr);
    int stepOffset = QorCurrentOffset(envPtr);
    QorEmitInstInt4(INST_FOREACH_STEP4, infoIndex, envPtr);
    JumpFixup endJump;
    QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &endJump);
    /* By name: a failing write then names the array in its error code. */
    QorPushLiteral(envPtr, varToken[1].start, varToken[1].size);
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, keyTemp, envPtr);
    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, valueTemp, envPtr);
    QorEmitOpcode(INST_STORE_ARRAY_STK, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    QorEmitInstInt4(INST_JUMP4, stepOffset - QorCurrentOffset(envPtr), envPtr);
    if (QorFixupForwardJumpToHere(envPtr, &endJump)) {
	/* The loop body moved 3 bytes away from the step it jumps back to. */
	unsigned char *p = envPtr->codeNext - 5;
	QorStoreInt4AtPtr(QorGetInt4AtPtr(p + 1) - 3, p + 1);
    }
    /* The temporaries let go of the list and the last pair. */
    for (int temp : {dataTemp, keyTemp, valueTemp}) {
	QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, temp, envPtr);
    }
    PushEmpty(envPtr);
    return QOR_OK;
}
