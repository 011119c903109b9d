/*
 * qorListObj.cc --
 *
 *	The "list" value type: the List record with its copy-on-write sharing,
 *	conversion from text, the canonical string form, every list operation
 *	and the lindex/lset index-path walks. Element quoting and splitting
 *	live in qorUtil.cc.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorList.h"
#include "qorDict.h"
#include "qorStr.h"

#include <climits>
#include <new>
#include <vector>

namespace {

void FreeListInternalRep(Qor_Obj *listPtr);
void DupListInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr);
void UpdateStringOfList(Qor_Obj *listPtr);
int SetListFromAny(Qor_Interp *interp, Qor_Obj *objPtr);

}

// A value whose typePtr is this address keeps its List record in twoPtrValue.ptr1. The ptr2 half
// stays null except while QorLsetFlat is walking, when it links each list to its parent.
const Qor_ObjType qorListType = {
    "list",
    FreeListInternalRep,
    DupListInternalRep,
    UpdateStringOfList,
    SetListFromAny
};

namespace {

// The elements array is the tail of the record, so the size is the fixed part up to elements plus
// one pointer per slot.
constexpr size_t
ListBytes(size_t slots)
{
    return offsetof(List, elements) + slots * sizeof(Qor_Obj *);
}

// Looks only at a string form that already exists; a value without one gives false and no text is
// generated. The list operations use this to treat an empty value as an empty list without
// converting it.
inline bool
IsEmptyString(const Qor_Obj *objPtr)
{
    return objPtr->bytes != nullptr && objPtr->length == 0;
}

// Adds one owner to the record but does not release the previous internal form, so callers that
// convert an existing value call QorFreeIntRep first.
inline void
InstallRep(Qor_Obj *objPtr, List *repPtr)
{
    repPtr->refCount++;
    objPtr->internalRep.twoPtrValue.ptr1 = repPtr;
    objPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    objPtr->typePtr = &qorListType;
}

enum class OnFailure { Panic, Report, Silent };

/*
 * Makes a record with n slots (n > 0); with objv, fills them and gives each
 * element a reference. A failure panics, or is reported to interp with
 * "QOR MEMORY", or only returns null, as the caller asks.
 */
List *
NewListRep(Qor_Interp *interp, int n, Qor_Obj *const *objv, OnFailure mode)
{
    // A zero-slot record is never made, so callers with nothing to store must ask for one slot or
    // take another path.
    if (n <= 0) {
	Qor_Panic("NewListIntRep: expects postive element count");
    }
    if (n > LIST_MAX) {
	if (mode == OnFailure::Panic) {
	    Qor_Panic("max length of a Qor list (%d elements) exceeded",
		    LIST_MAX);
	}
	if (mode == OnFailure::Report && interp) {
	    QorErrorf(interp, "QOR MEMORY",
		    "max length of a Qor list (%d elements) exceeded", LIST_MAX);
	}
	return nullptr;
    }
    size_t bytes = ListBytes((size_t) n);
    List *repPtr = nullptr;
    // The allocator takes an unsigned size. A larger byte count would be cut short by the cast and
    // give a block too small for n slots, so it is handled as a failed allocation.
    if (bytes <= UINT_MAX) {
	repPtr = static_cast<List *>(Qor_AttemptAlloc((unsigned) bytes));
    }
    if (repPtr == nullptr) {
	if (mode == OnFailure::Panic) {
	    Qor_Panic("list creation failed: unable to alloc %llu bytes",
		    (unsigned long long) bytes);
	}
	if (mode == OnFailure::Report && interp) {
	    QorErrorf(interp, "QOR MEMORY",
		    "list creation failed: unable to alloc %llu bytes",
		    (unsigned long long) bytes);
	}
	return nullptr;
    }
    // The record starts without an owner. It gets its first one from InstallRep, or from a caller
    // that sets refCount to 1 while swapping records.
    repPtr->refCount = 0;
    repPtr->maxElemCount = n;
    repPtr->canonicalFlag = 0;
    if (objv) {
	for (int i = 0; i < n; i++) {
	    repPtr->elements[i] = objv[i];
	    Qor_IncrRefCount(objv[i]);
	}
	repPtr->elemCount = n;
    } else {
	// The slots are still uninitialised here, and elemCount is what marks how many of them may be
	// read.
	repPtr->elemCount = 0;
    }
    return repPtr;
}

/* Drops the elements' references and frees a record nobody uses. */
void
FreeListRep(List *repPtr)
{
    // Only filled slots are visited, so this also cleans up a half-built record, as long as its
    // builder raises elemCount together with each stored reference.
    for (int i = 0; i < repPtr->elemCount; i++) {
	Qor_DecrRefCount(repPtr->elements[i]);
    }
    Qor_Free(repPtr);
}

void
FreeListInternalRep(Qor_Obj *listPtr)
{
    List *repPtr = QorListRepPtr(listPtr);
    // The elements are released only with the last owner; until then the other values go on using
    // the same record.
    if (--repPtr->refCount <= 0) {
	FreeListRep(repPtr);
    }
    listPtr->internalRep.twoPtrValue.ptr1 = nullptr;
    listPtr->internalRep.twoPtrValue.ptr2 = nullptr;
}

