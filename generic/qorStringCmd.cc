/*
 * qorStringCmd.cc --
 *
 *	The string ensemble and value-level glob matching (QorStringMatchObj,
 *	shared with lsearch and switch). Character data, UTF-8 stepping and
 *	the "string" value type live in qorUtf.cc and qorStringObj.cc.
 */

#include "qorBuiltins.h"
#include "qorCompCmds.h"
#include "qorDict.h"
#include "qorInterp.h"
#include "qorList.h"
#include "qorMatch.h"
#include "qorNamesp.h"
#include "qorNum.h"
#include "qorObjInt.h"
#include "qorStr.h"
#include "qorStringCmd.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

/*
 * The byte-array module may not be linked in; without it no value is a
 * pure byte array and these stay null.
 */
extern const Qor_ObjType qorByteArrayType __attribute__((weak, visibility("hidden")));
extern "C" {
// This declaration is weak, so its address is null when the byte-array module is absent. Callers
// go through IsPureByteArray first, which tests that address, so no call can reach a null
// function.
QOR_API unsigned char *Qor_GetByteArrayFromObj(Qor_Obj *objPtr, int *lengthPtr)
	__attribute__((weak));
// Weak for the same reason as the reader above, but IsPureByteArray does not test this one. The
// code that builds a byte-array result therefore checks it separately and falls back to the
// character path when it is null.
QOR_API Qor_Obj *Qor_NewByteArrayObj(const unsigned char *bytes, int length)
	__attribute__((weak));
}

namespace {

/* ---------------------------------------------------------------------
 * Helpers.
 */

inline bool
IsPureByteArray(Qor_Obj *objPtr)
{
    // The address of the weak type is tested first, because an absent module leaves it null and an
    // untyped value also has a null typePtr. A byte array that has gained a string form no longer
    // counts as pure, so such values take the text paths.
    return &qorByteArrayType != nullptr && objPtr->typePtr == &qorByteArrayType
	    && objPtr->bytes == nullptr && Qor_GetByteArrayFromObj != nullptr;
}

// Stores the result and yields QOR_OK, so a command can finish with a single return expression.
inline int
SetResult(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Qor_SetObjResult(interp, objPtr);
    return QOR_OK;
}

inline int
IntResult(Qor_Interp *interp, int value)
{
    return SetResult(interp, Qor_NewIntObj(value));
}

// Reduces any difference to -1, 0 or 1. Using two comparisons avoids returning the raw magnitudes
// that memcmp and the character comparisons produce.
inline int
Sign(int v)
{
    return (v > 0) - (v < 0);
}

/* Whether word is an abbreviation (two characters at least) of option. */
bool
IsOptionPrefix(Qor_Obj *wordPtr, const char *option)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(wordPtr, &length);
    // A lone "-" is refused because it would fit every option. With "-nocase", "-n" and "-nocase"
    // pass, while "-nocases" fails the length test before any bytes are compared.
    return length > 1 && (size_t) length <= std::strlen(option)
	    && std::strncmp(bytes, option, (size_t) length) == 0;
}

