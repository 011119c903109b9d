/*
 * qorAlloc.h --
 *
 *	Memory: qorThreadAlloc.cc, qorPreserve.cc
 */

#ifndef QOR_ALLOC_H
#define QOR_ALLOC_H

#include "qorBase.h"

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

/* One value record (contents undefined) from the calling thread's list. */
QOR_INTERNAL Qor_Obj *	QorThreadAllocObj(void);
QOR_INTERNAL void	QorThreadFreeObj(Qor_Obj *objPtr);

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
