/*
 * qorCompCmds.cc --
 *
 *	Compile procedures of the variable, control-flow and list commands, the
 *	variable-name classifier they share, and the errorInfo notes of loops
 *	compiled inline. Anything unusual declines and is invoked at run time.
 */

#include "qorCompCmds.h"
#include "qorCompEnsemble.h"
#include "qorBuiltins.h"
#include "qorCompWords.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qor_compile_words;

/* Pushes a word: literal words as literals, others compiled. */
void
PushWord(Qor_Interp *interp, const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    // A simple word has one text token at tokenPtr[1], so it needs no substitution code. Either
    // branch leaves one value on the stack, which the callers rely on when they count operands.
    if (IsLiteral(tokenPtr)) {
	QorPushLiteral(envPtr, tokenPtr[1].start, tokenPtr[1].size);
    } else {
	QorCompileTokens(interp, tokenPtr + 1, tokenPtr->numComponents, envPtr);
    }
}

/* A literal word's text as a boolean constant (-1: not one). */
int
ConstantBoolean(const Qor_Token *tokenPtr)
{
    if (!IsLiteral(tokenPtr)) {
	return -1;
    }
    // The null interpreter below means a failed conversion leaves no message behind. Text such as
    // "$x > 1" is no boolean and gives -1, so the caller compiles it as a real condition.
    ObjRef objPtr(Qor_NewStringObj(tokenPtr[1].start, tokenPtr[1].size));
    int b;
    if (Qor_GetBooleanFromObj(nullptr, objPtr.get(), &b) != QOR_OK) {
	return -1;
    }
    return b != 0;
}

/* Compiles a literal script word inline at its own line. */
void
CompileBody(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    // This moves envPtr->line to the line of the word, so code in the body gets its own line
    // numbers. The compile procedures put cmdLine back before they return.
    SetWordLine(envPtr, parsePtr, cmdLine, tokenPtr);
    QorCompileCmdWord(interp, tokenPtr + 1, tokenPtr->numComponents, envPtr);
}

// Compiles one word as an expression and leaves its value on the stack for the conditional jump
// that the caller emits next. Like CompileBody, it leaves envPtr->line at the word.
void
CompileCondition(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    SetWordLine(envPtr, parsePtr, cmdLine, tokenPtr);
    QorCompileExprWords(interp, tokenPtr, 1, envPtr);
}

