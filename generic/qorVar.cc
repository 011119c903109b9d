/*
 * qorVar.cc --
 *
 *	Script variables: Var records and their tables, name parsing and the
 *	lookup through frames and namespaces, reads, writes, unsets, links and
 *	array searches. The commands live in qorVarCmd.cc. Traces plug in
 *	through QorSetVarTraceHooks.
 */

#include "qorObjInt.h"
#include "qorHashInt.h"
#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorByteCode.h"
#include "qorRegexp.h"
#include "qorProc.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <vector>

using namespace QorVarRec;

namespace {

/* ---------------------------------------------------------------------
 * Record predicates and reference counts.
 */

/* Whether the value is an integer of any size. */
inline bool IsInteger(Qor_Obj *objPtr) {
    // Doubles and text that isn't a number give false. No interpreter is passed, so a failed test
    // leaves no message behind.
    ClientData ptr;
    int kind;
    return QorGetNumberFromObj(nullptr, objPtr, &ptr, &kind) == QOR_OK
	    && (kind == QOR_NUMBER_LONG || kind == QOR_NUMBER_WIDE || kind == QOR_NUMBER_BIG);
}

/* A machine integer without a string form: its text is its decimal. */
inline bool PureInteger(const Qor_Obj *objPtr, int64_t *valuePtr) {
    // A value with a string form is refused even when it is an integer: 0x10 holds 16, but as an
    // element name it is a different key from 16. Without a string form the number alone fixes the
    // text, so equal numbers mean equal keys.
    if (objPtr->bytes != nullptr) {
	return false;
    }
    if (objPtr->typePtr == &qorIntType) {
	*valuePtr = objPtr->internalRep.longValue;
	return true;
    }
    if (objPtr->typePtr == &qorWideIntType) {
	*valuePtr = objPtr->internalRep.wideValue;
	return true;
    }
    return false;
}

// Traces set on an array also cover its elements, so both records are tested.
inline bool TracedFor(const Var *varPtr, const Var *arrayPtr, int bits) {
    return (varPtr->flags & bits) || (arrayPtr != nullptr && (arrayPtr->flags & bits));
}

// Valid only for a record that lives in a hash table; a compiled local has no entry to read, so
// InHash has to be tested first.
inline VarTable *TableOf(Var *v) {
    return reinterpret_cast<VarTable *>(AsHashed(v)->entry.tablePtr);
}

/* A variable of a namespace table, or an element of a namespace array. */
inline bool IsNamespaceVar(Var *v) {
    return v != nullptr && InHash(v) && TableOf(v)->ownerNs != nullptr;
}

inline Qor_Interp *Pub(Interp *iPtr) { return reinterpret_cast<Qor_Interp *>(iPtr); }

// Reasons that fill the last part of "can't read ...: reason". They are compared by nobody and
// only passed on, mostly through errMsgPtr or straight to QorObjVarErrMsg.
const char noSuchVar[] = "no such variable";
const char isArray[] = "variable is array";
const char needArray[] = "variable isn't array";
const char noSuchElement[] = "no such element in array";
// These two are for records marked VF_DEAD, which a link or another holder still refers to after
// their table entry has gone. RefusesWrite picks the first for an array element and the second for
// a variable.
const char danglingElement[] = "upvar refers to element in deleted array";
const char danglingVar[] = "upvar refers to variable in deleted namespace";
const char badNamespace[] = "parent namespace doesn't exist";
const char missingName[] = "missing variable name";

// While this is null, QorObjCallVarTraces reports success without calling anything and
// FreeTraceList does nothing.
const QorVarTraceHooks *traceHooks = nullptr;

/*
 * Counts creations and deletions of namespace variables (in any thread):
 * a lookup remembered at one count still finds the same record at it.
 */
std::atomic<std::uint64_t> nsVarEpoch{0};

inline bool
IsNamespaceTable(Qor_HashTable *tablePtr)
{
    VarTable *varTablePtr = reinterpret_cast<VarTable *>(tablePtr);
    // The element table of a namespace array has an ownerNs as well; arrayVar tells it apart, so
    // that creating or deleting elements doesn't move nsVarEpoch.
    return varTablePtr->ownerNs != nullptr && varTablePtr->arrayVar == nullptr;
}

/*
 * What a whole name found outside procedure frames, kept on its
 * "parsedVarName" value (the "not local" mark) for the next lookup.
 */
struct NsVarCache {
    // The record as found, before links are followed, so it stays right when the link is pointed
    // at another target. No reference is held on it; the epoch test has to come before any use of
    // the pointer.
    Var *varPtr;
    Namespace *cxtNsPtr;	/* the namespace it was looked up from */
    int flags;			/* the lookup's resolution flags */
    int index;			/* its place (kPlaceGlobalNs, ...) */
    std::uint64_t epoch;	/* nsVarEpoch when found */
};

// The flags that change where a name is searched for. A remembered result is good only for a
// lookup with the same ones.
constexpr int kResolveFlags = QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE | QOR_VAR_NO_RESOLVE;

void DeleteSearches(Interp *iPtr, Var *arrayVarPtr);

/* ---------------------------------------------------------------------
 * The table key type: one HashedVar per entry, keyed by the name value.
 */

unsigned int
HashVarKey(Qor_HashTable *tablePtr, void *keyPtr)
{
    return qorObjHashKeyType.hashKeyProc(tablePtr, keyPtr);
}

int
CompareVarKeys(void *keyPtr, Qor_HashEntry *hPtr)
{
    Qor_Obj *obj1 = static_cast<Qor_Obj *>(keyPtr);
    Qor_Obj *obj2 = hPtr->key.objPtr;
    // Names are often looked up with the very value that became the key at creation, and then no
    // text needs comparing.
    if (obj1 == obj2) {
	return 1;
    }
    const char *p1 = obj1->bytes != nullptr ? obj1->bytes : Qor_GetString(obj1);
    const char *p2 = obj2->bytes != nullptr ? obj2->bytes : Qor_GetString(obj2);
    return obj1->length == obj2->length
	    && std::memcmp(p1, p2, (std::size_t) obj1->length) == 0;
}

// Called by the hash table for a new key. The entry lies inside the HashedVar, so record and entry
// are one block. The count starts at 1 for the table itself, and links and running operations add
// their own. The key value is held until FreeVarEntry lets it go.
Qor_HashEntry *
AllocVarEntry(Qor_HashTable *tablePtr, void *keyPtr)
{
    // A new variable in a namespace can hide a global one of the same name, so creations make
    // remembered lookups stale just as deletions do.
    if (IsNamespaceTable(tablePtr)) {
	nsVarEpoch.fetch_add(1, std::memory_order_relaxed);
    }
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(keyPtr);
    HashedVar *varPtr = static_cast<HashedVar *>(Qor_Alloc(sizeof(HashedVar)));
    varPtr->var.flags = VF_IN_HASH;
    varPtr->var.value.valueObj = nullptr;
    varPtr->refCount = 1;
    varPtr->entry.key.objPtr = objPtr;
    varPtr->entry.clientData = nullptr;
    Qor_IncrRefCount(objPtr);
    return &varPtr->entry;
}

// Called when an entry leaves its table. A record that is undefined, untraced and held by the
// table alone is freed at once. Any other is marked VF_DEAD and loses the table's reference; if
// someone still holds it, it lives on empty until CleanupOne finds its count at 0.
void
FreeVarEntry(Qor_HashEntry *hPtr)
{
    HashedVar *varPtr = VarHashFromEntry(hPtr);
    Qor_Obj *keyPtr = hPtr->key.objPtr;
    VarTable *ownerPtr = reinterpret_cast<VarTable *>(hPtr->tablePtr);
    // Otherwise the next lookup of that number in QorLookupArrayElement would return a freed
    // record.
    if (ownerPtr->lastIntEntry == hPtr) {
	ownerPtr->lastIntEntry = nullptr;
    }
    if (IsNamespaceTable(hPtr->tablePtr)) {
	nsVarEpoch.fetch_add(1, std::memory_order_relaxed);
    }
    if (IsUndefined(&varPtr->var) && !IsTraced(&varPtr->var)
	    && varPtr->refCount == 1) {
	Qor_Free(varPtr);
    } else {
	/* Teardown disposed of the value; a scalar left here is dropped. */
	if (IsScalar(&varPtr->var) && varPtr->var.value.valueObj != nullptr) {
	    Qor_DecrRefCount(varPtr->var.value.valueObj);
	}
	varPtr->var.flags |= VF_DEAD;
	varPtr->var.flags &= ~(VF_ARRAY | VF_LINK);
	varPtr->var.value.valueObj = nullptr;
	if (--varPtr->refCount <= 0) {
	    Qor_Free(varPtr);
	}
    }
    Qor_DecrRefCount(keyPtr);
}

const Qor_HashKeyType varHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION, 0,
    HashVarKey, CompareVarKeys, AllocVarEntry, FreeVarEntry
};

// Finds or creates. A new record starts as an undefined one with only VF_IN_HASH set, so whoever
// asked for it has to define it, link it or apply the cleanup rule, or an empty entry stays in the
// table.
Var *
CreateVarByObj(VarTable *tablePtr, Qor_Obj *keyPtr, int *isNewPtr)
{
    QorObjKey key(keyPtr);
    Qor_HashEntry *hPtr = QorObjKeyLookup(&tablePtr->table, key, isNewPtr);
    return &VarHashFromEntry(hPtr)->var;
}

/*
 * Finds by text without allocating: a stack value stands in for the key
 * (lookups never keep it).
 */
Var *
FindVarByText(VarTable *tablePtr, const char *name, int length)
{
    Qor_Obj key;
    key.refCount = 1;
    key.bytes = const_cast<char *>(name);
    key.length = length;
    key.typePtr = nullptr;
    return QorVarTableFind(tablePtr, &key);
}

// Makes the element table of an array, or the local table of a procedure frame when both ownerNs
// and arrayVar are null. QorInitVarHashTable clears arrayVar and takes interp from the namespace,
// so the two fields are filled in after it.
VarTable *
NewVarTable(Interp *iPtr, Namespace *ownerNs, Var *arrayVar)
{
    VarTable *tablePtr = static_cast<VarTable *>(Qor_Alloc(sizeof(VarTable)));
    QorInitVarHashTable(tablePtr, ownerNs);
    tablePtr->interp = iPtr;
    tablePtr->arrayVar = arrayVar;
    return tablePtr;
}

/*
 * The cleanup rule: an undefined, untraced hashed record nobody else
 * holds leaves its table (a dead one is released directly).
 */
void
CleanupOne(Var *v)
{
    // Compiled locals aren't hashed and stay in their frame. A traced record stays even when
    // undefined, since its traces are found through its address.
    if (!IsUndefined(v) || !InHash(v) || IsTraced(v)) {
	return;
    }
    HashedVar *h = AsHashed(v);
    if (v->flags & VF_DEAD) {
	// A dead record has already lost the table's reference, so it goes at 0, where a live one goes
	// at 1.
	if (h->refCount == 0) {
	    Qor_Free(h);
	}
    } else if (h->refCount == 1) {
	// A count of 1 is the table's own reference: no link and no running operation has hold of the
	// record, so its entry can go.
	VarTable *tablePtr = TableOf(v);
	/* Removing an element moves the array's searches: end them. */
	if (tablePtr->arrayVar != nullptr
		&& (tablePtr->arrayVar->flags & VF_SEARCHING)) {
	    DeleteSearches(tablePtr->interp, tablePtr->arrayVar);
	}
	Qor_DeleteHashEntry(&h->entry);
    }
}

// Either record may be freed here, so a caller must not use them afterwards unless it holds a
// reference. An array still holding its table counts as defined and stays when its last element
// goes.
inline void
Cleanup(Var *varPtr, Var *arrayPtr)
{
    CleanupOne(varPtr);
    if (arrayPtr != nullptr) {
	CleanupOne(arrayPtr);
    }
}

}  // namespace

void
QorCleanupVar(Var *varPtr, Var *arrayPtr)
{
    Cleanup(varPtr, arrayPtr);
}

