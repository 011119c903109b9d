/*
 * qorUtf.cc --
 *
 *	Characters and their UTF-8 form: encoding, lenient decoding, stepping,
 *	counting, comparison, case conversion and classes. The character data
 *	tables are generated into qorUniData.cc.
 */

#include "qorParseInt.h"
#include "qorStr.h"

namespace {

// Bytes from 0xC0 to 0xDF open a two-byte sequence and 0xE0 to 0xEF a three-byte one. Bytes from
// 0xF0 up open nothing here: the decoders return each as a one-byte character.
constexpr unsigned char kLeadTwo = 0xC0;
constexpr unsigned char kLeadThree = 0xE0;
constexpr unsigned char kLeadBeyond = 0xF0;

// Continuation bytes have the bit form 10xxxxxx, so the NUL terminator can never pass for one.
inline bool IsTrail(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

/*
 * Decodes one character from [src, end), src < end. Never reads at or
 * beyond end: a lead byte whose continuation bytes are missing stands for
 * itself, as does every other byte that does not start a sequence.
 */
inline int DecodeBounded(const char *src, const char *end, Qor_UniChar *chPtr) {
    unsigned char b = (unsigned char) src[0];
    if (b < kLeadTwo || b >= kLeadBeyond) {
	*chPtr = b;
	return 1;
    }
    // The count of bytes left is tested before src[1] or src[2] is touched. With 0xE2 0x82 and end
    // right after them, avail is 2, so 0xE2 comes back alone with length 1.
    ptrdiff_t avail = end - src;
    if (b < kLeadThree) {
	if (avail >= 2 && IsTrail((unsigned char) src[1])) {
	    *chPtr = (Qor_UniChar) (((b & 0x1F) << 6) | (src[1] & 0x3F));
	    return 2;
	}
    } else if (avail >= 3 && IsTrail((unsigned char) src[1])
	    && IsTrail((unsigned char) src[2])) {
	*chPtr = (Qor_UniChar) (((b & 0x0F) << 12)
		| ((src[1] & 0x3F) << 6) | (src[2] & 0x3F));
	return 3;
    }
    *chPtr = b;
    return 1;
}

/* Bytes the encoding of ch takes; 0 takes two. */
inline int EncodedSize(unsigned ch) {
    return (ch >= 1 && ch <= 0x7F) ? 1 : (ch <= 0x7FF ? 2 : 3);
}

inline int Category(int ch) {
    return QorUniCharInfo(ch).category;
}

// Turns a category number into a one-bit mask, so a class of categories is an OR of bits and
// InClass needs one table lookup and one AND. This holds only while category numbers stay below
// 32.
constexpr uint32_t Bit(QorUniCategory c) {
    return 1u << c;
}

constexpr uint32_t kLetters = Bit(QOR_UNI_LU) | Bit(QOR_UNI_LL)
	| Bit(QOR_UNI_LT) | Bit(QOR_UNI_LM) | Bit(QOR_UNI_LO);
constexpr uint32_t kMarks = Bit(QOR_UNI_MN) | Bit(QOR_UNI_MC) | Bit(QOR_UNI_ME);
constexpr uint32_t kNumbers = Bit(QOR_UNI_ND) | Bit(QOR_UNI_NL) | Bit(QOR_UNI_NO);
constexpr uint32_t kPunct = Bit(QOR_UNI_PC) | Bit(QOR_UNI_PD)
	| Bit(QOR_UNI_PS) | Bit(QOR_UNI_PE) | Bit(QOR_UNI_PI)
	| Bit(QOR_UNI_PF) | Bit(QOR_UNI_PO);
constexpr uint32_t kSymbols = Bit(QOR_UNI_SM) | Bit(QOR_UNI_SC)
	| Bit(QOR_UNI_SK) | Bit(QOR_UNI_SO);
constexpr uint32_t kSeparators = Bit(QOR_UNI_ZS) | Bit(QOR_UNI_ZL)
	| Bit(QOR_UNI_ZP);
// Separators are left out here; Qor_UniCharIsPrint adds them back. Control, format and private-use
// characters are in neither set.
constexpr uint32_t kGraph = kLetters | kMarks | kNumbers | kPunct | kSymbols;
constexpr uint32_t kControl = Bit(QOR_UNI_CC) | Bit(QOR_UNI_CF)
	| Bit(QOR_UNI_CO);

inline bool InClass(int ch, uint32_t mask) {
    return ((1u << Category(ch)) & mask) != 0;
}

// The table holds the distance to the lowercase form rather than the form itself, so a distance of
// 0 leaves the character as it is.
inline Qor_UniChar ToLower(int ch) {
    return (Qor_UniChar) (ch + QorUniCharInfo(ch).lowerDelta);
}

/*
 * Maps every character of str in place with map (the first with
 * firstMap); a mapping that needs more bytes than the original keeps the
 * original, so the text never grows. Returns the new byte length.
 */
template <typename FirstMap, typename Map>
int ConvertCase(char *str, FirstMap firstMap, Map map) {
    // dst never gets ahead of src, as each step writes at most as many bytes as it reads. That is
    // what makes converting within one buffer possible.
    char *src = str, *dst = str;
    bool first = true;
    // Only a real zero byte ends the walk; a NUL character stored as 0xC0 0x80 is decoded and
    // passed over like any other.
    while (*src) {
	unsigned char b = (unsigned char) *src;
	if (b < 0x80) {
	    // ASCII maps within ASCII.
	    *dst++ = (char) (first ? firstMap(b) : map(b));
	    src++;
	    first = false;
	    continue;
	}
	Qor_UniChar ch;
	int len = Qor_UtfToUniChar(src, &ch);
	Qor_UniChar mapped = first ? firstMap(ch) : map(ch);
	first = false;
	// The second test catches bytes that stand for themselves. A lone 0xE9 decodes to character
	// 0xE9 with len 1, yet encoding that character takes two bytes, so writing its mapping could
	// overwrite text not yet read. Such a byte is copied unchanged.
	if (EncodedSize(mapped) <= EncodedSize(ch) && len >= EncodedSize(ch)) {
	    dst += Qor_UniCharToUtf(mapped, dst);
	} else {
	    // Once an earlier character has shrunk, source and target can overlap, hence memmove
	    // rather than memcpy.
	    std::memmove(dst, src, (size_t) len);
	    dst += len;
	}
	src += len;
    }
    *dst = '\0';
    return (int) (dst - str);
}

}  // namespace

extern "C" {

// Writes one to three bytes and no terminator, and returns how many, so the caller needs room for
// three. Character 0x20AC, for example, becomes 0xE2 0x82 0xAC.
QOR_API int
Qor_UniCharToUtf(int ch, char *buf)
{
    if (ch >= 1 && ch <= 0x7F) {
	buf[0] = (char) ch;
	return 1;
    }
    // Zero falls through to this branch and is written as 0xC0 0x80, which keeps a NUL character
    // from ending a NUL-terminated text.
    if (ch >= 0 && ch <= 0x7FF) {
	buf[0] = (char) (0xC0 | (ch >> 6));
	buf[1] = (char) (0x80 | (ch & 0x3F));
	return 2;
    }
    // Values outside the 16-bit range are written as the replacement character, bytes 0xEF 0xBF
    // 0xBD.
    if (ch < 0 || ch > 0xFFFF) {
	ch = 0xFFFD;
    }
    buf[0] = (char) (0xE0 | (ch >> 12));
    buf[1] = (char) (0x80 | ((ch >> 6) & 0x3F));
    buf[2] = (char) (0x80 | (ch & 0x3F));
    return 3;
}

/*
 * Reads at most the bytes of one sequence and stops at the first byte that
 * is not a continuation, so a NUL-terminated text is never overrun.
 */
QOR_API int
Qor_UtfToUniChar(const char *src, Qor_UniChar *chPtr)
{
    unsigned char b = (unsigned char) src[0];
    if (b >= kLeadTwo && b < kLeadThree) {
	if (IsTrail((unsigned char) src[1])) {
	    *chPtr = (Qor_UniChar) (((b & 0x1F) << 6) | (src[1] & 0x3F));
	    return 2;
	}
    } else if (b >= kLeadThree && b < kLeadBeyond) {
	// The order of the tests matters: src[2] is read only after src[1] proved to be a continuation
	// byte and therefore not the terminator.
	if (IsTrail((unsigned char) src[1]) && IsTrail((unsigned char) src[2])) {
	    *chPtr = (Qor_UniChar) (((b & 0x0F) << 12)
		    | ((src[1] & 0x3F) << 6) | (src[2] & 0x3F));
	    return 3;
	}
    }
    *chPtr = b;
    return 1;
}

// Judges by the lead byte alone and does not look at the bytes after it. 0xE2 with length 2 gives
// 0 and with length 3 gives 1; a stray continuation byte or one from 0xF0 up needs only itself.
QOR_API int
Qor_UtfCharComplete(const char *src, int length)
{
    if (length <= 0) {
	return 0;
    }
    unsigned char b = (unsigned char) src[0];
    int need = (b >= kLeadTwo && b < kLeadThree) ? 2
	    : (b >= kLeadThree && b < kLeadBeyond) ? 3 : 1;
    return length >= need;
}

QOR_API int
Qor_NumUtfChars(const char *src, int length)
{
    int count = 0;
    Qor_UniChar ch;
    // A negative length means NUL-terminated text. With an explicit length, zero bytes are counted
    // as characters and a sequence cut off by the end counts one for each of its bytes.
    if (length < 0) {
	while (*src) {
	    if ((unsigned char) *src < kLeadTwo) {
		src++;
	    } else {
		src += Qor_UtfToUniChar(src, &ch);
	    }
	    count++;
	}
	return count;
    }
    const char *end = src + length;
    while (src < end) {
	if ((unsigned char) *src < kLeadTwo) {
	    src++;
	} else {
	    src += DecodeBounded(src, end, &ch);
	}
	count++;
    }
    return count;
}

QOR_API const char *
Qor_UtfNext(const char *src)
{
    Qor_UniChar ch;
    return src + QorUtfToUniChar(src, &ch);
}

/*
 * Steps back over up to three bytes, never reading at or after src. A lead
 * byte followed by more continuation bytes than it announces does not own
 * them: the byte just before src is then a character of its own, as
 * stepping forward finds it.
 */
QOR_API const char *
Qor_UtfPrev(const char *src, const char *start)
{
    if (src <= start) {
	return start;
    }
    // Walks back to the nearest lead byte. After 0xC3 0xA9 the lead is two bytes back and
    // announces two, so it is returned. After 0xC3 0xA9 0xA9 it is three back, which is too far,
    // and the result is src - 1.
    const char *look = src - 1;
    for (int i = 0; i < QOR_UTF_MAX; i++) {
	unsigned char b = (unsigned char) *look;
	if (b < 0x80) {
	    break;
	}
	if (b >= kLeadTwo) {
	    int announced = (b < kLeadThree) ? 2 : (b < kLeadBeyond) ? 3 : 1;
	    if (announced >= src - look) {
		return look;
	    }
	    break;
	}
	// Tested before the step back, so look never moves below start even when the text opens with
	// stray continuation bytes.
	if (look == start) {
	    break;
	}
	look--;
    }
    return src - 1;
}

// The index counts characters, not bytes. Zero or a negative index returns src itself, and one
// past the end returns the position of the terminator.
QOR_API const char *
Qor_UtfAtIndex(const char *src, int index)
{
    Qor_UniChar ch;
    // Stops at the terminator so a too large index cannot run off the text.
    while (index-- > 0 && *src) {
	src += QorUtfToUniChar(src, &ch);
    }
    return src;
}

QOR_API Qor_UniChar
Qor_UniCharAtIndex(const char *src, int index)
{
    Qor_UniChar ch = 0;
    QorUtfToUniChar(Qor_UtfAtIndex(src, index), &ch);
    return ch;
}

QOR_API const char *
Qor_UtfFindFirst(const char *src, int ch)
{
    Qor_UniChar find;
    while (true) {
	int len = QorUtfToUniChar(src, &find);
	// The match is tested before the end of the text, so a search for 0 can succeed at the
	// terminator instead of returning null.
	if (find == ch) {
	    return src;
	}
	if (*src == '\0') {
	    return nullptr;
	}
	src += len;
    }
}

QOR_API const char *
Qor_UtfFindLast(const char *src, int ch)
{
    const char *last = nullptr;
    Qor_UniChar find;
    while (true) {
	int len = QorUtfToUniChar(src, &find);
	if (find == ch) {
	    last = src;
	}
	if (*src == '\0') {
	    return last;
	}
	src += len;
    }
}

// Appends to what dsPtr already holds and returns the start of the new part, which lies inside
// dsPtr's own storage. A negative uniLength means the input ends with a zero character.
QOR_API char *
Qor_UniCharToUtfDString(const Qor_UniChar *uniStr, int uniLength,
	Qor_DString *dsPtr)
{
    if (uniLength < 0) {
	uniLength = Qor_UniCharLen(uniStr);
    }
    int oldLength = Qor_DStringLength(dsPtr);
    // The product is formed in 64 bits, as three bytes for each character could overflow an int
    // before the comparison.
    if ((int64_t) uniLength * QOR_UTF_MAX > INT32_MAX - 1 - oldLength) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT32_MAX);
    }
    // Grows to the worst case first so the loop can write without checks, then trims to the bytes
    // used. The value pointer is fetched after growing because the buffer may have moved.
    Qor_DStringSetLength(dsPtr, oldLength + uniLength * QOR_UTF_MAX);
    char *string = Qor_DStringValue(dsPtr);
    char *p = string + oldLength;
    for (int i = 0; i < uniLength; i++) {
	p += Qor_UniCharToUtf(uniStr[i], p);
    }
    Qor_DStringSetLength(dsPtr, (int) (p - string));
    return string + oldLength;
}

