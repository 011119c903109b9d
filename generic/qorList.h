/*
 * qorList.h --
 *
 *	Lists: qorListObj.cc, qorUtil.cc
 *	
 *	A list value's internal form is a List record in firstPtr
 *	(internalRep.twoPtrValue.ptr1). Records are shared copy-on-write between
 *	duplicated values; the record's refCount counts those values.
 */

#ifndef QOR_LIST_H
#define QOR_LIST_H

#include "qorBase.h"

struct List {
    int32_t refCount;		/* list values using this record */
    int32_t maxElemCount;	/* slots allocated */
    int32_t elemCount;		/* slots in use */
    int32_t canonicalFlag;	/* string form, if any, generated from here */
    Qor_Obj *elements[1];	/* maxElemCount slots, one reference each */
};

/* Largest element count of a record. */
#define LIST_MAX 1073741819

#define QorListRepPtr(objPtr) \
    (static_cast<List *>((objPtr)->internalRep.twoPtrValue.ptr1))

/* Element quoting: scanner results (QOR_DONT_USE_BRACES and
 * QOR_DONT_QUOTE_HASH are the input flags, in qor.h). */
#define CONVERT_NONE	0
#define CONVERT_BRACE	2
#define CONVERT_ESCAPE	4
#define CONVERT_MASK	(CONVERT_BRACE | CONVERT_ESCAPE)
#define CONVERT_ANY	16

extern QOR_INTERNAL const Qor_ObjType qorListType;

QOR_INTERNAL Qor_Obj *	QorListObjCopy(Qor_Interp *interp, Qor_Obj *listPtr);
QOR_INTERNAL int	QorListObjSetElement(Qor_Interp *interp,
			    Qor_Obj *listPtr, int index, Qor_Obj *valuePtr);
QOR_INTERNAL Qor_Obj *	QorLindexList(Qor_Interp *interp, Qor_Obj *listPtr,
			    Qor_Obj *argPtr);
QOR_INTERNAL Qor_Obj *	QorLindexFlat(Qor_Interp *interp, Qor_Obj *listPtr,
			    int indexCount, Qor_Obj *const indexArray[]);
QOR_INTERNAL Qor_Obj *	QorLsetList(Qor_Interp *interp, Qor_Obj *listPtr,
			    Qor_Obj *indexArgPtr, Qor_Obj *valuePtr);
QOR_INTERNAL Qor_Obj *	QorLsetFlat(Qor_Interp *interp, Qor_Obj *listPtr,
			    int indexCount, Qor_Obj *const indexArray[],
			    Qor_Obj *valuePtr);
QOR_INTERNAL void	QorListLines(Qor_Obj *listObj, int line, int n,
			    int *lines, Qor_Obj *const *elems);

QOR_INTERNAL int	QorFindElement(Qor_Interp *interp, const char *list,
			    int listLength, const char **elementPtr,
			    const char **nextPtr, int *sizePtr, int *literalPtr);
QOR_INTERNAL int	QorCopyAndCollapse(int count, const char *src, char *dst);
QOR_INTERNAL int	QorMaxListLength(const char *bytes, int numBytes,
			    const char **endPtr);
QOR_INTERNAL int	QorScanElement(const char *src, int length, int *flagPtr);
QOR_INTERNAL int	QorConvertElement(const char *src, int length, char *dst,
			    int flags);
QOR_INTERNAL int	QorNeedSpace(const char *start, const char *end);
QOR_INTERNAL int	QorTrimLeft(const char *bytes, int numBytes,
			    const char *trim, int numTrim);
QOR_INTERNAL int	QorTrimRight(const char *bytes, int numBytes,
			    const char *trim, int numTrim);

#endif /* QOR_LIST_H */
