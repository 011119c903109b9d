// The allocator (size classes, thread caches and the shared cache, value
// records), the public allocation entries, deferred freeing and handles.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the allocator through allocations and frees, then compares its counters with figures
// worked out from block sizes, list limits and batch sizes. Each thread has its own cache, so
// tests that need known counts run their body in a new thread or first drain a list. The shared
// cache outlives those threads and carries blocks from one test to the next, which is why its
// counts are compared with a value taken just before the step under test. Byte patterns written
// into blocks show whether contents survive moves and hand-overs. The remaining tests cover holds
// on records, handles, the statistics text and a restart after finalisation.
constexpr int kBuckets = QOR_ALLOC_BUCKETS;
constexpr long MaxBlocks(int b) { return QorAllocMaxBlocks(b); }
constexpr long NumMove(int b) { return QorAllocNumMove(b); }
constexpr unsigned BlockSize(int b) { return (unsigned) QorAllocBlockSize(b); }

// Copies the header out of the bytes directly in front of the user pointer, so the pointer must
// belong to a live block.
QorAllocHeader HeaderOf(void *p)
{
    QorAllocHeader h;
    std::memcpy(&h, static_cast<unsigned char *>(p) - sizeof(h), sizeof(h));
    return h;
}

// Without `shared` the figures are those of the calling thread's cache, so where this is called
// matters. Bucket -1 stands for value records when reading `numFree` and for blocks too large for
// a bucket when reading `totalAssigned`.
QorAllocStats Stats(int bucket, bool shared = false)
{
    QorAllocStats s;
    QorGetAllocStats(shared, bucket, &s);
    return s;
}

// Allocates from the caching allocator until the thread's list of this
// bucket is empty, so the next frees start from a known count.
std::vector<void *> DrainBucket(int b)
{
    // The blocks stay allocated until the caller has done its counting; freeing them earlier would
    // fill the list again.
    std::vector<void *> extra;
    while (Stats(b).numFree > 0) {
	// Eight bytes are left for the header, so the request fills a block of this bucket exactly: 64
	// - 8 = 56 for bucket 2.
	extra.push_back(QorpAlloc(BlockSize(b) - 8));
    }
    return extra;
}

void FreeAll(std::vector<void *> &blocks)
{
    for (void *p : blocks) {
	QorpFree(p);
    }
    // Emptying the vector keeps a second call from freeing the same blocks again.
    blocks.clear();
}

void Fill(void *p, unsigned n, unsigned seed)
{
    auto *c = static_cast<unsigned char *>(p);
    for (unsigned i = 0; i < n; i++) {
	// Neighbouring bytes differ by 7, modulo 256, so shifted data shows up as well as overwritten
	// data. Seed 3 gives 3, 10, 17 and so on.
	c[i] = (unsigned char) (seed + i * 7);
    }
}

// Index of the first byte that does not match Fill(seed), or -1.
long Mismatch(const void *p, unsigned n, unsigned seed)
{
    auto *c = static_cast<const unsigned char *>(p);
    for (unsigned i = 0; i < n; i++) {
	if (c[i] != (unsigned char) (seed + i * 7)) {
	    return i;
	}
    }
    // An empty range matches too, which lets zero-size requests go through the same check.
    return -1;
}

// Runs fn in a new thread, which starts with an empty cache.
template <class F> void InFreshThread(F fn)
{
    std::thread t(fn);
    // Joining means that on return the thread has exited and handed its cache over, and that
    // locals captured by reference outlive it.
    t.join();
}

} // namespace

/*
 * ------------------------------------------------------------------------
 * Size classes and headers.
 * ------------------------------------------------------------------------
 */

TEST(AllocBuckets, RequestGoesToSmallestBucketThatHoldsItWithHeader)
{
    struct Case { unsigned size; unsigned bucket; };
    // Sizes come in pairs around a limit. With the 8-byte header, 8 makes 16 and fills bucket 0,
    // while 9 makes 17 and needs bucket 1. The last bucket takes 16376 + 8 = 16384; one byte more
    // is marked as bucket 11, which stands for a large block.
    const Case cases[] = {
	{0, 0}, {8, 0}, {9, 1}, {24, 1}, {25, 2}, {56, 2}, {57, 3},
	{1016, 6}, {1017, 7}, {8184, 9}, {8185, 10},
	{16376, 10}, {16377, 11}, {100000, 11},
    };
    for (const Case &c : cases) {
	void *p = QorpAlloc(c.size);
	ASSERT_NE(p, nullptr) << "size " << c.size;
	QorAllocHeader h = HeaderOf(p);
	EXPECT_EQ(h.bucket, c.bucket) << "size " << c.size;
	EXPECT_EQ(h.magic1, 0xEFu) << "size " << c.size;
	EXPECT_EQ(h.magic2, 0xEFu) << "size " << c.size;
	EXPECT_EQ(h.reqSize, c.size) << "size " << c.size;
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "size " << c.size;
	// Writing the full requested length and reading it back shows that the whole of it is usable.
	Fill(p, c.size, c.size);
	EXPECT_EQ(Mismatch(p, c.size, c.size), -1) << "size " << c.size;
	QorpFree(p);
    }
}

TEST(AllocBuckets, OversizeRequestsFail)
{
    // This is the smallest size whose sum with the 8 header bytes reaches 2^32, too much for 32
    // bits. A wrapped sum would look like a tiny request.
    EXPECT_EQ(QorpAlloc(0xFFFFFFF8u), nullptr);
    EXPECT_EQ(QorpAlloc(0xFFFFFFFFu), nullptr);
    void *p = QorpAlloc(20);
    Fill(p, 20, 3);
    // After a failed realloc the old block still belongs to the caller, which is why it is checked
    // and freed below.
    EXPECT_EQ(QorpRealloc(p, 0xFFFFFFF8u), nullptr);
    EXPECT_EQ(Mismatch(p, 20, 3), -1) << "failed realloc must leave the block intact";
    QorpFree(p);
}

