/*
 * qorIOUtil.cc --
 *
 *	Channel options, the copy engine behind fcopy (synchronous and
 *	background), the driver descriptor accessors and the host error
 *	numbers. Buffering, reading and writing are in qorIO.cc.
 */

#include "qorIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

inline void SetFlag(ChannelState *s, int f) { s->flags |= f; }
inline void ResetFlag(ChannelState *s, int f) { s->flags &= ~f; }
inline bool GotFlag(const ChannelState *s, int f) { return (s->flags & f) != 0; }
// Empty means that every byte added has also been consumed. The buffer itself is still allocated
// and may sit in a queue.
inline bool IsBufferEmpty(const ChannelBuffer *b) { return b->nextAdded == b->nextRemoved; }

/* Staging room: a whole character must fit even with tiny buffers. */
inline int
StageSize(const ChannelState *statePtr)
{
    // With bufSize 1 the result is 2 * QOR_UTF_MAX + 2, so a staging pass can always take in a
    // whole character.
    return std::max(statePtr->bufSize, 2 * QOR_UTF_MAX + 2);
}

}  // namespace

/*
 * ------------------------------------------------------------------------
 * Options.
 * ------------------------------------------------------------------------
 */

namespace {

/* optionName is a prefix of nameString with more than minLength chars. */
inline bool
HaveOpt(const char *optionName, size_t len, size_t minLength,
	const char *nameString)
{
    // minLength keeps ambiguous abbreviations out. "-buffer" has 7 characters and fails the limit
    // of 7 for both -buffering and -buffersize, while "-bufferi" has 8 and matches only the first.
    // A word longer than the option also fails, because the comparison runs into the option's
    // terminating NUL.
    return len > minLength && std::strncmp(optionName, nameString, len) == 0;
}

/* Buffers sized for the old size or encoding go; the stage is remade. */
void
ResetBuffersForOptions(ChannelState *statePtr)
{
    // The spare input buffer holds no queued data, so it can go at once. Its pointer is cleared so
    // that it is neither reused nor freed again.
    if (statePtr->saveInBufPtr != nullptr) {
	Qor_Free(statePtr->saveInBufPtr);
	statePtr->saveInBufPtr = nullptr;
    }
    // Only a sole, fully consumed input buffer is released. If it still holds unread bytes, or
    // others are queued behind it, the queue stays, since freeing it would lose input. Head and
    // tail are cleared together to keep the queue consistent.
    if (statePtr->inQueueHead != nullptr && statePtr->inQueueHead->next == nullptr
	    && IsBufferEmpty(statePtr->inQueueHead)) {
	Qor_Free(statePtr->inQueueHead);
	statePtr->inQueueHead = statePtr->inQueueTail = nullptr;
    }
    if (statePtr->outputStage != nullptr) {
	Qor_Free(statePtr->outputStage);
	statePtr->outputStage = nullptr;
    }
    // The stage exists only for writable channels that have an encoding; a binary channel is left
    // with a null pointer. The size is computed from the current bufSize, so callers must store
    // new settings before calling this.
    if (statePtr->encoding != nullptr && GotFlag(statePtr, WRITABLE)) {
	statePtr->outputStage = static_cast<char *>(
		Qor_Alloc((unsigned) StageSize(statePtr) + 2));
    }
}

void
AppendCharElement(Qor_DString *dsPtr, int c)
{
    char buf[2] = {(char) c, 0};
    // Zero stands for no end-of-file character and shows up as an empty list element.
    Qor_DStringAppendElement(dsPtr, c ? buf : "");
}

const char *
TranslationName(int t)
{
    switch (t) {
    case TRANSLATE_AUTO: return "auto";
    case TRANSLATE_CR: return "cr";
    case TRANSLATE_CRLF: return "crlf";
    default: return "lf";
    }
}

/* -1: bad value; -2: unchanged (empty). */
int
ParseTranslation(const char *value, bool forOutput, Channel *chanPtr,
	bool *binaryPtr)
{
    *binaryPtr = false;
    if (*value == '\0') {
	return -2;
    }
    if (std::strcmp(value, "auto") == 0) {
	if (forOutput) {
	    // The bottom channel's driver is asked, so a transformation stacked on a socket does not
	    // hide the tcp type. Output auto is resolved here to a fixed mode, crlf for tcp and lf for
	    // the rest; input auto stays auto.
	    const char *typeName = chanPtr->state->bottomChanPtr->typePtr
		    ? chanPtr->state->bottomChanPtr->typePtr->typeName : "";
	    return (typeName && std::strcmp(typeName, "tcp") == 0)
		    ? TRANSLATE_CRLF : TRANSLATE_LF;
	}
	return TRANSLATE_AUTO;
    }
    // Binary has no translation mode of its own. It is lf plus a flag, and the caller uses the
    // flag to drop the encoding and the end-of-file character.
    if (std::strcmp(value, "binary") == 0) {
	*binaryPtr = true;
	return TRANSLATE_LF;
    }
    if (std::strcmp(value, "lf") == 0 || std::strcmp(value, "platform") == 0) {
	return TRANSLATE_LF;
    }
    if (std::strcmp(value, "cr") == 0) {
	return TRANSLATE_CR;
    }
    if (std::strcmp(value, "crlf") == 0) {
	return TRANSLATE_CRLF;
    }
    return -1;
}

void
SetEncoding(ChannelState *statePtr, Qor_Encoding encoding)
{
    // The channel owns its encoding handle: the old one is released here and the new one is taken
    // over, so a caller must not free it afterwards. Null means binary.
    if (statePtr->encoding != nullptr) {
	Qor_FreeEncoding(statePtr->encoding);
    }
    statePtr->encoding = encoding;
    statePtr->utf8 = encoding != nullptr
	    && std::strcmp(Qor_GetEncodingName(encoding), "utf-8") == 0;
    // Conversion state belongs to the encoding that produced it, so both directions start afresh.
    // The need-more-data mark is cleared as well, because bytes that were incomplete in the old
    // encoding may be readable in the new one.
    statePtr->inputEncodingState = 0;
    statePtr->inputEncodingFlags = CONV_START;
    statePtr->outputEncodingState = 0;
    statePtr->outputEncodingFlags = CONV_START;
    ResetFlag(statePtr, CHANNEL_NEED_MORE_DATA);
}

}  // namespace

