/*
 * qorVarCmd.cc --
 *
 *	The variable commands: set, append, lappend, unset, upvar, global,
 *	variable and the array ensemble. The records, lookup and access
 *	they use live in qorVar.cc.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorCompEnsemble.h"
#include "qorRegexp.h"
#include "qorProc.h"

#include <cstdint>
#include <vector>

using namespace QorVarRec;

namespace {

// Reads, writes, links and removes script variables, both scalars and arrays. A command typically
// turns a name into a variable record, works on that record and leaves a value or a message in the
// interpreter result. Traces can run in the middle of this and change the variable, so several
// commands pin records with Retain, then Drop them and offer them to a cleanup call. The array
// subcommands locate the array and run its array traces before looking at elements, and a table of
// names and handlers joins them into one command. Running searches hang in a list per variable in
// the interpreter, found again through the handle text a script holds.
const char isArrayElement[] = "name refers to an element in an array";

/* The text after the last run of colons. */
const char *
TailOf(const char *name)
{
    const char *tail = name;
    // A single colon does not separate: "a::b:c" gives "b:c", and a name without "::" comes back
    // as the same pointer, which callers test for. A name ending in colons, such as "a::", gives
    // the empty text at its end.
    for (const char *p = name; *p != '\0'; p++) {
	if (p[0] == ':' && p[1] == ':') {
	    while (*p == ':') {
		p++;
	    }
	    tail = p;
	    if (*p == '\0') {
		break;
	    }
	}
    }
    return tail;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Commands.
 */

int
Qor_SetObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *valuePtr;
    if (objc == 2) {
	valuePtr = Qor_ObjGetVar2(interp, objv[1], nullptr, QOR_VAR_REPORT);
    } else if (objc == 3) {
	valuePtr = Qor_ObjSetVar2(interp, objv[1], nullptr, objv[2], QOR_VAR_REPORT);
    } else {
	Qor_WrongNumArgs(interp, 1, objv, "varName ?newValue?");
	return QOR_ERROR;
    }
    if (valuePtr == nullptr) {
	return QOR_ERROR;
    }
    // The result is the object that the read or write returned, not objv[2] itself.
    Qor_SetObjResult(interp, valuePtr);
    return QOR_OK;
}

// With a name alone this is a plain read, so a missing variable is an error. With values the
// variable is looked up once, created if need be, and each value is appended by its own write, so
// write traces can run once per value.
int
Qor_AppendObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "varName ?value ...?");
	return QOR_ERROR;
    }
    Qor_Obj *valuePtr;
    if (objc == 2) {
	valuePtr = Qor_ObjGetVar2(interp, objv[1], nullptr, QOR_VAR_REPORT);
	if (valuePtr == nullptr) {
	    return QOR_ERROR;
	}
    } else {
	Var *arrayPtr;
	Var *varPtr = QorObjLookupVarEx(interp, objv[1], nullptr, QOR_VAR_REPORT,
		"set", 1, 1, &arrayPtr);
	if (varPtr == nullptr) {
	    return QOR_ERROR;
	}
	/* Pinned: a write trace may unset the variable between the values. */
	Retain(varPtr);
	valuePtr = nullptr;
	for (int i = 2; i < objc; i++) {
	    valuePtr = QorPtrSetVar(interp, varPtr, arrayPtr, objv[1], nullptr,
		    objv[i], QOR_VAR_APPEND | QOR_VAR_REPORT, -1);
	    if (valuePtr == nullptr || valuePtr == AsInterp(interp)->emptyObj) {
		break;
	    }
	}
	// The pin goes before the cleanup, which could otherwise not discard a record that a trace has
	// left undefined.
	Drop(varPtr);
	bool failed = valuePtr == nullptr || valuePtr == AsInterp(interp)->emptyObj;
	// Holds the value across the cleanup, which may release the record that was keeping it alive.
	ObjRef keep(failed ? nullptr : valuePtr);
	QorCleanupVar(varPtr, arrayPtr);
	if (failed) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, keep.get());
	return QOR_OK;
    }
    Qor_SetObjResult(interp, valuePtr);
    return QOR_OK;
}

