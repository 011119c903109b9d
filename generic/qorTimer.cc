/*
 * qorTimer.cc --
 *
 *	The time source, the per-thread timer and idle-callback queues (one
 *	event source of the notifier), and the after, vwait and update
 *	commands. Background errors and exit are in qorEvent.cc.
 */

#include "qorObjInt.h"
#include "qorVarInt.h"
#include "qorThreadInt.h"
#include "qorTimerInt.h"

#include <climits>
#include <cstring>
#include <sys/select.h>
#include <sys/time.h>

namespace {

/* ---------------------------------------------------------------------
 * Time.
 * --------------------------------------------------------------------- */

void
NativeGetTime(Qor_Time *timePtr, ClientData)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    timePtr->sec = (int32_t) tv.tv_sec;
    timePtr->usec = (int32_t) tv.tv_usec;
}

// The native clock runs in real time, so an interval needs no conversion and is left as it is.
void
NativeScaleTime(Qor_Time *, ClientData)
{
}

// Process-wide clock hooks, used by timers on every thread. They are never null: Qor_SetTimeProc
// puts the native procedures back when it is given null.
Qor_GetTimeProc *qorGetTimeProcPtr = NativeGetTime;
Qor_ScaleTimeProc *qorScaleTimeProcPtr = NativeScaleTime;
ClientData qorTimeClientData;

inline int64_t
ToMicros(const Qor_Time &t)
{
    // Widening before the multiplication matters: 3000 s is already 3000000000 us, more than 32
    // bits can hold.
    return (int64_t) t.sec * 1000000 + t.usec;
}

/* Clamped to what a Qor_Time can hold. */
inline Qor_Time
FromMicros(int64_t us)
{
    constexpr int64_t maxUs = (int64_t) INT32_MAX * 1000000 + 999999;
    // The lower bound is a whole second, so the borrow below can never take sec under INT32_MIN.
    constexpr int64_t minUs = (int64_t) INT32_MIN * 1000000;
    if (us > maxUs) {
	us = maxUs;
    } else if (us < minUs) {
	us = minUs;
    }
    int64_t sec = us / 1000000;
    int64_t usec = us % 1000000;
    // C++ division truncates toward zero, but usec must stay within 0..999999, so a negative
    // remainder borrows a second. For example, -1 us gives sec 0 and usec -1, which becomes sec -1
    // and usec 999999.
    if (usec < 0) {
	usec += 1000000;
	sec--;
    }
    return Qor_Time{(int32_t) sec, (int32_t) usec};
}

/* Saturates: a delay beyond the clock's range is "never". */
inline Qor_Time
AddMillis(const Qor_Time &t, int64_t ms)
{
    // Keeps the arithmetic below inside int64_t: 2^52 ms is about 4.5e18 us, and adding any
    // Qor_Time (about 2.1e15 us at most) still fits. FromMicros then clamps the sum to the latest
    // representable time.
    constexpr int64_t limit = (int64_t) 1 << 52;
    if (ms > limit) {
	ms = limit;
    } else if (ms < -limit) {
	ms = -limit;
    }
    return FromMicros(ToMicros(t) + ms * 1000);
}

