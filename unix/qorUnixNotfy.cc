/*
 * qorUnixNotfy.cc --
 *
 *	The threaded platform notifier: file handlers, waiting and alerting.
 *	One process-wide notifier thread polls the descriptors of every
 *	thread that waits for files and wakes them through their condition
 *	variables; threads reach it through its trigger pipe. The queue and
 *	the loop around the wait are in qorNotify.cc.
 */

#include "qorThreadInt.h"
#include "qorNotifyInt.h"
#include "qorTimerInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

struct FileHandler {
    // Key of the handler list: Qor_CreateFileHandler updates an existing entry in place, so a
    // thread has at most one handler per descriptor.
    int fd;
    int mask;			/* READABLE | WRITABLE | EXCEPTION wanted */
    // Nonzero means an event for this handler is already queued. Qor_WaitForEvent sets it and
    // FileHandlerEventProc clears it.
    int pendingMask;		/* found ready, not yet reported */
    Qor_FileProc *proc;
    ClientData clientData;
    FileHandler *next;
};

struct FileHandlerEvent {
    // Must stay the first member: the queue is given the address of this header, and
    // FileHandlerEventProc casts it back to the whole struct.
    Qor_Event header;
    // Holds the descriptor and not a pointer to the handler, because the handler may be deleted
    // while the event is still queued.
    int fd;
};

constexpr int KIND_BITS = READABLE | WRITABLE | EXCEPTION;
// Set by a thread that wants a single non-blocking pass. The notifier adds POLL_DONE when it takes
// that thread into a pass, so a thread that joins while poll() is running is not answered by a
// pass that left it out.
constexpr int POLL_WANTED = 1;
constexpr int POLL_DONE = 2;

/*
 * One per thread. The check and ready masks hold one byte of readiness
 * bits per descriptor, grown on demand, so any descriptor number works.
 * Masks, flags and links are guarded by notifierMutex; the handler list
 * belongs to the owning thread alone.
 */
struct SelectWaitState {
    FileHandler *handlers;	/* newest first */
    unsigned char *checkBits;
    unsigned char *readyBits;
    int capacity;		/* entries in both arrays */
    int fdLimit;		/* highest checked descriptor + 1, or 0 */
    // Nonzero exactly while this state is linked into the waiting list.
    int waiting;
    int pollPhase;
    SelectWaitState *next;
    SelectWaitState *prev;
    void *wakeCond;
    // Set before wakeCond is signalled and kept until Qor_WaitForEvent clears it, so an alert that
    // comes before the wait is not lost.
    int wakeFlag;
    int initialized;
};

Qor_ThreadDataKey waitKey;

pthread_mutex_t notifierMutex = PTHREAD_MUTEX_INITIALIZER;
void *notifierCond;		/* start-up and shut-down hand-shakes */
// Threads that have initialized and not yet finalized; the last one out stops the notifier thread.
int notifierCount;
// Process that started the notifier thread. Compared with getpid() to tell whether that thread
// exists in this process.
pid_t notifierPid;
SelectWaitState *waitingListPtr;
// Write end of the pipe, or -1 when no notifier thread is listening. Start-up and shut-down both
// wait on its value.
int triggerPipe = -1;
bool atForkInit;
bool notifierRunning;
pthread_t notifierThread;

inline SelectWaitState *
WaitState()
{
    // Qor_InitNotifier does not set the handler list or the masks, so a new block has to arrive
    // zeroed.
    return static_cast<SelectWaitState *>(
	    Qor_GetThreadData(&waitKey, sizeof(SelectWaitState)));
}

FileHandler *
FindHandler(SelectWaitState *tsdPtr, int fd)
{
    for (FileHandler *p = tsdPtr->handlers; p != nullptr; p = p->next) {
	if (p->fd == fd) {
	    return p;
	}
    }
    return nullptr;
}

