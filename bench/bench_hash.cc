// Hash table insertion and lookup with string and one-word keys, measured
// beside std::unordered_map holding the same keys in the same run.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Lookups probe in a fixed shuffled order, so neither table gains from
// walking memory in insertion order.
template <typename T>
std::vector<T>
Shuffled(const std::vector<T> &keys)
{
    // The caller's keys stay in insertion order; only the copy is shuffled. With the fixed seed,
    // the Qor and std lookups of one size probe in the same order.
    std::vector<T> order(keys);
    std::mt19937_64 rng(12345);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

// Builds the names for each n once and returns a reference into the cache. An unordered_map keeps
// its elements in place when it grows, so references handed out earlier stay valid when another
// size is added.
const std::vector<std::string> &
StringKeys(size_t n)
{
    static std::unordered_map<size_t, std::vector<std::string>> cache;
    std::vector<std::string> &keys = cache[n];
    if (keys.empty()) {
	keys.reserve(n);
	// For example, i = 100 gives "::ns3::var100", since 100 % 97 is 3. The prefixes repeat, but
	// the trailing i keeps every key distinct.
	for (size_t i = 0; i < n; i++) {
	    // Names shaped like variables and commands of real scripts.
	    keys.push_back("::ns" + std::to_string(i % 97) + "::var"
		    + std::to_string(i));
	}
    }
    return keys;
}

// Addresses as pointer keys usually are: a run of 64-byte heap blocks.
const std::vector<uintptr_t> &
WordKeys(size_t n)
{
    static std::unordered_map<size_t, std::vector<uintptr_t>> cache;
    std::vector<uintptr_t> &keys = cache[n];
    if (keys.empty()) {
	keys.reserve(n);
	for (size_t i = 0; i < n; i++) {
	    // The addresses are only compared and hashed, never dereferenced. Steps of 64 leave the
	    // low six bits zero in each key, so a hash that relied on those bits would put them all
	    // together.
	    keys.push_back(uintptr_t(0x7f3a12340000u) + i * 64);
	}
    }
    return keys;
}

// Creating, filling and deleting the table all fall inside the timed loop, so the figure includes
// growth from empty and the teardown.
void
QorStringInsert(benchmark::State &state)
{
    const auto &keys = StringKeys(size_t(state.range(0)));
    for (auto _ : state) {
	Qor_HashTable t;
	Qor_InitHashTable(&t, QOR_STRING_KEYS);
	int isNew;
	for (const std::string &k : keys) {
	    // The value is never read back; the table's own address is just a pointer that is at hand.
	    // The std peer stores its map's address in the same way.
	    Qor_SetHashValue(Qor_CreateHashEntry(&t, k.c_str(), &isNew), &t);
	}
	benchmark::DoNotOptimize(t.numEntries);
	Qor_DeleteHashTable(&t);
    }
    // Gives a rate per key rather than per table: 5 iterations over 1000 keys count as 5000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void
StdStringInsert(benchmark::State &state)
{
    const auto &keys = StringKeys(size_t(state.range(0)));
    for (auto _ : state) {
	std::unordered_map<std::string, void *> m;
	for (const std::string &k : keys) {
	    // try_emplace copies the key into the map. The map is destroyed at the end of each
	    // iteration, which matches the explicit delete on the Qor side.
	    m.try_emplace(k, &m);
	}
	benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The table is filled once before timing starts, and the probes are the same keys, so only
// successful lookups are measured.
void
QorStringLookup(benchmark::State &state)
{
    const auto &keys = StringKeys(size_t(state.range(0)));
    Qor_HashTable t;
    Qor_InitHashTable(&t, QOR_STRING_KEYS);
    int isNew;
    for (const std::string &k : keys) {
	// No value is set, because the lookups use nothing but the entry pointer.
	Qor_CreateHashEntry(&t, k.c_str(), &isNew);
    }
    const auto probes = Shuffled(keys);
    for (auto _ : state) {
	for (const std::string &k : probes) {
	    benchmark::DoNotOptimize(Qor_FindHashEntry(&t, k.c_str()));
	}
    }
    Qor_DeleteHashTable(&t);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void
StdStringLookup(benchmark::State &state)
{
    const auto &keys = StringKeys(size_t(state.range(0)));
    std::unordered_map<std::string, void *> m;
    for (const std::string &k : keys) {
	m.try_emplace(k, nullptr);
    }
    const auto probes = Shuffled(keys);
    for (auto _ : state) {
	for (const std::string &k : probes) {
	    // Keeps the compiler from dropping a find whose result is otherwise unused.
	    benchmark::DoNotOptimize(m.find(k));
	}
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void
QorWordInsert(benchmark::State &state)
{
    const auto &keys = WordKeys(size_t(state.range(0)));
    for (auto _ : state) {
	Qor_HashTable t;
	Qor_InitHashTable(&t, QOR_ONE_WORD_KEYS);
	int isNew;
	for (uintptr_t k : keys) {
	    // With one-word keys the pointer itself is the key, so the integer is cast rather than its
	    // address passed.
	    Qor_SetHashValue(Qor_CreateHashEntry(&t, reinterpret_cast<void *>(k),
		    &isNew), &t);
	}
	benchmark::DoNotOptimize(t.numEntries);
	Qor_DeleteHashTable(&t);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void
StdWordInsert(benchmark::State &state)
{
    const auto &keys = WordKeys(size_t(state.range(0)));
    for (auto _ : state) {
	std::unordered_map<uintptr_t, void *> m;
	for (uintptr_t k : keys) {
	    m.try_emplace(k, &m);
	}
	benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void
QorWordLookup(benchmark::State &state)
{
    const auto &keys = WordKeys(size_t(state.range(0)));
    Qor_HashTable t;
    Qor_InitHashTable(&t, QOR_ONE_WORD_KEYS);
    int isNew;
    for (uintptr_t k : keys) {
	Qor_CreateHashEntry(&t, reinterpret_cast<void *>(k), &isNew);
    }
    // The shuffle is done before the loop, so its cost is not timed.
    const auto probes = Shuffled(keys);
    for (auto _ : state) {
	for (uintptr_t k : probes) {
	    benchmark::DoNotOptimize(Qor_FindHashEntry(&t, reinterpret_cast<void *>(k)));
	}
    }
    Qor_DeleteHashTable(&t);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void
StdWordLookup(benchmark::State &state)
{
    const auto &keys = WordKeys(size_t(state.range(0)));
    std::unordered_map<uintptr_t, void *> m;
    for (uintptr_t k : keys) {
	m.try_emplace(k, nullptr);
    }
    const auto probes = Shuffled(keys);
    for (auto _ : state) {
	for (uintptr_t k : probes) {
	    benchmark::DoNotOptimize(m.find(k));
	}
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Starts with an arrow because it is pasted after BENCHMARK(...) to continue the call chain. The
// three arguments arrive as state.range(0), and each size is timed separately for each of the
// eight functions.
#define SIZES ->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)

BENCHMARK(QorStringInsert) SIZES;
BENCHMARK(StdStringInsert) SIZES;
BENCHMARK(QorStringLookup) SIZES;
BENCHMARK(StdStringLookup) SIZES;
BENCHMARK(QorWordInsert) SIZES;
BENCHMARK(StdWordInsert) SIZES;
BENCHMARK(QorWordLookup) SIZES;
BENCHMARK(StdWordLookup) SIZES;

} // namespace

BENCHMARK_MAIN();