// Leaves both a message and a machine-readable error code, and always returns QOR_ERROR so callers
// can return it directly. The choices text is placed in the message as given.
int
BadOption(Qor_Interp *interp, Qor_Obj *wordPtr, const char *choices)
{
    const char *word = Qor_GetString(wordPtr);
    QorErrorf(interp, nullptr, "bad option \"%s\": must be %s", word, choices);
    // The argument list is variadic, so its end marker is cast to a pointer type. A bare null
    // constant might be passed with the wrong width.
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "INDEX", "option", word,
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

/* Number of characters in the first n bytes of a UTF-8 text. */
inline int
CharIndexOf(const char *bytes, const char *pos)
{
    // Turns a byte position into a character index. In a text whose first character takes two
    // bytes, a position two bytes in gives index 1. The position must lie on a character boundary
    // for the count to be exact.
    return Qor_NumUtfChars(bytes, (int) (pos - bytes));
}

/* A value whose string form is text already laid out in a heap buffer. */
Qor_Obj *
NewObjFromBuffer(char *buffer, int length)
{
    // Ownership of the buffer passes to this function, which either frees it or hands it to the
    // new value. It must come from the Qor allocator and have room for length + 1 bytes, because a
    // terminator is written at buffer[length].
    Qor_Obj *objPtr = Qor_NewObj();
    if (length == 0) {
	Qor_Free(buffer);
	return objPtr;
    }
    // The fresh object already has a string form of its own, so that is dropped before the fields
    // are pointed at the caller's buffer.
    Qor_InvalidateStringRep(objPtr);
    buffer[length] = '\0';
    objPtr->bytes = buffer;
    objPtr->length = length;
    return objPtr;
}

/* The character form of a value that stays valid until it changes. */
struct Chars {
    // Borrowed from the value and never freed here. The value must outlive this struct and keep
    // its character form while the pointer is in use.
    const Qor_UniChar *chars;
    int length;
    explicit Chars(Qor_Obj *objPtr) {
	chars = Qor_GetUnicodeFromObj(objPtr, &length);
    }
};

/* Whether every character is one byte (the character count proves it). */
inline bool
IsSingleByte(Qor_Obj *objPtr)
{
    // A character takes at least one byte, so equal counts leave no room for a longer one.
    // Character indexes then equal byte offsets, which the search commands rely on. An embedded
    // NUL is stored as two bytes, so such a text fails the test and goes the character way.
    int numChars = Qor_GetCharLength(objPtr);
    int length;
    (void) Qor_GetStringFromObj(objPtr, &length);
    return numChars == length;
}

/* ---------------------------------------------------------------------
 * compare and equal.
 */

/*
 * Byte order of n bytes of two NUL-terminated internal forms, with the
 * two-byte NUL ordered as the character 0. A lead byte at the limit still
 * has its continuation byte readable, so the check may look one past n.
 */
int
CompareUtf(const char *cs, const char *ct, int n)
{
    const unsigned char *a = (const unsigned char *) cs;
    const unsigned char *b = (const unsigned char *) ct;
    int i = 0;
    while (i < n && a[i] == b[i]) {
	i++;
    }
    if (i == n) {
	return 0;
    }
    // Without this mapping the two-byte NUL would sort by its lead byte 0xC0. Comparing "a" plus
    // NUL with "a" plus character 1, the bytes at the difference are 0xC0 and 0x01; mapped to 0
    // and 1 they give a negative result, as character order requires.
    int ca = (a[i] == 0xC0 && a[i + 1] == 0x80) ? 0 : a[i];
    int cb = (b[i] == 0xC0 && b[i + 1] == 0x80) ? 0 : b[i];
    return ca - cb;
}

/*
 * -1, 0 or 1 as value1 sorts before, with or after value2; reqLength < 0
 * means no limit on the characters compared.
 */
int
CompareValues(Qor_Obj *value1, Qor_Obj *value2, bool nocase, int reqLength)
{
    // The same object is equal to itself under any option, and a limit of zero characters leaves
    // nothing to differ. Neither case needs a string form to be produced.
    if (value1 == value2 || reqLength == 0) {
	return 0;
    }
    // In a byte array one byte is one character, so the limit can be applied to the byte counts
    // directly. Case folding is left to the text paths below.
    if (!nocase && IsPureByteArray(value1) && IsPureByteArray(value2)) {
	int n1, n2;
	const unsigned char *b1 = Qor_GetByteArrayFromObj(value1, &n1);
	const unsigned char *b2 = Qor_GetByteArrayFromObj(value2, &n2);
	if (reqLength >= 0) {
	    n1 = n1 < reqLength ? n1 : reqLength;
	    n2 = n2 < reqLength ? n2 : reqLength;
	}
	int common = n1 < n2 ? n1 : n2;
	int cmp = common > 0 ? std::memcmp(b1, b2, (size_t) common) : 0;
	// When the common part is equal the shorter value sorts first. Both counts were clipped to the
	// limit before this, so "abc" and "abd" with a limit of 2 become 2 against 2 and compare
	// equal.
	return cmp != 0 ? Sign(cmp) : Sign(n1 - n2);
    }
    // Both values already carry character arrays, so they are compared as they stand and no UTF-8
    // form has to be made. The types are checked before QorStringRepPtr is used, since that reads
    // the string type's internal data.
    if (value1->typePtr == &qorStringType && value2->typePtr == &qorStringType
	    && QorStringRepPtr(value1)->hasUnicode
	    && QorStringRepPtr(value2)->hasUnicode) {
	Chars c1(value1), c2(value2);
	int n1 = c1.length, n2 = c2.length;
	if (reqLength >= 0) {
	    n1 = n1 < reqLength ? n1 : reqLength;
	    n2 = n2 < reqLength ? n2 : reqLength;
	}
	int common = n1 < n2 ? n1 : n2;
	int cmp = nocase
		? Qor_UniCharNcasecmp(c1.chars, c2.chars, (unsigned long) common)
		: Qor_UniCharNcmp(c1.chars, c2.chars, (unsigned long) common);
	return cmp != 0 ? Sign(cmp) : Sign(n1 - n2);
    }

    int len1, len2;
    const char *s1 = Qor_GetStringFromObj(value1, &len1);
    const char *s2 = Qor_GetStringFromObj(value2, &len2);
    // Without a limit or case folding no characters have to be counted, so this avoids the full
    // passes that the general path below needs.
    if (!nocase && reqLength < 0) {
	/* Byte order of the internal form is character order. */
	int common = len1 < len2 ? len1 : len2;
	int cmp = CompareUtf(s1, s2, common);
	return cmp != 0 ? Sign(cmp) : Sign(len1 - len2);
    }
    int n1 = Qor_GetCharLength(value1);
    int n2 = Qor_GetCharLength(value2);
    // The pointers are fetched again after the characters were counted, so they match the present
    // state of both values.
    s1 = Qor_GetString(value1);
    s2 = Qor_GetString(value2);
    if (reqLength >= 0) {
	n1 = n1 < reqLength ? n1 : reqLength;
	n2 = n2 < reqLength ? n2 : reqLength;
    }
    int common = n1 < n2 ? n1 : n2;
    int cmp;
    if (nocase) {
	cmp = Qor_UtfNcasecmp(s1, s2, (unsigned long) common);
    } else {
	// The limit is in characters but CompareUtf counts bytes, so the common character count is
	// converted to a byte offset in each text. Comparing up to the smaller offset is enough: if
	// the offsets differ, the texts already differ before it.
	int bytes1 = (int) (Qor_UtfAtIndex(s1, common) - s1);
	int bytes2 = (int) (Qor_UtfAtIndex(s2, common) - s2);
	cmp = CompareUtf(s1, s2, bytes1 < bytes2 ? bytes1 : bytes2);
    }
    return cmp != 0 ? Sign(cmp) : Sign(n1 - n2);
}

/* The options of compare and equal; on success the two strings are last. */
int
CompareOptions(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	bool *nocasePtr, int *lengthPtr)
{
    // Six words is the longest form: the command word, -nocase, -length, its number and two
    // strings.
    if (objc < 3 || objc > 6) {
	Qor_WrongNumArgs(interp, 1, objv,
		"?-nocase? ?-length int? string1 string2");
	return QOR_ERROR;
    }
    // The scan stops before the last two words, so a string that looks like an option, such as
    // "-nocase", is still compared as data when it stands in one of those places.
    for (int i = 1; i < objc - 2; i++) {
	if (IsOptionPrefix(objv[i], "-nocase")) {
	    *nocasePtr = true;
	} else if (IsOptionPrefix(objv[i], "-length")) {
	    // The word after -length must itself come before the two strings. Otherwise the first
	    // string would be consumed as the number.
	    if (i + 1 >= objc - 2) {
		Qor_WrongNumArgs(interp, 1, objv,
			"?-nocase? ?-length int? string1 string2");
		return QOR_ERROR;
	    }
	    // A negative number is accepted here and means no limit, because CompareValues treats any
	    // reqLength below zero that way.
	    if (Qor_GetIntFromObj(interp, objv[++i], lengthPtr) != QOR_OK) {
		return QOR_ERROR;
	    }
	} else {
	    return BadOption(interp, objv[i], "-nocase or -length");
	}
    }
    return QOR_OK;
}

int
Qor_StringCompareObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    bool nocase = false;
    int reqLength = -1;
    if (CompareOptions(interp, objc, objv, &nocase, &reqLength) != QOR_OK) {
	return QOR_ERROR;
    }
    // The strings are addressed from the end of the word list, so their place does not depend on
    // how many options came first.
    return IntResult(interp, CompareValues(objv[objc - 2], objv[objc - 1],
	    nocase, reqLength));
}

int
Qor_StringEqualObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    bool nocase = false;
    int reqLength = -1;
    if (CompareOptions(interp, objc, objv, &nocase, &reqLength) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *a = objv[objc - 2], *b = objv[objc - 1];
    // This shortcut needs only equality, not order, so it can use stored byte lengths and memcmp.
    // It runs only when both string forms already exist, which avoids creating one just for the
    // test. Identical objects and the other cases fall through to CompareValues.
    if (reqLength < 0 && !nocase && a != b && a->bytes != nullptr
	    && b->bytes != nullptr && !IsPureByteArray(a) && !IsPureByteArray(b)) {
	/* Different byte lengths can never be equal. */
	if (a->length != b->length) {
	    return IntResult(interp, 0);
	}
	return IntResult(interp,
		std::memcmp(a->bytes, b->bytes, (size_t) a->length) == 0);
    }
    return IntResult(interp, CompareValues(a, b, nocase, reqLength) == 0);
}

/* ---------------------------------------------------------------------
 * first, last, index, length, bytelength, range.
 */

/*
 * First occurrence of a byte string: memchr on its first byte while that
 * byte is rare, the general search once false starts pile up.
 */
const char *
FindBytes(const char *hay, int hayLength, const char *needle, int needleLength)
{
    // The end marker is one past the last position where the whole needle still fits. For 10 bytes
    // of text and a 3-byte needle it is hay + 8, so starts 0 to 7 are tried. The needle must not
    // be empty, since needle[0] is read.
    const char *p = hay, *end = hay + hayLength - needleLength + 1;
    int falseStarts = 0;
    while (p < end) {
	p = static_cast<const char *>(std::memchr(p, needle[0],
		(size_t) (end - p)));
	if (p == nullptr) {
	    return nullptr;
	}
	// Testing the second byte first avoids a memcmp call for most false starts. For a needle of
	// two or more bytes p[1] is inside the text, because p lies before end.
	if ((needleLength == 1 || p[1] == needle[1])
		&& std::memcmp(p, needle, (size_t) needleLength) == 0) {
	    return p;
	}
	p++;
	// Both conditions must hold: more than 256 false starts, and more than one for every 16 bytes
	// passed. The 257th false start switches over if fewer than 4112 bytes have been passed. The
	// general search continues from p, so nothing is scanned again from the beginning.
	if (++falseStarts > 256 && falseStarts > (p - hay) / 16) {
	    return static_cast<const char *>(memmem(p,
		    (size_t) (hay + hayLength - p), needle, (size_t) needleLength));
	}
    }
    return nullptr;
}

