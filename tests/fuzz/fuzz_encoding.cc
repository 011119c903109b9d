// Conversions on arbitrary input: the first byte picks an encoding, a
// direction and flags; the rest is converted one-shot and again in pieces
// through a small buffer, and both must give the same bytes.
#include "qorInt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char *const names[] = {"utf-8", "iso8859-1", "unicode", "identity",
	"shiftjis", "euc-jp", "big5", "cp1252", "jis0208", "iso2022-jp",
	"iso2022-kr", "euc-kr", "koi8-r", "cp936", "gb2312", "macRoman"};
constexpr int NUM_NAMES = sizeof(names) / sizeof(names[0]);

int Convert(Qor_Encoding e, bool toUtf, const char *src, int srcLen, int flags,
	int *state, char *dst, int dstLen, int *read, int *wrote)
{
    int chars;
    return toUtf
	? Qor_ExternalToUtf(nullptr, e, src, srcLen, flags, state, dst, dstLen,
		read, wrote, &chars)
	: Qor_UtfToExternal(nullptr, e, src, srcLen, flags, state, dst, dstLen,
		read, wrote, &chars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
	return 0;
    }
    static Qor_Encoding encodings[NUM_NAMES];
    static bool loaded = [] {
	for (int i = 0; i < NUM_NAMES; i++) {
	    encodings[i] = Qor_GetEncoding(nullptr, names[i]);
	}
	return true;
    }();
    (void) loaded;
    Qor_Encoding e = encodings[data[0] % NUM_NAMES];
    if (e == nullptr) {
	return 0;
    }
    bool toUtf = (data[0] & 0x80) != 0;
    int stop = (data[1] & 1) ? CONV_STOP_ON_ERROR : 0;
    int cap = 5 + data[1] % 13;
    const char *src = reinterpret_cast<const char *>(data + 2);
    int srcLen = (int) (size - 2 > 65536 ? 65536 : size - 2);

    // One shot into a buffer that grows until the output fits: escape
    // encodings can need far more than a few bytes per input byte.
    std::string whole((size_t) srcLen * 4 + 64, '\0');
    int state, read, wrote, code;
    for (;;) {
	state = 0;
	code = Convert(e, toUtf, src, srcLen, CONV_START | CONV_END | stop, &state,
		whole.data(), (int) whole.size(), &read, &wrote);
	if (code != CONV_NOSPACE) {
	    break;
	}
	whole.assign(whole.size() * 2, '\0');
    }
    whole.resize((size_t) wrote);

    // The same through a small buffer, input arriving in two pieces.
    int cut = srcLen ? (data[1] * 7) % (srcLen + 1) : 0;
    std::string pieces, pending;
    std::string buf((size_t) cap, '\0');
    int pieceCode = CONV_OK;
    bool first = true;
    state = 0;
    for (int part = 0; part < 2; part++) {
	pending.append(src + (part ? cut : 0), (size_t) (part ? srcLen - cut : cut));
	bool last = part == 1;
	for (;;) {
	    int flags = (first ? CONV_START : 0) | (last ? CONV_END : 0) | stop;
	    pieceCode = Convert(e, toUtf, pending.data(), (int) pending.size(), flags,
		    &state, buf.data(), cap, &read, &wrote);
	    first = false;
	    pieces.append(buf.data(), (size_t) wrote);
	    pending.erase(0, (size_t) read);
	    if (pieceCode != CONV_NOSPACE) {
		break;
	    }
	}
	if (pieceCode != CONV_OK && pieceCode != CONV_MULTIBYTE) {
	    break;
	}
    }
    // A stopping error ends both at the same place.
    if ((code == CONV_OK) != (pieceCode == CONV_OK) || (code == CONV_OK && whole != pieces)) {
	std::abort();
    }
    return 0;
}
