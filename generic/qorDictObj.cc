/*
 * qorDictObj.cc --
 *
 *	The "dict" value type: a hash table of key values whose entries are
 *	also chained in insertion order, its text form, conversion from text
 *	and lists, nested paths and the Qor_DictObj* operations. The dict
 *	command lives in qorDictCmd.cc.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorHashInt.h"
#include "qorList.h"
#include "qorDict.h"

#include <climits>
#include <new>
#include <vector>

namespace {

// Stores a dictionary as a hash table whose entries are also doubly linked in insertion order, so
// lookups go through the table while copying, printing and iterating follow the chain. Operations
// first convert the object in place through GetDictFromObj, then work on the Dict behind it. An
// edit must also discard the cached string and step the epoch, which is how a running search
// notices the change. Nested edits walk down with QorTraceDictPath, which leaves child-to-parent
// links, and finish with QorInvalidateDictChain, which follows those links back up. The Dict has
// its own reference count, so a search can outlive the object's dictionary form.
void FreeDictInternalRep(Qor_Obj *dictPtr);
void DupDictInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr);
void UpdateStringOfDict(Qor_Obj *dictPtr);
int SetDictFromAny(Qor_Interp *interp, Qor_Obj *objPtr);

}  // namespace

// Type checks compare typePtr with the address of this record, so it doubles as the mark of a
// dictionary.
const Qor_ObjType qorDictType = {
    "dict",
    FreeDictInternalRep,
    DupDictInternalRep,
    UpdateStringOfDict,
    SetDictFromAny,
};

namespace {

/* ---------------------------------------------------------------------
 * Chain key type: value keys compared by string, entries with links.
 */

inline Qor_Obj *
KeyOf(const ChainEntry *cPtr)
{
    return cPtr->entry.key.objPtr;
}

inline Qor_Obj *
ValueOf(const ChainEntry *cPtr)
{
    return static_cast<Qor_Obj *>(cPtr->entry.clientData);
}

/* The string form, generated only when missing (keys seldom lack it). */
inline const char *
TextOf(Qor_Obj *objPtr)
{
    return objPtr->bytes != nullptr ? objPtr->bytes : Qor_GetString(objPtr);
}

unsigned int
ChainHashKey(Qor_HashTable *, void *keyPtr)
{
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(keyPtr);
    // TextOf has to run before length is read, because generating a missing string is what sets
    // the length.
    const char *bytes = TextOf(objPtr);
    return QorHashString(bytes, (size_t) objPtr->length);
}

// Returns 1 for equal keys and 0 otherwise. Equality is by bytes, so a number 1 and a string "1"
// are the same key. Both strings are fetched before the lengths are compared, since either may
// still have to be generated.
int
ChainCompareKeys(void *keyPtr, Qor_HashEntry *hPtr)
{
    Qor_Obj *o1 = static_cast<Qor_Obj *>(keyPtr);
    Qor_Obj *o2 = hPtr->key.objPtr;
    if (o1 == o2) {
	return 1;
    }
    const char *p1 = TextOf(o1);
    const char *p2 = TextOf(o2);
    return o1->length == o2->length
	    && std::memcmp(p1, p2, (size_t) o1->length) == 0;
}

// The entry holds a reference to the caller's key object instead of copying its text;
// ChainFreeEntry gives it back. The value starts as null, which the deletion routines accept, and
// the links are set afterwards by CreateChainEntry.
Qor_HashEntry *
ChainAllocEntry(Qor_HashTable *, void *keyPtr)
{
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(keyPtr);
    ChainEntry *cPtr = static_cast<ChainEntry *>(Qor_Alloc(sizeof(ChainEntry)));
    cPtr->entry.key.objPtr = objPtr;
    Qor_IncrRefCount(objPtr);
    cPtr->entry.clientData = nullptr;
    cPtr->prevPtr = nullptr;
    cPtr->nextPtr = nullptr;
    return &cPtr->entry;
}

void
ChainFreeEntry(Qor_HashEntry *hPtr)
{
    Qor_Obj *objPtr = hPtr->key.objPtr;
    Qor_DecrRefCount(objPtr);
    Qor_Free(hPtr);
}

const Qor_HashKeyType chainHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION,
    0,
    ChainHashKey,
    ChainCompareKeys,
    ChainAllocEntry,
    ChainFreeEntry,
};