// Strict comparison, so equal times are not earlier. Both arguments must have usec normalised to
// 0..999999, as FromMicros returns it.
inline bool
Earlier(const Qor_Time &a, const Qor_Time &b)
{
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

/* ---------------------------------------------------------------------
 * Timers and idle callbacks.
 * --------------------------------------------------------------------- */

struct TimerHandler {
    Qor_Time time;
    Qor_TimerProc *proc;
    ClientData clientData;
    // Creation number, unique and increasing within the thread. It serves as the public token and
    // marks which timers are too new for the current pass.
    intptr_t token;
    TimerHandler *next;
};

// One pending idle callback, in a first-in first-out list. The generation is the value of
// idleGeneration at queueing time, so it never decreases from head to tail.
struct IdleHandler {
    Qor_IdleProc *proc;
    ClientData clientData;
    int generation;
    IdleHandler *next;
};

// One block per thread, so the queues need no lock. A new block has to start out zeroed, because
// TimerState tests initialized before anything has been written.
struct TimerThreadState {
    TimerHandler *timers;	/* sorted by deadline */
    intptr_t lastTimerId;
    // Set while a timer event sits in the notifier's queue, so that at most one is queued at a
    // time.
    int timerEventQueued;
    IdleHandler *idleHead;
    // Null exactly when idleHead is null; Qor_DoWhenIdle relies on this to choose between starting
    // a list and appending to it.
    IdleHandler *idleTail;
    int idleGeneration;
    // Next number for "after#N". It is kept per thread, so interpreters sharing a thread never
    // hand out the same identifier.
    int afterId;
    int initialized;		/* event source and exit handler in place */
};

Qor_ThreadDataKey timerKey;

void TimerSetupProc(ClientData clientData, int flags);
void TimerCheckProc(ClientData clientData, int flags);

void
TimerExitProc(ClientData)
{
    // Looks the block up without creating one, so a thread that never used timers allocates
    // nothing on its way out.
    auto *tsdPtr = static_cast<TimerThreadState *>(
	    QorThreadDataKeyGet(&timerKey));
    if (tsdPtr == nullptr) {
	return;
    }
    Qor_DeleteEventSource(TimerSetupProc, TimerCheckProc, nullptr);
    while (tsdPtr->timers != nullptr) {
	TimerHandler *hold = tsdPtr->timers;
	tsdPtr->timers = hold->next;
	Qor_Free(hold);
    }
    /* Idle callbacks can no longer run either; free their records. */
    while (tsdPtr->idleHead != nullptr) {
	IdleHandler *hold = tsdPtr->idleHead;
	tsdPtr->idleHead = hold->next;
	Qor_Free(hold);
    }
    tsdPtr->idleTail = nullptr;
    // If TimerState is called again on this thread after this point, it registers the event source
    // and exit handler anew.
    tsdPtr->initialized = 0;
}

// Returns the calling thread's state and, on first use, hooks it into the notifier. Code that may
// add work goes through here; deletion and exit use QorThreadDataKeyGet instead, since without a
// block there is nothing to remove.
TimerThreadState *
TimerState()
{
    auto *tsdPtr = static_cast<TimerThreadState *>(
	    Qor_GetThreadData(&timerKey, sizeof(TimerThreadState)));
    if (!tsdPtr->initialized) {
	tsdPtr->initialized = 1;
	Qor_CreateEventSource(TimerSetupProc, TimerCheckProc, nullptr);
	Qor_CreateThreadExitHandler(TimerExitProc, nullptr);
    }
    return tsdPtr;
}

// Tells the notifier how long it may block: not at all when idle callbacks or a queued timer event
// are waiting, otherwise until the first deadline. With neither, it sets no limit. It is also
// called directly after the timer list changes.
void
TimerSetupProc(ClientData, int flags)
{
    TimerThreadState *tsdPtr = TimerState();
    Qor_Time blockTime;
    if (((flags & IDLE_EVENTS) && tsdPtr->idleHead != nullptr)
	    || ((flags & TIMER_EVENTS) && tsdPtr->timerEventQueued)) {
	blockTime = Qor_Time{0, 0};
    } else if ((flags & TIMER_EVENTS) && tsdPtr->timers != nullptr) {
	Qor_Time now;
	Qor_GetTime(&now);
	int64_t left = ToMicros(tsdPtr->timers->time) - ToMicros(now);
	// An overdue timer gives a negative difference, which becomes a zero wait.
	blockTime = FromMicros(left < 0 ? 0 : left);
    } else {
	return;
    }
    Qor_SetMaxBlockTime(&blockTime);
}

int TimerHandlerEventProc(Qor_Event *evPtr, int flags);

// Queues one event when the first timer is due. Looking at the head is enough because the list is
// sorted, and one event serves all due timers, however many there are.
void
TimerCheckProc(ClientData, int flags)
{
    TimerThreadState *tsdPtr = TimerState();
    if (!(flags & TIMER_EVENTS) || tsdPtr->timers == nullptr) {
	return;
    }
    Qor_Time now;
    Qor_GetTime(&now);
    // A deadline equal to the current time counts as due.
    if (!Earlier(now, tsdPtr->timers->time) && !tsdPtr->timerEventQueued) {
	tsdPtr->timerEventQueued = 1;
	auto *evPtr = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
	evPtr->proc = TimerHandlerEventProc;
	Qor_QueueEvent(evPtr, QUEUE_TAIL);
    }
}

// Runs the timers that were due, and already existed, when the pass began. It returns 0 without
// touching anything if timer events are not wanted now, and leaves timerEventQueued set in that
// case.
int
TimerHandlerEventProc(Qor_Event *, int flags)
{
    if (!(flags & TIMER_EVENTS)) {
	return 0;
    }
    TimerThreadState *tsdPtr = TimerState();
    // Cleared before any handler runs, so a handler that enters the event loop itself can get a
    // further timer event queued.
    tsdPtr->timerEventQueued = 0;
    // Timers created by handlers in this pass get higher tokens and wait for the next one. If
    // lastTimerId is 5 and a handler creates timer 6 with no delay, 6 > 5 ends the loop, so a
    // timer that keeps re-creating itself cannot starve other events.
    intptr_t passLimit = tsdPtr->lastTimerId;
    Qor_Time now;
    Qor_GetTime(&now);
    for (;;) {
	// The head is read afresh on each turn, because a handler may have added or deleted timers.
	TimerHandler *timerPtr = tsdPtr->timers;
	if (timerPtr == nullptr || Earlier(now, timerPtr->time)
		|| timerPtr->token > passLimit) {
	    break;
	}
	// Unlink before the call: a handler that deletes its own token then finds no match, and the
	// record is freed just once, below.
	tsdPtr->timers = timerPtr->next;
	timerPtr->proc(timerPtr->clientData);
	Qor_Free(timerPtr);
    }
    // Timers may remain, some perhaps already due, so the block time is set again from the new
    // head.
    TimerSetupProc(nullptr, TIMER_EVENTS);
    return 1;
}

} // namespace

