/*
 * qorFileSystem.cc --
 *
 *	The file-system dispatch layer: registered file systems, path values
 *	(normalised form and owning file system cached in the value), the
 *	working directory, script files and the cd, pwd and source commands.
 *	The host's own operations live in unix/qorUnixFile.cc.
 */

#include "qorFileSystem.h"
#include "qorBuiltins.h"
#include "qorIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* ---------------------------------------------------------------------
 * Registered file systems.
 */

struct FsRecord {
    // Supplied by the registrant and handed back unchanged by Qor_FSData; the native record
    // carries null here.
    ClientData clientData;
    const Qor_Filesystem *fsPtr;
    FsRecord *nextPtr;
    // Null for the head record. It lets Qor_FSUnregister unlink a record from the middle of the
    // list without tracking the one before it.
    FsRecord *prevPtr;
};

/* The native file system is always last and never unregistered. */
FsRecord nativeRecord = {nullptr, &qorNativeFilesystem, nullptr, nullptr};
// Guarded by filesystemMutex. The list ends in the static nativeRecord, so the head is not null
// even with nothing registered, and Qor_FSRegister can write through it without a test.
FsRecord *fsListHead = &nativeRecord;
// Guarded by filesystemMutex and bumped by registration, unregistration, mount changes and
// finalisation. Counting starts at 1 because 0 in listEpoch or filesystemEpoch stands for "nothing
// cached" and must not match a current epoch.
int fsEpoch = 1;
Qor_Mutex filesystemMutex = nullptr;

/* Process-wide working directory cache (host text) and its epoch. */
Qor_Mutex cwdMutex = nullptr;
// Allocated by the first successful look-up in Qor_FSGetCwd and freed at finalisation. It exists
// to detect a change: a look-up that finds different text stores it here and bumps cwdEpoch.
std::string *cwdShared = nullptr;
// Guarded by cwdMutex. A thread compares its own saved copy with this number to learn that the
// directory may have moved since it last looked.
int cwdEpoch = 0;

// One entry of a thread's snapshot of the list. Iterating over a snapshot means file-system
// callbacks run without filesystemMutex held, so they can call back into this layer without
// deadlocking on it.
struct FsCopy {
    ClientData clientData;
    const Qor_Filesystem *fsPtr;
};

// Per-thread caches. The fields are tested before this code has stored anything in them, so it
// relies on the thread block starting out as zeros.
struct ThreadFs {
    int exitHandlerSet;
    // The fsEpoch the snapshot was taken at. Path values are stamped with this number, not with
    // the live fsEpoch, so an association matches the list it was found in.
    int listEpoch;
    // Nesting depth of ClaimList calls. While it is above zero the snapshot must stay in place,
    // since an outer loop may be indexing it.
    int claims;
    int numFs;
    FsCopy *list;		/* numFs entries, registration order */
    Qor_Obj *cwdPathPtr;	/* one reference */
    ClientData cwdNative;	/* the native file system's form (Qor_Alloc) */
    // The shared cwdEpoch as it stood when cwdPathPtr was stored.
    int cwdEpoch;
};

Qor_ThreadDataKey fsDataKey;

// Runs at thread exit. Pointers are set to null after release and exitHandlerSet is cleared, so if
// something later in the shutdown uses this layer again, GetThreadFs registers a new handler and
// the caches are rebuilt from empty.
void
FreeThreadFs(ClientData)
{
    auto *tsdPtr = static_cast<ThreadFs *>(Qor_GetThreadData(&fsDataKey,
	    (int) sizeof(ThreadFs)));
    if (tsdPtr->list != nullptr) {
	Qor_Free(tsdPtr->list);
	tsdPtr->list = nullptr;
    }
    if (tsdPtr->cwdPathPtr != nullptr) {
	Qor_DecrRefCount(tsdPtr->cwdPathPtr);
	tsdPtr->cwdPathPtr = nullptr;
    }
    if (tsdPtr->cwdNative != nullptr) {
	Qor_Free(tsdPtr->cwdNative);
	tsdPtr->cwdNative = nullptr;
    }
    tsdPtr->exitHandlerSet = 0;
    tsdPtr->listEpoch = 0;
}

// Returns the calling thread's block and makes sure its exit handler is registered once. Code that
// stores anything in the block should get it through here, or the stored data would have no
// handler to free it.
ThreadFs *
GetThreadFs()
{
    auto *tsdPtr = static_cast<ThreadFs *>(Qor_GetThreadData(&fsDataKey,
	    (int) sizeof(ThreadFs)));
    if (!tsdPtr->exitHandlerSet) {
	tsdPtr->exitHandlerSet = 1;
	Qor_CreateThreadExitHandler(FreeThreadFs, nullptr);
    }
    return tsdPtr;
}

/* Re-copies the list when its epoch moved and no iteration runs here. */
ThreadFs *
ClaimList()
{
    ThreadFs *tsdPtr = GetThreadFs();
    // Only the outermost claim may refresh. If a pathInFilesystemProc looks up another path, the
    // nested claim sees a count of 1 and reuses the same snapshot, even when fsEpoch has moved
    // meanwhile.
    if (tsdPtr->claims == 0) {
	FsCopy *old = nullptr;
	Qor_MutexLock(&filesystemMutex);
	// The epoch test, the count and the copy happen under one lock, so the snapshot and the
	// listEpoch stored with it describe the same state of the list.
	if (tsdPtr->list == nullptr || tsdPtr->listEpoch != fsEpoch) {
	    int n = 0;
	    for (FsRecord *r = fsListHead; r != nullptr; r = r->nextPtr) {
		n++;
	    }
	    // The native record is always present, so n is at least 1 and the size is not zero.
	    auto *copy = static_cast<FsCopy *>(Qor_Alloc(
		    (unsigned) (n * (int) sizeof(FsCopy))));
	    int i = 0;
	    for (FsRecord *r = fsListHead; r != nullptr; r = r->nextPtr) {
		copy[i].clientData = r->clientData;
		copy[i].fsPtr = r->fsPtr;
		i++;
	    }
	    old = tsdPtr->list;
	    tsdPtr->list = copy;
	    tsdPtr->numFs = n;
	    tsdPtr->listEpoch = fsEpoch;
	}
	Qor_MutexUnlock(&filesystemMutex);
	// The old array is released after the mutex to keep the locked section short. No loop can
	// still be using it, because the claim count was zero.
	if (old != nullptr) {
	    Qor_Free(old);
	}
    }
    // Counted whether or not the list was refreshed. Every return path of a caller must pair this
    // with ReleaseList, otherwise the thread would stay on its present snapshot for good.
    tsdPtr->claims++;
    return tsdPtr;
}

void
ReleaseList(ThreadFs *tsdPtr)
{
    tsdPtr->claims--;
}

/* ---------------------------------------------------------------------
 * Path values. The internal form caches the normalised absolute path,
 * the working directory it was made against (relative paths only) and
 * the owning file system with its native form.
 */

struct FsPath {
    Qor_Obj *normPathPtr;	/* one reference, or null */
    Qor_Obj *cwdPtr;		/* one reference: relative paths only */
    // Null while no owner is known. It is borrowed from the registrant, and it also says whose
    // procedures must free nativePathPtr.
    const Qor_Filesystem *fsPtr;
    // Whatever the owner's pathInFilesystemProc stored through its second argument when it claimed
    // the path.
    ClientData fsClientData;
    ClientData nativePathPtr;	/* owned through fsPtr */
    // The listEpoch at which fsPtr was found; 0 means there is no valid association.
    int filesystemEpoch;
};

// Valid only for a value whose type is qorFsPathType, so callers convert first. The pointer goes
// stale as soon as the value takes another type, and must be fetched again after calls that may do
// that.
inline FsPath *
PathRep(Qor_Obj *objPtr)
{
    return static_cast<FsPath *>(objPtr->internalRep.twoPtrValue.ptr1);
}

// Forgets the owner and frees its native form, but keeps the normalised path. The native form has
// to go first, since fsPtr is needed to find the routine that frees it.
void
ClearNative(FsPath *fsPathPtr)
{
    if (fsPathPtr->nativePathPtr != nullptr && fsPathPtr->fsPtr != nullptr
	    && fsPathPtr->fsPtr->freeInternalRepProc != nullptr) {
	fsPathPtr->fsPtr->freeInternalRepProc(fsPathPtr->nativePathPtr);
    }
    fsPathPtr->nativePathPtr = nullptr;
    fsPathPtr->fsPtr = nullptr;
    fsPathPtr->fsClientData = nullptr;
    fsPathPtr->filesystemEpoch = 0;
}

// Releases everything the cache owns. ClearNative must come before Qor_Free because it reads the
// structure to find the owner.
void
FreeFsPathInternalRep(Qor_Obj *objPtr)
{
    FsPath *fsPathPtr = PathRep(objPtr);
    ClearNative(fsPathPtr);
    if (fsPathPtr->normPathPtr != nullptr) {
	Qor_DecrRefCount(fsPathPtr->normPathPtr);
    }
    if (fsPathPtr->cwdPtr != nullptr) {
	Qor_DecrRefCount(fsPathPtr->cwdPtr);
    }
    Qor_Free(fsPathPtr);
    objPtr->typePtr = nullptr;
}

