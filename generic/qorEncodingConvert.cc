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
	constexpr char TOO_SHORT = 1 << 0, TOO_LONG = 1 << 1, OVERLONG_3 = 1 << 2,
		TOO_LARGE = 1 << 3, SURROGATE = 1 << 4, OVERLONG_2 = 1 << 5,
		TOO_LARGE_1000 = 1 << 6, OVERLONG_4 = 1 << 6;
	constexpr char TWO_CONTS = (char) (1 << 7);
	constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
	byte1High = _mm256_setr_epi8(
		TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
		TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
		TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
		TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4,
		TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
		TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
		TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
		TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
	constexpr char L4 = CARRY | TOO_LARGE, L5 = CARRY | TOO_LARGE | TOO_LARGE_1000;
	byte1Low = _mm256_setr_epi8(
		CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2,
		CARRY, CARRY, L4, L5, L5, L5, L5, L5, L5, L5, L5, L5 | SURROGATE, L5, L5,
		CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2,
		CARRY, CARRY, L4, L5, L5, L5, L5, L5, L5, L5, L5, L5 | SURROGATE, L5, L5);
	constexpr char C8 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3
		| TOO_LARGE_1000 | OVERLONG_4;
	constexpr char C9 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE;
	constexpr char CA = TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE;
	byte2High = _mm256_setr_epi8(
		TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
		TOO_SHORT, TOO_SHORT, C8, C9, CA, CA,
		TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
		TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
		TOO_SHORT, TOO_SHORT, C8, C9, CA, CA,
		TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);
    }

    // True when block v, after block prev, breaks the rule somewhere.
    __attribute__((target("avx2"))) bool
    Fails(__m256i v, __m256i prev) const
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
	__m256i err = _mm256_or_si256(_mm256_xor_si256(third, sc),
		_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()),
		    _mm256_subs_epu8(v, _mm256_set1_epi8((char) 0xEF))));
	return !_mm256_testz_si256(err, err);
    }

    // Characters start at every byte but the continuations 80-BF.
    __attribute__((target("avx2"))) static int
    Starts(__m256i v)
    {
	return __builtin_popcount((unsigned) _mm256_movemask_epi8(
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-65))));
    }

    // Bytes of a character the block leaves open at its end.
    __attribute__((target("avx2"))) static int
    OpenAtEnd(__m256i v)
    {
	unsigned lead2 = (unsigned) _mm256_movemask_epi8(
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-65)));
	unsigned lead3 = (unsigned) _mm256_movemask_epi8(
		_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-33)));
	// Leads are negative as signed bytes; ASCII is not a lead.
	unsigned neg = (unsigned) _mm256_movemask_epi8(v);
	return (lead2 & neg) >> 31 ? 1 : ((lead3 & neg) >> 30) & 1 ? 2 : 0;
    }
};

/*
 * Returns how far whole blocks are valid, never leaving a character open
 * at the end; *charsPtr gets their characters.
 */
__attribute__((target("avx2"))) int
IdentityBlocksAvx2(const unsigned char *src, int limit, int *charsPtr)
{
    static const Avx2Check check;
    __m256i prev = _mm256_setzero_si256();
    int i = 0, chars = 0;
    while (i + 32 <= limit) {
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
	// No branch for ASCII blocks: in mixed text they are unpredictable.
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

template <bool autoMode>
__attribute__((target("avx2"))) int
IdentityEolBlocksAvx2(const char *src, int len, char *dst, int *wrotePtr,
	int *charsPtr)
{
    static const Avx2Check check;
    const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
    __m256i prev = _mm256_setzero_si256();
    char *out = dst;
    int i = 0, chars = 0;
    // A block looks one byte ahead, and its runs between dropped bytes are
    // copied by whole 32-byte moves that may read into the next block.
    while (i + 64 <= len) {
	const char *s = src + i;
	__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
	if (check.Fails(v, prev)) {
	    break;
	}
	prev = v;
	__m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 1));
	unsigned crMask = (unsigned) _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr));
	unsigned lfNext = (unsigned) _mm256_movemask_epi8(_mm256_cmpeq_epi8(next, lf));
	// The CR of a CR LF goes (in auto mode the same as the LF going).
	unsigned drop = crMask & lfNext;
	chars += Avx2Check::Starts(v) - __builtin_popcount(drop);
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
	    for (unsigned m = crMask & ~lfNext; m != 0; m &= m - 1) {
		int k = __builtin_ctz(m);
		blockOut[k - __builtin_popcount(drop & ((1u << k) - 1))] = '\n';
	    }
	}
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

__attribute__((target("avx2"))) int
IdentityLfBlocksAvx2(const char *src, int len, char *dst, int dstLen,
	int *wrotePtr)
{
    static const Avx2Check check;
    const __m256i lf = _mm256_set1_epi8('\n');
    __m256i prev = _mm256_setzero_si256();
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
	out += 32 - pos;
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
	chars += 16 - __builtin_popcount((unsigned) _mm_movemask_epi8(cont));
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
