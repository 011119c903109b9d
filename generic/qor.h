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
/* Exports the symbol even when the library is built with hidden visibility by default. A public
   function declared without QOR_API would then be missing for programs that link to it. */
#   define QOR_API __attribute__((visibility("default")))
/* Lets the compiler drop the code after such a call. A function marked this way must not return,
   since control would run into whatever happens to follow the call. */
#   define QOR_NORETURN __attribute__((noreturn))
/* Both arguments are parameter positions counted from 1. Qor_AppendPrintfToObj takes its value
   first, so it uses QOR_FORMAT(2, 3): the format in position 2, the first checked argument in
   position 3. */
#   define QOR_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#   define QOR_API
#   define QOR_NORETURN
/* Expands to nothing here, so other compilers accept the same prototypes but do not check
   arguments against the format. */
#   define QOR_FORMAT(fmt, first)
#endif

/* The release is spelled as text and as numbers, and nothing ties the two together: "8.6.1" has to
   agree with major 8, minor 6 and serial 1. Change these lines together. */
#define QOR_VERSION		"8.6"
#define QOR_PATCH_LEVEL		"8.6.1"
#define QOR_MAJOR_VERSION	8
#define QOR_MINOR_VERSION	6
#define QOR_RELEASE_SERIAL	1

/* Completion codes. Other values are legal custom codes. */
#define QOR_OK		0
/* Because custom codes are legal, a switch over completion codes needs a default branch, and a
   test for plain success compares with QOR_OK instead of ruling out QOR_ERROR. */
#define QOR_ERROR	1
#define QOR_RETURN	2
#define QOR_BREAK	3
#define QOR_CONTINUE	4

/* An untyped word that travels with a callback. The compiler cannot check it, so the procedure
   must cast it back to the type that was registered with it. */
typedef void *ClientData;
/* Has 64 bits whatever the width of the host's long, so wide values and file offsets keep their
   range on 32-bit hosts too. */
typedef int64_t Qor_WideInt;
typedef uint64_t Qor_WideUInt;
/* Holds one 16-bit unit. A code point above 0xFFFF does not fit: 0x1F600 stored here would be cut
   down to 0xF600. */
typedef unsigned short Qor_UniChar;

/* Declared ahead of its definition so that the prototypes from here on can use pointers to it. Its
   public fields are given further down. */
typedef struct Qor_Interp Qor_Interp;
/* A pointer to a record that this header leaves incomplete. Callers can keep, compare and pass it,
   but cannot look inside or allocate one. */
typedef struct Qor_Command_ *Qor_Command;
typedef struct Qor_Obj Qor_Obj;

typedef void (Qor_FreeProc)(void *blockPtr);
/* The hook receives the format and its arguments separately, so it has to do the formatting
   itself, for instance with vfprintf. */
typedef void (Qor_PanicProc)(const char *format, ...);

/*
 * ========================================================================
 * Memory: qorThreadAlloc.cc, qorPreserve.cc
 * ========================================================================
 */

/* Passed as a free procedure: the block is released with Qor_Free. */
#define QOR_DYNAMIC	((Qor_FreeProc *) 3)

/* Sizes are unsigned int. A larger size_t must be ruled out before the call, because the
   conversion drops the high bits: 4294967312 bytes, which is 2^32 + 16, would become a request for
   16. */
QOR_API void *		Qor_Alloc(unsigned int size);
QOR_API void *		Qor_Realloc(void *ptr, unsigned int size);
QOR_API void		Qor_Free(void *ptr);
QOR_API void *		Qor_AttemptAlloc(unsigned int size);
QOR_API void *		Qor_AttemptRealloc(void *ptr, unsigned int size);
/* The Db forms take the source position from the caller. __FILE__ and __LINE__ must be written at
   the call site, because inside a wrapper function they would name the wrapper. */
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

/* Takes nothing but the pointer, so the address itself identifies the block. The matching
   Qor_Release must be given the same address, not one inside the block. */
QOR_API void		Qor_Preserve(ClientData clientData);
QOR_API void		Qor_Release(ClientData clientData);
/* The procedure gets just the block, so whatever else it has to clean up must be reachable from
   there. QOR_DYNAMIC is a marker and no callable address, so it has to be recognised by
   comparison. */
QOR_API void		Qor_EventuallyFree(ClientData clientData,
			    Qor_FreeProc *freeProc);

/* The short names lead to the plain allocator and not to the Db forms, so no source position is
   passed. Blocks from ckalloc and Qor_Alloc are of one kind and can be released under either name. */
#define ckalloc(n)	Qor_Alloc(n)
#define ckrealloc(p, n)	Qor_Realloc((p), (n))
/* The cast drops const, so a block held through a const char * can be freed without a cast at the
   call. */
#define ckfree(p)	Qor_Free((void *) (p))

/*
 * ========================================================================
 * Panics: qorPanic.cc
 * ========================================================================
 */

QOR_API QOR_NORETURN void Qor_Panic(const char *format, ...) QOR_FORMAT(1, 2);
/* Counterpart of Qor_Panic for functions that are variadic themselves. It carries no format check,
   so a mismatch between format and args is not reported at compile time. */
QOR_API QOR_NORETURN void Qor_PanicVA(const char *format, va_list args);
/* The hook type is not marked as non-returning, yet Qor_Panic is. Code after a Qor_Panic call is
   compiled on the assumption that control does not come back, whichever hook is installed. */
QOR_API void		Qor_SetPanicProc(Qor_PanicProc *panicProc);

/*
 * ========================================================================
 * Value records and types: qorObj.cc
 * ========================================================================
 */

typedef void (Qor_FreeInternalRepProc)(Qor_Obj *objPtr);
/* Source first, duplicate second; both have the same type, so a swap compiles. Either value may
   later reach freeIntRepProc, so a pointer to owned data must be copied or counted, not just
   assigned. */
typedef void (Qor_DupInternalRepProc)(Qor_Obj *srcPtr, Qor_Obj *dupPtr);
/* Has neither a status nor an interpreter and so cannot report failure. A type that supplies it
   must be able to produce text from any valid internal form. */
typedef void (Qor_UpdateStringProc)(Qor_Obj *objPtr);
/* Returns a status and gets an interpreter, so unlike the other three procedures it can refuse a
   value and say why. */
typedef int (Qor_SetFromAnyProc)(Qor_Interp *interp, Qor_Obj *objPtr);

/* Values refer to their type by address through typePtr, so a descriptor must outlive the values
   that use it. Static storage meets this. */
typedef struct Qor_ObjType {
    const char *name;
    Qor_FreeInternalRepProc *freeIntRepProc;
    Qor_DupInternalRepProc *dupIntRepProc;
    Qor_UpdateStringProc *updateStringProc;
    Qor_SetFromAnyProc *setFromAnyProc;
} Qor_ObjType;

/* The layout is part of the binary interface. The inline reference counting below is compiled into
   calling programs and touches refCount directly, so moving that field would break programs
   already built. */
struct Qor_Obj {
    /* The inline functions change this with plain ++ and --, which are not atomic. Two threads
       must not adjust the count of the same value at the same time. */
    int32_t refCount;
    char *bytes;
    /* Counts bytes, whereas Qor_GetCharLength counts characters. A text made of one NUL character
       is stored as 0xC0 0x80, so it has length 2 and one character. */
    int32_t length;
    /* Tells which member of the union below is in use, so typePtr and internalRep have to change
       together. */
    const Qor_ObjType *typePtr;
    /* One storage area with several readings. With 64-bit pointers it takes 16 bytes, set by the
       two-pointer form; a type that needs more keeps a pointer to a record of its own here. */
    union {
	/* Shares storage with wideValue but covers 4 of its 8 bytes. After a store here the other 4
	   have no defined value, so a reader must go by typePtr before picking a member. */
	int32_t longValue;
	double doubleValue;
	Qor_WideInt wideValue;
	void *otherValuePtr;
	struct {
	    /* ptr1/ptr2 are older spellings of the same two words. */
	    union { void *firstPtr; void *ptr1; };
	    union { void *secondPtr; void *ptr2; };
	} twoPtrValue;
	/* The pointer lies where twoPtrValue has its first pointer, and the 32-bit number takes the
	   place of the second. The whole union therefore does not grow. */
	struct {
	    void *ptr;
	    uint32_t value;
	} ptrAndLongRep;
    } internalRep;
};

/* These prototypes must stay above the macros of the same names. Below them the preprocessor would
   expand the names inside the declarations. */
QOR_API void		Qor_IncrRefCount(Qor_Obj *objPtr);
QOR_API void		Qor_DecrRefCount(Qor_Obj *objPtr);
QOR_API int		Qor_IsShared(Qor_Obj *objPtr);
QOR_API void		Qor_DbIncrRefCount(Qor_Obj *objPtr, const char *file, int line);
QOR_API void		Qor_DbDecrRefCount(Qor_Obj *objPtr, const char *file, int line);
QOR_API int		Qor_DbIsShared(Qor_Obj *objPtr, const char *file, int line);
/* Exported because the inline decrement, compiled into calling programs, calls it when a count
   runs out. Other code releases a value through Qor_DecrRefCount. */
QOR_API void		QorFreeObj(Qor_Obj *objPtr);

/* A holder calls Qor_IncrRefCount after creation and Qor_DecrRefCount at the end. The second call
   frees the value when nobody else holds it, so there is no separate free. */
QOR_API Qor_Obj *	Qor_NewObj(void);
QOR_API Qor_Obj *	Qor_DbNewObj(const char *file, int line);
/* A value with several holders has to be duplicated before it is changed, or the change would show
   through to the other holders. */
QOR_API Qor_Obj *	Qor_DuplicateObj(Qor_Obj *objPtr);
QOR_API char *		Qor_GetString(Qor_Obj *objPtr);
/* Reports the byte length along with the text, which saves the strlen that a caller of
   Qor_GetString would need. */
QOR_API char *		Qor_GetStringFromObj(Qor_Obj *objPtr, int *lengthPtr);
/* A change made to internalRep leaves an older string form out of date. Invalidate the string
   after such a change, or readers of the text would see the old value. */
QOR_API void		Qor_InvalidateStringRep(Qor_Obj *objPtr);

QOR_API void		Qor_RegisterObjType(const Qor_ObjType *typePtr);
/* Hands out a pointer to a const descriptor: callers can compare it with typePtr and pass it to
   Qor_ConvertToType, but not edit it. */
QOR_API const Qor_ObjType *Qor_GetObjType(const char *typeName);
QOR_API int		Qor_AppendAllObjTypes(Qor_Interp *interp, Qor_Obj *objPtr);
QOR_API int		Qor_ConvertToType(Qor_Interp *interp, Qor_Obj *objPtr,
			    const Qor_ObjType *typePtr);

/* "long" in this interface is the 32-bit "int" form of a value. */
QOR_API Qor_Obj *	Qor_NewBooleanObj(int boolValue);
QOR_API Qor_Obj *	Qor_DbNewBooleanObj(int boolValue, const char *file, int line);
QOR_API void		Qor_SetBooleanObj(Qor_Obj *objPtr, int boolValue);
/* The value goes out through boolPtr, which leaves the return value free for a status. Test the
   status first, since on failure *boolPtr may not have been written. The other getters follow the
   same pattern. */
QOR_API int		Qor_GetBooleanFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int *boolPtr);
QOR_API Qor_Obj *	Qor_NewIntObj(int intValue);
QOR_API void		Qor_SetIntObj(Qor_Obj *objPtr, int intValue);
QOR_API int		Qor_GetIntFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int *intPtr);
/* long has 64 bits on many hosts, while longValue holds 32. Numbers outside
   -2147483648..2147483647 belong in Qor_NewWideIntObj. */
QOR_API Qor_Obj *	Qor_NewLongObj(long longValue);
QOR_API Qor_Obj *	Qor_DbNewLongObj(long longValue, const char *file, int line);
QOR_API void		Qor_SetLongObj(Qor_Obj *objPtr, long longValue);
QOR_API int		Qor_GetLongFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    long *longPtr);
/* Takes the full 64-bit range, so the caller need not care how wide long is on the host. */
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
    /* Reads the field directly, so objPtr must point to a live value. */
    ++objPtr->refCount;
}
static inline void QorInlineDecrRefCount(Qor_Obj *objPtr) {
    /* Compares the count from before the decrement. 2 becomes 1 and the value lives on; 1 becomes
       0 and the value is freed; 0, a value nobody holds, is freed too. Afterwards objPtr may be
       used only if another reference is known to exist. */
    if (objPtr->refCount-- <= 1) {
	QorFreeObj(objPtr);
    }
}
#ifndef QOR_NO_INLINE_REFCOUNT
/* A function-like macro replaces its name only where a parenthesis follows, so &Qor_IncrRefCount
   still gives the exported function. Defining QOR_NO_INLINE_REFCOUNT sends ordinary calls there as
   well. */
#   define Qor_IncrRefCount(objPtr)	QorInlineIncrRefCount(objPtr)
#   define Qor_DecrRefCount(objPtr)	QorInlineDecrRefCount(objPtr)
/* True from the second holder on: a count of 1 gives 0, a count of 2 gives 1. The argument is
   evaluated once, so an expression with side effects is fine here. */
#   define Qor_IsShared(objPtr)		((objPtr)->refCount > 1)
#endif

/*
 * ========================================================================
 * Number formatting: qorStrToD.cc
 * ========================================================================
 */

/* Room for the canonical string form of any double, with its NUL. */
#define QOR_DOUBLE_SPACE 32

/* Writes the string form of a double (the thread's qor_precision) to dst. */
QOR_API void		Qor_PrintDouble(Qor_Interp *interp, double value,
			    char *dst);

/*
 * ========================================================================
 * String values: qorStringObj.cc
 * ========================================================================
 */

QOR_API Qor_Obj *	Qor_NewStringObj(const char *bytes, int length);
/* The benchmarks pass -1 as the length to Qor_NewStringObj for text that ends at its NUL. Text
   that may contain zero bytes needs its real length. */
QOR_API Qor_Obj *	Qor_DbNewStringObj(const char *bytes, int length,
			    const char *file, int line);
QOR_API void		Qor_SetStringObj(Qor_Obj *objPtr, const char *bytes,
			    int length);
QOR_API void		Qor_AppendToObj(Qor_Obj *objPtr, const char *bytes,
			    int length);
QOR_API void		Qor_AppendLimitedToObj(Qor_Obj *objPtr, const char *bytes,
			    int length, int limit, const char *ellipsis);
QOR_API void		Qor_AppendObjToObj(Qor_Obj *objPtr, Qor_Obj *appendObjPtr);
/* Neither a count nor a format describes the arguments, so the compiler cannot check their number
   or types. A plain 0 among them would be passed as an int and not as a pointer. */
QOR_API void		Qor_AppendStringsToObj(Qor_Obj *objPtr, ...);
/* Once this function has read the va_list, its value in the caller is indeterminate. A caller who
   needs the arguments again must make a va_copy before the call. */
QOR_API void		Qor_AppendStringsToObjVA(Qor_Obj *objPtr, va_list argList);
/* The compile-time check follows printf, so %s wants a char * and not a value. Pass
   Qor_GetString(objPtr) for the text of a value. */
QOR_API Qor_Obj *	Qor_ObjPrintf(const char *format, ...) QOR_FORMAT(1, 2);
QOR_API void		Qor_AppendPrintfToObj(Qor_Obj *objPtr,
			    const char *format, ...) QOR_FORMAT(2, 3);
/* numChars counts 16-bit units, not bytes: an array of 5 characters occupies 10 bytes. */
QOR_API Qor_Obj *	Qor_NewUnicodeObj(const Qor_UniChar *unicode,
			    int numChars);
QOR_API void		Qor_SetUnicodeObj(Qor_Obj *objPtr,
			    const Qor_UniChar *unicode, int numChars);
QOR_API void		Qor_AppendUnicodeToObj(Qor_Obj *objPtr,
			    const Qor_UniChar *unicode, int length);
/* Differs from the byte length for text beyond ASCII. The character 0xE9 takes two bytes in UTF-8
   but counts as one, so byte offsets must not be used as character indices. */
QOR_API int		Qor_GetCharLength(Qor_Obj *objPtr);
/* An index outside 0..length-1 yields 0. */
QOR_API Qor_UniChar	Qor_GetUniChar(Qor_Obj *objPtr, int index);
/* Gives no length. Text that can contain a zero unit needs Qor_GetUnicodeFromObj, which reports
   the length as well. */
