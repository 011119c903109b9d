/*
 * qorResult.cc --
 *
 *	The interpreter's result (value and legacy text), return options, the
 *	error code, the errorInfo traceback and the error stack, saved
 *	interpreter state, and the wrong-args and table-lookup helpers. The
 *	commands built on them live in qorCmdAH.cc and qorCmdMZ.cc.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorResult.h"
#include "qorVarInt.h"
#include "qorFrame.h"
#include "qorList.h"
#include "qorNamesp.h"
#include "qorTrace.h"
#include "qorVarInt.h"

#include <cstdio>
#include <cstring>


namespace {

// The public handle and the internal Interp are the same address seen as two types, so helpers
// that take an Interp can call the public API through this cast.
inline Qor_Interp *
P(Interp *iPtr)
{
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

/* ---------------------------------------------------------------------
 * Option keys, shared per thread.
 */

enum OptionKey {
    // Each enumerator is the position of its text in the names table inside Key(), so both lists
    // must keep the same order. KEY_LAST sizes the arrays.
    KEY_CODE, KEY_ERRORCODE, KEY_ERRORINFO, KEY_ERRORLINE, KEY_LEVEL,
    KEY_OPTIONS, KEY_ERRORSTACK, KEY_DURING,
    /* Not options: the error variables' names within the global namespace,
     * and the error code of errors that give none. */
    KEY_EI_VAR, KEY_EC_VAR, KEY_NONE, KEY_LAST
};

struct ReturnKeys {
    Qor_Obj *keys[KEY_LAST];
};

// Null until the thread first calls Key(), and null again after FreeReturnKeys. Being per thread,
// the shared values and their reference counts need no locking.
thread_local ReturnKeys *returnKeys = nullptr;

// Runs as the thread's exit handler. Clearing the pointer afterwards means that a later Key() call
// builds a new set instead of reading freed memory.
void
FreeReturnKeys(ClientData)
{
    if (returnKeys != nullptr) {
	for (Qor_Obj *keyPtr : returnKeys->keys) {
	    Qor_DecrRefCount(keyPtr);
	}
	Qor_Free(returnKeys);
	returnKeys = nullptr;
    }
}

// Returns a borrowed value: the thread's table holds the reference, so callers must not drop it.
// The first call in a thread builds all the keys and registers their release, and later calls only
// index the array.
Qor_Obj *
Key(OptionKey which)
{
    if (returnKeys == nullptr) {
	static const char *const names[KEY_LAST] = {
	    "-code", "-errorcode", "-errorinfo", "-errorline", "-level",
	    "-options", "-errorstack", "-during", "errorInfo", "errorCode",
	    "NONE"
	};
	returnKeys = static_cast<ReturnKeys *>(Qor_Alloc(sizeof(ReturnKeys)));
	for (int i = 0; i < KEY_LAST; i++) {
	    returnKeys->keys[i] = Qor_NewStringObj(names[i], -1);
	    Qor_IncrRefCount(returnKeys->keys[i]);
	}
	Qor_CreateThreadExitHandler(FreeReturnKeys, nullptr);
    }
    return returnKeys->keys[which];
}

/* The "NONE" error code: one shared value (values are immutable). */
inline Qor_Obj *
NoneCode()
{
    return Key(KEY_NONE);
}

/* The options value a key maps to (borrowed), or null. */
Qor_Obj *
GetOption(Qor_Obj *dictPtr, OptionKey which)
{
    // A failed lookup, including one on a value that is no dictionary, leaves valuePtr at null, so
    // callers see it as an absent option.
    Qor_Obj *valuePtr = nullptr;
    Qor_DictObjGet(nullptr, dictPtr, Key(which), &valuePtr);
    return valuePtr;
}

/* ---------------------------------------------------------------------
 * The legacy text and the result value.
 */

void
FreeLegacy(Interp *iPtr)
{
    // A null freeProc means the interpreter need not release the text: it sits in resultSpace, in
    // the append buffer or in the caller's own storage. QOR_DYNAMIC is a marker for memory from
    // Qor_Alloc, not a function to call.
    if (iPtr->freeProc != nullptr) {
	if (iPtr->freeProc == QOR_DYNAMIC) {
	    Qor_Free(iPtr->result);
	} else {
	    iPtr->freeProc(iPtr->result);
	}
	iPtr->freeProc = nullptr;
    }
    // Afterwards result points at an empty string and is never null, which HasLegacyText relies on
    // when it reads the first byte.
    iPtr->result = iPtr->resultSpace;
    iPtr->resultSpace[0] = '\0';
}

/* Empties an unshared result in place so small results never allocate. */
inline void
ResetObjResult(Interp *iPtr)
{
    Qor_Obj *objPtr = iPtr->objResult;
    // Someone else also holds this value, so emptying it in place would change what they see. The
    // interpreter gives up its reference and starts with a new empty value.
    if (objPtr->refCount > 1) {
	Qor_DecrRefCount(objPtr);
	objPtr = Qor_NewObj();
	Qor_IncrRefCount(objPtr);
	iPtr->objResult = objPtr;
	return;
    }
    if (objPtr->typePtr != nullptr) {
	QorFreeIntRep(objPtr);
    }
    // The shared empty string is static storage, so it is recognised by address and not
    // invalidated, which would treat it as allocated text.
    if (objPtr->bytes != qorEmptyStringRep) {
	Qor_InvalidateStringRep(objPtr);
	objPtr->bytes = qorEmptyStringRep;
	objPtr->length = 0;
    }
}

// The result lives in one of two places. Non-empty legacy text wins over objResult; an empty
// legacy text means that objResult is current.
inline bool
HasLegacyText(Interp *iPtr)
{
    return iPtr->result[0] != '\0';
}

/*
 * Makes room for newSpace more bytes after the legacy text in the append
 * buffer, moving the text there when it lives elsewhere.
 */
void
SetupAppendBuffer(Interp *iPtr, int newSpace)
{
    auto &buf = iPtr->appendResult;
    // The text is outside the buffer, so whatever the buffer holds is stale and may be dropped.
    // Only the length of the current text counts for the room needed.
    if (iPtr->result != buf.ptr) {
	if (buf.capacity > 500) {
	    /* A big buffer left from long ago is not worth keeping. */
	    Qor_Free(buf.ptr);
	    buf.ptr = nullptr;
	    buf.capacity = 0;
	}
	buf.used = (int) std::strlen(iPtr->result);
    } else if (iPtr->result[buf.used] != '\0') {
	/* The text was extended in place behind our back. */
	buf.used += (int) std::strlen(iPtr->result + buf.used);
    }
    // The sum is taken in 64 bits so that it cannot wrap, and the limit is half the int range
    // because the new size below is twice the total.
    long long total = (long long) newSpace + buf.used;
    if (total >= INT32_MAX / 2) {
	Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT32_MAX);
    }
    // Reaching the capacity exactly also reallocates, which leaves a byte for the terminating NUL.
    // A total of 60 gives a buffer of 200 bytes, and a total of 300 gives 600, so repeated appends
    // seldom copy.
    if (total >= buf.capacity) {
	int size = (total < 100) ? 200 : (int) (2 * total);
	char *newPtr = static_cast<char *>(Qor_Alloc((unsigned) size));
	std::memcpy(newPtr, iPtr->result, (size_t) buf.used);
	newPtr[buf.used] = '\0';
	// The text has been copied by now, so its old storage can go. When the text was in the append
	// buffer, the Qor_Free below releases it instead.
	if (iPtr->result != buf.ptr) {
	    FreeLegacy(iPtr);
	}
	Qor_Free(buf.ptr);
	buf.ptr = newPtr;
	buf.capacity = size;
    } else if (iPtr->result != buf.ptr) {
	std::memcpy(buf.ptr, iPtr->result, (size_t) buf.used);
	buf.ptr[buf.used] = '\0';
	FreeLegacy(iPtr);
    }
    // The buffer belongs to appendResult and is freed through it, so freeProc has to be null or
    // the text would be freed twice.
    iPtr->result = buf.ptr;
    iPtr->freeProc = nullptr;
}

/* ---------------------------------------------------------------------
 * Error stack.
 *
 * Most stacks are never read, so the stack is kept as its pairs come
 * (a "CALL" pair's words not yet a list) and becomes text only when
 * something asks; list operations then convert from the text as from any
 * value. A stack made a list by a reader is extended as a list.
 */

struct StackPair {
    Qor_Obj *tag;		/* INNER, CALL or UP (held) */
    Qor_Obj *value;		/* INNER: the context (held); else none */
    Qor_Obj **words;		/* CALL: the frame's words (held), else none */
    int count;			/* CALL: number of words; UP: the level */
};

// One block holds the header and its pairs; pairs is declared with one element but allocated for
// maxPairs. The first numPairs entries are filled and own references, the rest are uninitialised.
struct StackRep {
    int numPairs;
    int maxPairs;
    StackPair pairs[1];
};

inline StackRep *
StackRepOf(Qor_Obj *objPtr)
{
    return static_cast<StackRep *>(objPtr->internalRep.twoPtrValue.ptr1);
}

// The size is counted from the offset of pairs, so maxPairs is the true number of slots. It must
// be above zero, because PushStackPair grows the block by doubling it.
StackRep *
NewStackRep(int maxPairs)
{
    auto *repPtr = static_cast<StackRep *>(Qor_Alloc((unsigned) (offsetof(StackRep,
	    pairs) + (size_t) maxPairs * sizeof(StackPair))));
    repPtr->numPairs = 0;
    repPtr->maxPairs = maxPairs;
    return repPtr;
}

