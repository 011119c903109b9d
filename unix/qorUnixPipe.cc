/*
 * qorUnixPipe.cc --
 *
 *	Processes and pipes on a POSIX host: file references, temporary
 *	files, process creation (fork and execvp with the words as given,
 *	never through a shell), the "pipe" channel driver, waiting for and
 *	reaping children. The pipeline syntax is generic/qorPipe.cc's.
 */

#include "qorFileSystem.h"
#include "qorIO.h"
#include "qorUnix.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* Processes nobody waits for, newest first. */
Qor_Mutex pipeMutex = nullptr;
// Guarded by pipeMutex. It stays null while nothing is detached: Qor_DetachPids allocates it and
// Qor_ReapDetachedProcs deletes it once the last entry is gone.
std::vector<Qor_Pid> *detList = nullptr;

// One record per pipe channel, allocated by QorpCreateCommandChannel and freed by PipeClose2Proc
// on a full close. A zero QorFile means that side is absent or already closed.
struct PipeChannelRecord {
    Qor_Channel channel;
    QorFile readFile;		/* the pipeline's output, read here */
    QorFile writeFile;		/* the pipeline's input, written here */
    QorFile errorFile;		/* temporary file with its standard error */
    // QorGetAndDetachPids sets this to 0, so that a later close waits for nobody but still frees
    // pidPtr.
    int numPids;
    Qor_Pid *pidPtr;		/* Qor_Alloc'd, owned */
    // Decides at close time whether the children are waited for or detached.
    int isNonBlocking;
};

/* Writes a decimal number into buf (async-signal-safe); returns its end. */
char *
FormatInt(char *buf, int value)
{
    // Digits come out lowest first and are then copied backwards: 205 fills tmp with 5, 0, 2 and
    // is written as "205". Zero still gives one digit because the loop tests at its end.
    char tmp[16];
    int n = 0;
    unsigned v = value < 0 ? (unsigned) -value : (unsigned) value;
    do {
	tmp[n++] = (char) ('0' + v % 10);
	v /= 10;
    } while (v != 0);
    if (value < 0) {
	*buf++ = '-';
    }
    while (n > 0) {
	*buf++ = tmp[--n];
    }
    return buf;
}

// Copies at most max bytes and stops at end. No terminating null is written, so callers must carry
// on from the returned pointer.
char *
Append(char *dst, const char *end, const char *src, std::size_t max)
{
    while (*src != '\0' && max > 0 && dst < end) {
	*dst++ = *src++;
	max--;
    }
    return dst;
}

/* In the child: report errno plus a text on the error pipe, then exit. */
[[noreturn]] void
ChildFail(int errPipe, int err, const char *text, const char *word)
{
    // The message is the number directly followed by text, such as 2couldn't execute "foo". The
    // text must not begin with a digit, because QorpCreateProcess splits the two with strtol.
    char buf[256];
    char *end = buf + sizeof(buf) - 1;
    char *p = FormatInt(buf, err);
    p = Append(p, end, text, 200);
    if (word != nullptr) {
	p = Append(p, end, word, 150);
	p = Append(p, end, "\"", 1);
    }
    ssize_t len = p - buf;
    if (write(errPipe, buf, (size_t) len) != len) {
	/* The parent cannot learn why; make it at least visible. */
	static const char msg[] = "QorpCreateProcess: unable to write to errPipeOut\n";
	(void) !write(2, msg, sizeof(msg) - 1);
	abort();
    }
    // _exit skips atexit handlers and stdio flushing, which would otherwise act on memory still
    // shared with the parent.
    _exit(1);
}

// An ignored signal stays ignored across exec, so these are put back to the default explicitly.
// Otherwise a parent ignoring SIGPIPE would pass that on to the programs it starts.
const int resetSignals[] = {
    SIGABRT, SIGALRM, SIGFPE, SIGHUP, SIGILL, SIGINT, SIGPIPE, SIGQUIT,
    SIGSEGV, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN,
    SIGTTOU
};

/*
 * Starts the child. vfork: the child shares our memory until it execs, so
 * it only moves descriptors, resets signals and execs (or reports on the
 * error pipe and _exits); nothing here lives in C++ objects. All signals
 * stay blocked across it so that no handler of ours runs in the child.
 */
