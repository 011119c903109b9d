/*
 * qorCompile.h --
 *
 *	The bytecode compiler: compile environments, jump fixups, exception
 *	range building and the emission API the command and expression
 *	compilers build on. The records of compiled code are in qorByteCode.h.
 *	C++ only.
 */

#ifndef QOR_COMPILE_H
#define QOR_COMPILE_H

#include "qorInt.h"
#include "qorByteCode.h"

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
/*
 * One command of a unit's map, with the line of its first byte counted
 * from the unit's source (1 for the first line).
 */
struct CmdLineRange {
    int codeOffset, codeLen, srcOffset, srcLen, line;
};
/*
 * The whole map in map order (numCommands entries), decoded once and kept
 * with the unit: errors in loops fail at the same commands again and again.
 */
QOR_INTERNAL const CmdLineRange *QorCmdLineRanges(ByteCode *codePtr);

#endif /* QOR_COMPILE_H */
