/*
 * qorEncodingConvert.cc --
 *
 *	The conversion procedures of the built-in, table and escape
 *	encodings, and the public conversion calls on top of them. The
 *	registry (qorEncoding.cc) owns the records; qorEncodingFile.cc builds
 *	the tables these procedures read. Runs of ASCII and of text that is
 *	already in the internal form are copied in bulk; everything else goes
 *	one character at a time.
 */

#include "qorEncInt.h"
#include "qorEnc.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#   include <immintrin.h>
#endif

namespace {

using namespace qorenc;

/*
 * ------------------------------------------------------------------------
 * Bulk runs.
 * ------------------------------------------------------------------------
 */

/*
 * Copies the leading run of bytes 0x01-0x7F of src[0, n) to dst and returns
 * its length. dst must have room for n bytes.
 */
template <bool withNul = false>
inline size_t CopyAscii(char *dst, const unsigned char *src, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
	// The whole block is stored; bytes after a stop are rewritten later.
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
	int stop = _mm_movemask_epi8(v);
	if (!withNul) {
	    stop |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
	}
	if (stop != 0) {
	    return i + (size_t) __builtin_ctz((unsigned) stop);
	}
    }
#endif
    for (; i < n && (withNul ? src[i] < 0x80u : src[i] - 1u < 0x7Fu); i++) {
	dst[i] = (char) src[i];
    }
    return i;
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
 * UTF-8 and the 16-bit form.
 * ------------------------------------------------------------------------
 */

/*
 * External UTF-8 to the internal form and back: re-encodes, so the output
 * is well formed. Text that QorUtfIdentityPrefix accepts converts to itself
 * and is copied as it is.
 */
int UtfToUtfProc(const char *srcIn, int srcLen, int flags, char *dst, int dstLen,
	int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr, bool toInternal)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int numChars = 0;
    int result = CONV_OK;
    const bool atEnd = (flags & CONV_END) != 0;
    const bool strict = (flags & CONV_STOP_ON_ERROR) != 0;
    while (src < srcEnd) {
	if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	// A character may start wherever QOR_UTF_MAX bytes of room are left.
	int chars;
	int n = QorUtfIdentityPrefix(src, (int) (srcEnd - src),
		(int) (dstEnd - dst) - QOR_UTF_MAX, &chars);
	if (n > 0) {
	    std::memcpy(dst, src, (size_t) n);
	    src += n;
	    dst += n;
	    numChars += chars;
	    continue;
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

/*
 * ------------------------------------------------------------------------
 * Table encodings. One pair of loops serves the table procedures and the
 * sub-tables of escape encodings: each converts a run with one table and
 * stops where the escape layer has to decide.
 * ------------------------------------------------------------------------
 */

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

/* Position of a conversion in progress. */
struct Cursor {
    const unsigned char *src, *srcEnd;
    char *dst, *dstEnd;
    int numChars = 0;
};

/*
 * External bytes to the internal form with table t, until the input ends
 * (CONV_OK), a byte marked in `stop` comes (CONV_OK, at that byte; stop may
 * be null) or an error code.
 */
int TableRunToUtf(const TableEncodingData *t, const char *stop, int flags,
	Cursor &c)
{
    const bool ascii = t->asciiIn && stop == nullptr;
    while (c.src < c.srcEnd) {
	if (c.dstEnd - c.dst < QOR_UTF_MAX) {
	    return CONV_NOSPACE;
	}
	if (ascii) {
	    size_t room = (size_t) (c.dstEnd - c.dst) - (QOR_UTF_MAX - 1);
	    size_t n = CopyAscii(c.dst, c.src,
		    std::min((size_t) (c.srcEnd - c.src), room));
	    c.src += n;
	    c.dst += n;
	    c.numChars += (int) n;
	    if (c.src == c.srcEnd || c.dstEnd - c.dst < QOR_UTF_MAX) {
		continue;
	    }
	}
	if (stop != nullptr && stop[*c.src]) {
	    return CONV_OK;
	}
	unsigned ch;
	int badLen;
	int len = TableDecode(t, c.src, c.srcEnd, flags, &ch, &badLen);
	if (len == 0) {
	    return CONV_MULTIBYTE;
	}
	if (len < 0) {
	    c.src += badLen;
	    return CONV_SYNTAX;
	}
	c.src += len;
	c.dst += Encode(ch, c.dst);
	c.numChars++;
    }
    return CONV_OK;
}

/* Writes one external code of table t; false when it does not fit. */
inline bool PutCode(const TableEncodingData *t, unsigned code, Cursor &c)
{
    if (t->prefixBytes[(code >> 8) & 0xFF]) {
	if (c.dstEnd - c.dst < 2) {
	    return false;
	}
	c.dst[0] = (char) (code >> 8);
	c.dst[1] = (char) code;
	c.dst += 2;
    } else {
	if (c.dst >= c.dstEnd) {
	    return false;
	}
	*c.dst++ = (char) code;
    }
    return true;
}

/*
 * The internal form to external bytes with table t, until the input ends
 * (CONV_OK) or an error code. An unmapped character gets the fallback, or,
 * with stopUnmapped, ends the run (CONV_OK, at that character, *unmappedPtr
 * set) so that the escape layer may switch tables.
 */
int TableRunFromUtf(const TableEncodingData *t, bool stopUnmapped, int flags,
	Cursor &c, bool *unmappedPtr)
{
    while (c.src < c.srcEnd) {
	if (c.dst >= c.dstEnd) {
	    return CONV_NOSPACE;
	}
	if (t->asciiOut) {
	    size_t n = CopyAscii(c.dst, c.src, std::min(
		    (size_t) (c.srcEnd - c.src), (size_t) (c.dstEnd - c.dst)));
	    c.src += n;
	    c.dst += n;
	    c.numChars += (int) n;
	    if (c.src == c.srcEnd || c.dst >= c.dstEnd) {
		continue;
	    }
	}
	unsigned ch;
	int len;
	if (*c.src < 0xC0) {
	    ch = *c.src;
	    len = 1;
	} else {
	    if (c.srcEnd - c.src < QOR_UTF_MAX && !(flags & CONV_END)
		    && !CharComplete(c.src, c.srcEnd)) {
		return CONV_MULTIBYTE;
	    }
	    len = Decode(c.src, c.srcEnd, &ch);
	}
	unsigned code = t->fromUnicode[ch >> 8][ch & 0xFF];
	if (code == 0 && ch != 0) {
	    if (stopUnmapped) {
		*unmappedPtr = true;
		return CONV_OK;
	    }
	    if (flags & CONV_STOP_ON_ERROR) {
		return CONV_UNKNOWN;
	    }
	    code = (unsigned) t->fallback;
	}
	if (!PutCode(t, code, c)) {
	    return CONV_NOSPACE;
	}
	c.src += len;
	c.numChars++;
    }
    return CONV_OK;
}

inline const TableEncodingData *SubTable(const EscapeEncodingData *e, int i)
{
    return static_cast<const TableEncodingData *>(
	    e->subTables[i].encoding->clientData);
}


#if defined(__x86_64__)
/*
 * The identity-prefix test on 32-byte blocks with AVX2: the table-lookup
 * UTF-8 check (three nibble lookups on each byte and the one before it,
 * plus the bytes two back that demand a second continuation), narrowed to
 * the internal form by also refusing NUL and F0-FF.
 */
struct Avx2Check {
    __m256i byte1High, byte1Low, byte2High;

    __attribute__((target("avx2"))) Avx2Check()
    {
	/*
	 * Without four-byte sequences in the internal form, the bits that
	 * would sort them out instead mark any F0-FF lead and NUL as the byte
	 * before another: the checks of the byte itself fold into the three
	 * lookups. Such a byte last in the text is taken back at the end.
	 */
	constexpr char TOO_SHORT = 1 << 0, TOO_LONG = 1 << 1, OVERLONG_3 = 1 << 2,
		BAD_LEAD = 1 << 3, SURROGATE = 1 << 4, OVERLONG_2 = 1 << 5,
		NUL = 1 << 6;
	constexpr char TWO_CONTS = (char) (1 << 7);
	constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
	constexpr char ANY = BAD_LEAD | NUL;	// whatever follows
	byte1High = _mm256_setr_epi8(
		TOO_LONG | NUL, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
		TOO_LONG, TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
		TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
		BAD_LEAD,
		TOO_LONG | NUL, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
		TOO_LONG, TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
		TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
		BAD_LEAD);
	constexpr char L = CARRY | BAD_LEAD;
	byte1Low = _mm256_setr_epi8(
		L | OVERLONG_3 | OVERLONG_2 | NUL, L | OVERLONG_2,
		L, L, L, L, L, L, L, L, L, L, L, L | SURROGATE, L, L,
		L | OVERLONG_3 | OVERLONG_2 | NUL, L | OVERLONG_2,
		L, L, L, L, L, L, L, L, L, L, L, L | SURROGATE, L, L);
	constexpr char C8 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | ANY;
	constexpr char CA = TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | ANY;
	constexpr char S = TOO_SHORT | ANY;
	byte2High = _mm256_setr_epi8(
		S, S, S, S, S, S, S, S, C8, C8, CA, CA, S, S, S, S,
		S, S, S, S, S, S, S, S, C8, C8, CA, CA, S, S, S, S);
    }

    // Bytes of block v, after block prev, that break the rule (non-zero).
    __attribute__((target("avx2"))) __m256i
    Errors(__m256i v, __m256i prev) const
    {
	const __m256i nibble = _mm256_set1_epi8(0x0F);
	__m256i carried = _mm256_permute2x128_si256(prev, v, 0x21);
	__m256i prev1 = _mm256_alignr_epi8(v, carried, 15);
	__m256i prev2 = _mm256_alignr_epi8(v, carried, 14);
	__m256i sc = _mm256_and_si256(_mm256_and_si256(
		_mm256_shuffle_epi8(byte1High,
		    _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
		_mm256_shuffle_epi8(byte1Low, _mm256_and_si256(prev1, nibble))),
		_mm256_shuffle_epi8(byte2High,
		    _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
	__m256i third = _mm256_and_si256(_mm256_subs_epu8(prev2,
		_mm256_set1_epi8((char) (0xE0 - 0x80))), _mm256_set1_epi8((char) 0x80));
	return _mm256_xor_si256(third, sc);
    }

    __attribute__((target("avx2"))) bool
    Fails(__m256i v, __m256i prev) const
    {
	__m256i err = Errors(v, prev);
	return !_mm256_testz_si256(err, err);
    }

    // Non-zero when block v leaves a character open at its end (a lead
    // byte last, or a three-byte lead last but one) or ends in NUL. (FF
    // elsewhere matches too, but such a block has failed already.)
    __attribute__((target("avx2"))) static __m256i
    Pending(__m256i v)
    {
	const __m256i limit = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1,
		-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
		-1, -1, -1, -1, -1, -1, (char) 0xDF, (char) 0xBF);
	const __m256i nulLast = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1,
		-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
		-1, -1, -1, -1, -1, -1, -1, 0);
	return _mm256_or_si256(_mm256_subs_epu8(v, limit),
		_mm256_cmpeq_epi8(v, nulLast));
    }

    // Two ASCII blocks after a block that left nothing open: only NUL is
    // refused (non-zero).
    __attribute__((target("avx2"))) static __m256i
    AsciiErrors(__m256i v0, __m256i v1, __m256i pending)
    {
	return _mm256_or_si256(pending, _mm256_cmpeq_epi8(
		_mm256_min_epu8(v0, v1), _mm256_setzero_si256()));
    }

    __attribute__((target("avx2"))) static bool
    Ascii(__m256i v0, __m256i v1)
    {
	return _mm256_movemask_epi8(_mm256_or_si256(v0, v1)) == 0;
    }

    // Characters start at every byte but the continuations 80-BF.
    __attribute__((target("avx2"))) static int
    Starts(__m256i v)
    {
	return __builtin_popcount((unsigned) _mm256_movemask_epi8(
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-65))));
    }

    // Bytes at the end of the last block to take back: a character left
    // open, or a NUL (whose own test is the byte after it).
    __attribute__((target("avx2"))) static int
    OpenAtEnd(__m256i v)
    {
	unsigned lead2 = (unsigned) _mm256_movemask_epi8(
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-65)));
	unsigned lead3 = (unsigned) _mm256_movemask_epi8(
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-33)));
	unsigned nul = (unsigned) _mm256_movemask_epi8(
		_mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
	// Leads are negative as signed bytes; ASCII is not a lead.
	unsigned neg = (unsigned) _mm256_movemask_epi8(v);
	return ((lead2 & neg) | nul) >> 31 ? 1 : ((lead3 & neg) >> 30) & 1 ? 2 : 0;
    }
};