extern "C" {

QOR_API int
Qor_BadChannelOption(Qor_Interp *interp, const char *optionName,
	const char *optionList)
{
    // Without an interpreter no message is built, but errno is still set to EINVAL and QOR_ERROR
    // returned.
    if (interp != nullptr) {
	static const char *genericopt =
		"blocking buffering buffersize encoding eofchar translation";
	Qor_DString ds;
	Qor_DStringInit(&ds);
	Qor_DStringAppend(&ds, genericopt, -1);
	// optionList holds the driver's option names separated by spaces and without dashes, since the
	// dash is added when the message is written. A driver list of "peername sockname" makes the
	// message end in "-peername, or -sockname".
	if (optionList != nullptr && *optionList != '\0') {
	    Qor_DStringAppend(&ds, " ", 1);
	    Qor_DStringAppend(&ds, optionList, -1);
	}
	int argc;
	const char **argv;
	// The combined text is parsed as a list, so a driver passing an ill-formed one causes a panic.
	// The generic names are always present, so argc is at least 6 and argv[argc - 1] below is
	// valid.
	if (Qor_SplitList(nullptr, Qor_DStringValue(&ds), &argc, &argv) != QOR_OK) {
	    Qor_Panic("malformed option list in channel driver");
	}
	Qor_Obj *msg = Qor_ObjPrintf("bad option \"%s\": should be one of ",
		optionName);
	for (int i = 0; i < argc - 1; i++) {
	    Qor_AppendPrintfToObj(msg, "-%s, ", argv[i]);
	}
	Qor_AppendPrintfToObj(msg, "or -%s", argv[argc - 1]);
	Qor_SetObjResult(interp, msg);
	Qor_DStringFree(&ds);
	Qor_Free((void *) argv);
    }
    Qor_SetErrno(EINVAL);
    return QOR_ERROR;
}

QOR_API int
Qor_GetChannelOption(Qor_Interp *interp, Qor_Channel chan,
	const char *optionName, Qor_DString *dsPtr)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;
    int flags;
    // A running copy changes the blocking and buffering flags of its channels. The flags saved in
    // the CopyState are reported instead, so a script sees the settings it made and not those of
    // the copy.
    if (statePtr->csPtrR != nullptr) {
	flags = statePtr->csPtrR->readFlags;
    } else if (statePtr->csPtrW != nullptr) {
	flags = statePtr->csPtrW->writeFlags;
    } else {
	flags = statePtr->flags;
    }
    size_t len = optionName ? std::strlen(optionName) : 0;
    // A null or empty name asks for everything. In that case each block adds name and value and
    // goes on to the next; for a single option only the value is added and the function returns.
    bool all = len == 0;
    const int rw = READABLE | WRITABLE;

    if (all || HaveOpt(optionName, len, 2, "-blocking")) {
	if (all) {
	    Qor_DStringAppendElement(dsPtr, "-blocking");
	}
	Qor_DStringAppendElement(dsPtr, (flags & CHANNEL_NONBLOCKING) ? "0" : "1");
	if (!all) {
	    return QOR_OK;
	}
    }
    if (all || HaveOpt(optionName, len, 7, "-buffering")) {
	if (all) {
	    Qor_DStringAppendElement(dsPtr, "-buffering");
	}
	Qor_DStringAppendElement(dsPtr, (flags & CHANNEL_LINEBUFFERED) ? "line"
		: (flags & CHANNEL_UNBUFFERED) ? "none" : "full");
	if (!all) {
	    return QOR_OK;
	}
    }
    if (all || HaveOpt(optionName, len, 7, "-buffersize")) {
	if (all) {
	    Qor_DStringAppendElement(dsPtr, "-buffersize");
	}
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%d", statePtr->bufSize);
	Qor_DStringAppendElement(dsPtr, buf);
	if (!all) {
	    return QOR_OK;
	}
    }
    if (all || HaveOpt(optionName, len, 2, "-encoding")) {
	if (all) {
	    Qor_DStringAppendElement(dsPtr, "-encoding");
	}
	Qor_DStringAppendElement(dsPtr, statePtr->encoding == nullptr ? "binary"
		: Qor_GetEncodingName(statePtr->encoding));
	if (!all) {
	    return QOR_OK;
	}
    }
    if (all || HaveOpt(optionName, len, 2, "-eofchar")) {
	if (all) {
	    Qor_DStringAppendElement(dsPtr, "-eofchar");
	}
	// A channel open both ways has two values here. In the full listing they are wrapped in a
	// sublist so that names and values still alternate; for a single option the two elements
	// already form the result.
	if ((flags & rw) == rw && all) {
	    Qor_DStringStartSublist(dsPtr);
	}
	if (flags & READABLE) {
	    AppendCharElement(dsPtr, statePtr->inEofChar);
	}
	if (flags & WRITABLE) {
	    AppendCharElement(dsPtr, statePtr->outEofChar);
	}
	// With neither side open a placeholder is added, so the listing keeps a value behind the name.
	if (!(flags & rw)) {
	    Qor_DStringAppendElement(dsPtr, "");
	}
	if ((flags & rw) == rw && all) {
	    Qor_DStringEndSublist(dsPtr);
	}
	if (!all) {
	    return QOR_OK;
	}
    }
    if (all || HaveOpt(optionName, len, 1, "-translation")) {
	if (all) {
	    Qor_DStringAppendElement(dsPtr, "-translation");
	}
	if ((flags & rw) == rw && all) {
	    Qor_DStringStartSublist(dsPtr);
	}
	if (flags & READABLE) {
	    Qor_DStringAppendElement(dsPtr,
		    TranslationName(statePtr->inputTranslation));
	}
	if (flags & WRITABLE) {
	    Qor_DStringAppendElement(dsPtr,
		    TranslationName(statePtr->outputTranslation));
	}
	if (!(flags & rw)) {
	    Qor_DStringAppendElement(dsPtr, "auto");
	}
	if ((flags & rw) == rw && all) {
	    Qor_DStringEndSublist(dsPtr);
	}
	if (!all) {
	    return QOR_OK;
	}
    }
    // Options not matched above go to the driver. In a full listing it is called too, so that it
    // can add its own names and values to the same string.
    Qor_DriverGetOptionProc *proc = Qor_ChannelGetOptionProc(chanPtr->typePtr);
    if (proc != nullptr) {
	return proc(chanPtr->instanceData, interp, optionName, dsPtr);
    }
    if (all) {
	return QOR_OK;
    }
    return Qor_BadChannelOption(interp, optionName, nullptr);
}

