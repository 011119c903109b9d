// An in-memory channel driver for the channel tests: reads follow a plan
// (chunk sizes, EAGAIN, EINTR, errors), writes are recorded and can be
// short, blocked or fail. The record belongs to the test; closing only
// marks it. Also a seekable "memfile" and an upper-casing transform.
#ifndef MEMCHAN_H
#define MEMCHAN_H

#include "qorIO.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>

// Channel driver callbacks cast their client data to this struct, so a test scripts a channel by
// setting fields and checks it by reading them afterwards. Data to be read is taken from `input`
// at `inPos`, and written data is appended to `output`; the seekable variant instead reads and
// writes `file` at the common position `pos`. Where a plan applies, a call takes one step from its
// front before looking at the data, and an empty plan sets no limit. The type tables combine these
// callbacks into a pipe-like and a seekable channel, while UpperTransform is stacked on another
// channel and passes its bytes through in upper case.
struct MemChan {
    // Input side.
    std::string input;
    size_t inPos = 0;
    // One step is used per input call. With `input` "abcdef" and the plan {3, -EINTR}, large reads
    // give "abc", then -1 with EINTR, then "def".
    std::deque<int> readPlan;	// > 0: at most that many bytes; < 0: -errno
    bool inputEnded = true;	// exhausted input: EOF, else EAGAIN
    int reads = 0;
    // Output side.
    std::string output;
    std::deque<int> writePlan;	// > 0: at most that many bytes; < 0: -errno
    bool writeBlocked = false;	// EAGAIN while set
    int writes = 0;
    // Seekable mode: one shared buffer with a position.
    std::string file;
    long long pos = 0;
    // Driver bookkeeping.
    int closed = 0;
    // Half closes are counted here and in `closedWrite`; a full close raises `closed` alone.
    int closedRead = 0;
    int closedWrite = 0;
    int closeResult = 0;
    int watchMask = 0;
    void (*onWatch)(MemChan *) = nullptr;	// called after each watch call
    int blockMode = 0;
    int inserts = 0;
    int removes = 0;
    Qor_Channel chan = nullptr;

    void Feed(const std::string &s) { input += s; }
};

inline int
MemInput(ClientData cd, char *buf, int toRead, int *errorCodePtr)
{
    auto *m = static_cast<MemChan *>(cd);
    m->reads++;
    if (!m->readPlan.empty()) {
	int step = m->readPlan.front();
	m->readPlan.pop_front();
	if (step < 0) {
	    *errorCodePtr = -step;
	    return -1;
	}
	// A step can lower the caller's limit but not raise it, so a read cannot overrun `buf`.
	toRead = std::min(toRead, step);
    }
    size_t avail = m->input.size() - m->inPos;
    if (avail == 0) {
	if (m->inputEnded) {
	    return 0;
	}
	*errorCodePtr = EAGAIN;
	return -1;
    }
    int n = (int) std::min<size_t>(avail, (size_t) toRead);
    std::memcpy(buf, m->input.data() + m->inPos, (size_t) n);
    m->inPos += (size_t) n;
    return n;
}

inline int
MemOutput(ClientData cd, const char *buf, int toWrite, int *errorCodePtr)
{
    auto *m = static_cast<MemChan *>(cd);
    m->writes++;
    if (!m->writePlan.empty()) {
	int step = m->writePlan.front();
	m->writePlan.pop_front();
	if (step < 0) {
	    *errorCodePtr = -step;
	    return -1;
	}
	toWrite = std::min(toWrite, step);
    }
    // The plan step has already been removed here, so a blocked call still uses one up, and a
    // planned error is reported in place of EAGAIN.
    if (m->writeBlocked) {
	*errorCodePtr = EAGAIN;
	return -1;
    }
    m->output.append(buf, (size_t) toWrite);
    return toWrite;
}

inline int
MemClose(ClientData cd, Qor_Interp *)
{
    auto *m = static_cast<MemChan *>(cd);
    m->closed++;
    return m->closeResult;
}