void
QorScaleTime(Qor_Time *timePtr)
{
    qorScaleTimeProcPtr(timePtr, qorTimeClientData);
}

// Inserts a timer at its place in the deadline order and returns its token. Every timer is created
// here, including the relative ones of Qor_CreateTimerHandler and those of the after command.
Qor_TimerToken
QorCreateAbsoluteTimerHandler(const Qor_Time *timePtr, Qor_TimerProc *proc,
	ClientData clientData)
{
    TimerThreadState *tsdPtr = TimerState();
    auto *timerPtr = static_cast<TimerHandler *>(Qor_Alloc(sizeof(TimerHandler)));
    timerPtr->time = *timePtr;
    timerPtr->proc = proc;
    timerPtr->clientData = clientData;
    // Numbering starts at 1, so a valid token is never null; AfterInfo depends on that to tell
    // timers from idle events.
    timerPtr->token = ++tsdPtr->lastTimerId;

    /* Equal deadlines keep creation order. */
    TimerHandler **pp = &tsdPtr->timers;
    while (*pp != nullptr && !Earlier(*timePtr, (*pp)->time)) {
	pp = &(*pp)->next;
    }
    timerPtr->next = *pp;
    *pp = timerPtr;

    TimerSetupProc(nullptr, ALL_EVENTS);
    return reinterpret_cast<Qor_TimerToken>(timerPtr->token);
}

// Runs the idle callbacks present at the start of the pass and returns 1, or returns 0 if there
// were none.
int
QorServiceIdle(void)
{
    TimerThreadState *tsdPtr = TimerState();
    if (tsdPtr->idleHead == nullptr) {
	return 0;
    }
    // Moving to a new generation separates old work from new. With idleGeneration at 3, this pass
    // runs records stamped 3 or lower, while a callback queued meanwhile is stamped 4 and stays
    // for the next pass.
    int passGeneration = tsdPtr->idleGeneration++;
    while (tsdPtr->idleHead != nullptr
	    && tsdPtr->idleHead->generation <= passGeneration) {
	IdleHandler *idlePtr = tsdPtr->idleHead;
	// Removed from the list before the call, so a callback that cancels itself cannot free the
	// record still in use here.
	tsdPtr->idleHead = idlePtr->next;
	if (tsdPtr->idleHead == nullptr) {
	    tsdPtr->idleTail = nullptr;
	}
	idlePtr->proc(idlePtr->clientData);
	Qor_Free(idlePtr);
    }
    // Callbacks queued during the pass are still waiting, so the notifier must not block before
    // serving them.
    if (tsdPtr->idleHead != nullptr) {
	Qor_Time blockTime = {0, 0};
	Qor_SetMaxBlockTime(&blockTime);
    }
    return 1;
}

