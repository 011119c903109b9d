/*
 * qorBinary.cc --
 *
 *	The "bytearray" value type and its interface, and the binary command:
 *	format and scan of packed fields, and the hex, base64 and uuencode
 *	codecs. The string and encoding modules reach byte arrays through
 *	qorBinary.h.
 */

#include "qorBinary.h"
#include "qorBuiltins.h"
#include "qorNamesp.h"

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// These are declared ahead because the type table names them, while InstallRep, which two of them
// use, needs the table's address.
void FreeByteArrayInternalRep(Qor_Obj *objPtr);
void DupByteArrayInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr);
void UpdateStringOfByteArray(Qor_Obj *objPtr);
int SetByteArrayFromAny(Qor_Interp *interp, Qor_Obj *objPtr);

// Guards the functions that change a value in place: a shared value would change under its other
// holders too. It does not return, so callers need no error path after it.
[[noreturn]] void SharedPanic(const char *op) {
    Qor_Panic("%s called with shared object", op);
}

// Size of the fixed part in front of the data. Header and bytes live in one block, so a rep with
// room for n bytes takes kHeaderSize + n, and one free releases both.
constexpr unsigned kHeaderSize = offsetof(ByteArray, bytes);

/* Byte counts stay below this, like the length of any value. */
constexpr int64_t kMaxBytes = INT32_MAX;

// The new rep has room for the given number of bytes but counts none as used, and the bytes are
// not initialised. The caller must fill them and then set used.
inline ByteArray *NewRep(int allocated) {
    auto *rep = static_cast<ByteArray *>(
	    Qor_Alloc(kHeaderSize + (unsigned) allocated));
    rep->used = 0;
    rep->allocated = allocated;
    return rep;
}

// Overwrites the pointer and type without releasing what was there. Call QorFreeIntRep first
// unless the value is known to have no internal representation, or the old one leaks.
inline void InstallRep(Qor_Obj *objPtr, ByteArray *rep) {
    objPtr->internalRep.otherValuePtr = rep;
    objPtr->typePtr = &qorByteArrayType;
}

}  // namespace

// The address of this table identifies the type: the functions here compare typePtr with it before
// they treat otherValuePtr as a ByteArray.
const Qor_ObjType qorByteArrayType = {
    "bytearray",
    FreeByteArrayInternalRep,
    DupByteArrayInternalRep,
    UpdateStringOfByteArray,
    SetByteArrayFromAny
};

namespace {

// Clearing typePtr keeps later code from taking the freed block for a live byte array.
void FreeByteArrayInternalRep(Qor_Obj *objPtr) {
    Qor_Free(QorByteArrayRepPtr(objPtr));
    objPtr->typePtr = nullptr;
}

// The copy is allocated for the used bytes alone, so spare room left by earlier appends is not
// carried over. The two values share no memory afterwards.
void DupByteArrayInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr) {
    const ByteArray *src = QorByteArrayRepPtr(srcPtr);
    ByteArray *copy = NewRep(src->used);
    copy->used = src->used;
    std::memcpy(copy->bytes, src->bytes, (size_t) src->used);
    InstallRep(copyPtr, copy);
}

// Builds the string form by treating each byte as the character with the same number, 0 to 255, in
// UTF-8. The bytes themselves stay as they are.
void UpdateStringOfByteArray(Qor_Obj *objPtr) {
    const ByteArray *rep = QorByteArrayRepPtr(objPtr);
    const unsigned char *src = rep->bytes;
    int used = rep->used;
    // An empty array takes the shared empty string, so nothing is allocated for it.
    if (used == 0) {
	objPtr->bytes = qorEmptyStringRep;
	objPtr->length = 0;
	return;
    }
    // Byte 0 and the bytes from 0x80 take two bytes each.
    int64_t size = used;
    // Measures first, so that the buffer is allocated once at its exact size. The total is 64 bits
    // wide because it can reach twice the number of bytes.
    for (int i = 0; i < used; i++) {
	if (src[i] == 0 || src[i] >= 0x80) {
	    size++;
	}
    }
    if (size > INT32_MAX) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT32_MAX);
    }
    char *dst = static_cast<char *>(Qor_Alloc((unsigned) size + 1));
    // Equal sizes mean that no byte needs two bytes in the string, so the data can be copied
    // whole.
    if (size == used) {
	std::memcpy(dst, src, (size_t) used);
    } else {
	char *d = dst;
	for (int i = 0; i < used; i++) {
	    unsigned b = src[i];
	    // Byte 0 becomes C0 80, which keeps a real null out of the string. The same two lines turn
	    // E9 into C3 A9: E9 >> 6 is 3, and its low six bits are 29 hex.
	    if (b != 0 && b < 0x80) {
		*d++ = (char) b;
	    } else {
		*d++ = (char) (0xC0 | (b >> 6));
		*d++ = (char) (0x80 | (b & 0x3F));
	    }
	}
    }
    dst[size] = '\0';
    objPtr->bytes = dst;
    objPtr->length = (int32_t) size;
}

// Converts through the string form, one byte per character, and returns QOR_OK on every path.
// Callers in this file therefore ignore its result and pass a null interpreter.
int SetByteArrayFromAny(Qor_Interp *, Qor_Obj *objPtr) {
    if (objPtr->typePtr == &qorByteArrayType) {
	return QOR_OK;
    }
    int length;
    const char *src = Qor_GetStringFromObj(objPtr, &length);
    // Each character takes at least one byte of the string, so the string length is enough room
    // for the result.
    ByteArray *rep = NewRep(length);
    unsigned char *dst = rep->bytes;
    const char *p = src, *end = src + length;
    while (p < end) {
	// Bytes below C0 stand for themselves in the internal form.
	unsigned char b = (unsigned char) *p;
	if (b < 0xC0) {
	    *dst++ = b;
	    p++;
	} else {
	    // Just the low eight bits of a wider character are kept: U+0141 is stored as 41 hex. Going
	    // back to a string from the bytes would then give "A".
	    Qor_UniChar ch;
	    p += Qor_UtfToUniChar(p, &ch);
	    *dst++ = (unsigned char) ch;
	}
    }
    rep->used = (int32_t) (dst - rep->bytes);
    // Multi-byte characters leave room unused at the end, and the block is cut down to what was
    // written.
    if (rep->used < length) {
	rep = static_cast<ByteArray *>(
		Qor_Realloc(rep, kHeaderSize + (unsigned) rep->used));
    }
    rep->allocated = rep->used;
    // The old representation is dropped only now, because the string read above may have had to be
    // generated from it.
    QorFreeIntRep(objPtr);
    InstallRep(objPtr, rep);
    return QOR_OK;
}

}  // namespace

extern "C" {

QOR_API Qor_Obj *
Qor_NewByteArrayObj(const unsigned char *bytes, int length)
{
    // The fresh value is not shared, which Qor_SetByteArrayObj requires.
    Qor_Obj *objPtr = Qor_NewObj();
    Qor_SetByteArrayObj(objPtr, bytes, length);
    return objPtr;
}

QOR_API Qor_Obj *
Qor_DbNewByteArrayObj(const unsigned char *bytes, int length, const char *,
	int)
{
    // The last two parameters are ignored, so this acts just like Qor_NewByteArrayObj.
    return Qor_NewByteArrayObj(bytes, length);
}

QOR_API void
Qor_SetByteArrayObj(Qor_Obj *objPtr, const unsigned char *bytes, int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_SetByteArrayObj");
    }
    // A negative length is taken as 0 here, whereas Qor_SetByteArrayLength and
    // QorAppendBytesToByteArray panic on one.
    if (length < 0) {
	length = 0;
    }
    // Copy first: the bytes may be the value's own.
    ByteArray *rep = NewRep(length);
    if (bytes != nullptr && length > 0) {
	std::memcpy(rep->bytes, bytes, (size_t) length);
    } else if (length > 0) {
	// Null bytes with a positive length ask for that many zero bytes.
	std::memset(rep->bytes, 0, (size_t) length);
    }
    rep->used = length;
    // Both old forms go: the string would otherwise still describe the former contents. The block
    // copied above does not depend on either of them.
    QorFreeIntRep(objPtr);
    Qor_InvalidateStringRep(objPtr);
    InstallRep(objPtr, rep);
}