/* ---------------------------------------------------------------------
 * Records.
 */

inline ChainEntry *
AsChain(Qor_HashEntry *hPtr)
{
    // Valid only while the hash entry is the first member of ChainEntry; ChainFreeEntry relies on
    // the same layout when it frees the whole record through the entry pointer.
    return reinterpret_cast<ChainEntry *>(hPtr);
}

/* Epochs stay non-negative, so -1 always means "iteration finished". */
inline void
BumpEpoch(Dict *dict)
{
    // Wraps by hand because signed overflow is undefined: after INT32_MAX comes 0, never a
    // negative number.
    dict->epoch = dict->epoch == INT32_MAX ? 0 : dict->epoch + 1;
}

Dict *
NewDictRep()
{
    Dict *dict = static_cast<Dict *>(Qor_Alloc(sizeof(Dict)));
    Qor_InitCustomHashTable(&dict->table, QOR_CUSTOM_PTR_KEYS,
	    &chainHashKeyType);
    dict->entryChainHead = nullptr;
    dict->entryChainTail = nullptr;
    dict->epoch = 0;
    // This first reference belongs to the object that will carry the record; each running search
    // adds another.
    dict->refCount = 1;
    dict->chain = nullptr;
    return dict;
}

/* Releases the values in chain order, then the table with its keys. */
void
DeleteDictRep(Dict *dict)
{
    for (ChainEntry *cPtr = dict->entryChainHead; cPtr != nullptr;
	    cPtr = cPtr->nextPtr) {
	Qor_Obj *valuePtr = ValueOf(cPtr);
	if (valuePtr != nullptr) {
	    Qor_DecrRefCount(valuePtr);
	}
    }
    Qor_DeleteHashTable(&dict->table);
    Qor_Free(dict);
}

inline void
InstallDictRep(Qor_Obj *objPtr, Dict *dict)
{
    objPtr->internalRep.twoPtrValue.ptr1 = dict;
    objPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    objPtr->typePtr = &qorDictType;
}

/* The entry for the key, created at the end of the chain when new. */
inline ChainEntry *
CreateChainEntry(Dict *dict, Qor_Obj *keyPtr, int *isNewPtr)
{
    QorObjKey key(keyPtr);
    ChainEntry *cPtr = AsChain(QorObjKeyLookup(&dict->table, key, isNewPtr));
    if (*isNewPtr) {
	cPtr->prevPtr = dict->entryChainTail;
	if (dict->entryChainTail == nullptr) {
	    dict->entryChainHead = cPtr;
	} else {
	    dict->entryChainTail->nextPtr = cPtr;
	}
	dict->entryChainTail = cPtr;
    }
    return cPtr;
}

/* Stores the value (a new reference) under the key; no epoch step. */
inline void
PutEntry(Dict *dict, Qor_Obj *keyPtr, Qor_Obj *valuePtr)
{
    int isNew;
    ChainEntry *cPtr = CreateChainEntry(dict, keyPtr, &isNew);
    // The new reference is taken before the old one is released, so storing the value that is
    // already there cannot destroy it in between.
    Qor_IncrRefCount(valuePtr);
    if (!isNew) {
	Qor_DecrRefCount(ValueOf(cPtr));
    }
    cPtr->entry.clientData = valuePtr;
}

/* Releases the value, unlinks the entry and drops it with its key. */
void
DeleteChainEntry(Dict *dict, ChainEntry *cPtr)
{
    // Read first because deleting the hash entry frees the record. The value is released last,
    // when the chain and the table no longer mention the entry.
    Qor_Obj *valuePtr = ValueOf(cPtr);
    if (cPtr->prevPtr == nullptr) {
	dict->entryChainHead = cPtr->nextPtr;
    } else {
	cPtr->prevPtr->nextPtr = cPtr->nextPtr;
    }
    if (cPtr->nextPtr == nullptr) {
	dict->entryChainTail = cPtr->prevPtr;
    } else {
	cPtr->nextPtr->prevPtr = cPtr->prevPtr;
    }
    Qor_DeleteHashEntry(&cPtr->entry);
    if (valuePtr != nullptr) {
	Qor_DecrRefCount(valuePtr);
    }
}

