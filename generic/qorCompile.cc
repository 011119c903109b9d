/*
 * qorCompile.cc --
 *
 *	The script compiler: compile environments, instruction emission,
 *	words, variable reads and generic invocations, exception ranges and
 *	jumps, the bytecode units built from an environment (with their
 *	command-location map), the cached compiled forms and their validity,
 *	and the disassembler. Expressions (qorCompExpr.cc) and the command
 *	compilers compile into the same environments.
 */

#include "qorCompile.h"
#include "qorBuiltins.h"
#include "qorProc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <pthread.h>

// Turns script text into bytecode units and keeps them attached to script values.
// QorSetByteCodeFromAny sets up a compile environment, QorCompileScript parses the text command by
// command, and either a command's own compileProc or QorCompileInvocation emits the code;
// QorInitByteCodeObj then moves the result into a single allocated unit. Places in the code are
// kept as offsets, because the code array can move as it grows. A unit is stamped with its
// interpreter, epochs and namespace, which are compared before it is reused. The thread-local
// pending variables hand the procedure and the calling location to the next compilation, so they
// must be set just before it.
QOR_INTERNAL void QorInitLocalLiteralTable(CompileEnv *envPtr);

// Indexed directly by opcode, so the rows of qorInstructions.def must stand in opcode order.
// Emission reads the stack effect from here, and the code walkers read the instruction length; a
// wrong row would upset both.
const InstructionDesc qorInstructionTable[] = {
#define QOR_INST(id, name, bytes, effect, nops, k1, k2) \
    {name, bytes, effect, nops, {k1, k2}},
#include "qorInstructions.def"
#undef QOR_INST
    {nullptr, 0, 0, 0, {OPK_NONE, OPK_NONE}}
};
// Opcodes run from 0 to QOR_LAST_INST_OPCODE, which makes that value plus one rows, and the end
// row adds one more. The check counts rows and does not notice two rows that are swapped.
static_assert(sizeof(qorInstructionTable) / sizeof(qorInstructionTable[0])
	== QOR_LAST_INST_OPCODE + 2, "one row per opcode and an end row");

const InstructionDesc *
QorGetInstructionTable(void)
{
    return qorInstructionTable;
}