QOR_API unsigned char *
Qor_GetByteArrayFromObj(Qor_Obj *objPtr, int *lengthPtr)
{
    // Converts the value in place when it has another type, even if it is shared. The value keeps
    // its meaning, but pointers into its former internal representation become invalid.
    if (objPtr->typePtr != &qorByteArrayType) {
	SetByteArrayFromAny(nullptr, objPtr);
    }
    ByteArray *rep = QorByteArrayRepPtr(objPtr);
    if (lengthPtr != nullptr) {
	*lengthPtr = rep->used;
    }
    // The pointer leads into the value itself and stays good only while this representation is in
    // place and is not reallocated. The bytes are not null-terminated, so callers need the length.
    return rep->bytes;
}

QOR_API unsigned char *
Qor_SetByteArrayLength(Qor_Obj *objPtr, int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("Qor_SetByteArrayLength");
    }
    if (length < 0) {
	Qor_Panic("Qor_SetByteArrayLength: negative length requested: %d",
		length);
    }
    if (objPtr->typePtr != &qorByteArrayType) {
	SetByteArrayFromAny(nullptr, objPtr);
    }
    ByteArray *rep = QorByteArrayRepPtr(objPtr);
    // Grows to exactly the requested length; the doubling used for appends does not apply here. A
    // shorter length leaves the block and its allocated count alone, so a later increase within
    // that room needs no reallocation.
    if (length > rep->allocated) {
	rep = static_cast<ByteArray *>(
		Qor_Realloc(rep, kHeaderSize + (unsigned) length));
	rep->allocated = length;
	// Reallocation may move the block, so the value must be pointed at the new address.
	objPtr->internalRep.otherValuePtr = rep;
    }
    // Bytes gained by a longer length are not cleared; the caller is expected to fill them through
    // the returned pointer.
    rep->used = length;
    // The string is dropped before the caller writes. Once a string has been generated again,
    // later writes through the same pointer would not show in it.
    Qor_InvalidateStringRep(objPtr);
    return rep->bytes;
}

}  // extern "C"

void
QorAppendBytesToByteArray(Qor_Obj *objPtr, const unsigned char *bytes,
	int length)
{
    if (Qor_IsShared(objPtr)) {
	SharedPanic("QorAppendBytesToByteArray");
    }
    if (length < 0) {
	Qor_Panic("%s must be called with definite number of bytes to append",
		"QorAppendBytesToByteArray");
    }
    // Conversion comes before the length test, so even an empty append leaves the value as a byte
    // array.
    if (objPtr->typePtr != &qorByteArrayType) {
	SetByteArrayFromAny(nullptr, objPtr);
    }
    ByteArray *rep = QorByteArrayRepPtr(objPtr);
    if (length == 0) {
	Qor_InvalidateStringRep(objPtr);
	return;
    }
    // The sum is formed in 64 bits, since two large int lengths could overflow before the limit is
    // checked.
    int64_t needed = (int64_t) rep->used + length;
    if (needed > kMaxBytes - kHeaderSize) {
	Qor_Panic("attempt to allocate a bigger buffer than we can handle");
    }
    if (needed > rep->allocated) {
	// Keep the source valid across the reallocation when it is our own.
	ptrdiff_t selfOffset = -1;
	// Appending part of a value to itself passes a pointer into the block about to be reallocated.
	// The offset survives a move where the pointer would not.
	if (bytes >= rep->bytes && bytes < rep->bytes + rep->used) {
	    selfOffset = bytes - rep->bytes;
	}
	int64_t attempt = rep->allocated == 0 ? (int64_t) length + 1
		: rep->allocated;
	// Doubling keeps a long run of small appends from copying the data each time. With 10 bytes
	// allocated and 25 needed, the size goes 10, 20, 40. An empty rep starts at length + 1, since
	// doubling 0 would never end.
	while (attempt < needed) {
	    attempt *= 2;
	}
	// Doubling can pass the limit although the needed size does not. The clamped size is still
	// large enough, because needed was checked against the same bound.
	if (attempt > kMaxBytes - kHeaderSize) {
	    attempt = kMaxBytes - kHeaderSize;
	}
	auto *grown = static_cast<ByteArray *>(Qor_AttemptRealloc(rep,
		kHeaderSize + (unsigned) attempt));
	// The spare room is optional: if the larger block cannot be had, the exact size is tried. The
	// failed attempt leaves the old block intact, so rep can be passed again.
	if (grown == nullptr) {
	    attempt = needed;
	    grown = static_cast<ByteArray *>(Qor_Realloc(rep,
		    kHeaderSize + (unsigned) attempt));
	}
	rep = grown;
	rep->allocated = (int32_t) attempt;
	objPtr->internalRep.otherValuePtr = rep;
	if (selfOffset >= 0) {
	    bytes = rep->bytes + selfOffset;
	}
    }
    std::memmove(rep->bytes + rep->used, bytes, (size_t) length);
    rep->used = (int32_t) needed;
    Qor_InvalidateStringRep(objPtr);
}

/*
 * ------------------------------------------------------------------------
 * binary format and binary scan.
 * ------------------------------------------------------------------------
 */