// Starts from a bitwise copy and then gives the copy its own references, so the two values can be
// freed in either order.
void
DupFsPathInternalRep(Qor_Obj *srcPtr, Qor_Obj *copyPtr)
{
    FsPath *src = PathRep(srcPtr);
    auto *copy = static_cast<FsPath *>(Qor_Alloc(sizeof(FsPath)));
    *copy = *src;
    if (copy->normPathPtr != nullptr) {
	Qor_IncrRefCount(copy->normPathPtr);
    }
    if (copy->cwdPtr != nullptr) {
	Qor_IncrRefCount(copy->cwdPtr);
    }
    // A native form cannot be shared, because both values would free it. Without a duplicated one,
    // the copy also forgets its owner and epoch, and its next look-up searches the file systems
    // again while the normalised path is kept.
    if (src->nativePathPtr != nullptr && src->fsPtr != nullptr
	    && src->fsPtr->dupInternalRepProc != nullptr) {
	copy->nativePathPtr = src->fsPtr->dupInternalRepProc(src->nativePathPtr);
    } else {
	copy->nativePathPtr = nullptr;
	copy->fsPtr = nullptr;
	copy->filesystemEpoch = 0;
    }
    copyPtr->internalRep.twoPtrValue.ptr1 = copy;
    copyPtr->typePtr = &qorFsPathType;
}

// Converts any value to a path with empty caches and does not fail. A value that already has the
// type is left alone, so its cached normalised form and owner survive repeated calls.
int
SetFsPathFromAny(Qor_Interp *, Qor_Obj *objPtr)
{
    if (objPtr->typePtr == &qorFsPathType) {
	return QOR_OK;
    }
    (void) Qor_GetString(objPtr);
    auto *rep = static_cast<FsPath *>(Qor_Alloc(sizeof(FsPath)));
    *rep = FsPath{nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    // The text was fetched above while the old internal form still existed. Freeing that form
    // first could destroy the only source from which the text can be made.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = rep;
    objPtr->typePtr = &qorFsPathType;
    return QOR_OK;
}

/* The current working directory value (borrowed from the thread cache). */
Qor_Obj *
CwdBorrowed(Qor_Interp *interp)
{
    // Qor_FSGetCwd adds a reference for its caller to the value held in the thread's cwdPathPtr.
    // Once that is dropped, the pointer stays good until a later look-up in this thread replaces
    // the cached value, so a longer use needs its own reference.
    Qor_Obj *cwdPtr = Qor_FSGetCwd(interp);
    if (cwdPtr == nullptr) {
	return nullptr;
    }
    Qor_DecrRefCount(cwdPtr);	/* the thread cache keeps it alive */
    return cwdPtr;
}

/*
 * Resolves symbolic links in the directory part of a clean absolute path
 * when that directory exists; the last component is kept as written.
 */
std::string
ResolveDirectory(const std::string &clean)
{
    // The root has no parent directory to resolve.
    if (clean == "/") {
	return clean;
    }
    // A clean path starts with a slash, so one is always found. For "/tmp" it is at 0, giving
    // directory "/" and last component "tmp"; for "/a/b/c" the parts are "/a/b" and "c".
    std::size_t slash = clean.rfind('/');
    std::string dir = slash == 0 ? std::string("/") : clean.substr(0, slash);
    std::string last = clean.substr(slash + 1);
    // With a null buffer realpath allocates the result with malloc, which is why it is released
    // with std::free and not Qor_Free.
    char *real = realpath(dir.c_str(), nullptr);
    // A directory that is missing or cannot be resolved is no error here: a path to something not
    // yet created still gets a normalised form, just without link resolution.
    if (real == nullptr) {
	return clean;
    }
    std::string out(real);
    std::free(real);
    // If /a/link points to /b, "/a/link/f" becomes "/b/f". When the directory resolves to "/",
    // adding a slash would give "//f".
    if (out != "/") {
	out += '/';
    }
    out += last;
    return out;
}

/* Ensures the normalised form; null with a message on failure. */
Qor_Obj *
NormalizedOf(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    // The returned value is borrowed from pathPtr's internal form. A caller that needs it after
    // the path may have changed type has to take a reference, as Qor_FSEqualPaths does.
    SetFsPathFromAny(interp, pathPtr);
    FsPath *rep = PathRep(pathPtr);
    const char *text = Qor_GetString(pathPtr);
    // An empty string counts as relative too. It ends up as the working directory itself, because
    // joining adds a slash and cleaning removes it.
    bool relative = text[0] != '/' && text[0] != '~';
    Qor_Obj *cwdPtr = nullptr;
    if (relative) {
	cwdPtr = CwdBorrowed(interp);
	if (cwdPtr == nullptr) {
	    return nullptr;
	}
	// The directory is compared by address, not text. That works because Qor_FSGetCwd keeps the
	// same value while the directory text stays the same, and because the reference in rep->cwdPtr
	// stops the address from being reused.
	if (rep->normPathPtr != nullptr && rep->cwdPtr == cwdPtr) {
	    return rep->normPathPtr;
	}
    } else if (rep->normPathPtr != nullptr) {
	// Absolute and tilde paths do not depend on the working directory, so the cached form is
	// returned without a further test.
	return rep->normPathPtr;
    }
    std::string full;
    if (!QorFSTildeExpand(interp, text, full)) {
	return nullptr;
    }
    // Covers relative paths and also a home directory that is not absolute. With HOME set to
    // "work", "~/x" expands to "work/x"; cwdPtr is null then, so the base is "/" and the result
    // after cleaning is "/work/x".
    if (full.empty() || full[0] != '/') {
	std::string base = cwdPtr ? Qor_GetString(cwdPtr) : "/";
	full = base + "/" + full;
    }
    // Cleaning comes first, so ".." is applied to the written text before links are looked at:
    // "/a/link/../f" becomes "/a/f" wherever link points.
    std::string norm = ResolveDirectory(QorFSCleanPath(full));
    Qor_Obj *normPtr = Qor_NewStringObj(norm.data(), (int) norm.size());
    Qor_IncrRefCount(normPtr);
    /* A path value may have been shimmered by the calls above. */
    SetFsPathFromAny(interp, pathPtr);
    // Any earlier rep pointer may refer to a freed structure after a type change, so it is read
    // again before the old entries are released.
    rep = PathRep(pathPtr);
    if (rep->normPathPtr != nullptr) {
	Qor_DecrRefCount(rep->normPathPtr);
    }
    if (rep->cwdPtr != nullptr) {
	Qor_DecrRefCount(rep->cwdPtr);
	rep->cwdPtr = nullptr;
    }
    rep->normPathPtr = normPtr;
    // A null cwdPtr records that the path did not depend on the working directory. A relative path
    // keeps a reference to the directory it was resolved against.
    if (cwdPtr != nullptr) {
	rep->cwdPtr = cwdPtr;
	Qor_IncrRefCount(cwdPtr);
    }
    // The owner and native form were worked out for the previous normalised path, so they must be
    // found again.
    ClearNative(rep);
    return normPtr;
}

bool
IsTildeComponent(const std::string &s)
{
    return !s.empty() && s[0] == '~';
}

}  // namespace

// A value must have its text before it takes this type; SetFsPathFromAny ensures that by fetching
// the string before it installs the path form.
const Qor_ObjType qorFsPathType = {
    "path", FreeFsPathInternalRep, DupFsPathInternalRep, nullptr,
    SetFsPathFromAny
};

/* ---------------------------------------------------------------------
 * Path text helpers.
 */

bool
QorpGetUserHome(const char *name, std::string &out)
{
    // A null or empty name means the current user, whose directory comes from the environment and
    // not from the password database.
    if (name == nullptr || *name == '\0') {
	const char *home = std::getenv("HOME");
	if (home == nullptr) {
	    return false;
	}
	out = home;
	return true;
    }
    struct passwd pw, *result = nullptr;
    char buf[4096];
    // getpwnam_r returns 0 with a null result when the user simply does not exist, so both the
    // return code and result have to be tested.
    if (getpwnam_r(name, &pw, buf, sizeof(buf), &result) != 0
	    || result == nullptr) {
	return false;
    }
    // pw_dir points into the local buffer and has to be copied out before the function returns.
    out = pw.pw_dir;
    return true;
}

// Replaces a leading "~" or "~user" and copies other paths unchanged. It neither cleans the path
// nor makes it absolute. On failure out is not touched and the message goes to interp.
bool
QorFSTildeExpand(Qor_Interp *interp, const char *path, std::string &out)
{
    if (path[0] != '~') {
	out = path;
	return true;
    }
    // The remainder keeps its slash: for "~user/x" the name is "user" and end points at "/x",
    // which is appended directly to the home directory. For a bare "~" end is null and the name is
    // empty.
    const char *end = std::strchr(path, '/');
    std::string user = end ? std::string(path + 1, end) : std::string(path + 1);
    std::string home;
    if (!QorpGetUserHome(user.c_str(), home)) {
	if (user.empty()) {
	    QorErrorf(interp, "QOR VALUE PATH HOMELESS",
		    "couldn't find HOME environment variable to expand path");
	} else {
	    QorErrorf(interp, "QOR VALUE PATH NOUSER",
		    "user \"%s\" doesn't exist", user.c_str());
	}
	return false;
    }
    out = home;
    if (end != nullptr) {
	out += end;
    }
    return true;
}

