/*
 * qorDictCmd.cc --
 *
 *	The subcommands of the dict ensemble. Values held only by a variable
 *	are changed in place; shared ones are copied first. The value type and
 *	the library operations live in qorDictObj.cc.
 */

#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorDict.h"
#include "qorCompEnsemble.h"

#include <cstdio>

namespace {

/* ---------------------------------------------------------------------
 * Helpers.
 */

inline Interp *
I(Qor_Interp *interp)
{
    return AsInterp(interp);
}

/* The dictionary to change: the value itself when unshared, else a copy. */
inline Qor_Obj *
Modifiable(Qor_Obj *dictPtr, ObjRef &holder)
{
    // A value with several holders must not change under the others, so it is copied first. holder
    // owns the copy, and the returned pointer is good only while holder lives. For an unshared
    // value holder stays as it was and the caller's own value is changed.
    if (Qor_IsShared(dictPtr)) {
	holder = ObjRef(Qor_DuplicateObj(dictPtr));
	return holder.get();
    }
    return dictPtr;
}

/* Frees a new value that nobody came to hold. */
inline void
DropNew(Qor_Obj *objPtr)
{
    // Raising the count from zero and lowering it again makes it reach zero through the normal
    // path, which is what frees the value.
    Qor_IncrRefCount(objPtr);
    Qor_DecrRefCount(objPtr);
}

// Without these characters a pattern can match only text equal to itself, so callers replace a
// scan of the dictionary with one lookup. The backslash counts because it escapes: a\* stands for
// the key a*, which a lookup of the pattern's own text would miss.
inline bool
HasGlobChars(const char *pattern)
{
    for (const char *p = pattern; *p != '\0'; p++) {
	if (*p == '*' || *p == '[' || *p == '?' || *p == '\\') {
	    return true;
	}
    }
    return false;
}

// Leaves a message and an error code list that ends in the key, so scripts can test for this
// failure without parsing text. The closing nullptr ends the variable argument list. The fixed
// QOR_ERROR lets callers return the call directly.
int
KeyNotKnown(Qor_Interp *interp, Qor_Obj *keyPtr)
{
    const char *key = Qor_GetString(keyPtr);
    QorErrorf(interp, nullptr, "key \"%s\" not known in dictionary", key);
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "DICT", key, nullptr);
    return QOR_ERROR;
}

// On success *namevPtr points into the list's own element array and no references are taken, so a
// caller that keeps the names must take its own.
int
NeedTwoNames(Qor_Interp *interp, Qor_Obj *namesPtr, Qor_Obj ***namevPtr)
{
    int namec;
    if (Qor_ListObjGetElements(interp, namesPtr, &namec, namevPtr) != QOR_OK) {
	return QOR_ERROR;
    }
    if (namec != 2) {
	Qor_SetObjResult(interp,
		Qor_NewStringObj("must have exactly two variable names", -1));
	return QOR_ERROR;
    }
    return QOR_OK;
}

/* Appends "\n    (<what> line N)" with the error line of the body. */
void
AddBodyLine(Qor_Interp *interp, const char *what)
{
    char buf[96];
    // snprintf returns the full length even when it had to cut the text, and n is passed on as the
    // length, so what must be short enough for buf. The longest text built from this file's
    // callers has 44 characters.
    int n = std::snprintf(buf, sizeof(buf), "\n    (%s line %d)", what,
	    I(interp)->errorLine);
    Qor_AddObjErrorInfo(interp, buf, n);
}

/*
 * Sets the key and value variables of an iteration step. The value holds
 * an extra reference while the key is set, so a trace cannot free it.
 */
int
SetLoopVars(Qor_Interp *interp, Qor_Obj *keyVar, Qor_Obj *valueVar,
	Qor_Obj *keyPtr, Qor_Obj *valuePtr)
{
    ObjRef hold(valuePtr);
    // The key is set first, so when both names are the same variable it ends up with the value.
    if (Qor_ObjSetVar2(interp, keyVar, nullptr, keyPtr,
	    QOR_LEAVE_ERR_MSG) == nullptr) {
	return QOR_ERROR;
    }
    if (Qor_ObjSetVar2(interp, valueVar, nullptr, valuePtr,
	    QOR_LEAVE_ERR_MSG) == nullptr) {
	return QOR_ERROR;
    }
    return QOR_OK;
}

/* Reads varName for an update; a missing variable starts a new dictionary. */
Qor_Obj *
ReadOrNew(Qor_Interp *interp, Qor_Obj *varName, ObjRef &holder)
{
    // Flags of 0 keep a failed read silent. Callers tell the outcomes apart by holder: set means a
    // new dictionary, empty means the value belongs to the variable and may be shared. Whether
    // that value is a dictionary is not checked here.
    Qor_Obj *dictPtr = Qor_ObjGetVar2(interp, varName, nullptr, 0);
    if (dictPtr == nullptr) {
	holder = ObjRef(Qor_NewDictObj());
	return holder.get();
    }
    return dictPtr;
}

