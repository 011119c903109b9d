/*
 * qorLiteral.cc --
 *
 *	The literal tables: the interpreter-wide table that shares constant
 *	values between all compiled code of an interpreter, and each compile
 *	environment's local table over its literal array.
 */

#include "qorCompile.h"

namespace {

/* h = h * 9 + byte: the same hash as the other string tables. */
inline unsigned
HashText(const char *bytes, int length)
{
    return QorHashString(bytes, (size_t) length);
}

// Moves the existing entries into four times as many buckets without reallocating them, so a
// LiteralEntry pointer stays valid across a rebuild; QorCreateLiteral hands one out right after
// it.
void
RebuildGlobalTable(LiteralTable *tablePtr)
{
    int oldSize = tablePtr->numBuckets;
    LiteralEntry **oldBuckets = tablePtr->buckets;
    int newSize = oldSize * 4;
    auto **buckets = static_cast<LiteralEntry **>(
	    Qor_Alloc((unsigned) newSize * sizeof(LiteralEntry *)));
    for (int i = 0; i < newSize; i++) {
	buckets[i] = nullptr;
    }
    tablePtr->buckets = buckets;
    tablePtr->numBuckets = newSize;
    // The limit is an average of three entries per bucket: 4 buckets become 16 when entry 12 is
    // added, and the next rebuild comes at 48.
    tablePtr->rebuildSize = newSize * 3;
    tablePtr->mask = newSize - 1;
    for (int i = 0; i < oldSize; i++) {
	LiteralEntry *entryPtr = oldBuckets[i];
	while (entryPtr != nullptr) {
	    LiteralEntry *nextPtr = entryPtr->nextPtr;
	    int len;
	    const char *bytes = Qor_GetStringFromObj(entryPtr->objPtr, &len);
	    unsigned idx = HashText(bytes, len) & (unsigned) tablePtr->mask;
	    entryPtr->nextPtr = buckets[idx];
	    buckets[idx] = entryPtr;
	    entryPtr = nextPtr;
	}
    }
    if (oldBuckets != tablePtr->staticBuckets) {
	Qor_Free(oldBuckets);
    }
}

// Links are array indices, so the chains are built anew from the literal array alone and the old
// buckets can be freed before that. A slot not marked -2 must already have its objPtr set, because
// its text is hashed again here.
void
RebuildLocalTable(CompileEnv *envPtr)
{
    LocalLiteralTable *tablePtr = &envPtr->localLitTable;
    int newSize = tablePtr->numBuckets * 4;
    int *buckets = static_cast<int *>(Qor_Alloc((unsigned) newSize * sizeof(int)));
    for (int i = 0; i < newSize; i++) {
	buckets[i] = -1;
    }
    if (tablePtr->buckets != tablePtr->staticBuckets) {
	Qor_Free(tablePtr->buckets);
    }
    tablePtr->buckets = buckets;
    tablePtr->numBuckets = newSize;
    tablePtr->rebuildSize = newSize * 3;
    tablePtr->mask = newSize - 1;
    /* Rechain every literal still in the table (hidden ones stay out). */
    for (int i = 0; i < envPtr->literalArrayNext; i++) {
	LocalLiteral *litPtr = &envPtr->literalArrayPtr[i];
	// -2 marks a slot outside the table, while -1 only ends a chain; skipping every negative value
	// would lose the last literal of each chain.
	if (litPtr->nextIndex == -2) {
	    continue;
	}
	int len;
	const char *bytes = Qor_GetStringFromObj(litPtr->objPtr, &len);
	unsigned idx = HashText(bytes, len) & (unsigned) tablePtr->mask;
	litPtr->nextIndex = buckets[idx];
	buckets[idx] = i;
    }
}

void
InitLocalTable(LocalLiteralTable *tablePtr)
{
    tablePtr->buckets = tablePtr->staticBuckets;
    for (int &b : tablePtr->staticBuckets) {
	b = -1;
    }
    tablePtr->numBuckets = 4;
    tablePtr->numEntries = 0;
    tablePtr->rebuildSize = 12;
    tablePtr->mask = 3;
}

/* A new slot at the end of the literal array (grown by doubling). */
int
AllocLiteralSlot(CompileEnv *envPtr)
{
    // Growing moves the array, so an earlier LocalLiteral pointer goes stale while an index stays
    // good. literalArrayEnd must start above zero, since doubling zero makes no room.
    if (envPtr->literalArrayNext >= envPtr->literalArrayEnd) {
	int newEnd = envPtr->literalArrayEnd * 2;
	auto *newArray = static_cast<LocalLiteral *>(
		Qor_Alloc((unsigned) newEnd * sizeof(LocalLiteral)));
	std::memcpy(static_cast<void *>(newArray), envPtr->literalArrayPtr,
		(size_t) envPtr->literalArrayNext * sizeof(LocalLiteral));
	if (envPtr->mallocedLiteralArray) {
	    Qor_Free(envPtr->literalArrayPtr);
	}
	envPtr->literalArrayPtr = newArray;
	envPtr->literalArrayEnd = newEnd;
	envPtr->mallocedLiteralArray = true;
    }
    return envPtr->literalArrayNext++;
}

/* Chains slot index into the local table. */
void
AddLocalLiteralEntry(CompileEnv *envPtr, int index, unsigned hash)
{
    LocalLiteralTable *tablePtr = &envPtr->localLitTable;
    unsigned idx = hash & (unsigned) tablePtr->mask;
    envPtr->literalArrayPtr[index].nextIndex = tablePtr->buckets[idx];
    tablePtr->buckets[idx] = index;
    tablePtr->numEntries++;
    if (tablePtr->numEntries >= tablePtr->rebuildSize) {
	RebuildLocalTable(envPtr);
    }
}

}  // namespace