/*
 * Returns how far whole blocks are valid, never leaving a character open
 * at the end; *charsPtr gets their characters. The blocks run two at a
 * time: two ASCII blocks (most text) after a block that leaves nothing
 * open need no more than a NUL test. One branch per 64 bytes stays
 * predictable where a branch per 32 bytes of mixed text would not. The
 * last blocks go one at a time.
 */
__attribute__((target("avx2"))) int
IdentityBlocksAvx2(const unsigned char *src, int limit, int *charsPtr)
{
    static const Avx2Check check;
    // Before the text: as if ASCII (NUL would count as a bad byte).
    __m256i prev = _mm256_set1_epi8(' '), pending = _mm256_setzero_si256();
    int i = 0, chars = 0;
    while (i + 64 <= limit) {
	__m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
	__m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
	__m256i err;
	int n;
	if (Avx2Check::Ascii(v0, v1)) {
	    err = Avx2Check::AsciiErrors(v0, v1, pending);
	    n = 64;
	} else {
	    err = _mm256_or_si256(check.Errors(v0, prev), check.Errors(v1, v0));
	    n = Avx2Check::Starts(v0) + Avx2Check::Starts(v1);
	}
	if (!_mm256_testz_si256(err, err)) {
	    break;
	}
	pending = Avx2Check::Pending(v1);
	chars += n;
	prev = v1;
	i += 64;
    }
    while (i + 32 <= limit) {
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
	if (check.Fails(v, prev)) {
	    break;
	}
	chars += Avx2Check::Starts(v);
	prev = v;
	i += 32;
    }
    if (i > 0) {
	// A character still open at the end of the last block goes back.
	int open = Avx2Check::OpenAtEnd(prev);
	if (open != 0) {
	    i -= open;
	    chars--;
	}
    }
    *charsPtr = chars;
    return i;
}