// Appends all the values with one read and one write, unlike append, which writes once per value.
// The list is changed in place when nothing else shares it, and otherwise in a copy.
int
Qor_LappendObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "varName ?value ...?");
	return QOR_ERROR;
    }
    if (objc == 2) {
	// Read without reporting, because a missing variable is no error here: it is created with an
	// empty value. An existing value must still parse as a list, although nothing is added to it.
	Qor_Obj *valuePtr = Qor_ObjGetVar2(interp, objv[1], nullptr, 0);
	if (valuePtr == nullptr) {
	    valuePtr = Qor_ObjSetVar2(interp, objv[1], nullptr, Qor_NewObj(),
		    QOR_VAR_REPORT);
	    if (valuePtr == nullptr) {
		return QOR_ERROR;
	    }
	} else {
	    int length;
	    if (Qor_ListObjLength(interp, valuePtr, &length) != QOR_OK) {
		return QOR_ERROR;
	    }
	}
	Qor_SetObjResult(interp, valuePtr);
	return QOR_OK;
    }

    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, objv[1], nullptr, QOR_VAR_REPORT,
	    "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
	return QOR_ERROR;
    }
    /* One read and one write; the records stay put across read traces. */
    Retain(varPtr);
    if (arrayPtr != nullptr) {
	Retain(arrayPtr);
    }
    Qor_Obj *valuePtr = QorPtrGetVar(interp, varPtr, arrayPtr, objv[1], nullptr,
	    QOR_VAR_REPORT, -1);
    Drop(varPtr);
    if (arrayPtr != nullptr) {
	Drop(arrayPtr);
    }
    /* A new or copied value has no reference yet: freed if unused. */
    bool created = false;
    // No value counts as an empty list. A shared value is copied first, since changing it in place
    // would show through to its other holders.
    if (valuePtr == nullptr) {
	valuePtr = Qor_NewObj();
	created = true;
    } else if (Qor_IsShared(valuePtr)) {
	valuePtr = Qor_DuplicateObj(valuePtr);
	created = true;
    }
    int length;
    // Replacing zero elements at the index just past the end is an append. For "lappend v a b" on
    // a two-element list, objc is 4 and length is 2, so objc - 2 = 2 words go in at index 2 and
    // the list grows to 4.
    if (Qor_ListObjLength(interp, valuePtr, &length) != QOR_OK
	    || Qor_ListObjReplace(interp, valuePtr, length, 0, objc - 2,
		    objv + 2) != QOR_OK) {
	if (created) {
	    // Taking and giving back one reference frees an object whose count is still zero. A value
	    // owned by the variable must not go through this, hence the created flag.
	    Qor_IncrRefCount(valuePtr);
	    Qor_DecrRefCount(valuePtr);
	}
	// The lookup may have created the record just for this command, and without a value it should
	// not linger.
	if (IsUndefined(varPtr)) {
	    QorCleanupVar(varPtr, arrayPtr);
	}
	return QOR_ERROR;
    }
    /* The write stores it, or frees a value that was never stored. */
    Qor_Obj *resultPtr = QorPtrSetVar(interp, varPtr, arrayPtr, objv[1], nullptr,
	    valuePtr, QOR_VAR_REPORT, -1);
    if (resultPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}

// Options are recognised only at the front, so "unset -- -nocomplain" removes a variable of that
// name. Without -nocomplain the loop stops at the first failure, and variables already removed
// stay removed. With it, failures are passed over and the remaining names are still tried.
int
Qor_UnsetObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    int flags = QOR_VAR_REPORT;
    int i = 1;
    if (i < objc) {
	const char *first = Qor_GetString(objv[i]);
	if (std::strcmp(first, "-nocomplain") == 0) {
	    flags = 0;
	    i++;
	    if (i < objc && std::strcmp(Qor_GetString(objv[i]), "--") == 0) {
		i++;
	    }
	} else if (std::strcmp(first, "--") == 0) {
	    i++;
	}
    }
    for (; i < objc; i++) {
	if (QorObjUnsetVar2(interp, objv[i], nullptr, flags) != QOR_OK
		&& (flags & QOR_VAR_REPORT)) {
	    return QOR_ERROR;
	}
    }
    // Clears whatever the tolerated failures left in the result, so the command ends with an empty
    // one.
    if (!(flags & QOR_VAR_REPORT)) {
	Qor_ResetResult(interp);
    }
    return QOR_OK;
}

