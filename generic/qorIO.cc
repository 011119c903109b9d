/*
 * qorIO.cc --
 *
 *	The channel core: channel stacks and their shared state, buffering,
 *	end-of-line translation, encodings at buffer boundaries, blocking and
 *	non-blocking operation, events, options, closing and stacking. The
 *	drivers (unix/) only move bytes; the copy engine is in qorIOUtil.cc.
 */

#include "qorIO.h"
#include "qorEnc.h"
#include "qorThreadInt.h"
#include "qorTimerInt.h"
#include "qorStr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#if defined(__x86_64__)
#   include <immintrin.h>
#endif

/* The host layer's default standard channels; absent until it is linked. */
extern Qor_Channel QorpGetDefaultStdChannel(int type) __attribute__((weak));

namespace {

/* While handlers of a channel run, deletions fix up the iteration. */
struct NextChannelHandler {
    // The handler Qor_NotifyChannel will run after the present one. Qor_DeleteChannelHandler moves
    // it on when that handler is freed and Qor_ClearChannelHandlers nulls it, so the loop does not
    // step onto freed memory.
    ChannelHandler *nextHandlerPtr;
    // Record of the enclosing Qor_NotifyChannel call, as a handler may itself cause another
    // notification. The records live on the stack of those calls, and a deletion has to walk the
    // whole chain.
    NextChannelHandler *nestedHandlerPtr;
};

// Channel data of one thread, reached through TSD(). The code tests several fields before it has
// stored anything in them, so it relies on the block starting out zeroed.
struct ThreadSpecificData {
    NextChannelHandler *nestedHandlerPtr;
    // Head of the list of channel states this thread manages, linked by nextCSPtr. SpliceState
    // pushes at the front, CutState and Qor_CutChannel take out.
    ChannelState *firstCSPtr;
    Qor_Channel stdinChannel;
    // 0: not asked for yet; -1: Qor_GetStdChannel is making the default right now; 1: settled. The
    // value 1 together with a null stdinChannel marks a vacancy, which the next channel made by
    // Qor_CreateChannel fills. The stdout and stderr fields work alike.
    int stdinInitialized;
    Qor_Channel stdoutChannel;
    int stdoutInitialized;
    Qor_Channel stderrChannel;
    int stderrInitialized;
    int inStdInit;		/* default standard channel being made */
    // Fetched on first use by BinaryEncoding() and kept until QorFinalizeIOSubsystem frees it, so
    // channels without an encoding share one reference per thread.
    Qor_Encoding binaryEncoding;
    // Set once ThreadExitProc is registered. ThreadExitProc clears it again, so channel use after
    // the cleanup registers the handler anew.
    int exitHandlerSet;
};

Qor_ThreadDataKey dataKey;

void ThreadExitProc(ClientData);

// Returns the calling thread's data and, on the first call, arranges for ThreadExitProc to run
// when the thread ends. Code that runs at exit uses QorThreadDataKeyGet instead, which leaves the
// handler registration alone.
ThreadSpecificData *
TSD()
{
    auto *tsdPtr = static_cast<ThreadSpecificData *>(
	    Qor_GetThreadData(&dataKey, sizeof(ThreadSpecificData)));
    if (!tsdPtr->exitHandlerSet) {
	tsdPtr->exitHandlerSet = 1;
	Qor_CreateThreadExitHandler(ThreadExitProc, nullptr);
    }
    return tsdPtr;
}

inline void SetFlag(ChannelState *s, int f) { s->flags |= f; }
inline void ResetFlag(ChannelState *s, int f) { s->flags &= ~f; }
// The flags word holds the READABLE and WRITABLE mode bits next to the CHANNEL_*, INPUT_* and
// flush states. With several bits in f the answer is true when at least one of them is set.
inline bool GotFlag(const ChannelState *s, int f) { return (s->flags & f) != 0; }

// The unread bytes of a buffer are buf[nextRemoved, nextAdded). Readers raise nextRemoved, writers
// raise nextAdded, and the two being equal means empty.
inline int BytesLeft(const ChannelBuffer *b) { return b->nextAdded - b->nextRemoved; }
// Can come out negative: a CR LF pair or a converter may run past bufLength into the rear padding,
// which moves nextAdded beyond it. That is also why IsBufferFull compares with >= and not with ==.
inline int SpaceLeft(const ChannelBuffer *b) { return b->bufLength - b->nextAdded; }
inline bool IsBufferEmpty(const ChannelBuffer *b) { return b->nextAdded == b->nextRemoved; }
inline bool IsBufferFull(const ChannelBuffer *b) { return b->nextAdded >= b->bufLength; }
inline char *RemovePoint(ChannelBuffer *b) { return b->buf + b->nextRemoved; }
inline char *InsertPoint(ChannelBuffer *b) { return b->buf + b->nextAdded; }

// A null encoding on a channel stands for binary, yet reads still have to deliver text. The bytes
// are then decoded as iso8859-1, in which byte 0xE9 becomes the character U+00E9, so each byte
// gives one character.
Qor_Encoding
BinaryEncoding()
{
    ThreadSpecificData *tsdPtr = TSD();
    if (tsdPtr->binaryEncoding == nullptr) {
	tsdPtr->binaryEncoding = Qor_GetEncoding(nullptr, "iso8859-1");
	if (tsdPtr->binaryEncoding == nullptr) {
	    Qor_Panic("attempted gets on binary channel where no iso8859-1 "
		    "encoding available");
	}
    }
    return tsdPtr->binaryEncoding;
}

/*
 * ------------------------------------------------------------------------
 * Buffers.
 * ------------------------------------------------------------------------
 */

ChannelBuffer *
AllocChannelBuffer(int length)
{
    // Header and bytes are one allocation, with BUFFER_PADDING bytes before and after the usable
    // length. The front padding takes the start of a character cut off at the end of the buffer
    // before; the rear padding takes a CR LF pair or converter output that runs over. For length
    // 4096 data starts at BUFFER_PADDING and the buffer counts as full at 4096 + BUFFER_PADDING.
    int n = length + 2 * BUFFER_PADDING;
    auto *bufPtr = static_cast<ChannelBuffer *>(
	    Qor_Alloc((unsigned) (offsetof(ChannelBuffer, buf) + n)));
    bufPtr->nextAdded = BUFFER_PADDING;
    bufPtr->nextRemoved = BUFFER_PADDING;
    bufPtr->bufLength = length + BUFFER_PADDING;
    bufPtr->next = nullptr;
    return bufPtr;
}

// Empties the buffer and gives it back its whole front padding. The next link is dropped as well,
// so the buffer must be off its queue or alone in it.
inline void
ResetBuffer(ChannelBuffer *bufPtr)
{
    bufPtr->nextAdded = bufPtr->nextRemoved = BUFFER_PADDING;
    bufPtr->next = nullptr;
}

// Takes over a buffer the caller has already unlinked. It is reused in the first free place, tried
// in this order: the empty input queue, the spare input slot, the current output slot; failing
// these it is freed. Its old contents are lost in each case.
void
RecycleBuffer(ChannelState *statePtr, ChannelBuffer *bufPtr, int mustDiscard)
{
    // The usable length is bufLength less the front padding. A buffer smaller than the present
    // bufSize is not worth keeping, whereas a larger one left by a big read is.
    if (mustDiscard || bufPtr->bufLength - BUFFER_PADDING < statePtr->bufSize) {
	Qor_Free(bufPtr);
	return;
    }
    if (GotFlag(statePtr, READABLE)) {
	if (statePtr->inQueueHead == nullptr) {
	    ResetBuffer(bufPtr);
	    statePtr->inQueueHead = statePtr->inQueueTail = bufPtr;
	    return;
	}
	if (statePtr->saveInBufPtr == nullptr) {
	    ResetBuffer(bufPtr);
	    statePtr->saveInBufPtr = bufPtr;
	    return;
	}
    }
    if (GotFlag(statePtr, WRITABLE) && statePtr->curOutPtr == nullptr) {
	ResetBuffer(bufPtr);
	statePtr->curOutPtr = bufPtr;
	return;
    }
    Qor_Free(bufPtr);
}

// Frees the buffers outright instead of recycling them, and leaves both ends null. It serves the
// queue a single layer owns, which is separate from the input queue in the shared state. An empty
// queue is fine.
void
DiscardQueue(ChannelBuffer **headPtr, ChannelBuffer **tailPtr)
{
    ChannelBuffer *bufPtr = *headPtr;
    while (bufPtr != nullptr) {
	ChannelBuffer *next = bufPtr->next;
	Qor_Free(bufPtr);
	bufPtr = next;
    }
    *headPtr = *tailPtr = nullptr;
}

/* Drops buffered input; with discardSavedBuffers also the spare buffer. */
void
DiscardInputQueued(ChannelState *statePtr, int discardSavedBuffers)
{
    ChannelBuffer *bufPtr = statePtr->inQueueHead;
    // The queue is detached before the loop because RecycleBuffer may install the first buffer as
    // the new, empty input queue. Without this the loop would walk buffers that are already
    // reused.
    statePtr->inQueueHead = statePtr->inQueueTail = nullptr;
    while (bufPtr != nullptr) {
	ChannelBuffer *next = bufPtr->next;
	RecycleBuffer(statePtr, bufPtr, discardSavedBuffers);
	bufPtr = next;
    }
    if (discardSavedBuffers && statePtr->saveInBufPtr != nullptr) {
	Qor_Free(statePtr->saveInBufPtr);
	statePtr->saveInBufPtr = nullptr;
    }
}

// Drops output that can no longer be delivered. The current buffer is emptied but kept for later
// writes, and BUFFER_READY is cleared because nothing is left to push out.
void
DiscardOutputQueued(ChannelState *statePtr)
{
    ChannelBuffer *bufPtr = statePtr->outQueueHead;
    statePtr->outQueueHead = statePtr->outQueueTail = nullptr;
    while (bufPtr != nullptr) {
	ChannelBuffer *next = bufPtr->next;
	RecycleBuffer(statePtr, bufPtr, 0);
	bufPtr = next;
    }
    if (statePtr->curOutPtr != nullptr) {
	ResetBuffer(statePtr->curOutPtr);
    }
    ResetFlag(statePtr, BUFFER_READY);
}

// Adds up the unread bytes along a chain of buffers; a null chain gives 0.
int
QueueBytes(const ChannelBuffer *bufPtr)
{
    int n = 0;
    for (; bufPtr != nullptr; bufPtr = bufPtr->next) {
	n += BytesLeft(bufPtr);
    }
    return n;
}

// A queue that is not null may still hold no data, since PopHeadIfEmpty leaves one emptied buffer
// in place for refilling. So the buffers have to be looked at.
inline bool
InputQueueEmpty(const ChannelState *statePtr)
{
    for (ChannelBuffer *b = statePtr->inQueueHead; b != nullptr; b = b->next) {
	if (!IsBufferEmpty(b)) {
	    return false;
	}
    }
    return true;
}

/*
 * ------------------------------------------------------------------------
 * Error checks, messages and the thread's channel list.
 * ------------------------------------------------------------------------
 */

int
CheckChannelErrors(ChannelState *statePtr, int flags)
{
    // The gate before public reads and writes: returns 0, or -1 with errno set. flags holds the
    // wanted directions, and CHANNEL_RAW_MODE for a caller that works on one layer directly. Raw
    // mode skips the closed and busy tests, so a transform can still move bytes while the channel
    // closes or is being copied.
    int direction = flags & (READABLE | WRITABLE);

    // An error met by a background flush had no caller to go to. The next checked operation gets
    // it, once, along with the driver message saved beside it.
    if (statePtr->unreportedError != 0) {
	Qor_SetErrno(statePtr->unreportedError);
	statePtr->unreportedError = 0;
	if (statePtr->unreportedMsg != nullptr) {
	    if (statePtr->chanMsg != nullptr) {
		Qor_DecrRefCount(statePtr->chanMsg);
	    }
	    statePtr->chanMsg = statePtr->unreportedMsg;
	    statePtr->unreportedMsg = nullptr;
	}
	return -1;
    }
    if (GotFlag(statePtr, CHANNEL_CLOSED) && !(flags & CHANNEL_RAW_MODE)) {
	Qor_SetErrno(EACCES);
	return -1;
    }
    // With both directions asked for, as Qor_Seek does, it is enough that the channel is open for
    // one of them.
    if ((statePtr->flags & direction) == 0) {
	Qor_SetErrno(EACCES);
	return -1;
    }
    // A background copy owns the direction it uses. Ordinary calls are turned away with EBUSY, and
    // code that must get past this for a moment clears csPtrR and csPtrW around the call.
    if (!(flags & CHANNEL_RAW_MODE)
	    && (((direction & READABLE) && statePtr->csPtrR != nullptr)
	    || ((direction & WRITABLE) && statePtr->csPtrW != nullptr))) {
	Qor_SetErrno(EBUSY);
	return -1;
    }
    // An ordinary end of file is forgotten before each read, so a file that has grown since can be
    // read further. The sticky one, set when the end-of-file character was met, stays until
    // Qor_Seek clears it.
    if (direction == READABLE) {
	if (!GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	    ResetFlag(statePtr, CHANNEL_EOF);
	}
	ResetFlag(statePtr, CHANNEL_BLOCKED | CHANNEL_NEED_MORE_DATA);
    }
    return 0;
}

// Returns true with errno EINVAL for a channel whose driver has been closed for good. interp may
// be null, and then no message is left.
bool
CheckForDeadChannel(Qor_Interp *interp, ChannelState *statePtr)
{
    if (!GotFlag(statePtr, CHANNEL_DEAD)) {
	return false;
    }
    Qor_SetErrno(EINVAL);
    if (interp != nullptr) {
	QorErrorf(interp, nullptr, "unable to access channel: invalid channel");
    }
    return true;
}

/* Sets the driver message, or the POSIX text, as the result. */
void
SetErrorResult(Qor_Interp *interp, ChannelState *statePtr, int errorCode)
{
    if (interp == nullptr) {
	return;
    }
    if (statePtr->chanMsg != nullptr) {
	// The message is held here while the channel gives up its own reference, so it lives until it
	// has been applied. A driver message takes precedence over the text for errorCode.
	ObjRef msg(statePtr->chanMsg);
	Qor_DecrRefCount(statePtr->chanMsg);
	statePtr->chanMsg = nullptr;
	QorApplyChannelMessage(interp, msg.get());
	return;
    }
    Qor_SetErrno(errorCode);
    Qor_SetObjResult(interp, Qor_NewStringObj(Qor_PosixError(interp), -1));
}

// Tells a layer's driver that the channel joins or leaves the calling thread. Drivers without such
// a procedure are passed over.
void
ChanThreadAction(Channel *chanPtr, int action)
{
    Qor_DriverThreadActionProc *proc =
	    Qor_ChannelThreadActionProc(chanPtr->typePtr);
    if (proc != nullptr) {
	proc(chanPtr->instanceData, action);
    }
}

/* Removes the state from the thread's list; dead channels may be gone. */
void
CutState(ChannelState *statePtr)
{
    ThreadSpecificData *tsdPtr = TSD();
    ChannelState **pp = &tsdPtr->firstCSPtr;
    while (*pp != nullptr && *pp != statePtr) {
	pp = &(*pp)->nextCSPtr;
    }
    if (*pp == nullptr) {
	if (GotFlag(statePtr, CHANNEL_DEAD)) {
	    return;
	}
	Qor_Panic("FlushChannel: damaged channel list");
    }
    *pp = statePtr->nextCSPtr;
    statePtr->nextCSPtr = nullptr;
}

// Makes the calling thread the manager of the channel by pushing the state on the front of its
// list. The state must have been cut from its former list first, as a remaining nextCSPtr causes a
// panic.
void
SpliceState(ChannelState *statePtr)
{
    if (statePtr->nextCSPtr != nullptr) {
	Qor_Panic("SpliceChannel: trying to add channel used in different list");
    }
    ThreadSpecificData *tsdPtr = TSD();
    statePtr->nextCSPtr = tsdPtr->firstCSPtr;
    tsdPtr->firstCSPtr = statePtr;
    statePtr->managingThread = Qor_GetCurrentThread();
}

// Either kind of seek procedure will do. Only on such channels do reading and writing share one
// position that WillRead and WillWrite have to keep in step.
bool
IsSeekable(Channel *chanPtr)
{
    return Qor_ChannelSeekProc(chanPtr->typePtr) != nullptr
	    || Qor_ChannelWideSeekProc(chanPtr->typePtr) != nullptr;
}

// Moves the position of one layer and returns the new one, or -1 with the error in *errnoPtr. The
// wide procedure is preferred.
Qor_WideInt
ChanSeek(Channel *chanPtr, Qor_WideInt offset, int mode, int *errnoPtr)
{
    *errnoPtr = 0;
    Qor_DriverWideSeekProc *wide = Qor_ChannelWideSeekProc(chanPtr->typePtr);
    if (wide != nullptr) {
	return wide(chanPtr->instanceData, offset, mode, errnoPtr);
    }
    Qor_DriverSeekProc *seek = Qor_ChannelSeekProc(chanPtr->typePtr);
    if (seek == nullptr) {
	*errnoPtr = EINVAL;
	return -1;
    }
    // The older seek procedure is given no offset outside 32 bits: such an offset is refused with
    // EOVERFLOW instead of being cut short.
    if (offset < INT32_MIN || offset > INT32_MAX) {
	*errnoPtr = EOVERFLOW;
	return -1;
    }
    return seek(chanPtr->instanceData, (long) offset, mode, errnoPtr);
}

int StackSetBlockMode(Channel *chanPtr, int mode);
int FlushChannel(Qor_Interp *interp, Channel *chanPtr, int calledFromAsyncFlush);
// unlessSame: no driver call when the driver watches that mask already.
void UpdateInterest(Channel *chanPtr, bool unlessSame = false);
void FreeStateRecord(void *ptr);
int CloseChannel(Qor_Interp *interp, Channel *chanPtr, int errorCode);
int CloseChannelPart(Qor_Interp *interp, Channel *chanPtr, int errorCode,
	int flags);
void CleanupChannelHandlers(Qor_Interp *interp, Channel *chanPtr);
void DeleteScriptRecord(Qor_Interp *interp, Channel *chanPtr, int mask);

/* Before writing where the reader stopped: drop read-ahead, seek back. */
void
WillWrite(Channel *chanPtr)
{
    ChannelState *statePtr = chanPtr->state;
    Channel *top = statePtr->topChanPtr;
    if (!IsSeekable(top)) {
	return;
    }
    // The driver stands ahead of the reader by the bytes read ahead. If 4096 bytes were fetched
    // and 100 consumed, 3996 are buffered, and seeking by -3996 lets the write land at offset 100,
    // where the caller believes to be. The top layer's own queue counts as read ahead too.
    int inputBuffered = QueueBytes(statePtr->inQueueHead)
	    + QueueBytes(top->inQueueHead);
    if (inputBuffered > 0) {
	int ignore;
	DiscardInputQueued(statePtr, 0);
	DiscardQueue(&top->inQueueHead, &top->inQueueTail);
	ResetFlag(statePtr, INPUT_SAW_CR | INPUT_NEED_NL);
	(void) ChanSeek(top, -(Qor_WideInt) inputBuffered, SEEK_CUR, &ignore);
    }
}

/* Before reading from a seekable channel, queued output goes out first. */
int
WillRead(Channel *chanPtr)
{
    ChannelState *statePtr = chanPtr->state;
    // Output still waiting would otherwise be written at the place the read moves to. On a channel
    // that cannot seek the two directions are independent, and the output may stay buffered.
    bool pending = (statePtr->curOutPtr != nullptr
	    && !IsBufferEmpty(statePtr->curOutPtr))
	    || statePtr->outQueueHead != nullptr;
    if (pending && IsSeekable(statePtr->topChanPtr)) {
	if (statePtr->curOutPtr != nullptr
		&& !IsBufferEmpty(statePtr->curOutPtr)) {
	    // FlushChannel leaves a partly filled buffer alone unless it is marked ready, so the mark
	    // has to come first.
	    SetFlag(statePtr, BUFFER_READY);
	}
	if (FlushChannel(nullptr, chanPtr, 0) != 0) {
	    return -1;
	}
    }
    return 0;
}

/*
 * One driver read at this layer. Each read sets the blocked and end-of-file
 * states anew, so that flags of lower layers do not leak upwards.
 */
int
ChanRead(Channel *chanPtr, char *dst, int dstSize)
{
    ChannelState *statePtr = chanPtr->state;
    // A request for nothing returns before the driver is called, since a driver result of 0 means
    // end of file and would set CHANNEL_EOF below.
    if (dstSize <= 0) {
	return 0;
    }
    if (CheckForDeadChannel(nullptr, statePtr)) {
	return -1;
    }
    if (WillRead(chanPtr) < 0) {
	return -1;
    }
    int errorCode = 0;
    int nread = chanPtr->typePtr->inputProc(chanPtr->instanceData, dst,
	    dstSize, &errorCode);
    ResetFlag(statePtr, CHANNEL_BLOCKED | CHANNEL_EOF);
    // CONV_END tells the converter that no input follows, so it finishes an incomplete character
    // instead of waiting for more. It follows the end-of-file state: cleared here and set again
    // when the driver returns 0.
    statePtr->inputEncodingFlags &= ~CONV_END;
    if (nread > 0) {
	if (nread > dstSize) {
	    // A driver claiming more than it was given is not believed.
	    nread = dstSize;
	}
	// Fewer bytes than asked for suggests the source has no more at present. A caller on a
	// non-blocking channel stops at this flag; one on a blocking channel clears it and reads on.
	if (nread < dstSize) {
	    SetFlag(statePtr, CHANNEL_BLOCKED);
	}
    } else if (nread == 0) {
	SetFlag(statePtr, CHANNEL_EOF);
	statePtr->inputEncodingFlags |= CONV_END;
    } else {
	// Both spellings of would-block become EAGAIN, so that callers compare with one value. A
	// driver that fails without naming an error gets EIO, since errno 0 would look like success in
	// GetInput.
	if (errorCode == EWOULDBLOCK || errorCode == EAGAIN) {
	    SetFlag(statePtr, CHANNEL_BLOCKED);
	    errorCode = EAGAIN;
	} else if (errorCode == 0) {
	    errorCode = EIO;
	}
	Qor_SetErrno(errorCode);
	nread = -1;
    }
    return nread;
}

/* Largest buffer a single large read asks the driver to fill. */
constexpr int BULK_READ_SIZE = 64 * 1024;

/*
 * Fetches one more chunk of input into the state's queue. Returns 0 or a
 * POSIX error number (EAGAIN: nothing available now). A caller that wants
 * many bytes passes that as `want`: a new buffer is then made that large
 * (up to BULK_READ_SIZE), so that big reads cost few driver calls.
 */
int
GetInput(Channel *chanPtr, int want = 0)
{
    ChannelState *statePtr = chanPtr->state;
    Channel *top = statePtr->topChanPtr;

    if (CheckForDeadChannel(nullptr, statePtr)) {
	return EINVAL;
    }
    // Read-ahead left by a transform that went away is used first.
    if (top->inQueueHead != nullptr) {
	// The whole chain changes owner without copying. No driver call is made in this round; the
	// caller finds the bytes in the state's queue.
	if (statePtr->inQueueTail == nullptr) {
	    statePtr->inQueueHead = top->inQueueHead;
	} else {
	    statePtr->inQueueTail->next = top->inQueueHead;
	}
	statePtr->inQueueTail = top->inQueueTail;
	top->inQueueHead = top->inQueueTail = nullptr;
	return 0;
    }

    ChannelBuffer *bufPtr = statePtr->inQueueTail;
    // The tail buffer is topped up until it is full, and only then is another one added. With
    // bufSize 4096 a want of 10 gives a buffer of 4096 bytes, 20000 gives 20000 and 1000000 gives
    // BULK_READ_SIZE.
    if (bufPtr == nullptr || IsBufferFull(bufPtr)) {
	int size = std::max(statePtr->bufSize, std::min(want, BULK_READ_SIZE));
	bufPtr = statePtr->saveInBufPtr;
	statePtr->saveInBufPtr = nullptr;
	// A spare buffer too small for this request would bring back many small driver calls, so it is
	// replaced.
	if (bufPtr != nullptr && bufPtr->bufLength - BUFFER_PADDING < size) {
	    Qor_Free(bufPtr);
	    bufPtr = nullptr;
	}
	if (bufPtr == nullptr) {
	    bufPtr = AllocChannelBuffer(size);
	}
	ResetBuffer(bufPtr);
	if (statePtr->inQueueTail == nullptr) {
	    statePtr->inQueueHead = bufPtr;
	} else {
	    statePtr->inQueueTail->next = bufPtr;
	}
	statePtr->inQueueTail = bufPtr;
    }

    // At end of file the result is still 0 although nothing was added. Callers therefore have to
    // test CHANNEL_EOF and not take 0 to mean new data.
    if (GotFlag(statePtr, CHANNEL_EOF)) {
	return 0;
    }
    // Never more read-ahead than the caller asked for, even into a bigger
    // buffer left by an earlier large read.
    int ask = std::min(SpaceLeft(bufPtr),
	    std::max(statePtr->bufSize, std::min(want, BULK_READ_SIZE)));
    int nread = ChanRead(top, InsertPoint(bufPtr), ask);
    if (nread < 0) {
	return Qor_GetErrno();
    }
    bufPtr->nextAdded += nread;
    return 0;
}

/*
 * ------------------------------------------------------------------------
 * Input end-of-line translation, in place over decoded text or bytes.
 * Returns the new length. `final`: no more input follows this text.
 * ------------------------------------------------------------------------
 */

#if defined(__x86_64__)
const bool haveSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));

/*
 * The bulk of a CR LF (autoMode: also lone CR) translation, in place,
 * sixteen bytes at a time: removed bytes are squeezed out with a shuffle
 * per half block. Stops where fewer than 17 bytes are left; *srcPtr and
 * *outPtr advance, *prevCRPtr tells (autoMode) whether the last byte taken
 * was a CR. Writes never pass the bytes already read.
 */
