// The event queue (positions, servicing, deletion), event sources and the
// block time, service mode, cross-thread queueing and alerting, and the
// platform notifier's file handlers, polls and fork handling.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <pthread.h>
#include <unistd.h>

namespace {

// The header must stay the first member, because the queue handles a Qor_Event pointer that the
// procedures cast back to the whole structure. The memory comes from Qor_Alloc and no constructor
// runs, so the members have to be plain data.
struct LogEvent {
    Qor_Event header;
    int id;
    std::vector<int> *log;
};

// Returning 1 tells the queue that the event is handled and can be unlinked and freed. Returning 0
// would leave it queued.
int LogEventProc(Qor_Event *evPtr, int)
{
    auto *e = reinterpret_cast<LogEvent *>(evPtr);
    e->log->push_back(e->id);
    return 1;
}

// The caller owns the event until it is queued; from then on the queue frees it. The log is only
// borrowed and must outlive the event.
LogEvent *NewLogEvent(int id, std::vector<int> *log, Qor_EventProc *proc = LogEventProc)
{
    auto *e = static_cast<LogEvent *>(Qor_Alloc(sizeof(LogEvent)));
    e->header.proc = proc;
    e->id = id;
    e->log = log;
    return e;
}

// Runs turns until one reports that it did nothing. DONT_WAIT keeps the last turn from blocking on
// the empty queue.
void Drain()
{
    while (Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS)) {
    }
}

// Puts a space after each number, the last one included, so {7} becomes "7 ".
std::string Show(const std::vector<int> &v)
{
    std::string s;
    for (int x : v) {
	s += std::to_string(x) + " ";
    }
    return s;
}

// The tests run on one thread and share its queue, so it is emptied before and after each of them.
// A test's local logs are gone by TearDown, so events pointing to them must be serviced or deleted
// before the test body ends.
class Notify : public ::testing::Test {
protected:
    void SetUp() override { QorInitSubsystems(); Drain(); }
    void TearDown() override { Drain(); }
};

// ---------------------------------------------------------------------
// Queue order.
// ---------------------------------------------------------------------

TEST_F(Notify, QueuePositions)
{
    // Each step: position letter and id; the expected service order.
    struct Row {
	// Marked events go behind the previous marked one, or to the front if there is none. "M1 T2 M3
	// H4" grows as 1, then 1 2, then 1 3 2, then 4 1 3 2.
	const char *steps;
	std::vector<int> expected;
    } rows[] = {
	{"T1 T2 M3 M4 M5", {3, 4, 5, 1, 2}},
	{"H1 T2 H3", {3, 1, 2}},
	{"M1 T2 M3 H4", {4, 1, 3, 2}},
	{"T1 M2 T3 M4", {2, 4, 1, 3}},
	{"M1 M2", {1, 2}},
    };
    for (const Row &row : rows) {
	std::vector<int> log;
	std::string steps = row.steps;
	// A step takes three characters with its separating space, so ids are limited to one digit.
	for (size_t i = 0; i < steps.size(); i += 3) {
	    Qor_QueuePosition pos = steps[i] == 'T' ? QUEUE_TAIL
		    : steps[i] == 'H' ? QUEUE_HEAD : QUEUE_MARK;
	    Qor_QueueEvent(&NewLogEvent(steps[i + 1] - '0', &log)->header, pos);
	}
	Drain();
	EXPECT_EQ(log, row.expected) << row.steps << " gave " << Show(log);
    }
}

TEST_F(Notify, PollWithNothingReadyReturnsZero)
{
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 0);
    EXPECT_EQ(Qor_ServiceEvent(0), 0);
}

// Declines by returning 0 when the caller's flags exclude file events, which leaves the event in
// the queue for a later call.
int FileOnlyProc(Qor_Event *evPtr, int flags)
{
    if (!(flags & FILE_EVENTS)) {
	return 0;
    }
    return LogEventProc(evPtr, flags);
}

TEST_F(Notify, EventDeclinedByFlagsStaysQueued)
{
    std::vector<int> log;
    Qor_QueueEvent(&NewLogEvent(1, &log, FileOnlyProc)->header, QUEUE_TAIL);
    Qor_QueueEvent(&NewLogEvent(2, &log)->header, QUEUE_TAIL);
    // The declined event is skipped and the next one runs.
    EXPECT_EQ(Qor_ServiceEvent(TIMER_EVENTS), 1);
    EXPECT_EQ(log, (std::vector<int>{2}));
    // Only the declined event is left, so a pass over the queue that runs nothing returns 0.
    EXPECT_EQ(Qor_ServiceEvent(TIMER_EVENTS), 0);
    EXPECT_EQ(Qor_ServiceEvent(FILE_EVENTS), 1);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

// Logs its id on entry and the negated id after the nested loop, so whatever lies between the two
// was serviced from inside it. The event is read again afterwards, so it must not be freed while
// its procedure runs.
int NestingProc(Qor_Event *evPtr, int flags)
{
    auto *e = reinterpret_cast<LogEvent *>(evPtr);
    e->log->push_back(e->id);
    // A nested loop must not see this event again.
    while (Qor_DoOneEvent(DONT_WAIT)) {
    }
    e->log->push_back(-e->id);
    (void) flags;
    return 1;
}

TEST_F(Notify, NestedLoopSkipsEventInService)
{
    std::vector<int> log;
    Qor_QueueEvent(&NewLogEvent(1, &log, NestingProc)->header, QUEUE_TAIL);
    Qor_QueueEvent(&NewLogEvent(2, &log)->header, QUEUE_TAIL);
    Qor_QueueEvent(&NewLogEvent(3, &log)->header, QUEUE_TAIL);
    Drain();
    // Events 2 and 3 run inside the nested loop of event 1, and -1 marks its end.
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3, -1})) << Show(log);
}