// Links each local name to a variable in another frame. Pairs are handled in order, so links made
// before a failing pair remain.
int
Qor_UpvarObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv,
		"?level? otherVar localVar ?otherVar localVar ...?");
	return QOR_ERROR;
    }
    CallFrame *framePtr = nullptr;
    int i = 1;
    // objc includes the command word, so its parity tells whether a level was given: "upvar a b"
    // has 3 words and uses the default level, while "upvar 1 a b" has 4 and takes the level from
    // objv[1].
    if (objc % 2 == 0) {
	/*
	 * The word count says the first word must be a level: a word that is
	 * no level at all is reported as itself, not as the default level.
	 */
	const char *word = Qor_GetString(objv[1]);
	bool levelLike = word[0] == '#' || (word[0] >= '0' && word[0] <= '9')
		|| objv[1]->typePtr == &qorIntType
		|| objv[1]->typePtr == &qorWideIntType;
	int r = levelLike ? QorObjGetFrame(interp, objv[1], &framePtr) : 0;
	// QorObjGetFrame has left its own message when it returns -1. Zero means that the word is not
	// a level, and the message for that is made here.
	if (r == -1) {
	    return QOR_ERROR;
	}
	if (r == 0) {
	    QorErrorf(interp, nullptr, "bad level \"%s\"", Qor_GetString(objv[1]));
	    Qor_SetErrorCode(interp, "QOR", "VALUE", "LEVEL",
		    static_cast<char *>(nullptr));
	    return QOR_ERROR;
	}
	i = 2;
    } else if (QorObjGetFrame(interp, nullptr, &framePtr) == -1) {
	return QOR_ERROR;
    }
    // The level word, when present, has been skipped, so an even number of words remains and no
    // name is left without its partner.
    for (; i + 1 < objc; i += 2) {
	if (QorObjMakeUpvar(interp, framePtr, objv[i], nullptr, 0, objv[i + 1], 0,
		-1) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// Links a local name to a global variable for each argument. Outside a procedure frame there are
// no locals to link, so the command does nothing and does not even look at its arguments.
int
Qor_GlobalObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (!QorIsProcFrame(AsInterp(interp)->varFrame)) {
	return QOR_OK;
    }
    for (int i = 1; i < objc; i++) {
	const char *name = Qor_GetString(objv[i]);
	const char *tail = TailOf(name);
	// The local name is the tail only: "global a::b" makes a local b. The original word is reused
	// when it has no qualifier, and the reference holds a newly made tail until the link exists.
	ObjRef tailPtr(tail == name ? objv[i] : Qor_NewStringObj(tail, -1));
	if (QorObjMakeUpvar(interp, nullptr, objv[i], nullptr, QOR_VAR_GLOBAL,
		tailPtr.get(), 0, -1) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// Takes names and values in turn, where the last value may be missing: "variable a 1 b" sets a to
// 1 and only declares b. Each name is resolved in the namespace, declared, written if it has a
// value and, inside a procedure, linked to a local of the same tail.
int
Qor_VariableObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    for (int i = 1; i < objc; i += 2) {
	Qor_Obj *varNamePtr = objv[i];
	Var *arrayPtr;
	Var *varPtr = QorObjLookupVarEx(interp, varNamePtr, nullptr,
		QOR_VAR_NAMESPACE | QOR_VAR_REPORT, "define", 1, 0, &arrayPtr);
	// This test comes before the null test because elements are not created by this lookup: a name
	// like a(x) can yield an array but no element, and it should get the message about array
	// elements.
	if (arrayPtr != nullptr) {
	    if (varPtr != nullptr) {
		QorCleanupVar(varPtr, arrayPtr);
	    }
	    QorObjVarErrMsg(interp, varNamePtr, nullptr, "define", isArrayElement, -1);
	    Qor_SetErrorCode(interp, "QOR", "UPVAR", "LOCAL_ELEMENT",
		    static_cast<char *>(nullptr));
	    return QOR_ERROR;
	}
	if (varPtr == nullptr) {
	    return QOR_ERROR;
	}
	// The declaration owns one reference, which keeps the record while it has no value. The flag
	// makes sure that repeating the command for the same variable does not add another.
	if (!(varPtr->flags & VF_NS_DECLARED)) {
	    varPtr->flags |= VF_NS_DECLARED;
	    Retain(varPtr);
	}
	if (i + 1 < objc && QorPtrSetVar(interp, varPtr, nullptr, varNamePtr,
		nullptr, objv[i + 1], QOR_VAR_NAMESPACE | QOR_VAR_REPORT,
		-1) == nullptr) {
	    return QOR_ERROR;
	}
	// At namespace level the name already reaches the variable, so only a procedure frame needs
	// the local link.
	if (QorIsProcFrame(AsInterp(interp)->varFrame)) {
	    const char *name = Qor_GetString(varNamePtr);
	    const char *tail = TailOf(name);
	    ObjRef tailPtr(tail == name ? varNamePtr : Qor_NewStringObj(tail, -1));
	    if (QorObjMakeUpvar(interp, nullptr, varNamePtr, nullptr,
		    QOR_VAR_NAMESPACE, tailPtr.get(), 0, -1) != QOR_OK) {
		return QOR_ERROR;
	    }
	}
    }
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * The array command.
 */

namespace {

/* Only a pattern with glob characters needs matching. */
inline bool
HasGlob(const char *pattern)
{
    // The backslash counts too, since an escaped character has to go through the matcher and
    // cannot be compared literally.
    return std::strpbrk(pattern, "*[?\\") != nullptr;
}

/*
 * Finds the array (no creation, no message) and runs its array traces.
 * *varPtrPtr is the variable or none; returns QOR_ERROR on a trace error.
 */
int
LocateArray(Qor_Interp *interp, Qor_Obj *namePtr, Var **varPtrPtr,
	bool *isArrayPtr)
{
    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, namePtr, nullptr, 0, "access", 0, 0,
	    &arrayPtr);
    // A variable that holds a scalar gets no array trace, but an undefined one does, which lets a
    // trace fill in the array on demand.
    if (varPtr != nullptr && (varPtr->flags & VF_TRACED_ARRAY)
	    && !IsDefinedScalar(varPtr)) {
	Retain(varPtr);
	int code = QorObjCallVarTraces(AsInterp(interp), arrayPtr, varPtr,
		namePtr, nullptr, QOR_VAR_TRACE_ARRAY | QOR_VAR_REPORT
		| QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE, 1, -1);
	Drop(varPtr);
	QorVarCleanupOne(varPtr);
	if (code != QOR_OK) {
	    return QOR_ERROR;
	}
	/* The traces may have replaced or removed the variable. */
	varPtr = QorObjLookupVarEx(interp, namePtr, nullptr, 0, "access", 0, 0,
		&arrayPtr);
    }
    *varPtrPtr = varPtr;
    *isArrayPtr = varPtr != nullptr && IsArray(varPtr)
	    && varPtr->value.arrayTable != nullptr;
    return QOR_OK;
}

// Leaves the message and error code and returns QOR_ERROR, so a caller can return the call itself.
int
NotArray(Qor_Interp *interp, Qor_Obj *namePtr)
{
    const char *name = Qor_GetString(namePtr);
    QorErrorf(interp, nullptr, "\"%s\" isn't an array", name);
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ARRAY", name,
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

// Turns a handle such as "s-1-arr" into the live search it names. The handle's cached form holds
// the search id, here 1, and the offset at which the variable name starts, here 4. Returns null
// with a message when the handle is malformed, belongs to another name or names no running search.
ArraySearch *
ParseSearchId(Qor_Interp *interp, Var *varPtr, Qor_Obj *varNamePtr,
	Qor_Obj *handlePtr)
{
    Interp *iPtr = AsInterp(interp);
    if (handlePtr->typePtr != &qorArraySearchType
	    && qorArraySearchType.setFromAnyProc(interp, handlePtr) != QOR_OK) {
	return nullptr;
    }
    const char *handle = Qor_GetString(handlePtr);
    int id = (int) (std::intptr_t) handlePtr->internalRep.twoPtrValue.ptr1;
    int offset = (int) (std::intptr_t) handlePtr->internalRep.twoPtrValue.ptr2;
    const char *varName = Qor_GetString(varNamePtr);
    // The names are compared as text, so a search started as "::a" is refused for "a" even if both
    // reach the same array.
    if (std::strcmp(handle + offset, varName) != 0) {
	QorErrorf(interp, nullptr, "search identifier \"%s\" isn't for variable \"%s\"",
		handle, varName);
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ARRAYSEARCH", handle,
		static_cast<char *>(nullptr));
	return nullptr;
    }
    // The flag is set while the variable has an entry in the search table, so variables without
    // searches skip the hash lookup.
    if (varPtr->flags & VF_SEARCHING) {
	Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->varSearches, varPtr);
	for (ArraySearch *searchPtr = hPtr ? static_cast<ArraySearch *>(
		Qor_GetHashValue(hPtr)) : nullptr; searchPtr != nullptr;
		searchPtr = searchPtr->nextSearch) {
	    if (searchPtr->id == id) {
		return searchPtr;
	    }
	}
    }
    QorErrorf(interp, nullptr, "couldn't find search \"%s\"", handle);
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ARRAYSEARCH", handle,
	    static_cast<char *>(nullptr));
    return nullptr;
}

/* Skips undefined elements; the entry to look at next, or none. */
Qor_HashEntry *
SkipUndefined(ArraySearch *searchPtr)
{
    // Moves only past undefined entries and leaves a defined one in place, so asking repeatedly
    // whether more remain does not use up an element.
    while (searchPtr->nextEntry != nullptr
	    && IsUndefined(&VarHashFromEntry(searchPtr->nextEntry)->var)) {
	searchPtr->nextEntry = Qor_NextHashEntry(&searchPtr->search);
    }
    return searchPtr->nextEntry;
}

/* Matching defined elements, with their records pinned. */
struct Match {
    // Own reference to the element name, so it outlives the table entry if a trace removes the
    // element.
    ObjRef name;
    Var *varPtr;
};

// The order must follow the modes table in ArrayNamesCmd, whose index is stored directly as the
// mode: "-exact" is 0, "-glob" 1 and "-regexp" 2.
enum MatchMode { MATCH_EXACT, MATCH_GLOB, MATCH_REGEXP };

// Takes a snapshot of the elements before any of them is read or unset, because traces run by
// those steps could change the table under a walk. A null pattern takes every defined element. The
// caller must hand the result to ReleaseMatches to give up the pins.
void
CollectMatches(VarTable *tablePtr, const char *pattern, MatchMode mode,
	std::vector<Match> &out)
{
    // A pattern without glob characters can match one name at most, so "ab" costs a single lookup
    // while "a*" walks the table.
    if (pattern != nullptr && (mode == MATCH_EXACT || !HasGlob(pattern))) {
	Var *elPtr = QorFindVarByText(tablePtr, pattern, (int) std::strlen(pattern));
	if (elPtr != nullptr && !IsUndefined(elPtr)) {
	    Retain(elPtr);
	    out.push_back({ObjRef(AsHashed(elPtr)->entry.key.objPtr), elPtr});
	}
	return;
    }
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	Var *elPtr = &VarHashFromEntry(hPtr)->var;
	if (IsUndefined(elPtr)) {
	    continue;
	}
	if (pattern != nullptr
		&& !Qor_StringMatch(Qor_GetString(hPtr->key.objPtr), pattern)) {
	    continue;
	}
	Retain(elPtr);
	out.push_back({ObjRef(hPtr->key.objPtr), elPtr});
    }
}

// Unpins each record before offering it for cleanup, so that an element left undefined by a trace
// can go. Both callers do this while the array itself is still pinned, since the elements live in
// its table.
void
ReleaseMatches(std::vector<Match> &matches)
{
    for (Match &m : matches) {
	Drop(m.varPtr);
	QorVarCleanupOne(m.varPtr);
    }
    matches.clear();
}

// Builds a dictionary of names and values from a snapshot, reading each value through QorPtrGetVar
// so that read traces run. The result is set only after the loop has succeeded.
int
ArrayGet(Qor_Interp *interp, Qor_Obj *namePtr, Var *varPtr, const char *pattern)
{
    std::vector<Match> matches;
    CollectMatches(varPtr->value.arrayTable, pattern, MATCH_GLOB, matches);
    Retain(varPtr);
    ObjRef dictPtr(Qor_NewDictObj());
    int code = QOR_OK;
    for (Match &m : matches) {
	Qor_Obj *valuePtr = QorPtrGetVar(interp, m.varPtr, varPtr, namePtr,
		m.name.get(), QOR_VAR_REPORT, -1);
	if (valuePtr == nullptr) {
	    // An element that yields no value is left out as long as the variable is still an array.
	    // Once the array itself is gone, the remaining elements mean nothing and the command
	    // fails.
	    if (IsArray(varPtr)) {
		continue;
	    }
	    code = QOR_ERROR;
	    break;
	}
	Qor_DictObjPut(interp, dictPtr.get(), m.name.get(), valuePtr);
    }
    ReleaseMatches(matches);
    Drop(varPtr);
    QorVarCleanupOne(varPtr);
    if (code == QOR_OK) {
	Qor_SetObjResult(interp, dictPtr.get());
    }
    return code;
}

// Removes the whole variable when there is no pattern, and otherwise the matching elements one at
// a time. With a pattern, the first failing element ends the loop, but the pins on all the matches
// are still released.
int
ArrayUnset(Qor_Interp *interp, Qor_Obj *namePtr, Var *varPtr, const char *pattern)
{
    if (pattern == nullptr) {
	QorObjUnsetVar2(interp, namePtr, nullptr, 0);
	return QOR_OK;
    }
    std::vector<Match> matches;
    CollectMatches(varPtr->value.arrayTable, pattern, MATCH_GLOB, matches);
    Retain(varPtr);
    int code = QOR_OK;
    for (Match &m : matches) {
	/* A trace may already have removed it, or the whole array. */
	if (IsUndefined(m.varPtr) || (m.varPtr->flags & VF_DEAD)) {
	    continue;
	}
	if (QorPtrUnsetVar(interp, m.varPtr, varPtr, namePtr, m.name.get(),
		QOR_VAR_REPORT, -1) != QOR_OK) {
	    code = QOR_ERROR;
	    break;
	}
    }
    ReleaseMatches(matches);
    Drop(varPtr);
    QorVarCleanupOne(varPtr);
    return code;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Subcommands: objv[0] is the subcommand word, objv[1] the array name.
 */

namespace {

/* The leading steps of most subcommands: argument count and array traces. */
bool
ArrayPrologue(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int minc,
	int maxc, const char *usage, Var **varPtrPtr, bool *isArrayPtr,
	int *codePtr)
{
    // The count is checked first because objv[1] is read next. It includes the subcommand word, so
    // limits of 2 and 2 mean exactly one argument. On false *codePtr holds the return code; on
    // true it is not touched.
    if (objc < minc || objc > maxc) {
	Qor_WrongNumArgs(interp, 1, objv, usage);
	*codePtr = QOR_ERROR;
	return false;
    }
    if (LocateArray(interp, objv[1], varPtrPtr, isArrayPtr) != QOR_OK) {
	*codePtr = QOR_ERROR;
	return false;
    }
    return true;
}

/* The search named by objv[2] on the array objv[1], or none (message left). */
ArraySearch *
ArraySearchArgs(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	Var **varPtrPtr, int *codePtr)
{
    bool isArray;
    if (!ArrayPrologue(interp, objc, objv, 3, 3, "arrayName searchId", varPtrPtr,
	    &isArray, codePtr)) {
	return nullptr;
    }
    *codePtr = QOR_ERROR;
    // The code was set to QOR_ERROR beforehand, so the callers can return it for any null search,
    // whether the array or the handle was at fault.
    if (!isArray) {
	NotArray(interp, objv[1]);
	return nullptr;
    }
    return ParseSearchId(interp, *varPtrPtr, objv[1], objv[2]);
}

int
ArrayAnyMoreCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Var *varPtr;
    int code;
    ArraySearch *searchPtr = ArraySearchArgs(interp, objc, objv, &varPtr, &code);
    if (searchPtr == nullptr) {
	return code;
    }
    Qor_SetObjResult(interp, Qor_NewIntObj(SkipUndefined(searchPtr) != nullptr));
    return QOR_OK;
}

// Hands out the name of the next defined element and moves the search on. An empty result marks
// the end, but an element may also have an empty name, so only anymore tells the two apart.
int
ArrayNextElementCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    Var *varPtr;
    int code;
    ArraySearch *searchPtr = ArraySearchArgs(interp, objc, objv, &varPtr, &code);
    if (searchPtr == nullptr) {
	return code;
    }
    Qor_HashEntry *hPtr = SkipUndefined(searchPtr);
    if (hPtr != nullptr) {
	// Steps ahead before returning, so the search no longer points at the entry whose name the
	// script receives.
	searchPtr->nextEntry = Qor_NextHashEntry(&searchPtr->search);
	Qor_SetObjResult(interp, hPtr->key.objPtr);
    } else {
	Qor_ResetResult(interp);
    }
    return QOR_OK;
}

// Unlinks the search from the variable's list and frees it; its handle then finds nothing.
int
ArrayDoneSearchCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    Var *varPtr;
    int code;
    ArraySearch *searchPtr = ArraySearchArgs(interp, objc, objv, &varPtr, &code);
    if (searchPtr == nullptr) {
	return code;
    }
    Interp *iPtr = AsInterp(interp);
    // The entry must exist, because ParseSearchId has just found this search through it. For the
    // same reason the walk below meets searchPtr before the list ends.
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->varSearches, varPtr);
    ArraySearch *headPtr = static_cast<ArraySearch *>(Qor_GetHashValue(hPtr));
    if (headPtr == searchPtr) {
	if (searchPtr->nextSearch == nullptr) {
	    // With the last search gone, the table entry and the flag go together, since ParseSearchId
	    // relies on the flag to tell whether there is an entry.
	    Qor_DeleteHashEntry(hPtr);
	    varPtr->flags &= ~VF_SEARCHING;
	} else {
	    Qor_SetHashValue(hPtr, searchPtr->nextSearch);
	}
    } else {
	ArraySearch *prevPtr = headPtr;
	while (prevPtr->nextSearch != searchPtr) {
	    prevPtr = prevPtr->nextSearch;
	}
	prevPtr->nextSearch = searchPtr->nextSearch;
    }
    Qor_Free(searchPtr);
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
ArrayExistsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Var *varPtr;
    bool isArray;
    int code;
    if (!ArrayPrologue(interp, objc, objv, 2, 2, "arrayName", &varPtr, &isArray,
	    &code)) {
	return code;
    }
    // A missing variable or a scalar gives 0 and no error. The array traces have run by now, so an
    // array created by one of them counts.
    Qor_SetObjResult(interp, Qor_NewIntObj(isArray));
    return QOR_OK;
}