/* Fills an unused pair, taking references. */
void
SetPair(StackPair *pairPtr, Qor_Obj *tag, Qor_Obj *value, int count,
	Qor_Obj *const *words)
{
    pairPtr->tag = tag;
    Qor_IncrRefCount(tag);
    pairPtr->value = value;
    if (value != nullptr) {
	Qor_IncrRefCount(value);
    }
    pairPtr->count = count;
    pairPtr->words = nullptr;
    // The words are copied into an array of the pair's own, since the frame they come from can end
    // while the stack still refers to them. For an UP pair words is null and count keeps its
    // meaning as a level.
    if (words != nullptr && count > 0) {
	pairPtr->words = static_cast<Qor_Obj **>(
		Qor_Alloc((unsigned) ((size_t) count * sizeof(Qor_Obj *))));
	for (int i = 0; i < count; i++) {
	    pairPtr->words[i] = words[i];
	    Qor_IncrRefCount(words[i]);
	}
    }
}

/* Drops every pair, keeping the room. */
void
ClearPairs(StackRep *repPtr)
{
    for (int i = 0; i < repPtr->numPairs; i++) {
	StackPair *pairPtr = &repPtr->pairs[i];
	Qor_DecrRefCount(pairPtr->tag);
	if (pairPtr->value != nullptr) {
	    Qor_DecrRefCount(pairPtr->value);
	}
	if (pairPtr->words != nullptr) {
	    for (int k = 0; k < pairPtr->count; k++) {
		Qor_DecrRefCount(pairPtr->words[k]);
	    }
	    Qor_Free(pairPtr->words);
	}
    }
    // The block and its maxPairs stay as they are, so RestartErrorStack can refill it without
    // allocating.
    repPtr->numPairs = 0;
}

// Clearing typePtr marks the value as having no internal form, so nothing follows the freed
// pointer again.
void
FreeErrorStackRep(Qor_Obj *objPtr)
{
    StackRep *repPtr = StackRepOf(objPtr);
    ClearPairs(repPtr);
    Qor_Free(repPtr);
    objPtr->typePtr = nullptr;
}

// Makes a deep copy of the pairs: each one takes its own references and its own word array. The
// copy keeps the source's capacity, so it can be extended without an immediate reallocation.
void
DupErrorStackRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    StackRep *srcRep = StackRepOf(srcPtr);
    StackRep *repPtr = NewStackRep(srcRep->maxPairs);
    for (int i = 0; i < srcRep->numPairs; i++) {
	const StackPair &p = srcRep->pairs[i];
	SetPair(&repPtr->pairs[i], p.tag, p.value, p.count, p.words);
    }
    repPtr->numPairs = srcRep->numPairs;
    dupPtr->internalRep.twoPtrValue.ptr1 = repPtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    dupPtr->typePtr = srcPtr->typePtr;
}

/* The text of the list the pairs stand for. */
void
UpdateStringOfErrorStack(Qor_Obj *objPtr)
{
    // Builds a temporary list so that quoting follows the list rules. For example, an INNER pair
    // with context x, a CALL pair with words f and 1 and an UP pair of level 2 become: INNER x
    // CALL {f 1} UP 2.
    StackRep *repPtr = StackRepOf(objPtr);
    ObjRef listPtr(Qor_NewListObj(0, nullptr));
    for (int i = 0; i < repPtr->numPairs; i++) {
	const StackPair &p = repPtr->pairs[i];
	Qor_ListObjAppendElement(nullptr, listPtr.get(), p.tag);
	Qor_Obj *valuePtr = p.value;
	// A pair without a value is a CALL when it has words and otherwise an UP, whose count is
	// written as a number.
	if (valuePtr == nullptr) {
	    valuePtr = (p.words != nullptr) ? Qor_NewListObj(p.count, p.words)
		    : Qor_NewIntObj(p.count);
	}
	Qor_ListObjAppendElement(nullptr, listPtr.get(), valuePtr);
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(listPtr.get(), &length);
    QorInitStringRep(objPtr, bytes, length);
}

// The last slot, conversion from another value, is null: these values are built only by
// RestartErrorStack and by duplication.
const Qor_ObjType errorStackType = {
    "errorstack", FreeErrorStackRep, DupErrorStackRep, UpdateStringOfErrorStack,
    nullptr
};

// Qor_GetReturnOptions puts the current stack into an options dictionary, so it is often shared.
// This gives the interpreter a private copy before a change, and callers must use the returned
// pointer, not one read earlier.
Qor_Obj *
UnsharedErrorStack(Interp *iPtr)
{
    if (Qor_IsShared(iPtr->errorStack)) {
	Qor_Obj *copyPtr = Qor_DuplicateObj(iPtr->errorStack);
	Qor_IncrRefCount(copyPtr);
	Qor_DecrRefCount(iPtr->errorStack);
	iPtr->errorStack = copyPtr;
    }
    return iPtr->errorStack;
}

/* Adds a pair to the (unshared) stack. */
void
PushStackPair(Qor_Obj *stackPtr, Qor_Obj *tag, Qor_Obj *value, int count,
	Qor_Obj *const *words)
{
    // Asking for list elements replaces the internal form, so the twoPtrValue fields no longer
    // point to a StackRep. The type has to be tested before StackRepOf is used.
    if (stackPtr->typePtr != &errorStackType) {
	/* A reader made it a list. */
	Qor_ListObjAppendElement(nullptr, stackPtr, tag);
	Qor_ListObjAppendElement(nullptr, stackPtr, value != nullptr ? value
		: words != nullptr ? Qor_NewListObj(count, words)
		: Qor_NewIntObj(count));
	return;
    }
    StackRep *repPtr = StackRepOf(stackPtr);
    // The array is full and doubles, for example from 4 to 8. The block may move, so the pointer
    // in the value is updated, and any StackPair pointer taken earlier is invalid.
    if (repPtr->numPairs == repPtr->maxPairs) {
	int maxPairs = 2 * repPtr->maxPairs;
	repPtr = static_cast<StackRep *>(Qor_Realloc(repPtr, (unsigned) (
		offsetof(StackRep, pairs) + (size_t) maxPairs * sizeof(StackPair))));
	repPtr->maxPairs = maxPairs;
	stackPtr->internalRep.twoPtrValue.ptr1 = repPtr;
    }
    SetPair(&repPtr->pairs[repPtr->numPairs++], tag, value, count, words);
    // Text generated before this pair was added would be out of date, so it is dropped and rebuilt
    // on the next request.
    Qor_InvalidateStringRep(stackPtr);
}

/* Restarts the stack at the innermost failure with "INNER context". */
void
RestartErrorStack(Interp *iPtr, Qor_Obj *contextPtr)
{
    // Cleared first: later commands of the same unwinding then add pairs to this stack instead of
    // starting it again.
    iPtr->resetErrorStack = 0;
    Qor_Obj *stackPtr = iPtr->errorStack;
    if (stackPtr != nullptr && stackPtr->typePtr == &errorStackType
	    && !Qor_IsShared(stackPtr)) {
	/* Nobody else sees the old stack: start it over in place. */
	ObjRef holder(contextPtr);
	StackRep *repPtr = StackRepOf(stackPtr);
	// The context may be held only by the pairs being cleared, which is why the holder above takes
	// a reference first.
	ClearPairs(repPtr);
	Qor_InvalidateStringRep(stackPtr);
	SetPair(&repPtr->pairs[0], iPtr->innerLiteral, contextPtr, 0, nullptr);
	repPtr->numPairs = 1;
	return;
    }
    /* A new value: the old one is held by the last options. */
    stackPtr = Qor_NewObj();
    // A new value starts out with the empty string as its text. That must go, or readers would get
    // the empty text instead of one made from the pairs.
    Qor_InvalidateStringRep(stackPtr);
    StackRep *repPtr = NewStackRep(4);
    SetPair(&repPtr->pairs[0], iPtr->innerLiteral, contextPtr, 0, nullptr);
    repPtr->numPairs = 1;
    stackPtr->internalRep.twoPtrValue.ptr1 = repPtr;
    stackPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    stackPtr->typePtr = &errorStackType;
    Qor_IncrRefCount(stackPtr);
    if (iPtr->errorStack != nullptr) {
	Qor_DecrRefCount(iPtr->errorStack);
    }
    iPtr->errorStack = stackPtr;
}

/*
 * ::errorInfo or ::errorCode found directly in the global namespace when
 * it is a plain scalar record (a link or an array goes the long way).
 */
Var *
ErrorVar(Interp *iPtr, Qor_Obj *nameObj)
{
    // The name is told apart by pointer, not by text, so callers must pass the interpreter's own
    // eiVar or ecVar value. Any other value would be looked up as errorCode.
    bool info = (nameObj == iPtr->eiVar);
    Var *varPtr = QorVarTableFind(&iPtr->globalNs->variables,
	    Key(info ? KEY_EI_VAR : KEY_EC_VAR));
    if (varPtr == nullptr || !QorVarRec::IsScalar(varPtr)
	    || (varPtr->flags & VF_DEAD)) {
	return nullptr;
    }
    return varPtr;
}

/*
 * What the last look at an error variable found. It holds until some
 * trace list of the thread changes head: a record with traces lives as
 * long as its list, so the record is kept only when it has traces.
 */
struct ErrorVarAnswer {
    // An answer is good for this interpreter at this epoch. The two slots are one per variable and
    // shared by the thread, so interpreters taking turns replace each other's answers.
    Interp *iPtr;
    unsigned long epoch;
    Var *tracedVar;		/* the record, when it has traces */
    bool libraryFirst;		/* the library's read trace is the newest */
};
thread_local ErrorVarAnswer errorVarAnswers[2] = {
    {nullptr, 0, nullptr, false}, {nullptr, 0, nullptr, false}
};

ErrorVarAnswer &
ErrorVarLookup(Interp *iPtr, Qor_Obj *nameObj, ErrorVarAnswer *answers)
{
    // Slot 0 is for errorInfo and slot 1 for errorCode, the order FollowErrorVars relies on.
    ErrorVarAnswer &a = answers[nameObj == iPtr->eiVar ? 0 : 1];
    unsigned long epoch = QorVarTraceEpoch();
    if (a.iPtr != iPtr || a.epoch != epoch) {
	Var *varPtr = ErrorVar(iPtr, nameObj);
	bool traced = varPtr != nullptr && QorVarRec::IsTraced(varPtr);
	// An untraced record is stored as null although it was found, because it could vanish without
	// a change of epoch. WriteErrorVar then looks it up again.
	a = {iPtr, epoch, traced ? varPtr : nullptr,
		varPtr != nullptr && QorErrorVarTraceFirst(P(iPtr), varPtr)};
    }
    return a;
}

/* The variable write the library owes scripts when ERR_LEGACY_COPY is set. */
void
WriteErrorVar(Interp *iPtr, Qor_Obj *nameObj, Qor_Obj *valueObj)
{
    // With the interpreter going away or no global namespace there is no variable to write, so the
    // value is silently dropped.
    if (iPtr->flags & QOR_INTERP_DELETED || iPtr->globalNs == nullptr) {
	return;
    }
    /* The holder keeps the value alive if the old variable value was it. */
    ObjRef holder(valueObj);
    Var *varPtr = ErrorVarLookup(iPtr, nameObj, errorVarAnswers).tracedVar;
    // The kept record is checked again before use, as its flags can have changed while the epoch
    // did not. If it no longer qualifies, a new lookup decides.
    if (varPtr == nullptr || !QorVarRec::IsScalar(varPtr)
	    || (varPtr->flags & VF_DEAD)) {
	varPtr = ErrorVar(iPtr, nameObj);
    }
    if (varPtr != nullptr) {
	/* The same value again with no write trace to see it: nothing to do
	 * (the shared "NONE" code comes back error after error). */
	if (varPtr->value.valueObj == valueObj
		&& !(varPtr->flags & VF_TRACED_WRITE)) {
	    return;
	}
	QorPtrSetVar(P(iPtr), varPtr, nullptr, nameObj, nullptr, valueObj,
		QOR_VAR_GLOBAL, kNoSlot);
	return;
    }
    // The variable is missing, a link or an array, so the general path resolves the name and
    // creates or follows as needed.
    Qor_ObjSetVar2(P(iPtr), nameObj, nullptr, valueObj, QOR_VAR_GLOBAL);
}

/*
 * While an error propagates, the variable needs the newest text at once
 * only when a trace other than the library's read trace could see it.
 */
void
FollowErrorVar(Interp *iPtr, Qor_Obj *nameObj, Qor_Obj *valueObj)
{
    if (iPtr->flags & QOR_INTERP_DELETED || iPtr->globalNs == nullptr) {
	return;
    }
    // With the library's read trace newest, a reader triggers that trace first, so writing the
    // variable now would be wasted work.
    if (ErrorVarLookup(iPtr, nameObj, errorVarAnswers).libraryFirst) {
	return;
    }
    WriteErrorVar(iPtr, nameObj, valueObj);
}

/* FollowErrorVar for both variables, at the cost of one look when idle. */
void
FollowErrorVars(Interp *iPtr)
{
    if (iPtr->flags & QOR_INTERP_DELETED || iPtr->globalNs == nullptr) {
	return;
    }
    ErrorVarAnswer *answers = errorVarAnswers;
    unsigned long epoch = QorVarTraceEpoch();
    // Both cached answers must belong to this interpreter and epoch and say that the library's
    // trace comes first. The initial entries have a null interpreter and so fail the test.
    if (answers[0].iPtr == iPtr && answers[0].epoch == epoch
	    && answers[0].libraryFirst && answers[1].iPtr == iPtr
	    && answers[1].epoch == epoch && answers[1].libraryFirst) {
	return;
    }
    FollowErrorVar(iPtr, iPtr->eiVar, iPtr->errorInfo);
    if (iPtr->errorCode != nullptr) {
	FollowErrorVar(iPtr, iPtr->ecVar, iPtr->errorCode);
    }
}

/* ---------------------------------------------------------------------
 * The "index" value type.
 */

inline const char *
IndexEntry(Qor_Obj *objPtr)
{
    const char *tablePtr =
	    static_cast<const char *>(objPtr->internalRep.twoPtrValue.ptr1);
    // ptr2 packs the stride in its high 32 bits and the index in its low 32 bits. With stride 16
    // and index 3 it is 0x1000000003, and the entry pointer is read 48 bytes into the table.
    uintptr_t packed = (uintptr_t) objPtr->internalRep.twoPtrValue.ptr2;
    int stride = (int) (packed >> 32);
    int index = (int) (uint32_t) packed;
    return *reinterpret_cast<const char *const *>(
	    tablePtr + (size_t) index * (size_t) stride);
}

// The text is read from the table at the time of the call. A value matched by an abbreviation that
// has lost its text therefore gets the full entry name back.
void
UpdateStringOfIndex(Qor_Obj *objPtr)
{
    const char *entry = IndexEntry(objPtr);
    size_t length = std::strlen(entry);
    QorInitStringRep(objPtr, entry, length);
}

// The copy points to the same table. Nothing is owned, which is also why the type has no free
// procedure.
void
DupIndexInternalRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    dupPtr->internalRep.twoPtrValue = srcPtr->internalRep.twoPtrValue;
    dupPtr->typePtr = &qorIndexType;
}