namespace {

void
SetVarErrorCode(Qor_Interp *interp, const char *w1, const char *w2,
	Qor_Obj *namePtr)
{
    if (interp == nullptr) {
	return;
    }
    Qor_SetErrorCode(interp, "QOR", w1, w2,
	    namePtr ? Qor_GetString(namePtr) : static_cast<char *>(nullptr),
	    static_cast<char *>(nullptr));
}

/* Local names of the current frame's compiled slots, or none. */
Qor_Obj **
LocalNamesOf(CallFrame *framePtr)
{
    // Gives null when the frame has no names to offer. Entries of the returned array can be null
    // too, for slots without a name, so users test both.
    if (framePtr == nullptr || framePtr->localCache == nullptr) {
	return nullptr;
    }
    return QorLocalNames(framePtr->localCache);
}

/* ---------------------------------------------------------------------
 * Name value types.
 */

void
FreeLocalVarName(Qor_Obj *objPtr)
{
    // A null ptr1 means that this value is itself the frame's name value. A reference to itself
    // would keep it from ever being freed, so none is held in that case.
    Qor_Obj *namePtr = static_cast<Qor_Obj *>(objPtr->internalRep.twoPtrValue.ptr1);
    if (namePtr != nullptr) {
	Qor_DecrRefCount(namePtr);
    }
    objPtr->typePtr = nullptr;
}

void
DupLocalVarName(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    Qor_Obj *namePtr = static_cast<Qor_Obj *>(srcPtr->internalRep.twoPtrValue.ptr1);
    // The copy is a different value from the frame's own name, so it has to hold the source as
    // that name. CachedLocal compares by identity and would otherwise reject the copy.
    if (namePtr == nullptr) {
	namePtr = srcPtr;
    }
    Qor_IncrRefCount(namePtr);
    dupPtr->internalRep.twoPtrValue.ptr1 = namePtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = srcPtr->internalRep.twoPtrValue.ptr2;
    dupPtr->typePtr = &qorLocalVarNameType;
}

/* The "not local" mark keeps an NsVarCache (or none) where an element would be. */
void
FreeParsedVarName(Qor_Obj *objPtr)
{
    // Two layouts share this type. With ptr1 set, the words are the array name and the element
    // name, both held. With ptr1 null, ptr2 is null or a cache block that this value alone owns.
    Qor_Obj *arrayPtr = static_cast<Qor_Obj *>(objPtr->internalRep.twoPtrValue.ptr1);
    void *p2 = objPtr->internalRep.twoPtrValue.ptr2;
    if (arrayPtr != nullptr) {
	Qor_DecrRefCount(arrayPtr);
	Qor_DecrRefCount(static_cast<Qor_Obj *>(p2));
    } else if (p2 != nullptr) {
	Qor_Free(p2);
    }
    objPtr->typePtr = nullptr;
}

void
DupParsedVarName(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    Qor_Obj *arrayPtr = static_cast<Qor_Obj *>(srcPtr->internalRep.twoPtrValue.ptr1);
    Qor_Obj *elemPtr = static_cast<Qor_Obj *>(srcPtr->internalRep.twoPtrValue.ptr2);
    if (arrayPtr != nullptr) {
	Qor_IncrRefCount(arrayPtr);
	Qor_IncrRefCount(elemPtr);
    } else {
	elemPtr = nullptr;	/* a lookup cache is not shared */
    }
    dupPtr->internalRep.twoPtrValue.ptr1 = arrayPtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = elemPtr;
    dupPtr->typePtr = &qorParsedVarNameType;
}

void
UpdateParsedVarName(Qor_Obj *objPtr)
{
    Qor_Obj *arrayPtr = static_cast<Qor_Obj *>(objPtr->internalRep.twoPtrValue.ptr1);
    Qor_Obj *elemPtr = static_cast<Qor_Obj *>(objPtr->internalRep.twoPtrValue.ptr2);
    if (arrayPtr == nullptr) {
	/* The "not local" mark keeps its string; only guard the invariant. */
	QorInitStringRep(objPtr, "", 0);
	return;
    }
    int al, el;
    const char *a = Qor_GetStringFromObj(arrayPtr, &al);
    const char *e = Qor_GetStringFromObj(elemPtr, &el);
    // Two bytes for the parentheses; the null is added at the allocation. For the names a and b,
    // len is 1 + 1 + 2 = 4, the length of a(b).
    std::size_t len = (std::size_t) al + (std::size_t) el + 2;
    char *p = static_cast<char *>(Qor_Alloc((unsigned) len + 1));
    std::memcpy(p, a, (std::size_t) al);
    p[al] = '(';
    std::memcpy(p + al + 1, e, (std::size_t) el);
    p[len - 1] = ')';
    p[len] = '\0';
    objPtr->bytes = p;
    objPtr->length = (int32_t) len;
}

int
PanicLocalVarName(Qor_Interp *, Qor_Obj *)
{
    // A slot number means nothing without a frame, so no value can be converted to this type on
    // request. It is set by CacheResolution and copied by DupLocalVarName.
    Qor_Panic("%s of type %s should not be called", "setFromAnyProc",
	    "localVarName");
    return QOR_ERROR;
}

int
PanicParsedVarName(Qor_Interp *, Qor_Obj *)
{
    Qor_Panic("%s of type %s should not be called", "setFromAnyProc",
	    "parsedVarName");
    return QOR_ERROR;
}

/* Replaces the internal form, keeping the string form. */
void
ChangeType(Qor_Obj *objPtr, const Qor_ObjType *typePtr, void *p1, void *p2)
{
    (void) Qor_GetString(objPtr);
    // The string form is fetched before this, because the old internal form may be the only source
    // of the text. References on p1 and p2 must already be counted by the caller; the value takes
    // them over.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = p1;
    objPtr->internalRep.twoPtrValue.ptr2 = p2;
    objPtr->typePtr = typePtr;
}

/* ---------------------------------------------------------------------
 * "array search" values: "s-<id>-<arrayName>".
 */

int
SetArraySearchFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    // The text s-12-arr gives id 12 and offset 5, where the array name begins. At least one digit
    // is required and the id may not pass INT_MAX. Whether the array or the search exists isn't
    // looked at here.
    int length;
    const char *s = Qor_GetStringFromObj(objPtr, &length);
    const char *p = s + 2;
    long id = 0;
    bool ok = length > 3 && s[0] == 's' && s[1] == '-'
	    && *p >= '0' && *p <= '9';
    while (ok && *p >= '0' && *p <= '9') {
	id = id * 10 + (*p - '0');
	if (id > INT_MAX) {
	    ok = false;
	}
	p++;
    }
    if (!ok || *p != '-') {
	if (interp != nullptr) {
	    QorErrorf(interp, nullptr, "illegal search identifier \"%s\"", s);
	    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ARRAYSEARCH", s,
		    static_cast<char *>(nullptr));
	}
	return QOR_ERROR;
    }
    // The old internal form is dropped only once the text has been accepted, so a bad identifier
    // leaves the value as it was.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = reinterpret_cast<void *>((std::intptr_t) id);
    objPtr->internalRep.twoPtrValue.ptr2 =
	    reinterpret_cast<void *>((std::intptr_t) (p + 1 - s));
    objPtr->typePtr = &qorArraySearchType;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Resolution.
 */

/* Tries the context namespace's variable resolver: 1 when it decided. */
inline bool
TryResolvers(Qor_Interp *interp, const char *name, Namespace *cxtNsPtr,
	int flags, Var **varPtrPtr)
{
    // QorLookupSimpleVar asks the resolver itself and then sets this flag for FindNamespaceVarObj,
    // so the resolver isn't asked twice for one lookup.
    if (flags & QOR_VAR_NO_RESOLVE) {
	return false;
    }
    if (cxtNsPtr != nullptr && cxtNsPtr->variableResolver != nullptr) {
	void *var = nullptr;
	int r = cxtNsPtr->variableResolver(interp, name,
		reinterpret_cast<Qor_Namespace *>(cxtNsPtr), flags, &var);
	// QOR_CONTINUE lets the normal search go on. Any other answer is final: on QOR_OK the variable
	// is taken from the resolver, and on an error the result is null, so true with a null variable
	// means not found.
	if (r != QOR_CONTINUE) {
	    *varPtrPtr = (r == QOR_OK) ? static_cast<Var *>(var) : nullptr;
	    return true;
	}
    }
    return false;
}

/* The namespace-variable search, by value (no allocation for plain names). */
Var *
FindNamespaceVarObj(Qor_Interp *interp, Qor_Obj *namePtr, Namespace *cxtNsPtr,
	int flags)
{
    Interp *iPtr = AsInterp(interp);
    // QOR_VAR_GLOBAL overrides the context that was passed in, and a null context means the
    // current namespace.
    if (flags & QOR_VAR_GLOBAL) {
	cxtNsPtr = iPtr->globalNs;
    } else if (cxtNsPtr == nullptr) {
	cxtNsPtr = AsNamespace(Qor_GetCurrentNamespace(interp));
    }
    int length;
    const char *name = Qor_GetStringFromObj(namePtr, &length);
    Var *varPtr = nullptr;
    if (TryResolvers(interp, name, cxtNsPtr, flags, &varPtr)) {
	return varPtr;
    }
    Namespace *nsPtr[2], *cxtPtr;
    const char *tail;
    if (std::memchr(name, ':', (std::size_t) length) == nullptr) {
	/* A simple name: the context, then the global namespace. */
	nsPtr[0] = cxtNsPtr;
	// QOR_VAR_NAMESPACE shuts out the fallback to the global namespace. When the context is
	// already global there is no second candidate either, so the same table isn't searched twice.
	nsPtr[1] = (cxtNsPtr != iPtr->globalNs && !(flags & QOR_VAR_NAMESPACE))
		? iPtr->globalNs : nullptr;
	tail = name;
    } else {
	QorGetNamespaceForQualName(interp, name, cxtNsPtr,
		flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE), &nsPtr[0],
		&nsPtr[1], &cxtPtr, &tail);
    }
    if (tail != nullptr) {
	// The candidates are tried in order, so a variable of the context namespace hides a global one
	// of the same name.
	for (Namespace *candPtr : nsPtr) {
	    if (candPtr == nullptr) {
		continue;
	    }
	    // For an unqualified name the caller's own value serves as the key. Otherwise the tail is
	    // looked up in place: in ::a::x, length 6, the tail starts at 5, so a key of one byte is
	    // searched for.
	    varPtr = (tail == name) ? QorVarTableFind(&candPtr->variables, namePtr)
		    : FindVarByText(&candPtr->variables, tail,
			    length - (int) (tail - name));
	    if (varPtr != nullptr) {
		return varPtr;
	    }
	}
    }
    if (flags & QOR_VAR_REPORT) {
	QorErrorf(interp, nullptr, "unknown variable \"%s\"", name);
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "VARIABLE", name,
		static_cast<char *>(nullptr));
    }
    return nullptr;
}

/* "name(index)": true with the position of the first "(". */
inline bool
SplitsAsElement(const char *name, int length, int *openPtr)
{
    if (length <= 0 || name[length - 1] != ')') {
	return false;
    }
    // Only the last byte and the first open parenthesis matter: a(b(c)) splits into a and b(c). A
    // name such as (b) splits as well, giving the element b of the variable with the empty name.
    const void *open = std::memchr(name, '(', (std::size_t) length);
    if (open == nullptr) {
	return false;
    }
    *openPtr = (int) (static_cast<const char *>(open) - name);
    return true;
}


/* ---------------------------------------------------------------------
 * Array searches. iPtr->varSearches maps an array Var to its newest
 * search; any change to the set of elements ends them all.
 */


void
DeleteSearches(Interp *iPtr, Var *arrayVarPtr)
{
    // The flag spares arrays without searches the table lookup. It has to be set whenever
    // varSearches holds an entry for the array, or the searches would outlive a change to the
    // elements.
    if (!(arrayVarPtr->flags & VF_SEARCHING)) {
	return;
    }
    arrayVarPtr->flags &= ~VF_SEARCHING;
    if (iPtr == nullptr || iPtr->varSearches == nullptr) {
	return;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->varSearches, arrayVarPtr);
    if (hPtr == nullptr) {
	return;
    }
    // The entry points at the newest search and the others hang from it through nextSearch, read
    // before its search is freed.
    ArraySearch *searchPtr = static_cast<ArraySearch *>(Qor_GetHashValue(hPtr));
    while (searchPtr != nullptr) {
	ArraySearch *nextPtr = searchPtr->nextSearch;
	Qor_Free(searchPtr);
	searchPtr = nextPtr;
    }
    Qor_DeleteHashEntry(hPtr);
}

/* ---------------------------------------------------------------------
 * Trace plumbing that belongs to the records: detaching and freeing lists.
 */

/* Detaches varPtr's trace list from iPtr->varTraces (none if absent). */
VarTrace *
DetachTraces(Interp *iPtr, Var *varPtr)
{
    // Takes the list out of the table but leaves the trace flags on the record. The list then
    // belongs to the caller, who frees it with FreeTraceList or files it under another record.
    if (iPtr == nullptr || iPtr->varTraces == nullptr) {
	return nullptr;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->varTraces, varPtr);
    if (hPtr == nullptr) {
	return nullptr;
    }
    VarTrace *listPtr = static_cast<VarTrace *>(Qor_GetHashValue(hPtr));
    Qor_DeleteHashEntry(hPtr);
    return listPtr;
}

