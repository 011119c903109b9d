/*
 * qorBinary.h --
 *
 *	The byte-array value type, shared by the string and encoding modules
 *	and the format engine. The binary command itself stays in qorBinary.cc.
 */

#ifndef QOR_BINARY_H
#define QOR_BINARY_H

#include "qorInterp.h"

extern QOR_INTERNAL const Qor_ObjType qorByteArrayType;

/* Internal form (internalRep.otherValuePtr); the bytes follow the header. */
struct ByteArray {
    int32_t used;
    int32_t allocated;
    unsigned char bytes[1];
};

#define QorByteArrayRepPtr(objPtr) \
    (static_cast<ByteArray *>((objPtr)->internalRep.otherValuePtr))

/* A byte array whose string form is not built: its bytes are the truth. */
inline bool QorIsPureByteArray(const Qor_Obj *objPtr) {
    return objPtr->typePtr == &qorByteArrayType && objPtr->bytes == nullptr;
}

/* Appends to an unshared value, converting it to a byte array first. */
QOR_INTERNAL void	QorAppendBytesToByteArray(Qor_Obj *objPtr,
			    const unsigned char *bytes, int length);

#endif /* QOR_BINARY_H */