[[gnu::noinline]] pid_t
SpawnChild(char *const *argv, const int *src, int errOut, const char *word)
{
    sigset_t allSignals, oldMask;
    sigfillset(&allSignals);
    pthread_sigmask(SIG_SETMASK, &allSignals, &oldMask);
    // The parent thread is suspended until the child execs or exits, so argv, src and word remain
    // valid for as long as the child uses them.
    pid_t pid = vfork();
    if (pid == 0) {
	/* Move the sources out of 0..2 first so no dup2 clobbers another. */
	int moved[3];
	for (int k = 0; k < 3; k++) {
	    // The copies land on descriptor 3 or above and vanish at exec. With src = {5, 0, 2}, a
	    // direct dup2(5, 0) would destroy the descriptor 0 that standard output still needs.
	    // Negative markers are passed through unchanged.
	    moved[k] = src[k] >= 0 ? fcntl(src[k], F_DUPFD_CLOEXEC, 3) : src[k];
	    if (src[k] >= 0 && moved[k] < 0) {
		ChildFail(errOut, errno,
			"forked process couldn't set up input/output", nullptr);
	    }
	}
	for (int k = 0; k < 3; k++) {
	    // -2 means standard error shares standard output. Taking descriptor 1 works only because k
	    // = 1 has been set up before k = 2.
	    int fd = moved[k] == -2 ? 1 : moved[k];
	    if (fd == -1) {
		close(k);
		continue;
	    }
	    // Close-on-exec must be off on 0 to 2, or the new program would start without its streams.
	    if (dup2(fd, k) < 0 || fcntl(k, F_SETFD, 0) < 0) {
		ChildFail(errOut, errno,
			"forked process couldn't set up input/output", nullptr);
	    }
	}
	struct sigaction dfl;
	std::memset(&dfl, 0, sizeof(dfl));
	dfl.sa_handler = SIG_DFL;
	// This has to come before the signals are unblocked, or a handler of the parent could run in
	// the shared memory.
	for (int sig : resetSignals) {
	    sigaction(sig, &dfl, nullptr);
	}
	sigset_t none;
	sigemptyset(&none);
	// The signal mask survives exec, so without this the new program would start with its signals
	// blocked.
	sigprocmask(SIG_SETMASK, &none, nullptr);
	// Returns only on failure; success closes the error pipe through its close-on-exec flag.
	execvp(argv[0], argv);
	ChildFail(errOut, errno, "couldn't execute \"", word);
    }
    // The caller reads errno to explain a failed vfork, so it is kept across the mask change.
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = err;
    return pid;
}

/* The descriptor a child gets for one standard stream (-1: closed). */
int
StdSource(QorFile file, int kind)
{
    // A zero file means no redirection was given, and the child then gets whatever the current
    // standard channel of that kind uses.
    if (file != 0) {
	return QorFileFd(file);
    }
    Qor_Channel chan = Qor_GetStdChannel(kind);
    if (chan == nullptr) {
	// SpawnChild closes the stream for -1 instead of leaving the parent's descriptor in place.
	return -1;
    }
    QorFile f = QorpMakeFile(chan, kind == QOR_STDIN ? READABLE : WRITABLE);
    return f ? QorFileFd(f) : -1;
}

int CleanupChildrenWithFile(Qor_Interp *interp, int numPids, Qor_Pid *pidPtr,
	QorFile errorFile);

/* ---------------------------------------------------------------------
 * The pipe driver.
 */

int
PipeBlockModeProc(ClientData instanceData, int mode)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(instanceData);
    if (psPtr->readFile && QorUnixSetBlockingMode(QorFileFd(psPtr->readFile),
	    mode) < 0) {
	return errno;
    }
    if (psPtr->writeFile && QorUnixSetBlockingMode(QorFileFd(psPtr->writeFile),
	    mode) < 0) {
	return errno;
    }
    // Recorded only after both ends have switched; PipeClose2Proc relies on it.
    psPtr->isNonBlocking = (mode == QOR_MODE_NONBLOCKING);
    return 0;
}

int
PipeInputProc(ClientData instanceData, char *buf, int toRead, int *errorCodePtr)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(instanceData);
    *errorCodePtr = 0;
    ssize_t n;
    // Only an interrupted call is repeated. Other errors, including "would block" in non-blocking
    // mode, go to the caller through errorCodePtr, and 0 means end of file.
    do {
	n = read(QorFileFd(psPtr->readFile), buf, (size_t) toRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
	*errorCodePtr = errno;
	return -1;
    }
    return (int) n;
}