QOR_API Qor_UniChar *	Qor_GetUnicode(Qor_Obj *objPtr);
QOR_API Qor_UniChar *	Qor_GetUnicodeFromObj(Qor_Obj *objPtr, int *lengthPtr);
/* Inclusive character range, clamped to the value; a new value. */
QOR_API Qor_Obj *	Qor_GetRange(Qor_Obj *objPtr, int first, int last);
QOR_API void		Qor_SetObjLength(Qor_Obj *objPtr, int length);
/* Returns a status where Qor_SetObjLength returns nothing, so this is the form for a caller that
   wants to handle a refused size. */
QOR_API int		Qor_AttemptSetObjLength(Qor_Obj *objPtr, int length);

/*
 * ========================================================================
 * UTF-8 and characters: qorUtf.cc
 *
 * Text is a modified UTF-8 of 16-bit characters: NUL is 0xC0 0x80, at
 * most 3 bytes per character.
 * ========================================================================
 */

#define QOR_UTF_MAX 3

/* Gives the tag file scope before its first use. Otherwise its mention inside a parameter list
   would introduce a separate type known in that prototype alone, and later calls would not match
   it. */
struct Qor_DString;

/* No buffer size is passed, so buf must have room for QOR_UTF_MAX bytes. The character 0x20AC, for
   example, takes three bytes, E2 82 AC, while 0x41 takes one. */
QOR_API int		Qor_UniCharToUtf(int ch, char *buf);
/* Gets no length for src. Where input may stop inside a character, ask Qor_UtfCharComplete first,
   so that decoding does not depend on bytes past the end. */
QOR_API int		Qor_UtfToUniChar(const char *src, Qor_UniChar *chPtr);
QOR_API int		Qor_UtfCharComplete(const char *src, int length);
QOR_API int		Qor_NumUtfChars(const char *src, int length);
QOR_API const char *	Qor_UtfNext(const char *src);
/* start marks the beginning of the text. A backward step has no NUL to stop at, so the limit has
   to be passed in. */
QOR_API const char *	Qor_UtfPrev(const char *src, const char *start);
/* Characters take one to three bytes, so an index cannot be turned into an address by arithmetic
   and the text must be walked. To visit a long text in order, step with Qor_UtfNext instead of
   asking for growing indices. */
QOR_API const char *	Qor_UtfAtIndex(const char *src, int index);
QOR_API Qor_UniChar	Qor_UniCharAtIndex(const char *src, int index);
QOR_API const char *	Qor_UtfFindFirst(const char *src, int ch);
QOR_API const char *	Qor_UtfFindLast(const char *src, int ch);
/* uniLength counts 16-bit characters, whereas the length given to Qor_UtfToUniCharDString
   describes UTF-8 text. The two cannot be exchanged once the text leaves ASCII. */
QOR_API char *		Qor_UniCharToUtfDString(const Qor_UniChar *uniStr,
			    int uniLength, struct Qor_DString *dsPtr);
QOR_API Qor_UniChar *	Qor_UtfToUniCharDString(const char *src, int length,
			    struct Qor_DString *dsPtr);
QOR_API int		Qor_UniCharLen(const Qor_UniChar *uniStr);
/* numChars is unsigned, so a negative int passed here turns into a huge limit. */
QOR_API int		Qor_UniCharNcmp(const Qor_UniChar *ucs,
			    const Qor_UniChar *uct, unsigned long numChars);
QOR_API int		Qor_UniCharNcasecmp(const Qor_UniChar *ucs,
			    const Qor_UniChar *uct, unsigned long numChars);
/* The limit is in characters. For two texts of three 3-byte characters, a limit of 3 covers all
   nine bytes of both. */
QOR_API int		Qor_UtfNcmp(const char *cs, const char *ct,
			    unsigned long numChars);
QOR_API int		Qor_UtfNcasecmp(const char *cs, const char *ct,
			    unsigned long numChars);
/* Takes a writable char * and no capacity, so the case change happens in the caller's own buffer.
   A string literal must not be passed to this function or the next two. */
QOR_API int		Qor_UtfToUpper(char *str);
QOR_API int		Qor_UtfToLower(char *str);
QOR_API int		Qor_UtfToTitle(char *str);
/* One character goes in and one comes out, so a case mapping that needs several characters cannot
   be expressed by these three functions. */
QOR_API Qor_UniChar	Qor_UniCharToUpper(int ch);
QOR_API Qor_UniChar	Qor_UniCharToLower(int ch);
QOR_API Qor_UniChar	Qor_UniCharToTitle(int ch);
/* Treat the answer of this and the following tests as zero or nonzero. The int return type does
   not promise the value 1 for yes. */
QOR_API int		Qor_UniCharIsAlnum(int ch);
QOR_API int		Qor_UniCharIsAlpha(int ch);
QOR_API int		Qor_UniCharIsControl(int ch);
QOR_API int		Qor_UniCharIsDigit(int ch);
QOR_API int		Qor_UniCharIsGraph(int ch);
QOR_API int		Qor_UniCharIsLower(int ch);
QOR_API int		Qor_UniCharIsPrint(int ch);
QOR_API int		Qor_UniCharIsPunct(int ch);
QOR_API int		Qor_UniCharIsSpace(int ch);
QOR_API int		Qor_UniCharIsUpper(int ch);
QOR_API int		Qor_UniCharIsWordChar(int ch);

/*
 * ========================================================================
 * Glob matching: qorMatch.cc
 * ========================================================================
 */

QOR_API int		Qor_StringMatch(const char *str, const char *pattern);
/* Text comes before pattern, as in Qor_StringMatch. Both have the same type, so a swap compiles
   and merely gives wrong answers. */
QOR_API int		Qor_StringCaseMatch(const char *str, const char *pattern,
			    int nocase);

/*
 * ========================================================================
 * Interpreters and results: qorBasic.cc, qorResult.cc
 * ========================================================================
 */

/* The public view of an interpreter: the first words of its record. */
struct Qor_Interp {
    /* The library's own interpreter record has to begin with these four fields in this order,
       because both views share one pointer. Callers use Qor_GetStringResult and Qor_GetErrorLine
       instead of reading the fields. */
    char *resultDontUse;
    Qor_FreeProc *freeProcDontUse;
    int errorLineDontUse;
    const void *stubTable;
};

/* Command procedures and callbacks. */
typedef int (Qor_ObjCmdProc)(ClientData clientData, Qor_Interp *interp,
	int objc, Qor_Obj *const objv[]);
/* Arguments arrive as C strings, so a zero byte inside one would end it early. The value form
   above passes the values themselves, with their lengths and internal forms. */
typedef int (Qor_CmdProc)(ClientData clientData, Qor_Interp *interp,
	int argc, const char *argv[]);
/* No interpreter is passed, so cleanup that needs one has to find it through clientData. */
typedef void (Qor_CmdDeleteProc)(ClientData clientData);
typedef void (Qor_InterpDeleteProc)(ClientData clientData, Qor_Interp *interp);
/* An NRE continuation: four data words, the result so far. */
typedef int (Qor_NRPostProc)(ClientData data[], Qor_Interp *interp, int result);

typedef struct Qor_Namespace Qor_Namespace;
struct Qor_Token;

/* What Qor_GetCommandInfo and Qor_SetCommandInfo exchange. */
typedef struct Qor_CmdInfo {
    int isNativeObjectProc;	/* 0 when objProc is the string wrapper */
    /* The three procedures have a data word each: objProc goes with objClientData, proc with
       clientData and deleteProc with deleteData. A mixed-up word makes a procedure cast a pointer
       to the wrong type. */
    Qor_ObjCmdProc *objProc;
    ClientData objClientData;
    Qor_CmdProc *proc;
    ClientData clientData;
    Qor_CmdDeleteProc *deleteProc;
    ClientData deleteData;
    Qor_Namespace *namespacePtr;
} Qor_CmdInfo;

/* Evaluation flags. */
#define QOR_EVAL_FILE			0x2
/* Separate bits, combined with |. Other flag families reuse the same values: QOR_EVAL_DIRECT and
   QOR_VAR_NO_RESOLVE are both 0x40000, so a flag word must not be handed on from one family to
   another. */
#define QOR_ALLOW_EXCEPTIONS		0x4
#define QOR_EVAL_SOURCE_IN_FRAME	0x10
#define QOR_EVAL_NORESOLVE		0x20
#define QOR_EVAL_GLOBAL			0x20000
#define QOR_EVAL_DIRECT			0x40000
#define QOR_EVAL_INVOKE			0x80000
#define QOR_EVAL_NOERR			0x200000

/* Flags of Qor_CancelEval and Qor_Canceled ("leave error" is 0x200). */
#define QOR_CANCEL_UNWIND		0x100000
/* Has the same value as QOR_VAR_REPORT. A new flag that may share a word with either of them must
   keep clear of 0x200. */
#define QOR_LEAVE_ERR_MSG		0x200

/* Release types of Qor_GetVersion. */
#define QOR_ALPHA_RELEASE	0
#define QOR_BETA_RELEASE	1
#define QOR_FINAL_RELEASE	2

QOR_API Qor_Interp *	Qor_CreateInterp(void);
/* Ends an interpreter made by Qor_CreateInterp. The benchmarks call it after their last use of the
   pointer. */
QOR_API void		Qor_DeleteInterp(Qor_Interp *interp);
QOR_API int		Qor_InterpDeleted(Qor_Interp *interp);
QOR_API int		Qor_InterpActive(Qor_Interp *interp);
QOR_API int		Qor_SetRecursionLimit(Qor_Interp *interp, int depth);
QOR_API void		Qor_AllowExceptions(Qor_Interp *interp);
QOR_API void		Qor_GetVersion(int *majorV, int *minorV, int *patchLevelV,
			    int *typePtr);
/* A registration is known by its procedure and data word together, so Qor_DontCallWhenDeleted must
   be given the same pair to withdraw it. */
QOR_API void		Qor_CallWhenDeleted(Qor_Interp *interp,
			    Qor_InterpDeleteProc *proc, ClientData clientData);
QOR_API void		Qor_DontCallWhenDeleted(Qor_Interp *interp,
			    Qor_InterpDeleteProc *proc, ClientData clientData);
/* A named slot for data that belongs to one interpreter. Code from different sources shares the
   set of names, so pick one that others are unlikely to use. */
QOR_API void		Qor_SetAssocData(Qor_Interp *interp, const char *name,
			    Qor_InterpDeleteProc *proc, ClientData clientData);
/* Two results: the stored word is returned and its delete procedure goes out through procPtr. */
QOR_API ClientData	Qor_GetAssocData(Qor_Interp *interp, const char *name,
			    Qor_InterpDeleteProc **procPtr);
QOR_API void		Qor_DeleteAssocData(Qor_Interp *interp, const char *name);

/* The returned token identifies the command without its name, so later calls can use the FromToken
   forms. */
QOR_API Qor_Command	Qor_CreateObjCommand(Qor_Interp *interp, const char *cmdName,
			    Qor_ObjCmdProc *proc, ClientData clientData,
			    Qor_CmdDeleteProc *deleteProc);
/* Differs from Qor_CreateObjCommand in the procedure type alone. A procedure with a value array
   does not fit here, and casting it would make it read strings as values. */
QOR_API Qor_Command	Qor_CreateCommand(Qor_Interp *interp, const char *cmdName,
			    Qor_CmdProc *proc, ClientData clientData,
			    Qor_CmdDeleteProc *deleteProc);
/* proc and nreProc have the same type, so the compiler does not notice when they are swapped. proc
   comes first. */
QOR_API Qor_Command	Qor_NRCreateCommand(Qor_Interp *interp,
			    const char *cmdName, Qor_ObjCmdProc *proc,
			    Qor_ObjCmdProc *nreProc, ClientData clientData,
			    Qor_CmdDeleteProc *deleteProc);
QOR_API int		Qor_DeleteCommand(Qor_Interp *interp, const char *cmdName);
QOR_API int		Qor_DeleteCommandFromToken(Qor_Interp *interp,
			    Qor_Command command);
QOR_API int		Qor_GetCommandInfo(Qor_Interp *interp, const char *cmdName,
			    Qor_CmdInfo *infoPtr);
/* The record hands over eight fields at once. To change a single one, fill the record with
   Qor_GetCommandInfo first, alter the field and pass it back, so that the others keep their
   values. */
QOR_API int		Qor_SetCommandInfo(Qor_Interp *interp, const char *cmdName,
			    const Qor_CmdInfo *infoPtr);
QOR_API int		Qor_GetCommandInfoFromToken(Qor_Command command,
			    Qor_CmdInfo *infoPtr);
QOR_API int		Qor_SetCommandInfoFromToken(Qor_Command command,
			    const Qor_CmdInfo *infoPtr);
QOR_API const char *	Qor_GetCommandName(Qor_Interp *interp, Qor_Command command);
QOR_API void		Qor_GetCommandFullName(Qor_Interp *interp,
			    Qor_Command command, Qor_Obj *objPtr);
/* The visible name comes first and the hidden one second. */
QOR_API int		Qor_HideCommand(Qor_Interp *interp, const char *cmdName,
			    const char *hiddenCmdToken);
/* The order is the reverse of Qor_HideCommand: hidden name first, visible name second. Both are
   plain strings, so a call copied from the other function would still compile. */
QOR_API int		Qor_ExposeCommand(Qor_Interp *interp,
			    const char *hiddenCmdToken, const char *cmdName);

QOR_API int		Qor_EvalObjv(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], int flags);
/* The length makes it possible to evaluate a slice of a larger text without a NUL after it. As an
   int it limits a script to 2147483647 bytes. Qor_Eval takes no length and depends on the NUL. */
QOR_API int		Qor_EvalEx(Qor_Interp *interp, const char *script,
			    int numBytes, int flags);
QOR_API int		Qor_Eval(Qor_Interp *interp, const char *script);
QOR_API int		Qor_EvalObjEx(Qor_Interp *interp, Qor_Obj *objPtr,
			    int flags);
QOR_API int		Qor_EvalObj(Qor_Interp *interp, Qor_Obj *objPtr);
QOR_API int		Qor_GlobalEvalObj(Qor_Interp *interp, Qor_Obj *objPtr);
QOR_API int		Qor_GlobalEval(Qor_Interp *interp, const char *script);
QOR_API int		Qor_VarEval(Qor_Interp *interp, ...);
QOR_API int		Qor_VarEvalVA(Qor_Interp *interp, va_list argList);
/* Returns a value, which has no room for a completion code. Qor_EvalTokensStandard returns the
   code, so use it where break or continue must be told apart from an error. */
QOR_API Qor_Obj *	Qor_EvalTokens(Qor_Interp *interp,
			    struct Qor_Token *tokenPtr, int count);
QOR_API int		Qor_EvalTokensStandard(Qor_Interp *interp,
			    struct Qor_Token *tokenPtr, int count);

/* The four words reach the procedure as data[0] to data[3]. The callback runs later, so they must
   not point to local variables of the function that registers it. */
QOR_API void		Qor_NRAddCallback(Qor_Interp *interp, Qor_NRPostProc *postProcPtr,
			    ClientData data0, ClientData data1, ClientData data2,
			    ClientData data3);
QOR_API int		Qor_NREvalObjv(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], int flags);
QOR_API int		Qor_NREvalObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int flags);
QOR_API int		Qor_NRCmdSwap(Qor_Interp *interp, Qor_Command cmd,
			    int objc, Qor_Obj *const objv[], int flags);
QOR_API int		Qor_NRCallObjProc(Qor_Interp *interp,
			    Qor_ObjCmdProc *objProc, ClientData clientData,
			    int objc, Qor_Obj *const objv[]);

/* Error information (the traceback grows once per level). */
QOR_API void		Qor_AddErrorInfo(Qor_Interp *interp, const char *message);
/* With an explicit length the message can be part of a longer text; Qor_AddErrorInfo takes none
   and relies on the NUL. */
QOR_API void		Qor_AddObjErrorInfo(Qor_Interp *interp,
			    const char *message, int length);
QOR_API void		Qor_LogCommandInfo(Qor_Interp *interp, const char *script,
			    const char *command, int length);

QOR_API int		Qor_CancelEval(Qor_Interp *interp, Qor_Obj *resultObjPtr,
			    ClientData clientData, int flags);
QOR_API int		Qor_Canceled(Qor_Interp *interp, int flags);

/*
 * ========================================================================
 * Namespaces: qorNamesp.cc
 * ========================================================================
 */

typedef void (Qor_NamespaceDeleteProc)(ClientData clientData);

/*
 * Resolvers answer QOR_OK (the out value is the answer), QOR_CONTINUE
 * (ask the next one) or anything else (not found; stop).
 */