// Works on text alone, without touching the disk. "/a/./b//../c" pushes a and b, pops b at "..",
// then pushes c, giving "/a/c". The result always starts with a slash, so "a/b" becomes "/a/b";
// callers must supply an absolute path if that matters.
std::string
QorFSCleanPath(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
	std::size_t j = path.find('/', i);
	if (j == std::string::npos) {
	    j = path.size();
	}
	std::string comp = path.substr(i, j - i);
	if (comp == "..") {
	    // At the root there is nothing to pop, so "/../a" comes out as "/a".
	    if (!parts.empty()) {
		parts.pop_back();
	    }
	} else if (!comp.empty() && comp != ".") {
	    parts.push_back(std::move(comp));
	}
	// Steps over the slash. After the last component j equals the size, so i moves past the end
	// and the loop stops.
	i = j + 1;
    }
    if (parts.empty()) {
	return "/";
    }
    std::string out;
    for (const std::string &p : parts) {
	out += '/';
	out += p;
    }
    return out;
}

// Splits text into components and treats runs of slashes as one: "/usr//lib/" gives "/", "usr",
// "lib". A tilde after the first component is protected, so "a/~b" gives "a" and "./~b", and no
// component can later be mistaken for a home directory. An empty path gives no parts.
void
QorFSSplitString(const char *path, int length, std::vector<std::string> &parts)
{
    parts.clear();
    if (length < 0) {
	length = (int) std::strlen(path);
    }
    int i = 0;
    if (length > 0 && path[0] == '/') {
	parts.emplace_back("/");
	while (i < length && path[i] == '/') {
	    i++;
	}
    } else if (length > 2 && path[0] == '.' && path[1] == '/'
	    && 1 + (int) std::strspn(path + 1, "/") < length
	    && path[1 + std::strspn(path + 1, "/")] == '~') {
	/* "./~x" is how a name that starts with a tilde is written
	 * (".//~x" is the same name). */
	i = 1 + (int) std::strspn(path + 1, "/");
	// For ".//~x/y" the scan starts at index 3, on the tilde, and stops at the next slash. The
	// component is stored as "./~x" and the general loop below goes on with "y".
	int j = i;
	while (j < length && path[j] != '/') {
	    j++;
	}
	parts.emplace_back("./" + std::string(path + i, (std::size_t) (j - i)));
	while (j < length && path[j] == '/') {
	    j++;
	}
	i = j;
    }
    while (i < length) {
	int j = i;
	while (j < length && path[j] != '/') {
	    j++;
	}
	std::string comp(path + i, (std::size_t) (j - i));
	/* Only a leading component may stand for a home directory. */
	if (!parts.empty() && IsTildeComponent(comp)) {
	    comp = "./" + comp;
	}
	parts.push_back(std::move(comp));
	while (j < length && path[j] == '/') {
	    j++;
	}
	i = j;
    }
}

// Joins words from left to right, where a word that starts at the root or with a tilde discards
// what came before: "a", "/b" gives "/b". Each word is split first, so doubled and trailing
// slashes disappear and empty words add nothing.
std::string
QorFSJoinStrings(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &word : words) {
	std::vector<std::string> parts;
	QorFSSplitString(word.data(), (int) word.size(), parts);
	for (std::size_t k = 0; k < parts.size(); k++) {
	    std::string comp = parts[k];
	    if (k == 0 && (comp == "/" || IsTildeComponent(comp))) {
		out = comp;
		continue;
	    }
	    // The "./" guard is needed only at the front of a path. Joining "a" and "./~b" gives
	    // "a/~b", while "./~b" alone keeps its guard so that it is not read as a user name.
	    if (comp.size() > 2 && comp[0] == '.' && comp[1] == '/'
		    && comp[2] == '~' && !out.empty()) {
		comp = comp.substr(2);
	    }
	    // After a root component out already ends in a slash, so "/" and "usr" give "/usr" and not
	    // "//usr".
	    if (!out.empty() && out.back() != '/') {
		out += '/';
	    }
	    out += comp;
	}
    }
    return out;
}

// The new value carries no reference for the caller; code that keeps it must add one.
Qor_Obj *
QorFSNewPath(const std::string &path)
{
    return Qor_NewStringObj(path.data(), (int) path.size());
}

// Compares text only, so both arguments should be in the same form, normally normalised. With
// directory "/a", "/a/b" becomes "b", but "/ab" is returned whole because the character after the
// prefix is not a slash. The result is always a new value.
Qor_Obj *
QorFSMakeRelative(Qor_Obj *pathPtr, Qor_Obj *dirPtr)
{
    int plen, dlen;
    const char *p = Qor_GetStringFromObj(pathPtr, &plen);
    const char *d = Qor_GetStringFromObj(dirPtr, &dlen);
    // Trailing slashes would break the prefix test; the lower bound of 1 preserves the root
    // itself.
    while (dlen > 1 && d[dlen - 1] == '/') {
	dlen--;
    }
    // The root already ends in the separator, so only one character is removed: "/x" becomes "x".
    if (dlen == 1 && d[0] == '/') {
	if (plen > 1 && p[0] == '/') {
	    return Qor_NewStringObj(p + 1, plen - 1);
	}
    } else if (plen > dlen && std::memcmp(p, d, (std::size_t) dlen) == 0
	    && p[dlen] == '/') {
	return Qor_NewStringObj(p + dlen + 1, plen - dlen - 1);
    }
    return Qor_NewStringObj(p, plen);
}

/* ---------------------------------------------------------------------
 * Registration and lookup.
 */

extern "C" {

// New records go to the front, so the latest registration is asked first and the native file
// system last. The same table can be registered more than once, each time with its own record and
// client data.
int
Qor_FSRegister(ClientData clientData, const Qor_Filesystem *fsPtr)
{
    if (fsPtr == nullptr) {
	return QOR_ERROR;
    }
    auto *rec = static_cast<FsRecord *>(Qor_Alloc(sizeof(FsRecord)));
    rec->clientData = clientData;
    rec->fsPtr = fsPtr;
    rec->prevPtr = nullptr;
    Qor_MutexLock(&filesystemMutex);
    rec->nextPtr = fsListHead;
    fsListHead->prevPtr = rec;
    fsListHead = rec;
    // Makes every thread's snapshot, and the path associations stamped with it, out of date at the
    // next outermost ClaimList.
    fsEpoch++;
    Qor_MutexUnlock(&filesystemMutex);
    return QOR_OK;
}

// Removes the first record that matches, which is the newest if the table was registered
// repeatedly. It returns QOR_ERROR when there is none.
int
Qor_FSUnregister(const Qor_Filesystem *fsPtr)
{
    int result = QOR_ERROR;
    Qor_MutexLock(&filesystemMutex);
    // Stopping at the native record both ends the search and keeps that static record from being
    // unlinked or freed.
    for (FsRecord *r = fsListHead; r != &nativeRecord; r = r->nextPtr) {
	if (r->fsPtr == fsPtr) {
	    if (r->prevPtr != nullptr) {
		r->prevPtr->nextPtr = r->nextPtr;
	    } else {
		fsListHead = r->nextPtr;
	    }
	    // Needs no null test: the native record always follows, so each record reached here has a
	    // successor.
	    r->nextPtr->prevPtr = r->prevPtr;
	    Qor_Free(r);
	    fsEpoch++;
	    result = QOR_OK;
	    break;
	}
    }
    Qor_MutexUnlock(&filesystemMutex);
    return result;
}

// Null can mean either that the file system is not registered or that it was registered with null
// client data.
ClientData
Qor_FSData(const Qor_Filesystem *fsPtr)
{
    ClientData data = nullptr;
    Qor_MutexLock(&filesystemMutex);
    for (FsRecord *r = fsListHead; r != nullptr; r = r->nextPtr) {
	if (r->fsPtr == fsPtr) {
	    data = r->clientData;
	    break;
	}
    }
    Qor_MutexUnlock(&filesystemMutex);
    return data;
}

// The argument is ignored: ownership of all cached paths is put in doubt, not just that of paths
// in one file system.
void
Qor_FSMountsChanged(const Qor_Filesystem *)
{
    /* Cached path associations are only trusted at the current epoch. */
    Qor_MutexLock(&filesystemMutex);
    fsEpoch++;
    Qor_MutexUnlock(&filesystemMutex);
}

// Finds the owner of a path, from the cache when the stamped epoch still matches, otherwise by
// asking each file system in turn. The owner is then cached in the value. Null means the path
// could not be normalised or nobody claimed it; no message is left, since there is no interpreter.
const Qor_Filesystem *
Qor_FSGetFileSystemForPath(Qor_Obj *pathPtr)
{
    if (pathPtr == nullptr) {
	Qor_Panic("Qor_FSGetFileSystemForPath called with NULL object");
    }
    // The callbacks get this value and may take and drop a reference of their own, which would
    // free a value that nobody holds.
    if (pathPtr->refCount == 0) {
	Qor_Panic("Qor_FSGetFileSystemForPath called with object with refCount == 0");
    }
    // Claimed before the epoch is compared, so listEpoch is current unless an outer claim is
    // holding an older snapshot.
    ThreadFs *tsdPtr = ClaimList();
    if (NormalizedOf(nullptr, pathPtr) == nullptr) {
	ReleaseList(tsdPtr);
	return nullptr;
    }
    FsPath *rep = PathRep(pathPtr);
    if (rep->fsPtr != nullptr && rep->filesystemEpoch == tsdPtr->listEpoch) {
	ReleaseList(tsdPtr);
	return rep->fsPtr;
    }
    const Qor_Filesystem *found = nullptr;
    for (int i = 0; i < tsdPtr->numFs; i++) {
	const Qor_Filesystem *fsPtr = tsdPtr->list[i].fsPtr;
	ClientData cd = nullptr;
	// A return of -1 means "not mine"; any other result is a claim and ends the search. cd is
	// reset for each candidate so that client data left by one that refused is not stored.
	if (fsPtr->pathInFilesystemProc != nullptr
		&& fsPtr->pathInFilesystemProc(pathPtr, &cd) != -1) {
	    /* The claim may have shimmered the value. */
	    NormalizedOf(nullptr, pathPtr);
	    rep = PathRep(pathPtr);
	    // The old native form has to be freed by its old owner, so this comes before the new fsPtr
	    // is stored.
	    ClearNative(rep);
	    rep->fsPtr = fsPtr;
	    rep->fsClientData = cd;
	    rep->filesystemEpoch = tsdPtr->listEpoch;
	    found = fsPtr;
	    break;
	}
    }
    ReleaseList(tsdPtr);
    return found;
}

// Builds a list from the type name and, if the owner offers one, a second element describing this
// path. Null when the path has no owner.
Qor_Obj *
Qor_FSFileSystemInfo(Qor_Obj *pathPtr)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr == nullptr) {
	return nullptr;
    }
    Qor_Obj *resPtr = Qor_NewStringObj(fsPtr->typeName, -1);
    if (fsPtr->filesystemPathTypeProc != nullptr) {
	Qor_Obj *typePtr = fsPtr->filesystemPathTypeProc(pathPtr);
	if (typePtr != nullptr) {
	    Qor_ListObjAppendElement(nullptr, resPtr, typePtr);
	}
    }
    return resPtr;
}