QOR_API int
Qor_SetChannelOption(Qor_Interp *interp, Qor_Channel chan,
	const char *optionName, const char *newValue)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Channel *chanPtr = statePtr->topChanPtr;

    // A copy restores the saved blocking and buffering flags when it ends, which would undo
    // changes made meanwhile, and it relies on the encodings it found. All options are therefore
    // refused while either direction is in use by a copy.
    if (statePtr->csPtrR != nullptr || statePtr->csPtrW != nullptr) {
	return QorErrorf(interp, nullptr,
		"unable to set channel options: background copy in progress");
    }
    size_t len = std::strlen(optionName);

    if (HaveOpt(optionName, len, 2, "-blocking")) {
	ObjRef v(Qor_NewStringObj(newValue, -1));
	int b;
	if (Qor_GetBooleanFromObj(interp, v.get(), &b) != QOR_OK) {
	    return QOR_ERROR;
	}
	return QorSetBlockMode(interp, chan,
		b ? QOR_MODE_BLOCKING : QOR_MODE_NONBLOCKING);
    }
    if (HaveOpt(optionName, len, 7, "-buffering")) {
	size_t vlen = std::strlen(newValue);
	char c = newValue[0];
	// Any non-empty prefix of the word is accepted, so l means line. Line buffering and no
	// buffering exclude each other: each branch clears the flag it does not want, and full is the
	// state with neither flag set.
	if (c == 'f' && std::strncmp(newValue, "full", vlen) == 0) {
	    ResetFlag(statePtr, CHANNEL_UNBUFFERED | CHANNEL_LINEBUFFERED);
	} else if (c == 'l' && std::strncmp(newValue, "line", vlen) == 0) {
	    ResetFlag(statePtr, CHANNEL_UNBUFFERED);
	    SetFlag(statePtr, CHANNEL_LINEBUFFERED);
	} else if (c == 'n' && std::strncmp(newValue, "none", vlen) == 0) {
	    ResetFlag(statePtr, CHANNEL_LINEBUFFERED);
	    SetFlag(statePtr, CHANNEL_UNBUFFERED);
	} else if (interp != nullptr) {
	    return QorErrorf(interp, nullptr, "bad value for -buffering: must "
		    "be one of full, line, or none");
	}
	return QOR_OK;
    }
    if (HaveOpt(optionName, len, 7, "-buffersize")) {
	ObjRef v(Qor_NewStringObj(newValue, -1));
	int n;
	if (Qor_GetIntFromObj(interp, v.get(), &n) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_SetChannelBufferSize(chan, n);
	return QOR_OK;
    }
    if (HaveOpt(optionName, len, 2, "-encoding")) {
	Qor_Encoding encoding = nullptr;
	// The encoding is looked up before anything is changed, so an unknown name leaves the channel
	// as it was. An empty value and binary both leave encoding null.
	if (newValue[0] != '\0' && std::strcmp(newValue, "binary") != 0) {
	    encoding = Qor_GetEncoding(interp, newValue);
	    if (encoding == nullptr) {
		return QOR_ERROR;
	    }
	}
	// The old encoder's closing bytes must be produced before SetEncoding, which releases that
	// encoding and resets its output state.
	if (QorFlushEncoder(chan) != 0) {
	    // The old encoder's closing sequence could not be written.
	}
	SetEncoding(statePtr, encoding);
	ResetBuffersForOptions(statePtr);
	QorUpdateInterest(chan);
	return QOR_OK;
    }
    if (HaveOpt(optionName, len, 2, "-eofchar")) {
	int argc;
	const char **argv;
	if (Qor_SplitList(interp, newValue, &argc, &argv) != QOR_OK) {
	    return QOR_ERROR;
	}
	// An empty list clears both characters. With one element argv[0] and argv[argc - 1] are the
	// same, so it serves both directions; a list of a and b sets a for input and b for output.
	if (argc == 0) {
	    statePtr->inEofChar = 0;
	    statePtr->outEofChar = 0;
	} else if (argc == 1 || argc == 2) {
	    int inValue = (unsigned char) argv[0][0];
	    int outValue = (unsigned char) argv[argc - 1][0];
	    // Only the first byte of each element is used. A set high bit means a non-ASCII character,
	    // which could not be matched as a single byte.
	    if ((inValue & 0x80) || (outValue & 0x80)) {
		Qor_Free((void *) argv);
		return QorErrorf(interp, nullptr, "bad value for -eofchar: must "
			"be non-NUL ASCII character");
	    }
	    if (GotFlag(statePtr, READABLE)) {
		statePtr->inEofChar = inValue;
	    }
	    if (GotFlag(statePtr, WRITABLE)) {
		statePtr->outEofChar = outValue;
	    }
	} else {
	    Qor_Free((void *) argv);
	    return QorErrorf(interp, nullptr, "bad value for -eofchar: should "
		    "be a list of zero, one, or two elements");
	}
	Qor_Free((void *) argv);
	// A stop at the old character no longer counts, so the end-of-file marks are removed and
	// reading may go on. CONV_END goes with them, because the decoder must not treat the next
	// input as the last.
	ResetFlag(statePtr, CHANNEL_EOF | CHANNEL_STICKY_EOF | CHANNEL_BLOCKED);
	statePtr->inputEncodingFlags &= ~CONV_END;
	QorUpdateInterest(chan);
	return QOR_OK;
    }
    if (HaveOpt(optionName, len, 1, "-translation")) {
	int argc;
	const char **argv;
	if (Qor_SplitList(interp, newValue, &argc, &argv) != QOR_OK) {
	    return QOR_ERROR;
	}
	const char *readMode, *writeMode;
	// A side that is not open gets a null mode and its word is not checked. On a channel open both
	// ways, the single word auto on a tcp socket gives auto for input and crlf for output.
	if (argc == 1) {
	    readMode = GotFlag(statePtr, READABLE) ? argv[0] : nullptr;
	    writeMode = GotFlag(statePtr, WRITABLE) ? argv[0] : nullptr;
	} else if (argc == 2) {
	    readMode = GotFlag(statePtr, READABLE) ? argv[0] : nullptr;
	    writeMode = GotFlag(statePtr, WRITABLE) ? argv[1] : nullptr;
	} else {
	    Qor_Free((void *) argv);
	    return QorErrorf(interp, nullptr, "bad value for -translation: "
		    "must be a one or two element list");
	}
	bool inBinary = false, outBinary = false;
	int inMode = -2, outMode = -2;
	if (readMode != nullptr) {
	    inMode = ParseTranslation(readMode, false, chanPtr, &inBinary);
	}
	if (inMode != -1 && writeMode != nullptr) {
	    outMode = ParseTranslation(writeMode, true, chanPtr, &outBinary);
	}
	// The mode strings point into argv, so the array may be released only after both have been
	// parsed. From here on only the numbers are used.
	Qor_Free((void *) argv);
	// Both words are judged before either is applied, so a bad output mode does not leave the
	// input half changed. -2, from an empty word or a closed side, passes this test and leaves its
	// side alone.
	if (inMode == -1 || outMode == -1) {
	    return QorErrorf(interp, nullptr, "bad value for -translation: "
		    "must be one of auto, binary, cr, lf, crlf, or platform");
	}
	if (inMode >= 0) {
	    // The encoding belongs to the channel state and is shared by both directions, so binary
	    // input takes the encoding away from output too.
	    if (inBinary) {
		statePtr->inEofChar = 0;
		if (statePtr->encoding != nullptr) {
		    SetEncoding(statePtr, nullptr);
		    ResetBuffersForOptions(statePtr);
		}
	    }
	    // Remembered carriage-return state makes sense only under the old mode. Left in place, it
	    // could make the reader misjudge the first newline read under the new one.
	    if (inMode != statePtr->inputTranslation) {
		statePtr->inputTranslation = inMode;
		ResetFlag(statePtr, INPUT_SAW_CR | INPUT_NEED_NL
			| CHANNEL_NEED_MORE_DATA);
	    }
	}
	if (outMode >= 0) {
	    if (outBinary) {
		statePtr->outEofChar = 0;
		if (statePtr->encoding != nullptr) {
		    (void) QorFlushEncoder(chan);
		    SetEncoding(statePtr, nullptr);
		    ResetBuffersForOptions(statePtr);
		}
	    }
	    // Output mode needs no such clean-up; it is simply stored.
	    statePtr->outputTranslation = outMode;
	}
	QorUpdateInterest(chan);
	return QOR_OK;
    }
    Qor_DriverSetOptionProc *proc = Qor_ChannelSetOptionProc(chanPtr->typePtr);
    if (proc != nullptr) {
	return proc(chanPtr->instanceData, interp, optionName, newValue);
    }
    return Qor_BadChannelOption(interp, optionName, nullptr);
}

