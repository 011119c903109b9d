/*
 * qorExecute.cc --
 *
 *	The execution environment of an interpreter (its NRE callback stack top
 *	and the LIFO interpreter stack) and the bytecode engine: activations,
 *	the instruction loop, completion handling through exception ranges, and
 *	the numeric semantics of the operator instructions.
 */

#include "qorCompile.h"
#include "qorCompCmds.h"
#include "qorCoroutine.h"
#include "qorProc.h"
#include "qorRegexp.h"
#include "qorTrace.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Unit of the interpreter stack: block sizes are rounded up to whole words, and a marker takes one
// word.
constexpr std::size_t kWord = sizeof(Qor_Obj *);

// An empty chunk of the given number of words. tosPtr stands one before the first word, so endPtr
// - tosPtr is the free count in the empty state as in a used one: with 10 words endPtr is
// &stackWords[9] and 10 words are free.
ExecStack *
NewStack(int words)
{
    std::size_t bytes = offsetof(ExecStack, stackWords) + (std::size_t) words * kWord;
    ExecStack *esPtr = static_cast<ExecStack *>(Qor_Alloc((unsigned) bytes));
    esPtr->prevPtr = nullptr;
    esPtr->nextPtr = nullptr;
    esPtr->markerPtr = nullptr;
    esPtr->endPtr = &esPtr->stackWords[words - 1];
    esPtr->tosPtr = &esPtr->stackWords[0] - 1;
    return esPtr;
}

inline long
WordsFree(const ExecStack *esPtr)
{
    return esPtr->endPtr - esPtr->tosPtr;
}

inline long
WordsTotal(const ExecStack *esPtr)
{
    return esPtr->endPtr - &esPtr->stackWords[0] + 1;
}

/* Deletes the chunks after esPtr; they must be empty. */
void
DeleteStacksAfter(ExecStack *esPtr)
{
    // Detached before the loop, so esPtr is a proper last chunk once its successors are gone.
    ExecStack *nextPtr = esPtr->nextPtr;
    esPtr->nextPtr = nullptr;
    while (nextPtr != nullptr) {
	ExecStack *afterPtr = nextPtr->nextPtr;
	Qor_Free(nextPtr);
	nextPtr = afterPtr;
    }
}

/*
 * Makes room for a block of words plus its marker: in the current chunk,
 * the empty next one, or a new chunk of 2^k times the current size.
 */
void
GrowStack(ExecEnv *eePtr, long words, Qor_Obj **copyFrom, long copyWords)
{
    ExecStack *esPtr = eePtr->execStackPtr;
    // The block needs words + 1 with its marker; one word more is asked for as a margin.
    long needed = words + 2;
    ExecStack *nextPtr = esPtr->nextPtr;
    // A spare chunk kept by QorStackFree is used again when it is large enough. It must be empty
    // and the last one, since a live block beyond the current chunk would break the LIFO order.
    if (nextPtr != nullptr) {
	if (nextPtr->markerPtr != nullptr) {
	    Qor_Panic("STACK: Stack after current is in use");
	}
	if (nextPtr->nextPtr != nullptr) {
	    Qor_Panic("STACK: Stack after current is not last");
	}
	if (WordsTotal(nextPtr) >= needed) {
	    goto haveStack;
	}
	Qor_Free(nextPtr);
	esPtr->nextPtr = nullptr;
    }
    {
	// Doubling starts from the total less one: a chunk of 101 words gives 200, then 400, 800 and
	// so on until the block fits. The limit is tested before each doubling in the loop, so the
	// loop does not pass UINT32_MAX / kWord words.
	long size = WordsTotal(esPtr) - 1;
	long newSize = 2 * size;
	while (newSize < needed) {
	    if (newSize > (long) (UINT32_MAX / kWord) / 2) {
		Qor_Panic("alloc: invalid block size (%ld words)", needed);
	    }
	    newSize *= 2;
	}
	nextPtr = NewStack((int) newSize);
	nextPtr->prevPtr = esPtr;
	esPtr->nextPtr = nextPtr;
    }
// The marker word stores the chunk's previous marker, which is null here because the chunk is
// empty. That null is how QorStackFree and QorStackPop recognise the first block of a chunk.
haveStack:
    eePtr->execStackPtr = nextPtr;
    Qor_Obj **markerPtr = nextPtr->tosPtr + 1;
    *markerPtr = reinterpret_cast<Qor_Obj *>(nextPtr->markerPtr);
    nextPtr->markerPtr = markerPtr;
    // Only QorStackRealloc passes a source; a fresh block is left uninitialised.
    if (copyFrom != nullptr && copyWords > 0) {
	std::memcpy(markerPtr + 1, copyFrom, (std::size_t) copyWords * kWord);
    }
    nextPtr->tosPtr = markerPtr + words;
}

// Rounds up: with 8-byte words, 1 to 8 bytes take one word and 9 take two. A size of 0 takes none,
// which leaves a block of just its marker.
inline long
WordsFor(int numBytes)
{
    return ((long) numBytes + (long) kWord - 1) / (long) kWord;
}

}  // namespace

// Makes an environment with one chunk of the given size in words. The first environment of an
// interpreter also sets up the compiler state that later ones share, which the null literalTable
// tells apart.
ExecEnv *
QorCreateExecEnv(Qor_Interp *interp, int size)
{
    ExecEnv *eePtr = static_cast<ExecEnv *>(Qor_Alloc(sizeof(ExecEnv)));
    eePtr->execStackPtr = NewStack(size);
    eePtr->interp = AsInterp(interp);
    Interp *iPtr = AsInterp(interp);
    for (int i = 0; i < 2; i++) {
	/* A coroutine's environment shares the interpreter's constants. */
	eePtr->constants[i] = iPtr->execEnv != nullptr
		? iPtr->execEnv->constants[i] : Qor_NewIntObj(i);
	// Each environment counts its own references to the two constants, so QorDeleteExecEnv can
	// release them without asking who made them.
	Qor_IncrRefCount(eePtr->constants[i]);
    }
    if (iPtr->literalTable == nullptr) {
	/* The interpreter's own environment: the compiler's shared state. */
	QorInitAuxDataTypeTable();
	iPtr->literalTable = static_cast<LiteralTable *>(Qor_Alloc(sizeof(LiteralTable)));
	QorInitLiteralTable(iPtr->literalTable);
	const char *noCompile = std::getenv("QOR_NO_COMPILE");
	// Unset, empty or starting with 0 leaves compilation on. QOR_NO_INLINE below is read by the
	// same rule.
	if (noCompile != nullptr && noCompile[0] != '\0' && noCompile[0] != '0') {
	    iPtr->flags |= INTERP_NO_COMPILE;
	}
	/* QOR_NO_INLINE=1: every command invoked, for testing the compilers. */
	const char *noInline = std::getenv("QOR_NO_INLINE");
	if (noInline != nullptr && noInline[0] != '\0' && noInline[0] != '0') {
	    iPtr->flags |= DONT_COMPILE_CMDS_INLINE;
	}
    }
    eePtr->callbackPtr = nullptr;
    eePtr->corPtr = nullptr;
    eePtr->rewind = 0;
    return eePtr;
}

void
QorDeleteExecEnv(ExecEnv *eePtr)
{
    // Pending callbacks or a coroutine would still point into this environment and its stack, so
    // deleting it in that state is a panic.
    if (eePtr->callbackPtr != nullptr) {
	Qor_Panic("Deleting execEnv with pending TEOV callbacks!");
    }
    if (eePtr->corPtr != nullptr) {
	Qor_Panic("Deleting execEnv with existing coroutine");
    }
    ExecStack *esPtr = eePtr->execStackPtr;
    // The current chunk may be any in the chain, so the walk goes back to the first one and the
    // whole chain is freed from there.
    while (esPtr->prevPtr != nullptr) {
	esPtr = esPtr->prevPtr;
    }
    DeleteStacksAfter(esPtr);
    Qor_Free(esPtr);
    Interp *iPtr = eePtr->interp;
    // Only the environment the interpreter currently points to takes the literal table with it; a
    // coroutine's environment deleted beside it leaves the table alone.
    if (iPtr != nullptr && iPtr->execEnv == eePtr && iPtr->literalTable != nullptr) {
	/* Units that outlive the interpreter release their literals plainly. */
	LiteralTable *tablePtr = iPtr->literalTable;
	iPtr->literalTable = nullptr;
	QorDeleteLiteralTable(reinterpret_cast<Qor_Interp *>(iPtr), tablePtr);
	Qor_Free(tablePtr);
    }
    Qor_DecrRefCount(eePtr->constants[0]);
    Qor_DecrRefCount(eePtr->constants[1]);
    Qor_Free(eePtr);
}

// Hands out the word after a new marker. Blocks have to be freed in reverse order of allocation,
// and the address stays valid until then unless QorStackRealloc moves the block.
void *
QorStackAlloc(Qor_Interp *interp, int numBytes)
{
    Interp *iPtr = AsInterp(interp);
    if (numBytes < 0) {
	Qor_Panic("QorStackAlloc: negative size %d", numBytes);
    }
    // Without an environment the block comes from the heap. QorStackFree and QorStackRealloc make
    // the same test, so a block must be released in the state it was allocated in.
    if (iPtr == nullptr || iPtr->execEnv == nullptr) {
	return Qor_Alloc((unsigned) numBytes);
    }
    ExecEnv *eePtr = iPtr->execEnv;
    ExecStack *esPtr = eePtr->execStackPtr;
    long words = WordsFor(numBytes);
    if (words + 1 > WordsFree(esPtr)) {
	// GrowStack has made another chunk current, so the block is found through the environment and
	// no longer through esPtr.
	GrowStack(eePtr, words, nullptr, 0);
	return eePtr->execStackPtr->markerPtr + 1;
    }
    Qor_Obj **markerPtr = esPtr->tosPtr + 1;
    *markerPtr = reinterpret_cast<Qor_Obj *>(esPtr->markerPtr);
    esPtr->markerPtr = markerPtr;
    esPtr->tosPtr = markerPtr + words;
    return markerPtr + 1;
}

void
QorStackFree(Qor_Interp *interp, void *freePtr)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr == nullptr || iPtr->execEnv == nullptr) {
	Qor_Free(freePtr);
	return;
    }
    ExecEnv *eePtr = iPtr->execEnv;
    ExecStack *esPtr = eePtr->execStackPtr;
    Qor_Obj **markerPtr = esPtr->markerPtr;
    // Only the newest block of the current chunk can go. Any other address means calls out of
    // order, which would corrupt the marker chain, so it is a panic.
    if (markerPtr == nullptr || markerPtr + 1 != freePtr) {
	Qor_Panic("QorStackFree: incorrect freePtr (%p != %p). Call out of sequence?",
		freePtr, static_cast<void *>(markerPtr ? markerPtr + 1 : nullptr));
    }
    esPtr->tosPtr = markerPtr - 1;
    esPtr->markerPtr = reinterpret_cast<Qor_Obj **>(*markerPtr);
    // Other blocks remain, or this is the first chunk, which is kept even when empty.
    if (esPtr->markerPtr != nullptr || esPtr->prevPtr == nullptr) {
	return;
    }
    /* The chunk is empty: go back, keeping it as the spare. */
    DeleteStacksAfter(esPtr);
    // Goes back after the chunk's last block has gone. One empty chunk stays linked behind the
    // current one, so a loop that allocates and frees at the boundary does not reach the heap each
    // time.
    eePtr->execStackPtr = esPtr->prevPtr;
}

void *
QorStackRealloc(Qor_Interp *interp, void *ptr, int numBytes)
{
    Interp *iPtr = AsInterp(interp);
    if (iPtr == nullptr || iPtr->execEnv == nullptr) {
	return Qor_Realloc(ptr, (unsigned) numBytes);
    }
    ExecEnv *eePtr = iPtr->execEnv;
    ExecStack *esPtr = eePtr->execStackPtr;
    Qor_Obj **markerPtr = esPtr->markerPtr;
    if (markerPtr == nullptr || markerPtr + 1 != ptr) {
	Qor_Panic("QorStackRealloc: incorrect ptr. Call out of sequence?");
    }
    long words = WordsFor(numBytes);
    // The resized block still fits, which covers shrinking as well: only the top of the stack
    // moves and the address stays.
    if (markerPtr + words <= esPtr->endPtr) {
	esPtr->tosPtr = markerPtr + words;
	return ptr;
    }
    /* Move the block into a new chunk; unlink it from this one first. */
    long oldWords = esPtr->tosPtr - markerPtr;
    // The words of the unlinked block stay intact for the copy, because GrowStack builds in a
    // different chunk and does not free the current one. The caller has to go on with the returned
    // address.
    esPtr->tosPtr = markerPtr - 1;
    esPtr->markerPtr = reinterpret_cast<Qor_Obj **>(*markerPtr);
    GrowStack(eePtr, words, static_cast<Qor_Obj **>(ptr),
	    oldWords < words ? oldWords : words);
    return eePtr->execStackPtr->markerPtr + 1;
}

/* =====================================================================
 * The bytecode engine.
 * ===================================================================== */

namespace {

inline Qor_Interp *
PI(Interp *iPtr)
{
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

/* An open expandStart: operand depth at its start. */
struct ExpandMark {
    ExpandMark *nextPtr;
    long depth;			/* operand count below the words */
};

/* One running unit, on the interpreter stack. */
struct ExecActivation {
    ByteCode *codePtr;
    const unsigned char *pc;	/* where to continue after an invocation */
    const unsigned char *invokePc;	/* the instruction being resumed */
    long catchTop;		/* open catch ranges */
    long cleanup;		/* values to pop on resume */
    ExpandMark *expandList;
    int checkInterp;
    CmdFrame cmdFrame;
    long stackSize;		/* operand capacity */
    long numCatch;		/* catch stack capacity */
    // Written by SYNC and read back by LOAD_ACT. While the loop runs this unit, the true depth is
    // in the local sp and this field may lag behind.
    long tos;			/* operands in use */
    /* A procedure call run in place: whom to resume, what to complete. */
    ExecActivation *callerAct;
    Proc *inlineProc;
    Qor_Obj *procNameObj;
    Qor_Obj *words[1];		/* catch stack (as depths), then operands */
};

// Operands follow the catch slots. The loop keeps its base one word below this address, so base[1]
// is the first operand and sp == base means an empty stack.
inline Qor_Obj **
Operands(ExecActivation *act)
{
    return &act->words[act->numCatch];
}

inline long *
CatchStack(ExecActivation *act)
{
    // The leading words are read as longs: an entry is an operand depth, not an object, so it
    // carries no reference.
    return reinterpret_cast<long *>(&act->words[0]);
}

// Indexed by opcode - INST_LOR, so the order must follow the instruction numbers from INST_LOR to
// INST_NOT. The second "+" and "-" are the unary ones.
const char *const operatorTexts[] = {
    "||", "&&", "|", "^", "&", "==", "!=", "<", ">", "<=", ">=", "<<", ">>",
    "+", "-", "*", "/", "%", "+", "-", "~", "!"
};

const char *
OperatorText(int opcode)
{
    if (opcode >= INST_LOR && opcode <= INST_NOT) {
	return operatorTexts[opcode - INST_LOR];
    }
    switch (opcode) {
    case INST_EXPON: return "**";
    case INST_STREQ: return "eq";
    case INST_STRNEQ: return "ne";
    default: return "?";
    }
}

/* Numbers as the operators see them. */
enum NumKind { NK_INT, NK_BIG, NK_DOUBLE, NK_NAN, NK_NONE };

/* Kind of a value, with its machine value; big integers are read on demand. */
inline NumKind
GetNumKind(Qor_Obj *objPtr, int64_t *iPtr, double *dPtr)
{
    // Values that already have a numeric form are read without a call. Anything else goes to
    // QorGetNumberFromObj with a null interpreter, so that a value that is no number leaves no
    // message. The integer output is set only for NK_INT, the double only for NK_DOUBLE and
    // NK_NAN.
    const Qor_ObjType *t = objPtr->typePtr;
    if (t == &qorIntType) {
	*iPtr = objPtr->internalRep.longValue;
	return NK_INT;
    }
    if (t == &qorWideIntType) {
	*iPtr = objPtr->internalRep.wideValue;
	return NK_INT;
    }
    if (t == &qorDoubleType) {
	*dPtr = objPtr->internalRep.doubleValue;
	return std::isnan(*dPtr) ? NK_NAN : NK_DOUBLE;
    }
    if (t == &qorBignumType) {
	return NK_BIG;
    }
    if (t == &qorBooleanType) {
	/* A boolean word is not a number. */
    }
    void *ptr;
    int type;
    if (QorGetNumberFromObj(nullptr, objPtr, &ptr, &type) != QOR_OK) {
	return NK_NONE;
    }
    switch (type) {
    case QOR_NUMBER_LONG:
	*iPtr = *static_cast<int32_t *>(ptr);
	return NK_INT;
    case QOR_NUMBER_WIDE:
	*iPtr = *static_cast<Qor_WideInt *>(ptr);
	return NK_INT;
    case QOR_NUMBER_DOUBLE:
	*dPtr = *static_cast<double *>(ptr);
	return NK_DOUBLE;
    case QOR_NUMBER_NAN:
	*dPtr = *static_cast<double *>(ptr);
	return NK_NAN;
    default:
	return NK_BIG;
    }
}

/* The machine value of an integer value that already has its form. */
inline bool
FastInt(const Qor_Obj *objPtr, int64_t *iPtr)
{
    // Nothing is parsed here: an integer still held as text answers false, and the caller falls
    // back to GetNumKind or to its general path.
    if (objPtr->typePtr == &qorIntType) {
	*iPtr = objPtr->internalRep.longValue;
	return true;
    }
    if (objPtr->typePtr == &qorWideIntType) {
	*iPtr = objPtr->internalRep.wideValue;
	return true;
    }
    return false;
}

/*
 * The machine value of a number that already has its form: 1 for an
 * integer, 2 for a double (never NaN), 0 for anything else.
 */
inline int
FastNum(const Qor_Obj *objPtr, int64_t *iPtr, double *dPtr)
{
    const Qor_ObjType *t = objPtr->typePtr;
    if (t == &qorIntType) {
	*iPtr = objPtr->internalRep.longValue;
	return 1;
    }
    if (t == &qorWideIntType) {
	*iPtr = objPtr->internalRep.wideValue;
	return 1;
    }
    if (t == &qorDoubleType) {
	*dPtr = objPtr->internalRep.doubleValue;
	// NaN counts as "anything else", which sends it to the general code, where it is refused or
	// compared by its own rules.
	return std::isnan(*dPtr) ? 0 : 2;
    }
    return 0;
}

/*
 * A double (not NaN), or an integer a double holds exactly: IEEE
 * comparison of two of them is the exact one.
 */
inline bool
FastDouble(const Qor_Obj *objPtr, double *dPtr)
{
    const Qor_ObjType *t = objPtr->typePtr;
    int64_t i;
    if (t == &qorDoubleType) {
	*dPtr = objPtr->internalRep.doubleValue;
	return !std::isnan(*dPtr);
    }
    if (t == &qorIntType) {
	*dPtr = objPtr->internalRep.longValue;
	return true;
    }
    if (t == &qorWideIntType) {
	i = objPtr->internalRep.wideValue;
	// Up to 2 ** 53 either way each integer has a double of its own. 9007199254740993 would round
	// to 9007199254740992 and seem equal to it, so larger values are left to the exact comparison.
	if (i >= -(INT64_C(1) << 53) && i <= (INT64_C(1) << 53)) {
	    *dPtr = (double) i;
	    return true;
	}
    }
    return false;
}

/* A number-only value (no string, no other form) needs no reset to reuse. */
[[gnu::always_inline]] inline bool
PureNumber(const Qor_Obj *objPtr)
{
    const Qor_ObjType *t = objPtr->typePtr;
    return objPtr->bytes == nullptr
	    && (t == &qorIntType || t == &qorWideIntType || t == &qorDoubleType);
}

/* Stores a result into an unshared value. */
[[gnu::always_inline]] inline void
SetIntInPlace(Qor_Obj *objPtr, int64_t v)
{
    // A value with text or another form goes through the library call, which resets it; a pure
    // number is simply overwritten. The 32-bit range picks the type: 2147483647 is stored as
    // qorIntType, 2147483648 as qorWideIntType.
    if (!PureNumber(objPtr)) {
	Qor_SetWideIntObj(objPtr, v);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
	objPtr->internalRep.longValue = (int32_t) v;
	objPtr->typePtr = &qorIntType;
    } else {
	objPtr->internalRep.wideValue = v;
	objPtr->typePtr = &qorWideIntType;
    }
}

[[gnu::always_inline]] inline void
SetDoubleInPlace(Qor_Obj *objPtr, double v)
{
    if (!PureNumber(objPtr)) {
	Qor_SetDoubleObj(objPtr, v);
    } else {
	objPtr->internalRep.doubleValue = v;
	objPtr->typePtr = &qorDoubleType;
    }
}

/* A copy of the value as a big integer (caller clears it). */
void
GetBig(Qor_Obj *objPtr, mp_int *bigPtr)
{
    // A value that is no number gives a zero, so the caller gets a valid mp_int to clear in either
    // case.
    if (Qor_GetBignumFromObj(nullptr, objPtr, bigPtr) != QOR_OK) {
	if (mp_init(bigPtr) != MP_OKAY) {
	    Qor_Panic("initialization failure in the engine");
	}
    }
}

double
BigToDouble(Qor_Obj *objPtr)
{
    mp_int big;
    GetBig(objPtr, &big);
    double d = QorBignumToDouble(&big);
    mp_clear(&big);
    return d;
}

// Classifies the operand again, only to word the message: 1.5 % 2 gives can't use floating-point
// value as operand of "%". It returns QOR_ERROR, so an instruction can assign the call to its
// result.
int
IllegalOperand(Qor_Interp *interp, int opcode, Qor_Obj *opndPtr)
{
    int64_t i;
    double d;
    NumKind k = GetNumKind(opndPtr, &i, &d);
    const char *desc;
    if (k == NK_NAN) {
	desc = "non-numeric floating-point value";
    } else if (k == NK_DOUBLE) {
	desc = "floating-point value";
    } else if (k == NK_INT || k == NK_BIG) {
	desc = "(big) integer";
    } else {
	int len;
	const char *s = Qor_GetStringFromObj(opndPtr, &len);
	if (len == 0) {
	    desc = "empty string";
	} else if (QorCheckBadOctal(nullptr, s)) {
	    desc = "invalid octal number";
	} else {
	    desc = "non-numeric string";
	}
    }
    Qor_SetObjResult(interp, Qor_ObjPrintf("can't use %s as operand of \"%s\"",
	    desc, OperatorText(opcode)));
    Qor_SetErrorCode(interp, "ARITH", "DOMAIN", desc, static_cast<char *>(nullptr));
    return QOR_ERROR;
}

// errno takes part in the choice, so callers clear it before the operation. A NaN is tested first
// and gives the domain error whatever errno holds; ERANGE is split by the value into underflow
// (0.0) and overflow.
int
FloatError(Qor_Interp *interp, double value)
{
    if (std::isnan(value) || errno == EDOM) {
	Qor_SetObjResult(interp, Qor_NewStringObj(
		"domain error: argument not in valid range", -1));
	Qor_SetErrorCode(interp, "ARITH", "DOMAIN",
		"domain error: argument not in valid range",
		static_cast<char *>(nullptr));
    } else if (std::isinf(value) || errno == ERANGE) {
	if (value == 0.0) {
	    Qor_SetObjResult(interp, Qor_NewStringObj(
		    "floating-point value too small to represent", -1));
	    Qor_SetErrorCode(interp, "ARITH", "UNDERFLOW",
		    "floating-point value too small to represent",
		    static_cast<char *>(nullptr));
	} else {
	    Qor_SetObjResult(interp, Qor_NewStringObj(
		    "floating-point value too large to represent", -1));
	    Qor_SetErrorCode(interp, "ARITH", "OVERFLOW",
		    "floating-point value too large to represent",
		    static_cast<char *>(nullptr));
	}
    } else {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"unknown floating-point error, errno = %d", errno));
	Qor_SetErrorCode(interp, "ARITH", "UNKNOWN",
		Qor_GetString(Qor_GetObjResult(interp)), static_cast<char *>(nullptr));
    }
    return QOR_ERROR;
}

