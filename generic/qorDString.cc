/*
 * qorDString.cc --
 *
 *	Dynamic strings: growable byte buffers with inline storage, and their
 *	exchange with values and interpreter results. Element and sublist
 *	appends, which need list quoting, live with the list code.
 */

#include "qorObjInt.h"
#include "qorInterp.h"
#include "qorStr.h"

namespace {

// Does not release a heap buffer; the caller must have freed it or handed it on before, or it
// leaks.
inline void ResetToInline(Qor_DString *dsPtr) {
    dsPtr->string = dsPtr->staticSpace;
    dsPtr->length = 0;
    dsPtr->spaceAvl = QOR_DSTRING_STATIC_SIZE;
    dsPtr->staticSpace[0] = '\0';
}

/* Moves the text to a buffer of newSpace bytes (more than the length). */
void Regrow(Qor_DString *dsPtr, int64_t newSpace) {
    // The limit is enough because the callers have already refused lengths that leave no room for
    // the terminating null.
    if (newSpace > INT32_MAX) {
	newSpace = INT32_MAX;
    }
    // Inline storage cannot be reallocated, so the text is copied out without its terminator; both
    // callers write a new one.
    if (dsPtr->string == dsPtr->staticSpace) {
	char *newString = static_cast<char *>(Qor_Alloc((unsigned) newSpace));
	std::memcpy(newString, dsPtr->string, (size_t) dsPtr->length);
	dsPtr->string = newString;
    } else {
	dsPtr->string = static_cast<char *>(
		Qor_Realloc(dsPtr->string, (unsigned) newSpace));
    }
    dsPtr->spaceAvl = (int) newSpace;
}

[[noreturn]] void SizeOverflow() {
    Qor_Panic("max size for a Qor value (%d bytes) exceeded", INT32_MAX);
}

/* Append that needs a larger buffer; kept out of the fast path. */
[[gnu::noinline]] char *AppendGrowing(Qor_DString *dsPtr, const char *bytes,
	int length) {
    int oldLength = dsPtr->length;
    // Compared by subtraction, since the sum could overflow an int. One byte stays reserved for
    // the null: at length INT32_MAX - 1 even one more byte panics.
    if (length > INT32_MAX - 1 - oldLength) {
	SizeOverflow();
    }
    int newSize = length + oldLength;
    // The text may come from this very buffer.
    ptrdiff_t offset = -1;
    // Growing may move or free the old buffer, so a source inside it is remembered as an offset
    // and found again afterwards.
    if (bytes >= dsPtr->string && bytes <= dsPtr->string + oldLength) {
	offset = bytes - dsPtr->string;
    }
    // Doubling keeps repeated small appends cheap: 150 bytes plus 100 make 250 and ask for 500.
    // The 64-bit product cannot overflow.
    Regrow(dsPtr, 2 * (int64_t) newSize);
    if (offset >= 0) {
	bytes = dsPtr->string + offset;
    }
    std::memmove(dsPtr->string + oldLength, bytes, (size_t) length);
    dsPtr->length = newSize;
    dsPtr->string[newSize] = '\0';
    return dsPtr->string;
}

}  // namespace

