/*
 * qorUnixChan.cc --
 *
 *	The "file" and "tty" channel drivers over POSIX descriptors, the
 *	access-mode parser of open, the default standard channels and
 *	Qor_GetOpenFile. Buffering and translation belong to the channel
 *	core (generic/qorIO.cc); pipes to children to qorUnixPipe.cc.
 */

#include "qorFileSystem.h"
#include "qorIO.h"
#include "qorUnix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

/* Sockets make their own channels (unix/qorUnixSock.cc) when present. */
QOR_INTERNAL Qor_Channel QorpMakeTcpClientChannelMode(ClientData sock, int mode)
	__attribute__((weak));

namespace {

// Runs file and terminal channels over POSIX descriptors, both built on one record that ties a
// descriptor to its channel and open directions. An access string is parsed into open flags, the
// flags yield a descriptor, and MakeChannel binds it to a driver table; after that the channel
// core calls the driver functions with the record as instance data. The two drivers share reading,
// writing, watching and closing, while the terminal one adds line settings through termios and
// offers no seek. Closing frees the record, so nothing may use it afterwards. Helpers set blocking
// mode and wait on a bare descriptor.
struct FileChannelRecord {
    Qor_Channel channel;
    int fd;
    int modeMask;	/* open directions plus EXCEPTION */
};

/* ---------------------------------------------------------------------
 * The file driver.
 */

int
FileBlockModeProc(ClientData instanceData, int mode)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    // The result is an errno value with 0 for success, not the -1 of the helper; FileTruncateProc
    // follows the same convention.
    return QorUnixSetBlockingMode(fsPtr->fd, mode) < 0 ? errno : 0;
}

// Makes one read call and passes a short count on as it is. 0 means end of file; a failure, EINTR
// and EAGAIN included, becomes -1 with the errno value in *errorCodePtr. Nothing is retried here.
int
FileInputProc(ClientData instanceData, char *buf, int toRead, int *errorCodePtr)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    *errorCodePtr = 0;
    ssize_t n = read(fsPtr->fd, buf, (size_t) toRead);
    if (n < 0) {
	*errorCodePtr = errno;
	return -1;
    }
    return (int) n;
}

// Makes a single write attempt and returns the number of bytes taken, which can be less than
// toWrite; the remainder is left to the caller.
int
FileOutputProc(ClientData instanceData, const char *buf, int toWrite,
	int *errorCodePtr)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    *errorCodePtr = 0;
    // POSIX leaves a zero-length write unspecified for anything but a regular file, so an empty
    // request does not reach the descriptor.
    if (toWrite == 0) {
	return 0;
    }
    ssize_t n = write(fsPtr->fd, buf, (size_t) toWrite);
    if (n < 0) {
	*errorCodePtr = errno;
	return -1;
    }
    return (int) n;
}

// Returns an errno value or 0. The record is freed even when close fails, so the instance data is
// dead after this call whatever the result.
int
FileCloseProc(ClientData instanceData, Qor_Interp *)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    int errorCode = 0;
    // The handler goes first, while the number still names this file. After close the system can
    // give the same number to another file, which would then inherit the old watch.
    Qor_DeleteFileHandler(fsPtr->fd);
    /* The standard descriptors outlive an exiting thread's channels. */
    if (!QorInThreadExit() || fsPtr->fd > 2) {
	if (close(fsPtr->fd) < 0) {
	    errorCode = errno;
	}
    }
    Qor_Free(fsPtr);
    return errorCode;
}

// The result is an int, so a position above INT_MAX cannot be reported. The old position is read
// first so that such a seek can be undone before EOVERFLOW is returned.
int
FileSeekProc(ClientData instanceData, long offset, int mode, int *errorCodePtr)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    // This query also fails on a descriptor that cannot seek, such as a pipe, before anything has
    // moved.
    off_t oldLoc = lseek(fsPtr->fd, 0, SEEK_CUR);
    if (oldLoc == -1) {
	*errorCodePtr = errno;
	return -1;
    }
    off_t newLoc = lseek(fsPtr->fd, (off_t) offset, mode);
    if (newLoc == -1) {
	*errorCodePtr = errno;
	return -1;
    }
    // With a 64-bit off_t, a seek to 3000000000 succeeds in lseek but exceeds 2147483647, so the
    // file goes back to oldLoc.
    if (newLoc > INT_MAX) {
	*errorCodePtr = EOVERFLOW;
	(void) lseek(fsPtr->fd, oldLoc, SEEK_SET);
	return -1;
    }
    *errorCodePtr = 0;
    return (int) newLoc;
}

// Reports the position in full width, so it needs neither the range check nor the way back of
// FileSeekProc. Failure is -1 with the errno value in *errorCodePtr.
Qor_WideInt
FileWideSeekProc(ClientData instanceData, Qor_WideInt offset, int mode,
	int *errorCodePtr)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    off_t newLoc = lseek(fsPtr->fd, (off_t) offset, mode);
    *errorCodePtr = newLoc == -1 ? errno : 0;
    return (Qor_WideInt) newLoc;
}

// The file position stays where it is, even when it then lies past the new end.
int
FileTruncateProc(ClientData instanceData, Qor_WideInt length)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    return ftruncate(fsPtr->fd, (off_t) length) < 0 ? errno : 0;
}

