// The compiler and the engine, each beside a peer measured in the same run:
// compiling scripts of 250 KB to 4 MB (time per byte must stay flat), 1 MB
// of it beside luac5.4 -p on a Lua file of the same size; the instruction loop on a hand-built unit (with the allocator blocks it
// takes per instruction, which must be zero); and a 2-argument procedure
// called in a loop against the same loop in Python 3 and Lua 5.4.
#include "qorCompile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

namespace {

long AllocatorBlocksTaken()
{
    long total = 0;
    for (int bucket = 0; bucket <= 10; bucket++) {
	QorAllocStats stats;
	QorGetAllocStats(0, bucket, &stats);
	total += stats.numRemoves;
    }
    return total;
}

/* About size bytes of ordinary commands: calls, nested calls, variables. */
std::string MegabyteScript(int *linesPtr, size_t size = 1000000)
{
    std::string s;
    int lines = 0;
    while (s.size() < size) {
	s += "set v" + std::to_string(lines % 97) + " [list $a " + std::to_string(lines)
		+ " {braced word} \"quoted $b\"]\n";
	lines++;
    }
    *linesPtr = lines;
    return s;
}

std::string MegabyteLua(int lines)
{
    std::string s = "local a, b = 1, 2\nlocal t = {}\n";
    for (int i = 0; i < lines; i++) {
	s += "t[" + std::to_string(i % 97) + "] = {a, " + std::to_string(i)
		+ ", \"braced word\", \"quoted \" .. b}\n";
    }
    return s;
}

/* The argument is the script size; time per byte stays flat (linear). */
void BM_CompileScript(benchmark::State &state)
{
    Qor_Interp *interp = Qor_CreateInterp();
    int lines;
    std::string script = MegabyteScript(&lines, (size_t) state.range(0));
    for (auto _ : state) {
	Qor_Obj *objPtr = Qor_NewStringObj(script.data(), (int) script.size());
	Qor_IncrRefCount(objPtr);
	benchmark::DoNotOptimize(QorCompileObj(interp, objPtr, nullptr, 0));
	Qor_DecrRefCount(objPtr);
    }
    state.counters["lines/s"] = benchmark::Counter((double) lines * state.iterations(),
	    benchmark::Counter::kIsRate);
    state.counters["bytes"] = (double) script.size();
    state.counters["ns/byte"] = benchmark::Counter((double) script.size() * state.iterations(),
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_CompileScript)->Arg(250000)->Arg(1000000)->Arg(4000000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Luac1MB(benchmark::State &state)
{
    int lines;
    MegabyteScript(&lines);
    std::string lua = MegabyteLua(lines);
    char path[] = "/tmp/qor_bench_luaXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, lua.data(), lua.size()) != (ssize_t) lua.size()) {
	state.SkipWithError("cannot write the Lua file");
	return;
    }
    close(fd);
    std::string cmd = std::string("luac5.4 -p ") + path;
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
	if (std::system(cmd.c_str()) != 0) {
	    state.SkipWithError("luac5.4 failed");
	    break;
	}
    }
    getrusage(RUSAGE_CHILDREN, &after);
    state.counters["child_cpu_ms"] = (1000.0 * (double) (after.ru_utime.tv_sec
	    - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec)
	    + 1e-3 * (double) (after.ru_utime.tv_usec - before.ru_utime.tv_usec
		    + after.ru_stime.tv_usec - before.ru_stime.tv_usec))
	    / (double) state.iterations();
    state.counters["lines/s"] = benchmark::Counter((double) lines * state.iterations(),
	    benchmark::Counter::kIsRate);
    state.counters["bytes"] = (double) lua.size();
    unlink(path);
}
BENCHMARK(BM_Luac1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

/*
 * for {i = 0} {i < N} {i++} {s += i} as a unit over two compiled locals:
 *   L: loadScalar1 s; loadScalar1 i; add; storeScalar1 s; pop;
 *      incrScalar1Imm i 1; push N; lt; jumpTrue1 L; push ""; done
 * Nine instructions per iteration.
 */
void BM_InstructionLoop(benchmark::State &state)
{
    const int n = 1000000;
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_CallFrame frame;
    Qor_PushCallFrame(interp, &frame, nullptr, CF_PROC);
    Var locals[2] = {};
    CallFrame *framePtr = AsFrame(&frame);
    framePtr->compiledLocals = locals;
    framePtr->numCompiledLocals = 2;
    Qor_Obj *codeObj = Qor_NewStringObj("loop", -1);
    Qor_IncrRefCount(codeObj);
    static CompileEnv env;
    QorInitCompileEnv(interp, &env, "loop", 4, nullptr, 0);
    std::string limit = std::to_string(n);
    int top = QorCurrentOffset(&env);
    QorEmitInstInt1(INST_LOAD_SCALAR1, 0, &env);
    QorEmitInstInt1(INST_LOAD_SCALAR1, 1, &env);
    QorEmitOpcode(INST_ADD, &env);
    QorEmitInstInt1(INST_STORE_SCALAR1, 0, &env);
    QorEmitOpcode(INST_POP, &env);
    QorEmitInstInt1Int1(INST_INCR_SCALAR1_IMM, 1, 1, &env);
    QorPushLiteral(&env, limit.data(), (int) limit.size());
    QorEmitOpcode(INST_LT, &env);
    QorEmitBackwardJump(&env, QOR_TRUE_JUMP, top);
    QorPushLiteral(&env, "", 0);
    QorEmitOpcode(INST_DONE, &env);
    ByteCode *codePtr = QorInitByteCodeObj(codeObj, &qorByteCodeType, &env);
    QorFreeCompileEnv(&env);
    long blocks = 0;
    long runs = 0;
    for (auto _ : state) {
	for (Var &v : locals) {
	    if (v.value.valueObj != nullptr) {
		Qor_DecrRefCount(v.value.valueObj);
	    }
	    v.value.valueObj = Qor_NewIntObj(0);
	    Qor_IncrRefCount(v.value.valueObj);
	}
	long before = AllocatorBlocksTaken();
	if (QorExecuteByteCode(interp, codePtr) != QOR_OK) {
	    state.SkipWithError(Qor_GetString(Qor_GetObjResult(interp)));
	    break;
	}
	blocks += AllocatorBlocksTaken() - before;
	runs++;
    }
    Qor_Obj *sum = locals[0].value.valueObj;
    if (std::string(Qor_GetString(sum)) != "499999500000") {
	state.SkipWithError("wrong sum");
    }
    double instructions = 9.0 * n * (double) state.iterations();
    state.counters["ns/inst"] = benchmark::Counter(instructions,
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["blocks/inst"] = runs ? (double) blocks / (9.0 * n * (double) runs) : 0;
    for (Var &v : locals) {
	if (v.value.valueObj != nullptr) {
	    Qor_DecrRefCount(v.value.valueObj);
	    v.value.valueObj = nullptr;
	}
    }
    framePtr->compiledLocals = nullptr;
    framePtr->numCompiledLocals = 0;
    Qor_PopCallFrame(interp);
    Qor_DecrRefCount(codeObj);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_InstructionLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The peer of the loop above: the same work in a plain C++ loop. */
void BM_InstructionLoopNative(benchmark::State &state)
{
    const int n = 1000000;
    for (auto _ : state) {
	volatile long s = 0;
	for (long i = 0; i < n; i++) {
	    s = s + i;
	}
	benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_InstructionLoopNative)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kCalls = 1000000;

void BM_ProcCallQor(benchmark::State &state)
{
    Qor_Interp *interp = Qor_CreateInterp();
    const char *setup = "proc add {a b} {return [expr {$a + $b}]}";
    if (Qor_Eval(interp, setup) != QOR_OK) {
	state.SkipWithError(Qor_GetString(Qor_GetObjResult(interp)));
	return;
    }
    /* In a procedure, like the peers' main(): the loop's variables are locals. */
    std::string loop = "proc main {} {set s 0; for {set i 0} {$i < "
	    + std::to_string(kCalls) + "} {incr i} {set s [add $s $i]}; set s}; main";
    Qor_Obj *loopObj = Qor_NewStringObj(loop.data(), (int) loop.size());
    Qor_IncrRefCount(loopObj);
    for (auto _ : state) {
	if (Qor_EvalObjEx(interp, loopObj, 0) != QOR_OK) {
	    state.SkipWithError(Qor_GetString(Qor_GetObjResult(interp)));
	    break;
	}
    }
    state.counters["calls/s"] = benchmark::Counter((double) kCalls * state.iterations(),
	    benchmark::Counter::kIsRate);
    Qor_DecrRefCount(loopObj);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_ProcCallQor)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Runs a peer interpreter on a script; the time is the process's. */
void PeerRun(benchmark::State &state, const char *program, const std::string &src,
	const char *suffix)
{
    std::string path = std::string("/tmp/qor_bench_call") + suffix;
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
	state.SkipWithError("cannot write the peer script");
	return;
    }
    std::fputs(src.c_str(), f);
    std::fclose(f);
    std::string cmd = std::string(program) + " " + path + " >/dev/null";
    /* On a loaded machine wall time says little: the child's CPU time too. */
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
	if (std::system(cmd.c_str()) != 0) {
	    state.SkipWithError("peer failed");
	    break;
	}
    }
    getrusage(RUSAGE_CHILDREN, &after);
    double cpu = (double) (after.ru_utime.tv_sec - before.ru_utime.tv_sec)
	    + (double) (after.ru_stime.tv_sec - before.ru_stime.tv_sec)
	    + 1e-6 * (double) (after.ru_utime.tv_usec - before.ru_utime.tv_usec
		    + after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    state.counters["child_cpu_ms"] = 1000.0 * cpu / (double) state.iterations();
    state.counters["calls/s"] = benchmark::Counter((double) kCalls * state.iterations(),
	    benchmark::Counter::kIsRate);
    std::remove(path.c_str());
}

void BM_ProcCallPython(benchmark::State &state)
{
    PeerRun(state, "python3", "def add(a, b):\n    return a + b\n"
	    "def main():\n    s = 0\n    i = 0\n    while i < " + std::to_string(kCalls)
	    + ":\n        s = add(s, i)\n        i += 1\n    print(s)\nmain()\n", ".py");
}
BENCHMARK(BM_ProcCallPython)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcCallLua(benchmark::State &state)
{
    PeerRun(state, "lua5.4", "local function add(a, b) return a + b end\n"
	    "local s = 0\nlocal i = 0\nwhile i < " + std::to_string(kCalls)
	    + " do s = add(s, i); i = i + 1 end\nprint(s)\n", ".lua");
}
BENCHMARK(BM_ProcCallLua)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