/* Shared by foreach and lmap. */
int
CompileEachCmd(Qor_Interp *interp, Qor_Parse *parsePtr, CompileEnv *envPtr,
	bool collect)
{
    int numWords = parsePtr->numWords;
    // The loop variables and hidden temporaries need compiled local slots, so this works only
    // inside a procedure. The word count must be even: command name, one or more pairs of variable
    // list and value list, then the body.
    if (envPtr->procPtr == nullptr || numWords < 4 || (numWords % 2) != 0) {
	return QOR_ERROR;
    }
    const Qor_Token *bodyToken = WordAt(parsePtr, numWords - 1);
    // The body runs many times from inline code, so its text must be known now. A body built by
    // substitution is left to the run-time command.
    if (!IsLiteral(bodyToken)) {
	return QOR_ERROR;
    }
    // Leaves out the command name and the body: "foreach a $x b $y {...}" has 6 words, so (6 - 2)
    // / 2 gives 2 lists.
    int numLists = (numWords - 2) / 2;
    /* Check every variable list before allocating anything. */
    std::vector<std::vector<std::string>> names((size_t) numLists);
    {
	const Qor_Token *t = NextWord(parsePtr->tokenPtr);
	// Stepping by two words goes from one variable list to the next and passes over the value
	// lists, which may hold any substitution.
	for (int i = 0; i < numLists; i++, t = NextWord(NextWord(t))) {
	    Qor_DString ds;
	    Qor_DStringInit(&ds);
	    bool known = QorWordKnownAtCompileTime(t, &ds);
	    ObjRef listPtr(Qor_NewStringObj(Qor_DStringValue(&ds),
		    Qor_DStringLength(&ds)));
	    // The text is already held by listPtr, so the buffer can be freed here, ahead of every
	    // return in this loop.
	    Qor_DStringFree(&ds);
	    int objc;
	    Qor_Obj **objv;
	    // An empty variable list is declined too. The later size computation with numVars - 1
	    // relies on each list having at least one name.
	    if (!known || Qor_ListObjGetElements(nullptr, listPtr.get(), &objc,
		    &objv) != QOR_OK || objc == 0) {
		return QOR_ERROR;
	    }
	    for (int k = 0; k < objc; k++) {
		int len;
		const char *name = Qor_GetStringFromObj(objv[k], &len);
		// The loop instructions refer to variables by slot number alone, so a name that is not a
		// plain local scalar makes the whole command decline.
		if (!QorIsLocalScalar(name, len)) {
		    return QOR_ERROR;
		}
		// The name is copied because the element text belongs to listPtr, which is released at the
		// end of this pass.
		names[(size_t) i].emplace_back(name, (size_t) len);
	    }
	}
    }
    int cmdLine = envPtr->line;
    int collectVar = -1;
    if (collect) {
	// A null name asks for an unnamed slot that no script variable can collide with. The slot
	// gathers the lmap results while the loop runs.
	collectVar = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
	if (collectVar < 0) {
	    return QOR_ERROR;
	}
    }
    int firstValueTemp = -1;
    // One hidden slot holds each value list. They are requested back to back with nothing in
    // between, because the code below addresses list i as firstValueTemp + i; do not allocate
    // other locals inside this loop.
    for (int i = 0; i < numLists; i++) {
	int slot = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
	if (i == 0) {
	    firstValueTemp = slot;
	}
    }
    int loopCtTemp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    // ForeachInfo already has room for one list pointer, so only numLists - 1 more are added:
    // three lists need the struct plus two pointers.
    size_t infoSize = sizeof(ForeachInfo)
	    + (size_t) (numLists > 1 ? numLists - 1 : 0) * sizeof(ForeachVarList *);
    auto *infoPtr = static_cast<ForeachInfo *>(Qor_Alloc(infoSize));
    infoPtr->numLists = numLists;
    infoPtr->firstValueTemp = firstValueTemp;
    infoPtr->loopCtTemp = loopCtTemp;
    for (int i = 0; i < numLists; i++) {
	const auto &vars = names[(size_t) i];
	int numVars = (int) vars.size();
	// The same layout as above: one index is part of the struct, so a list of two variables adds
	// room for one int.
	auto *varListPtr = static_cast<ForeachVarList *>(Qor_Alloc(
		sizeof(ForeachVarList) + (size_t) (numVars - 1) * sizeof(int)));
	varListPtr->numVars = numVars;
	for (int k = 0; k < numVars; k++) {
	    varListPtr->varIndexes[k] = QorFindCompiledLocal(
		    vars[(size_t) k].data(), (int) vars[(size_t) k].size(), 1,
		    envPtr);
	}
	infoPtr->varLists[i] = varListPtr;
    }
    // The description is stored with the bytecode, and both the start and the step instruction
    // find it through this index.
    int infoIndex = QorCreateAuxData(infoPtr, &qorForeachInfoType, envPtr);

    if (collect) {
	// The accumulator is set to empty in the emitted code, so each entry into the loop starts with
	// a fresh result, also when the loop itself sits inside another loop.
	PushEmpty(envPtr);
	QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, collectVar,
		envPtr);
	QorEmitOpcode(INST_POP, envPtr);
    }
    {
	// All value lists are evaluated and stored in their temporaries before the first iteration, in
	// the order they were written. Later changes to the source variables do not alter what the
	// loop walks over.
	const Qor_Token *t = NextWord(NextWord(parsePtr->tokenPtr));
	for (int i = 0; i < numLists; i++, t = NextWord(NextWord(t))) {
	    SetWordLine(envPtr, parsePtr, cmdLine, t);
	    PushWord(interp, t, envPtr);
	    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4,
		    firstValueTemp + i, envPtr);
	    QorEmitOpcode(INST_POP, envPtr);
	}
    }
    QorEmitInstInt4(INST_FOREACH_START4, infoIndex, envPtr);
    // The step instruction is both the top of the loop and the target of continue. It leaves a
    // truth value on the stack that the false-jump after it consumes to leave the loop.
    int stepOffset = QorCurrentOffset(envPtr);
    QorEmitInstInt4(INST_FOREACH_STEP4, infoIndex, envPtr);
    JumpFixup jumpFalse;
    QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &jumpFalse);
    /* Created after the jump so that widening it moves the range too. */
    int range = QorCreateExceptRange(LOOP_RANGE, envPtr);
    QorExceptionRangeStarts(envPtr, range);
    CompileBody(interp, parsePtr, cmdLine, bodyToken, envPtr);
    QorExceptionRangeEnds(envPtr, range);
    if (collect) {
	// The body's result is on the stack here. For lmap it is appended to the accumulator, which
	// leaves a value again, so the one pop below serves both commands.
	QorEmitLocalOp(INST_LAPPEND_SCALAR1, INST_LAPPEND_SCALAR4, collectVar,
		envPtr);
    }
    QorEmitOpcode(INST_POP, envPtr);
    /* Short form only with room for the false-jump to widen. */
    int back = stepOffset - QorCurrentOffset(envPtr);
    // Widening the false-jump later adds 3 bytes between here and the step. At the limit, -120
    // becomes -123, which still fits a signed byte.
    if (back >= -120) {
	QorEmitInstInt1(INST_JUMP1, back, envPtr);
    } else {
	QorEmitInstInt4(INST_JUMP4, back, envPtr);
    }
    int continueOffset = stepOffset;
    // The exit test must land just after the backward jump, so it can be patched only now. A true
    // result means it grew from 2 to 5 bytes and pushed the body and the backward jump 3 bytes on.
    if (QorFixupForwardJumpToHere(envPtr, &jumpFalse)) {
	/* The step before the jump did not move; the backward jump did. */
	unsigned char *p = envPtr->codeNext - 2;
	if (*p == INST_JUMP1) {
	    // The jump now starts 3 bytes further from the step, so a distance of -50 has to become
	    // -53.
	    int dist = QorGetInt1AtPtr(p + 1) - 3;
	    QorStoreInt1AtPtr(dist, p + 1);
	} else {
	    p = envPtr->codeNext - 5;
	    QorStoreInt4AtPtr(QorGetInt4AtPtr(p + 1) - 3, p + 1);
	}
    }
    // The step lies ahead of the widened jump, so its offset is still valid for continue. The
    // break target is the current end of code, past the backward jump.
    envPtr->exceptArrayPtr[range].continueOffset = continueOffset;
    QorExceptionRangeTarget(envPtr, range, QOR_BREAK_TARGET);
    QorFinalizeLoopExceptionRange(envPtr, range);
    if (collect) {
	// The accumulated list is loaded first and the hidden variable unset after that, so the value
	// stays on the stack as the result. The 0 operand asks for no complaint if the variable is
	// missing.
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, collectVar, envPtr);
	QorEmitInstInt1Int4(INST_UNSET_SCALAR, 0, collectVar, envPtr);
    } else {
	PushEmpty(envPtr);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* Loops whose script words carry errorInfo notes when invoked. */
struct InlineNote {
    const char *cmd;
    int word;			/* 0: the last word */
    const char *format;	/* %d: line within the word */
};
// A command may have several rows, one per script word; word 0 in a row stands for the last word.
// The condition words of "while" and "for" have no row and so add no note.
constexpr InlineNote kInlineNotes[] = {
    {"while", 2, "\n    (\"while\" body line %d)"},
    {"for", 1, "\n    (\"for\" initial command)"},
    {"for", 3, "\n    (\"for\" loop-end command)"},
    {"for", 4, "\n    (\"for\" body line %d)"},
    {"foreach", 0, "\n    (\"foreach\" body line %d)"},
    {"lmap", 0, "\n    (\"lmap\" body line %d)"},
};

}  // namespace

/* ---------------------------------------------------------------------
 * Shared helpers.
 */