// The result comes from what the set call returned, not from dictPtr, because a write trace may
// have left another value in the variable.
int
WriteBack(Qor_Interp *interp, Qor_Obj *varName, Qor_Obj *dictPtr)
{
    Qor_Obj *resultPtr = Qor_ObjSetVar2(interp, varName, nullptr, dictPtr,
	    QOR_LEAVE_ERR_MSG);
    if (resultPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Subcommands that only compute a value.
 */

int
Qor_DictCreateObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // objc counts the command word too, so whole pairs make it odd: a 1 b 2 gives objc 5, and the
    // loop runs with i at 1 and 3. A repeated key is put again, so its last value counts.
    if ((objc & 1) == 0) {
	Qor_WrongNumArgs(interp, 1, objv, "?key value ...?");
	return QOR_ERROR;
    }
    Qor_Obj *dictPtr = Qor_NewDictObj();
    for (int i = 1; i < objc; i += 2) {
	(void) Qor_DictObjPut(nullptr, dictPtr, objv[i], objv[i + 1]);
    }
    Qor_SetObjResult(interp, dictPtr);
    return QOR_OK;
}

int
Qor_DictGetObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary ?key ...?");
	return QOR_ERROR;
    }
    // Without keys the whole dictionary is returned, rebuilt as a flat list of alternating keys
    // and values.
    if (objc == 2) {
	int size;
	// The size itself is not used. The call reports a value that is no dictionary, so the result
	// of Qor_DictObjFirst needs no check below.
	if (Qor_DictObjSize(interp, objv[1], &size) != QOR_OK) {
	    return QOR_ERROR;
	}
	ObjRef listPtr(Qor_NewListObj(0, nullptr));
	Qor_DictSearch search;
	Qor_Obj *keyPtr, *valuePtr;
	int done;
	Qor_DictObjFirst(interp, objv[1], &search, &keyPtr, &valuePtr, &done);
	for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	    Qor_ListObjAppendElement(nullptr, listPtr.get(), keyPtr);
	    Qor_ListObjAppendElement(nullptr, listPtr.get(), valuePtr);
	}
	Qor_SetObjResult(interp, listPtr.get());
	return QOR_OK;
    }
    // The words between the dictionary and the last key are the path. For d a b, objc is 4, so one
    // path key (a) leads to the inner dictionary, where b is then looked up. With a single key the
    // path is empty.
    Qor_Obj *dictPtr = QorTraceDictPath(interp, objv[1], objc - 3, objv + 2,
	    DICT_PATH_READ);
    if (dictPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_Obj *valuePtr;
    if (Qor_DictObjGet(interp, dictPtr, objv[objc - 1], &valuePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    // A missing key is not an error to Qor_DictObjGet, which succeeds and gives no value. This
    // command turns that into one.
    if (valuePtr == nullptr) {
	return KeyNotKnown(interp, objv[objc - 1]);
    }
    Qor_SetObjResult(interp, valuePtr);
    return QOR_OK;
}

int
Qor_DictExistsObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary key ?key ...?");
	return QOR_ERROR;
    }
    /* Every failure, a value that is no dictionary included, means 0. */
    Qor_Obj *dictPtr = QorTraceDictPath(nullptr, objv[1], objc - 3, objv + 2,
	    DICT_PATH_EXISTS);
    // Starts as null because the lookup is skipped when the path cannot be followed. The marker
    // DICT_PATH_NOT_EXIST is address 1 and no real value, so it has to be ruled out before dictPtr
    // is used.
    Qor_Obj *valuePtr = nullptr;
    if (dictPtr != nullptr && dictPtr != DICT_PATH_NOT_EXIST
	    && Qor_DictObjGet(nullptr, dictPtr, objv[objc - 1],
		    &valuePtr) != QOR_OK) {
	valuePtr = nullptr;
    }
    Qor_SetObjResult(interp, Qor_NewBooleanObj(valuePtr != nullptr));
    return QOR_OK;
}

int
Qor_DictReplaceObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // Command word, dictionary and whole pairs make an even count: d k v gives objc 4, while an
    // odd count means a key without its value.
    if (objc < 2 || (objc & 1)) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary ?key value ...?");
	return QOR_ERROR;
    }
    int size;
    // Only the type check matters here, not the size. It comes before copying and changing, so a
    // bad value is reported and the puts below can ignore their results.
    if (Qor_DictObjSize(interp, objv[1], &size) != QOR_OK) {
	return QOR_ERROR;
    }
    ObjRef copy;
    Qor_Obj *dictPtr = Modifiable(objv[1], copy);
    for (int i = 2; i < objc; i += 2) {
	(void) Qor_DictObjPut(nullptr, dictPtr, objv[i], objv[i + 1]);
    }
    Qor_SetObjResult(interp, dictPtr);
    return QOR_OK;
}

int
Qor_DictRemoveObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary ?key ...?");
	return QOR_ERROR;
    }
    // As in replace, the size call serves as the type check that lets the removals below ignore
    // their results. A key that is not there is simply passed over.
    int size;
    if (Qor_DictObjSize(interp, objv[1], &size) != QOR_OK) {
	return QOR_ERROR;
    }
    ObjRef copy;
    Qor_Obj *dictPtr = Modifiable(objv[1], copy);
    for (int i = 2; i < objc; i++) {
	(void) Qor_DictObjRemove(nullptr, dictPtr, objv[i]);
    }
    Qor_SetObjResult(interp, dictPtr);
    return QOR_OK;
}

int
Qor_DictMergeObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc == 1) {
	return QOR_OK;
    }
    int size;
    if (Qor_DictObjSize(interp, objv[1], &size) != QOR_OK) {
	return QOR_ERROR;
    }
    // A lone dictionary is returned as it is, without a copy, but after the check that it is one.
    if (objc == 2) {
	Qor_SetObjResult(interp, objv[1]);
	return QOR_OK;
    }
    ObjRef copy;
    Qor_Obj *targetPtr = Modifiable(objv[1], copy);
    // Later arguments win: a 1 b 2 merged with b 3 c 4 gives a 1, b 3 and c 4. Each argument's
    // type is checked when its turn comes, by starting the search on it.
    for (int i = 2; i < objc; i++) {
	Qor_DictSearch search;
	Qor_Obj *keyPtr, *valuePtr;
	int done;
	if (Qor_DictObjFirst(interp, objv[i], &search, &keyPtr, &valuePtr,
		&done) != QOR_OK) {
	    return QOR_ERROR;
	}
	for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	    (void) Qor_DictObjPut(nullptr, targetPtr, keyPtr, valuePtr);
	}
    }
    Qor_SetObjResult(interp, targetPtr);
    return QOR_OK;
}

namespace {

/* keys and values: entries whose key (or value) matches the pattern. */
int
ListMatching(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool keys)
{
    if (objc != 2 && objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary ?pattern?");
	return QOR_ERROR;
    }
    const char *pattern = objc == 3 ? Qor_GetString(objv[2]) : nullptr;
    // A plain key needs no scan: one lookup gives a list of one element or none. This works for
    // keys alone, since the hash table is not indexed by value.
    if (keys && pattern != nullptr && !HasGlobChars(pattern)) {
	Qor_Obj *valuePtr;
	if (Qor_DictObjGet(interp, objv[1], objv[2], &valuePtr) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, valuePtr != nullptr
		? Qor_NewListObj(1, objv + 2) : Qor_NewListObj(0, nullptr));
	return QOR_OK;
    }
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    // Starting the search also checks the type. The loop below has no early exit, so the search
    // runs to its end and needs no Qor_DictObjDone.
    if (Qor_DictObjFirst(interp, objv[1], &search, &keyPtr, &valuePtr,
	    &done) != QOR_OK) {
	return QOR_ERROR;
    }
    ObjRef listPtr(Qor_NewListObj(0, nullptr));
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	Qor_Obj *itemPtr = keys ? keyPtr : valuePtr;
	if (pattern == nullptr || Qor_StringMatch(Qor_GetString(itemPtr),
		pattern)) {
	    Qor_ListObjAppendElement(nullptr, listPtr.get(), itemPtr);
	}
    }
    Qor_SetObjResult(interp, listPtr.get());
    return QOR_OK;
}

}  // namespace

