/*
 * qorInterp.h --
 *
 *	Interpreters and results: qorBasic.cc, qorEval.cc, qorResult.cc
 */

#ifndef QOR_INTERP_H
#define QOR_INTERP_H

#include "qorBase.h"
#include "qorAlloc.h"
#include "qorObjInt.h"

struct Namespace;
struct CallFrame;
struct ExecEnv;
struct CmdFrame;
struct NRE_callback;
struct LiteralTable;
struct ImportRef;
struct CommandTrace;

/* Interpreter flags. */
#define QOR_INTERP_DELETED	0x1
#define ERR_ALREADY_LOGGED	0x4
#define INTERP_DEBUG_FRAME	0x10
#define RAND_SEED_INITIALIZED	0x40	/* randSeed holds a state */
#define QOR_CANCELED		0x1000
/* QOR_CANCEL_UNWIND (qor.h) is also an interpreter flag. */

/* Command record flags. */
#define CMD_IS_DELETED		0x1
#define CMD_HAS_EXEC_TRACES	0x4
#define CMD_COMPILES_EXPANDED	0x8

/* Location record types. */
#define QOR_LOCATION_EVAL	0
#define QOR_LOCATION_SOURCE	4

/* The "no location" marker for QorNREvalObjEx's word argument. */
#define QOR_NO_LOCATION_WORD	INT32_MIN

/* Inline compiler of the bytecode compiler; its record types come later. */
typedef int (CompileProc)(Qor_Interp *interp, Qor_Parse *parsePtr,
	struct Command *cmdPtr, void *compEnvPtr);

struct Command {
    Qor_HashEntry *hPtr;	/* table entry; none after removal */
    Namespace *nsPtr;
    int32_t refCount;		/* table entry + cached references */
    int32_t cmdEpoch;		/* bumped on delete, rename, hide */
    CompileProc *compileProc;
    Qor_ObjCmdProc *objProc;
    ClientData objClientData;
    Qor_CmdProc *proc;
    ClientData clientData;
    Qor_CmdDeleteProc *deleteProc;
    ClientData deleteData;
    int flags;
    ImportRef *importRefPtr;
    CommandTrace *tracePtr;
    Qor_ObjCmdProc *nreProc;
};

inline Command *AsCommand(Qor_Command token) {
    return reinterpret_cast<Command *>(token);
}
inline Qor_Command AsToken(Command *cmdPtr) {
    return reinterpret_cast<Qor_Command>(cmdPtr);
}

/* One NRE continuation; it lives in a value-record slot of the cache. */
struct NRE_callback {
    Qor_NRPostProc *procPtr;
    ClientData data[4];
    NRE_callback *nextPtr;
};
static_assert(sizeof(NRE_callback) <= sizeof(Qor_Obj),
	"NRE callbacks are recycled through the value-record cache");

/* Where the commands of one evaluation level came from. */
struct CmdFrame {
    int type;			/* QOR_LOCATION_* */
    int level;			/* 1 + the level of the record below */
    int *line;			/* per word, -1 when unknown */
    int nline;
    CallFrame *framePtr;
    CmdFrame *nextPtr;
    union {
	struct {
	    Qor_Obj *path;	/* SOURCE: normalised file path */
	    Qor_Obj *const *words;	/* the command's words, while it runs */
	} eval;
	struct {
	    const void *codePtr;
	    const char *pc;
	} tebc;
    } data;
    Qor_Obj *cmdObj;		/* list evaluation: the command as a value */
    const char *cmd;		/* command text and its length */
    int len;
};

/* Ensemble and alias word rewriting, read by wrong-args messages. */
struct EnsembleRewrite {
    Qor_Obj *const *sourceObjs;
    int numRemovedObjs;
    int numInsertedObjs;
};

struct Interp {
    /* Public view (struct Qor_Interp). */
    char *result;
    Qor_FreeProc *freeProc;
    int errorLine;
    const void *stubTable;

    QorHandle handle;
    Namespace *globalNs;
    Qor_HashTable *hiddenCmdTable;	/* created on first hide */
    void *interpInfo;
    int32_t numLevels;
    int32_t maxNestingDepth;
    CallFrame *topFrame;
    CallFrame *varFrame;
    void *activeVarTraces;
    int returnCode;
    int returnLevel;
    Qor_Obj *returnOpts;
    Qor_Obj *errorInfo;
    Qor_Obj *eiVar;			/* "::errorInfo" */
    Qor_Obj *errorCode;
    Qor_Obj *ecVar;			/* "::errorCode" */
    Qor_Obj *errorStack;
    Qor_Obj *upLiteral;			/* "UP" */
    Qor_Obj *callLiteral;		/* "CALL" */
    Qor_Obj *innerLiteral;		/* "INNER" */
    Qor_Obj *innerContext;
    int resetErrorStack;
    CallFrame *rootFrame;
    Namespace *lookupNs;		/* next command word only */
    struct {
	char *ptr;
	int capacity;
	int used;
    } appendResult;
    Qor_HashTable packageTable;
    Qor_Obj *packageUnknown;
    const char *packagePrefer;		/* "latest" or "stable" */
    int32_t cmdCount;
    int evalFlags;			/* next evaluation only */
    LiteralTable *literalTable;
    int compileEpoch;
    void *interpResolvers;
    Qor_Obj *scriptFile;
    int flags;
    void *tracePtr;
    Qor_HashTable *assocData;		/* created on first use */
    ExecEnv *execEnv;
    Qor_Obj *emptyObj;
    char resultSpace[201];
    Qor_Obj *objResult;
    std::uintptr_t threadId;
    void *limit;
    EnsembleRewrite wordRewrite;
    CmdFrame *cmdFramePtr;
    Qor_HashTable *lineBodies;		/* location tables, one-word keys */
    Qor_HashTable *lineByteCodes;
    Qor_HashTable *lineLitArgsBC;
    Qor_HashTable *lineLitArgs;
    ContLineLoc *scriptContLines;
    Qor_HashTable *varTraces;
    Qor_HashTable *varSearches;
    void *allocCache;
    int *asyncReadyPtr;
    NRE_callback *deferredCallbacks;
    void *asyncCancel;			/* Qor_AsyncHandler */
    Qor_Obj *asyncCancelMsg;
    long randSeed;			/* rand() state, 31 bits */
};