void
QorPushVarName(Qor_Interp *interp, const Qor_Token *varTokenPtr,
	CompileEnv *envPtr, int flags, int *localIndexPtr, int *isScalarPtr)
{
    // The bits of flags are 1 for a slot that must fit one byte, 2 for leaving the array index
    // unpushed, and 4 for using no slot at all. A result of -1 in localIndexPtr tells the caller
    // that the name was pushed and a stack form of the instruction is needed.
    const char *name = nullptr;
    int nameLen = 0;
    const char *elem = nullptr;		/* literal index */
    int elemLen = 0;
    const Qor_Token *elemTokens = nullptr;	/* compiled index pieces */
    int numElemTokens = 0;
    bool simple = true;
    bool whole = false;			/* compile the word as it stands */

    if (IsLiteral(varTokenPtr)) {
	name = varTokenPtr[1].start;
	nameLen = varTokenPtr[1].size;
	// The character before the text tells a braced word from a bare one. The first test keeps the
	// read inside the source when the word starts at its very beginning.
	if (name > envPtr->source && name[-1] == '{') {
	    /* Braced: looked up by its text at run time, element or not. */
	    whole = true;
	} else if (nameLen > 0 && name[nameLen - 1] == ')') {
	    // The first "(" splits name and index. For a(b), nameLen is 4 and open is at 1, so elem
	    // starts at 2 with length 4 - 1 - 2 = 1 and nameLen becomes 1.
	    const char *open = static_cast<const char *>(
		    std::memchr(name, '(', (size_t) nameLen));
	    if (open != nullptr) {
		simple = false;
		elem = open + 1;
		elemLen = (int) (name + nameLen - 1 - elem);
		nameLen = (int) (open - name);
	    }
	}
    } else {
	int n = varTokenPtr->numComponents;
	const Qor_Token *first = varTokenPtr + 1;
	const Qor_Token *last = varTokenPtr + n;
	const char *open = nullptr;
	// A word with substitutions counts as an array element only if literal text opens it with a
	// name and "(" and literal text closes it with ")". In a form such as $name the variable
	// itself is unknown, so the whole word is compiled.
	if (n >= 2 && first->type == QOR_TOKEN_TEXT
		&& last->type == QOR_TOKEN_TEXT && last->size > 0
		&& last->start[last->size - 1] == ')') {
	    open = static_cast<const char *>(
		    std::memchr(first->start, '(', (size_t) first->size));
	}
	if (open == nullptr) {
	    whole = true;
	} else {
	    simple = false;
	    name = first->start;
	    nameLen = (int) (open - name);
	    elemTokens = first;
	    numElemTokens = n;
	}
    }

    // The full name, including a possible index, is computed as one value and reported as a scalar
    // without a slot. The instruction then resolves the name at run time.
    if (whole) {
	QorCompileTokens(interp, varTokenPtr + 1, varTokenPtr->numComponents,
		envPtr);
	*localIndexPtr = -1;
	*isScalarPtr = 1;
	return;
    }
    int slot = -1;
    bool qualified = false;
    // A name containing "::" refers to a namespace variable and must not be given a local slot, so
    // it is pushed as text.
    for (int i = 0; i + 1 < nameLen; i++) {
	if (name[i] == ':' && name[i + 1] == ':') {
	    qualified = true;
	    break;
	}
    }
    if (!qualified && !(flags & 4)) {
	slot = QorFindCompiledLocal(name, nameLen, 1, envPtr);
	// Instructions with a one-byte slot operand cannot reach slots above 255. Such a variable
	// falls back to lookup by name, which works for any slot.
	if ((flags & 1) && slot > 255) {
	    slot = -1;
	}
    }
    if (slot < 0) {
	QorPushLiteral(envPtr, name, nameLen);
    }
    // The name, if pushed, lies below the index on the stack. This order must stay as it is, since
    // the array instructions take their operands in it.
    if (!simple && !(flags & 2)) {
	if (elemTokens == nullptr) {
	    QorPushLiteral(envPtr, elem, elemLen);
	} else {
	    /* Rest of the first text, the middle pieces, the last text less ")". */
	    int pieces = 0;
	    const char *open = name + nameLen;
	    // Text between "(" and the end of the first token. For a(x$i) the first token is "a(x", so
	    // the length is 1; for a($i) it is 0 and nothing is pushed.
	    int restLen = (int) (elemTokens->start + elemTokens->size - open - 1);
	    if (restLen > 0) {
		QorPushLiteral(envPtr, open + 1, restLen);
		pieces++;
	    }
	    // The first and last tokens are handled apart, as they hold the "(" and the ")".
	    for (int i = 1; i + 1 < numElemTokens; i++) {
		const Qor_Token *t = elemTokens + i;
		if (t->type == QOR_TOKEN_TEXT) {
		    QorPushLiteral(envPtr, t->start, t->size);
		    pieces++;
		} else if (t->type == QOR_TOKEN_BS || t->type == QOR_TOKEN_COMMAND
			|| t->type == QOR_TOKEN_VARIABLE) {
		    QorCompileTokens(interp, t, 1, envPtr);
		    pieces++;
		    if (t->type == QOR_TOKEN_VARIABLE) {
			// A variable token is followed by its own component tokens, which were compiled with
			// it. Skipping them keeps its name from being pushed a second time as plain text.
			i += t->numComponents;
		    }
		}
	    }
	    const Qor_Token *lastTok = elemTokens + numElemTokens - 1;
	    // The last text ends in ")", which is not part of the index; a token of size 1 is just
	    // that character.
	    if (lastTok->size > 1) {
		QorPushLiteral(envPtr, lastTok->start, lastTok->size - 1);
		pieces++;
	    }
	    // The array instruction expects one index value whatever happens: no pieces become an
	    // empty string, one piece stands as it is, and several are joined. For a(x$i) that is a
	    // concat of 2.
	    if (pieces == 0) {
		PushEmpty(envPtr);
	    } else if (pieces > 1) {
		QorEmitInstInt1(INST_CONCAT1, pieces, envPtr);
	    }
	}
    }
    *localIndexPtr = slot;
    *isScalarPtr = simple ? 1 : 0;
}

// Adds the errorInfo line that an invoked loop would have added for a script now compiled inline.
// It parses the outer command again, finds the word that contains the inner offset and looks that
// word up in kInlineNotes. With keepLine the interpreter's current error line is kept; otherwise
// the line is counted within the word.
void
QorNoteInlineScript(Qor_Interp *interp, const char *source, int outerOffset,
	int outerLength, int innerOffset, bool keepLine)
{
    const char *cmd = source + outerOffset;
    const char *end = cmd + outerLength;
    // Dict commands with inline bodies are tried first; if one has added its note, nothing more is
    // to be done.
    if (QorNoteInlineDictBody(interp, cmd, outerLength, source + innerOffset,
	    keepLine)) {
	return;
    }
    const char *p = cmd;
    // Only the command's first word is cut out here, so commands without a row in the table leave
    // before the full parse below.
    while (p < end && (*p == ' ' || *p == '\t')) {
	p++;
    }
    const char *nameEnd = p;
    while (nameEnd < end && *nameEnd != ' ' && *nameEnd != '\t'
	    && *nameEnd != '\n') {
	nameEnd++;
    }
    int nameLen = (int) (nameEnd - p);
    const InlineNote *candidate = nullptr;
    for (const InlineNote &n : kInlineNotes) {
	if ((int) std::strlen(n.cmd) == nameLen
		&& std::memcmp(n.cmd, p, (size_t) nameLen) == 0) {
	    candidate = &n;
	    break;
	}
    }
    if (candidate == nullptr) {
	return;
    }
    Qor_Parse parse;
    // The null interpreter keeps a parse failure from replacing the error that is being reported.
    if (Qor_ParseCommand(nullptr, cmd, outerLength, 0, &parse) != QOR_OK) {
	return;
    }
    const char *inner = source + innerOffset;
    const Qor_Token *t = parse.tokenPtr;
    for (int w = 0; w < parse.numWords; w++, t = NextWord(t)) {
	// Finds the one word whose source range holds the inner command. The loop stops after that
	// word whether or not a note was added.
	if (inner < t->start || inner >= t->start + t->size) {
	    continue;
	}
	for (const InlineNote &n : kInlineNotes) {
	    if (std::strcmp(n.cmd, candidate->cmd) != 0) {
		continue;
	    }
	    // Turns the 0 marker into a real index: "foreach v $list {...}" has 4 words, so its body
	    // is word 3.
	    int word = n.word == 0 ? parse.numWords - 1 : n.word;
	    if (word != w || t->type != QOR_TOKEN_SIMPLE_WORD) {
		continue;
	    }
	    int line = 1;
	    for (const char *q = t[1].start; q < inner; q++) {
		line += (*q == '\n');
	    }
	    if (keepLine) {
		line = Qor_GetErrorLine(interp);
	    }
	    // The line is stored as well as printed, so whatever reads the error line next sees the
	    // number relative to this script. The format for the initial and loop-end commands of
	    // "for" has no %d and ignores the argument.
	    Qor_SetErrorLine(interp, line);
	    Qor_AppendObjToErrorInfo(interp, Qor_ObjPrintf(n.format, line));
	    break;
	}
	break;
    }
    Qor_FreeParse(&parse);
}

