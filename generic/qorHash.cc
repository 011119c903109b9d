/*
 * qorHash.cc --
 *
 *	Chained hash tables with string, one-word, word-array and custom keys,
 *	and the built-in key types (including values keyed by their string).
 *	Owners guard their own tables; nothing here locks.
 */

#include "qorHashInt.h"
#include "qorObjInt.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* Multiplier of the scattered index. */
constexpr uint32_t kScatter = 1103515245u;

/*
 * Growth stops here: a larger bucket array would not fit the allocator's
 * size argument, and the scattered index's shift would go negative.
 */
constexpr int kMaxBuckets = 1 << 28;

// String entries are sized from here, so a long key runs on past the end of the declared struct.
constexpr size_t kKeyOffset = offsetof(Qor_HashEntry, key);

inline unsigned int
ScatteredIndex(const Qor_HashTable *tablePtr, unsigned int hash)
{
    // The multiplication wraps at 32 bits and pushes differences in low bits upwards, so the index
    // is taken from the high bits. That spreads aligned pointers, whose lowest bits are all zero.
    return (static_cast<uint32_t>(hash * kScatter) >> tablePtr->downShift)
	    & static_cast<unsigned int>(tablePtr->mask);
}

inline unsigned int
MaskedIndex(const Qor_HashTable *tablePtr, unsigned int hash)
{
    return hash & static_cast<unsigned int>(tablePtr->mask);
}

/* The key type record behind a table's key kind; null means all defaults. */
inline const Qor_HashKeyType *
TypeOf(const Qor_HashTable *tablePtr)
{
    switch (tablePtr->keyType) {
    case QOR_STRING_KEYS:
	return &qorStringHashKeyType;
    case QOR_ONE_WORD_KEYS:
	return &qorOneWordHashKeyType;
    case QOR_CUSTOM_TYPE_KEYS:
    case QOR_CUSTOM_PTR_KEYS:
	return tablePtr->keyTypePtr;
    default:
	// Other values are word counts of array keys and share one record, which reads the count from
	// the table.
	return &qorArrayHashKeyType;
    }
}

/* Masking needs a real hash; word keys and randomised types scatter. */
inline bool
UsesMask(const Qor_HashKeyType *typePtr)
{
    // StringLookup, OneWordLookup and TypedLookup choose their index by the same rule. If one of
    // them differed, rebuilding would move entries to chains where lookups do not search and
    // deletion could not find them.
    return typePtr != nullptr && typePtr->hashKeyProc != nullptr
	    && !(typePtr->flags & QOR_HASH_KEY_RANDOMIZE_HASH);
}

inline unsigned int
BucketIndex(const Qor_HashTable *tablePtr, unsigned int hash)
{
    return UsesMask(TypeOf(tablePtr)) ? MaskedIndex(tablePtr, hash)
	    : ScatteredIndex(tablePtr, hash);
}

void *
AllocChecked(size_t size)
{
    // The allocator takes an unsigned int, so a larger size would be cut off silently by the cast.
    if (size > UINT_MAX) {
	Qor_Panic("unable to alloc %zu bytes", size);
    }
    return Qor_Alloc(static_cast<unsigned int>(size));
}

inline void
FreeEntry(const Qor_HashKeyType *typePtr, Qor_HashEntry *hPtr)
{
    // A free procedure of the key type takes over completely: it must release what the key holds
    // and the entry's memory as well.
    if (typePtr != nullptr && typePtr->freeEntryProc != nullptr) {
	typePtr->freeEntryProc(hPtr);
    } else {
	Qor_Free(hPtr);
    }
}