void
FreeTraceList(Interp *iPtr, VarTrace *listPtr)
{
    if (listPtr != nullptr && traceHooks != nullptr
	    && traceHooks->freeTraceList != nullptr) {
	traceHooks->freeTraceList(iPtr, listPtr);
    }
}

/* Running walks over a variable's traces stop: their next record is gone. */
void
StopActiveWalks(Interp *iPtr, Var *varPtr)
{
    // A trace callback can unset the variable whose list is being walked. With nextTracePtr null
    // the walk has no next trace to go to. Walks over other variables are left alone.
    for (ActiveVarTrace *activePtr = static_cast<ActiveVarTrace *>(iPtr->activeVarTraces);
	    activePtr != nullptr; activePtr = activePtr->nextPtr) {
	if (activePtr->varPtr == varPtr) {
	    activePtr->nextTracePtr = nullptr;
	}
    }
}

/* Drops every trace of a variable that stays behind (teardown). */
void
DropAllTraces(Interp *iPtr, Var *varPtr)
{
    // No trace is called here: the list is freed, the flags are cleared, and walks in progress are
    // stopped. Unset traces that should run have to be run before this.
    if (!IsTraced(varPtr)) {
	return;
    }
    FreeTraceList(iPtr, DetachTraces(iPtr, varPtr));
    varPtr->flags &= ~(VF_ALL_TRACES | VF_TRACE_ACTIVE);
    StopActiveWalks(iPtr, varPtr);
}

void UnsetVarCore(Interp *iPtr, Var *varPtr, Var *arrayPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, int flags, int index);

/* Deletes an array's elements (unset traces run) and its table. */
void
DeleteArray(Interp *iPtr, Qor_Obj *arrayNamePtr, Var *varPtr,
	VarTable *tablePtr, int flags, int index)
{
    // The searches walk the table that is about to go, so they end before the first element is
    // touched.
    DeleteSearches(iPtr, varPtr);
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	Var *elPtr = &VarHashFromEntry(hPtr)->var;
	// Marked dead before any trace runs, so RefusesWrite turns down a trace that tries to set the
	// element again while the table is being taken apart.
	elPtr->flags |= VF_DEAD;
	if (IsScalar(elPtr) && elPtr->value.valueObj != nullptr) {
	    Qor_Obj *objPtr = elPtr->value.valueObj;
	    // The element is emptied before the reference is dropped, so anything that freeing the
	    // value sets off doesn't find it here any more.
	    elPtr->value.valueObj = nullptr;
	    Qor_DecrRefCount(objPtr);
	}
	if (IsTraced(elPtr)) {
	    if (elPtr->flags & VF_TRACED_UNSET) {
		elPtr->flags &= ~VF_TRACE_ACTIVE;
		QorObjCallVarTraces(iPtr, nullptr, elPtr, arrayNamePtr,
			hPtr->key.objPtr, (flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE))
			| QOR_VAR_TRACE_UNSET, 0, index);
	    }
	    DropAllTraces(iPtr, elPtr);
	}
	if (IsLink(elPtr)) {
	    // An element can itself be a link. Its target loses the link's reference and may have been
	    // kept only by it, so the cleanup rule is applied to the target at once.
	    Var *targetPtr = elPtr->value.linkTarget;
	    Drop(targetPtr);
	    CleanupOne(targetPtr);
	}
	elPtr->flags &= ~(VF_ARRAY | VF_LINK);
	elPtr->value.valueObj = nullptr;
	if (elPtr->flags & VF_NS_DECLARED) {
	    elPtr->flags &= ~VF_NS_DECLARED;
	    Drop(elPtr);
	}
    }
    // Elements that links still hold survive the table as dead records, as FreeVarEntry arranges;
    // a write through such a link then fails with danglingElement.
    Qor_DeleteHashTable(&tablePtr->table);
    Qor_Free(tablePtr);
}

/*
 * Makes the variable undefined, running its unset traces and disposing of
 * what it held. The record itself stays; callers apply the cleanup rule.
 */
void
UnsetVarCore(Interp *iPtr, Var *varPtr, Var *arrayPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, int flags, int index)
{
    // Unsetting an element changes its array's set of elements, so the array's searches end;
    // unsetting an array ends its own.
    if (arrayPtr != nullptr && (arrayPtr->flags & VF_SEARCHING)) {
	DeleteSearches(iPtr, arrayPtr);
    } else if (varPtr->flags & VF_SEARCHING) {
	DeleteSearches(iPtr, varPtr);
    }

    // The old contents move to shadow, a record outside any table, and the variable becomes
    // undefined before a trace runs. A trace can then set it anew without touching the old
    // contents, which are disposed of from shadow below.
    Var shadow;
    shadow.flags = varPtr->flags & ~VF_ALL_HASH;
    shadow.value = varPtr->value;
    varPtr->value.valueObj = nullptr;
    varPtr->flags &= ~(VF_ARRAY | VF_LINK);

    int opFlags = flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE);
    if ((shadow.flags & VF_TRACED_UNSET)
	    || (arrayPtr != nullptr && (arrayPtr->flags & VF_TRACED_UNSET))) {
	VarTrace *listPtr = nullptr;
	// varTraces is keyed by the record's address, and the traces are called with shadow, so the
	// list has to be filed under shadow. When only the array has an unset trace, the variable's
	// own list is freed without being called.
	if (shadow.flags & VF_ALL_TRACES) {
	    listPtr = DetachTraces(iPtr, varPtr);
	    if (!(shadow.flags & VF_TRACED_UNSET)) {
		FreeTraceList(iPtr, listPtr);
		listPtr = nullptr;
		shadow.flags &= ~VF_ALL_TRACES;
	    } else if (listPtr != nullptr) {
		int isNew;
		Qor_SetHashValue(Qor_CreateHashEntry(iPtr->varTraces, &shadow,
			&isNew), listPtr);
	    }
	}
	varPtr->flags &= ~(VF_ALL_TRACES | VF_TRACE_ACTIVE);
	shadow.flags &= ~VF_TRACE_ACTIVE;
	QorObjCallVarTraces(iPtr, arrayPtr, &shadow, part1Ptr, part2Ptr,
		opFlags | QOR_VAR_TRACE_UNSET, 0, index);
	// The list is fetched again instead of using listPtr, since the callbacks may have changed it.
	// It has to leave varTraces here: shadow is on the stack, and its address means nothing after
	// this function returns.
	FreeTraceList(iPtr, DetachTraces(iPtr, &shadow));
	// A walk can be registered under the real record, when the unset came from inside one of its
	// traces, or under shadow, so both addresses are checked.
	StopActiveWalks(iPtr, varPtr);
	StopActiveWalks(iPtr, &shadow);
	shadow.flags &= ~VF_ALL_TRACES;
    }

    if (shadow.flags & VF_ARRAY) {
	if (shadow.value.arrayTable != nullptr) {
	    // The elements come from the table saved in shadow. varPtr itself may already hold
	    // something new that a trace put there.
	    DeleteArray(iPtr, part1Ptr, varPtr, shadow.value.arrayTable,
		    flags, index);
	}
    } else if (shadow.flags & VF_LINK) {
	Var *targetPtr = shadow.value.linkTarget;
	// Unsetting a link's record removes the link alone: the target keeps its value and merely
	// loses one reference.
	Drop(targetPtr);
	CleanupOne(targetPtr);
    } else if (shadow.value.valueObj != nullptr) {
	Qor_DecrRefCount(shadow.value.valueObj);
    }

    // VF_NS_DECLARED stands for one extra reference on the record. The flag is cleared together
    // with giving it back, so a second unset can't give it back twice.
    if (varPtr->flags & VF_NS_DECLARED) {
	varPtr->flags &= ~VF_NS_DECLARED;
	Drop(varPtr);
    }
}

/* Takes each first entry in turn: unset traces may change the table. */
void
DeleteTableVars(Interp *iPtr, VarTable *tablePtr, int flags, bool fullNames)
{
    for (;;) {
	Qor_HashSearch search;
	Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
	if (hPtr == nullptr) {
	    break;
	}
	HashedVar *h = VarHashFromEntry(hPtr);
	// The extra reference keeps CleanupOne from removing the entry while traces run, so hPtr is
	// still good for the deletion at the end of the turn.
	h->refCount++;
	ObjRef namePtr;
	// Traces of namespace variables get the full name, since the namespace may not be the current
	// one when they run. It is built now, before the unset. Local variables are reported by their
	// plain key.
	if (fullNames) {
	    namePtr = ObjRef(Qor_NewObj());
	    Qor_GetVariableFullName(Pub(iPtr), reinterpret_cast<Qor_Var>(&h->var),
		    namePtr.get());
	} else {
	    namePtr = ObjRef(hPtr->key.objPtr);
	}
	UnsetVarCore(iPtr, &h->var, nullptr, namePtr.get(), nullptr, flags, kNoSlot);
	// Traces that are left, or were added by an unset trace just now, would make FreeVarEntry keep
	// the record and leave them filed under its address.
	DropAllTraces(iPtr, &h->var);
	h->refCount--;
	Qor_DeleteHashEntry(hPtr);
    }
    Qor_DeleteHashTable(&tablePtr->table);
}