inline ChainEntry *
FindChainEntry(Dict *dict, Qor_Obj *keyPtr)
{
    QorObjKey key(keyPtr);
    return AsChain(QorObjKeyLookup(&dict->table, key, nullptr));
}

Dict *
CopyDictRep(const Dict *src)
{
    // Keys and values are shared with the source by reference, so the copy is one level deep.
    // Inserting in chain order gives the copy the same order, and its epoch and parent link start
    // fresh.
    Dict *dict = NewDictRep();
    for (ChainEntry *cPtr = src->entryChainHead; cPtr != nullptr;
	    cPtr = cPtr->nextPtr) {
	int isNew;
	ChainEntry *newPtr = CreateChainEntry(dict, KeyOf(cPtr), &isNew);
	Qor_Obj *valuePtr = ValueOf(cPtr);
	Qor_IncrRefCount(valuePtr);
	newPtr->entry.clientData = valuePtr;
    }
    return dict;
}

inline void
DiscardString(Qor_Obj *objPtr)
{
    if (objPtr->bytes != nullptr) {
	// The empty string is a shared constant and must not be freed. Callers convert the object to a
	// dictionary before coming here, since the string may be the only form it has.
	if (objPtr->bytes != qorEmptyStringRep) {
	    Qor_Free(objPtr->bytes);
	}
	objPtr->bytes = nullptr;
	objPtr->length = 0;
    }
}

// Returns the record, converting the object in place if needed, or null when it is not a valid
// dictionary. Shared objects may be converted too, because their value stays the same.
inline Dict *
GetDictFromObj(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (objPtr->typePtr != &qorDictType
	    && SetDictFromAny(interp, objPtr) != QOR_OK) {
	return nullptr;
    }
    return QorDictRepPtr(objPtr);
}

inline void
CheckUnshared(Qor_Obj *objPtr, const char *name)
{
    // Edits happen in place, so with a shared object every other holder would see its value
    // change.
    if (Qor_IsShared(objPtr)) {
	Qor_Panic("%s called with shared object", name);
    }
}

/* ---------------------------------------------------------------------
 * Type procedures.
 */

void
FreeDictInternalRep(Qor_Obj *dictPtr)
{
    Dict *dict = QorDictRepPtr(dictPtr);
    // A search begun by Qor_DictObjFirst may still hold the record; then it survives here and
    // Qor_DictObjDone deletes it.
    if (--dict->refCount <= 0) {
	DeleteDictRep(dict);
    }
    dictPtr->internalRep.twoPtrValue.ptr1 = nullptr;
    dictPtr->typePtr = nullptr;
}

void
DupDictInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr)
{
    InstallDictRep(copyPtr, CopyDictRep(QorDictRepPtr(srcPtr)));
}

// Lists and dictionaries are singled out because generating their strings can lead into further
// nested values.
inline bool
NeedsString(const Qor_Obj *objPtr)
{
    return objPtr->bytes == nullptr && (objPtr->typePtr == &qorDictType
	    || objPtr->typePtr == &qorListType);
}

[[noreturn]] void
TooBig()
{
    Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
}

/*
 * Writes the canonical list form of the key/value sequence. Returns false,
 * having changed nothing, when a value is a list or dictionary still
 * without string form (asking for it here would recurse).
 */
