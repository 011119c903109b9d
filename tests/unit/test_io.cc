// The channel core over an in-memory driver: reads in every translation
// and encoding whatever the buffer size and the driver's split points,
// writes, non-blocking operation, background flushing and closing, errors
// from drivers, options, handlers, stacking and the copy engine.
#include "memchan.h"
#include "qorTimerInt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Three parent_path calls peel off the file name, then unit, then tests, which leaves the top of
// the source tree. If the compiler was given a relative path, the result is relative too, and the
// tests must then run from the directory the compiler ran in.
const fs::path sourceDir =
	fs::path(__FILE__).parent_path().parent_path().parent_path();

// The byte count returned by the converter sets the length of the string, so the buffer need not
// be terminated. U(0xE9) gives the two bytes C3 A9 and U(0x3042) the three bytes E3 81 82.
std::string U(unsigned c)
{
    char buf[8];
    int n = Qor_UniCharToUtf((int) c, buf);
    return std::string(buf, (size_t) n);
}

// Converts the whole text in a single call. This is the yardstick for the write tests: however a
// channel cuts its output, it must produce these bytes. The encoding handle and the dynamic string
// are both released after the result has been copied out.
std::string Encode(const char *enc, const std::string &utf)
{
    Qor_Encoding e = Qor_GetEncoding(nullptr, enc);
    EXPECT_NE(e, nullptr) << enc;
    Qor_DString ds;
    Qor_UtfToExternalDString(e, utf.data(), (int) utf.size(), &ds);
    std::string out(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    Qor_FreeEncoding(e);
    return out;
}

// Counterpart of Encode and the yardstick for the read tests. Malformed input is not rejected
// here; whatever the converter makes of it is what a channel has to deliver as well.
std::string Decode(const char *enc, const std::string &ext)
{
    Qor_Encoding e = Qor_GetEncoding(nullptr, enc);
    Qor_DString ds;
    Qor_ExternalToUtfDString(e, ext.data(), (int) ext.size(), &ds);
    std::string out(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    Qor_FreeEncoding(e);
    return out;
}

// Reference input translation of decoded text.
std::string TranslateIn(const std::string &s, const std::string &mode)
{
    // An LF in the input is passed through in every mode; only a CR is ever examined. For
    // "a\r\r\nb" the results are "a\n\nb" in auto, "a\r\nb" in crlf and "a\n\n\nb" in cr, while lf
    // leaves the text as it is.
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
	char c = s[i];
	if (c == '\r' && mode != "lf") {
	    if (mode == "cr") {
		out += '\n';
	    } else if (mode == "crlf") {
		// A CR counts as a line end only together with the LF after it; a CR that stands alone, or
		// is the last byte of the text, stays a CR.
		if (i + 1 < s.size() && s[i + 1] == '\n') {
		    out += '\n';
		    i++;
		} else {
		    out += '\r';
		}
	    } else {
		out += '\n';
		// The newline has already been emitted for the CR, so an LF right behind it is swallowed.
		// Without this step CR LF would count as two line ends.
		if (i + 1 < s.size() && s[i + 1] == '\n') {
		    i++;
		}
	    }
	    // The CR has been dealt with, and the plain copy below must not add it a second time.
	    continue;
	}
	out += c;
    }
    return out;
}

// Lines as the line reader must split them.
std::vector<std::string> LinesOf(const std::string &s, const std::string &mode)
{
    // Works on untranslated text, so a terminator of another mode stays inside the line. "a\r\nb"
    // splits into "a\r" and "b" in lf mode, into "a" and "\nb" in cr mode, and into "a" and "b" in
    // crlf and auto.
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < s.size(); i++) {
	char c = s[i];
	bool end = false;
	if (mode == "lf") {
	    end = c == '\n';
	} else if (mode == "cr") {
	    end = c == '\r';
	} else if (mode == "crlf") {
	    // Only the pair ends a line. A lone CR or a lone LF falls through with end still false and
	    // becomes part of the line.
	    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
		end = true;
		i++;
	    }
	} else if (c == '\n') {
	    end = true;
	} else if (c == '\r') {
	    end = true;
	    if (i + 1 < s.size() && s[i + 1] == '\n') {
		i++;
	    }
	}
	if (end) {
	    lines.push_back(cur);
	    cur.clear();
	} else {
	    cur += c;
	}
    }
    // Text after the last terminator is a line of its own, but a terminator at the very end does
    // not open another, empty one: "a\n" is one line, and "a\nb" is two.
    if (!cur.empty()) {
	lines.push_back(cur);
    }
    return lines;
}

// Only LF is rewritten. A CR already in the text is copied, so "\r\n" written in crlf mode becomes
// "\r\r\n". The result is still UTF-8 and has to go through Encode before it is compared with
// driver output.
std::string TranslateOut(const std::string &s, const std::string &mode)
{
    std::string out;
    for (char c : s) {
	if (c == '\n' && mode == "cr") {
	    out += '\r';
	} else if (c == '\n' && mode == "crlf") {
	    out += "\r\n";
	} else {
	    out += c;
	}
    }
    return out;
}

// Copies by the counted length, so zero bytes inside the value survive.
std::string Str(Qor_Obj *o)
{
    int n;
    const char *s = Qor_GetStringFromObj(o, &n);
    return std::string(s, (size_t) n);
}

// Each test gets its own interpreter and drives channels whose driver data is a MemChan, normally
// a local of the test. The test can therefore script what the driver delivers or accepts, and
// afterwards look at what reached it and how often it was closed.
class IoTest : public ::testing::Test {
protected:
    // Points the encoding search path at library/encoding in the source tree, because the tests
    // ask for encodings such as shiftjis by name and must not depend on an installed copy.
    void SetUp() override
    {
	QorInitSubsystems();
	ObjRef list(Qor_NewObj());
	std::string dir = (sourceDir / "library" / "encoding").string();
	Qor_ListObjAppendElement(nullptr, list.get(),
		Qor_NewStringObj(dir.data(), (int) dir.size()));
	ASSERT_EQ(QOR_OK, Qor_SetEncodingSearchPath(list.get()));
	interp = Qor_CreateInterp();
    }
    void TearDown() override
    {
	// A test whose handler deletes the interpreter sets the pointer to null, so that it is not
	// deleted a second time here.
	if (interp != nullptr) {
	    Qor_DeleteInterp(interp);
	}
	// Runs whatever is still queued. An event left over could otherwise fire during a later test,
	// when the MemChan it concerns no longer exists.
	while (Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS)) {
	}
    }

    // The address of m becomes the channel's instance data, so m has to outlive the channel. The
    // handle is also stored in m.chan, through which driver callbacks such as FailingOutput and
    // the onWatch hook reach their own channel.
    Qor_Channel Open(MemChan &m, int mask = READABLE | WRITABLE,
	    const Qor_ChannelType *type = &memChannelType,
	    const char *name = "mem0")
    {
	m.chan = Qor_CreateChannel(type, name, &m, mask);
	return m.chan;
    }
    // A failed assertion leaves only this helper, not the calling test, so the message carries the
    // option, the value and the interpreter's result to show where it came from.
    void Set(Qor_Channel chan, const char *opt, const char *value)
    {
	ASSERT_EQ(QOR_OK, Qor_SetChannelOption(interp, chan, opt, value))
		<< opt << " " << value << ": " << Qor_GetStringResult(interp);
    }
    // With a null option name the call fetches the full list of options and values, which
    // OptionsReadBack relies on.
    std::string Get(Qor_Channel chan, const char *opt)
    {
	Qor_DString ds;
	Qor_DStringInit(&ds);
	EXPECT_EQ(QOR_OK, Qor_GetChannelOption(interp, chan, opt, &ds));
	std::string s(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds));
	Qor_DStringFree(&ds);
	return s;
    }
    std::string Result() { return Qor_GetStringResult(interp); }
    int Eval(const std::string &script)
    {
	return Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    }

    // Owned by the fixture. A test that lets the interpreter be deleted must reset this to null
    // before TearDown.
    Qor_Interp *interp = nullptr;
};

/*
 * ---------------------------------------------------------------------
 * Reading: every translation, four encodings, any buffer size, any
 * split of the driver's reads gives the same characters.
 * ---------------------------------------------------------------------
 */

struct ReadCase {
    // Name handed both to Encode and Decode and to the channel's -encoding option, so the
    // reference and the channel use the same converter.
    const char *encoding;
    std::string text;	// UTF-8, representable in the encoding
};

// The texts end in different ways, with an LF, a lone CR, or no terminator at all, because the end
// of input is where a reader holding back a CR or a partial character has to make up its mind.
std::vector<ReadCase> ReadCases()
{
    // Four characters of three UTF-8 bytes each. In shiftjis they take two bytes each, and in
    // iso2022-jp they sit between escape sequences, so a split can also land inside an escape or
    // between a character and the state it needs.
    std::string jp = U(0x65E5) + U(0x672C) + U(0x8A9E) + U(0x3042);
    // Packs the awkward neighbours together: CR LF, a lone CR, a lone LF, CR CR LF and LF CR. In
    // auto mode the last two each make two line ends, with an empty line between them.
    std::string eol = "a\r\nb\rc\nd\r\r\nx\n\r";
    return {
	{"utf-8", "h" + U(0xE9) + eol + U(0x20AC) + jp + "\r" + U(0x10FF) + "e\n"},
	{"iso8859-1", "h" + U(0xE9) + eol + U(0xFF) + "\r\n" + U(0xA0) + "z"},
	{"shiftjis", jp + eol + U(0xFF76) + jp + "\r\nq\r"},
	{"iso2022-jp", "ab" + jp + eol + jp + "\r" + jp + "\nz" + jp},
    };
}

const char *const translations[] = {"auto", "lf", "cr", "crlf"};

// Selects the reading call: one request for everything, repeated requests for a fixed number of
// characters, or line by line. The first two must yield the same text; the third is compared as a
// list of lines.
enum class How { ALL, CHUNKS, LINES };