// Deletion filter: 1 selects an event, 0 keeps it. The procedure pointer is null while an event is
// being serviced, so such an event is skipped here even if its id would match.
int MatchId(Qor_Event *evPtr, ClientData cd)
{
    if (evPtr->proc == nullptr) {
	return 0;
    }
    auto *e = reinterpret_cast<LogEvent *>(evPtr);
    return e->id == *static_cast<int *>(cd) ? 1 : 0;
}

int SelfDeletingProc(Qor_Event *evPtr, int)
{
    auto *e = reinterpret_cast<LogEvent *>(evPtr);
    e->log->push_back(e->id);
    // Event 1 removes event 2 before it can run, so event 3 is the next one seen.
    int victim = e->id + 1;
    // Deletes the next event, then itself (whose proc is null now): the
    // queue must free each exactly once.
    Qor_DeleteEvents(MatchId, &victim);
    Qor_DeleteEvents([](Qor_Event *ev, ClientData) { return ev->proc == nullptr ? 1 : 0; },
	    nullptr);
    // Reports success although the event has just asked for its own deletion; the queue has to
    // reconcile the two and free it once.
    return 1;
}

TEST_F(Notify, EventDeletingItselfIsFreedOnce)
{
    std::vector<int> log;
    Qor_QueueEvent(&NewLogEvent(1, &log, SelfDeletingProc)->header, QUEUE_TAIL);
    Qor_QueueEvent(&NewLogEvent(2, &log)->header, QUEUE_TAIL);
    Qor_QueueEvent(&NewLogEvent(3, &log)->header, QUEUE_TAIL);
    Drain();
    // Queued after the self-deletion to show that the head and tail of the list are still usable.
    Qor_QueueEvent(&NewLogEvent(4, &log)->header, QUEUE_TAIL);
    Drain();
    EXPECT_EQ(log, (std::vector<int>{1, 3, 4})) << Show(log);
}

TEST_F(Notify, DeleteEventsKeepsTailAndMarker)
{
    // Queue M1 M2 T3 T4, delete one, then add M5 and T6: the marker and the
    // tail must have moved to the deleted event's predecessor.
    struct Row {
	int victim;
	std::vector<int> expected;
    } rows[] = {
	{2, {1, 5, 3, 4, 6}},	// the marker itself
	{4, {1, 2, 5, 3, 6}},	// the tail
	{1, {2, 5, 3, 4, 6}},	// the head
	{9, {1, 2, 5, 3, 4, 6}},	// no match
    };
    for (const Row &row : rows) {
	std::vector<int> log;
	Qor_QueueEvent(&NewLogEvent(1, &log)->header, QUEUE_MARK);
	Qor_QueueEvent(&NewLogEvent(2, &log)->header, QUEUE_MARK);
	Qor_QueueEvent(&NewLogEvent(3, &log)->header, QUEUE_TAIL);
	Qor_QueueEvent(&NewLogEvent(4, &log)->header, QUEUE_TAIL);
	// The filter takes its client data as a non-const int pointer, and the row is const, so the id
	// is copied.
	int victim = row.victim;
	Qor_DeleteEvents(MatchId, &victim);
	// If event 2 was deleted, the marker has fallen back to 1 and this event lands directly behind
	// it, giving 1 5 3 4. If event 1 was deleted, the marker is still 2 and the order is 2 5 3 4.
	Qor_QueueEvent(&NewLogEvent(5, &log)->header, QUEUE_MARK);
	Qor_QueueEvent(&NewLogEvent(6, &log)->header, QUEUE_TAIL);
	Drain();
	EXPECT_EQ(log, row.expected) << "deleting " << row.victim << " gave " << Show(log);
    }
}

TEST_F(Notify, DeleteEverythingThenQueue)
{
    std::vector<int> log;
    for (int i = 1; i <= 3; i++) {
	Qor_QueueEvent(&NewLogEvent(i, &log)->header, QUEUE_MARK);
    }
    Qor_DeleteEvents([](Qor_Event *, ClientData) { return 1; }, nullptr);
    Qor_QueueEvent(&NewLogEvent(7, &log)->header, QUEUE_TAIL);
    // With the marker cleared by the deletion, a marked event goes to the front, ahead of 7. A
    // marker still pointing to a freed event would be followed here.
    Qor_QueueEvent(&NewLogEvent(8, &log)->header, QUEUE_MARK);
    Drain();
    EXPECT_EQ(log, (std::vector<int>{8, 7}));
}

// ---------------------------------------------------------------------
// Sources, block time and service mode (through a replacement wait).
// ---------------------------------------------------------------------

struct WaitRecord {
    int calls = 0;
    bool hadTimeout = false;
    Qor_Time timeout{};
};
// The wait procedure gets no client data, so it reaches the current record through this pointer.
// It has to be set before the hook is installed.
WaitRecord *waitRecord;