int
Qor_StringFirstObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv,
		"needleString haystackString ?startIndex?");
	return QOR_ERROR;
    }
    Qor_Obj *needlePtr = objv[1], *haystackPtr = objv[2];
    int hayChars = Qor_GetCharLength(haystackPtr);
    int start = 0;
    if (objc == 4) {
	if (QorGetIntForIndex(interp, objv[3], hayChars - 1, &start) != QOR_OK) {
	    return QOR_ERROR;
	}
	// A start past the last character cannot match and returns at once, while a negative start is
	// raised to 0. For an empty haystack any start from 0 up ends here.
	if (start >= hayChars) {
	    return IntResult(interp, -1);
	}
	if (start < 0) {
	    start = 0;
	}
    }
    int needleChars = Qor_GetCharLength(needlePtr);
    // An empty needle is reported as not found. The size test covers only the text from start on:
    // with 5 characters, start 3 and a 3-character needle, 3 is more than the 2 left, so the
    // answer is -1. Later code can rely on a needle of at least one character.
    if (needleChars == 0 || needleChars > hayChars - start) {
	return IntResult(interp, -1);
    }
    if (IsSingleByte(haystackPtr) && IsSingleByte(needlePtr)) {
	const char *hay = Qor_GetString(haystackPtr);
	const char *needle = Qor_GetString(needlePtr);
	const char *found = FindBytes(hay + start, hayChars - start, needle,
		needleChars);
	// The offset is taken from the beginning of the haystack and not from hay + start, so the
	// result is an index into the whole string. Bytes and characters coincide on this path.
	return IntResult(interp, found == nullptr ? -1 : (int) (found - hay));
    }
    Chars needle(needlePtr);
    Chars hay(haystackPtr);
    const Qor_UniChar first = needle.chars[0];
    for (int i = start; i <= hay.length - needle.length; i++) {
	// The first character is compared inline so that memcmp runs only at likely starts. Its size
	// is in bytes, hence the multiplication by the character size.
	if (hay.chars[i] == first && std::memcmp(hay.chars + i, needle.chars,
		(size_t) needle.length * sizeof(Qor_UniChar)) == 0) {
	    return IntResult(interp, i);
	}
    }
    return IntResult(interp, -1);
}

int
Qor_StringLastObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv,
		"needleString haystackString ?startIndex?");
	return QOR_ERROR;
    }
    Qor_Obj *needlePtr = objv[1], *haystackPtr = objv[2];
    int hayChars = Qor_GetCharLength(haystackPtr);
    int last = hayChars - 1;	/* the last character a match may use */
    if (objc == 4) {
	if (QorGetIntForIndex(interp, objv[3], hayChars - 1, &last) != QOR_OK) {
	    return QOR_ERROR;
	}
	// The optional index limits where a match may end. A negative one leaves no usable character,
	// and one past the end is lowered to the last character.
	if (last < 0) {
	    return IntResult(interp, -1);
	}
	if (last >= hayChars) {
	    last = hayChars - 1;
	}
    }
    int needleChars = Qor_GetCharLength(needlePtr);
    if (needleChars == 0 || needleChars > hayChars) {
	return IntResult(interp, -1);
    }
    // The whole match must end at or before last. In "abcabc" with needle "bc" and startIndex 3,
    // pos begins at 3 - 2 + 1 = 2, and stepping back finds 1; the match at 4 is out of reach. A
    // negative pos skips both loops and gives -1.
    int pos = last - needleChars + 1;	/* the last start that fits */
    if (IsSingleByte(haystackPtr) && IsSingleByte(needlePtr)) {
	const char *hay = Qor_GetString(haystackPtr);
	const char *needle = Qor_GetString(needlePtr);
	for (; pos >= 0; pos--) {
	    if (hay[pos] == needle[0] && std::memcmp(hay + pos, needle,
		    (size_t) needleChars) == 0) {
		return IntResult(interp, pos);
	    }
	}
	return IntResult(interp, -1);
    }
    Chars needle(needlePtr);
    Chars hay(haystackPtr);
    for (; pos >= 0; pos--) {
	if (hay.chars[pos] == needle.chars[0] && std::memcmp(hay.chars + pos,
		needle.chars, (size_t) needle.length * sizeof(Qor_UniChar)) == 0) {
	    return IntResult(interp, pos);
	}
    }
    return IntResult(interp, -1);
}

int
Qor_StringIndexObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string charIndex");
	return QOR_ERROR;
    }
    int length = Qor_GetCharLength(objv[1]);
    int index;
    if (QorGetIntForIndex(interp, objv[2], length - 1, &index) != QOR_OK) {
	return QOR_ERROR;
    }
    // An index outside the string is not an error: the result is simply empty. An empty string
    // always ends here, since length is 0.
    if (index < 0 || index >= length) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // The result stays a byte array, so taking one byte out of binary data does not force a string
    // form on the source.
    if (IsPureByteArray(objv[1]) && Qor_NewByteArrayObj != nullptr) {
	int n;
	const unsigned char *bytes = Qor_GetByteArrayFromObj(objv[1], &n);
	return SetResult(interp, Qor_NewByteArrayObj(bytes + index, 1));
    }
    // The encoded character is not terminated in this buffer, so its byte count n is passed along
    // with it.
    char buf[QOR_UTF_MAX];
    int n = Qor_UniCharToUtf(Qor_GetUniChar(objv[1], index), buf);
    return SetResult(interp, Qor_NewStringObj(buf, n));
}

int
Qor_StringLengthObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "string");
	return QOR_ERROR;
    }
    return IntResult(interp, Qor_GetCharLength(objv[1]));
}

int
Qor_StringBytesObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "string");
	return QOR_ERROR;
    }
    int length;
    (void) Qor_GetStringFromObj(objv[1], &length);
    // This is the size of the internal UTF-8 form, which differs from the character count once a
    // character takes more than one byte.
    return IntResult(interp, length);
}

int
Qor_StringRangeObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "string first last");
	return QOR_ERROR;
    }
    int length = Qor_GetCharLength(objv[1]);
    int first, last;
    if (QorGetIntForIndex(interp, objv[2], length - 1, &first) != QOR_OK
	    || QorGetIntForIndex(interp, objv[3], length - 1, &last) != QOR_OK) {
	return QOR_ERROR;
    }
    // Only the outward ends are clamped: first up to 0 and last down to the final character. A
    // first beyond the end or a last below 0 then leaves last < first, and the result is empty.
    // That also covers the empty string, where last becomes -1.
    if (first < 0) {
	first = 0;
    }
    if (last >= length) {
	last = length - 1;
    }
    if (last < first) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // A range that covers everything returns the given value itself, which avoids a copy and keeps
    // its internal form.
    if (first == 0 && last == length - 1) {
	return SetResult(interp, objv[1]);
    }
    return SetResult(interp, Qor_GetRange(objv[1], first, last));
}

/* ---------------------------------------------------------------------
 * repeat, replace, reverse, cat.
 */

