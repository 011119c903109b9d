/*
 * qorMathFunc.cc --
 *
 *	The math functions of ::qor::mathfunc (ordinary commands on number
 *	values, exact for integers of any size) and the operator commands of
 *	::qor::mathop, which run the operator's own instruction through a small
 *	operator tree. Start-up hook: QorInitMathCmds.
 */

#include "qorExpr.h"
#include "qorBuiltins.h"
#include "qorCompCmds.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

namespace {

// Computes math results from command words and leaves either a value or an error message in the
// interpreter. A typical function checks its argument count, has the argument classified by number
// kind, then works in host doubles where those suffice and in bignums where they would lose
// digits. The operator commands do no arithmetic themselves: they lay out an array of linked nodes
// and pass it, with a cursor over the operands, to QorExecConstantExprTree. Two static tables
// drive registration and also serve as client data, so their entries must outlive the commands.
// The random generator's state is kept per interpreter and shared by rand and srand.
constexpr const char *kDomainCode =
	"ARITH DOMAIN {domain error: argument not in valid range}";

/* The function's name as written after the last "::" of its command word. */
const char *
FuncName(Qor_Obj *wordPtr)
{
    const char *name = Qor_GetString(wordPtr);
    const char *tail = name;
    // The scan goes on to the end, so a later "::" replaces an earlier one; with "a:::b" the tail
    // is first ":b" and then "b". Reading p[1] stays in bounds because p[0] is not the terminator.
    // A name without "::" is returned whole, and the result points into the word's own string.
    for (const char *p = name; *p; p++) {
	if (p[0] == ':' && p[1] == ':') {
	    tail = p + 2;
	}
    }
    return tail;
}

int
WrongArgs(Qor_Interp *interp, int objc, int wanted, Qor_Obj *const objv[])
{
    // wanted leaves out the command word, hence objc - 1. For example, atan2 with one argument has
    // objc 2 and wanted 2, so 1 < 2 selects "few".
    return QorErrorf(interp, "QOR WRONGARGS",
	    "too %s arguments for math function \"%s\"",
	    objc - 1 < wanted ? "few" : "many", FuncName(objv[0]));
}

/* Reports a failed floating-point operation from errno and its result. */
int
FloatError(Qor_Interp *interp, double value)
{
    // Saved first, because the calls that build the message may change errno.
    int err = errno;
    // The NaN test catches an invalid operation even when the host library left errno at 0.
    if (err == EDOM || std::isnan(value)) {
	return QorErrorf(interp, kDomainCode,
		"domain error: argument not in valid range");
    }
    if (err == ERANGE || std::isinf(value)) {
	if (value == 0.0) {
	    return QorErrorf(interp,
		    "ARITH UNDERFLOW {floating-point value too small to represent}",
		    "floating-point value too small to represent");
	}
	return QorErrorf(interp,
		"ARITH OVERFLOW {floating-point value too large to represent}",
		"floating-point value too large to represent");
    }
    Qor_Obj *msg = Qor_ObjPrintf("unknown floating-point error, errno = %d", err);
    Qor_SetObjResult(interp, msg);
    Qor_SetErrorCode(interp, "ARITH", "UNKNOWN", Qor_GetString(msg), nullptr);
    return QOR_ERROR;
}

/* The result of a host math call made with errno cleared. */
int
CheckDoubleResult(Qor_Interp *interp, double value)
{
    // NaN is refused here, so the ERANGE exemption below is left to deal with zero and infinity.
    if (std::isnan(value)) {
	return FloatError(interp, value);
    }
    // A range error that ended in zero or infinity is accepted as the result: exp(1000) gives
    // infinity and exp(-1000) gives 0.0. EDOM still becomes an error.
    if (errno != 0 && !(errno == ERANGE && (value == 0.0 || std::isinf(value)))) {
	return FloatError(interp, value);
    }
    Qor_SetObjResult(interp, Qor_NewDoubleObj(value));
    return QOR_OK;
}

/* The number kind and a pointer to its value; a NaN fails as double access does. */
int
GetNumber(Qor_Interp *interp, Qor_Obj *objPtr, void **ptrPtr, int *typePtr)
{
    if (QorGetNumberFromObj(interp, objPtr, ptrPtr, typePtr) != QOR_OK) {
	return QOR_ERROR;
    }
    // The double access is made for the error it reports; d is not used, and the function fails
    // whatever that call returns. Callers can therefore assume that the kind is never NaN.
    if (*typePtr == QOR_NUMBER_NAN) {
	double d;
	Qor_GetDoubleFromObj(interp, objPtr, &d);
	return QOR_ERROR;
    }
    return QOR_OK;
}

// Valid for the two fixed-size integer kinds alone: a LONG is stored as 32 bits and is widened
// here, and any other type is read as 64 bits. Callers must sort out doubles and bignums
// beforehand.
inline Qor_WideInt
IntegerValue(const void *ptr, int type)
{
    return type == QOR_NUMBER_LONG ? (Qor_WideInt) *static_cast<const int32_t *>(ptr)
	    : *static_cast<const Qor_WideInt *>(ptr);
}

// The caller owns the initialized bignum and must either clear it or hand it to Qor_NewBignumObj.
// Failure panics, so there is no status to check.
void
InitBignum(mp_int *bigPtr, Qor_WideInt w)
{
    if (mp_init_i64(bigPtr, w) != MP_OKAY) {
	Qor_Panic("initialization failure in math function");
    }
}

// Gives the caller a bignum of its own to modify or hand on, leaving the one inside the argument
// object untouched.
void
CopyBignum(mp_int *bigPtr, const mp_int *srcPtr)
{
    if (mp_init_copy(bigPtr, srcPtr) != MP_OKAY) {
	Qor_Panic("initialization failure in math function");
    }
}

/* A double truncated toward zero as an integer of the smallest kind. */
Qor_Obj *
TruncatedDouble(Qor_Interp *interp, double d)
{
    // The bounds lie just inside the 64-bit limits of about 9.223e18, since casting a double
    // outside that range is undefined. Infinities fail the test too and go to the bignum
    // conversion, whose failure comes back as nullptr.
    if (d > -9.2e18 && d < 9.2e18) {
	return Qor_NewWideIntObj((Qor_WideInt) d);
    }
    mp_int big;
    if (Qor_InitBignumFromDouble(interp, d, &big) != QOR_OK) {
	return nullptr;
    }
    return Qor_NewBignumObj(&big);
}

/* ---------------------------------------------------------------------
 * Host math library wrappers.
 */

struct UnaryDoubleFunc {
    // The pointer is wrapped in a struct because client data is a void pointer, and a function
    // pointer cannot portably be converted to one. The declared signature also picks the double
    // overload of each std function.
    double (*fn)(double);
};
struct BinaryDoubleFunc {
    double (*fn)(double, double);
};

int
ExprUnaryFunc(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    double d;
    if (Qor_GetDoubleFromObj(interp, objv[1], &d) != QOR_OK) {
	return QOR_ERROR;
    }
    // Host functions set errno on failure but do not reset it on success, so a stale value would
    // look like an error. It is cleared after the argument conversion, which might itself touch
    // errno.
    errno = 0;
    return CheckDoubleResult(interp,
	    static_cast<const UnaryDoubleFunc *>(clientData)->fn(d));
}

int
ExprBinaryFunc(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	return WrongArgs(interp, objc, 2, objv);
    }
    double d1, d2;
    if (Qor_GetDoubleFromObj(interp, objv[1], &d1) != QOR_OK
	    || Qor_GetDoubleFromObj(interp, objv[2], &d2) != QOR_OK) {
	return QOR_ERROR;
    }
    // Cleared only once both conversions are done, so that CheckDoubleResult sees nothing but what
    // fn itself set.
    errno = 0;
    return CheckDoubleResult(interp,
	    static_cast<const BinaryDoubleFunc *>(clientData)->fn(d1, d2));
}

