/*
 * qorCompCmds.h --
 *
 *	Compile procedures of the built-in commands (qorCompCmds.cc) and the
 *	helpers they share. Every procedure declines (QOR_ERROR) whenever the
 *	compiled form could differ from invoking the command.
 */

#ifndef QOR_COMPCMDS_H
#define QOR_COMPCMDS_H

#include "qorCompile.h"

QOR_INTERNAL CompileProc QorCompileAppendCmd;
QOR_INTERNAL CompileProc QorCompileBreakCmd;
QOR_INTERNAL CompileProc QorCompileCatchCmd;
QOR_INTERNAL CompileProc QorCompileContinueCmd;
QOR_INTERNAL CompileProc QorCompileForCmd;
QOR_INTERNAL CompileProc QorCompileForeachCmd;
QOR_INTERNAL CompileProc QorCompileGlobalCmd;
QOR_INTERNAL CompileProc QorCompileIfCmd;
QOR_INTERNAL CompileProc QorCompileIncrCmd;
QOR_INTERNAL CompileProc QorCompileLappendCmd;
QOR_INTERNAL CompileProc QorCompileLindexCmd;
QOR_INTERNAL CompileProc QorCompileListCmd;
QOR_INTERNAL CompileProc QorCompileLlengthCmd;
QOR_INTERNAL CompileProc QorCompileLmapCmd;
QOR_INTERNAL CompileProc QorCompileSetCmd;
QOR_INTERNAL CompileProc QorCompileUnsetCmd;
QOR_INTERNAL CompileProc QorCompileUpvarCmd;
QOR_INTERNAL CompileProc QorCompileVariableCmd;
QOR_INTERNAL CompileProc QorCompileWhileCmd;

/* List, string, info, namespace and operator compilers: qorCompStrList.cc. */
QOR_INTERNAL CompileProc QorCompileLassignCmd;
QOR_INTERNAL CompileProc QorCompileLrangeCmd;
QOR_INTERNAL CompileProc QorCompileLreplaceCmd;
QOR_INTERNAL CompileProc QorCompileLsetCmd;
QOR_INTERNAL CompileProc QorCompileStringCmpCmd;
QOR_INTERNAL CompileProc QorCompileStringEqualCmd;
QOR_INTERNAL CompileProc QorCompileStringFirstCmd;
QOR_INTERNAL CompileProc QorCompileStringIndexCmd;
QOR_INTERNAL CompileProc QorCompileStringLastCmd;
QOR_INTERNAL CompileProc QorCompileStringLenCmd;
QOR_INTERNAL CompileProc QorCompileStringMapCmd;
QOR_INTERNAL CompileProc QorCompileStringMatchCmd;
QOR_INTERNAL CompileProc QorCompileStringRangeCmd;
QOR_INTERNAL CompileProc QorCompileInfoCommandsCmd;
QOR_INTERNAL CompileProc QorCompileInfoCoroutineCmd;
QOR_INTERNAL CompileProc QorCompileInfoExistsCmd;
QOR_INTERNAL CompileProc QorCompileInfoLevelCmd;
QOR_INTERNAL CompileProc QorCompileNamespaceCodeCmd;
QOR_INTERNAL CompileProc QorCompileNamespaceCurrentCmd;
QOR_INTERNAL CompileProc QorCompileNamespaceQualifiersCmd;
QOR_INTERNAL CompileProc QorCompileNamespaceTailCmd;
QOR_INTERNAL CompileProc QorCompileNamespaceUpvarCmd;
QOR_INTERNAL CompileProc QorCompileNamespaceWhichCmd;
/*
 * [opts value code] with a code other than ok, as caught around a body:
 * raises it; break and continue reach an enclosing loop of this unit with
 * the stack cleaned up to the loop's depth (qorCompCtl.cc).
 */
QOR_INTERNAL void QorEmitRaiseOutcome(CompileEnv *envPtr);
/*
 * break or continue (code): a jump to the enclosing loop of this unit with
 * the stack cleaned up, else the code returned; one value's worth of stack
 * in both cases (qorCompCmds.cc).
 */
QOR_INTERNAL void QorEmitBreakContinue(CompileEnv *envPtr, int code);
/* A literal index word encoded for the immediate list instructions. */
QOR_INTERNAL bool QorLiteralIndex(const Qor_Token *tokenPtr, int *encodedPtr);
/* The compiler of the ::qor::mathop command named name, or none. */
QOR_INTERNAL CompileProc *QorMathopCompiler(const char *name);

/*
 * Classifies a variable-name word and pushes what the variable
 * instructions need (flags: 1 one-byte slots only, 2 caller pushes the
 * index, 4 never a slot). *localIndexPtr: slot or -1; *isScalarPtr: no
 * array index.
 */
QOR_INTERNAL void	QorPushVarName(Qor_Interp *interp,
			    const Qor_Token *varTokenPtr, CompileEnv *envPtr,
			    int flags, int *localIndexPtr, int *isScalarPtr);

/*
 * Called by the engine while logging an error out of inline code: when
 * the outer command is a loop compiled inline and the inner command lies
 * in one of its script words, appends the note the invoked command adds
 * ("while" body line N and the like). keepLine: the inner command did not
 * log itself (its errorInfo was given), so the current errorLine stands,
 * as it does for the invoked command.
 */
QOR_INTERNAL void	QorNoteInlineScript(Qor_Interp *interp,
			    const char *source, int outerOffset, int outerLength,
			    int innerOffset, bool keepLine);

/*
 * Control and text commands (qorCompCtl.cc), and the errorInfo notes that
 * the engine asks of their inline scripts while logging an error.
 */
QOR_INTERNAL CompileProc QorCompileErrorCmd;
QOR_INTERNAL CompileProc QorCompileFormatCmd;
QOR_INTERNAL CompileProc QorCompileRegexpCmd;
QOR_INTERNAL CompileProc QorCompileRegsubCmd;
QOR_INTERNAL CompileProc QorCompileReturnCmd;
QOR_INTERNAL CompileProc QorCompileSubstCmd;
QOR_INTERNAL CompileProc QorCompileSwitchCmd;
QOR_INTERNAL CompileProc QorCompileThrowCmd;
QOR_INTERNAL CompileProc QorCompileTryCmd;
/*
 * The "arm line" note when the outer command (at outerCode in the unit's
 * code) is a switch compiled inline; pcOffset tells which pattern's copy
 * of a shared fall-through body ran.
 */
QOR_INTERNAL void	QorNoteInlineSwitch(Qor_Interp *interp,
			    ByteCode *codePtr, int pcOffset, int outerCode,
			    const char *source, int outerOffset, int outerLength,
			    int innerOffset, bool keepLine);
/*
 * The outer command's own catch range caught the error: a catch or try
 * compiled inline sets the line within its script (and try adds its note).
 */
QOR_INTERNAL void	QorNoteCatchingScript(Qor_Interp *interp,
			    const char *source, int outerOffset, int outerLength,
			    int innerOffset, bool keepLine);
/*
 * Whether the command, compiled inline, re-raises errors that its invoked
 * form would still log itself for (an already logged error skips only the
 * innermost command otherwise).
 */
QOR_INTERNAL bool	QorInlineRaiseLogsCommand(const char *source,
			    int offset, int length);

#endif /* QOR_COMPCMDS_H */