int
Qor_StringRepeatObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string count");
	return QOR_ERROR;
    }
    int count;
    if (Qor_GetIntFromObj(interp, objv[2], &count) != QOR_OK) {
	return QOR_ERROR;
    }
    // One repetition returns the original value without asking for its string form.
    if (count == 1) {
	return SetResult(interp, objv[1]);
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(objv[1], &length);
    if (count < 1 || length == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // The product is formed in 64 bits because it can exceed an int: 65536 bytes repeated 32768
    // times is 2147483648, one more than INT32_MAX, and is refused before any allocation.
    int64_t total = (int64_t) length * count;
    if (total > INT32_MAX) {
	return QorErrorf(interp, "QOR MEMORY",
		"result exceeds max size for a Qor value (%d bytes)", INT32_MAX);
    }
    // The extra byte is for the terminator that NewObjFromBuffer writes. This allocator reports
    // failure with a null pointer, so a large request becomes a script error below.
    char *buffer = static_cast<char *>(Qor_AttemptAlloc((unsigned) total + 1));
    if (buffer == nullptr) {
	return QorErrorf(interp, "QOR MEMORY",
		"string size overflow, out of memory allocating %u bytes",
		(unsigned) total + 1);
    }
    /* Doubling copies, in bounded chunks so cancellation is seen soon. */
    constexpr int64_t kChunk = 1 << 22;
    std::memcpy(buffer, bytes, (size_t) length);
    int64_t done = length;
    while (done < total) {
	int64_t n = done < total - done ? done : total - done;
	if (n > kChunk) {
	    n = kChunk;
	    if (QorPollCancel(interp) != QOR_OK) {
		Qor_Free(buffer);
		return QOR_ERROR;
	    }
	}
	std::memcpy(buffer + done, buffer, (size_t) n);
	done += n;
    }
    Qor_Obj *resultPtr = NewObjFromBuffer(buffer, (int) total);
    // When the source's character count is known, the result's count is derived from it and need
    // not be found by scanning a possibly huge text. A 4-character source repeated 1000 times gets
    // 4000. The narrowing is lossless, because characters never outnumber bytes and the byte total
    // was limited to INT32_MAX.
    if (objv[1]->typePtr == &qorStringType
	    && QorStringRepPtr(objv[1])->numChars >= 0) {
	int64_t chars = (int64_t) QorStringRepPtr(objv[1])->numChars * count;
	Qor_ConvertToType(nullptr, resultPtr, &qorStringType);
	QorStringRepPtr(resultPtr)->numChars = (int32_t) chars;
    }
    return SetResult(interp, resultPtr);
}

int
Qor_StringReplaceObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 4 || objc > 5) {
	Qor_WrongNumArgs(interp, 1, objv, "string first last ?string?");
	return QOR_ERROR;
    }
    int length = Qor_GetCharLength(objv[1]);
    int first, last;
    if (QorGetIntForIndex(interp, objv[2], length - 1, &first) != QOR_OK
	    || QorGetIntForIndex(interp, objv[3], length - 1, &last) != QOR_OK) {
	return QOR_ERROR;
    }
    // A range that touches no character returns the string unchanged, even when a replacement was
    // given. This test has to come before the clamping, which would hide that last was negative or
    // first was past the end.
    if (last < first || last < 0 || first > length - 1) {
	return SetResult(interp, objv[1]);
    }
    if (first < 0) {
	first = 0;
    }
    if (last >= length) {
	last = length - 1;
    }
    // The result is assembled as head, replacement and tail. Replacing 1 to 3 of "abcdef" with "X"
    // starts from "a", appends "X" and then "ef", giving "aXef". The head is a new value, so
    // appending does not alter the argument.
    Qor_Obj *resultPtr = first > 0 ? Qor_GetRange(objv[1], 0, first - 1)
	    : Qor_NewObj();
    // Keeps one reference on the new value while it is being built. It is dropped on return, after
    // the interpreter result has been set.
    ObjRef hold(resultPtr);
    if (objc == 5) {
	Qor_AppendObjToObj(resultPtr, objv[4]);
    }
    if (last < length - 1) {
	ObjRef tail(Qor_GetRange(objv[1], last + 1, length - 1));
	Qor_AppendObjToObj(resultPtr, tail.get());
    }
    return SetResult(interp, resultPtr);
}

int
Qor_StringReverseObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "string");
	return QOR_ERROR;
    }
    Qor_Obj *objPtr = objv[1];
    if (IsPureByteArray(objPtr) && Qor_NewByteArrayObj != nullptr) {
	int n;
	const unsigned char *src = Qor_GetByteArrayFromObj(objPtr, &n);
	// The bytes are copied before reversing because the source array belongs to the argument,
	// which must not change.
	std::vector<unsigned char> bytes(src, src + n);
	std::reverse(bytes.begin(), bytes.end());
	return SetResult(interp, Qor_NewByteArrayObj(bytes.data(), n));
    }
    int numChars = Qor_GetCharLength(objPtr);
    if (numChars <= 1) {
	return SetResult(interp, objPtr);
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    // Equal counts mean every character is one byte, so reversing bytes cannot split a character.
    // Longer characters go through the character array below, where each element moves as a unit.
    if (numChars == length) {
	char *buffer = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
	for (int i = 0; i < length; i++) {
	    buffer[i] = bytes[length - 1 - i];
	}
	return SetResult(interp, NewObjFromBuffer(buffer, length));
    }
    Chars chars(objPtr);
    std::vector<Qor_UniChar> reversed(chars.chars, chars.chars + chars.length);
    std::reverse(reversed.begin(), reversed.end());
    return SetResult(interp,
	    Qor_NewUnicodeObj(reversed.data(), (int) reversed.size()));
}

/* ---------------------------------------------------------------------
 * Case conversion and trimming.
 */

enum class CaseOp { Lower, Upper, Title };

// Converts the whole string when no index is given, one character when only first is given, and
// the inclusive range otherwise. The work is done in place in a private buffer, then
// NewObjFromBuffer takes that buffer over.
int
ChangeCase(Qor_Interp *interp, int objc, Qor_Obj *const objv[], CaseOp op)
{
    if (objc < 2 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "string ?first? ?last?");
	return QOR_ERROR;
    }
    auto convert = [op](char *text) {
	switch (op) {
	case CaseOp::Lower: return Qor_UtfToLower(text);
	case CaseOp::Upper: return Qor_UtfToUpper(text);
	default: return Qor_UtfToTitle(text);
	}
    };
    int length;
    const char *bytes = Qor_GetStringFromObj(objv[1], &length);
    if (objc == 2) {
	// The buffer has room only for the original bytes and a terminator, so the in-place
	// conversions must not make the text longer. The returned length n may be smaller than the
	// original.
	char *buffer = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
	std::memcpy(buffer, bytes, (size_t) length + 1);
	int n = convert(buffer);
	return SetResult(interp, NewObjFromBuffer(buffer, n));
    }
    int numChars = Qor_GetCharLength(objv[1]);
    int first, last;
    if (QorGetIntForIndex(interp, objv[2], numChars - 1, &first) != QOR_OK) {
	return QOR_ERROR;
    }
    // With a single index the range is that one character. It is copied before the clamping, so a
    // negative index still gives last < first and leaves the string unchanged.
    last = first;
    if (objc == 4 && QorGetIntForIndex(interp, objv[3], numChars - 1, &last)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    if (first < 0) {
	first = 0;
    }
    if (last >= numChars) {
	last = numChars - 1;
    }
    if (last < first) {
	return SetResult(interp, objv[1]);
    }
    // The pointer is fetched again after counting and index parsing, so that the offsets below are
    // measured in the current string form.
    bytes = Qor_GetString(objv[1]);
    const char *start = Qor_UtfAtIndex(bytes, first);
    // The end is found by stepping from start and not from the beginning, hence the character
    // count last - first + 1. For 2 to 4 that is 3 characters.
    const char *end = Qor_UtfAtIndex(start, last - first + 1);
    char *buffer = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
    int prefix = (int) (start - bytes);
    std::memcpy(buffer, bytes, (size_t) prefix);
    int rangeLen = (int) (end - start);
    std::memcpy(buffer + prefix, start, (size_t) rangeLen);
    // The conversion stops at a terminator, so one is placed right after the range. The suffix is
    // copied in only afterwards, overwriting it, and so is not converted.
    buffer[prefix + rangeLen] = '\0';
    int n = convert(buffer + prefix);
    int suffix = (int) (bytes + length - end);
    // The suffix goes directly after the converted length and not at its old offset. If a 6-byte
    // range shrinks to 5, the suffix moves one byte to the left and no gap remains.
    std::memcpy(buffer + prefix + n, end, (size_t) suffix);
    return SetResult(interp, NewObjFromBuffer(buffer, prefix + n + suffix));
}