// Reads the channel to the end; lines are joined with "|".
std::string ReadBack(Qor_Channel chan, How how, int chunk = 3)
{
    ObjRef obj(Qor_NewObj());
    std::string out;
    switch (how) {
    case How::ALL:
	// A count of -1 asks for all characters up to end of file, and the final 0 replaces the
	// object's content instead of appending to it.
	EXPECT_GE(Qor_ReadChars(chan, obj.get(), -1, 0), 0);
	return Str(obj.get());
    case How::CHUNKS:
	// The bound turns a reader that never reports end of file into a failed comparison instead of
	// a test that hangs.
	for (int guard = 0; guard < 1000000; guard++) {
	    int n = Qor_ReadChars(chan, obj.get(), chunk, 0);
	    EXPECT_GE(n, 0);
	    EXPECT_LE(n, chunk);
	    // The count returned is in characters, not bytes: three times U+3042 is a count of 3
	    // although the object then holds 9 bytes.
	    EXPECT_EQ(n, Qor_NumUtfChars(Str(obj.get()).data(),
		    (int) Str(obj.get()).size()));
	    out += Str(obj.get());
	    // Both conditions are needed. End of file can already be set when the last characters are
	    // delivered, and an empty result by itself does not prove that the input is over.
	    if (n <= 0 && Qor_Eof(chan)) {
		break;
	    }
	}
	return out;
    case How::LINES:
	for (int guard = 0; guard < 1000000; guard++) {
	    // Emptied before every call so that the object holds this line alone and the count below
	    // can be checked against it.
	    Qor_SetObjLength(obj.get(), 0);
	    int n = Qor_GetsObj(chan, obj.get());
	    if (n < 0) {
		// The drivers set up by ReadWith block and their plans hold no errors, so the only
		// acceptable reason for a missing line is end of file.
		EXPECT_TRUE(Qor_Eof(chan));
		break;
	    }
	    std::string line = Str(obj.get());
	    EXPECT_EQ(n, Qor_NumUtfChars(line.data(), (int) line.size()));
	    // The mark after every line makes empty lines visible: "a\n\nb" reads back as "a||b|".
	    out += line + "|";
	}
	return out;
    }
    return out;
}

std::string Expected(const std::string &decoded, const std::string &mode,
	How how)
{
    // Whole reads and chunked reads share one expectation, since the chunk size must not influence
    // the text. Lines get the same "|" marks that ReadBack adds.
    if (how != How::LINES) {
	return TranslateIn(decoded, mode);
    }
    std::string out;
    for (const std::string &l : LinesOf(decoded, mode)) {
	out += l + "|";
    }
    return out;
}

// Runs one complete life of a channel: open, configure, read to the end, close. Encoding,
// translation and buffer size are set before the first read, so no byte is taken in under other
// settings. The close comes before m goes out of scope, because the channel refers to it.
std::string ReadWith(Qor_Interp *interp, const std::string &bytes,
	const char *enc, const char *mode, int bufSize,
	const std::vector<int> &plan, How how, int chunk = 3)
{
    MemChan m;
    m.input = bytes;
    // Each entry sets how many bytes one driver read hands over, which places the split points:
    // {2, 2} delivers "a\r\nb" as "a\r" and then "\nb".
    m.readPlan.assign(plan.begin(), plan.end());
    Qor_Channel chan = Qor_CreateChannel(&memChannelType, "r", &m, READABLE);
    EXPECT_EQ(QOR_OK, Qor_SetChannelOption(interp, chan, "-encoding", enc));
    EXPECT_EQ(QOR_OK, Qor_SetChannelOption(interp, chan, "-translation", mode));
    Qor_SetChannelBufferSize(chan, bufSize);
    std::string got = ReadBack(chan, how, chunk);
    EXPECT_EQ(QOR_OK, Qor_Close(nullptr, chan));
    return got;
}

// Exhaustive over small inputs: each encoding, translation, way of reading and buffer size is
// combined with a first driver read ending at every byte of the input. A buffer size of 1 also
// forces the characters and line ends themselves to be put together from separate buffers.
TEST_F(IoTest, ReadEverySplitPointSameCharacters)
{
    for (const ReadCase &rc : ReadCases()) {
	std::string bytes = Encode(rc.encoding, rc.text);
	std::string decoded = Decode(rc.encoding, bytes);
	// Guards the reference itself. If a text could not be represented in its encoding, the round
	// trip would change it and the comparisons below would test something other than what is
	// written in ReadCases.
	ASSERT_EQ(decoded, rc.text) << rc.encoding;
	for (const char *mode : translations) {
	    for (How how : {How::ALL, How::CHUNKS, How::LINES}) {
		std::string want = Expected(decoded, mode, how);
		for (int bufSize : {1, 2, 5, 4096}) {
		    for (size_t k = 0; k <= bytes.size(); k++) {
			std::vector<int> plan;
			// For k = 0 the plan stays empty and no split is asked for; for k equal to the input
			// size the first read delivers everything and the end of file has to come from a later
			// one.
			if (k > 0) {
			    plan.push_back((int) k);
			}
			std::string got = ReadWith(interp, bytes, rc.encoding,
				mode, bufSize, plan, how);
			ASSERT_EQ(want, got) << rc.encoding << " " << mode
				<< " buffer " << bufSize << " split " << k
				<< " how " << (int) how;
		    }
		}
		// One byte per driver read.
		std::vector<int> ones(bytes.size() + 1, 1);
		// The buffer is large here, so every break in the data comes from the driver and none from
		// a full buffer.
		ASSERT_EQ(want, ReadWith(interp, bytes, rc.encoding, mode, 4096,
			ones, how)) << rc.encoding << " " << mode;
	    }
	}
    }
}

// Same property as the exhaustive test, on inputs far longer than a 4096 byte buffer, so that
// partial characters and held back CRs are carried from buffer to buffer many times.
TEST_F(IoTest, ReadLargeRandomSplitsSameCharacters)
{
    // A fixed seed keeps the plans the same from run to run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const ReadCase &rc : ReadCases()) {
	std::string text;
	while (text.size() < 60000) {
	    text += rc.text;
	}
	std::string bytes = Encode(rc.encoding, text);
	std::string decoded = Decode(rc.encoding, bytes);
	for (const char *mode : translations) {
	    // Covers a tiny size that is no multiple of a character's length, the default, and 1 << 20
	    // = 1048576, the largest value the -buffersize option keeps.
	    for (int bufSize : {7, 4096, 1 << 20}) {
		std::vector<int> plan;
		// Draws steps of 1 to 300 bytes until they add up to at least the whole input, so the
		// driver's reads are governed by the plan from beginning to end.
		for (size_t n = 0; n < bytes.size();) {
		    int step = 1 + (int) (rng() % 300);
		    plan.push_back(step);
		    n += (size_t) step;
		}
		for (How how : {How::ALL, How::CHUNKS, How::LINES}) {
		    ASSERT_EQ(Expected(decoded, mode, how),
			    ReadWith(interp, bytes, rc.encoding, mode, bufSize,
				plan, how, 1000))
			    << rc.encoding << " " << mode << " " << bufSize;
		}
	    }
	}
    }
}

// utf-8 text already in the internal form is copied without the
// converter; everything else must still come out as the converter says.
TEST_F(IoTest, Utf8FastPathMatchesConverter)
{
    std::mt19937 rng(5);
    // Well formed text is mixed with a raw zero byte, a stray continuation byte, overlong forms,
    // an encoded surrogate, a four byte sequence, a lead byte without its successor and the byte
    // FF. The zero byte is built with a count because a "\0" literal would give an empty string.
    const std::vector<std::string> pieces = {"a", "bc", "\n", "\r\n",
	    U(0xE9), U(0x3042), std::string(1, '\0'), "\x80", "\xC0\x80",
	    "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xC3",
	    "\xFF", "plain ascii text "};
    for (int round = 0; round < 40; round++) {
	std::string bytes;
	while (bytes.size() < 3000) {
	    bytes += pieces[rng() % pieces.size()];
	}
	// The reference must come from the joined bytes, not from the pieces one by one: a piece
	// ending in C3 followed by the piece 80 forms the valid character C3 80.
	std::string want = Decode("utf-8", bytes);
	for (int bufSize : {1, 5, 64, 4096}) {
	    std::vector<int> plan;
	    // The step expression runs after the body, so plan.back() is the entry just pushed and n
	    // follows the bytes covered so far.
	    for (size_t n = 0; n < bytes.size(); n += plan.back()) {
		plan.push_back(1 + (int) (rng() % 100));
	    }
	    ASSERT_EQ(want, ReadWith(interp, bytes, "utf-8", "lf", bufSize, plan,
		    How::ALL)) << round << " " << bufSize;
	    ASSERT_EQ(want, ReadWith(interp, bytes, "utf-8", "lf", bufSize, plan,
		    How::CHUNKS, 7)) << round << " " << bufSize;
	}
	// Writing the decoded text gives what the converter gives.
	MemChan m;
	// The second half checks the opposite direction, with a random buffer size of 1 to 100 bytes
	// so that characters often straddle two buffers.
	Qor_Channel chan = Open(m, WRITABLE);
	Set(chan, "-encoding", "utf-8");
	Qor_SetChannelBufferSize(chan, 1 + (int) (rng() % 100));
	ASSERT_GE(Qor_WriteChars(chan, want.data(), (int) want.size()), 0);
	Qor_Close(nullptr, chan);
	// Compared with the encoding of the decoded text rather than with the original bytes, since
	// malformed input need not survive the round trip unchanged.
	ASSERT_EQ(Encode("utf-8", want), m.output) << round;
    }
}

// The plan {2, 2} delivers "a\r" and then "\nb". In auto mode the LF has to be dropped although
// its CR arrived in the previous read, and in crlf mode the CR cannot be judged before the next
// read. Both must give a single newline.
TEST_F(IoTest, CrAtEndOfOneReadLfAtStartOfNextIsOneNewline)
{
    for (How how : {How::ALL, How::LINES}) {
	std::string got = ReadWith(interp, "a\r\nb", "utf-8", "auto", 4096,
		{2, 2}, how);
	EXPECT_EQ(how == How::ALL ? "a\nb" : "a|b|", got);
	got = ReadWith(interp, "a\r\nb", "utf-8", "crlf", 4096, {2, 2}, how);
	EXPECT_EQ(how == How::ALL ? "a\nb" : "a|b|", got);
    }
    // Bytes 61 0D 0A 62 read from an auto channel: a, newline, b.
    EXPECT_EQ("a\nb", ReadWith(interp, "a\r\nb", "utf-8", "auto", 4096, {},
	    How::ALL));
}

