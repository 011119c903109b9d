/*
 * qorEncoding.cc --
 *
 *	Character encodings: the process-wide registry, the built-in
 *	encodings, table and escape encodings loaded from *.enc files, the
 *	incremental conversion procedures, the system encoding chosen from the
 *	locale, the "encoding" value type and the encoding command. Channels
 *	use the conversions; they own their buffering.
 */

#include "qorInt.h"
#include "qorStartup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <langinfo.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#ifndef QOR_LIBRARY_DIR
#   define QOR_LIBRARY_DIR "/usr/local/lib/qor"
#endif

namespace {

/*
 * ------------------------------------------------------------------------
 * Records.
 * ------------------------------------------------------------------------
 */

typedef int (LengthProc)(const char *src);

struct Encoding {
    char *name;
    Qor_EncodingConvertProc *toUtfProc;
    Qor_EncodingConvertProc *fromUtfProc;
    Qor_EncodingFreeProc *freeProc;
    int nullSize;
    ClientData clientData;
    LengthProc *lengthProc;
    int refCount;
    Qor_HashEntry *tableEntry;	/* null once replaced or finalised */
};

inline Encoding *AsEnc(Qor_Encoding e) { return reinterpret_cast<Encoding *>(e); }
inline Qor_Encoding AsHandle(Encoding *e) { return reinterpret_cast<Qor_Encoding>(e); }

/* Every absent page of a table points here, so tables stay small. */
const uint16_t emptyPage[256] = {};

struct TableEncodingData {
    int fallback;
    char prefixBytes[256];
    const uint16_t *toUnicode[256];
    const uint16_t *fromUnicode[256];
};

#define ESC_SEQ_MAX 15
#define ESC_NAME_MAX 31

struct EscapeSubTable {
    unsigned sequenceLen;
    char sequence[ESC_SEQ_MAX + 1];
    char name[ESC_NAME_MAX * QOR_UTF_MAX + 1];
    Encoding *encoding;		/* a table encoding, one reference */
};

struct EscapeEncodingData {
    int initLen;
    char init[ESC_SEQ_MAX + 1];
    int finalLen;
    char final[ESC_SEQ_MAX + 1];
    char prefixBytes[256];
    int numSubTables;
    EscapeSubTable subTables[1];	/* numSubTables, in file order */
};

/*
 * ------------------------------------------------------------------------
 * Registry state. encodingMutex guards the table, every refCount and
 * systemEncoding; it is never held while a file loads or a free procedure
 * runs.
 * ------------------------------------------------------------------------
 */

std::mutex encodingMutex;
Qor_HashTable encodingTable;
Encoding *systemEncoding = nullptr;
Encoding *defaultEncoding = nullptr;
std::atomic<bool> encodingsInitialized{false};
std::mutex initMutex;

/* The built-in iso8859-1 tables: page 0 is the identity both ways. */
uint16_t latin1Page[256];
TableEncodingData latin1Data;

Qor_EncodingConvertProc TableToUtfProc, TableFromUtfProc;
Qor_EncodingConvertProc Iso88591ToUtfProc, Iso88591FromUtfProc;

void EnsureInitialized() {
    if (!encodingsInitialized.load(std::memory_order_acquire)) {
	QorInitEncodingSubsystem();
    }
}

bool IsTableEncoding(const Encoding *e) {
    return e->toUtfProc == TableToUtfProc || e->toUtfProc == Iso88591ToUtfProc;
}

/*
 * ------------------------------------------------------------------------
 * Process-wide list values. The text lives here under a lock; each thread
 * keeps its own value built from it, rebuilt when another thread sets a new
 * text (values belong to the thread that made them).
 * ------------------------------------------------------------------------
 */

std::atomic<uint64_t> valueEpochs{1};

class ProcessValue {
public:
    explicit ProcessValue(int slot, std::string (*initProc)())
	: slot(slot), initProc(initProc) {}

