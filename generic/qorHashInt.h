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

/*
 * Writes the decimal text of value (plain digits, a leading minus), as
 * the integer types' string forms read, to end at end (kQorDecimalRoom
 * bytes before it suffice); returns where it starts.
 */
constexpr int kQorDecimalRoom = 20;
inline constexpr char kQorDigitPairs[] =
	"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
	"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
	"8081828384858687888990919293949596979899";
inline char *QorWriteDecimal(int64_t value, char *end) {
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value)
	    : static_cast<uint64_t>(value);
    char *p = end;
    /* Two digits per division; 32-bit division once the rest fits. */
    while (u > UINT32_MAX) {
	unsigned r = static_cast<unsigned>(u % 100);
	u /= 100;
	p -= 2;
	p[0] = kQorDigitPairs[2 * r];
	p[1] = kQorDigitPairs[2 * r + 1];
    }
    uint32_t w = static_cast<uint32_t>(u);
    while (w >= 100) {
	unsigned r = w % 100;
	w /= 100;
	p -= 2;
	p[0] = kQorDigitPairs[2 * r];
	p[1] = kQorDigitPairs[2 * r + 1];
    }
    if (w >= 10) {
	p -= 2;
	p[0] = kQorDigitPairs[2 * w];
	p[1] = kQorDigitPairs[2 * w + 1];
    } else {
	*--p = static_cast<char>('0' + w);
    }
    if (value < 0) {
	*--p = '-';
    }
    return p;
}

/* How many bytes QorWriteDecimal writes for value. */
inline int QorDecimalLength(int64_t value) {
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value)
	    : static_cast<uint64_t>(value);
    int n = value < 0 ? 2 : 1;
    for (uint64_t limit = 10; u >= limit; limit *= 10) {
	n++;
	if (limit > UINT64_MAX / 10) {
	    break;
	}
    }
    return n;
}

/*
 * A value key as the value-keyed tables (variables, arrays, dicts, value
 * tables) hash and compare it: its text and string hash. A machine
 * integer without a string form gets its digits written here instead, so
 * a lookup with a computed integer key allocates nothing. Not copyable:
 * bytes may point into digits.
 */
class QorObjKey {
public:
    explicit QorObjKey(Qor_Obj *keyObj) : objPtr(keyObj) {
	if (keyObj->bytes != nullptr) {
	    bytes = keyObj->bytes;
	    length = keyObj->length;
	} else {
	    TextWithoutString();
	}
	hash = QorHashString(bytes, (size_t) length);
    }
    QorObjKey(const QorObjKey &) = delete;
    QorObjKey &operator=(const QorObjKey &) = delete;
    Qor_Obj *objPtr;
    const char *bytes;
    int length;
    unsigned int hash;
private:
    QOR_INTERNAL void TextWithoutString();
    char digits[kQorDecimalRoom];
};

/*
 * One lookup in a table whose key type hashes values with QorHashString
 * of their text and compares them by text (the hash is the key's): finds,
 * or with newPtr also creates through the key type's allocEntryProc. A
 * created entry's key value gets its string form.
 */
QOR_INTERNAL Qor_HashEntry *	QorObjKeyLookup(Qor_HashTable *tablePtr,
				    const QorObjKey &key, int *newPtr);

#endif /* QOR_HASHINT_H */