namespace {

/* Proc whose body the next QorInitCompileEnv compiles (per thread). */
thread_local Proc *pendingProc = nullptr;
/* Where the next value compiled by QorSetByteCodeFromAny was written. */
thread_local const CmdFrame *pendingInvoker = nullptr;
// Index of the word within pendingInvoker->line. QorCompileObj sets it together with
// pendingInvoker, and it means nothing while that pointer is null.
thread_local int pendingWord = 0;

inline Interp *
I(Qor_Interp *interp)
{
    return AsInterp(interp);
}

inline Qor_Interp *
P(Interp *iPtr)
{
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

// Code running outside any variable frame belongs to the global namespace. Units are stamped with
// the namespace returned here and compared against it later, so it also decides whether compiled
// code can be reused.
inline Namespace *
CurrentNs(Interp *iPtr)
{
    return (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns : iPtr->globalNs;
}

/* Grows a static-or-heap array by doubling. */
template <typename T>
void
GrowArray(T *&arrayPtr, int used, int &end, bool &malloced, int minEnd)
{
    // The capacity doubles until it reaches minEnd: with end 5 and minEnd 6 it becomes 10. The
    // starting capacity must be above zero, since doubling zero would never get there.
    int newEnd = end * 2;
    while (newEnd < minEnd) {
	newEnd *= 2;
    }
    T *newPtr = static_cast<T *>(Qor_Alloc((unsigned) ((size_t) newEnd * sizeof(T))));
    // Elements move as raw bytes and only the used ones are copied, so T must be a type that may
    // be copied with memcpy. Pointers into the old array are dead after this call.
    std::memcpy(static_cast<void *>(newPtr), static_cast<void *>(arrayPtr),
	    (size_t) used * sizeof(T));
    // The first growth leaves an array that is embedded in its owner and must not be freed. Later
    // growths replace a heap block, which is.
    if (malloced) {
	Qor_Free(arrayPtr);
    }
    arrayPtr = newPtr;
    end = newEnd;
    malloced = true;
}

// Makes room for a whole instruction before any of its bytes are written. The code array may move
// here, so a pointer into it that was taken earlier has to be computed again from its offset.
inline void
EnsureCode(CompileEnv *envPtr, int bytes)
{
    if (envPtr->codeNext + bytes > envPtr->codeEnd) {
	int used = QorCurrentOffset(envPtr);
	int end = (int) (envPtr->codeEnd - envPtr->codeStart);
	while (used + bytes > end) {
	    QorExpandCodeArray(envPtr);
	    end = (int) (envPtr->codeEnd - envPtr->codeStart);
	}
    }
}

// Keeps the compile-time state in step with what was just emitted. State 2 of atCmdStart is sticky
// because it turns per-command checks off for the whole environment; the other states drop to 0,
// meaning that code now stands between here and the last command start.
inline void
AfterEmit(CompileEnv *envPtr, int op, int op1)
{
    if (envPtr->atCmdStart != 2) {
	envPtr->atCmdStart = 0;
    }
    int effect = qorInstructionTable[op].stackEffect;
    // An instruction with a variable effect takes op1 values and leaves one: with op1 = 3 the
    // depth changes by 1 - 3 = -2. This is why the emitters pass their first operand along.
    QorAdjustStackDepth(envPtr, effect == QOR_STK_VAR ? 1 - op1 : effect);
}

// Does no bounds check, and neither does Put4; EnsureCode must have reserved the bytes first.
inline void
Put1(CompileEnv *envPtr, int v)
{
    *envPtr->codeNext++ = (unsigned char) v;
}

inline void
Put4(CompileEnv *envPtr, int v)
{
    QorStoreInt4AtPtr(v, envPtr->codeNext);
    envPtr->codeNext += 4;
}

/* Advances *linePtr over the newlines of [start, end). */
inline void
CountLines(int *linePtr, const char *start, const char *end)
{
    for (const char *p = start; p < end; p++) {
	*linePtr += (*p == '\n');
    }
}

// The parser's command size can include the terminator, which does not belong to the recorded
// source range. For "set a 1;" the size is 8 and the terminator is at offset 7, so 7 is returned.
// A command ended by the end of the text has its terminator past the last byte and keeps its full
// size.
inline int
CommandLength(const Qor_Parse *parsePtr)
{
    int length = parsePtr->commandSize;
    if (length > 0 && parsePtr->term == parsePtr->commandStart + length - 1) {
	length--;
    }
    return length;
}

// Opens the location entry of a command whose index the caller has already counted in numCommands.
// Both lengths stay -1 until EnterCmdExtentData fills them in; jump widening uses that mark to
// tell open commands from finished ones, and the map encoder panics if it still finds one.
void
EnterCmdStartData(CompileEnv *envPtr, int cmdIndex, int srcOffset,
	int codeOffset, int line)
{
    if (cmdIndex < 0 || cmdIndex >= envPtr->numCommands) {
	Qor_Panic("EnterCmdStartData: bad command index %d", cmdIndex);
    }
    if (cmdIndex >= envPtr->cmdMapEnd) {
	GrowArray(envPtr->cmdMapPtr, cmdIndex, envPtr->cmdMapEnd,
		envPtr->mallocedCmdMap, cmdIndex + 1);
    }
    // Code offsets are stored later as unsigned differences from the previous entry, so they may
    // repeat but not go down. Two commands may share an offset when a nested one starts at the
    // first byte of its parent.
    if (cmdIndex > 0 && codeOffset < envPtr->cmdMapPtr[cmdIndex - 1].codeOffset) {
	Qor_Panic("EnterCmdStartData: cmd map not sorted by code offset");
    }
    CmdLocation *locPtr = &envPtr->cmdMapPtr[cmdIndex];
    locPtr->codeOffset = codeOffset;
    locPtr->srcOffset = srcOffset;
    locPtr->numSrcBytes = -1;
    locPtr->numCodeBytes = -1;
    locPtr->line = line;
}

// Closes an entry opened by EnterCmdStartData, once the command's code is complete. Nested
// commands have closed theirs by then, since they are compiled in between.
void
EnterCmdExtentData(CompileEnv *envPtr, int cmdIndex, int numSrcBytes,
	int numCodeBytes)
{
    if (cmdIndex < 0 || cmdIndex >= envPtr->numCommands) {
	Qor_Panic("EnterCmdExtentData: bad command index %d", cmdIndex);
    }
    if (cmdIndex >= envPtr->cmdMapEnd) {
	Qor_Panic("EnterCmdExtentData: missing start data for command %d",
		cmdIndex);
    }
    envPtr->cmdMapPtr[cmdIndex].numSrcBytes = numSrcBytes;
    envPtr->cmdMapPtr[cmdIndex].numCodeBytes = numCodeBytes;
}

/* Text of a word known at compile time (TEXT and BS components only). */
bool
WordText(const Qor_Token *tokenPtr, Qor_DString *dsPtr)
{
    if (tokenPtr->type == QOR_TOKEN_SIMPLE_WORD) {
	Qor_DStringAppend(dsPtr, tokenPtr[1].start, tokenPtr[1].size);
	return true;
    }
    if (tokenPtr->type != QOR_TOKEN_WORD) {
	return false;
    }
    // The components are checked in a pass of their own, so that nothing is appended to the
    // caller's string when a later component turns out to need substitution. A word without
    // components passes and yields an empty text.
    for (int i = 1; i <= tokenPtr->numComponents; i++) {
	if (tokenPtr[i].type != QOR_TOKEN_TEXT && tokenPtr[i].type != QOR_TOKEN_BS) {
	    return false;
	}
    }
    for (int i = 1; i <= tokenPtr->numComponents; i++) {
	if (tokenPtr[i].type == QOR_TOKEN_TEXT) {
	    Qor_DStringAppend(dsPtr, tokenPtr[i].start, tokenPtr[i].size);
	} else {
	    char buf[QOR_UTF_MAX + 4];
	    // A backslash sequence is decoded here, so the literal holds the resulting characters
	    // rather than the source spelling.
	    int n = QorParseBackslash(tokenPtr[i].start, tokenPtr[i].size,
		    nullptr, buf);
	    Qor_DStringAppend(dsPtr, buf, n);
	}
    }
    return true;
}

/* Counts one pushed piece of a word; joins every 255. */
inline void
PiecePushed(CompileEnv *envPtr, int *numPiecesPtr)
{
    // The operand of INST_CONCAT1 is one byte, which limits a join to 255 values. The joined
    // string then counts as the first piece of the next group: 300 pieces give one join of 255,
    // then 1 + 45 = 46 pieces for the final join.
    if (++*numPiecesPtr == 255) {
	QorEmitInstInt1(INST_CONCAT1, 255, envPtr);
	*numPiecesPtr = 1;
    }
}

/* Compiles one command of a script. */
void
CompileCommand(Qor_Interp *interp, Qor_Parse *parsePtr, CompileEnv *envPtr)
{
    Interp *iPtr = I(interp);
    // The index is claimed before anything is compiled, so commands nested in this one get higher
    // indices. Their compilation can also reallocate the map, which is why the entry is reached by
    // index and not through a saved pointer.
    int cmdIdx = envPtr->numCommands++;
    int startCode = QorCurrentOffset(envPtr);
    EnterCmdStartData(envPtr, cmdIdx,
	    (int) (parsePtr->commandStart - envPtr->source), startCode,
	    envPtr->line);
    Qor_Token *tokenPtr = parsePtr->tokenPtr;
    bool expand = false;
    {
	// Steps over each word with its components. Expansion matters here because a command's own
	// compiler is used on such a command only if it carries CMD_COMPILES_EXPANDED.
	Qor_Token *t = tokenPtr;
	for (int i = 0; i < parsePtr->numWords; i++, t += t->numComponents + 1) {
	    if (t->type == QOR_TOKEN_EXPAND_WORD) {
		expand = true;
	    }
	}
    }
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Command *cmdPtr = nullptr;
    bool known = WordText(tokenPtr, &ds);
    bool done = false;
    if (known) {
	cmdPtr = AsCommand(Qor_FindCommand(interp, Qor_DStringValue(&ds),
		nullptr, 0));
	// Inline compilation is given up when the interpreter or the command's namespace forbids it,
	// or when execution traces are set on the command. In these cases, as for unknown commands, a
	// generic invocation is emitted that looks the command up at run time.
	if (cmdPtr != nullptr && cmdPtr->compileProc != nullptr
		&& !(iPtr->flags & DONT_COMPILE_CMDS_INLINE)
		&& !(cmdPtr->nsPtr->flags & NSF_NO_COMPILE)
		&& !(cmdPtr->flags & CMD_HAS_EXEC_TRACES)
		&& (!expand || (cmdPtr->flags & CMD_COMPILES_EXPANDED))) {
	    // State 0 means other code was emitted since the last command start, so a new
	    // INST_START_COMMAND is written. State 1 reuses the offset in lastStartCommand, unless the
	    // code is still empty. State 2 emits none and leaves startCmdOffset at -1.
	    int savedAtStart = envPtr->atCmdStart;
	    int startCmdOffset = -1;
	    if (savedAtStart == 0) {
		startCmdOffset = QorCurrentOffset(envPtr);
		QorEmitInstInt4Int4(INST_START_COMMAND, 0, 0, envPtr);
		// Emitting the instruction has just reset the state to 0, so it is put back to 1 for a
		// command that starts right behind it.
		envPtr->atCmdStart = 1;
	    } else if (savedAtStart == 1 && envPtr->codeNext > envPtr->codeStart) {
		startCmdOffset = envPtr->lastStartCommand;
	    }
	    if (QorAttemptCompileProc(interp, parsePtr, 1, cmdPtr, envPtr)
		    == QOR_OK) {
		if (startCmdOffset >= 0) {
		    unsigned char *p = envPtr->codeStart + startCmdOffset;
		    // The instruction holds its opcode at p, the distance to the next command at p + 1 and
		    // the number of commands starting there at p + 5. The count goes up for a command that
		    // shares the instruction too, while the distance is patched only by the command that
		    // emitted it: start 10 and end 31 give 21.
		    QorStoreInt4AtPtr(QorGetInt4AtPtr(p + 5) + 1, p + 5);
		    if (savedAtStart == 0) {
			QorStoreInt4AtPtr(QorCurrentOffset(envPtr) - startCmdOffset,
				p + 1);
		    }
		}
		done = true;
	    } else if (savedAtStart == 0) {
		/* Drop the startCommand emitted for the attempt. */
		envPtr->codeNext = envPtr->codeStart + startCmdOffset;
		// QorAttemptCompileProc went back to the state it found, in which the start instruction
		// was already emitted. Going back past that instruction restores the state 0 that held
		// before the attempt.
		envPtr->atCmdStart = 0;
	    }
	    if (savedAtStart == 0 && startCmdOffset >= 0 && done) {
		envPtr->lastStartCommand = startCmdOffset;
	    }
	}
    }
    if (!done) {
	Qor_Obj *nameObj = nullptr;
	if (known && tokenPtr->type != QOR_TOKEN_EXPAND_WORD) {
	    /* The command-name literal caches the lookup made here. */
	    nameObj = QorFetchLiteral(envPtr, QorRegisterLiteral(envPtr,
		    Qor_DStringValue(&ds), Qor_DStringLength(&ds), LIT_CMD_NAME));
	    // With the command already attached to the name, the first execution need not look it up
	    // again. A name that resolves to nothing yet is still compiled, since the command may be
	    // defined before the code runs.
	    if (cmdPtr != nullptr) {
		QorSetCmdNameObj(interp, nameObj, cmdPtr);
	    }
	}
	QorCompileInvocation(interp, tokenPtr, nameObj, parsePtr->numWords,
		envPtr);
    }
    Qor_DStringFree(&ds);
    // Taken before the closing pop is emitted; the pop is added to the length afterwards.
    // QorCompileScript relies on this when it removes the last pop and takes the byte off again.
    EnterCmdExtentData(envPtr, cmdIdx, CommandLength(parsePtr),
	    QorCurrentOffset(envPtr) - startCode);
    // A compiled command leaves exactly one value. Dropping it here keeps the stack level between
    // commands, and QorCompileScript later takes back the pop of the last one.
    QorEmitOpcode(INST_POP, envPtr);
    /* The pop belongs to the command's code. */
    envPtr->cmdMapPtr[cmdIdx].numCodeBytes++;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Aux-data types.
 */

namespace {

// Guards the type table, its count and the init flag, which are shared by all threads of the
// process.
pthread_mutex_t auxTypeLock = PTHREAD_MUTEX_INITIALIZER;
// Holds pointers to descriptors owned elsewhere, so a registered type must outlive the table. New
// names are accepted while a slot is free.
const AuxDataType *auxTypes[32];
int numAuxTypes = 0;
bool auxTypesInit = false;

// Makes a deep copy, so that the original and the duplicate can each be released with
// FreeForeachInfo. The outer block and the block of each variable list are separate allocations.
ClientData
DupForeachInfo(ClientData clientData)
{
    auto *srcPtr = static_cast<ForeachInfo *>(clientData);
    // The structure ends in an array, so its size is the offset of that array plus one pointer per
    // list; two lists with 8-byte pointers add 16 bytes. At least one element is reserved even for
    // an empty array.
    size_t size = offsetof(ForeachInfo, varLists)
	    + (size_t) (srcPtr->numLists > 0 ? srcPtr->numLists : 1) * sizeof(ForeachVarList *);
    auto *dupPtr = static_cast<ForeachInfo *>(Qor_Alloc((unsigned) size));
    dupPtr->numLists = srcPtr->numLists;
    dupPtr->firstValueTemp = srcPtr->firstValueTemp;
    dupPtr->loopCtTemp = srcPtr->loopCtTemp;
    for (int i = 0; i < srcPtr->numLists; i++) {
	ForeachVarList *s = srcPtr->varLists[i];
	size_t vsize = offsetof(ForeachVarList, varIndexes)
		+ (size_t) (s->numVars > 0 ? s->numVars : 1) * sizeof(int);
	auto *d = static_cast<ForeachVarList *>(Qor_Alloc((unsigned) vsize));
	// Copies the header and the trailing indices together. The source must have been allocated by
	// the same size rule, since one index is read even when numVars is 0.
	std::memcpy(d, s, vsize);
	dupPtr->varLists[i] = d;
    }
    return dupPtr;
}

void
FreeForeachInfo(ClientData clientData)
{
    auto *infoPtr = static_cast<ForeachInfo *>(clientData);
    for (int i = 0; i < infoPtr->numLists; i++) {
	Qor_Free(infoPtr->varLists[i]);
    }
    Qor_Free(infoPtr);
}

// The value lists sit in consecutive temporaries from firstValueTemp on. Two lists starting at
// slot 3 with the loop counter in slot 5 print as "data=[%v3, %v4], loop=%v5", followed by a line
// per list with the variables it assigns.
void
PrintForeachInfo(ClientData clientData, Qor_Obj *appendObj, ByteCode *,
	unsigned)
{
    auto *infoPtr = static_cast<ForeachInfo *>(clientData);
    Qor_AppendToObj(appendObj, "data=[", -1);
    for (int i = 0; i < infoPtr->numLists; i++) {
	if (i) {
	    Qor_AppendToObj(appendObj, ", ", -1);
	}
	Qor_AppendPrintfToObj(appendObj, "%%v%u",
		(unsigned) (infoPtr->firstValueTemp + i));
    }
    Qor_AppendPrintfToObj(appendObj, "], loop=%%v%u",
	    (unsigned) infoPtr->loopCtTemp);
    for (int i = 0; i < infoPtr->numLists; i++) {
	ForeachVarList *v = infoPtr->varLists[i];
	Qor_AppendPrintfToObj(appendObj, "\n\t\t it%%v%u\t[",
		(unsigned) (infoPtr->firstValueTemp + i));
	for (int j = 0; j < v->numVars; j++) {
	    if (j) {
		Qor_AppendToObj(appendObj, ", ", -1);
	    }
	    Qor_AppendPrintfToObj(appendObj, "%%v%u", (unsigned) v->varIndexes[j]);
	}
	Qor_AppendToObj(appendObj, "]", -1);
    }
}

ClientData
DupDictUpdateInfo(ClientData clientData)
{
    auto *srcPtr = static_cast<DictUpdateInfo *>(clientData);
    // The indices trail the header in the same block, so a single copy duplicates the whole item.
    // As room for one index is counted even for length 0, the source block needs that room as
    // well.
    size_t size = offsetof(DictUpdateInfo, varIndices)
	    + (size_t) (srcPtr->length > 0 ? srcPtr->length : 1) * sizeof(int);
    auto *dupPtr = static_cast<DictUpdateInfo *>(Qor_Alloc((unsigned) size));
    std::memcpy(dupPtr, srcPtr, size);
    return dupPtr;
}

/* Aux data made of one block. */
void
FreeBlockInfo(ClientData clientData)
{
    Qor_Free(clientData);
}

void
PrintDictUpdateInfo(ClientData clientData, Qor_Obj *appendObj, ByteCode *,
	unsigned)
{
    auto *infoPtr = static_cast<DictUpdateInfo *>(clientData);
    for (int i = 0; i < infoPtr->length; i++) {
	if (i) {
	    Qor_AppendToObj(appendObj, ", ", -1);
	}
	Qor_AppendPrintfToObj(appendObj, "%%v%u", (unsigned) infoPtr->varIndices[i]);
    }
}

// The hash table cannot be copied as bytes, so a new one is filled entry by entry. The values are
// plain jump offsets stored in pointer form; copying the pointer value is enough and nothing
// behind it is owned.
ClientData
DupJumptableInfo(ClientData clientData)
{
    auto *srcPtr = static_cast<JumptableInfo *>(clientData);
    auto *dupPtr = static_cast<JumptableInfo *>(Qor_Alloc(sizeof(JumptableInfo)));
    Qor_InitHashTable(&dupPtr->hashTable, QOR_STRING_KEYS);
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&srcPtr->hashTable, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	int isNew;
	Qor_HashEntry *newPtr = Qor_CreateHashEntry(&dupPtr->hashTable,
		static_cast<const char *>(Qor_GetHashKey(&srcPtr->hashTable, hPtr)),
		&isNew);
	Qor_SetHashValue(newPtr, Qor_GetHashValue(hPtr));
    }
    return dupPtr;
}

void
FreeJumptableInfo(ClientData clientData)
{
    auto *infoPtr = static_cast<JumptableInfo *>(clientData);
    Qor_DeleteHashTable(&infoPtr->hashTable);
    Qor_Free(infoPtr);
}

void
PrintJumptableInfo(ClientData clientData, Qor_Obj *appendObj, ByteCode *,
	unsigned pcOffset)
{
    auto *infoPtr = static_cast<JumptableInfo *>(clientData);
    Qor_HashSearch search;
    int i = 0;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&infoPtr->hashTable, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search), i++) {
	if (i) {
	    Qor_AppendToObj(appendObj, ", ", -1);
	    // Starts a new line after each group of four entries, to keep long tables readable.
	    if (i % 4 == 0) {
		Qor_AppendToObj(appendObj, "\n\t\t", -1);
	    }
	}
	// Targets are stored relative to the instruction that uses the table, so a copied table stays
	// correct as it is. For an instruction at pc 20, a stored offset of 15 is shown as pc 35.
	int offset = (int) reinterpret_cast<intptr_t>(Qor_GetHashValue(hPtr));
	Qor_AppendPrintfToObj(appendObj, "\"%s\"->pc %d",
		static_cast<const char *>(Qor_GetHashKey(&infoPtr->hashTable, hPtr)),
		(int) pcOffset + offset);
    }
}

ClientData
DupNumExprInfo(ClientData clientData)
{
    auto *srcPtr = static_cast<NumExprInfo *>(clientData);
    // Header and steps form one block whose size depends on the step count. The same layout lets
    // FreeBlockInfo release the item with a single free.
    std::size_t size = QorNumExprInfoSize(srcPtr->numSteps);
    void *dupPtr = Qor_Alloc((unsigned) size);
    std::memcpy(dupPtr, srcPtr, size);
    return dupPtr;
}

void
PrintNumExprInfo(ClientData clientData, Qor_Obj *appendObj, ByteCode *,
	unsigned)
{
    // Indexed by step.op, so the order must match the NX_ operation codes. A new operation needs
    // its name at the same position, or the listing shows the wrong operator or reads past the
    // array.
    static const char *const names[] = {
	"local", "int", "double", "+", "-", "*", "/", "%", "<", ">", "<=",
	">=", "==", "!=", "&&", "||", "!", "neg", "~", "&", "|", "^"
    };
    auto *infoPtr = static_cast<NumExprInfo *>(clientData);
    for (int i = 0; i < infoPtr->numSteps; i++) {
	const NumExprStep &step = infoPtr->steps[i];
	if (i) {
	    Qor_AppendToObj(appendObj, " ", 1);
	}
	switch (step.op) {
	case NX_LOCAL:
	    Qor_AppendPrintfToObj(appendObj, "%%v%d", infoPtr->regSlots[step.reg]);
	    break;
	case NX_INT:
	    Qor_AppendPrintfToObj(appendObj, "%" PRId64, step.i);
	    break;
	case NX_DOUBLE: {
	    char buf[40];
	    // Seventeen significant digits are enough to tell any two doubles apart.
	    std::snprintf(buf, sizeof buf, "%.17g", step.d);
	    Qor_AppendToObj(appendObj, buf, -1);
	    // A whole number such as 2 prints as "2" and would look like an integer step, so it
	    // becomes "2.0". A point or an exponent already marks a double, and the letters n and i
	    // catch "nan" and "inf".
	    if (std::strpbrk(buf, ".eni") == nullptr) {
		Qor_AppendToObj(appendObj, ".0", 2);
	    }
	    break;
	}
	default:
	    Qor_AppendToObj(appendObj, names[step.op], -1);
	    break;
	}
    }
}

}  // namespace

const AuxDataType qorNumExprInfoType = {
    "NumExprInfo", DupNumExprInfo, FreeBlockInfo, PrintNumExprInfo, nullptr
};
const AuxDataType qorForeachInfoType = {
    "ForeachInfo", DupForeachInfo, FreeForeachInfo, PrintForeachInfo, nullptr
};
const AuxDataType qorDictUpdateInfoType = {
    "DictUpdateInfo", DupDictUpdateInfo, FreeBlockInfo,
    PrintDictUpdateInfo, nullptr
};
const AuxDataType qorJumptableInfoType = {
    "JumptableInfo", DupJumptableInfo, FreeJumptableInfo, PrintJumptableInfo,
    nullptr
};

// A type with a known name replaces the earlier one in its slot, so that name lookups find a
// single entry. A new name is appended while there is room.
void
QorRegisterAuxDataType(const AuxDataType *typePtr)
{
    pthread_mutex_lock(&auxTypeLock);
    bool found = false;
    for (int i = 0; i < numAuxTypes; i++) {
	if (std::strcmp(auxTypes[i]->name, typePtr->name) == 0) {
	    auxTypes[i] = typePtr;
	    found = true;
	}
    }
    if (!found && numAuxTypes < (int) (sizeof(auxTypes) / sizeof(auxTypes[0]))) {
	auxTypes[numAuxTypes++] = typePtr;
    }
    pthread_mutex_unlock(&auxTypeLock);
}

void
QorInitAuxDataTypeTable(void)
{
    pthread_mutex_lock(&auxTypeLock);
    bool first = !auxTypesInit;
    auxTypesInit = true;
    // The lock is released before the built-in types are registered, because
    // QorRegisterAuxDataType takes it itself and one thread may not lock this mutex twice. The
    // flag was set under the lock, so only one caller sees first as true.
    pthread_mutex_unlock(&auxTypeLock);
    if (first) {
	QorRegisterAuxDataType(&qorForeachInfoType);
	QorRegisterAuxDataType(&qorDictUpdateInfoType);
	QorRegisterAuxDataType(&qorJumptableInfoType);
	QorRegisterAuxDataType(&qorNumExprInfoType);
    }
}

void
QorFinalizeAuxDataTypeTable(void)
{
    pthread_mutex_lock(&auxTypeLock);
    // The old pointers stay in the array but are out of reach once the count is 0. Clearing the
    // flag lets a later QorInitAuxDataTypeTable register the built-in types again.
    numAuxTypes = 0;
    auxTypesInit = false;
    pthread_mutex_unlock(&auxTypeLock);
}

// Fills the table on first use, so callers need no setup of their own. Returns null for a name
// that is not registered.
const AuxDataType *
QorGetAuxDataType(const char *name)
{
    QorInitAuxDataTypeTable();
    const AuxDataType *result = nullptr;
    pthread_mutex_lock(&auxTypeLock);
    for (int i = 0; i < numAuxTypes; i++) {
	if (std::strcmp(auxTypes[i]->name, name) == 0) {
	    result = auxTypes[i];
	}
    }
    pthread_mutex_unlock(&auxTypeLock);
    return result;
}

// The environment takes over clientData. It is released through the type's freeProc if the
// compilation is dropped or rolled back, or it moves into the finished unit. The returned index is
// what instructions carry as their aux operand.
int
QorCreateAuxData(ClientData clientData, const AuxDataType *typePtr,
	CompileEnv *envPtr)
{
    if (envPtr->auxDataArrayNext >= envPtr->auxDataArrayEnd) {
	GrowArray(envPtr->auxDataArrayPtr, envPtr->auxDataArrayNext,
		envPtr->auxDataArrayEnd, envPtr->mallocedAuxDataArray,
		envPtr->auxDataArrayNext + 1);
    }
    int index = envPtr->auxDataArrayNext++;
    envPtr->auxDataArrayPtr[index].type = typePtr;
    envPtr->auxDataArrayPtr[index].clientData = clientData;
    return index;
}

/* ---------------------------------------------------------------------
 * Compile environments.
 */

void
QorInitCompileEnv(Qor_Interp *interp, CompileEnv *envPtr, const char *string,
	int numBytes, const CmdFrame *invokerPtr, int word)
{
    Interp *iPtr = I(interp);
    if (iPtr->literalTable == nullptr) {
	Qor_Panic("QorInitCompileEnv: interpreter has no literal table");
    }
    envPtr->iPtr = iPtr;
    envPtr->source = string;
    envPtr->numSrcBytes = numBytes;
    // The pending procedure is consumed here. If it stayed set, an environment opened for some
    // other script while this one is compiled would add its variables to the wrong procedure.
    envPtr->procPtr = pendingProc;
    pendingProc = nullptr;
    envPtr->numCommands = 0;
    envPtr->exceptDepth = 0;
    envPtr->maxExceptDepth = 0;
    envPtr->currStackDepth = 0;
    envPtr->maxStackDepth = 0;
    QorInitLocalLiteralTable(envPtr);
    // Each growing array starts in space embedded in the environment, with its flag saying that
    // nothing is on the heap yet. Since these pointers refer to the structure itself, an
    // environment must not be copied or moved once it is initialized.
    envPtr->literalArrayPtr = envPtr->staticLiteralSpace;
    envPtr->literalArrayNext = 0;
    envPtr->literalArrayEnd = COMPILEENV_INIT_NUM_OBJECTS;
    envPtr->mallocedLiteralArray = false;
    envPtr->codeStart = envPtr->staticCodeSpace;
    envPtr->codeNext = envPtr->codeStart;
    envPtr->codeEnd = envPtr->codeStart + COMPILEENV_INIT_CODE_BYTES;
    envPtr->mallocedCodeArray = false;
    envPtr->exceptArrayPtr = envPtr->staticExceptArraySpace;
    envPtr->exceptAuxArrayPtr = envPtr->staticExAuxArraySpace;
    envPtr->exceptArrayNext = 0;
    envPtr->exceptArrayEnd = COMPILEENV_INIT_EXCEPT_RANGES;
    envPtr->mallocedExceptArray = false;
    envPtr->cmdMapPtr = envPtr->staticCmdMapSpace;
    envPtr->cmdMapEnd = COMPILEENV_INIT_CMD_MAP_SIZE;
    envPtr->mallocedCmdMap = false;
    envPtr->auxDataArrayPtr = envPtr->staticAuxDataArraySpace;
    envPtr->auxDataArrayNext = 0;
    envPtr->auxDataArrayEnd = COMPILEENV_INIT_AUX_DATA_SIZE;
    envPtr->mallocedAuxDataArray = false;
    envPtr->clNext = nullptr;
    envPtr->outerSource = string;
    // The first command starts at the first byte of the code, so no start instruction is needed in
    // front of it.
    envPtr->atCmdStart = 1;
    envPtr->expandCount = 0;
    envPtr->lastStartCommand = -1;
    envPtr->lastCmdNameLiteral = -1;
    envPtr->locPath = nullptr;
    // A line recorded in the calling frame is the best source, but only if the word index is in
    // range and the line is known, which means not negative. If that fails, the line is worked out
    // from the caller's bytecode, and after that the count starts at 1.
    if (invokerPtr != nullptr && word >= 0 && word < invokerPtr->nline
	    && invokerPtr->line != nullptr && invokerPtr->line[word] >= 0) {
	envPtr->line = invokerPtr->line[word];
	envPtr->locType = invokerPtr->type;
	if (envPtr->locType != QOR_LOCATION_SOURCE) {
	    envPtr->locType = QOR_LOCATION_BC;
	} else {
	    // Borrowed here without a reference of its own; QorInitByteCodeObj takes one when the path
	    // goes into a unit.
	    envPtr->locPath = invokerPtr->data.eval.path;
	}
    } else if (int wordLine; QorWordLineFromBC(invokerPtr, word, &wordLine,
	    &envPtr->locPath)) {
	/* A script word of a command invoked from compiled code. */
	envPtr->line = wordLine;
	envPtr->locType = QOR_LOCATION_SOURCE;
    } else {
	envPtr->line = 1;
	if (envPtr->procPtr != nullptr) {
	    envPtr->locType = QOR_LOCATION_PROC;
	} else if (iPtr->evalFlags & QOR_EVAL_FILE) {
	    // The flag is used up by the first compilation that reaches this point, which ties that
	    // script to the file name. Scripts compiled afterwards from inside it no longer see the
	    // flag and are not taken for the file itself.
	    iPtr->evalFlags &= ~QOR_EVAL_FILE;
	    envPtr->locType = QOR_LOCATION_SOURCE;
	    envPtr->locPath = iPtr->scriptFile;
	} else {
	    envPtr->locType = QOR_LOCATION_BC;
	}
    }
    // Compilation advances line as it goes, so the starting value is kept apart. It becomes the
    // unit's locLine, from which lines are counted at run time.
    envPtr->startLine = envPtr->line;
    envPtr->initialized = 1;
}

// Serves both for dropped compilations and after a unit was built. QorInitByteCodeObj sets the
// literal and aux counts to 0 when it takes their contents over, so those loops then find nothing
// and no item is released twice.
void
QorFreeCompileEnv(CompileEnv *envPtr)
{
    if (envPtr->mallocedCodeArray) {
	Qor_Free(envPtr->codeStart);
    }
    /* Literals not moved into a unit go back to the interpreter table. */
    for (int i = 0; i < envPtr->literalArrayNext; i++) {
	Qor_Obj *objPtr = envPtr->literalArrayPtr[i].objPtr;
	if (objPtr == nullptr) {
	    continue;
	}
	// The mark -2 stands for a literal held by an ordinary reference rather than through the
	// interpreter's table, so it must be given back in the ordinary way.
	if (envPtr->literalArrayPtr[i].nextIndex == -2) {
	    Qor_DecrRefCount(objPtr);
	} else {
	    QorReleaseLiteral(P(envPtr->iPtr), objPtr);
	}
    }
    QorFreeLocalLiteralTable(envPtr);
    if (envPtr->mallocedLiteralArray) {
	Qor_Free(envPtr->literalArrayPtr);
    }
    // Loops that were finalized have already given up their target lists. This catches the ranges
    // left open when a compilation was dropped.
    for (int i = 0; i < envPtr->exceptArrayNext; i++) {
	Qor_Free(envPtr->exceptAuxArrayPtr[i].breakTargets);
	Qor_Free(envPtr->exceptAuxArrayPtr[i].continueTargets);
    }
    if (envPtr->mallocedExceptArray) {
	Qor_Free(envPtr->exceptArrayPtr);
	Qor_Free(envPtr->exceptAuxArrayPtr);
    }
    if (envPtr->mallocedCmdMap) {
	Qor_Free(envPtr->cmdMapPtr);
    }
    /* Aux items not moved into a unit are freed by their type. */
    for (int i = 0; i < envPtr->auxDataArrayNext; i++) {
	AuxData *auxPtr = &envPtr->auxDataArrayPtr[i];
	if (auxPtr->type != nullptr && auxPtr->type->freeProc != nullptr) {
	    auxPtr->type->freeProc(auxPtr->clientData);
	}
    }
    if (envPtr->mallocedAuxDataArray) {
	Qor_Free(envPtr->auxDataArrayPtr);
    }
    envPtr->initialized = 0;
}

// The environment holds three pointers into the code array, so the position and the end are
// carried over as offsets and rebuilt on the new block. Other pointers into the old code are
// invalid afterwards.
void
QorExpandCodeArray(CompileEnv *envPtr)
{
    int used = QorCurrentOffset(envPtr);
    int end = (int) (envPtr->codeEnd - envPtr->codeStart);
    bool malloced = envPtr->mallocedCodeArray;
    GrowArray(envPtr->codeStart, used, end, malloced, end + 1);
    envPtr->mallocedCodeArray = malloced;
    envPtr->codeNext = envPtr->codeStart + used;
    envPtr->codeEnd = envPtr->codeStart + end;
}

/* ---------------------------------------------------------------------
 * Emission.
 */

void
QorEmitOpcode(int op, CompileEnv *envPtr)
{
    // The emitters share one order: reserve room for the whole instruction, write the bytes, then
    // update the state. Reserving first means that an instruction is not split by a move of the
    // array.
    EnsureCode(envPtr, 1);
    Put1(envPtr, op);
    AfterEmit(envPtr, op, 0);
}

void
QorEmitInstInt1(int op, int operand, CompileEnv *envPtr)
{
    EnsureCode(envPtr, 2);
    Put1(envPtr, op);
    Put1(envPtr, operand);
    AfterEmit(envPtr, op, operand);
}

void
QorEmitInstInt4(int op, int operand, CompileEnv *envPtr)
{
    EnsureCode(envPtr, 5);
    Put1(envPtr, op);
    Put4(envPtr, operand);
    AfterEmit(envPtr, op, operand);
}

void
QorEmitInstInt1Int4(int op, int op1, int op2, CompileEnv *envPtr)
{
    EnsureCode(envPtr, 6);
    Put1(envPtr, op);
    Put1(envPtr, op1);
    Put4(envPtr, op2);
    // Only the first operand can feed a variable stack effect; the second is plain data. The
    // two-operand emitters below follow the same rule.
    AfterEmit(envPtr, op, op1);
}

void
QorEmitInstInt1Int1(int op, int op1, int op2, CompileEnv *envPtr)
{
    EnsureCode(envPtr, 3);
    Put1(envPtr, op);
    Put1(envPtr, op1);
    Put1(envPtr, op2);
    AfterEmit(envPtr, op, op1);
}

void
QorEmitInstInt4Int4(int op, int op1, int op2, CompileEnv *envPtr)
{
    EnsureCode(envPtr, 9);
    Put1(envPtr, op);
    Put4(envPtr, op1);
    Put4(envPtr, op2);
    AfterEmit(envPtr, op, op1);
}

void
QorEmitInstInt4Int1(int op, int op1, int op2, CompileEnv *envPtr)
{
    EnsureCode(envPtr, 6);
    Put1(envPtr, op);
    Put4(envPtr, op1);
    Put1(envPtr, op2);
    AfterEmit(envPtr, op, op1);
}

void
QorEmitPush(int litIndex, CompileEnv *envPtr)
{
    // Indices up to 255 fit the one-byte operand and give a two-byte instruction; from 256 on the
    // five-byte form is needed.
    if (litIndex < 256) {
	QorEmitInstInt1(INST_PUSH1, litIndex, envPtr);
    } else {
	QorEmitInstInt4(INST_PUSH4, litIndex, envPtr);
    }
}

void
QorPushLiteral(CompileEnv *envPtr, const char *bytes, int length)
{
    QorEmitPush(QorRegisterLiteral(envPtr, bytes, length, 0), envPtr);
}

void
QorEmitLocalOp(int op1Byte, int op4Byte, int slot, CompileEnv *envPtr)
{
    // The slot must not be negative: -1 would pass this test and be written as the byte 255.
    // Callers therefore branch on the result of QorFindCompiledLocal first.
    if (slot < 256) {
	QorEmitInstInt1(op1Byte, slot, envPtr);
    } else {
	QorEmitInstInt4(op4Byte, slot, envPtr);
    }
}

bool
QorWordKnownAtCompileTime(const Qor_Token *tokenPtr, Qor_DString *dsPtr)
{
    // A given string receives the text in addition to what it already holds, so the caller must
    // start with an empty one to get the word alone. Without a string the text goes to a scratch
    // buffer and only the answer is kept.
    if (dsPtr != nullptr) {
	return WordText(tokenPtr, dsPtr);
    }
    Qor_DString ds;
    Qor_DStringInit(&ds);
    bool known = WordText(tokenPtr, &ds);
    Qor_DStringFree(&ds);
    return known;
}

/* ---------------------------------------------------------------------
 * Jumps.
 */

void
QorInitJumpFixupArray(JumpFixupArray *fixupArrayPtr)
{
    fixupArrayPtr->fixup = fixupArrayPtr->staticFixupSpace;
    fixupArrayPtr->next = 0;
    // This is the index of the last slot and not a capacity, so 9 stands for ten entries.
    fixupArrayPtr->end = 9;
    fixupArrayPtr->mallocedArray = false;
}

void
QorExpandJumpFixupArray(JumpFixupArray *fixupArrayPtr)
{
    // GrowArray works with capacities, so the last index is turned into one and back. From 9 this
    // gives capacity 10, which doubles to 20, and the new last index is 19.
    int end = fixupArrayPtr->end + 1;
    GrowArray(fixupArrayPtr->fixup, fixupArrayPtr->next, end,
	    fixupArrayPtr->mallocedArray, end + 1);
    fixupArrayPtr->end = end - 1;
}

void
QorFreeJumpFixupArray(JumpFixupArray *fixupArrayPtr)
{
    if (fixupArrayPtr->mallocedArray) {
	Qor_Free(fixupArrayPtr->fixup);
    }
}

// Emits the short form with an empty distance and records where it stands. The next free command
// and range indices are saved as well, because they separate the entries that begin after the jump
// from those that may enclose it when the code has to be shifted.
void
QorEmitForwardJump(CompileEnv *envPtr, QorJumpType jumpType,
	JumpFixup *jumpFixupPtr)
{
    jumpFixupPtr->jumpType = jumpType;
    jumpFixupPtr->codeOffset = (unsigned) QorCurrentOffset(envPtr);
    jumpFixupPtr->cmdIndex = envPtr->numCommands;
    jumpFixupPtr->exceptIndex = envPtr->exceptArrayNext;
    int op = (jumpType == QOR_UNCONDITIONAL_JUMP) ? INST_JUMP1
	    : (jumpType == QOR_TRUE_JUMP) ? INST_JUMP_TRUE1 : INST_JUMP_FALSE1;
    QorEmitInstInt1(op, 0, envPtr);
}

// Returns 1 if the jump was widened, in which case the code behind it has moved by 3 bytes and
// offsets the caller saved from that part must be adjusted. Distances already stored in
// instructions are not changed here, so a jump that spans this one has to be patched after it.
int
QorFixupForwardJump(CompileEnv *envPtr, JumpFixup *jumpFixupPtr, int jumpDist,
	int distThreshold)
{
    unsigned char *jumpPc = envPtr->codeStart + jumpFixupPtr->codeOffset;
    if (jumpDist <= distThreshold) {
	QorStoreInt1AtPtr(jumpDist, jumpPc + 1);
	return 0;
    }
    /* Widen to the 5-byte form: move the code after the jump down 3 bytes. */
    EnsureCode(envPtr, 3);
    // Reserving room may have moved the code array, so the address is taken again from the offset.
    jumpPc = envPtr->codeStart + jumpFixupPtr->codeOffset;
    unsigned char *after = jumpPc + 2;
    // Source and destination overlap, hence memmove. The three bytes opened up turn the one-byte
    // operand into a four-byte one.
    std::memmove(after + 3, after, (size_t) (envPtr->codeNext - after));
    envPtr->codeNext += 3;
    // The target lies behind the jump and has moved too: a distance of 200 is stored as 203.
    jumpDist += 3;
    int op = (jumpFixupPtr->jumpType == QOR_UNCONDITIONAL_JUMP) ? INST_JUMP4
	    : (jumpFixupPtr->jumpType == QOR_TRUE_JUMP) ? INST_JUMP_TRUE4
	    : INST_JUMP_FALSE4;
    *jumpPc = (unsigned char) op;
    QorStoreInt4AtPtr(jumpDist, jumpPc + 1);
    // The first byte after the old two-byte jump. Offsets at or beyond it have moved by 3, those
    // below have not, and an unset offset of -1 stays as it is because it is below any limit.
    int limit = (int) jumpFixupPtr->codeOffset + 2;
    for (int i = jumpFixupPtr->cmdIndex; i < envPtr->numCommands; i++) {
	if (envPtr->cmdMapPtr[i].codeOffset >= limit) {
	    envPtr->cmdMapPtr[i].codeOffset += 3;
	} else if (envPtr->cmdMapPtr[i].numCodeBytes >= 0) {
	    envPtr->cmdMapPtr[i].numCodeBytes += 3;
	}
    }
    // Commands that began before the jump grow if they are finished and cover it. With a jump at
    // 40 the limit is 42, and a command at 30 with 12 bytes ends at 42, beyond 40, so its length
    // becomes 15. An open command still has length -1 and is measured later, with the wider code
    // included.
    for (int i = 0; i < envPtr->numCommands && i < jumpFixupPtr->cmdIndex; i++) {
	CmdLocation *c = &envPtr->cmdMapPtr[i];
	if (c->codeOffset < limit && c->numCodeBytes >= 0
		&& c->codeOffset + c->numCodeBytes > limit - 2) {
	    c->numCodeBytes += 3;
	}
    }
    if (envPtr->lastStartCommand >= limit) {
	envPtr->lastStartCommand += 3;
    }
    for (int i = jumpFixupPtr->exceptIndex; i < envPtr->exceptArrayNext; i++) {
	ExceptionRange *r = &envPtr->exceptArrayPtr[i];
	ExceptionAux *a = &envPtr->exceptAuxArrayPtr[i];
	if (r->codeOffset >= limit) {
	    r->codeOffset += 3;
	} else if (r->numCodeBytes >= 0) {
	    r->numCodeBytes += 3;
	}
	if (r->breakOffset >= limit) {
	    r->breakOffset += 3;
	}
	if (r->continueOffset >= limit) {
	    r->continueOffset += 3;
	}
	if (r->catchOffset >= limit) {
	    r->catchOffset += 3;
	}
	// The recorded break and continue sites are positions of placeholder jumps in the code. They
	// must move along, or QorFinalizeLoopExceptionRange would patch the wrong bytes.
	for (int k = 0; k < a->numBreakTargets; k++) {
	    if (a->breakTargets[k] >= limit) {
		a->breakTargets[k] += 3;
	    }
	}
	for (int k = 0; k < a->numContinueTargets; k++) {
	    if (a->continueTargets[k] >= limit) {
		a->continueTargets[k] += 3;
	    }
	}
    }
    for (int i = 0; i < jumpFixupPtr->exceptIndex && i < envPtr->exceptArrayNext; i++) {
	/* Enclosing ranges still open grow with the code. */
	ExceptionRange *r = &envPtr->exceptArrayPtr[i];
	ExceptionAux *a = &envPtr->exceptAuxArrayPtr[i];
	// A closed range that covers the jump gets the 3 bytes. An open one has length -1 and needs no
	// change, since its length is set when it ends.
	if (r->numCodeBytes >= 0 && r->codeOffset < limit
		&& r->codeOffset + r->numCodeBytes > limit - 2) {
	    r->numCodeBytes += 3;
	}
	for (int k = 0; k < a->numBreakTargets; k++) {
	    if (a->breakTargets[k] >= limit) {
		a->breakTargets[k] += 3;
	    }
	}
	for (int k = 0; k < a->numContinueTargets; k++) {
	    if (a->continueTargets[k] >= limit) {
		a->continueTargets[k] += 3;
	    }
	}
    }
    return 1;
}

int
QorFixupForwardJumpToHere(CompileEnv *envPtr, JumpFixup *jumpFixupPtr)
{
    // 127 is the largest forward distance a signed byte can hold. The target is the current end of
    // the code, so this must be called before the target's first instruction is emitted.
    return QorFixupForwardJump(envPtr, jumpFixupPtr,
	    QorCurrentOffset(envPtr) - (int) jumpFixupPtr->codeOffset, 127);
}

// The target is already emitted, so the distance is known and the right form can be chosen at
// once, with no later patch. From offset 300 a target at 172 is -128 and takes the short form,
// while 171 gives -129 and needs the long one.
void
QorEmitBackwardJump(CompileEnv *envPtr, QorJumpType jumpType, int targetOffset)
{
    int dist = targetOffset - QorCurrentOffset(envPtr);
    if (dist >= -128) {
	int op = (jumpType == QOR_UNCONDITIONAL_JUMP) ? INST_JUMP1
		: (jumpType == QOR_TRUE_JUMP) ? INST_JUMP_TRUE1 : INST_JUMP_FALSE1;
	QorEmitInstInt1(op, dist, envPtr);
    } else {
	int op = (jumpType == QOR_UNCONDITIONAL_JUMP) ? INST_JUMP4
		: (jumpType == QOR_TRUE_JUMP) ? INST_JUMP_TRUE4 : INST_JUMP_FALSE4;
	QorEmitInstInt4(op, dist, envPtr);
    }
}

/* ---------------------------------------------------------------------
 * Exception ranges.
 */

int
QorCreateExceptRange(int type, CompileEnv *envPtr)
{
    int index = envPtr->exceptArrayNext;
    if (index >= envPtr->exceptArrayEnd) {
	int end = envPtr->exceptArrayEnd;
	bool malloced = envPtr->mallocedExceptArray;
	GrowArray(envPtr->exceptArrayPtr, index, end, malloced, index + 1);
	// The range array and its aux array are parallel and must end up with the same capacity. The
	// first call has already changed the local end and malloced values, so both are reset for the
	// second one; otherwise it would double twice and free embedded space.
	end = envPtr->exceptArrayEnd;
	malloced = envPtr->mallocedExceptArray;
	GrowArray(envPtr->exceptAuxArrayPtr, index, end, malloced, index + 1);
	envPtr->exceptArrayEnd = end;
	envPtr->mallocedExceptArray = true;
    }
    envPtr->exceptArrayNext++;
    ExceptionRange *r = &envPtr->exceptArrayPtr[index];
    r->type = type;
    // The range is one level deeper than the current depth, but exceptDepth itself is left alone;
    // opening and closing levels is up to the caller.
    r->nestingLevel = envPtr->exceptDepth + 1;
    // Unset offsets are -1. A range without a code offset is not considered by
    // QorGetInnermostExceptionRange, so it can be created before its body begins.
    r->codeOffset = -1;
    r->numCodeBytes = -1;
    r->breakOffset = -1;
    r->continueOffset = -1;
    r->catchOffset = -1;
    ExceptionAux *a = &envPtr->exceptAuxArrayPtr[index];
    a->supportsContinue = 1;
    // Stack depth and open expansions at this moment are what a break or continue has to return
    // to, so a range must be created before the loop body pushes anything.
    a->stackDepth = envPtr->currStackDepth;
    a->expandDepth = envPtr->expandCount;
    a->expandTargetDepth = -1;
    a->numBreakTargets = 0;
    a->breakTargets = nullptr;
    a->allocBreakTargets = 0;
    a->numContinueTargets = 0;
    a->continueTargets = nullptr;
    a->allocContinueTargets = 0;
    return index;
}

ExceptionRange *
QorGetInnermostExceptionRange(CompileEnv *envPtr, int returnCode,
	ExceptionAux **auxPtrPtr)
{
    int pc = QorCurrentOffset(envPtr);
    // Inner ranges are created after the ones around them, so the first match from the end is the
    // innermost. Ranges not yet begun, and ranges that end at or before the current position, do
    // not count.
    for (int i = envPtr->exceptArrayNext - 1; i >= 0; i--) {
	ExceptionRange *r = &envPtr->exceptArrayPtr[i];
	if (r->codeOffset < 0 || r->codeOffset > pc) {
	    continue;
	}
	if (r->numCodeBytes >= 0 && r->codeOffset + r->numCodeBytes <= pc) {
	    continue;
	}
	// A loop range can be marked as not taking continue; the search then goes on to the next range
	// outward. Break still stops at it.
	if (returnCode == QOR_CONTINUE && r->type == LOOP_RANGE
		&& !envPtr->exceptAuxArrayPtr[i].supportsContinue) {
	    continue;
	}
	if (auxPtrPtr != nullptr) {
	    *auxPtrPtr = &envPtr->exceptAuxArrayPtr[i];
	}
	return r;
    }
    // Nothing encloses the current position, so the caller cannot turn the break or continue into
    // a jump.
    return nullptr;
}

namespace {

void
AddFixup(int *&arrayPtr, int &num, int &alloc, int offset)
{
    if (num >= alloc) {
	// Starting from an empty list the capacity goes 0, 2, 6, 14. The added 2 gets the growth
	// going, since doubling 0 would stay at 0.
	alloc = alloc * 2 + 2;
	arrayPtr = static_cast<int *>(Qor_Realloc(arrayPtr,
		(unsigned) alloc * sizeof(int)));
    }
    arrayPtr[num++] = offset;
}

ExceptionRange *
RangeOfAux(CompileEnv *envPtr, ExceptionAux *auxPtr)
{
    // Works because both arrays use the same index. The pointer must be into the current aux
    // array, so one obtained before another range was created may no longer be valid.
    return &envPtr->exceptArrayPtr[auxPtr - envPtr->exceptAuxArrayPtr];
}

}  // namespace

// Writes a long jump with an empty distance and notes its position; QorFinalizeLoopExceptionRange
// fills it in when the loop's end is known. The five bytes are fixed from the start, so patching
// moves no code.
void
QorAddLoopBreakFixup(CompileEnv *envPtr, ExceptionAux *auxPtr)
{
    if (RangeOfAux(envPtr, auxPtr)->type != LOOP_RANGE) {
	Qor_Panic("trying to add 'break' fixup to full exception range");
    }
    AddFixup(auxPtr->breakTargets, auxPtr->numBreakTargets,
	    auxPtr->allocBreakTargets, QorCurrentOffset(envPtr));
    QorEmitInstInt4(INST_JUMP4, 0, envPtr);
}

// Works like the break variant. The five bytes also leave room to replace the jump by another
// instruction if the loop turns out to have no continue target.
void
QorAddLoopContinueFixup(CompileEnv *envPtr, ExceptionAux *auxPtr)
{
    if (RangeOfAux(envPtr, auxPtr)->type != LOOP_RANGE) {
	Qor_Panic("trying to add 'continue' fixup to full exception range");
    }
    AddFixup(auxPtr->continueTargets, auxPtr->numContinueTargets,
	    auxPtr->allocContinueTargets, QorCurrentOffset(envPtr));
    QorEmitInstInt4(INST_JUMP4, 0, envPtr);
}

void
QorCleanupStackForBreakContinue(CompileEnv *envPtr, ExceptionAux *auxPtr)
{
    // The pops emitted here run just before the jump out of the loop. Code compiled after that
    // jump is not reached through them, so the depth is put back at the end, as if nothing had
    // been popped.
    int savedDepth = envPtr->currStackDepth;
    // Expansions opened since the range was created are dropped first, innermost first, since
    // their words may still lie on the stack.
    int toPop = envPtr->expandCount - auxPtr->expandDepth;
    while (toPop-- > 0) {
	QorEmitOpcode(INST_EXPAND_DROP, envPtr);
    }
    toPop = (auxPtr->expandTargetDepth >= 0 ? auxPtr->expandTargetDepth
	    : auxPtr->stackDepth);
    // With a current depth of 5 and a range depth of 2, three pops are emitted. A set
    // expandTargetDepth takes the place of the range's own depth.
    toPop = envPtr->currStackDepth - toPop;
    while (toPop-- > 0) {
	QorEmitOpcode(INST_POP, envPtr);
    }
    envPtr->currStackDepth = savedDepth;
}

// Must run after the break offset, and the continue offset if the loop has one, have been set. It
// rewrites the placeholder jumps and empties the site lists, so the sites are patched once.
void
QorFinalizeLoopExceptionRange(CompileEnv *envPtr, int range)
{
    ExceptionRange *r = &envPtr->exceptArrayPtr[range];
    ExceptionAux *a = &envPtr->exceptAuxArrayPtr[range];
    if (r->type != LOOP_RANGE) {
	Qor_Panic("trying to finalize a loop exception range");
    }
    for (int i = 0; i < a->numBreakTargets; i++) {
	unsigned char *site = envPtr->codeStart + a->breakTargets[i];
	*site = INST_JUMP4;
	// Jump distances count from the first byte of the jump: a site at 30 and a break offset of 80
	// store 50.
	QorStoreInt4AtPtr(r->breakOffset - a->breakTargets[i], site + 1);
    }
    for (int i = 0; i < a->numContinueTargets; i++) {
	unsigned char *site = envPtr->codeStart + a->continueTargets[i];
	if (r->continueOffset < 0) {
	    // Without a continue target the exception is raised at run time instead. That instruction
	    // is a single byte, so four no-ops fill the rest of the placeholder and keep later offsets
	    // valid.
	    site[0] = INST_CONTINUE;
	    site[1] = site[2] = site[3] = site[4] = INST_NOP;
	} else {
	    site[0] = INST_JUMP4;
	    QorStoreInt4AtPtr(r->continueOffset - a->continueTargets[i], site + 1);
	}
    }
    Qor_Free(a->breakTargets);
    a->breakTargets = nullptr;
    a->numBreakTargets = a->allocBreakTargets = 0;
    Qor_Free(a->continueTargets);
    a->continueTargets = nullptr;
    a->numContinueTargets = a->allocContinueTargets = 0;
}

/* ---------------------------------------------------------------------
 * Locals.
 */

int
QorFindCompiledLocal(const char *name, int nameBytes, int create,
	CompileEnv *envPtr)
{
    Proc *procPtr = envPtr->procPtr;
    if (procPtr == nullptr) {
	/* Code compiled inside a running procedure frame sees its slots. */
	CallFrame *framePtr = envPtr->iPtr->varFrame;
	// Outside a procedure compilation no slot can be added, so the lookup is limited to the names
	// the running frame already has. Code that uses such slots depends on this frame's cache,
	// which is why QorCompileObj ties the unit to it.
	if (name == nullptr || framePtr == nullptr
		|| !(framePtr->frameFlags & CF_PROC)
		|| framePtr->localCache == nullptr) {
	    return -1;
	}
	LocalCache *cachePtr = framePtr->localCache;
	Qor_Obj **names = QorLocalNames(cachePtr);
	for (int i = 0; i < cachePtr->numVars; i++) {
	    if (names[i] != nullptr) {
		int len;
		const char *s = Qor_GetStringFromObj(names[i], &len);
		if (len == nameBytes && std::memcmp(s, name, (size_t) len) == 0) {
		    return i;
		}
	    }
	}
	return -1;
    }
    if (name != nullptr) {
	int i = 0;
	for (CompiledLocal *localPtr = procPtr->firstLocalPtr; localPtr != nullptr;
		localPtr = localPtr->nextPtr, i++) {
	    // Temporaries have no usable name and must not be matched; an empty variable name would
	    // otherwise hit one of them.
	    if (!(localPtr->flags & VF_TEMPORARY)
		    && localPtr->nameLength == nameBytes
		    && std::memcmp(localPtr->name, name, (size_t) nameBytes) == 0) {
		return localPtr->frameIndex;
	    }
	}
	if (!create) {
	    return -1;
	}
    }
    // The name is stored at the end of the structure, with one byte for the closing null. A null
    // name reaches this point whatever create says, and each such call makes a new temporary.
    size_t size = offsetof(CompiledLocal, name) + (size_t) (name ? nameBytes : 0) + 1;
    auto *localPtr = static_cast<CompiledLocal *>(Qor_Alloc((unsigned) size));
    localPtr->nextPtr = nullptr;
    localPtr->nameLength = name ? nameBytes : 0;
    localPtr->frameIndex = procPtr->numCompiledLocals;
    localPtr->flags = name ? 0 : VF_TEMPORARY;
    localPtr->defValuePtr = nullptr;
    localPtr->resolveInfo = nullptr;
    if (name != nullptr) {
	std::memcpy(localPtr->name, name, (size_t) nameBytes);
    }
    localPtr->name[localPtr->nameLength] = '\0';
    if (procPtr->firstLocalPtr == nullptr) {
	procPtr->firstLocalPtr = procPtr->lastLocalPtr = localPtr;
    } else {
	procPtr->lastLocalPtr->nextPtr = localPtr;
	procPtr->lastLocalPtr = localPtr;
    }
    // The new slot is the old count. As entries are appended at the tail, list order equals slot
    // order, which TruncateLocals relies on to cut the list at a given slot.
    return procPtr->numCompiledLocals++;
}

/* ---------------------------------------------------------------------
 * Scripts, commands and words.
 */

void
QorCompileSyntaxError(Qor_Interp *interp, CompileEnv *envPtr)
{
    // Postpones a parse error to run time: the message and the return options in the interpreter
    // become literals, and INST_SYNTAX raises the error when it is reached. The commands before
    // the error can thus still run first.
    Qor_Obj *msgObj = Qor_GetObjResult(interp);
    int numBytes;
    const char *bytes = Qor_GetStringFromObj(msgObj, &numBytes);
    QorPushLiteral(envPtr, bytes, numBytes);
    ObjRef optsPtr(Qor_GetReturnOptions(interp, QOR_ERROR));
    ObjRef noStack(QorNoErrorStack(interp, optsPtr.get()));
    const char *optBytes = Qor_GetStringFromObj(noStack.get(), &numBytes);
    QorPushLiteral(envPtr, optBytes, numBytes);
    QorEmitInstInt4Int4(INST_SYNTAX, QOR_ERROR, 0, envPtr);
    // The error now lives in the code, so it must not also show up as the result of the
    // compilation.
    Qor_ResetResult(interp);
}

void
QorCompileScript(Qor_Interp *interp, const char *script, int numBytes,
	CompileEnv *envPtr)
{
    // Compiles all commands of a text and leaves one value on the stack, that of the last command.
    // It is also used for nested scripts, whose text must lie within the environment's source,
    // since command offsets are measured from there.
    if (!envPtr->initialized) {
	Qor_Panic("QorCompileScript() called on uninitialized CompileEnv");
    }
    if (numBytes < 0) {
	numBytes = (int) std::strlen(script);
    }
    auto *parsePtr = static_cast<Qor_Parse *>(
	    QorStackAlloc(interp, (int) sizeof(Qor_Parse)));
    int lastCmdIdx = -1;
    bool syntaxError = false;
    const char *p = script;
    int bytesLeft = numBytes;
    while (bytesLeft > 0) {
	if (Qor_ParseCommand(interp, p, bytesLeft, 0, parsePtr) != QOR_OK) {
	    const char *end = script + numBytes;
	    // Includes the character at which parsing stopped in the reported command, unless the end
	    // of the text was reached.
	    const char *stop = (parsePtr->term < end) ? parsePtr->term + 1 : end;
	    // Line numbers in the report are counted from the first argument. The whole source is used
	    // if the script is a part of it, which makes the numbers fit the outer text.
	    Qor_LogCommandInfo(interp, envPtr->source != nullptr
		    && script >= envPtr->source
		    && script <= envPtr->source + envPtr->numSrcBytes
		    ? envPtr->source : script, parsePtr->commandStart,
		    (int) (stop - parsePtr->commandStart));
	    Qor_FreeParse(parsePtr);
	    QorCompileSyntaxError(interp, envPtr);
	    syntaxError = true;
	    break;
	}
	// Blank lines and comments before the command are passed first, so the command is recorded
	// with the line it starts on.
	CountLines(&envPtr->line, p, parsePtr->commandStart);
	if (parsePtr->numWords > 0) {
	    CompileCommand(interp, parsePtr, envPtr);
	    lastCmdIdx = envPtr->numCommands - 1;
	    /* Nested commands take later indices: find this command's entry. */
	    int srcOffset = (int) (parsePtr->commandStart - envPtr->source);
	    // For "a [b]" the outer command has index 0 and the nested one index 1. The search begins
	    // at 1, finds source offset 3 instead of 0 and steps back to index 0.
	    while (lastCmdIdx > 0 && envPtr->cmdMapPtr[lastCmdIdx].srcOffset != srcOffset) {
		lastCmdIdx--;
	    }
	}
	const char *next = parsePtr->commandStart + parsePtr->commandSize;
	CountLines(&envPtr->line, parsePtr->commandStart, next);
	Qor_FreeParse(parsePtr);
	// Stops when the parser made no progress, which would otherwise repeat the same position
	// without end.
	if (next <= p) {
	    break;
	}
	bytesLeft -= (int) (next - p);
	p = next;
    }
    QorStackFree(interp, parsePtr);
    if (syntaxError) {
	if (lastCmdIdx < 0) {
	    return;
	}
	return;
    }
    if (lastCmdIdx < 0) {
	// A text with no commands, such as one made of comments, has the empty string as its value.
	// Callers can thus count on finding one value.
	QorPushLiteral(envPtr, "", 0);
	return;
    }
    /* The last command's value is the script's: drop its pop. */
    if (envPtr->codeNext > envPtr->codeStart && envPtr->codeNext[-1] == INST_POP) {
	envPtr->codeNext--;
	envPtr->currStackDepth++;
	envPtr->cmdMapPtr[lastCmdIdx].numCodeBytes--;
    }
}

void
QorCompileTokens(Qor_Interp *interp, const Qor_Token *tokenPtr, int count,
	CompileEnv *envPtr)
{
    Qor_DString text;
    Qor_DStringInit(&text);
    int numPieces = 0;
    // Text and backslash sequences are collected and become one literal. The buffer has to be
    // emitted before a command or variable is compiled, or the pieces would come out in the wrong
    // order.
    auto flush = [&]() {
	if (Qor_DStringLength(&text) > 0) {
	    QorPushLiteral(envPtr, Qor_DStringValue(&text), Qor_DStringLength(&text));
	    Qor_DStringSetLength(&text, 0);
	    PiecePushed(envPtr, &numPieces);
	}
    };
    for (int i = 0; i < count; i++) {
	const Qor_Token *t = &tokenPtr[i];
	switch (t->type) {
	case QOR_TOKEN_TEXT:
	    Qor_DStringAppend(&text, t->start, t->size);
	    break;
	case QOR_TOKEN_BS: {
	    char buf[QOR_UTF_MAX + 4];
	    int n = QorParseBackslash(t->start, t->size, nullptr, buf);
	    Qor_DStringAppend(&text, buf, n);
	    break;
	}
	case QOR_TOKEN_COMMAND:
	    flush();
	    // The token includes the brackets, so the script starts one character in and is two
	    // shorter.
	    QorCompileScript(interp, t->start + 1, t->size - 2, envPtr);
	    PiecePushed(envPtr, &numPieces);
	    break;
	case QOR_TOKEN_VARIABLE:
	    flush();
	    QorCompileVarSubst(interp, t, envPtr);
	    // The components of the variable were compiled by QorCompileVarSubst and are skipped here;
	    // the loop's own increment passes the variable token.
	    i += t->numComponents;
	    PiecePushed(envPtr, &numPieces);
	    break;
	default:
	    Qor_Panic("Unexpected token type in QorCompileTokens: %d; %.*s",
		    t->type, t->size, t->start);
	}
    }
    flush();
    Qor_DStringFree(&text);
    // For a word such as a$b\n the pieces are "a", the variable and a newline, so three values are
    // joined. One piece needs no join, and a word without pieces still has to leave a value.
    if (numPieces == 0) {
	QorPushLiteral(envPtr, "", 0);
    } else if (numPieces > 1) {
	QorEmitInstInt1(INST_CONCAT1, numPieces, envPtr);
    }
}

void
QorCompileVarSubst(Qor_Interp *interp, const Qor_Token *tokenPtr,
	CompileEnv *envPtr)
{
    const char *name = tokenPtr[1].start;
    int nameBytes = tokenPtr[1].size;
    // The first component is the name and further ones form the array index, so more than one
    // component means an element.
    bool isArray = tokenPtr->numComponents > 1;
    bool simple = true;
    for (int i = 0; i + 1 < nameBytes; i++) {
	// A qualified name refers to a namespace variable and never gets a slot in the procedure.
	if (name[i] == ':' && name[i + 1] == ':') {
	    simple = false;
	    break;
	}
    }
    // A name spelled in full like "a(b)", as in ${a(b)}, arrives as one piece although it denotes
    // an array element. A scalar slot of that name would be wrong, so the whole name is pushed and
    // resolved at run time.
    if (!isArray && nameBytes > 0 && name[nameBytes - 1] == ')'
	    && std::memchr(name, '(', (size_t) nameBytes) != nullptr) {
	simple = false;
    }
    int slot = -1;
    if (simple) {
	// A slot is made even if nothing seen so far sets the variable. Whether it has a value is
	// decided when the load runs.
	slot = QorFindCompiledLocal(name, nameBytes, 1, envPtr);
    }
    if (slot >= 0) {
	if (isArray) {
	    QorCompileTokens(interp, tokenPtr + 2, tokenPtr->numComponents - 1,
		    envPtr);
	    QorEmitLocalOp(INST_LOAD_ARRAY1, INST_LOAD_ARRAY4, slot, envPtr);
	} else {
	    QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, slot, envPtr);
	}
	return;
    }
    // The general route puts the name on the stack, followed by the index for an element, in the
    // order the stack-based load expects.
    QorPushLiteral(envPtr, name, nameBytes);
    if (isArray) {
	QorCompileTokens(interp, tokenPtr + 2, tokenPtr->numComponents - 1,
		envPtr);
	QorEmitOpcode(INST_LOAD_ARRAY_STK, envPtr);
    } else {
	QorEmitOpcode(INST_LOAD_STK, envPtr);
    }
}

