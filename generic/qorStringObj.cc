/*
 * qorStringObj.cc --
 *
 *	The "string" value type (a character array beside the string form, so
 *	that indexing by character is constant-time), the appends and length
 *	operations on values, the "end-offset" type and the index syntax.
 *	Byte arrays and the format engine belong to their own modules.
 */

#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"
#include "qorStr.h"
#include "qorBinary.h"

#include <climits>
#include <cstdio>

namespace {

constexpr int kMinGrowth = 1024;	/* bytes, fallback string growth */
constexpr int kMinUniGrowth = 512;	/* characters, fallback array growth */

void FreeStringInternalRep(Qor_Obj *objPtr);
void DupStringInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr);
void UpdateStringOfString(Qor_Obj *objPtr);
int SetStringFromAny(Qor_Interp *interp, Qor_Obj *objPtr);
void UpdateStringOfEndOffset(Qor_Obj *objPtr);
int SetEndOffsetFromAny(Qor_Interp *interp, Qor_Obj *objPtr);

[[noreturn]] void SizeOverflow() {
    Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT32_MAX);
}

[[noreturn]] void CharsOverflow() {
    Qor_Panic("max length for a Qor unicode value (%d chars) exceeded",
	    QOR_STRING_MAXCHARS);
}

[[noreturn]] void SharedPanic(const char *op) {
    Qor_Panic("%s called with shared object", op);
}

/* Bytes of a record with room for n characters and the NUL. */
inline uint64_t StringSize(int64_t n) {
    // Room is always counted for one character more than n, so a record made for 0 characters
    // still has a slot for the terminator. The sum is done in 64 bits so that a large count cannot
    // wrap before the callers test it.
    return offsetof(String, unicode) + ((uint64_t) n + 1) * sizeof(Qor_UniChar);
}

/* Null when the size is not expressible or memory is short. */
String *StringAttemptRealloc(String *ptr, int64_t n) {
    uint64_t size = StringSize(n);
    // The size is cut to unsigned for the allocator, so a larger one has to be refused here and
    // not silently truncated.
    if (n > QOR_STRING_MAXCHARS || size > UINT32_MAX - 8) {
	return nullptr;
    }
    return static_cast<String *>(Qor_AttemptRealloc(ptr, (unsigned) size));
}

// The form for callers that have no way to go on without the memory: a count beyond the limit
// panics and is not reported. The record may move, so the old pointer is dead afterwards and the
// result has to be stored in the value again.
String *StringRealloc(String *ptr, int64_t n) {
    if (n > QOR_STRING_MAXCHARS || StringSize(n) > UINT32_MAX - 8) {
	CharsOverflow();
    }
    return static_cast<String *>(Qor_Realloc(ptr, (unsigned) StringSize(n)));
}

// The record holds the state the appends rely on. numChars is -1 while the characters are
// uncounted; hasUnicode is set only when the array matches the text, and numChars is then known;
// maxChars is the array's capacity, and allocated that of the string-form buffer, both without the
// terminator.
inline void SetStringRep(Qor_Obj *objPtr, String *stringPtr) {
    objPtr->internalRep.twoPtrValue.ptr1 = stringPtr;
}

/* A byte array without a string form: its bytes are its characters. */
inline bool IsPureByteArray(Qor_Obj *objPtr) {
    return QorIsPureByteArray(objPtr);
}

// The result code is ignored because SetStringFromAny returns QOR_OK on both of its paths. Any
// other internal representation is lost here, so callers that want to keep a byte array test for
// it first.
inline void ConvertToString(Qor_Obj *objPtr) {
    if (objPtr->typePtr != &qorStringType) {
	SetStringFromAny(nullptr, objPtr);
    }
}

/*
 * Grows the string-form buffer to hold needed bytes (plus the NUL). flag 0
 * (appending) always over-allocates; flag 1 allocates exactly on the first
 * allocation.
 */
void GrowStringBuffer(Qor_Obj *objPtr, int needed, int flag) {
    String *stringPtr = QorStringRepPtr(objPtr);
    char *ptr = nullptr;
    int attempt = 0;
    // The shared empty string is not heap memory of this value, so it must not reach the
    // reallocator. A null pointer makes the calls below allocate afresh.
    if (objPtr->bytes == qorEmptyStringRep) {
	objPtr->bytes = nullptr;
    }
    if (flag == 0 || stringPtr->allocated > 0) {
	// Below 2^30 the doubled size still fits an int. An append that needs 100 bytes gets a
	// capacity of 200 and a block of 201, so a run of small appends reallocates only now and then.
	if (needed < (1 << 30)) {
	    attempt = 2 * needed;
	    ptr = static_cast<char *>(
		    Qor_AttemptRealloc(objPtr->bytes, (unsigned) attempt + 1));
	}
	if (ptr == nullptr) {
	    // If doubling is too large or memory is short, the growth is the bytes being added plus
	    // kMinGrowth, capped so that the capacity stays within INT32_MAX. This reads
	    // objPtr->length as the old length, so callers must not update it before growing.
	    unsigned limit = (unsigned) INT32_MAX - (unsigned) needed;
	    unsigned extra = (unsigned) (needed - objPtr->length) + kMinGrowth;
	    attempt = needed + (int) (extra > limit ? limit : extra);
	    ptr = static_cast<char *>(
		    Qor_AttemptRealloc(objPtr->bytes, (unsigned) attempt + 1));
	}
    }
    // Last resort, and the normal path for a first exact allocation: just what is needed, through
    // the allocator call that is not the attempting one.
    if (ptr == nullptr) {
	attempt = needed;
	ptr = static_cast<char *>(
		Qor_Realloc(objPtr->bytes, (unsigned) attempt + 1));
    }
    objPtr->bytes = ptr;
    stringPtr->allocated = attempt;
}

