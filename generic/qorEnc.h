/*
 * qorEnc.h --
 *
 *	Encodings: the registry (qorEncoding.cc), the conversions
 *	(qorEncodingConvert.cc) and the encoding files (qorEncodingFile.cc).
 */

#ifndef QOR_ENC_H
#define QOR_ENC_H

#include "qorBase.h"

QOR_INTERNAL void	QorInitEncodingSubsystem(void);
QOR_INTERNAL void	QorFinalizeEncodingSubsystem(void);
/* The library directories: the calling thread's copy (borrowed). */
QOR_INTERNAL Qor_Obj *	QorGetLibraryPath(void);
/* Ignored when the value is not a list. */
QOR_INTERNAL void	QorSetLibraryPath(Qor_Obj *path);
QOR_INTERNAL int	Qor_EncodingObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

/*
 * Length of the longest prefix of src that is well-formed UTF-8 in the
 * internal form (no NUL, no overlong, surrogate or 4-byte sequences): such
 * text converts to itself both ways. No character starts after maxStart.
 * *charsPtr gets its characters.
 */
QOR_INTERNAL int	QorUtfIdentityPrefix(const unsigned char *src,
			    int srcLen, int maxStart, int *charsPtr);

#endif /* QOR_ENC_H */