TEST(AllocBuckets, ByteTotalsFollowRequestedSizes)
{
    // The total counts requested bytes, not block sizes: 20 bytes in a 32-byte block add 20, and
    // growing in place to 24 adds 4 more. Large blocks are totalled under -1.
    const long before = Stats(1).totalAssigned;
    const long largeBefore = Stats(-1).totalAssigned;
    void *p = QorpAlloc(20);
    EXPECT_EQ(Stats(1).totalAssigned, before + 20);
    p = QorpRealloc(p, 24);
    EXPECT_EQ(Stats(1).totalAssigned, before + 24);
    void *big = QorpAlloc(20000);
    EXPECT_EQ(Stats(-1).totalAssigned, largeBefore + 20000);
    big = QorpRealloc(big, 30000);
    EXPECT_EQ(Stats(-1).totalAssigned, largeBefore + 30000);
    QorpFree(big);
    QorpFree(p);
    // A free must subtract the size last recorded by the realloc, 24 and 30000 here, or the totals
    // would not return to their start.
    EXPECT_EQ(Stats(1).totalAssigned, before);
    EXPECT_EQ(Stats(-1).totalAssigned, largeBefore);
}

/*
 * ------------------------------------------------------------------------
 * Reallocation.
 * ------------------------------------------------------------------------
 */

TEST(AllocRealloc, StaysInPlaceWithinBucketAndMovesOtherwise)
{
    struct Case { unsigned from, to; bool inPlace; unsigned bucket; };
    const Case cases[] = {
	{20, 24, true, 1},	// 32 bytes with the header: still bucket 1
	{20, 25, false, 2},	// 33: bucket 2, 20 bytes copied
	{20, 9, true, 1},	// 17: the smallest size bucket 1 keeps
	{20, 8, false, 0},	// 16: shrinks into bucket 0
	{16376, 16377, false, 11},
	{16377, 40000, false, 11},
	{40000, 16376, false, 10},
	{40000, 100, false, 3},
    };
    for (const Case &c : cases) {
	std::string what = std::to_string(c.from) + " -> " + std::to_string(c.to);
	void *p = QorpAlloc(c.from);
	// Read before the realloc, since `p` may no longer be valid after it.
	const bool wasLarge = HeaderOf(p).bucket == 11;
	Fill(p, c.from, 11);
	void *q = QorpRealloc(p, c.to);
	ASSERT_NE(q, nullptr) << what;
	if (c.inPlace) {
	    EXPECT_EQ(q, p) << what << ": expected the same address";
	} else if (c.bucket != 11 || !wasLarge) {
	    // The host may grow a large block where it is.
	    EXPECT_NE(q, p) << what << ": expected a new block";
	}
	QorAllocHeader h = HeaderOf(q);
	EXPECT_EQ(h.bucket, c.bucket) << what;
	EXPECT_EQ(h.reqSize, c.to) << what;
	// Just the shorter of the two lengths is promised to survive: 20 to 8 keeps 8 bytes, 20 to 25
	// keeps 20.
	EXPECT_EQ(Mismatch(q, std::min(c.from, c.to), 11), -1) << what;
	QorpFree(q);
    }
}

TEST(AllocRealloc, NullPointerAllocates)
{
    void *p = QorpRealloc(nullptr, 40);
    ASSERT_NE(p, nullptr);
    // 40 + 8 = 48 bytes, which needs a 64-byte block.
    EXPECT_EQ(HeaderOf(p).bucket, 2u);
    QorpFree(p);
    void *q = Qor_Realloc(nullptr, 40);
    ASSERT_NE(q, nullptr);
    Qor_Free(q);
}

/*
 * ------------------------------------------------------------------------
 * Invalid blocks.
 * ------------------------------------------------------------------------
 */

TEST(AllocDeathTest, ForeignBlockPanicsWithBothMagicBytes)
{
    struct Case { unsigned char b0, b1, b3; const char *pattern; };
    // The bytes land in the first magic byte, the bucket and the second magic byte. The message
    // prints both magic bytes in hex without leading zeros, so 0x00 shows as "0".
    const Case cases[] = {
	{0x12, 0, 0x34, "alloc: invalid block: 0x[0-9a-f]+: 12 34"},
	{0xEF, 0, 0x00, "alloc: invalid block: 0x[0-9a-f]+: ef 0"},
	{0x00, 0, 0xEF, "alloc: invalid block: 0x[0-9a-f]+: 0 ef"},
	// Intact magic but no such bucket: refused rather than indexed.
	{0xEF, 12, 0xEF, "alloc: invalid block: 0x[0-9a-f]+: ef ef"},
    };
    for (const Case &c : cases) {
	// The array stands in for a block with its 8-byte header at the front, so `buf + 8` plays the
	// user pointer.
	alignas(8) unsigned char buf[32] = {};
	buf[0] = c.b0;
	buf[1] = c.b1;
	buf[3] = c.b3;
	EXPECT_DEATH(QorpFree(buf + 8), c.pattern) << "header " << int(c.b0)
		<< " " << int(c.b1) << " " << int(c.b3);
	EXPECT_DEATH(QorpRealloc(buf + 8, 10), c.pattern);
    }
}

TEST(AllocDeathTest, SecondFreeOfSmallBlockIsCaught)
{
    // The first free has to change the header for the second one to be recognised. The statement
    // runs in a child process, so this process's cache is untouched.
    EXPECT_DEATH({
	void *p = QorpAlloc(100);
	QorpFree(p);
	QorpFree(p);
    }, "alloc: invalid block: ");
}

/*
 * ------------------------------------------------------------------------
 * Thread caches and the shared cache.
 * ------------------------------------------------------------------------
 */