    Qor_Obj *Get();
    void Set(std::string text) {
	std::lock_guard<std::mutex> lock(mutex);
	value = std::move(text);
	isSet = explicitlySet = true;
	epoch = valueEpochs.fetch_add(1);
    }
    /* Back to the initial value, computed again on next use. */
    void Reset(bool onlyDerived = false) {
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
	    if (!isSet) {
		value = std::move(init);
		isSet = true;
		epoch = valueEpochs.fetch_add(1);
	    }
	}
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

ProcessValue libraryPath(0, InitLibraryPath);
ProcessValue encodingSearchPath(1, InitEncodingSearchPath);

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
    int len;
    const char *s = Qor_GetStringFromObj(searchPath.get(), &len);
    return std::string(s, (size_t) len);
}

/* Encoding name -> directory where its file was found. */
std::mutex fileMapMutex;
std::map<std::string, std::string> encodingFileMap;

/*
 * ------------------------------------------------------------------------
 * The internal form: lenient decoding bounded by the end of the input.
 * ------------------------------------------------------------------------
 */

/* Bytes announced by a lead byte, for completeness tests. */
inline int AnnouncedLength(unsigned char b) {
    return (b >= 0xC0 && b < 0xE0) ? 2 : (b >= 0xE0 && b < 0xF0) ? 3 : 1;
}

inline bool CharComplete(const unsigned char *p, const unsigned char *end) {
    return AnnouncedLength(*p) <= end - p;
}

/* Decodes one character; a byte that starts no valid sequence is itself. */
inline int Decode(const unsigned char *p, const unsigned char *end, unsigned *chPtr) {
    unsigned b = p[0];
    if (b < 0xC0) {
	*chPtr = b;
	return 1;
    }
    if (b < 0xE0) {
	if (end - p >= 2 && (p[1] & 0xC0) == 0x80) {
	    *chPtr = ((b & 0x1F) << 6) | (p[1] & 0x3F);
	    return 2;
	}
    } else if (b < 0xF0) {
	if (end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
	    *chPtr = ((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
	    return 3;
	}
    }
    *chPtr = b;
    return 1;
}

/* Internal form of a character: NUL is C0 80. */
inline int Encode(unsigned ch, char *dst) {
    if (ch - 1 < 0x7F) {
	dst[0] = (char) ch;
	return 1;
    }
    if (ch < 0x800) {
	dst[0] = (char) (0xC0 | (ch >> 6));
	dst[1] = (char) (0x80 | (ch & 0x3F));
	return 2;
    }
    dst[0] = (char) (0xE0 | (ch >> 12));
    dst[1] = (char) (0x80 | ((ch >> 6) & 0x3F));
    dst[2] = (char) (0x80 | (ch & 0x3F));
    return 3;
}

/* Common frame of a conversion procedure's bookkeeping. */
struct ConvResult {
    const char *srcStart;
    char *dstStart;
    int *srcReadPtr, *dstWrotePtr, *dstCharsPtr;
    int Finish(int result, const void *src, const char *dst, int numChars) const {
	*srcReadPtr = (int) ((const char *) src - srcStart);
	*dstWrotePtr = (int) (dst - dstStart);
	*dstCharsPtr = numChars;
	return result;
    }
};

/*
 * ------------------------------------------------------------------------
 * Built-in conversion procedures.
 * ------------------------------------------------------------------------
 */

int BinaryProc(ClientData, const char *src, int srcLen, int, int *, char *dst,
	int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    int result = CONV_OK;
    int room = std::max(dstLen - 2, 0);
    if (srcLen > room) {
	srcLen = room;
	result = CONV_NOSPACE;
    }
    if (srcLen > 0) {
	std::memcpy(dst, src, (size_t) srcLen);
    }
    *srcReadPtr = *dstWrotePtr = *dstCharsPtr = srcLen;
    return result;
}

/* External UTF-8 to the internal form: re-encodes, so the output is well formed. */
int UtfToUtfProc(const char *srcIn, int srcLen, int flags, char *dst, int dstLen,
	int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr, bool toInternal)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstStart = dst;
    int numChars = 0;
    int result = CONV_OK;
    const bool atEnd = (flags & CONV_END) != 0;
    const bool strict = (flags & CONV_STOP_ON_ERROR) != 0;
    while (src < srcEnd) {
	if ((dstStart + dstLen) - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	unsigned b = *src;
	if (b - 1 < 0x7F) {
	    *dst++ = (char) b;
	    src++;
	    numChars++;
	    continue;
	}
	if (srcEnd - src < QOR_UTF_MAX && !atEnd && !CharComplete(src, srcEnd)) {
	    result = CONV_MULTIBYTE;
	    break;
	}
	unsigned ch;
	int len = Decode(src, srcEnd, &ch);
	if (toInternal) {
	    if (len == 1 && b >= 0x80 && strict) {
		result = CONV_SYNTAX;
		break;
	    }
	    dst += Encode(ch, dst);
	} else if (ch == 0) {
	    *dst++ = 0;
	} else {
	    dst += Encode(ch, dst);
	}
	src += len;
	numChars++;
    }
    return r.Finish(result, src, dst, numChars);
}

int UtfExtToIntProc(ClientData, const char *src, int srcLen, int flags, int *,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    return UtfToUtfProc(src, srcLen, flags, dst, dstLen, srcReadPtr, dstWrotePtr,
	    dstCharsPtr, true);
}

int UtfIntToExtProc(ClientData, const char *src, int srcLen, int flags, int *,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    return UtfToUtfProc(src, srcLen, flags, dst, dstLen, srcReadPtr, dstWrotePtr,
	    dstCharsPtr, false);
}

/* 16-bit units in the host's byte order. */
int UnicodeToUtfProc(ClientData, const char *src, int srcLen, int flags, int *,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{src, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    while (srcEnd - src >= 2) {
	if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	uint16_t unit;
	std::memcpy(&unit, src, 2);
	dst += Encode(unit, dst);
	src += 2;
	numChars++;
    }
    if (result == CONV_OK && src < srcEnd) {
	// An odd byte at the very end: wait for its partner, or at the end
	// of the input pass it through as a character of its own value.
	if (!(flags & CONV_END)) {
	    result = CONV_MULTIBYTE;
	} else if (flags & CONV_STOP_ON_ERROR) {
	    result = CONV_SYNTAX;
	} else if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	} else {
	    dst += Encode((unsigned char) *src, dst);
	    src++;
	    numChars++;
	}
    }
    return r.Finish(result, src, dst, numChars);
}

int UtfToUnicodeProc(ClientData, const char *srcIn, int srcLen, int flags, int *,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    while (src < srcEnd) {
	if (srcEnd - src < QOR_UTF_MAX && !(flags & CONV_END)
		&& !CharComplete(src, srcEnd)) {
	    result = CONV_MULTIBYTE;
	    break;
	}
	if (dstEnd - dst < 2) {
	    result = CONV_NOSPACE;
	    break;
	}
	unsigned ch;
	src += Decode(src, srcEnd, &ch);
	uint16_t unit = (uint16_t) ch;
	std::memcpy(dst, &unit, 2);
	dst += 2;
	numChars++;
    }
    return r.Finish(result, src, dst, numChars);
}

int Iso88591ToUtfProc(ClientData, const char *srcIn, int srcLen, int, int *,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int result = CONV_OK;
    while (src < srcEnd) {
	if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	// Runs of ASCII are copied without further room checks.
	ptrdiff_t run = std::min(srcEnd - src, dstEnd - dst - (QOR_UTF_MAX - 1));
	const unsigned char *runEnd = src + run;
	while (src < runEnd && *src - 1u < 0x7Fu) {
	    *dst++ = (char) *src++;
	}
	if (src < runEnd) {
	    unsigned ch = *src++;
	    if (ch - 1 < 0x7F) {
		*dst++ = (char) ch;
	    } else {
		dst[0] = (char) (0xC0 | (ch >> 6));
		dst[1] = (char) (0x80 | (ch & 0x3F));
		dst += 2;
	    }
	}
    }
    // One character per byte.
    return r.Finish(result, src, dst, (int) (src - (const unsigned char *) srcIn));
}

int Iso88591FromUtfProc(ClientData, const char *srcIn, int srcLen, int flags,
	int *, char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr,
	int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    while (src < srcEnd) {
	if (dst >= dstEnd) {
	    result = CONV_NOSPACE;
	    break;
	}
	unsigned b = *src;
	if (b < 0xC0) {
	    // Bytes below C0 stand for themselves.
	    ptrdiff_t run = std::min(srcEnd - src, dstEnd - dst);
	    const unsigned char *runEnd = src + run;
	    const unsigned char *start = src;
	    while (src < runEnd && *src < 0xC0) {
		*dst++ = (char) *src++;
	    }
	    numChars += (int) (src - start);
	    continue;
	}
	if (srcEnd - src < QOR_UTF_MAX && !(flags & CONV_END)
		&& !CharComplete(src, srcEnd)) {
	    result = CONV_MULTIBYTE;
	    break;
	}
	unsigned ch;
	int len = Decode(src, srcEnd, &ch);
	if (ch > 0xFF) {
	    if (flags & CONV_STOP_ON_ERROR) {
		result = CONV_UNKNOWN;
		break;
	    }
	    ch = '?';
	}
	*dst++ = (char) ch;
	src += len;
	numChars++;
    }
    return r.Finish(result, src, dst, numChars);
}

/*
 * Decodes one external character of a table encoding at src. Returns the
 * bytes it takes (0: the lead byte's partner is missing), or -1 for a
 * malformed code under CONV_STOP_ON_ERROR with *lenPtr the bytes read.
 */
inline int TableDecode(const TableEncodingData *t, const unsigned char *src,
	const unsigned char *srcEnd, int flags, unsigned *chPtr, int *lenPtr)
{
    unsigned b = *src;
    unsigned ch;
    int len;
    if (t->prefixBytes[b]) {
	if (srcEnd - src < 2) {
	    if (!(flags & CONV_END)) {
		return 0;
	    }
	    // A lead byte that ends the input is malformed.
	    if (flags & CONV_STOP_ON_ERROR) {
		*lenPtr = 1;
		return -1;
	    }
	    *chPtr = b;
	    return 1;
	}
	ch = t->toUnicode[b][src[1]];
	len = 2;
    } else {
	ch = t->toUnicode[0][b];
	len = 1;
    }
    if (ch == 0 && b != 0) {
	if (flags & CONV_STOP_ON_ERROR) {
	    *lenPtr = len;
	    return -1;
	}
	ch = b;
	len = 1;
    }
    *chPtr = ch;
    return len;
}

int TableToUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const TableEncodingData *t = static_cast<const TableEncodingData *>(clientData);
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    while (src < srcEnd) {
	if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	unsigned ch;
	int badLen;
	int len = TableDecode(t, src, srcEnd, flags, &ch, &badLen);
	if (len == 0) {
	    result = CONV_MULTIBYTE;
	    break;
	}
	if (len < 0) {
	    src += badLen;
	    result = CONV_SYNTAX;
	    break;
	}
	src += len;
	dst += Encode(ch, dst);
	numChars++;
    }
    return r.Finish(result, src, dst, numChars);
}

int TableFromUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const TableEncodingData *t = static_cast<const TableEncodingData *>(clientData);
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    while (src < srcEnd) {
	if (dst >= dstEnd) {
	    result = CONV_NOSPACE;
	    break;
	}
	unsigned ch;
	int len;
	if (*src < 0xC0) {
	    ch = *src;
	    len = 1;
	} else {
	    if (srcEnd - src < QOR_UTF_MAX && !(flags & CONV_END)
		    && !CharComplete(src, srcEnd)) {
		result = CONV_MULTIBYTE;
		break;
	    }
	    len = Decode(src, srcEnd, &ch);
	}
	unsigned code = t->fromUnicode[ch >> 8][ch & 0xFF];
	if (code == 0 && ch != 0) {
	    if (flags & CONV_STOP_ON_ERROR) {
		result = CONV_UNKNOWN;
		break;
	    }
	    code = (unsigned) t->fallback;
	}
	if (t->prefixBytes[(code >> 8) & 0xFF]) {
	    if (dstEnd - dst < 2) {
		result = CONV_NOSPACE;
		break;
	    }
	    dst[0] = (char) (code >> 8);
	    dst[1] = (char) code;
	    dst += 2;
	} else {
	    *dst++ = (char) code;
	}
	src += len;
	numChars++;
    }
    return r.Finish(result, src, dst, numChars);
}

/* Escape encodings: sequences switch between table encodings. */
int EscapeToUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *statePtr, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const EscapeEncodingData *e = static_cast<const EscapeEncodingData *>(clientData);
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    int state = (flags & CONV_START) ? 0 : *statePtr;
    if (state < 0 || state >= e->numSubTables) {
	state = 0;	// the state word belongs to the caller: never trust it
    }
    while (src < srcEnd) {
	if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	unsigned b = *src;
	if (e->prefixBytes[b]) {
	    ptrdiff_t left = srcEnd - src;
	    unsigned longest = 0;
	    bool allChecked = true;
	    int matched = -2;		// -1: init or final; >= 0: a sub-table
	    auto check = [&](const char *seq, unsigned len, int which) {
		if (len == 0 || matched != -2) {
		    return;
		}
		longest = std::max(longest, len);
		if ((ptrdiff_t) len > left) {
		    allChecked = false;
		} else if (std::memcmp(src, seq, len) == 0) {
		    matched = which;
		    src += len;
		}
	    };
	    check(e->init, (unsigned) e->initLen, -1);
	    check(e->final, (unsigned) e->finalLen, -1);
	    for (int i = 0; i < e->numSubTables && matched == -2; i++) {
		check(e->subTables[i].sequence, e->subTables[i].sequenceLen, i);
	    }
	    if (matched >= 0) {
		state = matched;
	    } else if (matched == -2) {
		if (allChecked || (flags & CONV_END)) {
		    if (flags & CONV_STOP_ON_ERROR) {
			result = CONV_SYNTAX;
			break;
		    }
		    src += std::min((ptrdiff_t) longest, left);
		} else {
		    result = CONV_MULTIBYTE;
		    break;
		}
	    }
	    continue;
	}
	const TableEncodingData *t = static_cast<const TableEncodingData *>(
		e->subTables[state].encoding->clientData);
	unsigned ch;
	int badLen;
	int len = TableDecode(t, src, srcEnd, flags, &ch, &badLen);
	if (len == 0) {
	    result = CONV_MULTIBYTE;
	    break;
	}
	if (len < 0) {
	    src += badLen;
	    result = CONV_SYNTAX;
	    break;
	}
	src += len;
	dst += Encode(ch, dst);
	numChars++;
    }
    *statePtr = state;
    return r.Finish(result, src, dst, numChars);
}

