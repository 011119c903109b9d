/*
 * qorEncodingFile.cc --
 *
 *	Encodings loaded from *.enc files: the library and encoding search
 *	paths, the map of where each file was found, and the parsers of the
 *	table and escape file formats. The records they build are registered
 *	by qorEncoding.cc and read by the procedures of qorEncodingConvert.cc.
 */

#include "qorEncInt.h"
#include "qorStartup.h"
#include "qorList.h"
#include "qorEnc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <vector>

using namespace qorenc;

namespace {

/*
 * ------------------------------------------------------------------------
 * Process-wide list values. The text lives here under a lock; each thread
 * keeps its own value built from it, rebuilt when another thread sets a new
 * text (values belong to the thread that made them).
 * ------------------------------------------------------------------------
 */

std::atomic<uint64_t> valueEpochs{1};

// The text is the shared form. A value object belongs to one thread, so Get builds one per thread
// from the text and caches it in threadValues, and the epoch tells a thread whether its cached
// object is still current.
class ProcessValue {
public:
    // The slot indexes the two-element arrays of ThreadValues, so it must be 0 or 1 and differ
    // between instances. The initializer is merely stored here, and it runs on the first Get.
    explicit ProcessValue(int slot, std::string (*initProc)())
	: slot(slot), initProc(initProc) {}