// Duplication is constant time because both values end up on one record. Whoever modifies either
// value later sees refCount above 1 and makes a private copy first.
void
DupListInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr)
{
    InstallRep(copyPtr, QorListRepPtr(srcPtr));
}

/*
 * A dictionary without string form becomes key, value, key, value, ... in
 * its iteration order, without generating text.
 */
int
SetListFromDict(Qor_Interp *interp, Qor_Obj *dictPtr)
{
    int size;
    if (Qor_DictObjSize(interp, dictPtr, &size) != QOR_OK) {
	return QOR_ERROR;
    }
    // Doubling in long long keeps a very large dictionary from overflowing int. A count above
    // LIST_MAX is passed on as LIST_MAX + 1, so NewListRep reports the usual length error, and an
    // empty dictionary still gets one slot.
    long long n = 2LL * size;
    List *repPtr = NewListRep(interp, n < 1 ? 1
	    : n > LIST_MAX ? LIST_MAX + 1 : (int) n, nullptr, OnFailure::Report);
    if (repPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    if (Qor_DictObjFirst(interp, dictPtr, &search, &keyPtr, &valuePtr, &done)
	    != QOR_OK) {
	FreeListRep(repPtr);
	return QOR_ERROR;
    }
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	// The list takes its own references before the dictionary form is freed below, which may drop
	// the dictionary's hold on these keys and values.
	Qor_IncrRefCount(keyPtr);
	Qor_IncrRefCount(valuePtr);
	repPtr->elements[repPtr->elemCount++] = keyPtr;
	repPtr->elements[repPtr->elemCount++] = valuePtr;
    }
    QorFreeIntRep(dictPtr);
    InstallRep(dictPtr, repPtr);
    return QOR_OK;
}

/*
 * Parses the value's string form into a new record. On failure the value
 * keeps its old forms and the message (if interp) stands.
 */
int
SetListFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    // Only a dictionary without text takes this shortcut. One that already has a string form is
    // parsed from that text like any other value.
    if (objPtr->typePtr == &qorDictType && objPtr->bytes == nullptr) {
	return SetListFromDict(interp, objPtr);
    }

    int length;
    // The text has to be obtained while the old internal form is still there, since it may have to
    // be generated from it. The old form is freed only after parsing has succeeded.
    const char *string = Qor_GetStringFromObj(objPtr, &length);
    const char *limit = string + length;

    // The estimate fixes the number of slots for the whole parse, because the loop below does not
    // grow the record. Text without elements still needs one slot to satisfy NewListRep.
    int estCount = QorMaxListLength(string, length, nullptr);
    List *repPtr = NewListRep(interp, estCount < 1 ? 1 : estCount, nullptr,
	    OnFailure::Report);
    if (repPtr == nullptr) {
	return QOR_ERROR;
    }

    const char *next = string;
    while (next < limit) {
	const char *elemStart;
	int elemSize, literal;
	if (QorFindElement(interp, next, (int) (limit - next), &elemStart,
		&next, &elemSize, &literal) != QOR_OK) {
	    FreeListRep(repPtr);
	    return QOR_ERROR;
	}
	// Only white space was left after the previous element, so there is no further element to
	// store.
	if (elemStart == limit) {
	    break;
	}
	// Stops the program before a write past the allocated slots if the estimate and the element
	// parser ever disagree.
	if (repPtr->elemCount >= repPtr->maxElemCount) {
	    Qor_Panic("list element count exceeds its estimate");
	}
	Qor_Obj *elemPtr;
	// A literal element can be copied straight from the source text. Otherwise its backslash
	// sequences are collapsed into a new buffer, and the collapsed length is the one recorded.
	if (literal) {
	    elemPtr = Qor_NewStringObj(elemStart, elemSize);
	} else {
	    elemPtr = Qor_NewObj();
	    char *bytes = static_cast<char *>(Qor_Alloc((unsigned) elemSize + 1));
	    elemPtr->bytes = bytes;
	    elemPtr->length = QorCopyAndCollapse(elemSize, elemStart, bytes);
	}
	Qor_IncrRefCount(elemPtr);
	repPtr->elements[repPtr->elemCount++] = elemPtr;
    }

    QorFreeIntRep(objPtr);
    InstallRep(objPtr, repPtr);
    return QOR_OK;
}

inline bool
NeedsListString(const Qor_Obj *objPtr)
{
    return objPtr->typePtr == &qorListType && objPtr->bytes == nullptr;
}

/*
 * Writes the canonical form in one allocation, sized by the scan pass.
 * Returns false, having changed nothing, when an element is a list still
 * without string form (asking for it here would recurse).
 */