bool
GenerateDictString(Qor_Obj *dictPtr)
{
    Dict *dict = QorDictRepPtr(dictPtr);
    int numEntries = dict->table.numEntries;
    if (numEntries == 0) {
	dictPtr->bytes = qorEmptyStringRep;
	dictPtr->length = 0;
	return true;
    }
    for (ChainEntry *cPtr = dict->entryChainHead; cPtr != nullptr;
	    cPtr = cPtr->nextPtr) {
	if (NeedsString(ValueOf(cPtr))) {
	    return false;
	}
    }
    // Bounds the element count and the flags array: 1 << 29 entries would mean 1 << 30 elements
    // and, at four bytes per int, 1 << 32 bytes of flags.
    if (numEntries >= (1 << 29)) {
	TooBig();
    }
    int numElems = 2 * numEntries;

    // Up to 10 entries, or 20 elements, need no heap block for the flags.
    int localFlags[20];
    int *flags = localFlags;
    if (numElems > 20) {
	flags = static_cast<int *>(Qor_Alloc((unsigned) numElems * sizeof(int)));
    }
    size_t total = 0;
    int i = 0;
    for (ChainEntry *cPtr = dict->entryChainHead; cPtr != nullptr;
	    cPtr = cPtr->nextPtr) {
	for (Qor_Obj *elemPtr : {KeyOf(cPtr), ValueOf(cPtr)}) {
	    int len;
	    const char *elem = Qor_GetStringFromObj(elemPtr, &len);
	    // Only the first element of the text may need its leading hash sign quoted, since only
	    // there could the list be taken for a comment. The scan leaves its quoting choice in
	    // flags[i] for the second pass.
	    flags[i] = i ? QOR_DONT_QUOTE_HASH : 0;
	    total += (size_t) QorScanElement(elem, len, &flags[i]);
	    if (total > INT_MAX) {
		TooBig();
	    }
	    i++;
	}
    }
    // One separator between neighbours. For a 1 b 2 the elements take 4 bytes and the separators
    // 3, so total is 7 and 8 bytes are allocated.
    total += (size_t) numElems - 1;
    if (total > INT_MAX) {
	TooBig();
    }

    char *start = static_cast<char *>(Qor_Alloc((unsigned) total + 1));
    char *dst = start;
    i = 0;
    for (ChainEntry *cPtr = dict->entryChainHead; cPtr != nullptr;
	    cPtr = cPtr->nextPtr) {
	for (Qor_Obj *elemPtr : {KeyOf(cPtr), ValueOf(cPtr)}) {
	    int conv = flags[i] | (i ? QOR_DONT_QUOTE_HASH : 0);
	    // Reads bytes and length directly, as the first pass has already made every element's
	    // string.
	    dst += QorConvertElement(elemPtr->bytes, elemPtr->length, dst, conv);
	    *dst++ = ' ';
	    i++;
	}
    }
    // Each element was followed by a space, so the last one becomes the terminator. The length
    // comes from what was written, not from the scanned total.
    dst[-1] = '\0';
    dictPtr->bytes = start;
    dictPtr->length = (int32_t) (dst - 1 - start);
    if (flags != localFlags) {
	Qor_Free(flags);
    }
    return true;
}

/*
 * Nested dictionaries and lists without string forms are generated
 * bottom-up with an explicit stack, so deep nesting costs heap, not native
 * stack. A list whose elements all have strings is generated by its own
 * module without going deeper.
 */
void
UpdateStringOfDict(Qor_Obj *dictPtr)
{
    // Handles flat dictionaries, and those whose nested values already have strings, without
    // building a stack.
    if (GenerateDictString(dictPtr)) {
	return;
    }

    struct Frame {
	Qor_Obj *objPtr;
	ChainEntry *nextEntry;	/* dictionaries */
	int nextIndex;		/* lists */
    };
    std::vector<Frame> stack;
    try {
	stack.push_back({dictPtr, QorDictRepPtr(dictPtr)->entryChainHead, 0});
	while (!stack.empty()) {
	    // This reference dies when the stack grows or shrinks, so it is not used after the push
	    // below, and the object is copied out before the pop.
	    Frame &top = stack.back();
	    Qor_Obj *childPtr = nullptr;
	    if (top.objPtr->typePtr == &qorDictType) {
		while (top.nextEntry != nullptr) {
		    Qor_Obj *v = ValueOf(top.nextEntry);
		    // The cursor moves on before the child is pushed, so the scan resumes after that child
		    // once it has its string. A value that occurs twice is generated once, as NeedsString
		    // is false the second time.
		    top.nextEntry = top.nextEntry->nextPtr;
		    if (NeedsString(v)) {
			childPtr = v;
			break;
		    }
		}
	    } else {
		List *rep = QorListRepPtr(top.objPtr);
		while (top.nextIndex < rep->elemCount) {
		    Qor_Obj *e = rep->elements[top.nextIndex++];
		    if (NeedsString(e)) {
			childPtr = e;
			break;
		    }
		}
	    }
	    if (childPtr != nullptr) {
		ChainEntry *first = childPtr->typePtr == &qorDictType
			? QorDictRepPtr(childPtr)->entryChainHead : nullptr;
		stack.push_back({childPtr, first, 0});
		continue;
	    }
	    // No child is left without a string, so this object can be generated without recursion.
	    // For a dictionary holding a list holding a dictionary, the inner dictionary is done
	    // first, then the list, then the outer one.
	    Qor_Obj *doneObj = top.objPtr;
	    stack.pop_back();
	    if (doneObj->typePtr == &qorDictType) {
		(void) GenerateDictString(doneObj);
	    } else {
		(void) Qor_GetString(doneObj);
	    }
	}
    } catch (const std::bad_alloc &) {
	Qor_Panic("unable to alloc dict string generation stack");
    }
}