/* Four times the buckets; every entry is rehashed from its stored hash. */
void
RebuildTable(Qor_HashTable *tablePtr)
{
    if (tablePtr->numBuckets >= kMaxBuckets) {
	/* At the size limit chains just get longer. */
	if (tablePtr->numEntries == INT_MAX) {
	    Qor_Panic("hash table has too many entries");
	}
	// LinkEntry now calls back only when the count reaches INT_MAX, where the test above stops the
	// table before the counter can overflow.
	tablePtr->rebuildSize = INT_MAX;
	return;
    }

    const Qor_HashKeyType *typePtr = TypeOf(tablePtr);
    const bool systemHash = typePtr != nullptr
	    && (typePtr->flags & QOR_HASH_KEY_SYSTEM_HASH);
    const bool masked = UsesMask(typePtr);
    Qor_HashEntry **oldBuckets = tablePtr->buckets;
    const int oldSize = tablePtr->numBuckets;
    const int newSize = oldSize * 4;
    const size_t bytes = sizeof(Qor_HashEntry *) * static_cast<size_t>(newSize);

    Qor_HashEntry **newBuckets;
    // The flag decides which allocator owns the bucket array. The release below and
    // Qor_DeleteHashTable test the same flag, because memory must go back to where it came from.
    if (systemHash) {
	newBuckets = static_cast<Qor_HashEntry **>(std::malloc(bytes));
	if (newBuckets == nullptr) {
	    Qor_Panic("unable to alloc %zu bytes", bytes);
	}
    } else {
	newBuckets = static_cast<Qor_HashEntry **>(AllocChecked(bytes));
    }
    std::memset(newBuckets, 0, bytes);

    tablePtr->buckets = newBuckets;
    tablePtr->numBuckets = newSize;
    // Buckets, threshold, shift and mask change together. Going from 4 to 16 buckets takes the
    // mask from 3 to 15 and the shift from 28 to 26, so the scattered index uses two more high
    // bits.
    tablePtr->rebuildSize *= 4;
    tablePtr->downShift -= 2;
    tablePtr->mask = (tablePtr->mask << 2) + 3;

    for (int i = 0; i < oldSize; i++) {
	Qor_HashEntry *hPtr = oldBuckets[i];
	while (hPtr != nullptr) {
	    // The successor is read first because relinking overwrites nextPtr. Entries are relinked
	    // in place, so pointers to them stay valid, but their order in the chains changes.
	    Qor_HashEntry *next = hPtr->nextPtr;
	    unsigned int index = masked ? MaskedIndex(tablePtr, hPtr->hash)
		    : ScatteredIndex(tablePtr, hPtr->hash);
	    hPtr->nextPtr = newBuckets[index];
	    newBuckets[index] = hPtr;
	    hPtr = next;
	}
    }

    // The first array is part of the table struct and was never allocated.
    if (oldBuckets != tablePtr->staticBuckets) {
	if (systemHash) {
	    std::free(oldBuckets);
	} else {
	    Qor_Free(oldBuckets);
	}
    }
}

/* Links a fresh entry at the head of its chain and grows when due. */
inline void
LinkEntry(Qor_HashTable *tablePtr, Qor_HashEntry *hPtr, unsigned int hash,
	unsigned int index)
{
    // These links belong to the table. Entry allocators set the key and client data and leave
    // tablePtr, hash and nextPtr to this step.
    hPtr->tablePtr = tablePtr;
    hPtr->hash = hash;
    hPtr->nextPtr = tablePtr->buckets[index];
    tablePtr->buckets[index] = hPtr;
    // index is stale once the table has grown, so the entry must be linked before this test.
    if (++tablePtr->numEntries >= tablePtr->rebuildSize) {
	RebuildTable(tablePtr);
    }
}

Qor_HashEntry *
NewStringEntry(const char *key, size_t length)
{
    size_t keySpace = length + 1;
    // Short keys still get the full size of the key union, so the key field is never smaller than
    // declared.
    if (keySpace < sizeof(Qor_HashEntry::key)) {
	keySpace = sizeof(Qor_HashEntry::key);
    }
    auto *hPtr = static_cast<Qor_HashEntry *>(AllocChecked(kKeyOffset + keySpace));
    // One byte more than the length copies the terminating NUL, which strcmp relies on.
    std::memcpy(hPtr->key.string, key, length + 1);
    hPtr->clientData = nullptr;
    return hPtr;
}

/*
 * The lookup routines, specialised per key kind so the common kinds skip
 * the key type's indirect calls. Create selects lookup-or-insert.
 */

