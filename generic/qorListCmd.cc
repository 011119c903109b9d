/*
 * qorListCmd.cc --
 *
 *	The list commands: list, llength, lindex, lrange, linsert, lreplace,
 *	lset, lassign, lrepeat, lreverse, lsearch, lsort, join and split. The
 *	list value type, its records and the index-path walks live in
 *	qorListObj.cc; lappend lives with the variable commands.
 */

#include "qorBuiltins.h"
#include "qorExec.h"
#include "qorInterp.h"
#include "qorList.h"
#include "qorObjInt.h"
#include "qorRegexp.h"
#include "qorStr.h"
#include "qorStringCmd.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

/* ---------------------------------------------------------------------
 * Helpers.
 */

inline int
SetResult(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Qor_SetObjResult(interp, objPtr);
    return QOR_OK;
}

/* How many elements or bytes a loop handles between cancellation polls. */
constexpr int kPollEvery = 1 << 16;

int
TooLong(Qor_Interp *interp)
{
    return QorErrorf(interp, "QOR MEMORY",
	    "max length of a Qor list (%d elements) exceeded", LIST_MAX);
}

/*
 * A new list value (reference count 0, no string form) with room for n > 0
 * elements and none in use; the caller fills the slots, each holding one
 * reference, and sets elemCount. None with a clean error when n is too
 * large or the memory is not there.
 */
Qor_Obj *
NewListWithRoom(Qor_Interp *interp, int64_t n)
{
    // Two limits apply in turn: the element count against LIST_MAX, then the byte size against
    // what an unsigned allocation size can express. A size above UINT_MAX skips the allocation and
    // leaves repPtr null, so it ends in the same error as a failed allocation.
    if (n > LIST_MAX) {
	TooLong(interp);
	return nullptr;
    }
    uint64_t bytes = offsetof(List, elements) + (uint64_t) n * sizeof(Qor_Obj *);
    List *repPtr = nullptr;
    if (bytes <= UINT_MAX) {
	repPtr = static_cast<List *>(Qor_AttemptAlloc((unsigned) bytes));
    }
    if (repPtr == nullptr) {
	QorErrorf(interp, "QOR MEMORY",
		"list creation failed: unable to alloc %llu bytes",
		(unsigned long long) bytes);
	return nullptr;
    }
    // The record's one reference belongs to the value made just below. elemCount stays 0 until the
    // caller has filled slots, so a value released halfway through does not touch slots that hold
    // no element yet.
    repPtr->refCount = 1;
    repPtr->maxElemCount = (int32_t) n;
    repPtr->elemCount = 0;
    repPtr->canonicalFlag = 0;
    Qor_Obj *listPtr = Qor_NewObj();
    // A fresh value starts with a string form, which would contradict the elements about to be
    // stored, so it is dropped here and the text is generated from the list when needed.
    Qor_InvalidateStringRep(listPtr);
    listPtr->internalRep.twoPtrValue.ptr1 = repPtr;
    listPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    listPtr->typePtr = &qorListType;
    return listPtr;
}

// Appends within the room reserved by NewListWithRoom and does not grow the record, so the caller
// must not push more elements than it asked for. The reference is taken before the element becomes
// visible through elemCount.
inline void
PushElement(Qor_Obj *listPtr, Qor_Obj *elemPtr)
{
    List *repPtr = QorListRepPtr(listPtr);
    Qor_IncrRefCount(elemPtr);
    repPtr->elements[repPtr->elemCount++] = elemPtr;
}

/*
 * A double for numeric searches: Not-a-Number is a value here (it never
 * matches) rather than a conversion error.
 */
int
GetSearchDouble(Qor_Interp *interp, Qor_Obj *objPtr, double *dPtr)
{
    // The first attempt passes no interpreter, so a failure leaves no message behind. Only when
    // the value turns out not to be Not-a-Number either is the conversion repeated with interp,
    // purely to produce the error text.
    if (Qor_GetDoubleFromObj(nullptr, objPtr, dPtr) == QOR_OK) {
	return QOR_OK;
    }
    ClientData data;
    int type;
    if (QorGetNumberFromObj(nullptr, objPtr, &data, &type) == QOR_OK
	    && type == QOR_NUMBER_NAN) {
	*dPtr = std::nan("");
	return QOR_OK;
    }
    return Qor_GetDoubleFromObj(interp, objPtr, dPtr);
}

/*
 * The list to change: the value itself when unshared, else a copy that
 * holder keeps (so it goes away if the change fails).
 */
inline Qor_Obj *
Modifiable(Qor_Obj *listPtr, ObjRef &holder)
{
    // The duplicate is owned by holder, so its count is 1 and the list routines may change it in
    // place. The returned pointer is borrowed: holder has to outlive its last use, which is why
    // callers declare it in the command's own scope.
    if (Qor_IsShared(listPtr)) {
	holder = ObjRef(Qor_DuplicateObj(listPtr));
	return holder.get();
    }
    return listPtr;
}

/* ---------------------------------------------------------------------
 * Dictionary order.
 */

inline bool
IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// Walks both strings together, comparing runs of digits as numbers and other characters
// case-folded. Differences in leading zeros or case go into secondaryDiff, where the first one
// found stays, and they decide only if the strings are otherwise equal. Zero is therefore returned
// only when no such minor difference was seen either. Example: "a10" against "a9" returns 1
// because the left number has more digits.
int
QorDictionaryCompare(const char *left, const char *right)
{
    int secondaryDiff = 0;
    for (;;) {
	if (IsDigit(*right) && IsDigit(*left)) {
	    /* Embedded numbers: leading zeros only break ties. */
	    int zeros = 0;
	    // The look at the next character keeps the last digit of a run, so "000" is still compared
	    // as the number 0. For "a01" against "a1" the left side skips one zero, zeros becomes 1,
	    // and with everything else equal "a01" sorts after "a1".
	    while (*right == '0' && IsDigit(right[1])) {
		right++;
		zeros--;
	    }
	    while (*left == '0' && IsDigit(left[1])) {
		left++;
		zeros++;
	    }
	    if (secondaryDiff == 0) {
		secondaryDiff = zeros;
	    }
	    /* More digits is larger; else the first differing digit. */
	    int diff = 0;
	    // Both numbers are read digit by digit without converting them, so their length is not
	    // limited by an integer type. diff remembers the first differing digit but is used only if
	    // both runs end together; otherwise the longer run is the larger number, whatever its
	    // digits.
	    for (;;) {
		if (diff == 0) {
		    diff = (unsigned char) *left - (unsigned char) *right;
		}
		right++;
		left++;
		if (!IsDigit(*right)) {
		    if (IsDigit(*left)) {
			return 1;
		    }
		    if (diff != 0) {
			return diff;
		    }
		    break;
		}
		if (!IsDigit(*left)) {
		    return -1;
		}
	    }
	    continue;
	}
	// At least one string has ended. If both have, only the minor differences remain to decide;
	// otherwise the string that ended first is a prefix of the other, up to minor differences, and
	// sorts before it.
	if (*left == '\0' || *right == '\0') {
	    if (*left == *right) {
		return secondaryDiff;
	    }
	    return *left == '\0' ? -1 : 1;
	}
	Qor_UniChar uniLeft, uniRight;
	left += QorUtfToUniChar(left, &uniLeft);
	right += QorUtfToUniChar(right, &uniRight);
	int diff = (int) Qor_UniCharToLower(uniLeft)
		- (int) Qor_UniCharToLower(uniRight);
	if (diff != 0) {
	    return diff;
	}
	// The folded characters are equal, so a case difference counts only as a tie-breaker, with
	// upper case first: "B" sorts before "b". An earlier minor difference, including one from
	// leading zeros, is not overwritten.
	if (secondaryDiff == 0) {
	    if (Qor_UniCharIsUpper(uniLeft) && Qor_UniCharIsLower(uniRight)) {
		secondaryDiff = -1;
	    } else if (Qor_UniCharIsUpper(uniRight)
		    && Qor_UniCharIsLower(uniLeft)) {
		secondaryDiff = 1;
	    }
	}
    }
}

namespace {

/* Byte order of the internal forms. */
inline int
CompareBytes(const char *a, int lenA, const char *b, int lenB)
{
    // When one string is a prefix of the other, the length difference decides, so "ab" comes
    // before "abc". Lengths are not negative, so the subtraction cannot overflow.
    int common = lenA < lenB ? lenA : lenB;
    int cmp = common > 0 ? std::memcmp(a, b, (size_t) common) : 0;
    return cmp != 0 ? cmp : lenA - lenB;
}

/* Index lists of -index: every entry must read as an index. */
int
CheckIndexList(Qor_Interp *interp, Qor_Obj *listPtr, ObjRef &holder,
	std::vector<Qor_Obj *> &indexv)
{
    // Works on a copy whose record keeps the entries alive, because indexv receives plain pointers
    // without references. The caller must keep holder as long as it uses indexv. Giving -index
    // again replaces both together.
    ObjRef copy(QorListObjCopy(interp, listPtr));
    if (!copy) {
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    Qor_ListObjGetElements(nullptr, copy.get(), &n, &elems);
    for (int j = 0; j < n; j++) {
	int dummy;
	// Only the syntax is tested here. The end position -2 and the number in dummy are throwaway,
	// since the real length of a sublist is not known until SelectFromSublist resolves the entry.
	if (QorGetIntForIndex(interp, elems[j], -2, &dummy) != QOR_OK) {
	    char buf[64];
	    std::snprintf(buf, sizeof(buf), "\n    (-index option item number %d)",
		    j);
	    Qor_AddErrorInfo(interp, buf);
	    return QOR_ERROR;
	}
    }
    indexv.assign(elems, elems + n);
    holder = copy;
    return QOR_OK;
}

/*
 * Walks the index path from a value; the element found, or none with
 * "element %d missing from sublist" when a sublist is too short.
 */
Qor_Obj *
SelectFromSublist(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Obj *const *indexv,
	int indexc)
{
    // Each step resolves its index against the current sublist, so "end" can mean a different
    // position at each level. For {a {b c}} with the path "1 end", the first step yields {b c} and
    // the second, with n = 2, yields c. An empty path returns the starting value. The result is
    // borrowed from its list and carries no new reference.
    for (int j = 0; j < indexc; j++) {
	int n;
	Qor_Obj **elems;
	if (Qor_ListObjGetElements(interp, objPtr, &n, &elems) != QOR_OK) {
	    return nullptr;
	}
	int index;
	if (QorGetIntForIndex(interp, indexv[j], n - 1, &index) != QOR_OK) {
	    return nullptr;
	}
	if (index < 0 || index >= n) {
	    QorErrorf(interp, "QOR OPERATION LSORT INDEXFAILED",
		    "element %d missing from sublist \"%s\"", index,
		    Qor_GetString(objPtr));
	    return nullptr;
	}
	objPtr = elems[index];
    }
    return objPtr;
}

}  // namespace

/* ---------------------------------------------------------------------
 * list, llength, lindex, lrange.
 */

int
Qor_ListObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 1) {
	return SetResult(interp, Qor_NewListObj(objc - 1, objv + 1));
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
Qor_LlengthObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "list");
	return QOR_ERROR;
    }
    // Reading the length converts the argument to a list, so text that is not a well-formed list
    // ends as an error here.
    int length;
    if (Qor_ListObjLength(interp, objv[1], &length) != QOR_OK) {
	return QOR_ERROR;
    }
    return SetResult(interp, Qor_NewIntObj(length));
}

