// Thread primitives: lazily created mutexes and conditions, thread data
// keys and tables, thread creation, join and exit, asynchronous handlers.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------
// Mutexes and conditions.
// ---------------------------------------------------------------------

Qor_Mutex racedMutex;	// never used before the test

// Eight threads race to take a mutex that doesn't exist yet. If two of them created one each,
// increments would be lost or the recorded handles would differ. With one mutex, the counter ends
// at exactly 8 * 20000 = 160000.
TEST(ThreadMutex, ConcurrentFirstLockCreatesOneMutex)
{
    constexpr int kThreads = 8, kRounds = 20000;
    long counter = 0;		// guarded only by racedMutex
    std::atomic<int> ready{0};
    std::vector<Qor_Mutex> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
	threads.emplace_back([&, t] {
	    // Spinning until all threads have arrived makes their first lock calls overlap as closely
	    // as possible. Without this gate, an early thread could create the mutex before the others
	    // start, and the race would go untested.
	    ready++;
	    while (ready.load() < kThreads) {
	    }
	    for (int i = 0; i < kRounds; i++) {
		Qor_MutexLock(&racedMutex);
		counter++;
		// The handle is copied while the lock is held, so the read can't collide with the
		// creation. Each thread writes its own slot, and the main thread reads the slots only
		// after the joins.
		seen[t] = racedMutex;
		Qor_MutexUnlock(&racedMutex);
	    }
	});
    }
    for (auto &th : threads) {
	th.join();
    }
    EXPECT_EQ(counter, (long) kThreads * kRounds);
    for (int t = 1; t < kThreads; t++) {
	EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " locked another mutex";
    }
    Qor_MutexFinalize(&racedMutex);
    EXPECT_EQ(racedMutex, nullptr);
}

// A finalized handle goes back to null, which is the same state as one never used, so the next
// lock takes the creation path again. The second finalize releases that second mutex.
TEST(ThreadMutex, FinalizeThenReuseCreatesAFreshMutex)
{
    Qor_Mutex m = nullptr;
    Qor_MutexLock(&m);
    ASSERT_NE(m, nullptr);
    Qor_MutexUnlock(&m);
    Qor_MutexFinalize(&m);
    EXPECT_EQ(m, nullptr);
    Qor_MutexLock(&m);
    EXPECT_NE(m, nullptr);
    Qor_MutexUnlock(&m);
    Qor_MutexFinalize(&m);
}

// Notify must not create the condition, because nobody can be waiting on one that doesn't exist.
// Finalizing a handle that is still null is accepted as well.
TEST(ThreadCondition, NotifyOnUnusedConditionDoesNothing)
{
    Qor_Condition c = nullptr;
    Qor_ConditionNotify(&c);
    EXPECT_EQ(c, nullptr);
    Qor_ConditionFinalize(&c);
    EXPECT_EQ(c, nullptr);
}

// One condition carries two messages: the waiters announce their arrival, and the main thread
// announces go. Each wait therefore sits in a loop that rechecks its own predicate, since a wakeup
// may have been meant for someone else.
TEST(ThreadCondition, NotifyWakesEveryWaiter)
{
    // Static storage starts both handles as null, the state from which the library creates them on
    // first use.
    static Qor_Mutex m;
    static Qor_Condition c;
    constexpr int kWaiters = 4;
    int waiting = 0;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
	threads.emplace_back([&] {
	    Qor_MutexLock(&m);
	    waiting++;
	    // This tells the main thread that the count moved. It may also wake waiters that arrived
	    // earlier, which find go still false and wait again.
	    Qor_ConditionNotify(&c);
	    while (!go) {
		Qor_ConditionWait(&c, &m, nullptr);
	    }
	    Qor_MutexUnlock(&m);
	    // Incremented after the mutex is released, so the counter has to be atomic.
	    woken++;
	});
    }
    Qor_MutexLock(&m);
    // A waiter gives up the mutex only inside its wait, so once the count reaches 4 with the mutex
    // held here, no waiter can miss the coming notify.
    while (waiting < kWaiters) {
	Qor_ConditionWait(&c, &m, nullptr);
    }
    go = true;
    Qor_ConditionNotify(&c);	// one broadcast must release all of them
    Qor_MutexUnlock(&m);
    for (auto &th : threads) {
	th.join();
    }
    EXPECT_EQ(woken.load(), kWaiters);
    Qor_ConditionFinalize(&c);
    Qor_MutexFinalize(&m);
}

