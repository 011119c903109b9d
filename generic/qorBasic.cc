/*
 * qorBasic.cc --
 *
 *	Interpreter records: creation with the built-in command table, deletion
 *	with deferred teardown, the command table operations (create, delete,
 *	rename, hide, expose, command information), associated data and the
 *	interpreter-wide settings. Evaluation lives in qorEval.cc.
 */

#include "qorCompCmds.h"
#include "qorBuiltins.h"
#include "qorTrace.h"

#include <string>

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace {

/* One row of the built-in command table. */
struct BuiltinCmd {
    // Script-level name, used as the key in the global namespace's command table and, when the row
    // is hidden, as the hidden token too.
    const char *name;
    // May be null for rows such as coroutine, tailcall and yield, which have an nreProc;
    // QorInvokeObjectCommand then goes through Qor_NRCallObjProc instead.
    Qor_ObjCmdProc *objProc;
    // Null when the command has no compile procedure. Elsewhere in the file a non-null value
    // decides whether deleting, renaming, hiding or exposing the command must also raise the
    // interpreter's compileEpoch.
    CompileProc *compileProc;
    Qor_ObjCmdProc *nreProc;
    // A mix of the two CMD_ bits below. These bits belong to this table; they are translated, not
    // copied, into Command.flags.
    int flags;
};

// Rows without this bit, such as cd, exec and open, are the ones QorHideUnsafeCommands moves to
// the hidden table.
constexpr int CMD_IS_SAFE = 0x1;
// Becomes CMD_COMPILES_EXPANDED on the command record in CreateBuiltins; only the list row carries
// it.
constexpr int CMD_EXPANDS = 0x8;

int RenameObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
int RepresentationObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]);

/* The built-in commands, in table order. */
const BuiltinCmd builtinCmds[] = {
    {"append", Qor_AppendObjCmd, QorCompileAppendCmd, nullptr, CMD_IS_SAFE},
    {"apply", Qor_ApplyObjCmd, nullptr, QorNRApplyObjCmd, CMD_IS_SAFE},
    {"break", Qor_BreakObjCmd, QorCompileBreakCmd, nullptr, CMD_IS_SAFE},
    {"case", Qor_CaseObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"catch", Qor_CatchObjCmd, QorCompileCatchCmd, QorNRCatchObjCmd, CMD_IS_SAFE},
    {"concat", Qor_ConcatObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"continue", Qor_ContinueObjCmd, QorCompileContinueCmd, nullptr, CMD_IS_SAFE},
    {"coroutine", nullptr, nullptr, QorNRCoroutineObjCmd, CMD_IS_SAFE},
    {"error", Qor_ErrorObjCmd, QorCompileErrorCmd, nullptr, CMD_IS_SAFE},
    {"eval", Qor_EvalObjCmd, nullptr, QorNREvalObjCmd, CMD_IS_SAFE},
    {"expr", Qor_ExprObjCmd, QorCompileExprCmd, QorNRExprObjCmd, CMD_IS_SAFE},
    {"for", Qor_ForObjCmd, QorCompileForCmd, QorNRForObjCmd, CMD_IS_SAFE},
    {"foreach", Qor_ForeachObjCmd, QorCompileForeachCmd, QorNRForeachObjCmd, CMD_IS_SAFE},
    {"format", Qor_FormatObjCmd, QorCompileFormatCmd, nullptr, CMD_IS_SAFE},
    {"global", Qor_GlobalObjCmd, QorCompileGlobalCmd, nullptr, CMD_IS_SAFE},
    {"if", Qor_IfObjCmd, QorCompileIfCmd, QorNRIfObjCmd, CMD_IS_SAFE},
    {"incr", Qor_IncrObjCmd, QorCompileIncrCmd, nullptr, CMD_IS_SAFE},
    {"join", Qor_JoinObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"lappend", Qor_LappendObjCmd, QorCompileLappendCmd, nullptr, CMD_IS_SAFE},
    {"lassign", Qor_LassignObjCmd, QorCompileLassignCmd, nullptr, CMD_IS_SAFE},
    {"lindex", Qor_LindexObjCmd, QorCompileLindexCmd, nullptr, CMD_IS_SAFE},
    {"linsert", Qor_LinsertObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"list", Qor_ListObjCmd, QorCompileListCmd, nullptr, CMD_IS_SAFE | CMD_EXPANDS},
    {"llength", Qor_LlengthObjCmd, QorCompileLlengthCmd, nullptr, CMD_IS_SAFE},
    {"lmap", Qor_LmapObjCmd, QorCompileLmapCmd, QorNRLmapObjCmd, CMD_IS_SAFE},
    {"lrange", Qor_LrangeObjCmd, QorCompileLrangeCmd, nullptr, CMD_IS_SAFE},
    {"lrepeat", Qor_LrepeatObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"lreplace", Qor_LreplaceObjCmd, QorCompileLreplaceCmd, nullptr, CMD_IS_SAFE},
    {"lreverse", Qor_LreverseObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"lsearch", Qor_LsearchObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"lset", Qor_LsetObjCmd, QorCompileLsetCmd, nullptr, CMD_IS_SAFE},
    {"lsort", Qor_LsortObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"package", Qor_PackageObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"proc", Qor_ProcObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"regexp", Qor_RegexpObjCmd, QorCompileRegexpCmd, nullptr, CMD_IS_SAFE},
    {"regsub", Qor_RegsubObjCmd, QorCompileRegsubCmd, nullptr, CMD_IS_SAFE},
    {"rename", RenameObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"return", Qor_ReturnObjCmd, QorCompileReturnCmd, nullptr, CMD_IS_SAFE},
    {"scan", Qor_ScanObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"set", Qor_SetObjCmd, QorCompileSetCmd, nullptr, CMD_IS_SAFE},
    {"split", Qor_SplitObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"subst", Qor_SubstObjCmd, QorCompileSubstCmd, QorNRSubstObjCmd, CMD_IS_SAFE},
    {"switch", Qor_SwitchObjCmd, QorCompileSwitchCmd, QorNRSwitchObjCmd, CMD_IS_SAFE},
    {"tailcall", nullptr, QorCompileTailcallCmd, QorNRTailcallObjCmd, CMD_IS_SAFE},
    {"throw", Qor_ThrowObjCmd, QorCompileThrowCmd, nullptr, CMD_IS_SAFE},
    {"trace", Qor_TraceObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"try", Qor_TryObjCmd, QorCompileTryCmd, QorNRTryObjCmd, CMD_IS_SAFE},
    {"unset", Qor_UnsetObjCmd, QorCompileUnsetCmd, nullptr, CMD_IS_SAFE},
    {"uplevel", Qor_UplevelObjCmd, nullptr, QorNRUplevelObjCmd, CMD_IS_SAFE},
    {"upvar", Qor_UpvarObjCmd, QorCompileUpvarCmd, nullptr, CMD_IS_SAFE},
    {"variable", Qor_VariableObjCmd, QorCompileVariableCmd, nullptr, CMD_IS_SAFE},
    {"while", Qor_WhileObjCmd, QorCompileWhileCmd, QorNRWhileObjCmd, CMD_IS_SAFE},
    {"yield", nullptr, QorCompileYieldCmd, QorNRYieldObjCmd, CMD_IS_SAFE},
    {"yieldto", nullptr, nullptr, QorNRYieldtoObjCmd, CMD_IS_SAFE},
    {"after", Qor_AfterObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"cd", Qor_CdObjCmd, nullptr, nullptr, 0},
    {"close", Qor_CloseObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"eof", Qor_EofObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"encoding", Qor_EncodingObjCmd, nullptr, nullptr, 0},
    {"exec", Qor_ExecObjCmd, nullptr, nullptr, 0},
    {"exit", Qor_ExitObjCmd, nullptr, nullptr, 0},
    {"fblocked", Qor_FblockedObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"fconfigure", Qor_FconfigureObjCmd, nullptr, nullptr, 0},
    {"fcopy", Qor_FcopyObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"fileevent", Qor_FileeventObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"flush", Qor_FlushObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"gets", Qor_GetsObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"glob", Qor_GlobObjCmd, nullptr, nullptr, 0},
    {"load", Qor_LoadObjCmd, nullptr, nullptr, 0},
    {"open", Qor_OpenObjCmd, nullptr, nullptr, 0},
    {"pid", Qor_PidObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"puts", Qor_PutsObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"pwd", Qor_PwdObjCmd, nullptr, nullptr, 0},
    {"read", Qor_ReadObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"seek", Qor_SeekObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"socket", Qor_SocketObjCmd, nullptr, nullptr, 0},
    {"source", Qor_SourceObjCmd, nullptr, QorNRSourceObjCmd, 0},
    {"tell", Qor_TellObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"time", Qor_TimeObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"unload", Qor_UnloadObjCmd, nullptr, nullptr, 0},
    {"update", Qor_UpdateObjCmd, nullptr, nullptr, CMD_IS_SAFE},
    {"vwait", Qor_VwaitObjCmd, nullptr, nullptr, CMD_IS_SAFE},
};