/* Caller holds notifierMutex. */
void
GrowMasks(SelectWaitState *tsdPtr, int fd)
{
    if (fd < tsdPtr->capacity) {
	return;
    }
    // Doubles until fd is a valid index: from an empty state, fd 200 takes 64 to 128 to 256. Only
    // the new tail is zeroed below, so bits already set survive.
    int newCap = tsdPtr->capacity ? tsdPtr->capacity * 2 : 64;
    while (newCap <= fd) {
	newCap *= 2;
    }
    auto *check = static_cast<unsigned char *>(
	    std::realloc(tsdPtr->checkBits, (size_t) newCap));
    if (check == nullptr) {
	Qor_Panic("Qor_CreateFileHandler: out of memory");
    }
    tsdPtr->checkBits = check;
    auto *ready = static_cast<unsigned char *>(
	    std::realloc(tsdPtr->readyBits, (size_t) newCap));
    if (ready == nullptr) {
	Qor_Panic("Qor_CreateFileHandler: out of memory");
    }
    tsdPtr->readyBits = ready;
    std::memset(check + tsdPtr->capacity, 0,
	    (size_t) (newCap - tsdPtr->capacity));
    std::memset(ready + tsdPtr->capacity, 0,
	    (size_t) (newCap - tsdPtr->capacity));
    tsdPtr->capacity = newCap;
}

/* Caller holds notifierMutex. */
void
WriteTrigger(const char *who)
{
    if (triggerPipe < 0) {
	return;
    }
    char zero = 0;
    // The pipe is non-blocking because the caller holds notifierMutex, which the notifier thread
    // needs before it can drain the pipe. EAGAIN means the pipe is full, so a wake-up is already
    // on its way and this byte can be dropped.
    if (write(triggerPipe, &zero, 1) != 1 && errno != EAGAIN) {
	Qor_Panic("%s: %s", who, "unable to write to triggerPipe");
    }
}

// Caller holds notifierMutex and has checked that waiting is set. For a state that is not linked,
// both links are null, and the head of the list would become null, dropping the other waiters.
void
UnlinkWaiting(SelectWaitState *tsdPtr)
{
    if (tsdPtr->prev != nullptr) {
	tsdPtr->prev->next = tsdPtr->next;
    } else {
	waitingListPtr = tsdPtr->next;
    }
    if (tsdPtr->next != nullptr) {
	tsdPtr->next->prev = tsdPtr->prev;
    }
    tsdPtr->next = tsdPtr->prev = nullptr;
    tsdPtr->waiting = 0;
}

int
ReadyBitsFromPoll(short revents, int wanted)
{
    if (revents & POLLNVAL) {
	/* A closed descriptor: report what was asked for, so its handler
	 * runs and sees the error instead of the notifier spinning. */
	return wanted;
    }
    int bits = 0;
    // Hang-up and error count as readable, so that the handler's read meets the end of file or the
    // error. An error also counts as writable: POLLERR with only WRITABLE wanted gives WRITABLE.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
	bits |= READABLE;
    }
    if (revents & (POLLOUT | POLLERR)) {
	bits |= WRITABLE;
    }
    if (revents & POLLPRI) {
	bits |= EXCEPTION;
    }
    return bits & wanted;
}

