/*
 * qorInt.h --
 *
 *	Internal records and functions shared between the modules of the
 *	library. C++ only; nothing here is part of the public interface.
 *	Each module keeps its declarations in its own section.
 *
 *	Ownership rule for values: a raw Qor_Obj * parameter is borrowed. A
 *	function that keeps a value takes its own reference; ObjRef (below)
 *	carries an owned reference in C++ code.
 */

#ifndef QOR_INT_H
#define QOR_INT_H

#include "qor.h"
#include "qorTomMath.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

/* Functions shared between modules but not exported. */
#define QOR_INTERNAL __attribute__((visibility("hidden")))

#ifdef NDEBUG
#   define QOR_ASSERT(cond) ((void) 0)
#else
#   define QOR_ASSERT(cond) \
	((cond) ? (void) 0 : Qor_Panic("assertion failed: %s, %s line %d", \
		#cond, __FILE__, __LINE__))
#endif

/*
 * ========================================================================
 * Owned value references.
 * ========================================================================
 */

class ObjRef {
public:
    ObjRef() noexcept : objPtr(nullptr) {}
    explicit ObjRef(Qor_Obj *o) noexcept : objPtr(o) {
	if (o) { QorInlineIncrRefCount(o); }
    }
    ObjRef(const ObjRef &other) noexcept : ObjRef(other.objPtr) {}
    ObjRef(ObjRef &&other) noexcept : objPtr(other.objPtr) {
	other.objPtr = nullptr;
    }
    ObjRef &operator=(ObjRef other) noexcept {
	std::swap(objPtr, other.objPtr);
	return *this;
    }
    ~ObjRef() {
	if (objPtr) { QorInlineDecrRefCount(objPtr); }
    }
    Qor_Obj *get() const noexcept { return objPtr; }
    Qor_Obj *operator->() const noexcept { return objPtr; }
    explicit operator bool() const noexcept { return objPtr != nullptr; }
    /* Hands the reference to the caller. */
    Qor_Obj *release() noexcept {
	Qor_Obj *o = objPtr;
	objPtr = nullptr;
	return o;
    }
private:
    Qor_Obj *objPtr;
};

/*
 * ========================================================================
 * Memory: qorThreadAlloc.cc, qorPreserve.cc
 * ========================================================================
 */

/*
 * The caching allocator proper. Qor_Alloc and friends use it, except in
 * builds with QOR_ALLOC_BYPASS, where they call the host allocator for each
 * block so the sanitizers see every one; these stay usable there.
 */
QOR_INTERNAL void *	QorpAlloc(unsigned int size);
QOR_INTERNAL void *	QorpRealloc(void *ptr, unsigned int size);
QOR_INTERNAL void	QorpFree(void *ptr);
QOR_INTERNAL Qor_Obj *	QorpAllocObj(void);
QOR_INTERNAL void	QorpFreeObj(Qor_Obj *objPtr);

/* One value record (contents undefined) from the calling thread's list. */
QOR_INTERNAL Qor_Obj *	QorThreadAllocObj(void);
QOR_INTERNAL void	QorThreadFreeObj(Qor_Obj *objPtr);

/* The calling thread's cache, kept in a thread-specific key. */
QOR_INTERNAL void *	QorpGetAllocCache(void);
QOR_INTERNAL void	QorpSetAllocCache(void *cachePtr);
QOR_INTERNAL void	QorpFreeAllocCache(void *cachePtr);	/* key destructor */
QOR_INTERNAL void	QorFreeAllocCache(void *cachePtr);

/*
 * Counters of one bucket (0-10) of the calling thread's cache, or of the
 * shared cache; bucket -1 gives the record count in numFree and the bytes
 * in host blocks in totalAssigned.
 */
typedef struct QorAllocStats {
    long numFree;
    long numRemoves;
    long numInserts;
    long numWaits;
    long numLocks;
    long totalAssigned;
} QorAllocStats;
QOR_INTERNAL void	QorGetAllocStats(int shared, int bucket,
			    QorAllocStats *statsPtr);

/*
 * Process exit. The first hands the calling thread's cache to the shared
 * cache; the second also drops the locks and the key once no other thread
 * cache is left. Both may run again; allocation restarts on demand.
 */
QOR_INTERNAL void	QorFinalizeThreadAlloc(void);
QOR_INTERNAL void	QorFinalizeMemorySubsystem(void);
QOR_INTERNAL void	QorFinalizePreserve(void);
QOR_INTERNAL int	QorDumpMemoryInfo(ClientData clientData, int flags);

typedef struct QorHandleStruct *QorHandle;
QOR_INTERNAL QorHandle	QorHandleCreate(void *ptr);
QOR_INTERNAL void	QorHandleFree(QorHandle handle);
QOR_INTERNAL QorHandle	QorHandlePreserve(QorHandle handle);
QOR_INTERNAL void	QorHandleRelease(QorHandle handle);
#define QorHandleGet(handle) (*(void **) (handle))

/*
 * ========================================================================
 * Value records and types: qorObj.cc
 * ========================================================================
 */

QOR_INTERNAL void	QorInitObjSubsystem(void);
QOR_INTERNAL void	QorFinalizeObjects(void);
QOR_INTERNAL void	QorSetDuplicateObj(Qor_Obj *targetPtr, Qor_Obj *srcPtr);

#define QorObjBeingDeleted(objPtr) ((objPtr)->length == -1)

/* The process-wide empty string every empty value points at. */
extern QOR_INTERNAL char qorEmptyString;
#define qorEmptyStringRep (&qorEmptyString)

/* Gives a value a copy of the text as its string form (empty: the shared one). */
#define QorInitStringRep(objPtr, srcBytes, len) \
    do { \
	if ((len) == 0) { \
	    (objPtr)->bytes = qorEmptyStringRep; \
	    (objPtr)->length = 0; \
	} else { \
	    (objPtr)->bytes = (char *) Qor_Alloc((unsigned) (len) + 1); \
	    std::memcpy((objPtr)->bytes, (srcBytes), (size_t) (len)); \
	    (objPtr)->bytes[len] = '\0'; \
	    (objPtr)->length = (int32_t) (len); \
	} \
    } while (0)

/* Releases the internal form, leaving a pure string. */
#define QorFreeIntRep(objPtr) \
    do { \
	if ((objPtr)->typePtr != nullptr) { \
	    if ((objPtr)->typePtr->freeIntRepProc) { \
		(objPtr)->typePtr->freeIntRepProc(objPtr); \
	    } \
	    (objPtr)->typePtr = nullptr; \
	} \
    } while (0)

/* Number kinds reported by QorGetNumberFromObj. */
#define QOR_NUMBER_LONG		1
#define QOR_NUMBER_WIDE		2
#define QOR_NUMBER_BIG		3
#define QOR_NUMBER_DOUBLE	4
#define QOR_NUMBER_NAN		5

QOR_INTERNAL int	QorGetNumberFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    void **clientDataPtr, int *typePtr);
QOR_INTERNAL void	QorSetBignumIntRep(Qor_Obj *objPtr, mp_int *bignumValue);

extern QOR_INTERNAL const Qor_ObjType qorIntType;
extern QOR_INTERNAL const Qor_ObjType qorWideIntType;
extern QOR_INTERNAL const Qor_ObjType qorBignumType;
extern QOR_INTERNAL const Qor_ObjType qorDoubleType;
extern QOR_INTERNAL const Qor_ObjType qorBooleanType;
extern QOR_INTERNAL const Qor_ObjType qorBooleanStringType;
extern QOR_INTERNAL const Qor_ObjType qorCmdNameType;

/* Continuation-line offsets attached to script values. */
typedef struct ContLineLoc {
    int num;
    int loc[1];		/* num offsets, then -1 */
} ContLineLoc;

QOR_INTERNAL ContLineLoc *QorContinuationsEnter(Qor_Obj *objPtr, int num,
			    int *loc);
QOR_INTERNAL void	QorContinuationsEnterDerived(Qor_Obj *objPtr, int start,
			    int *clNext);
QOR_INTERNAL void	QorContinuationsCopy(Qor_Obj *objPtr, Qor_Obj *originObjPtr);
QOR_INTERNAL ContLineLoc *QorContinuationsGet(Qor_Obj *objPtr);

/* Per-thread value of qor_precision: 0 (shortest) or 1..17 digits. */
QOR_INTERNAL int	QorGetPrecision(void);
QOR_INTERNAL void	QorSetPrecision(int precision);

/* Text of ::qor::unsupported::representation for a value (new value). */
QOR_INTERNAL Qor_Obj *	QorObjRepresentation(Qor_Obj *objPtr);

/*
 * Command-name cache. The record is shared between duplicated values by
 * its own count and holds one reference on the command.
 */
struct Command;
struct Namespace;

typedef struct ResolvedCmdName {
    Command *cmdPtr;
    Namespace *refNsPtr;	/* none when the name began with "::" */
    std::size_t refNsId;	/* refNsPtr's serial at resolution */
    int refNsCmdEpoch;		/* refNsPtr's commandEpoch at resolution */
    int cmdEpoch;		/* cmdPtr's epoch at resolution */
    int refCount;
} ResolvedCmdName;

/*
 * What the cache needs from commands and namespaces; the interpreter
 * installs it with QorSetCommandHooks. Without hooks no name resolves.
 */
typedef struct QorCommandHooks {
    /* Qor_FindCommand(interp, name, none, 0). */
    Command *(*findCommand)(Qor_Interp *interp, const char *name);
    void (*preserveCommand)(Command *cmdPtr);
    /* Drops one reference; the command record goes at zero. */
    void (*releaseCommand)(Command *cmdPtr);
    /*
     * The command's current epoch, or -1 when the command is deleted or
     * its namespace is deleted or belongs to another interpreter.
     */
    int (*commandEpoch)(Qor_Interp *interp, Command *cmdPtr);
    /* Namespace of the current variable frame. */
    Namespace *(*currentNamespace)(Qor_Interp *interp);
    std::size_t (*namespaceSerial)(Namespace *nsPtr);
    int (*namespaceCmdEpoch)(Namespace *nsPtr);
} QorCommandHooks;

QOR_INTERNAL void	QorSetCommandHooks(const QorCommandHooks *hooksPtr);
QOR_INTERNAL void	QorSetCmdNameObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    Command *cmdPtr);

