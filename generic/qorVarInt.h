/*
 * qorVarInt.h --
 *
 *	Variables: qorVar.cc, and their commands: qorVarCmd.cc
 */

#ifndef QOR_VARINT_H
#define QOR_VARINT_H

#include "qorBase.h"
#include "qorInterp.h"

/* Variable record flags. */
#define VF_ARRAY	0x1
#define VF_LINK		0x2
#define VF_IN_HASH	0x4
#define VF_DEAD		0x8
#define VF_TRACED_READ	0x10
#define VF_TRACED_WRITE	0x20
#define VF_TRACED_UNSET	0x40
#define VF_NS_DECLARED	0x80
#define VF_ARGUMENT	0x100
#define VF_TEMPORARY	0x200
#define VF_ARGS		0x400
#define VF_TRACED_ARRAY	0x800
#define VF_ELEMENT	0x1000
#define VF_TRACE_ACTIVE	0x2000
#define VF_SEARCHING	0x4000
#define VF_RESOLVED	0x8000
#define VF_ALL_TRACES	0x870
#define VF_ALL_HASH	0x108C

struct VarTable;

/*
 * Where QorLookupSimpleVar found a variable: a compiled-local slot (0 or
 * more) or one of the places below. The index argument of the pointer
 * operations and of the messages is a slot, or kNoSlot.
 */
constexpr int kNoSlot = -1;
enum VarPlace : int {
    kPlaceGlobalNs = -1,	/* the global namespace */
    kPlaceCurrentNs = -2,	/* the current namespace */
    kPlaceLocalTable = -3,	/* the frame's local table, or not found */
};

struct Var {
    int flags;
    union {
	Qor_Obj *valueObj;	/* scalar value; none: undefined */
	VarTable *arrayTable;	/* VF_ARRAY */
	Var *linkTarget;	/* VF_LINK */
    } value;
};

/* A variable living in a table: record and hash entry are one block. */
struct HashedVar {
    Var var;
    int32_t refCount;
    Qor_HashEntry entry;	/* key: the name value */
};

struct VarTable {
    Qor_HashTable table;
    Namespace *ownerNs;		/* none for arrays and frame locals */
    Interp *interp;		/* for teardown, which may run traces */
    Var *arrayVar;		/* an array's own variable, else none */
    /*
     * The entry an element lookup by an integer without a string form
     * found last, and that integer: a counter's next access by the same
     * key skips the digits, hash and chain. Freeing the entry forgets it.
     */
    Qor_HashEntry *lastIntEntry;
    int64_t lastIntKey;
};

inline HashedVar *VarHashFromEntry(Qor_HashEntry *hPtr) {
    return reinterpret_cast<HashedVar *>(
	    reinterpret_cast<char *>(hPtr) - offsetof(HashedVar, entry));
}

/* One running array search; iPtr->varSearches maps an array to its list. */
struct ArraySearch {
    int id;
    Var *varPtr;
    ArraySearch *nextSearch;	/* older searches follow */
    Qor_HashSearch search;
    Qor_HashEntry *nextEntry;	/* none when exhausted */
};

/* Record predicates and pins, shared by the module and its commands. */
namespace QorVarRec {

inline bool IsUndefined(const Var *v) { return v->value.valueObj == nullptr; }
inline bool IsArray(const Var *v) { return (v->flags & VF_ARRAY) != 0; }
inline bool IsLink(const Var *v) { return (v->flags & VF_LINK) != 0; }
inline bool IsScalar(const Var *v) { return !(v->flags & (VF_ARRAY | VF_LINK)); }
inline bool IsDefinedScalar(const Var *v) { return IsScalar(v) && !IsUndefined(v); }
inline bool InHash(const Var *v) { return (v->flags & VF_IN_HASH) != 0; }
inline bool IsTraced(const Var *v) { return (v->flags & VF_ALL_TRACES) != 0; }
inline HashedVar *AsHashed(Var *v) { return reinterpret_cast<HashedVar *>(v); }

inline void Retain(Var *v) { if (InHash(v)) { AsHashed(v)->refCount++; } }
inline void Drop(Var *v) { if (InHash(v)) { AsHashed(v)->refCount--; } }

}  // namespace QorVarRec

/*
 * Names of a compiled body's local slots, shared by every frame running
 * it: numVars name values (none for temporaries), each holding a reference.
 */
struct LocalCache {
    int32_t refCount;
    int32_t numVars;
    Qor_Obj *varName0[1];
};

inline Qor_Obj **QorLocalNames(LocalCache *cachePtr) {
    return cachePtr->varName0;
}

/* Trace operation bits: the same values as the record's trace flags. */
#ifndef QOR_VAR_TRACE_WRITE
#   define QOR_VAR_TRACE_WRITE	0x20
#endif
#ifndef QOR_VAR_TRACE_UNSET
#   define QOR_VAR_TRACE_UNSET	0x40
#endif
#ifndef QOR_VAR_TRACE_ARRAY
#   define QOR_VAR_TRACE_ARRAY	0x800
#endif

/*
 * Trace records live in the trace module; iPtr->varTraces maps a Var to
 * the head of its list. One ActiveVarTrace per running walk over a list
 * sits on iPtr->activeVarTraces; unsetting a variable nulls nextTracePtr
 * of the walks on it so they stop cleanly.
 */
struct VarTrace;
struct ActiveVarTrace {
    Var *varPtr;
    ActiveVarTrace *nextPtr;
    VarTrace *nextTracePtr;
};

/*
 * What the variable code needs from the trace module, which installs it
 * with QorSetVarTraceHooks. Without hooks no trace runs.
 */