// Value of one entry in an interpreter's assocData table: the deletion callback, which may be
// null, and the data handed to it. The block comes from Qor_Alloc, and whoever removes the table
// entry must also free the block.
struct AssocData {
    Qor_InterpDeleteProc *proc;
    ClientData clientData;
};

// Numbers the keys made by Qor_CallWhenDeleted. It is per thread and shared by the interpreters of
// that thread, so no lock is needed.
thread_local int assocDataCounter = 0;

Qor_Interp *
AsPublic(Interp *iPtr)
{
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

// Leaves the usage message as the error and passes on QorErrorf's return value, so a command
// procedure can return this call directly.
int
WrongNumArgs(Qor_Interp *interp, const char *usage)
{
    return QorErrorf(interp, "QOR WRONGARGS", "wrong # args: should be \"%s\"",
	    usage);
}

/* Makes a command record with one reference, for the table entry. */
Command *
NewCommand(Qor_HashEntry *hPtr, Namespace *nsPtr)
{
    Command *cmdPtr = static_cast<Command *>(Qor_Alloc(sizeof(Command)));
    // Zeroing leaves the procedures, trace list, flags and epoch empty. The creators rely on this
    // and set just the fields they need; the built-ins, for example, never set deleteProc.
    std::memset(static_cast<void *>(cmdPtr), 0, sizeof(Command));
    cmdPtr->hPtr = hPtr;
    cmdPtr->nsPtr = nsPtr;
    // This reference is the one Qor_DeleteCommandFromToken drops with its second QorCleanupCommand
    // call.
    cmdPtr->refCount = 1;
    // A fresh hash entry holds no usable record until this store, so callers must get here before
    // anything else looks the name up.
    Qor_SetHashValue(hPtr, cmdPtr);
    return cmdPtr;
}

// Tells dependants of a namespace that its set of commands changed. Each counter moves only if the
// namespace has something that depends on it: export patterns for exportEpoch, a command path for
// commandEpoch. Call it whenever a command enters or leaves the table.
void
BumpNamespaceEpochs(Namespace *nsPtr)
{
    if (nsPtr->numExportPatterns > 0) {
	nsPtr->exportEpoch++;
    }
    if (nsPtr->pathLength > 0) {
	nsPtr->commandEpoch++;
    }
}

/*
 * Finds or makes the table entry for a new command; a name with "::" is
 * split, creating missing namespaces. None when it cannot be placed.
 */
Qor_HashEntry *
CommandEntry(Interp *iPtr, const char *cmdName, Namespace **nsPtrPtr,
	int *isNewPtr)
{
    // A name without "::" goes to the global namespace, whatever namespace is current.
    Namespace *nsPtr = iPtr->globalNs;
    const char *tail = cmdName;
    if (std::strstr(cmdName, "::") != nullptr) {
	Namespace *altPtr, *cxtPtr;
	QorGetNamespaceForQualName(AsPublic(iPtr), cmdName, nullptr,
		QOR_NS_CREATE_MISSING, &nsPtr, &altPtr, &cxtPtr, &tail);
	// When the name cannot be placed, neither *nsPtrPtr nor *isNewPtr is written, so the caller
	// must test the returned entry before reading them.
	if (nsPtr == nullptr || tail == nullptr || *tail == '\0') {
	    return nullptr;
	}
    }
    *nsPtrPtr = nsPtr;
    return Qor_CreateHashEntry(&nsPtr->commands, tail, isNewPtr);
}

/*
 * Common part of the three creators: replaces an existing command (its
 * deletion procedure runs first) and leaves a fresh record in the entry.
 */
Command *
CreateCommandRecord(Interp *iPtr, const char *cmdName, Namespace *placePtr = nullptr,
	const char *tail = nullptr)
{
    // A deleted interpreter takes no new commands; otherwise callbacks run during teardown could
    // keep filling the tables being emptied.
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return nullptr;
    }
    /* A caller that has placed the name already passes its namespace. */
    Namespace *nsPtr = placePtr;
    int isNew;
    // With placePtr given, tail must be the name's last part inside that namespace. cmdName must
    // still be the full name, because the replacement path below resolves it again.
    Qor_HashEntry *hPtr = placePtr != nullptr
	    ? Qor_CreateHashEntry(&placePtr->commands, tail, &isNew)
	    : CommandEntry(iPtr, cmdName, &nsPtr, &isNew);
    if (hPtr == nullptr) {
	return nullptr;
    }
    // Holds the detached imports across the deletion of the old command; it stays null when the
    // name was free or the old command had none.
    ImportRef *importRefs = nullptr;
    if (!isNew) {
	/* Imports of the old command move over to the new one. */
	Command *oldPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	// This must come before the deletion: Qor_DeleteCommandFromToken ends with
	// QorDeleteImportRefs, which would otherwise find the imports still attached to the old
	// record.
	importRefs = QorDetachImportRefs(oldPtr);
	Qor_DeleteCommandFromToken(AsPublic(iPtr), AsToken(oldPtr));
	// The old entry is gone and the deletion callback may have changed the tables, so neither the
	// earlier hPtr nor the earlier namespace is reused; the name is looked up from scratch.
	hPtr = CommandEntry(iPtr, cmdName, &nsPtr, &isNew);
	if (hPtr == nullptr) {
	    return nullptr;
	}
	if (!isNew) {
	    /* A deletion callback re-created it: that record is discarded. */
	    Command *newPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    newPtr->flags |= CMD_IS_DELETED;
	    newPtr->cmdEpoch++;
	    // The hash entry stays and is about to receive the new record. Clearing hPtr cuts the
	    // discarded record off from it, so a later delete through an old token cannot remove the
	    // new command's entry.
	    newPtr->hPtr = nullptr;
	    newPtr->objProc = nullptr;
	    // Drops the table's reference. If someone else still holds the record, it lives on marked
	    // as deleted and with a raised epoch, so a holder can tell that it is stale.
	    QorCleanupCommand(newPtr);
	}
    }
    BumpNamespaceEpochs(nsPtr);
    Command *cmdPtr = NewCommand(hPtr, nsPtr);
    if (importRefs != nullptr) {
	QorAttachImportRefs(cmdPtr, importRefs);
    }
    QorResetShadowedCmdRefs(AsPublic(iPtr), cmdPtr);
    return cmdPtr;
}