/*
 * ========================================================================
 * Number parsing and formatting: qorStrToD.cc
 * ========================================================================
 */

#define QOR_PARSE_DECIMAL_ONLY		1
#define QOR_PARSE_OCTAL_ONLY		2
#define QOR_PARSE_HEXADECIMAL_ONLY	4
#define QOR_PARSE_INTEGER_ONLY		8
#define QOR_PARSE_SCAN_PREFIXES		16
#define QOR_PARSE_NO_WHITESPACE		32
#define QOR_PARSE_BINARY_ONLY		64

/*
 * Scans one number from bytes/numBytes (numBytes < 0: up to the NUL), or
 * from the value's string form when bytes is null. On success the value,
 * if given, gets the number as its internal form.
 */
QOR_INTERNAL int	QorParseNumber(Qor_Interp *interp, Qor_Obj *objPtr,
			    const char *expected, const char *bytes, int numBytes,
			    const char **endPtrPtr, int flags);
QOR_INTERNAL double	QorBignumToDouble(const mp_int *bignum);
QOR_INTERNAL double	QorCeil(const mp_int *bignum);
QOR_INTERNAL double	QorFloor(const mp_int *bignum);
QOR_INTERNAL void	QorInitDoubleConversion(void);
QOR_INTERNAL void	QorFinalizeDoubleConversion(void);

/* Digit generation modes of QorDoubleDigits. */
#define QOR_DD_SHORTEST		0	/* shortest digits that read back */
#define QOR_DD_E_FORMAT		2	/* ndigits significant digits */

/*
 * Digits of a finite non-zero double: returns a newly allocated (Qor_Alloc)
 * NUL-terminated digit string d1 d2 ... dn without trailing zeros; value =
 * 0.d1d2...dn x 10^(*decpt), the sign in *signum (1 when negative).
 */
QOR_INTERNAL char *	QorDoubleDigits(double value, int ndigits, int mode,
			    int *decpt, int *signum, char **endPtr);
/*
 * Writes the canonical string form of a double (precision 0: shortest
 * digits that read back; 1..17: that many significant digits) to dst, which
 * holds QOR_DOUBLE_SPACE bytes. Returns the length without the NUL.
 */
