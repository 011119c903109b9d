/*
 * qorNamesp.cc --
 *
 *	Namespaces: their life and deletion order, qualified-name resolution,
 *	command lookup through paths and resolvers with the epochs that keep
 *	cached lookups honest, export/import, unknown handlers and the "nsName"
 *	cache. The `namespace` subcommands are qorNamespCmd.cc's, ensembles
 *	qorEnsemble.cc's.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorCoroutine.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

/* Creation numbers of namespaces; 0 marks a torn-down one. */
thread_local std::size_t namespaceCounter = 0;

// Copies exactly n bytes and adds the terminator, so text may be one component in the middle of a
// longer name. The caller owns the copy and releases it with Qor_Free.
char *
CopyText(const char *text, std::size_t n)
{
    char *copy = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char *
CopyText(const char *text)
{
    return CopyText(text, std::strlen(text));
}

inline Qor_Interp *
Pub(Interp *iPtr)
{
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

// Accepts a null namespace and returns null for it, so a walk can keep stepping along a branch
// that has already failed.
Namespace *
FindChild(Namespace *nsPtr, const char *name, std::size_t length)
{
    if (nsPtr == nullptr || nsPtr->children == nullptr) {
	return nullptr;
    }
    // The table wants a terminated key, but the component usually sits inside a longer name. Up to
    // 63 bytes fit here with their terminator; from 64 on the key is built on the heap and freed
    // after the lookup.
    char small[64];
    char *key = (length < sizeof(small)) ? small
	    : static_cast<char *>(Qor_Alloc((unsigned) length + 1));
    std::memcpy(key, name, length);
    key[length] = '\0';
    Qor_HashEntry *hPtr = Qor_FindHashEntry(nsPtr->children, key);
    if (key != small) {
	Qor_Free(key);
    }
    return hPtr ? static_cast<Namespace *>(Qor_GetHashValue(hPtr)) : nullptr;
}

/* A fresh record; parentPtr none makes a global namespace. */
Namespace *
NewNamespace(Interp *iPtr, Namespace *parentPtr, const char *name,
	std::size_t length)
{
    Namespace *nsPtr = static_cast<Namespace *>(Qor_Alloc(sizeof(Namespace)));
    // Zeroing gives null pointers, empty lists and zero counts, refCount included. A new record is
    // therefore held by nobody, and its child table, path and patterns are made when first needed.
    std::memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->name = CopyText(name, length);
    if (parentPtr == nullptr) {
	nsPtr->qualifiedName = CopyText("::");
    } else {
	// The parent's full name is the prefix: "b" under "::a" becomes "::a::b", and "a" under the
	// global namespace becomes "::a".
	std::string q = QorNsFullName(parentPtr, nsPtr->name);
	nsPtr->qualifiedName = CopyText(q.c_str(), q.size());
	nsPtr->flags = parentPtr->flags & NSF_NO_COMPILE;
    }
    nsPtr->parent = parentPtr;
    // Numbers start at 1, which keeps 0 free as the mark set by teardown.
    nsPtr->serial = ++namespaceCounter;
    nsPtr->interp = iPtr;
    Qor_InitHashTable(&nsPtr->commands, QOR_STRING_KEYS);
    QorInitVarTable(&nsPtr->variables, nsPtr);
    if (parentPtr != nullptr) {
	if (parentPtr->children == nullptr) {
	    parentPtr->children =
		    static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
	    Qor_InitHashTable(parentPtr->children, QOR_STRING_KEYS);
	}
	int isNew;
	// An entry that already existed would just be pointed at the new record and the old child lost
	// from the table. Callers therefore look for the name with FindChild first.
	Qor_HashEntry *hPtr = Qor_CreateHashEntry(parentPtr->children,
		nsPtr->name, &isNew);
	Qor_SetHashValue(hPtr, nsPtr);
    }
    return nsPtr;
}

// Can be called more than once: the parent pointer is cleared, so a second call finds nothing to
// do.
void
UnlinkFromParent(Namespace *nsPtr)
{
    Namespace *parentPtr = nsPtr->parent;
    if (parentPtr != nullptr && parentPtr->children != nullptr) {
	Qor_HashEntry *hPtr = Qor_FindHashEntry(parentPtr->children, nsPtr->name);
	// The value is compared as well as the name, because the entry may by now belong to another
	// namespace of the same name.
	if (hPtr != nullptr && Qor_GetHashValue(hPtr) == nsPtr) {
	    Qor_DeleteHashEntry(hPtr);
	}
    }
    nsPtr->parent = nullptr;
}

/* Takes the namespace's path entries out of their targets' referrer lists. */
void
UnlinkNsPath(Namespace *nsPtr)
{
    for (int i = 0; i < nsPtr->pathLength; i++) {
	NsPathEntry *entryPtr = &nsPtr->path[i];
	// QorTeardownNamespace clears the target when the named namespace dies first; such an entry is
	// in no list any more.
	if (entryPtr->target == nullptr) {
	    continue;
	}
	// An entry without a predecessor is the head of its target's list, so the list head itself has
	// to move on.
	if (entryPtr->prev != nullptr) {
	    entryPtr->prev->next = entryPtr->next;
	} else {
	    entryPtr->target->pathReferrers = entryPtr->next;
	}
	if (entryPtr->next != nullptr) {
	    entryPtr->next->prev = entryPtr->prev;
	}
	entryPtr->target = nullptr;
    }
}

// Leaves a null array and zero counts, so it can run again during release, and a later Qor_Export
// starts from an empty list.
void
FreeExportPatterns(Namespace *nsPtr)
{
    for (int i = 0; i < nsPtr->numExportPatterns; i++) {
	Qor_Free(nsPtr->exportPatterns[i]);
    }
    if (nsPtr->exportPatterns != nullptr) {
	Qor_Free(nsPtr->exportPatterns);
    }
    nsPtr->exportPatterns = nullptr;
    nsPtr->numExportPatterns = nsPtr->maxExportPatterns = 0;
}

// Frees only the two names and the struct. The tables, patterns and path must already be gone,
// which is ReleaseNamespace's work.
void
FreeNamespaceRecord(Namespace *nsPtr)
{
    Qor_Free(nsPtr->name);
    Qor_Free(nsPtr->qualifiedName);
    Qor_Free(nsPtr);
}

/* Drops the tables of a torn-down record; frees it unless values hold it. */
void
ReleaseNamespace(Namespace *nsPtr)
{
    // Teardown leaves the variable and command tables empty but initialised, and here they are
    // deleted for good. After this only the names, flags and counts of the record may be read.
    QorDeleteVarTable(&nsPtr->variables);
    Qor_DeleteHashTable(&nsPtr->commands);
    if (nsPtr->children != nullptr) {
	Qor_DeleteHashTable(nsPtr->children);
	Qor_Free(nsPtr->children);
	nsPtr->children = nullptr;
    }
    FreeExportPatterns(nsPtr);
    if (nsPtr->path != nullptr) {
	UnlinkNsPath(nsPtr);
	Qor_Free(nsPtr->path);
	nsPtr->path = nullptr;
	nsPtr->pathLength = 0;
    }
    // The flag is set even when the record stays: it tells QorNsDecrRefCount that the last holder
    // to let go must free it.
    nsPtr->flags |= NSF_DEAD;
    if (nsPtr->refCount == 0) {
	FreeNamespaceRecord(nsPtr);
    }
}

/* Bumps commandEpoch of a namespace and all its descendants. */
void
BumpAllCommandEpochs(Namespace *nsPtr)
{
    nsPtr->commandEpoch++;
    if (nsPtr->children != nullptr) {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    BumpAllCommandEpochs(static_cast<Namespace *>(Qor_GetHashValue(hPtr)));
	}
    }
}

// A null namespace or name gives null, so callers can pass on what QorGetNamespaceForQualName
// returned without testing it.
Command *
LookupIn(Namespace *nsPtr, const char *simpleName)
{
    if (nsPtr == nullptr || simpleName == nullptr) {
	return nullptr;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(&nsPtr->commands, simpleName);
    return hPtr ? static_cast<Command *>(Qor_GetHashValue(hPtr)) : nullptr;
}

}  // namespace

/* Error with a message and an error code whose last word is the name. */
int
QorNsNameError(Qor_Interp *interp, const char *w2, const char *w3,
	const char *name, const char *format, ...)
{
    // Without an interpreter there is nowhere to put a message, and only the error status is
    // returned.
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    va_list args;
    va_start(args, format);
    char small[256];
    int n = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    Qor_Obj *msgPtr;
    // vsnprintf returns the length the whole text needs. 255 characters still fit with the
    // terminator; at 256 the text was cut and is formatted again below.
    if (n >= 0 && (std::size_t) n < sizeof(small)) {
	msgPtr = Qor_NewStringObj(small, n);
    } else {
	// A negative result counts as length 0, which gives a one-byte buffer and so an empty message
	// at worst.
	std::string big((std::size_t) (n > 0 ? n : 0) + 1, '\0');
	// The first formatting used up the argument list, so it has to be started anew.
	va_start(args, format);
	std::vsnprintf(big.data(), big.size(), format, args);
	va_end(args);
	msgPtr = Qor_NewStringObj(big.c_str(), -1);
    }
    Qor_SetObjResult(interp, msgPtr);
    Qor_SetErrorCode(interp, "QOR", w2, w3, name, static_cast<char *>(nullptr));
    return QOR_ERROR;
}

/* Full name of a command in a namespace ("::" prefix, no doubled one). */
std::string
QorNsFullName(Namespace *nsPtr, const char *tail)
{
    std::string full(nsPtr->qualifiedName);
    // The global namespace is already called "::", so "f" gives "::f" there and "::a::f" in "::a".
    // The name is tested too because a namespace cut from its parent has a null parent but still
    // needs the separator.
    if (nsPtr->parent != nullptr || nsPtr->name[0] != '\0') {
	full += "::";
    }
    full += tail;
    return full;
}

// Gives the command's epoch while it is usable from this interpreter, and -1 when it is deleted,
// has no living namespace or belongs to another interpreter.
int
QorLiveCommandEpoch(Qor_Interp *interp, Command *cmdPtr)
{
    /* A deleted command's namespace may be gone: test the flag first. */
    if (cmdPtr->flags & CMD_IS_DELETED) {
	return -1;
    }
    Namespace *nsPtr = cmdPtr->nsPtr;
    if (nsPtr == nullptr || (nsPtr->flags & NSF_DEAD)
	    || nsPtr->interp != AsInterp(interp)) {
	return -1;
    }
    return cmdPtr->cmdEpoch;
}

// Only builds the record: parentless, with an empty name and the full name "::". Storing it as
// iPtr->globalNs is left to the caller.
Namespace *
QorCreateGlobalNamespace(Interp *iPtr)
{
    return NewNamespace(iPtr, nullptr, "", 0);
}

// Empties a namespace but keeps the record, with valid empty tables, so that Qor_DeleteNamespace
// can then either release it or bring the global one back. The order matters, since traces and
// callbacks run by early steps may still use what later steps remove.
void
QorTeardownNamespace(Namespace *nsPtr)
{
    Interp *iPtr = nsPtr->interp;
    Qor_Interp *interp = Pub(iPtr);

    /* Variables first: their traces may still call commands. */
    QorDeleteVarTable(&nsPtr->variables);
    // The table must be usable again at once: commands deleted below may still run code that
    // touches variables, and ReleaseNamespace deletes the table once more.
    QorInitVarTable(&nsPtr->variables, nsPtr);

    /* Deletion callbacks may delete or create commands: restart each time. */
    for (;;) {
	Qor_HashSearch search;
	Qor_HashEntry *hPtr = Qor_FirstHashEntry(&nsPtr->commands, &search);
	if (hPtr == nullptr) {
	    break;
	}
	Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	if (cmdPtr->hPtr != hPtr) {
	    /* Not the record's own entry: deleting it would not clear this. */
	    Qor_DeleteHashEntry(hPtr);
	    // The stray entry is gone, so the loop still makes progress. The command it pointed to is
	    // left alone.
	    continue;
	}
	Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
    }
    Qor_DeleteHashTable(&nsPtr->commands);
    Qor_InitHashTable(&nsPtr->commands, QOR_STRING_KEYS);

    // From here the name can no longer be reached through the parent, and a new namespace may take
    // it while the rest is being dismantled.
    UnlinkFromParent(nsPtr);

    if (nsPtr->path != nullptr) {
	UnlinkNsPath(nsPtr);
	Qor_Free(nsPtr->path);
	nsPtr->path = nullptr;
	nsPtr->pathLength = 0;
    }
    /* Namespaces that had this one on their path must look again. */
    while (nsPtr->pathReferrers != nullptr) {
	// Entries are popped from the head one by one. They lie in their owners' path arrays, so they
	// are only unhooked here, not freed.
	NsPathEntry *entryPtr = nsPtr->pathReferrers;
	nsPtr->pathReferrers = entryPtr->next;
	entryPtr->owner->commandEpoch++;
	// A null target makes Qor_FindCommand and UnlinkNsPath pass over the entry for as long as the
	// owner keeps its path.
	entryPtr->target = nullptr;
	entryPtr->prev = entryPtr->next = nullptr;
    }

    /* Always the first child: deleting one may delete others. */
    while (nsPtr->children != nullptr) {
	Qor_HashSearch search;
	Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
	if (hPtr == nullptr) {
	    break;
	}
	Namespace *childPtr = static_cast<Namespace *>(Qor_GetHashValue(hPtr));
	/* Held so the record can be checked after its deletion. */
	childPtr->refCount++;
	Qor_DeleteNamespace(AsPubNamespace(childPtr));
	// A child whose own teardown is already under way further up the stack returns from the
	// deletion at once, still linked. Without this removal the loop would find that child again
	// for ever.
	if (childPtr->parent == nsPtr) {
	    UnlinkFromParent(childPtr);
	}
	// Gives back the hold taken above. If the deletion released the child and no value refers to
	// it, this is where its record is freed.
	QorNsDecrRefCount(childPtr);
    }

    FreeExportPatterns(nsPtr);
    if (nsPtr->deleteCallback != nullptr) {
	// The pointer is cleared before the call, so the callback runs once even if it deletes the
	// namespace again. userData stays valid until the callback has returned.
	Qor_NamespaceDeleteProc *proc = nsPtr->deleteCallback;
	nsPtr->deleteCallback = nullptr;
	proc(nsPtr->userData);
    }
    nsPtr->userData = nullptr;
    nsPtr->serial = 0;
    nsPtr->flags |= NSF_TORN_DOWN;
}

// Final release without deletion callbacks, for a global namespace that Qor_DeleteNamespace tore
// down and left to the interpreter. It goes down recursively through any children still in the
// table.
void
QorFreeNamespace(Namespace *nsPtr)
{
    /* The interpreter's last word on its global namespace. */
    nsPtr->flags |= NSF_DELETED | NSF_TORN_DOWN;
    nsPtr->serial = 0;
    if (nsPtr->unknownHandler != nullptr) {
	Qor_DecrRefCount(nsPtr->unknownHandler);
	nsPtr->unknownHandler = nullptr;
    }
    if (nsPtr->children != nullptr) {
	for (;;) {
	    Qor_HashSearch search;
	    Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
	    if (hPtr == nullptr) {
		break;
	    }
	    Namespace *childPtr = static_cast<Namespace *>(Qor_GetHashValue(hPtr));
	    // The entry is removed and the parent cleared before the child is released, so the table
	    // never points to a freed record and the next round starts with another child.
	    Qor_DeleteHashEntry(hPtr);
	    childPtr->parent = nullptr;
	    QorFreeNamespace(childPtr);
	}
    }
    ReleaseNamespace(nsPtr);
}

// Counts holders such as nsName values, not the namespace's own existence: a live namespace at
// zero stays, and only one marked NSF_DEAD is freed.
void
QorNsDecrRefCount(Namespace *nsPtr)
{
    if (--nsPtr->refCount <= 0 && (nsPtr->flags & NSF_DEAD)) {
	FreeNamespaceRecord(nsPtr);
    }
}

// Splits a qualified name and walks it along two routes at once, from the context and from the
// global namespace. "a::b::f" looked up in "::x" gives "::x::a::b" as the main result, "::a::b" as
// the alternative and "f" as the simple name. It returns QOR_OK even when nothing is found;
// failure shows as null namespaces. The simple name points into qualName, so it lives only as long
// as that string.
int
QorGetNamespaceForQualName(Qor_Interp *interp, const char *qualName,
	Namespace *cxtNsPtr, int flags, Namespace **nsPtrPtr,
	Namespace **altNsPtrPtr, Namespace **actualCxtPtrPtr,
	const char **simpleNamePtr)
{
    Interp *iPtr = AsInterp(interp);
    Namespace *globalNsPtr = iPtr->globalNs;
    if (cxtNsPtr == nullptr) {
	cxtNsPtr = AsNamespace(Qor_GetCurrentNamespace(interp));
    }
    const char *p = qualName;
    Namespace *nsPtr = cxtNsPtr;
    if ((flags & QOR_VAR_GLOBAL) || QorNsAtSeparator(p)) {
	nsPtr = globalNsPtr;
	// A whole run of colons counts as one separator, so "::::a" is read like "::a".
	while (*p == ':') {
	    p++;
	}
    }
    *actualCxtPtrPtr = nsPtr;
    // The second route exists only for a relative start outside the global namespace, and not when
    // the caller asked for this namespace alone or for a namespace rather than its member.
    Namespace *altPtr = (nsPtr != globalNsPtr
	    && !(flags & (QOR_VAR_NAMESPACE | QOR_NS_FIND_ONLY)))
	    ? globalNsPtr : nullptr;
    const bool findOnly = (flags & QOR_NS_FIND_ONLY) != 0;

    /* Each component followed by a separator names a child namespace. */
    for (;;) {
	const char *sep = p;
	while (*sep != '\0' && !QorNsAtSeparator(sep)) {
	    sep++;
	}
	// The last component is normally the caller's simple name and is not looked up. In find-only
	// mode it names a namespace too and goes through the step below.
	if (*sep == '\0' && !findOnly) {
	    break;
	}
	std::size_t length = (std::size_t) (sep - p);
	while (*sep == ':') {
	    sep++;
	}
	// Empty components are skipped, so an empty name leaves both routes where they started.
	if (length > 0) {
	    Namespace *childPtr = FindChild(nsPtr, p, length);
	    // Missing namespaces are created on the main route only; the alternative is just searched.
	    // For "a::b::c" this makes "a" and "a::b", while "c" is left to the caller.
	    if (childPtr == nullptr && nsPtr != nullptr
		    && (flags & QOR_NS_CREATE_MISSING)) {
		childPtr = NewNamespace(iPtr, nsPtr, p, length);
		if (childPtr == nullptr) {
		    Qor_Panic("Could not create namespace '%.*s'", (int) length, p);
		}
	    }
	    // Either route can fail while the other goes on. Once null it stays null for the rest of
	    // the name.
	    nsPtr = childPtr;
	    altPtr = FindChild(altPtr, p, length);
	}
	p = sep;
	if (nsPtr == nullptr && altPtr == nullptr) {
	    *nsPtrPtr = *altNsPtrPtr = nullptr;
	    *simpleNamePtr = nullptr;
	    return QOR_OK;
	}
	// Reached after a trailing separator as well: for "a::" the simple name is then the empty
	// string at the end, not null.
	if (*p == '\0') {
	    break;
	}
    }
    if (findOnly) {
	*simpleNamePtr = nullptr;
	// In find-only mode an empty name stands for the global namespace only when the walk began
	// there; from elsewhere it names nothing.
	if (qualName[0] == '\0' && nsPtr != globalNsPtr) {
	    nsPtr = nullptr;
	}
    } else {
	*simpleNamePtr = p;
    }
    *nsPtrPtr = nsPtr;
    *altNsPtrPtr = altPtr;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Imports, paths and shadowing.
 */

namespace {

int InvokeImportedNRCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[]);

/* Re-dispatches the same words straight to the origin (no new lookup). */
int
InvokeImportedCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // Both procedures are registered together by DoImport. This one only runs the other, so the
    // forwarding is written once.
    return Qor_NRCallObjProc(interp, InvokeImportedNRCmd, clientData, objc,
	    objv);
}

// The words go on unchanged, so the origin sees the name the import was called by. The command to
// run is passed explicitly; if that is itself an import, its own procedure forwards once more.
int
InvokeImportedNRCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    ImportedCmdData *dataPtr = static_cast<ImportedCmdData *>(clientData);
    QorSkipTailcall(interp);
    return QorNREvalObjv(interp, objc, objv,
	    QOR_EVAL_NOERR | QOR_EVAL_NORESOLVE, dataPtr->realCmdPtr);
}

