/*
 * qorTrace.cc --
 *
 *	Traces: on variables (read, write, unset, array), on commands (rename,
 *	delete), on the execution of one command (enter, leave, and every step
 *	inside it) and interpreter-wide traces, with the dispatchers the
 *	variable layer and the command invoker call, and the `trace` command.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorResult.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorBuiltins.h"
#include "qorTrace.h"
#include "qorCompile.h"
#include "qorResult.h"

#include <cstring>
#include <string>
#include <vector>

/* One variable trace; a script trace carries its TraceVarInfo after it. */
struct VarTrace {
    Qor_VarTraceProc *traceProc;
    ClientData clientData;
    int flags;
    VarTrace *nextPtr;
};

// One trace on a command, newest first in the command's list. Execution traces sit in the same
// list as rename and delete traces and are told apart by their flag bits.
struct CommandTrace {
    Qor_CommandTraceProc *traceProc;
    ClientData clientData;
    int flags;
    CommandTrace *nextPtr;
    // One reference belongs to the command's list; a dispatcher adds another while it works with
    // the record, so untracing from inside a callback cannot free it too early.
    int refCount;
};

namespace {

// The flag bits a stored variable trace keeps. Qor_UntraceVar2 masks both sides with it before
// comparing, so bits outside it cannot prevent a match.
constexpr int kVarTraceMask = 0x19870;
// The same rule for command traces: Qor_TraceCommand stores flags through this mask and
// Qor_UntraceCommand compares through it.
constexpr int kCmdTraceMask = 0x600F;
constexpr int kVarOps = QOR_VAR_TRACE_READ | QOR_VAR_TRACE_WRITE
	| QOR_VAR_TRACE_UNSET | QOR_VAR_TRACE_ARRAY;
// A command holding a record with one of these bits gets CMD_HAS_EXEC_TRACES from UpdateExecFlag.
constexpr int kExecOps = QOR_TRACE_ENTER_EXEC | QOR_TRACE_LEAVE_EXEC
	| QOR_TRACE_ENTER_DURING_EXEC | QOR_TRACE_LEAVE_DURING_EXEC;

// The script side of a variable trace. It shares one allocation with its VarTrace, so freeing that
// record frees the script as well.
struct TraceVarInfo {
    // The operations the script asked for. The VarTrace in front of it may be registered for more,
    // because TraceVariableAdd adds unset to it.
    int flags;
    std::size_t length;
    // Extends past the struct: the allocation adds the script's length, and this one declared byte
    // leaves room for the terminating NUL.
    char command[1];
};

// Valid only for a record allocated by TraceVariableAdd; one made by Qor_TraceVar2 has nothing
// behind it.
inline TraceVarInfo *
InfoOf(VarTrace *tracePtr)
{
    return reinterpret_cast<TraceVarInfo *>(tracePtr + 1);
}

/* An interpreter trace. */
struct Trace {
    // Deepest nesting level reported; 0 means no limit.
    int level;
    Qor_CmdObjTraceProc *proc;
    ClientData clientData;
    Qor_CmdObjTraceDeleteProc *delProc;
    int flags;
    Trace *nextPtr;
};

/* Walks over interpreter and command trace lists that may change. */
struct ActiveInterpTrace {
    ActiveInterpTrace *nextPtr;
    Trace *nextTracePtr;
};

// Lives on the stack of QorCallCommandTraces while it walks a list. Qor_UntraceCommand moves
// nextTracePtr on when it unlinks the record it points to, so the walk does not step onto a
// removed record.
struct ActiveCmdTrace {
    Command *cmdPtr;
    ActiveCmdTrace *nextPtr;
    CommandTrace *nextTracePtr;
};

/* The interpreter's trace state, kept in its tracePtr field. */
struct TraceState {
    Trace *traces = nullptr;
    // Number of traces created without QOR_ALLOW_INLINE_COMPILATION. DONT_COMPILE_CMDS_INLINE is
    // set when it leaves 0 and cleared when it returns to 0.
    int forbiddingInline = 0;
    // A counter rather than a flag, since trace scripts can nest. While it is above 0,
    // QorCheckInterpTraces reports nothing, so the commands of a trace script are not stepped
    // through.
    int inProgress = 0;		/* a trace script is running */
    ActiveInterpTrace *activeInterp = nullptr;
    // Innermost walk first; nested dispatches form a stack through nextPtr.
    ActiveCmdTrace *activeCmd = nullptr;
};

// Returns null when there is no state yet and create is false, which lets the lookup and removal
// paths avoid allocating one.
TraceState *
StateOf(Interp *iPtr, bool create)
{
    auto *st = static_cast<TraceState *>(iPtr->tracePtr);
    if (st == nullptr && create) {
	st = new TraceState;
	iPtr->tracePtr = st;
    }
    return st;
}

/* Script command and execution traces. */
struct TraceCommandInfo {
    int flags;			/* the operations asked for */
    // The interpreter trace that reports steps while the traced command runs; null when no
    // stepping is going on.
    Qor_Trace stepTrace;
    // With startCmd, identifies the call that began the stepping, so that the matching leave can
    // end it.
    int startLevel;
    std::string startCmd;
    // Set by the dispatchers just before they call TraceExecutionProc, whose signature has no room
    // for the pass or the completion code.
    int curFlags;
    int curCode;
    // Counts the command trace record, the step trace if there is one, and callbacks now running.
    // The info is deleted when the last of them lets go.
    int refCount;
    bool released = false;	/* the command's reference is gone */
    std::string command;
};

void
ReleaseCommandInfo(TraceCommandInfo *tcmdPtr)
{
    if (--tcmdPtr->refCount <= 0) {
	delete tcmdPtr;
    }
}

/* ---------------------------------------------------------------------
 * Variable traces.
 */

VarTrace *
TraceList(Interp *iPtr, Var *varPtr)
{
    if (iPtr->varTraces == nullptr) {
	return nullptr;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->varTraces, varPtr);
    return hPtr ? static_cast<VarTrace *>(Qor_GetHashValue(hPtr)) : nullptr;
}

/* Bumped whenever a variable's trace list gets a new head or goes away. */
thread_local unsigned long traceListEpoch = 0;

// Makes listPtr the variable's trace list. The table is keyed by the address of the Var and
// created on first use; a null list removes the entry, so TraceList then finds nothing.
void
SetTraceList(Interp *iPtr, Var *varPtr, VarTrace *listPtr)
{
    traceListEpoch++;
    if (iPtr->varTraces == nullptr) {
	iPtr->varTraces = static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
	Qor_InitHashTable(iPtr->varTraces, QOR_ONE_WORD_KEYS);
    }
    if (listPtr == nullptr) {
	Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->varTraces, varPtr);
	if (hPtr != nullptr) {
	    Qor_DeleteHashEntry(hPtr);
	}
	return;
    }
    int isNew;
    Qor_SetHashValue(Qor_CreateHashEntry(iPtr->varTraces, varPtr, &isNew), listPtr);
}

// Rebuilds the variable's trace bits from the records left, since two traces may share an
// operation and removing one must not clear the bit for the other.
void
UpdateTracedFlags(Var *varPtr, VarTrace *listPtr)
{
    varPtr->flags &= ~VF_ALL_TRACES;
    for (VarTrace *t = listPtr; t != nullptr; t = t->nextPtr) {
	varPtr->flags |= t->flags & VF_ALL_TRACES;
    }
}

// Frees variable trace records and, from Qor_DeleteTrace, interpreter traces. Both are single
// Qor_Alloc blocks without destructors to run.
void
FreeVarTraceRecord(void *blockPtr)
{
    Qor_Free(blockPtr);
}

// Takes a list already detached from its variable. Records go through Qor_EventuallyFree because a
// dispatcher further up the stack may still have one preserved.
void
FreeTraceListHook(Interp *, VarTrace *listPtr)
{
    traceListEpoch++;
    while (listPtr != nullptr) {
	VarTrace *next = listPtr->nextPtr;
	Qor_EventuallyFree(listPtr, FreeVarTraceRecord);
	listPtr = next;
    }
}

// Ends the ownership of a trace's error result according to the flags of the trace that returned
// it: a dynamic string is freed, an object loses one reference, and with neither flag the string
// is static and left alone.
void
DisposeTraceResult(int flags, char *result)
{
    if (flags & QOR_TRACE_RESULT_DYNAMIC) {
	Qor_Free(result);
    } else if (flags & QOR_TRACE_RESULT_OBJECT) {
	Qor_DecrRefCount(reinterpret_cast<Qor_Obj *>(result));
    }
}

// Gives the word for an operation: a write is "set" in the error message but "write" in the error
// information line. Unset yields an empty string, as errors from unset traces are dropped before a
// message is built.
const char *
OpWord(int flags, bool forMessage)
{
    if (flags & QOR_VAR_TRACE_READ) {
	return "read";
    }
    if (flags & QOR_VAR_TRACE_WRITE) {
	return forMessage ? "set" : "write";
    }
    if (flags & QOR_VAR_TRACE_ARRAY) {
	return forMessage ? "trace array" : "array";
    }
    return "";
}