// Stands in for the real wait and notes the time limit it was given. A null pointer means that the
// turn may block without limit, which is recorded apart from a limit of zero.
int RecordingWait(const Qor_Time *timePtr)
{
    waitRecord->calls++;
    waitRecord->hadTimeout = timePtr != nullptr;
    if (timePtr) {
	waitRecord->timeout = *timePtr;
    }
    return -1;	// "cannot wait": ends the turn
}

struct BlockTimes {
    std::vector<Qor_Time> times;
};

// Runs in the setup pass of a turn and proposes each time in order, so one row can test several
// calls competing within a single turn.
void BlockTimeSetup(ClientData cd, int)
{
    for (const Qor_Time &t : static_cast<BlockTimes *>(cd)->times) {
	Qor_SetMaxBlockTime(&t);
    }
}

TEST_F(Notify, SetMaxBlockTimeOnlyLowers)
{
    struct Row {
	std::vector<Qor_Time> times;
	int flags;
	bool hadTimeout;
	// Meaningful only if hadTimeout is set. Seconds are compared before microseconds, so {0,
	// 999999} beats {1, 0}. In the last row DONT_WAIT forces a zero limit although the source
	// asked for three seconds.
	Qor_Time expected;
    } rows[] = {
	{{}, ALL_EVENTS, false, {0, 0}},
	{{{5, 0}}, ALL_EVENTS, true, {5, 0}},
	{{{5, 0}, {1, 0}}, ALL_EVENTS, true, {1, 0}},
	{{{1, 0}, {5, 0}}, ALL_EVENTS, true, {1, 0}},
	{{{1, 500}, {1, 200}, {1, 900}}, ALL_EVENTS, true, {1, 200}},
	{{{0, 999999}, {1, 0}}, ALL_EVENTS, true, {0, 999999}},
	{{{3, 0}}, ALL_EVENTS | DONT_WAIT, true, {0, 0}},
    };
    WaitRecord rec;
    waitRecord = &rec;
    // Members left null keep the built-in procedure, so only the wait is replaced here. Installing
    // an all-null table later brings everything back.
    Qor_NotifierProcs hooks = {};
    hooks.waitForEventProc = RecordingWait;
    Qor_SetNotifier(&hooks);
    for (const Row &row : rows) {
	BlockTimes bt{row.times};
	// The source refers to bt, which lives for one iteration, so it is deleted again in the same
	// iteration.
	Qor_CreateEventSource(BlockTimeSetup, nullptr, &bt);
	rec = WaitRecord();
	EXPECT_EQ(Qor_DoOneEvent(row.flags), 0);
	Qor_DeleteEventSource(BlockTimeSetup, nullptr, &bt);
	EXPECT_EQ(rec.calls, 1);
	EXPECT_EQ(rec.hadTimeout, row.hadTimeout) << row.times.size() << " times";
	if (row.hadTimeout) {
	    EXPECT_EQ(rec.timeout.sec, row.expected.sec) << row.times.size() << " times";
	    EXPECT_EQ(rec.timeout.usec, row.expected.usec) << row.times.size() << " times";
	}
    }
    // The hook must go before rec does: later turns in this process would otherwise write through
    // a pointer to a dead local.
    Qor_NotifierProcs none = {};
    Qor_SetNotifier(&none);
    waitRecord = nullptr;
}

struct HookLog {
    std::vector<std::string> calls;
};
// The hooks that take no client data need a global way to the log. It is valid only while the
// table is installed.
HookLog *hookLog;

void HookSetTimer(const Qor_Time *t)
{
    hookLog->calls.push_back(t ? "timer " + std::to_string(t->sec) : "timer none");
}
void HookCreate(int fd, int mask, Qor_FileProc *, ClientData)
{
    hookLog->calls.push_back("create " + std::to_string(fd) + " " + std::to_string(mask));
}
void HookDelete(int fd) { hookLog->calls.push_back("delete " + std::to_string(fd)); }
void HookAlert(ClientData) { hookLog->calls.push_back("alert"); }
void HookMode(int mode) { hookLog->calls.push_back("mode " + std::to_string(mode)); }
// Lowers the block time from within the setup pass. That should affect the current turn only, so
// no "timer 7" may appear in the log.
void SetupLowersTo7(ClientData, int)
{
    Qor_Time t = {7, 0};
    Qor_SetMaxBlockTime(&t);
}

TEST_F(Notify, HooksReplaceTheBuiltInProcedures)
{
    HookLog log;
    hookLog = &log;
    Qor_NotifierProcs hooks = {};
    hooks.setTimerProc = HookSetTimer;
    hooks.createFileHandlerProc = HookCreate;
    hooks.deleteFileHandlerProc = HookDelete;
    hooks.alertNotifierProc = HookAlert;
    hooks.serviceModeHookProc = HookMode;
    Qor_SetNotifier(&hooks);

    // Descriptor 9 need not be open: the call goes to the hook and no system call sees the number.
    Qor_CreateFileHandler(9, READABLE, nullptr, nullptr);
    Qor_DeleteFileHandler(9);
    Qor_ThreadAlert(Qor_GetCurrentThread());
    Qor_SetServiceMode(SERVICE_ALL);
    Qor_SetServiceMode(SERVICE_NONE);
    // Outside a turn the block time reaches the host's timer; the zero
    // time left by earlier polls is not raised by a longer one.
    Qor_Time t = {3, 0};
    Qor_SetMaxBlockTime(&t);
    // Inside the setup pass it does not; a poll turn sets no timer.
    Qor_CreateEventSource(SetupLowersTo7, nullptr, nullptr);
    Qor_DoOneEvent(DONT_WAIT);
    Qor_DeleteEventSource(SetupLowersTo7, nullptr, nullptr);

    Qor_NotifierProcs none = {};
    Qor_SetNotifier(&none);
    hookLog = nullptr;
    // The masks and modes are logged as numbers, so the strings depend on READABLE being 2,
    // SERVICE_ALL 1 and SERVICE_NONE 0. The single timer entry comes from the call outside the
    // turn.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"create 9 2", "delete 9", "alert",
	    "mode 1", "mode 0", "timer 0"}));
}