int
ArrayGetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Var *varPtr;
    bool isArray;
    int code;
    if (!ArrayPrologue(interp, objc, objv, 2, 3, "arrayName ?pattern?", &varPtr,
	    &isArray, &code)) {
	return code;
    }
    // Anything that is not an array reads as an empty one.
    if (!isArray) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    return ArrayGet(interp, objv[1], varPtr,
	    objc == 3 ? Qor_GetString(objv[2]) : nullptr);
}

// Lists element names without reading values, so no read traces run for the elements. With three
// words the last is a glob pattern, even if it looks like a mode; a mode is recognised only when
// four words are given.
int
ArrayNamesCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "arrayName ?mode? ?pattern?");
	return QOR_ERROR;
    }
    /* The mode word is checked even when there is no such array. */
    static const char *const modes[] = {"-exact", "-glob", "-regexp", nullptr};
    int mode = MATCH_GLOB;
    if (objc == 4 && Qor_GetIndexFromObj(interp, objv[2], modes, "option", 0,
	    &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!isArray) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    const char *pattern = (objc >= 3) ? Qor_GetString(objv[objc - 1]) : nullptr;
    ObjRef listPtr(Qor_NewListObj(0, nullptr));
    VarTable *tablePtr = varPtr->value.arrayTable;
    if (mode == MATCH_REGEXP) {
	ObjRef patternPtr(objv[objc - 1]);
	// The names are gathered with their own references first, so the table walk is over before the
	// regexp code is called.
	std::vector<ObjRef> names;
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    if (!IsUndefined(&VarHashFromEntry(hPtr)->var)) {
		names.emplace_back(hPtr->key.objPtr);
	    }
	}
	for (const ObjRef &name : names) {
	    int r = QorRegexpMatch(interp, name.get(), patternPtr.get(),
		    QOR_REG_ADVANCED);
	    // A failed match abandons the command, and the names collected so far are dropped with the
	    // list.
	    if (r < 0) {
		return QOR_ERROR;
	    }
	    if (r > 0) {
		Qor_ListObjAppendElement(nullptr, listPtr.get(), name.get());
	    }
	}
    } else if (pattern != nullptr && (mode == MATCH_EXACT || !HasGlob(pattern))) {
	Var *elPtr = QorFindVarByText(tablePtr, pattern, (int) std::strlen(pattern));
	if (elPtr != nullptr && !IsUndefined(elPtr)) {
	    Qor_ListObjAppendElement(nullptr, listPtr.get(),
		    AsHashed(elPtr)->entry.key.objPtr);
	}
    } else {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    if (IsUndefined(&VarHashFromEntry(hPtr)->var)) {
		continue;
	    }
	    if (pattern != nullptr
		    && !Qor_StringMatch(Qor_GetString(hPtr->key.objPtr), pattern)) {
		continue;
	    }
	    Qor_ListObjAppendElement(nullptr, listPtr.get(), hPtr->key.objPtr);
	}
    }
    Qor_SetObjResult(interp, listPtr.get());
    return QOR_OK;
}

