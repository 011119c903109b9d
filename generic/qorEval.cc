/*
 * qorEval.cc --
 *
 *	Evaluation: the NRE callback stack and its driver, word lists, script
 *	strings (parse, substitute, expand, invoke), script values, the unknown
 *	protocol, the readiness check and cross-thread cancellation. Command
 *	lookup is qorNamesp.cc's; the command table is qorBasic.cc's.
 */

#include "qorCompile.h"
#include "qorTrace.h"
#include "qorCoroutine.h"

#include <string>
#include <vector>

#include <climits>
#include <cstdio>
#include <pthread.h>

namespace {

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

// Small integers such as flags, counts and the skip mark travel in the pointer-sized data slots of
// a callback. The cast goes through intptr_t, and DataInt reverses it, so an int value survives
// the round trip unchanged.
inline ClientData
IntData(intptr_t value)
{
    return reinterpret_cast<ClientData>(value);
}

inline int
DataInt(ClientData data)
{
    return (int) reinterpret_cast<intptr_t>(data);
}

/* ---------------------------------------------------------------------
 * The callback stack. Records live in value-record slots of the thread's
 * cache, so pushing and popping never takes a lock.
 */

inline void
PushCallback(Interp *iPtr, Qor_NRPostProc *procPtr, ClientData d0,
	ClientData d1, ClientData d2, ClientData d3)
{
    // A callback record borrows the slot of a Qor_Obj, and FreeCallback hands it back as one, so
    // NRE_callback must never grow larger than the slot QorThreadAllocObj gives out.
    NRE_callback *cbPtr = reinterpret_cast<NRE_callback *>(QorThreadAllocObj());
    cbPtr->procPtr = procPtr;
    cbPtr->data[0] = d0;
    cbPtr->data[1] = d1;
    cbPtr->data[2] = d2;
    cbPtr->data[3] = d3;
    // Linking the old top below the new record makes the stack last in, first out. Code that needs
    // a cleanup to run after some step must push the cleanup before that step.
    cbPtr->nextPtr = QOR_NRE_TOP(iPtr);
    QOR_NRE_TOP(iPtr) = cbPtr;
}

inline void
FreeCallback(NRE_callback *cbPtr)
{
    QorThreadFreeObj(reinterpret_cast<Qor_Obj *>(cbPtr));
}

/* ---------------------------------------------------------------------
 * Native stack guard. Evaluation of nested [..] and of script strings
 * recurses natively; the nesting limit bounds it, but a raised limit must
 * not overflow the thread's stack.
 */

thread_local char *stackLimit = nullptr;	/* lowest usable address */
// Kept apart from stackLimit because a null limit is a legitimate outcome: it means the query was
// made and failed. Both are per thread, since each thread has its own stack.
thread_local bool stackKnown = false;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackReserve = 1024 * 1024;
#else
constexpr std::size_t kStackReserve = 256 * 1024;
#endif

void
FindStackLimit()
{
    // Set before the query, so a thread whose stack bounds cannot be read asks only once.
    // stackLimit then stays null and NativeStackLow reports that there is room.
    stackKnown = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
	return;
    }
    void *addr;
    std::size_t size;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
	/* Small thread stacks keep a quarter in reserve. */
	std::size_t reserve = (size / 4 < kStackReserve) ? size / 4 : kStackReserve;
	// The address from pthread_attr_getstack is the lowest byte, and the stack grows down towards
	// it. With the 256 KiB reserve, an 8 MiB stack has a quarter of 2 MiB, so the limit lies 256
	// KiB above the base; a 512 KiB stack has a quarter of 128 KiB, and that smaller figure is
	// used.
	stackLimit = static_cast<char *>(addr) + reserve;
    }
    pthread_attr_destroy(&attr);
}

inline bool
NativeStackLow()
{
    if (!stackKnown) {
	FindStackLimit();
    }
    // The address of a local stands in for the current stack pointer. Once it falls below the
    // limit, callers give up with TooDeep while the reserve still leaves room to build the error.
    char here;
    return stackLimit != nullptr && &here < stackLimit;
}

int
TooDeep(Qor_Interp *interp)
{
    return QorErrorf(interp, "QOR LIMIT STACK",
	    "too many nested evaluations (infinite loop?)");
}

/* ---------------------------------------------------------------------
 * Errors of the top level.
 */

void
ProcessUnexpectedResult(Qor_Interp *interp, int returnCode)
{
    Qor_ResetResult(interp);
    if (returnCode == QOR_BREAK) {
	Qor_SetObjResult(interp,
		Qor_NewStringObj("invoked \"break\" outside of a loop", -1));
    } else if (returnCode == QOR_CONTINUE) {
	Qor_SetObjResult(interp,
		Qor_NewStringObj("invoked \"continue\" outside of a loop", -1));
    } else {
	Qor_SetObjResult(interp,
		Qor_ObjPrintf("command returned bad code: %d", returnCode));
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d", returnCode);
    Qor_SetErrorCode(interp, "QOR", "UNEXPECTED_RESULT_CODE", buf,
	    static_cast<char *>(nullptr));
}

/* The top-level rule for a finished evaluation at level 0. */
int
TopLevelCode(Interp *iPtr, int code, bool allowExceptions)
{
    // The return code is translated first, so whatever code comes out of it also faces the
    // exception test below. A return that resolves to break is therefore reported just like a bare
    // break.
    if (code == QOR_RETURN) {
	code = QorUpdateReturnInfo(iPtr);
    }
    if (code != QOR_OK && code != QOR_ERROR && !allowExceptions) {
	ProcessUnexpectedResult(P(iPtr), code);
	code = QOR_ERROR;
    }
    return code;
}

inline void
UnsetCancelFlags(Interp *iPtr)
{
    iPtr->flags &= ~(QOR_CANCELED | QOR_CANCEL_UNWIND);
}

/* ---------------------------------------------------------------------
 * Word-list evaluation callbacks.
 */

int
NRCommand(ClientData data[], Qor_Interp *interp, int result)
{
    // This callback is the boundary of one invocation. It undoes the numLevels increment made by
    // QorNREvalObjv or QorPushTailcallPoint, so a boundary must never be pushed without a matching
    // increment, or the nesting count drifts.
    Interp *iPtr = I(interp);
    iPtr->numLevels--;
    // data[1] has three states: null when no tail call was requested, the integer 1 when
    // QorSkipTailcall excluded this boundary, and otherwise the word list stored by
    // QorSetTailcall. The integer must be filtered out before the value is used as a pointer.
    Qor_Obj *tailcallPtr = static_cast<Qor_Obj *>(data[1]);
    if (data[1] == IntData(1)) {
	tailcallPtr = nullptr;
    }
    // Asynchronous handlers get their turn as each invocation ends. They run before the cancel
    // test below, so a cancellation delivered by CancelEvalProc here takes effect at once rather
    // than one command later.
    if (iPtr->asyncReadyPtr != nullptr
	    && __atomic_load_n(iPtr->asyncReadyPtr, __ATOMIC_ACQUIRE)) {
	result = Qor_AsyncInvoke(interp, result);
    }
    // Only a successful result is replaced by the cancellation error. An error or other code that
    // is already on its way out keeps its own message.
    if (result == QOR_OK && (iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND))) {
	result = Qor_Canceled(interp, QOR_LEAVE_ERR_MSG);
    }
    /* Resource limits join here with child interpreters. */
    if (tailcallPtr != nullptr) {
	/* The tail call runs in place of the finished invocation. */
	return QorNRRunTailcall(interp, tailcallPtr, result);
    }
    return result;
}

/* Logs the failed command (its words as a list) once per level. */
int
LogWordsOnError(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    // The flag says that a message for this failure was already added at this level, for example
    // by AddTraceErrorLine. It is cleared below whatever the result, so that the next level out
    // can add its own line.
    if (result == QOR_ERROR && !(iPtr->flags & ERR_ALREADY_LOGGED)) {
	int objc = DataInt(data[0]);
	Qor_Obj *const *objv = static_cast<Qor_Obj *const *>(data[1]);
	ObjRef listPtr(Qor_NewListObj(objc, objv));
	int length;
	const char *cmdString = Qor_GetStringFromObj(listPtr.get(), &length);
	Qor_LogCommandInfo(interp, cmdString, cmdString, length);
    }
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
    return result;
}

int
TopLevelHandler(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    if (result != QOR_OK) {
	// data[0] holds the evalFlags that EvalObjvCore captured before clearing them, so the
	// permission for exceptions is that of the caller and not of some command run in between.
	result = TopLevelCode(iPtr, result,
		(DataInt(data[0]) & QOR_ALLOW_EXCEPTIONS) != 0);
    }
    /* numLevels drops to 0 only in the boundary callback after this. */
    UnsetCancelFlags(iPtr);
    return result;
}

int
RestoreVarFrame(ClientData data[], Qor_Interp *interp, int result)
{
    I(interp)->varFrame = static_cast<CallFrame *>(data[0]);
    return result;
}

/* Cleanup of the unknown protocol's rewritten word list. */
int
UnknownCleanup(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    int objc = DataInt(data[0]);
    Qor_Obj **objv = static_cast<Qor_Obj **>(data[1]);
    Namespace *savedNsPtr = static_cast<Namespace *>(data[2]);
    // The saved namespace is null when NotFound switched nothing. Restoring through varFrame
    // relies on the handler's invocation having put back the frame that was current when NotFound
    // ran.
    if (savedNsPtr != nullptr) {
	iPtr->varFrame->ns = savedNsPtr;
    }
    for (int i = 0; i < objc; i++) {
	Qor_DecrRefCount(objv[i]);
    }
    QorStackFree(interp, objv);
    return result;
}

/* Looks the first word up with lookupNsPtr standing in as current. */
Command *
LookupCommand(Interp *iPtr, Qor_Obj *wordPtr, Namespace *lookupNsPtr)
{
    // The namespace is swapped in the live frame only for the duration of the lookup and is
    // restored before returning, on success and failure alike. Without a current frame the
    // requested namespace has no effect.
    CallFrame *framePtr = iPtr->varFrame;
    Namespace *savedNsPtr = nullptr;
    if (lookupNsPtr != nullptr && framePtr != nullptr) {
	savedNsPtr = framePtr->ns;
	framePtr->ns = lookupNsPtr;
    }
    Command *cmdPtr = AsCommand(Qor_GetCommandFromObj(P(iPtr), wordPtr));
    if (savedNsPtr != nullptr) {
	framePtr->ns = savedNsPtr;
    }
    return cmdPtr;
}

