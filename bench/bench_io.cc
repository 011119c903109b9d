// Channel throughput on a real file: 100 MB through a channel, binary and
// translated (lf, crlf; utf-8, iso8859-1), beside read/write and
// fread/fwrite in the same run; line reads with Qor_GetsObj beside C
// getline and Python's (and Lua's) line loops; allocations per line.

#include "qorIO.h"
#include "qorTimerInt.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Measures how fast channels move bytes, decoded text and lines, with stdio, raw system calls and
// other interpreters as yardsticks. F() owns the input files: main calls it before any benchmark
// runs, and its static object deletes them at exit. Each iteration opens its channel with OpenChan
// and ends it with CloseChan, so both costs are timed. The write benchmarks take their data from
// Block, which caches the start of an input file, and the line benchmarks take the difference of
// two AllocCount readings to get allocations per line.
constexpr size_t FILE_BYTES = 100u * 1024 * 1024;
// The channel, fread and raw read loops all ask for this much per call, so their figures can be
// compared.
constexpr int CHUNK = 64 * 1024;

// An unset or empty TMPDIR falls back to /tmp. The process id keeps simultaneous runs apart:
// process 4242 asking for "bin" gets /tmp/qorbench-io-4242-bin.
std::string TmpPath(const char *name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qorbench-io-"
	    + std::to_string(getpid()) + "-" + name;
}

// Creates five input files on construction and removes them on destruction. Four hold about 100 MB
// each; the fifth holds a million lines.
struct Files {
    std::string binary, utf8lf, utf8crlf, latin1, lines;
    size_t lineCount = 0;
    Files()
    {
	// Must come before the first channel is opened: the benchmarks work without an interpreter, so
	// nothing else in this program sets the library up.
	QorInitSubsystems();
	binary = TmpPath("bin");
	utf8lf = TmpPath("utf8lf");
	utf8crlf = TmpPath("utf8crlf");
	latin1 = TmpPath("latin1");
	lines = TmpPath("lines");
	std::string words = "the quick brown fox jumps over the lazy dog ";
	auto make = [&](const std::string &path, const std::string &extra,
		const char *eol) {
	    FILE *f = std::fopen(path.c_str(), "wb");
	    std::string block;
	    // Lines take 10 to 39 characters of words, then extra and the line end, so line ends don't
	    // fall at a regular distance. The block stops growing once it reaches 1 MiB.
	    for (int i = 0; block.size() < (1 << 20); i++) {
		block += words.substr(0, 10 + i % 30) + extra + eol;
	    }
	    // Only whole blocks are written, so the file ends with a complete line and may pass
	    // FILE_BYTES by less than one block.
	    for (size_t n = 0; n < FILE_BYTES; n += block.size()) {
		std::fwrite(block.data(), 1, block.size(), f);
	    }
	    std::fclose(f);
	};
	// 0xFE never occurs in UTF-8, so this file is meant for binary reading only.
	make(binary, "\x01\xFE\x80", "\n");
	// The extra bytes are one two-byte and one three-byte UTF-8 character, so every line mixes
	// ASCII with multibyte text.
	make(utf8lf, "\xC3\xA9\xE3\x81\x82", "\n");
	make(utf8crlf, "\xC3\xA9\xE3\x81\x82", "\r\n");
	make(latin1, "\xE9\xFC", "\n");
	FILE *f = std::fopen(lines.c_str(), "wb");
	for (int i = 0; i < 1000000; i++) {
	    std::fprintf(f, "line %d of the file %s\n", i, words.c_str() + i % 20);
	}
	std::fclose(f);
	// ScriptLines needs this count, because the child interpreters don't report how many lines
	// they read.
	lineCount = 1000000;
    }
    ~Files()
    {
	for (const std::string *p : {&binary, &utf8lf, &utf8crlf, &latin1, &lines}) {
	    unlink(p->c_str());
	}
    }
};

Files &F()
{
    // Built on the first call and shared afterwards. Whoever calls first pays for writing all the
    // files.
    static Files files;
    return files;
}