__attribute__((target("ssse3"))) void
SqueezeLineEnds(char **srcPtr, char *end, char **outPtr, bool autoMode,
	bool *prevCRPtr)
{
    char *src = *srcPtr, *out = *outPtr;
    unsigned carry = *prevCRPtr ? 1 : 0;
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    // Seventeen because crlf mode loads sixteen bytes from src + 1 as well, which reaches one byte
    // past the block.
    while (end - src >= 17) {
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
	__m128i isCR = _mm_cmpeq_epi8(v, cr);
	unsigned crMask = (unsigned) _mm_movemask_epi8(isCR);
	unsigned drop;
	if (autoMode) {
	    // Each CR becomes LF; a LF right after a CR goes.
	    unsigned lfMask = (unsigned) _mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
	    // Bit i stands for byte i of the block. Shifting the CR bits up by one marks the bytes
	    // after a CR, and carry brings in a CR that ended the block before. For the text a CR LF
	    // b, crMask is 0010 and lfMask 0100 in binary, so drop is 0100 and the LF goes.
	    drop = lfMask & ((crMask << 1) | carry) & 0xFFFF;
	    carry = crMask >> 15;
	    // isCR is 0xFF in the CR bytes and 0 elsewhere, so 3 is subtracted from a CR (13) to make
	    // a LF (10) and other bytes keep their value.
	    v = _mm_sub_epi8(v, _mm_and_si128(isCR, _mm_set1_epi8('\r' - '\n')));
	} else {
	    // A CR goes when a LF follows it.
	    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 1));
	    // next is the text one byte further on, so bit i of the comparison tells whether byte i +
	    // 1 is a LF. A lone CR keeps its place in this mode.
	    drop = crMask & (unsigned) _mm_movemask_epi8(_mm_cmpeq_epi8(next, lf));
	}
	// No branch on drop: line ends come too irregularly to predict.
	src += 16;
	// The block is squeezed in two halves, each with its own eight-bit mask to look up. The
	// indices of the upper half are raised by 8, so that they pick from bytes 8 to 15 of v.
	unsigned lo = drop & 0xFF, hi = drop >> 8;
	__m128i index = _mm_set_epi64x(
		(long long) (*reinterpret_cast<const uint64_t *>(qorPackTable.index[hi])
		    + 0x0808080808080808ull),
		*reinterpret_cast<const long long *>(qorPackTable.index[lo]));
	__m128i packed = _mm_shuffle_epi8(v, index);
	// Eight bytes are stored, but out moves on by the kept ones alone. The second half is then
	// written over the unwanted end of the first.
	_mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
	out += qorPackTable.kept[lo];
	_mm_storel_epi64(reinterpret_cast<__m128i *>(out),
		_mm_unpackhi_epi64(packed, packed));
	out += qorPackTable.kept[hi];
    }
    *srcPtr = src;
    *outPtr = out;
    *prevCRPtr = carry != 0;
}
#endif

/*
 * The rest of a CR LF (autoMode: also lone CR) translation, a byte at a
 * time, from src to *outPtr (at or before src); *crPtr tells (autoMode)
 * whether the last byte taken was a CR. In crlf mode a CR ending the text
 * is written when keepLastCR, else left out with true returned: the byte
 * after it decides what it is.
 */
bool
SqueezeLineEndsTail(const char *src, const char *end, char **outPtr,
	bool autoMode, bool *crPtr, bool keepLastCR)
{
    char *out = *outPtr;
    // cr belongs to auto mode and remembers the byte before src, also across calls. pending
    // belongs to crlf mode and reports a CR at the very end that was not written.
    bool cr = *crPtr, pending = false;
    for (; src < end; src++) {
	char c = *src;
	if (autoMode) {
	    // The CR before was already written as a LF, so this LF is the second half of the same
	    // line end.
	    if (c == '\n' && cr) {
		cr = false;
		continue;
	    }
	    cr = c == '\r';
	    *out++ = cr ? '\n' : c;
	} else if (c != '\r') {
	    *out++ = c;
	} else if (src + 1 < end) {
	    // In crlf mode a CR counts as part of a line end just when a LF follows. The text a CR b
	    // stays as it is, while a CR LF b becomes a LF b.
	    if (src[1] == '\n') {
		src++;
		*out++ = '\n';
	    } else {
		*out++ = '\r';
	    }
	} else if (keepLastCR) {
	    *out++ = '\r';
	} else {
	    pending = true;
	}
    }
    *outPtr = out;
    *crPtr = cr;
    return pending;
}

int
TranslateInputEOL(ChannelState *statePtr, char *dst, int len, bool final)
{
    // Line ends can be split between two pieces of input, and the flags carry the open question
    // over. INPUT_NEED_NL (crlf) means that a CR was held back and not delivered. INPUT_SAW_CR
    // (auto) means that a CR was delivered as a LF, so a LF arriving next must be swallowed.
    switch (statePtr->inputTranslation) {
    case TRANSLATE_LF:
	return len;
    case TRANSLATE_CR: {
	char *p = dst, *end = dst + len;
	while ((p = static_cast<char *>(std::memchr(p, '\r', end - p))) != nullptr) {
	    *p++ = '\n';
	}
	return len;
    }
    default: {	// TRANSLATE_CRLF, TRANSLATE_AUTO
	const bool autoMode = statePtr->inputTranslation == TRANSLATE_AUTO;
	// Without a CR neither mode changes anything. Otherwise the text before the first CR stays
	// where it is, and the squeezing starts there.
	char *src = static_cast<char *>(std::memchr(dst, '\r', len));
	if (src == nullptr) {
	    return len;
	}
	char *out = src, *end = dst + len;
	bool prevCR = false;
#if defined(__x86_64__)
	if (haveSsse3) {
	    SqueezeLineEnds(&src, end, &out, autoMode, &prevCR);
	}
#endif
	if (SqueezeLineEndsTail(src, end, &out, autoMode, &prevCR, final)) {
	    // The next character decides what this CR is.
	    SetFlag(statePtr, INPUT_NEED_NL);
	}
	if (autoMode && prevCR && !final) {
	    // The CR ended the text: a LF arriving next belongs to it.
	    SetFlag(statePtr, INPUT_SAW_CR);
	}
	return (int) (out - dst);
    }
    }
}

/* Qor_ExternalToUtf, with the identity fast path for utf-8. */
int
ExternalToUtf(ChannelState *statePtr, Qor_Encoding encoding, const char *src,
	int srcLen, int flags, int *encStatePtr, char *dst, int dstLen,
	int *srcReadPtr, int *dstWrotePtr, int *charsPtr)
{
    // The shortcut holds for the channel's own encoding alone. A caller may pass another one, such
    // as BinaryEncoding() for a channel without an encoding, and that goes to the general
    // converter.
    if (!statePtr->utf8 || statePtr->encoding != encoding) {
	return Qor_ExternalToUtf(nullptr, encoding, src, srcLen, flags,
		encStatePtr, dst, dstLen, srcReadPtr, dstWrotePtr, charsPtr);
    }
    // read serves as the offset in both src and dst. That is right as long as what was converted
    // so far kept its length; the branch for w != r below leaves the loop as soon as it did not.
    int read = 0, chars = 0, result = CONV_OK;
    while (true) {
	// The limit keeps back one byte for the terminating null and room for one whole character, so
	// that the converter can still be called on what follows the prefix.
	int n, c;
	n = QorUtfIdentityPrefix((const unsigned char *) src + read, srcLen - read,
		dstLen - 1 - QOR_UTF_MAX - read, &c);
	std::memcpy(dst + read, src + read, (size_t) n);
	read += n;
	chars += c;
	if (read == srcLen) {
	    break;
	}
	if (dstLen - 1 - read < QOR_UTF_MAX) {
	    result = CONV_NOSPACE;
	    break;
	}
	// One awkward character: the converter decides.
	int piece = std::min(srcLen - read, 8);
	// At most eight bytes are offered, so that one odd character does not push the rest of a long
	// text through the slow converter. CONV_END is taken away when more text follows the piece,
	// because the piece's end is not the end of the input.
	int r, w, c2;
	result = Qor_ExternalToUtf(nullptr, encoding, src + read, piece,
		piece < srcLen - read ? flags & ~CONV_END : flags, encStatePtr,
		dst + read, dstLen - read, &r, &w, &c2);
	// The short piece was not enough to decide anything, so the converter sees the whole rest. If
	// it still takes nothing, the loop ends with its result, and the unread bytes are left to the
	// caller.
	if (r == 0 && piece < srcLen - read) {
	    result = Qor_ExternalToUtf(nullptr, encoding, src + read,
		    srcLen - read, flags, encStatePtr, dst + read, dstLen - read,
		    &r, &w, &c2);
	}
	if (r == 0) {
	    break;
	}
	// Text converted here keeps its length only when it was copied
	// as is; otherwise finish with the converter.
	if (w != r) {
	    int r2 = 0, w2 = 0, c3 = 0;
	    int rest = srcLen - read - r;
	    if (rest > 0) {
		result = Qor_ExternalToUtf(nullptr, encoding, src + read + r,
			rest, flags, encStatePtr, dst + read + w,
			dstLen - read - w, &r2, &w2, &c3);
	    }
	    *srcReadPtr = read + r + r2;
	    *dstWrotePtr = read + w + w2;
	    *charsPtr = chars + c2 + c3;
	    return result;
	}
	read += r;
	chars += c2;
    }
    dst[read] = '\0';
    *srcReadPtr = read;
    *dstWrotePtr = read;
    *charsPtr = chars;
    return result;
}

/* Qor_UtfToExternal, with the identity fast path for utf-8. */
int
UtfToExternal(ChannelState *statePtr, const char *src, int srcLen, int flags,
	char *dst, int dstLen, int *srcReadPtr, int *dstWrotePtr, int *charsPtr)
{
    Qor_Encoding encoding = statePtr->encoding;
    // Unlike the input side this does not loop: it copies one identity prefix and hands all that
    // follows to the converter. Callers repeat the call until their text is used up, so the fast
    // path gets another chance on the next call.
    if (!statePtr->utf8) {
	return Qor_UtfToExternal(nullptr, encoding, src, srcLen, flags,
		&statePtr->outputEncodingState, dst, dstLen, srcReadPtr,
		dstWrotePtr, charsPtr);
    }
    int c;
    int n = QorUtfIdentityPrefix((const unsigned char *) src, srcLen,
	    dstLen - 1 - QOR_UTF_MAX, &c);
    std::memcpy(dst, src, (size_t) n);
    // Either all the text was copied, or too little room is left for one more character. The
    // second case is reported as CONV_NOSPACE so that the caller empties the buffer and comes
    // back.
    if (n == srcLen || dstLen - 1 - n < QOR_UTF_MAX) {
	dst[n] = '\0';
	*srcReadPtr = *dstWrotePtr = n;
	*charsPtr = c;
	return n == srcLen ? CONV_OK : CONV_NOSPACE;
    }
    int r, w, c2;
    int result = Qor_UtfToExternal(nullptr, encoding, src + n, srcLen - n,
	    flags, &statePtr->outputEncodingState, dst + n, dstLen - n, &r, &w,
	    &c2);
    *srcReadPtr = n + r;
    *dstWrotePtr = n + w;
    *charsPtr = c + c2;
    return result;
}

/* Capacity of a string value's byte area, or 0 when unknown. */
int
StringCapacity(Qor_Obj *objPtr)
{
    // The shared empty string is excluded because it has no string representation of its own to
    // ask. The answer 0 makes MakeRoom allocate.
    if (objPtr->typePtr == &qorStringType && objPtr->bytes != nullptr
	    && objPtr->bytes != qorEmptyStringRep) {
	return QorStringRepPtr(objPtr)->allocated;
    }
    return 0;
}

/*
 * Makes room for `need` more bytes after `used` in the value's string
 * form, growing geometrically; returns the insertion point.
 */
char *
MakeRoom(Qor_Obj *objPtr, int used, int need)
{
    // Computed in 64 bits, as used + need may exceed an int, and capped at INT32_MAX - 1. With
    // used 100, need 50 and a capacity of 120, want is 150 and the value grows to 240, twice the
    // old capacity.
    int64_t want = (int64_t) used + need;
    if (want > INT32_MAX - 1) {
	want = INT32_MAX - 1;
    }
    int cap = StringCapacity(objPtr);
    if (want > cap) {
	int64_t grow = std::max<int64_t>(want, (int64_t) cap * 2);
	if (grow > INT32_MAX - 1) {
	    grow = INT32_MAX - 1;
	}
	// The first call allocates; the second puts the length back while the storage stays. Later
	// growth may move the bytes, so a pointer obtained here must not be kept across another
	// MakeRoom.
	Qor_SetObjLength(objPtr, (int) grow);
	Qor_SetObjLength(objPtr, used);
    }
    return objPtr->bytes + used;
}

/* Sets the length; the capacity stays. */
inline void
SetLengthKeep(Qor_Obj *objPtr, int length)
{
    Qor_SetObjLength(objPtr, length);
}

/*
 * Decodes again from the saved state, exactly up to `keep` bytes of text.
 * Returns the bytes written; the state is left after them.
 */
int
RedecodeExactly(ChannelState *statePtr, Qor_Encoding encoding, const char *src,
	int srcLen, int savedState, int savedFlags, char *dst, int keep,
	int *srcReadPtr, int *charsPtr)
{
    // The converter has to start from the state it had before this source, or an encoding with
    // shift states would read the same bytes differently.
    statePtr->inputEncodingState = savedState;
    int wrote;
    // QOR_UTF_MAX - 1 spare bytes stop the converter right at `keep`.
    ExternalToUtf(statePtr, encoding, src, srcLen, savedFlags,
	    &statePtr->inputEncodingState, dst, keep + QOR_UTF_MAX, srcReadPtr,
	    &wrote, charsPtr);
    // The piece has been started, so the start mark goes, while the other flags return to what
    // they were before the first attempt.
    statePtr->inputEncodingFlags = savedFlags & ~CONV_START;
    return wrote;
}

/*
 * One step of a character read from the head buffer: appends at most
 * charsToRead (-1: any number) characters to objPtr. Returns the number of
 * characters appended, or -1 when more input is needed first.
 */
int
ReadCharsStep(ChannelState *statePtr, Qor_Obj *objPtr, int charsToRead,
	int *factorPtr)
{
    // Needs a head buffer, which the caller ensures by testing InputQueueEmpty. Bytes are taken
    // off the buffer in step with the text appended, so a read can stop after any character.
    ChannelBuffer *bufPtr = statePtr->inQueueHead;
    const char *src = RemovePoint(bufPtr);
    int srcLen = BytesLeft(bufPtr);
    int numBytes = objPtr->length;

    // A CR was held back by an earlier read. With a LF next the two become one newline; otherwise
    // the CR itself is delivered and the byte stays for the next step. Either way this step gives
    // one character.
    if (GotFlag(statePtr, INPUT_NEED_NL)) {
	if (srcLen == 0) {
	    return 0;
	}
	ResetFlag(statePtr, INPUT_NEED_NL);
	char *dst = MakeRoom(objPtr, numBytes, 1);
	if (*src == '\n') {
	    bufPtr->nextRemoved++;
	    *dst = '\n';
	} else {
	    *dst = '\r';
	}
	SetLengthKeep(objPtr, numBytes + 1);
	return 1;
    }
    // The CR was delivered as a newline before, so a LF right after it is dropped. The result 0
    // still counts as progress for DoReadChars, which calls again for the rest.
    if (GotFlag(statePtr, INPUT_SAW_CR) && srcLen > 0) {
	ResetFlag(statePtr, INPUT_SAW_CR);
	if (*src == '\n') {
	    bufPtr->nextRemoved++;
	    return 0;
	}
    }
    if (srcLen == 0) {
	return 0;
    }

    Qor_Encoding encoding = statePtr->encoding ? statePtr->encoding
	    : BinaryEncoding();
    // *factorPtr is the expected text length per input byte, in units of 1/1024. At 1024 a buffer
    // of 4096 bytes asks for 4096 bytes and a little slack; after text that doubled in size it
    // would be 2048 and ask for 8192.
    int64_t dstNeeded = (int64_t) srcLen * *factorPtr / 1024 + QOR_UTF_MAX + 1;
    // A read of a few characters need not decode a whole buffer. Each character takes at most
    // QOR_UTF_MAX bytes, which bounds the room.
    if (charsToRead >= 0) {
	int64_t cap = (int64_t) charsToRead * QOR_UTF_MAX + QOR_UTF_MAX + 1;
	dstNeeded = std::min(dstNeeded, cap);
    }
    dstNeeded = std::min<int64_t>(dstNeeded, 64 * 1024 * 1024);
    char *dst = MakeRoom(objPtr, numBytes, (int) dstNeeded + 1);

    // Kept for decoding the same bytes a second time, when it turns out that too much text was
    // taken.
    int savedState = statePtr->inputEncodingState;
    int savedFlags = statePtr->inputEncodingFlags;
    int savedStateFlags = statePtr->flags;
    int srcRead, dstWrote, numChars;
    ExternalToUtf(statePtr, encoding, src, srcLen,
	    statePtr->inputEncodingFlags, &statePtr->inputEncodingState, dst,
	    (int) dstNeeded + 1, &srcRead, &dstWrote, &numChars);
    statePtr->inputEncodingFlags &= ~CONV_START;

    if (srcRead == 0 && dstWrote == 0) {
	// The buffer ends inside a character.
	ChannelBuffer *next = bufPtr->next;
	if (next == nullptr) {
	    SetFlag(statePtr, CHANNEL_NEED_MORE_DATA);
	    SetLengthKeep(objPtr, numBytes);
	    return -1;
	}
	// The cut-off bytes must fit into what is left of the next buffer's front, which starts out as
	// BUFFER_PADDING bytes.
	if (srcLen > next->nextRemoved) {
	    Qor_Panic("Buffer Underflow, BUFFER_PADDING not enough");
	}
	// Moves the partial character in front of the next buffer's data. With 2 bytes left over,
	// nextRemoved drops by 2 and the character is whole there. This buffer is then marked as used
	// up, and the result 0 makes the caller go on with the next one.
	next->nextRemoved -= srcLen;
	std::memcpy(RemovePoint(next), src, (size_t) srcLen);
	bufPtr->nextRemoved = bufPtr->nextAdded;
	SetLengthKeep(objPtr, numBytes);
	return 0;
    }
    // Learns the ratio for the next step, held between one and QOR_UTF_MAX bytes of text per input
    // byte. For example 3000 bytes of text from 2000 of input give 1536.
    if (srcRead > 0) {
	*factorPtr = (int) std::min<int64_t>(
		std::max<int64_t>((int64_t) dstWrote * 1024 / srcRead, 1024),
		QOR_UTF_MAX * 1024);
    }

    bool final = false;
    // The end-of-file character is looked for in the decoded text, before line ends are
    // translated. Decoding again up to it leaves that character and the bytes after it unread in
    // the buffer.
    if (statePtr->inEofChar != 0) {
	char *eof = static_cast<char *>(
		std::memchr(dst, statePtr->inEofChar, (size_t) dstWrote));
	if (eof != nullptr) {
	    int keep = (int) (eof - dst);
	    dstWrote = RedecodeExactly(statePtr, encoding, src, srcLen,
		    savedState, savedFlags, dst, keep, &srcRead, &numChars);
	    SetFlag(statePtr, CHANNEL_EOF | CHANNEL_STICKY_EOF);
	    statePtr->inputEncodingFlags |= CONV_END;
	    ResetFlag(statePtr, INPUT_SAW_CR | INPUT_NEED_NL);
	    // Nothing follows the kept text any more, so a CR at its end is delivered at once and does
	    // not wait for a LF.
	    final = true;
	}
    }
    // More characters came out than were asked for. The source is decoded again up to the byte
    // where character number charsToRead begins, so the rest stays in the buffer. The flags go
    // back as well, since an end-of-file character found above may lie behind the part that is
    // kept.
    if (charsToRead >= 0 && numChars > charsToRead) {
	int keep = (int) (Qor_UtfAtIndex(dst, charsToRead) - dst);
	statePtr->flags = savedStateFlags;
	dstWrote = RedecodeExactly(statePtr, encoding, src, srcLen, savedState,
		savedFlags, dst, keep, &srcRead, &numChars);
	final = false;
    }
    bufPtr->nextRemoved += srcRead;

    int newLen = TranslateInputEOL(statePtr, dst, dstWrote, final);
    // Each byte that translation removed was one character, a CR held back included. The result
    // may thus fall short of charsToRead, and the caller's loop asks for the difference.
    numChars -= dstWrote - newLen;
    SetLengthKeep(objPtr, numBytes + newLen);
    return numChars;
}

// Recycles used-up buffers at the head until one with data, or the last buffer, is reached. Run
// before looking at the head, it makes an empty head mean an empty queue.
void
PopHeadIfEmpty(ChannelState *statePtr)
{
    ChannelBuffer *bufPtr = statePtr->inQueueHead;
    while (bufPtr != nullptr && IsBufferEmpty(bufPtr)) {
	ChannelBuffer *next = bufPtr->next;
	if (next == nullptr) {
	    // Keep a lone empty buffer: GetInput fills it in place.
	    ResetBuffer(bufPtr);
	    return;
	}
	statePtr->inQueueHead = next;
	RecycleBuffer(statePtr, bufPtr, 0);
	bufPtr = next;
    }
}

/*
 * Takes the prefix of src[0, len) that is utf-8 in the internal form and
 * writes it to dst with its line ends translated, in one pass where the
 * processor allows. dst is src itself without CR LF translation, else at
 * least 32 bytes before it with room for len + 32 bytes. *crPtr: in auto
 * mode whether the last byte taken was a CR (in and out); in crlf mode,
 * out, whether a CR ended the text with nothing after it to decide it
 * (taken, not written). Returns the bytes taken; *wrotePtr and *charsPtr
 * get the text written.
 */
int
TakeTranslated(int translation, const char *src, int len, char *dst,
	bool *crPtr, int *wrotePtr, int *charsPtr)
{
    const bool autoMode = translation == TRANSLATE_AUTO;
    const bool squeeze = autoMode || translation == TRANSLATE_CRLF;
    int taken = 0, wrote = 0, chars = 0;
    // The incoming value counts in auto mode alone; in crlf mode the caller puts an undecided CR
    // in front of the next piece instead.
    bool cr = autoMode && *crPtr;
    if (cr && len > 0) {
	// A LF here is the second half of a CR LF taken before.
	taken = src[0] == '\n' ? 1 : 0;
	cr = false;
    }
    // The block pass checks and translates in one go and may stop early. What it leaves is checked
    // by the prefix function, moved down to follow the text already written, and translated in
    // place.
    if (squeeze) {
	int w, c;
	taken += QorUtfIdentityEolBlocks(src + taken, len - taken, dst,
		autoMode, &w, &c);
	wrote = w;
	chars = c;
    }
    int c;
    int n = QorUtfIdentityPrefix((const unsigned char *) src + taken,
	    len - taken, INT32_MAX, &c);
    chars += c;
    char *out = dst + wrote;
    if (out != src + taken) {
	std::memmove(out, src + taken, (size_t) n);
    }
    const bool followed = taken + n < len;	// a byte after the prefix
    taken += n;
    // A CR becomes a LF of the same length here, so neither the byte count nor the character count
    // changes.
    if (translation == TRANSLATE_CR) {
	for (char *p = out, *end = out + n;
		(p = static_cast<char *>(std::memchr(p, '\r', end - p))) != nullptr;) {
	    *p++ = '\n';
	}
    }
    if (!squeeze) {
	*wrotePtr = wrote + n;
	*charsPtr = chars;
	return taken;
    }
    // The rest in place.
    char *from = out, *end = out + n;
#if defined(__x86_64__)
    if (haveSsse3) {
	SqueezeLineEnds(&from, end, &out, autoMode, &cr);
    }
#endif
    // A byte after the prefix is no utf-8 in the internal form, so no LF:
    // a CR before it stays.
    if (SqueezeLineEndsTail(from, end, &out, autoMode, &cr, followed)) {
	cr = true;
    }
    // Each byte dropped was a character of its own.
    *charsPtr = chars - (n - (int) (out - (dst + wrote)));
    *crPtr = cr;
    *wrotePtr = (int) (out - dst);
    return taken;
}

/* Driver reads of a direct read: small enough to stay in the cache. */
constexpr int DIRECT_PIECE = 128 * 1024;

/*
 * Large reads of utf-8: the driver reads straight into the value, and text
 * already in the internal form stays there, its line ends translated in
 * place as each piece arrives. Anything else (and the rest after it) goes
 * back to the input queue for the converter. Returns false when this path
 * does not apply.
 */