/* ---------------------------------------------------------------------
 * The other functions.
 */

int
ExprAbsFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    void *ptr;
    int type;
    if (GetNumber(interp, objv[1], &ptr, &type) != QOR_OK) {
	return QOR_ERROR;
    }
    // A break means the argument is already its own absolute value; the argument object itself
    // then becomes the result. The branches that have to change the value set a new object and
    // return.
    switch (type) {
    case QOR_NUMBER_LONG:
    case QOR_NUMBER_WIDE: {
	Qor_WideInt w = IntegerValue(ptr, type);
	if (w > 0) {
	    break;
	}
	if (w == 0) {
	    /* "-0" and the like are written negative but are 0. */
	    const char *s = Qor_GetString(objv[1]);
	    const char *zero = std::strchr(s, '0');
	    const char *minus = std::strchr(s, '-');
	    // The text is examined because an integer zero keeps no sign. In "-0" the minus comes
	    // before the first zero, so a fresh 0 is returned; plain "0" is passed through.
	    if (minus != nullptr && (zero == nullptr || minus < zero)) {
		Qor_SetObjResult(interp, Qor_NewIntObj(0));
		return QOR_OK;
	    }
	    break;
	}
	// The negation of the smallest 64-bit integer, 2^63, does not fit in 64 bits and -w would
	// overflow, so the result is built directly as a bignum.
	if (w == INT64_MIN) {
	    mp_int big;
	    if (mp_init_u64(&big, (uint64_t) 1 << 63) != MP_OKAY) {
		Qor_Panic("initialization failure in math function");
	    }
	    Qor_SetObjResult(interp, Qor_NewBignumObj(&big));
	    return QOR_OK;
	}
	Qor_SetObjResult(interp, Qor_NewWideIntObj(-w));
	return QOR_OK;
    }
    case QOR_NUMBER_DOUBLE: {
	double d = *static_cast<const double *>(ptr);
	// -0.0 < 0.0 is false, so negative zero needs the signbit test to come out as 0.0.
	if (d < 0.0 || (d == 0.0 && std::signbit(d))) {
	    Qor_SetObjResult(interp, Qor_NewDoubleObj(-d));
	    return QOR_OK;
	}
	break;
    }
    case QOR_NUMBER_BIG: {
	const mp_int *srcPtr = static_cast<const mp_int *>(ptr);
	if (mp_isneg(srcPtr)) {
	    mp_int big;
	    // The negation works on a copy, because srcPtr belongs to the argument object, which
	    // others may share.
	    CopyBignum(&big, srcPtr);
	    if (mp_neg(&big, &big) != MP_OKAY) {
		Qor_Panic("math function: mp_neg failed");
	    }
	    Qor_SetObjResult(interp, Qor_NewBignumObj(&big));
	    return QOR_OK;
	}
	break;
    }
    }
    Qor_SetObjResult(interp, objv[1]);
    return QOR_OK;
}

