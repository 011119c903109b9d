/*
 * qorNotify.cc --
 *
 *	The per-thread event queue and event sources, one turn of the event
 *	loop (Qor_DoOneEvent), the service mode, the maximum block time and
 *	cross-thread queueing and alerting. Waiting itself and file handlers
 *	belong to the platform notifier (qorUnixNotfy.cc).
 */

#include "qorThreadInt.h"
#include "qorNotifyInt.h"
#include "qorTimerInt.h"

namespace {

// One registered pair of callbacks. A turn calls setup before waiting, to shorten the block time,
// and check after it, to queue what became ready. Either pointer may be null and is then skipped.
struct EventSource {
    Qor_EventSetupProc *setup;
    Qor_EventCheckProc *check;
    ClientData clientData;
    EventSource *next;
};

// Everything the notifier keeps for one thread. The owner uses its service mode, block time and
// source list without a lock. Other threads reach the queue through queueLock, and find the block
// itself through the list under listLock.
struct NotifierThreadState {
    Qor_Event *queueHead;
    Qor_Event *queueTail;
    Qor_Event *queueMarker;	/* last event inserted at QUEUE_MARK */
    Qor_Mutex queueLock;	/* the three pointers and queued procs */
    int serviceMode;
    // Nonzero while maxBlockTime holds a limit. Zero means no limit has been asked for, so a wait
    // may last indefinitely.
    int haveBlockTime;
    Qor_Time maxBlockTime;
    // Nonzero while a pass is collecting block times. Qor_SetMaxBlockTime then only records the
    // limit and leaves the platform timer alone.
    int inSetupPass;
    EventSource *sources;	/* newest first */
    Qor_ThreadId owner;
    ClientData platformData;
    // Set by QorInitNotifier and cleared by QorFinalizeNotifier. It is read before anything sets
    // it, so the code relies on a thread's block starting out zeroed.
    int registered;
    NotifierThreadState *nextNotifier;
};

Qor_ThreadDataKey notifierKey;

/* Threads with an initialised notifier; guarded by listLock. */
NotifierThreadState *firstNotifierPtr;
// Where both locks are held, listLock is taken first and queueLock second, as in
// Qor_ThreadQueueEvent. Nesting them the other way round could deadlock.
Qor_Mutex listLock;

inline NotifierThreadState *
ThreadState()
{
    return static_cast<NotifierThreadState *>(
	    Qor_GetThreadData(&notifierKey, sizeof(NotifierThreadState)));
}

// Holds a mutex for the enclosing scope, so early returns release it. Two of these in one scope
// unlock in reverse order of declaration.
class Lock {
public:
    explicit Lock(Qor_Mutex *m) : mutexPtr(m) { Qor_MutexLock(m); }
    ~Lock() { Qor_MutexUnlock(mutexPtr); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
private:
    Qor_Mutex *mutexPtr;
};

/* Caller holds tsdPtr->queueLock. */
void
QueueEvent(NotifierThreadState *tsdPtr, Qor_Event *evPtr,
	Qor_QueuePosition position)
{
    switch (position) {
    case QUEUE_HEAD:
	evPtr->next = tsdPtr->queueHead;
	// On an empty queue the new event is also the last one. Without this a later QUEUE_TAIL
	// insertion would follow a null tail.
	if (tsdPtr->queueHead == nullptr) {
	    tsdPtr->queueTail = evPtr;
	}
	tsdPtr->queueHead = evPtr;
	break;
    // Marked events go ahead of the ordinary ones but keep their own order. With t queued at the
    // tail, marking a and then b gives a, b, t: a goes to the head as there is no marker, b goes
    // after a.
    case QUEUE_MARK:
	if (tsdPtr->queueMarker == nullptr) {
	    evPtr->next = tsdPtr->queueHead;
	    tsdPtr->queueHead = evPtr;
	} else {
	    evPtr->next = tsdPtr->queueMarker->next;
	    tsdPtr->queueMarker->next = evPtr;
	}
	tsdPtr->queueMarker = evPtr;
	if (evPtr->next == nullptr) {
	    tsdPtr->queueTail = evPtr;
	}
	break;
    case QUEUE_TAIL:
    default:
	evPtr->next = nullptr;
	if (tsdPtr->queueHead == nullptr) {
	    tsdPtr->queueHead = evPtr;
	} else {
	    tsdPtr->queueTail->next = evPtr;
	}
	tsdPtr->queueTail = evPtr;
	break;
    }
}

/* Caller holds listLock. */
NotifierThreadState *
FindNotifier(Qor_ThreadId threadId)
{
    for (NotifierThreadState *tsdPtr = firstNotifierPtr; tsdPtr != nullptr;
	    tsdPtr = tsdPtr->nextNotifier) {
	if (tsdPtr->owner == threadId) {
	    return tsdPtr;
	}
    }
    return nullptr;
}

/*
 * Unlinks evPtr, caller holding queueLock. False when the event is no
 * longer queued (an event procedure deleted it).
 */
bool
UnlinkEvent(NotifierThreadState *tsdPtr, Qor_Event *evPtr)
{
    Qor_Event *prevPtr = nullptr;
    Qor_Event *thisPtr = tsdPtr->queueHead;
    while (thisPtr != nullptr && thisPtr != evPtr) {
	prevPtr = thisPtr;
	thisPtr = thisPtr->next;
    }
    if (thisPtr == nullptr) {
	return false;
    }
    if (prevPtr == nullptr) {
	tsdPtr->queueHead = evPtr->next;
	if (tsdPtr->queueHead == nullptr) {
	    tsdPtr->queueTail = nullptr;
	}
	if (tsdPtr->queueMarker == evPtr) {
	    tsdPtr->queueMarker = nullptr;
	}
    } else {
	prevPtr->next = evPtr->next;
	if (tsdPtr->queueTail == evPtr) {
	    tsdPtr->queueTail = prevPtr;
	}
	// The marker steps back to the predecessor, so the next QUEUE_MARK event lands where this one
	// stood. In a, b, t with b marked, removing b and marking c gives a, c, t.
	if (tsdPtr->queueMarker == evPtr) {
	    tsdPtr->queueMarker = prevPtr;
	}
    }
    return true;
}

/* True when evPtr is still on the queue; caller holds queueLock. */
bool
IsQueued(NotifierThreadState *tsdPtr, Qor_Event *evPtr)
{
    for (Qor_Event *p = tsdPtr->queueHead; p != nullptr; p = p->next) {
	if (p == evPtr) {
	    return true;
	}
    }
    return false;
}

/* Restores the service mode on every way out of a turn. */
class ServiceModeGuard {
public:
    // Saves the current mode and switches to SERVICE_NONE, which makes a Qor_ServiceAll call from
    // within the turn return 0 at once.
    explicit ServiceModeGuard(NotifierThreadState *t)
	    : tsdPtr(t), saved(t->serviceMode) {
	t->serviceMode = SERVICE_NONE;
    }
    ~ServiceModeGuard() { tsdPtr->serviceMode = saved; }
    ServiceModeGuard(const ServiceModeGuard &) = delete;
    ServiceModeGuard &operator=(const ServiceModeGuard &) = delete;
private:
    NotifierThreadState *tsdPtr;
    int saved;
};

/*
 * Whether waiting without a limit could ever end: not when this is the
 * only thread that uses the library, nothing is queued and the built-in
 * notifier has no descriptors to watch.
 */
bool
WaitCouldEnd(NotifierThreadState *tsdPtr)
{
    // With a replaced wait procedure, this code has no way to tell what might wake it, so the
    // answer is yes.
    if (qorNotifierHooks.waitForEventProc != nullptr) {
	return true;
    }
    {
	Lock lock(&tsdPtr->queueLock);
	if (tsdPtr->queueHead != nullptr) {
	    return true;
	}
    }
    {
	Lock lock(&listLock);
	// The caller is registered by now, so being alone on the list means it is the head and has no
	// successor. Another registered thread could queue an event here and alert this one.
	if (firstNotifierPtr != tsdPtr || tsdPtr->nextNotifier != nullptr) {
	    return true;
	}
    }
    if (QorpNotifierHasFileHandlers(tsdPtr->platformData)) {
	return true;
    }
    /* A host thread that never used the library may still queue an event. */
    return QorpOtherThreadsExist();
}

} // namespace

Qor_NotifierProcs qorNotifierHooks = {};

void
QorInitNotifier(void)
{
    NotifierThreadState *tsdPtr = ThreadState();
    Qor_ThreadId self = Qor_GetCurrentThread();
    Lock lock(&listLock);
    // The test is made under listLock and keeps a repeated call from linking the same block twice,
    // which would turn the list into a cycle.
    if (tsdPtr->registered) {
	return;
    }
    tsdPtr->owner = self;
    tsdPtr->platformData = Qor_InitNotifier();
    tsdPtr->registered = 1;
    tsdPtr->nextNotifier = firstNotifierPtr;
    firstNotifierPtr = tsdPtr;
}

void
QorFinalizeNotifier(void)
{
    auto *tsdPtr = static_cast<NotifierThreadState *>(
	    QorThreadDataKeyGet(&notifierKey));
    if (tsdPtr == nullptr || !tsdPtr->registered) {
	return;
    }
    {
	Lock lock(&tsdPtr->queueLock);
	Qor_Event *evPtr = tsdPtr->queueHead;
	// Events still pending are freed without their procedures being run.
	while (evPtr != nullptr) {
	    Qor_Event *hold = evPtr;
	    evPtr = evPtr->next;
	    Qor_Free(hold);
	}
	tsdPtr->queueHead = nullptr;
	tsdPtr->queueTail = nullptr;
	tsdPtr->queueMarker = nullptr;
    }
    Lock lock(&listLock);
    // Done under listLock because Qor_ThreadAlert uses platformData under the same lock. An alert
    // thus comes either before the teardown or after the thread has left the list.
    Qor_FinalizeNotifier(tsdPtr->platformData);
    tsdPtr->platformData = nullptr;
    Qor_MutexFinalize(&tsdPtr->queueLock);
    for (NotifierThreadState **pp = &firstNotifierPtr; *pp != nullptr;
	    pp = &(*pp)->nextNotifier) {
	if (*pp == tsdPtr) {
	    *pp = tsdPtr->nextNotifier;
	    break;
	}
    }
    tsdPtr->nextNotifier = nullptr;
    tsdPtr->registered = 0;
}

extern "C" {

void
Qor_SetNotifier(const Qor_NotifierProcs *procsPtr)
{
    qorNotifierHooks = *procsPtr;
}

void
Qor_CreateEventSource(Qor_EventSetupProc *setupProc,
	Qor_EventCheckProc *checkProc, ClientData clientData)
{
    NotifierThreadState *tsdPtr = ThreadState();
    auto *sourcePtr = static_cast<EventSource *>(Qor_Alloc(sizeof(EventSource)));
    sourcePtr->setup = setupProc;
    sourcePtr->check = checkProc;
    sourcePtr->clientData = clientData;
    // New sources go to the front, so one created by a setup or check callback is not visited
    // until the next pass.
    sourcePtr->next = tsdPtr->sources;
    tsdPtr->sources = sourcePtr;
}

void
Qor_DeleteEventSource(Qor_EventSetupProc *setupProc,
	Qor_EventCheckProc *checkProc, ClientData clientData)
{
    NotifierThreadState *tsdPtr = ThreadState();
    for (EventSource **pp = &tsdPtr->sources; *pp != nullptr;
	    pp = &(*pp)->next) {
	EventSource *sourcePtr = *pp;
	// All three values must match those given at creation. Only the newest match is removed, so a
	// source registered twice has to be deleted twice.
	if (sourcePtr->setup == setupProc && sourcePtr->check == checkProc
		&& sourcePtr->clientData == clientData) {
	    *pp = sourcePtr->next;
	    Qor_Free(sourcePtr);
	    return;
	}
    }
}

void
Qor_QueueEvent(Qor_Event *evPtr, Qor_QueuePosition position)
{
    NotifierThreadState *tsdPtr = ThreadState();
    Lock lock(&tsdPtr->queueLock);
    QueueEvent(tsdPtr, evPtr, position);
}

void
Qor_ThreadQueueEvent(Qor_ThreadId threadId, Qor_Event *evPtr,
	Qor_QueuePosition position)
{
    // Held until the event is linked, so the target thread cannot destroy its queueLock in
    // between. Queueing does not wake the target; that takes a separate Qor_ThreadAlert.
    Lock lock(&listLock);
    NotifierThreadState *tsdPtr = FindNotifier(threadId);
    if (tsdPtr == nullptr) {
	// The queue owns the event from the call on, even when the target has no notifier. The caller
	// must not touch it afterwards.
	Qor_Free(evPtr);
	return;
    }
    Lock queueLock(&tsdPtr->queueLock);
    QueueEvent(tsdPtr, evPtr, position);
}

void
Qor_ThreadAlert(Qor_ThreadId threadId)
{
    Lock lock(&listLock);
    NotifierThreadState *tsdPtr = FindNotifier(threadId);
    if (tsdPtr != nullptr) {
	Qor_AlertNotifier(tsdPtr->platformData);
    }
}

void
Qor_DeleteEvents(Qor_EventDeleteProc *proc, ClientData clientData)
{
    NotifierThreadState *tsdPtr = ThreadState();
    Lock lock(&tsdPtr->queueLock);
    Qor_Event *prevPtr = nullptr;
    Qor_Event *evPtr = tsdPtr->queueHead;
    while (evPtr != nullptr) {
	Qor_Event *nextPtr = evPtr->next;
	// The callback runs with queueLock held, so it must not queue events itself. An event now
	// being serviced is still linked but has a null proc, so a callback that compares proc will
	// not recognise it.
	if (proc(evPtr, clientData) == 1) {
	    if (prevPtr == nullptr) {
		tsdPtr->queueHead = nextPtr;
	    } else {
		prevPtr->next = nextPtr;
	    }
	    if (tsdPtr->queueTail == evPtr) {
		tsdPtr->queueTail = prevPtr;
	    }
	    if (tsdPtr->queueMarker == evPtr) {
		tsdPtr->queueMarker = prevPtr;
	    }
	    Qor_Free(evPtr);
	} else {
	    prevPtr = evPtr;
	}
	evPtr = nextPtr;
    }
}

// Services at most one event and returns 1 if it did. The queue is offered in order; a procedure
// that returns 0 declines, and its event keeps its place while the next one is tried. A pending
// async handler takes the whole call.
int
Qor_ServiceEvent(int flags)
{
    if (Qor_AsyncReady()) {
	(void) Qor_AsyncInvoke(nullptr, 0);
	return 1;
    }
    if ((flags & ALL_EVENTS) == 0) {
	flags = ALL_EVENTS;
    }
    NotifierThreadState *tsdPtr = ThreadState();
    Qor_MutexLock(&tsdPtr->queueLock);
    Qor_Event *evPtr = tsdPtr->queueHead;
    while (evPtr != nullptr) {
	Qor_EventProc *proc = evPtr->proc;
	if (proc == nullptr) {
	    /* An outer call is servicing it. */
	    evPtr = evPtr->next;
	    continue;
	}
	// A null proc marks the event as in service, so a nested call skips it. The lock is dropped
	// for the call because the procedure may queue or delete events, which needs the same lock.
	evPtr->proc = nullptr;
	Qor_MutexUnlock(&tsdPtr->queueLock);
	int handled = proc(evPtr, flags);
	Qor_MutexLock(&tsdPtr->queueLock);

	if (handled) {
	    /*
	     * The procedure may have deleted its own event; then the queue
	     * has freed it already.
	     */
	    if (UnlinkEvent(tsdPtr, evPtr)) {
		Qor_Free(evPtr);
	    }
	    Qor_MutexUnlock(&tsdPtr->queueLock);
	    return 1;
	}
	if (IsQueued(tsdPtr, evPtr)) {
	    evPtr->proc = proc;
	    evPtr = evPtr->next;
	} else {
	    // The event was deleted during the call, so its next pointer cannot be followed. The scan
	    // restarts at the head, and events that declined earlier are offered again.
	    evPtr = tsdPtr->queueHead;
	}
    }
    Qor_MutexUnlock(&tsdPtr->queueLock);
    return 0;
}

int
Qor_GetServiceMode(void)
{
    return ThreadState()->serviceMode;
}

int
Qor_SetServiceMode(int mode)
{
    NotifierThreadState *tsdPtr = ThreadState();
    int oldMode = tsdPtr->serviceMode;
    tsdPtr->serviceMode = mode;
    Qor_ServiceModeHook(mode);
    return oldMode;
}

void
Qor_SetMaxBlockTime(const Qor_Time *timePtr)
{
    NotifierThreadState *tsdPtr = ThreadState();
    // Only a shorter limit replaces the current one. After 2 s, a request for 0 s 500000 us is
    // taken, and a later one for 1 s is ignored.
    if (!tsdPtr->haveBlockTime
	    || timePtr->sec < tsdPtr->maxBlockTime.sec
	    || (timePtr->sec == tsdPtr->maxBlockTime.sec
		&& timePtr->usec < tsdPtr->maxBlockTime.usec)) {
	tsdPtr->maxBlockTime = *timePtr;
	tsdPtr->haveBlockTime = 1;
    }
    if (!tsdPtr->inSetupPass) {
	Qor_SetTimer(&tsdPtr->maxBlockTime);
    }
}

// Runs turns until something has been serviced or waiting is pointless: queued events first, then
// setup, wait, check, the queue again and finally idle work. A wait that returns 0 starts another
// turn unless DONT_WAIT is set.
int
Qor_DoOneEvent(int flags)
{
    if (Qor_AsyncReady()) {
	(void) Qor_AsyncInvoke(nullptr, 0);
	return 1;
    }
    if ((flags & ALL_EVENTS) == 0) {
	// Adds the event classes instead of replacing flags, so a call with DONT_WAIT alone still does
	// not block.
	flags |= ALL_EVENTS;
    }
    NotifierThreadState *tsdPtr = ThreadState();
    if (!tsdPtr->registered) {
	/* A thread that never started the library can still run a loop. */
	QorInitNotifier();
    }
    ServiceModeGuard modeGuard(tsdPtr);

    for (;;) {
	// A request for idle work alone never touches the queue or the sources and never waits.
	if ((flags & ALL_EVENTS) == IDLE_EVENTS) {
	    return QorServiceIdle();
	}
	if (Qor_ServiceEvent(flags)) {
	    return 1;
	}

	// A zero limit is set before the setup pass, and since sources can only lower it, the wait
	// becomes a poll.
	if (flags & DONT_WAIT) {
	    tsdPtr->maxBlockTime.sec = 0;
	    tsdPtr->maxBlockTime.usec = 0;
	    tsdPtr->haveBlockTime = 1;
	} else {
	    tsdPtr->haveBlockTime = 0;
	}
	tsdPtr->inSetupPass = 1;
	for (EventSource *sourcePtr = tsdPtr->sources; sourcePtr != nullptr;
		sourcePtr = sourcePtr->next) {
	    if (sourcePtr->setup) {
		sourcePtr->setup(sourcePtr->clientData, flags);
	    }
	}
	tsdPtr->inSetupPass = 0;

	const Qor_Time *timePtr = nullptr;
	Qor_Time timeout;
	if ((flags & DONT_WAIT) || tsdPtr->haveBlockTime) {
	    timeout = tsdPtr->maxBlockTime;
	    timePtr = &timeout;
	} else if (!WaitCouldEnd(tsdPtr)) {
	    /* Nothing could ever wake us: report "nothing to do". */
	    return 0;
	}
	int result = Qor_WaitForEvent(timePtr);
	if (result < 0) {
	    return 0;
	}

	for (EventSource *sourcePtr = tsdPtr->sources; sourcePtr != nullptr;
		sourcePtr = sourcePtr->next) {
	    if (sourcePtr->check) {
		sourcePtr->check(sourcePtr->clientData, flags);
	    }
	}
	if (Qor_ServiceEvent(flags)) {
	    return 1;
	}
	if ((flags & IDLE_EVENTS) && QorServiceIdle()) {
	    return 1;
	}
	if ((flags & DONT_WAIT) || result != 0) {
	    return result;
	}
    }
}

int
Qor_ServiceAll(void)
{
    NotifierThreadState *tsdPtr = ThreadState();
    if (tsdPtr->serviceMode == SERVICE_NONE) {
	return 0;
    }
    // Blocks re-entry: an event procedure that leads back here gets 0 instead of starting a second
    // drain.
    tsdPtr->serviceMode = SERVICE_NONE;
    int result = 0;
    if (Qor_AsyncReady()) {
	(void) Qor_AsyncInvoke(nullptr, 0);
    }
    tsdPtr->haveBlockTime = 0;
    // Stays set while events and idle work run as well, so limits requested by their procedures
    // are gathered and the timer is set once at the end.
    tsdPtr->inSetupPass = 1;
    for (EventSource *sourcePtr = tsdPtr->sources; sourcePtr != nullptr;
	    sourcePtr = sourcePtr->next) {
	if (sourcePtr->setup) {
	    sourcePtr->setup(sourcePtr->clientData, ALL_EVENTS);
	}
    }
    for (EventSource *sourcePtr = tsdPtr->sources; sourcePtr != nullptr;
	    sourcePtr = sourcePtr->next) {
	if (sourcePtr->check) {
	    sourcePtr->check(sourcePtr->clientData, ALL_EVENTS);
	}
    }
    // Passing 0 selects ALL_EVENTS. The loop also picks up events queued by the procedures it
    // runs.
    while (Qor_ServiceEvent(0)) {
	result = 1;
    }
    if (QorServiceIdle()) {
	result = 1;
    }
    if (tsdPtr->haveBlockTime) {
	Qor_SetTimer(&tsdPtr->maxBlockTime);
    } else {
	Qor_SetTimer(nullptr);
    }
    tsdPtr->inSetupPass = 0;
    tsdPtr->serviceMode = SERVICE_ALL;
    return result;
}

} // extern "C"