void
QorCompileInvocation(Qor_Interp *interp, const Qor_Token *tokenPtr,
	Qor_Obj *cmdObj, int numWords, CompileEnv *envPtr)
{
    bool expand = false;
    {
	const Qor_Token *t = tokenPtr;
	for (int i = 0; i < numWords; i++, t += t->numComponents + 1) {
	    if (t->type == QOR_TOKEN_EXPAND_WORD) {
		expand = true;
	    }
	}
    }
    // Needed for commands with expansion, where the number of words is not known until run time
    // and the depth cannot be summed from the instructions.
    int startDepth = envPtr->currStackDepth;
    if (expand) {
	QorEmitOpcode(INST_EXPAND_START, envPtr);
	envPtr->expandCount++;
    }
    Qor_DString ds;
    Qor_DStringInit(&ds);
    const Qor_Token *t = tokenPtr;
    for (int i = 0; i < numWords; i++, t += t->numComponents + 1) {
	Qor_DStringSetLength(&ds, 0);
	if (i == 0 && cmdObj != nullptr) {
	    int len;
	    const char *bytes = Qor_GetStringFromObj(cmdObj, &len);
	    int index = QorRegisterLiteral(envPtr, bytes, len, LIT_CMD_NAME);
	    // Remembers the literal that names the command just compiled, or -1 if the name has to be
	    // computed.
	    envPtr->lastCmdNameLiteral = index;
	    QorEmitPush(index, envPtr);
	} else if (t->type != QOR_TOKEN_EXPAND_WORD && WordText(t, &ds)) {
	    int index = QorRegisterLiteral(envPtr, Qor_DStringValue(&ds),
		    Qor_DStringLength(&ds), i == 0 ? LIT_CMD_NAME : 0);
	    if (i == 0) {
		envPtr->lastCmdNameLiteral = index;
	    }
	    QorEmitPush(index, envPtr);
	} else {
	    if (i == 0) {
		envPtr->lastCmdNameLiteral = -1;
	    }
	    QorCompileTokens(interp, t + 1, t->numComponents, envPtr);
	}
	if (t->type == QOR_TOKEN_EXPAND_WORD) {
	    // Marks the value just pushed as a list to be spread into words. The operand is the depth
	    // at compile time, which does not include the extra words an expansion adds.
	    QorEmitInstInt4(INST_EXPAND_STK_TOP, envPtr->currStackDepth, envPtr);
	}
    }
    Qor_DStringFree(&ds);
    if (expand) {
	QorEmitOpcode(INST_INVOKE_EXPANDED, envPtr);
	envPtr->expandCount--;
	// However many words there were, the invocation replaces them by one result. The depth is
	// therefore set to the starting depth plus one: started at 2, it becomes 3.
	QorAdjustStackDepth(envPtr, startDepth + 1 - envPtr->currStackDepth);
    } else if (numWords <= 255) {
	QorEmitInstInt1(INST_INVOKE_STK1, numWords, envPtr);
    } else {
	QorEmitInstInt4(INST_INVOKE_STK4, numWords, envPtr);
    }
}

