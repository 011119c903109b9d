// Encodings: the built-in and shipped conversions, the incremental protocol,
// the .enc loader on good and bad files, the registry's reference counts,
// the system encoding from the environment and the encoding command.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path sourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();
const fs::path encodingDir = sourceDir / "library" / "encoding";

std::string Hex(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
	std::snprintf(buf, sizeof(buf), "%02X", c);
	if (!out.empty()) out += ' ';
	out += buf;
    }
    return "[" + out + "]";
}

// Internal form of one character.
std::string U(unsigned ch) {
    char buf[QOR_UTF_MAX];
    int n = Qor_UniCharToUtf((int) ch, buf);
    if (ch == 0) {
	return std::string("\xC0\x80", 2);
    }
    return std::string(buf, (size_t) n);
}

struct Enc {
    Qor_Encoding e;
    explicit Enc(const char *name, Qor_Interp *interp = nullptr)
	: e(Qor_GetEncoding(interp, name)) {}
    ~Enc() { Qor_FreeEncoding(e); }
    Enc(const Enc &) = delete;
    Enc &operator=(const Enc &) = delete;
};

// One-shot conversion into a large buffer; returns the code.
int OneShot(Qor_Encoding e, bool toUtf, const std::string &in, int flags,
	std::string *out, int *readPtr = nullptr)
{
    std::vector<char> buf(in.size() * 8 + 64);
    int read, wrote, chars;
    int state = 0;
    int code = toUtf
	? Qor_ExternalToUtf(nullptr, e, in.data(), (int) in.size(),
		flags | CONV_START | CONV_END, &state, buf.data(), (int) buf.size(),
		&read, &wrote, &chars)
	: Qor_UtfToExternal(nullptr, e, in.data(), (int) in.size(),
		flags | CONV_START | CONV_END, &state, buf.data(), (int) buf.size(),
		&read, &wrote, &chars);
    out->assign(buf.data(), (size_t) wrote);
    if (readPtr) *readPtr = read;
    return code;
}

