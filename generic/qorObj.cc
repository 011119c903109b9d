/*
 * qorObj.cc --
 *
 *	Value records: allocation, reference counting, iterative freeing,
 *	string regeneration, the process-wide type registry, the integer,
 *	big-integer, double, boolean and command-name forms, and the
 *	per-thread continuation-line table. Strings, lists and the number
 *	scanner live in their own modules.
 */

#define QOR_NO_INLINE_REFCOUNT 1
#define QOR_NO_INLINE_NEWOBJ 1
#include "qorAlloc.h"
#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorList.h"
#include "qorDict.h"
#include "qorStr.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <pthread.h>

/*
 * Descriptors of modules still to come that the registry names. Weak, so
 * the registry skips those whose module is not linked in yet.
 */
extern const Qor_ObjType qorByteArrayType __attribute__((weak, visibility("hidden")));
extern const Qor_ObjType qorDictType __attribute__((weak, visibility("hidden")));
extern const Qor_ObjType qorByteCodeType __attribute__((weak, visibility("hidden")));
extern const Qor_ObjType qorArraySearchType __attribute__((weak, visibility("hidden")));
extern const Qor_ObjType qorRegexpType __attribute__((weak, visibility("hidden")));
extern const Qor_ObjType qorProcBodyType __attribute__((weak, visibility("hidden")));

namespace {

/* Per-thread state of this module; zero-initialised, so no TLS guard. */
struct ObjThreadState {
    // Nonzero while FreeObjSlow is running a type's free procedure on this thread. Frees that
    // arrive in that state are queued on pendingFree instead of nesting.
    int freeDepth;
    Qor_Obj *pendingFree;	/* linked through the values' bytes */
    Qor_HashTable *lineTable;	/* continuation lines, created on use */
    // Its digits are borrowed from the value last unpacked into it, so it must not be passed to
    // mp_clear, and the next bignum read through QorGetNumberFromObj on this thread overwrites it.
    mp_int scratch;		/* unpacked bignum of QorGetNumberFromObj */
    // Starts at 0 in each new thread, and QorSetPrecision keeps it within 0 to 17.
    int precision;
};
/* Initial-exec: the freeing path reads this on every value freed. */
thread_local ObjThreadState tsd __attribute__((tls_model("initial-exec")));

/* ---------------------------------------------------------------------
 * Type registry.
 */

std::mutex registryMutex;
// Maps a type name to its descriptor pointer. It is guarded by registryMutex and holds an
// initialised table only while registryReady is true.
Qor_HashTable registry;
// Written only under registryMutex. It is atomic so that QorInitObjSubsystem can test it without
// taking the lock.
std::atomic<bool> registryReady{false};

// The caller holds registryMutex. A name already present keeps its entry and gets the new
// descriptor, so the last registration wins.
void RegisterLocked(const Qor_ObjType *typePtr)
{
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(&registry, typePtr->name, &isNew);
    Qor_SetHashValue(hPtr, const_cast<Qor_ObjType *>(typePtr));
}

// The caller holds registryMutex, which is why a relaxed load is enough here. After
// QorFinalizeObjects has cleared the flag, the next call rebuilds the table from the built-in list
// alone, so types added through Qor_RegisterObjType have to be registered again.
void InitRegistryLocked()
{
    if (registryReady.load(std::memory_order_relaxed)) {
	return;
    }
    /* The registry order; a null entry's module is not linked in. */
    const Qor_ObjType *const builtins[] = {
	&qorByteArrayType, &qorDoubleType, &qorEndOffsetType, &qorIntType,
	&qorStringType, &qorListType, &qorDictType, &qorByteCodeType,
	&qorArraySearchType, &qorCmdNameType, &qorRegexpType,
	&qorProcBodyType, &qorBooleanType, &qorWideIntType,
    };
    // Stops the build when the list changes length, so that adding or dropping a built-in type is
    // a deliberate act.
    static_assert(sizeof(builtins) / sizeof(builtins[0]) == 14);
    Qor_InitHashTable(&registry, QOR_STRING_KEYS);
    for (const Qor_ObjType *typePtr : builtins) {
	if (typePtr != nullptr) {
	    RegisterLocked(typePtr);
	}
    }
    // Set last, with release order, so that a thread that sees true through the acquire load in
    // QorInitObjSubsystem also sees the filled table.
    registryReady.store(true, std::memory_order_release);
}

/* Every registry entry point calls this, so no explicit start-up is needed. */
inline std::unique_lock<std::mutex> LockRegistry()
{
    std::unique_lock<std::mutex> lock(registryMutex);
    InitRegistryLocked();
    // The mutex stays held for as long as the returned object lives, so callers must bind it to a
    // named variable; a discarded temporary would unlock at once.
    return lock;
}

/* ---------------------------------------------------------------------
 * Continuation-line table.
 */

pthread_key_t lineKey;
pthread_once_t lineKeyOnce = PTHREAD_ONCE_INIT;

// Runs as the thread-key destructor when a thread that created a table exits. The offset blocks
// are owned by the table and freed here; the keys are only addresses of values and are never
// followed.
void FreeLineTable(void *data)
{
    Qor_HashTable *tablePtr = static_cast<Qor_HashTable *>(data);
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(tablePtr, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	Qor_Free(Qor_GetHashValue(hPtr));
    }
    Qor_DeleteHashTable(tablePtr);
    Qor_Free(tablePtr);
    // Values may still be freed on this thread by later exit handlers. Clearing both the pointer
    // and the flag keeps ForgetContinuations from searching the table that was just released.
    if (tsd.lineTable == tablePtr) {
	tsd.lineTable = nullptr;
	qorObjFreeList.valueTables = false;
    }
}

void MakeLineKey()
{
    if (pthread_key_create(&lineKey, FreeLineTable) != 0) {
	Qor_Panic("unable to create the continuation-line key");
    }
}

// The table is reachable in two ways: tsd gives quick access, while the pthread key exists so that
// FreeLineTable runs at thread exit. The key is made once per process, the table once per thread.
Qor_HashTable *LineTable()
{
    if (tsd.lineTable == nullptr) {
	pthread_once(&lineKeyOnce, MakeLineKey);
	Qor_HashTable *tablePtr =
		static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
	// Keys are the values' addresses, not their contents. An entry therefore has to go before its
	// value's memory is reused.
	Qor_InitHashTable(tablePtr, QOR_ONE_WORD_KEYS);
	pthread_setspecific(lineKey, tablePtr);
	tsd.lineTable = tablePtr;
    }
    return tsd.lineTable;
}

// Must run before a value's record goes back to the free list. Otherwise a new value given the
// same address would inherit the old one's line offsets. The flag is raised only after LineTable
// has created the table, so tablePtr is not null past the first test.
void ForgetContinuations(Qor_Obj *objPtr)
{
    if (!qorObjFreeList.valueTables) {
	return;
    }
    Qor_HashTable *tablePtr = tsd.lineTable;
    Qor_HashEntry *hPtr = Qor_FindHashEntry(tablePtr, objPtr);
    if (hPtr != nullptr) {
	Qor_Free(Qor_GetHashValue(hPtr));
	Qor_DeleteHashEntry(hPtr);
	// Once the last entry is gone the flag drops, and QorFreeObj can use its short path again.
	qorObjFreeList.valueTables = tablePtr->numEntries != 0;
    }
}

/* ---------------------------------------------------------------------
 * Error helpers. Messages are built as values so that string forms with
 * NUL bytes are quoted whole.
 */

int Overflow(Qor_Interp *interp)
{
    return QorErrorf(interp,
	    "ARITH IOVERFLOW {integer value too large to represent}",
	    "integer value too large to represent");
}

// With a null interp only the status is returned and no message is built. Otherwise the value's
// string form is generated if it has none, as happens for a double that was computed.
int ExpectedInteger(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    Qor_Obj *msgPtr = Qor_NewStringObj("expected integer but got \"", -1);
    Qor_AppendToObj(msgPtr, bytes, length);
    Qor_AppendToObj(msgPtr, "\"", 1);
    Qor_SetObjResult(interp, msgPtr);
    Qor_SetObjErrorCode(interp, Qor_NewStringObj("QOR VALUE INTEGER", -1));
    return QOR_ERROR;
}

inline bool IsIntegerType(const Qor_ObjType *typePtr)
{
    return typePtr == &qorIntType || typePtr == &qorWideIntType
	    || typePtr == &qorBignumType;
}

/* Parses the string as an integer; on success the value has an integer form. */
int ParseInteger(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (QorParseNumber(interp, objPtr, "integer", nullptr, -1, nullptr,
	    QOR_PARSE_INTEGER_ONLY) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!IsIntegerType(objPtr->typePtr)) {
	/* The scanner promised an integer form; never loop on a broken one. */
	return ExpectedInteger(interp, objPtr);
    }
    return QOR_OK;
}

// Counts of 0 and 1 both pass, because a value that was just created has a count of 0 until
// somebody holds it.
void PanicIfShared(Qor_Obj *objPtr, const char *op)
{
    if (objPtr->refCount > 1) {
	Qor_Panic("%s called with shared object", op);
    }
}

/* Copies decimal text into a fresh string form. */
void SetStringFromBuffer(Qor_Obj *objPtr, const char *buf, size_t len)
{
    // The old pointer is overwritten without being freed, so the value must have no string form on
    // entry. The extra byte is for the terminator that Qor_GetString checks.
    objPtr->bytes = static_cast<char *>(Qor_Alloc((unsigned) len + 1));
    std::memcpy(objPtr->bytes, buf, len);
    objPtr->bytes[len] = '\0';
    objPtr->length = (int32_t) len;
}

/* ---------------------------------------------------------------------
 * "int", "wideInt".
 */

void UpdateStringOfInt(Qor_Obj *objPtr)
{
    // The longest 32-bit text, "-2147483648", has 11 characters. std::to_chars writes no
    // terminator, so the length comes from res.ptr and SetStringFromBuffer adds the NUL.
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof(buf), objPtr->internalRep.longValue);
    SetStringFromBuffer(objPtr, buf, (size_t) (res.ptr - buf));
}

