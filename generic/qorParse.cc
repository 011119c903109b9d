/*
 * qorParse.cc --
 *
 *	The script parser: splits script text into commands, words and
 *	substitution tokens pointing into the caller's text, and decodes
 *	backslash sequences. Evaluation and compilation walk the tokens.
 */

#include "qorList.h"
#include "qorParseInt.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>

/* Class bits per byte value; bytes >= 0x80 are normal. */
static constexpr unsigned char
ClassOf(int c)
{
    switch (c) {
    case '\t': case '\v': case '\f': case '\r': case ' ':
	return TYPE_SPACE;
    case '\n': case ';':
	return TYPE_COMMAND_END;
    case '\0': case '$': case '[': case '\\':
	return TYPE_SUBS;
    case '"':
	return TYPE_QUOTE;
    case ')':
	return TYPE_CLOSE_PAREN;
    case ']':
	return TYPE_CLOSE_BRACK;
    case '{': case '}':
	return TYPE_BRACE;
    default:
	return TYPE_NORMAL;
    }
}

namespace {
struct CharTypes {
    unsigned char t[256];
    constexpr CharTypes() : t() {
	for (int i = 0; i < 256; i++) {
	    t[i] = ClassOf(i);
	}
    }
};
constexpr CharTypes charTypes;
}