template <bool Create>
Qor_HashEntry *
StringLookup(Qor_HashTable *tablePtr, const char *key, int *newPtr)
{
    unsigned int hash = 0;
    const char *p = key;
    for (; *p != '\0'; p++) {
	// Each step is hash * 9 plus the byte: "ab" gives 97, then 97 * 9 + 98 = 971. The cast keeps
	// bytes above 127 from being added as negative numbers.
	hash += (hash << 3) + static_cast<unsigned char>(*p);
    }
    unsigned int index = MaskedIndex(tablePtr, hash);
    for (Qor_HashEntry *hPtr = tablePtr->buckets[index]; hPtr != nullptr;
	    hPtr = hPtr->nextPtr) {
	// Comparing the stored hashes first avoids strcmp for nearly all entries that merely share the
	// bucket.
	if (hPtr->hash == hash && std::strcmp(key, hPtr->key.string) == 0) {
	    if (Create && newPtr != nullptr) {
		*newPtr = 0;
	    }
	    return hPtr;
	}
    }
    if constexpr (!Create) {
	return nullptr;
    } else {
	if (newPtr != nullptr) {
	    *newPtr = 1;
	}
	// The hash loop stopped at the NUL, so p - key is the length and the key need not be measured
	// again.
	Qor_HashEntry *hPtr = NewStringEntry(key, static_cast<size_t>(p - key));
	LinkEntry(tablePtr, hPtr, hash, index);
	return hPtr;
    }
}

// The key is the pointer value itself and is never followed, so two equal strings at different
// addresses are two keys.
template <bool Create>
Qor_HashEntry *
OneWordLookup(Qor_HashTable *tablePtr, const char *key, int *newPtr)
{
    unsigned int hash = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(key));
    unsigned int index = ScatteredIndex(tablePtr, hash);
    for (Qor_HashEntry *hPtr = tablePtr->buckets[index]; hPtr != nullptr;
	    hPtr = hPtr->nextPtr) {
	// The hash keeps the low 32 bits of the word, so on a 64-bit platform different keys can share
	// a hash and the full word has to be compared.
	if (hPtr->hash == hash && hPtr->key.oneWordValue == key) {
	    if (Create && newPtr != nullptr) {
		*newPtr = 0;
	    }
	    return hPtr;
	}
    }
    if constexpr (!Create) {
	return nullptr;
    } else {
	if (newPtr != nullptr) {
	    *newPtr = 1;
	}
	auto *hPtr = static_cast<Qor_HashEntry *>(Qor_Alloc(sizeof(Qor_HashEntry)));
	hPtr->key.oneWordValue = const_cast<char *>(key);
	hPtr->clientData = nullptr;
	LinkEntry(tablePtr, hPtr, hash, index);
	return hPtr;
    }
}

