/*
 * qorThread.cc --
 *
 *	Lazily created mutexes and conditions, remembered so that process
 *	finalisation can destroy them; per-thread data blocks addressed by
 *	process-wide keys; the thread creation wrapper and thread exit. The
 *	host calls themselves are in qorUnixThrd.cc.
 */

#include "qorThreadInt.h"

#include <cstdlib>
#include <cstring>

namespace {

/*
 * A list of remembered cell addresses. Slots are reused first-empty; the
 * array grows by 8. Guarded by the master lock.
 */
struct SyncList {
    void **cells = nullptr;
    int num = 0;
    int max = 0;
};

SyncList mutexList;
SyncList condList;
SyncList keyList;

void
Remember(SyncList &list, void *cellPtr)
{
    for (int i = 0; i < list.num; i++) {
	if (list.cells[i] == nullptr) {
	    list.cells[i] = cellPtr;
	    return;
	}
    }
    if (list.num == list.max) {
	int newMax = list.max + 8;
	void **newCells = static_cast<void **>(
		std::realloc(list.cells, sizeof(void *) * (size_t) newMax));
	if (newCells == nullptr) {
	    Qor_Panic("unable to remember a synchronization object");
	}
	list.cells = newCells;
	list.max = newMax;
    }
    list.cells[list.num++] = cellPtr;
}

void
Forget(SyncList &list, void *cellPtr)
{
    for (int i = 0; i < list.num; i++) {
	if (list.cells[i] == cellPtr) {
	    list.cells[i] = nullptr;
	    return;
	}
    }
}

void
FreeList(SyncList &list)
{
    std::free(list.cells);
    list = SyncList();
}

template <typename Cell>
inline Cell
LoadCell(Cell *cellPtr)
{
    return __atomic_load_n(cellPtr, __ATOMIC_ACQUIRE);
}

/* The platform mutex behind a cell, created on first use. */
void *
GetMutex(Qor_Mutex *mutexPtr)
{
    Qor_Mutex m = LoadCell(mutexPtr);
    if (m == nullptr) {
	QorpMasterLock();
	m = *mutexPtr;
	if (m == nullptr) {
	    m = static_cast<Qor_Mutex>(QorpMutexCreate());
	    Remember(mutexList, mutexPtr);
	    __atomic_store_n(mutexPtr, m, __ATOMIC_RELEASE);
	}
	QorpMasterUnlock();
    }
    return m;
}

void *
GetCondition(Qor_Condition *condPtr)
{
    Qor_Condition c = LoadCell(condPtr);
    if (c == nullptr) {
	QorpMasterLock();
	c = *condPtr;
	if (c == nullptr) {
	    c = static_cast<Qor_Condition>(QorpCondCreate());
	    Remember(condList, condPtr);
	    __atomic_store_n(condPtr, c, __ATOMIC_RELEASE);
	}
	QorpMasterUnlock();
    }
    return c;
}

/*
 * Thread data. Each thread's table is indexed by key number (keys start
 * at 1). Table and array use the host allocator: the library allocator's
 * own thread state may be gone when a table is torn down.
 */
struct DataTable {
    int allocated;
    void **blocks;
};

constexpr int INITIAL_TABLE_SIZE = 8;

Qor_Mutex keyMutex;
int keyCounter;
bool storageReady;

/* The calling thread's table, mirrored from the platform key: lookups are
 * on every hot path. The key remains for its exit-time destructor. */
thread_local DataTable *currentTable;

/*
 * A thread that ends without Qor_FinalizeThread still gets finalised: the
 * host clears the slot before calling us, so put the table back first.
 */
void
TableDestructor(void *tablePtr)
{
    if (tablePtr == nullptr) {
	return;
    }
    QorpThreadStorageSet(tablePtr);
    currentTable = static_cast<DataTable *>(tablePtr);
    Qor_FinalizeThread();
    /* Finalisation always ends by freeing the table and clearing the slot. */
}

DataTable *
GetTable(bool create)
{
    DataTable *tablePtr = currentTable;
    if (tablePtr != nullptr) {
	return tablePtr;
    }
    tablePtr = static_cast<DataTable *>(QorpThreadStorageGet());
    if (tablePtr == nullptr) {
	if (!create) {
	    return nullptr;
	}
	QorInitThreadStorage();
	tablePtr = static_cast<DataTable *>(std::malloc(sizeof(DataTable)));
	void **blocks = static_cast<void **>(
		std::calloc(INITIAL_TABLE_SIZE, sizeof(void *)));
	if (tablePtr == nullptr || blocks == nullptr) {
	    Qor_Panic("unable to allocate TSDTable");
	}
	tablePtr->allocated = INITIAL_TABLE_SIZE;
	tablePtr->blocks = blocks;
	QorpThreadStorageSet(tablePtr);
    }
    currentTable = tablePtr;
    return tablePtr;
}

/* The key's number, assigning the next one on first use. */
int
AssignKey(Qor_ThreadDataKey *keyPtr)
{
    int key = LoadCell(keyPtr);
    if (key == 0) {
	Qor_MutexLock(&keyMutex);
	key = *keyPtr;
	if (key == 0) {
	    key = ++keyCounter;
	    QorpMasterLock();
	    Remember(keyList, keyPtr);
	    QorpMasterUnlock();
	    __atomic_store_n(keyPtr, key, __ATOMIC_RELEASE);
	}
	Qor_MutexUnlock(&keyMutex);
    }
    return key;
}

/* What crosses to a new thread; the thread frees it before running. */
struct ThreadStart {
    Qor_ThreadCreateProc *proc;
    ClientData clientData;
};

void *
ThreadTrampoline(void *arg)
{
    auto *startPtr = static_cast<ThreadStart *>(arg);
    Qor_ThreadCreateProc *proc = startPtr->proc;
    ClientData clientData = startPtr->clientData;
    Qor_Free(startPtr);
    proc(clientData);
    Qor_FinalizeThread();
    return nullptr;
}

} // namespace