    Qor_Obj *Get();
    // Taking a fresh epoch is what makes other threads notice the change: their cached epoch no
    // longer matches, so their next Get rebuilds. Setting explicitlySet protects the text from a
    // later Reset(true).
    void Set(std::string text) {
	std::lock_guard<std::mutex> lock(mutex);
	value = std::move(text);
	isSet = explicitlySet = true;
	epoch = valueEpochs.fetch_add(1);
    }
    /* Back to the initial value, computed again on next use. */
    void Reset(bool onlyDerived = false) {
	// With onlyDerived, a text given through Set survives and just a computed one is discarded.
	// The new epoch makes cached objects stale even though the text is not computed again until
	// the next Get.
	std::lock_guard<std::mutex> lock(mutex);
	if (onlyDerived && explicitlySet) {
	    return;
	}
	value.clear();
	isSet = explicitlySet = false;
	epoch = valueEpochs.fetch_add(1);
    }

private:
    std::mutex mutex;
    std::string value;
    bool isSet = false;
    bool explicitlySet = false;	/* set by Set, not computed */
    uint64_t epoch = 0;
    int slot;
    std::string (*initProc)();
};

// Per-thread cache with one entry for each ProcessValue slot. Each non-null object carries one
// reference owned by this struct, given back by Drop or when Get replaces the object.
struct ThreadValues {
    uint64_t epoch[2] = {0, 0};
    Qor_Obj *objs[2] = {nullptr, nullptr};
    void Drop() {
	for (int i = 0; i < 2; i++) {
	    if (objs[i]) {
		Qor_DecrRefCount(objs[i]);
		objs[i] = nullptr;
	    }
	    epoch[i] = 0;
	}
    }
    ~ThreadValues() { Drop(); }
};
thread_local ThreadValues threadValues;

// Returns a borrowed object: the reference belongs to the thread's cache. A later Get on the same
// slot may release it after the text has changed, so a caller that keeps the value across such
// calls needs its own reference.
Qor_Obj *ProcessValue::Get() {
    std::string text;
    uint64_t e;
    {
	std::unique_lock<std::mutex> lock(mutex);
	if (!isSet) {
	    // The initial value may need other process values: compute it
	    // unlocked; a concurrent Set wins.
	    lock.unlock();
	    std::string init = initProc();
	    lock.lock();
	    // isSet is tested again because another thread may have set or computed the value while
	    // the lock was released. In that case the local result is dropped and the stored text is
	    // used.
	    if (!isSet) {
		value = std::move(init);
		isSet = true;
		epoch = valueEpochs.fetch_add(1);
	    }
	}
	// Epoch and text are read under the same lock, so the pair is consistent. The object is then
	// built from the copy after the lock is released.
	e = epoch;
	if (threadValues.objs[slot] && threadValues.epoch[slot] == e) {
	    return threadValues.objs[slot];
	}
	text = value;
    }
    Qor_Obj *objPtr = Qor_NewStringObj(text.data(), (int) text.size());
    Qor_IncrRefCount(objPtr);
    if (threadValues.objs[slot]) {
	Qor_DecrRefCount(threadValues.objs[slot]);
    }
    threadValues.objs[slot] = objPtr;
    threadValues.epoch[slot] = e;
    return objPtr;
}

// The path arrives as bytes in the encoding that QorpInitLibraryPath reports and is converted to
// UTF-8 here. The text buffer and the encoding reference are both released by this function, after
// the converted copy has been taken.
std::string InitLibraryPath() {
    char *text;
    int length;
    Qor_Encoding encoding;
    QorpInitLibraryPath(&text, &length, &encoding);
    Qor_DString ds;
    Qor_ExternalToUtfDString(encoding, text, length, &ds);
    std::string path(Qor_DStringValue(&ds), (size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    Qor_Free(text);
    if (encoding != nullptr) {
	Qor_FreeEncoding(encoding);
    }
    return path;
}

std::string InitEncodingSearchPath();

// Slots 0 and 1 match the array positions in ThreadValues. A third process value would need larger
// arrays there and a longer loop in Drop.
ProcessValue libraryPath(0, InitLibraryPath);
ProcessValue encodingSearchPath(1, InitEncodingSearchPath);

// Derives the search path from the library path: an element /a/b contributes /a/b/encoding if that
// directory exists, in the same order. It calls libraryPath.Get through QorGetLibraryPath, one
// reason why ProcessValue::Get runs initializers without holding its lock.
std::string InitEncodingSearchPath() {
    ObjRef libPath(QorGetLibraryPath());
    ObjRef searchPath(Qor_NewObj());
    int objc;
    Qor_Obj **objv;
    if (Qor_ListObjGetElements(nullptr, libPath.get(), &objc, &objv) == QOR_OK) {
	for (int i = 0; i < objc; i++) {
	    std::string dir = Qor_GetString(objv[i]);
	    dir += "/encoding";
	    struct stat st;
	    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		Qor_ListObjAppendElement(nullptr, searchPath.get(),
			Qor_NewStringObj(dir.data(), (int) dir.size()));
	    }
	}
    }
    // The list is handed over in its string form, since ProcessValue shares text between threads
    // and not objects. Building it as a list first keeps directory names with spaces correctly
    // quoted.
    int len;
    const char *s = Qor_GetStringFromObj(searchPath.get(), &len);
    return std::string(s, (size_t) len);
}

/* Encoding name -> directory where its file was found. */
std::mutex fileMapMutex;
// This is a cache of hints. OpenEncodingFile checks an entry against the current search path
// before using it and searches again if the file no longer opens. Access requires fileMapMutex.
std::map<std::string, std::string> encodingFileMap;

/*
 * ------------------------------------------------------------------------
 * Errors.
 * ------------------------------------------------------------------------
 */

void LookupError(Qor_Interp *interp, const char *format, const char *name) {
    // Internal loads, such as those of sub-tables, pass no interpreter, and then the failure is
    // reported through the null result alone.
    if (interp == nullptr) {
	return;
    }
    Qor_SetObjResult(interp, Qor_ObjPrintf(format, name));
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ENCODING", name, (char *) nullptr);
}

/*
 * ------------------------------------------------------------------------
 * Encoding files.
 * ------------------------------------------------------------------------
 */

/* Largest file accepted: far above any real table. */
constexpr long ENC_FILE_MAX = 16L * 1024 * 1024;

// Copies the elements out, so the result stays valid after the list object is released. A null
// pointer or a malformed list gives an empty vector.
std::vector<std::string> ListStrings(Qor_Obj *listPtr) {
    std::vector<std::string> out;
    int objc;
    Qor_Obj **objv;
    if (listPtr && Qor_ListObjGetElements(nullptr, listPtr, &objc, &objv) == QOR_OK) {
	for (int i = 0; i < objc; i++) {
	    int len;
	    const char *s = Qor_GetStringFromObj(objv[i], &len);
	    out.emplace_back(s, (size_t) len);
	}
    }
    return out;
}

// The name is placed between a directory and ".enc" to form the file name, so a slash would make
// it reach into another directory.
bool ValidName(std::string_view name) {
    // A name is one file in a directory of the search path.
    return !name.empty() && name.find('/') == std::string_view::npos;
}

// Tries the remembered directory first, then the search path in order, and records where the file
// was found. The caller owns the returned FILE and must close it; null means that no directory had
// a file that could be opened.
FILE *OpenEncodingFile(const std::string &name) {
    std::vector<std::string> path = ListStrings(ObjRef(Qor_GetEncodingSearchPath()).get());
    std::string dir;
    {
	std::lock_guard<std::mutex> lock(fileMapMutex);
	auto it = encodingFileMap.find(name);
	if (it != encodingFileMap.end()) {
	    dir = it->second;
	    // A remembered directory that has left the search path must not be used any more, so its
	    // entry is erased and the full search below decides.
	    if (std::find(path.begin(), path.end(), dir) == path.end()) {
		encodingFileMap.erase(it);
		dir.clear();
	    }
	}
    }
    // The file may have disappeared since it was recorded. A failed open falls through to the
    // search, which overwrites the entry if the file turns up elsewhere.
    if (!dir.empty()) {
	if (FILE *f = std::fopen((dir + "/" + name + ".enc").c_str(), "rb")) {
	    return f;
	}
    }
    for (const std::string &d : path) {
	if (FILE *f = std::fopen((d + "/" + name + ".enc").c_str(), "rb")) {
	    std::lock_guard<std::mutex> lock(fileMapMutex);
	    encodingFileMap[name] = d;
	    return f;
	}
    }
    return nullptr;
}

/*
 * The file's text as characters: read as UTF-8 with the default input
 * translation of line ends (CR LF and lone CR become LF).
 */
bool ReadEncodingText(FILE *f, std::vector<uint16_t> &chars) {
    std::string bytes;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
	// The size is checked before appending, so the buffer never grows beyond ENC_FILE_MAX. A
	// larger file is rejected as a whole, not cut short.
	if ((long) (bytes.size() + n) > ENC_FILE_MAX) {
	    return false;
	}
	bytes.append(buf, n);
    }
    if (std::ferror(f)) {
	return false;
    }
    const unsigned char *p = (const unsigned char *) bytes.data();
    const unsigned char *end = p + bytes.size();
    // A character takes at least one byte, so the byte count is enough room for the result.
    chars.reserve(bytes.size());
    while (p < end) {
	unsigned ch;
	p += Decode(p, end, &ch);
	// Folding line ends to a single character matters beyond GetLine: LoadTableEncoding reads
	// pages as blocks of fixed length that count one character per line end.
	if (ch == '\r') {
	    if (p < end && *p == '\n') {
		p++;
	    }
	    ch = '\n';
	}
	chars.push_back((uint16_t) ch);
    }
    return true;
}

/* Reads lines and fixed-size blocks of characters. */
class CharReader {
public:
    // Keeps a reference to the vector, not a copy, so the vector must outlive the reader and stay
    // unchanged while it is used.
    explicit CharReader(const std::vector<uint16_t> &c) : chars(c) {}
    bool AtEnd() const { return pos >= chars.size(); }
    /* The next line without its line end; false at the end of the text. */
    bool GetLine(std::vector<uint16_t> &line) {
	if (AtEnd()) {
	    return false;
	}
	// The caller's vector is reused and cleared first. An empty line gives true with an empty
	// vector, which differs from the end of the text; a last line without a line end is still
	// returned.
	line.clear();
	while (pos < chars.size() && chars[pos] != '\n') {
	    line.push_back(chars[pos++]);
	}
	if (pos < chars.size()) {
	    pos++;
	}
	return true;
    }
    // Returns a pointer into the text and moves past the block, or returns null and leaves the
    // position alone if fewer than n characters remain. Line ends count as ordinary characters
    // here.
    const uint16_t *Take(size_t n) {
	if (chars.size() - pos < n) {
	    return nullptr;
	}
	const uint16_t *p = chars.data() + pos;
	pos += n;
	return p;
    }
private:
    const std::vector<uint16_t> &chars;
    size_t pos = 0;
};

inline int HexValue(uint16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;		// not a digit: no defined value
}

// Reads a fixed number of digits, most significant first: "20AC" with 4 digits gives 0x20AC. The
// caller must make sure that this many characters are present.
inline unsigned Hex(const uint16_t *p, int digits) {
    unsigned v = 0;
    for (int i = 0; i < digits; i++) {
	v = (v << 4) | (unsigned) HexValue(p[i]);
    }
    return v;
}

std::string LineToUtf(const std::vector<uint16_t> &line) {
    std::string s;
    char buf[QOR_UTF_MAX];
    for (uint16_t c : line) {
	s.append(buf, (size_t) Encode(c, buf));
    }
    return s;
}

/* Parses the header "fallback symbol pages"; false if malformed. */
bool ParseTableHeader(const std::vector<uint16_t> &line, unsigned *fallbackPtr,
	long *symbolPtr, long *numPagesPtr)
{
    // The strtol family needs a zero-terminated byte string, so the line is converted first. For
    // "003F 0 2" the results are fallback 0x3F, symbol 0 and two pages. An end pointer that has
    // not moved means a number is missing.
    std::string s = LineToUtf(line);
    const char *p = s.c_str();
    char *end;
    errno = 0;
    unsigned long fallback = std::strtoul(p, &end, 16);
    if (end == p) {
	return false;
    }
    p = end;
    long symbol = std::strtol(p, &end, 10);
    if (end == p) {
	return false;
    }
    p = end;
    long numPages = std::strtol(p, &end, 10);
    if (end == p) {
	return false;
    }
    *fallbackPtr = (unsigned) (fallback & 0xFFFF);
    *symbolPtr = symbol;
    *numPagesPtr = std::clamp(numPages, 0L, 256L);
    return true;
}

// The page starts out zeroed because 0 stands for "no mapping" in both directions. It comes from
// Qor_Alloc and is released with Qor_Free.
uint16_t *NewPage() {
    uint16_t *page = static_cast<uint16_t *>(Qor_Alloc(256 * sizeof(uint16_t)));
    std::memset(page, 0, 256 * sizeof(uint16_t));
    return page;
}

/* Owns a table record while it is being built. */
struct TableHolder {
    TableEncodingData *t;
    TableHolder() {
	t = static_cast<TableEncodingData *>(Qor_Alloc(sizeof(TableEncodingData)));
	t->fallback = 0;
	t->asciiIn = t->asciiOut = false;
	std::memset(t->prefixBytes, 0, sizeof(t->prefixBytes));
	// Unused entries all point to the shared emptyPage, so lookups need no null test. That page
	// must never be written to or freed, which is why the code compares against it before doing
	// either.
	for (int i = 0; i < 256; i++) {
	    t->toUnicode[i] = t->fromUnicode[i] = emptyPage;
	}
    }
    // Every early return from LoadTableEncoding frees the half-built record here. After release
    // the pointer is null and nothing is freed.
    ~TableHolder() { if (t) FreeTableData(t); }
    TableEncodingData *release() { TableEncodingData *x = t; t = nullptr; return x; }
    // Returns a writable page for the given high byte, replacing the shared emptyPage by a private
    // one on first use. Writes to fromUnicode go through this method.
    uint16_t *FromPage(unsigned hi) {
	if (t->fromUnicode[hi] == emptyPage) {
	    t->fromUnicode[hi] = NewPage();
	}
	return const_cast<uint16_t *>(t->fromUnicode[hi]);
    }
};

// Builds a table encoding from the text after the type line: header, pages, the computed inverse,
// then an optional reverse section. The steps that fill fromUnicode run from general to specific,
// and a later one overrides an earlier one.
Encoding *LoadTableEncoding(const char *name, int type, CharReader &in) {
    std::vector<uint16_t> line;
    unsigned fallback;
    long symbol, numPages;
    if (!in.GetLine(line) || !ParseTableHeader(line, &fallback, &symbol, &numPages)) {
	return nullptr;
    }
    TableHolder h;
    TableEncodingData *t = h.t;
    t->fallback = (int) fallback;
    bool given[256] = {};
    // A page: two hex digits, a line end, then 16 lines of 16 codes.
    constexpr size_t PAGE_CHARS = 2 + 1 + 16 * (16 * 4 + 1);
    static_assert(PAGE_CHARS == 1043);
    for (long i = 0; i < numPages; i++) {
	const uint16_t *p = in.Take(PAGE_CHARS);
	if (p == nullptr) {
	    return nullptr;		// truncated
	}
	unsigned hi = Hex(p, 2);
	uint16_t *page = NewPage();
	for (int row = 0; row < 16; row++) {
	    // Skips the page number and its line end (3 characters), then 65 characters per row: 64
	    // digits and a line end. Row 1 therefore starts at offset 68.
	    const uint16_t *rowPtr = p + 3 + row * 65;
	    for (int col = 0; col < 16; col++) {
		page[row * 16 + col] = (uint16_t) Hex(rowPtr + col * 4, 4);
	    }
	}
	// A page number that occurs twice replaces the earlier page, which has to be freed first
	// unless it is the shared one.
	if (t->toUnicode[hi] != emptyPage) {
	    Qor_Free((void *) t->toUnicode[hi]);
	}
	t->toUnicode[hi] = page;
	given[hi] = true;
    }
    // In type D every byte begins a two-byte code. Otherwise a byte is a lead byte exactly when
    // the file has a page with that number: pages 00 and 81 mark 0x81 alone. Byte 0 is left out,
    // as page 0 holds the single-byte codes.
    if (type == 'D') {
	std::memset(t->prefixBytes, 1, sizeof(t->prefixBytes));
    } else {
	for (int b = 1; b < 256; b++) {
	    t->prefixBytes[b] = given[b];
	}
    }
    // Inverse, in increasing code order: the highest code of a character wins.
    for (unsigned hi = 0; hi < 256; hi++) {
	if (t->toUnicode[hi] == emptyPage) {
	    continue;
	}
	for (unsigned lo = 0; lo < 256; lo++) {
	    unsigned ch = t->toUnicode[hi][lo];
	    if (ch != 0) {
		// If code 0x0080 maps to U+20AC, page 0x20 receives 0x0080 at position 0xAC. Should a
		// higher code map to the same character, it is visited later and overwrites this one.
		h.FromPage(ch >> 8)[ch & 0xFF] = (uint16_t) ((hi << 8) | lo);
	    }
	}
    }
    constexpr unsigned backslash = 0x5C;
    // Gives the backslash a code of its own in multi-byte encodings whose tables map no code to
    // it, so it converts to byte 0x5C instead of counting as unmapped.
    if (type == 'M' && t->fromUnicode[0] != emptyPage
	    && t->fromUnicode[0][backslash] == 0) {
	h.FromPage(0)[backslash] = backslash;
    }
    // For symbol encodings, a character below 256 whose value is also a defined single-byte code
    // maps to that same byte, in addition to the real Unicode characters. This replaces any
    // inverse entry already at that position.
    if (symbol != 0) {
	uint16_t *page0 = h.FromPage(0);
	for (unsigned c = 0; c < 256; c++) {
	    if (t->toUnicode[0][c] != 0) {
		page0[c] = (uint16_t) c;
	    }
	}
    }
    // Optional reverse section: one-way mappings from characters to codes.
    bool more;
    // Blank lines between the last page and the reverse section are skipped. The loop ends with
    // more false at the end of the text, so line[0] is read only when a non-empty line was found.
    while ((more = in.GetLine(line)) && line.empty()) {
    }
    if (more && line[0] == 'R') {
	while (in.GetLine(line)) {
	    if (line.size() < 5) {
		continue;
	    }
	    unsigned code = Hex(line.data(), 4);
	    if (code == 0) {
		continue;
	    }
	    // A line holds a four-digit code followed by groups of a separator and a four-digit
	    // character. "0020 00A0 2002" sends both U+00A0 and U+2002 to code 0x20, while toUnicode
	    // stays as it was. An incomplete last group is ignored.
	    for (size_t at = 4; at + 5 <= line.size(); at += 5) {
		unsigned ch = Hex(line.data() + at + 1, 4);
		if (ch != 0) {
		    h.FromPage(ch >> 8)[ch & 0xFF] = (uint16_t) code;
		}
	    }
	}
    }
    Qor_EncodingType type_;
    type_.encodingName = name;
    type_.toUtfProc = TableToUtfProc;
    type_.fromUtfProc = TableFromUtfProc;
    type_.freeProc = FreeTableData;
    type_.clientData = t;
    type_.nullSize = (type == 'D') ? 2 : 1;
    // Must come after the last change to the pages, since it works on the finished tables. The
    // holder then gives up the record, which from here on belongs to the encoding and is freed
    // through freeProc.
    NoteAsciiRuns(t);
    h.release();
    return AsEnc(Qor_CreateEncoding(&type_));
}

/* Set while an escape encoding loads its sub-tables: they must be tables. */
thread_local bool loadingSubTables = false;

// Reads the lines as lists of a key and a byte sequence: "init" and "final" are stored as such,
// "name" is ignored, and any other key names a sub-table. Lines that are not lists of at least two
// elements are skipped.
Encoding *LoadEscapeEncoding(const char *name, CharReader &in) {
    std::vector<uint16_t> line;
    std::string init, final;
    std::vector<std::pair<std::string, std::string>> subs;	// name, sequence
    while (in.GetLine(line)) {
	std::string text = LineToUtf(line);
	ObjRef lineObj(Qor_NewStringObj(text.data(), (int) text.size()));
	int objc;
	Qor_Obj **objv;
	if (Qor_ListObjGetElements(nullptr, lineObj.get(), &objc, &objv) != QOR_OK
		|| objc < 2) {
	    continue;
	}
	// Sequences are bytes: each character stands for its low byte.
	int uniLen;
	Qor_UniChar *uni = Qor_GetUnicodeFromObj(objv[1], &uniLen);
	std::string seq;
	// Cutting the sequence to ESC_SEQ_MAX bytes here bounds the memcpy calls into the record
	// below.
	for (int i = 0; i < uniLen && i < ESC_SEQ_MAX; i++) {
	    seq.push_back((char) (uni[i] & 0xFF));
	}
	std::string key = Qor_GetString(objv[0]);
	if (key == "name") {
	    continue;
	} else if (key == "init") {
	    init = seq;
	} else if (key == "final") {
	    final = seq;
	} else {
	    const unsigned char *k = (const unsigned char *) key.data();
	    const unsigned char *kEnd = k + key.size(), *cut = k;
	    // The name is cut after ESC_NAME_MAX characters, not bytes. Decoding step by step keeps a
	    // multi-byte character from being split.
	    for (int i = 0; i < ESC_NAME_MAX && cut < kEnd; i++) {
		unsigned ch;
		cut += Decode(cut, kEnd, &ch);
	    }
	    subs.emplace_back(key.substr(0, (size_t) (cut - k)), seq);
	}
    }
    // An escape encoding without sub-tables could convert nothing. Refusing the empty list also
    // keeps subs.size() - 1 below from wrapping around.
    if (subs.empty() || subs.size() > 100000) {
	return nullptr;
    }
    // The struct already contains room for one sub-table, so three entries add the size of two.
    // Clearing the whole block provides the zero that ends each copied name and null encoding
    // pointers for the cleanup.
    size_t size = sizeof(EscapeEncodingData) + (subs.size() - 1) * sizeof(EscapeSubTable);
    EscapeEncodingData *e = static_cast<EscapeEncodingData *>(Qor_Alloc((unsigned) size));
    std::memset(e, 0, size);
    e->initLen = (int) init.size();
    std::memcpy(e->init, init.data(), init.size());
    e->finalLen = (int) final.size();
    std::memcpy(e->final, final.data(), final.size());
    // Marks the bytes that can begin an escape sequence. The first bytes of the sub-table
    // sequences are added in the loop below, and an empty sequence adds nothing.
    if (e->initLen > 0) {
	e->prefixBytes[(unsigned char) e->init[0]] = 1;
    }
    if (e->finalLen > 0) {
	e->prefixBytes[(unsigned char) e->final[0]] = 1;
    }
    // Sub-tables are loaded now, so a conversion never meets a missing or
    // unsuitable one.
    bool ok = true;
    bool wasLoading = loadingSubTables;
    loadingSubTables = true;
    for (size_t i = 0; i < subs.size(); i++) {
	EscapeSubTable &sub = e->subTables[i];
	sub.sequenceLen = (unsigned) subs[i].second.size();
	std::memcpy(sub.sequence, subs[i].second.data(), sub.sequenceLen);
	std::memcpy(sub.name, subs[i].first.data(), subs[i].first.size());
	if (sub.sequenceLen > 0) {
	    e->prefixBytes[(unsigned char) sub.sequence[0]] = 1;
	}
	if (ok) {
	    // Qor_GetEncoding may come back into LoadEncodingFile, where loadingSubTables refuses type
	    // E files. That stops an escape encoding from loading itself without end. The test after
	    // it also turns away encodings that were loaded before and are not tables.
	    Encoding *sPtr = AsEnc(Qor_GetEncoding(nullptr, sub.name));
	    if (sPtr && !IsTableEncoding(sPtr)) {
		Qor_FreeEncoding(AsHandle(sPtr));
		sPtr = nullptr;
	    }
	    if (sPtr == nullptr) {
		ok = false;
	    }
	    sub.encoding = sPtr;
	}
	// Counts the entry even if its encoding is null, so the cleanup below covers the references
	// obtained so far and tests each pointer.
	e->numSubTables = (int) i + 1;
    }
    // Restores the previous state before either exit, so a failed load does not block later escape
    // files in this thread.
    loadingSubTables = wasLoading;
    if (!ok) {
	for (int i = 0; i < e->numSubTables; i++) {
	    if (e->subTables[i].encoding) {
		Qor_FreeEncoding(AsHandle(e->subTables[i].encoding));
	    }
	}
	Qor_Free(e);
	return nullptr;
    }
    Qor_EncodingType type;
    type.encodingName = name;
    type.toUtfProc = EscapeToUtfProc;
    type.fromUtfProc = EscapeFromUtfProc;
    type.freeProc = FreeEscapeData;
    type.clientData = e;
    type.nullSize = 1;
    return AsEnc(Qor_CreateEncoding(&type));
}

}  // namespace