int
Qor_DictKeysObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return ListMatching(interp, objc, objv, true);
}

int
Qor_DictValuesObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return ListMatching(interp, objc, objv, false);
}

int
Qor_DictSizeObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary");
	return QOR_ERROR;
    }
    int size;
    if (Qor_DictObjSize(interp, objv[1], &size) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewIntObj(size));
    return QOR_OK;
}

int
Qor_DictInfoObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary");
	return QOR_ERROR;
    }
    int size;
    // QorDictRepPtr casts the internal pointer without looking at the type, so this call must
    // first make sure that objv[1] is in dictionary form.
    if (Qor_DictObjSize(interp, objv[1], &size) != QOR_OK) {
	return QOR_ERROR;
    }
    // The statistics come as an allocated text that belongs to this function, so it is freed once
    // the result value has been made from it.
    char *stats = Qor_HashStats(&QorDictRepPtr(objv[1])->table);
    Qor_SetObjResult(interp, Qor_NewStringObj(stats, -1));
    Qor_Free(stats);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Subcommands that change a variable.
 */

int
Qor_DictSetObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 4) {
	Qor_WrongNumArgs(interp, 1, objv, "varName key ?key ...? value");
	return QOR_ERROR;
    }
    ObjRef holder;
    Qor_Obj *dictPtr = ReadOrNew(interp, objv[1], holder);
    // A new dictionary is already held by holder alone and may be changed. Only a value read from
    // the variable can be shared and need a copy.
    if (!holder) {
	dictPtr = Modifiable(dictPtr, holder);
    }
    // The words from objv[2] up to the last one are the key path. For d a b v, objc is 5, so the 2
    // keys a and b lead to the place for v. On failure the variable is not written.
    if (Qor_DictObjPutKeyList(interp, dictPtr, objc - 3, objv + 2,
	    objv[objc - 1]) != QOR_OK) {
	return QOR_ERROR;
    }
    return WriteBack(interp, objv[1], dictPtr);
}

int
Qor_DictUnsetObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "varName key ?key ...?");
	return QOR_ERROR;
    }
    ObjRef holder;
    // A missing variable counts as an empty dictionary here too, and a successful unset then
    // creates it through WriteBack.
    Qor_Obj *dictPtr = ReadOrNew(interp, objv[1], holder);
    if (!holder) {
	dictPtr = Modifiable(dictPtr, holder);
    }
    // Here the words after the variable name are keys throughout, hence objc - 2. The last one
    // names the entry to remove and those before it the path.
    if (Qor_DictObjRemoveKeyList(interp, dictPtr, objc - 2,
	    objv + 2) != QOR_OK) {
	return QOR_ERROR;
    }
    return WriteBack(interp, objv[1], dictPtr);
}

namespace {

/*
 * The start shared by incr, lappend and append: the variable's dictionary
 * (a new one when missing, a text-less copy when shared) and the key's
 * current value, none when missing.
 */
int
ReadForKeyUpdate(Qor_Interp *interp, Qor_Obj *varName, Qor_Obj *keyPtr,
	ObjRef &holder, Qor_Obj **dictPtrPtr, Qor_Obj **valuePtrPtr)
{
    Qor_Obj *dictPtr = ReadOrNew(interp, varName, holder);
    // The lookup comes before the copy, yet valuePtr stays usable: the copy has the same entries,
    // so both dictionaries now hold the value. It therefore counts as shared, and the callers copy
    // it before changing it.
    if (Qor_DictObjGet(interp, dictPtr, keyPtr, valuePtrPtr) != QOR_OK) {
	return QOR_ERROR;
    }
    if (Qor_IsShared(dictPtr)) {
	// The caller is about to change an entry, which would make the text form wrong anyway, so the
	// copy is made without it.
	holder = ObjRef(QorDictDupNoString(dictPtr));
	dictPtr = holder.get();
    }
    *dictPtrPtr = dictPtr;
    return QOR_OK;
}

/*
 * Integer addition in place, as incr does it: machine words while the sum
 * fits, big integers beyond.
 */
int
IncrInPlace(Qor_Interp *interp, Qor_Obj *valuePtr, Qor_Obj *incrPtr)
{
    Qor_WideInt current, increment, sum;
    // Both numbers must fit a wide integer, and so must their sum. With 64 bits,
    // 9223372036854775807 plus 1 overflows and takes the path below. The reads pass no
    // interpreter, because a failure here only means trying big integers.
    if (Qor_GetWideIntFromObj(nullptr, incrPtr, &increment) == QOR_OK
	    && Qor_GetWideIntFromObj(nullptr, valuePtr, &current) == QOR_OK
	    && !__builtin_add_overflow(current, increment, &sum)) {
	Qor_SetWideIntObj(valuePtr, sum);
	return QOR_OK;
    }
    mp_int a, b;
    // The increment is read before the value, so when neither is an integer the message is about
    // the increment. These reads do get the interpreter, as a failure now is a real error.
    if (Qor_GetBignumFromObj(interp, incrPtr, &b) != QOR_OK) {
	return QOR_ERROR;
    }
    if (Qor_GetBignumFromObj(interp, valuePtr, &a) != QOR_OK) {
	mp_clear(&b);
	return QOR_ERROR;
    }
    // The sum goes into a, so b is done with whether the addition worked or not.
    mp_err err = mp_add(&a, &b, &a);
    mp_clear(&b);
    if (err != MP_OKAY) {
	mp_clear(&a);
	Qor_Panic("unable to add big integers");
    }
    Qor_SetBignumObj(valuePtr, &a);
    return QOR_OK;
}

/* The key's value made unshared, put back first when it had to be copied. */
Qor_Obj *
UnsharedValue(Qor_Obj *dictPtr, Qor_Obj *keyPtr, Qor_Obj *valuePtr)
{
    // An unshared value is changed in place, where the dictionary already points at it, so no put
    // happens. The dictionary's text form then goes stale unnoticed, which is why the caller has
    // to discard it.
    if (Qor_IsShared(valuePtr)) {
	valuePtr = Qor_DuplicateObj(valuePtr);
	(void) Qor_DictObjPut(nullptr, dictPtr, keyPtr, valuePtr);
    }
    return valuePtr;
}

}  // namespace