TEST(AllocCache, SurplusGoesToSharedCacheInBatches)
{
    // For bucket 0: 1025 frees, and the one that passes 1024 moves 512.
    for (int b = 0; b < kBuckets; b++) {
	const long max = MaxBlocks(b);
	std::vector<void *> mine;
	// One block more than the list may keep, all held at once, so that the last free is the one
	// that exceeds the limit.
	for (long i = 0; i <= max; i++) {
	    mine.push_back(QorpAlloc(BlockSize(b) - 8));
	}
	// The allocations above may leave part of a batch on the list. Draining it makes the frees
	// below count from zero.
	std::vector<void *> extra = DrainBucket(b);
	// Taken after the drain, because the allocations before it can themselves pull batches out of
	// the shared cache.
	const long shared0 = Stats(b, true).numFree;
	for (long i = 0; i < max; i++) {
	    QorpFree(mine[i]);
	}
	// Exactly `max` blocks may stay; nothing moves until that is exceeded.
	EXPECT_EQ(Stats(b).numFree, max) << "bucket " << b << " after " << max << " frees";
	EXPECT_EQ(Stats(b, true).numFree, shared0) << "bucket " << b;
	QorpFree(mine[max]);
	// For bucket 0 this is 1025 - 512 = 513: a batch leaves, not the whole list, so the next
	// allocations are still served locally.
	EXPECT_EQ(Stats(b).numFree, max + 1 - NumMove(b))
		<< "bucket " << b << " after " << max + 1 << " frees";
	EXPECT_EQ(Stats(b, true).numFree, shared0 + NumMove(b)) << "bucket " << b;
	// Freed last, since these blocks would have upset the counts above.
	FreeAll(extra);
    }
}

TEST(AllocCache, RefillTakesBatchFromSharedCache)
{
    // Put at least one batch of bucket 0 blocks in the shared cache.
    std::vector<void *> mine;
    // 1025 blocks of 16 bytes: freeing them passes the limit of 1024 and so pushes a batch of 512
    // to the shared list.
    for (long i = 0; i <= MaxBlocks(0); i++) {
	mine.push_back(QorpAlloc(8));
    }
    std::vector<void *> extra = DrainBucket(0);
    FreeAll(mine);
    FreeAll(extra);
    ASSERT_GE(Stats(0, true).numFree, NumMove(0));

    InFreshThread([] {
	// Taken inside the new thread, before its first allocation, so the differences below belong to
	// one refill.
	const QorAllocStats shared0 = Stats(0, true);
	EXPECT_EQ(Stats(0).numFree, 0);
	void *p = QorpAlloc(8);
	// The refill brings 512 blocks and one goes to the caller, leaving 511.
	EXPECT_EQ(Stats(0).numFree, NumMove(0) - 1);
	EXPECT_EQ(Stats(0).numRemoves, 1);
	// One lock covers the whole batch; taking blocks singly would show up here as more.
	EXPECT_EQ(Stats(0).numLocks, 1);
	EXPECT_EQ(Stats(0, true).numFree, shared0.numFree - NumMove(0));
	EXPECT_EQ(Stats(0, true).numLocks, shared0.numLocks + 1);
	QorpFree(p);
    });
}

TEST(AllocCache, RefillSplitsLargerFreeBlockBeforeAskingHost)
{
    InFreshThread([] {
	// Empty both this thread's and the shared list of bucket 3.
	std::vector<void *> held;
	// Both lists must be empty, or the allocation under test would be served from them and nothing
	// would be split. The blocks are held until the end for the same reason.
	while (Stats(3).numFree > 0 || Stats(3, true).numFree > 0) {
	    held.push_back(QorpAlloc(100));
	}
	// 16376 + 8 = 16384 bytes, one whole block of bucket 10, the largest bucket. Freeing it leaves
	// something to split.
	void *big = QorpAlloc(16376);
	QorpFree(big);
	ASSERT_EQ(Stats(10).numFree, 1);

	void *p = QorpAlloc(100);
	EXPECT_EQ(Stats(10).numFree, 0) << "the bucket 10 block should be split";
	// 16384 / 128 gives 128 pieces; one is handed out and 127 remain.
	EXPECT_EQ(Stats(3).numFree, 16384 / 128 - 1);
	EXPECT_EQ(HeaderOf(p).bucket, 3u);
	QorpFree(p);
	FreeAll(held);
    });
}

TEST(AllocCache, ThreadExitHandsEverythingToSharedCache)
{
    // Index b + 1 makes room for b = -1, the value records, in slot 0.
    long leftInThread[kBuckets + 1] = {};
    long sharedAtEnd[kBuckets + 1] = {};
    InFreshThread([&] {
	std::vector<void *> blocks;
	std::vector<Qor_Obj *> objs;
	for (int b = 0; b < kBuckets; b++) {
	    for (int i = 0; i < 3; i++) {
		blocks.push_back(QorpAlloc(BlockSize(b) - 8));
	    }
	}
	for (int i = 0; i < 10; i++) {
	    objs.push_back(QorpAllocObj());
	}
	FreeAll(blocks);
	for (Qor_Obj *o : objs) {
	    QorpFreeObj(o);
	}
	// The last thing the thread does, so what is read here is what its exit has to hand over.
	for (int b = -1; b < kBuckets; b++) {
	    leftInThread[b + 1] = Stats(b).numFree;
	    sharedAtEnd[b + 1] = Stats(b, true).numFree;
	}
    });
    for (int b = -1; b < kBuckets; b++) {
	// An exact sum: fewer would mean blocks lost at exit, more would mean blocks counted twice.
	EXPECT_EQ(Stats(b, true).numFree, sharedAtEnd[b + 1] + leftInThread[b + 1])
		<< "bucket " << b << " (-1: value records)";
    }
}