// Returns null on failure, with "unknown encoding" if no file could be opened and "invalid
// encoding file" if one was found but could not be read or parsed.
Encoding *qorenc::LoadEncodingFile(Qor_Interp *interp, const char *name) {
    FILE *f = ValidName(name) ? OpenEncodingFile(name) : nullptr;
    if (f == nullptr) {
	LookupError(interp, "unknown encoding \"%s\"", name);
	return nullptr;
    }
    std::vector<uint16_t> chars;
    bool readOk = ReadEncodingText(f, chars);
    std::fclose(f);
    Encoding *encodingPtr = nullptr;
    if (readOk) {
	CharReader in(chars);
	std::vector<uint16_t> line;
	bool have;
	// Skips leading comment lines. The first other line gives the type by its first character; an
	// empty line or the end of the text gives 0, which matches no case and leads to the error
	// below.
	while ((have = in.GetLine(line)) && !line.empty() && line[0] == '#') {
	}
	int type = (have && !line.empty()) ? line[0] : 0;
	switch (type) {
	case 'S': case 'D': case 'M':
	    encodingPtr = LoadTableEncoding(name, type, in);
	    break;
	case 'E':
	    if (!loadingSubTables) {
		encodingPtr = LoadEscapeEncoding(name, in);
	    }
	    break;
	}
    }
    if (encodingPtr == nullptr) {
	LookupError(interp, "invalid encoding file \"%s\"", name);
    }
    return encodingPtr;
}

