/*
 * qor.h --
 *
 *	The public C interface of the Qor library: value records, memory,
 *	hash tables, strings and the interpreter entry points. Plain C: it
 *	compiles as C11 and as C++. Internal records live in qorInt.h.
 *
 *	Each module keeps its declarations in its own section below; a
 *	section is headed by a banner naming the module files it serves.
 */

#ifndef QOR_H
#define QOR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#   define QOR_API __attribute__((visibility("default")))
#   define QOR_NORETURN __attribute__((noreturn))
#   define QOR_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#   define QOR_API
#   define QOR_NORETURN
#   define QOR_FORMAT(fmt, first)
#endif

#define QOR_VERSION		"8.6"
#define QOR_PATCH_LEVEL		"8.6.1"
#define QOR_MAJOR_VERSION	8
#define QOR_MINOR_VERSION	6
#define QOR_RELEASE_SERIAL	1

/* Completion codes. Other values are legal custom codes. */
#define QOR_OK		0
#define QOR_ERROR	1
#define QOR_RETURN	2
#define QOR_BREAK	3
#define QOR_CONTINUE	4

typedef void *ClientData;
typedef int64_t Qor_WideInt;
typedef uint64_t Qor_WideUInt;
typedef unsigned short Qor_UniChar;

typedef struct Qor_Interp Qor_Interp;
typedef struct Qor_Command_ *Qor_Command;
typedef struct Qor_Obj Qor_Obj;

typedef void (Qor_FreeProc)(void *blockPtr);
typedef void (Qor_PanicProc)(const char *format, ...);

/*
 * ========================================================================
 * Memory: qorThreadAlloc.cc, qorPreserve.cc
 * ========================================================================
 */

/* Passed as a free procedure: the block is released with Qor_Free. */
#define QOR_DYNAMIC	((Qor_FreeProc *) 3)

QOR_API void *		Qor_Alloc(unsigned int size);
QOR_API void *		Qor_Realloc(void *ptr, unsigned int size);
QOR_API void		Qor_Free(void *ptr);
QOR_API void *		Qor_AttemptAlloc(unsigned int size);
QOR_API void *		Qor_AttemptRealloc(void *ptr, unsigned int size);
QOR_API void *		Qor_DbCkalloc(unsigned int size, const char *file, int line);
QOR_API void *		Qor_DbCkrealloc(void *ptr, unsigned int size,
			    const char *file, int line);
QOR_API void		Qor_DbCkfree(void *ptr, const char *file, int line);
QOR_API void *		Qor_AttemptDbCkalloc(unsigned int size,
			    const char *file, int line);
QOR_API void *		Qor_AttemptDbCkrealloc(void *ptr, unsigned int size,
			    const char *file, int line);
QOR_API void		Qor_InitMemory(Qor_Interp *interp);
QOR_API int		Qor_DumpActiveMemory(const char *fileName);
QOR_API void		Qor_ValidateAllMemory(const char *file, int line);

QOR_API void		Qor_Preserve(ClientData clientData);
QOR_API void		Qor_Release(ClientData clientData);
QOR_API void		Qor_EventuallyFree(ClientData clientData,
			    Qor_FreeProc *freeProc);

#define ckalloc(n)	Qor_Alloc(n)
#define ckrealloc(p, n)	Qor_Realloc((p), (n))
#define ckfree(p)	Qor_Free((void *) (p))

/*
 * ========================================================================
 * Panics: qorPanic.cc
 * ========================================================================
 */

QOR_API QOR_NORETURN void Qor_Panic(const char *format, ...) QOR_FORMAT(1, 2);
QOR_API QOR_NORETURN void Qor_PanicVA(const char *format, va_list args);
QOR_API void		Qor_SetPanicProc(Qor_PanicProc *panicProc);

/*
 * ========================================================================
 * Value records and types: qorObj.cc
 * ========================================================================
 */

typedef void (Qor_FreeInternalRepProc)(Qor_Obj *objPtr);
typedef void (Qor_DupInternalRepProc)(Qor_Obj *srcPtr, Qor_Obj *dupPtr);
typedef void (Qor_UpdateStringProc)(Qor_Obj *objPtr);
typedef int (Qor_SetFromAnyProc)(Qor_Interp *interp, Qor_Obj *objPtr);