// The test's timeout is the check: a wait that never returns hangs it.
TEST(ThreadCondition, TimedWaitReturnsWithoutNotifyNoHang)
{
    // Zero, small and negative limits all come back on their own.
    const Qor_Time limits[] = {{0, 0}, {0, 2000}, {-1, -5}};
    Qor_Mutex m = nullptr;
    Qor_Condition c = nullptr;
    for (const Qor_Time &t : limits) {
	Qor_MutexLock(&m);
	Qor_ConditionWait(&c, &m, &t);
	Qor_MutexUnlock(&m);
    }
    Qor_ConditionFinalize(&c);
    Qor_MutexFinalize(&m);
}

// ---------------------------------------------------------------------
// Thread data.
// ---------------------------------------------------------------------

struct Block {
    long words[16];
};

// Checks that a thread's block starts zeroed, keeps its address between calls and is separate for
// each thread, although all threads share the one key.
TEST(ThreadData, FreshBlockIsZeroedAndStable)
{
    static Qor_ThreadDataKey key;
    auto *b = static_cast<Block *>(Qor_GetThreadData(&key, sizeof(Block)));
    // The static key starts at 0, meaning unassigned, and the first request for data gives it a
    // value.
    ASSERT_NE(key, 0);
    for (long w : b->words) {
	ASSERT_EQ(w, 0);
    }
    b->words[3] = 42;
    EXPECT_EQ(Qor_GetThreadData(&key, sizeof(Block)), b);
    EXPECT_EQ(QorThreadDataKeyGet(&key), b);

    Block *other = nullptr;
    long otherWord = -1;
    std::thread([&] {
	other = static_cast<Block *>(Qor_GetThreadData(&key, sizeof(Block)));
	// The word is read inside the thread because the block belongs to that thread. After the join,
	// only the pointer's value is compared and the block is never read again.
	otherWord = other->words[3];
    }).join();
    EXPECT_NE(other, b);
    EXPECT_EQ(otherWord, 0);
    EXPECT_EQ(static_cast<Block *>(Qor_GetThreadData(&key, sizeof(Block)))->words[3], 42);
}

TEST(ThreadData, UnassignedKeyReadsNull)
{
    Qor_ThreadDataKey key = 0;
    EXPECT_EQ(QorThreadDataKeyGet(&key), nullptr);
    EXPECT_EQ(key, 0) << "reading must not assign a key";
}

TEST(ThreadData, TableGrowth)
{
    // A fresh thread's table has 8 entries; a key that does not fit grows
    // it to twice its size or to the key plus 10, whichever is larger.
    struct Row {
	int key;
	int expectedSize;
    } rows[] = {{5, 8}, {7, 8}, {8, 18}, {12, 22}, {20, 30}};
    // Each row gets a new thread, so growth from one row can't affect the next. Key 7 still fits
    // in 8 entries, while key 8 doesn't: twice the size is 16 and key plus 10 is 18, so the table
    // grows to 18.
    for (const Row &row : rows) {
	int before = -1, after = -1;
	std::thread([&] {
	    // The key is set by hand rather than assigned by the library, so that the test controls
	    // which table entry is needed.
	    Qor_ThreadDataKey key = row.key;
	    before = QorThreadDataTableSize();
	    QorThreadStorageKeySet(&key, Qor_Alloc(8));
	    after = QorThreadDataTableSize();
	    EXPECT_NE(QorThreadDataKeyGet(&key), nullptr);
	}).join();
	EXPECT_EQ(before, 0) << "key " << row.key;
	EXPECT_EQ(after, row.expectedSize) << "key " << row.key;
    }
}

// ---------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------