TEST(AllocCache, SharedListHoldsExactlyWhatItCounts)
{
    // Batches from frees and odd-sized lists from exiting threads mix on
    // the shared list; draining it must give back every block once.
    for (int n : {700, 333, 129, 1}) {
	InFreshThread([n] {
	    std::vector<void *> blocks;
	    for (int i = 0; i < n; i++) {
		blocks.push_back(QorpAlloc(40));
	    }
	    FreeAll(blocks);
	});
    }
    InFreshThread([] {
	// This thread starts with an empty list, so every block it gets before the shared list runs
	// out is covered by this count.
	const long shared = Stats(2, true).numFree;
	std::set<void *> seen;
	std::vector<void *> held;
	while (Stats(2, true).numFree > 0) {
	    const long before = Stats(2, true).numFree;
	    void *p = QorpAlloc(40);
	    held.push_back(p);
	    EXPECT_TRUE(seen.insert(p).second) << "block handed out twice";
	    const long taken = before - Stats(2, true).numFree;
	    // A refill takes a full batch, or whatever is left when the shared list holds less than
	    // one. Zero means that the block did not come from the shared list.
	    EXPECT_TRUE(taken == 0 || taken == std::min(NumMove(2), before))
		    << "refill took " << taken << " of " << before;
	    // Using up the local blocks forces the next allocation back to the shared list.
	    while (Stats(2).numFree > 0) {
		void *q = QorpAlloc(40);
		held.push_back(q);
		EXPECT_TRUE(seen.insert(q).second) << "block handed out twice";
	    }
	}
	// Together with the duplicate check, equal totals show that the list neither lost a block nor
	// repeated one.
	EXPECT_EQ(long(held.size()), shared) << "blocks on the shared list";
	FreeAll(held);
    });
}

TEST(AllocCache, OddListFromExitingThreadIsWalkedNotTrusted)
{
    // Regression: a refill trusted the batch bookkeeping of the blocks
    // behind an odd-sized list pushed in front of them at thread exit, and
    // read a run end out of user data.
    InFreshThread([] {
	std::vector<void *> held;
	// With both lists empty, the shared list below is built by the next two threads alone, so its
	// layout is known.
	while (Stats(2).numFree > 0 || Stats(2, true).numFree > 0) {
	    held.push_back(QorpAlloc(40));
	}
	InFreshThread([] {		// leaves whole batches only
	    std::vector<void *> blocks;
	    for (int i = 0; i < 512; i++) {
		blocks.push_back(QorpAlloc(40));
	    }
	    FreeAll(blocks);
	});
	void *handedOver = nullptr;
	InFreshThread([&] {		// leaves 127 blocks full of data in front
	    void *p[3];
	    for (void *&q : p) {
		q = QorpAlloc(40);
		// Fills the bytes with a pattern that is not a plausible link, so a refill that takes old
		// user data for list bookkeeping fails visibly.
		std::memset(q, 0xA5, 40);
	    }
	    QorpFree(p[0]);
	    QorpFree(p[1]);
	    // Keeping one block back makes the list odd: of a batch of 128, three are taken and two
	    // returned, so 127 are left at exit.
	    handedOver = p[2];
	    EXPECT_EQ(Stats(2).numFree % NumMove(2), 127);
	});
	// Freed by this thread, so it goes on this thread's own list and not on the shared one. That
	// is why `local` is added to the total below.
	QorpFree(handedOver);

	const long shared = Stats(2, true).numFree;
	const long local = Stats(2).numFree;
	std::set<void *> seen;
	while (Stats(2, true).numFree > 0 || Stats(2).numFree > 0) {
	    void *p = QorpAlloc(40);
	    EXPECT_TRUE(seen.insert(p).second) << "block handed out twice";
	    held.push_back(p);
	}
	EXPECT_EQ(long(seen.size()), shared + local);
	FreeAll(held);
    });
}

/*
 * ------------------------------------------------------------------------
 * Value records.
 * ------------------------------------------------------------------------
 */

TEST(AllocObj, ListKeepsAtMost1200AndMovesBatchesOf800)
{
    InFreshThread([] {
	std::set<Qor_Obj *> seen;
	std::vector<Qor_Obj *> objs;
	for (int i = 0; i < 1201; i++) {
	    Qor_Obj *o = QorpAllocObj();
	    EXPECT_TRUE(seen.insert(o).second) << "record " << i << " handed out twice";
	    // A different value in each record; if two records overlapped, the later write would show
	    // in the loop below.
	    o->refCount = i;
	    objs.push_back(o);
	}
	for (int i = 0; i < 1201; i++) {
	    EXPECT_EQ(objs[i]->refCount, i) << "record " << i << " overwritten";
	}
	// Empties the local list so that the frees count from zero. The extra records go to the end of
	// `objs`, from index 1201 on.
	while (Stats(-1).numFree > 0) {
	    objs.push_back(QorpAllocObj());
	}
	const long sharedBefore = Stats(-1, true).numFree;
	for (int i = 0; i < 1200; i++) {
	    QorpFreeObj(objs[i]);
	}
	EXPECT_EQ(Stats(-1).numFree, 1200);
	EXPECT_EQ(Stats(-1, true).numFree, sharedBefore);
	QorpFreeObj(objs[1200]);
	// 1201 - 800 = 401 records stay behind after the batch has moved.
	EXPECT_EQ(Stats(-1).numFree, 401);
	EXPECT_EQ(Stats(-1, true).numFree, sharedBefore + 800);
	for (size_t i = 1201; i < objs.size(); i++) {
	    QorpFreeObj(objs[i]);
	}
    });
}

