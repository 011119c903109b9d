// Evaluates arbitrary script text in a fresh interpreter that has only a
// few harmless commands (the test helpers under short names): whatever the
// text, evaluation ends with a code, no crash, no leak and no native stack
// overflow.
#include "qorInt.h"
#include "qortestcmds.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Only these: nothing that loops forever, touches files or exits. */
void KeepOnlyHelpers(Qor_Interp *interp)
{
    Namespace *globalNs = AsInterp(interp)->globalNs;
    std::vector<std::string> names;
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&globalNs->commands, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	names.emplace_back(static_cast<const char *>(
		Qor_GetHashKey(&globalNs->commands, hPtr)));
    }
    for (const std::string &name : names) {
	Qor_DeleteCommand(interp, name.c_str());
    }
    QorTestCreateHelpers(interp);
    const char *const renames[][2] = {
	{"t::cat", "cat"}, {"t::words", "words"}, {"t::code", "code"},
	{"t::eval", "eval"}, {"t::nre-eval", "nre"}, {"t::set", "set"},
    };
    for (const auto &r : renames) {
	QorRenameCommand(interp, r[0], r[1]);
    }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
	return 0;	// nested text costs its square to evaluate
    }
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_SetRecursionLimit(interp, 200);
    KeepOnlyHelpers(interp);
    Qor_EvalEx(interp, reinterpret_cast<const char *>(data), (int) size, 0);
    Qor_GetStringResult(interp);
    Qor_DeleteInterp(interp);
    return 0;
}