int
Qor_StringToLowerObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return ChangeCase(interp, objc, objv, CaseOp::Lower);
}

int
Qor_StringToUpperObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return ChangeCase(interp, objc, objv, CaseOp::Upper);
}

int
Qor_StringToTitleObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return ChangeCase(interp, objc, objv, CaseOp::Title);
}

/* White space of trim: ASCII blanks, NUL and the Unicode spaces. */
const char kDefaultTrim[] =
    "\t\n\v\f\r \xC0\x80"
    "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE1\xA0\x8E"
    "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
    "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\x8B"
    "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA0"
    "\xE3\x80\x80\xEF\xBB\xBF";

// Serves all three trim commands; left and right select the ends to strip. An explicit character
// set replaces the default one completely.
int
Trim(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool left,
	bool right)
{
    if (objc < 2 || objc > 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string ?chars?");
	return QOR_ERROR;
    }
    const char *trim = kDefaultTrim;
    // The count leaves out the literal's own terminator. A NUL to be trimmed is listed in the set
    // as the two-byte form used inside values.
    int numTrim = (int) sizeof(kDefaultTrim) - 1;
    if (objc == 3) {
	trim = Qor_GetStringFromObj(objv[2], &numTrim);
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(objv[1], &length);
    int skipLeft = left ? QorTrimLeft(bytes, length, trim, numTrim) : 0;
    int skipRight = 0;
    // The right side is measured only on what the left side kept. A string made wholly of trimmed
    // characters gives skipLeft == length, so nothing is counted twice and the resulting length is
    // 0, not negative.
    if (right && skipLeft < length) {
	skipRight = QorTrimRight(bytes + skipLeft, length - skipLeft, trim,
		numTrim);
    }
    // Nothing to strip returns the original value and avoids a copy.
    if (skipLeft == 0 && skipRight == 0) {
	return SetResult(interp, objv[1]);
    }
    return SetResult(interp,
	    Qor_NewStringObj(bytes + skipLeft, length - skipLeft - skipRight));
}

int
Qor_StringTrimObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Trim(interp, objc, objv, true, true);
}

int
Qor_StringTrimLObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Trim(interp, objc, objv, true, false);
}

int
Qor_StringTrimRObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Trim(interp, objc, objv, false, true);
}

/* ---------------------------------------------------------------------
 * wordstart, wordend.
 */

int
Qor_StringWordStartObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string index");
	return QOR_ERROR;
    }
    int numChars = Qor_GetCharLength(objv[1]);
    int index;
    if (QorGetIntForIndex(interp, objv[2], numChars - 1, &index) != QOR_OK) {
	return QOR_ERROR;
    }
    // An index past the end is treated as the last character. For an empty string this gives -1,
    // which skips the search below and returns 0.
    if (index >= numChars) {
	index = numChars - 1;
    }
    int cur = 0;
    if (index > 0) {
	cur = index;
	// Walks left while on word characters and may stop at -1. The step back below then lands on
	// the first character of the word: in "ab cd" index 4 walks to the space at 2 and returns 3.
	// On a non-word character nothing moves and the index itself is returned.
	while (cur >= 0 && Qor_UniCharIsWordChar(Qor_GetUniChar(objv[1], cur))) {
	    cur--;
	}
	if (cur != index) {
	    cur++;
	}
    }
    return IntResult(interp, cur);
}

int
Qor_StringWordEndObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string index");
	return QOR_ERROR;
    }
    int numChars = Qor_GetCharLength(objv[1]);
    int index;
    if (QorGetIntForIndex(interp, objv[2], numChars - 1, &index) != QOR_OK) {
	return QOR_ERROR;
    }
    if (index < 0) {
	index = 0;
    }
    if (index >= numChars) {
	return IntResult(interp, numChars);
    }
    int cur = index;
    while (cur < numChars
	    && Qor_UniCharIsWordChar(Qor_GetUniChar(objv[1], cur))) {
	cur++;
    }
    // A non-word character counts as a word of its own, so the result always lies past the index.
    // In "ab cd" index 0 gives 2, while index 2, the space, gives 3.
    if (cur == index) {
	cur++;
    }
    return IntResult(interp, cur);
}

/* ---------------------------------------------------------------------
 * map.
 */

/* The key/value pairs of a map value, in map order. */
int
GetMapPairs(Qor_Interp *interp, Qor_Obj *mapPtr, std::vector<Qor_Obj *> &pairs)
{
    // A dictionary without a string form is walked directly, so no list has to be built from it.
    // One that also has text is read as a list, which keeps repeated keys as they were written.
    // The pointers collected are borrowed, so the caller must keep the map alive while using them.
    if (mapPtr->typePtr == &qorDictType && mapPtr->bytes == nullptr) {
	Qor_DictSearch search;
	Qor_Obj *keyPtr, *valuePtr;
	int done;
	if (Qor_DictObjFirst(interp, mapPtr, &search, &keyPtr, &valuePtr, &done)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	    pairs.push_back(keyPtr);
	    pairs.push_back(valuePtr);
	}
	Qor_DictObjDone(&search);
	return QOR_OK;
    }
    int objc;
    Qor_Obj **objv;
    if (Qor_ListObjGetElements(interp, mapPtr, &objc, &objv) != QOR_OK) {
	return QOR_ERROR;
    }
    // An odd element count would leave a key without a value. Rejecting it here lets both map
    // routines step through the pairs by two without a bounds check.
    if (objc & 1) {
	return QorErrorf(interp, "QOR OPERATION MAP UNBALANCED",
		"char map list unbalanced");
    }
    pairs.assign(objv, objv + objc);
    return QOR_OK;
}

