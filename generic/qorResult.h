/*
 * qorResult.h --
 *
 *	Results, return options and error information: qorResult.cc,
 *	qorCmdAH.cc (catch, error), qorCmdMZ.cc (return, throw, try)
 */

#ifndef QOR_RESULT_H
#define QOR_RESULT_H

#include "qorBase.h"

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
/* The same for a command whose line within its script is known. */
QOR_INTERNAL void	QorLogCommandLine(Qor_Interp *interp, const char *command,
			    int length, int line, const unsigned char *pc);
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
 * wrong-args messages; none for other values.
 */
QOR_INTERNAL Qor_Obj *	QorEnsembleSubcommandName(Qor_Obj *objPtr);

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

#endif /* QOR_RESULT_H */