int
PipeOutputProc(ClientData instanceData, const char *buf, int toWrite,
	int *errorCodePtr)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(instanceData);
    *errorCodePtr = 0;
    ssize_t n;
    // A short write is not continued here; the caller gets the count actually taken.
    do {
	n = write(QorFileFd(psPtr->writeFile), buf, (size_t) toWrite);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
	*errorCodePtr = errno;
	return -1;
    }
    return (int) n;
}

void
PipeNotify(ClientData clientData, int mask)
{
    Qor_NotifyChannel(static_cast<Qor_Channel>(clientData), mask);
}

// The channel has two descriptors, so the mask is split: READABLE goes to the read end, WRITABLE
// to the write end and EXCEPTION to both. A side left with no bits loses its handler, so a mask of
// 0 stops all watching.
void
PipeWatchProc(ClientData instanceData, int mask)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(instanceData);
    if (psPtr->readFile) {
	int m = mask & (READABLE | EXCEPTION);
	if (m) {
	    Qor_CreateFileHandler(QorFileFd(psPtr->readFile), m, PipeNotify,
		    psPtr->channel);
	} else {
	    Qor_DeleteFileHandler(QorFileFd(psPtr->readFile));
	}
    }
    if (psPtr->writeFile) {
	int m = mask & (WRITABLE | EXCEPTION);
	if (m) {
	    Qor_CreateFileHandler(QorFileFd(psPtr->writeFile), m, PipeNotify,
		    psPtr->channel);
	} else {
	    Qor_DeleteFileHandler(QorFileFd(psPtr->writeFile));
	}
    }
}

int
PipeGetHandleProc(ClientData instanceData, int direction, ClientData *handlePtr)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(instanceData);
    // A direction the pipeline was not opened for, or one already half-closed, gives 0 and so
    // QOR_ERROR.
    QorFile file = direction == READABLE ? psPtr->readFile
	    : direction == WRITABLE ? psPtr->writeFile : 0;
    if (file == 0) {
	return QOR_ERROR;
    }
    *handlePtr = reinterpret_cast<ClientData>((std::intptr_t) QorFileFd(file));
    return QOR_OK;
}

// Flags of 0 mean a full close: both ends, then the children, then the record itself. With
// READABLE or WRITABLE only that end is closed and the record lives on.
int
PipeClose2Proc(ClientData instanceData, Qor_Interp *interp, int flags)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(instanceData);
    int errorCode = 0;
    if ((flags == 0 || (flags & READABLE)) && psPtr->readFile) {
	if (QorpCloseFile(psPtr->readFile) < 0) {
	    errorCode = errno;
	} else {
	    // Cleared so that a later full close does not close a descriptor number that may by then
	    // belong to something else.
	    psPtr->readFile = 0;
	}
    }
    if ((flags == 0 || (flags & WRITABLE)) && psPtr->writeFile
	    && errorCode == 0) {
	if (QorpCloseFile(psPtr->writeFile) < 0) {
	    errorCode = errno;
	} else {
	    psPtr->writeFile = 0;
	}
    }
    // A half close ends here; the children may still be using the other end.
    if (flags != 0) {
	return errorCode;
    }

    int result = 0;
    if (psPtr->isNonBlocking || QorInExit()) {
	/* Nobody may wait here: the children are reaped later. */
	Qor_DetachPids(psPtr->numPids, psPtr->pidPtr);
	// Collects those that have already ended; the rest stay on the list for a later call.
	Qor_ReapDetachedProcs();
	if (psPtr->errorFile) {
	    QorpCloseFile(psPtr->errorFile);
	}
    } else {
	// Both pipe ends are closed by now, so a child reading its input can see end of file and
	// finish. Waiting before that could block for good.
	result = CleanupChildrenWithFile(interp, psPtr->numPids, psPtr->pidPtr,
		psPtr->errorFile);
    }
    if (psPtr->pidPtr != nullptr) {
	// Freeing is fine after a detach as well, since Qor_DetachPids copies the ids into its own
	// list.
	Qor_Free(psPtr->pidPtr);
    }
    Qor_Free(psPtr);
    // A failure to close a descriptor takes precedence over what the children reported.
    return errorCode != 0 ? errorCode : result;
}