int
TableFlags(Interp *iPtr, VarTable *tablePtr)
{
    if (iPtr == nullptr) {
	return 0;
    }
    // The global table is tested first, because the global namespace can also be the current one.
    // A table that is neither gets no flag.
    if (iPtr->globalNs != nullptr && tablePtr == &iPtr->globalNs->variables) {
	return QOR_VAR_GLOBAL;
    }
    Namespace *currentPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns
	    : iPtr->globalNs;
    if (currentPtr != nullptr && tablePtr == &currentPtr->variables) {
	return QOR_VAR_NAMESPACE;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Links.
 */

/*
 * Links myNamePtr (or slot index) in the current frame to the variable
 * otherP1(otherP2) of framePtr (the global frame when none).
 */
int
ObjMakeUpvar(Qor_Interp *interp, CallFrame *framePtr, Qor_Obj *otherP1Ptr,
	Qor_Obj *otherP2Ptr, int otherFlags, Qor_Obj *myNamePtr, int myFlags,
	int index)
{
    Interp *iPtr = AsInterp(interp);
    if (framePtr == nullptr) {
	framePtr = iPtr->rootFrame;
    }
    Var *arrayPtr = nullptr;
    Var *otherPtr;
    // With QOR_VAR_NAMESPACE the current frame stays in place. Otherwise the lookup has to see the
    // other frame's variables.
    if (otherFlags & QOR_VAR_NAMESPACE) {
	otherPtr = QorObjLookupVarEx(interp, otherP1Ptr, otherP2Ptr,
		otherFlags | QOR_VAR_REPORT, "access", 1, 1, &arrayPtr);
    } else {
	// The lookup works on iPtr->varFrame, so the other frame is swapped in for this one call and
	// the old one restored before the result is tested, on failure as well.
	CallFrame *savedPtr = iPtr->varFrame;
	iPtr->varFrame = framePtr;
	otherPtr = QorObjLookupVarEx(interp, otherP1Ptr, otherP2Ptr,
		otherFlags | QOR_VAR_REPORT, "access", 1, 1, &arrayPtr);
	iPtr->varFrame = savedPtr;
    }
    if (otherPtr == nullptr) {
	return QOR_ERROR;
    }
    // A namespace variable can outlive a procedure frame, so it may not become a link to one of
    // the frame's locals. Slots are local by nature and skip the test. For an element, the array
    // it belongs to decides.
    if (index < 0 && !IsNamespaceVar(arrayPtr ? arrayPtr : otherPtr)
	    && ((myFlags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE))
		|| !QorIsProcFrame(iPtr->varFrame)
		|| std::strstr(Qor_GetString(myNamePtr), "::") != nullptr)) {
	QorErrorf(interp, nullptr, "bad variable name \"%s\": upvar won't create "
		"namespace variable that refers to procedure variable",
		Qor_GetString(myNamePtr));
	Qor_SetErrorCode(interp, "QOR", "UPVAR", "INVERTED",
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    return QorPtrObjMakeUpvar(interp, otherPtr, myNamePtr, myFlags, index);
}

/*
 * Level words: "#n" absolute, a word starting with a digit (or holding
 * an integer) relative, anything else is not a level (one up is used).
 * Returns -1 on error, 1 for a level, 0 for a word that is not one.
 */
int
GetFrame(Qor_Interp *interp, Qor_Obj *levelPtr, bool objForm,
	CallFrame **framePtrPtr)
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *curPtr = iPtr->varFrame;
    int curLevel = curPtr ? curPtr->level : 0;
    // Without a level word the frame one up is meant. At level 0 this is -1, which matches no
    // frame, so the message reads bad level "1".
    long level = curLevel - 1;
    int result = 0;
    const char *name = "1";
    if (levelPtr != nullptr) {
	name = Qor_GetString(levelPtr);
	if (name[0] == '#') {
	    const char *p = name + 1;
	    long n = 0;
	    bool ok = (*p >= '0' && *p <= '9');
	    for (; ok && *p != '\0'; p++) {
		// The size is tested before each multiplication, so a long row of digits is refused as a
		// bad level. A # with no digit after it is refused too.
		if (*p < '0' || *p > '9' || n > INT_MAX / 10) {
		    ok = false;
		    break;
		}
		n = n * 10 + (*p - '0');
	    }
	    if (!ok) {
		goto badLevel;
	    }
	    level = n;
	    result = 1;
	} else if ((name[0] >= '0' && name[0] <= '9') || name[0] == '-'
		|| levelPtr->typePtr == &qorIntType
		|| levelPtr->typePtr == &qorWideIntType) {
	    // A leading minus counts as a number only when the value already holds an integer, and is
	    // then refused as negative below. Plain text such as -x is no level word at all.
	    if (name[0] == '-' && levelPtr->typePtr != &qorIntType
		    && levelPtr->typePtr != &qorWideIntType) {
		goto notLevel;
	    }
	    int n;
	    if (Qor_GetIntFromObj(objForm ? interp : nullptr, levelPtr, &n) != QOR_OK) {
		// With objForm the integer parser has left its own message. Otherwise the message is the
		// common bad level one.
		if (objForm) {
		    return -1;
		}
		goto badLevel;
	    }
	    if (n < 0) {
		goto badLevel;
	    }
	    // At level 3 the word 1 gives level 2, while #1 gives level 1 wherever it is used.
	    level = (long) curLevel - n;
	    result = 1;
	} else {
	notLevel:
	    name = "1";
	    level = curLevel - 1;
	}
    }
    if (level >= 0) {
	// The frames are followed through callerVar, and the first one with the wanted level is taken.
	// If none has it, control falls through to badLevel.
	for (CallFrame *f = curPtr; f != nullptr; f = f->callerVar) {
	    if (f->level == level) {
		*framePtrPtr = f;
		return result;
	    }
	}
    }
  badLevel:
    QorErrorf(interp, nullptr, "bad level \"%s\"", name);
    Qor_SetErrorCode(interp, "QOR", "VALUE", "STACKLEVEL",
	    static_cast<char *>(nullptr));
    return -1;
}


}  // namespace

const Qor_ObjType qorLocalVarNameType = {
    "localVarName", FreeLocalVarName, DupLocalVarName, nullptr,
    PanicLocalVarName
};

const Qor_ObjType qorParsedVarNameType = {
    "parsedVarName", FreeParsedVarName, DupParsedVarName, UpdateParsedVarName,
    PanicParsedVarName
};

/* The id and the offset of the array name live in the two words. */
const Qor_ObjType qorArraySearchType = {
    "array search", nullptr, nullptr, nullptr, SetArraySearchFromAny
};

/* ---------------------------------------------------------------------
 * Tables.
 */

void
QorSetVarTraceHooks(const QorVarTraceHooks *hooksPtr)
{
    traceHooks = hooksPtr;
}

int
QorObjCallVarTraces(Interp *iPtr, Var *arrayPtr, Var *varPtr,
	Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags, int leaveErrMsg,
	int index)
{
    if (traceHooks == nullptr || traceHooks->callTraces == nullptr) {
	return QOR_OK;
    }
    return traceHooks->callTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr,
	    flags, leaveErrMsg, index);
}

void
QorInitVarHashTable(VarTable *tablePtr, Namespace *nsPtr)
{
    Qor_InitCustomHashTable(&tablePtr->table, QOR_CUSTOM_PTR_KEYS,
	    &varHashKeyType);
    tablePtr->ownerNs = nsPtr;
    tablePtr->interp = nsPtr ? nsPtr->interp : nullptr;
    tablePtr->arrayVar = nullptr;
    tablePtr->lastIntEntry = nullptr;
    tablePtr->lastIntKey = 0;
}

void
QorInitVarTable(VarTable *tablePtr, Namespace *nsPtr)
{
    QorInitVarHashTable(tablePtr, nsPtr);
}

void
QorDeleteVarTable(VarTable *tablePtr)
{
    Namespace *nsPtr = tablePtr->ownerNs;
    // Only the table that is the namespace's own takes the route with full names. Any other table,
    // an array's elements included, is deleted with plain names.
    if (nsPtr != nullptr && tablePtr == &nsPtr->variables) {
	QorDeleteNamespaceVars(nsPtr);
    } else {
	QorDeleteVars(tablePtr->interp, tablePtr);
    }
}

Var *
QorVarTableFind(VarTable *tablePtr, Qor_Obj *keyPtr)
{
    QorObjKey key(keyPtr);
    // The null in place of isNew asks for a lookup that creates nothing.
    Qor_HashEntry *hPtr = QorObjKeyLookup(&tablePtr->table, key, nullptr);
    return hPtr ? &VarHashFromEntry(hPtr)->var : nullptr;
}

Var *
QorVarHashCreateVar(VarTable *tablePtr, const char *name, int *isNewPtr)
{
    // A new entry takes its own reference on the key. When the variable already existed, the value
    // made here is released on return.
    ObjRef keyPtr(Qor_NewStringObj(name, -1));
    int isNew;
    Var *varPtr = CreateVarByObj(tablePtr, keyPtr.get(), &isNew);
    if (isNewPtr != nullptr) {
	*isNewPtr = isNew;
    }
    return varPtr;
}

void
QorDeleteNamespaceVars(Namespace *nsPtr)
{
    Interp *iPtr = nsPtr->interp;
    DeleteTableVars(iPtr, &nsPtr->variables, TableFlags(iPtr, &nsPtr->variables),
	    true);
}

void
QorDeleteVars(Interp *iPtr, VarTable *tablePtr)
{
    DeleteTableVars(iPtr, tablePtr,
	    QOR_VAR_TRACE_UNSET | TableFlags(iPtr, tablePtr), false);
}

void
QorDeleteCompiledLocalVars(Interp *iPtr, CallFrame *framePtr)
{
    Qor_Obj **names = LocalNamesOf(framePtr);
    // The slots are part of the frame, not of a hash table, so they are emptied and not freed. The
    // slot number goes along as index, so a trace callback can still identify a local whose name
    // is null.
    for (int i = 0; i < framePtr->numCompiledLocals; i++) {
	UnsetVarCore(iPtr, &framePtr->compiledLocals[i], nullptr,
		names ? names[i] : nullptr, nullptr, 0, i);
    }
    framePtr->numCompiledLocals = 0;
}

/* ---------------------------------------------------------------------
 * Messages.
 */

void
QorObjVarErrMsg(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	const char *operation, const char *reason, int index)
{
    if (interp == nullptr) {
	return;
    }
    if (part1Ptr == nullptr) {
	// A caller that has only a slot number passes no name. The name is then read from the current
	// frame, so varFrame must still be the frame the slot belongs to.
	if (index == kNoSlot) {
	    Qor_Panic("invalid part1Ptr and invalid index together");
	}
	Qor_Obj **names = LocalNamesOf(AsInterp(interp)->varFrame);
	part1Ptr = names ? names[index] : nullptr;
    }
    const char *p1 = part1Ptr ? Qor_GetString(part1Ptr) : "";
    Qor_Obj *msgPtr;
    if (part2Ptr != nullptr) {
	msgPtr = Qor_ObjPrintf("can't %s \"%s(%s)\": %s", operation, p1,
		Qor_GetString(part2Ptr), reason);
    } else {
	msgPtr = Qor_ObjPrintf("can't %s \"%s\": %s", operation, p1, reason);
    }
    Qor_ResetResult(interp);
    Qor_SetObjResult(interp, msgPtr);
}

void
QorVarErrMsg(Qor_Interp *interp, const char *part1, const char *part2,
	const char *operation, const char *reason)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    QorObjVarErrMsg(interp, p1.get(), p2.get(), operation, reason, kNoSlot);
}

/* ---------------------------------------------------------------------
 * Lookup.
 */

Var *
QorLookupSimpleVar(Qor_Interp *interp, Qor_Obj *varNamePtr, int flags,
	int create, const char **errMsgPtr, int *indexPtr)
{
    // The places are tried in order: the namespace's resolver; the namespace tables, for a
    // namespace flag, a qualified name or a frame that is no procedure's; then the compiled slots
    // and the local table. indexPtr tells which: a slot number from 0 up, or a negative kPlace
    // value. A null result comes with a reason in errMsgPtr and leaves no message in the
    // interpreter.
    Interp *iPtr = AsInterp(interp);
    CallFrame *varFramePtr = iPtr->varFrame;
    Namespace *cxtNsPtr = (flags & QOR_VAR_GLOBAL) || varFramePtr == nullptr
	    ? iPtr->globalNs : varFramePtr->ns;
    *indexPtr = kPlaceLocalTable;
    *errMsgPtr = nullptr;
    int length;
    const char *varName = Qor_GetStringFromObj(varNamePtr, &length);
    Var *varPtr = nullptr;

    if (TryResolvers(interp, varName, cxtNsPtr, flags, &varPtr)) {
	if (varPtr == nullptr) {
	    *errMsgPtr = noSuchVar;
	}
	return varPtr;
    }

    /* Only a procedure frame asks whether the name is qualified. */
    if ((flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE))
	    || !QorIsProcFrame(varFramePtr)
	    || std::strstr(varName, "::") != nullptr) {
	if ((flags & QOR_VAR_GLOBAL) || cxtNsPtr == iPtr->globalNs
		|| (varName[0] == ':' && varName[1] == ':')) {
	    *indexPtr = kPlaceGlobalNs;
	    // From here the search is settled as global, so a namespace flag that would contradict it
	    // is removed.
	    flags = (flags | QOR_VAR_GLOBAL) & ~QOR_VAR_NAMESPACE;
	} else {
	    // Without the resolvers, the fallback to the global namespace goes as well. Upvar depends
	    // on this: its new link has to be made in the current namespace even where a global
	    // variable has the same name.
	    if (flags & QOR_VAR_NO_RESOLVE) {
		flags |= QOR_VAR_NAMESPACE;
	    }
	    if (flags & QOR_VAR_NAMESPACE) {
		*indexPtr = kPlaceCurrentNs;
	    }
	}
	// The resolver has had its turn, and failures are reported through errMsgPtr, so both are
	// switched off for this search.
	varPtr = FindNamespaceVarObj(interp, varNamePtr, cxtNsPtr,
		(flags | QOR_VAR_NO_RESOLVE) & ~QOR_VAR_REPORT);
	if (varPtr == nullptr && create) {
	    Namespace *varNsPtr, *dummy1, *dummy2;
	    const char *tail;
	    // Only varNsPtr counts here: a new variable goes into the first namespace the name leads
	    // to, and the alternatives are ignored.
	    QorGetNamespaceForQualName(interp, varName, cxtNsPtr,
		    flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE), &varNsPtr,
		    &dummy1, &dummy2, &tail);
	    if (varNsPtr == nullptr) {
		*errMsgPtr = badNamespace;
		return nullptr;
	    }
	    /* The empty name is a name; a name ending in "::" has none. */
	    if (tail == nullptr || (*tail == '\0' && tail != varName)) {
		*errMsgPtr = missingName;
		return nullptr;
	    }
	    int isNew;
	    // An unqualified name is its own key, so the value passed in is used. For ::a::x a new
	    // value holding only x becomes the key.
	    if (tail == varName) {
		varPtr = CreateVarByObj(&varNsPtr->variables, varNamePtr, &isNew);
	    } else {
		ObjRef tailPtr(Qor_NewStringObj(tail, length - (int) (tail - varName)));
		varPtr = CreateVarByObj(&varNsPtr->variables, tailPtr.get(), &isNew);
	    }
	} else if (varPtr == nullptr) {
	    *errMsgPtr = noSuchVar;
	}
	return varPtr;
    }

    /* A procedure frame and a simple name: compiled slots first. */
    Qor_Obj **names = LocalNamesOf(varFramePtr);
    if (names != nullptr) {
	// Compared by text, since the name is usually another value than the frame's own;
	// CacheResolution spares this scan the next time. A slot is returned even when it is
	// undefined, so an unset compiled local isn't reported as missing here.
	for (int i = 0; i < varFramePtr->numCompiledLocals; i++) {
	    Qor_Obj *namePtr = names[i];
	    if (namePtr == nullptr) {
		continue;
	    }
	    int l;
	    const char *s = Qor_GetStringFromObj(namePtr, &l);
	    if (l == length && std::memcmp(s, varName, (std::size_t) l) == 0) {
		*indexPtr = i;
		return &varFramePtr->compiledLocals[i];
	    }
	}
    }
    VarTable *tablePtr = varFramePtr->localTable;
    if (create) {
	// The table is made when a variable without a slot is first created, so a frame whose names
	// all have slots needs none.
	if (tablePtr == nullptr) {
	    tablePtr = NewVarTable(iPtr, nullptr, nullptr);
	    varFramePtr->localTable = tablePtr;
	}
	int isNew;
	return CreateVarByObj(tablePtr, varNamePtr, &isNew);
    }
    varPtr = tablePtr ? QorVarTableFind(tablePtr, varNamePtr) : nullptr;
    if (varPtr == nullptr) {
	*errMsgPtr = noSuchVar;
    }
    return varPtr;
}