QOR_INTERNAL int	QorFormatDouble(double value, int precision, char *dst);

/*
 * ========================================================================
 * Interpreters and results: qorBasic.cc, qorEval.cc, qorResult.cc
 * ========================================================================
 */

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

/*
 * ========================================================================
 * Results, return options and error information: qorResult.cc,
 * qorCmdAH.cc (catch, error), qorCmdMZ.cc (return, throw, try)
 * ========================================================================
 */

/* The next wrong-args message is an alternative to the current result. */
#define INTERP_ALTERNATE_WRONG_ARGS	0x400
/* ::errorInfo and ::errorCode must be refreshed from the interpreter. */
#define ERR_LEGACY_COPY			0x800

/*
 * Logs the failing command once per level; pc and stackTop are given by
 * compiled code (pc null: the command text is the inner context).
 */
QOR_INTERNAL void	QorLogCommandInfo(Qor_Interp *interp, const char *script,
			    const char *command, int length, const unsigned char *pc,
			    Qor_Obj **stackTop);
QOR_INTERNAL void	QorErrorStackResetIf(Qor_Interp *interp, const char *msg,
			    int length);
/*
 * Merges option words into a new dictionary (*optionsPtr gets one
 * reference) with the code and level they ask for.
 */
QOR_INTERNAL int	QorMergeReturnOptions(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], Qor_Obj **optionsPtr,
			    int *codePtr, int *levelPtr);
/* Installs the options (borrowed) and turns code and level into a code. */
QOR_INTERNAL int	QorProcessReturn(Qor_Interp *interp, int code, int level,
			    Qor_Obj *returnOpts);
/* Returns the dictionary without "-errorstack" (unshared as needed). */
QOR_INTERNAL Qor_Obj *	QorNoErrorStack(Qor_Interp *interp, Qor_Obj *options);
QOR_INTERNAL int	QorGetCompletionCodeFromObj(Qor_Interp *interp,
			    Qor_Obj *value, int *codePtr);

/* Cached table lookups on the looked-up word. */
extern QOR_INTERNAL const Qor_ObjType qorIndexType;

/*
 * Full subcommand name of an "ensembleCommand" value (borrowed), for
 * wrong-args messages; installed by the ensemble module, null until then.
 */
extern QOR_INTERNAL Qor_Obj *(*qorEnsembleSubcommandName)(Qor_Obj *objPtr);

QOR_INTERNAL int	Qor_CatchObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorNRCatchObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_ErrorObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_ReturnObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_ThrowObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_TryObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorNRTryObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

/*
 * ========================================================================
 * Variables: qorVar.cc
 * ========================================================================
 */

/* Variable record flags. */
#define VF_ARRAY	0x1
#define VF_LINK		0x2
#define VF_IN_HASH	0x4
#define VF_DEAD		0x8
#define VF_TRACED_READ	0x10
#define VF_TRACED_WRITE	0x20
#define VF_TRACED_UNSET	0x40
#define VF_NS_DECLARED	0x80
#define VF_ARGUMENT	0x100
#define VF_TEMPORARY	0x200
#define VF_ARGS		0x400
#define VF_TRACED_ARRAY	0x800
#define VF_ELEMENT	0x1000
#define VF_TRACE_ACTIVE	0x2000
#define VF_SEARCHING	0x4000
#define VF_RESOLVED	0x8000
#define VF_ALL_TRACES	0x870
#define VF_ALL_HASH	0x108C

struct VarTable;

struct Var {
    int flags;
    union {
	Qor_Obj *valueObj;	/* scalar value; none: undefined */
	VarTable *arrayTable;	/* VF_ARRAY */
	Var *linkTarget;	/* VF_LINK */
    } value;
};

/* A variable living in a table: record and hash entry are one block. */
struct HashedVar {
    Var var;
    int32_t refCount;
    Qor_HashEntry entry;	/* key: the name value */
};

struct VarTable {
    Qor_HashTable table;
    Namespace *ownerNs;		/* none for arrays and frame locals */
    Interp *interp;		/* for teardown, which may run traces */
    Var *arrayVar;		/* an array's own variable, else none */
};

inline HashedVar *VarHashFromEntry(Qor_HashEntry *hPtr) {
    return reinterpret_cast<HashedVar *>(
	    reinterpret_cast<char *>(hPtr) - offsetof(HashedVar, entry));
}

/*
 * Names of a compiled body's local slots, shared by every frame running
 * it: numVars name values (none for temporaries), each holding a reference.
 */
struct LocalCache {
    int32_t refCount;
    int32_t numVars;
    Qor_Obj *varName0[1];
};

inline Qor_Obj **QorLocalNames(LocalCache *cachePtr) {
    return cachePtr->varName0;
}

/* Trace operation bits: the same values as the record's trace flags. */
#ifndef QOR_VAR_TRACE_WRITE
#   define QOR_VAR_TRACE_WRITE	0x20
#endif
#ifndef QOR_VAR_TRACE_UNSET
#   define QOR_VAR_TRACE_UNSET	0x40
#endif
#ifndef QOR_VAR_TRACE_ARRAY
#   define QOR_VAR_TRACE_ARRAY	0x800
#endif

/*
 * Trace records live in the trace module; iPtr->varTraces maps a Var to
 * the head of its list. One ActiveVarTrace per running walk over a list
 * sits on iPtr->activeVarTraces; unsetting a variable nulls nextTracePtr
 * of the walks on it so they stop cleanly.
 */
struct VarTrace;
struct ActiveVarTrace {
    Var *varPtr;
    ActiveVarTrace *nextPtr;
    VarTrace *nextTracePtr;
};

/*
 * What the variable code needs from the trace module, which installs it
 * with QorSetVarTraceHooks. Without hooks no trace runs.
 */
struct QorVarTraceHooks {
    /* Runs the traces of varPtr and arrayPtr for the operation bits. */
    int (*callTraces)(Interp *iPtr, Var *arrayPtr, Var *varPtr,
	    Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags, int leaveErrMsg,
	    int index);
    /* Frees one variable's detached trace list (deferred release). */
    void (*freeTraceList)(Interp *iPtr, VarTrace *tracePtr);
};