int
ExprBoolFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    int value;
    if (Qor_GetBooleanFromObj(interp, objv[1], &value) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewBooleanObj(value));
    return QOR_OK;
}

// Shared body of ceil and floor. The result is a double for every kind of argument, so ceil of the
// integer 3 gives 3.0.
int
CeilFloor(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool ceiling)
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    void *ptr;
    int type;
    if (GetNumber(interp, objv[1], &ptr, &type) != QOR_OK) {
	return QOR_ERROR;
    }
    double d;
    if (type == QOR_NUMBER_DOUBLE) {
	double v = *static_cast<const double *>(ptr);
	d = ceiling ? std::ceil(v) : std::floor(v);
    } else if (type == QOR_NUMBER_LONG) {
	// Every 32-bit integer has an exact double, so there is nothing to round in either direction.
	d = (double) *static_cast<const int32_t *>(ptr);
    } else {
	/* Exact: a 64-bit or big integer may have no equal double. */
	mp_int big;
	if (type == QOR_NUMBER_WIDE) {
	    InitBignum(&big, *static_cast<const Qor_WideInt *>(ptr));
	} else {
	    CopyBignum(&big, static_cast<const mp_int *>(ptr));
	}
	// 9007199254740993 (2^53 + 1) lies between the doubles ending in 992 and 994. A plain cast
	// would pick the same neighbour for ceil and floor, so the direction has to be applied during
	// the conversion.
	d = ceiling ? QorCeil(&big) : QorFloor(&big);
	mp_clear(&big);
    }
    Qor_SetObjResult(interp, Qor_NewDoubleObj(d));
    return QOR_OK;
}

int
ExprCeilFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return CeilFloor(interp, objc, objv, true);
}

int
ExprFloorFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return CeilFloor(interp, objc, objv, false);
}

int
ExprDoubleFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    double d;
    if (Qor_GetDoubleFromObj(interp, objv[1], &d) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewDoubleObj(d));
    return QOR_OK;
}

/* entier of the argument: integers as they are, doubles truncated. */
Qor_Obj *
Entier(Qor_Interp *interp, Qor_Obj *objPtr, void **ptrPtr, int *typePtr)
{
    // On success ptrPtr and typePtr describe objPtr, not the returned object. For a double these
    // differ, and a caller that wants the truncated value must classify the result again, as
    // LowBits does. For integers the argument object itself is returned.
    if (GetNumber(interp, objPtr, ptrPtr, typePtr) != QOR_OK) {
	return nullptr;
    }
    if (*typePtr == QOR_NUMBER_DOUBLE) {
	return TruncatedDouble(interp, *static_cast<const double *>(*ptrPtr));
    }
    return objPtr;
}

int
ExprEntierFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    void *ptr;
    int type;
    Qor_Obj *resultPtr = Entier(interp, objv[1], &ptr, &type);
    if (resultPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}

/* The low 64 bits of entier(x), two's complement. */
int
LowBits(Qor_Interp *interp, Qor_Obj *objPtr, uint64_t *bitsPtr)
{
    void *ptr;
    int type;
    Qor_Obj *valuePtr = Entier(interp, objPtr, &ptr, &type);
    if (valuePtr == nullptr) {
	return QOR_ERROR;
    }
    // Holds a reference while ptr points into the object, and releases a temporary made by
    // truncation on every way out.
    ObjRef hold(valuePtr);
    // After truncation ptr still refers to the original double, so the new integer object is
    // looked up again.
    if (valuePtr != objPtr && QorGetNumberFromObj(interp, valuePtr, &ptr,
	    &type) != QOR_OK) {
	return QOR_ERROR;
    }
    if (type == QOR_NUMBER_BIG) {
	*bitsPtr = (uint64_t) mp_get_i64(static_cast<const mp_int *>(ptr));
    } else {
	*bitsPtr = (uint64_t) IntegerValue(ptr, type);
    }
    return QOR_OK;
}

int
ExprIntFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    uint64_t bits;
    if (LowBits(interp, objv[1], &bits) != QOR_OK) {
	return QOR_ERROR;
    }
    // Keeps the low 32 bits and reads them as signed: 4294967297 (2^32 + 1) gives 1, and
    // 2147483648 gives -2147483648. Large values wrap rather than fail.
    Qor_SetObjResult(interp, Qor_NewIntObj((int32_t) (uint32_t) bits));
    return QOR_OK;
}

