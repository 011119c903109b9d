/*
 * qorUnix.h --
 *
 *	The POSIX host layer shared between the file and terminal drivers
 *	(qorUnixChan.cc), pipes and processes (qorUnixPipe.cc) and the
 *	generic pipeline builder (generic/qorPipe.cc).
 */

#ifndef QOR_UNIX_H
#define QOR_UNIX_H

#include "qorInt.h"

/* A descriptor stored as descriptor + 1, so that 0 means "none". */
typedef std::intptr_t QorFile;

inline QorFile QorMakeFileRef(int fd) { return (QorFile) fd + 1; }
inline int QorFileFd(QorFile file) { return (int) file - 1; }

/* ---- Files and terminals (qorUnixChan.cc) ---- */

QOR_INTERNAL QorFile	QorpMakeFile(Qor_Channel chan, int direction);
/* Sets (mode 1) or clears O_NONBLOCK; 0 or -1 with errno. */
QOR_INTERNAL int	QorUnixSetBlockingMode(int fd, int mode);
/* The subset of mask that occurred, 0 at the time-out (< 0: none). */
QOR_INTERNAL int	QorUnixWaitForFile(int fd, int mask, int timeout);

/* ---- Pipes and processes (qorUnixPipe.cc) ---- */

QOR_INTERNAL QorFile	QorpOpenFile(const char *fname, int mode);
QOR_INTERNAL QorFile	QorpCreateTempFile(const char *contents);
QOR_INTERNAL int	QorpCreatePipe(QorFile *readPipe, QorFile *writePipe);
QOR_INTERNAL int	QorpCloseFile(QorFile file);
QOR_INTERNAL int	QorpCreateProcess(Qor_Interp *interp, int argc,
			    const char **argv, QorFile inputFile,
			    QorFile outputFile, QorFile errorFile,
			    Qor_Pid *pidPtr);
QOR_INTERNAL Qor_Channel QorpCreateCommandChannel(QorFile readFile,
			    QorFile writeFile, QorFile errorFile, int numPids,
			    Qor_Pid *pidPtr);
/* A pipe channel's process list (borrowed), or null for other channels. */
QOR_INTERNAL int	QorpPipeChannelPids(Qor_Channel chan, int *numPidsPtr,
			    Qor_Pid **pidsPtr);
QOR_INTERNAL void	QorGetAndDetachPids(Qor_Interp *interp, Qor_Channel chan);
QOR_INTERNAL int	QorCleanupChildren(Qor_Interp *interp, int numPids,
			    Qor_Pid *pidPtr, Qor_Channel errorChan);

/* ---- Pipelines (generic/qorPipe.cc) ---- */

/*
 * Builds a pipeline; returns the number of processes (their identifiers
 * in a Qor_Alloc'd *pidArrayPtr) or -1 with the error in interp. Each
 * pointer given asks for a pipe (or, for errors, a temporary file).
 */
QOR_INTERNAL int	QorCreatePipeline(Qor_Interp *interp, int argc,
			    const char **argv, Qor_Pid **pidArrayPtr,
			    QorFile *inPipePtr, QorFile *outPipePtr,
			    QorFile *errFilePtr);

#endif /* QOR_UNIX_H */