// Undoes DoImport when the import is deleted: takes its reference off the origin's list, gives up
// the hold on the origin and frees the data.
void
DeleteImportedCmd(ClientData clientData)
{
    ImportedCmdData *dataPtr = static_cast<ImportedCmdData *>(clientData);
    Command *realCmdPtr = dataPtr->realCmdPtr;
    ImportRef *prevPtr = nullptr;
    ImportRef *refPtr = realCmdPtr->importRefPtr;
    for (; refPtr != nullptr; prevPtr = refPtr, refPtr = refPtr->next) {
	if (refPtr->importedCmdPtr == dataPtr->selfPtr) {
	    break;
	}
    }
    // The list and the import's data must agree. A missing reference means the two are out of
    // step, and going on would leave a dangling pointer in the list.
    if (refPtr == nullptr) {
	Qor_Panic("DeleteImportedCmd: did not find cmd in real cmd's list of import references");
    }
    if (prevPtr == nullptr) {
	realCmdPtr->importRefPtr = refPtr->next;
    } else {
	prevPtr->next = refPtr->next;
    }
    Qor_Free(refPtr);
    // Comes after the unlinking because it may free the origin, whose list was being edited until
    // then.
    QorCleanupCommand(realCmdPtr);
    Qor_Free(dataPtr);
}