void
QorCompileCmdWord(Qor_Interp *interp, const Qor_Token *tokenPtr, int count,
	CompileEnv *envPtr)
{
    // A body given as a single piece of text is compiled in place and shares the current
    // environment. Any other word is known only at run time, so its value is built and then
    // evaluated there.
    if (count == 1 && tokenPtr->type == QOR_TOKEN_TEXT) {
	QorCompileScript(interp, tokenPtr->start, tokenPtr->size, envPtr);
	return;
    }
    QorCompileTokens(interp, tokenPtr, count, envPtr);
    QorEmitOpcode(INST_EVAL_STK, envPtr);
}

void
QorCompileExprWords(Qor_Interp *interp, const Qor_Token *tokenPtr,
	int numWords, CompileEnv *envPtr)
{
    // A single literal word is compiled directly. Otherwise the words are joined with spaces and
    // the text is parsed at run time: three words such as $a + $b give five pieces, two of them
    // spaces.
    if (numWords == 1 && tokenPtr->type == QOR_TOKEN_SIMPLE_WORD) {
	QorCompileExpr(interp, tokenPtr[1].start, tokenPtr[1].size, envPtr, 1);
	return;
    }
    int numPieces = 0;
    const Qor_Token *t = tokenPtr;
    for (int i = 0; i < numWords; i++, t += t->numComponents + 1) {
	if (i > 0) {
	    QorPushLiteral(envPtr, " ", 1);
	    PiecePushed(envPtr, &numPieces);
	}
	QorCompileTokens(interp, t + 1, t->numComponents, envPtr);
	PiecePushed(envPtr, &numPieces);
    }
    if (numPieces > 1) {
	QorEmitInstInt1(INST_CONCAT1, numPieces, envPtr);
    }
    QorEmitOpcode(INST_EXPR_STK, envPtr);
}