// Runs the traces of the enclosing array first and then those of the variable itself, newest first
// in both lists. The first error from a read, write or array trace stops the run, so a failing
// array trace keeps the element's traces from running.
int
CallVarTracesHook(Interp *iPtr, Var *arrayPtr, Var *varPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, int flags, int leaveErrMsg, int index)
{
    // A callback that touches the variable it traces comes back here and gets QOR_OK at once;
    // without this it would recurse without end.
    if (varPtr->flags & VF_TRACE_ACTIVE) {
	return QOR_OK;
    }
    Qor_Interp *interp = reinterpret_cast<Qor_Interp *>(iPtr);
    varPtr->flags |= VF_TRACE_ACTIVE;
    // Noted before the callbacks run, so that the decrements at the end match the increments made
    // here even if a callback changes the VF_IN_HASH bits.
    bool varHashed = (varPtr->flags & VF_IN_HASH) != 0;
    bool arrayHashed = arrayPtr != nullptr && (arrayPtr->flags & VF_IN_HASH);
    if (varHashed) {
	// Keeps the variable's storage in place while a callback may unset it.
	reinterpret_cast<HashedVar *>(varPtr)->refCount++;
    }
    if (arrayHashed) {
	reinterpret_cast<HashedVar *>(arrayPtr)->refCount++;
    }
    /* The names as the callbacks see them. */
    std::string part1, part2;
    bool hasPart2 = false;
    // The name comes from the caller or, for a compiled local known only by its index, from the
    // frame's table of local names. An index out of range or an unnamed slot leaves the name
    // empty.
    if (part1Ptr != nullptr) {
	part1 = Qor_GetString(part1Ptr);
    } else if (index >= 0 && iPtr->varFrame != nullptr
	    && iPtr->varFrame->localCache != nullptr
	    && index < iPtr->varFrame->localCache->numVars
	    && QorLocalNames(iPtr->varFrame->localCache)[index] != nullptr) {
	part1 = Qor_GetString(QorLocalNames(iPtr->varFrame->localCache)[index]);
    }
    if (part2Ptr != nullptr) {
	part2 = Qor_GetString(part2Ptr);
	hasPart2 = true;
    } else {
	// Splits a whole element name into its two parts. For "arr(key)" the parenthesis is at 3 and
	// the size is 8, so part2 takes 8 - 3 - 2 = 3 characters from position 4, "key", and part1
	// shrinks to "arr".
	std::size_t open = part1.find('(');
	if (open != std::string::npos && !part1.empty() && part1.back() == ')') {
	    part2 = part1.substr(open + 1, part1.size() - open - 2);
	    part1.resize(open);
	    hasPart2 = true;
	}
    }
    // Registers this walk with the interpreter so that Qor_UntraceVar2 can correct nextTracePtr if
    // a callback removes the record due next.
    ActiveVarTrace active;
    active.varPtr = varPtr;
    active.nextPtr = static_cast<ActiveVarTrace *>(iPtr->activeVarTraces);
    active.nextTracePtr = nullptr;
    iPtr->activeVarTraces = &active;
    Qor_Preserve(iPtr);
    Qor_InterpState state = nullptr;
    int code = QOR_OK;
    char *result = nullptr;
    int resultFlags = 0;
    // Runs the matching traces of one variable and returns false once one has failed. It steps
    // through active.nextTracePtr rather than t->nextPtr, as t may have been unlinked by its own
    // callback.
    auto walk = [&](Var *onPtr, int callFlags) {
	active.varPtr = onPtr;
	for (VarTrace *t = TraceList(iPtr, onPtr); t != nullptr; t = active.nextTracePtr) {
	    active.nextTracePtr = t->nextPtr;
	    if (!(t->flags & callFlags & kVarOps)) {
		continue;
	    }
	    // The interpreter state is saved just before the first callback that really runs, so a
	    // list without a matching trace costs no save.
	    if (state == nullptr) {
		state = Qor_SaveInterpState(interp, QOR_OK);
	    }
	    int passFlags = callFlags;
	    if (Qor_InterpDeleted(interp)) {
		passFlags |= QOR_INTERP_DESTROYED;
	    }
	    // The callback may remove its own trace; the record must outlive the call because its
	    // flags are read afterwards.
	    Qor_Preserve(t);
	    result = t->traceProc(t->clientData, interp, part1.c_str(),
		    hasPart2 ? part2.c_str() : nullptr, passFlags);
	    // Read before the release, which may free the record. The flags tell how the result has to
	    // be disposed of.
	    resultFlags = t->flags;
	    Qor_Release(t);
	    if (result != nullptr) {
		// An unset cannot be refused, so the error is disposed of and the remaining traces still
		// run.
		if (callFlags & QOR_VAR_TRACE_UNSET) {
		    DisposeTraceResult(resultFlags, result);
		    result = nullptr;
		    continue;
		}
		code = QOR_ERROR;
		return false;
	    }
	}
	return true;
    };
    // Passes on the operation and scope bits only; other bits in the caller's flags do not reach
    // the callbacks.
    int opFlags = flags & (kVarOps | QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE);
    bool goOn = true;
    // An array whose own traces are already running is skipped, so a callback on the array can
    // touch its elements without starting the array's traces again.
    if (arrayPtr != nullptr && !(arrayPtr->flags & VF_TRACE_ACTIVE)
	    && (arrayPtr->flags & flags & VF_ALL_TRACES)) {
	arrayPtr->flags |= VF_TRACE_ACTIVE;
	goOn = walk(arrayPtr, opFlags);
	arrayPtr->flags &= ~VF_TRACE_ACTIVE;
    }
    if (goOn) {
	int ownFlags = opFlags;
	// Set for the variable's own traces only: when an element is unset, traces on its array are
	// not told that they are destroyed.
	if (flags & QOR_VAR_TRACE_UNSET) {
	    ownFlags |= QOR_TRACE_DESTROYED;
	}
	walk(varPtr, ownFlags);
    }
    if (code == QOR_ERROR) {
	if (leaveErrMsg) {
	    if (resultFlags & QOR_TRACE_RESULT_OBJECT) {
		Qor_SetObjResult(interp, reinterpret_cast<Qor_Obj *>(result));
	    } else {
		Qor_SetObjResult(interp, Qor_NewStringObj(result, -1));
	    }
	    // Copied out because QorObjVarErrMsg replaces the interpreter result it was read from.
	    std::string reason = Qor_GetStringResult(interp);
	    ObjRef p1(Qor_NewStringObj(part1.data(), (int) part1.size()));
	    ObjRef p2(hasPart2 ? Qor_NewStringObj(part2.data(), (int) part2.size()) : nullptr);
	    /* The message first: building it resets the error information. */
	    QorObjVarErrMsg(interp, p1.get(), p2.get(), OpWord(flags, true), reason.c_str(), -1);
	    // For a write to arr(k) this appends the line (write trace on "arr(k)").
	    std::string line = "\n    (" + std::string(OpWord(flags, false)) + " trace on \""
		    + part1 + (hasPart2 ? "(" + part2 + ")" : "") + "\")";
	    Qor_AddErrorInfo(interp, line.c_str());
	    iPtr->flags &= ~ERR_ALREADY_LOGGED;
	    // The error just built must remain the current state, so the saved one is thrown away
	    // instead of restored.
	    Qor_DiscardInterpState(state);
	} else if (state != nullptr) {
	    // The caller wants no message, so the interpreter looks as it did before the traces; the
	    // failure is reported by the return code alone.
	    Qor_RestoreInterpState(interp, state);
	}
	// Done last, since the result text or object is still read while the message is built.
	DisposeTraceResult(resultFlags, result);
    } else if (state != nullptr) {
	Qor_RestoreInterpState(interp, state);
    }
    if (varHashed) {
	reinterpret_cast<HashedVar *>(varPtr)->refCount--;
    }
    if (arrayHashed) {
	reinterpret_cast<HashedVar *>(arrayPtr)->refCount--;
    }
    varPtr->flags &= ~VF_TRACE_ACTIVE;
    iPtr->activeVarTraces = active.nextPtr;
    Qor_Release(iPtr);
    return code;
}

const QorVarTraceHooks varTraceHooks = {CallVarTracesHook, FreeTraceListHook};

// Finds the variable to be traced. With create set, the lookup may make a missing variable and
// reports failures; otherwise it is silent, which suits removal and queries.
Var *
LookupForTrace(Qor_Interp *interp, const char *part1, const char *part2, int flags,
	bool create, Var **arrayPtrPtr)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return QorObjLookupVarEx(interp, p1.get(), p2.get(),
	    (flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE)) | (create ? QOR_VAR_REPORT : 0),
	    "trace", create, create, arrayPtrPtr);
}

// Links a filled-in record at the head of the variable's list. On success the list owns the
// record; on QOR_ERROR nothing has been linked and the caller must free it.
int
TraceVarEx(Qor_Interp *interp, const char *part1, const char *part2, VarTrace *tracePtr)
{
    Var *arrayPtr;
    Var *varPtr = LookupForTrace(interp, part1, part2, tracePtr->flags, true, &arrayPtr);
    if (varPtr == nullptr) {
	return QOR_ERROR;
    }
    // The two flags ask for different ways to dispose of a result, so a trace carrying both is a
    // programming error.
    if ((tracePtr->flags & QOR_TRACE_RESULT_DYNAMIC)
	    && (tracePtr->flags & QOR_TRACE_RESULT_OBJECT)) {
	Qor_Panic("bad result flag combination");
    }
    Interp *iPtr = AsInterp(interp);
    tracePtr->flags &= kVarTraceMask;
    tracePtr->nextPtr = TraceList(iPtr, varPtr);
    SetTraceList(iPtr, varPtr, tracePtr);
    varPtr->flags |= tracePtr->flags & VF_ALL_TRACES;
    return QOR_OK;
}