/* ---------------------------------------------------------------------
 * Variables.
 */

int
QorCompileSetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    // Two words read the variable and three store into it; any other count is left to the command
    // itself, which reports the misuse.
    if (numWords != 2 && numWords != 3) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *varToken = WordAt(parsePtr, 1);
    int slot, simple;
    SetWordLine(envPtr, parsePtr, cmdLine, varToken);
    // The name parts go on the stack before the value, and slot and simple then pick the matching
    // load or store form in EmitVarOp.
    QorPushVarName(interp, varToken, envPtr, 0, &slot, &simple);
    if (numWords == 3) {
	const Qor_Token *valueToken = NextWord(varToken);
	SetWordLine(envPtr, parsePtr, cmdLine, valueToken);
	PushWord(interp, valueToken, envPtr);
	EmitVarOp(kStoreOps, slot, simple, envPtr);
    } else {
	EmitVarOp(kLoadOps, slot, simple, envPtr);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Compiles incr with the step inside the instruction when it is a small decimal literal, and with
// the step on the stack otherwise. Without a step word the immediate value 1 is used.
int
QorCompileIncrCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords != 2 && numWords != 3) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *varToken = WordAt(parsePtr, 1);
    int slot, simple;
    SetWordLine(envPtr, parsePtr, cmdLine, varToken);
    // Flag 1 is needed because the slot forms of incr used below have a one-byte slot operand.
    QorPushVarName(interp, varToken, envPtr, 1, &slot, &simple);
    bool haveImm = true;
    int immValue = 1;
    if (numWords == 3) {
	const Qor_Token *incrToken = NextWord(varToken);
	haveImm = false;
	if (IsLiteral(incrToken)) {
	    /* Plain decimal integers only: other forms keep their text. */
	    const char *s = incrToken[1].start;
	    int len = incrToken[1].size;
	    int i = 0;
	    bool neg = false;
	    if (i < len && s[i] == '-') {
		neg = true;
		i++;
	    }
	    int v = 0;
	    // At least one digit must follow the sign, and the cap of 3 digits keeps v from
	    // overflowing.
	    bool ok = (i < len && len - i <= 3);
	    for (; ok && i < len; i++) {
		if (s[i] < '0' || s[i] > '9') {
		    ok = false;
		} else {
		    v = v * 10 + (s[i] - '0');
		}
	    }
	    // The value must fit a signed byte and have no leading zero. So 127 and -5 become
	    // immediates, while 128, 007 and +5 are pushed as text and interpreted at run time.
	    if (ok && v <= 127 && !(len > 1 && s[0] == '0')
		    && !(len > 2 && s[0] == '-' && s[1] == '0')) {
		haveImm = true;
		immValue = neg ? -v : v;
	    }
	}
	if (!haveImm) {
	    SetWordLine(envPtr, parsePtr, cmdLine, incrToken);
	    PushWord(interp, incrToken, envPtr);
	}
    }
    if (haveImm) {
	// The four cases are slot or stack crossed with scalar or array. In the stack forms
	// QorPushVarName has already pushed the name and, for an array, the index.
	if (slot >= 0) {
	    QorEmitInstInt1Int1(simple ? INST_INCR_SCALAR1_IMM
		    : INST_INCR_ARRAY1_IMM, slot, immValue, envPtr);
	} else {
	    QorEmitInstInt1(simple ? INST_INCR_STK_IMM : INST_INCR_ARRAY_STK_IMM,
		    immValue, envPtr);
	}
    } else if (slot >= 0) {
	QorEmitInstInt1(simple ? INST_INCR_SCALAR1 : INST_INCR_ARRAY1, slot,
		envPtr);
    } else {
	QorEmitOpcode(simple ? INST_INCR_STK : INST_INCR_ARRAY_STK, envPtr);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Joins several values into one before appending, so the variable is changed once. With no value
// the command just reads the variable, which is what set does with two words.
int
QorCompileAppendCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords == 2) {
	return QorCompileSetCmd(interp, parsePtr, cmdPtr, compEnvPtr);
    }
    // The count of joined values is a one-byte operand, so longer commands are declined.
    if (numWords < 3 || numWords > 255) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *varToken = WordAt(parsePtr, 1);
    int slot, simple;
    SetWordLine(envPtr, parsePtr, cmdLine, varToken);
    QorPushVarName(interp, varToken, envPtr, 0, &slot, &simple);
    const Qor_Token *t = NextWord(varToken);
    for (int i = 2; i < numWords; i++, t = NextWord(t)) {
	SetWordLine(envPtr, parsePtr, cmdLine, t);
	PushWord(interp, t, envPtr);
    }
    if (numWords > 3) {
	// The command name and the variable are not counted: "append v a b c" has 5 words and joins 3
	// values.
	QorEmitInstInt1(INST_CONCAT1, numWords - 2, envPtr);
    }
    EmitVarOp(kAppendOps, slot, simple, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Handles just the form with one value, and only inside a procedure; other forms decline and run
// as an ordinary command.
int
QorCompileLappendCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (envPtr->procPtr == nullptr || parsePtr->numWords != 3) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *varToken = WordAt(parsePtr, 1);
    int slot, simple;
    SetWordLine(envPtr, parsePtr, cmdLine, varToken);
    QorPushVarName(interp, varToken, envPtr, 0, &slot, &simple);
    const Qor_Token *valueToken = NextWord(varToken);
    SetWordLine(envPtr, parsePtr, cmdLine, valueToken);
    PushWord(interp, valueToken, envPtr);
    EmitVarOp(kLappendOps, slot, simple, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Control flow.
 */

int
QorCompileIfCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    {
	// Every word must be literal, because the keywords "then", "elseif" and "else" have to be told
	// apart from conditions and bodies while compiling.
	const Qor_Token *t = parsePtr->tokenPtr;
	for (int i = 0; i < numWords; i++, t = NextWord(t)) {
	    if (!IsLiteral(t)) {
		return QOR_ERROR;
	    }
	}
    }
    int cmdLine = envPtr->line;
    std::vector<JumpFixup> falseJumps, endJumps;
    std::vector<int> clauseOfEnd;	/* false-jump index per end-jump, or -1 */
    // realCond says that conditions still need testing, and compileScripts that bodies can still
    // be reached. A constant true condition turns both off for the rest of the chain.
    bool realCond = true, compileScripts = true;
    int w = 0;
    const Qor_Token *t = parsePtr->tokenPtr;
    bool ok = true;
    while (w < numWords) {
	if (!(w == 0 || LiteralIs(t, "elseif"))) {
	    break;
	}
	w++;
	t = NextWord(t);
	if (w >= numWords) {
	    ok = false;
	    break;
	}
	int constant = -1;
	int jumpIndex = -1;
	if (realCond) {
	    constant = ConstantBoolean(t);
	    // A constant condition emits no test. For "if 0 a else b", body a is skipped and b is
	    // compiled without a jump; for "if 1 a else b" only a is compiled.
	    if (constant >= 0) {
		realCond = false;
		if (constant == 0) {
		    compileScripts = false;
		}
	    } else if (compileScripts) {
		CompileCondition(interp, parsePtr, cmdLine, t, envPtr);
		falseJumps.emplace_back();
		QorEmitForwardJump(envPtr, QOR_FALSE_JUMP, &falseJumps.back());
		jumpIndex = (int) falseJumps.size() - 1;
	    }
	}
	w++;
	t = NextWord(t);
	if (w >= numWords) {
	    ok = false;
	    break;
	}
	if (LiteralIs(t, "then")) {
	    w++;
	    t = NextWord(t);
	    if (w >= numWords) {
		ok = false;
		break;
	    }
	}
	if (compileScripts) {
	    CompileBody(interp, parsePtr, cmdLine, t, envPtr);
	}
	if (jumpIndex >= 0) {
	    endJumps.emplace_back();
	    // After its body a tested clause jumps over the rest of the chain. The distance is unknown
	    // until the whole command is compiled, so the jump is recorded and patched at the end.
	    QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &endJumps.back());
	    clauseOfEnd.push_back(jumpIndex);
	    // Just one body runs, yet each leaves a result. Taking it off the count here keeps the
	    // tracked depth from growing by one with each clause.
	    QorAdjustStackDepth(envPtr, -1);
	    JumpFixup &f = falseJumps[(size_t) jumpIndex];
	    // The false-jump leads to the next clause, just behind the end-jump. The limit is 120 and
	    // not 127 because the end-jump may still grow by 3 bytes inside this distance: 120 + 3 =
	    // 123 still fits.
	    if (QorFixupForwardJump(envPtr, &f,
		    QorCurrentOffset(envPtr) - (int) f.codeOffset, 120)) {
		// Widening the false-jump moved the end-jump recorded after it, so its stored offset must
		// follow.
		endJumps.back().codeOffset += 3;
	    }
	} else if (constant >= 0) {
	    // After a constant false clause the following ones are compiled normally again; after a
	    // constant true clause nothing further can run.
	    if (constant == 0) {
		realCond = true;
		compileScripts = true;
	    } else {
		realCond = false;
		compileScripts = false;
	    }
	}
	w++;
	t = NextWord(t);
    }
    if (ok && w < numWords) {
	// The word "else" is optional, so a lone last word is taken as the else body. Words after that
	// body make the command decline.
	if (LiteralIs(t, "else")) {
	    w++;
	    t = NextWord(t);
	    if (w >= numWords) {
		ok = false;
	    }
	}
	if (ok) {
	    if (compileScripts) {
		CompileBody(interp, parsePtr, cmdLine, t, envPtr);
	    }
	    w++;
	    if (w < numWords) {
		ok = false;
	    }
	}
    } else if (ok && compileScripts) {
	// Without an else part the false path has to leave a value too, and that is the empty string.
	// After a constant true clause this is not reached, as the body already gave the result.
	PushEmpty(envPtr);
    }
    if (!ok) {
	envPtr->line = cmdLine;
	return QOR_ERROR;
    }
    // Going from last to first means that widening one jump moves only code behind it. The offsets
    // of earlier jumps stay valid, and their distances are measured after the growth.
    for (int j = (int) endJumps.size() - 1; j >= 0; j--) {
	JumpFixup &f = endJumps[(size_t) j];
	if (QorFixupForwardJump(envPtr, &f,
		QorCurrentOffset(envPtr) - (int) f.codeOffset, 127)) {
	    /* The clause's false-jump lands behind this jump: it moved. */
	    JumpFixup &fj = falseJumps[(size_t) clauseOfEnd[(size_t) j]];
	    unsigned char *p = envPtr->codeStart + fj.codeOffset;
	    if (*p == INST_JUMP_FALSE1) {
		QorStoreInt1AtPtr(QorGetInt1AtPtr(p + 1) + 3, p + 1);
	    } else if (*p == INST_JUMP_FALSE4) {
		QorStoreInt4AtPtr(QorGetInt4AtPtr(p + 1) + 3, p + 1);
	    } else {
		Qor_Panic("QorCompileIfCmd: unexpected opcode \"%d\" updating"
			" ifFalse jump", (int) *p);
	    }
	}
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Places the test below the body, so each pass takes a single conditional jump. A constant
// condition needs no test: false gives just the empty result, true gives an endless loop left by
// break or an exception.
int
QorCompileWhileCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 3) {
	return QOR_ERROR;
    }
    const Qor_Token *testToken = WordAt(parsePtr, 1);
    const Qor_Token *bodyToken = NextWord(testToken);
    // A substituted condition or body would be computed once before the loop starts, as with any
    // command argument. Compiling it inline would evaluate it on each pass instead.
    if (!IsLiteral(testToken) || !IsLiteral(bodyToken)) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    int constant = ConstantBoolean(testToken);
    if (constant == 0) {
	PushEmpty(envPtr);
	return QOR_OK;
    }
    int range;
    if (constant == 1) {
	range = QorCreateExceptRange(LOOP_RANGE, envPtr);
	envPtr->atCmdStart &= ~1;
	int bodyStart = QorCurrentOffset(envPtr);
	QorExceptionRangeStarts(envPtr, range);
	// With no test to run, continue goes straight back to the start of the body.
	envPtr->exceptArrayPtr[range].continueOffset = bodyStart;
	CompileBody(interp, parsePtr, cmdLine, bodyToken, envPtr);
	QorExceptionRangeEnds(envPtr, range);
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitBackwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, bodyStart);
    } else {
	JumpFixup toTest;
	// The first pass jumps over the body to the test. The loop range is created after this jump so
	// that its offsets shift along if the jump is widened.
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &toTest);
	range = QorCreateExceptRange(LOOP_RANGE, envPtr);
	int bodyStart = QorCurrentOffset(envPtr);
	QorExceptionRangeStarts(envPtr, range);
	CompileBody(interp, parsePtr, cmdLine, bodyToken, envPtr);
	QorExceptionRangeEnds(envPtr, range);
	QorEmitOpcode(INST_POP, envPtr);
	// Must come before the continue target and the test are placed, since widening shifts the body
	// by 3 bytes. bodyStart is a plain local value and has to be corrected by hand.
	if (QorFixupForwardJumpToHere(envPtr, &toTest)) {
	    bodyStart += 3;
	}
	envPtr->exceptArrayPtr[range].continueOffset = QorCurrentOffset(envPtr);
	CompileCondition(interp, parsePtr, cmdLine, testToken, envPtr);
	QorEmitBackwardJump(envPtr, QOR_TRUE_JUMP, bodyStart);
    }
    // Break lands behind the loop with nothing left of the body's result, and the empty string
    // pushed below is the result for both exits.
    QorExceptionRangeTarget(envPtr, range, QOR_BREAK_TARGET);
    QorFinalizeLoopExceptionRange(envPtr, range);
    PushEmpty(envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Lays the code out as start script, jump to the test, body, next script, test, and a true-jump
// back to the body. The body and the next script get separate ranges because continue means
// something different in each.
int
QorCompileForCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 5) {
	return QOR_ERROR;
    }
    const Qor_Token *startToken = WordAt(parsePtr, 1);
    const Qor_Token *testToken = NextWord(startToken);
    const Qor_Token *nextToken = NextWord(testToken);
    const Qor_Token *bodyToken = NextWord(nextToken);
    // These three words are evaluated repeatedly, so they must be literal, for the same reason as
    // in while.
    if (!IsLiteral(testToken) || !IsLiteral(nextToken)
	    || !IsLiteral(bodyToken)) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    CompileBody(interp, parsePtr, cmdLine, startToken, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    JumpFixup toTest;
    QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &toTest);
    int bodyRange = QorCreateExceptRange(LOOP_RANGE, envPtr);
    int bodyStart = QorCurrentOffset(envPtr);
    QorExceptionRangeStarts(envPtr, bodyRange);
    CompileBody(interp, parsePtr, cmdLine, bodyToken, envPtr);
    QorExceptionRangeEnds(envPtr, bodyRange);
    QorEmitOpcode(INST_POP, envPtr);
    int nextRange = QorCreateExceptRange(LOOP_RANGE, envPtr);
    // A continue inside the next script must not be bound to this loop, or it would jump back to
    // the script it is in. A break there still ends the loop through the target set below.
    envPtr->exceptAuxArrayPtr[nextRange].supportsContinue = 0;
    // The current offset is the start of the next script, so continue in the body still runs that
    // script before the test.
    QorExceptionRangeTarget(envPtr, bodyRange, QOR_CONTINUE_TARGET);
    QorExceptionRangeStarts(envPtr, nextRange);
    CompileBody(interp, parsePtr, cmdLine, nextToken, envPtr);
    QorExceptionRangeEnds(envPtr, nextRange);
    QorEmitOpcode(INST_POP, envPtr);
    // Both ranges were created after this jump, and the body start kept here is moved by the same
    // 3 bytes if it grows.
    if (QorFixupForwardJumpToHere(envPtr, &toTest)) {
	bodyStart += 3;
    }
    CompileCondition(interp, parsePtr, cmdLine, testToken, envPtr);
    QorEmitBackwardJump(envPtr, QOR_TRUE_JUMP, bodyStart);
    QorExceptionRangeTarget(envPtr, bodyRange, QOR_BREAK_TARGET);
    QorExceptionRangeTarget(envPtr, nextRange, QOR_BREAK_TARGET);
    QorFinalizeLoopExceptionRange(envPtr, bodyRange);
    QorFinalizeLoopExceptionRange(envPtr, nextRange);
    PushEmpty(envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

int
QorCompileForeachCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    return CompileEachCmd(interp, parsePtr, envPtr, false);
}

