// Fuzz target for binary format and binary scan: the first line of the
// input is a format string, the rest the data. The data is scanned with the
// format; then the format packs the scanned values (or the data itself)
// back. Scans must never read outside the data, and counts stay small so a
// run stays within memory.
#include "qorInt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Run(Qor_Interp *interp, std::vector<Qor_Obj *> words) {
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    int code = Qor_EvalObjv(interp, (int) words.size(), words.data(), 0);
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
    Qor_GetStringResult(interp);
    return code;
}

Qor_Obj *S(const std::string &s) {
    return Qor_NewStringObj(s.data(), (int) s.size());
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048) {
	return 0;
    }
    static Qor_Interp *interp = Qor_CreateInterp();
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(std::memchr(bytes, '\n', size));
    size_t split = nl ? (size_t) (nl - bytes) : size;
    std::string format(bytes, split);
    size_t run = 0;
    for (char c : format) {
	run = (c >= '0' && c <= '9') ? run + 1 : 0;
	if (run > 5) {
	    return 0;	// counts up to 99999 only
	}
    }
    // The data as an exact-size byte array, so reads past it are caught.
    const unsigned char *payload = nl ? data + split + 1 : data;
    int payloadLen = nl ? (int) (size - split - 1) : (int) size;
    std::vector<unsigned char> exact(payload, payload + payloadLen);
    Qor_Obj *value = Qor_NewByteArrayObj(exact.data(), payloadLen);
    Qor_Obj *formatObj = S(format);
    Qor_IncrRefCount(value);
    Qor_IncrRefCount(formatObj);

    std::vector<Qor_Obj *> words = {S("binary"), S("scan"), value, formatObj};
    for (int i = 0; i < 12; i++) {
	words.push_back(S("v" + std::to_string(i)));
    }
    int code = Run(interp, words);
    int count = 0;
    if (code == QOR_OK && (Qor_GetIntFromObj(nullptr, Qor_GetObjResult(interp),
	    &count) != QOR_OK || count < 0 || count > 12)) {
	Qor_Panic("binary scan gave %s", Qor_GetStringResult(interp));
    }

    // Pack again: the scanned values where there are some, else the data.
    std::vector<Qor_Obj *> fwords = {S("binary"), S("format"), formatObj};
    for (int i = 0; i < 12; i++) {
	Qor_Obj *v = i < count ? Qor_GetVar2Ex(interp,
		("v" + std::to_string(i)).c_str(), nullptr, 0) : nullptr;
	fwords.push_back(v ? v : value);
    }
    Run(interp, fwords);

    Qor_DecrRefCount(value);
    Qor_DecrRefCount(formatObj);
    Qor_ResetResult(interp);
    return 0;
}
