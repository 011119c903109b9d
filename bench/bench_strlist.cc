// String and list commands run through Qor_EvalObjv, each beside a C++
// peer doing the same work with the standard library: sorting a million
// integers and strings, string map over 10 MB, split and join of a million
// words, string first in 10 MB, sorted search. bench/strlist_peers.sh runs
// the same work in Python and Lua for script-level ratios.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures commands by handing ready-made words to Qor_EvalObjv, against standard library code on
// equal input. Benchmarks that repeat a single command go through Run, which holds the words while
// it loops; split with join, and sorted search, build their own argument arrays because a pass
// evaluates several commands. They all share the interpreter from Interp, so the loops reset its
// result instead of leaving a large value for the next benchmark. Input comes from fixed seeds or
// counting loops and is built before timing starts.
constexpr int kSortCount = 1000000;
constexpr int kWords = 1000000;
constexpr int kTextBytes = 10 * 1024 * 1024;
constexpr int kSearches = 1000;

// Made on first use and shared by the whole program, so state left in it, such as a variable or a
// changed command, would reach the benchmarks that run later.
Qor_Interp *
Interp()
{
    static Qor_Interp *interp = Qor_CreateInterp();
    return interp;
}

/* Runs a command of words; the result is discarded. */
void
Run(benchmark::State &state, std::vector<Qor_Obj *> words)
{
    Qor_Interp *interp = Interp();
    // Holding a reference on each word keeps evaluation from freeing it between passes. The
    // release at the end matches this, so callers can pass new objects and forget them.
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    for (auto _ : state) {
	if (Qor_EvalObjv(interp, (int) words.size(), words.data(), 0) != QOR_OK) {
	    state.SkipWithError(Qor_GetString(Qor_GetObjResult(interp)));
	    break;
	}
	// Releasing the result is part of the timed pass, just as the peers destroy their vector or
	// string in each pass.
	Qor_ResetResult(interp);
    }
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
}

Qor_Obj *
Word(const char *text)
{
    return Qor_NewStringObj(text, -1);
}

/* Deterministic data shared by the command and its peer. */
const std::vector<long> &
RandomInts()
{
    static const std::vector<long> v = [] {
	std::mt19937 gen(42);
	// The bounds stay within 32 bits, so the values would also fit a plain int.
	std::uniform_int_distribution<long> dist(-1000000000, 1000000000);
	std::vector<long> out(kSortCount);
	for (long &x : out) {
	    x = dist(gen);
	}
	return out;
    }();
    return v;
}

const std::vector<std::string> &
RandomStrings()
{
    static const std::vector<std::string> v = [] {
	std::mt19937 gen(7);
	// Letters are drawn as int and cast later, because the standard does not allow char as the
	// type of uniform_int_distribution.
	std::uniform_int_distribution<int> len(4, 16), ch('a', 'z');
	std::vector<std::string> out(kSortCount);
	for (std::string &s : out) {
	    int n = len(gen);
	    for (int i = 0; i < n; i++) {
		s += (char) ch(gen);
	    }
	}
	return out;
    }();
    return v;
}

/* About 10 MB of words: the map, first and split tests share it. */
const std::string &
Text()
{
    static const std::string text = [] {
	static const char *const words[] = {
	    "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta",
	    "theta", "iota", "kappa", "lambda", "mu",
	};
	std::string t;
	std::mt19937 gen(3);
	// Words go in whole, so the size ends slightly above kTextBytes.
	while ((int) t.size() < kTextBytes) {
	    t += words[gen() % 12];
	    t += ' ';
	}
	// None of the twelve words contains this one, so its only match is at the very end and a
	// search has to cross the whole text.
	t += "needle";
	return t;
    }();
    return text;
}

void
BM_LsortInteger(benchmark::State &state)
{
    const std::vector<long> &ints = RandomInts();
    Qor_Obj *list = Qor_NewListObj(0, nullptr);
    for (long x : ints) {
	Qor_ListObjAppendElement(nullptr, list, Qor_NewWideIntObj(x));
    }
    Run(state, {Word("lsort"), Word("-integer"), list});
    state.SetItemsProcessed(state.iterations() * kSortCount);
}
BENCHMARK(BM_LsortInteger)->Unit(benchmark::kMillisecond);

