/*
 * qorUnixFCmd.cc --
 *
 *	Host parts of the file command on a POSIX system: the directory and
 *	naming of temporary files. The ensemble itself is generic/qorFCmd.cc.
 */

#include "qorFileSystem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Finds a writable temporary directory and creates uniquely named files there or in a directory
// taken from a template. QorpTempFile splits the template into directory, stem and extension, asks
// QorpTempDirectory when no directory is given, and lets mkostemps fill in the unique part.
bool
WritableDirectory(const char *dir)
{
    struct stat st;
    return dir != nullptr && *dir != '\0' && stat(dir, &st) == 0
	    && S_ISDIR(st.st_mode) && access(dir, W_OK) == 0;
}

}  // namespace

std::string
QorpTempDirectory(void)
{
    const char *env = std::getenv("TMPDIR");
    if (WritableDirectory(env)) {
	return env;
    }
    return WritableDirectory("/tmp") ? "/tmp" : ".";
}

int
QorpTempFile(Qor_Interp *interp, const char *templ, std::string &nameOut)
{
    // For /data/app.txt these become /data, app and .txt, so the pattern is /data/appXXXXXX.txt.
    std::string dir, prefix = "qor", ext;
    if (templ != nullptr && *templ != '\0') {
	std::string t;
	if (!QorFSTildeExpand(interp, templ, t)) {
	    return -1;
	}
	std::size_t slash = t.rfind('/');
	std::string base = t;
	if (slash != std::string::npos) {
	    dir = slash == 0 ? "/" : t.substr(0, slash);
	    base = t.substr(slash + 1);
	}
	std::size_t dot = base.rfind('.');
	// dot > 0 keeps a name such as .cache whole, as the prefix and not as an extension.
	if (dot != std::string::npos && dot > 0) {
	    ext = base.substr(dot);
	    base = base.substr(0, dot);
	}
	if (!base.empty()) {
	    prefix = base;
	}
    }
    if (dir.empty()) {
	dir = QorpTempDirectory();
    }
    std::string path = dir + (dir.back() == '/' ? "" : "/") + prefix + "XXXXXX"
	    + ext;
    Qor_DString ds;
    Qor_UtfToExternalDString(nullptr, path.c_str(), -1, &ds);
    // mkostemps overwrites the X characters in place, so it needs a writable copy with the final
    // NUL.
    std::vector<char> buf(Qor_DStringValue(&ds),
	    Qor_DStringValue(&ds) + Qor_DStringLength(&ds) + 1);
    Qor_DStringFree(&ds);
    int fd = mkostemps(buf.data(), (int) ext.size(), O_CLOEXEC);
    if (fd < 0) {
	Qor_SetErrno(errno);
	if (interp != nullptr) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf("can't create temporary file: %s",
		    Qor_PosixError(interp)));
	}
	return -1;
    }
    Qor_ExternalToUtfDString(nullptr, buf.data(), -1, &ds);
    nameOut.assign(Qor_DStringValue(&ds), (std::size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return fd;
}