void
QorInitThreadStorage(void)
{
    if (__atomic_load_n(&storageReady, __ATOMIC_ACQUIRE)) {
	return;
    }
    QorpMasterLock();
    if (!storageReady) {
	QorpThreadStorageInit(TableDestructor);
	__atomic_store_n(&storageReady, true, __ATOMIC_RELEASE);
    }
    QorpMasterUnlock();
}

void *
QorThreadDataKeyGet(Qor_ThreadDataKey *keyPtr)
{
    int key = LoadCell(keyPtr);
    DataTable *tablePtr = GetTable(false);
    if (key <= 0 || tablePtr == nullptr || key >= tablePtr->allocated) {
	return nullptr;
    }
    return tablePtr->blocks[key];
}

void
QorThreadStorageKeySet(Qor_ThreadDataKey *keyPtr, void *data)
{
    int key = AssignKey(keyPtr);
    if (key <= 0) {
	Qor_Panic("unable to allocate thread key!");
    }
    DataTable *tablePtr = GetTable(true);
    if (key >= tablePtr->allocated) {
	int newSize = tablePtr->allocated * 2;
	if (key + 10 > newSize) {
	    newSize = key + 10;
	}
	void **blocks = static_cast<void **>(std::realloc(tablePtr->blocks,
		sizeof(void *) * (size_t) newSize));
	if (blocks == nullptr) {
	    Qor_Panic("unable to reallocate TSDTable");
	}
	std::memset(blocks + tablePtr->allocated, 0,
		sizeof(void *) * (size_t) (newSize - tablePtr->allocated));
	tablePtr->blocks = blocks;
	tablePtr->allocated = newSize;
    }
    tablePtr->blocks[key] = data;
}

int
QorThreadDataTableSize(void)
{
    DataTable *tablePtr = GetTable(false);
    return tablePtr ? tablePtr->allocated : 0;
}

void
QorFinalizeThreadData(void)
{
    DataTable *tablePtr = GetTable(false);
    if (tablePtr == nullptr) {
	return;
    }
    /* Clear the slot first: freeing a block must not find a half-torn
     * table if it calls back into thread storage. */
    QorpThreadStorageSet(nullptr);
    currentTable = nullptr;
    for (int i = 0; i < tablePtr->allocated; i++) {
	if (tablePtr->blocks[i] != nullptr) {
	    Qor_Free(tablePtr->blocks[i]);
	}
    }
    std::free(tablePtr->blocks);
    std::free(tablePtr);
}