// An index means nothing without its table, and a type conversion has no way to be given one, so
// it is refused with an error.
int
SetIndexFromAny(Qor_Interp *interp, Qor_Obj *)
{
    return QorErrorf(interp, "QOR OBJTYPE",
	    "can't convert value to index except via Qor_GetIndexFromObj API");
}

void
RegisterIndexType()
{
    // The initialiser of a function-local static runs once, so repeated calls from lookups
    // register the type a single time.
    static const bool registered = (Qor_RegisterObjType(&qorIndexType), true);
    (void) registered;
}

/* A word printed by a wrong-args message: index and ensemble words show
 * the entry they stand for. */
void
AppendWordForMessage(Qor_Obj *msgPtr, Qor_Obj *wordPtr, bool quote)
{
    const char *bytes;
    int length;
    ObjRef nameHolder;
    if (wordPtr->typePtr == &qorIndexType) {
	bytes = IndexEntry(wordPtr);
	length = (int) std::strlen(bytes);
    } else {
	// Values with an internal form may stand for an ensemble subcommand. If no name comes back,
	// the word's own text is used, and the holder keeps either one alive while bytes points into
	// it.
	Qor_Obj *namePtr = nullptr;
	if (wordPtr->typePtr != nullptr) {
	    namePtr = QorEnsembleSubcommandName(wordPtr);
	}
	nameHolder = ObjRef(namePtr ? namePtr : wordPtr);
	bytes = Qor_GetStringFromObj(nameHolder.get(), &length);
    }
    if (!quote) {
	Qor_AppendToObj(msgPtr, bytes, length);
	return;
    }
    int flags = 0;
    int needed = QorScanElement(bytes, length, &flags);
    // No growth and no conversion flags mean that the word is already a valid list element, which
    // spares the allocation below.
    if (needed == length && (flags & CONVERT_MASK) == 0) {
	Qor_AppendToObj(msgPtr, bytes, length);
	return;
    }
    char *dst = static_cast<char *>(Qor_Alloc((unsigned) needed + 1));
    int written = QorConvertElement(bytes, length, dst, flags);
    Qor_AppendToObj(msgPtr, dst, written);
    Qor_Free(dst);
}

}  // namespace

const Qor_ObjType qorIndexType = {
    "index",
    nullptr,
    DupIndexInternalRep,
    UpdateStringOfIndex,
    SetIndexFromAny
};