typedef int (Qor_ResolveCmdProc)(Qor_Interp *interp, const char *name,
	Qor_Namespace *context, int flags, Qor_Command *rPtr);
/* The answer is an untyped pointer, unlike the Qor_Command of the command resolver, so storing the
   wrong kind of record through rPtr is not caught by the compiler. */
typedef int (Qor_ResolveVarProc)(Qor_Interp *interp, const char *name,
	Qor_Namespace *context, int flags, void **rPtr);
/* The name comes with a length and may be a slice of longer text, so compare it with a bounded
   function and not with strcmp. This form gets no flags. */
typedef int (Qor_ResolveCompiledVarProc)(Qor_Interp *interp, const char *name,
	int length, Qor_Namespace *context, void **rPtr);

/* Groups the three resolvers so that the two lookup functions below can hand them back through one
   out parameter. The compiler keeps them apart, since the three types differ. */
typedef struct Qor_ResolverInfo {
    Qor_ResolveCmdProc *cmdResProc;
    Qor_ResolveVarProc *varResProc;
    Qor_ResolveCompiledVarProc *compiledVarResProc;
} Qor_ResolverInfo;

QOR_API Qor_Namespace *	Qor_CreateNamespace(Qor_Interp *interp, const char *name,
			    ClientData clientData,
			    Qor_NamespaceDeleteProc *deleteProc);
QOR_API void		Qor_DeleteNamespace(Qor_Namespace *nsPtr);
QOR_API Qor_Namespace *	Qor_GetGlobalNamespace(Qor_Interp *interp);
QOR_API Qor_Namespace *	Qor_GetCurrentNamespace(Qor_Interp *interp);
QOR_API Qor_Namespace *	Qor_FindNamespace(Qor_Interp *interp, const char *name,
			    Qor_Namespace *contextNsPtr, int flags);
QOR_API Qor_Command	Qor_FindCommand(Qor_Interp *interp, const char *name,
			    Qor_Namespace *contextNsPtr, int flags);
/* The namespace's fully qualified name ("::" for the global one). */
QOR_API const char *	Qor_GetNamespaceName(Qor_Namespace *nsPtr);
QOR_API int		Qor_Export(Qor_Interp *interp, Qor_Namespace *nsPtr,
			    const char *pattern, int resetListFirst);
QOR_API int		Qor_AppendExportList(Qor_Interp *interp,
			    Qor_Namespace *nsPtr, Qor_Obj *objPtr);
QOR_API int		Qor_Import(Qor_Interp *interp, Qor_Namespace *nsPtr,
			    const char *pattern, int allowOverwrite);
QOR_API int		Qor_ForgetImport(Qor_Interp *interp,
			    Qor_Namespace *nsPtr, const char *pattern);
QOR_API Qor_Obj *	Qor_GetNamespaceUnknownHandler(Qor_Interp *interp,
			    Qor_Namespace *nsPtr);
QOR_API int		Qor_SetNamespaceUnknownHandler(Qor_Interp *interp,
			    Qor_Namespace *nsPtr, Qor_Obj *handlerPtr);
/* An interpreter can have several sets of resolvers, told apart by name. A namespace has one set,
   which is why Qor_SetNamespaceResolvers takes no name. */
QOR_API void		Qor_AddInterpResolvers(Qor_Interp *interp,
			    const char *name, Qor_ResolveCmdProc *cmdProc,
			    Qor_ResolveVarProc *varProc,
			    Qor_ResolveCompiledVarProc *compiledVarProc);
QOR_API int		Qor_GetInterpResolvers(Qor_Interp *interp,
			    const char *name, Qor_ResolverInfo *infoPtr);
QOR_API int		Qor_RemoveInterpResolvers(Qor_Interp *interp,
			    const char *name);
QOR_API void		Qor_SetNamespaceResolvers(Qor_Namespace *nsPtr,
			    Qor_ResolveCmdProc *cmdProc,
			    Qor_ResolveVarProc *varProc,
			    Qor_ResolveCompiledVarProc *compiledVarProc);
QOR_API int		Qor_GetNamespaceResolvers(Qor_Namespace *nsPtr,
			    Qor_ResolverInfo *infoPtr);

/*
 * ========================================================================
 * Ensembles: qorEnsemble.cc
 * ========================================================================
 */

/* Flags of Qor_CreateEnsemble and Qor_SetEnsembleFlags. */
#define QOR_ENSEMBLE_PREFIX	0x2
/* Both options together are 0x2 | 0x4 = 0x6. To change one of them later, read the word with
   Qor_GetEnsembleFlags, alter the bit and pass the whole word to Qor_SetEnsembleFlags. */
#define QOR_ENSEMBLE_COMPILE	0x4

QOR_API Qor_Command	Qor_CreateEnsemble(Qor_Interp *interp, const char *name,
			    Qor_Namespace *nsPtr, int flags);
QOR_API Qor_Command	Qor_FindEnsemble(Qor_Interp *interp, Qor_Obj *cmdNameObj,
			    int flags);
/* Ensembles use the same token type as other commands, so the compiler cannot tell them apart.
   Test a token of unknown origin here before giving it to the functions below. */
QOR_API int		Qor_IsEnsemble(Qor_Command token);
QOR_API int		Qor_SetEnsembleSubcommandList(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj *subcmdList);
QOR_API int		Qor_SetEnsembleParameterList(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj *paramList);
QOR_API int		Qor_SetEnsembleMappingDict(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj *mapDict);
QOR_API int		Qor_SetEnsembleUnknownHandler(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj *unknownList);
QOR_API int		Qor_SetEnsembleFlags(Qor_Interp *interp,
			    Qor_Command token, int flags);
/* The status is returned and the value goes out through the pointer, so test the status before
   reading it. The other ensemble getters below work the same way. */
QOR_API int		Qor_GetEnsembleSubcommandList(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj **subcmdListPtr);
QOR_API int		Qor_GetEnsembleParameterList(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj **paramListPtr);
QOR_API int		Qor_GetEnsembleMappingDict(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj **mapDictPtr);
QOR_API int		Qor_GetEnsembleUnknownHandler(Qor_Interp *interp,
			    Qor_Command token, Qor_Obj **unknownListPtr);
QOR_API int		Qor_GetEnsembleFlags(Qor_Interp *interp,
			    Qor_Command token, int *flagsPtr);
QOR_API int		Qor_GetEnsembleNamespace(Qor_Interp *interp,
			    Qor_Command token, Qor_Namespace **nsPtrPtr);

/*
 * ========================================================================
 * Call frames: qorProc.cc
 * ========================================================================
 */

/* Storage for one call frame, provided by the caller; opaque. */
typedef struct Qor_CallFrame {
    Qor_Namespace *nsPtr;
    /* Placeholders that fix the size and alignment of the storage. The library's own frame has to
       fit into it, so removing or reordering fields changes the room it counts on. */
    int dummy1;
    int dummy2;
    void *dummy3;
    void *dummy4;
    void *dummy5;
    int dummy6;
    void *dummy7;
    void *dummy8;
    int dummy9;
    void *dummy10;
    void *dummy11;
    void *dummy12;
    void *dummy13;
} Qor_CallFrame;

/* The record at framePtr is in use until the frame is popped. A local variable will do, provided
   that the function which pushes also pops before it returns. */
QOR_API int		Qor_PushCallFrame(Qor_Interp *interp,
			    Qor_CallFrame *framePtr, Qor_Namespace *nsPtr,
			    int isProcCallFrame);
/* Names no frame, so frames come off in the reverse order of their pushes. A successful push needs
   its pop on the error paths too. */
QOR_API void		Qor_PopCallFrame(Qor_Interp *interp);

/*
 * ========================================================================
 * Variables: qorVar.cc
 * ========================================================================
 */

#define QOR_VAR_GLOBAL		0x1
#define QOR_VAR_NAMESPACE	0x2
#define QOR_VAR_APPEND		0x4
#define QOR_VAR_LAPPEND		0x8
/* Declared here, apart from the write, unset and array bits in the trace section. A mask for
   reads, writes and unsets is 0x10 | 0x20 | 0x40 = 0x70. */
#define QOR_VAR_TRACE_READ	0x10
#define QOR_VAR_REPORT		0x200
#define QOR_VAR_NO_RESOLVE	0x40000

/* A null part2Ptr names a scalar, as in the scalar benchmark; "a" with "k" names the element a(k).
   The names are values, so a caller can keep them and use them again for many accesses. */
QOR_API Qor_Obj *	Qor_ObjGetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, int flags);
QOR_API Qor_Obj *	Qor_GetVar2Ex(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags);
/* Takes the names like Qor_ObjGetVar2, then the new value. Three arguments in a row are Qor_Obj *,
   so a missing part2Ptr shows up by the argument count alone. */
QOR_API Qor_Obj *	Qor_ObjSetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr,
			    Qor_Obj *part2Ptr, Qor_Obj *newValuePtr, int flags);
QOR_API Qor_Obj *	Qor_SetVar2Ex(Qor_Interp *interp, const char *part1,
			    const char *part2, Qor_Obj *newValuePtr, int flags);
/* The result is const text. Copy it if it has to outlast later changes to the variable. */
QOR_API const char *	Qor_GetVar2(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags);
QOR_API const char *	Qor_GetVar(Qor_Interp *interp, const char *varName,
			    int flags);
QOR_API const char *	Qor_SetVar2(Qor_Interp *interp, const char *part1,
			    const char *part2, const char *newValue, int flags);
QOR_API const char *	Qor_SetVar(Qor_Interp *interp, const char *varName,
			    const char *newValue, int flags);
QOR_API int		Qor_UnsetVar2(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags);
QOR_API int		Qor_UnsetVar(Qor_Interp *interp, const char *varName,
			    int flags);
/* Four strings in a row: the frame, the two parts of the variable's name there, and the local
   name. The compiler cannot notice a wrong order. */
QOR_API int		Qor_UpVar2(Qor_Interp *interp, const char *frameName,
			    const char *part1, const char *part2,
			    const char *localName, int flags);
QOR_API int		Qor_UpVar(Qor_Interp *interp, const char *frameName,
			    const char *varName, const char *localName,
			    int flags);

/* A variable record, opaque outside the library. */
typedef struct Qor_Var_ *Qor_Var;

QOR_API Qor_Var		Qor_FindNamespaceVar(Qor_Interp *interp,
			    const char *name, Qor_Namespace *contextNsPtr,
			    int flags);
/* Appends the variable's fully qualified name to the unshared value. */
QOR_API void		Qor_GetVariableFullName(Qor_Interp *interp,
			    Qor_Var variable, Qor_Obj *objPtr);

/*
 * ========================================================================
 * Interpreters and results (continued): qorResult.cc
 * ========================================================================
 */

QOR_API void		Qor_SetObjResult(Qor_Interp *interp, Qor_Obj *resultObjPtr);
QOR_API Qor_Obj *	Qor_GetObjResult(Qor_Interp *interp);
QOR_API void		Qor_ResetResult(Qor_Interp *interp);
QOR_API const char *	Qor_GetStringResult(Qor_Interp *interp);
QOR_API void		Qor_SetObjErrorCode(Qor_Interp *interp, Qor_Obj *errorObjPtr);
/* The words follow as variadic arguments without a count or format, so neither their number nor
   their types are checked by the compiler. */
QOR_API void		Qor_SetErrorCode(Qor_Interp *interp, ...);
QOR_API void		Qor_SetErrorCodeVA(Qor_Interp *interp, va_list argList);

/* Modes of Qor_SetResult (QOR_DYNAMIC: the allocator's block is taken). */
#define QOR_STATIC	((Qor_FreeProc *) 0)
/* Small numbers cast to a procedure pointer serve as marks. Code that receives a Qor_FreeProc *
   has to compare it with 0, 1 and 3 before it may call it. */
#define QOR_VOLATILE	((Qor_FreeProc *) 1)

/* Qor_GetIndexFromObj flag: the word must match an entry exactly. */
#define QOR_EXACT	1

/* Everything Qor_SaveInterpState keeps; opaque to callers. */
typedef struct Qor_InterpState_ *Qor_InterpState;

/* A legacy result kept aside by Qor_SaveResult (caller's storage). */
typedef struct Qor_SavedResult {
    char *result;
    Qor_FreeProc *freeProc;
    Qor_Obj *objResultPtr;
    char *appendResult;
    int appendAvl;
    int appendUsed;
    /* Room for 200 characters and the NUL. The array lies inside the record, so the record has a
       fixed size and can be a local variable. */
    char resultSpace[201];
} Qor_SavedResult;

/* result is not const, because with QOR_DYNAMIC the block changes hands. After such a call the
   caller must not free it. */
QOR_API void		Qor_SetResult(Qor_Interp *interp, char *result,
			    Qor_FreeProc *freeProc);
QOR_API void		Qor_AppendResult(Qor_Interp *interp, ...);
QOR_API void		Qor_AppendResultVA(Qor_Interp *interp, va_list argList);
QOR_API void		Qor_AppendElement(Qor_Interp *interp, const char *element);
QOR_API void		Qor_FreeResult(Qor_Interp *interp);
QOR_API void		Qor_SaveResult(Qor_Interp *interp,
			    Qor_SavedResult *statePtr);
/* A record filled by Qor_SaveResult is finished with either by this function or by
   Qor_DiscardResult, which needs no interpreter. Use one of them, not both. */
QOR_API void		Qor_RestoreResult(Qor_Interp *interp,
			    Qor_SavedResult *statePtr);
QOR_API void		Qor_DiscardResult(Qor_SavedResult *statePtr);
/* The completion code stands between the two interpreters, source first and target last. As both
   interpreters have the same type, a swap would compile. */
QOR_API void		Qor_TransferResult(Qor_Interp *sourceInterp, int result,
			    Qor_Interp *targetInterp);
QOR_API Qor_InterpState	Qor_SaveInterpState(Qor_Interp *interp, int status);
/* Gives up the handle, as Qor_DiscardInterpState does. Use one of the two and do not touch the
   handle afterwards. */
QOR_API int		Qor_RestoreInterpState(Qor_Interp *interp,
			    Qor_InterpState state);
QOR_API void		Qor_DiscardInterpState(Qor_InterpState state);
QOR_API Qor_Obj *	Qor_GetReturnOptions(Qor_Interp *interp, int result);
QOR_API int		Qor_SetReturnOptions(Qor_Interp *interp, Qor_Obj *options);
QOR_API void		Qor_AppendObjToErrorInfo(Qor_Interp *interp,
			    Qor_Obj *objPtr);
QOR_API int		Qor_GetErrorLine(Qor_Interp *interp);
QOR_API void		Qor_SetErrorLine(Qor_Interp *interp, int lineNum);
QOR_API void		Qor_WrongNumArgs(Qor_Interp *interp, int objc,
			    Qor_Obj *const objv[], const char *message);
/* No table size is passed, so the table itself has to mark its end. The position goes out through
   indexPtr and the return value is left for the status. */
QOR_API int		Qor_GetIndexFromObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    const char *const *tablePtr, const char *msg,
			    int flags, int *indexPtr);
/* tablePtr is untyped, so the compiler cannot check how the entries are laid out. offset has to
   describe the records actually passed. */
QOR_API int		Qor_GetIndexFromObjStruct(Qor_Interp *interp,
			    Qor_Obj *objPtr, const void *tablePtr, int offset,
			    const char *msg, int flags, int *indexPtr);

/*
 * ========================================================================
 * Hash tables: qorHash.cc
 * ========================================================================
 */

typedef struct Qor_HashKeyType Qor_HashKeyType;
typedef struct Qor_HashTable Qor_HashTable;
typedef struct Qor_HashEntry Qor_HashEntry;

typedef unsigned int (Qor_HashKeyProc)(Qor_HashTable *tablePtr, void *keyPtr);
/* The hash and comparison procedures of a key type must agree: keys that compare equal have to
   give the same hash, or a lookup would search the wrong bucket. */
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
    /* Creates the entry itself, so it can make it large enough for the key. freeEntryProc must
       release memory in the way this procedure obtained it. */
    Qor_AllocHashEntryProc *allocEntryProc;
    Qor_FreeHashEntryProc *freeEntryProc;
};

/* Entries differ in size: the key comes last and its arrays run past the declared single element.
   An entry must therefore not be copied by assignment, and sizeof covers just the fixed part. */