int
Qor_LindexObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "list ?index ...?");
	return QOR_ERROR;
    }
    // A single index argument takes the list form of the lookup; no index, or several, go through
    // the flat form with the arguments as they stand. Both hand back an element with a reference
    // that belongs to this function.
    Qor_Obj *elemPtr = objc == 3
	    ? QorLindexList(interp, objv[1], objv[2])
	    : QorLindexFlat(interp, objv[1], objc - 2, objv + 2);
    if (elemPtr == nullptr) {
	return QOR_ERROR;
    }
    // The result must take its own reference before ours is dropped, otherwise an element held by
    // nothing else would be freed in between.
    Qor_SetObjResult(interp, elemPtr);
    Qor_DecrRefCount(elemPtr);
    return QOR_OK;
}

int
Qor_LrangeObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "list first last");
	return QOR_ERROR;
    }
    Qor_Obj *listPtr = objv[1];
    int length;
    if (Qor_ListObjLength(interp, listPtr, &length) != QOR_OK) {
	return QOR_ERROR;
    }
    int first, last;
    // The last valid position is passed as the meaning of "end", so for an empty list "end" is -1,
    // and the checks below turn that into an empty result.
    if (QorGetIntForIndex(interp, objv[2], length - 1, &first) != QOR_OK
	    || QorGetIntForIndex(interp, objv[3], length - 1, &last) != QOR_OK) {
	return QOR_ERROR;
    }
    if (first < 0) {
	first = 0;
    }
    if (last >= length) {
	last = length - 1;
    }
    // Reached with first > last when the range is reversed, lies outside the list, or the list is
    // empty. From here on 0 <= first <= last < length holds, which the cutting and copying below
    // depend on.
    if (first > last) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    if (!Qor_IsShared(listPtr) && listPtr->typePtr == &qorListType) {
	/* Ours alone: cut it down in place. */
	if (last < length - 1) {
	    Qor_ListObjReplace(interp, listPtr, last + 1, length - 1 - last, 0,
		    nullptr);
	}
	if (first > 0) {
	    Qor_ListObjReplace(interp, listPtr, 0, first, 0, nullptr);
	}
	Qor_InvalidateStringRep(listPtr);
	return SetResult(interp, listPtr);
    }
    if (first == 0 && last == length - 1) {
	/* The whole list: share the record, drop any irregular text. */
	return SetResult(interp, QorListObjCopy(interp, listPtr));
    }
    Qor_Obj **elems;
    // The element pointer is fetched here, after the index conversions, and the new list takes the
    // slice starting at first. The original list is left unchanged, since it may be shared.
    Qor_ListObjGetElements(interp, listPtr, &length, &elems);
    return SetResult(interp, Qor_NewListObj(last - first + 1, elems + first));
}

/* ---------------------------------------------------------------------
 * linsert, lreplace, lreverse.
 */

int
Qor_LinsertObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "list index ?element ...?");
	return QOR_ERROR;
    }
    int length;
    if (Qor_ListObjLength(interp, objv[1], &length) != QOR_OK) {
	return QOR_ERROR;
    }
    int index;
    // "end" stands for length here, not length - 1 as in lrange and lreplace, so inserting at
    // "end" puts the elements after the last one. Positions outside the list are clamped to its
    // two ends instead of failing.
    if (QorGetIntForIndex(interp, objv[2], length, &index) != QOR_OK) {
	return QOR_ERROR;
    }
    if (index > length) {
	index = length;
    }
    if (index < 0) {
	index = 0;
    }
    ObjRef holder;
    Qor_Obj *listPtr = Modifiable(objv[1], holder);
    int code;
    // One element at the end is a plain append. The other cases, including a call with no elements
    // to insert, go through a replace that deletes nothing.
    if (objc == 4 && index == length) {
	code = Qor_ListObjAppendElement(interp, listPtr, objv[3]);
    } else {
	code = Qor_ListObjReplace(interp, listPtr, index, 0, objc - 3,
		objv + 3);
    }
    if (code != QOR_OK) {
	return code;
    }
    // The text of the old list may still be attached to the value, and it no longer matches the
    // elements.
    Qor_InvalidateStringRep(listPtr);
    return SetResult(interp, listPtr);
}

int
Qor_LreplaceObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 4) {
	Qor_WrongNumArgs(interp, 1, objv, "list first last ?element ...?");
	return QOR_ERROR;
    }
    int length;
    if (Qor_ListObjLength(interp, objv[1], &length) != QOR_OK) {
	return QOR_ERROR;
    }
    int first, last;
    if (QorGetIntForIndex(interp, objv[2], length - 1, &first) != QOR_OK
	    || QorGetIntForIndex(interp, objv[3], length - 1, &last) != QOR_OK) {
	return QOR_ERROR;
    }
    if (first < 0) {
	first = 0;
    }
    // A start past the end is an error for a list that has elements, while an empty list accepts
    // any start. A start below zero was already moved to 0.
    if (length > 0 && first >= length) {
	return QorErrorf(interp, "QOR OPERATION LREPLACE BADIDX",
		"list doesn't contain element %s", Qor_GetString(objv[2]));
    }
    if (last >= length) {
	last = length - 1;
    }
    // If last is before first nothing is deleted, and the new elements go in front of first. For
    // {a b c} with first 1, last 0 and the element x, the result is a x b c.
    int numToDelete = last >= first ? last - first + 1 : 0;
    if (length == 0 && objc == 4) {
	/* Nothing to delete or insert: the empty list, whatever was written. */
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    ObjRef holder;
    // A shared list is changed through a copy kept by holder, so an error in the replace below
    // leaves the caller's value as it was and the copy is released on return.
    Qor_Obj *listPtr = Modifiable(objv[1], holder);
    if (Qor_ListObjReplace(interp, listPtr, first, numToDelete, objc - 4,
	    objv + 4) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_InvalidateStringRep(listPtr);
    return SetResult(interp, listPtr);
}

int
Qor_LreverseObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "list");
	return QOR_ERROR;
    }
    Qor_Obj *listPtr = objv[1];
    int n;
    Qor_Obj **elems;
    if (Qor_ListObjGetElements(interp, listPtr, &n, &elems) != QOR_OK) {
	return QOR_ERROR;
    }
    // Reversing zero or one element changes nothing, so the argument itself is the result and
    // keeps whatever text it has.
    if (n <= 1) {
	return SetResult(interp, listPtr);
    }
    // Two levels of sharing matter. The value may be unshared while its record is still used by
    // another list value, and swapping the element pointers would then reverse that other list as
    // well.
    if (!Qor_IsShared(listPtr) && QorListRepPtr(listPtr)->refCount == 1) {
	/* Ours alone, record too: reverse in place. */
	std::reverse(elems, elems + n);
	Qor_InvalidateStringRep(listPtr);
	return SetResult(interp, listPtr);
    }
    Qor_Obj *resultPtr = NewListWithRoom(interp, n);
    if (resultPtr == nullptr) {
	return QOR_ERROR;
    }
    // The list was created with exactly n slots and gets n pushes. Each push takes a reference, so
    // the source and the result hold the elements independently.
    for (int i = n - 1; i >= 0; i--) {
	PushElement(resultPtr, elems[i]);
    }
    return SetResult(interp, resultPtr);
}

/* ---------------------------------------------------------------------
 * lassign, lrepeat, lset.
 */