std::string ToUtf(Qor_Encoding e, const std::string &in) {
    Qor_DString ds;
    Qor_ExternalToUtfDString(e, in.data(), (int) in.size(), &ds);
    std::string out(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return out;
}

std::string FromUtf(Qor_Encoding e, const std::string &in) {
    Qor_DString ds;
    Qor_UtfToExternalDString(e, in.data(), (int) in.size(), &ds);
    std::string out(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return out;
}

/*
 * Converts as a channel does: input arrives in pieces cut at the given
 * positions, output goes through a buffer of dstCap bytes, unconsumed input
 * is carried to the next call.
 */
std::string Chunked(Qor_Encoding e, bool toUtf, const std::string &in,
	const std::vector<size_t> &cuts, int dstCap, std::string *errPtr)
{
    std::string out, pending;
    int state = 0;
    bool first = true;
    std::vector<char> dst((size_t) dstCap);
    size_t from = 0;
    for (size_t k = 0; k <= cuts.size(); k++) {
	size_t to = k < cuts.size() ? cuts[k] : in.size();
	pending += in.substr(from, to - from);
	from = to;
	bool last = (k == cuts.size());
	int guard = 0;
	while (true) {
	    int flags = (first ? CONV_START : 0) | (last ? CONV_END : 0);
	    int read, wrote, chars;
	    int code = toUtf
		? Qor_ExternalToUtf(nullptr, e, pending.data(), (int) pending.size(),
			flags, &state, dst.data(), dstCap, &read, &wrote, &chars)
		: Qor_UtfToExternal(nullptr, e, pending.data(), (int) pending.size(),
			flags, &state, dst.data(), dstCap, &read, &wrote, &chars);
	    first = false;
	    out.append(dst.data(), (size_t) wrote);
	    pending.erase(0, (size_t) read);
	    if (code == CONV_NOSPACE) {
		if (++guard > 1000000) {
		    *errPtr = "no progress";
		    return out;
		}
		continue;
	    }
	    if (code != CONV_OK && code != CONV_MULTIBYTE) {
		*errPtr = "code " + std::to_string(code);
	    }
	    break;
	}
    }
    return out;
}

class EncodingTest : public ::testing::Test {
protected:
    void SetUp() override {
	QorInitEncodingSubsystem();
	interp = Qor_CreateInterp();
	SetPath({encodingDir.string()});
    }
    void TearDown() override {
	Qor_SetSystemEncoding(nullptr, "iso8859-1");
	SetPath({encodingDir.string()});
	Qor_DeleteInterp(interp);
    }
    static void SetPath(const std::vector<std::string> &dirs) {
	ObjRef list(Qor_NewObj());
	for (const auto &d : dirs) {
	    Qor_ListObjAppendElement(nullptr, list.get(),
		    Qor_NewStringObj(d.data(), (int) d.size()));
	}
	ASSERT_EQ(QOR_OK, Qor_SetEncodingSearchPath(list.get()));
    }
    std::string Result() { return Qor_GetStringResult(interp); }
    std::string ErrorCode() {
	Qor_Obj *ec = AsInterp(interp)->errorCode;
	return ec ? Qor_GetString(ec) : "";
    }
    Qor_Interp *interp = nullptr;
};

// A temporary directory of encoding files, searched first.
class TempEncodingDir {
public:
    TempEncodingDir() {
	char tmpl[] = "/tmp/qor-enc-XXXXXX";
	dir = mkdtemp(tmpl);
    }
    ~TempEncodingDir() { fs::remove_all(dir); }
    void Write(const std::string &name, const std::string &content) const {
	std::ofstream f(dir / (name + ".enc"), std::ios::binary);
	f << content;
    }
    fs::path dir;
};

// Text of one table page; codes not given are 0.
std::string Page(unsigned hi, const std::map<unsigned, unsigned> &codes) {
    std::string s;
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%02X\n", hi);
    s += buf;
    for (unsigned row = 0; row < 16; row++) {
	for (unsigned col = 0; col < 16; col++) {
	    auto it = codes.find(row * 16 + col);
	    std::snprintf(buf, sizeof(buf), "%04X", it == codes.end() ? 0 : it->second);
	    s += buf;
	}
	s += "\n";
    }
    return s;
}

// Page 0 mapping the ASCII range to itself, plus extra entries.
std::string AsciiPage(std::map<unsigned, unsigned> extra = {}) {
    std::map<unsigned, unsigned> codes;
    for (unsigned c = 0; c < 0x80; c++) codes[c] = c;
    for (auto &[k, v] : extra) codes[k] = v;
    return Page(0, codes);
}

/*
 * ------------------------------------------------------------------------
 * Conversions with fixed expected bytes.
 * ------------------------------------------------------------------------
 */

struct ConvCase {
    const char *encoding;
    bool toUtf;
    std::string input;
    int flags;
    int expectCode;
    std::string expect;
};

TEST_F(EncodingTest, ConversionTable) {
    const std::string nul("\0", 1);
    const std::string intNul("\xC0\x80", 2);
    uint16_t unitA = 'A';
    std::string nativeA(reinterpret_cast<const char *>(&unitA), 2);
    const ConvCase cases[] = {
	{"utf-8", true, nul, 0, CONV_OK, intNul},
	{"utf-8", false, intNul, 0, CONV_OK, nul},
	{"utf-8", true, "\xC3", 0, CONV_OK, U(0xC3)},
	{"utf-8", true, "\xC3", CONV_STOP_ON_ERROR, CONV_SYNTAX, ""},
	{"utf-8", true, "a\x80z", CONV_STOP_ON_ERROR, CONV_SYNTAX, "a"},
	{"utf-8", true, "\xE2\x82\xAC", CONV_STOP_ON_ERROR, CONV_OK, "\xE2\x82\xAC"},
	{"utf-8", true, "\xF0\x9F\x98\x80", 0, CONV_OK, U(0xF0) + U(0x9F) + U(0x98) + U(0x80)},
	{"utf-8", false, "\x80", 0, CONV_OK, "\xC2\x80"},
	{"iso8859-1", true, "\xE9" + nul, 0, CONV_OK, U(0xE9) + intNul},
	{"iso8859-1", false, U(0xE9) + intNul + "x", 0, CONV_OK, "\xE9" + nul + "x"},
	{"iso8859-1", false, U(0x20AC), 0, CONV_OK, "?"},
	{"iso8859-1", false, "a" + U(0x20AC), CONV_STOP_ON_ERROR, CONV_UNKNOWN, "a"},
	{"unicode", false, "A", 0, CONV_OK, nativeA},
	{"unicode", true, nativeA, 0, CONV_OK, "A"},
	{"unicode", true, nativeA + "x", CONV_STOP_ON_ERROR, CONV_SYNTAX, "A"},
	{"identity", true, std::string("\xFF\x00\x80", 3), 0, CONV_OK, std::string("\xFF\x00\x80", 3)},
	{"cp1252", false, U(0x20AC), 0, CONV_OK, "\x80"},
	{"cp1252", true, "\x80", 0, CONV_OK, U(0x20AC)},
	{"cp1252", true, "\x81", CONV_STOP_ON_ERROR, CONV_SYNTAX, ""},
	{"cp1252", true, "\x81", 0, CONV_OK, U(0x81)},
	{"shiftjis", true, "\x82\xA0", 0, CONV_OK, U(0x3042)},
	{"shiftjis", false, U(0x3042) + "a", 0, CONV_OK, "\x82\xA0" "a"},
	{"shiftjis", false, U(0x20AC), 0, CONV_OK, "?"},
	{"shiftjis", false, U(0x20AC), CONV_STOP_ON_ERROR, CONV_UNKNOWN, ""},
	{"shiftjis", true, "\x82\x20", 0, CONV_OK, U(0x82) + " "},
	{"shiftjis", true, "\x82\x20", CONV_STOP_ON_ERROR, CONV_SYNTAX, ""},
	{"shiftjis", true, "a\x82", 0, CONV_OK, "a" + U(0x82)},
	{"shiftjis", true, "a\x82", CONV_STOP_ON_ERROR, CONV_SYNTAX, "a"},
	{"euc-jp", true, "\xA4\xA2", 0, CONV_OK, U(0x3042)},
	{"big5", false, U(0x4E00), 0, CONV_OK, "\xA4\x40"},
	{"jis0208", false, U(0x3042), 0, CONV_OK, "\x24\x22"},
	{"iso2022-jp", false, "a" + U(0x3042) + "b", 0, CONV_OK, "a\x1b$B\x24\x22\x1b(Bb"},
	{"iso2022-jp", false, U(0x3042), 0, CONV_OK, "\x1b$B\x24\x22\x1b(B"},
	{"iso2022-jp", true, "a\x1b$B\x24\x22\x1b(Bb", 0, CONV_OK, "a" + U(0x3042) + "b"},
	{"iso2022-jp", true, "a\x1b$Zb", CONV_STOP_ON_ERROR, CONV_SYNTAX, "a"},
	{"iso2022-jp", false, U(0x20AC), CONV_STOP_ON_ERROR, CONV_UNKNOWN, ""},
	{"iso2022-kr", false, "a" + U(0xAC00), 0, CONV_OK, "\x1b$)Ca\x0e\x30\x21\x0f"},
	{"iso2022-kr", true, "\x1b$)Ca\x0e\x30\x21\x0f", 0, CONV_OK, "a" + U(0xAC00)},
    };
    for (const ConvCase &c : cases) {
	Enc e(c.encoding, interp);
	ASSERT_NE(nullptr, e.e) << c.encoding << ": " << Result();
	std::string out;
	int code = OneShot(e.e, c.toUtf, c.input, c.flags, &out);
	EXPECT_EQ(c.expectCode, code) << c.encoding << (c.toUtf ? " in " : " out ")
		<< Hex(c.input) << " flags " << c.flags;
	EXPECT_EQ(Hex(c.expect), Hex(out)) << c.encoding << (c.toUtf ? " in " : " out ")
		<< Hex(c.input) << " flags " << c.flags;
    }
}

// The interface stores terminators and honours the argument conventions.
TEST_F(EncodingTest, InterfaceConventions) {
    Enc jis("jis0208");
    char dst[16];
    std::memset(dst, 'x', sizeof(dst));
    int read, wrote, chars;
    std::string a = U(0x3042);
    EXPECT_EQ(CONV_OK, Qor_UtfToExternal(nullptr, jis.e, a.data(), -1, 0, nullptr,
	    dst, sizeof(dst), &read, &wrote, &chars));
    EXPECT_EQ(2, wrote);
    EXPECT_EQ(0, dst[2]);
    EXPECT_EQ(0, dst[3]) << "a double-byte encoding ends with two zero bytes";

    // The dynamic-string form also ends with two zero bytes.
    Qor_DString ds;
    Qor_UtfToExternalDString(jis.e, a.data(), -1, &ds);
    EXPECT_EQ(2, Qor_DStringLength(&ds));
    EXPECT_EQ(0, Qor_DStringValue(&ds)[3]);
    Qor_DStringFree(&ds);

    // Negative source length: the encoding's own terminator.
    Enc uni("unicode");
    uint16_t text[] = {'h', 'i', 0, 'x'};
    Qor_ExternalToUtfDString(uni.e, reinterpret_cast<const char *>(text), -1, &ds);
    EXPECT_STREQ("hi", Qor_DStringValue(&ds));
    Qor_DStringFree(&ds);

    // Null source, null out-pointers, and too small a buffer.
    EXPECT_EQ(CONV_OK, Qor_ExternalToUtf(nullptr, nullptr, nullptr, 5, 0, nullptr,
	    dst, sizeof(dst), nullptr, nullptr, nullptr));
    EXPECT_EQ(0, dst[0]);
    EXPECT_EQ(CONV_NOSPACE, Qor_ExternalToUtf(nullptr, nullptr, "abc", 3, 0, nullptr,
	    dst, 0, &read, &wrote, &chars));
    EXPECT_EQ(0, read);
    EXPECT_EQ(CONV_NOSPACE, Qor_UtfToExternal(nullptr, jis.e, a.data(), -1, 0, nullptr,
	    dst, 3, &read, &wrote, &chars));
    EXPECT_EQ(0, read);
    EXPECT_EQ(0, dst[0]);
    EXPECT_EQ(0, dst[1]);
}

// Large texts through the dynamic-string forms, growing the buffer often.
TEST_F(EncodingTest, DStringGrowth) {
    const char *names[] = {"utf-8", "iso8859-1", "unicode", "shiftjis", "iso2022-jp"};
    std::string text;
    for (int i = 0; i < 10000; i++) {
	text += U(i % 3 == 0 ? 'a' + i % 26 : i % 3 == 1 ? 0xE9 : 0x3042 + i % 80);
    }
    for (const char *name : names) {
	Enc e(name);
	std::string expect;
	for (size_t at = 0; at < text.size();) {
	    unsigned char b = (unsigned char) text[at];
	    size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : 3;
	    std::string ch = text.substr(at, n);
	    std::string enc;
	    OneShot(e.e, false, ch, 0, &enc);
	    std::string back;
	    OneShot(e.e, true, enc, 0, &back);
	    expect += back;
	    at += n;
	}
	std::string ext = FromUtf(e.e, text);
	EXPECT_TRUE(expect == ToUtf(e.e, ext)) << name;
    }
}

/*
 * ------------------------------------------------------------------------
 * Every shipped encoding round-trips every character it maps.
 * ------------------------------------------------------------------------
 */

// Characters a table encoding maps: every one- and two-byte code that
// decodes strictly to one character.
std::vector<unsigned> MappedChars(Qor_Encoding e) {
    std::set<unsigned> chars;
    char out[16];
    auto tryCode = [&](const char *code, int len) {
	int read, wrote, n;
	int state = 0;
	if (Qor_ExternalToUtf(nullptr, e, code, len, CONV_START | CONV_END | CONV_STOP_ON_ERROR,
		&state, out, sizeof(out), &read, &wrote, &n) == CONV_OK && n == 1) {
	    Qor_UniChar ch;
	    Qor_UtfToUniChar(out, &ch);
	    chars.insert(ch);
	}
    };
    for (unsigned hi = 0; hi < 256; hi++) {
	char code[2] = {(char) hi, 0};
	tryCode(code, 1);
	for (unsigned lo = 0; lo < 256; lo++) {
	    code[1] = (char) lo;
	    tryCode(code, 2);
	}
    }
    chars.erase(0);
    return std::vector<unsigned>(chars.begin(), chars.end());
}

std::vector<std::string> SubTableNames(const fs::path &file) {
    std::ifstream f(file);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(f, line)) {
	std::istringstream words(line);
	std::string first;
	words >> first;
	if (first.empty() || first[0] == '#' || first == "E" || first == "name"
		|| first == "init" || first == "final") {
	    continue;
	}
	names.push_back(first);
    }
    return names;
}

TEST_F(EncodingTest, EveryShippedEncodingRoundTrips) {
    std::vector<fs::path> files;
    for (auto &entry : fs::directory_iterator(encodingDir)) {
	if (entry.path().extension() == ".enc") files.push_back(entry.path());
    }
    ASSERT_GE(files.size(), 40u);
    std::map<std::string, std::vector<unsigned>> tableChars;
    for (const fs::path &file : files) {
	std::string name = file.stem().string();
	Enc e(name.c_str(), interp);
	ASSERT_NE(nullptr, e.e) << name << ": " << Result();
	std::vector<unsigned> chars;
	std::ifstream f(file);
	std::string line;
	bool escape = false;
	while (std::getline(f, line)) {
	    if (!line.empty() && line[0] != '#') { escape = (line[0] == 'E'); break; }
	}
	if (escape) {
	    // The characters of the sub-tables, less the bytes that start
	    // escape sequences: those cannot be data in such a stream.
	    std::set<unsigned> all;
	    for (const std::string &sub : SubTableNames(file)) {
		Enc s(sub.c_str());
		ASSERT_NE(nullptr, s.e) << sub;
		for (unsigned c : MappedChars(s.e)) all.insert(c);
	    }
	    for (unsigned c : {0x0Eu, 0x0Fu, 0x1Bu}) all.erase(c);
	    chars.assign(all.begin(), all.end());
	} else {
	    chars = MappedChars(e.e);
	}
	ASSERT_FALSE(chars.empty()) << name;
	std::string text;
	for (unsigned c : chars) text += U(c);
	std::string ext;
	ASSERT_EQ(CONV_OK, OneShot(e.e, false, text, CONV_STOP_ON_ERROR, &ext)) << name;
	std::string back;
	ASSERT_EQ(CONV_OK, OneShot(e.e, true, ext, CONV_STOP_ON_ERROR, &back)) << name;
	if (back != text) {
	    // Name the first character that does not come back.
	    for (unsigned c : chars) {
		std::string x, y;
		OneShot(e.e, false, U(c), 0, &x);
		OneShot(e.e, true, x, 0, &y);
		ASSERT_EQ(Hex(U(c)), Hex(y)) << name << " via " << Hex(x);
	    }
	    FAIL() << name << ": the whole text does not round-trip";
	}
    }
}

TEST_F(EncodingTest, BuiltinsRoundTripAllCharacters) {
    struct { const char *name; unsigned last; } rows[] = {
	{"utf-8", 0xFFFF}, {"unicode", 0xFFFF}, {"iso8859-1", 0xFF},
    };
    for (auto &row : rows) {
	Enc e(row.name);
	std::string text;
	for (unsigned c = 0; c <= row.last; c++) text += U(c);
	std::string ext, back;
	ASSERT_EQ(CONV_OK, OneShot(e.e, false, text, CONV_STOP_ON_ERROR, &ext)) << row.name;
	ASSERT_EQ(CONV_OK, OneShot(e.e, true, ext, CONV_STOP_ON_ERROR, &back)) << row.name;
	EXPECT_TRUE(back == text) << row.name;
    }
}

/*
 * ------------------------------------------------------------------------
 * Incremental conversion: any cut of the input, any output buffer size,
 * gives the one-shot result.
 * ------------------------------------------------------------------------
 */

TEST_F(EncodingTest, ChunkedEqualsOneShot) {
    std::string sample = "ab" + U(0xE9) + U(0x3042) + U(0x3044) + "c" + U(0xFF76)
	    + U(0x4E00) + U(0xAC00) + U(0) + U(0x20AC) + "\x80" + "z" + U(0x00A5);
    const char *names[] = {"utf-8", "iso8859-1", "unicode", "identity", "shiftjis",
	    "euc-jp", "big5", "euc-kr", "jis0208", "cp1252", "iso2022-jp", "iso2022-kr"};
    for (const char *name : names) {
	Enc e(name);
	ASSERT_NE(nullptr, e.e) << name;
	std::string ext;
	OneShot(e.e, false, sample, 0, &ext);
	// Malformed tails exercise the partial-character paths.
	std::string extIn = ext + "\xE2\x82" + "\x1b$";
	struct { bool toUtf; std::string input; } dirs[] = {{false, sample}, {true, extIn}};
	for (auto &d : dirs) {
	    std::string expect;
	    OneShot(e.e, d.toUtf, d.input, 0, &expect);
	    for (int cap : {64, 8, 5}) {
		for (size_t cut = 0; cut <= d.input.size(); cut++) {
		    std::string err;
		    std::string got = Chunked(e.e, d.toUtf, d.input, {cut}, cap, &err);
		    ASSERT_EQ(Hex(expect), Hex(got)) << name << (d.toUtf ? " in" : " out")
			    << " cut at " << cut << " buffer " << cap << " " << err;
		}
	    }
	    // Byte by byte.
	    std::vector<size_t> cuts;
	    for (size_t i = 1; i < d.input.size(); i++) cuts.push_back(i);
	    std::string err;
	    EXPECT_EQ(Hex(expect), Hex(Chunked(e.e, d.toUtf, d.input, cuts, 16, &err)))
		    << name << (d.toUtf ? " in" : " out") << " byte by byte " << err;
	}
    }
}

// The identity prefix against its definition, for each bound on starts.
void CheckIdentityPrefix(const std::string &text, const std::string &what) {
    const unsigned char *u = (const unsigned char *) text.data();
    int n = (int) text.size();
    for (int maxStart : {n, n / 2, 17, 3, 0, -1}) {
	int chars, i = 0, expectChars = 0;
	int limit = maxStart >= n ? n : std::max(maxStart + 1, 0);
	while (i < limit) {
	    int len = 0;
	    unsigned b = u[i];
	    if (b >= 1 && b < 0x80) {
		len = 1;
	    } else if (b >= 0xC2 && b < 0xE0) {
		len = (i + 1 < n && (u[i + 1] & 0xC0) == 0x80) ? 2 : 0;
	    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < n
		    && (u[i + 1] & 0xC0) == 0x80 && (u[i + 2] & 0xC0) == 0x80) {
		unsigned ch = ((b & 0xF) << 12) | ((u[i + 1] & 0x3F) << 6);
		len = (ch >= 0x800 && (ch < 0xD800 || ch > 0xDFFF)) ? 3 : 0;
	    }
	    if (len == 0) {
		break;
	    }
	    i += len;
	    expectChars++;
	}
	ASSERT_EQ(i, QorUtfIdentityPrefix(u, n, maxStart, &chars))
		<< what << " maxStart " << maxStart;
	ASSERT_EQ(expectChars, chars) << what << " maxStart " << maxStart;
    }
}

// Long texts of ASCII runs, multi-byte characters and malformed bytes:
// the bulk paths (one shot into a large buffer) and the character loops
// (a 5-byte output buffer leaves no room for a bulk run) must agree.
TEST_F(EncodingTest, BulkRunsMatchCharacterLoops) {
    const std::string pieces[] = {
	"the quick brown fox ", "x", "0123456789abcdefghij", "\n", "\r\n",
	"\xC3\xA9", "\xE3\x81\x82", "\xE0\xA0\x80", "\xED\x9F\xBF",
	"\xED\xA0\x80", "\xE0\x80\x80", "\xC0\x80", "\xC1\xBF",
	std::string(1, '\0'), "\x80", "\xBF\xBF", "\xC3", "\xE3\x81",
	"\xF0\x9F\x98\x80", "\xFF", "\x1B$B", "\x7F",
    };
    const char *names[] = {"utf-8", "iso8859-1", "cp1252", "shiftjis",
	    "unicode", "iso2022-jp"};
    unsigned seed = 12345;
    auto next = [&seed] { seed = seed * 1103515245u + 12345u; return seed >> 16; };
    for (int round = 0; round < 88; round++) {
	std::string text;
	if (round >= 40) {
	    // Multi-byte runs at every alignment, ending in a bad tail.
	    int k = round - 40;
	    const char *run[] = {"\xC3\xA9", "\xE3\x81\x82", "\xC3\xA9\xE3\x81\x82x"};
	    text.assign((size_t) (k % 16), 'x');
	    while (text.size() < 100) {
		text += run[k / 16];
	    }
	    text += (k % 2) ? "\xFF" : "\xE3\x81";
	}
	while (text.size() < 600 && round < 40) {
	    // Long clean stretches, so that whole blocks pass the bulk tests.
	    const std::string &p = pieces[next() % (round % 4 == 0 ? 7 : 22)];
	    text += p;
	}
	for (const char *name : names) {
	    Enc e(name);
	    ASSERT_NE(nullptr, e.e) << name;
	    for (bool toUtf : {true, false}) {
		for (int flags : {0, CONV_STOP_ON_ERROR}) {
		    std::string whole;
		    int read;
		    int code = OneShot(e.e, toUtf, text, flags, &whole, &read);
		    // The same conversion through a 5-byte output buffer.
		    std::string slow;
		    int slowCode, slowRead = 0, state = 0;
		    char dst[5];
		    int calls = 0;
		    do {
			int r, w, chars;
			int f = flags | CONV_END | (calls++ == 0 ? CONV_START : 0);
			ASSERT_LT(calls, 100000) << name << " makes no progress";
			const char *src = text.data() + slowRead;
			int len = (int) text.size() - slowRead;
			slowCode = toUtf
			    ? Qor_ExternalToUtf(nullptr, e.e, src, len, f, &state,
				    dst, 5, &r, &w, &chars)
			    : Qor_UtfToExternal(nullptr, e.e, src, len, f, &state,
				    dst, 5, &r, &w, &chars);
			slow.append(dst, (size_t) w);
			slowRead += r;
		    } while (slowCode == CONV_NOSPACE);
		    ASSERT_EQ(Hex(slow), Hex(whole)) << name << (toUtf ? " in" : " out")
			    << " round " << round << " flags " << flags;
		    ASSERT_EQ(slowCode, code) << name << " round " << round;
		    ASSERT_EQ(slowRead, read) << name << " round " << round;
		}
	    }
	}
	// The identity prefix against its definition.
	ASSERT_NO_FATAL_FAILURE(CheckIdentityPrefix(text, "round " + std::to_string(round)));
    }
}

// Two ASCII blocks pass the bulk test with a NUL test alone: a character
// left open before them, a NUL in them, or any byte right after them must
// still end the prefix exactly where the definition does.
TEST_F(EncodingTest, IdentityPrefixAfterAsciiRuns) {
    const std::string pieces[] = {
	"\xC3\xA9", "\xE3\x81\x82", "\xC3", "\xE3\x81", "\xE3", std::string(1, '\0'),
	"\x80", "\xF0\x9F\x98\x80", "\xFF", "\xC0\x80", "\xE0\x80\xAF",
	"\xED\xA0\x80", "\xC3\xA9\xC3", "\xE3\x81\x82\xE3\x81",
	std::string("\xC3\xA9\0", 3), std::string("\xE3\x81\x82\0", 4),
    };
    for (const std::string &piece : pieces) {
	for (int at = 0; at < 140; at++) {
	    // The run of ASCII after the piece fills whole blocks again.
	    for (int after : {0, 1, 31, 64, 100}) {
		std::string text = std::string((size_t) at, 'x') + piece
			+ std::string((size_t) after, 'y');
		ASSERT_NO_FATAL_FAILURE(CheckIdentityPrefix(text, Hex(piece) + " at "
			+ std::to_string(at) + " before " + std::to_string(after)));
	    }
	}
    }
}

// The ISO 8859-1 loops take 16 or 32 bytes at a time where the room
// allows (32 or 64 bytes of it): every byte, and characters of every kind, at every place of a
// window, with the room about a window's size, give what the loops give
// one character at a time (through a 5-byte buffer).
TEST_F(EncodingTest, Latin1BlocksMatchCharacterLoops) {
    Enc e("iso8859-1");
    auto through = [&](bool toUtf, const std::string &text, int flags, int room,
	    std::string *out, int *codePtr, int *readPtr) {
	std::vector<char> dst((size_t) room);
	int read = 0, state = 0, calls = 0, code;
	out->clear();
	do {
	    int r, w, chars;
	    int f = flags | (calls++ == 0 ? CONV_START : 0);
	    const char *src = text.data() + read;
	    int len = (int) text.size() - read;
	    code = toUtf
		? Qor_ExternalToUtf(nullptr, e.e, src, len, f, &state, dst.data(),
			room, &r, &w, &chars)
		: Qor_UtfToExternal(nullptr, e.e, src, len, f, &state, dst.data(),
			room, &r, &w, &chars);
	    out->append(dst.data(), (size_t) w);
	    read += r;
	    // The characters counted are the characters made.
	    if (toUtf) {
		ASSERT_EQ(Qor_NumUtfChars(dst.data(), w), chars);
	    } else {
		ASSERT_EQ(w, chars);
	    }
	} while (code == CONV_NOSPACE && calls < 100000);
	*codePtr = code;
	*readPtr = read;
    };
    auto check = [&](bool toUtf, const std::string &text, const std::string &what) {
	for (int flags : {CONV_END, 0, CONV_END | CONV_STOP_ON_ERROR,
		CONV_STOP_ON_ERROR}) {
	    std::string want, got;
	    int wantCode, wantRead, code, read;
	    ASSERT_NO_FATAL_FAILURE(through(toUtf, text, flags, 5, &want, &wantCode,
		    &wantRead));
	    for (int room : {17, 18, 32, 33, 34, 49, 65, 66, 67, 97, 4096}) {
		ASSERT_NO_FATAL_FAILURE(through(toUtf, text, flags, room, &got, &code,
			&read));
		ASSERT_EQ(Hex(want), Hex(got)) << what << " room " << room
			<< " flags " << flags;
		ASSERT_EQ(wantCode, code) << what << " room " << room;
		ASSERT_EQ(wantRead, read) << what << " room " << room;
	    }
	}
    };
    // In: each byte value (NUL and 80-FF become two bytes).
    for (int b = 0; b < 256; b++) {
	for (int at : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 47}) {
	    std::string text = std::string((size_t) at, 'a') + (char) b
		    + std::string(40, 'b') + (char) b + "\xE9";
	    ASSERT_NO_FATAL_FAILURE(check(true, text, "byte " + std::to_string(b)
		    + " at " + std::to_string(at)));
	}
    }
    // Out: characters up to FF, beyond it, malformed, and cut by the end.
    const std::string pieces[] = {
	"\xC3\xA9", "\xC2\x80", "\xC0\x80", "\xC1\xBF", "\xC4\x80", "\xDF\xBF",
	"\xE3\x81\x82", "\xE0\xA0\x80", "\xE0\x80\x80", "\xE0\x83\xBF",
	"\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xFF", "\x80",
	"\xBF\xBF", "\xC3", "\xE3\x81", "\xC3\xA9\xE3\x81\x82",
	std::string(1, '\0'), "\x7F",
    };
    for (const std::string &piece : pieces) {
	for (int at = 0; at < 50; at++) {
	    std::string text = std::string((size_t) at, 'a') + piece;
	    // Then clean text of every kind, so that windows run again.
	    ASSERT_NO_FATAL_FAILURE(check(false, text + std::string(40, 'b')
		    + "\xC3\xA9z\xE3\x81\x82" + std::string(20, 'c'),
		    Hex(piece) + " at " + std::to_string(at)));
	    // The piece at the very end of the text.
	    ASSERT_NO_FATAL_FAILURE(check(false, std::string(40, 'b') + text,
		    Hex(piece) + " ending " + std::to_string(at)));
	}
    }
}

