// Expressions at script level: a loop of integer and floating arithmetic,
// factorial of 2000 and 3**100000 with big integers, and the C-level cost
// of Qor_ExprObj on a cached expression. bench/bench_expr_peers.sh runs
// this program beside the same work in Python and Lua and prints ratios.
#include "qorInt.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kLoopIterations = 1000000;

struct Script {
    Qor_Interp *interp;
    explicit Script(const char *setup) : interp(Qor_CreateInterp()) {
	Qor_SetVar2Ex(interp, "n", nullptr, Qor_NewIntObj(kLoopIterations), 0);
	if (Qor_Eval(interp, setup) != QOR_OK) {
	    Qor_Panic("setup failed: %s", Qor_GetString(Qor_GetObjResult(interp)));
	}
    }
    ~Script() { Qor_DeleteInterp(interp); }
    void Run(benchmark::State &state, const char *script) {
	Qor_Obj *scriptPtr = Qor_NewStringObj(script, -1);
	Qor_IncrRefCount(scriptPtr);
	for (auto _ : state) {
	    if (Qor_EvalObjEx(interp, scriptPtr, 0) != QOR_OK) {
		state.SkipWithError(Qor_GetString(Qor_GetObjResult(interp)));
		break;
	    }
	}
	Qor_DecrRefCount(scriptPtr);
    }
};

/* Six integer and three floating operations per iteration. */
const char *kArith =
	"proc arith {n} {"
	"  set s 0; set f 0.0; set i 0;"
	"  while {$i < $n} {"
	"    set s [expr {($s + $i * 3) % 1000003}];"
	"    set f [expr {$f * 0.5 + $i / 4.0}];"
	"    incr i"
	"  };"
	"  list $s $f"
	"}";

void BM_ArithLoop(benchmark::State &state)
{
    Script s(kArith);
    s.Run(state, "arith $n");
    state.SetItemsProcessed(state.iterations() * kLoopIterations);
}
BENCHMARK(BM_ArithLoop)->Unit(benchmark::kMillisecond);

void BM_Factorial2000(benchmark::State &state)
{
    Script s("proc fact {n} {set r 1; for {set i 2} {$i <= $n} {incr i} "
	    "{set r [expr {$r * $i}]}; return $r}");
    s.Run(state, "fact 2000");
}
BENCHMARK(BM_Factorial2000)->Unit(benchmark::kMillisecond);

void BM_Power3To100000(benchmark::State &state)
{
    /* Variables keep the power from being folded at compile time. */
    Script s("proc pow3 {b e} {expr {$b ** $e}}");
    s.Run(state, "pow3 3 100000");
}
BENCHMARK(BM_Power3To100000)->Unit(benchmark::kMillisecond);

/* One cached expression evaluated through the library call. */
void BM_ExprObjCached(benchmark::State &state)
{
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_SetVar2Ex(interp, "x", nullptr, Qor_NewIntObj(12345), 0);
    Qor_Obj *exprPtr = Qor_NewStringObj("($x * 7 + 3) % 1000 < 500", -1);
    Qor_IncrRefCount(exprPtr);
    for (auto _ : state) {
	Qor_Obj *resultPtr;
	if (Qor_ExprObj(interp, exprPtr, &resultPtr) != QOR_OK) {
	    state.SkipWithError(Qor_GetString(Qor_GetObjResult(interp)));
	    break;
	}
	Qor_DecrRefCount(resultPtr);
    }
    Qor_DecrRefCount(exprPtr);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_ExprObjCached);

}  // namespace

BENCHMARK_MAIN();