// Large utf-8 reads check and translate whole 32-byte blocks of each
// 128 KiB driver read in one pass: a line end, a character or a bad byte
// across a block edge or a read edge comes out as on the converter path.
TEST_F(IoTest, LineEndsAndCharactersAcrossBlockAndReadEdges)
{
    // Besides the plain line ends there are a CR directly before a multi-byte character or a bad
    // byte, a three byte character cut short by CR LF, and a zero byte between CR and LF. That
    // last piece needs its explicit length of 3, or the literal would stop at the zero.
    const std::vector<std::string> pieces = {"\r\n", "\r\r\n", "\r", "\n\r",
	    U(0xE9), U(0x3042), "\r" + U(0x3042), "\r\x80", "\r\xFF\n",
	    "\xE3\x81\r\n", std::string("\r\0\n", 3), "\xC0\x80\r"};
    // Twelve bytes mixing one, two and three byte characters. The tail built from it below reaches
    // 108 bytes, which is more than three 32-byte blocks of ordinary text after the piece.
    const std::string filler = "ab" + U(0xE9) + "cd " + U(0x3042) + "ef";
    // Runs one input through all four translations against the reference. A failed assertion
    // returns from the lambda only, and the remaining positions are still tried.
    auto check = [&](const std::string &bytes, const std::string &where) {
	std::string decoded = Decode("utf-8", bytes);
	for (const char *mode : translations) {
	    // No diff of 128 KiB texts on failure: where it broke says enough.
	    ASSERT_TRUE(Expected(decoded, mode, How::ALL)
		    == ReadWith(interp, bytes, "utf-8", mode, 4096, {}, How::ALL))
		    << mode << " " << where;
	}
    };
    for (size_t p = 0; p < pieces.size(); p++) {
	std::string tail;
	while (tail.size() < 100) {
	    tail += filler;
	}
	// With up to 69 bytes in front, the piece starts at every offset of two consecutive 32-byte
	// blocks and at a few of a third.
	for (int at = 0; at < 70; at++) {
	    check(std::string((size_t) at, 'x') + pieces[p] + tail,
		    "piece " + std::to_string(p) + " at " + std::to_string(at));
	}
	// Places the piece around byte 131072. With back = -1 there are 131071 filler bytes, so a
	// leading CR is the last byte of the first 128 KiB and the LF behind it is the first byte
	// after the edge.
	for (int back = -4; back <= 4; back++) {
	    check(std::string((size_t) (128 * 1024 + back), 'x') + pieces[p] + tail,
		    "piece " + std::to_string(p) + " read edge " + std::to_string(back));
	}
    }
}

// Line ends in auto mode are looked for sixteen bytes at a time: a CR, a
// LF or a CR LF at any place of a long line (and a CR that ends a driver
// read) splits the lines as a character loop does.
TEST_F(IoTest, AutoLineEndsAtEveryPlaceOfALongLine)
{
    // The doubled ends "\r\r" and "\n\r" must give an empty line between the two long ones,
    // whereas "\r\n" must not.
    for (const char *eol : {"\n", "\r", "\r\n", "\r\r", "\n\r"}) {
	for (int at = 0; at < 40; at++) {
	    std::string text = std::string((size_t) at, 'x') + eol
		    + std::string(20, 'y') + U(0x3042) + "\n" + std::string((size_t) at, 'z');
	    // The plan {at + 1} ends the first read right after the first byte of the line end, so for
	    // CR LF the LF comes with the next read, and {at + 1, 1} delivers that LF alone. The plans
	    // {17} and {3, 16} shift the data against the sixteen byte steps instead.
	    for (const std::vector<int> &plan : std::vector<std::vector<int>>{
		    {}, {at + 1}, {at + 1, 1}, {17}, {3, 16}}) {
		ASSERT_EQ(Expected(text, "auto", How::LINES),
			ReadWith(interp, text, "utf-8", "auto", 4096, plan, How::LINES))
			<< "eol " << (int) eol[0] << " at " << at;
	    }
	}
    }
}

// A line read keeps the channel's state alive by a count of its own, not
// by the global preserve: a driver that closes the channel when told what
// to watch at the end of a line read frees nothing early and leaks nothing.
TEST_F(IoTest, ChannelClosedByTheWatchAfterALineRead)
{
    MemChan m;
    m.input = "first line\nsecond";
    Qor_Channel chan = Open(m, READABLE);
    // Installed after Open, which has filled in the m.chan that the hook closes. The hook clears
    // itself first, so a further watch call made during the close cannot close the channel again.
    m.onWatch = [](MemChan *mc) {
	mc->onWatch = nullptr;
	Qor_Close(nullptr, mc->chan);
    };
    ObjRef line(Qor_NewObj());
    // The line and its count of 10 must still be delivered intact although the channel is closed
    // before the call returns. The test therefore makes no close call of its own and expects
    // exactly one driver close.
    EXPECT_EQ(10, Qor_GetsObj(chan, line.get()));
    EXPECT_EQ("first line", Str(line.get()));
    EXPECT_EQ(1, m.closed);
}

// All 256 byte values pass through unchanged, including the zero byte, CR and LF, which an auto
// channel would treat as line ends.
TEST_F(IoTest, BinaryReadsAreBytes)
{
    std::string bytes;
    for (int i = 0; i < 256; i++) {
	bytes += (char) i;
    }
    MemChan m;
    m.input = bytes;
    Qor_Channel chan = Open(m, READABLE);
    Set(chan, "-translation", "binary");
    // Choosing the binary translation switches the encoding as well, so one option is enough to
    // obtain raw bytes.
    EXPECT_EQ("binary", Get(chan, "-encoding"));
    char buf[300];
    // More is requested than exists; the short count of 256 together with end of file shows that
    // the read ran to the end.
    EXPECT_EQ(256, Qor_Read(chan, buf, 300));
    EXPECT_EQ(bytes, std::string(buf, 256));
    EXPECT_TRUE(Qor_Eof(chan));
    Qor_Close(nullptr, chan);

    // Characters of a binary channel are the bytes' values.
    MemChan m2;
    m2.input = "\xE9\x80z";
    chan = Open(m2, READABLE);
    Set(chan, "-translation", "binary");
    ObjRef obj(Qor_NewObj());
    EXPECT_EQ(3, Qor_ReadChars(chan, obj.get(), -1, 0));
    // Three bytes give three characters, but the object holds five bytes, because E9 and 80 become
    // the characters U+00E9 and U+0080 with two UTF-8 bytes each.
    EXPECT_EQ(U(0xE9) + U(0x80) + "z", Str(obj.get()));
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Writing.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, WritePiecesSameBytesAsWholeConversion)
{
    std::mt19937 rng(11);
    for (const ReadCase &rc : ReadCases()) {
	for (const char *mode : {"lf", "cr", "crlf"}) {
	    // The order matters: line ends are translated in the text first, and the result is encoded
	    // afterwards. In crlf mode each newline therefore passes through the encoding as two
	    // characters.
	    std::string want = Encode(rc.encoding, TranslateOut(rc.text, mode));
	    for (int bufSize : {1, 3, 16, 4096}) {
		for (int piece : {1, 2, 5, 1000}) {
		    MemChan m;
		    Qor_Channel chan = Open(m, WRITABLE);
		    Set(chan, "-encoding", rc.encoding);
		    Set(chan, "-translation", mode);
		    Qor_SetChannelBufferSize(chan, bufSize);
		    // Pieces end on character boundaries.
		    const std::string &t = rc.text;
		    // Each write takes the nominal piece size plus 0 to 2 bytes, so the cuts do not fall
		    // into step with the buffer size.
		    for (size_t i = 0; i < t.size();) {
			size_t j = std::min(t.size(), i + (size_t) piece
				+ rng() % 3);
			// Bytes of the form 10xxxxxx continue a character, and the cut moves past them. A cut
			// wanted after byte 1 of a three byte character is placed after byte 3.
			while (j < t.size() && (t[j] & 0xC0) == 0x80) {
			    j++;
			}
			ASSERT_GE(Qor_WriteChars(chan, t.data() + i,
				(int) (j - i)), 0);
			i = j;
		    }
		    // The output is compared only after the close, because until then part of it may still
		    // sit in the channel's buffer.
		    ASSERT_EQ(QOR_OK, Qor_Close(nullptr, chan));
		    ASSERT_EQ(want, m.output) << rc.encoding << " " << mode
			    << " " << bufSize << " " << piece;
		    ASSERT_EQ(1, m.closed);
		}
	    }
	}
    }
}

// Writes far larger than a buffer take the bulk path: the same bytes as
// the whole conversion, whatever the driver takes per call, and a driver
// error fails the write and drops what was queued.
TEST_F(IoTest, LargeWritesSameBytesAsWholeConversion)
{
    for (const ReadCase &rc : ReadCases()) {
	std::string text;
	while (text.size() < 300000) {
	    text += rc.text;
	}
	// Here "binary" selects a separate path in the loop below: the text is encoded beforehand and
	// written as bytes, with crlf translation still active.
	for (const char *mode : {"lf", "crlf", "binary"}) {
	    bool binary = std::string(mode) == "binary";
	    std::string want = binary ? std::string()
		    : Encode(rc.encoding, TranslateOut(text, mode));
	    for (int step : {0, 1000, 70000}) {
		MemChan m;
		// A step of 0 leaves the plan empty. Otherwise the first 50 driver calls are limited: with
		// 1000 bytes each they cover 50000 bytes, and the rest of the text has to go out after the
		// plan is used up.
		for (int i = 0; step > 0 && i < 50; i++) {
		    m.writePlan.push_back(step);
		}
		Qor_Channel chan = Open(m, WRITABLE);
		Set(chan, "-encoding", rc.encoding);
		// The translation is set to crlf even for the binary case. Setting it to "binary" would
		// switch output to lf, and nothing would be expanded; instead the encoding alone is made
		// binary further down.
		Set(chan, "-translation", binary ? "crlf" : mode);
		std::string bytes = binary ? Encode(rc.encoding, text) : text;
		if (binary) {
		    Set(chan, "-encoding", "binary");
		    want = TranslateOut(bytes, "crlf");
		    // The return value counts the bytes handed in, not the larger number sent to the
		    // driver after the line ends were expanded.
		    ASSERT_EQ((int) bytes.size(), Qor_Write(chan, bytes.data(),
			    (int) bytes.size()));
		} else {
		    ASSERT_GE(Qor_WriteChars(chan, text.data(), (int) text.size()), 0);
		}
		ASSERT_EQ(QOR_OK, Qor_Close(nullptr, chan));
		// Sizes are compared first and the contents only as true or false, so that a failure does
		// not print several hundred thousand bytes.
		ASSERT_EQ(want.size(), m.output.size()) << rc.encoding << " " << mode
			<< " " << step;
		ASSERT_TRUE(want == m.output) << rc.encoding << " " << mode << " " << step;
	    }
	}
	MemChan m;
	// The driver takes 5000 bytes and then fails with EIO. The write must report -1, exactly those
	// 5000 bytes must have gone out, and nothing may stay queued that a later flush or the close
	// would send after the gap.
	m.writePlan = {5000, -EIO};
	Qor_Channel chan = Open(m, WRITABLE);
	Set(chan, "-encoding", rc.encoding);
	Set(chan, "-translation", "crlf");
	EXPECT_EQ(-1, Qor_WriteChars(chan, text.data(), (int) text.size()))
		<< rc.encoding;
	EXPECT_EQ(EIO, Qor_GetErrno());
	EXPECT_EQ(5000u, m.output.size());
	EXPECT_EQ(0, Qor_OutputBuffered(chan));
	Qor_Close(nullptr, chan);
    }
}

