/*
 * qorTomMath.h --
 *
 *	Public big-integer interface of the Qor library. Separate from qor.h
 *	so that embedders who never touch big integers need not have the
 *	libtommath headers.
 */

#ifndef QOR_TOMMATH_H
#define QOR_TOMMATH_H

#include "qor.h"
#include <tommath.h>

#ifdef __cplusplus
extern "C" {
#endif

QOR_API Qor_Obj *	Qor_NewBignumObj(mp_int *bignumValue);
QOR_API void		Qor_SetBignumObj(Qor_Obj *objPtr, mp_int *bignumValue);
QOR_API int		Qor_GetBignumFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    mp_int *bignumValue);
QOR_API int		Qor_TakeBignumFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    mp_int *bignumValue);

/*
 * ========================================================================
 * Doubles to big integers: qorStrToD.cc
 * ========================================================================
 */

/* Initialises big to the double truncated toward zero; fails for Inf, NaN. */
QOR_API int		Qor_InitBignumFromDouble(Qor_Interp *interp,
			    double value, mp_int *big);

#ifdef __cplusplus
}
#endif

#endif /* QOR_TOMMATH_H */