extern "C" {

void
Qor_GetTime(Qor_Time *timePtr)
{
    qorGetTimeProcPtr(timePtr, qorTimeClientData);
}

void
Qor_SetTimeProc(Qor_GetTimeProc *getProc, Qor_ScaleTimeProc *scaleProc,
	ClientData clientData)
{
    // A null procedure selects the native one. The same clientData is passed to both procedures.
    qorGetTimeProcPtr = getProc ? getProc : NativeGetTime;
    qorScaleTimeProcPtr = scaleProc ? scaleProc : NativeScaleTime;
    qorTimeClientData = clientData;
}

void
Qor_QueryTimeProc(Qor_GetTimeProc **getProc, Qor_ScaleTimeProc **scaleProc,
	ClientData *clientData)
{
    if (getProc) {
	*getProc = qorGetTimeProcPtr;
    }
    if (scaleProc) {
	*scaleProc = qorScaleTimeProcPtr;
    }
    if (clientData) {
	*clientData = qorTimeClientData;
    }
}

// Sleeps until the installed clock has advanced by ms. Zero or a negative value returns at once.
void
Qor_Sleep(int ms)
{
    Qor_Time before;
    Qor_GetTime(&before);
    Qor_Time deadline = AddMillis(before, ms);
    // select may return early, for instance on a signal, and a replaced clock need not keep step
    // with real time, so the remainder is measured again after each wait.
    for (;;) {
	Qor_Time now;
	Qor_GetTime(&now);
	int64_t left = ToMicros(deadline) - ToMicros(now);
	if (left <= 0) {
	    break;
	}
	Qor_Time vdelay = FromMicros(left);
	if (vdelay.sec != 0 || vdelay.usec != 0) {
	    // The remainder is in the installed clock's time, while select needs real time.
	    QorScaleTime(&vdelay);
	}
	struct timeval delay;
	delay.tv_sec = vdelay.sec;
	delay.tv_usec = vdelay.usec;
	(void) select(0, nullptr, nullptr, nullptr, &delay);
    }
}

Qor_TimerToken
Qor_CreateTimerHandler(int milliseconds, Qor_TimerProc *proc,
	ClientData clientData)
{
    Qor_Time time;
    Qor_GetTime(&time);
    time = AddMillis(time, milliseconds);
    return QorCreateAbsoluteTimerHandler(&time, proc, clientData);
}

// Removes a pending timer of the calling thread. Tokens are numbers, not addresses, so one whose
// timer has already fired simply matches nothing. Numbers are per thread, so a token is only
// meaningful on the thread that created it.
void
Qor_DeleteTimerHandler(Qor_TimerToken token)
{
    if (token == nullptr) {
	return;
    }
    auto *tsdPtr = static_cast<TimerThreadState *>(
	    QorThreadDataKeyGet(&timerKey));
    if (tsdPtr == nullptr) {
	return;
    }
    intptr_t id = reinterpret_cast<intptr_t>(token);
    for (TimerHandler **pp = &tsdPtr->timers; *pp != nullptr;
	    pp = &(*pp)->next) {
	if ((*pp)->token == id) {
	    TimerHandler *hold = *pp;
	    *pp = hold->next;
	    Qor_Free(hold);
	    return;
	}
    }
}

void
Qor_DoWhenIdle(Qor_IdleProc *proc, ClientData clientData)
{
    TimerThreadState *tsdPtr = TimerState();
    auto *idlePtr = static_cast<IdleHandler *>(Qor_Alloc(sizeof(IdleHandler)));
    idlePtr->proc = proc;
    idlePtr->clientData = clientData;
    // Stamped with the current generation, which is what keeps a callback queued from within
    // QorServiceIdle out of the running pass.
    idlePtr->generation = tsdPtr->idleGeneration;
    idlePtr->next = nullptr;
    if (tsdPtr->idleTail == nullptr) {
	tsdPtr->idleHead = idlePtr;
    } else {
	tsdPtr->idleTail->next = idlePtr;
    }
    tsdPtr->idleTail = idlePtr;
    Qor_Time blockTime = {0, 0};
    Qor_SetMaxBlockTime(&blockTime);
}

// Removes every pending callback with this procedure and clientData, not just the first.
void
Qor_CancelIdleCall(Qor_IdleProc *proc, ClientData clientData)
{
    auto *tsdPtr = static_cast<TimerThreadState *>(
	    QorThreadDataKeyGet(&timerKey));
    if (tsdPtr == nullptr) {
	return;
    }
    IdleHandler *prevPtr = nullptr;
    IdleHandler **pp = &tsdPtr->idleHead;
    while (*pp != nullptr) {
	IdleHandler *idlePtr = *pp;
	if (idlePtr->proc == proc && idlePtr->clientData == clientData) {
	    *pp = idlePtr->next;
	    Qor_Free(idlePtr);
	} else {
	    prevPtr = idlePtr;
	    pp = &idlePtr->next;
	}
    }
    // prevPtr is the last record kept, or null if the list is now empty, so the tail is right even
    // when the old last record was removed.
    tsdPtr->idleTail = prevPtr;
}

} // extern "C"

/* ---------------------------------------------------------------------
 * The after, vwait, update and exit commands.
 * --------------------------------------------------------------------- */

