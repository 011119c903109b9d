// Loop and branch commands at script level: foreach summing a list, lmap
// copying it, switch dispatching on its elements, and a while counter.
// Each benchmark does kIterations iterations; bench/loops_peers.py runs
// this program beside the same work in Python and Lua and prints ratios.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kIterations = 1000000;

struct Script {
    Qor_Interp *interp;
    explicit Script(const char *setup) : interp(Qor_CreateInterp()) {
	Qor_SetVar2Ex(interp, "n", nullptr, Qor_NewIntObj(kIterations), 0);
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
	state.SetItemsProcessed(state.iterations() * kIterations);
    }
};

/* A list of kIterations small integers, built without list commands. */
const char *kMakeList =
	"set l {}; foreach d {0 1 2 3 4 5 6 7 8 9} {append l \"$d \"};"
	"set l10 $l; set l {}; foreach a $l10 {foreach b $l10 {foreach c $l10 {"
	"foreach e $l10 {foreach f $l10 {foreach g $l10 {append l \"$g \"}}}}}};"
	"set l [concat $l]";

void BM_ForeachSum(benchmark::State &state)
{
    Script s(kMakeList);
    s.Run(state, "set s 0; foreach x $l {incr s $x}");
}
BENCHMARK(BM_ForeachSum)->Unit(benchmark::kMillisecond);

void BM_LmapCopy(benchmark::State &state)
{
    Script s(kMakeList);
    s.Run(state, "set m [lmap x $l {set x}]");
}
BENCHMARK(BM_LmapCopy)->Unit(benchmark::kMillisecond);

void BM_SwitchDispatch(benchmark::State &state)
{
    Script s(kMakeList);
    s.Run(state, "foreach x $l {switch $x {1 {incr a} 2 {incr b} default {incr c}}}");
}
BENCHMARK(BM_SwitchDispatch)->Unit(benchmark::kMillisecond);

void BM_WhileCount(benchmark::State &state)
{
    Script s("set i 0");
    s.Run(state, "set i 0; while {$i < $n} {incr i}");
}
BENCHMARK(BM_WhileCount)->Unit(benchmark::kMillisecond);

/* The same work inside a procedure body, where variables are locals. */
void BM_ForeachSumProc(benchmark::State &state)
{
    Script s(kMakeList);
    s.Run(state, "proc f {l} {set s 0; foreach x $l {incr s $x}; set s}; f $l");
}
BENCHMARK(BM_ForeachSumProc)->Unit(benchmark::kMillisecond);

void BM_WhileCountProc(benchmark::State &state)
{
    Script s("set i 0");
    s.Run(state, "proc g {n} {set i 0; while {$i < $n} {incr i}}; g $n");
}
BENCHMARK(BM_WhileCountProc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