// An import is recognised by its delete procedure alone; for other commands the result is null.
// DoImport must therefore always register DeleteImportedCmd.
inline ImportedCmdData *
ImportData(Command *cmdPtr)
{
    return (cmdPtr->deleteProc == DeleteImportedCmd)
	    ? static_cast<ImportedCmdData *>(cmdPtr->deleteData) : nullptr;
}

// Patterns are consulted while importing, not when an import is called, so later changes to the
// export list leave existing imports working.
bool
IsExported(Namespace *nsPtr, const char *name)
{
    for (int i = 0; i < nsPtr->numExportPatterns; i++) {
	if (Qor_StringMatch(name, nsPtr->exportPatterns[i])) {
	    return true;
	}
    }
    return false;
}

int
DoImport(Qor_Interp *interp, Namespace *nsPtr, Command *cmdPtr,
	const char *cmdName, const char *pattern, Namespace *importNsPtr,
	int allowOverwrite)
{
    // A name that is not exported is passed over without an error, as a glob pattern may well
    // match private commands.
    if (!IsExported(importNsPtr, cmdName)) {
	return QOR_OK;
    }
    Command *existPtr = LookupIn(nsPtr, cmdName);
    if (existPtr != nullptr && !allowOverwrite) {
	// Repeating an import of the same command succeeds and changes nothing. Any other command
	// under that name is an error unless overwriting is allowed.
	ImportedCmdData *dataPtr = ImportData(existPtr);
	if (dataPtr != nullptr && dataPtr->realCmdPtr == cmdPtr) {
	    return QOR_OK;		/* the same import again */
	}
	return QorErrorf(interp, "QOR IMPORT OVERWRITE",
		"can't import command \"%s\": already exists", cmdName);
    }
    if (existPtr != nullptr) {
	/* Overwriting a link of the origin's own chain would make a loop. */
	for (Command *linkPtr = cmdPtr; ImportData(linkPtr) != nullptr;) {
	    // Say "::a::f" is an import of "::b::f". Importing "::a::f" into "::b" would replace
	    // "::b::f" by a link to its own importer; following the chain from "::a::f" reaches the
	    // existing "::b::f" and stops it here.
	    linkPtr = ImportData(linkPtr)->realCmdPtr;
	    if (linkPtr == existPtr) {
		QorErrorf(interp, "QOR IMPORT LOOP",
			"import pattern \"%s\" would create a loop containing command \"%s\"",
			pattern, QorNsFullName(nsPtr, cmdName).c_str());
		return QOR_ERROR;
	    }
	}
    }
    std::string full = QorNsFullName(nsPtr, cmdName);
    ImportedCmdData *dataPtr =
	    static_cast<ImportedCmdData *>(Qor_Alloc(sizeof(ImportedCmdData)));
    dataPtr->realCmdPtr = cmdPtr;
    // The import's record does not exist yet, so this is filled in after creation;
    // DeleteImportedCmd needs it to find the right reference.
    dataPtr->selfPtr = nullptr;
    /* Held so a dying origin cannot leave the import dangling. */
    cmdPtr->refCount++;
    Command *importPtr = AsCommand(Qor_NRCreateCommand(interp, full.c_str(),
	    InvokeImportedCmd, InvokeImportedNRCmd, dataPtr, DeleteImportedCmd));
    // No command took over the data, so the hold and the memory are given back by hand.
    if (importPtr == nullptr) {
	QorCleanupCommand(cmdPtr);
	Qor_Free(dataPtr);
	return QorErrorf(interp, "QOR IMPORT CREATE",
		"can't import command \"%s\"", cmdName);
    }
    dataPtr->selfPtr = importPtr;
    // The import compiles the way its origin does, instead of always being called through the
    // forwarding procedure.
    importPtr->compileProc = cmdPtr->compileProc;
    // The reference goes to the head of the origin's list. Through this list QorDeleteImportRefs
    // removes the imports of a command.
    ImportRef *refPtr = static_cast<ImportRef *>(Qor_Alloc(sizeof(ImportRef)));
    refPtr->importedCmdPtr = importPtr;
    refPtr->next = cmdPtr->importRefPtr;
    cmdPtr->importRefPtr = refPtr;
    // The import may hide a global command that code in this namespace found until now, so those
    // cached lookups have to be made stale.
    QorResetShadowedCmdRefs(interp, importPtr);
    return QOR_OK;
}