// Each pass collects the descriptors of all waiting threads under the mutex, polls them without
// it, then takes it again to hand out the results and wake the threads concerned. A byte on the
// trigger pipe ends a poll early so that the set is rebuilt.
void *
NotifierThreadProc(void *)
{
    int fds[2];
    if (pipe(fds) != 0) {
	Qor_Panic("NotifierThreadProc: %s", "could not create trigger pipe");
    }
    int receivePipe = fds[0];
    if (fcntl(receivePipe, F_SETFL, O_NONBLOCK) < 0) {
	Qor_Panic("NotifierThreadProc: %s",
		"could not make receive pipe non blocking");
    }
    if (fcntl(fds[1], F_SETFL, O_NONBLOCK) < 0) {
	Qor_Panic("NotifierThreadProc: %s",
		"could not make trigger pipe non blocking");
    }
    if (fcntl(receivePipe, F_SETFD, FD_CLOEXEC) < 0) {
	Qor_Panic("NotifierThreadProc: %s",
		"could not make receive pipe close-on-exec");
    }
    if (fcntl(fds[1], F_SETFD, FD_CLOEXEC) < 0) {
	Qor_Panic("NotifierThreadProc: %s",
		"could not make trigger pipe close-on-exec");
    }

    // Publishing the write end under the mutex releases StartNotifierThread, which waits for
    // triggerPipe to become non-negative.
    pthread_mutex_lock(&notifierMutex);
    triggerPipe = fds[1];
    QorpCondBroadcast(notifierCond);
    pthread_mutex_unlock(&notifierMutex);

    std::vector<pollfd> polled;
    std::vector<int> slotOf;	/* descriptor -> index in polled, or -1 */
    try {
	for (;;) {
	    polled.clear();
	    int timeout = -1;
	    pthread_mutex_lock(&notifierMutex);
	    for (SelectWaitState *t = waitingListPtr; t; t = t->next) {
		if ((int) slotOf.size() < t->fdLimit) {
		    slotOf.resize((size_t) t->fdLimit, -1);
		}
		for (int fd = 0; fd < t->fdLimit; fd++) {
		    int bits = t->checkBits[fd];
		    if (bits == 0) {
			continue;
		    }
		    short events = 0;
		    if (bits & READABLE) events |= POLLIN;
		    if (bits & WRITABLE) events |= POLLOUT;
		    if (bits & EXCEPTION) events |= POLLPRI;
		    // Threads that watch the same descriptor share one entry. If one wants to read 5 and
		    // another to write it, 5 is polled once for POLLIN and POLLOUT, and each thread later
		    // gets only its own bits.
		    if (slotOf[(size_t) fd] < 0) {
			slotOf[(size_t) fd] = (int) polled.size();
			polled.push_back(pollfd{fd, 0, 0});
		    }
		    polled[(size_t) slotOf[(size_t) fd]].events |= events;
		}
		if (t->pollPhase & POLL_WANTED) {
		    t->pollPhase |= POLL_DONE;
		    // One polling thread makes the whole pass non-blocking; the others stay in the list
		    // for the next pass.
		    timeout = 0;
		}
	    }
	    pthread_mutex_unlock(&notifierMutex);
	    // Goes last, since polled.back() is read as the trigger pipe's entry after the poll.
	    polled.push_back(pollfd{receivePipe, POLLIN, 0});

	    int n = poll(polled.data(), (nfds_t) polled.size(), timeout);
	    if (n < 0) {
		// The slots index this pass's polled array, so they must be reset before it is rebuilt,
		// here as well as after a successful pass.
		for (const pollfd &p : polled) {
		    if (p.fd != receivePipe) {
			slotOf[(size_t) p.fd] = -1;
		    }
		}
		continue;
	    }

	    pthread_mutex_lock(&notifierMutex);
	    SelectWaitState *t = waitingListPtr;
	    while (t != nullptr) {
		// Saved first because UnlinkWaiting clears the links.
		SelectWaitState *nextPtr = t->next;
		bool found = false;
		// The list may have changed while the mutex was free: a thread that joined since can have
		// a higher limit than slotOf covers.
		int limit = t->fdLimit < (int) slotOf.size()
			? t->fdLimit : (int) slotOf.size();
		for (int fd = 0; fd < limit; fd++) {
		    int slot = slotOf[(size_t) fd];
		    if (slot < 0 || t->checkBits[fd] == 0) {
			continue;
		    }
		    int bits = ReadyBitsFromPoll(polled[(size_t) slot].revents,
			    t->checkBits[fd]);
		    if (bits) {
			t->readyBits[fd] |= (unsigned char) bits;
			found = true;
		    }
		}
		// A thread that asked for a poll is woken even when nothing was ready; its wait has no
		// timeout of its own.
		if (found || (t->pollPhase & POLL_DONE)) {
		    t->wakeFlag = 1;
		    UnlinkWaiting(t);
		    t->pollPhase = 0;
		    QorpCondBroadcast(t->wakeCond);
		}
		t = nextPtr;
	    }
	    pthread_mutex_unlock(&notifierMutex);
	    for (const pollfd &p : polled) {
		if (p.fd != receivePipe) {
		    slotOf[(size_t) p.fd] = -1;
		}
	    }

	    if (polled.back().revents & (POLLIN | POLLHUP | POLLERR)) {
		char buf[64];
		ssize_t got = read(receivePipe, buf, sizeof(buf));
		// Zero bytes only cause a rebuild. A 'q', or end of file once the write end is closed,
		// stops the thread.
		if (got == 0 || (got > 0 && std::memchr(buf, 'q', (size_t) got))) {
		    break;
		}
	    }
	}
    } catch (const std::bad_alloc &) {
	Qor_Panic("NotifierThreadProc: %s", "out of memory");
    }

    close(receivePipe);
    pthread_mutex_lock(&notifierMutex);
    // Tells Qor_FinalizeNotifier, which waits for this value, that the loop has ended.
    triggerPipe = -1;
    QorpCondBroadcast(notifierCond);
    pthread_mutex_unlock(&notifierMutex);
    return nullptr;
}