/*
 * ------------------------------------------------------------------------
 * The loader: good files and bad ones.
 * ------------------------------------------------------------------------
 */

TEST_F(EncodingTest, LoaderAcceptsAndRejects) {
    TempEncodingDir tmp;
    SetPath({tmp.dir.string(), encodingDir.string()});
    const std::string page0 = AsciiPage({{0x80, 0x20AC}});
    struct Case {
	const char *name;
	std::string content;
	bool ok;
    } cases[] = {
	{"good", "# comment\nS\n003F 0 1\n" + page0, true},
	{"lowercase", "S\n003f 0 1\n" + AsciiPage({{0x80, 0xabcd}}), true},
	{"crlf", "S\r\n003F 0 1\r\n" + [&] {
	    std::string p = page0, out;
	    for (char c : p) { if (c == '\n') out += "\r\n"; else out += c; }
	    return out; }(), true},
	{"badtype", "X\n003F 0 1\n" + page0, false},
	{"empty", "", false},
	{"onlycomments", "# a\n# b\n", false},
	{"blankfirst", "\nS\n003F 0 1\n" + page0, false},
	{"noheader", "S\n", false},
	{"badheader", "S\nzz y\n" + page0, false},
	{"truncated", "S\n003F 0 1\n" + page0.substr(0, 500), false},
	{"shortpages", "S\n003F 0 2\n" + page0, false},
	{"clamped", "S\n003F 0 -5\n", true},
	{"escnosub", "E\nname x\ninit {}\n", false},
	{"escmissing", "E\nnosuchtable \\x1b(B\n", false},
	{"escself", "E\nescself \\x1b(B\n", false},
	{"escofesc", "E\niso2022-jp \\x1b(B\n", false},
	{"escok", "E\n{bad list\nascii \\x1b(B\ngood \\x1b(G\n", true},
    };
    for (const Case &c : cases) {
	tmp.Write(c.name, c.content);
    }
    for (const Case &c : cases) {
	Qor_ResetResult(interp);
	Qor_Encoding e = Qor_GetEncoding(interp, c.name);
	if (c.ok) {
	    EXPECT_NE(nullptr, e) << c.name << ": " << Result();
	} else {
	    EXPECT_EQ(nullptr, e) << c.name;
	    EXPECT_EQ("invalid encoding file \"" + std::string(c.name) + "\"", Result())
		    << c.name;
	    EXPECT_EQ("QOR LOOKUP ENCODING " + std::string(c.name), ErrorCode()) << c.name;
	}
	Qor_FreeEncoding(e);
    }
    // Unknown names, including ones that are not a file name.
    for (const char *name : {"nosuch", "../encoding/ascii", ""}) {
	Qor_ResetResult(interp);
	EXPECT_EQ(nullptr, Qor_GetEncoding(interp, name)) << name;
	EXPECT_EQ("unknown encoding \"" + std::string(name) + "\"", Result());
	EXPECT_EQ(std::string("QOR LOOKUP ENCODING ") + (*name ? name : "{}"), ErrorCode());
    }
    EXPECT_EQ(nullptr, Qor_GetEncoding(nullptr, "nosuch"));
}

