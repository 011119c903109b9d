/*
 * qorUnixFile.cc --
 *
 *	The native file system of a POSIX host: the operations behind the
 *	built-in file-system descriptor (stat, access, directories, copies,
 *	links, globbing in one directory, the working directory). Paths reach
 *	it normalised by the dispatch layer (generic/qorFileSystem.cc).
 */

#include "qorFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Carries out file system operations with POSIX calls, behind a table of functions for the
// dispatch layer. Native first turns a path object into a string in the system encoding; the plain
// operations then fail with -1 or null and errno, which is why errno is saved where clean-up could
// change it. Copying and removing trees recurse on plain strings and name the path that failed,
// which the directory operations hand back as an object. Globbing and attributes return a QOR
// status instead. Native strings kept by callers are heap blocks.
void
NativeFreeInternalRep(ClientData clientData)
{
    Qor_Free(clientData);
}

Qor_Obj *
NativeFilesystemSeparator(Qor_Obj *)
{
    return Qor_NewStringObj("/", 1);
}

/* The native form of a path, or null with errno set. */
const char *
Native(Qor_Obj *pathPtr)
{
    const char *native = static_cast<const char *>(Qor_FSGetNativePath(pathPtr));
    if (native == nullptr) {
	errno = ENOENT;
    }
    return native;
}

/* Copies one regular file's data and permissions; -1 with errno. */
int
CopyFileData(const char *src, const char *dst, const struct stat &srcStat)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
	return -1;
    }
    // The umask reduces this mode, and an existing file ignores it, hence the chmod once the data
    // is written.
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
	    srcStat.st_mode & 07777);
    if (out < 0) {
	// close can change errno, so the cause of the failed open is put back after it.
	int err = errno;
	close(in);
	errno = err;
	return -1;
    }
    char buf[65536];
    int result = 0;
    for (;;) {
	ssize_t n = read(in, buf, sizeof(buf));
	if (n < 0) {
	    if (errno == EINTR) {
		continue;
	    }
	    result = -1;
	    break;
	}
	if (n == 0) {
	    break;
	}
	char *p = buf;
	// write may take part of the buffer. With 65536 bytes read and 40000 accepted, p moves on by
	// 40000 and 25536 remain for the next round.
	while (n > 0) {
	    ssize_t w = write(out, p, (size_t) n);
	    if (w < 0) {
		if (errno == EINTR) {
		    continue;
		}
		result = -1;
		break;
	    }
	    p += w;
	    n -= w;
	}
	if (result < 0) {
	    break;
	}
    }
    int err = errno;
    close(in);
    // Errors from delayed writing can show up at close, so its result counts too, but an earlier
    // error keeps its place in err.
    if (close(out) != 0 && result == 0) {
	err = errno;
	result = -1;
    }
    if (result == 0) {
	(void) chmod(dst, srcStat.st_mode & 07777);
	// The times are set last because writing the data changes the modification time. Failures of
	// chmod and utimensat are ignored, and errno is restored below.
	struct timespec times[2] = {srcStat.st_atim, srcStat.st_mtim};
	(void) utimensat(AT_FDCWD, dst, times, 0);
    }
    errno = err;
    return result;
}

