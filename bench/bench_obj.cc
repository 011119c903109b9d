// Value records: allocation churn and number/string conversions, each
// beside its host-library peer in the same run.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

// Each benchmark has peers doing the same job through malloc and free, to_chars, snprintf, strtol
// or strtod, so a ratio can be read from one run. The loops that create objects take a reference
// on each new one and drop it before the pass ends, so creation and release are both in the time.
// The loops that read numbers from text keep one object alive and clear its cached internal form
// on each pass, since otherwise they would time the cache.
void BM_ObjNewDecr(benchmark::State &state)
{
    for (auto _ : state) {
	Qor_Obj *objPtr = Qor_NewObj();
	Qor_IncrRefCount(objPtr);
	benchmark::DoNotOptimize(objPtr);
	Qor_DecrRefCount(objPtr);
    }
}
BENCHMARK(BM_ObjNewDecr);

void BM_PeerMallocFree(benchmark::State &state)
{
    for (auto _ : state) {
	void *p = std::malloc(sizeof(Qor_Obj));
	benchmark::DoNotOptimize(p);
	std::free(p);
    }
}
BENCHMARK(BM_PeerMallocFree);

/* A batch live at once, so neither side just recycles one block. */
void BM_ObjBatch(benchmark::State &state)
{
    Qor_Obj *objs[256];
    for (auto _ : state) {
	for (Qor_Obj *&o : objs) {
	    o = Qor_NewObj();
	    Qor_IncrRefCount(o);
	}
	benchmark::ClobberMemory();
	for (Qor_Obj *o : objs) {
	    Qor_DecrRefCount(o);
	}
    }
    // One iteration handles 256 objects, so the item rate is per object and can be set beside the
    // single-object loop of BM_ObjNewDecr.
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ObjBatch);

void BM_PeerMallocBatch(benchmark::State &state)
{
    void *blocks[256];
    for (auto _ : state) {
	for (void *&b : blocks) {
	    b = std::malloc(sizeof(Qor_Obj));
	}
	benchmark::ClobberMemory();
	for (void *b : blocks) {
	    std::free(b);
	}
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PeerMallocBatch);

/* ---------------------------------------------------------------------- */

void BM_IntToString(benchmark::State &state)
{
    int i = -123456789;
    for (auto _ : state) {
	// A new object with a new value on each pass, so no string made for an earlier pass can be
	// reused.
	Qor_Obj *objPtr = Qor_NewIntObj(i++);
	Qor_IncrRefCount(objPtr);
	benchmark::DoNotOptimize(Qor_GetString(objPtr));
	Qor_DecrRefCount(objPtr);
    }
}
BENCHMARK(BM_IntToString);

void BM_PeerIntToChars(benchmark::State &state)
{
    int i = -123456789;
    char buf[16];
    for (auto _ : state) {
	auto res = std::to_chars(buf, buf + sizeof(buf), i++);
	benchmark::DoNotOptimize(res.ptr);
    }
}
BENCHMARK(BM_PeerIntToChars);

void BM_PeerIntSnprintf(benchmark::State &state)
{
    int i = -123456789;
    // The longest 32-bit int, -2147483648, takes 11 characters, so 16 bytes also hold the
    // terminator.
    char buf[16];
    for (auto _ : state) {
	benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), "%d", i++));
    }
}
BENCHMARK(BM_PeerIntSnprintf);

void BM_IntFromString(benchmark::State &state)
{
    Qor_Obj *objPtr = Qor_NewStringObj("-123456789", -1);
    Qor_IncrRefCount(objPtr);
    int value = 0;
    for (auto _ : state) {
	// Drops the integer kept from the previous pass but leaves the text, so the next call has to
	// parse the digits again.
	QorFreeIntRep(objPtr);
	Qor_GetIntFromObj(nullptr, objPtr, &value);
	benchmark::DoNotOptimize(value);
    }
    Qor_DecrRefCount(objPtr);
}
BENCHMARK(BM_IntFromString);

void BM_PeerStrtol(benchmark::State &state)
{
    const char *text = "-123456789";
    for (auto _ : state) {
	benchmark::DoNotOptimize(std::strtol(text, nullptr, 0));
	benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerStrtol);

/* ---------------------------------------------------------------------- */

void BM_DoubleToString(benchmark::State &state)
{
    double d = 0.1;
    for (auto _ : state) {
	Qor_Obj *objPtr = Qor_NewDoubleObj(d);
	// Adding a third fills out the digits: after 0.1 comes 0.4333..., which is far longer to
	// print.
	d += 1.0 / 3;
	Qor_IncrRefCount(objPtr);
	benchmark::DoNotOptimize(Qor_GetString(objPtr));
	Qor_DecrRefCount(objPtr);
    }
}
BENCHMARK(BM_DoubleToString);

void BM_PeerDoubleToChars(benchmark::State &state)
{
    double d = 0.1;
    char buf[32];
    for (auto _ : state) {
	// With no precision given, to_chars writes the shortest text that reads back as the same
	// double, at most 24 characters.
	auto res = std::to_chars(buf, buf + sizeof(buf), d);
	d += 1.0 / 3;
	benchmark::DoNotOptimize(res.ptr);
    }
}
BENCHMARK(BM_PeerDoubleToChars);

void BM_PeerDoubleSnprintf(benchmark::State &state)
{
    double d = 0.1;
    char buf[32];
    for (auto _ : state) {
	// Seventeen significant digits bring back any double exactly but are often longer than needed:
	// 0.1 prints as 0.10000000000000001.
	benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), "%.17g", d));
	d += 1.0 / 3;
    }
}
BENCHMARK(BM_PeerDoubleSnprintf);

void BM_DoubleFromString(benchmark::State &state)
{
    Qor_Obj *objPtr = Qor_NewStringObj("12345.678901", -1);
    Qor_IncrRefCount(objPtr);
    double value = 0;
    for (auto _ : state) {
	QorFreeIntRep(objPtr);
	Qor_GetDoubleFromObj(nullptr, objPtr, &value);
	benchmark::DoNotOptimize(value);
    }
    Qor_DecrRefCount(objPtr);
}
BENCHMARK(BM_DoubleFromString);

void BM_PeerStrtod(benchmark::State &state)
{
    const char *text = "12345.678901";
    for (auto _ : state) {
	benchmark::DoNotOptimize(std::strtod(text, nullptr));
	benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerStrtod);

}  // namespace

BENCHMARK_MAIN();
