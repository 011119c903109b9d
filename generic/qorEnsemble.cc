/*
 * qorEnsemble.cc --
 *
 *	Ensembles: commands whose first argument picks a subcommand mapped to
 *	another command. Configuration, the subcommand table and its prefix
 *	matching, the per-word "ensembleCommand" cache, the unknown-subcommand
 *	protocol, the builder of built-in ensembles and `namespace ensemble`.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorResult.h"
#include "qorNamesp.h"
#include "qorExec.h"
#include "qorDict.h"
#include "qorCompEnsemble.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// EnsembleCmd's address doubles as the type tag by which ConfigOf tells ensembles from other
// commands, so it is declared ahead of the helpers that compare against it.
int EnsembleCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]);
int NREnsembleCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]);

// Returns the configuration of a command that is itself an ensemble, or null. Comparing objProc
// first is what makes the cast of objClientData valid, as other commands keep different data
// there. Null input gives null, and imports are not followed here.
inline EnsembleConfig *
ConfigOf(Command *cmdPtr)
{
    if (cmdPtr == nullptr || cmdPtr->objProc != EnsembleCmd) {
	return nullptr;
    }
    return static_cast<EnsembleConfig *>(cmdPtr->objClientData);
}

int
NotEnsemble(Qor_Interp *interp)
{
    return QorErrorf(interp, "QOR ENSEMBLE NOT_ENSEMBLE",
	    "command is not an ensemble");
}

/* Replaces an optional value slot, taking a reference on the new value. */
void
ReplaceObj(Qor_Obj *&slot, Qor_Obj *objPtr)
{
    // The new value gains its reference before the old one loses its own, so storing the object
    // already in the slot cannot free it.
    if (objPtr != nullptr) {
	Qor_IncrRefCount(objPtr);
    }
    if (slot != nullptr) {
	Qor_DecrRefCount(slot);
    }
    slot = objPtr;
}

// Joins a namespace name and a command name. The global namespace has no parent and its name
// already ends in the separator, so "::" and "foo" give "::foo", while "::a" and "foo" give
// "::a::foo".
std::string
QualifiedCmdName(Namespace *nsPtr, const char *name)
{
    std::string full(nsPtr->qualifiedName);
    if (nsPtr->parent != nullptr) {
	full += "::";
    }
    full += name;
    return full;
}

// Empties the table and leaves it initialised for refilling. The sorted array goes with it because
// its pointers are the table's own key strings, which end with the table. A caller that is
// finished for good must still delete the fresh table, as DeleteEnsembleConfig does.
void
ClearTable(EnsembleConfig *ensPtr)
{
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&ensPtr->subcommandTable, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	Qor_DecrRefCount(static_cast<Qor_Obj *>(Qor_GetHashValue(hPtr)));
    }
    Qor_DeleteHashTable(&ensPtr->subcommandTable);
    Qor_InitHashTable(&ensPtr->subcommandTable, QOR_STRING_KEYS);
    if (ensPtr->sortedNames != nullptr) {
	Qor_Free(ensPtr->sortedNames);
	ensPtr->sortedNames = nullptr;
    }
    ensPtr->numNames = 0;
}

// Maps a subcommand name to its target word list, with the table holding one reference per entry.
// A repeated name keeps the last target. The new reference is taken before the old one is dropped,
// so adding the same target twice is harmless.
void
AddTarget(EnsembleConfig *ensPtr, const char *name, Qor_Obj *targetPtr)
{
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(&ensPtr->subcommandTable, name, &isNew);
    Qor_IncrRefCount(targetPtr);
    if (!isNew) {
	Qor_DecrRefCount(static_cast<Qor_Obj *>(Qor_GetHashValue(hPtr)));
    }
    Qor_SetHashValue(hPtr, targetPtr);
}

// Builds a one-word target naming the command of that name in the given namespace. The list comes
// back without a reference; AddTarget takes the first one.
Qor_Obj *
OwnCommandTarget(Namespace *nsPtr, const char *name)
{
    std::string full = QualifiedCmdName(nsPtr, name);
    Qor_Obj *wordPtr = Qor_NewStringObj(full.data(), (int) full.size());
    return Qor_NewListObj(1, &wordPtr);
}

// Rebuilds the table and the sorted names from the configuration, using the first source present:
// the subcommand list, then the mapping's keys, then the namespace's exported commands. The caller
// brings the epoch up to date; this function leaves it alone.
void
BuildEnsembleConfig(EnsembleConfig *ensPtr)
{
    ClearTable(ensPtr);
    Namespace *nsPtr = ensPtr->ns;
    if (ensPtr->subcommandList != nullptr) {
	int count;
	Qor_Obj **elems;
	// No interpreter is passed for errors, because Qor_SetEnsembleSubcommandList has already
	// checked that the value is a list.
	Qor_ListObjGetElements(nullptr, ensPtr->subcommandList, &count, &elems);
	for (int i = 0; i < count; i++) {
	    const char *name = Qor_GetString(elems[i]);
	    Qor_Obj *targetPtr = nullptr;
	    // A listed name uses its mapping entry when there is one and otherwise falls back to the
	    // namespace's own command. With list "a b" and a map holding just a, b goes to the command
	    // b in the ensemble's namespace.
	    if (ensPtr->mappingDict != nullptr) {
		Qor_DictObjGet(nullptr, ensPtr->mappingDict, elems[i], &targetPtr);
	    }
	    AddTarget(ensPtr, name, targetPtr ? targetPtr
		    : OwnCommandTarget(nsPtr, name));
	}
    } else if (ensPtr->mappingDict != nullptr) {
	Qor_DictSearch search;
	Qor_Obj *keyPtr, *valuePtr;
	int done;
	Qor_DictObjFirst(nullptr, ensPtr->mappingDict, &search, &keyPtr, &valuePtr,
		&done);
	for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	    AddTarget(ensPtr, Qor_GetString(keyPtr), valuePtr);
	}
	Qor_DictObjDone(&search);
    } else {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&nsPtr->commands, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    const char *name = static_cast<const char *>(
		    Qor_GetHashKey(&nsPtr->commands, hPtr));
	    // One matching pattern is enough, and the break keeps a name that matches several patterns
	    // from being added again.
	    for (int i = 0; i < nsPtr->numExportPatterns; i++) {
		if (Qor_StringMatch(name, nsPtr->exportPatterns[i])) {
		    AddTarget(ensPtr, name, OwnCommandTarget(nsPtr, name));
		    break;
		}
	    }
	}
    }
    // Duplicates in the source have collapsed by now, so the count comes from the table and not
    // from the list. With no entries, sortedNames stays null as ClearTable left it.
    int n = ensPtr->subcommandTable.numEntries;
    ensPtr->numNames = n;
    if (n > 0) {
	ensPtr->sortedNames = static_cast<char **>(
		Qor_Alloc((unsigned) n * sizeof(char *)));
	Qor_HashSearch search;
	int i = 0;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&ensPtr->subcommandTable, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    ensPtr->sortedNames[i++] = static_cast<char *>(
		    Qor_GetHashKey(&ensPtr->subcommandTable, hPtr));
	}
	// The order matters to NREnsembleCmd, whose prefix scan stops at the first name greater than
	// the typed word, and it also gives error messages a stable list of names.
	std::sort(ensPtr->sortedNames, ensPtr->sortedNames + n,
		[](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    }
}

/* ---------------------------------------------------------------------
 * The "ensembleCommand" value type: one word's resolution.
 */