inline Interp *AsInterp(Qor_Interp *interp) {
    return reinterpret_cast<Interp *>(interp);
}

/*
 * Sets a formatted error message as the result and an error code given as
 * a list text ("QOR VALUE NUMBER"); returns QOR_ERROR. A null interpreter
 * only returns QOR_ERROR.
 */
QOR_INTERNAL int	QorErrorf(Qor_Interp *interp, const char *errorCode,
			    const char *format, ...) QOR_FORMAT(3, 4);

/* The string wrappers between the two command procedure kinds. */
QOR_INTERNAL int	QorInvokeObjectCommand(ClientData clientData,
			    Qor_Interp *interp, int argc, const char *argv[]);
QOR_INTERNAL int	QorInvokeStringCommand(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorRenameCommand(Qor_Interp *interp, const char *oldName,
			    const char *newName);
QOR_INTERNAL void	QorCleanupCommand(Command *cmdPtr);
QOR_INTERNAL void	QorHideUnsafeCommands(Qor_Interp *interp);

/* Evaluation. */
QOR_INTERNAL int	QorEvalEx(Qor_Interp *interp, const char *script,
			    int numBytes, int flags, int line, int *clNextOuter,
			    const char *outerScript);
/*
 * Runs a script value through the string evaluator. When word `word` of
 * invoker has a line in a sourced file, the script reports that file and
 * line (invoker may be a body location record: its word 0).
 */
QOR_INTERNAL int	QorEvalObjText(Qor_Interp *interp, Qor_Obj *objPtr,
			    const CmdFrame *invoker, int word);
QOR_INTERNAL int	QorNREvalObjv(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], int flags, Command *cmdPtr);
QOR_INTERNAL int	QorNREvalObjEx(Qor_Interp *interp, Qor_Obj *objPtr,
			    int flags, const CmdFrame *invoker, int word);
QOR_INTERNAL int	QorNRRunCallbacks(Qor_Interp *interp, int result,
			    NRE_callback *rootPtr);
QOR_INTERNAL int	QorSubstTokens(Qor_Interp *interp, Qor_Token *tokenPtr,
			    int count, int *tokensLeftPtr, int line, int *clNextOuter,
			    const char *outerScript);
QOR_INTERNAL int	QorInterpReady(Qor_Interp *interp);
/*
 * For long-running commands, every so many steps: runs ready asynchronous
 * handlers and reports a cancellation (QOR_ERROR with its message).
 */
QOR_INTERNAL int	QorPollCancel(Qor_Interp *interp);
QOR_INTERNAL int	QorResetCancellation(Qor_Interp *interp, int force);
QOR_INTERNAL int	QorObjInvoke(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], int flags);
/* QorObjInvoke inside a temporary frame of the given namespace. */
QOR_INTERNAL int	QorObjInvokeNamespace(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], Namespace *nsPtr, int flags);
/* Qor_EvalObjv with a given command (QOR_EVAL_NORESOLVE semantics). */
QOR_INTERNAL int	QorEvalObjvWithCommand(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], int flags, Command *cmdPtr);
/* The cross-thread cancellation records, one per interpreter. */
QOR_INTERNAL void	QorInitCancellation(void);
QOR_INTERNAL void	QorCreateCancelRecord(Interp *iPtr);
QOR_INTERNAL void	QorForgetCancelRecord(Interp *iPtr);
/* Tail-call plumbing; the tail calls themselves come with coroutines. */
QOR_INTERNAL void	QorPushTailcallPoint(Qor_Interp *interp);
QOR_INTERNAL void	QorMarkTailcall(Qor_Interp *interp);
QOR_INTERNAL void	QorSkipTailcall(Qor_Interp *interp);
QOR_INTERNAL void	QorSetTailcall(Qor_Interp *interp, Qor_Obj *listPtr);
/* Where a value was written as a literal word of a running command. */
QOR_INTERNAL void	QorArgumentGet(Qor_Interp *interp, Qor_Obj *objPtr,
			    CmdFrame **cfPtrPtr, int *wordPtr);

#define QOR_INVOKE_HIDDEN	0x1

/* The NRE stack top, kept in the execution environment. */
#define QOR_NRE_TOP(iPtr)	((iPtr)->execEnv->callbackPtr)

/* Seam for the error-information work: a QOR_RETURN into the final code. */
QOR_INTERNAL int	QorUpdateReturnInfo(Interp *iPtr);
/* Frees the result and error state at interpreter teardown. */
QOR_INTERNAL void	QorFreeResultState(Interp *iPtr);

#endif /* QOR_INTERP_H */