/* Recursive work on native strings; errorPath names the failing path. */
int
CopyTree(const std::string &src, const std::string &dst, std::string &errorPath)
{
    struct stat st;
    // lstat makes a symbolic link be copied as a link, so the copy does not wander out of the tree
    // through one.
    if (lstat(src.c_str(), &st) != 0) {
	errorPath = src;
	return -1;
    }
    if (S_ISDIR(st.st_mode)) {
	// The directory starts with 0700 so that entries can be added even when the source is
	// read-only; its real permissions follow after the loop. EEXIST is let through, so copying
	// into an existing directory adds to it.
	if (mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) {
	    errorPath = dst;
	    return -1;
	}
	DIR *d = opendir(src.c_str());
	if (d == nullptr) {
	    errorPath = src;
	    return -1;
	}
	int result = 0;
	while (struct dirent *e = readdir(d)) {
	    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
		continue;
	    }
	    // The failing call has set errorPath already; the levels above stop and pass it up
	    // unchanged, and what was copied by then stays.
	    if (CopyTree(src + "/" + e->d_name, dst + "/" + e->d_name,
		    errorPath) != 0) {
		result = -1;
		break;
	    }
	}
	// closedir and chmod may alter errno, which must still describe the failed entry.
	int err = errno;
	closedir(d);
	(void) chmod(dst.c_str(), st.st_mode & 07777);
	errno = err;
	return result;
    }
    if (S_ISLNK(st.st_mode)) {
	char buf[4096];
	ssize_t n = readlink(src.c_str(), buf, sizeof(buf) - 1);
	if (n < 0) {
	    errorPath = src;
	    return -1;
	}
	// readlink does not terminate the string; one byte of the buffer was held back for this.
	buf[n] = '\0';
	if (symlink(buf, dst.c_str()) != 0) {
	    errorPath = dst;
	    return -1;
	}
	return 0;
    }
    if (S_ISREG(st.st_mode)) {
	if (CopyFileData(src.c_str(), dst.c_str(), st) != 0) {
	    errorPath = dst;
	    return -1;
	}
	return 0;
    }
    // Devices, FIFOs and sockets arrive here and are recreated as nodes of the same type and
    // device number. Making device nodes usually needs privilege.
    if (mknod(dst.c_str(), st.st_mode, st.st_rdev) != 0) {
	errorPath = dst;
	return -1;
    }
    return 0;
}

// Removes depth first, a directory's entries before the directory itself. It stops at the first
// failure, with errno and errorPath describing it; what was removed by then stays removed.
int
RemoveTree(const std::string &path, std::string &errorPath)
{
    struct stat st;
    // lstat keeps the removal inside the tree: a link to a directory is itself unlinked and its
    // target left alone.
    if (lstat(path.c_str(), &st) != 0) {
	errorPath = path;
	return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
	if (unlink(path.c_str()) != 0) {
	    errorPath = path;
	    return -1;
	}
	return 0;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
	/* An unreadable directory may still be removable when empty. */
	if (rmdir(path.c_str()) == 0) {
	    return 0;
	}
	errorPath = path;
	return -1;
    }
    int result = 0;
    while (struct dirent *e = readdir(d)) {
	if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
	    continue;
	}
	if (RemoveTree(path + "/" + e->d_name, errorPath) != 0) {
	    result = -1;
	    break;
	}
    }
    int err = errno;
    closedir(d);
    // Restored before rmdir, not after, so that a failing rmdir can report its own errno.
    errno = err;
    if (result == 0 && rmdir(path.c_str()) != 0) {
	errorPath = path;
	result = -1;
    }
    return result;
}

// Permission bits must all hold, while type bits are alternatives: R and W with FILE and DIR
// accepts a file or a directory that is both readable and writable. lst must come from lstat on
// path, because LINK is decided from it.
bool
TypeMatches(const std::string &path, const struct stat &lst,
	const Qor_GlobTypeData *types)
{
    if (types == nullptr || (types->type == 0 && types->perm == 0)) {
	return true;
    }
    if (types->perm != 0) {
	int perm = types->perm;
	if ((perm & QOR_GLOB_PERM_R) && access(path.c_str(), R_OK) != 0) {
	    return false;
	}
	if ((perm & QOR_GLOB_PERM_W) && access(path.c_str(), W_OK) != 0) {
	    return false;
	}
	if ((perm & QOR_GLOB_PERM_X) && access(path.c_str(), X_OK) != 0) {
	    return false;
	}
	if ((perm & QOR_GLOB_PERM_RONLY) && access(path.c_str(), W_OK) == 0) {
	    return false;
	}
	if (perm & QOR_GLOB_PERM_HIDDEN) {
	    std::size_t slash = path.rfind('/');
	    const char *tail = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
	    if (tail[0] != '.') {
		return false;
	    }
	}
    }
    int type = types->type & ~QOR_GLOB_TYPE_MOUNT;
    if (type == 0) {
	return true;
    }
    if ((type & QOR_GLOB_TYPE_LINK) && S_ISLNK(lst.st_mode)) {
	return true;
    }
    struct stat st = lst;
    // A link that was not accepted as LINK is judged by its target, so a link to a directory
    // counts as DIR. A dangling link has no target and fails.
    if (S_ISLNK(lst.st_mode) && stat(path.c_str(), &st) != 0) {
	return false;
    }
    return ((type & QOR_GLOB_TYPE_BLOCK) && S_ISBLK(st.st_mode))
	    || ((type & QOR_GLOB_TYPE_CHAR) && S_ISCHR(st.st_mode))
	    || ((type & QOR_GLOB_TYPE_DIR) && S_ISDIR(st.st_mode))
	    || ((type & QOR_GLOB_TYPE_PIPE) && S_ISFIFO(st.st_mode))
	    || ((type & QOR_GLOB_TYPE_FILE) && S_ISREG(st.st_mode))
	    || ((type & QOR_GLOB_TYPE_SOCK) && S_ISSOCK(st.st_mode));
}

