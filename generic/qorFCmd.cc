/*
 * qorFCmd.cc --
 *
 *	The file ensemble and the glob command, over the file-system layer
 *	(qorFileSystem.cc). Host details (stat records, temporary files) are
 *	in unix/qorUnixFCmd.cc.
 */

#include "qorBuiltins.h"
#include "qorFileSystem.h"
#include "qorIO.h"
#include "qorNamesp.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

/* "<what> \"path\": <system reason>" with the POSIX error code. */
int
PathError(Qor_Interp *interp, const char *what, Qor_Obj *pathPtr, int err)
{
    // The error number has to be stored first: Qor_PosixError is given only the interpreter, so it
    // words the message from what was recorded last. Callers hand errno over by value, which means
    // it is read before the calls in here can change it.
    Qor_SetErrno(err);
    Qor_SetObjResult(interp, Qor_ObjPrintf("%s \"%s\": %s", what,
	    Qor_GetString(pathPtr), Qor_PosixError(interp)));
    return QOR_ERROR;
}

// Same order as PathError, for operations that have two paths. With the verb "copying" and the
// paths a and b the text starts: error copying "a" to "b", followed by the system reason.
int
TwoPathError(Qor_Interp *interp, const char *what, Qor_Obj *src, Qor_Obj *dst,
	int err)
{
    Qor_SetErrno(err);
    Qor_SetObjResult(interp, Qor_ObjPrintf("error %s \"%s\" to \"%s\": %s", what,
	    Qor_GetString(src), Qor_GetString(dst), Qor_PosixError(interp)));
    return QOR_ERROR;
}

// The gate most commands run before they hand a path to the file-system layer. A failed conversion
// is given the interpreter to report into, so callers return QOR_ERROR without adding a message of
// their own.
bool
CheckPath(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    return Qor_FSConvertToPathType(interp, pathPtr) == QOR_OK;
}

/* stat or lstat of a path, reporting "could not read". */
int
GetStat(Qor_Interp *interp, Qor_Obj *pathPtr, bool link, Qor_StatBuf *buf)
{
    if (!CheckPath(interp, pathPtr)) {
	return QOR_ERROR;
    }
    // With link set, a symbolic link is described itself; without it, the file it leads to. errno
    // is read straight after the failing call, before other work can overwrite it.
    int r = link ? Qor_FSLstat(pathPtr, buf) : Qor_FSStat(pathPtr, buf);
    if (r != 0) {
	return PathError(interp, "could not read", pathPtr, errno);
    }
    return QOR_OK;
}

// The file type bits of a mode are exclusive, so the order of the tests does not matter. "link"
// can only come out when the mode was read with lstat, since stat follows links.
const char *
FileTypeName(mode_t mode)
{
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISCHR(mode)) return "characterSpecial";
    if (S_ISBLK(mode)) return "blockSpecial";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISLNK(mode)) return "link";
    if (S_ISSOCK(mode)) return "socket";
    return "unknown";
}

/* The fields of a stat record, as name/value pairs. */
Qor_Obj *
StatDict(const struct stat &st)
{
    Qor_Obj *dictPtr = Qor_NewObj();
    // Key and value go in as two neighbouring elements, so the result is a flat list with the keys
    // at even positions. StatCmd relies on that layout when it steps through the list by two.
    auto put = [dictPtr](const char *key, Qor_Obj *value) {
	Qor_ListObjAppendElement(nullptr, dictPtr, Qor_NewStringObj(key, -1));
	Qor_ListObjAppendElement(nullptr, dictPtr, value);
    };
    put("atime", Qor_NewWideIntObj((Qor_WideInt) st.st_atime));
    put("blksize", Qor_NewWideIntObj((Qor_WideInt) st.st_blksize));
    put("blocks", Qor_NewWideIntObj((Qor_WideInt) st.st_blocks));
    put("ctime", Qor_NewWideIntObj((Qor_WideInt) st.st_ctime));
    put("dev", Qor_NewWideIntObj((Qor_WideInt) st.st_dev));
    put("gid", Qor_NewWideIntObj((Qor_WideInt) st.st_gid));
    put("ino", Qor_NewWideIntObj((Qor_WideInt) st.st_ino));
    put("mode", Qor_NewWideIntObj((Qor_WideInt) st.st_mode));
    put("mtime", Qor_NewWideIntObj((Qor_WideInt) st.st_mtime));
    put("nlink", Qor_NewWideIntObj((Qor_WideInt) st.st_nlink));
    put("size", Qor_NewWideIntObj((Qor_WideInt) st.st_size));
    put("type", Qor_NewStringObj(FileTypeName(st.st_mode), -1));
    put("uid", Qor_NewWideIntObj((Qor_WideInt) st.st_uid));
    return dictPtr;
}

// Shared body of stat and lstat. With two words the pairs become the result; with three each pair
// is stored as an element of the named array variable, e.g. size under var(size), and the result
// is left empty.
int
StatCmd(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool link)
{
    if (objc != 2 && objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "name ?varName?");
	return QOR_ERROR;
    }
    Qor_StatBuf buf;
    if (GetStat(interp, objv[1], link, &buf) != QOR_OK) {
	return QOR_ERROR;
    }
    // The reference is held until return because the elems array used below belongs to this list.
    ObjRef dictPtr(StatDict(buf));
    if (objc == 2) {
	Qor_SetObjResult(interp, dictPtr.get());
	return QOR_OK;
    }
    int n;
    Qor_Obj **elems;
    Qor_ListObjGetElements(nullptr, dictPtr.get(), &n, &elems);
    for (int i = 0; i < n; i += 2) {
	// A failed store, for instance because the name is already a scalar, ends the loop at once.
	// Elements set before it keep their new values.
	if (Qor_ObjSetVar2(interp, objv[2], elems[i], elems[i + 1],
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    return QOR_ERROR;
	}
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
FileStatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return StatCmd(interp, objc, objv, false);
}

int
FileLstatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return StatCmd(interp, objc, objv, true);
}

/* A one-argument subcommand taking a path. */
#define NEED_NAME() \
    do { \
	if (objc != 2) { \
	    Qor_WrongNumArgs(interp, 1, objv, "name"); \
	    return QOR_ERROR; \
	} \
    } while (0)

// Common body of the four access tests. A file that is missing or not permitted gives 0 rather
// than an error; only a bad argument count or a path that cannot be converted fails. NEED_NAME
// uses interp, objc and objv of the enclosing function and returns from it, so a command using it
// must keep those names.
int
AccessCmd(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int mode)
{
    NEED_NAME();
    if (!CheckPath(interp, objv[1])) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewBooleanObj(Qor_FSAccess(objv[1], mode) == 0));
    return QOR_OK;
}

int
FileExistsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return AccessCmd(interp, objc, objv, F_OK);
}

int
FileReadableCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return AccessCmd(interp, objc, objv, R_OK);
}

int
FileWritableCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return AccessCmd(interp, objc, objv, W_OK);
}

int
FileExecutableCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return AccessCmd(interp, objc, objv, X_OK);
}

// Common body of isfile and isdirectory. The test follows links, so a link to a directory counts
// as a directory. A failed stat gives 0, and the && keeps the unfilled buffer from being read.
int
TypeTest(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool dir)
{
    NEED_NAME();
    if (!CheckPath(interp, objv[1])) {
	return QOR_ERROR;
    }
    Qor_StatBuf buf;
    bool yes = Qor_FSStat(objv[1], &buf) == 0
	    && (dir ? S_ISDIR(buf.st_mode) : S_ISREG(buf.st_mode));
    Qor_SetObjResult(interp, Qor_NewBooleanObj(yes));
    return QOR_OK;
}