// Links the notifier to the channel core. FileWatchProc registers it with the channel, not the
// record, as client data, so the cast here must stay in step with that call.
void
FileNotify(ClientData clientData, int mask)
{
    Qor_NotifyChannel(static_cast<Qor_Channel>(clientData), mask);
}

void
FileWatchProc(ClientData instanceData, int mask)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    // Interest in a direction the channel was not opened for is dropped: a read-only channel asked
    // for READABLE and WRITABLE is watched for READABLE. If nothing is left, the handler is
    // removed instead of being installed with an empty mask.
    mask &= fsPtr->modeMask;
    if (mask) {
	Qor_CreateFileHandler(fsPtr->fd, mask, FileNotify, fsPtr->channel);
    } else {
	Qor_DeleteFileHandler(fsPtr->fd);
    }
}

// Hands out the descriptor as a pointer-sized value; QorpMakeFile and Qor_GetOpenFile cast it back
// through intptr_t. The channel still owns it. A direction outside modeMask gives QOR_ERROR and
// leaves *handlePtr untouched.
int
FileGetHandleProc(ClientData instanceData, int direction, ClientData *handlePtr)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    if (direction & fsPtr->modeMask) {
	*handlePtr = reinterpret_cast<ClientData>((std::intptr_t) fsPtr->fd);
	return QOR_OK;
    }
    return QOR_ERROR;
}

/* ---------------------------------------------------------------------
 * The terminal driver: the file driver plus serial options.
 */

struct SpeedEntry {
    int baud;
    speed_t speed;
};

// Rows ascend by rate, which decides ties in TtyGetSpeed. Both lookups stop at a negative baud, so
// the end marker must be negative: 0 is a real row, B0. Optional rates appear where the system
// defines them.
const SpeedEntry speeds[] = {
    {0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150},
    {200, B200}, {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800},
    {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
#ifdef EXTA
    {19200, EXTA},
#endif
    {38400, B38400},
#ifdef EXTB
    {38400, EXTB},
#endif
    {57600, B57600},
#ifdef B76800
    {76800, B76800},
#endif
    {115200, B115200},
#ifdef B153600
    {153600, B153600},
#endif
    {230400, B230400},
#ifdef B307200
    {307200, B307200},
#endif
    {460800, B460800},
    {-1, 0}
};

// Picks the nearest rate in the table, so an unlisted one is rounded, not refused. On a tie the
// earlier row stays: 14400 is 4800 away from both 9600 and 19200 and gives B9600. Requests above
// the last row get that row.
speed_t
TtyGetSpeed(int baud)
{
    int bestIdx = 0, bestDiff = INT_MAX;
    for (int i = 0; speeds[i].baud >= 0; i++) {
	int diff = speeds[i].baud - baud;
	if (diff < 0) {
	    diff = -diff;
	}
	if (diff < bestDiff) {
	    bestIdx = i;
	    bestDiff = diff;
	}
    }
    return speeds[bestIdx].speed;
}

// Looks a speed code up exactly. Where EXTA or EXTB repeats a code, the earlier row answers with
// the same rate; a code missing from the table gives 0.
int
TtyGetBaud(speed_t speed)
{
    for (int i = 0; speeds[i].baud >= 0; i++) {
	if (speeds[i].speed == speed) {
	    return speeds[i].baud;
	}
    }
    return 0;
}

// Puts a newly opened line into raw mode: no translation, echo, line assembly or signal
// characters, and the receiver enabled. Speed, parity and character size keep their values. A
// descriptor whose settings cannot be read is left alone.
void
TtyInit(int fd)
{
    struct termios iostate;
    if (tcgetattr(fd, &iostate) != 0) {
	return;
    }
    // A line that is already raw skips tcsetattr, which with TCSADRAIN would wait for pending
    // output.
    if (iostate.c_iflag != IGNBRK || iostate.c_oflag != 0
	    || iostate.c_lflag != 0 || !(iostate.c_cflag & CREAD)
	    || iostate.c_cc[VMIN] != 1 || iostate.c_cc[VTIME] != 0) {
	iostate.c_iflag = IGNBRK;
	iostate.c_oflag = 0;
	iostate.c_lflag = 0;
	iostate.c_cflag |= CREAD;
	// VMIN 1 with VTIME 0 makes a blocking read wait, without a timer, for at least one byte. The
	// -timeout option replaces this pair.
	iostate.c_cc[VMIN] = 1;
	iostate.c_cc[VTIME] = 0;
	tcsetattr(fd, TCSADRAIN, &iostate);
    }
}

// The word in what is glued to -mode, so it brings its own leading space, and an empty one gives
// plain -mode. Returning QOR_ERROR lets TtyParseMode use the call as its own result; a null interp
// just gets no message.
int
ModeError(Qor_Interp *interp, const char *what, const char *detail)
{
    if (interp != nullptr) {
	QorErrorf(interp, "QOR VALUE SERIALMODE", "bad value for -mode%s: %s",
		what, detail);
    }
    return QOR_ERROR;
}

/* Parses baud,parity,data,stop with nothing after. */
int
TtyParseMode(Qor_Interp *interp, const char *mode, int *speedPtr,
	int *parityPtr, int *dataPtr, int *stopPtr)
{
    const char *p = mode;
    char *end;
    // Reads one integer at p and moves p past it. Leading blanks and a sign pass, as strtol
    // accepts them; missing digits or a value outside int end the parse.
    auto number = [&](int *out) {
	errno = 0;
	long v = std::strtol(p, &end, 10);
	if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) {
	    return false;
	}
	*out = (int) v;
	p = end;
	return true;
    };
    int parity = 0;
    // The chain moves p along and stops at the first mismatch. For 9600,n,8,1 it takes 9600, a
    // comma, n, a comma, 8, a comma and 1, then requires the end of the string. Parity is tested
    // for zero before p steps over it, so a string ending there is not read past its terminator.
    bool ok = number(speedPtr) && *p++ == ',' && (parity = (unsigned char) *p) != 0
	    && (++p, *p++ == ',') && number(dataPtr) && *p++ == ','
	    && number(stopPtr) && *p == '\0';
    if (!ok) {
	return ModeError(interp, "", "should be baud,parity,data,stop");
    }
    // Parity cannot be 0 at this point; strchr would otherwise find the terminator of the list and
    // accept it.
    if (std::strchr("noems", parity) == nullptr) {
	return ModeError(interp, " parity", "should be n, o, e, m, or s");
    }
    *parityPtr = parity;
    // TtySetOptionProc indexes its size table with data - 5, so this range check also guards that
    // access.
    if (*dataPtr < 5 || *dataPtr > 8) {
	return ModeError(interp, " data", "should be 5, 6, 7, or 8");
    }
    if (*stopPtr < 1 || *stopPtr > 2) {
	return ModeError(interp, " stop", "should be 1 or 2");
    }
    return QOR_OK;
}

