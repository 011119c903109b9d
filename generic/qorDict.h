/*
 * qorDict.h --
 *
 *	Dictionaries: qorDictObj.cc, qorDictCmd.cc
 *	
 *	A dict value's internal form is a Dict record in
 *	internalRep.twoPtrValue.ptr1. Records are never shared between values;
 *	refCount counts the owning value plus unfinished iterations.
 */

#ifndef QOR_DICT_H
#define QOR_DICT_H

#include "qorBase.h"
#include "qorVarInt.h"

/* A table entry threaded on the insertion-order chain. */
struct ChainEntry {
    Qor_HashEntry entry;	/* key word: the key value; client: the value */
    ChainEntry *prevPtr;
    ChainEntry *nextPtr;
};

struct Dict {
    Qor_HashTable table;
    ChainEntry *entryChainHead;
    ChainEntry *entryChainTail;
    int32_t epoch;		/* bumped on every change; never negative */
    int32_t refCount;
    Qor_Obj *chain;		/* during a nested update: the parent value */
};

#define QorDictRepPtr(objPtr) \
    (static_cast<Dict *>((objPtr)->internalRep.twoPtrValue.ptr1))

extern QOR_INTERNAL const Qor_ObjType qorDictType;

/* Flags of QorTraceDictPath. */
#define DICT_PATH_READ		0
#define DICT_PATH_UPDATE	1
#define DICT_PATH_EXISTS	2
#define DICT_PATH_CREATE	5

/* QorTraceDictPath's answer for a missing key under DICT_PATH_EXISTS. */
#define DICT_PATH_NOT_EXIST	(reinterpret_cast<Qor_Obj *>(std::uintptr_t{1}))

QOR_INTERNAL Qor_Obj *	QorTraceDictPath(Qor_Interp *interp, Qor_Obj *dictPtr,
			    int keyc, Qor_Obj *const keyv[], int flags);
/* Ends a nested update: discards string forms along the parent links. */
QOR_INTERNAL void	QorInvalidateDictChain(Qor_Obj *dictObj);
/* A copy with the same entries but no string form (new value). */
QOR_INTERNAL Qor_Obj *	QorDictDupNoString(Qor_Obj *dictPtr);

/*
 * The two halves of dict with, shared with the bytecode engine. The first
 * sets a variable per entry of the dictionary at the path and returns the
 * keys as a new list (none on error); the second folds the variables back
 * into the dictionary variable.
 */
QOR_INTERNAL Qor_Obj *	QorDictWithInit(Qor_Interp *interp, Qor_Obj *dictPtr,
			    int pathc, Qor_Obj *const pathv[]);
QOR_INTERNAL int	QorDictWithFinish(Qor_Interp *interp, Var *varPtr,
			    Var *arrayPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
			    int index, int pathc, Qor_Obj *const pathv[],
			    Qor_Obj *keysPtr);
/* Creates the dict ensemble. */
QOR_INTERNAL void	QorInitDictCmd(Qor_Interp *interp);

/* The subcommands; those that run a body also have an NR form. */
#define QOR_DICT_CMD(name) \
    QOR_INTERNAL int name(ClientData clientData, Qor_Interp *interp, \
	    int objc, Qor_Obj *const objv[])
QOR_DICT_CMD(Qor_DictAppendObjCmd);
QOR_DICT_CMD(Qor_DictCreateObjCmd);
QOR_DICT_CMD(Qor_DictExistsObjCmd);
QOR_DICT_CMD(Qor_DictFilterObjCmd);
QOR_DICT_CMD(Qor_DictForObjCmd);
QOR_DICT_CMD(Qor_DictGetObjCmd);
QOR_DICT_CMD(Qor_DictIncrObjCmd);
QOR_DICT_CMD(Qor_DictInfoObjCmd);
QOR_DICT_CMD(Qor_DictKeysObjCmd);
QOR_DICT_CMD(Qor_DictLappendObjCmd);
QOR_DICT_CMD(Qor_DictMapObjCmd);
QOR_DICT_CMD(Qor_DictMergeObjCmd);
QOR_DICT_CMD(Qor_DictRemoveObjCmd);
QOR_DICT_CMD(Qor_DictReplaceObjCmd);
QOR_DICT_CMD(Qor_DictSetObjCmd);
QOR_DICT_CMD(Qor_DictSizeObjCmd);
QOR_DICT_CMD(Qor_DictUnsetObjCmd);
QOR_DICT_CMD(Qor_DictUpdateObjCmd);
QOR_DICT_CMD(Qor_DictValuesObjCmd);
QOR_DICT_CMD(Qor_DictWithObjCmd);
QOR_DICT_CMD(QorNRDictForObjCmd);
QOR_DICT_CMD(QorNRDictMapObjCmd);
QOR_DICT_CMD(QorNRDictUpdateObjCmd);
QOR_DICT_CMD(QorNRDictWithObjCmd);
#undef QOR_DICT_CMD

#endif /* QOR_DICT_H */
