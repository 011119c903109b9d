/*
 * qorStartup.h --
 *
 *	Start-up of the process and of interpreters: the platform step, the
 *	executable's path, the library path, the platform variables, the `env`
 *	array and the process environment, the embedded configuration, and the
 *	main loop the shell installs.
 */

#ifndef QOR_STARTUP_H
#define QOR_STARTUP_H

#include "qorBase.h"

/* Host layer (unix/qorUnixInit.cc). */
QOR_INTERNAL void	QorpInitPlatform(void);
QOR_INTERNAL void	QorpFindExecutable(const char *argv0);
/* The library path as a list's text, in the system encoding. */
QOR_INTERNAL void	QorpInitLibraryPath(char **valuePtr, int *lengthPtr,
			    Qor_Encoding *encodingPtr);
QOR_INTERNAL void	QorpSetVariables(Qor_Interp *interp);
QOR_INTERNAL int	QorpFindVariable(const char *name, int *lengthPtr);

/* The process environment and the `env` array (generic/qorEnv.cc). */
QOR_INTERNAL void	QorSetupEnv(Qor_Interp *interp);
QOR_INTERNAL void	QorSetEnv(const char *name, const char *value);
QOR_INTERNAL void	QorUnsetEnv(const char *name);
QOR_INTERNAL const char *QorGetEnv(const char *name, Qor_DString *valuePtr);
QOR_INTERNAL void	QorFinalizeEnvironment(void);

/* Configuration of package "qor" (generic/qorConfig.cc). */
QOR_INTERNAL void	QorInitEmbeddedConfigurationInformation(Qor_Interp *interp);

/* Start-up script (generic/qorInit.cc). */
QOR_INTERNAL const char *QorSetPreInitScript(const char *text);

/* The event-driven main loop of this thread (generic/qorMain.cc). */
QOR_INTERNAL Qor_MainLoopProc *QorGetMainLoop(void);

/* The recorded executable, for `info nameofexecutable` (none: empty). */
QOR_INTERNAL void	QorSetNameOfExecutable(const char *utf8Path);

#endif /* QOR_STARTUP_H */