int
ValueError(Qor_Interp *interp, const char *message)
{
    if (interp != nullptr) {
	QorErrorf(interp, "QOR OPERATION FCONFIGURE VALUE", "%s", message);
    }
    return QOR_ERROR;
}

// Tests, ignoring case, whether value abbreviates word: "xon" matches XONXOFF. The length of value
// sets the limit, so an empty value matches any word, and a caller that cannot accept this must
// test for it first.
bool
PrefixOf(const char *value, const char *word)
{
    return strncasecmp(value, word, std::strlen(value)) == 0;
}

// Option names match by prefix, each with a least length: -h is enough for -handshake, while -m,
// -t and -tty are refused. Apart from -ttycontrol, a matching branch reads the whole termios
// state, changes its own fields and writes it back, so other settings survive.
int
TtySetOptionProc(ClientData instanceData, Qor_Interp *interp,
	const char *optionName, const char *value)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    std::size_t len = std::strlen(optionName);
    struct termios iostate;
    int fd = fsPtr->fd;

    if (len > 2 && std::strncmp(optionName, "-mode", len) == 0) {
	int baud = 0, parity = 0, data = 8, stop = 1;
	if (TtyParseMode(interp, value, &baud, &parity, &data, &stop) != QOR_OK) {
	    return QOR_ERROR;
	}
	tcgetattr(fd, &iostate);
	speed_t speed = TtyGetSpeed(baud);
	cfsetospeed(&iostate, speed);
	cfsetispeed(&iostate, speed);
	// The old parity, size and stop bits are cleared first because the new ones are OR-ed in;
	// leftovers would combine into some other setting.
	iostate.c_cflag &= ~(PARENB | PARODD | CSIZE | CSTOPB);
#ifdef CMSPAR
	iostate.c_cflag &= ~CMSPAR;
#endif
	// PARODD selects the odd sense, and CMSPAR turns odd into mark and even into space.
	// TtyGetOptionProc decodes the same combinations, so the two must change together.
	switch (parity) {
	case 'o': iostate.c_cflag |= PARENB | PARODD; break;
	case 'e': iostate.c_cflag |= PARENB; break;
#ifdef CMSPAR
	case 'm': iostate.c_cflag |= PARENB | PARODD | CMSPAR; break;
	case 's': iostate.c_cflag |= PARENB | CMSPAR; break;
#endif
	default: break;
	}
	static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
	// With data 7 the index is 2, which selects CS7.
	iostate.c_cflag |= sizes[data - 5];
	if (stop == 2) {
	    iostate.c_cflag |= CSTOPB;
	}
	tcsetattr(fd, TCSADRAIN, &iostate);
	return QOR_OK;
    }

    if (len > 1 && std::strncmp(optionName, "-handshake", len) == 0) {
	tcgetattr(fd, &iostate);
	// Both kinds of flow control are switched off up front, so choosing one drops the other and
	// NONE needs no work of its own. The change stays in the local copy until tcsetattr, so a
	// refused value leaves the line as it was.
	iostate.c_iflag &= ~(IXON | IXOFF | IXANY);
	iostate.c_cflag &= ~CRTSCTS;
	if (PrefixOf(value, "NONE")) {
	    /* nothing more */
	} else if (PrefixOf(value, "XONXOFF")) {
	    iostate.c_iflag |= IXON | IXOFF | IXANY;
	} else if (PrefixOf(value, "RTSCTS")) {
	    iostate.c_cflag |= CRTSCTS;
	} else if (PrefixOf(value, "DTRDSR")) {
	    if (interp != nullptr) {
		QorErrorf(interp, "QOR UNSUPPORTED",
			"-handshake DTRDSR not supported for this platform");
	    }
	    return QOR_ERROR;
	} else {
	    return ValueError(interp, "bad value for -handshake: must be one of"
		    " xonxoff, rtscts, dtrdsr or none");
	}
	tcsetattr(fd, TCSADRAIN, &iostate);
	return QOR_OK;
    }

    if (len > 1 && std::strncmp(optionName, "-xchar", len) == 0) {
	int argc;
	const char **argv;
	if (Qor_SplitList(interp, value, &argc, &argv) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (argc != 2) {
	    Qor_Free(argv);
	    return ValueError(interp,
		    "bad value for -xchar: should be a list of two elements");
	}
	tcgetattr(fd, &iostate);
	// The first element becomes the start character, the second the stop character. Each is
	// converted to the system encoding and cut to its first byte, since a control slot holds one.
	for (int i = 0; i < 2; i++) {
	    Qor_DString ds;
	    Qor_UtfToExternalDString(nullptr, argv[i], -1, &ds);
	    iostate.c_cc[i == 0 ? VSTART : VSTOP] = (cc_t) Qor_DStringValue(&ds)[0];
	    Qor_DStringFree(&ds);
	}
	Qor_Free(argv);
	tcsetattr(fd, TCSADRAIN, &iostate);
	return QOR_OK;
    }

    if (len > 2 && std::strncmp(optionName, "-timeout", len) == 0) {
	int msec;
	ObjRef valueObj(Qor_NewStringObj(value, -1));
	if (Qor_GetIntFromObj(interp, valueObj.get(), &msec) != QOR_OK) {
	    return QOR_ERROR;
	}
	tcgetattr(fd, &iostate);
	// VTIME counts tenths of a second in one byte. 250 ms gives (250 + 50) / 100 = 3, 40 ms is
	// raised to 1 so that it does not become no wait at all, and 30000 ms is capped at 255. With
	// VMIN 0 a read can return without data when the time runs out.
	iostate.c_cc[VMIN] = 0;
	iostate.c_cc[VTIME] = msec == 0 ? 0 : msec < 100 ? 1
		: (cc_t) (((msec + 50) / 100) > 255 ? 255 : (msec + 50) / 100);
	tcsetattr(fd, TCSADRAIN, &iostate);
	return QOR_OK;
    }

    if (len > 4 && std::strncmp(optionName, "-ttycontrol", len) == 0) {
	int argc;
	const char **argv;
	if (Qor_SplitList(interp, value, &argc, &argv) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (argc % 2 == 1) {
	    Qor_Free(argv);
	    return ValueError(interp, "bad value for -ttycontrol: should be a"
		    " list of signal,value pairs");
	}
	// The present line bits are fetched first so that signals the list does not name keep their
	// state when TIOCMSET writes the full set back.
	int control = 0;
	ioctl(fd, TIOCMGET, &control);
	for (int i = 0; i < argc - 1; i += 2) {
	    int flag;
	    ObjRef flagObj(Qor_NewStringObj(argv[i + 1], -1));
	    if (Qor_GetBooleanFromObj(interp, flagObj.get(), &flag) != QOR_OK) {
		Qor_Free(argv);
		return QOR_ERROR;
	    }
	    const char *sig = argv[i];
	    // The empty name is excluded by hand because PrefixOf would take it for DTR.
	    if (*sig != '\0' && PrefixOf(sig, "DTR")) {
		control = flag ? (control | TIOCM_DTR) : (control & ~TIOCM_DTR);
	    } else if (*sig != '\0' && PrefixOf(sig, "RTS")) {
		control = flag ? (control | TIOCM_RTS) : (control & ~TIOCM_RTS);
	    } else if (*sig != '\0' && PrefixOf(sig, "BREAK")) {
		// BREAK is not one of the modem bits: it acts at once, while DTR and RTS changes gather in
		// control until the TIOCMSET after the loop.
		ioctl(fd, flag ? TIOCSBRK : TIOCCBRK, nullptr);
	    } else {
		if (interp != nullptr) {
		    QorErrorf(interp, "QOR OPERATION FCONFIGURE VALUE",
			    "bad signal \"%s\" for -ttycontrol: must be DTR, RTS or BREAK",
			    sig);
		}
		Qor_Free(argv);
		return QOR_ERROR;
	    }
	}
	ioctl(fd, TIOCMSET, &control);
	Qor_Free(argv);
	return QOR_OK;
    }

    return Qor_BadChannelOption(interp, optionName,
	    "mode handshake timeout ttycontrol xchar");
}

// An absent or empty name lists -mode and -xchar, each name followed by its value; a given name
// appends the value alone. valid records that a branch matched, so that an unknown name ends in
// the error at the bottom.
int
TtyGetOptionProc(ClientData instanceData, Qor_Interp *interp,
	const char *optionName, Qor_DString *dsPtr)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(instanceData);
    std::size_t len = optionName ? std::strlen(optionName) : 0;
    bool valid = false;
    struct termios iostate;
    char buf[64];

    if (len == 0) {
	Qor_DStringAppendElement(dsPtr, "-mode");
    }
    if (len == 0 || (len > 2 && std::strncmp(optionName, "-mode", len) == 0)) {
	valid = true;
	tcgetattr(fsPtr->fd, &iostate);
	int baud = TtyGetBaud(cfgetospeed(&iostate));
	char parity = 'n';
	if (iostate.c_cflag & PARENB) {
	    bool odd = (iostate.c_cflag & PARODD) != 0;
	    bool ext = false;
#ifdef CMSPAR
	    ext = (iostate.c_cflag & CMSPAR) != 0;
#endif
	    // Mirrors the setter: with parity enabled, PARODD gives o and its absence e, and CMSPAR
	    // changes these to m and s.
	    parity = ext ? (odd ? 'm' : 's') : (odd ? 'o' : 'e');
	}
	tcflag_t size = iostate.c_cflag & CSIZE;
	int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
	int stop = (iostate.c_cflag & CSTOPB) ? 2 : 1;
	std::snprintf(buf, sizeof(buf), "%d,%c,%d,%d", baud, parity, data, stop);
	Qor_DStringAppendElement(dsPtr, buf);
    }

    // In the full listing the two characters form a sublist, so the name is followed by a single
    // value. Asked for by name, they are appended as two separate elements.
    if (len == 0) {
	Qor_DStringAppendElement(dsPtr, "-xchar");
	Qor_DStringStartSublist(dsPtr);
    }
    if (len == 0 || (len > 1 && std::strncmp(optionName, "-xchar", len) == 0)) {
	valid = true;
	tcgetattr(fsPtr->fd, &iostate);
	for (int i = 0; i < 2; i++) {
	    char c = (char) iostate.c_cc[i == 0 ? VSTART : VSTOP];
	    Qor_DString ds;
	    Qor_ExternalToUtfDString(nullptr, &c, 1, &ds);
	    Qor_DStringAppendElement(dsPtr, Qor_DStringValue(&ds));
	    Qor_DStringFree(&ds);
	}
    }
    if (len == 0) {
	Qor_DStringEndSublist(dsPtr);
    }

    /* Only on request: these need the device's queue and line state. */
    if (len > 1 && std::strncmp(optionName, "-queue", len) == 0) {
	valid = true;
	int inQueue = 0, outQueue = 0;
	ioctl(fsPtr->fd, TIOCINQ, &inQueue);
	ioctl(fsPtr->fd, TIOCOUTQ, &outQueue);
	// The counts cover both layers: bytes in the terminal's kernel queue plus those in the
	// channel's own buffers.
	inQueue += Qor_InputBuffered(fsPtr->channel);
	outQueue += Qor_OutputBuffered(fsPtr->channel);
	std::snprintf(buf, sizeof(buf), "%d", inQueue);
	Qor_DStringAppendElement(dsPtr, buf);
	std::snprintf(buf, sizeof(buf), "%d", outQueue);
	Qor_DStringAppendElement(dsPtr, buf);
    }
    if (len > 4 && std::strncmp(optionName, "-ttystatus", len) == 0) {
	valid = true;
	int status = 0;
	ioctl(fsPtr->fd, TIOCMGET, &status);
	static const struct { const char *name; int bit; } lines[] = {
	    {"CTS", TIOCM_CTS}, {"DSR", TIOCM_DSR}, {"RING", TIOCM_RNG},
	    {"DCD", TIOCM_CD}
	};
	for (const auto &line : lines) {
	    Qor_DStringAppendElement(dsPtr, line.name);
	    Qor_DStringAppendElement(dsPtr, (status & line.bit) ? "1" : "0");
	}
    }

    if (valid) {
	return QOR_OK;
    }
    return Qor_BadChannelOption(interp, optionName,
	    "mode queue ttystatus xchar");
}