QOR_API Qor_UniChar *
Qor_UtfToUniCharDString(const char *src, int length, Qor_DString *dsPtr)
{
    if (length < 0) {
	length = (int) std::strlen(src);
    }
    int oldLength = Qor_DStringLength(dsPtr);
    // Room for one character per byte plus a terminating NUL character,
    // starting at a character boundary.
    int64_t want = ((int64_t) oldLength + 1) / 2 * 2
	    + ((int64_t) length + 1) * (int64_t) sizeof(Qor_UniChar);
    if (want > INT32_MAX - 1) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT32_MAX);
    }
    // Rounds an odd old length up, so that the characters start at an even offset. With 3 bytes
    // present and 2 to convert, start is 4 and want is 4 + 3 * 2 = 10.
    int start = (oldLength + 1) / 2 * 2;
    Qor_DStringSetLength(dsPtr, (int) want);
    Qor_UniChar *begin = reinterpret_cast<Qor_UniChar *>(
	    Qor_DStringValue(dsPtr) + start);
    Qor_UniChar *w = begin;
    const char *end = src + length;
    while (src < end) {
	src += DecodeBounded(src, end, w++);
    }
    *w = 0;
    // The final length leaves out the terminating zero character, and any padding byte before
    // start stays part of the string.
    Qor_DStringSetLength(dsPtr, start + (int) ((char *) w - (char *) begin));
    return begin;
}