bool
DirectReadChars(Channel *chanPtr, Qor_Obj *objPtr, int toRead, int *copiedPtr)
{
    ChannelState *statePtr = chanPtr->state;
    Channel *top = statePtr->topChanPtr;
    const int minDirect = std::max(statePtr->bufSize, 16 * 1024);
    // This path needs text that can be used as read: utf-8, no end-of-file character to look for,
    // nothing buffered that would have to come first and no open question about a CR. A
    // non-blocking channel already found blocked is left to the ordinary path, which ends the
    // read.
    if (!statePtr->utf8 || statePtr->inEofChar != 0
	    || (toRead >= 0 && toRead < minDirect)
	    || !InputQueueEmpty(statePtr) || top->inQueueHead != nullptr
	    || GotFlag(statePtr, CHANNEL_EOF | INPUT_NEED_NL | INPUT_SAW_CR)
	    || (GotFlag(statePtr, CHANNEL_BLOCKED)
		&& GotFlag(statePtr, CHANNEL_NONBLOCKING))) {
	return false;
    }
    ResetFlag(statePtr, CHANNEL_BLOCKED);
    const int translation = statePtr->inputTranslation;
    // CR LF translation reads each piece this far past the text, so that
    // the text is written out of place, behind the bytes still to be read.
    const int gap = translation == TRANSLATE_AUTO
	    || translation == TRANSLATE_CRLF ? 64 : 0;
    // toRead counts characters while want counts bytes. As a character takes at least one byte,
    // reading toRead bytes cannot deliver too many. One call is bounded to 1 MB, and DoReadChars
    // calls again for more.
    int want = toRead < 0 ? (1 << 20) : std::min(toRead, 1 << 20);
    int numBytes = objPtr->length;
    // The room is made once, for the whole call. The loop below works with pointers into the
    // value, which growing it on the way could invalidate.
    char *base = MakeRoom(objPtr, numBytes, want + gap + 1);
    // Text written so far and bytes read so far. Bytes read but not yet
    // decided (a CR in crlf mode, or the start of a character cut off by
    // the end of a read) are kept to go before the next piece.
    int len = 0, got = 0, chars = 0;
    bool cr = false, pend = false;
    char kept[QOR_UTF_MAX];
    int keep = 0;
    // Hands bytes the fast path could not use back to the input queue, still undecoded. The next
    // round in DoReadChars finds the queue filled and sends them through the converter.
    auto queueRest = [statePtr](const char *rest, int n) {
	ChannelBuffer *bufPtr = AllocChannelBuffer(std::max(n, statePtr->bufSize));
	std::memcpy(InsertPoint(bufPtr), rest, (size_t) n);
	bufPtr->nextAdded += n;
	// The queue holds only empty buffers here.
	DiscardQueue(&statePtr->inQueueHead, &statePtr->inQueueTail);
	statePtr->inQueueHead = statePtr->inQueueTail = bufPtr;
    };
    while (got < want) {
	// Without CR LF translation nothing is gained by smaller reads.
	int ask = gap > 0 ? std::min(want - got, DIRECT_PIECE) : want - got;
	char *at = base + len + gap;
	// Leaves space for the bytes kept from the piece before, which are copied in front of the new
	// ones once the driver has answered. The two then form one text.
	int n = ChanRead(top, at + keep, ask);
	if (n < 0) {
	    int err = Qor_GetErrno();
	    if (err != EAGAIN) {
		SetLengthKeep(objPtr, numBytes);
		*copiedPtr = -1;
		return true;
	    }
	    // Nothing now on a non-blocking channel: the caller stops.
	    SetFlag(statePtr, CHANNEL_BLOCKED);
	    break;
	}
	// An undecided CR is still counted in keep at this point. It has to be written and keep
	// cleared, or it would be delivered twice.
	if (n == 0) {
	    if (pend) {
		// The end of the file decides: a lone CR.
		pend = false;
		keep = 0;
		base[len++] = '\r';
		chars++;
	    }
	    break;
	}
	got += n;
	const bool shortRead = n < ask;
	std::memcpy(at, kept, (size_t) keep);
	n += keep;
	keep = 0;
	pend = false;
	int w, c;
	bool crNow = cr;
	// valid is how many bytes were taken, w how many were written. They differ when line ends
	// shrink; valid falls short of n when something other than internal-form utf-8 was met.
	int valid = TakeTranslated(translation, at, n, base + len, &crNow, &w, &c);
	len += w;
	chars += c;
	if (translation == TRANSLATE_AUTO) {
	    cr = crNow;
	} else if (crNow) {
	    // The CR was taken but not written. It goes before the next piece, so that the LF which
	    // may begin that piece is seen next to it.
	    pend = true;
	    kept[keep++] = '\r';
	}
	if (valid < n) {
	    // Fewer than QOR_UTF_MAX bytes left after a full read may be a character cut in two by the
	    // piece's end. After a short read, or with more bytes left over, waiting would not help,
	    // and the converter gets them.
	    if (shortRead || n - valid >= QOR_UTF_MAX) {
		queueRest(at + valid, n - valid);
		break;
	    }
	    // Perhaps a character the next read completes.
	    keep = n - valid;
	    std::memcpy(kept, at + valid, (size_t) keep);
	}
	if (shortRead) {
	    break;
	}
    }
    // The loop ended with a partial character in hand. It is queued so that later input can
    // complete it.
    if (keep > 0 && !pend) {
	queueRest(kept, keep);
    }
    // Nothing at all arrived on a channel that would block, which is neither an error nor end of
    // file. The caller sees the flag and decides.
    if (len == 0 && got == 0 && GotFlag(statePtr, CHANNEL_BLOCKED)) {
	SetLengthKeep(objPtr, numBytes);
	*copiedPtr = 0;
	return true;
    }
    // A CR at the end waits for what follows it, as on the buffered path.
    if (pend) {
	SetFlag(statePtr, INPUT_NEED_NL);
    }
    if (cr) {
	SetFlag(statePtr, INPUT_SAW_CR);
    }
    SetLengthKeep(objPtr, numBytes + len);
    *copiedPtr = chars;
    return true;
}

/*
 * Before reading a regular file to its end: room in the value for the
 * bytes left in it, so that the value grows once instead of by doubling.
 * Only a hint: nothing is moved, and any failure just skips it.
 */
void
ReserveForRest(Channel *chanPtr, Qor_Obj *objPtr)
{
    ChannelState *statePtr = chanPtr->state;
    Channel *top = statePtr->topChanPtr;
    Qor_DriverGetHandleProc *handleProc = Qor_ChannelGetHandleProc(top->typePtr);
    ClientData handle;
    struct stat st;
    // The size of the file tells how much text to expect just when no transform sits between it
    // and the reader. The handle comes from the driver and must belong to a regular file, as other
    // kinds have no useful size.
    if (top != statePtr->bottomChanPtr || handleProc == nullptr
	    || GotFlag(statePtr, CHANNEL_EOF)
	    || handleProc(top->instanceData, READABLE, &handle) != QOR_OK
	    || fstat((int) (intptr_t) handle, &st) != 0 || !S_ISREG(st.st_mode)) {
	return;
    }
    int err;
    // A seek by 0 asks for the position without moving. For a file of 10000 bytes read up to 4000,
    // room is made for 6001 more bytes. From 256 MB on the value grows step by step instead.
    Qor_WideInt here = ChanSeek(top, 0, SEEK_CUR, &err);
    Qor_WideInt rest = (Qor_WideInt) st.st_size - here;
    if (here >= 0 && rest > 0 && rest < 256 * 1024 * 1024) {
	(void) MakeRoom(objPtr, objPtr->length, (int) rest + 1);
    }
}

/* Characters into objPtr; no error check (the copy engine uses it too). */
int
DoReadChars(Channel *chanPtr, Qor_Obj *objPtr, int toRead, int appendFlag)
{
    ChannelState *statePtr = chanPtr->state;
    int factor = 1024;
    int copied = 0;

    // The value is changed in place, which would show through to the other holders of a shared
    // one.
    if (Qor_IsShared(objPtr)) {
	Qor_Panic("%s called with shared object", "Qor_ReadChars");
    }
    if (!appendFlag) {
	Qor_SetObjLength(objPtr, 0);
    } else {
	(void) Qor_GetString(objPtr);
    }
    Qor_Preserve(statePtr);
    if (toRead < 0) {
	ReserveForRest(chanPtr, objPtr);
    }
    // Each round tries the direct path, then one step from the input queue, and asks for more
    // input when neither gave anything. It ends when the count is reached, at end of file, on an
    // error, or when a non-blocking channel has nothing more.
    while (toRead != 0 && !GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	// -1 means that more input is needed before the next character. It stays so when the queue was
	// empty and no step was made.
	int copiedNow = -1;
	if (DirectReadChars(chanPtr, objPtr, toRead, &copiedNow)) {
	    if (copiedNow < 0) {
		copied = -1;
		break;
	    }
	    copied += copiedNow;
	    if (toRead > 0) {
		toRead -= copiedNow;
	    }
	    // A direct read that gave nothing at end of file ends the read. In other cases the loop
	    // goes round again: bytes put back in the queue, or a blocked channel, make
	    // DirectReadChars decline next time, and the code below deals with them.
	    if (copiedNow == 0 && GotFlag(statePtr, CHANNEL_EOF)) {
		break;
	    }
	    continue;
	}
	if (!InputQueueEmpty(statePtr)) {
	    PopHeadIfEmpty(statePtr);
	    copiedNow = ReadCharsStep(statePtr, objPtr, toRead, &factor);
	    PopHeadIfEmpty(statePtr);
	}
	if (copiedNow < 0) {
	    if (GotFlag(statePtr, CHANNEL_EOF)) {
		// No LF can follow any more, so the CR that was held back is delivered as a character of
		// its own.
		if (GotFlag(statePtr, INPUT_NEED_NL)) {
		    ResetFlag(statePtr, INPUT_NEED_NL);
		    int n = objPtr->length;
		    *MakeRoom(objPtr, n, 1) = '\r';
		    SetLengthKeep(objPtr, n + 1);
		    copied++;
		}
		break;
	    }
	    // On a blocking channel the flag says no more than that the last driver read was short. It
	    // is cleared and the next read may wait.
	    if (GotFlag(statePtr, CHANNEL_BLOCKED)) {
		if (GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
		    break;
		}
		ResetFlag(statePtr, CHANNEL_BLOCKED);
	    }
	    int result = GetInput(chanPtr, toRead < 0 ? BULK_READ_SIZE : toRead);
	    if (result != 0) {
		// Characters already copied are returned, and the blocked flag tells the caller why there
		// are fewer than wanted.
		if (result == EAGAIN) {
		    break;
		}
		copied = -1;
		break;
	    }
	} else {
	    copied += copiedNow;
	    if (toRead > 0) {
		toRead -= copiedNow;
	    }
	}
    }
    // The request was met in full, so a short driver read along the way must not make the channel
    // look blocked.
    if (toRead == 0) {
	ResetFlag(statePtr, CHANNEL_BLOCKED);
    }
    if (copied > 0) {
	ResetFlag(statePtr, CHANNEL_NEED_MORE_DATA);
    }
    // Data left in the queue causes no event from the system. UpdateInterest sees it and starts
    // the timer that wakes the reader.
    if (statePtr->topChanPtr != nullptr && !GotFlag(statePtr, CHANNEL_CLOSED)) {
	UpdateInterest(statePtr->topChanPtr);
    }
    Qor_Release(statePtr);
    return copied;
}

/* Bytes with end-of-line translation and no decoding. */
int
DoRead(Channel *chanPtr, char *dst, int bytesToRead)
{
    ChannelState *statePtr = chanPtr->state;
    char *start = dst;
    int failed = 0;

    Qor_Preserve(statePtr);
    while (bytesToRead > 0 && !GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	PopHeadIfEmpty(statePtr);
	ChannelBuffer *bufPtr = statePtr->inQueueHead;
	if (bufPtr == nullptr || IsBufferEmpty(bufPtr)) {
	    if (GotFlag(statePtr, CHANNEL_EOF)) {
		// Like in DoReadChars, the CR held back turns out to be the last byte of the input.
		if (GotFlag(statePtr, INPUT_NEED_NL)) {
		    ResetFlag(statePtr, INPUT_NEED_NL);
		    *dst++ = '\r';
		    bytesToRead--;
		}
		break;
	    }
	    if (GotFlag(statePtr, CHANNEL_BLOCKED)) {
		if (GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
		    break;
		}
		ResetFlag(statePtr, CHANNEL_BLOCKED);
	    }
	    Channel *top = statePtr->topChanPtr;
	    // Large plain reads go straight into the caller's buffer.
	    if (bytesToRead >= statePtr->bufSize && top->inQueueHead == nullptr
		    && statePtr->inputTranslation == TRANSLATE_LF
		    && statePtr->inEofChar == 0
		    && !GotFlag(statePtr, INPUT_NEED_NL | INPUT_SAW_CR)) {
		int n = ChanRead(top, dst, bytesToRead);
		if (n < 0) {
		    if (Qor_GetErrno() != EAGAIN) {
			failed = 1;
		    }
		    break;
		}
		dst += n;
		bytesToRead -= n;
		if (n == 0) {
		    break;
		}
		continue;
	    }
	    int result = GetInput(chanPtr, bytesToRead);
	    if (result != 0) {
		if (result != EAGAIN) {
		    failed = 1;
		}
		break;
	    }
	    continue;
	}

	// From here on there is at least one buffered byte, so *src may be read.
	const char *src = RemovePoint(bufPtr);
	int srcLen = BytesLeft(bufPtr);
	if (GotFlag(statePtr, INPUT_NEED_NL)) {
	    ResetFlag(statePtr, INPUT_NEED_NL);
	    if (*src == '\n') {
		bufPtr->nextRemoved++;
		*dst++ = '\n';
	    } else {
		*dst++ = '\r';
	    }
	    bytesToRead--;
	    continue;
	}
	if (GotFlag(statePtr, INPUT_SAW_CR)) {
	    ResetFlag(statePtr, INPUT_SAW_CR);
	    if (*src == '\n') {
		bufPtr->nextRemoved++;
		continue;
	    }
	}
	// Translation keeps or shortens the text, so n bytes fit into the caller's space. When some
	// disappear, bytesToRead goes down by what was really stored and the loop fetches the rest.
	int n = std::min(srcLen, bytesToRead);
	bool final = false;
	if (statePtr->inEofChar != 0) {
	    const char *eof = static_cast<const char *>(
		    std::memchr(src, statePtr->inEofChar, (size_t) n));
	    if (eof != nullptr) {
		// Bytes before the end-of-file character are delivered; the character itself stays in the
		// buffer, and the sticky flag ends this read and later ones.
		n = (int) (eof - src);
		SetFlag(statePtr, CHANNEL_EOF | CHANNEL_STICKY_EOF);
		ResetFlag(statePtr, INPUT_SAW_CR | INPUT_NEED_NL);
		final = true;
	    }
	}
	std::memcpy(dst, src, (size_t) n);
	bufPtr->nextRemoved += n;
	int w = TranslateInputEOL(statePtr, dst, n, final);
	dst += w;
	bytesToRead -= w;
    }
    PopHeadIfEmpty(statePtr);
    if (bytesToRead == 0) {
	ResetFlag(statePtr, CHANNEL_BLOCKED);
    }
    if (dst > start) {
	ResetFlag(statePtr, CHANNEL_NEED_MORE_DATA);
    }
    if (statePtr->topChanPtr != nullptr && !GotFlag(statePtr, CHANNEL_CLOSED)) {
	UpdateInterest(statePtr->topChanPtr);
    }
    Qor_Release(statePtr);
    // An error is reported when nothing was delivered. After some bytes their count is returned
    // instead, so that data already taken out of the channel is not lost to the caller.
    if (failed && dst == start) {
	return -1;
    }
    return (int) (dst - start);
}

}  // namespace

/* Qor_Read without the error check, for the copy engine. */
namespace {

/* What the error check does for a read, minus the checks. */
void
StartRead(ChannelState *statePtr)
{
    if (!GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	ResetFlag(statePtr, CHANNEL_EOF);
    }
    ResetFlag(statePtr, CHANNEL_BLOCKED | CHANNEL_NEED_MORE_DATA);
}

}  // namespace

// While a copy runs csPtrR is set, and the full check would refuse the copy's own read with EBUSY.
// So StartRead does the flag part and the tests are left out.
QOR_INTERNAL int
QorDoRead(Qor_Channel chan, char *dst, int bytesToRead)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    StartRead(statePtr);
    return DoRead(statePtr->topChanPtr, dst, bytesToRead);
}

QOR_INTERNAL int
QorDoReadChars(Qor_Channel chan, Qor_Obj *objPtr, int toRead, int appendFlag)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    StartRead(statePtr);
    return DoReadChars(statePtr->topChanPtr, objPtr, toRead, appendFlag);
}

namespace {

/*
 * ------------------------------------------------------------------------
 * Output.
 * ------------------------------------------------------------------------
 */

int
CheckFlush(Channel *chanPtr, ChannelBuffer *bufPtr, bool newlineFlag)
{
    ChannelState *statePtr = chanPtr->state;
    // Called after bytes were added to the current buffer. It goes out when it is full, when the
    // channel is unbuffered, or when a line-buffered channel got a newline; otherwise it waits for
    // more.
    if (!GotFlag(statePtr, BUFFER_READY)) {
	if (IsBufferFull(bufPtr)
		|| (GotFlag(statePtr, CHANNEL_LINEBUFFERED) && newlineFlag)
		|| GotFlag(statePtr, CHANNEL_UNBUFFERED)) {
	    SetFlag(statePtr, BUFFER_READY);
	}
    }
    if (GotFlag(statePtr, BUFFER_READY)) {
	if (FlushChannel(nullptr, chanPtr, 0) != 0) {
	    return -1;
	}
    }
    return 0;
}

// FlushChannel takes the current buffer away once it is queued, so writers fetch it again after
// each flush and do not keep the pointer.
ChannelBuffer *
CurrentOutput(ChannelState *statePtr)
{
    ChannelBuffer *bufPtr = statePtr->curOutPtr;
    if (bufPtr == nullptr) {
	bufPtr = AllocChannelBuffer(statePtr->bufSize);
	statePtr->curOutPtr = bufPtr;
    }
    return bufPtr;
}

/*
 * Translates LF for output from src into dst (at most dstLen bytes, one
 * more for a CR LF pair at the end). Sets *consumedPtr; returns bytes
 * written; *sawLFPtr tells whether a newline was seen.
 */
int
TranslateOutputEOL(ChannelState *statePtr, char *dst, const char *src,
	int dstLen, int srcLen, int *consumedPtr, bool *sawLFPtr)
{
    bool lineBuffered = GotFlag(statePtr, CHANNEL_LINEBUFFERED);
    switch (statePtr->outputTranslation) {
    case TRANSLATE_LF:
    case TRANSLATE_AUTO: {
	int n = std::min(dstLen, srcLen);
	std::memcpy(dst, src, (size_t) n);
	*consumedPtr = n;
	*sawLFPtr = lineBuffered && std::memchr(src, '\n', (size_t) n) != nullptr;
	return n;
    }
    case TRANSLATE_CR: {
	int n = std::min(dstLen, srcLen);
	std::memcpy(dst, src, (size_t) n);
	bool saw = false;
	char *p = dst, *end = dst + n;
	while ((p = static_cast<char *>(std::memchr(p, '\n', end - p))) != nullptr) {
	    *p++ = '\r';
	    saw = true;
	}
	*consumedPtr = n;
	*sawLFPtr = saw;
	return n;
    }
    default: {	// TRANSLATE_CRLF
	const char *s = src, *srcEnd = src + srcLen;
	char *d = dst, *dstEnd = dst + dstLen;
	bool saw = false;
#if defined(__SSE2__)
	// Sixteen bytes at a time while a whole block fits; each LF found
	// ends a block early.
	const __m128i lf = _mm_set1_epi8('\n');
	// Seventeen bytes of room because a LF in the last place of a block turns into two bytes: 15
	// before it and the pair.
	while (srcEnd - s >= 16 && dstEnd - d >= 17) {
	    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
	    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
	    unsigned mask = (unsigned) _mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
	    if (mask == 0) {
		s += 16;
		d += 16;
		continue;
	    }
	    // k is the place of the first LF. For a b LF c the block is copied whole, d moves on by 2
	    // and s by 3, and the pair is written over the LF and the c. The c is copied again by the
	    // next round.
	    int k = __builtin_ctz(mask);
	    d += k;
	    s += k + 1;
	    *d++ = '\r';
	    *d++ = '\n';
	    saw = true;
	}
#endif
	// A LF is translated as long as one byte of room is left, so its second byte may fall just
	// past dstLen. The result is then dstLen + 1, and destination buffers must have a spare byte.
	while (s < srcEnd && d < dstEnd) {
	    // Copy the run before the next LF in one move.
	    size_t room = (size_t) (dstEnd - d);
	    size_t avail = std::min((size_t) (srcEnd - s), room);
	    const char *nl = static_cast<const char *>(std::memchr(s, '\n', avail));
	    size_t run = nl ? (size_t) (nl - s) : avail;
	    std::memcpy(d, s, run);
	    d += run;
	    s += run;
	    if (nl != nullptr && d < dstEnd) {
		*d++ = '\r';
		*d++ = '\n';	// may land in the slack byte
		saw = true;
		s++;
	    }
	}
	*consumedPtr = (int) (s - src);
	*sawLFPtr = saw;
	return (int) (d - dst);
    }
    }
}

/*
 * Before output bypasses the buffers: flushes what the current buffer
 * holds. Returns 1 when nothing is queued any more, 0 when output must
 * stay buffered (a queue left, a background flush, a dead channel), -1 on
 * a flush error.
 */
int
OutputDrained(Channel *chanPtr)
{
    ChannelState *statePtr = chanPtr->state;
    ChannelBuffer *cur = statePtr->curOutPtr;
    if (cur != nullptr && !IsBufferEmpty(cur)) {
	SetFlag(statePtr, BUFFER_READY);
	if (FlushChannel(nullptr, chanPtr, 0) != 0) {
	    return -1;
	}
	// The flush may have queued the buffer and cleared curOutPtr, so the pointer is read again.
	cur = statePtr->curOutPtr;
    }
    if (statePtr->outQueueHead != nullptr || (cur && !IsBufferEmpty(cur))
	    || GotFlag(statePtr, BG_FLUSH_SCHEDULED | CHANNEL_DEAD)) {
	return 0;
    }
    return 1;
}

/*
 * Large untranslated writes on a blocking channel go straight from the
 * caller's bytes to the driver once earlier output is out. Returns -2 when
 * the buffered path must be taken instead.
 */
int
DirectWrite(Channel *chanPtr, const char *src, int srcLen)
{
    // The order of the output rests on this: bytes may pass the buffers by only when nothing
    // written earlier is still in them.
    if (int ready = OutputDrained(chanPtr); ready <= 0) {
	return ready < 0 ? -1 : -2;
    }
    int total = srcLen;
    while (srcLen > 0) {
	int err = 0;
	int n = chanPtr->typePtr->outputProc(chanPtr->instanceData, src, srcLen,
		&err);
	if (n < 0) {
	    if (err == EINTR) {
		continue;
	    }
	    // A part already sent is reported as -(sent) - 3, leaving -1 for an error and -2 for
	    // nothing sent. After 5000 bytes the result is -5003, from which WriteBytes gets 5000 back
	    // as -n - 3 and buffers what follows.
	    if (err == EAGAIN || err == EWOULDBLOCK) {
		// The driver cannot take it now: queue the rest.
		return total - srcLen > 0 ? -(total - srcLen) - 3 : -2;
	    }
	    Qor_SetErrno(err ? err : EIO);
	    return -1;
	}
	if (n == 0) {
	    return total - srcLen > 0 ? -(total - srcLen) - 3 : -2;
	}
	src += n;
	srcLen -= n;
    }
    return total;
}

/*
 * Text of one bulk write step, and the driver writes it makes: large, as
 * each driver write of a file has a cost of its own beside the copy.
 */
constexpr int BULK_WRITE_SIZE = 256 * 1024;
/* Writes shorter than this take the buffered path. */
constexpr int BULK_WRITE_MIN = 128 * 1024;
/* The end of a bulk write left to the buffered path: it stays buffered. */
constexpr int BULK_WRITE_TAIL = 4 * 1024;

/*
 * Appends bytes that need no translation to the output buffers, queueing
 * each buffer that fills; used when a bulk write cannot go out at once.
 */
void
QueueRawOutput(ChannelState *statePtr, const char *src, int len)
{
    // Makes no driver call. The bytes must already be translated and encoded, since they are
    // copied as they are behind the output queued before them.
    while (len > 0) {
	ChannelBuffer *bufPtr = CurrentOutput(statePtr);
	int n = std::min(len, SpaceLeft(bufPtr));
	std::memcpy(InsertPoint(bufPtr), src, (size_t) n);
	bufPtr->nextAdded += n;
	src += n;
	len -= n;
	if (IsBufferFull(bufPtr)) {
	    if (statePtr->outQueueTail == nullptr) {
		statePtr->outQueueHead = bufPtr;
	    } else {
		statePtr->outQueueTail->next = bufPtr;
	    }
	    statePtr->outQueueTail = bufPtr;
	    statePtr->curOutPtr = nullptr;
	}
    }
}

/*
 * Large translated or converted writes on a blocking, fully buffered
 * channel: the text is translated and converted BULK_WRITE_SIZE bytes at a
 * time into a private buffer that goes to the driver in one call, instead
 * of one call per channel buffer. Output buffered before goes first.
 * Returns the bytes of src consumed, leaving at least the last
 * BULK_WRITE_TAIL bytes to the buffered path (so the end of the text,
 * incomplete characters included, is handled there), or -1;
 * *producedPtr gets the bytes produced.
 */
int
BulkWrite(Channel *chanPtr, const char *src, int srcLen, bool encode,
	int *producedPtr)
{
    ChannelState *statePtr = chanPtr->state;
    *producedPtr = 0;
    // Non-blocking and line-buffered channels stay on the ordinary path, which handles waiting
    // output and newlines piece by piece. The result 0 means that nothing was consumed.
    if (srcLen <= BULK_WRITE_MIN
	    || GotFlag(statePtr, CHANNEL_NONBLOCKING | CHANNEL_LINEBUFFERED)) {
	return 0;
    }
    if (int ready = OutputDrained(chanPtr); ready <= 0) {
	return ready;
    }
    // Room for a CR LF pair or a converter's overshoot past the end.
    const int step = std::min(BULK_WRITE_SIZE, srcLen);
    const int room = step + BUFFER_PADDING;
    // One allocation holds both work areas: the translated text in the first half, its encoded
    // form in the second. The deleter frees it on each way out of the function.
    std::unique_ptr<char, void (*)(void *)> mem(
	    static_cast<char *>(Qor_Alloc(2 * (unsigned) room)),
	    [](void *p) { Qor_Free(p); });
    char *stage = mem.get(), *out = mem.get() + room;
    const bool translate = statePtr->outputTranslation == TRANSLATE_CR
	    || statePtr->outputTranslation == TRANSLATE_CRLF;
    int consumed = 0, produced = 0;
    bool queued = false;
    // Sends out[0, len); false after an error (errno set, output dropped).
    auto send = [&](const char *bytes, int len) {
	// Once a piece had to be queued, later ones must queue up behind it, or they would overtake
	// it.
	if (queued) {
	    QueueRawOutput(statePtr, bytes, len);
	    return true;
	}
	while (len > 0) {
	    int err = 0;
	    int n = chanPtr->typePtr->outputProc(chanPtr->instanceData, bytes,
		    len, &err);
	    if (n < 0 && err == EINTR) {
		continue;
	    }
	    if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
		Qor_SetErrno(err ? err : EIO);
		// After a failed write what is queued could no longer arrive in the right order, so it is
		// dropped, as FlushChannel does too.
		DiscardOutputQueued(statePtr);
		return false;
	    }
	    if (n <= 0) {
		// The driver takes no more now: the rest waits in the queue.
		QueueRawOutput(statePtr, bytes, len);
		SetFlag(statePtr, BUFFER_READY);
		queued = true;
		break;
	    }
	    bytes += n;
	    len -= n;
	}
	return true;
    };
    // Each step has a whole tail of text at least, so it always ends past
    // an incomplete character.
    while (srcLen - consumed >= 2 * BULK_WRITE_TAIL && !queued) {
	const char *text = src + consumed;
	// A step stops short of the tail, so at least BULK_WRITE_TAIL bytes of text follow it. A
	// character cut at the step's end is thus known to continue in src.
	const int avail = srcLen - consumed - BULK_WRITE_TAIL;
	int used, textLen;
	int checked = 0;	/* text known to be utf-8 in the internal form */
	bool sawLF;
	if (translate) {
	    int pre = 0;
	    // pre counts the source bytes the combined pass used and checked the bytes it produced.
	    // They differ by one for each LF it expanded, and both are needed to continue right behind
	    // it.
	    if (encode && statePtr->utf8
		    && statePtr->outputTranslation == TRANSLATE_CRLF) {
		// Checked and translated in one pass; the converter path
		// below still takes whatever the pass stops at.
		pre = QorUtfIdentityLfBlocks(text, avail, stage, step,
			&checked);
	    }
	    textLen = checked + TranslateOutputEOL(statePtr, stage + checked,
		    text + pre, step - checked, avail - pre, &used,
		    &sawLF);
	    used += pre;
	    text = stage;
	} else {
	    textLen = used = std::min(avail, step);
	}
	int chars;
	// Bytes need no conversion when the caller asked for none, or when the whole text proves to be
	// utf-8 in the internal form. Otherwise control falls through to the converter below.
	if (!encode || (statePtr->utf8 && checked + QorUtfIdentityPrefix(
		(const unsigned char *) text + checked, textLen - checked,
		textLen - checked, &chars) == textLen)) {
	    // utf-8 text in the internal form is its own external form.
	    if (encode) {
		statePtr->outputEncodingFlags &= ~CONV_START;
	    }
	    if (!send(text, textLen)) {
		return -1;
	    }
	    produced += textLen;
	    consumed += used;
	    continue;
	}
	int outLen = 0;
	while (textLen > 0) {
	    int r, w, c;
	    int result = UtfToExternal(statePtr, text, textLen,
		    statePtr->outputEncodingFlags & ~CONV_END, out + outLen,
		    room - outLen, &r, &w, &c);
	    statePtr->outputEncodingFlags &= ~CONV_START;
	    text += r;
	    textLen -= r;
	    outLen += w;
	    // The output area is full. It is sent and filled again from where the converter stopped,
	    // so a text that grows a lot in conversion still fits.
	    if (result == CONV_NOSPACE && outLen > 0) {
		if (!send(out, outLen)) {
		    return -1;
		}
		produced += outLen;
		outLen = 0;
		continue;
	    }
	    if (r == 0) {
		// An incomplete character ends the piece: its bytes (never
		// line ends) go back to the text.
		used -= textLen;
		break;
	    }
	}
	if (!send(out, outLen)) {
	    return -1;
	}
	produced += outLen;
	consumed += used;
	if (used <= 0) {
	    break;	// the buffered path takes it from here
	}
    }
    *producedPtr = produced;
    return consumed;
}