// Fills a fresh interpreter's global namespace. Table rows are entered directly, without
// CreateCommandRecord, because there is nothing to replace and no cached lookup to invalidate yet.
// The remaining commands come from the init calls after the loop.
void
CreateBuiltins(Interp *iPtr)
{
    for (const BuiltinCmd &row : builtinCmds) {
	// A row needs at least one way to run. A row with none is a programming error in the table, so
	// it stops the process instead of creating a command that cannot be called.
	if (row.objProc == nullptr && row.compileProc == nullptr
		&& row.nreProc == nullptr) {
	    Qor_Panic("builtin command with NULL object command proc and a NULL compile proc\n");
	}
	int isNew;
	Qor_HashEntry *hPtr = Qor_CreateHashEntry(&iPtr->globalNs->commands,
		row.name, &isNew);
	// A name that is already taken keeps its present command; the row is skipped rather than
	// replacing it.
	if (!isNew) {
	    continue;
	}
	Command *cmdPtr = NewCommand(hPtr, iPtr->globalNs);
	cmdPtr->compileProc = row.compileProc;
	cmdPtr->proc = QorInvokeObjectCommand;
	// QorInvokeObjectCommand casts its client data back to a Command to find objProc, so string
	// callers must be given the record itself, not objClientData.
	cmdPtr->clientData = cmdPtr;
	cmdPtr->objProc = row.objProc;
	cmdPtr->objClientData = nullptr;
	cmdPtr->nreProc = row.nreProc;
	if (row.flags & CMD_EXPANDS) {
	    cmdPtr->flags |= CMD_COMPILES_EXPANDED;
	}
    }
    /* The built-in ensembles. */
    QorInitArrayCmd(AsPublic(iPtr));
    QorInitEnsembles(AsPublic(iPtr));
    QorInstallTraceHooks();
    QorInstallInterpTraces(AsPublic(iPtr));
    QorInitCompilerCmds(AsPublic(iPtr));
    QorInitMathCmds(AsPublic(iPtr));
    QorInitStringCmd(AsPublic(iPtr));
    QorInitBinaryCmd(AsPublic(iPtr));
    QorInitChanCmd(AsPublic(iPtr));
    QorInitFileCmd(AsPublic(iPtr));
    QorInitInfoCmd(AsPublic(iPtr));
    QorInitCoroutineCmds(AsPublic(iPtr));
    QorInitStartupVars(AsPublic(iPtr));
    // These two go through the public creator because their names are qualified:
    // "::qor::unsupported::representation" needs its namespaces made on the way. Failure here
    // means the interpreter is unusable, hence the panics.
    if (Qor_CreateObjCommand(AsPublic(iPtr), "::qor::Bgerror",
	    QorDefaultBgErrorHandlerObjCmd, nullptr, nullptr) == nullptr) {
	Qor_Panic("Qor_CreateInterp: can't create background error handler");
    }
    if (Qor_CreateObjCommand(AsPublic(iPtr), "::qor::unsupported::representation",
	    RepresentationObjCmd, nullptr, nullptr) == nullptr) {
	Qor_Panic("Qor_CreateInterp: can't create representation command");
    }
}

// Sets the qor_platform elements and the version variables as globals. It needs a working
// interpreter with its root frame and global namespace, so Qor_CreateInterp calls it at the very
// end.
void
SetPlatformVariables(Qor_Interp *interp)
{
    // Byte order is found by looking at the first byte of a two-byte 1. Little-endian storage is
    // 01 00, so the byte is 1; big-endian storage is 00 01, so it is 0.
    const uint16_t probe = 1;
    const bool little = *reinterpret_cast<const unsigned char *>(&probe) == 1;
    Qor_SetVar2Ex(interp, "qor_platform", "byteOrder",
	    Qor_NewStringObj(little ? "littleEndian" : "bigEndian", -1),
	    QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "qor_platform", "wordSize",
	    Qor_NewIntObj(4), QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "qor_platform", "pointerSize",
	    Qor_NewIntObj((int) sizeof(void *)), QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "qor_patchLevel", nullptr,
	    Qor_NewStringObj(QOR_PATCH_LEVEL, -1), QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "qor_version", nullptr,
	    Qor_NewStringObj(QOR_VERSION, -1), QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "qor_platform", "threaded",
	    Qor_NewStringObj("1", 1), QOR_VAR_GLOBAL);
}

// Returns a heap table that the caller owns and gives back with FreeTable, which undoes both the
// init and the allocation.
Qor_HashTable *
NewTable(int keyType)
{
    Qor_HashTable *tablePtr =
	    static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
    Qor_InitHashTable(tablePtr, keyType);
    return tablePtr;
}

// Takes the pointer by reference and clears it, so a null or already freed table is a no-op. The
// values stored in the entries are not released; a caller that owns them must do that first.
void
FreeTable(Qor_HashTable *&tablePtr)
{
    if (tablePtr != nullptr) {
	Qor_DeleteHashTable(tablePtr);
	Qor_Free(tablePtr);
	tablePtr = nullptr;
    }
}

// Releases the reference a field holds and clears the field, so later teardown steps see null
// instead of a value that may be gone.
void
DropObj(Qor_Obj *&objPtr)
{
    if (objPtr != nullptr) {
	Qor_DecrRefCount(objPtr);
	objPtr = nullptr;
    }
}

// Takes a reference and returns the same pointer, so a field can be set and become an owner in one
// expression. Each such field needs a matching release at teardown.
Qor_Obj *
HeldObj(Qor_Obj *objPtr)
{
    Qor_IncrRefCount(objPtr);
    return objPtr;
}

/* Runs when the last preserver lets go of a deleted interpreter. */
void
DeleteInterpProc(void *blockPtr)
{
    Interp *iPtr = static_cast<Interp *>(blockPtr);
    Qor_Interp *interp = AsPublic(iPtr);
    // Freeing the record under a running evaluation would leave the evaluator with a dead pointer.
    // QorObjInvoke avoids this by preserving the record and lowering numLevels before it releases
    // it.
    if (iPtr->numLevels > 0) {
	Qor_Panic("DeleteInterpProc called with active evals");
    }
    // The flag has to be set beforehand because the creators test it: it is what keeps callbacks
    // run from here on from adding new commands.
    if (!(iPtr->flags & QOR_INTERP_DELETED)) {
	Qor_Panic("DeleteInterpProc called on interpreter not marked deleted");
    }
    QorForgetCancelRecord(iPtr);
    if (iPtr->handle != nullptr) {
	QorHandleFree(iPtr->handle);
	iPtr->handle = nullptr;
    }
    // First of two passes: this one runs while the root frame, the associated data and the
    // execution environment still exist, so deletion callbacks have a working interpreter around
    // them.
    QorTeardownNamespace(iPtr->globalNs);

    // Hidden commands live outside the namespace tables, so the namespace teardown does not reach
    // them.
    if (iPtr->hiddenCmdTable != nullptr) {
	for (;;) {
	    Qor_HashSearch search;
	    // Each deletion removes its own entry through cmdPtr->hPtr and may run callbacks that
	    // change the table, so the walk starts again from the first entry rather than continuing a
	    // search.
	    Qor_HashEntry *hPtr = Qor_FirstHashEntry(iPtr->hiddenCmdTable, &search);
	    if (hPtr == nullptr) {
		break;
	    }
	    Qor_DeleteCommandFromToken(interp,
		    AsToken(static_cast<Command *>(Qor_GetHashValue(hPtr))));
	}
	FreeTable(iPtr->hiddenCmdTable);
    }
    QorFreeInterpResolvers(iPtr);

    /* Callbacks may add entries: repeat until the table stays empty. */
    while (iPtr->assocData != nullptr) {
	Qor_HashTable *tablePtr = iPtr->assocData;
	// Detaching the table first means that a callback calling Qor_SetAssocData gets a new table
	// instead of changing the one being drained; the outer loop then drains that one as well. It
	// also means callbacks can no longer look up the entries still waiting.
	iPtr->assocData = nullptr;
	for (;;) {
	    Qor_HashSearch search;
	    Qor_HashEntry *hPtr = Qor_FirstHashEntry(tablePtr, &search);
	    if (hPtr == nullptr) {
		break;
	    }
	    AssocData *dPtr = static_cast<AssocData *>(Qor_GetHashValue(hPtr));
	    // The entry goes before its callback runs, so the callback cannot reach this data again
	    // and the inner loop always makes progress.
	    Qor_DeleteHashEntry(hPtr);
	    if (dPtr->proc != nullptr) {
		dPtr->proc(dPtr->clientData, interp);
	    }
	    Qor_Free(dPtr);
	}
	Qor_DeleteHashTable(tablePtr);
	Qor_Free(tablePtr);
    }

    // Only the root frame may be left. Any other frame on top means a push without its pop, and
    // the pop below would take off the wrong one.
    if (iPtr->topFrame != iPtr->rootFrame) {
	Qor_Panic("DeleteInterpProc: popping rootCallFrame with other frames on top");
    }
    Qor_PopCallFrame(interp);
    // The frame came from Qor_Alloc in Qor_CreateInterp and popping does not free it, so the
    // memory is returned here.
    Qor_Free(iPtr->rootFrame);
    iPtr->rootFrame = nullptr;
    // All three frame pointers referred to the block just freed; the second namespace pass below
    // must see null rather than stale frames.
    iPtr->topFrame = iPtr->varFrame = nullptr;

    /* Deleting the global namespace's last values may still run code. */
    Namespace *globalNsPtr = iPtr->globalNs;
    QorTeardownNamespace(globalNsPtr);
    QorFreeNamespace(globalNsPtr);
    iPtr->globalNs = nullptr;

    QorFreeResultState(iPtr);
    Qor_DeleteHashTable(&iPtr->packageTable);
    DropObj(iPtr->packageUnknown);
    QorDeleteExecEnv(iPtr->execEnv);
    iPtr->execEnv = nullptr;
    DropObj(iPtr->scriptFile);
    DropObj(iPtr->emptyObj);
    Qor_HashTable **lineTables[] = {&iPtr->lineBodies, &iPtr->lineByteCodes,
	    &iPtr->lineLitArgsBC, &iPtr->lineLitArgs};
    for (Qor_HashTable **tablePtrPtr : lineTables) {
	// By now everything that registers lines in these tables must have been released. A leftover
	// entry would belong to something that outlived the interpreter, so this stops instead of
	// freeing the table under it.
	if ((*tablePtrPtr)->numEntries != 0) {
	    Qor_Panic("Argument location tracking table not empty");
	}
	FreeTable(*tablePtrPtr);
    }
    FreeTable(iPtr->varTraces);
    FreeTable(iPtr->varSearches);
    /* Last: deleting commands above still walks the trace lists. */
    QorDeleteInterpTraces(iPtr);
    Qor_Free(iPtr);
}