/* Grows the character array to hold needed characters. */
void GrowUnicodeBuffer(Qor_Obj *objPtr, int needed) {
    String *stringPtr = QorStringRepPtr(objPtr);
    String *ptr = nullptr;
    int attempt = 0;
    // An array that never had room is sized exactly, as many values are converted once and then
    // only read. One that already has room is taken to be growing and is doubled: 40 needed
    // characters give room for 80.
    if (stringPtr->maxChars > 0) {
	if (needed <= QOR_STRING_MAXCHARS / 2) {
	    attempt = 2 * needed;
	    ptr = StringAttemptRealloc(stringPtr, attempt);
	}
	if (ptr == nullptr) {
	    unsigned limit = (unsigned) QOR_STRING_MAXCHARS - (unsigned) needed;
	    unsigned extra = (unsigned) (needed - stringPtr->numChars)
		    + kMinUniGrowth;
	    attempt = needed + (int) (extra > limit ? limit : extra);
	    ptr = StringAttemptRealloc(stringPtr, attempt);
	}
    }
    if (ptr == nullptr) {
	attempt = needed;
	ptr = StringRealloc(stringPtr, attempt);
    }
    ptr->maxChars = attempt;
    // The characters lie inside the record itself, so growing moves both together. Callers must
    // fetch the record again, along with any pointer they held into the array.
    SetStringRep(objPtr, ptr);
}

/* Counts characters, skipping the ASCII prefix without decoding. */
int CountChars(const char *bytes, int length) {
    int i = 0;
    // Bytes below 0xC0 count as one character each, which covers stray trail bytes as well as
    // ASCII. FillUnicodeRep uses the same test, so the count and the decoded array agree.
    while (i < length && (unsigned char) bytes[i] < 0xC0) {
	i++;
    }
    if (i == length) {
	return length;
    }
    return i + Qor_NumUtfChars(bytes + i, length - i);
}

inline int GetNumChars(Qor_Obj *objPtr, String *stringPtr) {
    // Counting reads the string form, so objPtr->bytes must exist whenever numChars is -1.
    if (stringPtr->numChars == -1) {
	stringPtr->numChars = CountChars(objPtr->bytes, objPtr->length);
    }
    return stringPtr->numChars;
}

/* Decodes the string form into the character array. */
void FillUnicodeRep(Qor_Obj *objPtr) {
    String *stringPtr = QorStringRepPtr(objPtr);
    int numChars = GetNumChars(objPtr, stringPtr);
    // The array is marked invalid while it is rewritten, and valid again only once the terminator
    // is in place.
    stringPtr->hasUnicode = 0;
    if (numChars > stringPtr->maxChars) {
	GrowUnicodeBuffer(objPtr, numChars);
	stringPtr = QorStringRepPtr(objPtr);
    }
    Qor_UniChar *dst = stringPtr->unicode;
    Qor_UniChar *const dstEnd = dst + numChars;
    const char *src = objPtr->bytes;
    const char *end = src + objPtr->length;
    while (src < end && dst < dstEnd) {
	if ((unsigned char) *src < 0xC0) {
	    *dst++ = (unsigned char) *src++;
	} else if (Qor_UtfCharComplete(src, (int) (end - src))) {
	    src += Qor_UtfToUniChar(src, dst++);
	} else {
	    // A lead byte cut off by the end stands for itself.
	    *dst++ = (unsigned char) *src++;
	}
    }
    *dst = 0;
    stringPtr->hasUnicode = 1;
}

/* Appends bytes to the string form (the value is a "string"). */
void AppendUtfToUtfRep(Qor_Obj *objPtr, const char *bytes, int numBytes) {
    if (numBytes == 0) {
	return;
    }
    String *stringPtr = QorStringRepPtr(objPtr);
    // With no string form, the append starts from an empty text. Callers get here in that state
    // only if the array is empty or not valid, so no characters are dropped.
    if (objPtr->bytes == nullptr) {
	// Whatever buffer was counted in allocated is gone.
	objPtr->length = 0;
	stringPtr->allocated = 0;
    }
    int oldLength = objPtr->length;
    // The test subtracts, since adding the two lengths first could overflow the int it is meant to
    // protect.
    if (numBytes > INT32_MAX - oldLength) {
	SizeOverflow();
    }
    int newLength = numBytes + oldLength;
    // An empty value has allocated at 0, so any real append enters this branch and gets its own
    // buffer; the shared empty string is never written to.
    if (newLength > stringPtr->allocated) {
	// The text may lie in this value's own buffer.
	ptrdiff_t offset = -1;
	if (objPtr->bytes != nullptr && bytes >= objPtr->bytes
		&& bytes <= objPtr->bytes + objPtr->length) {
	    offset = bytes - objPtr->bytes;
	}
	// Growing may free the block the source points into. The offset taken beforehand turns the
	// source back into a valid pointer, which is what lets a value be appended to itself.
	GrowStringBuffer(objPtr, newLength, 0);
	if (offset >= 0) {
	    bytes = objPtr->bytes + offset;
	}
    }
    // The text has changed, so both the count and the array are stale. Leaving hasUnicode set
    // would make later reads by index answer from the old characters.
    stringPtr->numChars = -1;
    stringPtr->hasUnicode = 0;
    std::memmove(objPtr->bytes + oldLength, bytes, (size_t) numBytes);
    objPtr->bytes[newLength] = '\0';
    objPtr->length = newLength;
}

/* Appends characters to the valid character array. */
void AppendUnicodeToUnicodeRep(Qor_Obj *objPtr, const Qor_UniChar *unicode,
	int appendNumChars) {
    // A negative count means the characters end with a zero. The target's array must already be
    // valid, because numChars is used below as the place to write.
    if (appendNumChars < 0) {
	appendNumChars = Qor_UniCharLen(unicode);
    }
    if (appendNumChars == 0) {
	return;
    }
    String *stringPtr = QorStringRepPtr(objPtr);
    if (stringPtr->numChars > QOR_STRING_MAXCHARS - appendNumChars) {
	CharsOverflow();
    }
    int numChars = stringPtr->numChars + appendNumChars;
    if (numChars > stringPtr->maxChars) {
	// The source may be part of this very array, so its position is kept as an offset across the
	// move, as for the string form.
	ptrdiff_t offset = -1;
	if (unicode >= stringPtr->unicode
		&& unicode <= stringPtr->unicode + stringPtr->numChars) {
	    offset = unicode - stringPtr->unicode;
	}
	GrowUnicodeBuffer(objPtr, numChars);
	stringPtr = QorStringRepPtr(objPtr);
	if (offset >= 0) {
	    unicode = stringPtr->unicode + offset;
	}
    }
    std::memmove(stringPtr->unicode + stringPtr->numChars, unicode,
	    (size_t) appendNumChars * sizeof(Qor_UniChar));
    stringPtr->unicode[numChars] = 0;
    stringPtr->numChars = numChars;
    // The string form no longer matches the array, so it is released and its capacity forgotten.
    // UpdateStringOfString encodes it anew when it is next asked for.
    Qor_InvalidateStringRep(objPtr);
    stringPtr->allocated = 0;
}

