/*
 * qorPreserve.cc --
 *
 *	Deferred freeing: records kept alive across callbacks with
 *	Qor_Preserve/Qor_Release and freed by Qor_EventuallyFree once the last
 *	hold goes; and the small held handles (QorHandle*).
 */

#include "qorAlloc.h"

#include <pthread.h>

namespace {

// Keeps a record alive while callbacks still use it. A table shared by the whole process, guarded
// by preserveLock, maps each held pointer to its hold count; Qor_EventuallyFree frees at once when
// there is no entry, or marks the entry so that the last Qor_Release frees. The QorHandle
// functions do the same for one pointer with the count kept in the handle itself, and take no
// lock.
struct Reference {
    ClientData clientData;
    int refCount;
    bool mustFree;
    Qor_FreeProc *freeProc;
};

pthread_mutex_t preserveLock = PTHREAD_MUTEX_INITIALIZER;
Reference *refArray;
int inUse;
int spaceAvl;

class PreserveLock {
public:
    PreserveLock() { pthread_mutex_lock(&preserveLock); }
    ~PreserveLock() { pthread_mutex_unlock(&preserveLock); }
    PreserveLock(const PreserveLock &) = delete;
    PreserveLock &operator=(const PreserveLock &) = delete;
};

/* Caller holds preserveLock. */
Reference *
FindRef(ClientData clientData)
{
    for (int i = 0; i < inUse; i++) {
	if (refArray[i].clientData == clientData) {
	    return &refArray[i];
	}
    }
    return nullptr;
}

void
CallFreeProc(ClientData clientData, Qor_FreeProc *freeProc)
{
    if (freeProc == QOR_DYNAMIC) {
	Qor_Free(clientData);
    } else if (freeProc != nullptr) {
	freeProc(clientData);
    }
}

} // namespace

/*
 * A handle's pointer is its first word, so QorHandleGet can read it. The
 * freed flag tells a handle made for a null pointer from a freed one.
 */
struct QorHandleStruct {
    void *ptr;
    int refCount;
    bool freed;
};

extern "C" {

QOR_API void
Qor_Preserve(ClientData clientData)
{
    PreserveLock guard;
    if (Reference *refPtr = FindRef(clientData)) {
	refPtr->refCount++;
	return;
    }
    if (inUse == spaceAvl) {
	// Grows 0, 2, 4, 8. The array may move, so a Reference pointer is good only while the lock is
	// held.
	int newSpace = spaceAvl ? 2 * spaceAvl : 2;
	refArray = static_cast<Reference *>(Qor_Realloc(refArray,
		(unsigned) (newSpace * sizeof(Reference))));
	spaceAvl = newSpace;
    }
    refArray[inUse++] = Reference{clientData, 1, false, nullptr};
}

QOR_API void
Qor_Release(ClientData clientData)
{
    bool mustFree;
    Qor_FreeProc *freeProc;
    {
	PreserveLock guard;
	Reference *refPtr = FindRef(clientData);
	if (refPtr == nullptr) {
	    // The lock is dropped by hand because the guard's destructor hasn't run yet, and whatever
	    // Qor_Panic calls may need it.
	    pthread_mutex_unlock(&preserveLock);
	    Qor_Panic("Qor_Release couldn't find reference for %p", clientData);
	}
	if (--refPtr->refCount > 0) {
	    return;
	}
	// Copied out before the last entry overwrites this slot. With A, B, C in the table, releasing
	// A moves C into slot 0, so entries have no fixed order.
	mustFree = refPtr->mustFree;
	freeProc = refPtr->freeProc;
	*refPtr = refArray[--inUse];
    }
    /* Unlocked: the free procedure may preserve or release again. */
    if (mustFree) {
	CallFreeProc(clientData, freeProc);
    }
}

QOR_API void
Qor_EventuallyFree(ClientData clientData, Qor_FreeProc *freeProc)
{
    {
	PreserveLock guard;
	if (Reference *refPtr = FindRef(clientData)) {
	    if (refPtr->mustFree) {
		pthread_mutex_unlock(&preserveLock);
		Qor_Panic("Qor_EventuallyFree called twice for %p", clientData);
	    }
	    refPtr->mustFree = true;
	    refPtr->freeProc = freeProc;
	    return;
	}
    }
    CallFreeProc(clientData, freeProc);
}

} // extern "C"

void
QorFinalizePreserve(void)
{
    // Entries still held are dropped without calling their free procedures.
    PreserveLock guard;
    Qor_Free(refArray);
    refArray = nullptr;
    inUse = 0;
    spaceAvl = 0;
}

QorHandle
QorHandleCreate(void *ptr)
{
    auto *handlePtr = static_cast<QorHandle>(Qor_Alloc(sizeof(QorHandleStruct)));
    handlePtr->ptr = ptr;
    // No hold is taken for the creator, so QorHandleFree alone is enough to free an unheld handle.
    handlePtr->refCount = 0;
    handlePtr->freed = false;
    return handlePtr;
}

void
QorHandleFree(QorHandle handle)
{
    if (handle->freed) {
	Qor_Panic("QorHandleFree called twice for %p", (void *) handle);
    }
    if (handle->refCount == 0) {
	Qor_Free(handle);
	return;
    }
    // Holders read a null pointer from now on, and the last QorHandleRelease frees the handle.
    handle->ptr = nullptr;
    handle->freed = true;
}

QorHandle
QorHandlePreserve(QorHandle handle)
{
    handle->refCount++;
    return handle;
}

void
QorHandleRelease(QorHandle handle)
{
    if (handle->refCount <= 0) {
	Qor_Panic("QorHandleRelease called for unheld handle %p", (void *) handle);
    }
    if (--handle->refCount == 0 && handle->freed) {
	Qor_Free(handle);
    }
}
