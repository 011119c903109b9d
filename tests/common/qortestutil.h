/*
 * qortestutil.h --
 *
 *	The small helpers every C-interface test needs: a value's text, a new
 *	value from text, and the count of allocator blocks taken, which must not
 *	move in the steady state of a hot path.
 */

#ifndef QOR_TESTUTIL_H
#define QOR_TESTUTIL_H

#include "qorBase.h"
#include "qorAlloc.h"

#include <string>
#include <string_view>

/* The value's string form (borrowed value). */
inline std::string
Str(Qor_Obj *objPtr)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (std::size_t) length);
}

/* A new string value, owned by the holder. */
inline ObjRef
NewText(std::string_view text)
{
    return ObjRef(Qor_NewStringObj(text.data(), (int) text.size()));
}

/* Blocks the calling thread's allocator cache has handed out so far. */
inline long
AllocatorBlocksTaken()
{
    long total = 0;
    for (int bucket = 0; bucket < QOR_ALLOC_BUCKETS; bucket++) {
	QorAllocStats stats;
	QorGetAllocStats(0, bucket, &stats);
	total += stats.numRemoves;
    }
    return total;
}

#endif /* QOR_TESTUTIL_H */