// The address of this table also serves as the type check in QorpPipeChannelPids and
// QorGetAndDetachPids.
const Qor_ChannelType pipeChannelType = {
    "pipe", QOR_CHANNEL_VERSION_5, QOR_CLOSE2PROC, PipeInputProc,
    PipeOutputProc, nullptr, nullptr, nullptr, PipeWatchProc,
    PipeGetHandleProc, PipeClose2Proc, PipeBlockModeProc, nullptr, nullptr,
    nullptr, nullptr, nullptr
};

struct SignalInfo {
    int sig;
    const char *id;
    const char *msg;
};

const SignalInfo signalTable[] = {
    {SIGHUP, "SIGHUP", "hangup"},
    {SIGINT, "SIGINT", "interrupt"},
    {SIGQUIT, "SIGQUIT", "quit signal"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGTRAP, "SIGTRAP", "trace trap"},
    {SIGABRT, "SIGABRT", "SIGABRT"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGKILL, "SIGKILL", "kill signal"},
    {SIGUSR1, "SIGUSR1", "user-defined signal 1"},
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGUSR2, "SIGUSR2", "user-defined signal 2"},
    {SIGPIPE, "SIGPIPE", "write on pipe with no readers"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGTERM, "SIGTERM", "software termination signal"},
    {SIGCHLD, "SIGCHLD", "child status changed"},
    {SIGCONT, "SIGCONT", "continue after stop"},
    {SIGSTOP, "SIGSTOP", "stop"},
    {SIGTSTP, "SIGTSTP", "stop signal generated from keyboard"},
    {SIGTTIN, "SIGTTIN", "background tty read"},
    {SIGTTOU, "SIGTTOU", "background tty write"},
    {SIGURG, "SIGURG", "urgent I/O condition"},
    {SIGXCPU, "SIGXCPU", "exceeded CPU time limit"},
    {SIGXFSZ, "SIGXFSZ", "exceeded file size limit"},
    {SIGVTALRM, "SIGVTALRM", "virtual time alarm"},
    {SIGPROF, "SIGPROF", "profiling time alarm"},
    {SIGWINCH, "SIGWINCH", "window changed"},
    {SIGIO, "SIGIO", "input/output possible on file"},
    {SIGPWR, "SIGPWR", "power-fail restart"},
    {SIGSYS, "SIGSYS", "bad argument to system call"},
};

// Returns null for a number not in the table, such as a real-time signal; the two callers turn
// that into "unknown signal".
const SignalInfo *
FindSignal(int sig)
{
    for (const SignalInfo &s : signalTable) {
	if (s.sig == sig) {
	    return &s;
	}
    }
    return nullptr;
}

}  // namespace

// The symbolic name goes into the error code lists built by WaitForChildren, while Qor_SignalMsg
// supplies the readable text. The strings are static and must not be freed.
extern "C" const char *
Qor_SignalId(int sig)
{
    const SignalInfo *s = FindSignal(sig);
    return s ? s->id : "unknown signal";
}

extern "C" const char *
Qor_SignalMsg(int sig)
{
    const SignalInfo *s = FindSignal(sig);
    return s ? s->msg : "unknown signal";
}

/* ---------------------------------------------------------------------
 * File references.
 */

QorFile
QorpOpenFile(const char *fname, int mode)
{
    // The name is converted to the system encoding first. O_CLOEXEC keeps the descriptor out of
    // unrelated children; the intended child gets its own copy from SpawnChild.
    Qor_DString ds;
    Qor_UtfToExternalDString(nullptr, fname, -1, &ds);
    int fd = open(Qor_DStringValue(&ds), mode | O_CLOEXEC, 0666);
    Qor_DStringFree(&ds);
    if (fd < 0) {
	return 0;
    }
    /* "2>>" opens without O_APPEND but writes after what is there. */
    if ((mode & (O_WRONLY | O_RDWR)) && !(mode & O_APPEND)) {
	(void) lseek(fd, 0, SEEK_END);
    }
    return QorMakeFileRef(fd);
}