/* Bytes with end-of-line translation and no encoding. */
int
WriteBytes(Channel *chanPtr, const char *src, int srcLen)
{
    ChannelState *statePtr = chanPtr->state;
    int total = srcLen;
    // Without translation the bytes can go to the driver from where they are, which pays for large
    // blocks. A non-blocking channel has to buffer anyway when the driver takes a part, so it
    // keeps to the loop below.
    if (srcLen >= statePtr->bufSize && srcLen >= 1024
	    && (statePtr->outputTranslation == TRANSLATE_LF
		|| statePtr->outputTranslation == TRANSLATE_AUTO)
	    && !GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
	int n = DirectWrite(chanPtr, src, srcLen);
	if (n >= 0 || n == -1) {
	    return n;
	}
	if (n <= -3) {
	    // Part went out; the rest is buffered below.
	    src += -n - 3;
	    srcLen -= -n - 3;
	}
    } else if (statePtr->outputTranslation == TRANSLATE_CR
	    || statePtr->outputTranslation == TRANSLATE_CRLF) {
	int produced;
	int n = BulkWrite(chanPtr, src, srcLen, false, &produced);
	if (n < 0) {
	    return -1;
	}
	src += n;
	srcLen -= n;
    }
    // Bytes are translated straight into the current buffer, and CheckFlush decides after each
    // round whether it goes out.
    while (srcLen > 0) {
	ChannelBuffer *bufPtr = CurrentOutput(statePtr);
	int consumed;
	bool sawLF;
	int wrote = TranslateOutputEOL(statePtr, InsertPoint(bufPtr), src,
		SpaceLeft(bufPtr), srcLen, &consumed, &sawLF);
	bufPtr->nextAdded += wrote;
	src += consumed;
	srcLen -= consumed;
	if (CheckFlush(chanPtr, bufPtr, sawLF) != 0) {
	    return -1;
	}
    }
    // The count is the caller's bytes, not those produced: writing three bytes with one LF returns
    // 3 in crlf mode too, although 4 went out.
    return total;
}

/* Characters as their low 8 bits, for binary channels. */
int
WriteCharsBinary(Channel *chanPtr, const char *src, int srcLen)
{
    char buf[4096];
    const char *end = src + srcLen;
    int total = 0;
    while (src < end) {
	int n = 0;
	while (src < end && n < (int) sizeof(buf)) {
	    unsigned char c = (unsigned char) *src;
	    if (c < 0x80) {
		buf[n++] = (char) c;
		src++;
		continue;
	    }
	    Qor_UniChar ch;
	    // At the end of the text a character may be incomplete. Decoding it would read past the
	    // end, so its first byte is then taken as a character by itself.
	    int len = (end - src >= QOR_UTF_MAX
		    || Qor_UtfCharComplete(src, (int) (end - src)))
		    ? Qor_UtfToUniChar(src, &ch) : (ch = c, 1);
	    src += len;
	    // Characters above 0xFF lose their upper bits: U+0141 is written as byte 0x41.
	    buf[n++] = (char) (ch & 0xFF);
	}
	if (WriteBytes(chanPtr, buf, n) < 0) {
	    return -1;
	}
	total += n;
    }
    return total;
}

/* Staging room: a whole character must fit even with tiny buffers. */
inline int
StageSize(const ChannelState *statePtr)
{
    // Translated text is staged here before conversion, and conversion takes whole characters.
    // With a buffer size of a few bytes a character might otherwise never be complete in the
    // stage.
    return std::max(statePtr->bufSize, 2 * QOR_UTF_MAX + 2);
}

/* Characters through the channel's encoding. Returns bytes produced. */
int
WriteChars(Channel *chanPtr, const char *src, int srcLen)
{
    ChannelState *statePtr = chanPtr->state;
    Qor_Encoding encoding = statePtr->encoding;
    if (encoding == nullptr) {
	return WriteCharsBinary(chanPtr, src, srcLen);
    }
    // FlushEncoder sets CONV_END to have a shift sequence closed. Then even an empty text has to
    // pass through the converter, as that may produce bytes.
    bool endEncoding = (statePtr->outputEncodingFlags & CONV_END) != 0;
    if (srcLen == 0 && !endEncoding) {
	return 0;
    }
    int direct = 0;
    if (statePtr->utf8 && srcLen >= statePtr->bufSize && srcLen >= 1024
	    && (statePtr->outputTranslation == TRANSLATE_LF
		|| statePtr->outputTranslation == TRANSLATE_AUTO)
	    && !GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
	// Text in the internal form is its own utf-8: write it as bytes.
	int chars;
	int n = QorUtfIdentityPrefix((const unsigned char *) src, srcLen, INT32_MAX,
		&chars);
	if (n >= statePtr->bufSize) {
	    if (WriteBytes(chanPtr, src, n) < 0) {
		return -1;
	    }
	    // A cleared CONV_START records that text has been written, which FlushEncoder checks
	    // before it closes the output sequence.
	    statePtr->outputEncodingFlags &= ~CONV_START;
	    src += n;
	    srcLen -= n;
	    direct = n;
	    if (srcLen == 0 && !endEncoding) {
		return direct;
	    }
	}
    }
    int bulkProduced;
    int bulk = BulkWrite(chanPtr, src, srcLen, true, &bulkProduced);
    if (bulk < 0) {
	return -1;
    }
    src += bulk;
    srcLen -= bulk;
    direct += bulkProduced;
    if (statePtr->outputStage == nullptr) {
	statePtr->outputStage = static_cast<char *>(
		Qor_Alloc((unsigned) StageSize(statePtr) + 2));
    }
    int total = 0;
    bool progress = false;

    // Each round translates one stage of text and then converts it into the output buffers,
    // possibly several. A pass with empty text is wanted when endEncoding is set, hence the test
    // at the end.
    do {
	char *stage = statePtr->outputStage;
	int consumed;
	bool sawLF;
	int stageLen = TranslateOutputEOL(statePtr, stage, src,
		StageSize(statePtr), srcLen, &consumed, &sawLF);
	src += consumed;
	srcLen -= consumed;
	// CONV_END applies to the end of the whole text. With more to come it is left out, so that the
	// converter does not close its sequence between two stages.
	int flags = statePtr->outputEncodingFlags;
	if (srcLen > 0) {
	    flags &= ~CONV_END;
	}
	const char *stagePtr = stage;
	while (true) {
	    ChannelBuffer *bufPtr = CurrentOutput(statePtr);
	    int srcRead, dstWrote, dstChars;
	    // The rear padding is offered as room too, so a character that does not quite fit goes in
	    // whole. The buffer then counts as full and CheckFlush sends it.
	    int result = UtfToExternal(statePtr, stagePtr, stageLen, flags,
		    InsertPoint(bufPtr), SpaceLeft(bufPtr) + BUFFER_PADDING,
		    &srcRead, &dstWrote, &dstChars);
	    flags &= ~CONV_START;
	    statePtr->outputEncodingFlags &= ~CONV_START;
	    bufPtr->nextAdded += dstWrote;
	    stagePtr += srcRead;
	    stageLen -= srcRead;
	    total += dstWrote;
	    if (srcRead > 0 || dstWrote > 0) {
		progress = true;
	    } else if (result != CONV_NOSPACE && stageLen > 0) {
		// An incomplete character ends the stage; its bytes (never
		// newlines, so the same in the text) go back for the next pass.
		if (srcLen == 0) {
		    if (!(flags & CONV_END)) {
			// The text itself ends inside a character.
			flags |= CONV_END;
			continue;
		    }
		    stageLen = 0;
		} else {
		    // With 2 bytes left in the stage, src moves back by 2 and the next stage begins with
		    // the whole character.
		    src -= stageLen;
		    srcLen += stageLen;
		    stageLen = 0;
		}
	    } else if (stageLen > 0 && !IsBufferFull(bufPtr)) {
		// No room is ever too small for one character; never spin.
		stageLen = 0;
	    }
	    if (CheckFlush(chanPtr, bufPtr, sawLF) != 0) {
		return -1;
	    }
	    if (stageLen == 0) {
		break;
	    }
	}
    } while (srcLen > 0);

    // The sequence is closed and the encoder is back in its initial state, so the next write
    // starts a fresh one.
    if (endEncoding) {
	statePtr->outputEncodingFlags &= ~CONV_END;
	statePtr->outputEncodingFlags |= CONV_START;
	statePtr->outputEncodingState = 0;
    }
    // There was text, but nothing was consumed and nothing came out, which is reported as invalid
    // input.
    if (!progress && !endEncoding && direct == 0) {
	Qor_SetErrno(EINVAL);
	return -1;
    }
    return total + direct;
}

/* Closes an escape encoding's output sequence if anything was written. */
int
FlushEncoder(Channel *chanPtr)
{
    ChannelState *statePtr = chanPtr->state;
    // CONV_START still set means that nothing was written since the last reset and no sequence is
    // open. On a closed channel nothing may be added either, so Qor_Close calls this before it
    // sets CHANNEL_CLOSED.
    if (statePtr->encoding == nullptr || !GotFlag(statePtr, WRITABLE)
	    || (statePtr->outputEncodingFlags & CONV_START)
	    || GotFlag(statePtr, CHANNEL_CLOSED | CHANNEL_DEAD)) {
	return 0;
    }
    statePtr->outputEncodingFlags |= CONV_END;
    if (WriteChars(chanPtr, "", 0) < 0) {
	return Qor_GetErrno();
    }
    return 0;
}

}  // namespace

namespace {

// Moves output from the buffers to the top layer's driver until the queue is empty or the driver
// takes no more. Returns 0 or a POSIX error number, and -1 for a dead channel. A driver that would
// block is no error: the rest waits for Qor_NotifyChannel to call again with calledFromAsyncFlush
// set. The call may also finish a close that waited for the output, so the channel can be gone
// afterwards.
int
FlushChannel(Qor_Interp *interp, Channel *chanPtr, int calledFromAsyncFlush)
{
    ChannelState *statePtr = chanPtr->state;
    int errorCode = 0;
    bool wroteSome = false;

    if (CheckForDeadChannel(interp, statePtr)) {
	return -1;
    }
    Qor_Preserve(statePtr);
    while (true) {
	ChannelBuffer *cur = statePtr->curOutPtr;
	// A full buffer joins the queue at once. One marked ready joins when the queue is empty; while
	// others wait ahead of it, it can as well go on collecting output.
	if (cur != nullptr && !IsBufferEmpty(cur)
		&& (IsBufferFull(cur) || (GotFlag(statePtr, BUFFER_READY)
			&& statePtr->outQueueHead == nullptr))) {
	    ResetFlag(statePtr, BUFFER_READY);
	    cur->next = nullptr;
	    if (statePtr->outQueueHead == nullptr) {
		statePtr->outQueueHead = cur;
	    } else {
		statePtr->outQueueTail->next = cur;
	    }
	    statePtr->outQueueTail = cur;
	    statePtr->curOutPtr = nullptr;
	} else if (cur != nullptr && IsBufferEmpty(cur)) {
	    ResetFlag(statePtr, BUFFER_READY);
	}
	// A background flush is under way, so a foreground call adds its buffer to the queue and
	// leaves. Writing here would only meet the same busy driver again.
	if (!calledFromAsyncFlush && GotFlag(statePtr, BG_FLUSH_SCHEDULED)) {
	    Qor_Release(statePtr);
	    return 0;
	}
	if (statePtr->outQueueHead == nullptr) {
	    break;
	}
	ChannelBuffer *bufPtr = statePtr->outQueueHead;
	Channel *top = statePtr->topChanPtr;
	int toWrite = BytesLeft(bufPtr);
	int err = 0;
	int written = top->typePtr->outputProc(top->instanceData,
		RemovePoint(bufPtr), toWrite, &err);
	if (written < 0 || (written == 0 && toWrite > 0 && err != 0)) {
	    if (err == EINTR) {
		continue;
	    }
	    if (err == EAGAIN || err == EWOULDBLOCK) {
		// The flag makes UpdateInterest ask for writable events, and such an event continues the
		// flush. During exit none is waited for, so nothing is scheduled.
		if (!GotFlag(statePtr, BG_FLUSH_SCHEDULED) && !QorInExit()) {
		    SetFlag(statePtr, BG_FLUSH_SCHEDULED);
		    UpdateInterest(top);
		}
		break;
	    }
	    if (err == 0) {
		err = EIO;
	    }
	    // In the background nobody is there to receive the error. The first one is saved with its
	    // message for the next CheckChannelErrors or the close; later ones are dropped.
	    if (calledFromAsyncFlush) {
		if (statePtr->unreportedError == 0) {
		    statePtr->unreportedError = err;
		    statePtr->unreportedMsg = statePtr->chanMsg;
		    statePtr->chanMsg = nullptr;
		} else if (statePtr->chanMsg != nullptr) {
		    Qor_DecrRefCount(statePtr->chanMsg);
		    statePtr->chanMsg = nullptr;
		}
	    } else {
		Qor_SetErrno(err);
		if (interp != nullptr) {
		    SetErrorResult(interp, statePtr, err);
		}
		errorCode = err;
	    }
	    // The rest of the queue can no longer be delivered in order.
	    DiscardOutputQueued(statePtr);
	    continue;
	}
	if (written > toWrite) {
	    written = toWrite;
	}
	if (written == 0) {
	    // No progress and no error: wait for writability like EAGAIN.
	    if (GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
		if (!GotFlag(statePtr, BG_FLUSH_SCHEDULED) && !QorInExit()) {
		    SetFlag(statePtr, BG_FLUSH_SCHEDULED);
		    UpdateInterest(top);
		}
		break;
	    }
	    continue;
	}
	wroteSome = true;
	// After a partial write the buffer stays at the head, and the next round sends its remaining
	// bytes.
	bufPtr->nextRemoved += written;
	if (IsBufferEmpty(bufPtr)) {
	    statePtr->outQueueHead = bufPtr->next;
	    if (statePtr->outQueueHead == nullptr) {
		statePtr->outQueueTail = nullptr;
	    }
	    RecycleBuffer(statePtr, bufPtr, 0);
	}
    }

    // After a round that wrote something the flag stays set, and a later writable event finds the
    // queue empty and clears it. A close that is waiting is therefore completed from that later
    // event.
    if (GotFlag(statePtr, BG_FLUSH_SCHEDULED)) {
	if (wroteSome) {
	    Qor_Release(statePtr);
	    return errorCode;
	}
	if (statePtr->outQueueHead == nullptr) {
	    ResetFlag(statePtr, BG_FLUSH_SCHEDULED);
	    UpdateInterest(statePtr->topChanPtr);
	}
    }

    bool outputGone = statePtr->outQueueHead == nullptr
	    && (statePtr->curOutPtr == nullptr
		|| IsBufferEmpty(statePtr->curOutPtr));
    // The second half of Qor_Close: the channel is marked closed, nobody refers to it and the last
    // output is out. The hold on the state is released first, as CloseChannel arranges for it to
    // be freed.
    if (GotFlag(statePtr, CHANNEL_CLOSED) && statePtr->refCount <= 0
	    && outputGone && !GotFlag(statePtr, CHANNEL_INCLOSE)) {
	Qor_Release(statePtr);
	return CloseChannel(interp, chanPtr, errorCode);
    }
    // The same for a half-close begun by Qor_CloseEx: the write side is shut once its output has
    // been delivered.
    if (GotFlag(statePtr, CHANNEL_CLOSEDWRITE) && outputGone
	    && GotFlag(statePtr, WRITABLE)) {
	Qor_Release(statePtr);
	return CloseChannelPart(interp, chanPtr, errorCode, WRITABLE);
    }
    Qor_Release(statePtr);
    return errorCode;
}

}  // namespace

extern "C" {

// Whatever layer is passed, the write enters at the top of the stack. A negative srcLen means text
// ended by a null byte. The bytes get line-end translation but no encoding.
QOR_API int
Qor_Write(Qor_Channel chan, const char *src, int srcLen)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    if (CheckChannelErrors(statePtr, WRITABLE) != 0) {
	return -1;
    }
    if (srcLen < 0) {
	srcLen = (int) std::strlen(src);
    }
    if (srcLen > 0) {
	WillWrite(chanPtr);
    }
    return WriteBytes(chanPtr, src, srcLen);
}

// Goes to the driver of exactly this layer, past buffers and translation. A transform uses it to
// pass its output to the layer below, so the layer must not be replaced by the top one here.
QOR_API int
Qor_WriteRaw(Qor_Channel chan, const char *src, int srcLen)
{
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;
    if (CheckChannelErrors(statePtr, WRITABLE | CHANNEL_RAW_MODE) != 0) {
	return -1;
    }
    if (srcLen < 0) {
	srcLen = (int) std::strlen(src);
    }
    int errorCode = 0;
    int written = chanPtr->typePtr->outputProc(chanPtr->instanceData, src,
	    srcLen, &errorCode);
    if (written < 0) {
	Qor_SetErrno(errorCode ? errorCode : EIO);
    }
    return written;
}

// Takes text in the internal form and returns the number of bytes produced by translation and
// encoding, which can differ from both the characters and the bytes passed in.
QOR_API int
Qor_WriteChars(Qor_Channel chan, const char *src, int len)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    if (CheckChannelErrors(statePtr, WRITABLE) != 0) {
	return -1;
    }
    if (len < 0) {
	len = (int) std::strlen(src);
    }
    if (len > 0) {
	WillWrite(chanPtr);
    }
    return WriteChars(chanPtr, src, len);
}

QOR_API int
Qor_WriteObj(Qor_Channel chan, Qor_Obj *objPtr)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    if (CheckChannelErrors(statePtr, WRITABLE) != 0) {
	return -1;
    }
    int len;
    const char *src = Qor_GetStringFromObj(objPtr, &len);
    if (len > 0) {
	WillWrite(chanPtr);
    }
    return WriteChars(chanPtr, src, len);
}

QOR_API int
Qor_Flush(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    if (CheckChannelErrors(statePtr, WRITABLE) != 0) {
	return QOR_ERROR;
    }
    // A partly filled buffer is sent because of this mark; without it FlushChannel would leave the
    // bytes where they are.
    if (statePtr->curOutPtr != nullptr && !IsBufferEmpty(statePtr->curOutPtr)) {
	SetFlag(statePtr, BUFFER_READY);
    }
    return FlushChannel(nullptr, chanPtr, 0) != 0 ? QOR_ERROR : QOR_OK;
}

// Counts bytes already translated and encoded, both in the queue and in the buffer being filled.
QOR_API int
Qor_OutputBuffered(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    int n = QueueBytes(statePtr->outQueueHead);
    if (statePtr->curOutPtr != nullptr) {
	n += BytesLeft(statePtr->curOutPtr);
    }
    return n;
}

QOR_API int
Qor_ReadChars(Qor_Channel chan, Qor_Obj *objPtr, int toRead, int appendFlag)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    if (CheckChannelErrors(statePtr, READABLE) != 0) {
	// On an error a caller that does not append finds the value empty and not with its old
	// contents.
	if (!appendFlag) {
	    Qor_SetObjLength(objPtr, 0);
	}
	UpdateInterest(statePtr->topChanPtr);
	return -1;
    }
    return DoReadChars(statePtr->topChanPtr, objPtr, toRead, appendFlag);
}

QOR_API int
Qor_Read(Qor_Channel chan, char *dst, int bytesToRead)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    if (CheckChannelErrors(statePtr, READABLE) != 0) {
	return -1;
    }
    return DoRead(statePtr->topChanPtr, dst, bytesToRead);
}

// Reads from exactly this layer, without translation or decoding. A transform gets its input from
// the layer below this way.
QOR_API int
Qor_ReadRaw(Qor_Channel chan, char *dst, int bytesToRead)
{
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;
    if (CheckChannelErrors(statePtr, READABLE | CHANNEL_RAW_MODE) != 0) {
	return -1;
    }
    int copied = 0;
    // This layer's read-ahead comes first.
    while (chanPtr->inQueueHead != nullptr && copied < bytesToRead) {
	ChannelBuffer *bufPtr = chanPtr->inQueueHead;
	int n = std::min(BytesLeft(bufPtr), bytesToRead - copied);
	std::memcpy(dst + copied, RemovePoint(bufPtr), (size_t) n);
	bufPtr->nextRemoved += n;
	copied += n;
	if (IsBufferEmpty(bufPtr)) {
	    chanPtr->inQueueHead = bufPtr->next;
	    if (chanPtr->inQueueHead == nullptr) {
		chanPtr->inQueueTail = nullptr;
	    }
	    Qor_Free(bufPtr);
	}
    }
    if (copied < bytesToRead) {
	// With some bytes in hand a non-blocking read is content. A blocking one still asks the driver
	// for the rest.
	if (copied > 0 && GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
	    return copied;
	}
	int nread = ChanRead(chanPtr, dst + copied, bytesToRead - copied);
	if (nread < 0) {
	    // The buffered bytes are delivered and the failure is not reported with them.
	    if (copied > 0) {
		ResetFlag(statePtr, CHANNEL_BLOCKED);
		return copied;
	    }
	    return -1;
	}
	copied += nread;
	// Bytes were delivered, so the end of file is left for the next read to find.
	if (copied > 0) {
	    ResetFlag(statePtr, CHANNEL_EOF);
	}
    }
    return copied;
}