/*
 * Block s[0, 32) (v) to out with the CRs of its CR LF pairs dropped (auto
 * mode: the other CRs made LF), one move per run: on these processors the
 * branches cost less than the blends or stores of a branch-free form.
 * Returns the new end of the output; *dropPtr gets the bytes dropped.
 * Reads s[0, 64); out must lie at least 32 bytes before s.
 */
template <bool autoMode>
__attribute__((target("avx2"))) inline char *
SqueezeBlock(const char *s, __m256i v, char *out, int *dropPtr)
{
    const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 1));
    unsigned crMask = (unsigned) _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr));
    unsigned drop = crMask
	    & (unsigned) _mm256_movemask_epi8(_mm256_cmpeq_epi8(next, lf));
    *dropPtr = __builtin_popcount(drop);
    char *blockOut = out;
    int pos = 0;
    for (unsigned m = drop; m != 0; m &= m - 1) {
	int k = __builtin_ctz(m);
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
		_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + pos)));
	out += k - pos;
	pos = k + 1;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
	    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + pos)));
    out += 32 - pos;
    if (autoMode) {
	// A lone CR becomes LF where the runs put it.
	for (unsigned m = crMask & ~drop; m != 0; m &= m - 1) {
	    int k = __builtin_ctz(m);
	    blockOut[k - __builtin_popcount(drop & ((1u << k) - 1))] = '\n';
	}
    }
    return out;
}

template <bool autoMode>
__attribute__((target("avx2"))) int
IdentityEolBlocksAvx2(const char *src, int len, char *dst, int *wrotePtr,
	int *charsPtr)
{
    static const Avx2Check check;
    __m256i prev = _mm256_set1_epi8(' ');	// as if ASCII before the text
    char *out = dst;
    int i = 0, chars = 0;
    // A block looks one byte ahead, and its runs between dropped bytes are
    // copied by whole 32-byte moves that may read into the next block. No
    // skip for ASCII blocks here: its test costs mixed text more than it
    // saves ASCII text, the squeeze being most of the work.
    while (i + 64 <= len) {
	const char *s = src + i;
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
	if (check.Fails(v, prev)) {
	    break;
	}
	prev = v;
	int d;
	out = SqueezeBlock<autoMode>(s, v, out, &d);
	chars += Avx2Check::Starts(v) - d;
	i += 32;
    }
    if (i > 0) {
	// A character open at the end of the last block goes back.
	int open = Avx2Check::OpenAtEnd(prev);
	if (open != 0) {
	    out -= open;
	    i -= open;
	    chars--;
	}
    }
    *wrotePtr = (int) (out - dst);
    *charsPtr = chars;
    return i;
}

/*
 * Block s[0, 32) (v) to out with a CR put before each LF, one move per run
 * (the moves of a branch-free form cost more than the branches here).
 * Returns the new end of the output. Reads s[0, 64) and writes out[0, 96).
 */
__attribute__((target("avx2"))) inline char *
ExpandBlock(const char *s, __m256i v, char *out)
{
    const __m256i lf = _mm256_set1_epi8('\n');
    unsigned lfMask = (unsigned) _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf));
    int pos = 0;
    for (unsigned m = lfMask; m != 0; m &= m - 1) {
	int k = __builtin_ctz(m);
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
		_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + pos)));
	out += k - pos;
	*out++ = '\r';
	pos = k;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
	    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + pos)));
    return out + 32 - pos;
}

__attribute__((target("avx2"))) int
IdentityLfBlocksAvx2(const char *src, int len, char *dst, int dstLen,
	int *wrotePtr)
{
    static const Avx2Check check;
    __m256i prev = _mm256_set1_epi8(' ');	// as if ASCII before the text
    char *out = dst;
    int i = 0;
    // Runs between line ends are copied by whole 32-byte moves that may
    // read into the next block and write past the run: a block makes at
    // most 64 bytes, and its last move ends at most 32 bytes past them.
    while (i + 64 <= len && (out - dst) + 96 <= dstLen) {
	const char *s = src + i;
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
	if (check.Fails(v, prev)) {
	    break;
	}
	prev = v;
	out = ExpandBlock(s, v, out);
	i += 32;
    }
    if (i > 0) {
	// A character open at the end of the last block goes back.
	int open = Avx2Check::OpenAtEnd(prev);
	out -= open;
	i -= open;
    }
    *wrotePtr = (int) (out - dst);
    return i;
}

