// Conversion speed: 10 MB of UTF-8 to and from iso8859-1 and shiftjis,
// each measured beside glibc iconv doing the same conversion in this run.

#include "qorInt.h"

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <string>
#include <vector>

namespace {

// Times whole-buffer conversions through the engine's encodings and through iconv, on texts built
// once and kept for the process. Each small BM_ function picks a text, a charset name and a
// direction, and passes them to QorConvert or IconvConvert. For the direction towards UTF-8, both
// first make the encoded input from the UTF-8 text outside the timed loop. Throughput is counted
// in input bytes, so the two directions of one charset count different sizes for the same text.
constexpr size_t TEXT_BYTES = 10 * 1024 * 1024;

// Mostly ASCII prose with a share of the encoding's other characters.
std::string MakeText(const std::vector<std::string> &others) {
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    std::string text;
    // A round adds at most 37 bytes of words and, with the lists used here, 9 bytes of other
    // characters. The last round starts below TEXT_BYTES, so 64 spare bytes avoid a reallocation.
    text.reserve(TEXT_BYTES + 64);
    size_t i = 0;
    while (text.size() < TEXT_BYTES) {
	// The prefix length cycles from 8 to 37 while the insert cycles through others, which must not
	// be empty. For i = 31 and four inserts, this adds the 9 letters "the quick" and then
	// others[3].
	text += words.substr(0, 8 + i % 30);
	text += others[i % others.size()];
	i++;
    }
    return text;
}

const std::string &LatinText() {
    // Each insert is one character that takes two bytes in UTF-8 and one in iso8859-1, so the
    // encoded text is shorter.
    static const std::string t = MakeText({"\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "\xC2\xA3"});
    return t;
}

const std::string &JapaneseText() {
    // あいう, 日本語, ｶﾅ: kana, kanji and half-width katakana.
    static const std::string t = MakeText({"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86",
	    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xEF\xBD\xB6\xEF\xBE\x85"});
    return t;
}

Qor_Encoding GetEnc(const char *name) {
    // The static initializer runs the subsystem setup once, before the first lookup; the comma
    // expression only supplies a value to store.
    static bool init = (QorInitEncodingSubsystem(), true);
    (void) init;
    return Qor_GetEncoding(nullptr, name);
}

std::string QorFrom(Qor_Encoding e, const std::string &utf) {
    std::string ext(utf.size() * 2 + 16, '\0');
    int read, wrote, chars;
    Qor_UtfToExternal(nullptr, e, utf.data(), (int) utf.size(), 0, nullptr,
	    ext.data(), (int) ext.size(), &read, &wrote, &chars);
    // The buffer is deliberately too large, so the count of bytes written gives the real length.
    ext.resize((size_t) wrote);
    return ext;
}

void QorConvert(benchmark::State &state, const char *name, bool toUtf,
	const std::string &utf)
{
    Qor_Encoding e = GetEnc(name);
    if (e == nullptr) {
	state.SkipWithError("encoding not found");
	return;
    }
    const std::string input = toUtf ? QorFrom(e, utf) : utf;
    // Three output bytes per input byte covers the worst growth here: a half-width katakana is one
    // byte in shiftjis and three in UTF-8.
    std::vector<char> out(input.size() * 3 + 16);
    // One untimed conversion checks that the whole input converts into this buffer, so the timed
    // loop needs no error branch.
    int check = toUtf
	? Qor_ExternalToUtf(nullptr, e, input.data(), (int) input.size(), 0, nullptr,
		out.data(), (int) out.size(), nullptr, nullptr, nullptr)
	: Qor_UtfToExternal(nullptr, e, input.data(), (int) input.size(), 0, nullptr,
		out.data(), (int) out.size(), nullptr, nullptr, nullptr);
    if (check != CONV_OK) {
	state.SkipWithError("conversion failed");
	Qor_FreeEncoding(e);
	return;
    }
    for (auto _ : state) {
	int read, wrote, chars;
	int code = toUtf
	    ? Qor_ExternalToUtf(nullptr, e, input.data(), (int) input.size(), 0,
		    nullptr, out.data(), (int) out.size(), &read, &wrote, &chars)
	    : Qor_UtfToExternal(nullptr, e, input.data(), (int) input.size(), 0,
		    nullptr, out.data(), (int) out.size(), &read, &wrote, &chars);
	benchmark::DoNotOptimize(code);
	benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) input.size());
    Qor_FreeEncoding(e);
}

void IconvConvert(benchmark::State &state, const char *charset, bool toUtf,
	const std::string &utf)
{
    // iconv_open takes the target charset first and the source second.
    iconv_t cd = toUtf ? iconv_open("UTF-8", charset) : iconv_open(charset, "UTF-8");
    std::string input = utf;
    if (toUtf) {
	iconv_t back = iconv_open(charset, "UTF-8");
	std::string ext(utf.size() * 2, '\0');
	char *in = input.data(), *o = ext.data();
	size_t inLeft = input.size(), outLeft = ext.size();
	iconv(back, &in, &inLeft, &o, &outLeft);
	// iconv lowers outLeft by what it writes, so the difference is the encoded length.
	ext.resize(ext.size() - outLeft);
	iconv_close(back);
	input = ext;
    }
    std::vector<char> out(input.size() * 3 + 16);
    for (auto _ : state) {
	// A call with null buffers puts the descriptor back in its initial state, so no pass depends
	// on the one before. The pointers and counts are set again below because iconv advances them.
	iconv(cd, nullptr, nullptr, nullptr, nullptr);
	char *in = input.data(), *o = out.data();
	size_t inLeft = input.size(), outLeft = out.size();
	size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
	benchmark::DoNotOptimize(r);
	benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) input.size());
    iconv_close(cd);
}

// The text argument is evaluated before the call, so building it on first use stays out of the
// timing. The two libraries spell the charset names differently.
void BM_Qor_UtfToLatin1(benchmark::State &s) { QorConvert(s, "iso8859-1", false, LatinText()); }
void BM_Iconv_UtfToLatin1(benchmark::State &s) { IconvConvert(s, "ISO-8859-1", false, LatinText()); }
void BM_Qor_Latin1ToUtf(benchmark::State &s) { QorConvert(s, "iso8859-1", true, LatinText()); }
void BM_Iconv_Latin1ToUtf(benchmark::State &s) { IconvConvert(s, "ISO-8859-1", true, LatinText()); }
void BM_Qor_UtfToShiftJis(benchmark::State &s) { QorConvert(s, "shiftjis", false, JapaneseText()); }
void BM_Iconv_UtfToShiftJis(benchmark::State &s) { IconvConvert(s, "SHIFT_JIS", false, JapaneseText()); }
void BM_Qor_ShiftJisToUtf(benchmark::State &s) { QorConvert(s, "shiftjis", true, JapaneseText()); }
void BM_Iconv_ShiftJisToUtf(benchmark::State &s) { IconvConvert(s, "SHIFT_JIS", true, JapaneseText()); }

BENCHMARK(BM_Qor_UtfToLatin1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iconv_UtfToLatin1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qor_Latin1ToUtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iconv_Latin1ToUtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qor_UtfToShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iconv_UtfToShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qor_ShiftJisToUtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iconv_ShiftJisToUtf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