// What the table-building rules make of small hand-written files.
TEST_F(EncodingTest, TableFileRules) {
    TempEncodingDir tmp;
    SetPath({tmp.dir.string(), encodingDir.string()});
    struct Case {
	const char *name;
	std::string content;
	std::string utf;	// converted to the encoding ...
	std::string expect;	// ... gives these bytes
    } cases[] = {
	// Several codes for one character: the highest wins.
	{"dup", "S\n003F 0 1\n" + AsciiPage({{0x90, 0xE9}, {0xA0, 0xE9}}), U(0xE9), "\xA0"},
	// The reverse section adds one-way mappings, in new pages too.
	{"rev", "S\n003F 0 1\n" + AsciiPage() + "\n\nR\n0041 00C0 00C1\n0000 00C2\n0042\n0043 3042\n",
	 U(0xC0) + U(0xC1) + U(0xC2) + U(0x3042), "AA?C"},
	// The symbol flag maps bytes to themselves.
	{"sym", "S\n003F 1 1\n" + Page(0, {{0x41, 0xF041}}), "A" + U(0xF041), "AA"},
	// A multi-byte table gets the backslash when page 0 lacks it.
	{"mb", "M\n003F 0 2\n" + AsciiPage({{0x5C, 0xA5}}) + Page(0x81, {{0x40, 0x3000}}),
	 "\\" + U(0xA5) + U(0x3000), "\\\\\x81\x40"},
	// A double-byte table writes every code as two bytes.
	{"dbl", "D\n2121 0 1\n" + Page(0x21, {{0x22, 0x3001}}), U(0x3001) + U(0x20AC),
	 "\x21\x22\x21\x21"},
    };
    for (const Case &c : cases) {
	tmp.Write(c.name, c.content);
	Enc e(c.name, interp);
	ASSERT_NE(nullptr, e.e) << c.name << ": " << Result();
	std::string out;
	EXPECT_EQ(CONV_OK, OneShot(e.e, false, c.utf, 0, &out)) << c.name;
	EXPECT_EQ(Hex(c.expect), Hex(out)) << c.name;
    }
}