/* Walks the search path from its end, so earlier directories win. */
void qorenc::AddFileEncodingNames(std::set<std::string> &names) {
    std::vector<std::string> path = ListStrings(ObjRef(Qor_GetEncodingSearchPath()).get());
    std::map<std::string, std::string> map;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
	DIR *d = opendir(it->c_str());
	if (d == nullptr) {
	    continue;
	}
	while (struct dirent *ent = readdir(d)) {
	    std::string_view fn(ent->d_name);
	    // Requires at least one character before ".enc", so a file called just ".enc" does not
	    // produce an empty name.
	    if (fn.size() <= 4 || fn.substr(fn.size() - 4) != ".enc") {
		continue;
	    }
	    std::string full = *it + "/" + ent->d_name;
	    struct stat st;
	    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
		    || access(full.c_str(), R_OK) != 0) {
		continue;
	    }
	    // A name found in several directories is overwritten by the one scanned later, that is,
	    // the one earlier on the path. This agrees with the order in which OpenEncodingFile
	    // searches.
	    map[std::string(fn.substr(0, fn.size() - 4))] = *it;
	}
	closedir(d);
    }
    for (const auto &entry : map) {
	names.insert(entry.first);
    }
    // The scan runs without the lock and the finished map is swapped in at once, so other threads
    // see the old map or the new one and never a partial one.
    std::lock_guard<std::mutex> lock(fileMapMutex);
    encodingFileMap = std::move(map);
}