TEST(AllocObj, EmptyListTakesUpTo800FromSharedList)
{
    // Leave a batch on the shared list: a thread exits with 1000 free records.
    InFreshThread([] {
	std::vector<Qor_Obj *> objs;
	for (int i = 0; i < 1000; i++) {
	    objs.push_back(QorpAllocObj());
	}
	for (Qor_Obj *o : objs) {
	    QorpFreeObj(o);
	}
    });
    // A lower bound, because earlier tests may have left further records on the shared list.
    ASSERT_GE(Stats(-1, true).numFree, 800);
    InFreshThread([] {
	const long shared0 = Stats(-1, true).numFree;
	Qor_Obj *o = QorpAllocObj();
	// 800 records arrive and one is handed out.
	EXPECT_EQ(Stats(-1).numFree, 799);
	EXPECT_EQ(Stats(-1, true).numFree, shared0 - 800);
	QorpFreeObj(o);
    });
}

TEST(AllocObj, ThreadRecordsAreUsable)
{
    Qor_Obj *o = QorThreadAllocObj();
    ASSERT_NE(o, nullptr);
    std::memset(o, 0, sizeof(*o));
    o->refCount = 7;
    QorThreadFreeObj(o);
}

TEST(AllocObj, FreesAfterTheCacheIsReleasedAreCountedByTheNextOne)
{
#ifdef QOR_ALLOC_BYPASS
    GTEST_SKIP() << "value records are host blocks in this build";
#else
    // The inline free only pushes onto the thread's list; once the cache is
    // handed back, the list must refuse until a new cache counts it, or the
    // records are lost at thread exit.
    long sharedAfterRelease = 0;
    long leftInThread = 0;
    InFreshThread([&] {
	std::vector<Qor_Obj *> objs;
	for (int i = 0; i < 5; i++) {
	    objs.push_back(QorThreadAllocObj());
	}
	// What is left on the list after five allocations; the five live records are not part of it.
	const long local = Stats(-1).numFree;
	const long shared = Stats(-1, true).numFree;
	// Releases the cache while the thread goes on running and still owns five records.
	QorFinalizeThreadAlloc();
	sharedAfterRelease = Stats(-1, true).numFree;
	EXPECT_EQ(sharedAfterRelease, shared + local) << "the list went with the cache";
	for (Qor_Obj *o : objs) {
	    QorThreadFreeObj(o);
	}
	// Five and not more: the frees have started a new cache that counts from zero.
	EXPECT_EQ(Stats(-1).numFree, 5);
	// The list is last in, first out.
	EXPECT_EQ(QorThreadAllocObj(), objs.back()) << "the last one freed comes back first";
	EXPECT_EQ(Stats(-1).numFree, 4);
	QorThreadFreeObj(objs.back());
	// Back to five after the allocation and free above; thread exit must pass on exactly these.
	leftInThread = Stats(-1).numFree;
    });
    EXPECT_EQ(Stats(-1, true).numFree, sharedAfterRelease + leftInThread);
#endif
}

/*
 * ------------------------------------------------------------------------
 * Many threads: blocks allocated in one thread are freed in another.
 * ------------------------------------------------------------------------
 */

namespace {

// Everything the receiving thread needs to check a block and to free it with the function that
// matches its origin.
struct Item {
    void *ptr;
    unsigned size;
    unsigned seed;
    int kind;		// 0 caching allocator, 1 public entry, 2 value record
};

// A mailbox between two workers. Its queue has no size limit, so Put waits for the lock but never
// for a reader.
class Channel {
public:
    void Put(std::vector<Item> items) {
	std::lock_guard<std::mutex> g(m);
	q.push_back(std::move(items));
	cv.notify_one();
    }
    std::vector<Item> Get() {
	std::unique_lock<std::mutex> g(m);
	// The condition covers both a wake-up without a message and a message that was put before this
	// call.
	cv.wait(g, [&] { return !q.empty(); });
	std::vector<Item> items = std::move(q.front());
	q.pop_front();
	return items;
    }
private:
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<Item>> q;
};

} // namespace

TEST(AllocThreads, BlocksFreedByOtherThreadsStayIntact)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    constexpr int kPerRound = 300;
    Channel channels[kThreads];
    std::atomic<long> corrupt{0};

    auto worker = [&](int id) {
	// Each thread gets its own fixed seed, so its sequence of sizes and kinds is the same on every
	// run, though the interleaving is not.
	uint32_t rng = 12345u + id;
	// The low bits of such a generator repeat quickly, so they are dropped; without this `% 3` and
	// `% 16` would follow short cycles.
	auto next = [&] { rng = rng * 1103515245u + 12345u; return rng >> 8; };
	for (int round = 0; round < kRounds; round++) {
	    std::vector<Item> items;
	    for (int i = 0; i < kPerRound; i++) {
		Item it{};
		it.kind = int(next() % 3);
		// Mostly small, some around the bucket 10 / host boundary.
		it.size = (next() % 16 == 0) ? 16370 + next() % 20 : next() % 2000;
		it.seed = unsigned(id * 100000 + round * 1000 + i);
		if (it.kind == 0) {
		    it.ptr = QorpAlloc(it.size);
		    // The realloc comes before the fill, so the pattern covers the final size.
		    if (next() % 4 == 0) {
			it.size = next() % 3000;
			it.ptr = QorpRealloc(it.ptr, it.size);
		    }
		} else if (it.kind == 1) {
		    it.ptr = Qor_Alloc(it.size);
		} else {
		    it.size = sizeof(Qor_Obj);
		    it.ptr = QorpAllocObj();
		}
		Fill(it.ptr, it.size, it.seed);
		items.push_back(it);
	    }
	    // The threads form a ring: 0 gives to 1 and 3 gives to 0. Each puts before it gets, so no
	    // thread waits on one that is waiting for it. Puts and gets are equal in number, so each
	    // batch is freed before the workers end.
	    channels[(id + 1) % kThreads].Put(std::move(items));
	    for (const Item &it : channels[id].Get()) {
		if (Mismatch(it.ptr, it.size, it.seed) != -1) {
		    corrupt++;
		}
		if (it.kind == 0) {
		    QorpFree(it.ptr);
		} else if (it.kind == 1) {
		    Qor_Free(it.ptr);
		} else {
		    QorpFreeObj(static_cast<Qor_Obj *>(it.ptr));
		}
	    }
	}
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; id++) {
	threads.emplace_back(worker, id);
    }
    for (auto &t : threads) {
	t.join();
    }
    EXPECT_EQ(corrupt.load(), 0) << "blocks whose contents changed between threads";
}

