// Number scanning and double formatting beside their standard-library and
// C-library peers, on the same inputs in the same run.

#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Length of both input sets. The loops report state.iterations() * kCount items, so the rates are
// per number and hold as long as both generators fill exactly kCount entries.
constexpr size_t kCount = 1024;

// The fixed seed and the function-local static build the set once, on the first call, with the
// same values in each run, so the peers convert identical numbers.
const std::vector<double> &Doubles() {
    static const std::vector<double> values = [] {
	std::mt19937_64 rng(42);
	std::vector<double> v;
	while (v.size() < kCount) {
	    // Random bit patterns spread the exponents over the whole range, which a uniform real
	    // distribution would not do. A pattern with all exponent bits set, about 1 in 2048, is an
	    // infinity or NaN and is drawn again.
	    double d = std::bit_cast<double>(rng());
	    if (std::isfinite(d)) {
		v.push_back(d);
	    }
	}
	return v;
    }();
    return values;
}

// Shortest texts of the doubles above, as the formatter writes them.
const std::vector<std::string> &DoubleTexts() {
    static const std::vector<std::string> texts = [] {
	std::vector<std::string> t;
	for (double d : Doubles()) {
	    char buf[QOR_DOUBLE_SPACE];
	    QorFormatDouble(d, 0, buf);
	    t.emplace_back(buf);
	}
	return t;
    }();
    return texts;
}

const std::vector<std::string> &IntTexts() {
    static const std::vector<std::string> texts = [] {
	std::mt19937_64 rng(7);
	std::vector<std::string> t;
	for (size_t i = 0; i < kCount; i++) {
	    // A shift of 0 to 62 varies the magnitude, so the texts run from one digit to 19 digits
	    // and a sign. The signed shift keeps the sign: at 62 the possible results are -2, -1, 0
	    // and 1.
	    int64_t v = (int64_t) rng() >> (rng() % 63);
	    t.push_back(std::to_string(v));
	}
	return t;
    }();
    return texts;
}

/* --- formatting --- */

void BM_FormatDouble_Qor(benchmark::State &state) {
    char buf[QOR_DOUBLE_SPACE];
    for (auto _ : state) {
	for (double d : Doubles()) {
	    benchmark::DoNotOptimize(QorFormatDouble(d, 0, buf));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FormatDouble_Qor);

void BM_FormatDouble_ToChars(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
	for (double d : Doubles()) {
	    // Without a format argument to_chars writes the shortest text that reads back as the same
	    // double, which makes it the peer of precision 0. It writes no NUL.
	    benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof(buf), d));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FormatDouble_ToChars);

void BM_FormatDouble_Snprintf17g(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
	for (double d : Doubles()) {
	    // 17 significant digits are enough to read back the same double. The longest result has 24
	    // characters, such as a sign, 17 digits with a point and e-308, so 64 bytes leave ample
	    // room.
	    benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), "%.17g", d));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FormatDouble_Snprintf17g);

void BM_FormatDoublePrecision12_Qor(benchmark::State &state) {
    char buf[QOR_DOUBLE_SPACE];
    for (auto _ : state) {
	for (double d : Doubles()) {
	    benchmark::DoNotOptimize(QorFormatDouble(d, 12, buf));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FormatDoublePrecision12_Qor);

void BM_FormatDoublePrecision12_Snprintf(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
	for (double d : Doubles()) {
	    benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), "%.12g", d));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FormatDoublePrecision12_Snprintf);

/* --- parsing doubles --- */

void BM_ParseDouble_Qor(benchmark::State &state) {
    Qor_Obj *o = Qor_NewObj();
    // One value is reused for the whole run. This reference keeps it alive across the parses, and
    // the matching decrement after the loop releases it.
    Qor_IncrRefCount(o);
    for (auto _ : state) {
	for (const std::string &s : DoubleTexts()) {
	    QorParseNumber(nullptr, o, "number", s.data(), (int) s.size(),
		    nullptr, 0);
	    benchmark::DoNotOptimize(o->internalRep.doubleValue);
	}
    }
    Qor_DecrRefCount(o);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseDouble_Qor);

void BM_ParseDouble_FromChars(benchmark::State &state) {
    for (auto _ : state) {
	for (const std::string &s : DoubleTexts()) {
	    double d;
	    std::from_chars(s.data(), s.data() + s.size(), d);
	    benchmark::DoNotOptimize(d);
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseDouble_FromChars);

void BM_ParseDouble_Strtod(benchmark::State &state) {
    for (auto _ : state) {
	for (const std::string &s : DoubleTexts()) {
	    // strtod finds the end of the number from the text itself, so it needs the NUL that
	    // c_str() provides, while from_chars is given an end pointer.
	    benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseDouble_Strtod);

/* --- parsing integers --- */

void BM_ParseInt_Qor(benchmark::State &state) {
    Qor_Obj *o = Qor_NewObj();
    Qor_IncrRefCount(o);
    for (auto _ : state) {
	for (const std::string &s : IntTexts()) {
	    QorParseNumber(nullptr, o, "integer", s.data(), (int) s.size(),
		    nullptr, QOR_PARSE_INTEGER_ONLY);
	    benchmark::DoNotOptimize(o->internalRep.wideValue);
	}
    }
    Qor_DecrRefCount(o);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseInt_Qor);

void BM_ParseInt_Strtoll(benchmark::State &state) {
    for (auto _ : state) {
	for (const std::string &s : IntTexts()) {
	    benchmark::DoNotOptimize(std::strtoll(s.c_str(), nullptr, 10));
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseInt_Strtoll);

void BM_ParseInt_FromChars(benchmark::State &state) {
    for (auto _ : state) {
	for (const std::string &s : IntTexts()) {
	    long long v = 0;
	    std::from_chars(s.data(), s.data() + s.size(), v);
	    benchmark::DoNotOptimize(v);
	}
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseInt_FromChars);

/* --- long decimal integers into big integers --- */

std::string LongDecimal(size_t n) {
    // Seeding with the length gives both big-integer benchmarks the same digits for the same
    // argument.
    std::mt19937_64 rng(n);
    // The leading 1 rules out a leading zero, so a text of n characters is a number of n digits.
    std::string s(1, '1');
    while (s.size() < n) {
	s += (char) ('0' + rng() % 10);
    }
    return s;
}

void BM_ParseBigDecimal_Qor(benchmark::State &state) {
    std::string s = LongDecimal((size_t) state.range(0));
    for (auto _ : state) {
	// A fresh value in each round puts creation and release inside the timed loop, as mp_init and
	// mp_clear are in the peer below.
	Qor_Obj *o = Qor_NewObj();
	Qor_IncrRefCount(o);
	QorParseNumber(nullptr, o, "integer", s.data(), (int) s.size(), nullptr,
		QOR_PARSE_INTEGER_ONLY);
	Qor_DecrRefCount(o);
    }
}
BENCHMARK(BM_ParseBigDecimal_Qor)->Arg(200)->Arg(5000)->Arg(50000);

void BM_ParseBigDecimal_MpReadRadix(benchmark::State &state) {
    std::string s = LongDecimal((size_t) state.range(0));
    for (auto _ : state) {
	mp_int big;
	// The || stops at the first failure, so the digits are read only into an initialised number.
	if (mp_init(&big) != MP_OKAY || mp_read_radix(&big, s.c_str(), 10) != MP_OKAY) {
	    state.SkipWithError("mp_read_radix failed");
	}
	mp_clear(&big);
    }
}
BENCHMARK(BM_ParseBigDecimal_MpReadRadix)->Arg(200)->Arg(5000)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