QOR_API int
Qor_UniCharLen(const Qor_UniChar *uniStr)
{
    int len = 0;
    while (uniStr[len] != 0) {
	len++;
    }
    return len;
}

QOR_API int
Qor_UniCharNcmp(const Qor_UniChar *ucs, const Qor_UniChar *uct,
	unsigned long numChars)
{
    for (unsigned long i = 0; i < numChars; i++) {
	// Compares character values, not memory: on a little-endian machine memcmp would order 0x0100
	// before 0x00FF.
	if (ucs[i] != uct[i]) {
	    return (int) ucs[i] - (int) uct[i];
	}
    }
    return 0;
}

QOR_API int
Qor_UniCharNcasecmp(const Qor_UniChar *ucs, const Qor_UniChar *uct,
	unsigned long numChars)
{
    for (unsigned long i = 0; i < numChars; i++) {
	if (ucs[i] != uct[i]) {
	    // The table is consulted only for characters that differ, and the result comes from the
	    // lowercase forms: 'B' against 'a' gives 0x62 - 0x61 = 1, although 'B' has the smaller
	    // code.
	    Qor_UniChar lcs = ToLower(ucs[i]), lct = ToLower(uct[i]);
	    if (lcs != lct) {
		return (int) lcs - (int) lct;
	    }
	}
    }
    return 0;
}