QOR_INTERNAL void	QorSetVarTraceHooks(const QorVarTraceHooks *hooksPtr);
/* The dispatcher: QOR_OK when no hook is installed. */
QOR_INTERNAL int	QorObjCallVarTraces(Interp *iPtr, Var *arrayPtr,
			    Var *varPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int flags, int leaveErrMsg, int index);

/* Tables: a namespace's, a frame's locals, an array's elements. */
QOR_INTERNAL void	QorInitVarHashTable(VarTable *tablePtr,
			    Namespace *nsPtr);
QOR_INTERNAL void	QorInitVarTable(VarTable *tablePtr, Namespace *nsPtr);
/* Unsets every variable (traces run), then frees the entries. */
QOR_INTERNAL void	QorDeleteVarTable(VarTable *tablePtr);
QOR_INTERNAL Var *	QorVarTableFind(VarTable *tablePtr, Qor_Obj *keyPtr);
QOR_INTERNAL Var *	QorVarHashCreateVar(VarTable *tablePtr,
			    const char *name, int *isNewPtr);
QOR_INTERNAL void	QorDeleteNamespaceVars(Namespace *nsPtr);
QOR_INTERNAL void	QorDeleteVars(Interp *iPtr, VarTable *tablePtr);
QOR_INTERNAL void	QorDeleteCompiledLocalVars(Interp *iPtr,
			    CallFrame *framePtr);

/* Lookup; the create flags make missing variables (and arrays). */
QOR_INTERNAL Var *	QorObjLookupVarEx(Qor_Interp *interp,
			    Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags,
			    const char *msg, int createPart1, int createPart2,
			    Var **arrayPtrPtr);
QOR_INTERNAL Var *	QorObjLookupVar(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    const char *part2, int flags, const char *msg,
			    int createPart1, int createPart2, Var **arrayPtrPtr);
QOR_INTERNAL Var *	QorLookupVar(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags, const char *msg,
			    int createPart1, int createPart2, Var **arrayPtrPtr);
QOR_INTERNAL Var *	QorLookupSimpleVar(Qor_Interp *interp,
			    Qor_Obj *varNamePtr, int flags, int create,
			    const char **errMsgPtr, int *indexPtr);
QOR_INTERNAL Var *	QorLookupArrayElement(Qor_Interp *interp,
			    Qor_Obj *arrayNamePtr, Qor_Obj *elNamePtr,
			    int flags, const char *msg, int createArray,
			    int createElem, Var *arrayPtr, int index);

/* Operations on a found variable; index names it when part1 is none. */
QOR_INTERNAL Qor_Obj *	QorPtrGetVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int flags, int index);
QOR_INTERNAL Qor_Obj *	QorPtrSetVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    Qor_Obj *newValuePtr, int flags, int index);
QOR_INTERNAL Qor_Obj *	QorPtrIncrObjVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    Qor_Obj *incrPtr, int flags, int index);
QOR_INTERNAL int	QorPtrUnsetVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int flags, int index);
QOR_INTERNAL Qor_Obj *	QorIncrObjVar2(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, Qor_Obj *incrPtr, int flags);
QOR_INTERNAL int	QorObjUnsetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, int flags);

/* Links. */
QOR_INTERNAL int	QorPtrObjMakeUpvar(Qor_Interp *interp, Var *otherPtr,
			    Qor_Obj *myNamePtr, int myFlags, int index);
QOR_INTERNAL int	QorPtrMakeUpvar(Qor_Interp *interp, Var *otherPtr,
			    const char *myName, int myFlags, int index);

QOR_INTERNAL int	QorArraySet(Qor_Interp *interp, Qor_Obj *arrayNameObj,
			    Qor_Obj *arrayElemObj);

/* "can't %s \"%s%s%s%s\": %s" as the result. */
QOR_INTERNAL void	QorObjVarErrMsg(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, const char *operation,
			    const char *reason, int index);
QOR_INTERNAL void	QorVarErrMsg(Qor_Interp *interp, const char *part1,
			    const char *part2, const char *operation,
			    const char *reason);

extern QOR_INTERNAL const Qor_ObjType qorLocalVarNameType;
extern QOR_INTERNAL const Qor_ObjType qorParsedVarNameType;
extern QOR_INTERNAL const Qor_ObjType qorArraySearchType;

/* Commands. */
QOR_INTERNAL int	Qor_SetObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_AppendObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_LappendObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_UnsetObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_UpvarObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_GlobalObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_VariableObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
/* The array command, until ensembles exist: dispatches its subcommands. */
QOR_INTERNAL int	Qor_ArrayObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL Qor_Command QorInitArrayCmd(Qor_Interp *interp);

/*
 * ========================================================================
 * Namespaces and ensembles: qorNamesp.cc, qorEnsemble.cc
 * ========================================================================
 */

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
 * tail. Namespace paths, imports and resolvers come later.
 */
QOR_INTERNAL int	QorGetNamespaceForQualName(Qor_Interp *interp,
			    const char *qualName, Namespace *cxtNsPtr, int flags,
			    Namespace **nsPtrPtr, Namespace **altNsPtrPtr,
			    Namespace **actualCxtPtrPtr,
			    const char **simpleNamePtr);
QOR_INTERNAL void	QorInstallCommandHooks(void);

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
/*
 * Placeholder rows (`namespace`, `dict`) of the built-in table until
 * interpreter creation calls QorInitEnsembles: the first call of either
 * builds the ensembles and re-dispatches its words.
 */
QOR_INTERNAL int	QorNamespaceBootstrapObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorNRNamespaceBootstrapCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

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
QOR_INTERNAL int	QorNsWrongArgs(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], const char *message);

/*
 * ========================================================================
 * Call frames: qorProc.cc
 * ========================================================================
 */

#define CF_PROC		0x1
#define CF_LAMBDA	0x2
#define CF_METHOD	0x4
#define CF_DEFINE	0x8

struct Proc;
struct LocalCache;

struct CallFrame {
    Namespace *ns;
    int frameFlags;		/* CF_* */
    int wordCount;
    Qor_Obj *const *words;
    CallFrame *caller;
    CallFrame *callerVar;
    int level;
    Proc *proc;
    VarTable *localTable;	/* locals not known at compile time */
    int numCompiledLocals;
    Var *compiledLocals;
    ClientData extraData;	/* owner data */
    LocalCache *localCache;
    Qor_Obj *tailcall;
};