const bool haveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
// The SSSE3 loops count bits too: some processors have SSSE3 but no POPCNT.
const bool haveSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3")
	&& __builtin_cpu_supports("popcnt"));

/*
 * ISO 8859-1 to the internal form, sixteen bytes at a time: each byte
 * becomes a pair (lead, trail), and a shuffle per eight bytes keeps the
 * lead alone for bytes that stand for themselves (01-7F). NUL and 80-FF
 * keep both (NUL is C0 80).
 */
struct WidenTable {
    uint8_t index[256][16];
};

constexpr WidenTable
MakeWidenTable()
{
    WidenTable t{};
    for (int m = 0; m < 256; m++) {
	int n = 0;
	for (int b = 0; b < 8; b++) {
	    t.index[m][n++] = (uint8_t) (2 * b);
	    if (m & (1 << b)) {
		t.index[m][n++] = (uint8_t) (2 * b + 1);
	    }
	}
	for (; n < 16; n++) {
	    t.index[m][n] = 0x80;
	}
    }
    return t;
}

constexpr WidenTable widenTable = MakeWidenTable();

/*
 * Converts while 16 bytes are left and 32 bytes of room; returns the bytes
 * taken (as many characters), *dstPtr advanced.
 */
__attribute__((target("ssse3,popcnt"))) size_t
WidenLatin1(const unsigned char *src, size_t n, char **dstPtr, size_t room)
{
    char *dst = *dstPtr;
    const __m128i zero = _mm_setzero_si128();
    const __m128i low6 = _mm_set1_epi8(0x3F), top = _mm_set1_epi8((char) 0x80);
    const __m128i lead = _mm_set1_epi8((char) 0xC0), two = _mm_set1_epi8(3);
    size_t i = 0;
    char *const dstStart = dst;
    while (i + 16 <= n && room - (size_t) (dst - dstStart) >= 32) {
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
	if (i + 32 <= n) {
	    // 32 bytes of ASCII (one branch per 32 bytes of mixed text stays
	    // predictable) are their own bytes.
	    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
	    __m128i both = _mm_or_si128(v, w);
	    if (_mm_movemask_epi8(_mm_or_si128(both, _mm_cmpeq_epi8(
		    _mm_min_epu8(v, w), zero))) == 0) {
		_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), w);
		dst += 32;
		i += 32;
		continue;
	    }
	}
	__m128i wide = _mm_or_si128(_mm_cmplt_epi8(v, zero), _mm_cmpeq_epi8(v, zero));
	unsigned mask = (unsigned) _mm_movemask_epi8(wide);
	// Lead: the byte itself, or C0 | (b >> 6); trail: 80 | (b & 3F).
	__m128i l = _mm_or_si128(_mm_andnot_si128(wide, v), _mm_and_si128(wide,
		_mm_or_si128(lead, _mm_and_si128(_mm_srli_epi16(v, 6), two))));
	__m128i t = _mm_or_si128(_mm_and_si128(v, low6), top);
	unsigned lo = mask & 0xFF, hi = mask >> 8;
	__m128i a = _mm_shuffle_epi8(_mm_unpacklo_epi8(l, t), _mm_loadu_si128(
		reinterpret_cast<const __m128i *>(widenTable.index[lo])));
	__m128i b = _mm_shuffle_epi8(_mm_unpackhi_epi8(l, t), _mm_loadu_si128(
		reinterpret_cast<const __m128i *>(widenTable.index[hi])));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), a);
	dst += 8 + __builtin_popcount(lo);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), b);
	dst += 8 + __builtin_popcount(hi);
	i += 16;
    }
    *dstPtr = dst;
    return i;
}

/* The widening shuffles for two 8-byte groups, one per lane. */
__attribute__((target("avx2"))) inline __m256i
WidenIndex(unsigned a, unsigned b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(
	    reinterpret_cast<const __m128i *>(widenTable.index[a]))),
	    _mm_loadu_si128(reinterpret_cast<const __m128i *>(widenTable.index[b])), 1);
}

/* The same 32 bytes at a time; takes while 64 bytes of room are left. */
__attribute__((target("avx2"))) size_t
WidenLatin1Avx2(const unsigned char *src, size_t n, char **dstPtr, size_t room)
{
    char *dst = *dstPtr;
    char *const dstStart = dst;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low6 = _mm256_set1_epi8(0x3F), top = _mm256_set1_epi8((char) 0x80);
    const __m256i lead = _mm256_set1_epi8((char) 0xC0), two = _mm256_set1_epi8(3);
    size_t i = 0;
    while (i + 32 <= n && room - (size_t) (dst - dstStart) >= 64) {
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
	__m256i wide = _mm256_or_si256(_mm256_cmpgt_epi8(zero, v),
		_mm256_cmpeq_epi8(v, zero));
	unsigned mask = (unsigned) _mm256_movemask_epi8(wide);
	if (mask == 0) {
	    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), v);
	    dst += 32;
	    i += 32;
	    continue;
	}
	__m256i l = _mm256_blendv_epi8(v, _mm256_or_si256(lead,
		_mm256_and_si256(_mm256_srli_epi16(v, 6), two)), wide);
	__m256i t = _mm256_or_si256(_mm256_and_si256(v, low6), top);
	unsigned m0 = mask & 0xFF, m1 = (mask >> 8) & 0xFF, m2 = (mask >> 16) & 0xFF,
		m3 = mask >> 24;
	// In-lane unpacks: the low one has bytes 0-7 and 16-23, the high one
	// 8-15 and 24-31.
	__m256i a = _mm256_shuffle_epi8(_mm256_unpacklo_epi8(l, t), WidenIndex(m0, m2));
	__m256i b = _mm256_shuffle_epi8(_mm256_unpackhi_epi8(l, t), WidenIndex(m1, m3));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(a));
	dst += 8 + __builtin_popcount(m0);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(b));
	dst += 8 + __builtin_popcount(m1);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_extracti128_si256(a, 1));
	dst += 8 + __builtin_popcount(m2);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_extracti128_si256(b, 1));
	dst += 8 + __builtin_popcount(m3);
	i += 32;
    }
    *dstPtr = dst;
    return i;
}

/* One row of the pack table as a shuffle half. */
inline long long
PackRow(unsigned mask)
{
    long long row;
    std::memcpy(&row, qorPackTable.index[mask], sizeof(row));
    return row;
}