int
FileIsfileCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return TypeTest(interp, objc, objv, false);
}

int
FileIsdirectoryCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return TypeTest(interp, objc, objv, true);
}

int
FileOwnedCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    if (!CheckPath(interp, objv[1])) {
	return QOR_ERROR;
    }
    Qor_StatBuf buf;
    // Ownership is judged against the effective user id, the one the system checks file access
    // with. A path that cannot be read counts as not owned, without an error.
    bool yes = Qor_FSStat(objv[1], &buf) == 0 && buf.st_uid == geteuid();
    Qor_SetObjResult(interp, Qor_NewBooleanObj(yes));
    return QOR_OK;
}

int
FileSizeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_StatBuf buf;
    if (GetStat(interp, objv[1], false, &buf) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewWideIntObj((Qor_WideInt) buf.st_size));
    return QOR_OK;
}

int
FileTypeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_StatBuf buf;
    // lstat is used here, unlike in size, so that a symbolic link is reported as "link" and not as
    // the type of its target.
    if (GetStat(interp, objv[1], true, &buf) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewStringObj(FileTypeName(buf.st_mode), -1));
    return QOR_OK;
}

// Common body of atime and mtime: an optional set followed by a read. The access flag picks which
// of the two times is meant, both for the change and for the result.
int
TimeCmd(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool access)
{
    if (objc != 2 && objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "name ?time?");
	return QOR_ERROR;
    }
    Qor_StatBuf buf;
    if (objc == 3) {
	Qor_WideInt newTime;
	if (Qor_GetWideIntFromObj(interp, objv[2], &newTime) != QOR_OK) {
	    return QOR_ERROR;
	}
	// utime writes both times together, so the current ones are needed first: the time not being
	// changed is put back as it was. The number was parsed before this, so a malformed time fails
	// without touching the file.
	if (GetStat(interp, objv[1], false, &buf) != QOR_OK) {
	    return QOR_ERROR;
	}
	struct utimbuf tval;
	tval.actime = access ? (time_t) newTime : buf.st_atime;
	tval.modtime = access ? buf.st_mtime : (time_t) newTime;
	if (Qor_FSUtime(objv[1], &tval) != 0) {
	    return PathError(interp, access
		    ? "could not set access time for file"
		    : "could not set modification time for file", objv[1], errno);
	}
    }
    // The file is read again after a set, so the result is the time the file system really
    // recorded, which may differ from the one asked for.
    if (GetStat(interp, objv[1], false, &buf) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewWideIntObj(
	    (Qor_WideInt) (access ? buf.st_atime : buf.st_mtime)));
    return QOR_OK;
}

int
FileAtimeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return TimeCmd(interp, objc, objv, true);
}

int
FileMtimeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return TimeCmd(interp, objc, objv, false);
}

/* ---------------------------------------------------------------------
 * Path text.
 */

std::vector<std::string>
SplitObj(Qor_Obj *pathPtr)
{
    int length;
    const char *s = Qor_GetStringFromObj(pathPtr, &length);
    std::vector<std::string> parts;
    QorFSSplitString(s, length, parts);
    return parts;
}

// A leading "~" counts as absolute like "/", because it names a home directory. Dirname and TailOf
// use this to keep such a lone component from being treated as an ordinary file name.
bool
IsAbsoluteComponent(const std::string &c)
{
    return c == "/" || (!c.empty() && c[0] == '~');
}

int
FileDirnameCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    std::vector<std::string> parts = SplitObj(objv[1]);
    std::string out;
    // With at most one component there is no parent to cut back to. A lone "/" or "~" is its own
    // directory, while a lone relative name such as "a" and an empty path give ".". For "a/b" the
    // last part is dropped, giving "a".
    if (parts.size() <= 1) {
	out = (parts.size() == 1 && IsAbsoluteComponent(parts[0])) ? parts[0] : ".";
    } else {
	parts.pop_back();
	out = QorFSJoinStrings(parts);
    }
    Qor_SetObjResult(interp, QorFSNewPath(out));
    return QOR_OK;
}

/* The last component as written, without a "./" guard. */
std::string
TailOf(Qor_Obj *pathPtr)
{
    std::vector<std::string> parts = SplitObj(pathPtr);
    if (parts.empty() || (parts.size() == 1 && IsAbsoluteComponent(parts[0]))) {
	return "";
    }
    std::string t = parts.back();
    // The size test leaves a bare "./" alone. A guarded component such as "./~x" becomes "~x", the
    // name as it stands in the directory.
    if (t.size() > 2 && t[0] == '.' && t[1] == '/') {
	t = t.substr(2);
    }
    return t;
}

int
FileTailCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_SetObjResult(interp, QorFSNewPath(TailOf(objv[1])));
    return QOR_OK;
}

/* Offset of the extension's dot in the text, or -1. */
int
ExtensionStart(const char *s, int length)
{
    // The last slash bounds the search, so dots in directory names do not count: "a.b/c" has no
    // extension. In "x/f.tar.gz" the slash is at 1 and the backward scan stops at the dot at 7,
    // which makes the extension ".gz". A name such as ".rc" is all extension, with the dot at its
    // start.
    int lastSlash = -1;
    for (int i = 0; i < length; i++) {
	if (s[i] == '/') {
	    lastSlash = i;
	}
    }
    for (int i = length - 1; i > lastSlash; i--) {
	if (s[i] == '.') {
	    return i;
	}
    }
    return -1;
}

int
FileExtensionCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    int length;
    const char *s = Qor_GetStringFromObj(objv[1], &length);
    int dot = ExtensionStart(s, length);
    // The dot belongs to the extension. Rootname cuts at the same offset, so root name followed by
    // extension gives back the original text.
    Qor_SetObjResult(interp, dot < 0 ? Qor_NewObj()
	    : Qor_NewStringObj(s + dot, length - dot));
    return QOR_OK;
}

int
FileRootnameCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    int length;
    const char *s = Qor_GetStringFromObj(objv[1], &length);
    int dot = ExtensionStart(s, length);
    // Without an extension the argument is returned as it is, with no new value made.
    Qor_SetObjResult(interp, dot < 0 ? objv[1] : Qor_NewStringObj(s, dot));
    return QOR_OK;
}

int
FileJoinCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "name ?name ...?");
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_FSJoinToPath(nullptr, objc - 1, objv + 1));
    return QOR_OK;
}

int
FileSplitCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_SetObjResult(interp, Qor_FSSplitPath(objv[1], nullptr));
    return QOR_OK;
}

int
FileNormalizeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    // The normalized path is not released here, in contrast to the translated path in the next
    // command, where the caller has a reference to give back.
    Qor_Obj *normPtr = Qor_FSGetNormalizedPath(interp, objv[1]);
    if (normPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, normPtr);
    return QOR_OK;
}

int
FileNativenameCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_Obj *transPtr = Qor_FSGetTranslatedPath(interp, objv[1]);
    if (transPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, transPtr);
    // The reference received from the translation is dropped only after the interpreter has the
    // value as its result; the other way round the value could be freed before it is used.
    Qor_DecrRefCount(transPtr);
    return QOR_OK;
}

int
FilePathtypeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_SetObjResult(interp, Qor_NewStringObj(
	    Qor_FSGetPathType(objv[1]) == QOR_PATH_ABSOLUTE ? "absolute"
	    : "relative", -1));
    return QOR_OK;
}

