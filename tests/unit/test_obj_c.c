/*
 * test_obj_c.c --
 *
 *	A host program's view of values through the public C header only:
 *	each check returns 0 on success or the number of the failed step.
 */

#include "qor.h"

#include <string.h>

static int
HasString(Qor_Obj *objPtr, const char *expected)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return length == (int) strlen(expected) && memcmp(bytes, expected, (size_t) length) == 0;
}

int
QorCTestBasicValues(void)
{
    Qor_Interp *interp = Qor_CreateInterp();
    int step = 0;
    int failed = 0;

    /* Hexadecimal integer text. */
    Qor_Obj *hexPtr = Qor_NewStringObj("0x1F", -1);
    Qor_IncrRefCount(hexPtr);
    int i = 0;
    step++;
    if (Qor_GetIntFromObj(interp, hexPtr, &i) != QOR_OK || i != 31) {
	failed = failed ? failed : step;
    }
    Qor_DecrRefCount(hexPtr);

    /* Exponent notation is a double. */
    Qor_Obj *expPtr = Qor_NewStringObj("1e3", -1);
    Qor_IncrRefCount(expPtr);
    double d = 0.0;
    step++;
    if (Qor_GetDoubleFromObj(interp, expPtr, &d) != QOR_OK || d != 1000.0) {
	failed = failed ? failed : step;
    }
    step++;
    if (Qor_GetIntFromObj(interp, expPtr, &i) != QOR_ERROR) {
	failed = failed ? failed : step;
    }
    Qor_DecrRefCount(expPtr);

    /* A 40-digit integer survives a trip through its internal form. */
    const char *big = "1234567890123456789012345678901234567890";
    Qor_Obj *bigPtr = Qor_NewStringObj(big, -1);
    Qor_IncrRefCount(bigPtr);
    Qor_WideInt w = 0;
    step++;
    if (Qor_GetWideIntFromObj(interp, bigPtr, &w) != QOR_ERROR) {
	failed = failed ? failed : step;
    }
    step++;
    if (bigPtr->typePtr == NULL || strcmp(bigPtr->typePtr->name, "bignum") != 0) {
	failed = failed ? failed : step;
    }
    Qor_InvalidateStringRep(bigPtr);
    step++;
    if (!HasString(bigPtr, big)) {
	failed = failed ? failed : step;
    }
    Qor_DecrRefCount(bigPtr);

    /* Boolean words. */
    Qor_Obj *yesPtr = Qor_NewStringObj("yes", -1);
    Qor_IncrRefCount(yesPtr);
    int b = 0;
    step++;
    if (Qor_GetBooleanFromObj(interp, yesPtr, &b) != QOR_OK || b != 1
	    || !HasString(yesPtr, "yes")) {
	failed = failed ? failed : step;
    }
    Qor_DecrRefCount(yesPtr);

    /* Numbers made by the program regenerate their text. */
    Qor_Obj *numPtr = Qor_NewWideIntObj(-5000000000LL);
    Qor_IncrRefCount(numPtr);
    step++;
    if (!HasString(numPtr, "-5000000000")) {
	failed = failed ? failed : step;
    }
    Qor_DecrRefCount(numPtr);

    /* The registry works from a host program without any start-up call. */
    step++;
    if (Qor_GetObjType("int") == NULL || Qor_GetObjType("no such type") != NULL) {
	failed = failed ? failed : step;
    }

    Qor_DeleteInterp(interp);
    return failed;
}