int
ExprWideFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    uint64_t bits;
    if (LowBits(interp, objv[1], &bits) != QOR_OK) {
	return QOR_ERROR;
    }
    // The same wrap at 64 bits: 18446744073709551615 (2^64 - 1) gives -1.
    Qor_SetObjResult(interp, Qor_NewWideIntObj((Qor_WideInt) bits));
    return QOR_OK;
}

int
NegativeRoot(Qor_Interp *interp)
{
    return QorErrorf(interp, kDomainCode, "square root of negative argument");
}

// Integer square root, rounded down. Takes over bigPtr and clears it, so the caller must not use
// or clear it afterwards.
Qor_Obj *
BigSquareRoot(mp_int *bigPtr)
{
    mp_int root;
    if (mp_init(&root) != MP_OKAY || mp_sqrt(bigPtr, &root) != MP_OKAY) {
	Qor_Panic("math function: mp_sqrt failed");
    }
    mp_clear(bigPtr);
    return Qor_NewBignumObj(&root);
}

int
ExprIsqrtFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    void *ptr;
    int type;
    if (GetNumber(interp, objv[1], &ptr, &type) != QOR_OK) {
	return QOR_ERROR;
    }
    // Up to this limit each integer is exactly representable as a double, so the host square root
    // can be used. Beyond it the cast could change the operand and with it the last digit of the
    // root, so those values take the bignum path.
    constexpr double kExactLimit = 9007199254740991.0;	/* 2^53 - 1 */
    mp_int big;
    switch (type) {
    case QOR_NUMBER_DOUBLE: {
	double d = *static_cast<const double *>(ptr);
	// Negative zero is not below 0.0 and so yields 0, while -0.5 is rejected before any truncation
	// could turn it into 0.
	if (d < 0.0) {
	    return NegativeRoot(interp);
	}
	if (d <= kExactLimit) {
	    Qor_SetObjResult(interp, Qor_NewWideIntObj((Qor_WideInt) std::sqrt(d)));
	    return QOR_OK;
	}
	if (Qor_InitBignumFromDouble(interp, d, &big) != QOR_OK) {
	    return QOR_ERROR;
	}
	break;
    }
    case QOR_NUMBER_LONG:
    case QOR_NUMBER_WIDE: {
	Qor_WideInt w = IntegerValue(ptr, type);
	if (w < 0) {
	    return NegativeRoot(interp);
	}
	if (w < (Qor_WideInt) kExactLimit) {
	    Qor_SetObjResult(interp,
		    Qor_NewWideIntObj((Qor_WideInt) std::sqrt((double) w)));
	    return QOR_OK;
	}
	InitBignum(&big, w);
	break;
    }
    // Only bignums get here: GetNumber has refused NaN and the other kinds have their own cases.
    default:
	if (mp_isneg(static_cast<const mp_int *>(ptr))) {
	    return NegativeRoot(interp);
	}
	CopyBignum(&big, static_cast<const mp_int *>(ptr));
	break;
    }
    Qor_SetObjResult(interp, BigSquareRoot(&big));
    return QOR_OK;
}

int
ExprSqrtFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    void *ptr;
    int type;
    if (GetNumber(interp, objv[1], &ptr, &type) != QOR_OK) {
	return QOR_ERROR;
    }
    double d;
    if (type == QOR_NUMBER_DOUBLE) {
	d = std::sqrt(*static_cast<const double *>(ptr));
    } else if (type == QOR_NUMBER_BIG) {
	const mp_int *srcPtr = static_cast<const mp_int *>(ptr);
	d = QorBignumToDouble(srcPtr);
	// For example, 10**400 converts to infinity, but its root 10**200 fits a double. The root is
	// therefore taken in integers first and converted afterwards.
	if (std::isinf(d) && !mp_isneg(srcPtr)) {
	    /* Too large for a double: the root still is not. */
	    mp_int root, big;
	    CopyBignum(&big, srcPtr);
	    if (mp_init(&root) != MP_OKAY || mp_sqrt(&big, &root) != MP_OKAY) {
		Qor_Panic("math function: mp_sqrt failed");
	    }
	    d = QorBignumToDouble(&root);
	    mp_clear(&root);
	    mp_clear(&big);
	} else {
	    d = std::sqrt(d);
	}
    } else {
	d = std::sqrt((double) IntegerValue(ptr, type));
    }
    Qor_SetObjResult(interp, Qor_NewDoubleObj(d));
    return QOR_OK;
}

