// Fuzz target for the format engine: the first line of the input is the
// format, the other lines its arguments. Whatever the input, formatting
// ends in a result or a clean error. Simple integer and floating specifiers
// are also checked against the host printf.
#include "qorInt.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> SplitLines(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; i++) {
	if (data[i] == '\n') {
	    parts.emplace_back();
	} else {
	    parts.back() += (char) data[i];
	}
    }
    return parts;
}

// Longest run of decimal digits: widths, precisions and positions.
size_t LongestDigitRun(const std::string &s) {
    size_t best = 0, run = 0;
    for (char c : s) {
	run = (c >= '0' && c <= '9') ? run + 1 : 0;
	best = run > best ? run : best;
    }
    return best;
}

// One specifier the host formats the same way: flags without "#", small
// width and precision, no size, a 32-bit integer or a finite double.
bool HostComparable(const std::string &fmt, const std::string &arg,
	Qor_Interp *interp, std::string *expect) {
    if (fmt.size() < 2 || fmt[0] != '%' || fmt.find('%', 1) != std::string::npos) {
	return false;
    }
    size_t i = 1;
    while (i < fmt.size() && std::strchr("-+ 0", fmt[i])) {
	i++;
    }
    size_t digits = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && digits < 3) {
	i++, digits++;
    }
    bool gotPrecision = false;
    int precision = 0;
    if (i < fmt.size() && fmt[i] == '.') {
	gotPrecision = true;
	i++;
	digits = 0;
	while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && digits < 3) {
	    precision = precision * 10 + (fmt[i] - '0');
	    i++, digits++;
	}
    }
    if (i + 1 != fmt.size()) {
	return false;
    }
    char conv = fmt[i];
    char buf[2048];
    Qor_Obj *argPtr = Qor_NewStringObj(arg.data(), (int) arg.size());
    Qor_IncrRefCount(argPtr);
    bool ok = false;
    if (std::strchr("diuoxX", conv)) {
	int v;
	// A zero precision prints no digit for 0 in the host; not here.
	if (Qor_GetIntFromObj(nullptr, argPtr, &v) == QOR_OK
		&& argPtr->typePtr == &qorIntType
		&& !(gotPrecision && precision == 0 && v == 0)) {
	    std::snprintf(buf, sizeof buf, fmt.c_str(), v);
	    ok = true;
	}
    } else if (std::strchr("eEfgG", conv)) {
	double d;
	if (Qor_GetDoubleFromObj(nullptr, argPtr, &d) == QOR_OK) {
	    std::snprintf(buf, sizeof buf, fmt.c_str(), d);
	    ok = true;
	}
    }
    Qor_DecrRefCount(argPtr);
    (void) interp;
    if (ok) {
	*expect = buf;
    }
    return ok;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024) {
	return 0;
    }
    static Qor_Interp *interp = Qor_CreateInterp();
    std::vector<std::string> parts = SplitLines(data, size);
    const std::string &format = parts[0];
    if (std::memchr(format.data(), '\0', format.size()) != nullptr) {
	return 0;	// a format is a C string
    }
    // Keep every width small so a run stays within memory: digits in the
    // format, and in the arguments when "*" may read them.
    bool star = format.find('*') != std::string::npos;
    if (LongestDigitRun(format) > 4) {
	return 0;
    }
    for (size_t i = 1; i < parts.size() && i <= 16; i++) {
	if (star && LongestDigitRun(parts[i]) > 4) {
	    return 0;
	}
	// Any integer notation may reach "*" (hex too): keep it small.
	Qor_WideInt w;
	Qor_Obj *probe = Qor_NewStringObj(parts[i].data(), (int) parts[i].size());
	Qor_IncrRefCount(probe);
	bool big = star && Qor_GetWideIntFromObj(nullptr, probe, &w) == QOR_OK
		&& (w > 10000 || w < -10000);
	Qor_DecrRefCount(probe);
	if (big) {
	    return 0;
	}
    }
    std::vector<Qor_Obj *> args;
    for (size_t i = 1; i < parts.size() && args.size() < 16; i++) {
	Qor_Obj *o = Qor_NewStringObj(parts[i].data(), (int) parts[i].size());
	Qor_IncrRefCount(o);
	args.push_back(o);
    }
    Qor_Obj *target = Qor_NewStringObj("prefix", -1);
    Qor_IncrRefCount(target);
    int code = Qor_AppendFormatToObj(interp, target, format.c_str(),
	    (int) args.size(), args.data());
    int length;
    const char *text = Qor_GetStringFromObj(target, &length);
    if (code != QOR_OK && std::strcmp(text, "prefix") != 0) {
	Qor_Panic("a failed format changed its target");
    }
    if (code == QOR_OK && std::strncmp(text, "prefix", 6) != 0) {
	Qor_Panic("format lost the target's text");
    }
    std::string expect;
    if (code == QOR_OK && args.size() == 1
	    && HostComparable(format, parts[1], interp, &expect)
	    && expect != std::string(text + 6, (size_t) length - 6)) {
	Qor_Panic("format \"%s\" of \"%s\" gave \"%s\", host \"%s\"",
		format.c_str(), parts[1].c_str(), text + 6, expect.c_str());
    }
    Qor_DecrRefCount(target);
    for (Qor_Obj *o : args) {
	Qor_DecrRefCount(o);
    }
    Qor_ResetResult(interp);
    return 0;
}