namespace {

constexpr int64_t kNoCount = -2;	/* the field has no count */
constexpr int64_t kAllCount = -1;	/* the count is "*" */

/* One field specifier of a format string. */
struct Field {
    // The letter alone, without the "u" flag or the count that may follow it.
    int cmd;			/* the type letter (a character) */
    // Points into the format string, so a Field is usable only while that string stays in place.
    const char *cmdText;	/* where the letter starts, for messages */
    int cmdLen;
    bool isUnsigned;
    int64_t count;		/* kNoCount, kAllCount or a count */
};

/*
 * Reads the next field at *pPtr, skipping spaces; false at the end.
 * Counts saturate at INT32_MAX: no field can use more.
 */
bool NextField(const char **pPtr, const char *end, Field *fieldPtr) {
    const char *p = *pPtr;
    // Spaces are skipped before a letter but not between a letter and its count: in "c 2" the "c"
    // has no count and "2" is read as the next field's letter.
    while (p < end && *p == ' ') {
	p++;
    }
    if (p >= end) {
	*pPtr = p;
	return false;
    }
    fieldPtr->cmdText = p;
    if ((unsigned char) *p < 0xC0) {
	fieldPtr->cmd = (unsigned char) *p;
	p++;
    } else {
	// A character beyond ASCII is decoded whole, so that the error message can quote all of it and
	// not a broken first byte.
	Qor_UniChar ch;
	p += Qor_UtfToUniChar(p, &ch);
	fieldPtr->cmd = ch;
    }
    fieldPtr->cmdLen = (int) (p - fieldPtr->cmdText);
    fieldPtr->isUnsigned = false;
    // The flag is accepted after every letter. Only ScanNumber uses it, for integers; binary
    // format reads past it.
    if (p < end && *p == 'u') {
	fieldPtr->isUnsigned = true;
	p++;
    }
    if (p < end && *p == '*') {
	fieldPtr->count = kAllCount;
	p++;
    } else if (p < end && *p >= '0' && *p <= '9') {
	int64_t count = 0;
	while (p < end && *p >= '0' && *p <= '9') {
	    count = count * 10 + (*p++ - '0');
	    // Clamping on each digit also keeps the 64-bit product from overflowing, however many
	    // digits the count has.
	    if (count > INT32_MAX) {
		count = INT32_MAX;
	    }
	}
	fieldPtr->count = count;
    } else {
	fieldPtr->count = kNoCount;
    }
    *pPtr = p;
    return true;
}

/* Size and layout of a numeric type letter; false for other letters. */
struct NumType {
    int size;
    bool isFloat;
    bool bigEndian;
};

// The letters come in threes: lower case for little-endian, upper case for big-endian and a third
// letter for the machine's own order. The single-byte "c" has no such variants.
bool GetNumType(int cmd, NumType *typePtr) {
    constexpr bool nativeBig = std::endian::native == std::endian::big;
    switch (cmd) {
    case 'c': *typePtr = {1, false, false}; return true;
    case 's': *typePtr = {2, false, false}; return true;
    case 'S': *typePtr = {2, false, true}; return true;
    case 't': *typePtr = {2, false, nativeBig}; return true;
    case 'i': *typePtr = {4, false, false}; return true;
    case 'I': *typePtr = {4, false, true}; return true;
    case 'n': *typePtr = {4, false, nativeBig}; return true;
    case 'w': *typePtr = {8, false, false}; return true;
    case 'W': *typePtr = {8, false, true}; return true;
    case 'm': *typePtr = {8, false, nativeBig}; return true;
    case 'r': *typePtr = {4, true, false}; return true;
    case 'R': *typePtr = {4, true, true}; return true;
    case 'f': *typePtr = {4, true, nativeBig}; return true;
    case 'q': *typePtr = {8, true, false}; return true;
    case 'Q': *typePtr = {8, true, true}; return true;
    case 'd': *typePtr = {8, true, nativeBig}; return true;
    default: return false;
    }
}

// Stores the low size bytes of v and drops the rest. For 0x1170 and size 2 it writes 70 11, or 11
// 70 when bigEndian is set, whatever the byte order of the machine.
inline void PutBytes(unsigned char *dst, uint64_t v, int size, bool bigEndian) {
    if (bigEndian) {
	for (int i = size - 1; i >= 0; i--) {
	    dst[i] = (unsigned char) v;
	    v >>= 8;
	}
    } else {
	for (int i = 0; i < size; i++) {
	    dst[i] = (unsigned char) v;
	    v >>= 8;
	}
    }
}

// The inverse of PutBytes. The result is zero-extended, so a caller that wants a signed number has
// to narrow it to the field's width first.
inline uint64_t GetBytes(const unsigned char *src, int size, bool bigEndian) {
    uint64_t v = 0;
    if (bigEndian) {
	for (int i = 0; i < size; i++) {
	    v = (v << 8) | src[i];
	}
    } else {
	for (int i = size - 1; i >= 0; i--) {
	    v = (v << 8) | src[i];
	}
    }
    return v;
}

int BadField(Qor_Interp *interp, const char *sub, const Field &field) {
    std::string code = std::string("QOR BINARY ") + sub + " BADFIELD";
    // Quotes the letter alone, with its length given explicitly because the text is not terminated
    // there.
    return QorErrorf(interp, code.c_str(), "bad field specifier \"%.*s\"",
	    field.cmdLen, field.cmdText);
}

int NotEnoughArgs(Qor_Interp *interp, const char *sub) {
    std::string code = std::string("QOR BINARY ") + sub + " FIELDVARMISMATCH";
    return QorErrorf(interp, code.c_str(),
	    "not enough arguments for all format specifiers");
}

int MissingAtCount(Qor_Interp *interp, const char *sub) {
    std::string code = std::string("QOR BINARY ") + sub + " MISSINGCOUNT";
    return QorErrorf(interp, code.c_str(),
	    "missing count for \"@\" field specifier");
}

/* Writes one number of the given type at dst. */
int FormatNumber(Qor_Interp *interp, const NumType &type, Qor_Obj *valuePtr,
	unsigned char *dst) {
    if (!type.isFloat) {
	uint64_t v;
	if (type.size == 8) {
	    Qor_WideInt w;
	    if (Qor_GetWideIntFromObj(interp, valuePtr, &w) != QOR_OK) {
		return QOR_ERROR;
	    }
	    v = (uint64_t) w;
	} else {
	    long l;
	    if (Qor_GetLongFromObj(interp, valuePtr, &l) != QOR_OK) {
		return QOR_ERROR;
	    }
	    // Keeps the low 32 bits, of which PutBytes stores what fits, without a range check: 300
	    // written as "c" gives 2C hex, that is 300 - 256.
	    v = (uint64_t) (uint32_t) l;
	}
	PutBytes(dst, v, type.size, type.bigEndian);
	return QOR_OK;
    }
    double d;
    // The first try passes no interpreter, so a NaN that is accepted below leaves no error message
    // behind. A real failure is repeated with the interpreter to produce one.
    if (Qor_GetDoubleFromObj(nullptr, valuePtr, &d) != QOR_OK) {
	// A NaN fails the conversion but is still a double to store.
	if (valuePtr->typePtr == &qorDoubleType) {
	    d = valuePtr->internalRep.doubleValue;
	} else {
	    return Qor_GetDoubleFromObj(interp, valuePtr, &d);
	}
    }
    if (type.size == 4) {
	float f;
	// Converting a finite double outside the float range is undefined in C++, so it is clamped:
	// 1e300 is stored as FLT_MAX. Infinities and NaN have float forms and go through the cast.
	if (std::isfinite(d) && std::fabs(d) > (double) FLT_MAX) {
	    f = d < 0 ? -FLT_MAX : FLT_MAX;
	} else {
	    f = (float) d;
	}
	PutBytes(dst, std::bit_cast<uint32_t>(f), 4, type.bigEndian);
    } else {
	PutBytes(dst, std::bit_cast<uint64_t>(d), 8, type.bigEndian);
    }
    return QOR_OK;
}

int HexValue(int c) {
    if (c >= '0' && c <= '9') {
	return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
	return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
	return c - 'A' + 10;
    }
    return -1;
}

/* Fills a b/B/h/H field of fieldBytes bytes at dst from the digit string. */
int FormatDigits(Qor_Interp *interp, int cmd, int64_t count, Qor_Obj *argPtr,
	unsigned char *dst, int64_t fieldBytes) {
    int length;
    const char *str = Qor_GetStringFromObj(argPtr, &length);
    // Surplus digits are ignored, and missing ones count as 0 because the field is cleared first.
    // "b8" with "1" gives the byte 01.
    int64_t n = count < length ? count : length;
    std::memset(dst, 0, (size_t) fieldBytes);
    bool bits = cmd == 'b' || cmd == 'B';
    for (int64_t i = 0; i < n; i++) {
	// Works on the bytes of the string. Every byte of a multi-byte character fails the digit test,
	// so such text ends in the error below.
	int c = (unsigned char) str[i];
	int v;
	if (bits) {
	    v = c == '0' ? 0 : (c == '1' ? 1 : -1);
	} else {
	    v = HexValue(c);
	}
	if (v < 0) {
	    return QorErrorf(interp, "QOR BINARY FORMAT BADVALUE",
		    "expected %s string but got \"%s\" instead",
		    bits ? "binary" : "hexadecimal", str);
	}
	// Lower-case letters fill each byte from its low end, upper-case ones from its high end.
	// "1011" gives 0D for "b" and B0 for "B"; "1f" gives F1 for "h" and 1F for "H".
	switch (cmd) {
	case 'b': dst[i / 8] |= (unsigned char) (v << (i % 8)); break;
	case 'B': dst[i / 8] |= (unsigned char) (v << (7 - i % 8)); break;
	case 'h': dst[i / 2] |= (unsigned char) (v << (4 * (i % 2))); break;
	case 'H': dst[i / 2] |= (unsigned char) (v << (4 * (1 - i % 2))); break;
	}
    }
    return QOR_OK;
}

// Walks the format twice with the same position rules, first to size the result and check counts,
// then to write. A change to how a field moves offset must be made in both passes, or the second
// could write outside the buffer.
int BinaryFormatCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "formatString ?arg ...?");
	return QOR_ERROR;
    }
    int formatLen;
    const char *format = Qor_GetStringFromObj(objv[1], &formatLen);
    const char *end = format + formatLen;

    // Sizing pass: the furthest position reached is the result length.
    int64_t offset = 0, length = 0;
    int arg = 2;
    Field field;
    for (const char *p = format; NextField(&p, end, &field);) {
	NumType type;
	switch (field.cmd) {
	case 'a': case 'A': case 'b': case 'B': case 'h': case 'H': {
	    if (arg >= objc) {
		return NotEnoughArgs(interp, "FORMAT");
	    }
	    int64_t count = field.count;
	    // "*" means the whole argument: its bytes for "a" and "A", its string length in digits for
	    // the other letters.
	    if (count == kAllCount) {
		int n;
		if (field.cmd == 'a' || field.cmd == 'A') {
		    (void) Qor_GetByteArrayFromObj(objv[arg], &n);
		} else {
		    (void) Qor_GetStringFromObj(objv[arg], &n);
		}
		count = n;
	    } else if (count == kNoCount) {
		count = 1;
	    }
	    arg++;
	    if (field.cmd == 'b' || field.cmd == 'B') {
		// Digit fields take whole bytes, so the count is rounded up: "b9" needs two bytes, and so
		// does "h3".
		offset += (count + 7) / 8;
	    } else if (field.cmd == 'h' || field.cmd == 'H') {
		offset += (count + 1) / 2;
	    } else {
		offset += count;
	    }
	    break;
	}
	case 'x':
	    if (field.count == kAllCount) {
		return QorErrorf(interp, "QOR BINARY FORMAT BADCOUNT",
			"cannot use \"*\" in format string with \"x\"");
	    }
	    offset += field.count == kNoCount ? 1 : field.count;
	    break;
	case 'X': {
	    // The furthest point is saved before moving back, since offset alone would lose it. For
	    // "a3X2c" offset goes 3, 1, 2 while the result stays 3 bytes long.
	    if (offset > length) {
		length = offset;
	    }
	    int64_t count = field.count == kNoCount ? 1 : field.count;
	    // Moving back stops at the start of the result, for "*" as well as for a count that is too
	    // large.
	    if (count == kAllCount || count > offset) {
		count = offset;
	    }
	    offset -= count;
	    break;
	}
	case '@':
	    if (offset > length) {
		length = offset;
	    }
	    if (field.count == kNoCount) {
		return MissingAtCount(interp, "FORMAT");
	    }
	    offset = field.count == kAllCount ? length : field.count;
	    break;
	default: {
	    if (!GetNumType(field.cmd, &type)) {
		return BadField(interp, "FORMAT", field);
	    }
	    if (arg >= objc) {
		return NotEnoughArgs(interp, "FORMAT");
	    }
	    int64_t count = 1;
	    // With a count the argument is a list; without one it is a single number and is not read
	    // as a list.
	    if (field.count != kNoCount) {
		int listc;
		Qor_Obj **listv;
		if (Qor_ListObjGetElements(interp, objv[arg], &listc, &listv)
			!= QOR_OK) {
		    return QOR_ERROR;
		}
		count = field.count == kAllCount ? listc : field.count;
		// A list may be longer than the count, and its further elements are ignored. Too few
		// elements are an error, which also lets the filling pass index the list unchecked.
		if (listc < count) {
		    return QorErrorf(interp, "QOR BINARY FORMAT LISTCOUNT",
			    "number of elements in list does not match count");
		}
	    }
	    arg++;
	    offset += count * type.size;
	    break;
	}
	}
	// Tested after each field. A single field adds at most INT32_MAX times 8, so the 64-bit offset
	// cannot overflow before the test sees it.
	if (offset >= kMaxBytes) {
	    return QorErrorf(interp, "QOR BINARY FORMAT OVERFLOW",
		    "max size for a Qor value exceeded");
	}
    }
    if (offset > length) {
	length = offset;
    }
    // Nothing is left to write, so the filling pass is skipped.
    if (length == 0) {
	Qor_SetObjResult(interp, Qor_NewObj());
	return QOR_OK;
    }

    // Filling pass, into a zeroed result of the final size.
    auto *rep = static_cast<ByteArray *>(
	    Qor_AttemptAlloc(kHeaderSize + (unsigned) length));
    // The size comes from the script's format, so failure to allocate is reported as an ordinary
    // error instead of ending the process.
    if (rep == nullptr) {
	return QorErrorf(interp, "QOR BINARY FORMAT MEMORY",
		"not enough memory to format %lld bytes", (long long) length);
    }
    rep->used = rep->allocated = (int32_t) length;
    std::memset(rep->bytes, 0, (size_t) length);
    Qor_Obj *resultPtr = Qor_NewObj();
    // A new value starts out with a string. It has to go so that the string is later generated
    // from the bytes.
    Qor_InvalidateStringRep(resultPtr);
    InstallRep(resultPtr, rep);
    // Owns the result from here on, so the error returns in the loop release it.
    ObjRef result(resultPtr);
    unsigned char *buffer = rep->bytes;
    int64_t reached = 0;	/* the furthest position so far, for "@*" */
    offset = 0;
    arg = 2;
    for (const char *p = format; NextField(&p, end, &field);) {
	NumType type;
	switch (field.cmd) {
	case 'a': case 'A': {
	    int n;
	    const unsigned char *bytes = Qor_GetByteArrayFromObj(objv[arg++], &n);
	    int64_t count = field.count == kAllCount ? n
		    : (field.count == kNoCount ? 1 : field.count);
	    // Long data is cut at count and short data is padded: "A5" with "abc" stores "abc" and two
	    // spaces, while "a5" pads with zero bytes.
	    int64_t copy = count < n ? count : n;
	    std::memcpy(buffer + offset, bytes, (size_t) copy);
	    std::memset(buffer + offset + copy, field.cmd == 'a' ? 0 : ' ',
		    (size_t) (count - copy));
	    offset += count;
	    break;
	}
	case 'b': case 'B': case 'h': case 'H': {
	    Qor_Obj *argPtr = objv[arg++];
	    int64_t count = field.count;
	    if (count == kAllCount) {
		int n;
		(void) Qor_GetStringFromObj(argPtr, &n);
		count = n;
	    } else if (count == kNoCount) {
		count = 1;
	    }
	    int64_t fieldBytes = (field.cmd == 'b' || field.cmd == 'B')
		    ? (count + 7) / 8 : (count + 1) / 2;
	    if (FormatDigits(interp, field.cmd, count, argPtr, buffer + offset,
		    fieldBytes) != QOR_OK) {
		return QOR_ERROR;
	    }
	    offset += fieldBytes;
	    break;
	}
	case 'x': {
	    int64_t count = field.count == kNoCount ? 1 : field.count;
	    // The buffer began as zeros, but "X" or "@" may have moved back over bytes already
	    // written. "a2X2x" must blank the first of them.
	    std::memset(buffer + offset, 0, (size_t) count);
	    offset += count;
	    break;
	}
	case 'X': {
	    // Plays the part that length had in the sizing pass, so that "@*" lands on the same
	    // position in both.
	    reached = offset > reached ? offset : reached;
	    int64_t count = field.count == kNoCount ? 1 : field.count;
	    if (count == kAllCount || count > offset) {
		count = offset;
	    }
	    offset -= count;
	    break;
	}
	case '@':
	    reached = offset > reached ? offset : reached;
	    offset = field.count == kAllCount ? reached : field.count;
	    break;
	default:
	    // The result needs no test, because the sizing pass has already rejected unknown letters.
	    GetNumType(field.cmd, &type);
	    if (field.count == kNoCount) {
		if (FormatNumber(interp, type, objv[arg++], buffer + offset)
			!= QOR_OK) {
		    return QOR_ERROR;
		}
		offset += type.size;
	    } else {
		int listc;
		Qor_Obj **listv;
		// The sizing pass has already read this argument as a list and compared its length with
		// the count, hence no error handling here.
		Qor_ListObjGetElements(nullptr, objv[arg++], &listc, &listv);
		int64_t count = field.count == kAllCount ? listc : field.count;
		for (int64_t i = 0; i < count; i++) {
		    if (FormatNumber(interp, type, listv[i], buffer + offset)
			    != QOR_OK) {
			return QOR_ERROR;
		    }
		    offset += type.size;
		}
	    }
	    break;
	}
    }
    Qor_SetObjResult(interp, result.get());
    return QOR_OK;
}

