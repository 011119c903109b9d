// The regular-expression C interface and the guarantees scripts rely on:
// cancellation of long scans, character indices, the glob conversion.
#include "qorInt.h"
#include "qortestutil.h"
#include "qorRegexp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {


TEST(Regexp, CancelStopsALongScan)
{
    Qor_Interp *interp = Qor_CreateInterp();
    /* Enough text that a full scan takes seconds. */
    std::string text(40 * 1000 * 1000, 'a');
    // The text goes in as a variable value, not as script source, so the evaluated script stays
    // short and the scan takes the time.
    Qor_SetVar2Ex(interp, "t", nullptr, Qor_NewStringObj(text.data(), (int) text.size()), 0);
    std::atomic<bool> done{false};
    auto start = std::chrono::steady_clock::now();
    // The cancel comes from a second thread while this one is busy inside Qor_Eval; the 20 ms
    // delay gives the scan time to begin.
    std::thread canceller([&] {
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	Qor_CancelEval(interp, nullptr, nullptr, 0);
	done = true;
    });
    int code = Qor_Eval(interp, "regsub -all a $t bb");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Join before the interpreter is deleted, since the lambda uses it, and before the std::thread
    // is destroyed, which ends the process if still joinable.
    canceller.join();
    EXPECT_EQ(code, QOR_ERROR);
    EXPECT_EQ(Str(Qor_GetObjResult(interp)), "eval canceled");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    Qor_DeleteInterp(interp);
}

TEST(Regexp, ExecObjReportsCharacterRanges)
{
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_Obj *pat = Qor_NewStringObj("(é+)(x)?", -1);
    Qor_Obj *txt = Qor_NewStringObj("aaéébé", -1);
    // Both values are used across several calls, so the test holds its own references until the
    // end.
    Qor_IncrRefCount(pat);
    Qor_IncrRefCount(txt);
    Qor_RegExp re = Qor_GetRegExpFromObj(interp, pat, QOR_REG_ADVANCED);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(Qor_GetRegExpFromObj(interp, pat, QOR_REG_ADVANCED), re) << "cached on the value";
    // The search starts at character 1, leaving "aéébé". The é run covers characters 1 to 3 there;
    // counted in UTF-8 bytes it would end at 5.
    EXPECT_EQ(Qor_RegExpExecObj(interp, re, txt, 1, -1, 0), 1);
    Qor_RegExpInfo info;
    Qor_RegExpGetInfo(re, &info);
    ASSERT_EQ(info.nsubs, 2);
    /* Relative to the offset, end exclusive; an unset group is -1 -1. */
    EXPECT_EQ(info.matches[0].start, 1);
    EXPECT_EQ(info.matches[0].end, 3);
    EXPECT_EQ(info.matches[2].start, -1);
    EXPECT_EQ(info.matches[2].end, -1);
    EXPECT_EQ(Qor_RegExpMatchObj(interp, txt, pat), 1);
    EXPECT_EQ(Qor_RegExpMatch(interp, "abc", "^a.c$"), 1);
    // A pattern that does not compile gives -1, distinct from the 1 of a match.
    EXPECT_EQ(Qor_RegExpMatch(interp, "abc", "("), -1);
    EXPECT_EQ(Str(Qor_GetObjResult(interp)),
	    "couldn't compile regular expression pattern: missing closing parenthesis");
    Qor_RegExp sre = Qor_RegExpCompile(interp, "b(c)");
    ASSERT_NE(sre, nullptr);
    const char *text = "abcd";
    ASSERT_EQ(Qor_RegExpExec(interp, sre, text, text), 1);
    const char *s, *e;
    // The range comes back as pointers into text, so subtracting text gives offsets: "c" in "abcd"
    // is 2 to 3.
    Qor_RegExpRange(sre, 1, &s, &e);
    EXPECT_EQ(s - text, 2);
    EXPECT_EQ(e - text, 3);
    Qor_DecrRefCount(pat);
    Qor_DecrRefCount(txt);
    Qor_DeleteInterp(interp);
}

TEST(Regexp, GlobConversion)
{
    struct Row { const char *re; const char *glob; int exact; };
    // A missing anchor becomes a star on that side, and exact is 1 only for the rows anchored at
    // both ends. A literal star is escaped in the glob, also when the "***=" prefix makes the
    // whole pattern literal.
    const Row rows[] = {
	{"abc", "*abc*", 0}, {"^abc$", "abc", 1}, {"^a.*c", "a*c*", 0},
	{"a\\.b", "*a.b*", 0}, {"^a\\*b$", "a\\*b", 1}, {"***=a*b", "*a\\*b*", 0},
    };
    for (const Row &r : rows) {
	std::string glob;
	int exact = -1;
	ASSERT_EQ(QorReToGlob(nullptr, r.re, (int) std::strlen(r.re), &glob, &exact), QOR_OK) << r.re;
	EXPECT_EQ(glob, r.glob) << r.re;
	EXPECT_EQ(exact, r.exact) << r.re;
    }
    // These constructs have no glob equivalent here, so the conversion must refuse them and not
    // approximate.
    for (const char *re : {"a+", "(a)", "a|b", "[ab]", "\\d", "a{2}", "a?"}) {
	std::string glob;
	int exact;
	EXPECT_EQ(QorReToGlob(nullptr, re, (int) std::strlen(re), &glob, &exact), QOR_ERROR) << re;
    }
}

}  // namespace
