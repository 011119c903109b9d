/*
 * qorTimerInt.h --
 *
 *	Timers, idle callbacks, background errors and exit: qorTimer.cc,
 *	qorEvent.cc
 */

#ifndef QOR_TIMERINT_H
#define QOR_TIMERINT_H

#include "qorBase.h"

/* Passes a relative time through the installed scaling procedure. */
QOR_INTERNAL void	QorScaleTime(Qor_Time *timePtr);
QOR_INTERNAL Qor_TimerToken QorCreateAbsoluteTimerHandler(
			    const Qor_Time *timePtr, Qor_TimerProc *proc,
			    ClientData clientData);
/* Runs one pass of idle callbacks; 1 if any were pending. */
QOR_INTERNAL int	QorServiceIdle(void);

QOR_INTERNAL void	QorSetBgErrorHandler(Qor_Interp *interp,
			    Qor_Obj *cmdPrefix);
QOR_INTERNAL Qor_Obj *	QorGetBgErrorHandler(Qor_Interp *interp);
QOR_INTERNAL int	QorDefaultBgErrorHandlerObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

QOR_INTERNAL void	QorCreateLateExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
QOR_INTERNAL void	QorDeleteLateExitHandler(Qor_ExitProc *proc,
			    ClientData clientData);
QOR_INTERNAL int	QorInExit(void);
QOR_INTERNAL int	QorInThreadExit(void);
/* Process-wide start-up once, then this thread's notifier. */
QOR_INTERNAL void	QorInitSubsystems(void);

QOR_INTERNAL int	Qor_AfterObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_VwaitObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_UpdateObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);
QOR_INTERNAL int	Qor_ExitObjCmd(ClientData clientData,
			    Qor_Interp *interp, int objc, Qor_Obj *const objv[]);

#endif /* QOR_TIMERINT_H */