// Slots are positional, so their order must follow Qor_ChannelType. A null slot means the driver
// supplies no function there, as with the options here.
const Qor_ChannelType fileChannelType = {
    "file", QOR_CHANNEL_VERSION_5, FileCloseProc, FileInputProc,
    FileOutputProc, FileSeekProc, nullptr, nullptr, FileWatchProc,
    FileGetHandleProc, nullptr, FileBlockModeProc, nullptr, nullptr,
    FileWideSeekProc, nullptr, FileTruncateProc
};

// Reuses the file driver's functions but leaves both seek slots and truncation empty. The two
// tables also tell the types apart: QorpGetDefaultStdChannel compares the address of the file
// table, Qor_GetOpenFile the names.
const Qor_ChannelType ttyChannelType = {
    "tty", QOR_CHANNEL_VERSION_5, FileCloseProc, FileInputProc,
    FileOutputProc, nullptr, TtySetOptionProc, TtyGetOptionProc,
    FileWatchProc, FileGetHandleProc, nullptr, FileBlockModeProc, nullptr,
    nullptr, nullptr, nullptr, nullptr
};

// Allocates the record that FileCloseProc later frees; from here on the descriptor is closed
// through the channel. The channel is stored back in the record because FileWatchProc and the
// -queue option need it.
Qor_Channel
MakeChannel(const Qor_ChannelType *typePtr, const char *name, int fd,
	int channelPermissions)
{
    auto *fsPtr = static_cast<FileChannelRecord *>(
	    Qor_Alloc(sizeof(FileChannelRecord)));
    fsPtr->fd = fd;
    // EXCEPTION is added so that the masking in FileWatchProc lets exceptional conditions through
    // whatever the open directions are.
    fsPtr->modeMask = channelPermissions | EXCEPTION;
    fsPtr->channel = Qor_CreateChannel(typePtr, name, fsPtr, channelPermissions);
    return fsPtr->channel;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Access modes.
 */

int
QorGetOpenModeEx(Qor_Interp *interp, const char *modeString,
	int *seekFlagPtr, int *binaryPtr)
{
    *seekFlagPtr = 0;
    *binaryPtr = 0;
    int mode = 0;
    unsigned char first = (unsigned char) modeString[0];
    // A lowercase first letter selects the short form; anything else, an empty string included, is
    // read as a list of flag words.
    if (first >= 'a' && first <= 'z') {
	// Both outputs are cleared again, as an earlier a or b may have set them before the bad
	// character was met.
	auto illegal = [&]() {
	    *seekFlagPtr = 0;
	    *binaryPtr = 0;
	    if (interp != nullptr) {
		QorErrorf(interp, "QOR OPERATION OPEN BADMODE",
			"illegal access mode \"%s\"", modeString);
	    }
	    return -1;
	};
	switch (first) {
	case 'r': mode = O_RDONLY; break;
	case 'w': mode = O_WRONLY | O_CREAT | O_TRUNC; break;
	case 'a': mode = O_WRONLY | O_CREAT | O_APPEND; *seekFlagPtr = 1; break;
	default: return illegal();
	}
	for (int i = 1; modeString[i] != '\0'; i++) {
	    char c = modeString[i];
	    // At most two characters may follow the letter, and a repeated one is refused: rb+ and r+b
	    // pass, r++ and r+bx do not.
	    if (i > 2 || c == modeString[i - 1]) {
		return illegal();
	    }
	    if (c == '+') {
		// O_APPEND goes too, since with it writes would land at the end of the file whatever the
		// seek position. For a+ this leaves O_RDWR | O_CREAT, with *seekFlagPtr still 1.
		mode &= ~(O_RDONLY | O_WRONLY | O_APPEND);
		mode |= O_RDWR;
	    } else if (c == 'b') {
		*binaryPtr = 1;
	    } else {
		return illegal();
	    }
	}
	return mode;
    }

    int modeArgc;
    const char **modeArgv;
    if (Qor_SplitList(interp, modeString, &modeArgc, &modeArgv) != QOR_OK) {
	if (interp != nullptr) {
	    Qor_AddErrorInfo(interp, "\n    while processing open access modes \"");
	    Qor_AddErrorInfo(interp, modeString);
	    Qor_AddErrorInfo(interp, "\"");
	}
	return -1;
    }
    // O_RDONLY is commonly 0, so mode itself cannot show whether an access word was given.
    bool gotRW = false;
    // kind says how a word is applied: 1 replaces the access bits, 2 adds its flag and sets
    // *seekFlagPtr, 3 sets *binaryPtr, and 0 adds its flag.
    static const struct { const char *name; int flag; int kind; } words[] = {
	{"RDONLY", O_RDONLY, 1}, {"WRONLY", O_WRONLY, 1}, {"RDWR", O_RDWR, 1},
	{"APPEND", O_APPEND, 2}, {"BINARY", 0, 3}, {"CREAT", O_CREAT, 0},
	{"EXCL", O_EXCL, 0}, {"NOCTTY", O_NOCTTY, 0},
	{"NONBLOCK", O_NONBLOCK, 0}, {"TRUNC", O_TRUNC, 0}
    };
    for (int i = 0; i < modeArgc; i++) {
	const char *flag = modeArgv[i];
	bool found = false;
	for (const auto &w : words) {
	    if (std::strcmp(flag, w.name) != 0) {
		continue;
	    }
	    found = true;
	    if (w.kind == 1) {
		// The access bits form one field, so the old value is masked out first. With several
		// access words the last one wins.
		mode = (mode & ~O_ACCMODE) | w.flag;
		gotRW = true;
	    } else if (w.kind == 2) {
		mode |= w.flag;
		*seekFlagPtr = 1;
	    } else if (w.kind == 3) {
		*binaryPtr = 1;
	    } else {
		mode |= w.flag;
	    }
	    break;
	}
	if (!found) {
	    if (interp != nullptr) {
		QorErrorf(interp, "QOR OPERATION OPEN INVALID",
			"invalid access mode \"%s\": must be RDONLY, WRONLY, "
			"RDWR, APPEND, BINARY, CREAT, EXCL, NOCTTY, NONBLOCK, or TRUNC",
			flag);
	    }
	    Qor_Free(modeArgv);
	    *seekFlagPtr = 0;
	    *binaryPtr = 0;
	    return -1;
	}
    }
    Qor_Free(modeArgv);
    // An empty list ends here as well, since it names no access.
    if (!gotRW) {
	if (interp != nullptr) {
	    QorErrorf(interp, "QOR OPERATION OPEN INVALID",
		    "access mode must include either RDONLY, WRONLY, or RDWR");
	}
	*seekFlagPtr = 0;
	*binaryPtr = 0;
	return -1;
    }
    return mode;
}

// Serves callers with no use for the binary marker: b or BINARY is still accepted and then
// dropped.
int
QorGetOpenMode(Qor_Interp *interp, const char *modeString, int *seekFlagPtr)
{
    int binary;
    return QorGetOpenModeEx(interp, modeString, seekFlagPtr, &binary);
}

/* ---------------------------------------------------------------------
 * Opening.
 */

Qor_Channel
QorpOpenFileChannel(Qor_Interp *interp, Qor_Obj *pathPtr, int mode,
	int permissions)
{
    int channelPermissions;
    switch (mode & O_ACCMODE) {
    case O_RDONLY: channelPermissions = READABLE; break;
    case O_WRONLY: channelPermissions = WRITABLE; break;
    case O_RDWR: channelPermissions = READABLE | WRITABLE; break;
    default:
	Qor_Panic("QorpOpenFileChannel: invalid mode value");
    }
    const char *native = static_cast<const char *>(Qor_FSGetNativePath(pathPtr));
    if (native == nullptr) {
	// A message that is already in the result is kept; ENOENT is reported when there is none.
	if (interp != nullptr && Qor_GetString(Qor_GetObjResult(interp))[0] == '\0') {
	    Qor_SetErrno(ENOENT);
	    Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't open \"%s\": %s",
		    Qor_GetString(pathPtr), Qor_PosixError(interp)));
	}
	return nullptr;
    }
    // O_CLOEXEC is added whatever the caller asked for, so programs started through exec do not
    // inherit the descriptor.
    int fd = open(native, mode | O_CLOEXEC, permissions);
    if (fd < 0) {
	if (interp != nullptr) {
	    Qor_SetErrno(errno);
	    Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't open \"%s\": %s",
		    Qor_GetString(pathPtr), Qor_PosixError(interp)));
	}
	return nullptr;
    }
    char name[32];
    std::snprintf(name, sizeof(name), "file%d", fd);
    // The path /dev/tty gets the plain file driver although it is a terminal, so TtyInit does not
    // switch the controlling terminal to raw mode. Other terminals go on to the tty driver.
    if (std::strcmp(native, "/dev/tty") == 0 || !isatty(fd)) {
	return MakeChannel(&fileChannelType, name, fd, channelPermissions);
    }
    TtyInit(fd);
    Qor_Channel chan = MakeChannel(&ttyChannelType, name, fd, channelPermissions);
    if (Qor_SetChannelOption(interp, chan, "-translation", "auto crlf") != QOR_OK) {
	// The channel is closed, not the bare descriptor, so that FileCloseProc also frees the record.
	Qor_Close(nullptr, chan);
	return nullptr;
    }
    return chan;
}

