/*
 * qorUtil.cc --
 *
 *	List quoting and splitting: finding elements in list text, quoting an
 *	element so that it splits back unchanged, merging and splitting plain
 *	strings, the list-element functions of dynamic strings, and joining
 *	words (concat). The rest of the dynamic strings is in qorDString.cc.
 */

#include "qorInterp.h"
#include "qorList.h"
#include "qorParseInt.h"

#include <climits>

namespace {

/* White space of list text: space, tab, newline, vertical tab, form feed,
 * carriage return. */
struct SpaceTable {
    // Indexed by byte value, so a char has to be converted to unsigned char first, or 0xC3 could
    // become a negative index. Bytes of 0x80 and above stay false, so no part of a multibyte UTF-8
    // character counts as list space.
    bool isSpace[256];
    constexpr SpaceTable() : isSpace() {
	for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
	    isSpace[c] = true;
	}
    }
};
constexpr SpaceTable spaceTable;

inline bool
IsListSpace(unsigned char c)
{
    return spaceTable.isSpace[c];
}

/* Source bytes taken by the backslash sequence at src (never beyond n). */
inline int
BackslashSize(const char *src, int n)
{
    // The result is clamped to 1..n because callers add it to their scan position: a 0 would stop
    // the scan for good, and more than n would carry it past the end. Callers call this only with
    // at least one byte left.
    int numRead = 1;
    QorParseBackslash(src, n, &numRead, nullptr);
    if (numRead < 1) {
	numRead = 1;
    } else if (numRead > n) {
	numRead = n;
    }
    return numRead;
}

/* The junk after a closing brace or quote, as the message shows it. */
int
JunkLength(const char *p, const char *limit)
{
    const char *q = p;
    // The cut at 20 bytes keeps the error message short. For {a}bc d the junk is bc, length 2.
    while (q < limit && q - p < 20 && !IsListSpace((unsigned char) *q)) {
	q++;
    }
    return (int) (q - p);
}

/* Bytes of one UTF-8 character at p (1 for a malformed sequence). */
int
CharLength(const unsigned char *p, const unsigned char *limit)
{
    unsigned char c = *p;
    // The lead byte gives the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
    // continuation byte counts as one byte, as does a sequence that is cut off or has a wrong
    // continuation byte, so the trimming loops can step through malformed text.
    int n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    if (n > limit - p) {
	return 1;
    }
    for (int i = 1; i < n; i++) {
	if ((p[i] & 0xC0) != 0x80) {
	    return 1;
	}
    }
    return n;
}

/* Whether the character [c, c+len) is one of the characters of trim. */
bool
InTrimSet(const unsigned char *c, int len, const unsigned char *trim,
	const unsigned char *trimEnd)
{
    // Compares whole characters, so a single byte of a multibyte trim character can't match inside
    // another character. An empty set matches nothing.
    while (trim < trimEnd) {
	int tl = CharLength(trim, trimEnd);
	if (tl == len && std::memcmp(c, trim, (size_t) len) == 0) {
	    return true;
	}
	trim += tl;
    }
    return false;
}

// The same six characters as in spaceTable, so concatenation trims just what the list scanner
// takes for separators.
constexpr char listTrimSet[] = " \f\v\r\t\n";
constexpr int listTrimSetLen = (int) sizeof(listTrimSet) - 1;

/*
 * Trims one word for concatenation: *lenPtr shrinks and the start is
 * returned. Trailing white space is kept one character longer when the
 * remainder ends in a backslash, so an escaped trailing space survives.
 */
const char *
TrimForConcat(const char *bytes, int *lenPtr)
{
    int length = *lenPtr;
    // Left comes first: a word of white space alone is used up here, right is then 0, and the
    // length comes out as 0, which callers take as no word.
    int left = QorTrimLeft(bytes, length, listTrimSet, listTrimSetLen);
    bytes += left;
    length -= left;
    int right = QorTrimRight(bytes, length, listTrimSet, listTrimSetLen);
    if (right > 0 && length - right > 0 && bytes[length - right - 1] == '\\') {
	// All the removed characters are one byte long.
	right--;
    }
    *lenPtr = length - right;
    return bytes;
}

}