void
BM_PeerStableSortInts(benchmark::State &state)
{
    const std::vector<long> &ints = RandomInts();
    for (auto _ : state) {
	// The copy is timed too; without it, every pass after the first would sort data already in
	// order.
	std::vector<long> v = ints;
	std::stable_sort(v.begin(), v.end());
	benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kSortCount);
}
BENCHMARK(BM_PeerStableSortInts)->Unit(benchmark::kMillisecond);

void
BM_LsortStrings(benchmark::State &state)
{
    Qor_Obj *list = Qor_NewListObj(0, nullptr);
    for (const std::string &s : RandomStrings()) {
	Qor_ListObjAppendElement(nullptr, list,
		Qor_NewStringObj(s.data(), (int) s.size()));
    }
    Run(state, {Word("lsort"), list});
    state.SetItemsProcessed(state.iterations() * kSortCount);
}
BENCHMARK(BM_LsortStrings)->Unit(benchmark::kMillisecond);

void
BM_PeerStableSortStrings(benchmark::State &state)
{
    const std::vector<std::string> &strings = RandomStrings();
    for (auto _ : state) {
	// Pointers are sorted instead of strings, so no text is copied or moved. Filling this vector
	// counts towards the time.
	std::vector<const std::string *> v;
	v.reserve(strings.size());
	for (const std::string &s : strings) {
	    v.push_back(&s);
	}
	std::stable_sort(v.begin(), v.end(),
		[](const std::string *a, const std::string *b) { return *a < *b; });
	benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kSortCount);
}
BENCHMARK(BM_PeerStableSortStrings)->Unit(benchmark::kMillisecond);

// Keys and values alternate, ten pairs in all. The words eta and mu from Text have no key and pass
// through unchanged. The bound of 20 in BM_PeerReplaceChain must follow the size of this table.
const char *const kMapPairs[] = {
    "alpha", "A", "beta", "B", "gamma", "G", "delta", "D", "epsilon", "E",
    "zeta", "Z", "theta", "T", "iota", "I", "kappa", "K", "lambda", "L",
};

void
BM_StringMap10Keys(benchmark::State &state)
{
    const std::string &text = Text();
    Qor_Obj *map = Qor_NewListObj(0, nullptr);
    for (const char *w : kMapPairs) {
	Qor_ListObjAppendElement(nullptr, map, Word(w));
    }
    Run(state, {Word("string"), Word("map"), map,
	    Qor_NewStringObj(text.data(), (int) text.size())});
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}
BENCHMARK(BM_StringMap10Keys)->Unit(benchmark::kMillisecond);