// Decodes into a temporary buffer first. The dynamic string measures its length in bytes, hence
// the division to get a count of characters.
void AppendUtfToUnicodeRep(Qor_Obj *objPtr, const char *bytes, int numBytes) {
    if (numBytes == 0) {
	return;
    }
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Qor_UniChar *unicode = Qor_UtfToUniCharDString(bytes, numBytes, &ds);
    AppendUnicodeToUnicodeRep(objPtr, unicode,
	    Qor_DStringLength(&ds) / (int) sizeof(Qor_UniChar));
    Qor_DStringFree(&ds);
}

void AppendUnicodeToUtfRep(Qor_Obj *objPtr, const Qor_UniChar *unicode,
	int numChars) {
    Qor_DString ds;
    Qor_DStringInit(&ds);
    const char *bytes = Qor_UniCharToUtfDString(unicode, numChars, &ds);
    AppendUtfToUtfRep(objPtr, bytes, Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
}

/* Appends bytes to whichever form is current (the value is a "string"). */
void AppendBytes(Qor_Obj *objPtr, const char *bytes, int length) {
    String *stringPtr = QorStringRepPtr(objPtr);
    // A valid, non-empty array takes the append even if a string form exists too, and that string
    // form is then dropped. An empty array has nothing worth keeping, so the text goes to the
    // string form, which needs no decoding.
    if (stringPtr->hasUnicode && stringPtr->numChars > 0) {
	AppendUtfToUnicodeRep(objPtr, bytes, length);
    } else {
	AppendUtfToUtfRep(objPtr, bytes, length);
    }
}

// Appends at most limit bytes, the ellipsis included, and never cuts inside a character. A
// negative length means NUL-terminated text, a null ellipsis means "...", and a negative limit
// counts as 0.
void AppendLimited(Qor_Obj *objPtr, const char *bytes, int length, int limit,
	const char *ellipsis) {
    if (bytes == nullptr) {
	return;
    }
    if (length < 0) {
	length = (int) std::strlen(bytes);
    }
    if (limit < 0) {
	limit = 0;
    }
    int toCopy;
    int ellipsisLength = 0;
    if (length <= limit) {
	toCopy = length;
    } else {
	if (ellipsis == nullptr) {
	    ellipsis = "...";
	}
	ellipsisLength = (int) std::strlen(ellipsis);
	if (ellipsisLength > limit) {
	    // Even the ellipsis must not exceed the limit: cut it to whole
	    // characters.
	    ellipsisLength = (int) (Qor_UtfPrev(ellipsis + limit + 1, ellipsis)
		    - ellipsis);
	    if (ellipsisLength > limit) {
		ellipsisLength = limit;
	    }
	    toCopy = 0;
	} else {
	    // Stepping back one character from just past the allowed end lands on the last character
	    // boundary that fits. For ten ASCII bytes, limit 8 and "...", it steps back from offset 6
	    // to 5, so five bytes and three dots make exactly 8.
	    toCopy = (int) (Qor_UtfPrev(bytes + limit + 1 - ellipsisLength, bytes)
		    - bytes);
	}
    }
    // Returning before the conversion lets a value keep its type when nothing is added to it.
    if (toCopy == 0 && ellipsisLength == 0) {
	return;
    }
    ConvertToString(objPtr);
    if (toCopy > 0) {
	AppendBytes(objPtr, bytes, toCopy);
    }
    if (ellipsisLength > 0) {
	AppendBytes(objPtr, ellipsis, ellipsisLength);
    }
}

/* Character array of a "string" value (made valid). */
inline String *UnicodeRep(Qor_Obj *objPtr) {
    ConvertToString(objPtr);
    String *stringPtr = QorStringRepPtr(objPtr);
    if (!stringPtr->hasUnicode) {
	FillUnicodeRep(objPtr);
	stringPtr = QorStringRepPtr(objPtr);
    }
    return stringPtr;
}

/* Installs a character array as the only form of an unshared value. */
void SetUnicode(Qor_Obj *objPtr, const Qor_UniChar *unicode, int numChars) {
    if (numChars < 0) {
	numChars = unicode ? Qor_UniCharLen(unicode) : 0;
    }
    if (numChars > QOR_STRING_MAXCHARS) {
	CharsOverflow();
    }
    // The new record is filled before the old representation is freed, so the source may be the
    // value's own array.
    String *stringPtr = StringRealloc(nullptr, numChars);
    if (numChars > 0) {
	std::memcpy(stringPtr->unicode, unicode,
		(size_t) numChars * sizeof(Qor_UniChar));
    }
    stringPtr->unicode[numChars] = 0;
    stringPtr->numChars = numChars;
    stringPtr->maxChars = numChars;
    stringPtr->hasUnicode = 1;
    stringPtr->allocated = 0;
    QorFreeIntRep(objPtr);
    Qor_InvalidateStringRep(objPtr);
    // An empty value gets its string form at once, since the shared empty string costs no
    // allocation.
    if (numChars == 0) {
	objPtr->bytes = qorEmptyStringRep;
	objPtr->length = 0;
    }
    SetStringRep(objPtr, stringPtr);
    objPtr->typePtr = &qorStringType;
}

/* Encodes the character array as the string form (none exists). */
void UpdateStringOfString(Qor_Obj *objPtr) {
    String *stringPtr = QorStringRepPtr(objPtr);
    int numChars = stringPtr->numChars;
    // An empty value points at the shared empty string. allocated must be 0 with it, or a later
    // append would take it for a writable buffer.
    if (numChars <= 0 || !stringPtr->hasUnicode) {
	objPtr->bytes = qorEmptyStringRep;
	objPtr->length = 0;
	stringPtr->allocated = 0;
	return;
    }
    // No buffer survives a released string form, so size it exactly.
    const Qor_UniChar *unicode = stringPtr->unicode;
    // Zero is counted as two bytes, so that no NUL byte appears inside the text. The characters
    // "a", 0 and 0x20AC take 1 + 2 + 3 = 6 bytes. The sum is 64 bits wide because a long array at
    // three bytes a character can pass INT32_MAX.
    int64_t size = 0;
    for (int i = 0; i < numChars; i++) {
	unsigned ch = unicode[i];
	size += (ch >= 1 && ch <= 0x7F) ? 1 : (ch <= 0x7FF ? 2 : 3);
    }
    if (size > INT32_MAX) {
	SizeOverflow();
    }
    objPtr->bytes = nullptr;
    objPtr->length = 0;
    stringPtr->allocated = 0;
    // allocated was just set to 0, and flag 1 then selects the exact allocation.
    GrowStringBuffer(objPtr, (int) size, 1);
    char *dst = objPtr->bytes;
    for (int i = 0; i < numChars; i++) {
	dst += Qor_UniCharToUtf(unicode[i], dst);
    }
    *dst = '\0';
    objPtr->length = (int) (dst - objPtr->bytes);
}

int SetStringFromAny(Qor_Interp *, Qor_Obj *objPtr) {
    if (objPtr->typePtr == &qorStringType) {
	return QOR_OK;
    }
    // The string form must be made from the old representation before that is freed; in the other
    // order the value would be lost.
    Qor_GetString(objPtr);
    QorFreeIntRep(objPtr);
    String *stringPtr = StringRealloc(nullptr, 0);
    stringPtr->numChars = -1;
    // The existing buffer can be grown in place later, and its capacity is taken to be its present
    // length. The first append therefore always reallocates, and from then on there is spare room.
    stringPtr->allocated = objPtr->bytes == qorEmptyStringRep ? 0
	    : objPtr->length;
    stringPtr->maxChars = 0;
    stringPtr->hasUnicode = 0;
    stringPtr->unicode[0] = 0;
    SetStringRep(objPtr, stringPtr);
    objPtr->typePtr = &qorStringType;
    return QOR_OK;
}

void FreeStringInternalRep(Qor_Obj *objPtr) {
    Qor_Free(QorStringRepPtr(objPtr));
    objPtr->typePtr = nullptr;
}

void DupStringInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr) {
    String *srcStringPtr = QorStringRepPtr(srcPtr);
    String *copyStringPtr;
    // hasUnicode is never set while the count is -1, so the string form alone carries the text.
    // The copy is left without a type, and converts when it first needs to.
    if (srcStringPtr->numChars == -1) {
	// Not yet counted: the copy is a pure string.
	return;
    }
    if (srcStringPtr->hasUnicode) {
	int numChars = srcStringPtr->numChars;
	// The copy keeps some room to grow, but at most twice its characters: 10 characters in an
	// array of 64 get room for 20, in an array of 12 they get 12. If memory is short the copy is
	// made to fit exactly.
	int64_t copyMaxChars = 2 * (int64_t) numChars;
	if (srcStringPtr->maxChars < copyMaxChars) {
	    copyMaxChars = srcStringPtr->maxChars;
	}
	copyStringPtr = StringAttemptRealloc(nullptr, copyMaxChars);
	if (copyStringPtr == nullptr) {
	    copyMaxChars = numChars;
	    copyStringPtr = StringRealloc(nullptr, copyMaxChars);
	}
	copyStringPtr->maxChars = (int) copyMaxChars;
	std::memcpy(copyStringPtr->unicode, srcStringPtr->unicode,
		(size_t) numChars * sizeof(Qor_UniChar));
	copyStringPtr->unicode[numChars] = 0;
    } else {
	copyStringPtr = StringRealloc(nullptr, 0);
	copyStringPtr->maxChars = 0;
	copyStringPtr->unicode[0] = 0;
    }
    copyStringPtr->hasUnicode = srcStringPtr->hasUnicode;
    copyStringPtr->numChars = srcStringPtr->numChars;
    // Only a string form of our own making may be grown in place.
    copyStringPtr->allocated = (copyPtr->bytes != nullptr
	    && copyPtr->bytes != qorEmptyStringRep) ? copyPtr->length : 0;
    SetStringRep(copyPtr, copyStringPtr);
    copyPtr->typePtr = &qorStringType;
}