// Finds the first element and where the next one starts. The element is a pointer into the list
// text, without its delimiters; literalPtr is 0 when the text holds backslash sequences that
// QorCopyAndCollapse must still replace. For {a b} c the element is a b, size 3, literal 1, and
// next points at c, so a loop can pass next back in. On error the outputs are not set.
int
QorFindElement(Qor_Interp *interp, const char *list, int listLength,
	const char **elementPtr, const char **nextPtr, int *sizePtr,
	int *literalPtr)
{
    const char *p = list;
    const char *limit = list + listLength;
    while (p < limit && IsListSpace((unsigned char) *p)) {
	p++;
    }
    // An empty or blank text is no error: the element is reported at limit. A real empty element
    // such as {} starts before limit, which is how Qor_SplitList tells the two apart.
    if (p == limit) {
	*elementPtr = *nextPtr = limit;
	*sizePtr = 0;
	*literalPtr = 1;
	return QOR_OK;
    }

    const char *elemStart;
    const char *elemEnd;
    int literal = 1;
    if (*p == '{' || *p == '"') {
	const bool braced = (*p == '{');
	int level = 1;
	elemStart = ++p;
	for (;;) {
	    if (p >= limit) {
		if (braced) {
		    return QorErrorf(interp, "QOR VALUE LIST BRACE",
			    "unmatched open brace in list");
		}
		return QorErrorf(interp, "QOR VALUE LIST QUOTE",
			"unmatched open quote in list");
	    }
	    char c = *p;
	    if (c == '\\') {
		// One unit, so escaped braces and quotes do not count.
		p += BackslashSize(p, (int) (limit - p));
		// Braced text is taken as written, so a backslash leaves it literal; in quotes the
		// sequence has to be replaced later.
		if (!braced) {
		    literal = 0;
		}
		continue;
	    }
	    if (braced) {
		// Nesting matters only in a braced element: in {a {b} c} the level goes 1, 2, 1, 0 and the
		// last brace ends it.
		if (c == '{') {
		    level++;
		} else if (c == '}' && --level == 0) {
		    break;
		}
	    } else if (c == '"') {
		break;
	    }
	    p++;
	}
	// elemEnd stays on the closing delimiter, so the size leaves it out, while p moves past it to
	// test what follows.
	elemEnd = p++;
	if (p < limit && !IsListSpace((unsigned char) *p)) {
	    int junk = JunkLength(p, limit);
	    if (braced) {
		return QorErrorf(interp, "QOR VALUE LIST JUNK",
			"list element in braces followed by \"%.*s\" "
			"instead of space", junk, p);
	    }
	    return QorErrorf(interp, "QOR VALUE LIST JUNK",
		    "list element in quotes followed by \"%.*s\" "
		    "instead of space", junk, p);
	}
    } else {
	elemStart = p;
	while (p < limit && !IsListSpace((unsigned char) *p)) {
	    if (*p == '\\') {
		literal = 0;
		p += BackslashSize(p, (int) (limit - p));
	    } else {
		p++;
	    }
	}
	elemEnd = p;
    }

    while (p < limit && IsListSpace((unsigned char) *p)) {
	p++;
    }
    *elementPtr = elemStart;
    *nextPtr = p;
    *sizePtr = (int) (elemEnd - elemStart);
    *literalPtr = literal;
    return QOR_OK;
}

// Copies count bytes, replacing each backslash sequence by the characters it stands for, and
// returns the length written. dst needs one byte more than that for the null. The four bytes a\tb
// give a, a tab and b, so 3 is returned.
int
QorCopyAndCollapse(int count, const char *src, char *dst)
{
    char *start = dst;
    while (count > 0) {
	if (*src == '\\') {
	    int numRead = 1;
	    dst += QorParseBackslash(src, count, &numRead, dst);
	    if (numRead < 1) {
		numRead = 1;
	    }
	    src += numRead;
	    count -= numRead;
	} else {
	    *dst++ = *src++;
	    count--;
	}
    }
    *dst = '\0';
    return (int) (dst - start);
}