Var *
QorLookupArrayElement(Qor_Interp *interp, Qor_Obj *arrayNamePtr,
	Qor_Obj *elNamePtr, int flags, const char *msg, int createArray,
	int createElem, Var *arrayPtr, int index)
{
    Interp *iPtr = AsInterp(interp);
    if (arrayNamePtr == nullptr && index >= 0 && (flags & QOR_VAR_REPORT)
	    && !IsArray(arrayPtr)) {
	/* A compiled local: the error code names it as the message does. */
	Qor_Obj **names = LocalNamesOf(iPtr->varFrame);
	arrayNamePtr = names ? names[index] : nullptr;
    }
    if (IsArray(arrayPtr)) {
	/* The common case first: an existing array. */
    } else if (IsUndefined(arrayPtr) && !(arrayPtr->flags & VF_ELEMENT)) {
	// An undefined variable can become an array, but not if it is an element, since arrays don't
	// nest, and not if it is dead, since no name leads to it any more.
	if (!createArray || (arrayPtr->flags & VF_DEAD)) {
	    if (flags & QOR_VAR_REPORT) {
		QorObjVarErrMsg(interp, arrayNamePtr, elNamePtr, msg,
			createArray ? danglingVar : noSuchVar, index);
		SetVarErrorCode(interp, "LOOKUP", "VARNAME", arrayNamePtr);
	    }
	    return nullptr;
	}
	// The element table gets the array's namespace, so IsNamespaceVar answers for the elements as
	// it does for the array.
	Namespace *ownerNs = IsNamespaceVar(arrayPtr) ? TableOf(arrayPtr)->ownerNs
		: nullptr;
	arrayPtr->flags = (arrayPtr->flags & ~VF_LINK) | VF_ARRAY;
	arrayPtr->value.arrayTable = NewVarTable(iPtr, ownerNs, arrayPtr);
    } else if (!IsArray(arrayPtr)) {
	if (flags & QOR_VAR_REPORT) {
	    QorObjVarErrMsg(interp, arrayNamePtr, elNamePtr, msg, needArray, index);
	    SetVarErrorCode(interp, "LOOKUP", "VARNAME", arrayNamePtr);
	}
	return nullptr;
    }
    VarTable *tablePtr = arrayPtr->value.arrayTable;
    int64_t intKey = 0;
    // Each table remembers the last element found by a number without a string form, so a run of
    // accesses with the same index skips the hashing. FreeVarEntry forgets it when that element
    // goes.
    bool pureInt = PureInteger(elNamePtr, &intKey);
    if (pureInt && tablePtr->lastIntEntry != nullptr && tablePtr->lastIntKey == intKey) {
	/* The same text as last time, so the same element. */
	return &VarHashFromEntry(tablePtr->lastIntEntry)->var;
    }
    QorObjKey key(elNamePtr);
    int isNew = 0;
    // With createElem the lookup makes a missing entry, so hPtr can't be null in the branch that
    // uses it untested.
    Qor_HashEntry *hPtr = QorObjKeyLookup(&tablePtr->table, key,
	    createElem ? &isNew : nullptr);
    if (hPtr != nullptr && pureInt) {
	tablePtr->lastIntEntry = hPtr;
	tablePtr->lastIntKey = intKey;
    }
    if (createElem) {
	Var *varPtr = &VarHashFromEntry(hPtr)->var;
	// Only a new element ends the array's searches; finding an existing one leaves them running.
	// VF_ELEMENT is what later keeps the record from becoming an array itself.
	if (isNew) {
	    varPtr->flags |= VF_ELEMENT;
	    DeleteSearches(iPtr, arrayPtr);
	}
	return varPtr;
    }
    Var *varPtr = hPtr ? &VarHashFromEntry(hPtr)->var : nullptr;
    if (varPtr == nullptr && (flags & QOR_VAR_REPORT)) {
	if (arrayNamePtr == nullptr && index >= 0) {
	    Qor_Obj **names = LocalNamesOf(iPtr->varFrame);
	    arrayNamePtr = names ? names[index] : nullptr;
	}
	QorObjVarErrMsg(interp, arrayNamePtr, elNamePtr, msg, noSuchElement, index);
	SetVarErrorCode(interp, "LOOKUP", "ELEMENT", elNamePtr);
    }
    return varPtr;
}

namespace {

/* What a lookup may create when it does not find it. */
enum CreateMode : unsigned {
    // The lookup carries these as one value; the public calls still pass two ints, which
    // CreateModeOf combines.
    kCreateNothing = 0,
    kCreateVar = 0x1,		/* the variable (or the array) part1 names */
    kCreateElement = 0x2,	/* the element part2 names */
};

inline CreateMode
CreateModeOf(int createPart1, int createPart2)
{
    return static_cast<CreateMode>((createPart1 ? kCreateVar : kCreateNothing)
	    | (createPart2 ? kCreateElement : kCreateNothing));
}

/* How part1 names its variable. */
enum class NameForm {
    kWhole,			/* a scalar or array name */
    kElement,			/* name(index), split into name and element */
    kRefused,			/* an element form with part2 given: message left */
};

/* The compiled local a "localVarName" value still names, or none. */
Var *
CachedLocal(Interp *iPtr, Qor_Obj *part1Ptr, int flags, int *indexPtr)
{
    if (part1Ptr->typePtr != &qorLocalVarNameType
	    || (flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE))) {
	return nullptr;
    }
    CallFrame *framePtr = iPtr->varFrame;
    int slot = (int) (std::intptr_t) part1Ptr->internalRep.twoPtrValue.ptr2;
    Qor_Obj *cached = static_cast<Qor_Obj *>(part1Ptr->internalRep.twoPtrValue.ptr1);
    Qor_Obj **names = LocalNamesOf(framePtr);
    // The slot number counts only if the current frame has the very same name value at that slot.
    // A value cached in one procedure may next be used in another, where the same number belongs
    // to some other variable. The bound is tested before names is read.
    if (!QorIsProcFrame(framePtr) || names == nullptr
	    || slot >= framePtr->numCompiledLocals
	    || names[slot] != (cached ? cached : part1Ptr)) {
	return nullptr;
    }
    *indexPtr = slot;
    return &framePtr->compiledLocals[slot];
}

/* An element form together with a separate element: the lookup fails. */
NameForm
RefuseTwoElements(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	int flags, const char *msg, const char *reason)
{
    if (flags & QOR_VAR_REPORT) {
	QorObjVarErrMsg(interp, part1Ptr, part2Ptr, msg, reason, kNoSlot);
	Qor_SetErrorCode(interp, "QOR", "VALUE", "VARNAME",
		static_cast<char *>(nullptr));
    }
    return NameForm::kRefused;
}

/*
 * The variable name and element part1 stands for: a name(index) text is
 * split once and the split kept on the value as a "parsedVarName".
 */
NameForm
SplitVarName(Qor_Interp *interp, Qor_Obj *part1Ptr, int flags, const char *msg,
	Qor_Obj **namePtrPtr, Qor_Obj **part2PtrPtr)
{
    *namePtrPtr = part1Ptr;
    // The names handed out belong to the internal form of part1Ptr and carry no extra reference,
    // so they last only as long as that form does.
    if (part1Ptr->typePtr == &qorParsedVarNameType) {
	auto *arrayName = static_cast<Qor_Obj *>(part1Ptr->internalRep.twoPtrValue.ptr1);
	if (arrayName == nullptr) {
	    return NameForm::kWhole;	/* the "not local" mark */
	}
	// A name that already has an element can't take a second one.
	if (*part2PtrPtr != nullptr) {
	    return RefuseTwoElements(interp, part1Ptr, *part2PtrPtr, flags, msg,
		    noSuchVar);
	}
	*namePtrPtr = arrayName;
	*part2PtrPtr = static_cast<Qor_Obj *>(part1Ptr->internalRep.twoPtrValue.ptr2);
	return NameForm::kElement;
    }
    int length, open;
    const char *name = Qor_GetStringFromObj(part1Ptr, &length);
    if (!SplitsAsElement(name, length, &open)) {
	return NameForm::kWhole;
    }
    if (*part2PtrPtr != nullptr) {
	return RefuseTwoElements(interp, part1Ptr, *part2PtrPtr, flags, msg,
		needArray);
    }
    Qor_Obj *arrayName = Qor_NewStringObj(name, open);
    // For a(bc), length is 5 and open is 1: the array name is the first byte and the element is 5
    // - 1 - 2 = 2 bytes long.
    Qor_Obj *elemName = Qor_NewStringObj(name + open + 1, length - open - 2);
    Qor_IncrRefCount(arrayName);
    Qor_IncrRefCount(elemName);
    ChangeType(part1Ptr, &qorParsedVarNameType, arrayName, elemName);
    *namePtrPtr = arrayName;
    *part2PtrPtr = elemName;
    return NameForm::kElement;
}

/* QorLookupSimpleVar with the lookup's failure message. */
Var *
ResolveVarName(Qor_Interp *interp, Qor_Obj *namePtr, Qor_Obj *part2Ptr,
	int flags, const char *msg, CreateMode create, int *indexPtr)
{
    const char *errMsg;
    Var *varPtr = QorLookupSimpleVar(interp, namePtr, flags,
	    (create & kCreateVar) != 0, &errMsg, indexPtr);
    // The name reported is the one looked up, so for a(b) the array name and the element are given
    // separately and the message puts them together again.
    if (varPtr == nullptr && (flags & QOR_VAR_REPORT) && errMsg != nullptr) {
	QorObjVarErrMsg(interp, namePtr, part2Ptr, msg, errMsg, kNoSlot);
	SetVarErrorCode(interp, "LOOKUP", "VARNAME", namePtr);
    }
    return varPtr;
}

/* The remembered result of a whole name outside procedure frames, or none. */
Var *
CachedNsVar(Interp *iPtr, Qor_Obj *part1Ptr, int flags, int *indexPtr)
{
    if (part1Ptr->typePtr != &qorParsedVarNameType
	    || part1Ptr->internalRep.twoPtrValue.ptr1 != nullptr) {
	return nullptr;
    }
    auto *cachePtr = static_cast<NsVarCache *>(part1Ptr->internalRep.twoPtrValue.ptr2);
    CallFrame *framePtr = iPtr->varFrame;
    // Each test rules out something that could change the answer: a procedure frame, where locals
    // come first; a namespace variable created or deleted since; other flags; another current
    // namespace; or a resolver. The epoch is tested before the record is used, since the record
    // may be freed.
    if (cachePtr == nullptr || QorIsProcFrame(framePtr)
	    || cachePtr->epoch != nsVarEpoch.load(std::memory_order_relaxed)
	    || cachePtr->flags != (flags & kResolveFlags)
	    || cachePtr->cxtNsPtr != (framePtr ? framePtr->ns : iPtr->globalNs)
	    || cachePtr->cxtNsPtr->variableResolver != nullptr
	    || iPtr->interpResolvers != nullptr) {
	return nullptr;
    }
    *indexPtr = cachePtr->index;
    return cachePtr->varPtr;
}