int
NotFound(Interp *iPtr, int objc, Qor_Obj *const objv[], Namespace *lookupNsPtr)
{
    Qor_Interp *interp = P(iPtr);
    Namespace *currNsPtr = iPtr->varFrame ? iPtr->varFrame->ns : iPtr->globalNs;
    if (iPtr->globalNs == nullptr) {
	Qor_Panic("Qor_EvalObjv: NULL global namespace pointer");
    }
    // The handler comes from the current namespace, then from the global one. If neither has one,
    // a one-word list naming ::unknown is created and stored in the global namespace, whose
    // reference is taken here, so later misses find it ready.
    Qor_Obj *handlerPtr = currNsPtr ? currNsPtr->unknownHandler : nullptr;
    if (handlerPtr == nullptr) {
	handlerPtr = iPtr->globalNs->unknownHandler;
    }
    if (handlerPtr == nullptr) {
	Qor_Obj *word = Qor_NewStringObj("::unknown", -1);
	handlerPtr = Qor_NewListObj(1, &word);
	Qor_IncrRefCount(handlerPtr);
	iPtr->globalNs->unknownHandler = handlerPtr;
    }
    int handlerObjc;
    Qor_Obj **handlerObjv;
    // A handler that is not a valid list, or is an empty one, counts as no handler. The command
    // then fails with the plain invalid-name error below.
    if (Qor_ListObjGetElements(nullptr, handlerPtr, &handlerObjc, &handlerObjv)
	    != QOR_OK || handlerObjc == 0) {
	handlerObjc = 0;
    }
    Command *cmdPtr = (handlerObjc > 0)
	    ? LookupCommand(iPtr, handlerObjv[0], lookupNsPtr) : nullptr;
    if (cmdPtr == nullptr) {
	const char *name = Qor_GetString(objv[0]);
	Qor_Obj *msgPtr = Qor_ObjPrintf("invalid command name \"%s\"", name);
	Qor_SetObjResult(interp, msgPtr);
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "COMMAND", name,
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // The handler's words go in front of the original ones. A handler of one word, ::unknown, and
    // the command foo a b give 1 + 3 = 4 words: ::unknown foo a b. Each word gets its own
    // reference, which UnknownCleanup drops.
    int newObjc = handlerObjc + objc;
    Qor_Obj **newObjv = static_cast<Qor_Obj **>(
	    QorStackAlloc(interp, (int) sizeof(Qor_Obj *) * newObjc));
    for (int i = 0; i < handlerObjc; i++) {
	newObjv[i] = handlerObjv[i];
	Qor_IncrRefCount(newObjv[i]);
    }
    for (int i = 0; i < objc; i++) {
	newObjv[handlerObjc + i] = objv[i];
	Qor_IncrRefCount(objv[i]);
    }
    // This pushes the handler's boundary already marked as skipped, so a tail call made by the
    // handler attaches to a boundary further down. It must precede the push of UnknownCleanup,
    // because the cleanup has to run before the boundary does; QorNREvalObjv then reuses the
    // boundary instead of pushing another.
    QorSkipTailcall(interp);
    Namespace *savedNsPtr = nullptr;
    if (lookupNsPtr != nullptr) {
	savedNsPtr = iPtr->varFrame->ns;
	iPtr->varFrame->ns = lookupNsPtr;
    }
    PushCallback(iPtr, UnknownCleanup, IntData(newObjc), newObjv, savedNsPtr,
	    nullptr);
    // QOR_EVAL_NOERR keeps the rewritten words from being logged as a second failed command. Error
    // handling stays with whatever was set up for the original word list.
    return QorNREvalObjv(interp, newObjc, newObjv, QOR_EVAL_NOERR, nullptr);
}

/* Appends the trace-failure line with the command text cut to 55 bytes. */
void
AddTraceErrorLine(Qor_Interp *interp, const char *kind, Qor_Obj *textPtr)
{
    int length;
    const char *text = Qor_GetStringFromObj(textPtr, &length);
    std::string shown(text, (std::size_t) (length > 55 ? 55 : length));
    // A plain cut at 55 bytes could split a UTF-8 character. Trailing continuation bytes go first,
    // then the lead byte: a text ending in E2 82 at the cut loses both. The last multibyte
    // character is dropped whole even if the cut fell right after it.
    if (length > 55) {
	while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) {
	    shown.pop_back();
	}
	if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) {
	    shown.pop_back();
	}
	shown += "...";
    }
    std::string line = std::string("\n    (") + kind + " trace on \"" + shown + "\")";
    Qor_AddErrorInfo(interp, line.c_str());
    // Tells LogWordsOnError or ScriptStopped that this failure has its line, so they do not add
    // another one for the same command.
    I(interp)->flags |= ERR_ALREADY_LOGGED;
}

int
LeaveTraces(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    Command *cmdPtr = static_cast<Command *>(data[0]);
    int objc = DataInt(data[1]);
    Qor_Obj *const *objv = static_cast<Qor_Obj *const *>(data[2]);
    Qor_Obj *textPtr = static_cast<Qor_Obj *>(data[3]);
    int length;
    const char *text = Qor_GetStringFromObj(textPtr, &length);
    int code = result;
    // Leave traces run in the reverse order of the enter traces: the command's own first, then the
    // interpreter's. The code returned by the first group is the one the second group sees.
    if (cmdPtr->flags & CMD_HAS_EXEC_TRACES) {
	code = QorCheckExecutionTraces(interp, text, length, cmdPtr, code,
		QOR_TRACE_LEAVE_EXEC, objc, objv);
    }
    if (QorHasInterpTraces(iPtr)) {
	code = QorCheckInterpTraces(interp, text, length, cmdPtr, code,
		QOR_TRACE_LEAVE_EXEC, objc, objv);
    }
    // The line is added only when a trace turned a result that was not an error into one. A
    // failure of the command itself is logged by the usual path.
    if (code == QOR_ERROR && result != QOR_ERROR) {
	AddTraceErrorLine(interp, "leave", textPtr);
    }
    // Releases the command reference and the text reference that EnterTraces took and handed over
    // in the callback data.
    QorCleanupCommand(cmdPtr);
    Qor_DecrRefCount(textPtr);
    return code;
}

/* Runs the enter traces of a command and arranges for its leave traces. */
int
EnterTraces(Interp *iPtr, Command **cmdPtrPtr, int objc, Qor_Obj *const objv[],
	Namespace *lookupNsPtr)
{
    Qor_Interp *interp = P(iPtr);
    Command *cmdPtr = *cmdPtrPtr;
    Qor_Obj *textPtr = Qor_NewListObj(objc, objv);
    Qor_IncrRefCount(textPtr);
    int length;
    const char *text = Qor_GetStringFromObj(textPtr, &length);
    // A trace is free to rename, redefine or delete the command. The epoch noted here reveals a
    // change afterwards, and the extra reference keeps the record readable even if the command is
    // deleted meanwhile.
    int epoch = cmdPtr->cmdEpoch;
    cmdPtr->refCount++;
    int code = QOR_OK;
    if (QorHasInterpTraces(iPtr)) {
	code = QorCheckInterpTraces(interp, text, length, cmdPtr, QOR_OK,
		QOR_TRACE_ENTER_EXEC, objc, objv);
    }
    if (code == QOR_OK && (cmdPtr->flags & CMD_HAS_EXEC_TRACES)) {
	code = QorCheckExecutionTraces(interp, text, length, cmdPtr, QOR_OK,
		QOR_TRACE_ENTER_EXEC, objc, objv);
    }
    // LeaveTraces has not been pushed yet, so its two releases must happen here. Any code other
    // than OK from a trace keeps the command from running and becomes its result.
    if (code != QOR_OK) {
	if (code == QOR_ERROR) {
	    AddTraceErrorLine(interp, "enter", textPtr);
	}
	QorCleanupCommand(cmdPtr);
	Qor_DecrRefCount(textPtr);
	return code;
    }
    if (cmdPtr->cmdEpoch != epoch || (cmdPtr->flags & CMD_IS_DELETED)) {
	/* The trace changed the command: resolve once more, no enter traces. */
	QorCleanupCommand(cmdPtr);
	cmdPtr = LookupCommand(iPtr, objv[0], lookupNsPtr);
	if (cmdPtr == nullptr) {
	    Qor_DecrRefCount(textPtr);
	    return NotFound(iPtr, objc, objv, lookupNsPtr);
	}
	cmdPtr->refCount++;
	*cmdPtrPtr = cmdPtr;
    }
    // From here on the references to the command and its text belong to LeaveTraces. It is pushed
    // before dispatch, so it runs after everything the command's procedure pushes.
    PushCallback(iPtr, LeaveTraces, cmdPtr, IntData(objc), const_cast<Qor_Obj **>(objv),
	    textPtr);
    return QOR_OK;
}

