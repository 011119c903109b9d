/*
 * qorCmdStubs.cc --
 *
 *	UNBUILT: placeholders for built-in commands and module hooks whose
 *	modules have not landed yet. A placeholder command fails with a clear
 *	message; a placeholder hook does nothing. Each line goes away when its
 *	module defines the real procedure.
 */

#include "qorBuiltins.h"

#define QOR_UNBUILT_CMD(name) \
    int name(ClientData, Qor_Interp *interp, int, Qor_Obj *const objv[]) \
    { \
	return QorErrorf(interp, "QOR UNBUILT", "command \"%s\" is not available in this build", \
		Qor_GetString(objv[0])); \
    }
#define QOR_UNBUILT_HOOK(name) void name(Qor_Interp *) {}


/* Procedures */
QOR_UNBUILT_CMD(Qor_ApplyObjCmd)
QOR_UNBUILT_CMD(QorNRApplyObjCmd)
QOR_UNBUILT_CMD(Qor_ProcObjCmd)
QOR_UNBUILT_CMD(Qor_UplevelObjCmd)
QOR_UNBUILT_CMD(QorNRUplevelObjCmd)

/* Expressions */
QOR_UNBUILT_CMD(Qor_ExprObjCmd)
QOR_UNBUILT_CMD(QorNRExprObjCmd)

/* Control flow */
QOR_UNBUILT_CMD(Qor_BreakObjCmd)
QOR_UNBUILT_CMD(Qor_CaseObjCmd)
QOR_UNBUILT_CMD(Qor_ConcatObjCmd)
QOR_UNBUILT_CMD(Qor_ContinueObjCmd)
QOR_UNBUILT_CMD(Qor_EvalObjCmd)
QOR_UNBUILT_CMD(QorNREvalObjCmd)
QOR_UNBUILT_CMD(Qor_ForObjCmd)
QOR_UNBUILT_CMD(QorNRForObjCmd)
QOR_UNBUILT_CMD(Qor_ForeachObjCmd)
QOR_UNBUILT_CMD(QorNRForeachObjCmd)
QOR_UNBUILT_CMD(Qor_IfObjCmd)
QOR_UNBUILT_CMD(QorNRIfObjCmd)
QOR_UNBUILT_CMD(Qor_IncrObjCmd)
QOR_UNBUILT_CMD(Qor_LmapObjCmd)
QOR_UNBUILT_CMD(QorNRLmapObjCmd)
QOR_UNBUILT_CMD(Qor_SubstObjCmd)
QOR_UNBUILT_CMD(QorNRSubstObjCmd)
QOR_UNBUILT_CMD(Qor_SwitchObjCmd)
QOR_UNBUILT_CMD(QorNRSwitchObjCmd)
QOR_UNBUILT_CMD(Qor_WhileObjCmd)
QOR_UNBUILT_CMD(QorNRWhileObjCmd)
QOR_UNBUILT_CMD(Qor_TimeObjCmd)

/* Lists */
QOR_UNBUILT_CMD(Qor_JoinObjCmd)
QOR_UNBUILT_CMD(Qor_LassignObjCmd)
QOR_UNBUILT_CMD(Qor_LindexObjCmd)
QOR_UNBUILT_CMD(Qor_LinsertObjCmd)
QOR_UNBUILT_CMD(Qor_ListObjCmd)
QOR_UNBUILT_CMD(Qor_LlengthObjCmd)
QOR_UNBUILT_CMD(Qor_LrangeObjCmd)
QOR_UNBUILT_CMD(Qor_LrepeatObjCmd)
QOR_UNBUILT_CMD(Qor_LreplaceObjCmd)
QOR_UNBUILT_CMD(Qor_LreverseObjCmd)
QOR_UNBUILT_CMD(Qor_LsearchObjCmd)
QOR_UNBUILT_CMD(Qor_LsetObjCmd)
QOR_UNBUILT_CMD(Qor_LsortObjCmd)
QOR_UNBUILT_CMD(Qor_SplitObjCmd)

/* Format and scan */
QOR_UNBUILT_CMD(Qor_FormatObjCmd)
QOR_UNBUILT_CMD(Qor_ScanObjCmd)