// Drop releases the cached objects of the calling thread only. Other threads keep theirs until
// their next Get, where the new epoch makes them rebuild.
void qorenc::ResetEncodingFiles() {
    {
	std::lock_guard<std::mutex> lock(fileMapMutex);
	encodingFileMap.clear();
    }
    encodingSearchPath.Reset();
    libraryPath.Reset();
    threadValues.Drop();
}

Qor_Obj *
QorGetLibraryPath(void)
{
    return libraryPath.Get();
}

void
QorSetLibraryPath(Qor_Obj *path)
{
    int len;
    // A null or malformed list is ignored silently and the old path stays in force. The check
    // ensures that the stored text can be parsed as a list again by other threads.
    if (path == nullptr || Qor_ListObjLength(nullptr, path, &len) != QOR_OK) {
	return;
    }
    libraryPath.Set(Qor_GetString(path));
    // A search path derived from the old library path follows the new one.
    encodingSearchPath.Reset(true);
}

extern "C" {

QOR_API Qor_Obj *
Qor_GetEncodingSearchPath(void)
{
    return encodingSearchPath.Get();
}

// The text stored here counts as explicit, so later changes of the library path no longer affect
// the search path. Invalid input leaves the old path unchanged.
QOR_API int
Qor_SetEncodingSearchPath(Qor_Obj *searchPath)
{
    int len;
    if (searchPath == nullptr || Qor_ListObjLength(nullptr, searchPath, &len) != QOR_OK) {
	return QOR_ERROR;
    }
    encodingSearchPath.Set(Qor_GetString(searchPath));
    return QOR_OK;
}

// The returned string belongs to an element of the thread's cached list, so it may become invalid
// once the search path changes and is fetched again. Copy it to keep it.
QOR_API const char *
Qor_GetDefaultEncodingDir(void)
{
    Qor_Obj *first;
    if (Qor_ListObjIndex(nullptr, Qor_GetEncodingSearchPath(), 0, &first) != QOR_OK
	    || first == nullptr) {
	return nullptr;
    }
    return Qor_GetString(first);
}

QOR_API void
Qor_SetDefaultEncodingDir(const char *path)
{
    // Works on a copy because the list from Qor_GetEncodingSearchPath is the thread's cached value
    // and must not be modified in place. The directory is inserted in front, nothing is removed,
    // and Qor_SetEncodingSearchPath publishes the result to all threads.
    ObjRef list(QorListObjCopy(nullptr, Qor_GetEncodingSearchPath()));
    if (!list) {
	list = ObjRef(Qor_NewObj());
    }
    Qor_Obj *dir = Qor_NewStringObj(path, -1);
    Qor_ListObjReplace(nullptr, list.get(), 0, 0, 1, &dir);
    Qor_SetEncodingSearchPath(list.get());
}

}  // extern "C"
