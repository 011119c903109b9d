/*
 * qorCompile.h --
 *
 *	Records of the bytecode compiler and engine: the instruction table,
 *	bytecode units, compile environments, exception ranges, aux data, the
 *	literal table, compiled locals and procedures, and the emission API the
 *	command and expression compilers build on. C++ only.
 */

#ifndef QOR_COMPILE_H
#define QOR_COMPILE_H

#include "qorInt.h"

#include <climits>

/*
 * ========================================================================
 * Instruction set (rows in qorInstructions.def).
 * ========================================================================
 */

/* Operand kinds. */
enum QorOperandKind : unsigned char {
    OPK_NONE = 0,
    OPK_INT1 = 1,	/* signed byte */
    OPK_INT4 = 2,	/* signed 32-bit */
    OPK_UINT1 = 3,	/* unsigned byte */
    OPK_UINT4 = 4,	/* unsigned 32-bit */
    OPK_IDX4 = 5,	/* encoded index, see QOR_INDEX_* */
    OPK_LVT1 = 6,	/* compiled-local slot, 1 byte */
    OPK_LVT4 = 7,	/* compiled-local slot, 4 bytes */
    OPK_AUX4 = 8	/* aux-data index */
};

/* The stack-effect marker "pops op1 values, pushes one". */
#define QOR_STK_VAR INT_MIN

enum QorOpcode : unsigned char {
#define QOR_INST(id, name, bytes, effect, nops, k1, k2) id,
#include "qorInstructions.def"
#undef QOR_INST
    QOR_LAST_INST_OPCODE_PLUS1
};
#define QOR_LAST_INST_OPCODE (QOR_LAST_INST_OPCODE_PLUS1 - 1)
static_assert(QOR_LAST_INST_OPCODE == 165, "instruction table out of step");

struct InstructionDesc {
    const char *name;		/* null in the final row */
    int numBytes;
    int stackEffect;		/* or QOR_STK_VAR */
    int numOperands;
    QorOperandKind opTypes[2];
};

/* One row per opcode, then an empty row. */
QOR_INTERNAL const InstructionDesc *QorGetInstructionTable(void);
extern QOR_INTERNAL const InstructionDesc qorInstructionTable[];

/* Encoded indices (OPK_IDX4): n >= 0 is n; -1 before the first; -2-k end-k. */
#define QOR_INDEX_END		(-2)
#define QOR_INDEX_BEFORE	(-1)

