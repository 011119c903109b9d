// The .enc loader on arbitrary bytes: the input becomes an encoding file,
// which must load or be refused with an error, and a loaded one must
// convert without faults.
#include "qorInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const char *Dir() {
    static std::string dir = [] {
	char tmpl[] = "/tmp/qor-fuzz-enc-XXXXXX";
	const char *d = mkdtemp(tmpl);
	std::string s = d ? d : "/tmp";
	// Sub-tables named by an escape file come from the shipped files.
	Qor_SetDefaultEncodingDir(s.c_str());
	return s;
    }();
    return dir.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Qor_Interp *interp = Qor_CreateInterp();
    std::string path = std::string(Dir()) + "/fuzzed.enc";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
	return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Qor_Encoding e = Qor_GetEncoding(interp, "fuzzed");
    if (e != nullptr) {
	static const char utf[] = "ab\xC0\x80\xC3\xA9\xE3\x81\x82\xEF\xBF\xBF\x80";
	Qor_DString ds;
	Qor_UtfToExternalDString(e, utf, (int) sizeof(utf) - 1, &ds);
	Qor_DStringFree(&ds);
	Qor_ExternalToUtfDString(e, reinterpret_cast<const char *>(data),
		(int) (size > 4096 ? 4096 : size), &ds);
	Qor_DStringFree(&ds);
	Qor_FreeEncoding(e);
    }
    Qor_ResetResult(interp);
    return 0;
}