void UpdateStringOfEndOffset(Qor_Obj *objPtr) {
    char buffer[QOR_DOUBLE_SPACE];
    int32_t offset = objPtr->internalRep.longValue;
    int len;
    if (offset == 0) {
	len = std::snprintf(buffer, sizeof(buffer), "end");
    } else {
	// The sign is written out as a subtraction: -2 gives "end-2" and +3 gives "end--3", which
	// SetEndOffsetFromAny reads back as +3. Negating in 64 bits keeps INT32_MIN from overflowing.
	len = std::snprintf(buffer, sizeof(buffer), "end-%lld",
		-(long long) offset);
    }
    QorInitStringRep(objPtr, buffer, len);
}

int BadEndIndex(Qor_Interp *interp, const char *bytes) {
    return QorErrorf(interp, "QOR VALUE INDEX",
	    "bad index \"%s\": must be end?[+-]integer?", bytes);
}

/* Parses a 32-bit integer from length bytes of text (a scratch value). */
int ParseInt(const char *bytes, int length, int *intPtr) {
    // The scratch value gives the number parser a text of its own that ends after length bytes, so
    // a piece from the middle of a longer index can be parsed. ObjRef releases it on return.
    ObjRef tmp(Qor_NewStringObj(bytes, length));
    return Qor_GetIntFromObj(nullptr, tmp.get(), intPtr);
}

inline bool IsAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Accepts "end" or a shorter beginning of it, optionally followed, after the full word, by a sign
// and an integer. On success only the internal representation is replaced; the text stays as it
// was written. On failure the old representation is kept.
int SetEndOffsetFromAny(Qor_Interp *interp, Qor_Obj *objPtr) {
    if (objPtr->typePtr == &qorEndOffsetType) {
	return QOR_OK;
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    // Only the bytes present are compared, so "e" and "en" also mean the end, with offset 0.
    if (length == 0 || bytes[0] != 'e'
	    || std::strncmp(bytes, "end", (size_t) (length > 3 ? 3 : length))) {
	return BadEndIndex(interp, bytes);
    }
    int64_t offset = 0;
    if (length > 3) {
	// A bare "end-" and a space after the sign, as in "end- 1", are refused here; the integer
	// parser is only given what follows the sign.
	if (length == 4 || (bytes[3] != '-' && bytes[3] != '+')
		|| IsAsciiSpace(bytes[4])) {
	    return BadEndIndex(interp, bytes);
	}
	int value;
	if (ParseInt(bytes + 4, length - 4, &value) != QOR_OK) {
	    return BadEndIndex(interp, bytes);
	}
	// Widening before the negation matters for INT32_MIN: its negative, 2147483648, is
	// representable here and then fails the range test.
	offset = bytes[3] == '-' ? -(int64_t) value : value;
	if (offset < INT32_MIN || offset > INT32_MAX) {
	    return BadEndIndex(interp, bytes);
	}
    }
    QorFreeIntRep(objPtr);
    objPtr->internalRep.longValue = (int32_t) offset;
    objPtr->typePtr = &qorEndOffsetType;
    return QOR_OK;
}

/* Indices far outside the int range only need to stay out of range. */
inline int Saturate(int64_t v) {
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int) v);
}

