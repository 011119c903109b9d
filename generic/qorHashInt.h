/*
 * qorHashInt.h --
 *
 *	Hash tables: qorHash.cc
 */

#ifndef QOR_HASHINT_H
#define QOR_HASHINT_H

#include "qorBase.h"

extern QOR_INTERNAL const Qor_HashKeyType qorStringHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorOneWordHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorArrayHashKeyType;
extern QOR_INTERNAL const Qor_HashKeyType qorObjHashKeyType;

/* The string hash of the tables: h = h * 9 + byte over length bytes. */
inline unsigned int QorHashString(const char *bytes, size_t length) {
    unsigned int h = 0;
    for (size_t i = 0; i < length; i++) {
	h += (h << 3) + (unsigned char) bytes[i];
    }
    return h;
}

#endif /* QOR_HASHINT_H */