struct SourceLog {
    std::vector<std::string> calls;
};

void SetupA(ClientData cd, int) { static_cast<SourceLog *>(cd)->calls.push_back("setupA"); }
void CheckA(ClientData cd, int) { static_cast<SourceLog *>(cd)->calls.push_back("checkA"); }
void SetupB(ClientData cd, int) { static_cast<SourceLog *>(cd)->calls.push_back("setupB"); }
void CheckB(ClientData cd, int) { static_cast<SourceLog *>(cd)->calls.push_back("checkB"); }

// Setup procedures run before the wait and check procedures after it, both in the order newest
// source first. The third source shows that null procedures are skipped.
TEST_F(Notify, SourcesRunNewestFirstAroundTheWait)
{
    SourceLog log;
    Qor_CreateEventSource(SetupA, CheckA, &log);
    Qor_CreateEventSource(SetupB, CheckB, &log);
    Qor_CreateEventSource(nullptr, nullptr, &log);	// both procedures optional
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"setupB", "setupA", "checkB", "checkA"}));

    // Deleting needs all three values to match.
    Qor_DeleteEventSource(SetupB, CheckA, &log);
    Qor_DeleteEventSource(SetupB, CheckB, nullptr);
    log.calls.clear();
    Qor_DoOneEvent(DONT_WAIT);
    // Both sources are still present after the two mismatched deletions, and each adds a setup and
    // a check entry, which makes four.
    EXPECT_EQ(log.calls.size(), 4u);
    Qor_DeleteEventSource(SetupB, CheckB, &log);
    Qor_DeleteEventSource(SetupA, CheckA, &log);
    // Sources are found by their three values, null ones included, so the empty source is removed
    // in the same way.
    Qor_DeleteEventSource(nullptr, nullptr, &log);
    log.calls.clear();
    Qor_DoOneEvent(DONT_WAIT);
    EXPECT_TRUE(log.calls.empty());
}

// Both fields start at -1, which is neither a service mode nor a result of Qor_ServiceAll, so a
// probe that did not run is noticed.
struct ModeProbe {
    int modeSeen = -1;
    int serviceAllResult = -1;
};

int ModeProbeProc(Qor_Event *evPtr, int)
{
    auto *e = reinterpret_cast<LogEvent *>(evPtr);
    // The log member is borrowed to carry the probe's address. It must be cast back before use and
    // not treated as a vector.
    auto *probe = reinterpret_cast<ModeProbe *>(e->log);
    probe->modeSeen = Qor_GetServiceMode();
    probe->serviceAllResult = Qor_ServiceAll();
    return 1;
}

TEST_F(Notify, ServiceModeAndServiceAll)
{
    std::vector<int> log;
    Qor_QueueEvent(&NewLogEvent(1, &log)->header, QUEUE_TAIL);
    EXPECT_EQ(Qor_ServiceAll(), 0) << "SERVICE_NONE does nothing";
    EXPECT_TRUE(log.empty());

    // Returns the mode that was in force before, which lets a caller restore it.
    EXPECT_EQ(Qor_SetServiceMode(SERVICE_ALL), SERVICE_NONE);
    Qor_QueueEvent(&NewLogEvent(2, &log)->header, QUEUE_TAIL);
    // Two events run but the result is 1: it tells whether something was done, not how much.
    EXPECT_EQ(Qor_ServiceAll(), 1);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    EXPECT_EQ(Qor_GetServiceMode(), SERVICE_ALL);
    EXPECT_EQ(Qor_ServiceAll(), 0) << "nothing left to run";

    // Inside a turn the mode reads SERVICE_NONE and ServiceAll is inert.
    ModeProbe probe;
    auto *e = NewLogEvent(3, reinterpret_cast<std::vector<int> *>(&probe), ModeProbeProc);
    Qor_QueueEvent(&e->header, QUEUE_TAIL);
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 1);
    EXPECT_EQ(probe.modeSeen, SERVICE_NONE);
    EXPECT_EQ(probe.serviceAllResult, 0);
    EXPECT_EQ(Qor_GetServiceMode(), SERVICE_ALL) << "restored after the turn";
    // The mode outlives the test on this thread, so it is set back to what the other tests expect.
    EXPECT_EQ(Qor_SetServiceMode(SERVICE_NONE), SERVICE_ALL);
}

// ---------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------