// Large crlf writes of utf-8 check and expand whole 32-byte blocks in one
// pass: line ends, characters and the internal NUL at every place in a
// block give the bytes of the whole conversion.
TEST_F(IoTest, LargeWritesLineEndsAndCharactersAtEveryBlockOffset)
{
    // A line end on its own, doubled, or next to a two or three byte character; "\xC0\x80" is the
    // two byte form that stands for NUL in the internal text.
    const std::vector<std::string> pieces = {"\n", "\n\n", U(0xE9) + "\n",
	    U(0x3042), "\xC0\x80\n", "z\n" + U(0x3042)};
    const std::string filler = "the quick " + U(0xE9) + " brown " + U(0x3042);
    for (size_t p = 0; p < pieces.size(); p++) {
	// The prefix of 0 to 33 bytes moves the first piece through every offset of a 32-byte block
	// and slightly beyond.
	for (int at = 0; at < 34; at++) {
	    std::string text((size_t) at, 'x');
	    while (text.size() < 200000) {
		// Between 3 and 19 bytes of filler follow each piece. The amount depends on the length
		// reached so far, so later pieces keep landing at changing offsets.
		text += pieces[p] + filler.substr(0, 3 + text.size() % 17);
		// The filler may be cut inside a character, so trailing bytes from 0x80 up are removed
		// until the text ends in ASCII. A cut after 11 bytes ends in the lone lead byte C3, and a
		// cut after 12 in the complete U+00E9; both are trimmed back to "the quick ". The cast is
		// needed because plain char may be signed.
		while ((text.back() & 0xC0) == 0x80 || (unsigned char) text.back() >= 0xC0) {
		    text.pop_back();
		}
	    }
	    for (const char *mode : {"crlf", "lf"}) {
		MemChan m;
		Qor_Channel chan = Open(m, WRITABLE);
		Set(chan, "-encoding", "utf-8");
		Set(chan, "-translation", mode);
		ASSERT_GE(Qor_WriteChars(chan, text.data(), (int) text.size()), 0);
		ASSERT_EQ(QOR_OK, Qor_Close(nullptr, chan));
		ASSERT_TRUE(Encode("utf-8", TranslateOut(text, mode)) == m.output)
			<< "piece " << p << " at " << at << " " << mode;
	    }
	}
    }
}

// Checks both that the count returned by Qor_Write refers to the caller's bytes and that a channel
// can change its translation between two flushed writes.
TEST_F(IoTest, WriteCrlfAndBinary)
{
    MemChan m;
    Qor_Channel chan = Open(m, WRITABLE);
    Set(chan, "-translation", "crlf");
    // Three bytes are accepted and reported, although four reach the driver once the newline has
    // become CR LF.
    EXPECT_EQ(3, Qor_Write(chan, "a\nb", 3));
    EXPECT_EQ(QOR_OK, Qor_Flush(chan));
    EXPECT_EQ("a\r\nb", m.output);

    // Binary: characters go out as their low 8 bits, no translation.
    m.output.clear();
    Set(chan, "-translation", "binary");
    // U+0141 does not fit in a byte; its low eight bits are 41, so an "A" goes out. U+00E9 becomes
    // the single byte E9, and the newline stays as it is.
    std::string s = U(0xE9) + "\n" + U(0x141);
    EXPECT_GE(Qor_WriteChars(chan, s.data(), (int) s.size()), 0);
    EXPECT_EQ(QOR_OK, Qor_Flush(chan));
    EXPECT_EQ(std::string("\xE9\n\x41", 3), m.output);
    Qor_Close(nullptr, chan);
}

// Follows one channel through full, line and no buffering. Changing the mode sends nothing by
// itself; what is already queued goes out with the next write that causes a flush.
TEST_F(IoTest, BufferingModes)
{
    MemChan m;
    Qor_Channel chan = Open(m, WRITABLE);
    EXPECT_EQ("full", Get(chan, "-buffering"));
    Qor_Write(chan, "ab\ncd", 5);
    EXPECT_EQ("", m.output);
    EXPECT_EQ(5, Qor_OutputBuffered(chan));
    Set(chan, "-buffering", "line");
    // The newline in this write sends the whole queue, including the five bytes left from full
    // buffering and the "f" behind the newline.
    Qor_Write(chan, "e\nf", 3);
    EXPECT_EQ("ab\ncde\nf", m.output);
    Set(chan, "-buffering", "none");
    Qor_Write(chan, "g", 1);
    EXPECT_EQ("ab\ncde\nfg", m.output);
    Qor_Close(nullptr, chan);
    EXPECT_EQ("ab\ncde\nfg", m.output);

    // Full buffers go out as they fill.
    MemChan m2;
    chan = Open(m2, WRITABLE);
    // With four byte buffers the first four characters leave as soon as the buffer is full, and
    // the "l" waits for the close.
    Set(chan, "-buffersize", "4");
    Qor_Write(chan, "hijkl", 5);
    EXPECT_EQ("hijk", m2.output);
    Qor_Close(nullptr, chan);
    EXPECT_EQ("hijkl", m2.output);
}