/* Resolves and dispatches one word list; see QorNREvalObjv. */
int
EvalObjvCore(ClientData data[], Qor_Interp *interp, int)
{
    Interp *iPtr = I(interp);
    Command *cmdPtr = static_cast<Command *>(data[0]);
    int flags = DataInt(data[1]);
    int objc = DataInt(data[2]);
    Qor_Obj *const *objv = static_cast<Qor_Obj *const *>(data[3]);

    // The order of these pushes matters. TopLevelHandler is pushed second and so runs first,
    // turning a stray break into an error, which LogWordsOnError then sees and logs.
    if (!(flags & QOR_EVAL_NOERR)) {
	if (!(flags & QOR_EVAL_INVOKE)) {
	    PushCallback(iPtr, LogWordsOnError, IntData(objc),
		    const_cast<Qor_Obj **>(objv), nullptr, nullptr);
	}
	// QorNREvalObjv has already counted this invocation, so level 1 means the outermost one.
	// evalFlags are moved into the callback and cleared, so nested evaluations do not inherit the
	// caller's permission for exceptions.
	if (iPtr->numLevels == 1) {
	    int evalFlags = iPtr->evalFlags;
	    iPtr->evalFlags = 0;
	    PushCallback(iPtr, TopLevelHandler, IntData(evalFlags), nullptr,
		    nullptr, nullptr);
	}
    }
    // This also clears the result, so an empty word list returns OK with an empty result, while a
    // deleted or cancelled interpreter fails even when there is nothing to run.
    if (QorInterpReady(interp) != QOR_OK) {
	return QOR_ERROR;
    }
    if (objc == 0) {
	return QOR_OK;
    }
    /* Resource limits join here with child interpreters. */

    Namespace *lookupNsPtr = nullptr;
    // lookupNs is a one-shot request. It is cleared as soon as it is read, since otherwise the
    // first command nested inside this one would also be looked up there.
    if (iPtr->lookupNs != nullptr) {
	lookupNsPtr = iPtr->lookupNs;
	iPtr->lookupNs = nullptr;
    } else if (flags & QOR_EVAL_INVOKE) {
	lookupNsPtr = iPtr->globalNs;
    } else {
	iPtr->wordRewrite.sourceObjs = nullptr;
	if (flags & QOR_EVAL_GLOBAL) {
	    // The old frame is saved before the switch. This callback lies above the handlers pushed
	    // earlier, so those already see the caller's frame again when they run.
	    PushCallback(iPtr, RestoreVarFrame, iPtr->varFrame, nullptr,
		    nullptr, nullptr);
	    iPtr->varFrame = iPtr->rootFrame;
	    lookupNsPtr = iPtr->globalNs;
	}
    }

    // The command was resolved by the caller but may have been deleted before this step ran. With
    // QOR_EVAL_NORESOLVE that is an error; otherwise the name in the first word is looked up
    // afresh.
    if (cmdPtr != nullptr && (cmdPtr->flags & CMD_IS_DELETED)) {
	if (flags & QOR_EVAL_NORESOLVE) {
	    return QorErrorf(interp, "QOR EVAL DELETEDCOMMAND",
		    "attempt to invoke a deleted command");
	}
	cmdPtr = nullptr;
    }
    if (cmdPtr == nullptr) {
	cmdPtr = LookupCommand(iPtr, objv[0], lookupNsPtr);
	if (cmdPtr == nullptr) {
	    return NotFound(iPtr, objc, objv, lookupNsPtr);
	}
    }
    if ((cmdPtr->flags & CMD_HAS_EXEC_TRACES) || QorHasInterpTraces(iPtr)) {
	int code = EnterTraces(iPtr, &cmdPtr, objc, objv, lookupNsPtr);
	if (code != QOR_OK) {
	    return code;
	}
    }

    // The nreProc form is preferred because it can push callbacks and return, letting the driver
    // loop continue the work instead of nesting native calls. Either form receives the same client
    // data.
    Qor_ObjCmdProc *procPtr = cmdPtr->nreProc ? cmdPtr->nreProc : cmdPtr->objProc;
    ClientData clientData = cmdPtr->objClientData;
    if (procPtr == nullptr) {
	return QorErrorf(interp, "QOR EVAL DELETEDCOMMAND",
		"attempt to invoke a deleted command");
    }
    /*
     * The dispatch step runs at once: whatever the procedure pushes still
     * runs before anything below, exactly as if dispatch were a callback.
     */
    iPtr->cmdCount++;
    return procPtr(clientData, interp, objc, objv);
}

/* ---------------------------------------------------------------------
 * Script strings.
 */

/* Advances *linePtr over the newlines in [start, end). */
inline void
AdvanceLines(int *linePtr, const char *start, const char *end)
{
    const char *p = start;
    /* Most spans are a few bytes: a plain loop beats a library call. */
    if (end - p < 64) {
	int n = 0;
	for (; p < end; p++) {
	    n += (*p == '\n');
	}
	*linePtr += n;
	return;
    }
    while (p < end) {
	const void *nl = std::memchr(p, '\n', (std::size_t) (end - p));
	if (nl == nullptr) {
	    break;
	}
	(*linePtr)++;
	p = static_cast<const char *>(nl) + 1;
    }
}

/* Counts the continuation lines passed up to offset pos. */
inline void
AdvanceContinuations(int *linePtr, int **clNextPtrPtr, int pos)
{
    // The offsets are ascending and end with a negative entry. With 5, 20, -1 and pos 12, one line
    // is added and the pointer moves on to 20; a second call with the same pos adds nothing, so no
    // line is counted twice.
    int *clNext = *clNextPtrPtr;
    if (clNext == nullptr) {
	return;
    }
    while (*clNext >= 0 && *clNext <= pos) {
	(*linePtr)++;
	clNext++;
    }
    *clNextPtrPtr = clNext;
}

// A word is known when it has no command or variable substitution: a\tb qualifies, a$b does not. A
// {*} word never qualifies. SubstituteWords records a line only for known words and -1 for the
// rest.
bool
WordKnownAtCompileTime(const Qor_Token *tokenPtr)
{
    if (tokenPtr->type == QOR_TOKEN_SIMPLE_WORD) {
	return true;
    }
    if (tokenPtr->type != QOR_TOKEN_WORD) {
	return false;
    }
    for (int i = 1; i <= tokenPtr->numComponents; i++) {
	int type = tokenPtr[i].type;
	if (type != QOR_TOKEN_TEXT && type != QOR_TOKEN_BS) {
	    return false;
	}
    }
    return true;
}

/* Length of the command text without its terminator. */
inline int
CommandLength(const Qor_Parse *parsePtr)
{
    // commandSize may include the terminator. For "set x 1;" it is 8 with term at the last byte,
    // so 7 is returned; at the end of a script, term does not point at the last byte and the size
    // is kept.
    int length = parsePtr->commandSize;
    if (length > 0 && parsePtr->term == parsePtr->commandStart + length - 1) {
	length--;
    }
    return length;
}

/*
 * Plain words of scripts ("set", "x", "1") become shared values kept per
 * interpreter, so evaluating the same text again makes no new values and
 * the command-name cache on the first word stays valid. A direct-mapped
 * table: bounded by construction, a collision just replaces the slot.
 * Commands never modify their (shared) words in place.
 */
constexpr const char *kWordLiterals = "::qor::wordLiterals";
constexpr int kMaxLiteralLength = 64;
// Must stay a power of two, because LiteralWord picks the slot by masking the hash with this
// number less one.
constexpr unsigned kLiteralSlots = 1024;

struct WordLiterals {
    struct Slot {
	Qor_Obj *objPtr;
	unsigned hash;
    } slots[kLiteralSlots];
};

void
FreeWordLiterals(ClientData clientData, Qor_Interp *)
{
    WordLiterals *cachePtr = static_cast<WordLiterals *>(clientData);
    for (WordLiterals::Slot &slot : cachePtr->slots) {
	if (slot.objPtr != nullptr) {
	    Qor_DecrRefCount(slot.objPtr);
	}
    }
    Qor_Free(cachePtr);
}

// Returns null for an interpreter under deletion instead of attaching a new table to it. Callers
// must cope with that; LiteralWord then yields no value and the word takes the general
// substitution path.
WordLiterals *
GetWordLiterals(Interp *iPtr)
{
    Qor_Interp *interp = P(iPtr);
    auto *cachePtr = static_cast<WordLiterals *>(
	    Qor_GetAssocData(interp, kWordLiterals, nullptr));
    if (cachePtr == nullptr && !(iPtr->flags & QOR_INTERP_DELETED)) {
	cachePtr = static_cast<WordLiterals *>(Qor_Alloc(sizeof(WordLiterals)));
	// Zeroed memory makes each slot empty, which is what the null tests in LiteralWord and
	// FreeWordLiterals rely on.
	std::memset(static_cast<void *>(cachePtr), 0, sizeof(WordLiterals));
	Qor_SetAssocData(interp, kWordLiterals, FreeWordLiterals, cachePtr);
    }
    return cachePtr;
}

/* The shared value for a plain word's text, or none. */
Qor_Obj *
LiteralWord(WordLiterals *cachePtr, const char *start, int size)
{
    if (cachePtr == nullptr || size > kMaxLiteralLength) {
	return nullptr;
    }
    // Slots collide when the low ten bits agree: hashes 5 and 5125 both select slot 5, as 5125 - 5
    // * 1024 = 5. The full hash is stored to reject most such mismatches cheaply, but only the
    // byte comparison decides a match.
    unsigned hash = QorHashString(start, (std::size_t) size);
    WordLiterals::Slot &slot = cachePtr->slots[hash & (kLiteralSlots - 1)];
    Qor_Obj *objPtr = slot.objPtr;
    if (objPtr != nullptr && slot.hash == hash && objPtr->bytes != nullptr
	    && objPtr->length == size) {
	int i = 0;
	while (i < size && objPtr->bytes[i] == start[i]) {
	    i++;
	}
	if (i == size) {
	    return objPtr;
	}
    }
    objPtr = Qor_NewStringObj(start, size);
    // The table's reference. The returned value is borrowed, and a later word that lands in the
    // same slot may release it, so a caller must take its own reference before asking for another
    // word.
    Qor_IncrRefCount(objPtr);
    if (slot.objPtr != nullptr) {
	Qor_DecrRefCount(slot.objPtr);	/* users hold their own references */
    }
    slot.objPtr = objPtr;
    slot.hash = hash;
    return objPtr;
}

/* LIFO blocks from the interpreter stack, freed in reverse by scope. */
class StackBlock {
public:
    StackBlock(Qor_Interp *interp, int bytes)
	: interp(interp), ptr(QorStackAlloc(interp, bytes)) {}
    ~StackBlock() { QorStackFree(interp, ptr); }
    // A copy would free the same block twice and break the strict reverse order in which
    // interpreter stack blocks must be returned.
    StackBlock(const StackBlock &) = delete;
    StackBlock &operator=(const StackBlock &) = delete;
    template <typename T> T *as() const { return static_cast<T *>(ptr); }
private:
    Qor_Interp *interp;
    void *ptr;
};

constexpr int kNumStatic = 20;
/* Most words one command may have after expansion. */
constexpr int kMaxWords = INT_MAX / 16;

/* ---------------------------------------------------------------------
 * Script values.
 */

int
ListEvalCleanup(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    Qor_Obj *listPtr = static_cast<Qor_Obj *>(data[0]);
    CmdFrame *framePtr = static_cast<CmdFrame *>(data[1]);
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(data[2]);
    // The record is absent when the list was run with QOR_NO_LOCATION_WORD. Otherwise it is
    // unlinked before its memory goes back to the interpreter stack.
    if (framePtr != nullptr) {
	iPtr->cmdFramePtr = framePtr->nextPtr;
	QorStackFree(interp, framePtr);
    }
    Qor_DecrRefCount(listPtr);
    Qor_DecrRefCount(objPtr);
    return result;
}

/* Completion of a script value run as a script (not as one list). */
int
ScriptValueDone(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(data[0]);
    int allowExceptions = DataInt(data[1]) & QOR_ALLOW_EXCEPTIONS;
    CallFrame *savedVarFramePtr = static_cast<CallFrame *>(data[2]);
    // Only the outermost evaluation converts exception codes. At deeper levels break, continue and
    // return pass through untouched for the enclosing command to interpret.
    if (iPtr->numLevels == 0) {
	if (result == QOR_RETURN) {
	    result = QorUpdateReturnInfo(iPtr);
	}
	if (result != QOR_OK && result != QOR_ERROR && !allowExceptions) {
	    ProcessUnexpectedResult(interp, result);
	    result = QOR_ERROR;
	    int length;
	    const char *script = Qor_GetStringFromObj(objPtr, &length);
	    Qor_LogCommandInfo(interp, script, script, length);
	}
	UnsetCancelFlags(iPtr);
    }
    iPtr->evalFlags = 0;
    // Set only when QorNREvalObjEx switched to the root frame for QOR_EVAL_GLOBAL; null means the
    // frame was never changed.
    if (savedVarFramePtr != nullptr) {
	iPtr->varFrame = savedVarFramePtr;
    }
    Qor_DecrRefCount(objPtr);
    return result;
}