int
Qor_DictIncrObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3 && objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "varName key ?increment?");
	return QOR_ERROR;
    }
    ObjRef holder;
    Qor_Obj *dictPtr, *valuePtr;
    if (ReadForKeyUpdate(interp, objv[1], objv[2], holder, &dictPtr,
	    &valuePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    // An existing value is raised in place, by 1 when no increment is given. A missing key counts
    // as zero, so it just gets the increment, or 1.
    if (valuePtr != nullptr) {
	valuePtr = UnsharedValue(dictPtr, objv[2], valuePtr);
	// The reference lets a newly made 1 and a caller's word be treated alike: the new one is freed
	// at the end of the block, the other just loses the extra reference.
	ObjRef incrRef(objc == 4 ? objv[3] : Qor_NewIntObj(1));
	if (IncrInPlace(interp, valuePtr, incrRef.get()) != QOR_OK) {
	    return QOR_ERROR;
	}
    } else if (objc == 4) {
	// The increment is read only to check it. Without this, a word that is no integer would be
	// stored as the value of a missing key. The word itself is stored, not the number read.
	mp_int check;
	if (Qor_GetBignumFromObj(interp, objv[3], &check) != QOR_OK) {
	    Qor_AddErrorInfo(interp, "\n    (reading increment)");
	    return QOR_ERROR;
	}
	mp_clear(&check);
	(void) Qor_DictObjPut(nullptr, dictPtr, objv[2], objv[3]);
    } else {
	(void) Qor_DictObjPut(nullptr, dictPtr, objv[2], Qor_NewIntObj(1));
    }
    // The value may have been changed in place without a put, so the dictionary's text could still
    // show the old number.
    Qor_InvalidateStringRep(dictPtr);
    return WriteBack(interp, objv[1], dictPtr);
}

int
Qor_DictLappendObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "varName key ?value ...?");
	return QOR_ERROR;
    }
    ObjRef holder;
    Qor_Obj *dictPtr, *valuePtr;
    if (ReadForKeyUpdate(interp, objv[1], objv[2], holder, &dictPtr,
	    &valuePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    // A missing key gets a new list of the given words, which is an empty list when there are none
    // (objc 3).
    if (valuePtr == nullptr) {
	(void) Qor_DictObjPut(nullptr, dictPtr, objv[2],
		Qor_NewListObj(objc - 3, objv + 3));
    } else {
	/* A copy that turns out not to be a list goes with copyRef. */
	ObjRef copyRef;
	if (Qor_IsShared(valuePtr)) {
	    copyRef = ObjRef(Qor_DuplicateObj(valuePtr));
	    valuePtr = copyRef.get();
	}
	int length;
	// The length serves twice: getting it checks that the value is a list, even with nothing to
	// add, and it is the place to insert. Replacing 0 elements at index 2 of a two-element list
	// appends to it.
	if (Qor_ListObjLength(interp, valuePtr, &length) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (objc > 3 && Qor_ListObjReplace(interp, valuePtr, length, 0,
		objc - 3, objv + 3) != QOR_OK) {
	    return QOR_ERROR;
	}
	(void) Qor_DictObjPut(nullptr, dictPtr, objv[2], valuePtr);
    }
    // An unshared list was extended in place, so text made from its earlier contents must go
    // before the dictionary is written back.
    Qor_InvalidateStringRep(dictPtr);
    return WriteBack(interp, objv[1], dictPtr);
}

int
Qor_DictAppendObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "varName key ?value ...?");
	return QOR_ERROR;
    }
    ObjRef holder;
    Qor_Obj *dictPtr, *valuePtr;
    if (ReadForKeyUpdate(interp, objv[1], objv[2], holder, &dictPtr,
	    &valuePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    ObjRef copyRef;
    // copyRef keeps a new or copied value alive until the put below gives it a second holder. An
    // unshared value is extended where it is. With no words to append, a missing key still gets an
    // entry with an empty string.
    if (valuePtr == nullptr || Qor_IsShared(valuePtr)) {
	copyRef = ObjRef(valuePtr == nullptr ? Qor_NewObj()
		: Qor_DuplicateObj(valuePtr));
	valuePtr = copyRef.get();
    }
    for (int i = 3; i < objc; i++) {
	Qor_AppendObjToObj(valuePtr, objv[i]);
    }
    (void) Qor_DictObjPut(nullptr, dictPtr, objv[2], valuePtr);
    Qor_InvalidateStringRep(dictPtr);
    return WriteBack(interp, objv[1], dictPtr);
}

/* ---------------------------------------------------------------------
 * Iterating subcommands: for and map run their body through the
 * non-recursive evaluator, one callback per entry.
 */

namespace {

// The state of one running loop. It is allocated because the function that starts the loop returns
// before the loop ends, and it travels between steps as data[0] of the callback. It owns a
// reference to each value it names.
struct DictLoop {
    Qor_DictSearch search;
    Qor_Obj *dictPtr;		/* held: keeps it shared while the body runs */
    Qor_Obj *keyVar;
    Qor_Obj *valueVar;
    Qor_Obj *script;
    Qor_Obj *accumPtr;		/* map: the dictionary being built */
    int isMap;
};

// The one way to end a loop once its references are taken. The search ends first, while the
// dictionary is still held. A result wanted from accumPtr must be handed to the interpreter before
// this call, which may free it.
void
FreeLoop(DictLoop *loopPtr)
{
    Qor_DictObjDone(&loopPtr->search);
    Qor_DecrRefCount(loopPtr->dictPtr);
    Qor_DecrRefCount(loopPtr->keyVar);
    Qor_DecrRefCount(loopPtr->valueVar);
    Qor_DecrRefCount(loopPtr->script);
    if (loopPtr->accumPtr != nullptr) {
	Qor_DecrRefCount(loopPtr->accumPtr);
    }
    Qor_Free(loopPtr);
}

int DictLoopStep(ClientData data[], Qor_Interp *interp, int result);

/* Runs the body for the current entry, continuing in DictLoopStep. */
int
RunLoopBody(Qor_Interp *interp, DictLoop *loopPtr)
{
    // The callback is added before the body is evaluated, so it runs after the body and receives
    // its return code. The 3 passed below is the index of the script among the command's words.
    Qor_NRAddCallback(interp, DictLoopStep, loopPtr, nullptr, nullptr,
	    nullptr);
    return QorNREvalObjEx(interp, loopPtr->script, 0, I(interp)->cmdFramePtr,
	    3);
}

// Runs after each body. It first acts on the body's return code, and unless that ends the loop,
// moves to the next entry and queues the body again. Each path that does not queue the body frees
// the loop.
int
DictLoopStep(ClientData data[], Qor_Interp *interp, int result)
{
    DictLoop *loopPtr = static_cast<DictLoop *>(data[0]);
    switch (result) {
    case QOR_OK:
	if (loopPtr->isMap) {
	    // The key is read back from its variable, not from the search, so a body can store its
	    // result under another key by changing that variable. A body that unset it ends the loop
	    // with an error.
	    Qor_Obj *keyPtr = Qor_ObjGetVar2(interp, loopPtr->keyVar, nullptr,
		    QOR_LEAVE_ERR_MSG);
	    if (keyPtr == nullptr) {
		FreeLoop(loopPtr);
		return QOR_ERROR;
	    }
	    (void) Qor_DictObjPut(nullptr, loopPtr->accumPtr, keyPtr,
		    Qor_GetObjResult(interp));
	}
	break;
    // With map, continue leaves the current entry out of the new dictionary, since the put above
    // is skipped.
    case QOR_CONTINUE:
	break;
    // Break ends the loop normally but with an empty result. With map, the entries gathered so far
    // are dropped as well.
    case QOR_BREAK:
	Qor_ResetResult(interp);
	FreeLoop(loopPtr);
	return QOR_OK;
    case QOR_ERROR:
	AddBodyLine(interp, loopPtr->isMap ? "\"dict map\" body"
		: "\"dict for\" body");
	FreeLoop(loopPtr);
	return QOR_ERROR;
    // Other codes, such as a return from the body, are passed on with the result left as it is.
    default:
	FreeLoop(loopPtr);
	return result;
    }

    Qor_Obj *keyPtr, *valuePtr;
    int done;
    // The search is kept in loopPtr across bodies, and the loop's reference to the dictionary
    // keeps a body from changing it in place.
    Qor_DictObjNext(&loopPtr->search, &keyPtr, &valuePtr, &done);
    if (done) {
	if (loopPtr->isMap) {
	    // accumPtr must become the result before FreeLoop drops the loop's reference, which may be
	    // the last.
	    Qor_SetObjResult(interp, loopPtr->accumPtr);
	} else {
	    Qor_ResetResult(interp);
	}
	FreeLoop(loopPtr);
	return QOR_OK;
    }
    if (SetLoopVars(interp, loopPtr->keyVar, loopPtr->valueVar, keyPtr,
	    valuePtr) != QOR_OK) {
	FreeLoop(loopPtr);
	return QOR_ERROR;
    }
    return RunLoopBody(interp, loopPtr);
}

int
StartDictLoop(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int isMap)
{
    if (objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "{keyVar valueVar} dictionary script");
	return QOR_ERROR;
    }
    Qor_Obj **namev;
    if (NeedTwoNames(interp, objv[1], &namev) != QOR_OK) {
	return QOR_ERROR;
    }
    DictLoop *loopPtr = static_cast<DictLoop *>(Qor_Alloc(sizeof(DictLoop)));
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    if (Qor_DictObjFirst(interp, objv[2], &loopPtr->search, &keyPtr,
	    &valuePtr, &done) != QOR_OK) {
	Qor_Free(loopPtr);
	return QOR_ERROR;
    }
    // An empty dictionary never runs the body and gives an empty result for both commands. No
    // references have been taken yet, so the record is freed directly and not through FreeLoop.
    if (done) {
	Qor_Free(loopPtr);
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    loopPtr->dictPtr = objv[2];
    loopPtr->keyVar = namev[0];
    loopPtr->valueVar = namev[1];
    loopPtr->script = objv[3];
    // The loop goes on after this function has returned, so it cannot rely on the caller's words
    // staying alive.
    for (Qor_Obj *o : {loopPtr->dictPtr, loopPtr->keyVar, loopPtr->valueVar,
	    loopPtr->script}) {
	Qor_IncrRefCount(o);
    }
    loopPtr->isMap = isMap;
    // Set before the first call that can lead to FreeLoop, which tests accumPtr to see whether
    // there is a dictionary to release.
    loopPtr->accumPtr = nullptr;
    if (isMap) {
	loopPtr->accumPtr = Qor_NewDictObj();
	Qor_IncrRefCount(loopPtr->accumPtr);
    }
    if (SetLoopVars(interp, loopPtr->keyVar, loopPtr->valueVar, keyPtr,
	    valuePtr) != QOR_OK) {
	FreeLoop(loopPtr);
	return QOR_ERROR;
    }
    return RunLoopBody(interp, loopPtr);
}

}  // namespace

int
QorNRDictForObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return StartDictLoop(interp, objc, objv, 0);
}

