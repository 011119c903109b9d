// The panic service: the installed procedure sees the formatted message.
#include "qor.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// Prints to standard error because that is the stream EXPECT_DEATH matches its pattern against.
static void RecordingPanic(const char *format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    std::fputs(buf, stderr);
    std::fflush(stderr);
}

TEST(Panic, InstalledProcSeesMessageThenAborts)
{
    // The death test runs this block in a child process, so the installed procedure does not carry
    // over to other tests.
    EXPECT_DEATH({
	Qor_SetPanicProc(RecordingPanic);
	Qor_Panic("%s called with shared object", "Qor_SetIntObj");
    }, "Qor_SetIntObj called with shared object");
}

TEST(Panic, DefaultWritesToStandardError)
{
    EXPECT_DEATH(Qor_Panic("unable to alloc %u bytes", 12u),
		 "unable to alloc 12 bytes");
}