int
ExprRoundFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    void *ptr;
    int type;
    if (GetNumber(interp, objv[1], &ptr, &type) != QOR_OK) {
	return QOR_ERROR;
    }
    // An integer is already round, and returning the argument object avoids a trip through double
    // that could lose digits.
    if (type != QOR_NUMBER_DOUBLE) {
	Qor_SetObjResult(interp, objv[1]);
	return QOR_OK;
    }
    double whole;
    // modf gives both parts the sign of the argument, so halves round away from zero: 2.5 splits
    // into 2 and 0.5 and gives 3, and -2.5 splits into -2 and -0.5 and gives -3. Adding 0.5 and
    // truncating instead could round wrongly just below a half.
    double fraction = std::modf(*static_cast<const double *>(ptr), &whole);
    if (fraction <= -0.5) {
	whole -= 1.0;
    } else if (fraction >= 0.5) {
	whole += 1.0;
    }
    Qor_Obj *resultPtr = TruncatedDouble(interp, whole);
    if (resultPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}

/*
 * The minimal standard generator (Park and Miller) by Schrage's method,
 * which keeps every product within 32 bits.
 */
constexpr long kRandIA = 16807;
// The modulus, 2^31 - 1. The next two constants are its quotient and remainder on division by
// kRandIA: 16807 * 127773 + 2836 = 2147483647. Changing one of the four means recomputing the
// others.
constexpr long kRandIM = 2147483647;
constexpr long kRandIQ = 127773;
constexpr long kRandIR = 2836;

void
SeedRandom(Interp *iPtr, long seed)
{
    iPtr->randSeed = seed & 0x7FFFFFFF;
    // The state must stay between 1 and kRandIM - 1. Zero would reproduce itself forever, and
    // kRandIM would turn into zero on the next step; the exclusive or moves both to usable values.
    if (iPtr->randSeed == 0 || iPtr->randSeed == kRandIM) {
	iPtr->randSeed ^= 123459876;
    }
    iPtr->flags |= RAND_SEED_INITIALIZED;
}

double
NextRandom(Interp *iPtr)
{
    // Computes kRandIA * seed mod kRandIM without forming the large product. With seed 127773, tmp
    // is 1 and the next line gives 16807 * 0 - 2836 = -2836; adding kRandIM makes 2147480811,
    // which is the full product.
    long tmp = iPtr->randSeed / kRandIQ;
    iPtr->randSeed = kRandIA * (iPtr->randSeed - tmp * kRandIQ) - kRandIR * tmp;
    if (iPtr->randSeed < 0) {
	iPtr->randSeed += kRandIM;
    }
    // As the state is never 0 or kRandIM, the result lies strictly between 0 and 1.
    return (double) iPtr->randSeed * (1.0 / (double) kRandIM);
}

int
ExprRandFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	return WrongArgs(interp, objc, 0, objv);
    }
    Interp *iPtr = AsInterp(interp);
    // Seeded on first use from the time in microseconds and the thread, unless srand has already
    // set the flag. Mixing in the thread makes interpreters that start at the same moment in
    // different threads likely to differ.
    if (!(iPtr->flags & RAND_SEED_INITIALIZED)) {
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	long clicks = (long) tv.tv_sec * 1000000L + (long) tv.tv_usec;
	SeedRandom(iPtr, clicks + (long) ((uintptr_t) Qor_GetCurrentThread() << 12));
    }
    Qor_SetObjResult(interp, Qor_NewDoubleObj(NextRandom(iPtr)));
    return QOR_OK;
}

int
ExprSrandFunc(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return WrongArgs(interp, objc, 1, objv);
    }
    mp_int big;
    if (Qor_GetBignumFromObj(interp, objv[1], &big) != QOR_OK) {
	return QOR_ERROR;
    }
    /* Only the low 32 bits of a larger integer count. */
    long seed = (long) (uint32_t) mp_get_i32(&big);
    mp_clear(&big);
    Interp *iPtr = AsInterp(interp);
    // SeedRandom drops the top bit as well, so seeds that differ only there start the same
    // sequence. The value returned is the first draw, and a following rand gives the second.
    SeedRandom(iPtr, seed);
    Qor_SetObjResult(interp, Qor_NewDoubleObj(NextRandom(iPtr)));
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * The function table.
 */

const UnaryDoubleFunc kAcos{std::acos}, kAsin{std::asin}, kAtan{std::atan},
	kCos{std::cos}, kCosh{std::cosh}, kExp{std::exp}, kLog{std::log},
	kLog10{std::log10}, kSin{std::sin}, kSinh{std::sinh}, kTan{std::tan},
	kTanh{std::tanh};
const BinaryDoubleFunc kAtan2{std::atan2}, kFmod{std::fmod},
	kHypot{std::hypot}, kPow{std::pow};

struct MathFuncEntry {
    const char *name;
    Qor_ObjCmdProc *proc;
    // Passed to proc as client data: the host function wrapper for the two generic procs, or
    // nullptr for functions that ignore it.
    const void *clientData;
};