// Wraps a descriptor that is already open, choosing the driver by what it is: terminal, internet
// socket or, failing both, plain file. Unlike QorpOpenFileChannel it does not call TtyInit, so a
// terminal keeps its settings. A mode of 0 gives null.
extern "C" Qor_Channel
Qor_MakeFileChannel(ClientData handle, int mode)
{
    if (mode == 0) {
	return nullptr;
    }
    int fd = (int) reinterpret_cast<std::intptr_t>(handle);
    char name[32];
    if (isatty(fd)) {
	std::snprintf(name, sizeof(name), "serial%d", fd);
	return MakeChannel(&ttyChannelType, name, fd, mode);
    }
    struct sockaddr_storage sockaddr;
    socklen_t sockaddrLen = sizeof(sockaddr);
    // The symbol is weak, so its address is null when nothing linked in defines it. getsockname
    // fails on a descriptor that is not a socket, and sockets of other families fall through to
    // the file driver.
    if (QorpMakeTcpClientChannelMode != nullptr
	    && getsockname(fd, reinterpret_cast<struct sockaddr *>(&sockaddr),
		    &sockaddrLen) == 0 && sockaddrLen > 0
	    && (sockaddr.ss_family == AF_INET || sockaddr.ss_family == AF_INET6)) {
	return QorpMakeTcpClientChannelMode(handle, mode);
    }
    std::snprintf(name, sizeof(name), "file%d", fd);
    return MakeChannel(&fileChannelType, name, fd, mode);
}