/*
 * The internal form to ISO 8859-1, sixteen bytes at a time, over text of
 * ASCII and well-formed two- and three-byte characters (three-byte ones
 * not overlong): each character's byte (or '?', the fallback, for one
 * beyond FF) is put at its lead byte and the rest are squeezed out. The
 * windows go by whole 16 bytes, so that no load waits for the one before:
 * a character cut by a window's end is made there, its trail checked by
 * the next window (and the character taken back if that window goes to
 * the exact loop). strict: characters beyond FF stop it, for the exact
 * loop to report. Returns the bytes taken, *dstPtr advanced and *charsPtr
 * their characters.
 */
__attribute__((target("ssse3,popcnt"))) size_t
NarrowLatin1(const unsigned char *src, size_t n, char **dstPtr, size_t room,
	bool strict, int *charsPtr)
{
    char *dst = *dstPtr;
    char *const dstStart = dst;
    const __m128i low6 = _mm_set1_epi8(0x3F), high2 = _mm_set1_epi8((char) 0xC0);
    __m128i carry = _mm_setzero_si128(), carryE0 = carry;
    int back = 0;	/* bytes of the cut character in the last window */
    size_t i = 0;
    // Each window reads one byte past itself.
    while (i + 17 <= n && room - (size_t) (dst - dstStart) >= 16) {
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
	if (back == 0 && i + 33 <= n && room - (size_t) (dst - dstStart) >= 32) {
	    // 32 bytes of ASCII (one branch per 32 bytes of mixed text stays
	    // predictable) are their own bytes.
	    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
	    if (_mm_movemask_epi8(_mm_or_si128(v, w)) == 0) {
		_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), w);
		dst += 32;
		i += 32;
		carry = carryE0 = _mm_setzero_si128();
		continue;
	    }
	}
	__m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 1));
	// Signed: 80-BF are -128..-65, C0-DF -64..-33, E0-EF -32..-17.
	__m128i cont = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
	__m128i lead2 = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)),
		_mm_cmplt_epi8(v, _mm_set1_epi8(-32)));
	__m128i lead3 = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-33)),
		_mm_cmplt_epi8(v, _mm_set1_epi8(-16)));
	__m128i lead = _mm_or_si128(lead2, lead3);
	__m128i e0 = _mm_cmpeq_epi8(v, _mm_set1_epi8((char) 0xE0));
	__m128i expect = _mm_or_si128(carry, _mm_or_si128(_mm_slli_si128(lead, 1),
		_mm_slli_si128(lead3, 2)));
	// F0-FF, a continuation out of place or missing, or E0 80-9F.
	__m128i bad = _mm_or_si128(_mm_xor_si128(cont, expect),
		_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-17)),
		    _mm_cmplt_epi8(v, _mm_setzero_si128())));
	bad = _mm_or_si128(bad, _mm_and_si128(_mm_or_si128(carryE0,
		_mm_slli_si128(e0, 1)), _mm_cmplt_epi8(v, _mm_set1_epi8(-96))));
	__m128i wide = _mm_or_si128(lead3, _mm_and_si128(lead2,
		_mm_cmpgt_epi8(v, _mm_set1_epi8(-61))));	// C4-DF
	if (strict) {
	    bad = _mm_or_si128(bad, wide);
	}
	if (_mm_movemask_epi8(bad) != 0) {
	    break;
	}
	carry = _mm_or_si128(_mm_srli_si128(lead, 15), _mm_srli_si128(lead3, 14));
	carryE0 = _mm_srli_si128(e0, 15);
	unsigned leadMask = (unsigned) _mm_movemask_epi8(lead);
	back = (_mm_movemask_epi8(lead3) & 0x4000) ? 2 : leadMask >> 15;
	// Two-byte characters up to FF: (lead & 3) << 6 | (trail & 3F).
	__m128i two = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 6), high2),
		_mm_and_si128(next, low6));
	__m128i r = _mm_or_si128(_mm_andnot_si128(lead2, v), _mm_and_si128(lead2, two));
	r = _mm_or_si128(_mm_andnot_si128(wide, r),
		_mm_and_si128(wide, _mm_set1_epi8('?')));
	unsigned drop = (unsigned) _mm_movemask_epi8(cont);
	unsigned lo = drop & 0xFF, hi = drop >> 8;
	__m128i index = _mm_set_epi64x(PackRow(hi) + 0x0808080808080808ll,
		PackRow(lo));
	__m128i packed = _mm_shuffle_epi8(r, index);
	_mm_storel_epi64(reinterpret_cast<__m128i *>(dst), packed);
	dst += qorPackTable.kept[lo];
	_mm_storel_epi64(reinterpret_cast<__m128i *>(dst),
		_mm_unpackhi_epi64(packed, packed));
	dst += qorPackTable.kept[hi];
	i += 16;
    }
    if (back != 0) {
	// The cut character, unchecked, goes to the exact loop.
	dst--;
	i -= (size_t) back;
    }
    *charsPtr = (int) (dst - dstStart);
    *dstPtr = dst;
    return i;
}