const MathFuncEntry kMathFuncs[] = {
    {"abs", ExprAbsFunc, nullptr},
    {"acos", ExprUnaryFunc, &kAcos},
    {"asin", ExprUnaryFunc, &kAsin},
    {"atan", ExprUnaryFunc, &kAtan},
    {"atan2", ExprBinaryFunc, &kAtan2},
    {"bool", ExprBoolFunc, nullptr},
    {"ceil", ExprCeilFunc, nullptr},
    {"cos", ExprUnaryFunc, &kCos},
    {"cosh", ExprUnaryFunc, &kCosh},
    {"double", ExprDoubleFunc, nullptr},
    {"entier", ExprEntierFunc, nullptr},
    {"exp", ExprUnaryFunc, &kExp},
    {"floor", ExprFloorFunc, nullptr},
    {"fmod", ExprBinaryFunc, &kFmod},
    {"hypot", ExprBinaryFunc, &kHypot},
    {"int", ExprIntFunc, nullptr},
    {"isqrt", ExprIsqrtFunc, nullptr},
    {"log", ExprUnaryFunc, &kLog},
    {"log10", ExprUnaryFunc, &kLog10},
    {"pow", ExprBinaryFunc, &kPow},
    {"rand", ExprRandFunc, nullptr},
    {"round", ExprRoundFunc, nullptr},
    {"sin", ExprUnaryFunc, &kSin},
    {"sinh", ExprUnaryFunc, &kSinh},
    {"sqrt", ExprSqrtFunc, nullptr},
    {"srand", ExprSrandFunc, nullptr},
    {"tan", ExprUnaryFunc, &kTan},
    {"tanh", ExprUnaryFunc, &kTanh},
    {"wide", ExprWideFunc, nullptr},
};

/* ---------------------------------------------------------------------
 * Operator commands.
 */

enum OpKind { OP_SINGLE, OP_VARIADIC, OP_NO_IDENTITY, OP_SORTING };

struct OperatorInfo {
    const char *name;
    unsigned char lexeme;
    // Picks the command procedure by position in the procs table of QorInitMathCmds, so the enum
    // and that table must keep the same order.
    OpKind kind;
    int countOrIdentity;	/* operands (single) or identity (variadic) */
    const char *expected;	/* wrong-args text */
};

// The identity is the value that leaves the other operand unchanged, hence -1, with all bits set,
// for "&". Where the kind is neither single nor variadic, the number is not read.
const OperatorInfo kOperators[] = {
    {"~", LEX_BIT_NOT, OP_SINGLE, 1, "integer"},
    {"!", LEX_NOT, OP_SINGLE, 1, "boolean"},
    {"+", LEX_BINARY_PLUS, OP_VARIADIC, 0, nullptr},
    {"*", LEX_MULT, OP_VARIADIC, 1, nullptr},
    {"&", LEX_BIT_AND, OP_VARIADIC, -1, nullptr},
    {"|", LEX_BIT_OR, OP_VARIADIC, 0, nullptr},
    {"^", LEX_BIT_XOR, OP_VARIADIC, 0, nullptr},
    {"**", LEX_EXPON, OP_VARIADIC, 1, nullptr},
    {"<<", LEX_LEFT_SHIFT, OP_SINGLE, 2, "integer shift"},
    {">>", LEX_RIGHT_SHIFT, OP_SINGLE, 2, "integer shift"},
    {"%", LEX_MOD, OP_SINGLE, 2, "integer integer"},
    {"!=", LEX_NEQ, OP_SINGLE, 2, "value value"},
    {"ne", LEX_STRNEQ, OP_SINGLE, 2, "value value"},
    {"in", LEX_IN_LIST, OP_SINGLE, 2, "value list"},
    {"ni", LEX_NOT_IN_LIST, OP_SINGLE, 2, "value list"},
    {"-", LEX_BINARY_MINUS, OP_NO_IDENTITY, 0, "value ?value ...?"},
    {"/", LEX_DIVIDE, OP_NO_IDENTITY, 0, "value ?value ...?"},
    {"<", LEX_LESS, OP_SORTING, 0, nullptr},
    {"<=", LEX_LEQ, OP_SORTING, 0, nullptr},
    {">", LEX_GREATER, OP_SORTING, 0, nullptr},
    {">=", LEX_GEQ, OP_SORTING, 0, nullptr},
    {"==", LEX_EQUAL, OP_SORTING, 0, nullptr},
    {"eq", LEX_STREQ, OP_SORTING, 0, nullptr},
};

inline OpNode
MakeNode(int left, int right, int parent, unsigned char lexeme)
{
    // A unary operator has no left operand, so its node starts out marked for the right side.
    bool unary = QOR_LEXEME_CATEGORY(lexeme) == LEX_UNARY;
    return OpNode{left, right, parent, lexeme, qorExprPrecedence[lexeme],
	    (unsigned char) (unary ? MARK_RIGHT : MARK_LEFT), 0};
}

inline OpNode
StartNode()
{
    // The right link is fixed at 1, so the topmost operator of every tree built here must sit at
    // index 1, with 0 as its parent.
    return OpNode{OT_EMPTY, 1, -1, LEX_START, 2, MARK_RIGHT, 1};
}