// Cut and damaged files are refused or loaded, never a crash.
TEST_F(EncodingTest, LoaderSurvivesDamage) {
    TempEncodingDir tmp;
    SetPath({tmp.dir.string(), encodingDir.string()});
    std::vector<std::string> originals;
    for (const char *name : {"cp1252", "iso2022-jp", "jis0201"}) {
	std::ifstream f(encodingDir / (std::string(name) + ".enc"), std::ios::binary);
	originals.emplace_back((std::istreambuf_iterator<char>(f)),
		std::istreambuf_iterator<char>());
    }
    unsigned seed = 12345;
    auto rnd = [&] { seed = seed * 1103515245 + 12345; return (seed >> 16) & 0x7FFF; };
    int n = 0;
    for (const std::string &orig : originals) {
	std::vector<std::string> variants;
	for (size_t cut = 0; cut < orig.size(); cut += 1 + orig.size() / 300) {
	    variants.push_back(orig.substr(0, cut));
	}
	for (int i = 0; i < 200; i++) {
	    std::string v = orig;
	    for (int k = 0; k < 4; k++) v[rnd() % v.size()] = (char) rnd();
	    variants.push_back(v);
	}
	for (const std::string &v : variants) {
	    std::string name = "damaged" + std::to_string(n++);
	    tmp.Write(name, v);
	    Qor_Encoding e = Qor_GetEncoding(interp, name.c_str());
	    if (e) {
		std::string out;
		OneShot(e, false, "abc" + U(0x3042) + U(0xE9), 0, &out);
		OneShot(e, true, "ab\x1b$B\x24\x22\x82\xA0\xFF", 0, &out);
		Qor_FreeEncoding(e);
	    } else {
		EXPECT_EQ("invalid encoding file \"" + name + "\"", Result());
	    }
	}
    }
}