// Puts bytes back as raw input, before decoding and translation, into a buffer of their own. They
// go in front of the buffered input, or behind it with atEnd. A channel at a sticky end of file
// reports them as stored but drops them.
QOR_API int
Qor_Ungets(Qor_Channel chan, const char *str, int len, int atEnd)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    int flags = statePtr->flags;
    if (CheckChannelErrors(statePtr, READABLE) != 0) {
	return -1;
    }
    if (GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	return len;
    }
    (void) flags;
    ResetFlag(statePtr, CHANNEL_BLOCKED | CHANNEL_EOF);
    if (len < 0) {
	len = (int) std::strlen(str);
    }
    ChannelBuffer *bufPtr = AllocChannelBuffer(len);
    std::memcpy(InsertPoint(bufPtr), str, (size_t) len);
    bufPtr->nextAdded += len;
    if (statePtr->inQueueHead == nullptr) {
	statePtr->inQueueHead = statePtr->inQueueTail = bufPtr;
    } else if (atEnd) {
	statePtr->inQueueTail->next = bufPtr;
	statePtr->inQueueTail = bufPtr;
    } else {
	bufPtr->next = statePtr->inQueueHead;
	statePtr->inQueueHead = bufPtr;
    }
    UpdateInterest(statePtr->topChanPtr);
    return len;
}

// The driver may have reported the end while data is still buffered here, in the shared queue or
// in the top layer's. The end counts once these are used up; a sticky one counts at once.
QOR_API int
Qor_Eof(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    if (GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	return 1;
    }
    return GotFlag(statePtr, CHANNEL_EOF) && InputQueueEmpty(statePtr)
	    && QueueBytes(statePtr->topChanPtr->inQueueHead) == 0;
}

QOR_API int
Qor_InputBlocked(Qor_Channel chan)
{
    return GotFlag(AsChannel(chan)->state, CHANNEL_BLOCKED) ? 1 : 0;
}

QOR_API int
Qor_InputBuffered(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    return QueueBytes(statePtr->inQueueHead)
	    + QueueBytes(statePtr->topChanPtr->inQueueHead);
}

// Counts just the read-ahead this layer owns, which Qor_StackChannel moves there.
// Qor_InputBuffered counts the shared queue as well.
QOR_API int
Qor_ChannelBuffered(Qor_Channel chan)
{
    return QueueBytes(AsChannel(chan)->inQueueHead);
}

}  // extern "C"


QOR_INTERNAL int
QorFlushEncoder(Qor_Channel chan)
{
    return FlushEncoder(AsChannel(chan)->state->topChanPtr);
}

// For the copy engine, whose own csPtrW would make CheckChannelErrors answer EBUSY. Only a
// vanished or dead channel is refused.
QOR_INTERNAL int
QorDoWrite(Qor_Channel chan, const char *src, int len)
{
    Channel *chanPtr = AsChannel(chan)->state->topChanPtr;
    if (chanPtr == nullptr || CheckForDeadChannel(nullptr, chanPtr->state)) {
	Qor_SetErrno(EINVAL);
	return -1;
    }
    if (len > 0) {
	WillWrite(chanPtr);
    }
    return WriteBytes(chanPtr, src, len);
}

QOR_INTERNAL int
QorDoWriteChars(Qor_Channel chan, const char *src, int len)
{
    Channel *chanPtr = AsChannel(chan)->state->topChanPtr;
    if (chanPtr == nullptr || CheckForDeadChannel(nullptr, chanPtr->state)) {
	Qor_SetErrno(EINVAL);
	return -1;
    }
    if (len > 0) {
	WillWrite(chanPtr);
    }
    return WriteChars(chanPtr, src, len);
}
/*
 * ------------------------------------------------------------------------
 * Line reads.
 * ------------------------------------------------------------------------
 */

namespace {

// One decoding step of DoGetsObj, remembered so that it can be partly undone. A step may decode
// beyond the line end, and the record tells from which bytes and converter state to start again.
struct ChunkRecord {
    ChannelBuffer *bufPtr;
    int pos;			/* where the chunk's bytes start */
    int len;			/* bytes given to the converter */
    int savedState;
    int savedFlags;
    int textStart;		/* offset of its text in the value */
    int srcRead, dstWrote, numChars;
};

/* Searches text[from, len) for the line end; -1 when none yet. */
int
FindLineEnd(int translation, const char *text, int from, int len,
	int *eolLenPtr)
{
    // Returns where the line end starts and sets *eolLenPtr to its length in bytes. For a b CR LF
    // in crlf or auto mode that is 2 with length 2. Length 0 marks a CR at the very end, where the
    // next byte decides; the caller has to settle it.
    const char *p = text + from, *end = text + len;
    switch (translation) {
    case TRANSLATE_LF:
    case TRANSLATE_CR: {
	char c = translation == TRANSLATE_LF ? '\n' : '\r';
	const char *q = static_cast<const char *>(std::memchr(p, c, end - p));
	*eolLenPtr = 1;
	return q ? (int) (q - text) : -1;
    }
    case TRANSLATE_CRLF:
	while (p < end) {
	    const char *q = static_cast<const char *>(
		    std::memchr(p, '\r', end - p));
	    if (q == nullptr) {
		return -1;
	    }
	    if (q + 1 == end) {
		*eolLenPtr = 0;	/* need one more character */
		return (int) (q - text);
	    }
	    if (q[1] == '\n') {
		*eolLenPtr = 2;
		return (int) (q - text);
	    }
	    // A CR without a LF after it is ordinary data in this mode, so the search goes on behind
	    // it.
	    p = q + 1;
	}
	return -1;
    default:
#if defined(__SSE2__)
	// Sixteen bytes at a time to the first CR or LF.
	while (end - p >= 16) {
	    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	    unsigned m = (unsigned) _mm_movemask_epi8(_mm_or_si128(
		    _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
		    _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
	    if (m != 0) {
		p += __builtin_ctz(m);
		break;
	    }
	    p += 16;
	}
#endif
	for (; p < end; p++) {
	    if (*p == '\n') {
		*eolLenPtr = 1;
		return (int) (p - text);
	    }
	    if (*p == '\r') {
		if (p + 1 == end) {
		    *eolLenPtr = 0;
		} else {
		    *eolLenPtr = p[1] == '\n' ? 2 : 1;
		}
		return (int) (p - text);
	    }
	}
	return -1;
    }
}

/*
 * Characters of text that the utf-8 and iso8859-1 converters decoded: it
 * is well formed, so every byte but a continuation byte starts one.
 */
int
CountChars(const char *text, int len)
{
    int i = 0, n = 0;
#if defined(__SSE2__)
    // Counted by sums of bytes: a bit count is a library call on the
    // baseline instruction set.
    const __m128i one = _mm_set1_epi8(1);
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
	// Continuation bytes 0x80 to 0xBF are -128 to -65 as signed bytes, so greater than -65 picks
	// the bytes that start a character. Masked with 1 they are summed over each half of the block.
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
	sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(
		_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)), one), _mm_setzero_si128()));
    }
    n += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
#endif
    for (; i < len; i++) {
	n += ((unsigned char) text[i] & 0xC0) != 0x80;
    }
    return n;
}

/* Bytes buffered beyond the cursor (cb, cpos). */
bool
MoreBuffered(ChannelBuffer *cb, int cpos)
{
    if (cb == nullptr) {
	return false;
    }
    if (cpos < cb->nextAdded) {
	return true;
    }
    for (cb = cb->next; cb != nullptr; cb = cb->next) {
	if (!IsBufferEmpty(cb)) {
	    return true;
	}
    }
    return false;
}

// Appends one line without its line end to objPtr and returns its length in characters, or -1 at
// end of file, on an error, or when no full line is there yet. Decoding runs ahead of the queue
// with a cursor of its own (cb, cpos); buffers are consumed at the end, once the line is known. A
// read that blocks halfway thus leaves the input as it was.
int
DoGetsObj(Channel *chanPtr, Qor_Obj *objPtr)
{
    ChannelState *statePtr = chanPtr->state;
    if (Qor_IsShared(objPtr)) {
	Qor_Panic("%s called with shared object", "Qor_GetsObj");
    }
    Qor_Encoding encoding = statePtr->encoding ? statePtr->encoding
	    : BinaryEncoding();
    (void) Qor_GetString(objPtr);
    const int oldLength = objPtr->length;
    int textLen = oldLength;
    // Set when the CR held back earlier turned out to be data and now begins the line. If the read
    // gives up later, INPUT_NEED_NL has to be set again or the CR would be lost.
    bool prefixCR = false;

    if (GotFlag(statePtr, CHANNEL_STICKY_EOF)) {
	return -1;
    }
    // Settle a CR left pending by an earlier read.
    while (GotFlag(statePtr, INPUT_NEED_NL | INPUT_SAW_CR)) {
	PopHeadIfEmpty(statePtr);
	ChannelBuffer *head = statePtr->inQueueHead;
	if (head != nullptr && !IsBufferEmpty(head)) {
	    bool lf = *RemovePoint(head) == '\n';
	    if (GotFlag(statePtr, INPUT_NEED_NL)) {
		ResetFlag(statePtr, INPUT_NEED_NL);
		// The held-back CR and this LF are a whole line end with nothing before it: an empty line
		// of length 0.
		if (lf) {
		    head->nextRemoved++;
		    PopHeadIfEmpty(statePtr);
		    ResetFlag(statePtr, CHANNEL_BLOCKED);
		    return 0;
		}
		prefixCR = true;
	    } else {
		ResetFlag(statePtr, INPUT_SAW_CR);
		if (lf) {
		    head->nextRemoved++;
		    PopHeadIfEmpty(statePtr);
		}
	    }
	    break;
	}
	if (GotFlag(statePtr, CHANNEL_EOF)) {
	    if (GotFlag(statePtr, INPUT_NEED_NL)) {
		ResetFlag(statePtr, INPUT_NEED_NL);
		prefixCR = true;
	    }
	    ResetFlag(statePtr, INPUT_SAW_CR);
	    break;
	}
	if (GotFlag(statePtr, CHANNEL_BLOCKED)) {
	    if (GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
		return -1;
	    }
	    ResetFlag(statePtr, CHANNEL_BLOCKED);
	}
	int r = GetInput(chanPtr);
	if (r != 0) {
	    return -1;
	}
    }
    if (prefixCR) {
	*MakeRoom(objPtr, textLen, 1) = '\r';
	textLen++;
	SetLengthKeep(objPtr, textLen);
    }

    const int translation = statePtr->inputTranslation;
    ChannelBuffer *cb = statePtr->inQueueHead;
    int cpos = cb ? cb->nextRemoved : 0;
    // Working copies. The converter state in the channel is changed at the end, so that giving up
    // on the way needs no repair.
    int encState = statePtr->inputEncodingState;
    int encFlags = statePtr->inputEncodingFlags;
    // Text before this offset has been searched already. It keeps a long line that arrives in many
    // pieces from being scanned from its start each time.
    int searchFrom = textLen;
    bool forceFull = false;
    ChunkRecord last{};
    bool haveLast = false;
    int lineEnd = -1, eolLen = 0;
    bool hitEofChar = false;
    bool sawCR = false;
    bool lookedAhead = false;
    int result;

    while (true) {
	if (cb == nullptr || cpos >= cb->nextAdded) {
	    if (cb != nullptr && cb->next != nullptr) {
		cb = cb->next;
		cpos = cb->nextRemoved;
		continue;
	    }
	    // No more input: what has been decoded is the last line, though no line end closes it.
	    if (GotFlag(statePtr, CHANNEL_EOF)) {
		break;
	    }
	    if (GotFlag(statePtr, CHANNEL_BLOCKED)) {
		if (GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
		    goto blocked;
		}
		ResetFlag(statePtr, CHANNEL_BLOCKED);
	    }
	    int r = GetInput(chanPtr);
	    if (GotFlag(statePtr, CHANNEL_EOF)) {
		encFlags |= CONV_END;
	    }
	    if (r != 0) {
		if (r == EAGAIN) {
		    goto blocked;
		}
		SetLengthKeep(objPtr, oldLength);
		if (prefixCR) {
		    SetFlag(statePtr, INPUT_NEED_NL);
		}
		return -1;
	    }
	    if (cb == nullptr) {
		cb = statePtr->inQueueHead;
		cpos = cb ? cb->nextRemoved : 0;
	    }
	    continue;
	}

	// Decode the next piece of the buffer after the cursor.
	{
	    const char *src = cb->buf + cpos;
	    int rest = cb->nextAdded - cpos;
	    int srcLen = rest;
	    if (!forceFull) {
		// Decode only up to the first line-end byte (and one more, so
		// a CR LF pair stays together): a line costs its own length.
		const char *nl = static_cast<const char *>(
			std::memchr(src, translation == TRANSLATE_CR ? '\r' : '\n',
			    (size_t) rest));
		int span = nl ? (int) (nl - src) : rest;
		if (translation == TRANSLATE_AUTO || translation == TRANSLATE_CRLF) {
		    const char *cr = static_cast<const char *>(
			    std::memchr(src, '\r', (size_t) span));
		    if (cr != nullptr) {
			span = (int) (cr - src);
			nl = cr;
		    }
		}
		if (nl != nullptr) {
		    // For abc CR LF def the span is 3 and five bytes are decoded, so the pair is seen
		    // together and the next line is left alone.
		    srcLen = std::min(rest, span + 2);
		}
	    }
	    forceFull = false;
	    // Two bytes of text per input byte are enough in common cases. If a converter needs more
	    // it stops early, and the next round continues from the cursor.
	    int room = srcLen * 2 + QOR_UTF_MAX + 1;
	    char *dst = MakeRoom(objPtr, textLen, room + 1);
	    ChunkRecord rec{cb, cpos, srcLen, encState, encFlags, textLen, 0, 0, 0};
	    ExternalToUtf(statePtr, encoding, src, srcLen, encFlags, &encState,
		    dst, room + 1, &rec.srcRead, &rec.dstWrote, &rec.numChars);
	    encFlags &= ~CONV_START;
	    // The converter took nothing, so the piece ends inside a character. Either the limit set
	    // above was too tight, or the character goes on in the next buffer, or more input has to
	    // be fetched.
	    if (rec.srcRead == 0 && rec.dstWrote == 0) {
		if (rest > srcLen) {
		    // The character continues in this buffer: take all of it.
		    forceFull = true;
		    continue;
		}
		ChannelBuffer *next = cb->next;
		if (next == nullptr) {
		    if (GotFlag(statePtr, CHANNEL_EOF)) {
			// The converter would not finish it even at the end.
			cpos = cb->nextAdded;
			continue;
		    }
		    // More bytes are needed to finish this character.
		    if (GotFlag(statePtr, CHANNEL_BLOCKED)
			    && GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
			goto blocked;
		    }
		    ResetFlag(statePtr, CHANNEL_BLOCKED);
		    int r = GetInput(chanPtr);
		    if (GotFlag(statePtr, CHANNEL_EOF)) {
			encFlags |= CONV_END;
		    }
		    if (r != 0) {
			if (r == EAGAIN) {
			    goto blocked;
			}
			SetLengthKeep(objPtr, oldLength);
			return -1;
		    }
		    continue;
		}
		if (rest > next->nextRemoved) {
		    Qor_Panic("Buffer Underflow, BUFFER_PADDING not enough");
		}
		// Joins the cut-off bytes with the next buffer, using its front padding. Here this buffer
		// is also cut off at the cursor, so the moved bytes exist once even if the line is given
		// up and read again later.
		next->nextRemoved -= rest;
		std::memcpy(next->buf + next->nextRemoved, src, (size_t) rest);
		cb->nextAdded = cpos;
		cb = next;
		cpos = next->nextRemoved;
		continue;
	    }
	    cpos += rec.srcRead;
	    textLen += rec.dstWrote;
	    SetLengthKeep(objPtr, textLen);
	    last = rec;
	    haveLast = true;
	}

	{
	    char *text = objPtr->bytes;
	    // Text behind an end-of-file character does not belong to the line, so the search for a
	    // line end stops at limit.
	    int limit = textLen;
	    if (statePtr->inEofChar != 0) {
		const char *e = static_cast<const char *>(std::memchr(
			text + searchFrom, statePtr->inEofChar,
			(size_t) (textLen - searchFrom)));
		if (e != nullptr) {
		    limit = (int) (e - text);
		    hitEofChar = true;
		}
	    }
	    int at = FindLineEnd(translation, text, searchFrom, limit, &eolLen);
	    if (at >= 0 && eolLen == 0) {
		// A CR ends the text read so far.
		if (hitEofChar || (translation == TRANSLATE_CRLF
			&& GotFlag(statePtr, CHANNEL_EOF) && !MoreBuffered(cb, cpos))) {
		    if (translation == TRANSLATE_AUTO) {
			eolLen = 1;
			lineEnd = at;
			break;
		    }
		    at = -1;	/* data, at the end */
		} else if (MoreBuffered(cb, cpos)) {
		    searchFrom = at;
		    continue;
		} else if (translation == TRANSLATE_CRLF) {
		    searchFrom = at;
		    continue;	/* wait for the next character */
		} else {
		    // Auto mode: look ahead without waiting.
		    if (!lookedAhead && !GotFlag(statePtr, CHANNEL_EOF)) {
			lookedAhead = true;
			// The line is complete in auto mode, and a look-ahead should not make the caller wait.
			// A blocking channel is therefore switched to non-blocking for one read and back, if
			// its driver can do that.
			bool canSwitch = !GotFlag(statePtr, CHANNEL_BLOCKED)
				&& Qor_ChannelBlockModeProc(
				    statePtr->topChanPtr->typePtr) != nullptr;
			if (GotFlag(statePtr, CHANNEL_NONBLOCKING)) {
			    (void) GetInput(chanPtr);
			} else if (canSwitch && StackSetBlockMode(chanPtr,
				QOR_MODE_NONBLOCKING) == 0) {
			    (void) GetInput(chanPtr);
			    (void) StackSetBlockMode(chanPtr, QOR_MODE_BLOCKING);
			}
			if (GotFlag(statePtr, CHANNEL_EOF)) {
			    encFlags |= CONV_END;
			}
			ResetFlag(statePtr, CHANNEL_BLOCKED);
			if (MoreBuffered(cb, cpos)) {
			    searchFrom = at;
			    continue;
			}
		    }
		    // No byte follows for now. The line is returned with the CR as its end, and sawCR
		    // makes the next read swallow a LF that belongs to it.
		    eolLen = 1;
		    lineEnd = at;
		    sawCR = true;
		    break;
		}
	    }
	    if (at >= 0) {
		lineEnd = at;
		break;
	    }
	    if (hitEofChar) {
		textLen = limit;
		break;
	    }
	    searchFrom = limit;
	    // A CR at the end may get its LF with the next piece, so the next search begins at the CR
	    // and not behind it. A CR that was in the value before this call is left out of it.
	    if (translation == TRANSLATE_CRLF && limit > 0
		    && text[limit - 1] == '\r' && limit - 1 >= oldLength) {
		searchFrom = limit - 1;
	    }
	}
    }

    // Found a line end, the end-of-file character or end of file: consume.
    {
	int textEnd = lineEnd >= 0 ? lineEnd + eolLen : textLen;
	int consumeTo = cpos;		/* in buffer cb */
	ChannelBuffer *stopBuf = cb;
	if (haveLast && (lineEnd >= 0 || hitEofChar)) {
	    // How much of the last step's text belongs to this line, its line end included. The steps
	    // before it lie wholly within the line.
	    int keep = textEnd - last.textStart;
	    stopBuf = last.bufPtr;
	    // One byte gave one character of one byte, so offsets in the text and in the buffer agree.
	    // With the step starting at buffer position 100 and abc CR LF at its start, keep is 5 and
	    // reading continues at 105.
	    if (last.srcRead == last.numChars && last.numChars == last.dstWrote
		    && !hitEofChar) {
		consumeTo = last.pos + keep;
		if (keep == last.dstWrote) {
		    // The whole chunk; the state after it stands.
		} else {
		    encState = last.savedState;
		}
	    } else {
		// The lengths differ, so the text is decoded again just to learn how many source bytes
		// make up keep bytes. RedecodeExactly works on the channel's own state, which is therefore
		// put back afterwards.
		int saveState = statePtr->inputEncodingState;
		int srcRead, chars;
		(void) MakeRoom(objPtr, last.textStart, keep + QOR_UTF_MAX + 1);
		statePtr->inputEncodingState = last.savedState;
		RedecodeExactly(statePtr, encoding, last.bufPtr->buf + last.pos,
			last.len, last.savedState, last.savedFlags,
			objPtr->bytes + last.textStart, keep, &srcRead, &chars);
		encState = statePtr->inputEncodingState;
		statePtr->inputEncodingState = saveState;
		consumeTo = last.pos + srcRead;
	    }
	    encFlags = last.savedFlags & ~CONV_START;
	    if (GotFlag(statePtr, CHANNEL_EOF) && !hitEofChar) {
		encFlags |= CONV_END;
	    }
	}
	// Release every buffer before stopBuf, then advance within it.
	while (statePtr->inQueueHead != nullptr
		&& statePtr->inQueueHead != stopBuf) {
	    ChannelBuffer *b = statePtr->inQueueHead;
	    statePtr->inQueueHead = b->next;
	    if (statePtr->inQueueHead == nullptr) {
		statePtr->inQueueTail = nullptr;
	    }
	    RecycleBuffer(statePtr, b, 0);
	}
	if (stopBuf != nullptr && statePtr->inQueueHead == stopBuf) {
	    stopBuf->nextRemoved = std::min(consumeTo, stopBuf->nextAdded);
	    PopHeadIfEmpty(statePtr);
	}
	statePtr->inputEncodingState = encState;
	statePtr->inputEncodingFlags = encFlags;
	// The end-of-file character ends the channel when no line end came before it. Otherwise it is
	// still in the buffer, and the next read will meet it.
	if (hitEofChar && (lineEnd < 0 || lineEnd >= textLen)) {
	    SetFlag(statePtr, CHANNEL_EOF | CHANNEL_STICKY_EOF);
	    statePtr->inputEncodingFlags |= CONV_END;
	    ResetFlag(statePtr, INPUT_SAW_CR | INPUT_NEED_NL);
	}
	if (sawCR) {
	    SetFlag(statePtr, INPUT_SAW_CR);
	}
	int lineLen = lineEnd >= 0 ? lineEnd : textLen;
	// No line end and not a single new byte: this is the end of the input. A last line without a
	// line end has some text and is returned normally.
	if (lineEnd < 0 && lineLen == oldLength) {
	    SetLengthKeep(objPtr, oldLength);
	    result = -1;
	} else {
	    SetLengthKeep(objPtr, lineLen);
	    // Other encodings (identity, ones made by extensions) may leave
	    // malformed text, counted by the general rules.
	    result = (statePtr->utf8 || statePtr->encoding == nullptr)
		    ? CountChars(objPtr->bytes + oldLength, lineLen - oldLength)
		    : Qor_NumUtfChars(objPtr->bytes + oldLength,
			lineLen - oldLength);
	    ResetFlag(statePtr, CHANNEL_BLOCKED);
	}
	return result;
    }

  blocked:
    // Nothing is consumed: the partial line stays buffered.
    SetLengthKeep(objPtr, oldLength);
    if (prefixCR) {
	SetFlag(statePtr, INPUT_NEED_NL);
    }
    // With CHANNEL_NEED_MORE_DATA set, UpdateInterest does not start its timer for the partial
    // line. The reader is woken by new input instead of over and over by what is already buffered.
    SetFlag(statePtr, CHANNEL_NEED_MORE_DATA | CHANNEL_BLOCKED);
    return -1;
}

}  // namespace

extern "C" {

QOR_API int
Qor_GetsObj(Qor_Channel chan, Qor_Obj *objPtr)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    if (CheckChannelErrors(statePtr, READABLE) != 0) {
	UpdateInterest(chanPtr);
	return -1;
    }
    // The state stays while this runs (see FreeStateRecord): cheaper per
    // line than Qor_Preserve, which takes a global lock.
    statePtr->getsDepth++;
    int n = DoGetsObj(chanPtr, objPtr);
    if (!GotFlag(statePtr, CHANNEL_CLOSED)) {
	// Reading many lines would otherwise tell the driver the same mask for each one; the flag
	// skips calls that change nothing.
	UpdateInterest(statePtr->topChanPtr, true);
    }
    // The outermost call frees the state if FreeStateRecord had to put that off.
    if (--statePtr->getsDepth == 0 && statePtr->freeAfterGets) {
	FreeStateRecord(statePtr);
    }
    return n;
}

// Appends to lineRead when the line has characters, so an empty line (0) and no line (-1) both
// leave it unchanged and are told apart by the result.
QOR_API int
Qor_Gets(Qor_Channel chan, Qor_DString *lineRead)
{
    Qor_Obj *objPtr = Qor_NewObj();
    Qor_IncrRefCount(objPtr);
    int charsStored = Qor_GetsObj(chan, objPtr);
    if (charsStored > 0) {
	int length;
	const char *string = Qor_GetStringFromObj(objPtr, &length);
	Qor_DStringAppend(lineRead, string, length);
    }
    Qor_DecrRefCount(objPtr);
    return charsStored;
}

}  // extern "C"

/*
 * ------------------------------------------------------------------------
 * Blocking mode, interest and events.
 * ------------------------------------------------------------------------
 */