struct Qor_HashEntry {
    Qor_HashEntry *nextPtr;
    /* Leads from an entry to its table. Qor_DeleteHashEntry gets nothing but the entry and can
       find the table here. */
    Qor_HashTable *tablePtr;
    unsigned int hash;
    ClientData clientData;
    /* The table's keyType decides which member is valid. The first two hold a pointer; the last
       two are the start of key data stored in the entry itself. */
    union {
	char *oneWordValue;
	Qor_Obj *objPtr;
	uintptr_t words[1];	/* array keys: N machine words */
	char string[1];		/* string keys, allocated to fit */
    } key;
};

/* Also the length of staticBuckets, so a different number changes the layout of Qor_HashTable for
   programs already compiled. */
#define QOR_SMALL_HASH_TABLE 4

struct Qor_HashTable {
    /* While this points at staticBuckets, a plain copy of the record would still refer to the
       array in the original. Pass tables by address and do not assign them. */
    Qor_HashEntry **buckets;
    Qor_HashEntry *staticBuckets[QOR_SMALL_HASH_TABLE];
    int numBuckets;
    int numEntries;
    int rebuildSize;
    int downShift;
    int mask;
    /* Read by the Qor_GetHashKey macro in the caller's own code, so it must be set by an init
       function before a key is fetched. */
    int keyType;
    Qor_HashEntry *(*findProc)(Qor_HashTable *tablePtr, const char *key);
    Qor_HashEntry *(*createProc)(Qor_HashTable *tablePtr, const char *key,
	    int *newPtr);
    const Qor_HashKeyType *keyTypePtr;
};

/* The position of an iteration is kept here and not in the table, so several searches over one
   table can be under way, each with a record of its own. */
typedef struct Qor_HashSearch {
    Qor_HashTable *tablePtr;
    int nextIndex;
    Qor_HashEntry *nextEntryPtr;
} Qor_HashSearch;

#define QOR_STRING_KEYS		0
#define QOR_ONE_WORD_KEYS	1
/* Negative numbers mark custom key types and 0 and 1 the built-in ones. That leaves 2 and up for
   array keys of that many machine words. */
#define QOR_CUSTOM_TYPE_KEYS	(-2)
#define QOR_CUSTOM_PTR_KEYS	(-1)

#define Qor_GetHashValue(h)	((h)->clientData)
/* Assigns to the field directly. An integer value is best converted to intptr_t first, since
   compilers warn when a narrower integer is cast to a pointer. */
#define Qor_SetHashValue(h, value) ((h)->clientData = (ClientData) (value))
/* For one-word and custom pointer keys this is the stored pointer; otherwise it is the address of
   key data in the entry, valid as long as the entry is. The string branch serves array keys too,
   since union members share an address. tablePtr may be evaluated twice. */
#define Qor_GetHashKey(tablePtr, h) \
	((void *) (((tablePtr)->keyType == QOR_ONE_WORD_KEYS || \
		    (tablePtr)->keyType == QOR_CUSTOM_PTR_KEYS) \
		   ? (h)->key.oneWordValue : (h)->key.string))

QOR_API void		Qor_InitHashTable(Qor_HashTable *tablePtr, int keyType);
/* The key type record is kept by address in keyTypePtr, so it must outlive the table. */
QOR_API void		Qor_InitCustomHashTable(Qor_HashTable *tablePtr,
			    int keyType, const Qor_HashKeyType *typePtr);
QOR_API void		Qor_InitObjHashTable(Qor_HashTable *tablePtr);
QOR_API Qor_HashEntry *	Qor_FindHashEntry(Qor_HashTable *tablePtr, const void *key);
/* Finds the entry or makes one, and newPtr tells which. On a new entry the caller sets the value;
   on an old one the existing value is still there. */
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
 * Dynamic strings: qorDString.cc (element and sublist appends: qorUtil.cc)
 * ========================================================================
 */

#define QOR_DSTRING_STATIC_SIZE 200

/* The inline array has room for 199 bytes and the NUL. While string points into it, a plain copy
   of the record would refer to the original's buffer, so pass the record by address. */
typedef struct Qor_DString {
    char *string;
    int length;
    int spaceAvl;
    char staticSpace[QOR_DSTRING_STATIC_SIZE];
} Qor_DString;

#define Qor_DStringLength(dsPtr) ((dsPtr)->length)
/* Reads the current buffer pointer. An append may move the text to a larger block, so fetch the
   pointer again afterwards and do not keep it. */
#define Qor_DStringValue(dsPtr) ((dsPtr)->string)

/* Has to run first on fresh storage. The other functions work from the pointer and lengths in the
   record, which are undefined in a new local variable. */
QOR_API void		Qor_DStringInit(Qor_DString *dsPtr);
QOR_API char *		Qor_DStringAppend(Qor_DString *dsPtr, const char *bytes,
			    int length);
QOR_API void		Qor_DStringSetLength(Qor_DString *dsPtr, int length);
QOR_API void		Qor_DStringFree(Qor_DString *dsPtr);
QOR_API void		Qor_DStringResult(Qor_Interp *interp, Qor_DString *dsPtr);
QOR_API void		Qor_DStringGetResult(Qor_Interp *interp,
			    Qor_DString *dsPtr);

/*
 * ========================================================================
 * Lists: qorListObj.cc, qorUtil.cc
 * ========================================================================
 */

/* Flags of Qor_ConvertElement. */
#define QOR_DONT_USE_BRACES	1
/* Add these bits with | to the flag word that Qor_ScanElement wrote. Passing them in its place
   would lose what the scan found out. */
#define QOR_DONT_QUOTE_HASH	8

QOR_API Qor_Obj *	Qor_NewListObj(int objc, Qor_Obj *const objv[]);
QOR_API Qor_Obj *	Qor_DbNewListObj(int objc, Qor_Obj *const objv[],
			    const char *file, int line);
QOR_API void		Qor_SetListObj(Qor_Obj *objPtr, int objc,
			    Qor_Obj *const objv[]);
/* Two results, the number of elements and the address of their array. Treat the array as borrowed,
   because a later change to the list may move it. */
QOR_API int		Qor_ListObjGetElements(Qor_Interp *interp,
			    Qor_Obj *listPtr, int *objcPtr, Qor_Obj ***objvPtr);
QOR_API int		Qor_ListObjLength(Qor_Interp *interp, Qor_Obj *listPtr,
			    int *lengthPtr);
QOR_API int		Qor_ListObjIndex(Qor_Interp *interp, Qor_Obj *listPtr,
			    int index, Qor_Obj **objPtrPtr);
/* Changes listPtr itself, so a list with other holders has to be duplicated first. */
QOR_API int		Qor_ListObjAppendElement(Qor_Interp *interp,
			    Qor_Obj *listPtr, Qor_Obj *objPtr);
QOR_API int		Qor_ListObjAppendList(Qor_Interp *interp,
			    Qor_Obj *listPtr, Qor_Obj *elemListPtr);
/* Takes out count elements from position first and puts objc new ones there. On the list a b c d,
   first 1, count 2 and the single new element X give a X d. A count of 0 inserts, and an objc of 0
   deletes. */
QOR_API int		Qor_ListObjReplace(Qor_Interp *interp, Qor_Obj *listPtr,
			    int first, int count, int objc,
			    Qor_Obj *const objv[]);

/* First half of a two-step job. The scan reports the room needed and writes a flag word; the
   caller allocates, then passes both on to Qor_ConvertElement. That function gets no buffer size,
   so skipping the scan risks an overrun. */
QOR_API int		Qor_ScanElement(const char *src, int *flagPtr);
QOR_API int		Qor_ScanCountedElement(const char *src, int length,
			    int *flagPtr);
QOR_API int		Qor_ConvertElement(const char *src, char *dst, int flags);
QOR_API int		Qor_ConvertCountedElement(const char *src, int length,
			    char *dst, int flags);
QOR_API char *		Qor_Merge(int argc, const char *const *argv);
/* Count and array go out through pointers, while the return value is a status and the interpreter
   is there for the message. */
QOR_API int		Qor_SplitList(Qor_Interp *interp, const char *listStr,
			    int *argcPtr, const char ***argvPtr);
QOR_API char *		Qor_Concat(int argc, const char *const *argv);
QOR_API Qor_Obj *	Qor_ConcatObj(int objc, Qor_Obj *const objv[]);

QOR_API char *		Qor_DStringAppendElement(Qor_DString *dsPtr,
			    const char *element);
/* Opens a sublist inside the string. Elements appended from here on belong to it until
   Qor_DStringEndSublist, so the two calls must balance. */
QOR_API void		Qor_DStringStartSublist(Qor_DString *dsPtr);
QOR_API void		Qor_DStringEndSublist(Qor_DString *dsPtr);

/*
 * ========================================================================
 * Dictionaries: qorDictObj.cc
 * ========================================================================
 */

/* An iteration over a dictionary in insertion order; owned by the caller. */
typedef struct Qor_DictSearch {
    void *next;			/* entry to deliver next */
    int epoch;			/* dictionary's epoch at the start; -1: done */
    void *dictionaryPtr;	/* the record, referenced until done */
} Qor_DictSearch;

QOR_API Qor_Obj *	Qor_NewDictObj(void);
/* Takes the caller's source position besides doing the work of Qor_NewDictObj. */
QOR_API Qor_Obj *	Qor_DbNewDictObj(const char *file, int line);
QOR_API int		Qor_DictObjPut(Qor_Interp *interp, Qor_Obj *dictPtr,
			    Qor_Obj *keyPtr, Qor_Obj *valuePtr);
/* *valuePtrPtr: the mapped value (no reference added) or null. */
QOR_API int		Qor_DictObjGet(Qor_Interp *interp, Qor_Obj *dictPtr,
			    Qor_Obj *keyPtr, Qor_Obj **valuePtrPtr);
QOR_API int		Qor_DictObjRemove(Qor_Interp *interp, Qor_Obj *dictPtr,
			    Qor_Obj *keyPtr);
QOR_API int		Qor_DictObjSize(Qor_Interp *interp, Qor_Obj *dictPtr,
			    int *sizePtr);
/* Starts an iteration and may fail, for which it has a status and an interpreter; Qor_DictObjNext
   has neither. A loop tests *donePtr before using the key and value. A caller that leaves early
   must call Qor_DictObjDone, since the search holds a reference. */
QOR_API int		Qor_DictObjFirst(Qor_Interp *interp, Qor_Obj *dictPtr,
			    Qor_DictSearch *searchPtr, Qor_Obj **keyPtrPtr,
			    Qor_Obj **valuePtrPtr, int *donePtr);
QOR_API void		Qor_DictObjNext(Qor_DictSearch *searchPtr,
			    Qor_Obj **keyPtrPtr, Qor_Obj **valuePtrPtr,
			    int *donePtr);
QOR_API void		Qor_DictObjDone(Qor_DictSearch *searchPtr);
/* The keys form a path through nested dictionaries. With keyc 2 and the keys a and b, the value
   goes under b in the dictionary stored under a. */
QOR_API int		Qor_DictObjPutKeyList(Qor_Interp *interp,
			    Qor_Obj *dictPtr, int keyc, Qor_Obj *const keyv[],
			    Qor_Obj *valuePtr);
QOR_API int		Qor_DictObjRemoveKeyList(Qor_Interp *interp,
			    Qor_Obj *dictPtr, int keyc, Qor_Obj *const keyv[]);

/*
 * ========================================================================
 * Memory statistics: qorThreadAlloc.cc
 * ========================================================================
 */

QOR_API void		Qor_GetMemoryInfo(Qor_DString *dsPtr);

/*
 * ========================================================================
 * Script parser: qorParse.cc
 * ========================================================================
 */

/* Token types; a token's components are the tokens that follow it. */
#define QOR_TOKEN_WORD		1
/* The types are powers of two, so one mask can test for several. The three word types together are
   1 | 2 | 256 = 259. */
#define QOR_TOKEN_SIMPLE_WORD	2
#define QOR_TOKEN_TEXT		4
#define QOR_TOKEN_BS		8
#define QOR_TOKEN_COMMAND	16
#define QOR_TOKEN_VARIABLE	32
#define QOR_TOKEN_SUB_EXPR	64
#define QOR_TOKEN_OPERATOR	128
#define QOR_TOKEN_EXPAND_WORD	256

/* Parse error types (errorType). */
#define QOR_PARSE_SUCCESS		0
#define QOR_PARSE_QUOTE_EXTRA		1
#define QOR_PARSE_BRACE_EXTRA		2
#define QOR_PARSE_MISSING_BRACE		3
#define QOR_PARSE_MISSING_BRACKET	4
#define QOR_PARSE_MISSING_PAREN		5
#define QOR_PARSE_MISSING_QUOTE		6
#define QOR_PARSE_MISSING_VAR_BRACE	7
#define QOR_PARSE_SYNTAX		8
#define QOR_PARSE_BAD_NUMBER		9

/* Which substitutions a token scan performs. */
#define QOR_SUBST_COMMANDS	1
#define QOR_SUBST_VARIABLES	2
#define QOR_SUBST_BACKSLASHES	4
/* The three bits together: 1 | 2 | 4 = 7. A new substitution bit has to be added here too, or
   callers asking for everything would miss it. */
#define QOR_SUBST_ALL		7

/* A tree stored as a flat array. To step over a token with everything that belongs to it, advance
   by numComponents + 1; a token with 2 components at index 3 is followed by the next one at index
   6. */
typedef struct Qor_Token {
    int32_t type;
    const char *start;		/* first source byte */
    int size;			/* bytes in the source */
    int numComponents;		/* following tokens that belong to this one */
} Qor_Token;

/* Tokens of a command that need no allocation. */
#define QOR_PARSE_STATIC_TOKENS 20

/* One parsed command; every pointer points into the caller's text. */
typedef struct Qor_Parse {
    const char *commentStart;	/* null when no comment precedes */
    int commentSize;
    const char *commandStart;
    int commandSize;		/* up to and including the terminator */
    int numWords;
    /* The array of numTokens tokens in use, with room for tokensAvailable. While it points at
       staticTokens, a plain copy of the record would still refer to the original. */
    Qor_Token *tokenPtr;
    int numTokens;
    int tokensAvailable;
    int errorType;
    const char *string;
    const char *end;
    /* Kept in the record together with the text limits, so helpers that receive just the record
       can still report errors. */
    Qor_Interp *interp;
    const char *term;		/* where parsing stopped */
    int incomplete;		/* more text could complete the construct */
    /* Makes the record large, but lets a command of up to 20 tokens be parsed without a separate
       block. */
    Qor_Token staticTokens[QOR_PARSE_STATIC_TOKENS];
} Qor_Parse;

QOR_API int		Qor_ParseCommand(Qor_Interp *interp, const char *start,
			    int numBytes, int nested, Qor_Parse *parsePtr);
/* A nonzero append adds the tokens to a record that is already in use. With zero the record is
   started afresh, and tokens held in it would be lost. */
QOR_API int		Qor_ParseVarName(Qor_Interp *interp, const char *start,
			    int numBytes, Qor_Parse *parsePtr, int append);
/* As above, with the place after the construct reported through termPtr, so the caller can go on
   from there. */
QOR_API int		Qor_ParseBraces(Qor_Interp *interp, const char *start,
			    int numBytes, Qor_Parse *parsePtr, int append,
			    const char **termPtr);
QOR_API int		Qor_ParseQuotedString(Qor_Interp *interp,
			    const char *start, int numBytes, Qor_Parse *parsePtr,
			    int append, const char **termPtr);
/* Belongs after a successful parse, because the tokens may have outgrown staticTokens and then lie
   in a separate block. The tokens must not be used afterwards. */
QOR_API void		Qor_FreeParse(Qor_Parse *parsePtr);
QOR_API int		Qor_CommandComplete(const char *script);
/* dst comes without a size, so the caller must provide room for a whole encoded character. readPtr
   tells how much of the source the sequence took. */
QOR_API int		Qor_UtfBackslash(const char *src, int *readPtr, char *dst);
/* Returns a single char and so cannot deliver a character of two or three bytes. Qor_UtfBackslash
   can. */
QOR_API char		Qor_Backslash(const char *src, int *readPtr);
QOR_API const char *	Qor_ParseVar(Qor_Interp *interp, const char *start,
			    const char **termPtr);

/*
 * ========================================================================
 * Byte arrays: qorBinary.cc; the format engine: qorFormat.cc
 * ========================================================================
 */

/* A negative length counts as 0. */
QOR_API Qor_Obj *	Qor_NewByteArrayObj(const unsigned char *bytes,
			    int length);
QOR_API Qor_Obj *	Qor_DbNewByteArrayObj(const unsigned char *bytes,
			    int length, const char *file, int line);
