/*
 * qorNamesp.cc --
 *
 *	Namespace records: the global namespace and the child namespaces that
 *	qualified command names create, command lookup by simple and qualified
 *	names, and the hooks through which "cmdName" values cache lookups.
 *	Paths, imports, resolvers and ensembles come with their own work.
 */

#include "qorInt.h"

#include <atomic>

namespace {

/* Creation numbers of namespaces; 0 marks a torn-down one. */
thread_local std::size_t namespaceCounter = 0;

char *
CopyText(const char *text)
{
    std::size_t n = std::strlen(text);
    char *copy = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

/* ---------------------------------------------------------------------
 * Hooks of the "cmdName" cache.
 */

Command *
HookFindCommand(Qor_Interp *interp, const char *name)
{
    return AsCommand(Qor_FindCommand(interp, name, nullptr, 0));
}

void
HookPreserveCommand(Command *cmdPtr)
{
    cmdPtr->refCount++;
}

void
HookReleaseCommand(Command *cmdPtr)
{
    QorCleanupCommand(cmdPtr);
}

int
HookCommandEpoch(Qor_Interp *interp, Command *cmdPtr)
{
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

Namespace *
HookCurrentNamespace(Qor_Interp *interp)
{
    return AsNamespace(Qor_GetCurrentNamespace(interp));
}

std::size_t
HookNamespaceSerial(Namespace *nsPtr)
{
    return nsPtr->serial;
}

int
HookNamespaceCmdEpoch(Namespace *nsPtr)
{
    return nsPtr->commandEpoch;
}

const QorCommandHooks commandHooks = {
    HookFindCommand, HookPreserveCommand, HookReleaseCommand,
    HookCommandEpoch, HookCurrentNamespace, HookNamespaceSerial,
    HookNamespaceCmdEpoch
};

/* Skips a separator: a run of two or more colons. */
inline bool
AtSeparator(const char *p)
{
    return p[0] == ':' && p[1] == ':';
}

}  // namespace

void
QorInstallCommandHooks(void)
{
    QorSetCommandHooks(&commandHooks);
}

Namespace *
QorCreateGlobalNamespace(Interp *iPtr)
{
    Namespace *nsPtr = static_cast<Namespace *>(Qor_Alloc(sizeof(Namespace)));
    std::memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->name = CopyText("");
    nsPtr->qualifiedName = CopyText("::");
    nsPtr->serial = ++namespaceCounter;
    nsPtr->interp = iPtr;
    Qor_InitHashTable(&nsPtr->commands, QOR_STRING_KEYS);
    QorInitVarTable(&nsPtr->variables, nsPtr);
    return nsPtr;
}

void
QorTeardownNamespace(Namespace *nsPtr)
{
    Interp *iPtr = nsPtr->interp;
    Qor_Interp *interp = reinterpret_cast<Qor_Interp *>(iPtr);

    if (nsPtr->children != nullptr) {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    QorTeardownNamespace(static_cast<Namespace *>(Qor_GetHashValue(hPtr)));
	}
    }

    /* Variables first: their traces may still call commands. */
    QorDeleteVarTable(&nsPtr->variables);
    QorInitVarTable(&nsPtr->variables, nsPtr);

    /* Deletion callbacks may delete or create commands: restart each time. */
    for (;;) {
	Qor_HashSearch search;
	Qor_HashEntry *hPtr = Qor_FirstHashEntry(&nsPtr->commands, &search);
	if (hPtr == nullptr) {
	    break;
	}
	Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	Qor_DeleteCommandFromToken(interp, AsToken(cmdPtr));
    }
    if (nsPtr->unknownHandler != nullptr) {
	Qor_DecrRefCount(nsPtr->unknownHandler);
	nsPtr->unknownHandler = nullptr;
    }
    if (nsPtr->deleteCallback != nullptr) {
	Qor_NamespaceDeleteProc *proc = nsPtr->deleteCallback;
	nsPtr->deleteCallback = nullptr;
	proc(nsPtr->userData);
    }
    nsPtr->flags |= NSF_TORN_DOWN;
}

void
QorFreeNamespace(Namespace *nsPtr)
{
    nsPtr->flags |= NSF_DELETED | NSF_DEAD;
    nsPtr->serial = 0;
    QorDeleteVarTable(&nsPtr->variables);
    Qor_DeleteHashTable(&nsPtr->commands);
    if (nsPtr->children != nullptr) {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    QorFreeNamespace(static_cast<Namespace *>(Qor_GetHashValue(hPtr)));
	}
	Qor_DeleteHashTable(nsPtr->children);
	Qor_Free(nsPtr->children);
    }
    Qor_Free(nsPtr->name);
    Qor_Free(nsPtr->qualifiedName);
    Qor_Free(nsPtr);
}