/* Arrays and custom kinds: everything goes through the key type record. */
template <bool Create>
Qor_HashEntry *
TypedLookup(Qor_HashTable *tablePtr, const char *key, int *newPtr)
{
    const Qor_HashKeyType *typePtr = TypeOf(tablePtr);
    void *keyPtr = const_cast<char *>(key);
    unsigned int hash;
    unsigned int index;
    if (typePtr != nullptr && typePtr->hashKeyProc != nullptr) {
	hash = typePtr->hashKeyProc(tablePtr, keyPtr);
	index = (typePtr->flags & QOR_HASH_KEY_RANDOMIZE_HASH)
		? ScatteredIndex(tablePtr, hash) : MaskedIndex(tablePtr, hash);
    } else {
	// A record without a hash procedure, or no record at all, makes the pointer value the key, as
	// in OneWordLookup.
	hash = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(key));
	index = ScatteredIndex(tablePtr, hash);
    }

    Qor_CompareHashKeysProc *compareProc =
	    typePtr != nullptr ? typePtr->compareKeysProc : nullptr;
    for (Qor_HashEntry *hPtr = tablePtr->buckets[index]; hPtr != nullptr;
	    hPtr = hPtr->nextPtr) {
	if (hPtr->hash != hash) {
	    continue;
	}
	// A compare procedure returns nonzero for equal keys, the opposite of strcmp. Without one the
	// words themselves are compared.
	if (compareProc != nullptr ? compareProc(keyPtr, hPtr) != 0
		: hPtr->key.oneWordValue == key) {
	    if (Create && newPtr != nullptr) {
		*newPtr = 0;
	    }
	    return hPtr;
	}
    }
    if constexpr (!Create) {
	return nullptr;
    } else {
	if (newPtr != nullptr) {
	    *newPtr = 1;
	}
	Qor_HashEntry *hPtr;
	if (typePtr != nullptr && typePtr->allocEntryProc != nullptr) {
	    // A custom allocator must store the key and set clientData itself; the fields set below
	    // are for entries made here.
	    hPtr = typePtr->allocEntryProc(tablePtr, keyPtr);
	} else {
	    hPtr = static_cast<Qor_HashEntry *>(Qor_Alloc(sizeof(Qor_HashEntry)));
	    hPtr->key.oneWordValue = const_cast<char *>(key);
	    hPtr->clientData = nullptr;
	}
	LinkEntry(tablePtr, hPtr, hash, index);
	return hPtr;
    }
}

/* The two-argument lookup form the table's findProc has. */
template <Qor_HashEntry *(*Lookup)(Qor_HashTable *, const char *, int *)>
Qor_HashEntry *
FindOnly(Qor_HashTable *tablePtr, const char *key)
{
    // The find instantiations never touch newPtr, so null is enough.
    return Lookup(tablePtr, key, nullptr);
}

/* Installed by Qor_DeleteHashTable: use after delete is a panic. */
Qor_HashEntry *
BogusFind(Qor_HashTable *, const char *)
{
    Qor_Panic("called Qor_FindHashEntry on deleted table");
}

Qor_HashEntry *
BogusCreate(Qor_HashTable *, const char *, int *)
{
    Qor_Panic("called Qor_CreateHashEntry on deleted table");
}

/* String keys, as a record for custom tables that reuse them. */

unsigned int
HashStringKey(Qor_HashTable *, void *keyPtr)
{
    const char *key = static_cast<const char *>(keyPtr);
    return QorHashString(key, std::strlen(key));
}

int
CompareStringKeys(void *keyPtr, Qor_HashEntry *hPtr)
{
    // The result is turned round to fit the compare convention, where nonzero means equal.
    return std::strcmp(static_cast<const char *>(keyPtr), hPtr->key.string) == 0;
}

Qor_HashEntry *
AllocStringEntry(Qor_HashTable *, void *keyPtr)
{
    const char *key = static_cast<const char *>(keyPtr);
    return NewStringEntry(key, std::strlen(key));
}

/* Array keys: the table's keyType is the word count. */

unsigned int
HashArrayKey(Qor_HashTable *tablePtr, void *keyPtr)
{
    const uintptr_t *words = static_cast<const uintptr_t *>(keyPtr);
    uintptr_t sum = 0;
    for (int i = 0; i < tablePtr->keyType; i++) {
	// The sum ignores order, so {1, 2} and {2, 1} share a hash and a chain, and CompareArrayKeys
	// tells them apart.
	sum += words[i];
    }
    return static_cast<unsigned int>(sum);
}

int
CompareArrayKeys(void *keyPtr, Qor_HashEntry *hPtr)
{
    const uintptr_t *words = static_cast<const uintptr_t *>(keyPtr);
    // The entry's own table supplies the count, which works because LinkEntry sets tablePtr before
    // an entry can be reached.
    const int count = hPtr->tablePtr->keyType;
    for (int i = 0; i < count; i++) {
	if (words[i] != hPtr->key.words[i]) {
	    return 0;
	}
    }
    return 1;
}