struct EnsembleCmdRep {
    Namespace *nsPtr;		/* holds a refCount */
    // The configuration's epoch when the word was resolved; a different value later makes the
    // cached target stale.
    int epoch;
    // The ensemble command that resolved the word. It is compared for identity and holds no
    // reference.
    Command *token;
    // The complete subcommand name, which can be longer than the text typed when a prefix was
    // matched. The rep owns a reference.
    Qor_Obj *fullSubcmdName;
    // The target word list that replaces the ensemble and subcommand words. The rep owns a
    // reference, so the list outlives a rebuild of the table.
    Qor_Obj *realPrefixObj;
};

void FreeEnsembleCmdRep(Qor_Obj *objPtr);
void DupEnsembleCmdRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr);
void StringOfEnsembleCmdRep(Qor_Obj *objPtr);

// The null last slot means there is no conversion from text: a word gets this form just through
// CacheOnWord or by duplication, since resolving it needs an ensemble.
const Qor_ObjType ensembleCmdType = {
    "ensembleCommand", FreeEnsembleCmdRep, DupEnsembleCmdRep,
    StringOfEnsembleCmdRep, nullptr
};

inline EnsembleCmdRep *
CmdRep(Qor_Obj *objPtr)
{
    return static_cast<EnsembleCmdRep *>(objPtr->internalRep.twoPtrValue.ptr1);
}

// Gives up the three references the rep holds and then its memory. The token field is left alone
// because it owns nothing.
void
FreeEnsembleCmdRep(Qor_Obj *objPtr)
{
    EnsembleCmdRep *repPtr = CmdRep(objPtr);
    Qor_DecrRefCount(repPtr->realPrefixObj);
    Qor_DecrRefCount(repPtr->fullSubcmdName);
    QorNsDecrRefCount(repPtr->nsPtr);
    Qor_Free(repPtr);
    objPtr->typePtr = nullptr;
}

// The copy gets its own block and its own references, so either object can be freed or resolved
// again without touching the other.
void
DupEnsembleCmdRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    EnsembleCmdRep *srcRep = CmdRep(srcPtr);
    EnsembleCmdRep *repPtr =
	    static_cast<EnsembleCmdRep *>(Qor_Alloc(sizeof(EnsembleCmdRep)));
    *repPtr = *srcRep;
    repPtr->nsPtr->refCount++;
    Qor_IncrRefCount(repPtr->fullSubcmdName);
    Qor_IncrRefCount(repPtr->realPrefixObj);
    dupPtr->internalRep.twoPtrValue.ptr1 = repPtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    dupPtr->typePtr = &ensembleCmdType;
}

// Rebuilds missing text from the full subcommand name. A word resolved from "le" to "length" would
// therefore read "length" if its text had to be regenerated, which is why CacheOnWord makes sure
// the typed text exists first.
void
StringOfEnsembleCmdRep(Qor_Obj *objPtr)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(CmdRep(objPtr)->fullSubcmdName, &length);
    QorInitStringRep(objPtr, bytes, length);
}

// Stores a resolution on the subcommand word so the next dispatch through the same word object can
// skip the lookup. The namespace, epoch and token recorded here are the ones NREnsembleCmd
// compares before trusting the cache.
void
CacheOnWord(Qor_Obj *wordPtr, EnsembleConfig *ensPtr, const char *fullName,
	Qor_Obj *prefixObj)
{
    if (wordPtr == prefixObj) {
	/* Caching the target on itself would drop the list it must stay. */
	return;
    }
    /* The word keeps its text; only the internal form changes. */
    Qor_GetString(wordPtr);
    EnsembleCmdRep *repPtr;
    // A word that already has this form keeps its block: the old references are dropped and the
    // fields are overwritten below. Any other internal form is freed first and replaced by a new
    // block.
    if (wordPtr->typePtr == &ensembleCmdType) {
	repPtr = CmdRep(wordPtr);
	Qor_DecrRefCount(repPtr->realPrefixObj);
	Qor_DecrRefCount(repPtr->fullSubcmdName);
	QorNsDecrRefCount(repPtr->nsPtr);
    } else {
	QorFreeIntRep(wordPtr);
	repPtr = static_cast<EnsembleCmdRep *>(Qor_Alloc(sizeof(EnsembleCmdRep)));
	wordPtr->internalRep.twoPtrValue.ptr1 = repPtr;
	wordPtr->internalRep.twoPtrValue.ptr2 = nullptr;
	wordPtr->typePtr = &ensembleCmdType;
    }
    // From here on the fields are filled afresh for both branches, each with its own reference
    // except the token and the epoch.
    repPtr->nsPtr = ensPtr->ns;
    ensPtr->ns->refCount++;
    repPtr->epoch = ensPtr->epoch;
    repPtr->token = ensPtr->command;
    repPtr->fullSubcmdName = Qor_NewStringObj(fullName, -1);
    Qor_IncrRefCount(repPtr->fullSubcmdName);
    repPtr->realPrefixObj = prefixObj;
    Qor_IncrRefCount(prefixObj);
}

/* ---------------------------------------------------------------------
 * Dispatch.
 */

void
FreeConfig(void *blockPtr)
{
    Qor_Free(blockPtr);
}

// Runs when the ensemble's command is deleted. It unlinks the configuration from its namespace,
// marks it dead, releases its contents at once and leaves the block itself to Qor_EventuallyFree,
// because RunUnknownHandler may still hold it and needs to read its flags.
void
DeleteEnsembleConfig(ClientData clientData)
{
    EnsembleConfig *ensPtr = static_cast<EnsembleConfig *>(clientData);
    // A next pointer aimed at the configuration itself means it is not on the namespace's list, so
    // the walk is skipped.
    if (ensPtr->next != ensPtr) {
	EnsembleConfig **linkPtr = &ensPtr->ns->ensembles;
	while (*linkPtr != nullptr && *linkPtr != ensPtr) {
	    linkPtr = &(*linkPtr)->next;
	}
	if (*linkPtr == ensPtr) {
	    *linkPtr = ensPtr->next;
	}
	ensPtr->next = ensPtr;
    }
    // RunUnknownHandler tests this flag to notice that the handler deleted the ensemble it was
    // called for.
    ensPtr->flags |= ENS_DEAD;
    ClearTable(ensPtr);
    // ClearTable leaves a new, empty table behind, which still has to be deleted.
    Qor_DeleteHashTable(&ensPtr->subcommandTable);
    ReplaceObj(ensPtr->subcommandList, nullptr);
    ReplaceObj(ensPtr->mappingDict, nullptr);
    ReplaceObj(ensPtr->unknownHandler, nullptr);
    ReplaceObj(ensPtr->parameterList, nullptr);
    ensPtr->parameterCount = 0;
    Qor_EventuallyFree(ensPtr, FreeConfig);
}

// Entry point for callers that do not use the non-recursive engine; it runs NREnsembleCmd through
// that engine and returns the final result.
int
EnsembleCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NREnsembleCmd, clientData, objc, objv);
}

/* Releases the rewritten word list once the target has finished. */
int
FreeRewrittenWords(ClientData data[], Qor_Interp *interp, int result)
{
    // The word count travels in the pointer-sized callback slot and is cast back here.
    // NREnsembleCmd stores it in the same way.
    int objc = (int) (std::intptr_t) data[0];
    Qor_Obj **objv = static_cast<Qor_Obj **>(data[1]);
    for (int i = 0; i < objc; i++) {
	Qor_DecrRefCount(objv[i]);
    }
    QorStackFree(interp, objv);
    return result;
}

// Ends the rewrite record once the outermost ensemble call is over. A null sourceObjs is how
// QorInitRewriteEnsemble recognises that no rewrite is active, so the next call can become the
// root.
int
ClearRootRewrite(ClientData[], Qor_Interp *interp, int result)
{
    AsInterp(interp)->wordRewrite.sourceObjs = nullptr;
    return result;
}

inline Qor_Namespace *
PubNsOf(Namespace *nsPtr)
{
    return reinterpret_cast<Qor_Namespace *>(nsPtr);
}