/*
 * Runs a script value that is not a pure list: compiled (or its cached
 * unit reused) and run by the engine. Interpreters created with
 * QOR_NO_COMPILE set run the text through the string evaluator instead,
 * with the same observable behaviour.
 */
int
RunScriptValue(Interp *iPtr, Qor_Obj *objPtr, const CmdFrame *invoker, int word)
{
    if (!(iPtr->flags & INTERP_NO_COMPILE)) {
	ByteCode *codePtr = QorCompileObj(P(iPtr), objPtr, invoker, word);
	return QorNRExecuteByteCode(P(iPtr), codePtr);
    }
    return QorEvalObjText(P(iPtr), objPtr, invoker, word);
}

/* ---------------------------------------------------------------------
 * Cancellation records, one per interpreter, found by interpreter.
 */

struct CancelInfo {
    Interp *interp;
    Qor_AsyncHandler async;
    // A private byte copy, not a value, because the message is written by the cancelling thread
    // and read in the interpreter's thread.
    char *result;		/* message copy, or none */
    int length;
    ClientData clientData;
    int flags;
};

// Guards both the table and the contents of the records, since Qor_CancelEval may overwrite a
// record from another thread while CancelEvalProc reads it.
pthread_mutex_t cancelLock = PTHREAD_MUTEX_INITIALIZER;
Qor_HashTable cancelTable;
bool cancelTableInit = false;

class CancelLock {
public:
    CancelLock() { pthread_mutex_lock(&cancelLock); }
    ~CancelLock() { pthread_mutex_unlock(&cancelLock); }
    CancelLock(const CancelLock &) = delete;
    CancelLock &operator=(const CancelLock &) = delete;
};

/* Runs in the interpreter's own thread. */
int
CancelEvalProc(ClientData clientData, Qor_Interp *, int code)
{
    CancelInfo *infoPtr = static_cast<CancelInfo *>(clientData);
    CancelLock guard;
    Interp *iPtr = infoPtr->interp;
    if (iPtr != nullptr) {
	iPtr->flags |= QOR_CANCELED;
	if (infoPtr->flags & QOR_CANCEL_UNWIND) {
	    iPtr->flags |= QOR_CANCEL_UNWIND;
	}
	/* Child interpreters inherit the flags when they exist. */
	Qor_Obj *msgPtr = iPtr->asyncCancelMsg;
	// Someone else may still hold the previous message, so a shared value is replaced rather than
	// overwritten. Qor_SetStringObj below needs an unshared one.
	if (Qor_IsShared(msgPtr)) {
	    Qor_DecrRefCount(msgPtr);
	    msgPtr = Qor_NewObj();
	    Qor_IncrRefCount(msgPtr);
	    iPtr->asyncCancelMsg = msgPtr;
	}
	Qor_SetStringObj(msgPtr, infoPtr->result ? infoPtr->result : "",
		infoPtr->result ? infoPtr->length : 0);
    }
    // The incoming code is passed on unchanged. The cancellation shows only through the flags set
    // above, which NRCommand, QorInterpReady or QorPollCancel then turn into an error.
    return code;
}

/*
 * Held by every entry point an embedder calls: the outermost one keeps a
 * deleted interpreter alive until it returns, and clears cancellation.
 */
class OuterEvaluation {
public:
    // Whether this is the outermost entry is decided once, here, while numLevels is still 0.
    // Nested entries hold nothing and do nothing on exit.
    explicit OuterEvaluation(Qor_Interp *interp)
	: iPtr(I(interp)), outer(iPtr->numLevels == 0) {
	if (outer) {
	    Qor_Preserve(iPtr);
	}
    }
    ~OuterEvaluation() {
	if (outer) {
	    // The reset must come before the release, because dropping the last hold may free the
	    // interpreter.
	    QorResetCancellation(P(iPtr), 0);
	    Qor_Release(iPtr);
	}
    }
    OuterEvaluation(const OuterEvaluation &) = delete;
    OuterEvaluation &operator=(const OuterEvaluation &) = delete;
private:
    Interp *iPtr;
    bool outer;
};

}  // namespace

/* ---------------------------------------------------------------------
 * Internal entry points.
 */

int
QorNRRunCallbacks(Qor_Interp *interp, int result, NRE_callback *rootPtr)
{
    Interp *iPtr = I(interp);
    if (iPtr->result[0] != '\0') {
	/* A legacy string result moves into the result value first. */
	Qor_SetObjResult(interp, Qor_NewStringObj(iPtr->result, -1));
	iPtr->result = iPtr->resultSpace;
	iPtr->resultSpace[0] = '\0';
    }
    NRE_callback *cbPtr;
    // Each record is unlinked before it runs, so a callback can push further ones, and these run
    // before anything older. The result of one callback is the input of the next. The record is
    // freed only afterwards, since the callback reads its data from it. The caller must have noted
    // rootPtr before pushing anything.
    while ((cbPtr = QOR_NRE_TOP(iPtr)) != rootPtr) {
	QOR_NRE_TOP(iPtr) = cbPtr->nextPtr;
	result = cbPtr->procPtr(cbPtr->data, interp, result);
	FreeCallback(cbPtr);
    }
    return result;
}

// Only schedules the invocation; nothing runs until QorNRRunCallbacks reaches it. The objv array
// and its values must therefore stay alive until then, which callers ensure with a cleanup
// callback pushed beforehand or by running the callbacks themselves.
int
QorNREvalObjv(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int flags,
	Command *cmdPtr)
{
    Interp *iPtr = I(interp);
    // A boundary placed earlier by QorMarkTailcall is used up here, so that each invocation has
    // exactly one. Clearing the pointer makes the next invocation push its own.
    if (iPtr->deferredCallbacks != nullptr) {
	iPtr->deferredCallbacks = nullptr;
    } else {
	PushCallback(iPtr, NRCommand, nullptr, nullptr, nullptr, nullptr);
    }
    iPtr->numLevels++;
    PushCallback(iPtr, EvalObjvCore, cmdPtr, IntData(flags), IntData(objc),
	    const_cast<Qor_Obj **>(objv));
    return QOR_OK;
}

int
QorEvalObjvWithCommand(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	int flags, Command *cmdPtr)
{
    Interp *iPtr = I(interp);
    NRE_callback *rootPtr = QOR_NRE_TOP(iPtr);
    int result = QorNREvalObjv(interp, objc, objv, flags, cmdPtr);
    return QorNRRunCallbacks(interp, result, rootPtr);
}

// Pushes a boundary and counts its level together, keeping the pairing on which the decrement in
// NRCommand depends.
void
QorPushTailcallPoint(Qor_Interp *interp)
{
    PushCallback(I(interp), NRCommand, nullptr, nullptr, nullptr, nullptr);
    I(interp)->numLevels++;
}

// Places the boundary early, so that cleanups pushed next lie above it and finish before a tail
// call starts. QorNREvalObjEx does this for ListEvalCleanup. A second call before the invocation
// is scheduled changes nothing.
void
QorMarkTailcall(Qor_Interp *interp)
{
    Interp *iPtr = I(interp);
    if (iPtr->deferredCallbacks == nullptr) {
	PushCallback(iPtr, NRCommand, nullptr, nullptr, nullptr, nullptr);
	iPtr->deferredCallbacks = QOR_NRE_TOP(iPtr);
    }
}

// The integer 1 in data[1] makes QorSetTailcall pass this boundary by, since that looks for a null
// there, and NRCommand treats it as no tail call.
void
QorSkipTailcall(Qor_Interp *interp)
{
    QorMarkTailcall(interp);
    I(interp)->deferredCallbacks->data[1] = IntData(1);
}

void
QorSetTailcall(Qor_Interp *interp, Qor_Obj *listPtr)
{
    /* The nearest boundary that has not been marked as skipped. */
    for (NRE_callback *cbPtr = QOR_NRE_TOP(I(interp)); cbPtr != nullptr;
	    cbPtr = cbPtr->nextPtr) {
	if (cbPtr->procPtr == NRCommand && cbPtr->data[1] == nullptr) {
	    // No reference is added here, so the one the caller holds has to last until NRCommand
	    // passes the list to QorNRRunTailcall.
	    cbPtr->data[1] = listPtr;
	    return;
	}
    }
    Qor_Panic("tailcall cannot find the right splicing spot: should not happen!");
}

int
QorInterpReady(Qor_Interp *interp)
{
    Interp *iPtr = I(interp);
    Qor_ResetResult(interp);
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return QorErrorf(interp,
		"QOR IDELETE {attempt to call eval in deleted interpreter}",
		"attempt to call eval in deleted interpreter");
    }
    // Fails without a message: the result was just reset and stays empty.
    if (iPtr->execEnv->rewind) {
	return QOR_ERROR;
    }
    if ((iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND))
	    && Qor_Canceled(interp, QOR_LEAVE_ERR_MSG) == QOR_ERROR) {
	return QOR_ERROR;
    }
    // The limit itself is allowed. With a maximum of 1000, level 1000 still runs and level 1001
    // fails.
    if (iPtr->numLevels > iPtr->maxNestingDepth) {
	return TooDeep(interp);
    }
    return QOR_OK;
}

// Without force the flags survive at any level above 0, so an inner evaluation that ends cannot
// swallow a cancellation meant for the whole stack of evaluations.
int
QorResetCancellation(Qor_Interp *interp, int force)
{
    Interp *iPtr = I(interp);
    if (iPtr == nullptr) {
	return QOR_ERROR;
    }
    if (force || iPtr->numLevels == 0) {
	UnsetCancelFlags(iPtr);
    }
    return QOR_OK;
}