// Runs the array traces, then leaves parsing and storing the list to QorArraySet.
int
ArraySetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "arrayName list");
	return QOR_ERROR;
    }
    Var *arrayPtr;
    Var *varPtr = QorObjLookupVarEx(interp, objv[1], nullptr, 0, "access", 0, 0,
	    &arrayPtr);
    if (varPtr != nullptr && (varPtr->flags & VF_TRACED_ARRAY)
	    && (IsArray(varPtr) || IsUndefined(varPtr))) {
	Retain(varPtr);
	int code = QorObjCallVarTraces(AsInterp(interp), arrayPtr, varPtr,
		objv[1], nullptr, QOR_VAR_TRACE_ARRAY | QOR_VAR_REPORT
		| QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE, 1, -1);
	Drop(varPtr);
	QorVarCleanupOne(varPtr);
	if (code != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    // Passes the name and not the record found above, which the traces may have removed or
    // replaced.
    return QorArraySet(interp, objv[1], objv[2]);
}

int
ArraySizeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Var *varPtr;
    bool isArray;
    int code;
    if (!ArrayPrologue(interp, objc, objv, 2, 2, "arrayName", &varPtr, &isArray,
	    &code)) {
	return code;
    }
    // Counts by walking, because the table can still hold undefined elements: three entries with
    // one undefined give a size of 2.
    int size = 0;
    if (isArray) {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(
		&varPtr->value.arrayTable->table, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    size += !IsUndefined(&VarHashFromEntry(hPtr)->var);
	}
    }
    Qor_SetObjResult(interp, Qor_NewIntObj(size));
    return QOR_OK;
}