/* The script of a variable trace. */
char *
TraceVarProc(ClientData clientData, Qor_Interp *interp, const char *part1,
	const char *part2, int flags)
{
    auto *tvarPtr = static_cast<TraceVarInfo *>(clientData);
    // The record is registered for unset whatever the script asked for, so the requested
    // operations are checked again here. An empty script and an interpreter being deleted also run
    // nothing.
    if (!(tvarPtr->flags & flags & kVarOps) || (flags & QOR_INTERP_DESTROYED)
	    || Qor_InterpDeleted(interp) || tvarPtr->length == 0) {
	return nullptr;
    }
    Qor_DString cmd;
    Qor_DStringInit(&cmd);
    // The script is appended as it is, so it can be a prefix of several words, while the names are
    // quoted as list elements. With the script "log x", a write to arr(k) evaluates "log x arr k
    // write".
    Qor_DStringAppend(&cmd, tvarPtr->command, (int) tvarPtr->length);
    Qor_DStringAppendElement(&cmd, part1);
    Qor_DStringAppendElement(&cmd, part2 ? part2 : "");
    // Old-style traces get a one-letter operation, appended raw, which is why those words carry
    // their own leading space: "log x arr k w".
    bool old = (tvarPtr->flags & QOR_TRACE_OLD_STYLE) != 0;
    const char *op = (flags & QOR_VAR_TRACE_ARRAY) ? (old ? " a" : "array")
	    : (flags & QOR_VAR_TRACE_READ) ? (old ? " r" : "read")
	    : (flags & QOR_VAR_TRACE_WRITE) ? (old ? " w" : "write")
	    : (old ? " u" : "unset");
    if (old) {
	Qor_DStringAppend(&cmd, op, -1);
    } else {
	Qor_DStringAppendElement(&cmd, op);
    }
    bool destroyed = (flags & QOR_TRACE_DESTROYED) != 0;
    int code = Qor_EvalEx(interp, Qor_DStringValue(&cmd), Qor_DStringLength(&cmd), 0);
    Qor_DStringFree(&cmd);
    // The error object is handed over with a reference that DisposeTraceResult drops later. This
    // fits QOR_TRACE_RESULT_OBJECT, which TraceVariableAdd sets for script traces. When the
    // variable is being destroyed the error is ignored.
    if (code != QOR_OK && !destroyed) {
	Qor_Obj *errPtr = Qor_GetObjResult(interp);
	Qor_IncrRefCount(errPtr);
	return reinterpret_cast<char *>(errPtr);
    }
    return nullptr;
}

/* ---------------------------------------------------------------------
 * Command traces.
 */

void
ReleaseCommandTrace(CommandTrace *t)
{
    if (--t->refCount <= 0) {
	Qor_Free(t);
    }
}

Command *
FindCommandOrFail(Qor_Interp *interp, const char *name)
{
    return AsCommand(Qor_FindCommand(interp, name, nullptr, QOR_LEAVE_ERR_MSG));
}

// Recomputes CMD_HAS_EXEC_TRACES from the whole list. The compile epoch moves only if the flag
// really changed and the command has a compile procedure, so adding a second execution trace does
// not disturb compiled code.
void
UpdateExecFlag(Interp *iPtr, Command *cmdPtr)
{
    bool had = (cmdPtr->flags & CMD_HAS_EXEC_TRACES) != 0;
    bool has = false;
    for (CommandTrace *t = cmdPtr->tracePtr; t != nullptr; t = t->nextPtr) {
	has = has || (t->flags & kExecOps);
    }
    if (has) {
	cmdPtr->flags |= CMD_HAS_EXEC_TRACES;
    } else {
	cmdPtr->flags &= ~CMD_HAS_EXEC_TRACES;
    }
    if (had != has && cmdPtr->compileProc != nullptr) {
	iPtr->compileEpoch++;
    }
}

void TraceCommandProc(ClientData clientData, Qor_Interp *interp, const char *oldName,
	const char *newName, int flags);
int TraceExecutionProc(ClientData clientData, Qor_Interp *interp, int level,
	const char *command, Qor_Command cmdInfo, int objc, Qor_Obj *const objv[]);

}  // namespace

/* ---------------------------------------------------------------------
 * The dispatchers other modules call.
 */

void
QorInstallTraceHooks(void)
{
    QorSetVarTraceHooks(&varTraceHooks);
}

// Runs the rename or delete traces of a command and keeps the interpreter's state unchanged around
// them. For a deletion it also empties the list, so the command has no trace records afterwards.
void
QorCallCommandTraces(Interp *iPtr, Command *cmdPtr, const char *oldName,
	const char *newName, int flags)
{
    if (cmdPtr->tracePtr == nullptr) {
	return;
    }
    Qor_Interp *interp = reinterpret_cast<Qor_Interp *>(iPtr);
    TraceState *st = StateOf(iPtr, true);
    ActiveCmdTrace active{cmdPtr, st->activeCmd, nullptr};
    st->activeCmd = &active;
    // Holds the command while callbacks run, since one of them may delete it; paired with the
    // QorCleanupCommand call at the end.
    cmdPtr->refCount++;
    Qor_InterpState state = Qor_SaveInterpState(interp, QOR_OK);
    for (CommandTrace *t = cmdPtr->tracePtr; t != nullptr; t = active.nextTracePtr) {
	// Read before the callback and kept where Qor_UntraceCommand can correct it.
	active.nextTracePtr = t->nextPtr;
	if (!(t->flags & flags & (QOR_TRACE_RENAME | QOR_TRACE_DELETE))) {
	    continue;
	}
	t->refCount++;
	int passFlags = flags;
	if (Qor_InterpDeleted(interp)) {
	    passFlags |= QOR_INTERP_DESTROYED;
	}
	t->traceProc(t->clientData, interp, oldName, newName, passFlags);
	ReleaseCommandTrace(t);
    }
    Qor_RestoreInterpState(interp, state);
    st->activeCmd = active.nextPtr;
    if (flags & QOR_TRACE_DELETE) {
	/* The command is going: its remaining records go with it. */
	CommandTrace *t = cmdPtr->tracePtr;
	// The list is detached before its records are released, so nothing can reach a freed record
	// through the command.
	cmdPtr->tracePtr = nullptr;
	while (t != nullptr) {
	    CommandTrace *next = t->nextPtr;
	    // Another dispatcher may still hold this record in its snapshot; zero flags make
	    // QorCheckExecutionTraces pass over it.
	    t->flags = 0;
	    ReleaseCommandTrace(t);
	    t = next;
	}
	cmdPtr->flags &= ~CMD_HAS_EXEC_TRACES;
    }
    QorCleanupCommand(cmdPtr);
}

// Runs a command's own enter or leave traces. Returns code unchanged when they succeed, otherwise
// the failing trace's code, with its result left in the interpreter.
int
QorCheckExecutionTraces(Qor_Interp *interp, const char *command, int numChars,
	Command *cmdPtr, int code, int traceFlags, int objc, Qor_Obj *const objv[])
{
    (void) numChars;
    if (cmdPtr->tracePtr == nullptr) {
	return code;
    }
    Interp *iPtr = AsInterp(interp);
    TraceState *st = StateOf(iPtr, true);
    int level = iPtr->varFrame ? iPtr->varFrame->level : 0;
    // Works on a snapshot with a reference to each record, so scripts may add or remove traces
    // during the pass. An added one first counts at the next pass.
    std::vector<CommandTrace *> order;
    for (CommandTrace *t = cmdPtr->tracePtr; t != nullptr; t = t->nextPtr) {
	order.push_back(t);
    }
    // The list is newest first, so leave traces run in the opposite order of enter traces. With A
    // added before B, entering runs B, A and leaving runs A, B.
    if (traceFlags & QOR_TRACE_LEAVE_EXEC) {
	order.assign(order.rbegin(), order.rend());
    }
    for (CommandTrace *t : order) {
	t->refCount++;
    }
    cmdPtr->refCount++;
    Qor_InterpState state = nullptr;
    int result = QOR_OK;
    for (CommandTrace *t : order) {
	// After a failure the rest are passed over. TraceCommandProc as the callback marks a script
	// trace, whose client data is a TraceCommandInfo; a record removed since the snapshot has zero
	// flags, and its client data must not be touched.
	if (result != QOR_OK || t->traceProc != TraceCommandProc || t->flags == 0) {
	    continue;
	}
	auto *tcmdPtr = static_cast<TraceCommandInfo *>(t->clientData);
	if (tcmdPtr->flags == 0) {
	    continue;
	}
	// QOR_TRACE_EXEC_DIRECT tells TraceExecutionProc that the traced command itself is entering or
	// leaving, not a step inside it.
	tcmdPtr->curFlags = traceFlags | QOR_TRACE_EXEC_DIRECT;
	tcmdPtr->curCode = code;
	// Keeps the info alive if the script removes its own trace.
	tcmdPtr->refCount++;
	if (state == nullptr) {
	    state = Qor_SaveInterpState(interp, code);
	}
	result = TraceExecutionProc(tcmdPtr, interp, level, command, AsToken(cmdPtr),
		objc, objv);
	ReleaseCommandInfo(tcmdPtr);
    }
    for (CommandTrace *t : order) {
	ReleaseCommandTrace(t);
    }
    QorCleanupCommand(cmdPtr);
    (void) st;
    // The trace's error has to be what the caller sees, so the saved state is discarded. In the
    // other case the command's own result is restored.
    if (result != QOR_OK) {
	if (state != nullptr) {
	    Qor_DiscardInterpState(state);
	}
	return result;
    }
    if (state != nullptr) {
	Qor_RestoreInterpState(interp, state);
    }
    return code;
}