int
QorNRDictMapObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return StartDictLoop(interp, objc, objv, 1);
}

// The direct form runs the NR form to its end before returning, for callers that are not
// themselves part of the non-recursive evaluator. map, update and with are wrapped the same way.
int
Qor_DictForObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRDictForObjCmd, clientData, objc,
	    objv);
}

int
Qor_DictMapObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRDictMapObjCmd, clientData, objc,
	    objv);
}

/* ---------------------------------------------------------------------
 * filter.
 */

namespace {

// One matching pattern is enough. With no patterns the answer is false, so a values filter without
// patterns gives an empty dictionary.
bool
MatchesAny(Qor_Obj *itemPtr, int patc, Qor_Obj *const patv[])
{
    const char *s = Qor_GetString(itemPtr);
    for (int i = 0; i < patc; i++) {
	if (Qor_StringMatch(s, Qor_GetString(patv[i]))) {
	    return true;
	}
    }
    return false;
}

int
FilterByPattern(Qor_Interp *interp, Qor_Obj *dictObj, int patc,
	Qor_Obj *const patv[], bool onKeys)
{
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    if (Qor_DictObjFirst(interp, dictObj, &search, &keyPtr, &valuePtr,
	    &done) != QOR_OK) {
	return QOR_ERROR;
    }
    ObjRef resultPtr(Qor_NewDictObj());
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	if (MatchesAny(onKeys ? keyPtr : valuePtr, patc, patv)) {
	    (void) Qor_DictObjPut(nullptr, resultPtr.get(), keyPtr, valuePtr);
	}
    }
    Qor_SetObjResult(interp, resultPtr.get());
    return QOR_OK;
}