/* Caller holds notifierMutex. */
void
StartNotifierThread()
{
    if (notifierCond == nullptr) {
	notifierCond = QorpCondCreate();
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (pthread_create(&notifierThread, &attr, NotifierThreadProc,
	    nullptr) != 0) {
	Qor_Panic("Qor_InitNotifier: unable to start notifier thread");
    }
    pthread_attr_destroy(&attr);
    // Set before the wait below, which gives up the mutex: another thread entering
    // EnsureNotifierThread meanwhile must not start a second notifier.
    notifierRunning = true;
    notifierPid = getpid();
    // The new thread needs the mutex to publish its pipe, so this has to be a condition wait that
    // releases it.
    while (triggerPipe < 0) {
	QorpCondWait(notifierCond, &notifierMutex, nullptr);
    }
}

/*
 * The notifier thread does not survive a fork: the child starts a fresh
 * one when it first needs it. Locks held by parent threads are reset.
 */
void
AtForkPrepare()
{
}

void
AtForkParent()
{
}

// Runs in the child, where only the forking thread exists. The waiting list is dropped because its
// other entries belong to threads that are gone, and the count restarts at one if this thread was
// initialized, else at zero.
void
AtForkChild()
{
    notifierMutex = PTHREAD_MUTEX_INITIALIZER;
    notifierCond = nullptr;	/* never destroyed: parent threads used it */
    if (notifierRunning) {
	if (triggerPipe >= 0) {
	    close(triggerPipe);
	}
	triggerPipe = -1;
	notifierRunning = false;
    }
    waitingListPtr = nullptr;
    auto *tsdPtr = static_cast<SelectWaitState *>(
	    QorThreadDataKeyGet(&waitKey));
    notifierCount = (tsdPtr != nullptr && tsdPtr->initialized) ? 1 : 0;
    if (tsdPtr != nullptr) {
	tsdPtr->waiting = 0;
	tsdPtr->next = tsdPtr->prev = nullptr;
	tsdPtr->pollPhase = 0;
	tsdPtr->wakeFlag = 0;
    }
    notifierPid = 0;
}

/* Caller holds notifierMutex: a notifier thread for this process. */
void
EnsureNotifierThread()
{
    if (!notifierRunning || notifierPid != getpid()) {
	notifierRunning = false;
	// Must be negative before the start, or StartNotifierThread would not wait for the new pipe.
	triggerPipe = -1;
	StartNotifierThread();
    }
}

// Returns 0 and leaves pendingMask alone when file events were not asked for. A handler deleted
// since the event was queued is no error: the event counts as done.
int
FileHandlerEventProc(Qor_Event *evPtr, int flags)
{
    if (!(flags & FILE_EVENTS)) {
	return 0;
    }
    int fd = reinterpret_cast<FileHandlerEvent *>(evPtr)->fd;
    SelectWaitState *tsdPtr = WaitState();
    FileHandler *filePtr = FindHandler(tsdPtr, fd);
    if (filePtr == nullptr) {
	return 1;
    }
    // The wanted mask may have changed since the event was queued, so kinds no longer wanted are
    // dropped.
    int mask = filePtr->pendingMask & filePtr->mask;
    // Cleared before the call, since the callback may delete this handler or wait for events
    // again; filePtr is not touched afterwards.
    filePtr->pendingMask = 0;
    if (mask != 0) {
	filePtr->proc(filePtr->clientData, mask);
    }
    return 1;
}

} // namespace

int
QorpNotifierHasFileHandlers(ClientData platformData)
{
    auto *tsdPtr = static_cast<SelectWaitState *>(platformData);
    return tsdPtr != nullptr && tsdPtr->fdLimit > 0;
}

