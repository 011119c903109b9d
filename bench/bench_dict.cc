// Dictionary put and get of 100,000 keys in one dictionary value, measured
// beside std::unordered_map holding the same keys and values in the same run.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Times filling and probing a dictionary object and a std::unordered_map from one shared data set.
// TheData builds the keys, probe keys, values and probe order on first use, ahead of the timed
// loop, and all four benchmarks take their input from it. The put benchmarks build and release a
// whole container in each pass. The get benchmarks fill theirs beforehand and time only the
// lookups, in the same shuffled order.
constexpr int kKeys = 100000;

std::string
KeyText(int i)
{
    // Keys are distinct: i = 2 gives "key15838". The largest product, 99999 * 7919 = 791892081,
    // fits in a 32-bit int; a kKeys above about 271000 would overflow it.
    return "key" + std::to_string(i * 7919);
}

// Keys as a script holds them: string values with their text made. The
// probe keys are other records with equal text, as literals of a later
// command would be.
struct Data {
    std::vector<ObjRef> keys, probes, values;
    std::vector<std::string> texts;
    std::vector<int> order;

    Data() {
	for (int i = 0; i < kKeys; i++) {
	    std::string t = KeyText(i);
	    texts.push_back(t);
	    keys.emplace_back(Qor_NewStringObj(t.data(), (int) t.size()));
	    probes.emplace_back(Qor_NewStringObj(t.data(), (int) t.size()));
	    values.emplace_back(Qor_NewIntObj(i));
	    order.push_back(i);
	}
	// The fixed seed repeats the same probe order from run to run, and shuffling keeps the lookups
	// from following insertion order.
	std::mt19937 rng(4242);
	std::shuffle(order.begin(), order.end(), rng);
    }
};

Data &
TheData()
{
    static Data data;
    return data;
}

void
QorDictPut(benchmark::State &state)
{
    Data &d = TheData();
    for (auto _ : state) {
	Qor_Obj *dict = Qor_NewDictObj();
	Qor_IncrRefCount(dict);
	for (int i = 0; i < kKeys; i++) {
	    Qor_DictObjPut(nullptr, dict, d.keys[i].get(), d.values[i].get());
	}
	benchmark::DoNotOptimize(dict);
	// Dropping the reference inside the loop counts the release in the measured time, as the map's
	// destructor is counted in StdMapPut.
	Qor_DecrRefCount(dict);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(QorDictPut)->Unit(benchmark::kMillisecond);

void
StdMapPut(benchmark::State &state)
{
    Data &d = TheData();
    for (auto _ : state) {
	std::unordered_map<std::string, Qor_Obj *> map;
	for (int i = 0; i < kKeys; i++) {
	    map[d.texts[i]] = d.values[i].get();
	}
	benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(StdMapPut)->Unit(benchmark::kMillisecond);

void
QorDictGet(benchmark::State &state)
{
    Data &d = TheData();
    ObjRef dict(Qor_NewDictObj());
    for (int i = 0; i < kKeys; i++) {
	Qor_DictObjPut(nullptr, dict.get(), d.keys[i].get(), d.values[i].get());
    }
    for (auto _ : state) {
	for (int i : d.order) {
	    Qor_Obj *v;
	    Qor_DictObjGet(nullptr, dict.get(), d.probes[i].get(), &v);
	    benchmark::DoNotOptimize(v);
	}
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(QorDictGet)->Unit(benchmark::kMillisecond);

void
StdMapGet(benchmark::State &state)
{
    Data &d = TheData();
    std::unordered_map<std::string, Qor_Obj *> map;
    for (int i = 0; i < kKeys; i++) {
	map[d.texts[i]] = d.values[i].get();
    }
    // Copied strings have their own storage, so a match has to compare text, as with the separate
    // probe records in QorDictGet.
    std::vector<std::string> probes(d.texts);
    for (auto _ : state) {
	for (int i : d.order) {
	    auto it = map.find(probes[i]);
	    benchmark::DoNotOptimize(it);
	}
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(StdMapGet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
