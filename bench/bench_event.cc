// Event loop costs beside standard-library peers: queueing and servicing
// events in one thread (peer: std::deque under a std::mutex), a round trip
// and a stream of events between two threads blocked in Qor_DoOneEvent
// (peers: condition-variable ping-pong and queue), and one zero-delay
// timer through a full turn.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Measures event queues within one thread and between two, each next to a hand-written equivalent,
// and then a timer alone. Handlers report progress through the file-level counters and flags,
// which the benchmark loops poll to learn that a pass is finished. The two-thread engine
// benchmarks follow one protocol: the helper thread initializes, publishes its id and runs its
// event loop until a stop event sets echoStop, and the benchmark thread then joins it. Benchmarks
// reset the shared flags they use before starting a helper.
constexpr int kBatch = 1000;

// A plain long is enough because both benchmarks that count here queue and service on a single
// thread.
long serviced;

int CountProc(Qor_Event *, int)
{
    serviced++;
    return 1;
}

void BM_QorQueueAndService(benchmark::State &state)
{
    QorInitSubsystems();
    for (auto _ : state) {
	for (int i = 0; i < kBatch; i++) {
	    auto *ev = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
	    ev->proc = CountProc;
	    Qor_QueueEvent(ev, QUEUE_TAIL);
	}
	// Services events until none is left, so each pass starts with an empty queue.
	while (Qor_ServiceEvent(ALL_EVENTS)) {
	}
    }
    benchmark::DoNotOptimize(serviced);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QorQueueAndService);

struct PeerEvent {
    int (*proc)(PeerEvent *);
};

int PeerCount(PeerEvent *)
{
    serviced++;
    return 1;
}

void BM_DequeMutexQueueAndService(benchmark::State &state)
{
    std::deque<PeerEvent *> queue;
    std::mutex lock;
    for (auto _ : state) {
	for (int i = 0; i < kBatch; i++) {
	    auto *ev = static_cast<PeerEvent *>(std::malloc(sizeof(PeerEvent)));
	    ev->proc = PeerCount;
	    std::lock_guard<std::mutex> g(lock);
	    queue.push_back(ev);
	}
	for (;;) {
	    PeerEvent *ev;
	    {
		// The lock covers only the check and the pop; the handler runs after it is released. The
		// break leaves the outer loop and also releases the lock.
		std::lock_guard<std::mutex> g(lock);
		if (queue.empty()) {
		    break;
		}
		ev = queue.front();
		queue.pop_front();
	    }
	    ev->proc(ev);
	    std::free(ev);
	}
    }
    benchmark::DoNotOptimize(serviced);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DequeMutexQueueAndService);

// Round trip: A queues to B and waits; B's event queues a reply to A.
struct Ping {
    // Must stay the first member: the queue is given &header, and PingProc casts that pointer back
    // to Ping to read replyTo.
    Qor_Event header;
    Qor_ThreadId replyTo;
};

std::atomic<bool> echoStop;
// Needs no atomic: ReplyProc is queued back to the benchmark thread, which is also the one that
// clears and polls the flag.
bool replied;

int ReplyProc(Qor_Event *, int)
{
    replied = true;
    return 1;
}

int PingProc(Qor_Event *evPtr, int)
{
    Qor_ThreadId to = reinterpret_cast<Ping *>(evPtr)->replyTo;
    auto *reply = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
    reply->proc = ReplyProc;
    Qor_ThreadQueueEvent(to, reply, QUEUE_TAIL);
    Qor_ThreadAlert(to);
    return 1;
}

int StopProc(Qor_Event *, int)
{
    echoStop = true;
    return 1;
}

void BM_QorThreadRoundTrip(benchmark::State &state)
{
    QorInitSubsystems();
    Qor_ThreadId self = Qor_GetCurrentThread();
    std::atomic<Qor_ThreadId> echoId{nullptr};
    echoStop = false;
    std::thread echo([&] {
	QorInitSubsystems();
	// Published only after the subsystems are initialized, so the benchmark thread, which spins
	// until the id is non-null, cannot queue to this thread too early.
	echoId = Qor_GetCurrentThread();
	while (!echoStop) {
	    Qor_DoOneEvent(ALL_EVENTS);
	}
	Qor_FinalizeThread();
    });
    while (echoId.load() == nullptr) {
	std::this_thread::yield();
    }
    Qor_ThreadId target = echoId.load();
    for (auto _ : state) {
	// Cleared before the ping is queued, so a reply from the previous pass cannot end this wait.
	replied = false;
	auto *ping = static_cast<Ping *>(Qor_Alloc(sizeof(Ping)));
	ping->header.proc = PingProc;
	ping->replyTo = self;
	Qor_ThreadQueueEvent(target, &ping->header, QUEUE_TAIL);
	Qor_ThreadAlert(target);
	// Qor_DoOneEvent may return for some other event, so the flag decides when the trip is over.
	while (!replied) {
	    Qor_DoOneEvent(ALL_EVENTS);
	}
    }
    // Stopping goes through an event because the echo thread may be blocked in Qor_DoOneEvent,
    // where setting echoStop directly would not wake it.
    auto *stop = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
    stop->proc = StopProc;
    Qor_ThreadQueueEvent(target, stop, QUEUE_TAIL);
    Qor_ThreadAlert(target);
    echo.join();
}
BENCHMARK(BM_QorThreadRoundTrip)->UseRealTime();

