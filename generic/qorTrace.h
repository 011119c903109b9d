/*
 * qorTrace.h --
 *
 *	The dispatchers of the trace module that the variable layer, the
 *	command table and the command invoker call.
 */

#ifndef QOR_TRACE_H
#define QOR_TRACE_H

#include "qorBase.h"

struct Interp;
struct Command;
struct Var;

/* Installs the variable-trace hooks (interpreter creation). */
QOR_INTERNAL void	QorInstallTraceHooks(void);
/* The traces of ::errorInfo, ::errorCode and qor_precision. */
QOR_INTERNAL void	QorInstallInterpTraces(Qor_Interp *interp);
/*
 * Whether the newest trace on the variable is the library's own trace of
 * ::errorInfo/::errorCode, which refreshes it on every read: then the
 * library may leave the variable stale until someone looks.
 */
QOR_INTERNAL bool	QorErrorVarTraceFirst(Qor_Interp *interp, Var *varPtr);
/* Changes whenever a trace list of this thread gets a new head or is freed. */
QOR_INTERNAL unsigned long QorVarTraceEpoch(void);
/* Rename (newName set) or delete (QOR_TRACE_DELETE) traces of a command. */
QOR_INTERNAL void	QorCallCommandTraces(Interp *iPtr, Command *cmdPtr,
			    const char *oldName, const char *newName, int flags);
/* Enter or leave traces; the result is the code the command completes with. */
QOR_INTERNAL int	QorCheckExecutionTraces(Qor_Interp *interp,
			    const char *command, int numChars, Command *cmdPtr,
			    int code, int traceFlags, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorCheckInterpTraces(Qor_Interp *interp,
			    const char *command, int numChars, Command *cmdPtr,
			    int code, int traceFlags, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL bool	QorHasInterpTraces(Interp *iPtr);
QOR_INTERNAL void	QorDeleteInterpTraces(Interp *iPtr);
/* The variable when it exists after its read traces ran (info exists). */
QOR_INTERNAL Var *	QorVarTraceExists(Qor_Interp *interp, Qor_Obj *varName);


#endif /* QOR_TRACE_H */