void UpdateStringOfWideInt(Qor_Obj *objPtr)
{
    // The longest 64-bit text, "-9223372036854775808", has 20 characters.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), objPtr->internalRep.wideValue);
    SetStringFromBuffer(objPtr, buf, (size_t) (res.ptr - buf));
}

// The number itself is discarded: the conversion is a side effect of the getter, which parses the
// string and leaves an integer form behind. Success does not promise "int", since the getter also
// accepts a "wideInt" such as 3000000000.
int SetIntFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    long value;
    return Qor_GetLongFromObj(interp, objPtr, &value);
}

// Works like SetIntFromAny, by way of the 64-bit getter, and may equally leave the value as "int"
// when the number is small.
int SetWideIntFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Qor_WideInt value;
    return Qor_GetWideIntFromObj(interp, objPtr, &value);
}

/* Installs a normalised 64-bit integer; the caller has dropped the old form. */
inline void InstallWide(Qor_Obj *objPtr, Qor_WideInt w)
{
    // Everything that fits 32 bits is stored as "int": 2147483647 becomes "int" and 2147483648
    // becomes "wideInt". Equal numbers installed here thus always get the same form.
    if (w >= INT32_MIN && w <= INT32_MAX) {
	objPtr->internalRep.longValue = (int32_t) w;
	objPtr->typePtr = &qorIntType;
    } else {
	objPtr->internalRep.wideValue = w;
	objPtr->typePtr = &qorWideIntType;
    }
}

// Drops both forms, so the caller must install a new internal form straight away; a value with
// neither a string nor a type makes Qor_GetString panic.
inline void ResetForSet(Qor_Obj *objPtr)
{
    QorFreeIntRep(objPtr);
    Qor_InvalidateStringRep(objPtr);
}

/* ---------------------------------------------------------------------
 * "bignum": the packed form described with QorSetBignumIntRep.
 */

constexpr uintptr_t kUnpacked = ~(uintptr_t) 0;

// The result borrows the digits from the value: only the header fields are copied. Callers must
// not clear or modify it unless they are also ending the value's ownership, as FreeBignum and the
// taking path of GetBignum do.
void UnpackBignum(const Qor_Obj *objPtr, mp_int *bigPtr)
{
    // Bits 0 to 14 hold used, bits 15 to 29 alloc, and bit 30 the sign. A negative number with
    // used 2 and alloc 32 is 2 + 1048576 + 1073741824 = 1074790402. A packed word never goes
    // beyond bit 30, so the all-ones marker cannot be mistaken for one.
    uintptr_t packed = (uintptr_t) objPtr->internalRep.twoPtrValue.secondPtr;
    if (packed == kUnpacked) {
	*bigPtr = *static_cast<const mp_int *>(objPtr->internalRep.twoPtrValue.firstPtr);
    } else {
	bigPtr->dp = static_cast<mp_digit *>(objPtr->internalRep.twoPtrValue.firstPtr);
	bigPtr->used = (int) (packed & 0x7FFF);
	bigPtr->alloc = (int) ((packed >> 15) & 0x7FFF);
	bigPtr->sign = (packed >> 30) & 1 ? MP_NEG : MP_ZPOS;
    }
}

// Takes over the digits of bigPtr. The caller must already have released the value's previous
// internal form, because it is overwritten here.
void PackBignum(Qor_Obj *objPtr, mp_int *bigPtr)
{
    if (bigPtr->used < 0x8000) {
	if (bigPtr->alloc > 0x7FFF) {
	    // A number may have few digits in use but a large allocation left from earlier growth.
	    // Trimming the spare room lets it use the packed word after all.
	    if (mp_shrink(bigPtr) != MP_OKAY) {
		/* Left as it is: the record is then stored unpacked. */
	    }
	}
    }
    if (bigPtr->used < 0x8000 && bigPtr->alloc <= 0x7FFF) {
	objPtr->internalRep.twoPtrValue.firstPtr = bigPtr->dp;
	objPtr->internalRep.twoPtrValue.secondPtr = (void *) ((uintptr_t) bigPtr->used
		| ((uintptr_t) bigPtr->alloc << 15)
		| ((uintptr_t) (bigPtr->sign == MP_NEG) << 30));
    } else {
	// Counts that do not fit 15 bits need a header of their own on the heap. It is a second
	// allocation, which FreeBignum and GetBignum must release apart from the digits.
	mp_int *copyPtr = static_cast<mp_int *>(Qor_Alloc(sizeof(mp_int)));
	*copyPtr = *bigPtr;
	objPtr->internalRep.twoPtrValue.firstPtr = copyPtr;
	objPtr->internalRep.twoPtrValue.secondPtr = (void *) kUnpacked;
    }
    objPtr->typePtr = &qorBignumType;
    /* The digits now belong to the value. */
    bigPtr->dp = nullptr;
    // With a null dp and zero counts, a later mp_clear by the caller has nothing to release, so
    // the digits are not freed twice.
    bigPtr->used = bigPtr->alloc = 0;
    bigPtr->sign = MP_ZPOS;
}

// The header is copied to a local first, so the digits can be cleared before the heap header, if
// there is one, is freed.
void FreeBignum(Qor_Obj *objPtr)
{
    mp_int big;
    UnpackBignum(objPtr, &big);
    mp_clear(&big);
    if ((uintptr_t) objPtr->internalRep.twoPtrValue.secondPtr == kUnpacked) {
	Qor_Free(objPtr->internalRep.twoPtrValue.firstPtr);
    }
}

// Copies the digits in full. Each value has to own its digits alone, because FreeBignum clears
// them and GetBignum may hand them away without looking for other users.
void DupBignum(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    mp_int src, copy;
    UnpackBignum(srcPtr, &src);
    if (mp_init_copy(&copy, &src) != MP_OKAY) {
	Qor_Panic("initialization failure in DupBignum");
    }
    PackBignum(dupPtr, &copy);
}

void UpdateStringOfBignum(Qor_Obj *objPtr)
{
    mp_int big;
    UnpackBignum(objPtr, &big);
    // This size has to include the terminator: the buffer gets exactly that many bytes, and
    // Qor_GetString then expects a NUL at bytes[length].
    size_t size = QorBignumDecimalSize(&big);
    // The length field holds 32 bits, so a longer text could not be described by the value.
    if (size > (size_t) INT32_MAX) {
	Qor_Panic("UpdateStringOfBignum: string length limit exceeded");
    }
    char *buf = static_cast<char *>(Qor_Alloc((unsigned) size));
    objPtr->length = (int32_t) QorBignumToDecimal(&big, buf);
    objPtr->bytes = buf;
}

/* Magnitude of a big integer when it fits in 64 bits. */
bool BignumMagnitude(const mp_int *bigPtr, uint64_t *magPtr, size_t maxBytes)
{
    // The size is that of the magnitude in bytes, so 255 needs 1 and 256 needs 2. The sign is
    // ignored and left to the caller. maxBytes must not exceed 8, since only 64 bits are read out.
    if (mp_ubin_size(bigPtr) > maxBytes) {
	return false;
    }
    *magPtr = mp_get_mag_u64(bigPtr);
    return true;
}