/* Collects the host arguments of a printf-style format as values. */
int CollectPrintfArgs(const char *format, va_list argList,
	Qor_Obj ***objvPtr) {
    // Walks the format only to learn the C type of each argument, as a va_list can be read in no
    // other way. Each "*" width or precision is collected as a value of its own, in order. The
    // caller owns the array and one reference to each element; with no arguments the array is
    // null.
    int objc = 0, capacity = 0;
    Qor_Obj **objv = nullptr;
    auto push = [&](Qor_Obj *o) {
	if (objc == capacity) {
	    capacity = capacity ? 2 * capacity : 8;
	    objv = static_cast<Qor_Obj **>(
		    Qor_Realloc(objv, (unsigned) capacity * sizeof(Qor_Obj *)));
	}
	Qor_IncrRefCount(o);
	objv[objc++] = o;
    };
    const char *p = format;
    while (*p) {
	if (*p++ != '%') {
	    continue;
	}
	bool gotPrecision = false;
	int precision = 0;
	int lengthMod = 0;	/* 1 for "l", 2 for "ll", -1 for "h" */
	bool done = false;
	while (!done && *p) {
	    char c = *p++;
	    switch (c) {
	    // "%%" takes no argument.
	    case '%':
		done = true;
		break;
	    case '-': case '+': case ' ': case '#': case '0':
	    case '1': case '2': case '3': case '4': case '5': case '6':
	    case '7': case '8': case '9':
		break;
	    case '.':
		gotPrecision = true;
		precision = 0;
		while (*p >= '0' && *p <= '9') {
		    precision = precision * 10 + (*p++ - '0');
		    if (precision > INT_MAX / 10) {
			precision = INT_MAX / 10;
		    }
		}
		if (*p == '*') {
		    p++;
		    precision = va_arg(argList, int);
		    push(Qor_NewIntObj(precision));
		    // A negative precision from "*" counts as none given, so the string below is read up
		    // to its NUL. The number is still passed on, because the format text still holds its
		    // "*".
		    if (precision < 0) {
			gotPrecision = false;
		    }
		}
		break;
	    case '*':
		push(Qor_NewIntObj(va_arg(argList, int)));
		break;
	    case 'l':
		lengthMod = lengthMod == 1 ? 2 : 1;
		break;
	    case 'h':
		// C promotes a short to int when it is passed through "...", so "h" needs no fetch of its
		// own and shares the int case.
		lengthMod = -1;
		break;
	    case 's': {
		const char *s = va_arg(argList, const char *);
		if (s == nullptr) {
		    s = "";
		}
		int n;
		if (gotPrecision) {
		    // At most precision bytes, which need not be terminated:
		    // read none beyond them, and cut back to a whole character.
		    n = (int) strnlen(s, (size_t) precision);
		    // Fewer bytes than the precision means the NUL was found and the text is whole.
		    // Otherwise the last character may be cut: for "ab" and the two-byte C3 A9 at
		    // precision 3, lead stops on C3, 2 + 2 exceeds 3, and n goes back to 2.
		    if (n == precision && n > 0) {
			int lead = n - 1;
			while (lead > 0 && n - lead < 3
				&& ((unsigned char) s[lead] & 0xC0) == 0x80) {
			    lead--;
			}
			unsigned char b = (unsigned char) s[lead];
			int need = b >= 0xE0 && b <= 0xEF ? 3
				: (b >= 0xC0 && b <= 0xDF ? 2 : 1);
			if (lead + need > n) {
			    n = lead;
			}
		    }
		} else {
		    n = (int) std::strlen(s);
		}
		push(Qor_NewStringObj(s, n));
		done = true;
		break;
	    }
	    // The width fetched must match the length modifier exactly, or every later argument would
	    // be read from the wrong place. A "%c" argument arrives as an int as well.
	    case 'c': case 'i': case 'u': case 'd': case 'o': case 'x':
	    case 'X':
		if (lengthMod == 2) {
		    push(Qor_NewWideIntObj(
			    (Qor_WideInt) va_arg(argList, long long)));
		} else if (lengthMod == 1) {
		    push(Qor_NewWideIntObj((Qor_WideInt) va_arg(argList, long)));
		} else {
		    push(Qor_NewIntObj(va_arg(argList, int)));
		}
		done = true;
		break;
	    case 'e': case 'E': case 'f': case 'g': case 'G':
		push(Qor_NewDoubleObj(va_arg(argList, double)));
		done = true;
		break;
	    // An unrecognised letter ends the specification without taking an argument.
	    default:
		done = true;
		break;
	    }
	}
    }
    *objvPtr = objv;
    return objc;
}

}  // namespace

const Qor_ObjType qorStringType = {
    "string",
    FreeStringInternalRep,
    DupStringInternalRep,
    UpdateStringOfString,
    SetStringFromAny
};

// The offset sits in the value itself, so there is no separate storage to free or to duplicate.
const Qor_ObjType qorEndOffsetType = {
    "end-offset",
    nullptr,
    nullptr,
    UpdateStringOfEndOffset,
    SetEndOffsetFromAny
};

