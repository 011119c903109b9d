/*
 * qorEvent.cc --
 *
 *	Process and thread exit: exit handlers, Qor_Exit, subsystem start-up
 *	and the finalisation order; background errors and their dispatch to
 *	bgerror. Timers and the event-loop commands are in qorTimer.cc.
 */

#include "qorAlloc.h"
#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"
#include "qorEnc.h"
#include "qorThreadInt.h"
#include "qorNotifyInt.h"
#include "qorTimerInt.h"
#include "qorStartup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One registered handler. Nodes come from PushHandler and belong to their list until RemoveHandler
// unlinks and frees one, or a running loop pops it, calls proc(clientData) and then frees it. The
// same pair may be registered more than once; each registration is a node of its own and runs
// once.
struct ExitHandler {
    Qor_ExitProc *proc;
    ClientData clientData;
    ExitHandler *next;
};

/* Process exit lists; exitMutex is released while a handler runs. */
Qor_Mutex exitMutex;
ExitHandler *firstExitPtr;
ExitHandler *firstLateExitPtr;
// Set through Qor_SetExitProc and read by Qor_Exit, both under exitMutex; when it is not null it
// replaces the built-in exit.
Qor_ExitProc *appExitPtr;
// Raised by InvokeExitHandlers before the first process handler runs. QorInExit reads it without
// the mutex, hence the atomic store and load.
int inExit;
// Written only under the init lock, but tested once without it in QorInitSubsystems; the release
// store after the last start-up step makes that test valid.
int subsystemsInitialized;

// Handler list of one thread. No mutex guards it, because a thread reaches only its own copy
// through exitDataKey. PushHandler reads the list head first, so the block has to start out
// zeroed.
struct ThreadExitData {
    ExitHandler *firstExitPtr;
    int inExit;
};

Qor_ThreadDataKey exitDataKey;

// Prepends the handler, which is what makes a list run newest first. For the two process lists the
// caller must hold exitMutex.
void
PushHandler(ExitHandler **listPtr, Qor_ExitProc *proc, ClientData clientData)
{
    auto *exitPtr = static_cast<ExitHandler *>(Qor_Alloc(sizeof(ExitHandler)));
    exitPtr->proc = proc;
    exitPtr->clientData = clientData;
    exitPtr->next = *listPtr;
    *listPtr = exitPtr;
}

void
RemoveHandler(ExitHandler **listPtr, Qor_ExitProc *proc, ClientData clientData)
{
    // pp points at the link leading to the current node, so unlinking is the same assignment for
    // the head and for a later node. Only the first match goes, that is the newest registration of
    // the pair; without a match the list stays as it was.
    for (ExitHandler **pp = listPtr; *pp != nullptr; pp = &(*pp)->next) {
	ExitHandler *exitPtr = *pp;
	if (exitPtr->proc == proc && exitPtr->clientData == clientData) {
	    *pp = exitPtr->next;
	    Qor_Free(exitPtr);
	    return;
	}
    }
}

/* Pops and runs a process list, newest first; caller holds exitMutex. */
void
RunProcessList(ExitHandler **listPtr)
{
    // The node leaves the list before the mutex is released, so a handler may create or delete
    // handlers without meeting the node in progress. The head is read again on each pass: a
    // handler registered on this list by a running handler runs next.
    while (*listPtr != nullptr) {
	ExitHandler *exitPtr = *listPtr;
	*listPtr = exitPtr->next;
	Qor_MutexUnlock(&exitMutex);
	exitPtr->proc(exitPtr->clientData);
	Qor_Free(exitPtr);
	Qor_MutexLock(&exitMutex);
    }
}

void
InvokeExitHandlers()
{
    Qor_MutexLock(&exitMutex);
    // The flag goes up before the first handler, so that handlers and other threads asking
    // QorInExit already see the exit. From then on QorInitSubsystems panics.
    __atomic_store_n(&inExit, 1, __ATOMIC_RELEASE);
    RunProcessList(&firstExitPtr);
    firstExitPtr = nullptr;
    Qor_MutexUnlock(&exitMutex);
}