void
QorInitLiteralTable(LiteralTable *tablePtr)
{
    tablePtr->buckets = tablePtr->staticBuckets;
    for (LiteralEntry *&b : tablePtr->staticBuckets) {
	b = nullptr;
    }
    tablePtr->numBuckets = 4;
    tablePtr->numEntries = 0;
    tablePtr->rebuildSize = 12;
    tablePtr->mask = 3;
}

// Drops the table's one reference per object whatever the entry's refCount says, so an object
// still referenced elsewhere outlives the table.
void
QorDeleteLiteralTable(Qor_Interp *, LiteralTable *tablePtr)
{
    for (int i = 0; i < tablePtr->numBuckets; i++) {
	LiteralEntry *entryPtr = tablePtr->buckets[i];
	while (entryPtr != nullptr) {
	    LiteralEntry *nextPtr = entryPtr->nextPtr;
	    Qor_DecrRefCount(entryPtr->objPtr);
	    Qor_Free(entryPtr);
	    entryPtr = nextPtr;
	}
    }
    if (tablePtr->buckets != tablePtr->staticBuckets) {
	Qor_Free(tablePtr->buckets);
    }
    tablePtr->buckets = tablePtr->staticBuckets;
    tablePtr->numEntries = 0;
}

// Finds or creates the shared object for a text and namespace. With a null newPtr it is a pure
// lookup that counts no use and may return null; otherwise a hit or a creation counts one use, to
// be given back through QorReleaseLiteral. With LIT_ON_HEAP it takes over bytes on every path,
// freeing the block or making it the object's string.
Qor_Obj *
QorCreateLiteral(Interp *iPtr, const char *bytes, int length, int hash,
	int *newPtr, Namespace *nsPtr, int flags, LiteralEntry **globalPtrPtr)
{
    LiteralTable *tablePtr = iPtr->literalTable;
    if (length < 0) {
	length = (int) std::strlen(bytes);
    }
    // A hash with its top bit set arrives as a negative int. It is then computed again from the
    // same text, which gives the same bucket.
    unsigned h = (hash < 0) ? HashText(bytes, length) : (unsigned) hash;
    unsigned idx = h & (unsigned) tablePtr->mask;
    for (LiteralEntry *entryPtr = tablePtr->buckets[idx]; entryPtr != nullptr;
	    entryPtr = entryPtr->nextPtr) {
	if (entryPtr->nsPtr != nsPtr) {
	    continue;
	}
	Qor_Obj *objPtr = entryPtr->objPtr;
	int objLength;
	const char *objBytes = Qor_GetStringFromObj(objPtr, &objLength);
	if (objLength == length
		&& (length == 0 || std::memcmp(objBytes, bytes, (size_t) length) == 0)) {
	    if ((flags & LIT_ON_HEAP)) {
		Qor_Free(const_cast<char *>(bytes));
	    }
	    if (newPtr != nullptr) {
		*newPtr = 0;
		entryPtr->refCount++;
	    }
	    if (globalPtrPtr != nullptr) {
		*globalPtrPtr = entryPtr;
	    }
	    return objPtr;
	}
    }
    if (newPtr == nullptr) {
	/* Only looking. */
	if ((flags & LIT_ON_HEAP)) {
	    Qor_Free(const_cast<char *>(bytes));
	}
	return nullptr;
    }
    Qor_Obj *objPtr = Qor_NewObj();
    // The heap block becomes the object's string without a copy. An empty text takes the other
    // branch, where the block is freed instead.
    if ((flags & LIT_ON_HEAP) && length > 0) {
	objPtr->bytes = const_cast<char *>(bytes);
	objPtr->length = length;
    } else {
	const int textLength = length > 0 ? length : 0;
	QorInitStringRep(objPtr, bytes, textLength);
	if ((flags & LIT_ON_HEAP)) {
	    Qor_Free(const_cast<char *>(bytes));
	}
    }
    Qor_IncrRefCount(objPtr);
    auto *entryPtr = static_cast<LiteralEntry *>(Qor_Alloc(sizeof(LiteralEntry)));
    entryPtr->objPtr = objPtr;
    entryPtr->refCount = 1;
    entryPtr->nsPtr = nsPtr;
    // The entry is linked before a possible rebuild, since idx fits only the present mask.
    entryPtr->nextPtr = tablePtr->buckets[idx];
    tablePtr->buckets[idx] = entryPtr;
    tablePtr->numEntries++;
    if (tablePtr->numEntries >= tablePtr->rebuildSize) {
	RebuildGlobalTable(tablePtr);
    }
    *newPtr = 1;
    if (globalPtrPtr != nullptr) {
	*globalPtrPtr = entryPtr;
    }
    return objPtr;
}