int
FileSeparatorCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?name?");
	return QOR_ERROR;
    }
    // With a path the file system responsible for it is asked, and a path no file system claims is
    // an error. Without one the answer is the host's "/".
    if (objc == 2) {
	Qor_Obj *sep = Qor_FSPathSeparator(objv[1]);
	if (sep == nullptr) {
	    return QorErrorf(interp, "QOR LOOKUP FILESYSTEM",
		    "unrecognised path");
	}
	Qor_SetObjResult(interp, sep);
	return QOR_OK;
    }
    Qor_SetObjResult(interp, Qor_NewStringObj("/", 1));
    return QOR_OK;
}

int
FileSystemCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    Qor_Obj *info = Qor_FSFileSystemInfo(objv[1]);
    if (info == nullptr) {
	return QorErrorf(interp, "QOR LOOKUP FILESYSTEM", "unrecognised path");
    }
    Qor_SetObjResult(interp, info);
    return QOR_OK;
}

int
FileVolumesCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_FSListVolumes());
    return QOR_OK;
}

int
FileHomeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?user?");
	return QOR_ERROR;
    }
    // The name is built in tilde form, so "~" stands for the current user and "~" plus the
    // argument for another one. The expansion reports an unknown user through the interpreter, and
    // its result is then normalized.
    std::string name = "~";
    if (objc == 2) {
	name += Qor_GetString(objv[1]);
    }
    std::string home;
    if (!QorFSTildeExpand(interp, name.c_str(), home)) {
	return QOR_ERROR;
    }
    ObjRef homePtr(QorFSNewPath(home));
    Qor_Obj *normPtr = Qor_FSGetNormalizedPath(interp, homePtr.get());
    if (normPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, normPtr);
    return QOR_OK;
}

int
FileChannelsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    return Qor_GetChannelNamesEx(interp, objc == 2 ? Qor_GetString(objv[1])
	    : nullptr);
}

/* ---------------------------------------------------------------------
 * Changing the file system.
 */

int
FileMkdirCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // Arguments are handled one at a time, and directories made before a failure stay in place.
    // With no arguments the command does nothing and succeeds.
    for (int i = 1; i < objc; i++) {
	if (!CheckPath(interp, objv[i])) {
	    return QOR_ERROR;
	}
	/* Every missing parent is made first, outermost first. */
	std::vector<std::string> parts = SplitObj(objv[i]);
	// Each round takes one component more: for "a/b/c" the prefixes are "a", "a/b" and "a/b/c". A
	// prefix that is already a directory, or a link to one, is passed over; anything else in the
	// way is an error naming that prefix.
	for (std::size_t k = 1; k <= parts.size(); k++) {
	    std::vector<std::string> prefix(parts.begin(), parts.begin() + (long) k);
	    ObjRef dirPtr(QorFSNewPath(QorFSJoinStrings(prefix)));
	    Qor_StatBuf buf;
	    if (Qor_FSStat(dirPtr.get(), &buf) == 0) {
		if (!S_ISDIR(buf.st_mode)) {
		    return PathError(interp, "can't create directory", dirPtr.get(),
			    EEXIST);
		}
		continue;
	    }
	    // EEXIST is let through because another process may have made the directory between the
	    // stat above and this call.
	    if (Qor_FSCreateDirectory(dirPtr.get()) != 0 && errno != EEXIST) {
		return PathError(interp, "can't create directory", dirPtr.get(),
			errno);
	    }
	}
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

/* Leading -force and -- of delete, copy and rename; index of the first path. */
int
ForceOption(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool *force)
{
    static const char *const options[] = {"-force", "--", nullptr};
    *force = false;
    // Scanning ends at the first word without a leading dash or just after "--", so a file whose
    // name starts with a dash needs "--" before it. The index returned may equal objc, meaning no
    // paths were given: delete then does nothing, while copy and rename report a usage error. -1
    // means the message is already set.
    int i = 1;
    for (; i < objc; i++) {
	const char *w = Qor_GetString(objv[i]);
	if (w[0] != '-') {
	    break;
	}
	int index;
	// QOR_EXACT makes the option match in full, so a mistyped or shortened word is reported
	// instead of quietly turning on force.
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", QOR_EXACT,
		&index) != QOR_OK) {
	    return -1;
	}
	if (index == 1) {
	    i++;
	    break;
	}
	*force = true;
    }
    return i;
}

int
FileDeleteCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    bool force;
    int i = ForceOption(interp, objc, objv, &force);
    if (i < 0) {
	return QOR_ERROR;
    }
    for (; i < objc; i++) {
	Qor_Obj *pathPtr = objv[i];
	if (!CheckPath(interp, pathPtr)) {
	    return QOR_ERROR;
	}
	Qor_StatBuf buf;
	// lstat keeps the command on the name itself: a link to a directory takes the plain file
	// branch below and the link is removed, not the directory it points to.
	if (Qor_FSLstat(pathPtr, &buf) != 0) {
	    if (errno == ENOENT) {
		continue;	/* already gone */
	    }
	    return PathError(interp, "error deleting", pathPtr, errno);
	}
	int r;
	Qor_Obj *errorPtr = nullptr;
	if (S_ISDIR(buf.st_mode)) {
	    r = Qor_FSRemoveDirectory(pathPtr, force ? 1 : 0, &errorPtr);
	    // Systems differ in whether a directory with entries gives EEXIST or ENOTEMPTY, so both
	    // are taken and reported as ENOTEMPTY. With force the removal is recursive, and a failure
	    // goes to the general report below.
	    if (r != 0 && !force && (errno == EEXIST || errno == ENOTEMPTY)) {
		if (errorPtr != nullptr) {
		    Qor_DecrRefCount(errorPtr);
		}
		Qor_SetErrno(ENOTEMPTY);
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"error deleting \"%s\": directory not empty",
			Qor_GetString(pathPtr)));
		// Called for the error code it leaves in the interpreter; the message has just been set,
		// so the returned text is not needed.
		Qor_PosixError(interp);
		return QOR_ERROR;
	    }
	} else {
	    r = Qor_FSDeleteFile(pathPtr);
	}
	if (r != 0) {
	    // errno is saved before the reference handling, which could change it. If the removal
	    // named the entry it failed on, the message shows that entry instead of the directory
	    // given. The ObjRef takes its own reference before the one in errorPtr is dropped, so the
	    // path stays alive for the message.
	    int err = errno;
	    ObjRef failed(errorPtr != nullptr ? errorPtr : pathPtr);
	    if (errorPtr != nullptr) {
		Qor_DecrRefCount(errorPtr);
	    }
	    return PathError(interp, "error deleting", failed.get(), err);
	}
	if (errorPtr != nullptr) {
	    Qor_DecrRefCount(errorPtr);
	}
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