TEST_F(Notify, QueueToThreadWithoutNotifierFreesEvent)
{
    std::vector<int> log;
    Qor_ThreadId gone;
    // The thread registers itself and ends, so its id is well formed but no longer names a live
    // event queue.
    std::thread([&] {
	QorInitSubsystems();
	gone = Qor_GetCurrentThread();
    }).join();
    // The queue takes over the event even when it cannot deliver it, so the caller must not free
    // it after a failed delivery.
    Qor_ThreadQueueEvent(gone, &NewLogEvent(1, &log)->header, QUEUE_TAIL);
    Qor_ThreadAlert(gone);
    Drain();
    EXPECT_TRUE(log.empty());	// and LeakSanitizer sees no lost event
}

TEST_F(Notify, OnlyThreadWithNothingToWaitForReturnsZero)
{
    // No sources setting a block time, no descriptors, no other threads.
    EXPECT_EQ(Qor_DoOneEvent(ALL_EVENTS), 0);
}

// Regression: a blocking turn returned 0 at once while a host thread that
// never used the library was about to queue an event for it.
TEST_F(Notify, PlainHostThreadWakesABlockingTurn)
{
    std::vector<int> log;
    Qor_ThreadId self = Qor_GetCurrentThread();
    pthread_t host;
    // Both members point to or describe things on the test's stack, so the host thread has to be
    // joined before the test returns.
    struct Feed {
	Qor_ThreadId target;
	std::vector<int> *log;
    } feed{self, &log};
    ASSERT_EQ(pthread_create(&host, nullptr, [](void *cd) -> void * {
	auto *f = static_cast<Feed *>(cd);
	// Gives the main thread time to enter its blocking turn first; an event queued earlier would
	// be found without any waiting.
	usleep(150 * 1000);
	Qor_ThreadQueueEvent(f->target, &NewLogEvent(7, f->log)->header, QUEUE_TAIL);
	// Queueing only links the event into the other thread's list. The alert is what wakes that
	// thread from its wait.
	Qor_ThreadAlert(f->target);
	return nullptr;
    }, &feed), 0);
    EXPECT_EQ(Qor_DoOneEvent(ALL_EVENTS), 1);
    pthread_join(host, nullptr);
    EXPECT_EQ(Show(log), "7 ");
}

// Extends the queue's header in the same way as LogEvent, so the header has to come first.
struct Mailbox {
    Qor_Event header;
    int producer;
    int seq;
    std::vector<std::vector<int>> *seen;
};

// Runs on the consumer's thread alone, so the vectors need no lock while they grow. The main
// thread reads them after joining the consumer.
int MailboxProc(Qor_Event *evPtr, int)
{
    auto *m = reinterpret_cast<Mailbox *>(evPtr);
    (*m->seen)[(size_t) m->producer].push_back(m->seq);
    return 1;
}

TEST_F(Notify, MarkingAnAsyncHandlerWakesItsThread)
{
    // Atomic because it also serves as the signal that the handler exists: the main thread spins
    // on it before marking.
    std::atomic<Qor_AsyncHandler> handler{nullptr};
    std::atomic<int> ran{0};
    int turnResult = -1;
    std::thread blocked([&] {
	QorInitSubsystems();
	handler = Qor_AsyncCreate([](ClientData cd, Qor_Interp *, int code) {
	    ++*static_cast<std::atomic<int> *>(cd);
	    // Passes the completion code through unchanged, as the handler has no reason to alter it.
	    return code;
	}, &ran);
	turnResult = Qor_DoOneEvent(ALL_EVENTS);	// blocks until marked
	Qor_AsyncDelete(handler);
	Qor_FinalizeThread();
    });
    while (handler.load() == nullptr) {
	std::this_thread::yield();
    }
    Qor_AsyncMark(handler.load());
    // The join also makes the plain int turnResult readable here without a race.
    blocked.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(turnResult, 1);
}

Qor_Mutex doneLock;
// Guarded by doneLock while producers are running. It is at file scope, so it is reset at the end
// for a repeated run in the same process.
bool consumerDone;

TEST_F(Notify, ThreadsExchangeThousandsOfEvents)
{
    // Several producers feed one consumer that blocks in Qor_DoOneEvent;
    // every event must arrive exactly once and in each producer's order.
    constexpr int kProducers = 4, kEach = 2500;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<bool> consumerReady{false};
    std::atomic<int> producersReady{0};
    // Not atomic: it is written before consumerReady is set and read only after that flag has been
    // seen.
    Qor_ThreadId consumerId{};
    std::thread consumer([&] {
	QorInitSubsystems();
	consumerId = Qor_GetCurrentThread();
	consumerReady = true;
	// Waits for all producers to register, so that the first blocking turn already has other
	// threads that could wake it.
	while (producersReady.load() < kProducers) {
	    std::this_thread::yield();
	}
	int got = 0;
	while (got < kProducers * kEach) {
	    // A turn services one event and returns 1 for it, so the sum counts the arrivals up to 4 *
	    // 2500 = 10000.
	    got += Qor_DoOneEvent(ALL_EVENTS);
	}
	Qor_FinalizeThread();
    });
    while (!consumerReady) {
	std::this_thread::yield();
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
	producers.emplace_back([&, p] {
	    QorInitSubsystems();	// keeps the consumer from thinking it is alone
	    producersReady++;
	    for (int i = 0; i < kEach; i++) {
		auto *m = static_cast<Mailbox *>(Qor_Alloc(sizeof(Mailbox)));
		m->header.proc = MailboxProc;
		m->producer = p;
		m->seq = i;
		m->seen = &seen;
		// Several producers insert into the same list at once. Using QUEUE_TAIL throughout is what
		// makes the order within one producer testable.
		Qor_ThreadQueueEvent(consumerId, &m->header, QUEUE_TAIL);
		Qor_ThreadAlert(consumerId);
	    }
	    while (true) {	// stay registered until the consumer is done
		Qor_MutexLock(&doneLock);
		bool done = consumerDone;
		Qor_MutexUnlock(&doneLock);
		if (done) {
		    break;
		}
		std::this_thread::yield();
	    }
	    Qor_FinalizeThread();
	});
    }
    // The consumer has to be joined first. The producers wait for consumerDone, so joining them
    // before it is set would block forever.
    consumer.join();
    Qor_MutexLock(&doneLock);
    consumerDone = true;
    Qor_MutexUnlock(&doneLock);
    for (auto &th : producers) {
	th.join();
    }
    consumerDone = false;
    for (int p = 0; p < kProducers; p++) {
	ASSERT_EQ(seen[(size_t) p].size(), (size_t) kEach) << "producer " << p;
	for (int i = 0; i < kEach; i++) {
	    // Position i must hold sequence number i, so together with the size check a lost, doubled
	    // or swapped event is caught.
	    ASSERT_EQ(seen[(size_t) p][(size_t) i], i) << "producer " << p << " position " << i;
	}
    }
}