extern "C" {

/* ---------------------------------------------------------------------
 * Results.
 */

QOR_API void
Qor_SetObjResult(Qor_Interp *interp, Qor_Obj *objPtr)
{
    // The new value gains its reference before the old one is dropped, so setting the current
    // result again cannot free it in between. The legacy text is emptied because it would
    // otherwise take precedence.
    Interp *iPtr = AsInterp(interp);
    Qor_Obj *oldPtr = iPtr->objResult;
    iPtr->objResult = objPtr;
    Qor_IncrRefCount(objPtr);
    Qor_DecrRefCount(oldPtr);
    if (iPtr->freeProc != nullptr) {
	FreeLegacy(iPtr);
    } else {
	iPtr->result = iPtr->resultSpace;
	iPtr->resultSpace[0] = '\0';
    }
}

// Moves pending legacy text into the value, after which the value alone holds the result. The
// pointer returned is borrowed and can be replaced by the next call that sets or resets the
// result.
QOR_API Qor_Obj *
Qor_GetObjResult(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    if (HasLegacyText(iPtr)) {
	ResetObjResult(iPtr);
	Qor_SetStringObj(iPtr->objResult, iPtr->result, -1);
	FreeLegacy(iPtr);
    }
    return iPtr->objResult;
}

// Returns the interpreter to its state before a command: empty result, no error details, a plain
// return of level 1 and no options. Pending error values are first written to the script variables
// if ERR_LEGACY_COPY asks for it.
QOR_API void
Qor_ResetResult(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    ResetObjResult(iPtr);
    if (iPtr->freeProc != nullptr || HasLegacyText(iPtr)) {
	FreeLegacy(iPtr);
    }
    // The flag is read before it is cleared, since it decides below whether the variables are
    // written.
    bool copy = (iPtr->flags & ERR_LEGACY_COPY) != 0;
    iPtr->flags &= ~(ERR_ALREADY_LOGGED | ERR_LEGACY_COPY);
    if (iPtr->errorCode != nullptr) {
	Qor_Obj *codePtr = iPtr->errorCode;
	// The field is cleared before the write, because traces on the variable can run and must not
	// find a value that is about to be released. The local pointer keeps the reference until the
	// write is done.
	iPtr->errorCode = nullptr;
	if (copy) {
	    WriteErrorVar(iPtr, iPtr->ecVar, codePtr);
	}
	Qor_DecrRefCount(codePtr);
    }
    if (iPtr->errorInfo != nullptr) {
	Qor_Obj *infoPtr = iPtr->errorInfo;
	iPtr->errorInfo = nullptr;
	if (copy) {
	    WriteErrorVar(iPtr, iPtr->eiVar, infoPtr);
	}
	Qor_DecrRefCount(infoPtr);
    }
    // The stack itself stays readable. Only the next logged failure replaces it.
    iPtr->resetErrorStack = 1;
    iPtr->returnLevel = 1;
    iPtr->returnCode = QOR_OK;
    if (iPtr->returnOpts != nullptr) {
	Qor_DecrRefCount(iPtr->returnOpts);
	iPtr->returnOpts = nullptr;
    }
}

// Installs legacy text. QOR_VOLATILE text is copied; otherwise the pointer is kept as it is, and
// freeProc says how to release it, with null for text that must simply outlive its use. A null
// text gives an empty result.
QOR_API void
Qor_SetResult(Qor_Interp *interp, char *text, Qor_FreeProc *freeProc)
{
    Interp *iPtr = AsInterp(interp);
    char *oldResult = iPtr->result;
    Qor_FreeProc *oldFreeProc = iPtr->freeProc;
    if (text == nullptr) {
	iPtr->resultSpace[0] = '\0';
	iPtr->result = iPtr->resultSpace;
	iPtr->freeProc = nullptr;
    } else if (freeProc == QOR_VOLATILE) {
	size_t length = std::strlen(text);
	// Text of up to 200 bytes plus its NUL goes into resultSpace, so that array must hold at least
	// 201 bytes. Longer text gets its own allocation.
	if (length > 200) {
	    iPtr->result = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
	    iPtr->freeProc = QOR_DYNAMIC;
	} else {
	    iPtr->result = iPtr->resultSpace;
	    iPtr->freeProc = nullptr;
	}
	/* The text may be the old result itself. */
	std::memmove(iPtr->result, text, length + 1);
    } else {
	iPtr->result = text;
	iPtr->freeProc = freeProc;
    }
    // The old text is released only after the copy, because the caller may have passed it in. It
    // is left alone when it is still the current result.
    if (oldFreeProc != nullptr && oldResult != iPtr->result) {
	if (oldFreeProc == QOR_DYNAMIC) {
	    Qor_Free(oldResult);
	} else {
	    oldFreeProc(oldResult);
	}
    }
    // This comes last because text may point into the string of objResult, as it does when
    // Qor_AppendElement calls.
    ResetObjResult(iPtr);
}

QOR_API const char *
Qor_GetStringResult(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    if (HasLegacyText(iPtr)) {
	return iPtr->result;
    }
    /* The value's own text serves as well as a copy and costs nothing. */
    return Qor_GetString(iPtr->objResult);
}

// Appends to the result value, duplicating it first if others hold it. Qor_SetObjResult at the end
// is harmless when the value is the same one and installs the duplicate otherwise.
QOR_API void
Qor_AppendResultVA(Qor_Interp *interp, va_list argList)
{
    Qor_Obj *objPtr = Qor_GetObjResult(interp);
    if (Qor_IsShared(objPtr)) {
	objPtr = Qor_DuplicateObj(objPtr);
    }
    Qor_AppendStringsToObjVA(objPtr, argList);
    Qor_SetObjResult(interp, objPtr);
}

QOR_API void
Qor_AppendResult(Qor_Interp *interp, ...)
{
    va_list args;
    va_start(args, interp);
    Qor_AppendResultVA(interp, args);
    va_end(args);
}

// Adds one list element to the legacy text, quoting it as needed. The result is first brought into
// the append buffer, so a run of calls extends one buffer instead of rebuilding the list.
QOR_API void
Qor_AppendElement(Qor_Interp *interp, const char *element)
{
    Interp *iPtr = AsInterp(interp);
    // The result so far lives in the value, so its text is copied to the legacy side, where the
    // append buffer can take it over.
    if (!HasLegacyText(iPtr) && iPtr->objResult->length != 0) {
	Qor_SetResult(interp, const_cast<char *>(Qor_GetString(iPtr->objResult)),
		QOR_VOLATILE);
    }
    int length = (int) std::strlen(element);
    bool separated = HasLegacyText(iPtr);
    // A leading hash needs quoting only in the first element of a list, where it could be read as
    // a comment. Scanning and converting must be given the same choice or the size would not fit.
    int flags = separated ? QOR_DONT_QUOTE_HASH : 0;
    int size = QorScanElement(element, length, &flags);
    // The extra byte is for the separating space. SetupAppendBuffer may move the text, so the
    // buffer pointer is read afterwards.
    SetupAppendBuffer(iPtr, size + 1);
    auto &buf = iPtr->appendResult;
    char *dst = buf.ptr + buf.used;
    if (QorNeedSpace(buf.ptr, dst)) {
	*dst++ = ' ';
	buf.used++;
    }
    if (separated) {
	flags |= QOR_DONT_QUOTE_HASH;
    }
    buf.used += QorConvertElement(element, length, dst, flags);
    buf.ptr[buf.used] = '\0';
}

QOR_API void
Qor_FreeResult(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    FreeLegacy(iPtr);
    ResetObjResult(iPtr);
}

// Moves the result into the caller's structure and leaves an empty one behind. The state must then
// go to either Qor_RestoreResult or Qor_DiscardResult, as it owns a reference and perhaps the
// text. Error information and return options are not saved here.
QOR_API void
Qor_SaveResult(Qor_Interp *interp, Qor_SavedResult *statePtr)
{
    Interp *iPtr = AsInterp(interp);
    statePtr->objResultPtr = iPtr->objResult;
    iPtr->objResult = Qor_NewObj();
    Qor_IncrRefCount(iPtr->objResult);
    statePtr->freeProc = iPtr->freeProc;
    statePtr->appendResult = nullptr;
    statePtr->appendAvl = 0;
    statePtr->appendUsed = 0;
    if (iPtr->result == iPtr->resultSpace) {
	// The text lives inside the Interp, where it is about to be overwritten, so it has to be
	// copied. Its new address also serves as the mark by which the restore recognises this case.
	std::strcpy(statePtr->resultSpace, iPtr->resultSpace);
	statePtr->result = statePtr->resultSpace;
    } else if (iPtr->result == iPtr->appendResult.ptr) {
	/* The buffer goes with the text it holds. */
	statePtr->appendResult = iPtr->appendResult.ptr;
	statePtr->appendAvl = iPtr->appendResult.capacity;
	statePtr->appendUsed = iPtr->appendResult.used;
	statePtr->result = iPtr->appendResult.ptr;
	iPtr->appendResult.ptr = nullptr;
	iPtr->appendResult.capacity = 0;
	iPtr->appendResult.used = 0;
    } else {
	statePtr->result = iPtr->result;
    }
    iPtr->result = iPtr->resultSpace;
    iPtr->resultSpace[0] = '\0';
    iPtr->freeProc = nullptr;
}

// Resets the interpreter first, which also clears error information and return options, and then
// moves the saved parts back. Ownership returns to the interpreter, so the state must not be
// restored twice.
QOR_API void
Qor_RestoreResult(Qor_Interp *interp, Qor_SavedResult *statePtr)
{
    Interp *iPtr = AsInterp(interp);
    Qor_ResetResult(interp);
    if (statePtr->appendResult != nullptr) {
	Qor_Free(iPtr->appendResult.ptr);
	iPtr->appendResult.ptr = statePtr->appendResult;
	iPtr->appendResult.capacity = statePtr->appendAvl;
	iPtr->appendResult.used = statePtr->appendUsed;
	statePtr->appendResult = nullptr;
    }
    if (statePtr->result == statePtr->resultSpace) {
	std::strcpy(iPtr->resultSpace, statePtr->resultSpace);
	iPtr->result = iPtr->resultSpace;
    } else {
	iPtr->result = statePtr->result;
    }
    iPtr->freeProc = statePtr->freeProc;
    // The reset left an empty value in objResult. It is dropped here, and the reference in the
    // state is taken over without a new increment.
    Qor_DecrRefCount(iPtr->objResult);
    iPtr->objResult = statePtr->objResultPtr;
    statePtr->objResultPtr = nullptr;
}

QOR_API void
Qor_DiscardResult(Qor_SavedResult *statePtr)
{
    if (statePtr->objResultPtr != nullptr) {
	Qor_DecrRefCount(statePtr->objResultPtr);
	statePtr->objResultPtr = nullptr;
    }
    // When the append buffer was saved, result points into it, so freeing the buffer releases the
    // text too. Otherwise freeProc decides, and a null one means that there is nothing to free.
    if (statePtr->appendResult != nullptr) {
	Qor_Free(statePtr->appendResult);
	statePtr->appendResult = nullptr;
    } else if (statePtr->freeProc != nullptr) {
	if (statePtr->freeProc == QOR_DYNAMIC) {
	    Qor_Free(statePtr->result);
	} else {
	    statePtr->freeProc(statePtr->result);
	}
    }
    statePtr->freeProc = nullptr;
}

// Moves result and return options from one interpreter to another and resets the source. Passing
// the same interpreter twice does nothing, since the final reset would destroy the result.
QOR_API void
Qor_TransferResult(Qor_Interp *sourceInterp, int code, Qor_Interp *targetInterp)
{
    if (sourceInterp == targetInterp) {
	return;
    }
    Interp *sourcePtr = AsInterp(sourceInterp);
    Interp *targetPtr = AsInterp(targetInterp);
    if (code != QOR_OK || sourcePtr->returnOpts != nullptr) {
	// Options are carried over for any code other than QOR_OK, and for QOR_OK only when some
	// exist. They must be read before the source is reset.
	ObjRef optionsPtr(Qor_GetReturnOptions(sourceInterp, code));
	Qor_SetReturnOptions(targetInterp, optionsPtr.get());
	// Restoring a traceback marks the error as logged. Clearing the mark lets the target add its
	// own lines while the error goes on there.
	targetPtr->flags &= ~ERR_ALREADY_LOGGED;
    } else if (targetPtr->returnOpts != nullptr) {
	Qor_DecrRefCount(targetPtr->returnOpts);
	targetPtr->returnOpts = nullptr;
    }
    Qor_SetObjResult(targetInterp, Qor_GetObjResult(sourceInterp));
    Qor_ResetResult(sourceInterp);
}

/* ---------------------------------------------------------------------
 * Error code and error information.
 */

QOR_API void
Qor_SetObjErrorCode(Qor_Interp *interp, Qor_Obj *errorObjPtr)
{
    Interp *iPtr = AsInterp(interp);
    // Taking the new reference first keeps the value alive when it is the one already stored.
    Qor_IncrRefCount(errorObjPtr);
    if (iPtr->errorCode) {
	Qor_DecrRefCount(iPtr->errorCode);
    }
    iPtr->errorCode = errorObjPtr;
}

QOR_API void
Qor_SetErrorCodeVA(Qor_Interp *interp, va_list argList)
{
    // Each argument is one element, quoted as the list syntax requires.
    Qor_Obj *codePtr = Qor_NewObj();
    const char *elem;
    while ((elem = va_arg(argList, const char *)) != nullptr) {
	Qor_ListObjAppendElement(nullptr, codePtr, Qor_NewStringObj(elem, -1));
    }
    Qor_SetObjErrorCode(interp, codePtr);
}

QOR_API void
Qor_SetErrorCode(Qor_Interp *interp, ...)
{
    va_list args;
    va_start(args, interp);
    Qor_SetErrorCodeVA(interp, args);
    va_end(args);
}

// Extends the traceback, creating it from the current result on first use. Because of that, the
// error message must be set before the first call. An empty length starts the traceback without
// adding to it.
QOR_API void
Qor_AddObjErrorInfo(Qor_Interp *interp, const char *message, int length)
{
    Interp *iPtr = AsInterp(interp);
    iPtr->flags |= ERR_LEGACY_COPY;
    if (iPtr->errorInfo == nullptr) {
	/* The traceback starts with the message itself. */
	if (HasLegacyText(iPtr)) {
	    iPtr->errorInfo = Qor_NewStringObj(iPtr->result, -1);
	} else {
	    // The result value itself becomes the traceback, so it is shared from here on and gets
	    // duplicated before the first append. The message in the result thus stays as it was.
	    iPtr->errorInfo = iPtr->objResult;
	}
	Qor_IncrRefCount(iPtr->errorInfo);
	if (iPtr->errorCode == nullptr) {
	    Qor_SetObjErrorCode(interp, NoneCode());
	}
    }
    if (length != 0 && message != nullptr) {
	if (Qor_IsShared(iPtr->errorInfo)) {
	    Qor_Obj *copyPtr = Qor_DuplicateObj(iPtr->errorInfo);
	    Qor_DecrRefCount(iPtr->errorInfo);
	    Qor_IncrRefCount(copyPtr);
	    iPtr->errorInfo = copyPtr;
	}
	Qor_AppendToObj(iPtr->errorInfo, message, length);
    }
}

QOR_API void
Qor_AddErrorInfo(Qor_Interp *interp, const char *message)
{
    Qor_AddObjErrorInfo(interp, message, -1);
}

QOR_API void
Qor_AppendObjToErrorInfo(Qor_Interp *interp, Qor_Obj *objPtr)
{
    // The holder keeps the value alive while its bytes are appended, and releases it afterwards if
    // the caller passed one without references.
    ObjRef holder(objPtr);
    int length;
    const char *message = Qor_GetStringFromObj(objPtr, &length);
    Qor_AddObjErrorInfo(interp, message, length);
}

QOR_API int
Qor_GetErrorLine(Qor_Interp *interp)
{
    return AsInterp(interp)->errorLine;
}

QOR_API void
Qor_SetErrorLine(Qor_Interp *interp, int lineNum)
{
    AsInterp(interp)->errorLine = lineNum;
}

QOR_API void
Qor_LogCommandInfo(Qor_Interp *interp, const char *script, const char *command,
	int length)
{
    QorLogCommandInfo(interp, script, command, length, nullptr, nullptr);
}

}  // extern "C"

