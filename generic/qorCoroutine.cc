/*
 * qorCoroutine.cc --
 *
 *	Coroutines (each with its own execution environment, switched by
 *	pointer exchange) and tail calls, both on the non-recursive evaluator.
 */

#include "qorInterp.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorExec.h"
#include "qorCoroutine.h"
#include "qorCompile.h"

#include <cstddef>
#include <algorithm>
#include <vector>

namespace {

inline Interp *
I(Qor_Interp *interp)
{
    return AsInterp(interp);
}

// IntData and DataInt are a pair: a small integer travels in a callback's pointer-sized data slot
// by value, so nothing is allocated or freed for it.
inline ClientData
IntData(intptr_t value)
{
    return reinterpret_cast<ClientData>(value);
}

inline int
DataInt(ClientData data)
{
    return (int) reinterpret_cast<intptr_t>(data);
}

/* The interpreter fields a switch exchanges. */
struct CorContext {
    CallFrame *framePtr;
    CallFrame *varFramePtr;
    CmdFrame *cmdFramePtr;
    Qor_HashTable *lineLABCPtr;
};

}  // namespace

// Allocated by QorNRCoroutineObjCmd and freed by NRCoroutineExitCallback. While the coroutine is
// suspended, stackLevel is null and running holds the fields to install at the next resumption.
// While it runs, stackLevel is set and caller, callerEEPtr and auxNumLevels hold what the resumer
// gets back.
struct CoroutineData {
    Command *cmdPtr;
    ExecEnv *eePtr;		/* none once the body has finished */
    ExecEnv *callerEEPtr;
    CorContext caller;
    CorContext running;
    // The coroutine's own copy of its creator's table, owned by this record; running.lineLABCPtr
    // starts out pointing at it.
    Qor_HashTable *lineLABCPtr;
    void *stackLevel;		/* set while running */
    // Changes meaning with the state: the coroutine's own nesting depth while suspended, the
    // resumer's numLevels while running. With a resumer at 5 and an own depth of 3, Resume stores
    // 5 here and runs at 8; suspending at 9 puts numLevels back to 5 and stores 4.
    int auxNumLevels;
    int nargs;			/* -1 after yield, -2 after yieldto */
};

namespace {

/*
 * A coroutine's interpreter stack starts as one 512-byte allocator block
 * (8 bytes of which are its header): a suspended procedure body typically
 * holds 40 to 55 words, and a deeper one grows a second chunk as any
 * environment does. Many suspended coroutines then cost little each.
 */
constexpr int kCoroStackWords =
	(512 - 8 - (int) offsetof(ExecStack, stackWords)) / (int) sizeof(Qor_Obj *);
// Fixed fields added to ExecStack are paid for out of the 512 bytes, so they reduce the word
// count; this stops the build before a procedure frame no longer fits.
static_assert(kCoroStackWords >= 32, "room for a procedure frame");

// Declared early because RewindCoroutine calls it; its address in a command's nreProc is also how
// this module recognizes a coroutine command.
int NRInterpCoroutine(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]);

// Copies bare pointers and takes no references. The environment and numLevels are not part of the
// context, so each switch has to handle them separately.
inline void
SaveContext(Interp *iPtr, CorContext &ctx)
{
    ctx.framePtr = iPtr->topFrame;
    ctx.varFramePtr = iPtr->varFrame;
    ctx.cmdFramePtr = iPtr->cmdFramePtr;
    ctx.lineLABCPtr = iPtr->lineLitArgsBC;
}

inline void
RestoreContext(Interp *iPtr, const CorContext &ctx)
{
    iPtr->topFrame = ctx.framePtr;
    iPtr->varFrame = ctx.varFramePtr;
    iPtr->cmdFramePtr = ctx.cmdFramePtr;
    iPtr->lineLitArgsBC = ctx.lineLABCPtr;
}

