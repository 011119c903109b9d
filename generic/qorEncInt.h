/*
 * qorEncInt.h --
 *
 *	Records shared by the three parts of the encoding module: the
 *	registry (qorEncoding.cc), the conversions (qorEncodingConvert.cc) and
 *	the loading of encoding files (qorEncodingFile.cc). Nothing outside
 *	the module includes it.
 */

#ifndef QOR_ENC_INT_H
#define QOR_ENC_INT_H

#include "qorInterp.h"

#include <cstdint>
#include <set>
#include <string>

namespace qorenc {

typedef int (LengthProc)(const char *src);

struct Encoding {
    char *name;
    Qor_EncodingConvertProc *toUtfProc;
    Qor_EncodingConvertProc *fromUtfProc;
    Qor_EncodingFreeProc *freeProc;
    int nullSize;
    ClientData clientData;
    LengthProc *lengthProc;
    int refCount;
    Qor_HashEntry *tableEntry;	/* null once replaced or finalised */
};

inline Encoding *AsEnc(Qor_Encoding e) { return reinterpret_cast<Encoding *>(e); }
inline Qor_Encoding AsHandle(Encoding *e) { return reinterpret_cast<Qor_Encoding>(e); }

/* Every absent page of a table points here, so tables stay small. */
extern const uint16_t emptyPage[256];

struct TableEncodingData {
    int fallback;
    char prefixBytes[256];
    const uint16_t *toUnicode[256];
    const uint16_t *fromUnicode[256];
    /*
     * Set once the pages are final: bytes 0x01-0x7F decode to themselves
     * (asciiIn) and characters 0x01-0x7F encode to the same single byte
     * (asciiOut), so runs of ASCII are copied without lookups.
     */
    bool asciiIn;
    bool asciiOut;
};

#define ESC_SEQ_MAX 15
#define ESC_NAME_MAX 31

struct EscapeSubTable {
    unsigned sequenceLen;
    char sequence[ESC_SEQ_MAX + 1];
    char name[ESC_NAME_MAX * QOR_UTF_MAX + 1];
    Encoding *encoding;		/* a table encoding, one reference */
};

struct EscapeEncodingData {
    int initLen;
    char init[ESC_SEQ_MAX + 1];
    int finalLen;
    char final[ESC_SEQ_MAX + 1];
    char prefixBytes[256];
    int numSubTables;
    EscapeSubTable subTables[1];	/* numSubTables, in file order */
};

/*
 * The internal form, decoded leniently and bounded by the end of the
 * input.
 */

/* Bytes announced by a lead byte, for completeness tests. */
inline int AnnouncedLength(unsigned char b) {
    return (b >= 0xC0 && b < 0xE0) ? 2 : (b >= 0xE0 && b < 0xF0) ? 3 : 1;
}

inline bool CharComplete(const unsigned char *p, const unsigned char *end) {
    return AnnouncedLength(*p) <= end - p;
}

/* Decodes one character; a byte that starts no valid sequence is itself. */
inline int Decode(const unsigned char *p, const unsigned char *end, unsigned *chPtr) {
    unsigned b = p[0];
    if (b < 0xC0) {
	*chPtr = b;
	return 1;
    }
    if (b < 0xE0) {
	if (end - p >= 2 && (p[1] & 0xC0) == 0x80) {
	    *chPtr = ((b & 0x1F) << 6) | (p[1] & 0x3F);
	    return 2;
	}
    } else if (b < 0xF0) {
	if (end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
	    *chPtr = ((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
	    return 3;
	}
    }
    *chPtr = b;
    return 1;
}

/* Internal form of a character: NUL is C0 80. */
inline int Encode(unsigned ch, char *dst) {
    if (ch - 1 < 0x7F) {
	dst[0] = (char) ch;
	return 1;
    }
    if (ch < 0x800) {
	dst[0] = (char) (0xC0 | (ch >> 6));
	dst[1] = (char) (0x80 | (ch & 0x3F));
	return 2;
    }
    dst[0] = (char) (0xE0 | (ch >> 12));
    dst[1] = (char) (0x80 | ((ch >> 6) & 0x3F));
    dst[2] = (char) (0x80 | (ch & 0x3F));
    return 3;
}

/* ---- Registry (qorEncoding.cc) ---- */

void EnsureInitialized();
/* False from the start of finalisation on. */
bool SubsystemLive();
bool IsTableEncoding(const Encoding *e);
/* Registers a new record under its name; it holds one reference. */
Encoding *CreateRecord(const Qor_EncodingType *typePtr);
/* The system encoding with one more reference. */
Encoding *SystemEncodingRef();

/* ---- Conversions (qorEncodingConvert.cc) ---- */

extern Qor_EncodingConvertProc BinaryProc, UtfExtToIntProc, UtfIntToExtProc,
	UnicodeToUtfProc, UtfToUnicodeProc, Iso88591ToUtfProc,
	Iso88591FromUtfProc, TableToUtfProc, TableFromUtfProc,
	EscapeToUtfProc, EscapeFromUtfProc;
void FreeTableData(ClientData clientData);
void FreeEscapeData(ClientData clientData);
/* Sets asciiIn and asciiOut from the finished pages. */
void NoteAsciiRuns(TableEncodingData *t);
/* The client data of the built-in iso8859-1 (made on first call). */
TableEncodingData *Latin1Data();
int LengthOneByte(const char *src);
int LengthTwoByte(const char *src);

/* ---- Encoding files and directories (qorEncodingFile.cc) ---- */

/* Null (with the error in interp, if any) when it cannot be loaded. */
Encoding *LoadEncodingFile(Qor_Interp *interp, const char *name);
/* Adds the name of every encoding file on the search path. */
void AddFileEncodingNames(std::set<std::string> &names);
/* Forgets the file map and the path values (finalisation). */
void ResetEncodingFiles();

}  // namespace qorenc

#endif /* QOR_ENC_INT_H */