namespace {

struct AfterAssocData;

// One pending event of the after command. It is on its interpreter's list from creation until it
// fires, is cancelled or the interpreter goes away, and its own address is the clientData of the
// timer or idle callback.
struct AfterInfo {
    AfterAssocData *assoc;
    Qor_Obj *commandPtr;	/* one reference */
    int id;
    Qor_TimerToken token;	/* null for an idle event */
    AfterInfo *next;
};

// Per-interpreter list of pending events, created on first use by AfterAssoc and freed by
// AfterCleanupProc.
struct AfterAssocData {
    Qor_Interp *interp;
    AfterInfo *firstAfter;	/* newest first */
};

void AfterProc(ClientData clientData);

void
AfterCleanupProc(ClientData clientData, Qor_Interp *)
{
    auto *assocPtr = static_cast<AfterAssocData *>(clientData);
    while (assocPtr->firstAfter != nullptr) {
	AfterInfo *afterPtr = assocPtr->firstAfter;
	assocPtr->firstAfter = afterPtr->next;
	// Each event must also leave its timer or idle queue, or AfterProc would later run with a
	// freed record.
	if (afterPtr->token != nullptr) {
	    Qor_DeleteTimerHandler(afterPtr->token);
	} else {
	    Qor_CancelIdleCall(AfterProc, afterPtr);
	}
	Qor_DecrRefCount(afterPtr->commandPtr);
	Qor_Free(afterPtr);
    }
    Qor_Free(assocPtr);
}

AfterAssocData *
AfterAssoc(Qor_Interp *interp)
{
    auto *assocPtr = static_cast<AfterAssocData *>(
	    Qor_GetAssocData(interp, "qorAfter", nullptr));
    if (assocPtr == nullptr) {
	assocPtr = static_cast<AfterAssocData *>(
		Qor_Alloc(sizeof(AfterAssocData)));
	assocPtr->interp = interp;
	assocPtr->firstAfter = nullptr;
	Qor_SetAssocData(interp, "qorAfter", AfterCleanupProc, assocPtr);
    }
    return assocPtr;
}

void
Unlink(AfterInfo *afterPtr)
{
    for (AfterInfo **pp = &afterPtr->assoc->firstAfter; *pp != nullptr;
	    pp = &(*pp)->next) {
	if (*pp == afterPtr) {
	    *pp = afterPtr->next;
	    return;
	}
    }
}

/* A timer or idle event of `after` fires. */
void
AfterProc(ClientData clientData)
{
    auto *afterPtr = static_cast<AfterInfo *>(clientData);
    AfterAssocData *assocPtr = afterPtr->assoc;
    // Off the list before the script runs: a script that cancels its own event finds nothing, and
    // deleting the interpreter does not free the record being used here.
    Unlink(afterPtr);

    Qor_Interp *interp = assocPtr->interp;
    // The script may delete its own interpreter, so it is held until error reporting is done.
    // assocPtr may be freed along with it and is not used after the evaluation.
    Qor_Preserve(interp);
    int result = Qor_EvalObjEx(interp, afterPtr->commandPtr, QOR_EVAL_GLOBAL);
    if (result != QOR_OK) {
	Qor_AddErrorInfo(interp, "\n    (\"after\" script)");
	Qor_BackgroundException(interp, result);
    }
    Qor_Release(interp);

    Qor_DecrRefCount(afterPtr->commandPtr);
    Qor_Free(afterPtr);
}

// Finds the event named by "after#" and decimal digits, with nothing after them. Returns null for
// any other text and for a number that is not pending in this interpreter.
AfterInfo *
FindAfterEvent(AfterAssocData *assocPtr, Qor_Obj *commandPtr)
{
    const char *word = Qor_GetString(commandPtr);
    if (std::strncmp(word, "after#", 6) != 0) {
	return nullptr;
    }
    const char *digits = word + 6;
    if (*digits < '0' || *digits > '9') {
	return nullptr;
    }
    long long id = 0;
    for (const char *p = digits; *p != '\0'; p++) {
	// Testing id before it grows keeps the multiplication in range: it is at most INT_MAX here, so
	// id * 10 + 9 fits a long long. A result above INT_MAX just matches no event.
	if (*p < '0' || *p > '9' || id > INT_MAX) {
	    return nullptr;
	}
	id = id * 10 + (*p - '0');
    }
    for (AfterInfo *afterPtr = assocPtr->firstAfter; afterPtr != nullptr;
	    afterPtr = afterPtr->next) {
	if (afterPtr->id == id) {
	    return afterPtr;
	}
    }
    return nullptr;
}

// Cancels a pending event: takes it off the list and out of its queue, then drops the script. The
// record's address is unique, so the idle call removes this event's callback alone.
void
FreeAfterPtr(AfterInfo *afterPtr)
{
    Unlink(afterPtr);
    if (afterPtr->token != nullptr) {
	Qor_DeleteTimerHandler(afterPtr->token);
    } else {
	Qor_CancelIdleCall(AfterProc, afterPtr);
    }
    Qor_DecrRefCount(afterPtr->commandPtr);
    Qor_Free(afterPtr);
}

/* The script of `after ms script ...`: one word, or all joined. */
Qor_Obj *
ScriptOf(int objc, Qor_Obj *const objv[])
{
    // The caller must take its own reference: the result is either the caller's argument or a
    // freshly joined object.
    return objc == 1 ? objv[0] : Qor_ConcatObj(objc, objv);
}

/*
 * `after ms` with no script: sleep in slices of at most 500 ms so that
 * asynchronous handlers and cancellation are noticed.
 */
int
AfterDelay(Qor_Interp *interp, Qor_WideInt ms)
{
    Qor_Time now;
    Qor_GetTime(&now);
    Qor_Time endTime = AddMillis(now, ms);
    do {
	if (Qor_AsyncReady()) {
	    if (Qor_AsyncInvoke(interp, QOR_OK) == QOR_ERROR) {
		return QOR_ERROR;
	    }
	}
	if (Qor_Canceled(interp, QOR_LEAVE_ERR_MSG) == QOR_ERROR) {
	    return QOR_ERROR;
	}
	int64_t leftUs = ToMicros(endTime) - ToMicros(now);
	// Rounds up to whole milliseconds so the sleep does not end short: 1500 us left gives (1500 +
	// 999) / 1000 = 2 ms.
	int64_t wait = leftUs >= 0 ? (leftUs + 999) / 1000 : -((-leftUs) / 1000);
	// A delay of 1200 ms thus becomes sleeps of 500, 500 and about 200 ms, with handlers and
	// cancellation checked before each.
	if (wait > 500) {
	    wait = 500;
	}
	if (wait == 0 && leftUs > 0) {
	    Qor_Sleep(1);
	    return QOR_OK;
	}
	if (wait <= 0) {
	    return QOR_OK;
	}
	Qor_Sleep((int) wait);
	// After a slice this short the delay counts as finished, without another look at the clock or
	// at cancellation.
	if (wait < 20) {
	    return QOR_OK;
	}
	Qor_GetTime(&now);
    } while (Earlier(now, endTime));
    return QOR_OK;
}

// Looks only at the type the value currently holds and converts nothing, so text such as "100"
// that has not been used as a number gives false.
bool
HoldsInteger(Qor_Obj *objPtr)
{
    return objPtr->typePtr == &qorIntType || objPtr->typePtr == &qorWideIntType
	    || objPtr->typePtr == &qorBignumType;
}

/* A new pending event of the interpreter: its script is all of objv. */
AfterInfo *
NewAfterEvent(AfterAssocData *assocPtr, int objc, Qor_Obj *const objv[])
{
    auto *afterPtr = static_cast<AfterInfo *>(Qor_Alloc(sizeof(AfterInfo)));
    afterPtr->assoc = assocPtr;
    afterPtr->commandPtr = ScriptOf(objc, objv);
    Qor_IncrRefCount(afterPtr->commandPtr);
    afterPtr->id = TimerState()->afterId++;
    // Null marks an idle event; AfterTime overwrites it once the timer exists.
    afterPtr->token = nullptr;
    // Added at the front, which gives the newest-first order seen in `after info` and in matching
    // by script.
    afterPtr->next = assocPtr->firstAfter;
    assocPtr->firstAfter = afterPtr;
    return afterPtr;
}

/* The result of scheduling an event: its identifier. */
int
EventIdResult(Qor_Interp *interp, const AfterInfo *afterPtr)
{
    Qor_SetObjResult(interp, Qor_ObjPrintf("after#%d", afterPtr->id));
    return QOR_OK;
}

/* `after ms ?script ...?` (objv starts after the time). */
int
AfterTime(Qor_Interp *interp, AfterAssocData *assocPtr, Qor_WideInt ms,
	int objc, Qor_Obj *const objv[])
{
    // A negative time means now. With a script, the event still goes through the timer queue
    // rather than running inside this call.
    if (ms < 0) {
	ms = 0;
    }
    if (objc == 0) {
	return AfterDelay(interp, ms);
    }
    AfterInfo *afterPtr = NewAfterEvent(assocPtr, objc, objv);
    Qor_Time deadline;
    Qor_GetTime(&deadline);
    deadline = AddMillis(deadline, ms);
    afterPtr->token = QorCreateAbsoluteTimerHandler(&deadline, AfterProc,
	    afterPtr);
    return EventIdResult(interp, afterPtr);
}

/* `after cancel id|script ...`: no match is not an error. */
int
AfterCancel(Qor_Interp *interp, AfterAssocData *assocPtr, int objc,
	Qor_Obj *const objv[])
{
    // Script text is tried before the identifier, and only one event is cancelled. If two pending
    // events have the same script, the newer goes, as it comes first in the list.
    ObjRef commandPtr(ScriptOf(objc - 2, objv + 2));
    int length;
    const char *command = Qor_GetStringFromObj(commandPtr.get(), &length);
    AfterInfo *match = nullptr;
    for (AfterInfo *afterPtr = assocPtr->firstAfter; afterPtr != nullptr;
	    afterPtr = afterPtr->next) {
	int tempLength;
	const char *tempCommand = Qor_GetStringFromObj(afterPtr->commandPtr,
		&tempLength);
	// Comparing lengths and then bytes keeps scripts with embedded null bytes distinct.
	if (length == tempLength
		&& std::memcmp(command, tempCommand, (size_t) length) == 0) {
	    match = afterPtr;
	    break;
	}
    }
    if (match == nullptr) {
	match = FindAfterEvent(assocPtr, commandPtr.get());
    }
    if (match != nullptr) {
	FreeAfterPtr(match);
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

/* `after idle script ?script ...?` */
int
AfterIdle(Qor_Interp *interp, AfterAssocData *assocPtr, int objc,
	Qor_Obj *const objv[])
{
    AfterInfo *afterPtr = NewAfterEvent(assocPtr, objc - 2, objv + 2);
    Qor_DoWhenIdle(AfterProc, afterPtr);
    return EventIdResult(interp, afterPtr);
}

/* `after info ?id?` */
int
AfterInfoOf(Qor_Interp *interp, AfterAssocData *assocPtr, int objc,
	Qor_Obj *const objv[])
{
    // Without an identifier the result lists all pending events of this interpreter; with one, it
    // is a pair of the script and "idle" or "timer".
    if (objc == 2) {
	Qor_Obj *listPtr = Qor_NewListObj(0, nullptr);
	for (AfterInfo *afterPtr = assocPtr->firstAfter; afterPtr != nullptr;
		afterPtr = afterPtr->next) {
	    Qor_ListObjAppendElement(interp, listPtr,
		    Qor_ObjPrintf("after#%d", afterPtr->id));
	}
	Qor_SetObjResult(interp, listPtr);
	return QOR_OK;
    }
    AfterInfo *afterPtr = FindAfterEvent(assocPtr, objv[2]);
    if (afterPtr == nullptr) {
	const char *eventStr = Qor_GetString(objv[2]);
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"event \"%s\" doesn't exist", eventStr));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "EVENT", eventStr,
		(char *) nullptr);
	return QOR_ERROR;
    }
    Qor_Obj *elems[2] = {afterPtr->commandPtr, Qor_NewStringObj(
	    afterPtr->token == nullptr ? "idle" : "timer", -1)};
    Qor_SetObjResult(interp, Qor_NewListObj(2, elems));
    return QOR_OK;
}