int
QorAttemptCompileProc(Qor_Interp *interp, Qor_Parse *parsePtr, int depth,
	Command *cmdPtr, CompileEnv *envPtr)
{
    /* An ensemble's subcommand: its word becomes the command word. */
    Qor_Token *savedTokenPtr = parsePtr->tokenPtr;
    int savedWords = parsePtr->numWords;
    int savedTokens = parsePtr->numTokens;
    // Moves the start of the parse forward by depth - 1 words, so the subcommand's compiler sees
    // its own word first. With depth 1 nothing moves.
    for (int i = 1; i < depth; i++) {
	int n = parsePtr->tokenPtr->numComponents + 1;
	parsePtr->tokenPtr += n;
	parsePtr->numTokens -= n;
	parsePtr->numWords--;
    }
    // Saves what a failed compiler must not leave changed. The code position is an offset because
    // the array may be moved during the attempt.
    int savedCode = QorCurrentOffset(envPtr);
    int savedDepth = envPtr->currStackDepth;
    int savedMaxDepth = envPtr->maxStackDepth;
    int savedCommands = envPtr->numCommands;
    int savedRanges = envPtr->exceptArrayNext;
    int savedAux = envPtr->auxDataArrayNext;
    int savedExpand = envPtr->expandCount;
    int savedAtStart = envPtr->atCmdStart;
    int savedExceptDepth = envPtr->exceptDepth;
    int savedLine = envPtr->line;
    int code = cmdPtr->compileProc(interp, parsePtr, cmdPtr, envPtr);
    // The parse is restored before the outcome is looked at, since the caller goes on using it in
    // both cases.
    parsePtr->tokenPtr = savedTokenPtr;
    parsePtr->numWords = savedWords;
    parsePtr->numTokens = savedTokens;
    if (code == QOR_OK) {
	return QOR_OK;
    }
    // Rolls back to the state before the attempt, so the caller can emit a generic invocation in
    // its place. Literals and procedure locals added meanwhile stay; the literals are released
    // with the environment.
    envPtr->codeNext = envPtr->codeStart + savedCode;
    envPtr->currStackDepth = savedDepth;
    envPtr->maxStackDepth = savedMaxDepth;
    envPtr->numCommands = savedCommands;
    for (int i = savedRanges; i < envPtr->exceptArrayNext; i++) {
	Qor_Free(envPtr->exceptAuxArrayPtr[i].breakTargets);
	Qor_Free(envPtr->exceptAuxArrayPtr[i].continueTargets);
    }
    envPtr->exceptArrayNext = savedRanges;
    // The count is about to drop below these items, after which nothing else would release them.
    for (int i = savedAux; i < envPtr->auxDataArrayNext; i++) {
	AuxData *auxPtr = &envPtr->auxDataArrayPtr[i];
	if (auxPtr->type && auxPtr->type->freeProc) {
	    auxPtr->type->freeProc(auxPtr->clientData);
	}
    }
    envPtr->auxDataArrayNext = savedAux;
    envPtr->expandCount = savedExpand;
    envPtr->atCmdStart = savedAtStart;
    envPtr->exceptDepth = savedExceptDepth;
    envPtr->line = savedLine;
    return QOR_ERROR;
}

int
QorCompileNoOp(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	CompileEnv *envPtr)
{
    const Qor_Token *t = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++, t += t->numComponents + 1) {
	// Literal words have no effect and are left out. Words with substitutions are still computed
	// and dropped, because a nested command or a read of an unset variable must act as it would in
	// a real call.
	if (i == 0 || t->type == QOR_TOKEN_SIMPLE_WORD) {
	    continue;
	}
	QorCompileTokens(interp, t + 1, t->numComponents, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
    }
    QorPushLiteral(envPtr, "", 0);
    return QOR_OK;
}

/* Until the expression compiler lands, expressions are a deferred error. */
__attribute__((weak)) void
QorCompileExpr(Qor_Interp *interp, const char *, int, CompileEnv *envPtr, int)
{
    // This is a weak definition, so a strong one linked into the program replaces it. With this
    // one in use, an expression compiles into an error that is raised when the code is reached.
    QorErrorf(interp, "QOR UNBUILT", "expressions are not available in this build");
    QorCompileSyntaxError(interp, envPtr);
}

/* ---------------------------------------------------------------------
 * Command-location map.
 */

namespace {

// Values from 0 to 127 take one byte. Others take a marker byte 0xFF and four bytes of value, five
// together.
inline int
UnsignedSize(int v)
{
    return (v >= 0 && v < 128) ? 1 : 5;
}

// As a signed byte, -1 has the bit pattern 0xFF, which is the marker of the long form, so it must
// be written long. The value -128 is written long as well.
inline int
SignedSize(int v)
{
    return (v >= -127 && v <= 127 && v != -1) ? 1 : 5;
}

// Determines the space the encoded map will take and must follow the same size rules as
// EncodeCmdLocMap, which writes without a bounds check. A command with code delta 5, code length
// 130, source delta -1 and source length 40 needs 1 + 5 + 5 + 1 = 12 bytes.
int
GetCmdLocEncodingSize(CompileEnv *envPtr)
{
    int size = 0;
    int prevCode = 0, prevSrc = 0;
    for (int i = 0; i < envPtr->numCommands; i++) {
	CmdLocation *c = &envPtr->cmdMapPtr[i];
	int codeDelta = c->codeOffset - prevCode;
	if (codeDelta < 0) {
	    Qor_Panic("GetCmdLocEncodingSize: bad code offset");
	}
	if (c->numCodeBytes < 0) {
	    Qor_Panic("GetCmdLocEncodingSize: bad code length");
	}
	if (c->numSrcBytes < 0) {
	    Qor_Panic("GetCmdLocEncodingSize: bad source length");
	}
	size += UnsignedSize(codeDelta) + UnsignedSize(c->numCodeBytes)
		+ SignedSize(c->srcOffset - prevSrc) + UnsignedSize(c->numSrcBytes);
	prevCode = c->codeOffset;
	prevSrc = c->srcOffset;
    }
    return size;
}

inline unsigned char *
PutLong(unsigned char *p, int v)
{
    *p++ = 0xFF;
    QorStoreInt4AtPtr(v, p);
    return p + 4;
}

// Writes four streams one after the other: code deltas, code lengths, source deltas and source
// lengths, each with one value per command. Readers step through the four in parallel. Source
// deltas are signed because a command's code may come in a different order than its text.
void
EncodeCmdLocMap(CompileEnv *envPtr, ByteCode *codePtr, unsigned char *startPtr)
{
    int n = envPtr->numCommands;
    unsigned char *p = startPtr;
    int prev = 0;
    codePtr->codeDeltaStart = p;
    for (int i = 0; i < n; i++) {
	int d = envPtr->cmdMapPtr[i].codeOffset - prev;
	if (d < 0) {
	    Qor_Panic("EncodeCmdLocMap: bad code offset");
	}
	// The comma expression stores the byte and yields the advanced position; the long form
	// advances by five.
	p = (d < 128) ? (*p = (unsigned char) d, p + 1) : PutLong(p, d);
	prev = envPtr->cmdMapPtr[i].codeOffset;
    }
    codePtr->codeLengthStart = p;
    for (int i = 0; i < n; i++) {
	int len = envPtr->cmdMapPtr[i].numCodeBytes;
	if (len < 0) {
	    Qor_Panic("EncodeCmdLocMap: bad code length");
	}
	p = (len < 128) ? (*p = (unsigned char) len, p + 1) : PutLong(p, len);
    }
    codePtr->srcDeltaStart = p;
    prev = 0;
    for (int i = 0; i < n; i++) {
	int d = envPtr->cmdMapPtr[i].srcOffset - prev;
	p = (d >= -127 && d <= 127 && d != -1)
		? (*p = (unsigned char) (signed char) d, p + 1) : PutLong(p, d);
	prev = envPtr->cmdMapPtr[i].srcOffset;
    }
    codePtr->srcLengthStart = p;
    for (int i = 0; i < n; i++) {
	int len = envPtr->cmdMapPtr[i].numSrcBytes;
	if (len < 0) {
	    Qor_Panic("EncodeCmdLocMap: bad source length");
	}
	p = (len < 128) ? (*p = (unsigned char) len, p + 1) : PutLong(p, len);
    }
}

inline int
ReadUnsigned(const unsigned char *&p)
{
    // Short values stay below 128, so a first byte of 0xFF can only be the marker.
    if (*p == 0xFF) {
	int v = QorGetInt4AtPtr(p + 1);
	p += 5;
	return v;
    }
    return *p++;
}

inline int
ReadSigned(const unsigned char *&p)
{
    if (*p == 0xFF) {
	int v = QorGetInt4AtPtr(p + 1);
	p += 5;
	return v;
    }
    // The cast restores the sign of a short delta; the byte for -3 would otherwise read as 253.
    return (signed char) *p++;
}

inline size_t
Align8(size_t n)
{
    // Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16.
    return (n + 7) & ~(size_t) 7;
}

}  // namespace

