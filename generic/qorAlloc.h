/*
 * qorAlloc.h --
 *
 *	Memory: qorThreadAlloc.cc, qorPreserve.cc
 */

#ifndef QOR_ALLOC_H
#define QOR_ALLOC_H

#include "qorBase.h"

#include <cstdlib>

/*
 * The caching allocator proper. Qor_Alloc and friends use it, except in
 * builds with QOR_ALLOC_BYPASS, where they call the host allocator for each
 * block so the sanitizers see every one; these stay usable there.
 */
QOR_INTERNAL void *	QorpAlloc(unsigned int size);
QOR_INTERNAL void *	QorpRealloc(void *ptr, unsigned int size);
QOR_INTERNAL void	QorpFree(void *ptr);
QOR_INTERNAL Qor_Obj *	QorpAllocObj(void);
QOR_INTERNAL void	QorpFreeObj(Qor_Obj *objPtr);

/*
 * The calling thread's free value records, linked through
 * internalRep.otherValuePtr. The inline paths below only pop and push;
 * refills, spills and the cache's creation are QorpAllocObj/QorpFreeObj's.
 * room is how many more records the list takes before it spills; it stays
 * 0 while the thread has no cache, so the first free goes the slow way and
 * creates one (the list is empty then too). valueTables is qorObj.cc's: set
 * while the thread keeps per-value entries (continuation lines) that
 * freeing a value must drop; here so a free reads one thread block.
 */
struct QorObjFreeList {
    Qor_Obj *firstPtr;
    long room;
    bool valueTables;
};
extern __thread QorObjFreeList qorObjFreeList
	__attribute__((visibility("hidden"), tls_model("initial-exec")));

#ifdef QOR_ALLOC_BYPASS
QOR_INTERNAL Qor_Obj *	QorpHostAllocObj(void);
#endif

/* One value record (contents undefined) from the calling thread's list. */
inline Qor_Obj *
QorThreadAllocObj(void)
{
#ifdef QOR_ALLOC_BYPASS
    return QorpHostAllocObj();	/* a block of its own for the sanitizers */
#else
    Qor_Obj *objPtr = qorObjFreeList.firstPtr;
    if (__builtin_expect(objPtr != nullptr, 1)) {
	qorObjFreeList.firstPtr = static_cast<Qor_Obj *>(objPtr->internalRep.otherValuePtr);
	qorObjFreeList.room++;
	return objPtr;
    }
    return QorpAllocObj();
#endif
}

inline void
QorThreadFreeObj(Qor_Obj *objPtr)
{
#ifdef QOR_ALLOC_BYPASS
    std::free(objPtr);
#else
    if (__builtin_expect(qorObjFreeList.room > 0, 1)) {
	objPtr->internalRep.otherValuePtr = qorObjFreeList.firstPtr;
	qorObjFreeList.firstPtr = objPtr;
	qorObjFreeList.room--;
	return;
    }
    QorpFreeObj(objPtr);
#endif
}

/* The calling thread's cache, kept in a thread-specific key. */
QOR_INTERNAL void *	QorpGetAllocCache(void);
QOR_INTERNAL void	QorpSetAllocCache(void *cachePtr);
QOR_INTERNAL void	QorpFreeAllocCache(void *cachePtr);	/* key destructor */
QOR_INTERNAL void	QorFreeAllocCache(void *cachePtr);

/*
 * Counters of one bucket (0-10) of the calling thread's cache, or of the
 * shared cache; bucket -1 gives the record count in numFree and the bytes
 * in host blocks in totalAssigned.
 */
/*
 * Bucket geometry of the caching allocator: bucket i holds blocks of
 * 16 << i bytes (header included); a thread keeps at most MaxBlocks(i) of
 * them and moves NumMove(i) at a time to and from the shared cache.
 */
constexpr int QOR_ALLOC_BUCKETS = 11;
constexpr std::size_t QorAllocBlockSize(int i) { return std::size_t(16) << i; }
constexpr long QorAllocMaxBlocks(int i) { return 1L << (10 - i); }
constexpr long QorAllocNumMove(int i) { return i < 10 ? 1L << (9 - i) : 1; }

/* The 8-byte header in front of every block that is in use. */
struct QorAllocHeader {
    unsigned char magic1;
    unsigned char bucket;
    unsigned char unused;
    unsigned char magic2;
    uint32_t reqSize;
};
static_assert(sizeof(QorAllocHeader) == 8, "block header is 8 bytes");

typedef struct QorAllocStats {
    long numFree;
    long numRemoves;
    long numInserts;
    long numWaits;
    long numLocks;
    long totalAssigned;
} QorAllocStats;
QOR_INTERNAL void	QorGetAllocStats(int shared, int bucket,
			    QorAllocStats *statsPtr);

/*
 * Process exit. The first hands the calling thread's cache to the shared
 * cache; the second also drops the locks and the key once no other thread
 * cache is left. Both may run again; allocation restarts on demand.
 */
QOR_INTERNAL void	QorFinalizeThreadAlloc(void);
QOR_INTERNAL void	QorFinalizeMemorySubsystem(void);
QOR_INTERNAL void	QorFinalizePreserve(void);
QOR_INTERNAL int	QorDumpMemoryInfo(ClientData clientData, int flags);

typedef struct QorHandleStruct *QorHandle;
QOR_INTERNAL QorHandle	QorHandleCreate(void *ptr);
QOR_INTERNAL void	QorHandleFree(QorHandle handle);
QOR_INTERNAL QorHandle	QorHandlePreserve(QorHandle handle);
QOR_INTERNAL void	QorHandleRelease(QorHandle handle);
#define QorHandleGet(handle) (*(void **) (handle))

#endif /* QOR_ALLOC_H */