/* Makes a key or value from one element found in a text. */
Qor_Obj *
ElementObj(const char *start, int size, int literal)
{
    if (literal) {
	return Qor_NewStringObj(start, size);
    }
    Qor_Obj *objPtr = Qor_NewObj();
    char *bytes = static_cast<char *>(Qor_Alloc((unsigned) size + 1));
    objPtr->bytes = bytes;
    objPtr->length = QorCopyAndCollapse(size, start, bytes);
    return objPtr;
}

int
DictFormatError(Qor_Interp *interp, Dict *dict)
{
    // Drops the partly built record with the references it took. The object being converted has
    // not been touched yet, so it keeps its former representation.
    DeleteDictRep(dict);
    if (interp != nullptr) {
	Qor_SetErrorCode(interp, "QOR", "VALUE", "DICTIONARY", nullptr);
    }
    return QOR_ERROR;
}

int
MissingValue(Qor_Interp *interp, Dict *dict)
{
    QorErrorf(interp, nullptr, "missing value to go with key");
    return DictFormatError(interp, dict);
}

// Builds a complete new record from list elements or text and installs it only on success. For
// duplicate keys the last value wins at the first key's position: a 1 b 2 a 3 gives a 3 b 2. The
// object's string, if any, is kept as it was.
int
SetDictFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (objPtr->typePtr == &qorDictType) {
	return QOR_OK;
    }
    Dict *dict = NewDictRep();

    if (objPtr->typePtr == &qorListType) {
	int objc;
	Qor_Obj **objv;
	Qor_ListObjGetElements(nullptr, objPtr, &objc, &objv);
	// An odd count leaves the last key without a value.
	if (objc & 1) {
	    return MissingValue(interp, dict);
	}
	for (int i = 0; i < objc; i += 2) {
	    int isNew;
	    ChainEntry *cPtr = CreateChainEntry(dict, objv[i], &isNew);
	    Qor_IncrRefCount(objv[i + 1]);
	    if (!isNew) {
		/* The text must go on showing every pair, duplicates too. */
		(void) Qor_GetString(objPtr);
		Qor_DecrRefCount(ValueOf(cPtr));
	    }
	    cPtr->entry.clientData = objv[i + 1];
	}
    } else {
	int length;
	const char *p = Qor_GetStringFromObj(objPtr, &length);
	const char *limit = p + length;
	while (p < limit) {
	    const char *elemStart;
	    int elemSize, literal;
	    if (QorFindElement(interp, p, (int) (limit - p), &elemStart, &p,
		    &elemSize, &literal) != QOR_OK) {
		return DictFormatError(interp, dict);
	    }
	    // No element was found, only the end of the text, so trailing white space after a complete
	    // pair is accepted. The same result after a key means that its value is missing.
	    if (elemStart == limit) {
		break;
	    }
	    // Holds the key while its value is parsed. It frees the key on an error return, and also
	    // when an equal key is already present, since the table then keeps its older key object.
	    ObjRef keyRef(ElementObj(elemStart, elemSize, literal));
	    if (QorFindElement(interp, p, (int) (limit - p), &elemStart, &p,
		    &elemSize, &literal) != QOR_OK) {
		return DictFormatError(interp, dict);
	    }
	    if (elemStart == limit) {
		return MissingValue(interp, dict);
	    }
	    PutEntry(dict, keyRef.get(), ElementObj(elemStart, elemSize,
		    literal));
	}
    }

    // Must wait until the new record holds its own references, because freeing a list
    // representation may release the elements just read.
    QorFreeIntRep(objPtr);
    InstallDictRep(objPtr, dict);
    return QOR_OK;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Nested paths.
 */