// Gives a name for an unusual completion code. The buffer must hold at least 24 bytes and is used
// for numeric codes alone; the named codes return constant strings.
const char *
CodeName(int code, char *buffer)
{
    switch (code) {
    case QOR_RETURN: return "return";
    case QOR_BREAK: return "break";
    case QOR_CONTINUE: return "continue";
    default:
	std::snprintf(buffer, 24, "%d", code);
	return buffer;
    }
}

/*
 * Runs the unknown-subcommand handler. QOR_OK with *prefixPtr set (held)
 * uses that target; QOR_OK with none means look again; else failure.
 */
int
RunUnknownHandler(Qor_Interp *interp, EnsembleConfig *ensPtr, int objc,
	Qor_Obj *const objv[], Qor_Obj **prefixPtr)
{
    Interp *iPtr = AsInterp(interp);
    *prefixPtr = nullptr;
    int handlerc;
    Qor_Obj **handlerv;
    if (Qor_ListObjGetElements(interp, ensPtr->unknownHandler, &handlerc,
	    &handlerv) != QOR_OK) {
	return QOR_ERROR;
    }
    // The call is the handler's own words, then the ensemble's full name, then each original word
    // after the command. Handler "h x" and call "ens foo 1" give "h x ::ens foo 1".
    std::vector<Qor_Obj *> words;
    words.reserve((std::size_t) (handlerc + objc));
    for (int i = 0; i < handlerc; i++) {
	words.push_back(handlerv[i]);
    }
    Qor_Obj *ensNameObj = Qor_NewObj();
    Qor_GetCommandFullName(interp, AsToken(ensPtr->command), ensNameObj);
    words.push_back(ensNameObj);
    for (int i = 1; i < objc; i++) {
	words.push_back(objv[i]);
    }
    // The handler can change the configuration or the original words while it runs, so each word
    // is held until after the error report below, which lists them again. This also gives the new
    // name object its first reference.
    for (Qor_Obj *wordPtr : words) {
	Qor_IncrRefCount(wordPtr);
    }
    // The handler may delete the ensemble. Preserving the block keeps ensPtr->flags readable
    // afterwards, even though the configuration's contents are gone by then.
    Qor_Preserve(ensPtr);
    int result = Qor_EvalObjv(interp, (int) words.size(), words.data(), 0);
    int code = QOR_ERROR;
    if (result == QOR_OK) {
	if (ensPtr->flags & ENS_DEAD) {
	    QorErrorf(interp, "QOR ENSEMBLE UNKNOWN_DELETED",
		    "unknown subcommand handler deleted its ensemble");
	    Qor_AddErrorInfo(interp, "\n    (ensemble unknown subcommand handler)");
	} else {
	    // Qor_ResetResult below drops the interpreter's hold on this object, so it needs a
	    // reference of its own while it is examined.
	    Qor_Obj *resultPtr = Qor_GetObjResult(interp);
	    Qor_IncrRefCount(resultPtr);
	    int length;
	    if (Qor_ListObjLength(interp, resultPtr, &length) != QOR_OK) {
		Qor_AddErrorInfo(interp,
			"\n    while parsing result of ensemble unknown subcommand handler");
	    } else {
		// A non-empty list is the target. The extra reference belongs to the caller, which adopts
		// it; an empty list leaves *prefixPtr null and still returns QOR_OK.
		if (length > 0) {
		    *prefixPtr = resultPtr;
		    Qor_IncrRefCount(resultPtr);
		}
		Qor_ResetResult(interp);
		code = QOR_OK;
	    }
	    Qor_DecrRefCount(resultPtr);
	}
    } else if (result == QOR_ERROR) {
	// An interpreter that is being deleted gets no added error trace.
	if (!(iPtr->flags & QOR_INTERP_DELETED)) {
	    Qor_AddErrorInfo(interp, "\n    (ensemble unknown subcommand handler)");
	}
    } else {
	// Codes such as break or continue are not allowed to escape into the caller's script; they
	// become an error that names the code and shows the handler call.
	char buffer[24];
	QorErrorf(interp, "QOR ENSEMBLE UNKNOWN_RESULT",
		"unknown subcommand handler returned bad code: %s",
		CodeName(result, buffer));
	ObjRef infoRef(Qor_NewStringObj(
		"\n    result of ensemble unknown subcommand handler: ", -1));
	ObjRef cmdRef(Qor_NewListObj((int) words.size(), words.data()));
	Qor_AppendObjToObj(infoRef.get(), cmdRef.get());
	Qor_AppendObjToErrorInfo(interp, infoRef.get());
    }
    Qor_Release(ensPtr);
    for (Qor_Obj *wordPtr : words) {
	Qor_DecrRefCount(wordPtr);
    }
    return code;
}