int
DivideByZero(Qor_Interp *interp)
{
    Qor_SetObjResult(interp, Qor_NewStringObj("divide by zero", -1));
    Qor_SetErrorCode(interp, "ARITH", "DIVZERO", "divide by zero",
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

int
ZeroNegPower(Qor_Interp *interp)
{
    Qor_SetObjResult(interp, Qor_NewStringObj(
	    "exponentiation of zero by negative power", -1));
    Qor_SetErrorCode(interp, "ARITH", "DOMAIN",
	    "exponentiation of zero by negative power", static_cast<char *>(nullptr));
    return QOR_ERROR;
}

/* The result goes into an unshared operand when there is one. */
inline Qor_Obj *
IntResult(Qor_Obj *reuse, int64_t v)
{
    // The returned object can be reuse itself. Callers compare the pointers to tell whether the
    // stack slot already holds the result or has to be replaced.
    if (reuse != nullptr && !Qor_IsShared(reuse)) {
	SetIntInPlace(reuse, v);
	return reuse;
    }
    return Qor_NewWideIntObj(v);
}

inline Qor_Obj *
DoubleResult(Qor_Obj *reuse, double v)
{
    if (reuse != nullptr && !Qor_IsShared(reuse)) {
	SetDoubleInPlace(reuse, v);
	return reuse;
    }
    return Qor_NewDoubleObj(v);
}

Qor_Obj *
BigResult(Qor_Obj *reuse, mp_int *bigPtr)
{
    /* The value takes over the digits; small results become integers. */
    if (reuse != nullptr && !Qor_IsShared(reuse)) {
	Qor_SetBignumObj(reuse, bigPtr);
	return reuse;
    }
    return Qor_NewBignumObj(bigPtr);
}

// Operators that refuse a double instead of converting the other side to one.
inline bool
IsIntOnly(int opcode)
{
    switch (opcode) {
    case INST_MOD: case INST_LSHIFT: case INST_RSHIFT: case INST_BITAND:
    case INST_BITOR: case INST_BITXOR: case INST_BITNOT:
	return true;
    default:
	return false;
    }
}

/* Floor division and modulo on machine integers (b != 0). */
inline int64_t
FloorDiv(int64_t a, int64_t b)
{
    // C++ division truncates toward zero, so an inexact quotient with differing signs goes one
    // lower: -7 / 2 gives -3 with a rest, hence -4. The caller must keep out INT64_MIN / -1, whose
    // quotient does not fit.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
	q--;
    }
    return q;
}

inline int64_t
FloorMod(int64_t a, int64_t b)
{
    // The remainder by -1 is 0 for any dividend, and answering it here avoids INT64_MIN % -1,
    // which C++ leaves undefined.
    if (b == -1) {
	return 0;
    }
    int64_t r = a % b;
    // The remainder takes the divisor's sign: -7 mod 2 starts as -1 and becomes 1, while 7 mod -2
    // starts as 1 and becomes -1.
    if (r != 0 && ((r < 0) != (b < 0))) {
	r += b;
    }
    return r;
}

/* Integer power when it fits in 64 bits; false when it does not. */
bool
PowInt64(int64_t base, uint64_t exp, int64_t *resultPtr)
{
    // Square and multiply over the bits of the exponent: for 3 ** 5, bits 101, the result is 3
    // after the first bit and 3 * 81 = 243 after the last.
    int64_t result = 1;
    int64_t b = base;
    while (exp > 0) {
	if (exp & 1) {
	    if (__builtin_mul_overflow(result, b, &result)) {
		return false;
	    }
	}
	exp >>= 1;
	// Squares only while bits remain. The square after the last bit is not needed, and its
	// overflow must not reject a result that fits: 2 ** 62 ends with b at 2 ** 32, whose square
	// would overflow.
	if (exp > 0 && __builtin_mul_overflow(b, b, &b)) {
	    return false;
	}
    }
    *resultPtr = result;
    return true;
}

/*
 * Big-integer operands are read in place: a machine integer sits in local
 * digits and a big value lends its own, so no operation copies an operand.
 * The views are only read; the result may reuse an operand's value only
 * after the last read.
 */
static_assert(MP_DIGIT_BIT < 64, "a digit shift must stay below the word size");

struct BigOperand {
    mp_int v;
    // Room for the 64 bits of a machine integer, rounded up to whole digits: 60-bit digits, for
    // instance, would make it two.
    mp_digit local[(64 + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT];
    // Set only when v holds a copy with digits of its own, which the destructor then clears. Local
    // digits and a borrowed view must not be cleared.
    bool owned = false;

    explicit BigOperand(Qor_Obj *objPtr)
    {
	int64_t i;
	if (FastInt(objPtr, &i)) {
	    // Negated as an unsigned number, so INT64_MIN gives the magnitude 2 ** 63 without a signed
	    // overflow.
	    uint64_t mag = i < 0 ? 0 - (uint64_t) i : (uint64_t) i;
	    v.dp = local;
	    v.alloc = (int) (sizeof(local) / sizeof(local[0]));
	    v.used = 0;
	    v.sign = i < 0 ? MP_NEG : MP_ZPOS;
	    for (; mag != 0; mag >>= MP_DIGIT_BIT) {
		// Lowest digit first, without leading zero digits. Zero leaves used at 0, which is why
		// OneDigit accepts it and Digit tests for it.
		local[v.used++] = (mp_digit) (mag & MP_MASK);
	    }
	} else if (objPtr->typePtr == &qorBignumType) {
	    // The view shares the value's own digits, so the object must not change while this operand
	    // is in use.
	    QorBignumView(objPtr, &v);
	} else {
	    // Any other form, such as a number held as text or a double, is read through a copy that
	    // this operand owns.
	    GetBig(objPtr, &v);
	    owned = true;
	}
    }
    ~BigOperand()
    {
	if (owned) {
	    mp_clear(&v);
	}
    }
    // A copy would keep v.dp pointing into the local digits of the object it was made from.
    BigOperand(const BigOperand &) = delete;
    BigOperand &operator=(const BigOperand &) = delete;

    /* Whether the magnitude is one digit (zero included), and that digit. */
    bool OneDigit() const { return v.used <= 1; }
    mp_digit Digit() const { return v.used ? v.dp[0] : 0; }
    bool Negative() const { return v.sign == MP_NEG; }
};

Qor_Obj *
IntegerTooLarge(Qor_Interp *interp)
{
    QorErrorf(interp, "ARITH IOVERFLOW {integer value too large to represent}",
	    "integer value too large to represent");
    return nullptr;
}

/*
 * Floor division or modulo by a divisor of one nonzero digit: one pass
 * over the dividend, and a remainder that is a machine integer.
 */
Qor_Obj *
BigDivSmall(int opcode, const BigOperand &x, const BigOperand &y, Qor_Obj *reuse)
{
    mp_digit d = y.Digit();
    bool differ = x.Negative() != y.Negative();
    if (opcode == INST_MOD) {
	// Works from the highest digit down. The running remainder is below d, so shifted by one digit
	// and joined with the next it fits in the 128-bit word.
	unsigned __int128 w = 0;
	for (int i = x.v.used; i-- > 0;) {
	    w = ((w << MP_DIGIT_BIT) | x.v.dp[i]) % d;
	}
	/* The remainder takes the divisor's sign. */
	uint64_t r = (uint64_t) w;
	// 7 mod -3: the magnitudes leave 1, the signs differ, so r becomes 3 - 1 = 2 and is returned
	// as -2. For -7 mod -3 the signs agree and the result is -1.
	if (r != 0 && differ) {
	    r = d - r;
	}
	return IntResult(reuse, y.Negative() ? -(int64_t) r : (int64_t) r);
    }
    mp_int z;
    mp_digit w;
    if (mp_init_size(&z, x.v.used) != MP_OKAY) {
	Qor_Panic("initialization failure in the engine");
    }
    mp_err err = mp_div_d(&x.v, d, &z, &w);
    // mp_div_d divided by the magnitude only, so the divisor's sign is applied to the quotient
    // afterwards.
    if (err == MP_OKAY && y.Negative()) {
	err = mp_neg(&z, &z);
    }
    // Floor correction, using the rest of the truncated division: -7 / 3 gives -2 with 1 left over
    // and differing signs, hence -3.
    if (err == MP_OKAY && w != 0 && differ) {
	err = mp_sub_d(&z, 1, &z);
    }
    if (err != MP_OKAY) {
	mp_clear(&z);
	return nullptr;
    }
    return BigResult(reuse, &z);
}

/* x ** y where at least one side is a big integer. */
Qor_Obj *
BigExpon(Qor_Interp *interp, const BigOperand &x, const BigOperand &y, Qor_Obj *reuse)
{
    // Settled before the exponent is examined, so that an exponent too large for the limits below
    // is still fine for these bases.
    if (x.OneDigit() && x.Digit() <= 1) {
	/* Bases 0, 1 and -1 take any exponent. */
	if (x.Digit() == 0) {
	    if (y.Negative()) {
		ZeroNegPower(interp);
		return nullptr;
	    }
	    // Zero to the power zero is 1; any positive exponent leaves 0.
	    return IntResult(reuse, mp_iszero(&y.v) ? 1 : 0);
	}
	return IntResult(reuse, x.Negative() && mp_isodd(&y.v) ? -1 : 1);
    }
    // The base is at least 2 in magnitude here, so a negative power is a fraction. It is given as
    // 0, as ExecuteArith does for machine integers.
    if (y.Negative()) {
	return IntResult(reuse, 0);
    }
    if (mp_count_bits(&y.v) > 31) {
	QorErrorf(interp, "ARITH DOMAIN {exponent too large}", "exponent too large");
	return nullptr;
    }
    uint32_t e = (uint32_t) mp_get_mag_u32(&y.v);
    /* The power has more than (bits - 1) * e bits; refuse what could not
       even be shifted into place. */
    if ((uint64_t) (mp_count_bits(&x.v) - 1) * e > (uint64_t) INT32_MAX) {
	return IntegerTooLarge(interp);
    }
    mp_int z;
    if (mp_init(&z) != MP_OKAY) {
	Qor_Panic("initialization failure in the engine");
    }
    if (mp_expt_u32(&x.v, e, &z) != MP_OKAY) {
	mp_clear(&z);
	return IntegerTooLarge(interp);
    }
    return BigResult(reuse, &z);
}

/* Arithmetic and bit operators where an operand or the result is big. */
Qor_Obj *
BigArith(Qor_Interp *interp, int opcode, Qor_Obj *a, Qor_Obj *b, Qor_Obj *reuse)
{
    BigOperand x(a), y(b);
    // Size hint for the result, so that it need not grow while it is written: a sum has at most
    // one digit more than the longer operand, a product at most as many as both together. Zero
    // asks for the default size.
    int digits = 0;
    switch (opcode) {
    case INST_ADD:
    case INST_SUB:
	digits = (x.v.used > y.v.used ? x.v.used : y.v.used) + 1;
	break;
    case INST_MULT:
	digits = x.v.used + y.v.used;
	break;
    case INST_DIV:
    case INST_MOD:
	if (mp_iszero(&y.v)) {
	    DivideByZero(interp);
	    return nullptr;
	}
	// Most divisors are small, or so the split assumes: one digit takes the single-pass routine,
	// which also applies the floor rule. Its null result stands for a failed big-number call.
	if (y.OneDigit()) {
	    Qor_Obj *r = BigDivSmall(opcode, x, y, reuse);
	    return r ? r : IntegerTooLarge(interp);
	}
	break;
    case INST_EXPON:
	return BigExpon(interp, x, y, reuse);
    case INST_LSHIFT:
    case INST_RSHIFT:
	if (y.Negative()) {
	    QorErrorf(interp, "ARITH DOMAIN {negative shift argument}",
		    "negative shift argument");
	    return nullptr;
	}
	break;
    default:
	break;
    }
    mp_int z;
    if ((digits > 0 ? mp_init_size(&z, digits) : mp_init(&z)) != MP_OKAY) {
	Qor_Panic("initialization failure in the engine");
    }
    mp_err err = MP_OKAY;
    switch (opcode) {
    case INST_ADD: err = mp_add(&x.v, &y.v, &z); break;
    case INST_SUB: err = mp_sub(&x.v, &y.v, &z); break;
    case INST_MULT:
	/* One-digit factors (the common big times small) take one pass. */
	if (y.OneDigit() || x.OneDigit()) {
	    const BigOperand &big = y.OneDigit() ? x : y;
	    const BigOperand &small = y.OneDigit() ? y : x;
	    err = mp_mul_d(&big.v, small.Digit(), &z);
	    // mp_mul_d saw only the digit, so the sign of the small factor is applied here; the other
	    // factor's sign is in z already.
	    if (err == MP_OKAY && small.Negative()) {
		err = mp_neg(&z, &z);
	    }
	} else {
	    err = mp_mul(&x.v, &y.v, &z);
	}
	break;
    case INST_DIV:
    case INST_MOD: {
	mp_int rem;
	if (mp_init(&rem) != MP_OKAY) {
	    Qor_Panic("initialization failure in the engine");
	}
	err = mp_div(&x.v, &y.v, &z, &rem);
	/* Floor rounding: the remainder takes the divisor's sign. */
	if (err == MP_OKAY && !mp_iszero(&rem) && rem.sign != y.v.sign) {
	    // One correction seen from two sides: truncated division left a rest on the wrong side of
	    // zero, so the quotient drops by one, or the divisor is added to the remainder.
	    if (opcode == INST_DIV) {
		err = mp_sub_d(&z, 1, &z);
	    } else {
		err = mp_add(&rem, &y.v, &rem);
	    }
	}
	// Moves the remainder into z, where the common exit expects the result. The quotient lands in
	// rem and is cleared with it.
	if (opcode == INST_MOD) {
	    mp_exch(&z, &rem);
	}
	mp_clear(&rem);
	break;
    }
    case INST_BITAND: err = mp_and(&x.v, &y.v, &z); break;
    case INST_BITOR: err = mp_or(&x.v, &y.v, &z); break;
    case INST_BITXOR: err = mp_xor(&x.v, &y.v, &z); break;
    case INST_RSHIFT:
	// A shift by at least the bit count leaves only the sign, 0 or -1. Testing this first also
	// keeps counts that do not fit an int away from the shift call.
	if (mp_count_bits(&y.v) > 31 || mp_get_i64(&y.v) >= mp_count_bits(&x.v)) {
	    mp_set_i64(&z, x.Negative() ? -1 : 0);
	} else {
	    err = mp_signed_rsh(&x.v, (int) mp_get_i64(&y.v), &z);
	}
	break;
    case INST_LSHIFT:
	// Zero stays zero whatever the count, so it is tested before the count can be refused as too
	// large.
	if (mp_iszero(&x.v)) {
	    mp_zero(&z);
	} else if (mp_count_bits(&y.v) > 31) {
	    // This path leaves the switch early and therefore has to clear z itself.
	    mp_clear(&z);
	    return IntegerTooLarge(interp);
	} else {
	    err = mp_mul_2d(&x.v, (int) mp_get_i64(&y.v), &z);
	}
	break;
    default:
	Qor_Panic("ExecuteArith: bad opcode %d", opcode);
    }
    if (err != MP_OKAY) {
	mp_clear(&z);
	return IntegerTooLarge(interp);
    }
    // BigResult may overwrite a, whose digits x may be viewing, so this has to come after the last
    // read of x and y.
    return BigResult(reuse, &z);
}

/*
 * Binary arithmetic and bit operators. Returns the result (one of the
 * operands when it could be reused, else new) or none with the error set.
 */
Qor_Obj *
ExecuteArith(Qor_Interp *interp, int opcode, Qor_Obj *a, Qor_Obj *b)
{
    // The order of attempts is machine integers, then doubles if either side is one, then big
    // integers. The operands' own references are left alone; the caller pops them.
    int64_t i1 = 0, i2 = 0;
    double d1 = 0, d2 = 0;
    // The left operand is checked before the right one is looked at, so when both are unusable the
    // message names the left.
    NumKind k1 = GetNumKind(a, &i1, &d1);
    if (k1 == NK_NONE || k1 == NK_NAN) {
	IllegalOperand(interp, opcode, a);
	return nullptr;
    }
    NumKind k2 = GetNumKind(b, &i2, &d2);
    if (k2 == NK_NONE || k2 == NK_NAN) {
	IllegalOperand(interp, opcode, b);
	return nullptr;
    }
    bool intOnly = IsIntOnly(opcode);
    if (intOnly && (k1 == NK_DOUBLE || k2 == NK_DOUBLE)) {
	IllegalOperand(interp, opcode, k1 == NK_DOUBLE ? a : b);
	return nullptr;
    }
    // Only the left operand is offered for reuse. IntResult, DoubleResult and BigResult still
    // refuse it when it is shared.
    Qor_Obj *reuse = a;

    if (k1 == NK_INT && k2 == NK_INT) {
	int64_t r;
	switch (opcode) {
	case INST_ADD:
	    // A result that does not fit leaves the switch with break and is computed again from the
	    // untouched operands as big integers.
	    if (!__builtin_add_overflow(i1, i2, &r)) {
		return IntResult(reuse, r);
	    }
	    break;
	case INST_SUB:
	    if (!__builtin_sub_overflow(i1, i2, &r)) {
		return IntResult(reuse, r);
	    }
	    break;
	case INST_MULT:
	    if (!__builtin_mul_overflow(i1, i2, &r)) {
		return IntResult(reuse, r);
	    }
	    break;
	case INST_DIV:
	    if (i2 == 0) {
		DivideByZero(interp);
		return nullptr;
	    }
	    // The one quotient of two machine integers that does not fit: 2 ** 63.
	    if (i1 == INT64_MIN && i2 == -1) {
		break;
	    }
	    return IntResult(reuse, FloorDiv(i1, i2));
	case INST_MOD:
	    if (i2 == 0) {
		DivideByZero(interp);
		return nullptr;
	    }
	    return IntResult(reuse, FloorMod(i1, i2));
	case INST_BITAND:
	    return IntResult(reuse, i1 & i2);
	case INST_BITOR:
	    return IntResult(reuse, i1 | i2);
	case INST_BITXOR:
	    return IntResult(reuse, i1 ^ i2);
	case INST_LSHIFT:
	case INST_RSHIFT:
	    if (i2 < 0) {
		QorErrorf(interp, "ARITH DOMAIN {negative shift argument}",
			"negative shift argument");
		return nullptr;
	    }
	    if (opcode == INST_RSHIFT) {
		// Shifting a 64-bit value by 64 or more is undefined in C++, so the outcome is written
		// out: -1 for a negative number, else 0.
		return IntResult(reuse, i2 >= 64 ? (i1 < 0 ? -1 : 0) : (i1 >> i2));
	    }
	    if (i1 == 0) {
		return IntResult(reuse, 0);
	    }
	    // The count cannot be honoured even by big integers, whose shift takes an int. A zero left
	    // operand has been answered just above.
	    if (i2 > INT32_MAX) {
		QorErrorf(interp, "ARITH IOVERFLOW {integer value too large to represent}",
			"integer value too large to represent");
		return nullptr;
	    }
	    // Shifts as unsigned and then shifts back; if the original returns, no bit was lost. 3 <<
	    // 62 comes back as -1 and so goes on to big integers, while 1 << 62 is kept.
	    if (i2 < 63) {
		int64_t shifted = (int64_t) ((uint64_t) i1 << i2);
		if ((shifted >> i2) == i1) {
		    return IntResult(reuse, shifted);
		}
	    }
	    break;
	case INST_EXPON:
	    if (i2 == 0) {
		return IntResult(reuse, 1);
	    }
	    // With a negative exponent only the bases 1 and -1 have an integer power other than 0.
	    // Base 0 would be a division by zero and is an error.
	    if (i2 < 0) {
		if (i1 == 0) {
		    ZeroNegPower(interp);
		    return nullptr;
		}
		if (i1 == 1) {
		    return IntResult(reuse, 1);
		}
		if (i1 == -1) {
		    return IntResult(reuse, (i2 & 1) ? -1 : 1);
		}
		return IntResult(reuse, 0);
	    }
	    // The bases 0, 1 and -1 are settled before the exponent limit, so 1 ** 5000000000 is 1 and
	    // not an error.
	    if (i1 == 0 || i1 == 1) {
		return IntResult(reuse, i1);
	    }
	    if (i1 == -1) {
		return IntResult(reuse, (i2 & 1) ? -1 : 1);
	    }
	    if (i2 > INT32_MAX) {
		QorErrorf(interp, "ARITH DOMAIN {exponent too large}", "exponent too large");
		return nullptr;
	    }
	    if (PowInt64(i1, (uint64_t) i2, &r)) {
		return IntResult(reuse, r);
	    }
	    break;
	default:
	    Qor_Panic("ExecuteArith: bad opcode %d", opcode);
	}
	/* Overflow: fall through to big integers. */
	k1 = NK_BIG;
	k2 = NK_BIG;
    }

    if (k1 == NK_DOUBLE || k2 == NK_DOUBLE) {
	// One double makes the whole operation a double one; the integer side is rounded to the
	// nearest double.
	if (k1 != NK_DOUBLE) {
	    d1 = (k1 == NK_INT) ? (double) i1 : BigToDouble(a);
	}
	if (k2 != NK_DOUBLE) {
	    d2 = (k2 == NK_INT) ? (double) i2 : BigToDouble(b);
	}
	double r;
	errno = 0;
	switch (opcode) {
	case INST_ADD: r = d1 + d2; break;
	case INST_SUB: r = d1 - d2; break;
	case INST_MULT: r = d1 * d2; break;
	case INST_DIV: r = d1 / d2; break;
	case INST_EXPON:
	    if (d1 == 0.0 && d2 < 0.0) {
		ZeroNegPower(interp);
		return nullptr;
	    }
	    r = std::pow(d1, d2);
	    break;
	default:
	    Qor_Panic("ExecuteArith: bad opcode %d", opcode);
	}
	// Only NaN is refused. An infinity is an ordinary result: 1.0 / 0 gives one, while 0.0 / 0
	// raises the domain error.
	if (std::isnan(r)) {
	    errno = 0;
	    FloatError(interp, r);
	    return nullptr;
	}
	return DoubleResult(reuse, r);
    }

    return BigArith(interp, opcode, a, b, reuse);
}

/* Exact comparison of an integer with a double. */
int
CompareIntDouble(int64_t i, double d)
{
    // Works on integers, because turning i into a double could round it. Infinities are settled
    // first, as they have no floor to cast.
    if (std::isinf(d)) {
	return d > 0 ? -1 : 1;
    }
    // The constant is 2 ** 63. At or above it, and below its negative, d lies outside int64_t, and
    // the cast further down would be undefined.
    if (d >= 9.2233720368547758e18) {
	return -1;
    }
    if (d < -9.2233720368547758e18) {
	return 1;
    }
    double f = std::floor(d);
    int64_t di = (int64_t) f;
    if (i < di) {
	return -1;
    }
    if (i > di) {
	return 1;
    }
    // i equals the floor of d, so a fraction puts d above it: 3 against 3.5 gives -1. For -3
    // against -3.5 the floor is -4, and the answer 1 was given above.
    return (f == d) ? 0 : -1;
}

int
CompareBigDouble(Qor_Obj *bigObj, double d)
{
    if (std::isinf(d)) {
	return d > 0 ? -1 : 1;
    }
    BigOperand x(bigObj);
    mp_int y;
    // The same rule as in CompareIntDouble: the big integer is compared with the floor of d, and
    // if they are equal a fraction makes d the larger one.
    double f = std::floor(d);
    if (Qor_InitBignumFromDouble(nullptr, f, &y) != QOR_OK) {
	return 0;
    }
    int c = mp_cmp(&x.v, &y);
    mp_clear(&y);
    if (c == MP_LT) {
	return -1;
    }
    if (c == MP_GT) {
	return 1;
    }
    return (f == d) ? 0 : -1;
}

}  // namespace

// Returns -1, 0 or 1, or 2 when either side is NaN and there is no order. Callers must already
// know that both values are numbers, because BigOperand reads anything else as zero.
int
QorCompareTwoNumbers(Qor_Obj *valuePtr, Qor_Obj *value2Ptr)
{
    int64_t i1 = 0, i2 = 0;
    double d1 = 0, d2 = 0;
    NumKind k1 = GetNumKind(valuePtr, &i1, &d1);
    NumKind k2 = GetNumKind(value2Ptr, &i2, &d2);
    if (k1 == NK_NAN || k2 == NK_NAN) {
	return 2;
    }
    if (k1 == NK_INT && k2 == NK_INT) {
	return (i1 < i2) ? -1 : (i1 > i2);
    }
    if (k1 == NK_DOUBLE && k2 == NK_DOUBLE) {
	return (d1 < d2) ? -1 : (d1 > d2);
    }
    if (k1 == NK_INT && k2 == NK_DOUBLE) {
	return CompareIntDouble(i1, d2);
    }
    if (k1 == NK_DOUBLE && k2 == NK_INT) {
	// Compared with the operands swapped, so the sign is turned round.
	return -CompareIntDouble(i2, d1);
    }
    if (k1 == NK_BIG && k2 == NK_DOUBLE) {
	return CompareBigDouble(valuePtr, d2);
    }
    if (k1 == NK_DOUBLE && k2 == NK_BIG) {
	return -CompareBigDouble(value2Ptr, d1);
    }
    // What is left has at least one big integer and no double, so both sides can be read as big
    // integers.
    BigOperand x(valuePtr), y(value2Ptr);
    int c = mp_cmp(&x.v, &y.v);
    return (c == MP_LT) ? -1 : (c == MP_GT) ? 1 : 0;
}

// Returns a value below, equal to or above zero. With checkEq only zero or nonzero has a meaning,
// not the order.
int
QorStringCmp(Qor_Obj *value1Ptr, Qor_Obj *value2Ptr, int checkEq, int nocase,
	int)
{
    if (value1Ptr == value2Ptr) {
	return 0;
    }
    int len1, len2;
    const char *s1 = Qor_GetStringFromObj(value1Ptr, &len1);
    const char *s2 = Qor_GetStringFromObj(value2Ptr, &len2);
    if (nocase) {
	return QorUtfCasecmp(s1, s2);
    }
    // Texts of different byte length cannot be equal, so the bytes need not be read. The 1 says
    // "different", not "greater".
    if (checkEq && len1 != len2) {
	return 1;
    }
    /*
     * Byte order of the internal UTF-8 is character order, once the
     * two-byte form of NUL counts as the character 0.
     */
    int n = len1 < len2 ? len1 : len2;
    if (std::memcmp(s1, s2, (size_t) n) != 0) {
	const unsigned char *a = reinterpret_cast<const unsigned char *>(s1);
	const unsigned char *b = reinterpret_cast<const unsigned char *>(s2);
	int i = 0;
	// Needs no bound: memcmp has just found a difference within the first n bytes.
	while (a[i] == b[i]) {
	    i++;
	}
	// The pair C0 80 stands for the character 0. Taken as a raw byte, C0 would sort above the
	// ASCII letters instead of below them.
	int ca = (a[i] == 0xC0 && a[i + 1] == 0x80) ? 0 : a[i];
	int cb = (b[i] == 0xC0 && b[i + 1] == 0x80) ? 0 : b[i];
	return ca < cb ? -1 : 1;
    }
    // One text is a prefix of the other, and the shorter one comes first.
    return (len1 < len2) ? -1 : (len1 > len2);
}

namespace {

/* Comparison operators; 0 or 1, or -1 with an error. */
int
ExecuteCompare(Qor_Interp *interp, int opcode, Qor_Obj *a, Qor_Obj *b)
{
    (void) interp;
    int64_t i1, i2;
    double d1, d2;
    int c;
    NumKind k1 = GetNumKind(a, &i1, &d1);
    // The right side is not parsed when the left is no number, since the comparison is then by
    // text anyway.
    NumKind k2 = (k1 != NK_NONE) ? GetNumKind(b, &i2, &d2) : NK_NONE;
    // Two numbers compare by value, so "1.0" equals 1. If either side is no number both compare as
    // text, and then "1.0" and "1.0x" differ as strings do.
    if (k1 != NK_NONE && k2 != NK_NONE) {
	if (k1 == NK_INT && k2 == NK_INT) {
	    c = (i1 < i2) ? -1 : (i1 > i2);
	} else {
	    c = QorCompareTwoNumbers(a, b);
	}
	// NaN is unequal to everything, itself included: != is true and each of the other comparisons
	// false.
	if (c == 2) {
	    return opcode == INST_NEQ;
	}
    } else {
	c = QorStringCmp(a, b, opcode == INST_EQ || opcode == INST_NEQ, 0, -1);
    }
    switch (opcode) {
    case INST_EQ: return c == 0;
    case INST_NEQ: return c != 0;
    case INST_LT: return c < 0;
    case INST_GT: return c > 0;
    case INST_LE: return c <= 0;
    case INST_GE: return c >= 0;
    default: return 0;
    }
}

/* Truth of a condition; QOR_ERROR with the parser's message otherwise. */
inline int
GetBool(Qor_Interp *interp, Qor_Obj *objPtr, int *boolPtr)
{
    // The integer forms are tested here to spare the call; other values, such as the word "yes" or
    // a double, go to the library's parser.
    if (objPtr->typePtr == &qorIntType) {
	*boolPtr = objPtr->internalRep.longValue != 0;
	return QOR_OK;
    }
    if (objPtr->typePtr == &qorWideIntType) {
	*boolPtr = objPtr->internalRep.wideValue != 0;
	return QOR_OK;
    }
    return Qor_GetBooleanFromObj(interp, objPtr, boolPtr);
}

/* Unary operators. */
Qor_Obj *
ExecuteUnary(Qor_Interp *interp, ExecEnv *eePtr, int opcode, Qor_Obj *a)
{
    int64_t i;
    double d;
    NumKind k = GetNumKind(a, &i, &d);
    if (opcode == INST_NOT) {
	int b;
	// The two constants serve as the table of results: constants[1] when the operand is zero, else
	// constants[0]. The object returned is shared, so the caller adds a reference and must not
	// change it.
	if (k == NK_INT) {
	    return eePtr->constants[i == 0];
	}
	if (k == NK_DOUBLE) {
	    return eePtr->constants[d == 0.0];
	}
	if (k == NK_BIG) {
	    return eePtr->constants[0];
	}
	// Not an ordinary number, but it may still be a boolean word such as true.
	if (Qor_GetBooleanFromObj(nullptr, a, &b) != QOR_OK) {
	    IllegalOperand(interp, opcode, a);
	    return nullptr;
	}
	return eePtr->constants[!b];
    }
    if (k == NK_NONE || k == NK_NAN) {
	IllegalOperand(interp, opcode, a);
	return nullptr;
    }
    switch (opcode) {
    case INST_UPLUS:
	if (k == NK_INT) {
	    // Unary plus yields the number without its original text. A value that has no text is
	    // returned as it is; one with text gives a fresh number, so that the caller sees the
	    // canonical form.
	    return (a->bytes == nullptr) ? a : IntResult(nullptr, i);
	}
	if (k == NK_DOUBLE) {
	    return (a->bytes == nullptr) ? a : DoubleResult(nullptr, d);
	}
	if (a->bytes == nullptr) {
	    return a;
	} else {
	    mp_int x;
	    GetBig(a, &x);
	    return Qor_NewBignumObj(&x);
	}
    case INST_UMINUS:
	// -INT64_MIN does not fit in 64 bits, so that single value takes the big-integer branch below.
	if (k == NK_INT && i != INT64_MIN) {
	    return IntResult(a, -i);
	}
	if (k == NK_DOUBLE) {
	    return DoubleResult(a, -d);
	} else {
	    mp_int x;
	    GetBig(a, &x);
	    if (mp_neg(&x, &x) != MP_OKAY) {
		Qor_Panic("mp_neg failed");
	    }
	    return BigResult(a, &x);
	}
    case INST_BITNOT:
	if (k == NK_DOUBLE) {
	    IllegalOperand(interp, opcode, a);
	    return nullptr;
	}
	if (k == NK_INT) {
	    // Cannot overflow: the complement of a 64-bit integer is another one, as ~5 is -6.
	    return IntResult(a, ~i);
	} else {
	    mp_int x;
	    GetBig(a, &x);
	    if (mp_complement(&x, &x) != MP_OKAY) {
		Qor_Panic("mp_complement failed");
	    }
	    return BigResult(a, &x);
	}
    default:
	Qor_Panic("ExecuteUnary: bad opcode %d", opcode);
    }
}

/* tryCvtToNumeric: a number becomes a pure number value. */
int
TryConvertToNumeric(Qor_Interp *interp, Qor_Obj **valuePtrPtr)
{
    Qor_Obj *a = *valuePtrPtr;
    int64_t i;
    double d;
    NumKind k = GetNumKind(a, &i, &d);
    // Not an error: text that is no number stays as it is.
    if (k == NK_NONE) {
	return QOR_OK;
    }
    if (k == NK_NAN) {
	errno = 0;
	return FloatError(interp, d);
    }
    // No text means the value is already in the form wanted.
    if (a->bytes == nullptr) {
	return QOR_OK;
    }
    Qor_Obj *n;
    if (k == NK_INT) {
	n = Qor_NewWideIntObj(i);
    } else if (k == NK_DOUBLE) {
	n = Qor_NewDoubleObj(d);
    } else {
	mp_int x;
	GetBig(a, &x);
	n = Qor_NewBignumObj(&x);
    }
    // A new object takes the slot instead of the old one being changed, because that value may
    // also belong to a variable that must keep its text. The new reference is taken before the old
    // one is dropped.
    Qor_IncrRefCount(n);
    Qor_DecrRefCount(a);
    *valuePtrPtr = n;
    return QOR_OK;
}

}  // namespace

// Runs one operator outside the bytecode loop, for callers that hold plain values. The comparison
// and equality cases return one of the environment's shared constants.
Qor_Obj *
QorExecuteOperator(Qor_Interp *interp, int opcode, Qor_Obj *a, Qor_Obj *b)
{
    ExecEnv *eePtr = AsInterp(interp)->execEnv;
    switch (opcode) {
    case INST_EQ: case INST_NEQ: case INST_LT: case INST_GT: case INST_LE:
    case INST_GE:
	return eePtr->constants[ExecuteCompare(interp, opcode, a, b)];
    case INST_STREQ:
	return eePtr->constants[QorStringCmp(a, b, 1, 0, -1) == 0];
    case INST_STRNEQ:
	return eePtr->constants[QorStringCmp(a, b, 1, 0, -1) != 0];
    case INST_UPLUS: case INST_UMINUS: case INST_BITNOT: case INST_NOT: {
	/* Never in place: the caller's values stay untouched. */
	Qor_IncrRefCount(a);
	Qor_IncrRefCount(a);
	Qor_Obj *r = ExecuteUnary(interp, eePtr, opcode, a);
	Qor_DecrRefCount(a);
	QorInlineDecrRefCount(a);
	return r;
    }
    default: {
	// The two extra references make a look shared whatever its count was, so ExecuteArith builds a
	// new result instead of writing into the caller's value.
	Qor_IncrRefCount(a);
	Qor_IncrRefCount(a);
	Qor_Obj *r = ExecuteArith(interp, opcode, a, b);
	Qor_DecrRefCount(a);
	Qor_DecrRefCount(a);
	return r;
    }
    }
}

int
QorIncrObj(Qor_Interp *interp, Qor_Obj *valuePtr, Qor_Obj *incrPtr)
{
    // The sum is to be written into valuePtr itself, so another holder would see its number
    // change.
    if (Qor_IsShared(valuePtr)) {
	Qor_Panic("%s called with shared object", "QorIncrObj");
    }
    int64_t i;
    double d;
    // For an increment that is no integer, the code and the message are left to
    // Qor_GetWideIntFromObj.
    if (GetNumKind(incrPtr, &i, &d) != NK_INT && GetNumKind(incrPtr, &i, &d) != NK_BIG) {
	Qor_WideInt w;
	return Qor_GetWideIntFromObj(interp, incrPtr, &w);
    }
    Qor_Obj *r = ExecuteArith(interp, INST_ADD, valuePtr, incrPtr);
    if (r == nullptr) {
	return QOR_ERROR;
    }
    if (r != valuePtr) {
	Qor_IncrRefCount(r);
	QorSetDuplicateObj(valuePtr, r);
	Qor_DecrRefCount(r);
    }
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Activations and the instruction loop.
 */

namespace {

int TEBCresume(ClientData data[], Qor_Interp *interp, int result);

constexpr int kReport = QOR_LEAVE_ERR_MSG;

inline Var *
FollowLinks(Var *varPtr)
{
    // Links can chain, as with an upvar to a variable that is itself an upvar. The loop ends at
    // the record that holds the value or the array.
    while (varPtr->flags & VF_LINK) {
	varPtr = varPtr->value.linkTarget;
    }
    return varPtr;
}

/* As info exists: read traces run first, and an array exists too. */
int
VarExists(Interp *iPtr, Var *varPtr, Var *arrayPtr, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, int index)
{
    if (varPtr == nullptr) {
	return 0;
    }
    // Traces on the element or on its array may create or remove the value, so they run before the
    // record is examined.
    if ((varPtr->flags & VF_TRACED_READ)
	    || (arrayPtr != nullptr && (arrayPtr->flags & VF_TRACED_READ))) {
	QorObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Ptr, part2Ptr,
		QOR_VAR_TRACE_READ, 0, index);
    }
    varPtr = FollowLinks(varPtr);
    return (varPtr->flags & VF_ARRAY) || varPtr->value.valueObj != nullptr;
}

/*
 * Whether the list operand of an lset is held only by the stack and by
 * the local that the next instruction stores the result into: then the
 * list may change in place, as the command changes a list only its
 * variable holds.
 */
bool
LsetStoresBack(const unsigned char *next, Var *locals, Qor_Obj *listPtr)
{
    // Exactly two references are expected, the stack's and the variable's. A third holder would
    // see the list change.
    if (listPtr->refCount != 2 || locals == nullptr) {
	return false;
    }
    unsigned slot;
    // Looks ahead at the store that follows the lset; its slot is one byte or four, depending on
    // the form.
    if (*next == INST_STORE_SCALAR1) {
	slot = next[1];
    } else if (*next == INST_STORE_SCALAR4) {
	slot = QorGetUInt4AtPtr(next + 1);
    } else {
	return false;
    }
    // The local that will be written must hold this very list now. Otherwise the second reference
    // belongs to someone else.
    Var *varPtr = FollowLinks(&locals[slot]);
    return !(varPtr->flags & VF_ARRAY) && varPtr->value.valueObj == listPtr;
}

/* Slow-path flags for scalar reads and writes of compiled locals. */
constexpr int kReadSlow = VF_ARRAY | VF_TRACED_READ | VF_ELEMENT;
// VF_LINK is in neither mask. The helpers follow links before they test, while code that looks at
// a slot directly adds VF_LINK to the test itself.
constexpr int kWriteSlow = VF_ARRAY | VF_TRACED_READ | VF_TRACED_WRITE
	| VF_ELEMENT | VF_DEAD;

/* An unboxed number of the numExpr instruction. */
struct NumExprValue {
    bool isDouble;
    union {
	int64_t i;
	double d;
    };
};

/* Integer operators of numExpr; false where the general code decides. */
inline bool
NumExprIntOp(NumExprOp op, int64_t x, int64_t y, int64_t *rPtr)
{
    // False reports nothing: overflow, a zero divisor and operators not listed are left to the
    // general code, which repeats the operation and raises any error.
    switch (op) {
    case NX_ADD: return !__builtin_add_overflow(x, y, rPtr);
    case NX_SUB: return !__builtin_sub_overflow(x, y, rPtr);
    case NX_MULT: return !__builtin_mul_overflow(x, y, rPtr);
    case NX_DIV:
	if (y == 0 || (x == INT64_MIN && y == -1)) {
	    return false;
	}
	*rPtr = FloorDiv(x, y);
	return true;
    case NX_MOD:
	if (y == 0) {
	    return false;
	}
	*rPtr = FloorMod(x, y);
	return true;
    case NX_LT: *rPtr = x < y; return true;
    case NX_GT: *rPtr = x > y; return true;
    case NX_LE: *rPtr = x <= y; return true;
    case NX_GE: *rPtr = x >= y; return true;
    case NX_EQ: *rPtr = x == y; return true;
    case NX_NEQ: *rPtr = x != y; return true;
    case NX_AND: *rPtr = (x != 0) && (y != 0); return true;
    case NX_OR: *rPtr = (x != 0) || (y != 0); return true;
    case NX_BITAND: *rPtr = x & y; return true;
    case NX_BITOR: *rPtr = x | y; return true;
    case NX_BITXOR: *rPtr = x ^ y; return true;
    default: return false;
    }
}

/*
 * Operations of the typed program (NumExprTypedStep), in label order. _L
 * and _C forms take their right operand from a local or a constant.
 */
#define QOR_NX_TYPED_OPS(X) \
    X(LOAD_I) X(LOAD_D) X(CONST_I) X(CONST_D) \
    X(I2D_TOP) X(I2D_SECOND) X(I2D_EXACT_TOP) X(I2D_EXACT_SECOND) \
    X(D2B_TOP) X(D2B_SECOND) \
    X(NEG_I) X(NEG_D) X(NOT_I) X(NOT_D) X(BITNOT_I) \
    X(ADD_I) X(SUB_I) X(MULT_I) \
    X(LT_I) X(GT_I) X(LE_I) X(GE_I) X(EQ_I) X(NEQ_I) \
    X(INT_OP) \
    X(ADD_D) X(SUB_D) X(MULT_D) X(DIV_D) \
    X(LT_D) X(GT_D) X(LE_D) X(GE_D) X(EQ_D) X(NEQ_D) \
    X(ADD_IL) X(SUB_IL) X(MULT_IL) X(ADD_IC) X(SUB_IC) X(MULT_IC) \
    X(ADD_DL) X(SUB_DL) X(MULT_DL) X(DIV_DL) \
    X(ADD_DC) X(SUB_DC) X(MULT_DC) X(DIV_DC) \
    X(LT_IC) X(GT_IC) X(LE_IC) X(GE_IC) X(EQ_IC) X(NEQ_IC) \
    X(LT_DC) X(GT_DC) X(LE_DC) X(GE_DC) X(EQ_DC) X(NEQ_DC) \
    X(END)

// BuildNumExprTyped computes opcodes such as TX_ADD_IL + (op - NX_ADD), so within each group the
// order must match that of NumExprOp. The jump table of RunNumExprTyped is made from the same list
// and follows by itself.
enum NumExprTypedOp : unsigned char {
#define QOR_NX_ENUM(name) TX_##name,
    QOR_NX_TYPED_OPS(QOR_NX_ENUM)
#undef QOR_NX_ENUM
};

/*
 * Specialises the program for locals of the given kinds (bit per register:
 * a double). False when an operator would refuse its operands: the
 * general code raises the error.
 */
bool
BuildNumExprTyped(NumExprInfo *infoPtr, unsigned kinds)
{
    NumExprTypedStep *out = QorNumExprTyped(infoPtr);
    int n = 0;
    // Follows the kinds of the values on the run-time stack, step by step, so that each operator
    // can be chosen for its operands without a test at run time.
    bool isDouble[kNumExprMaxDepth];
    int depth = 0;
    auto emit = [&](unsigned char op, int slot) -> NumExprTypedStep & {
	NumExprTypedStep &t = out[n++];
	t.op = op;
	t.slot = slot;
	t.i = 0;
	return t;
    };
    for (int k = 0; k < infoPtr->numSteps; k++) {
	const NumExprStep &step = infoPtr->steps[k];
	switch (step.op) {
	case NX_LOCAL: {
	    // Bit step.reg says whether this local held a double when the kinds were taken.
	    // RunNumExprTyped checks the type again when it loads the local.
	    bool d = (kinds >> step.reg) & 1;
	    emit(d ? TX_LOAD_D : TX_LOAD_I, step.slot);
	    isDouble[depth++] = d;
	    continue;
	}
	case NX_INT:
	    emit(TX_CONST_I, 0).i = step.i;
	    isDouble[depth++] = false;
	    continue;
	case NX_DOUBLE:
	    emit(TX_CONST_D, 0).d = step.d;
	    isDouble[depth++] = true;
	    continue;
	case NX_NEG:
	    emit(isDouble[depth - 1] ? TX_NEG_D : TX_NEG_I, 0);
	    continue;
	case NX_NOT:
	    emit(isDouble[depth - 1] ? TX_NOT_D : TX_NOT_I, 0);
	    isDouble[depth - 1] = false;
	    continue;
	case NX_BITNOT:
	    // The complement of a double is an error, and the general code words it.
	    if (isDouble[depth - 1]) {
		return false;
	    }
	    emit(TX_BITNOT_I, 0);
	    continue;
	default:
	    break;
	}
	// Binary operators from here on: b is on top, a below it, and the result takes a's place.
	bool a = isDouble[depth - 2], b = isDouble[depth - 1];
	depth--;
	NumExprOp op = step.op;
	switch (op) {
	case NX_ADD: case NX_SUB: case NX_MULT: case NX_DIV:
	    if (!a && !b) {
		NumExprTypedStep &last = out[n - 1];
		// The right operand was pushed by the step just emitted, so that step becomes the
		// operator: $x + 1 is LOAD_I, ADD_IC instead of three steps, with the slot or constant
		// still in place. Integer division has no such form, as it can fail on zero.
		if (op != NX_DIV && (last.op == TX_LOAD_I || last.op == TX_CONST_I)) {
		    int base = (last.op == TX_LOAD_I) ? TX_ADD_IL : TX_ADD_IC;
		    last.op = (unsigned char) (base + (op - NX_ADD));
		    break;
		}
		emit(op == NX_ADD ? TX_ADD_I : op == NX_SUB ? TX_SUB_I
			: op == NX_MULT ? TX_MULT_I : TX_INT_OP, op);
		break;
	    }
	    // The same folding for two doubles, here with division as well. Mixed kinds are not
	    // folded, because a conversion has to come in between.
	    if (a && b && (out[n - 1].op == TX_LOAD_D || out[n - 1].op == TX_CONST_D)) {
		NumExprTypedStep &last = out[n - 1];
		int base = (last.op == TX_LOAD_D) ? TX_ADD_DL : TX_ADD_DC;
		last.op = (unsigned char) (base + (op - NX_ADD));
		isDouble[depth - 1] = true;
		continue;
	    }
	    // Mixed arithmetic: whichever side is an integer becomes a double on the stack first. At
	    // most one of the two conversions is emitted.
	    if (!b) {
		emit(TX_I2D_TOP, 0);
	    }
	    if (!a) {
		emit(TX_I2D_SECOND, 0);
	    }
	    emit(op == NX_ADD ? TX_ADD_D : op == NX_SUB ? TX_SUB_D
		    : op == NX_MULT ? TX_MULT_D : TX_DIV_D, 0);
	    isDouble[depth - 1] = true;
	    continue;
	case NX_LT: case NX_GT: case NX_LE: case NX_GE: case NX_EQ: case NX_NEQ:
	    if (!a && !b) {
		if (out[n - 1].op == TX_CONST_I) {
		    out[n - 1].op = (unsigned char) (TX_LT_IC + (op - NX_LT));
		    break;
		}
		emit((unsigned char) (TX_LT_I + (op - NX_LT)), 0);
		break;
	    }
	    if (a && b && out[n - 1].op == TX_CONST_D) {
		out[n - 1].op = (unsigned char) (TX_LT_DC + (op - NX_LT));
		break;
	    }
	    // Comparisons must be exact, so these conversions give up at run time on integers beyond 2
	    // ** 53, where the arithmetic ones simply round.
	    if (!b) {
		emit(TX_I2D_EXACT_TOP, 0);
	    }
	    if (!a) {
		emit(TX_I2D_EXACT_SECOND, 0);
	    }
	    emit((unsigned char) (TX_LT_D + (op - NX_LT)), 0);
	    break;
	case NX_AND: case NX_OR:
	    // The logical operators run on integers, so a double operand is first reduced to 0 or 1.
	    if (b) {
		emit(TX_D2B_TOP, 0);
	    }
	    if (a) {
		emit(TX_D2B_SECOND, 0);
	    }
	    emit(TX_INT_OP, op);
	    break;
	default:
	    // Operators that take integers only, such as modulo and the bit operators. With a double
	    // the build fails, and the general code raises the error.
	    if (a || b) {
		return false;
	    }
	    emit(TX_INT_OP, op);
	    break;
	}
	isDouble[depth - 1] = false;
    }
    // The end step stops the run. The one value left at the bottom of the stack decides the kind
    // of the result.
    emit(TX_END, 0);
    infoPtr->numTyped = n;
    infoPtr->typedResultDouble = isDouble[0];
    infoPtr->typedKinds = kinds;
    infoPtr->typedValid = 1;
    return true;
}

// NX_KINDS_CHANGED asks RunNumExpr to look at the locals again and rebuild; NX_GENERAL leaves the
// expression to the ordinary bytecode.
enum { NX_RAN, NX_KINDS_CHANGED, NX_GENERAL };

/* Runs the typed program, reading the locals straight from their slots. */
int
RunNumExprTyped(const NumExprInfo *infoPtr, const Var *locals,
	NumExprValue *resultPtr)
{
    union Slot {
	int64_t i;
	double d;
    };
    static const void *const labels[] = {
#define QOR_NX_LABEL(name) &&L_##name,
	QOR_NX_TYPED_OPS(QOR_NX_LABEL)
#undef QOR_NX_LABEL
    };
    constexpr int64_t kExact = INT64_C(1) << 53;
    Slot stack[kNumExprMaxDepth + 1];	/* stack[0] stays unused */
    Slot *top = stack;
    // Collected over the whole run instead of being tested at the end only: a comparison can
    // swallow a NaN and leave a plain 0 or 1, which would hide it.
    bool nan = false;
    const NumExprTypedStep *t = QorNumExprTyped(const_cast<NumExprInfo *>(infoPtr));
    const Var *varPtr;
    const Qor_Obj *objPtr;
    int64_t x;
    double d;

#define NX_NEXT() goto *labels[(++t)->op]
/* The local of the step as an integer or a double, else leave. */
#define NX_LOCAL_INT(slot) do { \
	varPtr = &locals[slot]; objPtr = varPtr->value.valueObj; \
	if ((varPtr->flags & (kReadSlow | VF_LINK)) || objPtr == nullptr) { \
	    return NX_GENERAL; } \
	if (objPtr->typePtr == &qorIntType) { x = objPtr->internalRep.longValue; } \
	else if (objPtr->typePtr == &qorWideIntType) { x = objPtr->internalRep.wideValue; } \
	else { return NX_KINDS_CHANGED; } } while (0)
#define NX_LOCAL_DOUBLE(slot) do { \
	varPtr = &locals[slot]; objPtr = varPtr->value.valueObj; \
	if ((varPtr->flags & (kReadSlow | VF_LINK)) || objPtr == nullptr) { \
	    return NX_GENERAL; } \
	if (objPtr->typePtr != &qorDoubleType) { return NX_KINDS_CHANGED; } \
	d = objPtr->internalRep.doubleValue; nan |= std::isnan(d); } while (0)

    // Each step jumps straight to the next one's label, and only END or a refusal leaves. The run
    // writes no variable, so the general code can start the expression again from the beginning.
    goto *labels[t->op];

L_LOAD_I: NX_LOCAL_INT(t->slot); (++top)->i = x; NX_NEXT();
L_LOAD_D: NX_LOCAL_DOUBLE(t->slot); (++top)->d = d; NX_NEXT();
L_CONST_I: (++top)->i = t->i; NX_NEXT();
L_CONST_D: (++top)->d = t->d; NX_NEXT();
// Plain rounding, as the cast in ExecuteArith does for arithmetic with one double operand.
L_I2D_TOP: top->d = (double) top->i; NX_NEXT();
L_I2D_SECOND: top[-1].d = (double) top[-1].i; NX_NEXT();
L_I2D_EXACT_TOP:
    // Beyond 2 ** 53 the conversion could round and make two different numbers compare equal.
    if (top->i < -kExact || top->i > kExact) {
	return NX_GENERAL;
    }
    top->d = (double) top->i;
    NX_NEXT();
L_I2D_EXACT_SECOND:
    if (top[-1].i < -kExact || top[-1].i > kExact) {
	return NX_GENERAL;
    }
    top[-1].d = (double) top[-1].i;
    NX_NEXT();
L_D2B_TOP: top->i = (top->d != 0.0); NX_NEXT();
L_D2B_SECOND: top[-1].i = (top[-1].d != 0.0); NX_NEXT();
L_NEG_I:
    // The negation would not fit; the general code gives it as a big integer.
    if (top->i == INT64_MIN) {
	return NX_GENERAL;
    }
    top->i = -top->i;
    NX_NEXT();
L_NEG_D: top->d = -top->d; NX_NEXT();
L_NOT_I: top->i = (top->i == 0); NX_NEXT();
L_NOT_D: top->i = (top->d == 0.0); NX_NEXT();
L_BITNOT_I: top->i = ~top->i; NX_NEXT();

#define NX_INT_ARITH(name, builtin) \
L_##name##_I: \
    if (builtin(top[-1].i, top->i, &top[-1].i)) { return NX_GENERAL; } \
    top--; NX_NEXT(); \
L_##name##_IL: \
    NX_LOCAL_INT(t->slot); \
    if (builtin(top->i, x, &top->i)) { return NX_GENERAL; } \
    NX_NEXT(); \
L_##name##_IC: \
    if (builtin(top->i, t->i, &top->i)) { return NX_GENERAL; } \
    NX_NEXT();
    // The builtins return true on overflow. The stack slot then holds a wrapped number, but the
    // run is abandoned at once, so nobody reads it.
    NX_INT_ARITH(ADD, __builtin_add_overflow)
    NX_INT_ARITH(SUB, __builtin_sub_overflow)
    NX_INT_ARITH(MULT, __builtin_mul_overflow)
#undef NX_INT_ARITH

#define NX_COMPARE(name, rel) \
L_##name##_I: top[-1].i = top[-1].i rel top->i; top--; NX_NEXT(); \
L_##name##_IC: top->i = top->i rel t->i; NX_NEXT(); \
L_##name##_D: top[-1].i = top[-1].d rel top->d; top--; NX_NEXT(); \
L_##name##_DC: top->i = top->d rel t->d; NX_NEXT();
    NX_COMPARE(LT, <)
    NX_COMPARE(GT, >)
    NX_COMPARE(LE, <=)
    NX_COMPARE(GE, >=)
    NX_COMPARE(EQ, ==)
    NX_COMPARE(NEQ, !=)
#undef NX_COMPARE

L_INT_OP:
    // t->slot carries the NumExprOp here and not a local's number.
    if (!NumExprIntOp((NumExprOp) t->slot, top[-1].i, top->i, &top[-1].i)) {
	return NX_GENERAL;
    }
    top--;
    NX_NEXT();

#define NX_DOUBLE_ARITH(name, op) \
L_##name##_D: top[-1].d op##= top->d; top--; nan |= std::isnan(top->d); NX_NEXT(); \
L_##name##_DL: \
    NX_LOCAL_DOUBLE(t->slot); top->d op##= d; nan |= std::isnan(top->d); NX_NEXT(); \
L_##name##_DC: top->d op##= t->d; nan |= std::isnan(top->d); NX_NEXT();
    // Each result is tested for NaN as well as each loaded local, because two ordinary operands
    // can produce one, such as infinity minus infinity.
    NX_DOUBLE_ARITH(ADD, +)
    NX_DOUBLE_ARITH(SUB, -)
    NX_DOUBLE_ARITH(MULT, *)
    NX_DOUBLE_ARITH(DIV, /)
#undef NX_DOUBLE_ARITH

L_END:
#undef NX_NEXT
#undef NX_LOCAL_INT
#undef NX_LOCAL_DOUBLE
    // The general code decides what a NaN means here: an error for arithmetic, an unordered result
    // for a comparison.
    if (nan) {
	return NX_GENERAL;
    }
    resultPtr->isDouble = infoPtr->typedResultDouble;
    if (resultPtr->isDouble) {
	resultPtr->d = top->d;
    } else {
	resultPtr->i = top->i;
    }
    return NX_RAN;
}

