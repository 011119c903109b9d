/*
 * qorNamesp.h --
 *
 *	Namespaces and ensembles: qorNamesp.cc, qorEnsemble.cc
 */

#ifndef QOR_NAMESP_H
#define QOR_NAMESP_H

#include "qorBase.h"
#include "qorVarInt.h"

#include <string>

#define NSF_DELETED	0x1
#define NSF_DEAD	0x2
#define NSF_TORN_DOWN	0x4
#define NSF_NO_COMPILE	0x8

#define QOR_NS_CREATE_MISSING	0x800
#define QOR_NS_FIND_ONLY	0x1000

struct NsPathEntry;
struct EnsembleConfig;

/* The resolver and deletion procedure types are public (qor.h). */

struct Namespace {
    char *name;			/* empty only for the global namespace */
    char *qualifiedName;
    ClientData userData;
    Qor_NamespaceDeleteProc *deleteCallback;
    Namespace *parent;
    Qor_HashTable *children;	/* made on first child */
    std::size_t serial;
    Interp *interp;
    int flags;
    int frameCount;
    int refCount;
    Qor_HashTable commands;
    VarTable variables;
    char **exportPatterns;
    int numExportPatterns;
    int maxExportPatterns;
    int commandEpoch;
    int resolverEpoch;
    int exportEpoch;
    Qor_ResolveCmdProc *commandResolver;
    Qor_ResolveVarProc *variableResolver;
    Qor_ResolveCompiledVarProc *compiledVarResolver;
    EnsembleConfig *ensembles;
    Qor_Obj *unknownHandler;
    NsPathEntry *path;
    int pathLength;
    NsPathEntry *pathReferrers;
    Qor_NamespaceDeleteProc *preDeleteCallback;
};

inline Qor_Namespace *AsPubNamespace(Namespace *nsPtr) {
    return reinterpret_cast<Qor_Namespace *>(nsPtr);
}

inline Namespace *AsNamespace(Qor_Namespace *nsPtr) {
    return reinterpret_cast<Namespace *>(nsPtr);
}

/* Creates the global namespace of a new interpreter. */
QOR_INTERNAL Namespace *QorCreateGlobalNamespace(Interp *iPtr);
/* Deletes its commands and variables (deletion callbacks run). */
QOR_INTERNAL void	QorTeardownNamespace(Namespace *nsPtr);
/* Frees the record once nothing refers to it any more. */
QOR_INTERNAL void	QorFreeNamespace(Namespace *nsPtr);
/*
 * Splits a qualified name: *nsPtrPtr gets the namespace relative to the
 * context (none when missing, unless QOR_NS_CREATE_MISSING makes it),
 * *altNsPtrPtr the same path from the global namespace, *simpleNamePtr the
 * tail.
 */
QOR_INTERNAL int	QorGetNamespaceForQualName(Qor_Interp *interp,
			    const char *qualName, Namespace *cxtNsPtr, int flags,
			    Namespace **nsPtrPtr, Namespace **altNsPtrPtr,
			    Namespace **actualCxtPtrPtr,
			    const char **simpleNamePtr);
/*
 * The command's current epoch, or -1 when the command is deleted or its
 * namespace is deleted or belongs to another interpreter.
 */
QOR_INTERNAL int	QorLiveCommandEpoch(Qor_Interp *interp, Command *cmdPtr);

/* One entry of a namespace's command path. */
struct NsPathEntry {
    Namespace *target;		/* none once the target is torn down */
    Namespace *owner;		/* the namespace whose path holds this */
    NsPathEntry *prev;		/* links in target's pathReferrers */
    NsPathEntry *next;
};

/* One command imported from another; the origin keeps a list, newest first. */
struct ImportRef {
    Command *importedCmdPtr;
    ImportRef *next;
};

/* Client data of an imported command; holds a reference on the origin. */
struct ImportedCmdData {
    Command *realCmdPtr;
    Command *selfPtr;
};

/* A named set of interpreter-wide resolvers, newest first. */
struct ResolverScheme {
    char *name;
    Qor_ResolveCmdProc *cmdResProc;
    Qor_ResolveVarProc *varResProc;
    Qor_ResolveCompiledVarProc *compiledVarResProc;
    ResolverScheme *next;
};

QOR_INTERNAL int	QorGetNamespaceFromObj(Qor_Interp *interp,
			    Qor_Obj *objPtr, Qor_Namespace **nsPtrPtr);
/* Drops a value's hold on a namespace; frees a dead record at zero. */
QOR_INTERNAL void	QorNsDecrRefCount(Namespace *nsPtr);
/* The command an import chain ends at; none when not imported. */
QOR_INTERNAL Qor_Command QorGetOriginalCommand(Qor_Command command);
QOR_INTERNAL int	QorIsImportedCommand(Command *cmdPtr);
QOR_INTERNAL void	QorSetNsPath(Namespace *nsPtr, int pathLength,
			    Qor_Namespace *pathAry[]);