/*
 * Integer values made during one scan, shared by value. Caching stops for
 * good once more than kMaxEntries distinct values were seen.
 */
class IntCache {
public:
    ~IntCache() { Drop(); }
    Qor_Obj *Get(int64_t value) {
	if (disabled) {
	    return Qor_NewWideIntObj(value);
	}
	unsigned h = Hash(value);
	// Linear probing, wrapping at the end of the table. It stops because at most kMaxEntries, 260,
	// of the 512 slots are ever filled, so an empty one is always found.
	while (slots[h].objPtr != nullptr) {
	    if (slots[h].key == value) {
		return slots[h].objPtr;
	    }
	    h = (h + 1) & (kSlots - 1);
	}
	Qor_Obj *objPtr = Qor_NewWideIntObj(value);
	if (count >= kMaxEntries) {
	    Drop();
	    disabled = true;
	    return objPtr;
	}
	// Each filled slot holds one reference of its own, which Drop gives back.
	Qor_IncrRefCount(objPtr);
	slots[h].key = value;
	slots[h].objPtr = objPtr;
	count++;
	return objPtr;
    }
private:
    static constexpr int kMaxEntries = 260;
    static constexpr unsigned kSlots = 512;
    static unsigned Hash(int64_t v) {
	uint64_t x = (uint64_t) v * UINT64_C(0x9E3779B97F4A7C15);
	// Keeps the top nine bits of the product, which is the range 0 to 511 and so matches kSlots.
	// The two have to be changed together.
	return (unsigned) (x >> 55);
    }
    void Drop() {
	if (count == 0) {
	    return;
	}
	for (Slot &s : slots) {
	    // A null objPtr marks a free slot, so key has no meaning there.
	    if (s.objPtr != nullptr) {
		Qor_DecrRefCount(s.objPtr);
		s.objPtr = nullptr;
	    }
	}
	count = 0;
    }
    struct Slot {
	int64_t key;
	Qor_Obj *objPtr;
    };
    Slot slots[kSlots] = {};
    int count = 0;
    bool disabled = false;
};