// The global namespace is written as "::" without consulting its qualifiedName, since the result
// must resolve back to the same namespace.
const char *
NsFullName(Interp *iPtr, Namespace *nsPtr)
{
    return nsPtr == iPtr->globalNs ? "::" : nsPtr->qualifiedName;
}

/* A word list whose element 0 becomes the namespace's full name. */
Qor_Obj *
TailcallList(Qor_Interp *interp, Namespace *nsPtr, int objc,
	Qor_Obj *const objv[], const char *failure)
{
    Interp *iPtr = I(interp);
    Qor_Obj *nsObj = Qor_NewStringObj(NsFullName(iPtr, nsPtr), -1);
    Qor_Namespace *found = nullptr;
    Qor_IncrRefCount(nsObj);
    // QorNRRunTailcall later finds the namespace again from this word alone, so the name has to
    // lead back to nsPtr. A mismatch would run the command in the wrong namespace, hence the
    // panic.
    if (QorGetNamespaceFromObj(interp, nsObj, &found) != QOR_OK
	    || reinterpret_cast<Namespace *>(found) != nsPtr) {
	Qor_Panic("%s", failure);
    }
    /* The words are copied once, the name already in place. */
    Qor_Obj *small[16];
    // Up to 16 words use the array on the stack; longer commands use the vector, which must live
    // until the list is built.
    std::vector<Qor_Obj *> large;
    Qor_Obj **words = small;
    if (objc > 16) {
	large.resize((size_t) objc);
	words = large.data();
    }
    // The name takes the place of the command word: "tailcall foo a" called in ::ns becomes the
    // list {::ns foo a}, still three words.
    words[0] = nsObj;
    std::copy(objv + 1, objv + objc, words + 1);
    Qor_Obj *listPtr = Qor_NewListObj(objc, words);
    Qor_DecrRefCount(nsObj);
    // The list is returned with one reference that belongs to the receiver; for a tail call it is
    // stored in the frame's tailcall field.
    Qor_IncrRefCount(listPtr);
    return listPtr;
}

/* ---------------------------------------------------------------------
 * Switching.
 */

int RewindCoroutine(CoroutineData *corPtr, Qor_Interp *interp, int result);

/*
 * Suspends the running coroutine (kind 0 yield, 1 yieldto): the resumer's
 * fields and environment come back, and the coroutine's pending callbacks
 * stay parked on its own environment. marker is the driver position of
 * the step doing it, which must be the one that resumed the coroutine.
 */
int
Suspend(CoroutineData *corPtr, Qor_Interp *interp, int kind, void *marker,
	int result)
{
    Interp *iPtr = I(interp);
    // Equal markers mean that no nested driver loop has started since the resumption. Otherwise C
    // frames of the coroutine would still be active below this step, and switching environments
    // would leave them running on the wrong one.
    if (corPtr->stackLevel != marker) {
	QorErrorf(interp, "QOR COROUTINE CANT_YIELD", "cannot yield: C stack busy");
	if (iPtr->flags & INTERP_NO_COMPILE) {
	    /* Every body is a nested evaluation then: say so. */
	    Qor_AddErrorInfo(interp, "\n    (scripts run uncompiled are evaluated"
		    " recursively and cannot suspend)");
	}
	return QOR_ERROR;
    }
    // Records how the next resumption treats its arguments: after yield at most one value, after
    // yieldto any number, delivered as a list.
    if (kind == 0) {
	corPtr->nargs = -1;
    } else if (kind == 1) {
	corPtr->nargs = -2;
    } else {
	Qor_Panic("Yield received an option which is not implemented");
    }
    corPtr->stackLevel = nullptr;
    // auxNumLevels still holds the resumer's depth here, so it is put back first and then
    // overwritten with the difference, the depth the coroutine keeps for itself.
    int numLevels = iPtr->numLevels;
    iPtr->numLevels = corPtr->auxNumLevels;
    corPtr->auxNumLevels = numLevels - corPtr->auxNumLevels;
    // The coroutine's fields must be saved before the resumer's overwrite them in the interpreter.
    SaveContext(iPtr, corPtr->running);
    RestoreContext(iPtr, corPtr->caller);
    iPtr->execEnv = corPtr->callerEEPtr;
    // DeleteCoroutine does nothing for a running coroutine, so the deletion is completed here. By
    // now stackLevel is null and the resumer's environment is back, which the rewind needs in
    // order to resume the coroutine once more.
    if (corPtr->cmdPtr->flags & CMD_IS_DELETED) {
	/* Deleted while it ran: it goes now that it is suspended. */
	return RewindCoroutine(corPtr, interp, result);
    }
    return result;
}