namespace {

/* The line of command within script, counted from 1. */
int
LineOf(const char *script, const char *command)
{
    int line = 1;
    // Each round jumps to the next newline before command, and the loop increment steps past it.
    // With the script "a\nb\nc" and command at c, two newlines are found and the line is 3.
    for (const char *p = script; p < command; p++) {
	p = static_cast<const char *>(std::memchr(p, '\n', (size_t) (command - p)));
	if (p == nullptr) {
	    break;
	}
	line++;
    }
    return line;
}

/*
 * The traceback before its first line: the message, from the legacy text
 * or a copy of the result value (a copy at once: lines get appended).
 */
void
StartErrorInfo(Interp *iPtr)
{
    iPtr->flags |= ERR_LEGACY_COPY;
    if (iPtr->errorInfo == nullptr) {
	const char *bytes;
	int length;
	if (HasLegacyText(iPtr)) {
	    bytes = iPtr->result;
	    length = (int) std::strlen(bytes);
	} else {
	    bytes = Qor_GetStringFromObj(iPtr->objResult, &length);
	}
	/* Room for a few lines of traceback up front. */
	Qor_Obj *infoPtr = Qor_NewObj();
	// Reserving 400 bytes beyond the message lets several traceback lines be appended without
	// reallocation. If the attempt fails or the message is huge, a plain append is used.
	if (length < INT32_MAX / 2 && Qor_AttemptSetObjLength(infoPtr, length + 400)) {
	    std::memcpy(infoPtr->bytes, bytes, (size_t) length);
	    Qor_SetObjLength(infoPtr, length);
	} else {
	    Qor_AppendToObj(infoPtr, bytes, length);
	}
	iPtr->errorInfo = infoPtr;
	Qor_IncrRefCount(iPtr->errorInfo);
	if (iPtr->errorCode == nullptr) {
	    Qor_SetObjErrorCode(P(iPtr), NoneCode());
	}
    } else if (Qor_IsShared(iPtr->errorInfo)) {
	Qor_Obj *copyPtr = Qor_DuplicateObj(iPtr->errorInfo);
	Qor_DecrRefCount(iPtr->errorInfo);
	Qor_IncrRefCount(copyPtr);
	iPtr->errorInfo = copyPtr;
    }
}

}  // namespace

void
QorLogCommandInfo(Qor_Interp *interp, const char *script, const char *command,
	int length, const unsigned char *pc, Qor_Obj **)
{
    // The same test is made again in QorLogCommandLine. Making it here too avoids counting
    // newlines for a line that would be thrown away.
    if (AsInterp(interp)->flags & ERR_ALREADY_LOGGED) {
	return;
    }
    QorLogCommandLine(interp, command,
	    length, command != nullptr ? LineOf(script, command) : 0, pc);
}

// Called once per level while an error unwinds. It adds a traceback line when there is a command
// text, and then records the frame on the error stack. Nothing happens once ERR_ALREADY_LOGGED is
// set.
void
QorLogCommandLine(Qor_Interp *interp, const char *command, int length,
	int line, const unsigned char *pc)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & ERR_ALREADY_LOGGED) {
	return;
    }
    if (command != nullptr) {
	iPtr->errorLine = line;
	// This has to be read before StartErrorInfo creates the traceback, as it selects between the
	// "while executing" and "invoked from within" headings.
	bool first = (iPtr->errorInfo == nullptr);
	/* At most 150 bytes, cut back to a character boundary. */
	int cut = length;
	bool elided = false;
	if (length > 150) {
	    cut = 150;
	    // Bytes of the form 10xxxxxx continue a UTF-8 character. If byte 150 is the last byte of a
	    // three-byte character starting at 148, the cut moves back to 148 and the character is
	    // left out whole.
	    while (cut > 0 && (command[cut] & 0xC0) == 0x80) {
		cut--;
	    }
	    elided = true;
	}
	/* One append of the whole line: errors in loops come by the thousand. */
	StartErrorInfo(iPtr);
	static const char whileHead[] = "\n    while executing\n\"";
	static const char invokedHead[] = "\n    invoked from within\n\"";
	// Sized for the longer heading, 150 bytes of command, three dots and the closing quote.
	// Changing the cut or a heading means changing this sum.
	char buf[sizeof(invokedHead) + 150 + 4];
	const char *head = first ? whileHead : invokedHead;
	size_t n = first ? sizeof(whileHead) - 1 : sizeof(invokedHead) - 1;
	std::memcpy(buf, head, n);
	std::memcpy(buf + n, command, (size_t) cut);
	n += (size_t) cut;
	if (elided) {
	    std::memcpy(buf + n, "...", 3);
	    n += 3;
	}
	buf[n++] = '"';
	Qor_AppendToObj(iPtr->errorInfo, buf, (int) n);
	FollowErrorVars(iPtr);
    }

    // The first failure since the last reset starts a new stack. Later levels skip this and only
    // add their pair below.
    if (iPtr->resetErrorStack) {
	if (pc != nullptr) {
	    /* Compiled code left its inner context for us. */
	    RestartErrorStack(iPtr, iPtr->innerContext);
	} else {
	    ObjRef cmdPtr(command ? Qor_NewStringObj(command, length)
		    : Qor_NewObj());
	    RestartErrorStack(iPtr, cmdPtr.get());
	}
    }
    CallFrame *framePtr = iPtr->topFrame;
    CallFrame *varFramePtr = iPtr->varFrame;
    if (framePtr == nullptr || framePtr->wordCount == 0) {
	return;
    }
    Qor_Obj *stackPtr = UnsharedErrorStack(iPtr);
    // The code runs against another frame's variables, so the level difference is recorded: frame
    // level 3 working on the variables of level 1 gives UP 2. Otherwise a CALL pair records the
    // frame's words, except for the root frame, which is no call.
    if (framePtr != varFramePtr && varFramePtr != nullptr) {
	PushStackPair(stackPtr, iPtr->upLiteral, nullptr,
		framePtr->level - varFramePtr->level, nullptr);
    } else if (framePtr != iPtr->rootFrame) {
	PushStackPair(stackPtr, iPtr->callLiteral, nullptr, framePtr->wordCount,
		framePtr->words);
    }
}