QOR_API void
Qor_SetChannelBufferSize(Qor_Channel chan, int sz)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    // Sizes are forced into the range 1 to MAX_CHANNEL_BUFFER_SIZE without an error, so 0 becomes
    // 1. The new size is stored first because the stage is then rebuilt from it.
    if (sz < 1) {
	sz = 1;
    } else if (sz > MAX_CHANNEL_BUFFER_SIZE) {
	sz = MAX_CHANNEL_BUFFER_SIZE;
    }
    statePtr->bufSize = sz;
    ResetBuffersForOptions(statePtr);
}

QOR_API int
Qor_GetChannelBufferSize(Qor_Channel chan)
{
    return AsChannel(chan)->state->bufSize;
}

}  // extern "C"


namespace {

void CopyEventProc(ClientData clientData, int mask);
int CopyData(CopyState *csPtr, int mask);

void
ZeroTransferTimerProc(ClientData clientData)
{
    auto *csPtr = static_cast<CopyState *>(clientData);
    // The timer has fired, so its token is dropped before CopyData leads to QorStopCopy, which
    // would otherwise try to delete it. As toRead is 0, CopyData skips its loop and goes straight
    // to the callback with a total of 0.
    csPtr->timer = nullptr;
    (void) CopyData(csPtr, 0);
}

void
CopyEventProc(ClientData clientData, int mask)
{
    (void) CopyData(static_cast<CopyState *>(clientData), mask);
}

/* Waits for `mask` on one channel instead of the other. */
void
WaitFor(CopyState *csPtr, int mask)
{
    // One handler at a time drives a background copy. The removal comes before the creation
    // because input and output may be the same channel; in the other order the new handler, having
    // the same procedure and data, could be removed again.
    Qor_Channel inChan = AsChanToken(csPtr->readPtr);
    Qor_Channel outChan = AsChanToken(csPtr->writePtr);
    if (mask == READABLE) {
	Qor_DeleteChannelHandler(outChan, CopyEventProc, csPtr);
	Qor_CreateChannelHandler(inChan, READABLE, CopyEventProc, csPtr);
    } else {
	Qor_DeleteChannelHandler(inChan, CopyEventProc, csPtr);
	Qor_CreateChannelHandler(outChan, WRITABLE, CopyEventProc, csPtr);
    }
}

Qor_Obj *
IOErrorObj(Qor_Interp *interp, const char *fmt, Qor_Channel chan, Qor_Obj *msg)
{
    // fmt takes one %s, the channel name. A driver message is a list whose last element is the
    // readable text, and only that is appended. The function uses up the caller's reference to
    // msg; with a null msg the text comes from errno.
    Qor_Obj *errObj = Qor_ObjPrintf(fmt, Qor_GetChannelName(chan));
    if (msg != nullptr) {
	int objc;
	Qor_Obj **objv;
	if (Qor_ListObjGetElements(nullptr, msg, &objc, &objv) == QOR_OK
		&& objc > 0) {
	    Qor_AppendObjToObj(errObj, objv[objc - 1]);
	}
	Qor_DecrRefCount(msg);
    } else {
	Qor_AppendToObj(errObj, Qor_PosixError(interp), -1);
    }
    return errObj;
}

/* Takes a pending driver message or deferred error of the channel. */
bool
PendingError(Qor_Channel chan, Qor_Obj **msgPtr)
{
    ChannelState *statePtr = AsChannel(chan)->state;
    Qor_GetChannelError(chan, msgPtr);
    if (statePtr->unreportedError != 0 || *msgPtr != nullptr) {
	// A deferred error number is moved into errno, where IOErrorObj will find it, and cleared so
	// that it is reported once. The stored message changes hands by pointer, which is why the
	// field is nulled without touching the reference count.
	if (statePtr->unreportedError != 0) {
	    Qor_SetErrno(statePtr->unreportedError);
	    statePtr->unreportedError = 0;
	}
	if (*msgPtr == nullptr && statePtr->unreportedMsg != nullptr) {
	    *msgPtr = statePtr->unreportedMsg;
	    statePtr->unreportedMsg = nullptr;
	}
	return true;
    }
    return false;
}

int
CopyData(CopyState *csPtr, int mask)
{
    Qor_Interp *interp = csPtr->interp;
    Qor_Channel inChan = AsChanToken(csPtr->readPtr);
    Qor_Channel outChan = AsChanToken(csPtr->writePtr);
    ChannelState *inStatePtr = csPtr->readPtr->state;
    ChannelState *outStatePtr = csPtr->writePtr->state;
    // One function serves both kinds of copy. In the foreground it loops until done. In the
    // background it moves at most one buffer per call, leaves a channel handler behind and returns
    // to the event loop.
    bool background = csPtr->cmdPtr != nullptr;
    // With a binary input, or the same encoding handle on both sides, data passes through
    // csPtr->buffer without conversion. Otherwise it is read as characters into bufObj and encoded
    // again on output. toRead and total count bytes in the first case and characters in the
    // second.
    bool moveBytes = inStatePtr->encoding == nullptr
	    || inStatePtr->encoding == outStatePtr->encoding;
    ObjRef bufObj;
    Qor_Obj *errObj = nullptr;

    if (!moveBytes) {
	bufObj = ObjRef(Qor_NewObj());
    }
    while (csPtr->toRead != 0) {
	Qor_Obj *msg = nullptr;
	// Errors left over from earlier work are collected before each read, so the copy stops on them
	// and does not move more data. Input is checked before output.
	if (PendingError(inChan, &msg)) {
	    errObj = IOErrorObj(interp, "error reading \"%s\": ", inChan, msg);
	    break;
	}
	if (PendingError(outChan, &msg)) {
	    errObj = IOErrorObj(interp, "error writing \"%s\": ", outChan, msg);
	    break;
	}
	// A negative toRead means no limit and always asks for a full buffer. With a bufSize of 4096
	// and 10000 to copy, the requests are 4096, 4096 and 1808.
	int sizeb = (csPtr->toRead < 0 || csPtr->toRead > csPtr->bufSize)
		? csPtr->bufSize : (int) csPtr->toRead;
	int size;
	if (moveBytes) {
	    size = QorDoRead(inChan, csPtr->buffer, sizeb);
	} else {
	    size = QorDoReadChars(inChan, bufObj.get(), sizeb, 0);
	}
	if (size < 0) {
	    Qor_GetChannelError(inChan, &msg);
	    errObj = IOErrorObj(interp, "error reading \"%s\": ", inChan, msg);
	    break;
	}
	bool underflow = size < sizeb;
	// Nothing was read. At end of file the copy is complete. A background copy otherwise waits for
	// input, and when it was woken by READABLE the handler is already in place and need not be set
	// again.
	if (underflow && size == 0) {
	    if (Qor_Eof(inChan)) {
		break;
	    }
	    if (!background) {
		continue;
	    }
	    if (!(mask & READABLE)) {
		WaitFor(csPtr, READABLE);
	    }
	    return QOR_OK;
	}
	int wrote;
	if (moveBytes) {
	    wrote = QorDoWrite(outChan, csPtr->buffer, size);
	} else {
	    int len;
	    const char *text = Qor_GetStringFromObj(bufObj.get(), &len);
	    wrote = QorDoWriteChars(outChan, text, len);
	}
	// The counters are updated only after the write succeeded, so the total given to the callback
	// leaves out a buffer whose write failed.
	if (wrote < 0) {
	    Qor_GetChannelError(outChan, &msg);
	    errObj = IOErrorObj(interp, "error writing \"%s\": ", outChan, msg);
	    break;
	}
	// An unlimited copy keeps its -1; subtracting from it would destroy the marker.
	if (csPtr->toRead >= 0) {
	    csPtr->toRead -= size;
	}
	csPtr->total += size;
	if (Qor_Eof(inChan)) {
	    break;
	}
	if (!background) {
	    continue;
	}
	// The loop condition ends a foreground copy, but a background one would first return and wait
	// for another event. Leaving here lets it finish at once.
	if (csPtr->toRead == 0) {
	    break;
	}
	// Back to the event loop after each buffer.
	if (underflow) {
	    WaitFor(csPtr, READABLE);
	} else {
	    WaitFor(csPtr, WRITABLE);
	}
	return QOR_OK;
    }

    // Finished: end of file, the requested amount, or an error.
    Qor_WideInt total = csPtr->total;
    // QorStopCopy frees csPtr and drops its reference to the callback. The total and an own
    // reference to the callback are therefore taken first, and csPtr must not be used after that
    // call.
    ObjRef cmdPtr(csPtr->cmdPtr);
    // The callback may delete the interpreter, which is still needed to report its errors, so it
    // is preserved until the end.
    Qor_Preserve(interp);
    QorStopCopy(csPtr);
    int code = QOR_OK;
    if (cmdPtr) {
	// The arguments are appended to a duplicate, because the original callback object may be
	// shared. The callback receives the total and, only after a failure, the error text. By now
	// the channels are detached from this copy, so it may start the next one.
	ObjRef cmd(Qor_DuplicateObj(cmdPtr.get()));
	Qor_ListObjAppendElement(nullptr, cmd.get(), Qor_NewWideIntObj(total));
	if (errObj != nullptr) {
	    Qor_ListObjAppendElement(nullptr, cmd.get(), errObj);
	}
	code = Qor_EvalObjEx(interp, cmd.get(), QOR_EVAL_GLOBAL);
	// No caller is waiting for a background copy's callback. Its error goes to the background
	// handler and the copy itself returns QOR_OK.
	if (code != QOR_OK) {
	    Qor_BackgroundException(interp, code);
	    code = QOR_OK;
	}
    } else if (errObj != nullptr) {
	Qor_SetObjResult(interp, errObj);
	code = QOR_ERROR;
    } else {
	Qor_SetObjResult(interp, Qor_NewWideIntObj(total));
    }
    Qor_Release(interp);
    return code;
}

}  // namespace