// Leaves the "unknown subcommand" message and the LOOKUP SUBCOMMAND error code, and returns
// QOR_ERROR. It reads the sorted names, so the table must be current when it is called.
int
SubcommandFailure(Qor_Interp *interp, EnsembleConfig *ensPtr, Qor_Obj *subObj)
{
    const char *sub = Qor_GetString(subObj);
    Qor_ResetResult(interp);
    std::string msg;
    if (ensPtr->numNames == 0) {
	msg = "unknown subcommand \"";
	msg += sub;
	msg += "\": namespace ";
	msg += ensPtr->ns->qualifiedName;
	msg += " does not export any commands";
    } else {
	// Ambiguity is mentioned just when prefixes are enabled, since without them a word can fail in
	// one way alone.
	msg = (ensPtr->flags & ENS_PREFIX) ? "unknown or ambiguous subcommand \""
		: "unknown subcommand \"";
	msg += sub;
	msg += "\": must be ";
	if (ensPtr->numNames == 1) {
	    msg += ensPtr->sortedNames[0];
	} else {
	    // The names a, b and c come out as "a, b, or c", and two names come out as "a, or b".
	    for (int i = 0; i < ensPtr->numNames - 1; i++) {
		msg += ensPtr->sortedNames[i];
		msg += ", ";
	    }
	    msg += "or ";
	    msg += ensPtr->sortedNames[ensPtr->numNames - 1];
	}
    }
    Qor_SetObjResult(interp, Qor_NewStringObj(msg.data(), (int) msg.size()));
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "SUBCOMMAND", sub,
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

// Resolves the subcommand word to a target list, by the word's cache, an exact name, a unique
// prefix or the unknown handler, in that order. It then builds the new word list and schedules the
// target without recursing, leaving cleanup to callbacks.
int
NREnsembleCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    EnsembleConfig *ensPtr = static_cast<EnsembleConfig *>(clientData);
    Interp *iPtr = AsInterp(interp);
    // Read once, so the word positions used below stay the same even if the unknown handler
    // changes the parameter list during this call.
    const int paramc = ensPtr->parameterCount;
    // The call needs the command word, the parameters and a subcommand. With one parameter the
    // smallest valid objc is 3.
    if (objc < paramc + 2) {
	std::string text;
	if (paramc > 0) {
	    int count;
	    Qor_Obj **elems;
	    Qor_ListObjGetElements(nullptr, ensPtr->parameterList, &count, &elems);
	    for (int i = 0; i < count; i++) {
		text += Qor_GetString(elems[i]);
		text += ' ';
	    }
	}
	text += "subcommand ?arg ...?";
	return QorNsWrongArgs(interp, 1, objv, text.c_str());
    }
    // The configuration can outlast the usable life of its namespace, so this is checked before
    // any lookup. If the interpreter is going away too, the error carries no message.
    if (ensPtr->ns->flags & NSF_DELETED) {
	if (iPtr->flags & QOR_INTERP_DELETED) {
	    return QOR_ERROR;
	}
	return QorErrorf(interp, "QOR ENSEMBLE DEAD",
		"ensemble activated for deleted namespace");
    }
    // Parameters come before the subcommand, so with one parameter the subcommand is objv[2].
    Qor_Obj *subObj = objv[1 + paramc];
    Qor_Obj *prefixObj = nullptr;
    // Owns a target supplied by the unknown handler until newObjv has taken its own references.
    // The other targets are held by the table or by the word's cache.
    ObjRef handlerPrefix;
    // The cache is used if the table is current and the word was resolved by this same command, in
    // this namespace, at this epoch. Failing any test just leads to the full lookup below.
    if (ensPtr->epoch == ensPtr->ns->exportEpoch
	    && subObj->typePtr == &ensembleCmdType) {
	EnsembleCmdRep *repPtr = CmdRep(subObj);
	if (repPtr->nsPtr == ensPtr->ns && repPtr->epoch == ensPtr->epoch
		&& repPtr->token == ensPtr->command) {
	    prefixObj = repPtr->realPrefixObj;
	}
    }
    // Makes at most two passes: the second happens when the unknown handler returns an empty list,
    // and retried stops the handler from being called again.
    for (bool retried = false; prefixObj == nullptr;) {
	// Table rebuilding is deferred to this point. A change of exports or of configuration raises
	// exportEpoch, and the first dispatch that sees the difference rebuilds. The test sits inside
	// the loop so that changes made by the handler are picked up on the second pass.
	if (ensPtr->epoch != ensPtr->ns->exportEpoch) {
	    ensPtr->epoch = ensPtr->ns->exportEpoch;
	    BuildEnsembleConfig(ensPtr);
	}
	const char *sub = Qor_GetString(subObj);
	Qor_HashEntry *hPtr = Qor_FindHashEntry(&ensPtr->subcommandTable, sub);
	// An exact name is tried before prefixes, so "in" is found even when "info" also exists.
	if (hPtr != nullptr) {
	    prefixObj = static_cast<Qor_Obj *>(Qor_GetHashValue(hPtr));
	    CacheOnWord(subObj, ensPtr, sub, prefixObj);
	    break;
	}
	if (ensPtr->flags & ENS_PREFIX) {
	    std::size_t length = std::strlen(sub);
	    const char *match = nullptr;
	    bool ambiguous = false;
	    // An empty word matches nothing. The names are sorted, so matches are adjacent and the
	    // scan can stop early: for "le" among last, length and list, it passes last, matches
	    // length and stops at list. A second match means the word is ambiguous.
	    for (int i = 0; i < ensPtr->numNames && length > 0; i++) {
		int cmp = std::strncmp(sub, ensPtr->sortedNames[i], length);
		if (cmp == 0) {
		    if (match != nullptr) {
			ambiguous = true;
			break;
		    }
		    match = ensPtr->sortedNames[i];
		} else if (cmp < 0) {
		    break;
		}
	    }
	    if (match != nullptr && !ambiguous) {
		hPtr = Qor_FindHashEntry(&ensPtr->subcommandTable, match);
		// The sorted array and the table are built together from the same keys, so a miss means
		// the two have come apart and going on would be unsound.
		if (hPtr == nullptr) {
		    Qor_Panic("full name %s not found in supposedly synchronized hash",
			    match);
		}
		prefixObj = static_cast<Qor_Obj *>(Qor_GetHashValue(hPtr));
		// Caches the full name, not the typed prefix, so that messages and QorEnsembleWordName can
		// show which subcommand was meant.
		CacheOnWord(subObj, ensPtr, match, prefixObj);
		break;
	    }
	}
	if (ensPtr->unknownHandler == nullptr || retried) {
	    return SubcommandFailure(interp, ensPtr, subObj);
	}
	retried = true;
	Qor_Obj *answer;
	if (RunUnknownHandler(interp, ensPtr, objc, objv, &answer) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (answer != nullptr) {
	    // The handler's answer is not cached on the word, so the handler is asked again on the
	    // next call with an unknown name.
	    handlerPrefix = ObjRef::Adopt(answer);
	    prefixObj = answer;
	    break;
	}
	/* An empty answer: the handler may have defined it; look again. */
	if (ensPtr->ns->flags & NSF_DELETED) {
	    return QorErrorf(interp, "QOR ENSEMBLE DEAD",
		    "ensemble activated for deleted namespace");
	}
    }

    int prefixc;
    Qor_Obj **prefixv;
    if (Qor_ListObjGetElements(interp, prefixObj, &prefixc, &prefixv) != QOR_OK) {
	return QOR_ERROR;
    }
    // What remains after the command, the parameters and the subcommand. For "ens p sub a b" with
    // one parameter and target "::foo::bar x", objc is 5, restc is 2 and newObjc is 2 + 1 + 2 = 5,
    // giving "::foo::bar x p a b".
    int restc = objc - 2 - paramc;
    int newObjc = prefixc + paramc + restc;
    Qor_Obj **newObjv = static_cast<Qor_Obj **>(
	    QorStackAlloc(interp, (int) sizeof(Qor_Obj *) * newObjc));
    int k = 0;
    for (int i = 0; i < prefixc; i++) {
	newObjv[k++] = prefixv[i];
    }
    for (int i = 0; i < paramc; i++) {
	newObjv[k++] = objv[1 + i];
    }
    for (int i = 0; i < restc; i++) {
	newObjv[k++] = objv[2 + paramc + i];
    }
    // The new array must own its words, because the target may run after this function has
    // returned and may itself change the list or the word the pointers came from.
    for (int i = 0; i < newObjc; i++) {
	Qor_IncrRefCount(newObjv[i]);
    }
    // Registered before the target is scheduled, so the words are released whatever result the
    // target gives.
    Qor_NRAddCallback(interp, FreeRewrittenWords,
	    reinterpret_cast<ClientData>((std::intptr_t) newObjc), newObjv,
	    nullptr, nullptr);
    // Records how the words were rewritten so that wrong-argument messages can show what the user
    // typed. Just the outermost ensemble gets a nonzero answer and so takes on the duty of
    // clearing the record.
    if (QorInitRewriteEnsemble(interp, paramc + 2, paramc + prefixc, objv)) {
	Qor_NRAddCallback(interp, ClearRootRewrite, nullptr, nullptr, nullptr,
		nullptr);
    }
    QorSkipTailcall(interp);
    return QorNREvalObjv(interp, newObjc, newObjv, QOR_EVAL_INVOKE, nullptr);
}

// Creates the configuration and its command and links both to the namespace. Returns null, with
// everything released, if the command cannot be created. Raising compileEpoch is left to the
// callers.
Command *
MakeEnsemble(Qor_Interp *interp, const char *fullName, Namespace *nsPtr,
	int flags)
{
    EnsembleConfig *ensPtr =
	    static_cast<EnsembleConfig *>(Qor_Alloc(sizeof(EnsembleConfig)));
    std::memset(static_cast<void *>(ensPtr), 0, sizeof(EnsembleConfig));
    ensPtr->ns = nsPtr;
    Qor_InitHashTable(&ensPtr->subcommandTable, QOR_STRING_KEYS);
    // ENS_DEAD is reserved for deletion, so a caller's flags cannot create an ensemble that is
    // already marked dead.
    ensPtr->flags = flags & ~ENS_DEAD;
    Command *cmdPtr = AsCommand(Qor_NRCreateCommand(interp, fullName,
	    EnsembleCmd, NREnsembleCmd, ensPtr, DeleteEnsembleConfig));
    if (cmdPtr == nullptr) {
	Qor_DeleteHashTable(&ensPtr->subcommandTable);
	Qor_Free(ensPtr);
	return nullptr;
    }
    ensPtr->command = cmdPtr;
    if (flags & ENS_COMPILE) {
	cmdPtr->compileProc = QorCompileEnsemble;
    }
    ensPtr->next = nsPtr->ensembles;
    nsPtr->ensembles = ensPtr;
    // Raising the namespace's epoch after copying it leaves the new ensemble out of date on
    // purpose, so its first dispatch builds the table.
    ensPtr->epoch = nsPtr->exportEpoch;
    nsPtr->exportEpoch++;
    return cmdPtr;
}

/* After any configuration change: rebuild on next use. */
void
Reconfigured(Qor_Interp *interp, EnsembleConfig *ensPtr)
{
    // The epoch belongs to the namespace, so other ensembles on the same namespace also rebuild at
    // their next use.
    ensPtr->ns->exportEpoch++;
    // Compiled ensembles may have their targets built into bytecode, so raising compileEpoch is
    // needed as well as the table rebuild.
    if ((ensPtr->flags & ENS_COMPILE) && interp != nullptr) {
	AsInterp(interp)->compileEpoch++;
    }
}

}  // namespace