// Wraps descriptor 0, 1 or 2; null means that the descriptor is closed or no channel could be
// made. Standard error is unbuffered so that messages appear at once.
Qor_Channel
QorpGetDefaultStdChannel(int type)
{
    int fd, mode;
    const char *bufMode;
    switch (type) {
    case QOR_STDIN: fd = 0; mode = READABLE; bufMode = "line"; break;
    case QOR_STDOUT: fd = 1; mode = WRITABLE; bufMode = "line"; break;
    case QOR_STDERR: fd = 2; mode = WRITABLE; bufMode = "none"; break;
    default:
	Qor_Panic("QorGetDefaultStdChannel: Unexpected channel type");
    }
    // lseek is used as a probe for an open descriptor. A pipe fails it too, but with ESPIPE, so
    // EBADF alone counts as closed.
    if (lseek(fd, 0, SEEK_CUR) == -1 && errno == EBADF) {
	return nullptr;
    }
    Qor_Channel channel = Qor_MakeFileChannel(
	    reinterpret_cast<ClientData>((std::intptr_t) fd), mode);
    if (channel == nullptr) {
	return nullptr;
    }
    Qor_SetChannelOption(nullptr, channel, "-translation",
	    Qor_GetChannelType(channel) == &fileChannelType ? "auto" : "auto crlf");
    Qor_SetChannelOption(nullptr, channel, "-buffering", bufMode);
    return channel;
}