void ExitWithSeven(ClientData) { Qor_ExitThread(7); }
void ReturnNormally(ClientData cd) { *static_cast<int *>(cd) = 1; }

// The status passed to the exit call must reach the joiner, and a plain return must count as
// status 0. Status starts at -1, so a join that never writes it can't pass for either.
TEST(ThreadCreate, JoinReportsExitStatus)
{
    struct Row {
	const char *name;
	Qor_ThreadCreateProc *proc;
	int expected;
    } rows[] = {{"Qor_ExitThread(7)", ExitWithSeven, 7},
		{"return", ReturnNormally, 0}};
    for (const Row &row : rows) {
	int ran = 0;
	Qor_ThreadId id;
	ASSERT_EQ(Qor_CreateThread(&id, row.proc, &ran, QOR_THREAD_STACK_DEFAULT,
		QOR_THREAD_JOINABLE), QOR_OK) << row.name;
	int status = -1;
	EXPECT_EQ(Qor_JoinThread(id, &status), 0) << row.name;
	EXPECT_EQ(status, row.expected) << row.name;
    }
}

void SetFlag(ClientData cd) { static_cast<std::atomic<int> *>(cd)->store(1); }

TEST(ThreadCreate, GivenStackSize)
{
    std::atomic<int> flag{0};
    Qor_ThreadId id;
    ASSERT_EQ(Qor_CreateThread(&id, SetFlag, &flag, 512 * 1024,
	    QOR_THREAD_JOINABLE), QOR_OK);
    EXPECT_EQ(Qor_JoinThread(id, nullptr), 0);
    EXPECT_EQ(flag.load(), 1);

    // A stack size the host refuses still gives a running thread.
    flag = 0;
    ASSERT_EQ(Qor_CreateThread(&id, SetFlag, &flag, 1, QOR_THREAD_JOINABLE),
	    QOR_OK);
    EXPECT_EQ(Qor_JoinThread(id, nullptr), 0);
    EXPECT_EQ(flag.load(), 1);
}

void CountExit(ClientData cd) { ++*static_cast<std::atomic<int> *>(cd); }

TEST(ThreadCreate, ThreadEndingWithoutFinalizeIsFinalized)
{
    // A plain host thread that used the library and just returns still has
    // its exit handlers run and its data freed (LeakSanitizer checks the
    // rest).
    std::atomic<int> exits{0};
    std::thread([&] {
	QorInitSubsystems();
	Qor_CreateThreadExitHandler(CountExit, &exits);
	Qor_CreateTimerHandler(100000, [](ClientData) {}, nullptr);
	Qor_DoWhenIdle([](ClientData) {}, nullptr);
	// Created and deleted on the same thread, because deletion from another thread is fatal.
	Qor_AsyncDelete(Qor_AsyncCreate(
		[](ClientData, Qor_Interp *, int code) { return code; }, nullptr));
    }).join();
    EXPECT_EQ(exits.load(), 1);
}

// ---------------------------------------------------------------------
// Asynchronous handlers.
// ---------------------------------------------------------------------

struct AsyncLog {
    std::vector<std::string> order;
    Qor_AsyncHandler chained = nullptr;	// marked by the first handler
};

// The handlers reach the log through this global, not through their client data. It must point to
// a live log whenever a handler can run.
AsyncLog *asyncLog;

int FirstProc(ClientData, Qor_Interp *, int code)
{
    // Marks another handler from inside a running one, which makes the invoke in progress pick up
    // work that was not pending when it began.
    asyncLog->order.push_back("first");
    if (asyncLog->chained) {
	Qor_AsyncMark(asyncLog->chained);
    }
    return code;
}

int SecondProc(ClientData, Qor_Interp *, int code)
{
    asyncLog->order.push_back("second");
    return code;
}

int ChainedProc(ClientData, Qor_Interp *, int code)
{
    asyncLog->order.push_back("chained");
    return code;
}

