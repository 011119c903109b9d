// Arbitrary bytes as a path, an access mode and a glob pattern: splitting
// and joining agree, cleaning is idempotent, the mode parser and the
// brace expansion of glob stay within bounds whatever they are given.
#include "qorFileSystem.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
	return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string path = text.substr(0, text.find('\0'));

    // join(split(p)) splits back into the same components.
    std::vector<std::string> parts, again;
    QorFSSplitString(path.data(), (int) path.size(), parts);
    QorFSSplitString(QorFSJoinStrings(parts).c_str(), -1, again);
    if (again != parts) {
	__builtin_trap();
    }
    // Cleaning an absolute path is idempotent and stays absolute.
    std::string clean = QorFSCleanPath("/" + path);
    if (clean.empty() || clean[0] != '/' || QorFSCleanPath(clean) != clean) {
	__builtin_trap();
    }

    static Qor_Interp *interp = Qor_CreateInterp();
    int seek, binary;
    (void) QorGetOpenModeEx(interp, path.c_str(), &seek, &binary);

    // A pattern under a directory that does not exist: only the pattern
    // machinery (braces, components) runs. The leading component keeps
    // every brace alternative relative, so no input walks the real
    // file system from "/" or a home directory.
    Qor_Obj *words[4] = {
	Qor_NewStringObj("glob", -1), Qor_NewStringObj("-nocomplain", -1),
	Qor_NewStringObj("-directory", -1), nullptr
    };
    std::string cmd = "/nonexistent-qor-fuzz";
    Qor_Obj *objv[5] = {words[0], words[1], words[2],
	    Qor_NewStringObj(cmd.c_str(), -1),
	    Qor_NewStringObj(("q/" + path).c_str(), -1)};
    for (Qor_Obj *o : objv) {
	Qor_IncrRefCount(o);
    }
    (void) Qor_EvalObjv(interp, 5, objv, 0);
    for (Qor_Obj *o : objv) {
	Qor_DecrRefCount(o);
    }
    Qor_ResetResult(interp);
    return 0;
}