// Starts a search at the first table entry and puts it at the head of the variable's list. Several
// searches can run on one array, each with its own position.
int
ArrayStartSearchCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    Var *varPtr;
    bool isArray;
    int code;
    if (!ArrayPrologue(interp, objc, objv, 2, 2, "arrayName", &varPtr, &isArray,
	    &code)) {
	return code;
    }
    if (!isArray) {
	return NotArray(interp, objv[1]);
    }
    Interp *iPtr = AsInterp(interp);
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(iPtr->varSearches, varPtr, &isNew);
    ArraySearch *headPtr = isNew ? nullptr
	    : static_cast<ArraySearch *>(Qor_GetHashValue(hPtr));
    ArraySearch *searchPtr = static_cast<ArraySearch *>(Qor_Alloc(sizeof(ArraySearch)));
    // The head always has the highest id, so one more than it is unused among the running
    // searches. With 1 and 2 running the next is 3; once 3 is done, the next one gets 3 again.
    searchPtr->id = headPtr ? headPtr->id + 1 : 1;
    searchPtr->varPtr = varPtr;
    searchPtr->nextSearch = headPtr;
    searchPtr->nextEntry = Qor_FirstHashEntry(&varPtr->value.arrayTable->table,
	    &searchPtr->search);
    Qor_SetHashValue(hPtr, searchPtr);
    varPtr->flags |= VF_SEARCHING;
    // This is the text ParseSearchId takes apart, with the array name exactly as it was given
    // here: the first search on "arr" yields "s-1-arr".
    Qor_SetObjResult(interp, Qor_ObjPrintf("s-%d-%s", searchPtr->id,
	    Qor_GetString(objv[1])));
    return QOR_OK;
}