bool
GenerateListString(Qor_Obj *listPtr)
{
    List *repPtr = QorListRepPtr(listPtr);
    int n = repPtr->elemCount;
    repPtr->canonicalFlag = 1;
    // The general path cannot serve an empty list: n - 1 separators would be negative, and the
    // final terminator would be written before the start of the buffer.
    if (n == 0) {
	listPtr->bytes = qorEmptyStringRep;
	listPtr->length = 0;
	return true;
    }

    // Lists of up to 20 elements keep their scan flags on the stack; longer ones use a heap array,
    // which every return after this point has to free.
    int localFlags[20];
    int *flags = localFlags;
    if (n > 20) {
	flags = static_cast<int *>(Qor_Alloc((unsigned) n * sizeof(int)));
    }
    size_t total = 0;
    for (int i = 0; i < n; i++) {
	Qor_Obj *elemPtr = repPtr->elements[i];
	if (NeedsListString(elemPtr)) {
	    if (flags != localFlags) {
		Qor_Free(flags);
	    }
	    return false;
	}
	int len;
	const char *elem = Qor_GetStringFromObj(elemPtr, &len);
	// Every element but the first is marked as not needing quotes for a leading hash. The
	// conversion pass sets the bit again, as the scan gets a pointer to the flags and may rewrite
	// them.
	flags[i] = i ? QOR_DONT_QUOTE_HASH : 0;
	total += (size_t) QorScanElement(elem, len, &flags[i]);
	// Checking after each element keeps the running sum near INT_MAX at most, so a huge list
	// panics here instead of wrapping in the unsigned allocation size.
	if (total > INT_MAX) {
	    Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
	}
    }
    // Adds the separators. For the elements a, b c and d, scanned as 1, 5 and 1 bytes, the total
    // is 7 + 2 = 9, which is the length of "a {b c} d"; one more byte is allocated for the
    // terminator.
    total += (size_t) n - 1;
    if (total > INT_MAX) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT_MAX);
    }

    char *start = static_cast<char *>(Qor_Alloc((unsigned) total + 1));
    char *dst = start;
    for (int i = 0; i < n; i++) {
	Qor_Obj *elemPtr = repPtr->elements[i];
	int conv = flags[i] | (i ? QOR_DONT_QUOTE_HASH : 0);
	// Reads bytes directly, which works because the scan pass has already made every element
	// produce its string form.
	dst += QorConvertElement(elemPtr->bytes, elemPtr->length, dst, conv);
	*dst++ = ' ';
    }
    // The loop also wrote a space after the last element, and the terminator replaces it. The
    // length comes from the bytes really written, so a scan result that was too generous does no
    // harm.
    dst[-1] = '\0';
    listPtr->bytes = start;
    listPtr->length = (int32_t) (dst - 1 - start);
    if (flags != localFlags) {
	Qor_Free(flags);
    }
    return true;
}

/*
 * Element lists nested without string forms are generated bottom-up with
 * an explicit stack, so deep nesting costs heap, not native stack.
 */
void
UpdateStringOfList(Qor_Obj *listPtr)
{
    // The usual case, with no nested list lacking text, finishes here without building a stack.
    if (GenerateListString(listPtr)) {
	return;
    }

    // A frame remembers the list and the next element to look at, so a parent resumes after the
    // child that interrupted it instead of starting over.
    struct Frame { Qor_Obj *objPtr; int next; };
    std::vector<Frame> stack;
    try {
	stack.push_back({listPtr, 0});
	while (!stack.empty()) {
	    Frame &top = stack.back();
	    List *rep = QorListRepPtr(top.objPtr);
	    Qor_Obj *childPtr = nullptr;
	    while (top.next < rep->elemCount) {
		// A list that occurs twice is generated only once: at its second occurrence it already has
		// text and is skipped.
		Qor_Obj *e = rep->elements[top.next++];
		if (NeedsListString(e)) {
		    childPtr = e;
		    break;
		}
	    }
	    if (childPtr) {
		// push_back may move the frames and leave top dangling, so top must not be used after this
		// call.
		stack.push_back({childPtr, 0});
	    } else {
		// The pointer is saved first because top refers to the frame that is about to be popped.
		// By now every child has text, so generation cannot be refused again.
		Qor_Obj *doneObj = top.objPtr;
		stack.pop_back();
		(void) GenerateListString(doneObj);
	    }
	}
    } catch (const std::bad_alloc &) {
	Qor_Panic("unable to alloc list string generation stack");
    }
}

/* Gives a value a list form (the empty list too); returns its record. */
inline List *
GetListRep(Qor_Interp *interp, Qor_Obj *objPtr)
{
    if (objPtr->typePtr != &qorListType
	    && SetListFromAny(interp, objPtr) != QOR_OK) {
	return nullptr;
    }
    return QorListRepPtr(objPtr);
}

/* Moves a record's elements into a new value-private one, or copies them
 * with fresh references when others share it. */
void
TakePrivateCopy(Qor_Obj *listPtr, List *oldPtr, List *newPtr)
{
    // The caller must supply a record with at least elemCount slots. Both records may hold the
    // same pointers for a moment, and the branch below settles who owns the references.
    newPtr->elemCount = oldPtr->elemCount;
    newPtr->canonicalFlag = oldPtr->canonicalFlag;
    std::memcpy(newPtr->elements, oldPtr->elements,
	    (size_t) oldPtr->elemCount * sizeof(Qor_Obj *));
    // Other owners keep the old record with its references, so the copy needs its own. A sole
    // owner just hands its references over with the pointers, and only the old block is freed.
    if (oldPtr->refCount > 1) {
	for (int i = 0; i < oldPtr->elemCount; i++) {
	    Qor_IncrRefCount(newPtr->elements[i]);
	}
	oldPtr->refCount--;
    } else {
	Qor_Free(oldPtr);
    }
    newPtr->refCount = 1;
    listPtr->internalRep.twoPtrValue.ptr1 = newPtr;
}