/*
 * ---------------------------------------------------------------------
 * Non-blocking reads, partial lines, EAGAIN, EINTR and driver errors.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, NonBlockingPartialLineStaysBuffered)
{
    MemChan m;
    // The input is not over, only used up for the moment, so reads that run dry must report a
    // blocked channel and not end of file.
    m.inputEnded = false;
    m.Feed("abc");
    Qor_Channel chan = Open(m, READABLE);
    Set(chan, "-blocking", "0");
    EXPECT_EQ(QOR_MODE_NONBLOCKING, m.blockMode);
    ObjRef line(Qor_NewObj());
    // A failed line read must not consume anything: the object stays empty and the three bytes
    // remain buffered, to be joined with the "\n" that arrives next.
    EXPECT_EQ(-1, Qor_GetsObj(chan, line.get()));
    EXPECT_TRUE(Qor_InputBlocked(chan));
    EXPECT_FALSE(Qor_Eof(chan));
    EXPECT_EQ("", Str(line.get()));
    EXPECT_EQ(3, Qor_InputBuffered(chan));
    m.Feed("\nde");
    EXPECT_EQ(3, Qor_GetsObj(chan, line.get()));
    EXPECT_EQ("abc", Str(line.get()));
    EXPECT_FALSE(Qor_InputBlocked(chan));
    Qor_SetObjLength(line.get(), 0);
    EXPECT_EQ(-1, Qor_GetsObj(chan, line.get()));
    // The last line ends in a CR with nothing behind it. Since the input is marked as ended before
    // the read, the channel has no LF to wait for and must return "def".
    m.Feed("f\r");
    m.inputEnded = true;
    EXPECT_EQ(3, Qor_GetsObj(chan, line.get()));
    EXPECT_EQ("def", Str(line.get()));
    Qor_Close(nullptr, chan);
}

// Feeds a long text in small random portions while reading with calls that keep running dry. What
// is collected must equal the reference exactly, so a partial line or character that is lost or
// delivered twice shows up.
TEST_F(IoTest, NonBlockingReadsNeverLoseOrRepeatBytes)
{
    std::mt19937 rng(3);
    std::string text;
    for (int i = 0; i < 3000; i++) {
	text += "line " + std::to_string(i) + (i % 7 ? "\r\n" : "\n") + U(0x3042);
    }
    for (const char *mode : {"auto", "lf", "crlf"}) {
	MemChan m;
	m.inputEnded = false;
	Qor_Channel chan = Open(m, READABLE);
	Set(chan, "-blocking", "0");
	Set(chan, "-translation", mode);
	Set(chan, "-encoding", "utf-8");
	Set(chan, "-buffersize", "64");
	std::string got;
	ObjRef obj(Qor_NewObj());
	size_t fed = 0;
	// The lf channel is read in random chunks of 1 to 40 characters, the other two by lines.
	bool lines = std::string(mode) != "lf";
	while (true) {
	    if (fed < text.size()) {
		size_t n = std::min(text.size() - fed, (size_t) (1 + rng() % 50));
		m.Feed(text.substr(fed, n));
		fed += n;
		// The end is announced only after the last portion has been fed; set earlier, it would
		// allow a premature end of file.
		if (fed == text.size()) {
		    m.inputEnded = true;
		}
	    }
	    Qor_SetObjLength(obj.get(), 0);
	    int n = lines ? Qor_GetsObj(chan, obj.get())
		    : Qor_ReadChars(chan, obj.get(), 1 + (int) (rng() % 40), 0);
	    if (n >= 0) {
		got += Str(obj.get()) + (lines ? "\n" : "");
	    }
	    // Before the end there is one legitimate reason for a read to fail, which is that no data
	    // is available at the moment.
	    if (n < 0 && !Qor_Eof(chan)) {
		EXPECT_TRUE(Qor_InputBlocked(chan));
	    }
	    if (Qor_Eof(chan) && n <= 0) {
		break;
	    }
	}
	std::string want = TranslateIn(text, mode);
	// The loop appended a newline to every line it received, so the reference is rebuilt the same
	// way. This includes the last line, the single character U+3042, which has no terminator in
	// the text.
	if (lines) {
	    want.clear();
	    for (const std::string &l : LinesOf(text, mode)) {
		want += l + "\n";
	    }
	}
	EXPECT_EQ(want, got) << mode;
	Qor_Close(nullptr, chan);
    }
}

TEST_F(IoTest, DriverShortReadsEagainEintrAndErrors)
{
    std::string text = "alpha\nbeta\ngamma\n";
    // EINTR and EAGAIN surface as -1 with the error number; the stream
    // continues afterwards without loss.
    for (int err : {EINTR, EAGAIN, EIO}) {
	MemChan m;
	m.input = text;
	// Positive entries are byte counts and negative ones error numbers. The driver delivers "alp",
	// fails, delivers "ha\nb", fails, then gives the rest. So the first line read fails, the
	// second returns "alpha", the third fails while holding "b", and the next two return "beta"
	// and "gamma".
	m.readPlan = {3, -err, 4, -err, 100};
	Qor_Channel chan = Open(m, READABLE);
	std::string got;
	ObjRef obj(Qor_NewObj());
	int failures = 0;
	for (int guard = 0; guard < 50; guard++) {
	    Qor_SetObjLength(obj.get(), 0);
	    int n = Qor_GetsObj(chan, obj.get());
	    if (n < 0) {
		if (Qor_Eof(chan)) {
		    break;
		}
		failures++;
		// EAGAIN is recognised by the blocked state of the channel; the other two are checked by
		// their error number.
		if (err == EAGAIN) {
		    EXPECT_TRUE(Qor_InputBlocked(chan));
		} else {
		    EXPECT_EQ(err, Qor_GetErrno());
		}
		continue;
	    }
	    got += Str(obj.get()) + "\n";
	}
	EXPECT_EQ(text, got) << err;
	// Each error in the plan must surface exactly once: neither swallowed by a silent retry nor
	// reported again by the next call.
	EXPECT_EQ(2, failures) << err;
	Qor_Close(nullptr, chan);
    }

    // A read error surfaces from Qor_Read and Qor_ReadChars too.
    MemChan m;
    m.input = "0123456789";
    // The error comes before any data, so the next read has to start at the first byte.
    m.readPlan = {-EIO};
    Qor_Channel chan = Open(m, READABLE);
    char buf[20];
    EXPECT_EQ(-1, Qor_Read(chan, buf, 5));
    EXPECT_EQ(EIO, Qor_GetErrno());
    EXPECT_EQ(5, Qor_Read(chan, buf, 5));
    EXPECT_EQ("01234", std::string(buf, 5));
    Qor_Close(nullptr, chan);
}

// Reading stops in front of the character, and the channel stays at end of file even though "cd"
// follows it in the data. The test uses the file type because it has to seek back to the start.
TEST_F(IoTest, EofCharacterIsSticky)
{
    MemChan m;
    m.input = "abxcd";
    Qor_Channel chan = Open(m, READABLE, &memFileType);
    m.file = "abxcd";
    Set(chan, "-eofchar", "x");
    EXPECT_EQ("x", Get(chan, "-eofchar"));
    ObjRef obj(Qor_NewObj());
    EXPECT_EQ(2, Qor_ReadChars(chan, obj.get(), -1, 0));
    EXPECT_EQ("ab", Str(obj.get()));
    EXPECT_TRUE(Qor_Eof(chan));
    // A second attempt must not step over the character and deliver the rest.
    EXPECT_EQ(0, Qor_ReadChars(chan, obj.get(), -1, 0));
    EXPECT_TRUE(Qor_Eof(chan));
    // Both steps are needed to read on: the end-of-file character is removed and the seek returns
    // to the start. After that the "x" is ordinary data and all five characters arrive.
    Set(chan, "-eofchar", "");
    EXPECT_EQ(0, Qor_Seek(chan, 0, SEEK_SET));
    EXPECT_EQ(5, Qor_ReadChars(chan, obj.get(), -1, 0));
    EXPECT_EQ("abxcd", Str(obj.get()));
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Flushing, background flushing, write errors and closing.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, CloseFlushesQueuedOutput)
{
    MemChan m;
    Qor_Channel chan = Open(m, WRITABLE);
    Qor_Write(chan, "queued", 6);
    EXPECT_EQ("", m.output);
    EXPECT_EQ(QOR_OK, Qor_Close(nullptr, chan));
    EXPECT_EQ("queued", m.output);
    EXPECT_EQ(1, m.closed);
}

// The close succeeds at once while the driver still refuses output. The queued bytes, and the
// driver itself, have to stay alive until writable notifications have drained the queue.
TEST_F(IoTest, NonBlockingCloseFinishesInBackground)
{
    MemChan m;
    m.writeBlocked = true;
    Qor_Channel chan = Open(m, WRITABLE);
    Set(chan, "-blocking", "0");
    std::string big(10000, 'z');
    // The write is accepted in full although the driver takes nothing, so the 10000 bytes have to
    // be held in the channel, in more than one buffer of the default 4096.
    EXPECT_EQ((int) big.size(), Qor_Write(chan, big.data(), (int) big.size()));
    EXPECT_EQ(QOR_OK, Qor_Flush(chan));
    // With output stuck, the channel must have asked the driver to watch for writability, or
    // nothing would ever resume the flush.
    EXPECT_TRUE(m.watchMask & WRITABLE);
    EXPECT_EQ(QOR_OK, Qor_Close(nullptr, chan));
    EXPECT_EQ(0, m.closed);		// still draining
    EXPECT_EQ("", m.output);
    m.writeBlocked = false;
    m.writePlan = {1000, 1000};
    // The first two driver calls take 1000 bytes each, so several notifications may be needed. The
    // handle is used only while m.closed is 0, since it cannot be relied on once the driver has
    // been closed.
    for (int i = 0; i < 100 && m.closed == 0; i++) {
	Qor_NotifyChannel(chan, WRITABLE);
    }
    EXPECT_EQ(big, m.output);
    EXPECT_EQ(1, m.closed);
}

TEST_F(IoTest, WriteErrorDiscardsQueueAndIsReported)
{
    MemChan m;
    m.writePlan = {-EIO};
    Qor_Channel chan = Open(m, WRITABLE);
    Qor_Write(chan, "lost", 4);
    // A blocking flush reports the driver's error directly and empties the queue, so "lost" can
    // never appear in front of later output.
    EXPECT_EQ(QOR_ERROR, Qor_Flush(chan));
    EXPECT_EQ(EIO, Qor_GetErrno());
    EXPECT_EQ(0, Qor_OutputBuffered(chan));
    Qor_Write(chan, "kept", 4);
    EXPECT_EQ(QOR_OK, Qor_Flush(chan));
    EXPECT_EQ("kept", m.output);

    // In the background the error is deferred to the next operation.
    Set(chan, "-blocking", "0");
    m.writeBlocked = true;
    Qor_Write(chan, "more", 4);
    EXPECT_EQ(QOR_OK, Qor_Flush(chan));
    m.writeBlocked = false;
    m.writePlan = {-EPIPE};
    // The notification has no caller to hand an error to. It drops "more" and keeps the error for
    // the next operation.
    Qor_NotifyChannel(chan, WRITABLE);
    EXPECT_EQ(0, Qor_OutputBuffered(chan));
    // This write returns the stored EPIPE and queues nothing, while the following one succeeds.
    // The final output therefore holds a single "x".
    EXPECT_EQ(-1, Qor_Write(chan, "x", 1));
    EXPECT_EQ(EPIPE, Qor_GetErrno());
    EXPECT_EQ(1, Qor_Write(chan, "x", 1));	// reported once
    EXPECT_EQ(QOR_OK, Qor_Close(nullptr, chan));
    EXPECT_EQ("keptx", m.output);
}

// The two halves take the error from different places: first from the driver's close procedure,
// then from the flush that the close performs.
TEST_F(IoTest, CloseReportsErrors)
{
    MemChan m;
    m.closeResult = EIO;
    Qor_Channel chan = Open(m, WRITABLE, &memFileType);
    EXPECT_EQ(QOR_ERROR, Qor_Close(interp, chan));
    EXPECT_EQ("I/O error", Result());

    MemChan m2;
    m2.writePlan = {-ENOSPC};
    chan = Open(m2, WRITABLE);
    Qor_Write(chan, "abc", 3);
    EXPECT_EQ(QOR_ERROR, Qor_Close(interp, chan));
    EXPECT_EQ("no space left on device", Result());
    // A failed flush must not keep the driver open; it is closed exactly once all the same.
    EXPECT_EQ(1, m2.closed);
}

// Closing the write side first flushes "out", then tells the driver, and leaves a channel that can
// only be read. Input goes on working until the full close.
TEST_F(IoTest, HalfClose)
{
    MemChan m;
    m.input = "data";
    Qor_Channel chan = Open(m);
    Qor_Write(chan, "out", 3);
    EXPECT_EQ(QOR_OK, Qor_CloseEx(interp, chan, WRITABLE));
    EXPECT_EQ("out", m.output);
    EXPECT_EQ(1, m.closedWrite);
    EXPECT_EQ(READABLE, Qor_GetChannelMode(chan));
    EXPECT_EQ(QOR_ERROR, Qor_CloseEx(interp, chan, WRITABLE));
    EXPECT_EQ("Half-close of write-side not possible, side not opened or "
	    "already closed", Result());
    char buf[10];
    EXPECT_EQ(4, Qor_Read(chan, buf, 10));
    EXPECT_EQ(QOR_OK, Qor_Close(interp, chan));
    EXPECT_EQ(1, m.closed);

    MemChan f;
    chan = Open(f, READABLE | WRITABLE, &memFileType);
    // This driver type has no half-close. The attempt fails with a message and leaves the channel
    // open, so it still needs an ordinary close.
    EXPECT_EQ(QOR_ERROR, Qor_CloseEx(interp, chan, READABLE));
    EXPECT_EQ("half-close of channels not supported by memfiles", Result());
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Seeking.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, SeekTellRelativeToConsumed)
{
    MemChan m;
    m.file = "0123456789";
    Qor_Channel chan = Open(m, READABLE | WRITABLE, &memFileType);
    char buf[4];
    // The driver delivers all ten bytes although three were asked for. Seven remain buffered, and
    // the position reported is 10 - 7 = 3, the place the caller has reached and not the driver's
    // own.
    EXPECT_EQ(3, Qor_Read(chan, buf, 3));
    EXPECT_EQ(7, Qor_InputBuffered(chan));
    EXPECT_EQ(3, Qor_Tell(chan));
    // Relative to the consumed position 3, moving by 2 gives 5, so the next byte read is "5" and
    // the position becomes 6.
    EXPECT_EQ(5, Qor_Seek(chan, 2, SEEK_CUR));
    EXPECT_EQ(1, Qor_Read(chan, buf, 1));
    EXPECT_EQ('5', buf[0]);
    // Writing continues where the reader stopped.
    EXPECT_EQ(1, Qor_Write(chan, "X", 1));
    EXPECT_EQ(7, Qor_Tell(chan));
    EXPECT_EQ(QOR_OK, Qor_Flush(chan));
    EXPECT_EQ("012345X789", m.file);
    EXPECT_EQ(QOR_OK, Qor_TruncateChannel(chan, 4));
    EXPECT_EQ("0123", m.file);
    Qor_Close(nullptr, chan);

    MemChan p;
    chan = Open(p);
    // The plain memory type cannot seek, which is reported as EINVAL and not silently ignored.
    EXPECT_EQ(-1, Qor_Seek(chan, 0, SEEK_SET));
    EXPECT_EQ(EINVAL, Qor_GetErrno());
    EXPECT_EQ(QOR_ERROR, Qor_TruncateChannel(chan, 0));
    Qor_Close(nullptr, chan);

    MemChan n;
    chan = Open(n, READABLE, &memFile32Type);
    // The offset is 8589934592, which needs more than 32 bits. With the narrow seek type it has to
    // be refused, because cutting it down would move to a wrong position.
    EXPECT_EQ(-1, Qor_Seek(chan, (Qor_WideInt) 1 << 33, SEEK_SET));
    EXPECT_EQ(EOVERFLOW, Qor_GetErrno());
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Options.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, OptionsReadBack)
{
    MemChan m;
    Qor_Channel chan = Open(m);
    Set(chan, "-encoding", "utf-8");
    // A channel open both ways shows a pair for -eofchar and -translation, input first and output
    // second. The -peer entry comes from the driver and follows the general options.
    EXPECT_EQ("-blocking 1 -buffering full -buffersize 4096 -encoding utf-8 "
	    "-eofchar {{} {}} -translation {auto lf} -peer memory",
	    Get(chan, nullptr));
    Set(chan, "-translation", "crlf cr");
    EXPECT_EQ("crlf cr", Get(chan, "-translation"));
    Set(chan, "-eofchar", "a b");
    EXPECT_EQ("a b", Get(chan, "-eofchar"));
    // Out of range sizes are not errors but are brought to the nearest limit: 0 becomes 1, and
    // 99999999 becomes 1048576.
    Set(chan, "-buffersize", "0");
    EXPECT_EQ("1", Get(chan, "-buffersize"));
    Set(chan, "-buffersize", "99999999");
    EXPECT_EQ("1048576", Get(chan, "-buffersize"));
    Set(chan, "-translation", "binary");
    EXPECT_EQ("binary", Get(chan, "-encoding"));
    EXPECT_EQ("lf lf", Get(chan, "-translation"));
    EXPECT_EQ("memory", Get(chan, "-peer"));
    Qor_Close(nullptr, chan);

    // A channel open in one direction only reports a single value where the other one reported a
    // pair.
    MemChan r;
    chan = Open(r, READABLE);
    EXPECT_EQ("auto", Get(chan, "-translation"));
    EXPECT_EQ("{}", Get(chan, "-eofchar"));
    Qor_Close(nullptr, chan);
}

TEST_F(IoTest, OptionErrors)
{
    MemChan m;
    Qor_Channel chan = Open(m);
    // A null message means that only the error status is checked and the wording is left open.
    struct Row {
	const char *opt, *value, *message;
    } rows[] = {
	{"-buffering", "sometimes",
	 "bad value for -buffering: must be one of full, line, or none"},
	{"-eofchar", "a b c",
	 "bad value for -eofchar: should be a list of zero, one, or two elements"},
	{"-eofchar", "\xC3\xA9",
	 "bad value for -eofchar: must be non-NUL ASCII character"},
	{"-translation", "a b c",
	 "bad value for -translation: must be a one or two element list"},
	{"-translation", "dos",
	 "bad value for -translation: must be one of auto, binary, cr, lf, "
	 "crlf, or platform"},
	{"-buf", "1", "bad option \"-buf\": should be one of -blocking, "
	 "-buffering, -buffersize, -encoding, -eofchar, or -translation"},
	{"-encoding", "no-such-encoding", nullptr},
    };
    for (const Row &r : rows) {
	EXPECT_EQ(QOR_ERROR, Qor_SetChannelOption(interp, chan, r.opt, r.value))
		<< r.opt;
	if (r.message) {
	    EXPECT_EQ(r.message, Result()) << r.opt;
	}
    }
    // The comma operator guarantees that the option call is finished before the error number is
    // read; as separate arguments the two would have no fixed order.
    EXPECT_EQ(EINVAL, (Qor_SetChannelOption(interp, chan, "-xyz", "1"),
	    Qor_GetErrno()));
    // With no interpreter a bad buffering value is ignored.
    EXPECT_EQ(QOR_OK, Qor_SetChannelOption(nullptr, chan, "-buffering", "x"));
    Qor_Close(nullptr, chan);

    MemChan f;
    chan = Open(f, READABLE, &memFileType);
    Qor_DString ds;
    Qor_DStringInit(&ds);
    // The abbreviation "-buf" is ambiguous, as it fits both -buffering and -buffersize, and must
    // be rejected when reading an option as it is when setting one.
    EXPECT_EQ(QOR_ERROR, Qor_GetChannelOption(interp, chan, "-buf", &ds));
    EXPECT_EQ("bad option \"-buf\": should be one of -blocking, -buffering, "
	    "-buffersize, -encoding, -eofchar, or -translation", Result());
    Qor_DStringFree(&ds);
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Registration, standard channels, lookup.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, RegistrationAndLookup)
{
    MemChan m;
    Qor_Channel chan = Open(m, READABLE, &memChannelType, "memA");
    Qor_RegisterChannel(interp, chan);
    Qor_RegisterChannel(interp, chan);	// twice: no change
    // A channel counts as shared when more than one registration holds it, so repeating the
    // registration in the same interpreter must not add to the count.
    EXPECT_FALSE(Qor_IsChannelShared(chan));
    EXPECT_TRUE(Qor_IsChannelRegistered(interp, chan));
    EXPECT_TRUE(Qor_IsChannelExisting("memA"));
    int mode = 0;
    EXPECT_EQ(chan, Qor_GetChannel(interp, "memA", &mode));
    EXPECT_EQ(READABLE, mode);
    EXPECT_EQ(nullptr, Qor_GetChannel(interp, "memB", nullptr));
    EXPECT_EQ("can not find channel named \"memB\"", Result());
    EXPECT_EQ("QOR LOOKUP CHANNEL memB",
	    std::string(Qor_GetString(AsInterp(interp)->errorCode)));
    // Tries a pattern with a wildcard, an exact name, and an exact name that does not exist. The
    // last is not an error but gives an empty list.
    ASSERT_EQ(QOR_OK, Qor_GetChannelNamesEx(interp, "mem*"));
    EXPECT_EQ("memA", Result());
    ASSERT_EQ(QOR_OK, Qor_GetChannelNamesEx(interp, "memA"));
    EXPECT_EQ("memA", Result());
    ASSERT_EQ(QOR_OK, Qor_GetChannelNamesEx(interp, "memZ"));
    EXPECT_EQ("", Result());

    Qor_Interp *other = Qor_CreateInterp();
    Qor_RegisterChannel(other, chan);
    EXPECT_TRUE(Qor_IsChannelShared(chan));
    // The other interpreter still holds the channel, so removing it here leaves the driver open.
    EXPECT_EQ(QOR_OK, Qor_UnregisterChannel(interp, chan));
    EXPECT_EQ(0, m.closed);
    EXPECT_FALSE(Qor_IsChannelRegistered(interp, chan));
    Qor_DeleteInterp(other);		// last reference: closed
    EXPECT_EQ(1, m.closed);
}

// A standard slot that is emptied by closing its channel is refilled by the next channel created,
// which is then known as "stdout" whatever name it was created with.
TEST_F(IoTest, ClosedStandardSlotIsTakenByNextChannel)
{
    MemChan out;
    Qor_Channel chan = Open(out, WRITABLE, &memChannelType, "first");
    Qor_SetStdChannel(chan, QOR_STDOUT);
    // A null interpreter registers a reference that belongs to no interpreter, in addition to the
    // one taken on the next line.
    Qor_RegisterChannel(nullptr, chan);
    Qor_RegisterChannel(interp, chan);
    EXPECT_TRUE(Qor_IsStandardChannel(chan));
    EXPECT_EQ(chan, Qor_GetChannel(interp, "stdout", nullptr));
    // Two registrations were made, yet this single call must close the channel: the extra
    // reference on a standard channel must not keep it open once the interpreter has let go of it.
    EXPECT_EQ(QOR_OK, Qor_UnregisterChannel(interp, chan));
    EXPECT_EQ(1, out.closed);
    EXPECT_EQ(nullptr, Qor_GetStdChannel(QOR_STDOUT));
    MemChan next;
    Qor_Channel chan2 = Open(next, WRITABLE, &memChannelType, "file9");
    EXPECT_STREQ("stdout", Qor_GetChannelName(chan2));
    EXPECT_EQ(chan2, Qor_GetStdChannel(QOR_STDOUT));
    Qor_RegisterChannel(interp, chan2);
    EXPECT_EQ(chan2, Qor_GetChannel(interp, "stdout", nullptr));
    EXPECT_EQ(QOR_OK, Qor_UnregisterChannel(interp, chan2));
    EXPECT_EQ(1, next.closed);
    // Leave the slot filled so later channels keep their names; the
    // thread's exit closes it.
    static MemChan keeper;
    // The driver data is static because the channel stays open after this test returns and goes on
    // using its address.
    Open(keeper, WRITABLE, &memChannelType, "keeper");
}

/*
 * ---------------------------------------------------------------------
 * Handlers that close the channel or delete the interpreter.
 * ---------------------------------------------------------------------
 */