/* Snapshot of command records, each held, for loops that delete. */
struct HeldCommands {
    std::vector<Command *> cmds;
    // The holds last until the snapshot goes out of scope. A loop can thus still read the flags of
    // a command that an earlier deletion took with it.
    ~HeldCommands() {
	for (Command *cmdPtr : cmds) {
	    QorCleanupCommand(cmdPtr);
	}
    }
    void add(Command *cmdPtr) {
	cmdPtr->refCount++;
	cmds.push_back(cmdPtr);
    }
};

}  // namespace

// Follows a chain of imports to the first command that is not one, and gives null when the command
// is no import at all. The loop check in DoImport is what lets this walk end.
Qor_Command
QorGetOriginalCommand(Qor_Command command)
{
    Command *cmdPtr = AsCommand(command);
    if (cmdPtr == nullptr || ImportData(cmdPtr) == nullptr) {
	return nullptr;
    }
    while (ImportData(cmdPtr) != nullptr) {
	cmdPtr = ImportData(cmdPtr)->realCmdPtr;
    }
    return AsToken(cmdPtr);
}

int
QorIsImportedCommand(Command *cmdPtr)
{
    return ImportData(cmdPtr) != nullptr;
}

void
QorDeleteImportRefs(Qor_Interp *interp, Command *cmdPtr)
{
    /* Each deletion unlinks its own reference (DeleteImportedCmd). */
    while (cmdPtr->importRefPtr != nullptr) {
	ImportRef *refPtr = cmdPtr->importRefPtr;
	Command *importPtr = refPtr->importedCmdPtr;
	Qor_DeleteCommandFromToken(interp, AsToken(importPtr));
	// An unchanged head means the deletion did not unlink its reference, and the loop would never
	// finish.
	if (cmdPtr->importRefPtr == refPtr) {
	    Qor_Panic("DeleteImportedCmd: did not find cmd in real cmd's list of import references");
	}
    }
}

// First half of moving imports to another command; QorAttachImportRefs is the second. In between,
// the imports still point to and hold the old command but are missing from its list, so deleting
// one of them then would end in DeleteImportedCmd's panic.
ImportRef *
QorDetachImportRefs(Command *cmdPtr)
{
    ImportRef *refPtr = cmdPtr->importRefPtr;
    cmdPtr->importRefPtr = nullptr;
    return refPtr;
}

void
QorAttachImportRefs(Command *cmdPtr, ImportRef *refPtr)
{
    while (refPtr != nullptr) {
	// Read before the node is relinked below, which overwrites its next pointer.
	ImportRef *nextPtr = refPtr->next;
	ImportedCmdData *dataPtr = ImportData(refPtr->importedCmdPtr);
	if (dataPtr != nullptr) {
	    Command *oldPtr = dataPtr->realCmdPtr;
	    dataPtr->realCmdPtr = cmdPtr;
	    // The new origin is held before the old one is let go, so neither count falls too far if
	    // both are the same command.
	    cmdPtr->refCount++;
	    QorCleanupCommand(oldPtr);
	}
	refPtr->next = cmdPtr->importRefPtr;
	cmdPtr->importRefPtr = refPtr;
	refPtr = nextPtr;
    }
}

// Replaces the search path; a length of 0 clears it. The namespaces in pathAry must not be null,
// as each is entered in its target's referrer list.
void
QorSetNsPath(Namespace *nsPtr, int pathLength, Qor_Namespace *pathAry[])
{
    NsPathEntry *newPath = nullptr;
    if (pathLength > 0) {
	newPath = static_cast<NsPathEntry *>(
		Qor_Alloc((unsigned) pathLength * sizeof(NsPathEntry)));
	for (int i = 0; i < pathLength; i++) {
	    Namespace *targetPtr = AsNamespace(pathAry[i]);
	    NsPathEntry *entryPtr = &newPath[i];
	    entryPtr->target = targetPtr;
	    entryPtr->owner = nsPtr;
	    entryPtr->prev = nullptr;
	    // Pushed at the head of the target's list. The lists point straight into the path array,
	    // so the array must not move or be freed before UnlinkNsPath has run.
	    entryPtr->next = targetPtr->pathReferrers;
	    if (entryPtr->next != nullptr) {
		entryPtr->next->prev = entryPtr;
	    }
	    targetPtr->pathReferrers = entryPtr;
	}
    }
    // The new entries are already linked at this point; old and new ones can stand in the same
    // referrer list because each unlinks only itself.
    if (nsPtr->path != nullptr) {
	UnlinkNsPath(nsPtr);
	Qor_Free(nsPtr->path);
    }
    nsPtr->path = newPath;
    nsPtr->pathLength = pathLength;
    nsPtr->commandEpoch++;
    nsPtr->resolverEpoch++;
}

// Makes cached lookups stale in the namespaces that search this one through their path. The
// namespace's own epoch is left to the caller.
void
QorInvalidateNsPath(Namespace *nsPtr)
{
    for (NsPathEntry *entryPtr = nsPtr->pathReferrers; entryPtr != nullptr;
	    entryPtr = entryPtr->next) {
	entryPtr->owner->commandEpoch++;
    }
}

// Creating a command can change what a relative name means in its namespace and in those around
// it. For a new "::a::b::f", "::a::b" is invalidated if "::f" exists, because "f" used to fall
// back to it, and "::a" if "::b::f" exists, because "b::f" did.
void
QorResetShadowedCmdRefs(Qor_Interp *interp, Command *newCmdPtr)
{
    Interp *iPtr = AsInterp(interp);
    Namespace *globalNsPtr = iPtr->globalNs;
    // A command without a table entry has no name under which it could hide anything.
    if (newCmdPtr->hPtr == nullptr || globalNsPtr == nullptr) {
	return;
    }
    const char *cmdName = static_cast<const char *>(
	    Qor_GetHashKey(newCmdPtr->hPtr->tablePtr, newCmdPtr->hPtr));

    /* The trail of namespaces walked so far, innermost last. */
    Namespace *small[5];
    Namespace **trail = small;
    int trailSize = 5, trailLength = 0;
    for (Namespace *nsPtr = newCmdPtr->nsPtr;
	    nsPtr != nullptr && nsPtr != globalNsPtr; nsPtr = nsPtr->parent) {
	Namespace *shadowPtr = globalNsPtr;
	// The trail's first element is the innermost namespace, so it is walked backwards to rebuild
	// the relative path from the global namespace. If a step is missing there, nothing is shadowed
	// at this level.
	for (int i = trailLength - 1; i >= 0 && shadowPtr != nullptr; i--) {
	    shadowPtr = FindChild(shadowPtr, trail[i]->name,
		    std::strlen(trail[i]->name));
	}
	if (shadowPtr != nullptr) {
	    Command *shadowedPtr = LookupIn(shadowPtr, cmdName);
	    if (shadowedPtr != nullptr) {
		nsPtr->commandEpoch++;
		QorInvalidateNsPath(nsPtr);
		// A command with a compileProc may already be built into compiled code, where no lookup
		// would notice the change; hence the second epoch.
		if (shadowedPtr->compileProc != nullptr) {
		    nsPtr->resolverEpoch++;
		}
	    }
	}
	// Five levels fit on the stack; deeper nesting moves to the heap with 10, 20 and so on. Only
	// heap copies are freed.
	if (trailLength == trailSize) {
	    int newSize = trailSize * 2;
	    Namespace **bigger = static_cast<Namespace **>(
		    Qor_Alloc((unsigned) newSize * sizeof(Namespace *)));
	    std::memcpy(bigger, trail, (std::size_t) trailLength * sizeof(Namespace *));
	    if (trail != small) {
		Qor_Free(trail);
	    }
	    trail = bigger;
	    trailSize = newSize;
	}
	trail[trailLength++] = nsPtr;
    }
    if (trail != small) {
	Qor_Free(trail);
    }
}