int
FilterByScript(Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 5) {
	Qor_WrongNumArgs(interp, 1, objv,
		"dictionary script {keyVar valueVar} filterScript");
	return QOR_ERROR;
    }
    Qor_Obj **namev;
    if (NeedTwoNames(interp, objv[3], &namev) != QOR_OK) {
	return QOR_ERROR;
    }
    // The variable names are held from here on, since evaluating the script may change the list
    // they came from or the dictionary.
    ObjRef dictRef(objv[1]), keyVar(namev[0]), valueVar(namev[1]),
	    script(objv[4]);
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    if (Qor_DictObjFirst(interp, objv[1], &search, &keyPtr, &valuePtr,
	    &done) != QOR_OK) {
	return QOR_ERROR;
    }
    /* Ends the search on every way out. */
    struct SearchGuard {
	Qor_DictSearch *s;
	~SearchGuard() { Qor_DictObjDone(s); }
    } guard{&search};
    // Declared after the guard and so released before it. The search in turn ends before dictRef
    // lets go of the dictionary.
    ObjRef resultPtr(Qor_NewDictObj());
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	// Traces and the script run while this entry is in use, so its key and value are held until
	// the put below is done.
	ObjRef holdKey(keyPtr), holdValue(valuePtr);
	// Flags of 0 suppress the usual message, and the command's own text naming the variable is set
	// instead.
	if (Qor_ObjSetVar2(interp, keyVar.get(), nullptr, keyPtr, 0) == nullptr) {
	    Qor_ResetResult(interp);
	    return QorErrorf(interp, nullptr, "couldn't set key variable: \"%s\"",
		    Qor_GetString(keyVar.get()));
	}
	if (Qor_ObjSetVar2(interp, valueVar.get(), nullptr, valuePtr,
		0) == nullptr) {
	    Qor_ResetResult(interp);
	    return QorErrorf(interp, nullptr,
		    "couldn't set value variable: \"%s\"",
		    Qor_GetString(valueVar.get()));
	}
	int code = Qor_EvalObjEx(interp, script.get(), 0);
	switch (code) {
	case QOR_OK: {
	    // The script's result is held and then cleared from the interpreter, so the result is
	    // empty for the next evaluation or for the message about a value that is no boolean.
	    ObjRef boolObj(Qor_GetObjResult(interp));
	    Qor_ResetResult(interp);
	    int satisfied;
	    if (Qor_GetBooleanFromObj(interp, boolObj.get(), &satisfied)
		    != QOR_OK) {
		return QOR_ERROR;
	    }
	    if (satisfied) {
		(void) Qor_DictObjPut(nullptr, resultPtr.get(), keyPtr,
			valuePtr);
	    }
	    break;
	}
	// Unlike in map, break keeps the entries accepted so far and returns them.
	case QOR_BREAK:
	    Qor_ResetResult(interp);
	    Qor_SetObjResult(interp, resultPtr.get());
	    return QOR_OK;
	case QOR_CONTINUE:
	    Qor_ResetResult(interp);
	    break;
	case QOR_ERROR:
	    AddBodyLine(interp, "\"dict filter\" script");
	    return QOR_ERROR;
	default:
	    return code;
	}
    }
    Qor_SetObjResult(interp, resultPtr.get());
    return QOR_OK;
}

}  // namespace

int
Qor_DictFilterObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const filters[] = {"key", "script", "value", nullptr};
    // The order must match the names in filters, because the index found there is compared with
    // these constants.
    enum { FILTER_KEYS, FILTER_SCRIPT, FILTER_VALUES };
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "dictionary filterType ?arg ...?");
	return QOR_ERROR;
    }
    int index;
    if (Qor_GetIndexFromObj(interp, objv[2], filters, "filterType", 0,
	    &index) != QOR_OK) {
	return QOR_ERROR;
    }
    switch (index) {
    case FILTER_KEYS:
	// No pattern can match, so the result is empty. This returns without looking at the
	// dictionary.
	if (objc == 3) {
	    return QOR_OK;
	}
	// A single plain key is looked up directly. With several patterns, or one holding glob
	// characters, the entries have to be scanned.
	if (objc == 4 && !HasGlobChars(Qor_GetString(objv[3]))) {
	    Qor_Obj *valuePtr;
	    if (Qor_DictObjGet(interp, objv[1], objv[3], &valuePtr) != QOR_OK) {
		return QOR_ERROR;
	    }
	    ObjRef resultPtr(Qor_NewDictObj());
	    if (valuePtr != nullptr) {
		(void) Qor_DictObjPut(nullptr, resultPtr.get(), objv[3],
			valuePtr);
	    }
	    Qor_SetObjResult(interp, resultPtr.get());
	    return QOR_OK;
	}
	return FilterByPattern(interp, objv[1], objc - 3, objv + 3, true);
    case FILTER_VALUES:
	return FilterByPattern(interp, objv[1], objc - 3, objv + 3, false);
    default:
	return FilterByScript(interp, objc, objv);
    }
}

/* ---------------------------------------------------------------------
 * update and with: variables stand for entries while the body runs, and
 * are folded back afterwards.
 */

namespace {

/* Takes over the reference a callback's data word carries (if any). */
ObjRef
Adopt(ClientData data)
{
    // ObjRef adds its own reference before the one carried by the callback is dropped. The other
    // way round, the count could reach zero and free the value first. A null word gives an empty
    // ObjRef.
    ObjRef ref(static_cast<Qor_Obj *>(data));
    if (ref) {
	Qor_DecrRefCount(ref.get());
    }
    return ref;
}

// Runs after the body of dict update, however it ended, and carries the variables back into the
// dictionary. The body's result and code are saved first and restored at the end, unless the write
// back itself fails.
int
FinishDictUpdate(ClientData data[], Qor_Interp *interp, int result)
{
    ObjRef varName = Adopt(data[0]);
    ObjRef argsPtr = Adopt(data[1]);

    if (result == QOR_ERROR) {
	Qor_AddErrorInfo(interp, "\n    (body of \"dict update\")");
    }
    // The variable is read afresh, since the body may have changed it. If the body unset it, there
    // is nothing to update and the body's outcome stands.
    Qor_Obj *dictPtr = Qor_ObjGetVar2(interp, varName.get(), nullptr, 0);
    if (dictPtr == nullptr) {
	return result;
    }
    Qor_InterpState state = Qor_SaveInterpState(interp, result);
    int size;
    // The body may have stored something that is no dictionary. That error replaces the body's
    // outcome, so the saved state is discarded, not restored.
    if (Qor_DictObjSize(interp, dictPtr, &size) != QOR_OK) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    ObjRef copy;
    dictPtr = Modifiable(dictPtr, copy);
    int objc;
    Qor_Obj **objv;
    Qor_ListObjGetElements(nullptr, argsPtr.get(), &objc, &objv);
    // The list holds key and variable name in turn. An unset variable removes its key, which is
    // how a body deletes an entry. If a variable holds the dictionary itself, as when it is the
    // dictionary variable, a copy is stored so that the dictionary does not contain itself.
    for (int i = 0; i < objc; i += 2) {
	Qor_Obj *valuePtr = Qor_ObjGetVar2(interp, objv[i + 1], nullptr, 0);
	if (valuePtr == nullptr) {
	    (void) Qor_DictObjRemove(nullptr, dictPtr, objv[i]);
	} else if (valuePtr == dictPtr) {
	    (void) Qor_DictObjPut(nullptr, dictPtr, objv[i],
		    Qor_DuplicateObj(valuePtr));
	} else {
	    (void) Qor_DictObjPut(nullptr, dictPtr, objv[i], valuePtr);
	}
    }
    if (Qor_ObjSetVar2(interp, varName.get(), nullptr, dictPtr,
	    QOR_LEAVE_ERR_MSG) == nullptr) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    return Qor_RestoreInterpState(interp, state);
}

}  // namespace