/*
 * The kinds of the program's locals (converting strings as the operators
 * would), bit per register: a double. False when one is no ordinary number
 * or not a plain set local.
 */
[[gnu::noinline]] bool
NumExprLocalKinds(const NumExprInfo *infoPtr, const Var *locals,
	unsigned *kindsPtr)
{
    unsigned kinds = 0;
    for (int k = 0; k < infoPtr->numRegs; k++) {
	const Var *varPtr = &locals[infoPtr->regSlots[k]];
	Qor_Obj *objPtr = varPtr->value.valueObj;
	// Links, arrays, traced and unset locals are left to the general code, which runs the traces
	// and words the errors.
	if ((varPtr->flags & (kReadSlow | VF_LINK)) || objPtr == nullptr) {
	    return false;
	}
	int64_t i;
	double d;
	int kind = FastNum(objPtr, &i, &d);
	// Not in a ready form, for instance text. GetNumKind parses it, and big integers, NaN and
	// values that are no number end the attempt.
	if (kind == 0) {
	    switch (GetNumKind(objPtr, &i, &d)) {
	    case NK_INT:
		kind = 1;
		break;
	    case NK_DOUBLE:
		kind = 2;
		break;
	    default:
		return false;
	    }
	}
	kinds |= (unsigned) (kind == 2) << k;
    }
    *kindsPtr = kinds;
    return true;
}

