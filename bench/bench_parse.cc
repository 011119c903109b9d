// Script parser throughput on a 1 MB script of simple commands, beside
// trivial peers over the same buffer: a memchr line splitter and a
// line-and-word splitter that only looks for spaces and newlines.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// Three benchmarks walk the same text, which is built on first use and then shared, and each
// reports bytes per second so the figures compare directly. The parser loop goes from command to
// command by the start and size found in the last parse. The peers only look for separators, so
// they show how little a bare scan of the buffer costs.
const std::string &
Script()
{
    static const std::string script = [] {
	std::string s;
	const char *lines[] = {
	    "set a 1\n",
	    "set b {hello world}\n",
	    "puts \"value $a and $b\"\n",
	    "incr a [llength $b]\n",
	    "lappend list x y z $a\n",
	    "# a comment line\n",
	    "if {$a > 1} {puts big}\n",
	};
	size_t i = 0;
	// Whole lines are added until the size reaches 1 MB, so the text ends with a newline and no
	// command is cut short.
	while (s.size() < (1u << 20)) {
	    s += lines[i++ % (sizeof lines / sizeof lines[0])];
	}
	return s;
    }();
    return script;
}

void
BM_ParseScript(benchmark::State &state)
{
    const std::string &script = Script();
    for (auto _ : state) {
	const char *p = script.data();
	const char *end = p + script.size();
	long words = 0;
	Qor_Parse parse;
	while (p < end) {
	    if (Qor_ParseCommand(nullptr, p, (int) (end - p), 0, &parse) != QOR_OK) {
		state.SkipWithError("parse error");
		break;
	    }
	    words += parse.numWords;
	    // The step is measured from commandStart, not from p, so whatever the parser skipped ahead
	    // of the command is passed over too.
	    p = parse.commandStart + parse.commandSize;
	    Qor_FreeParse(&parse);
	}
	benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) script.size());
}
BENCHMARK(BM_ParseScript);

void
BM_PeerMemchrLines(benchmark::State &state)
{
    const std::string &script = Script();
    for (auto _ : state) {
	const char *p = script.data();
	const char *end = p + script.size();
	long lines = 0;
	while (p < end) {
	    const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
	    // A last line without a newline still counts, and p then moves to the end and stops the
	    // loop.
	    p = nl ? nl + 1 : end;
	    lines++;
	}
	benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) script.size());
}
BENCHMARK(BM_PeerMemchrLines);

void
BM_PeerSplitWords(benchmark::State &state)
{
    const std::string &script = Script();
    for (auto _ : state) {
	const char *p = script.data();
	const char *end = p + script.size();
	long words = 0;
	while (p < end) {
	    while (p < end && (*p == ' ' || *p == '\n')) {
		p++;
	    }
	    // The text ends with a newline, so the skip above can reach the end with no word left to
	    // count.
	    if (p == end) {
		break;
	    }
	    words++;
	    while (p < end && *p != ' ' && *p != '\n') {
		p++;
	    }
	}
	benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) script.size());
}
BENCHMARK(BM_PeerSplitWords);

} // namespace

BENCHMARK_MAIN();
