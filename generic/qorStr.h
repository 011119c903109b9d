/*
 * qorStr.h --
 *
 *	Strings, UTF-8 and dynamic strings: qorUtf.cc, qorUniData.cc,
 *	qorStringObj.cc, qorDString.cc
 */

#ifndef QOR_STR_H
#define QOR_STR_H

#include "qorBase.h"

/* Largest character count of a "string" value's character array. */
#define QOR_STRING_MAXCHARS 2147483637

extern QOR_INTERNAL const Qor_ObjType qorStringType;
extern QOR_INTERNAL const Qor_ObjType qorEndOffsetType;

/*
 * Internal form of "string" (internalRep.twoPtrValue.ptr1). The record for
 * capacity n holds n + 1 characters.
 */
struct String {
    int32_t numChars;		/* -1 when not yet counted */
    int32_t allocated;		/* bytes usable in objPtr->bytes (excluding
				 * the NUL); 0 when not managed here */
    int32_t maxChars;		/* capacity of unicode, 0 when none */
    int32_t hasUnicode;		/* unicode holds the current characters */
    Qor_UniChar unicode[1];	/* NUL-terminated */
};

#define QorStringRepPtr(objPtr) \
    (static_cast<String *>((objPtr)->internalRep.twoPtrValue.ptr1))

/* Decodes one character; ASCII bytes are handled inline. */
inline int QorUtfToUniChar(const char *src, Qor_UniChar *chPtr) {
    if ((unsigned char) *src < 0xC0) {
	*chPtr = (unsigned char) *src;
	return 1;
    }
    return Qor_UtfToUniChar(src, chPtr);
}

QOR_INTERNAL int	QorUtfCasecmp(const char *cs, const char *ct);
QOR_INTERNAL int	QorpUtfNcmp2(const char *cs, const char *ct,
			    unsigned long numBytes);

/*
 * Character data: general category and simple case offsets for
 * U+0000..U+FFFF. A page of 32 entries is picked by the high 11 bits.
 */
enum QorUniCategory : uint8_t {
    QOR_UNI_CN = 0, QOR_UNI_LU, QOR_UNI_LL, QOR_UNI_LT, QOR_UNI_LM,
    QOR_UNI_LO, QOR_UNI_MN, QOR_UNI_MC, QOR_UNI_ME, QOR_UNI_ND, QOR_UNI_NL,
    QOR_UNI_NO, QOR_UNI_PC, QOR_UNI_PD, QOR_UNI_PS, QOR_UNI_PE, QOR_UNI_PI,
    QOR_UNI_PF, QOR_UNI_PO, QOR_UNI_SM, QOR_UNI_SC, QOR_UNI_SK, QOR_UNI_SO,
    QOR_UNI_ZS, QOR_UNI_ZL, QOR_UNI_ZP, QOR_UNI_CC, QOR_UNI_CF, QOR_UNI_CS,
    QOR_UNI_CO, QOR_UNI_NUM_CATEGORIES
};

struct QorUniInfo {
    int32_t upperDelta;		/* added to the code for the mapping */
    int32_t lowerDelta;
    int32_t titleDelta;
    uint8_t category;		/* QorUniCategory */
};

#define QOR_UNI_PAGE_BITS 5
extern QOR_INTERNAL const uint16_t qorUniPageMap[0x10000 >> QOR_UNI_PAGE_BITS];
extern QOR_INTERNAL const uint16_t qorUniGroupMap[];
extern QOR_INTERNAL const QorUniInfo qorUniGroups[];

inline const QorUniInfo &QorUniCharInfo(int ch) {
    unsigned c = (unsigned) ch & 0xFFFF;
    return qorUniGroups[qorUniGroupMap[
	    ((unsigned) qorUniPageMap[c >> QOR_UNI_PAGE_BITS]
		    << QOR_UNI_PAGE_BITS)
	    | (c & ((1u << QOR_UNI_PAGE_BITS) - 1))]];
}

/*
 * Position syntax of commands: integer, end?[+-]integer?,
 * integer[+-]integer.
 */
QOR_INTERNAL int	QorGetIntForIndex(Qor_Interp *interp, Qor_Obj *objPtr,
			    int endValue, int *indexPtr);
QOR_INTERNAL int	QorCheckBadOctal(Qor_Interp *interp, const char *value);

/* Hands a heap buffer to the value without copying; leaves dsPtr empty. */
QOR_INTERNAL Qor_Obj *	QorDStringToObj(Qor_DString *dsPtr);
QOR_INTERNAL char *	QorDStringAppendObj(Qor_DString *dsPtr, Qor_Obj *objPtr);
QOR_INTERNAL char *	QorDStringAppendDString(Qor_DString *dsPtr,
			    Qor_DString *toAppendPtr);

#endif /* QOR_STR_H */
