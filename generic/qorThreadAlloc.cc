/*
 * qorThreadAlloc.cc --
 *
 *	The library allocator: per-thread caches of small blocks in eleven size
 *	classes and of value records, trading surplus with one shared cache;
 *	large blocks go to the host. Deferred freeing lives in qorPreserve.cc.
 */

#include "qorAlloc.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int NBUCKETS = QOR_ALLOC_BUCKETS;
constexpr int LARGE_BUCKET = 11;		/* host block, not cached */
constexpr size_t MAXALLOC = 16384;		/* largest cached block, header included */
constexpr unsigned char MAGIC = 0xEF;
constexpr unsigned MAX_REQUEST = 0xFFFFFFF8u;	/* size + header must fit 32 bits */
constexpr long NOBJALLOC = 800;			/* records moved or allocated at once */
constexpr long NOBJHIGH = 1200;			/* a thread keeps at most this many */

/*
 * The 8-byte header in front of every block. On a free list the same bytes
 * hold the link, which also wipes the magic so a second free is caught.
 */
union Block {
    Block *nextPtr;
    QorAllocHeader u;
};
static_assert(sizeof(Block) == 8, "block header is 8 bytes");

struct Bucket {
    Block *firstPtr;
    long numFree;
    long numRemoves;
    long numInserts;
    long numWaits;
    long numLocks;
    long totalAssigned;
    long maxFree;		/* MaxBlocks of a thread's bucket, kept at hand */
};
static_assert(sizeof(Bucket) == 64, "a bucket is indexed by a shift");

struct Cache {
    Cache *nextPtr;
    pthread_t owner;
    Qor_Obj *firstObjPtr;	/* the shared cache's records; a thread's are */
    long numObjects;		/* in its qorObjFreeList */
    long totalAssigned;		/* bytes handed out in host blocks */
    Bucket buckets[NBUCKETS];
};

constexpr size_t BlockSize(int i) { return QorAllocBlockSize(i); }
constexpr long MaxBlocks(int i) { return QorAllocMaxBlocks(i); }
constexpr long NumMove(int i) { return QorAllocNumMove(i); }

static_assert(BlockSize(NBUCKETS - 1) == MAXALLOC);

/* Smallest bucket whose blocks hold size bytes (8 < size <= MAXALLOC). */
inline int BucketFor(size_t size) {
    return int(std::bit_width((size - 1) | 15)) - 4;
}

/* The same for a request; NBUCKETS or more when it is not cached. */
inline unsigned BucketForRequest(unsigned reqSize) {
    return unsigned(std::bit_width((size_t(reqSize) + sizeof(Block) - 1) | 15)) - 4;
}

/*
 * Process-wide state. The shared cache is static, so whatever sits on its
 * lists (and in the caches linked from it) stays reachable for leak checks.
 */
pthread_mutex_t allocInitLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> initialized{false};
pthread_mutex_t *listLockPtr;
pthread_mutex_t *objLockPtr;
pthread_mutex_t *bucketLockPtrs[NBUCKETS];
pthread_key_t cacheKey;
Cache sharedCache;
Cache *firstCachePtr = &sharedCache;

/*
 * Mirror of the key's value: the hot path reads this, not the key. Initial
 * exec keeps the access to one load in the shared library too; this and
 * qorObjFreeList (four words) fit glibc's static TLS reserve even when the
 * library is loaded late.
 */
__attribute__((tls_model("initial-exec"))) thread_local Cache *threadCache;

} // namespace

__thread QorObjFreeList qorObjFreeList;