namespace {

// Goes from the top layer down and stops at the first driver that refuses; the layers above it
// have been switched by then. Drivers without the procedure are taken to need nothing.
int
StackSetBlockMode(Channel *chanPtr, int mode)
{
    for (chanPtr = chanPtr->state->topChanPtr; chanPtr != nullptr;
	    chanPtr = chanPtr->downChan) {
	Qor_DriverBlockModeProc *proc = Qor_ChannelBlockModeProc(chanPtr->typePtr);
	if (proc != nullptr) {
	    int result = proc(chanPtr->instanceData, mode);
	    if (result != 0) {
		Qor_SetErrno(result);
		return result;
	    }
	}
    }
    return 0;
}

int
SetBlockMode(Qor_Interp *interp, Channel *chanPtr, int mode)
{
    ChannelState *statePtr = chanPtr->state;
    int result = StackSetBlockMode(chanPtr, mode);
    if (result != 0) {
	if (interp != nullptr) {
	    // With a driver message, that becomes the result first, and its text is then put behind
	    // the common prefix.
	    if (statePtr->chanMsg != nullptr) {
		SetErrorResult(interp, statePtr, result);
		Qor_Obj *msg = Qor_GetObjResult(interp);
		Qor_IncrRefCount(msg);
		QorErrorf(interp, nullptr, "error setting blocking mode: %s",
			Qor_GetString(msg));
		Qor_DecrRefCount(msg);
	    } else {
		Qor_SetErrno(result);
		QorErrorf(interp, nullptr, "error setting blocking mode: %s",
			Qor_PosixError(interp));
	    }
	}
	Qor_SetErrno(result);
	return QOR_ERROR;
    }
    if (mode == QOR_MODE_BLOCKING) {
	// A blocking channel writes its queue in the foreground, so a background flush is called off
	// and the driver is told to stop watching for it.
	ResetFlag(statePtr, CHANNEL_NONBLOCKING | BG_FLUSH_SCHEDULED);
	UpdateInterest(statePtr->topChanPtr);
    } else {
	SetFlag(statePtr, CHANNEL_NONBLOCKING);
    }
    return QOR_OK;
}

void ChannelTimerProc(ClientData clientData);

void
ChanWatch(Channel *chanPtr, int mask)
{
    if (chanPtr == nullptr || chanPtr->typePtr == nullptr
	    || GotFlag(chanPtr->state, CHANNEL_DEAD)) {
	return;
    }
    Qor_DriverWatchProc *proc = Qor_ChannelWatchProc(chanPtr->typePtr);
    if (proc != nullptr) {
	ChannelState *statePtr = chanPtr->state;
	// Remembers what the driver was told last. UpdateInterest compares against it, and a changed
	// epoch makes the memory invalid.
	statePtr->watchedChan = chanPtr;
	statePtr->watchedEpoch = statePtr->epoch;
	statePtr->watchedMask = mask;
	proc(chanPtr->instanceData, mask);
    }
}

// Works out which events the driver should report and tells it. Handlers' interests are taken
// together, and a background flush adds WRITABLE. It is called after each change in handlers,
// buffers or flush state.
void
UpdateInterest(Channel *chanPtr, bool unlessSame)
{
    ChannelState *statePtr = chanPtr->state;
    chanPtr = statePtr->topChanPtr;
    if (chanPtr == nullptr) {
	return;
    }
    int mask = statePtr->interestMask;
    if (GotFlag(statePtr, BG_FLUSH_SCHEDULED)) {
	mask |= WRITABLE;
    }
    // The system reports new input, not data already read into the queue. So the reader is woken
    // by a timer of delay 0 and readable events are not asked for. When the buffered data is known
    // to be too little, the driver is watched as usual.
    if ((mask & READABLE) && !GotFlag(statePtr, CHANNEL_NEED_MORE_DATA)
	    && !InputQueueEmpty(statePtr)) {
	// Buffered data: a timer wakes the reader, not the notifier.
	mask &= ~(READABLE | EXCEPTION);
	if (statePtr->timer == nullptr) {
	    statePtr->timer = Qor_CreateTimerHandler(0, ChannelTimerProc,
		    statePtr);
	}
    }
    if (unlessSame && statePtr->watchedChan == chanPtr
	    && statePtr->watchedEpoch == statePtr->epoch
	    && statePtr->watchedMask == mask) {
	return;		// the driver watches that already
    }
    ChanWatch(chanPtr, mask);
}

// Stands in for a readable event while buffered input lasts, and returns to watching the driver
// when it is used up.
void
ChannelTimerProc(ClientData clientData)
{
    auto *statePtr = static_cast<ChannelState *>(clientData);
    Qor_Preserve(statePtr);
    // The timer has fired and its token is spent, so it must not be deleted by anyone from here
    // on.
    statePtr->timer = nullptr;
    Channel *chanPtr = statePtr->topChanPtr;
    if (chanPtr != nullptr && !GotFlag(statePtr, CHANNEL_CLOSED | CHANNEL_DEAD)) {
	if ((statePtr->interestMask & READABLE)
		&& !GotFlag(statePtr, CHANNEL_NEED_MORE_DATA)
		&& !InputQueueEmpty(statePtr)) {
	    // The next timer is set before the handlers run. A handler that closes the channel then
	    // finds it in the state and deletes it.
	    statePtr->timer = Qor_CreateTimerHandler(0, ChannelTimerProc,
		    statePtr);
	    Qor_NotifyChannel(AsChanToken(chanPtr), READABLE);
	} else {
	    UpdateInterest(chanPtr);
	}
    }
    Qor_Release(statePtr);
}

// The interest is the union of the handlers' masks and is computed anew, since a removed handler
// may share bits with others.
void
RecomputeInterest(ChannelState *statePtr)
{
    int mask = 0;
    for (ChannelHandler *chPtr = statePtr->chPtr; chPtr; chPtr = chPtr->next) {
	mask |= chPtr->mask;
    }
    statePtr->interestMask = mask;
}

/*
 * ------------------------------------------------------------------------
 * File-event scripts.
 * ------------------------------------------------------------------------
 */

void
EventScriptInvoker(ClientData clientData, int)
{
    auto *esPtr = static_cast<EventScriptRecord *>(clientData);
    Channel *chanPtr = esPtr->chanPtr;
    ChannelState *statePtr = chanPtr->state;
    Qor_Interp *interp = esPtr->interp;
    // The script may delete or replace its own record, so what is needed afterwards is copied
    // first. The script value is held for the same reason.
    int mask = esPtr->mask;

    Qor_Preserve(interp);
    Qor_Preserve(chanPtr);
    Qor_Preserve(statePtr);
    ObjRef script(esPtr->scriptPtr);
    int result = Qor_EvalObjEx(interp, script.get(), QOR_EVAL_GLOBAL);
    if (result != QOR_OK) {
	// A failing script is removed before the error is reported; it would otherwise fail again on
	// each further event.
	if (chanPtr->typePtr != nullptr && !GotFlag(statePtr, CHANNEL_CLOSED)) {
	    DeleteScriptRecord(interp, chanPtr, mask);
	}
	Qor_BackgroundException(interp, result);
    }
    Qor_Release(statePtr);
    Qor_Release(chanPtr);
    Qor_Release(interp);
}

void
FreeScriptRecord(EventScriptRecord *esPtr)
{
    Qor_DecrRefCount(esPtr->scriptPtr);
    Qor_Free(esPtr);
}

// Looks up the one record for this interpreter and mask. It is unlinked first, then its handler is
// removed, and it is freed last because the handler refers to it.
void
DeleteScriptRecord(Qor_Interp *interp, Channel *chanPtr, int mask)
{
    ChannelState *statePtr = chanPtr->state;
    EventScriptRecord **pp = &statePtr->scriptRecordPtr;
    for (EventScriptRecord *esPtr = *pp; esPtr != nullptr; esPtr = *pp) {
	if (esPtr->interp == interp && esPtr->mask == mask) {
	    *pp = esPtr->next;
	    Qor_DeleteChannelHandler(AsChanToken(esPtr->chanPtr),
		    EventScriptInvoker, esPtr);
	    FreeScriptRecord(esPtr);
	    return;
	}
	pp = &esPtr->next;
    }
}

// An interpreter has at most one script for each mask of a channel. A second one replaces the
// first in its record, and the handler stays as it is.
void
CreateScriptRecord(Qor_Interp *interp, Channel *chanPtr, int mask,
	Qor_Obj *scriptPtr)
{
    ChannelState *statePtr = chanPtr->state;
    for (EventScriptRecord *esPtr = statePtr->scriptRecordPtr; esPtr;
	    esPtr = esPtr->next) {
	if (esPtr->interp == interp && esPtr->mask == mask) {
	    // The new reference is taken before the old one is dropped, in case both are the same
	    // value.
	    Qor_IncrRefCount(scriptPtr);
	    Qor_DecrRefCount(esPtr->scriptPtr);
	    esPtr->scriptPtr = scriptPtr;
	    return;
	}
    }
    auto *esPtr = static_cast<EventScriptRecord *>(
	    Qor_Alloc(sizeof(EventScriptRecord)));
    esPtr->chanPtr = chanPtr;
    esPtr->interp = interp;
    esPtr->mask = mask;
    esPtr->scriptPtr = scriptPtr;
    Qor_IncrRefCount(scriptPtr);
    esPtr->next = statePtr->scriptRecordPtr;
    statePtr->scriptRecordPtr = esPtr;
    Qor_CreateChannelHandler(AsChanToken(chanPtr), mask, EventScriptInvoker,
	    esPtr);
}

/* Drops the interpreter's file-event scripts for the channel. */
void
CleanupChannelHandlers(Qor_Interp *interp, Channel *chanPtr)
{
    ChannelState *statePtr = chanPtr->state;
    EventScriptRecord **pp = &statePtr->scriptRecordPtr;
    for (EventScriptRecord *esPtr = *pp; esPtr != nullptr; esPtr = *pp) {
	if (esPtr->interp == interp) {
	    *pp = esPtr->next;
	    Qor_DeleteChannelHandler(AsChanToken(esPtr->chanPtr),
		    EventScriptInvoker, esPtr);
	    FreeScriptRecord(esPtr);
	} else {
	    pp = &esPtr->next;
	}
    }
}

}  // namespace

// With query the script is returned, or the result is left alone when there is none. Otherwise an
// empty script removes the handler and another one installs or replaces it.
QOR_INTERNAL int
QorChannelEventScript(Qor_Interp *interp, Qor_Channel chan, int mask,
	Qor_Obj *scriptPtr, int query)
{
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;
    if (query) {
	for (EventScriptRecord *esPtr = statePtr->scriptRecordPtr; esPtr;
		esPtr = esPtr->next) {
	    if (esPtr->interp == interp && esPtr->mask == mask) {
		Qor_SetObjResult(interp, esPtr->scriptPtr);
		return QOR_OK;
	    }
	}
	return QOR_OK;
    }
    int len;
    (void) Qor_GetStringFromObj(scriptPtr, &len);
    if (len == 0) {
	DeleteScriptRecord(interp, chanPtr, mask);
    } else {
	CreateScriptRecord(interp, chanPtr, mask, scriptPtr);
    }
    return QOR_OK;
}

extern "C" {

// A handler is known by channel, procedure and clientData; calling again with the same three
// changes its mask. New ones go to the front of the list, so one added while handlers run has its
// first turn at the next event.
QOR_API void
Qor_CreateChannelHandler(Qor_Channel chan, int mask, Qor_ChannelProc *proc,
	ClientData clientData)
{
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;
    ChannelHandler *chPtr;
    for (chPtr = statePtr->chPtr; chPtr != nullptr; chPtr = chPtr->next) {
	if (chPtr->chanPtr == chanPtr && chPtr->proc == proc
		&& chPtr->clientData == clientData) {
	    break;
	}
    }
    if (chPtr == nullptr) {
	chPtr = static_cast<ChannelHandler *>(Qor_Alloc(sizeof(ChannelHandler)));
	chPtr->chanPtr = chanPtr;
	chPtr->proc = proc;
	chPtr->clientData = clientData;
	chPtr->next = statePtr->chPtr;
	statePtr->chPtr = chPtr;
    }
    chPtr->mask = mask;
    RecomputeInterest(statePtr);
    UpdateInterest(statePtr->topChanPtr);
}

QOR_API void
Qor_DeleteChannelHandler(Qor_Channel chan, Qor_ChannelProc *proc,
	ClientData clientData)
{
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;
    ThreadSpecificData *tsdPtr = TSD();
    ChannelHandler **pp = &statePtr->chPtr;
    ChannelHandler *chPtr;
    for (chPtr = *pp; chPtr != nullptr; chPtr = *pp) {
	if (chPtr->chanPtr == chanPtr && chPtr->proc == proc
		&& chPtr->clientData == clientData) {
	    break;
	}
	pp = &chPtr->next;
    }
    if (chPtr == nullptr) {
	return;
    }
    // If a running notification was about to call this handler, it is moved on to the following
    // one.
    for (NextChannelHandler *nh = tsdPtr->nestedHandlerPtr; nh != nullptr;
	    nh = nh->nestedHandlerPtr) {
	if (nh->nextHandlerPtr == chPtr) {
	    nh->nextHandlerPtr = chPtr->next;
	}
    }
    *pp = chPtr->next;
    Qor_Free(chPtr);
    RecomputeInterest(statePtr);
    if (statePtr->topChanPtr != nullptr) {
	UpdateInterest(statePtr->topChanPtr);
    }
}

// Entry point for drivers and for the buffer timer. The event climbs from the layer that got it to
// the top of the stack, serves a background flush and then runs the handlers whose mask matches.
QOR_API void
Qor_NotifyChannel(Qor_Channel channel, int mask)
{
    Channel *chanPtr = AsChannel(channel);
    ChannelState *statePtr = chanPtr->state;
    ThreadSpecificData *tsdPtr = TSD();

    // Transforms above may change or swallow the event.
    while (mask != 0 && chanPtr->upChan != nullptr) {
	Channel *upChanPtr = chanPtr->upChan;
	Qor_DriverHandlerProc *proc = Qor_ChannelHandlerProc(upChanPtr->typePtr);
	if (proc != nullptr) {
	    mask = proc(upChanPtr->instanceData, mask);
	}
	chanPtr = upChanPtr;
    }
    if (mask == 0) {
	return;
    }
    Qor_Preserve(chanPtr);
    Qor_Preserve(statePtr);

    // The writable event was asked for by the background flush, so it is used up here and not
    // shown to the handlers. The flush may close the channel; typePtr is then null and the handler
    // list is not touched.
    if (GotFlag(statePtr, BG_FLUSH_SCHEDULED) && (mask & WRITABLE)) {
	mask &= ~WRITABLE;
	(void) FlushChannel(nullptr, chanPtr, 1);
    }

    NextChannelHandler nh;
    nh.nextHandlerPtr = nullptr;
    nh.nestedHandlerPtr = tsdPtr->nestedHandlerPtr;
    tsdPtr->nestedHandlerPtr = &nh;
    ChannelHandler *chPtr = chanPtr->typePtr != nullptr ? statePtr->chPtr
	    : nullptr;
    while (chPtr != nullptr && mask != 0) {
	// Read before the call, because the handler may delete itself. Deletions of the next one
	// correct nh.
	nh.nextHandlerPtr = chPtr->next;
	if (chPtr->mask & mask) {
	    chPtr->proc(chPtr->clientData, chPtr->mask & mask);
	}
	if (chanPtr->typePtr == nullptr) {
	    break;	// closed by the handler
	}
	chPtr = nh.nextHandlerPtr;
    }
    tsdPtr->nestedHandlerPtr = nh.nestedHandlerPtr;

    if (chanPtr->typePtr != nullptr && !GotFlag(statePtr, CHANNEL_CLOSED)) {
	UpdateInterest(chanPtr);
    }
    Qor_Release(statePtr);
    Qor_Release(chanPtr);
}

QOR_API void
Qor_ClearChannelHandlers(Qor_Channel channel)
{
    Channel *chanPtr = AsChannel(channel);
    ChannelState *statePtr = chanPtr->state;
    ThreadSpecificData *tsdPtr = TSD();

    if (statePtr->timer != nullptr) {
	Qor_DeleteTimerHandler(statePtr->timer);
	statePtr->timer = nullptr;
    }
    // Notifications that are running on this channel find no next handler and end. Those of other
    // channels are left alone, hence the comparison of the state.
    for (NextChannelHandler *nh = tsdPtr->nestedHandlerPtr; nh != nullptr;
	    nh = nh->nestedHandlerPtr) {
	if (nh->nextHandlerPtr != nullptr
		&& nh->nextHandlerPtr->chanPtr->state == statePtr) {
	    nh->nextHandlerPtr = nullptr;
	}
    }
    ChannelHandler *chPtr = statePtr->chPtr;
    statePtr->chPtr = nullptr;
    while (chPtr != nullptr) {
	ChannelHandler *next = chPtr->next;
	Qor_Free(chPtr);
	chPtr = next;
    }
    statePtr->interestMask = 0;

    // A copy in either direction ends with the handlers, as it would otherwise go on using the
    // channel.
    QorStopCopy(statePtr->csPtrR);
    QorStopCopy(statePtr->csPtrW);

    EventScriptRecord *esPtr = statePtr->scriptRecordPtr;
    statePtr->scriptRecordPtr = nullptr;
    while (esPtr != nullptr) {
	EventScriptRecord *next = esPtr->next;
	FreeScriptRecord(esPtr);
	esPtr = next;
    }
    if (statePtr->topChanPtr != nullptr) {
	UpdateInterest(statePtr->topChanPtr);
    }
}

}  // extern "C"


QOR_INTERNAL int
QorSetBlockMode(Qor_Interp *interp, Qor_Channel chan, int mode)
{
    return SetBlockMode(interp, AsChannel(chan)->state->topChanPtr, mode);
}

QOR_INTERNAL void
QorUpdateInterest(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    if (statePtr->topChanPtr != nullptr) {
	UpdateInterest(statePtr->topChanPtr);
    }
}
/*
 * ------------------------------------------------------------------------
 * Positioning.
 * ------------------------------------------------------------------------
 */

extern "C" {

// Moves the position as the caller sees it, drops read-ahead and sends out waiting output first.
// Returns the new position, or -1 with errno set.
QOR_API Qor_WideInt
Qor_Seek(Qor_Channel chan, Qor_WideInt offset, int mode)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;

    if (CheckChannelErrors(statePtr, READABLE | WRITABLE) != 0) {
	return -1;
    }
    if (CheckForDeadChannel(nullptr, statePtr)) {
	return -1;
    }
    if (!IsSeekable(chanPtr)) {
	Qor_SetErrno(EINVAL);
	return -1;
    }
    int inputBuffered = Qor_InputBuffered(chan);
    int outputBuffered = Qor_OutputBuffered(chan);
    // With both read-ahead and unsent output there is no single position to count from.
    if (inputBuffered != 0 && outputBuffered != 0) {
	Qor_SetErrno(EFAULT);
	return -1;
    }
    // The driver is ahead of the reader. With 3996 bytes read ahead, moving by 10 from the
    // reader's place means moving the driver by -3986. Offsets from the start or the end need no
    // correction.
    if (mode == SEEK_CUR) {
	offset -= inputBuffered;
    }
    DiscardInputQueued(statePtr, 0);
    DiscardQueue(&chanPtr->inQueueHead, &chanPtr->inQueueTail);
    ResetFlag(statePtr, CHANNEL_EOF | CHANNEL_STICKY_EOF | CHANNEL_BLOCKED
	    | INPUT_SAW_CR | INPUT_NEED_NL | CHANNEL_NEED_MORE_DATA);
    statePtr->inputEncodingFlags &= ~CONV_END;

    // The output has to be out before the position changes, which a non-blocking flush does not
    // promise. So the channel blocks for this call and is switched back afterwards, also when the
    // flush failed.
    bool wasAsync = GotFlag(statePtr, CHANNEL_NONBLOCKING);
    if (wasAsync) {
	if (StackSetBlockMode(chanPtr, QOR_MODE_BLOCKING) != 0) {
	    return -1;
	}
	ResetFlag(statePtr, CHANNEL_NONBLOCKING | BG_FLUSH_SCHEDULED);
    }
    Qor_WideInt curPos = -1;
    if (statePtr->curOutPtr != nullptr && !IsBufferEmpty(statePtr->curOutPtr)) {
	SetFlag(statePtr, BUFFER_READY);
    }
    if (FlushChannel(nullptr, chanPtr, 0) == 0) {
	int result;
	curPos = ChanSeek(chanPtr, offset, mode, &result);
	if (curPos == -1) {
	    Qor_SetErrno(result);
	}
    }
    if (wasAsync) {
	SetFlag(statePtr, CHANNEL_NONBLOCKING);
	if (StackSetBlockMode(chanPtr, QOR_MODE_NONBLOCKING) != 0) {
	    return -1;
	}
    }
    return curPos;
}

QOR_API Qor_WideInt
Qor_Tell(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;

    if (CheckChannelErrors(statePtr, READABLE | WRITABLE) != 0) {
	return -1;
    }
    if (CheckForDeadChannel(nullptr, statePtr)) {
	return -1;
    }
    if (!IsSeekable(chanPtr)) {
	Qor_SetErrno(EINVAL);
	return -1;
    }
    int inputBuffered = Qor_InputBuffered(chan);
    int outputBuffered = Qor_OutputBuffered(chan);
    if (inputBuffered != 0 && outputBuffered != 0) {
	Qor_SetErrno(EFAULT);
	return -1;
    }
    int result;
    Qor_WideInt curPos = ChanSeek(chanPtr, 0, SEEK_CUR, &result);
    if (curPos == -1) {
	Qor_SetErrno(result);
	return -1;
    }
    // Corrects the driver's position by what is buffered. At 4096 with 3996 bytes unread the
    // caller is at 100; at 200 with 50 bytes waiting to be written the caller is at 250.
    if (inputBuffered != 0) {
	return curPos - inputBuffered;
    }
    return curPos + outputBuffered;
}

// A position that does not fit an int is returned as -1, although the channel has been moved
// there.
QOR_API int
Qor_SeekOld(Qor_Channel chan, int offset, int mode)
{
    Qor_WideInt r = Qor_Seek(chan, offset, mode);
    return r > INT32_MAX ? -1 : (int) r;
}

QOR_API int
Qor_TellOld(Qor_Channel chan)
{
    Qor_WideInt r = Qor_Tell(chan);
    return r > INT32_MAX ? -1 : (int) r;
}

QOR_API int
Qor_TruncateChannel(Qor_Channel chan, Qor_WideInt length)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    Qor_DriverTruncateProc *proc = Qor_ChannelTruncateProc(chanPtr->typePtr);
    if (proc == nullptr || !GotFlag(statePtr, WRITABLE)) {
	Qor_SetErrno(EINVAL);
	return QOR_ERROR;
    }
    if (CheckChannelErrors(statePtr, WRITABLE) != 0) {
	return QOR_ERROR;
    }
    // Read-ahead is dropped and waiting output written before the cut, so that the new length
    // applies to the file as the caller left it.
    WillWrite(chanPtr);
    if (statePtr->curOutPtr != nullptr && !IsBufferEmpty(statePtr->curOutPtr)) {
	SetFlag(statePtr, BUFFER_READY);
    }
    if (FlushChannel(nullptr, chanPtr, 0) != 0) {
	return QOR_ERROR;
    }
    int result = proc(chanPtr->instanceData, length);
    if (result != 0) {
	Qor_SetErrno(result);
	return QOR_ERROR;
    }
    return QOR_OK;
}

}  // extern "C"

/*
 * ------------------------------------------------------------------------
 * Closing.
 * ------------------------------------------------------------------------
 */