bool
FinalizeOnExitRequested()
{
    // Unset and "0" both mean no. Any other value asks for the full finalisation, the empty string
    // included.
    const char *value = std::getenv("QOR_FINALIZE_ON_EXIT");
    return value != nullptr && std::strcmp(value, "0") != 0;
}

} // namespace

// Late handlers run from Qor_Finalize, after the process handlers and the calling thread's own.
// The short path of Qor_Exit does not run them.
void
QorCreateLateExitHandler(Qor_ExitProc *proc, ClientData clientData)
{
    Qor_MutexLock(&exitMutex);
    PushHandler(&firstLateExitPtr, proc, clientData);
    Qor_MutexUnlock(&exitMutex);
}

void
QorDeleteLateExitHandler(Qor_ExitProc *proc, ClientData clientData)
{
    Qor_MutexLock(&exitMutex);
    RemoveHandler(&firstLateExitPtr, proc, clientData);
    Qor_MutexUnlock(&exitMutex);
}

int
QorInExit(void)
{
    return __atomic_load_n(&inExit, __ATOMIC_ACQUIRE);
}

// The lookup does not create the thread's data. A thread that never registered a handler therefore
// answers 0, even while Qor_FinalizeThread is running for it.
int
QorInThreadExit(void)
{
    auto *tsdPtr = static_cast<ThreadExitData *>(
	    QorThreadDataKeyGet(&exitDataKey));
    return tsdPtr != nullptr && tsdPtr->inExit;
}

void
QorInitSubsystems(void)
{
    if (QorInExit()) {
	Qor_Panic("QorInitSubsystems called while exiting");
    }
    if (!__atomic_load_n(&subsystemsInitialized, __ATOMIC_ACQUIRE)) {
	QorpInitLock();
	// Tested again under the lock: another thread may have finished the start-up between the first
	// test and this one.
	if (!subsystemsInitialized) {
	    QorpInitPlatform();
	    QorInitThreadStorage();
	    QorInitDoubleConversion();
	    QorInitObjSubsystem();
	    QorInitEncodingSubsystem();
	    __atomic_store_n(&subsystemsInitialized, 1, __ATOMIC_RELEASE);
	}
	QorpInitUnlock();
    }
    // Outside the test above, so it runs on each call and not only on the one that did the
    // start-up.
    QorInitNotifier();
}