static_assert(sizeof(CallFrame) == sizeof(Qor_CallFrame),
	"the public frame storage must fit a call frame");

inline CallFrame *AsFrame(Qor_CallFrame *framePtr) {
    return reinterpret_cast<CallFrame *>(framePtr);
}

/*
 * ========================================================================
 * Execution environment: qorExecute.cc
 * ========================================================================
 */

struct CoroutineData;

/* One chunk of the interpreter stack; allocations inside are LIFO. */
struct ExecStack {
    ExecStack *prevPtr;
    ExecStack *nextPtr;
    Qor_Obj **markerPtr;	/* marker word of the newest allocation */
    Qor_Obj **endPtr;		/* last usable word */
    Qor_Obj **tosPtr;		/* last used word */
    Qor_Obj *stackWords[1];
};

struct ExecEnv {
    ExecStack *execStackPtr;
    Qor_Obj *constants[2];	/* shared 0 and 1 */
    Interp *interp;
    NRE_callback *callbackPtr;	/* NRE stack top */
    CoroutineData *corPtr;
    int rewind;			/* a coroutine is being torn down */
};

QOR_INTERNAL ExecEnv *	QorCreateExecEnv(Qor_Interp *interp, int size);
QOR_INTERNAL void	QorDeleteExecEnv(ExecEnv *eePtr);
/* LIFO blocks from the interpreter stack (the heap without one). */
QOR_INTERNAL void *	QorStackAlloc(Qor_Interp *interp, int numBytes);
QOR_INTERNAL void	QorStackFree(Qor_Interp *interp, void *freePtr);
QOR_INTERNAL void *	QorStackRealloc(Qor_Interp *interp, void *ptr,
			    int numBytes);

/*
 * ========================================================================
 * Glob matching: qorMatch.cc
 * ========================================================================
 */

QOR_INTERNAL int	QorUniCharMatch(const Qor_UniChar *string, int strLen,
			    const Qor_UniChar *pattern, int ptnLen, int nocase);
QOR_INTERNAL int	QorByteArrayMatch(const unsigned char *string, int strLen,
			    const unsigned char *pattern, int ptnLen, int flags);

/*
 * ========================================================================
 * Hash tables: qorHash.cc
 * ========================================================================
 */

extern QOR_INTERNAL const Qor_HashKeyType qorStringHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorOneWordHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorArrayHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorObjHashKeyType;

/* The string hash of the tables: h = h * 9 + byte over length bytes. */
inline unsigned int QorHashString(const char *bytes, size_t length) {
    unsigned int h = 0;
    for (size_t i = 0; i < length; i++) {
	h += (h << 3) + (unsigned char) bytes[i];
    }
    return h;
}

/*
 * ========================================================================
 * Lists: qorListObj.cc, qorUtil.cc
 *
 * A list value's internal form is a List record in firstPtr
 * (internalRep.twoPtrValue.ptr1). Records are shared copy-on-write between
 * duplicated values; the record's refCount counts those values.
 * ========================================================================
 */

struct List {
    int32_t refCount;		/* list values using this record */
    int32_t maxElemCount;	/* slots allocated */
    int32_t elemCount;		/* slots in use */
    int32_t canonicalFlag;	/* string form, if any, generated from here */
    Qor_Obj *elements[1];	/* maxElemCount slots, one reference each */
};

/* Largest element count of a record. */
#define LIST_MAX 1073741819

#define QorListRepPtr(objPtr) \
    (static_cast<List *>((objPtr)->internalRep.twoPtrValue.ptr1))

/* Element quoting: scanner results (QOR_DONT_USE_BRACES and
 * QOR_DONT_QUOTE_HASH are the input flags, in qor.h). */
#define CONVERT_NONE	0
#define CONVERT_BRACE	2
#define CONVERT_ESCAPE	4
#define CONVERT_MASK	(CONVERT_BRACE | CONVERT_ESCAPE)
#define CONVERT_ANY	16

extern QOR_INTERNAL const Qor_ObjType qorListType;

QOR_INTERNAL Qor_Obj *	QorListObjCopy(Qor_Interp *interp, Qor_Obj *listPtr);
QOR_INTERNAL int	QorListObjSetElement(Qor_Interp *interp,
			    Qor_Obj *listPtr, int index, Qor_Obj *valuePtr);
QOR_INTERNAL Qor_Obj *	QorLindexList(Qor_Interp *interp, Qor_Obj *listPtr,
			    Qor_Obj *argPtr);
QOR_INTERNAL Qor_Obj *	QorLindexFlat(Qor_Interp *interp, Qor_Obj *listPtr,
			    int indexCount, Qor_Obj *const indexArray[]);
QOR_INTERNAL Qor_Obj *	QorLsetList(Qor_Interp *interp, Qor_Obj *listPtr,
			    Qor_Obj *indexArgPtr, Qor_Obj *valuePtr);
QOR_INTERNAL Qor_Obj *	QorLsetFlat(Qor_Interp *interp, Qor_Obj *listPtr,
			    int indexCount, Qor_Obj *const indexArray[],
			    Qor_Obj *valuePtr);
QOR_INTERNAL void	QorListLines(Qor_Obj *listObj, int line, int n,
			    int *lines, Qor_Obj *const *elems);

QOR_INTERNAL int	QorFindElement(Qor_Interp *interp, const char *list,
			    int listLength, const char **elementPtr,
			    const char **nextPtr, int *sizePtr, int *literalPtr);
QOR_INTERNAL int	QorCopyAndCollapse(int count, const char *src, char *dst);
QOR_INTERNAL int	QorMaxListLength(const char *bytes, int numBytes,
			    const char **endPtr);
QOR_INTERNAL int	QorScanElement(const char *src, int length, int *flagPtr);
QOR_INTERNAL int	QorConvertElement(const char *src, int length, char *dst,
			    int flags);
QOR_INTERNAL int	QorNeedSpace(const char *start, const char *end);
QOR_INTERNAL int	QorTrimLeft(const char *bytes, int numBytes,
			    const char *trim, int numTrim);