/* Case-sensitive map on the UTF-8 form: keys match at character starts. */
Qor_Obj *
MapBytes(Qor_Interp *interp, const char *text, int length,
	const std::vector<Qor_Obj *> &pairs)
{
    struct Key {
	const char *bytes;
	int length;
	const char *value;
	int valueLength;
    };
    std::vector<Key> keys;
    // Marks the first byte of every key, so text that cannot begin a key is passed over with one
    // table lookup and no walk through the key list.
    bool startsKey[256] = {};
    for (size_t i = 0; i < pairs.size(); i += 2) {
	Key k;
	k.bytes = Qor_GetStringFromObj(pairs[i], &k.length);
	k.value = Qor_GetStringFromObj(pairs[i + 1], &k.valueLength);
	// An empty key would match everywhere without advancing the scan, so it is dropped. It also
	// keeps k.length nonzero for the division in the growth estimate.
	if (k.length > 0) {
	    startsKey[(unsigned char) k.bytes[0]] = true;
	    keys.push_back(k);
	}
    }
    /*
     * One scan either measures the result or writes it. When the keys
     * could grow the text past the largest value, measure first, so a
     * result that cannot exist fails before anything is allocated.
     */
    const char *end = text + length;
    auto scan = [&](Qor_DString *dsPtr, int64_t *sizePtr) -> int {
	// The pointer p is the scan position, and copied marks the start of the text not yet written
	// out. Unmatched stretches are appended in one piece when the next key hits or the text ends.
	const char *p = text, *copied = text;
	int64_t size = 0;
	int steps = 0;
	while (p < end) {
	    if (!startsKey[(unsigned char) *p]) {
		/* Continuation bytes never start a key: byte steps are safe. */
		p++;
		continue;
	    }
	    const Key *hit = nullptr;
	    // Keys are tried in map order and the first hit wins, even if a later key is longer. With
	    // a to x and ab to y, the text "ab" becomes "xb". Replaced text is not scanned again,
	    // since p moves only through the source.
	    for (const Key &k : keys) {
		if (k.bytes[0] == *p && k.length <= end - p
			&& std::memcmp(p, k.bytes, (size_t) k.length) == 0) {
		    hit = &k;
		    break;
		}
	    }
	    if (hit == nullptr) {
		p++;
		continue;
	    }
	    if (dsPtr != nullptr) {
		Qor_DStringAppend(dsPtr, copied, (int) (p - copied));
		Qor_DStringAppend(dsPtr, hit->value, hit->valueLength);
	    }
	    size += (p - copied) + hit->valueLength;
	    p += hit->length;
	    copied = p;
	    // Cancellation is polled once every 65536 replacements, which keeps the cost of the check
	    // small.
	    if ((++steps & 0xFFFF) == 0 && QorPollCancel(interp) != QOR_OK) {
		return QOR_ERROR;
	    }
	}
	if (dsPtr != nullptr) {
	    Qor_DStringAppend(dsPtr, copied, (int) (end - copied));
	}
	*sizePtr = size + (end - copied);
	return QOR_OK;
    };
    int64_t growth = 1;		/* result bytes per text byte, at most */
    for (const Key &k : keys) {
	// This is the value length divided by the key length, rounded up: a 2-byte key with a 7-byte
	// value gives (7 + 2 - 1) / 2 = 4. Unmatched bytes are copied one for one, which is why growth
	// starts at 1.
	int64_t g = (k.valueLength + k.length - 1) / k.length;
	growth = g > growth ? g : growth;
    }
    int64_t size;
    // The bound is cheap but pessimistic, so exceeding it only triggers the exact measuring scan.
    // Usual inputs stay below it and are scanned once.
    if (growth * length > INT32_MAX) {
	if (scan(nullptr, &size) != QOR_OK) {
	    return nullptr;
	}
	if (size > INT32_MAX) {
	    QorErrorf(interp, "QOR MEMORY",
		    "max size for a Qor value (%d bytes) exceeded", INT32_MAX);
	    return nullptr;
	}
    }
    Qor_DString ds;
    Qor_DStringInit(&ds);
    if (scan(&ds, &size) != QOR_OK) {
	// A cancelled scan leaves a partly built string behind, whose storage has to be released here.
	Qor_DStringFree(&ds);
	return nullptr;
    }
    return QorDStringToObj(&ds);
}

/* Case-insensitive map over characters. */
Qor_Obj *
MapChars(Qor_Interp *interp, Qor_Obj *stringPtr,
	const std::vector<Qor_Obj *> &pairs)
{
    struct Key {
	const Qor_UniChar *chars;
	int length;
	Qor_Obj *value;
    };
    std::vector<Key> keys;
    for (size_t i = 0; i < pairs.size(); i += 2) {
	Key k;
	k.chars = Qor_GetUnicodeFromObj(pairs[i], &k.length);
	k.value = pairs[i + 1];
	if (k.length > 0) {
	    keys.push_back(k);
	}
    }
    int length;
    const Qor_UniChar *text = Qor_GetUnicodeFromObj(stringPtr, &length);
    // The scan reads a private copy, so nothing done to other values while the result is built can
    // move the text under it.
    std::vector<Qor_UniChar> copy(text, text + length);
    auto utfBytes = [&](int from, int to) {
	int64_t n = 0;
	for (int j = from; j < to; j++) {
	    Qor_UniChar ch = copy[j];
	    // Counts the bytes a character takes in the internal form. Character 0 fails the first
	    // test and is counted as 2, matching its two-byte encoding.
	    n += (ch >= 1 && ch < 0x80) ? 1 : ch < 0x800 ? 2 : 3;
	}
	return n;
    };
    /* Measures the result (resultPtr none) or builds it; as MapBytes. */
    auto scan = [&](Qor_Obj *resultPtr, int64_t *sizePtr) {
	int copied = 0;
	int64_t size = 0;
	for (int i = 0; i < length;) {
	    const Key *hit = nullptr;
	    Qor_UniChar lc = Qor_UniCharToLower(copy[i]);
	    // As in the byte version, the first key in map order wins. Comparing the lowercased first
	    // characters filters out most keys before the full comparison, and the length test keeps
	    // that comparison inside the text.
	    for (const Key &k : keys) {
		if (k.length <= length - i && Qor_UniCharToLower(k.chars[0]) == lc
			&& Qor_UniCharNcasecmp(copy.data() + i, k.chars,
			    (unsigned long) k.length) == 0) {
		    hit = &k;
		    break;
		}
	    }
	    if (hit == nullptr) {
		i++;
		continue;
	    }
	    if (resultPtr != nullptr) {
		if (i > copied) {
		    Qor_AppendUnicodeToObj(resultPtr, copy.data() + copied,
			    i - copied);
		}
		Qor_AppendObjToObj(resultPtr, hit->value);
	    } else {
		// Sizes are added up only in the measuring pass. While building, hits are not counted, so
		// the size is meaningful only after a scan without a result object.
		int valueLength;
		(void) Qor_GetStringFromObj(hit->value, &valueLength);
		size += utfBytes(copied, i) + valueLength;
	    }
	    i += hit->length;
	    copied = i;
	}
	if (resultPtr != nullptr && length > copied) {
	    Qor_AppendUnicodeToObj(resultPtr, copy.data() + copied,
		    length - copied);
	}
	*sizePtr = size + utfBytes(copied, length);
    };
    int64_t growth = 1;		/* result bytes per text character, at most */
    for (const Key &k : keys) {
	int valueLength;
	(void) Qor_GetStringFromObj(k.value, &valueLength);
	int64_t g = (valueLength + k.length - 1) / k.length;
	growth = g > growth ? g : growth;
    }
    int64_t size;
    // Growth is counted per character here, and an unmatched character may take 3 bytes although
    // growth can be as low as 1. Dividing the limit by 3 covers that: 10 unmatched characters can
    // need 30 bytes. Above the bound the exact size is measured first.
    if (growth * length > INT32_MAX / 3) {
	scan(nullptr, &size);
	if (size > INT32_MAX) {
	    QorErrorf(interp, "QOR MEMORY",
		    "max size for a Qor value (%d bytes) exceeded", INT32_MAX);
	    return nullptr;
	}
    }
    Qor_Obj *resultPtr = Qor_NewObj();
    scan(resultPtr, &size);
    return resultPtr;
}

