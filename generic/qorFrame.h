/*
 * qorFrame.h --
 *
 *	Call frames: qorProc.cc
 */

#ifndef QOR_FRAME_H
#define QOR_FRAME_H

#include "qorBase.h"
#include "qorVarInt.h"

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

inline bool QorIsProcFrame(const CallFrame *f) {
    return f != nullptr && (f->frameFlags & CF_PROC);
}

inline CallFrame *AsFrame(Qor_CallFrame *framePtr) {
    return reinterpret_cast<CallFrame *>(framePtr);
}

/* Qor_GetCurrentNamespace without the call, for lookups on the call path. */
inline Namespace *QorCurrentNamespace(const Interp *iPtr) {
    return (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns : iPtr->globalNs;
}

#endif /* QOR_FRAME_H */