int
QorNRDictUpdateObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // The shortest form has 5 words: command, variable, one key, its variable and the script. Each
    // further pair adds two, so the count stays odd.
    if (objc < 5 || !(objc & 1)) {
	Qor_WrongNumArgs(interp, 1, objv,
		"varName key varName ?key varName ...? script");
	return QOR_ERROR;
    }
    Qor_Obj *dictPtr = Qor_ObjGetVar2(interp, objv[1], nullptr,
	    QOR_LEAVE_ERR_MSG);
    if (dictPtr == nullptr) {
	return QOR_ERROR;
    }
    /* Traces on the entry variables must not free it under us. */
    ObjRef hold(dictPtr);
    int size;
    if (Qor_DictObjSize(interp, dictPtr, &size) != QOR_OK) {
	return QOR_ERROR;
    }
    // Pairs start at objv[2] and stop before the script. With two pairs objc is 7, so i takes 2
    // and 4, and objv[6] is left as the body.
    for (int i = 2; i + 1 < objc - 1; i += 2) {
	Qor_Obj *valuePtr;
	if (Qor_DictObjGet(interp, dictPtr, objv[i], &valuePtr) != QOR_OK) {
	    return QOR_ERROR;
	}
	// A missing key leaves its variable unset, not empty, so that afterwards a variable the body
	// did not set still means no entry.
	if (valuePtr == nullptr) {
	    (void) QorObjUnsetVar2(interp, objv[i + 1], nullptr, 0);
	} else if (Qor_ObjSetVar2(interp, objv[i + 1], nullptr, valuePtr,
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    return QOR_ERROR;
	}
    }
    // These objc - 3 words are the pairs without the script. This list and the variable name each
    // get a reference that travels with the callback, and Adopt takes it over there.
    Qor_Obj *argsPtr = Qor_NewListObj(objc - 3, objv + 2);
    Qor_IncrRefCount(argsPtr);
    Qor_IncrRefCount(objv[1]);
    Qor_NRAddCallback(interp, FinishDictUpdate, objv[1], argsPtr, nullptr,
	    nullptr);
    return QorNREvalObjEx(interp, objv[objc - 1], 0, I(interp)->cmdFramePtr,
	    objc - 1);
}

int
Qor_DictUpdateObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRDictUpdateObjCmd, clientData, objc,
	    objv);
}

Qor_Obj *
QorDictWithInit(Qor_Interp *interp, Qor_Obj *dictPtr, int pathc,
	Qor_Obj *const pathv[])
{
    // With a path, the variables are made from the inner dictionary it leads to. Without one,
    // dictPtr itself is used.
    if (pathc > 0) {
	dictPtr = QorTraceDictPath(interp, dictPtr, pathc, pathv,
		DICT_PATH_READ);
	if (dictPtr == nullptr) {
	    return nullptr;
	}
    }
    /* Held, so traces on the new variables change a copy, not this. */
    ObjRef hold(dictPtr);
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    if (Qor_DictObjFirst(interp, dictPtr, &search, &keyPtr, &valuePtr,
	    &done) != QOR_OK) {
	return nullptr;
    }
    Qor_Obj *keysPtr = Qor_NewListObj(0, nullptr);
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	// The list records which variables to read back later. Entries that the body adds under other
	// names are not folded in, since only these keys are visited.
	Qor_ListObjAppendElement(nullptr, keysPtr, keyPtr);
	if (Qor_ObjSetVar2(interp, keyPtr, nullptr, valuePtr,
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    // Leaving early must end the search by hand, because an unfinished iteration keeps a count
	    // on the dictionary's record. The key list has no holder yet and is dropped too.
	    Qor_DictObjDone(&search);
	    DropNew(keysPtr);
	    return nullptr;
	}
    }
    // The list is returned without a reference. The caller has to take one to keep it.
    return keysPtr;
}

int
QorDictWithFinish(Qor_Interp *interp, Var *varPtr, Var *arrayPtr,
	Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int index, int pathc,
	Qor_Obj *const pathv[], Qor_Obj *keysPtr)
{
    Qor_Obj *dictPtr = QorPtrGetVar(interp, varPtr, arrayPtr, part1Ptr,
	    part2Ptr, QOR_LEAVE_ERR_MSG, index);
    // A dictionary variable that the body removed is no failure: there is just nothing to fold
    // back.
    if (dictPtr == nullptr) {
	return QOR_OK;
    }
    int size;
    if (Qor_DictObjSize(interp, dictPtr, &size) != QOR_OK) {
	return QOR_ERROR;
    }
    ObjRef copy;
    dictPtr = Modifiable(dictPtr, copy);
    Qor_Obj *leafPtr = dictPtr;
    if (pathc > 0) {
	// The update flag prepares the dictionaries along the path for change, and the exists flag
	// makes a missing key give the marker and not an error. A body that removed the inner
	// dictionary therefore ends quietly here.
	leafPtr = QorTraceDictPath(interp, dictPtr, pathc, pathv,
		DICT_PATH_UPDATE | DICT_PATH_EXISTS);
	if (leafPtr == nullptr) {
	    return QOR_ERROR;
	}
	if (leafPtr == DICT_PATH_NOT_EXIST) {
	    return QOR_OK;
	}
    }
    int keyc;
    Qor_Obj **keyv;
    if (Qor_ListObjGetElements(interp, keysPtr, &keyc, &keyv) != QOR_OK) {
	return QOR_ERROR;
    }
    for (int i = 0; i < keyc; i++) {
	// An unset variable removes its key from the leaf. If the variable holds the leaf itself, a
	// copy is stored in place of a reference to itself.
	Qor_Obj *valuePtr = Qor_ObjGetVar2(interp, keyv[i], nullptr, 0);
	if (valuePtr == nullptr) {
	    (void) Qor_DictObjRemove(nullptr, leafPtr, keyv[i]);
	} else if (valuePtr == leafPtr) {
	    (void) Qor_DictObjPut(nullptr, leafPtr, keyv[i],
		    Qor_DuplicateObj(valuePtr));
	} else {
	    (void) Qor_DictObjPut(nullptr, leafPtr, keyv[i], valuePtr);
	}
    }
    // Changing the leaf does not touch the dictionaries around it, whose text would still show the
    // old entries. This must come before the outer dictionary is stored.
    if (pathc > 0) {
	QorInvalidateDictChain(leafPtr);
    }
    // The outermost dictionary is stored, not the leaf, which it already contains.
    if (QorPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, dictPtr,
	    QOR_LEAVE_ERR_MSG, index) == nullptr) {
	return QOR_ERROR;
    }
    return QOR_OK;
}