/* A tree of nodes that lives for one operator command. */
class NodeArray {
public:
    // Up to kInline nodes use the storage inside the object, and larger trees go on the heap. The
    // entries are not filled in, so each one must be assigned before the tree is run.
    explicit NodeArray(int count)
	: nodes(count <= kInline ? inlineNodes : static_cast<OpNode *>(
		Qor_Alloc((unsigned) ((size_t) count * sizeof(OpNode))))) {}
    ~NodeArray() {
	if (nodes != inlineNodes) {
	    Qor_Free(nodes);
	}
    }
    // nodes may point at this object's own inline storage, so a copy would refer to another
    // object's memory, or free the same heap block twice.
    NodeArray(const NodeArray &) = delete;
    NodeArray &operator=(const NodeArray &) = delete;
    OpNode &operator[](int i) { return nodes[i]; }
    OpNode *get() { return nodes; }
private:
    static constexpr int kInline = 8;
    OpNode inlineNodes[kInline];
    OpNode *nodes;
};

/* Runs "a op b op c ...": left to right, or right-nested for "**". */
int
ChainOperator(Qor_Interp *interp, unsigned char lexeme, int numArgs,
	Qor_Obj *const args[])
{
    // At least two arguments are required: with one there would be no operator node, although the
    // start node links to node 1.
    int numOps = numArgs - 1;
    NodeArray nodes(numOps + 1);
    nodes[0] = StartNode();
    bool rightNested = lexeme == LEX_EXPON;
    for (int i = 1; i <= numOps; i++) {
	int inner = (i < numOps) ? i + 1 : OT_LITERAL;
	// Each node's nested operand is the next node, and the last node has two literals. For "-"
	// with 10 3 2, node 1 subtracts 2 from node 2, which is 10 - 3, giving 5. For "**" with 2 3 2,
	// node 1 raises 2 to node 2, which is 3 ** 2, giving 512. Either way the literals are met in
	// argument order.
	nodes[i] = rightNested ? MakeNode(OT_LITERAL, inner, i - 1, lexeme)
		: MakeNode(inner, OT_LITERAL, i - 1, lexeme);
    }
    Qor_Obj *const *cursor = args;
    return QorExecConstantExprTree(interp, nodes.get(), 0, &cursor);
}

int
QorSingleOpCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    const OperatorInfo *info = static_cast<const OperatorInfo *>(clientData);
    if (objc - 1 != info->countOrIdentity) {
	Qor_WrongNumArgs(interp, 1, objv, info->expected);
	return QOR_ERROR;
    }
    OpNode nodes[2];
    nodes[0] = StartNode();
    // With one operand the left link stays empty and the literal goes on the right, as MakeNode's
    // mark for unary operators expects.
    nodes[1] = info->countOrIdentity == 1
	    ? MakeNode(OT_EMPTY, OT_LITERAL, 0, info->lexeme)
	    : MakeNode(OT_LITERAL, OT_LITERAL, 0, info->lexeme);
    Qor_Obj *const *cursor = objv + 1;
    return QorExecConstantExprTree(interp, nodes, 0, &cursor);
}

int
QorVariadicOpCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    const OperatorInfo *info = static_cast<const OperatorInfo *>(clientData);
    if (objc == 1) {
	Qor_SetObjResult(interp, Qor_NewIntObj(info->countOrIdentity));
	return QOR_OK;
    }
    if (objc == 2) {
	/* identity op x validates and canonicalises x; "**" takes x ** 1. */
	ObjRef identity(Qor_NewIntObj(info->countOrIdentity));
	Qor_Obj *pair[2];
	// The identity of "**" works only on the right: 5 ** 1 is 5, but 1 ** 5 is 1.
	if (info->lexeme == LEX_EXPON) {
	    pair[0] = objv[1];
	    pair[1] = identity.get();
	} else {
	    pair[0] = identity.get();
	    pair[1] = objv[1];
	}
	return ChainOperator(interp, info->lexeme, 2, pair);
    }
    return ChainOperator(interp, info->lexeme, objc - 1, objv + 1);
}

int
QorNoIdentOpCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    const OperatorInfo *info = static_cast<const OperatorInfo *>(clientData);
    if (objc == 1) {
	Qor_WrongNumArgs(interp, 1, objv, info->expected);
	return QOR_ERROR;
    }
    if (objc == 2) {
	// A single argument is negated as 0 - x or inverted as 1.0 / x. The dividend is a double so
	// that "/ 4" gives 0.25 and not the integer quotient 0.
	ObjRef first(info->lexeme == LEX_DIVIDE ? Qor_NewDoubleObj(1.0)
		: Qor_NewIntObj(0));
	Qor_Obj *pair[2] = {first.get(), objv[1]};
	return ChainOperator(interp, info->lexeme, 2, pair);
    }
    return ChainOperator(interp, info->lexeme, objc - 1, objv + 1);
}