QOR_API int
Qor_UtfNcmp(const char *cs, const char *ct, unsigned long numChars)
{
    Qor_UniChar ch1 = 0, ch2 = 0;
    // Both texts end in NUL, so stopping at either terminator keeps the
    // walk inside both.
    while (numChars-- > 0) {
	// When one text ends first the shorter sorts lower: "ab" against "a" returns 98, the value of
	// 'b'. When both end together the result is 0, whatever is left of numChars.
	if (*cs == '\0' || *ct == '\0') {
	    return (int) (unsigned char) *cs - (int) (unsigned char) *ct;
	}
	cs += QorUtfToUniChar(cs, &ch1);
	ct += QorUtfToUniChar(ct, &ch2);
	if (ch1 != ch2) {
	    return (int) ch1 - (int) ch2;
	}
    }
    return 0;
}

QOR_API int
Qor_UtfNcasecmp(const char *cs, const char *ct, unsigned long numChars)
{
    Qor_UniChar ch1 = 0, ch2 = 0;
    while (numChars-- > 0) {
	if (*cs == '\0' || *ct == '\0') {
	    return (int) (unsigned char) *cs - (int) (unsigned char) *ct;
	}
	cs += QorUtfToUniChar(cs, &ch1);
	ct += QorUtfToUniChar(ct, &ch2);
	if (ch1 != ch2) {
	    ch1 = ToLower(ch1);
	    ch2 = ToLower(ch2);
	    if (ch1 != ch2) {
		return (int) ch1 - (int) ch2;
	    }
	}
    }
    return 0;
}