/* Copies or renames one source onto an exact target. */
int
CopyRenameOne(Qor_Interp *interp, Qor_Obj *src, Qor_Obj *dst, bool copy,
	bool force)
{
    // The checks run in a fixed order: the source must exist, equal paths end early, then whatever
    // is at the target must give way. Only after that is the file system changed. Both paths are
    // examined with lstat, so links count as themselves.
    const char *verb = copy ? "copying" : "renaming";
    Qor_StatBuf srcBuf, dstBuf;
    if (!CheckPath(interp, src) || !CheckPath(interp, dst)) {
	return QOR_ERROR;
    }
    if (Qor_FSLstat(src, &srcBuf) != 0) {
	Qor_SetErrno(errno);
	Qor_SetObjResult(interp, Qor_ObjPrintf("error %s \"%s\": %s", verb,
		Qor_GetString(src), Qor_PosixError(interp)));
	return QOR_ERROR;
    }
    // Copying or renaming a path onto itself succeeds and does nothing. The test has to come
    // before the target checks, since otherwise the source would be found as an existing target,
    // and with force an empty source directory would be removed.
    if (Qor_FSEqualPaths(src, dst)) {
	return QOR_OK;
    }
    if (Qor_FSLstat(dst, &dstBuf) == 0) {
	// An existing target needs force. Even then a directory is not replaced by a file, nor a file
	// by a directory. For a file onto a file nothing is removed here; the replacing is left to the
	// copy or rename call.
	if (!force) {
	    return TwoPathError(interp, verb, src, dst, EEXIST);
	}
	if (S_ISDIR(dstBuf.st_mode)) {
	    if (!S_ISDIR(srcBuf.st_mode)) {
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"can't overwrite directory \"%s\" with file \"%s\"",
			Qor_GetString(dst), Qor_GetString(src)));
		return QOR_ERROR;
	    }
	    /* Only an empty directory gives way. */
	    if (Qor_FSRemoveDirectory(dst, 0, nullptr) != 0) {
		// The reason is given as EEXIST whatever made the removal fail, because the target still
		// being there is what stops the operation.
		return TwoPathError(interp, verb, src, dst, EEXIST);
	    }
	} else if (S_ISDIR(srcBuf.st_mode)) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf(
		    "can't overwrite file \"%s\" with directory \"%s\"",
		    Qor_GetString(dst), Qor_GetString(src)));
	    return QOR_ERROR;
	}
    }
    int r;
    Qor_Obj *errorPtr = nullptr;
    if (!copy) {
	r = Qor_FSRenameFile(src, dst);
	// rename cannot move data between file systems and fails with EXDEV; other failures go
	// straight to the error report.
	if (r != 0 && errno == EXDEV) {
	    /* Across devices: copy, then remove the source. */
	    r = S_ISDIR(srcBuf.st_mode) ? Qor_FSCopyDirectory(src, dst, &errorPtr)
		    : Qor_FSCopyFile(src, dst);
	    // The source is removed only after a complete copy, so a failed copy leaves it in place.
	    // If the removal itself fails, the error is reported and the copy at the target remains.
	    if (r == 0) {
		r = S_ISDIR(srcBuf.st_mode)
			? Qor_FSRemoveDirectory(src, 1, nullptr)
			: Qor_FSDeleteFile(src);
	    }
	}
    } else if (S_ISDIR(srcBuf.st_mode)) {
	r = Qor_FSCopyDirectory(src, dst, &errorPtr);
    } else {
	r = Qor_FSCopyFile(src, dst);
    }
    // The path of the entry that failed inside a directory is not used: the message names the
    // source and target of the whole operation.
    if (errorPtr != nullptr) {
	Qor_DecrRefCount(errorPtr);
    }
    if (r != 0) {
	return TwoPathError(interp, verb, src, dst, errno);
    }
    return QOR_OK;
}

int
CopyRenameCmd(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool copy)
{
    bool force;
    int i = ForceOption(interp, objc, objv, &force);
    if (i < 0) {
	return QOR_ERROR;
    }
    if (objc - i < 2) {
	Qor_WrongNumArgs(interp, 1, objv,
		"?-option value ...? source ?source ...? target");
	return QOR_ERROR;
    }
    Qor_Obj *target = objv[objc - 1];
    if (!CheckPath(interp, target)) {
	return QOR_ERROR;
    }
    Qor_StatBuf buf;
    // stat is used so that a link to a directory serves as a target directory. The answer is taken
    // once, before the loop, and applies to every source.
    bool targetIsDir = Qor_FSStat(target, &buf) == 0 && S_ISDIR(buf.st_mode);
    // Several sources cannot share one file name, so they need a directory to go into. A single
    // source may name a new file.
    if (objc - i > 2 && !targetIsDir) {
	Qor_SetErrno(ENOTDIR);
	Qor_SetObjResult(interp, Qor_ObjPrintf("error %s: target \"%s\" is not a directory",
		copy ? "copying" : "renaming", Qor_GetString(target)));
	Qor_PosixError(interp);
	return QOR_ERROR;
    }
    for (; i < objc - 1; i++) {
	Qor_Obj *src = objv[i];
	int result;
	if (targetIsDir) {
	    // Inside a directory each source keeps its last component: copying a/x and b/y to d makes
	    // d/x and d/y. An existing d/x is then subject to the force rules in CopyRenameOne, not d
	    // itself.
	    std::string tail = TailOf(src);
	    ObjRef tailPtr(QorFSNewPath(tail));
	    Qor_Obj *parts[1] = {tailPtr.get()};
	    ObjRef dst(Qor_FSJoinToPath(target, 1, parts));
	    result = CopyRenameOne(interp, src, dst.get(), copy, force);
	} else {
	    result = CopyRenameOne(interp, src, target, copy, force);
	}
	// The first failure ends the command; sources already copied or moved stay that way.
	if (result != QOR_OK) {
	    return result;
	}
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
FileCopyCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return CopyRenameCmd(interp, objc, objv, true);
}

int
FileRenameCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return CopyRenameCmd(interp, objc, objv, false);
}

int
FileReadlinkCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    NEED_NAME();
    if (!CheckPath(interp, objv[1])) {
	return QOR_ERROR;
    }
    // A null target makes this call read the link instead of creating one. The value comes with a
    // reference, which is given back once the interpreter holds it.
    Qor_Obj *link = Qor_FSLink(objv[1], nullptr, 0);
    if (link == nullptr) {
	return PathError(interp, "could not read link", objv[1], errno);
    }
    Qor_SetObjResult(interp, link);
    Qor_DecrRefCount(link);
    return QOR_OK;
}