int
QorSubstTokens(Qor_Interp *interp, Qor_Token *tokenPtr, int count,
	int *tokensLeftPtr, int line, int *clNextOuter, const char *outerScript)
{
    Interp *iPtr = I(interp);
    ObjRef result;
    int code = QOR_OK;
    if (NativeStackLow()) {
	return TooDeep(interp);	/* deeply nested array indices */
    }

    /* Continuation lines are recorded only for words of plain text. */
    bool isLiteral = true;
    for (int i = 0; i < count; i++) {
	if (tokenPtr[i].type != QOR_TOKEN_TEXT && tokenPtr[i].type != QOR_TOKEN_BS) {
	    isLiteral = false;
	    break;
	}
    }
    int clSmall[8];
    int *clPosition = clSmall;
    int clNumber = 0, clMax = 8;

    for (; count > 0 && code == QOR_OK; count--, tokenPtr++) {
	Qor_Obj *appendObj = nullptr;
	const char *append = nullptr;
	int appendByteLength = 0;
	char utfCharBytes[QOR_UTF_MAX + 1];

	switch (tokenPtr->type) {
	case QOR_TOKEN_TEXT:
	    append = tokenPtr->start;
	    appendByteLength = tokenPtr->size;
	    break;

	case QOR_TOKEN_BS:
	    appendByteLength = QorParseBackslash(tokenPtr->start, tokenPtr->size,
		    nullptr, utfCharBytes);
	    append = utfCharBytes;
	    if (isLiteral && tokenPtr->size > 1 && tokenPtr->start[1] == '\n') {
		// The offsets start in a local array of eight and move to the heap on the ninth, doubling
		// from there. Only a heap block may be freed, hence the comparison with clSmall.
		if (clNumber == clMax) {
		    int *grown = static_cast<int *>(
			    Qor_Alloc((unsigned) (2 * clMax) * sizeof(int)));
		    std::memcpy(grown, clPosition, (std::size_t) clNumber * sizeof(int));
		    if (clPosition != clSmall) {
			Qor_Free(clPosition);
		    }
		    clPosition = grown;
		    clMax *= 2;
		}
		// The offset is where the substituted text stands so far, in bytes of the result and not
		// of the source. For ab, backslash-newline, cd it is 2.
		int at = result ? result->length : 0;
		clPosition[clNumber++] = at;
		line++;
	    }
	    break;

	case QOR_TOKEN_COMMAND: {
	    // The nested script clears evalFlags, so the permission for exceptions is remembered here
	    // and put back below for the rest of the outer evaluation.
	    int allowExceptions = iPtr->evalFlags & QOR_ALLOW_EXCEPTIONS;
	    // The extra level tells the nested script that it is not outermost, so a break inside the
	    // brackets comes back as a code instead of being turned into an error.
	    iPtr->numLevels++;
	    code = QorInterpReady(interp);
	    if (code == QOR_OK) {
		// The token covers the brackets too. For [foo] the size is 5, so the script starts one
		// byte in and is 3 bytes long.
		code = NativeStackLow() ? TooDeep(interp)
			: QorEvalEx(interp, tokenPtr->start + 1, tokenPtr->size - 2,
			0, line, clNextOuter, outerScript);
	    }
	    if (allowExceptions) {
		iPtr->evalFlags |= QOR_ALLOW_EXCEPTIONS;
	    }
	    iPtr->numLevels--;
	    QorResetCancellation(interp, 0);
	    appendObj = Qor_GetObjResult(interp);
	    break;
	}

	case QOR_TOKEN_VARIABLE: {
	    ObjRef indexPtr;
	    // The first component is the variable's name and the remaining ones form the array index.
	    // For $a(x) there are two components: a, and one index token x, which is substituted by a
	    // recursive call.
	    if (tokenPtr->numComponents > 1) {
		code = QorSubstTokens(interp, tokenPtr + 2,
			tokenPtr->numComponents - 1, nullptr, line, nullptr,
			nullptr);
		// The index needs its own reference, because reading the variable may run traces that
		// replace the interpreter's result.
		indexPtr = ObjRef(Qor_GetObjResult(interp));
	    }
	    if (code == QOR_OK) {
		ObjRef varName(Qor_NewStringObj(tokenPtr[1].start, tokenPtr[1].size));
		appendObj = Qor_ObjGetVar2(interp, varName.get(), indexPtr.get(),
			QOR_VAR_REPORT);
		if (appendObj == nullptr) {
		    code = QOR_ERROR;
		}
	    }
	    // Skips the components just handled. For $a(x) this moves two tokens, and the loop step
	    // then passes the variable token itself.
	    count -= tokenPtr->numComponents;
	    tokenPtr += tokenPtr->numComponents;
	    break;
	}

	default:
	    Qor_Panic("unexpected token type in QorSubstTokens: %d",
		    tokenPtr->type);
	}

	if (code == QOR_BREAK || code == QOR_CONTINUE) {
	    // The loop step still runs, so the token that broke off counts as used, while an error
	    // leaves it in the count. If the second of three single tokens breaks off, one token is
	    // reported as left; if it fails, two are.
	    continue;		/* stops the loop; nothing appended */
	}
	if (code != QOR_OK) {
	    break;
	}
	if (appendObj != nullptr) {
	    if (!result) {
		result = ObjRef(appendObj);	/* one token: no copy */
	    } else {
		// The first value is adopted without a copy and may well be the content of a variable. It
		// must be duplicated before anything is appended, or the substitution would alter that
		// variable.
		if (Qor_IsShared(result.get())) {
		    result = ObjRef(Qor_DuplicateObj(result.get()));
		}
		Qor_AppendObjToObj(result.get(), appendObj);
	    }
	} else if (append != nullptr) {
	    if (!result) {
		result = ObjRef(Qor_NewStringObj(append, appendByteLength));
	    } else {
		if (Qor_IsShared(result.get())) {
		    result = ObjRef(Qor_DuplicateObj(result.get()));
		}
		Qor_AppendToObj(result.get(), append, appendByteLength);
	    }
	}
    }

    /* An error or a return-like code leaves the command's own result. */
    if (code == QOR_OK || code == QOR_BREAK || code == QOR_CONTINUE) {
	if (result) {
	    if (clNumber > 0) {
		QorContinuationsEnter(result.get(), clNumber, clPosition);
	    }
	    Qor_SetObjResult(interp, result.get());
	} else {
	    Qor_ResetResult(interp);
	}
    }
    if (clPosition != clSmall) {
	Qor_Free(clPosition);
    }
    if (tokensLeftPtr != nullptr) {
	*tokensLeftPtr = count;
    }
    return code;
}

namespace {

/*
 * The words of one command while they are substituted: their values (one
 * reference each), their lines (-1 unless known at compile time) and which
 * are {*} words. kNumStatic words fit in the room the script evaluation
 * keeps on the interpreter stack; longer commands take a heap block.
 */
class CommandWords {
public:
    // Each word needs an entry in three parallel arrays that share one block. On a 64-bit system
    // that is 8 + 4 + 1 = 13 bytes, or 260 for the 20 static words.
    static constexpr int kBytesPerWord =
	    (int) (sizeof(Qor_Obj *) + sizeof(int) + sizeof(bool));

    CommandWords(void *room, int numWords) {
	int capacity = kNumStatic;
	if (numWords > kNumStatic) {
	    heap = Qor_Alloc((unsigned) numWords * (unsigned) kBytesPerWord);
	    room = heap;
	    capacity = numWords;
	}
	// The arrays are laid out from the strictest alignment to the loosest, so no padding is needed
	// between them. Offsets follow the capacity and not the actual word count, matching the size
	// of the room.
	objv = static_cast<Qor_Obj **>(room);
	lines = reinterpret_cast<int *>(objv + capacity);
	expand = reinterpret_cast<bool *>(lines + capacity);
    }
    ~CommandWords() {
	for (int i = 0; i < count; i++) {
	    Qor_DecrRefCount(objv[i]);
	}
	if (heap != nullptr) {
	    Qor_Free(heap);
	}
    }
    CommandWords(const CommandWords &) = delete;
    CommandWords &operator=(const CommandWords &) = delete;

    // There is no bounds check. The constructor sized the arrays for the parsed words, and
    // SubstituteWords adds at most one value for each of them.
    void Add(Qor_Obj *objPtr, int line) {
	Qor_IncrRefCount(objPtr);
	objv[count] = objPtr;
	lines[count] = line;
	expand[count] = false;
	count++;
	needed++;
    }

    /* Marks the last word as {*}: it must be a list, and counts as its elements. */
    int ExpandLast(Qor_Interp *interp) {
	int numElements;
	if (Qor_ListObjLength(interp, objv[count - 1], &numElements) != QOR_OK) {
	    char msg[48];
	    std::snprintf(msg, sizeof(msg), "\n    (expanding word %d)", count - 1);
	    Qor_AddObjErrorInfo(interp, msg, -1);
	    return QOR_ERROR;
	}
	// The word was counted as one by Add and now counts as its elements. For cmd {*}{a b c} x the
	// count goes 1, 2, back to 1, then 4, and ends at 5.
	needed--;
	// Written as a subtraction so that the comparison itself cannot overflow, which adding two
	// large counts could.
	if (numElements > kMaxWords - needed) {
	    /* The word array must stay addressable by an int. */
	    return QorErrorf(interp, "QOR LIMIT WORDS", "too many words in command");
	}
	expand[count - 1] = true;
	anyExpanded = true;
	needed += numElements;
	return QOR_OK;
    }

    Qor_Obj **objv;
    int *lines;
    bool *expand;
    int count = 0;		/* words held */
    int needed = 0;		/* words after expansion */
    bool anyExpanded = false;

private:
    void *heap = nullptr;
};

/*
 * The words of a command with each {*} word replaced by its elements (whose
 * lines are unknown), in one block of the interpreter stack.
 */
class ExpandedWords {
public:
    ExpandedWords(Qor_Interp *interp, const CommandWords &words)
	: block(interp, Room(words) * (int) (sizeof(Qor_Obj *) + sizeof(int))) {
	objv = block.as<Qor_Obj *>();
	lines = reinterpret_cast<int *>(objv + Room(words));
	for (int i = 0; i < words.count; i++) {
	    if (!words.expand[i]) {
		Put(words.objv[i], words.lines[i]);
		continue;
	    }
	    int elc;
	    Qor_Obj **elv;
	    Qor_ListObjGetElements(nullptr, words.objv[i], &elc, &elv);
	    for (int j = 0; j < elc; j++) {
		Put(elv[j], -1);
	    }
	}
    }
    ~ExpandedWords() {
	for (int i = 0; i < count; i++) {
	    Qor_DecrRefCount(objv[i]);
	}
    }
    ExpandedWords(const ExpandedWords &) = delete;
    ExpandedWords &operator=(const ExpandedWords &) = delete;

    Qor_Obj **objv;
    int *lines;
    int count = 0;

private:
    // At least one slot is requested even if every {*} word was empty. The invocation then has no
    // words, which EvalObjvCore accepts as a successful empty command.
    static int Room(const CommandWords &words) {
	return words.needed > 0 ? words.needed : 1;
    }
    void Put(Qor_Obj *objPtr, int line) {
	// The expanded words hold their own references, so the elements outlive any change to the list
	// they came from while the command runs.
	Qor_IncrRefCount(objPtr);
	objv[count] = objPtr;
	lines[count++] = line;
    }
    StackBlock block;
};

/* The parse of the current command, kept until the next one is parsed. */
class CommandParse {
public:
    explicit CommandParse(Qor_Interp *interp)
	: block(interp, (int) sizeof(Qor_Parse)) {}
    ~CommandParse() { Free(); }
    CommandParse(const CommandParse &) = delete;
    CommandParse &operator=(const CommandParse &) = delete;

