// Regular expressions over a 10 MB text: regexp -all and regsub -all, beside
// the same work in Python's re, timed by a python3 child in the same run
// (its figure is reported as manual time).
#include "qor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Generates one fixed text and times two jobs on it, counting matches and replacing them. The Qor
// side goes through RunQor, which stores the text and pattern in variables that the script names.
// The Python side goes through RunPython, which writes the same text to a file and starts one
// child per iteration. Those benchmarks must be registered with UseManualTime, because the child's
// start-up and file reading are not part of the seconds it prints.
const std::string &Text()
{
    static const std::string text = [] {
	std::string t;
	const char *words[] = {"alpha", "beta", "gamma", "delta42", "epsilon",
		"zeta7", "eta", "theta"};
	unsigned x = 12345;
	while (t.size() < 10 * 1000 * 1000) {
	    // Unsigned arithmetic wraps on overflow, so the sequence repeats exactly from run to run.
	    // The word is picked from higher bits because the lowest bits of such a generator repeat
	    // after short cycles.
	    x = x * 1103515245u + 12345u;
	    t += words[(x >> 16) % 8];
	    t += ((x >> 8) % 13 == 0) ? '\n' : ' ';
	}
	return t;
    }();
    return text;
}

const char *const kPattern = "[a-z]+[0-9]+";

void RunQor(benchmark::State &state, const char *script)
{
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_Obj *text = Qor_NewStringObj(Text().data(), (int) Text().size());
    Qor_SetVar2Ex(interp, "text", nullptr, text, 0);
    Qor_SetVar2Ex(interp, "pat", nullptr, Qor_NewStringObj(kPattern, -1), 0);
    Qor_Obj *code = Qor_NewStringObj(script, -1);
    Qor_IncrRefCount(code);
    for (auto _ : state) {
	if (Qor_EvalObjEx(interp, code, 0) != QOR_OK) {
	    state.SkipWithError(Qor_GetStringResult(interp));
	    break;
	}
    }
    Qor_DecrRefCount(code);
    Qor_DeleteInterp(interp);
}

void BM_QorRegexpAll(benchmark::State &state)
{
    RunQor(state, "regexp -all $pat $text");
}

void BM_QorRegsubAll(benchmark::State &state)
{
    RunQor(state, "regsub -all $pat $text <&>");
}

/* Runs the Python twin once per iteration; it prints its own seconds. */
void RunPython(benchmark::State &state, const char *op)
{
    std::string file = "/tmp/qor_bench_regexp.txt";
    if (FILE *f = std::fopen(file.c_str(), "wb")) {
	std::fwrite(Text().data(), 1, Text().size(), f);
	std::fclose(f);
    }
    // The shell gets the program in single quotes, so neither kPattern nor op may contain one;
    // kPattern also sits inside a double-quoted Python string.
    std::string cmd = std::string("python3 -c 'import re,time,sys\n"
	    "t=open(\"") + file + "\").read()\n"
	    "p=re.compile(r\"" + kPattern + "\")\n"
	    "s=time.perf_counter()\n" + op + "\n"
	    "print(time.perf_counter()-s)'";
    for (auto _ : state) {
	FILE *p = popen(cmd.c_str(), "r");
	double seconds = -1;
	if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) {
	    state.SkipWithError("python3 failed");
	}
	if (p != nullptr) {
	    pclose(p);
	}
	state.SetIterationTime(seconds);
    }
    std::remove(file.c_str());
}

void BM_PythonReFindall(benchmark::State &state)
{
    RunPython(state, "n=len(p.findall(t))");
}

void BM_PythonReSub(benchmark::State &state)
{
    // Here \g<0> stands for the whole match, as & does in the regsub script, so delta42 becomes
    // <delta42> on both sides.
    RunPython(state, "r=p.sub(r\"<\\g<0>>\", t)");
}

}  // namespace

BENCHMARK(BM_QorRegexpAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonReFindall)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QorRegsubAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonReSub)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