int
QorCompileLmapCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    return CompileEachCmd(interp, parsePtr, envPtr, true);
}

namespace {

/* break and continue share this: code 3 or 4. */
int
CompileBreakContinue(Qor_Parse *parsePtr, CompileEnv *envPtr, int code)
{
    if (parsePtr->numWords != 1) {
	return QOR_ERROR;
    }
    QorEmitBreakContinue(envPtr, code);
    return QOR_OK;
}

}  // namespace

// Emits a direct jump if the innermost range that handles this code is a loop being compiled.
// Otherwise, for example inside a catch, it emits an instruction that returns the code at run
// time.
void
QorEmitBreakContinue(CompileEnv *envPtr, int code)
{
    ExceptionAux *auxPtr = nullptr;
    ExceptionRange *rangePtr = QorGetInnermostExceptionRange(envPtr, code,
	    &auxPtr);
    if (rangePtr != nullptr && rangePtr->type == LOOP_RANGE) {
	// Values that the enclosing commands have already pushed must be dropped before the jump,
	// since the loop's targets expect the depth the loop started with.
	QorCleanupStackForBreakContinue(envPtr, auxPtr);
	if (code == QOR_BREAK) {
	    QorAddLoopBreakFixup(envPtr, auxPtr);
	} else {
	    QorAddLoopContinueFixup(envPtr, auxPtr);
	}
	// Control does not continue past the jump, but the surrounding code counts on each command
	// leaving one result, so the tracked depth is raised to match.
	QorAdjustStackDepth(envPtr, 1);
    } else {
	// INST_RETURN_IMM takes two values from the stack, both empty here. Level 0 makes the code
	// take effect at this command and not in a caller.
	PushEmpty(envPtr);
	QorEmitOpcode(INST_DUP, envPtr);
	QorEmitInstInt4Int4(INST_RETURN_IMM, code, 0, envPtr);
    }
}

