/*
 * qorUnixInit.cc --
 *
 *	The host's part of start-up: standard descriptors, signals and locale,
 *	the executable's path, the library path and the platform variables.
 */

#include "qorBase.h"
#include "qorObjInt.h"
#include "qorStartup.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef QOR_LIBRARY_DIR
#   define QOR_LIBRARY_DIR "/usr/local/lib/qor8.6"
#endif
#ifndef QOR_PACKAGE_PATH
#   define QOR_PACKAGE_PATH "/usr/local/lib "
#endif

/*
 * Build-time settings in fields of fixed size, so an installer can write
 * the installed directories into the library file (tools/relocate.py).
 */
__attribute__((used)) char qorDefaultLibraryDir[222] = QOR_LIBRARY_DIR;
__attribute__((used)) char qorPackagePath[216] = QOR_PACKAGE_PATH;

namespace {

std::mutex executableMutex;
std::string executableName;	/* UTF-8; empty when unknown */

bool
IsExecutableFile(const std::string &path)
{
    struct stat st;
    return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &st) == 0
	    && S_ISREG(st.st_mode);
}

std::string
ToUtf(const char *text)
{
    Qor_DString ds;
    Qor_ExternalToUtfDString(nullptr, text, -1, &ds);
    std::string s(Qor_DStringValue(&ds), (std::size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return s;
}

/* The login name of the process's user; empty when it has none. */
std::string
UserName(void)
{
    struct passwd pwd, *result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pwd, buf, sizeof(buf), &result) == 0 && result != nullptr) {
	return ToUtf(pwd.pw_name);
    }
    return std::string();
}

/*
 * The user name needs the password database (the name service's
 * configuration, its files, perhaps a daemon), which a script seldom asks
 * for: qor_platform(user) holds a value whose text is looked up the first
 * time anything needs it. Nothing else tells it from a plain string.
 */
void
UpdateStringOfUserName(Qor_Obj *objPtr)
{
    std::string user = UserName();
    QorInitStringRep(objPtr, user.data(), user.size());
}

const Qor_ObjType userNameType = {
    "user name", nullptr, nullptr, UpdateStringOfUserName, nullptr
};

}  // namespace

void
QorpInitPlatform(void)
{
    /* A closed standard descriptor gets /dev/null, not the next open file. */
    for (int fd = 0; fd <= 2; fd++) {
	if (lseek(fd, 0, SEEK_CUR) == -1 && errno == EBADF) {
	    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
	    if (got >= 0 && got != fd) {
		close(got);
	    }
	}
    }
    signal(SIGPIPE, SIG_IGN);
    setlocale(LC_CTYPE, "");
    setlocale(LC_NUMERIC, "C");
}

void
QorpFindExecutable(const char *argv0)
{
    if (argv0 == nullptr) {
	return;
    }
    std::string candidate;
    if (std::strchr(argv0, '/') != nullptr) {
	candidate = argv0;
    } else {
	const char *path = std::getenv("PATH");
	if (path == nullptr) {
	    path = ":/bin:/usr/bin";
	} else if (*path == '\0') {
	    path = "./";
	}
	bool found = false;
	const char *p = path;
	for (;;) {
	    while (*p == ' ' || *p == '\t') {
		p++;
	    }
	    const char *end = std::strchr(p, ':');
	    std::string dir = end ? std::string(p, (std::size_t) (end - p)) : std::string(p);
	    if (dir.empty()) {
		dir = "./";
	    }
	    std::string c = dir;
	    if (c.back() != '/') {
		c += '/';
	    }
	    c += argv0;
	    if (IsExecutableFile(c)) {
		candidate = c;
		found = true;
		break;
	    }
	    if (end == nullptr) {
		break;
	    }
	    p = end + 1;
	}
	if (!found) {
	    std::lock_guard<std::mutex> lock(executableMutex);
	    executableName.clear();
	    return;
	}
    }
    if (candidate[0] != '/') {
	if (candidate.compare(0, 2, "./") == 0) {
	    candidate.erase(0, 2);
	}
	char cwd[4096];
	if (getcwd(cwd, sizeof(cwd)) != nullptr) {
	    candidate = std::string(cwd) + "/" + candidate;
	}
    }
    std::string utf = ToUtf(candidate.c_str());
    std::lock_guard<std::mutex> lock(executableMutex);
    executableName = utf;
}

void
QorSetNameOfExecutable(const char *utf8Path)
{
    std::lock_guard<std::mutex> lock(executableMutex);
    executableName = utf8Path ? utf8Path : "";
}