using AfterSubcommandProc = int (Qor_Interp *, AfterAssocData *, int,
	Qor_Obj *const[]);

/*
 * The subcommands beside a time. Not an ensemble: the first word may be a
 * time instead, and the messages ("option ?arg ...?", "bad argument")
 * are the command's own.
 */
struct AfterSubcommand {
    // The lookup steps through the table by sizeof(AfterSubcommand) and reads the name at offset
    // 0, so this field stays first and the table ends with a null name.
    const char *name;
    AfterSubcommandProc *proc;
    int minArgs, maxArgs;	/* words after the subcommand */
    const char *usage;
};

const AfterSubcommand afterSubcommands[] = {
    {"cancel", AfterCancel, 1, INT_MAX, "id|command"},
    {"idle", AfterIdle, 1, INT_MAX, "script ?script ...?"},
    {"info", AfterInfoOf, 0, 1, "?id?"},
    {nullptr, nullptr, 0, 0, nullptr},
};

/*
 * The first argument: a subcommand (unique prefixes accepted) or a time.
 * A value that already holds an integer is a time whatever its text.
 */
int
ReadAfterArgument(Qor_Interp *interp, Qor_Obj *objPtr,
	const AfterSubcommand **subPtrPtr, Qor_WideInt *msPtr)
{
    *subPtrPtr = nullptr;
    // Tested first so that an integer value is not given a string lookup in the subcommand table.
    if (HoldsInteger(objPtr)) {
	if (Qor_GetWideIntFromObj(nullptr, objPtr, msPtr) != QOR_OK) {
	    *msPtr = INT64_MAX;	/* beyond any clock: never fires */
	}
	return QOR_OK;
    }
    int index;
    // Null is passed for the interpreter here and in the integer attempt below, so a failed try
    // leaves no message and only the command's own error is reported.
    if (Qor_GetIndexFromObjStruct(nullptr, objPtr, afterSubcommands,
	    sizeof(AfterSubcommand), "argument", 0, &index) == QOR_OK) {
	*subPtrPtr = &afterSubcommands[index];
	return QOR_OK;
    }
    if (Qor_GetWideIntFromObj(nullptr, objPtr, msPtr) == QOR_OK) {
	return QOR_OK;
    }
    const char *word = Qor_GetString(objPtr);
    Qor_SetObjResult(interp, Qor_ObjPrintf("bad argument \"%s\": must be "
	    "cancel, idle, info, or an integer", word));
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "INDEX", "argument", word,
	    (char *) nullptr);
    return QOR_ERROR;
}

} // namespace