    /* A failed parse leaves nothing to free. */
    int Parse(Qor_Interp *interp, const char *start, int numBytes) {
	live = Qor_ParseCommand(interp, start, numBytes, 0, get()) == QOR_OK;
	return live ? QOR_OK : QOR_ERROR;
    }
    void Free() {
	if (live) {
	    Qor_FreeParse(get());
	    live = false;
	}
    }
    // Tells EvalScript whether a parsed command is at hand for the error log. After a failed parse
    // it is false, and LogParseError has already done the logging.
    bool Holds() const { return live; }
    Qor_Parse *get() const { return block.as<Qor_Parse>(); }

private:
    StackBlock block;
    bool live = false;
};

/*
 * The location record of a script evaluation, pushed for the evaluation's
 * lifetime; the variable frame it may switch is restored with it.
 */
class EvalFrame {
public:
    EvalFrame(Interp *iPtr, int flags, Qor_Obj *sourcePath)
	: iPtr(iPtr), block(P(iPtr), (int) sizeof(CmdFrame)),
	  savedVarFramePtr(iPtr->varFrame) {
	// savedVarFramePtr was initialised before this body runs, so it still holds the caller's frame
	// and the destructor can restore it.
	if (flags & QOR_EVAL_GLOBAL) {
	    iPtr->varFrame = iPtr->rootFrame;
	}
	CmdFrame *framePtr = get();
	framePtr->level = iPtr->cmdFramePtr ? iPtr->cmdFramePtr->level + 1 : 1;
	framePtr->framePtr = iPtr->topFrame;
	framePtr->nextPtr = iPtr->cmdFramePtr;
	framePtr->nline = 0;
	framePtr->line = nullptr;
	framePtr->cmdObj = nullptr;
	framePtr->cmd = nullptr;
	framePtr->len = 0;
	framePtr->data.eval.path = nullptr;
	framePtr->data.eval.words = nullptr;
	// An explicit path wins. Otherwise QOR_EVAL_FILE marks the script as text of the current
	// script file, and anything else counts as a plain evaluation without a path. A path, if set,
	// holds a reference that the destructor drops.
	if (sourcePath != nullptr) {
	    framePtr->type = QOR_LOCATION_SOURCE;
	    framePtr->data.eval.path = sourcePath;
	    Qor_IncrRefCount(sourcePath);
	} else if (iPtr->evalFlags & QOR_EVAL_FILE) {
	    /* The file layer gives scriptFile its normalised form. */
	    framePtr->type = QOR_LOCATION_SOURCE;
	    framePtr->data.eval.path = iPtr->scriptFile ? iPtr->scriptFile
		    : Qor_NewObj();
	    Qor_IncrRefCount(framePtr->data.eval.path);
	} else {
	    framePtr->type = QOR_LOCATION_EVAL;
	}
	iPtr->cmdFramePtr = framePtr;
    }
    ~EvalFrame() {
	CmdFrame *framePtr = get();
	// The frame and the location chain are restored here, before the block member is destroyed and
	// the record's memory goes back.
	iPtr->varFrame = savedVarFramePtr;
	iPtr->cmdFramePtr = framePtr->nextPtr;
	if (framePtr->data.eval.path != nullptr) {
	    Qor_DecrRefCount(framePtr->data.eval.path);
	}
    }
    EvalFrame(const EvalFrame &) = delete;
    EvalFrame &operator=(const EvalFrame &) = delete;
    CmdFrame *get() const { return block.as<CmdFrame>(); }

private:
    Interp *iPtr;
    StackBlock block;
    CallFrame *savedVarFramePtr;
};

/* Where a script evaluation is, and what its commands share. */
struct ScriptEval {
    Interp *iPtr;
    CmdFrame *framePtr;
    const char *outerScript;	/* continuation offsets count from here */
    void *wordRoom;		/* kNumStatic words, see CommandWords */
    int line;			/* line of the current command */
    int *clNext;		/* next continuation offset, or none */
    WordLiterals *literals = nullptr;
    // Separates a table not yet asked for from one that GetWordLiterals declined to give, so the
    // lookup happens at most once per script.
    bool literalsKnown = false;
};

/* The value of one word, borrowed: a shared literal or the result. */
inline int
WordValue(ScriptEval &ev, const Qor_Token *tokenPtr, int wordLine,
	int *wordCLNext, Qor_Obj **valuePtr)
{
    Interp *iPtr = ev.iPtr;
    // Words with continuation offsets avoid the shared literals, because SubstituteWords attaches
    // those offsets to the value. On a shared literal they would show up wherever the same text is
    // used.
    if (tokenPtr->type == QOR_TOKEN_SIMPLE_WORD && wordCLNext == nullptr) {
	if (!ev.literalsKnown) {
	    ev.literals = GetWordLiterals(iPtr);
	    ev.literalsKnown = true;
	}
	Qor_Obj *literalPtr = LiteralWord(ev.literals, tokenPtr[1].start,
		tokenPtr[1].size);
	if (literalPtr != nullptr) {
	    *valuePtr = literalPtr;
	    return QOR_OK;
	}
    }
    // Lets a bracketed script inside the word inherit the file location: its EvalFrame reads this
    // flag. It is cleared again after the substitution so that it does not reach the command
    // itself.
    if (ev.framePtr->type == QOR_LOCATION_SOURCE) {
	iPtr->evalFlags |= QOR_EVAL_FILE;
    }
    int code = QorSubstTokens(P(iPtr), const_cast<Qor_Token *>(tokenPtr) + 1,
	    tokenPtr->numComponents, nullptr, wordLine, wordCLNext,
	    ev.outerScript);
    iPtr->evalFlags = 0;
    if (code == QOR_OK) {
	*valuePtr = Qor_GetObjResult(P(iPtr));
    }
    return code;
}

/* Substitutes the parsed command's words into words, in order. */
int
SubstituteWords(ScriptEval &ev, const Qor_Parse *parsePtr, CommandWords &words)
{
    Interp *iPtr = ev.iPtr;
    // Line and offset positions advance on local copies. ev.line must stay at the start of the
    // command, because EvalScript later counts the newlines of the whole command from there.
    int wordLine = ev.line;
    const char *wordStart = parsePtr->commandStart;
    int *wordCLNext = ev.clNext;
    int code = QOR_OK;

    /* Nested evaluations see the location record below this one. */
    iPtr->cmdFramePtr = ev.framePtr->nextPtr;
    const Qor_Token *tokenPtr = parsePtr->tokenPtr;
    // The step skips a word's token and its components. The word a$b has three components, the
    // text a, the variable and its name, so the next word lies four tokens on.
    for (int i = 0; i < parsePtr->numWords;
	    i++, tokenPtr += tokenPtr->numComponents + 1) {
	AdvanceLines(&wordLine, wordStart, tokenPtr->start);
	AdvanceContinuations(&wordLine, &wordCLNext,
		(int) (tokenPtr->start - ev.outerScript));
	wordStart = tokenPtr->start;
	Qor_Obj *valuePtr;
	code = WordValue(ev, tokenPtr, wordLine, wordCLNext, &valuePtr);
	if (code != QOR_OK) {
	    break;
	}
	// Add takes a reference at once. The value is only borrowed from the result or the literal
	// table, and substituting the next word may replace it there.
	words.Add(valuePtr, WordKnownAtCompileTime(tokenPtr) ? wordLine : -1);
	if (tokenPtr->type == QOR_TOKEN_EXPAND_WORD) {
	    code = words.ExpandLast(P(iPtr));
	    if (code != QOR_OK) {
		break;
	    }
	}
	if (wordCLNext != nullptr) {
	    QorContinuationsEnterDerived(valuePtr,
		    (int) (wordStart - ev.outerScript), wordCLNext);
	}
    }
    // Reached after a failure too, since the loop leaves by break and not by return. Otherwise the
    // chain would stay one record short.
    iPtr->cmdFramePtr = ev.framePtr;
    return code;
}

/* Invokes the words, the location record describing the command. */
int
InvokeWords(ScriptEval &ev, const Qor_Parse *parsePtr, int objc,
	Qor_Obj **objv, int *lines)
{
    CmdFrame *framePtr = ev.framePtr;
    framePtr->cmd = parsePtr->commandStart;
    framePtr->len = CommandLength(parsePtr);
    framePtr->line = lines;
    framePtr->nline = objc;
    framePtr->data.eval.words = objv;
    // QOR_EVAL_NOERR leaves error logging to ScriptStopped, which can quote the command's source
    // text instead of its substituted words.
    int code = QorEvalObjvWithCommand(P(ev.iPtr), objc, objv,
	    QOR_EVAL_NOERR | QOR_EVAL_SOURCE_IN_FRAME, nullptr);
    // The arrays belong to EvalCommand and vanish when it returns. QorArgumentGet skips records
    // whose words or lines are null, so clearing them keeps it off freed memory.
    framePtr->line = nullptr;
    framePtr->nline = 0;
    framePtr->data.eval.words = nullptr;
    if (framePtr->cmdObj != nullptr) {
	Qor_DecrRefCount(framePtr->cmdObj);
	framePtr->cmdObj = nullptr;
    }
    return code;
}

/* Substitutes, expands and invokes one parsed command. */
int
EvalCommand(ScriptEval &ev, const Qor_Parse *parsePtr)
{
    CommandWords words(ev.wordRoom, parsePtr->numWords);
    int code = SubstituteWords(ev, parsePtr, words);
    if (code != QOR_OK) {
	return code;
    }
    if (!words.anyExpanded) {
	return InvokeWords(ev, parsePtr, words.count, words.objv, words.lines);
    }
    ExpandedWords expanded(P(ev.iPtr), words);
    return InvokeWords(ev, parsePtr, expanded.count, expanded.objv,
	    expanded.lines);
}

/* Error information for a command that does not parse: up to where it stopped. */
void
LogParseError(Qor_Interp *interp, const char *script, int numBytes,
	const Qor_Parse *parsePtr)
{
    const char *end = script + numBytes;
    // The character where parsing stopped is included in the logged text, unless parsing ran to
    // the end of the script and there is none.
    const char *stop = (parsePtr->term < end) ? parsePtr->term + 1 : end;
    Qor_LogCommandInfo(interp, script, parsePtr->commandStart,
	    (int) (stop - parsePtr->commandStart));
}

/*
 * A script that stopped with code: the top level turns exceptions into
 * errors, and a failed command (failedPtr, when it parsed) logs its text.
 */
int
ScriptStopped(Interp *iPtr, const char *script, const Qor_Parse *failedPtr,
	int code, bool allowExceptions)
{
    // Conversion comes before logging, so a stray break at the outermost level is already an error
    // here and gets its command text logged.
    if (iPtr->numLevels == 0) {
	code = TopLevelCode(iPtr, code, allowExceptions);
    }
    if (code == QOR_ERROR && failedPtr != nullptr
	    && !(iPtr->flags & ERR_ALREADY_LOGGED)) {
	Qor_LogCommandInfo(P(iPtr), script, failedPtr->commandStart,
		CommandLength(failedPtr));
    }
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
    return code;
}

/*
 * Evaluates a script string command by command; see QorEvalEx. With
 * sourcePath the script is text of that sourced file (line is its line).
 */
int
EvalScript(Qor_Interp *interp, const char *script, int numBytes, int flags,
	int line, int *clNextOuter, const char *outerScript,
	Qor_Obj *sourcePath)
{
    Interp *iPtr = I(interp);
    if (numBytes < 0) {
	numBytes = (int) std::strlen(script);
    }
    if (NativeStackLow()) {
	return TooDeep(interp);
    }
    CommandParse parse(interp);
    // The flags are read here, and EvalFrame reads them again for QOR_EVAL_FILE. Only then may
    // they be cleared, so the three steps have to stay in this order.
    bool allowExceptions = (iPtr->evalFlags & QOR_ALLOW_EXCEPTIONS) != 0;
    int *clNext = clNextOuter;
    /*
     * A private copy of the script's continuation offsets: a command of the
     * script may re-enter offsets for the very value being run, freeing the
     * table this loop walks.
     */
    std::vector<int> clCopy;
    if (clNext == nullptr && iPtr->scriptContLines != nullptr) {
	const ContLineLoc *clLocPtr = iPtr->scriptContLines;
	// One entry more than num is copied: the negative end mark that AdvanceContinuations stops at.
	clCopy.assign(clLocPtr->loc, clLocPtr->loc + clLocPtr->num + 1);
	clNext = clCopy.data();
    }
    /* The offsets belong to this script alone, not to scripts it runs. */
    iPtr->scriptContLines = nullptr;
    if (outerScript == nullptr) {
	outerScript = script;
    }
    Qor_ResetResult(interp);
    EvalFrame frame(iPtr, flags, sourcePath);
    iPtr->evalFlags = 0;
    // One block serves each command in turn. Blocks come from the interpreter stack, so parse,
    // frame and this one are released in reverse order of declaration.
    StackBlock wordRoom(interp, kNumStatic * CommandWords::kBytesPerWord);
    ScriptEval ev{iPtr, frame.get(), outerScript, wordRoom.as<void>(), line,
	    clNext};

    const char *p = script;
    int bytesLeft = numBytes;
    int code = QOR_OK;
    do {
	if (parse.Parse(interp, p, bytesLeft) != QOR_OK) {
	    code = QOR_ERROR;
	    LogParseError(interp, script, numBytes, parse.get());
	    break;
	}
	const Qor_Parse *parsePtr = parse.get();
	AdvanceLines(&ev.line, p, parsePtr->commandStart);
	AdvanceContinuations(&ev.line, &ev.clNext,
		(int) (parsePtr->commandStart - outerScript));
	if (parsePtr->numWords > 0) {
	    code = EvalCommand(ev, parsePtr);
	    // Leaving here keeps the parse alive, because ScriptStopped still needs the command's
	    // position and length. The normal path frees it before the next parse.
	    if (code != QOR_OK) {
		break;
	    }
	}
	const char *next = parsePtr->commandStart + parsePtr->commandSize;
	AdvanceLines(&ev.line, parsePtr->commandStart, next);
	parse.Free();
	if (next <= p) {
	    break;		/* nothing consumed: the rest holds no command */
	}
	bytesLeft -= (int) (next - p);
	p = next;
    } while (bytesLeft > 0);

    if (code != QOR_OK) {
	code = ScriptStopped(iPtr, script, parse.Holds() ? parse.get() : nullptr,
		code, allowExceptions);
    }
    return code;
}

}  // namespace