/*
 * Runs a numExpr program. False when the general code must decide: an
 * operand that is not an ordinary number or not a plain set local, an
 * integer overflow, a NaN, a division by zero, an operator given a double
 * that takes integers only.
 */
inline bool
RunNumExpr(NumExprInfo *infoPtr, const Var *locals, NumExprValue *resultPtr)
{
    if (infoPtr->typedValid) {
	int rc = RunNumExprTyped(infoPtr, locals, resultPtr);
	// Done, or refused for a reason that rebuilding would not cure.
	if (rc != NX_KINDS_CHANGED) {
	    return rc == NX_RAN;
	}
    }
    unsigned kinds;
    if (!NumExprLocalKinds(infoPtr, locals, &kinds)) {
	return false;
    }
    // Built again only when a local has changed its kind, so a loop whose locals stay integers is
    // specialised once.
    if (!infoPtr->typedValid || kinds != infoPtr->typedKinds) {
	if (!BuildNumExprTyped(infoPtr, kinds)) {
	    // The failed build has already overwritten part of the steps, so the old program must not
	    // be run again either.
	    infoPtr->typedValid = 0;
	    return false;
	}
    }
    // Needs an outright success. A second report of changed kinds, as from a value that reads as a
    // number but still lacks the form, counts as a refusal, so there is no endless rebuilding.
    return RunNumExprTyped(infoPtr, locals, resultPtr) == NX_RAN;
}

// Returns the value without adding a reference, or null with the error set. The full path is
// needed for arrays, traces, elements and unset variables.
Qor_Obj *
LocalGet(Qor_Interp *interp, Var *locals, unsigned slot)
{
    Var *varPtr = FollowLinks(&locals[slot]);
    if (!(varPtr->flags & kReadSlow) && varPtr->value.valueObj != nullptr) {
	return varPtr->value.valueObj;
    }
    return QorPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, kReport,
	    (int) slot);
}

/* A record with no trace to run takes the value in place of its old one. */
inline void
PutPlainValue(Var *varPtr, Qor_Obj *valuePtr)
{
    Qor_Obj *oldPtr = varPtr->value.valueObj;
    // The new value is referenced before the old one is released, because freeing the old one may
    // release the last other reference to the new. Storing the same object again changes nothing.
    if (oldPtr != valuePtr) {
	Qor_IncrRefCount(valuePtr);
	varPtr->value.valueObj = valuePtr;
	if (oldPtr != nullptr) {
	    QorInlineDecrRefCount(oldPtr);
	}
    }
}

// The value returned is what the variable holds afterwards. It need not be valuePtr: appending or
// a write trace can leave another one, so callers put the returned value on the stack.
Qor_Obj *
LocalSet(Qor_Interp *interp, Var *locals, unsigned slot, Qor_Obj *valuePtr,
	int flags)
{
    Var *varPtr = FollowLinks(&locals[slot]);
    if (flags == 0 && !(varPtr->flags & kWriteSlow)) {
	PutPlainValue(varPtr, valuePtr);
	return valuePtr;
    }
    return QorPtrSetVar(interp, varPtr, nullptr, nullptr, nullptr, valuePtr,
	    kReport | flags, (int) slot);
}

/* Element records a plain read, write or incr may use directly. */
constexpr int kElementSlow = VF_ALL_TRACES | VF_DEAD | VF_ARRAY | VF_LINK;

inline bool
PlainElement(const Var *arrayPtr, const Var *varPtr)
{
    // Traces on the whole array count too, since they are due on access to any element.
    return !(arrayPtr->flags & VF_ALL_TRACES) && !(varPtr->flags & kElementSlow);
}

/* An element of a local array: op 0 reads it, 1 writes it (flags as set's). */
Qor_Obj *
LocalArrayOp(Qor_Interp *interp, Var *locals, unsigned slot, Qor_Obj *elemPtr,
	Qor_Obj *valuePtr, int flags, int op)
{
    Var *arrayPtr = FollowLinks(&locals[slot]);
    bool isRead = (op == 0);
    /*
     * A read makes a missing element too, as reads by name do: the array's
     * read traces may supply it, and the read's own message and error
     * code report it (the record goes again when still undefined).
     */
    Var *varPtr = QorLookupArrayElement(interp, nullptr, elemPtr, kReport,
	    isRead ? "read" : "set", !isRead, 1, arrayPtr, (int) slot);
    if (varPtr == nullptr) {
	return nullptr;
    }
    // The fast read applies when neither the array nor the element has a read trace and the
    // element has a value. An element just made for the read has none and goes on to QorPtrGetVar
    // for the message.
    if (isRead && !(arrayPtr->flags & VF_TRACED_READ)
	    && !(varPtr->flags & VF_TRACED_READ) && QorVarRec::IsDefinedScalar(varPtr)) {
	return varPtr->value.valueObj;
    }
    if (!isRead && flags == 0 && PlainElement(arrayPtr, varPtr)) {
	/* No trace to run and nothing to refuse: the value just goes in. */
	PutPlainValue(varPtr, valuePtr);
	return valuePtr;
    }
    if (isRead) {
	return QorPtrGetVar(interp, varPtr, arrayPtr, nullptr, elemPtr, kReport,
		(int) slot);
    }
    return QorPtrSetVar(interp, varPtr, arrayPtr, nullptr, elemPtr, valuePtr,
	    kReport | flags, (int) slot);
}

// The store by name, for variables without a slot. A null return means the lookup or the write
// failed, with the message left in the interpreter.
Qor_Obj *
NameSet(Qor_Interp *interp, Qor_Obj *part1, Qor_Obj *part2, Qor_Obj *valuePtr,
	int flags)
{
    Var *arrayPtr = nullptr;
    Var *varPtr = QorObjLookupVarEx(interp, part1, part2, kReport, "set", 1, 1,
	    &arrayPtr);
    if (varPtr == nullptr) {
	return nullptr;
    }
    return QorPtrSetVar(interp, varPtr, arrayPtr, part1, part2, valuePtr,
	    kReport | flags, kNoSlot);
}

bool
IsInteger(Qor_Obj *objPtr)
{
    int64_t i;
    double d;
    NumKind k = GetNumKind(objPtr, &i, &d);
    return k == NK_INT || k == NK_BIG;
}

/*
 * Without the full path when the variable is a plain integer: in place if
 * unshared, else a fresh integer replaces the shared value (what copying
 * it and incrementing the copy would give).
 */
Qor_Obj *
LocalIncr(Qor_Interp *interp, Var *locals, unsigned slot, Qor_Obj *incrPtr,
	int64_t imm, bool useImm)
{
    // incrPtr is used only when useImm is false; otherwise imm is the increment and an object is
    // made for it only on the full path.
    Var *varPtr = FollowLinks(&locals[slot]);
    if (!(varPtr->flags & kWriteSlow)) {
	Qor_Obj *valuePtr = varPtr->value.valueObj;
	int64_t cur;
	if (valuePtr != nullptr && FastInt(valuePtr, &cur)) {
	    int64_t inc = imm;
	    bool ok = useImm || FastInt(incrPtr, &inc);
	    int64_t sum;
	    // An overflowing sum leaves the variable untouched and goes to the full path.
	    if (ok && !__builtin_add_overflow(cur, inc, &sum)) {
		if (!Qor_IsShared(valuePtr)) {
		    SetIntInPlace(valuePtr, sum);
		    return valuePtr;
		}
		// Other holders of the shared value must go on seeing the old number.
		Qor_Obj *newPtr = Qor_NewWideIntObj(sum);
		Qor_IncrRefCount(newPtr);
		varPtr->value.valueObj = newPtr;
		QorInlineDecrRefCount(valuePtr);
		return newPtr;
	    }
	}
    }
    ObjRef immObj;
    if (useImm) {
	immObj = ObjRef(Qor_NewWideIntObj(imm));
	incrPtr = immObj.get();
    }
    return QorPtrIncrObjVar(interp, varPtr, nullptr, nullptr, nullptr, incrPtr,
	    kReport, (int) slot);
}

/*
 * Instruction bodies that hold owned values live in functions: a computed
 * goto out of the loop's blocks would skip their destructors.
 */

/* The increment must be an integer; errors add the reading context. */
bool
CheckIncrement(Qor_Interp *interp, Qor_Obj *incrPtr)
{
    if (IsInteger(incrPtr)) {
	return true;
    }
    Qor_WideInt w;
    // Called for its error message only; the integer it would deliver is not used.
    Qor_GetWideIntFromObj(interp, incrPtr, &w);
    Qor_AddErrorInfo(interp, "\n    (reading increment)");
    return false;
}

Qor_Obj *
IncrByName(Qor_Interp *interp, Qor_Obj *part1, Qor_Obj *part2, Qor_Obj *incrPtr,
	int imm, bool useImm)
{
    ObjRef immRef;
    if (useImm) {
	immRef = ObjRef(Qor_NewWideIntObj(imm));
	incrPtr = immRef.get();
    }
    if (!CheckIncrement(interp, incrPtr)) {
	return nullptr;
    }
    return QorIncrObjVar2(interp, part1, part2, incrPtr, kReport);
}

/*
 * An untraced element holding a machine integer (or none) is incremented
 * as LocalIncr does a scalar; anything else takes the full path.
 */
Qor_Obj *
IncrArrayLocal(Qor_Interp *interp, Var *locals, unsigned slot, Qor_Obj *elemPtr,
	Qor_Obj *incrPtr, int imm, bool useImm)
{
    /* As the command: the lookup (which makes the element) comes first. */
    Var *arrayPtr = FollowLinks(&locals[slot]);
    Var *varPtr = QorLookupArrayElement(interp, nullptr, elemPtr, kReport,
	    "read", 1, 1, arrayPtr, (int) slot);
    if (varPtr == nullptr) {
	return nullptr;
    }
    int64_t inc = imm;
    bool fastInc = useImm || FastInt(incrPtr, &inc);
    // Checked after the lookup and before any change, so a faulty increment leaves the element's
    // value as it was.
    if (!fastInc && !CheckIncrement(interp, incrPtr)) {
	return nullptr;
    }
    if (fastInc && PlainElement(arrayPtr, varPtr)) {
	Qor_Obj *valuePtr = varPtr->value.valueObj;
	// An element without a value counts as 0, so the first incr of a new element by 5 stores 5.
	int64_t cur = 0;
	int64_t sum;
	if ((valuePtr == nullptr || FastInt(valuePtr, &cur))
		&& !__builtin_add_overflow(cur, inc, &sum)) {
	    if (valuePtr != nullptr && !Qor_IsShared(valuePtr)) {
		SetIntInPlace(valuePtr, sum);
		return valuePtr;
	    }
	    Qor_Obj *newPtr = Qor_NewWideIntObj(sum);
	    Qor_IncrRefCount(newPtr);
	    varPtr->value.valueObj = newPtr;
	    if (valuePtr != nullptr) {
		// The old value goes only after the new one is in the record, so the record does not point
		// at a freed object.
		QorInlineDecrRefCount(valuePtr);
	    }
	    return newPtr;
	}
    }
    ObjRef immRef;
    if (useImm) {
	immRef = ObjRef(Qor_NewWideIntObj(imm));
	incrPtr = immRef.get();
    }
    return QorPtrIncrObjVar(interp, varPtr, arrayPtr, nullptr, elemPtr,
	    incrPtr, kReport, (int) slot);
}