int
QorCompileBreakCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    return CompileBreakContinue(parsePtr, envPtr, QOR_BREAK);
}

int
QorCompileContinueCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    return CompileBreakContinue(parsePtr, envPtr, QOR_CONTINUE);
}

// Leaves the return code as the command's result and stores the script's result and options in the
// named variables. Both the normal path and the caught path build the same stack, so that the
// storing code is shared.
int
QorCompileCatchCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 2 || numWords > 4) {
	return QOR_ERROR;
    }
    const Qor_Token *scriptToken = WordAt(parsePtr, 1);
    int resultSlot = -1, optsSlot = -1;
    const Qor_Token *t = NextWord(scriptToken);
    for (int i = 2; i < numWords; i++, t = NextWord(t)) {
	// Checked before any code is emitted. The stores below use slots, so a variable that is no
	// local scalar or has no slot makes the command decline.
	if (!IsLiteral(t) || !QorIsLocalScalar(t[1].start, t[1].size)) {
	    return QOR_ERROR;
	}
	int slot = QorFindCompiledLocal(t[1].start, t[1].size, 1, envPtr);
	if (slot < 0) {
	    return QOR_ERROR;
	}
	(i == 2 ? resultSlot : optsSlot) = slot;
    }
    int cmdLine = envPtr->line;
    bool literal = IsLiteral(scriptToken);
    if (!literal) {
	SetWordLine(envPtr, parsePtr, cmdLine, scriptToken);
	// The script word is substituted ahead of the catch range, so an error in the substitution
	// itself is not caught by this command.
	QorCompileTokens(interp, scriptToken + 1, scriptToken->numComponents,
		envPtr);
    }
    int range = QorCreateExceptRange(CATCH_RANGE, envPtr);
    int startDepth = envPtr->currStackDepth - (literal ? 0 : 1);
    QorEmitInstInt4(INST_BEGIN_CATCH4, range, envPtr);
    QorExceptionRangeStarts(envPtr, range);
    if (literal) {
	CompileBody(interp, parsePtr, cmdLine, scriptToken, envPtr);
    } else {
	QorEmitOpcode(INST_EVAL_STK, envPtr);
    }
    if (resultSlot < 0) {
	QorEmitOpcode(INST_POP, envPtr);
	QorPushLiteral(envPtr, "0", 1);
	QorExceptionRangeEnds(envPtr, range);
	// The jump itself takes 2 bytes and INST_PUSH_RETURN_CODE 1, so a distance of 3 lands on
	// INST_END_CATCH. Inserting an instruction between them means changing this number.
	QorEmitInstInt1(INST_JUMP1, 3, envPtr);
	QorExceptionRangeTarget(envPtr, range, QOR_CATCH_TARGET);
	QorAdjustStackDepth(envPtr, startDepth - envPtr->currStackDepth);
	QorEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
	QorEmitOpcode(INST_END_CATCH, envPtr);
    } else {
	// On success the stack holds the result and then "0". The caught path below pushes the result
	// and then the return code, giving the same order.
	QorPushLiteral(envPtr, "0", 1);
	QorExceptionRangeEnds(envPtr, range);
	JumpFixup toJoin;
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &toJoin);
	QorExceptionRangeTarget(envPtr, range, QOR_CATCH_TARGET);
	QorAdjustStackDepth(envPtr, startDepth - envPtr->currStackDepth);
	QorEmitOpcode(INST_PUSH_RESULT, envPtr);
	QorEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
	int dist = QorCurrentOffset(envPtr) - (int) toJoin.codeOffset;
	// The short jump spans its own 2 bytes and two one-byte instructions, so dist is 4. Growth
	// would mean that the code between was changed, hence the panic.
	if (QorFixupForwardJump(envPtr, &toJoin, dist, 127)) {
	    Qor_Panic("QorCompileCatchCmd: bad jump distance %d", dist);
	}
	if (optsSlot >= 0) {
	    QorEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
	}
	QorEmitOpcode(INST_END_CATCH, envPtr);
	if (optsSlot >= 0) {
	    // The stack is result, code, options. Reversing 3 brings the result to the top to be
	    // stored and popped; reversing the remaining 2 does the same for the options, and the code
	    // is left as the command's value.
	    QorEmitInstInt4(INST_REVERSE, 3, envPtr);
	    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, resultSlot,
		    envPtr);
	    QorEmitOpcode(INST_POP, envPtr);
	    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, optsSlot,
		    envPtr);
	    QorEmitOpcode(INST_POP, envPtr);
	} else {
	    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, resultSlot,
		    envPtr);
	    QorEmitOpcode(INST_POP, envPtr);
	}
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Lists.
 */