extern "C" {

void
Qor_CreateExitHandler(Qor_ExitProc *proc, ClientData clientData)
{
    Qor_MutexLock(&exitMutex);
    PushHandler(&firstExitPtr, proc, clientData);
    Qor_MutexUnlock(&exitMutex);
}

void
Qor_DeleteExitHandler(Qor_ExitProc *proc, ClientData clientData)
{
    Qor_MutexLock(&exitMutex);
    RemoveHandler(&firstExitPtr, proc, clientData);
    Qor_MutexUnlock(&exitMutex);
}

void
Qor_CreateThreadExitHandler(Qor_ExitProc *proc, ClientData clientData)
{
    auto *tsdPtr = static_cast<ThreadExitData *>(
	    Qor_GetThreadData(&exitDataKey, sizeof(ThreadExitData)));
    PushHandler(&tsdPtr->firstExitPtr, proc, clientData);
}

void
Qor_DeleteThreadExitHandler(Qor_ExitProc *proc, ClientData clientData)
{
    auto *tsdPtr = static_cast<ThreadExitData *>(
	    QorThreadDataKeyGet(&exitDataKey));
    if (tsdPtr != nullptr) {
	RemoveHandler(&tsdPtr->firstExitPtr, proc, clientData);
    }
}

// Returns the previous procedure so that the caller can put it back; null brings back the built-in
// exit.
Qor_ExitProc *
Qor_SetExitProc(Qor_ExitProc *proc)
{
    Qor_MutexLock(&exitMutex);
    Qor_ExitProc *prevExitProc = appExitPtr;
    appExitPtr = proc;
    Qor_MutexUnlock(&exitMutex);
    return prevExitProc;
}

void
Qor_Exit(int status)
{
    Qor_MutexLock(&exitMutex);
    Qor_ExitProc *currentAppExitPtr = appExitPtr;
    Qor_MutexUnlock(&exitMutex);
    // Called with the mutex released and the status packed into the pointer argument. The
    // procedure must end the process itself: if it returns, that is a panic and not a fall through
    // to the built-in exit.
    if (currentAppExitPtr != nullptr) {
	currentAppExitPtr(reinterpret_cast<ClientData>((intptr_t) status));
	Qor_Panic("AppExitProc returned unexpectedly");
    }
    if (FinalizeOnExitRequested()) {
	Qor_Finalize();
    } else {
	// The short exit: process handlers and this thread's clean-up run, while late handlers and
	// subsystem finalisation are left out.
	InvokeExitHandlers();
	Qor_FinalizeThread();
    }
    std::exit(status);
}

void
Qor_FinalizeThread(void)
{
    auto *tsdPtr = static_cast<ThreadExitData *>(
	    QorThreadDataKeyGet(&exitDataKey));
    if (tsdPtr != nullptr) {
	// The same pop, run and free order as RunProcessList, without a mutex since the list is the
	// thread's own. A handler that registers another one extends the loop.
	tsdPtr->inExit = 1;
	while (tsdPtr->firstExitPtr != nullptr) {
	    ExitHandler *exitPtr = tsdPtr->firstExitPtr;
	    tsdPtr->firstExitPtr = exitPtr->next;
	    exitPtr->proc(exitPtr->clientData);
	    Qor_Free(exitPtr);
	}
    }
    /*
     * The notifier and async state are finalised even without exit
     * handlers: a registered notifier left behind would dangle on the
     * process-wide list once the thread's data is freed.
     */
    QorFinalizeNotifier();
    QorFinalizeAsync();
    // Last, because tsdPtr and whatever the handlers above kept per thread are themselves thread
    // data.
    QorFinalizeThreadData();
}

void
Qor_Finalize(void)
{
    InvokeExitHandlers();

    QorpInitLock();
    // A second call still runs process handlers registered since, but finds the flag clear and
    // skips the rest. The flag drops before the tear-down starts, so the unlocked test in
    // QorInitSubsystems no longer takes the subsystems for ready.
    if (subsystemsInitialized) {
	__atomic_store_n(&subsystemsInitialized, 0, __ATOMIC_RELEASE);
	Qor_FinalizeThread();

	Qor_MutexLock(&exitMutex);
	RunProcessList(&firstLateExitPtr);
	Qor_MutexUnlock(&exitMutex);

	QorFinalizeObjects();
	QorFinalizeEncodingSubsystem();
	Qor_SetPanicProc(nullptr);
	QorFinalizeDoubleConversion();

	// A handler found here was registered by one of the steps above after its list had been
	// drained, so nothing would run it any more.
	Qor_MutexLock(&exitMutex);
	bool created = firstExitPtr != nullptr || firstLateExitPtr != nullptr;
	Qor_MutexUnlock(&exitMutex);
	if (created) {
	    Qor_Panic("exit handlers were created during Qor_Finalize");
	}

	QorFinalizePreserve();
	QorFinalizeSynchronization();
	QorFinalizeThreadAlloc();
	QorFinalizeMemorySubsystem();
    }
    QorpInitUnlock();
    QorpFinalizeInitLock();
}

} // extern "C"

/* ---------------------------------------------------------------------
 * Background errors.
 * --------------------------------------------------------------------- */

namespace {

struct BgError {
    Qor_Obj *errorMsg;		/* one reference each */
    Qor_Obj *returnOpts;
    BgError *next;
};

/* Freed through Qor_EventuallyFree: a handler may delete the interp. */
struct BgErrorAssoc {
    Qor_Interp *interp;
    Qor_Obj *cmdPrefix;
    BgError *firstBgError;
    BgError *lastBgError;
    int inHandler;		/* a handler is being evaluated */
};

/*
 * The report on standard error. The host stream is used directly: it is
 * there whenever the process has a standard error at all.
 */
void
WriteStderr(const char *bytes, int length)
{
    if (length < 0) {
	length = (int) std::strlen(bytes);
    }
    (void) !std::fwrite(bytes, 1, (size_t) length, stderr);
}

void
WriteStderrObj(Qor_Obj *objPtr)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    WriteStderr(bytes, length);
}