struct HandlerCtx {
    // Passed by address as handler data, so the object must stay valid for as long as the handler
    // is installed.
    Qor_Interp *interp;
    Qor_Channel chan;
    int calls = 0;
};

// Removes the interpreter's registration, the only one the test made, and so closes the channel
// while its own notification is still being delivered.
void ClosingHandler(ClientData cd, int)
{
    auto *h = static_cast<HandlerCtx *>(cd);
    h->calls++;
    Qor_UnregisterChannel(h->interp, h->chan);
}

// Destroys the interpreter, and with it the channel registered there, from inside the
// notification. The fixture's pointer is stale afterwards and the test has to clear it.
void DeletingHandler(ClientData cd, int)
{
    auto *h = static_cast<HandlerCtx *>(cd);
    h->calls++;
    Qor_DeleteInterp(h->interp);
}

// Runs in the middle of a close and tries to close again in both possible ways. Each attempt must
// fail with a message and leave the outer close to finish normally.
void RecursiveCloseHandler(ClientData cd)
{
    auto *h = static_cast<HandlerCtx *>(cd);
    h->calls++;
    EXPECT_EQ(QOR_ERROR, Qor_UnregisterChannel(h->interp, h->chan));
    EXPECT_EQ(QOR_ERROR, Qor_Close(h->interp, h->chan));
    EXPECT_STREQ("illegal recursive call to close through close-handler of "
	    "channel", Qor_GetStringResult(h->interp));
}

