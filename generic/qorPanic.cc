/*
 * qorPanic.cc --
 *
 *	Reporting of internal invariant violations: the installed panic
 *	procedure, or standard error followed by abort().
 */

#include "qorBase.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<Qor_PanicProc *> panicProc{nullptr};
}

extern "C" {

QOR_API void
Qor_SetPanicProc(Qor_PanicProc *proc)
{
    panicProc.store(proc);
}

QOR_API void
Qor_PanicVA(const char *format, va_list args)
{
    Qor_PanicProc *proc = panicProc.load();
    if (proc != nullptr) {
	/* The procedure takes variable arguments; format once here. */
	char buf[1024];
	std::vsnprintf(buf, sizeof(buf), format, args);
	proc("%s", buf);
    } else {
	std::vfprintf(stderr, format, args);
	std::fputc('\n', stderr);
	std::fflush(stderr);
    }
    std::abort();
}

QOR_API void
Qor_Panic(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Qor_PanicVA(format, args);
}

}