/* The attributes: -group, -owner, -permissions. */
const char *const nativeAttrs[] = {"-group", "-owner", "-permissions", nullptr};

}  // namespace

/* ---------------------------------------------------------------------
 * Internal forms.
 */

int
QorNativePathInFilesystem(Qor_Obj *, ClientData *)
{
    return 0;		/* every path the others refuse is native */
}

// Makes an independent heap copy, terminator included, so that both strings can be freed
// separately by NativeFreeInternalRep.
ClientData
QorNativeDupInternalRep(ClientData clientData)
{
    if (clientData == nullptr) {
	return nullptr;
    }
    std::size_t len = std::strlen(static_cast<const char *>(clientData)) + 1;
    char *copy = static_cast<char *>(Qor_Alloc((unsigned) len));
    std::memcpy(copy, clientData, len);
    return copy;
}

// No reference is taken on the new object here; callers that hand it out add one.
Qor_Obj *
QorpNativeToNormalized(ClientData clientData)
{
    Qor_DString ds;
    Qor_ExternalToUtfDString(nullptr, static_cast<const char *>(clientData),
	    -1, &ds);
    Qor_Obj *objPtr = Qor_NewStringObj(Qor_DStringValue(&ds),
	    Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return objPtr;
}

// Gives null when the path cannot be normalised. The bytes are copied out because the DString's
// storage ends with Qor_DStringFree; n + 1 takes the terminator along.
ClientData
QorNativeCreateNativeRep(Qor_Obj *pathPtr)
{
    Qor_Obj *normPtr = Qor_FSGetNormalizedPath(nullptr, pathPtr);
    if (normPtr == nullptr) {
	return nullptr;
    }
    int length;
    const char *s = Qor_GetStringFromObj(normPtr, &length);
    Qor_DString ds;
    Qor_UtfToExternalDString(nullptr, s, length, &ds);
    int n = Qor_DStringLength(&ds);
    char *copy = static_cast<char *>(Qor_Alloc((unsigned) n + 1));
    std::memcpy(copy, Qor_DStringValue(&ds), (std::size_t) n + 1);
    Qor_DStringFree(&ds);
    return copy;
}

int
QorpObjNormalizePath(Qor_Interp *, Qor_Obj *pathPtr, int)
{
    return Qor_GetCharLength(pathPtr);
}

Qor_Obj *
QorpFilesystemPathType(Qor_Obj *)
{
    return Qor_NewStringObj("unix", 4);
}

/* ---------------------------------------------------------------------
 * Operations.
 */

int
QorpObjStat(Qor_Obj *pathPtr, Qor_StatBuf *buf)
{
    const char *native = Native(pathPtr);
    // Native has set errno to ENOENT for a null result, so -1 is enough here and in the operations
    // of the same shape below.
    return native ? stat(native, buf) : -1;
}

int
QorpObjLstat(Qor_Obj *pathPtr, Qor_StatBuf *buf)
{
    const char *native = Native(pathPtr);
    return native ? lstat(native, buf) : -1;
}

int
QorpObjAccess(Qor_Obj *pathPtr, int mode)
{
    const char *native = Native(pathPtr);
    return native ? access(native, mode) : -1;
}

int
QorpUtime(Qor_Obj *pathPtr, struct utimbuf *tval)
{
    const char *native = Native(pathPtr);
    return native ? utime(native, tval) : -1;
}

int
QorpObjCreateDirectory(Qor_Obj *pathPtr)
{
    const char *native = Native(pathPtr);
    // The umask narrows 0777, and missing parent directories are not created.
    return native ? mkdir(native, 0777) : -1;
}

// On failure *errorPtr, when wanted, receives the offending path with one reference that the
// caller must release.
int
QorpObjRemoveDirectory(Qor_Obj *pathPtr, int recursive, Qor_Obj **errorPtr)
{
    const char *native = Native(pathPtr);
    if (native == nullptr) {
	return -1;
    }
    // A plain rmdir comes first, so RemoveTree runs just for a directory that has contents, and
    // then only when recursive is set.
    if (rmdir(native) == 0) {
	return 0;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
	if (recursive) {
	    std::string errorPath;
	    if (RemoveTree(native, errorPath) == 0) {
		return 0;
	    }
	    if (errorPtr != nullptr) {
		// Building the path object can disturb errno, which the caller needs along with the path.
		int err = errno;
		*errorPtr = QorpNativeToNormalized(
			const_cast<char *>(errorPath.c_str()));
		Qor_IncrRefCount(*errorPtr);
		errno = err;
	    }
	    return -1;
	}
	// POSIX allows either code for a directory with contents; callers see EEXIST for both.
	errno = EEXIST;
    }
    if (errorPtr != nullptr) {
	int err = errno;
	*errorPtr = Qor_NewStringObj(Qor_GetString(pathPtr), -1);
	Qor_IncrRefCount(*errorPtr);
	errno = err;
    }
    return -1;
}

int
QorpObjDeleteFile(Qor_Obj *pathPtr)
{
    const char *native = Native(pathPtr);
    return native ? unlink(native) : -1;
}

int
QorpObjCopyFile(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr)
{
    const char *src = Native(srcPathPtr);
    if (src == nullptr) {
	return -1;
    }
    // The copy keeps the source string independent of whatever Native does for the second path.
    std::string srcCopy(src);
    const char *dst = Native(destPathPtr);
    if (dst == nullptr) {
	return -1;
    }
    struct stat st;
    if (lstat(srcCopy.c_str(), &st) != 0) {
	return -1;
    }
    // Directories are refused before the destination is unlinked, so this failure leaves the
    // destination in place. A link to a directory passes, as lstat sees the link.
    if (S_ISDIR(st.st_mode)) {
	errno = EISDIR;
	return -1;
    }
    std::string errorPath;
    (void) unlink(dst);
    return CopyTree(srcCopy, dst, errorPath);
}

int
QorpObjRenameFile(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr)
{
    const char *src = Native(srcPathPtr);
    if (src == nullptr) {
	return -1;
    }
    std::string srcCopy(src);
    const char *dst = Native(destPathPtr);
    if (dst == nullptr) {
	return -1;
    }
    if (rename(srcCopy.c_str(), dst) == 0) {
	return 0;
    }
    // ENOTEMPTY is folded into EEXIST as in QorpObjRemoveDirectory. Other codes, such as EXDEV for
    // a move across file systems, pass through.
    if (errno == ENOTEMPTY) {
	errno = EEXIST;
    }
    return -1;
}

// Merges into an existing destination, as CopyTree does. A failure leaves the part copied so far,
// and *errorPtr, when wanted, gets the failing path with a reference for the caller.
int
QorpObjCopyDirectory(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr,
	Qor_Obj **errorPtr)
{
    const char *src = Native(srcPathPtr);
    if (src == nullptr) {
	return -1;
    }
    std::string srcCopy(src);
    const char *dst = Native(destPathPtr);
    if (dst == nullptr) {
	return -1;
    }
    std::string errorPath;
    if (CopyTree(srcCopy, dst, errorPath) == 0) {
	return 0;
    }
    if (errorPtr != nullptr) {
	int err = errno;
	*errorPtr = QorpNativeToNormalized(const_cast<char *>(errorPath.c_str()));
	Qor_IncrRefCount(*errorPtr);
	errno = err;
    }
    return -1;
}

// Reads the link at pathPtr when toPtr is null and creates one otherwise. In both cases the
// returned object carries a reference for the caller; null means failure.
Qor_Obj *
QorpObjLink(Qor_Obj *pathPtr, Qor_Obj *toPtr, int linkAction)
{
    const char *native = Native(pathPtr);
    if (native == nullptr) {
	return nullptr;
    }
    if (toPtr == nullptr) {
	char buf[4096];
	ssize_t n = readlink(native, buf, sizeof(buf) - 1);
	if (n < 0) {
	    return nullptr;
	}
	buf[n] = '\0';
	Qor_Obj *resPtr = QorpNativeToNormalized(buf);
	Qor_IncrRefCount(resPtr);
	return resPtr;
    }
    std::string link(native);
    /* A symbolic link keeps its target as written (relative stays so). */
    Qor_DString target;
    Qor_UtfToExternalDString(nullptr, Qor_GetString(toPtr), -1, &target);
    int result;
    // If both action bits are set, the symbolic link is chosen.
    if (linkAction & QOR_CREATE_SYMBOLIC_LINK) {
	result = symlink(Qor_DStringValue(&target), link.c_str());
    } else if (linkAction & QOR_CREATE_HARD_LINK) {
	// A hard link refers to a file, not to text, so its target goes through Native. The local
	// string named link hides the function, hence ::link.
	const char *targetNative = Native(toPtr);
	result = targetNative ? ::link(targetNative, link.c_str()) : -1;
    } else {
	errno = ENODEV;
	result = -1;
    }
    Qor_DStringFree(&target);
    if (result != 0) {
	return nullptr;
    }
    Qor_IncrRefCount(toPtr);
    return toPtr;
}

Qor_Obj *
QorpObjListVolumes(void)
{
    Qor_Obj *resPtr = Qor_NewStringObj("/", 1);
    Qor_IncrRefCount(resPtr);
    return resPtr;
}

// Returns prevClientData itself when the directory has not changed, so a caller can detect a
// change by comparing pointers. Otherwise the result is a new heap block, or null when getcwd
// fails.
ClientData
QorpGetNativeCwd(ClientData prevClientData)
{
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr) {
	return nullptr;
    }
    if (prevClientData != nullptr
	    && std::strcmp(static_cast<const char *>(prevClientData), buf) == 0) {
	return prevClientData;
    }
    std::size_t len = std::strlen(buf) + 1;
    char *copy = static_cast<char *>(Qor_Alloc((unsigned) len));
    std::memcpy(copy, buf, len);
    return copy;
}