// Bounds the number of elements from above without parsing, so space can be set aside first. White
// space inside braces counts too: {a b} c gives 3 for two elements. A negative numBytes means
// null-terminated text.
int
QorMaxListLength(const char *bytes, int numBytes, const char **endPtr)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end;
    if (numBytes < 0) {
	end = p + std::strlen(bytes);
    } else {
	end = p + numBytes;
    }
    if (endPtr) {
	*endPtr = reinterpret_cast<const char *>(end);
    }
    if (p == end) {
	return 0;
    }
    // Each white-space run announces an element after it, and a text that doesn't begin with one
    // has an element before the first run. A trailing run counts one too many, taken back below:
    // for a and b with blanks around and between, 0 rises to 3 and ends at 2.
    long long count = IsListSpace(*p) ? 0 : 1;
    bool inSpace = false;
    for (const unsigned char *q = p; q < end; q++) {
	bool sp = IsListSpace(*q);
	if (sp && !inSpace) {
	    count++;
	}
	inSpace = sp;
    }
    if (IsListSpace(end[-1])) {
	count--;
    }
    return count > INT_MAX ? INT_MAX : (int) count;
}

// First half of quoting: picks the form src needs as a list element and returns an upper bound for
// what QorConvertElement will write, without a terminating null. flagPtr brings in restrictions
// and takes back only the chosen conversion, so callers have to add their restrictions again
// before converting.
int
QorScanElement(const char *src, int length, int *flagPtr)
{
    if (src == nullptr || length == 0 || (length < 0 && *src == '\0')) {
	*flagPtr = CONVERT_BRACE;
	return 2;
    }
    int inFlags = *flagPtr;
    long long extra = 0, braceCount = 0;
    // Braces can enclose the element only if nesting never drops below 0 and ends at 0. The text
    // }{ sums to 0 but fails at its first character.
    int nesting = 0;
    bool forbidNone = false, preferBrace = false, preferEscape = false;
    bool requireEscape = false;
    if (*src == '{' || *src == '"') {
	forbidNone = preferBrace = true;
    }

    const char *p = src;
    const char *end = length < 0 ? nullptr : src + length;
    for (; end ? p < end : *p != '\0'; p++) {
	switch (*p) {
	case '{':
	    extra++;
	    nesting++;
	    braceCount++;
	    break;
	case '}':
	    extra++;
	    braceCount++;
	    if (--nesting < 0) {
		requireEscape = true;
	    }
	    break;
	// These alone make escaping the better form: a]b becomes a\]b, one byte more, where braces
	// would take two.
	case ']':
	case '"':
	    forbidNone = preferEscape = true;
	    extra++;
	    break;
	case '[': case '$': case ';': case ' ':
	case '\f': case '\n': case '\r': case '\t': case '\v':
	    forbidNone = preferBrace = true;
	    extra++;
	    break;
	case '\\': {
	    extra++;
	    // A final backslash would escape the closing brace put after it, so braces are ruled out.
	    bool last = end ? (p + 1 == end) : (p[1] == '\0');
	    if (last) {
		requireEscape = true;
	    } else if (p[1] == '\n') {
		extra++;
		requireEscape = true;
		p++;
	    } else if (p[1] == '{' || p[1] == '}' || p[1] == '\\') {
		// The next character is passed over with the backslash, so an escaped brace doesn't change
		// nesting, just as QorFindElement doesn't count it.
		extra++;
		p++;
		forbidNone = preferBrace = true;
	    } else {
		forbidNone = preferBrace = true;
	    }
	    break;
	}
	default:
	    break;
	}
    }
    long long len = p - src;
    if (nesting != 0) {
	requireEscape = true;
    }
    int hash = (*src == '#' && !(inFlags & QOR_DONT_QUOTE_HASH)) ? 1 : 0;

    long long size;
    int conv;
    if (requireEscape) {
	conv = CONVERT_ESCAPE;
	size = len + extra + hash;
    } else {
	if (inFlags & CONVERT_ANY) {
	    // The caller's conversion flags come later: size for the worst.
	    inFlags = (inFlags & ~CONVERT_ANY) | QOR_DONT_USE_BRACES;
	    if (extra < 2) {
		extra = 2;
	    }
	}
	bool noBraces = (inFlags & QOR_DONT_USE_BRACES) != 0;
	// CONVERT_MASK acts as a conversion of its own: escape special characters but leave balanced
	// braces bare, hence braceCount comes off. With QOR_DONT_USE_BRACES, QorConvertElement escapes
	// the braces as well, so their bytes stay in.
	if (forbidNone && preferEscape && !preferBrace) {
	    conv = CONVERT_MASK;
	    size = len + extra + hash - (noBraces ? 0 : braceCount);
	} else if (forbidNone) {
	    conv = CONVERT_BRACE;
	    size = noBraces ? len + extra + hash : len + 2;
	} else {
	    conv = CONVERT_NONE;
	    size = len + 2 * hash;
	}
    }
    if (size > INT_MAX) {
	Qor_Panic("QorScanElement: string length overflow");
    }
    *flagPtr = conv;
    return (int) size;
}