namespace {

/*
 * Sets the length of whichever form is current. An attempt returns 0 where
 * the plain form would panic or fail to allocate.
 */
int SetLength(Qor_Obj *objPtr, int length, bool attempt) {
    // The unit depends on the current form: bytes if a string form exists, characters if only the
    // array does. When lengthening, the added part is not filled in, and the caller has to write
    // it.
    if (objPtr->bytes != nullptr && objPtr->length == length) {
	return 1;
    }
    ConvertToString(objPtr);
    String *stringPtr = QorStringRepPtr(objPtr);
    if (objPtr->bytes != nullptr) {
	if (length > stringPtr->allocated) {
	    if (length == INT32_MAX) {
		if (attempt) {
		    return 0;
		}
		SizeOverflow();
	    }
	    // The shared empty string is never resized.
	    char *old = objPtr->bytes == qorEmptyStringRep ? nullptr
		    : objPtr->bytes;
	    char *newBytes = static_cast<char *>(attempt
		    ? Qor_AttemptRealloc(old, (unsigned) length + 1)
		    : Qor_Realloc(old, (unsigned) length + 1));
	    if (newBytes == nullptr) {
		return 0;
	    }
	    objPtr->bytes = newBytes;
	    stringPtr->allocated = length;
	}
	// Shrinking keeps the buffer and its capacity. Setting a length of 1000 and then 0 reserves
	// room, and the next 1000 bytes can be appended without allocating.
	objPtr->length = length;
	objPtr->bytes[length] = '\0';
	stringPtr->numChars = -1;
	stringPtr->hasUnicode = 0;
	return 1;
    }
    if (length > stringPtr->maxChars) {
	String *newPtr;
	if (attempt) {
	    newPtr = StringAttemptRealloc(stringPtr, length);
	    if (newPtr == nullptr) {
		return 0;
	    }
	} else {
	    newPtr = StringRealloc(stringPtr, length);
	}
	stringPtr = newPtr;
	stringPtr->maxChars = length;
	// The record may have moved, so the value must be pointed at the new one before anything else
	// uses it.
	SetStringRep(objPtr, stringPtr);
    }
    stringPtr->numChars = length;
    stringPtr->unicode[length] = 0;
    stringPtr->hasUnicode = 1;
    return 1;
}

void AppendPrintfVA(Qor_Obj *objPtr, const char *format, va_list argList) {
    Qor_Obj **objv = nullptr;
    int objc = CollectPrintfArgs(format, argList, &objv);
    int code = Qor_AppendFormatToObj(nullptr, objPtr, format, objc, objv);
    // There is no interpreter to report to, so a format that fails leaves its explanation, with
    // the format and the arguments, in the value itself. The references are dropped only
    // afterwards, since the list text is built from the same arguments.
    if (code != QOR_OK) {
	ObjRef listPtr(Qor_NewListObj(objc, objv));
	int length;
	const char *text = Qor_GetStringFromObj(listPtr.get(), &length);
	AppendLimited(objPtr, "Unable to format \"", -1, INT_MAX, nullptr);
	AppendLimited(objPtr, format, -1, INT_MAX, nullptr);
	AppendLimited(objPtr, "\" with supplied arguments: ", -1, INT_MAX,
		nullptr);
	AppendLimited(objPtr, text, length, INT_MAX, nullptr);
    }
    for (int i = 0; i < objc; i++) {
	Qor_DecrRefCount(objv[i]);
    }
    Qor_Free(objv);
}

}  // namespace

extern "C" {

// Copies the text. A null pointer gives an empty value whatever the length, and a negative length
// means the text ends with a NUL.
QOR_API Qor_Obj *
Qor_NewStringObj(const char *bytes, int length)
{
    if (bytes == nullptr) {
	length = 0;
    } else if (length < 0) {
	size_t n = std::strlen(bytes);
	if (n > (size_t) INT32_MAX) {
	    SizeOverflow();
	}
	length = (int) n;
    }
    Qor_Obj *objPtr = Qor_NewObj();
    if (length > 0) {
	Qor_InvalidateStringRep(objPtr);
	QorInitStringRep(objPtr, bytes, length);
    }
    return objPtr;
}

// The last two parameters are ignored.
QOR_API Qor_Obj *
Qor_DbNewStringObj(const char *bytes, int length, const char *, int)
{
    return Qor_NewStringObj(bytes, length);
}

// Leaves the value without a type, its text being the only form. Length and null are treated as in
// Qor_NewStringObj.
QOR_API void
Qor_SetStringObj(Qor_Obj *objPtr, const char *bytes, int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_SetStringObj");
    }
    if (bytes == nullptr) {
	length = 0;
    } else if (length < 0) {
	length = (int) std::strlen(bytes);
    }
    // Copy first: the text may be the value's own string form.
    char *copy = qorEmptyStringRep;
    if (length > 0) {
	copy = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
	std::memcpy(copy, bytes, (size_t) length);
	copy[length] = '\0';
    }
    QorFreeIntRep(objPtr);
    Qor_InvalidateStringRep(objPtr);
    objPtr->bytes = copy;
    objPtr->length = length;
}

QOR_API Qor_Obj *
Qor_NewUnicodeObj(const Qor_UniChar *unicode, int numChars)
{
    Qor_Obj *objPtr = Qor_NewObj();
    SetUnicode(objPtr, unicode, numChars);
    return objPtr;
}

QOR_API void
Qor_SetUnicodeObj(Qor_Obj *objPtr, const Qor_UniChar *unicode, int numChars)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_SetUnicodeObj");
    }
    SetUnicode(objPtr, unicode, numChars);
}

// Pure byte arrays are answered from their byte count and keep their type. Any other value becomes
// a "string", and the count is stored there, so asking again is cheap until the text changes.
QOR_API int
Qor_GetCharLength(Qor_Obj *objPtr)
{
    if (IsPureByteArray(objPtr)) {
	return QorByteArrayRepPtr(objPtr)->used;
    }
    ConvertToString(objPtr);
    String *stringPtr = QorStringRepPtr(objPtr);
    if (stringPtr->numChars == -1) {
	Qor_GetString(objPtr);
	GetNumChars(objPtr, stringPtr);
    }
    return stringPtr->numChars;
}

// Returns 0 for an index out of range, which looks the same as a zero character; callers that must
// tell them apart compare with the length first.
QOR_API Qor_UniChar
Qor_GetUniChar(Qor_Obj *objPtr, int index)
{
    if (objPtr->typePtr == &qorStringType) {
	// Repeated indexing: the valid character array answers at once.
	const String *stringPtr = QorStringRepPtr(objPtr);
	if (stringPtr->hasUnicode) {
	    // As unsigned, a negative index becomes very large, so a single comparison covers both
	    // ends.
	    return (unsigned) index < (unsigned) stringPtr->numChars
		    ? stringPtr->unicode[index] : 0;
	}
    }
    if (IsPureByteArray(objPtr)) {
	const ByteArray *bytesPtr = QorByteArrayRepPtr(objPtr);
	return (unsigned) index < (unsigned) bytesPtr->used
		? bytesPtr->bytes[index] : 0;
    }
    int numChars = Qor_GetCharLength(objPtr);
    if (index < 0 || index >= numChars) {
	return 0;
    }
    String *stringPtr = QorStringRepPtr(objPtr);
    // As many characters as bytes means no multi-byte character is present, so indexing the string
    // form is already constant-time and no array need be built.
    if (objPtr->bytes != nullptr && numChars == objPtr->length) {
	// All single bytes: the byte is the character.
	return (unsigned char) objPtr->bytes[index];
    }
    if (!stringPtr->hasUnicode) {
	FillUnicodeRep(objPtr);
	stringPtr = QorStringRepPtr(objPtr);
    }
    return stringPtr->unicode[index];
}