QOR_INTERNAL int	QorTrimRight(const char *bytes, int numBytes,
			    const char *trim, int numTrim);

/*
 * ========================================================================
 * Dictionaries: qorDictObj.cc, qorDictCmd.cc
 *
 * A dict value's internal form is a Dict record in
 * internalRep.twoPtrValue.ptr1. Records are never shared between values;
 * refCount counts the owning value plus unfinished iterations.
 * ========================================================================
 */

/* A table entry threaded on the insertion-order chain. */
struct ChainEntry {
    Qor_HashEntry entry;	/* key word: the key value; client: the value */
    ChainEntry *prevPtr;
    ChainEntry *nextPtr;
};

struct Dict {
    Qor_HashTable table;
    ChainEntry *entryChainHead;
    ChainEntry *entryChainTail;
    int32_t epoch;		/* bumped on every change; never negative */
    int32_t refCount;
    Qor_Obj *chain;		/* during a nested update: the parent value */
};

#define QorDictRepPtr(objPtr) \
    (static_cast<Dict *>((objPtr)->internalRep.twoPtrValue.ptr1))

extern QOR_INTERNAL const Qor_ObjType qorDictType;

/* Flags of QorTraceDictPath. */
#define DICT_PATH_READ		0
#define DICT_PATH_UPDATE	1
#define DICT_PATH_EXISTS	2
#define DICT_PATH_CREATE	5

/* QorTraceDictPath's answer for a missing key under DICT_PATH_EXISTS. */
#define DICT_PATH_NOT_EXIST	(reinterpret_cast<Qor_Obj *>(std::uintptr_t{1}))

QOR_INTERNAL Qor_Obj *	QorTraceDictPath(Qor_Interp *interp, Qor_Obj *dictPtr,
			    int keyc, Qor_Obj *const keyv[], int flags);
/* Ends a nested update: discards string forms along the parent links. */
QOR_INTERNAL void	QorInvalidateDictChain(Qor_Obj *dictObj);
/* A copy with the same entries but no string form (new value). */
QOR_INTERNAL Qor_Obj *	QorDictDupNoString(Qor_Obj *dictPtr);

/*
 * The two halves of dict with, shared with the bytecode engine. The first
 * sets a variable per entry of the dictionary at the path and returns the
 * keys as a new list (none on error); the second folds the variables back
 * into the dictionary variable.
 */
QOR_INTERNAL Qor_Obj *	QorDictWithInit(Qor_Interp *interp, Qor_Obj *dictPtr,
			    int pathc, Qor_Obj *const pathv[]);
QOR_INTERNAL int	QorDictWithFinish(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int index, int pathc, Qor_Obj *const pathv[],
			    Qor_Obj *keysPtr);
/* Creates the dict ensemble. */
QOR_INTERNAL void	QorInitDictCmd(Qor_Interp *interp);

/* The subcommands; those that run a body also have an NR form. */
#define QOR_DICT_CMD(name) \
    QOR_INTERNAL int name(ClientData clientData, Qor_Interp *interp, \
	    int objc, Qor_Obj *const objv[])
QOR_DICT_CMD(Qor_DictAppendObjCmd);
QOR_DICT_CMD(Qor_DictCreateObjCmd);
QOR_DICT_CMD(Qor_DictExistsObjCmd);
QOR_DICT_CMD(Qor_DictFilterObjCmd);
QOR_DICT_CMD(Qor_DictForObjCmd);
QOR_DICT_CMD(Qor_DictGetObjCmd);
QOR_DICT_CMD(Qor_DictIncrObjCmd);
QOR_DICT_CMD(Qor_DictInfoObjCmd);
QOR_DICT_CMD(Qor_DictKeysObjCmd);
QOR_DICT_CMD(Qor_DictLappendObjCmd);
QOR_DICT_CMD(Qor_DictMapObjCmd);
QOR_DICT_CMD(Qor_DictMergeObjCmd);
QOR_DICT_CMD(Qor_DictRemoveObjCmd);
QOR_DICT_CMD(Qor_DictReplaceObjCmd);
QOR_DICT_CMD(Qor_DictSetObjCmd);
QOR_DICT_CMD(Qor_DictSizeObjCmd);
QOR_DICT_CMD(Qor_DictUnsetObjCmd);
QOR_DICT_CMD(Qor_DictUpdateObjCmd);
QOR_DICT_CMD(Qor_DictValuesObjCmd);
QOR_DICT_CMD(Qor_DictWithObjCmd);
QOR_DICT_CMD(QorNRDictForObjCmd);
QOR_DICT_CMD(QorNRDictMapObjCmd);
QOR_DICT_CMD(QorNRDictUpdateObjCmd);
QOR_DICT_CMD(QorNRDictWithObjCmd);
#undef QOR_DICT_CMD

/*
 * ========================================================================
 * Script parser: qorParse.cc
 * ========================================================================
 */

/* Character classes of the parser, one byte of bit flags per byte value. */
#define TYPE_NORMAL		0
#define TYPE_SPACE		0x1
#define TYPE_COMMAND_END	0x2
#define TYPE_SUBS		0x4
#define TYPE_QUOTE		0x8
#define TYPE_CLOSE_PAREN	0x10
#define TYPE_CLOSE_BRACK	0x20
#define TYPE_BRACE		0x40

extern QOR_INTERNAL const unsigned char qorCharTypeTable[256];
#define QOR_CHAR_TYPE(c) (qorCharTypeTable[(unsigned char) (c)])

/* Space for one character in the internal UTF-8 form. */
#ifndef QOR_UTF_MAX
#   define QOR_UTF_MAX 3
#endif

/* True for TYPE_SPACE bytes and newline. */
QOR_INTERNAL int	QorIsSpaceProc(int byte);

/*
 * Substitutes the backslash sequence at src (src[0] is the backslash),
 * reading at most numBytes bytes; writes the character's UTF-8 form to dst
 * (or a scratch buffer when dst is null) and returns its length (1..3).
 * *readPtr, when given, receives the source bytes consumed.
 */
QOR_INTERNAL int	QorParseBackslash(const char *src, int numBytes,
			    int *readPtr, char *dst);