inline unsigned SubTableCode(const EscapeEncodingData *e, int i, unsigned ch) {
    const TableEncodingData *t = static_cast<const TableEncodingData *>(
	    e->subTables[i].encoding->clientData);
    return t->fromUnicode[ch >> 8][ch & 0xFF];
}

int EscapeFromUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *statePtr, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const EscapeEncodingData *e = static_cast<const EscapeEncodingData *>(clientData);
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    int state;
    if (flags & CONV_START) {
	if (dstEnd - dst < e->initLen) {
	    return r.Finish(CONV_NOSPACE, src, dst, 0);
	}
	std::memcpy(dst, e->init, (size_t) e->initLen);
	dst += e->initLen;
	state = 0;
    } else {
	state = *statePtr;
	if (state < 0 || state >= e->numSubTables) {
	    state = 0;
	}
    }
    while (src < srcEnd) {
	if (dst >= dstEnd) {
	    result = CONV_NOSPACE;
	    break;
	}
	if (srcEnd - src < QOR_UTF_MAX && !(flags & CONV_END)
		&& !CharComplete(src, srcEnd)) {
	    result = CONV_MULTIBYTE;
	    break;
	}
	unsigned ch;
	int len = Decode(src, srcEnd, &ch);
	unsigned code = SubTableCode(e, state, ch);
	if (code == 0 && ch != 0) {
	    int found = -1;
	    for (int i = 0; i < e->numSubTables; i++) {
		code = SubTableCode(e, i, ch);
		if (code != 0) {
		    found = i;
		    break;
		}
	    }
	    if (found >= 0) {
		const EscapeSubTable &sub = e->subTables[found];
		if (dstEnd - dst < (ptrdiff_t) sub.sequenceLen) {
		    result = CONV_NOSPACE;
		    break;
		}
		std::memcpy(dst, sub.sequence, sub.sequenceLen);
		dst += sub.sequenceLen;
		state = found;
	    } else if (flags & CONV_STOP_ON_ERROR) {
		result = CONV_UNKNOWN;
		break;
	    } else {
		code = (unsigned) static_cast<const TableEncodingData *>(
			e->subTables[state].encoding->clientData)->fallback;
	    }
	}
	const TableEncodingData *t = static_cast<const TableEncodingData *>(
		e->subTables[state].encoding->clientData);
	if (t->prefixBytes[(code >> 8) & 0xFF]) {
	    if (dstEnd - dst < 2) {
		result = CONV_NOSPACE;
		break;
	    }
	    dst[0] = (char) (code >> 8);
	    dst[1] = (char) code;
	    dst += 2;
	} else {
	    if (dst >= dstEnd) {
		result = CONV_NOSPACE;
		break;
	    }
	    *dst++ = (char) code;
	}
	src += len;
	numChars++;
    }
    if (result == CONV_OK && (flags & CONV_END)) {
	if (state != 0) {
	    const EscapeSubTable &sub = e->subTables[0];
	    if (dstEnd - dst < (ptrdiff_t) sub.sequenceLen) {
		*statePtr = state;
		return r.Finish(CONV_NOSPACE, src, dst, numChars);
	    }
	    std::memcpy(dst, sub.sequence, sub.sequenceLen);
	    dst += sub.sequenceLen;
	    state = 0;
	}
	if (dstEnd - dst < e->finalLen) {
	    result = CONV_NOSPACE;
	} else {
	    std::memcpy(dst, e->final, (size_t) e->finalLen);
	    dst += e->finalLen;
	}
    }
    *statePtr = state;
    return r.Finish(result, src, dst, numChars);
}

void FreeTableData(ClientData clientData) {
    TableEncodingData *t = static_cast<TableEncodingData *>(clientData);
    for (int i = 0; i < 256; i++) {
	if (t->toUnicode[i] != emptyPage) {
	    Qor_Free((void *) t->toUnicode[i]);
	}
	if (t->fromUnicode[i] != emptyPage) {
	    Qor_Free((void *) t->fromUnicode[i]);
	}
    }
    Qor_Free(t);
}