/* "error in background error handler:" and the error information. */
void
ReportHandlerError(Qor_Interp *interp)
{
    ObjRef options(Qor_GetReturnOptions(interp, QOR_ERROR));
    ObjRef key(Qor_NewStringObj("-errorinfo", -1));
    Qor_Obj *infoPtr = nullptr;
    Qor_DictObjGet(nullptr, options.get(), key.get(), &infoPtr);
    WriteStderr("error in background error handler:\n", -1);
    WriteStderrObj(infoPtr ? infoPtr : Qor_GetObjResult(interp));
    WriteStderr("\n", 1);
    std::fflush(stderr);
}

void
FreeBgError(BgError *errPtr)
{
    Qor_DecrRefCount(errPtr->errorMsg);
    Qor_DecrRefCount(errPtr->returnOpts);
    Qor_Free(errPtr);
}

void
DiscardPending(BgErrorAssoc *assocPtr)
{
    while (assocPtr->firstBgError != nullptr) {
	BgError *errPtr = assocPtr->firstBgError;
	assocPtr->firstBgError = errPtr->next;
	FreeBgError(errPtr);
    }
    // The tail must go with the list: Qor_BackgroundException tests only the head and then trusts
    // lastBgError.
    assocPtr->lastBgError = nullptr;
}

void HandleBgErrors(ClientData clientData);

void
BgErrorDeleteProc(ClientData clientData, Qor_Interp *)
{
    auto *assocPtr = static_cast<BgErrorAssoc *>(clientData);
    // Runs when the interpreter goes. The idle call is cancelled because it would otherwise fire
    // with this record. The record itself may outlive the call while HandleBgErrors preserves it,
    // so the list and the prefix are left empty rather than dangling.
    DiscardPending(assocPtr);
    Qor_CancelIdleCall(HandleBgErrors, assocPtr);
    Qor_DecrRefCount(assocPtr->cmdPrefix);
    assocPtr->cmdPrefix = nullptr;
    Qor_EventuallyFree(assocPtr, QOR_DYNAMIC);
}

// Idle callback that drains the queued records in arrival order, one handler call each. Both the
// record and the interpreter are preserved, since the handler is a script and may delete the
// interpreter.
void
HandleBgErrors(ClientData clientData)
{
    auto *assocPtr = static_cast<BgErrorAssoc *>(clientData);
    Qor_Interp *interp = assocPtr->interp;
    Qor_Preserve(assocPtr);
    Qor_Preserve(interp);

    /*
     * The record being handled leaves the list first, so that deleting
     * the interpreter from the handler cannot free it under us.
     */
    while (assocPtr->firstBgError != nullptr && !Qor_InterpDeleted(interp)) {
	BgError *errPtr = assocPtr->firstBgError;
	assocPtr->firstBgError = errPtr->next;
	if (assocPtr->firstBgError == nullptr) {
	    assocPtr->lastBgError = nullptr;
	}

	// The call is the prefix's own words followed by the message and the options, so a prefix "log
	// -x" runs as log -x msg opts. Appending to a copy leaves the configured prefix unchanged.
	ObjRef copyObj(Qor_DuplicateObj(assocPtr->cmdPrefix));
	Qor_ListObjAppendElement(nullptr, copyObj.get(), errPtr->errorMsg);
	Qor_ListObjAppendElement(nullptr, copyObj.get(), errPtr->returnOpts);
	int prefixObjc;
	Qor_Obj **prefixObjv;
	Qor_ListObjGetElements(nullptr, copyObj.get(), &prefixObjc, &prefixObjv);
	Qor_AllowExceptions(interp);
	assocPtr->inHandler = 1;
	int code = Qor_EvalObjv(interp, prefixObjc, prefixObjv, QOR_EVAL_GLOBAL);
	assocPtr->inHandler = 0;
	FreeBgError(errPtr);

	if (Qor_InterpDeleted(interp)) {
	    break;
	}
	// A break from the handler drops the records still queued. An error in the handler is
	// reported, and the loop goes on with the next record.
	if (code == QOR_BREAK) {
	    DiscardPending(assocPtr);
	} else if (code == QOR_ERROR) {
	    ReportHandlerError(interp);
	}
    }
    Qor_Release(interp);
    Qor_Release(assocPtr);
}