QOR_INTERNAL void
QorStopCopy(CopyState *csPtr)
{
    if (csPtr == nullptr) {
	return;
    }
    Qor_Channel inChan = AsChanToken(csPtr->readPtr);
    Qor_Channel outChan = AsChanToken(csPtr->writePtr);
    ChannelState *inStatePtr = csPtr->readPtr->state;
    ChannelState *outStatePtr = csPtr->writePtr->state;

    // Both links are cut first, so neither channel refers to a structure that is about to be
    // freed.
    inStatePtr->csPtrR = nullptr;
    outStatePtr->csPtrW = nullptr;
    if (csPtr->timer != nullptr) {
	Qor_DeleteTimerHandler(csPtr->timer);
    }
    // Blocking mode is put back only if it differs from the saved flags, and a dead channel is
    // left alone. No interpreter is passed, since a failure here has no command to report to.
    int inNb = csPtr->readFlags & CHANNEL_NONBLOCKING;
    if (inNb != (inStatePtr->flags & CHANNEL_NONBLOCKING)
	    && !(inStatePtr->flags & CHANNEL_DEAD)) {
	(void) QorSetBlockMode(nullptr, inChan,
		inNb ? QOR_MODE_NONBLOCKING : QOR_MODE_BLOCKING);
    }
    // When one channel is both source and sink, its mode has just been restored and is not set a
    // second time.
    if (inStatePtr != outStatePtr) {
	int outNb = csPtr->writeFlags & CHANNEL_NONBLOCKING;
	if (outNb != (outStatePtr->flags & CHANNEL_NONBLOCKING)
		&& !(outStatePtr->flags & CHANNEL_DEAD)) {
	    (void) QorSetBlockMode(nullptr, outChan,
		    outNb ? QOR_MODE_NONBLOCKING : QOR_MODE_BLOCKING);
	}
    }
    // Buffering is cleared and then set from the saved bits, which undoes the unbuffered mode that
    // QorCopyChannel forced on the output. Other flags may have changed during the copy and are
    // left as they are.
    outStatePtr->flags &= ~(CHANNEL_LINEBUFFERED | CHANNEL_UNBUFFERED);
    outStatePtr->flags |= csPtr->writeFlags
	    & (CHANNEL_LINEBUFFERED | CHANNEL_UNBUFFERED);
    // Only a copy with a callback installs channel handlers, so only then are there any to remove.
    // They carry csPtr as data and have to be gone before it is freed, or a later event would
    // reach released memory.
    if (csPtr->cmdPtr != nullptr) {
	Qor_DeleteChannelHandler(inChan, CopyEventProc, csPtr);
	if (inChan != outChan) {
	    Qor_DeleteChannelHandler(outChan, CopyEventProc, csPtr);
	}
	Qor_DecrRefCount(csPtr->cmdPtr);
	csPtr->cmdPtr = nullptr;
    }
    Qor_Free(csPtr);
}

