/*
 * qorEnc.h --
 *
 *	Encodings: qorEncoding.cc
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

#endif /* QOR_ENC_H */