int
Qor_LassignObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "list ?varName ...?");
	return QOR_ERROR;
    }
    /* A copy keeps the elements alive while traces run. */
    ObjRef copy(QorListObjCopy(interp, objv[1]));
    if (!copy) {
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    Qor_ListObjGetElements(nullptr, copy.get(), &n, &elems);
    int numVars = objc - 2;
    // Variables are set from left to right. If one assignment fails, the earlier ones stay in
    // effect and the command ends with the error. Variables beyond the last element receive a new
    // empty value.
    for (int i = 0; i < numVars; i++) {
	Qor_Obj *valuePtr = i < n ? elems[i] : Qor_NewObj();
	if (Qor_ObjSetVar2(interp, objv[i + 2], nullptr, valuePtr,
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    return QOR_ERROR;
	}
    }
    // No element is left over, which also covers an empty list. The early return guarantees that
    // numVars is less than n below, so the slice of the remaining elements has at least one.
    if (numVars >= n) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    if (numVars == 0) {
	return SetResult(interp, objv[1]);
    }
    return SetResult(interp, Qor_NewListObj(n - numVars, elems + numVars));
}

int
Qor_LrepeatObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "count ?value ...?");
	return QOR_ERROR;
    }
    int count;
    if (Qor_GetIntFromObj(interp, objv[1], &count) != QOR_OK) {
	return QOR_ERROR;
    }
    if (count < 0) {
	return QorErrorf(interp, "QOR OPERATION LREPEAT NEGARG",
		"bad count \"%d\": must be integer >= 0", count);
    }
    int numValues = objc - 2;
    // Multiplied in 64 bits, since the product of two ints can exceed the int range. A total of 0
    // means either a zero count or no values and gives an empty result, so NewListWithRoom gets
    // the positive size it requires.
    int64_t total = (int64_t) count * numValues;
    if (total == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    if (total > LIST_MAX) {
	return TooLong(interp);
    }
    Qor_Obj *listPtr = NewListWithRoom(interp, total);
    if (listPtr == nullptr) {
	return QOR_ERROR;
    }
    // Holds the list during the filling, so returning on cancellation frees it along with the
    // references stored so far. On success the interpreter result takes its own reference before
    // this one goes away.
    ObjRef hold(listPtr);
    List *repPtr = QorListRepPtr(listPtr);
    Qor_Obj *const *values = objv + 2;
    /* Filled in chunks, with a cancellation poll between them. */
    int64_t done = 0;
    while (done < total) {
	// Chunks end at multiples of 65536 or at the total. A total of 200000 is filled up to 65536,
	// 131072, 196608 and 200000, with a poll after the first three.
	int64_t chunkEnd = done + kPollEvery < total ? done + kPollEvery : total;
	Qor_Obj **dst = repPtr->elements + done;
	if (numValues == 1) {
	    Qor_Obj *valuePtr = values[0];
	    for (int64_t i = done; i < chunkEnd; i++) {
		*dst++ = valuePtr;
	    }
	    // With a single value the count is raised once for the whole chunk rather than once per
	    // slot. It must match the number of slots written, because freeing the list releases one
	    // reference per element.
	    valuePtr->refCount += (int) (chunkEnd - done);
	} else {
	    for (int64_t i = done; i < chunkEnd; i++) {
		// The position in the whole list selects the value, so the cycle continues correctly where
		// a chunk boundary falls inside a repetition. With three values, the chunk starting at
		// 65536 begins with the second one, because 65536 % 3 is 1.
		Qor_Obj *valuePtr = values[i % numValues];
		Qor_IncrRefCount(valuePtr);
		*dst++ = valuePtr;
	    }
	}
	// The count moves forward only after the chunk's slots and references are in place. If the
	// poll below fails, the list is released with exactly the elements that were stored.
	repPtr->elemCount = (int32_t) chunkEnd;
	done = chunkEnd;
	if (done < total && QorPollCancel(interp) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return SetResult(interp, listPtr);
}

int
Qor_LsetObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "listVar ?index? ?index ...? value");
	return QOR_ERROR;
    }
    Qor_Obj *listPtr = Qor_ObjGetVar2(interp, objv[1], nullptr,
	    QOR_LEAVE_ERR_MSG);
    if (listPtr == nullptr) {
	return QOR_ERROR;
    }
    // With four words the single index argument goes to the list form. Otherwise the words between
    // the variable and the value are the path, which is empty when only a value is given. Both
    // calls return a value with a reference that this function has to release.
    Qor_Obj *finalValuePtr = objc == 4
	    ? QorLsetList(interp, listPtr, objv[2], objv[3])
	    : QorLsetFlat(interp, listPtr, objc - 3, objv + 2, objv[objc - 1]);
    if (finalValuePtr == nullptr) {
	return QOR_ERROR;
    }
    // The changed list is stored back through the variable, and our reference is dropped only
    // afterwards, whether or not the store succeeded. The command's result is what the assignment
    // returned, not the value that was passed in.
    Qor_Obj *varValuePtr = Qor_ObjSetVar2(interp, objv[1], nullptr,
	    finalValuePtr, QOR_LEAVE_ERR_MSG);
    Qor_DecrRefCount(finalValuePtr);
    if (varValuePtr == nullptr) {
	return QOR_ERROR;
    }
    return SetResult(interp, varValuePtr);
}

/* ---------------------------------------------------------------------
 * join, split.
 */