// Second half of quoting: writes src in the form given by flags and returns the bytes written,
// adding no null. dst must have the room QorScanElement reported for the same element and
// restrictions.
int
QorConvertElement(const char *src, int length, char *dst, int flags)
{
    int conv = flags & CONVERT_MASK;
    if ((flags & QOR_DONT_USE_BRACES) && (conv & CONVERT_BRACE)) {
	conv = CONVERT_ESCAPE;
    }
    if (src == nullptr || length == 0 || (length < 0 && *src == '\0')) {
	dst[0] = '{';
	dst[1] = '}';
	return 2;
    }
    if (length < 0) {
	length = (int) std::strlen(src);
    }
    char *p = dst;
    // A leading hash is escaped here when the rest is escaped too; otherwise braces are used even
    // for an element that needs no other quoting, so #a becomes {#a}.
    if (*src == '#' && !(flags & QOR_DONT_QUOTE_HASH)) {
	if (conv == CONVERT_ESCAPE) {
	    *p++ = '\\';
	    *p++ = '#';
	    src++;
	    length--;
	} else {
	    conv = CONVERT_BRACE;
	}
    }
    if (conv == CONVERT_NONE) {
	std::memcpy(p, src, (size_t) length);
	return (int) (p - dst) + length;
    }
    if (conv == CONVERT_BRACE) {
	*p++ = '{';
	std::memcpy(p, src, (size_t) length);
	p += length;
	*p++ = '}';
	return (int) (p - dst);
    }
    const bool keepBraces = (conv == CONVERT_MASK);
    for (const char *end = src + length; src < end; src++) {
	char c = *src;
	switch (c) {
	case '\t': *p++ = '\\'; *p++ = 't'; break;
	case '\n': *p++ = '\\'; *p++ = 'n'; break;
	case '\v': *p++ = '\\'; *p++ = 'v'; break;
	case '\f': *p++ = '\\'; *p++ = 'f'; break;
	case '\r': *p++ = '\\'; *p++ = 'r'; break;
	case '{': case '}':
	    if (!keepBraces) {
		*p++ = '\\';
	    }
	    *p++ = c;
	    break;
	case ' ': case '"': case '$': case ';': case '[': case '\\': case ']':
	    *p++ = '\\';
	    *p++ = c;
	    break;
	default:
	    *p++ = c;
	    break;
	}
    }
    return (int) (p - dst);
}

// Tells whether an element appended at end needs a space first. After "a {" the answer is 0, since
// a sublist has just opened; after "a{" it is 1, since that brace is part of a word.
int
QorNeedSpace(const char *start, const char *end)
{
    if (end <= start) {
	return 0;
    }
    const char *p = end - 1;
    for (;;) {
	unsigned char c = (unsigned char) *p;
	if (IsListSpace(c)) {
	    // Only an escaped white space ends an element.
	    return p > start && p[-1] == '\\';
	}
	if (c != '{') {
	    return 1;
	}
	if (p == start) {
	    return 0;
	}
	p--;
    }
}