// A file system without its own separator procedure gets "/".
Qor_Obj *
Qor_FSPathSeparator(Qor_Obj *pathPtr)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr == nullptr) {
	return nullptr;
    }
    if (fsPtr->filesystemSeparatorProc != nullptr) {
	return fsPtr->filesystemSeparatorProc(pathPtr);
    }
    return Qor_NewStringObj("/", 1);
}

/* ---------------------------------------------------------------------
 * Path values.
 */

int
Qor_FSConvertToPathType(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    return NormalizedOf(interp, pathPtr) ? QOR_OK : QOR_ERROR;
}

// The result is borrowed from the path value: unlike Qor_FSGetTranslatedPath, no reference is
// added for the caller.
Qor_Obj *
Qor_FSGetNormalizedPath(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    return NormalizedOf(interp, pathPtr);
}

// Expands a tilde and does nothing else: no joining to the working directory, no cleaning and no
// links. The result carries a reference that the caller must drop.
Qor_Obj *
Qor_FSGetTranslatedPath(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    std::string out;
    if (!QorFSTildeExpand(interp, Qor_GetString(pathPtr), out)) {
	return nullptr;
    }
    Qor_Obj *resPtr = QorFSNewPath(out);
    Qor_IncrRefCount(resPtr);
    return resPtr;
}

// Returns a separate copy that the caller must release with Qor_Free; it stays valid after the
// temporary path value is dropped.
const char *
Qor_FSGetTranslatedStringPath(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    Qor_Obj *transPtr = Qor_FSGetTranslatedPath(interp, pathPtr);
    if (transPtr == nullptr) {
	return nullptr;
    }
    int length;
    const char *s = Qor_GetStringFromObj(transPtr, &length);
    char *copy = static_cast<char *>(Qor_Alloc((unsigned) length + 1));
    // The extra byte copies the terminating null along with the text.
    std::memcpy(copy, s, (std::size_t) length + 1);
    Qor_DecrRefCount(transPtr);
    return copy;
}

// Creates the owner's native form on first use and keeps it in the path value. The caller must not
// free it: it goes away when the value loses its path form or ClearNative drops the association.
const void *
Qor_FSGetNativePath(Qor_Obj *pathPtr)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr == nullptr) {
	return nullptr;
    }
    FsPath *rep = PathRep(pathPtr);
    if (rep->nativePathPtr == nullptr && fsPtr->createInternalRepProc != nullptr) {
	rep->nativePathPtr = fsPtr->createInternalRepProc(pathPtr);
	rep = PathRep(pathPtr);
    }
    return rep->nativePathPtr;
}

Qor_Obj *
Qor_FSNewNativePath(const Qor_Filesystem *fromFilesystem, ClientData clientData)
{
    if (fromFilesystem == nullptr
	    || fromFilesystem->internalToNormalizedProc == nullptr) {
	return nullptr;
    }
    return fromFilesystem->internalToNormalizedProc(clientData);
}

// Decided by the first character alone, so "~x" counts as absolute whether or not such a user
// exists, and an empty path is relative.
int
Qor_FSGetPathType(Qor_Obj *pathPtr)
{
    const char *s = Qor_GetString(pathPtr);
    return (s[0] == '/' || s[0] == '~') ? QOR_PATH_ABSOLUTE : QOR_PATH_RELATIVE;
}

Qor_Obj *
Qor_FSSplitPath(Qor_Obj *pathPtr, int *lenPtr)
{
    int length;
    const char *s = Qor_GetStringFromObj(pathPtr, &length);
    std::vector<std::string> parts;
    QorFSSplitString(s, length, parts);
    Qor_Obj *resPtr = Qor_NewObj();
    for (const std::string &p : parts) {
	Qor_ListObjAppendElement(nullptr, resPtr, QorFSNewPath(p));
    }
    if (lenPtr != nullptr) {
	*lenPtr = (int) parts.size();
    }
    return resPtr;
}

// A negative element count means the whole list, and a count beyond the end is cut back to the
// list length. Null is returned if listObj is not a valid list.
Qor_Obj *
Qor_FSJoinPath(Qor_Obj *listObj, int elements)
{
    int objc;
    Qor_Obj **objv;
    if (Qor_ListObjGetElements(nullptr, listObj, &objc, &objv) != QOR_OK) {
	return nullptr;
    }
    if (elements >= 0 && elements < objc) {
	objc = elements;
    }
    std::vector<std::string> words;
    for (int i = 0; i < objc; i++) {
	words.emplace_back(Qor_GetString(objv[i]));
    }
    return QorFSNewPath(QorFSJoinStrings(words));
}

// A null pathPtr is allowed and leaves just the objv words to be joined.
Qor_Obj *
Qor_FSJoinToPath(Qor_Obj *pathPtr, int objc, Qor_Obj *const objv[])
{
    std::vector<std::string> words;
    if (pathPtr != nullptr) {
	words.emplace_back(Qor_GetString(pathPtr));
    }
    for (int i = 0; i < objc; i++) {
	words.emplace_back(Qor_GetString(objv[i]));
    }
    return QorFSNewPath(QorFSJoinStrings(words));
}

// Tries the cheap tests first: the same pointer, then the same text, and only then the normalised
// forms. Two null pointers count as equal. Because the last component is not resolved, a link and
// its target compare as different.
int
Qor_FSEqualPaths(Qor_Obj *firstPtr, Qor_Obj *secondPtr)
{
    if (firstPtr == secondPtr) {
	return 1;
    }
    if (firstPtr == nullptr || secondPtr == nullptr) {
	return 0;
    }
    if (std::strcmp(Qor_GetString(firstPtr), Qor_GetString(secondPtr)) == 0) {
	return 1;
    }
    Qor_Obj *a = NormalizedOf(nullptr, firstPtr);
    if (a == nullptr) {
	return 0;
    }
    // a is borrowed from the first path's cache, and normalising the second path can run code that
    // changes that cache, so it is held for the comparison.
    ObjRef keepA(a);
    Qor_Obj *b = NormalizedOf(nullptr, secondPtr);
    return b != nullptr && std::strcmp(Qor_GetString(a), Qor_GetString(b)) == 0;
}

/* ---------------------------------------------------------------------
 * Dispatch of the operations.
 */

#define FS_DISPATCH(slot, failValue, ...) \
    do { \
	const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr); \
	if (fsPtr != nullptr && fsPtr->slot != nullptr) { \
	    return fsPtr->slot(__VA_ARGS__); \
	} \
	Qor_SetErrno(ENOENT); \
	return failValue; \
    } while (0)

int
Qor_FSStat(Qor_Obj *pathPtr, Qor_StatBuf *buf)
{
    // The macro returns on every path, so no statement may follow it, and it refers to pathPtr by
    // name, so the parameter must be called that. A missing owner and an empty slot both give
    // ENOENT.
    FS_DISPATCH(statProc, -1, pathPtr, buf);
}

int
Qor_FSLstat(Qor_Obj *pathPtr, Qor_StatBuf *buf)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr != nullptr) {
	if (fsPtr->lstatProc != nullptr) {
	    return fsPtr->lstatProc(pathPtr, buf);
	}
	// A file system that does not distinguish links from files can leave out lstatProc, and its
	// plain stat answers instead.
	if (fsPtr->statProc != nullptr) {
	    return fsPtr->statProc(pathPtr, buf);
	}
    }
    Qor_SetErrno(ENOENT);
    return -1;
}

int
Qor_FSAccess(Qor_Obj *pathPtr, int mode)
{
    FS_DISPATCH(accessProc, -1, pathPtr, mode);
}