void
QorFreeInterpResolvers(Interp *iPtr)
{
    ResolverScheme *resPtr = static_cast<ResolverScheme *>(iPtr->interpResolvers);
    // The list is detached first, so the interpreter never points to a scheme that is being freed.
    iPtr->interpResolvers = nullptr;
    while (resPtr != nullptr) {
	ResolverScheme *nextPtr = resPtr->next;
	Qor_Free(resPtr->name);
	Qor_Free(resPtr);
	resPtr = nextPtr;
    }
}

// Looks in the resolved namespace first and in the global alternative second, and reports nothing
// on failure. The found namespace is written only on success.
Var *
QorFindNamespaceVar(Qor_Interp *interp, const char *name, Namespace *cxtNsPtr,
	int flags, Namespace **foundNsPtrPtr)
{
    Namespace *nsPtr, *altPtr, *cxtPtr;
    const char *simpleName;
    QorGetNamespaceForQualName(interp, name, cxtNsPtr,
	    flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE), &nsPtr, &altPtr,
	    &cxtPtr, &simpleName);
    // Null when no namespace matched, empty when the name ends in a separator; neither can name a
    // variable.
    if (simpleName == nullptr || *simpleName == '\0') {
	return nullptr;
    }
    ObjRef keyRef(Qor_NewStringObj(simpleName, -1));
    for (Namespace *candPtr : {nsPtr, altPtr}) {
	if (candPtr == nullptr) {
	    continue;
	}
	Var *varPtr = QorVarTableFind(&candPtr->variables, keyRef.get());
	// A dead variable counts as missing, so the search goes on to the alternative.
	if (varPtr != nullptr && !(varPtr->flags & VF_DEAD)) {
	    if (foundNsPtrPtr != nullptr) {
		*foundNsPtrPtr = candPtr;
	    }
	    return varPtr;
	}
    }
    return nullptr;
}

/* ---------------------------------------------------------------------
 * The "nsName" value type.
 */

namespace {

// One record is shared by a value and its duplicates. They count themselves in refCount, while the
// record as a whole holds a single count on the namespace.
struct ResolvedNsName {
    Namespace *nsPtr;		/* holds a refCount */
    Namespace *refNsPtr;	/* current namespace for a relative name */
    int refCount;
};

void FreeNsNameInternalRep(Qor_Obj *objPtr);
void DupNsNameInternalRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr);

const Qor_ObjType nsNameType = {
    "nsName", FreeNsNameInternalRep, DupNsNameInternalRep, nullptr, nullptr
};

inline ResolvedNsName *
NsNameRep(Qor_Obj *objPtr)
{
    return static_cast<ResolvedNsName *>(objPtr->internalRep.twoPtrValue.ptr1);
}

void
FreeNsNameInternalRep(Qor_Obj *objPtr)
{
    ResolvedNsName *resPtr = NsNameRep(objPtr);
    // Only the last value sharing the record releases the namespace, which may free it if it has
    // died in the meantime.
    if (--resPtr->refCount <= 0) {
	QorNsDecrRefCount(resPtr->nsPtr);
	Qor_Free(resPtr);
    }
    objPtr->typePtr = nullptr;
}

void
DupNsNameInternalRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    ResolvedNsName *resPtr = NsNameRep(srcPtr);
    resPtr->refCount++;
    dupPtr->internalRep.twoPtrValue.ptr1 = resPtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    dupPtr->typePtr = &nsNameType;
}

}  // namespace

/* The namespace a value names, through its cache; none when missing. */
Namespace *
QorLookupNsName(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    Namespace *currNsPtr = AsNamespace(Qor_GetCurrentNamespace(interp));
    if (objPtr->typePtr == &nsNameType) {
	ResolvedNsName *resPtr = NsNameRep(objPtr);
	Namespace *nsPtr = resPtr->nsPtr;
	// The held count keeps the record readable after deletion, so its flags can be tested. A
	// relative name is good only in the namespace it was resolved in: "b" cached in "::a" must be
	// looked up again in "::x".
	if (!(nsPtr->flags & NSF_DELETED) && nsPtr->interp == iPtr
		&& (resPtr->refNsPtr == nullptr || resPtr->refNsPtr == currNsPtr)) {
	    return nsPtr;
	}
    }
    const char *name = Qor_GetString(objPtr);
    Namespace *nsPtr = AsNamespace(Qor_FindNamespace(interp, name, nullptr, 0));
    // A failed lookup leaves the value's present representation untouched.
    if (nsPtr == nullptr) {
	return nullptr;
    }
    ResolvedNsName *resPtr =
	    static_cast<ResolvedNsName *>(Qor_Alloc(sizeof(ResolvedNsName)));
    resPtr->nsPtr = nsPtr;
    // An absolute name means the same everywhere, so null marks the cache as independent of the
    // current namespace.
    resPtr->refNsPtr = QorNsAtSeparator(name) ? nullptr : currNsPtr;
    resPtr->refCount = 1;
    nsPtr->refCount++;
    // Done last, when the name is no longer needed and the new namespace already has its hold.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = resPtr;
    objPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    objPtr->typePtr = &nsNameType;
    return nsPtr;
}

int
QorGetNamespaceFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
	Qor_Namespace **nsPtrPtr)
{
    // The result is written in the failure case too, where it is null. The message then names the
    // current namespace only for a relative name, because only there did it affect the search.
    Namespace *nsPtr = QorLookupNsName(interp, objPtr);
    *nsPtrPtr = AsPubNamespace(nsPtr);
    if (nsPtr != nullptr) {
	return QOR_OK;
    }
    const char *name = Qor_GetString(objPtr);
    if (QorNsAtSeparator(name)) {
	return QorNsNameError(interp, "LOOKUP", "NAMESPACE", name,
		"namespace \"%s\" not found", name);
    }
    return QorNsNameError(interp, "LOOKUP", "NAMESPACE", name,
	    "namespace \"%s\" not found in \"%s\"", name,
	    AsNamespace(Qor_GetCurrentNamespace(interp))->qualifiedName);
}