/*
 * ------------------------------------------------------------------------
 * The public entries.
 * ------------------------------------------------------------------------
 */

TEST(AllocPublic, AttemptFailsQuietlyAndLeavesBlockIntact)
{
    EXPECT_EQ(Qor_AttemptAlloc(0xFFFFFFF8u), nullptr);
    EXPECT_EQ(Qor_AttemptDbCkalloc(0xFFFFFFFFu, __FILE__, __LINE__), nullptr);
    char *p = static_cast<char *>(Qor_Alloc(10));
    // Ten bytes include the terminating zero, so string comparisons on the block are valid.
    std::memcpy(p, "123456789", 10);
    // The attempt variants return null where Qor_Realloc panics. The caller keeps the block, which
    // two failures in a row must not change.
    EXPECT_EQ(Qor_AttemptRealloc(p, 0xFFFFFFF8u), nullptr);
    EXPECT_EQ(Qor_AttemptDbCkrealloc(p, 0xFFFFFFF8u, __FILE__, __LINE__), nullptr);
    EXPECT_STREQ(p, "123456789");
    p = static_cast<char *>(Qor_Realloc(p, 5000));
    EXPECT_STREQ(p, "123456789");
    Qor_DbCkfree(p, __FILE__, __LINE__);
    Qor_Free(nullptr);

    void *z = Qor_Alloc(0);
    EXPECT_NE(z, nullptr) << "a zero-size request still gets a block";
    // Shrinking to zero is not a free: a block comes back and still has to be released.
    z = Qor_Realloc(z, 0);
    EXPECT_NE(z, nullptr);
    Qor_Free(z);
}

TEST(AllocPublicDeathTest, FailuresPanicWithSize)
{
    // 0xFFFFFFF8 is 4294967288, so the text also shows that the size is printed unsigned. The Dbc
    // variants below add file and line to the same message.
    EXPECT_DEATH(Qor_Alloc(0xFFFFFFF8u), "unable to alloc 4294967288 bytes");
    EXPECT_DEATH(Qor_Realloc(nullptr, 0xFFFFFFFFu), "unable to realloc 4294967295 bytes");
    EXPECT_DEATH(Qor_DbCkalloc(0xFFFFFFF8u, "x.c", 12),
		 "unable to alloc 4294967288 bytes, x.c line 12");
    EXPECT_DEATH(Qor_DbCkrealloc(nullptr, 0xFFFFFFF9u, "y.c", 7),
		 "unable to realloc 4294967289 bytes, y.c line 7");
}

/*
 * ------------------------------------------------------------------------
 * Deferred freeing.
 * ------------------------------------------------------------------------
 */

namespace {

// Addresses in the order in which they were freed. It has no lock, so it serves the
// single-threaded tests, which clear it before use; the concurrent test counts with an atomic.
std::vector<void *> freed;

void RecordFree(void *p)
{
    freed.push_back(p);
}

} // namespace

TEST(Preserve, EventuallyFreeWaitsForLastRelease)
{
    struct Case { int preserves; bool mark; };
    // With no holds the mark frees at once, with one or three it waits for the last release, and
    // without a mark two holds come and go and nothing is freed.
    const Case cases[] = {{0, true}, {1, true}, {3, true}, {2, false}};
    for (const Case &c : cases) {
	int record = 0;
	freed.clear();
	for (int i = 0; i < c.preserves; i++) {
	    Qor_Preserve(&record);
	}
	if (c.mark) {
	    Qor_EventuallyFree(&record, RecordFree);
	}
	for (int i = 0; i < c.preserves; i++) {
	    // Checked before each release, so a record freed one release too early is noticed.
	    EXPECT_TRUE(freed.empty()) << c.preserves << " holds, " << i << " released";
	    Qor_Release(&record);
	}
	EXPECT_EQ(freed.size(), c.mark ? 1u : 0u) << c.preserves << " holds";
	if (!freed.empty()) {
	    EXPECT_EQ(freed[0], &record);
	}
    }
}

// Meaningful under LeakSanitizer: both blocks must be freed through Qor_Free.
TEST(Preserve, DynamicFreeProcFreesWithoutLeak)
{
    void *p = Qor_Alloc(64);
    Qor_Preserve(p);
    Qor_EventuallyFree(p, QOR_DYNAMIC);
    Qor_Release(p);			// the leak checker sees it freed
    // Nothing holds this block, so it has to be freed within the call itself.
    Qor_EventuallyFree(Qor_Alloc(16), QOR_DYNAMIC);
}

TEST(Preserve, ManyRecordsInAnyOrder)
{
    constexpr int n = 100;		// well past the first few doublings
    int records[n];
    freed.clear();
    for (int i = 0; i < n; i++) {
	Qor_Preserve(&records[i]);
	Qor_Preserve(&records[i]);
	Qor_EventuallyFree(&records[i], RecordFree);
    }
    for (int pass = 0; pass < 2; pass++) {
	for (int i = 0; i < n; i++) {
	    // 37 and 100 share no factor, so the index visits each record once per pass, in the order
	    // 0, 37, 74, 11. The first pass leaves one hold on each record and the second drops it.
	    Qor_Release(&records[(i * 37) % n]);
	}
    }
    ASSERT_EQ(freed.size(), size_t(n));
    // The size alone could hide one record freed twice and another missed; distinct addresses rule
    // that out.
    std::set<void *> unique(freed.begin(), freed.end());
    EXPECT_EQ(unique.size(), size_t(n)) << "some record freed twice";
}

