/*
 * qorAsync.cc --
 *
 *	Asynchronous handlers: any thread marks a handler, and the thread
 *	that created it runs it at its next safe point (the event loop, after
 *	commands, every few instructions). Waking the owner is the notifier's.
 */

#include "qorThreadInt.h"

struct AsyncThreadData;

struct Qor_AsyncHandler_ {
    int ready;			/* marked and not yet run */
    Qor_AsyncHandler_ *next;
    Qor_AsyncProc *proc;
    ClientData clientData;
    AsyncThreadData *originTsd;
    Qor_ThreadId originThrdId;
};

struct AsyncThreadData {
    Qor_AsyncHandler_ *firstHandler;
    Qor_AsyncHandler_ *lastHandler;
    int asyncReady;		/* some handler is marked; atomic reads */
    int asyncActive;		/* handlers are being run */
    Qor_Mutex asyncMutex;
};

namespace {

Qor_ThreadDataKey asyncDataKey;

inline AsyncThreadData *
ThreadData()
{
    return static_cast<AsyncThreadData *>(
	    Qor_GetThreadData(&asyncDataKey, sizeof(AsyncThreadData)));
}

/* Holds a thread's async mutex for a scope. */
class AsyncLock {
public:
    explicit AsyncLock(AsyncThreadData *tsdPtr) : m(&tsdPtr->asyncMutex) {
	Qor_MutexLock(m);
    }
    ~AsyncLock() { Qor_MutexUnlock(m); }
    AsyncLock(const AsyncLock &) = delete;
    AsyncLock &operator=(const AsyncLock &) = delete;
private:
    Qor_Mutex *m;
};

} // namespace

int *
QorGetAsyncReadyPtr(void)
{
    return &ThreadData()->asyncReady;
}

void
QorFinalizeAsync(void)
{
    auto *tsdPtr = static_cast<AsyncThreadData *>(
	    QorThreadDataKeyGet(&asyncDataKey));
    if (tsdPtr != nullptr) {
	Qor_MutexFinalize(&tsdPtr->asyncMutex);
    }
}

extern "C" {

Qor_AsyncHandler
Qor_AsyncCreate(Qor_AsyncProc *proc, ClientData clientData)
{
    AsyncThreadData *tsdPtr = ThreadData();
    auto *asyncPtr = static_cast<Qor_AsyncHandler_ *>(
	    Qor_Alloc(sizeof(Qor_AsyncHandler_)));
    asyncPtr->ready = 0;
    asyncPtr->next = nullptr;
    asyncPtr->proc = proc;
    asyncPtr->clientData = clientData;
    asyncPtr->originTsd = tsdPtr;
    asyncPtr->originThrdId = Qor_GetCurrentThread();

    AsyncLock lock(tsdPtr);
    if (tsdPtr->firstHandler == nullptr) {
	tsdPtr->firstHandler = asyncPtr;
    } else {
	tsdPtr->lastHandler->next = asyncPtr;
    }
    tsdPtr->lastHandler = asyncPtr;
    return asyncPtr;
}

void
Qor_AsyncMark(Qor_AsyncHandler async)
{
    AsyncThreadData *tsdPtr = async->originTsd;
    AsyncLock lock(tsdPtr);
    async->ready = 1;
    if (!tsdPtr->asyncActive) {
	__atomic_store_n(&tsdPtr->asyncReady, 1, __ATOMIC_RELEASE);
	Qor_ThreadAlert(async->originThrdId);
    }
}

int
Qor_AsyncInvoke(Qor_Interp *interp, int code)
{
    AsyncThreadData *tsdPtr = ThreadData();
    Qor_MutexLock(&tsdPtr->asyncMutex);
    if (!tsdPtr->asyncReady) {
	Qor_MutexUnlock(&tsdPtr->asyncMutex);
	return code;
    }
    __atomic_store_n(&tsdPtr->asyncReady, 0, __ATOMIC_RELAXED);
    tsdPtr->asyncActive = 1;
    if (interp == nullptr) {
	code = QOR_OK;
    }

    /*
     * Restart from the first handler after every call: a procedure may
     * delete handlers, and handlers marked meanwhile run in this pass.
     */
    for (;;) {
	Qor_AsyncHandler_ *asyncPtr = tsdPtr->firstHandler;
	while (asyncPtr != nullptr && !asyncPtr->ready) {
	    asyncPtr = asyncPtr->next;
	}
	if (asyncPtr == nullptr) {
	    break;
	}
	asyncPtr->ready = 0;
	Qor_AsyncProc *proc = asyncPtr->proc;
	ClientData clientData = asyncPtr->clientData;
	Qor_MutexUnlock(&tsdPtr->asyncMutex);
	code = proc(clientData, interp, code);
	Qor_MutexLock(&tsdPtr->asyncMutex);
    }
    tsdPtr->asyncActive = 0;
    Qor_MutexUnlock(&tsdPtr->asyncMutex);
    return code;
}

int
Qor_AsyncReady(void)
{
    auto *tsdPtr = static_cast<AsyncThreadData *>(
	    QorThreadDataKeyGet(&asyncDataKey));
    return tsdPtr != nullptr
	    && __atomic_load_n(&tsdPtr->asyncReady, __ATOMIC_ACQUIRE) != 0;
}

void
Qor_AsyncDelete(Qor_AsyncHandler async)
{
    AsyncThreadData *tsdPtr = async->originTsd;
    if (async->originThrdId != Qor_GetCurrentThread()) {
	Qor_Panic("Qor_AsyncDelete: async handler deleted by the wrong thread");
    }
    {
	AsyncLock lock(tsdPtr);
	Qor_AsyncHandler_ *prevPtr = nullptr;
	Qor_AsyncHandler_ *thisPtr = tsdPtr->firstHandler;
	while (thisPtr != nullptr && thisPtr != async) {
	    prevPtr = thisPtr;
	    thisPtr = thisPtr->next;
	}
	if (thisPtr == nullptr) {
	    Qor_MutexUnlock(&tsdPtr->asyncMutex);
	    Qor_Panic("Qor_AsyncDelete: cannot find async handler");
	}
	if (prevPtr == nullptr) {
	    tsdPtr->firstHandler = async->next;
	} else {
	    prevPtr->next = async->next;
	}
	if (tsdPtr->lastHandler == async) {
	    tsdPtr->lastHandler = prevPtr;
	}
    }
    Qor_Free(async);
}

} // extern "C"
