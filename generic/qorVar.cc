/*
 * qorVar.cc --
 *
 *	Variable records and their tables, and the first access functions:
 *	reading and writing scalars and array elements of the global
 *	namespace. Frames, links, traces and the variable commands come later.
 */

#include "qorInt.h"

namespace {

/* ---------------------------------------------------------------------
 * The table key type: one HashedVar per entry, keyed by the name value.
 */

unsigned int
HashVarKey(Qor_HashTable *tablePtr, void *keyPtr)
{
    return qorObjHashKeyType.hashKeyProc(tablePtr, keyPtr);
}

int
CompareVarKeys(void *keyPtr, Qor_HashEntry *hPtr)
{
    Qor_Obj *obj1 = static_cast<Qor_Obj *>(keyPtr);
    Qor_Obj *obj2 = hPtr->key.objPtr;
    if (obj1 == obj2) {
	return 1;
    }
    int l1, l2;
    const char *p1 = Qor_GetStringFromObj(obj1, &l1);
    const char *p2 = Qor_GetStringFromObj(obj2, &l2);
    return l1 == l2 && std::memcmp(p1, p2, (std::size_t) l1) == 0;
}

Qor_HashEntry *
AllocVarEntry(Qor_HashTable *, void *keyPtr)
{
    Qor_Obj *objPtr = static_cast<Qor_Obj *>(keyPtr);
    HashedVar *varPtr = static_cast<HashedVar *>(Qor_Alloc(sizeof(HashedVar)));
    varPtr->var.flags = VF_IN_HASH;
    varPtr->var.value.valueObj = nullptr;
    varPtr->refCount = 1;
    varPtr->entry.key.objPtr = objPtr;
    varPtr->entry.clientData = nullptr;
    Qor_IncrRefCount(objPtr);
    return &varPtr->entry;
}

void FreeVarValue(Var *varPtr);

void
FreeVarEntry(Qor_HashEntry *hPtr)
{
    HashedVar *varPtr = VarHashFromEntry(hPtr);
    Qor_Obj *keyPtr = hPtr->key.objPtr;
    if (varPtr->var.value.valueObj == nullptr
	    && !(varPtr->var.flags & VF_ALL_TRACES) && varPtr->refCount == 1) {
	Qor_Free(varPtr);
    } else {
	FreeVarValue(&varPtr->var);
	varPtr->var.flags |= VF_DEAD;
	varPtr->var.flags &= ~(VF_ARRAY | VF_LINK);
	varPtr->var.value.valueObj = nullptr;
	if (--varPtr->refCount == 0) {
	    Qor_Free(varPtr);
	}
    }
    Qor_DecrRefCount(keyPtr);
}

const Qor_HashKeyType varHashKeyType = {
    QOR_HASH_KEY_TYPE_VERSION, 0,
    HashVarKey, CompareVarKeys, AllocVarEntry, FreeVarEntry
};

/* Drops what the variable holds: a value, or a whole array. */
void
FreeVarValue(Var *varPtr)
{
    if (varPtr->flags & VF_ARRAY) {
	VarTable *tablePtr = varPtr->value.arrayTable;
	varPtr->value.arrayTable = nullptr;
	varPtr->flags &= ~VF_ARRAY;
	if (tablePtr != nullptr) {
	    QorDeleteVarTable(tablePtr);
	    Qor_Free(tablePtr);
	}
    } else if (varPtr->flags & VF_LINK) {
	varPtr->value.linkTarget = nullptr;
	varPtr->flags &= ~VF_LINK;
    } else if (varPtr->value.valueObj != nullptr) {
	Qor_Obj *objPtr = varPtr->value.valueObj;
	varPtr->value.valueObj = nullptr;
	Qor_DecrRefCount(objPtr);
    }
}

VarTable *
GlobalVars(Interp *iPtr)
{
    return iPtr->globalNs ? &iPtr->globalNs->variables : nullptr;
}

/* "name(index)" splits into the array name and the element text. */
bool
SplitElementName(const char *name, int length, int *openPtr)
{
    if (length < 2 || name[length - 1] != ')') {
	return false;
    }
    const char *open = static_cast<const char *>(std::memchr(name, '(', (std::size_t) length));
    if (open == nullptr) {
	return false;
    }
    *openPtr = (int) (open - name);
    return true;
}

int
VarError(Interp *iPtr, int flags, const char *op, Qor_Obj *part1Ptr,
	Qor_Obj *part2Ptr, const char *reason, const char *code,
	Qor_Obj *codeWord)
{
    if (!(flags & QOR_VAR_REPORT)) {
	return QOR_ERROR;
    }
    Qor_Interp *interp = reinterpret_cast<Qor_Interp *>(iPtr);
    Qor_Obj *msgPtr = Qor_ObjPrintf("can't %s \"%s", op, Qor_GetString(part1Ptr));
    if (part2Ptr != nullptr) {
	Qor_AppendStringsToObj(msgPtr, "(", Qor_GetString(part2Ptr), ")",
		static_cast<char *>(nullptr));
    }
    Qor_AppendStringsToObj(msgPtr, "\": ", reason, static_cast<char *>(nullptr));
    Qor_SetObjResult(interp, msgPtr);
    Qor_Obj *codePtr = Qor_NewStringObj(code, -1);
    if (codeWord != nullptr) {
	Qor_ListObjAppendElement(nullptr, codePtr, Qor_DuplicateObj(codeWord));
    }
    Qor_SetObjErrorCode(interp, codePtr);
    return QOR_ERROR;
}

/*
 * Finds the variable and, for an element, its array; creates them when
 * asked. Returns the variable or none (message left with QOR_VAR_REPORT).
 */
Var *
LookupGlobal(Interp *iPtr, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr, int flags,
	const char *op, bool create, Qor_Obj **elemPtrPtr, Var **arrayPtrPtr)
{
    VarTable *tablePtr = GlobalVars(iPtr);
    if (tablePtr == nullptr) {
	return nullptr;
    }
    int length;
    const char *name = Qor_GetStringFromObj(part1Ptr, &length);
    /* Leading colons name the global namespace, where we already are. */
    int skip = 0;
    while (skip + 1 < length && name[skip] == ':' && name[skip + 1] == ':') {
	skip += 2;
	while (skip < length && name[skip] == ':') {
	    skip++;
	}
    }
    ObjRef arrayName;
    ObjRef elemName(part2Ptr);
    int open;
    if (SplitElementName(name + skip, length - skip, &open)) {
	if (part2Ptr != nullptr) {
	    VarError(iPtr, flags, op, part1Ptr, part2Ptr, "variable isn't array",
		    "QOR LOOKUP VARNAME", part1Ptr);
	    return nullptr;
	}
	arrayName = ObjRef(Qor_NewStringObj(name + skip, open));
	elemName = ObjRef(Qor_NewStringObj(name + skip + open + 1,
		length - skip - open - 2));
    } else if (skip > 0) {
	arrayName = ObjRef(Qor_NewStringObj(name + skip, length - skip));
    } else {
	arrayName = ObjRef(part1Ptr);
    }
    if (skip < length && std::strstr(name + skip, "::") != nullptr) {
	VarError(iPtr, flags, op, part1Ptr, nullptr,
		create ? "parent namespace doesn't exist" : "no such variable",
		"QOR LOOKUP VARNAME", part1Ptr);
	return nullptr;
    }
    Var *varPtr;
    if (create) {
	int isNew;
	Qor_HashEntry *hPtr = Qor_CreateHashEntry(&tablePtr->table,
		arrayName.get(), &isNew);
	varPtr = &VarHashFromEntry(hPtr)->var;
    } else {
	varPtr = QorVarTableFind(tablePtr, arrayName.get());
	if (varPtr == nullptr) {
	    VarError(iPtr, flags, op, arrayName.get(), elemName.get(),
		    "no such variable", "QOR LOOKUP VARNAME", arrayName.get());
	    return nullptr;
	}
    }
    while (varPtr->flags & VF_LINK) {
	varPtr = varPtr->value.linkTarget;
    }
    *elemPtrPtr = nullptr;
    *arrayPtrPtr = nullptr;
    if (!elemName) {
	return varPtr;
    }
    Var *arrayPtr = varPtr;
    if (!(arrayPtr->flags & VF_ARRAY)) {
	if (arrayPtr->value.valueObj != nullptr || !create) {
	    VarError(iPtr, flags, op, arrayName.get(), elemName.get(),
		    (arrayPtr->value.valueObj != nullptr) ? "variable isn't array"
		    : "no such variable", "QOR LOOKUP VARNAME", arrayName.get());
	    return nullptr;
	}
	VarTable *elemsPtr = static_cast<VarTable *>(Qor_Alloc(sizeof(VarTable)));
	QorInitVarTable(elemsPtr, iPtr->globalNs);
	arrayPtr->flags = (arrayPtr->flags & ~VF_LINK) | VF_ARRAY;
	arrayPtr->value.arrayTable = elemsPtr;
    }
    VarTable *elemsPtr = arrayPtr->value.arrayTable;
    if (create) {
	int isNew;
	Qor_HashEntry *hPtr = Qor_CreateHashEntry(&elemsPtr->table,
		elemName.get(), &isNew);
	varPtr = &VarHashFromEntry(hPtr)->var;
	varPtr->flags |= VF_ELEMENT;
    } else {
	varPtr = QorVarTableFind(elemsPtr, elemName.get());
	if (varPtr == nullptr) {
	    VarError(iPtr, flags, op, arrayName.get(), elemName.get(),
		    "no such element in array", "QOR READ VARNAME", nullptr);
	    return nullptr;
	}
    }
    *arrayPtrPtr = arrayPtr;
    *elemPtrPtr = elemName.release();
    return varPtr;
}

}  // namespace