// Finds the live configuration behind a command, following an import to its origin. Null means the
// command is null, is not an ensemble or is being deleted.
EnsembleConfig *
QorGetEnsembleConfig(Command *cmdPtr)
{
    EnsembleConfig *ensPtr = ConfigOf(cmdPtr);
    if (ensPtr == nullptr && cmdPtr != nullptr) {
	ensPtr = ConfigOf(AsCommand(QorGetOriginalCommand(AsToken(cmdPtr))));
    }
    return (ensPtr != nullptr && !(ensPtr->flags & ENS_DEAD)) ? ensPtr : nullptr;
}

// The returned text is the resolved full name if the word has been through a dispatch, and the
// typed text otherwise. It belongs to the word, so it must not be freed or kept past the word's
// life.
const char *
QorEnsembleWordName(Qor_Obj *wordPtr)
{
    if (wordPtr->typePtr == &ensembleCmdType) {
	return Qor_GetString(CmdRep(wordPtr)->fullSubcmdName);
    }
    return Qor_GetString(wordPtr);
}

// Starts or extends the record of an ensemble rewrite. Returns 1 for the call that starts it,
// which must later clear it, and 0 for a nested call. objv is stored by pointer, so it has to stay
// valid while the record is active.
int
QorInitRewriteEnsemble(Qor_Interp *interp, int numRemoved, int numInserted,
	Qor_Obj *const objv[])
{
    EnsembleRewrite &rw = AsInterp(interp)->wordRewrite;
    if (rw.sourceObjs == nullptr) {
	rw.sourceObjs = objv;
	rw.numRemovedObjs = numRemoved;
	rw.numInsertedObjs = numInserted;
	return 1;
    }
    /* Nested: the prefix words replace the outer rewrite's inserted ones. */
    int prefixLength = numInserted - (numRemoved - 2);
    // How many words this level consumes beyond those the outer rewrite inserted. If the outer
    // level inserted one word and this one removes two, d is 1, so one more of the user's own
    // words counts as removed.
    int d = numRemoved - rw.numInsertedObjs;
    if (d > 0) {
	rw.numRemovedObjs += d;
	rw.numInsertedObjs += prefixLength - 1;
    } else {
	// Both consumed words were themselves inserted, so the user's words are untouched. With three
	// inserted words and a one-word prefix, the count becomes 3 + 1 - 2 = 2.
	rw.numInsertedObjs += prefixLength - 2;
    }
    return 0;
}

// Clears the record for a caller that does not use the callback. Pass the value
// QorInitRewriteEnsemble returned: for a nested call it is 0 and the outer record stays.
void
QorResetRewriteEnsemble(Qor_Interp *interp, int isRootEnsemble)
{
    if (isRootEnsemble) {
	EnsembleRewrite &rw = AsInterp(interp)->wordRewrite;
	rw.sourceObjs = nullptr;
	rw.numRemovedObjs = 0;
	rw.numInsertedObjs = 0;
    }
}

extern "C" {

// A name starting with "::" is used as it stands; another name is placed in the given namespace,
// or in the current one if none is given. That namespace also supplies the exports and the default
// targets.
QOR_API Qor_Command
Qor_CreateEnsemble(Qor_Interp *interp, const char *name,
	Qor_Namespace *namespacePtr, int flags)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));
    std::string full;
    if (name[0] == ':' && name[1] == ':') {
	full = name;
    } else {
	full = QualifiedCmdName(nsPtr, name);
    }
    Command *cmdPtr = MakeEnsemble(interp, full.c_str(), nsPtr, flags);
    // Existing bytecode may have been compiled when this name meant something else, so it is made
    // stale.
    if (cmdPtr != nullptr && (flags & ENS_COMPILE)) {
	AsInterp(interp)->compileEpoch++;
    }
    return AsToken(cmdPtr);
}

// An import of an ensemble counts as an ensemble too, so the origin is checked when the command
// itself is not one.
QOR_API int
Qor_IsEnsemble(Qor_Command token)
{
    Command *cmdPtr = AsCommand(token);
    if (ConfigOf(cmdPtr) != nullptr) {
	return 1;
    }
    Command *originPtr = AsCommand(QorGetOriginalCommand(token));
    return ConfigOf(originPtr) != nullptr;
}

// Looks a command up by name and returns the ensemble's own token, not that of an import, so the
// result can go straight to the setters and getters, which do not follow imports. Failure gives
// null, with a message just when QOR_VAR_REPORT is set.
QOR_API Qor_Command
Qor_FindEnsemble(Qor_Interp *interp, Qor_Obj *cmdNameObj, int flags)
{
    Command *cmdPtr = AsCommand(Qor_GetCommandFromObj(interp, cmdNameObj));
    const char *name = Qor_GetString(cmdNameObj);
    if (cmdPtr == nullptr) {
	if (flags & QOR_VAR_REPORT) {
	    QorErrorf(interp, nullptr, "unknown command \"%s\"", name);
	    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "COMMAND", name,
		    static_cast<char *>(nullptr));
	}
	return nullptr;
    }
    if (ConfigOf(cmdPtr) == nullptr) {
	Command *originPtr = AsCommand(QorGetOriginalCommand(AsToken(cmdPtr)));
	if (ConfigOf(originPtr) == nullptr) {
	    if (flags & QOR_VAR_REPORT) {
		QorErrorf(interp, nullptr, "\"%s\" is not an ensemble command",
			name);
		Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ENSEMBLE", name,
			static_cast<char *>(nullptr));
	    }
	    return nullptr;
	}
	cmdPtr = originPtr;
    }
    return AsToken(cmdPtr);
}

// Null removes the list, and the table is then built from the mapping or the exports. A malformed
// list is refused before anything is changed, and the other setters below follow the same order.
QOR_API int
Qor_SetEnsembleSubcommandList(Qor_Interp *interp, Qor_Command token,
	Qor_Obj *subcmdList)
{
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    if (ensPtr == nullptr) {
	return NotEnsemble(interp);
    }
    int length;
    if (subcmdList != nullptr
	    && Qor_ListObjLength(interp, subcmdList, &length) != QOR_OK) {
	return QOR_ERROR;
    }
    ReplaceObj(ensPtr->subcommandList, subcmdList);
    Reconfigured(interp, ensPtr);
    return QOR_OK;
}

QOR_API int
Qor_SetEnsembleParameterList(Qor_Interp *interp, Qor_Command token,
	Qor_Obj *paramList)
{
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    if (ensPtr == nullptr) {
	return NotEnsemble(interp);
    }
    int length = 0;
    if (paramList != nullptr
	    && Qor_ListObjLength(interp, paramList, &length) != QOR_OK) {
	return QOR_ERROR;
    }
    // An empty list is stored as null, so "no parameters" has a single form and the getter returns
    // null for it.
    if (length == 0) {
	paramList = nullptr;
    }
    ReplaceObj(ensPtr->parameterList, paramList);
    // The count must change together with the list, because NREnsembleCmd finds the subcommand
    // word from the count alone.
    ensPtr->parameterCount = length;
    Reconfigured(interp, ensPtr);
    return QOR_OK;
}