QorFile
QorpCreateTempFile(const char *contents)
{
    // The directory is TMPDIR if it is a writable directory, else /var/tmp on the same test, else
    // /tmp untested.
    std::string dir = "/tmp";
    const char *env = std::getenv("TMPDIR");
    struct stat st;
    auto writableDir = [&st](const char *d) {
	return d != nullptr && *d != '\0' && stat(d, &st) == 0
		&& S_ISDIR(st.st_mode) && access(d, W_OK) == 0;
    };
    if (writableDir(env)) {
	dir = env;
    } else if (writableDir("/var/tmp")) {
	dir = "/var/tmp";
    }
    std::string templ = dir + "/qorXXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
	return 0;
    }
    // The name goes away at once, while the file itself lives until its last descriptor is closed.
    // No later clean-up by name is needed, even after a crash.
    unlink(buf.data());
    if (contents != nullptr) {
	Qor_DString ds;
	Qor_UtfToExternalDString(nullptr, contents, -1, &ds);
	const char *p = Qor_DStringValue(&ds);
	std::size_t left = (std::size_t) Qor_DStringLength(&ds);
	// write may take only part: if 4096 of 10000 bytes go out, p advances by 4096 and 5904 remain
	// for the next round.
	while (left > 0) {
	    ssize_t n = write(fd, p, left);
	    if (n < 0) {
		if (errno == EINTR) {
		    continue;
		}
		// Freeing and closing may change errno, which the caller needs to explain the failure.
		int err = errno;
		Qor_DStringFree(&ds);
		close(fd);
		errno = err;
		return 0;
	    }
	    p += n;
	    left -= (std::size_t) n;
	}
	Qor_DStringFree(&ds);
	// Duplicated descriptors share one offset, so without the rewind a child given this file as
	// input would start at its end.
	lseek(fd, 0, SEEK_SET);
    }
    return QorMakeFileRef(fd);
}

// Returns 1 on success and 0 on failure, with errno left by pipe2. Close-on-exec matters here: a
// write end leaked into another child would keep the reader from ever seeing end of file.
int
QorpCreatePipe(QorFile *readPipe, QorFile *writePipe)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
	return 0;
    }
    *readPipe = QorMakeFileRef(fds[0]);
    *writePipe = QorMakeFileRef(fds[1]);
    return 1;
}

int
QorpCloseFile(QorFile file)
{
    int fd = QorFileFd(file);
    if (fd <= 2) {
	return 0;	/* the standard descriptors stay */
    }
    // Must precede close: the number can be reused by the next open, and the old handler would
    // then watch the wrong file.
    Qor_DeleteFileHandler(fd);
    return close(fd);
}

/* ---------------------------------------------------------------------
 * Processes.
 */

int
QorpCreateProcess(Qor_Interp *interp, int argc, const char **argv,
	QorFile inputFile, QorFile outputFile, QorFile errorFile,
	Qor_Pid *pidPtr)
{
    // This pipe tells the parent whether exec worked. A successful exec closes the child's write
    // end and the parent reads 0 bytes; a failure delivers the message from ChildFail.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
	Qor_SetErrno(errno);
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't create pipe: %s",
		    Qor_PosixError(interp)));
	}
	return QOR_ERROR;
    }

    /* Everything the child needs is prepared here: it may not allocate. */
    std::vector<Qor_DString> words((std::size_t) argc);
    // The extra element stays null, which execvp needs as the end of the list. The pointers refer
    // into words, so words must be neither resized nor freed before the spawn.
    std::vector<char *> newArgv((std::size_t) argc + 1, nullptr);
    for (int i = 0; i < argc; i++) {
	Qor_UtfToExternalDString(nullptr, argv[i], -1, &words[(std::size_t) i]);
	newArgv[(std::size_t) i] = Qor_DStringValue(&words[(std::size_t) i]);
    }
    int src[3];
    src[0] = StdSource(inputFile, QOR_STDIN);
    src[1] = StdSource(outputFile, QOR_STDOUT);
    // The test for non-zero matters: two zero files are equal too, but mean two separate default
    // streams.
    bool errorIsOutput = errorFile != 0 && errorFile == outputFile;
    src[2] = errorIsOutput ? -2 : StdSource(errorFile, QOR_STDERR);

    pid_t pid = SpawnChild(newArgv.data(), src, errPipe[1], argv[0]);
    // Saved now, before the frees and close below can change errno.
    int forkErr = errno;
    for (Qor_DString &ds : words) {
	Qor_DStringFree(&ds);
    }
    // The parent's own write end has to go before the read, or that read would never see end of
    // file after a successful exec.
    close(errPipe[1]);
    if (pid < 0) {
	close(errPipe[0]);
	Qor_SetErrno(forkErr);
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't fork child process: %s",
		    Qor_PosixError(interp)));
	}
	return QOR_ERROR;
    }

    char buf[224];
    ssize_t count;
    do {
	count = read(errPipe[0], buf, sizeof(buf) - 1);
    } while (count < 0 && errno == EINTR);
    close(errPipe[0]);
    if (count > 0) {
	buf[count] = '\0';
	char *end;
	// For 2couldn't execute "foo", err becomes 2 and end points at the c, so the result reads
	// couldn't execute "foo": followed by the system's text for error 2.
	long err = std::strtol(buf, &end, 10);
	Qor_SetErrno((int) err);
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf("%s: %s", end,
		    Qor_PosixError(interp)));
	}
	int status;
	// The failed child is exiting, so this wait is short and keeps it from lingering as a zombie.
	// *pidPtr is left untouched.
	Qor_WaitPid(pid, &status, 0);
	return QOR_ERROR;
    }
    *pidPtr = pid;
    return QOR_OK;
}