// Returns the slot for a text, reusing one when the local chain holds the very object that the
// global table has for this text and namespace. Reuse counts nothing, so a slot made here stands
// for one use in the global entry and one reference on the object.
int
QorRegisterLiteral(CompileEnv *envPtr, const char *bytes, int length, int flags)
{
    Interp *iPtr = envPtr->iPtr;
    if (length < 0) {
	length = (int) std::strlen(bytes);
    }
    unsigned hash = HashText(bytes, length);
    Namespace *nsPtr = nullptr;
    if (flags & LIT_CMD_NAME) {
	// A name such as ::set is keyed by the global namespace wherever it is compiled, a plain set
	// by the current frame's namespace.
	if (length >= 2 && bytes[0] == ':' && bytes[1] == ':') {
	    nsPtr = iPtr->globalNs;
	} else {
	    nsPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns
		    : iPtr->globalNs;
	}
    }
    /* A hit in the local table: the namespace cannot differ within one unit. */
    LocalLiteralTable *localPtr = &envPtr->localLitTable;
    for (int i = localPtr->buckets[hash & (unsigned) localPtr->mask]; i >= 0;
	    i = envPtr->literalArrayPtr[i].nextIndex) {
	Qor_Obj *objPtr = envPtr->literalArrayPtr[i].objPtr;
	if (objPtr->length == length
		&& (length == 0 || std::memcmp(objPtr->bytes, bytes, (size_t) length) == 0)) {
	    /* Command names and plain strings keep apart. */
	    LiteralEntry *entryPtr = nullptr;
	    // Flags of 0 keep the object's own bytes from being freed, and the null newPtr keeps the
	    // check from counting a use. If "set" is in the chain as a plain string, a command name
	    // "set" does not match its entry and gets a second slot.
	    QorCreateLiteral(iPtr, objPtr->bytes, length, (int) hash, nullptr,
		    nsPtr, 0, &entryPtr);
	    if (entryPtr != nullptr && entryPtr->objPtr == objPtr) {
		if (flags & LIT_ON_HEAP) {
		    Qor_Free(const_cast<char *>(bytes));
		}
		return i;
	    }
	}
    }
    int isNew;
    Qor_Obj *objPtr = QorCreateLiteral(iPtr, bytes, length, (int) hash, &isNew,
	    nsPtr, flags & LIT_ON_HEAP, nullptr);
    int index = AllocLiteralSlot(envPtr);
    envPtr->literalArrayPtr[index].objPtr = objPtr;
    Qor_IncrRefCount(objPtr);
    AddLocalLiteralEntry(envPtr, index, hash);
    return index;
}

Qor_Obj *
QorFetchLiteral(CompileEnv *envPtr, int index)
{
    if (index < 0 || index >= envPtr->literalArrayNext) {
	return nullptr;
    }
    return envPtr->literalArrayPtr[index].objPtr;
}