/*
 * The step that resumes a coroutine (data: the record and, when it
 * suspends one instead, the kind). Resuming and suspending in the caller's
 * own steps, with no caller-side callback, keeps a round trip at three
 * callbacks: this one, the coroutine's pending step and the resumer's.
 */
void
Resume(CoroutineData *corPtr, Qor_Interp *interp, void *marker)
{
    Interp *iPtr = I(interp);
    corPtr->stackLevel = marker;
    // Read before the next line reuses the field for the resumer's depth.
    int ownLevels = corPtr->auxNumLevels;
    corPtr->auxNumLevels = iPtr->numLevels;
    // The resumer is recorded anew on each resumption, so a coroutine may be resumed from a
    // different frame or environment each time and still returns to the right one.
    SaveContext(iPtr, corPtr->caller);
    corPtr->callerEEPtr = iPtr->execEnv;
    RestoreContext(iPtr, corPtr->running);
    iPtr->execEnv = corPtr->eePtr;
    iPtr->numLevels += ownLevels;
}

// One callback serves both directions and stackLevel decides: set, it runs among the coroutine's
// own callbacks and suspends it; null, it runs for the resumer and resumes it. The kind in data[1]
// matters only when suspending. The marker has to be taken in this function itself, as it is the
// address of the current frame.
int
NRCoroutineActivateCallback(ClientData data[], Qor_Interp *interp, int result)
{
    CoroutineData *corPtr = static_cast<CoroutineData *>(data[0]);
    if (corPtr->stackLevel != nullptr) {
	return Suspend(corPtr, interp, DataInt(data[1]), QOR_DRIVER_MARKER(),
		result);
    }
    Resume(corPtr, interp, QOR_DRIVER_MARKER());
    return result;
}

// Ignores the result the unwinding ended with and returns the one saved with the state.
int
RestoreStateCallback(ClientData data[], Qor_Interp *interp, int)
{
    return Qor_RestoreInterpState(interp, static_cast<Qor_InterpState>(data[0]));
}

/* Unwinds a suspended coroutine down to its exit, keeping the state. */
int
RewindCoroutine(CoroutineData *corPtr, Qor_Interp *interp, int result)
{
    Qor_InterpState state = Qor_SaveInterpState(interp, result);
    // Set before the resumption, so that the coroutine is already marked for unwinding when its
    // pending callbacks start to run.
    corPtr->eePtr->rewind = 1;
    // Pushed before the resumption is scheduled, so it runs after the coroutine has unwound and
    // its exit callback is done.
    Qor_NRAddCallback(interp, RestoreStateCallback, state, nullptr, nullptr,
	    nullptr);
    // With nargs forced to -1 and a single word, NRInterpCoroutine accepts the call even after a
    // yieldto. The null word is never read, because the branch that needs the name is taken only
    // for a running coroutine.
    corPtr->nargs = -1;
    Qor_Obj *const noWords[1] = {nullptr};
    return NRInterpCoroutine(corPtr, interp, 1, noWords);
}