// State shared by the ring's threads. The counters are atomic because several threads may update
// them; the ids are plain and must all be filled in before the first token is sent.
struct Ring {
    static constexpr int kThreads = 4, kTokens = 500, kHops = 12;
    std::vector<Qor_ThreadId> ids = std::vector<Qor_ThreadId>(kThreads);
    // Built at full size at once, since atomics can be neither copied nor moved and the vector
    // could not grow later.
    std::vector<std::atomic<int>> received = std::vector<std::atomic<int>>(kThreads);
    std::vector<std::atomic<int>> finished = std::vector<std::atomic<int>>(kTokens);
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
};

struct Token {
    Qor_Event header;
    Ring *ring;
    int token;
    int hops;
};

// Does nothing but count as a serviced event. That is enough to end a blocking turn, so the thread
// gets to test its stop flag.
int NoopProc(Qor_Event *, int) { return 1; }

// Allocates a new event for each hop, since the queue frees the old one when its procedure
// returns. The procedure calls this function again to send the token on.
void SendToken(Ring *ring, int to, int token, int hops)
{
    auto *t = static_cast<Token *>(Qor_Alloc(sizeof(Token)));
    t->header.proc = [](Qor_Event *evPtr, int) {
	auto *tokPtr = reinterpret_cast<Token *>(evPtr);
	Ring *r = tokPtr->ring;
	int self = 0;
	// Finds the thread's own place in the ring. The loop has no bound, so it must run on a thread
	// whose id is in the list.
	while (r->ids[(size_t) self] != Qor_GetCurrentThread()) {
	    self++;
	}
	r->received[(size_t) self]++;
	// Hops count from 0. A token with hops 11 fails 11 + 1 < 12 and finishes, so it has been
	// received 12 times.
	if (tokPtr->hops + 1 < Ring::kHops) {
	    SendToken(r, (self + 1) % Ring::kThreads, tokPtr->token, tokPtr->hops + 1);
	} else {
	    r->finished[(size_t) tokPtr->token]++;
	    // The atomic increment gives the final count to exactly one thread, which alone starts the
	    // shutdown.
	    if (++r->done == Ring::kTokens) {
		// Set before the wake-up events are sent, so a thread whose turn ends because of one finds
		// the flag already true.
		r->stop = true;
		for (Qor_ThreadId id : r->ids) {	// wake everyone to leave
		    auto *ev = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
		    ev->proc = NoopProc;
		    Qor_ThreadQueueEvent(id, ev, QUEUE_TAIL);
		    Qor_ThreadAlert(id);
		}
	    }
	}
	return 1;
    };
    t->ring = ring;
    t->token = token;
    t->hops = hops;
    Qor_ThreadQueueEvent(ring->ids[(size_t) to], &t->header, QUEUE_TAIL);
    Qor_ThreadAlert(ring->ids[(size_t) to]);
}

TEST_F(Notify, TokensCirculateARingOfThreads)
{
    // Every thread both receives and forwards; each token must finish its
    // hops exactly once and every hop must be received once.
    Ring ring;
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < Ring::kThreads; i++) {
	threads.emplace_back([&, i] {
	    QorInitSubsystems();
	    // Each thread writes only its own slot. The increment of started that follows publishes it
	    // to the main thread, which releases the others through go.
	    ring.ids[(size_t) i] = Qor_GetCurrentThread();
	    started++;
	    while (!go) {
		std::this_thread::yield();
	    }
	    if (i == 0) {
		// One thread sends all the tokens but spreads their starting points: token 5 starts at
		// thread 5 % 4 = 1.
		for (int t = 0; t < Ring::kTokens; t++) {
		    SendToken(&ring, t % Ring::kThreads, t, 0);
		}
	    }
	    while (!ring.stop) {
		Qor_DoOneEvent(ALL_EVENTS);
	    }
	    // Stay registered until everyone has stopped, so no token is sent
	    // to a thread that has gone.
	    started--;
	    while (started.load() > 0) {
		// Keeps servicing events without blocking, as nothing may arrive any more to wake a
		// waiting thread.
		Qor_DoOneEvent(ALL_EVENTS | DONT_WAIT);
		std::this_thread::yield();
	    }
	    Qor_FinalizeThread();
	});
    }
    while (started.load() < Ring::kThreads) {
	std::this_thread::yield();
    }
    go = true;
    for (auto &th : threads) {
	th.join();
    }
    int total = 0;
    for (auto &r : ring.received) {
	total += r.load();
    }
    // 500 tokens with 12 hops each make 6000 receptions over all threads.
    EXPECT_EQ(total, Ring::kTokens * Ring::kHops);
    for (int t = 0; t < Ring::kTokens; t++) {
	ASSERT_EQ(ring.finished[(size_t) t].load(), 1) << "token " << t;
    }
}

