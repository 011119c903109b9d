// Procedure calls at script level: a procedure of two arguments returning
// one of them, and the same body run as a lambda through apply, each called
// once per element of a list of kIterations integers. bench/proc_peers.py
// runs this program beside the same work in Python and Lua and prints ratios.
#include "qorInt.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kIterations = 1000000;

struct Script {
    Qor_Interp *interp;
    explicit Script(const char *setup) : interp(Qor_CreateInterp()) {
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

/* kIterations small integers, built with foreach and append only. */
const char *kSetup =
	"set l {}; foreach d {0 1 2 3 4 5 6 7 8 9} {append l \"$d \"};"
	"set l10 $l; set l {}; foreach a $l10 {foreach b $l10 {foreach c $l10 {"
	"foreach e $l10 {foreach f $l10 {foreach g $l10 {append l \"$g \"}}}}}};"
	"set l [concat $l];"
	"proc second {a b} {return $b};"
	"set lambda {{a b} {return $b}}";

void BM_ProcCall2Args(benchmark::State &state)
{
    Script s(kSetup);
    s.Run(state, "foreach x $l {second $x 1}");
}
BENCHMARK(BM_ProcCall2Args)->Unit(benchmark::kMillisecond);

void BM_ApplyCall2Args(benchmark::State &state)
{
    Script s(kSetup);
    s.Run(state, "foreach x $l {apply $lambda $x 1}");
}
BENCHMARK(BM_ApplyCall2Args)->Unit(benchmark::kMillisecond);

/* The loop alone, to read the call cost off the figures above. */
void BM_LoopOnly(benchmark::State &state)
{
    Script s(kSetup);
    s.Run(state, "foreach x $l {set y 1}");
}
BENCHMARK(BM_LoopOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