/* Big-endian operand access. */
inline int QorGetInt1AtPtr(const unsigned char *p) {
    return (int) (signed char) *p;
}
inline unsigned QorGetUInt1AtPtr(const unsigned char *p) {
    return *p;
}
inline int QorGetInt4AtPtr(const unsigned char *p) {
    return (int) (int32_t) (((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16)
	    | ((uint32_t) p[2] << 8) | (uint32_t) p[3]);
}
inline unsigned QorGetUInt4AtPtr(const unsigned char *p) {
    return ((unsigned) p[0] << 24) | ((unsigned) p[1] << 16)
	    | ((unsigned) p[2] << 8) | (unsigned) p[3];
}
inline void QorStoreInt1AtPtr(int v, unsigned char *p) {
    *p = (unsigned char) v;
}
inline void QorStoreInt4AtPtr(int v, unsigned char *p) {
    uint32_t u = (uint32_t) v;
    p[0] = (unsigned char) (u >> 24);
    p[1] = (unsigned char) (u >> 16);
    p[2] = (unsigned char) (u >> 8);
    p[3] = (unsigned char) u;
}

/*
 * ========================================================================
 * Procedures and their compiled locals (the proc module runs them; the
 * compiler fills in the locals).
 * ========================================================================
 */

/* What a compile-time variable resolver returns for a local name. */
struct ResolvedVarInfo;
typedef Qor_Var (QorResolveRuntimeVarProc)(Qor_Interp *interp,
	ResolvedVarInfo *vinfoPtr);
typedef void (QorResolveVarDeleteProc)(ResolvedVarInfo *vinfoPtr);
struct ResolvedVarInfo {
    QorResolveRuntimeVarProc *fetchProc;
    QorResolveVarDeleteProc *deleteProc;	/* none: freed plainly */
};

struct CompiledLocal {
    CompiledLocal *nextPtr;
    int nameLength;
    int frameIndex;		/* slot */
    int flags;			/* VF_ARGUMENT, VF_TEMPORARY, VF_ARGS, VF_RESOLVED */
    Qor_Obj *defValuePtr;	/* parameter default (one reference), or none */
    ResolvedVarInfo *resolveInfo;
    char name[1];		/* nameLength bytes + NUL, stored inline */
};

struct Proc {
    Interp *iPtr;
    int refCount;
    Command *cmdPtr;		/* or a temporary record for lambdas */
    Qor_Obj *bodyPtr;		/* holds a reference; internal form bytecode */
    int numArgs;
    int numCompiledLocals;	/* slots, parameters first */
    CompiledLocal *firstLocalPtr;
    CompiledLocal *lastLocalPtr;
};

/*
 * ========================================================================
 * Bytecode units: qorCompile.cc
 * ========================================================================
 */

#define LOOP_EXCEPTION_RANGE	0
#define CATCH_EXCEPTION_RANGE	1
/* Shorter names the command compilers use. */
#define LOOP_RANGE		LOOP_EXCEPTION_RANGE
#define CATCH_RANGE		CATCH_EXCEPTION_RANGE

struct ExceptionRange {
    int32_t type;
    int32_t nestingLevel;
    int32_t codeOffset;
    int32_t numCodeBytes;
    int32_t breakOffset;
    int32_t continueOffset;	/* -1: the loop has no continue target */
    int32_t catchOffset;
};

/* Compile-time companion of each range; never stored in a unit. */
struct ExceptionAux {
    int supportsContinue;
    int stackDepth;		/* depth at the start of the range */
    int expandDepth;		/* open expansions at the start */
    int expandTargetDepth;	/* -1 until set */
    int numBreakTargets;
    int *breakTargets;		/* code offsets of break placeholders */
    int allocBreakTargets;
    int numContinueTargets;
    int *continueTargets;
    int allocContinueTargets;
};

typedef ClientData (AuxDataDupProc)(ClientData clientData);
typedef void (AuxDataFreeProc)(ClientData clientData);
struct ByteCode;
typedef void (AuxDataPrintProc)(ClientData clientData, Qor_Obj *appendObj,
	ByteCode *codePtr, unsigned pcOffset);

struct AuxDataType {
    const char *name;
    AuxDataDupProc *dupProc;
    AuxDataFreeProc *freeProc;
    AuxDataPrintProc *printProc;
    AuxDataPrintProc *disassembleProc;	/* optional extra form */
};

struct AuxData {
    const AuxDataType *type;
    ClientData clientData;
};

/* ForeachInfo: per value list, its loop variables. */
struct ForeachVarList {
    int numVars;
    int varIndexes[1];
};
struct ForeachInfo {
    int numLists;
    int firstValueTemp;		/* slot of the first list temporary */
    int loopCtTemp;		/* slot of the loop counter */
    ForeachVarList *varLists[1];
};

struct DictUpdateInfo {
    int length;
    int varIndices[1];
};

struct JumptableInfo {
    Qor_HashTable hashTable;	/* match string -> pc offset (relative) */
};

extern QOR_INTERNAL const AuxDataType qorForeachInfoType;
extern QOR_INTERNAL const AuxDataType qorDictUpdateInfoType;
extern QOR_INTERNAL const AuxDataType qorJumptableInfoType;

QOR_INTERNAL void	QorInitAuxDataTypeTable(void);
QOR_INTERNAL void	QorFinalizeAuxDataTypeTable(void);
QOR_INTERNAL void	QorRegisterAuxDataType(const AuxDataType *typePtr);
QOR_INTERNAL const AuxDataType *QorGetAuxDataType(const char *name);

/* Unit flags. */
#define BC_PRECOMPILED		0x1
#define BC_RESOLVE_VARS		0x2
#define BC_RECOMPILE		0x4

struct ByteCode {
    QorHandle interpHandle;	/* preserved handle of the compiling interp */
    int compileEpoch;
    Namespace *nsPtr;
    int nsEpoch;		/* nsPtr->resolverEpoch at compilation */
    int refCount;		/* owning value + running executions */
    unsigned flags;
    const char *source;		/* into the owning value's string */
    Proc *procPtr;		/* body of, or none */
    size_t structureSize;	/* bytes of the whole allocation */
    int numCommands;
    int numSrcBytes;
    int numCodeBytes;
    int numLitObjects;
    int numExceptRanges;
    int numAuxDataItems;
    int numCmdLocBytes;
    int maxExceptDepth;
    int maxStackDepth;
    unsigned char *codeStart;
    Qor_Obj **objArrayPtr;
    ExceptionRange *exceptArrayPtr;
    AuxData *auxDataArrayPtr;
    unsigned char *codeDeltaStart;
    unsigned char *codeLengthStart;
    unsigned char *srcDeltaStart;
    unsigned char *srcLengthStart;
    LocalCache *localCachePtr;
    /* Compile-time location of the source, for line numbers. */
    int locType;		/* QOR_LOCATION_* of the compiled text */
    int locLine;		/* first line */
    Qor_Obj *locPath;		/* the sourced file's path (held), or none */
    int *cmdLines;		/* per command, its first line (heap) */
};

extern QOR_INTERNAL const Qor_ObjType qorByteCodeType;
extern QOR_INTERNAL const Qor_ObjType qorSubstCodeType;
extern QOR_INTERNAL const Qor_ObjType qorExprCodeType;
extern QOR_INTERNAL const Qor_ObjType qorInstNameType;

#define QorByteCodeGet(objPtr, typeP) \
    ((objPtr)->typePtr == (typeP) \
	? static_cast<ByteCode *>((objPtr)->internalRep.twoPtrValue.ptr1) \
	: nullptr)

/*
 * ========================================================================
 * Literal table: qorLiteral.cc
 * ========================================================================
 */

struct LiteralEntry {
    LiteralEntry *nextPtr;
    Qor_Obj *objPtr;
    int refCount;
    Namespace *nsPtr;		/* command-name literals only */
};

struct LiteralTable {
    LiteralEntry **buckets;
    LiteralEntry *staticBuckets[4];
    int numBuckets;
    int numEntries;
    int rebuildSize;
    int mask;
};

/* One literal of a compile environment: the local table chains these. */
struct LocalLiteral {
    int nextIndex;		/* chain in the local table, -1 at the end */
    Qor_Obj *objPtr;		/* one reference */
};

/* The compile environment's own table over its literal array. */
struct LocalLiteralTable {
    int *buckets;		/* first index per bucket, -1 if none */
    int staticBuckets[4];
    int numBuckets;
    int numEntries;
    int rebuildSize;
    int mask;
};

#define LIT_ON_HEAP	0x1	/* the text is a Qor_Alloc buffer to hand over */
#define LIT_CMD_NAME	0x2	/* a command name: resolved per namespace */

QOR_INTERNAL void	QorInitLiteralTable(LiteralTable *tablePtr);
QOR_INTERNAL void	QorDeleteLiteralTable(Qor_Interp *interp,
			    LiteralTable *tablePtr);
QOR_INTERNAL Qor_Obj *	QorCreateLiteral(Interp *iPtr, const char *bytes,
			    int length, int hash, int *newPtr, Namespace *nsPtr,
			    int flags, LiteralEntry **globalPtrPtr);
struct CompileEnv;
QOR_INTERNAL int	QorRegisterLiteral(CompileEnv *envPtr, const char *bytes,
			    int length, int flags);
QOR_INTERNAL Qor_Obj *	QorFetchLiteral(CompileEnv *envPtr, int index);
QOR_INTERNAL int	QorAddLiteralObj(CompileEnv *envPtr, Qor_Obj *objPtr,
			    LocalLiteral **litPtrPtr);
QOR_INTERNAL void	QorHideLiteral(Qor_Interp *interp, CompileEnv *envPtr,
			    int index);
QOR_INTERNAL void	QorReleaseLiteral(Qor_Interp *interp, Qor_Obj *objPtr);
QOR_INTERNAL void	QorInvalidateCmdLiteral(Qor_Interp *interp,
			    const char *name, Namespace *nsPtr);
QOR_INTERNAL void	QorFreeLocalLiteralTable(CompileEnv *envPtr);

/*
 * ========================================================================
 * Compile environment: qorCompile.cc
 * ========================================================================
 */

/* Per command: where its code and source are. Lengths -1 until it ends. */
struct CmdLocation {
    int codeOffset;
    int numCodeBytes;
    int srcOffset;
    int numSrcBytes;
    int line;			/* first line of the command */
};

/* Forward-jump kinds and fixups. */
enum QorJumpType { QOR_UNCONDITIONAL_JUMP, QOR_TRUE_JUMP, QOR_FALSE_JUMP };
struct JumpFixup {
    QorJumpType jumpType;
    unsigned codeOffset;	/* of the jump instruction */
    int cmdIndex;		/* commands from here on move when widened */
    int exceptIndex;		/* ranges from here on move when widened */
};
struct JumpFixupArray {
    JumpFixup *fixup;
    int next;
    int end;
    bool mallocedArray;
    JumpFixup staticFixupSpace[10];
};
QOR_INTERNAL void	QorInitJumpFixupArray(JumpFixupArray *fixupArrayPtr);
QOR_INTERNAL void	QorExpandJumpFixupArray(JumpFixupArray *fixupArrayPtr);
QOR_INTERNAL void	QorFreeJumpFixupArray(JumpFixupArray *fixupArrayPtr);

#define COMPILEENV_INIT_CODE_BYTES	250
#define COMPILEENV_INIT_NUM_OBJECTS	60
#define COMPILEENV_INIT_EXCEPT_RANGES	5
#define COMPILEENV_INIT_CMD_MAP_SIZE	40
#define COMPILEENV_INIT_AUX_DATA_SIZE	5

struct CompileEnv {
    Interp *iPtr;
    const char *source;
    int numSrcBytes;
    Proc *procPtr;		/* body being compiled, or none */
    int numCommands;
    int exceptDepth;
    int maxExceptDepth;
    int currStackDepth;
    int maxStackDepth;
    LocalLiteralTable localLitTable;
    LocalLiteral *literalArrayPtr;
    int literalArrayNext;
    int literalArrayEnd;
    bool mallocedLiteralArray;
    unsigned char *codeStart;
    unsigned char *codeNext;
    unsigned char *codeEnd;
    bool mallocedCodeArray;
    ExceptionRange *exceptArrayPtr;
    int exceptArrayNext;
    int exceptArrayEnd;
    bool mallocedExceptArray;
    ExceptionAux *exceptAuxArrayPtr;
    CmdLocation *cmdMapPtr;
    int cmdMapEnd;
    bool mallocedCmdMap;
    AuxData *auxDataArrayPtr;
    int auxDataArrayNext;
    int auxDataArrayEnd;
    bool mallocedAuxDataArray;
    /* Location of the compiled text. */
    int locType;		/* QOR_LOCATION_* */
    Qor_Obj *locPath;		/* path of a sourced file (borrowed), or none */
    int line;			/* current line */
    int startLine;		/* line of the first byte */
    int *clNext;		/* next continuation line offset, or none */
    const char *outerSource;	/* text clNext offsets count from */
    int atCmdStart;		/* 1 after startCommand, 0, or 2: never emit */
    int expandCount;		/* open expandStart */
    int lastStartCommand;	/* offset of the newest startCommand, or -1 */
    int lastCmdNameLiteral;	/* literal of the last invocation's name */
    int initialized;		/* QorInitCompileEnv ran */
    unsigned char staticCodeSpace[COMPILEENV_INIT_CODE_BYTES];
    LocalLiteral staticLiteralSpace[COMPILEENV_INIT_NUM_OBJECTS];
    ExceptionRange staticExceptArraySpace[COMPILEENV_INIT_EXCEPT_RANGES];
    ExceptionAux staticExAuxArraySpace[COMPILEENV_INIT_EXCEPT_RANGES];
    CmdLocation staticCmdMapSpace[COMPILEENV_INIT_CMD_MAP_SIZE];
    AuxData staticAuxDataArraySpace[COMPILEENV_INIT_AUX_DATA_SIZE];
};

/* Current code offset. */
inline int QorCurrentOffset(const CompileEnv *envPtr) {
    return (int) (envPtr->codeNext - envPtr->codeStart);
}

/*
 * Starts a compilation of numBytes of text. invokerPtr/word, when the
 * invoker knows the word's line, give the first line; otherwise line 1.
 */
QOR_INTERNAL void	QorInitCompileEnv(Qor_Interp *interp, CompileEnv *envPtr,
			    const char *string, int numBytes,
			    const CmdFrame *invokerPtr, int word);
/* Releases what the environment holds (literals too, unless moved). */
QOR_INTERNAL void	QorFreeCompileEnv(CompileEnv *envPtr);

/* Compiles a script; leaves exactly one value (its result) on the stack. */
QOR_INTERNAL void	QorCompileScript(Qor_Interp *interp, const char *script,
			    int numBytes, CompileEnv *envPtr);
/* Compiles one word (its component tokens); leaves its value. */
QOR_INTERNAL void	QorCompileTokens(Qor_Interp *interp,
			    const Qor_Token *tokenPtr, int count,
			    CompileEnv *envPtr);
/* A word that is a script to evaluate (inline when it is plain text). */
QOR_INTERNAL void	QorCompileCmdWord(Qor_Interp *interp,
			    const Qor_Token *tokenPtr, int count,
			    CompileEnv *envPtr);
/* numWords words (each a WORD/SIMPLE_WORD token) forming an expression. */
QOR_INTERNAL void	QorCompileExprWords(Qor_Interp *interp,
			    const Qor_Token *tokenPtr, int numWords,
			    CompileEnv *envPtr);
/* A QOR_TOKEN_VARIABLE token and its components; leaves the value. */
QOR_INTERNAL void	QorCompileVarSubst(Qor_Interp *interp,
			    const Qor_Token *tokenPtr, CompileEnv *envPtr);
/*
 * The generic invocation of a parsed command: pushes the words (cmdObj,
 * when given, is the command-name value for the first) and invokes.
 */
QOR_INTERNAL void	QorCompileInvocation(Qor_Interp *interp,
			    const Qor_Token *tokenPtr, Qor_Obj *cmdObj,
			    int numWords, CompileEnv *envPtr);
/* Calls the command's compiler; rolls back everything on failure. */
QOR_INTERNAL int	QorAttemptCompileProc(Qor_Interp *interp,
			    Qor_Parse *parsePtr, int depth, Command *cmdPtr,
			    CompileEnv *envPtr);
/* Emits a deferred syntax error from the interpreter's current result. */
QOR_INTERNAL void	QorCompileSyntaxError(Qor_Interp *interp,
			    CompileEnv *envPtr);
/* The no-op command compiler: evaluates the arguments, pushes "". */
QOR_INTERNAL int	QorCompileNoOp(Qor_Interp *interp, Qor_Parse *parsePtr,
			    Command *cmdPtr, CompileEnv *envPtr);

/*
 * The slot of a compiled local (name none: a new temporary), creating it
 * when create is set; -1 when the code has no compiled locals.
 */
QOR_INTERNAL int	QorFindCompiledLocal(const char *name, int nameBytes,
			    int create, CompileEnv *envPtr);

/* Exception ranges. */
QOR_INTERNAL int	QorCreateExceptRange(int type, CompileEnv *envPtr);
QOR_INTERNAL ExceptionRange *QorGetInnermostExceptionRange(CompileEnv *envPtr,
			    int returnCode, ExceptionAux **auxPtrPtr);
QOR_INTERNAL void	QorAddLoopBreakFixup(CompileEnv *envPtr,
			    ExceptionAux *auxPtr);
QOR_INTERNAL void	QorAddLoopContinueFixup(CompileEnv *envPtr,
			    ExceptionAux *auxPtr);
QOR_INTERNAL void	QorFinalizeLoopExceptionRange(CompileEnv *envPtr,
			    int range);
QOR_INTERNAL void	QorCleanupStackForBreakContinue(CompileEnv *envPtr,
			    ExceptionAux *auxPtr);
/* Marks the start/end of range r's code at the current offset. */
inline void QorExceptionRangeStarts(CompileEnv *envPtr, int r) {
    envPtr->exceptDepth++;
    if (envPtr->exceptDepth > envPtr->maxExceptDepth) {
	envPtr->maxExceptDepth = envPtr->exceptDepth;
    }
    envPtr->exceptArrayPtr[r].codeOffset = QorCurrentOffset(envPtr);
}
inline void QorExceptionRangeEnds(CompileEnv *envPtr, int r) {
    envPtr->exceptDepth--;
    envPtr->exceptArrayPtr[r].numCodeBytes =
	    QorCurrentOffset(envPtr) - envPtr->exceptArrayPtr[r].codeOffset;
}
inline void QorExceptionRangeTarget(CompileEnv *envPtr, int r, int which) {
    int32_t *fields = &envPtr->exceptArrayPtr[r].type;
    fields[which] = QorCurrentOffset(envPtr);
}
#define QOR_BREAK_TARGET	4	/* field offsets for the helper above */
#define QOR_CONTINUE_TARGET	5
#define QOR_CATCH_TARGET	6

/* Aux data. */
QOR_INTERNAL int	QorCreateAuxData(ClientData clientData,
			    const AuxDataType *typePtr, CompileEnv *envPtr);

/* Jumps. */
QOR_INTERNAL void	QorEmitForwardJump(CompileEnv *envPtr,
			    QorJumpType jumpType, JumpFixup *jumpFixupPtr);
QOR_INTERNAL int	QorFixupForwardJump(CompileEnv *envPtr,
			    JumpFixup *jumpFixupPtr, int jumpDist,
			    int distThreshold);
/* Patches a forward jump to land at the current offset (threshold 127). */
QOR_INTERNAL int	QorFixupForwardJumpToHere(CompileEnv *envPtr,
			    JumpFixup *jumpFixupPtr);
/* A jump back to an earlier offset; picks the 2- or 5-byte form. */
QOR_INTERNAL void	QorEmitBackwardJump(CompileEnv *envPtr,
			    QorJumpType jumpType, int targetOffset);

/*
 * Emission. Each grows the code buffer, clears atCmdStart (unless 2) and
 * applies the instruction's stack effect; QOR_STK_VAR rows take 1 - op1.
 */
QOR_INTERNAL void	QorExpandCodeArray(CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitOpcode(int op, CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitInstInt1(int op, int operand, CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitInstInt4(int op, int operand, CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitInstInt1Int4(int op, int op1, int op2,
			    CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitInstInt1Int1(int op, int op1, int op2,
			    CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitInstInt4Int4(int op, int op1, int op2,
			    CompileEnv *envPtr);
QOR_INTERNAL void	QorEmitInstInt4Int1(int op, int op1, int op2,
			    CompileEnv *envPtr);
/* push1 or push4 for literal index. */
QOR_INTERNAL void	QorEmitPush(int litIndex, CompileEnv *envPtr);
/* Registers text as a literal and pushes it. */
QOR_INTERNAL void	QorPushLiteral(CompileEnv *envPtr, const char *bytes,
			    int length);
/* loadScalar1/4, storeScalar1/4 ... picking the width by slot. */
QOR_INTERNAL void	QorEmitLocalOp(int op1Byte, int op4Byte, int slot,
			    CompileEnv *envPtr);
/* Adjusts the compile-time depth without emitting (after branches). */
inline void QorAdjustStackDepth(CompileEnv *envPtr, int delta) {
    if (delta < 0 && envPtr->currStackDepth > envPtr->maxStackDepth) {
	envPtr->maxStackDepth = envPtr->currStackDepth;
    }
    envPtr->currStackDepth += delta;
    if (envPtr->currStackDepth > envPtr->maxStackDepth) {
	envPtr->maxStackDepth = envPtr->currStackDepth;
    }
}

/* Text of a QOR_TOKEN_WORD/SIMPLE_WORD known at compile time into dsPtr. */
QOR_INTERNAL bool	QorWordKnownAtCompileTime(const Qor_Token *tokenPtr,
			    Qor_DString *dsPtr);

/*
 * Expressions (qorCompExpr.cc): compiles the text so that its value is
 * left on the stack; a parse error becomes a deferred syntax error.
 */
QOR_INTERNAL void	QorCompileExpr(Qor_Interp *interp, const char *script,
			    int numBytes, CompileEnv *envPtr, int optimize);

/*
 * ========================================================================
 * Units and cached compiled forms: qorCompile.cc
 * ========================================================================
 */

/* Builds the unit from the environment and makes it objPtr's internal form. */
QOR_INTERNAL ByteCode *	QorInitByteCodeObj(Qor_Obj *objPtr,
			    const Qor_ObjType *typePtr, CompileEnv *envPtr);
/* Drops one reference to the unit; cleans up at 0. */
QOR_INTERNAL void	QorReleaseByteCode(ByteCode *codePtr);
QOR_INTERNAL void	QorCleanupByteCode(ByteCode *codePtr);
typedef int (CompileHookProc)(Qor_Interp *interp, CompileEnv *compEnvPtr,
	ClientData clientData);
/* Compiles the value's string as a script (with done) into its unit. */
QOR_INTERNAL int	QorSetByteCodeFromAny(Qor_Interp *interp,
			    Qor_Obj *objPtr, CompileHookProc *hookProc,
			    ClientData clientData);
/* The value's valid unit, compiling or recompiling as needed. */
QOR_INTERNAL ByteCode *	QorCompileObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    const CmdFrame *invoker, int word);
/* Whether a unit is still valid in interp's current context. */
QOR_INTERNAL bool	QorByteCodeValid(Interp *iPtr, ByteCode *codePtr);

/* Source of the command at pc: *lengthPtr bytes; none when unknown. */
QOR_INTERNAL const char *QorGetSrcInfoForPc(const unsigned char *pc,
			    ByteCode *codePtr, int *lengthPtr,
			    const unsigned char **pcBegPtr, int *cmdIdxPtr);
/* Line of the command at pc (line numbering of the compiled text). */
QOR_INTERNAL int	QorGetLineForPc(const unsigned char *pc,
			    ByteCode *codePtr);
/* Fills cfPtr->cmd/len from its bytecode position. */
QOR_INTERNAL void	QorGetSourceFromFrame(CmdFrame *cfPtr);
QOR_INTERNAL bool	QorWordLineFromBC(const CmdFrame *cfPtr, int word,
			    int *linePtr, Qor_Obj **pathPtr);

/* Printable form of a compiled value (new value). */
QOR_INTERNAL Qor_Obj *	QorDisassembleByteCodeObj(Qor_Obj *objPtr);
QOR_INTERNAL Qor_Obj *	QorNewInstNameObj(int inst);

/* Interpreter flags of the compiler. */
#define DONT_COMPILE_CMDS_INLINE	0x20	/* traces need every command invoked */
#define INTERP_NO_COMPILE		0x40000000	/* QOR_NO_COMPILE=1: string evaluator only */

/*
 * Compiles bodyPtr as the body of procPtr in namespace nsPtr (locals
 * beyond the parameters are added to procPtr) unless its unit is still
 * valid; returns the unit (owned by bodyPtr).
 */
QOR_INTERNAL ByteCode *	QorCompileProcBody(Qor_Interp *interp, Proc *procPtr,
			    Qor_Obj *bodyPtr, Namespace *nsPtr,
			    const CmdFrame *invoker, int word);

/* Drops one reference to a local-name cache (names: plain references). */
QOR_INTERNAL void	QorReleaseLocalCache(LocalCache *cachePtr);

/* Whether interpreter creation asked for the string evaluator only. */
QOR_INTERNAL bool	QorCompileDisabled(Qor_Interp *interp);

/*
 * ========================================================================
 * Execution: qorExecute.cc
 * ========================================================================
 */

/* Location kinds of the engine's frame-location records. */
#define QOR_LOCATION_BC		2
#define QOR_LOCATION_PREBC	3
#define QOR_LOCATION_PROC	5

/*
 * Pushes the run of codePtr on the NRE stack (the caller returns to the
 * trampoline); the unit's result becomes the interpreter result.
 */
QOR_INTERNAL int	QorNRExecuteByteCode(Qor_Interp *interp,
			    ByteCode *codePtr);
/* Runs a unit to completion (its own trampoline run). */
QOR_INTERNAL int	QorExecuteByteCode(Qor_Interp *interp,
			    ByteCode *codePtr);
/* Integer addition in place on an unshared value. */
QOR_INTERNAL int	QorIncrObj(Qor_Interp *interp, Qor_Obj *valuePtr,
			    Qor_Obj *incrPtr);
/*
 * Compares two numeric values exactly: -1, 0, 1, or 2 (unordered: NaN).
 * Both must be numbers (QorGetNumberFromObj succeeded).
 */
QOR_INTERNAL int	QorCompareTwoNumbers(Qor_Obj *valuePtr,
			    Qor_Obj *value2Ptr);
/* String comparison of the engine: <0, 0, >0. */
QOR_INTERNAL int	QorStringCmp(Qor_Obj *value1Ptr, Qor_Obj *value2Ptr,
			    int checkEq, int nocase, int reqlength);
/*
 * Runs one arithmetic/comparison instruction (opcode INST_ADD ... on
 * values a and b; b none for unary) outside the engine: the result value
 * (new or a shared constant) or none with the error in interp. Used by
 * constant folding and the operator commands.
 */
QOR_INTERNAL Qor_Obj *	QorExecuteOperator(Qor_Interp *interp, int opcode,
			    Qor_Obj *a, Qor_Obj *b);
QOR_INTERNAL void	QorFinalizeExecution(void);
/* Compiles an expression value ("exprcode", cached while valid). */
QOR_INTERNAL ByteCode *	QorCompileExprObj(Qor_Interp *interp, Qor_Obj *objPtr);
/* Pushes the evaluation of an expression; its value ends as the result. */
QOR_INTERNAL int	Qor_NRExprObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    Qor_Obj *resultPtr);
/* Decodes entry index of a unit's command-location map. */
QOR_INTERNAL void	QorGetCmdLocation(ByteCode *codePtr, int index,
			    int *codeOffsetPtr, int *codeLenPtr, int *srcOffsetPtr,
			    int *srcLenPtr);
/* The same entries in order, in linear time: start with all fields zero. */
struct CmdLocationCursor {
    const unsigned char *cd, *cl, *sd, *sl;
    int codeOffset, srcOffset;
};
QOR_INTERNAL void	QorNextCmdLocation(ByteCode *codePtr,
			    CmdLocationCursor *curPtr, int *codeOffsetPtr,
			    int *codeLenPtr, int *srcOffsetPtr, int *srcLenPtr);

#endif /* QOR_COMPILE_H */