/* Remembers on a "not local" name what it found outside procedure frames. */
void
RememberNsVar(Interp *iPtr, Qor_Obj *part1Ptr, int flags, Var *varPtr, int index)
{
    // These tests match those of CachedNsVar, so nothing is stored that it would be bound to
    // reject. Variables of procedure frames are left out because their records go without moving
    // the epoch.
    CallFrame *framePtr = iPtr->varFrame;
    Namespace *cxtNsPtr = framePtr ? framePtr->ns : iPtr->globalNs;
    /* Only records of namespace tables: their deletion moves the epoch. */
    if (part1Ptr->typePtr != &qorParsedVarNameType
	    || part1Ptr->internalRep.twoPtrValue.ptr1 != nullptr
	    || QorIsProcFrame(framePtr) || !InHash(varPtr)
	    || !IsNamespaceTable(AsHashed(varPtr)->entry.tablePtr)
	    || cxtNsPtr->variableResolver != nullptr
	    || iPtr->interpResolvers != nullptr) {
	return;
    }
    // The block is reused when the name resolves anew, so a value has at most one;
    // FreeParsedVarName frees it.
    auto *cachePtr = static_cast<NsVarCache *>(part1Ptr->internalRep.twoPtrValue.ptr2);
    if (cachePtr == nullptr) {
	cachePtr = static_cast<NsVarCache *>(Qor_Alloc(sizeof(NsVarCache)));
	part1Ptr->internalRep.twoPtrValue.ptr2 = cachePtr;
    }
    cachePtr->varPtr = varPtr;
    cachePtr->cxtNsPtr = cxtNsPtr;
    cachePtr->flags = flags & kResolveFlags;
    cachePtr->index = index;
    cachePtr->epoch = nsVarEpoch.load(std::memory_order_relaxed);
}

/* Caches on a whole name where it resolved: its slot, or "not a local". */
void
CacheResolution(Interp *iPtr, Qor_Obj *part1Ptr, int index)
{
    // Not a slot: both words are null, and the type alone tells the next SplitVarName that the
    // text is a whole name, without looking for parentheses again.
    if (index < 0) {
	ChangeType(part1Ptr, &qorParsedVarNameType, nullptr, nullptr);
	return;
    }
    /* The cache holds the frame's own name value when it is another one. */
    Qor_Obj *cachedName = LocalNamesOf(iPtr->varFrame)[index];
    Qor_Obj *held = nullptr;
    if (cachedName != part1Ptr) {
	held = cachedName;
	Qor_IncrRefCount(held);
    }
    ChangeType(part1Ptr, &qorLocalVarNameType, held,
	    reinterpret_cast<void *>((std::intptr_t) index));
}

inline Var *
FollowLinks(Var *varPtr)
{
    // A link may lead to another link, so the chain is followed to the record that isn't one.
    while (IsLink(varPtr)) {
	varPtr = varPtr->value.linkTarget;
    }
    return varPtr;
}

}  // namespace

Var *
QorObjLookupVarEx(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	int flags, const char *msg, int createPart1, int createPart2,
	Var **arrayPtrPtr)
{
    // The lookup that the others end in: first the two caches, then splitting and resolving the
    // name, then links, and last the element. For an element the result is its record and
    // arrayPtrPtr gets the array; otherwise arrayPtrPtr is null. Records it creates are undefined,
    // so a caller that fails later has to clean them up.
    Interp *iPtr = AsInterp(interp);
    CreateMode create = CreateModeOf(createPart1, createPart2);
    *arrayPtrPtr = nullptr;
    if (part2Ptr != nullptr) {
	(void) Qor_GetString(part2Ptr);
    }
    Qor_Obj *namePtr = part1Ptr;
    int index = kPlaceLocalTable;
    Var *varPtr = CachedLocal(iPtr, part1Ptr, flags, &index);
    if (varPtr == nullptr) {
	varPtr = CachedNsVar(iPtr, part1Ptr, flags, &index);
    }
    if (varPtr == nullptr) {
	// Read before the split, which can itself change the type. A value already marked "not local"
	// isn't typed again, since that would throw away its cache block.
	bool wasParsed = (part1Ptr->typePtr == &qorParsedVarNameType);
	NameForm form = SplitVarName(interp, part1Ptr, flags, msg, &namePtr,
		&part2Ptr);
	if (form == NameForm::kRefused) {
	    return nullptr;
	}
	varPtr = ResolveVarName(interp, namePtr, part2Ptr, flags, msg, create,
		&index);
	if (varPtr == nullptr) {
	    return nullptr;
	}
	if (form == NameForm::kWhole && !wasParsed) {
	    CacheResolution(iPtr, part1Ptr, index);
	}
	// Comes after CacheResolution, because the result is stored on the "not local" mark made
	// there. The record is stored before links are followed.
	if (form == NameForm::kWhole && index < 0) {
	    RememberNsVar(iPtr, part1Ptr, flags, varPtr, index);
	}
    }
    // Links come before the element: an array reached through upvar has its table on the target
    // record, not on the link.
    varPtr = FollowLinks(varPtr);
    if (part2Ptr == nullptr) {
	return varPtr;
    }
    *arrayPtrPtr = varPtr;
    return QorLookupArrayElement(interp, namePtr, part2Ptr, flags, msg,
	    (create & kCreateVar) != 0, (create & kCreateElement) != 0, varPtr,
	    index);
}

Var *
QorObjLookupVar(Qor_Interp *interp, Qor_Obj *part1Ptr, const char *part2,
	int flags, const char *msg, int createPart1, int createPart2,
	Var **arrayPtrPtr)
{
    // The element value lives for this call only; if an element is created, the table holds its
    // own reference to the key.
    ObjRef part2Ptr(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return QorObjLookupVarEx(interp, part1Ptr, part2Ptr.get(), flags, msg,
	    createPart1, createPart2, arrayPtrPtr);
}

Var *
QorLookupVar(Qor_Interp *interp, const char *part1, const char *part2,
	int flags, const char *msg, int createPart1, int createPart2,
	Var **arrayPtrPtr)
{
    ObjRef part1Ptr(Qor_NewStringObj(part1, -1));
    return QorObjLookupVar(interp, part1Ptr.get(), part2, flags, msg,
	    createPart1, createPart2, arrayPtrPtr);
}

/* ---------------------------------------------------------------------
 * Reading, writing, incrementing, unsetting a found variable.
 */

namespace {

/* The error code of a failed read or write; nothing without an interpreter. */
inline void
SetAccessErrorCode(Qor_Interp *interp, const char *what)
{
    if (interp != nullptr) {
	Qor_SetErrorCode(interp, "QOR", what, "VARNAME", static_cast<char *>(nullptr));
    }
}

/*
 * A write in progress: unless committed, leaving the scope releases a new
 * value no one took, sets the error code and applies the cleanup rule to
 * a record the failure left undefined.
 */
class PendingWrite {
public:
    // A value without references belongs to no one yet, so this write has to store it or free it.
    // One that has references is left to its holders.
    PendingWrite(Qor_Interp *interp, Var *varPtr, Var *arrayPtr, Qor_Obj *valuePtr)
	: interp(interp), varPtr(varPtr), arrayPtr(arrayPtr),
	  unclaimed(valuePtr->refCount == 0 ? valuePtr : nullptr) {}
    ~PendingWrite() {
	if (committed) {
	    return;
	}
	// The count is tested again, since something may have taken the value in the meantime. Raising
	// and lowering it frees the value the normal way.
	if (unclaimed != nullptr && unclaimed->refCount == 0) {
	    Qor_IncrRefCount(unclaimed);
	    Qor_DecrRefCount(unclaimed);
	}
	if (!keepErrorCode) {
	    SetAccessErrorCode(interp, "WRITE");
	}
	if (IsUndefined(varPtr)) {
	    Cleanup(varPtr, arrayPtr);
	}
    }
    PendingWrite(const PendingWrite &) = delete;
    PendingWrite &operator=(const PendingWrite &) = delete;
    /* The variable holds the value now: a later failure must not free it. */
    void Stored() { unclaimed = nullptr; }
    void Commit() { committed = true; }
    /* The failure's own code stands (a value that is no list, as lappend says). */
    void KeepErrorCode() { keepErrorCode = true; }
private:
    Qor_Interp *interp;
    Var *varPtr;
    Var *arrayPtr;
    Qor_Obj *unclaimed;
    bool committed = false;
    bool keepErrorCode = false;
};

/* Access flags of QorPtrSetVar as its steps read them. */
enum WriteMode : unsigned {
    kWritePlain = 0,
    kWriteAppend = 0x1,		/* QOR_VAR_APPEND: append the string */
    kWriteListAppend = 0x2,	/* QOR_VAR_LAPPEND alone: append an element */
    kWriteReadTraces = 0x4,	/* QOR_VAR_TRACE_READ: read traces first */
    kWriteReport = 0x8,		/* QOR_VAR_REPORT: leave messages */
};

inline unsigned
WriteModeOf(int flags)
{
    unsigned mode = kWritePlain;
    // When both append flags are given, the string append wins.
    if (flags & QOR_VAR_APPEND) {
	mode |= kWriteAppend;
    } else if (flags & QOR_VAR_LAPPEND) {
	mode |= kWriteListAppend;
    }
    if (flags & QOR_VAR_TRACE_READ) {
	mode |= kWriteReadTraces;
    }
    if (flags & QOR_VAR_REPORT) {
	mode |= kWriteReport;
    }
    return mode;
}

/* A record that cannot take a value: dead, or an array. Message left. */
bool
RefusesWrite(Qor_Interp *interp, Var *varPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, unsigned mode, int index)
{
    const char *reason = nullptr;
    if (varPtr->flags & VF_DEAD) {
	reason = (varPtr->flags & VF_ELEMENT) ? danglingElement : danglingVar;
    } else if (IsArray(varPtr)) {
	reason = isArray;
    }
    if (reason != nullptr && (mode & kWriteReport)) {
	QorObjVarErrMsg(interp, part1Ptr, part2Ptr, "set", reason, index);
    }
    return reason != nullptr;
}

/* The variable's own (unshared) value, made so by copying when shared. */
Qor_Obj *
UnsharedValue(Var *varPtr, bool keepContinuations)
{
    // An append changes the value in place, which other holders of a shared value must not see.
    // The variable gets its own copy, and the old value loses only the variable's reference.
    Qor_Obj *oldValuePtr = varPtr->value.valueObj;
    if (!Qor_IsShared(oldValuePtr)) {
	return oldValuePtr;
    }
    Qor_Obj *copyPtr = Qor_DuplicateObj(oldValuePtr);
    if (keepContinuations) {
	QorContinuationsCopy(copyPtr, oldValuePtr);
    }
    Qor_IncrRefCount(copyPtr);
    varPtr->value.valueObj = copyPtr;
    Qor_DecrRefCount(oldValuePtr);
    return copyPtr;
}

/* Replaces, appends to or list-appends to a scalar's value. */
bool
StoreValue(Qor_Interp *interp, Var *varPtr, Qor_Obj *newValuePtr, unsigned mode)
{
    Qor_Obj *oldValuePtr = varPtr->value.valueObj;
    if (mode & kWriteListAppend) {
	// A list append to an unset variable starts from a new empty value, which the variable holds
	// before the element goes in.
	if (oldValuePtr == nullptr) {
	    oldValuePtr = Qor_NewObj();
	    Qor_IncrRefCount(oldValuePtr);
	    varPtr->value.valueObj = oldValuePtr;
	} else {
	    oldValuePtr = UnsharedValue(varPtr, false);
	}
	// On failure newValuePtr is still without an owner, and PendingWrite in the caller releases
	// it.
	return Qor_ListObjAppendElement(interp, oldValuePtr, newValuePtr) == QOR_OK;
    }
    if ((mode & kWriteAppend) && oldValuePtr != nullptr) {
	Qor_AppendObjToObj(UnsharedValue(varPtr, true), newValuePtr);
	// The append copied the text, so a value nobody holds is freed here. QorPtrSetVar then calls
	// Stored, so PendingWrite doesn't look at it again.
	if (newValuePtr->refCount == 0) {
	    Qor_IncrRefCount(newValuePtr);
	    Qor_DecrRefCount(newValuePtr);
	}
	return true;
    }
    // The same value comes back when QorPtrIncrObjVar has changed it in place. Otherwise the new
    // one is held before the old one is let go, as the old may contain the new, like a list whose
    // element is stored over it.
    if (oldValuePtr != newValuePtr) {
	Qor_IncrRefCount(newValuePtr);
	varPtr->value.valueObj = newValuePtr;
	if (oldValuePtr != nullptr) {
	    Qor_DecrRefCount(oldValuePtr);
	}
    }
    return true;
}

inline int
CallTraces(Qor_Interp *interp, Var *varPtr, Var *arrayPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, int flags, int op, int index)
{
    // The callback gets the namespace flags and the operation; whether to leave a message goes
    // separately, as its own argument.
    return QorObjCallVarTraces(AsInterp(interp), arrayPtr, varPtr, part1Ptr,
	    part2Ptr, (flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE)) | op,
	    flags & QOR_VAR_REPORT, index);
}

}  // namespace

