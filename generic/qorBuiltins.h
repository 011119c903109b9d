/*
 * qorBuiltins.h --
 *
 *	The built-in command procedures of the interpreter's command table
 *	(qorBasic.cc) and the start-up hooks of the modules that create further
 *	commands (ensembles, math functions and operators). Each procedure lives
 *	in the module named after its subsystem; commands not built yet are
 *	placeholders in qorCmdStubs.cc, all marked with the tag UNBUILT.
 */

#ifndef QOR_BUILTINS_H
#define QOR_BUILTINS_H

#include "qorInterp.h"

/* Procedures */
QOR_INTERNAL Qor_ObjCmdProc Qor_ApplyObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRApplyObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ProcObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_UplevelObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRUplevelObjCmd;

/* Expressions */
QOR_INTERNAL Qor_ObjCmdProc Qor_ExprObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRExprObjCmd;
QOR_INTERNAL CompileProc QorCompileExprCmd;

/* Control flow */
QOR_INTERNAL Qor_ObjCmdProc Qor_BreakObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_CaseObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ConcatObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ContinueObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_EvalObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNREvalObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ForObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRForObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ForeachObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRForeachObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_IfObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRIfObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_IncrObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LmapObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRLmapObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_SubstObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRSubstObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_SwitchObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRSwitchObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_WhileObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRWhileObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_TimeObjCmd;

/* Lists */
QOR_INTERNAL Qor_ObjCmdProc Qor_JoinObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LassignObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LindexObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LinsertObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ListObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LlengthObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LrangeObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LrepeatObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LreplaceObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LreverseObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LsearchObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LsetObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LsortObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_SplitObjCmd;

/* Format and scan */
QOR_INTERNAL Qor_ObjCmdProc Qor_FormatObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ScanObjCmd;

/* Regular expressions */
QOR_INTERNAL Qor_ObjCmdProc Qor_RegexpObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_RegsubObjCmd;

/* Coroutines */
QOR_INTERNAL Qor_ObjCmdProc QorNRCoroutineObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRTailcallObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRYieldObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRYieldtoObjCmd;
QOR_INTERNAL CompileProc QorCompileTailcallCmd;
QOR_INTERNAL CompileProc QorCompileYieldCmd;

/* Traces */
QOR_INTERNAL Qor_ObjCmdProc Qor_TraceObjCmd;

/* Channel commands */
QOR_INTERNAL Qor_ObjCmdProc Qor_CloseObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_EofObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_FblockedObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_FconfigureObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_FcopyObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_FileeventObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_FlushObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_GetsObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_PutsObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ReadObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_SeekObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_TellObjCmd;

/* Files and processes */
QOR_INTERNAL Qor_ObjCmdProc Qor_CdObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_ExecObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_GlobObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_OpenObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_PidObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_PwdObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_SourceObjCmd;
QOR_INTERNAL Qor_ObjCmdProc QorNRSourceObjCmd;

/* Packages */
QOR_INTERNAL Qor_ObjCmdProc Qor_PackageObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_LoadObjCmd;
QOR_INTERNAL Qor_ObjCmdProc Qor_UnloadObjCmd;

/* Sockets */
QOR_INTERNAL Qor_ObjCmdProc Qor_SocketObjCmd;

/*
 * Module start-up hooks, run in this order by interpreter creation after the
 * built-in table: each creates its module's ensembles and other commands.
 */
QOR_INTERNAL void	QorInitCompilerCmds(Qor_Interp *interp);	/* ::qor::unsupported::disassemble */
QOR_INTERNAL void	QorInitMathCmds(Qor_Interp *interp);	/* ::qor::mathfunc, ::qor::mathop */
QOR_INTERNAL void	QorInitStringCmd(Qor_Interp *interp);	/* string */
QOR_INTERNAL void	QorInitBinaryCmd(Qor_Interp *interp);	/* binary */
QOR_INTERNAL void	QorInitChanCmd(Qor_Interp *interp);	/* chan */
QOR_INTERNAL void	QorInitFileCmd(Qor_Interp *interp);	/* file */
QOR_INTERNAL void	QorInitInfoCmd(Qor_Interp *interp);	/* info, ::qor::prefix */
QOR_INTERNAL void	QorInitCoroutineCmds(Qor_Interp *interp);	/* ::qor::unsupported::inject */
QOR_INTERNAL void	QorInitStartupVars(Qor_Interp *interp);	/* env, qor_platform, qor_version ... */

#endif /* QOR_BUILTINS_H */