Qor_HashEntry *
AllocArrayEntry(Qor_HashTable *tablePtr, void *keyPtr)
{
    const size_t count = static_cast<size_t>(tablePtr->keyType);
    // The struct already holds one word of the key, so a key of three words adds room for two.
    const size_t size = sizeof(Qor_HashEntry) + (count - 1) * sizeof(uintptr_t);
    auto *hPtr = static_cast<Qor_HashEntry *>(AllocChecked(size));
    std::memcpy(hPtr->key.words, keyPtr, count * sizeof(uintptr_t));
    hPtr->clientData = nullptr;
    return hPtr;
}

/* Value keys: hashed and compared by string form; the entry holds a reference. */

unsigned int
HashObjKey(Qor_HashTable *, void *keyPtr)
{
    int length;
    // This can create the string form of a value that has none. The hash is then stored in the
    // entry and not worked out again, so a key's string must not change while it is in a table.
    const char *bytes = Qor_GetStringFromObj(static_cast<Qor_Obj *>(keyPtr), &length);
    return QorHashString(bytes, static_cast<size_t>(length));
}

int
CompareObjKeys(void *keyPtr, Qor_HashEntry *hPtr)
{
    Qor_Obj *objPtr1 = static_cast<Qor_Obj *>(keyPtr);
    Qor_Obj *objPtr2 = hPtr->key.objPtr;
    // The same value is equal to itself without looking at, or creating, its string.
    if (objPtr1 == objPtr2) {
	return 1;
    }
    int length1, length2;
    const char *p1 = Qor_GetStringFromObj(objPtr1, &length1);
    const char *p2 = Qor_GetStringFromObj(objPtr2, &length2);
    // Lengths are compared first and the bytes by count, so zero bytes inside a string do not end
    // the comparison early.
    return length1 == length2
	    && std::memcmp(p1, p2, static_cast<size_t>(length1)) == 0;
}

Qor_HashEntry *
AllocObjEntry(Qor_HashTable *, void *keyPtr)
{
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(keyPtr);
    auto *hPtr = static_cast<Qor_HashEntry *>(Qor_Alloc(sizeof(Qor_HashEntry)));
    hPtr->key.objPtr = objPtr;
    // The reference keeps the value alive as long as the entry; FreeObjEntry gives it back.
    Qor_IncrRefCount(objPtr);
    hPtr->clientData = nullptr;
    return hPtr;
}

void
FreeObjEntry(Qor_HashEntry *hPtr)
{
    Qor_Obj *objPtr = hPtr->key.objPtr;
    Qor_DecrRefCount(objPtr);
    Qor_Free(hPtr);
}

} // namespace

const Qor_HashKeyType qorStringHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION, 0,
    HashStringKey, CompareStringKeys, AllocStringEntry, nullptr
};

// With no procedures, lookups compare the word itself and entries are allocated and freed in the
// plain way.
const Qor_HashKeyType qorOneWordHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION, 0, nullptr, nullptr, nullptr, nullptr
};

// The plain sum in HashArrayKey is weak in its low bits, so the flag sends it through the
// scattered index.
const Qor_HashKeyType qorArrayHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION, QOR_HASH_KEY_RANDOMIZE_HASH,
    HashArrayKey, CompareArrayKeys, AllocArrayEntry, nullptr
};

// The free procedure is required here, because the default release would free the entry and leave
// its reference to the value behind.
const Qor_HashKeyType qorObjHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION, 0,
    HashObjKey, CompareObjKeys, AllocObjEntry, FreeObjEntry
};

/* The digits read as the string form would, so the hash is the same. */
void
QorObjKey::TextWithoutString()
{
    const Qor_ObjType *typePtr = objPtr->typePtr;
    int64_t value;
    // Integers are written into the key's own buffer, so a lookup need not create a string on the
    // value. Other types go through Qor_GetStringFromObj.
    if (typePtr == &qorIntType) {
	value = objPtr->internalRep.longValue;
    } else if (typePtr == &qorWideIntType) {
	value = objPtr->internalRep.wideValue;
    } else {
	bytes = Qor_GetStringFromObj(objPtr, &length);
	return;
    }
    char *end = digits + sizeof(digits);
    // The digits are written backwards from the end of the buffer and bytes points into this key.
    // length marks their extent, and a copied key would still point at the original's digits.
    bytes = QorWriteDecimal(value, end);
    length = static_cast<int>(end - bytes);
}