namespace {

// Closes one layer through whichever procedure its driver offers; flags of 0 ask the two-sided one
// to close both directions. A layer already closed gives 0.
int
DriverClose(Channel *chanPtr, Qor_Interp *interp)
{
    if (GotFlag(chanPtr->state, CHANNEL_DEAD) || chanPtr->typePtr == nullptr) {
	return 0;
    }
    if (chanPtr->typePtr->closeProc != QOR_CLOSE2PROC
	    && chanPtr->typePtr->closeProc != nullptr) {
	return chanPtr->typePtr->closeProc(chanPtr->instanceData, interp);
    }
    Qor_DriverClose2Proc *close2 = Qor_ChannelClose2Proc(chanPtr->typePtr);
    return close2 ? close2(chanPtr->instanceData, interp, 0) : 0;
}

void
FreeChannelRecord(void *ptr)
{
    Qor_Free(ptr);
}

void
FreeStateRecord(void *ptr)
{
    auto *statePtr = static_cast<ChannelState *>(ptr);
    if (statePtr->getsDepth > 0) {
	// Qor_GetsObj frees it on its way out.
	statePtr->freeAfterGets = true;
	return;
    }
    Qor_Free(statePtr->channelName);
    Qor_Free(statePtr);
}

/*
 * The final step of closing one layer. Takes over errorCode; returns the
 * POSIX error of the close (0: none).
 */
int
CloseChannel(Qor_Interp *interp, Channel *chanPtr, int errorCode)
{
    if (chanPtr == nullptr) {
	return 0;
    }
    ChannelState *statePtr = chanPtr->state;

    // The shared queue is emptied here although lower layers may remain: it holds input produced
    // by the layer that goes.
    DiscardInputQueued(statePtr, 1);
    DiscardQueue(&chanPtr->inQueueHead, &chanPtr->inQueueTail);
    // Callers must have delivered or discarded the output first.
    if (statePtr->outQueueHead != nullptr) {
	Qor_Panic("QorFlush, closed channel: queued output left");
    }
    if (statePtr->curOutPtr != nullptr) {
	Qor_Free(statePtr->curOutPtr);
	statePtr->curOutPtr = nullptr;
    }
    // The end mark is the last thing written, after the output was flushed and before the driver
    // closes.
    if (statePtr->outEofChar != 0 && GotFlag(statePtr, WRITABLE)
	    && !GotFlag(statePtr, CHANNEL_DEAD)) {
	int dummy;
	char c = (char) statePtr->outEofChar;
	(void) chanPtr->typePtr->outputProc(chanPtr->instanceData, &c, 1, &dummy);
    }
    // The channel's message outlives it in the interpreter, where Qor_Close picks it up.
    if (statePtr->chanMsg != nullptr) {
	if (interp != nullptr) {
	    Qor_SetChannelErrorInterp(interp, statePtr->chanMsg);
	}
	Qor_DecrRefCount(statePtr->chanMsg);
	statePtr->chanMsg = nullptr;
    }

    CutState(statePtr);
    ChanThreadAction(chanPtr, QOR_CHANNEL_THREAD_REMOVE);
    int result = DriverClose(chanPtr, interp);

    // Encoding and stage belong to the state that the layers share, so they go with the bottom
    // one.
    if (chanPtr == statePtr->bottomChanPtr) {
	if (statePtr->encoding != nullptr) {
	    Qor_FreeEncoding(statePtr->encoding);
	    statePtr->encoding = nullptr;
	}
	if (statePtr->outputStage != nullptr) {
	    Qor_Free(statePtr->outputStage);
	    statePtr->outputStage = nullptr;
	}
    }
    // An error saved by a background flush comes before the result of closing the driver, as it
    // tells of lost output.
    if (statePtr->unreportedError != 0) {
	errorCode = statePtr->unreportedError;
	statePtr->unreportedError = 0;
	if (statePtr->unreportedMsg != nullptr) {
	    if (interp != nullptr) {
		Qor_SetChannelErrorInterp(interp, statePtr->unreportedMsg);
	    }
	    Qor_DecrRefCount(statePtr->unreportedMsg);
	    statePtr->unreportedMsg = nullptr;
	}
    }
    if (errorCode == 0) {
	errorCode = result;
    }
    if (errorCode != 0) {
	Qor_SetErrno(errorCode);
    }
    if (statePtr->timer != nullptr) {
	Qor_DeleteTimerHandler(statePtr->timer);
	statePtr->timer = nullptr;
    }

    Channel *downChanPtr = chanPtr->downChan;
    // A null typePtr marks the layer as closed. Qor_NotifyChannel, ChanWatch and DriverClose look
    // at it, because the record itself may live on while somebody holds it.
    chanPtr->typePtr = nullptr;
    chanPtr->instanceData = nullptr;
    // CutState took the whole stack off the thread's list, so it is put back for the layers that
    // remain. Qor_Close then starts over from the one below, which ends up here again until the
    // bottom is reached.
    if (downChanPtr != nullptr) {
	// The layer below takes over and is closed in turn.
	SpliceState(statePtr);
	statePtr->topChanPtr = downChanPtr;
	downChanPtr->upChan = nullptr;
	Qor_EventuallyFree(chanPtr, FreeChannelRecord);
	int code = Qor_Close(interp, AsChanToken(downChanPtr));
	if (code != QOR_OK && errorCode == 0) {
	    errorCode = Qor_GetErrno() ? Qor_GetErrno() : EINVAL;
	}
	return errorCode;
    }
    SetFlag(statePtr, CHANNEL_DEAD | CHANNEL_CLOSED);
    statePtr->topChanPtr = nullptr;
    Qor_EventuallyFree(chanPtr, FreeChannelRecord);
    Qor_EventuallyFree(statePtr, FreeStateRecord);
    return errorCode;
}

/* The write side (or read side) of a channel open both ways. */
int
CloseChannelPart(Qor_Interp *interp, Channel *chanPtr, int errorCode,
	int flags)
{
    ChannelState *statePtr = chanPtr->state;
    Qor_DriverClose2Proc *close2 = Qor_ChannelClose2Proc(chanPtr->typePtr);
    int result = 0;

    if (flags & READABLE) {
	DiscardInputQueued(statePtr, 1);
	DiscardQueue(&chanPtr->inQueueHead, &chanPtr->inQueueTail);
	result = close2 ? close2(chanPtr->instanceData, interp, READABLE) : 0;
	ResetFlag(statePtr, READABLE);
    } else if (flags & WRITABLE) {
	// As in CloseChannel, the output must be gone; FlushChannel calls this when it is.
	if (statePtr->outQueueHead != nullptr) {
	    Qor_Panic("ClosechanHalf, closed write-side of channel: "
		    "queued output left");
	}
	if (statePtr->outEofChar != 0) {
	    int dummy;
	    char c = (char) statePtr->outEofChar;
	    (void) chanPtr->typePtr->outputProc(chanPtr->instanceData, &c, 1,
		    &dummy);
	}
	result = close2 ? close2(chanPtr->instanceData, interp, WRITABLE) : 0;
	// Without the mode bit CheckChannelErrors refuses later writes, while the other direction goes
	// on working.
	ResetFlag(statePtr, WRITABLE | CHANNEL_CLOSEDWRITE);
	if (statePtr->curOutPtr != nullptr) {
	    Qor_Free(statePtr->curOutPtr);
	    statePtr->curOutPtr = nullptr;
	}
    }
    if (statePtr->chanMsg != nullptr && interp != nullptr) {
	Qor_SetChannelErrorInterp(interp, statePtr->chanMsg);
	Qor_DecrRefCount(statePtr->chanMsg);
	statePtr->chanMsg = nullptr;
    }
    if (errorCode == 0) {
	errorCode = result;
    }
    if (errorCode != 0) {
	Qor_SetErrno(errorCode);
    }
    UpdateInterest(statePtr->topChanPtr);
    return errorCode;
}

// A standard slot holds a reference of its own to its channel. When that is the last one left it
// is given up and the slot emptied, so the channel can close. With 2 or more references others
// still use it, and nothing changes.
void
CheckForStdChannelsBeingClosed(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    ThreadSpecificData *tsdPtr = TSD();
    Qor_Channel *slots[3] = {&tsdPtr->stdinChannel, &tsdPtr->stdoutChannel,
	    &tsdPtr->stderrChannel};
    int inits[3] = {tsdPtr->stdinInitialized, tsdPtr->stdoutInitialized,
	    tsdPtr->stderrInitialized};
    for (int i = 0; i < 3; i++) {
	if (inits[i] && *slots[i] != nullptr
		&& AsChannel(*slots[i])->state == statePtr) {
	    if (statePtr->refCount < 2) {
		statePtr->refCount = 0;
		*slots[i] = nullptr;
	    }
	    return;
	}
    }
}

}  // namespace

extern "C" {

// Closes from the top layer down. Handlers and close callbacks come first, then the output is
// flushed, and FlushChannel finishes the job at once or in the background. The caller must have
// given up the references, as a count above 0 causes a panic.
QOR_API int
Qor_Close(Qor_Interp *interp, Qor_Channel chan)
{
    if (chan == nullptr) {
	return QOR_OK;
    }
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;

    CheckForStdChannelsBeingClosed(chan);
    if (statePtr->refCount > 0) {
	Qor_Panic("called Qor_Close on channel with refCount > 0");
    }
    // Set while encoder, handlers and callbacks are dealt with below. A callback that closes the
    // same channel is stopped here.
    if (GotFlag(statePtr, CHANNEL_INCLOSE)) {
	return QorErrorf(interp, nullptr, "illegal recursive call to close "
		"through close-handler of channel");
    }
    SetFlag(statePtr, CHANNEL_INCLOSE);
    Qor_Preserve(statePtr);

    int stickyError = FlushEncoder(chanPtr);

    Qor_ClearChannelHandlers(chan);
    while (statePtr->closeCbPtr != nullptr) {
	// Taken off the list before it runs, so the loop always continues from the current head,
	// whatever the callback does to the list.
	CloseCallback *cbPtr = statePtr->closeCbPtr;
	statePtr->closeCbPtr = cbPtr->next;
	cbPtr->proc(cbPtr->clientData);
	Qor_Free(cbPtr);
    }
    ResetFlag(statePtr, CHANNEL_INCLOSE);
    if (statePtr->curOutPtr != nullptr && !IsBufferEmpty(statePtr->curOutPtr)) {
	SetFlag(statePtr, BUFFER_READY);
    }

    int result = 0;
    Qor_DriverClose2Proc *close2 = Qor_ChannelClose2Proc(chanPtr->typePtr);
    // For a driver with two-sided closing the read side is shut now, while the write side has to
    // stay until the output is out. EINVAL and ENOTCONN are ignored here.
    if (chanPtr->typePtr->closeProc == QOR_CLOSE2PROC && close2 != nullptr
	    && GotFlag(statePtr, READABLE) && !GotFlag(statePtr, CHANNEL_DEAD)) {
	result = close2(chanPtr->instanceData, interp, READABLE);
	if (result == EINVAL || result == ENOTCONN) {
	    result = 0;
	}
    }
    // With this flag set, FlushChannel goes on to CloseChannel as soon as no output is left.
    SetFlag(statePtr, CHANNEL_CLOSED);
    int flushcode = FlushChannel(interp, chanPtr, 0);
    Qor_Release(statePtr);

    if (stickyError != 0) {
	Qor_SetErrno(stickyError);
	// A result left by others is kept; the error text is filled in where there is none.
	if (interp != nullptr && *Qor_GetStringResult(interp) == '\0') {
	    Qor_SetObjResult(interp, Qor_NewStringObj(Qor_PosixError(interp), -1));
	}
	return QOR_ERROR;
    }
    if (flushcode != 0 || result != 0) {
	int err = flushcode ? flushcode : result;
	Qor_SetErrno(err);
	if (interp != nullptr) {
	    Qor_Obj *msg = nullptr;
	    Qor_GetChannelErrorInterp(interp, &msg);
	    if (msg != nullptr) {
		QorApplyChannelMessage(interp, msg);
		Qor_DecrRefCount(msg);
	    } else if (*Qor_GetStringResult(interp) == '\0') {
		Qor_SetObjResult(interp,
			Qor_NewStringObj(Qor_PosixError(interp), -1));
	    }
	}
	return QOR_ERROR;
    }
    return QOR_OK;
}

QOR_API int
Qor_CloseEx(Qor_Interp *interp, Qor_Channel chan, int flags)
{
    if (chan == nullptr) {
	return QOR_OK;
    }
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;
    // Without a direction this is the ordinary close of both.
    if ((flags & (READABLE | WRITABLE)) == 0) {
	return Qor_Close(interp, chan);
    }
    if (Qor_ChannelClose2Proc(chanPtr->typePtr) == nullptr) {
	return QorErrorf(interp, nullptr, "half-close of channels not "
		"supported by %ss", chanPtr->typePtr->typeName);
    }
    // One state serves the whole stack, so a half-close is accepted for its top layer alone. Lower
    // layers are refused.
    if (chanPtr != statePtr->topChanPtr) {
	return QorErrorf(interp, nullptr,
		"half-close not applicable to stack of transformations");
    }
    if ((statePtr->flags & (READABLE | WRITABLE) & flags) == 0) {
	return QorErrorf(interp, nullptr, "Half-close of %s-side not possible, "
		"side not opened or already closed",
		(flags & READABLE) ? "read" : "write");
    }
    if (GotFlag(statePtr, CHANNEL_INCLOSE)) {
	return QorErrorf(interp, nullptr, "illegal recursive call to close "
		"through close-handler of channel");
    }
    if (flags & READABLE) {
	// Handlers of the read side are of no use any more.
	int r = CloseChannelPart(interp, chanPtr, 0, READABLE);
	if (r != 0) {
	    SetErrorResult(interp, statePtr, r);
	    return QOR_ERROR;
	}
	return QOR_OK;
    }
    int sticky = FlushEncoder(chanPtr);
    if (statePtr->curOutPtr != nullptr && !IsBufferEmpty(statePtr->curOutPtr)) {
	SetFlag(statePtr, BUFFER_READY);
    }
    // FlushChannel sees this flag and closes the write side when the output is out, either in the
    // call below or later from a background flush.
    SetFlag(statePtr, CHANNEL_CLOSEDWRITE);
    Qor_Preserve(statePtr);
    int code = FlushChannel(interp, chanPtr, 0);
    Qor_Release(statePtr);
    if (sticky != 0 || code != 0) {
	int err = sticky ? sticky : code;
	Qor_SetErrno(err);
	if (interp != nullptr) {
	    Qor_Obj *msg = nullptr;
	    Qor_GetChannelErrorInterp(interp, &msg);
	    if (msg != nullptr) {
		QorApplyChannelMessage(interp, msg);
		Qor_DecrRefCount(msg);
	    } else {
		Qor_SetObjResult(interp,
			Qor_NewStringObj(Qor_PosixError(interp), -1));
	    }
	}
	return QOR_ERROR;
    }
    return QOR_OK;
}

// New callbacks go to the front, so Qor_Close runs the latest one first.
QOR_API void
Qor_CreateCloseHandler(Qor_Channel chan, Qor_CloseProc *proc,
	ClientData clientData)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    auto *cbPtr = static_cast<CloseCallback *>(Qor_Alloc(sizeof(CloseCallback)));
    cbPtr->proc = proc;
    cbPtr->clientData = clientData;
    cbPtr->next = statePtr->closeCbPtr;
    statePtr->closeCbPtr = cbPtr;
}

QOR_API void
Qor_DeleteCloseHandler(Qor_Channel chan, Qor_CloseProc *proc,
	ClientData clientData)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    for (CloseCallback **pp = &statePtr->closeCbPtr; *pp; pp = &(*pp)->next) {
	CloseCallback *cbPtr = *pp;
	if (cbPtr->proc == proc && cbPtr->clientData == clientData) {
	    *pp = cbPtr->next;
	    Qor_Free(cbPtr);
	    return;
	}
    }
}

}  // extern "C"

/*
 * ------------------------------------------------------------------------
 * Creation, standard channels and registration in interpreters.
 * ------------------------------------------------------------------------
 */

namespace {

void DeleteChannelTable(ClientData clientData, Qor_Interp *interp);

// Returns the interpreter's table from channel name to bottom layer and makes it on first use.
Qor_HashTable *
GetChannelTable(Qor_Interp *interp)
{
    auto *hTblPtr = static_cast<Qor_HashTable *>(
	    Qor_GetAssocData(interp, "qorIO", nullptr));
    if (hTblPtr == nullptr) {
	hTblPtr = static_cast<Qor_HashTable *>(Qor_Alloc(sizeof(Qor_HashTable)));
	Qor_InitHashTable(hTblPtr, QOR_STRING_KEYS);
	// The table is attached before the loop, because Qor_RegisterChannel calls this function again
	// and has to find it.
	Qor_SetAssocData(interp, "qorIO", DeleteChannelTable, hTblPtr);
	// Every interpreter starts with the thread's standard channels.
	for (int kind : {QOR_STDIN, QOR_STDOUT, QOR_STDERR}) {
	    Qor_Channel chan = Qor_GetStdChannel(kind);
	    if (chan != nullptr) {
		Qor_RegisterChannel(interp, chan);
	    }
	}
    }
    return hTblPtr;
}

// Runs when the interpreter goes away. The search begins anew after each entry, since the entry is
// deleted and closing a channel may run code that changes the table.
void
DeleteChannelTable(ClientData clientData, Qor_Interp *interp)
{
    auto *hTblPtr = static_cast<Qor_HashTable *>(clientData);
    Qor_HashSearch hSearch;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(hTblPtr, &hSearch);
	    hPtr != nullptr; hPtr = Qor_FirstHashEntry(hTblPtr, &hSearch)) {
	auto *chanPtr = static_cast<Channel *>(Qor_GetHashValue(hPtr));
	ChannelState *statePtr = chanPtr->state;
	CleanupChannelHandlers(interp, chanPtr);
	Qor_DeleteHashEntry(hPtr);
	// Values that cached this channel for an interpreter check this flag and look the name up
	// again.
	SetFlag(statePtr, CHANNEL_TAINTED);
	statePtr->refCount--;
	if (statePtr->refCount <= 0 && !GotFlag(statePtr, BG_FLUSH_SCHEDULED)) {
	    (void) Qor_Close(interp, AsChanToken(chanPtr));
	}
    }
    Qor_DeleteHashTable(hTblPtr);
    Qor_Free(hTblPtr);
}

// Removes the interpreter's registration and one reference, without closing. With a null interp
// just the reference is dropped.
int
DetachChannel(Qor_Interp *interp, Qor_Channel chan)
{
    Channel *chanPtr = AsChannel(chan)->state->bottomChanPtr;
    ChannelState *statePtr = chanPtr->state;
    if (interp != nullptr) {
	auto *hTblPtr = static_cast<Qor_HashTable *>(
		Qor_GetAssocData(interp, "qorIO", nullptr));
	if (hTblPtr == nullptr) {
	    return QOR_ERROR;
	}
	Qor_HashEntry *hPtr = Qor_FindHashEntry(hTblPtr, statePtr->channelName);
	// The name may by now belong to another channel, which must not be removed in its place.
	if (hPtr == nullptr || Qor_GetHashValue(hPtr) != chanPtr) {
	    return QOR_ERROR;
	}
	Qor_DeleteHashEntry(hPtr);
	SetFlag(statePtr, CHANNEL_TAINTED);
	CleanupChannelHandlers(interp, chanPtr);
    }
    statePtr->refCount--;
    return QOR_OK;
}

}  // namespace

extern "C" {

QOR_API Qor_Channel
Qor_CreateChannel(const Qor_ChannelType *typePtr, const char *chanName,
	ClientData instanceData, int mask)
{
    ThreadSpecificData *tsdPtr = TSD();
    auto *chanPtr = static_cast<Channel *>(Qor_Alloc(sizeof(Channel)));
    auto *statePtr = static_cast<ChannelState *>(Qor_Alloc(sizeof(ChannelState)));
    std::memset(chanPtr, 0, sizeof(Channel));
    std::memset(statePtr, 0, sizeof(ChannelState));

    const char *name = chanName ? chanName : "";
    size_t len = std::strlen(name);
    // At least 7 bytes, the length of stdout or stderr with its null, because the name may be
    // overwritten with a standard one later.
    statePtr->channelName = static_cast<char *>(
	    Qor_Alloc((unsigned) std::max<size_t>(len + 1, 7)));
    std::memcpy(statePtr->channelName, name, len + 1);

    statePtr->flags = mask & (READABLE | WRITABLE);
    Qor_Encoding encoding = Qor_GetEncoding(nullptr, nullptr);
    // Binary is represented by a null encoding throughout, so the named one is given back.
    if (encoding != nullptr
	    && std::strcmp(Qor_GetEncodingName(encoding), "binary") == 0) {
	Qor_FreeEncoding(encoding);
	encoding = nullptr;
    }
    statePtr->encoding = encoding;
    // Remembered as a flag because the fast paths ask for it on every read and write.
    statePtr->utf8 = encoding != nullptr
	    && std::strcmp(Qor_GetEncodingName(encoding), "utf-8") == 0;
    statePtr->inputEncodingFlags = CONV_START;
    statePtr->outputEncodingFlags = CONV_START;
    statePtr->inputTranslation = TRANSLATE_AUTO;
    statePtr->outputTranslation = TRANSLATE_LF;
    statePtr->bufSize = CHANNELBUFFER_DEFAULT_SIZE;
    if (encoding != nullptr && (mask & WRITABLE)) {
	statePtr->outputStage = static_cast<char *>(
		Qor_Alloc((unsigned) StageSize(statePtr) + 2));
    }
    statePtr->topChanPtr = chanPtr;
    statePtr->bottomChanPtr = chanPtr;

    chanPtr->state = statePtr;
    chanPtr->instanceData = instanceData;
    chanPtr->typePtr = typePtr;

    SpliceState(statePtr);
    ChanThreadAction(chanPtr, QOR_CHANNEL_THREAD_INSERT);

    // A closed standard channel is replaced by the next one created.
    Qor_Channel chan = AsChanToken(chanPtr);
    // If stdin was closed, the next channel created becomes stdin, with its name; stdout and
    // stderr follow in that order. Registering it with a null interpreter adds the reference the
    // slot holds. While default channels are being made this is off.
    if (!tsdPtr->inStdInit) {
	if (tsdPtr->stdinInitialized == 1 && tsdPtr->stdinChannel == nullptr) {
	    std::strcpy(statePtr->channelName, "stdin");
	    Qor_SetStdChannel(chan, QOR_STDIN);
	    Qor_RegisterChannel(nullptr, chan);
	} else if (tsdPtr->stdoutInitialized == 1
		&& tsdPtr->stdoutChannel == nullptr) {
	    std::strcpy(statePtr->channelName, "stdout");
	    Qor_SetStdChannel(chan, QOR_STDOUT);
	    Qor_RegisterChannel(nullptr, chan);
	} else if (tsdPtr->stderrInitialized == 1
		&& tsdPtr->stderrChannel == nullptr) {
	    std::strcpy(statePtr->channelName, "stderr");
	    Qor_SetStdChannel(chan, QOR_STDERR);
	    Qor_RegisterChannel(nullptr, chan);
	}
    }
    return chan;
}

QOR_API Qor_Channel
Qor_GetStdChannel(int type)
{
    ThreadSpecificData *tsdPtr = TSD();
    Qor_Channel *slot;
    int *initPtr;
    const char *stdName;
    switch (type) {
    case QOR_STDIN:
	slot = &tsdPtr->stdinChannel;
	initPtr = &tsdPtr->stdinInitialized;
	stdName = "stdin";
	break;
    case QOR_STDOUT:
	slot = &tsdPtr->stdoutChannel;
	initPtr = &tsdPtr->stdoutInitialized;
	stdName = "stdout";
	break;
    case QOR_STDERR:
	slot = &tsdPtr->stderrChannel;
	initPtr = &tsdPtr->stderrInitialized;
	stdName = "stderr";
	break;
    default:
	return nullptr;
    }
    // The value -1 keeps a nested call for the same type from starting over, and since it is not
    // 1, Qor_CreateChannel does not treat the empty slot as a vacancy.
    if (*initPtr == 0) {
	*initPtr = -1;
	tsdPtr->inStdInit++;
	Qor_Channel chan = QorpGetDefaultStdChannel != nullptr
		? QorpGetDefaultStdChannel(type) : nullptr;
	tsdPtr->inStdInit--;
	*initPtr = 1;
	if (chan != nullptr) {
	    // Standard channels carry their standard names (storage >= 7).
	    std::strcpy(AsChannel(chan)->state->channelName, stdName);
	    *slot = chan;
	    Qor_RegisterChannel(nullptr, chan);
	}
    }
    return *slot;
}

// Just fills the slot. The reference the slot stands for is added by the callers here through
// Qor_RegisterChannel.
QOR_API void
Qor_SetStdChannel(Qor_Channel chan, int type)
{
    ThreadSpecificData *tsdPtr = TSD();
    switch (type) {
    case QOR_STDIN:
	tsdPtr->stdinInitialized = 1;
	tsdPtr->stdinChannel = chan;
	break;
    case QOR_STDOUT:
	tsdPtr->stdoutInitialized = 1;
	tsdPtr->stdoutChannel = chan;
	break;
    case QOR_STDERR:
	tsdPtr->stderrInitialized = 1;
	tsdPtr->stderrChannel = chan;
	break;
    }
}

QOR_API int
Qor_IsStandardChannel(Qor_Channel chan)
{
    ThreadSpecificData *tsdPtr = TSD();
    ChannelState *statePtr = AsChannel(chan)->state;
    for (Qor_Channel c : {tsdPtr->stdinChannel, tsdPtr->stdoutChannel,
	    tsdPtr->stderrChannel}) {
	if (c != nullptr && AsChannel(c)->state == statePtr) {
	    return 1;
	}
    }
    return 0;
}

// Adds a reference, and an entry in the interpreter's table unless interp is null. The bottom
// layer is stored, since it stays the same when transforms are stacked or removed.
QOR_API void
Qor_RegisterChannel(Qor_Interp *interp, Qor_Channel chan)
{
    Channel *chanPtr = AsChannel(chan)->state->bottomChanPtr;
    ChannelState *statePtr = chanPtr->state;
    if (statePtr->channelName == nullptr) {
	Qor_Panic("Qor_RegisterChannel: channel without name");
    }
    if (interp != nullptr) {
	Qor_HashTable *hTblPtr = GetChannelTable(interp);
	int isNew;
	Qor_HashEntry *hPtr = Qor_CreateHashEntry(hTblPtr,
		statePtr->channelName, &isNew);
	if (!isNew) {
	    // Registered here before: the interpreter holds one reference, however often this is
	    // called.
	    if (Qor_GetHashValue(hPtr) == chanPtr) {
		return;
	    }
	    Qor_Panic("Qor_RegisterChannel: duplicate channel names");
	}
	Qor_SetHashValue(hPtr, chanPtr);
    }
    statePtr->refCount++;
}

// Drops the interpreter's reference and closes the channel when it was the last. A channel not
// registered there is no error.
QOR_API int
Qor_UnregisterChannel(Qor_Interp *interp, Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    if (GotFlag(statePtr, CHANNEL_INCLOSE)) {
	return QorErrorf(interp, nullptr, "illegal recursive call to close "
		"through close-handler of channel");
    }
    if (DetachChannel(interp, chan) != QOR_OK) {
	return QOR_OK;
    }
    CheckForStdChannelsBeingClosed(chan);
    if (statePtr->refCount <= 0) {
	Qor_Preserve(statePtr);
	if (statePtr->curOutPtr != nullptr
		&& !IsBufferEmpty(statePtr->curOutPtr)) {
	    SetFlag(statePtr, BUFFER_READY);
	}
	// With a background flush under way the close is not forced. The flag set below lets
	// FlushChannel finish it when the output is gone.
	if (!GotFlag(statePtr, BG_FLUSH_SCHEDULED | CHANNEL_CLOSED)) {
	    if (Qor_Close(interp, chan) != QOR_OK) {
		SetFlag(statePtr, CHANNEL_CLOSED);
		Qor_Release(statePtr);
		return QOR_ERROR;
	    }
	}
	SetFlag(statePtr, CHANNEL_CLOSED);
	Qor_Release(statePtr);
    }
    return QOR_OK;
}

// Gives up a registration without closing, even when no reference remains; the caller then owns
// the channel. Standard channels are refused.
QOR_API int
Qor_DetachChannel(Qor_Interp *interp, Qor_Channel chan)
{
    if (Qor_IsStandardChannel(chan)) {
	return QOR_ERROR;
    }
    return DetachChannel(interp, chan);
}

QOR_API Qor_Channel
Qor_GetChannel(Qor_Interp *interp, const char *chanName, int *modePtr)
{
    Qor_HashTable *hTblPtr = GetChannelTable(interp);
    const char *name = chanName;
    // A cheap test that spares most names the three comparisons.
    if (chanName[0] == 's' && chanName[1] == 't') {
	Qor_Channel std = nullptr;
	if (std::strcmp(chanName, "stdin") == 0) {
	    std = Qor_GetStdChannel(QOR_STDIN);
	} else if (std::strcmp(chanName, "stdout") == 0) {
	    std = Qor_GetStdChannel(QOR_STDOUT);
	} else if (std::strcmp(chanName, "stderr") == 0) {
	    std = Qor_GetStdChannel(QOR_STDERR);
	}
	if (std != nullptr) {
	    // The slot may hold a channel with another name, under which it is found in the table.
	    name = AsChannel(std)->state->channelName;
	}
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(hTblPtr, name);
    if (hPtr == nullptr) {
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf(
		    "can not find channel named \"%s\"", chanName));
	    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "CHANNEL", chanName,
		    (char *) nullptr);
	}
	return nullptr;
    }
    Channel *chanPtr = static_cast<Channel *>(Qor_GetHashValue(hPtr));
    chanPtr = chanPtr->state->bottomChanPtr;
    if (modePtr != nullptr) {
	*modePtr = chanPtr->state->flags & (READABLE | WRITABLE);
    }
    return AsChanToken(chanPtr);
}