BgErrorAssoc *
BgAssoc(Qor_Interp *interp)
{
    return static_cast<BgErrorAssoc *>(
	    Qor_GetAssocData(interp, "qorBgError", nullptr));
}

int
GetOption(Qor_Interp *interp, Qor_Obj *options, const char *name,
	Qor_Obj **valuePtr)
{
    ObjRef key(Qor_NewStringObj(name, -1));
    if (Qor_DictObjGet(interp, options, key.get(), valuePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    if (*valuePtr == nullptr) {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"missing return option \"%s\"", name));
	Qor_SetErrorCode(interp, "QOR", "ARGUMENT", "MISSING", (char *) nullptr);
	return QOR_ERROR;
    }
    return QOR_OK;
}

} // namespace

void
QorSetBgErrorHandler(Qor_Interp *interp, Qor_Obj *cmdPrefix)
{
    if (cmdPrefix == nullptr) {
	Qor_Panic("QorSetBgErrorHandler: NULL cmdPrefix argument");
    }
    BgErrorAssoc *assocPtr = BgAssoc(interp);
    if (assocPtr == nullptr) {
	assocPtr = static_cast<BgErrorAssoc *>(Qor_Alloc(sizeof(BgErrorAssoc)));
	assocPtr->interp = interp;
	assocPtr->cmdPrefix = nullptr;
	assocPtr->firstBgError = nullptr;
	assocPtr->lastBgError = nullptr;
	assocPtr->inHandler = 0;
	Qor_SetAssocData(interp, "qorBgError", BgErrorDeleteProc, assocPtr);
    }
    // The new prefix gains its reference before the old one loses its own, so setting the same
    // object again cannot free it.
    Qor_IncrRefCount(cmdPrefix);
    if (assocPtr->cmdPrefix) {
	Qor_DecrRefCount(assocPtr->cmdPrefix);
    }
    assocPtr->cmdPrefix = cmdPrefix;
}

// Returns a borrowed reference, installing the default prefix on first use, so the record exists
// afterwards.
Qor_Obj *
QorGetBgErrorHandler(Qor_Interp *interp)
{
    BgErrorAssoc *assocPtr = BgAssoc(interp);
    if (assocPtr == nullptr) {
	QorSetBgErrorHandler(interp, Qor_NewStringObj("::qor::Bgerror", -1));
	assocPtr = BgAssoc(interp);
    }
    return assocPtr->cmdPrefix;
}

