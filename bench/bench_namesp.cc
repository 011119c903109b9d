// Command resolution cost: a million calls each of a qualified command, an
// imported command and an ensemble subcommand, beside the same number of
// calls of a plain global command (the peer). Words keep their cached
// lookups, so the steady state must take no allocator blocks.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kCalls = 1000000;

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

enum Kind { PLAIN, QUALIFIED, IMPORTED, ENSEMBLE };

void BM_Call(benchmark::State &state)
{
    Kind kind = static_cast<Kind>(state.range(0));
    Qor_Interp *interp = Qor_CreateInterp();
    long count = 0;
    Qor_CreateObjCommand(interp, "::plain", TrivialCmd, &count, nullptr);
    Qor_CreateObjCommand(interp, "::lib::deep::f", TrivialCmd, &count, nullptr);
    Qor_Eval(interp, "namespace eval ::lib::deep {namespace export f}; "
	    "namespace eval ::user {namespace import ::lib::deep::f}; "
	    "namespace ensemble create -command ::ens -map {sub ::lib::deep::f}");
    std::vector<Qor_Obj *> words;
    switch (kind) {
    case PLAIN:
	words = {Qor_NewStringObj("plain", -1)};
	break;
    case QUALIFIED:
	words = {Qor_NewStringObj("::lib::deep::f", -1)};
	break;
    case IMPORTED:
	words = {Qor_NewStringObj("f", -1)};
	break;
    case ENSEMBLE:
	words = {Qor_NewStringObj("ens", -1), Qor_NewStringObj("sub", -1)};
	break;
    }
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    /* The imported name resolves from its namespace: run inside it. */
    Qor_CallFrame frame;
    Qor_PushCallFrame(interp, &frame, (kind == IMPORTED)
	    ? Qor_FindNamespace(interp, "::user", nullptr, 0) : nullptr, 0);
    int objc = (int) words.size();
    Qor_EvalObjv(interp, objc, words.data(), 0);	/* warm the caches */
    long blocksBefore = AllocatorBlocksTaken();
    for (auto _ : state) {
	for (int i = 0; i < kCalls; i++) {
	    if (Qor_EvalObjv(interp, objc, words.data(), 0) != QOR_OK) {
		state.SkipWithError(Qor_GetStringResult(interp));
		break;
	    }
	}
    }
    state.counters["blocksPerCall"] = benchmark::Counter(
	    (double) (AllocatorBlocksTaken() - blocksBefore)
	    / ((double) kCalls * (double) state.iterations()));
    state.counters["nsPerCall"] = benchmark::Counter(
	    (double) kCalls * (double) state.iterations(),
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Qor_PopCallFrame(interp);
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
    Qor_DeleteInterp(interp);
    benchmark::DoNotOptimize(count);
}

BENCHMARK(BM_Call)->Arg(PLAIN)->ArgName("plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call)->Arg(QUALIFIED)->ArgName("qualified")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call)->Arg(IMPORTED)->ArgName("imported")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call)->Arg(ENSEMBLE)->ArgName("ensemble")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