void BM_CondVarRoundTrip(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable toEcho, toMain;
    bool ping = false, pong = false, stop = false;
    std::thread echo([&] {
	std::unique_lock<std::mutex> lk(m);
	for (;;) {
	    toEcho.wait(lk, [&] { return ping || stop; });
	    if (stop) {
		return;
	    }
	    ping = false;
	    pong = true;
	    toMain.notify_one();
	}
    });
    for (auto _ : state) {
	std::unique_lock<std::mutex> lk(m);
	ping = true;
	toEcho.notify_one();
	// The wait releases m, which lets the echo thread take the ping. Each side clears the flag it
	// waited for, so a wakeup is not counted twice.
	toMain.wait(lk, [&] { return pong; });
	pong = false;
    }
    {
	std::lock_guard<std::mutex> lk(m);
	stop = true;
    }
    toEcho.notify_one();
    echo.join();
}
BENCHMARK(BM_CondVarRoundTrip)->UseRealTime();

// Throughput: this thread queues a batch to a consumer blocked in its
// loop and waits until the consumer has serviced all of it.
std::atomic<long> consumed;

int ConsumeProc(Qor_Event *, int)
{
    // The release pairs with the acquire load in the waiting loop of the producer.
    consumed.fetch_add(1, std::memory_order_release);
    return 1;
}

void BM_QorThreadThroughput(benchmark::State &state)
{
    QorInitSubsystems();
    std::atomic<Qor_ThreadId> consumerId{nullptr};
    echoStop = false;
    consumed = 0;
    std::thread consumer([&] {
	QorInitSubsystems();
	consumerId = Qor_GetCurrentThread();
	while (!echoStop) {
	    Qor_DoOneEvent(ALL_EVENTS);
	}
	Qor_FinalizeThread();
    });
    while (consumerId.load() == nullptr) {
	std::this_thread::yield();
    }
    Qor_ThreadId target = consumerId.load();
    long sent = 0;
    for (auto _ : state) {
	for (int i = 0; i < kBatch; i++) {
	    auto *ev = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
	    ev->proc = ConsumeProc;
	    Qor_ThreadQueueEvent(target, ev, QUEUE_TAIL);
	    Qor_ThreadAlert(target);
	}
	// The target is cumulative because consumed is not reset between passes: after the second pass
	// both must reach 2000.
	sent += kBatch;
	while (consumed.load(std::memory_order_acquire) < sent) {
	    std::this_thread::yield();
	}
    }
    auto *stop = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
    stop->proc = StopProc;
    Qor_ThreadQueueEvent(target, stop, QUEUE_TAIL);
    Qor_ThreadAlert(target);
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QorThreadThroughput)->UseRealTime();

void BM_CondVarQueueThroughput(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<PeerEvent *> queue;
    bool stop = false;
    consumed = 0;
    std::thread consumer([&] {
	std::unique_lock<std::mutex> lk(m);
	for (;;) {
	    cv.wait(lk, [&] { return stop || !queue.empty(); });
	    // The wait ends on stop or on a non-empty queue, so an empty queue here means stop, and
	    // queued events are drained before the thread exits.
	    if (queue.empty()) {
		return;
	    }
	    PeerEvent *ev = queue.front();
	    queue.pop_front();
	    // Freeing and counting happen unlocked so that the producer can push meanwhile; the lock
	    // must be held again before the next wait. The handler pointer is not called here, so the
	    // producer leaves it unset.
	    lk.unlock();
	    std::free(ev);
	    consumed.fetch_add(1, std::memory_order_release);
	    lk.lock();
	}
    });
    long sent = 0;
    for (auto _ : state) {
	for (int i = 0; i < kBatch; i++) {
	    auto *ev = static_cast<PeerEvent *>(std::malloc(sizeof(PeerEvent)));
	    {
		std::lock_guard<std::mutex> g(m);
		queue.push_back(ev);
	    }
	    cv.notify_one();
	}
	sent += kBatch;
	while (consumed.load(std::memory_order_acquire) < sent) {
	    std::this_thread::yield();
	}
    }
    {
	std::lock_guard<std::mutex> g(m);
	stop = true;
    }
    cv.notify_one();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CondVarQueueThroughput)->UseRealTime();

void Nothing(ClientData) {}

void BM_ZeroDelayTimerTurn(benchmark::State &state)
{
    QorInitSubsystems();
    for (auto _ : state) {
	Qor_CreateTimerHandler(0, Nothing, nullptr);
	// DONT_WAIT makes the call return 0 instead of blocking once nothing is ready, which ends the
	// turn.
	while (Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS)) {
	}
    }
}
BENCHMARK(BM_ZeroDelayTimerTurn);

} // namespace

BENCHMARK_MAIN();