/*
 * ------------------------------------------------------------------------
 * Registry and reference counts.
 * ------------------------------------------------------------------------
 */

TEST_F(EncodingTest, FileEncodingReloadsAfterLastRelease) {
    TempEncodingDir tmp;
    SetPath({tmp.dir.string()});
    tmp.Write("reload", "S\n003F 0 1\n" + AsciiPage({{0x80, 0xE9}}));
    Qor_Encoding first = Qor_GetEncoding(interp, "reload");
    ASSERT_NE(nullptr, first) << Result();
    tmp.Write("reload", "S\n003F 0 1\n" + AsciiPage({{0x81, 0xE9}}));
    // Still held: the same record, not the new file.
    Qor_Encoding again = Qor_GetEncoding(interp, "reload");
    EXPECT_EQ(first, again);
    EXPECT_EQ("\x80", FromUtf(again, U(0xE9)));
    Qor_FreeEncoding(again);
    Qor_FreeEncoding(first);
    Enc fresh("reload", interp);
    ASSERT_NE(nullptr, fresh.e);
    EXPECT_EQ("\x81", FromUtf(fresh.e, U(0xE9))) << "the file is read again";
}

TEST_F(EncodingTest, StaleFileMapEntryIsDropped) {
    TempEncodingDir a, b;
    a.Write("moving", "S\n003F 0 1\n" + AsciiPage({{0x80, 0xE9}}));
    b.Write("moving", "S\n003F 0 1\n" + AsciiPage({{0x82, 0xE9}}));
    SetPath({a.dir.string(), b.dir.string()});
    {
	Enc e("moving");
	EXPECT_EQ("\x80", FromUtf(e.e, U(0xE9)));
    }
    SetPath({b.dir.string()});
    Enc e("moving");
    ASSERT_NE(nullptr, e.e);
    EXPECT_EQ("\x82", FromUtf(e.e, U(0xE9)));
}

int UpperProc(ClientData cd, const char *src, int srcLen, int, int *, char *dst,
	int dstLen, int *readPtr, int *wrotePtr, int *charsPtr)
{
    int n = std::min(srcLen, dstLen);
    for (int i = 0; i < n; i++) dst[i] = (char) (src[i] + (int) (intptr_t) cd);
    *readPtr = *wrotePtr = *charsPtr = n;
    return n < srcLen ? CONV_NOSPACE : CONV_OK;
}

int freed = 0;
void CountFree(ClientData) { freed++; }

TEST_F(EncodingTest, CreateReplacesByName) {
    Qor_EncodingType type = {"custom-x", UpperProc, UpperProc, CountFree,
	    (ClientData) (intptr_t) 1, 1};
    Qor_Encoding one = Qor_CreateEncoding(&type);
    type.clientData = (ClientData) (intptr_t) 2;
    Qor_Encoding two = Qor_CreateEncoding(&type);
    Qor_Encoding found = Qor_GetEncoding(nullptr, "custom-x");
    EXPECT_EQ(two, found);
    EXPECT_EQ("bcd", ToUtf(one, "abc")) << "the replaced one stays usable";
    EXPECT_EQ("cde", ToUtf(two, "abc"));
    freed = 0;
    Qor_FreeEncoding(one);
    EXPECT_EQ(1, freed);
    EXPECT_EQ(two, Qor_GetEncoding(nullptr, "custom-x")) << "still registered";
    Qor_FreeEncoding(two);
    Qor_FreeEncoding(two);
    Qor_FreeEncoding(found);
    EXPECT_EQ(2, freed);
    EXPECT_EQ(nullptr, Qor_GetEncoding(nullptr, "custom-x"));
}

