/*
 * qorThreadInt.h --
 *
 *	Thread primitives and asynchronous handlers: qorThread.cc, qorAsync.cc,
 *	qorUnixThrd.cc
 */

#ifndef QOR_THREADINT_H
#define QOR_THREADINT_H

#include "qorBase.h"

/* The calling thread's pointer for a key (null when never stored). */
QOR_INTERNAL void *	QorThreadDataKeyGet(Qor_ThreadDataKey *keyPtr);
QOR_INTERNAL void	QorThreadStorageKeySet(Qor_ThreadDataKey *keyPtr,
			    void *data);
/* Frees the calling thread's data blocks and its table. */
QOR_INTERNAL void	QorFinalizeThreadData(void);
/* Process end: keys, the table key, every remembered mutex and condition. */
QOR_INTERNAL void	QorFinalizeSynchronization(void);
/* Thread end: the calling thread's async mutex and handlers. */
QOR_INTERNAL void	QorFinalizeAsync(void);
/* Starts the thread-storage machinery; safe to call more than once. */
QOR_INTERNAL void	QorInitThreadStorage(void);
/* Entries in the calling thread's data table (0 without one). */
QOR_INTERNAL int	QorThreadDataTableSize(void);
/*
 * The calling thread's "a handler is marked" flag, for hot loops that
 * poll it; read with __atomic_load_n. Valid until the thread finalises.
 */
QOR_INTERNAL int *	QorGetAsyncReadyPtr(void);

/* Host layer. */
QOR_INTERNAL int	QorpThreadCreate(Qor_ThreadId *idPtr,
			    void *(*startProc)(void *), ClientData clientData,
			    int stackSize, int flags);
QOR_INTERNAL QOR_NORETURN void QorpThreadExit(int status);
/* The process-wide master lock and the library's initialisation lock. */
QOR_INTERNAL void	QorpMasterLock(void);
QOR_INTERNAL void	QorpMasterUnlock(void);
QOR_INTERNAL void	QorpInitLock(void);
QOR_INTERNAL void	QorpInitUnlock(void);
QOR_INTERNAL void	QorpFinalizeInitLock(void);
/* Raw platform objects behind Qor_Mutex and Qor_Condition. */
QOR_INTERNAL void *	QorpMutexCreate(void);
QOR_INTERNAL void	QorpMutexDestroy(void *m);
QOR_INTERNAL void	QorpMutexLock(void *m);
QOR_INTERNAL void	QorpMutexUnlock(void *m);
QOR_INTERNAL void *	QorpCondCreate(void);
QOR_INTERNAL void	QorpCondDestroy(void *c);
/* Waits at most timePtr (null: no limit) on the monotonic clock. */
QOR_INTERNAL void	QorpCondWait(void *c, void *m, const Qor_Time *timePtr);
QOR_INTERNAL void	QorpCondBroadcast(void *c);
/* The one platform key holding each thread's data table. */
QOR_INTERNAL void	QorpThreadStorageInit(void (*destructor)(void *));
QOR_INTERNAL void *	QorpThreadStorageGet(void);
QOR_INTERNAL void	QorpThreadStorageSet(void *tablePtr);
QOR_INTERNAL void	QorpThreadStorageDelete(void);

#endif /* QOR_THREADINT_H */