namespace {

/* Keys are mostly short: a call to memcmp costs more than the bytes. */
inline bool
SameBytes(const char *a, const char *b, size_t length)
{
    if (length > 16) {
	return std::memcmp(a, b, length) == 0;
    }
    for (size_t i = 0; i < length; i++) {
	if (a[i] != b[i]) {
	    return false;
	}
    }
    return true;
}

}  // namespace

Qor_HashEntry *
QorObjKeyLookup(Qor_HashTable *tablePtr, const QorObjKey &key, int *newPtr)
{
    // This routine reads the buckets directly instead of calling findProc, so it has to test for a
    // deleted table itself.
    if (tablePtr->findProc == BogusFind) {
	/* A deleted table traps as its own procedures do. */
	return newPtr != nullptr ? BogusCreate(tablePtr, nullptr, newPtr)
		: BogusFind(tablePtr, nullptr);
    }
    // The record is read without TypeOf, so the table must be of a custom kind whose keys are
    // values. key.hash must match what the record's hash procedure gives for the same string,
    // since both routes share the chains.
    const Qor_HashKeyType *typePtr = tablePtr->keyTypePtr;
    unsigned int index = (typePtr->flags & QOR_HASH_KEY_RANDOMIZE_HASH)
	    ? ScatteredIndex(tablePtr, key.hash) : MaskedIndex(tablePtr, key.hash);
    const size_t length = static_cast<size_t>(key.length);
    for (Qor_HashEntry *hPtr = tablePtr->buckets[index]; hPtr != nullptr;
	    hPtr = hPtr->nextPtr) {
	if (hPtr->hash != key.hash) {
	    continue;
	}
	Qor_Obj *otherPtr = hPtr->key.objPtr;
	if (otherPtr != key.objPtr) {
	    // Qor_GetString fills in the length together with the bytes, so it has to run before the
	    // length is read.
	    const char *p = otherPtr->bytes != nullptr ? otherPtr->bytes
		    : Qor_GetString(otherPtr);
	    if (static_cast<size_t>(otherPtr->length) != length
		    || !SameBytes(p, key.bytes, length)) {
		continue;
	    }
	}
	if (newPtr != nullptr) {
	    *newPtr = 0;
	}
	return hPtr;
    }
    // A null newPtr means a plain find, so a miss ends here and adds nothing.
    if (newPtr == nullptr) {
	return nullptr;
    }
    *newPtr = 1;
    // The stored key gets its string now, so later lookups can compare its bytes without creating
    // them.
    if (key.objPtr->bytes == nullptr) {
	Qor_GetString(key.objPtr);
    }
    Qor_HashEntry *hPtr = typePtr->allocEntryProc(tablePtr, key.objPtr);
    LinkEntry(tablePtr, hPtr, key.hash, index);
    return hPtr;
}