int
Qor_FSUtime(Qor_Obj *pathPtr, struct utimbuf *tval)
{
    FS_DISPATCH(utimeProc, -1, pathPtr, tval);
}

Qor_Obj *
Qor_FSLink(Qor_Obj *pathPtr, Qor_Obj *toPtr, int linkAction)
{
    FS_DISPATCH(linkProc, nullptr, pathPtr, toPtr, linkAction);
}

// Asks all registered file systems, not just one owner, and merges their lists. The reference that
// came with each returned list is dropped once its elements have been appended.
Qor_Obj *
Qor_FSListVolumes(void)
{
    Qor_Obj *resPtr = Qor_NewObj();
    ThreadFs *tsdPtr = ClaimList();
    for (int i = 0; i < tsdPtr->numFs; i++) {
	if (tsdPtr->list[i].fsPtr->listVolumesProc != nullptr) {
	    Qor_Obj *vols = tsdPtr->list[i].fsPtr->listVolumesProc();
	    if (vols != nullptr) {
		Qor_ListObjAppendList(nullptr, resPtr, vols);
		Qor_DecrRefCount(vols);
	    }
	}
    }
    ReleaseList(tsdPtr);
    return resPtr;
}

const char *const *
Qor_FSFileAttrStrings(Qor_Obj *pathPtr, Qor_Obj **objPtrRef)
{
    FS_DISPATCH(fileAttrStringsProc, nullptr, pathPtr, objPtrRef);
}

int
Qor_FSFileAttrsGet(Qor_Interp *interp, int index, Qor_Obj *pathPtr,
	Qor_Obj **objPtrRef)
{
    FS_DISPATCH(fileAttrsGetProc, -1, interp, index, pathPtr, objPtrRef);
}

int
Qor_FSFileAttrsSet(Qor_Interp *interp, int index, Qor_Obj *pathPtr,
	Qor_Obj *objPtr)
{
    FS_DISPATCH(fileAttrsSetProc, -1, interp, index, pathPtr, objPtr);
}

int
Qor_FSCreateDirectory(Qor_Obj *pathPtr)
{
    FS_DISPATCH(createDirectoryProc, -1, pathPtr);
}

int
Qor_FSRemoveDirectory(Qor_Obj *pathPtr, int recursive, Qor_Obj **errorPtr)
{
    // Cleared before dispatch, so the caller can test it even when no file-system procedure was
    // reached.
    if (errorPtr != nullptr) {
	*errorPtr = nullptr;
    }
    FS_DISPATCH(removeDirectoryProc, -1, pathPtr, recursive, errorPtr);
}

int
Qor_FSDeleteFile(Qor_Obj *pathPtr)
{
    FS_DISPATCH(deleteFileProc, -1, pathPtr);
}

// Works only when a single file system owns both paths. EXDEV reports all other cases, including a
// missing procedure, and tells the caller that the copy must be done another way;
// QorCrossFilesystemCopy does it through channels.
int
Qor_FSCopyFile(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(srcPathPtr);
    if (fsPtr != nullptr && fsPtr == Qor_FSGetFileSystemForPath(destPathPtr)
	    && fsPtr->copyFileProc != nullptr) {
	return fsPtr->copyFileProc(srcPathPtr, destPathPtr);
    }
    Qor_SetErrno(EXDEV);
    return -1;
}

// Follows the rule of Qor_FSCopyFile: one owner for both paths, or EXDEV.
int
Qor_FSRenameFile(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(srcPathPtr);
    if (fsPtr != nullptr && fsPtr == Qor_FSGetFileSystemForPath(destPathPtr)
	    && fsPtr->renameFileProc != nullptr) {
	return fsPtr->renameFileProc(srcPathPtr, destPathPtr);
    }
    Qor_SetErrno(EXDEV);
    return -1;
}

int
Qor_FSCopyDirectory(Qor_Obj *srcPathPtr, Qor_Obj *destPathPtr,
	Qor_Obj **errorPtr)
{
    if (errorPtr != nullptr) {
	*errorPtr = nullptr;
    }
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(srcPathPtr);
    if (fsPtr != nullptr && fsPtr == Qor_FSGetFileSystemForPath(destPathPtr)
	    && fsPtr->copyDirectoryProc != nullptr) {
	return fsPtr->copyDirectoryProc(srcPathPtr, destPathPtr, errorPtr);
    }
    Qor_SetErrno(EXDEV);
    return -1;
}

// With a directory given, the owner writes its matches straight to resultPtr. With a null or empty
// path the working directory is searched, and its prefix is removed from the matches so that they
// look relative.
int
Qor_FSMatchInDirectory(Qor_Interp *interp, Qor_Obj *resultPtr,
	Qor_Obj *pathPtr, const char *pattern, Qor_GlobTypeData *types)
{
    if (types != nullptr && types->type == QOR_GLOB_TYPE_MOUNT) {
	return QOR_OK;		/* no file system here has mount points */
    }
    if (pathPtr != nullptr && Qor_GetString(pathPtr)[0] != '\0') {
	const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
	if (fsPtr == nullptr || fsPtr->matchInDirectoryProc == nullptr) {
	    Qor_SetErrno(ENOENT);
	    return -1;
	}
	return fsPtr->matchInDirectoryProc(interp, resultPtr, pathPtr, pattern,
		types);
    }
    /* Relative to the working directory. */
    Qor_Obj *cwdPtr = Qor_FSGetCwd(nullptr);
    if (cwdPtr == nullptr) {
	return QorErrorf(interp, "QOR OPERATION GLOB CWD",
		"glob couldn't determine the current working directory");
    }
    // The holder takes its own reference before the one from Qor_FSGetCwd is dropped; in the
    // opposite order the value could be freed in between if the cache had let go of it.
    ObjRef cwdRef(cwdPtr);
    Qor_DecrRefCount(cwdPtr);
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(cwdPtr);
    if (fsPtr == nullptr || fsPtr->matchInDirectoryProc == nullptr) {
	Qor_SetErrno(ENOENT);
	return -1;
    }
    // Matches come back with the directory in front, so they are gathered separately: with working
    // directory "/a", "/a/x" is added to the result as "x". If the search fails, resultPtr stays
    // as it was.
    ObjRef tmp(Qor_NewObj());
    int ret = fsPtr->matchInDirectoryProc(interp, tmp.get(), cwdPtr, pattern,
	    types);
    if (ret == QOR_OK) {
	int objc;
	Qor_Obj **objv;
	Qor_ListObjGetElements(nullptr, tmp.get(), &objc, &objv);
	for (int i = 0; i < objc; i++) {
	    Qor_ListObjAppendElement(nullptr, resultPtr,
		    QorFSMakeRelative(objv[i], cwdPtr));
	}
    }
    return ret;
}

Qor_Channel
Qor_FSOpenFileChannel(Qor_Interp *interp, Qor_Obj *pathPtr,
	const char *modeString, int permissions)
{
    // Normalising here with interp leaves a useful message, such as an unknown user, which the
    // owner look-up below could not, as it works without an interpreter.
    if (NormalizedOf(interp, pathPtr) == nullptr) {
	return nullptr;
    }
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr == nullptr || fsPtr->openFileChannelProc == nullptr) {
	Qor_SetErrno(ENOENT);
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't open \"%s\": %s",
		    Qor_GetString(pathPtr), Qor_PosixError(interp)));
	}
	return nullptr;
    }
    int seekFlag, binary;
    int mode = QorGetOpenModeEx(interp, modeString, &seekFlag, &binary);
    if (mode == -1) {
	return nullptr;
    }
    Qor_Channel chan = fsPtr->openFileChannelProc(interp, pathPtr, mode,
	    permissions);
    if (chan == nullptr) {
	return nullptr;
    }
    // A failed seek means the channel is not where the mode promised, so the open as a whole
    // fails. The message is built before the channel is closed, while errno still belongs to the
    // seek, and the close gets no interpreter so that it cannot replace the message.
    if (seekFlag && Qor_Seek(chan, 0, SEEK_END) < 0) {
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf(
		    "could not seek to end of file while opening \"%s\": %s",
		    Qor_GetString(pathPtr), Qor_PosixError(interp)));
	}
	Qor_Close(nullptr, chan);
	return nullptr;
    }
    if (binary) {
	Qor_SetChannelOption(interp, chan, "-translation", "binary");
    }
    return chan;
}

/* ---------------------------------------------------------------------
 * Working directory.
 */