int
QorpObjChdir(Qor_Obj *pathPtr)
{
    const char *native = Native(pathPtr);
    return native ? chdir(native) : -1;
}

// Appends the matching entries of one directory to resultPtr. A path without a native form gives
// QOR_OK and no entries, just as an unreadable directory does.
int
QorpMatchInDirectory(Qor_Interp *interp, Qor_Obj *resultPtr, Qor_Obj *pathPtr,
	const char *pattern, Qor_GlobTypeData *types)
{
    const char *native = Native(pathPtr);
    if (native == nullptr) {
	return QOR_OK;
    }
    std::string dir(native);
    if (pattern == nullptr || *pattern == '\0') {
	/* The path itself, when it exists with the wanted type. */
	struct stat st;
	if (lstat(dir.c_str(), &st) == 0 && TypeMatches(dir, st, types)) {
	    Qor_ListObjAppendElement(interp, resultPtr, pathPtr);
	}
	return QOR_OK;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
	return QOR_OK;		/* an unreadable directory matches nothing */
    }
    std::vector<std::string> names;
    // Dot names are considered when the pattern starts with a dot or the type data asks for hidden
    // entries: * skips .config, while .c* finds it.
    bool wantHidden = pattern[0] == '.'
	    || (types != nullptr && (types->perm & QOR_GLOB_PERM_HIDDEN));
    Qor_DString utf;
    while (struct dirent *e = readdir(d)) {
	if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
	    continue;
	}
	if (e->d_name[0] == '.' && !wantHidden) {
	    continue;
	}
	Qor_ExternalToUtfDString(nullptr, e->d_name, -1, &utf);
	if (Qor_StringCaseMatch(Qor_DStringValue(&utf), pattern, 0)) {
	    names.emplace_back(Qor_DStringValue(&utf), Qor_DStringLength(&utf));
	}
	Qor_DStringFree(&utf);
    }
    closedir(d);
    // readdir promises no order; sorting the names makes the result repeatable.
    std::sort(names.begin(), names.end());
    int dirLength;
    const char *dirName = Qor_GetStringFromObj(pathPtr, &dirLength);
    // Results are built on the path as the caller wrote it, while the checks below use the native
    // prefix. For the path src, an entry main.c is returned as src/main.c. A path ending in a
    // slash, such as the root, gets no second one.
    std::string prefix(dirName, (std::size_t) dirLength);
    if (!prefix.empty() && prefix.back() != '/') {
	prefix += '/';
    }
    std::string nativePrefix = dir == "/" ? dir : dir + "/";
    for (const std::string &name : names) {
	if (types != nullptr && (types->type != 0 || types->perm != 0)) {
	    Qor_DString ext;
	    Qor_UtfToExternalDString(nullptr, name.data(), (int) name.size(), &ext);
	    std::string full = nativePrefix + Qor_DStringValue(&ext);
	    Qor_DStringFree(&ext);
	    struct stat st;
	    // An entry that has vanished since it was listed is skipped as well.
	    if (lstat(full.c_str(), &st) != 0 || !TypeMatches(full, st, types)) {
		continue;
	    }
	}
	/* A name that looks like a home directory stays a plain name. */
	std::string entry = prefix + ((name[0] == '~' && prefix.empty()) ? "./" : "")
		+ name;
	Qor_ListObjAppendElement(interp, resultPtr, QorFSNewPath(entry));
    }
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Attributes.
 */