int
QorEvalEx(Qor_Interp *interp, const char *script, int numBytes, int flags,
	int line, int *clNextOuter, const char *outerScript)
{
    return EvalScript(interp, script, numBytes, flags, line, clNextOuter,
	    outerScript, nullptr);
}

int
QorEvalObjText(Qor_Interp *interp, Qor_Obj *objPtr, const CmdFrame *invoker,
	int word)
{
    Interp *iPtr = I(interp);
    int line = 1;
    Qor_Obj *sourcePath = nullptr;
    if (invoker != nullptr && invoker->type == QOR_LOCATION_SOURCE
	    && invoker->data.eval.path != nullptr && invoker->line != nullptr
	    && word >= 0 && word < invoker->nline && invoker->line[word] >= 0) {
	line = invoker->line[word];
	sourcePath = invoker->data.eval.path;
    }
    int length;
    const char *script = Qor_GetStringFromObj(objPtr, &length);
    // EvalScript consumes scriptContLines and sets it to null, so the enclosing value is saved and
    // put back around the call.
    ContLineLoc *savedClLoc = iPtr->scriptContLines;
    iPtr->scriptContLines = QorContinuationsGet(objPtr);
    int result = EvalScript(interp, script, length, 0, line, nullptr, script,
	    sourcePath);
    iPtr->scriptContLines = savedClLoc;
    return result;
}

int
QorNREvalObjEx(Qor_Interp *interp, Qor_Obj *objPtr, int flags,
	const CmdFrame *invoker, int word)
{
    Interp *iPtr = I(interp);
    Qor_IncrRefCount(objPtr);

    // A list qualifies if it has no string form or if its string form is the canonical one, as
    // then parsing the text would give the same words.
    if (objPtr->typePtr == &qorListType
	    && (objPtr->bytes == nullptr || QorListRepPtr(objPtr)->canonicalFlag)) {
	/* A pure list is one command: no reparsing, and a private copy. */
	Qor_Obj *listPtr = QorListObjCopy(interp, objPtr);
	// The copy keeps the words in place while the command runs, even if the original value is
	// changed to another type meanwhile. objv below points into it, and ListEvalCleanup releases
	// it.
	Qor_IncrRefCount(listPtr);
	CmdFrame *eoFramePtr = nullptr;
	if (word != QOR_NO_LOCATION_WORD) {
	    eoFramePtr = static_cast<CmdFrame *>(
		    QorStackAlloc(interp, (int) sizeof(CmdFrame)));
	    eoFramePtr->type = QOR_LOCATION_EVAL;
	    eoFramePtr->level = iPtr->cmdFramePtr ? iPtr->cmdFramePtr->level + 1 : 1;
	    eoFramePtr->framePtr = iPtr->topFrame;
	    eoFramePtr->nextPtr = iPtr->cmdFramePtr;
	    eoFramePtr->line = nullptr;
	    eoFramePtr->nline = 0;
	    eoFramePtr->cmdObj = objPtr;
	    eoFramePtr->cmd = nullptr;
	    eoFramePtr->len = 0;
	    eoFramePtr->data.eval.path = nullptr;
	    eoFramePtr->data.eval.words = nullptr;
	    iPtr->cmdFramePtr = eoFramePtr;
	    flags |= QOR_EVAL_SOURCE_IN_FRAME;
	}
	// The boundary must lie below ListEvalCleanup, so the list and its location record are
	// released before a tail call takes over.
	QorMarkTailcall(interp);
	PushCallback(iPtr, ListEvalCleanup, listPtr, eoFramePtr, objPtr, nullptr);
	int objc;
	Qor_Obj **objv;
	Qor_ListObjGetElements(nullptr, listPtr, &objc, &objv);
	return QorNREvalObjv(interp, objc, objv, flags, nullptr);
    }

    // Direct evaluation finishes before returning, so its references and saved state are released
    // right here and no completion callback is pushed.
    if (flags & QOR_EVAL_DIRECT) {
	int length;
	const char *script = Qor_GetStringFromObj(objPtr, &length);
	ContLineLoc *savedClLoc = iPtr->scriptContLines;
	iPtr->scriptContLines = QorContinuationsGet(objPtr);
	int result = QorEvalEx(interp, script, length, flags, 1, nullptr, script);
	iPtr->scriptContLines = savedClLoc;
	Qor_DecrRefCount(objPtr);
	return result;
    }

    int result = QorInterpReady(interp);
    if (result != QOR_OK) {
	Qor_DecrRefCount(objPtr);
	return result;
    }
    CallFrame *savedVarFramePtr = nullptr;
    if (flags & QOR_EVAL_GLOBAL) {
	savedVarFramePtr = iPtr->varFrame;
	iPtr->varFrame = iPtr->rootFrame;
    }
    // Pushed before the script starts, so it runs after all the script's own callbacks. It takes
    // over the reference to objPtr added at the top.
    PushCallback(iPtr, ScriptValueDone, objPtr, IntData(iPtr->evalFlags),
	    savedVarFramePtr, nullptr);
    return RunScriptValue(iPtr, objPtr, invoker, word);
}

void
QorArgumentGet(Qor_Interp *interp, Qor_Obj *objPtr, CmdFrame **cfPtrPtr,
	int *wordPtr)
{
    /* The words of running commands are kept in their location records. */
    for (CmdFrame *cfPtr = I(interp)->cmdFramePtr; cfPtr != nullptr;
	    cfPtr = cfPtr->nextPtr) {
	Qor_Obj *const *words = cfPtr->data.eval.words;
	if (words == nullptr || cfPtr->line == nullptr) {
	    continue;
	}
	for (int i = 0; i < cfPtr->nline; i++) {
	    // The match is by identity, not by equal text, and the innermost record wins. Words with
	    // line -1 are passed over, since no location is known for them.
	    if (words[i] == objPtr && cfPtr->line[i] >= 0) {
		*cfPtrPtr = cfPtr;
		*wordPtr = i;
		return;
	    }
	}
    }
    *cfPtrPtr = nullptr;
    *wordPtr = -1;
}

void
QorInitCancellation(void)
{
    CancelLock guard;
    if (!cancelTableInit) {
	Qor_InitHashTable(&cancelTable, QOR_ONE_WORD_KEYS);
	cancelTableInit = true;
    }
}

