/*
 * qorEnc.h --
 *
 *	Encodings: the registry (qorEncoding.cc), the conversions
 *	(qorEncodingConvert.cc) and the encoding files (qorEncodingFile.cc).
 */

#ifndef QOR_ENC_H
#define QOR_ENC_H

#include "qorBase.h"

#ifdef __cplusplus
#include <cstdint>

/*
 * For each 8-bit mask, the positions of the bytes it keeps clear, packed
 * (0x80 in the rest, which a byte shuffle turns into zeros), and how many
 * it keeps: squeezing bytes out of a vector with one shuffle per 8 bytes.
 */
struct QorPackTable {
    uint8_t index[256][8];
    uint8_t kept[256];
};

constexpr QorPackTable
QorMakePackTable()
{
    QorPackTable t{};
    for (int m = 0; m < 256; m++) {
	int n = 0;
	for (int b = 0; b < 8; b++) {
	    if (!(m & (1 << b))) {
		t.index[m][n++] = (uint8_t) b;
	    }
	}
	t.kept[m] = (uint8_t) n;
	for (; n < 8; n++) {
	    t.index[m][n] = 0x80;
	}
    }
    return t;
}

inline constexpr QorPackTable qorPackTable = QorMakePackTable();
#endif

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

/*
 * The identity-prefix test fused with input line-end translation on whole
 * 32-byte blocks, from src to dst: CR LF becomes LF (autoMode: also a lone
 * CR becomes LF). Returns the bytes of src taken, never ending inside a
 * character nor right after a CR; their text is at dst[0, *wrotePtr) with
 * *charsPtr characters. dst has room for len + 32 bytes and lies apart
 * from src, or at least 32 bytes before it. Returns 0 when the processor
 * lacks the instructions.
 */
QOR_INTERNAL int	QorUtfIdentityEolBlocks(const char *src, int len,
			    char *dst, bool autoMode, int *wrotePtr,
			    int *charsPtr);

/*
 * The identity-prefix test fused with output LF to CR LF translation on
 * whole 32-byte blocks, from src to dst (apart from src), writing nothing
 * at or past dst + dstLen. Returns the bytes of src taken, never ending
 * inside a character; *wrotePtr gets the bytes written. Returns 0 when the
 * processor lacks the instructions.
 */
QOR_INTERNAL int	QorUtfIdentityLfBlocks(const char *src, int len,
			    char *dst, int dstLen, int *wrotePtr);

#endif /* QOR_ENC_H */