// The first callback pushed on the coroutine's environment, so it runs last, after the body has
// finished, failed or been unwound. It releases everything the record owns and puts the resumer
// back.
int
NRCoroutineExitCallback(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = I(interp);
    CoroutineData *corPtr = static_cast<CoroutineData *>(data[0]);
    Command *cmdPtr = corPtr->cmdPtr;
    // Cleared first so that deleting the command below does not call DeleteCoroutine on a record
    // that is being taken apart.
    cmdPtr->deleteProc = nullptr;
    if (!(cmdPtr->flags & CMD_IS_DELETED)) {
	Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
    }
    // Gives up the reference taken at creation, which kept cmdPtr valid even when the command was
    // deleted earlier.
    QorCleanupCommand(cmdPtr);
    corPtr->cmdPtr = nullptr;

    /* Leave the environment before deleting it. */
    ExecEnv *eePtr = corPtr->eePtr;
    iPtr->execEnv = corPtr->callerEEPtr;
    eePtr->corPtr = nullptr;
    QorDeleteExecEnv(eePtr);
    corPtr->eePtr = nullptr;
    corPtr->stackLevel = nullptr;

    Qor_DeleteHashTable(corPtr->lineLABCPtr);
    Qor_Free(corPtr->lineLABCPtr);
    corPtr->lineLABCPtr = nullptr;

    // Until this point the interpreter's lineLitArgsBC may still refer to the table just freed, so
    // nothing that consults it may be placed before this line.
    RestoreContext(iPtr, corPtr->caller);
    // Assigned, not subtracted: while the coroutine runs, auxNumLevels is the resumer's depth.
    iPtr->numLevels = corPtr->auxNumLevels;
    Qor_Free(corPtr);
    return result;
}

void
DeleteCoroutine(ClientData clientData)
{
    CoroutineData *corPtr = static_cast<CoroutineData *>(clientData);
    if (corPtr->stackLevel != nullptr || corPtr->eePtr == nullptr) {
	return;		/* running: its exit path cleans up */
    }
    Interp *iPtr = corPtr->eePtr->interp;
    Qor_Interp *interp = reinterpret_cast<Qor_Interp *>(iPtr);
    // Marks the callbacks already pending. The nested driver below stops there, so the coroutine
    // is unwound before the deletion returns and the caller's own callbacks stay untouched.
    NRE_callback *rootPtr = QOR_NRE_TOP(iPtr);
    int result = RewindCoroutine(corPtr, interp, QOR_OK);
    QorNRRunCallbacks(interp, result, rootPtr);
}

/* The coroutine's command: resumes it. */
int
NRInterpCoroutine(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    CoroutineData *corPtr = static_cast<CoroutineData *>(clientData);
    if (corPtr->stackLevel != nullptr) {
	const char *name = Qor_GetString(objv[0]);
	Qor_SetObjResult(interp,
		Qor_ObjPrintf("coroutine \"%s\" is already running", name));
	Qor_SetErrorCode(interp, "QOR", "COROUTINE", "BUSY",
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // After yield, "coro a" makes a the result, plain "coro" gives an empty one, and "coro a b" is
    // an error that leaves the coroutine suspended.
    if (corPtr->nargs == -1) {
	if (objc > 2) {
	    Qor_WrongNumArgs(interp, 1, objv, "?arg?");
	    return QOR_ERROR;
	}
	if (objc == 2) {
	    Qor_SetObjResult(interp, objv[1]);
	} else {
	    Qor_ResetResult(interp);
	}
    } else {
	// After yieldto, all arguments form one list: "coro a b" delivers {a b}.
	if (objc > 1) {
	    Qor_SetObjResult(interp, Qor_NewListObj(objc - 1, objv + 1));
	} else {
	    Qor_ResetResult(interp);
	}
    }
    // The switch itself waits until the driver calls this callback directly, where a valid marker
    // can be taken. The result set above travels along and becomes what the suspended command
    // returns.
    Qor_NRAddCallback(interp, NRCoroutineActivateCallback, corPtr, IntData(0),
	    nullptr, nullptr);
    return QOR_OK;
}

// Goes by the installed environment, so code that exchanges execEnv for a moment, as inject and
// yieldto do, must put it back before asking.
CoroutineData *
CurrentCoroutine(Qor_Interp *interp)
{
    ExecEnv *eePtr = I(interp)->execEnv;
    return eePtr != nullptr ? eePtr->corPtr : nullptr;
}

int
InjectObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = I(interp);
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "coroName cmd ?arg1 arg2 ...?");
	return QOR_ERROR;
    }
    Command *cmdPtr = AsCommand(Qor_GetCommandFromObj(interp, objv[1]));
    if (cmdPtr == nullptr || cmdPtr->nreProc != NRInterpCoroutine) {
	Qor_SetObjResult(interp,
		Qor_NewStringObj("can only inject a command into a coroutine", -1));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "COROUTINE",
		Qor_GetString(objv[1]), static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    CoroutineData *corPtr = static_cast<CoroutineData *>(cmdPtr->objClientData);
    if (corPtr->stackLevel != nullptr || corPtr->eePtr == nullptr) {
	return QorErrorf(interp, "QOR COROUTINE ACTIVE",
		"can only inject a command into a suspended coroutine");
    }
    Qor_Obj *listPtr = Qor_NewListObj(objc - 2, objv + 2);
    Qor_IncrRefCount(listPtr);
    // Only the environment is exchanged, so that the evaluation's callbacks land on top of the
    // suspended coroutine's own. They run at its next resumption, before the step that was waiting
    // there.
    ExecEnv *savedEEPtr = iPtr->execEnv;
    int numLevels = iPtr->numLevels;
    iPtr->execEnv = corPtr->eePtr;
    QorNREvalObjEx(interp, listPtr, 0, nullptr, QOR_NO_LOCATION_WORD);
    /* The level the evaluation counts belongs to the coroutine. */
    corPtr->auxNumLevels += iPtr->numLevels - numLevels;
    iPtr->numLevels = numLevels;
    iPtr->execEnv = savedEEPtr;
    Qor_DecrRefCount(listPtr);
    Qor_ResetResult(interp);
    return QOR_OK;
}