// Starts a new error stack with the message as its inner context, but only if a reset is pending.
// An error already unwinding keeps its stack.
void
QorErrorStackResetIf(Qor_Interp *interp, const char *msg, int length)
{
    Interp *iPtr = AsInterp(interp);
    UnsharedErrorStack(iPtr);
    if (iPtr->resetErrorStack) {
	ObjRef textPtr(Qor_NewStringObj(msg, length));
	RestartErrorStack(iPtr, textPtr.get());
    }
}

// Called as a return passes one level. With returnLevel 2 the first call leaves 1 and answers
// QOR_RETURN; the second reaches 0, answers the stored returnCode and puts back the defaults of
// level 1 and QOR_OK.
int
QorUpdateReturnInfo(Interp *iPtr)
{
    int level = --iPtr->returnLevel;
    if (level < 0) {
	Qor_Panic("QorUpdateReturnInfo: negative return level");
    }
    if (level > 0) {
	return QOR_RETURN;
    }
    int code = iPtr->returnCode;
    iPtr->returnLevel = 1;
    iPtr->returnCode = QOR_OK;
    // The return has now turned into a real error, so the error variables are due to be written.
    if (code == QOR_ERROR) {
	iPtr->flags |= ERR_LEGACY_COPY;
    }
    return code;
}

/* ---------------------------------------------------------------------
 * Return options.
 */

int
QorGetCompletionCodeFromObj(Qor_Interp *interp, Qor_Obj *value, int *codePtr)
{
    static const char *const codeNames[] = {
	"ok", "error", "return", "break", "continue", nullptr
    };
    /* A word already known as a code name skips the integer parse. */
    bool known = value->typePtr == &qorIndexType
	    && value->internalRep.twoPtrValue.ptr1 == (const void *) codeNames;
    if (!known && Qor_GetIntFromObj(nullptr, value, codePtr) == QOR_OK) {
	return QOR_OK;
    }
    if (Qor_GetIndexFromObj(nullptr, value, codeNames, nullptr, 0, codePtr)
	    == QOR_OK) {
	return QOR_OK;
    }
    return QorErrorf(interp, "QOR RESULT ILLEGAL_CODE",
	    "bad completion code \"%s\": must be ok, error, return, break, "
	    "continue, or an integer", Qor_GetString(value));
}

namespace {

// Compares the text by length and bytes, since an option word from a script is rarely the same
// object as the shared key.
bool
IsKey(Qor_Obj *wordPtr, OptionKey which)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(wordPtr, &length);
    int keyLength;
    const char *key = Qor_GetStringFromObj(Key(which), &keyLength);
    return length == keyLength && std::memcmp(bytes, key, (size_t) length) == 0;
}

/* Copies every entry of a dictionary value into the options. */
void
MergeDict(Qor_Obj *optionsPtr, Qor_Obj *dictPtr)
{
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    if (Qor_DictObjFirst(nullptr, dictPtr, &search, &keyPtr, &valuePtr, &done)
	    != QOR_OK) {
	return;
    }
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	Qor_DictObjPut(nullptr, optionsPtr, keyPtr, valuePtr);
    }
    Qor_DictObjDone(&search);
}

}  // namespace

// Folds option words into one dictionary and takes out -code and -level, which are returned as
// numbers. On success the caller owns a reference to *optionsPtr; on failure the outputs are
// untouched and the interpreter holds the message.
int
QorMergeReturnOptions(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	Qor_Obj **optionsPtr, int *codePtr, int *levelPtr)
{
    ObjRef returnOpts(Qor_NewDictObj());
    Qor_Obj *optsPtr = returnOpts.get();
    int code = QOR_OK;
    int level = 1;

    // Words are taken in pairs from left to right, a later pair replacing an earlier one. An
    // unpaired last word is ignored.
    for (int i = 0; i + 1 < objc; i += 2) {
	if (!IsKey(objv[i], KEY_OPTIONS)) {
	    Qor_DictObjPut(nullptr, optsPtr, objv[i], objv[i + 1]);
	    continue;
	}
	ObjRef nested(objv[i + 1]);
	// Unfolds nested -options: each dictionary is merged and may bring in a further -options
	// entry, which is removed and merged next. With {-level 2 -options {-level 3}} the inner value
	// wins and the level is 3.
	for (;;) {
	    int size;
	    if (Qor_DictObjSize(nullptr, nested.get(), &size) != QOR_OK) {
		return QorErrorf(interp, "QOR RESULT ILLEGAL_OPTIONS",
			"bad %s value: expected dictionary but got \"%s\"",
			"-options", Qor_GetString(nested.get()));
	    }
	    MergeDict(optsPtr, nested.get());
	    Qor_Obj *morePtr = GetOption(optsPtr, KEY_OPTIONS);
	    if (morePtr == nullptr) {
		break;
	    }
	    nested = ObjRef(morePtr);
	    Qor_DictObjRemove(nullptr, optsPtr, Key(KEY_OPTIONS));
	}
    }

    if (Qor_Obj *valuePtr = GetOption(optsPtr, KEY_CODE)) {
	if (QorGetCompletionCodeFromObj(interp, valuePtr, &code) != QOR_OK) {
	    return QOR_ERROR;
	}
	// The key is removed only after its value has been parsed, since valuePtr is borrowed from
	// this dictionary.
	Qor_DictObjRemove(nullptr, optsPtr, Key(KEY_CODE));
    }
    if (Qor_Obj *valuePtr = GetOption(optsPtr, KEY_LEVEL)) {
	if (Qor_GetIntFromObj(nullptr, valuePtr, &level) != QOR_OK || level < 0) {
	    return QorErrorf(interp, "QOR RESULT ILLEGAL_LEVEL",
		    "bad -level value: expected non-negative integer but got "
		    "\"%s\"", Qor_GetString(valuePtr));
	}
	Qor_DictObjRemove(nullptr, optsPtr, Key(KEY_LEVEL));
    }
    if (Qor_Obj *valuePtr = GetOption(optsPtr, KEY_ERRORCODE)) {
	int length;
	if (Qor_ListObjLength(nullptr, valuePtr, &length) != QOR_OK) {
	    return QorErrorf(interp, "QOR RESULT ILLEGAL_ERRORCODE",
		    "bad -errorcode value: expected a list but got \"%s\"",
		    Qor_GetString(valuePtr));
	}
    }
    if (Qor_Obj *valuePtr = GetOption(optsPtr, KEY_ERRORSTACK)) {
	int length;
	if (Qor_ListObjLength(nullptr, valuePtr, &length) != QOR_OK) {
	    return QorErrorf(interp, "QOR RESULT NONLIST_ERRORSTACK",
		    "bad -errorstack value: expected a list but got \"%s\"",
		    Qor_GetString(valuePtr));
	}
	// The stack is a sequence of tag and value pairs, so its list must have an even length.
	if (length % 2) {
	    return QorErrorf(interp, "QOR RESULT ODDSIZEDLIST_ERRORSTACK",
		    "forbidden odd-sized list for -errorstack: \"%s\"",
		    Qor_GetString(valuePtr));
	}
    }

    if (code == QOR_RETURN) {
	/* "-code return" is one more level of an ordinary return. */
	code = QOR_OK;
	// For example, "-code return -level 1" becomes code QOR_OK with level 2. At the largest int
	// the level stays put instead of overflowing.
	if (level < INT32_MAX) {
	    level++;
	}
    }
    *codePtr = code;
    *levelPtr = level;
    *optionsPtr = returnOpts.release();
    return QOR_OK;
}