typedef struct Qor_ObjType {
    const char *name;
    Qor_FreeInternalRepProc *freeIntRepProc;
    Qor_DupInternalRepProc *dupIntRepProc;
    Qor_UpdateStringProc *updateStringProc;
    Qor_SetFromAnyProc *setFromAnyProc;
} Qor_ObjType;

struct Qor_Obj {
    int32_t refCount;
    char *bytes;
    int32_t length;
    const Qor_ObjType *typePtr;
    union {
	int32_t longValue;
	double doubleValue;
	Qor_WideInt wideValue;
	void *otherValuePtr;
	struct {
	    void *ptr1;
	    void *ptr2;
	} twoPtrValue;
	struct {
	    void *ptr;
	    uint32_t value;
	} ptrAndLongRep;
    } internalRep;
};

QOR_API void		Qor_IncrRefCount(Qor_Obj *objPtr);
QOR_API void		Qor_DecrRefCount(Qor_Obj *objPtr);
QOR_API int		Qor_IsShared(Qor_Obj *objPtr);
QOR_API void		Qor_DbIncrRefCount(Qor_Obj *objPtr, const char *file, int line);
QOR_API void		Qor_DbDecrRefCount(Qor_Obj *objPtr, const char *file, int line);
QOR_API int		Qor_DbIsShared(Qor_Obj *objPtr, const char *file, int line);
QOR_API void		QorFreeObj(Qor_Obj *objPtr);

QOR_API Qor_Obj *	Qor_NewObj(void);
QOR_API Qor_Obj *	Qor_DbNewObj(const char *file, int line);
QOR_API Qor_Obj *	Qor_DuplicateObj(Qor_Obj *objPtr);
QOR_API char *		Qor_GetString(Qor_Obj *objPtr);
QOR_API char *		Qor_GetStringFromObj(Qor_Obj *objPtr, int *lengthPtr);
QOR_API void		Qor_InvalidateStringRep(Qor_Obj *objPtr);

QOR_API void		Qor_RegisterObjType(const Qor_ObjType *typePtr);
QOR_API const Qor_ObjType *Qor_GetObjType(const char *typeName);
QOR_API int		Qor_AppendAllObjTypes(Qor_Interp *interp, Qor_Obj *objPtr);
QOR_API int		Qor_ConvertToType(Qor_Interp *interp, Qor_Obj *objPtr,
			    const Qor_ObjType *typePtr);

/* "long" in this interface is the 32-bit "int" form of a value. */
QOR_API Qor_Obj *	Qor_NewBooleanObj(int boolValue);
QOR_API Qor_Obj *	Qor_DbNewBooleanObj(int boolValue, const char *file, int line);
QOR_API void		Qor_SetBooleanObj(Qor_Obj *objPtr, int boolValue);
QOR_API int		Qor_GetBooleanFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int *boolPtr);
QOR_API Qor_Obj *	Qor_NewIntObj(int intValue);
QOR_API void		Qor_SetIntObj(Qor_Obj *objPtr, int intValue);
QOR_API int		Qor_GetIntFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int *intPtr);
QOR_API Qor_Obj *	Qor_NewLongObj(long longValue);
QOR_API Qor_Obj *	Qor_DbNewLongObj(long longValue, const char *file, int line);
QOR_API void		Qor_SetLongObj(Qor_Obj *objPtr, long longValue);
QOR_API int		Qor_GetLongFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    long *longPtr);
QOR_API Qor_Obj *	Qor_NewWideIntObj(Qor_WideInt wideValue);
QOR_API void		Qor_SetWideIntObj(Qor_Obj *objPtr, Qor_WideInt wideValue);
QOR_API int		Qor_GetWideIntFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    Qor_WideInt *widePtr);
QOR_API Qor_Obj *	Qor_NewDoubleObj(double doubleValue);
QOR_API Qor_Obj *	Qor_DbNewDoubleObj(double doubleValue, const char *file, int line);
QOR_API void		Qor_SetDoubleObj(Qor_Obj *objPtr, double doubleValue);
QOR_API int		Qor_GetDoubleFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    double *doublePtr);
/* The big-integer operations are declared in qorTomMath.h. */

QOR_API Qor_Command	Qor_GetCommandFromObj(Qor_Interp *interp, Qor_Obj *objPtr);