// Shares nothing: two calls with equal text make two slots, and QorRegisterLiteral does not find
// them. The pointer given back holds only until the literal array grows.
int
QorAddLiteralObj(CompileEnv *envPtr, Qor_Obj *objPtr, LocalLiteral **litPtrPtr)
{
    int index = AllocLiteralSlot(envPtr);
    LocalLiteral *litPtr = &envPtr->literalArrayPtr[index];
    litPtr->objPtr = objPtr;
    litPtr->nextIndex = -2;		/* not in the local table */
    Qor_IncrRefCount(objPtr);
    if (litPtrPtr != nullptr) {
	*litPtrPtr = litPtr;
    }
    return index;
}

// Gives the slot a private copy of its text, so that changing this literal does not reach other
// users and a later registration of the text gets another slot. The index is not checked.
void
QorHideLiteral(Qor_Interp *interp, CompileEnv *envPtr, int index)
{
    LocalLiteral *litPtr = &envPtr->literalArrayPtr[index];
    Qor_Obj *oldPtr = litPtr->objPtr;
    int len;
    const char *bytes = Qor_GetStringFromObj(oldPtr, &len);
    Qor_Obj *newPtr = Qor_NewStringObj(bytes, len);
    Qor_IncrRefCount(newPtr);
    /* Unchain it from the local table. */
    if (litPtr->nextIndex != -2) {
	LocalLiteralTable *tablePtr = &envPtr->localLitTable;
	unsigned idx = HashText(bytes, len) & (unsigned) tablePtr->mask;
	int *linkPtr = &tablePtr->buckets[idx];
	while (*linkPtr >= 0) {
	    if (*linkPtr == index) {
		*linkPtr = litPtr->nextIndex;
		tablePtr->numEntries--;
		break;
	    }
	    linkPtr = &envPtr->literalArrayPtr[*linkPtr].nextIndex;
	}
	// A chained slot counted a use in the global table and returns it here; one from
	// QorAddLiteralObj holds only a plain reference.
	QorReleaseLiteral(interp, oldPtr);
    } else {
	Qor_DecrRefCount(oldPtr);
    }
    litPtr->objPtr = newPtr;
    litPtr->nextIndex = -2;
}

// Gives back one use and the caller's reference. If two compile environments register a text,
// refCount is 2 and the object has three references, one of them the table's. The first release
// leaves 1 and 2; the second removes the entry and drops both remaining references. An object not
// in the table only loses the caller's.
void
QorReleaseLiteral(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    LiteralTable *tablePtr = iPtr ? iPtr->literalTable : nullptr;
    if (tablePtr != nullptr && objPtr->bytes != nullptr) {
	unsigned idx = HashText(objPtr->bytes, objPtr->length)
		& (unsigned) tablePtr->mask;
	LiteralEntry **linkPtr = &tablePtr->buckets[idx];
	for (LiteralEntry *entryPtr = *linkPtr; entryPtr != nullptr;
		linkPtr = &entryPtr->nextPtr, entryPtr = *linkPtr) {
	    if (entryPtr->objPtr == objPtr) {
		if (--entryPtr->refCount == 0) {
		    *linkPtr = entryPtr->nextPtr;
		    tablePtr->numEntries--;
		    Qor_DecrRefCount(objPtr);
		    Qor_Free(entryPtr);
		}
		break;
	    }
	}
    }
    Qor_DecrRefCount(objPtr);
}

// Drops the command cached in the literal, so its next use must resolve the name again. The lookup
// creates nothing, and the entry stays in the table.
void
QorInvalidateCmdLiteral(Qor_Interp *interp, const char *name, Namespace *nsPtr)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->literalTable == nullptr) {
	return;
    }
    Qor_Obj *objPtr = QorCreateLiteral(iPtr, name, (int) std::strlen(name), -1,
	    nullptr, nsPtr, 0, nullptr);
    if (objPtr != nullptr && objPtr->typePtr == &qorCmdNameType) {
	QorFreeIntRep(objPtr);
    }
}

// Gives up the buckets only; the literal array and the references held by its slots are left
// alone.
void
QorFreeLocalLiteralTable(CompileEnv *envPtr)
{
    if (envPtr->localLitTable.buckets != envPtr->localLitTable.staticBuckets) {
	Qor_Free(envPtr->localLitTable.buckets);
    }
    InitLocalTable(&envPtr->localLitTable);
}

/* Used by the compile environment's initialisation. */
QOR_INTERNAL void QorInitLocalLiteralTable(CompileEnv *envPtr);
void
QorInitLocalLiteralTable(CompileEnv *envPtr)
{
    InitLocalTable(&envPtr->localLitTable);
}