// Script command "rename". An empty newName is not an error: QorRenameCommand takes it as a
// request to delete the command.
int
RenameObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 3) {
	return WrongNumArgs(interp, "rename oldName newName");
    }
    return QorRenameCommand(interp, Qor_GetString(objv[1]),
	    Qor_GetString(objv[2]));
}

// Script command that returns QorObjRepresentation's description of its argument as the result,
// without asking for the value's string first.
int
RepresentationObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongNumArgs(interp, "::qor::unsupported::representation value");
    }
    Qor_SetObjResult(interp, QorObjRepresentation(objv[1]));
    return QOR_OK;
}

}  // namespace

/* ---------------------------------------------------------------------
 * The string wrappers.
 */

int
QorInvokeStringCommand(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    Command *cmdPtr = static_cast<Command *>(clientData);
    // Room for 20 words plus the closing null. With objc 20 the null lands in slot 20, the last
    // one; with objc 21 a heap array of 22 pointers is used.
    const char *smallArgv[21];
    const char **argv = smallArgv;
    if (objc > 20) {
	argv = static_cast<const char **>(
		Qor_Alloc((unsigned) (objc + 1) * sizeof(char *)));
    }
    for (int i = 0; i < objc; i++) {
	argv[i] = Qor_GetString(objv[i]);
    }
    // String procedures may rely on a null after the last word, as in main's argv, so it is always
    // stored and is not counted in objc.
    argv[objc] = nullptr;
    int result = cmdPtr->proc(cmdPtr->clientData, interp, objc, argv);
    if (argv != smallArgv) {
	Qor_Free(argv);
    }
    return result;
}

// The opposite direction: lets a value-based command be called with strings. It is installed as
// proc with the Command as client data, makes a temporary value for each word and holds a
// reference to it until the procedure returns.
int
QorInvokeObjectCommand(ClientData clientData, Qor_Interp *interp, int argc,
	const char *argv[])
{
    Command *cmdPtr = static_cast<Command *>(clientData);
    Qor_Obj *smallObjv[20];
    Qor_Obj **objv = smallObjv;
    // Value procedures get a count and no closing null, so 20 words fit exactly and 21 go to the
    // heap.
    if (argc > 20) {
	objv = static_cast<Qor_Obj **>(
		Qor_Alloc((unsigned) argc * sizeof(Qor_Obj *)));
    }
    for (int i = 0; i < argc; i++) {
	objv[i] = Qor_NewStringObj(argv[i], -1);
	// Without a reference of our own, a procedure that takes and drops one would free the value
	// while objv still points at it.
	Qor_IncrRefCount(objv[i]);
    }
    int result;
    // Tested on each call because built-ins such as yield have no objProc at all and can be
    // reached only through nreProc.
    if (cmdPtr->objProc != nullptr) {
	result = cmdPtr->objProc(cmdPtr->objClientData, interp, argc, objv);
    } else {
	result = Qor_NRCallObjProc(interp, cmdPtr->nreProc,
		cmdPtr->objClientData, argc, objv);
    }
    for (int i = 0; i < argc; i++) {
	Qor_DecrRefCount(objv[i]);
    }
    if (objv != smallObjv) {
	Qor_Free(objv);
    }
    return result;
}

// Drops one reference and frees the record at zero. It does not touch the hash entry or run the
// deletion callback, so use it only for a reference you hold; removing a command is the job of
// Qor_DeleteCommandFromToken.
void
QorCleanupCommand(Command *cmdPtr)
{
    if (--cmdPtr->refCount <= 0) {
	Qor_Free(cmdPtr);
    }
}

