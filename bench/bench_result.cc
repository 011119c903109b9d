// catch around a successful script, 100,000 times in one evaluated script,
// beside a C++ try block around a std::function call; counts allocator
// blocks per catch in the steady state (it must be zero). Also a failing
// body beside a thrown and caught C++ exception, and table lookup of a
// cached word beside std::unordered_map::find.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

// Times catch by evaluating a script of kCatches lines, once with a body that succeeds and once
// with one that fails, while C++ peers loop as often over a try block and a throw. RunScript
// serves both catch benchmarks and finds the allocator use of each pass by subtracting two
// readings of AllocatorBlocksTaken. The last pair needs no interpreter and sets a repeated option
// lookup beside a hash table. Each pass handles kCatches operations, so the item rates compare
// directly.
constexpr int kCatches = 100000;

// Adds one to the long behind cd, so that variable must outlive the command registered with it.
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

std::string Repeat(const char *line, int count)
{
    std::string script;
    for (int i = 0; i < count; i++) {
	script += line;
    }
    return script;
}

void RunScript(benchmark::State &state, const std::string &script)
{
    Qor_Interp *interp = Qor_CreateInterp();
    long calls = 0;
    Qor_CreateObjCommand(interp, "t", TrivialCmd, &calls, nullptr);
    /* Warm up: literal words, the name caches and the stack chunks. */
    Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    long blocks = 0, runs = 0;
    for (auto _ : state) {
	// Both readings fall inside the timed loop, but 22 bucket queries weigh little against 100,000
	// catches.
	long before = AllocatorBlocksTaken();
	int code = Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
	blocks += AllocatorBlocksTaken() - before;
	runs++;
	if (code != QOR_OK) {
	    state.SkipWithError("evaluation failed");
	}
    }
    state.SetItemsProcessed(state.iterations() * kCatches);
    // For example, 50 blocks over 5 runs give 50 / 500,000, or 0.0001 blocks per catch.
    state.counters["blocks_per_catch"] =
	    (double) blocks / ((double) runs * kCatches);
    // The interpreter goes while calls is still in scope, because command t holds its address.
    Qor_DeleteInterp(interp);
}

void BM_CatchSuccessfulScript(benchmark::State &state)
{
    RunScript(state, Repeat("catch {t a}\n", kCatches));
}
BENCHMARK(BM_CatchSuccessfulScript)->Unit(benchmark::kMillisecond);

void BM_PeerCxxTryBlock(benchmark::State &state)
{
    long calls = 0;
    std::function<int(ClientData, Qor_Interp *, int, Qor_Obj *const[])> fn =
	    TrivialCmd;
    // Null words and a null interpreter will do, since TrivialCmd reads neither.
    Qor_Obj *words[2] = {nullptr, nullptr};
    for (auto _ : state) {
	for (int i = 0; i < kCatches; i++) {
	    try {
		benchmark::DoNotOptimize(fn(&calls, nullptr, 2, words));
	    } catch (...) {
		calls--;
	    }
	}
    }
    state.SetItemsProcessed(state.iterations() * kCatches);
}
BENCHMARK(BM_PeerCxxTryBlock)->Unit(benchmark::kMillisecond);

void BM_CatchFailingScript(benchmark::State &state)
{
    RunScript(state, Repeat("catch {error boom}\n", kCatches));
}
BENCHMARK(BM_CatchFailingScript)->Unit(benchmark::kMillisecond);

void BM_PeerCxxThrow(benchmark::State &state)
{
    long caught = 0;
    for (auto _ : state) {
	for (int i = 0; i < kCatches; i++) {
	    try {
		throw std::runtime_error("boom");
	    } catch (const std::exception &e) {
		benchmark::DoNotOptimize(e.what());
		caught++;
	    }
	}
    }
    state.SetItemsProcessed(state.iterations() * kCatches);
}
BENCHMARK(BM_PeerCxxThrow)->Unit(benchmark::kMillisecond);

// The closing null marks the end of the table; the loop that fills the peer's map stops on it.
const char *const kOptions[] = {"-code", "-errorcode", "-errorinfo",
    "-errorline", "-level", "-options", nullptr};

void BM_CachedIndexLookup(benchmark::State &state)
{
    // This abbreviation fits only -errorline, at index 3, as -errorcode and -errorinfo differ from
    // it at the seventh character. One word object serves all the lookups, so what the first one
    // finds can be kept with it.
    Qor_Obj *word = Qor_NewStringObj("-errorl", -1);
    Qor_IncrRefCount(word);
    int index = 0;
    for (auto _ : state) {
	for (int i = 0; i < kCatches; i++) {
	    Qor_GetIndexFromObj(nullptr, word, kOptions, "option", 0, &index);
	    benchmark::DoNotOptimize(index);
	}
    }
    state.SetItemsProcessed(state.iterations() * kCatches);
    Qor_DecrRefCount(word);
}
BENCHMARK(BM_CachedIndexLookup)->Unit(benchmark::kMillisecond);

void BM_PeerUnorderedMapFind(benchmark::State &state)
{
    std::unordered_map<std::string, int> table;
    for (int i = 0; kOptions[i] != nullptr; i++) {
	table.emplace(kOptions[i], i);
    }
    // The map matches whole keys only, so the option is spelled out. It is present in the table,
    // which is why the iterator is used without a test against end().
    std::string key = "-errorline";
    for (auto _ : state) {
	for (int i = 0; i < kCatches; i++) {
	    auto it = table.find(key);
	    benchmark::DoNotOptimize(it->second);
	}
    }
    state.SetItemsProcessed(state.iterations() * kCatches);
}
BENCHMARK(BM_PeerUnorderedMapFind)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