int
Qor_AfterObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
	return QOR_ERROR;
    }
    AfterAssocData *assocPtr = AfterAssoc(interp);
    const AfterSubcommand *subPtr;
    Qor_WideInt ms = 0;
    if (ReadAfterArgument(interp, objv[1], &subPtr, &ms) != QOR_OK) {
	return QOR_ERROR;
    }
    if (subPtr == nullptr) {
	return AfterTime(interp, assocPtr, ms, objc - 2, objv + 2);
    }
    // Both limits count words after the subcommand: `after info` has objc 2, hence 0 words, which
    // its minimum of 0 allows.
    if (objc - 2 < subPtr->minArgs || objc - 2 > subPtr->maxArgs) {
	Qor_WrongNumArgs(interp, 2, objv, subPtr->usage);
	return QOR_ERROR;
    }
    return subPtr->proc(interp, assocPtr, objc, objv);
}

// Runs the event loop until a trace on the global variable reports a write or unset. Events served
// meanwhile may run any script, including another vwait.
int
Qor_VwaitObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "name");
	return QOR_ERROR;
    }
    const char *nameString = Qor_GetString(objv[1]);
    /* Any write of the variable (the same value too) or its unset ends it. */
    bool done = false;
    auto traceProc = [](ClientData cd, Qor_Interp *, const char *, const char *,
	    int) -> char * {
	*static_cast<bool *>(cd) = true;
	return nullptr;
    };
    const int traceFlags = QOR_VAR_GLOBAL | QOR_VAR_TRACE_WRITE | QOR_VAR_TRACE_UNSET;
    // The trace holds the address of the local done, so every return after this point must remove
    // it first, with the same flags, procedure and pointer.
    if (Qor_TraceVar2(interp, nameString, nullptr, traceFlags, traceProc, &done) != QOR_OK) {
	return QOR_ERROR;
    }
    int foundEvent = 1;
    while (!done && foundEvent) {
	// A zero return means no event was served and none can be waited for, so the variable could
	// never change; this becomes the "would wait forever" error below.
	foundEvent = Qor_DoOneEvent(ALL_EVENTS);
	if (Qor_Canceled(interp, QOR_LEAVE_ERR_MSG) == QOR_ERROR) {
	    Qor_UntraceVar2(interp, nameString, nullptr, traceFlags, traceProc, &done);
	    return QOR_ERROR;
	}
    }
    Qor_UntraceVar2(interp, nameString, nullptr, traceFlags, traceProc, &done);
    if (!foundEvent) {
	Qor_ResetResult(interp);
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"can't wait for variable \"%s\": would wait forever", nameString));
	Qor_SetErrorCode(interp, "QOR", "EVENT", "NO_SOURCES", (char *) nullptr);
	return QOR_ERROR;
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