// Moves a command to a new name, or deletes it when newName is null or empty. The record itself
// stays the same, so tokens remain valid across a rename; what changes is its hash entry, its
// namespace and the epochs. Returns QOR_ERROR with a message when the old name is unknown or the
// new one is bad or taken.
int
QorRenameCommand(Qor_Interp *interp, const char *oldName, const char *newName)
{
    Interp *iPtr = AsInterp(interp);
    Command *cmdPtr = AsCommand(Qor_FindCommand(interp, oldName, nullptr, 0));
    if (cmdPtr == nullptr) {
	QorErrorf(interp, nullptr, "can't %s \"%s\": command doesn't exist",
		(newName == nullptr || *newName == '\0') ? "delete" : "rename",
		oldName);
	// Set separately so that the name becomes an element of its own in the error code, after the
	// fixed words QOR LOOKUP COMMAND.
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "COMMAND", oldName,
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    if (newName == nullptr || *newName == '\0') {
	Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
	return QOR_OK;
    }
    Namespace *newNsPtr, *altPtr, *cxtPtr;
    const char *newTail;
    QorGetNamespaceForQualName(interp, newName, nullptr, QOR_NS_CREATE_MISSING,
	    &newNsPtr, &altPtr, &cxtPtr, &newTail);
    if (newNsPtr == nullptr || newTail == nullptr || *newTail == '\0') {
	return QorErrorf(interp, "QOR VALUE COMMAND",
		"can't rename to \"%s\": bad command name", newName);
    }
    // Checked before anything is changed, so a refused rename leaves the command as it was.
    // Renaming a command to its own name is refused here as well. Missing namespaces in newName
    // have already been created by then.
    if (Qor_FindHashEntry(&newNsPtr->commands, newTail) != nullptr) {
	return QorErrorf(interp, "QOR OPERATION RENAME TARGET_EXISTS",
		"can't rename to \"%s\": command already exists", newName);
    }
    int isNew;
    Qor_HashEntry *newHPtr = Qor_CreateHashEntry(&newNsPtr->commands, newTail,
	    &isNew);
    // Saved because the next lines overwrite both fields, while the old entry, the old namespace's
    // epochs and the trace text still need them.
    Qor_HashEntry *oldHPtr = cmdPtr->hPtr;
    Namespace *oldNsPtr = cmdPtr->nsPtr;
    // The new entry is filled and the record pointed at it before the old entry is deleted, so the
    // command can be found throughout the move.
    Qor_SetHashValue(newHPtr, cmdPtr);
    cmdPtr->hPtr = newHPtr;
    cmdPtr->nsPtr = newNsPtr;
    QorResetShadowedCmdRefs(interp, cmdPtr);
    // Both ends changed: one namespace lost a command and the other gained one. When they are the
    // same namespace its counters simply move twice.
    BumpNamespaceEpochs(oldNsPtr);
    BumpNamespaceEpochs(newNsPtr);
    if (oldHPtr != nullptr) {
	Qor_DeleteHashEntry(oldHPtr);
    }
    cmdPtr->cmdEpoch++;
    // A command with a compile procedure may have been compiled inline, without a call by name, so
    // existing bytecode has to be made stale. Other commands need only their own cmdEpoch.
    if (cmdPtr->compileProc != nullptr) {
	iPtr->compileEpoch++;
    }
    // Traces run last, when the rename is complete, so a trace procedure already finds the command
    // under its new name.
    if (cmdPtr->tracePtr != nullptr) {
	Qor_Obj *newFull = Qor_NewObj();
	ObjRef hold(newFull);
	Qor_GetCommandFullName(interp, AsToken(cmdPtr), newFull);
	std::string oldFull = oldName;
	// Traces get fully qualified names. An unqualified "foo" from the global namespace becomes
	// "::foo", and one from a namespace whose qualifiedName is "::a" becomes "::a::foo".
	if (oldFull.compare(0, 2, "::") != 0) {
	    oldFull = std::string(oldNsPtr == iPtr->globalNs ? "::" : oldNsPtr->qualifiedName)
		    + (oldNsPtr == iPtr->globalNs ? "" : "::") + oldFull;
	}
	QorCallCommandTraces(iPtr, cmdPtr, oldFull.c_str(), Qor_GetString(newFull),
		QOR_TRACE_RENAME);
    }
    return QOR_OK;
}

// Moves each built-in without CMD_IS_SAFE to the hidden table, with its own name as the token. The
// results are ignored on purpose: one command that cannot be hidden does not stop the others.
void
QorHideUnsafeCommands(Qor_Interp *interp)
{
    for (const BuiltinCmd &row : builtinCmds) {
	if (!(row.flags & CMD_IS_SAFE)) {
	    Qor_HideCommand(interp, row.name, row.name);
	}
    }
}

extern "C" {

/* ---------------------------------------------------------------------
 * Interpreter life.
 */

QOR_API Qor_Interp *
Qor_CreateInterp(void)
{
    QorInitSubsystems();
    QorInitCancellation();

    Interp *iPtr = static_cast<Interp *>(Qor_Alloc(sizeof(Interp)));
    // Members not set below start as zero or null. Other code depends on it: assocData and
    // hiddenCmdTable stay null until first used, and the functions that read them test for that.
    std::memset(static_cast<void *>(iPtr), 0, sizeof(Interp));
    Qor_Interp *interp = AsPublic(iPtr);
    iPtr->resultSpace[0] = '\0';
    iPtr->result = iPtr->resultSpace;
    iPtr->handle = QorHandleCreate(iPtr);
    iPtr->emptyObj = HeldObj(Qor_NewObj());
    // The empty value serves as the first result, so it gets a second reference here. Each field
    // can then be released on its own without freeing the value under the other.
    iPtr->objResult = HeldObj(iPtr->emptyObj);
    iPtr->maxNestingDepth = 1000;
    iPtr->lineBodies = NewTable(QOR_ONE_WORD_KEYS);
    iPtr->lineByteCodes = NewTable(QOR_ONE_WORD_KEYS);
    iPtr->lineLitArgsBC = NewTable(QOR_ONE_WORD_KEYS);
    iPtr->lineLitArgs = NewTable(QOR_ONE_WORD_KEYS);
    iPtr->varTraces = NewTable(QOR_ONE_WORD_KEYS);
    iPtr->varSearches = NewTable(QOR_ONE_WORD_KEYS);
    iPtr->eiVar = HeldObj(Qor_NewStringObj("::errorInfo", -1));
    iPtr->ecVar = HeldObj(Qor_NewStringObj("::errorCode", -1));
    iPtr->errorStack = HeldObj(Qor_NewListObj(0, nullptr));
    iPtr->upLiteral = HeldObj(Qor_NewStringObj("UP", -1));
    iPtr->callLiteral = HeldObj(Qor_NewStringObj("CALL", -1));
    iPtr->innerLiteral = HeldObj(Qor_NewStringObj("INNER", -1));
    iPtr->innerContext = HeldObj(Qor_NewListObj(0, nullptr));
    iPtr->resetErrorStack = 1;
    iPtr->returnLevel = 1;
    Qor_InitHashTable(&iPtr->packageTable, QOR_STRING_KEYS);
    // Only the presence of the variable counts, so an empty setting also selects "latest". Both
    // choices are string literals and must not be freed.
    iPtr->packagePrefer = std::getenv("QOR_PKG_PREFER_LATEST") ? "latest" : "stable";
    iPtr->threadId = (std::uintptr_t) pthread_self();
    if (std::getenv("QOR_INTERP_DEBUG_FRAME") != nullptr) {
	iPtr->flags |= INTERP_DEBUG_FRAME;
    }

    // From here the order matters: the root frame names the global namespace, and the built-in
    // commands are entered in that namespace's table.
    iPtr->globalNs = QorCreateGlobalNamespace(iPtr);
    if (iPtr->globalNs == nullptr) {
	Qor_Panic("Qor_CreateInterp: can't create global namespace");
    }
    // This block must outlive the function, since it stays the bottom frame until DeleteInterpProc
    // pops and frees it.
    CallFrame *framePtr = static_cast<CallFrame *>(Qor_Alloc(sizeof(CallFrame)));
    if (Qor_PushCallFrame(interp, reinterpret_cast<Qor_CallFrame *>(framePtr),
	    reinterpret_cast<Qor_Namespace *>(iPtr->globalNs), 0) != QOR_OK) {
	Qor_Panic("Qor_CreateInterp: failed to push the root stack frame");
    }
    iPtr->rootFrame = framePtr;

    iPtr->execEnv = QorCreateExecEnv(interp, 2000);
    QorCreateCancelRecord(iPtr);
    iPtr->allocCache = QorpGetAllocCache();
    // Points at the asyncReady flag in the creating thread's own data, so a safe point can test
    // for marked handlers without a thread-data lookup. Both this and allocCache tie the
    // interpreter to the thread that creates it.
    iPtr->asyncReadyPtr = QorGetAsyncReadyPtr();

    CreateBuiltins(iPtr);
    SetPlatformVariables(interp);
    return interp;
}

// Marks the interpreter deleted and leaves the teardown to DeleteInterpProc once nobody preserves
// the record. Repeated calls do nothing, so a deletion callback may call it again.
QOR_API void
Qor_DeleteInterp(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return;
    }
    // Set before Qor_EventuallyFree because DeleteInterpProc panics on a record that is not
    // marked.
    iPtr->flags |= QOR_INTERP_DELETED;
    // Makes existing bytecode stale, so code compiled before the deletion does not just carry on
    // as valid.
    iPtr->compileEpoch++;
    Qor_EventuallyFree(iPtr, DeleteInterpProc);
}

QOR_API int
Qor_InterpDeleted(Qor_Interp *interp)
{
    return (AsInterp(interp)->flags & QOR_INTERP_DELETED) != 0;
}

// True while numLevels is above zero, the same condition under which DeleteInterpProc refuses to
// run.
QOR_API int
Qor_InterpActive(Qor_Interp *interp)
{
    return AsInterp(interp)->numLevels > 0;
}

// Returns the previous limit. A depth of zero or less changes nothing, so passing 0 just asks: on
// a fresh interpreter it returns 1000 and leaves 1000 in place.
QOR_API int
Qor_SetRecursionLimit(Qor_Interp *interp, int depth)
{
    Interp *iPtr = AsInterp(interp);
    int old = iPtr->maxNestingDepth;
    if (depth > 0) {
	iPtr->maxNestingDepth = depth;
    }
    return old;
}

QOR_API void
Qor_AllowExceptions(Qor_Interp *interp)
{
    AsInterp(interp)->evalFlags |= QOR_ALLOW_EXCEPTIONS;
}

// Each pointer may be null when the caller does not want that part.
QOR_API void
Qor_GetVersion(int *majorV, int *minorV, int *patchLevelV, int *typePtr)
{
    if (majorV) {
	*majorV = QOR_MAJOR_VERSION;
    }
    if (minorV) {
	*minorV = QOR_MINOR_VERSION;
    }
    if (patchLevelV) {
	*patchLevelV = QOR_RELEASE_SERIAL;
    }
    if (typePtr) {
	*typePtr = QOR_FINAL_RELEASE;
    }
}

/* ---------------------------------------------------------------------
 * Associated data.
 */

QOR_API void
Qor_SetAssocData(Qor_Interp *interp, const char *name,
	Qor_InterpDeleteProc *proc, ClientData clientData)
{
    Interp *iPtr = AsInterp(interp);
    // The table is made on first use; during teardown this is also how a callback's late addition
    // ends up in a new table that DeleteInterpProc drains on its next round.
    if (iPtr->assocData == nullptr) {
	iPtr->assocData = NewTable(QOR_STRING_KEYS);
    }
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(iPtr->assocData, name, &isNew);
    AssocData *dPtr;
    if (isNew) {
	dPtr = static_cast<AssocData *>(Qor_Alloc(sizeof(AssocData)));
	Qor_SetHashValue(hPtr, dPtr);
    } else {
	// An existing name keeps its block and gets the new pair. The previous callback is not called,
	// so a caller that replaces data must release the old data itself.
	dPtr = static_cast<AssocData *>(Qor_GetHashValue(hPtr));
    }
    dPtr->proc = proc;
    dPtr->clientData = clientData;
}

// Returns null both for an unknown name and for an entry whose data is null. *procPtr is written
// only when the entry exists, so set it beforehand if you need to tell the two apart.
QOR_API ClientData
Qor_GetAssocData(Qor_Interp *interp, const char *name,
	Qor_InterpDeleteProc **procPtr)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->assocData == nullptr) {
	return nullptr;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->assocData, name);
    if (hPtr == nullptr) {
	return nullptr;
    }
    AssocData *dPtr = static_cast<AssocData *>(Qor_GetHashValue(hPtr));
    if (procPtr != nullptr) {
	*procPtr = dPtr->proc;
    }
    return dPtr->clientData;
}