Qor_Obj *
Qor_FSGetCwd(Qor_Interp *interp)
{
    // Returns the directory with a reference for the caller. A quick check against this thread's
    // cache comes first; otherwise the file systems are asked in order and both the shared and the
    // thread cache are updated.
    ThreadFs *tsdPtr = GetThreadFs();
    Qor_MutexLock(&cwdMutex);
    int sharedEpoch = cwdEpoch;
    Qor_MutexUnlock(&cwdMutex);

    // Equal epochs mean that no change was recorded through this layer, but the process directory
    // can also be changed directly, so the host is still asked.
    if (tsdPtr->cwdPathPtr != nullptr && tsdPtr->cwdEpoch == sharedEpoch) {
	/* Only the native file system answers: compare its native form. */
	ClientData prev = tsdPtr->cwdNative;
	ClientData now = QorpGetNativeCwd(prev);
	// Getting the same pointer back means that the host found its earlier answer still right, and
	// nothing new was allocated. A different pointer is a new buffer that has to be freed here.
	if (now == prev) {
	    Qor_IncrRefCount(tsdPtr->cwdPathPtr);
	    return tsdPtr->cwdPathPtr;
	}
	if (now != nullptr && std::strcmp(static_cast<const char *>(now),
		Qor_GetString(tsdPtr->cwdPathPtr)) == 0) {
	    Qor_Free(now);
	    Qor_IncrRefCount(tsdPtr->cwdPathPtr);
	    return tsdPtr->cwdPathPtr;
	}
	if (now != nullptr) {
	    Qor_Free(now);
	}
    }

    Qor_Obj *cwdPtr = nullptr;
    ClientData native = nullptr;
    ThreadFs *claimed = ClaimList();
    // The first file system that supplies a directory wins, so registered ones come before the
    // native one.
    for (int i = 0; i < claimed->numFs && cwdPtr == nullptr; i++) {
	const Qor_Filesystem *fsPtr = claimed->list[i].fsPtr;
	if (fsPtr->getCwdProc == nullptr) {
	    continue;
	}
	// The version decides how the slot is to be called. Version 1 procedures return a path value;
	// later ones return a native form, which internalToNormalizedProc must turn into a path.
	if (fsPtr->version == QOR_FILESYSTEM_VERSION_1) {
	    cwdPtr = fsPtr->getCwdProc(interp);
	    if (cwdPtr != nullptr) {
		Qor_IncrRefCount(cwdPtr);
	    }
	} else {
	    auto *proc2 = reinterpret_cast<Qor_FSGetCwdProc2 *>(fsPtr->getCwdProc);
	    ClientData data = proc2(nullptr);
	    if (data != nullptr && fsPtr->internalToNormalizedProc != nullptr) {
		cwdPtr = fsPtr->internalToNormalizedProc(data);
		Qor_IncrRefCount(cwdPtr);
		// The native form is kept for the quick check of the next call. One from any other file
		// system is not needed after the conversion and goes back to its owner.
		if (fsPtr == &qorNativeFilesystem) {
		    native = data;
		} else if (fsPtr->freeInternalRepProc != nullptr) {
		    fsPtr->freeInternalRepProc(data);
		}
	    }
	}
    }
    ReleaseList(claimed);
    if (cwdPtr == nullptr) {
	if (interp != nullptr) {
	    int err = errno;
	    // If nothing set errno, ENOENT stands in for it, so the message does not describe an error
	    // number of 0.
	    Qor_SetErrno(err ? err : ENOENT);
	    Qor_SetObjResult(interp, Qor_ObjPrintf(
		    "error getting working directory name: %s",
		    Qor_PosixError(interp)));
	}
	return nullptr;
    }
    std::string norm = QorFSCleanPath(Qor_GetString(cwdPtr));
    // Replaced only when cleaning changed something, so an already clean value is reused.
    if (norm != Qor_GetString(cwdPtr)) {
	Qor_DecrRefCount(cwdPtr);
	cwdPtr = QorFSNewPath(norm);
	Qor_IncrRefCount(cwdPtr);
    }
    Qor_MutexLock(&cwdMutex);
    if (cwdShared == nullptr) {
	cwdShared = new std::string();
    }
    // The first look-up compares against an empty string and therefore bumps the epoch. A second
    // thread that finds the same directory leaves it alone and so does not disturb the others.
    if (*cwdShared != norm) {
	*cwdShared = norm;
	cwdEpoch++;
    }
    // Read under the same lock as the update, so the epoch saved for this thread belongs to the
    // directory just recorded.
    sharedEpoch = cwdEpoch;
    Qor_MutexUnlock(&cwdMutex);

    if (tsdPtr->cwdPathPtr != nullptr
	    && std::strcmp(Qor_GetString(tsdPtr->cwdPathPtr), norm.c_str()) == 0) {
	/* Same directory: keep the old value so cached paths stay valid. */
	Qor_DecrRefCount(cwdPtr);
	cwdPtr = tsdPtr->cwdPathPtr;
    } else {
	if (tsdPtr->cwdPathPtr != nullptr) {
	    Qor_DecrRefCount(tsdPtr->cwdPathPtr);
	}
	tsdPtr->cwdPathPtr = cwdPtr;
    }
    // The old native form stays until here because the quick check passes it to the host. If
    // another file system supplied the directory, native is null and the entry is simply emptied.
    if (tsdPtr->cwdNative != nullptr) {
	Qor_Free(tsdPtr->cwdNative);
    }
    tsdPtr->cwdNative = native;
    tsdPtr->cwdEpoch = sharedEpoch;
    // One reference belongs to the thread cache; this second one is for the caller.
    Qor_IncrRefCount(cwdPtr);
    return cwdPtr;
}

int
Qor_FSChdir(Qor_Obj *pathPtr)
{
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr == nullptr || fsPtr->chdirProc == nullptr) {
	Qor_SetErrno(ENOENT);
	return -1;
    }
    int ret = fsPtr->chdirProc(pathPtr);
    if (ret == 0) {
	/* The next look-up re-reads the directory everywhere. */
	Qor_MutexLock(&cwdMutex);
	// Makes the quick check fail in all threads, including this one, so that each goes through the
	// full look-up again.
	cwdEpoch++;
	Qor_MutexUnlock(&cwdMutex);
	// Refreshes this thread's cache right away. Only the side effect is wanted, so the returned
	// reference is dropped.
	Qor_Obj *cwdPtr = Qor_FSGetCwd(nullptr);
	if (cwdPtr != nullptr) {
	    Qor_DecrRefCount(cwdPtr);
	}
    }
    return ret;
}

/* ---------------------------------------------------------------------
 * String forms.
 */

int
Qor_Stat(const char *path, Qor_StatBuf *buf)
{
    // The holder matters: the owner look-up panics on a value with a reference count of zero,
    // which is what a new string value has.
    ObjRef pathPtr(Qor_NewStringObj(path, -1));
    return Qor_FSStat(pathPtr.get(), buf);
}

int
Qor_Access(const char *path, int mode)
{
    ObjRef pathPtr(Qor_NewStringObj(path, -1));
    return Qor_FSAccess(pathPtr.get(), mode);
}

Qor_Channel
Qor_OpenFileChannel(Qor_Interp *interp, const char *fileName,
	const char *modeString, int permissions)
{
    ObjRef pathPtr(Qor_NewStringObj(fileName, -1));
    return Qor_FSOpenFileChannel(interp, pathPtr.get(), modeString, permissions);
}

int
Qor_Chdir(const char *dirName)
{
    ObjRef pathPtr(Qor_NewStringObj(dirName, -1));
    return Qor_FSChdir(pathPtr.get());
}

// The buffer is initialised only on success, so after a null return the caller must not read or
// free it. The returned pointer lies inside the buffer and lasts as long as that does.
char *
Qor_GetCwd(Qor_Interp *interp, Qor_DString *cwdPtr)
{
    Qor_Obj *cwd = Qor_FSGetCwd(interp);
    if (cwd == nullptr) {
	return nullptr;
    }
    Qor_DStringInit(cwdPtr);
    Qor_DStringAppend(cwdPtr, Qor_GetString(cwd), -1);
    Qor_DecrRefCount(cwd);
    return Qor_DStringValue(cwdPtr);
}

// As with Qor_GetCwd, bufferPtr is set up only on success and owns the returned text.
char *
Qor_TranslateFileName(Qor_Interp *interp, const char *name,
	Qor_DString *bufferPtr)
{
    std::string out;
    if (!QorFSTildeExpand(interp, name, out)) {
	return nullptr;
    }
    Qor_DStringInit(bufferPtr);
    Qor_DStringAppend(bufferPtr, out.data(), (int) out.size());
    return Qor_DStringValue(bufferPtr);
}

int
Qor_GetPathType(const char *path)
{
    return (path[0] == '/' || path[0] == '~') ? QOR_PATH_ABSOLUTE
	    : QOR_PATH_RELATIVE;
}

void
Qor_SplitPath(const char *path, int *argcPtr, const char ***argvPtr)
{
    std::vector<std::string> parts;
    QorFSSplitString(path, -1, parts);
    /* One block: the pointer array, then the strings. */
    std::size_t size = (parts.size() + 1) * sizeof(char *);
    // For "/a/b" the parts are "/", "a" and "b": four pointers, counting the closing null, plus 2
    // bytes for each string, which is 38 bytes where pointers take 8. The caller frees everything
    // with a single Qor_Free of the array.
    for (const std::string &p : parts) {
	size += p.size() + 1;
    }
    char **argv = static_cast<char **>(Qor_Alloc((unsigned) size));
    // The strings begin just after the slot for the closing null pointer.
    char *strings = reinterpret_cast<char *>(argv + parts.size() + 1);
    for (std::size_t i = 0; i < parts.size(); i++) {
	argv[i] = strings;
	std::memcpy(strings, parts[i].c_str(), parts[i].size() + 1);
	strings += parts[i].size() + 1;
    }
    argv[parts.size()] = nullptr;
    *argcPtr = (int) parts.size();
    *argvPtr = const_cast<const char **>(argv);
}

// Appends to resultPtr without initialising it, so the caller must have done that. Text already in
// the buffer stays in front, and the return value includes it.
char *
Qor_JoinPath(int argc, const char *const *argv, Qor_DString *resultPtr)
{
    std::vector<std::string> words(argv, argv + argc);
    std::string joined = QorFSJoinStrings(words);
    Qor_DStringAppend(resultPtr, joined.data(), (int) joined.size());
    return Qor_DStringValue(resultPtr);
}

}  // extern "C"

