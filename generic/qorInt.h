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

#define QOR_PARSE_DECIMAL_ONLY		1
#define QOR_PARSE_OCTAL_ONLY		2
#define QOR_PARSE_HEXADECIMAL_ONLY	4
#define QOR_PARSE_INTEGER_ONLY		8
#define QOR_PARSE_SCAN_PREFIXES		16
#define QOR_PARSE_NO_WHITESPACE		32
#define QOR_PARSE_BINARY_ONLY		64

/*
 * Scans one number from bytes/numBytes (numBytes < 0: up to the NUL), or
 * from the value's string form when bytes is null. On success the value,
 * if given, gets the number as its internal form.
 */
QOR_INTERNAL int	QorParseNumber(Qor_Interp *interp, Qor_Obj *objPtr,
			    const char *expected, const char *bytes, int numBytes,
			    const char **endPtrPtr, int flags);
QOR_INTERNAL double	QorBignumToDouble(const mp_int *bignum);
QOR_INTERNAL double	QorCeil(const mp_int *bignum);
QOR_INTERNAL double	QorFloor(const mp_int *bignum);
QOR_INTERNAL void	QorInitDoubleConversion(void);
QOR_INTERNAL void	QorFinalizeDoubleConversion(void);

/* Digit generation modes of QorDoubleDigits. */
#define QOR_DD_SHORTEST		0	/* shortest digits that read back */
#define QOR_DD_E_FORMAT		2	/* ndigits significant digits */

/*
 * Digits of a finite non-zero double: returns a newly allocated (Qor_Alloc)
 * NUL-terminated digit string d1 d2 ... dn without trailing zeros; value =
 * 0.d1d2...dn x 10^(*decpt), the sign in *signum (1 when negative).
 */
QOR_INTERNAL char *	QorDoubleDigits(double value, int ndigits, int mode,
			    int *decpt, int *signum, char **endPtr);
/* Formats a double in its canonical string form with the given precision. */
QOR_INTERNAL int	QorFormatDouble(double value, int precision, char *dst);
#define QOR_DOUBLE_SPACE 32

/*
 * ========================================================================
 * Interpreters and results: qorBasic.cc, qorResult.cc
 *
 * The interpreter record grows with the evaluation machinery; what is here
 * is what values and conversions need to report errors.
 * ========================================================================
 */

#define QOR_INTERP_DELETED	0x1

struct Interp {
    /* Public view (struct Qor_Interp). */
    char *result;
    Qor_FreeProc *freeProc;
    int errorLine;
    const void *stubTable;

    int flags;
    Qor_Obj *objResult;
    Qor_Obj *errorCode;
    Qor_Obj *emptyObj;
    char resultSpace[201];
};

inline Interp *AsInterp(Qor_Interp *interp) {
    return reinterpret_cast<Interp *>(interp);
}

/*
 * Sets a formatted error message as the result and an error code given as
 * a list text ("QOR VALUE NUMBER"); returns QOR_ERROR. A null interpreter
 * only returns QOR_ERROR.
 */
QOR_INTERNAL int	QorErrorf(Qor_Interp *interp, const char *errorCode,
			    const char *format, ...) QOR_FORMAT(3, 4);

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