const char *const *
QorpNativeAttrStrings(Qor_Obj *, Qor_Obj **)
{
    return nativeAttrs;
}

// index counts in nativeAttrs, so the cases here and in QorpNativeAttrsSet must keep that array's
// order. Links are followed, so the attributes are those of the target.
int
QorpNativeAttrsGet(Qor_Interp *interp, int index, Qor_Obj *pathPtr,
	Qor_Obj **objPtrRef)
{
    struct stat st;
    if (QorpObjStat(pathPtr, &st) != 0) {
	Qor_SetErrno(errno);
	Qor_SetObjResult(interp, Qor_ObjPrintf("could not read \"%s\": %s",
		Qor_GetString(pathPtr), Qor_PosixError(interp)));
	return QOR_ERROR;
    }
    char buf[4096];
    switch (index) {
    case 0: {
	struct group gr, *res = nullptr;
	// The name in gr points into buf, so the object is made while buf is alive. An id without a
	// group entry is returned as a number; owners are handled the same way.
	if (getgrgid_r(st.st_gid, &gr, buf, sizeof(buf), &res) == 0 && res) {
	    *objPtrRef = Qor_NewStringObj(gr.gr_name, -1);
	} else {
	    *objPtrRef = Qor_NewLongObj((long) st.st_gid);
	}
	return QOR_OK;
    }
    case 1: {
	struct passwd pw, *res = nullptr;
	if (getpwuid_r(st.st_uid, &pw, buf, sizeof(buf), &res) == 0 && res) {
	    *objPtrRef = Qor_NewStringObj(pw.pw_name, -1);
	} else {
	    *objPtrRef = Qor_NewLongObj((long) st.st_uid);
	}
	return QOR_OK;
    }
    // Gives octal with a leading zero and the file type bits masked off: st_mode 0100644 becomes
    // 0644.
    default:
	*objPtrRef = Qor_ObjPrintf("0%o", (unsigned) (st.st_mode & 07777));
	return QOR_OK;
    }
}