QorFile
QorpMakeFile(Qor_Channel chan, int direction)
{
    ClientData data;
    if (Qor_GetChannelHandle(chan, direction, &data) == QOR_OK) {
	return QorMakeFileRef((int) reinterpret_cast<std::intptr_t>(data));
    }
    return 0;
}

// Turns a channel name into a stdio stream. The wanted direction is checked against how the
// channel was opened on each call; the unnamed int argument has no effect.
extern "C" int
Qor_GetOpenFile(Qor_Interp *interp, const char *chanID, int forWriting,
	int, ClientData *filePtr)
{
    int chanMode;
    Qor_Channel chan = Qor_GetChannel(interp, chanID, &chanMode);
    if (chan == nullptr) {
	return QOR_ERROR;
    }
    if (forWriting && !(chanMode & WRITABLE)) {
	return QorErrorf(interp, "QOR VALUE CHANNEL NOT_WRITABLE",
		"\"%s\" wasn't opened for writing", chanID);
    }
    if (!forWriting && !(chanMode & READABLE)) {
	return QorErrorf(interp, "QOR VALUE CHANNEL NOT_READABLE",
		"\"%s\" wasn't opened for reading", chanID);
    }
    const char *typeName = Qor_GetChannelType(chan)->typeName;
    ClientData data;
    // The handle is read as a descriptor for these driver names alone; another driver's handle
    // could be something else.
    if ((std::strcmp(typeName, "file") == 0 || std::strcmp(typeName, "tty") == 0
	    || std::strcmp(typeName, "tcp") == 0
	    || std::strcmp(typeName, "pipe") == 0)
	    && Qor_GetChannelHandle(chan, forWriting ? WRITABLE : READABLE,
		    &data) == QOR_OK) {
	int fd = (int) reinterpret_cast<std::intptr_t>(data);
	// The stream has a buffer of its own but shares the channel's descriptor, so fclose on it
	// closes the descriptor under the channel.
	FILE *f = fdopen(fd, forWriting ? "w" : "r");
	if (f == nullptr) {
	    return QorErrorf(interp, "QOR VALUE CHANNEL FILE_FAILURE",
		    "cannot get a FILE * for \"%s\"", chanID);
	}
	*filePtr = f;
	return QOR_OK;
    }
    return QorErrorf(interp, "QOR VALUE CHANNEL NO_DESCRIPTOR",
	    "\"%s\" cannot be used to get a FILE *", chanID);
}