extern "C" {

/* ---------------------------------------------------------------------
 * Namespace life.
 */

QOR_API Qor_Namespace *
Qor_CreateNamespace(Qor_Interp *interp, const char *name, ClientData clientData,
	Qor_NamespaceDeleteProc *deleteProc)
{
    Interp *iPtr = AsInterp(interp);
    Namespace *nsPtr;
    // The first call on an interpreter without a global namespace or frame makes that namespace,
    // whatever name was given. Later calls go through name resolution.
    if (iPtr->globalNs == nullptr && iPtr->varFrame == nullptr) {
	nsPtr = NewNamespace(iPtr, nullptr, "", 0);
	iPtr->globalNs = nsPtr;
    } else {
	if (*name == '\0') {
	    QorErrorf(interp, "QOR OPERATION NAMESPACE CREATEGLOBAL",
		    "can't create namespace \"\": only global namespace can have empty name");
	    return nullptr;
	}
	Namespace *parentPtr, *altPtr, *cxtPtr;
	const char *simpleName;
	// Missing parents are created on the way; they do not get the caller's data or delete
	// callback.
	QorGetNamespaceForQualName(interp, name, nullptr, QOR_NS_CREATE_MISSING,
		&parentPtr, &altPtr, &cxtPtr, &simpleName);
	if (parentPtr == nullptr || simpleName == nullptr) {
	    QorErrorf(interp, nullptr, "can't create namespace \"%s\"", name);
	    return nullptr;
	}
	// With a trailing separator, as in "a::b::", the walk has already found or created the whole
	// path. That namespace is returned as it is, without storing clientData or deleteProc.
	if (*simpleName == '\0') {
	    return AsPubNamespace(parentPtr);
	}
	if (FindChild(parentPtr, simpleName, std::strlen(simpleName)) != nullptr) {
	    QorErrorf(interp, "QOR OPERATION NAMESPACE CREATEEXISTING",
		    "can't create namespace \"%s\": already exists", name);
	    return nullptr;
	}
	nsPtr = NewNamespace(iPtr, parentPtr, simpleName, std::strlen(simpleName));
    }
    nsPtr->userData = clientData;
    nsPtr->deleteCallback = deleteProc;
    return AsPubNamespace(nsPtr);
}

// Deletes in stages: callback, ensembles and unknown handler first, then a choice by frameCount. A
// namespace still in use is only marked and unlinked; an idle one is torn down and, unless global,
// released. The record may be freed on return unless the caller holds a refCount.
QOR_API void
Qor_DeleteNamespace(Qor_Namespace *namespacePtr)
{
    Namespace *nsPtr = AsNamespace(namespacePtr);
    Interp *iPtr = nsPtr->interp;
    Qor_Interp *interp = Pub(iPtr);
    Namespace *globalNsPtr = iPtr->globalNs;

    if (nsPtr->preDeleteCallback != nullptr) {
	Qor_NamespaceDeleteProc *proc = nsPtr->preDeleteCallback;
	// Cleared first so that it runs once. The raised frameCount makes a nested deletion from the
	// callback take the "still running" route, which leaves the teardown to this call.
	nsPtr->preDeleteCallback = nullptr;
	nsPtr->frameCount++;
	proc(nsPtr->userData);
	nsPtr->frameCount--;
    }
    /* Ensembles go first: their configurations refer to the namespace. */
    while (nsPtr->ensembles != nullptr) {
	EnsembleConfig *ensPtr = nsPtr->ensembles;
	// The configuration leaves the list before its command is deleted, so the loop advances
	// whatever that deletion does.
	nsPtr->ensembles = ensPtr->next;
	ensPtr->next = ensPtr;
	Qor_DeleteCommandFromToken(interp, AsToken(ensPtr->command));
    }
    if (nsPtr->unknownHandler != nullptr) {
	Qor_DecrRefCount(nsPtr->unknownHandler);
	nsPtr->unknownHandler = nullptr;
    }
    // One frame is normal for the global namespace and does not count as being in use; any other
    // namespace must have none.
    if (nsPtr->frameCount > ((nsPtr == globalNsPtr) ? 1 : 0)) {
	/* Suspended coroutines may hold the frames: they go first. */
	QorDeleteSuspendedCoroutines(interp, nsPtr);
    }
    // Tested again because deleting coroutines may have dropped the remaining frames.
    if (nsPtr->frameCount > ((nsPtr == globalNsPtr) ? 1 : 0)) {
	/* Still running: unreachable now, finished when the last frame goes. */
	nsPtr->flags |= NSF_DELETED;
	UnlinkFromParent(nsPtr);
	return;
    }
    // Traces and callbacks run by the teardown may delete the same namespace once more; that inner
    // call must leave the work to the outer one.
    if (nsPtr->flags & NSF_TORN_DOWN) {
	return;
    }
    nsPtr->flags |= NSF_DELETED | NSF_TORN_DOWN;
    QorTeardownNamespace(nsPtr);
    if (nsPtr != globalNsPtr || (iPtr->flags & QOR_INTERP_DELETED)) {
	if (nsPtr == globalNsPtr) {
	    /* The interpreter frees its global namespace itself. */
	    return;
	}
	ReleaseNamespace(nsPtr);
    } else {
	/* The global namespace of a live interpreter comes back empty. */
	nsPtr->serial = ++namespaceCounter;
	nsPtr->commandEpoch++;
	nsPtr->flags &= ~(NSF_DELETED | NSF_TORN_DOWN);
    }
}

QOR_API Qor_Namespace *
Qor_GetGlobalNamespace(Qor_Interp *interp)
{
    return AsPubNamespace(AsInterp(interp)->globalNs);
}

QOR_API Qor_Namespace *
Qor_GetCurrentNamespace(Qor_Interp *interp)
{
    return AsPubNamespace(QorCurrentNamespace(AsInterp(interp)));
}

// The string belongs to the namespace and is gone once its record is freed.
QOR_API const char *
Qor_GetNamespaceName(Qor_Namespace *nsPtr)
{
    return AsNamespace(nsPtr)->qualifiedName;
}

QOR_API Qor_Namespace *
Qor_FindNamespace(Qor_Interp *interp, const char *name,
	Qor_Namespace *contextNsPtr, int flags)
{
    // There is nothing to search before the global namespace has been made.
    if (AsInterp(interp)->globalNs == nullptr) {
	return nullptr;
    }
    Namespace *nsPtr, *altPtr, *cxtPtr;
    const char *dummy;
    // Find-only mode has no global alternative: in "::a" the name "b" means "::a::b" and is not
    // tried as "::b". QOR_VAR_REPORT is kept back, as it matters only below.
    QorGetNamespaceForQualName(interp, name, AsNamespace(contextNsPtr),
	    (flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE)) | QOR_NS_FIND_ONLY,
	    &nsPtr, &altPtr, &cxtPtr, &dummy);
    if (nsPtr == nullptr && (flags & QOR_VAR_REPORT)) {
	QorNsNameError(interp, "LOOKUP", "NAMESPACE", name,
		"unknown namespace \"%s\"", name);
    }
    return AsPubNamespace(nsPtr);
}

/* ---------------------------------------------------------------------
 * Command lookup.
 */

QOR_API Qor_Command
Qor_FindCommand(Qor_Interp *interp, const char *name,
	Qor_Namespace *contextNsPtr, int flags)
{
    Interp *iPtr = AsInterp(interp);
    Namespace *globalNsPtr = iPtr->globalNs;
    if (globalNsPtr == nullptr) {
	return nullptr;
    }
    // An absolute name or QOR_VAR_GLOBAL overrides the given context, and also decides whose
    // resolver is asked.
    const bool absolute = QorNsAtSeparator(name);
    Namespace *cxtNsPtr;
    if ((flags & QOR_VAR_GLOBAL) || absolute) {
	cxtNsPtr = globalNsPtr;
    } else if (contextNsPtr != nullptr) {
	cxtNsPtr = AsNamespace(contextNsPtr);
    } else {
	cxtNsPtr = AsNamespace(Qor_GetCurrentNamespace(interp));
    }

    ResolverScheme *schemePtr = static_cast<ResolverScheme *>(iPtr->interpResolvers);
    // Resolvers come before the tables: the context's own, then the interpreter's in list order.
    // QOR_CONTINUE passes the question on, QOR_OK ends the search with the resolver's command, and
    // any other status gives null without a message from here.
    if (cxtNsPtr->commandResolver != nullptr || schemePtr != nullptr) {
	Qor_Command cmd = nullptr;
	int result = QOR_CONTINUE;
	if (cxtNsPtr->commandResolver != nullptr) {
	    result = cxtNsPtr->commandResolver(interp, name, AsPubNamespace(cxtNsPtr),
		    flags, &cmd);
	}
	for (; result == QOR_CONTINUE && schemePtr != nullptr;
		schemePtr = schemePtr->next) {
	    if (schemePtr->cmdResProc != nullptr) {
		result = schemePtr->cmdResProc(interp, name, AsPubNamespace(cxtNsPtr),
			flags, &cmd);
	    }
	}
	if (result == QOR_OK) {
	    return cmd;
	}
	if (result != QOR_CONTINUE) {
	    return nullptr;
	}
    }

    Command *cmdPtr = nullptr;
    Namespace *nsPtr, *altPtr, *actualPtr;
    const char *simpleName;
    // Without a usable path the order is simply the namespace and then the global alternative,
    // which QOR_VAR_NAMESPACE switches off.
    if (cxtNsPtr->pathLength == 0 || absolute || (flags & QOR_VAR_NAMESPACE)) {
	QorGetNamespaceForQualName(interp, name, cxtNsPtr,
		flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE), &nsPtr, &altPtr,
		&actualPtr, &simpleName);
	cmdPtr = LookupIn(nsPtr, simpleName);
	if (cmdPtr == nullptr) {
	    cmdPtr = LookupIn(altPtr, simpleName);
	}
    } else {
	// With a path, "f" in "::a" with the path "::b ::c" is tried as "::a::f", "::b::f", "::c::f"
	// and "::f". The global fallback is suppressed in each single step, or it would win before the
	// path was searched.
	QorGetNamespaceForQualName(interp, name, cxtNsPtr, QOR_VAR_NAMESPACE,
		&nsPtr, &altPtr, &actualPtr, &simpleName);
	cmdPtr = LookupIn(nsPtr, simpleName);
	// Commands in another namespace that is being deleted are ignored, but code still running in
	// the context itself can go on calling its own.
	if (cmdPtr != nullptr && nsPtr != cxtNsPtr
		&& (nsPtr->flags & NSF_DELETED)) {
	    cmdPtr = nullptr;
	}
	for (int i = 0; cmdPtr == nullptr && i < cxtNsPtr->pathLength; i++) {
	    Namespace *targetPtr = cxtNsPtr->path[i].target;
	    if (targetPtr == nullptr || (targetPtr->flags & NSF_DELETED)) {
		continue;
	    }
	    // The whole name is resolved relative to the path element, so "x::f" with "::b" on the
	    // path means "::b::x::f".
	    QorGetNamespaceForQualName(interp, name, targetPtr,
		    QOR_VAR_NAMESPACE, &nsPtr, &altPtr, &actualPtr, &simpleName);
	    cmdPtr = LookupIn(nsPtr, simpleName);
	    if (cmdPtr != nullptr && (nsPtr->flags & NSF_DELETED)) {
		cmdPtr = nullptr;
	    }
	}
	if (cmdPtr == nullptr) {
	    QorGetNamespaceForQualName(interp, name, globalNsPtr,
		    QOR_VAR_NAMESPACE, &nsPtr, &altPtr, &actualPtr, &simpleName);
	    cmdPtr = LookupIn(nsPtr, simpleName);
	}
    }
    if (cmdPtr == nullptr && (flags & QOR_VAR_REPORT)) {
	QorNsNameError(interp, "LOOKUP", "COMMAND", name,
		"unknown command \"%s\"", name);
    }
    return AsToken(cmdPtr);
}