QOR_API int
Qor_UtfToUpper(char *str)
{
    auto upper = [](int ch) {
	return (Qor_UniChar) (ch + QorUniCharInfo(ch).upperDelta);
    };
    return ConvertCase(str, upper, upper);
}

QOR_API int
Qor_UtfToLower(char *str)
{
    auto lower = [](int ch) { return ToLower(ch); };
    return ConvertCase(str, lower, lower);
}

// Title case applies to the very first character only; all later ones are lowercased, including
// those that begin another word.
QOR_API int
Qor_UtfToTitle(char *str)
{
    return ConvertCase(str,
	    [](int ch) {
		return (Qor_UniChar) (ch + QorUniCharInfo(ch).titleDelta);
	    },
	    [](int ch) { return ToLower(ch); });
}

QOR_API Qor_UniChar
Qor_UniCharToUpper(int ch)
{
    // The mask keeps the low 16 bits, so a larger value is mapped as the character those bits
    // name.
    return (Qor_UniChar) ((ch & 0xFFFF) + QorUniCharInfo(ch).upperDelta);
}

QOR_API Qor_UniChar
Qor_UniCharToLower(int ch)
{
    return (Qor_UniChar) ((ch & 0xFFFF) + QorUniCharInfo(ch).lowerDelta);
}

QOR_API Qor_UniChar
Qor_UniCharToTitle(int ch)
{
    return (Qor_UniChar) ((ch & 0xFFFF) + QorUniCharInfo(ch).titleDelta);
}