int
QorTrimLeft(const char *bytes, int numBytes, const char *trim, int numTrim)
{
    if (bytes[numBytes] != '\0' || trim[numTrim] != '\0') {
	Qor_Panic("QorTrimLeft works only on null-terminated strings");
    }
    auto p = reinterpret_cast<const unsigned char *>(bytes);
    auto end = p + numBytes;
    auto t = reinterpret_cast<const unsigned char *>(trim);
    while (p < end) {
	int len = CharLength(p, end);
	if (!InTrimSet(p, len, t, t + numTrim)) {
	    break;
	}
	p += len;
    }
    return (int) (p - reinterpret_cast<const unsigned char *>(bytes));
}

int
QorTrimRight(const char *bytes, int numBytes, const char *trim, int numTrim)
{
    if (bytes[numBytes] != '\0' || trim[numTrim] != '\0') {
	Qor_Panic("QorTrimRight works only on null-terminated strings");
    }
    auto start = reinterpret_cast<const unsigned char *>(bytes);
    auto end = start + numBytes;
    auto t = reinterpret_cast<const unsigned char *>(trim);
    while (end > start) {
	// Step back over continuation bytes to the character's lead byte.
	const unsigned char *q = end - 1;
	// A UTF-8 character has at most four bytes, so three steps back are enough. If the character
	// found doesn't finish exactly at end, the last byte is malformed and is tried by itself.
	while (q > start && end - q < 4 && (*q & 0xC0) == 0x80) {
	    q--;
	}
	int len = CharLength(q, end);
	if (q + len != end) {
	    q = end - 1;
	    len = 1;
	}
	if (!InTrimSet(q, len, t, t + numTrim)) {
	    break;
	}
	end = q;
    }
    return (int) ((start + numBytes) - end);
}

extern "C" {

QOR_API int
Qor_ScanElement(const char *src, int *flagPtr)
{
    return Qor_ScanCountedElement(src, -1, flagPtr);
}

QOR_API int
Qor_ScanCountedElement(const char *src, int length, int *flagPtr)
{
    // The caller's flags for the later convert call aren't known yet. CONVERT_ANY makes the size
    // cover both braces and escapes; the caller adds one byte for the null.
    int flags = CONVERT_ANY;
    int size = QorScanElement(src, length, &flags);
    *flagPtr = flags;
    return size;
}

QOR_API int
Qor_ConvertElement(const char *src, char *dst, int flags)
{
    return Qor_ConvertCountedElement(src, -1, dst, flags);
}

QOR_API int
Qor_ConvertCountedElement(const char *src, int length, char *dst, int flags)
{
    int n = QorConvertElement(src, length, dst, flags);
    dst[n] = '\0';
    return n;
}

// Works in two passes: the first scans and adds up sizes, the second converts into one block, with
// flags[] carrying each element's conversion across. The result comes from Qor_Alloc and belongs
// to the caller, also when argc is 0.
QOR_API char *
Qor_Merge(int argc, const char *const *argv)
{
    if (argc <= 0) {
	char *result = static_cast<char *>(Qor_Alloc(1));
	result[0] = '\0';
	return result;
    }
    int localFlags[20];
    int *flags = localFlags;
    if (argc > 20) {
	if ((size_t) argc > UINT_MAX / sizeof(int)) {
	    Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
	}
	flags = static_cast<int *>(Qor_Alloc((unsigned) argc * sizeof(int)));
    }
    long long total = 0;
    for (int i = 0; i < argc; i++) {
	// Only the first element needs its leading hash quoted. The scan overwrites this flag with the
	// conversion, so the second pass adds it again.
	flags[i] = i ? QOR_DONT_QUOTE_HASH : 0;
	total += QorScanElement(argv[i], -1, &flags[i]);
	if (total > INT_MAX) {
	    Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
	}
    }
    total += argc - 1;
    if (total > INT_MAX) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
    }
    char *result = static_cast<char *>(Qor_Alloc((unsigned) total + 1));
    char *dst = result;
    for (int i = 0; i < argc; i++) {
	int conv = flags[i] | (i ? QOR_DONT_QUOTE_HASH : 0);
	dst += QorConvertElement(argv[i], -1, dst, conv);
	*dst++ = ' ';
    }
    // The space written after the last element turns into the terminator.
    dst[-1] = '\0';
    if (flags != localFlags) {
	Qor_Free(flags);
    }
    return result;
}