void FreeEscapeData(ClientData clientData) {
    EscapeEncodingData *e = static_cast<EscapeEncodingData *>(clientData);
    // At finalisation every registered encoding goes anyway.
    if (encodingsInitialized.load()) {
	for (int i = 0; i < e->numSubTables; i++) {
	    Qor_FreeEncoding(AsHandle(e->subTables[i].encoding));
	}
    }
    Qor_Free(e);
}

int LengthOneByte(const char *src) {
    return (int) std::strlen(src);
}

int LengthTwoByte(const char *src) {
    const char *p = src;
    while (p[0] != 0 || p[1] != 0) {
	p += 2;
    }
    return (int) (p - src);
}

/*
 * ------------------------------------------------------------------------
 * Errors.
 * ------------------------------------------------------------------------
 */

void LookupError(Qor_Interp *interp, const char *format, const char *name) {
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

bool ValidName(std::string_view name) {
    // A name is one file in a directory of the search path.
    return !name.empty() && name.find('/') == std::string_view::npos;
}

FILE *OpenEncodingFile(const std::string &name) {
    std::vector<std::string> path = ListStrings(ObjRef(Qor_GetEncodingSearchPath()).get());
    std::string dir;
    {
	std::lock_guard<std::mutex> lock(fileMapMutex);
	auto it = encodingFileMap.find(name);
	if (it != encodingFileMap.end()) {
	    dir = it->second;
	    if (std::find(path.begin(), path.end(), dir) == path.end()) {
		encodingFileMap.erase(it);
		dir.clear();
	    }
	}
    }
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
    chars.reserve(bytes.size());
    while (p < end) {
	unsigned ch;
	p += Decode(p, end, &ch);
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
    explicit CharReader(const std::vector<uint16_t> &c) : chars(c) {}
    bool AtEnd() const { return pos >= chars.size(); }
    /* The next line without its line end; false at the end of the text. */
    bool GetLine(std::vector<uint16_t> &line) {
	if (AtEnd()) {
	    return false;
	}
	line.clear();
	while (pos < chars.size() && chars[pos] != '\n') {
	    line.push_back(chars[pos++]);
	}
	if (pos < chars.size()) {
	    pos++;
	}
	return true;
    }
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
	std::memset(t->prefixBytes, 0, sizeof(t->prefixBytes));
	for (int i = 0; i < 256; i++) {
	    t->toUnicode[i] = t->fromUnicode[i] = emptyPage;
	}
    }
    ~TableHolder() { if (t) FreeTableData(t); }
    TableEncodingData *release() { TableEncodingData *x = t; t = nullptr; return x; }
    uint16_t *FromPage(unsigned hi) {
	if (t->fromUnicode[hi] == emptyPage) {
	    t->fromUnicode[hi] = NewPage();
	}
	return const_cast<uint16_t *>(t->fromUnicode[hi]);
    }
};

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
	    const uint16_t *rowPtr = p + 3 + row * 65;
	    for (int col = 0; col < 16; col++) {
		page[row * 16 + col] = (uint16_t) Hex(rowPtr + col * 4, 4);
	    }
	}
	if (t->toUnicode[hi] != emptyPage) {
	    Qor_Free((void *) t->toUnicode[hi]);
	}
	t->toUnicode[hi] = page;
	given[hi] = true;
    }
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
		h.FromPage(ch >> 8)[ch & 0xFF] = (uint16_t) ((hi << 8) | lo);
	    }
	}
    }
    if (type == 'M' && t->fromUnicode[0] != emptyPage && t->fromUnicode[0]['\\'] == 0) {
	h.FromPage(0)['\\'] = '\\';
    }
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
    h.release();
    return AsEnc(Qor_CreateEncoding(&type_));
}

/* Set while an escape encoding loads its sub-tables: they must be tables. */
thread_local bool loadingSubTables = false;

Encoding *LoadEncodingFile(Qor_Interp *interp, const char *name);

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
	    for (int i = 0; i < ESC_NAME_MAX && cut < kEnd; i++) {
		unsigned ch;
		cut += Decode(cut, kEnd, &ch);
	    }
	    subs.emplace_back(key.substr(0, (size_t) (cut - k)), seq);
	}
    }
    if (subs.empty() || subs.size() > 100000) {
	return nullptr;
    }
    size_t size = sizeof(EscapeEncodingData) + (subs.size() - 1) * sizeof(EscapeSubTable);
    EscapeEncodingData *e = static_cast<EscapeEncodingData *>(Qor_Alloc((unsigned) size));
    std::memset(e, 0, size);
    e->initLen = (int) init.size();
    std::memcpy(e->init, init.data(), init.size());
    e->finalLen = (int) final.size();
    std::memcpy(e->final, final.data(), final.size());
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
	e->numSubTables = (int) i + 1;
    }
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

Encoding *LoadEncodingFile(Qor_Interp *interp, const char *name) {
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
void FillEncodingFileMap() {
    std::vector<std::string> path = ListStrings(ObjRef(Qor_GetEncodingSearchPath()).get());
    std::map<std::string, std::string> map;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
	DIR *d = opendir(it->c_str());
	if (d == nullptr) {
	    continue;
	}
	while (struct dirent *ent = readdir(d)) {
	    std::string_view fn(ent->d_name);
	    if (fn.size() <= 4 || fn.substr(fn.size() - 4) != ".enc") {
		continue;
	    }
	    std::string full = *it + "/" + ent->d_name;
	    struct stat st;
	    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
		    || access(full.c_str(), R_OK) != 0) {
		continue;
	    }
	    map[std::string(fn.substr(0, fn.size() - 4))] = *it;
	}
	closedir(d);
    }
    std::lock_guard<std::mutex> lock(fileMapMutex);
    encodingFileMap = std::move(map);
}

/*
 * ------------------------------------------------------------------------
 * The "encoding" value type: caches one reference.
 * ------------------------------------------------------------------------
 */

void FreeEncodingIntRep(Qor_Obj *objPtr) {
    Qor_FreeEncoding(static_cast<Qor_Encoding>(objPtr->internalRep.otherValuePtr));
    objPtr->typePtr = nullptr;
}

void DupEncodingIntRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr);

const Qor_ObjType encodingType = {
    "encoding", FreeEncodingIntRep, DupEncodingIntRep, nullptr, nullptr
};

void DupEncodingIntRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr) {
    Qor_Encoding e = static_cast<Qor_Encoding>(srcPtr->internalRep.otherValuePtr);
    dupPtr->internalRep.otherValuePtr = Qor_GetEncoding(nullptr, Qor_GetEncodingName(e));
    dupPtr->typePtr = dupPtr->internalRep.otherValuePtr ? &encodingType : nullptr;
}

/*
 * ------------------------------------------------------------------------
 * Locale table: code-set or locale name -> encoding, sorted for binary
 * search.
 * ------------------------------------------------------------------------
 */

struct LocaleEntry {
    std::string_view key;
    const char *encoding;
};