inline int
Min(int a, int b)
{
    return a < b ? a : b;
}

}

extern "C" {

QOR_API Qor_Obj *
Qor_NewListObj(int objc, Qor_Obj *const objv[])
{
    Qor_Obj *listPtr = Qor_NewObj();
    if (objc <= 0) {
	return listPtr;
    }
    List *repPtr = NewListRep(nullptr, objc, objv, OnFailure::Panic);
    // A new value starts out as the empty string. That text must go, or it would contradict the
    // elements installed next.
    Qor_InvalidateStringRep(listPtr);
    InstallRep(listPtr, repPtr);
    return listPtr;
}

QOR_API Qor_Obj *
Qor_DbNewListObj(int objc, Qor_Obj *const objv[], const char *, int)
{
    return Qor_NewListObj(objc, objv);
}

QOR_API void
Qor_SetListObj(Qor_Obj *objPtr, int objc, Qor_Obj *const objv[])
{
    // Changing a shared value would alter it for every holder, so the caller must duplicate it
    // beforehand.
    if (Qor_IsShared(objPtr)) {
	Qor_Panic("%s called with shared object", "Qor_SetListObj");
    }
    // Build first: objv may hold the value's own elements.
    List *repPtr = objc > 0
	    ? NewListRep(nullptr, objc, objv, OnFailure::Panic) : nullptr;
    QorFreeIntRep(objPtr);
    Qor_InvalidateStringRep(objPtr);
    if (repPtr) {
	InstallRep(objPtr, repPtr);
    } else {
	objPtr->bytes = qorEmptyStringRep;
	objPtr->length = 0;
    }
}

QOR_API int
Qor_ListObjGetElements(Qor_Interp *interp, Qor_Obj *listPtr, int *objcPtr,
	Qor_Obj ***objvPtr)
{
    if (listPtr->typePtr != &qorListType) {
	if (IsEmptyString(listPtr)) {
	    *objcPtr = 0;
	    *objvPtr = nullptr;
	    return QOR_OK;
	}
	if (SetListFromAny(interp, listPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    // The array handed out is the record's own storage and carries no extra references. It is
    // usable only until the list is modified or loses its list form.
    List *repPtr = QorListRepPtr(listPtr);
    *objcPtr = repPtr->elemCount;
    *objvPtr = repPtr->elements;
    return QOR_OK;
}

QOR_API int
Qor_ListObjLength(Qor_Interp *interp, Qor_Obj *listPtr, int *lengthPtr)
{
    if (listPtr->typePtr != &qorListType) {
	if (IsEmptyString(listPtr)) {
	    *lengthPtr = 0;
	    return QOR_OK;
	}
	if (SetListFromAny(interp, listPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    *lengthPtr = QorListRepPtr(listPtr)->elemCount;
    return QOR_OK;
}

QOR_API int
Qor_ListObjIndex(Qor_Interp *interp, Qor_Obj *listPtr, int index,
	Qor_Obj **objPtrPtr)
{
    if (listPtr->typePtr != &qorListType) {
	if (IsEmptyString(listPtr)) {
	    *objPtrPtr = nullptr;
	    return QOR_OK;
	}
	if (SetListFromAny(interp, listPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    // An index out of range is not an error: the result is QOR_OK with a null pointer. A found
    // element is lent to the caller without a new reference.
    List *repPtr = QorListRepPtr(listPtr);
    *objPtrPtr = (index < 0 || index >= repPtr->elemCount)
	    ? nullptr : repPtr->elements[index];
    return QOR_OK;
}

QOR_API int
Qor_ListObjAppendElement(Qor_Interp *interp, Qor_Obj *listPtr,
	Qor_Obj *objPtr)
{
    if (Qor_IsShared(listPtr)) {
	Qor_Panic("%s called with shared object", "Qor_ListObjAppendElement");
    }
    if (listPtr->typePtr != &qorListType) {
	if (IsEmptyString(listPtr)) {
	    // An empty value goes straight to a one-element list, with no parsing.
	    Qor_SetListObj(listPtr, 1, &objPtr);
	    return QOR_OK;
	}
	if (SetListFromAny(interp, listPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }

    List *repPtr = QorListRepPtr(listPtr);
    int numElems = repPtr->elemCount;
    if (numElems >= LIST_MAX) {
	return QorErrorf(interp, "QOR MEMORY",
		"max length of a Qor list (%d elements) exceeded", LIST_MAX);
    }
    int needed = numElems + 1;

    // A new block is needed when the slots are full or the record is shared. With 999 elements in
    // a full record, needed is 1000 and the tries are 2000, 1257 and 1000 slots, provided LIST_MAX
    // is far larger.
    if (needed > repPtr->maxElemCount || repPtr->refCount > 1) {
	// Doubling keeps repeated appends amortised constant; two smaller
	// tries follow before the request is given up.
	const int tries[3] = {
	    needed <= LIST_MAX / 2 ? 2 * needed : 0,
	    Min(needed + 257, LIST_MAX),
	    needed
	};
	List *newPtr = nullptr;
	// Reallocation may move the block, which is allowed only when no other value points to it. A
	// failed attempt leaves the old block intact, so the next size can be tried on it.
	if (repPtr->refCount <= 1) {
	    for (int attempt : tries) {
		if (attempt <= 0) {
		    continue;
		}
		size_t bytes = ListBytes((size_t) attempt);
		if (bytes > UINT_MAX) {
		    continue;
		}
		newPtr = static_cast<List *>(
			Qor_AttemptRealloc(repPtr, (unsigned) bytes));
		if (newPtr) {
		    newPtr->maxElemCount = attempt;
		    listPtr->internalRep.twoPtrValue.ptr1 = newPtr;
		    repPtr = newPtr;
		    break;
		}
	    }
	}
	// Reached when the record is shared or could not be resized. Only the last and smallest
	// request reports to interp, so an earlier failure that is made good leaves no message.
	if (newPtr == nullptr) {
	    for (int t = 0; t < 3 && newPtr == nullptr; t++) {
		if (tries[t] > 0) {
		    newPtr = NewListRep(interp, tries[t], nullptr,
			    t == 2 ? OnFailure::Report : OnFailure::Silent);
		}
	    }
	    if (newPtr == nullptr) {
		return QOR_ERROR;
	    }
	    TakePrivateCopy(listPtr, repPtr, newPtr);
	    repPtr = newPtr;
	}
    }

    repPtr->elements[repPtr->elemCount++] = objPtr;
    Qor_IncrRefCount(objPtr);
    Qor_InvalidateStringRep(listPtr);
    return QOR_OK;
}

QOR_API int
Qor_ListObjAppendList(Qor_Interp *interp, Qor_Obj *listPtr,
	Qor_Obj *elemListPtr)
{
    if (Qor_IsShared(listPtr)) {
	Qor_Panic("%s called with shared object", "Qor_ListObjAppendList");
    }
    int objc;
    Qor_Obj **objv;
    if (Qor_ListObjGetElements(interp, elemListPtr, &objc, &objv) != QOR_OK) {
	return QOR_ERROR;
    }
    // LIST_MAX as the position is clamped to the current length, which turns the replacement into
    // an append. Passing the raw slots is allowed even if both lists are the same, as
    // Qor_ListObjReplace copies an aliased array.
    return Qor_ListObjReplace(interp, listPtr, LIST_MAX, 0, objc, objv);
}

QOR_API int
Qor_ListObjReplace(Qor_Interp *interp, Qor_Obj *listPtr, int first,
	int count, int objc, Qor_Obj *const objv[])
{
    if (Qor_IsShared(listPtr)) {
	Qor_Panic("%s called with shared object", "Qor_ListObjReplace");
    }
    if (objc < 0) {
	objc = 0;
    }
    if (listPtr->typePtr != &qorListType) {
	if (IsEmptyString(listPtr)) {
	    if (objc == 0) {
		return QOR_OK;
	    }
	    // The record is sized for exactly the new elements, so the code below finds an empty,
	    // unshared list with enough room and does not allocate a second time.
	    List *repPtr = NewListRep(interp, objc, nullptr, OnFailure::Report);
	    if (repPtr == nullptr) {
		return QOR_ERROR;
	    }
	    QorFreeIntRep(listPtr);
	    InstallRep(listPtr, repPtr);
	} else if (SetListFromAny(interp, listPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }

    List *repPtr = QorListRepPtr(listPtr);
    int numElems = repPtr->elemCount;
    // Positions are clamped rather than rejected. For 10 elements, first 8 and count 5 remove just
    // the last two.
    if (first < 0) {
	first = 0;
    } else if (first > numElems) {
	first = numElems;
    }
    if (count < 0) {
	count = 0;
    } else if (count > numElems - first) {
	count = numElems - first;
    }
    // The sum is made in long long because the int result could overflow before it is compared
    // with the limit.
    if ((long long) numElems - count + objc > LIST_MAX) {
	return QorErrorf(interp, "QOR MEMORY",
		"max length of a Qor list (%d elements) exceeded", LIST_MAX);
    }
    // Replacing 3 of 10 elements by 5 gives 10 - 3 + 5 = 12.
    int needed = numElems - count + objc;

    // The new values may be this record's own slots (a list appended to
    // itself); moving or freeing the slots must not lose them.
    Qor_Obj **aliasCopy = nullptr;
    uintptr_t lo = (uintptr_t) repPtr->elements;
    uintptr_t hi = (uintptr_t) (repPtr->elements + repPtr->maxElemCount);
    if (objc > 0 && (uintptr_t) objv >= lo && (uintptr_t) objv < hi) {
	aliasCopy = static_cast<Qor_Obj **>(
		Qor_Alloc((unsigned) ((size_t) objc * sizeof(Qor_Obj *))));
	std::memcpy(aliasCopy, objv, (size_t) objc * sizeof(Qor_Obj *));
	objv = aliasCopy;
    }

    // References first: a value both removed and inserted must survive.
    for (int i = 0; i < objc; i++) {
	Qor_IncrRefCount(objv[i]);
    }

    if (needed > repPtr->maxElemCount || repPtr->refCount > 1) {
	int tries[3];
	// When only sharing forces a copy, the first try keeps the present capacity, so room reserved
	// by earlier growth is not lost.
	if (needed > repPtr->maxElemCount) {
	    tries[0] = needed <= LIST_MAX / 2 ? 2 * needed : 0;
	} else {
	    tries[0] = repPtr->maxElemCount;
	}
	// A large deletion would make the middle try smaller than needed.
	tries[1] = needed + Min(objc - count + 256, LIST_MAX - needed);
	// Deleting 900 of 1000 elements leaves needed at 100, and the formula gives 100 + (0 - 900 +
	// 256) = -544, which is raised to 100.
	if (tries[1] < needed) {
	    tries[1] = needed;
	}
	// Removing every element of a shared list leaves needed at 0, which NewListRep does not
	// accept, so one slot is requested.
	tries[2] = needed > 0 ? needed : 1;
	List *newPtr = nullptr;
	for (int t = 0; t < 3 && newPtr == nullptr; t++) {
	    if (tries[t] > 0) {
		newPtr = NewListRep(interp, tries[t], nullptr,
			t == 2 ? OnFailure::Report : OnFailure::Silent);
	    }
	}
	// The list itself is still untouched, so it is enough to take back the references added above
	// and free the copied array.
	if (newPtr == nullptr) {
	    for (int i = 0; i < objc; i++) {
		Qor_DecrRefCount(objv[i]);
	    }
	    if (aliasCopy) {
		Qor_Free(aliasCopy);
	    }
	    return QOR_ERROR;
	}
	Qor_Obj **oldElems = repPtr->elements;
	// With 10 elements, first 2, count 3 and objc 5, the tail has 5 elements. They move from slot
	// 5 to slot 7, leaving slots 2 to 6 for the new values.
	int tail = numElems - first - count;
	std::memcpy(newPtr->elements, oldElems,
		(size_t) first * sizeof(Qor_Obj *));
	std::memcpy(newPtr->elements + first + objc, oldElems + first + count,
		(size_t) tail * sizeof(Qor_Obj *));
	// The old record keeps all its references, removed elements included, so only the kept head
	// and tail need new ones. The inserted values were counted earlier.
	if (repPtr->refCount > 1) {
	    for (int i = 0; i < first; i++) {
		Qor_IncrRefCount(newPtr->elements[i]);
	    }
	    for (int i = first + objc; i < needed; i++) {
		Qor_IncrRefCount(newPtr->elements[i]);
	    }
	    repPtr->refCount--;
	} else {
	    // As sole owner, the kept elements' references move over with their pointers. Only the
	    // removed elements are released before the old block is freed.
	    for (int i = first; i < first + count; i++) {
		Qor_DecrRefCount(oldElems[i]);
	    }
	    Qor_Free(repPtr);
	}
	newPtr->refCount = 1;
	listPtr->internalRep.twoPtrValue.ptr1 = newPtr;
	repPtr = newPtr;
    } else {
	Qor_Obj **elems = repPtr->elements;
	for (int i = first; i < first + count; i++) {
	    Qor_DecrRefCount(elems[i]);
	}
	// Source and target can overlap, hence memmove. Equal counts leave the tail where it is.
	if (objc != count) {
	    std::memmove(elems + first + objc, elems + first + count,
		    (size_t) (numElems - first - count) * sizeof(Qor_Obj *));
	}
    }

    // Plain pointer stores are enough, because each new value received its reference before any
    // slot was touched.
    for (int i = 0; i < objc; i++) {
	repPtr->elements[first + i] = objv[i];
    }
    if (aliasCopy) {
	Qor_Free(aliasCopy);
    }
    repPtr->elemCount = needed;
    Qor_InvalidateStringRep(listPtr);
    return QOR_OK;
}

}

// Returns a new value sharing the record, with no text and no reference added for the caller.
// Holding it keeps the elements alive even if listPtr later changes its internal form.
Qor_Obj *
QorListObjCopy(Qor_Interp *interp, Qor_Obj *listPtr)
{
    if (GetListRep(interp, listPtr) == nullptr) {
	return nullptr;
    }
    Qor_Obj *copyPtr = Qor_NewObj();
    Qor_InvalidateStringRep(copyPtr);
    DupListInternalRep(listPtr, copyPtr);
    return copyPtr;
}

// Replaces one existing element and cannot append. The string form is left alone, so the caller
// has to discard it once the content differs; QorLsetFlat does that for the whole path.
int
QorListObjSetElement(Qor_Interp *interp, Qor_Obj *listPtr, int index,
	Qor_Obj *valuePtr)
{
    if (Qor_IsShared(listPtr)) {
	Qor_Panic("%s called with shared object", "QorListObjSetElement");
    }
    if (listPtr->typePtr != &qorListType) {
	if (IsEmptyString(listPtr)) {
	    return QorErrorf(interp, "QOR OPERATION LSET BADINDEX",
		    "list index out of range");
	}
	if (SetListFromAny(interp, listPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    List *repPtr = QorListRepPtr(listPtr);
    if (index < 0 || index >= repPtr->elemCount) {
	return QorErrorf(interp, "QOR OPERATION LSET BADINDEX",
		"list index out of range");
    }
    // The full capacity is tried first to keep room for growth, then the bare element count. The
    // range check above has already shown that this count is at least 1.
    if (repPtr->refCount > 1) {
	List *newPtr = NewListRep(nullptr, repPtr->maxElemCount, nullptr,
		OnFailure::Silent);
	if (newPtr == nullptr) {
	    newPtr = NewListRep(interp, repPtr->elemCount, nullptr,
		    OnFailure::Report);
	    if (newPtr == nullptr) {
		return QOR_ERROR;
	    }
	}
	TakePrivateCopy(listPtr, repPtr, newPtr);
	repPtr = newPtr;
    }
    // The new reference comes first because valuePtr may be the very element being replaced, and
    // releasing it first could free it.
    Qor_IncrRefCount(valuePtr);
    Qor_DecrRefCount(repPtr->elements[index]);
    repPtr->elements[index] = valuePtr;
    return QOR_OK;
}

namespace {

/* Whether a single index argument is one index rather than a path. */
bool
IsSingleIndex(Qor_Obj *argPtr)
{
    // A value that is already a list counts as a path even with one element, and its form is not
    // disturbed by trying to read it as an index.
    if (argPtr->typePtr == &qorListType) {
	return false;
    }
    if (argPtr->typePtr == &qorIntType || argPtr->typePtr == &qorWideIntType) {
	return true;
    }
    int index;
    // The null interp keeps a failed trial from leaving an error message, since failure here
    // merely means the argument is a path.
    return QorGetIntForIndex(nullptr, argPtr, 0, &index) == QOR_OK;
}

/* Unlinks the chain of parents, discarding their string forms if asked. */
void
UnlinkParents(Qor_Obj *chainPtr, bool invalidate)
{
    // ptr2 has to be cleared on success and failure alike, or a list would keep a pointer to a
    // parent that may later be freed.
    while (chainPtr) {
	Qor_Obj *nextPtr =
		static_cast<Qor_Obj *>(chainPtr->internalRep.twoPtrValue.ptr2);
	chainPtr->internalRep.twoPtrValue.ptr2 = nullptr;
	if (invalidate) {
	    Qor_InvalidateStringRep(chainPtr);
	}
	chainPtr = nextPtr;
    }
}

/* Stores valuePtr at index of the unshared list curPtr; index == count
 * appends. */
int
StoreAt(Qor_Interp *interp, Qor_Obj *curPtr, int index, int count,
	Qor_Obj *valuePtr)
{
    if (index == count) {
	return Qor_ListObjAppendElement(interp, curPtr, valuePtr);
    }
    return QorListObjSetElement(interp, curPtr, index, valuePtr);
}

}

Qor_Obj *
QorLindexList(Qor_Interp *interp, Qor_Obj *listPtr, Qor_Obj *argPtr)
{
    if (IsSingleIndex(argPtr)) {
	return QorLindexFlat(interp, listPtr, 1, &argPtr);
    }
    // The copy keeps the path alive even when it is the list itself.
    ObjRef pathCopy(QorListObjCopy(nullptr, argPtr));
    // The argument is neither an index nor a well-formed list. Treating it as one index makes
    // QorLindexFlat produce the error message.
    if (!pathCopy) {
	return QorLindexFlat(interp, listPtr, 1, &argPtr);
    }
    List *pathRep = QorListRepPtr(pathCopy.get());
    return QorLindexFlat(interp, listPtr, pathRep->elemCount,
	    pathRep->elements);
}

Qor_Obj *
QorLindexFlat(Qor_Interp *interp, Qor_Obj *listPtr, int indexCount,
	Qor_Obj *const indexArray[])
{
    ObjRef current(listPtr);
    for (int i = 0; i < indexCount; i++) {
	// The temporary copy holds the record while the index is read, so the elements stay in place
	// even if reading it changes the internal form of the list value.
	ObjRef sublist(QorListObjCopy(interp, current.get()));
	if (!sublist) {
	    return nullptr;
	}
	List *repPtr = QorListRepPtr(sublist.get());
	int listLen = repPtr->elemCount;
	int index;
	if (QorGetIntForIndex(interp, indexArray[i], listLen - 1, &index)
		!= QOR_OK) {
	    return nullptr;
	}
	if (index < 0 || index >= listLen) {
	    // Out of range gives an empty result, but a malformed index
	    // further on is still an error.
	    while (++i < indexCount) {
		if (QorGetIntForIndex(interp, indexArray[i], -1, &index)
			!= QOR_OK) {
		    return nullptr;
		}
	    }
	    Qor_Obj *emptyPtr = Qor_NewObj();
	    Qor_IncrRefCount(emptyPtr);
	    return emptyPtr;
	}
	// The element gets its reference before sublist goes away at the end of this pass, which could
	// otherwise free it.
	current = ObjRef(repPtr->elements[index]);
    }
    // The caller receives a reference of its own, as it does for the empty result above. With no
    // indices at all this is the list itself.
    return current.release();
}

Qor_Obj *
QorLsetList(Qor_Interp *interp, Qor_Obj *listPtr, Qor_Obj *indexArgPtr,
	Qor_Obj *valuePtr)
{
    if (IsSingleIndex(indexArgPtr)) {
	return QorLsetFlat(interp, listPtr, 1, &indexArgPtr, valuePtr);
    }
    ObjRef pathCopy(QorListObjCopy(nullptr, indexArgPtr));
    if (!pathCopy) {
	return QorLsetFlat(interp, listPtr, 1, &indexArgPtr, valuePtr);
    }
    List *pathRep = QorListRepPtr(pathCopy.get());
    return QorLsetFlat(interp, listPtr, pathRep->elemCount, pathRep->elements,
	    valuePtr);
}

Qor_Obj *
QorLsetFlat(Qor_Interp *interp, Qor_Obj *listPtr, int indexCount,
	Qor_Obj *const indexArray[], Qor_Obj *valuePtr)
{
    // An empty path selects the whole value, so the new value is the result and listPtr is not
    // looked at.
    if (indexCount == 0) {
	Qor_IncrRefCount(valuePtr);
	return valuePtr;
    }

    // Work on a value no one else can see.
    Qor_Obj *retValuePtr = listPtr;
    ObjRef duplicate;
    // With one reference or none, the list is changed in place and returned with an extra
    // reference; otherwise the change goes to a duplicate.
    if (listPtr->refCount >= 2) {
	duplicate = ObjRef(Qor_DuplicateObj(listPtr));
	retValuePtr = duplicate.get();
    }

    Qor_Obj *chainPtr = nullptr;
    Qor_Obj *curPtr = retValuePtr;
    for (int i = 0; ; i++) {
	int elemCount;
	Qor_Obj **elemPtrs;
	int index;
	if (Qor_ListObjGetElements(interp, curPtr, &elemCount, &elemPtrs)
		!= QOR_OK
		|| QorGetIntForIndex(interp, indexArray[i], elemCount - 1,
			&index) != QOR_OK) {
	    break;
	}
	// An index equal to the length is accepted and appends, so index 3 extends a list of 3
	// elements while 4 is an error.
	if (index < 0 || index > elemCount) {
	    QorErrorf(interp, "QOR OPERATION LSET BADINDEX",
		    "list index out of range");
	    break;
	}

	if (i == indexCount - 1) {
	    // Every list on the path contains the one about to change, so their texts become stale as
	    // well.
	    UnlinkParents(chainPtr, true);
	    if (StoreAt(interp, curPtr, index, elemCount, valuePtr) != QOR_OK) {
		return nullptr;
	    }
	    Qor_InvalidateStringRep(curPtr);
	    if (duplicate) {
		return duplicate.release();
	    }
	    Qor_IncrRefCount(retValuePtr);
	    return retValuePtr;
	}

	Qor_Obj *childPtr = index == elemCount ? Qor_NewObj() : elemPtrs[index];
	// Each level must be unshared before the walk goes down into it, as the store at the next
	// level panics on a shared list.
	if (Qor_IsShared(childPtr)) {
	    childPtr = Qor_DuplicateObj(childPtr);
	}
	if (StoreAt(interp, curPtr, index, elemCount, childPtr) != QOR_OK) {
	    // A child that was just created and never stored has no references. Raising and dropping
	    // the count frees it.
	    if (childPtr->refCount == 0) {
		Qor_IncrRefCount(childPtr);
		Qor_DecrRefCount(childPtr);
	    }
	    break;
	}
	// For example, a child with one reference in a shared record gets a second when the record is
	// copied, so it still counts as shared after the store.
	if (Qor_IsShared(childPtr)) {
	    // Storing copied a shared record, so the old record still
	    // holds the child too.
	    childPtr = Qor_DuplicateObj(childPtr);
	    QorListObjSetElement(nullptr, curPtr, index, childPtr);
	}
	// The link is set only after the store, when curPtr is certain to have a list form whose ptr2
	// can be used.
	curPtr->internalRep.twoPtrValue.ptr2 = chainPtr;
	chainPtr = curPtr;
	curPtr = childPtr;
    }

    UnlinkParents(chainPtr, false);
    return nullptr;
}

void
QorListLines(Qor_Obj *listObj, int line, int n, int *lines,
	Qor_Obj *const *elems)
{
    int length;
    const char *listStart = Qor_GetStringFromObj(listObj, &length);
    const char *end = listStart + length;
    ContLineLoc *clLocPtr = QorContinuationsGet(listObj);
    int *clNext = clLocPtr ? clLocPtr->loc : nullptr;

    const char *linePos = listStart;
    const char *scanPos = listStart;
    int i = 0;
    for (; i < n && scanPos < end; i++) {
	const char *elemStart, *next;
	int size, literal;
	if (QorFindElement(nullptr, scanPos, (int) (end - scanPos), &elemStart,
		&next, &size, &literal) != QOR_OK || elemStart == end) {
	    break;
	}
	// linePos only moves forward, so each newline is counted once. One inside an element is
	// counted when the next element is reached.
	for (; linePos < elemStart; linePos++) {
	    if (*linePos == '\n') {
		line++;
	    }
	}
	int offset = (int) (elemStart - listStart);
	if (clNext) {
	    // Continuation positions are offsets into the text, ended by -1. Each one lying before the
	    // element adds a line that the newline count did not see.
	    while (*clNext != -1 && offset > *clNext) {
		line++;
		clNext++;
	    }
	}
	lines[i] = line;
	// The element gets the positions not yet passed, together with its own offset, so that lines
	// inside it can be worked out later.
	if (elems && clNext && *clNext != -1) {
	    QorContinuationsEnterDerived(elems[i], offset, clNext);
	}
	scanPos = next;
    }
    // Elements past the end of the text start where the text ends.
    for (; i < n; i++) {
	lines[i] = line;
    }
}