QOR_API int
Qor_GetChannelNamesEx(Qor_Interp *interp, const char *pattern)
{
    Qor_HashTable *hTblPtr = GetChannelTable(interp);
    ObjRef resultPtr(Qor_NewObj());
    // A pattern without special characters can match one name, so a lookup replaces the scan.
    // Names beginning with std are left to the scan.
    if (pattern != nullptr && *pattern != '\0'
	    && std::strpbrk(pattern, "*[?\\") == nullptr
	    && std::strncmp(pattern, "std", 3) != 0) {
	if (Qor_FindHashEntry(hTblPtr, pattern) != nullptr) {
	    Qor_ListObjAppendElement(nullptr, resultPtr.get(),
		    Qor_NewStringObj(pattern, -1));
	}
    } else {
	Qor_HashSearch hSearch;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(hTblPtr, &hSearch);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&hSearch)) {
	    auto *name = static_cast<const char *>(Qor_GetHashKey(hTblPtr, hPtr));
	    if (pattern == nullptr || Qor_StringMatch(name, pattern)) {
		Qor_ListObjAppendElement(nullptr, resultPtr.get(),
			Qor_NewStringObj(name, -1));
	    }
	}
    }
    Qor_SetObjResult(interp, resultPtr.get());
    return QOR_OK;
}

QOR_API int
Qor_GetChannelNames(Qor_Interp *interp)
{
    return Qor_GetChannelNamesEx(interp, nullptr);
}

QOR_API int
Qor_IsChannelRegistered(Qor_Interp *interp, Qor_Channel chan)
{
    Channel *chanPtr = AsChannel(chan)->state->bottomChanPtr;
    auto *hTblPtr = static_cast<Qor_HashTable *>(
	    Qor_GetAssocData(interp, "qorIO", nullptr));
    if (hTblPtr == nullptr) {
	return 0;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(hTblPtr,
	    chanPtr->state->channelName);
    return hPtr != nullptr && Qor_GetHashValue(hPtr) == chanPtr;
}

QOR_API int
Qor_IsChannelShared(Qor_Channel chan)
{
    return AsChannel(chan)->state->refCount > 1;
}

// Looks through the calling thread's channels, registered or not. A channel in a standard slot
// answers both to that name and to its own.
QOR_API int
Qor_IsChannelExisting(const char *chanName)
{
    ThreadSpecificData *tsdPtr = TSD();
    for (ChannelState *s = tsdPtr->firstCSPtr; s != nullptr; s = s->nextCSPtr) {
	const char *name = s->channelName;
	Qor_Channel c = AsChanToken(s->bottomChanPtr);
	if (c == tsdPtr->stdinChannel) {
	    name = "stdin";
	} else if (c == tsdPtr->stdoutChannel) {
	    name = "stdout";
	} else if (c == tsdPtr->stderrChannel) {
	    name = "stderr";
	}
	if (std::strcmp(name, chanName) == 0 || std::strcmp(s->channelName,
		chanName) == 0) {
	    return 1;
	}
    }
    return 0;
}

/* Accessors. */

QOR_API const char *
Qor_GetChannelName(Qor_Channel chan)
{
    return AsChannel(chan)->state->channelName;
}

QOR_API int
Qor_GetChannelMode(Qor_Channel chan)
{
    return AsChannel(chan)->state->flags & (READABLE | WRITABLE);
}

QOR_API const Qor_ChannelType *
Qor_GetChannelType(Qor_Channel chan)
{
    return AsChannel(chan)->typePtr;
}

QOR_API ClientData
Qor_GetChannelInstanceData(Qor_Channel chan)
{
    return AsChannel(chan)->instanceData;
}

QOR_API Qor_Channel
Qor_GetStackedChannel(Qor_Channel chan)
{
    return AsChanToken(AsChannel(chan)->downChan);
}

QOR_API Qor_Channel
Qor_GetTopChannel(Qor_Channel chan)
{
    return AsChanToken(AsChannel(chan)->state->topChanPtr);
}

QOR_API Qor_ThreadId
Qor_GetChannelThread(Qor_Channel chan)
{
    return AsChannel(chan)->state->managingThread;
}

QOR_API int
Qor_GetChannelHandle(Qor_Channel chan, int direction, ClientData *handlePtr)
{
    // The question goes to the bottom layer, whichever layer was passed.
    Channel *chanPtr = AsChannel(chan)->state->bottomChanPtr;
    Qor_DriverGetHandleProc *proc = Qor_ChannelGetHandleProc(chanPtr->typePtr);
    if (proc == nullptr) {
	Qor_Obj *msg = Qor_ObjPrintf("channel \"%s\" does not support OS "
		"handles", Qor_GetChannelName(chan));
	Qor_SetChannelError(chan, Qor_NewListObj(1, &msg));
	return QOR_ERROR;
    }
    ClientData handle = nullptr;
    int result = proc(chanPtr->instanceData, direction, &handle);
    if (handlePtr != nullptr) {
	*handlePtr = handle;
    }
    return result;
}

/* Thread transfer. */

QOR_API void
Qor_CutChannel(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    ThreadSpecificData *tsdPtr = TSD();
    ChannelState **pp = &tsdPtr->firstCSPtr;
    while (*pp != nullptr && *pp != statePtr) {
	pp = &(*pp)->nextCSPtr;
    }
    if (*pp == nullptr) {
	Qor_Panic("FlushChannel: damaged channel list");
    }
    *pp = statePtr->nextCSPtr;
    statePtr->nextCSPtr = nullptr;
    // The timer belongs to this thread and would fire here after the channel had moved.
    // Qor_SpliceChannel in the new thread completes the transfer.
    if (statePtr->timer != nullptr) {
	Qor_DeleteTimerHandler(statePtr->timer);
	statePtr->timer = nullptr;
    }
    for (Channel *c = statePtr->bottomChanPtr; c != nullptr; c = c->upChan) {
	ChanThreadAction(c, QOR_CHANNEL_THREAD_REMOVE);
    }
}

QOR_API void
Qor_SpliceChannel(Qor_Channel chan)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    SpliceState(statePtr);
    for (Channel *c = statePtr->bottomChanPtr; c != nullptr; c = c->upChan) {
	ChanThreadAction(c, QOR_CHANNEL_THREAD_INSERT);
    }
}

/* Stacking. */

QOR_API Qor_Channel
Qor_StackChannel(Qor_Interp *interp, const Qor_ChannelType *typePtr,
	ClientData instanceData, int mask, Qor_Channel prevChan)
{
    ThreadSpecificData *tsdPtr = TSD();
    ChannelState *statePtr = AsChannel(prevChan)->state;
    // The channel must be on the calling thread's list; one managed by another thread is refused.
    ChannelState *s = tsdPtr->firstCSPtr;
    while (s != nullptr && s != statePtr) {
	s = s->nextCSPtr;
    }
    if (s == nullptr) {
	QorErrorf(interp, nullptr, "couldn't find state for channel \"%s\"",
		Qor_GetChannelName(prevChan));
	return nullptr;
    }
    if ((mask & (statePtr->flags & (READABLE | WRITABLE))) == 0) {
	QorErrorf(interp, nullptr, "reading and writing both disallowed for "
		"channel \"%s\"", Qor_GetChannelName(prevChan));
	return nullptr;
    }
    Channel *prevChanPtr = statePtr->topChanPtr;
    if ((mask & WRITABLE) != 0) {
	// A running copy would make Qor_Flush fail with EBUSY. Its marks are taken away for the flush
	// and put back, also when the flush fails. Output written so far must go out without the new
	// transform.
	CopyState *csPtrR = statePtr->csPtrR;
	CopyState *csPtrW = statePtr->csPtrW;
	statePtr->csPtrR = statePtr->csPtrW = nullptr;
	int code = Qor_Flush(AsChanToken(prevChanPtr));
	statePtr->csPtrR = csPtrR;
	statePtr->csPtrW = csPtrW;
	if (code != QOR_OK && GotFlag(statePtr, WRITABLE)) {
	    QorErrorf(interp, nullptr, "could not flush channel \"%s\"",
		    Qor_GetChannelName(prevChan));
	    return nullptr;
	}
    }
    if ((mask & READABLE) != 0 && statePtr->inQueueHead != nullptr) {
	// The transform reads what was read ahead before it came.
	statePtr->inQueueTail->next = prevChanPtr->inQueueHead;
	// What the shared queue holds has not passed the new transform. It becomes read-ahead of the
	// layer below, before whatever that layer had, and Qor_ReadRaw delivers it from there.
	prevChanPtr->inQueueHead = statePtr->inQueueHead;
	if (prevChanPtr->inQueueTail == nullptr) {
	    prevChanPtr->inQueueTail = statePtr->inQueueTail;
	}
	statePtr->inQueueHead = statePtr->inQueueTail = nullptr;
    }
    auto *chanPtr = static_cast<Channel *>(Qor_Alloc(sizeof(Channel)));
    std::memset(chanPtr, 0, sizeof(Channel));
    chanPtr->state = statePtr;
    chanPtr->instanceData = instanceData;
    chanPtr->typePtr = typePtr;
    chanPtr->downChan = prevChanPtr;
    prevChanPtr->upChan = chanPtr;
    statePtr->topChanPtr = chanPtr;
    ChanThreadAction(chanPtr, QOR_CHANNEL_THREAD_INSERT);
    UpdateInterest(chanPtr);
    return AsChanToken(chanPtr);
}

// Takes the top transform off and makes the layer below the top. On a channel without transforms
// it closes when no references are left and does nothing otherwise.
QOR_API int
Qor_UnstackChannel(Qor_Interp *interp, Qor_Channel chan)
{
    Channel *chanPtr = AsChannel(chan);
    ChannelState *statePtr = chanPtr->state;

    if (chanPtr->downChan == nullptr) {
	if (statePtr->refCount <= 0) {
	    return Qor_Close(interp, chan);
	}
	return QOR_OK;
    }
    if (GotFlag(statePtr, WRITABLE)) {
	// As in Qor_StackChannel, a running copy must not block the flush. The output still has to
	// pass through the transform that is about to go.
	CopyState *csPtrR = statePtr->csPtrR;
	CopyState *csPtrW = statePtr->csPtrW;
	statePtr->csPtrR = statePtr->csPtrW = nullptr;
	int code = Qor_Flush(chan);
	statePtr->csPtrR = csPtrR;
	statePtr->csPtrW = csPtrW;
	if (code != QOR_OK) {
	    if (interp != nullptr && *Qor_GetStringResult(interp) == '\0') {
		QorErrorf(interp, nullptr, "could not flush channel \"%s\"",
			Qor_GetChannelName(chan));
	    }
	    return QOR_ERROR;
	}
    }
    if (GotFlag(statePtr, READABLE)) {
	// This input came out of the transform and is dropped with it, together with the flags that
	// describe it.
	DiscardInputQueued(statePtr, 0);
	DiscardQueue(&chanPtr->inQueueHead, &chanPtr->inQueueTail);
	ResetFlag(statePtr, INPUT_SAW_CR | INPUT_NEED_NL | CHANNEL_NEED_MORE_DATA
		| CHANNEL_EOF | CHANNEL_BLOCKED);
    }
    Channel *downChanPtr = chanPtr->downChan;
    statePtr->topChanPtr = downChanPtr;
    downChanPtr->upChan = nullptr;
    ChanThreadAction(chanPtr, QOR_CHANNEL_THREAD_REMOVE);
    int result = DriverClose(chanPtr, interp);
    // The record may still be held by a running notification, which recognizes the closed layer by
    // its null type.
    chanPtr->typePtr = nullptr;
    chanPtr->instanceData = nullptr;
    Qor_EventuallyFree(chanPtr, FreeChannelRecord);
    UpdateInterest(downChanPtr);
    if (result != 0) {
	Qor_SetErrno(result);
	if (interp != nullptr) {
	    Qor_Obj *msg = nullptr;
	    Qor_GetChannelErrorInterp(interp, &msg);
	    if (msg != nullptr) {
		QorApplyChannelMessage(interp, msg);
		Qor_DecrRefCount(msg);
	    } else {
		Qor_SetObjResult(interp,
			Qor_NewStringObj(Qor_PosixError(interp), -1));
	    }
	}
	return QOR_ERROR;
    }
    return QOR_OK;
}

/* Driver messages. */

namespace {

/* "-code" becomes 1 and "-level" 0; the message stays last. */
Qor_Obj *
FixLevelCode(Qor_Obj *msg)
{
    // The message is a list of option and value pairs followed by the text. For example, -code 5
    // -level 2 text becomes -code 1 -level 0 text, so it is delivered as a plain error. A message
    // that is no list causes a panic.
    int lc;
    Qor_Obj **lv;
    if (Qor_ListObjGetElements(nullptr, msg, &lc, &lv) != QOR_OK) {
	Qor_Panic("Qor_SetChannelError: bad syntax of message");
    }
    Qor_Obj *out = Qor_NewListObj(0, nullptr);
    int i = 0;
    for (; i + 1 < lc; i += 2) {
	const char *key = Qor_GetString(lv[i]);
	Qor_ListObjAppendElement(nullptr, out, lv[i]);
	if (std::strcmp(key, "-code") == 0) {
	    Qor_ListObjAppendElement(nullptr, out, Qor_NewIntObj(1));
	} else if (std::strcmp(key, "-level") == 0) {
	    Qor_ListObjAppendElement(nullptr, out, Qor_NewIntObj(0));
	} else {
	    Qor_ListObjAppendElement(nullptr, out, lv[i + 1]);
	}
    }
    // An odd element at the end is the message text; with an even count there is none.
    if (i < lc) {
	Qor_ListObjAppendElement(nullptr, out, lv[i]);
    }
    return out;
}

void
DeleteInterpMsg(ClientData clientData, Qor_Interp *)
{
    Qor_DecrRefCount(static_cast<Qor_Obj *>(clientData));
}

}  // namespace

QOR_API void
Qor_SetChannelError(Qor_Channel chan, Qor_Obj *msg)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    if (statePtr->chanMsg != nullptr) {
	Qor_DecrRefCount(statePtr->chanMsg);
	statePtr->chanMsg = nullptr;
    }
    if (msg != nullptr) {
	// Keeps a message without other references alive while the adjusted copy is made, and lets it
	// go afterwards.
	ObjRef hold(msg);
	statePtr->chanMsg = FixLevelCode(msg);
	Qor_IncrRefCount(statePtr->chanMsg);
    }
}

// Hands over the message together with the channel's reference to it, so the caller has to release
// it. *msg is null when there is none.
QOR_API void
Qor_GetChannelError(Qor_Channel chan, Qor_Obj **msg)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    *msg = statePtr->chanMsg;
    statePtr->chanMsg = nullptr;
}

QOR_API void
Qor_SetChannelErrorInterp(Qor_Interp *interp, Qor_Obj *msg)
{
    Qor_DeleteAssocData(interp, "qor::chanMsg");
    if (msg != nullptr) {
	ObjRef hold(msg);
	Qor_Obj *fixed = FixLevelCode(msg);
	Qor_IncrRefCount(fixed);
	Qor_SetAssocData(interp, "qor::chanMsg", DeleteInterpMsg, fixed);
    }
}

QOR_API void
Qor_GetChannelErrorInterp(Qor_Interp *interp, Qor_Obj **msg)
{
    auto *m = static_cast<Qor_Obj *>(
	    Qor_GetAssocData(interp, "qor::chanMsg", nullptr));
    if (m != nullptr) {
	Qor_IncrRefCount(m);
	Qor_DeleteAssocData(interp, "qor::chanMsg");
	// The caller takes the reference the table held.
	Qor_DecrRefCount(m);
    }
    *msg = m;
}

}  // extern "C"

/*
 * Makes a driver message the result: the options as return options, the
 * last element as the message.
 */
QOR_INTERNAL void
QorApplyChannelMessage(Qor_Interp *interp, Qor_Obj *msg)
{
    int objc;
    Qor_Obj **objv;
    if (interp == nullptr
	    || Qor_ListObjGetElements(nullptr, msg, &objc, &objv) != QOR_OK
	    || objc == 0) {
	return;
    }
    ObjRef hold(msg);
    Qor_Obj *errorCode = nullptr;
    if (objc > 1) {
	// The number of elements before the text, made even. With 4 elements numOptions is 2, with 5
	// it is 4.
	int numOptions = objc - 1 - ((objc - 1) % 2);
	ObjRef options(Qor_NewListObj(numOptions, objv));
	(void) Qor_SetReturnOptions(interp, options.get());
	for (int i = 0; i + 1 < numOptions; i += 2) {
	    if (std::strcmp(Qor_GetString(objv[i]), "-errorcode") == 0) {
		errorCode = objv[i + 1];
	    }
	}
    }
    Qor_SetObjResult(interp, objv[objc - 1]);
    if (errorCode != nullptr) {
	// The failing command returns an error: its code is the driver's.
	Qor_SetObjErrorCode(interp, errorCode);
    }
}

/*
 * ------------------------------------------------------------------------
 * The "channel" value type: caches the state and the interpreter.
 * ------------------------------------------------------------------------
 */

namespace {

void FreeChannelIntRep(Qor_Obj *objPtr);
void DupChannelIntRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr);

const Qor_ObjType chanObjType = {
    "channel", FreeChannelIntRep, DupChannelIntRep, nullptr, nullptr
};

// Gives back the hold on the state that was taken when the value cached it.
void
FreeChannelIntRep(Qor_Obj *objPtr)
{
    Qor_Release(objPtr->internalRep.twoPtrValue.ptr1);
    objPtr->typePtr = nullptr;
}

// The copy needs a hold of its own, as both values will release theirs.
void
DupChannelIntRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr)
{
    copyPtr->internalRep.twoPtrValue = srcPtr->internalRep.twoPtrValue;
    Qor_Preserve(copyPtr->internalRep.twoPtrValue.ptr1);
    copyPtr->typePtr = &chanObjType;
}

}  // namespace

// Finds the channel a value names. The cached state is tried first, otherwise the name is looked
// up and the result cached. Returns QOR_ERROR for an unknown name or a null interp.
QOR_INTERNAL int
QorGetChannelFromObj(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Channel *chanPtr,
	int *modePtr)
{
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    if (objPtr->typePtr == &chanObjType) {
	auto *statePtr = static_cast<ChannelState *>(
		objPtr->internalRep.twoPtrValue.ptr1);
	// The cache holds for the interpreter it was made in and while the channel is open and not
	// removed from a table. The state's memory is still there in the other cases because the value
	// holds it.
	if (!GotFlag(statePtr, CHANNEL_CLOSED | CHANNEL_TAINTED | CHANNEL_DEAD)
		&& objPtr->internalRep.twoPtrValue.ptr2 == interp
		&& statePtr->bottomChanPtr != nullptr) {
	    *chanPtr = AsChanToken(statePtr->bottomChanPtr);
	    if (modePtr != nullptr) {
		*modePtr = statePtr->flags & (READABLE | WRITABLE);
	    }
	    return QOR_OK;
	}
    }
    const char *name = Qor_GetString(objPtr);
    Qor_Channel chan = Qor_GetChannel(interp, name, modePtr);
    if (chan == nullptr) {
	return QOR_ERROR;
    }
    // The standard names follow the slots, so they are not cached.
    if (std::strcmp(name, "stdin") != 0 && std::strcmp(name, "stdout") != 0
	    && std::strcmp(name, "stderr") != 0) {
	ChannelState *statePtr = AsChannel(chan)->state;
	// The new hold is taken before the old representation is released, as both may concern the
	// same state.
	Qor_Preserve(statePtr);
	if (objPtr->typePtr != nullptr && objPtr->typePtr->freeIntRepProc) {
	    objPtr->typePtr->freeIntRepProc(objPtr);
	}
	objPtr->typePtr = &chanObjType;
	objPtr->internalRep.twoPtrValue.ptr1 = statePtr;
	objPtr->internalRep.twoPtrValue.ptr2 = interp;
    }
    *chanPtr = chan;
    return QOR_OK;
}

/*
 * ------------------------------------------------------------------------
 * Subsystem start and thread exit.
 * ------------------------------------------------------------------------
 */

QOR_INTERNAL void
QorInitIOSubsystem(void)
{
    (void) TSD();
}

// Closes or detaches the channels of the ending thread. The thread's data is fetched without
// creating it, so a thread that never used channels has nothing to do.
QOR_INTERNAL void
QorFinalizeIOSubsystem(void)
{
    auto *tsdPtr = static_cast<ThreadSpecificData *>(
	    QorThreadDataKeyGet(&dataKey));
    if (tsdPtr == nullptr) {
	return;
    }
    // With this variable set to something other than 0, channels are made blocking before their
    // last flush, so waiting output is written and not dropped.
    const char *env = std::getenv("QOR_FLUSH_NONBLOCKING_ON_EXIT");
    bool doflushnb = env != nullptr && std::strcmp(env, "0") != 0;

    // Each round looks for a channel from the head of the list again, because closing one may
    // remove it and others. It ends when the rest are dead or already closing.
    while (true) {
	ChannelState *statePtr;
	for (statePtr = tsdPtr->firstCSPtr; statePtr != nullptr;
		statePtr = statePtr->nextCSPtr) {
	    if (GotFlag(statePtr, CHANNEL_DEAD)) {
		continue;
	    }
	    if (!GotFlag(statePtr, CHANNEL_INCLOSE | CHANNEL_CLOSED)
		    || GotFlag(statePtr, BG_FLUSH_SCHEDULED)) {
		// Cleared so that the flush below writes in the foreground and does not leave the output
		// to an event.
		ResetFlag(statePtr, BG_FLUSH_SCHEDULED);
		break;
	    }
	}
	if (statePtr == nullptr) {
	    break;
	}
	Channel *chanPtr = statePtr->topChanPtr;
	Qor_Channel chan = AsChanToken(chanPtr);
	Qor_Preserve(statePtr);
	if (doflushnb) {
	    (void) Qor_SetChannelOption(nullptr, chan, "-blocking", "on");
	}
	// The reference that the standard slot holds is given up, or the channel would count as used
	// by somebody.
	if (chan == tsdPtr->stdinChannel || chan == tsdPtr->stdoutChannel
		|| chan == tsdPtr->stderrChannel
		|| AsChanToken(statePtr->bottomChanPtr) == tsdPtr->stdinChannel
		|| AsChanToken(statePtr->bottomChanPtr) == tsdPtr->stdoutChannel
		|| AsChanToken(statePtr->bottomChanPtr) == tsdPtr->stderrChannel) {
	    statePtr->refCount--;
	}
	if (statePtr->refCount <= 0) {
	    if (GotFlag(statePtr, CHANNEL_CLOSED)) {
		// Closed earlier, output still pending: finish it now.
		if (statePtr->curOutPtr != nullptr
			&& !IsBufferEmpty(statePtr->curOutPtr)) {
		    SetFlag(statePtr, BUFFER_READY);
		}
		if (FlushChannel(nullptr, chanPtr, 0) == 0
			&& GotFlag(statePtr, CHANNEL_DEAD)) {
		    Qor_Release(statePtr);
		    continue;
		}
		if (!GotFlag(statePtr, CHANNEL_DEAD)) {
		    DiscardOutputQueued(statePtr);
		    (void) CloseChannel(nullptr, chanPtr, 0);
		}
	    } else {
		(void) Qor_Close(nullptr, chan);
	    }
	} else {
	    (void) Qor_Flush(chan);
	    // Output a non-blocking flush could not deliver is dropped.
	    DiscardOutputQueued(statePtr);
	    // Others still refer to this channel, so its records must stay. The drivers of its layers
	    // are closed and the state is marked dead, which makes later calls fail with EINVAL.
	    for (Channel *c = statePtr->topChanPtr; c != nullptr;) {
		Channel *down = c->downChan;
		(void) DriverClose(c, nullptr);
		c->instanceData = nullptr;
		c = down;
	    }
	    SetFlag(statePtr, CHANNEL_DEAD);
	}
	Qor_Release(statePtr);
    }
    tsdPtr->stdinChannel = tsdPtr->stdoutChannel = tsdPtr->stderrChannel = nullptr;
    if (tsdPtr->binaryEncoding != nullptr) {
	Qor_FreeEncoding(tsdPtr->binaryEncoding);
	tsdPtr->binaryEncoding = nullptr;
    }
}

namespace {

void
ThreadExitProc(ClientData)
{
    QorFinalizeIOSubsystem();
    auto *tsdPtr = static_cast<ThreadSpecificData *>(
	    QorThreadDataKeyGet(&dataKey));
    if (tsdPtr != nullptr) {
	// Exit handlers that run later may use channels again; TSD() then registers a new cleanup.
	tsdPtr->exitHandlerSet = 0;
    }
}

}  // namespace