// True when a thread other than the caller and the notifier exists, and also when the count cannot
// be read. With 3 threads and a running notifier, 3 - 1 - 1 = 1 gives true; with 2 it gives false.
int
QorpOtherThreadsExist(void)
{
    /* The thread count is field 20 of /proc/self/stat, after the name. */
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
	return 1;		/* unknown: assume someone may wake us */
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
	return 1;
    }
    buf[n] = '\0';
    // Searches from the end because the name itself may contain spaces and parentheses.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) {
	return 1;
    }
    /* Fields after the name start at 3 (state); skip to field 20. */
    int field = 2;
    // Each space starts a new field, so the loop stops on the first digit of field 20.
    while (*p != '\0' && field < 20) {
	if (*p == ' ') {
	    field++;
	}
	p++;
    }
    long threads = std::strtol(p, nullptr, 10);
    bool notifier;
    {
	pthread_mutex_lock(&notifierMutex);
	notifier = notifierRunning && notifierPid == getpid();
	pthread_mutex_unlock(&notifierMutex);
    }
    return threads - 1 - (notifier ? 1 : 0) > 0;
}

extern "C" {

// Returns the state that the caller later passes to Qor_AlertNotifier and Qor_FinalizeNotifier.
// The notifier thread is not started here but at the first wait with descriptors. Repeated calls
// count the thread once.
ClientData
Qor_InitNotifier(void)
{
    if (qorNotifierHooks.initNotifierProc) {
	return qorNotifierHooks.initNotifierProc();
    }
    SelectWaitState *tsdPtr = WaitState();
    pthread_mutex_lock(&notifierMutex);
    tsdPtr->wakeFlag = 0;
    if (!atForkInit) {
	if (pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild) != 0) {
	    Qor_Panic("Qor_InitNotifier: pthread_atfork failed");
	}
	atForkInit = true;
    }
    if (tsdPtr->wakeCond == nullptr) {
	tsdPtr->wakeCond = QorpCondCreate();
    }
    if (!tsdPtr->initialized) {
	tsdPtr->initialized = 1;
	notifierCount++;
    }
    pthread_mutex_unlock(&notifierMutex);
    return tsdPtr;
}

void
Qor_FinalizeNotifier(ClientData clientData)
{
    if (qorNotifierHooks.finalizeNotifierProc) {
	qorNotifierHooks.finalizeNotifierProc(clientData);
	return;
    }
    auto *tsdPtr = static_cast<SelectWaitState *>(clientData);
    if (tsdPtr == nullptr) {
	return;
    }
    pthread_mutex_lock(&notifierMutex);
    if (tsdPtr->initialized) {
	tsdPtr->initialized = 0;
	notifierCount--;
    }
    if (tsdPtr->waiting) {
	UnlinkWaiting(tsdPtr);
    }
    if (notifierCount <= 0) {
	notifierCount = 0;
	if (notifierRunning && notifierPid == getpid()) {
	    if (triggerPipe < 0) {
		Qor_Panic("Qor_FinalizeNotifier: %s",
			"notifier pipe not initialized");
	    }
	    // The byte and the close both end the notifier's loop. triggerPipe keeps its old value
	    // until the thread sets it to -1, which is what the loop below waits for.
	    if (write(triggerPipe, "q", 1) != 1) {
		Qor_Panic("Qor_FinalizeNotifier: %s",
			"unable to write q to triggerPipe");
	    }
	    close(triggerPipe);
	    while (triggerPipe >= 0) {
		QorpCondWait(notifierCond, &notifierMutex, nullptr);
	    }
	    // Joining with the mutex held cannot deadlock: the wait returned only after the notifier
	    // thread released the mutex, and it does not take it again.
	    if (pthread_join(notifierThread, nullptr) != 0) {
		Qor_Panic("Qor_FinalizeNotifier: %s",
			"unable to join notifier thread");
	    }
	    notifierRunning = false;
	}
	if (notifierCond != nullptr) {
	    QorpCondDestroy(notifierCond);
	    notifierCond = nullptr;
	}
    }
    if (tsdPtr->wakeCond != nullptr) {
	QorpCondDestroy(tsdPtr->wakeCond);
	tsdPtr->wakeCond = nullptr;
    }
    /* The handlers' owners are gone with the thread. */
    FileHandler *filePtr = tsdPtr->handlers;
    tsdPtr->handlers = nullptr;
    std::free(tsdPtr->checkBits);
    std::free(tsdPtr->readyBits);
    tsdPtr->checkBits = tsdPtr->readyBits = nullptr;
    tsdPtr->capacity = 0;
    tsdPtr->fdLimit = 0;
    pthread_mutex_unlock(&notifierMutex);
    // The list was detached under the mutex; the nodes are freed after it is released.
    while (filePtr != nullptr) {
	FileHandler *hold = filePtr;
	filePtr = filePtr->next;
	Qor_Free(hold);
    }
}