int
QorCompileListCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords == 1) {
	PushEmpty(envPtr);
	return QOR_OK;
    }
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	// An expanded word yields a number of elements known only at run time, while INST_LIST has a
	// fixed count. This is checked for all words before anything is pushed.
	if (t->type == QOR_TOKEN_EXPAND_WORD) {
	    return QOR_ERROR;
	}
    }
    int cmdLine = envPtr->line;
    t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	SetWordLine(envPtr, parsePtr, cmdLine, t);
	PushWord(interp, t, envPtr);
    }
    QorEmitInstInt4(INST_LIST, numWords - 1, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Takes exactly one list word and replaces it on the stack by its length.
int
QorCompileLlengthCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 2) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = WordAt(parsePtr, 1);
    SetWordLine(envPtr, parsePtr, cmdLine, t);
    PushWord(interp, t, envPtr);
    QorEmitOpcode(INST_LIST_LENGTH, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

int
QorCompileLindexCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 3 || numWords > 255) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *t = WordAt(parsePtr, 1);
    int encoded;
    // An index known while compiling is stored in the instruction in encoded form, so only the
    // list is pushed. Any other index falls through and is pushed as a value.
    if (numWords == 3 && QorLiteralIndex(NextWord(t), &encoded)) {
	SetWordLine(envPtr, parsePtr, cmdLine, t);
	PushWord(interp, t, envPtr);
	QorEmitInstInt4(INST_LIST_INDEX_IMM, encoded, envPtr);
	envPtr->line = cmdLine;
	return QOR_OK;
    }
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	SetWordLine(envPtr, parsePtr, cmdLine, t);
	PushWord(interp, t, envPtr);
    }
    if (numWords == 3) {
	QorEmitOpcode(INST_LIST_INDEX, envPtr);
    } else {
	// The count includes the list itself: "lindex $l 1 2" has 4 words and passes 3.
	QorEmitInstInt4(INST_LINDEX_MULTI, numWords - 1, envPtr);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Variable links and unset.
 */

namespace {

/* The part of a literal name after its last "::". */
void
NameTail(const Qor_Token *tokenPtr, const char **tailPtr, int *lenPtr)
{
    const char *name = tokenPtr[1].start;
    int len = tokenPtr[1].size;
    const char *tail = name;
    // Each "::" found moves the tail further, so the last one wins: a::b::c gives c. A name that
    // ends in "::" gives an empty tail, which the callers decline.
    for (int i = 0; i + 1 < len; i++) {
	if (name[i] == ':' && name[i + 1] == ':') {
	    tail = name + i + 2;
	}
    }
    while (tail < name + len && *tail == ':') {
	tail++;
    }
    *tailPtr = tail;
    *lenPtr = (int) (name + len - tail);
}

/* A literal local-scalar word's slot, or -1. */
int
LocalScalarSlot(const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    // An empty word is turned down before the lookup, so -1 covers both unsuitable names and those
    // for which no slot is found.
    if (!IsLiteral(tokenPtr) || tokenPtr[1].size == 0
	    || !QorIsLocalScalar(tokenPtr[1].start, tokenPtr[1].size)) {
	return -1;
    }
    return QorFindCompiledLocal(tokenPtr[1].start, tokenPtr[1].size, 1, envPtr);
}

/* A level word as upvar reads it: "#N" or a plain count. */
bool
IsLevelWord(const Qor_Token *tokenPtr)
{
    if (!IsLiteral(tokenPtr)) {
	return false;
    }
    const char *s = tokenPtr[1].start;
    int len = tokenPtr[1].size;
    // "#0" and "2" are levels. "#" alone, an empty word and "-1" are not, and are then read as
    // variable names.
    int i = (len > 0 && s[0] == '#') ? 1 : 0;
    if (i >= len) {
	return false;
    }
    for (; i < len; i++) {
	if (s[i] < '0' || s[i] > '9') {
	    return false;
	}
    }
    return true;
}

}  // namespace

int
QorCompileGlobalCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    // The links are made to compiled local slots, which exist only in a procedure.
    if (envPtr->procPtr == nullptr || numWords < 2) {
	return QOR_ERROR;
    }
    /* Check every name before emitting anything. */
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	if (!IsLiteral(t)) {
	    return QOR_ERROR;
	}
	const char *tail;
	int tailLen;
	NameTail(t, &tail, &tailLen);
	if (tailLen == 0 || !QorIsLocalScalar(tail, tailLen)) {
	    return QOR_ERROR;
	}
    }
    // The global namespace name is pushed once and stays on the stack below each variable name;
    // the single pop after the loop removes it.
    QorPushLiteral(envPtr, "::", 2);
    t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	const char *tail;
	int tailLen;
	NameTail(t, &tail, &tailLen);
	int slot = QorFindCompiledLocal(tail, tailLen, 1, envPtr);
	if (slot < 0) {
	    return QOR_ERROR;
	}
	// The full name selects the variable to link to, while the slot is named after its tail:
	// "global ::n::x" makes the local x refer to ::n::x.
	QorPushLiteral(envPtr, t[1].start, t[1].size);
	QorEmitInstInt4(INST_NSUPVAR, slot, envPtr);
    }
    QorEmitOpcode(INST_POP, envPtr);
    PushEmpty(envPtr);
    return QOR_OK;
}