/* ---------------------------------------------------------------------
 * Script files.
 */

namespace {

/* Reads the whole script; null with the message in interp on failure. */
Qor_Obj *
ReadScriptFile(Qor_Interp *interp, Qor_Obj *pathPtr, const char *encodingName)
{
    // Only the success of the stat is used, not its contents: it catches a missing file before any
    // channel is opened.
    Qor_StatBuf statBuf;
    if (NormalizedOf(interp, pathPtr) == nullptr) {
	return nullptr;
    }
    if (Qor_FSStat(pathPtr, &statBuf) == -1) {
	Qor_SetErrno(errno);
	Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't read file \"%s\": %s",
		Qor_GetString(pathPtr), Qor_PosixError(interp)));
	return nullptr;
    }
    Qor_Channel chan = Qor_FSOpenFileChannel(interp, pathPtr, "r", 0644);
    if (chan == nullptr) {
	// The message from the failed open is replaced, so all read failures have the same wording.
	Qor_ResetResult(interp);
	Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't read file \"%s\": %s",
		Qor_GetString(pathPtr), Qor_PosixError(interp)));
	return nullptr;
    }
    /* A script may end at a Ctrl-Z character. */
    Qor_SetChannelOption(interp, chan, "-eofchar", "\x1a");
    if (encodingName != nullptr
	    && Qor_SetChannelOption(interp, chan, "-encoding", encodingName)
		    != QOR_OK) {
	Qor_Close(nullptr, chan);
	return nullptr;
    }
    // The first read takes a single character, enough to recognise a byte-order mark before the
    // rest is loaded.
    ObjRef textPtr(Qor_NewObj());
    if (Qor_ReadChars(chan, textPtr.get(), 1, 0) < 0) {
	Qor_Close(nullptr, chan);
	Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't read file \"%s\": %s",
		Qor_GetString(pathPtr), Qor_PosixError(interp)));
	return nullptr;
    }
    int length;
    const char *first = Qor_GetStringFromObj(textPtr.get(), &length);
    if (encodingName == nullptr && length == 2
	    && std::memcmp(first, "\xC3\xAF", 2) == 0) {
	/*
	 * A UTF-8 byte-order mark read through a single-byte system
	 * encoding: the file is UTF-8, so it is read again as such.
	 */
	if (Qor_ReadChars(chan, textPtr.get(), 2, 1) == 2 && std::strcmp(
		Qor_GetString(textPtr.get()), "\xC3\xAF\xC2\xBB\xC2\xBF") == 0) {
	    // The second pass names an encoding, so this branch cannot be entered again and the
	    // recursion ends after one level.
	    Qor_Close(nullptr, chan);
	    return ReadScriptFile(interp, pathPtr, "utf-8");
	}
	// The second read may have added characters and moved the buffer, so the pointer and length
	// are fetched again.
	first = Qor_GetStringFromObj(textPtr.get(), &length);
    }
    /* A leading byte-order mark is dropped. */
    int append = !(length == 3 && std::memcmp(first, "\xEF\xBB\xBF", 3) == 0);
    // With append at 0 the read overwrites the mark already in textPtr; with 1 the characters read
    // while testing are kept and the rest follows them. The count of -1 reads to the end.
    if (Qor_ReadChars(chan, textPtr.get(), -1, append) < 0) {
	Qor_Close(nullptr, chan);
	Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't read file \"%s\": %s",
		Qor_GetString(pathPtr), Qor_PosixError(interp)));
	return nullptr;
    }
    if (Qor_Close(interp, chan) != QOR_OK) {
	return nullptr;
    }
    // Passes the holder's reference to the caller, who has to drop it.
    return textPtr.release();
}

/* Restores the script file, converts return and logs the file line. */
int
FinishEvalFile(Qor_Interp *interp, int result, Qor_Obj *oldScriptFile,
	Qor_Obj *pathPtr)
{
    Interp *iPtr = AsInterp(interp);
    // Drops the reference taken by InstallScriptFile, or that of whatever value has taken its
    // place during the script, before the old one is put back.
    if (iPtr->scriptFile != nullptr) {
	Qor_DecrRefCount(iPtr->scriptFile);
    }
    iPtr->scriptFile = oldScriptFile;	/* its reference moves back */
    // A return at the top level of a script ends just that script; QorUpdateReturnInfo works out
    // the code that the caller sees.
    if (result == QOR_RETURN) {
	result = QorUpdateReturnInfo(iPtr);
    } else if (result == QOR_ERROR) {
	int length;
	const char *path = Qor_GetStringFromObj(pathPtr, &length);
	// Long paths are cut in the trace: one of 200 bytes shows its first 150 followed by "...",
	// while one of exactly 150 is shown whole.
	int limit = 150;
	Qor_Obj *msg = Qor_ObjPrintf("\n    (file \"%.*s%s\" line %d)",
		length < limit ? length : limit, path, length > limit ? "..." : "",
		Qor_GetErrorLine(interp));
	ObjRef msgRef(msg);
	Qor_AppendObjToErrorInfo(interp, msg);
    }
    return result;
}

// Must be paired with one FinishEvalFile call that receives the same old value, because the
// reference to the previous script file travels in oldPtr and is not counted anywhere else.
void
InstallScriptFile(Interp *iPtr, Qor_Obj *pathPtr, Qor_Obj **oldPtr)
{
    *oldPtr = iPtr->scriptFile;	/* we hold its reference meanwhile */
    iPtr->scriptFile = pathPtr;
    Qor_IncrRefCount(pathPtr);
    iPtr->evalFlags |= QOR_EVAL_FILE;
}

// Ends an evaluation begun by QorNREvalFile; the data slots follow the order given to
// Qor_NRAddCallback there. The path is released after FinishEvalFile, which still prints it in the
// error trace.
int
EvalFileCallback(ClientData data[], Qor_Interp *interp, int result)
{
    auto *oldScriptFile = static_cast<Qor_Obj *>(data[0]);
    auto *pathPtr = static_cast<Qor_Obj *>(data[1]);
    auto *textPtr = static_cast<Qor_Obj *>(data[2]);
    result = FinishEvalFile(interp, result, oldScriptFile, pathPtr);
    Qor_DecrRefCount(pathPtr);
    Qor_DecrRefCount(textPtr);
    return result;
}

}  // namespace

extern "C" int
Qor_FSEvalFileEx(Qor_Interp *interp, Qor_Obj *pathPtr, const char *encodingName)
{
    Qor_Obj *textPtr = ReadScriptFile(interp, pathPtr, encodingName);
    if (textPtr == nullptr) {
	return QOR_ERROR;
    }
    ObjRef text(textPtr);
    Qor_DecrRefCount(textPtr);	/* the holder keeps the one we were given */
    // The script may drop the last outside reference to its own path, which is still needed for
    // the error trace afterwards.
    ObjRef path(pathPtr);
    Interp *iPtr = AsInterp(interp);
    Qor_Obj *oldScriptFile;
    InstallScriptFile(iPtr, pathPtr, &oldScriptFile);
    int length;
    const char *script = Qor_GetStringFromObj(textPtr, &length);
    int result = QorEvalEx(interp, script, length, 0, 1, nullptr, script);
    return FinishEvalFile(interp, result, oldScriptFile, pathPtr);
}

extern "C" int
Qor_FSEvalFile(Qor_Interp *interp, Qor_Obj *pathPtr)
{
    return Qor_FSEvalFileEx(interp, pathPtr, nullptr);
}

extern "C" int
Qor_EvalFile(Qor_Interp *interp, const char *fileName)
{
    ObjRef pathPtr(Qor_NewStringObj(fileName, -1));
    return Qor_FSEvalFileEx(interp, pathPtr.get(), nullptr);
}