// ---------------------------------------------------------------------
// File handlers.
// ---------------------------------------------------------------------

struct FileLog {
    int fd;
    std::vector<int> masks;
    // When set, the handler reads the data, so the descriptor stops being ready and later turns do
    // not report it again.
    bool drain = true;
};

void FileLogProc(ClientData cd, int mask)
{
    auto *f = static_cast<FileLog *>(cd);
    f->masks.push_back(mask);
    if (f->drain && (mask & READABLE)) {
	char buf[64];
	(void) !read(f->fd, buf, sizeof(buf));
    }
}

// fds[0] is the read end and fds[1] the write end. Both are closed at the end of the scope, so a
// handler on either one has to be deleted before that.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() { close(fds[0]); close(fds[1]); }
};

TEST_F(Notify, ReadableHandlerWakesABlockingTurn)
{
    Pipe p;
    FileLog log{p.fds[0], {}};
    Qor_CreateFileHandler(p.fds[0], READABLE, FileLogProc, &log);
    std::thread writer([&] { EXPECT_EQ(write(p.fds[1], "x", 1), 1); });
    // The loop goes by the log and not by the turn's return value, so a turn that ends for another
    // reason does no harm.
    while (log.masks.empty()) {
	Qor_DoOneEvent(ALL_EVENTS);
    }
    writer.join();
    EXPECT_EQ(log.masks, (std::vector<int>{READABLE}));
    Qor_DeleteFileHandler(p.fds[0]);
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 0);
}

TEST_F(Notify, HandlerMasks)
{
    // What a handler is told for each wanted mask on a pipe whose read end
    // has data and whose write end has room.
    struct Row {
	int end;	// 0 read end, 1 write end
	int wanted;
	// The wanted mask limited to what is really ready. 0 means that the handler must not be called
	// at all, as for EXCEPTION on an ordinary pipe.
	int reported;
    } rows[] = {
	{0, READABLE, READABLE},
	{0, READABLE | WRITABLE, READABLE},
	{1, WRITABLE, WRITABLE},
	{1, READABLE | WRITABLE, WRITABLE},
	{0, EXCEPTION, 0},
    };
    for (const Row &row : rows) {
	Pipe p;
	ASSERT_EQ(write(p.fds[1], "x", 1), 1);
	// Draining is off because a row polls once and then drops its pipe, and some rows use the
	// write end.
	FileLog log{p.fds[row.end], {}, false};
	Qor_CreateFileHandler(p.fds[row.end], row.wanted, FileLogProc, &log);
	Qor_DoOneEvent(DONT_WAIT | FILE_EVENTS);
	Qor_DeleteFileHandler(p.fds[row.end]);
	std::vector<int> expected;
	if (row.reported) {
	    expected.push_back(row.reported);
	}
	EXPECT_EQ(log.masks, expected) << "end " << row.end << " wanted " << row.wanted;
    }
}

TEST_F(Notify, OneEventPerDescriptorAtATime)
{
    Pipe p;
    ASSERT_EQ(write(p.fds[1], "ab", 2), 2);
    FileLog log{p.fds[0], {}};
    Qor_CreateFileHandler(p.fds[0], READABLE, FileLogProc, &log);
    // Polls that exclude file events find the descriptor ready each time
    // but queue only one event for it.
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT | TIMER_EVENTS), 0);
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT | TIMER_EVENTS), 0);
    // Runs the one event left by both polls. The second call finding nothing proves that the
    // second poll did not add another.
    EXPECT_EQ(Qor_ServiceEvent(FILE_EVENTS), 1);
    EXPECT_EQ(Qor_ServiceEvent(FILE_EVENTS), 0);
    EXPECT_EQ(log.masks.size(), 1u);
    Qor_DeleteFileHandler(p.fds[0]);
}

TEST_F(Notify, EventForDeletedHandlerIsDropped)
{
    Pipe p;
    ASSERT_EQ(write(p.fds[1], "a", 1), 1);
    FileLog log{p.fds[0], {}};
    Qor_CreateFileHandler(p.fds[0], READABLE, FileLogProc, &log);
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT | TIMER_EVENTS), 0);	// queued, not run
    Qor_DeleteFileHandler(p.fds[0]);
    // The queued event outlives its handler. It finds no handler for the descriptor, yet counts as
    // serviced and leaves the queue, hence 1 with an empty log.
    EXPECT_EQ(Qor_ServiceEvent(FILE_EVENTS), 1);	// dropped
    EXPECT_TRUE(log.masks.empty());
}