/* Regular expressions */
QOR_UNBUILT_CMD(Qor_RegexpObjCmd)
QOR_UNBUILT_CMD(Qor_RegsubObjCmd)

/* Coroutines */
QOR_UNBUILT_CMD(QorNRCoroutineObjCmd)
QOR_UNBUILT_CMD(QorNRTailcallObjCmd)
QOR_UNBUILT_CMD(QorNRYieldObjCmd)
QOR_UNBUILT_CMD(QorNRYieldtoObjCmd)

/* Traces */
QOR_UNBUILT_CMD(Qor_TraceObjCmd)

/* Channel commands */
QOR_UNBUILT_CMD(Qor_CloseObjCmd)
QOR_UNBUILT_CMD(Qor_EofObjCmd)
QOR_UNBUILT_CMD(Qor_FblockedObjCmd)
QOR_UNBUILT_CMD(Qor_FconfigureObjCmd)
QOR_UNBUILT_CMD(Qor_FcopyObjCmd)
QOR_UNBUILT_CMD(Qor_FileeventObjCmd)
QOR_UNBUILT_CMD(Qor_FlushObjCmd)
QOR_UNBUILT_CMD(Qor_GetsObjCmd)
QOR_UNBUILT_CMD(Qor_PutsObjCmd)
QOR_UNBUILT_CMD(Qor_ReadObjCmd)
QOR_UNBUILT_CMD(Qor_SeekObjCmd)
QOR_UNBUILT_CMD(Qor_TellObjCmd)

/* Files and processes */
QOR_UNBUILT_CMD(Qor_CdObjCmd)
QOR_UNBUILT_CMD(Qor_ExecObjCmd)
QOR_UNBUILT_CMD(Qor_GlobObjCmd)
QOR_UNBUILT_CMD(Qor_OpenObjCmd)
QOR_UNBUILT_CMD(Qor_PidObjCmd)
QOR_UNBUILT_CMD(Qor_PwdObjCmd)
QOR_UNBUILT_CMD(Qor_SourceObjCmd)
QOR_UNBUILT_CMD(QorNRSourceObjCmd)

/* Packages */
QOR_UNBUILT_CMD(Qor_PackageObjCmd)
QOR_UNBUILT_CMD(Qor_LoadObjCmd)
QOR_UNBUILT_CMD(Qor_UnloadObjCmd)

/* Sockets */
QOR_UNBUILT_CMD(Qor_SocketObjCmd)
/* Module start-up hooks */
QOR_UNBUILT_HOOK(QorInitCompilerCmds)
QOR_UNBUILT_HOOK(QorInitMathCmds)
QOR_UNBUILT_HOOK(QorInitStringCmd)
QOR_UNBUILT_HOOK(QorInitBinaryCmd)
QOR_UNBUILT_HOOK(QorInitChanCmd)
QOR_UNBUILT_HOOK(QorInitFileCmd)
QOR_UNBUILT_HOOK(QorInitInfoCmd)
QOR_UNBUILT_HOOK(QorInitCoroutineCmds)
QOR_UNBUILT_HOOK(QorInitStartupVars)

/* The expression interface, until expressions land. */
extern "C" {
#define QOR_UNBUILT_EXPR(name, ...) \
    QOR_API int name(Qor_Interp *interp, __VA_ARGS__) \
    { \
	return QorErrorf(interp, "QOR UNBUILT", "expressions are not available in this build"); \
    }
QOR_UNBUILT_EXPR(Qor_ExprObj, Qor_Obj *, Qor_Obj **)
QOR_UNBUILT_EXPR(Qor_ExprLongObj, Qor_Obj *, long *)
QOR_UNBUILT_EXPR(Qor_ExprDoubleObj, Qor_Obj *, double *)
QOR_UNBUILT_EXPR(Qor_ExprBooleanObj, Qor_Obj *, int *)
QOR_UNBUILT_EXPR(Qor_ExprString, const char *)
QOR_UNBUILT_EXPR(Qor_ExprLong, const char *, long *)
QOR_UNBUILT_EXPR(Qor_ExprDouble, const char *, double *)
QOR_UNBUILT_EXPR(Qor_ExprBoolean, const char *, int *)
}  // extern "C"
