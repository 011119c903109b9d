/*
 * qorFileSystem.h --
 *
 *	Internal interface of the file-system layer (qorFileSystem.cc), the
 *	native file system of the host (unix/qorUnixFile.cc) and the file
 *	commands (qorFCmd.cc, unix/qorUnixFCmd.cc).
 */

#ifndef QOR_FILESYSTEM_H
#define QOR_FILESYSTEM_H

#include "qorInterp.h"

#include <string>
#include <vector>

/* ---- Path values (qorFileSystem.cc) ---- */

extern QOR_INTERNAL const Qor_ObjType qorFsPathType;

/*
 * Expands a leading "~" or "~user" into out (other text is copied);
 * false with a message in interp (if given) when the home is unknown.
 */
QOR_INTERNAL bool	QorFSTildeExpand(Qor_Interp *interp, const char *path,
			    std::string &out);
/*
 * Lexically cleans an absolute path: no empty or "." components, ".."
 * removes the component before it; the root stays "/".
 */
QOR_INTERNAL std::string QorFSCleanPath(const std::string &path);
/* The components of a path as `file split` gives them. */
QOR_INTERNAL void	QorFSSplitString(const char *path, int length,
			    std::vector<std::string> &parts);
/* `file join` of the words. */
QOR_INTERNAL std::string QorFSJoinStrings(const std::vector<std::string> &parts);
/* The path made relative to dir when it lies inside it, else itself. */
QOR_INTERNAL Qor_Obj *	QorFSMakeRelative(Qor_Obj *pathPtr, Qor_Obj *dirPtr);
/* New path value for the text. */
QOR_INTERNAL Qor_Obj *	QorFSNewPath(const std::string &path);
/* The home directory of the user (empty name: the current user). */
QOR_INTERNAL bool	QorpGetUserHome(const char *name, std::string &out);

/* Runs a script file through the NRE callback stack (source). */
QOR_INTERNAL int	QorNREvalFile(Qor_Interp *interp, Qor_Obj *pathPtr,
			    const char *encodingName);
QOR_INTERNAL void	QorFinalizeFilesystem(void);
QOR_INTERNAL void	QorResetFilesystem(void);
/* Copies a file between file systems through channels. */
QOR_INTERNAL int	QorCrossFilesystemCopy(Qor_Interp *interp,
			    Qor_Obj *source, Qor_Obj *target);

/* ---- Native file system (unix/qorUnixFile.cc) ---- */

extern QOR_INTERNAL const Qor_Filesystem qorNativeFilesystem;

QOR_INTERNAL int	QorNativePathInFilesystem(Qor_Obj *pathPtr,
			    ClientData *clientDataPtr);
QOR_INTERNAL ClientData	QorNativeDupInternalRep(ClientData clientData);
QOR_INTERNAL Qor_Obj *	QorpNativeToNormalized(ClientData clientData);
QOR_INTERNAL ClientData	QorNativeCreateNativeRep(Qor_Obj *pathPtr);
QOR_INTERNAL int	QorpObjNormalizePath(Qor_Interp *interp,
			    Qor_Obj *pathPtr, int nextCheckpoint);
QOR_INTERNAL Qor_Obj *	QorpFilesystemPathType(Qor_Obj *pathPtr);
QOR_INTERNAL int	QorpObjStat(Qor_Obj *pathPtr, Qor_StatBuf *buf);
QOR_INTERNAL int	QorpObjLstat(Qor_Obj *pathPtr, Qor_StatBuf *buf);
QOR_INTERNAL int	QorpObjAccess(Qor_Obj *pathPtr, int mode);
QOR_INTERNAL Qor_Channel QorpOpenFileChannel(Qor_Interp *interp,
			    Qor_Obj *pathPtr, int mode, int permissions);
QOR_INTERNAL int	QorpMatchInDirectory(Qor_Interp *interp,
			    Qor_Obj *resultPtr, Qor_Obj *pathPtr,
			    const char *pattern, Qor_GlobTypeData *types);
QOR_INTERNAL int	QorpUtime(Qor_Obj *pathPtr, struct utimbuf *tval);
QOR_INTERNAL Qor_Obj *	QorpObjLink(Qor_Obj *pathPtr, Qor_Obj *toPtr,
			    int linkType);
QOR_INTERNAL Qor_Obj *	QorpObjListVolumes(void);
QOR_INTERNAL int	QorpObjCreateDirectory(Qor_Obj *pathPtr);
QOR_INTERNAL int	QorpObjRemoveDirectory(Qor_Obj *pathPtr, int recursive,
			    Qor_Obj **errorPtr);
QOR_INTERNAL int	QorpObjDeleteFile(Qor_Obj *pathPtr);
QOR_INTERNAL int	QorpObjCopyFile(Qor_Obj *srcPathPtr,
			    Qor_Obj *destPathPtr);
QOR_INTERNAL int	QorpObjRenameFile(Qor_Obj *srcPathPtr,
			    Qor_Obj *destPathPtr);
QOR_INTERNAL int	QorpObjCopyDirectory(Qor_Obj *srcPathPtr,
			    Qor_Obj *destPathPtr, Qor_Obj **errorPtr);
QOR_INTERNAL ClientData	QorpGetNativeCwd(ClientData prevClientData);
QOR_INTERNAL int	QorpObjChdir(Qor_Obj *pathPtr);
/* The file attributes of the native file system (group owner permissions). */
QOR_INTERNAL const char *const *QorpNativeAttrStrings(Qor_Obj *pathPtr,
			    Qor_Obj **objPtrRef);
QOR_INTERNAL int	QorpNativeAttrsGet(Qor_Interp *interp, int index,
			    Qor_Obj *pathPtr, Qor_Obj **objPtrRef);
QOR_INTERNAL int	QorpNativeAttrsSet(Qor_Interp *interp, int index,
			    Qor_Obj *pathPtr, Qor_Obj *objPtr);

/* ---- Access modes of open (unix/qorUnixChan.cc) ---- */

/*
 * POSIX open flags for an access mode ("r+", "wb", {RDWR CREAT} ...), or
 * -1 with a message; *seekFlagPtr: position at the end (append modes),
 * *binaryPtr: binary translation asked for.
 */
QOR_INTERNAL int	QorGetOpenModeEx(Qor_Interp *interp,
			    const char *modeString, int *seekFlagPtr,
			    int *binaryPtr);
QOR_INTERNAL int	QorGetOpenMode(Qor_Interp *interp,
			    const char *modeString, int *seekFlagPtr);

/* ---- Host parts of the file command (unix/qorUnixFCmd.cc) ---- */

/*
 * Creates and opens (read-write, close-on-exec) a new temporary file from
 * the template (null: the default directory and prefix); returns the
 * descriptor and its name, or -1 with a message in interp.
 */
QOR_INTERNAL int	QorpTempFile(Qor_Interp *interp, const char *templ,
			    std::string &nameOut);
/* The default directory of temporary files. */
QOR_INTERNAL std::string QorpTempDirectory(void);

/* ---- The file command (qorFCmd.cc) ---- */

QOR_INTERNAL void	QorInitFileCmd(Qor_Interp *interp);

#endif /* QOR_FILESYSTEM_H */