/* One number of the given type from src as a value. */
Qor_Obj *ScanNumber(const unsigned char *src, const NumType &type,
	bool isUnsigned, IntCache &cache) {
    // The bits are collected without regard to sign, and the casts below give them their meaning:
    // FF read as "c" is -1, and read as "cu" it is 255.
    uint64_t raw = GetBytes(src, type.size, type.bigEndian);
    if (type.isFloat) {
	double d = type.size == 4
		? (double) std::bit_cast<float>((uint32_t) raw)
		: std::bit_cast<double>(raw);
	return Qor_NewDoubleObj(d);
    }
    int64_t value;
    switch (type.size) {
    case 1: value = isUnsigned ? (int64_t) (uint8_t) raw : (int64_t) (int8_t) raw;
	break;
    case 2: value = isUnsigned ? (int64_t) (uint16_t) raw : (int64_t) (int16_t) raw;
	break;
    case 4: value = isUnsigned ? (int64_t) (uint32_t) raw : (int64_t) (int32_t) raw;
	break;
    default:
	// An unsigned value with its top bit set does not fit a signed 64-bit integer and becomes a
	// big integer, which bypasses the cache.
	if (isUnsigned && raw > (uint64_t) INT64_MAX) {
	    mp_int big;
	    if (mp_init_u64(&big, raw) != MP_OKAY) {
		Qor_Panic("initialization failure in binary scan");
	    }
	    return Qor_NewBignumObj(&big);
	}
	value = (int64_t) raw;
	break;
    }
    return cache.Get(value);
}

/* Sets the variable; the value is consumed either way. */
int SetScanVar(Qor_Interp *interp, Qor_Obj *varName, Qor_Obj *valuePtr) {
    // Holding a reference during the call means that a new value is freed if the assignment fails,
    // and survives if it succeeds and the variable keeps its own reference.
    ObjRef hold(valuePtr);
    return Qor_ObjSetVar2(interp, varName, nullptr, valuePtr,
	    QOR_LEAVE_ERR_MSG) == nullptr ? QOR_ERROR : QOR_OK;
}