TEST_F(EncodingTest, NamesListsRegisteredAndFiles) {
    TempEncodingDir tmp;
    tmp.Write("only-here", "S\n003F 0 1\n" + AsciiPage());
    tmp.Write("ascii", "S\n003F 0 1\n" + AsciiPage({{0x80, 0xE9}}));
    SetPath({tmp.dir.string(), encodingDir.string()});
    Qor_GetEncodingNames(interp);
    int objc;
    Qor_Obj **objv;
    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(interp, Qor_GetObjResult(interp), &objc, &objv));
    std::multiset<std::string> names;
    for (int i = 0; i < objc; i++) names.insert(Qor_GetString(objv[i]));
    for (const char *n : {"identity", "utf-8", "unicode", "iso8859-1", "shiftjis",
	    "iso2022-jp", "only-here", "ascii"}) {
	EXPECT_EQ(1u, names.count(n)) << n;
    }
    // The earlier directory wins for a name found twice.
    Enc e("ascii", interp);
    EXPECT_EQ("\x80", FromUtf(e.e, U(0xE9)));
}

TEST_F(EncodingTest, SystemEncodingAndSearchPath) {
    EXPECT_EQ(QOR_OK, Qor_SetSystemEncoding(interp, "utf-8"));
    EXPECT_STREQ("utf-8", Qor_GetEncodingName(nullptr));
    EXPECT_EQ(U(0x3042), ToUtf(nullptr, "\xE3\x81\x82")) << "null means the system encoding";
    EXPECT_EQ(QOR_ERROR, Qor_SetSystemEncoding(interp, "nosuch"));
    EXPECT_EQ("unknown encoding \"nosuch\"", Result());
    EXPECT_STREQ("utf-8", Qor_GetEncodingName(nullptr));
    EXPECT_EQ(QOR_OK, Qor_SetSystemEncoding(interp, ""));
    EXPECT_STREQ("iso8859-1", Qor_GetEncodingName(nullptr));

    ObjRef bad(Qor_NewStringObj("{unbalanced", -1));
    EXPECT_EQ(QOR_ERROR, Qor_SetEncodingSearchPath(bad.get()));
    SetPath({"/one", "/two"});
    EXPECT_STREQ("/one", Qor_GetDefaultEncodingDir());
    Qor_SetDefaultEncodingDir("/zero dir");
    EXPECT_STREQ("{/zero dir} /one /two", Qor_GetString(Qor_GetEncodingSearchPath()));
    SetPath({});
    EXPECT_EQ(nullptr, Qor_GetDefaultEncodingDir());

    // The value type caches the encoding and hands out new references.
    SetPath({encodingDir.string()});
    ObjRef name(Qor_NewStringObj("shiftjis", -1));
    Qor_Encoding a, b;
    ASSERT_EQ(QOR_OK, Qor_GetEncodingFromObj(interp, name.get(), &a));
    ASSERT_EQ(QOR_OK, Qor_GetEncodingFromObj(interp, name.get(), &b));
    EXPECT_EQ(a, b);
    ObjRef copy(Qor_DuplicateObj(name.get()));
    Qor_Encoding c;
    ASSERT_EQ(QOR_OK, Qor_GetEncodingFromObj(interp, copy.get(), &c));
    EXPECT_EQ(a, c);
    Qor_FreeEncoding(a);
    Qor_FreeEncoding(b);
    Qor_FreeEncoding(c);
    ObjRef unknown(Qor_NewStringObj("nosuch", -1));
    EXPECT_EQ(QOR_ERROR, Qor_GetEncodingFromObj(interp, unknown.get(), &a));
    EXPECT_EQ("unknown encoding \"nosuch\"", Result());
}

Qor_Obj *ListOf(const std::vector<std::string> &items) {
    Qor_Obj *list = Qor_NewObj();
    for (const std::string &item : items) {
	Qor_ListObjAppendElement(nullptr, list, Qor_NewStringObj(item.data(), (int) item.size()));
    }
    return list;
}

// Until set, the search path is the "encoding" directories of the library
// path, and follows it.
TEST_F(EncodingTest, DefaultSearchPathComesFromLibraryPath) {
    TempEncodingDir lib;
    fs::create_directory(lib.dir / "encoding");
    std::ofstream(lib.dir / "plain") << "not a directory";
    QorFinalizeEncodingSubsystem();
    QorInitEncodingSubsystem();
    struct Case {
	std::vector<std::string> libPath;
	std::string searchPath;
    } cases[] = {
	{{(sourceDir / "library").string()}, (sourceDir / "library" / "encoding").string()},
	{{"/nonexistent", lib.dir.string(), (lib.dir / "plain").string()},
	 (lib.dir / "encoding").string()},
	{{"/nonexistent"}, ""},
    };
    for (const Case &c : cases) {
	ObjRef libList(ListOf(c.libPath));
	QorSetLibraryPath(libList.get());
	EXPECT_EQ(c.searchPath, Qor_GetString(Qor_GetEncodingSearchPath()))
		<< Qor_GetString(libList.get());
    }
    // Not a list: ignored.
    ObjRef bad(Qor_NewStringObj("{x", -1));
    QorSetLibraryPath(bad.get());
    EXPECT_STREQ("/nonexistent", Qor_GetString(QorGetLibraryPath()));
    // Once set, the search path stays.
    SetPath({"/mine"});
    ObjRef libList(ListOf({(sourceDir / "library").string()}));
    QorSetLibraryPath(libList.get());
    EXPECT_STREQ("/mine", Qor_GetString(Qor_GetEncodingSearchPath()));
}

TEST_F(EncodingTest, ThreadsShareTheRegistry) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
	threads.emplace_back([&, t] {
	    for (int i = 0; i < 50; i++) {
		Qor_Encoding e = Qor_GetEncoding(nullptr, t % 2 ? "euc-kr" : "cp1251");
		if (e == nullptr || FromUtf(e, "abc") != "abc") failures++;
		Qor_FreeEncoding(e);
	    }
	});
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
}

/*
 * ------------------------------------------------------------------------
 * The system encoding from the environment.
 * ------------------------------------------------------------------------
 */

TEST_F(EncodingTest, EncodingNameFromEnvironment) {
    struct Case {
	const char *lcAll, *lcCtype, *lang;
	const char *expect;
    } cases[] = {
	{nullptr, nullptr, nullptr, "iso8859-1"},
	{nullptr, nullptr, "C", "iso8859-1"},
	{nullptr, nullptr, "C.UTF-8", "utf-8"},
	{nullptr, nullptr, "ja_JP.eucJP", "euc-jp"},
	{nullptr, nullptr, "ru_RU", "iso8859-5"},
	{nullptr, nullptr, "zz_ZZ.KOI8-R", "koi8-r"},
	{"xx_YY.sjis", nullptr, "C.UTF-8", "shiftjis"},
	{nullptr, "ko_KR.bogus", nullptr, "iso8859-1"},
	{"", "zh_TW.Big5", "C", "big5"},
    };
    const char *vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; i++) {
	const char *v = std::getenv(vars[i]);
	had[i] = v != nullptr;
	saved[i] = v ? v : "";
    }
    for (const Case &c : cases) {
	const char *values[] = {c.lcAll, c.lcCtype, c.lang};
	for (int i = 0; i < 3; i++) {
	    if (values[i]) setenv(vars[i], values[i], 1); else unsetenv(vars[i]);
	}
	Qor_DString ds;
	EXPECT_STREQ(c.expect, Qor_GetEncodingNameFromEnvironment(&ds))
		<< "LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
		<< " LC_CTYPE=" << (c.lcCtype ? c.lcCtype : "(unset)")
		<< " LANG=" << (c.lang ? c.lang : "(unset)");
	Qor_DStringFree(&ds);
    }
    for (int i = 0; i < 3; i++) {
	if (had[i]) setenv(vars[i], saved[i].c_str(), 1); else unsetenv(vars[i]);
    }
}