namespace {

Namespace *
FindChild(Namespace *nsPtr, const char *name, std::size_t length)
{
    if (nsPtr == nullptr || nsPtr->children == nullptr) {
	return nullptr;
    }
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

Namespace *
CreateChild(Namespace *parentPtr, const char *name, std::size_t length)
{
    Namespace *nsPtr = static_cast<Namespace *>(Qor_Alloc(sizeof(Namespace)));
    std::memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->name = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
    std::memcpy(nsPtr->name, name, length);
    nsPtr->name[length] = '\0';
    std::size_t parentLen = std::strlen(parentPtr->qualifiedName);
    bool parentIsGlobal = (parentPtr->parent == nullptr);
    std::size_t qLen = (parentIsGlobal ? 0 : parentLen) + 2 + length;
    nsPtr->qualifiedName = static_cast<char *>(Qor_Alloc((unsigned) qLen + 1));
    char *q = nsPtr->qualifiedName;
    if (!parentIsGlobal) {
	std::memcpy(q, parentPtr->qualifiedName, parentLen);
	q += parentLen;
    }
    std::memcpy(q, "::", 2);
    std::memcpy(q + 2, name, length);
    q[2 + length] = '\0';
    nsPtr->parent = parentPtr;
    nsPtr->serial = ++namespaceCounter;
    nsPtr->interp = parentPtr->interp;
    nsPtr->flags = parentPtr->flags & NSF_NO_COMPILE;
    Qor_InitHashTable(&nsPtr->commands, QOR_STRING_KEYS);
    QorInitVarTable(&nsPtr->variables, nsPtr);
    if (parentPtr->children == nullptr) {
	parentPtr->children =
		static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
	Qor_InitHashTable(parentPtr->children, QOR_STRING_KEYS);
    }
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(parentPtr->children,
	    nsPtr->name, &isNew);
    Qor_SetHashValue(hPtr, nsPtr);
    return nsPtr;
}

}  // namespace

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
    if ((flags & QOR_VAR_GLOBAL) || AtSeparator(p)) {
	nsPtr = globalNsPtr;
	while (*p == ':') {
	    p++;
	}
    }
    *actualCxtPtrPtr = nsPtr;
    Namespace *altPtr = (nsPtr != globalNsPtr
	    && !(flags & (QOR_VAR_NAMESPACE | QOR_NS_FIND_ONLY)))
	    ? globalNsPtr : nullptr;

    /* Each component followed by a separator names a child namespace. */
    for (;;) {
	const char *sep = p;
	while (*sep != '\0' && !AtSeparator(sep)) {
	    sep++;
	}
	if (*sep == '\0') {
	    break;
	}
	std::size_t length = (std::size_t) (sep - p);
	while (*sep == ':') {
	    sep++;
	}
	if (length > 0) {
	    Namespace *childPtr = FindChild(nsPtr, p, length);
	    if (childPtr == nullptr && nsPtr != nullptr
		    && (flags & QOR_NS_CREATE_MISSING)) {
		childPtr = CreateChild(nsPtr, p, length);
	    }
	    nsPtr = childPtr;
	    altPtr = FindChild(altPtr, p, length);
	}
	p = sep;
	if (nsPtr == nullptr && altPtr == nullptr) {
	    *nsPtrPtr = *altNsPtrPtr = nullptr;
	    *simpleNamePtr = nullptr;
	    return QOR_OK;
	}
    }
    if (flags & QOR_NS_FIND_ONLY) {
	if (*p != '\0') {
	    nsPtr = FindChild(nsPtr, p, std::strlen(p));
	    altPtr = FindChild(altPtr, p, std::strlen(p));
	}
	*simpleNamePtr = nullptr;
    } else {
	*simpleNamePtr = p;
    }
    *nsPtrPtr = nsPtr;
    *altNsPtrPtr = altPtr;
    return QOR_OK;
}

extern "C" {

QOR_API Qor_Namespace *
Qor_GetGlobalNamespace(Qor_Interp *interp)
{
    return reinterpret_cast<Qor_Namespace *>(AsInterp(interp)->globalNs);
}

QOR_API Qor_Namespace *
Qor_GetCurrentNamespace(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    Namespace *nsPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns
	    : iPtr->globalNs;
    return reinterpret_cast<Qor_Namespace *>(nsPtr);
}

QOR_API Qor_Command
Qor_FindCommand(Qor_Interp *interp, const char *name,
	Qor_Namespace *contextNsPtr, int flags)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr->globalNs == nullptr) {
	return nullptr;
    }
    Namespace *nsPtr, *altNsPtr, *cxtPtr;
    const char *simpleName;
    QorGetNamespaceForQualName(interp, name, AsNamespace(contextNsPtr),
	    flags & (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE), &nsPtr, &altNsPtr,
	    &cxtPtr, &simpleName);
    Namespace *candidates[2] = {nsPtr, altNsPtr};
    if (simpleName != nullptr) {
	for (Namespace *candPtr : candidates) {
	    if (candPtr == nullptr) {
		continue;
	    }
	    Qor_HashEntry *hPtr = Qor_FindHashEntry(&candPtr->commands, simpleName);
	    if (hPtr != nullptr) {
		return AsToken(static_cast<Command *>(Qor_GetHashValue(hPtr)));
	    }
	}
    }
    if (flags & QOR_VAR_REPORT) {
	QorErrorf(interp, nullptr, "unknown command \"%s\"", name);
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "COMMAND", name,
		static_cast<char *>(nullptr));
    }
    return nullptr;
}

}  // extern "C"