void
QorInitVarTable(VarTable *tablePtr, Namespace *nsPtr)
{
    Qor_InitCustomHashTable(&tablePtr->table, QOR_CUSTOM_PTR_KEYS,
	    &varHashKeyType);
    tablePtr->ownerNs = nsPtr;
}

void
QorDeleteVarTable(VarTable *tablePtr)
{
    /* Values first: an array's elements go with their array. */
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	FreeVarValue(&VarHashFromEntry(hPtr)->var);
    }
    Qor_DeleteHashTable(&tablePtr->table);
}

Var *
QorVarTableFind(VarTable *tablePtr, Qor_Obj *keyPtr)
{
    Qor_HashEntry *hPtr = Qor_FindHashEntry(&tablePtr->table, keyPtr);
    return hPtr ? &VarHashFromEntry(hPtr)->var : nullptr;
}

extern "C" {

QOR_API Qor_Obj *
Qor_ObjGetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	int flags)
{
    Interp *iPtr = AsInterp(interp);
    flags &= (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE | QOR_VAR_REPORT);
    Qor_Obj *elemPtr = nullptr;
    Var *arrayPtr = nullptr;
    Var *varPtr = LookupGlobal(iPtr, part1Ptr, part2Ptr, flags, "read", false,
	    &elemPtr, &arrayPtr);
    if (varPtr == nullptr) {
	return nullptr;
    }
    if (elemPtr != nullptr) {
	Qor_DecrRefCount(elemPtr);
    }
    if (!(varPtr->flags & (VF_ARRAY | VF_LINK)) && varPtr->value.valueObj != nullptr) {
	return varPtr->value.valueObj;
    }
    const char *reason = (varPtr->flags & VF_ARRAY) ? "variable is array"
	    : "no such variable";
    VarError(iPtr, flags, "read", part1Ptr, part2Ptr, reason,
	    "QOR READ VARNAME", nullptr);
    return nullptr;
}