// Runs the interpreter-wide traces around one command, step traces among them. The return value
// follows the same rule as in QorCheckExecutionTraces.
int
QorCheckInterpTraces(Qor_Interp *interp, const char *command, int numChars,
	Command *cmdPtr, int code, int traceFlags, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = AsInterp(interp);
    TraceState *st = StateOf(iPtr, false);
    // Commands run by an execution trace script are not reported; otherwise stepping would trace
    // its own callbacks.
    if (st == nullptr || st->traces == nullptr || st->inProgress) {
	return code;
    }
    int level = iPtr->numLevels;
    std::vector<Trace *> order;
    for (Trace *t = st->traces; t != nullptr; t = t->nextPtr) {
	order.push_back(t);
    }
    // Interpreter traces are entered oldest first and left newest first, the reverse of the order
    // used for a command's own traces.
    if (traceFlags & QOR_TRACE_ENTER_EXEC) {
	order.assign(order.rbegin(), order.rend());	/* oldest first */
    }
    for (Trace *t : order) {
	// Qor_DeleteTrace may be called by a callback; it clears proc and frees through
	// Qor_EventuallyFree, so a preserved trace stays readable and the null proc tells the loop
	// below to skip it.
	Qor_Preserve(t);
    }
    Qor_InterpState state = nullptr;
    int result = QOR_OK;
    // The callback expects a terminated string, while the command may be a piece of a longer
    // script, so exactly numChars bytes are copied.
    std::string text(command ? command : "", command ? (std::size_t) numChars : 0);
    for (Trace *t : order) {
	if (result != QOR_OK || t->proc == nullptr) {
	    continue;
	}
	// A trace with level 2 sees commands at levels 1 and 2 but not at 3; level 0 sees them at any
	// depth.
	if (t->level > 0 && level > t->level) {
	    continue;
	}
	// Commands evaluated by this trace's own callback do not trigger it again, though they can
	// still trigger other traces.
	if (t->flags & QOR_TRACE_EXEC_IN_PROGRESS) {
	    continue;
	}
	// A trace created with enter or leave flags runs in the passes it names. One created with
	// neither, as by Qor_CreateTrace, runs once per command, in the enter pass.
	bool execKind = (t->flags & (QOR_TRACE_ENTER_EXEC | QOR_TRACE_LEAVE_EXEC)) != 0;
	if (execKind ? !(t->flags & traceFlags) : !(traceFlags & QOR_TRACE_ENTER_EXEC)) {
	    continue;
	}
	if (state == nullptr) {
	    state = Qor_SaveInterpState(interp, code);
	}
	t->flags |= QOR_TRACE_EXEC_IN_PROGRESS;
	// A step trace: the pass and code go through the info, without QOR_TRACE_EXEC_DIRECT, so its
	// script is told "enterstep" or "leavestep".
	if (t->proc == TraceExecutionProc) {
	    auto *tcmdPtr = static_cast<TraceCommandInfo *>(t->clientData);
	    tcmdPtr->curFlags = traceFlags;
	    tcmdPtr->curCode = code;
	}
	result = t->proc(t->clientData, interp, level, text.c_str(), AsToken(cmdPtr), objc, objv);
	t->flags &= ~QOR_TRACE_EXEC_IN_PROGRESS;
    }
    for (Trace *t : order) {
	Qor_Release(t);
    }
    if (result != QOR_OK) {
	if (state != nullptr) {
	    Qor_DiscardInterpState(state);
	}
	return result;
    }
    if (state != nullptr) {
	Qor_RestoreInterpState(interp, state);
    }
    return code;
}

bool
QorHasInterpTraces(Interp *iPtr)
{
    auto *st = static_cast<TraceState *>(iPtr->tracePtr);
    return st != nullptr && st->traces != nullptr;
}

// Removes traces from the head until none is left, so their delete procedures run, and frees the
// state after that because Qor_DeleteTrace needs it.
void
QorDeleteInterpTraces(Interp *iPtr)
{
    TraceState *st = StateOf(iPtr, false);
    if (st == nullptr) {
	return;
    }
    while (st->traces != nullptr) {
	Qor_DeleteTrace(reinterpret_cast<Qor_Interp *>(iPtr),
		reinterpret_cast<Qor_Trace>(st->traces));
    }
    delete st;
    iPtr->tracePtr = nullptr;
}

// Looks a variable up without creating it and gives its read traces a chance to supply a value.
// Returns null if it still has no value and is not an array. An error from a read trace is
// ignored.
Var *
QorVarTraceExists(Qor_Interp *interp, Qor_Obj *varName)
{
    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, varName, nullptr, 0, "access", 0, 0, &arrayPtr);
    if (varPtr == nullptr) {
	return nullptr;
    }
    if ((varPtr->flags & VF_TRACED_READ)
	    || (arrayPtr != nullptr && (arrayPtr->flags & VF_TRACED_READ))) {
	QorObjCallVarTraces(AsInterp(interp), arrayPtr, varPtr, varName, nullptr,
		QOR_VAR_TRACE_READ, 0, -1);
    }
    // The test below must look at the variable that holds the value, so links are followed to
    // their end.
    while (varPtr->flags & VF_LINK) {
	varPtr = varPtr->value.linkTarget;
    }
    if (!(varPtr->flags & VF_ARRAY) && varPtr->value.valueObj == nullptr) {
	return nullptr;
    }
    return varPtr;
}