// Reads fields in order and assigns one variable to each that yields a value. Too little data ends
// the scan without an error, and the result tells how many variables were set; later ones keep
// their old contents.
int BinaryScanCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "value formatString ?varName ...?");
	return QOR_ERROR;
    }
    // Setting a variable can run a trace, so the format is held for as long as p and the field
    // point into its string.
    ObjRef formatRef(objv[2]);
    int formatLen;
    const char *format = Qor_GetStringFromObj(objv[2], &formatLen);
    const char *end = format + formatLen;
    // A variable trace run by an assignment could shimmer a value that
    // others hold too; scan a private copy of its bytes then.
    ObjRef data(objv[1]);
    int length;
    const unsigned char *buffer = Qor_GetByteArrayFromObj(data.get(), &length);
    // data has already added its own reference here, so a count above 2 means that at least two
    // more exist.
    if (objv[1]->refCount > 2) {
	data = ObjRef(Qor_NewByteArrayObj(buffer, length));
	buffer = Qor_GetByteArrayFromObj(data.get(), &length);
    }
    IntCache cache;
    int64_t offset = 0;
    int arg = 3, numSet = 0;
    Field field;
    for (const char *p = format; NextField(&p, end, &field);) {
	// Not negative, because each field below leaves offset between 0 and length.
	int64_t remaining = length - offset;
	NumType type;
	switch (field.cmd) {
	case 'a': case 'A': {
	    if (arg >= objc) {
		return NotEnoughArgs(interp, "SCAN");
	    }
	    int64_t count = field.count == kAllCount ? remaining
		    : (field.count == kNoCount ? 1 : field.count);
	    if (count > remaining) {
		goto done;
	    }
	    int64_t n = count;
	    // Drops trailing spaces and nulls, undoing the padding of binary format. Offset still
	    // moves by the full count, so the next field starts after the padding.
	    if (field.cmd == 'A') {
		while (n > 0 && (buffer[offset + n - 1] == ' '
			|| buffer[offset + n - 1] == '\0')) {
		    n--;
		}
	    }
	    if (SetScanVar(interp, objv[arg++],
		    Qor_NewByteArrayObj(buffer + offset, (int) n)) != QOR_OK) {
		return QOR_ERROR;
	    }
	    numSet++;
	    offset += count;
	    break;
	}
	case 'b': case 'B': case 'h': case 'H': {
	    if (arg >= objc) {
		return NotEnoughArgs(interp, "SCAN");
	    }
	    bool bits = field.cmd == 'b' || field.cmd == 'B';
	    int perByte = bits ? 8 : 2;
	    int64_t count = field.count == kAllCount ? remaining * perByte
		    : (field.count == kNoCount ? 1 : field.count);
	    // A field that ends inside a byte uses up the whole byte: "b3" yields three digits and
	    // moves on by one byte.
	    int64_t fieldBytes = (count + perByte - 1) / perByte;
	    if (fieldBytes > remaining) {
		goto done;
	    }
	    static const char hexDigits[] = "0123456789abcdef";
	    std::string text((size_t) count, '0');
	    const unsigned char *src = buffer + offset;
	    for (int64_t i = 0; i < count; i++) {
		unsigned b = src[i / perByte];
		// The shifts mirror those in FormatDigits: the byte 0D read with "b4" gives "1011" again.
		unsigned v;
		switch (field.cmd) {
		case 'b': v = (b >> (i % 8)) & 1; break;
		case 'B': v = (b >> (7 - i % 8)) & 1; break;
		case 'h': v = (b >> (4 * (i % 2))) & 0xF; break;
		default: v = (b >> (4 * (1 - i % 2))) & 0xF; break;
		}
		text[(size_t) i] = hexDigits[v];
	    }
	    if (SetScanVar(interp, objv[arg++],
		    Qor_NewStringObj(text.data(), (int) text.size())) != QOR_OK) {
		return QOR_ERROR;
	    }
	    numSet++;
	    offset += fieldBytes;
	    break;
	}
	case 'x':
	    // Skipping past the end stops at the end and is not an error; fields that need data then
	    // finish the scan.
	    if (field.count == kAllCount || field.count > remaining
		    || (field.count == kNoCount && remaining < 1)) {
		offset = length;
	    } else {
		offset += field.count == kNoCount ? 1 : field.count;
	    }
	    break;
	case 'X': {
	    int64_t count = field.count == kNoCount ? 1 : field.count;
	    if (count == kAllCount || count > offset) {
		offset = 0;
	    } else {
		offset -= count;
	    }
	    break;
	}
	case '@':
	    if (field.count == kNoCount) {
		return MissingAtCount(interp, "SCAN");
	    }
	    // The position is limited to the data, so "@*" and a count that is too large both go to
	    // its end.
	    offset = (field.count == kAllCount || field.count > length)
		    ? length : field.count;
	    break;
	default: {
	    if (!GetNumType(field.cmd, &type)) {
		return BadField(interp, "SCAN", field);
	    }
	    if (arg >= objc) {
		return NotEnoughArgs(interp, "SCAN");
	    }
	    Qor_Obj *valuePtr;
	    // Without a count the variable receives a plain number, with one a list, even when the
	    // count is 1.
	    if (field.count == kNoCount) {
		if (remaining < type.size) {
		    goto done;
		}
		valuePtr = ScanNumber(buffer + offset, type, field.isUnsigned,
			cache);
		offset += type.size;
	    } else {
		// "*" takes as many whole numbers as fit: with seven bytes left, "s*" reads three and
		// leaves one byte.
		int64_t count = field.count == kAllCount
			? remaining / type.size : field.count;
		if (count * type.size > remaining) {
		    goto done;
		}
		// A count of 0, or "*" with too few bytes left for one number, sets the variable to an
		// empty list and the scan goes on.
		valuePtr = Qor_NewListObj(0, nullptr);
		if (count > 0) {
		    // Room for every element at once.
		    std::vector<Qor_Obj *> elems;
		    elems.reserve((size_t) count);
		    for (int64_t i = 0; i < count; i++) {
			elems.push_back(ScanNumber(buffer + offset, type,
				field.isUnsigned, cache));
			offset += type.size;
		    }
		    Qor_SetListObj(valuePtr, (int) count, elems.data());
		}
	    }
	    if (SetScanVar(interp, objv[arg++], valuePtr) != QOR_OK) {
		return QOR_ERROR;
	    }
	    numSet++;
	    break;
	}
	}
    }
  done:
    Qor_SetObjResult(interp, Qor_NewIntObj(numSet));
    return QOR_OK;
}

/*
 * ------------------------------------------------------------------------
 * binary encode and binary decode.
 * ------------------------------------------------------------------------
 */

const char kBase64[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The uuencode alphabet: backquote for 0, then "!" to "_". */
inline char UuChar(unsigned v) {
    // Just the low six bits count, so callers can pass a shifted word unmasked. Zero is written as
    // a backquote because a space could be lost at the end of a line.
    v &= 0x3F;
    return v == 0 ? '`' : (char) (0x20 + v);
}

/* Appends a result of len bytes, growing it in place. */
class TextOut {
public:
    explicit TextOut(int64_t reserve) {
	// The size is a hint to avoid reallocation; one outside the range is ignored and the text
	// grows as needed.
	if (reserve > 0 && reserve < INT32_MAX) {
	    text.reserve((size_t) reserve);
	}
    }
    void Put(char c) { text.push_back(c); }
    void Put(const char *s, size_t n) { text.append(s, n); }
    bool TooBig() const { return text.size() > (size_t) INT32_MAX; }
    std::string text;
};

int ResultTooBig(Qor_Interp *interp) {
    return QorErrorf(interp, "QOR BINARY ENCODE OVERFLOW",
	    "max size for a Qor value exceeded");
}

int EncodeHexCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "data");
	return QOR_ERROR;
    }
    int n;
    const unsigned char *data = Qor_GetByteArrayFromObj(objv[1], &n);
    // Doubled in 64 bits, since 2 * n could overflow an int. Past this test the int arithmetic
    // below is in range.
    if ((int64_t) n * 2 > INT32_MAX) {
	return ResultTooBig(interp);
    }
    static const char hexDigits[] = "0123456789abcdef";
    Qor_Obj *resultPtr = Qor_NewObj();
    // Makes room for two digits per byte in the new value's own string, which the loop fills in
    // place.
    Qor_SetObjLength(resultPtr, 2 * n);
    char *dst = resultPtr->bytes;
    for (int i = 0; i < n; i++) {
	dst[2 * i] = hexDigits[data[i] >> 4];
	dst[2 * i + 1] = hexDigits[data[i] & 0xF];
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}

/* The -maxlen and -wrapchar options; objv[objc - 1] is the data. */
int GetEncodeOptions(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	int *maxLenPtr, std::string *wrapPtr, int minLen, int maxLen) {
    static const char *const options[] = {"-maxlen", "-wrapchar", nullptr};
    // Command name, option pairs and data make an even number of words. This also ensures that
    // objv[i + 1] below is an option's argument and not the data.
    if (objc < 2 || objc % 2 != 0) {
	Qor_WrongNumArgs(interp, 1, objv, "?-maxlen len? ?-wrapchar char? data");
	return QOR_ERROR;
    }
    for (int i = 1; i < objc - 1; i += 2) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	if (index == 0) {
	    if (Qor_GetIntFromObj(interp, objv[i + 1], maxLenPtr) != QOR_OK) {
		return QOR_ERROR;
	    }
	    // The permitted range is the caller's, since the two encoders set different limits. An
	    // option not given leaves the caller's default in place, and a repeated one overrides the
	    // earlier.
	    if (*maxLenPtr < minLen || *maxLenPtr > maxLen) {
		return QorErrorf(interp, "QOR BINARY ENCODE LINE_LENGTH",
			"line length out of range");
	    }
	} else {
	    int n;
	    const char *s = Qor_GetStringFromObj(objv[i + 1], &n);
	    wrapPtr->assign(s, (size_t) n);
	}
    }
    return QOR_OK;
}