void
QorGetCmdLocation(ByteCode *codePtr, int index, int *codeOffsetPtr,
	int *codeLenPtr, int *srcOffsetPtr, int *srcLenPtr)
{
    const unsigned char *cd = codePtr->codeDeltaStart;
    const unsigned char *cl = codePtr->codeLengthStart;
    const unsigned char *sd = codePtr->srcDeltaStart;
    const unsigned char *sl = codePtr->srcLengthStart;
    int codeOffset = 0, srcOffset = 0, codeLen = 0, srcLen = 0;
    // The map holds differences, so reaching an entry means adding up those before it, and the
    // cost grows with the index. The index must be below numCommands, as nothing here stops at the
    // end of a stream.
    for (int i = 0; i <= index; i++) {
	codeOffset += ReadUnsigned(cd);
	codeLen = ReadUnsigned(cl);
	srcOffset += ReadSigned(sd);
	srcLen = ReadUnsigned(sl);
    }
    *codeOffsetPtr = codeOffset;
    *codeLenPtr = codeLen;
    *srcOffsetPtr = srcOffset;
    *srcLenPtr = srcLen;
}

const CmdLineRange *
QorCmdLineRanges(ByteCode *codePtr)
{
    // The decoded map is built once and kept in the unit, which frees it in QorCleanupByteCode;
    // callers must not free it. A unit without commands yields null.
    if (codePtr->errorMap != nullptr || codePtr->numCommands == 0) {
	return codePtr->errorMap;
    }
    int n = codePtr->numCommands;
    auto *map = static_cast<CmdLineRange *>(
	    Qor_Alloc((unsigned) ((size_t) n * sizeof(CmdLineRange))));
    const unsigned char *cd = codePtr->codeDeltaStart;
    const unsigned char *cl = codePtr->codeLengthStart;
    const unsigned char *sd = codePtr->srcDeltaStart;
    const unsigned char *sl = codePtr->srcLengthStart;
    int codeOffset = 0, srcOffset = 0, maxSrc = 0;
    for (int i = 0; i < n; i++) {
	codeOffset += ReadUnsigned(cd);
	srcOffset += ReadSigned(sd);
	map[i] = {codeOffset, ReadUnsigned(cl), srcOffset, ReadUnsigned(sl), 1};
	maxSrc = std::max(maxSrc, srcOffset);
    }
    /* Map order is not source order (loop parts): look lines up by offset. */
    const char *source = codePtr->source;
    if (source != nullptr) {
	std::vector<int> newlines;
	// One scan collects the newline positions up to the furthest command, so the text is not
	// counted again for each command.
	for (const char *p = source, *end = source + maxSrc; p < end; p++) {
	    p = static_cast<const char *>(std::memchr(p, '\n', (size_t) (end - p)));
	    if (p == nullptr) {
		break;
	    }
	    newlines.push_back((int) (p - source));
	}
	for (int i = 0; i < n; i++) {
	    map[i].line = 1 + (int) (std::lower_bound(newlines.begin(),
		    newlines.end(), map[i].srcOffset) - newlines.begin());
	}
    }
    codePtr->errorMap = map;
    return map;
}

const char *
QorGetSrcInfoForPc(const unsigned char *pc, ByteCode *codePtr, int *lengthPtr,
	const unsigned char **pcBegPtr, int *cmdIdxPtr)
{
    int pcOffset = (int) (pc - codePtr->codeStart);
    const unsigned char *cd = codePtr->codeDeltaStart;
    const unsigned char *cl = codePtr->codeLengthStart;
    const unsigned char *sd = codePtr->srcDeltaStart;
    const unsigned char *sl = codePtr->srcLengthStart;
    int codeOffset = 0, srcOffset = 0;
    int bestDist = INT_MAX, bestSrc = -1, bestLen = 0, bestIdx = -1, bestCode = 0;
    // Looks for the innermost command whose code contains the pc, which is the one that starts
    // closest before it. With one command at 0 to 29 and a nested one at 10 to 19, pc 12 has
    // distances 12 and 2, so the nested one wins.
    for (int i = 0; i < codePtr->numCommands; i++) {
	codeOffset += ReadUnsigned(cd);
	int codeLen = ReadUnsigned(cl);
	srcOffset += ReadSigned(sd);
	int srcLen = ReadUnsigned(sl);
	// Entries are sorted by code offset, so no later one can contain the pc.
	if (codeOffset > pcOffset) {
	    break;
	}
	if (pcOffset < codeOffset + codeLen) {
	    int dist = pcOffset - codeOffset;
	    // With equal distances the later entry wins. A nested command that starts on the same byte
	    // as its parent has the higher index and is the more precise answer.
	    if (dist <= bestDist) {
		bestDist = dist;
		bestSrc = srcOffset;
		bestLen = srcLen;
		bestIdx = i;
		bestCode = codeOffset;
	    }
	}
    }
    if (pcBegPtr != nullptr) {
	*pcBegPtr = (bestIdx >= 0) ? codePtr->codeStart + bestCode : pc;
    }
    if (cmdIdxPtr != nullptr) {
	*cmdIdxPtr = bestIdx;
    }
    // The index and start pc have been stored by now, so they can be valid even when there is no
    // source text to return. The caller has to test the returned pointer before using the length.
    if (bestIdx < 0 || codePtr->source == nullptr) {
	*lengthPtr = 0;
	return nullptr;
    }
    *lengthPtr = bestLen;
    return codePtr->source + bestSrc;
}

int
QorGetLineForPc(const unsigned char *pc, ByteCode *codePtr)
{
    int cmdIdx;
    int length;
    const char *src = QorGetSrcInfoForPc(pc, codePtr, &length, nullptr, &cmdIdx);
    if (src == nullptr) {
	return codePtr->locLine;
    }
    // Adds the newlines before the command to the line on which the unit starts: with locLine 5
    // and two newlines the result is 7. If no command or no source is found, the unit's own line
    // is the answer.
    int line = codePtr->locLine;
    CountLines(&line, codePtr->source, src);
    return line;
}

/*
 * Compiled code keeps one line per command, not per word: a word's line is
 * the command's plus the newlines before the word in the command's text.
 * Only code compiled from a sourced file has lines worth reporting.
 */
bool
QorWordLineFromBC(const CmdFrame *cfPtr, int word, int *linePtr, Qor_Obj **pathPtr)
{
    // Needs a frame of running bytecode with a known pc; a null frame is accepted and gives false.
    // The output arguments are written only on success.
    if (cfPtr == nullptr || cfPtr->type != QOR_LOCATION_BC
	    || cfPtr->data.tebc.pc == nullptr) {
	return false;
    }
    auto *codePtr = static_cast<ByteCode *>(const_cast<void *>(cfPtr->data.tebc.codePtr));
    if (codePtr == nullptr) {
	return false;
    }
    int base = 0;
    Qor_Obj *path = nullptr;
    if (codePtr->locType == QOR_LOCATION_SOURCE) {
	path = codePtr->locPath;
    } else if (codePtr->locType == QOR_LOCATION_PROC && codePtr->procPtr != nullptr) {
	/* A procedure body counts from where the body was written. */
	auto *iPtr = static_cast<Interp *>(QorHandleGet(codePtr->interpHandle));
	const CmdFrame *bodyPtr = iPtr != nullptr
		? QorGetProcBodyLocation(iPtr, codePtr->procPtr) : nullptr;
	if (bodyPtr != nullptr && bodyPtr->type == QOR_LOCATION_SOURCE
		&& bodyPtr->line != nullptr) {
	    base = bodyPtr->line[0] - 1;
	    path = bodyPtr->data.eval.path;
	}
    }
    if (path == nullptr) {
	return false;
    }
    const auto *pc = reinterpret_cast<const unsigned char *>(cfPtr->data.tebc.pc);
    int length;
    const char *src = QorGetSrcInfoForPc(pc, codePtr, &length, nullptr, nullptr);
    if (src == nullptr) {
	return false;
    }
    Qor_Parse parse;
    // Word positions are not kept in the unit, so the command's text is parsed once more to find
    // where the word starts.
    if (Qor_ParseCommand(nullptr, src, length, 0, &parse) != QOR_OK) {
	return false;
    }
    bool found = false;
    const Qor_Token *tokenPtr = parse.tokenPtr;
    for (int i = 0; i < parse.numWords; i++) {
	if (i == word) {
	    int line = base + QorGetLineForPc(pc, codePtr);
	    for (const char *p = parse.commandStart; p < tokenPtr->start; p++) {
		line += (*p == '\n');
	    }
	    *linePtr = line;
	    *pathPtr = path;
	    found = true;
	    break;
	}
	tokenPtr += tokenPtr->numComponents + 1;
    }
    // Reached whether or not the word exists, so the parse is released in both cases. A word index
    // beyond the command leaves found false.
    Qor_FreeParse(&parse);
    return found;
}

void
QorGetSourceFromFrame(CmdFrame *cfPtr)
{
    if (cfPtr->type != QOR_LOCATION_BC && cfPtr->type != QOR_LOCATION_PREBC) {
	return;
    }
    auto *codePtr = static_cast<ByteCode *>(const_cast<void *>(cfPtr->data.tebc.codePtr));
    int length;
    const char *src = QorGetSrcInfoForPc(
	    reinterpret_cast<const unsigned char *>(cfPtr->data.tebc.pc),
	    codePtr, &length, nullptr, nullptr);
    // The frame gets a pointer into the unit's source, not a copy, so it is usable only as long as
    // that text lives. Frames of other types keep what they have.
    cfPtr->cmd = src;
    cfPtr->len = src ? length : 0;
}

/* ---------------------------------------------------------------------
 * Units.
 */

namespace {

void
FreeByteCodeInternalRep(Qor_Obj *objPtr)
{
    auto *codePtr = static_cast<ByteCode *>(objPtr->internalRep.twoPtrValue.ptr1);
    // The value gives up its reference, but a unit that is being executed may be held by others
    // and then lives on until the last one is released.
    objPtr->typePtr = nullptr;
    QorReleaseByteCode(codePtr);
}

void
DupByteCodeInternalRep(Qor_Obj *, Qor_Obj *copyPtr)
{
    /* The copy has no internal form. */
    copyPtr->typePtr = nullptr;
}

int
SetByteCodeFromAnyProc(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    return QorSetByteCodeFromAny(interp, objPtr, nullptr, nullptr);
}

/* Instructions that make a unit need its per-command checks. */
bool
NeedsStartCommands(const unsigned char *code, int numBytes)
{
    // Moves by the length given in the instruction table, so operand bytes are not taken for
    // opcodes. The listed instructions can run other commands or link variables; if one occurs,
    // the unit keeps its start instructions.
    const unsigned char *p = code;
    const unsigned char *end = code + numBytes;
    while (p < end) {
	switch (*p) {
	case INST_INVOKE_STK1: case INST_INVOKE_STK4: case INST_EVAL_STK:
	case INST_EXPR_STK: case INST_INVOKE_EXPANDED: case INST_UPVAR:
	case INST_NSUPVAR: case INST_VARIABLE: case INST_YIELD:
	case INST_INVOKE_REPLACE:
	    return true;
	default:
	    break;
	}
	// The length of an unknown opcode is not available, so the walk cannot go on and the cautious
	// answer is given.
	if (*p > QOR_LAST_INST_OPCODE) {
	    return true;
	}
	p += qorInstructionTable[*p].numBytes;
    }
    return false;
}

}  // namespace

// Scripts, substitutions and expressions share the same internal form and the same release. The
// address of the type tells them apart, so a value compiled as one kind is not run as another.
const Qor_ObjType qorByteCodeType = {
    "bytecode", FreeByteCodeInternalRep, DupByteCodeInternalRep, nullptr,
    SetByteCodeFromAnyProc
};
const Qor_ObjType qorSubstCodeType = {
    "substcode", FreeByteCodeInternalRep, DupByteCodeInternalRep, nullptr,
    nullptr
};
const Qor_ObjType qorExprCodeType = {
    "exprcode", FreeByteCodeInternalRep, DupByteCodeInternalRep, nullptr,
    nullptr
};

void
QorReleaseLocalCache(LocalCache *cachePtr)
{
    // Accepts null, because units compiled outside a procedure frame have no cache. The names are
    // released with the last reference.
    if (cachePtr == nullptr || --cachePtr->refCount > 0) {
	return;
    }
    Qor_Obj **names = QorLocalNames(cachePtr);
    for (int i = 0; i < cachePtr->numVars; i++) {
	if (names[i] != nullptr) {
	    Qor_DecrRefCount(names[i]);
	}
    }
    Qor_Free(cachePtr);
}

