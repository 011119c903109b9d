// Processes and file reading: `exec /bin/true` beside posix_spawn+waitpid
// of the same program, and `read` of a large binary file beside one C
// read() into a single buffer. bench_exec.sh adds Python's subprocess.run.

#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times process launching and large-file reading twice over, once through interpreter commands and
// once through the bare system calls, so that the gap between each pair is what the library adds.
// The process pair starts /bin/true and waits for it. The reading pair shares a single file in
// /tmp, which MakeBigFile must have put in place before either loop starts. Scripts and command
// words are built ahead of the loops, so their construction stays out of the timing.
extern char **environ;

namespace {

// Holds one reference on each word for its whole lifetime, so the same objects can be passed to
// Qor_EvalObjv on each iteration.
struct Words {
    std::vector<Qor_Obj *> objv;
    explicit Words(std::initializer_list<const char *> words) {
	for (const char *w : words) {
	    Qor_Obj *o = Qor_NewStringObj(w, -1);
	    Qor_IncrRefCount(o);
	    objv.push_back(o);
	}
    }
    ~Words() {
	for (Qor_Obj *o : objv) {
	    Qor_DecrRefCount(o);
	}
    }
};

void BM_QorExecTrue(benchmark::State &state) {
    Qor_Interp *interp = Qor_CreateInterp();
    Words cmd({"exec", "/bin/true"});
    for (auto _ : state) {
	if (Qor_EvalObjv(interp, (int) cmd.objv.size(), cmd.objv.data(), 0) != QOR_OK) {
	    state.SkipWithError(Qor_GetStringResult(interp));
	    break;
	}
    }
    Qor_DeleteInterp(interp);
}
// The fixed count makes both process benchmarks launch the same number of children.
BENCHMARK(BM_QorExecTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnTrue(benchmark::State &state) {
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    for (auto _ : state) {
	pid_t pid;
	if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
	    state.SkipWithError("posix_spawn failed");
	    break;
	}
	int status;
	// Waiting here puts the child's whole life inside the iteration and reaps it, so that zombies
	// don't pile up over 1000 launches.
	waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawnTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

const char *const bigFile = "/tmp/qor-bench-100mb.bin";
const std::size_t bigSize = 100u << 20;

void MakeBigFile() {
    struct stat st;
    // A file of exactly the right size is kept between runs; any other size, such as one left by
    // an interrupted write, is written again.
    if (stat(bigFile, &st) == 0 && (std::size_t) st.st_size == bigSize) {
	return;
    }
    FILE *f = std::fopen(bigFile, "wb");
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); i++) {
	chunk[i] = (char) (i * 131 + 7);
    }
    // bigSize is 100 chunks of 1 MiB, so the loop stops exactly on it. A chunk size that didn't
    // divide it would overshoot, and the size test above would then fail on each run.
    for (std::size_t n = 0; n < bigSize; n += chunk.size()) {
	std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
}

void BM_QorReadBinary100MB(benchmark::State &state) {
    MakeBigFile();
    Qor_Interp *interp = Qor_CreateInterp();
    std::string script = std::string("set f [open ") + bigFile
	    + " rb]; set d [read $f]; close $f; string length $d";
    Qor_Obj *scriptObj = Qor_NewStringObj(script.c_str(), -1);
    Qor_IncrRefCount(scriptObj);
    for (auto _ : state) {
	if (Qor_EvalObjEx(interp, scriptObj, 0) != QOR_OK) {
	    state.SkipWithError(Qor_GetStringResult(interp));
	    break;
	}
	// Without this, d would still hold the last 100 MB value while the next read builds a new one.
	Qor_UnsetVar(interp, "d", 0);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bigSize);
    Qor_DecrRefCount(scriptObj);
    Qor_DeleteInterp(interp);
}
BENCHMARK(BM_QorReadBinary100MB)->Unit(benchmark::kMillisecond);

void BM_CReadOneBuffer100MB(benchmark::State &state) {
    MakeBigFile();
    for (auto _ : state) {
	int fd = open(bigFile, O_RDONLY | O_CLOEXEC);
	struct stat st;
	fstat(fd, &st);
	char *buf = static_cast<char *>(std::malloc((std::size_t) st.st_size));
	std::size_t got = 0;
	// read() may return less than was asked, so the loop continues from got; end of file or an
	// error ends it early.
	while (got < (std::size_t) st.st_size) {
	    ssize_t n = read(fd, buf + got, (std::size_t) st.st_size - got);
	    if (n <= 0) {
		break;
	    }
	    got += (std::size_t) n;
	}
	benchmark::DoNotOptimize(buf);
	std::free(buf);
	close(fd);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bigSize);
}
BENCHMARK(BM_CReadOneBuffer100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