constexpr auto MakeLocaleTable() {
    std::array<LocaleEntry, 174> t = {{
	{"ascii", "ascii"},
	{"big5", "big5"}, {"zh_tw.big5", "big5"},
	{"cp1250", "cp1250"}, {"ibm1250", "cp1250"},
	{"cp1251", "cp1251"}, {"ibm1251", "cp1251"}, {"ansi-1251", "cp1251"},
	{"cp1252", "cp1252"}, {"ibm1252", "cp1252"},
	{"cp1253", "cp1253"}, {"ibm1253", "cp1253"},
	{"cp1254", "cp1254"}, {"ibm1254", "cp1254"},
	{"cp1255", "cp1255"}, {"ibm1255", "cp1255"},
	{"cp1256", "cp1256"}, {"ibm1256", "cp1256"},
	{"cp1257", "cp1257"}, {"ibm1257", "cp1257"},
	{"cp1258", "cp1258"}, {"ibm1258", "cp1258"},
	{"cp437", "cp437"}, {"ibm437", "cp437"},
	{"cp737", "cp737"}, {"ibm737", "cp737"},
	{"cp775", "cp775"}, {"ibm775", "cp775"},
	{"cp850", "cp850"}, {"ibm850", "cp850"},
	{"cp852", "cp852"}, {"ibm852", "cp852"},
	{"cp855", "cp855"}, {"ibm855", "cp855"},
	{"cp857", "cp857"}, {"ibm857", "cp857"}, {"turkish8", "cp857"},
	{"cp860", "cp860"}, {"ibm860", "cp860"},
	{"cp861", "cp861"}, {"ibm861", "cp861"},
	{"cp862", "cp862"}, {"ibm862", "cp862"},
	{"cp863", "cp863"}, {"ibm863", "cp863"},
	{"cp864", "cp864"}, {"ibm864", "cp864"},
	{"cp865", "cp865"}, {"ibm865", "cp865"},
	{"cp866", "cp866"}, {"ibm866", "cp866"},
	{"cp869", "cp869"}, {"ibm869", "cp869"}, {"greek8", "cp869"},
	{"cp874", "cp874"}, {"ibm874", "cp874"},
	{"cp932", "cp932"}, {"ibm932", "cp932"},
	{"cp936", "cp936"}, {"ibm936", "cp936"}, {"zh", "cp936"},
	{"cp949", "cp949"}, {"ibm949", "cp949"},
	{"cp950", "cp950"}, {"ibm950", "cp950"},
	{"dingbats", "dingbats"},
	{"ebcdic", "ebcdic"},
	{"euc-cn", "euc-cn"}, {"euctw", "euc-cn"}, {"zh_cn.gb2312", "euc-cn"},
	{"zh_cn.gbk", "euc-cn"}, {"zh_cz.gb2312", "euc-cn"},
	{"euc-jp", "euc-jp"}, {"eucjp", "euc-jp"}, {"ja", "euc-jp"},
	{"ja_jp", "euc-jp"}, {"ja_jp.euc", "euc-jp"}, {"ja_jp.eucjp", "euc-jp"},
	{"ja_jp.ujis", "euc-jp"}, {"japan", "euc-jp"}, {"japanese", "euc-jp"},
	{"japanese-ujis", "euc-jp"}, {"japanese.euc", "euc-jp"},
	{"euc-kr", "euc-kr"}, {"euckr", "euc-kr"}, {"ko", "euc-kr"},
	{"ko_kr", "euc-kr"}, {"ko_kr.euc", "euc-kr"}, {"ko_kw.euckw", "euc-kr"},
	{"korean", "euc-kr"},
	{"zh_tw", "euc-tw"},
	{"gb12345", "gb12345"},
	{"gb1988", "gb1988"},
	{"gb2312", "gb2312"}, {"gb2312-1980", "gb2312"},
	{"gb2312-raw", "gb2312-raw"},
	{"iso-2022", "iso2022"}, {"iso2022", "iso2022"},
	{"iso-2022-jp", "iso2022-jp"}, {"iso2022-jp", "iso2022-jp"},
	{"ja_jp.jis", "iso2022-jp"},
	{"iso-2022-kr", "iso2022-kr"}, {"iso2022-kr", "iso2022-kr"},
	{"", "iso8859-1"}, {"ansi_x3.4-1968", "iso8859-1"},
	{"iso-8859-1", "iso8859-1"}, {"iso8859-1", "iso8859-1"},
	{"iso88591", "iso8859-1"}, {"roman8", "iso8859-1"},
	{"iso-8859-2", "iso8859-2"}, {"iso8859-2", "iso8859-2"}, {"iso88592", "iso8859-2"},
	{"iso-8859-3", "iso8859-3"}, {"iso8859-3", "iso8859-3"},
	{"iso-8859-4", "iso8859-4"}, {"iso8859-4", "iso8859-4"},
	{"iso-8859-5", "iso8859-5"}, {"iso8859-5", "iso8859-5"}, {"iso88595", "iso8859-5"},
	{"ru", "iso8859-5"}, {"ru_ru", "iso8859-5"}, {"ru_su", "iso8859-5"},
	{"iso-8859-6", "iso8859-6"}, {"iso8859-6", "iso8859-6"}, {"iso88596", "iso8859-6"},
	{"iso-8859-7", "iso8859-7"}, {"iso8859-7", "iso8859-7"}, {"iso88597", "iso8859-7"},
	{"iso-8859-8", "iso8859-8"}, {"iso8859-8", "iso8859-8"}, {"iso88598", "iso8859-8"},
	{"iso-8859-9", "iso8859-9"}, {"iso8859-9", "iso8859-9"}, {"iso88599", "iso8859-9"},
	{"iso8859-10", "iso8859-10"}, {"iso-8859-10", "iso8859-10"},
	{"iso8859-13", "iso8859-13"}, {"iso-8859-13", "iso8859-13"},
	{"iso8859-14", "iso8859-14"}, {"iso-8859-14", "iso8859-14"},
	{"iso8859-16", "iso8859-16"}, {"iso-8859-16", "iso8859-16"},
	{"iso-8859-15", "iso8859-15"}, {"iso8859-15", "iso8859-15"},
	{"iso885915", "iso8859-15"},
	{"jis0201", "jis0201"},
	{"jis0208", "jis0208"},
	{"jis0212", "jis0212"},
	{"koi8-r", "koi8-r"},
	{"koi8-u", "koi8-u"},
	{"ksc5601", "ksc5601"},
	{"maccenteuro", "macCentEuro"},
	{"maccroatian", "macCroatian"},
	{"maccyrillic", "macCyrillic"},
	{"macdingbats", "macDingbats"},
	{"macgreek", "macGreek"},
	{"maciceland", "macIceland"},
	{"macjapan", "macJapan"},
	{"macroman", "macRoman"},
	{"macromania", "macRomania"},
	{"macthai", "macThai"},
	{"macturkish", "macTurkish"},
	{"macukraine", "macUkraine"},
	{"ja_jp.mscode", "shiftjis"}, {"ja_jp.sjis", "shiftjis"},
	{"japanese-sjis", "shiftjis"}, {"japanese.sjis", "shiftjis"},
	{"jp_jp", "shiftjis"}, {"shiftjis", "shiftjis"}, {"sjis", "shiftjis"},
	{"symbol", "symbol"},
	{"tis-620", "tis-620"}, {"tis620", "tis-620"},
	{"utf8", "utf-8"},
    }};
    std::sort(t.begin(), t.end(),
	    [](const LocaleEntry &a, const LocaleEntry &b) { return a.key < b.key; });
    return t;
}

constexpr auto localeTable = MakeLocaleTable();

constexpr bool LocaleKeysUnique() {
    for (size_t i = 1; i < localeTable.size(); i++) {
	if (!(localeTable[i - 1].key < localeTable[i].key)) {
	    return false;
	}
    }
    return true;
}
static_assert(LocaleKeysUnique(), "locale table keys must be distinct");