QOR_INTERNAL int
QorCopyChannel(Qor_Interp *interp, Qor_Channel inChan, Qor_Channel outChan,
	Qor_WideInt toRead, Qor_Obj *cmdPtr)
{
    Channel *inPtr = AsChannel(inChan)->state->bottomChanPtr;
    Channel *outPtr = AsChannel(outChan)->state->bottomChanPtr;
    ChannelState *inStatePtr = inPtr->state;
    ChannelState *outStatePtr = outPtr->state;

    // Only the direction in question is checked. A channel that is the source of one copy can
    // still be the sink of another, as a relay between two sockets needs.
    if (inStatePtr->csPtrR != nullptr) {
	return QorErrorf(interp, nullptr, "channel \"%s\" is busy",
		Qor_GetChannelName(inChan));
    }
    if (outStatePtr->csPtrW != nullptr) {
	return QorErrorf(interp, nullptr, "channel \"%s\" is busy",
		Qor_GetChannelName(outChan));
    }
    // The flags are captured before anything is altered; they are what QorStopCopy restores and
    // what option queries report during the copy.
    int readFlags = inStatePtr->flags;
    int writeFlags = outStatePtr->flags;
    int mode = cmdPtr ? QOR_MODE_NONBLOCKING : QOR_MODE_BLOCKING;
    int want = cmdPtr ? CHANNEL_NONBLOCKING : 0;

    if ((readFlags & CHANNEL_NONBLOCKING) != want) {
	if (QorSetBlockMode(interp, inChan, mode) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    if (inStatePtr != outStatePtr && (writeFlags & CHANNEL_NONBLOCKING) != want) {
	if (QorSetBlockMode(interp, outChan, mode) != QOR_OK) {
	    (void) QorSetBlockMode(nullptr, inChan,
		    (readFlags & CHANNEL_NONBLOCKING) ? QOR_MODE_NONBLOCKING
		    : QOR_MODE_BLOCKING);
	    return QOR_ERROR;
	}
    }
    outStatePtr->flags = (outStatePtr->flags & ~CHANNEL_LINEBUFFERED)
	    | CHANNEL_UNBUFFERED;

    int bufSize = inStatePtr->bufSize;
    // The data buffer is the tail of the structure, so one allocation covers both and one Qor_Free
    // releases them. The size is stored in the CopyState, and later reads are limited by that
    // value, not by the channel's current setting.
    auto *csPtr = static_cast<CopyState *>(
	    Qor_Alloc((unsigned) (offsetof(CopyState, buffer) + bufSize + 1)));
    csPtr->readPtr = inPtr;
    csPtr->writePtr = outPtr;
    csPtr->readFlags = readFlags;
    csPtr->writeFlags = writeFlags;
    csPtr->toRead = toRead < 0 ? -1 : toRead;
    csPtr->total = 0;
    csPtr->interp = interp;
    csPtr->cmdPtr = cmdPtr;
    csPtr->bufSize = bufSize;
    csPtr->timer = nullptr;
    if (cmdPtr != nullptr) {
	Qor_IncrRefCount(cmdPtr);
    }
    inStatePtr->csPtrR = csPtr;
    outStatePtr->csPtrW = csPtr;

    // A zero-length background copy still owes its callback. The timer runs it from the event
    // loop, after the command has returned. In the foreground zero goes through CopyData, which
    // gives a result of 0 directly.
    if (cmdPtr != nullptr && csPtr->toRead == 0) {
	csPtr->timer = Qor_CreateTimerHandler(0, ZeroTransferTimerProc, csPtr);
	return QOR_OK;
    }
    return CopyData(csPtr, 0);
}

/*
 * ------------------------------------------------------------------------
 * Host error numbers.
 * ------------------------------------------------------------------------
 */

namespace {

// Both strings are literals, so pointers handed out from the table stay valid for the life of the
// program and must not be freed.
struct ErrnoInfo {
    int code;
    const char *id;
    const char *msg;
};

const ErrnoInfo errnoTable[] = {
    {E2BIG, "E2BIG", "argument list too long"},
    {EACCES, "EACCES", "permission denied"},
    {EADDRINUSE, "EADDRINUSE", "address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "can't assign requested address"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "address family not supported by protocol"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
    {EALREADY, "EALREADY", "operation already in progress"},
    {EBADF, "EBADF", "bad file number"},
    {EBUSY, "EBUSY", "file busy"},
    {ECHILD, "ECHILD", "no children"},
    {ECONNABORTED, "ECONNABORTED", "software caused connection abort"},
    {ECONNREFUSED, "ECONNREFUSED", "connection refused"},
    {ECONNRESET, "ECONNRESET", "connection reset by peer"},
    {EDEADLK, "EDEADLK", "resource deadlock avoided"},
    {EDOM, "EDOM", "math argument out of range"},
    {EEXIST, "EEXIST", "file already exists"},
    {EFAULT, "EFAULT", "bad address in system call argument"},
    {EFBIG, "EFBIG", "file too large"},
    {EHOSTUNREACH, "EHOSTUNREACH", "host is unreachable"},
    {EINPROGRESS, "EINPROGRESS", "operation now in progress"},
    {EINTR, "EINTR", "interrupted system call"},
    {EINVAL, "EINVAL", "invalid argument"},
    {EIO, "EIO", "I/O error"},
    {EISCONN, "EISCONN", "socket is already connected"},
    {EISDIR, "EISDIR", "illegal operation on a directory"},
    {ELOOP, "ELOOP", "too many levels of symbolic links"},
    {EMFILE, "EMFILE", "too many open files"},
    {EMLINK, "EMLINK", "too many links"},
    {EMSGSIZE, "EMSGSIZE", "message too long"},
    {ENAMETOOLONG, "ENAMETOOLONG", "file name too long"},
    {ENETDOWN, "ENETDOWN", "network is down"},
    {ENETUNREACH, "ENETUNREACH", "network is unreachable"},
    {ENFILE, "ENFILE", "file table overflow"},
    {ENOBUFS, "ENOBUFS", "no buffer space available"},
    {ENODEV, "ENODEV", "no such device"},
    {ENOENT, "ENOENT", "no such file or directory"},
    {ENOEXEC, "ENOEXEC", "exec format error"},
    {ENOLCK, "ENOLCK", "no locks available"},
    {ENOMEM, "ENOMEM", "not enough memory"},
    {ENOSPC, "ENOSPC", "no space left on device"},
    {ENOSYS, "ENOSYS", "function not implemented"},
    {ENOTCONN, "ENOTCONN", "socket is not connected"},
    {ENOTDIR, "ENOTDIR", "not a directory"},
    {ENOTEMPTY, "ENOTEMPTY", "directory not empty"},
    {ENOTSOCK, "ENOTSOCK", "socket operation on non-socket"},
    {ENOTSUP, "ENOTSUP", "operation not supported"},
    {ENOTTY, "ENOTTY", "inappropriate device for ioctl"},
    {ENXIO, "ENXIO", "no such device or address"},
    {EOVERFLOW, "EOVERFLOW", "file too big"},
    {EPERM, "EPERM", "not owner"},
    {EPIPE, "EPIPE", "broken pipe"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", "protocol not supported"},
    {ERANGE, "ERANGE", "result too large"},
    {EROFS, "EROFS", "read-only file system"},
    {ESPIPE, "ESPIPE", "invalid seek"},
    {ESRCH, "ESRCH", "no such process"},
    {ETIMEDOUT, "ETIMEDOUT", "connection timed out"},
    {ETXTBSY, "ETXTBSY", "text file or pseudo-device busy"},
    {EXDEV, "EXDEV", "cross-domain link"},
};

const ErrnoInfo *
LookupErrno(int err)
{
    // The scan is linear and the first match wins. Two names with the same number on some host
    // would do no harm here, whereas in a switch they would not compile.
    for (const ErrnoInfo &e : errnoTable) {
	if (e.code == err) {
	    return &e;
	}
    }
    return nullptr;
}

}  // namespace

extern "C" {

QOR_API int
Qor_GetErrno(void)
{
    return errno;
}

QOR_API void
Qor_SetErrno(int err)
{
    errno = err;
}

QOR_API const char *
Qor_ErrnoId(void)
{
    // The name is taken from the current errno, while Qor_ErrnoMsg gets its number as an argument.
    // A caller that wants both for one error must read them before errno changes.
    const ErrnoInfo *e = LookupErrno(errno);
    return e ? e->id : "unknown error";
}

QOR_API const char *
Qor_ErrnoMsg(int err)
{
    const ErrnoInfo *e = LookupErrno(err);
    if (e != nullptr) {
	return e->msg;
    }
    // strerror texts are constant for the known range on this host.
    return err == 0 ? "no error" : "unknown error";
}

QOR_API const char *
Qor_PosixError(Qor_Interp *interp)
{
    // errno is saved on entry and put back before returning, since setting the error code may
    // disturb it. A caller can therefore still examine the error afterwards. With a null
    // interpreter only the message is returned.
    int err = errno;
    const char *id = Qor_ErrnoId();
    const char *msg = Qor_ErrnoMsg(err);
    if (interp != nullptr) {
	Qor_SetErrorCode(interp, "POSIX", id, msg, (char *) nullptr);
    }
    errno = err;
    return msg;
}

}  // extern "C"

/*
 * ------------------------------------------------------------------------
 * Descriptor accessors.
 * ------------------------------------------------------------------------
 */

namespace {

inline int
VersionOf(const Qor_ChannelType *chanTypePtr)
{
    // The version slot holds either a small number from 2 to 5 or, in the oldest layout, a pointer
    // to the block mode procedure. Any other value counts as version 1, so a new version number
    // must be added to this range or its descriptors would be misread.
    uintptr_t v = (uintptr_t) chanTypePtr->version;
    return (v >= 2 && v <= 5) ? (int) v : 1;
}

}  // namespace

extern "C" {

QOR_API const char *
Qor_ChannelName(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->typeName;
}

QOR_API Qor_ChannelTypeVersion
Qor_ChannelVersion(const Qor_ChannelType *chanTypePtr)
{
    return (Qor_ChannelTypeVersion) (uintptr_t) VersionOf(chanTypePtr);
}

QOR_API Qor_DriverBlockModeProc *
Qor_ChannelBlockModeProc(const Qor_ChannelType *chanTypePtr)
{
    // In a version 1 descriptor the procedure sits in the version slot itself, so that slot is
    // cast back to a function pointer. From version 2 on it has its own field.
    if (VersionOf(chanTypePtr) == 1) {
	return reinterpret_cast<Qor_DriverBlockModeProc *>(
		(void *) chanTypePtr->version);
    }
    return chanTypePtr->blockModeProc;
}

QOR_API Qor_DriverCloseProc *
Qor_ChannelCloseProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->closeProc;
}

QOR_API Qor_DriverClose2Proc *
Qor_ChannelClose2Proc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->close2Proc;
}

QOR_API Qor_DriverInputProc *
Qor_ChannelInputProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->inputProc;
}

QOR_API Qor_DriverOutputProc *
Qor_ChannelOutputProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->outputProc;
}

QOR_API Qor_DriverSeekProc *
Qor_ChannelSeekProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->seekProc;
}