TEST_F(Notify, ReplacingAHandlerKeepsOneRecord)
{
    Pipe p;
    ASSERT_EQ(write(p.fds[1], "a", 1), 1);
    FileLog first{p.fds[0], {}}, second{p.fds[0], {}};
    Qor_CreateFileHandler(p.fds[0], WRITABLE, FileLogProc, &first);
    // Replaces mask, procedure and client data of the existing handler for this descriptor, so the
    // first log must stay empty.
    Qor_CreateFileHandler(p.fds[0], READABLE, FileLogProc, &second);
    Qor_DoOneEvent(DONT_WAIT | FILE_EVENTS);
    EXPECT_TRUE(first.masks.empty());
    EXPECT_EQ(second.masks, (std::vector<int>{READABLE}));
    Qor_DeleteFileHandler(p.fds[0]);
    Qor_DeleteFileHandler(p.fds[0]);	// a second delete is harmless
}

TEST_F(Notify, DescriptorAbove1023)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The limit is one more than the highest descriptor allowed, so 1500 would permit only 1499
    // and the dup2 below would fail.
    if (rl.rlim_cur <= 1500) {
	GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    }
    Pipe p;
    // Forces a number beyond what a fixed select set of 1024 descriptors can hold.
    int high = dup2(p.fds[0], 1500);
    ASSERT_EQ(high, 1500);
    ASSERT_EQ(write(p.fds[1], "a", 1), 1);
    FileLog log{high, {}};
    Qor_CreateFileHandler(high, READABLE, FileLogProc, &log);
    Qor_DoOneEvent(DONT_WAIT | FILE_EVENTS);
    Qor_DeleteFileHandler(high);
    // The duplicate is a descriptor of its own and is not covered by the destructor of Pipe.
    close(high);
    EXPECT_EQ(log.masks, (std::vector<int>{READABLE}));
}

TEST_F(Notify, PollWhileAnotherThreadBlocksInSelect)
{
    Pipe idle, busy;
    std::atomic<bool> stop{false};
    Qor_ThreadId blockerId{};
    std::atomic<bool> blockerReady{false};
    std::thread blocker([&] {
	QorInitSubsystems();
	FileLog log{idle.fds[0], {}};
	// Nothing is written to the idle pipe, so this handler keeps the thread waiting on a real
	// descriptor without ever becoming ready.
	Qor_CreateFileHandler(idle.fds[0], READABLE, FileLogProc, &log);
	blockerId = Qor_GetCurrentThread();
	blockerReady = true;
	while (!stop) {
	    Qor_DoOneEvent(ALL_EVENTS);
	}
	Qor_DeleteFileHandler(idle.fds[0]);
	Qor_FinalizeThread();
    });
    while (!blockerReady) {
	std::this_thread::yield();
    }
    ASSERT_EQ(write(busy.fds[1], "a", 1), 1);
    FileLog log{busy.fds[0], {}};
    Qor_CreateFileHandler(busy.fds[0], READABLE, FileLogProc, &log);
    // The poll has to find its own descriptor ready although another thread is waiting on a
    // different set at the same time.
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT | FILE_EVENTS), 1);
    EXPECT_EQ(log.masks, (std::vector<int>{READABLE}));
    Qor_DeleteFileHandler(busy.fds[0]);

    // An alert alone only makes the turn look again; an event ends it.
    stop = true;
    std::vector<int> stopLog;
    Qor_ThreadQueueEvent(blockerId, &NewLogEvent(1, &stopLog)->header, QUEUE_TAIL);
    Qor_ThreadAlert(blockerId);
    blocker.join();
    EXPECT_EQ(stopLog, (std::vector<int>{1}));
}

TEST_F(Notify, ForkedChildStartsItsOwnNotifierThread)
{
    // Make sure the parent's notifier thread runs, then use file events in
    // a child: a stale thread or pipe would leave the child stuck.
    {
	// The inner scope closes this pipe before the fork, so the child does not inherit its
	// descriptors.
	Pipe p;
	ASSERT_EQ(write(p.fds[1], "a", 1), 1);
	FileLog log{p.fds[0], {}};
	Qor_CreateFileHandler(p.fds[0], READABLE, FileLogProc, &log);
	Qor_DoOneEvent(DONT_WAIT | FILE_EVENTS);
	Qor_DeleteFileHandler(p.fds[0]);
	ASSERT_EQ(log.masks.size(), 1u);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it does not go on to run the remaining tests or the
    // parent's exit handlers. The codes tell the failures apart: 2 for pipe, 3 for write, 1 for a
    // wrong mask.
    if (pid == 0) {
	int fds[2];
	if (pipe(fds) != 0) {
	    _exit(2);
	}
	FileLog log{fds[0], {}};
	Qor_CreateFileHandler(fds[0], READABLE, FileLogProc, &log);
	if (write(fds[1], "a", 1) != 1) {
	    _exit(3);
	}
	while (log.masks.empty()) {
	    // Blocks on purpose: the child can get out only if its own notifier reports the
	    // descriptor.
	    Qor_DoOneEvent(ALL_EVENTS);
	}
	Qor_DeleteFileHandler(fds[0]);
	_exit(log.masks == std::vector<int>{READABLE} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this has to be checked before the status
    // is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