QOR_API void		Qor_SetByteArrayObj(Qor_Obj *objPtr,
			    const unsigned char *bytes, int length);
/* The data may contain zero bytes, so the length must come from lengthPtr and not from strlen. */
QOR_API unsigned char *	Qor_GetByteArrayFromObj(Qor_Obj *objPtr,
			    int *lengthPtr);
/* Use the returned pointer after a resize. An address fetched before may refer to a block that has
   since been moved. */
QOR_API unsigned char *	Qor_SetByteArrayLength(Qor_Obj *objPtr, int length);

/*
 * Appends the formatted arguments to an unshared value; on error the value
 * keeps its length on entry. Qor_Format returns a new value or none.
 */
QOR_API int		Qor_AppendFormatToObj(Qor_Interp *interp,
			    Qor_Obj *objPtr, const char *format, int objc,
			    Qor_Obj *const objv[]);
/* Needs no target value. An error shows as a missing result, while Qor_AppendFormatToObj reports
   it by its status. */
QOR_API Qor_Obj *	Qor_Format(Qor_Interp *interp, const char *format,
			    int objc, Qor_Obj *const objv[]);

/*
 * ========================================================================
 * Substitution: qorControl.cc
 * ========================================================================
 */

/*
 * Substitutes a template under the QOR_SUBST_* flags. The first returns
 * the result value (also left as the interpreter result; the caller takes
 * its own reference to keep it) or null on error; the second is its NRE
 * form and returns the completion code.
 */
QOR_API Qor_Obj *	Qor_SubstObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int flags);
QOR_API int		Qor_NRSubstObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int flags);

/*
 * ========================================================================
 * Encodings: qorEncoding.cc
 * ========================================================================
 */

typedef struct Qor_Encoding_ *Qor_Encoding;

/*
 * Converts as much of src as fits in dst; reports the bytes consumed, the
 * bytes written and the characters produced, and returns a CONV_* code.
 * *statePtr belongs to the caller's conversion stream.
 */
typedef int (Qor_EncodingConvertProc)(ClientData clientData, const char *src,
	int srcLen, int flags, int *statePtr, char *dst, int dstLen,
	int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr);
typedef void (Qor_EncodingFreeProc)(ClientData clientData);

/* clientData is passed to the three procedures, so one pair of converters can serve several
   encodings that differ only in their data. */
typedef struct Qor_EncodingType {
    const char *encodingName;
    Qor_EncodingConvertProc *toUtfProc;
    Qor_EncodingConvertProc *fromUtfProc;
    Qor_EncodingFreeProc *freeProc;	/* may be null */
    ClientData clientData;
    int nullSize;		/* 1 or 2: width of the external NUL */
} Qor_EncodingType;

/* Conversion flags. */
#define CONV_START		1	/* first call: reset the state */
/* A text converted in one call passes CONV_START | CONV_END, which is 3. In a stream the first
   piece carries CONV_START, the last CONV_END and those between neither. */
#define CONV_END		2	/* no more input follows */
#define CONV_STOP_ON_ERROR	4	/* fail instead of substituting */

/* Conversion results. */
#define CONV_OK			0
/* No failure in the middle of a stream. Keep the unread bytes and put them in front of the next
   piece: with 10 bytes given and 8 read, 2 are carried over. */
#define CONV_MULTIBYTE		(-1)	/* input ends inside a character */
#define CONV_SYNTAX		(-2)	/* malformed input */
#define CONV_UNKNOWN		(-3)	/* character not representable */
/* Part of the input may have been converted. Empty the buffer and go on at src plus the bytes
   reported as read. */
#define CONV_NOSPACE		(-4)	/* output buffer full */

QOR_API Qor_Encoding	Qor_CreateEncoding(const Qor_EncodingType *typePtr);
QOR_API Qor_Encoding	Qor_GetEncoding(Qor_Interp *interp, const char *name);
/* Gives back an encoding obtained from Qor_GetEncoding, so the two calls are paired. */
QOR_API void		Qor_FreeEncoding(Qor_Encoding encoding);
QOR_API const char *	Qor_GetEncodingName(Qor_Encoding encoding);
QOR_API void		Qor_GetEncodingNames(Qor_Interp *interp);
QOR_API int		Qor_SetSystemEncoding(Qor_Interp *interp,
			    const char *name);
QOR_API int		Qor_GetEncodingFromObj(Qor_Interp *interp,
			    Qor_Obj *objPtr, Qor_Encoding *encodingPtr);
/* The search path is the calling thread's copy (borrowed). */
QOR_API Qor_Obj *	Qor_GetEncodingSearchPath(void);
QOR_API int		Qor_SetEncodingSearchPath(Qor_Obj *searchPath);
QOR_API const char *	Qor_GetDefaultEncodingDir(void);
QOR_API void		Qor_SetDefaultEncodingDir(const char *path);
/* Three counts come back besides the code: bytes read, bytes written and characters produced. They
   differ for multibyte text. *statePtr must be kept unchanged between the calls of one stream. */
QOR_API int		Qor_ExternalToUtf(Qor_Interp *interp,
			    Qor_Encoding encoding, const char *src, int srcLen,
			    int flags, int *statePtr, char *dst, int dstLen,
			    int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr);
QOR_API int		Qor_UtfToExternal(Qor_Interp *interp,
			    Qor_Encoding encoding, const char *src, int srcLen,
			    int flags, int *statePtr, char *dst, int dstLen,
			    int *srcReadPtr, int *dstWrotePtr, int *dstCharsPtr);
/* Converts a whole text and returns no conversion code. A caller that has to detect malformed
   input needs the buffer form above. */
QOR_API char *		Qor_ExternalToUtfDString(Qor_Encoding encoding,
			    const char *src, int srcLen, Qor_DString *dsPtr);
QOR_API char *		Qor_UtfToExternalDString(Qor_Encoding encoding,
			    const char *src, int srcLen, Qor_DString *dsPtr);
/* Leaves the name in *bufPtr (initialised here) and returns its text. */
QOR_API const char *	Qor_GetEncodingNameFromEnvironment(Qor_DString *bufPtr);
QOR_API void		Qor_FindExecutable(const char *argv0);

/*
 * ========================================================================
 * Thread primitives and asynchronous handlers: qorThread.cc, qorAsync.cc
 * (platform layer: qorUnixThrd.cc)
 * ========================================================================
 */

/* Seconds and microseconds: a relative span or an absolute moment. */
typedef struct Qor_Time {
    /* A 32-bit count of seconds, which spans about 68 years in either direction. */
    int32_t sec;
    /* The part below one second: 1.5 seconds is sec 1 and usec 500000. */
    int32_t usec;
} Qor_Time;

typedef struct Qor_ThreadId_ *Qor_ThreadId;
/* Pointer-sized cells, null until first use; then created lazily. */
typedef struct Qor_Mutex_ *Qor_Mutex;
/* As the cell starts out null, a static variable is ready for use without an init call. */
typedef struct Qor_Condition_ *Qor_Condition;
/* An integer cell, 0 until the first store assigns the next key. */
typedef int Qor_ThreadDataKey;
typedef struct Qor_AsyncHandler_ *Qor_AsyncHandler;

/* Has no result of its own. A status for Qor_JoinThread is given by Qor_ExitThread. */
typedef void (Qor_ThreadCreateProc)(ClientData clientData);
/* Receives the current completion code and returns the one to go on with. A handler that has
   nothing to change returns code as it is. */
typedef int (Qor_AsyncProc)(ClientData clientData, Qor_Interp *interp,
	int code);

/* Flags and stack size of Qor_CreateThread. */
#define QOR_THREAD_NOFLAGS		0
/* Needed for a thread that Qor_JoinThread will wait for. */
#define QOR_THREAD_JOINABLE		1
#define QOR_THREAD_STACK_DEFAULT	0

/* The new thread reads clientData on its own schedule, possibly after the creating function has
   returned. It must not point to a local variable unless the creator waits for the thread. */
QOR_API int		Qor_CreateThread(Qor_ThreadId *idPtr,
			    Qor_ThreadCreateProc *proc, ClientData clientData,
			    int stackSize, int flags);
/* 0 on success, 1 on failure; *resultPtr gets the exit status. */
QOR_API int		Qor_JoinThread(Qor_ThreadId threadId, int *resultPtr);
QOR_API QOR_NORETURN void Qor_ExitThread(int status);
QOR_API Qor_ThreadId	Qor_GetCurrentThread(void);

/* Takes the address of the cell, because the first use stores the created mutex there. The cell
   has to be shared by address; a copy made before that use would become a different mutex. */
QOR_API void		Qor_MutexLock(Qor_Mutex *mutexPtr);
QOR_API void		Qor_MutexUnlock(Qor_Mutex *mutexPtr);
QOR_API void		Qor_MutexFinalize(Qor_Mutex *mutexPtr);
/* Null timePtr: no limit. Callers re-check their predicate on return. */
QOR_API void		Qor_ConditionWait(Qor_Condition *condPtr,
			    Qor_Mutex *mutexPtr, const Qor_Time *timePtr);
/* Change the predicate while holding the mutex that the waiters use. Otherwise a waiter could test
   the old state, miss this call and then sleep. */
QOR_API void		Qor_ConditionNotify(Qor_Condition *condPtr);
QOR_API void		Qor_ConditionFinalize(Qor_Condition *condPtr);
/* The calling thread's zero-filled block of size bytes for the key. */
QOR_API void *		Qor_GetThreadData(Qor_ThreadDataKey *keyPtr, int size);

QOR_API Qor_AsyncHandler Qor_AsyncCreate(Qor_AsyncProc *proc,
			    ClientData clientData);
/* Any thread may mark a handler; its owner runs it at a safe point. */
QOR_API void		Qor_AsyncMark(Qor_AsyncHandler async);
QOR_API int		Qor_AsyncInvoke(Qor_Interp *interp, int code);
QOR_API int		Qor_AsyncReady(void);
QOR_API void		Qor_AsyncDelete(Qor_AsyncHandler async);

/*
 * ========================================================================
 * Notifier and event queue: qorNotify.cc, qorUnixNotfy.cc
 * ========================================================================
 */

/* Event kinds: the flags of Qor_DoOneEvent and of event procedures. */
#define DONT_WAIT	2
#define WINDOW_EVENTS	4
#define FILE_EVENTS	8
#define TIMER_EVENTS	16
#define IDLE_EVENTS	32
/* The complement of DONT_WAIT: it sets the event bits above and all unnamed bits too, so a kind
   added later is included. ALL_EVENTS | DONT_WAIT asks for any event without waiting. */
#define ALL_EVENTS	(~DONT_WAIT)

/* File readiness (file and channel handlers). */
#ifndef READABLE
#   define READABLE	2
#endif
#ifndef WRITABLE
/* Guarded, so a definition from a header included earlier wins. The value must be the same
   wherever masks are exchanged, as QOR_WRITABLE simply takes the one in force. */
#   define WRITABLE	4
#endif
#ifndef EXCEPTION
#   define EXCEPTION	8
#endif

typedef enum {
    QUEUE_TAIL = 0, QUEUE_HEAD = 1, QUEUE_MARK = 2
} Qor_QueuePosition;

#define SERVICE_NONE	0
#define SERVICE_ALL	1

typedef struct Qor_Event Qor_Event;
/* Returns nonzero when the event was handled (the queue frees it). */
typedef int (Qor_EventProc)(Qor_Event *evPtr, int flags);
/* Header of every queued event; producers allocate a larger record. */
struct Qor_Event {
    /* Must stay at the start of a producer's larger record, as its first member. The event
       procedure then casts the Qor_Event * it gets to the full record type. */
    Qor_EventProc *proc;
    Qor_Event *next;
};

typedef void (Qor_EventSetupProc)(ClientData clientData, int flags);
typedef void (Qor_EventCheckProc)(ClientData clientData, int flags);
/* Returns 1 for an event Qor_DeleteEvents should remove. */
typedef int (Qor_EventDeleteProc)(Qor_Event *evPtr, ClientData clientData);
typedef void (Qor_FileProc)(ClientData clientData, int mask);

typedef void (Qor_SetTimerProc)(const Qor_Time *timePtr);
typedef int (Qor_WaitForEventProc)(const Qor_Time *timePtr);
typedef void (Qor_CreateFileHandlerProc)(int fd, int mask, Qor_FileProc *proc,
	ClientData clientData);
typedef void (Qor_DeleteFileHandlerProc)(int fd);
/* The word it returns is the one that the finalize and alert procedures receive, so a replacement
   notifier can keep its per-thread record there. */
typedef ClientData (Qor_InitNotifierProc)(void);
typedef void (Qor_FinalizeNotifierProc)(ClientData clientData);
typedef void (Qor_AlertNotifierProc)(ClientData clientData);
typedef void (Qor_ServiceModeHookProc)(int mode);

/* Replacement notifier procedures; a null entry keeps the built-in one. */
typedef struct Qor_NotifierProcs {
    /* The eight slots correspond to the eight notifier functions declared below, from
       Qor_InitNotifier to Qor_WaitForEvent. A signature changed there has to change in the
       procedure type too. */
    Qor_SetTimerProc *setTimerProc;
    Qor_WaitForEventProc *waitForEventProc;
    Qor_CreateFileHandlerProc *createFileHandlerProc;
    Qor_DeleteFileHandlerProc *deleteFileHandlerProc;
    Qor_InitNotifierProc *initNotifierProc;
    Qor_FinalizeNotifierProc *finalizeNotifierProc;
    Qor_AlertNotifierProc *alertNotifierProc;
    Qor_ServiceModeHookProc *serviceModeHookProc;
} Qor_NotifierProcs;

QOR_API void		Qor_SetNotifier(const Qor_NotifierProcs *procsPtr);
QOR_API void		Qor_CreateEventSource(Qor_EventSetupProc *setupProc,
			    Qor_EventCheckProc *checkProc, ClientData clientData);
/* An event source has no handle. It is found by its two procedures and data word, so pass the same
   three values as at creation. */
QOR_API void		Qor_DeleteEventSource(Qor_EventSetupProc *setupProc,
			    Qor_EventCheckProc *checkProc, ClientData clientData);
/* The queue takes the event (allocated with Qor_Alloc) and frees it. */
QOR_API void		Qor_QueueEvent(Qor_Event *evPtr,
			    Qor_QueuePosition position);
/* Unlike Qor_QueueEvent it names the receiving thread. Waking that thread is a separate call,
   Qor_ThreadAlert, so queue the event first and alert afterwards. */
QOR_API void		Qor_ThreadQueueEvent(Qor_ThreadId threadId,
			    Qor_Event *evPtr, Qor_QueuePosition position);
QOR_API void		Qor_ThreadAlert(Qor_ThreadId threadId);
QOR_API void		Qor_DeleteEvents(Qor_EventDeleteProc *proc,
			    ClientData clientData);
QOR_API int		Qor_ServiceEvent(int flags);
QOR_API int		Qor_GetServiceMode(void);
QOR_API int		Qor_SetServiceMode(int mode);
QOR_API void		Qor_SetMaxBlockTime(const Qor_Time *timePtr);
/* flags combines event kinds with DONT_WAIT, so a single word says both what to serve and whether
   to block. */
QOR_API int		Qor_DoOneEvent(int flags);
QOR_API int		Qor_ServiceAll(void);

QOR_API ClientData	Qor_InitNotifier(void);
QOR_API void		Qor_FinalizeNotifier(ClientData clientData);
QOR_API void		Qor_AlertNotifier(ClientData clientData);
QOR_API void		Qor_SetTimer(const Qor_Time *timePtr);
QOR_API void		Qor_ServiceModeHook(int mode);
QOR_API void		Qor_CreateFileHandler(int fd, int mask,
			    Qor_FileProc *proc, ClientData clientData);
QOR_API void		Qor_DeleteFileHandler(int fd);
QOR_API int		Qor_WaitForEvent(const Qor_Time *timePtr);

/*
 * ========================================================================
 * Timers, idle callbacks, background errors and exit: qorTimer.cc,
 * qorEvent.cc
 * ========================================================================
 */

typedef struct Qor_TimerToken_ *Qor_TimerToken;
typedef void (Qor_TimerProc)(ClientData clientData);
typedef void (Qor_IdleProc)(ClientData clientData);
typedef void (Qor_ExitProc)(ClientData clientData);
typedef void (Qor_GetTimeProc)(Qor_Time *timePtr, ClientData clientData);
typedef void (Qor_ScaleTimeProc)(Qor_Time *timePtr, ClientData clientData);