QOR_API Qor_DriverSetOptionProc *
Qor_ChannelSetOptionProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->setOptionProc;
}

QOR_API Qor_DriverGetOptionProc *
Qor_ChannelGetOptionProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->getOptionProc;
}

QOR_API Qor_DriverWatchProc *
Qor_ChannelWatchProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->watchProc;
}

QOR_API Qor_DriverGetHandleProc *
Qor_ChannelGetHandleProc(const Qor_ChannelType *chanTypePtr)
{
    return chanTypePtr->getHandleProc;
}

QOR_API Qor_DriverFlushProc *
Qor_ChannelFlushProc(const Qor_ChannelType *chanTypePtr)
{
    // The field exists only from version 2 on. For an older descriptor null is returned without
    // reading it, because the memory there may not belong to the structure. The accessors below do
    // the same with their own minimum version.
    return VersionOf(chanTypePtr) >= 2 ? chanTypePtr->flushProc : nullptr;
}

QOR_API Qor_DriverHandlerProc *
Qor_ChannelHandlerProc(const Qor_ChannelType *chanTypePtr)
{
    return VersionOf(chanTypePtr) >= 2 ? chanTypePtr->handlerProc : nullptr;
}

QOR_API Qor_DriverWideSeekProc *
Qor_ChannelWideSeekProc(const Qor_ChannelType *chanTypePtr)
{
    return VersionOf(chanTypePtr) >= 3 ? chanTypePtr->wideSeekProc : nullptr;
}

QOR_API Qor_DriverThreadActionProc *
Qor_ChannelThreadActionProc(const Qor_ChannelType *chanTypePtr)
{
    return VersionOf(chanTypePtr) >= 4 ? chanTypePtr->threadActionProc : nullptr;
}

QOR_API Qor_DriverTruncateProc *
Qor_ChannelTruncateProc(const Qor_ChannelType *chanTypePtr)
{
    return VersionOf(chanTypePtr) >= 5 ? chanTypePtr->truncateProc : nullptr;
}

}  // extern "C"