int
QorCompileUpvarCmd(Qor_Interp *, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (envPtr->procPtr == nullptr || numWords < 3) {
	return QOR_ERROR;
    }
    const Qor_Token *first = WordAt(parsePtr, 1);
    // Whether the first word is a level decides how the other words pair up, so its text must be
    // known now.
    if (!QorWordKnownAtCompileTime(first, nullptr)) {
	return QOR_ERROR;
    }
    bool haveLevel = IsLevelWord(first);
    // "upvar 1 x y" has 4 words and a level, leaving 2. "upvar x y" has 3 words and no level, also
    // leaving 2. An odd rest, as in "upvar 1 x", is declined.
    int pairWords = numWords - 1 - (haveLevel ? 1 : 0);
    if (pairWords < 2 || (pairWords % 2) != 0) {
	return QOR_ERROR;
    }
    const Qor_Token *pairs = haveLevel ? NextWord(first) : first;
    const Qor_Token *t = pairs;
    for (int i = 0; i < pairWords; i += 2, t = NextWord(NextWord(t))) {
	// The first word of a pair is the other frame's variable and may be any literal name. The
	// second must have a local slot here, which the emitting loop below looks up again.
	if (!IsLiteral(t) || LocalScalarSlot(NextWord(t), envPtr) < 0) {
	    return QOR_ERROR;
	}
    }
    if (haveLevel) {
	// The level stays on the stack for all pairs and is popped once at the end. Without a level
	// word it is "1", the calling frame.
	QorPushLiteral(envPtr, first[1].start, first[1].size);
    } else {
	QorPushLiteral(envPtr, "1", 1);
    }
    t = pairs;
    for (int i = 0; i < pairWords; i += 2, t = NextWord(NextWord(t))) {
	QorPushLiteral(envPtr, t[1].start, t[1].size);
	QorEmitInstInt4(INST_UPVAR, LocalScalarSlot(NextWord(t), envPtr),
		envPtr);
    }
    QorEmitOpcode(INST_POP, envPtr);
    PushEmpty(envPtr);
    return QOR_OK;
}

int
QorCompileVariableCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (envPtr->procPtr == nullptr || numWords < 2) {
	return QOR_ERROR;
    }
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    // Words alternate between names and values, and the last value may be missing. Only the names
    // have to be literal; the values are compiled as ordinary words later.
    for (int i = 1; i < numWords; i += 2, t = NextWord(NextWord(t))) {
	if (!IsLiteral(t)) {
	    return QOR_ERROR;
	}
	const char *tail;
	int tailLen;
	NameTail(t, &tail, &tailLen);
	if (tailLen == 0 || !QorIsLocalScalar(tail, tailLen)) {
	    return QOR_ERROR;
	}
	// A last name without a value ends the walk here, so the loop does not step past the final
	// word.
	if (i + 1 >= numWords) {
	    break;
	}
    }
    int cmdLine = envPtr->line;
    t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i += 2) {
	const char *tail;
	int tailLen;
	NameTail(t, &tail, &tailLen);
	int slot = QorFindCompiledLocal(tail, tailLen, 1, envPtr);
	if (slot < 0) {
	    return QOR_ERROR;
	}
	QorPushLiteral(envPtr, t[1].start, t[1].size);
	// The link is made before the value is stored, so that the store through the slot reaches the
	// namespace variable.
	QorEmitInstInt4(INST_VARIABLE, slot, envPtr);
	t = NextWord(t);
	// For "variable a 1 b", a is linked and set to 1, while b, at i = 3 of 4 words, is just linked
	// and keeps its present value.
	if (i + 1 < numWords) {
	    SetWordLine(envPtr, parsePtr, cmdLine, t);
	    PushWord(interp, t, envPtr);
	    QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, slot, envPtr);
	    QorEmitOpcode(INST_POP, envPtr);
	    t = NextWord(t);
	}
    }
    PushEmpty(envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Options are read only at the front: "-nocomplain", then "--", or "--" by itself. Every later
// word is a variable name, even if it looks like an option.
int
QorCompileUnsetCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    int i = 1;
    int complain = 1;
    if (i < numWords && LiteralIs(t, "-nocomplain")) {
	complain = 0;
	i++;
	t = NextWord(t);
	if (i < numWords && LiteralIs(t, "--")) {
	    i++;
	    t = NextWord(t);
	}
    } else if (i < numWords && LiteralIs(t, "--")) {
	i++;
	t = NextWord(t);
    }
    const Qor_Token *names = t;
    for (int k = i; k < numWords; k++, t = NextWord(t)) {
	// All names are checked first, so the command declines as a whole and does not unset some
	// variables inline.
	if (!IsLiteral(t)) {
	    return QOR_ERROR;
	}
    }
    int cmdLine = envPtr->line;
    t = names;
    for (int k = i; k < numWords; k++, t = NextWord(t)) {
	int slot, simple;
	/* The slot forms report errors without the name: by name then. */
	QorPushVarName(interp, t, envPtr, complain ? 4 : 0, &slot, &simple);
	if (slot >= 0) {
	    QorEmitInstInt1Int4(simple ? INST_UNSET_SCALAR : INST_UNSET_ARRAY,
		    complain, slot, envPtr);
	} else {
	    QorEmitInstInt1(simple ? INST_UNSET_STK : INST_UNSET_ARRAY_STK,
		    complain, envPtr);
	}
    }
    // Unsetting leaves nothing on the stack, so the empty result is pushed once, also when no
    // names were given.
    PushEmpty(envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}