// Drops the list once the tail-called command is done and passes that command's result through.
int
ReleaseTailcall(ClientData data[], Qor_Interp *, int result)
{
    Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
    return result;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Commands.
 */

int
QorNRCoroutineObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    Interp *iPtr = I(interp);
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "name cmd ?arg ...?");
	return QOR_ERROR;
    }
    const char *fullName = Qor_GetString(objv[1]);
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *procName;
    QorGetNamespaceForQualName(interp, fullName, nullptr, 0, &nsPtr, &altNsPtr,
	    &cxtNsPtr, &procName);
    if (nsPtr == nullptr) {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"can't create procedure \"%s\": unknown namespace", fullName));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "NAMESPACE",
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // An empty last part is refused when something precedes it, as in "foo::"; a wholly empty name
    // passes, because procName then equals fullName.
    if (procName == nullptr || (*procName == '\0' && procName != fullName)) {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"can't create procedure \"%s\": bad procedure name", fullName));
	Qor_SetErrorCode(interp, "QOR", "VALUE", "COMMAND", fullName,
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // Joined to the namespace with "::" below, such a name would produce a run of three colons.
    if (nsPtr != iPtr->globalNs && procName[0] == ':') {
	Qor_SetObjResult(interp, Qor_ObjPrintf("can't create procedure \"%s\" in "
		"non-global namespace with name starting with \":\"", procName));
	Qor_SetErrorCode(interp, "QOR", "VALUE", "COMMAND", procName,
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }

    Qor_DString ds;
    Qor_DStringInit(&ds);
    if (nsPtr != iPtr->globalNs) {
	Qor_DStringAppend(&ds, nsPtr->qualifiedName, -1);
	Qor_DStringAppend(&ds, "::", 2);
    }
    Qor_DStringAppend(&ds, procName, -1);

    auto *corPtr = static_cast<CoroutineData *>(Qor_Alloc(sizeof(CoroutineData)));
    Command *cmdPtr = AsCommand(Qor_NRCreateCommand(interp, Qor_DStringValue(&ds),
	    nullptr, NRInterpCoroutine, corPtr, DeleteCoroutine));
    Qor_DStringFree(&ds);
    corPtr->cmdPtr = cmdPtr;
    // An extra reference, so that the record's cmdPtr outlives a deletion of the command; the exit
    // callback releases it.
    cmdPtr->refCount++;

    /* The creator's literal-argument table, copied. */
    corPtr->lineLABCPtr = static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
    Qor_InitHashTable(corPtr->lineLABCPtr, QOR_ONE_WORD_KEYS);
    Qor_HashSearch search;
    // Only the table is duplicated; the entries' values are copied as pointers and remain shared.
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(iPtr->lineLitArgsBC, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	int isNew;
	Qor_HashEntry *newPtr = Qor_CreateHashEntry(corPtr->lineLABCPtr,
		Qor_GetHashKey(iPtr->lineLitArgsBC, hPtr), &isNew);
	Qor_SetHashValue(newPtr, Qor_GetHashValue(hPtr));
    }
    // The body starts at the root frame rather than in the creator's frame, which may be gone by
    // the time the coroutine is resumed.
    corPtr->running.framePtr = iPtr->rootFrame;
    corPtr->running.varFramePtr = iPtr->rootFrame;
    corPtr->running.cmdFramePtr = nullptr;
    corPtr->running.lineLABCPtr = corPtr->lineLABCPtr;
    corPtr->stackLevel = nullptr;
    corPtr->auxNumLevels = 0;
    corPtr->nargs = -1;

    corPtr->eePtr = QorCreateExecEnv(interp, kCoroStackWords);
    corPtr->eePtr->corPtr = corPtr;
    corPtr->callerEEPtr = iPtr->execEnv;

    // Fetched before the switch, since RestoreContext makes the root frame current; the command
    // word is thus looked up from the creator's namespace.
    Namespace *lookupNsPtr = iPtr->varFrame->ns;
    SaveContext(iPtr, corPtr->caller);
    RestoreContext(iPtr, corPtr->running);
    iPtr->execEnv = corPtr->eePtr;
    // Has to be the first callback on the new environment, below everything the body pushes, so
    // that cleanup comes last.
    Qor_NRAddCallback(interp, NRCoroutineExitCallback, corPtr, nullptr,
	    nullptr, nullptr);
    iPtr->lookupNs = lookupNsPtr;
    int numLevels = iPtr->numLevels;
    QorNREvalObjEx(interp, Qor_NewListObj(objc - 2, objv + 2), 0, nullptr,
	    QOR_NO_LOCATION_WORD);
    /* Counted again on each activation, as the coroutine's own depth. */
    corPtr->auxNumLevels = iPtr->numLevels - numLevels;
    iPtr->numLevels = numLevels;

    // Saved again because scheduling the command may have changed these fields since the root
    // values were installed.
    SaveContext(iPtr, corPtr->running);
    RestoreContext(iPtr, corPtr->caller);
    iPtr->execEnv = corPtr->callerEEPtr;

    // Pushed on the creator's environment, now back in place. The body first runs when the driver
    // reaches this callback, so the result of the creating command is the first yielded value or,
    // without a yield, the body's result.
    Qor_NRAddCallback(interp, NRCoroutineActivateCallback, corPtr, IntData(0),
	    nullptr, nullptr);
    return QOR_OK;
}

int
QorNRYieldObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?returnValue?");
	return QOR_ERROR;
    }
    if (CurrentCoroutine(interp) == nullptr) {
	return QorErrorf(interp, "QOR COROUTINE ILLEGAL_YIELD",
		"yield can only be called in a coroutine");
    }
    // The result set here is what the resumer sees, since suspending leaves the interpreter result
    // alone.
    if (objc == 2) {
	Qor_SetObjResult(interp, objv[1]);
    } else {
	Qor_ResetResult(interp);
    }
    return QorNRYieldCurrent(interp);
}