QOR_INTERNAL void	QorInvalidateNsPath(Namespace *nsPtr);
/* Call after entering a new command (created, renamed or imported). */
QOR_INTERNAL void	QorResetShadowedCmdRefs(Qor_Interp *interp,
			    Command *newCmdPtr);
/* Deletes every command imported from cmdPtr (its deletion calls this). */
QOR_INTERNAL void	QorDeleteImportRefs(Qor_Interp *interp, Command *cmdPtr);
/*
 * Replacing a command keeps its imports: detach them from the old record
 * before deleting it and attach them to the new one.
 */
QOR_INTERNAL ImportRef *QorDetachImportRefs(Command *cmdPtr);
QOR_INTERNAL void	QorAttachImportRefs(Command *cmdPtr, ImportRef *refPtr);
/* Frees the interpreter's resolver schemes at teardown. */
QOR_INTERNAL void	QorFreeInterpResolvers(Interp *iPtr);
/*
 * Namespace-side lookup of a variable name (qualified or simple): the
 * main namespace, then the global alternate. None when missing.
 */
QOR_INTERNAL Var *	QorFindNamespaceVar(Qor_Interp *interp, const char *name,
			    Namespace *cxtNsPtr, int flags,
			    Namespace **foundNsPtrPtr);
/* Creates the `namespace` ensemble of a new interpreter. */
QOR_INTERNAL Qor_Command QorInitNamespaceCmd(Qor_Interp *interp);
/* Creates every ensemble this module owns (`namespace`, `dict`). */
QOR_INTERNAL void	QorInitEnsembles(Qor_Interp *interp);

/* Ensemble flags. */
#define ENS_DEAD	0x1
#define ENS_PREFIX	0x2
#define ENS_COMPILE	0x4

struct EnsembleConfig {
    Namespace *ns;
    Command *command;
    int epoch;			/* ns->exportEpoch when the table was built */
    char **sortedNames;		/* keys of subcommandTable, byte order */
    Qor_HashTable subcommandTable;	/* name -> target prefix list */
    EnsembleConfig *next;	/* itself once unlinked from ns */
    int flags;
    Qor_Obj *mappingDict;
    Qor_Obj *subcommandList;
    Qor_Obj *unknownHandler;
    Qor_Obj *parameterList;
    int parameterCount;
    int numNames;
};

/* One subcommand of a built-in ensemble. */
struct EnsembleMapEntry {
    const char *name;
    Qor_ObjCmdProc *proc;
    CompileProc *compileProc;
    Qor_ObjCmdProc *nreProc;
    ClientData clientData;
    int unsafe;
};

/* Builds a built-in ensemble; the map ends with a row whose name is null. */
QOR_INTERNAL Qor_Command QorMakeEnsemble(Qor_Interp *interp, const char *name,
			    const EnsembleMapEntry map[]);
/*
 * For dispatchers that rewrite words: records the rewrite (returns 1 when
 * this call started it) and, at the end, clears it if it was the root.
 */
QOR_INTERNAL int	QorInitRewriteEnsemble(Qor_Interp *interp, int numRemoved,
			    int numInserted, Qor_Obj *const objv[]);
QOR_INTERNAL void	QorResetRewriteEnsemble(Qor_Interp *interp,
			    int isRootEnsemble);
/* The `namespace ensemble` subcommand. */
QOR_INTERNAL int	QorNamespaceEnsembleCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
/* A subcommand word as wrong-args messages show it (its full name). */
QOR_INTERNAL const char *QorEnsembleWordName(Qor_Obj *wordPtr);
/* wrong # args with the ensemble rewrite applied (objc words kept). */
/* Shared with the `namespace` subcommands (qorNamespCmd.cc). */
/* A separator is a run of two or more colons. */
inline bool QorNsAtSeparator(const char *p) {
    return p[0] == ':' && p[1] == ':';
}
/* Only a pattern with glob characters needs matching. */
inline bool QorNsHasGlob(const char *p) {
    return std::strpbrk(p, "*[?\\") != nullptr;
}
/* Error with a message and an error code whose last word is the name. */
QOR_INTERNAL int	QorNsNameError(Qor_Interp *interp, const char *w2,
			    const char *w3, const char *name,
			    const char *format, ...) QOR_FORMAT(5, 6);
/* Full name of a command in a namespace ("::" prefix, no doubled one). */
QOR_INTERNAL std::string QorNsFullName(Namespace *nsPtr, const char *tail);
/* The namespace a value names, through its cache; none when missing. */
QOR_INTERNAL Namespace *QorLookupNsName(Qor_Interp *interp, Qor_Obj *objPtr);

QOR_INTERNAL int	QorNsWrongArgs(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], const char *message);

#endif /* QOR_NAMESP_H */
