/*
 * qorInt.h --
 *
 *	Internal records and functions shared between the modules of the
 *	library. C++ only; nothing here is part of the public interface.
 *	Each module keeps its declarations in its own section.
 *
 *	Ownership rule for values: a raw Qor_Obj * parameter is borrowed. A
 *	function that keeps a value takes its own reference; ObjRef (below)
 *	carries an owned reference in C++ code.
 */

#ifndef QOR_INT_H
#define QOR_INT_H

#include "qor.h"
#include "qorTomMath.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

/* Functions shared between modules but not exported. */
#define QOR_INTERNAL __attribute__((visibility("hidden")))

#ifdef NDEBUG
#   define QOR_ASSERT(cond) ((void) 0)
#else
#   define QOR_ASSERT(cond) \
	((cond) ? (void) 0 : Qor_Panic("assertion failed: %s, %s line %d", \
		#cond, __FILE__, __LINE__))
#endif

/*
 * ========================================================================
 * Owned value references.
 * ========================================================================
 */

class ObjRef {
public:
    ObjRef() noexcept : objPtr(nullptr) {}
    explicit ObjRef(Qor_Obj *o) noexcept : objPtr(o) {
	if (o) { QorInlineIncrRefCount(o); }
    }
    ObjRef(const ObjRef &other) noexcept : ObjRef(other.objPtr) {}
    ObjRef(ObjRef &&other) noexcept : objPtr(other.objPtr) {
	other.objPtr = nullptr;
    }
    ObjRef &operator=(ObjRef other) noexcept {
	std::swap(objPtr, other.objPtr);
	return *this;
    }
    ~ObjRef() {
	if (objPtr) { QorInlineDecrRefCount(objPtr); }
    }
    Qor_Obj *get() const noexcept { return objPtr; }
    Qor_Obj *operator->() const noexcept { return objPtr; }
    explicit operator bool() const noexcept { return objPtr != nullptr; }
    /* Hands the reference to the caller. */
    Qor_Obj *release() noexcept {
	Qor_Obj *o = objPtr;
	objPtr = nullptr;
	return o;
    }
private:
    Qor_Obj *objPtr;
};

/*
 * ========================================================================
 * Memory: qorThreadAlloc.cc, qorPreserve.cc
 * ========================================================================
 */

QOR_INTERNAL void *	QorpAlloc(unsigned int size);
QOR_INTERNAL void *	QorpRealloc(void *ptr, unsigned int size);
QOR_INTERNAL void	QorpFree(void *ptr);
QOR_INTERNAL Qor_Obj *	QorThreadAllocObj(void);
QOR_INTERNAL void	QorThreadFreeObj(Qor_Obj *objPtr);
QOR_INTERNAL void	QorFinalizeThreadAlloc(void);
QOR_INTERNAL void	QorFinalizeMemorySubsystem(void);
QOR_INTERNAL void	QorFinalizePreserve(void);
QOR_INTERNAL int	QorDumpMemoryInfo(ClientData clientData, int flags);

typedef struct QorHandleStruct *QorHandle;
QOR_INTERNAL QorHandle	QorHandleCreate(void *ptr);
QOR_INTERNAL void	QorHandleFree(QorHandle handle);
QOR_INTERNAL QorHandle	QorHandlePreserve(QorHandle handle);
QOR_INTERNAL void	QorHandleRelease(QorHandle handle);
#define QorHandleGet(handle) (*(void **) (handle))

/*
 * ========================================================================
 * Value records and types: qorObj.cc
 * ========================================================================
 */

QOR_INTERNAL void	QorInitObjSubsystem(void);
QOR_INTERNAL void	QorFinalizeObjects(void);
QOR_INTERNAL void	QorSetDuplicateObj(Qor_Obj *targetPtr, Qor_Obj *srcPtr);

#define QorObjBeingDeleted(objPtr) ((objPtr)->length == -1)

/* The process-wide empty string every empty value points at. */
extern QOR_INTERNAL char qorEmptyString;
#define qorEmptyStringRep (&qorEmptyString)

/* Gives a value the shared empty string as its string form. */
#define QorInitStringRep(objPtr, bytes, len) \
    do { \
	if ((len) == 0) { \
	    (objPtr)->bytes = qorEmptyStringRep; \
	    (objPtr)->length = 0; \
	} else { \
	    (objPtr)->bytes = (char *) Qor_Alloc((unsigned) (len) + 1); \
	    std::memcpy((objPtr)->bytes, (bytes), (size_t) (len)); \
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

/*
 * ========================================================================
 * Number parsing and formatting: qorStrToD.cc
 * ========================================================================
 */

/*
 * ========================================================================
 * Hash tables: qorHash.cc
 * ========================================================================
 */

extern QOR_INTERNAL const Qor_HashKeyType qorStringHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorOneWordHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorArrayHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorObjHashKeyType;

#endif /* QOR_INT_H */
