// List throughput beside standard-library peers: converting a 100,000-element
// list from text and back, and appending a million elements.
#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Compares the library's lists with plain standard containers on two jobs: parsing a long text
// into elements and writing it out again, and growing a list one element at a time. Both
// conversion benchmarks read the same cached text from ListText, which is built before their
// loops. Each job and its peer count the same nominal number of items, so their rates can be set
// side by side.
constexpr int kElements = 100000;
constexpr int kAppends = 1000000;

// Words of mixed shape: plain, needing braces, needing escapes.
std::string
MakeListText()
{
    static const char *const words[] = {
	"alpha", "{b c}", "d\\ e", "f", "{}", "ghijkl", "\"m n\"", "o\\}p",
    };
    std::string text;
    for (int i = 0; i < kElements; i++) {
	if (i) {
	    text += ' ';
	}
	// The eight words repeat in turn, so each appears 12,500 times in the 100,000 elements.
	text += words[i % 8];
    }
    return text;
}

const std::string &
ListText()
{
    static const std::string text = MakeListText();
    return text;
}

void
BM_ListFromTextAndBack(benchmark::State &state)
{
    const std::string &text = ListText();
    for (auto _ : state) {
	ObjRef list(Qor_NewStringObj(text.data(), (int) text.size()));
	int n;
	// Asking for the length forces the text to be parsed into elements.
	Qor_ListObjLength(nullptr, list.get(), &n);
	// Drops the original text, so that the next call has to rebuild it from the elements instead
	// of returning what was passed in.
	Qor_InvalidateStringRep(list.get());
	int len;
	benchmark::DoNotOptimize(Qor_GetStringFromObj(list.get(), &len));
	benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ListFromTextAndBack)->Unit(benchmark::kMillisecond);

// Peer: split the same text at white space into std::strings and join them
// again (no quoting rules, so a lower bound).
void
BM_PeerSplitJoinStrings(benchmark::State &state)
{
    const std::string &text = ListText();
    for (auto _ : state) {
	std::vector<std::string> parts;
	// Three of the eight words contain a space and split in two here, which gives 137,500 parts,
	// so the vector still grows past this reservation.
	parts.reserve(kElements);
	size_t pos = 0;
	while (pos < text.size()) {
	    size_t end = text.find(' ', pos);
	    if (end == std::string::npos) {
		end = text.size();
	    }
	    parts.emplace_back(text, pos, end - pos);
	    // Steps over the space. After the last part pos is one past the size, which ends the loop.
	    pos = end + 1;
	}
	std::string joined;
	joined.reserve(text.size());
	for (size_t i = 0; i < parts.size(); i++) {
	    if (i) {
		joined += ' ';
	    }
	    joined += parts[i];
	}
	benchmark::DoNotOptimize(joined.data());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_PeerSplitJoinStrings)->Unit(benchmark::kMillisecond);

void
BM_ListAppendMillion(benchmark::State &state)
{
    // The same object is appended every time, so the loop measures list growth and not the
    // creation of elements.
    ObjRef elem(Qor_NewStringObj("element", 7));
    for (auto _ : state) {
	ObjRef list(Qor_NewObj());
	for (int i = 0; i < kAppends; i++) {
	    Qor_ListObjAppendElement(nullptr, list.get(), elem.get());
	}
	benchmark::DoNotOptimize(list.get());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_ListAppendMillion)->Unit(benchmark::kMillisecond);

void
BM_PeerVectorPushBack(benchmark::State &state)
{
    const std::string elem = "element";
    for (auto _ : state) {
	// Nothing is reserved, so reallocation during growth is part of the cost. Each push also
	// copies the string, where the list benchmark passes one existing object.
	std::vector<std::string> v;
	for (int i = 0; i < kAppends; i++) {
	    v.push_back(elem);
	}
	benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_PeerVectorPushBack)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