int
QorDefaultBgErrorHandlerObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "msg options");
	return QOR_ERROR;
    }
    Qor_Obj *valuePtr;
    int level, code;
    if (GetOption(interp, objv[2], "-level", &valuePtr) != QOR_OK
	    || Qor_GetIntFromObj(interp, valuePtr, &level) != QOR_OK
	    || GetOption(interp, objv[2], "-code", &valuePtr) != QOR_OK
	    || Qor_GetIntFromObj(interp, valuePtr, &code) != QOR_OK) {
	return QOR_ERROR;
    }
    // A nonzero level means a return that has not arrived yet. Its code does not count then; it is
    // treated as QOR_RETURN, which the default case below reports.
    if (level != 0) {
	code = QOR_RETURN;
    }
    if (code == QOR_OK) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }

    ObjRef message;
    switch (code) {
    case QOR_ERROR:
	message = ObjRef(objv[1]);
	break;
    case QOR_BREAK:
	message = ObjRef(Qor_NewStringObj("invoked \"break\" outside of a loop", -1));
	break;
    case QOR_CONTINUE:
	message = ObjRef(Qor_NewStringObj("invoked \"continue\" outside of a loop", -1));
	break;
    default:
	message = ObjRef(Qor_ObjPrintf("command returned bad code: %d", code));
	break;
    }
    if (code != QOR_ERROR) {
	Qor_SetObjResult(interp, message.get());
    }
    ObjRef key(Qor_NewStringObj("-errorcode", -1));
    Qor_DictObjGet(nullptr, objv[2], key.get(), &valuePtr);
    if (valuePtr != nullptr) {
	Qor_SetObjErrorCode(interp, valuePtr);
    }
    key = ObjRef(Qor_NewStringObj("-errorinfo", -1));
    Qor_DictObjGet(nullptr, objv[2], key.get(), &valuePtr);
    if (valuePtr != nullptr) {
	Qor_AppendObjToErrorInfo(interp, valuePtr);
    }
    if (code == QOR_ERROR) {
	Qor_SetObjResult(interp, message.get());
    }

    // Kept so that the original error can still be printed when there is no bgerror command. Each
    // path below either restores or discards it, exactly once.
    Qor_InterpState saved = Qor_SaveInterpState(interp, code);
    Qor_AllowExceptions(interp);
    Qor_Obj *words[2] = {Qor_NewStringObj("bgerror", -1), message.get()};
    Qor_IncrRefCount(words[0]);
    int result = Qor_EvalObjv(interp, 2, words, QOR_EVAL_GLOBAL);
    if (result == QOR_ERROR) {
	if (Qor_FindCommand(interp, "::bgerror", nullptr, 0) != nullptr) {
	    Qor_DiscardInterpState(saved);
	    WriteStderr("bgerror failed to handle background error.\n", -1);
	    WriteStderr("    Original error: ", -1);
	    WriteStderrObj(message.get());
	    WriteStderr("\n", 1);
	    WriteStderr("    Error in bgerror: ", -1);
	    WriteStderrObj(Qor_GetObjResult(interp));
	    WriteStderr("\n", 1);
	} else {
	    /*
	     * The restored error information, read from the interpreter:
	     * the global errorInfo variable may still hold the failed
	     * bgerror call's traceback.
	     */
	    Qor_RestoreInterpState(interp, saved);
	    Qor_Obj *infoPtr = AsInterp(interp)->errorInfo;
	    if (infoPtr != nullptr) {
		WriteStderrObj(infoPtr);
	    } else {
		WriteStderrObj(message.get());
	    }
	    WriteStderr("\n", 1);
	}
	std::fflush(stderr);
	// The failure has been reported here, so HandleBgErrors must not report it again. Other codes
	// pass through, which lets a break in bgerror drop the queue.
	result = QOR_OK;
    } else {
	Qor_DiscardInterpState(saved);
    }
    Qor_DecrRefCount(words[0]);
    Qor_ResetResult(interp);
    return result;
}

extern "C" {

void
Qor_BackgroundException(Qor_Interp *interp, int code)
{
    if (code == QOR_OK) {
	return;
    }
    if (Qor_InterpDeleted(interp)) {
	/* Nobody is left to report to; new records would never be freed. */
	Qor_ResetResult(interp);
	return;
    }
    (void) QorGetBgErrorHandler(interp);
    BgErrorAssoc *assocPtr = BgAssoc(interp);
    if (assocPtr->inHandler) {
	/*
	 * Raised by the handler itself: handing it back to the handler could
	 * loop for ever, so it is reported here.
	 */
	ReportHandlerError(interp);
	Qor_ResetResult(interp);
	return;
    }
    auto *errPtr = static_cast<BgError *>(Qor_Alloc(sizeof(BgError)));
    errPtr->errorMsg = Qor_GetObjResult(interp);
    Qor_IncrRefCount(errPtr->errorMsg);
    errPtr->returnOpts = Qor_GetReturnOptions(interp, code);
    Qor_IncrRefCount(errPtr->returnOpts);
    errPtr->next = nullptr;

    // Only an empty list schedules the idle call; with records already queued one drain is due and
    // will reach this record too.
    if (assocPtr->firstBgError == nullptr) {
	assocPtr->firstBgError = errPtr;
	Qor_DoWhenIdle(HandleBgErrors, assocPtr);
    } else {
	assocPtr->lastBgError->next = errPtr;
    }
    assocPtr->lastBgError = errPtr;
    Qor_ResetResult(interp);
}

void
Qor_BackgroundError(Qor_Interp *interp)
{
    Qor_BackgroundException(interp, QOR_ERROR);
}

} // extern "C"