ByteCode *
QorInitByteCodeObj(Qor_Obj *objPtr, const Qor_ObjType *typePtr,
	CompileEnv *envPtr)
{
    if (!envPtr->initialized) {
	Qor_Panic("QorInitByteCodeObj() called on uninitialized CompileEnv");
    }
    Interp *iPtr = envPtr->iPtr;
    int codeBytes = QorCurrentOffset(envPtr);
    int numLits = envPtr->literalArrayNext;
    int numRanges = envPtr->exceptArrayNext;
    int numAux = envPtr->auxDataArrayNext;
    int cmdLocBytes = GetCmdLocEncodingSize(envPtr);
    // The unit is one block holding the header, code, literals, ranges, aux data, location map and
    // command lines in that order, so one free releases it. Sections are rounded to 8 bytes so
    // that the pointers in the next one are aligned; the lines come last and need no rounding.
    size_t size = Align8(sizeof(ByteCode));
    size_t codeOff = size;
    size += Align8((size_t) codeBytes);
    size_t litOff = size;
    size += Align8((size_t) numLits * sizeof(Qor_Obj *));
    size_t rangeOff = size;
    size += Align8((size_t) numRanges * sizeof(ExceptionRange));
    size_t auxOff = size;
    size += Align8((size_t) numAux * sizeof(AuxData));
    size_t locOff = size;
    size += Align8((size_t) cmdLocBytes);
    size_t linesOff = size;
    size += (size_t) envPtr->numCommands * sizeof(int);

    auto *base = static_cast<unsigned char *>(Qor_Alloc((unsigned) size));
    auto *codePtr = reinterpret_cast<ByteCode *>(base);
    codePtr->interpHandle = QorHandlePreserve(iPtr->handle);
    // The epoch and the namespace with its resolver epoch are the stamp that QorByteCodeValid
    // compares. Taken from the current frame, they are right only if the compilation ran in the
    // intended namespace.
    codePtr->compileEpoch = iPtr->compileEpoch;
    Namespace *nsPtr = CurrentNs(iPtr);
    codePtr->nsPtr = nsPtr;
    codePtr->nsEpoch = nsPtr->resolverEpoch;
    // This one reference belongs to the value that receives the unit.
    codePtr->refCount = 1;
    codePtr->flags = 0;
    if (nsPtr->compiledVarResolver != nullptr || iPtr->interpResolvers != nullptr) {
	codePtr->flags |= BC_RESOLVE_VARS;
    }
    // The text is not copied; the pointer stays that of the string given to the environment.
    codePtr->source = envPtr->source;
    codePtr->procPtr = envPtr->procPtr;
    codePtr->structureSize = size;
    codePtr->numCommands = envPtr->numCommands;
    codePtr->numSrcBytes = envPtr->numSrcBytes;
    codePtr->numCodeBytes = codeBytes;
    codePtr->numLitObjects = numLits;
    codePtr->numExceptRanges = numRanges;
    codePtr->numAuxDataItems = numAux;
    codePtr->numCmdLocBytes = cmdLocBytes;
    codePtr->maxExceptDepth = envPtr->maxExceptDepth;
    codePtr->maxStackDepth = envPtr->maxStackDepth;
    codePtr->codeStart = base + codeOff;
    std::memcpy(codePtr->codeStart, envPtr->codeStart, (size_t) codeBytes);
    codePtr->objArrayPtr = reinterpret_cast<Qor_Obj **>(base + litOff);
    for (int i = 0; i < numLits; i++) {
	Qor_Obj *litPtr = envPtr->literalArrayPtr[i].objPtr;
	// If the value's own text equals one of its literals, the two can be the same object. The unit
	// would then hold a reference to its owner and neither could ever be freed.
	if (litPtr == objPtr) {
	    /* Never reference the owning value: store a fresh copy. */
	    int len;
	    const char *bytes = Qor_GetStringFromObj(litPtr, &len);
	    Qor_Obj *copyPtr = Qor_NewStringObj(bytes, len);
	    Qor_IncrRefCount(copyPtr);
	    if (envPtr->literalArrayPtr[i].nextIndex == -2) {
		Qor_DecrRefCount(litPtr);
	    } else {
		QorReleaseLiteral(P(iPtr), litPtr);
	    }
	    litPtr = copyPtr;
	    /* Released plainly: it is not in the interpreter table. */
	}
	codePtr->objArrayPtr[i] = litPtr;
	// The unit now holds the reference. Clearing the slot and then the count keeps
	// QorFreeCompileEnv from releasing the literal again.
	envPtr->literalArrayPtr[i].objPtr = nullptr;
    }
    envPtr->literalArrayNext = 0;
    codePtr->exceptArrayPtr = reinterpret_cast<ExceptionRange *>(base + rangeOff);
    std::memcpy(static_cast<void *>(codePtr->exceptArrayPtr),
	    envPtr->exceptArrayPtr, (size_t) numRanges * sizeof(ExceptionRange));
    codePtr->auxDataArrayPtr = reinterpret_cast<AuxData *>(base + auxOff);
    std::memcpy(static_cast<void *>(codePtr->auxDataArrayPtr),
	    envPtr->auxDataArrayPtr, (size_t) numAux * sizeof(AuxData));
    // The aux items were copied as they are, so their data now belongs to the unit; with the count
    // at 0 the environment leaves it alone.
    envPtr->auxDataArrayNext = 0;
    EncodeCmdLocMap(envPtr, codePtr, base + locOff);
    codePtr->cmdLines = reinterpret_cast<int *>(base + linesOff);
    for (int i = 0; i < envPtr->numCommands; i++) {
	codePtr->cmdLines[i] = envPtr->cmdMapPtr[i].line;
    }
    codePtr->localCachePtr = nullptr;
    codePtr->errorMap = nullptr;
    codePtr->locType = envPtr->locType;
    codePtr->locLine = envPtr->startLine;
    codePtr->locPath = envPtr->locPath;
    if (codePtr->locPath != nullptr) {
	Qor_IncrRefCount(codePtr->locPath);
    }

    // The old internal form is released only now, when the new unit is complete.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = codePtr;
    objPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    objPtr->typePtr = typePtr;
    return codePtr;
}

void
QorCleanupByteCode(ByteCode *codePtr)
{
    // The interpreter may already be gone, in which case the handle yields null. Its literal table
    // then no longer exists and the literals are released as ordinary references, as for
    // precompiled units.
    auto *iPtr = static_cast<Interp *>(QorHandleGet(codePtr->interpHandle));
    /* Literals copied because they were the owning value are not in the table. */
    for (int i = 0; i < codePtr->numLitObjects; i++) {
	Qor_Obj *litPtr = codePtr->objArrayPtr[i];
	if (litPtr == nullptr) {
	    continue;
	}
	if (iPtr != nullptr && !(codePtr->flags & BC_PRECOMPILED)) {
	    QorReleaseLiteral(P(iPtr), litPtr);
	} else {
	    Qor_DecrRefCount(litPtr);
	}
    }
    for (int i = 0; i < codePtr->numAuxDataItems; i++) {
	AuxData *auxPtr = &codePtr->auxDataArrayPtr[i];
	if (auxPtr->type != nullptr && auxPtr->type->freeProc != nullptr) {
	    auxPtr->type->freeProc(auxPtr->clientData);
	}
    }
    QorReleaseLocalCache(codePtr->localCachePtr);
    if (codePtr->locPath != nullptr) {
	Qor_DecrRefCount(codePtr->locPath);
    }
    // The handle is given up after the literals, because releasing them needs the interpreter it
    // leads to.
    QorHandleRelease(codePtr->interpHandle);
    Qor_Free(codePtr->errorMap);
    Qor_Free(codePtr);
}

void
QorReleaseByteCode(ByteCode *codePtr)
{
    if (--codePtr->refCount <= 0) {
	QorCleanupByteCode(codePtr);
    }
}

namespace {

/* Drops the compiled locals from slot n on. */
void
TruncateLocals(Proc *procPtr, int n)
{
    // Since locals are appended in slot order, keeping the first n entries keeps slots 0 to n - 1.
    // The procedure must not be running with frames that use the dropped slots.
    CompiledLocal *lastKept = nullptr;
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    for (int i = 0; i < n && localPtr != nullptr; i++) {
	lastKept = localPtr;
	localPtr = localPtr->nextPtr;
    }
    while (localPtr != nullptr) {
	CompiledLocal *nextPtr = localPtr->nextPtr;
	if (localPtr->resolveInfo != nullptr) {
	    // Resolver data may come with its own way of being released; without one it is a plain
	    // block.
	    if (localPtr->resolveInfo->deleteProc) {
		localPtr->resolveInfo->deleteProc(localPtr->resolveInfo);
	    } else {
		Qor_Free(localPtr->resolveInfo);
	    }
	}
	if (localPtr->defValuePtr != nullptr) {
	    Qor_DecrRefCount(localPtr->defValuePtr);
	}
	Qor_Free(localPtr);
	localPtr = nextPtr;
    }
    // Ties up the list again at the new end. With n = 0 nothing is kept, and both ends become
    // null, which is what QorFindCompiledLocal expects of an empty list.
    if (lastKept != nullptr) {
	lastKept->nextPtr = nullptr;
    } else {
	procPtr->firstLocalPtr = nullptr;
    }
    procPtr->lastLocalPtr = lastKept;
    if (procPtr->numCompiledLocals > n) {
	procPtr->numCompiledLocals = n;
    }
}

}  // namespace

bool
QorByteCodeValid(Interp *iPtr, ByteCode *codePtr)
{
    // The handle is compared first, since a unit from another interpreter refers to foreign
    // literals and epochs. After that the unit holds only in the namespace it was compiled in, and
    // only while neither epoch has changed.
    if (QorHandleGet(codePtr->interpHandle) != iPtr) {
	return false;
    }
    Namespace *nsPtr = CurrentNs(iPtr);
    return codePtr->compileEpoch == iPtr->compileEpoch
	    && codePtr->nsPtr == nsPtr
	    && codePtr->nsEpoch == nsPtr->resolverEpoch;
}

int
QorSetByteCodeFromAny(Qor_Interp *interp, Qor_Obj *objPtr,
	CompileHookProc *hookProc, ClientData clientData)
{
    Interp *iPtr = I(interp);
    int length;
    const char *string = Qor_GetStringFromObj(objPtr, &length);
    // The pending values are copied at once because compiling consumes or overwrites them, and a
    // second pass needs them again.
    Proc *procPtr = pendingProc;
    const CmdFrame *invoker = pendingInvoker;
    int word = pendingWord;
    pendingInvoker = nullptr;
    /* Compiling may leave a syntax error's message behind: keep the result. */
    ObjRef savedResult(Qor_GetObjResult(interp));
    // The first pass compiles with start instructions. If the result shows that they are not
    // needed, it is thrown away and the text is compiled again without them; the second pass is
    // never repeated, so the loop ends there.
    for (int pass = 0; pass < 2; pass++) {
	CompileEnv *envPtr = static_cast<CompileEnv *>(Qor_Alloc(sizeof(CompileEnv)));
	pendingProc = procPtr;
	// Remembered so that locals found in a discarded pass can be removed, and the next pass hands
	// out the same slots from the same starting point.
	int savedLocals = procPtr ? procPtr->numCompiledLocals : 0;
	QorInitCompileEnv(interp, envPtr, string, length, invoker, word);
	if (pass == 1) {
	    envPtr->atCmdStart = 2;
	}
	ContLineLoc *clLocPtr = QorContinuationsGet(objPtr);
	if (clLocPtr != nullptr) {
	    envPtr->clNext = &clLocPtr->loc[0];
	}
	QorCompileScript(interp, string, length, envPtr);
	QorEmitOpcode(INST_DONE, envPtr);
	// The start instructions are kept whenever a limit is set on the interpreter, whatever the
	// code contains.
	bool compact = pass == 0 && iPtr->limit == nullptr
		&& !NeedsStartCommands(envPtr->codeStart, QorCurrentOffset(envPtr));
	if (pass == 0 && procPtr != nullptr) {
	    const char *nsName = procPtr->cmdPtr && procPtr->cmdPtr->nsPtr
		    ? procPtr->cmdPtr->nsPtr->qualifiedName : "";
	    // Procedures in the ::qor namespace and below it get the compact form even if they invoke
	    // commands. The prefix is compared with its trailing colons, so a namespace such as ::qorx
	    // does not match.
	    if (std::strcmp(nsName, "::qor") == 0
		    || std::strncmp(nsName, "::qor::", 7) == 0) {
		compact = iPtr->limit == nullptr;
	    }
	}
	if (compact) {
	    /* Again without per-command checks; locals found stay. */
	    QorFreeCompileEnv(envPtr);
	    Qor_Free(envPtr);
	    if (procPtr != nullptr) {
		TruncateLocals(procPtr, savedLocals);
	    }
	    continue;
	}
	if (hookProc != nullptr) {
	    // The hook sees the finished code while it is still in the environment. If it fails, no
	    // unit is installed and its code is returned before the saved result is put back, so a
	    // message it left remains.
	    int code = hookProc(interp, envPtr, clientData);
	    if (code != QOR_OK) {
		QorFreeCompileEnv(envPtr);
		Qor_Free(envPtr);
		return code;
	    }
	}
	QorInitByteCodeObj(objPtr, &qorByteCodeType, envPtr);
	QorFreeCompileEnv(envPtr);
	Qor_Free(envPtr);
	break;
    }
    Qor_SetObjResult(interp, savedResult.get());
    return QOR_OK;
}

ByteCode *
QorCompileObj(Qor_Interp *interp, Qor_Obj *objPtr, const CmdFrame *invoker,
	int word)
{
    Interp *iPtr = I(interp);
    ByteCode *codePtr = QorByteCodeGet(objPtr, &qorByteCodeType);
    CallFrame *framePtr = iPtr->varFrame;
    // Inside a procedure frame, QorFindCompiledLocal maps names to that frame's slots. The unit is
    // then tied to this set of slots and must not be run with another one.
    LocalCache *cachePtr = (framePtr != nullptr && (framePtr->frameFlags & CF_PROC))
	    ? framePtr->localCache : nullptr;
    if (codePtr != nullptr) {
	if (codePtr->flags & BC_PRECOMPILED) {
	    if (QorHandleGet(codePtr->interpHandle) != iPtr) {
		Qor_Panic("Qor_EvalObj: compiled script jumped interps");
	    }
	    // A precompiled unit cannot be rebuilt from source, so it is marked as current instead. It
	    // must still belong to this interpreter.
	    codePtr->compileEpoch = iPtr->compileEpoch;
	    return codePtr;
	}
	if (QorByteCodeValid(iPtr, codePtr)
		&& (codePtr->procPtr != nullptr || codePtr->localCachePtr == cachePtr)) {
	    // The same text may be evaluated from different places. If the caller's line is known and
	    // differs from the one in the unit, it is compiled again so that line numbers fit; without
	    // a known line the unit is reused.
	    if (invoker == nullptr || word < 0 || word >= invoker->nline
		    || invoker->line == nullptr || invoker->line[word] < 0
		    || ((codePtr->locType == QOR_LOCATION_SOURCE)
			    == (invoker->type == QOR_LOCATION_SOURCE)
			&& codePtr->locLine == invoker->line[word])) {
		return codePtr;
	    }
	}
    }
    pendingInvoker = invoker;
    pendingWord = word;
    // Without a hook this call has no failing path, so its return value is not looked at; syntax
    // errors are part of the code.
    QorSetByteCodeFromAny(interp, objPtr, nullptr, nullptr);
    codePtr = QorByteCodeGet(objPtr, &qorByteCodeType);
    if (cachePtr != nullptr && codePtr->procPtr == nullptr) {
	// The reference keeps the cache alive as long as the unit. It also keeps the address from
	// being reused for another cache, which the pointer comparison above depends on.
	codePtr->localCachePtr = cachePtr;
	cachePtr->refCount++;
    }
    return codePtr;
}

ByteCode *
QorCompileProcBody(Qor_Interp *interp, Proc *procPtr, Qor_Obj *bodyPtr,
	Namespace *nsPtr, const CmdFrame *, int)
{
    Interp *iPtr = I(interp);
    ByteCode *codePtr = QorByteCodeGet(bodyPtr, &qorByteCodeType);
    // Checks the same stamps as QorByteCodeValid, but against the procedure's namespace and not
    // the current one. The body must also have been compiled for this very procedure, as the slots
    // are those of its local list.
    if (codePtr != nullptr && codePtr->procPtr == procPtr
	    && QorHandleGet(codePtr->interpHandle) == iPtr
	    && codePtr->compileEpoch == iPtr->compileEpoch
	    && codePtr->nsPtr == nsPtr && codePtr->nsEpoch == nsPtr->resolverEpoch) {
	return codePtr;
    }
    /* Locals beyond the parameters come from the new compilation. */
    TruncateLocals(procPtr, procPtr->numArgs);

    Qor_CallFrame frame;
    // With this frame on top, the compilation resolves commands in the procedure's namespace and
    // the unit is stamped with it. The frame is popped again before the unit is returned.
    Qor_PushCallFrame(interp, &frame, reinterpret_cast<Qor_Namespace *>(nsPtr), 0);
    pendingProc = procPtr;
    QorSetByteCodeFromAny(interp, bodyPtr, nullptr, nullptr);
    pendingProc = nullptr;
    Qor_PopCallFrame(interp);
    return QorByteCodeGet(bodyPtr, &qorByteCodeType);
}

bool
QorCompileDisabled(Qor_Interp *interp)
{
    return (I(interp)->flags & INTERP_NO_COMPILE) != 0;
}

/* ---------------------------------------------------------------------
 * Disassembly.
 */