int
QorNRYieldtoObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    Interp *iPtr = I(interp);
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "command ?arg ...?");
	return QOR_ERROR;
    }
    CoroutineData *corPtr = CurrentCoroutine(interp);
    if (corPtr == nullptr) {
	return QorErrorf(interp, "QOR COROUTINE ILLEGAL_YIELD",
		"yieldto can only be called in a coroutine");
    }
    // Checked before anything is changed, because the code below schedules a command on the
    // resumer's environment.
    if (corPtr->stackLevel == nullptr || corPtr->callerEEPtr == nullptr) {
	return QorErrorf(interp, "QOR COROUTINE CANT_YIELD",
		"cannot yield: C stack busy");
    }
    Namespace *nsPtr = reinterpret_cast<Namespace *>(Qor_GetCurrentNamespace(interp));
    Qor_Obj *listPtr = TailcallList(interp, nsPtr, objc, objv,
	    "yieldto failed to find the proper namespace");
    /* The command that resumed the coroutine is replaced by this one. */
    iPtr->execEnv = corPtr->callerEEPtr;
    QorSetTailcall(interp, listPtr);
    iPtr->execEnv = corPtr->eePtr;
    Qor_ResetResult(interp);
    // Kind 1 makes nargs -2, so the next resumption accepts any number of arguments.
    Qor_NRAddCallback(interp, NRCoroutineActivateCallback, corPtr, IntData(1),
	    nullptr, nullptr);
    return QOR_OK;
}

