// Compiles arbitrary patterns and matches them against arbitrary text with
// every option: no crash, no hang past the match limits, and a pattern that
// converts to a glob pattern matches exactly the texts the glob matches.
#include "qor.h"
#include "qorRegexp.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// NUL is refused as well, because the glob comparison passes C strings, which would end there. An
// empty string passes.
bool Ascii(const std::string &s)
{
    for (unsigned char c : s) {
	if (c == 0 || c >= 0x80) {
	    return false;
	}
    }
    return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2048) {
	return 0;
    }
    static Qor_Interp *interp = Qor_CreateInterp();
    int flags = QOR_REG_ADVANCED;
    // The low four bits of the first byte are options, the high four the match offset used below.
    // 0x35 gives NOCASE and NLSTOP with offset 3.
    if (data[0] & 1) flags |= QOR_REG_NOCASE;
    if (data[0] & 2) flags |= QOR_REG_EXPANDED;
    if (data[0] & 4) flags |= QOR_REG_NLSTOP;
    if (data[0] & 8) flags |= QOR_REG_NLANCH;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t restLen = size - 1;
    const char *cut = static_cast<const char *>(std::memchr(rest, '\n', restLen));
    // Without a newline the rest is halved: 7 bytes give a pattern of 3 and a text of 4. A newline
    // belongs to neither part.
    size_t patLen = cut ? (size_t) (cut - rest) : restLen / 2;
    std::string pattern(rest, patLen);
    std::string text(rest + patLen + (cut ? 1 : 0), restLen - patLen - (cut ? 1 : 0));

    Qor_Obj *pat = Qor_NewStringObj(pattern.data(), (int) pattern.size());
    Qor_Obj *txt = Qor_NewStringObj(text.data(), (int) text.size());
    Qor_IncrRefCount(pat);
    Qor_IncrRefCount(txt);
    Qor_RegExp re = Qor_GetRegExpFromObj(interp, pat, flags);
    if (re != nullptr) {
	int r = Qor_RegExpExecObj(interp, re, txt, (int) (data[0] >> 4), -1, 0);
	if (r == 1) {
	    Qor_RegExpInfo info;
	    Qor_RegExpGetInfo(re, &info);
	    int chars = Qor_GetCharLength(txt);
	    // Entry 0 is the whole match, so there are nsubs + 1 ranges.
	    for (int i = 0; i <= info.nsubs; i++) {
		// A group that took no part has -1 at both ends. Other ranges count characters, not bytes,
		// hence the limit from Qor_GetCharLength.
		const Qor_RegExpIndices &m = info.matches[i];
		if ((m.start == -1) != (m.end == -1) || m.start > m.end
			|| m.end > chars) {
		    __builtin_trap();
		}
	    }
	}
	std::string glob;
	int exact;
	// Options would change what the pattern matches without changing the glob, so only the plain
	// flags are compared.
	if (flags == QOR_REG_ADVANCED && Ascii(pattern) && Ascii(text)
		&& QorReToGlob(nullptr, pattern.data(), (int) pattern.size(), &glob,
		&exact) == QOR_OK) {
	    // Matches again from offset 0, since the glob judges the whole text. A negative result is
	    // a failed match run and is not compared.
	    int whole = Qor_RegExpExecObj(interp, re, txt, 0, -1, 0);
	    if (whole >= 0 && (whole == 1) != (Qor_StringMatch(text.c_str(), glob.c_str()) != 0)) {
		__builtin_trap();
	    }
	}
    }
    // The commands, with their loops over every match.
    Qor_Obj *words[5] = {Qor_NewStringObj("regsub", -1), Qor_NewStringObj("-all", -1),
	    pat, txt, Qor_NewStringObj("<&\\1>", -1)};
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    Qor_EvalObjv(interp, 5, words, 0);
    // This frees the three new words, while pat and txt survive through the references taken
    // earlier.
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
    Qor_ResetResult(interp);
    Qor_DecrRefCount(pat);
    Qor_DecrRefCount(txt);
    return 0;
}