int EncodeBase64Cmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    int maxLen = 0;
    std::string wrap = "\n";
    if (GetEncodeOptions(interp, objc, objv, &maxLen, &wrap, 0, INT32_MAX)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    int n;
    const unsigned char *data = Qor_GetByteArrayFromObj(objv[objc - 1], &n);
    // A line length of 0, which is the default, or an empty separator turns wrapping off.
    bool wrapping = maxLen > 0 && !wrap.empty();
    int64_t chars = ((int64_t) n + 2) / 3 * 4;
    int64_t total = chars;
    if (wrapping) {
	// Separators stand between lines and not after the last: 8 characters in lines of 4 need (8 -
	// 1) / 4 = 1, and in lines of 3 they need 2.
	total += (chars - 1) / maxLen * (int64_t) wrap.size();
    }
    if (total > INT32_MAX) {
	return ResultTooBig(interp);
    }
    TextOut out(total);
    int64_t column = 0;
    auto emit = [&](char c) {
	// The break is written when a further character arrives, so output that exactly fills its last
	// line gets no separator after it. Lines may break inside a group of four.
	if (wrapping && column == maxLen) {
	    out.Put(wrap.data(), wrap.size());
	    column = 0;
	}
	out.Put(c);
	column++;
    };
    int i = 0;
    for (; i + 2 < n; i += 3) {
	// Three bytes form one 24-bit word, read as four six-bit indexes from the top: "Man" becomes
	// "TWFu".
	unsigned v = (unsigned) data[i] << 16 | (unsigned) data[i + 1] << 8
		| data[i + 2];
	emit(kBase64[v >> 18]);
	emit(kBase64[(v >> 12) & 0x3F]);
	emit(kBase64[(v >> 6) & 0x3F]);
	emit(kBase64[v & 0x3F]);
    }
    // One or two bytes are left. Missing bits are zero and "=" fills the group: "M" becomes
    // "TQ==", and two bytes end in a single "=".
    if (i < n) {
	unsigned v = (unsigned) data[i] << 16;
	if (i + 1 < n) {
	    v |= (unsigned) data[i + 1] << 8;
	}
	emit(kBase64[v >> 18]);
	emit(kBase64[(v >> 12) & 0x3F]);
	emit(i + 1 < n ? kBase64[(v >> 6) & 0x3F] : '=');
	emit('=');
    }
    Qor_SetObjResult(interp, Qor_NewStringObj(out.text.data(),
	    (int) out.text.size()));
    return QOR_OK;
}

int EncodeUuencodeCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    int maxLen = 61;
    std::string wrap = "\n";
    // Limits of 3 and 85 give 1 to 63 data bytes per line, the range that the single length
    // character can express.
    if (GetEncodeOptions(interp, objc, objv, &maxLen, &wrap, 3, 85)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    int n;
    const unsigned char *data = Qor_GetByteArrayFromObj(objv[objc - 1], &n);
    // Sets aside one character for the length, then counts three bytes for every four characters.
    // The default of 61 gives 180 / 4 = 45 bytes a line.
    int perLine = (maxLen * 3 - 3) / 4;
    int64_t lines = ((int64_t) n + perLine - 1) / perLine;
    // An upper bound, as a short last line is counted in full. By default it allows 1 + 60 + 1 =
    // 62 characters for each line.
    int64_t total = lines * (1 + (perLine + 2) / 3 * 4 + (int64_t) wrap.size());
    if (total > INT32_MAX) {
	return ResultTooBig(interp);
    }
    TextOut out(total);
    for (int start = 0; start < n; start += perLine) {
	int lineBytes = n - start < perLine ? n - start : perLine;
	// The length counts data bytes, not characters, so the decoder knows how much of the last
	// group is filling. "Cat" is encoded as "#0V%T", where "#" stands for 3.
	out.Put(UuChar((unsigned) lineBytes));
	for (int i = 0; i < lineBytes; i += 3) {
	    unsigned v = 0;
	    for (int k = 0; k < 3; k++) {
		v <<= 8;
		// Bytes beyond the line's data are taken as zero, so a last group still has four
		// characters.
		if (i + k < lineBytes) {
		    v |= data[start + i + k];
		}
	    }
	    out.Put(UuChar(v >> 18));
	    out.Put(UuChar(v >> 12));
	    out.Put(UuChar(v >> 6));
	    out.Put(UuChar(v));
	}
	// Each line is followed by the separator, the last one included, unlike in the base64 encoder.
	out.Put(wrap.data(), wrap.size());
    }
    Qor_SetObjResult(interp, Qor_NewStringObj(out.text.data(),
	    (int) out.text.size()));
    return QOR_OK;
}

/* Parses ?-strict? data; the data value is objv[objc - 1]. */
int GetDecodeOptions(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	bool *strictPtr) {
    static const char *const options[] = {"-strict", nullptr};
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?options? data");
	return QOR_ERROR;
    }
    *strictPtr = false;
    // Every word before the data has to be this option; repeating it has no further effect.
    for (int i = 1; i < objc - 1; i++) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	*strictPtr = true;
    }
    return QOR_OK;
}

/* The data's characters, for the decoders (which report positions). */
struct CharText {
    explicit CharText(Qor_Obj *objPtr) {
	// The indexes used on chars are character positions, not byte offsets in the UTF-8 string, and
	// they go into error messages as they are.
	chars = Qor_GetUnicodeFromObj(objPtr, &count);
    }
    Qor_UniChar *chars;
    int count;
};

inline bool IsDecodeSpace(Qor_UniChar ch) {
    // For ASCII this is the space and the codes from tab to carriage return; wider characters are
    // left to the library's test.
    return ch < 0x80 ? (ch == ' ' || (ch >= '\t' && ch <= '\r'))
	    : Qor_UniCharIsSpace(ch) != 0;
}

int InvalidChar(Qor_Interp *interp, const char *what, Qor_UniChar ch,
	int position) {
    char utf[QOR_UTF_MAX + 1];
    int n = Qor_UniCharToUtf(ch, utf);
    utf[n] = '\0';
    return QorErrorf(interp, "QOR BINARY DECODE INVALID",
	    "invalid %s \"%s\" at position %d", what, utf, position);
}

int DecodeHexCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    bool strict;
    if (GetDecodeOptions(interp, objc, objv, &strict) != QOR_OK) {
	return QOR_ERROR;
    }
    // Copy the characters: an error message may need them after a shimmer.
    Qor_Obj *dataPtr = objv[objc - 1];
    // Keeps the value alive while the loop reads its characters.
    ObjRef hold(dataPtr);
    CharText text(dataPtr);
    std::string out;
    out.reserve((size_t) text.count / 2 + 1);
    int nibbles = 0;
    unsigned value = 0;
    for (int i = 0; i < text.count; i++) {
	Qor_UniChar ch = text.chars[i];
	int v = ch < 0x80 ? HexValue(ch) : -1;
	if (v < 0) {
	    // Unless strict, white space is skipped even between the two digits of a byte, as the
	    // half-built value is kept across it.
	    if (!strict && IsDecodeSpace(ch)) {
		continue;
	    }
	    return InvalidChar(interp, "hexadecimal digit", ch, i);
	}
	value = (value << 4) | (unsigned) v;
	if (++nibbles == 2) {
	    out.push_back((char) value);
	    nibbles = 0;
	    value = 0;
	}
    }
    if (nibbles == 1) {
	// A last digit without a partner becomes the high half of a byte: "abc" decodes to AB C0.
	out.push_back((char) (value << 4));
    }
    Qor_SetObjResult(interp, Qor_NewByteArrayObj(
	    reinterpret_cast<const unsigned char *>(out.data()), (int) out.size()));
    return QOR_OK;
}