// Pointers and element texts share one block, the texts following slots + 1 pointers, so one
// Qor_Free of the array releases everything. The array ends in a null pointer. On error the
// outputs are not set.
QOR_API int
Qor_SplitList(Qor_Interp *interp, const char *listStr, int *argcPtr,
	const char ***argvPtr)
{
    const char *end;
    int slots = QorMaxListLength(listStr, -1, &end);
    size_t length = (size_t) (end - listStr);
    size_t bytes = ((size_t) slots + 1) * sizeof(char *) + length + 1;
    if (bytes > UINT_MAX) {
	return QorErrorf(interp, "QOR MEMORY",
		"list creation failed: unable to alloc %llu bytes",
		(unsigned long long) bytes);
    }
    const char **argv = static_cast<const char **>(Qor_Alloc((unsigned) bytes));
    char *p = reinterpret_cast<char *>(argv + slots + 1);

    int i = 0;
    const char *list = listStr;
    while (list < end) {
	const char *element;
	int elSize, literal;
	if (QorFindElement(interp, list, (int) (end - list), &element, &list,
		&elSize, &literal) != QOR_OK) {
	    Qor_Free(argv);
	    return QOR_ERROR;
	}
	if (element == end) {
	    break;
	}
	if (i >= slots) {
	    Qor_Free(argv);
	    return QorErrorf(interp, "QOR INTERNAL Qor_SplitList",
		    "internal error in Qor_SplitList");
	}
	argv[i++] = p;
	if (literal) {
	    std::memcpy(p, element, (size_t) elSize);
	    p[elSize] = '\0';
	    p += elSize + 1;
	} else {
	    p += QorCopyAndCollapse(elSize, element, p) + 1;
	}
    }
    argv[i] = nullptr;
    *argcPtr = i;
    *argvPtr = argv;
    return QOR_OK;
}

QOR_API char *
Qor_DStringAppendElement(Qor_DString *dsPtr, const char *element)
{
    // The element may live inside the dynamic string itself; growing the
    // buffer would then leave it dangling.
    const char *buf = dsPtr->string;
    char *copy = nullptr;
    if (element >= buf && element <= buf + dsPtr->length) {
	size_t n = std::strlen(element);
	copy = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
	std::memcpy(copy, element, n + 1);
	element = copy;
    }
    int oldLength = dsPtr->length;
    int needSpace = QorNeedSpace(dsPtr->string, dsPtr->string + oldLength);
    // No space is needed where a list or sublist begins, and there a leading hash has to be
    // quoted.
    int flags = needSpace ? QOR_DONT_QUOTE_HASH : 0;
    int size = QorScanElement(element, -1, &flags) + needSpace;
    if ((long long) oldLength + size > INT_MAX) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
    }
    // Grows to the upper bound first and is cut back to the written length below. The string
    // pointer is read again after the call, since growing can move the buffer.
    Qor_DStringSetLength(dsPtr, oldLength + size);
    char *dst = dsPtr->string + oldLength;
    if (needSpace) {
	*dst++ = ' ';
	flags |= QOR_DONT_QUOTE_HASH;
    }
    dst += QorConvertElement(element, -1, dst, flags);
    Qor_DStringSetLength(dsPtr, (int) (dst - dsPtr->string));
    if (copy) {
	Qor_Free(copy);
    }
    return dsPtr->string;
}

QOR_API void
Qor_DStringStartSublist(Qor_DString *dsPtr)
{
    if (QorNeedSpace(dsPtr->string, dsPtr->string + dsPtr->length)) {
	Qor_DStringAppend(dsPtr, " {", 2);
    } else {
	Qor_DStringAppend(dsPtr, "{", 1);
    }
}

QOR_API void
Qor_DStringEndSublist(Qor_DString *dsPtr)
{
    Qor_DStringAppend(dsPtr, "}", 1);
}

