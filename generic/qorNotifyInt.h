/*
 * qorNotifyInt.h --
 *
 *	Notifier and event queue: qorNotify.cc, qorUnixNotfy.cc
 */

#ifndef QOR_NOTIFYINT_H
#define QOR_NOTIFYINT_H

#include "qorBase.h"

/* Every thread that uses the library; a second call is a no-op. */
QOR_INTERNAL void	QorInitNotifier(void);
QOR_INTERNAL void	QorFinalizeNotifier(void);
/* The replaceable notifier procedures (all null: built-in ones). */
extern QOR_INTERNAL Qor_NotifierProcs qorNotifierHooks;
/* Whether the built-in notifier watches descriptors for this thread. */
QOR_INTERNAL int	QorpNotifierHasFileHandlers(ClientData platformData);
/* Whether a thread other than the caller and the notifier thread exists. */
QOR_INTERNAL int	QorpOtherThreadsExist(void);

#endif /* QOR_NOTIFYINT_H */
