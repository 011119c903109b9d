/*
 * qorExecute.cc --
 *
 *	The execution environment of an interpreter: its NRE callback stack top
 *	and the LIFO interpreter stack that evaluation takes temporary records
 *	from. The bytecode engine joins this file later.
 */

#include "qorInt.h"

namespace {

constexpr std::size_t kWord = sizeof(Qor_Obj *);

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
    long needed = words + 2;
    ExecStack *nextPtr = esPtr->nextPtr;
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
haveStack:
    eePtr->execStackPtr = nextPtr;
    Qor_Obj **markerPtr = nextPtr->tosPtr + 1;
    *markerPtr = reinterpret_cast<Qor_Obj *>(nextPtr->markerPtr);
    nextPtr->markerPtr = markerPtr;
    if (copyFrom != nullptr && copyWords > 0) {
	std::memcpy(markerPtr + 1, copyFrom, (std::size_t) copyWords * kWord);
    }
    nextPtr->tosPtr = markerPtr + words;
}

inline long
WordsFor(int numBytes)
{
    return ((long) numBytes + (long) kWord - 1) / (long) kWord;
}

}  // namespace

ExecEnv *
QorCreateExecEnv(Qor_Interp *interp, int size)
{
    ExecEnv *eePtr = static_cast<ExecEnv *>(Qor_Alloc(sizeof(ExecEnv)));
    eePtr->execStackPtr = NewStack(size);
    eePtr->constants[0] = Qor_NewIntObj(0);
    Qor_IncrRefCount(eePtr->constants[0]);
    eePtr->constants[1] = Qor_NewIntObj(1);
    Qor_IncrRefCount(eePtr->constants[1]);
    eePtr->interp = AsInterp(interp);
    eePtr->callbackPtr = nullptr;
    eePtr->corPtr = nullptr;
    eePtr->rewind = 0;
    return eePtr;
}

void
QorDeleteExecEnv(ExecEnv *eePtr)
{
    if (eePtr->callbackPtr != nullptr) {
	Qor_Panic("Deleting execEnv with pending TEOV callbacks!");
    }
    if (eePtr->corPtr != nullptr) {
	Qor_Panic("Deleting execEnv with existing coroutine");
    }
    ExecStack *esPtr = eePtr->execStackPtr;
    while (esPtr->prevPtr != nullptr) {
	esPtr = esPtr->prevPtr;
    }
    DeleteStacksAfter(esPtr);
    Qor_Free(esPtr);
    Qor_DecrRefCount(eePtr->constants[0]);
    Qor_DecrRefCount(eePtr->constants[1]);
    Qor_Free(eePtr);
}

void *
QorStackAlloc(Qor_Interp *interp, int numBytes)
{
    Interp *iPtr = AsInterp(interp);
    if (numBytes < 0) {
	Qor_Panic("QorStackAlloc: negative size %d", numBytes);
    }
    if (iPtr == nullptr || iPtr->execEnv == nullptr) {
	return Qor_Alloc((unsigned) numBytes);
    }
    ExecEnv *eePtr = iPtr->execEnv;
    ExecStack *esPtr = eePtr->execStackPtr;
    long words = WordsFor(numBytes);
    if (words + 1 > WordsFree(esPtr)) {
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
    if (markerPtr == nullptr || markerPtr + 1 != freePtr) {
	Qor_Panic("QorStackFree: incorrect freePtr (%p != %p). Call out of sequence?",
		freePtr, static_cast<void *>(markerPtr ? markerPtr + 1 : nullptr));
    }
    esPtr->tosPtr = markerPtr - 1;
    esPtr->markerPtr = reinterpret_cast<Qor_Obj **>(*markerPtr);
    if (esPtr->markerPtr != nullptr || esPtr->prevPtr == nullptr) {
	return;
    }
    /* The chunk is empty: go back, keeping it as the spare. */
    DeleteStacksAfter(esPtr);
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
    if (markerPtr + words <= esPtr->endPtr) {
	esPtr->tosPtr = markerPtr + words;
	return ptr;
    }
    /* Move the block into a new chunk; unlink it from this one first. */
    long oldWords = esPtr->tosPtr - markerPtr;
    esPtr->tosPtr = markerPtr - 1;
    esPtr->markerPtr = reinterpret_cast<Qor_Obj **>(*markerPtr);
    GrowStack(eePtr, words, static_cast<Qor_Obj **>(ptr),
	    oldWords < words ? oldWords : words);
    return eePtr->execStackPtr->markerPtr + 1;
}
