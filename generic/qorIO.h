/*
 * qorIO.h --
 *
 *	Internal records of the channel core (qorIO.cc, qorIOUtil.cc) and the
 *	declarations shared with the channel commands and the host drivers.
 *	Drivers normally need only the public interface in qor.h.
 */

#ifndef QOR_IO_H
#define QOR_IO_H

#include "qorInterp.h"

/* Bytes of slack before and after every buffer's data area. */
#define BUFFER_PADDING		16
#define CHANNELBUFFER_DEFAULT_SIZE	(1024 * 4)
#define MAX_CHANNEL_BUFFER_SIZE		(1024 * 1024)

struct ChannelState;
struct CopyState;

struct ChannelBuffer {
    int nextAdded;		/* where the next byte is stored */
    int nextRemoved;		/* next byte to consume */
    int bufLength;		/* end of the usable area */
    ChannelBuffer *next;
    char buf[1];		/* bufLength + BUFFER_PADDING bytes */
};

/* One layer of a channel stack. */
struct Channel {
    ChannelState *state;
    ClientData instanceData;
    const Qor_ChannelType *typePtr;
    Channel *downChan;		/* layer below, null at the bottom */
    Channel *upChan;		/* layer above, null at the top */
    ChannelBuffer *inQueueHead;	/* read ahead before a transform was pushed */
    ChannelBuffer *inQueueTail;
    int refCount;		/* holders beyond the stack (preserve) */
};

struct ChannelHandler {
    Channel *chanPtr;
    int mask;
    Qor_ChannelProc *proc;
    ClientData clientData;
    ChannelHandler *next;
};

struct CloseCallback {
    Qor_CloseProc *proc;
    ClientData clientData;
    CloseCallback *next;
};

struct EventScriptRecord {
    Channel *chanPtr;
    Qor_Obj *scriptPtr;		/* one reference */
    Qor_Interp *interp;
    int mask;
    EventScriptRecord *next;
};

struct ChannelState {
    char *channelName;		/* at least 7 bytes */
    int flags;
    Qor_Encoding encoding;	/* null: binary */
    int inputEncodingState;
    int inputEncodingFlags;
    int outputEncodingState;
    int outputEncodingFlags;
    int inputTranslation;
    int outputTranslation;
    int inEofChar;
    int outEofChar;
    int unreportedError;	/* deferred POSIX error of a background flush */
    Qor_Obj *unreportedMsg;	/* and its driver message */
    Qor_Obj *chanMsg;		/* message left by a driver */
    int refCount;
    CloseCallback *closeCbPtr;
    char *outputStage;		/* bufSize + 2 bytes, or null */
    ChannelBuffer *curOutPtr;
    ChannelBuffer *outQueueHead;
    ChannelBuffer *outQueueTail;
    ChannelBuffer *saveInBufPtr;	/* one spare input buffer */
    ChannelBuffer *inQueueHead;
    ChannelBuffer *inQueueTail;
    ChannelHandler *chPtr;
    int interestMask;
    EventScriptRecord *scriptRecordPtr;
    int bufSize;
    Qor_TimerToken timer;
    CopyState *csPtrR;		/* background copy reading this channel */
    CopyState *csPtrW;		/* and writing it */
    Channel *topChanPtr;
    Channel *bottomChanPtr;
    ChannelState *nextCSPtr;	/* the owning thread's list of open states */
    Qor_ThreadId managingThread;
    int epoch;			/* bumped when the stack changes */
    int utf8;			/* encoding is utf-8: fast conversions */
    /*
     * Line reads in progress: the record's free waits for them, so that
     * a line read needs no global preserve. And what the top driver was
     * last asked to watch, so that a line read need not ask again.
     */
    int getsDepth;
    bool freeAfterGets;
    Channel *watchedChan;
    int watchedEpoch;
    int watchedMask;
};