struct QorVarTraceHooks {
    /* Runs the traces of varPtr and arrayPtr for the operation bits. */
    int (*callTraces)(Interp *iPtr, Var *arrayPtr, Var *varPtr,
	    Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags, int leaveErrMsg,
	    int index);
    /* Frees one variable's detached trace list (deferred release). */
    void (*freeTraceList)(Interp *iPtr, VarTrace *tracePtr);
};

QOR_INTERNAL void	QorSetVarTraceHooks(const QorVarTraceHooks *hooksPtr);
/* The cleanup rule for a variable (and its array) after a trace change. */
QOR_INTERNAL void	QorCleanupVar(Var *varPtr, Var *arrayPtr);
/* The dispatcher: QOR_OK when no hook is installed. */
QOR_INTERNAL int	QorObjCallVarTraces(Interp *iPtr, Var *arrayPtr,
			    Var *varPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int flags, int leaveErrMsg, int index);

/* Tables: a namespace's, a frame's locals, an array's elements. */
QOR_INTERNAL void	QorInitVarHashTable(VarTable *tablePtr,
			    Namespace *nsPtr);
QOR_INTERNAL void	QorInitVarTable(VarTable *tablePtr, Namespace *nsPtr);
/* Unsets every variable (traces run), then frees the entries. */
QOR_INTERNAL void	QorDeleteVarTable(VarTable *tablePtr);
QOR_INTERNAL Var *	QorVarTableFind(VarTable *tablePtr, Qor_Obj *keyPtr);
QOR_INTERNAL Var *	QorVarHashCreateVar(VarTable *tablePtr,
			    const char *name, int *isNewPtr);
QOR_INTERNAL void	QorDeleteNamespaceVars(Namespace *nsPtr);
QOR_INTERNAL void	QorDeleteVars(Interp *iPtr, VarTable *tablePtr);
QOR_INTERNAL void	QorDeleteCompiledLocalVars(Interp *iPtr,
			    CallFrame *framePtr);

/* Lookup; the create flags make missing variables (and arrays). */
QOR_INTERNAL Var *	QorObjLookupVarEx(Qor_Interp *interp,
			    Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags,
			    const char *msg, int createPart1, int createPart2,
			    Var **arrayPtrPtr);
QOR_INTERNAL Var *	QorObjLookupVar(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    const char *part2, int flags, const char *msg,
			    int createPart1, int createPart2, Var **arrayPtrPtr);
QOR_INTERNAL Var *	QorLookupVar(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags, const char *msg,
			    int createPart1, int createPart2, Var **arrayPtrPtr);
QOR_INTERNAL Var *	QorLookupSimpleVar(Qor_Interp *interp,
			    Qor_Obj *varNamePtr, int flags, int create,
			    const char **errMsgPtr, int *indexPtr);
QOR_INTERNAL Var *	QorLookupArrayElement(Qor_Interp *interp,
			    Qor_Obj *arrayNamePtr, Qor_Obj *elNamePtr,
			    int flags, const char *msg, int createArray,
			    int createElem, Var *arrayPtr, int index);

/* Operations on a found variable; index names it when part1 is none. */
QOR_INTERNAL Qor_Obj *	QorPtrGetVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int flags, int index);
QOR_INTERNAL Qor_Obj *	QorPtrSetVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    Qor_Obj *newValuePtr, int flags, int index);
QOR_INTERNAL Qor_Obj *	QorPtrIncrObjVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    Qor_Obj *incrPtr, int flags, int index);
QOR_INTERNAL int	QorPtrUnsetVar(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int flags, int index);
QOR_INTERNAL Qor_Obj *	QorIncrObjVar2(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, Qor_Obj *incrPtr, int flags);
QOR_INTERNAL int	QorObjUnsetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, int flags);

/* Links. */
QOR_INTERNAL int	QorPtrObjMakeUpvar(Qor_Interp *interp, Var *otherPtr,
			    Qor_Obj *myNamePtr, int myFlags, int index);
QOR_INTERNAL int	QorPtrMakeUpvar(Qor_Interp *interp, Var *otherPtr,
			    const char *myName, int myFlags, int index);

/* For the commands: the cleanup rule for one record, a lookup by text, a link. */
QOR_INTERNAL void	QorVarCleanupOne(Var *varPtr);
QOR_INTERNAL Var *	QorFindVarByText(VarTable *tablePtr, const char *name,
			    int length);
QOR_INTERNAL int	QorObjMakeUpvar(Qor_Interp *interp, CallFrame *framePtr,
			    Qor_Obj *otherP1Ptr, Qor_Obj *otherP2Ptr,
			    int otherFlags, Qor_Obj *myNamePtr, int myFlags,
			    int index);

QOR_INTERNAL int	QorArraySet(Qor_Interp *interp, Qor_Obj *arrayNameObj,
			    Qor_Obj *arrayElemObj);

/* "can't %s \"%s%s%s%s\": %s" as the result. */
QOR_INTERNAL void	QorObjVarErrMsg(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, const char *operation,
			    const char *reason, int index);
QOR_INTERNAL void	QorVarErrMsg(Qor_Interp *interp, const char *part1,
			    const char *part2, const char *operation,
			    const char *reason);

extern QOR_INTERNAL const Qor_ObjType qorLocalVarNameType;
extern QOR_INTERNAL const Qor_ObjType qorParsedVarNameType;
extern QOR_INTERNAL const Qor_ObjType qorArraySearchType;

/* Commands. */
QOR_INTERNAL int	Qor_SetObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_AppendObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_LappendObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_UnsetObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_UpvarObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_GlobalObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_VariableObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL Qor_Command QorInitArrayCmd(Qor_Interp *interp);

#endif /* QOR_VARINT_H */