// One command with two uses: a link name alone reads the link, a link name with a target creates
// it. The linked target is the result in both cases.
int
FileLinkCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const types[] = {"-symbolic", "-hard", nullptr};
    // Zero means that no type was given, which the creation step below treats as "symbolic, or
    // else hard".
    int linkAction = 0;
    int i = 1;
    if (objc >= 2 && Qor_GetString(objv[1])[0] == '-') {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[1], types, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	linkAction = index == 0 ? QOR_CREATE_SYMBOLIC_LINK : QOR_CREATE_HARD_LINK;
	i = 2;
    }
    // One or two words must remain after the option. A link type makes sense only for creation, so
    // it requires the target as well.
    if (objc - i < 1 || objc - i > 2 || (linkAction != 0 && objc - i != 2)) {
	Qor_WrongNumArgs(interp, 1, objv, "?-linktype? linkname ?target?");
	return QOR_ERROR;
    }
    Qor_Obj *linkPtr = objv[i];
    if (!CheckPath(interp, linkPtr)) {
	return QOR_ERROR;
    }
    if (objc - i == 1) {
	Qor_Obj *target = Qor_FSLink(linkPtr, nullptr, 0);
	if (target == nullptr) {
	    return PathError(interp, "could not read link", linkPtr, errno);
	}
	Qor_SetObjResult(interp, target);
	Qor_DecrRefCount(target);
	return QOR_OK;
    }
    Qor_Obj *target = objv[i + 1];
    if (!CheckPath(interp, target)) {
	return QOR_ERROR;
    }
    Qor_StatBuf buf;
    // lstat also finds a link whose own target is gone, so a dangling link still blocks the name.
    if (Qor_FSLstat(linkPtr, &buf) == 0) {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"could not create new link \"%s\": that path already exists",
		Qor_GetString(linkPtr)));
	Qor_SetErrno(EEXIST);
	Qor_PosixError(interp);
	return QOR_ERROR;
    }
    /* A relative target of a symbolic link counts from the link's directory. */
    int tlen;
    const char *t = Qor_GetStringFromObj(target, &tlen);
    // checkPtr is the target as seen from the working directory, while target keeps the text as
    // the user wrote it. For the link "d/l" and the target "t" it becomes "d/t". It serves the
    // existence test and hard links; a symbolic link stores the text as written, because the
    // system resolves that from the link's own directory.
    ObjRef checkPtr(target);
    if (t[0] != '/' && t[0] != '~') {
	std::vector<std::string> parts = SplitObj(linkPtr);
	parts.pop_back();
	parts.emplace_back(t, (std::size_t) tlen);
	checkPtr = ObjRef(QorFSNewPath(QorFSJoinStrings(parts)));
    }
    // Creating a link to something that does not exist is refused, although the system would allow
    // it for symbolic links. A target that is itself a dangling link passes, since lstat does not
    // follow it.
    if (Qor_FSLstat(checkPtr.get(), &buf) != 0) {
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"could not create new link \"%s\" since target \"%s\" doesn't exist",
		Qor_GetString(linkPtr), t));
	Qor_SetErrno(ENOENT);
	Qor_PosixError(interp);
	return QOR_ERROR;
    }
    Qor_Obj *res = nullptr;
    // Without a stated type a symbolic link is tried first and a hard link only if that fails,
    // each with the form of the target it needs. An explicit type gets no second attempt.
    if (linkAction == 0) {
	res = Qor_FSLink(linkPtr, target, QOR_CREATE_SYMBOLIC_LINK);
	if (res == nullptr) {
	    res = Qor_FSLink(linkPtr, checkPtr.get(), QOR_CREATE_HARD_LINK);
	}
    } else if (linkAction == QOR_CREATE_HARD_LINK) {
	res = Qor_FSLink(linkPtr, checkPtr.get(), linkAction);
    } else {
	res = Qor_FSLink(linkPtr, target, linkAction);
    }
    if (res == nullptr) {
	Qor_SetErrno(errno);
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"could not create new link \"%s\" pointing to \"%s\": %s",
		Qor_GetString(linkPtr), t, Qor_PosixError(interp)));
	return QOR_ERROR;
    }
    Qor_DecrRefCount(res);
    Qor_SetObjResult(interp, target);
    return QOR_OK;
}

// The number of words selects the use: a name alone lists every attribute with its value, one
// option reads it, and option/value pairs set them. An attribute is identified by its position in
// the names array, which ends with a null pointer.
int
FileAttributesCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "name ?-option value ...?");
	return QOR_ERROR;
    }
    Qor_Obj *pathPtr = objv[1];
    if (!CheckPath(interp, pathPtr)) {
	return QOR_ERROR;
    }
    Qor_Obj *listPtr = nullptr;
    const char *const *names = Qor_FSFileAttrStrings(pathPtr, &listPtr);
    if (names == nullptr) {
	return QorErrorf(interp, "QOR OPERATION FATTR NONE",
		"could not read \"%s\": no file attributes", Qor_GetString(pathPtr));
    }
    Qor_StatBuf buf;
    // The file must exist before an attribute is looked up, so a missing file is reported as such
    // and not as a problem with an option.
    if (Qor_FSStat(pathPtr, &buf) != 0) {
	return PathError(interp, "could not read", pathPtr, errno);
    }
    if (objc == 2) {
	// Values are gathered in a separate list, and the result is set only when all could be read.
	// If one fails, its error message is what the caller sees.
	ObjRef resultPtr(Qor_NewObj());
	for (int k = 0; names[k] != nullptr; k++) {
	    Qor_Obj *value;
	    if (Qor_FSFileAttrsGet(interp, k, pathPtr, &value) != QOR_OK) {
		return QOR_ERROR;
	    }
	    Qor_ListObjAppendElement(nullptr, resultPtr.get(),
		    Qor_NewStringObj(names[k], -1));
	    Qor_ListObjAppendElement(nullptr, resultPtr.get(), value);
	}
	Qor_SetObjResult(interp, resultPtr.get());
	return QOR_OK;
    }
    if (objc == 3) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[2], names, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_Obj *value;
	if (Qor_FSFileAttrsGet(interp, index, pathPtr, &value) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, value);
	return QOR_OK;
    }
    // The subcommand word and the path make two, so complete pairs keep objc even: one pair gives
    // 4. An odd count means an option without its value.
    if (objc % 2 != 0) {
	Qor_WrongNumArgs(interp, 1, objv, "name ?-option value ...?");
	return QOR_ERROR;
    }
    for (int i = 2; i < objc; i += 2) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], names, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	// Pairs are applied from left to right, and those set before a failure are not undone.
	if (Qor_FSFileAttrsSet(interp, index, pathPtr, objv[i + 1]) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
FileTempfileCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 3) {
	Qor_WrongNumArgs(interp, 1, objv, "?nameVar? ?template?");
	return QOR_ERROR;
    }
    std::string path;
    // A negative descriptor means the file could not be made and the message is already in the
    // interpreter. Otherwise path receives the name of the new file.
    int fd = QorpTempFile(interp, objc == 3 ? Qor_GetString(objv[2]) : nullptr,
	    path);
    if (fd < 0) {
	return QOR_ERROR;
    }
    Qor_Channel chan = Qor_MakeFileChannel(
	    reinterpret_cast<ClientData>((std::intptr_t) fd), READABLE | WRITABLE);
    if (chan == nullptr) {
	// No channel took over the descriptor, so it has to be closed here or it would leak.
	close(fd);
	return QorErrorf(interp, "QOR OPERATION TEMPFILE",
		"can't create temporary file");
    }
    if (objc >= 2) {
	ObjRef pathPtr(QorFSNewPath(path));
	if (Qor_ObjSetVar2(interp, objv[1], nullptr, pathPtr.get(),
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    // If the name cannot be stored, the caller has no way to find the file, so both channel
	    // and file are removed. This works as a plain close because the channel is registered with
	    // the interpreter only after this step.
	    Qor_Close(nullptr, chan);
	    unlink(path.c_str());
	    return QOR_ERROR;
	}
    }
    Qor_RegisterChannel(interp, chan);
    Qor_SetObjResult(interp, Qor_NewStringObj(Qor_GetChannelName(chan), -1));
    return QOR_OK;
}

#undef NEED_NAME