inline int
MemClose2(ClientData cd, Qor_Interp *, int flags)
{
    auto *m = static_cast<MemChan *>(cd);
    // Zero flags mean a full close, the one case that returns `closeResult`. A half close just
    // counts the sides named in the flags and succeeds.
    if (flags == 0) {
	m->closed++;
	return m->closeResult;
    }
    if (flags & READABLE) {
	m->closedRead++;
    }
    if (flags & WRITABLE) {
	m->closedWrite++;
    }
    return 0;
}

inline void
MemWatch(ClientData cd, int mask)
{
    auto *m = static_cast<MemChan *>(cd);
    m->watchMask = mask;
    // The mask is stored first, so the hook sees the new value and may act on the channel record.
    if (m->onWatch != nullptr) {
	m->onWatch(m);
    }
}

inline int
MemBlockMode(ClientData cd, int mode)
{
    static_cast<MemChan *>(cd)->blockMode = mode;
    return 0;
}

inline void
MemThreadAction(ClientData cd, int action)
{
    auto *m = static_cast<MemChan *>(cd);
    (action == QOR_CHANNEL_THREAD_INSERT ? m->inserts : m->removes)++;
}

inline int
MemGetOption(ClientData, Qor_Interp *interp, const char *optionName,
	Qor_DString *dsPtr)
{
    // A null name asks for every option, so the answer is a name and value pair; a named query
    // gets the value alone.
    if (optionName == nullptr) {
	Qor_DStringAppendElement(dsPtr, "-peer");
	Qor_DStringAppendElement(dsPtr, "memory");
	return QOR_OK;
    }
    if (std::strcmp(optionName, "-peer") == 0) {
	Qor_DStringAppendElement(dsPtr, "memory");
	return QOR_OK;
    }
    return Qor_BadChannelOption(interp, optionName, "peer");
}

/* A pipe-like channel: half close through close2Proc. */
inline const Qor_ChannelType memChannelType = {
    "mem", QOR_CHANNEL_VERSION_5, QOR_CLOSE2PROC, MemInput, MemOutput,
    nullptr, nullptr, MemGetOption, MemWatch, nullptr, MemClose2,
    MemBlockMode, nullptr, nullptr, nullptr, MemThreadAction, nullptr
};

// Seekable: reads and writes share `file` at `pos`.

inline int
FileInput(ClientData cd, char *buf, int toRead, int *errorCodePtr)
{
    auto *m = static_cast<MemChan *>(cd);
    if (!m->readPlan.empty()) {
	int step = m->readPlan.front();
	m->readPlan.pop_front();
	if (step < 0) {
	    *errorCodePtr = -step;
	    return -1;
	}
	toRead = std::min(toRead, step);
    }
    // Signed arithmetic matters because a seek or truncation can leave `pos` beyond the end. With
    // 4 bytes and `pos` 10 this gives -6, which reads as end of file instead of a huge unsigned
    // count.
    long long avail = (long long) m->file.size() - m->pos;
    if (avail <= 0) {
	return 0;
    }
    int n = (int) std::min<long long>(avail, toRead);
    std::memcpy(buf, m->file.data() + m->pos, (size_t) n);
    m->pos += n;
    return n;
}

inline int
FileOutput(ClientData cd, const char *buf, int toWrite, int *)
{
    auto *m = static_cast<MemChan *>(cd);
    // A write beyond the end first fills the gap with zero bytes; without this, string::replace
    // would throw for a start past the size.
    if ((long long) m->file.size() < m->pos) {
	m->file.resize((size_t) m->pos);
    }
    // Replaces the overlap and appends the rest: "abcdef" at position 4 with "XYZ" swaps out 2
    // bytes for 3 and becomes "abcdXYZ", leaving `pos` at 7.
    m->file.replace((size_t) m->pos,
	    std::min<size_t>((size_t) toWrite, m->file.size() - (size_t) m->pos),
	    buf, (size_t) toWrite);
    m->pos += toWrite;
    return toWrite;
}