// May be called from another thread. If the target is not waiting yet, the flag stays set and its
// next Qor_WaitForEvent returns without sleeping.
void
Qor_AlertNotifier(ClientData clientData)
{
    if (qorNotifierHooks.alertNotifierProc) {
	qorNotifierHooks.alertNotifierProc(clientData);
	return;
    }
    auto *tsdPtr = static_cast<SelectWaitState *>(clientData);
    if (tsdPtr == nullptr) {
	return;
    }
    pthread_mutex_lock(&notifierMutex);
    tsdPtr->wakeFlag = 1;
    if (tsdPtr->wakeCond != nullptr) {
	QorpCondBroadcast(tsdPtr->wakeCond);
    }
    pthread_mutex_unlock(&notifierMutex);
}

// Without a hook there is nothing to arm, because Qor_WaitForEvent gets its time limit as an
// argument.
void
Qor_SetTimer(const Qor_Time *timePtr)
{
    if (qorNotifierHooks.setTimerProc) {
	qorNotifierHooks.setTimerProc(timePtr);
    }
}

void
Qor_ServiceModeHook(int mode)
{
    if (qorNotifierHooks.serviceModeHookProc) {
	qorNotifierHooks.serviceModeHookProc(mode);
    }
}

// Calling again for the same descriptor replaces the callback, its data and the mask, but keeps
// pendingMask, so an event already queued is delivered to the new callback. Negative descriptors
// are ignored.
void
Qor_CreateFileHandler(int fd, int mask, Qor_FileProc *proc,
	ClientData clientData)
{
    if (qorNotifierHooks.createFileHandlerProc) {
	qorNotifierHooks.createFileHandlerProc(fd, mask, proc, clientData);
	return;
    }
    if (fd < 0) {
	return;
    }
    SelectWaitState *tsdPtr = WaitState();
    FileHandler *filePtr = FindHandler(tsdPtr, fd);
    if (filePtr == nullptr) {
	filePtr = static_cast<FileHandler *>(Qor_Alloc(sizeof(FileHandler)));
	filePtr->fd = fd;
	filePtr->pendingMask = 0;
	filePtr->next = tsdPtr->handlers;
	tsdPtr->handlers = filePtr;
    }
    filePtr->proc = proc;
    filePtr->clientData = clientData;
    filePtr->mask = mask;

    // The handler list needs no lock, but the notifier thread reads the masks and the limit.
    pthread_mutex_lock(&notifierMutex);
    GrowMasks(tsdPtr, fd);
    tsdPtr->checkBits[fd] = (unsigned char) (mask & KIND_BITS);
    if (fd >= tsdPtr->fdLimit) {
	tsdPtr->fdLimit = fd + 1;
    }
    pthread_mutex_unlock(&notifierMutex);
}

void
Qor_DeleteFileHandler(int fd)
{
    if (qorNotifierHooks.deleteFileHandlerProc) {
	qorNotifierHooks.deleteFileHandlerProc(fd);
	return;
    }
    SelectWaitState *tsdPtr = WaitState();
    FileHandler *prevPtr = nullptr;
    FileHandler *filePtr = tsdPtr->handlers;
    while (filePtr != nullptr && filePtr->fd != fd) {
	prevPtr = filePtr;
	filePtr = filePtr->next;
    }
    if (filePtr == nullptr) {
	return;
    }

    // Finding the handler proves the masks reach fd, since they were grown when it was created.
    pthread_mutex_lock(&notifierMutex);
    tsdPtr->checkBits[fd] = 0;
    tsdPtr->readyBits[fd] = 0;
    // The limit falls to just above the highest descriptor still checked: with 3 and 7 watched,
    // deleting 7 takes it from 8 to 4. At 0, waits no longer involve the notifier thread.
    if (fd + 1 == tsdPtr->fdLimit) {
	int limit = 0;
	for (int i = fd - 1; i >= 0; i--) {
	    if (tsdPtr->checkBits[i] != 0) {
		limit = i + 1;
		break;
	    }
	}
	tsdPtr->fdLimit = limit;
    }
    pthread_mutex_unlock(&notifierMutex);

    if (prevPtr == nullptr) {
	tsdPtr->handlers = filePtr->next;
    } else {
	prevPtr->next = filePtr->next;
    }
    Qor_Free(filePtr);
}