/* State flags; READABLE and WRITABLE come from qor.h. */
#define CHANNEL_NONBLOCKING	(1 << 3)
#define CHANNEL_LINEBUFFERED	(1 << 4)
#define CHANNEL_UNBUFFERED	(1 << 5)
#define BUFFER_READY		(1 << 6)
#define BG_FLUSH_SCHEDULED	(1 << 7)
#define CHANNEL_CLOSED		(1 << 8)
#define CHANNEL_EOF		(1 << 9)
#define CHANNEL_STICKY_EOF	(1 << 10)
#define CHANNEL_BLOCKED		(1 << 11)
#define INPUT_SAW_CR		(1 << 12)
#define CHANNEL_DEAD		(1 << 13)
#define CHANNEL_NEED_MORE_DATA	(1 << 14)
#define INPUT_NEED_NL		(1 << 15)
#define CHANNEL_RAW_MODE	(1 << 16)
#define CHANNEL_INCLOSE		(1 << 19)
#define CHANNEL_TAINTED		(1 << 20)
#define CHANNEL_CLOSEDWRITE	(1 << 21)

/* End-of-line modes. */
#define TRANSLATE_AUTO	0
#define TRANSLATE_CR	1
#define TRANSLATE_LF	2
#define TRANSLATE_CRLF	3

struct CopyState {
    Channel *readPtr;
    Channel *writePtr;
    int readFlags;
    int writeFlags;
    Qor_WideInt toRead;		/* -1: until end of file */
    Qor_WideInt total;
    Qor_Interp *interp;
    Qor_Obj *cmdPtr;		/* completion command (one reference) or null */
    int bufSize;
    Qor_TimerToken timer;	/* completes a zero-length background copy */
    char buffer[1];		/* bufSize bytes */
};

inline Channel *AsChannel(Qor_Channel chan) {
    return reinterpret_cast<Channel *>(chan);
}
inline Qor_Channel AsChanToken(Channel *chanPtr) {
    return reinterpret_cast<Qor_Channel>(chanPtr);
}

/* ---- Core (qorIO.cc, qorIOUtil.cc) ---- */

/* Channel from a name value, through the "channel" value type. */
QOR_INTERNAL int	QorGetChannelFromObj(Qor_Interp *interp,
			    Qor_Obj *objPtr, Qor_Channel *chanPtr,
			    int *modePtr);
QOR_INTERNAL int	QorCopyChannel(Qor_Interp *interp, Qor_Channel inChan,
			    Qor_Channel outChan, Qor_WideInt toRead,
			    Qor_Obj *cmdPtr);
QOR_INTERNAL void	QorInitIOSubsystem(void);
/* Thread exit; runs from a thread exit handler, safe to call twice. */
QOR_INTERNAL void	QorFinalizeIOSubsystem(void);
/* Qor_Read and Qor_ReadChars without the error check (copy engine). */
QOR_INTERNAL int	QorDoRead(Qor_Channel chan, char *dst, int bytesToRead);
QOR_INTERNAL int	QorDoReadChars(Qor_Channel chan, Qor_Obj *objPtr,
			    int toRead, int appendFlag);
/* Writes without the error check (copy engine). */
QOR_INTERNAL int	QorDoWrite(Qor_Channel chan, const char *src, int len);
QOR_INTERNAL int	QorDoWriteChars(Qor_Channel chan, const char *src,
			    int len);
/* Blocking mode of every layer; message in interp on failure. */
QOR_INTERNAL int	QorSetBlockMode(Qor_Interp *interp, Qor_Channel chan,
			    int mode);
QOR_INTERNAL void	QorUpdateInterest(Qor_Channel chan);
/* Closes an escape encoding's output sequence; 0 or a POSIX error. */
QOR_INTERNAL int	QorFlushEncoder(Qor_Channel chan);
/* Ends a background copy without running its command (null: nothing). */
QOR_INTERNAL void	QorStopCopy(CopyState *csPtr);
/* A driver message (options... message) becomes the result. */
QOR_INTERNAL void	QorApplyChannelMessage(Qor_Interp *interp,
			    Qor_Obj *msg);
/* The script of the file-event command (fileevent, chan event). */
QOR_INTERNAL int	QorChannelEventScript(Qor_Interp *interp,
			    Qor_Channel chan, int mask, Qor_Obj *scriptPtr,
			    int query);

/* ---- Host layer (unix/, the iohost module) ---- */

/* The default channel of QOR_STDIN, QOR_STDOUT or QOR_STDERR, or null. */
QOR_INTERNAL Qor_Channel QorpGetDefaultStdChannel(int type);

#endif /* QOR_IO_H */