Qor_Obj *
QorPtrGetVar(Qor_Interp *interp, Var *varPtr, Var *arrayPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, int flags, int index)
{
    // Read traces run before the value is looked at, since they may set, change or unset it. When
    // null is returned the record may have been freed by the cleanup, so a caller that goes on
    // using it has to hold a reference, as QorPtrIncrObjVar does.
    if (TracedFor(varPtr, arrayPtr, VF_TRACED_READ)
	    && CallTraces(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags,
		    QOR_VAR_TRACE_READ, index) != QOR_OK) {
	SetAccessErrorCode(interp, "READ");
	Cleanup(varPtr, arrayPtr);
	return nullptr;
    }
    if (IsDefinedScalar(varPtr)) {
	return varPtr->value.valueObj;
    }
    if (flags & QOR_VAR_REPORT) {
	// A missing element of an existing array gets its own reason. An undefined variable and one
	// that is an array are told apart as well.
	const char *reason = (IsUndefined(varPtr) && arrayPtr != nullptr
		&& !IsUndefined(arrayPtr)) ? noSuchElement
		: IsArray(varPtr) ? isArray : noSuchVar;
	QorObjVarErrMsg(interp, part1Ptr, part2Ptr, "read", reason, index);
    }
    SetAccessErrorCode(interp, "READ");
    Cleanup(varPtr, arrayPtr);
    return nullptr;
}

Qor_Obj *
QorPtrSetVar(Qor_Interp *interp, Var *varPtr, Var *arrayPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, Qor_Obj *newValuePtr, int flags, int index)
{
    unsigned mode = WriteModeOf(flags);
    // Set up before the first step that can fail, so every return before Commit releases the new
    // value, sets the error code and applies the cleanup rule.
    PendingWrite write(interp, varPtr, arrayPtr, newValuePtr);
    if (RefusesWrite(interp, varPtr, part1Ptr, part2Ptr, mode, index)) {
	return nullptr;
    }
    if ((mode & kWriteReadTraces) && TracedFor(varPtr, arrayPtr, VF_TRACED_READ)) {
	if (CallTraces(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags,
		QOR_VAR_TRACE_READ, index) != QOR_OK) {
	    return nullptr;
	}
	/* The trace may have made it an array. */
	if (IsArray(varPtr)) {
	    if (mode & kWriteReport) {
		QorObjVarErrMsg(interp, part1Ptr, part2Ptr, "set", isArray, index);
	    }
	    return nullptr;
	}
    }
    if (IsLink(varPtr)) {
	/* Lookups follow links, so only a trace can leave one here. */
	return nullptr;
    }
    if (!StoreValue(interp, varPtr, newValuePtr, mode)) {
	if (mode & kWriteListAppend) {
	    write.KeepErrorCode();
	}
	return nullptr;
    }
    // From here the value is the variable's. If a write trace fails, the call returns null, but
    // the value stays stored.
    write.Stored();
    if (TracedFor(varPtr, arrayPtr, VF_TRACED_WRITE)
	    && CallTraces(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags,
		    QOR_VAR_TRACE_WRITE, index) != QOR_OK) {
	return nullptr;
    }
    write.Commit();
    // A write trace can unset the variable or make it an array. The interpreter's empty value is
    // returned then, since null would mean that the write failed.
    if (IsDefinedScalar(varPtr)) {
	return varPtr->value.valueObj;
    }
    return AsInterp(interp)->emptyObj;
}

Qor_Obj *
QorPtrIncrObjVar(Qor_Interp *interp, Var *varPtr, Var *arrayPtr,
	Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, Qor_Obj *incrPtr, int flags,
	int index)
{
    Qor_WideInt increment;
    // An increment that doesn't fit a wide integer but is an integer all the same is a big one,
    // left to QorIncrObj below.
    bool smallIncr = Qor_GetWideIntFromObj(nullptr, incrPtr, &increment) == QOR_OK;
    if (!smallIncr && !IsInteger(incrPtr)) {
	/* The message of the integer parser, on the text alone. */
	ObjRef probe(Qor_NewStringObj(Qor_GetString(incrPtr), -1));
	Qor_GetWideIntFromObj(interp, probe.get(), &increment);
	return nullptr;
    }
    /*
     * An unset, untraced variable starts from 0 without a failed read,
     * which would leave its error code behind a successful incr.
     */
    Qor_Obj *valuePtr = nullptr;
    if (!IsScalar(varPtr) || !IsUndefined(varPtr)
	    || TracedFor(varPtr, arrayPtr, VF_TRACED_READ)) {
	// QorPtrGetVar removes an undefined record. The extra reference keeps it in its table for the
	// write below, so a failed read can still be followed by a start from 0.
	Retain(varPtr);
	valuePtr = QorPtrGetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr,
		flags & ~QOR_VAR_REPORT, index);
	Drop(varPtr);
    }
    /* A new or copied value has no reference: the write stores or frees it. */
    bool created = false;
    Qor_WideInt sharedValue;
    // A failed read isn't an error here: the count starts from 0. If the cause was something that
    // can't take a value, such as an array, QorPtrSetVar reports it.
    if (valuePtr == nullptr) {
	valuePtr = Qor_NewWideIntObj(0);
	created = true;
    } else if (Qor_IsShared(valuePtr) && smallIncr
	    && (valuePtr->typePtr == &qorIntType || valuePtr->typePtr == &qorWideIntType)
	    && Qor_GetWideIntFromObj(nullptr, valuePtr, &sharedValue) == QOR_OK
	    && !__builtin_add_overflow(sharedValue, increment, &sharedValue)) {
	/* A fresh integer: what copying the value and adding would give. */
	return QorPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr,
		Qor_NewWideIntObj(sharedValue), flags, index);
    } else if (Qor_IsShared(valuePtr)) {
	// Other holders must not see the sum, so a copy is changed instead.
	valuePtr = Qor_DuplicateObj(valuePtr);
	created = true;
    }
    auto fail = [&]() -> Qor_Obj * {
	// Only a value made here is freed; one taken from the variable is still the variable's.
	if (created) {
	    Qor_IncrRefCount(valuePtr);
	    Qor_DecrRefCount(valuePtr);
	}
	if (IsUndefined(varPtr)) {
	    Cleanup(varPtr, arrayPtr);
	}
	return nullptr;
    };
    Qor_WideInt current, sum;
    // The sum is made in wide integers as long as it fits. For 9223372036854775807 plus 1 the
    // overflow test fails, and the last branch adds the two as big integers.
    if (smallIncr && Qor_GetWideIntFromObj(nullptr, valuePtr, &current) == QOR_OK
	    && !__builtin_add_overflow(current, increment, &sum)) {
	// An unshared value is changed in place and may still be the variable's own. QorPtrSetVar then
	// finds old and new to be the same value and just makes its checks and runs the write traces.
	Qor_SetWideIntObj(valuePtr, sum);
    } else if (!IsInteger(valuePtr)) {
	ObjRef probe(Qor_NewStringObj(Qor_GetString(valuePtr), -1));
	Qor_GetWideIntFromObj(interp, probe.get(), &current);
	return fail();
    } else if (QorIncrObj(interp, valuePtr, incrPtr) != QOR_OK) {
	/* Big integers: exact arithmetic of the engine. */
	return fail();
    }
    return QorPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, valuePtr,
	    flags, index);
}

Qor_Obj *
QorIncrObjVar2(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	Qor_Obj *incrPtr, int flags)
{
    Var *arrayPtr;
    // Both parts may be created, so incrementing an unset variable works: with an increment of 5
    // it ends up as 5.
    Var *varPtr = QorObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "read",
	    1, 1, &arrayPtr);
    if (varPtr == nullptr) {
	Qor_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
	return nullptr;
    }
    return QorPtrIncrObjVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr,
	    incrPtr, flags, kNoSlot);
}

int
QorPtrUnsetVar(Qor_Interp *interp, Var *varPtr, Var *arrayPtr,
	Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags, int index)
{
    Interp *iPtr = AsInterp(interp);
    // Taken before the unset, which leaves the record undefined either way. The unset traces run
    // even when there was nothing to unset, and the error is reported after them.
    int result = IsUndefined(varPtr) ? QOR_ERROR : QOR_OK;
    // Keeps the record alive through the traces, which may unset it or clean it up themselves. The
    // cleanup rule can apply only after the Drop.
    Retain(varPtr);
    UnsetVarCore(iPtr, varPtr, arrayPtr, part1Ptr, part2Ptr, flags, index);
    if (result != QOR_OK && (flags & QOR_VAR_REPORT)) {
	QorObjVarErrMsg(interp, part1Ptr, part2Ptr, "unset",
		(arrayPtr == nullptr) ? noSuchVar : noSuchElement, index);
	Qor_SetErrorCode(interp, "QOR", "UNSET", "VARNAME",
		static_cast<char *>(nullptr));
    }
    Drop(varPtr);
    Cleanup(varPtr, arrayPtr);
    return result;
}

int
QorObjUnsetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	int flags)
{
    Var *arrayPtr;
    // Nothing is created, so unsetting an unknown name fails in the lookup, with the word "unset"
    // in its message.
    Var *varPtr = QorObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "unset",
	    0, 0, &arrayPtr);
    if (varPtr == nullptr) {
	return QOR_ERROR;
    }
    return QorPtrUnsetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags,
	    -1);
}

/* ---------------------------------------------------------------------
 * Links.
 */

