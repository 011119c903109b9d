/*
 * qorByteCode.h --
 *
 *	What compiled code is made of, shared by the compiler, the engine and
 *	the procedure module: the instruction table, procedures and their
 *	compiled locals, bytecode units with their exception ranges and aux
 *	data, and the literal table. C++ only.
 */

#ifndef QOR_BYTECODE_H
#define QOR_BYTECODE_H

#include "qorInterp.h"
#include "qorVarInt.h"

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
static_assert(QOR_LAST_INST_OPCODE == 166, "instruction table out of step");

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

/*
 * NumExprInfo: an arithmetic expression over plain locals and numeric
 * literals as a postfix program on unboxed numbers. The numExpr instruction
 * runs it and, when every operand is an ordinary number and nothing
 * unusual happens (overflow, NaN, division by zero, a traced or unset
 * variable), pushes the result and jumps over the expression's general
 * code; otherwise the general code runs and decides.
 */
enum NumExprOp : unsigned char {
    NX_LOCAL, NX_INT, NX_DOUBLE,
    NX_ADD, NX_SUB, NX_MULT, NX_DIV, NX_MOD,
    NX_LT, NX_GT, NX_LE, NX_GE, NX_EQ, NX_NEQ,
    NX_AND, NX_OR, NX_NOT, NX_NEG, NX_BITNOT,
    NX_BITAND, NX_BITOR, NX_BITXOR
};
struct NumExprStep {
    NumExprOp op;
    unsigned char reg;		/* NX_LOCAL: index into the loaded locals */
    int slot;			/* NX_LOCAL: the local's slot */
    union {
	int64_t i;		/* NX_INT */
	double d;		/* NX_DOUBLE */
    };
};
constexpr int kNumExprMaxDepth = 16;
constexpr int kNumExprMaxSteps = 64;
constexpr int kNumExprMaxRegs = 8;

/*
 * The program specialised for one combination of integer and double
 * locals: every operation knows its operand kinds (conversions are steps
 * of their own), so it runs without tags. Built by the engine on first use
 * and again when the kinds change; room for three per source step and
 * the end.
 */
struct NumExprTypedStep {
    unsigned char op;		/* the engine's typed operation */
    int slot;
    union {
	int64_t i;
	double d;
    };
};
struct NumExprInfo {
    int numSteps;
    int numRegs;		/* distinct locals */
    int regSlots[kNumExprMaxRegs];
    unsigned char boolResult;	/* the value is 0 or 1 */
    unsigned char intCompare;	/* local OP (local or integer), OP a
				 * comparison: integers compared inline */
    unsigned char skip;		/* a single operator whose value is not
				 * stored: nothing to gain */
    unsigned char typedValid;	/* typed program built for typedKinds */
    unsigned char typedResultDouble;
    unsigned typedKinds;	/* bit per register: a double */
    int numTyped;
    NumExprStep steps[1];	/* numSteps, then the typed program */
};
inline std::size_t
QorNumExprInfoSize(int numSteps)
{
    return offsetof(NumExprInfo, steps) + sizeof(NumExprStep) * (std::size_t) numSteps
	    + sizeof(NumExprTypedStep) * (3 * (std::size_t) numSteps + 1);
}
inline NumExprTypedStep *
QorNumExprTyped(NumExprInfo *infoPtr)
{
    return reinterpret_cast<NumExprTypedStep *>(infoPtr->steps + infoPtr->numSteps);
}

extern QOR_INTERNAL const AuxDataType qorForeachInfoType;
extern QOR_INTERNAL const AuxDataType qorNumExprInfoType;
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
    struct CmdLineRange *errorMap;	/* decoded map, made by the first
					 * error (heap), or none */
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

#endif /* QOR_BYTECODE_H */