// Waits for readiness, an alert or the timeout, then queues one event per ready handler; the
// callbacks run later through FileHandlerEventProc. A null time waits without limit, and a zero or
// negative one polls.
int
Qor_WaitForEvent(const Qor_Time *timePtr)
{
    if (qorNotifierHooks.waitForEventProc) {
	return qorNotifierHooks.waitForEventProc(timePtr);
    }
    SelectWaitState *tsdPtr = WaitState();
    Qor_Time timeout;
    const Qor_Time *waitPtr = nullptr;
    bool isPoll = false;
    if (timePtr != nullptr) {
	timeout = *timePtr;
	if (timeout.sec <= 0 && timeout.usec <= 0) {
	    isPoll = true;
	    timeout.sec = timeout.usec = 0;
	} else {
	    QorScaleTime(&timeout);
	}
	waitPtr = &timeout;
    }

    pthread_mutex_lock(&notifierMutex);
    if (tsdPtr->wakeCond == nullptr) {
	tsdPtr->wakeCond = QorpCondCreate();
    }
    bool waitForFiles = tsdPtr->fdLimit > 0;
    if (waitForFiles) {
	if (isPoll) {
	    /* The notifier thread answers after one non-blocking pass. */
	    tsdPtr->pollPhase = POLL_WANTED;
	    // The notifier's answer ends this wait, so a time limit of zero must not cut it short.
	    waitPtr = nullptr;
	} else {
	    tsdPtr->pollPhase = 0;
	}
	EnsureNotifierThread();
	tsdPtr->prev = nullptr;
	tsdPtr->next = waitingListPtr;
	if (waitingListPtr != nullptr) {
	    waitingListPtr->prev = tsdPtr;
	}
	waitingListPtr = tsdPtr;
	tsdPtr->waiting = 1;
	// Makes the notifier leave its current poll() and include this thread's descriptors.
	WriteTrigger("Qor_WaitForEvent");
    }
    if (tsdPtr->capacity > 0) {
	// Drops results of an earlier wait. The mutex has been held since this thread was linked, so
	// no fresh result can be lost.
	std::memset(tsdPtr->readyBits, 0, (size_t) tsdPtr->capacity);
    }

    /* A poll without descriptors has nothing to wait for. */
    if (!tsdPtr->wakeFlag && !(isPoll && !waitForFiles)) {
	QorpCondWait(tsdPtr->wakeCond, &notifierMutex, waitPtr);
    }
    tsdPtr->wakeFlag = 0;

    // Still linked means that an alert or the timeout ended the wait, not the notifier. The second
    // trigger makes it rebuild its set without this thread's descriptors.
    if (waitForFiles && tsdPtr->waiting) {
	UnlinkWaiting(tsdPtr);
	tsdPtr->pollPhase = 0;
	WriteTrigger("Qor_WaitForEvent");
    }

    for (FileHandler *filePtr = tsdPtr->handlers; filePtr != nullptr;
	    filePtr = filePtr->next) {
	int fd = filePtr->fd;
	int bits = fd < tsdPtr->capacity ? tsdPtr->readyBits[fd] : 0;
	if (bits == 0) {
	    continue;
	}
	// A handler whose earlier event has not run yet only gets its mask replaced, which keeps it to
	// one queued event.
	if (filePtr->pendingMask == 0) {
	    auto *evPtr = static_cast<FileHandlerEvent *>(
		    Qor_Alloc(sizeof(FileHandlerEvent)));
	    evPtr->header.proc = FileHandlerEventProc;
	    evPtr->fd = fd;
	    Qor_QueueEvent(&evPtr->header, QUEUE_TAIL);
	}
	filePtr->pendingMask = bits;
    }
    pthread_mutex_unlock(&notifierMutex);
    return 0;
}

} // extern "C"