namespace {

/*
 * A walk that ends without a change leaves no parent links behind: they
 * would point at values that may be gone by the next walk.
 */
void
DropChainLinks(Qor_Obj *dictObj, int flags)
{
    // Starts at the deepest dictionary reached and clears each link after reading it, up to the
    // root, whose link is null.
    while ((flags & DICT_PATH_UPDATE) && dictObj != nullptr) {
	Dict *dict = QorDictRepPtr(dictObj);
	dictObj = dict->chain;
	dict->chain = nullptr;
    }
}

}  // namespace

// Follows keyc keys down and returns the dictionary reached, which is dictPtr itself when keyc is
// 0. The result is borrowed. When updating, each dictionary's chain points to its parent: for keys
// a b, the b dictionary links to a, and a to the root. After success the caller has to finish with
// QorInvalidateDictChain, which also covers strings and epochs made stale by created levels.
Qor_Obj *
QorTraceDictPath(Qor_Interp *interp, Qor_Obj *dictPtr, int keyc,
	Qor_Obj *const keyv[], int flags)
{
    Dict *dict = GetDictFromObj(interp, dictPtr);
    if (dict == nullptr) {
	return nullptr;
    }
    if (flags & DICT_PATH_UPDATE) {
	// The root ends the upward walk, so a link left from elsewhere must not remain.
	dict->chain = nullptr;
    }
    for (int i = 0; i < keyc; i++) {
	ChainEntry *cPtr = FindChainEntry(dict, keyv[i]);
	Qor_Obj *childPtr;
	if (cPtr == nullptr) {
	    if (flags & DICT_PATH_EXISTS) {
		DropChainLinks(dictPtr, flags);
		return DICT_PATH_NOT_EXIST;
	    }
	    // Compares against the whole mask, so having only some of its bits set does not allow
	    // creation.
	    if ((flags & DICT_PATH_CREATE) != DICT_PATH_CREATE) {
		if (interp != nullptr) {
		    const char *key = Qor_GetString(keyv[i]);
		    QorErrorf(interp, nullptr,
			    "key \"%s\" not known in dictionary", key);
		    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "DICT", key,
			    nullptr);
		}
		DropChainLinks(dictPtr, flags);
		return nullptr;
	    }
	    int isNew;
	    // A created level is empty, so every later key is created as well and no failed lookup or
	    // conversion can follow a creation. The epoch is left to the caller's final upward walk.
	    cPtr = CreateChainEntry(dict, keyv[i], &isNew);
	    childPtr = Qor_NewDictObj();
	    Qor_IncrRefCount(childPtr);
	    cPtr->entry.clientData = childPtr;
	} else {
	    childPtr = ValueOf(cPtr);
	    if (GetDictFromObj(interp, childPtr) == nullptr) {
		DropChainLinks(dictPtr, flags);
		return nullptr;
	    }
	}
	if (flags & DICT_PATH_UPDATE) {
	    // A shared child is replaced by a private copy so that the edit does not show through its
	    // other holders. Those holders keep the original alive after this entry's reference is
	    // dropped. Copying adds a reference to each value, so the next dictionary on the path then
	    // counts as shared and is copied in turn. The epoch steps because the entry now holds
	    // another object.
	    if (Qor_IsShared(childPtr)) {
		Qor_DecrRefCount(childPtr);
		childPtr = Qor_DuplicateObj(childPtr);
		Qor_IncrRefCount(childPtr);
		cPtr->entry.clientData = childPtr;
		BumpEpoch(dict);
	    }
	    QorDictRepPtr(childPtr)->chain = dictPtr;
	}
	dictPtr = childPtr;
	dict = QorDictRepPtr(childPtr);
    }
    return dictPtr;
}

// Called after the edit, with the innermost changed dictionary. A parent's string contains its
// child's text, so every level up to the root loses its string and steps its epoch. Links are
// cleared on the way, leaving none for a later edit to follow.
void
QorInvalidateDictChain(Qor_Obj *dictObj)
{
    while (dictObj != nullptr) {
	Dict *dict = QorDictRepPtr(dictObj);
	DiscardString(dictObj);
	BumpEpoch(dict);
	dictObj = dict->chain;
	dict->chain = nullptr;
    }
}