int
Qor_JoinObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	Qor_WrongNumArgs(interp, 1, objv, "list ?joinString?");
	return QOR_ERROR;
    }
    // The copy's record keeps the elements in place while their text is generated below,
    // independently of what happens to the argument's own list form.
    ObjRef copy(QorListObjCopy(interp, objv[1]));
    if (!copy) {
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    Qor_ListObjGetElements(nullptr, copy.get(), &n, &elems);
    if (n == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // A single element needs no separator, so the element itself is returned without building new
    // text.
    if (n == 1) {
	return SetResult(interp, elems[0]);
    }
    int joinLength = 1;
    const char *joinString = " ";
    if (objc == 3) {
	joinString = Qor_GetStringFromObj(objv[2], &joinLength);
    }
    // The text is built in two passes: this one adds up the exact size, the second copies into one
    // buffer. The sum is kept in 64 bits and checked after each element, so it is caught before it
    // could exceed what an int length can hold.
    int64_t total = (int64_t) joinLength * (n - 1);
    for (int i = 0; i < n; i++) {
	int length;
	(void) Qor_GetStringFromObj(elems[i], &length);
	total += length;
	if (total > INT32_MAX) {
	    return QorErrorf(interp, "QOR MEMORY",
		    "max size for a Qor value (%d bytes) exceeded", INT32_MAX);
	}
	// True for i = 65535, 131071 and so on, which polls once per 65536 elements and not on short
	// lists.
	if ((i & (kPollEvery - 1)) == kPollEvery - 1
		&& QorPollCancel(interp) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    if (objc == 3) {
	/* Generating the elements' text may have shimmered the separator. */
	joinString = Qor_GetStringFromObj(objv[2], &joinLength);
    }
    // One byte more than the text, for the terminating zero that is written after the last element
    // but not counted in the length.
    char *buffer = static_cast<char *>(Qor_AttemptAlloc((unsigned) total + 1));
    if (buffer == nullptr) {
	return QorErrorf(interp, "QOR MEMORY",
		"string size overflow, out of memory allocating %u bytes",
		(unsigned) total + 1);
    }
    char *p = buffer;
    for (int i = 0; i < n; i++) {
	if (i > 0) {
	    // The common one-byte separator is stored directly, avoiding a memcpy call per element. An
	    // empty separator takes the other branch and copies nothing.
	    if (joinLength == 1) {
		*p++ = joinString[0];
	    } else {
		std::memcpy(p, joinString, (size_t) joinLength);
		p += joinLength;
	    }
	}
	int length;
	const char *bytes = Qor_GetStringFromObj(elems[i], &length);
	std::memcpy(p, bytes, (size_t) length);
	p += length;
    }
    *p = '\0';
    Qor_Obj *resultPtr = Qor_NewObj();
    // The result takes over the buffer instead of copying it, after giving up the string form it
    // was created with. When the elements and separators are all empty, the new value is already
    // right and the buffer is freed.
    if (total > 0) {
	Qor_InvalidateStringRep(resultPtr);
	resultPtr->bytes = buffer;
	resultPtr->length = (int) total;
    } else {
	Qor_Free(buffer);
    }
    return SetResult(interp, resultPtr);
}

namespace {

/* Collects the fields of split, then hands them to one list record. */
struct FieldList {
    Qor_Interp *interp;
    // One reference is held here per entry. Take moves these references to the list record; if it
    // is not reached or fails, the destructor releases them.
    std::vector<Qor_Obj *> fields;
    bool tooMany = false;	/* more fields than a list can hold */
    bool canceled = false;
    explicit FieldList(Qor_Interp *i) : interp(i) {}
    /* Whether to go on: false once canceled or full. */
    bool More() {
	// Polls when the number of fields reaches a multiple of 65536. The splitting loops call this
	// between fields, and a false return stops them; the reason stays in canceled or tooMany for
	// Take to act on.
	if ((fields.size() & (kPollEvery - 1)) == 0 && !fields.empty()
		&& !canceled && QorPollCancel(interp) != QOR_OK) {
	    canceled = true;
	}
	return !canceled && !tooMany;
    }
    ~FieldList() {
	for (Qor_Obj *objPtr : fields) {
	    Qor_DecrRefCount(objPtr);
	}
    }
    void Add(Qor_Obj *objPtr) {
	// The reference is taken before the limit test, so a new value with no other holder is freed
	// by the matching release when it is refused, instead of being left behind.
	Qor_IncrRefCount(objPtr);
	if (fields.size() >= (size_t) LIST_MAX) {
	    tooMany = true;
	    Qor_DecrRefCount(objPtr);
	    return;
	}
	fields.push_back(objPtr);
    }
    void Add(const char *bytes, int length) {
	Add(Qor_NewStringObj(bytes, length));
    }
    // Returns a new list value without a reference, or none after an error. A canceled run adds no
    // message here, since the flag is set only after QorPollCancel has failed, while the other two
    // failures report their own.
    Qor_Obj *Take() {
	if (canceled) {
	    return nullptr;
	}
	if (tooMany) {
	    TooLong(interp);
	    return nullptr;
	}
	if (fields.empty()) {
	    return Qor_NewObj();
	}
	Qor_Obj *listPtr = NewListWithRoom(interp, (int64_t) fields.size());
	if (listPtr == nullptr) {
	    return nullptr;
	}
	List *repPtr = QorListRepPtr(listPtr);
	// Copying the pointers moves the references too, so no counts change. Clearing the vector
	// afterwards is essential: otherwise the destructor would release references the list now
	// owns.
	std::memcpy(repPtr->elements, fields.data(),
		fields.size() * sizeof(Qor_Obj *));
	repPtr->elemCount = (int32_t) fields.size();
	fields.clear();
	return listPtr;
    }
};

}  // namespace

int
Qor_SplitObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	Qor_WrongNumArgs(interp, 1, objv, "string ?splitChars?");
	return QOR_ERROR;
    }
    const char *splitChars = " \n\t\r";
    int splitLength = 4;
    int length;
    const char *bytes = Qor_GetStringFromObj(objv[1], &length);
    // The string is read again after the separators, so the pointer and length used for the scan
    // were obtained after both texts exist.
    if (objc == 3) {
	splitChars = Qor_GetStringFromObj(objv[2], &splitLength);
	bytes = Qor_GetStringFromObj(objv[1], &length);
    }
    // An empty string gives an empty list, not a list with one empty field, whatever the
    // separators are.
    if (length == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    FieldList out(interp);
    const char *end = bytes + length;
    if (splitLength == 0) {
	/* Every character is a field; equal characters share one value. */
	Qor_Obj *ascii[128] = {};
	std::unordered_map<Qor_UniChar, Qor_Obj *> others;
	for (const char *p = bytes; p < end && out.More();) {
	    Qor_UniChar ch;
	    int n = QorUtfToUniChar(p, &ch);
	    // ASCII characters find their shared value by direct lookup, others through the map. The
	    // tables hold no references of their own; the references kept by out are what keep the
	    // values alive. Splitting "aba" creates two values and three fields.
	    Qor_Obj *&slot = ch < 128 ? ascii[ch] : others[ch];
	    if (slot == nullptr) {
		slot = Qor_NewStringObj(p, n);
	    }
	    out.Add(slot);
	    p += n;
	}
    } else if (splitLength == 1 && (unsigned char) splitChars[0] < 0x80) {
	const char sep = splitChars[0];
	const char *start = bytes;
	// Each round ends a field at the next separator and restarts just after it. Adjacent
	// separators therefore give an empty field: "a,,b" split on a comma becomes a, an empty field
	// and b.
	while (out.More()) {
	    const char *hit = static_cast<const char *>(
		    std::memchr(start, sep, (size_t) (end - start)));
	    if (hit == nullptr) {
		break;
	    }
	    out.Add(start, (int) (hit - start));
	    start = hit + 1;
	}
	// What follows the last separator is a field as well, even when empty, so "a," gives two
	// fields. Without any separator in the string this is the whole text.
	out.Add(start, (int) (end - start));
    } else {
	/* ASCII separators can be tested byte by byte. */
	bool allAscii = true;
	bool isSep[256] = {};
	for (int i = 0; i < splitLength; i++) {
	    unsigned char c = (unsigned char) splitChars[i];
	    if (c >= 0x80) {
		allAscii = false;
	    }
	    isSep[c] = true;
	}
	const char *start = bytes;
	if (allAscii) {
	    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so a match with an ASCII
	    // separator cannot occur in the middle of a character and no decoding is needed.
	    for (const char *p = bytes; p < end; p++) {
		if (isSep[(unsigned char) *p]) {
		    out.Add(start, (int) (p - start));
		    start = p + 1;
		    if (!out.More()) {
			break;
		    }
		}
	    }
	} else {
	    // With a non-ASCII separator both strings are decoded, and whole characters are compared.
	    // Testing single bytes would also hit other characters that share a byte with the
	    // separator.
	    std::vector<Qor_UniChar> seps;
	    for (const char *s = splitChars; s < splitChars + splitLength;) {
		Qor_UniChar ch;
		s += QorUtfToUniChar(s, &ch);
		seps.push_back(ch);
	    }
	    for (const char *p = bytes; p < end;) {
		Qor_UniChar ch;
		int n = QorUtfToUniChar(p, &ch);
		bool hit = false;
		for (Qor_UniChar s : seps) {
		    if (s == ch) {
			hit = true;
			break;
		    }
		}
		if (hit) {
		    out.Add(start, (int) (p - start));
		    // The next field starts after the whole separator character, which may be several
		    // bytes long.
		    start = p + n;
		    if (!out.More()) {
			break;
		    }
		}
		p += n;
	    }
	}
	out.Add(start, (int) (end - start));
    }
    Qor_Obj *listPtr = out.Take();
    if (listPtr == nullptr) {
	return QOR_ERROR;
    }
    return SetResult(interp, listPtr);
}

/* ---------------------------------------------------------------------
 * lsort.
 */

namespace {

// Selects both how a key is stored in SortElement and which comparison is compiled into the sort.
// SORT_NOCASE is not chosen directly: it results from -nocase together with the ASCII order.
enum SortMode { SORT_ASCII, SORT_NOCASE, SORT_DICTIONARY, SORT_INTEGER,
    SORT_REAL, SORT_COMMAND };

// One record per element, or per group with -stride. The mode decides which union member is valid:
// str for the three text orders, wide for integers, real for doubles and obj for -command. The
// text pointers are borrowed from the list's values, so the list must outlive the records.
struct SortElement {
    union {
	const char *str;
	Qor_WideInt wide;
	double real;
	Qor_Obj *obj;
    } key;
    int keyLength;		/* SORT_ASCII */
    int index;			/* position of the element or group */
    int kept;			/* in the result (set after sorting) */
    // Links the runs of the merge sort; the array sort in FastSort does not use it.
    SortElement *nextPtr;
};

struct SortInfo {
    Qor_Interp *interp;
    int order = 1;		/* -1 for -decreasing */
    bool unique = false;
    Qor_Obj *compareCmd = nullptr;	/* owned: prefix plus two slots */
    // Holds the first failure of a comparison or poll. Once it is set CompareByCommand runs no
    // more scripts, and the sort loops stop and hand the code up to the command.
    int resultCode = QOR_OK;
    // Starts as the record count, and MergeLists lowers it for each duplicate dropped. FastSort
    // counts its survivors separately.
    int numElements = 0;
    ~SortInfo() {
	if (compareCmd != nullptr) {
	    Qor_DecrRefCount(compareCmd);
	}
    }
};

// Runs the -compare prefix with a and b as its last two words and returns the integer it yields.
// Comparison functions cannot report an error directly, so a failure is stored in resultCode and 0
// is returned; callers have to look at resultCode before trusting the order.
int
CompareByCommand(SortInfo *infoPtr, Qor_Obj *a, Qor_Obj *b)
{
    if (infoPtr->resultCode != QOR_OK) {
	return 0;
    }
    Qor_Interp *interp = infoPtr->interp;
    Qor_Obj *cmdPtr = infoPtr->compareCmd;
    if (Qor_IsShared(cmdPtr)) {
	/* The command kept our word list: continue with a copy. */
	Qor_Obj *copyPtr = Qor_DuplicateObj(cmdPtr);
	// The copy gets its reference before the old list loses ours, and compareCmd is updated so
	// that SortInfo's destructor releases the list currently in use.
	Qor_IncrRefCount(copyPtr);
	Qor_DecrRefCount(cmdPtr);
	infoPtr->compareCmd = cmdPtr = copyPtr;
    }
    int n;
    Qor_ListObjLength(nullptr, cmdPtr, &n);
    Qor_Obj *pair[2] = {a, b};
    // Overwrites the last two words, which are the empty slots at first and the previous pair
    // afterwards. The length stays the same, so the word list is reused for the whole sort.
    Qor_ListObjReplace(nullptr, cmdPtr, n - 2, 2, 2, pair);
    int code = Qor_EvalObjEx(interp, cmdPtr, QOR_EVAL_DIRECT);
    // Return codes other than an error also stop the sort and are passed on unchanged; only a real
    // error gets the extra trace line.
    if (code != QOR_OK) {
	if (code == QOR_ERROR) {
	    Qor_AddErrorInfo(interp, "\n    (-compare command)");
	}
	infoPtr->resultCode = code;
	return 0;
    }
    int order;
    if (Qor_GetIntFromObj(nullptr, Qor_GetObjResult(interp), &order)
	    != QOR_OK) {
	Qor_ResetResult(interp);
	QorErrorf(interp, "QOR OPERATION LSORT COMPARISONFAILED",
		"-compare command returned non-integer result");
	infoPtr->resultCode = QOR_ERROR;
	return 0;
    }
    return order;
}

// The mode is a template argument, so the choice of comparison is made at compile time and not
// once per pair. Descending order negates the result, which leaves equal keys at 0, so they keep
// their list order in both directions.
template <int MODE>
inline int
Compare(const SortElement *l, const SortElement *r, SortInfo *infoPtr)
{
    int order;
    if constexpr (MODE == SORT_ASCII) {
	order = CompareBytes(l->key.str, l->keyLength, r->key.str, r->keyLength);
    } else if constexpr (MODE == SORT_NOCASE) {
	order = QorUtfCasecmp(l->key.str, r->key.str);
    } else if constexpr (MODE == SORT_DICTIONARY) {
	order = QorDictionaryCompare(l->key.str, r->key.str);
    } else if constexpr (MODE == SORT_INTEGER) {
	// Gives -1, 0 or 1. Subtracting the keys instead could overflow, and the difference might not
	// fit in an int.
	order = (l->key.wide >= r->key.wide) - (l->key.wide <= r->key.wide);
    } else if constexpr (MODE == SORT_REAL) {
	order = (l->key.real >= r->key.real) - (l->key.real <= r->key.real);
    } else {
	order = CompareByCommand(infoPtr, l->key.obj, r->key.obj);
    }
    return infoPtr->order == 1 ? order : -order;
}

/*
 * Merges two sorted runs; the left one comes from earlier in the list, so
 * it wins ties (stable). With -unique an equal left record is dropped.
 */
template <int MODE>
SortElement *
MergeLists(SortElement *leftPtr, SortElement *rightPtr, SortInfo *infoPtr)
{
    if (leftPtr == nullptr) {
	return rightPtr;
    }
    if (rightPtr == nullptr) {
	return leftPtr;
    }
    SortElement head;
    SortElement *tailPtr = &head;
    const bool unique = infoPtr->unique;
    while (leftPtr != nullptr && rightPtr != nullptr) {
	int cmp = Compare<MODE>(leftPtr, rightPtr, infoPtr);
	if (MODE == SORT_COMMAND && infoPtr->resultCode != QOR_OK) {
	    /* The sort has failed; its order no longer matters. */
	    break;
	}
	// A tie normally takes the left record, which keeps the sort stable. With -unique the left one
	// is skipped and the right one linked, so the later of two equal elements survives. Merging 1a
	// 2a with 1b under equal 1 keys gives 1b 2a and lowers numElements by one.
	if (cmp > 0 || (unique && cmp == 0)) {
	    if (cmp == 0) {
		infoPtr->numElements--;
		leftPtr = leftPtr->nextPtr;
	    }
	    tailPtr->nextPtr = rightPtr;
	    tailPtr = rightPtr;
	    rightPtr = rightPtr->nextPtr;
	} else {
	    tailPtr->nextPtr = leftPtr;
	    tailPtr = leftPtr;
	    leftPtr = leftPtr->nextPtr;
	}
    }
    // At most one run has records left, and it is already sorted, so it is attached as a whole.
    tailPtr->nextPtr = leftPtr != nullptr ? leftPtr : rightPtr;
    return head.nextPtr;
}

constexpr int kNumLists = 30;

/* Bottom-up merge sort over the linked records (30 partial lists). */
template <int MODE>
SortElement *
MergeSort(SortElement *elements, int count, SortInfo *infoPtr)
{
    // Works like a binary counter: slot j holds a sorted run built from 2^j records, or is empty.
    // After five records, slot 2 covers the first four and slot 0 the fifth. Adding a record
    // merges it through the occupied low slots into the first empty one. With -unique a run may be
    // shorter.
    SortElement *subList[kNumLists] = {};
    for (int i = 0; i < count; i++) {
	if ((i & (kPollEvery - 1)) == kPollEvery - 1
		&& infoPtr->resultCode == QOR_OK
		&& QorPollCancel(infoPtr->interp) != QOR_OK) {
	    infoPtr->resultCode = QOR_ERROR;
	}
	if (infoPtr->resultCode != QOR_OK) {
	    return nullptr;
	}
	SortElement *elementPtr = &elements[i];
	elementPtr->nextPtr = nullptr;
	int j;
	for (j = 0; j < kNumLists && subList[j] != nullptr; j++) {
	    // The run in the slot came earlier in the list than the one being carried, so it is passed
	    // as the left run. MergeLists relies on that for stability and for which duplicate it
	    // drops.
	    elementPtr = MergeLists<MODE>(subList[j], elementPtr, infoPtr);
	    subList[j] = nullptr;
	}
	// When the slots are all in use the carried run, which has absorbed the last one, is put back
	// there and simply grows beyond its nominal size.
	if (j >= kNumLists) {
	    j = kNumLists - 1;
	}
	subList[j] = elementPtr;
    }
    SortElement *elementPtr = nullptr;
    // Slots are collected from low to high. A higher slot holds earlier records than the lower
    // ones merged so far, so it again goes on the left.
    for (int j = 0; j < kNumLists; j++) {
	elementPtr = MergeLists<MODE>(subList[j], elementPtr, infoPtr);
    }
    return infoPtr->resultCode == QOR_OK ? elementPtr : nullptr;
}

// Turns the mode known at run time into the matching template instance. Anything not listed, which
// is SORT_COMMAND, falls to the default.
SortElement *
RunSort(int mode, SortElement *elements, int count, SortInfo *infoPtr)
{
    switch (mode) {
    case SORT_ASCII: return MergeSort<SORT_ASCII>(elements, count, infoPtr);
    case SORT_NOCASE: return MergeSort<SORT_NOCASE>(elements, count, infoPtr);
    case SORT_DICTIONARY:
	return MergeSort<SORT_DICTIONARY>(elements, count, infoPtr);
    case SORT_INTEGER: return MergeSort<SORT_INTEGER>(elements, count, infoPtr);
    case SORT_REAL: return MergeSort<SORT_REAL>(elements, count, infoPtr);
    default: return MergeSort<SORT_COMMAND>(elements, count, infoPtr);
    }
}

/*
 * Compact records for the consistent orders (integers, byte strings,
 * doubles without Not-a-Number): sorted as an array, which is kinder to
 * the caches than relinking. A stable sort under a consistent order has
 * one answer, so the result equals the linked merge sort's; -command and
 * the case-folding orders keep the linked sort.
 */
struct FastRec {
    /*
     * Strings: their first 8 bytes, big-endian and zero-padded (no string
     * form holds a zero byte), so most comparisons never load the text.
     * Integers: the value with the sign bit flipped (unsigned order).
     */
    uint64_t prefix;
    union {
	const char *str;
	double real;
	Qor_Obj *obj;		/* integers: the element itself */
    } key;
    int32_t keyLength;
    int32_t pos;		/* index into the sort records */
};
static_assert(sizeof(FastRec) == 24, "compact sort records");

// Puts the first byte in the highest position, so comparing two prefixes as integers orders them
// like the bytes. "ab" becomes 0x6162000000000000; the zero padding puts it before "abc", whose
// third byte is larger than zero.
inline uint64_t
StringPrefix(const char *str, int length)
{
    uint64_t p = 0;
    for (int i = 0; i < 8; i++) {
	p = (p << 8) | (i < length ? (unsigned char) str[i] : 0u);
    }
    return p;
}

template <int MODE>
inline int
FastCompare(const FastRec &a, const FastRec &b)
{
    if constexpr (MODE == SORT_ASCII) {
	if (a.prefix != b.prefix) {
	    return a.prefix < b.prefix ? -1 : 1;
	}
	// The first eight bytes are equal here. As text holds no zero byte, a key shorter than eight
	// can only meet a key of the same length, and a key of exactly eight is a prefix of a longer
	// one, so the lengths settle the order. Longer keys continue at byte 8.
	if (a.keyLength <= 8 || b.keyLength <= 8) {
	    return a.keyLength - b.keyLength;
	}
	return CompareBytes(a.key.str + 8, a.keyLength - 8, b.key.str + 8,
		b.keyLength - 8);
    } else if constexpr (MODE == SORT_INTEGER) {
	return (a.prefix > b.prefix) - (a.prefix < b.prefix);
    } else {
	return (a.key.real > b.key.real) - (a.key.real < b.key.real);
    }
}

template <int MODE>
bool
FastSortRecs(FastRec *recs, int count, SortInfo *infoPtr)
{
    Interp *iPtr = AsInterp(infoPtr->interp);
    unsigned calls = 0;
    bool canceled = false;
    const int order = infoPtr->order;
    /*
     * Polls for cancellation now and then; once canceled every pair is
     * equal, which only ends the sort's loops sooner.
     */
    std::stable_sort(recs, recs + count,
	    [&](const FastRec &a, const FastRec &b) {
	if (canceled) {
	    return false;
	}
	// The counter reaches this test once per 65536 comparisons. The flags are then looked at
	// first, so QorPollCancel is called only when something may be pending.
	if ((++calls & 0xFFFF) == 0 && ((iPtr->asyncReadyPtr != nullptr
		&& __atomic_load_n(iPtr->asyncReadyPtr, __ATOMIC_ACQUIRE))
		|| (iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND)))
		&& QorPollCancel(infoPtr->interp) != QOR_OK) {
	    canceled = true;
	    return false;
	}
	int c = FastCompare<MODE>(a, b);
	// Descending order asks for c > 0 rather than negating the ascending test. Negation would make
	// equal keys count as less than each other, which breaks both the sort's requirements and its
	// stability.
	return order == 1 ? c < 0 : c > 0;
    });
    if (canceled) {
	infoPtr->resultCode = QOR_ERROR;
	return false;
    }
    return true;
}

/*
 * Integers by a stable radix sort on 11-bit digits of the key less the
 * smallest key (descending order sorts the complemented keys); it gives
 * the same answer as any stable sort and needs no comparisons.
 */
bool
RadixSortRecs(FastRec *recs, int count, SortInfo *infoPtr)
{
    constexpr int kBits = 11, kBuckets = 1 << kBits;
    // Clearing and summing 2048 counters per pass costs too much for short lists, so these use the
    // comparison sort.
    if (count < 1024) {
	return FastSortRecs<SORT_INTEGER>(recs, count, infoPtr);
    }
    // Complementing the keys reverses their order but not that of equal keys in the array, so a
    // descending sort stays stable with the same ascending passes.
    const uint64_t flip = infoPtr->order == 1 ? 0 : ~UINT64_C(0);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < count; i++) {
	uint64_t k = recs[i].prefix ^ flip;
	lo = k < lo ? k : lo;
	hi = k > hi ? k : hi;
    }
    int passes = 0;
    // Only the span between the smallest and largest key needs sorting digits. A span of 5000
    // takes two passes, since 5000 >> 11 is 2 and then 0. A full 64-bit span takes six, and equal
    // keys take none.
    for (uint64_t range = hi - lo; range != 0; range >>= kBits) {
	passes++;
    }
    uint64_t tmpBytes = (uint64_t) count * sizeof(FastRec);
    FastRec *tmp = passes > 0 && tmpBytes <= UINT_MAX
	    ? static_cast<FastRec *>(Qor_AttemptAlloc((unsigned) tmpBytes))
	    : nullptr;
    // Without a second buffer there are two cases: no passes, where the keys are all equal and
    // already in order, or a buffer too large or not available, where the comparison sort works on
    // recs with the same outcome.
    if (tmp == nullptr) {
	return passes == 0 || FastSortRecs<SORT_INTEGER>(recs, count, infoPtr);
    }
    FastRec *src = recs, *dst = tmp;
    bool ok = true;
    uint32_t offsets[kBuckets];
    for (int d = 0; d < passes && ok; d++) {
	const int shift = kBits * d;
	std::memset(offsets, 0, sizeof(offsets));
	for (int i = 0; i < count; i++) {
	    offsets[(((src[i].prefix ^ flip) - lo) >> shift) & (kBuckets - 1)]++;
	}
	uint32_t sum = 0;
	// Turns the counts into start positions: counts 3, 0, 2 become offsets 0, 3, 3. Each bucket
	// then fills forward from its start.
	for (uint32_t &o : offsets) {
	    uint32_t n = o;
	    o = sum;
	    sum += n;
	}
	for (int i = 0; i < count; i++) {
	    if ((i & (kPollEvery - 1)) == kPollEvery - 1
		    && QorPollCancel(infoPtr->interp) != QOR_OK) {
		infoPtr->resultCode = QOR_ERROR;
		ok = false;
		break;
	    }
	    uint64_t digit = (((src[i].prefix ^ flip) - lo) >> shift)
		    & (kBuckets - 1);
	    // Records go out in the order they are read, so those with the same digit keep the order
	    // of the previous pass. Sorting from the lowest digit up is correct only because of this.
	    dst[offsets[digit]++] = src[i];
	}
	// The pass just written becomes the input of the next one. After an odd number of passes the
	// sorted records are in tmp, and the copy below brings them back to recs.
	std::swap(src, dst);
    }
    if (ok && src != recs) {
	std::memcpy(recs, src, (size_t) tmpBytes);
    }
    Qor_Free(tmp);
    return ok;
}

/* Fills a result list from positions (groups of groupSize). */
struct ResultBuilder {
    Qor_Obj *const *listv;
    int groupSize;
    bool indices;
    // Next free slot of the record being filled. It advances with every entry stored, and the
    // caller must have reserved groupSize slots for each group added.
    Qor_Obj **dst;
    // pos is the position of the group's first element in the list. New index values get their
    // reference here, but list elements are stored without one; the caller must add those
    // references before the result is used.
    void Add(int pos) {
	for (int k = 0; k < groupSize; k++) {
	    if (indices) {
		Qor_Obj *posPtr = Qor_NewIntObj(pos + k);
		Qor_IncrRefCount(posPtr);
		*dst++ = posPtr;
	    } else {
		*dst++ = listv[pos + k];
	    }
	}
    }
};

/*
 * Sorts the records as an array when the order allows it and builds the
 * result list (*resultPtrPtr, none after an error); false when the linked
 * merge sort must do the work.
 */
bool
FastSort(int mode, SortElement *elements, int count, SortInfo *infoPtr,
	Qor_Obj *const *listv, int groupSize, bool indices,
	Qor_Obj **resultPtrPtr)
{
    // The fast path takes only orders whose comparison is consistent and cannot run a script.
    // False is returned before anything is allocated or changed, so the linked sort can start from
    // the same records.
    if (mode != SORT_ASCII && mode != SORT_INTEGER && mode != SORT_REAL) {
	return false;
    }
    if (mode == SORT_REAL) {
	// Not-a-Number compares as neither less nor greater than other doubles, so it looks equal to
	// values that differ from one another, which an array sort cannot work with.
	for (int i = 0; i < count; i++) {
	    if (std::isnan(elements[i].key.real)) {
		return false;
	    }
	}
    }
    uint64_t bytes = (uint64_t) count * sizeof(FastRec);
    // The stack allocation takes an int size, so larger inputs are left to the linked sort.
    if (bytes > INT_MAX) {
	return false;
    }
    Qor_Interp *interp = infoPtr->interp;
    *resultPtrPtr = nullptr;
    FastRec *recs = static_cast<FastRec *>(QorStackAlloc(interp, (int) bytes));
    for (int i = 0; i < count; i++) {
	recs[i].pos = i;
	if (mode == SORT_ASCII) {
	    recs[i].key.str = elements[i].key.str;
	    recs[i].keyLength = elements[i].keyLength;
	    recs[i].prefix = StringPrefix(elements[i].key.str,
		    elements[i].keyLength);
	} else if (mode == SORT_INTEGER) {
	    // Flipping the sign bit maps signed order to unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF
	    // and 0 becomes 0x8000000000000000, so negative numbers come first.
	    recs[i].prefix = (uint64_t) elements[i].key.wide ^ (UINT64_C(1) << 63);
	    recs[i].key.obj = listv[elements[i].index];
	} else {
	    recs[i].key.real = elements[i].key.real;
	}
    }
    // Used only to find equal neighbours for -unique. The sort direction does not matter for that,
    // so it is left out.
    auto compare = [mode](const FastRec &a, const FastRec &b) {
	return mode == SORT_ASCII ? FastCompare<SORT_ASCII>(a, b)
		: mode == SORT_INTEGER ? FastCompare<SORT_INTEGER>(a, b)
		: FastCompare<SORT_REAL>(a, b);
    };
    bool ok = mode == SORT_ASCII ? FastSortRecs<SORT_ASCII>(recs, count, infoPtr)
	    : mode == SORT_INTEGER ? RadixSortRecs(recs, count, infoPtr)
	    : FastSortRecs<SORT_REAL>(recs, count, infoPtr);
    if (ok) {
	/* -unique keeps the last of each run of equal keys. */
	int kept = count;
	if (infoPtr->unique) {
	    kept = 0;
	    for (int i = 0; i < count; i++) {
		// Equal keys are adjacent and in list order after the stable sort, so keeping a record
		// that differs from its successor keeps the last of the run, as MergeLists does.
		// Compaction in place works because kept never exceeds i.
		if (i == count - 1 || compare(recs[i], recs[i + 1]) != 0) {
		    recs[kept++] = recs[i];
		}
	    }
	}
	Qor_Obj *resultPtr = NewListWithRoom(interp, (int64_t) kept * groupSize);
	if (resultPtr != nullptr) {
	    List *repPtr = QorListRepPtr(resultPtr);
	    ResultBuilder out{listv, groupSize, indices, repPtr->elements};
	    if (mode == SORT_INTEGER && groupSize == 1 && !indices) {
		/* The record carries the element: no lookup in the list. */
		for (int i = 0; i < kept; i++) {
		    *out.dst++ = recs[i].key.obj;
		}
	    } else {
		for (int i = 0; i < kept; i++) {
		    out.Add(recs[i].pos * groupSize);
		}
	    }
	    if (!indices) {
		/* References in list order: sorted order misses the caches. */
		if (kept == count) {
		    for (int i = 0; i < count * groupSize; i++) {
			Qor_IncrRefCount(listv[i]);
		    }
		} else {
		    // After duplicates were dropped, the survivors are marked first so that the references
		    // can still be taken in list order. pos is the record number, while the position in
		    // the list is that number times groupSize.
		    for (int i = 0; i < kept; i++) {
			elements[recs[i].pos].kept = 1;
		    }
		    for (int i = 0; i < count; i++) {
			if (elements[i].kept) {
			    for (int k = 0; k < groupSize; k++) {
				Qor_IncrRefCount(listv[i * groupSize + k]);
			    }
			}
		    }
		}
	    }
	    // Set last, when the slots are filled and, for elements, their references are taken.
	    repPtr->elemCount = kept * groupSize;
	    *resultPtrPtr = resultPtr;
	}
    }
    // Also reached when the sort was canceled or the result could not be created. The function
    // still returns true then, with no result, so the caller reports the failure and does not sort
    // again.
    QorStackFree(interp, recs);
    return true;
}

/* Sort records from the interpreter stack, or the heap when very large. */
struct SortBlock {
    Qor_Interp *interp;
    SortElement *elements = nullptr;
    // Records which allocator supplied elements, because the destructor has to give the block back
    // to the same one.
    bool onStack = false;
    SortBlock(Qor_Interp *i) : interp(i) {}
    ~SortBlock() {
	if (elements == nullptr) {
	    return;
	}
	if (onStack) {
	    QorStackFree(interp, elements);
	} else {
	    Qor_Free(elements);
	}
    }
    // Leaves the records uninitialized, so the caller must fill in each one before sorting. On
    // failure an error message is in the interpreter and elements stays null, which the destructor
    // accepts.
    bool Alloc(int count) {
	uint64_t bytes = (uint64_t) count * sizeof(SortElement);
	if (bytes <= INT_MAX) {
	    elements = static_cast<SortElement *>(
		    QorStackAlloc(interp, (int) bytes));
	    onStack = true;
	} else if (bytes <= UINT_MAX) {
	    elements = static_cast<SortElement *>(
		    Qor_AttemptAlloc((unsigned) bytes));
	}
	if (elements == nullptr) {
	    QorErrorf(interp, "QOR MEMORY",
		    "list creation failed: unable to alloc %llu bytes",
		    (unsigned long long) bytes);
	    return false;
	}
	return true;
    }
};

/* Keeps one reference on each -command key so the command cannot free it. */
struct KeyRefs {
    std::vector<Qor_Obj *> held;
    ~KeyRefs() {
	for (Qor_Obj *objPtr : held) {
	    Qor_DecrRefCount(objPtr);
	}
    }
};

}  // namespace