QOR_API void		Qor_GetTime(Qor_Time *timePtr);
/* Both procedures are installed in one call with one data word, so a clock that runs at another
   rate and the scaling of spans stay consistent. */
QOR_API void		Qor_SetTimeProc(Qor_GetTimeProc *getProc,
			    Qor_ScaleTimeProc *scaleProc, ClientData clientData);
QOR_API void		Qor_QueryTimeProc(Qor_GetTimeProc **getProc,
			    Qor_ScaleTimeProc **scaleProc,
			    ClientData *clientData);
QOR_API void		Qor_Sleep(int ms);

/* Returns a token, which is what Qor_DeleteTimerHandler needs. Two timers with the same procedure
   and data can therefore be told apart. */
QOR_API Qor_TimerToken	Qor_CreateTimerHandler(int milliseconds,
			    Qor_TimerProc *proc, ClientData clientData);
QOR_API void		Qor_DeleteTimerHandler(Qor_TimerToken token);
QOR_API void		Qor_DoWhenIdle(Qor_IdleProc *proc, ClientData clientData);
/* Idle calls have no token. The procedure and data word identify them, so calls registered with
   the same pair cannot be cancelled separately. */
QOR_API void		Qor_CancelIdleCall(Qor_IdleProc *proc,
			    ClientData clientData);

QOR_API void		Qor_BackgroundException(Qor_Interp *interp, int code);
QOR_API void		Qor_BackgroundError(Qor_Interp *interp);

QOR_API void		Qor_CreateExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
QOR_API void		Qor_DeleteExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
/* Same signature as Qor_CreateExitHandler, but for the end of a thread. Remove it with
   Qor_DeleteThreadExitHandler and the same pair, not with the process-wide function. */
QOR_API void		Qor_CreateThreadExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
QOR_API void		Qor_DeleteThreadExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
/* The application exit procedure gets the status as its client data. */
QOR_API Qor_ExitProc *	Qor_SetExitProc(Qor_ExitProc *proc);
/* Does not return, so code after the call is dropped. Qor_Finalize does return and leaves the
   decision to end the process to its caller. */
QOR_API QOR_NORETURN void Qor_Exit(int status);
QOR_API void		Qor_Finalize(void);
QOR_API void		Qor_FinalizeThread(void);


/*
 * ========================================================================
 * Channels: qorIO.cc, qorIOUtil.cc, qorIOCmd.cc (drivers: unix/)
 * ========================================================================
 */

typedef struct Qor_Channel_ *Qor_Channel;

/* Driver descriptor versions; any other value is version 1, whose version
 * field holds the block-mode procedure itself. */
typedef struct Qor_ChannelTypeVersion_ *Qor_ChannelTypeVersion;
/* A procedure address held in the version field compares above 5 when read as a number. A test for
   version 3 or later must therefore rule out such addresses first. */
#define QOR_CHANNEL_VERSION_1	((Qor_ChannelTypeVersion) 0x1)
#define QOR_CHANNEL_VERSION_2	((Qor_ChannelTypeVersion) 0x2)
#define QOR_CHANNEL_VERSION_3	((Qor_ChannelTypeVersion) 0x3)
#define QOR_CHANNEL_VERSION_4	((Qor_ChannelTypeVersion) 0x4)
#define QOR_CHANNEL_VERSION_5	((Qor_ChannelTypeVersion) 0x5)

/* Channel directions and readiness (the notifier's flags). */
#define QOR_READABLE	READABLE
/* Follows whatever value WRITABLE has at this point, so the channel and notifier masks agree. */
#define QOR_WRITABLE	WRITABLE
#define QOR_EXCEPTION	EXCEPTION

/* Blocking modes of blockModeProc. */
#define QOR_MODE_BLOCKING	0
#define QOR_MODE_NONBLOCKING	1

/* Actions of threadActionProc. */
#define QOR_CHANNEL_THREAD_INSERT	0
#define QOR_CHANNEL_THREAD_REMOVE	1

/* Standard channel kinds (Qor_GetStdChannel) and command-channel flags. */
#define QOR_STDIN	2
#define QOR_STDOUT	4
#define QOR_STDERR	8
/* The next free bit after the three standard channels. In the flags of Qor_OpenCommandChannel they
   combine: stdin and stdout with enforcement are 2 | 4 | 16 = 22. */
#define QOR_ENFORCE_MODE 16
#ifndef STD_INPUT
/* One guard covers four names. If another header defines STD_INPUT, the other three are not
   defined here either. */
#   define STD_INPUT	QOR_STDIN
#   define STD_OUTPUT	QOR_STDOUT
#   define STD_ERROR	QOR_STDERR
#   define ENFORCE_MODE	QOR_ENFORCE_MODE
#endif

/* Seek origins (the values of SEEK_SET, SEEK_CUR, SEEK_END). */
#define QOR_SEEK_SET	0
#define QOR_SEEK_CUR	1
#define QOR_SEEK_END	2

typedef int (Qor_DriverBlockModeProc)(ClientData instanceData, int mode);
/* 0 or a POSIX error number. */
typedef int (Qor_DriverCloseProc)(ClientData instanceData, Qor_Interp *interp);
/* flags 0: whole channel, READABLE or WRITABLE: that side only. */
typedef int (Qor_DriverClose2Proc)(ClientData instanceData, Qor_Interp *interp,
	int flags);
/* > 0 bytes read, 0 at end of file, -1 with *errorCodePtr set. */
typedef int (Qor_DriverInputProc)(ClientData instanceData, char *buf,
	int toRead, int *errorCodePtr);
/* Bytes written (maybe fewer than asked), or -1 with *errorCodePtr set. */
typedef int (Qor_DriverOutputProc)(ClientData instanceData, const char *buf,
	int toWrite, int *errorCodePtr);
/* long limits the offset to 2147483647 where it has 32 bits. Drivers for larger files supply the
   wide form as well. */
typedef int (Qor_DriverSeekProc)(ClientData instanceData, long offset,
	int mode, int *errorCodePtr);
typedef int (Qor_DriverSetOptionProc)(ClientData instanceData,
	Qor_Interp *interp, const char *optionName, const char *value);
/* Appends the value, or all name/value pairs when optionName is null. */
typedef int (Qor_DriverGetOptionProc)(ClientData instanceData,
	Qor_Interp *interp, const char *optionName, Qor_DString *dsPtr);
/* Returns nothing, so a driver cannot refuse a mask here. Readiness is reported later through
   Qor_NotifyChannel. */
typedef void (Qor_DriverWatchProc)(ClientData instanceData, int mask);
typedef int (Qor_DriverGetHandleProc)(ClientData instanceData, int direction,
	ClientData *handlePtr);
typedef int (Qor_DriverFlushProc)(ClientData instanceData);
/* Transforms: returns the event mask to pass further up (0 stops it). */
typedef int (Qor_DriverHandlerProc)(ClientData instanceData, int interestMask);
/* Takes and returns 64 bits, so the position is the same on hosts with a 32-bit long. */
typedef Qor_WideInt (Qor_DriverWideSeekProc)(ClientData instanceData,
	Qor_WideInt offset, int mode, int *errorCodePtr);
typedef void (Qor_DriverThreadActionProc)(ClientData instanceData,
	int action);
/* Works in 64 bits like the wide seek, so a file can be cut beyond 2 GiB too. */
typedef int (Qor_DriverTruncateProc)(ClientData instanceData,
	Qor_WideInt length);

/* closeProc value meaning "not provided: call close2Proc with flags 0". */
#define QOR_CLOSE2PROC	((Qor_DriverCloseProc *) 1)

/* The table of a driver's operations. Slots added later stand at the end, so a record built for an
   older version may be shorter, and the version must be checked before the last three are read. */
typedef struct Qor_ChannelType {
    const char *typeName;
    /* In a version 1 record this word is a procedure pointer. Read it through Qor_ChannelVersion,
       which gives a version in either case. */
    Qor_ChannelTypeVersion version;
    /* May hold the QOR_CLOSE2PROC mark, which must not be called. Compare with it first and use
       close2Proc when it matches. */
    Qor_DriverCloseProc *closeProc;
    Qor_DriverInputProc *inputProc;
    Qor_DriverOutputProc *outputProc;
    Qor_DriverSeekProc *seekProc;
    Qor_DriverSetOptionProc *setOptionProc;
    Qor_DriverGetOptionProc *getOptionProc;
    Qor_DriverWatchProc *watchProc;
    Qor_DriverGetHandleProc *getHandleProc;
    Qor_DriverClose2Proc *close2Proc;
    Qor_DriverBlockModeProc *blockModeProc;
    Qor_DriverFlushProc *flushProc;		/* reserved, never called */
    Qor_DriverHandlerProc *handlerProc;
    Qor_DriverWideSeekProc *wideSeekProc;		/* version >= 3 */
    Qor_DriverThreadActionProc *threadActionProc;	/* version >= 4 */
    Qor_DriverTruncateProc *truncateProc;		/* version >= 5 */
} Qor_ChannelType;

typedef void (Qor_ChannelProc)(ClientData clientData, int mask);
typedef void (Qor_CloseProc)(ClientData clientData);

/* Descriptor accessors: null for a slot the version lacks. */
QOR_API const char *	Qor_ChannelName(const Qor_ChannelType *chanTypePtr);
QOR_API Qor_ChannelTypeVersion Qor_ChannelVersion(
			    const Qor_ChannelType *chanTypePtr);
/* In a version 1 record the procedure sits in the version field, in later ones in blockModeProc.
   Using this accessor spares the caller that distinction. */
QOR_API Qor_DriverBlockModeProc *Qor_ChannelBlockModeProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverCloseProc *Qor_ChannelCloseProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverClose2Proc *Qor_ChannelClose2Proc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverInputProc *Qor_ChannelInputProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverOutputProc *Qor_ChannelOutputProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverSeekProc *Qor_ChannelSeekProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverSetOptionProc *Qor_ChannelSetOptionProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverGetOptionProc *Qor_ChannelGetOptionProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverWatchProc *Qor_ChannelWatchProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverGetHandleProc *Qor_ChannelGetHandleProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverFlushProc *Qor_ChannelFlushProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverHandlerProc *Qor_ChannelHandlerProc(
			    const Qor_ChannelType *chanTypePtr);
/* Reads a slot that exists from version 3 on; the thread action and truncate accessors below need
   versions 4 and 5. Going through them avoids reading past the end of an older record. */
QOR_API Qor_DriverWideSeekProc *Qor_ChannelWideSeekProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverThreadActionProc *Qor_ChannelThreadActionProc(
			    const Qor_ChannelType *chanTypePtr);
QOR_API Qor_DriverTruncateProc *Qor_ChannelTruncateProc(
			    const Qor_ChannelType *chanTypePtr);

/* Creation, registration and lookup. */
QOR_API Qor_Channel	Qor_CreateChannel(const Qor_ChannelType *typePtr,
			    const char *chanName, ClientData instanceData,
			    int mask);
QOR_API void		Qor_RegisterChannel(Qor_Interp *interp,
			    Qor_Channel chan);
QOR_API int		Qor_UnregisterChannel(Qor_Interp *interp,
			    Qor_Channel chan);
QOR_API int		Qor_DetachChannel(Qor_Interp *interp, Qor_Channel chan);
/* The channel is returned and its direction mask goes out through modePtr, so one lookup answers
   whether it can be read or written. */
QOR_API Qor_Channel	Qor_GetChannel(Qor_Interp *interp, const char *chanName,
			    int *modePtr);
QOR_API int		Qor_GetChannelNames(Qor_Interp *interp);
QOR_API int		Qor_GetChannelNamesEx(Qor_Interp *interp,
			    const char *pattern);
QOR_API int		Qor_IsChannelRegistered(Qor_Interp *interp,
			    Qor_Channel chan);
QOR_API int		Qor_IsChannelShared(Qor_Channel chan);
QOR_API int		Qor_IsChannelExisting(const char *chanName);
QOR_API int		Qor_IsStandardChannel(Qor_Channel chan);
QOR_API Qor_Channel	Qor_GetStdChannel(int type);
/* The channel comes first and the kind second, while Qor_GetStdChannel takes the kind alone. */
QOR_API void		Qor_SetStdChannel(Qor_Channel chan, int type);
QOR_API const char *	Qor_GetChannelName(Qor_Channel chan);
QOR_API int		Qor_GetChannelMode(Qor_Channel chan);
QOR_API const Qor_ChannelType *Qor_GetChannelType(Qor_Channel chan);
QOR_API ClientData	Qor_GetChannelInstanceData(Qor_Channel chan);
QOR_API Qor_Channel	Qor_GetStackedChannel(Qor_Channel chan);
/* Transforms can be stacked on a channel. A pointer kept from before the stacking may not be the
   outermost layer, which this function finds. */
QOR_API Qor_Channel	Qor_GetTopChannel(Qor_Channel chan);
QOR_API Qor_ThreadId	Qor_GetChannelThread(Qor_Channel chan);
QOR_API int		Qor_GetChannelBufferSize(Qor_Channel chan);
QOR_API void		Qor_SetChannelBufferSize(Qor_Channel chan, int sz);
/* A channel may have different handles for its two directions, as a pair of pipes does, so the
   caller has to name one. */
QOR_API int		Qor_GetChannelHandle(Qor_Channel chan, int direction,
			    ClientData *handlePtr);
QOR_API void		Qor_CreateCloseHandler(Qor_Channel chan,
			    Qor_CloseProc *proc, ClientData clientData);
/* Found by procedure and data word; both must be those given to Qor_CreateCloseHandler. */
QOR_API void		Qor_DeleteCloseHandler(Qor_Channel chan,
			    Qor_CloseProc *proc, ClientData clientData);
QOR_API void		Qor_CutChannel(Qor_Channel chan);
QOR_API void		Qor_SpliceChannel(Qor_Channel chan);

/* Output. */
QOR_API int		Qor_Write(Qor_Channel chan, const char *src,
			    int srcLen);
QOR_API int		Qor_WriteChars(Qor_Channel chan, const char *src,
			    int srcLen);
QOR_API int		Qor_WriteObj(Qor_Channel chan, Qor_Obj *objPtr);
QOR_API int		Qor_WriteRaw(Qor_Channel chan, const char *src,
			    int srcLen);
QOR_API int		Qor_Flush(Qor_Channel chan);
QOR_API int		Qor_OutputBuffered(Qor_Channel chan);

/* Input. */
QOR_API int		Qor_ReadChars(Qor_Channel chan, Qor_Obj *objPtr,
			    int toRead, int appendFlag);
/* Fills a plain buffer, which must have room for toRead bytes. Qor_ReadChars delivers into a value
   instead, which can grow. */
QOR_API int		Qor_Read(Qor_Channel chan, char *bufPtr, int toRead);
QOR_API int		Qor_ReadRaw(Qor_Channel chan, char *dst,
			    int bytesToRead);
QOR_API int		Qor_GetsObj(Qor_Channel chan, Qor_Obj *objPtr);
/* Delivers the line into a dynamic string, for callers that do not work with values. Qor_GetsObj
   does the same with a value. */
QOR_API int		Qor_Gets(Qor_Channel chan, Qor_DString *dsPtr);
QOR_API int		Qor_Ungets(Qor_Channel chan, const char *str, int len,
			    int atHead);
QOR_API int		Qor_Eof(Qor_Channel chan);
/* A read that brings nothing can mean the end of the data or just none so far on a non-blocking
   channel. Together with Qor_Eof this tells the two apart. */
QOR_API int		Qor_InputBlocked(Qor_Channel chan);
QOR_API int		Qor_InputBuffered(Qor_Channel chan);
QOR_API int		Qor_ChannelBuffered(Qor_Channel chan);

/* Positioning. */
QOR_API Qor_WideInt	Qor_Seek(Qor_Channel chan, Qor_WideInt offset,
			    int mode);
QOR_API Qor_WideInt	Qor_Tell(Qor_Channel chan);
/* The int offset reaches up to 2147483647. Larger files need Qor_Seek and Qor_Tell. */
QOR_API int		Qor_SeekOld(Qor_Channel chan, int offset, int mode);
QOR_API int		Qor_TellOld(Qor_Channel chan);
QOR_API int		Qor_TruncateChannel(Qor_Channel chan,
			    Qor_WideInt length);

/* Options. */
QOR_API int		Qor_SetChannelOption(Qor_Interp *interp,
			    Qor_Channel chan, const char *optionName,
			    const char *newValue);
/* A driver's option procedure appends to the string, so dsPtr has to be initialised before the
   call. */