int
QorpNativeAttrsSet(Qor_Interp *interp, int index, Qor_Obj *pathPtr,
	Qor_Obj *objPtr)
{
    const char *native = Native(pathPtr);
    if (native == nullptr) {
	return QOR_ERROR;
    }
    std::string path(native);
    const char *value = Qor_GetString(objPtr);
    char buf[4096];
    int result;
    switch (index) {
    case 0: {
	long gid;
	struct group gr, *res = nullptr;
	// A number is tried first and used as it is, without checking that such a group exists; other
	// text is looked up as a name.
	if (Qor_GetLongFromObj(nullptr, objPtr, &gid) != QOR_OK) {
	    if (getgrnam_r(value, &gr, buf, sizeof(buf), &res) != 0 || !res) {
		return QorErrorf(interp, "QOR LOOKUP GROUP",
			"could not set group for file \"%s\": group \"%s\" does not exist",
			Qor_GetString(pathPtr), value);
	    }
	    gid = (long) gr.gr_gid;
	}
	// An owner of -1 tells chown to leave that field alone; the owner case does the same with the
	// group.
	result = chown(path.c_str(), (uid_t) -1, (gid_t) gid);
	break;
    }
    case 1: {
	long uid;
	struct passwd pw, *res = nullptr;
	if (Qor_GetLongFromObj(nullptr, objPtr, &uid) != QOR_OK) {
	    if (getpwnam_r(value, &pw, buf, sizeof(buf), &res) != 0 || !res) {
		return QorErrorf(interp, "QOR LOOKUP USER",
			"could not set owner for file \"%s\": user \"%s\" does not exist",
			Qor_GetString(pathPtr), value);
	    }
	    uid = (long) pw.pw_uid;
	}
	result = chown(path.c_str(), (uid_t) uid, (gid_t) -1);
	break;
    }
    default: {
	char *end;
	unsigned long mode = std::strtoul(value, &end, 8);
	// The string must be used up as octal: 644 and 0644 mean the same, 698 stops at the 9 and is
	// refused, and 10000 exceeds 07777.
	if (*value == '\0' || *end != '\0' || mode > 07777) {
	    return QorErrorf(interp, "QOR VALUE PERMISSIONS",
		    "unknown permission string format \"%s\"", value);
	}
	result = chmod(path.c_str(), (mode_t) mode);
	break;
    }
    }
    if (result != 0) {
	Qor_SetErrno(errno);
	// Adding 1 skips the hyphen, so -owner appears in the message as owner.
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"could not set %s for file \"%s\": %s", nativeAttrs[index] + 1,
		Qor_GetString(pathPtr), Qor_PosixError(interp)));
	return QOR_ERROR;
    }
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * The descriptor. Loading belongs to the host loader, which registers
 * nothing here: a missing slot sends the dispatch layer its own way.
 */

const Qor_Filesystem qorNativeFilesystem = {
    "native",
    (int) sizeof(Qor_Filesystem),
    QOR_FILESYSTEM_VERSION_2,
    QorNativePathInFilesystem,
    QorNativeDupInternalRep,
    NativeFreeInternalRep,
    QorpNativeToNormalized,
    QorNativeCreateNativeRep,
    QorpObjNormalizePath,
    QorpFilesystemPathType,
    NativeFilesystemSeparator,
    QorpObjStat,
    QorpObjAccess,
    QorpOpenFileChannel,
    QorpMatchInDirectory,
    QorpUtime,
    QorpObjLink,
    QorpObjListVolumes,
    QorpNativeAttrStrings,
    QorpNativeAttrsGet,
    QorpNativeAttrsSet,
    QorpObjCreateDirectory,
    QorpObjRemoveDirectory,
    QorpObjDeleteFile,
    QorpObjCopyFile,
    QorpObjRenameFile,
    QorpObjCopyDirectory,
    QorpObjLstat,
    nullptr,
    reinterpret_cast<Qor_FSGetCwdProc *>(QorpGetNativeCwd),
    QorpObjChdir,
};