// Checks just that the value is a dictionary. The target lists inside are not examined here;
// CheckedMap does that for values coming from scripts.
QOR_API int
Qor_SetEnsembleMappingDict(Qor_Interp *interp, Qor_Command token,
	Qor_Obj *mapDict)
{
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    if (ensPtr == nullptr) {
	return NotEnsemble(interp);
    }
    int size;
    if (mapDict != nullptr && Qor_DictObjSize(interp, mapDict, &size) != QOR_OK) {
	return QOR_ERROR;
    }
    ReplaceObj(ensPtr->mappingDict, mapDict);
    Reconfigured(interp, ensPtr);
    return QOR_OK;
}

// Null turns the handler off, after which an unknown subcommand fails directly.
QOR_API int
Qor_SetEnsembleUnknownHandler(Qor_Interp *interp, Qor_Command token,
	Qor_Obj *unknownList)
{
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    if (ensPtr == nullptr) {
	return NotEnsemble(interp);
    }
    int length;
    if (unknownList != nullptr
	    && Qor_ListObjLength(interp, unknownList, &length) != QOR_OK) {
	return QOR_ERROR;
    }
    ReplaceObj(ensPtr->unknownHandler, unknownList);
    Reconfigured(interp, ensPtr);
    return QOR_OK;
}

// Replaces the whole flag word, so a caller who wants to change one bit must pass the others back,
// as EnsembleConfigure does.
QOR_API int
Qor_SetEnsembleFlags(Qor_Interp *interp, Qor_Command token, int flags)
{
    Command *cmdPtr = AsCommand(token);
    EnsembleConfig *ensPtr = ConfigOf(cmdPtr);
    if (ensPtr == nullptr) {
	return NotEnsemble(interp);
    }
    bool wasCompiled = (ensPtr->flags & ENS_COMPILE) != 0;
    // The dead mark is carried over from the old flags and ignored in the new ones, so callers can
    // neither set nor clear it.
    ensPtr->flags = (ensPtr->flags & ENS_DEAD) | (flags & ~ENS_DEAD);
    bool isCompiled = (ensPtr->flags & ENS_COMPILE) != 0;
    // The compile hook has to follow ENS_COMPILE, since it is the command's compileProc that
    // connects it to QorCompileEnsemble.
    cmdPtr->compileProc = isCompiled ? QorCompileEnsemble : nullptr;
    if (wasCompiled != isCompiled && interp != nullptr) {
	/* The ensemble compiler joins with the bytecode compiler. */
	AsInterp(interp)->compileEpoch++;
    }
    Reconfigured(interp, ensPtr);
    return QOR_OK;
}

// Generates a getter for one object field. The result is borrowed, with no reference added, and is
// null when the option is unset. The interpreter may be null, in which case a failure is returned
// without a message.
#define ENSEMBLE_GETTER(fn, field) \
QOR_API int \
fn(Qor_Interp *interp, Qor_Command token, Qor_Obj **resultPtr) \
{ \
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token)); \
    if (ensPtr == nullptr) { \
	return (interp != nullptr) ? NotEnsemble(interp) : QOR_ERROR; \
    } \
    *resultPtr = ensPtr->field; \
    return QOR_OK; \
}

ENSEMBLE_GETTER(Qor_GetEnsembleSubcommandList, subcommandList)
ENSEMBLE_GETTER(Qor_GetEnsembleParameterList, parameterList)
ENSEMBLE_GETTER(Qor_GetEnsembleMappingDict, mappingDict)
ENSEMBLE_GETTER(Qor_GetEnsembleUnknownHandler, unknownHandler)

#undef ENSEMBLE_GETTER

QOR_API int
Qor_GetEnsembleFlags(Qor_Interp *interp, Qor_Command token, int *flagsPtr)
{
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    if (ensPtr == nullptr) {
	return (interp != nullptr) ? NotEnsemble(interp) : QOR_ERROR;
    }
    *flagsPtr = ensPtr->flags;
    return QOR_OK;
}

QOR_API int
Qor_GetEnsembleNamespace(Qor_Interp *interp, Qor_Command token,
	Qor_Namespace **nsPtrPtr)
{
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    if (ensPtr == nullptr) {
	return (interp != nullptr) ? NotEnsemble(interp) : QOR_ERROR;
    }
    *nsPtrPtr = reinterpret_cast<Qor_Namespace *>(ensPtr->ns);
    return QOR_OK;
}

}  // extern "C"

/* ---------------------------------------------------------------------
 * Built-in ensembles.
 */

Qor_Command
QorMakeEnsemble(Qor_Interp *interp, const char *name, const EnsembleMapEntry map[])
{
    Interp *iPtr = AsInterp(interp);
    std::string nsName, cmdName;
    int flags;
    // A full name serves as both namespace and command. Otherwise the name is a list of words:
    // "foo" gives namespace ::qor::foo and command ::foo, while "foo bar" gives ::qor::foo::bar
    // for both and does not accept prefixes.
    if (name[0] == ':' && name[1] == ':') {
	nsName = name;
	cmdName = name;
	flags = ENS_PREFIX | ENS_COMPILE;
    } else {
	ObjRef nameRef(Qor_NewStringObj(name, -1));
	int count;
	Qor_Obj **words;
	// The name comes from the program itself, so a malformed or empty one is treated as a fatal
	// programming error.
	if (Qor_ListObjGetElements(nullptr, nameRef.get(), &count, &words) != QOR_OK
		|| count == 0) {
	    Qor_Panic("invalid ensemble name '%s'", name);
	}
	nsName = "::qor";
	for (int i = 0; i < count; i++) {
	    nsName += "::";
	    nsName += Qor_GetString(words[i]);
	}
	if (count == 1) {
	    cmdName = std::string("::") + Qor_GetString(words[0]);
	    flags = ENS_PREFIX | ENS_COMPILE;
	} else {
	    cmdName = nsName;
	    flags = ENS_COMPILE;
	}
    }
    Qor_Namespace *nsToken = Qor_FindNamespace(interp, nsName.c_str(), nullptr, 0);
    if (nsToken == nullptr) {
	nsToken = Qor_CreateNamespace(interp, nsName.c_str(), nullptr, nullptr);
	if (nsToken == nullptr) {
	    Qor_Panic("unable to find or create %s namespace!", nsName.c_str());
	}
    }
    Namespace *nsPtr = AsNamespace(nsToken);
    Command *ensCmdPtr = MakeEnsemble(interp, cmdName.c_str(), nsPtr, flags);
    if (ensCmdPtr == nullptr) {
	return nullptr;
    }
    ObjRef dictRef(Qor_NewDictObj());
    /* Safe interpreters arrive with child interpreters; none is safe yet. */
    const bool safe = false;
    // The table ends at a row whose name is null. Each row first gets a mapping entry and then, if
    // it has a procedure, an implementation command of that same qualified name.
    for (const EnsembleMapEntry *rowPtr = map; rowPtr->name != nullptr; rowPtr++) {
	std::string implName = QualifiedCmdName(nsPtr, rowPtr->name);
	Qor_Obj *implWord = Qor_NewStringObj(implName.data(), (int) implName.size());
	Qor_DictObjPut(nullptr, dictRef.get(),
		Qor_NewStringObj(rowPtr->name, -1), Qor_NewListObj(1, &implWord));
	bool hide = safe && rowPtr->unsafe;
	std::string createName = hide ? QualifiedCmdName(nsPtr, "___tmp") : implName;
	Qor_Command implCmd;
	// A row without either procedure keeps its mapping entry, but no command is created for it
	// here.
	if (rowPtr->proc != nullptr || rowPtr->nreProc != nullptr) {
	    implCmd = Qor_NRCreateCommand(interp, createName.c_str(),
		    rowPtr->proc ? rowPtr->proc : rowPtr->nreProc, rowPtr->nreProc,
		    rowPtr->clientData, nullptr);
	} else {
	    continue;
	}
	if (implCmd != nullptr) {
	    // The row's own compiler wins; without one, the default is looked up by ensemble and
	    // subcommand name.
	    AsCommand(implCmd)->compileProc = (rowPtr->compileProc != nullptr)
		    ? rowPtr->compileProc
		    : QorDefaultSubcommandCompiler(name, rowPtr->name);
	}
	if (hide && implCmd != nullptr) {
	    std::string hiddenName = std::string("qor:") + name + ":" + rowPtr->name;
	    for (char &c : hiddenName) {
		if (c == ' ') {
		    c = ':';
		}
	    }
	    Qor_HideCommand(interp, createName.c_str(), hiddenName.c_str());
	}
    }
    // Set once the whole map is complete, so the ensemble sees a single change. The ensemble takes
    // its own reference and dictRef then lets go of its one.
    Qor_SetEnsembleMappingDict(interp, AsToken(ensCmdPtr), dictRef.get());
    iPtr->compileEpoch++;
    return AsToken(ensCmdPtr);
}