/* Hex digits at src (at most numBytes, at most 8); value in *resultPtr. */
QOR_INTERNAL int	QorParseHex(const char *src, int numBytes, int *resultPtr);
/* Bytes of whitespace and newlines at src; a backslash stops the count. */
QOR_INTERNAL int	QorParseAllWhiteSpace(const char *src, int numBytes);
/*
 * Whitespace and backslash-newline pairs at src: returns the bytes
 * consumed, sets *incompletePtr when a pair ends the text, and stores the
 * class of the stopping byte (TYPE_SUBS at the end of the text).
 */
QOR_INTERNAL int	QorParseWhiteSpace(const char *src, int numBytes,
			    int *incompletePtr, char *typePtr);
QOR_INTERNAL void	QorParseInit(Qor_Interp *interp, const char *start,
			    int numBytes, Qor_Parse *parsePtr);
/*
 * Scans tokens at src until a byte of a class in mask (or the end), with
 * the QOR_SUBST_* flags; appends them to parsePtr and sets its term. On
 * error the tokens are kept (the caller frees them).
 */
QOR_INTERNAL int	QorParseTokens(const char *src, int numBytes, int mask,
			    int flags, Qor_Parse *parsePtr);
/* Makes room for count more tokens (the expression parser emits its own). */
QOR_INTERNAL void	QorGrowParseTokenArray(Qor_Parse *parsePtr, int count);
QOR_INTERNAL int	QorObjCommandComplete(Qor_Obj *objPtr);
QOR_INTERNAL int	QorIsLocalScalar(const char *name, int length);
/*
 * The error-tolerant parse behind substitution: the whole text as one
 * token list. On a syntax error it returns QOR_ERROR with the tokens of
 * the text before the error (and the complete commands of an unclosed
 * bracket); *savedErrorPtr then holds a reference to the error message
 * (null without an interpreter), which the caller reports after
 * substituting the tokens and releases.
 */
QOR_INTERNAL int	QorSubstParse(Qor_Interp *interp, const char *text,
			    int numBytes, int flags, Qor_Parse *parsePtr,
			    Qor_Obj **savedErrorPtr);

/*
 * ========================================================================
 * Strings, UTF-8 and dynamic strings: qorUtf.cc, qorUniData.cc,
 * qorStringObj.cc, qorDString.cc
 * ========================================================================
 */

/* Largest character count of a "string" value's character array. */
#define QOR_STRING_MAXCHARS 2147483637

extern QOR_INTERNAL const Qor_ObjType qorStringType;
extern QOR_INTERNAL const Qor_ObjType qorEndOffsetType;

/*
 * Internal form of "string" (internalRep.twoPtrValue.ptr1). The record for
 * capacity n holds n + 1 characters.
 */
struct String {
    int32_t numChars;		/* -1 when not yet counted */
    int32_t allocated;		/* bytes usable in objPtr->bytes (excluding
				 * the NUL); 0 when not managed here */
    int32_t maxChars;		/* capacity of unicode, 0 when none */
    int32_t hasUnicode;		/* unicode holds the current characters */
    Qor_UniChar unicode[1];	/* NUL-terminated */
};

#define QorStringRepPtr(objPtr) \
    (static_cast<String *>((objPtr)->internalRep.twoPtrValue.ptr1))

/* Decodes one character; ASCII bytes are handled inline. */
inline int QorUtfToUniChar(const char *src, Qor_UniChar *chPtr) {
    if ((unsigned char) *src < 0xC0) {
	*chPtr = (unsigned char) *src;
	return 1;
    }
    return Qor_UtfToUniChar(src, chPtr);
}

QOR_INTERNAL int	QorUtfCasecmp(const char *cs, const char *ct);
QOR_INTERNAL int	QorpUtfNcmp2(const char *cs, const char *ct,
			    unsigned long numBytes);

/*
 * Character data: general category and simple case offsets for
 * U+0000..U+FFFF. A page of 32 entries is picked by the high 11 bits.
 */
enum QorUniCategory : uint8_t {
    QOR_UNI_CN = 0, QOR_UNI_LU, QOR_UNI_LL, QOR_UNI_LT, QOR_UNI_LM,
    QOR_UNI_LO, QOR_UNI_MN, QOR_UNI_MC, QOR_UNI_ME, QOR_UNI_ND, QOR_UNI_NL,
    QOR_UNI_NO, QOR_UNI_PC, QOR_UNI_PD, QOR_UNI_PS, QOR_UNI_PE, QOR_UNI_PI,
    QOR_UNI_PF, QOR_UNI_PO, QOR_UNI_SM, QOR_UNI_SC, QOR_UNI_SK, QOR_UNI_SO,
    QOR_UNI_ZS, QOR_UNI_ZL, QOR_UNI_ZP, QOR_UNI_CC, QOR_UNI_CF, QOR_UNI_CS,
    QOR_UNI_CO, QOR_UNI_NUM_CATEGORIES
};

struct QorUniInfo {
    int32_t upperDelta;		/* added to the code for the mapping */
    int32_t lowerDelta;
    int32_t titleDelta;
    uint8_t category;		/* QorUniCategory */
};

#define QOR_UNI_PAGE_BITS 5
extern QOR_INTERNAL const uint16_t qorUniPageMap[0x10000 >> QOR_UNI_PAGE_BITS];
extern QOR_INTERNAL const uint16_t qorUniGroupMap[];
extern QOR_INTERNAL const QorUniInfo qorUniGroups[];

inline const QorUniInfo &QorUniCharInfo(int ch) {
    unsigned c = (unsigned) ch & 0xFFFF;
    return qorUniGroups[qorUniGroupMap[
	    ((unsigned) qorUniPageMap[c >> QOR_UNI_PAGE_BITS]
		    << QOR_UNI_PAGE_BITS)
	    | (c & ((1u << QOR_UNI_PAGE_BITS) - 1))]];
}

/*
 * Position syntax of commands: integer, end?[+-]integer?,
 * integer[+-]integer.
 */
QOR_INTERNAL int	QorGetIntForIndex(Qor_Interp *interp, Qor_Obj *objPtr,
			    int endValue, int *indexPtr);
QOR_INTERNAL int	QorCheckBadOctal(Qor_Interp *interp, const char *value);

