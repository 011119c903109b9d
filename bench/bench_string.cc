// Character indexing and ranges on a large non-ASCII string value, beside a
// std::u16string holding the same characters, and one-byte appends to one
// value beside std::string::push_back, all in the same run.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares Qor values with standard strings for reading one character, taking 16 in a row and
// building a string byte by byte. The index and range pairs share MixedText and Positions, so both
// sides hold the same characters and visit the same places in the same order. Qor's side reads one
// character before timing, which keeps the conversion out of the figures. The append loops build
// and release a whole string of kAppends bytes in each iteration.
constexpr int kTextBytes = 1 << 20;

// About 1 MB of mixed one-, two- and three-byte characters.
const std::string &
MixedText()
{
    static std::string text;
    if (text.empty()) {
	// The pieces take 1, 2, 3, 1 and 2 bytes, so five characters use 9 bytes and the text has
	// about 580,000 characters. Each fits in one 16-bit unit.
	const char *pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "z", "\xCE\xBB"};
	for (int i = 0; (int) text.size() < kTextBytes; i++) {
	    text += pieces[i % 5];
	}
    }
    return text;
}

std::u16string
AsU16(const std::string &text)
{
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Qor_UniChar *u = Qor_UtfToUniCharDString(text.data(), (int) text.size(), &ds);
    // The DString length is in bytes, hence the division. The copy has to be made before ds is
    // freed, and the cast needs Qor_UniChar to be 16 bits wide.
    std::u16string out(reinterpret_cast<char16_t *>(u),
	    (size_t) Qor_DStringLength(&ds) / sizeof(Qor_UniChar));
    Qor_DStringFree(&ds);
    return out;
}

std::vector<int>
Positions(int numChars, int count)
{
    std::mt19937 rng(7);
    // Leaves room for a range of 16: the last start, numChars - 17, ends at numChars - 2. The text
    // must have at least 17 characters.
    std::uniform_int_distribution<int> dist(0, numChars - 17);
    std::vector<int> pos((size_t) count);
    for (int &p : pos) {
	p = dist(rng);
    }
    return pos;
}

void
BM_QorGetUniChar(benchmark::State &state)
{
    ObjRef v(Qor_NewStringObj(MixedText().data(), (int) MixedText().size()));
    int numChars = Qor_GetCharLength(v.get());
    Qor_GetUniChar(v.get(), 0);		// the first access builds the array
    std::vector<int> pos = Positions(numChars, 4096);
    size_t i = 0;
    for (auto _ : state) {
	// The mask wraps the index because 4096 is a power of two: 4095 is followed by 0.
	benchmark::DoNotOptimize(Qor_GetUniChar(v.get(), pos[i++ & 4095]));
    }
}
BENCHMARK(BM_QorGetUniChar);

void
BM_U16StringIndex(benchmark::State &state)
{
    std::u16string s = AsU16(MixedText());
    std::vector<int> pos = Positions((int) s.size(), 4096);
    size_t i = 0;
    for (auto _ : state) {
	benchmark::DoNotOptimize(s[(size_t) pos[i++ & 4095]]);
    }
}
BENCHMARK(BM_U16StringIndex);

void
BM_QorGetRange16(benchmark::State &state)
{
    ObjRef v(Qor_NewStringObj(MixedText().data(), (int) MixedText().size()));
    int numChars = Qor_GetCharLength(v.get());
    Qor_GetUniChar(v.get(), 0);
    std::vector<int> pos = Positions(numChars, 4096);
    size_t i = 0;
    for (auto _ : state) {
	int first = pos[i++ & 4095];
	// The last index is included, so first + 15 gives 16 characters, as many as the substr peer
	// takes.
	Qor_Obj *r = Qor_GetRange(v.get(), first, first + 15);
	Qor_IncrRefCount(r);
	benchmark::DoNotOptimize(r);
	Qor_DecrRefCount(r);
    }
}
BENCHMARK(BM_QorGetRange16);

void
BM_U16StringSubstr16(benchmark::State &state)
{
    std::u16string s = AsU16(MixedText());
    std::vector<int> pos = Positions((int) s.size(), 4096);
    size_t i = 0;
    for (auto _ : state) {
	std::u16string r = s.substr((size_t) pos[i++ & 4095], 16);
	benchmark::DoNotOptimize(r.data());
    }
}
BENCHMARK(BM_U16StringSubstr16);

constexpr int kAppends = 1000000;

void
BM_QorAppendByteMillion(benchmark::State &state)
{
    for (auto _ : state) {
	// Made inside the loop so that each pass grows the value again from empty.
	ObjRef v(Qor_NewObj());
	for (int i = 0; i < kAppends; i++) {
	    Qor_AppendToObj(v.get(), "x", 1);
	}
	benchmark::DoNotOptimize(v->bytes);
    }
}
BENCHMARK(BM_QorAppendByteMillion)->Unit(benchmark::kMillisecond);

void
BM_StdStringPushBackMillion(benchmark::State &state)
{
    for (auto _ : state) {
	std::string s;
	for (int i = 0; i < kAppends; i++) {
	    s.push_back('x');
	    benchmark::ClobberMemory();
	}
	benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdStringPushBackMillion)->Unit(benchmark::kMillisecond);

void
BM_QorDStringAppendByteMillion(benchmark::State &state)
{
    for (auto _ : state) {
	Qor_DString ds;
	Qor_DStringInit(&ds);
	for (int i = 0; i < kAppends; i++) {
	    Qor_DStringAppend(&ds, "x", 1);
	}
	benchmark::DoNotOptimize(ds.string);
	Qor_DStringFree(&ds);
    }
}
BENCHMARK(BM_QorDStringAppendByteMillion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