void
QorFinalizeSynchronization(void)
{
    QorpMasterLock();
    for (int i = 0; i < keyList.num; i++) {
	if (keyList.cells[i] != nullptr) {
	    *static_cast<Qor_ThreadDataKey *>(keyList.cells[i]) = 0;
	}
    }
    FreeList(keyList);
    keyCounter = 0;
    if (storageReady) {
	QorpThreadStorageDelete();
	storageReady = false;
    }
    for (int i = 0; i < mutexList.num; i++) {
	auto *cellPtr = static_cast<Qor_Mutex *>(mutexList.cells[i]);
	if (cellPtr != nullptr && *cellPtr != nullptr) {
	    QorpMutexDestroy(*cellPtr);
	    *cellPtr = nullptr;
	}
    }
    FreeList(mutexList);
    for (int i = 0; i < condList.num; i++) {
	auto *cellPtr = static_cast<Qor_Condition *>(condList.cells[i]);
	if (cellPtr != nullptr && *cellPtr != nullptr) {
	    QorpCondDestroy(*cellPtr);
	    *cellPtr = nullptr;
	}
    }
    FreeList(condList);
    QorpMasterUnlock();
}

extern "C" {

void
Qor_MutexLock(Qor_Mutex *mutexPtr)
{
    QorpMutexLock(GetMutex(mutexPtr));
}

void
Qor_MutexUnlock(Qor_Mutex *mutexPtr)
{
    Qor_Mutex m = LoadCell(mutexPtr);
    if (m != nullptr) {
	QorpMutexUnlock(m);
    }
}

void
Qor_MutexFinalize(Qor_Mutex *mutexPtr)
{
    QorpMasterLock();
    if (*mutexPtr != nullptr) {
	QorpMutexDestroy(*mutexPtr);
	*mutexPtr = nullptr;
    }
    Forget(mutexList, mutexPtr);
    QorpMasterUnlock();
}

void
Qor_ConditionWait(Qor_Condition *condPtr, Qor_Mutex *mutexPtr,
	const Qor_Time *timePtr)
{
    void *c = GetCondition(condPtr);
    QorpCondWait(c, GetMutex(mutexPtr), timePtr);
}

void
Qor_ConditionNotify(Qor_Condition *condPtr)
{
    Qor_Condition c = LoadCell(condPtr);
    if (c != nullptr) {
	QorpCondBroadcast(c);
    }
}

void
Qor_ConditionFinalize(Qor_Condition *condPtr)
{
    QorpMasterLock();
    if (*condPtr != nullptr) {
	QorpCondDestroy(*condPtr);
	*condPtr = nullptr;
    }
    Forget(condList, condPtr);
    QorpMasterUnlock();
}

void *
Qor_GetThreadData(Qor_ThreadDataKey *keyPtr, int size)
{
    void *result = QorThreadDataKeyGet(keyPtr);
    if (result == nullptr) {
	if (size < 0) {
	    Qor_Panic("Qor_GetThreadData: negative size %d", size);
	}
	result = Qor_Alloc((unsigned) size);
	std::memset(result, 0, (size_t) size);
	QorThreadStorageKeySet(keyPtr, result);
    }
    return result;
}

int
Qor_CreateThread(Qor_ThreadId *idPtr, Qor_ThreadCreateProc *proc,
	ClientData clientData, int stackSize, int flags)
{
    auto *startPtr = static_cast<ThreadStart *>(Qor_Alloc(sizeof(ThreadStart)));
    startPtr->proc = proc;
    startPtr->clientData = clientData;
    int result = QorpThreadCreate(idPtr, ThreadTrampoline, startPtr,
	    stackSize, flags);
    if (result != QOR_OK) {
	Qor_Free(startPtr);
    }
    return result;
}

void
Qor_ExitThread(int status)
{
    Qor_FinalizeThread();
    QorpThreadExit(status);
}

} // extern "C"
