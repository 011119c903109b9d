/*
 * qorEnc.h --
 *
 *	Encodings: the registry (qorEncoding.cc), the conversions
 *	(qorEncodingConvert.cc) and the encoding files (qorEncodingFile.cc).
 */

#ifndef QOR_ENC_H
#define QOR_ENC_H

#include "qorBase.h"

#include <cstdint>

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
 * Input line ends squeezed out with a byte shuffle: for each 8-bit mask of
 * bytes to drop, the positions of the bytes kept, packed (0x80 shuffles in
 * a zero), and how many there are.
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

/*
 * The identity-prefix test fused with input line-end translation, in place,
 * on whole 32-byte blocks: CR LF becomes LF (autoMode: also a lone CR
 * becomes LF, and *crPtr carries whether the last byte taken was a CR, in
 * and out). Returns the bytes of buf taken, never ending inside a
 * character nor (without autoMode) right after a CR; their translation is
 * packed at buf[0, *wrotePtr) with *charsPtr characters, and buf from the
 * returned offset on still holds the original bytes. Returns 0 when the
 * processor lacks the instructions.
 */
QOR_INTERNAL int	QorUtfIdentityEolBlocks(char *buf, int len, bool autoMode,
			    bool *crPtr, int *wrotePtr, int *charsPtr);

#endif /* QOR_ENC_H */