/* The encoding for a lower-cased locale or code-set name, or empty. */
std::string ResolveLocaleName(const std::string &name) {
    auto it = std::lower_bound(localeTable.begin(), localeTable.end(), name,
	    [](const LocaleEntry &e, const std::string &k) { return e.key < k; });
    if (it != localeTable.end() && it->key == name) {
	return it->encoding;
    }
    if (Qor_Encoding e = Qor_GetEncoding(nullptr, name.c_str())) {
	Qor_FreeEncoding(e);
	return name;
    }
    return std::string();
}

std::string Lower(const char *s) {
    std::string out(s);
    for (char &c : out) {
	if (c >= 'A' && c <= 'Z') {
	    c = (char) (c - 'A' + 'a');
	}
    }
    return out;
}

/*
 * ------------------------------------------------------------------------
 * Command helpers.
 * ------------------------------------------------------------------------
 */

int WrongArgs(Qor_Interp *interp, const char *words, const char *message) {
    Qor_Obj *msg = Qor_ObjPrintf("wrong # args: should be \"%s%s%s\"", words,
	    (message && *message) ? " " : "", message ? message : "");
    Qor_SetObjResult(interp, msg);
    Qor_SetErrorCode(interp, "QOR", "WRONGARGS", (char *) nullptr);
    return QOR_ERROR;
}

/* The value's bytes (its byte-array view). */
std::string ByteView(Qor_Obj *objPtr) {
    int len;
    const unsigned char *bytes = Qor_GetByteArrayFromObj(objPtr, &len);
    return std::string(reinterpret_cast<const char *>(bytes), (size_t) len);
}

/* A byte-array value holding the given bytes. */
Qor_Obj *BytesToObj(const char *bytes, int len) {
    return Qor_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes),
	    len);
}

Encoding *CreateRecord(const Qor_EncodingType *typePtr);

Encoding *NewBuiltin(const char *name, Qor_EncodingConvertProc *toUtf,
	Qor_EncodingConvertProc *fromUtf, ClientData clientData, int nullSize)
{
    Qor_EncodingType type;
    type.encodingName = name;
    type.toUtfProc = toUtf;
    type.fromUtfProc = fromUtf;
    type.freeProc = nullptr;
    type.clientData = clientData;
    type.nullSize = nullSize;
    return CreateRecord(&type);
}

/* Takes a reference on the system encoding when encoding is null. */
Encoding *Resolve(Qor_Encoding encoding, bool *ownedPtr) {
    EnsureInitialized();
    if (encoding) {
	*ownedPtr = false;
	return AsEnc(encoding);
    }
    std::lock_guard<std::mutex> lock(encodingMutex);
    systemEncoding->refCount++;
    *ownedPtr = true;
    return systemEncoding;
}

struct ResolvedEncoding {
    Encoding *e;
    bool owned;
    explicit ResolvedEncoding(Qor_Encoding enc) : e(Resolve(enc, &owned)) {}
    ~ResolvedEncoding() { if (owned) Qor_FreeEncoding(AsHandle(e)); }
};

/*
 * Grows a dynamic string whose first soFar bytes hold output, so that the
 * usable space strictly grows; false at the size limit.
 */
bool GrowDString(Qor_DString *dsPtr, int soFar, int usable) {
    Qor_DStringSetLength(dsPtr, soFar);
    int len = std::max(soFar, usable);
    if (len > (INT32_MAX - 2) / 2) {
	return false;
    }
    Qor_DStringSetLength(dsPtr, 2 * len + 1);
    return true;
}

Encoding *CreateRecord(const Qor_EncodingType *typePtr) {
    Encoding *e = static_cast<Encoding *>(Qor_Alloc(sizeof(Encoding)));
    size_t nameLen = std::strlen(typePtr->encodingName);
    e->name = static_cast<char *>(Qor_Alloc((unsigned) nameLen + 1));
    std::memcpy(e->name, typePtr->encodingName, nameLen + 1);
    e->toUtfProc = typePtr->toUtfProc;
    e->fromUtfProc = typePtr->fromUtfProc;
    e->freeProc = typePtr->freeProc;
    e->nullSize = (typePtr->nullSize == 2) ? 2 : 1;
    e->clientData = typePtr->clientData;
    e->lengthProc = (e->nullSize == 2) ? LengthTwoByte : LengthOneByte;
    e->refCount = 1;
    std::lock_guard<std::mutex> lock(encodingMutex);
    int isNew;
    Qor_HashEntry *h = Qor_CreateHashEntry(&encodingTable, e->name, &isNew);
    if (!isNew) {
	// The old one stays valid for its holders but can no longer be found.
	static_cast<Encoding *>(Qor_GetHashValue(h))->tableEntry = nullptr;
    }
    Qor_SetHashValue(h, e);
    e->tableEntry = h;
    return e;
}

}  // namespace

/*
 * ------------------------------------------------------------------------
 * Subsystem.
 * ------------------------------------------------------------------------
 */

void
QorInitEncodingSubsystem(void)
{
    std::lock_guard<std::mutex> initLock(initMutex);
    if (encodingsInitialized.load()) {
	return;
    }
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	Qor_InitHashTable(&encodingTable, QOR_STRING_KEYS);
    }
    NewBuiltin("identity", BinaryProc, BinaryProc, nullptr, 1);
    NewBuiltin("utf-8", UtfExtToIntProc, UtfIntToExtProc, nullptr, 1);
    NewBuiltin("unicode", UnicodeToUtfProc, UtfToUnicodeProc, nullptr, 2);
    for (int i = 0; i < 256; i++) {
	latin1Page[i] = (uint16_t) i;
	latin1Data.toUnicode[i] = latin1Data.fromUnicode[i] = emptyPage;
    }
    latin1Data.fallback = '?';
    std::memset(latin1Data.prefixBytes, 0, sizeof(latin1Data.prefixBytes));
    latin1Data.toUnicode[0] = latin1Data.fromUnicode[0] = latin1Page;
    defaultEncoding = NewBuiltin("iso8859-1", Iso88591ToUtfProc,
	    Iso88591FromUtfProc, &latin1Data, 1);
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	systemEncoding = defaultEncoding;
	systemEncoding->refCount++;
    }
    encodingsInitialized.store(true, std::memory_order_release);
}

void
QorFinalizeEncodingSubsystem(void)
{
    std::lock_guard<std::mutex> initLock(initMutex);
    if (!encodingsInitialized.load()) {
	return;
    }
    // Escape encodings stop releasing their sub-tables from here on.
    encodingsInitialized.store(false);
    std::vector<Encoding *> all;
    Encoding *sys;
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	sys = systemEncoding;
	systemEncoding = nullptr;
	defaultEncoding = nullptr;
	Qor_HashSearch search;
	for (Qor_HashEntry *h = Qor_FirstHashEntry(&encodingTable, &search); h;
		h = Qor_NextHashEntry(&search)) {
	    Encoding *e = static_cast<Encoding *>(Qor_GetHashValue(h));
	    e->tableEntry = nullptr;
	    all.push_back(e);
	}
	Qor_DeleteHashTable(&encodingTable);
    }
    if (sys) {
	Qor_FreeEncoding(AsHandle(sys));
    }
    for (Encoding *e : all) {
	Qor_FreeEncoding(AsHandle(e));
    }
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
    if (path == nullptr || Qor_ListObjLength(nullptr, path, &len) != QOR_OK) {
	return;
    }
    libraryPath.Set(Qor_GetString(path));
    // A search path derived from the old library path follows the new one.
    encodingSearchPath.Reset(true);
}