extern "C" QOR_API const char *
Qor_GetNameOfExecutable(void)
{
    /* The text stays valid in this thread until the next call. */
    thread_local std::string copy;
    std::lock_guard<std::mutex> lock(executableMutex);
    copy = executableName;
    return copy.empty() ? nullptr : copy.c_str();
}

void
QorpInitLibraryPath(char **valuePtr, int *lengthPtr, Qor_Encoding *encodingPtr)
{
    ObjRef list(Qor_NewListObj(0, nullptr));
    const char *env = std::getenv("QOR_LIBRARY");
    if (env != nullptr && *env != '\0') {
	std::string dir = ToUtf(env);
	Qor_ListObjAppendElement(nullptr, list.get(), Qor_NewStringObj(dir.data(), (int) dir.size()));
	/* The sibling of this version, unless it already is that. */
	std::string trimmed = dir;
	while (trimmed.size() > 1 && trimmed.back() == '/') {
	    trimmed.pop_back();
	}
	std::size_t slash = trimmed.rfind('/');
	std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
	if (strcasecmp(last.c_str(), "qor8.6") != 0) {
	    std::string sibling = (slash == std::string::npos ? std::string()
		    : trimmed.substr(0, slash + 1)) + "qor8.6";
	    Qor_ListObjAppendElement(nullptr, list.get(),
		    Qor_NewStringObj(sibling.data(), (int) sibling.size()));
	}
    }
    if (qorDefaultLibraryDir[0] != '\0') {
	Qor_ListObjAppendElement(nullptr, list.get(), Qor_NewStringObj(qorDefaultLibraryDir, -1));
    }
    int length;
    const char *text = Qor_GetStringFromObj(list.get(), &length);
    *encodingPtr = Qor_GetEncoding(nullptr, nullptr);
    Qor_DString ds;
    Qor_UtfToExternalDString(*encodingPtr, text, length, &ds);
    *lengthPtr = Qor_DStringLength(&ds);
    *valuePtr = static_cast<char *>(Qor_Alloc((unsigned) *lengthPtr + 1));
    std::memcpy(*valuePtr, Qor_DStringValue(&ds), (std::size_t) *lengthPtr + 1);
    Qor_DStringFree(&ds);
}

void
QorpSetVariables(Qor_Interp *interp)
{
    Qor_SetVar2Ex(interp, "qor_pkgPath", nullptr, Qor_NewStringObj(qorPackagePath, -1),
	    QOR_VAR_GLOBAL);
    Qor_SetVar2(interp, "qor_platform", "platform", "unix", QOR_VAR_GLOBAL);
    struct utsname name;
    if (uname(&name) == 0) {
	Qor_SetVar2(interp, "qor_platform", "os", ToUtf(name.sysname).c_str(), QOR_VAR_GLOBAL);
	std::string release = name.release;
	if (release.find('.') == std::string::npos && name.version[0] >= '0'
		&& name.version[0] <= '9') {
	    release = std::string(name.version) + "." + release;
	}
	Qor_SetVar2(interp, "qor_platform", "osVersion", release.c_str(), QOR_VAR_GLOBAL);
	Qor_SetVar2(interp, "qor_platform", "machine", name.machine, QOR_VAR_GLOBAL);
    } else {
	Qor_SetVar2(interp, "qor_platform", "os", "", QOR_VAR_GLOBAL);
	Qor_SetVar2(interp, "qor_platform", "osVersion", "", QOR_VAR_GLOBAL);
	Qor_SetVar2(interp, "qor_platform", "machine", "", QOR_VAR_GLOBAL);
    }
    Qor_Obj *userPtr = Qor_NewObj();
    Qor_InvalidateStringRep(userPtr);
    userPtr->typePtr = &userNameType;
    Qor_SetVar2Ex(interp, "qor_platform", "user", userPtr, QOR_VAR_GLOBAL);
    Qor_SetVar2(interp, "qor_platform", "pathSeparator", ":", QOR_VAR_GLOBAL);
}

int
QorpFindVariable(const char *name, int *lengthPtr)
{
    std::size_t nameLen = std::strlen(name);
    int i = 0;
    for (; environ[i] != nullptr; i++) {
	if (std::strncmp(environ[i], name, nameLen) == 0 && environ[i][nameLen] == '=') {
	    *lengthPtr = (int) nameLen;
	    return i;
	}
    }
    *lengthPtr = i;
    return -1;
}