// Serves events until none is ready. DONT_WAIT makes the loop end instead of blocking, and
// cancellation is checked after each event because handlers can keep adding work.
int
Qor_UpdateObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const updateOptions[] = {"idletasks", nullptr};
    int flags;
    if (objc == 1) {
	flags = ALL_EVENTS | DONT_WAIT;
    } else if (objc == 2) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[1], updateOptions, "option", 0,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	// "idletasks" is the sole option, so index needs no test. Timer events are left out of these
	// flags, so `after ms` scripts do not run here.
	flags = WINDOW_EVENTS | IDLE_EVENTS | DONT_WAIT;
    } else {
	Qor_WrongNumArgs(interp, 1, objv, "?idletasks?");
	return QOR_ERROR;
    }

    while (Qor_DoOneEvent(flags) != 0) {
	if (Qor_Canceled(interp, QOR_LEAVE_ERR_MSG) == QOR_ERROR) {
	    return QOR_ERROR;
	}
    }
    // Drops whatever result the event handlers left in the interpreter.
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
Qor_ExitObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    int value = 0;
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?returnCode?");
	return QOR_ERROR;
    }
    // A code that is not an integer is an error and the process keeps running; with no argument
    // the code is 0.
    if (objc == 2 && Qor_GetIntFromObj(interp, objv[1], &value) != QOR_OK) {
	return QOR_ERROR;
    }
    // Qor_Exit does not come back, which is why no return follows.
    Qor_Exit(value);
}