/*
 * ------------------------------------------------------------------------
 * The encoding command.
 * ------------------------------------------------------------------------
 */

TEST_F(EncodingTest, EncodingCommand) {
    struct Case {
	std::vector<std::string> words;
	int code;
	std::string result;
	std::string errorCode;
    } cases[] = {
	{{"encoding"}, QOR_ERROR, "wrong # args: should be \"encoding option ?arg ...?\"",
	 "QOR WRONGARGS"},
	{{"encoding", "bogus"}, QOR_ERROR,
	 "bad option \"bogus\": must be convertfrom, convertto, dirs, names, or system",
	 "QOR LOOKUP INDEX option bogus"},
	{{"encoding", "conv"}, QOR_ERROR,
	 "ambiguous option \"conv\": must be convertfrom, convertto, dirs, names, or system",
	 "QOR LOOKUP INDEX option conv"},
	{{"encoding", "convertto"}, QOR_ERROR,
	 "wrong # args: should be \"encoding convertto ?encoding? data\"", "QOR WRONGARGS"},
	{{"encoding", "convertf", "a", "b", "c"}, QOR_ERROR,
	 "wrong # args: should be \"encoding convertfrom ?encoding? data\"", "QOR WRONGARGS"},
	{{"encoding", "names", "x"}, QOR_ERROR, "wrong # args: should be \"encoding names\"",
	 "QOR WRONGARGS"},
	{{"encoding", "system", "a", "b"}, QOR_ERROR,
	 "wrong # args: should be \"encoding system ?encoding?\"", "QOR WRONGARGS"},
	{{"encoding", "dirs", "a", "b"}, QOR_ERROR,
	 "wrong # args: should be \"encoding dirs ?dirList?\"", "QOR WRONGARGS"},
	{{"encoding", "dirs", "{x"}, QOR_ERROR, "expected directory list but got \"{x\"",
	 "QOR OPERATION ENCODING BADPATH"},
	{{"encoding", "convertto", "nosuch", "x"}, QOR_ERROR, "unknown encoding \"nosuch\"",
	 "QOR LOOKUP ENCODING nosuch"},
	{{"encoding", "system", "nosuch"}, QOR_ERROR, "unknown encoding \"nosuch\"",
	 "QOR LOOKUP ENCODING nosuch"},
	{{"encoding", "convertto", "utf-8", U(0)}, QOR_OK, U(0), ""},
	{{"encoding", "convertfrom", "utf-8", U(0)}, QOR_OK, U(0), ""},
	{{"encoding", "convertfrom", "utf-8", U(0xC3)}, QOR_OK, U(0xC3), ""},
	{{"encoding", "convertfrom", "utf-8", U(0xC3) + U(0xA9)}, QOR_OK, U(0xE9), ""},
	{{"encoding", "convertto", "utf-8", U(0xE9)}, QOR_OK, U(0xC3) + U(0xA9), ""},
	{{"encoding", "convertto", "iso8859-1", U(0x20AC)}, QOR_OK, "?", ""},
	{{"encoding", "convertto", "shiftjis", U(0x3042)}, QOR_OK, U(0x82) + U(0xA0), ""},
	{{"encoding", "convertto", U(0xE9)}, QOR_OK, U(0xE9), ""},
	{{"encoding", "system", ""}, QOR_OK, "", ""},
	{{"encoding", "sys"}, QOR_OK, "iso8859-1", ""},
	{{"encoding", "system", "utf-8"}, QOR_OK, "", ""},
	{{"encoding", "system"}, QOR_OK, "utf-8", ""},
	{{"encoding", "convertfrom", U(0xC3) + U(0xA9)}, QOR_OK, U(0xE9), ""},
	{{"encoding", "dirs", "/a {/b c}"}, QOR_OK, "/a {/b c}", ""},
	{{"encoding", "dirs"}, QOR_OK, "/a {/b c}", ""},
    };
    for (const Case &c : cases) {
	std::vector<Qor_Obj *> objv;
	for (const std::string &w : c.words) {
	    objv.push_back(Qor_NewStringObj(w.data(), (int) w.size()));
	    Qor_IncrRefCount(objv.back());
	}
	Qor_ResetResult(interp);
	Qor_SetObjErrorCode(interp, Qor_NewObj());
	int code = Qor_EncodingObjCmd(nullptr, interp, (int) objv.size(), objv.data());
	std::string cmd;
	for (const std::string &w : c.words) cmd += Hex(w) + " ";
	EXPECT_EQ(c.code, code) << cmd;
	EXPECT_EQ(Hex(c.result), Hex(Result())) << cmd << " -> " << Result();
	if (c.code == QOR_ERROR) {
	    EXPECT_EQ(c.errorCode, ErrorCode()) << cmd;
	}
	for (Qor_Obj *o : objv) Qor_DecrRefCount(o);
    }
    // names returns a list holding the built-ins.
    Qor_Obj *words[] = {Qor_NewStringObj("encoding", -1), Qor_NewStringObj("names", -1)};
    for (Qor_Obj *w : words) Qor_IncrRefCount(w);
    SetPath({encodingDir.string()});
    ASSERT_EQ(QOR_OK, Qor_EncodingObjCmd(nullptr, interp, 2, words));
    std::string names = std::string(" ") + Result() + " ";
    EXPECT_NE(std::string::npos, names.find(" identity ")) << names;
    EXPECT_NE(std::string::npos, names.find(" koi8-r ")) << names;
    for (Qor_Obj *w : words) Qor_DecrRefCount(w);
}

/*
 * ------------------------------------------------------------------------
 * The committed files are what the generator makes from the host tables.
 * ------------------------------------------------------------------------
 */

TEST(EncodingFiles, RegeneratedFilesMatch) {
    fs::path tool = sourceDir / "tools" / "gen-encodings.py";
    if (std::system("python3 -c 'import ctypes' >/dev/null 2>&1") != 0) {
	GTEST_SKIP() << "python3 is not available";
    }
    TempEncodingDir out;
    std::string cmd = "python3 '" + tool.string() + "' '" + out.dir.string() + "'";
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    auto list = [](const fs::path &d) {
	std::set<std::string> names;
	for (auto &entry : fs::directory_iterator(d)) names.insert(entry.path().filename());
	return names;
    };
    std::set<std::string> made = list(out.dir), committed = list(encodingDir);
    EXPECT_EQ(committed, made);
    for (const std::string &name : made) {
	std::ifstream a(out.dir / name, std::ios::binary), b(encodingDir / name, std::ios::binary);
	std::string x((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
	std::string y((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
	EXPECT_TRUE(x == y) << name << " differs from the regenerated file";
    }
}

}  // namespace