// Installs the options and the error details they give, then decides how to leave. Level 0
// delivers the code at once; any other level is stored for QorUpdateReturnInfo to count down, and
// QOR_RETURN is answered.
int
QorProcessReturn(Qor_Interp *interp, int code, int level, Qor_Obj *returnOpts)
{
    Interp *iPtr = AsInterp(interp);
    // When the same dictionary is already installed, the interpreter holds its reference and
    // nothing changes hands.
    if (iPtr->returnOpts != returnOpts) {
	Qor_IncrRefCount(returnOpts);
	if (iPtr->returnOpts != nullptr) {
	    Qor_DecrRefCount(iPtr->returnOpts);
	}
	iPtr->returnOpts = returnOpts;
    }
    /* "error msg" compiled gives no options: nothing to look up. */
    int size;
    if (code == QOR_ERROR && Qor_DictObjSize(nullptr, returnOpts, &size) == QOR_OK
	    && size == 0) {
	if (iPtr->errorInfo != nullptr) {
	    Qor_DecrRefCount(iPtr->errorInfo);
	    iPtr->errorInfo = nullptr;
	}
	Qor_SetObjErrorCode(interp, NoneCode());
    } else if (code == QOR_ERROR) {
	if (iPtr->errorInfo != nullptr) {
	    Qor_DecrRefCount(iPtr->errorInfo);
	    iPtr->errorInfo = nullptr;
	}
	if (Qor_Obj *valuePtr = GetOption(returnOpts, KEY_ERRORINFO)) {
	    // An empty -errorinfo counts as not given, so the traceback starts afresh from the
	    // message. The text is fetched when length is 0 because a value without a string form may
	    // still have content.
	    if (valuePtr->length != 0 || Qor_GetString(valuePtr)[0] != '\0') {
		iPtr->errorInfo = valuePtr;
		Qor_IncrRefCount(valuePtr);
		// The given traceback is taken as complete, so the logging functions add neither lines nor
		// stack pairs to it.
		iPtr->flags |= ERR_ALREADY_LOGGED;
	    }
	}
	if (Qor_Obj *valuePtr = GetOption(returnOpts, KEY_ERRORSTACK)) {
	    int valueObjc;
	    Qor_Obj **valueObjv;
	    ObjRef holder(valuePtr);
	    if (Qor_ListObjGetElements(nullptr, valuePtr, &valueObjc, &valueObjv)
		    == QOR_OK) {
		/* The given pairs replace the whole stack. */
		Qor_Obj *stackPtr = Qor_NewListObj(valueObjc, valueObjv);
		Qor_IncrRefCount(stackPtr);
		Qor_DecrRefCount(iPtr->errorStack);
		iPtr->errorStack = stackPtr;
		// Without this the next logged failure would discard the stack just installed.
		iPtr->resetErrorStack = 0;
	    }
	}
	if (Qor_Obj *valuePtr = GetOption(returnOpts, KEY_ERRORCODE)) {
	    Qor_SetObjErrorCode(interp, valuePtr);
	} else {
	    Qor_SetObjErrorCode(interp, NoneCode());
	}
	if (Qor_Obj *valuePtr = GetOption(returnOpts, KEY_ERRORLINE)) {
	    int line;
	    if (Qor_GetIntFromObj(nullptr, valuePtr, &line) == QOR_OK) {
		iPtr->errorLine = line;
	    }
	}
    }
    if (level == 0) {
	if (code == QOR_ERROR) {
	    iPtr->flags |= ERR_LEGACY_COPY;
	}
	return code;
    }
    iPtr->returnLevel = level;
    iPtr->returnCode = code;
    return QOR_RETURN;
}

// Returns the options without their -errorstack entry. A shared dictionary is duplicated first, so
// the caller has to continue with the returned pointer.
Qor_Obj *
QorNoErrorStack(Qor_Interp *, Qor_Obj *options)
{
    if (GetOption(options, KEY_ERRORSTACK) == nullptr) {
	return options;
    }
    if (Qor_IsShared(options)) {
	options = Qor_DuplicateObj(options);
    }
    Qor_DictObjRemove(nullptr, options, Key(KEY_ERRORSTACK));
    return options;
}

extern "C" {

QOR_API Qor_Obj *
Qor_GetReturnOptions(Qor_Interp *interp, int code)
{
    Interp *iPtr = AsInterp(interp);
    // Works on a copy, since the entries added below describe this one completion and must not end
    // up in the stored options. The new dictionary is returned without a reference held for the
    // caller.
    Qor_Obj *optionsPtr = iPtr->returnOpts ? Qor_DuplicateObj(iPtr->returnOpts)
	    : Qor_NewDictObj();
    if (code == QOR_RETURN) {
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_CODE),
		Qor_NewIntObj(iPtr->returnCode));
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_LEVEL),
		Qor_NewIntObj(iPtr->returnLevel));
    } else {
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_CODE), Qor_NewIntObj(code));
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_LEVEL), Qor_NewIntObj(0));
    }
    if (code == QOR_ERROR) {
	// Adding empty text has side effects that are wanted here: it creates the traceback from the
	// result and sets the code NONE if they are missing, so the checks below find both.
	Qor_AddErrorInfo(interp, "");
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_ERRORSTACK), iPtr->errorStack);
    }
    if (iPtr->errorCode != nullptr) {
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_ERRORCODE), iPtr->errorCode);
    }
    if (iPtr->errorInfo != nullptr) {
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_ERRORINFO), iPtr->errorInfo);
	Qor_DictObjPut(nullptr, optionsPtr, Key(KEY_ERRORLINE),
		Qor_NewIntObj(iPtr->errorLine));
    }
    return optionsPtr;
}

QOR_API int
Qor_SetReturnOptions(Qor_Interp *interp, Qor_Obj *options)
{
    // Keeps the options alive while they are taken apart, and frees them at the end if the caller
    // held no reference.
    ObjRef holder(options);
    int objc;
    Qor_Obj **objv;
    if (Qor_ListObjGetElements(nullptr, options, &objc, &objv) != QOR_OK
	    || (objc % 2)) {
	return QorErrorf(interp, "QOR RESULT ILLEGAL_OPTIONS",
		"expected dict but got \"%s\"", Qor_GetString(options));
    }
    /* The words belong to the list form, which merging must not disturb. */
    Qor_Obj *mergedOpts;
    int code, level;
    if (QorMergeReturnOptions(interp, objc, objv, &mergedOpts, &code, &level)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    code = QorProcessReturn(interp, code, level, mergedOpts);
    // Drops the reference obtained from the merge. QorProcessReturn has taken its own for the
    // interpreter.
    Qor_DecrRefCount(mergedOpts);
    return code;
}

/* ---------------------------------------------------------------------
 * Saved interpreter state.
 */

}  // extern "C"

// A snapshot of result, return state and error state. Each non-null pointer holds a reference, so
// the values outlive later resets of the interpreter.
struct Qor_InterpState_ {
    int status;
    int flags;
    int returnLevel;
    int returnCode;
    Qor_Obj *errorInfo;
    Qor_Obj *errorCode;
    Qor_Obj *returnOpts;
    Qor_Obj *errorStack;
    int resetErrorStack;
    Qor_Obj *objResult;
};

namespace {

inline Qor_Obj *
Held(Qor_Obj *objPtr)
{
    if (objPtr != nullptr) {
	Qor_IncrRefCount(objPtr);
    }
    return objPtr;
}

inline void
Drop(Qor_Obj *objPtr)
{
    if (objPtr != nullptr) {
	Qor_DecrRefCount(objPtr);
    }
}

/* Stores an owned reference in a field, dropping what was there. */
inline void
Replace(Qor_Obj **fieldPtr, Qor_Obj *ownedPtr)
{
    Qor_Obj *oldPtr = *fieldPtr;
    *fieldPtr = ownedPtr;
    // The old value goes only after the field has changed, so the field never refers to a released
    // value, even when both are the same object.
    Drop(oldPtr);
}

}  // namespace