QOR_API Qor_UniChar *
Qor_GetUnicode(Qor_Obj *objPtr)
{
    return Qor_GetUnicodeFromObj(objPtr, nullptr);
}

// The pointer goes into the value's own record. It holds only until the value is appended to,
// resized or converted, and must not be freed.
QOR_API Qor_UniChar *
Qor_GetUnicodeFromObj(Qor_Obj *objPtr, int *lengthPtr)
{
    String *stringPtr = UnicodeRep(objPtr);
    if (lengthPtr != nullptr) {
	*lengthPtr = stringPtr->numChars;
    }
    return stringPtr->unicode;
}

QOR_API Qor_Obj *
Qor_GetRange(Qor_Obj *objPtr, int first, int last)
{
    int numChars = Qor_GetCharLength(objPtr);
    // Both ends are inclusive and are clipped to the value. With 5 characters, -3 to 99 becomes 0
    // to 4, and a last of -1 gives an empty result.
    if (first < 0) {
	first = 0;
    }
    if (last >= numChars) {
	last = numChars - 1;
    }
    if (first > last) {
	return Qor_NewObj();
    }
    int count = last - first + 1;
    if (IsPureByteArray(objPtr)) {
	return Qor_NewByteArrayObj(QorByteArrayRepPtr(objPtr)->bytes + first,
		count);
    }
    if (objPtr->bytes != nullptr && numChars == objPtr->length) {
	Qor_Obj *newObjPtr = Qor_NewStringObj(objPtr->bytes + first, count);
	// Made a "string" straight away so that the count, known here, can be stored and need not be
	// worked out again.
	SetStringFromAny(nullptr, newObjPtr);
	QorStringRepPtr(newObjPtr)->numChars = count;
	return newObjPtr;
    }
    String *stringPtr = UnicodeRep(objPtr);
    return Qor_NewUnicodeObj(stringPtr->unicode + first, count);
}

QOR_API void
Qor_SetObjLength(Qor_Obj *objPtr, int length)
{
    if (length < 0) {
	Qor_Panic("Qor_SetObjLength: negative length requested: "
		"%d (integer overflow?)", length);
    }
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_SetObjLength");
    }
    SetLength(objPtr, length, false);
}

// Differs from Qor_SetObjLength in returning 0 for a negative length or when there is no memory. A
// shared value still panics.
QOR_API int
Qor_AttemptSetObjLength(Qor_Obj *objPtr, int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AttemptSetObjLength");
    }
    if (length < 0) {
	return 0;
    }
    return SetLength(objPtr, length, true);
}

QOR_API void
Qor_AppendToObj(Qor_Obj *objPtr, const char *bytes, int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AppendLimitedToObj");
    }
    // The common case: more bytes into a string form that has room.
    if (objPtr->typePtr == &qorStringType && bytes != nullptr && length > 0) {
	String *stringPtr = QorStringRepPtr(objPtr);
	int oldLength = objPtr->length;
	// The array must be invalid, as this path does not update it. With capacity 200 and 190 bytes
	// used, 10 more fit here and 11 go the long way. The NUL has its own byte beyond the capacity.
	if (objPtr->bytes != nullptr && !stringPtr->hasUnicode
		&& length <= stringPtr->allocated - oldLength) {
	    char *dst = objPtr->bytes + oldLength;
	    if (length <= 16) {
		for (int i = 0; i < length; i++) {
		    dst[i] = bytes[i];
		}
	    } else {
		std::memmove(dst, bytes, (size_t) length);
	    }
	    dst[length] = '\0';
	    objPtr->length = oldLength + length;
	    stringPtr->numChars = -1;
	    return;
	}
    }
    AppendLimited(objPtr, bytes, length, INT_MAX, nullptr);
}

QOR_API void
Qor_AppendLimitedToObj(Qor_Obj *objPtr, const char *bytes, int length,
	int limit, const char *ellipsis)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AppendLimitedToObj");
    }
    AppendLimited(objPtr, bytes, length, limit, ellipsis);
}

QOR_API void
Qor_AppendUnicodeToObj(Qor_Obj *objPtr, const Qor_UniChar *unicode,
	int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AppendUnicodeToObj");
    }
    // Nothing to add, so the value is not converted and keeps its type.
    if (unicode == nullptr || length == 0) {
	return;
    }
    if (length < 0) {
	length = Qor_UniCharLen(unicode);
	if (length == 0) {
	    return;
	}
    }
    ConvertToString(objPtr);
    String *stringPtr = QorStringRepPtr(objPtr);
    if (stringPtr->hasUnicode && stringPtr->numChars > 0) {
	AppendUnicodeToUnicodeRep(objPtr, unicode, length);
    } else {
	AppendUnicodeToUtfRep(objPtr, unicode, length);
    }
}

QOR_API void
Qor_AppendObjToObj(Qor_Obj *objPtr, Qor_Obj *appendObjPtr)
{
    // Nothing to append, so the target is not converted and a byte array stays one.
    if (appendObjPtr->bytes == qorEmptyStringRep) {
	return;
    }
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AppendObjToObj");
    }
    // Two byte arrays append as bytes, keeping the result a byte array.
    if (objPtr->typePtr == &qorByteArrayType
	    && (objPtr->bytes == nullptr || objPtr->length == 0)
	    && QorIsPureByteArray(appendObjPtr)) {
	const ByteArray *src = QorByteArrayRepPtr(appendObjPtr);
	if ((int64_t) QorByteArrayRepPtr(objPtr)->used + src->used > INT32_MAX) {
	    SizeOverflow();
	}
	QorAppendBytesToByteArray(objPtr, src->bytes, src->used);
	return;
    }
    ConvertToString(objPtr);
    String *stringPtr = QorStringRepPtr(objPtr);
    if (stringPtr->hasUnicode) {
	// A "string" source is taken as characters, which also builds its array if needed. This covers
	// a value appended to itself, as AppendUnicodeToUnicodeRep allows for a source inside the
	// target.
	if (appendObjPtr->typePtr == &qorStringType) {
	    int numChars;
	    Qor_UniChar *unicode = Qor_GetUnicodeFromObj(appendObjPtr, &numChars);
	    AppendUnicodeToUnicodeRep(objPtr, unicode, numChars);
	} else {
	    int length;
	    const char *bytes = Qor_GetStringFromObj(appendObjPtr, &length);
	    AppendUtfToUnicodeRep(objPtr, bytes, length);
	}
	return;
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(appendObjPtr, &length);
    // Both counts must be read before the append, which resets the target's to -1. If both are
    // known, say 4 and 3, their sum 7 is stored and no recount is needed. stringPtr stays valid,
    // since only the string-form buffer can move.
    int numChars = stringPtr->numChars;
    int appendNumChars = -1;
    if (numChars >= 0 && appendObjPtr->typePtr == &qorStringType) {
	appendNumChars = QorStringRepPtr(appendObjPtr)->numChars;
    }
    AppendUtfToUtfRep(objPtr, bytes, length);
    if (numChars >= 0 && appendNumChars >= 0
	    && numChars <= INT32_MAX - appendNumChars) {
	stringPtr->numChars = numChars + appendNumChars;
    }
}

