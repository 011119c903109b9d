/*
 * qorEvent.cc --
 *
 *	Process and thread exit: exit handlers, Qor_Exit, subsystem start-up
 *	and the finalisation order; background errors and their dispatch to
 *	bgerror. Timers and the event-loop commands are in qorTimer.cc.
 */

#include "qorInt.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct ExitHandler {
    Qor_ExitProc *proc;
    ClientData clientData;
    ExitHandler *next;
};

/* Process exit lists; exitMutex is released while a handler runs. */
Qor_Mutex exitMutex;
ExitHandler *firstExitPtr;
ExitHandler *firstLateExitPtr;
Qor_ExitProc *appExitPtr;
int inExit;
int subsystemsInitialized;

struct ThreadExitData {
    ExitHandler *firstExitPtr;
    int inExit;
};

Qor_ThreadDataKey exitDataKey;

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
    __atomic_store_n(&inExit, 1, __ATOMIC_RELEASE);
    RunProcessList(&firstExitPtr);
    firstExitPtr = nullptr;
    Qor_MutexUnlock(&exitMutex);
}

bool
FinalizeOnExitRequested()
{
    const char *value = std::getenv("QOR_FINALIZE_ON_EXIT");
    return value != nullptr && std::strcmp(value, "0") != 0;
}

} // namespace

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
	if (!subsystemsInitialized) {
	    QorInitThreadStorage();
	    QorInitDoubleConversion();
	    QorInitObjSubsystem();
	    QorInitEncodingSubsystem();
	    __atomic_store_n(&subsystemsInitialized, 1, __ATOMIC_RELEASE);
	}
	QorpInitUnlock();
    }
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
    if (currentAppExitPtr != nullptr) {
	currentAppExitPtr(reinterpret_cast<ClientData>((intptr_t) status));
	Qor_Panic("AppExitProc returned unexpectedly");
    }
    if (FinalizeOnExitRequested()) {
	Qor_Finalize();
    } else {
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
    QorFinalizeThreadData();
}

void
Qor_Finalize(void)
{
    InvokeExitHandlers();

    QorpInitLock();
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