namespace {

void
UpdateStringOfInstName(Qor_Obj *objPtr)
{
    long inst = objPtr->internalRep.longValue;
    char buf[32];
    const char *s = buf;
    // Numbers outside the opcode range have no row in the table and are written as inst_ followed
    // by the number.
    if (inst >= 0 && inst <= QOR_LAST_INST_OPCODE) {
	s = qorInstructionTable[inst].name;
    } else {
	std::snprintf(buf, sizeof(buf), "inst_%ld", inst);
    }
    size_t len = std::strlen(s);
    objPtr->bytes = static_cast<char *>(Qor_Alloc((unsigned) len + 1));
    std::memcpy(objPtr->bytes, s, len + 1);
    objPtr->length = (int32_t) len;
}

void
AppendEscaped(Qor_Obj *appendObj, const char *s, int len, int max)
{
    Qor_AppendToObj(appendObj, "\"", 1);
    int n = 0;
    for (int i = 0; i < len; i++) {
	// The limit counts source characters, so an escaped newline counts once although it prints as
	// two. A text of exactly max characters is shown whole; the dots appear only if more follows.
	if (n >= max) {
	    Qor_AppendToObj(appendObj, "...", 3);
	    break;
	}
	char c = s[i];
	switch (c) {
	case '"': Qor_AppendToObj(appendObj, "\\\"", 2); break;
	case '\n': Qor_AppendToObj(appendObj, "\\n", 2); break;
	case '\t': Qor_AppendToObj(appendObj, "\\t", 2); break;
	case '\r': Qor_AppendToObj(appendObj, "\\r", 2); break;
	case '\\': Qor_AppendToObj(appendObj, "\\\\", 2); break;
	default: Qor_AppendToObj(appendObj, &s[i], 1); break;
	}
	n++;
    }
    Qor_AppendToObj(appendObj, "\"", 1);
}

}  // namespace

const Qor_ObjType qorInstNameType = {
    "instname", nullptr, nullptr, UpdateStringOfInstName, nullptr
};

Qor_Obj *
QorNewInstNameObj(int inst)
{
    Qor_Obj *objPtr = Qor_NewObj();
    // The new object has only its number; the name is produced by UpdateStringOfInstName when the
    // string is first asked for.
    Qor_InvalidateStringRep(objPtr);
    objPtr->internalRep.longValue = inst;
    objPtr->typePtr = &qorInstNameType;
    return objPtr;
}

Qor_Obj *
QorDisassembleByteCodeObj(Qor_Obj *objPtr)
{
    // Reads the internal form without a check, so the caller must have made sure that the value
    // holds a unit.
    ByteCode *codePtr = static_cast<ByteCode *>(objPtr->internalRep.twoPtrValue.ptr1);
    auto *iPtr = static_cast<Interp *>(QorHandleGet(codePtr->interpHandle));
    Qor_Obj *out = Qor_NewObj();
    char ptrBuf[32];
    std::snprintf(ptrBuf, sizeof(ptrBuf), "%" PRIxPTR, (uintptr_t) codePtr);
    char ipBuf[32];
    std::snprintf(ipBuf, sizeof(ipBuf), "%" PRIxPTR, (uintptr_t) iPtr);
    Qor_AppendPrintfToObj(out, "ByteCode 0x%s, refCt %u, epoch %u, interp 0x%s (epoch %u)\n",
	    ptrBuf, (unsigned) codePtr->refCount, (unsigned) codePtr->compileEpoch,
	    ipBuf, iPtr ? (unsigned) iPtr->compileEpoch : 0u);
    Qor_AppendToObj(out, "  Source ", -1);
    AppendEscaped(out, codePtr->source ? codePtr->source : "",
	    codePtr->source ? codePtr->numSrcBytes : 0, 55);
    Qor_AppendPrintfToObj(out, "\n  Cmds %d, src %d, inst %d, litObjs %u, aux %d, stkDepth %u, code/src %.2f\n",
	    codePtr->numCommands, codePtr->numSrcBytes, codePtr->numCodeBytes,
	    (unsigned) codePtr->numLitObjects, codePtr->numAuxDataItems,
	    (unsigned) codePtr->maxStackDepth,
	    codePtr->numSrcBytes ? (double) codePtr->numCodeBytes / codePtr->numSrcBytes : 0.0);
    Proc *procPtr = codePtr->procPtr;
    int numLocals = procPtr ? procPtr->numCompiledLocals : 0;
    if (procPtr != nullptr) {
	std::snprintf(ptrBuf, sizeof(ptrBuf), "%" PRIxPTR, (uintptr_t) procPtr);
	Qor_AppendPrintfToObj(out, "  Proc 0x%s, refCt %d, args %d, compiled locals %d\n",
		ptrBuf, procPtr->refCount, procPtr->numArgs, procPtr->numCompiledLocals);
	for (CompiledLocal *l = procPtr->firstLocalPtr; l != nullptr; l = l->nextPtr) {
	    Qor_AppendPrintfToObj(out, "      slot %d%s%s%s%s%s%s", l->frameIndex,
		    (l->flags & (VF_ARRAY | VF_LINK)) ? "" : ", scalar",
		    (l->flags & VF_ARRAY) ? ", array" : "",
		    (l->flags & VF_LINK) ? ", link" : "",
		    (l->flags & VF_ARGUMENT) ? ", arg" : "",
		    (l->flags & VF_TEMPORARY) ? ", temp" : "",
		    (l->flags & VF_RESOLVED) ? ", resolved" : "");
	    if (l->flags & VF_TEMPORARY) {
		Qor_AppendToObj(out, "\n", 1);
	    } else {
		Qor_AppendPrintfToObj(out, ", \"%s\"\n", l->name);
	    }
	}
    }
    Qor_AppendPrintfToObj(out, "  Exception ranges %d, depth %d:\n",
	    codePtr->numExceptRanges, codePtr->maxExceptDepth);
    for (int i = 0; i < codePtr->numExceptRanges; i++) {
	ExceptionRange *r = &codePtr->exceptArrayPtr[i];
	// The end is shown inclusive: offset 10 with 5 bytes prints as 10-14.
	Qor_AppendPrintfToObj(out, "      %d: level %d, %s, pc %d-%d, ", i,
		r->nestingLevel, r->type == LOOP_RANGE ? "loop" : "catch",
		r->codeOffset, r->codeOffset + r->numCodeBytes - 1);
	if (r->type == LOOP_RANGE) {
	    Qor_AppendPrintfToObj(out, "continue %d, break %d\n",
		    r->continueOffset, r->breakOffset);
	} else {
	    Qor_AppendPrintfToObj(out, "catch %d\n", r->catchOffset);
	}
    }
    Qor_AppendPrintfToObj(out, "  Commands %d:", codePtr->numCommands);
    for (int i = 0; i < codePtr->numCommands; i++) {
	int co, cl, so, sl;
	QorGetCmdLocation(codePtr, i, &co, &cl, &so, &sl);
	Qor_AppendPrintfToObj(out, "%s%4d: pc %d-%d, src %d-%d",
		(i % 2) ? "\t" : "\n   ", i + 1, co, co + cl - 1, so, so + sl - 1);
    }
    Qor_AppendToObj(out, "\n", 1);
    /* Instructions. */
    const unsigned char *pc = codePtr->codeStart;
    const unsigned char *end = pc + codePtr->numCodeBytes;
    int nextCmd = 0;
    while (pc < end) {
	int offset = (int) (pc - codePtr->codeStart);
	// Several commands can start at one instruction, so all of them are announced before it. The
	// entries are sorted by code offset, so the loop may stop at the first one that starts
	// elsewhere.
	while (nextCmd < codePtr->numCommands) {
	    int co, cl, so, sl;
	    QorGetCmdLocation(codePtr, nextCmd, &co, &cl, &so, &sl);
	    if (co != offset) {
		break;
	    }
	    Qor_AppendPrintfToObj(out, "  Command %d: ", nextCmd + 1);
	    AppendEscaped(out, codePtr->source + so, sl, 55);
	    Qor_AppendToObj(out, "\n", 1);
	    nextCmd++;
	}
	unsigned op = *pc;
	// Without a known length the next instruction cannot be found, so the listing ends here.
	if (op > QOR_LAST_INST_OPCODE) {
	    Qor_AppendPrintfToObj(out, "    (%u) inst_%u\n", (unsigned) offset, op);
	    break;
	}
	const InstructionDesc *d = &qorInstructionTable[op];
	ObjRef lineRef(Qor_ObjPrintf("    (%u) %s ", (unsigned) offset, d->name));
	ObjRef commentRef(Qor_NewObj());
	Qor_Obj *line = lineRef.get();
	Qor_Obj *comment = commentRef.get();
	const unsigned char *opnd = pc + 1;
	for (int k = 0; k < d->numOperands; k++) {
	    switch (d->opTypes[k]) {
	    case OPK_INT1: case OPK_INT4: {
		int v = d->opTypes[k] == OPK_INT1 ? QorGetInt1AtPtr(opnd) : QorGetInt4AtPtr(opnd);
		opnd += d->opTypes[k] == OPK_INT1 ? 1 : 4;
		Qor_AppendPrintfToObj(line, "%+d ", v);
		if (op == INST_JUMP1 || op == INST_JUMP4 || op == INST_JUMP_TRUE1
			|| op == INST_JUMP_TRUE4 || op == INST_JUMP_FALSE1
			|| op == INST_JUMP_FALSE4) {
		    // Distances count from the first byte of the instruction, so the target is its own
		    // offset plus the operand: +12 at pc 30 is shown as pc 42.
		    Qor_AppendPrintfToObj(comment, "pc %u", (unsigned) (offset + v));
		} else if (op == INST_START_COMMAND && k == 0) {
		    Qor_AppendPrintfToObj(comment, "next cmd at pc %u", (unsigned) (offset + v));
		}
		break;
	    }
	    case OPK_UINT1: case OPK_UINT4: {
		unsigned v = d->opTypes[k] == OPK_UINT1 ? QorGetUInt1AtPtr(opnd) : QorGetUInt4AtPtr(opnd);
		opnd += d->opTypes[k] == OPK_UINT1 ? 1 : 4;
		Qor_AppendPrintfToObj(line, "%u ", v);
		if ((op == INST_PUSH1 || op == INST_PUSH4)
			&& v < (unsigned) codePtr->numLitObjects) {
		    int len;
		    const char *s = Qor_GetStringFromObj(codePtr->objArrayPtr[v], &len);
		    AppendEscaped(comment, s, len, 40);
		} else if (op == INST_START_COMMAND && k == 1) {
		    Qor_AppendPrintfToObj(comment, ", %u cmds start here", v);
		}
		break;
	    }
	    case OPK_IDX4: {
		int v = QorGetInt4AtPtr(opnd);
		opnd += 4;
		// Positions relative to the end are coded as QOR_INDEX_END and the values below it. An
		// operand of QOR_INDEX_END less 2 prints as end-2, while larger ones are plain indices.
		if (v == QOR_INDEX_END) {
		    Qor_AppendToObj(line, "end ", -1);
		} else if (v < QOR_INDEX_END) {
		    Qor_AppendPrintfToObj(line, "end-%d ", QOR_INDEX_END - v);
		} else {
		    Qor_AppendPrintfToObj(line, "%d ", v);
		}
		break;
	    }
	    case OPK_LVT1: case OPK_LVT4: {
		unsigned v = d->opTypes[k] == OPK_LVT1 ? QorGetUInt1AtPtr(opnd) : QorGetUInt4AtPtr(opnd);
		opnd += d->opTypes[k] == OPK_LVT1 ? 1 : 4;
		Qor_AppendPrintfToObj(line, "%%v%u ", v);
		if (procPtr != nullptr) {
		    // The names come from the procedure's current list of locals, so a slot outside it
		    // means that unit and procedure do not belong together. Units without a procedure show
		    // just the slot number.
		    if ((int) v >= numLocals) {
			Qor_Panic("FormatInstruction: bad local var index %u (%u locals)",
				v, (unsigned) numLocals);
		    }
		    CompiledLocal *l = procPtr->firstLocalPtr;
		    while (l != nullptr && l->frameIndex != (int) v) {
			l = l->nextPtr;
		    }
		    if (l != nullptr && !(l->flags & VF_TEMPORARY)) {
			Qor_AppendPrintfToObj(comment, "var \"%s\"", l->name);
		    } else {
			Qor_AppendPrintfToObj(comment, "temp var %u", v);
		    }
		}
		break;
	    }
	    case OPK_AUX4: {
		unsigned v = QorGetUInt4AtPtr(opnd);
		opnd += 4;
		Qor_AppendPrintfToObj(line, "%u ", v);
		if (v < (unsigned) codePtr->numAuxDataItems) {
		    AuxData *a = &codePtr->auxDataArrayPtr[v];
		    // The type prints its own details. It is given the instruction's offset, because jump
		    // table targets are stored relative to it.
		    if (a->type && a->type->printProc) {
			a->type->printProc(a->clientData, comment, codePtr,
				(unsigned) offset);
		    }
		}
		break;
	    }
	    default:
		break;
	    }
	}
	Qor_AppendObjToObj(out, line);
	int clen;
	Qor_GetStringFromObj(comment, &clen);
	if (clen > 0) {
	    Qor_AppendToObj(out, "\t# ", -1);
	    Qor_AppendObjToObj(out, comment);
	}
	Qor_AppendToObj(out, "\n", 1);
	// Advances by the table's length, which must equal one byte plus the sizes of the operands
	// read above.
	pc += d->numBytes;
    }
    return out;
}

/* ---------------------------------------------------------------------
 * ::qor::unsupported::disassemble
 */


namespace {

int
DisassembleObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const types[] = {
	"lambda", "method", "objmethod", "proc", "script", nullptr
    };
    // Must keep the order of the names in types, since the index found there is used in the
    // switch.
    enum { DA_LAMBDA, DA_METHOD, DA_OBJMETHOD, DA_PROC, DA_SCRIPT };
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "type ...");
	return QOR_ERROR;
    }
    int idx;
    if (Qor_GetIndexFromObj(interp, objv[1], types, "type", 0, &idx) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *codeObj = nullptr;
    switch (idx) {
    case DA_SCRIPT:
	if (objc != 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "script");
	    return QOR_ERROR;
	}
	codeObj = objv[2];
	// Compiles the script without running it. A syntax error does not fail here; it shows up in
	// the listing as the instruction that would raise it.
	QorCompileObj(interp, codeObj, nullptr, 0);
	break;
    case DA_PROC: {
	if (objc != 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "procName");
	    return QOR_ERROR;
	}
	const char *name = Qor_GetString(objv[2]);
	Proc *procPtr = QorFindProc(AsInterp(interp), name);
	if (procPtr == nullptr) {
	    return QorErrorf(interp, "QOR LOOKUP PROC", "\"%s\" isn't a procedure",
		    name);
	}
	// The procedure is compiled in the namespace of its command; without a command the global
	// namespace stands in.
	Namespace *nsPtr = procPtr->cmdPtr ? procPtr->cmdPtr->nsPtr
		: AsInterp(interp)->globalNs;
	if (QorProcCompileProc(interp, procPtr, procPtr->bodyPtr, nsPtr,
		"body of proc", name) != QOR_OK) {
	    return QOR_ERROR;
	}
	codeObj = procPtr->bodyPtr;
	if (QorByteCodeGet(codeObj, &qorByteCodeType) == nullptr) {
	    /* Bodies run by the string evaluator are compiled on request. */
	    QorCompileProcBody(interp, procPtr, codeObj, nsPtr, nullptr, 0);
	}
	break;
    }
    case DA_LAMBDA:
	if (objc != 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "lambdaTerm");
	    return QOR_ERROR;
	}
	return QorErrorf(interp, "QOR OPERATION DISASSEMBLE LAMBDA",
		"can't interpret \"%s\" as a lambda expression",
		Qor_GetString(objv[2]));
    default:
	if (objc != 4) {
	    Qor_WrongNumArgs(interp, 2, objv, idx == DA_METHOD
		    ? "className methodName" : "objectName methodName");
	    return QOR_ERROR;
	}
	if (idx == DA_METHOD) {
	    return QorErrorf(interp, "QOR LOOKUP CLASS", "\"%s\" is not a class",
		    Qor_GetString(objv[2]));
	}
	return QorErrorf(interp, "QOR LOOKUP OBJECT", "%s does not refer to an object",
		Qor_GetString(objv[2]));
    }
    ByteCode *codePtr = QorByteCodeGet(codeObj, &qorByteCodeType);
    if (codePtr == nullptr) {
	return QorErrorf(interp, "QOR OPERATION DISASSEMBLE BYTECODE",
		"may not disassemble prebuilt bytecode");
    }
    // A precompiled unit is refused, so its contents are not listed even though the value holds a
    // unit.
    if (codePtr->flags & BC_PRECOMPILED) {
	return QorErrorf(interp, "QOR OPERATION DISASSEMBLE BYTECODE",
		"may not disassemble prebuilt bytecode");
    }
    Qor_SetObjResult(interp, QorDisassembleByteCodeObj(codeObj));
    return QOR_OK;
}

}  // namespace

void
QorInitCompilerCmds(Qor_Interp *interp)
{
    Qor_CreateObjCommand(interp, "::qor::unsupported::disassemble",
	    DisassembleObjCmd, nullptr, nullptr);
}
