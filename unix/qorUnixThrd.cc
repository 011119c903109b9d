/*
 * qorUnixThrd.cc --
 *
 *	The POSIX layer under the thread primitives: thread creation, join
 *	and exit, the master and initialisation locks, raw mutexes and
 *	condition variables, and the one key that holds each thread's data
 *	table. Lazy creation and bookkeeping live in qorThread.cc.
 */

#include "qorThreadInt.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <pthread.h>

namespace {

pthread_mutex_t masterLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t initLock = PTHREAD_MUTEX_INITIALIZER;

pthread_key_t dataKey;
std::atomic<bool> dataKeyLive{false};

/* Condition variables run on the monotonic clock: wall-clock jumps must
 * not stretch or cut short a timed wait. */
pthread_condattr_t condAttr;
pthread_once_t condAttrOnce = PTHREAD_ONCE_INIT;

void
InitCondAttr()
{
    pthread_condattr_init(&condAttr);
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
}

} // namespace

int
QorpThreadCreate(Qor_ThreadId *idPtr, void *(*startProc)(void *),
	ClientData clientData, int stackSize, int flags)
{
    pthread_attr_t attr;
    pthread_t thread;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    if (stackSize > 0) {
	pthread_attr_setstacksize(&attr, (size_t) stackSize);
    }
    pthread_attr_setdetachstate(&attr, (flags & QOR_THREAD_JOINABLE)
	    ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);

    int rc = pthread_create(&thread, &attr, startProc, clientData);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
	/* The host refused our attributes: once more with its defaults,
	 * keeping only the detach state the caller asked for. */
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, (flags & QOR_THREAD_JOINABLE)
		? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
	rc = pthread_create(&thread, &attr, startProc, clientData);
	pthread_attr_destroy(&attr);
	if (rc != 0) {
	    return QOR_ERROR;
	}
    }
    *idPtr = reinterpret_cast<Qor_ThreadId>(thread);
    return QOR_OK;
}

extern "C" {

int
Qor_JoinThread(Qor_ThreadId threadId, int *resultPtr)
{
    void *status = nullptr;
    if (pthread_join(reinterpret_cast<pthread_t>(threadId), &status) != 0) {
	return 1;
    }
    if (resultPtr != nullptr) {
	*resultPtr = (int) reinterpret_cast<intptr_t>(status);
    }
    return 0;
}

Qor_ThreadId
Qor_GetCurrentThread(void)
{
    return reinterpret_cast<Qor_ThreadId>(pthread_self());
}

} // extern "C"

void
QorpThreadExit(int status)
{
    pthread_exit(reinterpret_cast<void *>((intptr_t) status));
}

void QorpMasterLock(void) { pthread_mutex_lock(&masterLock); }
void QorpMasterUnlock(void) { pthread_mutex_unlock(&masterLock); }
void QorpInitLock(void) { pthread_mutex_lock(&initLock); }
void QorpInitUnlock(void) { pthread_mutex_unlock(&initLock); }

void
QorpFinalizeInitLock(void)
{
    /* A static initializer needs no destruction; it stays usable for a
     * later re-initialisation of the library. */
}

void *
QorpMutexCreate(void)
{
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr || pthread_mutex_init(m, nullptr) != 0) {
	Qor_Panic("unable to create mutex");
    }
    return m;
}

void
QorpMutexDestroy(void *m)
{
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
    std::free(m);
}

void
QorpMutexLock(void *m)
{
    pthread_mutex_lock(static_cast<pthread_mutex_t *>(m));
}

void
QorpMutexUnlock(void *m)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m));
}

void *
QorpCondCreate(void)
{
    pthread_once(&condAttrOnce, InitCondAttr);
    auto *c = static_cast<pthread_cond_t *>(std::malloc(sizeof(pthread_cond_t)));
    if (c == nullptr || pthread_cond_init(c, &condAttr) != 0) {
	Qor_Panic("unable to create condition variable");
    }
    return c;
}

void
QorpCondDestroy(void *c)
{
    pthread_cond_destroy(static_cast<pthread_cond_t *>(c));
    std::free(c);
}

void
QorpCondWait(void *c, void *m, const Qor_Time *timePtr)
{
    auto *cond = static_cast<pthread_cond_t *>(c);
    auto *mutex = static_cast<pthread_mutex_t *>(m);
    if (timePtr == nullptr) {
	pthread_cond_wait(cond, mutex);
	return;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    /* Negative spans count as zero: a poll, not a wait in the past. */
    long long sec = timePtr->sec < 0 ? 0 : timePtr->sec;
    long long usec = timePtr->usec < 0 ? 0 : timePtr->usec;
    sec += usec / 1000000;
    usec %= 1000000;
    long long nsec = deadline.tv_nsec + usec * 1000;
    deadline.tv_sec += (time_t) (sec + nsec / 1000000000);
    deadline.tv_nsec = (long) (nsec % 1000000000);
    pthread_cond_timedwait(cond, mutex, &deadline);
}

void
QorpCondBroadcast(void *c)
{
    pthread_cond_broadcast(static_cast<pthread_cond_t *>(c));
}

void
QorpThreadStorageInit(void (*destructor)(void *))
{
    if (!dataKeyLive) {
	if (pthread_key_create(&dataKey, destructor) != 0) {
	    Qor_Panic("unable to create pthread key!");
	}
	dataKeyLive = true;
    }
}

void *
QorpThreadStorageGet(void)
{
    return dataKeyLive ? pthread_getspecific(dataKey) : nullptr;
}

void
QorpThreadStorageSet(void *tablePtr)
{
    if (!dataKeyLive || pthread_setspecific(dataKey, tablePtr) != 0) {
	Qor_Panic("unable to store thread data table in the pthread key");
    }
}

void
QorpThreadStorageDelete(void)
{
    if (dataKeyLive) {
	if (pthread_key_delete(dataKey) != 0) {
	    Qor_Panic("unable to delete key!");
	}
	dataKeyLive = false;
    }
}