const unsigned char qorCharTypeTable[256] = {
#define R(i) charTypes.t[i], charTypes.t[i+1], charTypes.t[i+2], charTypes.t[i+3], \
	charTypes.t[i+4], charTypes.t[i+5], charTypes.t[i+6], charTypes.t[i+7]
    R(0), R(8), R(16), R(24), R(32), R(40), R(48), R(56),
    R(64), R(72), R(80), R(88), R(96), R(104), R(112), R(120),
    R(128), R(136), R(144), R(152), R(160), R(168), R(176), R(184),
    R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

namespace {

inline int
CharType(char c)
{
    return qorCharTypeTable[(unsigned char) c];
}

inline int
HexValue(char c)
{
    if (c >= '0' && c <= '9') {
	return c - '0';
    }
    c |= 0x20;
    if (c >= 'a' && c <= 'f') {
	return c - 'a' + 10;
    }
    return -1;
}

/*
 * Lenient decoding of one character of the internal UTF-8 form, never
 * reading past avail bytes: a lead byte without its continuation bytes
 * stands for itself.
 */
inline int
DecodeChar(const char *src, int avail, int *chPtr)
{
    unsigned char b = (unsigned char) src[0];
    if (b >= 0xC0 && b <= 0xDF && avail >= 2
	    && ((unsigned char) src[1] & 0xC0) == 0x80) {
	*chPtr = ((b & 0x1F) << 6) | ((unsigned char) src[1] & 0x3F);
	return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && avail >= 3
	    && ((unsigned char) src[1] & 0xC0) == 0x80
	    && ((unsigned char) src[2] & 0xC0) == 0x80) {
	*chPtr = ((b & 0x0F) << 12) | (((unsigned char) src[1] & 0x3F) << 6)
		| ((unsigned char) src[2] & 0x3F);
	return 3;
    }
    *chPtr = b;
    return 1;
}

/* Internal UTF-8: NUL takes two bytes, codes above 0xFFFF become U+FFFD. */
inline int
EncodeChar(int ch, char *dst)
{
    if (ch > 0 && ch < 0x80) {
	dst[0] = (char) ch;
	return 1;
    }
    if (ch >= 0 && ch < 0x800) {
	dst[0] = (char) (0xC0 | (ch >> 6));
	dst[1] = (char) (0x80 | (ch & 0x3F));
	return 2;
    }
    if (ch < 0 || ch > 0xFFFF) {
	ch = 0xFFFD;
    }
    dst[0] = (char) (0xE0 | (ch >> 12));
    dst[1] = (char) (0x80 | ((ch >> 6) & 0x3F));
    dst[2] = (char) (0x80 | (ch & 0x3F));
    return 3;
}

/*
 * Decodes the backslash sequence at src into a character code; returns
 * the source bytes consumed. Reads nothing at or past a NUL byte other
 * than the byte right after the backslash, so a NUL-terminated source is
 * safe with any numBytes.
 */
int
DecodeBackslash(const char *src, int numBytes, int *chPtr)
{
    if (numBytes < 2 || src[1] == '\0') {
	*chPtr = '\\';
	return 1;
    }
    const char *p = src + 1;
    int avail = numBytes - 1;	/* bytes from p on */
    int ch;
    int count = 2;
    switch (*p) {
    case 'a': ch = 7; break;
    case 'b': ch = 8; break;
    case 'f': ch = 12; break;
    case 'n': ch = 10; break;
    case 'r': ch = 13; break;
    case 't': ch = 9; break;
    case 'v': ch = 11; break;
    case 'x': case 'u': case 'U': {
	int maxDigits = (*p == 'x') ? 2 : (*p == 'u') ? 4 : 8;
	int value = 0;
	int digits = 0;
	while (digits < maxDigits && digits + 1 < avail) {
	    int d = HexValue(p[1 + digits]);
	    if (d < 0) {
		break;
	    }
	    int next = (value << 4) | d;
	    if (next > 0x10FFFF) {
		break;
	    }
	    value = next;
	    digits++;
	}
	ch = digits ? value : (unsigned char) *p;
	count += digits;
	break;
    }
    case '\n':
	ch = ' ';
	while (count < numBytes && (src[count] == ' ' || src[count] == '\t')) {
	    count++;
	}
	break;
    default:
	if (*p >= '0' && *p <= '7') {
	    ch = *p - '0';
	    if (avail > 1 && p[1] >= '0' && p[1] <= '7') {
		ch = (ch << 3) | (p[1] - '0');
		count++;
		if (ch < 32 && avail > 2 && p[2] >= '0' && p[2] <= '7') {
		    ch = (ch << 3) | (p[2] - '0');
		    count++;
		}
	    }
	} else {
	    count = 1 + DecodeChar(p, avail, &ch);
	}
	break;
    }
    *chPtr = ch;
    return count;
}

/* The whitespace step; see QorParseWhiteSpace. */
inline int
WhiteSpace(const char *src, const char *end, int *incompletePtr,
	char *typePtr)
{
    const char *p = src;
    while (p < end) {
	int type = CharType(*p);
	if (type & TYPE_SPACE) {
	    p++;
	    continue;
	}
	if (*p == '\\' && p + 1 < end && p[1] == '\n') {
	    p += 2;
	    if (p == end) {
		*incompletePtr = 1;
	    }
	    continue;
	}
	*typePtr = (char) type;
	return (int) (p - src);
    }
    *typePtr = TYPE_SUBS;
    return (int) (p - src);
}

} // namespace

QOR_INTERNAL int
QorIsSpaceProc(int byte)
{
    return (CharType((char) byte) & TYPE_SPACE) || byte == '\n';
}

QOR_INTERNAL int
QorParseHex(const char *src, int numBytes, int *resultPtr)
{
    int value = 0;
    int digits = 0;
    while (digits < numBytes && digits < 8) {
	int d = HexValue(src[digits]);
	if (d < 0) {
	    break;
	}
	value = (int) (((unsigned) value << 4) | (unsigned) d);
	digits++;
    }
    *resultPtr = value;
    return digits;
}

QOR_INTERNAL int
QorParseBackslash(const char *src, int numBytes, int *readPtr, char *dst)
{
    char scratch[QOR_UTF_MAX];
    int ch;
    int count = DecodeBackslash(src, numBytes, &ch);
    if (readPtr) {
	*readPtr = count;
    }
    return EncodeChar(ch, dst ? dst : scratch);
}

QOR_INTERNAL int
QorParseAllWhiteSpace(const char *src, int numBytes)
{
    int i = 0;
    while (i < numBytes && QorIsSpaceProc((unsigned char) src[i])) {
	i++;
    }
    return i;
}

QOR_INTERNAL int
QorParseWhiteSpace(const char *src, int numBytes, int *incompletePtr,
	char *typePtr)
{
    return WhiteSpace(src, src + numBytes, incompletePtr, typePtr);
}

namespace {

/*
 * The allocator takes an unsigned int, so the cap also keeps the array's
 * byte size representable.
 */
constexpr int kMaxTokens = (268435455 < (int) (UINT_MAX / sizeof(Qor_Token)))
	? 268435455 : (int) (UINT_MAX / sizeof(Qor_Token));

constexpr int kNestedStops = TYPE_SPACE | TYPE_COMMAND_END | TYPE_CLOSE_BRACK;

const char *const errorMessages[] = {
    "",
    "extra characters after close-quote",
    "extra characters after close-brace",
    "missing close-brace",
    "missing close-bracket",
    "missing )",
    "missing \"",
    "missing close-brace for variable name",
};

inline int
BackslashLength(const char *src, const char *end)
{
    int ch;
    return DecodeBackslash(src, (int) (end - src), &ch);
}

inline void
AddToken(Qor_Parse *parse, int type, const char *start, size_t size)
{
    if (parse->numTokens >= parse->tokensAvailable) {
	QorGrowParseTokenArray(parse, 1);
    }
    Qor_Token *tokPtr = &parse->tokenPtr[parse->numTokens++];
    tokPtr->type = type;
    tokPtr->start = start;
    tokPtr->size = (int) size;
    tokPtr->numComponents = 0;
}

/* Records a parse error; the message goes to the interpreter, if any. */
int
ParseError(Qor_Parse *parse, int type, const char *term, bool hint = false)
{
    parse->errorType = type;
    parse->term = term;
    if (type >= QOR_PARSE_MISSING_BRACE) {
	parse->incomplete = 1;
    }
    if (parse->interp) {
	Qor_Obj *msg = Qor_NewStringObj(errorMessages[type], -1);
	if (hint) {
	    Qor_AppendToObj(msg, ": possible unbalanced brace in comment", -1);
	}
	Qor_SetObjResult(parse->interp, msg);
    }
    return QOR_ERROR;
}

/*
 * A brace that never closes is usually opened in a comment line: look
 * backwards for a "#" starting a comment on a line that holds a "{".
 */
int
MissingBrace(Qor_Parse *parse, const char *open, const char *end)
{
    bool openSeen = false;
    for (const char *p = end - 1; p > open; p--) {
	switch (*p) {
	case '{':
	    openSeen = true;
	    break;
	case '\n':
	    openSeen = false;
	    break;
	case '#':
	    if (openSeen && QorIsSpaceProc((unsigned char) p[-1])) {
		return ParseError(parse, QOR_PARSE_MISSING_BRACE, open, true);
	    }
	    break;
	}
    }
    return ParseError(parse, QOR_PARSE_MISSING_BRACE, open);
}

/*
 * The braced word at start ("{"); *termPtr gets the byte after the
 * matching "}". With Emit, its text and backslash-newline tokens are
 * appended; without, the word is only matched.
 */
template <bool Emit>
int
ScanBraces(Qor_Parse *parse, const char *start, const char *end,
	const char **termPtr)
{
    const char *p = start + 1;
    const char *text = p;
    int firstToken = parse->numTokens;
    int level = 1;
    while (p < end) {
	char c = *p;
	if (c != '{' && c != '}' && c != '\\') {
	    p++;
	    continue;
	}
	if (c == '{') {
	    level++;
	    p++;
	} else if (c == '}') {
	    if (--level == 0) {
		if (Emit && (p > text || parse->numTokens == firstToken)) {
		    AddToken(parse, QOR_TOKEN_TEXT, text, p - text);
		}
		*termPtr = p + 1;
		return QOR_OK;
	    }
	    p++;
	} else {
	    int length = BackslashLength(p, end);
	    if (length > 1 && p[1] == '\n') {
		if (p + 2 == end) {
		    parse->incomplete = 1;
		}
		if (Emit) {
		    if (p > text) {
			AddToken(parse, QOR_TOKEN_TEXT, text, p - text);
		    }
		    AddToken(parse, QOR_TOKEN_BS, p, length);
		}
		p += length;
		text = p;
	    } else {
		p += length;
	    }
	}
    }
    return MissingBrace(parse, start, end);
}

inline bool
IsNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
	    || (c >= '0' && c <= '9') || c == '_';
}

/* End of the variable name at p: name characters and runs of 2+ colons. */
const char *
ScanVarName(const char *p, const char *end)
{
    while (p < end) {
	unsigned char c = (unsigned char) *p;
	if (c < 0x80) {
	    if (IsNameByte(c)) {
		p++;
	    } else if (c == ':' && p + 1 < end && p[1] == ':') {
		p += 2;
		while (p < end && *p == ':') {
		    p++;
		}
	    } else {
		break;
	    }
	} else {
	    int ch;
	    int length = DecodeChar(p, (int) (end - p), &ch);
	    if (!IsNameByte((unsigned char) (ch & 0xFF))) {
		break;
	    }
	    p += length;
	}
    }
    return p;
}

/* Position after the comments and blank lines at p. */
const char *
SkipComments(const char *p, const char *end, Qor_Parse *parse, bool record)
{
    char type;
    /* Most commands start right away. */
    if (p < end && CharType(*p) == TYPE_NORMAL && *p != '#') {
	return p;
    }
    for (;;) {
	p += WhiteSpace(p, end, &parse->incomplete, &type);
	while (p < end && *p == '\n') {
	    p++;
	    p += WhiteSpace(p, end, &parse->incomplete, &type);
	}
	if (p == end || *p != '#') {
	    return p;
	}
	const char *comment = p;
	while (p < end) {
	    if (*p == '\\') {
		p += BackslashLength(p, end);
	    } else if (*p++ == '\n') {
		break;
	    }
	}
	if (record) {
	    if (parse->commentStart == nullptr) {
		parse->commentStart = comment;
	    }
	    parse->commentSize = (int) (p - parse->commentStart);
	}
    }
}

/*
 * The heap block of the deepest nesting stack this thread has used. The
 * evaluator matches the same deeply nested text once per level, so
 * handing each match a fresh block would map and fault in (and then give
 * back) the whole block again at every level. Blocks above the cap are
 * not kept.
 */
struct SpareBlock {
    void *ptr = nullptr;
    size_t bytes = 0;
    SpareBlock() = default;
    SpareBlock(const SpareBlock &) = delete;
    SpareBlock &operator=(const SpareBlock &) = delete;
    ~SpareBlock() { std::free(ptr); }
};
constexpr size_t kMaxSpareBytes = 4u << 20;
thread_local SpareBlock spareBlock;

/* Keeps a block of a finished stack for the next one, or frees it. */
void
RecycleBlock(void *ptr, size_t bytes)
{
    SpareBlock &spare = spareBlock;
    if (bytes > kMaxSpareBytes || bytes <= spare.bytes) {
	std::free(ptr);
	return;
    }
    std::free(spare.ptr);
    spare.ptr = ptr;
    spare.bytes = bytes;
}

/* A stack with inline room for shallow nesting; deeper levels go to the heap. */
template <class T>
class SmallStack {
    static_assert(std::is_trivially_copyable_v<T>);
public:
    SmallStack() = default;
    SmallStack(const SmallStack &) = delete;
    SmallStack &operator=(const SmallStack &) = delete;
    ~SmallStack() {
	if (data != inlineItems) {
	    RecycleBlock(data, (size_t) capacity * sizeof(T));
	}
    }
    void push(const T &item) {
	if (size == capacity) {
	    Grow();
	}
	data[size++] = item;
    }
    T &top() { return data[size - 1]; }
    T &bottom() { return data[0]; }
    void pop() { size--; }
    bool empty() const { return size == 0; }
private:
    void Grow() {
	size_t want = (size_t) capacity * 2 * sizeof(T);
	if (want > UINT_MAX) {
	    Qor_Panic("max nesting in a Qor parse exceeded");
	}
	void *block;
	size_t bytes;
	SpareBlock &spare = spareBlock;
	if (spare.bytes >= want) {
	    block = spare.ptr;
	    bytes = spare.bytes;
	    spare.ptr = nullptr;
	    spare.bytes = 0;
	} else {
	    block = std::malloc(want);
	    bytes = want;
	    if (block == nullptr) {
		Qor_Panic("unable to alloc %u bytes", (unsigned) want);
	    }
	}
	std::memcpy(block, static_cast<void *>(data), size * sizeof(T));
	if (data != inlineItems) {
	    RecycleBlock(data, (size_t) capacity * sizeof(T));
	}
	data = static_cast<T *>(block);
	capacity = (int) (bytes / sizeof(T));
    }
    T inlineItems[16];
    T *data = inlineItems;
    int size = 0;
    int capacity = 16;
};

/*
 * The constructs a bracket match is inside of. Bare words get no frame of
 * their own: a frame opened inside one notes that the bare word goes on
 * after it closes. A frame keeps its opening byte as an offset from the
 * outermost "[" (parse texts are shorter than 2 GB). Deep nesting thus
 * costs 8 bytes per level.
 */
class FrameStack {
public:
    enum Kind : uint8_t { CMD, BARE, QUOTE, INDEX };
    struct Frame {
	uint32_t offset;	/* "[", opening quote or "(" */
	Kind kind;
	bool inBare;		/* opened inside a bare word */
    };
    explicit FrameStack(const char *b) : base(b) {}
    void push(const char *open, Kind kind, bool inBare) {
	frames.push(Frame{(uint32_t) (open - base), kind, inBare});
    }
    Kind topKind() { return frames.top().kind; }
    const char *topOpen() { return base + frames.top().offset; }
    /* Pops the top frame; returns whether it was opened in a bare word. */
    bool pop() {
	bool inBare = frames.top().inBare;
	frames.pop();
	return inBare;
    }
    bool empty() const { return frames.empty(); }
private:
    const char *base;
    SmallStack<Frame> frames;
};

/*
 * Bracket matching: the bracketed command at "[" up to its "]", following
 * the grammar of nested commands exactly (ScanTokens, ParseCommand) but
 * keeping no tokens (the evaluator parses the inside again). Iterative,
 * with an explicit stack, so deep nesting costs heap rather than native
 * stack. Each step below moves on from where the last one stopped.
 */
enum class MatchStep { MORE, MATCHED, FAILED };

struct BracketMatch {
    BracketMatch(Qor_Parse *parse, const char *open, const char *end)
	: parse(parse), end(end), stack(open) {
	stack.push(open, FrameStack::CMD, false);
    }

    Qor_Parse *parse;
    const char *end;
    FrameStack stack;
};

/* Where the match is; apart from the stack so that it can live in registers. */
struct BracketCursor {
    enum Phase { CMD_START, WORD_START, AFTER_WORD };

    const char *p;
    Phase phase;		/* of the innermost command */
    bool bare;			/* in a bare word of the top command */
};

/* The start of a word: braced (after a possible "{*}"), quoted or bare. */
inline MatchStep
StartWord(BracketMatch &m, BracketCursor &c)
{
    bool mayExpand = true;
    for (;;) {
	if (*c.p == '{') {
	    const char *after = nullptr;
	    if (ScanBraces<false>(m.parse, c.p, m.end, &after) != QOR_OK) {
		return MatchStep::FAILED;
	    }
	    bool star = (after - c.p == 3 && c.p[1] == '*');
	    c.p = after;
	    if (star && mayExpand && c.p < m.end
		    && !(CharType(*c.p) & TYPE_SPACE)
		    && *c.p != '\n' && *c.p != ';') {
		mayExpand = false;	/* "{*}": the word follows */
		continue;
	    }
	} else if (*c.p == '"') {
	    m.stack.push(c.p, FrameStack::QUOTE, false);
	    c.p++;
	} else {
	    c.bare = true;
	}
	return MatchStep::MORE;
    }
}

/*
 * Between the words of the innermost command: skips comments and space,
 * then ends the command (or the bracket) or starts the next word.
 */
inline MatchStep
BetweenWords(BracketMatch &m, BracketCursor &c)
{
    if (c.phase == BracketCursor::CMD_START) {
	int saved = m.parse->incomplete;
	c.p = SkipComments(c.p, m.end, m.parse, false);
	m.parse->incomplete = saved;
	c.phase = BracketCursor::WORD_START;
    }
    int ignored = 0;		/* incomplete flags that cannot matter here */
    char type;
    int skipped = WhiteSpace(c.p, m.end, &ignored, &type);
    c.p += skipped;
    if (c.p == m.end) {
	ParseError(m.parse, QOR_PARSE_MISSING_BRACKET, m.stack.topOpen());
	return MatchStep::FAILED;
    }
    if (type & (TYPE_COMMAND_END | TYPE_CLOSE_BRACK)) {
	if (*c.p++ != ']') {
	    c.phase = BracketCursor::CMD_START;
	    return MatchStep::MORE;
	}
	c.bare = m.stack.pop();
	return m.stack.empty() ? MatchStep::MATCHED : MatchStep::MORE;
    }
    if (c.phase == BracketCursor::AFTER_WORD && skipped == 0) {
	ParseError(m.parse, (c.p[-1] == '"')
		? QOR_PARSE_QUOTE_EXTRA : QOR_PARSE_BRACE_EXTRA, c.p);
	return MatchStep::FAILED;
    }
    c.phase = BracketCursor::AFTER_WORD;
    return StartWord(m, c);
}

enum class TextStop { END, NESTED, FAILED };

/*
 * The text of a bare word, quoted word or array index, up to a byte that
 * ends it (or the end of the text); a "[" or "$name(" inside opens a
 * frame, and the scan resumes in it.
 */
inline TextStop
ScanWordText(BracketMatch &m, BracketCursor &c, FrameStack::Kind kind)
{
    int mask = (kind == FrameStack::BARE) ? kNestedStops
	    : (kind == FrameStack::QUOTE) ? TYPE_QUOTE : TYPE_CLOSE_PAREN;
    const char *p = c.p;
    const char *end = m.end;
    while (p < end) {
	int t = CharType(*p);
	if (t & mask) {
	    break;
	}
	if (!(t & TYPE_SUBS)) {
	    p++;
	    continue;
	}
	switch (*p) {
	case '$': {
	    const char *q = p + 1;
	    if (q == end) {
		p = q;
	    } else if (*q == '{') {
		const char *close = static_cast<const char *>(
			std::memchr(q + 1, '}', end - q - 1));
		if (close == nullptr) {
		    ParseError(m.parse, QOR_PARSE_MISSING_VAR_BRACE, q);
		    return TextStop::FAILED;
		}
		p = close + 1;
	    } else {
		const char *nameEnd = ScanVarName(q, end);
		if (nameEnd < end && *nameEnd == '(') {
		    m.stack.push(nameEnd, FrameStack::INDEX, c.bare);
		    c.bare = false;
		    c.p = nameEnd + 1;
		    return TextStop::NESTED;
		}
		p = nameEnd;	/* a lone "$" just moves on one byte */
	    }
	    break;
	}
	case '[':
	    m.stack.push(p, FrameStack::CMD, c.bare);
	    c.bare = false;
	    c.p = p + 1;
	    c.phase = BracketCursor::CMD_START;
	    return TextStop::NESTED;
	case '\\': {
	    int length = BackslashLength(p, end);
	    if (length > 1 && p[1] == '\n' && kind == FrameStack::BARE) {
		/* The word ends; the whitespace step takes the pair. */
		c.p = p;
		return TextStop::END;
	    }
	    p += length;
	    break;
	}
	default:
	    p++;
	    break;
	}
    }
    c.p = p;
    return TextStop::END;
}

/* After a word's text: a quote or index must be closed; a bare word just ends. */
inline MatchStep
EndWordText(BracketMatch &m, BracketCursor &c, FrameStack::Kind kind)
{
    if (kind == FrameStack::BARE) {
	c.bare = false;
	c.phase = BracketCursor::AFTER_WORD;
	return MatchStep::MORE;
    }
    if (c.p == m.end) {
	ParseError(m.parse, (kind == FrameStack::QUOTE)
		? QOR_PARSE_MISSING_QUOTE : QOR_PARSE_MISSING_PAREN,
		m.stack.topOpen());
	return MatchStep::FAILED;
    }
    c.p++;
    c.bare = m.stack.pop();
    if (kind == FrameStack::QUOTE) {
	c.phase = BracketCursor::AFTER_WORD;
    }
    return MatchStep::MORE;
}

/* Matches the "[" at open; *afterPtr gets the position after its "]". */
int
MatchBracket(Qor_Parse *parse, const char *open, const char *end,
	const char **afterPtr)
{
    BracketMatch m(parse, open, end);
    BracketCursor c{open + 1, BracketCursor::CMD_START, false};
    MatchStep step;
    do {
	if (!c.bare && m.stack.topKind() == FrameStack::CMD) {
	    step = BetweenWords(m, c);
	    continue;
	}
	FrameStack::Kind kind = c.bare ? FrameStack::BARE : m.stack.topKind();
	switch (ScanWordText(m, c, kind)) {
	case TextStop::NESTED:
	    step = MatchStep::MORE;
	    break;
	case TextStop::FAILED:
	    step = MatchStep::FAILED;
	    break;
	case TextStop::END:
	    step = EndWordText(m, c, kind);
	    break;
	}
    } while (step == MatchStep::MORE);
    if (step == MatchStep::FAILED) {
	return QOR_ERROR;
    }
    *afterPtr = c.p;
    return QOR_OK;
}

enum VarHead { VAR_DONE, VAR_INDEX, VAR_ERROR };

/*
 * The "$" reference at start up to its array index, if any: VAR_DONE when
 * the reference is complete (*nextPtr after it), VAR_INDEX when "(" follows
 * the name (variable and name tokens added, *nextPtr after the "(").
 */
VarHead
ParseVarHead(const char *start, const char *end, Qor_Parse *parse,
	const char **nextPtr, int *varTokenPtr)
{
    int varToken = parse->numTokens;
    AddToken(parse, QOR_TOKEN_VARIABLE, start, 0);
    const char *p = start + 1;
    if (p < end && *p == '{') {
	const char *name = p + 1;
	const char *close = static_cast<const char *>(
		std::memchr(name, '}', end - name));
	if (close == nullptr) {
	    ParseError(parse, QOR_PARSE_MISSING_VAR_BRACE, p);
	    return VAR_ERROR;
	}
	AddToken(parse, QOR_TOKEN_TEXT, name, close - name);
	p = close + 1;
    } else {
	const char *nameEnd = ScanVarName(p, end);
	if (nameEnd < end && *nameEnd == '(') {
	    AddToken(parse, QOR_TOKEN_TEXT, p, nameEnd - p);
	    *nextPtr = nameEnd + 1;
	    *varTokenPtr = varToken;
	    return VAR_INDEX;
	}
	if (nameEnd == p) {
	    /* Nothing names a variable: the "$" is literal. */
	    parse->tokenPtr[varToken].type = QOR_TOKEN_TEXT;
	    parse->tokenPtr[varToken].size = 1;
	    *nextPtr = p;
	    return VAR_DONE;
	}
	AddToken(parse, QOR_TOKEN_TEXT, p, nameEnd - p);
	p = nameEnd;
    }
    Qor_Token *varPtr = &parse->tokenPtr[varToken];
    varPtr->size = (int) (p - start);
    varPtr->numComponents = 1;
    *nextPtr = p;
    return VAR_DONE;
}

/* An array index being scanned; indices nest through "$a($b(...))". */
struct IndexFrame {
    int varToken;
    int outerFirstToken;	/* first token of the enclosing scan */
    const char *open;		/* the "(" */
};

/*
 * Token scan; see QorParseTokens. Nested array indices are kept on an
 * explicit stack, not the native one. With oneVar, src is a "$" and the
 * scan ends after that one reference. On failure *failedAtPtr, when given,
 * gets the "$" or "[" that began the failed construct at the outer level.
 */
int
ScanTokens(const char *src, const char *end, int mask, int flags,
	Qor_Parse *parse, const char **failedAtPtr, bool oneVar)
{
    SmallStack<IndexFrame> indices;
    const char *outerDollar = nullptr;	/* "$" of the outermost index */
    int firstToken = parse->numTokens;
    int curMask = mask;
    int curFlags = flags;
    const char *p = src;

    auto fail = [&](const char *at) {
	if (failedAtPtr) {
	    *failedAtPtr = indices.empty() ? at : outerDollar;
	}
	return QOR_ERROR;
    };
    auto enterIndex = [&](const char *dollar, int varToken) {
	if (indices.empty()) {
	    outerDollar = dollar;
	}
	indices.push(IndexFrame{varToken, firstToken, p - 1});
	firstToken = parse->numTokens;
	curMask = TYPE_CLOSE_PAREN;
	curFlags = QOR_SUBST_ALL;
    };

    if (oneVar) {
	int varToken = 0;
	switch (ParseVarHead(src, end, parse, &p, &varToken)) {
	case VAR_ERROR:
	    return QOR_ERROR;
	case VAR_DONE:
	    parse->term = p;
	    return QOR_OK;
	case VAR_INDEX:
	    enterIndex(src, varToken);
	    break;
	}
    }
    for (;;) {
	if (p == end || (CharType(*p) & curMask)) {
	    if (parse->numTokens == firstToken) {
		AddToken(parse, QOR_TOKEN_TEXT, p, 0);
	    }
	    if (indices.empty()) {
		break;
	    }
	    if (p == end) {
		ParseError(parse, QOR_PARSE_MISSING_PAREN, indices.top().open);
		return fail(nullptr);
	    }
	    /* The ")" closing the innermost index. */
	    IndexFrame frame = indices.top();
	    indices.pop();
	    p++;
	    Qor_Token *varPtr = &parse->tokenPtr[frame.varToken];
	    varPtr->size = (int) (p - varPtr->start);
	    varPtr->numComponents = parse->numTokens - frame.varToken - 1;
	    firstToken = frame.outerFirstToken;
	    if (indices.empty()) {
		if (oneVar) {
		    parse->term = p;
		    return QOR_OK;
		}
		curMask = mask;
		curFlags = flags;
	    }
	    continue;
	}
	int type = CharType(*p);
	if (!(type & TYPE_SUBS)) {
	    const char *run = p;
	    int stops = curMask | TYPE_SUBS;
	    do {
		p++;
	    } while (p < end && !(CharType(*p) & stops));
	    AddToken(parse, QOR_TOKEN_TEXT, run, p - run);
	    continue;
	}
	switch (*p) {
	case '$': {
	    if (!(curFlags & QOR_SUBST_VARIABLES)) {
		AddToken(parse, QOR_TOKEN_TEXT, p, 1);
		p++;
		break;
	    }
	    const char *dollar = p;
	    int varToken = 0;
	    VarHead head = ParseVarHead(dollar, end, parse, &p, &varToken);
	    if (head == VAR_ERROR) {
		return fail(dollar);
	    }
	    if (head == VAR_INDEX) {
		enterIndex(dollar, varToken);
	    }
	    break;
	}
	case '[': {
	    if (!(curFlags & QOR_SUBST_COMMANDS)) {
		AddToken(parse, QOR_TOKEN_TEXT, p, 1);
		p++;
		break;
	    }
	    const char *after = nullptr;
	    if (MatchBracket(parse, p, end, &after) != QOR_OK) {
		return fail(p);
	    }
	    AddToken(parse, QOR_TOKEN_COMMAND, p, after - p);
	    p = after;
	    break;
	}
	case '\\': {
	    if (!(curFlags & QOR_SUBST_BACKSLASHES)) {
		AddToken(parse, QOR_TOKEN_TEXT, p, 1);
		p++;
		break;
	    }
	    int length = BackslashLength(p, end);
	    if (length == 1) {
		AddToken(parse, QOR_TOKEN_TEXT, p, 1);
		p++;
		break;
	    }
	    if (p[1] == '\n') {
		if (p + 2 == end) {
		    parse->incomplete = 1;
		}
		if (curMask & TYPE_SPACE) {
		    /* A bare word ends at a backslash-newline. */
		    if (parse->numTokens == firstToken) {
			AddToken(parse, QOR_TOKEN_TEXT, p, 0);
		    }
		    parse->term = p;
		    return QOR_OK;
		}
	    }
	    AddToken(parse, QOR_TOKEN_BS, p, length);
	    p += length;
	    break;
	}
	case '\0':
	    AddToken(parse, QOR_TOKEN_TEXT, p, 1);
	    p++;
	    break;
	default:
	    Qor_Panic("ParseTokens encountered unknown character");
	}
    }
    parse->term = p;
    return QOR_OK;
}

int
ParseTokens(const char *src, const char *end, int mask, int flags,
	Qor_Parse *parse, const char **failedAtPtr = nullptr)
{
    return ScanTokens(src, end, mask, flags, parse, failedAtPtr, false);
}

/* The "$" reference at start; tokens appended, errors recorded. */
int
ParseVarName(const char *start, const char *end, Qor_Parse *parse)
{
    return ScanTokens(start, end, 0, QOR_SUBST_ALL, parse, nullptr, true);
}

int
ParseQuoted(const char *start, const char *end, Qor_Parse *parse,
	const char **termPtr)
{
    if (ParseTokens(start + 1, end, TYPE_QUOTE, QOR_SUBST_ALL, parse)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    if (parse->term == end) {
	return ParseError(parse, QOR_PARSE_MISSING_QUOTE, start);
    }
    *termPtr = parse->term + 1;
    return QOR_OK;
}

inline bool
IsListSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/*
 * A "{*}" word whose parts are all literal text is split now, so the
 * evaluator and compiler see plain words. Anything that needs work at run
 * time (substitutions, backslashes in elements, a malformed list) stays an
 * expansion word.
 */
void
ExpandLiteralWord(Qor_Parse *parse, int wordToken)
{
    Qor_Token *wordPtr = &parse->tokenPtr[wordToken];
    wordPtr->type = QOR_TOKEN_EXPAND_WORD;
    int last = wordToken + wordPtr->numComponents;
    for (int i = wordToken + 1; i <= last; i++) {
	if (parse->tokenPtr[i].type != QOR_TOKEN_TEXT) {
	    return;
	}
    }
    const char *text = parse->tokenPtr[wordToken + 1].start;
    const char *end = parse->tokenPtr[last].start + parse->tokenPtr[last].size;

    int count = 0;
    for (const char *p = text; p < end; ) {
	const char *elem;
	const char *next;
	int size;
	int literal;
	if (QorFindElement(nullptr, p, (int) (end - p), &elem, &next, &size,
		&literal) != QOR_OK) {
	    return;
	}
	if (elem == end) {
	    break;
	}
	if (!literal) {
	    return;
	}
	count++;
	p = next;
    }

    parse->numTokens = wordToken;
    parse->numWords += count - 1;
    if (count == 0) {
	return;
    }
    if (parse->numTokens + 2 * count > parse->tokensAvailable) {
	QorGrowParseTokenArray(parse, 2 * count);
    }
    for (const char *p = text; count > 0; count--) {
	const char *elem;
	const char *next;
	int size;
	int literal;
	QorFindElement(nullptr, p, (int) (end - p), &elem, &next, &size,
		&literal);
	const char *first = p;
	while (first < elem && IsListSpace(*first)) {
	    first++;
	}
	/* A braced or quoted element: the word keeps its delimiters. */
	int delims = (first < elem) ? 1 : 0;
	AddToken(parse, QOR_TOKEN_SIMPLE_WORD, elem - delims, size + 2 * delims);
	parse->tokenPtr[parse->numTokens - 1].numComponents = 1;
	AddToken(parse, QOR_TOKEN_TEXT, elem, size);
	p = next;
    }
}

/* One word at p by its first byte; *endPtr gets the byte after it. */
int
ParseWord(Qor_Parse *parse, const char *p, const char *end, int stops,
	const char **endPtr, bool *expandPtr)
{
    bool mayExpand = true;
    for (;;) {
	if (*p == '"') {
	    return ParseQuoted(p, end, parse, endPtr);
	}
	if (*p != '{') {
	    if (ParseTokens(p, end, stops, QOR_SUBST_ALL, parse) != QOR_OK) {
		return QOR_ERROR;
	    }
	    *endPtr = parse->term;
	    return QOR_OK;
	}
	int firstToken = parse->numTokens;
	const char *after = nullptr;
	if (ScanBraces<true>(parse, p, end, &after) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Token *tokPtr = &parse->tokenPtr[firstToken];
	if (mayExpand && parse->numTokens == firstToken + 1
		&& tokPtr->type == QOR_TOKEN_TEXT && tokPtr->size == 1
		&& *tokPtr->start == '*' && after < end
		&& !(CharType(*after) & TYPE_SPACE)
		&& *after != '\n' && *after != ';') {
	    parse->numTokens = firstToken;
	    *expandPtr = true;
	    mayExpand = false;
	    p = after;
	    continue;
	}
	*endPtr = after;
	return QOR_OK;
    }
}

int
ParseCommand(Qor_Parse *parse, const char *start, const char *end,
	bool nested)
{
    int terminators = nested ? (TYPE_COMMAND_END | TYPE_CLOSE_BRACK)
	    : TYPE_COMMAND_END;
    int stops = terminators | TYPE_SPACE;
    char type;

    const char *p = SkipComments(start, end, parse, true);
    if (nested && p == end) {
	/* A nested command must still find its "]". */
	parse->incomplete = 1;
    }
    parse->commandStart = p;
    for (;;) {
	p += WhiteSpace(p, end, &parse->incomplete, &type);
	if (p == end) {
	    parse->term = end;
	    break;
	}
	if (type & terminators) {
	    parse->term = p++;
	    break;
	}

	int wordToken = parse->numTokens;
	AddToken(parse, QOR_TOKEN_WORD, p, 0);
	parse->numWords++;
	const char *wordStart = p;
	bool expand = false;
	if (ParseWord(parse, p, end, stops, &p, &expand) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Token *wordPtr = &parse->tokenPtr[wordToken];
	wordPtr->size = (int) (p - wordStart);
	wordPtr->numComponents = parse->numTokens - wordToken - 1;
	if (expand) {
	    ExpandLiteralWord(parse, wordToken);
	} else if (wordPtr->numComponents == 1
		&& wordPtr[1].type == QOR_TOKEN_TEXT) {
	    wordPtr->type = QOR_TOKEN_SIMPLE_WORD;
	}

	int skipped = WhiteSpace(p, end, &parse->incomplete, &type);
	p += skipped;
	if (skipped) {
	    continue;
	}
	if (p == end) {
	    parse->term = end;
	    break;
	}
	if (type & terminators) {
	    parse->term = p++;
	    break;
	}
	return ParseError(parse, (p[-1] == '"')
		? QOR_PARSE_QUOTE_EXTRA : QOR_PARSE_BRACE_EXTRA, p);
    }
    parse->commandSize = (int) (p - parse->commandStart);
    return QOR_OK;
}

/* Entry checks shared by the public parse functions. */
inline bool
NullText(Qor_Interp *interp, const char *start, int numBytes)
{
    if (start == nullptr && numBytes != 0) {
	if (interp) {
	    Qor_SetObjResult(interp,
		    Qor_NewStringObj("can't parse a NULL pointer", -1));
	}
	return true;
    }
    return false;
}

inline int
TextLength(const char *start, int numBytes)
{
    return (numBytes < 0) ? (int) std::strlen(start) : numBytes;
}

/* Appending parses report to the given interpreter, not the record's. */
class InterpSwap {
public:
    InterpSwap(Qor_Parse *p, Qor_Interp *interp) : parse(p), saved(p->interp) {
	p->interp = interp;
    }
    ~InterpSwap() { parse->interp = saved; }
    InterpSwap(const InterpSwap &) = delete;
    InterpSwap &operator=(const InterpSwap &) = delete;
private:
    Qor_Parse *parse;
    Qor_Interp *saved;
};

int
CommandComplete(const char *script, int numBytes)
{
    Qor_Parse parse;
    const char *p = script;
    const char *end = script + numBytes;
    do {
	if (Qor_ParseCommand(nullptr, p, (int) (end - p), 0, &parse)
		!= QOR_OK) {
	    break;
	}
	p = parse.commandStart + parse.commandSize;
	Qor_FreeParse(&parse);
    } while (p < end);
    return !parse.incomplete;
}

} // namespace

QOR_INTERNAL void
QorGrowParseTokenArray(Qor_Parse *parse, int count)
{
    int64_t needed = (int64_t) parse->numTokens + count;
    if (needed <= parse->tokensAvailable) {
	return;
    }
    if (needed > kMaxTokens) {
	Qor_Panic("max # of tokens for a Qor parse (%d) exceeded", kMaxTokens);
    }
    Qor_Token *old = (parse->tokenPtr == parse->staticTokens)
	    ? nullptr : parse->tokenPtr;
    int64_t capacity = std::min<int64_t>(2 * needed, kMaxTokens);
    Qor_Token *newPtr = static_cast<Qor_Token *>(Qor_AttemptRealloc(old,
	    (unsigned) (capacity * sizeof(Qor_Token))));
    if (newPtr == nullptr) {
	capacity = std::min<int64_t>(needed + count + 64, kMaxTokens);
	newPtr = static_cast<Qor_Token *>(Qor_Realloc(old,
		(unsigned) (capacity * sizeof(Qor_Token))));
    }
    if (old == nullptr) {
	std::memcpy(newPtr, parse->staticTokens,
		(size_t) parse->numTokens * sizeof(Qor_Token));
    }
    parse->tokenPtr = newPtr;
    parse->tokensAvailable = (int) capacity;
}

QOR_INTERNAL void
QorParseInit(Qor_Interp *interp, const char *start, int numBytes,
	Qor_Parse *parse)
{
    if (numBytes < 0) {
	numBytes = start ? (int) std::strlen(start) : 0;
    }
    parse->commentStart = nullptr;
    parse->commentSize = 0;
    parse->commandStart = nullptr;
    parse->commandSize = 0;
    parse->numWords = 0;
    parse->tokenPtr = parse->staticTokens;
    parse->numTokens = 0;
    parse->tokensAvailable = QOR_PARSE_STATIC_TOKENS;
    parse->errorType = QOR_PARSE_SUCCESS;
    parse->string = start;
    parse->end = start + numBytes;
    parse->term = parse->end;
    parse->interp = interp;
    parse->incomplete = 0;
}

QOR_INTERNAL int
QorParseTokens(const char *src, int numBytes, int mask, int flags,
	Qor_Parse *parse)
{
    return ParseTokens(src, src + numBytes, mask, flags, parse);
}

QOR_INTERNAL int
QorSubstParse(Qor_Interp *interp, const char *text, int numBytes, int flags,
	Qor_Parse *parse, Qor_Obj **savedErrorPtr)
{
    numBytes = TextLength(text, numBytes);
    *savedErrorPtr = nullptr;
    QorParseInit(interp, text, numBytes, parse);
    const char *end = text + numBytes;
    const char *failedAt = nullptr;
    if (ParseTokens(text, end, 0, flags, parse, &failedAt) == QOR_OK) {
	return QOR_OK;
    }
    int errorType = parse->errorType;
    int incomplete = parse->incomplete;
    if (interp) {
	*savedErrorPtr = Qor_GetObjResult(interp);
	Qor_IncrRefCount(*savedErrorPtr);
	Qor_ResetResult(interp);
    }

    /*
     * Keep what precedes the error by rescanning, each time only up to
     * the last failure's position. Every rescan that stops inside the
     * failed construct fails again, at an opener further out, until the
     * one that stops at the construct's own opener ("[", the "(" of an
     * index, the "{" of "${") succeeds; start there, so deeply nested
     * errors do not cost one scan per level. The loop stays for safety.
     */
    const char *errorAt = parse->term;
    if (failedAt != nullptr && failedAt < errorAt) {
	if (*failedAt == '[') {
	    errorAt = failedAt;
	} else if (failedAt[1] == '{') {
	    errorAt = failedAt + 1;
	} else {
	    errorAt = std::min(errorAt, ScanVarName(failedAt + 1, end));
	}
    }
    for (;;) {
	Qor_FreeParse(parse);
	QorParseInit(nullptr, text, (int) (errorAt - text), parse);
	if (ParseTokens(text, errorAt, 0, flags, parse) == QOR_OK) {
	    break;
	}
	errorAt = parse->term;
    }
    parse->interp = interp;
    parse->errorType = errorType;
    parse->incomplete = incomplete;

    switch (*errorAt) {
    case '(': {
	if (errorAt > text && errorAt[-1] == '$') {
	    break;
	}
	/* A failed array index: the scan took the name for a scalar. */
	int n = parse->numTokens;
	if (n < 2 || parse->tokenPtr[n - 2].type != QOR_TOKEN_VARIABLE
		|| parse->tokenPtr[n - 1].type != QOR_TOKEN_TEXT) {
	    Qor_Panic("QorSubstParse: programming error");
	}
	parse->numTokens -= 2;
	break;
    }
    case '[': {
	/*
	 * Keep the complete commands of an unclosed bracket. Only a command
	 * that reached its terminator counts: the token's last byte stands
	 * where the "]" would be, so a command cut off by the end of the
	 * text would be run without its last byte.
	 */
	const char *p = errorAt + 1;
	const char *last = nullptr;
	while (p < end) {
	    Qor_Parse nested;
	    if (Qor_ParseCommand(nullptr, p, (int) (end - p), 1, &nested)
		    != QOR_OK) {
		break;
	    }
	    Qor_FreeParse(&nested);
	    if (nested.term >= end) {
		break;
	    }
	    p = nested.term + 1;
	    last = p;
	}
	if (last) {
	    AddToken(parse, QOR_TOKEN_COMMAND, errorAt, last - errorAt);
	}
	break;
    }
    case '{':
	break;
    default:
	Qor_Panic("bad parse in QorSubstParse: %c", *errorAt);
    }
    return QOR_ERROR;
}

QOR_INTERNAL int
QorObjCommandComplete(Qor_Obj *objPtr)
{
    int length;
    const char *script = Qor_GetStringFromObj(objPtr, &length);
    return CommandComplete(script, length);
}

QOR_INTERNAL int
QorIsLocalScalar(const char *name, int length)
{
    if (length == 0) {
	return 1;
    }
    bool hasOpen = false;
    for (int i = 0; i < length; i++) {
	int type = CharType(name[i]);
	if (type != TYPE_NORMAL && type != TYPE_COMMAND_END) {
	    return 0;
	}
	if (name[i] == ':' && i + 1 < length && name[i + 1] == ':') {
	    return 0;
	}
	if (name[i] == '(') {
	    hasOpen = true;
	}
    }
    return !(hasOpen && name[length - 1] == ')');
}

extern "C" {

QOR_API int
Qor_ParseCommand(Qor_Interp *interp, const char *start, int numBytes,
	int nested, Qor_Parse *parse)
{
    if (NullText(interp, start, numBytes)) {
	QorParseInit(interp, nullptr, 0, parse);
	return QOR_ERROR;
    }
    numBytes = TextLength(start, numBytes);
    QorParseInit(interp, start, numBytes, parse);
    parse->commandStart = start;
    if (ParseCommand(parse, start, parse->end, nested != 0) != QOR_OK) {
	Qor_FreeParse(parse);
	parse->commandSize = (int) (parse->end - parse->commandStart);
	return QOR_ERROR;
    }
    return QOR_OK;
}

QOR_API int
Qor_ParseVarName(Qor_Interp *interp, const char *start, int numBytes,
	Qor_Parse *parse, int append)
{
    if (NullText(interp, start, numBytes)) {
	return QOR_ERROR;
    }
    numBytes = TextLength(start, numBytes);
    if (!append) {
	QorParseInit(interp, start, numBytes, parse);
    }
    if (numBytes == 0 || *start != '$') {
	return QOR_ERROR;
    }
    InterpSwap swap(parse, interp);
    if (ParseVarName(start, start + numBytes, parse) != QOR_OK) {
	Qor_FreeParse(parse);
	return QOR_ERROR;
    }
    return QOR_OK;
}

QOR_API int
Qor_ParseBraces(Qor_Interp *interp, const char *start, int numBytes,
	Qor_Parse *parse, int append, const char **termPtr)
{
    if (NullText(interp, start, numBytes)) {
	return QOR_ERROR;
    }
    numBytes = TextLength(start, numBytes);
    if (!append) {
	QorParseInit(interp, start, numBytes, parse);
    }
    if (numBytes == 0 || *start != '{') {
	return QOR_ERROR;
    }
    InterpSwap swap(parse, interp);
    const char *after = nullptr;
    if (ScanBraces<true>(parse, start, start + numBytes, &after) != QOR_OK) {
	Qor_FreeParse(parse);
	return QOR_ERROR;
    }
    if (termPtr) {
	*termPtr = after;
    }
    return QOR_OK;
}

QOR_API int
Qor_ParseQuotedString(Qor_Interp *interp, const char *start, int numBytes,
	Qor_Parse *parse, int append, const char **termPtr)
{
    if (NullText(interp, start, numBytes)) {
	return QOR_ERROR;
    }
    numBytes = TextLength(start, numBytes);
    if (!append) {
	QorParseInit(interp, start, numBytes, parse);
    }
    if (numBytes == 0 || *start != '"') {
	return QOR_ERROR;
    }
    InterpSwap swap(parse, interp);
    const char *after = nullptr;
    if (ParseQuoted(start, start + numBytes, parse, &after) != QOR_OK) {
	Qor_FreeParse(parse);
	return QOR_ERROR;
    }
    if (termPtr) {
	*termPtr = after;
    }
    return QOR_OK;
}

QOR_API const char *
Qor_ParseVar(Qor_Interp *interp, const char *start, const char **termPtr)
{
    Qor_Parse parse;
    if (Qor_ParseVarName(interp, start, -1, &parse, 0) != QOR_OK) {
	return nullptr;
    }
    const Qor_Token *varPtr = parse.tokenPtr;
    if (termPtr) {
	*termPtr = start + varPtr->size;
    }
    if (varPtr->type != QOR_TOKEN_VARIABLE) {
	Qor_FreeParse(&parse);
	return "$";
    }
    Qor_Obj *valuePtr = Qor_EvalTokens(interp, parse.tokenPtr, parse.numTokens);
    Qor_FreeParse(&parse);
    if (valuePtr == nullptr) {
	return nullptr;
    }
    /* The interpreter's result keeps the returned text alive. */
    Qor_SetObjResult(interp, valuePtr);
    Qor_DecrRefCount(valuePtr);
    return Qor_GetString(valuePtr);
}

QOR_API void
Qor_FreeParse(Qor_Parse *parse)
{
    if (parse->tokenPtr != parse->staticTokens) {
	Qor_Free(parse->tokenPtr);
	parse->tokenPtr = parse->staticTokens;
    }
    parse->tokensAvailable = QOR_PARSE_STATIC_TOKENS;
    parse->numTokens = 0;
}

QOR_API int
Qor_CommandComplete(const char *script)
{
    if (script == nullptr) {
	return 1;
    }
    return CommandComplete(script, (int) std::strlen(script));
}

QOR_API int
Qor_UtfBackslash(const char *src, int *readPtr, char *dst)
{
    /* Decoding stops at the NUL, so no length is needed. */
    return QorParseBackslash(src, INT_MAX, readPtr, dst);
}

QOR_API char
Qor_Backslash(const char *src, int *readPtr)
{
    int ch;
    int count = DecodeBackslash(src, INT_MAX, &ch);
    if (readPtr) {
	*readPtr = count;
    }
    if (ch > 0xFFFF) {
	ch = 0xFFFD;
    }
    return (char) (unsigned char) (ch & 0xFF);
}

} // extern "C"