/* The full subcommand a word resolved to, for wrong-args messages. */
Qor_Obj *
QorEnsembleSubcommandName(Qor_Obj *objPtr)
{
    // The result is borrowed from the word and is null if the word has not been resolved by an
    // ensemble.
    return objPtr->typePtr == &ensembleCmdType ? CmdRep(objPtr)->fullSubcmdName
	    : nullptr;
}

void
QorInitEnsembles(Qor_Interp *interp)
{
    QorInitNamespaceCmd(interp);
    QorInitDictCmd(interp);
}

/* ---------------------------------------------------------------------
 * `namespace ensemble`.
 */

namespace {

/* Checks a -map value; first words not starting "::" get qualified. */
int
CheckedMap(Qor_Interp *interp, Qor_Obj *mapObj, Namespace *nsPtr, ObjRef &out)
{
    // Leaves out untouched on failure and null for an empty dictionary, which means no mapping.
    // Otherwise out receives a new dictionary, so the user's value is not modified.
    int size;
    if (Qor_DictObjSize(interp, mapObj, &size) != QOR_OK) {
	return QOR_ERROR;
    }
    if (size == 0) {
	out = ObjRef();
	return QOR_OK;
    }
    ObjRef dictRef(Qor_NewDictObj());
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    Qor_DictObjFirst(interp, mapObj, &search, &keyPtr, &valuePtr, &done);
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	int count;
	Qor_Obj **words;
	if (Qor_ListObjGetElements(interp, valuePtr, &count, &words) != QOR_OK) {
	    Qor_DictObjDone(&search);
	    return QOR_ERROR;
	}
	// An empty target would leave dispatch with no command word to run, so it is refused here.
	if (count < 1) {
	    Qor_DictObjDone(&search);
	    return QorErrorf(interp, "QOR ENSEMBLE EMPTY_TARGET",
		    "ensemble subcommand implementations must be non-empty lists");
	}
	const char *first = Qor_GetString(words[0]);
	Qor_Obj *targetPtr = valuePtr;
	// Unqualified commands are tied to the ensemble's namespace now, so dispatch does not depend
	// on the caller's namespace. In ::foo, the target "bar x" becomes "::foo::bar x". The list is
	// copied first because the original belongs to the user's dictionary.
	if (!(first[0] == ':' && first[1] == ':')) {
	    std::string full = QualifiedCmdName(nsPtr, first);
	    targetPtr = Qor_NewListObj(count, words);
	    Qor_ListObjReplace(nullptr, targetPtr, 0, 1, 1, std::array<Qor_Obj *, 1>{
		    Qor_NewStringObj(full.data(), (int) full.size())}.data());
	}
	Qor_DictObjPut(nullptr, dictRef.get(), keyPtr, targetPtr);
    }
    Qor_DictObjDone(&search);
    out = dictRef;
    return QOR_OK;
}

/* An empty list means none. */
int
OptionalList(Qor_Interp *interp, Qor_Obj *objPtr, ObjRef &out)
{
    int length;
    if (Qor_ListObjLength(interp, objPtr, &length) != QOR_OK) {
	return QOR_ERROR;
    }
    out = (length > 0) ? ObjRef(objPtr) : ObjRef();
    return QOR_OK;
}