void
QorCreateCancelRecord(Interp *iPtr)
{
    CancelInfo *infoPtr = static_cast<CancelInfo *>(Qor_Alloc(sizeof(CancelInfo)));
    infoPtr->interp = iPtr;
    infoPtr->async = Qor_AsyncCreate(CancelEvalProc, infoPtr);
    infoPtr->result = nullptr;
    infoPtr->length = 0;
    infoPtr->clientData = nullptr;
    infoPtr->flags = 0;
    iPtr->asyncCancel = infoPtr->async;
    iPtr->asyncCancelMsg = Qor_NewObj();
    Qor_IncrRefCount(iPtr->asyncCancelMsg);
    // The record is filled in completely before it enters the table, because Qor_CancelEval may
    // find it from another thread as soon as the lock is released.
    CancelLock guard;
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(&cancelTable, iPtr, &isNew);
    Qor_SetHashValue(hPtr, infoPtr);
}

void
QorForgetCancelRecord(Interp *iPtr)
{
    CancelInfo *infoPtr = nullptr;
    {
	CancelLock guard;
	Qor_HashEntry *hPtr = Qor_FindHashEntry(&cancelTable, iPtr);
	if (hPtr != nullptr) {
	    infoPtr = static_cast<CancelInfo *>(Qor_GetHashValue(hPtr));
	    Qor_DeleteHashEntry(hPtr);
	}
    }
    // Once the entry is out of the table Qor_CancelEval can no longer reach the record, so it is
    // torn down outside the lock.
    if (infoPtr != nullptr) {
	Qor_AsyncDelete(infoPtr->async);
	Qor_Free(infoPtr->result);
	Qor_Free(infoPtr);
    }
    iPtr->asyncCancel = nullptr;
    if (iPtr->asyncCancelMsg != nullptr) {
	Qor_DecrRefCount(iPtr->asyncCancelMsg);
	iPtr->asyncCancelMsg = nullptr;
    }
}

/* ---------------------------------------------------------------------
 * The exported interface.
 */

extern "C" {

QOR_API void
Qor_NRAddCallback(Qor_Interp *interp, Qor_NRPostProc *postProcPtr,
	ClientData data0, ClientData data1, ClientData data2, ClientData data3)
{
    if (postProcPtr == nullptr) {
	Qor_Panic("Adding a callback without an objProc?!");
    }
    PushCallback(I(interp), postProcPtr, data0, data1, data2, data3);
}

QOR_API int
Qor_NREvalObjv(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int flags)
{
    return QorNREvalObjv(interp, objc, objv, flags, nullptr);
}

QOR_API int
Qor_NREvalObj(Qor_Interp *interp, Qor_Obj *objPtr, int flags)
{
    return QorNREvalObjEx(interp, objPtr, flags, nullptr, QOR_NO_LOCATION_WORD);
}

QOR_API int
Qor_NRCmdSwap(Qor_Interp *interp, Qor_Command cmd, int objc,
	Qor_Obj *const objv[], int flags)
{
    // The caller supplies the command, so no lookup is made unless it has been deleted by the time
    // it is dispatched.
    return QorNREvalObjv(interp, objc, objv, flags | QOR_EVAL_NOERR,
	    AsCommand(cmd));
}

QOR_API int
Qor_NRCallObjProc(Qor_Interp *interp, Qor_ObjCmdProc *objProc,
	ClientData clientData, int objc, Qor_Obj *const objv[])
{
    OuterEvaluation hold(interp);
    // Noted before the procedure runs, so the callbacks it pushes are run here and those of
    // enclosing evaluations are left alone.
    NRE_callback *rootPtr = QOR_NRE_TOP(I(interp));
    int result = objProc(clientData, interp, objc, objv);
    return QorNRRunCallbacks(interp, result, rootPtr);
}

QOR_API int
Qor_EvalObjv(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int flags)
{
    OuterEvaluation hold(interp);
    NRE_callback *rootPtr = QOR_NRE_TOP(I(interp));
    int result = QorNREvalObjv(interp, objc, objv, flags, nullptr);
    return QorNRRunCallbacks(interp, result, rootPtr);
}

QOR_API int
Qor_EvalEx(Qor_Interp *interp, const char *script, int numBytes, int flags)
{
    OuterEvaluation hold(interp);
    return QorEvalEx(interp, script, numBytes, flags, 1, nullptr, script);
}

QOR_API int
Qor_Eval(Qor_Interp *interp, const char *script)
{
    return Qor_EvalEx(interp, script, -1, 0);
}

QOR_API int
Qor_GlobalEval(Qor_Interp *interp, const char *script)
{
    return Qor_EvalEx(interp, script, -1, QOR_EVAL_GLOBAL);
}

QOR_API int
Qor_EvalObjEx(Qor_Interp *interp, Qor_Obj *objPtr, int flags)
{
    OuterEvaluation hold(interp);
    NRE_callback *rootPtr = QOR_NRE_TOP(I(interp));
    int result = QorNREvalObjEx(interp, objPtr, flags, nullptr, 0);
    return QorNRRunCallbacks(interp, result, rootPtr);
}

QOR_API int
Qor_EvalObj(Qor_Interp *interp, Qor_Obj *objPtr)
{
    return Qor_EvalObjEx(interp, objPtr, 0);
}

QOR_API int
Qor_GlobalEvalObj(Qor_Interp *interp, Qor_Obj *objPtr)
{
    return Qor_EvalObjEx(interp, objPtr, QOR_EVAL_GLOBAL);
}

QOR_API int
Qor_VarEvalVA(Qor_Interp *interp, va_list argList)
{
    Qor_DString buf;
    Qor_DStringInit(&buf);
    const char *string;
    // The strings are joined without separators, and the argument list must end with a null char
    // pointer, since nothing else stops the loop.
    while ((string = va_arg(argList, const char *)) != nullptr) {
	Qor_DStringAppend(&buf, string, -1);
    }
    int result = Qor_EvalEx(interp, Qor_DStringValue(&buf),
	    Qor_DStringLength(&buf), 0);
    Qor_DStringFree(&buf);
    return result;
}

QOR_API int
Qor_VarEval(Qor_Interp *interp, ...)
{
    va_list args;
    va_start(args, interp);
    int result = Qor_VarEvalVA(interp, args);
    va_end(args);
    return result;
}

QOR_API Qor_Obj *
Qor_EvalTokens(Qor_Interp *interp, Qor_Token *tokenPtr, int count)
{
    OuterEvaluation hold(interp);
    // Any code but OK gives null, including break and continue, so the caller cannot tell them
    // apart. Qor_EvalTokensStandard returns the code itself.
    if (QorSubstTokens(interp, tokenPtr, count, nullptr, 1, nullptr, nullptr)
	    != QOR_OK) {
	return nullptr;
    }
    Qor_Obj *resPtr = Qor_GetObjResult(interp);
    // Taken before the reset, which would otherwise drop the value. This reference passes to the
    // caller, who must release it.
    Qor_IncrRefCount(resPtr);
    Qor_ResetResult(interp);
    return resPtr;
}

QOR_API int
Qor_EvalTokensStandard(Qor_Interp *interp, Qor_Token *tokenPtr, int count)
{
    OuterEvaluation hold(interp);
    return QorSubstTokens(interp, tokenPtr, count, nullptr, 1, nullptr, nullptr);
}

QOR_API int
Qor_CancelEval(Qor_Interp *interp, Qor_Obj *resultObjPtr, ClientData clientData,
	int flags)
{
    // Declared before the lock, so it is released after the unlock. Holding it from the start
    // means a message nobody else owns is freed on the early returns as well.
    ObjRef message(resultObjPtr);	/* a fresh message goes with us */
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    CancelLock guard;
    if (!cancelTableInit) {
	return QOR_ERROR;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(&cancelTable, interp);
    if (hPtr == nullptr) {
	return QOR_ERROR;
    }
    CancelInfo *infoPtr = static_cast<CancelInfo *>(Qor_GetHashValue(hPtr));
    // A request that has not been delivered yet is overwritten, so the latest message and flags
    // win.
    Qor_Free(infoPtr->result);
    infoPtr->result = nullptr;
    infoPtr->length = 0;
    if (resultObjPtr != nullptr) {
	int length;
	const char *bytes = Qor_GetStringFromObj(resultObjPtr, &length);
	infoPtr->result = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
	std::memcpy(infoPtr->result, bytes, (std::size_t) length + 1);
	infoPtr->length = length;
    }
    infoPtr->clientData = clientData;
    infoPtr->flags = flags;
    // Only marks the handler. The call returns before the evaluation has stopped; CancelEvalProc
    // sets the flags later, in the interpreter's own thread.
    Qor_AsyncMark(infoPtr->async);
    return QOR_OK;
}

}  // extern "C"

int
QorPollCancel(Qor_Interp *interp)
{
    Interp *iPtr = I(interp);
    // Handlers run first, so a cancellation marked just before this poll is already in the flags
    // when they are tested below.
    if (iPtr->asyncReadyPtr != nullptr
	    && __atomic_load_n(iPtr->asyncReadyPtr, __ATOMIC_ACQUIRE)) {
	int code = Qor_AsyncInvoke(interp, QOR_OK);
	if (code != QOR_OK) {
	    return code;
	}
    }
    if (iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND)) {
	return Qor_Canceled(interp, QOR_LEAVE_ERR_MSG);
    }
    return QOR_OK;
}

extern "C" {

QOR_API int
Qor_Canceled(Qor_Interp *interp, int flags)
{
    Interp *iPtr = I(interp);
    if (!(iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND))) {
	return QOR_OK;
    }
    // QOR_CANCELED is used up by the first report, so a script that catches the error can go on.
    // QOR_CANCEL_UNWIND stays set and makes each later check fail again, until the flags are
    // cleared at the outermost level.
    iPtr->flags &= ~QOR_CANCELED;
    // A caller that passes QOR_CANCEL_UNWIND is told only about unwinding; a plain cancellation
    // gives it OK.
    if ((flags & QOR_CANCEL_UNWIND) && !(iPtr->flags & QOR_CANCEL_UNWIND)) {
	return QOR_OK;
    }
    if (flags & QOR_LEAVE_ERR_MSG) {
	int length = 0;
	const char *message = iPtr->asyncCancelMsg
		? Qor_GetStringFromObj(iPtr->asyncCancelMsg, &length) : "";
	bool unwinding = (iPtr->flags & QOR_CANCEL_UNWIND) != 0;
	// An empty or absent message is replaced by a default that matches the kind of cancellation.
	// The same text goes into both the result and the error code.
	if (length == 0) {
	    message = unwinding ? "eval unwound" : "eval canceled";
	}
	ObjRef msgPtr(Qor_NewStringObj(message, -1));
	Qor_SetObjResult(interp, msgPtr.get());
	Qor_SetErrorCode(interp, "QOR", "CANCEL",
		unwinding ? "IUNWIND" : "ICANCEL", message,
		static_cast<char *>(nullptr));
    }
    return QOR_ERROR;
}

}  // extern "C"