// Collects the pairs while keeping their owner alive, then hands the text to MapBytes, or to
// MapChars for -nocase. A null pointer from either means the error is already in the interpreter.
int
Qor_StringMapObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "?-nocase? charMap string");
	return QOR_ERROR;
    }
    bool nocase = false;
    if (objc == 4) {
	if (!IsOptionPrefix(objv[1], "-nocase")) {
	    return BadOption(interp, objv[1], "-nocase");
	}
	nocase = true;
    }
    Qor_Obj *mapPtr = objv[objc - 2];
    ObjRef stringRef(objv[objc - 1]);
    if (stringRef.get() == mapPtr) {
	/* Reading the map as a list must not disturb the text. */
	stringRef = ObjRef(Qor_DuplicateObj(mapPtr));
    }
    /* The map's elements stay alive even if reading the text shimmers it. */
    ObjRef mapHold(mapPtr);
    std::vector<Qor_Obj *> pairs;
    if (mapPtr->typePtr == &qorDictType && mapPtr->bytes == nullptr) {
	if (GetMapPairs(interp, mapPtr, pairs) != QOR_OK) {
	    return QOR_ERROR;
	}
    } else {
	// Works on a list copy, so a later change in the map value's internal form cannot drop the
	// elements the pairs point to. A map that is not a valid list fails here.
	ObjRef copy(QorListObjCopy(interp, mapPtr));
	if (!copy) {
	    return QOR_ERROR;
	}
	// Hands the copy to the outer holder. The local reference ends with this block, but the
	// borrowed element pointers are used until the mapping is done.
	mapHold = copy;
	if (GetMapPairs(interp, copy.get(), pairs) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    // With no pairs there is nothing to replace, so the text is returned without being copied.
    if (pairs.empty()) {
	return SetResult(interp, stringRef.get());
    }
    Qor_Obj *resultPtr;
    if (nocase) {
	resultPtr = MapChars(interp, stringRef.get(), pairs);
	if (resultPtr == nullptr) {
	    return QOR_ERROR;
	}
    } else {
	int length;
	const char *text = Qor_GetStringFromObj(stringRef.get(), &length);
	resultPtr = MapBytes(interp, text, length, pairs);
	if (resultPtr == nullptr) {
	    return QOR_ERROR;
	}
    }
    return SetResult(interp, resultPtr);
}

/* ---------------------------------------------------------------------
 * match.
 */

int
Qor_StringMatchObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "?-nocase? pattern string");
	return QOR_ERROR;
    }
    int nocase = 0;
    if (objc == 4) {
	if (!IsOptionPrefix(objv[1], "-nocase")) {
	    return BadOption(interp, objv[1], "-nocase");
	}
	nocase = 1;
    }
    // The script gives the pattern before the string, while QorStringMatchObj takes the string
    // first, so the two words are swapped here.
    return IntResult(interp,
	    QorStringMatchObj(objv[objc - 1], objv[objc - 2], nocase));
}

/* ---------------------------------------------------------------------
 * is.
 */

const char *const isClasses[] = {
    "alnum", "alpha", "ascii", "control", "boolean", "digit", "double",
    "entier", "false", "graph", "integer", "list", "lower", "print", "punct",
    "space", "true", "upper", "wideinteger", "wordchar", "xdigit", nullptr
};
// Qor_GetIndexFromObj yields a position in isClasses that is used directly as one of these values.
// Both lists must therefore stay in the same order, and a new class has to be added at the same
// place in each.
enum IsClass {
    IS_ALNUM, IS_ALPHA, IS_ASCII, IS_CONTROL, IS_BOOLEAN, IS_DIGIT, IS_DOUBLE,
    IS_ENTIER, IS_FALSE, IS_GRAPH, IS_INTEGER, IS_LIST, IS_LOWER, IS_PRINT,
    IS_PUNCT, IS_SPACE, IS_TRUE, IS_UPPER, IS_WIDE, IS_WORDCHAR, IS_XDIGIT
};

// Tests one character against a character class. Classes that judge the value as a whole, such as
// list or double, are handled by the command before this is reached and yield false here.
bool
InCharClass(int cls, int ch)
{
    switch (cls) {
    case IS_ALNUM: return Qor_UniCharIsAlnum(ch);
    case IS_ALPHA: return Qor_UniCharIsAlpha(ch);
    case IS_ASCII: return ch < 0x80;
    case IS_CONTROL: return Qor_UniCharIsControl(ch);
    case IS_DIGIT: return Qor_UniCharIsDigit(ch);
    case IS_GRAPH: return Qor_UniCharIsGraph(ch);
    case IS_LOWER: return Qor_UniCharIsLower(ch);
    case IS_PRINT: return Qor_UniCharIsPrint(ch);
    case IS_PUNCT: return Qor_UniCharIsPunct(ch);
    case IS_SPACE: return Qor_UniCharIsSpace(ch);
    case IS_UPPER: return Qor_UniCharIsUpper(ch);
    case IS_WORDCHAR: return Qor_UniCharIsWordChar(ch);
    case IS_XDIGIT:
	return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')
		|| (ch >= 'A' && ch <= 'F');
    default: return false;
    }
}

// A value that already holds a number needs no parsing of its text. Doubles count only if the
// caller allows them, so that 1.5 passes as double but not as entier.
inline bool
HoldsNumber(Qor_Obj *objPtr, bool allowDouble)
{
    const Qor_ObjType *t = objPtr->typePtr;
    return t == &qorIntType || t == &qorWideIntType || t == &qorBignumType
	    || (allowDouble && t == &qorDoubleType);
}

/*
 * Parses the text as a number without keeping any internal form: 1 when
 * it all parses, else 0 with *failPtr at the stop position (0 when no
 * number begins, -1 when asked to mark a complete parse).
 */
int
ParseWhole(const char *bytes, int length, int flags, int *failPtr)
{
    const char *end = nullptr;
    // The null interpreter and null object mean that no message is left and no value is changed.
    // Passing end lets the parser stop early and report where, so trailing text becomes a position
    // and not just a failure.
    if (QorParseNumber(nullptr, nullptr, nullptr, bytes, length, &end, flags)
	    != QOR_OK) {
	*failPtr = 0;
	return 0;
    }
    if (end == bytes + length) {
	*failPtr = -1;
	return 1;
    }
    *failPtr = CharIndexOf(bytes, end);
    return 0;
}