// The non-recursive counterpart of Qor_FSEvalFileEx. The script may still be waiting to run when
// this returns, so the path and text references are held by hand and released in EvalFileCallback,
// where a scoped holder would let go too early.
int
QorNREvalFile(Qor_Interp *interp, Qor_Obj *pathPtr, const char *encodingName)
{
    Qor_Obj *textPtr = ReadScriptFile(interp, pathPtr, encodingName);
    if (textPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_IncrRefCount(pathPtr);
    Interp *iPtr = AsInterp(interp);
    Qor_Obj *oldScriptFile;
    InstallScriptFile(iPtr, pathPtr, &oldScriptFile);
    // Queued before the evaluation is set up, so that it runs once the script has finished and
    // receives its result.
    Qor_NRAddCallback(interp, EvalFileCallback, oldScriptFile, pathPtr,
	    textPtr, nullptr);
    return QorNREvalObjEx(interp, textPtr, 0, nullptr, 0);
}

/* ---------------------------------------------------------------------
 * Commands: open, cd, pwd, source.
 */

int
Qor_OpenObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 4) {
	Qor_WrongNumArgs(interp, 1, objv, "fileName ?access? ?permissions?");
	return QOR_ERROR;
    }
    int prot = 0666;
    const char *modeString = objc > 2 ? Qor_GetString(objv[2]) : "r";
    if (objc == 4) {
	const char *perm = Qor_GetString(objv[3]);
	// Leading blanks are skipped so that the octal test looks at the first digit.
	while (*perm == ' ' || *perm == '\t') {
	    perm++;
	}
	// "0644" is rewritten as "0o644" and parsed as 420. A plain "0" or an explicit "0o644" does
	// not match, because the second character is no octal digit, and goes through the ordinary
	// integer parser.
	if (perm[0] == '0' && perm[1] >= '0' && perm[1] <= '7') {
	    /* A leading zero means octal, as in chmod. */
	    ObjRef octal(Qor_ObjPrintf("0o%s", perm + 1));
	    if (Qor_GetIntFromObj(interp, octal.get(), &prot) != QOR_OK) {
		// Replaces the parser's message, which would quote the rewritten "0o" text, with one that
		// shows what the user typed.
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"expected integer but got \"%s\"", Qor_GetString(objv[3])));
		return QOR_ERROR;
	    }
	} else if (Qor_GetIntFromObj(interp, objv[3], &prot) != QOR_OK) {
	    return QOR_ERROR;
	}
    }

    const char *what = Qor_GetString(objv[1]);
    Qor_Channel chan;
    // A leading bar asks for a command pipeline instead of a file. The permissions play no part on
    // that route.
    if (what[0] != '|') {
	chan = Qor_FSOpenFileChannel(interp, objv[1], modeString, prot);
    } else {
	int seekFlag, binary;
	int mode = QorGetOpenModeEx(interp, modeString, &seekFlag, &binary);
	if (mode == -1) {
	    return QOR_ERROR;
	}
	int flags;
	// Opening for reading connects to the output of the command, opening for writing to its input,
	// and read-write to both.
	switch (mode & O_ACCMODE) {
	case O_RDONLY: flags = QOR_STDOUT | QOR_STDERR; break;
	case O_WRONLY: flags = QOR_STDIN | QOR_STDERR; break;
	default: flags = QOR_STDIN | QOR_STDOUT | QOR_STDERR; break;
	}
	int cmdObjc;
	const char **cmdArgv;
	if (Qor_SplitList(interp, what + 1, &cmdObjc, &cmdArgv) != QOR_OK) {
	    return QOR_ERROR;
	}
	chan = Qor_OpenCommandChannel(interp, cmdObjc, cmdArgv,
		flags | QOR_ENFORCE_MODE);
	// Freed whether or not the pipeline could be started.
	Qor_Free(cmdArgv);
	if (chan != nullptr && binary) {
	    Qor_SetChannelOption(interp, chan, "-translation", "binary");
	}
    }
    if (chan == nullptr) {
	return QOR_ERROR;
    }
    Qor_RegisterChannel(interp, chan);
    Qor_SetObjResult(interp, Qor_NewStringObj(Qor_GetChannelName(chan), -1));
    return QOR_OK;
}

int
Qor_CdObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?dirName?");
	return QOR_ERROR;
    }
    // Without an argument the command goes to the home directory, written as "~" so that it takes
    // the same route as a typed path.
    ObjRef dirPtr(objc == 2 ? objv[1] : Qor_NewStringObj("~", 1));
    // Converting first leaves a precise message if a tilde cannot be expanded; Qor_FSChdir has no
    // interpreter to report it to.
    if (Qor_FSConvertToPathType(interp, dirPtr.get()) != QOR_OK) {
	return QOR_ERROR;
    }
    if (Qor_FSChdir(dirPtr.get()) != 0) {
	Qor_SetErrno(errno);
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"couldn't change working directory to \"%s\": %s",
		Qor_GetString(dirPtr.get()), Qor_PosixError(interp)));
	return QOR_ERROR;
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
Qor_PwdObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    Qor_Obj *cwd = Qor_FSGetCwd(interp);
    if (cwd == nullptr) {
	return QOR_ERROR;
    }
    // The result must take its own reference before the one from Qor_FSGetCwd is dropped on the
    // next line.
    Qor_SetObjResult(interp, cwd);
    Qor_DecrRefCount(cwd);
    return QOR_OK;
}

namespace {

/* Parses ?-encoding name? fileName; null encoding when absent. */
int
SourceArgs(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	const char **encodingPtr)
{
    *encodingPtr = nullptr;
    // Three words are refused: "-encoding" needs both its value and a file name.
    if (objc != 2 && objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "?-encoding name? fileName");
	return QOR_ERROR;
    }
    // The encoding name stored below is borrowed from objv[2] and is good only while the argument
    // words are.
    if (objc == 4) {
	static const char *const options[] = {"-encoding", nullptr};
	int index;
	if (Qor_GetIndexFromObj(interp, objv[1], options, "option", QOR_EXACT,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	*encodingPtr = Qor_GetString(objv[2]);
    }
    return QOR_OK;
}

}  // namespace

int
Qor_SourceObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // Runs the non-recursive version to completion for callers that need a finished result.
    return Qor_NRCallObjProc(interp, QorNRSourceObjCmd, clientData, objc, objv);
}

int
QorNRSourceObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    const char *encodingName;
    if (SourceArgs(interp, objc, objv, &encodingName) != QOR_OK) {
	return QOR_ERROR;
    }
    // The file name is the last word in both forms: objv[1] of two words or objv[3] of four.
    return QorNREvalFile(interp, objv[objc - 1], encodingName);
}

/* ---------------------------------------------------------------------
 * Loading through the file-system layer: native files go straight to
 * the host loader; other file systems are not able to load here.
 */

extern "C" int
Qor_FSLoadFile(Qor_Interp *interp, Qor_Obj *pathPtr, const char *sym1,
	const char *sym2, void **proc1Ptr, void **proc2Ptr,
	Qor_LoadHandle *handlePtr, Qor_FSUnloadFileProc **unloadProcPtr)
{
    (void) sym1; (void) sym2; (void) proc1Ptr; (void) proc2Ptr;
    (void) handlePtr; (void) unloadProcPtr;
    const Qor_Filesystem *fsPtr = Qor_FSGetFileSystemForPath(pathPtr);
    if (fsPtr == nullptr) {
	Qor_SetErrno(ENOENT);
	return QOR_ERROR;
    }
    if (fsPtr->loadFileProc == nullptr) {
	return QorErrorf(interp, "QOR OPERATION LOAD",
		"couldn't load from current filesystem");
    }
    // The symbol names are not looked up and the two procedure pointers stay unset; only the
    // handle and the unload procedure are passed on to the loader.
    return fsPtr->loadFileProc(interp, pathPtr, handlePtr, unloadProcPtr);
}

extern "C" int
Qor_LoadFile(Qor_Interp *interp, Qor_Obj *pathPtr, const char *const symv[],
	int flags, void *procPtrs, Qor_LoadHandle *handlePtr)
{
    (void) symv; (void) flags; (void) procPtrs;
    // Receives the unload procedure because the call needs somewhere to store it; the value is not
    // kept.
    Qor_FSUnloadFileProc *unloadProc = nullptr;
    return Qor_FSLoadFile(interp, pathPtr, nullptr, nullptr, nullptr, nullptr,
	    handlePtr, &unloadProc);
}

extern "C" int
Qor_FSUnloadFile(Qor_Interp *interp, Qor_LoadHandle)
{
    return QorErrorf(interp, "QOR OPERATION UNLOAD",
	    "cannot unload: filesystem does not support unloading");
}

/* ---------------------------------------------------------------------
 * Process life cycle.
 */

void
QorFinalizeFilesystem(void)
{
    Qor_MutexLock(&filesystemMutex);
    // The native record is static and must not be freed, so the loop stops there and leaves it as
    // the whole list.
    while (fsListHead != &nativeRecord) {
	FsRecord *r = fsListHead;
	fsListHead = r->nextPtr;
	Qor_Free(r);
    }
    // It may still point at a record that was just freed.
    nativeRecord.prevPtr = nullptr;
    // Advanced, not reset, so snapshots that still name the removed file systems do not match
    // again.
    fsEpoch++;
    Qor_MutexUnlock(&filesystemMutex);
    Qor_MutexLock(&cwdMutex);
    delete cwdShared;
    cwdShared = nullptr;
    cwdEpoch++;
    Qor_MutexUnlock(&cwdMutex);
}

// The layer can be used again afterwards: the native record is still listed and cwdShared is
// created anew on demand.
void
QorResetFilesystem(void)
{
    QorFinalizeFilesystem();
}

// Copies file contents through channels, for pairs of paths that Qor_FSCopyFile refuses with
// EXDEV. Both sides are opened in binary mode, so no encoding or line-end translation changes the
// bytes.
int
QorCrossFilesystemCopy(Qor_Interp *interp, Qor_Obj *source, Qor_Obj *target)
{
    Qor_Channel out = Qor_FSOpenFileChannel(interp, target, "wb", 0666);
    if (out == nullptr) {
	return QOR_ERROR;
    }
    Qor_Channel in = Qor_FSOpenFileChannel(interp, source, "rb", 0666);
    if (in == nullptr) {
	Qor_Close(interp, out);
	return QOR_ERROR;
    }
    int result = QorCopyChannel(interp, in, out, -1, nullptr);
    // Both channels are closed even after a failed copy. A close can fail too, for example when
    // buffered output cannot be written, so a copy that went well is still reported as an error in
    // that case.
    int r1 = Qor_Close(interp, in);
    int r2 = Qor_Close(interp, out);
    if (result == QOR_OK && (r1 != QOR_OK || r2 != QOR_OK)) {
	result = QOR_ERROR;
    }
    return result;
}
