/*
 * qorObjInt.h --
 *
 *	Value records and types: qorObj.cc
 */

#ifndef QOR_OBJINT_H
#define QOR_OBJINT_H

#include "qorBase.h"
#include "qorAlloc.h"

QOR_INTERNAL void	QorInitObjSubsystem(void);
QOR_INTERNAL void	QorFinalizeObjects(void);
QOR_INTERNAL void	QorSetDuplicateObj(Qor_Obj *targetPtr, Qor_Obj *srcPtr);

#define QorObjBeingDeleted(objPtr) ((objPtr)->length == -1)

/* The process-wide empty string every empty value points at. */
extern QOR_INTERNAL char qorEmptyString;
#define qorEmptyStringRep (&qorEmptyString)

/* Gives a value a copy of the text as its string form (empty: the shared one). */
#define QorInitStringRep(objPtr, srcBytes, len) \
    do { \
	if ((len) == 0) { \
	    (objPtr)->bytes = qorEmptyStringRep; \
	    (objPtr)->length = 0; \
	} else { \
	    (objPtr)->bytes = (char *) Qor_Alloc((unsigned) (len) + 1); \
	    std::memcpy((objPtr)->bytes, (srcBytes), (size_t) (len)); \
	    (objPtr)->bytes[len] = '\0'; \
	    (objPtr)->length = (int32_t) (len); \
	} \
    } while (0)

/* Releases the internal form, leaving a pure string. */
#define QorFreeIntRep(objPtr) \
    do { \
	if ((objPtr)->typePtr != nullptr) { \
	    if ((objPtr)->typePtr->freeIntRepProc) { \
		(objPtr)->typePtr->freeIntRepProc(objPtr); \
	    } \
	    (objPtr)->typePtr = nullptr; \
	} \
    } while (0)

/* Number kinds reported by QorGetNumberFromObj. */
#define QOR_NUMBER_LONG		1
#define QOR_NUMBER_WIDE		2
#define QOR_NUMBER_BIG		3
#define QOR_NUMBER_DOUBLE	4
#define QOR_NUMBER_NAN		5

QOR_INTERNAL int	QorGetNumberFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    void **clientDataPtr, int *typePtr);
QOR_INTERNAL void	QorSetBignumIntRep(Qor_Obj *objPtr, mp_int *bignumValue);
/* A read-only view of a bignum value's digits, valid while the value keeps
 * its internal form; never cleared or changed through the view. */
QOR_INTERNAL void	QorBignumView(const Qor_Obj *objPtr, mp_int *viewPtr);

extern QOR_INTERNAL const Qor_ObjType qorIntType;
extern QOR_INTERNAL const Qor_ObjType qorWideIntType;
extern QOR_INTERNAL const Qor_ObjType qorBignumType;
extern QOR_INTERNAL const Qor_ObjType qorDoubleType;
extern QOR_INTERNAL const Qor_ObjType qorBooleanType;
extern QOR_INTERNAL const Qor_ObjType qorBooleanStringType;
extern QOR_INTERNAL const Qor_ObjType qorCmdNameType;

/* Continuation-line offsets attached to script values. */
typedef struct ContLineLoc {
    int num;
    int loc[1];		/* num offsets, then -1 */
} ContLineLoc;

QOR_INTERNAL ContLineLoc *QorContinuationsEnter(Qor_Obj *objPtr, int num,
			    int *loc);
QOR_INTERNAL void	QorContinuationsEnterDerived(Qor_Obj *objPtr, int start,
			    int *clNext);
QOR_INTERNAL void	QorContinuationsCopy(Qor_Obj *objPtr, Qor_Obj *originObjPtr);
QOR_INTERNAL ContLineLoc *QorContinuationsGet(Qor_Obj *objPtr);

/* Per-thread value of qor_precision: 0 (shortest) or 1..17 digits. */
QOR_INTERNAL int	QorGetPrecision(void);
QOR_INTERNAL void	QorSetPrecision(int precision);

/* Text of ::qor::unsupported::representation for a value (new value). */
QOR_INTERNAL Qor_Obj *	QorObjRepresentation(Qor_Obj *objPtr);

/*
 * Command-name cache. The record is shared between duplicated values by
 * its own count and holds one reference on the command.
 */
struct Command;
struct Namespace;

typedef struct ResolvedCmdName {
    Command *cmdPtr;
    Namespace *refNsPtr;	/* none when the name began with "::" */
    std::size_t refNsId;	/* refNsPtr's serial at resolution */
    int refNsCmdEpoch;		/* refNsPtr's commandEpoch at resolution */
    int cmdEpoch;		/* cmdPtr's epoch at resolution */
    int refCount;
} ResolvedCmdName;

QOR_INTERNAL void	QorSetCmdNameObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    Command *cmdPtr);

/*
 * Creators for the library's own code: the record comes off the thread's
 * list inline. Same results as the exported functions, which stay for
 * embedders; qorObj.cc defines QOR_NO_INLINE_NEWOBJ to define those.
 */
inline Qor_Obj *
QorNewObj(void)
{
    Qor_Obj *objPtr = QorThreadAllocObj();
    objPtr->refCount = 0;
    objPtr->bytes = qorEmptyStringRep;
    objPtr->length = 0;
    objPtr->typePtr = nullptr;
    return objPtr;
}

inline Qor_Obj *
QorNewIntObj(int intValue)
{
    Qor_Obj *objPtr = QorThreadAllocObj();
    objPtr->refCount = 0;
    objPtr->bytes = nullptr;
    objPtr->length = 0;
    objPtr->internalRep.longValue = intValue;
    objPtr->typePtr = &qorIntType;
    return objPtr;
}

/* Values that fit 32 bits are "int", others "wideInt". */
inline Qor_Obj *
QorNewWideIntObj(Qor_WideInt wideValue)
{
    Qor_Obj *objPtr = QorThreadAllocObj();
    objPtr->refCount = 0;
    objPtr->bytes = nullptr;
    objPtr->length = 0;
    if (wideValue >= INT32_MIN && wideValue <= INT32_MAX) {
	objPtr->internalRep.longValue = (int32_t) wideValue;
	objPtr->typePtr = &qorIntType;
    } else {
	objPtr->internalRep.wideValue = wideValue;
	objPtr->typePtr = &qorWideIntType;
    }
    return objPtr;
}

inline Qor_Obj *
QorNewDoubleObj(double doubleValue)
{
    Qor_Obj *objPtr = QorThreadAllocObj();
    objPtr->refCount = 0;
    objPtr->bytes = nullptr;
    objPtr->length = 0;
    objPtr->internalRep.doubleValue = doubleValue;
    objPtr->typePtr = &qorDoubleType;
    return objPtr;
}

#ifndef QOR_NO_INLINE_NEWOBJ
#   define Qor_NewObj()			QorNewObj()
#   define Qor_NewIntObj(intValue)	QorNewIntObj(intValue)
#   define Qor_NewBooleanObj(boolValue)	QorNewIntObj((boolValue) != 0)
#   define Qor_NewWideIntObj(wideValue)	QorNewWideIntObj(wideValue)
#   define Qor_NewLongObj(longValue)	QorNewWideIntObj((Qor_WideInt) (longValue))
#   define Qor_NewDoubleObj(doubleValue)	QorNewDoubleObj(doubleValue)
#endif

#endif /* QOR_OBJINT_H */
