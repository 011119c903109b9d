/*
 * qorNum.h --
 *
 *	Number parsing and formatting: qorStrToD.cc
 */

#ifndef QOR_NUM_H
#define QOR_NUM_H

#include "qorBase.h"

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
/* Decimal text of a big integer: a bound on its bytes (sign and NUL
 * included), and the writer, which returns the length without the NUL. */
QOR_INTERNAL size_t	QorBignumDecimalSize(const mp_int *bignum);
QOR_INTERNAL size_t	QorBignumToDecimal(const mp_int *bignum, char *buf);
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
/*
 * Writes the canonical string form of a double (precision 0: shortest
 * digits that read back; 1..17: that many significant digits) to dst, which
 * holds QOR_DOUBLE_SPACE bytes. Returns the length without the NUL.
 */
QOR_INTERNAL int	QorFormatDouble(double value, int precision, char *dst);

#endif /* QOR_NUM_H */