// Decimal digits count, but letter-like and other numbers do not; kNumbers would admit those as
// well.
QOR_API int
Qor_UniCharIsAlnum(int ch)
{
    return InClass(ch, kLetters | Bit(QOR_UNI_ND));
}

QOR_API int
Qor_UniCharIsAlpha(int ch)
{
    return InClass(ch, kLetters);
}

QOR_API int
Qor_UniCharIsControl(int ch)
{
    return InClass(ch, kControl);
}

QOR_API int
Qor_UniCharIsDigit(int ch)
{
    return Category(ch) == QOR_UNI_ND;
}

QOR_API int
Qor_UniCharIsGraph(int ch)
{
    return InClass(ch, kGraph);
}

QOR_API int
Qor_UniCharIsLower(int ch)
{
    return Category(ch) == QOR_UNI_LL;
}

QOR_API int
Qor_UniCharIsPrint(int ch)
{
    return InClass(ch, kGraph | kSeparators);
}

QOR_API int
Qor_UniCharIsPunct(int ch)
{
    return InClass(ch, kPunct);
}

QOR_API int
Qor_UniCharIsSpace(int ch)
{
    // Masked up front because the ASCII test and the switch look at ch directly.
    ch &= 0xFFFF;
    if (ch < 0x80) {
	return ch == ' ' || (ch >= '\t' && ch <= '\r');
    }
    switch (ch) {
    // These count as space whatever category the table gives them; everything else outside ASCII
    // needs a separator category.
    case 0x0085: case 0x180E: case 0x200B: case 0x202F: case 0x2060:
    case 0xFEFF:
	return 1;
    default:
	return InClass(ch, kSeparators);
    }
}

QOR_API int
Qor_UniCharIsUpper(int ch)
{
    return Category(ch) == QOR_UNI_LU;
}

// Connector punctuation, the category of the underscore, counts along with letters and decimal
// digits.
QOR_API int
Qor_UniCharIsWordChar(int ch)
{
    return InClass(ch, kLetters | Bit(QOR_UNI_ND) | Bit(QOR_UNI_PC));
}

}  // extern "C"

int
QorUtfCasecmp(const char *cs, const char *ct)
{
    Qor_UniChar ch1 = 0, ch2 = 0;
    while (*cs && *ct) {
	cs += QorUtfToUniChar(cs, &ch1);
	ct += QorUtfToUniChar(ct, &ch2);
	if (ch1 != ch2) {
	    ch1 = ToLower(ch1);
	    ch2 = ToLower(ch2);
	    if (ch1 != ch2) {
		return (int) ch1 - (int) ch2;
	    }
	}
    }
    // Reached once either text has ended, so it gives 0 only if both have. "ab" against "abc"
    // yields 0 - 99 = -99.
    return (int) (unsigned char) *cs - (int) (unsigned char) *ct;
}

/*
 * Byte order, except that the two-byte NUL (0xC0 0x80) sorts before every
 * other character.
 */
int
QorpUtfNcmp2(const char *cs, const char *ct, unsigned long numBytes)
{
    const unsigned char *a = (const unsigned char *) cs;
    const unsigned char *b = (const unsigned char *) ct;
    unsigned long i = 0;
    // A zero byte does not stop this loop, so both texts must have numBytes readable bytes unless
    // they differ earlier.
    while (i < numBytes && a[i] == b[i]) {
	i++;
    }
    if (i == numBytes) {
	return 0;
    }
    int ca = a[i], cb = b[i];
    // Compared as plain bytes, 0xC0 0x80 would sort after 0x01; taken as 0, it gives 0 - 1 = -1.
    // The check on i + 1 keeps the look ahead within numBytes.
    if (ca == 0xC0 && i + 1 < numBytes && a[i + 1] == 0x80) {
	ca = 0;
    }
    if (cb == 0xC0 && i + 1 < numBytes && b[i + 1] == 0x80) {
	cb = 0;
    }
    return ca - cb;
}