int
QorNRTailcallObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return QorScheduleTailcall(interp, objc, objv);
}

/* ---------------------------------------------------------------------
 * Internal interfaces.
 */

int
QorScheduleTailcall(Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = I(interp);
    CallFrame *framePtr = iPtr->varFrame;
    if (framePtr == nullptr || !(framePtr->frameFlags & CF_PROC)) {
	return QorErrorf(interp, "QOR TAILCALL ILLEGAL",
		"tailcall can only be called from a proc or lambda");
    }
    // A later tailcall in the same frame replaces the earlier one, whose reference is dropped
    // here; with no further words this cancellation is all that happens.
    if (framePtr->tailcall != nullptr) {
	Qor_DecrRefCount(framePtr->tailcall);
	framePtr->tailcall = nullptr;
    }
    if (objc > 1) {
	framePtr->tailcall = TailcallList(interp, framePtr->ns, objc, objv,
		"Tailcall failed to find the proper namespace");
    }
    Qor_ResetResult(interp);
    // Level 1 with code QOR_OK makes the procedure end like a plain return; the list waits in the
    // frame meanwhile.
    iPtr->returnLevel = 1;
    iPtr->returnCode = QOR_OK;
    return QOR_RETURN;
}

int
QorNRYieldCurrent(Qor_Interp *interp)
{
    CoroutineData *corPtr = CurrentCoroutine(interp);
    if (corPtr == nullptr) {
	return QorErrorf(interp, "QOR COROUTINE ILLEGAL_YIELD",
		"yield can only be called in a coroutine");
    }
    // Suspending is left to a callback because a command procedure runs one call deeper than the
    // driver's direct callees and so has no valid marker.
    Qor_NRAddCallback(interp, NRCoroutineActivateCallback, corPtr, IntData(0),
	    nullptr, nullptr);
    return QOR_OK;
}

int
QorYieldFromDriver(Qor_Interp *interp, void *marker)
{
    CoroutineData *corPtr = CurrentCoroutine(interp);
    if (corPtr == nullptr) {
	return QorErrorf(interp, "QOR COROUTINE ILLEGAL_YIELD",
		"yield can only be called in a coroutine");
    }
    return Suspend(corPtr, interp, 0, marker, QOR_OK);
}

CoroutineData *
QorCoroutineToResume(Command *cmdPtr, int objc)
{
    if (cmdPtr->nreProc != NRInterpCoroutine) {
	return nullptr;
    }
    auto *corPtr = static_cast<CoroutineData *>(cmdPtr->objClientData);
    // Leaves out the cases NRInterpCoroutine reports as errors, and also a coroutine waiting after
    // yieldto, whose arguments must first be made into a list. A null return sends the caller to
    // the ordinary command path.
    if (corPtr->stackLevel != nullptr || corPtr->eePtr == nullptr
	    || corPtr->nargs != -1 || objc > 2) {
	return nullptr;
    }
    return corPtr;
}