// Marking only flags a handler, and creation order decides the run order. Second is marked before
// first but still runs after it, and chained, marked by the first handler, comes last.
TEST(Async, MarkedFromAnotherThreadRunInListOrder)
{
    AsyncLog log;
    asyncLog = &log;
    Qor_AsyncHandler first = Qor_AsyncCreate(FirstProc, nullptr);
    Qor_AsyncHandler second = Qor_AsyncCreate(SecondProc, nullptr);
    Qor_AsyncHandler chained = Qor_AsyncCreate(ChainedProc, nullptr);
    log.chained = chained;
    EXPECT_FALSE(Qor_AsyncReady());

    std::thread([&] {
	Qor_AsyncMark(second);	// marked in reverse order on purpose
	Qor_AsyncMark(first);
    }).join();
    EXPECT_TRUE(Qor_AsyncReady());
    EXPECT_EQ(Qor_AsyncInvoke(nullptr, 0), 0);
    EXPECT_EQ(log.order, (std::vector<std::string>{"first", "second", "chained"}))
	    << "the handler marked while running must run in the same call";
    EXPECT_FALSE(Qor_AsyncReady());

    // Nothing marked: the code passes through unchanged.
    log.order.clear();
    EXPECT_EQ(Qor_AsyncInvoke(nullptr, 3), 3);
    EXPECT_TRUE(log.order.empty());

    Qor_AsyncDelete(chained);
    Qor_AsyncDelete(first);
    Qor_AsyncDelete(second);
    asyncLog = nullptr;
}

int AddOne(ClientData cd, Qor_Interp *, int code)
{
    *static_cast<int *>(cd) = code;
    return code + 1;
}

// AddOne stores the code it receives and returns one more. With an interpreter, 5 goes in, 5 is
// seen and 6 comes out. Without one, 5 goes in, 0 is seen and 1 comes out.
TEST(Async, CodeThreading)
{
    // Without an interpreter the handlers see code 0.
    auto *fakeInterp = reinterpret_cast<Qor_Interp *>(&asyncLog);
    struct Row {
	Qor_Interp *interp;
	int in, seen, out;
    } rows[] = {{fakeInterp, 5, 5, 6}, {nullptr, 5, 0, 1}};
    for (const Row &row : rows) {
	int seen = -1;
	Qor_AsyncHandler h = Qor_AsyncCreate(AddOne, &seen);
	Qor_AsyncMark(h);
	EXPECT_EQ(Qor_AsyncInvoke(row.interp, row.in), row.out)
		<< "interp " << (row.interp ? "given" : "none") << ", code " << row.in;
	EXPECT_EQ(seen, row.seen);
	Qor_AsyncDelete(h);
    }
}

// The list shrinks from h0 h1 h2 h3 to h0 h1 h2 and then h1 h2, grows to h1 h2 extra, and ends as
// h2 extra. The append matters because it follows the removal of the old tail, so a stale tail
// pointer would lose the new handler.
TEST(Async, DeleteKeepsTheListConsistent)
{
    // Deleting the last, then the first, then a middle handler.
    std::vector<int> seen;
    auto proc = [](ClientData cd, Qor_Interp *, int code) {
	static_cast<std::vector<int> *>(cd)->push_back(code);
	return code;
    };
    Qor_AsyncHandler h[4];
    for (auto &x : h) {
	x = Qor_AsyncCreate(proc, &seen);
    }
    Qor_AsyncDelete(h[3]);
    Qor_AsyncDelete(h[0]);
    Qor_AsyncHandler extra = Qor_AsyncCreate(proc, &seen);	// appended after h[2]
    Qor_AsyncDelete(h[1]);
    Qor_AsyncMark(h[2]);
    Qor_AsyncMark(extra);
    Qor_AsyncInvoke(nullptr, 0);
    EXPECT_EQ(seen.size(), 2u);
    Qor_AsyncDelete(h[2]);
    Qor_AsyncDelete(extra);
}

TEST(AsyncDeathTest, DeleteFromWrongThreadIsFatal)
{
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // from a bare fork, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
	Qor_AsyncHandler h = Qor_AsyncCreate(AddOne, nullptr);
	std::thread([h] { Qor_AsyncDelete(h); }).join();
    }, "Qor_AsyncDelete: async handler deleted by the wrong thread");
}

} // namespace