QOR_API void
Qor_DeleteAssocData(Qor_Interp *interp, const char *name)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->assocData == nullptr) {
	return;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->assocData, name);
    if (hPtr == nullptr) {
	return;
    }
    AssocData *dPtr = static_cast<AssocData *>(Qor_GetHashValue(hPtr));
    // Unlinked before the callback, so a callback that sets or deletes the same name works on a
    // different entry and this block is freed once.
    Qor_DeleteHashEntry(hPtr);
    if (dPtr->proc != nullptr) {
	dPtr->proc(dPtr->clientData, interp);
    }
    Qor_Free(dPtr);
}

QOR_API void
Qor_CallWhenDeleted(Qor_Interp *interp, Qor_InterpDeleteProc *proc,
	ClientData clientData)
{
    // The fixed text is 16 characters; the longest int adds 11 and the null one more, 28 in all.
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "Assoc Data Key #%d", assocDataCounter++);
    // Shares the table with named data. The first two calls in a thread register "Assoc Data Key
    // #0" and "Assoc Data Key #1", so a caller's own names should stay clear of that pattern.
    Qor_SetAssocData(interp, buffer, proc, clientData);
}

// Cancels a registration without calling it. The match is on the procedure and its data, since the
// generated key is not known to the caller. One match is removed per call, so registering the same
// pair twice needs two calls.
QOR_API void
Qor_DontCallWhenDeleted(Qor_Interp *interp, Qor_InterpDeleteProc *proc,
	ClientData clientData)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->assocData == nullptr) {
	return;
    }
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(iPtr->assocData, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	AssocData *dPtr = static_cast<AssocData *>(Qor_GetHashValue(hPtr));
	if (dPtr->proc == proc && dPtr->clientData == clientData) {
	    Qor_Free(dPtr);
	    Qor_DeleteHashEntry(hPtr);
	    // Leaving at once also means the search is not continued after the table has changed.
	    return;
	}
    }
}

/* ---------------------------------------------------------------------
 * Commands.
 */

QOR_API Qor_Command
Qor_CreateObjCommand(Qor_Interp *interp, const char *cmdName,
	Qor_ObjCmdProc *proc, ClientData clientData,
	Qor_CmdDeleteProc *deleteProc)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return nullptr;
    }
    /*
     * A string command with the same data just gains a value procedure.
     * The namespaces are made here as the record's creation would make
     * them, so the name is placed once.
     */
    Namespace *nsPtr = iPtr->globalNs;
    const char *tail = cmdName;
    if (std::strstr(cmdName, "::") != nullptr) {
	Namespace *altPtr, *cxtPtr;
	QorGetNamespaceForQualName(interp, cmdName, nullptr, QOR_NS_CREATE_MISSING,
		&nsPtr, &altPtr, &cxtPtr, &tail);
    }
    Qor_HashEntry *hPtr = (nsPtr && tail)
	    ? Qor_FindHashEntry(&nsPtr->commands, tail) : nullptr;
    // All four tests must hold: the record has only a string procedure so far, and both its data
    // and its deletion are those of the new request. Then the same token is returned with its
    // string procedure intact, and no deletion callback runs. In any other case the old command is
    // replaced.
    if (hPtr != nullptr) {
	Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	if (cmdPtr->objProc == QorInvokeStringCommand
		&& cmdPtr->clientData == clientData
		&& cmdPtr->deleteData == clientData
		&& cmdPtr->deleteProc == deleteProc) {
	    cmdPtr->objProc = proc;
	    cmdPtr->objClientData = clientData;
	    return AsToken(cmdPtr);
	}
    }
    // False when the qualified name could not be resolved, and also for an empty plain name. The
    // record's creation then gets no namespace and lets CommandEntry decide: it rejects the first
    // and enters the second under an empty key.
    bool placed = nsPtr != nullptr && tail != nullptr && *tail != '\0';
    Command *cmdPtr = CreateCommandRecord(iPtr, cmdName, placed ? nsPtr : nullptr,
	    placed ? tail : nullptr);
    if (cmdPtr == nullptr) {
	return nullptr;
    }
    cmdPtr->objProc = proc;
    cmdPtr->objClientData = clientData;
    cmdPtr->proc = QorInvokeObjectCommand;
    // QorInvokeObjectCommand needs the record, so the caller's clientData is kept in objClientData
    // for the procedure and in deleteData for the callback.
    cmdPtr->clientData = cmdPtr;
    cmdPtr->deleteProc = deleteProc;
    cmdPtr->deleteData = clientData;
    return AsToken(cmdPtr);
}