// The argument must already be a dictionary, as its record is read without conversion. Null bytes
// mark the string as missing, so it is generated from the entries when first asked for.
Qor_Obj *
QorDictDupNoString(Qor_Obj *dictPtr)
{
    Qor_Obj *copyPtr = Qor_NewObj();
    copyPtr->bytes = nullptr;
    InstallDictRep(copyPtr, CopyDictRep(QorDictRepPtr(dictPtr)));
    return copyPtr;
}

/* ---------------------------------------------------------------------
 * Public operations.
 */

extern "C" {

QOR_API Qor_Obj *
Qor_NewDictObj(void)
{
    Qor_Obj *dictPtr = Qor_NewObj();
    dictPtr->bytes = nullptr;
    dictPtr->length = 0;
    InstallDictRep(dictPtr, NewDictRep());
    return dictPtr;
}

QOR_API Qor_Obj *
Qor_DbNewDictObj(const char *, int)
{
    return Qor_NewDictObj();
}

QOR_API int
Qor_DictObjPut(Qor_Interp *interp, Qor_Obj *dictPtr, Qor_Obj *keyPtr,
	Qor_Obj *valuePtr)
{
    CheckUnshared(dictPtr, "Qor_DictObjPut");
    Dict *dict = GetDictFromObj(interp, dictPtr);
    if (dict == nullptr) {
	return QOR_ERROR;
    }
    // Comes after the conversion, which may need this string as its source.
    DiscardString(dictPtr);
    PutEntry(dict, keyPtr, valuePtr);
    BumpEpoch(dict);
    return QOR_OK;
}

// A missing key is not an error: the result is QOR_OK with a null value. QOR_ERROR means the
// object is not a dictionary. The value is borrowed; no reference is added for the caller.
QOR_API int
Qor_DictObjGet(Qor_Interp *interp, Qor_Obj *dictPtr, Qor_Obj *keyPtr,
	Qor_Obj **valuePtrPtr)
{
    Dict *dict = GetDictFromObj(interp, dictPtr);
    if (dict == nullptr) {
	*valuePtrPtr = nullptr;
	return QOR_ERROR;
    }
    ChainEntry *cPtr = FindChainEntry(dict, keyPtr);
    *valuePtrPtr = cPtr != nullptr ? ValueOf(cPtr) : nullptr;
    return QOR_OK;
}

QOR_API int
Qor_DictObjRemove(Qor_Interp *interp, Qor_Obj *dictPtr, Qor_Obj *keyPtr)
{
    CheckUnshared(dictPtr, "Qor_DictObjRemove");
    Dict *dict = GetDictFromObj(interp, dictPtr);
    if (dict == nullptr) {
	return QOR_ERROR;
    }
    // Done even when the key is absent, so the text is later regenerated in canonical form; the
    // epoch steps only if an entry goes.
    DiscardString(dictPtr);
    ChainEntry *cPtr = FindChainEntry(dict, keyPtr);
    if (cPtr != nullptr) {
	DeleteChainEntry(dict, cPtr);
	BumpEpoch(dict);
    }
    return QOR_OK;
}

QOR_API int
Qor_DictObjSize(Qor_Interp *interp, Qor_Obj *dictPtr, int *sizePtr)
{
    Dict *dict = GetDictFromObj(interp, dictPtr);
    if (dict == nullptr) {
	return QOR_ERROR;
    }
    *sizePtr = dict->table.numEntries;
    return QOR_OK;
}

// Starts a search and delivers the first pair; the key and value pointers may be null. On a
// non-empty dictionary the search takes a reference, which Qor_DictObjNext releases at the end. A
// caller that stops early must call Qor_DictObjDone. An empty dictionary takes no reference and
// needs no such call.
QOR_API int
Qor_DictObjFirst(Qor_Interp *interp, Qor_Obj *dictPtr,
	Qor_DictSearch *searchPtr, Qor_Obj **keyPtrPtr, Qor_Obj **valuePtrPtr,
	int *donePtr)
{
    Dict *dict = GetDictFromObj(interp, dictPtr);
    if (dict == nullptr) {
	return QOR_ERROR;
    }
    ChainEntry *cPtr = dict->entryChainHead;
    if (cPtr == nullptr) {
	searchPtr->epoch = -1;
	*donePtr = 1;
	return QOR_OK;
    }
    *donePtr = 0;
    searchPtr->dictionaryPtr = dict;
    searchPtr->epoch = dict->epoch;
    searchPtr->next = cPtr->nextPtr;
    dict->refCount++;
    if (keyPtrPtr != nullptr) {
	*keyPtrPtr = KeyOf(cPtr);
    }
    if (valuePtrPtr != nullptr) {
	*valuePtrPtr = ValueOf(cPtr);
    }
    return QOR_OK;
}

QOR_API void
Qor_DictObjNext(Qor_DictSearch *searchPtr, Qor_Obj **keyPtrPtr,
	Qor_Obj **valuePtrPtr, int *donePtr)
{
    if (searchPtr->epoch == -1) {
	*donePtr = 1;
	return;
    }
    Dict *dict = static_cast<Dict *>(searchPtr->dictionaryPtr);
    // The saved next pointer may refer to a deleted entry after a change, so the epoch is checked
    // before it is used. Any Qor_DictObjPut counts, even one that only replaces a value.
    if (dict->epoch != searchPtr->epoch) {
	Qor_Panic("concurrent dictionary modification and search");
    }
    ChainEntry *cPtr = static_cast<ChainEntry *>(searchPtr->next);
    if (cPtr == nullptr) {
	Qor_DictObjDone(searchPtr);
	*donePtr = 1;
	return;
    }
    searchPtr->next = cPtr->nextPtr;
    *donePtr = 0;
    if (keyPtrPtr != nullptr) {
	*keyPtrPtr = KeyOf(cPtr);
    }
    if (valuePtrPtr != nullptr) {
	*valuePtrPtr = ValueOf(cPtr);
    }
}

QOR_API void
Qor_DictObjDone(Qor_DictSearch *searchPtr)
{
    if (searchPtr->epoch == -1) {
	return;
    }
    // Marks the search finished before the reference is dropped, so a second call does nothing.
    searchPtr->epoch = -1;
    Dict *dict = static_cast<Dict *>(searchPtr->dictionaryPtr);
    if (--dict->refCount <= 0) {
	DeleteDictRep(dict);
    }
}

QOR_API int
Qor_DictObjPutKeyList(Qor_Interp *interp, Qor_Obj *dictPtr, int keyc,
	Qor_Obj *const keyv[], Qor_Obj *valuePtr)
{
    static const char name[] = "Qor_DictObjPutKeyList";
    CheckUnshared(dictPtr, name);
    if (keyc < 1) {
	Qor_Panic("%s called with empty key list", name);
    }
    // Walks all keys but the last, which names the entry to set in the dictionary reached. With
    // keys a b c, the walk covers a and b, and c is stored in b's dictionary.
    Qor_Obj *targetPtr = QorTraceDictPath(interp, dictPtr, keyc - 1, keyv,
	    DICT_PATH_CREATE);
    if (targetPtr == nullptr) {
	return QOR_ERROR;
    }
    PutEntry(QorDictRepPtr(targetPtr), keyv[keyc - 1], valuePtr);
    // Steps the epoch for the edited dictionary too, which PutEntry leaves undone.
    QorInvalidateDictChain(targetPtr);
    return QOR_OK;
}

QOR_API int
Qor_DictObjRemoveKeyList(Qor_Interp *interp, Qor_Obj *dictPtr, int keyc,
	Qor_Obj *const keyv[])
{
    static const char name[] = "Qor_DictObjRemoveKeyList";
    CheckUnshared(dictPtr, name);
    if (keyc < 1) {
	Qor_Panic("%s called with empty key list", name);
    }
    Qor_Obj *targetPtr = QorTraceDictPath(interp, dictPtr, keyc - 1, keyv,
	    DICT_PATH_UPDATE);
    if (targetPtr == nullptr) {
	return QOR_ERROR;
    }
    Dict *dict = QorDictRepPtr(targetPtr);
    ChainEntry *cPtr = FindChainEntry(dict, keyv[keyc - 1]);
    // An absent last key is accepted and the call still succeeds, whereas a missing key earlier on
    // the path fails in the walk above.
    if (cPtr != nullptr) {
	DeleteChainEntry(dict, cPtr);
    }
    // Runs even when nothing was removed, because the walk left parent links that have to be
    // cleared.
    QorInvalidateDictChain(targetPtr);
    return QOR_OK;
}

}  // extern "C"
