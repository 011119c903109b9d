/*
 * qorProc.h --
 *
 *	Procedures, lambdas, call frames on the interpreter stack and level
 *	words, shared with the engine, introspection and the object system.
 *	The Proc and CompiledLocal records themselves are in qorCompile.h.
 */

#ifndef QOR_PROC_H
#define QOR_PROC_H

#include "qorCompile.h"

/*
 * Frame-introspection fields of the transient command record through which
 * a lambda or a method runs its Proc: a field's value is valueProc(data),
 * or data itself when there is no valueProc.
 */
struct FrameReportField {
    const char *key;
    Qor_Obj *(*valueProc)(ClientData data);
    ClientData data;
};

struct FrameReportInfo {
    int count;
    FrameReportField fields[2];
};

/* Appends the error-information line of a failed body. */
typedef void (ProcErrorProc)(Qor_Interp *interp, Qor_Obj *procNameObj);

extern QOR_INTERNAL const Qor_ObjType qorProcBodyType;
extern QOR_INTERNAL const Qor_ObjType qorLambdaType;
extern QOR_INTERNAL const Qor_ObjType qorLevelReferenceType;

/* Frames whose storage comes from the interpreter stack. */
QOR_INTERNAL int	QorPushStackFrame(Qor_Interp *interp,
			    CallFrame **framePtrPtr, Namespace *nsPtr,
			    int frameFlags);
QOR_INTERNAL void	QorPopStackFrame(Qor_Interp *interp);

/*
 * Level words: -1 on error (message left), 1 when the word was a level,
 * 0 when it was not (the frame one level up is returned).
 */
QOR_INTERNAL int	QorGetFrame(Qor_Interp *interp, const char *name,
			    CallFrame **framePtrPtr);
QOR_INTERNAL int	QorObjGetFrame(Qor_Interp *interp, Qor_Obj *objPtr,
			    CallFrame **framePtrPtr);

QOR_INTERNAL int	QorCreateProc(Qor_Interp *interp, Namespace *nsPtr,
			    const char *procName, Qor_Obj *argsPtr,
			    Qor_Obj *bodyPtr, Proc **procPtrPtr);
/* Makes sure the body's bytecode is valid for nsPtr. */
QOR_INTERNAL int	QorProcCompileProc(Qor_Interp *interp, Proc *procPtr,
			    Qor_Obj *bodyPtr, Namespace *nsPtr,
			    const char *description, const char *procName);
/*
 * Binds the arguments in the frame just pushed (skip words before them)
 * and runs the body through the NRE stack.
 */
QOR_INTERNAL int	QorNRInterpProcCore(Qor_Interp *interp,
			    Qor_Obj *procNameObj, int skip,
			    ProcErrorProc *errorProc);
QOR_INTERNAL int	QorObjInterpProc(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorNRInterpProc(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
/*
 * Calls the engine runs in place: Enter pushes the frame and binds the
 * arguments (none returned: use the general path); Leave completes it.
 */
QOR_INTERNAL ByteCode *	QorProcInlineEnter(Qor_Interp *interp, Proc *procPtr,
			    int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	QorProcInlineLeave(Qor_Interp *interp, Proc *procPtr,
			    Qor_Obj *procNameObj, int result,
			    Qor_Obj **tailcallPtr);
/* Checks the body and pushes the frame of a call (before the core). */
QOR_INTERNAL int	QorPushProcCallFrame(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[],
			    int isLambda);
QOR_INTERNAL void	QorProcDeleteProc(ClientData clientData);
QOR_INTERNAL void	QorProcCleanupProc(Proc *procPtr);
QOR_INTERNAL Qor_Obj *	QorNewProcBodyObj(Proc *procPtr);
/* The Proc of a procedure command (looking through imports), or none. */
QOR_INTERNAL Proc *	QorIsProc(Command *cmdPtr);
QOR_INTERNAL Proc *	QorFindProc(Interp *iPtr, const char *procName);
QOR_INTERNAL Qor_ObjCmdProc *QorGetObjInterpProc(void);
/* Where a procedure's body starts (none when unknown). */
QOR_INTERNAL const CmdFrame *QorGetProcBodyLocation(Interp *iPtr, Proc *procPtr);

#endif /* QOR_PROC_H */