int
Qor_EncodingObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"convertfrom", "convertto", "dirs", "names", "system", nullptr
    };
    enum { ENC_CONVERTFROM, ENC_CONVERTTO, ENC_DIRS, ENC_NAMES, ENC_SYSTEM };
    if (objc < 2) {
	return WrongArgs(interp, Qor_GetString(objv[0]), "option ?arg ...?");
    }
    // Unique prefixes select a subcommand.
    int len;
    const char *word = Qor_GetStringFromObj(objv[1], &len);
    int index = -1, matches = 0;
    for (int i = 0; options[i]; i++) {
	if (std::strcmp(options[i], word) == 0) {
	    index = i;
	    matches = 1;
	    break;
	}
	if (len > 0 && std::strncmp(options[i], word, (size_t) len) == 0) {
	    index = i;
	    matches++;
	}
    }
    if (matches != 1) {
	Qor_SetObjResult(interp, Qor_ObjPrintf("%s option \"%s\": must be "
		"convertfrom, convertto, dirs, names, or system",
		matches > 1 ? "ambiguous" : "bad", word));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "INDEX", "option", word,
		(char *) nullptr);
	return QOR_ERROR;
    }
    std::string words = std::string(Qor_GetString(objv[0])) + " " + options[index];
    switch (index) {
    case ENC_CONVERTFROM:
    case ENC_CONVERTTO: {
	if (objc < 3 || objc > 4) {
	    return WrongArgs(interp, words.c_str(), "?encoding? data");
	}
	Qor_Encoding encoding = nullptr;
	if (objc == 4 && Qor_GetEncodingFromObj(interp, objv[2], &encoding) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Obj *data = objv[objc - 1];
	Qor_DString ds;
	Qor_Obj *result;
	if (index == ENC_CONVERTFROM) {
	    std::string bytes = ByteView(data);
	    Qor_ExternalToUtfDString(encoding, bytes.data(), (int) bytes.size(), &ds);
	    result = Qor_NewStringObj(Qor_DStringValue(&ds), Qor_DStringLength(&ds));
	} else {
	    int n;
	    const char *s = Qor_GetStringFromObj(data, &n);
	    Qor_UtfToExternalDString(encoding, s, n, &ds);
	    result = BytesToObj(Qor_DStringValue(&ds), Qor_DStringLength(&ds));
	}
	Qor_DStringFree(&ds);
	Qor_FreeEncoding(encoding);
	Qor_SetObjResult(interp, result);
	return QOR_OK;
    }
    case ENC_DIRS:
	if (objc > 3) {
	    return WrongArgs(interp, words.c_str(), "?dirList?");
	}
	if (objc == 2) {
	    Qor_SetObjResult(interp, Qor_GetEncodingSearchPath());
	    return QOR_OK;
	}
	if (Qor_SetEncodingSearchPath(objv[2]) != QOR_OK) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf(
		    "expected directory list but got \"%s\"", Qor_GetString(objv[2])));
	    Qor_SetErrorCode(interp, "QOR", "OPERATION", "ENCODING", "BADPATH",
		    (char *) nullptr);
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, objv[2]);
	return QOR_OK;
    case ENC_NAMES:
	if (objc > 2) {
	    return WrongArgs(interp, words.c_str(), nullptr);
	}
	Qor_GetEncodingNames(interp);
	return QOR_OK;
    case ENC_SYSTEM:
	if (objc > 3) {
	    return WrongArgs(interp, words.c_str(), "?encoding?");
	}
	if (objc == 2) {
	    Qor_SetObjResult(interp, Qor_NewStringObj(Qor_GetEncodingName(nullptr), -1));
	    return QOR_OK;
	}
	if (Qor_SetSystemEncoding(interp, Qor_GetString(objv[2])) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    return QOR_ERROR;
}

extern "C" {

QOR_API Qor_Encoding
Qor_CreateEncoding(const Qor_EncodingType *typePtr)
{
    EnsureInitialized();
    return AsHandle(CreateRecord(typePtr));
}

QOR_API Qor_Encoding
Qor_GetEncoding(Qor_Interp *interp, const char *name)
{
    EnsureInitialized();
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	if (name == nullptr) {
	    systemEncoding->refCount++;
	    return AsHandle(systemEncoding);
	}
	if (Qor_HashEntry *h = Qor_FindHashEntry(&encodingTable, name)) {
	    Encoding *e = static_cast<Encoding *>(Qor_GetHashValue(h));
	    e->refCount++;
	    return AsHandle(e);
	}
    }
    return AsHandle(LoadEncodingFile(interp, name));
}

QOR_API void
Qor_FreeEncoding(Qor_Encoding encoding)
{
    if (encoding == nullptr) {
	return;
    }
    Encoding *e = AsEnc(encoding);
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	if (e->refCount <= 0) {
	    Qor_Panic("FreeEncoding: refcount problem !!!");
	}
	if (--e->refCount > 0) {
	    return;
	}
	if (e->tableEntry) {
	    Qor_DeleteHashEntry(e->tableEntry);
	    e->tableEntry = nullptr;
	}
    }
    // Free procedures may release other encodings: run them unlocked.
    if (e->freeProc) {
	e->freeProc(e->clientData);
    }
    Qor_Free(e->name);
    Qor_Free(e);
}

QOR_API const char *
Qor_GetEncodingName(Qor_Encoding encoding)
{
    if (encoding == nullptr) {
	EnsureInitialized();
	std::lock_guard<std::mutex> lock(encodingMutex);
	return systemEncoding->name;
    }
    return AsEnc(encoding)->name;
}

QOR_API void
Qor_GetEncodingNames(Qor_Interp *interp)
{
    EnsureInitialized();
    std::set<std::string> names;
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	Qor_HashSearch search;
	for (Qor_HashEntry *h = Qor_FirstHashEntry(&encodingTable, &search); h;
		h = Qor_NextHashEntry(&search)) {
	    names.insert(static_cast<Encoding *>(Qor_GetHashValue(h))->name);
	}
    }
    FillEncodingFileMap();
    {
	std::lock_guard<std::mutex> lock(fileMapMutex);
	for (const auto &entry : encodingFileMap) {
	    names.insert(entry.first);
	}
    }
    if (interp == nullptr) {
	return;
    }
    Qor_Obj *list = Qor_NewObj();
    for (const std::string &n : names) {
	Qor_ListObjAppendElement(nullptr, list, Qor_NewStringObj(n.data(), (int) n.size()));
    }
    Qor_SetObjResult(interp, list);
}

QOR_API int
Qor_SetSystemEncoding(Qor_Interp *interp, const char *name)
{
    EnsureInitialized();
    Encoding *e;
    if (name == nullptr || *name == '\0') {
	std::lock_guard<std::mutex> lock(encodingMutex);
	e = defaultEncoding;
	e->refCount++;
    } else {
	e = AsEnc(Qor_GetEncoding(interp, name));
	if (e == nullptr) {
	    return QOR_ERROR;
	}
    }
    Encoding *old;
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	old = systemEncoding;
	systemEncoding = e;
    }
    Qor_FreeEncoding(AsHandle(old));
    return QOR_OK;
}