void
QorResumeCoroutine(Qor_Interp *interp, CoroutineData *corPtr, void *marker)
{
    Resume(corPtr, interp, marker);
}

Qor_Obj *
QorCoroutineName(Qor_Interp *interp)
{
    Qor_Obj *namePtr = Qor_NewObj();
    CoroutineData *corPtr = CurrentCoroutine(interp);
    // The command may be deleted while its body still runs; the name is then empty although a
    // coroutine is active.
    if (corPtr != nullptr && corPtr->cmdPtr != nullptr
	    && !(corPtr->cmdPtr->flags & CMD_IS_DELETED)) {
	Qor_GetCommandFullName(interp, AsToken(corPtr->cmdPtr), namePtr);
    }
    return namePtr;
}

int
QorInfoCoroutineCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, QorCoroutineName(interp));
    return QOR_OK;
}

// Takes over the caller's reference to the list and releases it on each path, directly on failure
// or through ReleaseTailcall.
int
QorNRRunTailcall(Qor_Interp *interp, Qor_Obj *listPtr, int result)
{
    if (result != QOR_OK) {
	Qor_DecrRefCount(listPtr);
	return result;
    }
    int objc;
    Qor_Obj **objv;
    Qor_ListObjGetElements(nullptr, listPtr, &objc, &objv);
    Qor_Namespace *nsPtr = nullptr;
    // The namespace may have been deleted since the call was scheduled, in which case the command
    // is not run.
    if (QorGetNamespaceFromObj(interp, objv[0], &nsPtr) != QOR_OK) {
	Qor_DecrRefCount(listPtr);
	return QOR_ERROR;
    }
    QorMarkTailcall(interp);
    // Pushed before the evaluation so that the list, whose element array is passed on as objv,
    // lives until the command has finished.
    Qor_NRAddCallback(interp, ReleaseTailcall, listPtr, nullptr, nullptr, nullptr);
    I(interp)->lookupNs = reinterpret_cast<Namespace *>(nsPtr);
    // Skips the namespace word: {::ns foo a} runs "foo a" with two words.
    return QorNREvalObjv(interp, objc - 1, objv + 1, 0, nullptr);
}

void
QorDeleteSuspendedCoroutines(Qor_Interp *interp, Namespace *nsPtr)
{
    /* Collected first: each deletion changes the tables. */
    std::vector<Command *> found;
    std::vector<Namespace *> pending{nsPtr};
    while (!pending.empty()) {
	Namespace *curPtr = pending.back();
	pending.pop_back();
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&curPtr->commands, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    if (cmdPtr->nreProc == NRInterpCoroutine) {
		// Holds the Command structure while other entries are deleted, as unwinding one coroutine
		// can run code that deletes another.
		cmdPtr->refCount++;
		found.push_back(cmdPtr);
	    }
	}
	if (curPtr->children != nullptr) {
	    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(curPtr->children, &search);
		    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
		pending.push_back(static_cast<Namespace *>(Qor_GetHashValue(hPtr)));
	    }
	}
    }
    for (Command *cmdPtr : found) {
	auto *corPtr = static_cast<CoroutineData *>(cmdPtr->objClientData);
	// The order of the tests matters: once a command is deleted its record may already be freed,
	// so stackLevel is read only after the flag. Running coroutines are left alone.
	if (!(cmdPtr->flags & CMD_IS_DELETED) && corPtr->stackLevel == nullptr) {
	    Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
	}
	QorCleanupCommand(cmdPtr);
    }
}

void
QorInitCoroutineCmds(Qor_Interp *interp)
{
    Qor_NRCreateCommand(interp, "::qor::unsupported::inject", nullptr,
	    InjectObjCmd, nullptr, nullptr);
}