namespace {

/* ---------------------------------------------------------------------
 * Script command and execution traces.
 */

void
TraceCommandProc(ClientData clientData, Qor_Interp *interp, const char *oldName,
	const char *newName, int flags)
{
    auto *tcmdPtr = static_cast<TraceCommandInfo *>(clientData);
    // The script may remove this very trace, which drops the record's reference; this one keeps
    // the info valid until the end.
    tcmdPtr->refCount++;
    if ((tcmdPtr->flags & flags & (QOR_TRACE_RENAME | QOR_TRACE_DELETE))
	    && !Qor_InterpDeleted(interp)) {
	Qor_DString cmd;
	Qor_DStringInit(&cmd);
	// With the prefix "cb", renaming foo to bar evaluates "cb foo bar rename", and deleting foo
	// evaluates "cb foo {} delete".
	Qor_DStringAppend(&cmd, tcmdPtr->command.data(), (int) tcmdPtr->command.size());
	Qor_DStringAppendElement(&cmd, oldName ? oldName : "");
	Qor_DStringAppendElement(&cmd, newName ? newName : "");
	Qor_DStringAppend(&cmd, (flags & QOR_TRACE_RENAME) ? " rename" : " delete", -1);
	// The script's result and errors are dropped: a trace can neither stop nor alter the rename or
	// delete.
	Qor_InterpState state = Qor_SaveInterpState(interp, QOR_OK);
	Qor_EvalEx(interp, Qor_DStringValue(&cmd), Qor_DStringLength(&cmd), 0);
	Qor_RestoreInterpState(interp, state);
	Qor_DStringFree(&cmd);
    }
    // Runs whether or not the script asked about deletion, which is why TraceCommandAddOrRemove
    // registers script traces for delete.
    if (flags & (QOR_TRACE_DELETE | QOR_TRACE_DESTROYED)) {
	if (tcmdPtr->stepTrace != nullptr) {
	    Qor_DeleteTrace(interp, tcmdPtr->stepTrace);
	    tcmdPtr->stepTrace = nullptr;
	}
	/* The command is going: its trace record's reference goes too. */
	tcmdPtr->flags = 0;
	// If the script removed the trace itself, TraceCommandAddOrRemove has already dropped the
	// record's reference; the flag prevents it from being dropped twice.
	if (!tcmdPtr->released) {
	    tcmdPtr->released = true;
	    tcmdPtr->refCount--;	/* ours is still held: never the last */
	}
    }
    ReleaseCommandInfo(tcmdPtr);
}

// Gives back the reference taken when TraceExecutionProc created the step trace.
void
StepTraceDeleted(ClientData clientData)
{
    ReleaseCommandInfo(static_cast<TraceCommandInfo *>(clientData));
}

int
TraceExecutionProc(ClientData clientData, Qor_Interp *interp, int level,
	const char *command, Qor_Command, int objc, Qor_Obj *const objv[])
{
    // Serves two callers: QorCheckExecutionTraces for the traced command itself, and the
    // interpreter trace it creates for the steps inside. It may run the script, and on direct
    // enter it may start stepping.
    auto *tcmdPtr = static_cast<TraceCommandInfo *>(clientData);
    int flags = tcmdPtr->curFlags;
    int code = tcmdPtr->curCode;
    bool direct = (flags & QOR_TRACE_EXEC_DIRECT) != 0;
    int result = QOR_OK;
    Interp *iPtr = AsInterp(interp);
    TraceState *st = StateOf(iPtr, true);
    if (Qor_InterpDeleted(interp)) {
	return QOR_OK;
    }
    // Ends the stepping when the call that began it leaves, recognised by level and command text.
    // A recursive call at a deeper level does not match, so stepping goes on until the outer call
    // is done. The step trace goes before the leave script runs.
    if ((flags & QOR_TRACE_LEAVE_EXEC) && tcmdPtr->stepTrace != nullptr
	    && tcmdPtr->startLevel == level && tcmdPtr->startCmd == (command ? command : "")) {
	Qor_DeleteTrace(interp, tcmdPtr->stepTrace);
	tcmdPtr->stepTrace = nullptr;
	tcmdPtr->startCmd.clear();
    }
    // Steps arrive only for the passes stepFlags selected, so they run without a further check. A
    // direct call runs the script only if enter or leave was asked for, since a step-only trace is
    // registered for both just to control the stepping.
    bool run = !direct || (tcmdPtr->flags & flags & (QOR_TRACE_ENTER_EXEC | QOR_TRACE_LEAVE_EXEC));
    if (run && tcmdPtr->flags != 0) {
	Qor_DString cmd;
	Qor_DStringInit(&cmd);
	Qor_DStringAppend(&cmd, tcmdPtr->command.data(), (int) tcmdPtr->command.size());
	// The command's words are passed as one list element. For "foo 1 2" with the prefix "cb",
	// entering evaluates "cb {foo 1 2} enter", and leaving with code 0 and result ok evaluates "cb
	// {foo 1 2} 0 ok leave".
	ObjRef words(Qor_NewListObj(objc, objv));
	Qor_DStringAppendElement(&cmd, Qor_GetString(words.get()));
	if (flags & QOR_TRACE_ENTER_EXEC) {
	    Qor_DStringAppendElement(&cmd, direct ? "enter" : "enterstep");
	} else if (flags & QOR_TRACE_LEAVE_EXEC) {
	    char buf[32];
	    std::snprintf(buf, sizeof(buf), "%d", code);
	    Qor_DStringAppendElement(&cmd, buf);
	    Qor_DStringAppendElement(&cmd, Qor_GetStringResult(interp));
	    Qor_DStringAppendElement(&cmd, direct ? "leave" : "leavestep");
	} else {
	    Qor_Panic("TraceExecutionProc: bad flag combination");
	}
	st->inProgress++;
	tcmdPtr->refCount++;
	result = Qor_EvalEx(interp, Qor_DStringValue(&cmd), Qor_DStringLength(&cmd), 0);
	st->inProgress--;
	ReleaseCommandInfo(tcmdPtr);
	Qor_DStringFree(&cmd);
    }
    // Stepping starts after the enter script, and only if none is under way, so a recursive call
    // keeps the outer call's step trace and start data.
    if (direct && (flags & QOR_TRACE_ENTER_EXEC) && tcmdPtr->stepTrace == nullptr
	    && (tcmdPtr->flags & (QOR_TRACE_ENTER_DURING_EXEC | QOR_TRACE_LEAVE_DURING_EXEC))) {
	tcmdPtr->startLevel = level;
	tcmdPtr->startCmd = command ? command : "";
	// Translates the step operations into plain enter and leave passes of the interpreter trace:
	// an enterstep trace asks it for QOR_TRACE_ENTER_EXEC.
	int stepFlags = ((tcmdPtr->flags & QOR_TRACE_ENTER_DURING_EXEC) ? QOR_TRACE_ENTER_EXEC : 0)
		| ((tcmdPtr->flags & QOR_TRACE_LEAVE_DURING_EXEC) ? QOR_TRACE_LEAVE_EXEC : 0);
	// The step trace's own reference, returned by StepTraceDeleted.
	tcmdPtr->refCount++;
	tcmdPtr->stepTrace = Qor_CreateObjTrace(interp, 0, stepFlags, TraceExecutionProc,
		tcmdPtr, StepTraceDeleted);
    }
    if (tcmdPtr->flags == 0 && tcmdPtr->stepTrace != nullptr) {
	Qor_DeleteTrace(interp, tcmdPtr->stepTrace);
	tcmdPtr->stepTrace = nullptr;
    }
    return result;
}

/* ---------------------------------------------------------------------
 * The trace command.
 */

const char *const execOps[] = {"enter", "leave", "enterstep", "leavestep", nullptr};
// Parallel to execOps: the index found for a name selects its bit, so both tables must keep the
// same order. The command and variable tables below work the same way.
const int execBits[] = {QOR_TRACE_ENTER_EXEC, QOR_TRACE_LEAVE_EXEC,
	QOR_TRACE_ENTER_DURING_EXEC, QOR_TRACE_LEAVE_DURING_EXEC};
const char *const cmdOps[] = {"delete", "rename", nullptr};
const int cmdBits[] = {QOR_TRACE_DELETE, QOR_TRACE_RENAME};
const char *const varOps[] = {"array", "read", "unset", "write", nullptr};
const int varBits[] = {QOR_VAR_TRACE_ARRAY, QOR_VAR_TRACE_READ, QOR_VAR_TRACE_UNSET,
	QOR_VAR_TRACE_WRITE};

// Turns a list of operation names into flag bits. Names must match exactly, repeats fold together
// ({read read write} gives read and write), and an empty list is an error with emptyMsg as its
// text. The output is written only on success.
int
ParseOps(Qor_Interp *interp, Qor_Obj *listPtr, const char *const ops[], const int bits[],
	const char *emptyMsg, int *flagsPtr)
{
    int n;
    Qor_Obj **elems;
    if (Qor_ListObjGetElements(interp, listPtr, &n, &elems) != QOR_OK) {
	return QOR_ERROR;
    }
    if (n == 0) {
	Qor_SetObjResult(interp, Qor_NewStringObj(emptyMsg, -1));
	Qor_SetErrorCode(interp, "QOR", "OPERATION", "TRACE", "NOOPS",
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    int flags = 0;
    for (int i = 0; i < n; i++) {
	int index;
	if (Qor_GetIndexFromObj(interp, elems[i], ops, "operation", QOR_EXACT, &index) != QOR_OK) {
	    return QOR_ERROR;
	}
	flags |= bits[index];
    }
    *flagsPtr = flags;
    return QOR_OK;
}

// Builds the list of names for the bits set in flags. The order array holds indexes into the
// tables and fixes the sequence shown: with {0, 1, 3, 2} over varOps, a trace on unset and write
// is listed as "write unset".
Qor_Obj *
OpsList(int flags, const char *const names[], const int bits[], const int order[], int count)
{
    Qor_Obj *list = Qor_NewListObj(0, nullptr);
    for (int k = 0; k < count; k++) {
	int i = order[k];
	if (flags & bits[i]) {
	    Qor_ListObjAppendElement(nullptr, list, Qor_NewStringObj(names[i], -1));
	}
    }
    return list;
}

int
TraceVariableAdd(Qor_Interp *interp, Qor_Obj *nameObj, int flags, Qor_Obj *cmdObj)
{
    int length;
    const char *command = Qor_GetStringFromObj(cmdObj, &length);
    // One block for the record, the script info and the script text; the byte for the terminator
    // is already part of TraceVarInfo.
    std::size_t size = sizeof(VarTrace) + sizeof(TraceVarInfo) + (std::size_t) length;
    auto *tracePtr = static_cast<VarTrace *>(Qor_Alloc((unsigned) size));
    TraceVarInfo *tvarPtr = InfoOf(tracePtr);
    tvarPtr->flags = flags;
    tvarPtr->length = (std::size_t) length;
    std::memcpy(tvarPtr->command, command, (std::size_t) length + 1);
    tracePtr->traceProc = TraceVarProc;
    tracePtr->clientData = tvarPtr;
    // Unset is registered even if it was not asked for; TraceVarProc compares with tvarPtr->flags
    // and stays quiet. TraceVariableRemove must build the same flags or Qor_UntraceVar2 will not
    // find the record.
    tracePtr->flags = (flags & (kVarOps | QOR_TRACE_OLD_STYLE)) | QOR_VAR_TRACE_UNSET
	    | QOR_TRACE_RESULT_OBJECT;
    if (TraceVarEx(interp, Qor_GetString(nameObj), nullptr, tracePtr) != QOR_OK) {
	Qor_Free(tracePtr);
	return QOR_ERROR;
    }
    return QOR_OK;
}

int
TraceVariableRemove(Qor_Interp *interp, Qor_Obj *nameObj, int flags, Qor_Obj *cmdObj)
{
    const char *name = Qor_GetString(nameObj);
    int length;
    const char *command = Qor_GetStringFromObj(cmdObj, &length);
    ClientData cd = nullptr;
    // The client data returned last serves as the cursor for the next search. The loop must stop
    // after a removal, because the cursor then belongs to a record that may be freed.
    while ((cd = Qor_VarTraceInfo2(interp, name, nullptr, 0, TraceVarProc, cd)) != nullptr) {
	auto *tvarPtr = static_cast<TraceVarInfo *>(cd);
	// Script text and set of operations must both match. The old-style bit is part of that set, so
	// a trace added with "trace variable" is not removed by "trace remove variable". Finding no
	// match is not an error.
	if (tvarPtr->length == (std::size_t) length
		&& (tvarPtr->flags & ~QOR_TRACE_DESTROYED) == flags
		&& std::memcmp(tvarPtr->command, command, (std::size_t) length) == 0) {
	    Qor_UntraceVar2(interp, name, nullptr,
		    (flags & (kVarOps | QOR_TRACE_OLD_STYLE)) | QOR_VAR_TRACE_UNSET
		    | QOR_TRACE_RESULT_OBJECT, TraceVarProc, cd);
	    break;
	}
    }
    return QOR_OK;
}

int
ParseLegacyOps(Qor_Interp *interp, Qor_Obj *opsObj, int *flagsPtr)
{
    const char *ops = Qor_GetString(opsObj);
    int flags = 0;
    // Reads the old form, such as "rw", one letter per operation; repeated letters do no harm. An
    // unknown letter gives -1 and an empty string leaves 0, and both end in the error below.
    for (const char *p = ops; *p; p++) {
	switch (*p) {
	case 'r': flags |= QOR_VAR_TRACE_READ; break;
	case 'w': flags |= QOR_VAR_TRACE_WRITE; break;
	case 'u': flags |= QOR_VAR_TRACE_UNSET; break;
	case 'a': flags |= QOR_VAR_TRACE_ARRAY; break;
	default: flags = -1; break;
	}
	if (flags < 0) {
	    break;
	}
    }
    if (flags <= 0) {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"bad operations \"%s\": should be one or more of rwua", ops));
	Qor_SetErrorCode(interp, "QOR", "OPERATION", "TRACE", "BADOPS",
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    *flagsPtr = flags | QOR_TRACE_OLD_STYLE;
    return QOR_OK;
}

int
TraceCommandAddOrRemove(Qor_Interp *interp, bool add, bool exec, Qor_Obj *nameObj,
	int flags, Qor_Obj *cmdObj)
{
    const char *name = Qor_GetString(nameObj);
    // Checked first for adding and removing alike, so an unknown command is reported instead of
    // counting as having no traces.
    if (FindCommandOrFail(interp, name) == nullptr) {
	return QOR_ERROR;
    }
    std::string command = Qor_GetString(cmdObj);
    int regFlags = flags;
    if (exec) {
	// Registers for deletion too, so that TraceCommandProc is called to release the info when the
	// command goes.
	regFlags |= QOR_TRACE_DELETE;
	// Stepping is switched on at enter and off at leave, so a trace on enterstep alone is
	// registered for enterstep, enter, leave and delete. The info keeps just enterstep, which is
	// what the script and "trace info" see.
	if (flags & (QOR_TRACE_ENTER_DURING_EXEC | QOR_TRACE_LEAVE_DURING_EXEC)) {
	    regFlags |= QOR_TRACE_ENTER_EXEC | QOR_TRACE_LEAVE_EXEC;
	}
    } else {
	regFlags |= QOR_TRACE_DELETE;
    }
    if (add) {
	auto *tcmdPtr = new TraceCommandInfo;
	tcmdPtr->flags = flags;
	tcmdPtr->stepTrace = nullptr;
	tcmdPtr->startLevel = 0;
	tcmdPtr->curFlags = 0;
	tcmdPtr->curCode = 0;
	// The reference of the command trace record about to be made. If that fails nobody else holds
	// the info, so it is deleted directly.
	tcmdPtr->refCount = 1;
	tcmdPtr->command = command;
	if (Qor_TraceCommand(interp, name, regFlags, TraceCommandProc, tcmdPtr) != QOR_OK) {
	    delete tcmdPtr;
	    return QOR_ERROR;
	}
	return QOR_OK;
    }
    ClientData cd = nullptr;
    while ((cd = Qor_CommandTraceInfo(interp, name, 0, TraceCommandProc, cd)) != nullptr) {
	auto *tcmdPtr = static_cast<TraceCommandInfo *>(cd);
	if (tcmdPtr->command == command && tcmdPtr->flags == flags) {
	    if (tcmdPtr->stepTrace != nullptr) {
		Qor_DeleteTrace(interp, tcmdPtr->stepTrace);
		tcmdPtr->stepTrace = nullptr;
	    }
	    // Cleared first: a callback of this trace still running further up the stack then finds no
	    // operations and does not start stepping again.
	    tcmdPtr->flags = 0;
	    // The flags are derived just as they were for adding; otherwise the masked comparison
	    // would fail and leave a record pointing at a released info.
	    Qor_UntraceCommand(interp, name, regFlags, TraceCommandProc, cd);
	    tcmdPtr->released = true;
	    ReleaseCommandInfo(tcmdPtr);
	    break;
	}
    }
    return QOR_OK;
}

}  // namespace

extern "C" {

QOR_API int
Qor_TraceVar2(Qor_Interp *interp, const char *part1, const char *part2, int flags,
	Qor_VarTraceProc *proc, ClientData clientData)
{
    auto *tracePtr = static_cast<VarTrace *>(Qor_Alloc(sizeof(VarTrace)));
    tracePtr->traceProc = proc;
    tracePtr->clientData = clientData;
    tracePtr->flags = flags;
    if (TraceVarEx(interp, part1, part2, tracePtr) != QOR_OK) {
	Qor_Free(tracePtr);
	return QOR_ERROR;
    }
    return QOR_OK;
}

QOR_API int
Qor_TraceVar(Qor_Interp *interp, const char *varName, int flags, Qor_VarTraceProc *proc,
	ClientData clientData)
{
    return Qor_TraceVar2(interp, varName, nullptr, flags, proc, clientData);
}

// Removes the first record whose procedure, client data and masked flags all match; a trace for
// read and write is not found by asking for read alone. A missing variable or trace is ignored.
QOR_API void
Qor_UntraceVar2(Qor_Interp *interp, const char *part1, const char *part2, int flags,
	Qor_VarTraceProc *proc, ClientData clientData)
{
    Var *arrayPtr;
    Var *varPtr = LookupForTrace(interp, part1, part2, flags, false, &arrayPtr);
    if (varPtr == nullptr || !(varPtr->flags & flags & VF_ALL_TRACES)) {
	return;
    }
    Interp *iPtr = AsInterp(interp);
    int match = flags & kVarTraceMask;
    VarTrace *prev = nullptr;
    VarTrace *head = TraceList(iPtr, varPtr);
    for (VarTrace *t = head; t != nullptr; prev = t, t = t->nextPtr) {
	if (t->traceProc == proc && t->clientData == clientData
		&& (t->flags & kVarTraceMask) == match) {
	    // Walks in progress that would visit this record next are moved on to its successor.
	    for (auto *a = static_cast<ActiveVarTrace *>(iPtr->activeVarTraces);
		    a != nullptr; a = a->nextPtr) {
		if (a->nextTracePtr == t) {
		    a->nextTracePtr = t->nextPtr;
		}
	    }
	    if (prev == nullptr) {
		head = t->nextPtr;
		// A new head goes through SetTraceList, which moves the epoch and drops the table entry
		// when the list has become empty.
		SetTraceList(iPtr, varPtr, head);
	    } else {
		prev->nextPtr = t->nextPtr;
	    }
	    // Delayed while a dispatcher has the record preserved, as when a callback removes its own
	    // trace.
	    Qor_EventuallyFree(t, FreeVarTraceRecord);
	    break;
	}
    }
    // Carried over the rebuild of the flags, so a removal made inside a callback does not open the
    // variable to recursive traces.
    int active = varPtr->flags & VF_TRACE_ACTIVE;
    UpdateTracedFlags(varPtr, TraceList(iPtr, varPtr));
    varPtr->flags |= active;
    // Comes last: the variable may have been kept just for its trace, so it is not used after this
    // call.
    QorCleanupVar(varPtr, arrayPtr);
}

QOR_API void
Qor_UntraceVar(Qor_Interp *interp, const char *varName, int flags, Qor_VarTraceProc *proc,
	ClientData clientData)
{
    Qor_UntraceVar2(interp, varName, nullptr, flags, proc, clientData);
}

// Iterates over the traces that use proc: null as prevClientData gives the first, and a returned
// value gives the one after it. Returns null at the end of the list or if the previous one is no
// longer there.
QOR_API ClientData
Qor_VarTraceInfo2(Qor_Interp *interp, const char *part1, const char *part2, int flags,
	Qor_VarTraceProc *proc, ClientData prevClientData)
{
    Var *arrayPtr;
    Var *varPtr = LookupForTrace(interp, part1, part2, flags, false, &arrayPtr);
    if (varPtr == nullptr) {
	return nullptr;
    }
    VarTrace *t = TraceList(AsInterp(interp), varPtr);
    if (prevClientData != nullptr) {
	for (; t != nullptr; t = t->nextPtr) {
	    if (t->clientData == prevClientData && t->traceProc == proc) {
		t = t->nextPtr;
		break;
	    }
	}
    }
    for (; t != nullptr; t = t->nextPtr) {
	if (t->traceProc == proc) {
	    return t->clientData;
	}
    }
    return nullptr;
}

QOR_API ClientData
Qor_VarTraceInfo(Qor_Interp *interp, const char *varName, int flags,
	Qor_VarTraceProc *proc, ClientData prevClientData)
{
    return Qor_VarTraceInfo2(interp, varName, nullptr, flags, proc, prevClientData);
}

QOR_API int
Qor_TraceCommand(Qor_Interp *interp, const char *cmdName, int flags,
	Qor_CommandTraceProc *proc, ClientData clientData)
{
    Command *cmdPtr = FindCommandOrFail(interp, cmdName);
    if (cmdPtr == nullptr) {
	return QOR_ERROR;
    }
    // The client data stays the caller's on failure, as the command lookup comes before the record
    // is made.
    auto *t = static_cast<CommandTrace *>(Qor_Alloc(sizeof(CommandTrace)));
    t->traceProc = proc;
    t->clientData = clientData;
    t->flags = flags & kCmdTraceMask;
    t->nextPtr = cmdPtr->tracePtr;
    t->refCount = 1;
    cmdPtr->tracePtr = t;
    UpdateExecFlag(AsInterp(interp), cmdPtr);
    return QOR_OK;
}

QOR_API void
Qor_UntraceCommand(Qor_Interp *interp, const char *cmdName, int flags,
	Qor_CommandTraceProc *proc, ClientData clientData)
{
    Command *cmdPtr = AsCommand(Qor_FindCommand(interp, cmdName, nullptr, 0));
    if (cmdPtr == nullptr) {
	return;
    }
    Interp *iPtr = AsInterp(interp);
    TraceState *st = StateOf(iPtr, false);
    CommandTrace *prev = nullptr;
    for (CommandTrace *t = cmdPtr->tracePtr; t != nullptr; prev = t, t = t->nextPtr) {
	if (t->traceProc == proc && t->clientData == clientData
		&& (t->flags & kCmdTraceMask) == (flags & kCmdTraceMask)) {
	    if (st != nullptr) {
		// Corrects walks in QorCallCommandTraces that would visit this record next.
		for (ActiveCmdTrace *a = st->activeCmd; a != nullptr; a = a->nextPtr) {
		    if (a->nextTracePtr == t) {
			a->nextTracePtr = t->nextPtr;
		    }
		}
	    }
	    if (prev == nullptr) {
		cmdPtr->tracePtr = t->nextPtr;
	    } else {
		prev->nextPtr = t->nextPtr;
	    }
	    // The record may survive in a snapshot held by QorCheckExecutionTraces; zero flags mark it
	    // as removed.
	    t->flags = 0;
	    ReleaseCommandTrace(t);
	    break;
	}
    }
    UpdateExecFlag(iPtr, cmdPtr);
}

QOR_API ClientData
Qor_CommandTraceInfo(Qor_Interp *interp, const char *cmdName, int,
	Qor_CommandTraceProc *proc, ClientData prevClientData)
{
    Command *cmdPtr = AsCommand(Qor_FindCommand(interp, cmdName, nullptr, QOR_LEAVE_ERR_MSG));
    if (cmdPtr == nullptr) {
	return nullptr;
    }
    CommandTrace *t = cmdPtr->tracePtr;
    if (prevClientData != nullptr) {
	for (; t != nullptr; t = t->nextPtr) {
	    if (t->clientData == prevClientData && t->traceProc == proc) {
		t = t->nextPtr;
		break;
	    }
	}
    }
    for (; t != nullptr; t = t->nextPtr) {
	if (t->traceProc == proc) {
	    return t->clientData;
	}
    }
    return nullptr;
}

// Adds an interpreter-wide trace at the head of the list. The returned token is the record's
// address and stays valid until Qor_DeleteTrace; delProc, if given, is then called with
// clientData.
QOR_API Qor_Trace
Qor_CreateObjTrace(Qor_Interp *interp, int level, int flags, Qor_CmdObjTraceProc *objProc,
	ClientData clientData, Qor_CmdObjTraceDeleteProc *delProc)
{
    Interp *iPtr = AsInterp(interp);
    TraceState *st = StateOf(iPtr, true);
    if (!(flags & QOR_ALLOW_INLINE_COMPILATION)) {
	if (st->forbiddingInline++ == 0) {
	    iPtr->flags |= DONT_COMPILE_CMDS_INLINE;
	    // Moves the epoch along with the flag, since code compiled before may contain commands
	    // inlined where no trace would see them.
	    iPtr->compileEpoch++;
	}
    }
    auto *t = static_cast<Trace *>(Qor_Alloc(sizeof(Trace)));
    t->level = level;
    t->proc = objProc;
    t->clientData = clientData;
    t->delProc = delProc;
    t->flags = flags & (QOR_TRACE_ENTER_EXEC | QOR_TRACE_LEAVE_EXEC | QOR_ALLOW_INLINE_COMPILATION);
    t->nextPtr = st->traces;
    st->traces = t;
    return reinterpret_cast<Qor_Trace>(t);
}

namespace {

// Adapts a callback that takes strings to the object-based trace interface.
struct StringTraceData {
    Qor_CmdTraceProc *proc;
    ClientData clientData;
};

int
StringTraceProc(ClientData clientData, Qor_Interp *interp, int level, const char *command,
	Qor_Command commandInfo, int objc, Qor_Obj *const objv[])
{
    auto *data = static_cast<StringTraceData *>(clientData);
    // One slot more than objc, left null, so the argument array ends with a null pointer.
    std::vector<const char *> argv((std::size_t) objc + 1, nullptr);
    for (int i = 0; i < objc; i++) {
	argv[(std::size_t) i] = Qor_GetString(objv[i]);
    }
    // A private copy, because the callback receives a writable pointer; it lasts for the duration
    // of the call.
    std::string text = command ? command : "";
    Qor_CmdInfo info;
    Qor_GetCommandInfoFromToken(commandInfo, &info);
    data->proc(data->clientData, interp, level, text.data(), info.proc, info.clientData,
	    objc, argv.data());
    // The string callback's type offers no way to refuse, so such a trace does not stop the
    // command.
    return QOR_OK;
}

void
StringTraceDelete(ClientData clientData)
{
    delete static_cast<StringTraceData *>(clientData);
}

}  // namespace

QOR_API Qor_Trace
Qor_CreateTrace(Qor_Interp *interp, int level, Qor_CmdTraceProc *proc, ClientData clientData)
{
    auto *data = new StringTraceData{proc, clientData};
    return Qor_CreateObjTrace(interp, level, 0, StringTraceProc, data, StringTraceDelete);
}

QOR_API void
Qor_DeleteTrace(Qor_Interp *interp, Qor_Trace trace)
{
    Interp *iPtr = AsInterp(interp);
    TraceState *st = StateOf(iPtr, false);
    if (st == nullptr) {
	return;
    }
    auto *target = reinterpret_cast<Trace *>(trace);
    Trace *prev = nullptr;
    // The token is compared with the listed traces before it is dereferenced, so one that is no
    // longer in the list is ignored.
    for (Trace *t = st->traces; t != nullptr; prev = t, t = t->nextPtr) {
	if (t != target) {
	    continue;
	}
	for (ActiveInterpTrace *a = st->activeInterp; a != nullptr; a = a->nextPtr) {
	    if (a->nextTracePtr == t) {
		a->nextTracePtr = t->nextPtr;
	    }
	}
	if (prev == nullptr) {
	    st->traces = t->nextPtr;
	} else {
	    prev->nextPtr = t->nextPtr;
	}
	// The last trace that forbade inlining allows it again, and the epoch moves so that code is
	// compiled anew.
	if (!(t->flags & QOR_ALLOW_INLINE_COMPILATION) && --st->forbiddingInline == 0) {
	    iPtr->flags &= ~DONT_COMPILE_CMDS_INLINE;
	    iPtr->compileEpoch++;
	}
	if (t->delProc != nullptr) {
	    t->delProc(t->clientData);
	}
	// Tells a QorCheckInterpTraces pass that still has this trace in its snapshot not to call it;
	// the memory itself waits for that pass to release it.
	t->proc = nullptr;
	Qor_EventuallyFree(t, FreeVarTraceRecord);
	return;
    }
}

}  // extern "C"

/*
 * trace option ?arg ...?
 */
int
Qor_TraceObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {"add", "info", "remove", "variable", "vdelete",
	"vinfo", nullptr};
    // The values follow the order of the options table, as do the type values that of types.
    enum { T_ADD, T_INFO, T_REMOVE, T_VARIABLE, T_VDELETE, T_VINFO };
    static const char *const types[] = {"execution", "command", "variable", nullptr};
    enum { TYPE_EXEC, TYPE_CMD, TYPE_VAR };
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
	return QOR_ERROR;
    }
    int option;
    if (Qor_GetIndexFromObj(interp, objv[1], options, "option", 0, &option) != QOR_OK) {
	return QOR_ERROR;
    }
    switch (option) {
    case T_ADD:
    case T_REMOVE: {
	if (objc < 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "type ?arg ...?");
	    return QOR_ERROR;
	}
	int type;
	// The type is looked up before the argument count is checked, so a wrong type is reported
	// first, and a wrong count can show the syntax for that type.
	if (Qor_GetIndexFromObj(interp, objv[2], types, "option", 0, &type) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (objc != 6) {
	    Qor_WrongNumArgs(interp, 3, objv, "name opList command");
	    return QOR_ERROR;
	}
	bool add = option == T_ADD;
	int flags;
	if (type == TYPE_EXEC) {
	    if (ParseOps(interp, objv[4], execOps, execBits,
		    "bad operation list \"\": must be one or more of enter, leave, enterstep, or leavestep",
		    &flags) != QOR_OK) {
		return QOR_ERROR;
	    }
	    return TraceCommandAddOrRemove(interp, add, true, objv[3], flags, objv[5]);
	}
	if (type == TYPE_CMD) {
	    if (ParseOps(interp, objv[4], cmdOps, cmdBits,
		    "bad operation list \"\": must be one or more of delete or rename",
		    &flags) != QOR_OK) {
		return QOR_ERROR;
	    }
	    return TraceCommandAddOrRemove(interp, add, false, objv[3], flags, objv[5]);
	}
	if (ParseOps(interp, objv[4], varOps, varBits,
		"bad operation list \"\": must be one or more of array, read, unset, or write",
		&flags) != QOR_OK) {
	    return QOR_ERROR;
	}
	return add ? TraceVariableAdd(interp, objv[3], flags, objv[5])
		: TraceVariableRemove(interp, objv[3], flags, objv[5]);
    }
    case T_INFO: {
	if (objc < 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "type name");
	    return QOR_ERROR;
	}
	int type;
	if (Qor_GetIndexFromObj(interp, objv[2], types, "option", 0, &type) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (objc != 4) {
	    Qor_WrongNumArgs(interp, 3, objv, "name");
	    return QOR_ERROR;
	}
	const char *name = Qor_GetString(objv[3]);
	ObjRef result(Qor_NewListObj(0, nullptr));
	if (type == TYPE_VAR) {
	    static const int order[] = {0, 1, 3, 2};	/* array read write unset */
	    ClientData cd = nullptr;
	    while ((cd = Qor_VarTraceInfo2(interp, name, nullptr, 0, TraceVarProc, cd)) != nullptr) {
		auto *tvarPtr = static_cast<TraceVarInfo *>(cd);
		Qor_Obj *pair[2] = {OpsList(tvarPtr->flags, varOps, varBits, order, 4),
			Qor_NewStringObj(tvarPtr->command, (int) tvarPtr->length)};
		Qor_ListObjAppendElement(nullptr, result.get(), Qor_NewListObj(2, pair));
	    }
	} else {
	    if (FindCommandOrFail(interp, name) == nullptr) {
		return QOR_ERROR;
	    }
	    ClientData cd = nullptr;
	    while ((cd = Qor_CommandTraceInfo(interp, name, 0, TraceCommandProc, cd)) != nullptr) {
		auto *tcmdPtr = static_cast<TraceCommandInfo *>(cd);
		Qor_Obj *ops;
		if (type == TYPE_EXEC) {
		    static const int order[] = {0, 1, 2, 3};
		    // Execution and command traces share one list and one callback, so each kind is
		    // filtered by its bits. The info's flags are used, not the record's, so the delete bit
		    // added at registration does not show up.
		    if (!(tcmdPtr->flags & kExecOps)) {
			continue;
		    }
		    ops = OpsList(tcmdPtr->flags, execOps, execBits, order, 4);
		} else {
		    static const int order[] = {1, 0};	/* rename delete */
		    if (!(tcmdPtr->flags & (QOR_TRACE_RENAME | QOR_TRACE_DELETE))) {
			continue;
		    }
		    ops = OpsList(tcmdPtr->flags, cmdOps, cmdBits, order, 2);
		}
		Qor_Obj *pair[2] = {ops, Qor_NewStringObj(tcmdPtr->command.data(),
			(int) tcmdPtr->command.size())};
		Qor_ListObjAppendElement(nullptr, result.get(), Qor_NewListObj(2, pair));
	    }
	}
	Qor_SetObjResult(interp, result.get());
	return QOR_OK;
    }
    case T_VARIABLE:
    case T_VDELETE: {
	if (objc != 5) {
	    Qor_WrongNumArgs(interp, 2, objv, "name ops command");
	    return QOR_ERROR;
	}
	int flags;
	if (ParseLegacyOps(interp, objv[3], &flags) != QOR_OK) {
	    return QOR_ERROR;
	}
	return option == T_VARIABLE ? TraceVariableAdd(interp, objv[2], flags, objv[4])
		: TraceVariableRemove(interp, objv[2], flags, objv[4]);
    }
    case T_VINFO: {
	if (objc != 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "name");
	    return QOR_ERROR;
	}
	ObjRef result(Qor_NewListObj(0, nullptr));
	ClientData cd = nullptr;
	const char *name = Qor_GetString(objv[2]);
	while ((cd = Qor_VarTraceInfo2(interp, name, nullptr, 0, TraceVarProc, cd)) != nullptr) {
	    auto *tvarPtr = static_cast<TraceVarInfo *>(cd);
	    // Rebuilds the old letter form in the fixed order rwua, whatever order was used when the
	    // trace was added.
	    std::string letters;
	    if (tvarPtr->flags & QOR_VAR_TRACE_READ) letters += 'r';
	    if (tvarPtr->flags & QOR_VAR_TRACE_WRITE) letters += 'w';
	    if (tvarPtr->flags & QOR_VAR_TRACE_UNSET) letters += 'u';
	    if (tvarPtr->flags & QOR_VAR_TRACE_ARRAY) letters += 'a';
	    Qor_Obj *pair[2] = {Qor_NewStringObj(letters.data(), (int) letters.size()),
		    Qor_NewStringObj(tvarPtr->command, (int) tvarPtr->length)};
	    Qor_ListObjAppendElement(nullptr, result.get(), Qor_NewListObj(2, pair));
	}
	Qor_SetObjResult(interp, result.get());
	return QOR_OK;
    }
    }
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Traces every interpreter has: ::errorInfo and ::errorCode follow the
 * interpreter's error state, and qor_precision is the per-thread setting.
 */