QOR_API char *
Qor_Concat(int argc, const char *const *argv)
{
    long long total = 0;
    for (int i = 0; i < argc; i++) {
	total += (long long) std::strlen(argv[i]);
	if (total > INT_MAX) {
	    Qor_Panic("Qor_Concat: max size of Qor value exceeded");
	}
    }
    // One byte for each word covers the spaces between words and the null; with no words the null
    // alone needs one.
    total += argc > 0 ? argc : 1;
    if (total > INT_MAX) {
	Qor_Panic("Qor_Concat: max size of Qor value exceeded");
    }
    char *result = static_cast<char *>(Qor_Alloc((unsigned) total));
    char *p = result;
    for (int i = 0; i < argc; i++) {
	int len = (int) std::strlen(argv[i]);
	const char *word = TrimForConcat(argv[i], &len);
	if (len == 0) {
	    continue;
	}
	if (p != result) {
	    *p++ = ' ';
	}
	std::memcpy(p, word, (size_t) len);
	p += len;
    }
    *p = '\0';
    return result;
}

QOR_API Qor_Obj *
Qor_ConcatObj(int objc, Qor_Obj *const objv[])
{
    if (objc <= 0) {
	return Qor_NewObj();
    }

    // Pure or canonical lists (and empty strings) join without text.
    bool allLists = true;
    for (int i = 0; i < objc && allLists; i++) {
	Qor_Obj *o = objv[i];
	if (o->typePtr == &qorListType) {
	    // A list whose own text isn't canonical goes through text, since joining by elements would
	    // give its text a different wording.
	    allLists = o->bytes == nullptr || QorListRepPtr(o)->canonicalFlag
		    || o->length == 0;
	} else {
	    allLists = o->bytes != nullptr && o->length == 0;
	}
    }
    if (allLists) {
	Qor_Obj *resPtr = nullptr;
	for (int i = 0; i < objc; i++) {
	    Qor_Obj *o = objv[i];
	    if (o->bytes != nullptr && o->length == 0
		    && o->typePtr != &qorListType) {
		continue;
	    }
	    if (resPtr == nullptr) {
		if (o->bytes != nullptr && o->length == 0) {
		    continue;
		}
		// The first list is copied and the others are added to the copy, so the values in objv
		// don't change.
		resPtr = QorListObjCopy(nullptr, o);
		continue;
	    }
	    int n;
	    Qor_Obj **elems;
	    Qor_ListObjGetElements(nullptr, o, &n, &elems);
	    if (n > 0 && Qor_ListObjReplace(nullptr, resPtr, LIST_MAX, 0, n,
		    elems) != QOR_OK) {
		Qor_DecrRefCount(resPtr);
		resPtr = nullptr;
		break;
	    }
	}
	if (resPtr) {
	    return resPtr;
	}
	// No result here means either that every value was empty or that an append failed; this test
	// tells them apart.
	bool allEmpty = true;
	for (int i = 0; i < objc && allEmpty; i++) {
	    allEmpty = objv[i]->bytes != nullptr && objv[i]->length == 0;
	}
	if (allEmpty) {
	    return Qor_NewObj();
	}
	// A list grew past its limit: fall back on text.
    }

    long long total = 0;
    for (int i = 0; i < objc; i++) {
	int len;
	// Gives each value its string form, which the loop below reads directly from bytes and length.
	Qor_GetStringFromObj(objv[i], &len);
	total += len;
    }
    total += objc - 1;
    if (total > INT_MAX) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
    }
    // Trimming only shrinks the words: one buffer of the total suffices.
    char *buf = static_cast<char *>(Qor_Alloc((unsigned) total + 1));
    char *p = buf;
    for (int i = 0; i < objc; i++) {
	int len = objv[i]->length;
	const char *word = TrimForConcat(objv[i]->bytes, &len);
	if (len == 0) {
	    continue;
	}
	if (p != buf) {
	    *p++ = ' ';
	}
	std::memcpy(p, word, (size_t) len);
	p += len;
    }
    *p = '\0';
    Qor_Obj *resPtr = Qor_NewObj();
    if (p == buf) {
	Qor_Free(buf);
    } else {
	// The new value takes over the buffer, so it must not be freed here.
	resPtr->bytes = buf;
	resPtr->length = (int32_t) (p - buf);
    }
    return resPtr;
}

}