extern "C" {

QOR_API void
Qor_DStringInit(Qor_DString *dsPtr)
{
    ResetToInline(dsPtr);
}

QOR_API char *
Qor_DStringAppend(Qor_DString *dsPtr, const char *bytes, int length)
{
    // A negative length means null-terminated text; a null pointer then appends nothing.
    if (length < 0) {
	length = bytes ? (int) std::strlen(bytes) : 0;
    }
    int oldLength = dsPtr->length;
    // Equality also grows, to leave room for the null: with 200 bytes of space and 190 used, 9
    // more fit and 10 do not.
    if (length >= dsPtr->spaceAvl - oldLength) {
	return AppendGrowing(dsPtr, bytes, length);
    }
    // Fits: no growth, so text from this very buffer stays put.
    char *dst = dsPtr->string + oldLength;
    if (length <= 16) {
	for (int i = 0; i < length; i++) {
	    dst[i] = bytes[i];
	}
    } else {
	std::memmove(dst, bytes, (size_t) length);
    }
    dst[length] = '\0';
    dsPtr->length = oldLength + length;
    return dsPtr->string;
}

QOR_API void
Qor_DStringSetLength(Qor_DString *dsPtr, int length)
{
    if (length < 0) {
	length = 0;
    }
    if (length >= dsPtr->spaceAvl) {
	if (length == INT32_MAX) {
	    SizeOverflow();
	}
	// From 200 bytes, a length of 250 gets 400, while 500 gets exactly 501. Bytes beyond the old
	// text are not initialized.
	int64_t newSpace = 2 * (int64_t) dsPtr->spaceAvl;
	if (length >= newSpace) {
	    newSpace = (int64_t) length + 1;
	}
	Regrow(dsPtr, newSpace);
    }
    dsPtr->length = length;
    dsPtr->string[length] = '\0';
}

QOR_API void
Qor_DStringFree(Qor_DString *dsPtr)
{
    if (dsPtr->string != dsPtr->staticSpace) {
	Qor_Free(dsPtr->string);
    }
    // The string is empty and usable again, so freeing it twice does no harm.
    ResetToInline(dsPtr);
}

QOR_API void
Qor_DStringResult(Qor_Interp *interp, Qor_DString *dsPtr)
{
    Qor_SetObjResult(interp, QorDStringToObj(dsPtr));
}

QOR_API void
Qor_DStringGetResult(Qor_Interp *interp, Qor_DString *dsPtr)
{
    Interp *iPtr = AsInterp(interp);
    Qor_DStringFree(dsPtr);

    // A legacy text result comes first: it is taken over or copied.
    if (iPtr->freeProc != nullptr) {
	int length = (int) std::strlen(iPtr->result);
	if (iPtr->freeProc == QOR_DYNAMIC) {
	    // The heap buffer changes owner without a copy. Its real size is unknown, so only the text
	    // and its null are counted as space.
	    dsPtr->string = iPtr->result;
	    dsPtr->length = length;
	    dsPtr->spaceAvl = length + 1;
	} else {
	    Qor_DStringAppend(dsPtr, iPtr->result, length);
	    iPtr->freeProc(iPtr->result);
	}
	// Cleared before Qor_ResetResult, which could otherwise release the buffer that dsPtr now
	// owns.
	iPtr->freeProc = nullptr;
	iPtr->result = iPtr->resultSpace;
	iPtr->resultSpace[0] = '\0';
	Qor_ResetResult(interp);
	return;
    }
    if (iPtr->result != nullptr && iPtr->result[0] != '\0') {
	Qor_DStringAppend(dsPtr, iPtr->result, -1);
	iPtr->result = iPtr->resultSpace;
	iPtr->resultSpace[0] = '\0';
	Qor_ResetResult(interp);
	return;
    }

    Qor_Obj *objPtr = Qor_GetObjResult(interp);
    int length;
    char *bytes = Qor_GetStringFromObj(objPtr, &length);
    // The shared empty representation is not a heap buffer of this value, so it must not be taken
    // over and later freed.
    if (objPtr->refCount == 1 && bytes != qorEmptyStringRep) {
	// Only the interpreter holds the value: take its buffer.
	dsPtr->string = bytes;
	dsPtr->length = length;
	dsPtr->spaceAvl = length + 1;
	QorFreeIntRep(objPtr);
	// The value becomes a valid empty one, so resetting the result cannot free the bytes dsPtr now
	// holds.
	objPtr->bytes = qorEmptyStringRep;
	objPtr->length = 0;
    } else {
	Qor_DStringAppend(dsPtr, bytes, length);
    }
    Qor_ResetResult(interp);
}

}  // extern "C"

// Empties dsPtr in all cases. Inline text is copied, while a non-empty heap buffer passes to the
// value as it is, spare space included.
Qor_Obj *
QorDStringToObj(Qor_DString *dsPtr)
{
    Qor_Obj *objPtr;
    if (dsPtr->string == dsPtr->staticSpace) {
	objPtr = dsPtr->length == 0 ? Qor_NewObj()
		: Qor_NewStringObj(dsPtr->string, dsPtr->length);
    } else if (dsPtr->length == 0) {
	Qor_Free(dsPtr->string);
	objPtr = Qor_NewObj();
    } else {
	objPtr = Qor_NewObj();
	objPtr->bytes = dsPtr->string;
	objPtr->length = dsPtr->length;
    }
    // Forgets the heap pointer without freeing it, as it now belongs to the value or has been
    // freed above.
    ResetToInline(dsPtr);
    return objPtr;
}

char *
QorDStringAppendObj(Qor_DString *dsPtr, Qor_Obj *objPtr)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    // Passing the length keeps null bytes inside the value from cutting the text short.
    return Qor_DStringAppend(dsPtr, bytes, length);
}

char *
QorDStringAppendDString(Qor_DString *dsPtr, Qor_DString *toAppendPtr)
{
    // Appending a string to itself works, because AppendGrowing finds the source again after the
    // buffer moves.
    return Qor_DStringAppend(dsPtr, toAppendPtr->string, toAppendPtr->length);
}