int Base64Value(Qor_UniChar ch) {
    if (ch >= 'A' && ch <= 'Z') {
	return ch - 'A';
    }
    if (ch >= 'a' && ch <= 'z') {
	return ch - 'a' + 26;
    }
    if (ch >= '0' && ch <= '9') {
	return ch - '0' + 52;
    }
    if (ch == '+') {
	return 62;
    }
    if (ch == '/') {
	return 63;
    }
    return -1;
}

int DecodeBase64Cmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    bool strict;
    if (GetDecodeOptions(interp, objc, objv, &strict) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *dataPtr = objv[objc - 1];
    ObjRef hold(dataPtr);
    CharText text(dataPtr);
    std::string out;
    out.reserve((size_t) text.count / 4 * 3 + 3);
    unsigned value = 0;
    // Goes back to 0 after each full group, so at the end it tells how many characters the partial
    // one has.
    int have = 0;		/* characters of the current group */
    int pad = 0;		/* "=" seen: the data has ended */
    for (int i = 0; i < text.count; i++) {
	Qor_UniChar ch = text.chars[i];
	if (!strict && IsDecodeSpace(ch)) {
	    continue;
	}
	// After two characters up to two "=" are accepted, after three just one. At the start of a
	// group or after a single character "=" is an error.
	if (ch == '=') {
	    // Padding completes a group of two or three characters.
	    if ((pad == 0 && have < 2) || have + pad >= 4) {
		return InvalidChar(interp, "base64 character", ch, i);
	    }
	    pad++;
	    continue;
	}
	int v = Base64Value(ch);
	// Nothing but more padding, or white space unless strict, may follow the first "=".
	if (v < 0 || pad > 0) {
	    return InvalidChar(interp, "base64 character", ch, i);
	}
	value = (value << 6) | (unsigned) v;
	// Four characters make 24 bits, that is three whole bytes.
	if (++have == 4) {
	    out.push_back((char) (value >> 16));
	    out.push_back((char) (value >> 8));
	    out.push_back((char) value);
	    have = 0;
	    value = 0;
	}
    }
    // A partial last group (with or without its padding) holds whole bytes.
    if (have >= 2) {
	// Shifts the bits up to where a full group would have them, so the same byte shifts apply.
	// "TQ" gives the value 1232, and moved up by 12 bits its top byte is 4D, the letter "M".
	value <<= 6 * (4 - have);
	out.push_back((char) (value >> 16));
	if (have == 3) {
	    out.push_back((char) (value >> 8));
	}
    }
    Qor_SetObjResult(interp, Qor_NewByteArrayObj(
	    reinterpret_cast<const unsigned char *>(out.data()), (int) out.size()));
    return QOR_OK;
}

/* The value of a uuencode character; space counts as 0 too. */
inline int UuValue(Qor_UniChar ch) {
    if (ch == '`') {
	return 0;
    }
    if (ch >= 0x20 && ch <= 0x5F) {
	return ch - 0x20;
    }
    return -1;
}

int DecodeUuencodeCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]) {
    bool strict;
    if (GetDecodeOptions(interp, objc, objv, &strict) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *dataPtr = objv[objc - 1];
    ObjRef hold(dataPtr);
    CharText text(dataPtr);
    std::string out;
    out.reserve((size_t) text.count / 4 * 3 + 3);
    int i = 0;
    // Skips what may stand between characters: between lines the line
    // ends, and unless strict other white space (within a line too).
    auto isLineEnd = [](Qor_UniChar ch) { return ch == '\n' || ch == '\r'; };
    auto skip = [&](bool betweenLines) {
	while (i < text.count) {
	    Qor_UniChar ch = text.chars[i];
	    // A space is not skipped, even when not strict, because it is a digit of value 0. A line
	    // end inside a line stops the skipping, so the caller can notice that the line is short.
	    if (isLineEnd(ch) ? betweenLines
		    : (!strict && ch != ' ' && IsDecodeSpace(ch))) {
		i++;
	    } else {
		break;
	    }
	}
    };
    while (true) {
	skip(true);
	if (i >= text.count) {
	    break;
	}
	// The first character tells how many bytes the line holds. A space or backquote means 0, so
	// such a line adds nothing, and decoding goes on after it.
	int lineLen = UuValue(text.chars[i]);
	if (lineLen < 0) {
	    return InvalidChar(interp, "uuencode character", text.chars[i], i);
	}
	i++;
	// Data comes in groups of four characters for three bytes, so a length of 4 needs two groups.
	int groups = (lineLen + 2) / 3;
	int produced = 0;
	for (int g = 0; g < groups; g++) {
	    unsigned value = 0;
	    for (int k = 0; k < 4; k++) {
		skip(false);
		if (i >= text.count || isLineEnd(text.chars[i])) {
		    return QorErrorf(interp, "QOR BINARY DECODE SHORT",
			    "short uuencode data");
		}
		int v = UuValue(text.chars[i]);
		if (v < 0) {
		    return InvalidChar(interp, "uuencode character",
			    text.chars[i], i);
		}
		value = (value << 6) | (unsigned) v;
		i++;
	    }
	    // Takes bytes from the top of the word until the line's length is reached, which drops the
	    // filling: with length 4 the second group adds one byte.
	    for (int k = 2; k >= 0 && produced < lineLen; k--, produced++) {
		out.push_back((char) (value >> (8 * k)));
	    }
	}
	// Whatever else the line holds up to its end must be padding.
	skip(false);
	while (i < text.count && !isLineEnd(text.chars[i])) {
	    // Strict decoding accepts nothing after the last group. Otherwise further uuencode
	    // characters are skipped, but a character outside the alphabet is still an error.
	    if (strict || UuValue(text.chars[i]) < 0) {
		return InvalidChar(interp, "uuencode character", text.chars[i], i);
	    }
	    i++;
	}
    }
    Qor_SetObjResult(interp, Qor_NewByteArrayObj(
	    reinterpret_cast<const unsigned char *>(out.data()), (int) out.size()));
    return QOR_OK;
}

// Subcommands with a procedure are served directly. The two without one are themselves ensembles,
// built from encodeMap and decodeMap.
const EnsembleMapEntry binaryMap[] = {
    {"decode",	nullptr,	nullptr, nullptr, nullptr, 0},
    {"encode",	nullptr,	nullptr, nullptr, nullptr, 0},
    {"format",	BinaryFormatCmd, nullptr, nullptr, nullptr, 0},
    {"scan",	BinaryScanCmd,	nullptr, nullptr, nullptr, 0},
    {nullptr,	nullptr,	nullptr, nullptr, nullptr, 0},
};

const EnsembleMapEntry encodeMap[] = {
    {"base64",	EncodeBase64Cmd, nullptr, nullptr, nullptr, 0},
    {"hex",	EncodeHexCmd,	nullptr, nullptr, nullptr, 0},
    {"uuencode", EncodeUuencodeCmd, nullptr, nullptr, nullptr, 0},
    {nullptr,	nullptr,	nullptr, nullptr, nullptr, 0},
};

const EnsembleMapEntry decodeMap[] = {
    {"base64",	DecodeBase64Cmd, nullptr, nullptr, nullptr, 0},
    {"hex",	DecodeHexCmd,	nullptr, nullptr, nullptr, 0},
    {"uuencode", DecodeUuencodeCmd, nullptr, nullptr, nullptr, 0},
    {nullptr,	nullptr,	nullptr, nullptr, nullptr, 0},
};

}  // namespace

// The outer ensemble is created first because the inner two are registered under names that it
// sets aside.
void
QorInitBinaryCmd(Qor_Interp *interp)
{
    // The outer ensemble maps encode and decode to the inner ensembles,
    // which take the implementation names it reserves.
    (void) QorMakeEnsemble(interp, "binary", binaryMap);
    (void) QorMakeEnsemble(interp, "binary encode", encodeMap);
    (void) QorMakeEnsemble(interp, "binary decode", decodeMap);
}