/* The same 32 bytes at a time, the windows' edges crossed by alignr. */
__attribute__((target("avx2"))) size_t
NarrowLatin1Avx2(const unsigned char *src, size_t n, char **dstPtr, size_t room,
	bool strict, int *charsPtr)
{
    char *dst = *dstPtr;
    char *const dstStart = dst;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low6 = _mm256_set1_epi8(0x3F), high2 = _mm256_set1_epi8((char) 0xC0);
    __m256i prevLead = zero, prevLead3 = zero, prevE0 = zero;
    int back = 0;	/* bytes of the cut character in the last window */
    size_t i = 0;
    // Each window reads one byte past itself.
    while (i + 33 <= n && room - (size_t) (dst - dstStart) >= 32) {
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
	if (back == 0 && _mm256_movemask_epi8(v) == 0) {
	    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), v);
	    dst += 32;
	    i += 32;
	    prevLead = prevLead3 = prevE0 = zero;
	    continue;
	}
	__m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 1));
	// Signed: 80-BF are -128..-65, C0-DF -64..-33, E0-EF -32..-17.
	__m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v);
	__m256i lead2 = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-65)),
		_mm256_cmpgt_epi8(_mm256_set1_epi8(-32), v));
	__m256i lead3 = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-33)),
		_mm256_cmpgt_epi8(_mm256_set1_epi8(-16), v));
	__m256i lead = _mm256_or_si256(lead2, lead3);
	__m256i e0 = _mm256_cmpeq_epi8(v, _mm256_set1_epi8((char) 0xE0));
	// Shifted up by one (two) bytes, the window before's last coming in.
	__m256i lead1 = _mm256_alignr_epi8(lead,
		_mm256_permute2x128_si256(prevLead, lead, 0x21), 15);
	__m256i lead32 = _mm256_alignr_epi8(lead3,
		_mm256_permute2x128_si256(prevLead3, lead3, 0x21), 14);
	__m256i e01 = _mm256_alignr_epi8(e0,
		_mm256_permute2x128_si256(prevE0, e0, 0x21), 15);
	// F0-FF, a continuation out of place or missing, or E0 80-9F.
	__m256i bad = _mm256_or_si256(
		_mm256_xor_si256(cont, _mm256_or_si256(lead1, lead32)),
		_mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-17)),
		    _mm256_cmpgt_epi8(zero, v)));
	bad = _mm256_or_si256(bad, _mm256_and_si256(e01,
		_mm256_cmpgt_epi8(_mm256_set1_epi8(-96), v)));
	__m256i wide = _mm256_or_si256(lead3, _mm256_and_si256(lead2,
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-61))));	// C4-DF
	if (strict) {
	    bad = _mm256_or_si256(bad, wide);
	}
	if (!_mm256_testz_si256(bad, bad)) {
	    break;
	}
	prevLead = lead;
	prevLead3 = lead3;
	prevE0 = e0;
	back = (_mm256_movemask_epi8(lead3) & (1 << 30)) ? 2
		: (int) ((unsigned) _mm256_movemask_epi8(lead) >> 31);
	// Two-byte characters up to FF: (lead & 3) << 6 | (trail & 3F).
	__m256i two = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 6), high2),
		_mm256_and_si256(next, low6));
	__m256i r = _mm256_blendv_epi8(v, two, lead2);
	r = _mm256_blendv_epi8(r, _mm256_set1_epi8('?'), wide);
	unsigned drop = (unsigned) _mm256_movemask_epi8(cont);
	unsigned b0 = drop & 0xFF, b1 = (drop >> 8) & 0xFF, b2 = (drop >> 16) & 0xFF,
		b3 = drop >> 24;
	const long long eight = 0x0808080808080808ll;
	__m256i index = _mm256_setr_epi64x(PackRow(b0), PackRow(b1) + eight,
		PackRow(b2), PackRow(b3) + eight);
	__m256i packed = _mm256_shuffle_epi8(r, index);
	__m128i lo = _mm256_castsi256_si128(packed);
	__m128i hi = _mm256_extracti128_si256(packed, 1);
	_mm_storel_epi64(reinterpret_cast<__m128i *>(dst), lo);
	dst += qorPackTable.kept[b0];
	_mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_unpackhi_epi64(lo, lo));
	dst += qorPackTable.kept[b1];
	_mm_storel_epi64(reinterpret_cast<__m128i *>(dst), hi);
	dst += qorPackTable.kept[b2];
	_mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_unpackhi_epi64(hi, hi));
	dst += qorPackTable.kept[b3];
	i += 32;
    }
    if (back != 0) {
	// The cut character, unchecked, goes to the loops after.
	dst--;
	i -= (size_t) back;
    }
    *charsPtr = (int) (dst - dstStart);
    *dstPtr = dst;
    return i;
}
#endif

}  // namespace

/*
 * ------------------------------------------------------------------------
 * The conversion procedures.
 * ------------------------------------------------------------------------
 */

int
QorUtfIdentityLfBlocks(const char *src, int len, char *dst, int dstLen,
	int *wrotePtr)
{
#if defined(__x86_64__)
    if (haveAvx2) {
	return IdentityLfBlocksAvx2(src, len, dst, dstLen, wrotePtr);
    }
#endif
    (void) src, (void) len, (void) dst, (void) dstLen;
    *wrotePtr = 0;
    return 0;
}

int
QorUtfIdentityEolBlocks(const char *src, int len, char *dst, bool autoMode,
	int *wrotePtr, int *charsPtr)
{
#if defined(__x86_64__)
    if (haveAvx2) {
	return autoMode ? IdentityEolBlocksAvx2<true>(src, len, dst, wrotePtr,
		charsPtr) : IdentityEolBlocksAvx2<false>(src, len, dst, wrotePtr,
		charsPtr);
    }
#endif
    (void) src, (void) len, (void) dst, (void) autoMode;
    *wrotePtr = *charsPtr = 0;
    return 0;
}