// One row per subcommand, in alphabetical order, ended by the null row. The last column is 0 for
// channels, dirname, extension, join, pathtype, rootname, separator, split and tail, and 1 for the
// others; a new row must choose its value with care.
const EnsembleMapEntry fileMap[] = {
    {"atime",		FileAtimeCmd,		nullptr, nullptr, nullptr, 1},
    {"attributes",	FileAttributesCmd,	nullptr, nullptr, nullptr, 1},
    {"channels",	FileChannelsCmd,	nullptr, nullptr, nullptr, 0},
    {"copy",		FileCopyCmd,		nullptr, nullptr, nullptr, 1},
    {"delete",		FileDeleteCmd,		nullptr, nullptr, nullptr, 1},
    {"dirname",		FileDirnameCmd,		nullptr, nullptr, nullptr, 0},
    {"executable",	FileExecutableCmd,	nullptr, nullptr, nullptr, 1},
    {"exists",		FileExistsCmd,		nullptr, nullptr, nullptr, 1},
    {"extension",	FileExtensionCmd,	nullptr, nullptr, nullptr, 0},
    {"home",		FileHomeCmd,		nullptr, nullptr, nullptr, 1},
    {"isdirectory",	FileIsdirectoryCmd,	nullptr, nullptr, nullptr, 1},
    {"isfile",		FileIsfileCmd,		nullptr, nullptr, nullptr, 1},
    {"join",		FileJoinCmd,		nullptr, nullptr, nullptr, 0},
    {"link",		FileLinkCmd,		nullptr, nullptr, nullptr, 1},
    {"lstat",		FileLstatCmd,		nullptr, nullptr, nullptr, 1},
    {"mkdir",		FileMkdirCmd,		nullptr, nullptr, nullptr, 1},
    {"mtime",		FileMtimeCmd,		nullptr, nullptr, nullptr, 1},
    {"nativename",	FileNativenameCmd,	nullptr, nullptr, nullptr, 1},
    {"normalize",	FileNormalizeCmd,	nullptr, nullptr, nullptr, 1},
    {"owned",		FileOwnedCmd,		nullptr, nullptr, nullptr, 1},
    {"pathtype",	FilePathtypeCmd,	nullptr, nullptr, nullptr, 0},
    {"readable",	FileReadableCmd,	nullptr, nullptr, nullptr, 1},
    {"readlink",	FileReadlinkCmd,	nullptr, nullptr, nullptr, 1},
    {"rename",		FileRenameCmd,		nullptr, nullptr, nullptr, 1},
    {"rootname",	FileRootnameCmd,	nullptr, nullptr, nullptr, 0},
    {"separator",	FileSeparatorCmd,	nullptr, nullptr, nullptr, 0},
    {"size",		FileSizeCmd,		nullptr, nullptr, nullptr, 1},
    {"split",		FileSplitCmd,		nullptr, nullptr, nullptr, 0},
    {"stat",		FileStatCmd,		nullptr, nullptr, nullptr, 1},
    {"system",		FileSystemCmd,		nullptr, nullptr, nullptr, 1},
    {"tail",		FileTailCmd,		nullptr, nullptr, nullptr, 0},
    {"tempfile",	FileTempfileCmd,	nullptr, nullptr, nullptr, 1},
    {"type",		FileTypeCmd,		nullptr, nullptr, nullptr, 1},
    {"volumes",		FileVolumesCmd,		nullptr, nullptr, nullptr, 1},
    {"writable",	FileWritableCmd,	nullptr, nullptr, nullptr, 1},
    {nullptr,		nullptr,		nullptr, nullptr, nullptr, 0},
};

/* ---------------------------------------------------------------------
 * glob.
 */

bool
HasGlobChars(const std::string &s)
{
    // The backslash counts as special, so a component with an escaped character is handed to the
    // matcher, which gets it with the escape still in place.
    return s.find_first_of("*?[\\") != std::string::npos;
}

// Drops each escaping backslash and keeps the character after it, so "a\*b" becomes "a*b". A lone
// backslash at the very end is kept.
std::string
Unescape(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
	if (s[i] == '\\' && i + 1 < s.size()) {
	    i++;
	}
	out += s[i];
    }
    return out;
}

// Puts a backslash before each character that matching or brace expansion would act on, so "a[1]"
// becomes "a\[1\]" and matches only that literal text.
std::string
EscapeGlob(const std::string &s)
{
    std::string out;
    for (char c : s) {
	if (std::strchr("*?[]{}\\", c) != nullptr) {
	    out += '\\';
	}
	out += c;
    }
    return out;
}

/* Bounds of brace expansion: a short pattern may not ask for unbounded work. */
const std::size_t maxBraceAlternatives = 100000;
// Limits the text waiting on the stack to 64 MiB. The count alone is not enough, because a few
// alternatives of a very long pattern also add up.
const std::size_t maxBraceBytes = 64u << 20;

/* Position of the first unescaped "{" and its group, or npos. */
int
FindBraceGroup(Qor_Interp *interp, const std::string &pattern, std::size_t *openPtr,
	std::size_t *closePtr, std::vector<std::size_t> &commas)
{
    // First scan: find where the first group opens. A backslash hides the character after it. A
    // closing brace met before any opening one is an error; one left over after a group is caught
    // when the expanded text is scanned again.
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < pattern.size(); i++) {
	if (pattern[i] == '\\') {
	    i++;
	} else if (pattern[i] == '{') {
	    open = i;
	    break;
	} else if (pattern[i] == '}') {
	    return QorErrorf(interp, "QOR OPERATION GLOB BALANCE",
		    "unmatched close-brace in file name");
	}
    }
    *openPtr = open;
    if (open == std::string::npos) {
	return QOR_OK;
    }
    // Second scan: find the matching close. Only commas at depth 1 separate alternatives of this
    // group. In "{a,{b,c}}" just the comma at 2 is recorded; the inner group stays whole and is
    // expanded in a later round.
    int depth = 0;
    commas.clear();
    for (std::size_t i = open; i < pattern.size(); i++) {
	char c = pattern[i];
	if (c == '\\') {
	    i++;
	} else if (c == '{') {
	    depth++;
	} else if (c == '}') {
	    if (--depth == 0) {
		*closePtr = i;
		return QOR_OK;
	    }
	} else if (c == ',' && depth == 1) {
	    commas.push_back(i);
	}
    }
    return QorErrorf(interp, "QOR OPERATION GLOB BALANCE",
	    "unmatched open-brace in file name");
}

/*
 * Expands the braces of a pattern into its alternatives, in order. Works
 * from an explicit list (no recursion per group) within fixed bounds.
 */