int
QorSortingOpCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    const OperatorInfo *info = static_cast<const OperatorInfo *>(clientData);
    int numArgs = objc - 1;
    // With nothing to compare, the order holds trivially; a lone argument is not looked at.
    if (numArgs < 2) {
	Qor_SetObjResult(interp, Qor_NewIntObj(1));
	return QOR_OK;
    }
    // One comparison needs no "&&" nodes and no repeated operands, so objv serves directly as the
    // literal list.
    if (numArgs == 2) {
	OpNode nodes[2] = {StartNode(),
		MakeNode(OT_LITERAL, OT_LITERAL, 0, info->lexeme)};
	Qor_Obj *const *cursor = objv + 1;
	return QorExecConstantExprTree(interp, nodes, 0, &cursor);
    }
    /*
     * ((a<b) && (b<c)) && (c<d) ...: node 1 is the outermost "&&", the
     * "&&" nodes follow inward, then the comparisons in order.
     */
    int numCmps = numArgs - 1;
    int numAnds = numArgs - 2;
    NodeArray nodes(1 + numAnds + numCmps);
    nodes[0] = StartNode();
    // For a b c d there are 2 "&&" nodes and 3 comparisons. andIndex(2) is 1, the outermost,
    // andIndex(1) is 2, and the comparisons take 3, 4 and 5, which fills the array of 6 exactly.
    auto andIndex = [&](int k) { return 1 + numAnds - k; };	/* k = 1..numAnds */
    auto cmpIndex = [&](int m) { return numAnds + m; };		/* m = 1..numCmps */
    for (int k = 1; k <= numAnds; k++) {
	// Continuing that example, node 2 joins comparisons 3 and 4 under parent 1, and node 1 joins
	// node 2 and comparison 5 under parent 0.
	int left = (k == 1) ? cmpIndex(1) : andIndex(k - 1);
	int parent = (k == numAnds) ? 0 : andIndex(k + 1);
	nodes[andIndex(k)] = MakeNode(left, cmpIndex(k + 1), parent, LEX_AND);
    }
    for (int m = 1; m <= numCmps; m++) {
	// The innermost "&&" holds the first two comparisons, so m = 1 and m = 2 share a parent; each
	// later comparison has an "&&" of its own.
	int parent = andIndex(m == 1 ? 1 : m - 1);
	nodes[cmpIndex(m)] = MakeNode(OT_LITERAL, OT_LITERAL, parent,
		info->lexeme);
    }
    /* Each inner value is compared twice: a b b c c d ... */
    int numLits = 2 * numCmps;
    Qor_Obj **lits = static_cast<Qor_Obj **>(
	    Qor_Alloc((unsigned) ((size_t) numLits * sizeof(Qor_Obj *))));
    for (int m = 1; m <= numCmps; m++) {
	// These are borrowed pointers: objv keeps the objects alive, so only the array is freed after
	// the run.
	lits[2 * (m - 1)] = objv[m];
	lits[2 * (m - 1) + 1] = objv[m + 1];
    }
    Qor_Obj *const *cursor = lits;
    int code = QorExecConstantExprTree(interp, nodes.get(), 0, &cursor);
    Qor_Free(lits);
    return code;
}

Qor_Namespace *
MakeNamespace(Qor_Interp *interp, const char *name)
{
    // A namespace that already exists is reused. nullptr is returned if it cannot be created, and
    // the caller decides what to do about it.
    Qor_Namespace *nsPtr = Qor_FindNamespace(interp, name, nullptr, 0);
    if (nsPtr == nullptr) {
	nsPtr = Qor_CreateNamespace(interp, name, nullptr, nullptr);
    }
    return nsPtr;
}

}  // namespace

void
QorInitMathCmds(Qor_Interp *interp)
{
    Qor_Namespace *funcNs = MakeNamespace(interp, "::qor::mathfunc");
    if (funcNs == nullptr) {
	Qor_Panic("Can't create math function namespace");
    }
    for (const MathFuncEntry &entry : kMathFuncs) {
	char name[64];
	std::snprintf(name, sizeof name, "::qor::mathfunc::%s", entry.name);
	// The client data points into static storage and needs no delete procedure.
	Qor_CreateObjCommand(interp, name, entry.proc,
		const_cast<void *>(entry.clientData), nullptr);
	Qor_Export(interp, funcNs, entry.name, 0);
    }

    Qor_Namespace *opNs = MakeNamespace(interp, "::qor::mathop");
    if (opNs == nullptr) {
	Qor_Panic("can't create math operator namespace");
    }
    Qor_Export(interp, opNs, "*", 1);
    for (const OperatorInfo &info : kOperators) {
	static Qor_ObjCmdProc *const procs[] = {QorSingleOpCmd,
		QorVariadicOpCmd, QorNoIdentOpCmd, QorSortingOpCmd};
	char name[64];
	std::snprintf(name, sizeof name, "::qor::mathop::%s", info.name);
	Qor_Command cmd = Qor_CreateObjCommand(interp, name, procs[info.kind],
		const_cast<OperatorInfo *>(&info), nullptr);
	// Checked before AsCommand, because the next statement writes into the command record.
	if (cmd == nullptr) {
	    Qor_Panic("failed to create math operator %s", info.name);
	}
	AsCommand(cmd)->compileProc = QorMathopCompiler(info.name);
    }
}