// The new channel takes over the files and the pid array, which must come from Qor_Alloc because
// closing passes it to Qor_Free.
Qor_Channel
QorpCreateCommandChannel(QorFile readFile, QorFile writeFile, QorFile errorFile,
	int numPids, Qor_Pid *pidPtr)
{
    auto *psPtr = static_cast<PipeChannelRecord *>(
	    Qor_Alloc(sizeof(PipeChannelRecord)));
    int mode = 0;
    if (readFile) {
	mode |= READABLE;
    }
    if (writeFile) {
	mode |= WRITABLE;
    }
    psPtr->readFile = readFile;
    psPtr->writeFile = writeFile;
    psPtr->errorFile = errorFile;
    psPtr->numPids = numPids;
    psPtr->pidPtr = pidPtr;
    psPtr->isNonBlocking = 0;
    // The channel is named after the first file present, in the order read, write, error: a read
    // end on descriptor 7 gives "file7".
    int channelId = readFile ? QorFileFd(readFile) : writeFile
	    ? QorFileFd(writeFile) : errorFile ? QorFileFd(errorFile) : 0;
    char name[32];
    std::snprintf(name, sizeof(name), "file%d", channelId);
    psPtr->channel = Qor_CreateChannel(&pipeChannelType, name, psPtr, mode);
    return psPtr->channel;
}

// Returns 0 and leaves the outputs alone for a channel of another type. The array handed back
// still belongs to the channel, so callers must not free it or keep it past the close.
int
QorpPipeChannelPids(Qor_Channel chan, int *numPidsPtr, Qor_Pid **pidsPtr)
{
    if (Qor_GetChannelType(chan) != &pipeChannelType) {
	return 0;
    }
    auto *psPtr = static_cast<PipeChannelRecord *>(Qor_GetChannelInstanceData(chan));
    *numPidsPtr = psPtr->numPids;
    *pidsPtr = psPtr->pidPtr;
    return 1;
}

void
QorGetAndDetachPids(Qor_Interp *interp, Qor_Channel chan)
{
    if (Qor_GetChannelType(chan) != &pipeChannelType) {
	return;
    }
    auto *psPtr = static_cast<PipeChannelRecord *>(Qor_GetChannelInstanceData(chan));
    Qor_Obj *pidsObj = Qor_NewObj();
    for (int i = 0; i < psPtr->numPids; i++) {
	Qor_ListObjAppendElement(nullptr, pidsObj,
		Qor_NewWideIntObj((Qor_WideInt) psPtr->pidPtr[i]));
    }
    Qor_DetachPids(psPtr->numPids, psPtr->pidPtr);
    // From here the detached list is responsible for the children; a later close would otherwise
    // wait for them too.
    psPtr->numPids = 0;
    Qor_SetObjResult(interp, pidsObj);
}