/* Hands a heap buffer to the value without copying; leaves dsPtr empty. */
QOR_INTERNAL Qor_Obj *	QorDStringToObj(Qor_DString *dsPtr);
QOR_INTERNAL char *	QorDStringAppendObj(Qor_DString *dsPtr, Qor_Obj *objPtr);
QOR_INTERNAL char *	QorDStringAppendDString(Qor_DString *dsPtr,
			    Qor_DString *toAppendPtr);

/*
 * ========================================================================
 * Encodings: qorEncoding.cc
 * ========================================================================
 */

QOR_INTERNAL void	QorInitEncodingSubsystem(void);
QOR_INTERNAL void	QorFinalizeEncodingSubsystem(void);
/* The library directories: the calling thread's copy (borrowed). */
QOR_INTERNAL Qor_Obj *	QorGetLibraryPath(void);
/* Ignored when the value is not a list. */
QOR_INTERNAL void	QorSetLibraryPath(Qor_Obj *path);
QOR_INTERNAL int	Qor_EncodingObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

/*
 * ========================================================================
 * Thread primitives and asynchronous handlers: qorThread.cc, qorAsync.cc,
 * qorUnixThrd.cc
 * ========================================================================
 */

/* The calling thread's pointer for a key (null when never stored). */
QOR_INTERNAL void *	QorThreadDataKeyGet(Qor_ThreadDataKey *keyPtr);
QOR_INTERNAL void	QorThreadStorageKeySet(Qor_ThreadDataKey *keyPtr,
			    void *data);
/* Frees the calling thread's data blocks and its table. */
QOR_INTERNAL void	QorFinalizeThreadData(void);
/* Process end: keys, the table key, every remembered mutex and condition. */
QOR_INTERNAL void	QorFinalizeSynchronization(void);
/* Thread end: the calling thread's async mutex and handlers. */
QOR_INTERNAL void	QorFinalizeAsync(void);
/* Starts the thread-storage machinery; safe to call more than once. */
QOR_INTERNAL void	QorInitThreadStorage(void);
/* Entries in the calling thread's data table (0 without one). */
QOR_INTERNAL int	QorThreadDataTableSize(void);
/*
 * The calling thread's "a handler is marked" flag, for hot loops that
 * poll it; read with __atomic_load_n. Valid until the thread finalises.
 */
QOR_INTERNAL int *	QorGetAsyncReadyPtr(void);

/* Host layer. */
QOR_INTERNAL int	QorpThreadCreate(Qor_ThreadId *idPtr,
			    void *(*startProc)(void *), ClientData clientData,
			    int stackSize, int flags);
QOR_INTERNAL QOR_NORETURN void QorpThreadExit(int status);
/* The process-wide master lock and the library's initialisation lock. */
QOR_INTERNAL void	QorpMasterLock(void);
QOR_INTERNAL void	QorpMasterUnlock(void);
QOR_INTERNAL void	QorpInitLock(void);
QOR_INTERNAL void	QorpInitUnlock(void);
QOR_INTERNAL void	QorpFinalizeInitLock(void);
/* Raw platform objects behind Qor_Mutex and Qor_Condition. */
QOR_INTERNAL void *	QorpMutexCreate(void);
QOR_INTERNAL void	QorpMutexDestroy(void *m);
QOR_INTERNAL void	QorpMutexLock(void *m);
QOR_INTERNAL void	QorpMutexUnlock(void *m);
QOR_INTERNAL void *	QorpCondCreate(void);
QOR_INTERNAL void	QorpCondDestroy(void *c);
/* Waits at most timePtr (null: no limit) on the monotonic clock. */
QOR_INTERNAL void	QorpCondWait(void *c, void *m, const Qor_Time *timePtr);
QOR_INTERNAL void	QorpCondBroadcast(void *c);
/* The one platform key holding each thread's data table. */
QOR_INTERNAL void	QorpThreadStorageInit(void (*destructor)(void *));
QOR_INTERNAL void *	QorpThreadStorageGet(void);
QOR_INTERNAL void	QorpThreadStorageSet(void *tablePtr);
QOR_INTERNAL void	QorpThreadStorageDelete(void);

/*
 * ========================================================================
 * Notifier and event queue: qorNotify.cc, qorUnixNotfy.cc
 * ========================================================================
 */

/* Every thread that uses the library; a second call is a no-op. */
QOR_INTERNAL void	QorInitNotifier(void);
QOR_INTERNAL void	QorFinalizeNotifier(void);
/* The replaceable notifier procedures (all null: built-in ones). */
extern QOR_INTERNAL Qor_NotifierProcs qorNotifierHooks;
/* Whether the built-in notifier watches descriptors for this thread. */
QOR_INTERNAL int	QorpNotifierHasFileHandlers(ClientData platformData);
/* Whether a thread other than the caller and the notifier thread exists. */
QOR_INTERNAL int	QorpOtherThreadsExist(void);

/*
 * ========================================================================
 * Timers, idle callbacks, background errors and exit: qorTimer.cc,
 * qorEvent.cc
 * ========================================================================
 */

/* Passes a relative time through the installed scaling procedure. */
QOR_INTERNAL void	QorScaleTime(Qor_Time *timePtr);
QOR_INTERNAL Qor_TimerToken QorCreateAbsoluteTimerHandler(
			    const Qor_Time *timePtr, Qor_TimerProc *proc,
			    ClientData clientData);
/* Runs one pass of idle callbacks; 1 if any were pending. */
QOR_INTERNAL int	QorServiceIdle(void);

QOR_INTERNAL void	QorSetBgErrorHandler(Qor_Interp *interp,
			    Qor_Obj *cmdPrefix);
QOR_INTERNAL Qor_Obj *	QorGetBgErrorHandler(Qor_Interp *interp);
QOR_INTERNAL int	QorDefaultBgErrorHandlerObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

QOR_INTERNAL void	QorCreateLateExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
QOR_INTERNAL void	QorDeleteLateExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
QOR_INTERNAL int	QorInExit(void);
QOR_INTERNAL int	QorInThreadExit(void);
/* Process-wide start-up once, then this thread's notifier. */
QOR_INTERNAL void	QorInitSubsystems(void);

QOR_INTERNAL int	Qor_AfterObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_VwaitObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_UpdateObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_ExitObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

#endif /* QOR_INT_H */