QOR_API Qor_Command
Qor_CreateCommand(Qor_Interp *interp, const char *cmdName, Qor_CmdProc *proc,
	ClientData clientData, Qor_CmdDeleteProc *deleteProc)
{
    Command *cmdPtr = CreateCommandRecord(AsInterp(interp), cmdName);
    if (cmdPtr == nullptr) {
	return nullptr;
    }
    // The mirror image of Qor_CreateObjCommand: the string procedure gets the caller's data, and
    // the wrapper in objProc gets the record. An objProc equal to QorInvokeStringCommand is how
    // the rest of the file recognises a string-only command.
    cmdPtr->proc = proc;
    cmdPtr->clientData = clientData;
    cmdPtr->objProc = QorInvokeStringCommand;
    cmdPtr->objClientData = cmdPtr;
    cmdPtr->deleteProc = deleteProc;
    cmdPtr->deleteData = clientData;
    return AsToken(cmdPtr);
}

QOR_API Qor_Command
Qor_NRCreateCommand(Qor_Interp *interp, const char *cmdName,
	Qor_ObjCmdProc *proc, Qor_ObjCmdProc *nreProc, ClientData clientData,
	Qor_CmdDeleteProc *deleteProc)
{
    Qor_Command token = Qor_CreateObjCommand(interp, cmdName, proc, clientData,
	    deleteProc);
    // nreProc is set after the creation because the creator leaves it null, or untouched if an
    // existing string command was extended. proc still serves callers that go through objProc.
    if (token != nullptr) {
	AsCommand(token)->nreProc = nreProc;
    }
    return token;
}

// Returns 0 when the command was deleted and -1 when the name is unknown.
QOR_API int
Qor_DeleteCommand(Qor_Interp *interp, const char *cmdName)
{
    Qor_Command token = Qor_FindCommand(interp, cmdName, nullptr, 0);
    if (token == nullptr) {
	return -1;
    }
    return Qor_DeleteCommandFromToken(interp, token);
}

// Takes a command out of service: mark, raise the epochs, run traces, run the callback, drop
// imports, remove the entry, release. It also works for hidden commands, since hPtr names
// whichever table entry currently holds the record. The memory goes with the last reference, so a
// token held elsewhere by count stays readable.
QOR_API int
Qor_DeleteCommandFromToken(Qor_Interp *interp, Qor_Command command)
{
    Interp *iPtr = AsInterp(interp);
    Command *cmdPtr = AsCommand(command);
    cmdPtr->cmdEpoch++;
    if (cmdPtr->flags & CMD_IS_DELETED) {
	/* Re-entered from a deletion callback: only the entry goes. */
	if (cmdPtr->hPtr != nullptr) {
	    Qor_DeleteHashEntry(cmdPtr->hPtr);
	    cmdPtr->hPtr = nullptr;
	}
	return 0;
    }
    // Set before any outside code runs, so a trace or callback that deletes the command again
    // takes the short path above and does not start a second teardown.
    cmdPtr->flags |= CMD_IS_DELETED;
    if (cmdPtr->nsPtr != nullptr) {
	BumpNamespaceEpochs(cmdPtr->nsPtr);
    }
    if (cmdPtr->compileProc != nullptr) {
	iPtr->compileEpoch++;
    }
    /* Keep the record while its callback runs: it may delete it again. */
    cmdPtr->refCount++;
    // Traces come before the entry is removed because Qor_GetCommandFullName builds the name from
    // hPtr and would append nothing afterwards.
    if (cmdPtr->tracePtr != nullptr) {
	Qor_Obj *fullName = Qor_NewObj();
	ObjRef hold(fullName);
	Qor_GetCommandFullName(interp, command, fullName);
	QorCallCommandTraces(iPtr, cmdPtr, Qor_GetString(fullName), nullptr,
		QOR_TRACE_DELETE | ((iPtr->flags & QOR_INTERP_DELETED) ? QOR_TRACE_DESTROYED : 0));
    }
    if (cmdPtr->deleteProc != nullptr) {
	Qor_CmdDeleteProc *deleteProc = cmdPtr->deleteProc;
	// Cleared before the call so that the callback cannot be run a second time through this
	// record.
	cmdPtr->deleteProc = nullptr;
	deleteProc(cmdPtr->deleteData);
    }
    QorDeleteImportRefs(interp, cmdPtr);
    // Tested again because a nested deletion from the callback may already have removed the entry.
    if (cmdPtr->hPtr != nullptr) {
	Qor_DeleteHashEntry(cmdPtr->hPtr);
	cmdPtr->hPtr = nullptr;
    }
    // A record that is still referenced must not be run; with both procedures cleared, a holder
    // can see that nothing is left to call.
    cmdPtr->objProc = nullptr;
    cmdPtr->nreProc = nullptr;
    // Two releases: the temporary reference taken above and the one NewCommand made for the table
    // entry. With no other holder the count goes 1, 2, 1, 0 over the whole function and the second
    // call frees the record.
    QorCleanupCommand(cmdPtr);
    QorCleanupCommand(cmdPtr);
    return 0;
}

QOR_API int
Qor_GetCommandInfoFromToken(Qor_Command command, Qor_CmdInfo *infoPtr)
{
    Command *cmdPtr = AsCommand(command);
    if (cmdPtr == nullptr) {
	return 0;
    }
    // Zero means objProc is just the string wrapper, so the command's real implementation is proc.
    infoPtr->isNativeObjectProc = (cmdPtr->objProc != QorInvokeStringCommand);
    infoPtr->objProc = cmdPtr->objProc;
    infoPtr->objClientData = cmdPtr->objClientData;
    infoPtr->proc = cmdPtr->proc;
    infoPtr->clientData = cmdPtr->clientData;
    infoPtr->deleteProc = cmdPtr->deleteProc;
    infoPtr->deleteData = cmdPtr->deleteData;
    infoPtr->namespacePtr = reinterpret_cast<Qor_Namespace *>(cmdPtr->nsPtr);
    return 1;
}

// Overwrites the procedures and data from infoPtr and returns 0 for a null token. A null procedure
// is filled with the wrapper that leads to the other one, so at least one of the two has to be
// real. namespacePtr is ignored; moving a command takes a rename.
QOR_API int
Qor_SetCommandInfoFromToken(Qor_Command command, const Qor_CmdInfo *infoPtr)
{
    Command *cmdPtr = AsCommand(command);
    if (cmdPtr == nullptr) {
	return 0;
    }
    if (infoPtr->proc == nullptr) {
	cmdPtr->proc = QorInvokeObjectCommand;
	cmdPtr->clientData = cmdPtr;
    } else {
	cmdPtr->proc = infoPtr->proc;
	cmdPtr->clientData = infoPtr->clientData;
    }
    if (infoPtr->objProc == nullptr) {
	cmdPtr->objProc = QorInvokeStringCommand;
	cmdPtr->objClientData = cmdPtr;
	cmdPtr->nreProc = nullptr;
    } else {
	// nreProc goes with the objProc it was registered with. An unchanged objProc keeps it, so
	// reading the information, changing deleteData and writing it back does not lose it.
	if (infoPtr->objProc != cmdPtr->objProc) {
	    cmdPtr->nreProc = nullptr;
	}
	cmdPtr->objProc = infoPtr->objProc;
	cmdPtr->objClientData = infoPtr->objClientData;
    }
    // The old callback is replaced without being called.
    cmdPtr->deleteProc = infoPtr->deleteProc;
    cmdPtr->deleteData = infoPtr->deleteData;
    return 1;
}