TEST_F(IoTest, HandlerClosingChannelOrDeletingInterp)
{
    MemChan m;
    m.input = "x";
    Qor_Channel chan = Open(m, READABLE);
    Qor_RegisterChannel(interp, chan);
    HandlerCtx h{interp, chan};
    HandlerCtx h2{interp, chan};
    Qor_CreateChannelHandler(chan, READABLE, ClosingHandler, &h);
    Qor_CreateChannelHandler(chan, READABLE, ClosingHandler, &h2);
    EXPECT_EQ(READABLE, m.watchMask);
    Qor_NotifyChannel(chan, READABLE);
    // Whichever handler runs first closes the channel, and the other must no longer be called. The
    // sum is checked because the order of the two does not matter.
    EXPECT_EQ(1, h.calls + h2.calls);	// the second was removed by the close
    EXPECT_EQ(1, m.closed);

    MemChan m2;
    Qor_Channel chan2 = Open(m2, READABLE);
    Qor_RegisterChannel(interp, chan2);
    HandlerCtx d{interp, chan2};
    Qor_CreateChannelHandler(chan2, READABLE, DeletingHandler, &d);
    Qor_NotifyChannel(chan2, READABLE);
    // The handler has deleted the interpreter; without this reset TearDown would delete it again.
    interp = nullptr;
    EXPECT_EQ(1, d.calls);
    EXPECT_EQ(1, m2.closed);
}

TEST_F(IoTest, CloseHandlerCannotCloseRecursively)
{
    MemChan m;
    Qor_Channel chan = Open(m, READABLE);
    Qor_RegisterChannel(interp, chan);
    HandlerCtx h{interp, chan};
    Qor_CreateCloseHandler(chan, RecursiveCloseHandler, &h);
    // The refused attempts inside the handler must not spoil the outer call: it still succeeds,
    // the handler runs once and the driver is closed once.
    EXPECT_EQ(QOR_OK, Qor_UnregisterChannel(interp, chan));
    EXPECT_EQ(1, h.calls);
    EXPECT_EQ(1, m.closed);
}

TEST_F(IoTest, ReadableTimerServesBufferedData)
{
    MemChan m;
    m.input = "one\ntwo\n";
    Qor_Channel chan = Open(m, READABLE);
    Qor_RegisterChannel(interp, chan);
    ObjRef line(Qor_NewObj());
    // This read takes in both lines, so "two\n" now lies in the channel's buffer and the driver
    // would have no reason to signal it.
    EXPECT_EQ(3, Qor_GetsObj(chan, line.get()));
    // The script removes its own handler once no line is left. Otherwise it would be called again
    // and again at end of file.
    ASSERT_EQ(QOR_OK, Eval("set n 0; fileevent mem0 readable {incr n; "
	    "if {[gets mem0 l] >= 0} {set got $l} else {fileevent mem0 readable {}}}"));
    // Data is buffered: the driver is not asked to watch; a timer fires.
    EXPECT_EQ(0, m.watchMask & READABLE);
    // Stops as soon as no event is ready and at the latest after 20, so a handler that keeps
    // firing cannot hang the test.
    for (int i = 0; i < 20 && Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS); i++) {
    }
    ASSERT_EQ(QOR_OK, Eval("set got"));
    EXPECT_EQ("two", Result());
    Qor_UnregisterChannel(interp, chan);
}

/*
 * ---------------------------------------------------------------------
 * Stacking.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, StackedTransformSeesEveryByteOnce)
{
    MemChan m;
    m.input = "abc\ndefghij\nklm";
    Qor_Channel chan = Open(m, READABLE | WRITABLE);
    ObjRef line(Qor_NewObj());
    // Leaves the eleven characters "defghij\nklm" for the transform, which must receive them
    // although the lower channel has read them already.
    EXPECT_EQ(3, Qor_GetsObj(chan, line.get()));
    EXPECT_EQ("abc", Str(line.get()));
    UpperTransform t;
    t.self = Qor_StackChannel(interp, &upperTransformType, &t,
	    READABLE | WRITABLE, chan);
    ASSERT_NE(nullptr, t.self);
    EXPECT_EQ(t.self, Qor_GetTopChannel(chan));
    char buf[4];
    // The read goes through the original handle but is served by the top of the stack, hence the
    // capitals.
    EXPECT_EQ(4, Qor_Read(chan, buf, 4));
    EXPECT_EQ("DEFG", std::string(buf, 4));
    // Unstacking drops what the transform produced but not what it left.
    EXPECT_EQ(QOR_OK, Qor_UnstackChannel(interp, t.self));
    EXPECT_EQ(1, t.closed);
    Qor_SetObjLength(line.get(), 0);
    Qor_ReadChars(chan, line.get(), -1, 0);
    std::string rest = Str(line.get());
    // The two added strings are empty, so this compares t.seen alone with the eleven remaining
    // characters: the transform must have been given all of them, each once. The two checks after
    // it then require that nothing is left for the lower channel.
    EXPECT_EQ("defghij\nklm", t.seen + rest.substr(0, 0) + "");
    EXPECT_EQ(t.seen.size() + rest.size(), std::string("defghij\nklm").size());
    EXPECT_EQ(std::string("defghij\nklm").substr(t.seen.size()), rest);

    // Writes go through the transform.
    UpperTransform w;
    w.self = Qor_StackChannel(interp, &upperTransformType, &w, WRITABLE, chan);
    Qor_Write(chan, "out", 3);
    Qor_Flush(chan);
    EXPECT_EQ("OUT", m.output);
    // Closing the lower handle takes the whole stack down, and the transform and the driver are
    // each closed once.
    EXPECT_EQ(QOR_OK, Qor_Close(nullptr, chan));
    EXPECT_EQ(1, w.closed);
    EXPECT_EQ(1, m.closed);
}

TEST_F(IoTest, StackErrors)
{
    MemChan m;
    Qor_Channel chan = Open(m, READABLE);
    UpperTransform t;
    // The transform asks for writing only and the channel allows reading only, so no direction is
    // left in common and nothing is stacked.
    EXPECT_EQ(nullptr, Qor_StackChannel(interp, &upperTransformType, &t,
	    WRITABLE, chan));
    EXPECT_EQ("reading and writing both disallowed for channel \"mem0\"",
	    Result());
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Copying.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, CopySameAndDifferentEncodings)
{
    std::string text = "caf" + U(0xE9) + "\n" + U(0x3042) + "end\n";
    MemChan in, out;
    in.input = Encode("utf-8", text);
    Qor_Channel ic = Open(in, READABLE, &memChannelType, "in");
    Qor_Channel oc = Open(out, WRITABLE, &memChannelType, "out");
    Set(ic, "-encoding", "utf-8");
    Set(oc, "-encoding", "utf-8");
    // The count of -1 copies up to end of file, and without a command the copy is complete when
    // the call returns. With equal encodings on both sides the result is the number of bytes, here
    // 13.
    ASSERT_EQ(QOR_OK, QorCopyChannel(interp, ic, oc, -1, nullptr));
    EXPECT_EQ(std::to_string(in.input.size()), Result());
    Qor_Flush(oc);
    EXPECT_EQ(in.input, out.output);
    Qor_Close(nullptr, ic);
    Qor_Close(nullptr, oc);

    MemChan in2, out2;
    in2.input = Encode("utf-8", text);
    ic = Open(in2, READABLE, &memChannelType, "in");
    oc = Open(out2, WRITABLE, &memChannelType, "out");
    Set(ic, "-encoding", "utf-8");
    Set(oc, "-encoding", "shiftjis");
    ASSERT_EQ(QOR_OK, QorCopyChannel(interp, ic, oc, -1, nullptr));
    // With different encodings the data passes through characters, and the result counts those
    // instead: the same text has 10 characters.
    EXPECT_EQ(std::to_string(Qor_NumUtfChars(text.data(), (int) text.size())),
	    Result());
    // The output is closed before the comparison so that everything still buffered has been
    // converted and written.
    Qor_Close(nullptr, oc);
    EXPECT_EQ(Encode("shiftjis", text), out2.output);
    Qor_Close(nullptr, ic);
}

TEST_F(IoTest, BackgroundCopyCallsCommandWithCount)
{
    MemChan in, out;
    in.input = std::string(10000, 'q');
    Qor_Channel ic = Open(in, READABLE, &memChannelType, "in");
    Qor_Channel oc = Open(out, WRITABLE, &memChannelType, "out");
    Qor_RegisterChannel(interp, ic);
    Qor_RegisterChannel(interp, oc);
    // With -command the call returns at once and the copy goes on through events. Until it is done
    // both channels are busy, and the checks that follow try to configure, read and copy them and
    // must be refused.
    ASSERT_EQ(QOR_OK, Eval("fcopy in out -command {set done}"));
    EXPECT_EQ(QOR_ERROR, Qor_SetChannelOption(interp, ic, "-blocking", "1"));
    EXPECT_EQ("unable to set channel options: background copy in progress",
	    Result());
    char buf[4];
    EXPECT_EQ(-1, Qor_Read(ic, buf, 1));
    EXPECT_EQ(EBUSY, Qor_GetErrno());
    EXPECT_EQ(QOR_ERROR, Eval("fcopy in out"));
    EXPECT_EQ("channel \"in\" is busy", Result());
    // The test takes the part of the event source and notifies each channel only for what its
    // driver has been asked to watch. The loop ends when the command has set the variable, or
    // after 1000 rounds.
    for (int i = 0; i < 1000; i++) {
	if (out.watchMask & WRITABLE) {
	    Qor_NotifyChannel(oc, WRITABLE);
	}
	if (in.watchMask & READABLE) {
	    Qor_NotifyChannel(ic, READABLE);
	}
	Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS);
	if (Eval("info exists done") == QOR_OK && Result() == "1") {
	    break;
	}
    }
    ASSERT_EQ(QOR_OK, Eval("set done"));
    // The copy appends its count to the command, so "set done" is run as "set done 10000".
    EXPECT_EQ("10000", Result());
    EXPECT_EQ(in.input, out.output);
    // Whatever the copy did to the channel while it ran, the original blocking mode must be back
    // afterwards.
    ASSERT_EQ(QOR_OK, Eval("fconfigure in -blocking"));
    EXPECT_EQ("1", Result());
    EXPECT_EQ(QOR_OK, Eval("close in; close out"));
    // The sum of the two counters has to be 2, one close for each channel.
    EXPECT_EQ(1, in.closed + out.closed - 1);
}

/*
 * ---------------------------------------------------------------------
 * Descriptor versions and accessors.
 * ---------------------------------------------------------------------
 */

int OldBlockMode(ClientData, int) { return 0; }