// Opens and configures a channel before any data moves through it. The registration made here is
// undone by CloseChan, so each call needs a matching one. A failed open aborts, since there would
// be nothing to measure.
Qor_Channel OpenChan(const std::string &path, const char *mode,
	const char *encoding, const char *translation)
{
    Qor_Channel chan = Qor_OpenFileChannel(nullptr, path.c_str(), mode, 0644);
    if (chan == nullptr) {
	std::abort();
    }
    Qor_RegisterChannel(nullptr, chan);
    Qor_SetChannelOption(nullptr, chan, "-encoding", encoding);
    Qor_SetChannelOption(nullptr, chan, "-translation", translation);
    return chan;
}

void CloseChan(Qor_Channel chan)
{
    Qor_UnregisterChannel(nullptr, chan);
}

/* Reading 100 MB. */

void BM_ReadBinaryChannel(benchmark::State &state)
{
    // Allocated once outside the loop, so that only the transfers are timed.
    std::string buf(CHUNK, '\0');
    for (auto _ : state) {
	Qor_Channel chan = OpenChan(F().binary, "r", "binary", "binary");
	size_t total = 0;
	int n;
	while ((n = Qor_Read(chan, buf.data(), CHUNK)) > 0) {
	    total += (size_t) n;
	}
	CloseChan(chan);
	benchmark::DoNotOptimize(total);
    }
    // Counts the nominal FILE_BYTES for each pass; total serves only to keep the loop's result in
    // use.
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

void BM_ReadBinaryFread(benchmark::State &state)
{
    std::string buf(CHUNK, '\0');
    for (auto _ : state) {
	FILE *f = std::fopen(F().binary.c_str(), "rb");
	size_t total = 0, n;
	while ((n = std::fread(buf.data(), 1, CHUNK, f)) > 0) {
	    total += n;
	}
	std::fclose(f);
	benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

void BM_ReadBinaryRaw(benchmark::State &state)
{
    std::string buf(CHUNK, '\0');
    for (auto _ : state) {
	int fd = open(F().binary.c_str(), O_RDONLY);
	size_t total = 0;
	ssize_t n;
	while ((n = read(fd, buf.data(), CHUNK)) > 0) {
	    total += (size_t) n;
	}
	close(fd);
	benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

// Reads a whole file as text, reusing one object for all the calls on it. The rate is in file
// bytes, not in the units Qor_ReadChars returns, so the encodings can be compared with each other
// and with the binary reads.
void ReadChars(benchmark::State &state, const std::string &path,
	const char *encoding, const char *translation)
{
    for (auto _ : state) {
	Qor_Channel chan = OpenChan(path, "r", encoding, translation);
	Qor_Obj *obj = Qor_NewObj();
	Qor_IncrRefCount(obj);
	size_t total = 0;
	int n;
	while ((n = Qor_ReadChars(chan, obj, 1 << 20, 0)) > 0) {
	    total += (size_t) n;
	}
	Qor_DecrRefCount(obj);
	CloseChan(chan);
	benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

void BM_ReadCharsUtf8Lf(benchmark::State &s) { ReadChars(s, F().utf8lf, "utf-8", "lf"); }
// Reads the same file as the crlf benchmark below, so the two differ only in the translation mode.
void BM_ReadCharsUtf8Auto(benchmark::State &s) { ReadChars(s, F().utf8crlf, "utf-8", "auto"); }
void BM_ReadCharsUtf8Crlf(benchmark::State &s) { ReadChars(s, F().utf8crlf, "utf-8", "crlf"); }
void BM_ReadCharsLatin1Lf(benchmark::State &s) { ReadChars(s, F().latin1, "iso8859-1", "lf"); }

/* Writing 100 MB. */

const std::string &Block(const std::string &path)
{
    // One cache serves the binary file and one serves every other path. The first text path to
    // arrive fills the shared one, so a benchmark that needs a different text file would need a
    // cache of its own.
    static std::string utf8, bin;
    std::string &b = path == F().binary ? bin : utf8;
    if (b.empty()) {
	FILE *f = std::fopen(path.c_str(), "rb");
	b.resize(1 << 20);
	// The second resize trims the buffer to what fread really delivered.
	b.resize(std::fread(b.data(), 1, b.size(), f));
	std::fclose(f);
	// Whole characters only.
	while (!b.empty() && ((unsigned char) b.back() & 0xC0) == 0x80) {
	    b.pop_back();
	}
	// The loop above has removed trailing continuation bytes, and this removes the lead byte they
	// belonged to. A block cut after E3 81 loses 81 first, then E3. A complete multibyte character
	// at the end is dropped too, which only makes the block a little shorter.
	if (!b.empty() && (unsigned char) b.back() >= 0xC0) {
	    b.pop_back();
	}
    }
    return b;
}

void BM_WriteBinaryChannel(benchmark::State &state)
{
    const std::string &b = Block(F().binary);
    std::string out = TmpPath("out");
    for (auto _ : state) {
	Qor_Channel chan = OpenChan(out, "w", "binary", "binary");
	// The block must not be empty, or n would never advance. The last write may take the output
	// past FILE_BYTES by less than one block.
	for (size_t n = 0; n < FILE_BYTES; n += b.size()) {
	    Qor_Write(chan, b.data(), (int) b.size());
	}
	CloseChan(chan);
    }
    // Removed only after the last iteration; until then each pass opens the same path for writing
    // again.
    unlink(out.c_str());
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

void BM_WriteBinaryFwrite(benchmark::State &state)
{
    const std::string &b = Block(F().binary);
    std::string out = TmpPath("out");
    for (auto _ : state) {
	FILE *f = std::fopen(out.c_str(), "wb");
	for (size_t n = 0; n < FILE_BYTES; n += b.size()) {
	    std::fwrite(b.data(), 1, b.size(), f);
	}
	std::fclose(f);
    }
    unlink(out.c_str());
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

void BM_WriteBinaryRaw(benchmark::State &state)
{
    const std::string &b = Block(F().binary);
    std::string out = TmpPath("out");
    for (auto _ : state) {
	// O_TRUNC empties the file for each pass, as mode "wb" does in the fwrite benchmark.
	int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	for (size_t n = 0; n < FILE_BYTES; n += b.size()) {
	    if (write(fd, b.data(), b.size()) < 0) {
		std::abort();
	    }
	}
	close(fd);
    }
    unlink(out.c_str());
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

// The source is UTF-8 text with plain newlines whatever the arguments are; encoding and
// translation apply only to the output side.
void WriteChars(benchmark::State &state, const char *encoding,
	const char *translation)
{
    const std::string &b = Block(F().utf8lf);
    std::string out = TmpPath("out");
    for (auto _ : state) {
	Qor_Channel chan = OpenChan(out, "w", encoding, translation);
	for (size_t n = 0; n < FILE_BYTES; n += b.size()) {
	    Qor_WriteChars(chan, b.data(), (int) b.size());
	}
	CloseChan(chan);
    }
    unlink(out.c_str());
    state.SetBytesProcessed((int64_t) state.iterations() * FILE_BYTES);
}

void BM_WriteCharsUtf8Lf(benchmark::State &s) { WriteChars(s, "utf-8", "lf"); }
void BM_WriteCharsUtf8Crlf(benchmark::State &s) { WriteChars(s, "utf-8", "crlf"); }
// The three-byte character in the source text has no place in ISO 8859-1, so this run also covers
// characters that the target encoding can't express.
void BM_WriteCharsLatin1Lf(benchmark::State &s) { WriteChars(s, "iso8859-1", "lf"); }

/* 1,000,000 lines. */

long AllocCount()
{
    // Sums numRemoves over all buckets. The total includes everything counted before, so callers
    // must subtract a reading taken earlier.
    long n = 0;
    for (int b = 0; b < QOR_ALLOC_BUCKETS; b++) {
	QorAllocStats st;
	QorGetAllocStats(0, b, &st);
	n += st.numRemoves;
    }
    return n;
}

// Reads every line into one object, to show the cost once its storage has grown to fit.
// BM_GetsObjFresh is the counterpart with a new object for each line.
void BM_GetsObjReused(benchmark::State &state)
{
    long allocs = 0;
    size_t lines = 0;
    for (auto _ : state) {
	Qor_Channel chan = OpenChan(F().lines, "r", "utf-8", "auto");
	Qor_Obj *obj = Qor_NewObj();
	Qor_IncrRefCount(obj);
	// Steady state: count allocations after the first few lines.
	for (int i = 0; i < 10; i++) {
	    // Emptied before each read, so that a line never follows the text of the one before.
	    Qor_SetObjLength(obj, 0);
	    Qor_GetsObj(chan, obj);
	}
	long before = AllocCount();
	// Starts at 10 because the warm-up lines were read within the timed iteration and belong in
	// the line rate, although their allocations are left out.
	size_t n = 10;
	while (true) {
	    Qor_SetObjLength(obj, 0);
	    if (Qor_GetsObj(chan, obj) < 0) {
		break;
	    }
	    n++;
	}
	allocs += AllocCount() - before;
	lines += n;
	Qor_DecrRefCount(obj);
	CloseChan(chan);
    }
    // lines is the sum over all iterations; kIsRate makes the library divide it by the measured
    // time.
    state.counters["lines/s"] = benchmark::Counter((double) lines,
	    benchmark::Counter::kIsRate);
    state.counters["allocs/line"] = (double) allocs / (double) lines;
}

void BM_GetsObjFresh(benchmark::State &state)
{
    long allocs = 0;
    size_t lines = 0;
    for (auto _ : state) {
	Qor_Channel chan = OpenChan(F().lines, "r", "utf-8", "auto");
	// Taken before the first object is created, so allocs/line covers the objects as well as their
	// text.
	long before = AllocCount();
	while (true) {
	    Qor_Obj *obj = Qor_NewObj();
	    Qor_IncrRefCount(obj);
	    int n = Qor_GetsObj(chan, obj);
	    // Released before the test, so the object from the final, failed read is freed as well.
	    Qor_DecrRefCount(obj);
	    if (n < 0) {
		break;
	    }
	    lines++;
	}
	allocs += AllocCount() - before;
	CloseChan(chan);
    }
    state.counters["lines/s"] = benchmark::Counter((double) lines,
	    benchmark::Counter::kIsRate);
    state.counters["allocs/line"] = (double) allocs / (double) lines;
}

void BM_GetlineC(benchmark::State &state)
{
    size_t lines = 0;
    for (auto _ : state) {
	FILE *f = std::fopen(F().lines.c_str(), "r");
	char *line = nullptr;
	size_t cap = 0;
	while (getline(&line, &cap, f) >= 0) {
	    lines++;
	}
	// getline allocates the buffer and enlarges it as needed, reusing it for each line, so one
	// free after the loop is enough.
	std::free(line);
	std::fclose(f);
    }
    state.counters["lines/s"] = benchmark::Counter((double) lines,
	    benchmark::Counter::kIsRate);
}

/* Times an interpreter's line loop over the file in a child process. */
void ScriptLines(benchmark::State &state, const std::string &command)
{
    size_t lines = 0;
    for (auto _ : state) {
	auto start = std::chrono::steady_clock::now();
	// A nonzero status, which is also what the shell gives for a command it can't find, skips the
	// benchmark instead of reporting a meaningless time.
	if (std::system(command.c_str()) != 0) {
	    state.SkipWithError("interpreter not available");
	    return;
	}
	auto end = std::chrono::steady_clock::now();
	// The work happens in a child, so the wall time is measured by hand and includes starting the
	// shell and the interpreter. It takes effect only because the registrations ask for
	// UseManualTime.
	state.SetIterationTime(std::chrono::duration<double>(end - start).count());
	lines += F().lineCount;
    }
    state.counters["lines/s"] = benchmark::Counter((double) lines,
	    benchmark::Counter::kIsRate);
}

void BM_PythonForLine(benchmark::State &state)
{
    // The newlines reach Python as real line breaks inside the quoted argument. They are needed
    // because a for statement can't follow other statements on one line.
    ScriptLines(state, "python3 -c \"import sys\nn=0\nfor line in open('"
	    + F().lines + "', encoding='utf-8'): n+=1\n\"");
}

void BM_LuaIoLines(benchmark::State &state)
{
    ScriptLines(state, "lua5.4 -e \"local n=0 for l in io.lines('" + F().lines
	    + "') do n=n+1 end\"");
}

// Each pass moves about 100 MB, so a small fixed count keeps the run short and gives the binary
// peers equal work.
BENCHMARK(BM_ReadBinaryChannel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadBinaryFread)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadBinaryRaw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadCharsUtf8Lf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadCharsUtf8Auto)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadCharsUtf8Crlf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadCharsLatin1Lf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteBinaryChannel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteBinaryFwrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteBinaryRaw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteCharsUtf8Lf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteCharsUtf8Crlf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteCharsLatin1Lf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetsObjReused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetsObjFresh)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetlineC)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonForLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_LuaIoLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

// Spelled out instead of using BENCHMARK_MAIN so that F() can run between option parsing and the
// first benchmark.
int
main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    (void) F();		// the files are made before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