QOR_API int
Qor_GetCommandInfo(Qor_Interp *interp, const char *cmdName, Qor_CmdInfo *infoPtr)
{
    return Qor_GetCommandInfoFromToken(
	    Qor_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

QOR_API int
Qor_SetCommandInfo(Qor_Interp *interp, const char *cmdName,
	const Qor_CmdInfo *infoPtr)
{
    return Qor_SetCommandInfoFromToken(
	    Qor_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

// Returns the last part of the name, or an empty string once the entry is gone. For a hidden
// command this is the hidden token. The text is the hash key itself, so copy it if the command may
// be renamed or deleted while you use it.
QOR_API const char *
Qor_GetCommandName(Qor_Interp *, Qor_Command command)
{
    Command *cmdPtr = AsCommand(command);
    if (cmdPtr == nullptr || cmdPtr->hPtr == nullptr) {
	return "";
    }
    return static_cast<const char *>(
	    Qor_GetHashKey(cmdPtr->hPtr->tablePtr, cmdPtr->hPtr));
}

// Appends to objPtr and does not clear it first. A separator is added only outside the global
// namespace: foo in a namespace whose qualifiedName is "::a" gives "::a::foo". Nothing is appended
// once the command has lost its entry.
QOR_API void
Qor_GetCommandFullName(Qor_Interp *interp, Qor_Command command, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    Command *cmdPtr = AsCommand(command);
    if (cmdPtr == nullptr || cmdPtr->hPtr == nullptr) {
	return;
    }
    if (cmdPtr->nsPtr != nullptr) {
	Qor_AppendToObj(objPtr, cmdPtr->nsPtr->qualifiedName, -1);
	if (cmdPtr->nsPtr != iPtr->globalNs) {
	    Qor_AppendToObj(objPtr, "::", 2);
	}
    }
    Qor_AppendToObj(objPtr, Qor_GetCommandName(interp, command), -1);
}

// Moves a global command from the namespace table to hiddenCmdTable under hiddenCmdToken, where
// ordinary lookup does not find it but QorObjInvoke does. The record keeps the global namespace as
// its nsPtr, which Qor_ExposeCommand checks later.
QOR_API int
Qor_HideCommand(Qor_Interp *interp, const char *cmdName,
	const char *hiddenCmdToken)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return QOR_ERROR;
    }
    if (std::strstr(hiddenCmdToken, "::") != nullptr) {
	return QorErrorf(interp, "QOR VALUE HIDDENTOKEN",
		"cannot use namespace qualifiers in hidden command token (rename)");
    }
    Command *cmdPtr = AsCommand(Qor_FindCommand(interp, cmdName, nullptr,
	    QOR_VAR_GLOBAL | QOR_VAR_REPORT));
    if (cmdPtr == nullptr) {
	return QOR_ERROR;
    }
    if (cmdPtr->nsPtr != iPtr->globalNs) {
	return QorErrorf(interp, "QOR HIDE NON_GLOBAL",
		"can only hide global namespace commands (use rename then hide)");
    }
    if (iPtr->hiddenCmdTable == nullptr) {
	iPtr->hiddenCmdTable = NewTable(QOR_STRING_KEYS);
    }
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(iPtr->hiddenCmdTable,
	    hiddenCmdToken, &isNew);
    // Checked before the command is touched, so a token that is already in use leaves the command
    // visible and unchanged.
    if (!isNew) {
	return QorErrorf(interp, "QOR HIDE ALREADY_HIDDEN",
		"hidden command named \"%s\" already exists", hiddenCmdToken);
    }
    if (cmdPtr->hPtr != nullptr) {
	Qor_DeleteHashEntry(cmdPtr->hPtr);
    }
    // Code that cached this record under its old name must look it up again and fail to find it,
    // hence the epochs here and the compile epoch below.
    cmdPtr->cmdEpoch++;
    BumpNamespaceEpochs(cmdPtr->nsPtr);
    cmdPtr->hPtr = hPtr;
    Qor_SetHashValue(hPtr, cmdPtr);
    if (cmdPtr->compileProc != nullptr) {
	iPtr->compileEpoch++;
    }
    return QOR_OK;
}

// Undoes Qor_HideCommand, optionally under another name. It never replaces an existing command: a
// taken name is an error and the command stays hidden.
QOR_API int
Qor_ExposeCommand(Qor_Interp *interp, const char *hiddenCmdToken,
	const char *cmdName)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->flags & QOR_INTERP_DELETED) {
	return QOR_ERROR;
    }
    if (std::strstr(cmdName, "::") != nullptr) {
	return QorErrorf(interp, "QOR EXPOSE NON_GLOBAL",
		"cannot expose to a namespace (use expose to toplevel, then rename)");
    }
    Qor_HashEntry *hPtr = (iPtr->hiddenCmdTable != nullptr)
	    ? Qor_FindHashEntry(iPtr->hiddenCmdTable, hiddenCmdToken) : nullptr;
    if (hPtr == nullptr) {
	QorErrorf(interp, nullptr, "unknown hidden command \"%s\"", hiddenCmdToken);
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "HIDDENTOKEN", hiddenCmdToken,
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
    if (cmdPtr->nsPtr != iPtr->globalNs) {
	return QorErrorf(interp, nullptr,
		"trying to expose a non-global command namespace command");
    }
    int isNew;
    Qor_HashEntry *newHPtr = Qor_CreateHashEntry(&iPtr->globalNs->commands,
	    cmdName, &isNew);
    if (!isNew) {
	return QorErrorf(interp, "QOR EXPOSE COMMAND_EXISTS",
		"exposed command \"%s\" already exists", cmdName);
    }
    BumpNamespaceEpochs(iPtr->globalNs);
    // The hidden entry is deleted once the new one is known to be free; until then an error can
    // still return with the command in place.
    Qor_DeleteHashEntry(hPtr);
    cmdPtr->hPtr = newHPtr;
    cmdPtr->cmdEpoch++;
    Qor_SetHashValue(newHPtr, cmdPtr);
    if (cmdPtr->compileProc != nullptr) {
	iPtr->compileEpoch++;
    }
    return QOR_OK;
}

}  // extern "C"

/* Hidden-command invocation: the first word names a hidden command. */
int
QorObjInvoke(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int flags)
{
    Interp *iPtr = AsInterp(interp);
    if (objc < 1 || objv == nullptr) {
	return QorErrorf(interp, nullptr, "illegal argument vector");
    }
    // Ordinary commands are evaluated elsewhere; a call without this flag is a mistake in the
    // calling code, not in the script, so it panics.
    if (!(flags & QOR_INVOKE_HIDDEN)) {
	Qor_Panic("QorObjInvoke: called without QOR_INVOKE_HIDDEN");
    }
    const char *name = Qor_GetString(objv[0]);
    Qor_HashEntry *hPtr = (iPtr->hiddenCmdTable != nullptr)
	    ? Qor_FindHashEntry(iPtr->hiddenCmdTable, name) : nullptr;
    if (hPtr == nullptr) {
	QorErrorf(interp, nullptr, "invalid hidden command name \"%s\"", name);
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "HIDDENTOKEN", name,
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
    /* The command may delete the interpreter: keep the record meanwhile. */
    Qor_Preserve(iPtr);
    iPtr->numLevels++;
    // The record is passed in and name resolution is switched off, because a lookup by objv[0]
    // would search the namespaces, where a hidden command is absent.
    int result = QorEvalObjvWithCommand(interp, objc, objv, QOR_EVAL_NORESOLVE,
	    cmdPtr);
    // The level must drop before the release: if the command deleted the interpreter, Qor_Release
    // may run DeleteInterpProc, which panics while numLevels is above zero. For the same reason
    // iPtr must not be used after the release.
    iPtr->numLevels--;
    Qor_Release(iPtr);
    return result;
}

// Runs a hidden command with nsPtr as the current namespace. The hidden table belongs to the whole
// interpreter, so the namespace affects how the command runs, not which one is found.
int
QorObjInvokeNamespace(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	Namespace *nsPtr, int flags)
{
    Qor_CallFrame *framePtr = static_cast<Qor_CallFrame *>(
	    QorStackAlloc(interp, (int) sizeof(Qor_CallFrame)));
    Qor_PushCallFrame(interp, framePtr, reinterpret_cast<Qor_Namespace *>(nsPtr), 0);
    int result = QorObjInvoke(interp, objc, objv, flags);
    // The frame is popped before its memory is given back, since the interpreter's frame pointers
    // refer to it until then. Pop and free also mirror the order of allocation and push.
    Qor_PopCallFrame(interp);
    QorStackFree(interp, framePtr);
    return result;
}