namespace {

// Runs after the body of dict with and leaves the folding back to QorDictWithFinish. As with
// update, the body's outcome is kept, unless folding back fails and its error takes over.
int
FinishDictWith(ClientData data[], Qor_Interp *interp, int result)
{
    ObjRef varName = Adopt(data[0]);
    ObjRef keysPtr = Adopt(data[1]);
    ObjRef pathPtr = Adopt(data[2]);

    if (result == QOR_ERROR) {
	Qor_AddErrorInfo(interp, "\n    (body of \"dict with\")");
    }
    Qor_InterpState state = Qor_SaveInterpState(interp, result);
    int pathc = 0;
    Qor_Obj **pathv = nullptr;
    // Without a path the third data word is null, so pathc stays 0 and the outer dictionary is
    // updated.
    if (pathPtr) {
	Qor_ListObjGetElements(nullptr, pathPtr.get(), &pathc, &pathv);
    }
    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, varName.get(), nullptr,
	    QOR_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr || QorDictWithFinish(interp, varPtr, arrayPtr,
	    varName.get(), nullptr, -1, pathc, pathv, keysPtr.get()) != QOR_OK) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    return Qor_RestoreInterpState(interp, state);
}

}  // namespace

int
QorNRDictWithObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "dictVar ?key ...? script");
	return QOR_ERROR;
    }
    Qor_Obj *dictPtr = Qor_ObjGetVar2(interp, objv[1], nullptr,
	    QOR_LEAVE_ERR_MSG);
    if (dictPtr == nullptr) {
	return QOR_ERROR;
    }
    // The keys lie between the variable name and the script. For d a b script, objc is 5, so the
    // path is the two words from objv[2]. With objc 3 the path is empty.
    Qor_Obj *keysPtr = QorDictWithInit(interp, dictPtr, objc - 3, objv + 2);
    if (keysPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_Obj *pathPtr = nullptr;
    if (objc > 3) {
	pathPtr = Qor_NewListObj(objc - 3, objv + 2);
	Qor_IncrRefCount(pathPtr);
    }
    // These references belong to the callback, and Adopt takes them over there. They are taken
    // after the last early return, so a failure above has none of them to release.
    Qor_IncrRefCount(keysPtr);
    Qor_IncrRefCount(objv[1]);
    Qor_NRAddCallback(interp, FinishDictWith, objv[1], keysPtr, pathPtr,
	    nullptr);
    return QorNREvalObjEx(interp, objv[objc - 1], 0, I(interp)->cmdFramePtr,
	    objc - 1);
}

int
Qor_DictWithObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRDictWithObjCmd, clientData, objc,
	    objv);
}

namespace {

/* The implementation commands of the ensemble, in subcommand order. */
const EnsembleMapEntry dictImplMap[] = {
    {"append",	Qor_DictAppendObjCmd,	QorCompileDictAppendCmd, nullptr, nullptr, 0},
    {"create",	Qor_DictCreateObjCmd,	QorCompileDictCreateCmd, nullptr, nullptr, 0},
    {"exists",	Qor_DictExistsObjCmd,	QorCompileDictExistsCmd, nullptr, nullptr, 0},
    {"filter",	Qor_DictFilterObjCmd,	nullptr, nullptr, nullptr, 0},
    {"for",	Qor_DictForObjCmd,	QorCompileDictForCmd, QorNRDictForObjCmd, nullptr, 0},
    {"get",	Qor_DictGetObjCmd,	QorCompileDictGetCmd, nullptr, nullptr, 0},
    {"incr",	Qor_DictIncrObjCmd,	QorCompileDictIncrCmd, nullptr, nullptr, 0},
    {"info",	Qor_DictInfoObjCmd,	nullptr, nullptr, nullptr, 0},
    {"keys",	Qor_DictKeysObjCmd,	nullptr, nullptr, nullptr, 0},
    {"lappend",	Qor_DictLappendObjCmd,	QorCompileDictLappendCmd, nullptr, nullptr, 0},
    {"map",	Qor_DictMapObjCmd,	QorCompileDictMapCmd, QorNRDictMapObjCmd, nullptr, 0},
    {"merge",	Qor_DictMergeObjCmd,	QorCompileDictMergeCmd, nullptr, nullptr, 0},
    {"remove",	Qor_DictRemoveObjCmd,	nullptr, nullptr, nullptr, 0},
    {"replace",	Qor_DictReplaceObjCmd,	nullptr, nullptr, nullptr, 0},
    {"set",	Qor_DictSetObjCmd,	QorCompileDictSetCmd, nullptr, nullptr, 0},
    {"size",	Qor_DictSizeObjCmd,	nullptr, nullptr, nullptr, 0},
    {"unset",	Qor_DictUnsetObjCmd,	QorCompileDictUnsetCmd, nullptr, nullptr, 0},
    {"update",	Qor_DictUpdateObjCmd,	QorCompileDictUpdateCmd, QorNRDictUpdateObjCmd, nullptr, 0},
    {"values",	Qor_DictValuesObjCmd,	nullptr, nullptr, nullptr, 0},
    {"with",	Qor_DictWithObjCmd,	QorCompileDictWithCmd, QorNRDictWithObjCmd, nullptr, 0},
    {nullptr,	nullptr,		nullptr, nullptr, nullptr, 0},
};

}  // namespace

// The ensemble is built from the table above, which ends at the row with a null name. A new
// subcommand needs a row there, with an NR form if it runs a body that way.
void
QorInitDictCmd(Qor_Interp *interp)
{
    (void) QorMakeEnsemble(interp, "dict", dictImplMap);
}