QOR_API int		Qor_GetChannelOption(Qor_Interp *interp,
			    Qor_Channel chan, const char *optionName,
			    Qor_DString *dsPtr);
/* Error builder for drivers; optionList: option names without dashes. */
QOR_API int		Qor_BadChannelOption(Qor_Interp *interp,
			    const char *optionName, const char *optionList);

/* Events. */
QOR_API void		Qor_CreateChannelHandler(Qor_Channel chan, int mask,
			    Qor_ChannelProc *proc, ClientData clientData);
/* The handler is found by procedure and data word. The mask is not part of its identity and need
   not be given. */
QOR_API void		Qor_DeleteChannelHandler(Qor_Channel chan,
			    Qor_ChannelProc *proc, ClientData clientData);
QOR_API void		Qor_NotifyChannel(Qor_Channel chan, int mask);

/* Closing. */
QOR_API int		Qor_Close(Qor_Interp *interp, Qor_Channel chan);
/* flags: READABLE or WRITABLE closes that side only. */
QOR_API int		Qor_CloseEx(Qor_Interp *interp, Qor_Channel chan,
			    int flags);
QOR_API void		Qor_ClearChannelHandlers(Qor_Channel channel);

/* Driver messages (an option/value list plus the message). */
QOR_API void		Qor_SetChannelError(Qor_Channel chan, Qor_Obj *msg);
QOR_API void		Qor_GetChannelError(Qor_Channel chan, Qor_Obj **msg);
QOR_API void		Qor_SetChannelErrorInterp(Qor_Interp *interp,
			    Qor_Obj *msg);
QOR_API void		Qor_GetChannelErrorInterp(Qor_Interp *interp,
			    Qor_Obj **msg);

/* Stacked transforms. */
QOR_API Qor_Channel	Qor_StackChannel(Qor_Interp *interp,
			    const Qor_ChannelType *typePtr,
			    ClientData instanceData, int mask,
			    Qor_Channel prevChan);
QOR_API int		Qor_UnstackChannel(Qor_Interp *interp,
			    Qor_Channel chan);

/* Host error numbers: the thread's errno and its symbolic name and text;
 * Qor_PosixError also sets the error code "POSIX name text". */
QOR_API int		Qor_GetErrno(void);
QOR_API void		Qor_SetErrno(int err);
/* Takes no number, so it has to go by the current errno. Call it before anything that may change
   errno. Qor_ErrnoMsg takes the number and can be used later. */
QOR_API const char *	Qor_ErrnoId(void);
QOR_API const char *	Qor_ErrnoMsg(int err);
QOR_API const char *	Qor_PosixError(Qor_Interp *interp);

/* Expressions. */
QOR_API int		Qor_ExprObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    Qor_Obj **resultPtrPtr);
/* The result is a long, whose width depends on the host. Where 64 bits are needed everywhere, take
   the value from Qor_ExprObj and read it with Qor_GetWideIntFromObj. */
QOR_API int		Qor_ExprLongObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    long *ptr);
QOR_API int		Qor_ExprDoubleObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    double *ptr);
QOR_API int		Qor_ExprBooleanObj(Qor_Interp *interp, Qor_Obj *objPtr,
			    int *ptr);
QOR_API int		Qor_ExprString(Qor_Interp *interp, const char *expr);
/* The string forms start from plain text on each call. For an expression used again and again, the
   value forms leave a place to keep a converted form. */
QOR_API int		Qor_ExprLong(Qor_Interp *interp, const char *expr,
			    long *ptr);
QOR_API int		Qor_ExprDouble(Qor_Interp *interp, const char *expr,
			    double *ptr);
QOR_API int		Qor_ExprBoolean(Qor_Interp *interp, const char *expr,
			    int *ptr);
/*
 * The token form of an expression: SUB_EXPR and OPERATOR tokens over the
 * text (numBytes < 0: up to the NUL). On error only errorType and term are
 * set, and the message is left in the interpreter, if one is given.
 */
QOR_API int		Qor_ParseExpr(Qor_Interp *interp, const char *start,
			    int numBytes, Qor_Parse *parsePtr);

/*
 * ========================================================================
 * File systems, paths and script files: qorFileSystem.cc, qorFCmd.cc,
 * unix/qorUnixFile.cc
 * ========================================================================
 */

/* Host stat record (struct stat from <sys/stat.h>). */
typedef struct stat Qor_StatBuf;
/* Gives the tag file scope, so the prototypes below that name struct utimbuf mean one and the same
   type. */
struct utimbuf;
typedef struct Qor_LoadHandle_ *Qor_LoadHandle;
typedef void (Qor_FSUnloadFileProc)(Qor_LoadHandle loadHandle);

/* What a glob match asks for (Qor_FSMatchInDirectory). */
typedef struct Qor_GlobTypeData {
    /* Type and permission bits live in separate words, since their values overlap:
       QOR_GLOB_TYPE_BLOCK and QOR_GLOB_PERM_RONLY are both 1. */
    int type;			/* QOR_GLOB_TYPE_* bits, 0: any */
    int perm;			/* QOR_GLOB_PERM_* bits, 0: any */
    Qor_Obj *macType;
    Qor_Obj *macCreator;
} Qor_GlobTypeData;

#define QOR_GLOB_TYPE_BLOCK	(1<<0)
#define QOR_GLOB_TYPE_CHAR	(1<<1)
#define QOR_GLOB_TYPE_DIR	(1<<2)
#define QOR_GLOB_TYPE_PIPE	(1<<3)
/* Types combine with |: directories and plain files together are 4 | 16 = 20. */
#define QOR_GLOB_TYPE_FILE	(1<<4)
#define QOR_GLOB_TYPE_LINK	(1<<5)
#define QOR_GLOB_TYPE_SOCK	(1<<6)
#define QOR_GLOB_TYPE_MOUNT	(1<<7)

#define QOR_GLOB_PERM_RONLY	(1<<0)
#define QOR_GLOB_PERM_HIDDEN	(1<<1)
/* Permission bits combine as well: readable and writable is 4 | 8 = 12. The values are not those
   of the host's mode bits. */
#define QOR_GLOB_PERM_R		(1<<2)
#define QOR_GLOB_PERM_W		(1<<3)
#define QOR_GLOB_PERM_X		(1<<4)

/* Link operations of Qor_FSLink (0: read the link). */
#define QOR_CREATE_SYMBOLIC_LINK	0x01
#define QOR_CREATE_HARD_LINK		0x02

/* Path types. */
#define QOR_PATH_ABSOLUTE	0
#define QOR_PATH_RELATIVE	1
#define QOR_PATH_VOLUME_RELATIVE 2

typedef int (Qor_FSPathInFilesystemProc)(Qor_Obj *pathPtr,
	ClientData *clientDataPtr);
/* A copied path value gets its own data from here, and each copy is later given to the free
   procedure. A shared record therefore needs a count. */
typedef ClientData (Qor_FSDupInternalRepProc)(ClientData clientData);
typedef void (Qor_FSFreeInternalRepProc)(ClientData clientData);
typedef Qor_Obj *(Qor_FSInternalToNormalizedProc)(ClientData clientData);
typedef ClientData (Qor_FSCreateInternalRepProc)(Qor_Obj *pathPtr);
typedef int (Qor_FSNormalizePathProc)(Qor_Interp *interp, Qor_Obj *pathPtr,
	int nextCheckpoint);
typedef Qor_Obj *(Qor_FSFilesystemPathTypeProc)(Qor_Obj *pathPtr);
typedef Qor_Obj *(Qor_FSFilesystemSeparatorProc)(Qor_Obj *pathPtr);
/* One type serves both statProc and lstatProc, so the compiler does not notice when a file system
   enters them in the wrong slots. */
typedef int (Qor_FSStatProc)(Qor_Obj *pathPtr, Qor_StatBuf *buf);
typedef int (Qor_FSAccessProc)(Qor_Obj *pathPtr, int mode);
/* Here mode is an int of open flags. The public Qor_FSOpenFileChannel takes a mode string, so
   drivers do not have to parse it. */
typedef Qor_Channel (Qor_FSOpenFileChannelProc)(Qor_Interp *interp,
	Qor_Obj *pathPtr, int mode, int permissions);
typedef int (Qor_FSMatchInDirectoryProc)(Qor_Interp *interp,
	Qor_Obj *resultPtr, Qor_Obj *pathPtr, const char *pattern,
	Qor_GlobTypeData *types);
typedef int (Qor_FSUtimeProc)(Qor_Obj *pathPtr, struct utimbuf *tval);
typedef Qor_Obj *(Qor_FSLinkProc)(Qor_Obj *pathPtr, Qor_Obj *toPtr,
	int linkType);
typedef Qor_Obj *(Qor_FSListVolumesProc)(void);
typedef const char *const *(Qor_FSFileAttrStringsProc)(Qor_Obj *pathPtr,
	Qor_Obj **objPtrRef);
/* index is a position in the table from the attribute strings procedure, so the order of that
   table and the cases handled here must match. */
typedef int (Qor_FSFileAttrsGetProc)(Qor_Interp *interp, int index,
	Qor_Obj *pathPtr, Qor_Obj **objPtrRef);
typedef int (Qor_FSFileAttrsSetProc)(Qor_Interp *interp, int index,
	Qor_Obj *pathPtr, Qor_Obj *objPtr);
typedef int (Qor_FSCreateDirectoryProc)(Qor_Obj *pathPtr);
/* errorPtr can carry a value about the item that failed. A status alone could not say which one it
   was in a recursive removal. */
typedef int (Qor_FSRemoveDirectoryProc)(Qor_Obj *pathPtr, int recursive,
	Qor_Obj **errorPtr);
typedef int (Qor_FSDeleteFileProc)(Qor_Obj *pathPtr);
typedef int (Qor_FSCopyFileProc)(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr);
typedef int (Qor_FSRenameFileProc)(Qor_Obj *srcPathPtr,
	Qor_Obj *destPathPtr);
typedef int (Qor_FSCopyDirectoryProc)(Qor_Obj *srcPathPtr,
	Qor_Obj *destPathPtr, Qor_Obj **errorPtr);
typedef int (Qor_FSLoadFileProc)(Qor_Interp *interp, Qor_Obj *pathPtr,
	Qor_LoadHandle *handlePtr, Qor_FSUnloadFileProc **unloadProcPtr);
/* Version 1: the directory as a path value. */
typedef Qor_Obj *(Qor_FSGetCwdProc)(Qor_Interp *interp);
/* Version 2: host-native data, compared with the previous answer. */
typedef ClientData (Qor_FSGetCwdProc2)(ClientData prevClientData);
typedef int (Qor_FSChdirProc)(Qor_Obj *pathPtr);

typedef struct Qor_FSVersion_ *Qor_FSVersion;
#define QOR_FILESYSTEM_VERSION_1	((Qor_FSVersion) 0x1)
/* Selects how getCwdProc is to be called, so it must match the procedure actually stored there. */
#define QOR_FILESYSTEM_VERSION_2	((Qor_FSVersion) 0x2)

typedef struct Qor_Filesystem {
    const char *typeName;
    /* The size of the record as its provider compiled it, normally sizeof(Qor_Filesystem). It
       shows which of the later slots exist. */
    int structureLength;
    Qor_FSVersion version;
    Qor_FSPathInFilesystemProc *pathInFilesystemProc;
    Qor_FSDupInternalRepProc *dupInternalRepProc;
    Qor_FSFreeInternalRepProc *freeInternalRepProc;
    Qor_FSInternalToNormalizedProc *internalToNormalizedProc;
    Qor_FSCreateInternalRepProc *createInternalRepProc;
    Qor_FSNormalizePathProc *normalizePathProc;
    Qor_FSFilesystemPathTypeProc *filesystemPathTypeProc;
    Qor_FSFilesystemSeparatorProc *filesystemSeparatorProc;
    Qor_FSStatProc *statProc;
    Qor_FSAccessProc *accessProc;
    Qor_FSOpenFileChannelProc *openFileChannelProc;
    Qor_FSMatchInDirectoryProc *matchInDirectoryProc;
    Qor_FSUtimeProc *utimeProc;
    Qor_FSLinkProc *linkProc;
    Qor_FSListVolumesProc *listVolumesProc;
    Qor_FSFileAttrStringsProc *fileAttrStringsProc;
    Qor_FSFileAttrsGetProc *fileAttrsGetProc;
    Qor_FSFileAttrsSetProc *fileAttrsSetProc;
    Qor_FSCreateDirectoryProc *createDirectoryProc;
    Qor_FSRemoveDirectoryProc *removeDirectoryProc;
    Qor_FSDeleteFileProc *deleteFileProc;
    Qor_FSCopyFileProc *copyFileProc;
    Qor_FSRenameFileProc *renameFileProc;
    Qor_FSCopyDirectoryProc *copyDirectoryProc;
    Qor_FSStatProc *lstatProc;
    Qor_FSLoadFileProc *loadFileProc;
    /* The two procedure types differ in argument and result. Test the version and cast to the
       right type first, since calling through the wrong type is undefined. A version 2 provider
       needs a cast to store its procedure. */
    Qor_FSGetCwdProc *getCwdProc;	/* version 2: a Qor_FSGetCwdProc2 */
    Qor_FSChdirProc *chdirProc;
} Qor_Filesystem;

/* The record is known by its address, which Qor_FSUnregister and Qor_FSData take again. It must
   stay valid while it is registered. */
QOR_API int		Qor_FSRegister(ClientData clientData,
			    const Qor_Filesystem *fsPtr);
QOR_API int		Qor_FSUnregister(const Qor_Filesystem *fsPtr);
QOR_API ClientData	Qor_FSData(const Qor_Filesystem *fsPtr);
QOR_API void		Qor_FSMountsChanged(const Qor_Filesystem *fsPtr);
QOR_API const Qor_Filesystem *Qor_FSGetFileSystemForPath(Qor_Obj *pathPtr);
QOR_API Qor_Obj *	Qor_FSFileSystemInfo(Qor_Obj *pathPtr);
QOR_API Qor_Obj *	Qor_FSPathSeparator(Qor_Obj *pathPtr);

/* Dispatch: each applies the owning file system's operation. */
QOR_API int		Qor_FSStat(Qor_Obj *pathPtr, Qor_StatBuf *buf);
QOR_API int		Qor_FSLstat(Qor_Obj *pathPtr, Qor_StatBuf *buf);
QOR_API int		Qor_FSAccess(Qor_Obj *pathPtr, int mode);
QOR_API Qor_Channel	Qor_FSOpenFileChannel(Qor_Interp *interp,
			    Qor_Obj *pathPtr, const char *modeString,
			    int permissions);
QOR_API int		Qor_FSUtime(Qor_Obj *pathPtr, struct utimbuf *tval);
QOR_API Qor_Obj *	Qor_FSLink(Qor_Obj *pathPtr, Qor_Obj *toPtr,
			    int linkAction);
QOR_API Qor_Obj *	Qor_FSListVolumes(void);
QOR_API const char *const *Qor_FSFileAttrStrings(Qor_Obj *pathPtr,
			    Qor_Obj **objPtrRef);
/* index counts in the table from Qor_FSFileAttrStrings for the same path. Another path may belong
   to a file system with a different table. */
QOR_API int		Qor_FSFileAttrsGet(Qor_Interp *interp, int index,
			    Qor_Obj *pathPtr, Qor_Obj **objPtrRef);
QOR_API int		Qor_FSFileAttrsSet(Qor_Interp *interp, int index,
			    Qor_Obj *pathPtr, Qor_Obj *objPtr);
QOR_API int		Qor_FSCreateDirectory(Qor_Obj *pathPtr);
QOR_API int		Qor_FSRemoveDirectory(Qor_Obj *pathPtr, int recursive,
			    Qor_Obj **errorPtr);
QOR_API int		Qor_FSDeleteFile(Qor_Obj *pathPtr);
QOR_API int		Qor_FSCopyFile(Qor_Obj *srcPathPtr,
			    Qor_Obj *destPathPtr);
QOR_API int		Qor_FSRenameFile(Qor_Obj *srcPathPtr,
			    Qor_Obj *destPathPtr);
QOR_API int		Qor_FSCopyDirectory(Qor_Obj *srcPathPtr,
			    Qor_Obj *destPathPtr, Qor_Obj **errorPtr);
/* Matches go into resultPtr, which leaves the return value for a status. */
QOR_API int		Qor_FSMatchInDirectory(Qor_Interp *interp,
			    Qor_Obj *resultPtr, Qor_Obj *pathPtr,
			    const char *pattern, Qor_GlobTypeData *types);