namespace {

/* Records on the calling thread's list; only meaningful while it has a cache. */
inline long OwnObjCount() { return NOBJHIGH - qorObjFreeList.room; }

/*
 * Counters read without their guard: a shared free count before deciding
 * to take the bucket lock, and other threads' figures for the statistics.
 */
inline long PeekShared(const long &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void SetShared(long &v, long n) { __atomic_store_n(&v, n, __ATOMIC_RELAXED); }

pthread_mutex_t *
NewLock()
{
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    /* Held for a few list splices: spinning beats sleeping in the kernel. */
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    if (m == nullptr || pthread_mutex_init(m, &attr) != 0) {
	Qor_Panic("could not allocate lock");
    }
    pthread_mutexattr_destroy(&attr);
    return m;
}

void
DeleteLock(pthread_mutex_t *&m)
{
    if (m != nullptr) {
	pthread_mutex_destroy(m);
	std::free(m);
	m = nullptr;
    }
}

/* Caller holds allocInitLock. */
void
InitLocks()
{
    listLockPtr = NewLock();
    objLockPtr = NewLock();
    for (auto &m : bucketLockPtrs) {
	m = NewLock();
    }
    if (pthread_key_create(&cacheKey, QorpFreeAllocCache) != 0) {
	Qor_Panic("alloc: could not create cache key");
    }
    initialized.store(true, std::memory_order_release);
}

/*
 * Once per thread. Holding allocInitLock throughout keeps a new cache from
 * slipping in while finalisation tears the locks down.
 */
__attribute__((noinline)) Cache *
NewCache()
{
    pthread_mutex_lock(&allocInitLock);
    if (!initialized.load(std::memory_order_relaxed)) {
	InitLocks();
    }
    auto *cachePtr = static_cast<Cache *>(std::calloc(1, sizeof(Cache)));
    if (cachePtr == nullptr) {
	Qor_Panic("alloc: could not allocate new cache");
    }
    cachePtr->owner = pthread_self();
    for (int b = 0; b < NBUCKETS; b++) {
	cachePtr->buckets[b].maxFree = MaxBlocks(b);
    }
    qorObjFreeList.room = NOBJHIGH;	/* the list is empty without a cache */
    pthread_mutex_lock(listLockPtr);
    cachePtr->nextPtr = firstCachePtr;
    firstCachePtr = cachePtr;
    pthread_mutex_unlock(listLockPtr);
    QorpSetAllocCache(cachePtr);
    pthread_mutex_unlock(&allocInitLock);
    return cachePtr;
}

inline Cache *
GetCache()
{
    Cache *cachePtr = threadCache;
    return cachePtr != nullptr ? cachePtr : NewCache();
}

void
LockBucket(Cache *cachePtr, int b)
{
    pthread_mutex_t *m = bucketLockPtrs[b];
    if (pthread_mutex_trylock(m) == EBUSY) {
	pthread_mutex_lock(m);
	cachePtr->buckets[b].numWaits++;
	sharedCache.buckets[b].numWaits++;
    }
    cachePtr->buckets[b].numLocks++;
    sharedCache.buckets[b].numLocks++;
}

inline void
UnlockBucket(int b)
{
    pthread_mutex_unlock(bucketLockPtrs[b]);
}

/*
 * The shared lists are built from runs of one batch each. The first block
 * of such a run keeps the run's last block in its first payload word, so a
 * refill takes a whole batch without walking blocks that other threads
 * last touched while it holds the lock. recordedBlocks[b] counts the
 * blocks at the head of shared list b that form such runs (guarded by the
 * bucket lock); anything pushed in front that is not a batch resets it.
 */
long recordedBlocks[NBUCKETS];

inline Block *RunTail(Block *headPtr) {
    Block *tailPtr;
    std::memcpy(&tailPtr, static_cast<const void *>(headPtr + 1), sizeof(tailPtr));
    return tailPtr;
}
inline void SetRunTail(Block *headPtr, Block *tailPtr) {
    std::memcpy(static_cast<void *>(headPtr + 1), &tailPtr, sizeof(tailPtr));
}

/* Hands numMove blocks from the head of a thread's list to the shared cache. */
__attribute__((noinline)) void
PutBlocks(Cache *cachePtr, int b, long numMove)
{
    Bucket &bk = cachePtr->buckets[b];
    Block *firstPtr = bk.firstPtr;
    Block *lastPtr = firstPtr;
    for (long n = numMove; --n > 0; ) {
	lastPtr = lastPtr->nextPtr;
    }
    bk.firstPtr = lastPtr->nextPtr;
    bk.numFree -= numMove;
    const bool isRun = (numMove == NumMove(b));
    if (isRun) {
	SetRunTail(firstPtr, lastPtr);
    }

    Bucket &sb = sharedCache.buckets[b];
    LockBucket(cachePtr, b);
    lastPtr->nextPtr = sb.firstPtr;
    sb.firstPtr = firstPtr;
    SetShared(sb.numFree, sb.numFree + numMove);
    recordedBlocks[b] = isRun ? recordedBlocks[b] + numMove : 0;
    UnlockBucket(b);
}

/* Moves a thread's whole list of bucket b to the shared cache. */
void
PutAllBlocks(Cache *cachePtr, int b)
{
    /* The odd part first, so the full batches end up in front. */
    const long rest = cachePtr->buckets[b].numFree % NumMove(b);
    if (rest > 0) {
	PutBlocks(cachePtr, b, rest);
    }
    while (cachePtr->buckets[b].numFree > 0) {
	PutBlocks(cachePtr, b, NumMove(b));
    }
}

/* Refills an empty bucket; false when the host has no memory. */
__attribute__((noinline)) bool
GetBlocks(Cache *cachePtr, int b)
{
    Bucket &bk = cachePtr->buckets[b];
    long n = 0;

    if (cachePtr != &sharedCache && PeekShared(sharedCache.buckets[b].numFree) > 0) {
	Bucket &sb = sharedCache.buckets[b];
	LockBucket(cachePtr, b);
	if (sb.numFree > 0) {
	    n = std::min(NumMove(b), sb.numFree);
	    Block *firstPtr = sb.firstPtr;
	    Block *lastPtr;
	    if (recordedBlocks[b] >= n && n == NumMove(b)) {
		lastPtr = RunTail(firstPtr);
		recordedBlocks[b] -= n;
	    } else {
		lastPtr = firstPtr;
		for (long k = n; --k > 0; ) {
		    lastPtr = lastPtr->nextPtr;
		}
		recordedBlocks[b] = 0;
	    }
	    sb.firstPtr = lastPtr->nextPtr;
	    SetShared(sb.numFree, sb.numFree - n);
	    lastPtr->nextPtr = nullptr;
	    bk.firstPtr = firstPtr;
	    bk.numFree = n;
	}
	UnlockBucket(b);
    }
    if (n > 0) {
	return true;
    }

    /* Split a free block of a larger size, or a fresh host chunk. */
    size_t size = MAXALLOC;
    char *srcPtr = nullptr;
    for (int i = NBUCKETS - 1; i > b; i--) {
	Bucket &big = cachePtr->buckets[i];
	if (big.numFree > 0) {
	    size = BlockSize(i);
	    srcPtr = reinterpret_cast<char *>(big.firstPtr);
	    big.firstPtr = big.firstPtr->nextPtr;
	    big.numFree--;
	    break;
	}
    }
    if (srcPtr == nullptr) {
	srcPtr = static_cast<char *>(std::malloc(MAXALLOC));
	if (srcPtr == nullptr) {
	    return false;
	}
    }
    const size_t bs = BlockSize(b);
    n = long(size / bs);
    char *p = srcPtr;
    for (long k = n; --k > 0; p += bs) {
	reinterpret_cast<Block *>(p)->nextPtr = reinterpret_cast<Block *>(p + bs);
    }
    reinterpret_cast<Block *>(p)->nextPtr = nullptr;
    bk.firstPtr = reinterpret_cast<Block *>(srcPtr);
    bk.numFree = n;
    return true;
}

/* Writes the header in one store: the free that reads it back is near. */
inline void *
MarkBlock(Block *blockPtr, int b, unsigned reqSize)
{
    const uint64_t header = uint64_t(MAGIC) | (uint64_t(b) << 8)
	    | (uint64_t(MAGIC) << 24) | (uint64_t(reqSize) << 32);
    static_assert(std::endian::native == std::endian::little,
	    "header layout assumes a little-endian host");
    std::memcpy(blockPtr, &header, sizeof(header));
    return blockPtr + 1;
}

__attribute__((noinline)) void *
AllocLarge(Cache *cachePtr, unsigned reqSize)
{
    auto *blockPtr = static_cast<Block *>(std::malloc(size_t(reqSize) + sizeof(Block)));
    if (blockPtr == nullptr) {
	return nullptr;
    }
    cachePtr->totalAssigned += reqSize;
    return MarkBlock(blockPtr, LARGE_BUCKET, reqSize);
}

/* The header of a block handed out by QorpAlloc; panics on a foreign one. */
inline Block *
CheckBlock(void *ptr)
{
    Block *blockPtr = static_cast<Block *>(ptr) - 1;
    if (blockPtr->u.magic1 != MAGIC || blockPtr->u.magic2 != MAGIC
	    || blockPtr->u.bucket > LARGE_BUCKET) {
	Qor_Panic("alloc: invalid block: %p: %x %x", (void *) blockPtr,
		blockPtr->u.magic1, blockPtr->u.magic2);
    }
    return blockPtr;
}

inline Qor_Obj *&NextObj(Qor_Obj *objPtr) {
    return reinterpret_cast<Qor_Obj *&>(objPtr->internalRep.otherValuePtr);
}

/* Moves n (>= 1) records from the head of one list to the head of another. */
void
MoveObjs(Qor_Obj *&fromPtr, Qor_Obj *&toPtr, long n)
{
    Qor_Obj *firstPtr = fromPtr;
    Qor_Obj *lastPtr = firstPtr;
    for (long k = n; --k > 0; ) {
	lastPtr = NextObj(lastPtr);
    }
    fromPtr = NextObj(lastPtr);
    NextObj(lastPtr) = toPtr;
    toPtr = firstPtr;
}

/* Fills the calling thread's empty record list. */
__attribute__((noinline)) void
RefillObjs()
{
    (void) GetCache();
    QorObjFreeList &own = qorObjFreeList;
    if (own.firstPtr != nullptr) {
	return;
    }
    pthread_mutex_lock(objLockPtr);
    long n = std::min(NOBJALLOC, sharedCache.numObjects);
    if (n > 0) {
	MoveObjs(sharedCache.firstObjPtr, own.firstPtr, n);
	sharedCache.numObjects -= n;
    }
    pthread_mutex_unlock(objLockPtr);
    if (n > 0) {
	own.room -= n;
	return;
    }
    auto *batch = static_cast<Qor_Obj *>(std::malloc(sizeof(Qor_Obj) * NOBJALLOC));
    if (batch == nullptr) {
	Qor_Panic("alloc: could not allocate %d new objects", int(NOBJALLOC));
    }
    for (long i = 0; i < NOBJALLOC - 1; i++) {
	NextObj(&batch[i]) = &batch[i + 1];
    }
    NextObj(&batch[NOBJALLOC - 1]) = nullptr;
    own.firstPtr = batch;
    own.room -= NOBJALLOC;
}

/* Hands n records of the calling thread's list to the shared cache. */
void
PutObjs(long n)
{
    pthread_mutex_lock(objLockPtr);
    MoveObjs(qorObjFreeList.firstPtr, sharedCache.firstObjPtr, n);
    sharedCache.numObjects += n;
    pthread_mutex_unlock(objLockPtr);
    qorObjFreeList.room += n;
}

#ifdef QOR_ALLOC_BYPASS
/* Sanitizer build: every block straight from the host, so each is tracked. */
inline void *
HostAlloc(unsigned size)
{
    return size >= MAX_REQUEST ? nullptr : std::malloc(size ? size : 1);
}

inline void *
HostRealloc(void *ptr, unsigned size)
{
    /* realloc(p, 0) would free p. */
    return size >= MAX_REQUEST ? nullptr : std::realloc(ptr, size ? size : 1);
}
#   define ALLOC(n)		HostAlloc(n)
#   define REALLOC(p, n)	HostRealloc((p), (n))
#   define FREE(p)		std::free(p)
#else
#   define ALLOC(n)		QorpAlloc(n)
#   define REALLOC(p, n)	QorpRealloc((p), (n))
#   define FREE(p)		QorpFree(p)
#endif

/* One cache's figures, copied under the list lock for reporting. */
struct CacheSnapshot {
    bool shared;
    pthread_t owner;
    Bucket buckets[NBUCKETS];
};

} // namespace

/*
 * ------------------------------------------------------------------------
 * The caching allocator.
 * ------------------------------------------------------------------------
 */

void *
QorpGetAllocCache(void)
{
    return threadCache;
}

void
QorpSetAllocCache(void *cachePtr)
{
    threadCache = static_cast<Cache *>(cachePtr);
    if (initialized.load(std::memory_order_acquire)) {
	pthread_setspecific(cacheKey, cachePtr);
    }
}

void
QorpFreeAllocCache(void *cachePtr)
{
    if (cachePtr != nullptr) {
	QorFreeAllocCache(cachePtr);
    }
}

void
QorFreeAllocCache(void *arg)
{
    Cache *cachePtr = static_cast<Cache *>(arg);
    if (cachePtr == nullptr || cachePtr == &sharedCache) {
	return;
    }
    Cache *ownCachePtr = threadCache;
    if (ownCachePtr == cachePtr) {
	threadCache = nullptr;
	if (initialized.load(std::memory_order_acquire)) {
	    pthread_setspecific(cacheKey, nullptr);
	}
    }
    for (int b = 0; b < NBUCKETS; b++) {
	PutAllBlocks(cachePtr, b);
    }
    if (cachePtr == ownCachePtr) {
	/* The records went with the cache: none left, no room until a new one. */
	const long n = OwnObjCount();
	if (n > 0) {
	    PutObjs(n);
	}
	qorObjFreeList.firstPtr = nullptr;
	qorObjFreeList.room = 0;
    }
    pthread_mutex_lock(listLockPtr);
    for (Cache **pp = &firstCachePtr; *pp != nullptr; pp = &(*pp)->nextPtr) {
	if (*pp == cachePtr) {
	    *pp = cachePtr->nextPtr;
	    break;
	}
    }
    pthread_mutex_unlock(listLockPtr);
    std::free(cachePtr);
}

namespace {

/* Everything but a pop from a non-empty list of an existing cache. */
__attribute__((noinline)) void *
AllocSlow(unsigned reqSize)
{
    if (reqSize >= MAX_REQUEST) {
	return nullptr;
    }
    Cache *cachePtr = GetCache();
    const size_t size = size_t(reqSize) + sizeof(Block);
    if (size > MAXALLOC) {
	return AllocLarge(cachePtr, reqSize);
    }
    const int b = BucketFor(size);
    if (cachePtr->buckets[b].firstPtr == nullptr && !GetBlocks(cachePtr, b)) {
	return nullptr;
    }
    return QorpAlloc(reqSize);
}

/* Puts a small block back on bucket b of the calling thread's cache. */
inline void
PushBlock(Cache *cachePtr, Block *blockPtr, unsigned b)
{
    const unsigned reqSize = blockPtr->u.reqSize;
    Bucket &bk = cachePtr->buckets[b];
    blockPtr->nextPtr = bk.firstPtr;
    bk.firstPtr = blockPtr;
    bk.numFree++;
    bk.numInserts++;
    bk.totalAssigned -= reqSize;
    if (bk.numFree > bk.maxFree) {
	PutBlocks(cachePtr, int(b), NumMove(int(b)));
    }
}

__attribute__((noinline)) void
FreeSlow(void *ptr)
{
    Block *blockPtr = CheckBlock(ptr);
    Cache *cachePtr = GetCache();
    if (blockPtr->u.bucket == LARGE_BUCKET) {
	cachePtr->totalAssigned -= blockPtr->u.reqSize;
	std::free(blockPtr);
	return;
    }
    PushBlock(cachePtr, blockPtr, blockPtr->u.bucket);
}

/*
 * The common case: a pop from a non-empty list of an existing cache; null
 * on anything else. Free of calls, so its callers need no stack frame.
 */
inline void *
FastAlloc(unsigned reqSize)
{
    Cache *cachePtr = threadCache;
    const unsigned b = BucketForRequest(reqSize);
    if (cachePtr != nullptr && b < NBUCKETS) {
	Bucket &bk = cachePtr->buckets[b];
	Block *blockPtr = bk.firstPtr;
	if (blockPtr != nullptr) {
	    bk.firstPtr = blockPtr->nextPtr;
	    bk.numFree--;
	    /*
	     * Keeps the compiler from fusing the two adjacent counter
	     * updates into one 16-byte load, which stalls behind the 8-byte
	     * stores of the last free (store forwarding fails).
	     */
	    asm volatile("" ::: "memory");
	    bk.numRemoves++;
	    bk.totalAssigned += reqSize;
	    return MarkBlock(blockPtr, int(b), reqSize);
	}
    }
    return nullptr;
}

} // namespace

void *
QorpAlloc(unsigned int reqSize)
{
    void *ptr = FastAlloc(reqSize);
    return ptr != nullptr ? ptr : AllocSlow(reqSize);
}

void
QorpFree(void *ptr)
{
    if (ptr == nullptr) {
	return;
    }
    Block *blockPtr = static_cast<Block *>(ptr) - 1;
    Cache *cachePtr = threadCache;
    /*
     * One compare checks both magic bytes and the bucket: rotated, a
     * cached block's first word is EF EF 00 b (MarkBlock leaves the unused
     * byte 0); anything else comes out at NBUCKETS or more.
     */
    uint32_t word;
    std::memcpy(&word, static_cast<const void *>(blockPtr), sizeof(word));
    const uint32_t b = std::rotr(word, 8) - ((uint32_t(MAGIC) << 24) | (uint32_t(MAGIC) << 16));
    if (cachePtr == nullptr || b >= NBUCKETS) {
	FreeSlow(ptr);		/* no cache yet, host block or invalid */
	return;
    }
    PushBlock(cachePtr, blockPtr, b);
}

void *
QorpRealloc(void *ptr, unsigned int reqSize)
{
    if (ptr == nullptr) {
	return QorpAlloc(reqSize);
    }
    if (reqSize >= MAX_REQUEST) {
	return nullptr;
    }
    Block *blockPtr = CheckBlock(ptr);
    Cache *cachePtr = GetCache();
    const int b = blockPtr->u.bucket;
    const unsigned oldSize = blockPtr->u.reqSize;
    const size_t size = size_t(reqSize) + sizeof(Block);

    if (b == LARGE_BUCKET) {
	if (size > MAXALLOC) {
	    auto *newPtr = static_cast<Block *>(std::realloc(blockPtr, size));
	    if (newPtr == nullptr) {
		return nullptr;
	    }
	    cachePtr->totalAssigned += long(reqSize) - long(oldSize);
	    return MarkBlock(newPtr, LARGE_BUCKET, reqSize);
	}
    } else if (size <= BlockSize(b) && size > (b > 0 ? BlockSize(b - 1) : 0)) {
	Bucket &bk = cachePtr->buckets[b];
	bk.totalAssigned += long(reqSize) - long(oldSize);
	blockPtr->u.reqSize = reqSize;
	return ptr;
    }

    void *newPtr = QorpAlloc(reqSize);
    if (newPtr == nullptr) {
	return nullptr;
    }
    std::memcpy(newPtr, ptr, std::min(oldSize, reqSize));
    QorpFree(ptr);
    return newPtr;
}

Qor_Obj *
QorpAllocObj(void)
{
    QorObjFreeList &own = qorObjFreeList;
    if (own.firstPtr == nullptr) {
	RefillObjs();
    }
    Qor_Obj *objPtr = own.firstPtr;
    own.firstPtr = NextObj(objPtr);
    own.room++;
    return objPtr;
}

void
QorpFreeObj(Qor_Obj *objPtr)
{
    (void) GetCache();		/* gives the list its room */
    QorObjFreeList &own = qorObjFreeList;
    NextObj(objPtr) = own.firstPtr;
    own.firstPtr = objPtr;
    if (--own.room < 0) {
	PutObjs(NOBJALLOC);
    }
}

#ifdef QOR_ALLOC_BYPASS
Qor_Obj *
QorpHostAllocObj(void)
{
    auto *objPtr = static_cast<Qor_Obj *>(std::malloc(sizeof(Qor_Obj)));
    if (objPtr == nullptr) {
	Qor_Panic("alloc: could not allocate %d new objects", 1);
    }
    return objPtr;
}
#endif

void
QorGetAllocStats(int shared, int bucket, QorAllocStats *statsPtr)
{
    Cache *cachePtr = shared ? &sharedCache : GetCache();
    *statsPtr = QorAllocStats{};
    if (bucket >= 0 && bucket < NBUCKETS) {
	const Bucket &bk = cachePtr->buckets[bucket];
	statsPtr->numFree = bk.numFree;
	statsPtr->numRemoves = bk.numRemoves;
	statsPtr->numInserts = bk.numInserts;
	statsPtr->numWaits = bk.numWaits;
	statsPtr->numLocks = bk.numLocks;
	statsPtr->totalAssigned = bk.totalAssigned;
    } else {
	statsPtr->numFree = shared ? cachePtr->numObjects : OwnObjCount();
	statsPtr->totalAssigned = cachePtr->totalAssigned;
    }
}

void
QorFinalizeThreadAlloc(void)
{
    if (threadCache != nullptr) {
	QorFreeAllocCache(threadCache);
    }
}

void
QorFinalizeMemorySubsystem(void)
{
    QorFinalizeThreadAlloc();
    pthread_mutex_lock(&allocInitLock);
    bool othersLive = false;
    if (initialized.load(std::memory_order_relaxed)) {
	pthread_mutex_lock(listLockPtr);
	othersLive = (firstCachePtr != &sharedCache);
	pthread_mutex_unlock(listLockPtr);
    }
    /*
     * Threads still running keep using their caches and the locks, so the
     * process-wide pieces go only when no thread cache is left.
     */
    if (initialized.load(std::memory_order_relaxed) && !othersLive) {
	pthread_key_delete(cacheKey);
	DeleteLock(listLockPtr);
	DeleteLock(objLockPtr);
	for (auto &m : bucketLockPtrs) {
	    DeleteLock(m);
	}
	initialized.store(false, std::memory_order_release);
    }
    pthread_mutex_unlock(&allocInitLock);
}

int
QorDumpMemoryInfo(ClientData, int)
{
    return QOR_OK;
}

/*
 * ------------------------------------------------------------------------
 * Public interface.
 * ------------------------------------------------------------------------
 */

namespace {

__attribute__((noinline)) void *
AllocOrPanic(unsigned size)
{
    void *ptr = ALLOC(size);
    if (ptr == nullptr) {
	Qor_Panic("unable to alloc %u bytes", size);
    }
    return ptr;
}

} // namespace

extern "C" {

QOR_API void *
Qor_AttemptAlloc(unsigned int size)
{
    return ALLOC(size);
}

QOR_API void *
Qor_AttemptRealloc(void *ptr, unsigned int size)
{
    return REALLOC(ptr, size);
}

QOR_API void *
Qor_Alloc(unsigned int size)
{
#ifndef QOR_ALLOC_BYPASS
    if (void *ptr = FastAlloc(size)) {
	return ptr;
    }
#endif
    return AllocOrPanic(size);
}

QOR_API void *
Qor_Realloc(void *ptr, unsigned int size)
{
    void *newPtr = REALLOC(ptr, size);
    if (newPtr == nullptr) {
	Qor_Panic("unable to realloc %u bytes", size);
    }
    return newPtr;
}

QOR_API void
Qor_Free(void *ptr)
{
    if (ptr != nullptr) {
	FREE(ptr);
    }
}

QOR_API void *
Qor_AttemptDbCkalloc(unsigned int size, const char *, int)
{
    return ALLOC(size);
}

QOR_API void *
Qor_AttemptDbCkrealloc(void *ptr, unsigned int size, const char *, int)
{
    return REALLOC(ptr, size);
}

QOR_API void *
Qor_DbCkalloc(unsigned int size, const char *file, int line)
{
    void *ptr = ALLOC(size);
    if (ptr == nullptr) {
	std::fflush(stderr);
	Qor_Panic("unable to alloc %u bytes, %s line %d", size,
		file ? file : "(unknown)", line);
    }
    return ptr;
}

QOR_API void *
Qor_DbCkrealloc(void *ptr, unsigned int size, const char *file, int line)
{
    void *newPtr = REALLOC(ptr, size);
    if (newPtr == nullptr) {
	std::fflush(stderr);
	Qor_Panic("unable to realloc %u bytes, %s line %d", size,
		file ? file : "(unknown)", line);
    }
    return newPtr;
}

QOR_API void
Qor_DbCkfree(void *ptr, const char *, int)
{
    Qor_Free(ptr);
}

/*
 * One sub-list per cache: its name, then per bucket "size free removals
 * inserts bytes locks waits". The figures are copied under the list lock
 * and formatted afterwards, since formatting allocates.
 */
QOR_API void
Qor_GetMemoryInfo(Qor_DString *dsPtr)
{
    (void) GetCache();			/* creates the locks on first use */
    pthread_mutex_lock(listLockPtr);
    size_t n = 0;
    for (Cache *c = firstCachePtr; c != nullptr; c = c->nextPtr) {
	n++;
    }
    /* Host memory only: the list lock must not nest a bucket lock. */
    auto *snapPtr = static_cast<CacheSnapshot *>(std::malloc(n * sizeof(CacheSnapshot)));
    size_t k = 0;
    for (Cache *c = firstCachePtr; c != nullptr && snapPtr != nullptr; c = c->nextPtr, k++) {
	CacheSnapshot &s = snapPtr[k];
	s.shared = (c == &sharedCache);
	s.owner = c->owner;
	for (int b = 0; b < NBUCKETS; b++) {
	    const Bucket &from = c->buckets[b];
	    Bucket &to = s.buckets[b];
	    to.numFree = PeekShared(from.numFree);
	    to.numRemoves = PeekShared(from.numRemoves);
	    to.numInserts = PeekShared(from.numInserts);
	    to.numWaits = PeekShared(from.numWaits);
	    to.numLocks = PeekShared(from.numLocks);
	    to.totalAssigned = PeekShared(from.totalAssigned);
	}
    }
    pthread_mutex_unlock(listLockPtr);
    if (snapPtr == nullptr) {
	Qor_Panic("unable to alloc %u bytes", unsigned(n * sizeof(CacheSnapshot)));
    }

    char buf[200];
    for (size_t i = 0; i < n; i++) {
	const CacheSnapshot &s = snapPtr[i];
	Qor_DStringStartSublist(dsPtr);
	if (s.shared) {
	    Qor_DStringAppendElement(dsPtr, "shared");
	} else {
	    std::snprintf(buf, sizeof(buf), "thread%p", (void *) s.owner);
	    Qor_DStringAppendElement(dsPtr, buf);
	}
	for (int b = 0; b < NBUCKETS; b++) {
	    const Bucket &bk = s.buckets[b];
	    std::snprintf(buf, sizeof(buf), "%lu %ld %ld %ld %ld %ld %ld",
		    (unsigned long) BlockSize(b), bk.numFree, bk.numRemoves,
		    bk.numInserts, bk.totalAssigned, bk.numLocks, bk.numWaits);
	    Qor_DStringAppendElement(dsPtr, buf);
	}
	Qor_DStringEndSublist(dsPtr);
    }
    std::free(snapPtr);
}

/* The memory-debugging interface has nothing to do in this build. */
QOR_API void
Qor_InitMemory(Qor_Interp *)
{
}

QOR_API int
Qor_DumpActiveMemory(const char *)
{
    return QOR_OK;
}

QOR_API void
Qor_ValidateAllMemory(const char *, int)
{
}

} // extern "C"