extern "C" {

QOR_API void
Qor_InitHashTable(Qor_HashTable *tablePtr, int keyType)
{
    Qor_InitCustomHashTable(tablePtr, keyType, nullptr);
}

QOR_API void
Qor_InitCustomHashTable(Qor_HashTable *tablePtr, int keyType,
	const Qor_HashKeyType *typePtr)
{
    // Kinds below the custom ones do not exist. Values that are not one of the named kinds are
    // taken as the word count of an array key.
    if (keyType < QOR_CUSTOM_TYPE_KEYS) {
	Qor_Panic("invalid hash table key type %d", keyType);
    }
    // The table points into itself, and its entries point back to it, so a table must not be
    // copied or moved in memory once it is set up.
    tablePtr->buckets = tablePtr->staticBuckets;
    for (Qor_HashEntry *&head : tablePtr->staticBuckets) {
	head = nullptr;
    }
    tablePtr->numBuckets = QOR_SMALL_HASH_TABLE;
    tablePtr->numEntries = 0;
    // The table grows at an average of three entries a bucket, and RebuildTable keeps that ratio
    // by multiplying both numbers by four.
    tablePtr->rebuildSize = 3 * QOR_SMALL_HASH_TABLE;
    tablePtr->downShift = 28;
    tablePtr->mask = QOR_SMALL_HASH_TABLE - 1;
    tablePtr->keyType = keyType;
    tablePtr->keyTypePtr = typePtr;
    switch (keyType) {
    case QOR_STRING_KEYS:
	// Binding the specialised routines here means later calls need no switch on the key kind.
	tablePtr->findProc = FindOnly<StringLookup<false>>;
	tablePtr->createProc = StringLookup<true>;
	break;
    case QOR_ONE_WORD_KEYS:
	tablePtr->findProc = FindOnly<OneWordLookup<false>>;
	tablePtr->createProc = OneWordLookup<true>;
	break;
    default:
	tablePtr->findProc = FindOnly<TypedLookup<false>>;
	tablePtr->createProc = TypedLookup<true>;
	break;
    }
}

/* Pointer kind, so the key read back from an entry is the value itself. */
QOR_API void
Qor_InitObjHashTable(Qor_HashTable *tablePtr)
{
    Qor_InitCustomHashTable(tablePtr, QOR_CUSTOM_PTR_KEYS, &qorObjHashKeyType);
}

QOR_API Qor_HashEntry *
Qor_FindHashEntry(Qor_HashTable *tablePtr, const void *key)
{
    // The kind given at initialisation decides how key is read: as a string, as a bare word, as an
    // array of words or as the record's procedures see it.
    return tablePtr->findProc(tablePtr, static_cast<const char *>(key));
}

QOR_API Qor_HashEntry *
Qor_CreateHashEntry(Qor_HashTable *tablePtr, const void *key, int *newPtr)
{
    return tablePtr->createProc(tablePtr, static_cast<const char *>(key), newPtr);
}

QOR_API void
Qor_DeleteHashEntry(Qor_HashEntry *entryPtr)
{
    Qor_HashTable *tablePtr = entryPtr->tablePtr;
    // The stored hash leads straight to the chain, without hashing the key again. Following the
    // links rather than the entries makes removal of the first entry the same as any other.
    Qor_HashEntry **linkPtr =
	    &tablePtr->buckets[BucketIndex(tablePtr, entryPtr->hash)];
    while (*linkPtr != entryPtr) {
	if (*linkPtr == nullptr) {
	    Qor_Panic("malformed bucket chain in Qor_DeleteHashEntry");
	}
	linkPtr = &(*linkPtr)->nextPtr;
    }
    *linkPtr = entryPtr->nextPtr;
    // The bucket array never shrinks, so deletions leave the chains shorter and the growth
    // threshold where it was.
    tablePtr->numEntries--;
    FreeEntry(TypeOf(tablePtr), entryPtr);
}

QOR_API void
Qor_DeleteHashTable(Qor_HashTable *tablePtr)
{
    const Qor_HashKeyType *typePtr = TypeOf(tablePtr);
    for (int i = 0; i < tablePtr->numBuckets; i++) {
	Qor_HashEntry *hPtr = tablePtr->buckets[i];
	while (hPtr != nullptr) {
	    // The successor has to be read before the entry is freed.
	    Qor_HashEntry *next = hPtr->nextPtr;
	    FreeEntry(typePtr, hPtr);
	    hPtr = next;
	}
    }
    if (tablePtr->buckets != tablePtr->staticBuckets) {
	if (typePtr != nullptr && (typePtr->flags & QOR_HASH_KEY_SYSTEM_HASH)) {
	    std::free(tablePtr->buckets);
	} else {
	    Qor_Free(tablePtr->buckets);
	}
    }

    /*
     * Leave an empty shape behind so a walk or the statistics of a deleted
     * table read nothing freed; lookups and insertions trap.
     */
    tablePtr->buckets = tablePtr->staticBuckets;
    for (Qor_HashEntry *&head : tablePtr->staticBuckets) {
	head = nullptr;
    }
    tablePtr->numBuckets = QOR_SMALL_HASH_TABLE;
    tablePtr->numEntries = 0;
    tablePtr->rebuildSize = 3 * QOR_SMALL_HASH_TABLE;
    tablePtr->downShift = 28;
    tablePtr->mask = QOR_SMALL_HASH_TABLE - 1;
    // keyType and keyTypePtr stay as they were, so a second delete walks the empty static buckets
    // and frees nothing. The table needs a new initialisation before it can be used again.
    tablePtr->findProc = BogusFind;
    tablePtr->createProc = BogusCreate;
}

QOR_API Qor_HashEntry *
Qor_FirstHashEntry(Qor_HashTable *tablePtr, Qor_HashSearch *searchPtr)
{
    searchPtr->tablePtr = tablePtr;
    searchPtr->nextIndex = 0;
    searchPtr->nextEntryPtr = nullptr;
    return Qor_NextHashEntry(searchPtr);
}

QOR_API Qor_HashEntry *
Qor_NextHashEntry(Qor_HashSearch *searchPtr)
{
    Qor_HashTable *tablePtr = searchPtr->tablePtr;
    // Empty buckets are skipped until an entry turns up or the buckets run out, so entries come in
    // bucket order, not in order of insertion.
    while (searchPtr->nextEntryPtr == nullptr) {
	if (searchPtr->nextIndex >= tablePtr->numBuckets) {
	    return nullptr;
	}
	searchPtr->nextEntryPtr = tablePtr->buckets[searchPtr->nextIndex];
	searchPtr->nextIndex++;
    }
    Qor_HashEntry *hPtr = searchPtr->nextEntryPtr;
    // The search steps past the entry before returning it, so the caller may delete that entry.
    // Deleting a different one could remove the entry remembered here, and an insertion that grows
    // the table rearranges the chains under the search.
    searchPtr->nextEntryPtr = hPtr->nextPtr;
    return hPtr;
}

QOR_API char *
Qor_HashStats(Qor_HashTable *tablePtr)
{
    constexpr int kNumCounters = 10;
    constexpr size_t kSize = 900;
    int count[kNumCounters] = {};
    int overflow = 0;
    double average = 0.0;

    for (int i = 0; i < tablePtr->numBuckets; i++) {
	int j = 0;
	for (Qor_HashEntry *hPtr = tablePtr->buckets[i]; hPtr != nullptr;
		hPtr = hPtr->nextPtr) {
	    j++;
	}
	if (j < kNumCounters) {
	    count[j]++;
	} else {
	    overflow++;
	}
	// The test avoids a division by zero in an empty table, whose average stays 0.
	if (tablePtr->numEntries != 0) {
	    double n = j;
	    // Finding each entry of a chain of n once takes n(n + 1) / 2 steps, divided here by all
	    // entries. Chains of 3 and 1 give 1.5 + 0.25 = 1.75, which is (1 + 2 + 3 + 1) / 4.
	    average += (n + 1.0) * (n / tablePtr->numEntries) / 2.0;
	}
    }

    // The buffer passes to the caller, who has to release it.
    char *result = static_cast<char *>(Qor_Alloc(kSize));
    size_t used = 0;
    auto append = [&](const char *format, auto... args) {
	int n = std::snprintf(result + used, kSize - used, format, args...);
	if (n > 0) {
	    used += static_cast<size_t>(n);
	    // snprintf returns the length it wanted, not what it wrote. Without the cap used could
	    // pass kSize, and kSize - used would wrap to a huge size.
	    if (used >= kSize) {
		used = kSize - 1;
	    }
	}
    };
    append("%d entries in table, %d buckets\n", tablePtr->numEntries,
	    tablePtr->numBuckets);
    for (int i = 0; i < kNumCounters; i++) {
	append("number of buckets with %d entries: %d\n", i, count[i]);
    }
    append("number of buckets with %d or more entries: %d\n", kNumCounters,
	    overflow);
    append("average search distance for entry: %.1f", average);
    return result;
}

} // extern "C"