QOR_API Qor_Obj *
Qor_GetVar2Ex(Qor_Interp *interp, const char *part1, const char *part2,
	int flags)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return Qor_ObjGetVar2(interp, p1.get(), p2.get(), flags);
}

QOR_API Qor_Obj *
Qor_ObjSetVar2(Qor_Interp *interp, Qor_Obj *part1Ptr, Qor_Obj *part2Ptr,
	Qor_Obj *newValuePtr, int flags)
{
    Interp *iPtr = AsInterp(interp);
    ObjRef value(newValuePtr);	/* a fresh value goes if the write fails */
    flags &= (QOR_VAR_GLOBAL | QOR_VAR_NAMESPACE | QOR_VAR_APPEND
	    | QOR_VAR_LAPPEND | QOR_VAR_REPORT);
    Qor_Obj *elemPtr = nullptr;
    Var *arrayPtr = nullptr;
    Var *varPtr = LookupGlobal(iPtr, part1Ptr, part2Ptr, flags, "set", true,
	    &elemPtr, &arrayPtr);
    if (varPtr == nullptr) {
	return nullptr;
    }
    if (elemPtr != nullptr) {
	Qor_DecrRefCount(elemPtr);
    }
    if (varPtr->flags & VF_ARRAY) {
	VarError(iPtr, flags, "set", part1Ptr, part2Ptr, "variable is array",
		"QOR WRITE VARNAME", nullptr);
	return nullptr;
    }
    Qor_Obj *oldPtr = varPtr->value.valueObj;
    if (flags & (QOR_VAR_APPEND | QOR_VAR_LAPPEND)) {
	Qor_Obj *targetPtr = oldPtr;
	if (targetPtr == nullptr) {
	    targetPtr = Qor_NewObj();
	} else if (Qor_IsShared(targetPtr)) {
	    targetPtr = Qor_DuplicateObj(targetPtr);
	}
	if (flags & QOR_VAR_LAPPEND) {
	    if (Qor_ListObjAppendElement(interp, targetPtr, newValuePtr) != QOR_OK) {
		if (targetPtr != oldPtr) {
		    QorFreeObj(targetPtr);
		}
		return nullptr;
	    }
	} else {
	    Qor_AppendObjToObj(targetPtr, newValuePtr);
	}
	if (targetPtr != oldPtr) {
	    Qor_IncrRefCount(targetPtr);
	    varPtr->value.valueObj = targetPtr;
	    if (oldPtr != nullptr) {
		Qor_DecrRefCount(oldPtr);
	    }
	}
    } else if (oldPtr != newValuePtr) {
	Qor_IncrRefCount(newValuePtr);
	varPtr->value.valueObj = newValuePtr;
	if (oldPtr != nullptr) {
	    Qor_DecrRefCount(oldPtr);
	}
    }
    return varPtr->value.valueObj;
}

QOR_API Qor_Obj *
Qor_SetVar2Ex(Qor_Interp *interp, const char *part1, const char *part2,
	Qor_Obj *newValuePtr, int flags)
{
    ObjRef p1(Qor_NewStringObj(part1, -1));
    ObjRef p2(part2 ? Qor_NewStringObj(part2, -1) : nullptr);
    return Qor_ObjSetVar2(interp, p1.get(), p2.get(), newValuePtr, flags);
}

}  // extern "C"