int
QorUtfIdentityPrefix(const unsigned char *src, int srcLen, int maxStart,
	int *charsPtr)
{
    int i = 0, chars = 0;
    const int limit = maxStart >= srcLen ? srcLen : std::max(maxStart + 1, 0);
#if defined(__x86_64__)
    if (haveAvx2 && limit >= 32) {
	i = IdentityBlocksAvx2(src, limit, &chars);
    }
#endif
#if defined(__SSE2__)
    // The baseline instruction set has no bit count; the library's is a call.
    auto Popcount16 = [](unsigned m) {
	m = m - ((m >> 1) & 0x5555);
	m = (m & 0x3333) + ((m >> 2) & 0x3333);
	m = (m + (m >> 4)) & 0x0F0F;
	return (int) ((m + (m >> 8)) & 0x1F);
    };
    /*
     * Sixteen bytes at a time: every byte is classified, and a block is
     * accepted when each continuation byte is announced by a lead byte one
     * or two places before it (carried over from the block before) and no
     * byte is NUL, C0, C1, F0-FF, nor an overlong or surrogate second byte.
     * A block that fails, and a character left open by the last accepted
     * block, go to the exact loop below.
     */
    const __m128i zero = _mm_setzero_si128();
    __m128i prevLead = zero, prevLead3 = zero, prevE0 = zero, prevED = zero;
    auto shift1 = [](__m128i cur, __m128i prev) {
	return _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
    };
    auto shift2 = [](__m128i cur, __m128i prev) {
	return _mm_or_si128(_mm_slli_si128(cur, 2), _mm_srli_si128(prev, 14));
    };
    int open = 0;		/* bytes of a character the last block left open */
    while (i + 16 <= limit) {
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
	int high = _mm_movemask_epi8(v);
	if (high == 0 && open == 0) {
	    int nul = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
	    if (nul != 0) {
		break;
	    }
	    prevLead = prevLead3 = prevE0 = prevED = zero;
	    i += 16;
	    chars += 16;
	    continue;
	}
	// Signed compares: 80-BF are -128..-65, C2-DF -62..-33, E0-EF -32..-17.
	__m128i cont = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
	__m128i lead3 = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-33)),
		_mm_cmplt_epi8(v, _mm_set1_epi8(-16)));
	__m128i lead = _mm_or_si128(lead3, _mm_and_si128(
		_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)),
		_mm_cmplt_epi8(v, _mm_set1_epi8(-32))));
	// NUL, F0-FF (-16..-1) and the overlong leads C0 and C1.
	__m128i bad = _mm_or_si128(_mm_cmpeq_epi8(v, zero),
		_mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-17)),
			_mm_cmplt_epi8(v, zero)),
		    _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8((char) 0xFE)),
			_mm_set1_epi8((char) 0xC0))));
	__m128i expect = _mm_or_si128(shift1(lead, prevLead),
		shift2(lead3, prevLead3));
	__m128i e0 = _mm_cmpeq_epi8(v, _mm_set1_epi8((char) 0xE0));
	__m128i ed = _mm_cmpeq_epi8(v, _mm_set1_epi8((char) 0xED));
	__m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8((char) 0xA0));
	__m128i err = _mm_or_si128(bad, _mm_xor_si128(cont, expect));
	err = _mm_or_si128(err, _mm_and_si128(shift1(e0, prevE0), low));
	err = _mm_or_si128(err, _mm_andnot_si128(low, shift1(ed, prevED)));
	if (_mm_movemask_epi8(err) != 0) {
	    break;
	}
	chars += 16 - Popcount16((unsigned) _mm_movemask_epi8(cont));
	int leads = _mm_movemask_epi8(lead);
	open = (leads & 0x8000) ? 1
		: (_mm_movemask_epi8(lead3) & 0x4000) ? 2 : 0;
	prevLead = lead;
	prevLead3 = lead3;
	prevE0 = e0;
	prevED = ed;
	i += 16;
    }
    if (open != 0) {
	// The exact loop takes that character again.
	i -= open;
	chars--;
    }
#endif
    while (i < limit) {
	unsigned b = src[i];
	if (b - 1 < 0x7F) {
	    i++;
	} else if (b >= 0xC2 && b <= 0xDF && i + 1 < srcLen
		&& (src[i + 1] & 0xC0) == 0x80) {
	    i += 2;
	} else if (b >= 0xE0 && b <= 0xEF && i + 2 < srcLen
		&& (src[i + 1] & 0xC0) == 0x80 && (src[i + 2] & 0xC0) == 0x80
		&& (b != 0xE0 || src[i + 1] >= 0xA0)
		&& (b != 0xED || src[i + 1] < 0xA0)) {
	    i += 3;
	} else {
	    break;
	}
	chars++;
    }
    *charsPtr = chars;
    return i;
}