namespace {

int inner;

// A free procedure may preserve and release other records.
void FreeTouchingOthers(void *p)
{
    // This runs from within the Qor_Release of another record, so the bookkeeping must already
    // allow new calls at that point: a lock still held or a half-removed entry would break them.
    Qor_Preserve(&inner);
    Qor_EventuallyFree(&inner, RecordFree);
    Qor_Release(&inner);
    freed.push_back(p);
}

} // namespace

TEST(Preserve, FreeProcMayPreserveAndRelease)
{
    int outer = 0;
    freed.clear();
    Qor_Preserve(&outer);
    Qor_EventuallyFree(&outer, FreeTouchingOthers);
    Qor_Release(&outer);
    ASSERT_EQ(freed.size(), 2u);
    // The inner record is freed during the outer record's free procedure, before that procedure
    // adds its own address.
    EXPECT_EQ(freed[0], &inner);
    EXPECT_EQ(freed[1], &outer);
}

TEST(Preserve, ThreadsPreserveConcurrently)
{
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<int> count{0};
    // The free procedure is a plain function pointer, so its lambda cannot capture `count` and
    // reaches it through this static.
    static std::atomic<int> *countPtr;
    countPtr = &count;
    auto worker = [] {
	// Sized once and not changed, so the addresses used as keys stay valid and differ from those
	// of the other threads.
	std::vector<int> records(kEach);
	for (int &r : records) {
	    Qor_Preserve(&r);
	    Qor_EventuallyFree(&r, [](void *) { (*countPtr)++; });
	}
	for (int &r : records) {
	    Qor_Release(&r);
	}
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
	threads.emplace_back(worker);
    }
    for (auto &t : threads) {
	t.join();
    }
    EXPECT_EQ(count.load(), kThreads * kEach);
}

TEST(PreserveDeathTest, MisuseIsFatal)
{
    static int record;
    EXPECT_DEATH(Qor_Release(&record), "Qor_Release couldn't find reference for 0x[0-9a-f]+");
    EXPECT_DEATH({
	Qor_Preserve(&record);
	Qor_Release(&record);
	Qor_Release(&record);
    }, "Qor_Release couldn't find reference for ");
    // The hold keeps the first mark pending, so the second mark finds the record still registered.
    EXPECT_DEATH({
	Qor_Preserve(&record);
	Qor_EventuallyFree(&record, RecordFree);
	Qor_EventuallyFree(&record, RecordFree);
    }, "Qor_EventuallyFree called twice for 0x[0-9a-f]+");
}

/*
 * ------------------------------------------------------------------------
 * Handles.
 * ------------------------------------------------------------------------
 */

TEST(Handle, FreeingClearsPointerAndLastReleaseFreesRecord)
{
    int target;
    QorHandle h = QorHandleCreate(&target);
    EXPECT_EQ(QorHandleGet(h), &target);
    // The record is freed in this call, so `h` must not be used again until it is assigned below.
    QorHandleFree(h);			// no holds: gone now

    h = QorHandleCreate(&target);
    EXPECT_EQ(QorHandlePreserve(h), h);
    QorHandlePreserve(h);
    QorHandleFree(h);
    // The two holds keep the record readable, but its pointer is cleared at once. That is how
    // holders learn that the target is gone.
    EXPECT_EQ(QorHandleGet(h), nullptr);
    QorHandleRelease(h);
    EXPECT_EQ(QorHandleGet(h), nullptr);
    QorHandleRelease(h);		// last hold of a freed handle: gone
}

TEST(Handle, ReleaseOfNullHandleDoesNotFreeUnfreedRecord)
{
    // Regression: a handle made for a null pointer looked freed, so the
    // release freed it under its owner.
    QorHandle h = QorHandleCreate(nullptr);
    QorHandlePreserve(h);
    QorHandleRelease(h);
    EXPECT_EQ(QorHandleGet(h), nullptr);
    // The balanced hold and release left the record with its owner, so this is its first and only
    // free.
    QorHandleFree(h);
}

TEST(HandleDeathTest, UnbalancedUseIsFatal)
{
    EXPECT_DEATH({
	QorHandle h = QorHandleCreate(nullptr);
	QorHandleRelease(h);
    }, "QorHandleRelease called for unheld handle");
    // A hold keeps the record in memory after the first free, so the second one can be recognised.
    EXPECT_DEATH({
	QorHandle h = QorHandleCreate(nullptr);
	QorHandlePreserve(h);
	QorHandleFree(h);
	QorHandleFree(h);
    }, "QorHandleFree called twice");
}

/*
 * ------------------------------------------------------------------------
 * Statistics.
 * ------------------------------------------------------------------------
 */