// Finds a word in a null-ended table by exact match or unique prefix, and otherwise leaves an
// error listing the choices. An exact match returns at once, even if earlier entries made the word
// look ambiguous.
int
LookupOption(Qor_Interp *interp, Qor_Obj *objPtr, const char *const table[],
	const char *what, int *indexPtr)
{
    const char *word = Qor_GetString(objPtr);
    std::size_t length = std::strlen(word);
    int found = -1;
    int n = 0;
    for (; table[n] != nullptr; n++) {
	if (std::strcmp(word, table[n]) == 0) {
	    *indexPtr = n;
	    return QOR_OK;
	}
	if (length > 0 && std::strncmp(word, table[n], length) == 0) {
	    // found is -1 for no match, an index for one and -2 for several. Among the configure
	    // options, "-pr" gives the index of -prefixes, while "-p" also fits -parameters and ends
	    // at -2.
	    found = (found == -1) ? n : -2;
	}
    }
    if (found >= 0) {
	*indexPtr = found;
	return QOR_OK;
    }
    std::string msg = std::string((found == -2) ? "ambiguous " : "bad ") + what
	    + " \"" + word + "\": must be ";
    for (int i = 0; i < n; i++) {
	if (i > 0) {
	    // Two choices read "a or b"; three or more read "a, b, or c".
	    msg += (i == n - 1) ? ((n > 2) ? ", or " : " or ") : ", ";
	}
	msg += table[i];
    }
    Qor_SetObjResult(interp, Qor_NewStringObj(msg.data(), (int) msg.size()));
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "INDEX", what, word,
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

// The values index configOptions, so the two must keep the same order.
enum ConfigOption {
    OPT_MAP, OPT_NAMESPACE, OPT_PARAMETERS, OPT_PREFIXES, OPT_SUBCOMMANDS,
    OPT_UNKNOWN
};

const char *const configOptions[] = {
    "-map", "-namespace", "-parameters", "-prefixes", "-subcommands",
    "-unknown", nullptr
};

// EnsembleCreate switches on these positions as plain numbers, so reordering the table means
// changing its cases too. The positions differ from ConfigOption because of -command.
const char *const createOptions[] = {
    "-command", "-map", "-parameters", "-prefixes", "-subcommands",
    "-unknown", nullptr
};

// Returns the stored object itself or a new one without a reference, so the caller must hand the
// result to a list or to the interpreter. Unset options read as an empty string.
Qor_Obj *
OptionValue(EnsembleConfig *ensPtr, int option)
{
    switch (option) {
    case OPT_MAP:
	return ensPtr->mappingDict ? ensPtr->mappingDict : Qor_NewObj();
    case OPT_NAMESPACE:
	return Qor_NewStringObj(ensPtr->ns->qualifiedName, -1);
    case OPT_PARAMETERS:
	return ensPtr->parameterList ? ensPtr->parameterList : Qor_NewObj();
    case OPT_PREFIXES:
	return Qor_NewIntObj((ensPtr->flags & ENS_PREFIX) != 0);
    case OPT_SUBCOMMANDS:
	return ensPtr->subcommandList ? ensPtr->subcommandList : Qor_NewObj();
    default:
	return ensPtr->unknownHandler ? ensPtr->unknownHandler : Qor_NewObj();
    }
}

int
EnsembleCreate(Qor_Interp *interp, Namespace *nsPtr, int objc,
	Qor_Obj *const objv[])
{
    // The words are "ensemble create" followed by option and value pairs, so the total must be
    // even.
    if (objc % 2 != 0) {
	return QorNsWrongArgs(interp, 2, objv, "?option value ...?");
    }
    // Without -command, the ensemble takes the full name of its namespace.
    std::string name = nsPtr->qualifiedName;
    ObjRef mapRef, paramRef, subRef, unknownRef;
    int prefixes = 1;
    // Options are collected into locals and the command is created after the loop, so a bad option
    // leaves no half-made ensemble. A repeated option keeps its last value.
    for (int i = 2; i < objc; i += 2) {
	int index;
	if (LookupOption(interp, objv[i], createOptions, "option", &index) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Obj *valuePtr = objv[i + 1];
	int result = QOR_OK;
	switch (index) {
	case 0: {
	    const char *cmd = Qor_GetString(valuePtr);
	    name = (cmd[0] == ':' && cmd[1] == ':') ? std::string(cmd)
		    : QualifiedCmdName(nsPtr, cmd);
	    break;
	}
	case 1:
	    result = CheckedMap(interp, valuePtr, nsPtr, mapRef);
	    break;
	case 2:
	    result = OptionalList(interp, valuePtr, paramRef);
	    break;
	case 3:
	    result = Qor_GetBooleanFromObj(interp, valuePtr, &prefixes);
	    break;
	case 4:
	    result = OptionalList(interp, valuePtr, subRef);
	    break;
	default:
	    result = OptionalList(interp, valuePtr, unknownRef);
	    break;
	}
	if (result != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    Qor_Command token = Qor_CreateEnsemble(interp, name.c_str(), PubNsOf(nsPtr),
	    prefixes ? ENS_PREFIX : 0);
    if (token == nullptr) {
	return QorErrorf(interp, nullptr, "can't create ensemble \"%s\"",
		name.c_str());
    }
    // The results of these setters can be ignored, because the token was just created as an
    // ensemble and the values were checked in the loop above.
    Qor_SetEnsembleSubcommandList(interp, token, subRef.get());
    Qor_SetEnsembleMappingDict(interp, token, mapRef.get());
    Qor_SetEnsembleUnknownHandler(interp, token, unknownRef.get());
    Qor_SetEnsembleParameterList(interp, token, paramRef.get());
    ObjRef resultRef(Qor_NewObj());
    Qor_GetCommandFullName(interp, token, resultRef.get());
    Qor_SetObjResult(interp, resultRef.get());
    return QOR_OK;
}

int
EnsembleConfigure(Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 3) {
	return QorNsWrongArgs(interp, 2, objv,
		"cmdname ?-option value ...? ?arg ...?");
    }
    // An import resolves to its origin here, so ConfigOf below cannot return null for this token.
    Qor_Command token = Qor_FindEnsemble(interp, objv[2], QOR_VAR_REPORT);
    if (token == nullptr) {
	return QOR_ERROR;
    }
    EnsembleConfig *ensPtr = ConfigOf(AsCommand(token));
    // The word count picks the form: three words list every option with its value, four return one
    // value, and an odd count from five up sets options in pairs.
    if (objc == 3) {
	ObjRef listRef(Qor_NewListObj(0, nullptr));
	for (int i = 0; configOptions[i] != nullptr; i++) {
	    Qor_ListObjAppendElement(nullptr, listRef.get(),
		    Qor_NewStringObj(configOptions[i], -1));
	    Qor_ListObjAppendElement(nullptr, listRef.get(), OptionValue(ensPtr, i));
	}
	Qor_SetObjResult(interp, listRef.get());
	return QOR_OK;
    }
    if (objc == 4) {
	int index;
	if (LookupOption(interp, objv[3], configOptions, "option", &index) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, OptionValue(ensPtr, index));
	return QOR_OK;
    }
    if (objc % 2 != 1) {
	return QorNsWrongArgs(interp, 2, objv,
		"cmdname ?-option value ...? ?arg ...?");
    }
    /* Check everything first: the options change all at once or not at all. */
    ObjRef mapRef(ensPtr->mappingDict), paramRef(ensPtr->parameterList),
	    subRef(ensPtr->subcommandList), unknownRef(ensPtr->unknownHandler);
    int prefixes = (ensPtr->flags & ENS_PREFIX) != 0;
    for (int i = 3; i < objc; i += 2) {
	int index;
	if (LookupOption(interp, objv[i], configOptions, "option", &index) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Obj *valuePtr = objv[i + 1];
	int result = QOR_OK;
	switch (index) {
	case OPT_MAP:
	    result = CheckedMap(interp, valuePtr, ensPtr->ns, mapRef);
	    break;
	case OPT_NAMESPACE:
	    return QorErrorf(interp, "QOR ENSEMBLE READ_ONLY",
		    "option -namespace is read-only");
	case OPT_PARAMETERS:
	    result = OptionalList(interp, valuePtr, paramRef);
	    break;
	case OPT_PREFIXES:
	    result = Qor_GetBooleanFromObj(interp, valuePtr, &prefixes);
	    break;
	case OPT_SUBCOMMANDS:
	    result = OptionalList(interp, valuePtr, subRef);
	    break;
	default:
	    result = OptionalList(interp, valuePtr, unknownRef);
	    break;
	}
	if (result != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    Qor_SetEnsembleSubcommandList(interp, token, subRef.get());
    Qor_SetEnsembleMappingDict(interp, token, mapRef.get());
    Qor_SetEnsembleParameterList(interp, token, paramRef.get());
    Qor_SetEnsembleUnknownHandler(interp, token, unknownRef.get());
    // Just the prefix bit is changed; the others, including ENS_COMPILE, go back as they were.
    Qor_SetEnsembleFlags(interp, token,
	    (ensPtr->flags & ~ENS_PREFIX) | (prefixes ? ENS_PREFIX : 0));
    Qor_ResetResult(interp);
    return QOR_OK;
}

}  // namespace

// Handles the configure, create and exists subcommands, which may be shortened to unique prefixes.
// The current namespace is checked first because create attaches the new ensemble to it.
int
QorNamespaceEnsembleCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const subcommands[] = {
	"configure", "create", "exists", nullptr
    };
    if (objc < 2) {
	return QorNsWrongArgs(interp, 1, objv, "subcommand ?arg ...?");
    }
    Namespace *nsPtr = AsNamespace(Qor_GetCurrentNamespace(interp));
    if (nsPtr->flags & NSF_DELETED) {
	return QorErrorf(interp, "QOR ENSEMBLE DEAD",
		"tried to manipulate ensemble of deleted namespace");
    }
    int index;
    if (LookupOption(interp, objv[1], subcommands, "subcommand", &index) != QOR_OK) {
	return QOR_ERROR;
    }
    switch (index) {
    case 0:
	return EnsembleConfigure(interp, objc, objv);
    case 1:
	return EnsembleCreate(interp, nsPtr, objc, objv);
    default:
	if (objc != 3) {
	    return QorNsWrongArgs(interp, 2, objv, "cmdname");
	}
	// Passing no report flag makes a missing or ordinary command answer 0 instead of raising an
	// error. Imports of ensembles answer 1.
	Qor_SetObjResult(interp, Qor_NewIntObj(
		Qor_FindEnsemble(interp, objv[2], 0) != nullptr));
	return QOR_OK;
    }
}
