/*
 * qorIOUtil.cc --
 *
 *	The copy engine behind fcopy (synchronous and background) and the
 *	host error numbers: their symbolic names, texts and error codes.
 *	The channel core itself is in qorIO.cc.
 */

#include "qorIO.h"

#include <cerrno>
#include <cstring>

namespace {

void CopyEventProc(ClientData clientData, int mask);
int CopyData(CopyState *csPtr, int mask);

void
ZeroTransferTimerProc(ClientData clientData)
{
    auto *csPtr = static_cast<CopyState *>(clientData);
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
    bool background = csPtr->cmdPtr != nullptr;
    bool moveBytes = inStatePtr->encoding == nullptr
	    || inStatePtr->encoding == outStatePtr->encoding;
    ObjRef bufObj;
    Qor_Obj *errObj = nullptr;

    if (!moveBytes) {
	bufObj = ObjRef(Qor_NewObj());
    }
    while (csPtr->toRead != 0) {
	Qor_Obj *msg = nullptr;
	if (PendingError(inChan, &msg)) {
	    errObj = IOErrorObj(interp, "error reading \"%s\": ", inChan, msg);
	    break;
	}
	if (PendingError(outChan, &msg)) {
	    errObj = IOErrorObj(interp, "error writing \"%s\": ", outChan, msg);
	    break;
	}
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
	if (wrote < 0) {
	    Qor_GetChannelError(outChan, &msg);
	    errObj = IOErrorObj(interp, "error writing \"%s\": ", outChan, msg);
	    break;
	}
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
    ObjRef cmdPtr(csPtr->cmdPtr);
    Qor_Preserve(interp);
    QorStopCopy(csPtr);
    int code = QOR_OK;
    if (cmdPtr) {
	ObjRef cmd(Qor_DuplicateObj(cmdPtr.get()));
	Qor_ListObjAppendElement(nullptr, cmd.get(), Qor_NewWideIntObj(total));
	if (errObj != nullptr) {
	    Qor_ListObjAppendElement(nullptr, cmd.get(), errObj);
	}
	code = Qor_EvalObjEx(interp, cmd.get(), QOR_EVAL_GLOBAL);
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

    inStatePtr->csPtrR = nullptr;
    outStatePtr->csPtrW = nullptr;
    if (csPtr->timer != nullptr) {
	Qor_DeleteTimerHandler(csPtr->timer);
    }
    int inNb = csPtr->readFlags & CHANNEL_NONBLOCKING;
    if (inNb != (inStatePtr->flags & CHANNEL_NONBLOCKING)
	    && !(inStatePtr->flags & CHANNEL_DEAD)) {
	(void) QorSetBlockMode(nullptr, inChan,
		inNb ? QOR_MODE_NONBLOCKING : QOR_MODE_BLOCKING);
    }
    if (inStatePtr != outStatePtr) {
	int outNb = csPtr->writeFlags & CHANNEL_NONBLOCKING;
	if (outNb != (outStatePtr->flags & CHANNEL_NONBLOCKING)
		&& !(outStatePtr->flags & CHANNEL_DEAD)) {
	    (void) QorSetBlockMode(nullptr, outChan,
		    outNb ? QOR_MODE_NONBLOCKING : QOR_MODE_BLOCKING);
	}
    }
    outStatePtr->flags &= ~(CHANNEL_LINEBUFFERED | CHANNEL_UNBUFFERED);
    outStatePtr->flags |= csPtr->writeFlags
	    & (CHANNEL_LINEBUFFERED | CHANNEL_UNBUFFERED);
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

    if (inStatePtr->csPtrR != nullptr) {
	return QorErrorf(interp, nullptr, "channel \"%s\" is busy",
		Qor_GetChannelName(inChan));
    }
    if (outStatePtr->csPtrW != nullptr) {
	return QorErrorf(interp, nullptr, "channel \"%s\" is busy",
		Qor_GetChannelName(outChan));
    }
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