extern "C" {

// Copies the state without clearing it, so the interpreter goes on as before. Each saved state
// must be passed to either Qor_RestoreInterpState or Qor_DiscardInterpState, and both free it.
QOR_API Qor_InterpState
Qor_SaveInterpState(Qor_Interp *interp, int status)
{
    Interp *iPtr = AsInterp(interp);
    auto *statePtr = static_cast<Qor_InterpState_ *>(
	    Qor_Alloc(sizeof(Qor_InterpState_)));
    statePtr->status = status;
    // Only this one flag is kept. The restore merges it back and leaves every other flag at its
    // value of that moment.
    statePtr->flags = iPtr->flags & ERR_ALREADY_LOGGED;
    statePtr->returnLevel = iPtr->returnLevel;
    statePtr->returnCode = iPtr->returnCode;
    statePtr->errorInfo = Held(iPtr->errorInfo);
    statePtr->errorCode = Held(iPtr->errorCode);
    statePtr->returnOpts = Held(iPtr->returnOpts);
    statePtr->errorStack = Held(iPtr->errorStack);
    statePtr->resetErrorStack = iPtr->resetErrorStack;
    // Fetching the value first turns any legacy text into it, so one field is enough for the whole
    // result.
    statePtr->objResult = Held(Qor_GetObjResult(interp));
    return reinterpret_cast<Qor_InterpState>(statePtr);
}

QOR_API int
Qor_RestoreInterpState(Qor_Interp *interp, Qor_InterpState state)
{
    Interp *iPtr = AsInterp(interp);
    auto *statePtr = reinterpret_cast<Qor_InterpState_ *>(state);
    // Read out now because the state is freed before the function returns it.
    int status = statePtr->status;
    iPtr->flags = (iPtr->flags & ~ERR_ALREADY_LOGGED) | statePtr->flags;
    iPtr->returnLevel = statePtr->returnLevel;
    iPtr->returnCode = statePtr->returnCode;
    iPtr->resetErrorStack = statePtr->resetErrorStack;
    Replace(&iPtr->errorInfo, Held(statePtr->errorInfo));
    Replace(&iPtr->errorCode, Held(statePtr->errorCode));
    Replace(&iPtr->returnOpts, Held(statePtr->returnOpts));
    // A missing saved stack leaves the current one in place, unlike the other fields, which may
    // become null.
    if (statePtr->errorStack != nullptr) {
	Replace(&iPtr->errorStack, Held(statePtr->errorStack));
    }
    // The interpreter takes its own reference here, before discarding the state drops the saved
    // one.
    Qor_SetObjResult(interp, statePtr->objResult);
    Qor_DiscardInterpState(state);
    if (iPtr->flags & ERR_LEGACY_COPY) {
	/* What a read of the variables would now refresh them to. */
	if (iPtr->errorInfo != nullptr) {
	    WriteErrorVar(iPtr, iPtr->eiVar, iPtr->errorInfo);
	}
	if (iPtr->errorCode != nullptr) {
	    WriteErrorVar(iPtr, iPtr->ecVar, iPtr->errorCode);
	}
    }
    return status;
}

QOR_API void
Qor_DiscardInterpState(Qor_InterpState state)
{
    auto *statePtr = reinterpret_cast<Qor_InterpState_ *>(state);
    if (statePtr == nullptr) {
	return;
    }
    Drop(statePtr->errorInfo);
    Drop(statePtr->errorCode);
    Drop(statePtr->returnOpts);
    Drop(statePtr->errorStack);
    Drop(statePtr->objResult);
    Qor_Free(statePtr);
}

/* ---------------------------------------------------------------------
 * Argument helpers.
 */

QOR_API void
Qor_WrongNumArgs(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	const char *message)
{
    Interp *iPtr = AsInterp(interp);
    ObjRef msgPtr;
    // A caller trying several syntaxes sets this flag to extend the previous message, which gives:
    // wrong # args: should be "a b" or "c d". The flag is cleared, so it applies to one call.
    if (iPtr->flags & INTERP_ALTERNATE_WRONG_ARGS) {
	iPtr->flags &= ~INTERP_ALTERNATE_WRONG_ARGS;
	msgPtr = ObjRef(Qor_DuplicateObj(Qor_GetObjResult(interp)));
	Qor_AppendToObj(msgPtr.get(), " or \"", -1);
    } else {
	msgPtr = ObjRef(Qor_NewStringObj("wrong # args: should be \"", -1));
    }
    if (objc < 0) {
	objc = 0;
    }
    int printed = 0;
    auto print = [&](Qor_Obj *wordPtr) {
	if (printed > 0) {
	    Qor_AppendToObj(msgPtr.get(), " ", 1);
	}
	// The first word is printed without quoting and later ones as list elements, so a word with
	// spaces shows up as one argument.
	AppendWordForMessage(msgPtr.get(), wordPtr, printed > 0);
	printed++;
    };
    const EnsembleRewrite &rewrite = iPtr->wordRewrite;
    int first = 0;
    // If the user's two words "ns sub" were replaced by one inserted word, the two source words
    // are printed and objv is printed from index 1. When objc is smaller than the inserted count,
    // the words do not match the rewrite and objv is printed as it is.
    if (rewrite.sourceObjs != nullptr && objc >= rewrite.numInsertedObjs
	    && rewrite.numInsertedObjs >= 0 && rewrite.numRemovedObjs >= 0) {
	/* Show the words as the user wrote them, not the rewritten ones. */
	for (int i = 0; i < rewrite.numRemovedObjs; i++) {
	    print(rewrite.sourceObjs[i]);
	}
	first = rewrite.numInsertedObjs;
    }
    for (int i = first; i < objc; i++) {
	print(objv[i]);
    }
    if (message != nullptr) {
	if (printed > 0) {
	    Qor_AppendToObj(msgPtr.get(), " ", 1);
	}
	Qor_AppendToObj(msgPtr.get(), message, -1);
    }
    Qor_AppendToObj(msgPtr.get(), "\"", 1);
    Qor_SetObjResult(interp, msgPtr.get());
    Qor_SetErrorCode(interp, "QOR", "WRONGARGS", static_cast<char *>(nullptr));
}

// Finds a value in a null-terminated table whose entries are offset bytes apart, each starting
// with a string pointer. The match is cached in the value with the table's address, so the table
// must stay in place and unchanged as long as such values live.
QOR_API int
Qor_GetIndexFromObjStruct(Qor_Interp *interp, Qor_Obj *objPtr,
	const void *tablePtr, int offset, const char *msg, int flags,
	int *indexPtr)
{
    /* Narrower strides would read overlapping, misaligned pointers. */
    if (offset < (int) sizeof(char *)) {
	offset = (int) sizeof(char *);
    }
    const char *base = static_cast<const char *>(tablePtr);
    auto entryAt = [&](int i) {
	return *reinterpret_cast<const char *const *>(
		base + (size_t) i * (size_t) offset);
    };
    // The cached index holds only for the same table walked with the same stride. Structs of one
    // array could otherwise be read at the wrong positions.
    if (objPtr->typePtr == &qorIndexType
	    && objPtr->internalRep.twoPtrValue.ptr1 == tablePtr
	    && (int) ((uintptr_t) objPtr->internalRep.twoPtrValue.ptr2 >> 32)
		    == offset) {
	*indexPtr = (int) (uint32_t) (uintptr_t)
		objPtr->internalRep.twoPtrValue.ptr2;
	return QOR_OK;
    }

    int length;
    const char *key = Qor_GetStringFromObj(objPtr, &length);
    // strncmp stops at a NUL, so a key containing one could match a shorter entry, and
    // entry[length] would lie beyond that entry's end. Such keys match nothing.
    bool hasNul = std::memchr(key, '\0', (size_t) length) != nullptr;
    int index = -1;
    int numAbbrev = 0;
    bool exact = false;
    for (int i = 0; entryAt(i) != nullptr; i++) {
	const char *entry = entryAt(i);
	if (hasNul || std::strncmp(entry, key, (size_t) length) != 0) {
	    continue;
	}
	// An exact match ends the search and beats abbreviations seen earlier, so "in" is found in a
	// table holding "info" and "in".
	if (entry[length] == '\0') {
	    index = i;
	    exact = true;
	    break;
	}
	numAbbrev++;
	index = i;
    }
    // An abbreviation needs to be unique and allowed. An empty key is a prefix of every entry, so
    // it is accepted only if the table has an empty entry of its own.
    if (!exact && ((flags & QOR_EXACT) || length == 0 || numAbbrev != 1)) {
	if (interp != nullptr) {
	    ObjRef resultPtr(Qor_NewStringObj(
		    (numAbbrev > 1 && !(flags & QOR_EXACT)) ? "ambiguous " : "bad ",
		    -1));
	    Qor_AppendStringsToObj(resultPtr.get(), msg ? msg : "", " \"",
		    static_cast<char *>(nullptr));
	    Qor_AppendToObj(resultPtr.get(), key, length);
	    int count = 0;
	    // Empty entries are left out of the count and the list, as they would print as nothing.
	    // The count decides where "or" goes.
	    for (int i = 0; entryAt(i) != nullptr; i++) {
		count += (entryAt(i)[0] != '\0');
	    }
	    if (count == 0) {
		Qor_AppendToObj(resultPtr.get(), "\": no valid options", -1);
	    } else {
		Qor_AppendToObj(resultPtr.get(), "\": must be ", -1);
		int seen = 0;
		for (int i = 0; entryAt(i) != nullptr; i++) {
		    const char *entry = entryAt(i);
		    if (entry[0] == '\0') {
			continue;
		    }
		    seen++;
		    // Two options read "a or b" and three read "a, b, or c".
		    if (seen > 1) {
			Qor_AppendToObj(resultPtr.get(),
				seen < count ? ", " : (count > 2 ? ", or " : " or "),
				-1);
		    }
		    Qor_AppendToObj(resultPtr.get(), entry, -1);
		}
	    }
	    Qor_SetObjResult(interp, resultPtr.get());
	    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "INDEX", msg ? msg : "",
		    Qor_GetString(objPtr), static_cast<char *>(nullptr));
	}
	return QOR_ERROR;
    }

    RegisterIndexType();
    // The old internal form goes only now: the text exists since the key was fetched, so the value
    // stays complete, and a failed lookup leaves the form untouched.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = const_cast<void *>(tablePtr);
    objPtr->internalRep.twoPtrValue.ptr2 = (void *) (uintptr_t)
	    (((uint64_t) (uint32_t) offset << 32) | (uint32_t) index);
    objPtr->typePtr = &qorIndexType;
    *indexPtr = index;
    return QOR_OK;
}

QOR_API int
Qor_GetIndexFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
	const char *const *tablePtr, const char *msg, int flags, int *indexPtr)
{
    return Qor_GetIndexFromObjStruct(interp, objPtr, tablePtr,
	    (int) sizeof(char *), msg, flags, indexPtr);
}

}  // extern "C"

// Releases the references the interpreter holds for results and errors and clears each field, so a
// second call finds nothing to release.
void
QorFreeResultState(Interp *iPtr)
{
    Qor_Obj **fields[] = {&iPtr->objResult, &iPtr->errorInfo, &iPtr->eiVar,
	    &iPtr->errorCode, &iPtr->ecVar, &iPtr->errorStack, &iPtr->returnOpts,
	    &iPtr->upLiteral, &iPtr->callLiteral, &iPtr->innerLiteral,
	    &iPtr->innerContext};
    for (Qor_Obj **fieldPtr : fields) {
	if (*fieldPtr != nullptr) {
	    Qor_DecrRefCount(*fieldPtr);
	    *fieldPtr = nullptr;
	}
    }
    Qor_Free(iPtr->appendResult.ptr);
    iPtr->appendResult.ptr = nullptr;
}

// Formats a message into the result, sets the error code if one is given and returns QOR_ERROR, so
// callers can return the call directly. The code text is a list written out, for example three
// words in "QOR RESULT ILLEGAL_CODE". A null interpreter skips the message.
int
QorErrorf(Qor_Interp *interp, const char *errorCode, const char *format, ...)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    Qor_Obj *msgPtr;
    // vsnprintf reports the full length even when it cuts the text. Up to 511 characters fit with
    // the NUL; from 512 on the text is formatted again into a block of n + 1 bytes, with the
    // arguments started afresh because the first pass used them up.
    if (n >= (int) sizeof(buf)) {
	msgPtr = Qor_NewObj();
	va_start(args, format);
	char *big = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
	std::vsnprintf(big, (size_t) n + 1, format, args);
	va_end(args);
	Qor_AppendToObj(msgPtr, big, n);
	Qor_Free(big);
    } else {
	msgPtr = Qor_NewStringObj(buf, n);
    }
    // The result is replaced only after formatting, so the arguments may point into the previous
    // result.
    Qor_SetObjResult(interp, msgPtr);
    if (errorCode) {
	Qor_SetObjErrorCode(interp, Qor_NewStringObj(errorCode, -1));
    }
    return QOR_ERROR;
}