/* ---------------------------------------------------------------------
 * Resolvers.
 */

QOR_API void
Qor_AddInterpResolvers(Qor_Interp *interp, const char *name,
	Qor_ResolveCmdProc *cmdProc, Qor_ResolveVarProc *varProc,
	Qor_ResolveCompiledVarProc *compiledVarProc)
{
    Interp *iPtr = AsInterp(interp);
    // Compiled code may have variables bound through the resolvers, so it has to become stale as a
    // whole.
    if (compiledVarProc != nullptr) {
	iPtr->compileEpoch++;
    }
    // Interpreter-wide resolvers are asked for names in every context, so the epochs of the whole
    // namespace tree are raised.
    if (cmdProc != nullptr && iPtr->globalNs != nullptr) {
	BumpAllCommandEpochs(iPtr->globalNs);
    }
    for (ResolverScheme *resPtr = static_cast<ResolverScheme *>(iPtr->interpResolvers);
	    resPtr != nullptr; resPtr = resPtr->next) {
	// A scheme of the same name is changed in place and keeps its position in the search order.
	if (std::strcmp(resPtr->name, name) == 0) {
	    resPtr->cmdResProc = cmdProc;
	    resPtr->varResProc = varProc;
	    resPtr->compiledVarResProc = compiledVarProc;
	    return;
	}
    }
    ResolverScheme *resPtr =
	    static_cast<ResolverScheme *>(Qor_Alloc(sizeof(ResolverScheme)));
    resPtr->name = CopyText(name);
    resPtr->cmdResProc = cmdProc;
    resPtr->varResProc = varProc;
    resPtr->compiledVarResProc = compiledVarProc;
    // New schemes go to the front and are asked before older ones.
    resPtr->next = static_cast<ResolverScheme *>(iPtr->interpResolvers);
    iPtr->interpResolvers = resPtr;
}

// Returns 1 and fills infoPtr if the scheme exists; otherwise returns 0 and leaves infoPtr as it
// was.
QOR_API int
Qor_GetInterpResolvers(Qor_Interp *interp, const char *name,
	Qor_ResolverInfo *infoPtr)
{
    for (ResolverScheme *resPtr = static_cast<ResolverScheme *>(
	    AsInterp(interp)->interpResolvers); resPtr != nullptr;
	    resPtr = resPtr->next) {
	if (std::strcmp(resPtr->name, name) == 0) {
	    infoPtr->cmdResProc = resPtr->cmdResProc;
	    infoPtr->varResProc = resPtr->varResProc;
	    infoPtr->compiledVarResProc = resPtr->compiledVarResProc;
	    return 1;
	}
    }
    return 0;
}

QOR_API int
Qor_RemoveInterpResolvers(Qor_Interp *interp, const char *name)
{
    Interp *iPtr = AsInterp(interp);
    // Walking by the address of the link lets the first scheme be removed in the same way as a
    // later one.
    ResolverScheme **linkPtr = reinterpret_cast<ResolverScheme **>(
	    &iPtr->interpResolvers);
    for (; *linkPtr != nullptr; linkPtr = &(*linkPtr)->next) {
	ResolverScheme *resPtr = *linkPtr;
	if (std::strcmp(resPtr->name, name) != 0) {
	    continue;
	}
	// Only the caches that this scheme could have influenced are made stale; one with just a
	// variable procedure raises neither epoch.
	if (resPtr->compiledVarResProc != nullptr) {
	    iPtr->compileEpoch++;
	}
	if (resPtr->cmdResProc != nullptr && iPtr->globalNs != nullptr) {
	    BumpAllCommandEpochs(iPtr->globalNs);
	}
	*linkPtr = resPtr->next;
	Qor_Free(resPtr->name);
	Qor_Free(resPtr);
	return 1;
    }
    return 0;
}

// Null procedures remove the resolvers. Only this namespace's epochs change, because command
// lookup asks the resolver of the context namespace and not those of its parents.
QOR_API void
Qor_SetNamespaceResolvers(Qor_Namespace *namespacePtr,
	Qor_ResolveCmdProc *cmdProc, Qor_ResolveVarProc *varProc,
	Qor_ResolveCompiledVarProc *compiledVarProc)
{
    Namespace *nsPtr = AsNamespace(namespacePtr);
    nsPtr->commandEpoch++;
    nsPtr->resolverEpoch++;
    nsPtr->commandResolver = cmdProc;
    nsPtr->variableResolver = varProc;
    nsPtr->compiledVarResolver = compiledVarProc;
}

// infoPtr is filled in any case; the result tells whether at least one of the three is set.
QOR_API int
Qor_GetNamespaceResolvers(Qor_Namespace *namespacePtr, Qor_ResolverInfo *infoPtr)
{
    Namespace *nsPtr = AsNamespace(namespacePtr);
    infoPtr->cmdResProc = nsPtr->commandResolver;
    infoPtr->varResProc = nsPtr->variableResolver;
    infoPtr->compiledVarResProc = nsPtr->compiledVarResolver;
    return nsPtr->commandResolver != nullptr || nsPtr->variableResolver != nullptr
	    || nsPtr->compiledVarResolver != nullptr;
}

/* ---------------------------------------------------------------------
 * Export and import.
 */

QOR_API int
Qor_Export(Qor_Interp *interp, Qor_Namespace *namespacePtr, const char *pattern,
	int resetListFirst)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));
    // The reset comes before the pattern is checked, so a rejected pattern still leaves the list
    // empty.
    if (resetListFirst) {
	FreeExportPatterns(nsPtr);
	nsPtr->exportEpoch++;
	if (nsPtr->pathReferrers != nullptr) {
	    nsPtr->commandEpoch++;
	}
    }
    if (pattern == nullptr) {
	return QOR_OK;
    }
    Namespace *exportNsPtr, *altPtr, *cxtPtr;
    const char *simplePattern;
    QorGetNamespaceForQualName(interp, pattern, nsPtr, QOR_VAR_NAMESPACE,
	    &exportNsPtr, &altPtr, &cxtPtr, &simplePattern);
    // The pointer comparison catches any qualifier, even one that leads back here: in the global
    // namespace "::f" resolves to the same namespace, but its simple part starts two characters
    // later.
    if (exportNsPtr != nsPtr || simplePattern != pattern) {
	return QorErrorf(interp, "QOR EXPORT INVALID",
		"invalid export pattern \"%s\": pattern can't specify a namespace",
		pattern);
    }
    // A pattern already listed is accepted without raising the epochs again.
    for (int i = 0; i < nsPtr->numExportPatterns; i++) {
	if (std::strcmp(pattern, nsPtr->exportPatterns[i]) == 0) {
	    return QOR_OK;
	}
    }
    // Room grows to 5, 10, 20 and so on, so the sixth pattern moves the array to ten places.
    if (nsPtr->numExportPatterns == nsPtr->maxExportPatterns) {
	int newMax = (nsPtr->maxExportPatterns == 0) ? 5
		: 2 * nsPtr->maxExportPatterns;
	nsPtr->exportPatterns = static_cast<char **>(Qor_Realloc(
		reinterpret_cast<char *>(nsPtr->exportPatterns),
		(unsigned) newMax * sizeof(char *)));
	nsPtr->maxExportPatterns = newMax;
    }
    nsPtr->exportPatterns[nsPtr->numExportPatterns++] = CopyText(pattern);
    nsPtr->exportEpoch++;
    if (nsPtr->pathReferrers != nullptr) {
	nsPtr->commandEpoch++;
    }
    return QOR_OK;
}

