// format "%d %s %.3f" and scan of the same text, 1,000,000 times each, and
// binary format / binary scan of 1,000,000 32-bit integers, all through
// Qor_EvalObjv. format_peers.sh runs the same work in Python 3 and Lua 5.4
// beside it; BM_Snprintf is the host printf doing the formatting alone.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int kCalls = 1000000;

struct Words {
    std::vector<Qor_Obj *> v;
    explicit Words(std::initializer_list<Qor_Obj *> words) : v(words) {
	for (Qor_Obj *w : v) {
	    Qor_IncrRefCount(w);
	}
    }
    ~Words() {
	for (Qor_Obj *w : v) {
	    Qor_DecrRefCount(w);
	}
    }
};

Qor_Obj *S(const char *s) { return Qor_NewStringObj(s, -1); }

void BM_Format(benchmark::State &state) {
    Qor_Interp *interp = Qor_CreateInterp();
    Words w({S("format"), S("%d %s %.3f"), Qor_NewIntObj(0), S("hello"),
	    Qor_NewDoubleObj(3.14159)});
    for (auto _ : state) {
	for (int i = 0; i < kCalls; i++) {
	    if (Qor_EvalObjv(interp, 5, w.v.data(), 0) != QOR_OK) {
		state.SkipWithError("format failed");
		break;
	    }
	}
    }
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_Format)->Unit(benchmark::kMillisecond);

// The same call with nothing to convert: what the command call costs.
void BM_FormatCallOnly(benchmark::State &state) {
    Qor_Interp *interp = Qor_CreateInterp();
    Words w({S("format"), S("x")});
    for (auto _ : state) {
	for (int i = 0; i < kCalls; i++) {
	    Qor_EvalObjv(interp, 2, w.v.data(), 0);
	}
    }
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_FormatCallOnly)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State &state) {
    Qor_Interp *interp = Qor_CreateInterp();
    Words w({S("scan"), S("12345 hello 3.142"), S("%d %s %f")});
    for (auto _ : state) {
	for (int i = 0; i < kCalls; i++) {
	    if (Qor_EvalObjv(interp, 3, w.v.data(), 0) != QOR_OK) {
		state.SkipWithError("scan failed");
		break;
	    }
	}
    }
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// The C library doing only the formatting, for scale.
void BM_Snprintf(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
	for (int i = 0; i < kCalls; i++) {
	    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%d %s %.3f",
		    i, "hello", 3.14159));
	}
    }
}
BENCHMARK(BM_Snprintf)->Unit(benchmark::kMillisecond);

Qor_Obj *RandomIntList() {
    std::mt19937 rng(42);
    std::vector<Qor_Obj *> elems(kCalls);
    for (Qor_Obj *&e : elems) {
	e = Qor_NewIntObj((int32_t) rng());
    }
    return Qor_NewListObj(kCalls, elems.data());
}

void BM_BinaryFormat(benchmark::State &state) {
    Qor_Interp *interp = Qor_CreateInterp();
    Words w({S("binary"), S("format"), S("i*"), RandomIntList()});
    for (auto _ : state) {
	if (Qor_EvalObjv(interp, 4, w.v.data(), 0) != QOR_OK) {
	    state.SkipWithError("binary format failed");
	}
    }
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_BinaryFormat)->Unit(benchmark::kMillisecond);

void BM_BinaryScan(benchmark::State &state) {
    Qor_Interp *interp = Qor_CreateInterp();
    Words f({S("binary"), S("format"), S("i*"), RandomIntList()});
    Qor_EvalObjv(interp, 4, f.v.data(), 0);
    Words w({S("binary"), S("scan"), Qor_GetObjResult(interp), S("i*"),
	    S("values")});
    for (auto _ : state) {
	if (Qor_EvalObjv(interp, 5, w.v.data(), 0) != QOR_OK) {
	    state.SkipWithError("binary scan failed");
	}
    }
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_BinaryScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