/* Inline reference counting; the functions above stay exported. */
static inline void QorInlineIncrRefCount(Qor_Obj *objPtr) {
    ++objPtr->refCount;
}
static inline void QorInlineDecrRefCount(Qor_Obj *objPtr) {
    if (objPtr->refCount-- <= 1) {
	QorFreeObj(objPtr);
    }
}
#ifndef QOR_NO_INLINE_REFCOUNT
#   define Qor_IncrRefCount(objPtr)	QorInlineIncrRefCount(objPtr)
#   define Qor_DecrRefCount(objPtr)	QorInlineDecrRefCount(objPtr)
#   define Qor_IsShared(objPtr)		((objPtr)->refCount > 1)
#endif

/*
 * ========================================================================
 * String values: qorStringObj.cc
 * ========================================================================
 */

QOR_API Qor_Obj *	Qor_NewStringObj(const char *bytes, int length);
QOR_API Qor_Obj *	Qor_DbNewStringObj(const char *bytes, int length,
			    const char *file, int line);
QOR_API void		Qor_SetStringObj(Qor_Obj *objPtr, const char *bytes,
			    int length);
QOR_API void		Qor_AppendToObj(Qor_Obj *objPtr, const char *bytes,
			    int length);
QOR_API void		Qor_AppendLimitedToObj(Qor_Obj *objPtr, const char *bytes,
			    int length, int limit, const char *ellipsis);
QOR_API void		Qor_AppendObjToObj(Qor_Obj *objPtr, Qor_Obj *appendObjPtr);
QOR_API void		Qor_AppendStringsToObj(Qor_Obj *objPtr, ...);
QOR_API void		Qor_AppendStringsToObjVA(Qor_Obj *objPtr, va_list argList);
QOR_API Qor_Obj *	Qor_ObjPrintf(const char *format, ...) QOR_FORMAT(1, 2);
QOR_API void		Qor_AppendPrintfToObj(Qor_Obj *objPtr,
			    const char *format, ...) QOR_FORMAT(2, 3);

/*
 * ========================================================================
 * Interpreters and results: qorBasic.cc, qorResult.cc
 * ========================================================================
 */

/* The public view of an interpreter: the first words of its record. */
struct Qor_Interp {
    char *resultDontUse;
    Qor_FreeProc *freeProcDontUse;
    int errorLineDontUse;
    const void *stubTable;
};

QOR_API Qor_Interp *	Qor_CreateInterp(void);
QOR_API void		Qor_DeleteInterp(Qor_Interp *interp);
QOR_API int		Qor_InterpDeleted(Qor_Interp *interp);

QOR_API void		Qor_SetObjResult(Qor_Interp *interp, Qor_Obj *resultObjPtr);
QOR_API Qor_Obj *	Qor_GetObjResult(Qor_Interp *interp);
QOR_API void		Qor_ResetResult(Qor_Interp *interp);
QOR_API const char *	Qor_GetStringResult(Qor_Interp *interp);
QOR_API void		Qor_SetObjErrorCode(Qor_Interp *interp, Qor_Obj *errorObjPtr);
QOR_API void		Qor_SetErrorCode(Qor_Interp *interp, ...);
QOR_API void		Qor_SetErrorCodeVA(Qor_Interp *interp, va_list argList);

/*
 * ========================================================================
 * Hash tables: qorHash.cc
 * ========================================================================
 */

typedef struct Qor_HashKeyType Qor_HashKeyType;
typedef struct Qor_HashTable Qor_HashTable;
typedef struct Qor_HashEntry Qor_HashEntry;

typedef unsigned int (Qor_HashKeyProc)(Qor_HashTable *tablePtr, void *keyPtr);
typedef int (Qor_CompareHashKeysProc)(void *keyPtr, Qor_HashEntry *hPtr);
typedef Qor_HashEntry *(Qor_AllocHashEntryProc)(Qor_HashTable *tablePtr,
	void *keyPtr);
typedef void (Qor_FreeHashEntryProc)(Qor_HashEntry *hPtr);

#define QOR_HASH_KEY_TYPE_VERSION	1
#define QOR_HASH_KEY_RANDOMIZE_HASH	0x1
#define QOR_HASH_KEY_SYSTEM_HASH	0x2

