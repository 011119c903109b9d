// Command dispatch: a string-evaluated script of 1,000,000 calls of a
// trivial native command, beside calling the same function through a
// std::function in a loop. Also counts allocator blocks per command in
// the steady state (it must be zero).
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace {

constexpr int kCommands = 1000000;

int TrivialCmd(ClientData cd, Qor_Interp *, int, Qor_Obj *const[])
{
    ++*static_cast<long *>(cd);
    return QOR_OK;
}

long AllocatorBlocksTaken()
{
    long total = 0;
    for (int bucket = 0; bucket <= 10; bucket++) {
	QorAllocStats stats;
	QorGetAllocStats(0, bucket, &stats);
	total += stats.numRemoves;
    }
    return total;
}

long FreeValueRecords()
{
    QorAllocStats stats;
    QorGetAllocStats(0, -1, &stats);
    return stats.numFree;
}

void BM_EvalTrivialCommands(benchmark::State &state)
{
    Qor_Interp *interp = Qor_CreateInterp();
    long calls = 0;
    Qor_CreateObjCommand(interp, "t", TrivialCmd, &calls, nullptr);
    std::string script;
    script.reserve(kCommands * 4);
    for (int i = 0; i < kCommands; i++) {
	script += "t a\n";
    }
    /* Warm up: literal words, the name cache and the stack chunks. */
    Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    long blocks = 0, records = 0, runs = 0;
    for (auto _ : state) {
	long before = AllocatorBlocksTaken();
	long freeBefore = FreeValueRecords();
	int code = Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
	blocks += AllocatorBlocksTaken() - before;
	records += freeBefore - FreeValueRecords();
	runs++;
	if (code != QOR_OK) {
	    state.SkipWithError("evaluation failed");
	}
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
    state.counters["blocks_per_cmd"] = (double) blocks / ((double) runs * kCommands);
    state.counters["net_values_per_cmd"] = (double) records / ((double) runs * kCommands);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_EvalTrivialCommands)->Unit(benchmark::kMillisecond);

void BM_PeerStdFunctionCalls(benchmark::State &state)
{
    long calls = 0;
    std::function<int(ClientData, Qor_Interp *, int, Qor_Obj *const[])> fn = TrivialCmd;
    Qor_Obj *words[2] = {nullptr, nullptr};
    for (auto _ : state) {
	for (int i = 0; i < kCommands; i++) {
	    benchmark::DoNotOptimize(fn(&calls, nullptr, 2, words));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_PeerStdFunctionCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