void
BM_PeerReplaceChain(benchmark::State &state)
{
    const std::string &text = Text();
    for (auto _ : state) {
	std::string s = text;
	// Each key gets its own pass over the output of the one before. The result is the same as
	// replacing all keys at once, because the values are capitals and the keys lower case, so
	// replaced text cannot match a later key.
	for (int k = 0; k < 20; k += 2) {
	    std::string key = kMapPairs[k], value = kMapPairs[k + 1], out;
	    out.reserve(s.size());
	    size_t pos = 0, hit;
	    while ((hit = s.find(key, pos)) != std::string::npos) {
		// Copies the text between two hits, then the value. In "mu beta " with key beta, the hit
		// is at 3, "mu " is copied, B is added and pos moves to 7.
		out.append(s, pos, hit - pos);
		out += value;
		pos = hit + key.size();
	    }
	    // Adds what follows the last hit, or the whole text when the key was not found and pos is
	    // still 0.
	    out.append(s, pos, std::string::npos);
	    s.swap(out);
	}
	benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}
BENCHMARK(BM_PeerReplaceChain)->Unit(benchmark::kMillisecond);

std::string
WordsText()
{
    std::string t;
    for (int i = 0; i < kWords; i++) {
	// The space goes before every word but the first, so there is none at the end and splitting
	// gives exactly kWords elements, with no empty one.
	if (i) {
	    t += ' ';
	}
	t += "w" + std::to_string(i % 1000);
    }
    return t;
}

void
BM_SplitJoinWords(benchmark::State &state)
{
    static const std::string text = WordsText();
    Qor_Interp *interp = Interp();
    ObjRef textObj(Qor_NewStringObj(text.data(), (int) text.size()));
    ObjRef split(Word("split")), join(Word("join")), space(Word(" "));
    for (auto _ : state) {
	Qor_Obj *sv[] = {split.get(), textObj.get(), space.get()};
	Qor_EvalObjv(interp, 3, sv, 0);
	// The list must be held here before the result is reset, since join still needs it after the
	// interpreter has let go.
	ObjRef words(Qor_GetObjResult(interp));
	Qor_ResetResult(interp);
	Qor_Obj *jv[] = {join.get(), words.get(), space.get()};
	Qor_EvalObjv(interp, 3, jv, 0);
	benchmark::DoNotOptimize(Qor_GetObjResult(interp));
	Qor_ResetResult(interp);
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_SplitJoinWords)->Unit(benchmark::kMillisecond);

void
BM_PeerSplitJoinWords(benchmark::State &state)
{
    static const std::string text = WordsText();
    for (auto _ : state) {
	std::vector<std::string> parts;
	size_t pos = 0;
	for (;;) {
	    size_t end = text.find(' ', pos);
	    parts.emplace_back(text, pos,
		    end == std::string::npos ? std::string::npos : end - pos);
	    // The test comes after the append so that the piece behind the last space is kept: "a b"
	    // gives a, then b, and then stops.
	    if (end == std::string::npos) {
		break;
	    }
	    pos = end + 1;
	}
	std::string joined;
	for (size_t i = 0; i < parts.size(); i++) {
	    if (i) {
		joined += ' ';
	    }
	    joined += parts[i];
	}
	benchmark::DoNotOptimize(joined.data());
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_PeerSplitJoinWords)->Unit(benchmark::kMillisecond);

void
BM_StringFirst10MB(benchmark::State &state)
{
    const std::string &text = Text();
    Run(state, {Word("string"), Word("first"), Word("needle"),
	    Qor_NewStringObj(text.data(), (int) text.size())});
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}
BENCHMARK(BM_StringFirst10MB)->Unit(benchmark::kMillisecond);

void
BM_PeerStringFind10MB(benchmark::State &state)
{
    const std::string &text = Text();
    for (auto _ : state) {
	benchmark::DoNotOptimize(text.find("needle"));
    }
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}
BENCHMARK(BM_PeerStringFind10MB)->Unit(benchmark::kMillisecond);

void
BM_LsearchSortedInteger(benchmark::State &state)
{
    Qor_Interp *interp = Interp();
    ObjRef list(Qor_NewListObj(0, nullptr));
    for (int i = 0; i < kSortCount; i++) {
	// Even numbers from 0 to 1,999,998, added in rising order because -sorted relies on it.
	Qor_ListObjAppendElement(nullptr, list.get(), Qor_NewIntObj(2 * i));
    }
    ObjRef cmd(Word("lsearch")), sorted(Word("-sorted")), integer(Word("-integer"));
    std::vector<ObjRef> patterns;
    std::mt19937 gen(5);
    for (int k = 0; k < kSearches; k++) {
	// Patterns lie between 0 and 1,999,999, so about half are odd and have no match in the list.
	patterns.emplace_back(Qor_NewIntObj((int) (gen() % (2 * kSortCount))));
    }
    for (auto _ : state) {
	for (const ObjRef &p : patterns) {
	    Qor_Obj *v[] = {cmd.get(), sorted.get(), integer.get(), list.get(),
		    p.get()};
	    Qor_EvalObjv(interp, 5, v, 0);
	}
	// Each search replaces the result of the one before, so a single reset after the batch is
	// enough.
	Qor_ResetResult(interp);
    }
    state.SetItemsProcessed(state.iterations() * kSearches);
}
BENCHMARK(BM_LsearchSortedInteger)->Unit(benchmark::kMicrosecond);

void
BM_PeerLowerBound(benchmark::State &state)
{
    std::vector<int> v(kSortCount);
    for (int i = 0; i < kSortCount; i++) {
	v[i] = 2 * i;
    }
    std::vector<int> patterns;
    // The same seed and the same formula as in BM_LsearchSortedInteger, so both look for the same
    // numbers in the same order.
    std::mt19937 gen(5);
    for (int k = 0; k < kSearches; k++) {
	patterns.push_back((int) (gen() % (2 * kSortCount)));
    }
    for (auto _ : state) {
	for (int p : patterns) {
	    // Gives the first element not less than p and does not check for equality: 5 lands on 6,
	    // at index 3.
	    benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), p));
	}
    }
    state.SetItemsProcessed(state.iterations() * kSearches);
}
BENCHMARK(BM_PeerLowerBound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
