// Procedure calls at script level: a procedure of two arguments returning
// one of them, and the same body run as a lambda through apply, each called
// once per element of a list of kIterations integers; then the same number
// of calls written out 1000 to a procedure body (no loop in between).
// bench/proc_peers.py runs this program beside the same work in Python and
// Lua and prints ratios.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <string>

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

/* 1000 calls per body, the body run kIterations / 1000 times. */
void BM_ProcCallUnrolled(benchmark::State &state)
{
    Script s(kSetup);
    std::string body = "proc run {} {";
    for (int i = 0; i < 1000; i++) {
	body += "second 1 2\n";
    }
    body += "}; set l1000 [lrange $l 0 999]";
    if (Qor_Eval(s.interp, body.c_str()) != QOR_OK) {
	state.SkipWithError(Qor_GetString(Qor_GetObjResult(s.interp)));
	return;
    }
    s.Run(state, "foreach x $l1000 run");
}
BENCHMARK(BM_ProcCallUnrolled)->Unit(benchmark::kMillisecond);

/* The loop alone, to read the call cost off the figures above. */
void BM_LoopOnly(benchmark::State &state)
{
    Script s(kSetup);
    s.Run(state, "foreach x $l {set y 1}");
}
BENCHMARK(BM_LoopOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
