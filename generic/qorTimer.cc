/*
 * qorTimer.cc --
 *
 *	The time source, the per-thread timer and idle-callback queues (one
 *	event source of the notifier), and the after, vwait and update
 *	commands. Background errors and exit are in qorEvent.cc.
 */

#include "qorInt.h"

#include <cerrno>
#include <climits>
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

void
NativeScaleTime(Qor_Time *, ClientData)
{
}

Qor_GetTimeProc *qorGetTimeProcPtr = NativeGetTime;
Qor_ScaleTimeProc *qorScaleTimeProcPtr = NativeScaleTime;
ClientData qorTimeClientData;

inline int64_t
ToMicros(const Qor_Time &t)
{
    return (int64_t) t.sec * 1000000 + t.usec;
}

/* Clamped to what a Qor_Time can hold. */
inline Qor_Time
FromMicros(int64_t us)
{
    constexpr int64_t maxUs = (int64_t) INT32_MAX * 1000000 + 999999;
    constexpr int64_t minUs = (int64_t) INT32_MIN * 1000000;
    if (us > maxUs) {
	us = maxUs;
    } else if (us < minUs) {
	us = minUs;
    }
    int64_t sec = us / 1000000;
    int64_t usec = us % 1000000;
    if (usec < 0) {
	usec += 1000000;
	sec--;
    }
    return Qor_Time{(int32_t) sec, (int32_t) usec};
}

inline Qor_Time
AddMillis(const Qor_Time &t, int64_t ms)
{
    return FromMicros(ToMicros(t) + ms * 1000);
}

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
    intptr_t token;
    TimerHandler *next;
};

struct IdleHandler {
    Qor_IdleProc *proc;
    ClientData clientData;
    int generation;
    IdleHandler *next;
};

struct TimerThreadState {
    TimerHandler *timers;	/* sorted by deadline */
    intptr_t lastTimerId;
    int timerEventQueued;
    IdleHandler *idleHead;
    IdleHandler *idleTail;
    int idleGeneration;
    int afterId;
    int initialized;		/* event source and exit handler in place */
};

Qor_ThreadDataKey timerKey;

void TimerSetupProc(ClientData clientData, int flags);
void TimerCheckProc(ClientData clientData, int flags);

void
TimerExitProc(ClientData)
{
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
    tsdPtr->initialized = 0;
}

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
	blockTime = FromMicros(left < 0 ? 0 : left);
    } else {
	return;
    }
    Qor_SetMaxBlockTime(&blockTime);
}

int TimerHandlerEventProc(Qor_Event *evPtr, int flags);

void
TimerCheckProc(ClientData, int flags)
{
    TimerThreadState *tsdPtr = TimerState();
    if (!(flags & TIMER_EVENTS) || tsdPtr->timers == nullptr) {
	return;
    }
    Qor_Time now;
    Qor_GetTime(&now);
    if (!Earlier(now, tsdPtr->timers->time) && !tsdPtr->timerEventQueued) {
	tsdPtr->timerEventQueued = 1;
	auto *evPtr = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
	evPtr->proc = TimerHandlerEventProc;
	Qor_QueueEvent(evPtr, QUEUE_TAIL);
    }
}

int
TimerHandlerEventProc(Qor_Event *, int flags)
{
    if (!(flags & TIMER_EVENTS)) {
	return 0;
    }
    TimerThreadState *tsdPtr = TimerState();
    tsdPtr->timerEventQueued = 0;
    intptr_t passLimit = tsdPtr->lastTimerId;
    Qor_Time now;
    Qor_GetTime(&now);
    for (;;) {
	TimerHandler *timerPtr = tsdPtr->timers;
	if (timerPtr == nullptr || Earlier(now, timerPtr->time)
		|| timerPtr->token > passLimit) {
	    break;
	}
	tsdPtr->timers = timerPtr->next;
	timerPtr->proc(timerPtr->clientData);
	Qor_Free(timerPtr);
    }
    TimerSetupProc(nullptr, TIMER_EVENTS);
    return 1;
}

} // namespace

void
QorScaleTime(Qor_Time *timePtr)
{
    qorScaleTimeProcPtr(timePtr, qorTimeClientData);
}

Qor_TimerToken
QorCreateAbsoluteTimerHandler(const Qor_Time *timePtr, Qor_TimerProc *proc,
	ClientData clientData)
{
    TimerThreadState *tsdPtr = TimerState();
    auto *timerPtr = static_cast<TimerHandler *>(Qor_Alloc(sizeof(TimerHandler)));
    timerPtr->time = *timePtr;
    timerPtr->proc = proc;
    timerPtr->clientData = clientData;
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

int
QorServiceIdle(void)
{
    TimerThreadState *tsdPtr = TimerState();
    if (tsdPtr->idleHead == nullptr) {
	return 0;
    }
    int passGeneration = tsdPtr->idleGeneration++;
    while (tsdPtr->idleHead != nullptr
	    && tsdPtr->idleHead->generation <= passGeneration) {
	IdleHandler *idlePtr = tsdPtr->idleHead;
	tsdPtr->idleHead = idlePtr->next;
	if (tsdPtr->idleHead == nullptr) {
	    tsdPtr->idleTail = nullptr;
	}
	idlePtr->proc(idlePtr->clientData);
	Qor_Free(idlePtr);
    }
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

void
Qor_Sleep(int ms)
{
    Qor_Time before;
    Qor_GetTime(&before);
    Qor_Time deadline = AddMillis(before, ms);
    for (;;) {
	Qor_Time now;
	Qor_GetTime(&now);
	int64_t left = ToMicros(deadline) - ToMicros(now);
	if (left <= 0) {
	    break;
	}
	Qor_Time vdelay = FromMicros(left);
	if (vdelay.sec != 0 || vdelay.usec != 0) {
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
    tsdPtr->idleTail = prevPtr;
}

} // extern "C"