namespace {

char *ErrorVarTraceProc(ClientData clientData, Qor_Interp *interp, const char *,
	const char *, int flags);

// True once the global namespace is missing or being torn down. Traces that put themselves back
// after an unset must stop then.
inline bool
GlobalsDying(Interp *iPtr)
{
    return iPtr->globalNs == nullptr
	    || (iPtr->globalNs->flags & (NSF_DELETED | NSF_DEAD | NSF_TORN_DOWN));
}

// Used for both adding and removing, because removal requires the same flags.
constexpr int kErrorVarFlags = QOR_VAR_GLOBAL | QOR_VAR_TRACE_READ | QOR_VAR_TRACE_UNSET;

void
TraceErrorVars(Qor_Interp *interp)
{
    // The client data is a tag, not a pointer: 1 stands for errorInfo and 2 for errorCode.
    Qor_TraceVar2(interp, "::errorInfo", nullptr, kErrorVarFlags, ErrorVarTraceProc,
	    reinterpret_cast<ClientData>(1));
    Qor_TraceVar2(interp, "::errorCode", nullptr, kErrorVarFlags, ErrorVarTraceProc,
	    reinterpret_cast<ClientData>(2));
}

char *
ErrorVarTraceProc(ClientData clientData, Qor_Interp *interp, const char *, const char *,
	int flags)
{
    Interp *iPtr = AsInterp(interp);
    if (Qor_InterpDeleted(interp) || (flags & QOR_INTERP_DESTROYED)) {
	return nullptr;
    }
    if (flags & QOR_VAR_TRACE_UNSET) {
	/* Unsetting one of them puts both traces back, unless the global
	 * namespace is going away (its variables must stay gone). */
	if (GlobalsDying(iPtr)) {
	    return nullptr;
	}
	// Both are removed before both are added, so the variable that was not unset does not end up
	// with two traces.
	Qor_UntraceVar2(interp, "::errorInfo", nullptr, kErrorVarFlags, ErrorVarTraceProc,
		reinterpret_cast<ClientData>(1));
	Qor_UntraceVar2(interp, "::errorCode", nullptr, kErrorVarFlags, ErrorVarTraceProc,
		reinterpret_cast<ClientData>(2));
	TraceErrorVars(interp);
	return nullptr;
    }
    // Without this flag the variables keep what they hold, and reading them does not copy the
    // interpreter's error state.
    if (!(iPtr->flags & ERR_LEGACY_COPY)) {
	return nullptr;
    }
    bool info = clientData == reinterpret_cast<ClientData>(1);
    Qor_Obj *value = info ? iPtr->errorInfo : iPtr->errorCode;
    Qor_Obj *name = info ? iPtr->eiVar : iPtr->ecVar;
    // Refreshes the variable just before it is read. Without an error value it is given an empty
    // string, but only if it has no value yet. Setting it here starts no further trace, as the
    // variable is marked active.
    if (value != nullptr) {
	ObjRef hold(value);
	Qor_ObjSetVar2(interp, name, nullptr, value, QOR_VAR_GLOBAL);
    } else if (Qor_ObjGetVar2(interp, name, nullptr, QOR_VAR_GLOBAL) == nullptr) {
	Qor_ObjSetVar2(interp, name, nullptr, Qor_NewObj(), QOR_VAR_GLOBAL);
    }
    return nullptr;
}

char *
PrecisionTraceProc(ClientData, Qor_Interp *interp, const char *name, const char *,
	int flags)
{
    // An unset removes the trace with the variable, so it is added again and a later use of the
    // name is still tied to the setting.
    if (flags & QOR_VAR_TRACE_UNSET) {
	if (!Qor_InterpDeleted(interp) && !(flags & QOR_INTERP_DESTROYED)
		&& !GlobalsDying(AsInterp(interp))) {
	    Qor_TraceVar2(interp, name, nullptr, QOR_VAR_GLOBAL | QOR_VAR_TRACE_READ
		    | QOR_VAR_TRACE_WRITE | QOR_VAR_TRACE_UNSET, PrecisionTraceProc, nullptr);
	}
	return nullptr;
    }
    if (flags & QOR_VAR_TRACE_READ) {
	// The variable is only a view: each read replaces its content with the thread's current
	// precision.
	Qor_SetVar2Ex(interp, name, nullptr, Qor_NewIntObj(QorGetPrecision()), QOR_VAR_GLOBAL);
	return nullptr;
    }
    /* SEAM(safe): safe interpreters may not change the precision. */
    Qor_Obj *value = Qor_GetVar2Ex(interp, name, nullptr, QOR_VAR_GLOBAL);
    int prec;
    // The new value is already in the variable when a write trace runs. Integers from 0 to 17 are
    // accepted; 18 or "abc" fails the write and leaves the setting alone, and the next read puts
    // the old number back.
    if (value == nullptr || Qor_GetIntFromObj(nullptr, value, &prec) != QOR_OK
	    || prec < 0 || prec > 17) {
	// A static string: this trace has neither result flag, so DisposeTraceResult does not try to
	// free it.
	return const_cast<char *>("improper value for precision");
    }
    QorSetPrecision(prec);
    return nullptr;
}

}  // namespace

// Lets a caller remember the number and compare it later to learn whether a trace list in this
// thread got a new head or went away in between.
unsigned long
QorVarTraceEpoch(void)
{
    return traceListEpoch;
}

// Looks at the newest trace only, so it is false as soon as another trace has been added in front
// of the built-in one.
bool
QorErrorVarTraceFirst(Qor_Interp *interp, Var *varPtr)
{
    VarTrace *t = TraceList(AsInterp(interp), varPtr);
    return t != nullptr && t->traceProc == ErrorVarTraceProc;
}

// Ties errorInfo, errorCode and qor_precision to interp. From then on the callbacks restore their
// own traces after an unset.
void
QorInstallInterpTraces(Qor_Interp *interp)
{
    TraceErrorVars(interp);
    Qor_TraceVar2(interp, "qor_precision", nullptr, QOR_VAR_GLOBAL | QOR_VAR_TRACE_READ
	    | QOR_VAR_TRACE_WRITE | QOR_VAR_TRACE_UNSET, PrecisionTraceProc, nullptr);
}