/* Installs the smallest form holding the big integer, consuming it. */
void InstallBignum(Qor_Obj *objPtr, mp_int *bigPtr)
{
    // Tries "int", then "wideInt", and packs only what fits neither. With 60-bit digits, for
    // example, the bound below is (64 + 59) / 60 = 2, so a number of three digits skips the byte
    // count altogether.
    uint64_t mag;
    bool neg = bigPtr->sign == MP_NEG;
    /* Counting bits is slow in the library: most big results are plainly
       longer than 64 bits. */
    if (bigPtr->used <= (64 + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT
	    && BignumMagnitude(bigPtr, &mag, 8)) {
	// The negative side reaches one further than the positive: a magnitude of 2147483648 fits as
	// -2147483648 but not as +2147483648. A magnitude of zero also ends here, so zero is never
	// stored as a bignum by this function.
	if (mag <= (neg ? (uint64_t) 1 << 31 : (uint64_t) INT32_MAX)) {
	    // The negation is done unsigned, where it wraps by definition. For a magnitude of
	    // 0x80000000 it gives 0x80000000 again, which converts to INT32_MIN; negating a signed
	    // value would overflow.
	    objPtr->internalRep.longValue = (int32_t) (neg ? 0u - (uint32_t) mag
		    : (uint32_t) mag);
	    objPtr->typePtr = &qorIntType;
	    // The number now lives in the value itself, so the digits are released here. On the
	    // packing path they change owner instead; either way the caller has nothing left to free.
	    mp_clear(bigPtr);
	    return;
	}
	if (mag <= (neg ? (uint64_t) 1 << 63 : (uint64_t) INT64_MAX)) {
	    objPtr->internalRep.wideValue = (Qor_WideInt) (neg ? 0u - mag : mag);
	    objPtr->typePtr = &qorWideIntType;
	    mp_clear(bigPtr);
	    return;
	}
    }
    PackBignum(objPtr, bigPtr);
}

// Reads any integer form into bigPtr, which it initialises itself and which the caller must clear
// after success. A value of another type is parsed in the first pass and read in the second; the
// limit of two passes means a string is parsed at most once.
int GetBignum(Qor_Interp *interp, Qor_Obj *objPtr, mp_int *bigPtr, bool take)
{
    for (int pass = 0; pass < 2; pass++) {
	const Qor_ObjType *typePtr = objPtr->typePtr;
	if (typePtr == &qorBignumType) {
	    // Digits can be moved out only when nobody else holds the value. A shared value falls
	    // through to the copy below even if take was asked for.
	    if (take && objPtr->refCount <= 1) {
		UnpackBignum(objPtr, bigPtr);
		// FreeBignum will not run for this value any more once its type is cleared, so a heap
		// header has to be freed here. The digits stay alive, now owned by bigPtr.
		if ((uintptr_t) objPtr->internalRep.twoPtrValue.secondPtr == kUnpacked) {
		    Qor_Free(objPtr->internalRep.twoPtrValue.firstPtr);
		}
		objPtr->typePtr = nullptr;
		// A value without type and string would make Qor_GetString panic, so one that had no
		// string turns into the empty value. An existing string is kept and can be parsed again.
		if (objPtr->bytes == nullptr) {
		    objPtr->bytes = qorEmptyStringRep;
		    objPtr->length = 0;
		}
		return QOR_OK;
	    }
	    mp_int src;
	    UnpackBignum(objPtr, &src);
	    if (mp_init_copy(bigPtr, &src) != MP_OKAY) {
		Qor_Panic("initialization failure in DupBignum");
	    }
	    return QOR_OK;
	}
	if (typePtr == &qorIntType || typePtr == &qorWideIntType) {
	    Qor_WideInt w = typePtr == &qorIntType ? objPtr->internalRep.longValue
		    : objPtr->internalRep.wideValue;
	    if (mp_init_i64(bigPtr, w) != MP_OKAY) {
		Qor_Panic("initialization failure in DupBignum");
	    }
	    return QOR_OK;
	}
	// Doubles are refused outright, even whole ones such as 3.0; there is no silent truncation.
	if (typePtr == &qorDoubleType) {
	    return ExpectedInteger(interp, objPtr);
	}
	if (pass == 0 && ParseInteger(interp, objPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return ExpectedInteger(interp, objPtr);
}

/* ---------------------------------------------------------------------
 * "double".
 */

void UpdateStringOfDouble(Qor_Obj *objPtr)
{
    char buf[QOR_DOUBLE_SPACE];
    // The text depends on the thread's precision at the moment it is generated. A string form made
    // earlier is kept when the precision changes.
    QorFormatDouble(objPtr->internalRep.doubleValue, tsd.precision, buf);
    SetStringFromBuffer(objPtr, buf, std::strlen(buf));
}

// The parse is not restricted to doubles, so the value may end up in an integer form;
// Qor_GetDoubleFromObj therefore goes on to check every numeric type.
int SetDoubleFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    return QorParseNumber(interp, objPtr, "floating-point number", nullptr, -1,
	    nullptr, 0);
}

/* Copies string and internal form; dupPtr has no string and no type. */
void CopyInto(Qor_Obj *dupPtr, Qor_Obj *srcPtr)
{
    // A missing string stays missing, so copying a number does not force its text to be generated.
    if (srcPtr->bytes == nullptr) {
	dupPtr->bytes = nullptr;
	dupPtr->length = 0;
    } else {
	QorInitStringRep(dupPtr, srcPtr->bytes, srcPtr->length);
    }
    const Qor_ObjType *typePtr = srcPtr->typePtr;
    if (typePtr != nullptr) {
	// A duplication procedure has to set the type itself, as DupBignum and DupCmdNameInternalRep
	// do. Types without one hold nothing outside the record, so a plain copy of the internal form
	// is enough.
	if (typePtr->dupIntRepProc != nullptr) {
	    typePtr->dupIntRepProc(srcPtr, dupPtr);
	} else {
	    dupPtr->internalRep = srcPtr->internalRep;
	    dupPtr->typePtr = typePtr;
	}
    }
}

/* ---------------------------------------------------------------------
 * Booleans.
 */

/*
 * Recognises a boolean word or "0"/"1" in the string form; on success the
 * value gets the truth value as its internal form, string untouched.
 */
bool ParseBoolean(Qor_Obj *objPtr)
{
    int length;
    const char *str = Qor_GetStringFromObj(objPtr, &length);
    // The longest word, "false", has 5 characters. This test also keeps the later writes inside
    // lower.
    if (length == 0 || length > 5) {
	return false;
    }
    int value;
    const Qor_ObjType *newType = &qorBooleanStringType;
    if (str[0] == '0' || str[0] == '1') {
	// Only the single characters "0" and "1" count here. Text such as "10" is turned down, and
	// Qor_GetBooleanFromObj then hands it to the number scanner.
	if (length != 1) {
	    return false;
	}
	value = str[0] - '0';
	newType = &qorIntType;
    } else {
	char lower[5];
	for (int i = 0; i < length; i++) {
	    char c = str[i];
	    if (c >= 'A' && c <= 'Z') {
		c = (char) (c - 'A' + 'a');
	    }
	    // These are just the letters that occur in the accepted words, so most other text is
	    // rejected at its first foreign character.
	    switch (c) {
	    case 'a': case 'e': case 'f': case 'l': case 'n': case 'o':
	    case 'r': case 's': case 't': case 'u': case 'y':
		lower[i] = c;
		break;
	    default:
		return false;
	    }
	}
	const char *word;
	// The first letter selects the only word the text could be, and the comparison further down
	// decides whether it really is a prefix of it.
	switch (lower[0]) {
	case 'f': word = "false"; value = 0; break;
	case 'n': word = "no"; value = 0; break;
	case 't': word = "true"; value = 1; break;
	case 'y': word = "yes"; value = 1; break;
	case 'o':
	    // A lone "o" could begin either "on" or "off", so it is refused. The other words may be
	    // shortened to a single letter.
	    if (length < 2) {
		return false;
	    }
	    if (lower[1] == 'n') {
		word = "on"; value = 1;
	    } else {
		word = "off"; value = 0;
	    }
	    break;
	default:
	    return false;
	}
	// Any prefix is accepted: "tr" gives 1 and "of" gives 0. The length test comes first, which
	// rejects "yess" (4 against 3) and keeps memcmp from reading past the end of the word.
	if ((size_t) length > std::strlen(word)
		|| std::memcmp(lower, word, (size_t) length) != 0) {
	    return false;
	}
    }
    // The old internal form is dropped only now that the text is known to match; a failed attempt
    // leaves it in place for the caller.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.longValue = value;
    objPtr->typePtr = newType;
    return true;
}

int BadBoolean(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    int length;
    const char *str = Qor_GetStringFromObj(objPtr, &length);
    Qor_Obj *msgPtr = Qor_NewStringObj("expected boolean value but got \"", -1);
    Qor_AppendLimitedToObj(msgPtr, str, length, 50, nullptr);
    Qor_AppendToObj(msgPtr, "\"", 1);
    Qor_SetObjResult(interp, msgPtr);
    Qor_SetObjErrorCode(interp, Qor_NewStringObj("QOR VALUE BOOLEAN", -1));
    return QOR_ERROR;
}

// Stricter than Qor_GetBooleanFromObj: a number 5 without a string form is an error here but true
// there. On success the value is "int" or "booleanString".
int SetBooleanFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    // Without a string, a numeric value is judged by its type and number, so no text is generated
    // merely to be parsed.
    if (objPtr->bytes == nullptr) {
	const Qor_ObjType *typePtr = objPtr->typePtr;
	if (typePtr == &qorIntType) {
	    int32_t v = objPtr->internalRep.longValue;
	    return (v == 0 || v == 1) ? QOR_OK : BadBoolean(interp, objPtr);
	}
	if (typePtr == &qorBignumType || typePtr == &qorWideIntType
		|| typePtr == &qorDoubleType) {
	    return BadBoolean(interp, objPtr);
	}
    }
    return ParseBoolean(objPtr) ? QOR_OK : BadBoolean(interp, objPtr);
}

/* ---------------------------------------------------------------------
 * "cmdName".
 */

inline ResolvedCmdName *CmdNameRecord(Qor_Obj *objPtr)
{
    // Meaningful only while the type is "cmdName". The result is null when the name was looked up
    // and no command was found.
    return static_cast<ResolvedCmdName *>(objPtr->internalRep.twoPtrValue.firstPtr);
}

// The count is the number of values sharing the record. The record as a whole holds one reference
// to its command, which is given back when the last value lets go.
void ReleaseCmdNameRecord(ResolvedCmdName *resPtr)
{
    if (--resPtr->refCount <= 0) {
	if (resPtr->cmdPtr != nullptr) {
	    QorCleanupCommand(resPtr->cmdPtr);
	}
	Qor_Free(resPtr);
    }
}

void FreeCmdNameInternalRep(Qor_Obj *objPtr)
{
    ResolvedCmdName *resPtr = CmdNameRecord(objPtr);
    if (resPtr != nullptr) {
	ReleaseCmdNameRecord(resPtr);
    }
}

// Duplicates share one record instead of resolving the name again. For this reason
// SetCmdNameFromAny may rewrite a record only when its count is 1.
void DupCmdNameInternalRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    ResolvedCmdName *resPtr = CmdNameRecord(srcPtr);
    dupPtr->internalRep.twoPtrValue.firstPtr = resPtr;
    dupPtr->internalRep.twoPtrValue.secondPtr = nullptr;
    if (resPtr != nullptr) {
	resPtr->refCount++;
    }
    dupPtr->typePtr = &qorCmdNameType;
}

/* Records where and when the name was resolved, for the validity test. */
void StampCmdName(Qor_Interp *interp,
	ResolvedCmdName *resPtr, Command *cmdPtr, const char *name)
{
    // Only stores the pointer; the caller must already have added the reference to the command
    // that the record keeps.
    resPtr->cmdPtr = cmdPtr;
    resPtr->cmdEpoch = QorLiveCommandEpoch(interp, cmdPtr);
    // A name starting with "::" does not depend on the current namespace. The null refNsPtr tells
    // CmdNameStillValid to skip the namespace checks.
    if (name[0] == ':' && name[1] == ':') {
	resPtr->refNsPtr = nullptr;
	resPtr->refNsId = 0;
	resPtr->refNsCmdEpoch = 0;
    } else {
	Namespace *nsPtr = AsNamespace(Qor_GetCurrentNamespace(interp));
	resPtr->refNsPtr = nsPtr;
	// The serial is stored beside the pointer so that a later namespace that happens to occupy the
	// same address is not taken for this one.
	resPtr->refNsId = nsPtr ? nsPtr->serial : 0;
	resPtr->refNsCmdEpoch = nsPtr ? nsPtr->commandEpoch : 0;
    }
}

// The caller has dropped the old internal form and passes on one count of the record, or null for
// a name that matched nothing.
void InstallCmdName(Qor_Obj *objPtr, ResolvedCmdName *resPtr)
{
    objPtr->internalRep.twoPtrValue.firstPtr = resPtr;
    objPtr->internalRep.twoPtrValue.secondPtr = nullptr;
    objPtr->typePtr = &qorCmdNameType;
}

int SetCmdNameFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    /* The type keeps no update procedure: make sure the string exists. */
    const char *name = Qor_GetString(objPtr);
    Command *cmdPtr = AsCommand(Qor_FindCommand(interp, name, nullptr, 0));
    // An unknown name is not an error at this level: the value becomes a "cmdName" without a
    // record. Qor_GetCommandFromObj then looks it up again on each call, so a command created
    // later is found.
    if (cmdPtr == nullptr) {
	QorFreeIntRep(objPtr);
	InstallCmdName(objPtr, nullptr);
	return QOR_OK;
    }
    // The new reference is taken before the old one is released. Both may concern the same
    // command, whose count could otherwise reach zero in between.
    cmdPtr->refCount++;
    ResolvedCmdName *resPtr = nullptr;
    if (objPtr->typePtr == &qorCmdNameType) {
	resPtr = CmdNameRecord(objPtr);
	// A record used by this value alone is updated in place, which saves a free and an allocation.
	// A shared one is left to its other users, and a new one is made below.
	if (resPtr != nullptr && resPtr->refCount == 1) {
	    if (resPtr->cmdPtr != nullptr) {
		QorCleanupCommand(resPtr->cmdPtr);
	    }
	} else {
	    resPtr = nullptr;
	}
    }
    if (resPtr == nullptr) {
	QorFreeIntRep(objPtr);
	resPtr = static_cast<ResolvedCmdName *>(Qor_Alloc(sizeof(ResolvedCmdName)));
	resPtr->refCount = 1;
	InstallCmdName(objPtr, resPtr);
    }
    // name still points to the string form here, because only the internal form was replaced
    // above.
    StampCmdName(interp, resPtr, cmdPtr, name);
    return QOR_OK;
}