/* ---------------------------------------------------------------------
 * Descriptor helpers.
 */

int
QorUnixSetBlockingMode(int fd, int mode)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
	return -1;
    }
    // Starting from the present flags keeps the others, such as O_APPEND, as they were.
    int newFlags = mode == QOR_MODE_BLOCKING ? (flags & ~O_NONBLOCK)
	    : (flags | O_NONBLOCK);
    // The call is skipped when nothing changes. These flags belong to the open file description,
    // so a change is also seen through duplicated and inherited descriptors.
    if (newFlags != flags && fcntl(fd, F_SETFL, newFlags) < 0) {
	return -1;
    }
    return 0;
}

// Waits until fd is ready for a condition in mask and returns the ready ones, or 0 when the time
// is up. timeout is in milliseconds: 0 polls once, and a negative value sets no limit.
int
QorUnixWaitForFile(int fd, int mask, int timeout)
{
    // An fd_set has room for FD_SETSIZE descriptors, and FD_SET with a larger number would write
    // outside it.
    if (fd >= FD_SETSIZE) {
	Qor_Panic("QorUnixWaitForFile can't handle file id %d", fd);
    }
    struct timeval deadline = {0, 0};
    if (timeout > 0) {
	// The end time is fixed once. 1500 ms from 10.700000 gives 11 seconds and 1200000
	// microseconds, which the carry turns into 12.200000.
	gettimeofday(&deadline, nullptr);
	deadline.tv_sec += timeout / 1000;
	deadline.tv_usec += (timeout % 1000) * 1000;
	if (deadline.tv_usec >= 1000000) {
	    deadline.tv_usec -= 1000000;
	    deadline.tv_sec++;
	}
    }
    // select can return early, for instance on a signal. Each pass works out the time left from
    // the deadline, so such returns do not stretch a limited wait.
    for (;;) {
	struct timeval remain, *remainPtr = nullptr;
	if (timeout == 0) {
	    remain = {0, 0};
	    remainPtr = &remain;
	} else if (timeout > 0) {
	    struct timeval now;
	    gettimeofday(&now, nullptr);
	    remain.tv_sec = deadline.tv_sec - now.tv_sec;
	    remain.tv_usec = deadline.tv_usec - now.tv_usec;
	    // Borrows a second when needed: with deadline 12.200000 and now 11.900000 the fields are 1
	    // and -700000, which become 0 and 300000.
	    if (remain.tv_usec < 0) {
		remain.tv_usec += 1000000;
		remain.tv_sec--;
	    }
	    // A deadline already past becomes a zero wait, since select rejects a negative time.
	    if (remain.tv_sec < 0) {
		remain = {0, 0};
	    }
	    remainPtr = &remain;
	}
	fd_set readable, writable, exception;
	// select overwrites the sets with its results, so they are rebuilt on each pass.
	FD_ZERO(&readable);
	FD_ZERO(&writable);
	FD_ZERO(&exception);
	if (mask & READABLE) FD_SET(fd, &readable);
	if (mask & WRITABLE) FD_SET(fd, &writable);
	if (mask & EXCEPTION) FD_SET(fd, &exception);
	int n = select(fd + 1, &readable, &writable, &exception, remainPtr);
	if (n > 0) {
	    int result = 0;
	    if (FD_ISSET(fd, &readable)) result |= READABLE;
	    if (FD_ISSET(fd, &writable)) result |= WRITABLE;
	    if (FD_ISSET(fd, &exception)) result |= EXCEPTION;
	    if (result) {
		return result;
	    }
	}
	if (timeout == 0) {
	    return 0;
	}
	if (timeout > 0) {
	    struct timeval now;
	    gettimeofday(&now, nullptr);
	    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec
		    && now.tv_usec >= deadline.tv_usec)) {
		return 0;
	    }
	}
    }
}