/* The empty-array case of array set, for a named or a local variable. */
int
MakeArray(Qor_Interp *interp, ByteCode *codePtr, Var *locals, Qor_Obj *nameObj,
	int slot)
{
    ObjRef emptyRef(Qor_NewObj());
    if (nameObj != nullptr) {
	return QorArraySet(interp, nameObj, emptyRef.get());
    }
    Var *varPtr = FollowLinks(&locals[slot]);
    // Already an array: nothing to do, and its elements stay.
    if (varPtr->flags & VF_ARRAY) {
	return QOR_OK;
    }
    if (varPtr->value.valueObj != nullptr) {
	QorObjVarErrMsg(interp, nullptr, nullptr, "array set",
		"variable isn't array", slot);
	Qor_SetErrorCode(interp, "QOR", "WRITE", "ARRAY", static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // QorArraySet takes a name, but the instruction has only a slot, so the name is looked up in
    // the procedure's list of locals by frame index.
    CompiledLocal *l = codePtr->procPtr ? codePtr->procPtr->firstLocalPtr : nullptr;
    while (l != nullptr && l->frameIndex != slot) {
	l = l->nextPtr;
    }
    ObjRef nameRef(Qor_NewStringObj(l ? l->name : "", -1));
    return QorArraySet(interp, nameRef.get(), emptyRef.get());
}

/*
 * dictSet, dictUnset, dictIncrImm, dictAppend, dictLappend on dictionary
 * local slot: returns the variable's new value (borrowed) or none.
 */
Qor_Obj *
DictLocalUpdate(Qor_Interp *interp, Var *locals, unsigned op, unsigned slot,
	int numKeys, Qor_Obj *const keyv[], Qor_Obj *valuePtr, int incr)
{
    Var *varPtr = FollowLinks(&locals[slot]);
    /* An unset variable starts a new dictionary (only traces need a read). */
    Qor_Obj *dictPtr = ((varPtr->flags & VF_ARRAY) || (varPtr->value.valueObj
	    == nullptr && !(varPtr->flags & VF_TRACED_READ))) ? nullptr
	    : !(varPtr->flags & VF_TRACED_READ) ? varPtr->value.valueObj
	    : QorPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, 0, (int) slot);
    ObjRef dictRef;
    if (dictPtr == nullptr) {
	dictRef = ObjRef(Qor_NewDictObj());
	dictPtr = dictRef.get();
    } else if (Qor_IsShared(dictPtr)) {
	// A shared dictionary is copied before the change, since its other holders must keep the old
	// entries. The copy replaces the variable's value in the last step.
	dictRef = ObjRef(Qor_DuplicateObj(dictPtr));
	dictPtr = dictRef.get();
    }
    /* Otherwise the variable's own value, changed in place: no reference. */
    int code = QOR_OK;
    switch (op) {
    case INST_DICT_SET:
	code = Qor_DictObjPutKeyList(interp, dictPtr, numKeys, keyv, valuePtr);
	break;
    case INST_DICT_UNSET:
	code = Qor_DictObjRemoveKeyList(interp, dictPtr, numKeys, keyv);
	break;
    // The remaining operations work on a single key: read the entry, then change it in place or
    // put a new value.
    default: {
	Qor_Obj *oldPtr = nullptr;
	code = Qor_DictObjGet(interp, dictPtr, keyv[0], &oldPtr);
	if (code != QOR_OK) {
	    break;
	}
	ObjRef newRef;
	if (op == INST_DICT_INCR_IMM) {
	    /* As `dict incr` does it: machine integers, else big ones. */
	    Qor_WideInt current, sum;
	    int64_t fast;
	    if (oldPtr != nullptr && !Qor_IsShared(oldPtr) && FastInt(oldPtr, &fast)
		    && !__builtin_add_overflow(fast, (int64_t) incr, &sum)) {
		/* The common counter: an unshared machine integer. */
		SetIntInPlace(oldPtr, sum);
		// The entry changed behind the dictionary's back, so any text it has cached still shows
		// the old number and must go.
		Qor_InvalidateStringRep(dictPtr);
		break;
	    }
	    if (oldPtr == nullptr) {
		// A missing key starts from 0, so the increment itself becomes the value.
		newRef = ObjRef(Qor_NewWideIntObj(incr));
	    } else if (Qor_GetWideIntFromObj(nullptr, oldPtr, &current) == QOR_OK
		    && !__builtin_add_overflow(current, (Qor_WideInt) incr, &sum)) {
		if (Qor_IsShared(oldPtr)) {
		    newRef = ObjRef(Qor_NewWideIntObj(sum));
		} else {
		    /* Held by this dictionary alone: changed in place. */
		    Qor_SetWideIntObj(oldPtr, sum);
		    Qor_InvalidateStringRep(dictPtr);
		    break;
		}
	    } else {
		// Either the sum needs a big integer or the entry is no integer at all. This conversion
		// tells them apart and leaves the message in the second case.
		mp_int check;
		if (Qor_GetBignumFromObj(interp, oldPtr, &check) != QOR_OK) {
		    return nullptr;
		}
		mp_clear(&check);
		ObjRef incrRef(Qor_NewWideIntObj(incr));
		newRef = ObjRef(QorExecuteOperator(interp, INST_ADD, oldPtr,
			incrRef.get()));
		if (!newRef) {
		    return nullptr;
		}
	    }
	} else if (oldPtr != nullptr && !Qor_IsShared(oldPtr)) {
	    /* An entry held by this dictionary alone grows in place. */
	    if (op == INST_DICT_APPEND) {
		Qor_AppendObjToObj(oldPtr, valuePtr);
	    } else {
		code = Qor_ListObjAppendElement(interp, oldPtr, valuePtr);
	    }
	    Qor_InvalidateStringRep(dictPtr);
	    break;
	} else if (op == INST_DICT_APPEND) {
	    if (oldPtr == nullptr) {
		newRef = ObjRef(valuePtr);
	    } else {
		// The entry has other holders, so the text is appended to a copy, which is then put back
		// under the key.
		newRef = ObjRef(Qor_DuplicateObj(oldPtr));
		Qor_AppendObjToObj(newRef.get(), valuePtr);
	    }
	} else {
	    newRef = ObjRef(oldPtr ? Qor_DuplicateObj(oldPtr) : Qor_NewListObj(0, nullptr));
	    code = Qor_ListObjAppendElement(interp, newRef.get(), valuePtr);
	    if (code != QOR_OK) {
		break;
	    }
	}
	code = Qor_DictObjPut(interp, dictPtr, keyv[0], newRef.get());
	break;
    }
    }
    if (code != QOR_OK) {
	return nullptr;
    }
    // Storing goes through LocalSet even when the dictionary was changed in place, so that write
    // traces run and a variable that cannot take a value is refused. For a plain local that holds
    // it already, nothing happens.
    return LocalSet(interp, locals, slot, dictPtr, 0);
}

inline int
ActivationBytes(const ByteCode *codePtr)
{
    // Must compute the same two capacities as InitActivation, which relies on the memory for catch
    // slots and operands being there.
    long numCatch = codePtr->maxExceptDepth;
    long stackSize = codePtr->maxStackDepth + 2;
    return (int) (offsetof(ExecActivation, words)
	    + (size_t) (numCatch + stackSize) * sizeof(Qor_Obj *));
}

/*
 * Sets up an activation of codePtr in ActivationBytes(codePtr) at mem; a
 * procedure call run in place names its caller, Proc and name word.
 */
inline ExecActivation *
InitActivation(Interp *iPtr, ByteCode *codePtr, void *mem,
	ExecActivation *callerAct = nullptr, Proc *inlineProc = nullptr,
	Qor_Obj *procNameObj = nullptr)
{
    // Only fills in the block and links the frame; the unit's reference count is the caller's
    // business. A null callerAct marks an activation started from the driver.
    long numCatch = codePtr->maxExceptDepth;
    long stackSize = codePtr->maxStackDepth + 2;
    auto *act = static_cast<ExecActivation *>(mem);
    act->codePtr = codePtr;
    act->pc = codePtr->codeStart;
    act->invokePc = codePtr->codeStart;
    act->catchTop = 0;
    act->cleanup = 0;
    act->expandList = nullptr;
    act->checkInterp = 1;
    act->stackSize = stackSize;
    act->numCatch = numCatch;
    act->tos = 0;
    act->callerAct = callerAct;
    act->inlineProc = inlineProc;
    act->procNameObj = procNameObj;
    CmdFrame *cf = &act->cmdFrame;
    cf->type = (codePtr->flags & BC_PRECOMPILED) ? QOR_LOCATION_PREBC : QOR_LOCATION_BC;
    cf->level = iPtr->cmdFramePtr ? iPtr->cmdFramePtr->level + 1 : 1;
    cf->line = nullptr;
    cf->nline = 0;
    cf->framePtr = iPtr->topFrame;
    // The frame is linked to its predecessor but not made current. iPtr->cmdFramePtr points to it
    // only during an invocation, and this saved link is put back on resuming.
    cf->nextPtr = iPtr->cmdFramePtr;
    cf->data.tebc.codePtr = codePtr;
    cf->data.tebc.pc = nullptr;
    cf->cmdObj = nullptr;
    cf->cmd = nullptr;
    cf->len = 0;
    return act;
}

ExecActivation *
NewActivation(Interp *iPtr, ByteCode *codePtr)
{
    return InitActivation(iPtr, codePtr, QorStackPush(PI(iPtr), ActivationBytes(codePtr)));
}

/*
 * Logs the failing command and the commands around it, innermost first, as
 * the string evaluator does level by level; commands that began before
 * catchFloor (outside the catching range) are left out, but the command
 * owning that range gets its say. An error already logged (its errorInfo
 * given) skips only the level that raised it, as in the string evaluator.
 */
void
LogErrorChain(Interp *iPtr, ByteCode *codePtr, const unsigned char *pc,
	int catchFloor)
{
    // Without source text there is nothing to quote.
    if (codePtr->source == nullptr) {
	return;
    }
    int pcOffset = (int) (pc - codePtr->codeStart);
    /* The commands whose code holds pc, outermost first; few in practice. */
    const CmdLineRange *map = QorCmdLineRanges(codePtr);
    const CmdLineRange *inlineLocs[16];
    std::vector<const CmdLineRange *> moreLocs;
    const CmdLineRange **locs = inlineLocs;
    int numLocs = 0;
    // The map is in order of code offset, so the scan can stop at the first command that begins
    // after pc.
    for (int i = 0; i < codePtr->numCommands && map[i].codeOffset <= pcOffset; i++) {
	if (pcOffset < map[i].codeOffset + map[i].codeLen) {
	    // The first 16 nested commands need no heap. The 17th moves them into the vector, and locs
	    // then points there; it is read again after each push because the vector may move.
	    if (numLocs == 16) {
		moreLocs.assign(inlineLocs, inlineLocs + 16);
	    }
	    if (numLocs >= 16) {
		moreLocs.push_back(&map[i]);
		locs = moreLocs.data();
	    } else {
		inlineLocs[numLocs] = &map[i];
	    }
	    numLocs++;
	}
    }
    /* Map order is code order: those before the floor come first. */
    int numOutside = 0;
    // Commands that began before the floor enclose the catching range. The error does not reach
    // them, so they get no log entry.
    while (numOutside < numLocs && locs[numOutside]->codeOffset < catchFloor) {
	numOutside++;
    }
    bool logged = (iPtr->flags & ERR_ALREADY_LOGGED) != 0;
    bool skipped = false;	/* the inner command left errorLine as it was */
    int innerSo = -1;
    for (int k = numLocs - 1; k >= numOutside; k--) {
	const CmdLineRange *it = locs[k];
	if (innerSo >= 0) {
	    /* Loops compiled inline add the note their command would. */
	    QorNoteInlineScript(PI(iPtr), codePtr->source, it->srcOffset,
		    it->srcLen, innerSo, skipped);
	    QorNoteInlineSwitch(PI(iPtr), codePtr, pcOffset, it->codeOffset,
		    codePtr->source, it->srcOffset, it->srcLen, innerSo, skipped);
	}
	skipped = false;
	// The flag covers one level: it is cleared at the innermost command, which is then skipped
	// unless the error comes from INST_SYNTAX or the check on the source asks for it to be logged.
	if (logged) {
	    logged = false;
	    iPtr->flags &= ~ERR_ALREADY_LOGGED;
	    if (*pc != INST_SYNTAX && !QorInlineRaiseLogsCommand(codePtr->source,
		    it->srcOffset, it->srcLen)) {
		innerSo = it->srcOffset;
		skipped = true;
		continue;
	    }
	}
	QorLogCommandLine(PI(iPtr), codePtr->source + it->srcOffset, it->srcLen,
		it->line, nullptr);
	innerSo = it->srcOffset;
    }
    if (numOutside > 0) {
	const CmdLineRange &c = *locs[numOutside - 1];
	if (catchFloor > 0 && c.srcOffset >= 0 && innerSo >= 0) {
	    QorNoteCatchingScript(PI(iPtr), codePtr->source, c.srcOffset,
		    c.srcLen, innerSo, skipped);
	}
    }
}

/* The innermost range holding pcOffset that handles the code, or none. */
ExceptionRange *
FindRange(ByteCode *codePtr, int pcOffset, int result)
{
    // Scans backward, so that a later entry, taken to be the more deeply nested one, wins over
    // those around it.
    for (int i = codePtr->numExceptRanges - 1; i >= 0; i--) {
	ExceptionRange *r = &codePtr->exceptArrayPtr[i];
	if (r->codeOffset <= pcOffset && pcOffset < r->codeOffset + r->numCodeBytes) {
	    // A loop range takes a break, and a continue only if it has a target for it. Other codes
	    // pass on outward: an error in a loop inside a catch skips the loop range and finds the
	    // catch.
	    if (r->type == LOOP_RANGE) {
		if (result == QOR_BREAK
			|| (result == QOR_CONTINUE && r->continueOffset >= 0)) {
		    return r;
		}
		continue;
	    }
	    return r;
	}
    }
    return nullptr;
}

/*
 * dict update and dict with compiled inline: the same steps as the
 * commands, on the frame's locals. The saved interpreter state keeps the
 * body's outcome as the command keeps it.
 */

/* Reads a local without reporting (nullptr when it has no value). */
Qor_Obj *
LocalPeek(Qor_Interp *interp, Var *locals, unsigned slot)
{
    Var *varPtr = FollowLinks(&locals[slot]);
    if (!(varPtr->flags & kReadSlow) && varPtr->value.valueObj != nullptr) {
	return varPtr->value.valueObj;
    }
    return QorPtrGetVar(interp, varPtr, nullptr, nullptr, nullptr, 0,
	    (int) slot);
}

/* Sets the entry variables from dictionary local slot; keysPtr lists the keys. */
int
DictUpdateStart(Qor_Interp *interp, Var *locals, unsigned slot,
	const DictUpdateInfo *infoPtr, Qor_Obj *keysPtr)
{
    Qor_Obj *dictPtr = LocalGet(interp, locals, slot);
    if (dictPtr == nullptr) {
	return QOR_ERROR;
    }
    /* Traces on the entry variables must not free it under us. */
    ObjRef hold(dictPtr);
    // Checks that the value is a dictionary even when there is no key to read.
    int size;
    if (Qor_DictObjSize(interp, dictPtr, &size) != QOR_OK) {
	return QOR_ERROR;
    }
    int keyc;
    Qor_Obj **keyv;
    if (Qor_ListObjGetElements(interp, keysPtr, &keyc, &keyv) != QOR_OK) {
	return QOR_ERROR;
    }
    // Both counts come from the same compiled command, so a difference is an internal error and
    // not a script's.
    if (keyc != infoPtr->length) {
	Qor_Panic("dictUpdateStart: %d keys for %d variables", keyc,
		infoPtr->length);
    }
    for (int i = 0; i < keyc; i++) {
	unsigned var = (unsigned) infoPtr->varIndices[i];
	Qor_Obj *valuePtr;
	if (Qor_DictObjGet(interp, dictPtr, keyv[i], &valuePtr) != QOR_OK) {
	    return QOR_ERROR;
	}
	// A key that is absent leaves its variable unset. The outcome of the unset is ignored, because
	// the variable may have been unset already.
	if (valuePtr == nullptr) {
	    (void) QorPtrUnsetVar(interp, FollowLinks(&locals[var]), nullptr,
		    nullptr, nullptr, 0, (int) var);
	} else if (LocalSet(interp, locals, var, valuePtr, 0) == nullptr) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

/* Folds the entry variables back into dictionary local slot. */
int
DictUpdateEnd(Qor_Interp *interp, Var *locals, unsigned slot,
	const DictUpdateInfo *infoPtr, Qor_Obj *keysPtr)
{
    Qor_Obj *dictPtr = LocalPeek(interp, locals, slot);
    // The body unset the dictionary variable, so there is nothing to fold back into.
    if (dictPtr == nullptr) {
	return QOR_OK;
    }
    // Holds the body's result while the reads and writes below may run traces. It is restored on
    // success and discarded on failure, so that the new error stands.
    Qor_InterpState state = Qor_SaveInterpState(interp, QOR_OK);
    int size;
    if (Qor_DictObjSize(interp, dictPtr, &size) != QOR_OK) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    ObjRef copy;
    // Other holders must not see the folded entries, so they go into a copy, which LocalSet stores
    // below.
    if (Qor_IsShared(dictPtr)) {
	copy = ObjRef(Qor_DuplicateObj(dictPtr));
	dictPtr = copy.get();
    }
    int keyc;
    Qor_Obj **keyv;
    Qor_ListObjGetElements(nullptr, keysPtr, &keyc, &keyv);
    for (int i = 0; i < keyc && i < infoPtr->length; i++) {
	Qor_Obj *valuePtr = LocalPeek(interp, locals,
		(unsigned) infoPtr->varIndices[i]);
	// A variable the body has unset removes its key. One that holds the dictionary itself is
	// stored as a duplicate, since a dictionary must not contain itself.
	if (valuePtr == nullptr) {
	    (void) Qor_DictObjRemove(nullptr, dictPtr, keyv[i]);
	} else if (valuePtr == dictPtr) {
	    (void) Qor_DictObjPut(nullptr, dictPtr, keyv[i],
		    Qor_DuplicateObj(valuePtr));
	} else {
	    (void) Qor_DictObjPut(nullptr, dictPtr, keyv[i], valuePtr);
	}
    }
    if (LocalSet(interp, locals, slot, dictPtr, 0) == nullptr) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    return Qor_RestoreInterpState(interp, state);
}

/*
 * The end of dict with: varPtr is the dictionary variable (local slot
 * index, or nameObj when index is -1).
 */
int
DictRecombine(Qor_Interp *interp, Var *varPtr, Qor_Obj *nameObj, int index,
	Qor_Obj *pathPtr, Qor_Obj *keysPtr)
{
    // The saved state holds the body's result, as in DictUpdateEnd: restored when all went well,
    // dropped when this step fails.
    Qor_InterpState state = Qor_SaveInterpState(interp, QOR_OK);
    int pathc;
    Qor_Obj **pathv;
    Var *arrayPtr = nullptr;
    if (Qor_ListObjGetElements(interp, pathPtr, &pathc, &pathv) != QOR_OK) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    // The form by name looks its variable up only now, after the body; the form by slot passes the
    // record in.
    if (varPtr == nullptr) {
	varPtr = QorObjLookupVarEx(interp, nameObj, nullptr, QOR_LEAVE_ERR_MSG,
		"set", 1, 1, &arrayPtr);
    }
    if (varPtr == nullptr || QorDictWithFinish(interp, varPtr, arrayPtr,
	    nameObj, nullptr, index, pathc, pathv, keysPtr) != QOR_OK) {
	Qor_DiscardInterpState(state);
	return QOR_ERROR;
    }
    return Qor_RestoreInterpState(interp, state);
}

/* A dictionary iteration kept in a temporary local (dictFirst .. dictDone). */
void
FreeDictIterRep(Qor_Obj *objPtr)
{
    // The search is ended while the dictionary is still held, and only then does the iteration's
    // reference to the dictionary go.
    auto *searchPtr = static_cast<Qor_DictSearch *>(objPtr->internalRep.twoPtrValue.ptr1);
    Qor_DictObjDone(searchPtr);
    Qor_Free(searchPtr);
    Qor_DecrRefCount(static_cast<Qor_Obj *>(objPtr->internalRep.twoPtrValue.ptr2));
    objPtr->typePtr = nullptr;
}

void
DupDictIterRep(Qor_Obj *, Qor_Obj *copyPtr)
{
    // The copy gets no internal form: two objects owning one search would end it twice.
    copyPtr->typePtr = nullptr;
}

void
UpdateStringOfDictIter(Qor_Obj *objPtr)
{
    objPtr->bytes = qorEmptyStringRep;
    objPtr->length = 0;
}

const Qor_ObjType dictIteratorType = {
    "dictIterator", FreeDictIterRep, DupDictIterRep, UpdateStringOfDictIter,
    nullptr
};

inline Qor_Obj *
ConcatValues(int n, Qor_Obj **objv)
{
    /*
     * One exact-size string: appending part by part grows it step by
     * step. Machine integers without a string form are written directly.
     */
    long total = 0;
    // Measuring also makes the text of each value that is asked for it, so the second pass can
    // read bytes and length directly. Both passes use the same test for integers, so the lengths
    // agree.
    for (int i = 0; i < n; i++) {
	int64_t v;
	if (objv[i]->bytes == nullptr && FastInt(objv[i], &v)) {
	    total += QorDecimalLength(v);
	    continue;
	}
	int len;
	Qor_GetStringFromObj(objv[i], &len);
	total += len;
    }
    if (total > INT32_MAX) {
	return nullptr;
    }
    Qor_Obj *result = Qor_NewObj();
    // A fresh object is the empty string already.
    if (total == 0) {
	return result;
    }
    char *bytes = static_cast<char *>(Qor_Alloc((unsigned) total + 1));
    char *p = bytes;
    for (int i = 0; i < n; i++) {
	int64_t v;
	if (objv[i]->bytes == nullptr && FastInt(objv[i], &v)) {
	    char digits[kQorDecimalRoom];
	    char *end = digits + sizeof(digits);
	    // The digits are written backward from the end of the buffer, so the text starts somewhere
	    // inside it.
	    char *start = QorWriteDecimal(v, end);
	    std::memcpy(p, start, (size_t) (end - start));
	    p += end - start;
	} else {
	    std::memcpy(p, objv[i]->bytes, (size_t) objv[i]->length);
	    p += objv[i]->length;
	}
    }
    *p = '\0';
    // The object takes over the buffer in place of its empty text.
    result->bytes = bytes;
    result->length = (int32_t) total;
    return result;
}

/* Puts back the rewrite record an invokeReplace call replaced. */
int
RestoreRewrite(ClientData data[], Qor_Interp *interp, int result)
{
    EnsembleRewrite &rw = AsInterp(interp)->wordRewrite;
    rw.sourceObjs = static_cast<Qor_Obj **>(data[0]);
    rw.numRemovedObjs = (int) (intptr_t) data[1];
    rw.numInsertedObjs = (int) (intptr_t) data[2];
    return result;
}

/* Marks the slot for the generic result value and errors. */
int
Unbuilt(Qor_Interp *interp, unsigned op)
{
    return QorErrorf(interp, "QOR UNBUILT",
	    "instruction \"%s\" is not available in this build",
	    qorInstructionTable[op].name);
}

/* The result is a value alone: no text, error state or return options. */
inline bool
ResultIsPlain(const Interp *iPtr)
{
    // Each field is compared with its reset state. If all match, resetting the result comes down
    // to putting in a fresh empty object, which is the shortcut taken at invokeDone.
    return iPtr->result[0] == '\0' && iPtr->freeProc == nullptr
	    && iPtr->errorCode == nullptr && iPtr->errorInfo == nullptr
	    && !(iPtr->flags & (ERR_ALREADY_LOGGED | ERR_LEGACY_COPY))
	    && iPtr->resetErrorStack == 1 && iPtr->returnLevel == 1
	    && iPtr->returnCode == QOR_OK && iPtr->returnOpts == nullptr;
}

/* The interpreter result as Qor_ResetResult leaves it. */
inline bool
ResultIsReset(const Interp *iPtr)
{
    const Qor_Obj *r = iPtr->objResult;
    return r->refCount == 1 && r->bytes == qorEmptyStringRep && r->typePtr == nullptr
	    && ResultIsPlain(iPtr);
}

/*
 * The command a word list calls when the engine may dispatch it itself:
 * no traces, no pending lookup namespace or tail-call mark, nothing the
 * readiness check would refuse. Otherwise none, and the call goes
 * through the evaluator.
 */
inline Command *
InPlaceCommand(Interp *iPtr, Qor_Obj *wordPtr)
{
    if (iPtr->lookupNs != nullptr || iPtr->deferredCallbacks != nullptr
	    || (iPtr->flags & (QOR_INTERP_DELETED | QOR_CANCELED | QOR_CANCEL_UNWIND))
	    || iPtr->numLevels >= iPtr->maxNestingDepth || iPtr->execEnv->rewind
	    || QorHasInterpTraces(iPtr)) {
	return nullptr;
    }
    Command *cmdPtr = AsCommand(Qor_GetCommandFromObj(PI(iPtr), wordPtr));
    if (cmdPtr == nullptr
	    || (cmdPtr->flags & (CMD_IS_DELETED | CMD_HAS_EXEC_TRACES))) {
	return nullptr;
    }
    return cmdPtr;
}

inline bool
IsPlainProc(const Command *cmdPtr)
{
    // Both entry points must be the standard ones; a command with either replaced has to be called
    // through the evaluator.
    return cmdPtr->objProc == QorObjInterpProc && cmdPtr->nreProc == QorNRInterpProc;
}

/* Pushes the run of a unit: allocation and the first resume step. */

int
StartUnit(Interp *iPtr, ByteCode *codePtr)
{
    // This reference keeps the unit alive while it runs, even if the object it was compiled from
    // changes meanwhile. It is given back at endUnit.
    codePtr->refCount++;
    ExecActivation *act = NewActivation(iPtr, codePtr);
    // The null second word marks a first start. Invocations push the same callback with 1 there,
    // meaning that a command has completed.
    Qor_NRAddCallback(PI(iPtr), TEBCresume, act, nullptr, nullptr, nullptr);
    return QOR_OK;
}

// One step of the engine: runs a unit until it ends or has to wait for a command. To invoke, it
// pushes itself as a callback and returns, so nested commands do not deepen the C++ stack. Plain
// procedures are entered and left within the same call, by switching act.
int
TEBCresume(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = AsInterp(interp);
    ExecEnv *eePtr = iPtr->execEnv;
    auto *act = static_cast<ExecActivation *>(data[0]);
    ByteCode *codePtr;
    Qor_Obj **base;		/* base[1] is the first operand */
    Qor_Obj **sp;
    const unsigned char *pc;
    Var *locals;
    unsigned instCount = 0;
    int lastResult = QOR_OK;
    int opnd, objc;
    // When set it owns one reference. It carries a procedure's value to its caller without the
    // detour through the interpreter result.
    Qor_Obj *passValue = nullptr;	/* a result handed straight to the caller */

// sp lives in a local, so the depth has to be saved before anything that leaves the loop or moves
// the activation.
#define SYNC() (act->tos = sp - base)
#define PUSH_OBJ(o) do { Qor_Obj *o_ = (o); Qor_IncrRefCount(o_); *++sp = o_; } while (0)
#define DROP_TOP() do { Qor_Obj *o_ = *sp--; QorInlineDecrRefCount(o_); } while (0)
// The new value is built and referenced before the old top is released, so it may be a part of the
// old one, such as an element of a list.
#define REPLACE_TOP(o) do { Qor_Obj *n_ = (o); Qor_IncrRefCount(n_); \
	QorInlineDecrRefCount(*sp); *sp = n_; } while (0)
// Refreshes the locals that cache the activation and its frame. Needed whenever act changes, since
// pc, sp, base and locals would otherwise belong to the other unit.
#define LOAD_ACT() do { codePtr = act->codePtr; base = Operands(act) - 1; \
	sp = base + act->tos; pc = act->pc; \
	locals = iPtr->varFrame ? iPtr->varFrame->compiledLocals : nullptr; } while (0)

    // One label per byte value, in the order of the instruction list; the 89 unused values lead to
    // the panic at badOpcode, so no byte jumps at random.
    static const void *const dispatch[256] = {
#define QOR_INST(id, name, bytes, effect, nops, k1, k2) &&L_##id,
#include "qorInstructions.def"
#undef QOR_INST
#define BAD10 &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, \
	&&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode,
	BAD10 BAD10 BAD10 BAD10 BAD10 BAD10 BAD10 BAD10
	&&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode,
	&&badOpcode, &&badOpcode, &&badOpcode, &&badOpcode,
#undef BAD10
    };
    static_assert(sizeof(dispatch) / sizeof(dispatch[0]) == 256
	    && QOR_LAST_INST_OPCODE + 1 + 89 == 256, "dispatch covers every byte");

    LOAD_ACT();
    if (data[1] != nullptr) {
	goto invokeDone;
    }
    // The coroutine owning this environment is being torn down, so the unit must not start.
    if (eePtr->rewind) {
	result = QOR_ERROR;
	goto abnormalReturn;
    }
    goto *dispatch[*pc];

invokeDone:
    /* An invocation by act completed with result (on ok, passValue if set). */
    iPtr->cmdFramePtr = act->cmdFrame.nextPtr;
    // The words of the finished command leave the stack only now, because the command was using
    // them until it completed.
    while (act->cleanup > 0) {
	DROP_TOP();
	act->cleanup--;
    }
    // The command may have redefined others or changed a namespace, so the next startCommand has
    // to compare the epochs again.
    act->checkInterp = 1;
    lastResult = QOR_OK;
    if (eePtr->rewind) {
	/* A coroutine being deleted: abandon without running script. */
	if (passValue != nullptr) {
	    QorInlineDecrRefCount(passValue);
	    passValue = nullptr;
	}
	result = QOR_ERROR;
	goto abnormalReturn;
    }
    // The step just finished was stale code run from its source by startCommand. The evaluator has
    // logged an error there already, and the flag keeps LogErrorChain from logging that level
    // twice.
    if (codePtr->flags & BC_RECOMPILE) {
	codePtr->flags &= ~BC_RECOMPILE;
	if (result == QOR_ERROR) {
	    iPtr->flags |= ERR_ALREADY_LOGGED;
	}
    }
    if (result != QOR_OK) {
	// An exception belongs to the invoking instruction. pc already stands behind it, possibly past
	// the end of the range that has to catch it.
	pc = act->invokePc;
	goto processExceptionReturn;
    }
    if (passValue != nullptr) {
	// The next instruction would pop the value at once, so both the push and the pop are skipped.
	if (*pc == INST_POP) {
	    pc++;
	    QorInlineDecrRefCount(passValue);
	} else {
	    *++sp = passValue;
	}
	passValue = nullptr;
    } else if (*pc == INST_POP) {
	pc++;
    } else if (ResultIsPlain(iPtr)) {
	/* What pushing it and resetting the result does, in short. */
	*++sp = iPtr->objResult;
	// The reference to the old result has moved to the stack, so the interpreter needs a new empty
	// object with a reference of its own.
	iPtr->objResult = Qor_NewObj();
	Qor_IncrRefCount(iPtr->objResult);
    } else {
	PUSH_OBJ(Qor_GetObjResult(interp));
	Qor_ResetResult(interp);
    }
    goto *dispatch[*pc];

// Every 64th instruction takes the way through periodic, so a loop that invokes nothing still
// notices signals and cancellation.
#define DISPATCH() do { \
	if (__builtin_expect((++instCount & 63) == 0, 0)) { goto periodic; } \
	goto *dispatch[*pc]; } while (0)
#define NEXT(n) do { pc += (n); DISPATCH(); } while (0)

periodic:
    // The handlers called from here may run scripts, so the depth is saved first.
    SYNC();
    if (iPtr->asyncReadyPtr != nullptr
	    && __atomic_load_n(iPtr->asyncReadyPtr, __ATOMIC_ACQUIRE)) {
	result = Qor_AsyncInvoke(interp, QOR_OK);
	if (result != QOR_OK) {
	    goto processExceptionReturn;
	}
    }
    if ((iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND))
	    && Qor_Canceled(interp, QOR_LEAVE_ERR_MSG) == QOR_ERROR) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // Goes straight to the instruction that was due, without counting it again.
    goto *dispatch[*pc];

badOpcode:
    Qor_Panic("QorNRExecuteByteCode: unrecognized opCode %u", (unsigned) *pc);

L_INST_DONE:
    // A call run in place hands its value over with the stack's reference. That needs a clean
    // result, because otherwise leftover error state or options would have to be reset first.
    if (act->callerAct != nullptr && ResultIsReset(iPtr)) {
	passValue = *sp--;
	result = QOR_OK;
	goto endUnit;
    }
    Qor_SetObjResult(interp, *sp);
    DROP_TOP();
    result = QOR_OK;
    goto endUnit;

L_INST_PUSH1:
    PUSH_OBJ(codePtr->objArrayPtr[pc[1]]);
    NEXT(2);
L_INST_PUSH4:
    PUSH_OBJ(codePtr->objArrayPtr[QorGetUInt4AtPtr(pc + 1)]);
    NEXT(5);
L_INST_POP:
    DROP_TOP();
    NEXT(1);
L_INST_DUP:
    PUSH_OBJ(*sp);
    NEXT(1);
L_INST_NOP:
    NEXT(1);
L_INST_OVER:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    // Counts from the top: an operand of 0 copies the top itself, 1 the value below it.
    PUSH_OBJ(sp[-opnd]);
    NEXT(5);
L_INST_REVERSE:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    // Swaps from both ends inward: with 3 values, a b c becomes c b a.
    for (Qor_Obj **a = sp - opnd + 1, **b = sp; a < b; a++, b--) {
	std::swap(*a, *b);
    }
    NEXT(5);

L_INST_CONCAT1:
    opnd = pc[1];
    {
	// The result is built while the parts are still on the stack; they are popped afterwards.
	Qor_Obj *r = ConcatValues(opnd, sp - opnd + 1);
	if (r == nullptr) {
	    result = QorErrorf(interp, "QOR MEMORY", "max size for a Qor value (%d bytes) exceeded", INT32_MAX);
	    goto processExceptionReturn;
	}
	Qor_IncrRefCount(r);
	for (int i = 0; i < opnd; i++) {
	    DROP_TOP();
	}
	*++sp = r;
    }
    NEXT(2);

L_INST_START_COMMAND:
    iPtr->cmdCount += (int) QorGetUInt4AtPtr(pc + 5);
    if (act->checkInterp) {
	act->checkInterp = 0;
	Namespace *nsPtr = iPtr->varFrame ? iPtr->varFrame->ns : iPtr->globalNs;
	// Stale code: commands or name resolution have changed since it was compiled, so what was
	// compiled inline may no longer be what the name means. Precompiled units are exempt.
	if ((codePtr->compileEpoch != iPtr->compileEpoch
		|| codePtr->nsEpoch != nsPtr->resolverEpoch)
		&& !(codePtr->flags & BC_PRECOMPILED)) {
	    SYNC();
	    if (QorInterpReady(interp) != QOR_OK) {
		result = QOR_ERROR;
		goto processExceptionReturn;
	    }
	    codePtr->flags |= BC_RECOMPILE;
	    int length;
	    const char *src = QorGetSrcInfoForPc(pc, codePtr, &length, nullptr, nullptr);
	    int numCmds = (int) QorGetUInt4AtPtr(pc + 5);
	    /* The covered commands run from their source text. */
	    int cmdIdx;
	    QorGetSrcInfoForPc(pc, codePtr, &length, nullptr, &cmdIdx);
	    int totalLen = length;
	    if (src != nullptr && cmdIdx >= 0 && numCmds > 1) {
		/*
		 * The covered commands include those nested in the first one's
		 * words: the text runs to the furthest end among them.
		 */
		int last = cmdIdx + numCmds - 1;
		if (last >= codePtr->numCommands) {
		    last = codePtr->numCommands - 1;
		}
		// The end of each covered command is taken relative to src, and the furthest one is kept.
		for (int i = cmdIdx + 1; i <= last; i++) {
		    int co, cl, so, sl;
		    QorGetCmdLocation(codePtr, i, &co, &cl, &so, &sl);
		    int end = (int) (codePtr->source + so + sl - src);
		    if (end > totalLen) {
			totalLen = end;
		    }
		}
	    }
	    Qor_Obj *scriptObj = Qor_NewStringObj(src ? src : "", src ? totalLen : 0);
	    // The stack holds the script's reference during the evaluation; the cleanup count of 1
	    // drops it when the unit resumes.
	    PUSH_OBJ(scriptObj);
	    SYNC();
	    act->invokePc = pc;
	    // The jump operand leads past all the covered commands, since the text has stood in for
	    // them.
	    act->pc = pc + QorGetInt4AtPtr(pc + 1);
	    act->cleanup = 1;
	    act->cmdFrame.data.tebc.pc = reinterpret_cast<const char *>(pc);
	    iPtr->cmdFramePtr = &act->cmdFrame;
	    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
	    return QorNREvalObjEx(interp, scriptObj, 0, nullptr, QOR_NO_LOCATION_WORD);
	}
    }
    NEXT(9);

    /* Invocations. */
L_INST_INVOKE_STK4:
    objc = (int) QorGetUInt4AtPtr(pc + 1);
    opnd = 5;
    goto doInvoke;
L_INST_INVOKE_STK1:
    objc = pc[1];
    opnd = 2;
doInvoke:
    // Everything needed to resume is stored first: where to go on, which instruction to blame for
    // an exception, and how many words to drop. The command may run scripts that re-enter the
    // engine.
    SYNC();
    act->invokePc = pc;
    act->pc = pc + opnd;
    act->cleanup = objc;
    act->cmdFrame.data.tebc.pc = reinterpret_cast<const char *>(pc);
    // Made current only for the time of the invocation, so that the command can be located;
    // invokeDone and endUnit put the previous frame back.
    iPtr->cmdFramePtr = &act->cmdFrame;
    if (Command *cmdPtr = InPlaceCommand(iPtr, sp[1 - objc]); cmdPtr == nullptr) {
	/* The evaluator's path below. */
    } else if (IsPlainProc(cmdPtr)) {
	/* A compiled procedure runs in place; its end resumes this unit. */
	Proc *procPtr = static_cast<Proc *>(cmdPtr->objClientData);
	// Null when the procedure cannot run in place; the call then goes through the evaluator below,
	// as it does when no frame could be entered.
	ByteCode *calleePtr = QorProcInlineCode(iPtr, procPtr);
	CallFrame *calleeFrame = nullptr;
	if (calleePtr != nullptr) {
	    calleeFrame = QorProcInlineEnter(interp, procPtr, calleePtr, objc,
		    sp - objc + 1, ActivationBytes(calleePtr));
	}
	if (calleeFrame != nullptr) {
	    // Done here because the evaluator is bypassed. endUnit takes the level off again when the
	    // callee ends.
	    iPtr->numLevels++;
	    iPtr->cmdCount++;
	    iPtr->wordRewrite.sourceObjs = nullptr;
	    if (!ResultIsReset(iPtr)) {
		Qor_ResetResult(interp);
	    }
	    // The running callee counts as a user of its code, so redefining the procedure from inside
	    // does not free it.
	    calleePtr->refCount++;
	    /* The activation shares the frame's block: QorProcInlineLeave pops both. */
	    act = InitActivation(iPtr, calleePtr, QorProcInlineExtra(calleeFrame),
		    act, procPtr, sp[1 - objc]);
	    /* LOAD_ACT for the fresh activation. */
	    codePtr = calleePtr;
	    base = Operands(act) - 1;
	    sp = base;
	    pc = codePtr->codeStart;
	    locals = calleeFrame->compiledLocals;
	    lastResult = QOR_OK;
	    DISPATCH();
	}
    } else if (CoroutineData *corPtr = QorCoroutineToResume(cmdPtr, objc)) {
	/*
	 * A suspended coroutine resumes from this step, which the driver
	 * called: its yield comes back here, as from the generic path.
	 */
	Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
	QorPushTailcallPoint(interp);
	iPtr->wordRewrite.sourceObjs = nullptr;
	iPtr->cmdCount++;
	if (!ResultIsReset(iPtr)) {
	    Qor_ResetResult(interp);
	}
	// The argument of the resuming call, which becomes the value of the yield in the coroutine.
	if (objc == 2) {
	    Qor_SetObjResult(interp, *sp);
	}
	QorResumeCoroutine(interp, corPtr, QOR_DRIVER_MARKER());
	return QOR_OK;
    }
    // Pushed before the evaluator adds its own callbacks. They run last in, first out, so this one
    // comes after the command has completed.
    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
    return QorNREvalObjv(interp, objc, sp - objc + 1,
	    QOR_EVAL_NOERR | QOR_EVAL_SOURCE_IN_FRAME, nullptr);

L_INST_INVOKE_EXPANDED: {
    ExpandMark *markPtr = act->expandList;
    act->expandList = markPtr->nextPtr;
    // The words are all operands above the mark: with a depth of 2 at the start and 7 now, 5 words
    // are invoked.
    objc = (int) (sp - base - markPtr->depth);
    Qor_Free(markPtr);
    if (objc == 0) {
	/* Nothing to invoke: the value is empty. */
	PUSH_OBJ(iPtr->emptyObj);
	NEXT(1);
    }
    // The instruction is one byte long; from here on it is an ordinary invocation.
    opnd = 1;
    goto doInvoke;
}

L_INST_EVAL_STK:
    // The script stays on the stack while it is evaluated, and the cleanup count drops it
    // afterwards.
    SYNC();
    act->invokePc = pc;
    act->pc = pc + 1;
    act->cleanup = 1;
    act->cmdFrame.data.tebc.pc = reinterpret_cast<const char *>(pc);
    iPtr->cmdFramePtr = &act->cmdFrame;
    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
    return QorNREvalObjEx(interp, *sp, 0, nullptr, QOR_NO_LOCATION_WORD);

L_INST_EXPR_STK: {
    SYNC();
    // The expression runs as a unit of its own on top of this one. Its value arrives as the
    // interpreter result and is pushed on resuming.
    ByteCode *exprCode = QorCompileExprObj(interp, *sp);
    act->invokePc = pc;
    act->pc = pc + 1;
    act->cleanup = 1;
    act->cmdFrame.data.tebc.pc = reinterpret_cast<const char *>(pc);
    iPtr->cmdFramePtr = &act->cmdFrame;
    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
    return StartUnit(iPtr, exprCode);
}

    /* Expansion. */
