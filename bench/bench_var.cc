// Variable access: a million writes and reads of a global scalar and of an
// array element, through Qor_ObjSetVar2/Qor_ObjGetVar2 and through script
// evaluation, beside the same stores in a std::unordered_map. Counts
// allocator blocks per access in the steady state (it must be zero).
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

namespace {

constexpr int kAccesses = 1000000;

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

// One pass: kAccesses writes then kAccesses reads of part1(part2).
void CApiPass(Qor_Interp *interp, Qor_Obj *part1, Qor_Obj *part2, Qor_Obj *value)
{
    for (int i = 0; i < kAccesses; i++) {
	benchmark::DoNotOptimize(Qor_ObjSetVar2(interp, part1, part2, value, 0));
    }
    for (int i = 0; i < kAccesses; i++) {
	benchmark::DoNotOptimize(Qor_ObjGetVar2(interp, part1, part2, 0));
    }
}

void RunCApi(benchmark::State &state, const char *name, const char *elem)
{
    Qor_Interp *interp = Qor_CreateInterp();
    ObjRef part1(Qor_NewStringObj(name, -1));
    ObjRef part2(elem ? Qor_NewStringObj(elem, -1) : nullptr);
    ObjRef value(Qor_NewIntObj(42));
    CApiPass(interp, part1.get(), part2.get(), value.get());	// warm up
    long blocks = 0, runs = 0;
    for (auto _ : state) {
	long before = AllocatorBlocksTaken();
	CApiPass(interp, part1.get(), part2.get(), value.get());
	blocks += AllocatorBlocksTaken() - before;
	runs++;
    }
    state.SetItemsProcessed(state.iterations() * 2 * kAccesses);
    state.counters["blocks_per_access"] = (double) blocks / ((double) runs * 2 * kAccesses);
    Qor_DeleteInterp(interp);
}

void BM_CApiGlobalScalar(benchmark::State &state) { RunCApi(state, "x", nullptr); }
BENCHMARK(BM_CApiGlobalScalar)->Unit(benchmark::kMillisecond);

void BM_CApiArrayElement(benchmark::State &state) { RunCApi(state, "a", "k"); }
BENCHMARK(BM_CApiArrayElement)->Unit(benchmark::kMillisecond);

void RunScript(benchmark::State &state, const char *name)
{
    Qor_Interp *interp = Qor_CreateInterp();
    std::string script;
    std::string line = std::string("set ") + name + " 42\nset " + name + "\n";
    script.reserve((std::size_t) kAccesses * line.size());
    for (int i = 0; i < kAccesses; i++) {
	script += line;
    }
    Qor_EvalEx(interp, script.data(), (int) script.size(), 0);	// warm up
    long blocks = 0, runs = 0;
    for (auto _ : state) {
	long before = AllocatorBlocksTaken();
	int code = Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
	blocks += AllocatorBlocksTaken() - before;
	runs++;
	if (code != QOR_OK) {
	    state.SkipWithError("evaluation failed");
	}
    }
    state.SetItemsProcessed(state.iterations() * 2 * kAccesses);
    state.counters["blocks_per_access"] = (double) blocks / ((double) runs * 2 * kAccesses);
    Qor_DeleteInterp(interp);
}

void BM_ScriptGlobalScalar(benchmark::State &state) { RunScript(state, "x"); }
BENCHMARK(BM_ScriptGlobalScalar)->Unit(benchmark::kMillisecond);

void BM_ScriptArrayElement(benchmark::State &state) { RunScript(state, "a(k)"); }
BENCHMARK(BM_ScriptArrayElement)->Unit(benchmark::kMillisecond);

// Counting in a procedure body with computed integer keys: info exists,
// incr and set of a(k), kAccesses rounds over 1009 keys. A lookup with an
// integer key makes no string form: no blocks per round once all exist.
void BM_ScriptArrayIntCounter(benchmark::State &state)
{
    Qor_Interp *interp = Qor_CreateInterp();
    std::string script = "proc count {n} {\n"
	    "    upvar #0 a a\n"
	    "    for {set i 0} {$i < $n} {incr i} {\n"
	    "        set k [expr {$i % 1009}]\n"
	    "        if {[info exists a($k)]} {incr a($k)} else {set a($k) 1}\n"
	    "    }\n"
	    "}\n"
	    "count 1009\n";
    Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    const std::string run = "count " + std::to_string(kAccesses);
    long blocks = 0, runs = 0;
    for (auto _ : state) {
	long before = AllocatorBlocksTaken();
	int code = Qor_EvalEx(interp, run.data(), (int) run.size(), 0);
	blocks += AllocatorBlocksTaken() - before;
	runs++;
	if (code != QOR_OK) {
	    state.SkipWithError("evaluation failed");
	}
    }
    state.SetItemsProcessed(state.iterations() * kAccesses);
    state.counters["blocks_per_round"] = (double) blocks / ((double) runs * kAccesses);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_ScriptArrayIntCounter)->Unit(benchmark::kMillisecond);

// Its peer: the same counting in an integer-keyed standard map.
void BM_PeerUnorderedMapCounter(benchmark::State &state)
{
    std::unordered_map<long, long> table;
    for (auto _ : state) {
	for (long i = 0; i < kAccesses; i++) {
	    long k = i % 1009;
	    auto it = table.find(k);
	    if (it != table.end()) {
		it->second++;
	    } else {
		table[k] = 1;
	    }
	    benchmark::ClobberMemory();
	}
    }
    state.SetItemsProcessed(state.iterations() * kAccesses);
}
BENCHMARK(BM_PeerUnorderedMapCounter)->Unit(benchmark::kMillisecond);

// The peer: the same writes and reads on a string-keyed standard map.
void BM_PeerUnorderedMap(benchmark::State &state)
{
    std::unordered_map<std::string, long> table;
    const std::string key = "x";
    for (auto _ : state) {
	for (int i = 0; i < kAccesses; i++) {
	    table[key] = i;
	    benchmark::ClobberMemory();
	}
	for (int i = 0; i < kAccesses; i++) {
	    benchmark::DoNotOptimize(table.find(key));
	}
    }
    state.SetItemsProcessed(state.iterations() * 2 * kAccesses);
}
BENCHMARK(BM_PeerUnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