struct Qor_HashKeyType {
    int version;
    int flags;
    Qor_HashKeyProc *hashKeyProc;
    Qor_CompareHashKeysProc *compareKeysProc;
    Qor_AllocHashEntryProc *allocEntryProc;
    Qor_FreeHashEntryProc *freeEntryProc;
};

struct Qor_HashEntry {
    Qor_HashEntry *nextPtr;
    Qor_HashTable *tablePtr;
    unsigned int hash;
    ClientData clientData;
    union {
	char *oneWordValue;
	Qor_Obj *objPtr;
	int words[1];
	char string[1];
    } key;
};

#define QOR_SMALL_HASH_TABLE 4

struct Qor_HashTable {
    Qor_HashEntry **buckets;
    Qor_HashEntry *staticBuckets[QOR_SMALL_HASH_TABLE];
    int numBuckets;
    int numEntries;
    int rebuildSize;
    int downShift;
    int mask;
    int keyType;
    Qor_HashEntry *(*findProc)(Qor_HashTable *tablePtr, const char *key);
    Qor_HashEntry *(*createProc)(Qor_HashTable *tablePtr, const char *key,
	    int *newPtr);
    const Qor_HashKeyType *keyTypePtr;
};

typedef struct Qor_HashSearch {
    Qor_HashTable *tablePtr;
    int nextIndex;
    Qor_HashEntry *nextEntryPtr;
} Qor_HashSearch;

#define QOR_STRING_KEYS		0
#define QOR_ONE_WORD_KEYS	1
#define QOR_CUSTOM_TYPE_KEYS	(-2)
#define QOR_CUSTOM_PTR_KEYS	(-1)

#define Qor_GetHashValue(h)	((h)->clientData)
#define Qor_SetHashValue(h, value) ((h)->clientData = (ClientData) (value))
#define Qor_GetHashKey(tablePtr, h) \
	((void *) (((tablePtr)->keyType == QOR_ONE_WORD_KEYS || \
		    (tablePtr)->keyType == QOR_CUSTOM_PTR_KEYS) \
		   ? (h)->key.oneWordValue : (h)->key.string))

QOR_API void		Qor_InitHashTable(Qor_HashTable *tablePtr, int keyType);
QOR_API void		Qor_InitCustomHashTable(Qor_HashTable *tablePtr,
			    int keyType, const Qor_HashKeyType *typePtr);
QOR_API void		Qor_InitObjHashTable(Qor_HashTable *tablePtr);
QOR_API Qor_HashEntry *	Qor_FindHashEntry(Qor_HashTable *tablePtr, const void *key);
QOR_API Qor_HashEntry *	Qor_CreateHashEntry(Qor_HashTable *tablePtr,
			    const void *key, int *newPtr);
QOR_API void		Qor_DeleteHashEntry(Qor_HashEntry *entryPtr);
QOR_API void		Qor_DeleteHashTable(Qor_HashTable *tablePtr);
QOR_API Qor_HashEntry *	Qor_FirstHashEntry(Qor_HashTable *tablePtr,
			    Qor_HashSearch *searchPtr);
QOR_API Qor_HashEntry *	Qor_NextHashEntry(Qor_HashSearch *searchPtr);
QOR_API char *		Qor_HashStats(Qor_HashTable *tablePtr);

/*
 * ========================================================================
 * Dynamic strings: qorUtil.cc
 * ========================================================================
 */

#define QOR_DSTRING_STATIC_SIZE 200

typedef struct Qor_DString {
    char *string;
    int length;
    int spaceAvl;
    char staticSpace[QOR_DSTRING_STATIC_SIZE];
} Qor_DString;

#define Qor_DStringLength(dsPtr) ((dsPtr)->length)
#define Qor_DStringValue(dsPtr) ((dsPtr)->string)

QOR_API void		Qor_DStringInit(Qor_DString *dsPtr);
QOR_API char *		Qor_DStringAppend(Qor_DString *dsPtr, const char *bytes,
			    int length);
QOR_API void		Qor_DStringSetLength(Qor_DString *dsPtr, int length);
QOR_API void		Qor_DStringFree(Qor_DString *dsPtr);

/*
 * ========================================================================
 * Memory statistics: qorThreadAlloc.cc
 * ========================================================================
 */

QOR_API void		Qor_GetMemoryInfo(Qor_DString *dsPtr);

#ifdef __cplusplus
}
#endif

#endif /* QOR_H */