inline Qor_WideInt
FileWideSeek(ClientData cd, Qor_WideInt offset, int mode, int *errorCodePtr)
{
    auto *m = static_cast<MemChan *>(cd);
    long long base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? m->pos
	    : (long long) m->file.size();
    // A target before the start is refused with `pos` unchanged. A target past the end is
    // accepted, and the gap is filled by a later write.
    if (base + offset < 0) {
	*errorCodePtr = EINVAL;
	return -1;
    }
    m->pos = base + offset;
    return m->pos;
}

inline int
FileSeek(ClientData cd, long offset, int mode, int *errorCodePtr)
{
    return (int) FileWideSeek(cd, offset, mode, errorCodePtr);
}

inline int
FileTruncate(ClientData cd, Qor_WideInt length)
{
    // Growing adds zero bytes. `pos` is left alone, so it may end up past the new end.
    static_cast<MemChan *>(cd)->file.resize((size_t) length);
    return 0;
}

inline const Qor_ChannelType memFileType = {
    "memfile", QOR_CHANNEL_VERSION_5, MemClose, FileInput, FileOutput,
    FileSeek, nullptr, nullptr, MemWatch, nullptr, nullptr, MemBlockMode,
    nullptr, nullptr, FileWideSeek, nullptr, FileTruncate
};

/* Only the 32-bit seek: large offsets must fail with EOVERFLOW. */
inline const Qor_ChannelType memFile32Type = {
    "memfile32", QOR_CHANNEL_VERSION_2, MemClose, FileInput, FileOutput,
    FileSeek, nullptr, nullptr, MemWatch, nullptr, nullptr, MemBlockMode,
    nullptr, nullptr, FileWideSeek, nullptr, FileTruncate
};

// A transform that upper-cases ASCII both ways and counts what it sees.

struct UpperTransform {
    // Must be set before any I/O, since both directions find the channel below through it.
    Qor_Channel self = nullptr;
    std::string seen;		// every byte read from below, once
    int closed = 0;
};

inline int
UpperInput(ClientData cd, char *buf, int toRead, int *errorCodePtr)
{
    auto *t = static_cast<UpperTransform *>(cd);
    int n = Qor_ReadRaw(Qor_GetStackedChannel(t->self), buf, toRead);
    if (n < 0) {
	*errorCodePtr = Qor_GetErrno();
	return -1;
    }
    // Recorded before the conversion, so `seen` keeps the original case.
    t->seen.append(buf, (size_t) n);
    for (int i = 0; i < n; i++) {
	if (buf[i] >= 'a' && buf[i] <= 'z') {
	    buf[i] = (char) (buf[i] - 'a' + 'A');
	}
    }
    return n;
}

inline int
UpperOutput(ClientData cd, const char *buf, int toWrite, int *errorCodePtr)
{
    auto *t = static_cast<UpperTransform *>(cd);
    // The caller's buffer is const, so the conversion works on a copy.
    std::string s(buf, (size_t) toWrite);
    for (char &c : s) {
	if (c >= 'a' && c <= 'z') {
	    c = (char) (c - 'a' + 'A');
	}
    }
    // Conversion keeps the length, so a short count from below is also the right count of the
    // caller's bytes.
    int n = Qor_WriteRaw(Qor_GetStackedChannel(t->self), s.data(), toWrite);
    if (n < 0) {
	*errorCodePtr = Qor_GetErrno();
    }
    return n;
}

inline int
UpperClose(ClientData cd, Qor_Interp *)
{
    static_cast<UpperTransform *>(cd)->closed++;
    return 0;
}

inline int
UpperHandler(ClientData, int mask)
{
    // Passing the mask on unchanged lets events from below reach the channel above.
    return mask;
}

inline const Qor_ChannelType upperTransformType = {
    "upper", QOR_CHANNEL_VERSION_5, UpperClose, UpperInput, UpperOutput,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    UpperHandler, nullptr, nullptr, nullptr
};

#endif /* MEMCHAN_H */