int
ArrayStatsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Var *varPtr;
    bool isArray;
    int code;
    if (!ArrayPrologue(interp, objc, objv, 2, 2, "arrayName", &varPtr, &isArray,
	    &code)) {
	return code;
    }
    if (!isArray) {
	return NotArray(interp, objv[1]);
    }
    char *stats = Qor_HashStats(&varPtr->value.arrayTable->table);
    if (stats == nullptr) {
	return QorErrorf(interp, nullptr, "error reading array statistics");
    }
    // The statistics text is this method's to free once the result object has been made from it.
    Qor_SetObjResult(interp, Qor_NewStringObj(stats, -1));
    Qor_Free(stats);
    return QOR_OK;
}

int
ArrayUnsetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Var *varPtr;
    bool isArray;
    int code;
    if (!ArrayPrologue(interp, objc, objv, 2, 3, "arrayName ?pattern?", &varPtr,
	    &isArray, &code)) {
	return code;
    }
    // Unsetting something that is not an array succeeds and changes nothing, so a scalar of that
    // name survives.
    if (!isArray) {
	return QOR_OK;
    }
    return ArrayUnset(interp, objv[1], varPtr,
	    objc == 3 ? Qor_GetString(objv[2]) : nullptr);
}

/* The ensemble's map, in its sorted order. */
const EnsembleMapEntry arrayMap[] = {
    {"anymore", ArrayAnyMoreCmd, nullptr, nullptr, nullptr, 0},
    {"donesearch", ArrayDoneSearchCmd, nullptr, nullptr, nullptr, 0},
    {"exists", ArrayExistsCmd, QorCompileArrayExistsCmd, nullptr, nullptr, 0},
    {"get", ArrayGetCmd, nullptr, nullptr, nullptr, 0},
    {"names", ArrayNamesCmd, nullptr, nullptr, nullptr, 0},
    {"nextelement", ArrayNextElementCmd, nullptr, nullptr, nullptr, 0},
    {"set", ArraySetCmd, QorCompileArraySetCmd, nullptr, nullptr, 0},
    {"size", ArraySizeCmd, nullptr, nullptr, nullptr, 0},
    {"startsearch", ArrayStartSearchCmd, nullptr, nullptr, nullptr, 0},
    {"statistics", ArrayStatsCmd, nullptr, nullptr, nullptr, 0},
    {"unset", ArrayUnsetCmd, QorCompileArrayUnsetCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

// Creates the array command from arrayMap, whose null row marks the end. A new subcommand needs a
// row at its sorted place before that one; its handler sees the subcommand word as objv[0]. Rows
// that name a compile procedure, such as set, offer one besides the handler.
Qor_Command
QorInitArrayCmd(Qor_Interp *interp)
{
    return QorMakeEnsemble(interp, "array", arrayMap);
}