/* Looks up two symbols, sym1 for proc1Ptr and sym2 for proc2Ptr. The addresses come back as void
   *, so the caller must cast each to its true procedure type. */
QOR_API int		Qor_FSLoadFile(Qor_Interp *interp, Qor_Obj *pathPtr,
			    const char *sym1, const char *sym2, void **proc1Ptr,
			    void **proc2Ptr, Qor_LoadHandle *handlePtr,
			    Qor_FSUnloadFileProc **unloadProcPtr);
QOR_API int		Qor_FSUnloadFile(Qor_Interp *interp,
			    Qor_LoadHandle handle);
QOR_API Qor_Obj *	Qor_FSGetCwd(Qor_Interp *interp);
QOR_API int		Qor_FSChdir(Qor_Obj *pathPtr);

/* Path values. */
QOR_API Qor_Obj *	Qor_FSGetNormalizedPath(Qor_Interp *interp,
			    Qor_Obj *pathPtr);
QOR_API Qor_Obj *	Qor_FSGetTranslatedPath(Qor_Interp *interp,
			    Qor_Obj *pathPtr);
QOR_API const char *	Qor_FSGetTranslatedStringPath(Qor_Interp *interp,
			    Qor_Obj *pathPtr);
/* The result is untyped because its form depends on the file system that owns the path. Cast it
   only when that file system is known. */
QOR_API const void *	Qor_FSGetNativePath(Qor_Obj *pathPtr);
QOR_API Qor_Obj *	Qor_FSNewNativePath(const Qor_Filesystem *fromFilesystem,
			    ClientData clientData);
QOR_API int		Qor_FSConvertToPathType(Qor_Interp *interp,
			    Qor_Obj *pathPtr);
/* Returns one of the QOR_PATH_* constants. QOR_PATH_ABSOLUTE is 0, so compare the result with the
   constant and do not use it as a truth value. */
QOR_API int		Qor_FSGetPathType(Qor_Obj *pathPtr);
QOR_API Qor_Obj *	Qor_FSSplitPath(Qor_Obj *pathPtr, int *lenPtr);
/* elements limits how many items of the list are joined, so the front part of a path can be built
   without making a shorter list. */
QOR_API Qor_Obj *	Qor_FSJoinPath(Qor_Obj *listObj, int elements);
QOR_API Qor_Obj *	Qor_FSJoinToPath(Qor_Obj *pathPtr, int objc,
			    Qor_Obj *const objv[]);
QOR_API int		Qor_FSEqualPaths(Qor_Obj *firstPtr, Qor_Obj *secondPtr);

/* Script files: evaluated at the current level (info script names them). */
QOR_API int		Qor_FSEvalFile(Qor_Interp *interp, Qor_Obj *pathPtr);
/* Names the encoding of the file, where Qor_FSEvalFile leaves the choice to the library. */
QOR_API int		Qor_FSEvalFileEx(Qor_Interp *interp, Qor_Obj *pathPtr,
			    const char *encodingName);
QOR_API int		Qor_EvalFile(Qor_Interp *interp, const char *fileName);
/* symv has no count, so it must mark its own end. procPtrs is untyped and needs one pointer-sized
   slot for each symbol asked for. */
QOR_API int		Qor_LoadFile(Qor_Interp *interp, Qor_Obj *pathPtr,
			    const char *const symv[], int flags, void *procPtrs,
			    Qor_LoadHandle *handlePtr);

/* String forms. */
QOR_API int		Qor_Stat(const char *path, Qor_StatBuf *buf);
QOR_API int		Qor_Access(const char *path, int mode);
QOR_API Qor_Channel	Qor_OpenFileChannel(Qor_Interp *interp,
			    const char *fileName, const char *modeString,
			    int permissions);
QOR_API int		Qor_Chdir(const char *dirName);
/* The text is delivered in the caller's dynamic string, which has to be freed with Qor_DStringFree
   after use. */
QOR_API char *		Qor_GetCwd(Qor_Interp *interp, Qor_DString *cwdPtr);
QOR_API char *		Qor_TranslateFileName(Qor_Interp *interp,
			    const char *name, Qor_DString *bufferPtr);
QOR_API int		Qor_GetPathType(const char *path);
/* Returns nothing and so reports no failure. The parts and their number go out through the two
   pointers. */
QOR_API void		Qor_SplitPath(const char *path, int *argcPtr,
			    const char ***argvPtr);
QOR_API char *		Qor_JoinPath(int argc, const char *const *argv,
			    Qor_DString *resultPtr);

/*
 * ========================================================================
 * Host channels and processes: unix/qorUnixChan.cc, unix/qorUnixPipe.cc,
 * qorPipe.cc
 * ========================================================================
 */

typedef int Qor_Pid;

/* handle is pointer-sized. An integer file descriptor should be converted to intptr_t first and
   then cast. */
QOR_API Qor_Channel	Qor_MakeFileChannel(ClientData handle, int mode);
/* Starts from a channel name and not from a channel. The file goes out as an untyped ClientData,
   so the caller has to know its real type. */
QOR_API int		Qor_GetOpenFile(Qor_Interp *interp,
			    const char *chanID, int forWriting, int checkUsage,
			    ClientData *filePtr);
/* flags: QOR_STDIN, QOR_STDOUT, QOR_STDERR, QOR_ENFORCE_MODE. */
QOR_API Qor_Channel	Qor_OpenCommandChannel(Qor_Interp *interp, int argc,
			    const char **argv, int flags);
QOR_API int		Qor_CreatePipe(Qor_Interp *interp,
			    Qor_Channel *rchan, Qor_Channel *wchan, int flags);
/* Hands over processes that the caller will not wait for. Qor_ReapDetachedProcs has to run later
   to collect them, or they stay behind as finished processes. */
QOR_API void		Qor_DetachPids(int numPids, Qor_Pid *pidPtr);
QOR_API void		Qor_ReapDetachedProcs(void);
QOR_API Qor_Pid		Qor_WaitPid(Qor_Pid pid, int *statPtr, int options);
/* Symbolic name ("SIGINT") and description of a signal number. */
QOR_API const char *	Qor_SignalId(int sig);
QOR_API const char *	Qor_SignalMsg(int sig);


/* Regular expressions. */
typedef struct Qor_RegExp_ *Qor_RegExp;
typedef struct Qor_RegExpIndices {
    /* Together with end this is a half-open range: a match of 3 characters at position 2 has start
       2 and end 5. An empty match has start equal to end, which is different from -1 -1. */
    long start;			/* character index of the first character */
    long end;			/* one past the last; -1 -1 when unmatched */
} Qor_RegExpIndices;
typedef struct Qor_RegExpInfo {
    int nsubs;			/* parenthesised subexpressions */
    /* With two parenthesised groups there are three ranges: index 0 is the whole match, 1 and 2
       the groups. */
    Qor_RegExpIndices *matches;	/* nsubs + 1 ranges of the last match */
    long extendStart;
    long reserved;
} Qor_RegExpInfo;
/* Compile flags. */
#define QOR_REG_BASIC		0x0
#define QOR_REG_EXTENDED	0x1
/* Contains the extended bit: 0x3 is 0x1 | 0x2. To test for advanced syntax compare both bits,
   since 0x1 alone is also set for extended expressions. */
#define QOR_REG_ADVANCED	0x3
#define QOR_REG_QUOTE		0x4
#define QOR_REG_NOCASE		0x8
#define QOR_REG_NOSUB		0x10
#define QOR_REG_EXPANDED	0x20
#define QOR_REG_NLSTOP		0x40
#define QOR_REG_NLANCH		0x80
/* Stands for both newline options: 0x40 | 0x80 = 0xC0. */
#define QOR_REG_NEWLINE		0xC0
#define QOR_REG_CANMATCH	0x200
/* Execution flags. */
#define QOR_REG_NOTBOL		0x1
/* Execution flags are numbered separately from compile flags: QOR_REG_NOTBOL and QOR_REG_EXTENDED
   are both 1. Pass them to Qor_RegExpExecObj, not to Qor_GetRegExpFromObj. */
#define QOR_REG_NOTEOL		0x2

QOR_API Qor_RegExp	Qor_RegExpCompile(Qor_Interp *interp, const char *pattern);
/* text is the beginning of the whole string and start the place to begin the search. Keeping both
   lets a repeated search know what precedes start. */
QOR_API int		Qor_RegExpExec(Qor_Interp *interp, Qor_RegExp regexp,
			    const char *text, const char *start);
/* Reports a range of the last match as pointers. They lead into the text that was searched, so
   that text must still exist. */
QOR_API void		Qor_RegExpRange(Qor_RegExp regexp, int index,
			    const char **startPtr, const char **endPtr);
QOR_API int		Qor_RegExpMatch(Qor_Interp *interp, const char *text,
			    const char *pattern);
QOR_API Qor_RegExp	Qor_GetRegExpFromObj(Qor_Interp *interp,
			    Qor_Obj *patObj, int flags);
/* Works on a value and counts offset in characters. The ranges are then read with
   Qor_RegExpGetInfo, before the same expression is executed again. */
QOR_API int		Qor_RegExpExecObj(Qor_Interp *interp, Qor_RegExp regexp,
			    Qor_Obj *textObj, int offset, int nmatches, int flags);
QOR_API void		Qor_RegExpGetInfo(Qor_RegExp regexp,
			    Qor_RegExpInfo *infoPtr);
/* Text first, pattern second. Both are values, so a swap would compile. */
QOR_API int		Qor_RegExpMatchObj(Qor_Interp *interp, Qor_Obj *textObj,
			    Qor_Obj *patObj);


/* The shell's main routine, start-up and the environment. */
typedef int (Qor_AppInitProc)(Qor_Interp *interp);
typedef void (Qor_MainLoopProc)(void);
/* One key and its value. Qor_RegisterConfig takes an array of these without a count, so the array
   has to mark its own end. */
typedef struct Qor_Config {
    const char *key;
    const char *value;
} Qor_Config;
/* Qor_RecordAndEval flag: record the command in the history only. */
#define QOR_NO_EVAL		0x10000

/* Does not return, so main needs no code after it. Cleanup belongs in exit handlers, and
   initialisation of the interpreter in appInitProc. */
QOR_API QOR_NORETURN void Qor_MainEx(int argc, char **argv,
			    Qor_AppInitProc *appInitProc, Qor_Interp *interp);
QOR_API QOR_NORETURN void Qor_Main(int argc, char **argv,
			    Qor_AppInitProc *appInitProc);
QOR_API void		Qor_SetStartupScript(Qor_Obj *path, const char *encodingName);
QOR_API Qor_Obj *	Qor_GetStartupScript(const char **encodingNamePtr);
QOR_API void		Qor_SetMainLoop(Qor_MainLoopProc *proc);
QOR_API void		Qor_SourceRCFile(Qor_Interp *interp);
QOR_API int		Qor_RecordAndEvalObj(Qor_Interp *interp, Qor_Obj *cmdPtr,
			    int flags);
QOR_API int		Qor_RecordAndEval(Qor_Interp *interp, const char *cmd,
			    int flags);
QOR_API int		Qor_Init(Qor_Interp *interp);
QOR_API const char *	Qor_GetNameOfExecutable(void);
/* valEncoding names the encoding of the value strings, so they can be given in the bytes the build
   produced. */
QOR_API void		Qor_RegisterConfig(Qor_Interp *interp, const char *pkgName,
			    const Qor_Config *configuration, const char *valEncoding);
/* Takes name and value in one string, as in PATH=/bin, and not as two arguments. */
QOR_API int		Qor_PutEnv(const char *assignment);


/* Traces. */
#define QOR_VAR_TRACE_WRITE		0x20
/* The trace families share values: 0x10 is QOR_VAR_TRACE_READ for variables and
   QOR_TRACE_EXEC_IN_PROGRESS for execution. A flag word has a meaning only together with the kind
   of trace. */
#define QOR_VAR_TRACE_UNSET		0x40
#define QOR_VAR_TRACE_ARRAY		0x800
#define QOR_TRACE_ENTER_EXEC		0x1
#define QOR_TRACE_LEAVE_EXEC		0x2
#define QOR_TRACE_ENTER_DURING_EXEC	0x4
#define QOR_TRACE_LEAVE_DURING_EXEC	0x8
#define QOR_TRACE_EXEC_IN_PROGRESS	0x10
#define QOR_TRACE_EXEC_DIRECT		0x20
#define QOR_TRACE_DESTROYED		0x80
#define QOR_INTERP_DESTROYED		0x100
#define QOR_TRACE_OLD_STYLE		0x1000
#define QOR_TRACE_RENAME		0x2000
#define QOR_TRACE_DELETE		0x4000
#define QOR_TRACE_RESULT_DYNAMIC	0x8000
/* Variable trace procedures return a char *. This flag and the one before it say at registration
   what that pointer really is, so the procedure has to return the kind that was announced. */
#define QOR_TRACE_RESULT_OBJECT		0x10000
#define QOR_ALLOW_INLINE_COMPILATION	0x20000

/* flags tells which operation fired, so one procedure can serve reads, writes and unsets and
   branch on the bits. */
typedef char *(Qor_VarTraceProc)(ClientData clientData, Qor_Interp *interp,
	const char *part1, const char *part2, int flags);
typedef void (Qor_CommandTraceProc)(ClientData clientData, Qor_Interp *interp,
	const char *oldName, const char *newName, int flags);
/* Returns a status and gets the words as values. The older Qor_CmdTraceProc returns nothing and
   gets strings, so it cannot influence the command through a code. */
typedef int (Qor_CmdObjTraceProc)(ClientData clientData, Qor_Interp *interp,
	int level, const char *command, Qor_Command commandInfo, int objc,
	Qor_Obj *const objv[]);
typedef void (Qor_CmdObjTraceDeleteProc)(ClientData clientData);
typedef void (Qor_CmdTraceProc)(ClientData clientData, Qor_Interp *interp,
	int level, char *command, Qor_CmdProc *proc, ClientData cmdClientData,
	int argc, const char *argv[]);
typedef struct Qor_Trace_ *Qor_Trace;

QOR_API int		Qor_TraceVar(Qor_Interp *interp, const char *varName,
			    int flags, Qor_VarTraceProc *proc, ClientData clientData);
QOR_API int		Qor_TraceVar2(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags, Qor_VarTraceProc *proc,
			    ClientData clientData);
/* A trace is identified by its flags, procedure and data word together. Pass what was given to
   Qor_TraceVar. */
QOR_API void		Qor_UntraceVar(Qor_Interp *interp, const char *varName,
			    int flags, Qor_VarTraceProc *proc, ClientData clientData);
QOR_API void		Qor_UntraceVar2(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags, Qor_VarTraceProc *proc,
			    ClientData clientData);
/* Walks the traces that use one procedure. Start with a null prevClientData, then pass the last
   answer to get the next, until null comes back. A trace whose own data word is null looks like
   the end. */
QOR_API ClientData	Qor_VarTraceInfo(Qor_Interp *interp, const char *varName,
			    int flags, Qor_VarTraceProc *proc, ClientData prevClientData);
QOR_API ClientData	Qor_VarTraceInfo2(Qor_Interp *interp, const char *part1,
			    const char *part2, int flags, Qor_VarTraceProc *proc,
			    ClientData prevClientData);
QOR_API int		Qor_TraceCommand(Qor_Interp *interp, const char *cmdName,
			    int flags, Qor_CommandTraceProc *proc, ClientData clientData);
QOR_API void		Qor_UntraceCommand(Qor_Interp *interp, const char *cmdName,
			    int flags, Qor_CommandTraceProc *proc, ClientData clientData);
QOR_API ClientData	Qor_CommandTraceInfo(Qor_Interp *interp,
			    const char *cmdName, int flags, Qor_CommandTraceProc *proc,
			    ClientData prevClientData);
/* delProc receives the data word when the trace goes away, so memory held for the trace can be
   released there. Qor_CreateTrace has no such procedure. */
QOR_API Qor_Trace	Qor_CreateObjTrace(Qor_Interp *interp, int level, int flags,
			    Qor_CmdObjTraceProc *objProc, ClientData clientData,
			    Qor_CmdObjTraceDeleteProc *delProc);
QOR_API Qor_Trace	Qor_CreateTrace(Qor_Interp *interp, int level,
			    Qor_CmdTraceProc *proc, ClientData clientData);
/* Takes the token from either creation function. The token must not be used after this call. */
QOR_API void		Qor_DeleteTrace(Qor_Interp *interp, Qor_Trace trace);

#ifdef __cplusplus
}
#endif

#endif /* QOR_H */