namespace {

std::string MemoryInfo()
{
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Qor_GetMemoryInfo(&ds);
    // Copied by length before the dynamic string is freed, because the value points into it.
    std::string s(Qor_DStringValue(&ds), Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return s;
}

std::string ThreadName(pthread_t id)
{
    char buf[64];
    // Has to produce the same text as the allocator's own cache names, since Find compares them
    // exactly.
    std::snprintf(buf, sizeof(buf), "thread%p", (void *) id);
    return buf;
}

struct CacheInfo {
    std::string name;
    // The tests read figure 0 as the block size, 2 as removals, 3 as inserts and 4 as bytes
    // assigned.
    std::vector<std::vector<long>> buckets;	// 7 figures each
};

// Reads the "{name {n n n n n n n} ...} ..." text; false on any other shape.
bool ParseInfo(const std::string &text, std::vector<CacheInfo> &out)
{
    size_t i = 0;
    auto skipSpace = [&] { while (i < text.size() && text[i] == ' ') i++; };
    // Spaces are skipped before the end test, so trailing blanks finish the loop instead of
    // counting as a malformed entry.
    while (skipSpace(), i < text.size()) {
	if (text[i++] != '{') {
	    return false;
	}
	CacheInfo c;
	while (i < text.size() && text[i] != ' ' && text[i] != '}') {
	    c.name += text[i++];
	}
	for (;;) {
	    skipSpace();
	    if (i >= text.size()) {
		return false;
	    }
	    if (text[i] == '}') {
		i++;
		break;
	    }
	    if (text[i++] != '{') {
		return false;
	    }
	    std::vector<long> figures;
	    while (i < text.size() && text[i] != '}') {
		char *end;
		figures.push_back(std::strtol(text.c_str() + i, &end, 10));
		// No digits were read. Without this exit the position would not advance and the loop would
		// not end.
		if (end == text.c_str() + i) {
		    return false;
		}
		i = size_t(end - text.c_str());
		skipSpace();
	    }
	    // Steps over the closing brace. If the text ended early, this moves past its end, and the
	    // next turn of the loop returns false.
	    i++;
	    c.buckets.push_back(figures);
	}
	// Results are appended, so a caller that reuses the vector clears it first.
	out.push_back(c);
    }
    return true;
}

const CacheInfo *Find(const std::vector<CacheInfo> &caches, const std::string &name)
{
    for (const CacheInfo &c : caches) {
	if (c.name == name) {
	    // Points into the caller's vector and is valid until that vector changes.
	    return &c;
	}
    }
    return nullptr;
}

} // namespace

TEST(AllocInfo, ListsSharedAndEveryLiveThreadWithElevenBuckets)
{
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false;
    pthread_t workerId{};
    std::thread worker([&] {
	std::vector<void *> blocks;
	for (int i = 0; i < 3; i++) {
	    blocks.push_back(QorpAlloc(40));	// bucket 2 (64 bytes)
	}
	// The blocks are allocated before `ready` is set, so the report taken by the main thread
	// includes them.
	std::unique_lock<std::mutex> g(m);
	workerId = pthread_self();
	ready = true;
	cv.notify_all();
	// The worker stays parked with its blocks allocated while the report is made, so its figures
	// cannot change and its cache stays listed.
	cv.wait(g, [&] { return done; });
	g.unlock();
	FreeAll(blocks);
    });
    {
	std::unique_lock<std::mutex> g(m);
	cv.wait(g, [&] { return ready; });
    }
    const std::string info = MemoryInfo();
    {
	std::lock_guard<std::mutex> g(m);
	done = true;
	cv.notify_all();
    }
    worker.join();

    std::vector<CacheInfo> caches;
    ASSERT_TRUE(ParseInfo(info, caches)) << "not a list of cache sub-lists:\n" << info;
    // At least this thread, the worker and the shared cache.
    ASSERT_GE(caches.size(), 3u) << info;
    for (const CacheInfo &c : caches) {
	EXPECT_TRUE(c.name == "shared" || c.name.rfind("thread0x", 0) == 0)
		<< "cache name " << c.name;
	ASSERT_EQ(c.buckets.size(), size_t(kBuckets)) << c.name << " in\n" << info;
	for (int b = 0; b < kBuckets; b++) {
	    ASSERT_EQ(c.buckets[b].size(), 7u) << c.name << " bucket " << b;
	    EXPECT_EQ(c.buckets[b][0], long(BlockSize(b))) << c.name << " bucket " << b;
	}
    }
    EXPECT_EQ(caches.back().name, "shared") << "the shared cache ends the list";
    EXPECT_NE(Find(caches, ThreadName(pthread_self())), nullptr) << info;
    const CacheInfo *w = Find(caches, ThreadName(workerId));
    ASSERT_NE(w, nullptr) << "worker " << ThreadName(workerId) << " missing from\n" << info;
    // Three 40-byte blocks out of bucket 2: removals, inserts, bytes.
    EXPECT_EQ(w->buckets[2][2], 3);
    EXPECT_EQ(w->buckets[2][3], 0);
    // Three requests of 40 bytes, counted as requested and not as 64-byte blocks.
    EXPECT_EQ(w->buckets[2][4], 120);

    // Once the worker is gone it is no longer listed.
    caches.clear();
    ASSERT_TRUE(ParseInfo(MemoryInfo(), caches));
    // The id of a joined thread serves here just as text to search for.
    EXPECT_EQ(Find(caches, ThreadName(workerId)), nullptr);
}

/*
 * ------------------------------------------------------------------------
 * Finalisation.
 * ------------------------------------------------------------------------
 */

TEST(AllocFinalize, ReleasesThreadCacheAndAllocationStartsAgain)
{
    // Makes sure that this thread has a cache with something in bucket 3: 100 + 8 bytes need a
    // 128-byte block.
    void *p = QorpAlloc(100);
    QorpFree(p);
    const long local = Stats(3).numFree;
    const long shared = Stats(3, true).numFree;
    ASSERT_GT(local, 0);
    QorFinalizeMemorySubsystem();
    QorFinalizeMemorySubsystem();		// a second call is harmless
    QorFinalizePreserve();
    EXPECT_EQ(Stats(3, true).numFree, shared + local) << "blocks handed to the shared cache";

    // Everything comes back on demand.
    p = QorpAlloc(100);
    // The count starts over, so 1 shows that the old cache was not picked up again.
    EXPECT_EQ(Stats(3).numRemoves, 1) << "a fresh cache for this thread";
    QorpFree(p);
    int record;
    Qor_Preserve(&record);
    Qor_Release(&record);
    // A thread started after finalisation must also be able to build its cache and hand it over at
    // exit.
    InFreshThread([] { QorpFree(QorpAlloc(10)); });
}