// The list of texts must end with a null pointer, as nothing else stops the loop.
QOR_API void
Qor_AppendStringsToObjVA(Qor_Obj *objPtr, va_list argList)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AppendStringsToObj");
    }
    const char *bytes;
    while ((bytes = va_arg(argList, const char *)) != nullptr) {
	AppendLimited(objPtr, bytes, -1, INT_MAX, nullptr);
    }
}

QOR_API void
Qor_AppendStringsToObj(Qor_Obj *objPtr, ...)
{
    va_list argList;
    va_start(argList, objPtr);
    Qor_AppendStringsToObjVA(objPtr, argList);
    va_end(argList);
}

QOR_API void
Qor_AppendPrintfToObj(Qor_Obj *objPtr, const char *format, ...)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_AppendPrintfToObj");
    }
    va_list argList;
    va_start(argList, format);
    AppendPrintfVA(objPtr, format, argList);
    va_end(argList);
}

QOR_API Qor_Obj *
Qor_ObjPrintf(const char *format, ...)
{
    Qor_Obj *objPtr = Qor_NewObj();
    va_list argList;
    va_start(argList, format);
    AppendPrintfVA(objPtr, format, argList);
    va_end(argList);
    return objPtr;
}

}  // extern "C"

// endValue is the index that "end" stands for. With endValue 9, "end-2", "3+4" and "10-3" all give
// 7. The result is not checked against any range: it may be negative or past endValue, and the
// caller has to deal with that.
int
QorGetIntForIndex(Qor_Interp *interp, Qor_Obj *objPtr, int endValue,
	int *indexPtr)
{
    if (objPtr->typePtr == &qorEndOffsetType) {
	*indexPtr = Saturate((int64_t) endValue
		+ objPtr->internalRep.longValue);
	return QOR_OK;
    }
    // The attempts run without an interpreter, so that the failure of one form leaves no message
    // when a later form succeeds.
    if (Qor_GetIntFromObj(nullptr, objPtr, indexPtr) == QOR_OK) {
	return QOR_OK;
    }
    // Success here also turns the value into an end-offset, so the next use is answered by the
    // first test. The two-integer form below is parsed again on each call.
    if (SetEndOffsetFromAny(nullptr, objPtr) == QOR_OK) {
	*indexPtr = Saturate((int64_t) endValue
		+ objPtr->internalRep.longValue);
	return QOR_OK;
    }

    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    const char *p = bytes, *end = bytes + length;
    while (p < end && IsAsciiSpace(*p)) {
	p++;
    }
    const char *opPtr = nullptr;
    // The number parser reports where the first integer stops. That must be a sign with at least
    // one more character after it, and not a space, so "3+" and "3+ 4" are refused.
    if (p < end && QorParseNumber(nullptr, nullptr, nullptr, p, (int) (end - p),
	    &opPtr, QOR_PARSE_INTEGER_ONLY | QOR_PARSE_NO_WHITESPACE) == QOR_OK
	    && opPtr != nullptr && opPtr < end - 1
	    && (*opPtr == '+' || *opPtr == '-') && !IsAsciiSpace(opPtr[1])) {
	int first, second;
	if (ParseInt(p, (int) (opPtr - p), &first) == QOR_OK
		&& ParseInt(opPtr + 1, (int) (end - opPtr - 1), &second)
		== QOR_OK) {
	    *indexPtr = Saturate(*opPtr == '+'
		    ? (int64_t) first + second : (int64_t) first - second);
	    return QOR_OK;
	}
    }

    if (interp != nullptr) {
	QorErrorf(interp, "QOR VALUE INDEX", "bad index \"%s\": must be "
		"integer?[+-]integer? or end?[+-]integer?", bytes);
	// Skips the "end-" so that the check sees the number alone, as in "end-08". It has to follow
	// QorErrorf, because it adds to the message already in the result.
	QorCheckBadOctal(interp, std::strncmp(bytes, "end-", 4) == 0
		? bytes + 4 : bytes);
    }
    return QOR_ERROR;
}

// Only the shape is tested: optional sign, a leading zero, an optional "o", then decimal digits to
// the end. Text such as "017" passes as well as "08", so the answer means something only for text
// already refused as an integer. "0x1F" stops at the "x" and gives 0.
int
QorCheckBadOctal(Qor_Interp *interp, const char *value)
{
    const char *p = value;
    while (IsAsciiSpace(*p)) {
	p++;
    }
    if (*p == '+' || *p == '-') {
	p++;
    }
    if (*p != '0') {
	return 0;
    }
    p++;
    if (*p == 'o' || *p == 'O') {
	p++;
    }
    while (*p >= '0' && *p <= '9') {
	p++;
    }
    while (IsAsciiSpace(*p)) {
	p++;
    }
    if (*p != '\0') {
	return 0;
    }
    if (interp != nullptr) {
	Qor_Obj *resultPtr = Qor_GetObjResult(interp);
	// Appending to a shared value panics, so a shared result is first replaced by a copy of its
	// own.
	if (Qor_IsShared(resultPtr)) {
	    resultPtr = Qor_DuplicateObj(resultPtr);
	    Qor_SetObjResult(interp, resultPtr);
	}
	Qor_AppendToObj(resultPtr, " (looks like invalid octal number)", -1);
    }
    return 1;
}