int
Qor_StringIsObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const options[] = {"-strict", "-failindex", nullptr};
    if (objc < 3 || objc > 6) {
	Qor_WrongNumArgs(interp, 1, objv, "class ?-strict? ?-failindex var? str");
	return QOR_ERROR;
    }
    int cls;
    if (Qor_GetIndexFromObj(interp, objv[1], isClasses, "class", 0, &cls)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    bool strict = false;
    Qor_Obj *failVarPtr = nullptr;
    for (int i = 2; i < objc - 1; i++) {
	int opt;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &opt)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	if (opt == 0) {
	    strict = true;
	} else {
	    // The variable name must come before the string being tested; otherwise the string itself
	    // would be taken as the name.
	    if (i + 1 >= objc - 1) {
		Qor_WrongNumArgs(interp, 1, objv,
			"class ?-strict? ?-failindex var? str");
		return QOR_ERROR;
	    }
	    failVarPtr = objv[++i];
	}
    }

    Qor_Obj *objPtr = objv[objc - 1];
    int result = 1, failAt = 0;
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    // An empty value skips the tests of every class: the answer is 1, or 0 with -strict, and the
    // failure index stays 0.
    if (length == 0) {
	result = strict ? 0 : 1;
    } else {
	switch (cls) {
	case IS_BOOLEAN:
	case IS_TRUE:
	case IS_FALSE: {
	    int value;
	    // Text that is not a boolean at all fails for all three classes. The true and false
	    // classes then also look at the value. No position is worked out, so the failure index
	    // stays 0.
	    if (Qor_ConvertToType(nullptr, objPtr, &qorBooleanType) != QOR_OK
		    || Qor_GetBooleanFromObj(nullptr, objPtr, &value) != QOR_OK) {
		result = 0;
	    } else if (cls == IS_TRUE) {
		result = value != 0;
	    } else if (cls == IS_FALSE) {
		result = value == 0;
	    }
	    break;
	}
	case IS_DOUBLE:
	    if (!HoldsNumber(objPtr, true)) {
		result = ParseWhole(bytes, length, 0, &failAt);
	    }
	    break;
	case IS_ENTIER:
	    if (!HoldsNumber(objPtr, false)) {
		result = ParseWhole(bytes, length, QOR_PARSE_INTEGER_ONLY,
			&failAt);
	    }
	    break;
	case IS_INTEGER:
	case IS_WIDE: {
	    int i;
	    Qor_WideInt w;
	    int code = cls == IS_INTEGER ? Qor_GetIntFromObj(nullptr, objPtr, &i)
		    : Qor_GetWideIntFromObj(nullptr, objPtr, &w);
	    if (code != QOR_OK) {
		result = 0;
		// The second parse serves only to find the position, so it is skipped when no variable was
		// given. A number that is too large but otherwise well formed parses completely, and the
		// index is then reported as -1.
		if (failVarPtr != nullptr) {
		    bytes = Qor_GetStringFromObj(objPtr, &length);
		    (void) ParseWhole(bytes, length, QOR_PARSE_INTEGER_ONLY,
			    &failAt);
		}
	    }
	    break;
	}
	case IS_LIST: {
	    int n;
	    // The cheap test comes first. Only when the value is not a list is its text walked element
	    // by element to find where it breaks.
	    if (Qor_ListObjLength(nullptr, objPtr, &n) == QOR_OK) {
		break;
	    }
	    result = 0;
	    bytes = Qor_GetStringFromObj(objPtr, &length);
	    const char *p = bytes, *end = bytes + length;
	    while (p < end) {
		while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
		    p++;
		}
		const char *elemStart, *next;
		int size, literal;
		if (QorFindElement(nullptr, p, (int) (end - p), &elemStart, &next,
			&size, &literal) != QOR_OK) {
		    // The position reported is the start of the element that could not be read, after any
		    // white space before it, and is given in characters, not bytes.
		    failAt = CharIndexOf(bytes, p);
		    break;
		}
		p = next;
	    }
	    break;
	}
	default: {
	    const char *p = bytes, *end = bytes + length;
	    // Steps by whole characters while index counts them, so the failure position is a
	    // character index. The first character outside the class ends the scan.
	    for (int index = 0; p < end; index++) {
		Qor_UniChar ch;
		p += QorUtfToUniChar(p, &ch);
		if (!InCharClass(cls, ch)) {
		    result = 0;
		    failAt = index;
		    break;
		}
	    }
	    break;
	}
	}
    }
    // The variable is written only when the test fails; after a success it keeps its old value or
    // stays unset. If the write itself fails, its message is left as the result and the command
    // returns an error.
    if (result == 0 && failVarPtr != nullptr) {
	if (Qor_ObjSetVar2(interp, failVarPtr, nullptr, Qor_NewIntObj(failAt),
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    return QOR_ERROR;
	}
    }
    return SetResult(interp, Qor_NewBooleanObj(result));
}

/* The implementation commands of the ensemble, in subcommand order. */
const EnsembleMapEntry stringImplMap[] = {
    {"bytelength", Qor_StringBytesObjCmd, nullptr, nullptr, nullptr, 0},
    {"compare", Qor_StringCompareObjCmd, QorCompileStringCmpCmd, nullptr, nullptr, 0},
    {"equal", Qor_StringEqualObjCmd, QorCompileStringEqualCmd, nullptr, nullptr, 0},
    {"first", Qor_StringFirstObjCmd, QorCompileStringFirstCmd, nullptr, nullptr, 0},
    {"index", Qor_StringIndexObjCmd, QorCompileStringIndexCmd, nullptr, nullptr, 0},
    {"is", Qor_StringIsObjCmd, nullptr, nullptr, nullptr, 0},
    {"last", Qor_StringLastObjCmd, QorCompileStringLastCmd, nullptr, nullptr, 0},
    {"length", Qor_StringLengthObjCmd, QorCompileStringLenCmd, nullptr, nullptr, 0},
    {"map", Qor_StringMapObjCmd, QorCompileStringMapCmd, nullptr, nullptr, 0},
    {"match", Qor_StringMatchObjCmd, QorCompileStringMatchCmd, nullptr, nullptr, 0},
    {"range", Qor_StringRangeObjCmd, QorCompileStringRangeCmd, nullptr, nullptr, 0},
    {"repeat", Qor_StringRepeatObjCmd, nullptr, nullptr, nullptr, 0},
    {"replace", Qor_StringReplaceObjCmd, nullptr, nullptr, nullptr, 0},
    {"reverse", Qor_StringReverseObjCmd, nullptr, nullptr, nullptr, 0},
    {"tolower", Qor_StringToLowerObjCmd, nullptr, nullptr, nullptr, 0},
    {"toupper", Qor_StringToUpperObjCmd, nullptr, nullptr, nullptr, 0},
    {"totitle", Qor_StringToTitleObjCmd, nullptr, nullptr, nullptr, 0},
    {"trim", Qor_StringTrimObjCmd, nullptr, nullptr, nullptr, 0},
    {"trimleft", Qor_StringTrimLObjCmd, nullptr, nullptr, nullptr, 0},
    {"trimright", Qor_StringTrimRObjCmd, nullptr, nullptr, nullptr, 0},
    {"wordend", Qor_StringWordEndObjCmd, nullptr, nullptr, nullptr, 0},
    {"wordstart", Qor_StringWordStartObjCmd, nullptr, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

}  // namespace

// Chooses the matcher from the form the string already has. Text values and untyped values are
// matched as character arrays, which suits repeated matching of the same value. Values of other
// types fall to the UTF-8 matcher at the end, which asks only for their string form.
int
QorStringMatchObj(Qor_Obj *stringObj, Qor_Obj *patternObj, int nocase)
{
    if (stringObj->typePtr == &qorStringType || stringObj->typePtr == nullptr) {
	int length, patternLength;
	const Qor_UniChar *chars = Qor_GetUnicodeFromObj(stringObj, &length);
	const Qor_UniChar *pattern = Qor_GetUnicodeFromObj(patternObj,
		&patternLength);
	// If one value serves as both string and pattern, both pointers are taken from the later
	// fetch, so neither refers to an earlier state of the value.
	if (stringObj == patternObj) {
	    chars = pattern;
	}
	return QorUniCharMatch(chars, length, pattern, patternLength, nocase);
    }
    if (!nocase && IsPureByteArray(stringObj)) {
	int length, patternLength;
	const unsigned char *pattern = Qor_GetByteArrayFromObj(patternObj,
		&patternLength);
	const unsigned char *bytes = Qor_GetByteArrayFromObj(stringObj, &length);
	return QorByteArrayMatch(bytes, length, pattern, patternLength, 0);
    }
    return Qor_StringCaseMatch(Qor_GetString(stringObj),
	    Qor_GetString(patternObj), nocase);
}

// Creates the ensemble from the table above, whose entry with a null name marks its end. The
// subcommand functions are local to this module and reach the interpreter through that table.
void
QorInitStringCmd(Qor_Interp *interp)
{
    (void) QorMakeEnsemble(interp, "string", stringImplMap);
}
