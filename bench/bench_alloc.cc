// The caching allocator against the host malloc, run side by side: small
// blocks in one and four threads, batches that spill to the shared cache,
// and value records.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

// Mixed small sizes, as strings and list records need them.
constexpr unsigned kSizes[] = {8, 24, 40, 13, 100, 200, 56, 16, 300, 72, 31, 500};
constexpr size_t kNumSizes = sizeof(kSizes) / sizeof(kSizes[0]);

struct QorHeap {
    static void *Alloc(unsigned n) { return Qor_Alloc(n); }
    static void Free(void *p) { Qor_Free(p); }
};

struct HostHeap {
    static void *Alloc(unsigned n) { return std::malloc(n); }
    static void Free(void *p) { std::free(p); }
};

// One allocation and its free, a few blocks live at a time.
template <class Heap> void
SmallPairs(benchmark::State &state)
{
    void *live[8] = {};
    size_t i = 0;
    for (auto _ : state) {
	size_t slot = i & 7;
	Heap::Free(live[slot]);
	live[slot] = Heap::Alloc(kSizes[i % kNumSizes]);
	benchmark::DoNotOptimize(live[slot]);
	i++;
    }
    for (void *p : live) {
	Heap::Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Thousands of blocks live, then all freed: exercises refills and the
// batches moved to and from the shared cache.
template <class Heap> void
SmallBatches(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    std::vector<void *> blocks(n);
    for (auto _ : state) {
	for (size_t i = 0; i < n; i++) {
	    blocks[i] = Heap::Alloc(kSizes[i % kNumSizes]);
	}
	benchmark::DoNotOptimize(blocks.data());
	for (size_t i = 0; i < n; i++) {
	    Heap::Free(blocks[i]);
	}
    }
    state.SetItemsProcessed(state.iterations() * int64_t(n));
}

void
QorRecords(benchmark::State &state)
{
    Qor_Obj *live[16] = {};
    size_t i = 0;
    for (auto _ : state) {
	size_t slot = i & 15;
	if (live[slot] != nullptr) {
	    QorThreadFreeObj(live[slot]);
	}
	live[slot] = QorThreadAllocObj();
	benchmark::DoNotOptimize(live[slot]);
	i++;
    }
    for (Qor_Obj *o : live) {
	if (o != nullptr) {
	    QorThreadFreeObj(o);
	}
    }
    state.SetItemsProcessed(state.iterations());
}

void
HostRecords(benchmark::State &state)
{
    void *live[16] = {};
    size_t i = 0;
    for (auto _ : state) {
	size_t slot = i & 15;
	std::free(live[slot]);
	live[slot] = std::malloc(sizeof(Qor_Obj));
	benchmark::DoNotOptimize(live[slot]);
	i++;
    }
    for (void *p : live) {
	std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_TEMPLATE(SmallPairs, QorHeap)->Name("SmallPairs/qor")->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(SmallPairs, HostHeap)->Name("SmallPairs/malloc")->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(SmallBatches, QorHeap)->Name("SmallBatches/qor")->Arg(500)->Arg(4000)->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(SmallBatches, HostHeap)->Name("SmallBatches/malloc")->Arg(500)->Arg(4000)->Threads(1)->Threads(4);
BENCHMARK(QorRecords)->Name("Records/qor")->Threads(1)->Threads(4);
BENCHMARK(HostRecords)->Name("Records/malloc")->Threads(1)->Threads(4);

BENCHMARK_MAIN();