int
Qor_LsortObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"-ascii", "-command", "-decreasing", "-dictionary", "-increasing",
	"-index", "-indices", "-integer", "-nocase", "-real", "-stride",
	"-unique", nullptr
    };
    enum { LSORT_ASCII, LSORT_COMMAND, LSORT_DECREASING, LSORT_DICTIONARY,
	LSORT_INCREASING, LSORT_INDEX, LSORT_INDICES, LSORT_INTEGER,
	LSORT_NOCASE, LSORT_REAL, LSORT_STRIDE, LSORT_UNIQUE };

    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?-option value ...? list");
	return QOR_ERROR;
    }
    SortInfo info;
    info.interp = interp;
    int mode = SORT_ASCII;
    bool nocase = false, indices = false;
    Qor_Obj *cmdPtr = nullptr;
    ObjRef indexHolder;
    std::vector<Qor_Obj *> indexv;
    int groupSize = 1;
    bool grouped = false;

    // The last word is the list, so options end at objc - 2, and an option that takes a value
    // cannot stand there. For options that exclude one another, such as the orders, the last one
    // given wins.
    for (int i = 1; i < objc - 1; i++) {
	int opt;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &opt)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	switch (opt) {
	case LSORT_ASCII:
	    mode = SORT_ASCII;
	    break;
	case LSORT_COMMAND:
	    if (i == objc - 2) {
		return QorErrorf(interp, "QOR ARGUMENT MISSING",
			"\"-command\" option must be followed by comparison "
			"command");
	    }
	    mode = SORT_COMMAND;
	    cmdPtr = objv[++i];
	    break;
	case LSORT_DECREASING:
	    info.order = -1;
	    break;
	case LSORT_DICTIONARY:
	    mode = SORT_DICTIONARY;
	    break;
	case LSORT_INCREASING:
	    info.order = 1;
	    break;
	case LSORT_INDEX:
	    if (i == objc - 2) {
		return QorErrorf(interp, "QOR ARGUMENT MISSING",
			"\"-index\" option must be followed by list index");
	    }
	    if (CheckIndexList(interp, objv[++i], indexHolder, indexv)
		    != QOR_OK) {
		return QOR_ERROR;
	    }
	    break;
	case LSORT_INDICES:
	    indices = true;
	    break;
	case LSORT_INTEGER:
	    mode = SORT_INTEGER;
	    break;
	case LSORT_NOCASE:
	    nocase = true;
	    break;
	case LSORT_REAL:
	    mode = SORT_REAL;
	    break;
	case LSORT_STRIDE:
	    if (i == objc - 2) {
		return QorErrorf(interp, "QOR ARGUMENT MISSING",
			"\"-stride\" option must be followed by stride length");
	    }
	    if (Qor_GetIntFromObj(interp, objv[++i], &groupSize) != QOR_OK) {
		return QOR_ERROR;
	    }
	    if (groupSize < 2) {
		return QorErrorf(interp, "QOR OPERATION LSORT BADSTRIDE",
			"stride length must be at least 2");
	    }
	    grouped = true;
	    break;
	case LSORT_UNIQUE:
	    info.unique = true;
	    break;
	}
    }
    // Applied after the option loop, so -nocase works wherever it stands among the options. The
    // other orders ignore it.
    if (nocase && mode == SORT_ASCII) {
	mode = SORT_NOCASE;
    }

    /* A copy of the list keeps its elements alive while commands run. */
    ObjRef listRef(QorListObjCopy(interp, objv[objc - 1]));
    if (!listRef) {
	return QOR_ERROR;
    }
    int length;
    Qor_Obj **listv;
    Qor_ListObjGetElements(nullptr, listRef.get(), &length, &listv);

    int groupOffset = 0;
    if (grouped) {
	// Checked before anything is sorted, so incomplete groups are refused. Afterwards pos +
	// groupSize stays within the list for each group.
	if (length % groupSize != 0) {
	    return QorErrorf(interp, "QOR OPERATION LSORT BADSTRIDE",
		    "list size must be a multiple of the stride length");
	}
	if (!indexv.empty()) {
	    // With -stride the first index picks the key's place inside a group. It is resolved
	    // against groupSize - 1, so "end" means the last element of the group.
	    if (QorGetIntForIndex(interp, indexv[0], groupSize - 1, &groupOffset)
		    != QOR_OK) {
		return QOR_ERROR;
	    }
	    if (groupOffset < 0 || groupOffset >= groupSize) {
		return QorErrorf(interp, "QOR OPERATION LSORT BADINDEX",
			"when used with \"-stride\", the leading \"-index\" "
			"value must be within the group");
	    }
	}
    } else {
	groupSize = 1;
    }
    if (mode == SORT_COMMAND) {
	/* The prefix with two slots for the values compared. */
	Qor_Obj *prefixPtr = QorListObjCopy(interp, cmdPtr);
	if (prefixPtr == nullptr) {
	    return QOR_ERROR;
	}
	// The reference belongs to info, whose destructor releases it on each way out of the command.
	// The prefix is also parsed before the test for an empty list, so a malformed -command value
	// is reported even when there is nothing to sort.
	Qor_IncrRefCount(prefixPtr);
	info.compareCmd = prefixPtr;
	Qor_Obj *empty = Qor_NewObj();
	// The same empty value fills both slots and is held by the list alone. CompareByCommand finds
	// the slots as the last two words, however many words the prefix has.
	Qor_ListObjAppendElement(nullptr, prefixPtr, empty);
	Qor_ListObjAppendElement(nullptr, prefixPtr, empty);
    }

    int count = length / groupSize;
    if (count == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    SortBlock block(interp);
    if (!block.Alloc(count)) {
	return QOR_ERROR;
    }
    SortElement *elements = block.elements;
    KeyRefs keyRefs;
    // The first index was used up by the group offset, so only the rest is walked inside the key
    // element. With -stride 2 and -index {1 0}, the key is the first item of each group's second
    // element.
    Qor_Obj *const *restIndexv = indexv.data() + (grouped && !indexv.empty());
    int restIndexc = (int) indexv.size() - (grouped && !indexv.empty());

    // Converts the keys once up front, so the comparisons do not parse values again and a bad
    // element is reported before any sorting starts.
    for (int i = 0; i < count; i++) {
	if ((i & (kPollEvery - 1)) == kPollEvery - 1
		&& QorPollCancel(interp) != QOR_OK) {
	    return QOR_ERROR;
	}
	int pos = i * groupSize;
	Qor_Obj *keyPtr = listv[pos + groupOffset];
	if (restIndexc > 0) {
	    keyPtr = SelectFromSublist(interp, keyPtr, restIndexv, restIndexc);
	    if (keyPtr == nullptr) {
		return QOR_ERROR;
	    }
	}
	SortElement *e = &elements[i];
	e->index = pos;
	// The block is not cleared, and the code that takes references for the result reads this flag
	// for records that were dropped too.
	e->kept = 0;
	switch (mode) {
	case SORT_ASCII:
	    e->key.str = Qor_GetStringFromObj(keyPtr, &e->keyLength);
	    break;
	case SORT_NOCASE:
	case SORT_DICTIONARY:
	    e->key.str = Qor_GetString(keyPtr);
	    break;
	case SORT_INTEGER:
	    /* Integer values are read directly. */
	    if (keyPtr->typePtr == &qorIntType) {
		e->key.wide = keyPtr->internalRep.longValue;
	    } else if (keyPtr->typePtr == &qorWideIntType) {
		e->key.wide = keyPtr->internalRep.wideValue;
	    } else if (Qor_GetWideIntFromObj(interp, keyPtr, &e->key.wide)
		    != QOR_OK) {
		return QOR_ERROR;
	    }
	    break;
	case SORT_REAL:
	    if (Qor_GetDoubleFromObj(interp, keyPtr, &e->key.real) != QOR_OK) {
		return QOR_ERROR;
	    }
	    break;
	default:
	    // The -compare script can change the values it is given. A sublist may then lose its list
	    // form, and with it the reference that kept a key found through -index alive.
	    Qor_IncrRefCount(keyPtr);
	    keyRefs.held.push_back(keyPtr);
	    e->key.obj = keyPtr;
	    break;
	}
    }

    info.numElements = count;
    Qor_Obj *fastResultPtr;
    if (FastSort(mode, elements, count, &info, listv, groupSize, indices,
	    &fastResultPtr)) {
	// An empty pointer means the fast path took the job and failed. A cancellation left its code
	// in info; otherwise creating the result failed, with a message already set.
	if (fastResultPtr == nullptr) {
	    return info.resultCode != QOR_OK ? info.resultCode : QOR_ERROR;
	}
	return SetResult(interp, fastResultPtr);
    }
    SortElement *sortedPtr = RunSort(mode, elements, count, &info);
    // There is at least one record here, and -unique keeps one of each set of equals, so a missing
    // chain means failure.
    if (info.resultCode != QOR_OK || sortedPtr == nullptr) {
	return info.resultCode != QOR_OK ? info.resultCode : QOR_ERROR;
    }

    // numElements has been lowered for dropped duplicates, so this is the exact size of the
    // result, counted in list elements rather than groups.
    int64_t resultLength = (int64_t) info.numElements * groupSize;
    Qor_Obj *resultPtr = NewListWithRoom(interp, resultLength);
    if (resultPtr == nullptr) {
	return QOR_ERROR;
    }
    List *repPtr = QorListRepPtr(resultPtr);
    ResultBuilder out{listv, groupSize, indices, repPtr->elements};
    for (SortElement *e = sortedPtr; e != nullptr; e = e->nextPtr) {
	e->kept = 1;
	out.Add(e->index);
    }
    // Elements were stored without references, so these are added now for the kept groups, in list
    // order. Index values got theirs when they were created.
    if (!indices) {
	for (int i = 0; i < count; i++) {
	    if (elements[i].kept) {
		for (int k = 0; k < groupSize; k++) {
		    Qor_IncrRefCount(listv[elements[i].index + k]);
		}
	    }
	}
    }
    repPtr->elemCount = (int32_t) resultLength;
    return SetResult(interp, resultPtr);
}