/*
 * QorLiveCommandEpoch and Qor_GetCurrentNamespace spelled out: this runs
 * on every call by name.
 */
inline bool CmdNameStillValid(Qor_Interp *interp,
	const ResolvedCmdName *resPtr)
{
    const Interp *iPtr = AsInterp(interp);
    const Command *cmdPtr = resPtr->cmdPtr;
    /* A deleted command's namespace may be gone: test the flag first. */
    if (cmdPtr->flags & CMD_IS_DELETED) {
	return false;
    }
    const Namespace *nsPtr = cmdPtr->nsPtr;
    // The command must belong to a live namespace of this same interpreter, and its epoch must be
    // the one recorded at resolution. A negative epoch never matches.
    if (nsPtr == nullptr || (nsPtr->flags & NSF_DEAD) || nsPtr->interp != iPtr
	    || cmdPtr->cmdEpoch != resPtr->cmdEpoch || cmdPtr->cmdEpoch < 0) {
	return false;
    }
    const Namespace *refNsPtr = resPtr->refNsPtr;
    if (refNsPtr == nullptr) {
	return true;
    }
    // A relative name holds only where it was resolved: in the same current namespace, with the
    // same serial, and with its command epoch unchanged. Any difference sends the caller back to a
    // full lookup.
    return refNsPtr == QorCurrentNamespace(iPtr)
	    && refNsPtr->serial == resPtr->refNsId
	    && refNsPtr->commandEpoch == resPtr->refNsCmdEpoch;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Descriptors of this module.
 */

char qorEmptyString = '\0';

// The fields are name, free, duplicate, string update and conversion. Without a free procedure
// QorFreeObj can recycle the value directly, and without a duplicate procedure CopyInto copies the
// internal form as it is.
const Qor_ObjType qorIntType = {
    "int", nullptr, nullptr, UpdateStringOfInt, SetIntFromAny
};
const Qor_ObjType qorWideIntType = {
    "wideInt", nullptr, nullptr, UpdateStringOfWideInt, SetWideIntFromAny
};
// There is no conversion procedure, so Qor_ConvertToType refuses this type unless the value
// already has it. Bignums arise from parsing or from the bignum setters.
const Qor_ObjType qorBignumType = {
    "bignum", FreeBignum, DupBignum, UpdateStringOfBignum, nullptr
};
const Qor_ObjType qorDoubleType = {
    "double", nullptr, nullptr, UpdateStringOfDouble, SetDoubleFromAny
};
// Converting to this type does not install it: ParseBoolean leaves "int" or "booleanString"
// behind.
const Qor_ObjType qorBooleanType = {
    "boolean", nullptr, nullptr, nullptr, SetBooleanFromAny
};
// With no update procedure the string form must be kept for as long as the value has this type,
// which also preserves the spelling, such as "yes".
const Qor_ObjType qorBooleanStringType = {
    "booleanString", nullptr, nullptr, nullptr, SetBooleanFromAny
};
const Qor_ObjType qorCmdNameType = {
    "cmdName", FreeCmdNameInternalRep, DupCmdNameInternalRep, nullptr,
    SetCmdNameFromAny
};

// Leaves the string form alone, so the two must describe the same number. Nothing is normalised
// here: pass only numbers too large for "wideInt", because Qor_GetBooleanFromObj takes every
// bignum as true.
QOR_INTERNAL void
QorSetBignumIntRep(Qor_Obj *objPtr, mp_int *bignumValue)
{
    QorFreeIntRep(objPtr);
    PackBignum(objPtr, bignumValue);
}

extern "C" {

/* ---------------------------------------------------------------------
 * Reference counting and freeing.
 */

QOR_API void
Qor_IncrRefCount(Qor_Obj *objPtr)
{
    ++objPtr->refCount;
}

// Compares the count before the decrement, so a new value with a count of 0 is freed as well as
// one with a count of 1. This lets callers discard a result nobody has claimed.
QOR_API void
Qor_DecrRefCount(Qor_Obj *objPtr)
{
    if (objPtr->refCount-- <= 1) {
	QorFreeObj(objPtr);
    }
}

QOR_API int
Qor_IsShared(Qor_Obj *objPtr)
{
    return objPtr->refCount > 1;
}

// The Db variants behave as their plain counterparts; the additional parameters are ignored.
QOR_API void
Qor_DbIncrRefCount(Qor_Obj *objPtr, const char *, int)
{
    ++objPtr->refCount;
}

QOR_API void
Qor_DbDecrRefCount(Qor_Obj *objPtr, const char *, int)
{
    Qor_DecrRefCount(objPtr);
}

QOR_API int
Qor_DbIsShared(Qor_Obj *objPtr, const char *, int)
{
    return objPtr->refCount > 1;
}

} // extern "C"

namespace {

/*
 * Frees in constant native stack: a free triggered from inside another
 * value's free procedure is queued and drained by the outermost call.
 */
__attribute__((noinline)) void
FreeObjSlow(Qor_Obj *objPtr)
{
    const Qor_ObjType *typePtr = objPtr->typePtr;

    // The shared empty string is static storage and must not reach Qor_Free.
    if (objPtr->bytes != nullptr && objPtr->bytes != qorEmptyStringRep) {
	Qor_Free(objPtr->bytes);
    }
    objPtr->bytes = nullptr;
    objPtr->length = -1;
    // Done before any path below, since each of them ends with the record being recycled, now or
    // when the queue is drained.
    ForgetContinuations(objPtr);

    if (typePtr == nullptr || typePtr->freeIntRepProc == nullptr) {
	QorThreadFreeObj(objPtr);
	return;
    }
    ObjThreadState &ts = tsd;
    // An outer call is already freeing. The bytes field, empty by now, serves as the link, and the
    // type stays set so that the draining loop knows which free procedure to run.
    if (ts.freeDepth != 0) {
	objPtr->bytes = reinterpret_cast<char *>(ts.pendingFree);
	ts.pendingFree = objPtr;
	return;
    }
    // Raised before the free procedure runs, so that the values it releases are queued. A list
    // nested 100000 deep is thus freed one level per turn of the loop instead of one stack frame
    // per level.
    ts.freeDepth = 1;
    typePtr->freeIntRepProc(objPtr);
    QorThreadFreeObj(objPtr);
    while (ts.pendingFree != nullptr) {
	Qor_Obj *nextPtr = ts.pendingFree;
	// The link is read before the free procedure runs, because that procedure may push further
	// values onto the queue head.
	ts.pendingFree = reinterpret_cast<Qor_Obj *>(nextPtr->bytes);
	nextPtr->bytes = nullptr;
	if (nextPtr->typePtr->freeIntRepProc != nullptr) {
	    nextPtr->typePtr->freeIntRepProc(nextPtr);
	}
	QorThreadFreeObj(nextPtr);
    }
    ts.freeDepth = 0;
}

} // namespace

extern "C" {

/*
 * Most values die as numbers without a string form or as the untyped empty
 * value, with no continuation lines: those go straight back to the list,
 * without a stack frame. Everything else is FreeObjSlow's.
 */
QOR_API void
QorFreeObj(Qor_Obj *objPtr)
{
    const Qor_ObjType *typePtr = objPtr->typePtr;
    const char *bytes = objPtr->bytes;
    if (bytes == nullptr) [[likely]] {
	if (typePtr != nullptr && typePtr->freeIntRepProc != nullptr) {
	    FreeObjSlow(objPtr);
	    return;
	}
    } else if (bytes != qorEmptyStringRep || typePtr != nullptr) {
	FreeObjSlow(objPtr);
	return;
    }
    // The flag covers the whole thread, not this value. While any value has continuation lines,
    // every free takes the slow path, where the table is searched.
    if (qorObjFreeList.valueTables) {
	FreeObjSlow(objPtr);
	return;
    }
    QorThreadFreeObj(objPtr);
}

/* ---------------------------------------------------------------------
 * Creation, copying, string access.
 */

QOR_API Qor_Obj *
Qor_NewObj(void)
{
    return QorNewObj();
}

QOR_API Qor_Obj *
Qor_DbNewObj(const char *, int)
{
    return Qor_NewObj();
}

// The copy starts with a count of 0, unowned, and with a null type as CopyInto requires.
// Continuation lines do not come along; QorContinuationsCopy does that.
QOR_API Qor_Obj *
Qor_DuplicateObj(Qor_Obj *objPtr)
{
    Qor_Obj *dupPtr = QorThreadAllocObj();
    dupPtr->refCount = 0;
    dupPtr->typePtr = nullptr;
    CopyInto(dupPtr, objPtr);
    return dupPtr;
}

// Returns the string form, generating it on first use from the internal form. The memory belongs
// to the value and is gone once the string is invalidated or the value freed.
QOR_API char *
Qor_GetString(Qor_Obj *objPtr)
{
    if (objPtr->bytes != nullptr) {
	return objPtr->bytes;
    }
    const Qor_ObjType *typePtr = objPtr->typePtr;
    const char *name = typePtr ? typePtr->name : "pure string";
    if (typePtr == nullptr || typePtr->updateStringProc == nullptr) {
	Qor_Panic("UpdateStringProc should not be invoked for type %s", name);
    }
    typePtr->updateStringProc(objPtr);
    // Checks what an update procedure must deliver: a buffer, a length that is not negative, and a
    // NUL directly after the text.
    if (objPtr->bytes == nullptr || objPtr->length < 0
	    || objPtr->bytes[objPtr->length] != '\0') {
	Qor_Panic("UpdateStringProc for type '%s' failed to create a valid string rep",
		name);
    }
    return objPtr->bytes;
}

QOR_API char *
Qor_GetStringFromObj(Qor_Obj *objPtr, int *lengthPtr)
{
    // Must come before the length is read, since generating the string is what sets it.
    char *bytes = Qor_GetString(objPtr);
    if (lengthPtr != nullptr) {
	*lengthPtr = objPtr->length;
    }
    return bytes;
}

// Call this after changing the internal form, so that stale text is not returned. The internal
// form must be able to regenerate the string, or the next Qor_GetString panics.
QOR_API void
Qor_InvalidateStringRep(Qor_Obj *objPtr)
{
    if (objPtr->bytes != nullptr) {
	if (objPtr->bytes != qorEmptyStringRep) {
	    Qor_Free(objPtr->bytes);
	}
	objPtr->bytes = nullptr;
    }
}

/* ---------------------------------------------------------------------
 * Type registry.
 */

QOR_API void
Qor_RegisterObjType(const Qor_ObjType *typePtr)
{
    if (typePtr == nullptr || typePtr->name == nullptr) {
	return;
    }
    auto lock = LockRegistry();
    RegisterLocked(typePtr);
}

QOR_API const Qor_ObjType *
Qor_GetObjType(const char *typeName)
{
    if (typeName == nullptr) {
	return nullptr;
    }
    auto lock = LockRegistry();
    Qor_HashEntry *hPtr = Qor_FindHashEntry(&registry, typeName);
    return hPtr ? static_cast<const Qor_ObjType *>(Qor_GetHashValue(hPtr)) : nullptr;
}

QOR_API int
Qor_AppendAllObjTypes(Qor_Interp *interp, Qor_Obj *objPtr)
{
    int numElems;
    // A value that is no list fails here, before the registry is touched.
    if (Qor_ListObjLength(interp, objPtr, &numElems) != QOR_OK) {
	return QOR_ERROR;
    }
    /* Names are collected first: appending must not run under the lock. */
    const char **names;
    int numNames = 0;
    {
	auto lock = LockRegistry();
	// The extra slot keeps the request above zero bytes even for an empty table.
	names = static_cast<const char **>(Qor_Alloc(
		(unsigned) (sizeof(char *) * ((size_t) registry.numEntries + 1))));
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&registry, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    names[numNames++] = static_cast<const Qor_ObjType *>(
		    Qor_GetHashValue(hPtr))->name;
	}
    }
    int result = QOR_OK;
    // Stops at the first failure; the names appended before it remain in the list.
    for (int i = 0; i < numNames && result == QOR_OK; i++) {
	result = Qor_ListObjAppendElement(interp, objPtr,
		Qor_NewStringObj(names[i], -1));
    }
    Qor_Free(names);
    return result;
}

QOR_API int
Qor_ConvertToType(Qor_Interp *interp, Qor_Obj *objPtr, const Qor_ObjType *typePtr)
{
    // Only an exact match of descriptors skips the conversion. Success from the conversion
    // procedure does not promise this very type: the integer and boolean procedures may leave a
    // related one.
    if (objPtr->typePtr == typePtr) {
	return QOR_OK;
    }
    if (typePtr->setFromAnyProc == nullptr) {
	return QorErrorf(interp, "QOR API_ABUSE",
		"can't convert value to type %s", typePtr->name);
    }
    return typePtr->setFromAnyProc(interp, objPtr);
}

/* ---------------------------------------------------------------------
 * Integers.
 */

QOR_API Qor_Obj *
Qor_NewIntObj(int intValue)
{
    return QorNewIntObj(intValue);
}

QOR_API Qor_Obj *
Qor_NewBooleanObj(int boolValue)
{
    return QorNewIntObj(boolValue != 0);
}

QOR_API Qor_Obj *
Qor_DbNewBooleanObj(int boolValue, const char *, int)
{
    return QorNewIntObj(boolValue != 0);
}

QOR_API Qor_Obj *
Qor_NewWideIntObj(Qor_WideInt wideValue)
{
    return QorNewWideIntObj(wideValue);
}

/* A C long is 64 bits here; values outside 32 bits stay whole as "wideInt". */
QOR_API Qor_Obj *
Qor_NewLongObj(long longValue)
{
    return QorNewWideIntObj((Qor_WideInt) longValue);
}

QOR_API Qor_Obj *
Qor_DbNewLongObj(long longValue, const char *, int)
{
    return QorNewWideIntObj((Qor_WideInt) longValue);
}

// A truth value set here is an ordinary "int" of 0 or 1, so its text is "0" or "1".
QOR_API void
Qor_SetBooleanObj(Qor_Obj *objPtr, int boolValue)
{
    PanicIfShared(objPtr, "Qor_SetBooleanObj");
    ResetForSet(objPtr);
    objPtr->internalRep.longValue = boolValue != 0;
    objPtr->typePtr = &qorIntType;
}

QOR_API void
Qor_SetIntObj(Qor_Obj *objPtr, int intValue)
{
    PanicIfShared(objPtr, "Qor_SetIntObj");
    ResetForSet(objPtr);
    objPtr->internalRep.longValue = intValue;
    objPtr->typePtr = &qorIntType;
}

QOR_API void
Qor_SetLongObj(Qor_Obj *objPtr, long longValue)
{
    PanicIfShared(objPtr, "Qor_SetLongObj");
    ResetForSet(objPtr);
    InstallWide(objPtr, (Qor_WideInt) longValue);
}

QOR_API void
Qor_SetWideIntObj(Qor_Obj *objPtr, Qor_WideInt wideValue)
{
    PanicIfShared(objPtr, "Qor_SetWideIntObj");
    ResetForSet(objPtr);
    InstallWide(objPtr, wideValue);
}

// Reads the value in at most two passes, the first parsing the string if there is no numeric form
// yet. The result always lies in the signed 32-bit range although long is wider, and *longPtr is
// written only on success.
QOR_API int
Qor_GetLongFromObj(Qor_Interp *interp, Qor_Obj *objPtr, long *longPtr)
{
    for (int pass = 0; pass < 2; pass++) {
	const Qor_ObjType *typePtr = objPtr->typePtr;
	if (typePtr == &qorIntType) {
	    *longPtr = objPtr->internalRep.longValue;
	    return QOR_OK;
	}
	if (typePtr == &qorWideIntType) {
	    // For example 4294967295 yields -1, -4294967295 yields 1, and 4294967296 is reported as an
	    // overflow.
	    Qor_WideInt w = objPtr->internalRep.wideValue;
	    /* Unsigned 32-bit patterns are accepted as their low 32 bits. */
	    if (w >= -(Qor_WideInt) UINT32_MAX && w <= (Qor_WideInt) UINT32_MAX) {
		*longPtr = (int32_t) (uint32_t) (Qor_WideUInt) w;
		return QOR_OK;
	    }
	    return Overflow(interp);
	}
	if (typePtr == &qorDoubleType) {
	    return ExpectedInteger(interp, objPtr);
	}
	if (typePtr == &qorBignumType) {
	    mp_int big;
	    uint64_t mag;
	    UnpackBignum(objPtr, &big);
	    // Four bytes of magnitude give the same window as the "wideInt" case above, up to
	    // 4294967295 on either side of zero. A negative number is negated modulo 2^32.
	    if (BignumMagnitude(&big, &mag, 4)) {
		uint32_t bits = (uint32_t) mag;
		if (big.sign == MP_NEG) {
		    bits = 0u - bits;
		}
		*longPtr = (int32_t) bits;
		return QOR_OK;
	    }
	    return Overflow(interp);
	}
	if (pass == 0 && ParseInteger(interp, objPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return ExpectedInteger(interp, objPtr);
}

QOR_API int
Qor_GetIntFromObj(Qor_Interp *interp, Qor_Obj *objPtr, int *intPtr)
{
    long value;
    // The number delivered already fits 32 bits, so the narrowing cast below loses nothing.
    if (Qor_GetLongFromObj(interp, objPtr, &value) != QOR_OK) {
	return QOR_ERROR;
    }
    *intPtr = (int) value;
    return QOR_OK;
}

QOR_API int
Qor_GetWideIntFromObj(Qor_Interp *interp, Qor_Obj *objPtr, Qor_WideInt *widePtr)
{
    for (int pass = 0; pass < 2; pass++) {
	const Qor_ObjType *typePtr = objPtr->typePtr;
	if (typePtr == &qorWideIntType) {
	    *widePtr = objPtr->internalRep.wideValue;
	    return QOR_OK;
	}
	if (typePtr == &qorIntType) {
	    *widePtr = objPtr->internalRep.longValue;
	    return QOR_OK;
	}
	if (typePtr == &qorDoubleType) {
	    return ExpectedInteger(interp, objPtr);
	}
	if (typePtr == &qorBignumType) {
	    mp_int big;
	    uint64_t mag;
	    UnpackBignum(objPtr, &big);
	    // Magnitudes of up to 64 bits are accepted as bit patterns: 18446744073709551615 yields
	    // -1, and its negative yields 1. Anything longer is an overflow.
	    if (BignumMagnitude(&big, &mag, 8)) {
		if (big.sign == MP_NEG) {
		    mag = 0u - mag;
		}
		*widePtr = (Qor_WideInt) mag;
		return QOR_OK;
	    }
	    return Overflow(interp);
	}
	if (pass == 0 && ParseInteger(interp, objPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return ExpectedInteger(interp, objPtr);
}

/* ---------------------------------------------------------------------
 * Big integers.
 */

QOR_API Qor_Obj *
Qor_NewBignumObj(mp_int *bignumValue)
{
    Qor_Obj *objPtr = QorThreadAllocObj();
    objPtr->refCount = 0;
    objPtr->bytes = nullptr;
    objPtr->length = 0;
    objPtr->typePtr = nullptr;
    // Consumes the caller's number. Small numbers come out as "int" or "wideInt", so the new value
    // need not be a bignum.
    InstallBignum(objPtr, bignumValue);
    return objPtr;
}

QOR_API void
Qor_SetBignumObj(Qor_Obj *objPtr, mp_int *bignumValue)
{
    PanicIfShared(objPtr, "Qor_SetBignumObj");
    ResetForSet(objPtr);
    InstallBignum(objPtr, bignumValue);
}

// The caller receives its own copy and must clear it; the value keeps its number.
QOR_API int
Qor_GetBignumFromObj(Qor_Interp *interp, Qor_Obj *objPtr, mp_int *bignumValue)
{
    return GetBignum(interp, objPtr, bignumValue, false);
}

// Avoids the copy when the value is unshared, at the price of its internal form: a bignum without
// a string is left as the empty value. Use it only when the value is about to be overwritten or
// dropped.
QOR_API int
Qor_TakeBignumFromObj(Qor_Interp *interp, Qor_Obj *objPtr, mp_int *bignumValue)
{
    return GetBignum(interp, objPtr, bignumValue, true);
}

/* ---------------------------------------------------------------------
 * Doubles.
 */

QOR_API Qor_Obj *
Qor_NewDoubleObj(double doubleValue)
{
    return QorNewDoubleObj(doubleValue);
}

QOR_API Qor_Obj *
Qor_DbNewDoubleObj(double doubleValue, const char *, int)
{
    return Qor_NewDoubleObj(doubleValue);
}

QOR_API void
Qor_SetDoubleObj(Qor_Obj *objPtr, double doubleValue)
{
    PanicIfShared(objPtr, "Qor_SetDoubleObj");
    ResetForSet(objPtr);
    objPtr->internalRep.doubleValue = doubleValue;
    objPtr->typePtr = &qorDoubleType;
}

QOR_API int
Qor_GetDoubleFromObj(Qor_Interp *interp, Qor_Obj *objPtr, double *doublePtr)
{
    for (int pass = 0; pass < 2; pass++) {
	const Qor_ObjType *typePtr = objPtr->typePtr;
	if (typePtr == &qorDoubleType) {
	    // A value can hold NaN, but this getter refuses to deliver it. QorGetNumberFromObj reports
	    // it as a number kind of its own.
	    if (std::isnan(objPtr->internalRep.doubleValue)) {
		return QorErrorf(interp, "QOR VALUE DOUBLE NAN",
			"floating point value is Not a Number");
	    }
	    *doublePtr = objPtr->internalRep.doubleValue;
	    return QOR_OK;
	}
	if (typePtr == &qorIntType) {
	    *doublePtr = objPtr->internalRep.longValue;
	    return QOR_OK;
	}
	// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
	if (typePtr == &qorWideIntType) {
	    *doublePtr = (double) objPtr->internalRep.wideValue;
	    return QOR_OK;
	}
	if (typePtr == &qorBignumType) {
	    mp_int big;
	    UnpackBignum(objPtr, &big);
	    *doublePtr = QorBignumToDouble(&big);
	    return QOR_OK;
	}
	if (pass == 0 && SetDoubleFromAny(interp, objPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QorErrorf(interp, "QOR VALUE NUMBER",
	    "expected floating-point number but got \"%s\"", Qor_GetString(objPtr));
}

/* ---------------------------------------------------------------------
 * Booleans.
 */

QOR_API int
Qor_GetBooleanFromObj(Qor_Interp *interp, Qor_Obj *objPtr, int *boolPtr)
{
    for (int pass = 0; pass < 2; pass++) {
	const Qor_ObjType *typePtr = objPtr->typePtr;
	if (typePtr == &qorIntType || typePtr == &qorBooleanStringType) {
	    *boolPtr = objPtr->internalRep.longValue != 0;
	    return QOR_OK;
	}
	if (typePtr == &qorDoubleType) {
	    double d;
	    // Goes through the getter so that NaN is an error and not simply true.
	    if (Qor_GetDoubleFromObj(interp, objPtr, &d) != QOR_OK) {
		return QOR_ERROR;
	    }
	    *boolPtr = d != 0.0;
	    return QOR_OK;
	}
	if (typePtr == &qorBignumType) {
	    /* Normalised, so never zero. */
	    *boolPtr = 1;
	    return QOR_OK;
	}
	if (typePtr == &qorWideIntType) {
	    *boolPtr = objPtr->internalRep.wideValue != 0;
	    return QOR_OK;
	}
	// Words are tried first and numbers second, so "yes" and "10" both work. Whichever succeeds
	// sets a type that the second pass can read.
	if (pass == 0 && !ParseBoolean(objPtr)
		&& QorParseNumber(interp, objPtr, "boolean value", nullptr, -1,
			nullptr, 0) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return BadBoolean(interp, objPtr);
}

/* ---------------------------------------------------------------------
 * Command names.
 */

/* Out of line: a call by a still-valid name then needs no saved registers. */
__attribute__((noinline)) static Qor_Command
ResolveCommandFromObj(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (SetCmdNameFromAny(interp, objPtr) != QOR_OK) {
	return nullptr;
    }
    ResolvedCmdName *resPtr = CmdNameRecord(objPtr);
    // No record means the name matched no command, which the caller sees as null.
    return resPtr ? reinterpret_cast<Qor_Command>(resPtr->cmdPtr) : nullptr;
}

QOR_API Qor_Command
Qor_GetCommandFromObj(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (objPtr->typePtr == &qorCmdNameType) {
	ResolvedCmdName *resPtr = CmdNameRecord(objPtr);
	// The validity test also looks at the interpreter and the current namespace, so a value
	// carried from one context to another is resolved afresh.
	if (resPtr != nullptr && CmdNameStillValid(interp, resPtr)) {
	    return reinterpret_cast<Qor_Command>(resPtr->cmdPtr);
	}
    }
    return ResolveCommandFromObj(interp, objPtr);
}

}  // extern "C"

QOR_INTERNAL void
QorSetCmdNameObj(Qor_Interp *interp, Qor_Obj *objPtr, Command *cmdPtr)
{
    // An existing "cmdName" is left as it is, even when outdated; Qor_GetCommandFromObj checks it
    // on use. The name is not looked up here, so the caller vouches that it means cmdPtr in the
    // current namespace.
    if (objPtr->typePtr == &qorCmdNameType || cmdPtr == nullptr) {
	return;
    }
    // Fetched before the internal form is dropped, because "cmdName" has no means of producing a
    // string later.
    const char *name = Qor_GetString(objPtr);
    cmdPtr->refCount++;
    ResolvedCmdName *resPtr =
	    static_cast<ResolvedCmdName *>(Qor_Alloc(sizeof(ResolvedCmdName)));
    resPtr->refCount = 1;
    StampCmdName(interp, resPtr, cmdPtr, name);
    QorFreeIntRep(objPtr);
    InstallCmdName(objPtr, resPtr);
}

/* ---------------------------------------------------------------------
 * Internal interfaces.
 */

QOR_INTERNAL void
QorInitObjSubsystem(void)
{
    if (!registryReady.load(std::memory_order_acquire)) {
	// Taking the lock is the whole job: LockRegistry fills the table if another thread has not
	// done so in the meantime.
	auto lock = LockRegistry();
    }
}

QOR_INTERNAL void
QorFinalizeObjects(void)
{
    // Locks the mutex directly, since LockRegistry would first build a registry that does not
    // exist. A registry call after this one builds it anew.
    std::lock_guard<std::mutex> lock(registryMutex);
    if (registryReady.load(std::memory_order_relaxed)) {
	Qor_DeleteHashTable(&registry);
	registryReady.store(false, std::memory_order_release);
    }
}

QOR_INTERNAL void
QorSetDuplicateObj(Qor_Obj *targetPtr, Qor_Obj *srcPtr)
{
    PanicIfShared(targetPtr, "QorSetDuplicateObj");
    if (targetPtr == srcPtr) {
	return;
    }
    /* The target's old form may hold the only reference to the source. */
    Qor_IncrRefCount(srcPtr);
    QorFreeIntRep(targetPtr);
    Qor_InvalidateStringRep(targetPtr);
    CopyInto(targetPtr, srcPtr);
    // Drops the reference taken above. If the target's old form held the only other one, or the
    // source had a count of 0, the source is freed here and must not be used afterwards.
    Qor_DecrRefCount(srcPtr);
}

// The value must already be a bignum, as its type is not checked. The view shares the value's
// digits: do not clear it, and stop using it once the value changes.
QOR_INTERNAL void
QorBignumView(const Qor_Obj *objPtr, mp_int *viewPtr)
{
    UnpackBignum(objPtr, viewPtr);
}

// Returns a pointer to the number instead of a copy, with *typePtr telling what it points to. The
// pointer leads into the value itself or, for a bignum, to the thread's scratch record, so it
// lasts only while the value keeps its form.
QOR_INTERNAL int
QorGetNumberFromObj(Qor_Interp *interp, Qor_Obj *objPtr, void **clientDataPtr,
	int *typePtr)
{
    for (int pass = 0; pass < 2; pass++) {
	const Qor_ObjType *t = objPtr->typePtr;
	if (t == &qorDoubleType) {
	    *typePtr = std::isnan(objPtr->internalRep.doubleValue)
		    ? QOR_NUMBER_NAN : QOR_NUMBER_DOUBLE;
	    *clientDataPtr = &objPtr->internalRep.doubleValue;
	    return QOR_OK;
	}
	if (t == &qorIntType) {
	    *typePtr = QOR_NUMBER_LONG;
	    *clientDataPtr = &objPtr->internalRep.longValue;
	    return QOR_OK;
	}
	if (t == &qorWideIntType) {
	    *typePtr = QOR_NUMBER_WIDE;
	    *clientDataPtr = &objPtr->internalRep.wideValue;
	    return QOR_OK;
	}
	if (t == &qorBignumType) {
	    // There is one scratch record per thread. A caller with two bignum operands has to copy
	    // the first header before asking for the second.
	    UnpackBignum(objPtr, &tsd.scratch);
	    *typePtr = QOR_NUMBER_BIG;
	    *clientDataPtr = &tsd.scratch;
	    return QOR_OK;
	}
	if (pass == 0 && QorParseNumber(interp, objPtr, "number", nullptr, -1,
		nullptr, 0) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QorErrorf(interp, "QOR VALUE NUMBER", "expected number but got \"%s\"",
	    Qor_GetString(objPtr));
}

QOR_INTERNAL int
QorGetPrecision(void)
{
    return tsd.precision;
}

/* Out-of-range values are refused by the variable trace; clamp anyway, the
   formatter's buffer is sized for at most 17 digits. */
QOR_INTERNAL void
QorSetPrecision(int precision)
{
    tsd.precision = precision < 0 ? 0 : precision > 17 ? 17 : precision;
}

/* ---------------------------------------------------------------------
 * Continuation lines.
 */

QOR_INTERNAL ContLineLoc *
QorContinuationsEnter(Qor_Obj *objPtr, int num, int *loc)
{
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(LineTable(), objPtr, &isNew);
    // Raised after LineTable has run, as ForgetContinuations relies on the table being there
    // whenever the flag is set.
    qorObjFreeList.valueTables = true;
    /*
     * Re-entering a script value replaces its old offsets, which loc may
     * point into (a word that is the script itself): free them after the copy.
     */
    void *oldPtr = isNew ? nullptr : Qor_GetHashValue(hPtr);
    if (num < 0) {
	// Bounds the count so that the allocation size below stays within an int.
	num = 0;
    } else if (num > (INT_MAX - (int) sizeof(ContLineLoc)) / (int) sizeof(int) - 1) {
	Qor_Panic("too many continuation lines (%d)", num);
    }
    ContLineLoc *clLocPtr = static_cast<ContLineLoc *>(
	    Qor_Alloc((unsigned) (sizeof(ContLineLoc) + sizeof(int) * (size_t) num)));
    clLocPtr->num = num;
    if (num > 0) {
	std::memcpy(clLocPtr->loc, loc, sizeof(int) * (size_t) num);
    }
    // The -1 ends the list for readers that scan without a count, such as
    // QorContinuationsEnterDerived. It takes one slot beyond the num offsets, which the size of
    // ContLineLoc itself has to provide.
    clLocPtr->loc[num] = -1;
    Qor_SetHashValue(hPtr, clLocPtr);
    if (oldPtr != nullptr) {
	Qor_Free(oldPtr);
    }
    return clLocPtr;
}

// Records the lines falling inside a word that begins at offset start of its script. clNext must
// be ascending and end with a negative entry. With start 100, a length of 20 and clNext 105, 118,
// 130, -1, the word gets 5 and 18.
QOR_INTERNAL void
QorContinuationsEnterDerived(Qor_Obj *objPtr, int start, int *clNext)
{
    int length;
    (void) Qor_GetStringFromObj(objPtr, &length);
    // Added in 64 bits, so a large start plus the length cannot overflow an int.
    Qor_WideInt end = (Qor_WideInt) start + length;
    int num = 0;
    while (clNext[num] >= 0 && clNext[num] < end) {
	num++;
    }
    if (num == 0) {
	return;
    }
    // Stores a copy, so the subtraction below changes the new entry and not the caller's offsets.
    ContLineLoc *clLocPtr = QorContinuationsEnter(objPtr, num, clNext);
    for (int i = 0; i < num; i++) {
	clLocPtr->loc[i] -= start;
	// An offset before the word means clNext was not advanced to it: 95 with start 100 would give
	// -5, which readers would also take for the end marker.
	if (clLocPtr->loc[i] < 0) {
	    Qor_Panic("Derived ICL data for object using offsets from before the script");
	}
    }
}

QOR_INTERNAL void
QorContinuationsCopy(Qor_Obj *objPtr, Qor_Obj *originObjPtr)
{
    ContLineLoc *clLocPtr = QorContinuationsGet(originObjPtr);
    if (clLocPtr != nullptr) {
	// The offsets sit in a block of their own, so they stay put if the table grows during the
	// call.
	QorContinuationsEnter(objPtr, clLocPtr->num, clLocPtr->loc);
    }
}

// Returns null for a value without lines and never creates the table. The block belongs to the
// table and is freed with the value or when the value is entered again.
QOR_INTERNAL ContLineLoc *
QorContinuationsGet(Qor_Obj *objPtr)
{
    Qor_HashTable *tablePtr = tsd.lineTable;
    if (tablePtr == nullptr) {
	return nullptr;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(tablePtr, objPtr);
    return hPtr ? static_cast<ContLineLoc *>(Qor_GetHashValue(hPtr)) : nullptr;
}

/* ---------------------------------------------------------------------
 * Representation text.
 */

QOR_INTERNAL Qor_Obj *
QorObjRepresentation(Qor_Obj *objPtr)
{
    // Looks at the value as it stands: bytes is read directly further down, so asking for a
    // description does not generate a string form.
    Qor_Obj *descPtr = Qor_NewStringObj("value is a ", -1);
    Qor_AppendToObj(descPtr,
	    objPtr->typePtr ? objPtr->typePtr->name : "pure string", -1);
    char buf[96];
    // n is used as the length to append, so buf must be large enough for the whole text; snprintf
    // would report the full length even if it had cut the output.
    int n = std::snprintf(buf, sizeof(buf),
	    " with a refcount of %d, object pointer at %p",
	    (int) objPtr->refCount, static_cast<void *>(objPtr));
    Qor_AppendToObj(descPtr, buf, n);
    if (objPtr->typePtr != nullptr) {
	n = std::snprintf(buf, sizeof(buf), ", internal representation %p:%p",
		objPtr->internalRep.twoPtrValue.firstPtr,
		objPtr->internalRep.twoPtrValue.secondPtr);
	Qor_AppendToObj(descPtr, buf, n);
    }
    if (objPtr->bytes != nullptr) {
	Qor_AppendToObj(descPtr, ", string representation \"", -1);
	int length = objPtr->length;
	if (length <= 16) {
	    Qor_AppendToObj(descPtr, objPtr->bytes, length);
	} else {
	    /* At most 16 bytes of whole characters, then the ellipsis. */
	    int cut = 16;
	    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character covers
	    // bytes 15 to 17, byte 16 is such a byte, cut moves to 15, and the character is left out
	    // whole.
	    while (cut > 0 && (objPtr->bytes[cut] & 0xC0) == 0x80) {
		cut--;
	    }
	    Qor_AppendToObj(descPtr, objPtr->bytes, cut);
	    Qor_AppendToObj(descPtr, "...", 3);
	}
	Qor_AppendToObj(descPtr, "\"", 1);
    } else {
	Qor_AppendToObj(descPtr, ", no string representation", -1);
    }
    return descPtr;
}