namespace qorenc {

const uint16_t emptyPage[256] = {};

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

/* ISO 8859-1 has loops of its own: one character per byte, no tables. */
int Iso88591ToUtfProc(ClientData, const char *srcIn, int srcLen, int, int *,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    const unsigned char *srcEnd = src + srcLen;
    char *dstEnd = dst + dstLen;
    int result = CONV_OK;
#if defined(__x86_64__)
    if (haveAvx2 && dstLen > 0) {
	src += WidenLatin1Avx2(src, (size_t) (srcEnd - src), &dst, (size_t) dstLen);
    }
    if (haveSsse3 && dstEnd > dst) {
	src += WidenLatin1(src, (size_t) (srcEnd - src), &dst,
		(size_t) (dstEnd - dst));
    }
#endif
    while (src < srcEnd) {
	if (dstEnd - dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	// Runs of ASCII are copied without further room checks.
	size_t run = std::min((size_t) (srcEnd - src),
		(size_t) (dstEnd - dst) - (QOR_UTF_MAX - 1));
	size_t n = CopyAscii(dst, src, run);
	src += n;
	dst += n;
	if (n < run) {
	    unsigned ch = *src++;
	    dst[0] = (char) (0xC0 | (ch >> 6));
	    dst[1] = (char) (0x80 | (ch & 0x3F));
	    dst += 2;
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
#if defined(__x86_64__)
	if (haveAvx2) {
	    int chars;
	    src += NarrowLatin1Avx2(src, (size_t) (srcEnd - src), &dst,
		    (size_t) (dstEnd - dst), (flags & CONV_STOP_ON_ERROR) != 0,
		    &chars);
	    numChars += chars;
	}
	if (haveSsse3) {
	    int chars;
	    src += NarrowLatin1(src, (size_t) (srcEnd - src), &dst,
		    (size_t) (dstEnd - dst), (flags & CONV_STOP_ON_ERROR) != 0,
		    &chars);
	    numChars += chars;
	    if (src == srcEnd || dst >= dstEnd) {
		continue;
	    }
	}
#endif
	// Bytes below 80 stand for themselves (so do 80-BF, one at a time).
	size_t n = CopyAscii<true>(dst, src,
		std::min((size_t) (srcEnd - src), (size_t) (dstEnd - dst)));
	src += n;
	dst += n;
	numChars += (int) n;
	if (src == srcEnd || dst >= dstEnd) {
	    continue;
	}
	unsigned b = *src;
	if (b < 0xC0) {
	    *dst++ = (char) b;
	    src++;
	    numChars++;
	    continue;
	}
	if (b < 0xE0 && srcEnd - src >= 2 && (src[1] & 0xC0) == 0x80
		&& b < 0xC4) {
	    // U+0000-U+00FF, the common case.
	    *dst++ = (char) (((b & 0x1F) << 6) | (src[1] & 0x3F));
	    src += 2;
	    numChars++;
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

int TableToUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    Cursor c{src, src + srcLen, dst, dst + dstLen};
    int result = TableRunToUtf(static_cast<const TableEncodingData *>(clientData),
	    nullptr, flags, c);
    return r.Finish(result, c.src, c.dst, c.numChars);
}

int TableFromUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const unsigned char *src = (const unsigned char *) srcIn;
    Cursor c{src, src + srcLen, dst, dst + dstLen};
    int result = TableRunFromUtf(static_cast<const TableEncodingData *>(clientData),
	    false, flags, c, nullptr);
    return r.Finish(result, c.src, c.dst, c.numChars);
}

/* Escape encodings: sequences switch between table encodings. */
int EscapeToUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *statePtr, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const EscapeEncodingData *e = static_cast<const EscapeEncodingData *>(clientData);
    const unsigned char *src0 = (const unsigned char *) srcIn;
    Cursor c{src0, src0 + srcLen, dst, dst + dstLen};
    int result = CONV_OK;
    int state = (flags & CONV_START) ? 0 : *statePtr;
    if (state < 0 || state >= e->numSubTables) {
	state = 0;	// the state word belongs to the caller: never trust it
    }
    while (c.src < c.srcEnd) {
	if (c.dstEnd - c.dst < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	if (!e->prefixBytes[*c.src]) {
	    result = TableRunToUtf(SubTable(e, state), e->prefixBytes, flags, c);
	    if (result != CONV_OK) {
		break;
	    }
	    continue;
	}
	ptrdiff_t left = c.srcEnd - c.src;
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
	    } else if (std::memcmp(c.src, seq, len) == 0) {
		matched = which;
		c.src += len;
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
		c.src += std::min((ptrdiff_t) longest, left);
	    } else {
		result = CONV_MULTIBYTE;
		break;
	    }
	}
    }
    *statePtr = state;
    return r.Finish(result, c.src, c.dst, c.numChars);
}

int EscapeFromUtfProc(ClientData clientData, const char *srcIn, int srcLen,
	int flags, int *statePtr, char *dst, int dstLen, int *srcReadPtr,
	int *dstWrotePtr, int *dstCharsPtr)
{
    const ConvResult r{srcIn, dst, srcReadPtr, dstWrotePtr, dstCharsPtr};
    const EscapeEncodingData *e = static_cast<const EscapeEncodingData *>(clientData);
    const unsigned char *src0 = (const unsigned char *) srcIn;
    Cursor c{src0, src0 + srcLen, dst, dst + dstLen};
    int result = CONV_OK;
    int state;
    if (flags & CONV_START) {
	if (c.dstEnd - c.dst < e->initLen) {
	    return r.Finish(CONV_NOSPACE, c.src, c.dst, 0);
	}
	std::memcpy(c.dst, e->init, (size_t) e->initLen);
	c.dst += e->initLen;
	state = 0;
    } else {
	state = *statePtr;
	if (state < 0 || state >= e->numSubTables) {
	    state = 0;
	}
    }
    while (c.src < c.srcEnd) {
	bool unmapped = false;
	result = TableRunFromUtf(SubTable(e, state), true, flags, c, &unmapped);
	if (result != CONV_OK || !unmapped) {
	    break;
	}
	// The run stopped at a complete character the current table lacks.
	unsigned ch;
	int len = Decode(c.src, c.srcEnd, &ch);
	int found = -1;
	for (int i = 0; i < e->numSubTables; i++) {
	    if (SubTable(e, i)->fromUnicode[ch >> 8][ch & 0xFF] != 0) {
		found = i;
		break;
	    }
	}
	if (found >= 0) {
	    const EscapeSubTable &sub = e->subTables[found];
	    if (c.dstEnd - c.dst < (ptrdiff_t) sub.sequenceLen) {
		result = CONV_NOSPACE;
		break;
	    }
	    std::memcpy(c.dst, sub.sequence, sub.sequenceLen);
	    c.dst += sub.sequenceLen;
	    state = found;
	    continue;		// the new table writes the character
	}
	if (flags & CONV_STOP_ON_ERROR) {
	    result = CONV_UNKNOWN;
	    break;
	}
	const TableEncodingData *t = SubTable(e, state);
	if (!PutCode(t, (unsigned) t->fallback, c)) {
	    result = CONV_NOSPACE;
	    break;
	}
	c.src += len;
	c.numChars++;
    }
    if (result == CONV_OK && (flags & CONV_END)) {
	if (state != 0) {
	    const EscapeSubTable &sub = e->subTables[0];
	    if (c.dstEnd - c.dst < (ptrdiff_t) sub.sequenceLen) {
		*statePtr = state;
		return r.Finish(CONV_NOSPACE, c.src, c.dst, c.numChars);
	    }
	    std::memcpy(c.dst, sub.sequence, sub.sequenceLen);
	    c.dst += sub.sequenceLen;
	    state = 0;
	}
	if (c.dstEnd - c.dst < e->finalLen) {
	    result = CONV_NOSPACE;
	} else {
	    std::memcpy(c.dst, e->final, (size_t) e->finalLen);
	    c.dst += e->finalLen;
	}
    }
    *statePtr = state;
    return r.Finish(result, c.src, c.dst, c.numChars);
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
    if (SubsystemLive()) {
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

void NoteAsciiRuns(TableEncodingData *t) {
    t->asciiIn = t->asciiOut = !t->prefixBytes[0];
    for (unsigned c = 1; c < 0x80; c++) {
	if (t->toUnicode[0][c] != c || t->prefixBytes[c]) {
	    t->asciiIn = false;
	}
	if (t->fromUnicode[0][c] != c) {
	    t->asciiOut = false;
	}
    }
}

TableEncodingData *Latin1Data() {
    static uint16_t page[256];
    static TableEncodingData data;
    for (int i = 0; i < 256; i++) {
	page[i] = (uint16_t) i;
	data.toUnicode[i] = data.fromUnicode[i] = emptyPage;
    }
    data.fallback = '?';
    std::memset(data.prefixBytes, 0, sizeof(data.prefixBytes));
    data.toUnicode[0] = data.fromUnicode[0] = page;
    NoteAsciiRuns(&data);
    return &data;
}

}  // namespace qorenc

using namespace qorenc;

namespace {

/* Takes a reference on the system encoding when encoding is null. */
struct ResolvedEncoding {
    Encoding *e;
    bool owned;
    explicit ResolvedEncoding(Qor_Encoding enc)
	: e(enc ? AsEnc(enc) : SystemEncodingRef()), owned(enc == nullptr) {
	EnsureInitialized();
    }
    ~ResolvedEncoding() { if (owned) Qor_FreeEncoding(AsHandle(e)); }
    ResolvedEncoding(const ResolvedEncoding &) = delete;
    ResolvedEncoding &operator=(const ResolvedEncoding &) = delete;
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

}  // namespace

extern "C" {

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


}  // extern "C"