// Adds to whatever objPtr already contains. On an error the patterns appended before it stay in
// the list.
QOR_API int
Qor_AppendExportList(Qor_Interp *interp, Qor_Namespace *namespacePtr,
	Qor_Obj *objPtr)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));
    for (int i = 0; i < nsPtr->numExportPatterns; i++) {
	if (Qor_ListObjAppendElement(interp, objPtr,
		Qor_NewStringObj(nsPtr->exportPatterns[i], -1)) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

QOR_API int
Qor_Import(Qor_Interp *interp, Qor_Namespace *namespacePtr, const char *pattern,
	int allowOverwrite)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));

    /* A script-level hook may load what the pattern names first. */
    if (Qor_FindCommand(interp, "auto_import", nullptr, QOR_VAR_GLOBAL) != nullptr) {
	Qor_Obj *objv[2] = {Qor_NewStringObj("auto_import", -1),
		Qor_NewStringObj(pattern, -1)};
	// The words are held across the evaluation, which would otherwise be free to drop them.
	Qor_IncrRefCount(objv[0]);
	Qor_IncrRefCount(objv[1]);
	int result = Qor_EvalObjv(interp, 2, objv, QOR_EVAL_GLOBAL);
	Qor_DecrRefCount(objv[0]);
	Qor_DecrRefCount(objv[1]);
	// An error in the hook stops the import and leaves the hook's own message as the result.
	if (result != QOR_OK) {
	    return QOR_ERROR;
	}
	// What the hook returned must not show up as the result of the import.
	Qor_ResetResult(interp);
    }
    if (*pattern == '\0') {
	return QorErrorf(interp, "QOR IMPORT EMPTY", "empty import pattern");
    }
    Namespace *importNsPtr, *altPtr, *cxtPtr;
    const char *simplePattern;
    QorGetNamespaceForQualName(interp, pattern, nsPtr, QOR_VAR_NAMESPACE,
	    &importNsPtr, &altPtr, &cxtPtr, &simplePattern);
    if (importNsPtr == nullptr) {
	return QorNsNameError(interp, "LOOKUP", "NAMESPACE", pattern,
		"unknown namespace in import pattern \"%s\"", pattern);
    }
    // Both cases resolve to the importing namespace: an unqualified pattern such as "f", and a
    // qualified one that leads back to it. They only get different messages.
    if (importNsPtr == nsPtr) {
	if (simplePattern == pattern) {
	    return QorErrorf(interp, "QOR IMPORT ORIGIN",
		    "no namespace specified in import pattern \"%s\"", pattern);
	}
	return QorErrorf(interp, "QOR IMPORT SELF",
		"import pattern \"%s\" tries to import from namespace \"%s\" into itself",
		pattern, importNsPtr->name);
    }
    // A plain name needs no scan. If it does not exist, nothing is imported and the call still
    // succeeds.
    if (!QorNsHasGlob(simplePattern)) {
	Command *cmdPtr = LookupIn(importNsPtr, simplePattern);
	if (cmdPtr == nullptr) {
	    return QOR_OK;
	}
	return DoImport(interp, nsPtr, cmdPtr, simplePattern, pattern,
		importNsPtr, allowOverwrite);
    }
    /* Importing may run deletion callbacks: work from a snapshot. */
    std::vector<std::string> names;
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&importNsPtr->commands, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	const char *cmdName = static_cast<const char *>(
		Qor_GetHashKey(&importNsPtr->commands, hPtr));
	if (Qor_StringMatch(cmdName, simplePattern)) {
	    names.emplace_back(cmdName);
	}
    }
    for (const std::string &cmdName : names) {
	// Looked up again by name because an earlier import in this loop may have deleted the command.
	Command *cmdPtr = LookupIn(importNsPtr, cmdName.c_str());
	if (cmdPtr == nullptr) {
	    continue;
	}
	// The first failure ends the loop; imports already made stay in place.
	if (DoImport(interp, nsPtr, cmdPtr, cmdName.c_str(), pattern,
		importNsPtr, allowOverwrite) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// Deletes imports from the namespace. "f*" is matched against the names they have here, while
// "::b::f*" is matched against where they came from. Commands that are not imports are left alone.
QOR_API int
Qor_ForgetImport(Qor_Interp *interp, Qor_Namespace *namespacePtr,
	const char *pattern)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));
    Namespace *sourceNsPtr, *altPtr, *cxtPtr;
    const char *simplePattern;
    QorGetNamespaceForQualName(interp, pattern, nsPtr, QOR_VAR_NAMESPACE,
	    &sourceNsPtr, &altPtr, &cxtPtr, &simplePattern);
    if (sourceNsPtr == nullptr) {
	return QorNsNameError(interp, "LOOKUP", "NAMESPACE", pattern,
		"unknown namespace in namespace forget pattern \"%s\"", pattern);
    }
    HeldCommands held;
    if (simplePattern == pattern) {
	/* Unqualified: the namespace's own imports by name. */
	if (!QorNsHasGlob(simplePattern)) {
	    Command *cmdPtr = LookupIn(nsPtr, simplePattern);
	    if (cmdPtr != nullptr && ImportData(cmdPtr) != nullptr) {
		Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
	    }
	    return QOR_OK;
	}
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&nsPtr->commands, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    if (ImportData(cmdPtr) != nullptr && Qor_StringMatch(
		    static_cast<const char *>(Qor_GetHashKey(&nsPtr->commands, hPtr)),
		    simplePattern)) {
		held.add(cmdPtr);
	    }
	}
    } else {
	/* Qualified: imports whose origin (or first link) lives there. */
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&nsPtr->commands, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    if (ImportData(cmdPtr) == nullptr) {
		continue;
	    }
	    // If "f" here imports "::b::f", which in turn imports "::c::f", both "::c::f" and "::b::f"
	    // forget it: the far end and the first link are tried, but no link between them.
	    Command *originPtr = AsCommand(QorGetOriginalCommand(AsToken(cmdPtr)));
	    if (originPtr->nsPtr != sourceNsPtr) {
		Command *firstPtr = ImportData(cmdPtr)->realCmdPtr;
		if (firstPtr == originPtr || firstPtr->nsPtr != sourceNsPtr) {
		    continue;
		}
		originPtr = firstPtr;
	    }
	    // The pattern is compared with the source command's present name, not the import's. A
	    // source no longer in a table has no name and does not match.
	    if (originPtr->hPtr != nullptr && Qor_StringMatch(
		    Qor_GetCommandName(interp, AsToken(originPtr)), simplePattern)) {
		held.add(cmdPtr);
	    }
	}
    }
    // Deletion waits until the scan is over, since it would disturb the hash search. The flag is
    // tested because deleting one import can take others in the snapshot with it.
    for (Command *cmdPtr : held.cmds) {
	if (!(cmdPtr->flags & CMD_IS_DELETED)) {
	    Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
	}
    }
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Unknown handlers.
 */

QOR_API Qor_Obj *
Qor_GetNamespaceUnknownHandler(Qor_Interp *interp, Qor_Namespace *namespacePtr)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));
    // Only the global namespace gets a default, made on first request. Elsewhere null tells the
    // caller that the namespace has no handler of its own. The result is returned without an extra
    // reference.
    if (nsPtr->unknownHandler == nullptr && nsPtr == AsInterp(interp)->globalNs) {
	Qor_Obj *word = Qor_NewStringObj("::unknown", -1);
	nsPtr->unknownHandler = Qor_NewListObj(1, &word);
	Qor_IncrRefCount(nsPtr->unknownHandler);
    }
    return nsPtr->unknownHandler;
}

QOR_API int
Qor_SetNamespaceUnknownHandler(Qor_Interp *interp, Qor_Namespace *namespacePtr,
	Qor_Obj *handlerPtr)
{
    Namespace *nsPtr = (namespacePtr != nullptr) ? AsNamespace(namespacePtr)
	    : AsNamespace(Qor_GetCurrentNamespace(interp));
    int length = 0;
    // The handler must be a proper list; if not, the old one stays in force. Null and the empty
    // list both have length 0 and remove the handler.
    if (handlerPtr != nullptr
	    && Qor_ListObjLength(interp, handlerPtr, &length) != QOR_OK) {
	return QOR_ERROR;
    }
    // The new handler is held before the old one is dropped, because both may be the same value.
    if (length > 0) {
	Qor_IncrRefCount(handlerPtr);
    }
    if (nsPtr->unknownHandler != nullptr) {
	Qor_DecrRefCount(nsPtr->unknownHandler);
    }
    nsPtr->unknownHandler = (length > 0) ? handlerPtr : nullptr;
    return QOR_OK;
}

}  // extern "C"