L_INST_EXPAND_START: {
    auto *markPtr = static_cast<ExpandMark *>(Qor_Alloc(sizeof(ExpandMark)));
    // Marks form a list, so expansions can nest: an inner command with its own expanded words has
    // its mark in front.
    markPtr->depth = sp - base;
    markPtr->nextPtr = act->expandList;
    act->expandList = markPtr;
    NEXT(1);
}
L_INST_EXPAND_STK_TOP: {
    int elc;
    Qor_Obj **elv;
    if (Qor_ListObjGetElements(interp, *sp, &elc, &elv) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // What stays below the list, plus its elements, plus what the remaining code may still push.
    // At depth 4 with 100 elements, a maximum depth of 10 and an operand of 5 that is 3 + 100 + 5
    // + 2 = 110.
    long need = (sp - base) - 1 + elc + (codePtr->maxStackDepth
	    - (long) QorGetUInt4AtPtr(pc + 1)) + 2;
    if (need > act->stackSize) {
	SYNC();
	long newSize = need + 16;
	int bytes = (int) (offsetof(ExecActivation, words)
		+ (size_t) (act->numCatch + newSize) * sizeof(Qor_Obj *));
	// The activation may move to another chunk, so act, base and sp are all set again from the new
	// address.
	act = static_cast<ExecActivation *>(QorStackRealloc(interp, act, bytes));
	act->stackSize = newSize;
	base = Operands(act) - 1;
	sp = base + act->tos;
    }
    // The list keeps its reference until its elements have theirs, since freeing it first could
    // free them too.
    Qor_Obj *listPtr = *sp--;
    for (int i = 0; i < elc; i++) {
	PUSH_OBJ(elv[i]);
    }
    QorInlineDecrRefCount(listPtr);
    NEXT(5);
}
L_INST_EXPAND_DROP: {
    ExpandMark *markPtr = act->expandList;
    act->expandList = markPtr->nextPtr;
    // Drops the words gathered so far, down to the depth the mark recorded.
    while (sp - base > markPtr->depth) {
	DROP_TOP();
    }
    Qor_Free(markPtr);
    NEXT(1);
}

    /* Variables by slot. */
L_INST_LOAD_SCALAR1:
    opnd = pc[1];
    objc = 2;
    goto doLoadScalar;
L_INST_LOAD_SCALAR4:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    objc = 5;
doLoadScalar: {
    // Reads the slot as it stands. A link, a trace, an array or a missing value goes to LocalGet,
    // which follows links and reports errors.
    Var *varPtr = &locals[opnd];
    if (!(varPtr->flags & (kReadSlow | VF_LINK)) && varPtr->value.valueObj != nullptr) {
	PUSH_OBJ(varPtr->value.valueObj);
	NEXT(objc);
    }
    SYNC();
    Qor_Obj *v = LocalGet(interp, locals, (unsigned) opnd);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    PUSH_OBJ(v);
    NEXT(objc);
}
L_INST_STORE_SCALAR1:
    opnd = pc[1];
    objc = 2;
    goto doStoreScalar;
L_INST_STORE_SCALAR4:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    objc = 5;
doStoreScalar: {
    Var *varPtr = &locals[opnd];
    if (!(varPtr->flags & (kWriteSlow | VF_LINK))) {
	/* A plain local: the value on top becomes its value. */
	Qor_Obj *oldPtr = varPtr->value.valueObj;
	// The value of the store is unused, so the following pop is carried out here as well. This
	// also holds if the same object is stored again, as one of its references goes away.
	if (pc[objc] == INST_POP) {
	    /* The stack's reference moves into the variable. */
	    varPtr->value.valueObj = *sp--;
	    if (oldPtr != nullptr) {
		QorInlineDecrRefCount(oldPtr);
	    }
	    NEXT(objc + 1);
	}
	// Storing the value the variable already holds needs no change.
	if (oldPtr != *sp) {
	    Qor_IncrRefCount(*sp);
	    varPtr->value.valueObj = *sp;
	    if (oldPtr != nullptr) {
		QorInlineDecrRefCount(oldPtr);
	    }
	}
	NEXT(objc);
    }
    SYNC();
    Qor_Obj *v = LocalSet(interp, locals, (unsigned) opnd, *sp, 0);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // A write trace may have left another value, and that one is the value of the instruction.
    if (v != *sp) {
	REPLACE_TOP(v);
    }
    NEXT(objc);
}
L_INST_APPEND_SCALAR1:
L_INST_LAPPEND_SCALAR1:
    opnd = pc[1];
    objc = 2;
    goto doAppendScalar;
L_INST_APPEND_SCALAR4:
L_INST_LAPPEND_SCALAR4:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    objc = 5;
doAppendScalar: {
    SYNC();
    // Lappend asks for the read traces as well, since it uses the old value.
    int flags = (*pc == INST_APPEND_SCALAR1 || *pc == INST_APPEND_SCALAR4)
	    ? QOR_VAR_APPEND : (QOR_VAR_LAPPEND | QOR_VAR_TRACE_READ);
    Qor_Obj *v = LocalSet(interp, locals, (unsigned) opnd, *sp, flags);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    REPLACE_TOP(v);
    NEXT(objc);
}
L_INST_LOAD_ARRAY1:
    opnd = pc[1];
    objc = 2;
    goto doLoadArray;
L_INST_LOAD_ARRAY4:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    objc = 5;
doLoadArray: {
    SYNC();
    // The element name on top is replaced by the value found.
    Qor_Obj *v = LocalArrayOp(interp, locals, (unsigned) opnd, *sp, nullptr, 0, 0);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    REPLACE_TOP(v);
    NEXT(objc);
}
L_INST_STORE_ARRAY1:
L_INST_APPEND_ARRAY1:
L_INST_LAPPEND_ARRAY1:
    opnd = pc[1];
    objc = 2;
    goto doStoreArray;
L_INST_STORE_ARRAY4:
L_INST_APPEND_ARRAY4:
L_INST_LAPPEND_ARRAY4:
    opnd = (int) QorGetUInt4AtPtr(pc + 1);
    objc = 5;
doStoreArray: {
    SYNC();
    int flags = (*pc == INST_APPEND_ARRAY1 || *pc == INST_APPEND_ARRAY4) ? QOR_VAR_APPEND
	    : (*pc == INST_LAPPEND_ARRAY1 || *pc == INST_LAPPEND_ARRAY4)
	    ? (QOR_VAR_LAPPEND | QOR_VAR_TRACE_READ) : 0;
    Qor_Obj *v = LocalArrayOp(interp, locals, (unsigned) opnd, sp[-1], *sp, flags, 1);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // The reference is taken before the operands go, because one of them may hold the last other
    // reference to this value.
    Qor_IncrRefCount(v);
    DROP_TOP();
    QorInlineDecrRefCount(*sp);
    *sp = v;
    NEXT(objc);
}

    /* Variables by name. */
L_INST_LOAD_SCALAR_STK:
L_INST_LOAD_STK: {
    SYNC();
    Qor_Obj *v = Qor_ObjGetVar2(interp, *sp, nullptr, kReport);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    REPLACE_TOP(v);
    NEXT(1);
}
L_INST_LOAD_ARRAY_STK: {
    SYNC();
    Qor_Obj *v = Qor_ObjGetVar2(interp, sp[-1], *sp, kReport);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(v);
    DROP_TOP();
    QorInlineDecrRefCount(*sp);
    *sp = v;
    NEXT(1);
}
L_INST_STORE_SCALAR_STK:
L_INST_STORE_STK:
L_INST_APPEND_STK:
L_INST_LAPPEND_STK: {
    SYNC();
    int flags = (*pc == INST_APPEND_STK) ? QOR_VAR_APPEND
	    : (*pc == INST_LAPPEND_STK) ? (QOR_VAR_LAPPEND | QOR_VAR_TRACE_READ) : 0;
    Qor_Obj *v = NameSet(interp, sp[-1], nullptr, *sp, flags);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(v);
    DROP_TOP();
    QorInlineDecrRefCount(*sp);
    *sp = v;
    NEXT(1);
}
L_INST_STORE_ARRAY_STK:
L_INST_APPEND_ARRAY_STK:
L_INST_LAPPEND_ARRAY_STK: {
    SYNC();
    int flags = (*pc == INST_APPEND_ARRAY_STK) ? QOR_VAR_APPEND
	    : (*pc == INST_LAPPEND_ARRAY_STK) ? (QOR_VAR_LAPPEND | QOR_VAR_TRACE_READ) : 0;
    // Stack: array name, element name, value on top. The result takes the place of the name.
    Qor_Obj *v = NameSet(interp, sp[-2], sp[-1], *sp, flags);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(v);
    DROP_TOP();
    DROP_TOP();
    QorInlineDecrRefCount(*sp);
    *sp = v;
    NEXT(1);
}

    /* Increments. */
L_INST_INCR_SCALAR1_IMM:
    // The instruction has three bytes, so pc[3] is the next opcode. With a pop there the new value
    // need not be pushed at all.
    if (pc[3] == INST_POP) {
	/* incr of an unshared machine integer whose value nobody reads. */
	Var *varPtr = &locals[pc[1]];
	Qor_Obj *objPtr = varPtr->value.valueObj;
	int64_t cur, sum;
	if (!(varPtr->flags & (kWriteSlow | VF_LINK)) && objPtr != nullptr
		&& !Qor_IsShared(objPtr) && FastInt(objPtr, &cur)
		&& !__builtin_add_overflow(cur, (int64_t) QorGetInt1AtPtr(pc + 2), &sum)) {
	    SetIntInPlace(objPtr, sum);
	    NEXT(4);
	}
    }
    goto incrScalarSlow;
L_INST_INCR_SCALAR1:
    if (pc[2] == INST_POP) {
	/* incr by an integer on the stack, the new value unread. */
	Var *varPtr = &locals[pc[1]];
	Qor_Obj *objPtr = varPtr->value.valueObj;
	int64_t cur, inc, sum;
	// The same shortcut with the increment from the stack. Any test that fails leaves everything
	// as it was for the slow path.
	if (!(varPtr->flags & (kWriteSlow | VF_LINK)) && objPtr != nullptr
		&& !Qor_IsShared(objPtr) && FastInt(objPtr, &cur)
		&& FastInt(*sp, &inc) && !__builtin_add_overflow(cur, inc, &sum)) {
	    SetIntInPlace(objPtr, sum);
	    DROP_TOP();
	    NEXT(3);
	}
    }
incrScalarSlow: {
    SYNC();
    bool imm = (*pc == INST_INCR_SCALAR1_IMM);
    Qor_Obj *incrPtr = imm ? nullptr : *sp;
    // Tested before the variable is touched, so that a faulty increment changes nothing and the
    // message names the increment.
    if (!imm && !IsInteger(incrPtr)) {
	Qor_WideInt w;
	Qor_GetWideIntFromObj(interp, incrPtr, &w);
	Qor_AddErrorInfo(interp, "\n    (reading increment)");
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_Obj *v = LocalIncr(interp, locals, pc[1], incrPtr,
	    imm ? QorGetInt1AtPtr(pc + 2) : 0, imm);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    if (imm) {
	PUSH_OBJ(v);
	NEXT(3);
    }
    REPLACE_TOP(v);
    NEXT(2);
}
L_INST_INCR_ARRAY1:
L_INST_INCR_ARRAY1_IMM: {
    SYNC();
    bool imm = (*pc == INST_INCR_ARRAY1_IMM);
    // Stack: element name, then the increment on top, unless the increment is in the instruction.
    Qor_Obj *elem = imm ? *sp : sp[-1];
    Qor_Obj *v = IncrArrayLocal(interp, locals, pc[1], elem, imm ? nullptr : *sp,
	    imm ? QorGetInt1AtPtr(pc + 2) : 0, imm);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(v);
    if (!imm) {
	DROP_TOP();
    }
    QorInlineDecrRefCount(*sp);
    *sp = v;
    NEXT(imm ? 3 : 2);
}
L_INST_INCR_SCALAR_STK:
L_INST_INCR_STK:
L_INST_INCR_ARRAY_STK:
L_INST_INCR_SCALAR_STK_IMM:
L_INST_INCR_STK_IMM:
L_INST_INCR_ARRAY_STK_IMM: {
    SYNC();
    unsigned op = *pc;
    bool imm = (op == INST_INCR_SCALAR_STK_IMM || op == INST_INCR_STK_IMM
	    || op == INST_INCR_ARRAY_STK_IMM);
    bool arr = (op == INST_INCR_ARRAY_STK || op == INST_INCR_ARRAY_STK_IMM);
    // Distance of the name from the top. For an array element with its increment on the stack this
    // is 2: name, element, increment. It is also the number of values to drop above the slot that
    // takes the result.
    int nameIdx = (imm ? 0 : 1) + (arr ? 1 : 0);
    Qor_Obj *part1 = sp[-nameIdx];
    Qor_Obj *part2 = arr ? sp[-nameIdx + 1] : nullptr;
    Qor_Obj *v = IncrByName(interp, part1, part2, imm ? nullptr : *sp,
	    imm ? QorGetInt1AtPtr(pc + 1) : 0, imm);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(v);
    for (int i = 0; i < nameIdx; i++) {
	DROP_TOP();
    }
    QorInlineDecrRefCount(*sp);
    *sp = v;
    NEXT(imm ? 2 : 1);
}

L_INST_EXIST_SCALAR: {
    SYNC();
    unsigned slot = QorGetUInt4AtPtr(pc + 1);
    Var *varPtr = FollowLinks(&locals[slot]);
    // Without an array or a read trace, existence is just whether there is a value.
    int exists = (varPtr->flags & (VF_ARRAY | VF_TRACED_READ))
	    ? VarExists(iPtr, varPtr, nullptr, nullptr, nullptr, (int) slot)
	    : varPtr->value.valueObj != nullptr;
    PUSH_OBJ(eePtr->constants[exists]);
    NEXT(5);
}
L_INST_EXIST_STK: {
    SYNC();
    Var *arrayPtr = nullptr;
    Var *varPtr = QorObjLookupVarEx(interp, *sp, nullptr, 0, "access", 0, 0, &arrayPtr);
    int exists = VarExists(iPtr, varPtr, arrayPtr, *sp, nullptr, kNoSlot);
    REPLACE_TOP(eePtr->constants[exists]);
    NEXT(1);
}
L_INST_UNSET_SCALAR: {
    SYNC();
    unsigned slot = QorGetUInt4AtPtr(pc + 2);
    Var *varPtr = FollowLinks(&locals[slot]);
    // The flag byte says whether a variable that cannot be unset is an error; with 0 the failure
    // is passed over silently.
    if (QorPtrUnsetVar(interp, varPtr, nullptr, nullptr, nullptr,
	    pc[1] ? kReport : 0, (int) slot) != QOR_OK && pc[1]) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    NEXT(6);
}
L_INST_UNSET_STK: {
    SYNC();
    if (QorObjUnsetVar2(interp, *sp, nullptr, pc[1] ? kReport : 0) != QOR_OK && pc[1]) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    NEXT(2);
}
L_INST_UNSET_ARRAY_STK: {
    SYNC();
    if (QorObjUnsetVar2(interp, sp[-1], *sp, pc[1] ? kReport : 0) != QOR_OK && pc[1]) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    DROP_TOP();
    NEXT(2);
}

    /* Jumps and conditions. */
L_INST_JUMP1:
    // Jump distances count from the first byte of the jump itself and may be negative. Backward
    // jumps also pass through the counting dispatch, so an endless loop can be interrupted.
    NEXT(QorGetInt1AtPtr(pc + 1));
L_INST_JUMP4:
    NEXT(QorGetInt4AtPtr(pc + 1));
L_INST_JUMP_TRUE1:
L_INST_JUMP_FALSE1:
L_INST_JUMP_TRUE4:
L_INST_JUMP_FALSE4: {
    int b;
    if (GetBool(interp, *sp, &b) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    unsigned op = *pc;
    bool wide = (op == INST_JUMP_TRUE4 || op == INST_JUMP_FALSE4);
    bool onTrue = (op == INST_JUMP_TRUE1 || op == INST_JUMP_TRUE4);
    // Both senses in one test: the jump is taken when the truth of the value equals the sense of
    // the opcode.
    if (b == (int) onTrue) {
	NEXT(wide ? QorGetInt4AtPtr(pc + 1) : QorGetInt1AtPtr(pc + 1));
    }
    NEXT(wide ? 5 : 2);
}
L_INST_LOR:
L_INST_LAND: {
    int b1, b2;
    // Both operands are on the stack already, so there is no short cut here: each must have a
    // truth value, even if the left one settles the result.
    if (GetBool(nullptr, sp[-1], &b1) != QOR_OK) {
	result = IllegalOperand(interp, *pc, sp[-1]);
	goto processExceptionReturn;
    }
    if (GetBool(nullptr, *sp, &b2) != QOR_OK) {
	result = IllegalOperand(interp, *pc, *sp);
	goto processExceptionReturn;
    }
    int r = (*pc == INST_LOR) ? (b1 || b2) : (b1 && b2);
    DROP_TOP();
    REPLACE_TOP(eePtr->constants[r]);
    NEXT(1);
}

    /* Comparisons; a following conditional jump takes the result directly. */
L_INST_EQ:
L_INST_NEQ:
L_INST_LT:
L_INST_GT:
L_INST_LE:
L_INST_GE:
L_INST_STREQ:
L_INST_STRNEQ: {
    unsigned op = *pc;
    Qor_Obj *a = sp[-1];
    Qor_Obj *b = *sp;
    int r;
    if (op == INST_STREQ || op == INST_STRNEQ) {
	// One test for both operators: equality of the texts is compared with whether equality was
	// asked for.
	r = (QorStringCmp(a, b, 1, 0, -1) == 0) == (op == INST_STREQ);
    } else if (int64_t x, y; FastInt(a, &x) && FastInt(b, &y)) {
	r = (op == INST_EQ) ? x == y : (op == INST_NEQ) ? x != y
		: (op == INST_LT) ? x < y : (op == INST_GT) ? x > y
		: (op == INST_LE) ? x <= y : x >= y;
    } else if (double dx, dy; FastDouble(a, &dx) && FastDouble(b, &dy)) {
	r = (op == INST_EQ) ? dx == dy : (op == INST_NEQ) ? dx != dy
		: (op == INST_LT) ? dx < dy : (op == INST_GT) ? dx > dy
		: (op == INST_LE) ? dx <= dy : dx >= dy;
    } else {
	r = ExecuteCompare(interp, (int) op, a, b);
    }
    // The operands can go now, since r is a plain int.
    DROP_TOP();
    DROP_TOP();
    // The comparison is one byte long, so pc[1] is the next opcode. A conditional jump there is
    // carried out at once, without pushing a boolean and testing it again.
    switch (pc[1]) {
    case INST_JUMP_FALSE1:
	// Not taken: 1 byte for the comparison and 2 for the jump. Taken: the distance counts from the
	// jump itself, hence 1 more than its operand. The long forms below use 1 + 5 = 6 in the same
	// way.
	pc += r ? 3 : 1 + QorGetInt1AtPtr(pc + 2);
	DISPATCH();
    case INST_JUMP_TRUE1:
	pc += r ? 1 + QorGetInt1AtPtr(pc + 2) : 3;
	DISPATCH();
    case INST_JUMP_FALSE4:
	pc += r ? 6 : 1 + QorGetInt4AtPtr(pc + 2);
	DISPATCH();
    case INST_JUMP_TRUE4:
	pc += r ? 1 + QorGetInt4AtPtr(pc + 2) : 6;
	DISPATCH();
    default:
	break;
    }
    PUSH_OBJ(eePtr->constants[r]);
    NEXT(1);
}
L_INST_STRCMP: {
    int c = QorStringCmp(sp[-1], *sp, 0, 0, -1);
    DROP_TOP();
    // There is a shared constant for 0 and 1 but none for -1.
    REPLACE_TOP(c < 0 ? Qor_NewIntObj(-1) : eePtr->constants[c > 0]);
    NEXT(1);
}
L_INST_STRLEN: {
    int n = Qor_GetCharLength(*sp);
    REPLACE_TOP(Qor_NewIntObj(n));
    NEXT(1);
}

    /* Arithmetic: machine integers and doubles here, the rest in ExecuteArith. */
L_INST_ADD:
L_INST_SUB:
L_INST_MULT:
L_INST_DIV: {
    Qor_Obj *a = sp[-1];
    Qor_Obj *b = *sp;
    unsigned op = *pc;
    int64_t x = 0, y = 0, ir;
    double dx = 0, dy = 0, dr;
    int ka = FastNum(a, &x, &dx);
    int kb = FastNum(b, &y, &dy);
    if (ka == 1 && kb == 1) {
	// Integer division needs the floor rule and the test for zero, both of which are in
	// ExecuteArith.
	if (op == INST_DIV) {
	    goto arithSlow;
	}
	bool ovf = (op == INST_ADD) ? __builtin_add_overflow(x, y, &ir)
		: (op == INST_SUB) ? __builtin_sub_overflow(x, y, &ir)
		: __builtin_mul_overflow(x, y, &ir);
	if (ovf) {
	    goto arithSlow;
	}
	// If the stack holds the only reference, the operand is overwritten and nothing is allocated.
	// An operand used twice, as in $x * $x, has at least two references and is left alone.
	if (!Qor_IsShared(a)) {
	    SetIntInPlace(a, ir);
	    DROP_TOP();
	} else if (!Qor_IsShared(b)) {
	    SetIntInPlace(b, ir);
	    // b moves down into a's place together with its reference, so its count does not change.
	    sp--;
	    QorInlineDecrRefCount(a);
	    *sp = b;
	} else {
	    DROP_TOP();
	    REPLACE_TOP(Qor_NewWideIntObj(ir));
	}
	NEXT(1);
    }
    if (ka == 0 || kb == 0) {
	goto arithSlow;
    }
    if (ka == 1) {
	dx = (double) x;
    }
    if (kb == 1) {
	dy = (double) y;
    }
    dr = (op == INST_ADD) ? dx + dy : (op == INST_SUB) ? dx - dy
	    : (op == INST_MULT) ? dx * dy : dx / dy;
    // The slow path computes it again and raises the domain error.
    if (std::isnan(dr)) {
	goto arithSlow;
    }
    if (!Qor_IsShared(a)) {
	SetDoubleInPlace(a, dr);
	DROP_TOP();
    } else if (!Qor_IsShared(b)) {
	SetDoubleInPlace(b, dr);
	sp--;
	QorInlineDecrRefCount(a);
	*sp = b;
    } else {
	DROP_TOP();
	REPLACE_TOP(Qor_NewDoubleObj(dr));
    }
    NEXT(1);
}
L_INST_MOD:
L_INST_EXPON:
L_INST_LSHIFT:
L_INST_RSHIFT:
L_INST_BITAND:
L_INST_BITOR:
L_INST_BITXOR:
arithSlow: {
    Qor_Obj *a = sp[-1];
    Qor_Obj *r = ExecuteArith(interp, *pc, a, *sp);
    if (r == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    // If a was reused, it already sits in the right slot with the stack's reference.
    if (r != a) {
	REPLACE_TOP(r);
    }
    NEXT(1);
}
L_INST_UPLUS:
L_INST_UMINUS:
L_INST_BITNOT:
L_INST_NOT: {
    Qor_Obj *a = *sp;
    Qor_Obj *r = ExecuteUnary(interp, eePtr, *pc, a);
    if (r == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // The result may be the operand itself, changed in place or returned unchanged; then the slot
    // is right already.
    if (r != a) {
	REPLACE_TOP(r);
    }
    NEXT(1);
}
L_INST_NUM_EXPR: {
    // The instruction names a program and, in its second operand, the distance to the end of the
    // expression. The ordinary code for the same expression follows directly: going on 9 bytes
    // further runs it, while success here jumps over it.
    auto *infoPtr = static_cast<NumExprInfo *>(
	    codePtr->auxDataArrayPtr[QorGetUInt4AtPtr(pc + 1)].clientData);
    NumExprValue r;
    if (infoPtr->intCompare) {
	/* A loop condition such as $i < $n, both integers. */
	const NumExprStep *steps = infoPtr->steps;
	const Var *varPtr = &locals[steps[0].slot];
	const Qor_Obj *objPtr = varPtr->value.valueObj;
	int64_t x, y;
	if ((varPtr->flags & (kReadSlow | VF_LINK)) || objPtr == nullptr
		|| !FastInt(objPtr, &x)) {
	    goto numExprGeneral;
	}
	if (steps[1].op == NX_INT) {
	    y = steps[1].i;
	} else {
	    varPtr = &locals[steps[1].slot];
	    objPtr = varPtr->value.valueObj;
	    if ((varPtr->flags & (kReadSlow | VF_LINK)) || objPtr == nullptr
		    || !FastInt(objPtr, &y)) {
		goto numExprGeneral;
	    }
	}
	// The operator is a comparison of two machine integers, which cannot fail, so the return value
	// is not needed.
	NumExprIntOp(steps[2].op, x, y, &r.i);
	r.isDouble = false;
    } else if (infoPtr->skip) {
	NEXT(9);			/* the general code decides */
    } else {
    numExprGeneral:
	if (!RunNumExpr(infoPtr, locals, &r)) {
	    NEXT(9);			/* the general code decides */
	}
    }
    const unsigned char *next = pc + QorGetInt4AtPtr(pc + 5);
    switch (*next) {
    case INST_STORE_SCALAR1:
	// The result is to be stored and dropped: it goes straight into the local's number without
	// making an object, and the store and the pop, 2 + 1 bytes, are stepped over.
	if (next[2] == INST_POP) {
	    /* Straight into an unshared value of a plain local. */
	    Var *varPtr = &locals[next[1]];
	    Qor_Obj *objPtr = varPtr->value.valueObj;
	    if (!(varPtr->flags & (kWriteSlow | VF_LINK)) && objPtr != nullptr
		    && !Qor_IsShared(objPtr)) {
		if (r.isDouble) {
		    SetDoubleInPlace(objPtr, r.d);
		} else {
		    SetIntInPlace(objPtr, r.i);
		}
		pc = next + 3;
		DISPATCH();
	    }
	}
	break;
    case INST_JUMP_FALSE1:
    case INST_JUMP_TRUE1:
    case INST_JUMP_FALSE4:
    case INST_JUMP_TRUE4: {
	// The jump after the expression is carried out on the raw number, so a condition makes no
	// object either.
	bool b = r.isDouble ? r.d != 0.0 : r.i != 0;
	bool wide = (*next == INST_JUMP_TRUE4 || *next == INST_JUMP_FALSE4);
	bool onTrue = (*next == INST_JUMP_TRUE1 || *next == INST_JUMP_TRUE4);
	pc = next;
	if (b == onTrue) {
	    NEXT(wide ? QorGetInt4AtPtr(pc + 1) : QorGetInt1AtPtr(pc + 1));
	}
	NEXT(wide ? 5 : 2);
    }
    default:
	break;
    }
    pc = next;
    if (infoPtr->boolResult) {
	PUSH_OBJ(eePtr->constants[r.i != 0]);
    } else {
	// A program of three steps whose result had to be made into an object for something other than
	// a store. From now on the instruction passes it to the ordinary code at once.
	if (infoPtr->numSteps == 3 && *next != INST_STORE_SCALAR1) {
	    infoPtr->skip = 1;
	}
	PUSH_OBJ(r.isDouble ? Qor_NewDoubleObj(r.d) : Qor_NewWideIntObj(r.i));
    }
    DISPATCH();
}
L_INST_TRY_CVT_TO_NUMERIC:
    // Gets the address of the slot, so a converted value is put in place there.
    if (TryConvertToNumeric(interp, sp) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    NEXT(1);

    /* Break, continue, catch and return. */
L_INST_BREAK:
    result = QOR_BREAK;
    goto processExceptionReturn;
L_INST_CONTINUE:
    result = QOR_CONTINUE;
    goto processExceptionReturn;
L_INST_BEGIN_CATCH4:
    // Records the operand depth on entry. An exception caught by this range cuts the stack back to
    // it.
    CatchStack(act)[act->catchTop++] = sp - base;
    NEXT(5);
L_INST_END_CATCH:
    // Closes the innermost range and clears the result, so that the caught error leaves no trace
    // for what follows.
    act->catchTop--;
    Qor_ResetResult(interp);
    lastResult = QOR_OK;
    NEXT(1);
L_INST_PUSH_RESULT:
    PUSH_OBJ(Qor_GetObjResult(interp));
    NEXT(1);
L_INST_PUSH_RETURN_CODE:
    PUSH_OBJ(Qor_NewIntObj(act->cleanup == -1 ? 0 : lastResult));
    NEXT(1);
L_INST_PUSH_RETURN_OPTS:
    // lastResult is the code processExceptionReturn stored, so the options describe the completion
    // that was caught.
    PUSH_OBJ(Qor_GetReturnOptions(interp, lastResult));
    NEXT(1);
L_INST_RETURN_IMM:
L_INST_SYNTAX: {
    int code = QorGetInt4AtPtr(pc + 1);
    int level = (int) QorGetUInt4AtPtr(pc + 5);
    Qor_Obj *opts = *sp;
    Qor_Obj *value = sp[-1];
    SYNC();
    if (*pc == INST_SYNTAX) {
	iPtr->flags &= ~ERR_ALREADY_LOGGED;
    }
    result = QorProcessReturn(interp, code, level, opts);
    // Code ok at level 0 ends nothing: the options are dropped and the value stays as the result.
    if (result == QOR_OK) {
	DROP_TOP();
	NEXT(9);
    }
    // Set after the options have been processed. Stack: value, then options on top.
    Qor_SetObjResult(interp, value);
    if (*pc == INST_SYNTAX) {
	/* The message's error information was recorded at compile time. */
	iPtr->flags |= ERR_ALREADY_LOGGED;
    }
    goto processExceptionReturn;
}
L_INST_RETURN_STK: {
    /* The result is on top, the options below it. */
    Qor_Obj *value = *sp;
    Qor_Obj *opts = sp[-1];
    SYNC();
    /* Options that fail to merge are the error, not the value. */
    int optc;
    Qor_Obj **optv;
    // Options must be a list with an even number of words, key and value in turn.
    if (Qor_ListObjGetElements(nullptr, opts, &optc, &optv) != QOR_OK
	    || (optc % 2) != 0) {
	result = QorErrorf(interp, "QOR RESULT ILLEGAL_OPTIONS",
		"expected dict but got \"%s\"", Qor_GetString(opts));
	goto processExceptionReturn;
    }
    Qor_Obj *merged;
    int code, level;
    if (QorMergeReturnOptions(interp, optc, optv, &merged, &code, &level)
	    != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    result = QorProcessReturn(interp, code, level, merged);
    Qor_DecrRefCount(merged);
    if (result == QOR_OK) {
	/* The value stays as the instruction's result. */
	sp--;
	QorInlineDecrRefCount(*sp);
	*sp = value;
	NEXT(1);
    }
    Qor_SetObjResult(interp, value);
    goto processExceptionReturn;
}

    /* Lists. */
L_INST_LIST: {
    objc = (int) QorGetUInt4AtPtr(pc + 1);
    // The list is made while the words are on the stack, and they are popped only afterwards.
    Qor_Obj *l = Qor_NewListObj(objc, sp - objc + 1);
    Qor_IncrRefCount(l);
    for (int i = 0; i < objc; i++) {
	DROP_TOP();
    }
    *++sp = l;
    NEXT(5);
}
L_INST_LIST_LENGTH: {
    int n;
    if (Qor_ListObjLength(interp, *sp, &n) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    REPLACE_TOP(Qor_NewIntObj(n));
    NEXT(1);
}
L_INST_LIST_INDEX: {
    SYNC();
    Qor_Obj *r = QorLindexList(interp, sp[-1], *sp);
    if (r == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    // The value arrives with a reference that belongs to this code. The slot takes one of its own,
    // and the extra one is dropped at the end, after the old list has gone.
    Qor_IncrRefCount(r);
    QorInlineDecrRefCount(*sp);
    *sp = r;
    QorInlineDecrRefCount(r);
    NEXT(1);
}
L_INST_LINDEX_MULTI: {
    SYNC();
    objc = (int) QorGetUInt4AtPtr(pc + 1);
    // Of the objc operands the lowest is the list and the others are the indices, so objc - 1 of
    // them are popped and the list's slot takes the result.
    Qor_Obj *r = QorLindexFlat(interp, sp[-objc + 1], objc - 1, sp - objc + 2);
    if (r == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    for (int i = 0; i < objc - 1; i++) {
	DROP_TOP();
    }
    Qor_IncrRefCount(r);
    QorInlineDecrRefCount(*sp);
    *sp = r;
    QorInlineDecrRefCount(r);
    NEXT(5);
}
L_INST_LIST_INDEX_IMM: {
    int elc;
    Qor_Obj **elv;
    if (Qor_ListObjGetElements(interp, *sp, &elc, &elv) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    int idx = QorGetInt4AtPtr(pc + 1);
    // Operands at or below QOR_INDEX_END count from the end: for QOR_INDEX_END - 1 and 5 elements
    // the index is 5 - 1 - 1 = 3. An index outside the list gives the empty value.
    if (idx <= QOR_INDEX_END) {
	idx = elc - 1 - (QOR_INDEX_END - idx);
    }
    REPLACE_TOP((idx >= 0 && idx < elc) ? elv[idx] : iPtr->emptyObj);
    NEXT(5);
}
L_INST_LIST_RANGE_IMM: {
    int elc;
    Qor_Obj **elv;
    if (Qor_ListObjGetElements(interp, *sp, &elc, &elv) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    int from = QorGetInt4AtPtr(pc + 1);
    int to = QorGetInt4AtPtr(pc + 5);
    if (from <= QOR_INDEX_END) {
	from = elc - 1 - (QOR_INDEX_END - from);
    }
    if (to <= QOR_INDEX_END) {
	to = elc - 1 - (QOR_INDEX_END - to);
    }
    if (from < 0) {
	from = 0;
    }
    if (to >= elc) {
	to = elc - 1;
    }
    // An empty list also comes here, with from 0 and to -1.
    if (from == 0 && to == elc - 1) {
	/* The whole list, in its canonical text as lrange gives it. */
	if ((*sp)->bytes != nullptr) {
	    if (Qor_IsShared(*sp)) {
		REPLACE_TOP(QorListObjCopy(nullptr, *sp));
	    } else {
		Qor_InvalidateStringRep(*sp);
	    }
	}
	NEXT(9);
    }
    // The sublist is made before the old list is released, as it is built from that list's
    // elements.
    REPLACE_TOP(from <= to ? Qor_NewListObj(to - from + 1, elv + from)
	    : Qor_NewObj());
    NEXT(9);
}
L_INST_LIST_IN:
L_INST_LIST_NOT_IN: {
    int elc;
    Qor_Obj **elv;
    if (Qor_ListObjGetElements(interp, *sp, &elc, &elv) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    int found = 0;
    // Compared as text, so 1 and 1.0 are different elements. The search stops at the first match.
    for (int i = 0; i < elc && !found; i++) {
	found = QorStringCmp(sp[-1], elv[i], 1, 0, -1) == 0;
    }
    int r = (*pc == INST_LIST_IN) ? found : !found;
    DROP_TOP();
    REPLACE_TOP(eePtr->constants[r]);
    NEXT(1);
}
L_INST_LIST_CONCAT: {
    int elc1, elc2;
    Qor_Obj **elv1, **elv2;
    if (Qor_ListObjGetElements(interp, sp[-1], &elc1, &elv1) != QOR_OK
	    || Qor_ListObjGetElements(interp, *sp, &elc2, &elv2) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // A new list is always made, so neither operand changes even if the stack holds its only
    // reference.
    Qor_Obj *l = Qor_NewListObj(elc1, elv1);
    Qor_ListObjReplace(nullptr, l, elc1, 0, elc2, elv2);
    DROP_TOP();
    REPLACE_TOP(l);
    NEXT(1);
}

    /* Strings. */
L_INST_STRINDEX: {
    int idx;
    int len = Qor_GetCharLength(sp[-1]);
    if (QorGetIntForIndex(interp, *sp, len - 1, &idx) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // An index outside the string gives the empty string, not an error.
    Qor_Obj *r = (idx >= 0 && idx < len) ? Qor_GetRange(sp[-1], idx, idx)
	    : Qor_NewObj();
    DROP_TOP();
    REPLACE_TOP(r);
    NEXT(1);
}
L_INST_STRMATCH: {
    int nocase = pc[1];
    // Stack: pattern, then the string on top, the reverse of the argument order here.
    int m = Qor_StringCaseMatch(Qor_GetString(*sp), Qor_GetString(sp[-1]), nocase);
    DROP_TOP();
    REPLACE_TOP(eePtr->constants[m != 0]);
    NEXT(2);
}

    /* Namespaces and frames. */
L_INST_CURRENT_NAMESPACE: {
    Namespace *nsPtr = iPtr->varFrame ? iPtr->varFrame->ns : iPtr->globalNs;
    PUSH_OBJ(Qor_NewStringObj(nsPtr == iPtr->globalNs ? "::" : nsPtr->qualifiedName, -1));
    NEXT(1);
}
L_INST_INFO_LEVEL_NUMBER:
    PUSH_OBJ(Qor_NewIntObj(iPtr->varFrame ? iPtr->varFrame->level : 0));
    NEXT(1);

    /* Loops. */
L_INST_FOREACH_START4: {
    auto *infoPtr = static_cast<ForeachInfo *>(
	    codePtr->auxDataArrayPtr[QorGetUInt4AtPtr(pc + 1)].clientData);
    Var *ctPtr = &locals[infoPtr->loopCtTemp];
    Qor_Obj *oldPtr = ctPtr->value.valueObj;
    // Starts at -1, because the step instruction adds one before it tests; the first round is
    // number 0.
    ctPtr->value.valueObj = Qor_NewWideIntObj(-1);
    Qor_IncrRefCount(ctPtr->value.valueObj);
    if (oldPtr != nullptr) {
	QorInlineDecrRefCount(oldPtr);
    }
    NEXT(5);
}
L_INST_FOREACH_STEP4: {
    SYNC();
    auto *infoPtr = static_cast<ForeachInfo *>(
	    codePtr->auxDataArrayPtr[QorGetUInt4AtPtr(pc + 1)].clientData);
    Var *ctPtr = &locals[infoPtr->loopCtTemp];
    int64_t iterNum = 0;
    Qor_Obj *ctObj = ctPtr->value.valueObj;
    if (ctObj != nullptr) {
	double d;
	GetNumKind(ctObj, &iterNum, &d);
    }
    iterNum++;
    // The counter belongs to the loop alone, so it is normally changed in place without a new
    // object each round.
    if (ctObj != nullptr && !Qor_IsShared(ctObj)) {
	Qor_SetWideIntObj(ctObj, iterNum);
    } else {
	Qor_Obj *n = Qor_NewWideIntObj(iterNum);
	Qor_IncrRefCount(n);
	ctPtr->value.valueObj = n;
	if (ctObj != nullptr) {
	    QorInlineDecrRefCount(ctObj);
	}
    }
    int more = 0;
    for (int i = 0; i < infoPtr->numLists; i++) {
	int elc;
	Qor_Obj **elv;
	Qor_Obj *listPtr = locals[infoPtr->firstValueTemp + i].value.valueObj;
	if (listPtr == nullptr
		|| Qor_ListObjGetElements(interp, listPtr, &elc, &elv) != QOR_OK) {
	    result = QOR_ERROR;
	    goto processExceptionReturn;
	}
	// The loop goes on while any list has elements left. Two variables over 5 elements take 3
	// rounds, as 2 * 2 = 4 is below 5 and 3 * 2 = 6 is not.
	if (iterNum * infoPtr->varLists[i]->numVars < elc) {
	    more = 1;
	}
    }
    if (more) {
	for (int i = 0; i < infoPtr->numLists; i++) {
	    ForeachVarList *v = infoPtr->varLists[i];
	    Qor_Obj *listPtr = locals[infoPtr->firstValueTemp + i].value.valueObj;
	    /* Loop variables' traces may change the list variable. */
	    Qor_IncrRefCount(listPtr);
	    int elc;
	    Qor_Obj **elv;
	    Qor_ListObjGetElements(nullptr, listPtr, &elc, &elv);
	    int64_t k = iterNum * v->numVars;
	    for (int j = 0; j < v->numVars; j++, k++) {
		// A list that has run out supplies empty values, while longer lists keep the loop going.
		Qor_Obj *valuePtr = (k < elc) ? elv[k] : iPtr->emptyObj;
		if (LocalSet(interp, locals, (unsigned) v->varIndexes[j], valuePtr, 0)
			== nullptr) {
		    Qor_AddErrorInfo(interp, "\n    (setting foreach loop variable \"");
		    CompiledLocal *l = codePtr->procPtr ? codePtr->procPtr->firstLocalPtr : nullptr;
		    while (l != nullptr && l->frameIndex != v->varIndexes[j]) {
			l = l->nextPtr;
		    }
		    Qor_AddErrorInfo(interp, l ? l->name : "?");
		    Qor_AddErrorInfo(interp, "\")");
		    QorInlineDecrRefCount(listPtr);
		    result = QOR_ERROR;
		    goto processExceptionReturn;
		}
		/* Element values may move if the list value changed. */
		Qor_ListObjGetElements(nullptr, listPtr, &elc, &elv);
	    }
	    QorInlineDecrRefCount(listPtr);
	}
    }
    PUSH_OBJ(eePtr->constants[more]);
    NEXT(5);
}
L_INST_RETURN_CODE_BRANCH: {
    int64_t code;
    double d;
    if (GetNumKind(*sp, &code, &d) != NK_INT) {
	Qor_Panic("returnCodeBranch: not an integer completion code");
    }
    if (code == QOR_OK) {
	Qor_Panic("returnCodeBranch: ok is not a branch code");
    }
    DROP_TOP();
    // Skips into a row of two-byte entries that follows: codes 1 to 4 go on 1, 3, 5 or 7 bytes
    // further, and any other code goes 9, behind them all.
    NEXT((code >= 1 && code <= 4) ? 2 * (int) code - 1 : 9);
}
L_INST_JUMP_TABLE: {
    auto *infoPtr = static_cast<JumptableInfo *>(
	    codePtr->auxDataArrayPtr[QorGetUInt4AtPtr(pc + 1)].clientData);
    int len;
    const char *key = Qor_GetStringFromObj(*sp, &len);
    /* No pattern holds a NUL byte: a string with one matches none. */
    Qor_HashEntry *hPtr = (std::memchr(key, '\0', (size_t) len) != nullptr)
	    ? nullptr : Qor_FindHashEntry(&infoPtr->hashTable, key);
    DROP_TOP();
    if (hPtr != nullptr) {
	// The table stores the distance from this instruction. Without a match the code right behind
	// it runs.
	NEXT((int) reinterpret_cast<intptr_t>(Qor_GetHashValue(hPtr)));
    }
    NEXT(5);
}

    /* Links. */
L_INST_UPVAR:
L_INST_NSUPVAR:
L_INST_VARIABLE: {
    SYNC();
    unsigned op = *pc;
    unsigned slot = QorGetUInt4AtPtr(pc + 1);
    Var *otherPtr = nullptr;
    Var *arrayPtr = nullptr;
    if (op == INST_UPVAR) {
	CallFrame *framePtr;
	if (QorObjGetFrame(interp, sp[-1], &framePtr) == -1) {
	    result = QOR_ERROR;
	    goto processExceptionReturn;
	}
	CallFrame *savedPtr = iPtr->varFrame;
	// Only the lookup of the name runs in the other frame. The current frame is put back before
	// the outcome is examined, so an error is raised in the right place.
	iPtr->varFrame = framePtr;
	otherPtr = QorObjLookupVarEx(interp, *sp, nullptr, kReport, "access", 1, 1,
		&arrayPtr);
	iPtr->varFrame = savedPtr;
    } else if (op == INST_NSUPVAR) {
	Qor_Namespace *nsPtr;
	if (QorGetNamespaceFromObj(interp, sp[-1], &nsPtr) != QOR_OK) {
	    result = QOR_ERROR;
	    goto processExceptionReturn;
	}
	Namespace *savedNs = iPtr->varFrame->ns;
	iPtr->varFrame->ns = AsNamespace(nsPtr);
	otherPtr = QorObjLookupVarEx(interp, *sp, nullptr,
		QOR_VAR_NAMESPACE | kReport, "access", 1, 1, &arrayPtr);
	iPtr->varFrame->ns = savedNs;
    } else {
	otherPtr = QorObjLookupVarEx(interp, *sp, nullptr,
		QOR_VAR_NAMESPACE | kReport, "access", 1, 1, &arrayPtr);
	// The declaration counts as one use of the variable and is counted only once, however often
	// the command runs; the flag remembers it.
	if (otherPtr != nullptr && !(otherPtr->flags & VF_NS_DECLARED)) {
	    otherPtr->flags |= VF_NS_DECLARED;
	    if (otherPtr->flags & VF_IN_HASH) {
		reinterpret_cast<HashedVar *>(otherPtr)->refCount++;
	    }
	}
    }
    if (otherPtr == nullptr
	    || QorPtrObjMakeUpvar(interp, otherPtr, nullptr, 0, (int) slot) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    // Only the name is popped. For upvar and nsupvar the level or namespace stays on the stack, so
    // that several variables can be linked from it.
    DROP_TOP();
    if (op == INST_VARIABLE) {
	/* variable pops its name: nothing stays. */
	NEXT(5);
    }
    NEXT(5);
}

    /* Existence and unset. */
L_INST_EXIST_ARRAY:
L_INST_EXIST_ARRAY_STK: {
    SYNC();
    Var *arrayPtr = nullptr;
    Var *varPtr;
    bool imm = (*pc == INST_EXIST_ARRAY);
    int exists;
    if (imm) {
	unsigned slot = QorGetUInt4AtPtr(pc + 1);
	Var *arr = FollowLinks(&locals[slot]);
	// An element can exist only in an array. Without one the lookup is skipped and VarExists
	// answers 0 for the null record.
	varPtr = (arr->flags & VF_ARRAY) ? QorLookupArrayElement(interp, nullptr,
		*sp, 0, "access", 0, 0, arr, kNoSlot) : nullptr;
	exists = VarExists(iPtr, varPtr, arr, nullptr, *sp, (int) slot);
    } else {
	varPtr = QorObjLookupVarEx(interp, sp[-1], *sp, 0, "access", 0, 0, &arrayPtr);
	exists = VarExists(iPtr, varPtr, arrayPtr, sp[-1], *sp, kNoSlot);
    }
    if (!imm) {
	DROP_TOP();
    }
    REPLACE_TOP(eePtr->constants[exists]);
    NEXT(imm ? 5 : 1);
}
L_INST_UNSET_ARRAY: {
    SYNC();
    unsigned slot = QorGetUInt4AtPtr(pc + 2);
    Var *arr = FollowLinks(&locals[slot]);
    int flags = pc[1] ? kReport : 0;
    Var *varPtr = (arr->flags & VF_ARRAY) ? QorLookupArrayElement(interp, nullptr,
	    *sp, 0, "unset", 0, 0, arr, (int) slot) : nullptr;
    // No such element: an error when the flag byte asks for one, otherwise nothing to do.
    if (varPtr == nullptr) {
	if (pc[1]) {
	    QorObjVarErrMsg(interp, nullptr, *sp, "unset",
		    (arr->flags & VF_ARRAY) ? "no such element in array"
		    : "no such variable", (int) slot);
	    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "VARNAME",
		    Qor_GetString(*sp), static_cast<char *>(nullptr));
	    result = QOR_ERROR;
	    goto processExceptionReturn;
	}
    } else if (QorPtrUnsetVar(interp, varPtr, arr, nullptr, *sp, flags,
	    (int) slot) != QOR_OK && pc[1]) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    NEXT(6);
}
L_INST_ARRAY_EXISTS_IMM:
L_INST_ARRAY_EXISTS_STK: {
    SYNC();
    Var *varPtr;
    bool imm = (*pc == INST_ARRAY_EXISTS_IMM);
    if (imm) {
	varPtr = FollowLinks(&locals[QorGetUInt4AtPtr(pc + 1)]);
    } else {
	Var *arrayPtr;
	varPtr = QorObjLookupVarEx(interp, *sp, nullptr, 0, "access", 0, 0, &arrayPtr);
    }
    // No error is possible here: an unknown name, a scalar and a dead record all count as no
    // array.
    int exists = varPtr != nullptr && (varPtr->flags & VF_ARRAY)
	    && !(varPtr->flags & VF_DEAD);
    if (imm) {
	PUSH_OBJ(eePtr->constants[exists]);
	NEXT(5);
    }
    REPLACE_TOP(eePtr->constants[exists]);
    NEXT(1);
}
L_INST_ARRAY_MAKE_IMM:
L_INST_ARRAY_MAKE_STK: {
    SYNC();
    bool imm = (*pc == INST_ARRAY_MAKE_IMM);
    if (MakeArray(interp, codePtr, locals, imm ? nullptr : *sp,
	    imm ? (int) QorGetUInt4AtPtr(pc + 1) : -1) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    if (imm) {
	NEXT(5);
    }
    DROP_TOP();
    NEXT(1);
}

    /* List updates. */
L_INST_LSET_LIST: {
    SYNC();
    Qor_Obj *listPtr = sp[-2];
    /* The stack's own reference must not force a copy. */
    bool inPlace = LsetStoresBack(pc + 1, locals, listPtr);
    if (int64_t idx; inPlace && listPtr->refCount == 2
	    && listPtr->typePtr == &qorListType && FastInt(sp[-1], &idx)) {
	/* One index into an unshared list: the element is replaced here. */
	List *repPtr = QorListRepPtr(listPtr);
	// The representation can be shared between list values, so its own count is tested too. An
	// index outside the list goes to the full path, which reports it.
	if (repPtr->refCount == 1 && idx >= 0 && idx < repPtr->elemCount) {
	    Qor_Obj *valuePtr = *sp;
	    Qor_IncrRefCount(valuePtr);
	    QorInlineDecrRefCount(repPtr->elements[idx]);
	    repPtr->elements[idx] = valuePtr;
	    Qor_InvalidateStringRep(listPtr);
	    DROP_TOP();
	    DROP_TOP();
	    NEXT(1);
	}
    }
    // Lowered for the call, so that the list looks unshared and changes in place, and raised again
    // right after it, on failure as well.
    listPtr->refCount -= inPlace;
    Qor_Obj *r = QorLsetList(interp, listPtr, sp[-1], *sp);
    listPtr->refCount += inPlace;
    if (r == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(r);
    DROP_TOP();
    DROP_TOP();
    QorInlineDecrRefCount(*sp);
    *sp = r;
    /* QorLsetList returns a value with one reference for the caller. */
    QorInlineDecrRefCount(r);
    NEXT(1);
}
L_INST_LSET_FLAT: {
    SYNC();
    objc = (int) QorGetUInt4AtPtr(pc + 1);
    Qor_Obj *listPtr = sp[-objc + 1];
    bool inPlace = LsetStoresBack(pc + 5, locals, listPtr);
    // The stack's reference is hidden for the call in the same way as in the single-index form
    // above.
    listPtr->refCount -= inPlace;
    Qor_Obj *r = QorLsetFlat(interp, listPtr, objc - 2, sp - objc + 2, *sp);
    listPtr->refCount += inPlace;
    if (r == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(r);
    for (int i = 0; i < objc - 1; i++) {
	DROP_TOP();
    }
    QorInlineDecrRefCount(*sp);
    *sp = r;
    QorInlineDecrRefCount(r);
    NEXT(5);
}

    /* Dictionaries. */
L_INST_DICT_GET:
L_INST_DICT_EXISTS: {
    SYNC();
    objc = (int) QorGetUInt4AtPtr(pc + 1);
    bool exists = (*pc == INST_DICT_EXISTS);
    Qor_Obj *dictPtr = sp[-objc + 1];
    Qor_Obj *r = nullptr;
    // Walks to the innermost dictionary; the last key is looked up separately below. For an
    // existence test the interpreter is withheld, so a broken path leaves no message and just
    // answers 0.
    Qor_Obj *outer = QorTraceDictPath(exists ? nullptr : interp, dictPtr, objc - 2,
	    sp - objc + 2, exists ? DICT_PATH_EXISTS : DICT_PATH_READ);
    int found = 0;
    if (outer != nullptr && outer != DICT_PATH_NOT_EXIST) {
	if (Qor_DictObjGet(exists ? nullptr : interp, outer, *sp, &r) == QOR_OK
		&& r != nullptr) {
	    found = 1;
	}
    }
    if (exists) {
	for (int i = 0; i < objc - 1; i++) {
	    DROP_TOP();
	}
	REPLACE_TOP(eePtr->constants[found]);
	NEXT(5);
    }
    if (outer == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    if (!found) {
	// Repeated with the interpreter to tell a value that is no dictionary, which has its own
	// message, from a key that is merely absent.
	if (Qor_DictObjGet(interp, outer, *sp, &r) != QOR_OK) {
	    result = QOR_ERROR;
	    goto processExceptionReturn;
	}
	Qor_SetObjResult(interp, Qor_ObjPrintf("key \"%s\" not known in dictionary",
		Qor_GetString(*sp)));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "DICT", Qor_GetString(*sp),
		static_cast<char *>(nullptr));
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(r);
    for (int i = 0; i < objc - 1; i++) {
	DROP_TOP();
    }
    QorInlineDecrRefCount(*sp);
    *sp = r;
    NEXT(5);
}
L_INST_VERIFY_DICT: {
    int size;
    if (Qor_DictObjSize(interp, *sp, &size) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    NEXT(1);
}
L_INST_DICT_SET:
L_INST_DICT_UNSET:
L_INST_DICT_INCR_IMM:
L_INST_DICT_APPEND:
L_INST_DICT_LAPPEND: {
    SYNC();
    unsigned op = *pc;
    unsigned slot;
    int numKeys = 1;
    int len = 9;
    // The operand layouts differ: set and unset carry a key count before the slot, incr its
    // increment before the slot, and the two append forms only the slot, which makes them 5 bytes
    // long instead of 9.
    if (op == INST_DICT_SET || op == INST_DICT_UNSET) {
	numKeys = (int) QorGetUInt4AtPtr(pc + 1);
	slot = QorGetUInt4AtPtr(pc + 5);
    } else if (op == INST_DICT_INCR_IMM) {
	slot = QorGetUInt4AtPtr(pc + 5);
    } else {
	slot = QorGetUInt4AtPtr(pc + 1);
	len = 5;
    }
    bool hasValue = (op == INST_DICT_SET || op == INST_DICT_APPEND
	    || op == INST_DICT_LAPPEND);
    // Points at the lowest key, with the value above the keys if there is one.
    Qor_Obj **keyv = sp - numKeys + 1 - (hasValue ? 1 : 0);
    Qor_Obj *v = DictLocalUpdate(interp, locals, op, slot, numKeys, keyv,
	    hasValue ? *sp : nullptr,
	    op == INST_DICT_INCR_IMM ? QorGetInt4AtPtr(pc + 1) : 0);
    if (v == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_IncrRefCount(v);
    int toDrop = numKeys + (hasValue ? 1 : 0);
    for (int i = 0; i < toDrop; i++) {
	DROP_TOP();
    }
    *++sp = v;
    NEXT(len);
}

    /* Strings. */
L_INST_STRFIND:
L_INST_STRRFIND: {
    int nlen, hlen;
    Qor_UniChar *needle = Qor_GetUnicodeFromObj(sp[-1], &nlen);
    Qor_UniChar *hay = Qor_GetUnicodeFromObj(*sp, &hlen);
    int found = -1;
    // An empty needle is never found: the answer stays -1, as it does for a needle longer than the
    // string.
    if (nlen > 0 && nlen <= hlen) {
	if (*pc == INST_STRFIND) {
	    for (int i = 0; i + nlen <= hlen; i++) {
		if (std::memcmp(hay + i, needle, (size_t) nlen * sizeof(Qor_UniChar)) == 0) {
		    found = i;
		    break;
		}
	    }
	} else {
	    for (int i = hlen - nlen; i >= 0; i--) {
		if (std::memcmp(hay + i, needle, (size_t) nlen * sizeof(Qor_UniChar)) == 0) {
		    found = i;
		    break;
		}
	    }
	}
    }
    DROP_TOP();
    REPLACE_TOP(Qor_NewIntObj(found));
    NEXT(1);
}
L_INST_STRRANGE:
L_INST_STRRANGE_IMM: {
    bool imm = (*pc == INST_STRRANGE_IMM);
    Qor_Obj *strPtr = imm ? *sp : sp[-2];
    int len = Qor_GetCharLength(strPtr);
    int from, to;
    if (imm) {
	from = QorGetInt4AtPtr(pc + 1);
	to = QorGetInt4AtPtr(pc + 5);
	if (from <= QOR_INDEX_END) {
	    from = len - 1 - (QOR_INDEX_END - from);
	}
	if (to <= QOR_INDEX_END) {
	    to = len - 1 - (QOR_INDEX_END - to);
	}
    } else if (QorGetIntForIndex(interp, sp[-1], len - 1, &from) != QOR_OK
	    || QorGetIntForIndex(interp, *sp, len - 1, &to) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    if (from < 0) {
	from = 0;
    }
    if (to >= len) {
	to = len - 1;
    }
    Qor_Obj *r = (from <= to) ? Qor_GetRange(strPtr, from, to) : Qor_NewObj();
    if (!imm) {
	DROP_TOP();
	DROP_TOP();
    }
    REPLACE_TOP(r);
    NEXT(imm ? 9 : 1);
}
L_INST_STRMAP: {
    /* Stack: target, replacement, string. */
    int tlen, rlen, slen;
    Qor_UniChar *target = Qor_GetUnicodeFromObj(sp[-2], &tlen);
    Qor_GetUnicodeFromObj(sp[-1], &rlen);
    Qor_UniChar *str = Qor_GetUnicodeFromObj(*sp, &slen);
    // Nothing can be replaced, so the string itself is the result. It is referenced first, as
    // popping it could free it.
    if (tlen == 0 || slen < tlen) {
	Qor_Obj *keep = *sp;
	Qor_IncrRefCount(keep);
	DROP_TOP();
	DROP_TOP();
	QorInlineDecrRefCount(*sp);
	*sp = keep;
	NEXT(1);
    }
    Qor_Obj *r = Qor_NewObj();
    int start = 0;
    for (int i = 0; i + tlen <= slen;) {
	// After a match the search goes on behind it, so matches do not overlap: mapping aa in aaa
	// replaces the first two characters and keeps the third.
	if (std::memcmp(str + i, target, (size_t) tlen * sizeof(Qor_UniChar)) == 0) {
	    if (i > start) {
		Qor_AppendUnicodeToObj(r, str + start, i - start);
	    }
	    Qor_AppendObjToObj(r, sp[-1]);
	    /* The buffers may move as r grows only if they were r's. */
	    i += tlen;
	    start = i;
	} else {
	    i++;
	}
    }
    if (start < slen) {
	Qor_AppendUnicodeToObj(r, str + start, slen - start);
    }
    DROP_TOP();
    DROP_TOP();
    REPLACE_TOP(r);
    NEXT(1);
}

    /* Frames, namespaces, commands. */
L_INST_INFO_LEVEL_ARGS: {
    SYNC();
    /* The level as info level reads it: a plain int. */
    int intLevel;
    if (Qor_GetIntFromObj(interp, *sp, &intLevel) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    int64_t level = intLevel;
    CallFrame *framePtr = iPtr->varFrame;
    int current = framePtr ? framePtr->level : 0;
    // Zero and negative levels are relative to the current one: at level 3, -1 means level 2.
    if (level <= 0) {
	level += current;
    }
    while (framePtr != nullptr && framePtr->level > level) {
	framePtr = framePtr->callerVar;
    }
    // Refuses what the walk could not reach: a level below 1, one with no frame on this chain, and
    // the outermost frame, which has no command words.
    if (level < 1 || framePtr == nullptr || framePtr->level != level
	    || framePtr == iPtr->rootFrame) {
	Qor_SetObjResult(interp, Qor_ObjPrintf("bad level \"%s\"", Qor_GetString(*sp)));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "STACK_LEVEL", Qor_GetString(*sp),
		static_cast<char *>(nullptr));
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    REPLACE_TOP(Qor_NewListObj(framePtr->wordCount, framePtr->words));
    NEXT(1);
}
L_INST_RESOLVE_CMD: {
    Qor_Command cmd = Qor_GetCommandFromObj(interp, *sp);
    Qor_Obj *r = Qor_NewObj();
    // An unknown command gives the empty string and no error.
    if (cmd != nullptr) {
	Qor_GetCommandFullName(interp, cmd, r);
    }
    REPLACE_TOP(r);
    NEXT(1);
}
L_INST_CORO_NAME:
    PUSH_OBJ(QorCoroutineName(interp));
    NEXT(1);
L_INST_YIELD:
    if (eePtr->corPtr == nullptr) {
	result = QorErrorf(interp, "QOR COROUTINE ILLEGAL_YIELD",
		"yield can only be called in a coroutine");
	goto processExceptionReturn;
    }
    /* Completes like an invocation: the resumption's value replaces *sp. */
    Qor_SetObjResult(interp, *sp);
    SYNC();
    act->invokePc = pc;
    act->pc = pc + 1;
    act->cleanup = 1;
    act->cmdFrame.data.tebc.pc = reinterpret_cast<const char *>(pc);
    iPtr->cmdFramePtr = &act->cmdFrame;
    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
    /* The driver called this step: it can switch back at once. */
    return QorYieldFromDriver(interp, QOR_DRIVER_MARKER());
L_INST_TAILCALL:
    /* The words are those of the command, the first a placeholder. */
    objc = pc[1];
    // The words are handed over before they are popped. The code that comes back is then handled
    // like any other completion, which normally ends this unit.
    result = QorScheduleTailcall(interp, objc, sp - objc + 1);
    for (int i = 0; i < objc; i++) {
	DROP_TOP();
    }
    goto processExceptionReturn;
L_INST_QOROO_SELF:
    result = QorErrorf(interp, "QOR OO CONTEXT_REQUIRED",
	    "self may only be called from inside a method");
    goto processExceptionReturn;

    /* Math functions by name: ::qor::mathfunc::NAME. */
L_INST_CALL_FUNC1: {
    objc = pc[1];
    Qor_Obj **namePtr = sp - objc + 1;
    Qor_Obj *full = Qor_ObjPrintf("::qor::mathfunc::%s", Qor_GetString(*namePtr));
    // The full name takes the place of the short one in the word list, so that from here on this
    // is a plain invocation.
    Qor_IncrRefCount(full);
    QorInlineDecrRefCount(*namePtr);
    *namePtr = full;
    opnd = 2;
    goto doInvoke;
}
L_INST_INVOKE_REPLACE: {
    /*
     * The command word on top replaces the first op2 words. Those stay
     * on the stack below the invoked words, as the rewrite record shows
     * them in wrong-args messages (the words of the ensemble call).
     */
    objc = (int) QorGetUInt4AtPtr(pc + 1);
    int numReplace = pc[5];
    Qor_Obj *cmdWord = *sp;
    Qor_Obj **words = sp - objc;
    // With 3 words a b c, 2 to replace and X on top, the stack a b c X becomes a b X c. X c is
    // then invoked, a and b stay below, and all 4 are dropped on resuming.
    std::memmove(words + numReplace + 1, words + numReplace,
	    (size_t) (objc - numReplace) * sizeof(Qor_Obj *));
    words[numReplace] = cmdWord;
    SYNC();
    act->invokePc = pc;
    act->pc = pc + 6;
    act->cleanup = objc + 1;
    act->cmdFrame.data.tebc.pc = reinterpret_cast<const char *>(pc);
    iPtr->cmdFramePtr = &act->cmdFrame;
    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
    EnsembleRewrite &rw = iPtr->wordRewrite;
    // Pushed after the resume step and therefore run before it: the old rewrite record is back by
    // the time this unit goes on.
    Qor_NRAddCallback(interp, RestoreRewrite,
	    const_cast<Qor_Obj **>(rw.sourceObjs),
	    (ClientData) (intptr_t) rw.numRemovedObjs,
	    (ClientData) (intptr_t) rw.numInsertedObjs, nullptr);
    rw.sourceObjs = words;
    rw.numRemovedObjs = numReplace;
    rw.numInsertedObjs = 1;
    return QorNREvalObjv(interp, objc - numReplace + 1, words + numReplace,
	    QOR_EVAL_NOERR | QOR_EVAL_SOURCE_IN_FRAME | QOR_EVAL_INVOKE, nullptr);
}

L_INST_DICT_FIRST: {
    SYNC();
    unsigned slot = QorGetUInt4AtPtr(pc + 1);
    auto *searchPtr = static_cast<Qor_DictSearch *>(Qor_Alloc(sizeof(Qor_DictSearch)));
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    Qor_Obj *dictPtr = *sp;
    if (Qor_DictObjFirst(interp, dictPtr, searchPtr, &keyPtr, &valuePtr, &done)
	    != QOR_OK) {
	// No iteration was started, so only the memory has to go.
	Qor_Free(searchPtr);
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_Obj *iterObj = Qor_NewObj();
    Qor_InvalidateStringRep(iterObj);
    iterObj->bytes = nullptr;
    iterObj->internalRep.twoPtrValue.ptr1 = searchPtr;
    iterObj->internalRep.twoPtrValue.ptr2 = dictPtr;
    // The iteration holds the dictionary itself, because the stack's reference is dropped below
    // while the search goes on using it.
    Qor_IncrRefCount(dictPtr);
    iterObj->typePtr = &dictIteratorType;
    Var *varPtr = &locals[slot];
    Qor_Obj *oldPtr = varPtr->value.valueObj;
    varPtr->value.valueObj = iterObj;
    Qor_IncrRefCount(iterObj);
    if (oldPtr != nullptr) {
	QorInlineDecrRefCount(oldPtr);
    }
    DROP_TOP();
    // Pushes value, key and the done flag, in that order. At the end of the iteration the first
    // two are empty placeholders, so the depth is the same either way.
    PUSH_OBJ(done ? iPtr->emptyObj : valuePtr);
    PUSH_OBJ(done ? iPtr->emptyObj : keyPtr);
    PUSH_OBJ(eePtr->constants[done != 0]);
    NEXT(5);
}
L_INST_DICT_NEXT: {
    unsigned slot = QorGetUInt4AtPtr(pc + 1);
    Qor_Obj *iterObj = locals[slot].value.valueObj;
    if (iterObj == nullptr || iterObj->typePtr != &dictIteratorType) {
	Qor_Panic("mis-issued dictNext!");
    }
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    Qor_DictObjNext(static_cast<Qor_DictSearch *>(iterObj->internalRep.twoPtrValue.ptr1),
	    &keyPtr, &valuePtr, &done);
    PUSH_OBJ(done ? iPtr->emptyObj : valuePtr);
    PUSH_OBJ(done ? iPtr->emptyObj : keyPtr);
    PUSH_OBJ(eePtr->constants[done != 0]);
    NEXT(5);
}
L_INST_DICT_DONE: {
    Var *varPtr = &locals[QorGetUInt4AtPtr(pc + 1)];
    Qor_Obj *oldPtr = varPtr->value.valueObj;
    // The slot is cleared before the iterator is released, and releasing it ends the search
    // through FreeDictIterRep.
    varPtr->value.valueObj = nullptr;
    if (oldPtr != nullptr) {
	QorInlineDecrRefCount(oldPtr);
    }
    NEXT(5);
}
L_INST_DICT_EXPAND: {
    /* Stack: dictionary, key path -> the keys whose variables were set. */
    SYNC();
    int pathc;
    Qor_Obj **pathv;
    if (Qor_ListObjGetElements(interp, *sp, &pathc, &pathv) != QOR_OK) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    Qor_Obj *keysPtr = QorDictWithInit(interp, sp[-1], pathc, pathv);
    if (keysPtr == nullptr) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    REPLACE_TOP(keysPtr);
    NEXT(1);
}
L_INST_DICT_UPDATE_START:
L_INST_DICT_UPDATE_END: {
    /* Stack: the key list (kept by the start, dropped by the end). */
    SYNC();
    unsigned slot = QorGetUInt4AtPtr(pc + 1);
    auto *infoPtr = static_cast<const DictUpdateInfo *>(
	    codePtr->auxDataArrayPtr[QorGetUInt4AtPtr(pc + 5)].clientData);
    bool start = (*pc == INST_DICT_UPDATE_START);
    // On failure the key list stays on the stack; the exception code cuts the stack back as far as
    // needed.
    result = start ? DictUpdateStart(interp, locals, slot, infoPtr, *sp)
	    : DictUpdateEnd(interp, locals, slot, infoPtr, *sp);
    if (result != QOR_OK) {
	goto processExceptionReturn;
    }
    if (!start) {
	DROP_TOP();
    }
    NEXT(9);
}
L_INST_DICT_RECOMBINE_STK:
    /* Stack: variable name, key path, keys. */
    SYNC();
    result = DictRecombine(interp, nullptr, sp[-2], -1, sp[-1], *sp);
    if (result != QOR_OK) {
	goto processExceptionReturn;
    }
    DROP_TOP();
    DROP_TOP();
    DROP_TOP();
    NEXT(1);
L_INST_DICT_RECOMBINE_IMM: {
    /* Stack: key path, keys. */
    SYNC();
    unsigned slot = QorGetUInt4AtPtr(pc + 1);
    result = DictRecombine(interp, FollowLinks(&locals[slot]), nullptr,
	    (int) slot, sp[-1], *sp);
    if (result != QOR_OK) {
	goto processExceptionReturn;
    }
    DROP_TOP();
    DROP_TOP();
    NEXT(5);
}

L_INST_REGEXP: {
    /* Stack: pattern, string. */
    SYNC();
    // A negative answer is a pattern error with its message set; 0 and above tell whether the
    // string matched.
    int m = QorRegexpMatch(interp, *sp, sp[-1], pc[1]);
    if (m < 0) {
	result = QOR_ERROR;
	goto processExceptionReturn;
    }
    DROP_TOP();
    REPLACE_TOP(eePtr->constants[m != 0]);
    NEXT(2);
}

    /* Instructions the compilers here do not emit yet. */
L_INST_CALL_BUILTIN_FUNC1:
L_INST_QOROO_CLASS:
L_INST_QOROO_NAMESPACE:
L_INST_QOROO_IS_OBJECT:
    result = Unbuilt(interp, *pc);
    goto processExceptionReturn;

// Common way out for anything but ok. It logs an error, then looks for a loop range that takes a
// break or continue, then for a catch range, and if there is none it ends the unit with the code.
processExceptionReturn: {
    /* pc is the instruction that completed with result. */
    SYNC();
    int pcOffset = (int) (pc - codePtr->codeStart);
    lastResult = result;
    if (result != QOR_ERROR) {
	/* As after an invoked command: a return's given errorInfo is done. */
	iPtr->flags &= ~ERR_ALREADY_LOGGED;
    }
    if (result == QOR_ERROR) {
	int floor = 0;
	// Finds where the catching range begins, so that only the commands inside it are logged.
	// Without an open catch the floor stays 0 and all enclosing commands are.
	ExceptionRange *c = FindRange(codePtr, pcOffset, QOR_ERROR);
	if (c != nullptr && act->catchTop > 0) {
	    floor = c->codeOffset;
	}
	LogErrorChain(iPtr, codePtr, pc, floor);
	act->checkInterp = 1;
	iPtr->flags &= ~ERR_ALREADY_LOGGED;
    }
    ExceptionRange *rangePtr = FindRange(codePtr, pcOffset, result);
    if ((result == QOR_BREAK || result == QOR_CONTINUE) && rangePtr != nullptr
	    && rangePtr->type == LOOP_RANGE) {
	// A break or continue of a loop compiled inline is just a jump; nothing is unwound, and the
	// code is ok again.
	pc = codePtr->codeStart + (result == QOR_BREAK ? rangePtr->breakOffset
		: rangePtr->continueOffset);
	result = QOR_OK;
	lastResult = QOR_OK;
	goto *dispatch[*pc];
    }
    /* Find the innermost catch range. */
    ExceptionRange *catchPtr = nullptr;
    for (int i = codePtr->numExceptRanges - 1; i >= 0; i--) {
	ExceptionRange *r = &codePtr->exceptArrayPtr[i];
	if (r->type == CATCH_RANGE && r->codeOffset <= pcOffset
		&& pcOffset < r->codeOffset + r->numCodeBytes) {
	    catchPtr = r;
	    break;
	}
    }
    // Expansions begun inside the catch will not be finished, so their marks go. A mark below the
    // recorded depth belongs to a command around the catch and stays.
    if (act->catchTop > 0) {
	long depth = CatchStack(act)[act->catchTop - 1];
	while (act->expandList != nullptr && act->expandList->depth >= depth) {
	    ExpandMark *m = act->expandList;
	    act->expandList = m->nextPtr;
	    Qor_Free(m);
	}
    }
    // A cancelled script must not go on by catching the error, so the unit ends even if a catch is
    // open.
    if ((iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND))
	    || act->catchTop == 0 || catchPtr == nullptr) {
	goto abnormalReturn;
    }
    {
	long depth = CatchStack(act)[act->catchTop - 1];
	// Back to the depth at the start of the catch, so the handler finds the operands its code was
	// compiled for.
	while (sp - base > depth) {
	    DROP_TOP();
	}
	pc = codePtr->codeStart + catchPtr->catchOffset;
	goto *dispatch[*pc];
    }
}

abnormalReturn:
endUnit:
    // Reached by normal and abnormal ends alike. Marks are on the heap and need freeing one by
    // one; the operands below still hold references.
    while (act->expandList != nullptr) {
	ExpandMark *m = act->expandList;
	act->expandList = m->nextPtr;
	Qor_Free(m);
    }
    if (sp < base) {
	std::fprintf(stderr,
		"\nQorNRExecuteByteCode: abnormal return at pc %u: stack top %d < entry stack top %d\n",
		(unsigned) (pc - codePtr->codeStart), (int) (sp - base), 0);
	Qor_Panic("QorNRExecuteByteCode execution failure: end stack top < start stack top");
    }
    while (sp > base) {
	DROP_TOP();
    }
    iPtr->cmdFramePtr = act->cmdFrame.nextPtr;
    // Gives back the reference taken when the unit started. The unit may have been replaced
    // meanwhile, and then this is its last user.
    if (--codePtr->refCount <= 0) {
	QorCleanupByteCode(codePtr);
    }
    {
	ExecActivation *callerAct = act->callerAct;
	Proc *procPtr = act->inlineProc;
	Qor_Obj *procNameObj = act->procNameObj;
	// Started from the driver: the activation is the newest block on the interpreter stack, and
	// the code goes back through the callback chain.
	if (callerAct == nullptr) {
	    QorStackPop(interp, act);
	    return result;
	}
	/*
	 * The end of a call run in place: what the evaluator's steps do. The
	 * activation goes with the frame's block.
	 */
	Qor_Obj *tailcallPtr;
	result = QorProcInlineLeave(interp, procPtr, procNameObj, result, &tailcallPtr);
	iPtr->numLevels--;
	// The evaluator would look for signals at this point too. A handler may look at the result or
	// change it, so a value in passing is first stored as the interpreter result.
	if (iPtr->asyncReadyPtr != nullptr
		&& __atomic_load_n(iPtr->asyncReadyPtr, __ATOMIC_ACQUIRE)) {
	    if (passValue != nullptr) {
		Qor_SetObjResult(interp, passValue);
		QorInlineDecrRefCount(passValue);
		passValue = nullptr;
	    }
	    result = Qor_AsyncInvoke(interp, result);
	}
	if (result == QOR_OK && (iPtr->flags & (QOR_CANCELED | QOR_CANCEL_UNWIND))) {
	    result = Qor_Canceled(interp, QOR_LEAVE_ERR_MSG);
	}
	// The value counts only for a plain ok. After an error, or with a tail call still to run, its
	// reference is dropped.
	if ((result != QOR_OK || tailcallPtr != nullptr) && passValue != nullptr) {
	    QorInlineDecrRefCount(passValue);
	    passValue = nullptr;
	}
	// Back to the caller: invokeDone then pops its words and pushes the value, as after a command
	// run by the evaluator.
	act = callerAct;
	LOAD_ACT();
	if (tailcallPtr != nullptr) {
	    /* The tail call runs in place of the finished call. */
	    Qor_NRAddCallback(interp, TEBCresume, act, (ClientData) 1, nullptr, nullptr);
	    return QorNRRunTailcall(interp, tailcallPtr, result);
	}
	goto invokeDone;
    }

#undef SYNC
#undef PUSH_OBJ
#undef DROP_TOP
#undef REPLACE_TOP
#undef LOAD_ACT
#undef DISPATCH
#undef NEXT
}

}  // namespace

int
QorNRExecuteByteCode(Qor_Interp *interp, ByteCode *codePtr)
{
    Interp *iPtr = AsInterp(interp);
    // During the tear-down of a coroutine no new unit starts; the error keeps the unwinding going.
    if (iPtr->execEnv->rewind) {
	return QOR_ERROR;
    }
    return StartUnit(iPtr, codePtr);
}

int
QorExecuteByteCode(Qor_Interp *interp, ByteCode *codePtr)
{
    Interp *iPtr = AsInterp(interp);
    // Remembers the top of the callback stack, so that only the callbacks added by this unit are
    // run here. This makes it the form for callers that need the result at once.
    NRE_callback *rootPtr = QOR_NRE_TOP(iPtr);
    int result = QorNRExecuteByteCode(interp, codePtr);
    return QorNRRunCallbacks(interp, result, rootPtr);
}

/* ---------------------------------------------------------------------
 * Expressions through the library interface.
 */

ByteCode *
QorCompileExprObj(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    ByteCode *codePtr = QorByteCodeGet(objPtr, &qorExprCodeType);
    // Compiled earlier and still valid: the object keeps its code, so an expression in a loop is
    // compiled once.
    if (codePtr != nullptr && QorByteCodeValid(iPtr, codePtr)) {
	return codePtr;
    }
    int length;
    const char *string = Qor_GetStringFromObj(objPtr, &length);
    // Compiling may use the interpreter result, so the caller's result is kept and put back at the
    // end.
    ObjRef savedResult(Qor_GetObjResult(interp));
    CompileEnv *envPtr = static_cast<CompileEnv *>(Qor_Alloc(sizeof(CompileEnv)));
    QorInitCompileEnv(interp, envPtr, string, length, nullptr, 0);
    QorCompileExpr(interp, string, length, envPtr, 0);
    // The compiler emitted nothing; a literal 0 is pushed so that the final instruction finds a
    // value.
    if (QorCurrentOffset(envPtr) == 0) {
	QorPushLiteral(envPtr, "0", 1);
    }
    QorEmitOpcode(INST_DONE, envPtr);
    codePtr = QorInitByteCodeObj(objPtr, &qorExprCodeType, envPtr);
    QorFreeCompileEnv(envPtr);
    Qor_Free(envPtr);
    Qor_SetObjResult(interp, savedResult.get());
    return codePtr;
}

namespace {

int
ExprObjDone(ClientData data[], Qor_Interp *interp, int result)
{
    auto **resultPtrPtr = static_cast<Qor_Obj **>(data[0]);
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(data[1]);
    // The result moves to the caller with one reference, which the caller has to release; the
    // interpreter is left with an empty result. On failure the caller's pointer is not touched and
    // the message stays.
    if (result == QOR_OK) {
	*resultPtrPtr = Qor_GetObjResult(interp);
	Qor_IncrRefCount(*resultPtrPtr);
	Qor_ResetResult(interp);
    }
    Qor_DecrRefCount(objPtr);
    return result;
}

}  // namespace

int
Qor_NRExprObj(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Obj *)
{
    // Held until the expression has completed, since the object owns the code being run. The small
    // callback below releases it whatever the outcome.
    Qor_IncrRefCount(objPtr);
    ByteCode *codePtr = QorCompileExprObj(interp, objPtr);
    Qor_NRAddCallback(interp, [](ClientData data[], Qor_Interp *, int result) {
	Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
	return result;
    }, objPtr, nullptr, nullptr, nullptr);
    return QorNRExecuteByteCode(interp, codePtr);
}

extern "C" {

QOR_API int
Qor_ExprObj(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Obj **resultPtrPtr)
{
    Interp *iPtr = AsInterp(interp);
    NRE_callback *rootPtr = QOR_NRE_TOP(iPtr);
    // Released in ExprObjDone, which runs after the unit has ended. It was pushed before the
    // unit's own callbacks and therefore comes last.
    Qor_IncrRefCount(objPtr);
    ByteCode *codePtr = QorCompileExprObj(interp, objPtr);
    Qor_NRAddCallback(interp, ExprObjDone, resultPtrPtr, objPtr, nullptr, nullptr);
    int result = QorNRExecuteByteCode(interp, codePtr);
    return QorNRRunCallbacks(interp, result, rootPtr);
}

}  // extern "C"

void
QorFinalizeExecution(void)
{
    QorFinalizeAuxDataTypeTable();
}