namespace {

/* Waits for the children; sets *abnormalPtr for a non-zero exit. */
int
WaitForChildren(Qor_Interp *interp, int numPids, Qor_Pid *pidPtr,
	bool *abnormalPtr)
{
    // Every child is waited for, even after one has failed. Error codes and messages are
    // overwritten as the loop goes on, so the last failing child determines them.
    int result = QOR_OK;
    bool abnormalExit = false;
    char pidBuf[32], codeBuf[32];
    for (int i = 0; i < numPids; i++) {
	int waitStatus = 0;
	Qor_Pid pid = Qor_WaitPid(pidPtr[i], &waitStatus, 0);
	if (pid == -1) {
	    result = QOR_ERROR;
	    if (interp != nullptr) {
		if (errno == ECHILD) {
		    Qor_SetObjResult(interp, Qor_NewStringObj(
			    "child process lost (is SIGCHLD ignored or trapped?)\n",
			    -1));
		} else {
		    Qor_SetErrno(errno);
		    Qor_SetObjResult(interp, Qor_ObjPrintf(
			    "error waiting for process to exit: %s\n",
			    Qor_PosixError(interp)));
		}
	    }
	    continue;
	}
	// A status of 0 means a normal exit with code 0.
	if (waitStatus == 0) {
	    continue;
	}
	result = QOR_ERROR;
	if (interp == nullptr) {
	    continue;
	}
	std::snprintf(pidBuf, sizeof(pidBuf), "%lu", (unsigned long) pid);
	if (WIFEXITED(waitStatus)) {
	    if (WEXITSTATUS(waitStatus) != 0) {
		std::snprintf(codeBuf, sizeof(codeBuf), "%u",
			(unsigned) WEXITSTATUS(waitStatus));
		Qor_SetErrorCode(interp, "CHILDSTATUS", pidBuf, codeBuf,
			(char *) nullptr);
		// No message is set for a non-zero exit, because text on standard error explains it
		// better; ReportErrorChannel adds a general one if there is none.
		abnormalExit = true;
	    }
	} else if (WIFSIGNALED(waitStatus)) {
	    // A child ended by SIGKILL gives the error code CHILDKILLED, pid, SIGKILL, "kill signal"
	    // and the message "child killed: kill signal".
	    int sig = WTERMSIG(waitStatus);
	    const char *p = Qor_SignalMsg(sig);
	    Qor_SetErrorCode(interp, "CHILDKILLED", pidBuf, Qor_SignalId(sig), p,
		    (char *) nullptr);
	    Qor_SetObjResult(interp, Qor_ObjPrintf("child killed: %s\n", p));
	} else if (WIFSTOPPED(waitStatus)) {
	    int sig = WSTOPSIG(waitStatus);
	    const char *p = Qor_SignalMsg(sig);
	    Qor_SetErrorCode(interp, "CHILDSUSP", pidBuf, Qor_SignalId(sig), p,
		    (char *) nullptr);
	    Qor_SetObjResult(interp, Qor_ObjPrintf("child suspended: %s\n", p));
	} else {
	    Qor_SetObjResult(interp, Qor_NewStringObj(
		    "child wait status didn't make sense\n", -1));
	    Qor_SetErrorCode(interp, "QOR", "OPERATION", "EXEC", "ODDWAITRESULT",
		    pidBuf, (char *) nullptr);
	}
    }

    *abnormalPtr = abnormalExit;
    return result;
}

/* Reads the collected error text into the result; closes the channel. */
int
ReportErrorChannel(Qor_Interp *interp, int result, bool abnormalExit,
	Qor_Channel errorChan)
{
    bool gotText = false;
    if (errorChan != nullptr) {
	// The position has to return to the start, since writers sharing this open file leave it at
	// the end of their text.
	if (Qor_Seek(errorChan, 0, SEEK_SET) < 0) {
	    /* Nothing written yet shows as an empty file; others report. */
	}
	ObjRef textPtr(Qor_NewObj());
	int count = Qor_ReadChars(errorChan, textPtr.get(), -1, 0);
	if (count < 0) {
	    result = QOR_ERROR;
	    if (interp != nullptr) {
		// Closing may change the error number, so the read error is fetched first and restored for
		// the message.
		int err = Qor_GetErrno();
		Qor_Close(nullptr, errorChan);
		Qor_SetErrno(err);
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"error reading stderr output file: %s",
			Qor_PosixError(interp)));
		// Already closed, so the common close below must skip it.
		errorChan = nullptr;
	    }
	} else if (count > 0) {
	    gotText = true;
	    // Any text on standard error makes the pipeline fail, even if all children exited with 0.
	    // The text also replaces a message set by WaitForChildren.
	    result = QOR_ERROR;
	    if (interp != nullptr) {
		Qor_SetObjResult(interp, textPtr.get());
	    }
	}
	if (errorChan != nullptr) {
	    Qor_Close(nullptr, errorChan);
	}
    }
    if (abnormalExit && !gotText && interp != nullptr) {
	Qor_SetObjResult(interp, Qor_NewStringObj(
		"child process exited abnormally", -1));
    }
    return result;
}

/*
 * The pipe channel's clean-up: the error file only becomes a channel when
 * the children left text in it.
 */