int
QorPtrObjMakeUpvar(Qor_Interp *interp, Var *otherPtr, Qor_Obj *myNamePtr,
	int myFlags, int index)
{
    Interp *iPtr = AsInterp(interp);
    Var *varPtr;
    // With a slot number the link is made in that slot, and its name is read from the frame in
    // place of the one passed in.
    if (index >= 0) {
	if (!QorIsProcFrame(iPtr->varFrame)) {
	    Qor_Panic("ObjMakeUpvar called with an index outside from a proc");
	}
	varPtr = &iPtr->varFrame->compiledLocals[index];
	myNamePtr = LocalNamesOf(iPtr->varFrame)[index];
    } else {
	int length, open;
	const char *name = Qor_GetStringFromObj(myNamePtr, &length);
	// A link named a(b) could never be reached, since lookups split such a name into an array and
	// an element.
	if (SplitsAsElement(name, length, &open)) {
	    QorErrorf(interp, nullptr, "bad variable name \"%s\": upvar won't "
		    "create a scalar variable that looks like an array element",
		    name);
	    Qor_SetErrorCode(interp, "QOR", "UPVAR", "LOCAL_ELEMENT",
		    static_cast<char *>(nullptr));
	    return QOR_ERROR;
	}
	const char *errMsg;
	int slot;
	varPtr = QorLookupSimpleVar(interp, myNamePtr, myFlags | QOR_VAR_NO_RESOLVE,
		1, &errMsg, &slot);
	if (varPtr == nullptr) {
	    QorObjVarErrMsg(interp, myNamePtr, nullptr, "create", errMsg, kNoSlot);
	    SetVarErrorCode(interp, "LOOKUP", "VARNAME", myNamePtr);
	    return QOR_ERROR;
	}
    }
    const char *myName = myNamePtr ? Qor_GetString(myNamePtr) : "";
    // A record linked to itself would make FollowLinks run forever.
    if (varPtr == otherPtr) {
	QorErrorf(interp, "QOR UPVAR SELF", "can't upvar from variable to itself");
	return QOR_ERROR;
    }
    if (IsTraced(varPtr)) {
	QorErrorf(interp, nullptr, "variable \"%s\" has traces: can't use for upvar",
		myName);
	Qor_SetErrorCode(interp, "QOR", "UPVAR", "TRACED",
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    if (!IsUndefined(varPtr)) {
	if (!IsLink(varPtr)) {
	    QorErrorf(interp, nullptr, "variable \"%s\" already exists", myName);
	    Qor_SetErrorCode(interp, "QOR", "UPVAR", "EXISTS",
		    static_cast<char *>(nullptr));
	    return QOR_ERROR;
	}
	// An existing link may be pointed elsewhere. With the same target nothing is to be done, and
	// the counts stay as they are.
	Var *linkPtr = varPtr->value.linkTarget;
	if (linkPtr == otherPtr) {
	    return QOR_OK;
	}
	// The old target loses the link's reference and goes if it was undefined and nothing else
	// holds it.
	Drop(linkPtr);
	CleanupOne(linkPtr);
    }
    varPtr->flags = (varPtr->flags & ~VF_ARRAY) | VF_LINK;
    varPtr->value.linkTarget = otherPtr;
    // The link's reference keeps the target's record in memory even after its variable or table
    // has gone; it is then a dead record, not a dangling pointer.
    Retain(otherPtr);
    return QOR_OK;
}

int
QorPtrMakeUpvar(Qor_Interp *interp, Var *otherPtr, const char *myName,
	int myFlags, int index)
{
    ObjRef namePtr(myName ? Qor_NewStringObj(myName, -1) : nullptr);
    return QorPtrObjMakeUpvar(interp, otherPtr, namePtr.get(), myFlags, index);
}

/* ---------------------------------------------------------------------
 * Whole arrays.
 */

int
QorArraySet(Qor_Interp *interp, Qor_Obj *arrayNameObj, Qor_Obj *arrayElemObj)
{
    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, arrayNameObj, nullptr,
	    QOR_VAR_REPORT, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
	return QOR_ERROR;
    }
    // A non-null array means that the name had the form a(b). The lookup may just have created
    // that element, so it is cleaned up before the refusal.
    if (arrayPtr != nullptr) {
	Cleanup(varPtr, arrayPtr);
	QorObjVarErrMsg(interp, arrayNameObj, nullptr, "set", needArray, kNoSlot);
	SetVarErrorCode(interp, "LOOKUP", "VARNAME", arrayNameObj);
	return QOR_ERROR;
    }

    if (arrayElemObj->typePtr == &qorDictType) {
	Qor_DictSearch search;
	Qor_Obj *keyPtr, *valuePtr;
	int done;
	if (Qor_DictObjFirst(interp, arrayElemObj, &search, &keyPtr, &valuePtr,
		&done) != QOR_OK) {
	    return QOR_ERROR;
	}
	// An empty dictionary leaves this branch and goes on to the code below, which still has to
	// make the array.
	if (!done) {
	    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
		Var *elemPtr = QorLookupArrayElement(interp, arrayNameObj, keyPtr,
			QOR_VAR_REPORT, "set", 1, 1, varPtr, kNoSlot);
		if (elemPtr == nullptr || QorPtrSetVar(interp, elemPtr, varPtr,
			arrayNameObj, keyPtr, valuePtr, QOR_VAR_REPORT, kNoSlot) == nullptr) {
		    // Leaving the walk early has to be announced; a walk that reaches its end needs no
		    // such call.
		    Qor_DictObjDone(&search);
		    return QOR_ERROR;
		}
	    }
	    return QOR_OK;
	}
    } else {
	int elemLen;
	Qor_Obj **elemPtrs;
	if (Qor_ListObjGetElements(interp, arrayElemObj, &elemLen, &elemPtrs) != QOR_OK) {
	    return QOR_ERROR;
	}
	// Tested before the first pair is written, so an odd list changes no element.
	if (elemLen & 1) {
	    QorErrorf(interp, "QOR ARGUMENT FORMAT",
		    "list must have an even number of elements");
	    return QOR_ERROR;
	}
	if (elemLen > 0) {
	    /* A copy: the writes' traces cannot change it under the walk. */
	    ObjRef copyPtr(QorListObjCopy(interp, arrayElemObj));
	    if (!copyPtr || Qor_ListObjGetElements(interp, copyPtr.get(), &elemLen,
		    &elemPtrs) != QOR_OK) {
		return QOR_ERROR;
	    }
	    for (int i = 0; i < elemLen; i += 2) {
		Var *elemPtr = QorLookupArrayElement(interp, arrayNameObj,
			elemPtrs[i], QOR_VAR_REPORT, "set", 1, 1, varPtr, kNoSlot);
		// The first failure stops the loop, and the pairs written before it stay. Name and value
		// are elements i and i + 1.
		if (elemPtr == nullptr || QorPtrSetVar(interp, elemPtr, varPtr,
			arrayNameObj, elemPtrs[i], elemPtrs[i + 1], QOR_VAR_REPORT,
			-1) == nullptr) {
		    return QOR_ERROR;
		}
	    }
	    return QOR_OK;
	}
    }

    /* Nothing to write: make sure there is an array. */
    if (IsArray(varPtr)) {
	return QOR_OK;
    }
    // Only an undefined variable can become an array, and an element can't become one even then.
    if (!IsUndefined(varPtr) || (varPtr->flags & VF_ELEMENT)) {
	QorObjVarErrMsg(interp, arrayNameObj, nullptr, "array set", needArray, kNoSlot);
	Qor_SetErrorCode(interp, "QOR", "WRITE", "ARRAY", static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    if (varPtr->flags & VF_DEAD) {
	QorObjVarErrMsg(interp, arrayNameObj, nullptr, "set", danglingVar, kNoSlot);
	SetVarErrorCode(interp, "LOOKUP", "VARNAME", arrayNameObj);
	return QOR_ERROR;
    }
    Namespace *ownerNs = IsNamespaceVar(varPtr) ? TableOf(varPtr)->ownerNs : nullptr;
    varPtr->flags = (varPtr->flags & ~VF_LINK) | VF_ARRAY;
    varPtr->value.arrayTable = NewVarTable(AsInterp(interp), ownerNs, varPtr);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Public interface.
 */

extern "C" {

QOR_API Qor_Obj *
Qor_ObjGetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	int flags)
{
    // Only the flags a read understands get through. The append and trace flags belong to the
    // internal calls.
    flags &= (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE | QOR_VAR_REPORT);
    Var *arrayPtr;
    // A missing element is given a record, so a read trace on the array has something to run on
    // and can supply the value. If it stays undefined, QorPtrGetVar removes it again.
    Var *varPtr = QorObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "read",
	    0, 1, &arrayPtr);
    if (varPtr == nullptr) {
	return nullptr;
    }
    return QorPtrGetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags, kNoSlot);
}

QOR_API Qor_Obj *
Qor_GetVar2Ex(Qor_Interp *interp, const char *part1, const char *part2,
	int flags)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return Qor_ObjGetVar2(interp, p1.get(), p2.get(), flags);
}

QOR_API const char *
Qor_GetVar2(Qor_Interp *interp, const char *part1, const char *part2, int flags)
{
    Qor_Obj *valuePtr = Qor_GetVar2Ex(interp, part1, part2, flags);
    // The text belongs to the variable's value, so a later write or unset can free it; callers
    // that need it longer have to copy it.
    return valuePtr ? Qor_GetString(valuePtr) : nullptr;
}

QOR_API const char *
Qor_GetVar(Qor_Interp *interp, const char *varName, int flags)
{
    return Qor_GetVar2(interp, varName, nullptr, flags);
}

QOR_API Qor_Obj *
Qor_ObjSetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	Qor_Obj *newValuePtr, int flags)
{
    flags &= (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE | QOR_VAR_APPEND
	    | QOR_VAR_LAPPEND | QOR_VAR_REPORT);
    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "set",
	    1, 1, &arrayPtr);
    if (varPtr == nullptr) {
	// Without a record QorPtrSetVar isn't reached, and its PendingWrite can't release the value,
	// so a value that no one holds is freed here.
	if (newValuePtr->refCount == 0) {
	    Qor_IncrRefCount(newValuePtr);
	    Qor_DecrRefCount(newValuePtr);
	}
	return nullptr;
    }
    return QorPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr,
	    newValuePtr, flags, kNoSlot);
}

QOR_API Qor_Obj *
Qor_SetVar2Ex(Qor_Interp *interp, const char *part1, const char *part2,
	Qor_Obj *newValuePtr, int flags)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return Qor_ObjSetVar2(interp, p1.get(), p2.get(), newValuePtr, flags);
}

QOR_API const char *
Qor_SetVar2(Qor_Interp *interp, const char *part1, const char *part2,
	const char *newValue, int flags)
{
    // The new value starts without a reference; on every path Qor_ObjSetVar2 either stores it or
    // frees it.
    Qor_Obj *valuePtr = Qor_SetVar2Ex(interp, part1, part2,
	    Qor_NewStringObj(newValue, -1), flags);
    return valuePtr ? Qor_GetString(valuePtr) : nullptr;
}

QOR_API const char *
Qor_SetVar(Qor_Interp *interp, const char *varName, const char *newValue,
	int flags)
{
    return Qor_SetVar2(interp, varName, nullptr, newValue, flags);
}

QOR_API int
Qor_UnsetVar2(Qor_Interp *interp, const char *part1, const char *part2,
	int flags)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return QorObjUnsetVar2(interp, p1.get(), p2.get(),
	    flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE | QOR_VAR_REPORT));
}

QOR_API int
Qor_UnsetVar(Qor_Interp *interp, const char *varName, int flags)
{
    return Qor_UnsetVar2(interp, varName, nullptr, flags);
}

QOR_API int
Qor_UpVar2(Qor_Interp *interp, const char *frameName, const char *part1,
	const char *part2, const char *localName, int flags)
{
    CallFrame *framePtr = nullptr;
    ObjRef levelPtr(frameName ? Qor_NewStringObj(frameName, -1) : nullptr);
    // 0 is accepted as well as 1: with no frame name, or one that isn't a level word, framePtr is
    // the frame one level up.
    if (GetFrame(interp, levelPtr.get(), false, &framePtr) == -1) {
	return QOR_ERROR;
    }
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    ObjRef localPtr(Qor_NewStringObj(localName, -1));
    return ObjMakeUpvar(interp, framePtr, p1.get(), p2.get(), 0, localPtr.get(),
	    flags, kNoSlot);
}

QOR_API int
Qor_UpVar(Qor_Interp *interp, const char *frameName, const char *varName,
	const char *localName, int flags)
{
    return Qor_UpVar2(interp, frameName, varName, nullptr, localName, flags);
}

QOR_API Qor_Var
Qor_FindNamespaceVar(Qor_Interp *interp, const char *name,
	Qor_Namespace *contextNsPtr, int flags)
{
    ObjRef namePtr(Qor_NewStringObj(name, -1));
    return reinterpret_cast<Qor_Var>(FindNamespaceVarObj(interp, namePtr.get(),
	    AsNamespace(contextNsPtr), flags));
}

QOR_API void
Qor_GetVariableFullName(Qor_Interp *interp, Qor_Var variable, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    Var *varPtr = reinterpret_cast<Var *>(variable);
    // Elements have no full name of their own, so objPtr is left unchanged for them.
    if (varPtr == nullptr || (varPtr->flags & VF_ELEMENT)) {
	return;
    }
    if (InHash(varPtr)) {
	Namespace *nsPtr = TableOf(varPtr)->ownerNs;
	if (nsPtr != nullptr) {
	    Qor_AppendToObj(objPtr, nsPtr->qualifiedName, -1);
	    // In a namespace whose qualifiedName is ::a, the variable x gives ::a::x. For the global
	    // namespace no further separator is added. A variable of a procedure's local table has no
	    // namespace and gives only its key.
	    if (nsPtr != iPtr->globalNs) {
		Qor_AppendToObj(objPtr, "::", 2);
	    }
	}
	// The key value was released when the record died, so it can't be read any more.
	if (!(varPtr->flags & VF_DEAD)) {
	    Qor_AppendObjToObj(objPtr, AsHashed(varPtr)->entry.key.objPtr);
	}
	return;
    }
    CallFrame *framePtr = iPtr->varFrame;
    Qor_Obj **names = LocalNamesOf(framePtr);
    // A compiled local is recognized by its address lying within the current frame's slots, and
    // the distance from the first one is its number. A local of another frame adds nothing to
    // objPtr.
    if (names != nullptr && varPtr >= framePtr->compiledLocals
	    && varPtr < framePtr->compiledLocals + framePtr->numCompiledLocals) {
	Qor_Obj *namePtr = names[varPtr - framePtr->compiledLocals];
	if (namePtr != nullptr) {
	    Qor_AppendObjToObj(objPtr, namePtr);
	}
    }
}

}  // extern "C"

/* ---------------------------------------------------------------------
 * Helpers of the variable commands (qorVarCmd.cc).
 */

void
QorVarCleanupOne(Var *varPtr)
{
    CleanupOne(varPtr);
}

Var *
QorFindVarByText(VarTable *tablePtr, const char *name, int length)
{
    return FindVarByText(tablePtr, name, length);
}

int
QorObjMakeUpvar(Qor_Interp *interp, CallFrame *framePtr, Qor_Obj *otherP1Ptr,
	Qor_Obj *otherP2Ptr, int otherFlags, Qor_Obj *myNamePtr, int myFlags,
	int index)
{
    return ObjMakeUpvar(interp, framePtr, otherP1Ptr, otherP2Ptr, otherFlags,
	    myNamePtr, myFlags, index);
}