/* ---------------------------------------------------------------------
 * lsearch.
 */

namespace {

// MODE_SORTED leads to a binary search unless -all or -not is given. The data type is a separate
// choice, which matters for exact and sorted searches but not for patterns.
enum SearchMode { MODE_EXACT, MODE_GLOB, MODE_REGEXP, MODE_SORTED };
enum DataType { TYPE_ASCII, TYPE_DICTIONARY, TYPE_INTEGER, TYPE_REAL };

}  // namespace

int
Qor_LsearchObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"-all", "-ascii", "-bisect", "-decreasing", "-dictionary", "-exact",
	"-glob", "-increasing", "-index", "-inline", "-integer", "-nocase",
	"-not", "-real", "-regexp", "-sorted", "-start", "-subindices", nullptr
    };
    enum { LSEARCH_ALL, LSEARCH_ASCII, LSEARCH_BISECT, LSEARCH_DECREASING,
	LSEARCH_DICTIONARY, LSEARCH_EXACT, LSEARCH_GLOB, LSEARCH_INCREASING,
	LSEARCH_INDEX, LSEARCH_INLINE, LSEARCH_INTEGER, LSEARCH_NOCASE,
	LSEARCH_NOT, LSEARCH_REAL, LSEARCH_REGEXP, LSEARCH_SORTED,
	LSEARCH_START, LSEARCH_SUBINDICES };

    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "?-option value ...? list pattern");
	return QOR_ERROR;
    }
    // Without options the search uses glob matching from the start of the list and returns the
    // first matching index.
    int mode = MODE_GLOB, dataType = TYPE_ASCII;
    bool all = false, bisect = false, increasing = true, inlineResult = false;
    bool nocase = false, negated = false, subindices = false;
    Qor_Obj *startPtr = nullptr;
    ObjRef indexHolder;
    std::vector<Qor_Obj *> indexv;

    for (int i = 1; i < objc - 2; i++) {
	int opt;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &opt)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	switch (opt) {
	case LSEARCH_ALL: all = true; break;
	case LSEARCH_ASCII: dataType = TYPE_ASCII; break;
	case LSEARCH_BISECT: mode = MODE_SORTED; bisect = true; break;
	case LSEARCH_DECREASING: increasing = false; break;
	case LSEARCH_DICTIONARY: dataType = TYPE_DICTIONARY; break;
	case LSEARCH_EXACT: mode = MODE_EXACT; break;
	case LSEARCH_GLOB: mode = MODE_GLOB; break;
	case LSEARCH_INCREASING: increasing = true; break;
	case LSEARCH_INLINE: inlineResult = true; break;
	case LSEARCH_INTEGER: dataType = TYPE_INTEGER; break;
	case LSEARCH_NOCASE: nocase = true; break;
	case LSEARCH_NOT: negated = true; break;
	case LSEARCH_REAL: dataType = TYPE_REAL; break;
	case LSEARCH_REGEXP: mode = MODE_REGEXP; break;
	case LSEARCH_SORTED: mode = MODE_SORTED; break;
	case LSEARCH_SUBINDICES: subindices = true; break;
	case LSEARCH_START:
	    // The last two words are the list and the pattern, so an option's value can stand at objc
	    // - 3 at the latest, and the option itself at objc - 4.
	    if (i > objc - 4) {
		return QorErrorf(interp, "QOR ARGUMENT MISSING",
			"missing starting index");
	    }
	    startPtr = objv[++i];
	    break;
	case LSEARCH_INDEX:
	    if (i > objc - 4) {
		return QorErrorf(interp, "QOR ARGUMENT MISSING",
			"\"-index\" option must be followed by list index");
	    }
	    if (CheckIndexList(interp, objv[++i], indexHolder, indexv)
		    != QOR_OK) {
		return QOR_ERROR;
	    }
	    break;
	}
    }
    if (subindices && indexv.empty()) {
	return QorErrorf(interp, "QOR OPERATION LSEARCH BAD_OPTION_MIX",
		"-subindices cannot be used without -index option");
    }
    // A bisect search gives one position, the place where the pattern belongs, so it cannot be
    // combined with options that ask for several results or for non-matches.
    if (bisect && (all || negated)) {
	return QorErrorf(interp, "QOR OPERATION LSEARCH BAD_OPTION_MIX",
		"-bisect is not compatible with -all or -not");
    }
    Qor_Obj *patternPtr = objv[objc - 1];
    // Keeps the pattern alive for the whole search, as patString points into its text.
    ObjRef patternHold(patternPtr);
    const int reFlags = QOR_REG_ADVANCED | (nocase ? QOR_REG_NOCASE : 0);
    if (mode == MODE_REGEXP) {
	/* A pattern that does not compile fails even for an empty list. */
	ObjRef probe(Qor_NewObj());
	// The empty value is just something to match against. Whether it matches is of no interest; a
	// negative result is the sign that the pattern is bad.
	if (QorRegexpMatch(interp, probe.get(), patternPtr, reFlags) < 0) {
	    return QOR_ERROR;
	}
    }

    ObjRef listRef(QorListObjCopy(interp, objv[objc - 2]));
    if (!listRef) {
	return QOR_ERROR;
    }
    int listc;
    Qor_Obj **listv;
    Qor_ListObjGetElements(nullptr, listRef.get(), &listc, &listv);

    int start = 0;
    if (startPtr != nullptr) {
	if (QorGetIntForIndex(interp, startPtr, listc - 1, &start) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (start < 0) {
	    start = 0;
	}
    }
    // A start past the end finds nothing, and so does an empty list. This return comes before the
    // pattern is converted, so a pattern that is not a number goes unreported here.
    if (start >= listc) {
	if (all || inlineResult) {
	    Qor_ResetResult(interp);
	} else {
	    Qor_SetObjResult(interp, Qor_NewIntObj(-1));
	}
	return QOR_OK;
    }

    /* The pattern, converted once for the comparisons that need it. */
    Qor_WideInt patWide = 0;
    double patReal = 0.0;
    const char *patString = nullptr;
    int patLength = 0;
    if (mode == MODE_EXACT || mode == MODE_SORTED) {
	switch (dataType) {
	case TYPE_INTEGER:
	    if (Qor_GetWideIntFromObj(interp, patternPtr, &patWide) != QOR_OK) {
		return QOR_ERROR;
	    }
	    break;
	case TYPE_REAL:
	    if (GetSearchDouble(interp, patternPtr, &patReal) != QOR_OK) {
		return QOR_ERROR;
	    }
	    break;
	default:
	    patString = Qor_GetStringFromObj(patternPtr, &patLength);
	    break;
	}
    }
    // Yields the value to compare: the element itself, or what the -index path leads to inside it.
    // The pointer is borrowed, and null means the path failed with a message set.
    auto item = [&](int i) -> Qor_Obj * {
	if (indexv.empty()) {
	    return listv[i];
	}
	return SelectFromSublist(interp, listv[i], indexv.data(),
		(int) indexv.size());
    };
    /* Comparison of pattern and item for sorted searches: <0, 0, >0. */
    auto compare = [&](Qor_Obj *itemPtr, int *orderPtr) -> int {
	switch (dataType) {
	case TYPE_INTEGER: {
	    Qor_WideInt w;
	    if (itemPtr->typePtr == &qorIntType) {
		w = itemPtr->internalRep.longValue;
	    } else if (itemPtr->typePtr == &qorWideIntType) {
		w = itemPtr->internalRep.wideValue;
	    } else if (Qor_GetWideIntFromObj(interp, itemPtr, &w) != QOR_OK) {
		return QOR_ERROR;
	    }
	    *orderPtr = (patWide > w) - (patWide < w);
	    return QOR_OK;
	}
	case TYPE_REAL: {
	    double d;
	    if (GetSearchDouble(interp, itemPtr, &d) != QOR_OK) {
		return QOR_ERROR;
	    }
	    *orderPtr = (patReal > d) - (patReal < d);
	    return QOR_OK;
	}
	case TYPE_DICTIONARY:
	    *orderPtr = QorDictionaryCompare(patString, Qor_GetString(itemPtr));
	    return QOR_OK;
	default: {
	    if (nocase) {
		*orderPtr = QorUtfCasecmp(patString, Qor_GetString(itemPtr));
	    } else {
		int n;
		const char *s = Qor_GetStringFromObj(itemPtr, &n);
		*orderPtr = CompareBytes(patString, patLength, s, n);
	    }
	    return QOR_OK;
	}
	}
    };

    // Halving the range finds one position only. With -all or -not further elements have to be
    // examined, so those searches use the linear scan.
    if (mode == MODE_SORTED && !all && !negated) {
	// lower and upper lie just outside the range still open, so the loop ends when they are
	// neighbours. The position probed is strictly between them, and each round moves one of them
	// to it, so the range keeps shrinking.
	int lower = start - 1, upper = listc, index = -1;
	while (lower + 1 != upper) {
	    int i = lower + (upper - lower) / 2;
	    Qor_Obj *itemPtr = item(i);
	    int order;
	    if (itemPtr == nullptr || compare(itemPtr, &order) != QOR_OK) {
		return QOR_ERROR;
	    }
	    // An equal item does not end the search. Moving upper down leads to the first of several
	    // equal elements; with -bisect, moving lower up leads to the last.
	    if (order == 0) {
		index = i;
		if (bisect) {
		    lower = i;
		} else {
		    upper = i;
		}
	    } else if ((order > 0) == increasing) {
		lower = i;
	    } else {
		upper = i;
	    }
	}
	// With no equal element, lower is the last one that sorts before the pattern. Searching {1 3
	// 5} for 4 as integers probes 3 and then 5 and ends with lower = 1; searching for 0 gives -1.
	if (bisect && index < 0) {
	    index = lower;
	}
	if (inlineResult) {
	    if (index < 0) {
		Qor_ResetResult(interp);
		return QOR_OK;
	    }
	    Qor_Obj *itemPtr = subindices ? item(index) : listv[index];
	    if (itemPtr == nullptr) {
		return QOR_ERROR;
	    }
	    return SetResult(interp, itemPtr);
	}
	if (subindices && index >= 0) {
	    ObjRef path(Qor_NewListObj(0, nullptr));
	    Qor_ListObjAppendElement(nullptr, path.get(), Qor_NewIntObj(index));
	    Qor_Obj *cur = listv[index];
	    for (Qor_Obj *idxPtr : indexv) {
		int n, k;
		Qor_Obj **elems;
		Qor_ListObjGetElements(nullptr, cur, &n, &elems);
		QorGetIntForIndex(nullptr, idxPtr, n - 1, &k);
		Qor_ListObjAppendElement(nullptr, path.get(), Qor_NewIntObj(k));
		cur = elems[k];
	    }
	    return SetResult(interp, path.get());
	}
	return SetResult(interp, Qor_NewIntObj(index));
    }

    /* Linear scan. */
    if (mode == MODE_SORTED) {
	mode = MODE_EXACT;
    }
    ObjRef resultRef;
    if (all) {
	resultRef = ObjRef(Qor_NewListObj(0, nullptr));
    }
    for (int i = start; i < listc; i++) {
	// Counted from the start position, so the first poll comes after 65535 elements have been
	// examined, wherever the scan begins.
	if (((i - start) & (kPollEvery - 1)) == kPollEvery - 1
		&& QorPollCancel(interp) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Obj *itemPtr = item(i);
	if (itemPtr == nullptr) {
	    return QOR_ERROR;
	}
	bool match = false;
	switch (mode) {
	case MODE_EXACT:
	    switch (dataType) {
	    case TYPE_INTEGER: {
		Qor_WideInt w;
		if (Qor_GetWideIntFromObj(interp, itemPtr, &w) != QOR_OK) {
		    return QOR_ERROR;
		}
		match = w == patWide;
		break;
	    }
	    case TYPE_REAL: {
		double d;
		if (GetSearchDouble(interp, itemPtr, &d) != QOR_OK) {
		    return QOR_ERROR;
		}
		// Not-a-Number equals nothing, itself included, so such an element or pattern does not
		// match; with -not it is reported.
		match = d == patReal;
		break;
	    }
	    case TYPE_DICTIONARY:
		// Equality here is strict: the comparison returns its minor difference when nothing else
		// differs, so "a01" does not equal "a1", nor "B" equal "b".
		match = QorDictionaryCompare(Qor_GetString(itemPtr), patString)
			== 0;
		break;
	    default: {
		int n;
		const char *s = Qor_GetStringFromObj(itemPtr, &n);
		if (nocase) {
		    match = QorUtfCasecmp(s, patString) == 0;
		} else {
		    // Comparing the lengths first avoids looking at the text of most unequal elements.
		    match = n == patLength
			    && std::memcmp(s, patString, (size_t) n) == 0;
		}
		break;
	    }
	    }
	    break;
	case MODE_GLOB:
	    match = QorStringMatchObj(itemPtr, patternPtr, nocase) != 0;
	    break;
	default: {
	    int m = QorRegexpMatch(interp, itemPtr, patternPtr, reFlags);
	    if (m < 0) {
		return QOR_ERROR;
	    }
	    match = m > 0;
	    break;
	}
	}
	// Skips elements that do not match, or with -not those that do, using one test for both.
	if (match == negated) {
	    continue;
	}
	Qor_Obj *found;
	if (inlineResult) {
	    found = subindices ? itemPtr : listv[i];
	} else if (subindices) {
	    found = Qor_NewListObj(0, nullptr);
	    Qor_ListObjAppendElement(nullptr, found, Qor_NewIntObj(i));
	    Qor_Obj *cur = listv[i];
	    // Rebuilds the path with plain numbers, so "end" is replaced by the position it stood for.
	    // With -index end, a match in the second element of {{a b} {c d}} gives 1 1. The item call
	    // above has just walked the same path, so the steps cannot fail and their status is not
	    // checked.
	    for (Qor_Obj *idxPtr : indexv) {
		int n, k;
		Qor_Obj **elems;
		Qor_ListObjGetElements(nullptr, cur, &n, &elems);
		QorGetIntForIndex(nullptr, idxPtr, n - 1, &k);
		Qor_ListObjAppendElement(nullptr, found, Qor_NewIntObj(k));
		cur = elems[k];
	    }
	} else {
	    found = Qor_NewIntObj(i);
	}
	if (!all) {
	    return SetResult(interp, found);
	}
	if (Qor_ListObjAppendElement(interp, resultRef.get(), found) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    // With -all, finding nothing gives an empty list rather than -1.
    if (all) {
	return SetResult(interp, resultRef.get());
    }
    if (inlineResult) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    return SetResult(interp, Qor_NewIntObj(-1));
}