QOR_API int
Qor_GetEncodingFromObj(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Encoding *encodingPtr)
{
    if (objPtr->typePtr != &encodingType) {
	Qor_Encoding e = Qor_GetEncoding(interp, Qor_GetString(objPtr));
	if (e == nullptr) {
	    return QOR_ERROR;
	}
	QorFreeIntRep(objPtr);
	objPtr->internalRep.otherValuePtr = e;
	objPtr->typePtr = &encodingType;
    }
    Encoding *e = static_cast<Encoding *>(objPtr->internalRep.otherValuePtr);
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	e->refCount++;
    }
    *encodingPtr = AsHandle(e);
    return QOR_OK;
}

QOR_API Qor_Obj *
Qor_GetEncodingSearchPath(void)
{
    return encodingSearchPath.Get();
}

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
    ObjRef list(QorListObjCopy(nullptr, Qor_GetEncodingSearchPath()));
    if (!list) {
	list = ObjRef(Qor_NewObj());
    }
    Qor_Obj *dir = Qor_NewStringObj(path, -1);
    Qor_ListObjReplace(nullptr, list.get(), 0, 0, 1, &dir);
    Qor_SetEncodingSearchPath(list.get());
}

QOR_API int
Qor_ExternalToUtf(Qor_Interp *, Qor_Encoding encoding, const char *src,
	int srcLen, int flags, int *statePtr, char *dst, int dstLen,
	int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    ResolvedEncoding r(encoding);
    int srcRead, dstWrote, dstChars, state;
    srcReadPtr = srcReadPtr ? srcReadPtr : &srcRead;
    dstWrotePtr = dstWrotePtr ? dstWrotePtr : &dstWrote;
    dstCharsPtr = dstCharsPtr ? dstCharsPtr : &dstChars;
    if (src == nullptr) {
	srcLen = 0;
    } else if (srcLen < 0) {
	srcLen = r.e->lengthProc(src);
    }
    if (statePtr == nullptr) {
	flags |= CONV_START | CONV_END;
	statePtr = &state;
    }
    if (dst == nullptr || dstLen < 1) {
	*srcReadPtr = *dstWrotePtr = *dstCharsPtr = 0;
	return CONV_NOSPACE;
    }
    int result = r.e->toUtfProc(r.e->clientData, src, srcLen, flags, statePtr,
	    dst, dstLen - 1, srcReadPtr, dstWrotePtr, dstCharsPtr);
    dst[*dstWrotePtr] = '\0';
    return result;
}

QOR_API int
Qor_UtfToExternal(Qor_Interp *, Qor_Encoding encoding, const char *src,
	int srcLen, int flags, int *statePtr, char *dst, int dstLen,
	int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    ResolvedEncoding r(encoding);
    int srcRead, dstWrote, dstChars, state;
    srcReadPtr = srcReadPtr ? srcReadPtr : &srcRead;
    dstWrotePtr = dstWrotePtr ? dstWrotePtr : &dstWrote;
    dstCharsPtr = dstCharsPtr ? dstCharsPtr : &dstChars;
    if (src == nullptr) {
	srcLen = 0;
    } else if (srcLen < 0) {
	srcLen = (int) std::strlen(src);
    }
    if (statePtr == nullptr) {
	flags |= CONV_START | CONV_END;
	statePtr = &state;
    }
    int nullSize = r.e->nullSize;
    if (dst == nullptr || dstLen < nullSize) {
	*srcReadPtr = *dstWrotePtr = *dstCharsPtr = 0;
	return CONV_NOSPACE;
    }
    int result = r.e->fromUtfProc(r.e->clientData, src, srcLen, flags, statePtr,
	    dst, dstLen - nullSize, srcReadPtr, dstWrotePtr, dstCharsPtr);
    std::memset(dst + *dstWrotePtr, 0, (size_t) nullSize);
    return result;
}

QOR_API char *
Qor_ExternalToUtfDString(Qor_Encoding encoding, const char *src, int srcLen,
	Qor_DString *dsPtr)
{
    ResolvedEncoding r(encoding);
    Qor_DStringInit(dsPtr);
    if (src == nullptr) {
	srcLen = 0;
    } else if (srcLen < 0) {
	srcLen = r.e->lengthProc(src);
    }
    int flags = CONV_START | CONV_END;
    int state = 0;
    int soFar = 0;
    while (true) {
	int usable = dsPtr->spaceAvl - 1;
	int read, wrote, chars;
	int result = r.e->toUtfProc(r.e->clientData, src, srcLen, flags, &state,
		dsPtr->string + soFar, usable - soFar, &read, &wrote, &chars);
	soFar += wrote;
	if (result != CONV_NOSPACE) {
	    break;
	}
	flags &= ~CONV_START;
	src += read;
	srcLen -= read;
	if (!GrowDString(dsPtr, soFar, usable)) {
	    break;
	}
    }
    Qor_DStringSetLength(dsPtr, soFar);
    return Qor_DStringValue(dsPtr);
}

QOR_API char *
Qor_UtfToExternalDString(Qor_Encoding encoding, const char *src, int srcLen,
	Qor_DString *dsPtr)
{
    ResolvedEncoding r(encoding);
    Qor_DStringInit(dsPtr);
    if (src == nullptr) {
	srcLen = 0;
    } else if (srcLen < 0) {
	srcLen = (int) std::strlen(src);
    }
    int flags = CONV_START | CONV_END;
    int state = 0;
    int soFar = 0;
    while (true) {
	int usable = dsPtr->spaceAvl - 1;
	int read, wrote, chars;
	int result = r.e->fromUtfProc(r.e->clientData, src, srcLen, flags, &state,
		dsPtr->string + soFar, usable - soFar, &read, &wrote, &chars);
	soFar += wrote;
	if (result != CONV_NOSPACE) {
	    break;
	}
	flags &= ~CONV_START;
	src += read;
	srcLen -= read;
	if (!GrowDString(dsPtr, soFar, usable)) {
	    break;
	}
    }
    if (r.e->nullSize == 2) {
	// Two zero bytes end a 16-bit text.
	Qor_DStringSetLength(dsPtr, soFar + 1);
	dsPtr->string[soFar] = '\0';
    }
    Qor_DStringSetLength(dsPtr, soFar);
    return Qor_DStringValue(dsPtr);
}

QOR_API const char *
Qor_GetEncodingNameFromEnvironment(Qor_DString *bufPtr)
{
    Qor_DStringInit(bufPtr);
    std::string answer;
    // The locale's code set, when the environment names a usable locale.
    const char *previous = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
	const char *codeset = nl_langinfo(CODESET);
	if (codeset) {
	    answer = ResolveLocaleName(Lower(codeset));
	}
	std::setlocale(LC_CTYPE, saved.c_str());
    }
    if (answer.empty()) {
	const char *env = nullptr;
	for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
	    const char *v = std::getenv(var);
	    if (v && *v) {
		env = v;
		break;
	    }
	}
	if (env == nullptr) {
	    answer = "iso8859-1";
	} else {
	    std::string name = Lower(env);
	    answer = ResolveLocaleName(name);
	    size_t dot = name.find('.');
	    if (answer.empty() && dot != std::string::npos && dot + 1 < name.size()) {
		answer = ResolveLocaleName(name.substr(dot + 1));
	    }
	    if (answer.empty()) {
		answer = "iso8859-1";
	    }
	}
    }
    Qor_DStringAppend(bufPtr, answer.data(), (int) answer.size());
    return Qor_DStringValue(bufPtr);
}

QOR_API void
Qor_FindExecutable(const char *argv0)
{
    QorInitEncodingSubsystem();
    Qor_DString ds;
    Qor_SetSystemEncoding(nullptr, Qor_GetEncodingNameFromEnvironment(&ds));
    Qor_DStringFree(&ds);
    QorpFindExecutable(argv0);
}

}  // extern "C"