int
CleanupChildrenWithFile(Qor_Interp *interp, int numPids, Qor_Pid *pidPtr,
	QorFile errorFile)
{
    bool abnormal;
    // The wait comes first, because the size of the error file is only meaningful once the
    // children have finished writing.
    int result = WaitForChildren(interp, numPids, pidPtr, &abnormal);
    Qor_Channel errChan = nullptr;
    struct stat st;
    if (errorFile && fstat(QorFileFd(errorFile), &st) == 0 && st.st_size == 0) {
	QorpCloseFile(errorFile);
    } else if (errorFile) {
	// ReportErrorChannel closes this channel, so errorFile needs its own close only when no
	// channel could be made.
	errChan = Qor_MakeFileChannel(reinterpret_cast<ClientData>(
		(std::intptr_t) QorFileFd(errorFile)), READABLE);
	if (errChan == nullptr) {
	    QorpCloseFile(errorFile);
	}
    }
    return ReportErrorChannel(interp, result, abnormal, errChan);
}

}  // namespace

// Variant for callers that already hold the error output as a channel. errorChan may be null;
// otherwise it is closed here and must not be used afterwards.
int
QorCleanupChildren(Qor_Interp *interp, int numPids, Qor_Pid *pidPtr,
	Qor_Channel errorChan)
{
    bool abnormal;
    int result = WaitForChildren(interp, numPids, pidPtr, &abnormal);
    return ReportErrorChannel(interp, result, abnormal, errorChan);
}

/* ---------------------------------------------------------------------
 * Detached processes.
 */

extern "C" void
Qor_DetachPids(int numPids, Qor_Pid *pidPtr)
{
    // Also covers a channel whose children were detached earlier, where the count is 0.
    if (numPids <= 0) {
	return;
    }
    Qor_MutexLock(&pipeMutex);
    if (detList == nullptr) {
	detList = new std::vector<Qor_Pid>();
    }
    for (int i = 0; i < numPids; i++) {
	// Inserting at the front reverses the order: 10, 11, 12 are stored as 12, 11, 10 ahead of
	// older entries.
	detList->insert(detList->begin(), pidPtr[i]);
    }
    Qor_MutexUnlock(&pipeMutex);
}

extern "C" void
Qor_ReapDetachedProcs(void)
{
    Qor_MutexLock(&pipeMutex);
    if (detList != nullptr) {
	std::vector<Qor_Pid> keep;
	for (Qor_Pid pid : *detList) {
	    int status;
	    // WNOHANG gives 0 for a child still running, which is then kept. One that was reaped just
	    // now, or that no longer exists as our child (ECHILD), is dropped.
	    Qor_Pid r = Qor_WaitPid(pid, &status, WNOHANG);
	    if (r == pid || (r == -1 && errno == ECHILD)) {
		continue;
	    }
	    keep.push_back(pid);
	}
	detList->swap(keep);
	if (detList->empty()) {
	    delete detList;
	    detList = nullptr;
	}
    }
    Qor_MutexUnlock(&pipeMutex);
}

// Like waitpid, but restarted when a signal interrupts it. With WNOHANG a result of 0 means the
// child has not changed state; on -1 errno tells why.
extern "C" Qor_Pid
Qor_WaitPid(Qor_Pid pid, int *statPtr, int options)
{
    for (;;) {
	pid_t r = waitpid((pid_t) pid, statPtr, options);
	if (r != -1 || errno != EINTR) {
	    return (Qor_Pid) r;
	}
    }
}

// Unlike QorpCreatePipe, this wraps both ends as ordinary file channels and registers them in the
// interpreter. On failure neither output is set.
extern "C" int
Qor_CreatePipe(Qor_Interp *interp, Qor_Channel *rchan, Qor_Channel *wchan, int)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
	Qor_SetErrno(errno);
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf("pipe creation failed: %s",
		    Qor_PosixError(interp)));
	}
	return QOR_ERROR;
    }
    *rchan = Qor_MakeFileChannel(reinterpret_cast<ClientData>(
	    (std::intptr_t) fds[0]), READABLE);
    Qor_RegisterChannel(interp, *rchan);
    *wchan = Qor_MakeFileChannel(reinterpret_cast<ClientData>(
	    (std::intptr_t) fds[1]), WRITABLE);
    Qor_RegisterChannel(interp, *wchan);
    return QOR_OK;
}