int
ExpandBraces(Qor_Interp *interp, const std::string &pattern,
	std::vector<std::string> &out)
{
    std::vector<std::string> pending{pattern};	/* a stack: next on top */
    std::size_t produced = 0, pendingBytes = pattern.size();
    std::vector<std::size_t> commas;
    while (!pending.empty()) {
	std::string cur = std::move(pending.back());
	pending.pop_back();
	// pendingBytes follows the total size of the strings on the stack, so it goes down on each pop
	// and up on each push below.
	pendingBytes -= cur.size();
	std::size_t open = std::string::npos, close = 0;
	if (FindBraceGroup(interp, cur, &open, &close, commas) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (open == std::string::npos) {
	    out.push_back(std::move(cur));
	    continue;
	}
	std::string head = cur.substr(0, open);
	std::string tail = cur.substr(close + 1);
	// The closing brace ends the last alternative just as a comma ends the others. In "a{b,c}d"
	// the ends are 3 and 5, giving "abd" and "acd". An empty group "x{}y" has the single end 2 and
	// gives "xy".
	commas.push_back(close);
	std::size_t first = pending.size();
	std::size_t start = open + 1;
	for (std::size_t end : commas) {
	    pending.push_back(head + cur.substr(start, end - start) + tail);
	    pendingBytes += pending.back().size();
	    start = end + 1;
	}
	// produced counts across the whole expansion and never goes down, so a chain of groups that
	// multiplies is stopped as well. Ten alternatives in each of six groups would pass the limit.
	produced += commas.size();
	if (produced > maxBraceAlternatives || pendingBytes > maxBraceBytes) {
	    return QorErrorf(interp, "QOR OPERATION GLOB LIMIT",
		    "too many alternatives in braces of file name");
	}
	/* The first alternative is taken next. */
	std::reverse(pending.begin() + (long) first, pending.end());
    }
    return QOR_OK;
}

/*
 * Matches components[k..] below dir (a path value; empty: the working
 * directory), appending to result. Intermediate components match
 * directories only.
 */
int
GlobComponents(Qor_Interp *interp, Qor_Obj *dirPtr,
	const std::vector<std::string> &comps, std::size_t k,
	Qor_GlobTypeData *types, Qor_Obj *resultPtr)
{
    // True when this component is the final one. Only then do the caller's types apply; before it
    // a name must be a directory to be searched further.
    bool last = (k + 1 == comps.size());
    const std::string &comp = comps[k];
    Qor_GlobTypeData dirTypes = {QOR_GLOB_TYPE_DIR, 0, nullptr, nullptr};
    Qor_GlobTypeData *want = last ? types : &dirTypes;

    if (!HasGlobChars(comp)) {
	/* Literal components: joined at once, tested at the end. */
	std::string name = Unescape(comp);
	while (k + 1 < comps.size() && !HasGlobChars(comps[k + 1])) {
	    name += '/';
	    name += Unescape(comps[++k]);
	}
	// k may have moved in the loop, so whether the end is reached has to be worked out again.
	last = (k + 1 == comps.size());
	want = last ? types : &dirTypes;
	Qor_Obj *parts[1];
	ObjRef namePtr(QorFSNewPath(name));
	parts[0] = namePtr.get();
	int dlen;
	Qor_GetStringFromObj(dirPtr, &dlen);
	// With an empty directory the name is used alone, so results stay relative to the working
	// directory and gain no leading part.
	ObjRef joined(dlen == 0 ? namePtr.get() : Qor_FSJoinToPath(dirPtr, 1, parts));
	if (last) {
	    (void) Qor_FSMatchInDirectory(interp, resultPtr, joined.get(), nullptr,
		    want);
	    // The match is made without a pattern, as a test of this one path. Its return code is
	    // dropped, so a failing test counts as no match and not as an error.
	    return QOR_OK;
	}
	// Leading literal directories are not checked here; if they do not exist, that shows when the
	// next component is matched below them.
	return GlobComponents(interp, joined.get(), comps, k + 1, types, resultPtr);
    }
    // Matches are collected in a list of their own. If components remain, each match is the
    // directory for the next level, and only names that fit the whole pattern reach resultPtr.
    ObjRef matches(Qor_NewObj());
    if (Qor_FSMatchInDirectory(interp, matches.get(), dirPtr, comp.c_str(),
	    want) == QOR_ERROR) {
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    Qor_ListObjGetElements(nullptr, matches.get(), &n, &elems);
    for (int i = 0; i < n; i++) {
	if (last) {
	    Qor_ListObjAppendElement(nullptr, resultPtr, elems[i]);
	} else if (GlobComponents(interp, elems[i], comps, k + 1, types,
		resultPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

/* One brace-free pattern, under dir (may be empty). */
int
GlobOne(Qor_Interp *interp, const std::string &dir, const std::string &pattern,
	Qor_GlobTypeData *types, Qor_Obj *resultPtr)
{
    std::vector<std::string> comps;
    /* Split on unescaped slashes. */
    std::string cur;
    bool absolute = !pattern.empty() && pattern[0] == '/';
    for (std::size_t i = 0; i < pattern.size(); i++) {
	char c = pattern[i];
	if (c == '\\' && i + 1 < pattern.size()) {
	    // The backslash stays with its character, because GlobComponents and the matcher still
	    // have to see that it is escaped.
	    cur += c;
	    cur += pattern[++i];
	} else if (c == '/') {
	    // Empty pieces are skipped, so doubled, leading and trailing slashes add no components.
	    // The rest of the code relies on this when it reads the first character of comps[0].
	    if (!cur.empty()) {
		comps.push_back(cur);
	    }
	    cur.clear();
	} else {
	    cur += c;
	}
    }
    bool trailingSlash = !pattern.empty() && pattern.back() == '/';
    if (!cur.empty()) {
	comps.push_back(cur);
    }
    std::string base = dir;
    // An absolute pattern replaces the given directory. A tilde is expanded only when no directory
    // is given, and an escaped one does not qualify, since its component starts with the
    // backslash. The expanded component is then removed, as it has become the base.
    if (absolute) {
	base.assign(1, '/');
    } else if (!comps.empty() && comps[0][0] == '~' && dir.empty()) {
	std::string home;
	if (!QorFSTildeExpand(interp, Unescape(comps[0]).c_str(), home)) {
	    return QOR_ERROR;
	}
	base = home;
	comps.erase(comps.begin());
    }
    Qor_GlobTypeData dirOnly = {QOR_GLOB_TYPE_DIR, 0, nullptr, nullptr};
    if (trailingSlash) {
	types = &dirOnly;
    }
    ObjRef basePtr(QorFSNewPath(base));
    // Nothing is left to match for patterns such as "/" or "~", so the base itself is tested. An
    // empty pattern without a directory gives no names.
    if (comps.empty()) {
	if (!base.empty()) {
	    (void) Qor_FSMatchInDirectory(interp, resultPtr, basePtr.get(), nullptr,
		    types);
	}
	return QOR_OK;
    }
    if (!trailingSlash) {
	return GlobComponents(interp, basePtr.get(), comps, 0, types, resultPtr);
    }
    /* "dir/" patterns give directories, written with the slash. */
    ObjRef tmp(Qor_NewObj());
    if (GlobComponents(interp, basePtr.get(), comps, 0, types, tmp.get())
	    != QOR_OK) {
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    Qor_ListObjGetElements(nullptr, tmp.get(), &n, &elems);
    for (int i = 0; i < n; i++) {
	// The slash is added to a copy, so the value held by the match list is not changed.
	Qor_Obj *withSlash = Qor_DuplicateObj(elems[i]);
	Qor_AppendToObj(withSlash, "/", 1);
	Qor_ListObjAppendElement(nullptr, resultPtr, withSlash);
    }
    return QOR_OK;
}

}  // namespace

void
QorInitFileCmd(Qor_Interp *interp)
{
    (void) QorMakeEnsemble(interp, "file", fileMap);
}

// Options come first, then the directory and name prefix are worked out, then each pattern goes
// through ExpandBraces and GlobOne. Names are gathered in the order of the patterns and nothing
// removes repeats, so a file matched by two patterns appears twice.
int
Qor_GlobObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"-directory", "-join", "-nocomplain", "-path", "-tails", "-types", "--",
	nullptr
    };
    // The values are used as indexes into options, so both lists must keep the same order.
    enum { G_DIR, G_JOIN, G_NOCOMPLAIN, G_PATH, G_TAILS, G_TYPE, G_LAST };
    bool join = false, nocomplain = false, tails = false;
    Qor_Obj *dirObj = nullptr, *pathObj = nullptr, *typesObj = nullptr;
    int i = 1;
    for (; i < objc; i++) {
	const char *w = Qor_GetString(objv[i]);
	if (w[0] != '-') {
	    break;
	}
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	if (index == G_LAST) {
	    i++;
	    break;
	}
	bool needsArg = index == G_DIR || index == G_PATH || index == G_TYPE;
	// These three options consume the next word. The test guards the objv[++i] accesses in the
	// switch below, which would otherwise read past the last argument.
	if (needsArg && i == objc - 1) {
	    return QorErrorf(interp, "QOR ARGUMENT MISSING",
		    "missing argument to \"%s\"", w);
	}
	switch (index) {
	case G_DIR: dirObj = objv[++i]; break;
	case G_PATH: pathObj = objv[++i]; break;
	case G_TYPE: typesObj = objv[++i]; break;
	case G_JOIN: join = true; break;
	case G_NOCOMPLAIN: nocomplain = true; break;
	case G_TAILS: tails = true; break;
	default: break;
	}
    }
    if (dirObj != nullptr && pathObj != nullptr) {
	return QorErrorf(interp, "QOR OPERATION GLOB BADOPTIONCOMBINATION",
		"\"-directory\" and \"-path\" cannot both be specified");
    }
    // Tails are cut relative to a base directory, and without -directory or -path there is none to
    // cut by.
    if (tails && dirObj == nullptr && pathObj == nullptr) {
	return QorErrorf(interp, "QOR OPERATION GLOB BADOPTIONCOMBINATION",
		"\"-tails\" must be used with either \"-directory\" or \"-path\"");
    }
    if (i >= objc) {
	Qor_WrongNumArgs(interp, 1, objv, "?switches? name ?name ...?");
	return QOR_ERROR;
    }

    // Both masks start at zero, so with no -types option no type or permission is asked for.
    Qor_GlobTypeData types = {0, 0, nullptr, nullptr};
    if (typesObj != nullptr) {
	int n;
	Qor_Obj **elems;
	if (Qor_ListObjGetElements(interp, typesObj, &n, &elems) != QOR_OK) {
	    return QOR_ERROR;
	}
	static const struct { const char *name; int type; int perm; } typeWords[] = {
	    {"b", QOR_GLOB_TYPE_BLOCK, 0}, {"c", QOR_GLOB_TYPE_CHAR, 0},
	    {"d", QOR_GLOB_TYPE_DIR, 0}, {"p", QOR_GLOB_TYPE_PIPE, 0},
	    {"f", QOR_GLOB_TYPE_FILE, 0}, {"l", QOR_GLOB_TYPE_LINK, 0},
	    {"s", QOR_GLOB_TYPE_SOCK, 0}, {"r", 0, QOR_GLOB_PERM_R},
	    {"w", 0, QOR_GLOB_PERM_W}, {"x", 0, QOR_GLOB_PERM_X},
	    {"readonly", 0, QOR_GLOB_PERM_RONLY},
	    {"hidden", 0, QOR_GLOB_PERM_HIDDEN}
	};
	// Each word adds its bit to one of the two masks: "f r" sets the file bit in type and the read
	// bit in perm. The first unknown word ends the command with an error.
	for (int k = 0; k < n; k++) {
	    const char *word = Qor_GetString(elems[k]);
	    bool found = false;
	    for (const auto &t : typeWords) {
		if (std::strcmp(word, t.name) == 0) {
		    types.type |= t.type;
		    types.perm |= t.perm;
		    found = true;
		    break;
		}
	    }
	    if (!found) {
		return QorErrorf(interp, "QOR ARGUMENT BAD",
			"bad argument to \"-types\": %s", word);
	    }
	}
    }

    /* The directory the patterns are under, and a literal name prefix. */
    std::string dir, prefix;
    if (dirObj != nullptr) {
	std::string expanded;
	if (!QorFSTildeExpand(interp, Qor_GetString(dirObj), expanded)) {
	    return QOR_ERROR;
	}
	// An empty directory argument is read as the working directory. Trailing slashes are then cut
	// so that joining does not double them, but a lone "/" is kept.
	dir = expanded.empty() ? "." : expanded;
	while (dir.size() > 1 && dir.back() == '/') {
	    dir.pop_back();
	}
    } else if (pathObj != nullptr && Qor_GetString(pathObj)[0] != '\0'
	    && std::string(Qor_GetString(pathObj)).back() == '/') {
	/* A prefix ending in a slash names a directory and no name part. */
	std::string expanded;
	if (!QorFSTildeExpand(interp, Qor_GetString(pathObj), expanded)) {
	    return QOR_ERROR;
	}
	dir = expanded;
	while (dir.size() > 1 && dir.back() == '/') {
	    dir.pop_back();
	}
    } else if (pathObj != nullptr) {
	// The path is split into a directory and the start of a file name: "src/ma" gives the
	// directory "src" and the prefix "ma", so the pattern "*.c" is matched as "ma*.c" in src. With
	// only "ma" the directory stays empty and the names come out relative.
	std::vector<std::string> parts = SplitObj(pathObj);
	std::string tail = parts.empty() ? "" : parts.back();
	if (tail.size() > 2 && tail[0] == '.' && tail[1] == '/') {
	    tail = tail.substr(2);
	}
	if (!parts.empty()) {
	    parts.pop_back();
	}
	std::string d = parts.empty() ? "" : QorFSJoinStrings(parts);
	std::string expanded;
	if (!QorFSTildeExpand(interp, d.c_str(), expanded)) {
	    return QOR_ERROR;
	}
	dir = expanded;
	// The prefix is literal text that will be put in front of a pattern. Without the escapes a "["
	// or "{" in it would be taken as part of the pattern.
	prefix = EscapeGlob(tail);
    }

    std::vector<std::string> patterns;
    if (join) {
	std::vector<std::string> words;
	for (int k = i; k < objc; k++) {
	    words.emplace_back(Qor_GetString(objv[k]));
	}
	std::string joined;
	for (std::size_t k = 0; k < words.size(); k++) {
	    joined += (k ? "/" : "") + words[k];
	}
	patterns.push_back(joined);
    } else {
	for (int k = i; k < objc; k++) {
	    patterns.emplace_back(Qor_GetString(objv[k]));
	}
    }

    ObjRef resultPtr(Qor_NewObj());
    for (const std::string &pattern : patterns) {
	std::vector<std::string> expanded;
	if (ExpandBraces(interp, prefix + pattern, expanded) != QOR_OK) {
	    return QOR_ERROR;
	}
	for (const std::string &p : expanded) {
	    ObjRef one(Qor_NewObj());
	    if (GlobOne(interp, dir, p, &types, one.get()) != QOR_OK) {
		return QOR_ERROR;
	    }
	    int n;
	    Qor_Obj **elems;
	    Qor_ListObjGetElements(nullptr, one.get(), &n, &elems);
	    for (int k = 0; k < n; k++) {
		Qor_Obj *name = elems[k];
		// The names found include the base directory; with -tails each is rewritten relative to
		// dir before it is added.
		if (tails) {
		    ObjRef dirPath(QorFSNewPath(dir));
		    Qor_ListObjAppendElement(nullptr, resultPtr.get(),
			    QorFSMakeRelative(name, dirPath.get()));
		} else {
		    Qor_ListObjAppendElement(nullptr, resultPtr.get(), name);
		}
	    }
	}
    }
    int count;
    Qor_ListObjLength(nullptr, resultPtr.get(), &count);
    // No match at all is an error unless -nocomplain was given, in which case the result is an
    // empty list. One matching pattern among several is enough to succeed.
    if (count == 0 && !nocomplain) {
	std::string all;
	for (int k = i; k < objc; k++) {
	    if (k > i) {
		all += ' ';
	    }
	    all += Qor_GetString(objv[k]);
	}
	// The message repeats the pattern words without the options. The plural is used when several
	// separate patterns were given; joined words count as one.
	return QorErrorf(interp, "QOR OPERATION GLOB NOMATCH",
		"no files matched glob pattern%s \"%s\"",
		(objc - i > 1 && !join) ? "s" : "", all.c_str());
    }
    Qor_SetObjResult(interp, resultPtr.get());
    return QOR_OK;
}