TEST_F(IoTest, DescriptorVersions)
{
    Qor_ChannelType v1 = memFileType;
    // In the oldest descriptor layout this field holds the block mode procedure instead of a
    // version marker. A function pointer found here must therefore be recognised as version 1 and
    // returned as the block mode procedure.
    v1.version = (Qor_ChannelTypeVersion) (void *) OldBlockMode;
    EXPECT_EQ(QOR_CHANNEL_VERSION_1, Qor_ChannelVersion(&v1));
    EXPECT_EQ(OldBlockMode, Qor_ChannelBlockModeProc(&v1));
    // The copied structure may well contain values for these later fields, but a version 1
    // descriptor does not promise them, and the accessors must answer null.
    EXPECT_EQ(nullptr, Qor_ChannelWideSeekProc(&v1));
    EXPECT_EQ(nullptr, Qor_ChannelHandlerProc(&v1));
    EXPECT_EQ(nullptr, Qor_ChannelTruncateProc(&memFile32Type));
    EXPECT_EQ(FileSeek, Qor_ChannelSeekProc(&memFile32Type));
    EXPECT_EQ(QOR_CHANNEL_VERSION_5, Qor_ChannelVersion(&memFileType));
    EXPECT_EQ(FileTruncate, Qor_ChannelTruncateProc(&memFileType));
    EXPECT_STREQ("memfile", Qor_ChannelName(&memFileType));

    MemChan m;
    Qor_Channel chan = Open(m);
    // Creating a channel attaches it to the current thread, which the driver hears about once.
    // Cutting it below reports a removal and hides its name, and splicing it back reports a second
    // insertion.
    EXPECT_EQ(1, m.inserts);
    EXPECT_EQ(&memChannelType, Qor_GetChannelType(chan));
    EXPECT_EQ(&m, Qor_GetChannelInstanceData(chan));
    EXPECT_EQ(nullptr, Qor_GetStackedChannel(chan));
    EXPECT_EQ(Qor_GetCurrentThread(), Qor_GetChannelThread(chan));
    ClientData handle;
    EXPECT_EQ(QOR_ERROR, Qor_GetChannelHandle(chan, READABLE, &handle));
    Qor_Obj *msg = nullptr;
    Qor_GetChannelError(chan, &msg);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ("{channel \"mem0\" does not support OS handles}", Str(msg));
    // The message came with a reference that now belongs to the caller and has to be given back.
    Qor_DecrRefCount(msg);
    Qor_CutChannel(chan);
    EXPECT_EQ(1, m.removes);
    EXPECT_FALSE(Qor_IsChannelExisting("mem0"));
    Qor_SpliceChannel(chan);
    EXPECT_EQ(2, m.inserts);
    Qor_Close(nullptr, chan);
}

TEST_F(IoTest, ChannelErrorMessages)
{
    MemChan m;
    Qor_Channel chan = Open(m);
    ObjRef msg(Qor_NewStringObj("-code 7 -level 3 -errorcode {MEM X} {it broke}",
	    -1));
    Qor_SetChannelError(chan, msg.get());
    Qor_Obj *got = nullptr;
    Qor_GetChannelError(chan, &got);
    ASSERT_NE(nullptr, got);
    // Whatever code and level the driver supplied, they are set to 1 and 0, so a driver can report
    // an error but not some other kind of return. The error code and the text are kept.
    EXPECT_EQ("-code 1 -level 0 -errorcode {MEM X} {it broke}", Str(got));
    Qor_DecrRefCount(got);
    // Fetching the message also clears it, so the second call finds none and an old error cannot
    // be reported twice.
    Qor_GetChannelError(chan, &got);
    EXPECT_EQ(nullptr, got);
    Qor_Close(nullptr, chan);
}

/*
 * ---------------------------------------------------------------------
 * Smaller contracts: pushback, standard channels, tcp output default,
 * output end-of-file character, driver messages, zero-length background
 * copies and thread exit.
 * ---------------------------------------------------------------------
 */

TEST_F(IoTest, UngetsPutsBytesBack)
{
    MemChan m;
    m.input = "tail";
    Qor_Channel chan = Open(m, READABLE);
    // The last argument chooses the side: 0 puts the bytes in front of buffered input and 1 behind
    // it. The buffer then holds "head\n+", which is read before the driver's "tail".
    EXPECT_EQ(5, Qor_Ungets(chan, "head\n", 5, 0));
    EXPECT_EQ(1, Qor_Ungets(chan, "+", 1, 1));
    ObjRef obj(Qor_NewObj());
    EXPECT_EQ(4, Qor_GetsObj(chan, obj.get()));
    EXPECT_EQ("head", Str(obj.get()));
    EXPECT_EQ(5, Qor_ReadChars(chan, obj.get(), -1, 0));
    EXPECT_EQ("+tail", Str(obj.get()));
    Qor_Close(nullptr, chan);
}

TEST_F(IoTest, DetachRefusesStandardChannels)
{
    Qor_Channel out = Qor_GetStdChannel(QOR_STDOUT);
    // The slot may be empty or filled, depending on what ran earlier in the process, so this part
    // is tested only when there is a channel in it.
    if (out != nullptr) {
	Qor_RegisterChannel(interp, out);
	EXPECT_EQ(QOR_ERROR, Qor_DetachChannel(interp, out));
	EXPECT_TRUE(Qor_IsChannelRegistered(interp, out));
    }
    MemChan m;
    Qor_Channel chan = Open(m, READABLE);
    Qor_RegisterChannel(interp, chan);
    // Detaching removes the registration without closing, even when it was the last one. The
    // caller then owns the channel and has to close it.
    EXPECT_EQ(QOR_OK, Qor_DetachChannel(interp, chan));
    EXPECT_FALSE(Qor_IsChannelRegistered(interp, chan));
    EXPECT_EQ(0, m.closed);
    Qor_Close(nullptr, chan);
    EXPECT_EQ(1, m.closed);
}

TEST_F(IoTest, AutoOutputIsCrlfForTcp)
{
    Qor_ChannelType tcp = memChannelType;
    // Only the type name differs from the ordinary memory type, so the different default for auto
    // output must be derived from that name.
    tcp.typeName = "tcp";
    MemChan m;
    Qor_Channel chan = Open(m, WRITABLE, &tcp);
    Set(chan, "-translation", "auto");
    EXPECT_EQ("crlf", Get(chan, "-translation"));
    Qor_Close(nullptr, chan);
    MemChan f;
    chan = Open(f, WRITABLE);
    Set(chan, "-translation", "auto");
    EXPECT_EQ("lf", Get(chan, "-translation"));
    Qor_Close(nullptr, chan);
}

// The character is not part of any write; the close adds it behind the queued data.
TEST_F(IoTest, OutputEofCharWrittenAtClose)
{
    MemChan m;
    Qor_Channel chan = Open(m, WRITABLE);
    Set(chan, "-eofchar", "z");
    Qor_Write(chan, "ab", 2);
    Qor_Close(nullptr, chan);
    EXPECT_EQ("abz", m.output);
}

// Leaves a message on the channel and then fails with an ordinary error number as well, so the
// test can tell which of the two reaches the script. It depends on Open having stored the handle
// in m->chan.
int FailingOutput(ClientData cd, const char *, int, int *errorCodePtr)
{
    auto *m = static_cast<MemChan *>(cd);
    Qor_Obj *msg = Qor_NewStringObj("-errorcode {MEM FULL} {memory is full}", -1);
    Qor_SetChannelError(m->chan, msg);
    *errorCodePtr = ENOSPC;
    return -1;
}

TEST_F(IoTest, DriverMessageBecomesCommandResult)
{
    Qor_ChannelType type = memChannelType;
    type.outputProc = FailingOutput;
    MemChan m;
    Qor_Channel chan = Open(m, WRITABLE, &type, "full0");
    Qor_RegisterChannel(interp, chan);
    // The explicit flush brings the failure out inside the script, where its result can be
    // examined.
    EXPECT_EQ(QOR_ERROR, Eval("puts full0 x; flush full0"));
    EXPECT_EQ("memory is full", Result());
    EXPECT_EQ("MEM FULL", std::string(Qor_GetString(AsInterp(interp)->errorCode)));
    // Without a message the POSIX text is used.
    type.outputProc = MemOutput;
    m.writePlan = {-ENOSPC};
    EXPECT_EQ(QOR_ERROR, Eval("puts full0 y; flush full0"));
    EXPECT_EQ("error flushing \"full0\": no space left on device", Result());
    EXPECT_EQ(QOR_OK, Eval("close full0"));
}

TEST_F(IoTest, ZeroLengthBackgroundCopyCompletesFromTimer)
{
    MemChan in, out;
    in.input = "data";
    Qor_Channel ic = Open(in, READABLE, &memChannelType, "in");
    Qor_Channel oc = Open(out, WRITABLE, &memChannelType, "out");
    Qor_RegisterChannel(interp, ic);
    Qor_RegisterChannel(interp, oc);
    ASSERT_EQ(QOR_OK, Eval("fcopy in out -size 0 -command {set done}"));
    // Even with nothing to copy, the command must not run from inside fcopy itself: the variable
    // is still unset here and appears only after the event loop has run.
    EXPECT_NE(QOR_OK, Eval("set done"));
    while (Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS)) {
    }
    ASSERT_EQ(QOR_OK, Eval("set done"));
    EXPECT_EQ("0", Result());
    EXPECT_EQ("", out.output);
    EXPECT_EQ(QOR_OK, Eval("close in; close out"));
}

struct ThreadWork {
    // One driver record for each way a channel can end: "kept" belongs to the channel registered
    // in the thread's interpreter, "open" to the one that is registered nowhere.
    MemChan kept, open;
};

void ChannelThread(ClientData cd)
{
    auto *w = static_cast<ThreadWork *>(cd);
    Qor_Interp *ti = Qor_CreateInterp();
    Qor_Channel a = Qor_CreateChannel(&memChannelType, "a", &w->kept, WRITABLE);
    Qor_RegisterChannel(ti, a);
    Qor_Write(a, "pending", 7);
    Qor_Channel b = Qor_CreateChannel(&memChannelType, "b", &w->open, WRITABLE);
    Qor_Write(b, "unflushed", 9);
    // The interpreter's end closes `a`; the thread's end flushes and
    // closes `b`, which nothing else would.
    Qor_DeleteInterp(ti);
    Qor_FinalizeThread();
}

TEST_F(IoTest, ThreadExitFlushesAndClosesChannels)
{
    // Lives on this thread's stack and is used by the other one, which is possible because the
    // join below comes before any access here and before the function returns.
    ThreadWork w;
    Qor_ThreadId id;
    ASSERT_EQ(QOR_OK, Qor_CreateThread(&id, ChannelThread, &w,
	    QOR_THREAD_STACK_DEFAULT, QOR_THREAD_JOINABLE));
    int status;
    // Only after the join has the other thread finished its clean-up, so the outputs and close
    // counts can be read without a lock.
    Qor_JoinThread(id, &status);
    EXPECT_EQ("pending", w.kept.output);
    EXPECT_EQ(1, w.kept.closed);
    EXPECT_EQ("unflushed", w.open.output);
    EXPECT_EQ(1, w.open.closed);
}

}  // namespace
