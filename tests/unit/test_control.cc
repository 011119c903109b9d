// Control-flow commands seen from the inside: switch -regexp through its
// seam (with a stand-in matcher), the NRE stack staying flat across loop
// iterations, and the C substitution interface.

#include "qorControl.h"
#include "qorCompile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

std::string ErrorCode(Qor_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    return iPtr->errorCode ? Str(iPtr->errorCode) : "";
}

// A stand-in for the regexp module: "(a)(x)?c" matches "ac" with the
// second group absent; "fail" is a compile error; "^" matches empty at 0;
// anything else matches when it equals the string. Records the flags.
int lastFlags = -1;
QorRegexpRange fakeRanges[3];

int FakeRegexp(Qor_Interp *interp, Qor_Obj *patternPtr, Qor_Obj *stringPtr,
	int flags, const QorRegexpRange **rangesPtr, int *numRangesPtr) {
    lastFlags = flags;
    std::string pattern = Str(patternPtr), string = Str(stringPtr);
    if (pattern == "fail") {
	return QorErrorf(interp, "REGEXP COMPILE", "couldn't compile"), -1;
    }
    if (pattern == "(a)(x)?c" && string == "ac") {
	fakeRanges[0] = {0, 2};
	fakeRanges[1] = {0, 1};
	fakeRanges[2] = {-1, -1};
	*rangesPtr = fakeRanges;
	*numRangesPtr = 3;
	return 1;
    }
    if (pattern == "^") {
	fakeRanges[0] = {0, 0};
	*rangesPtr = fakeRanges;
	*numRangesPtr = 1;
	return 1;
    }
    if (pattern == string) {
	fakeRanges[0] = {0, (int) string.size()};
	*rangesPtr = fakeRanges;
	*numRangesPtr = 1;
	return 1;
    }
    return 0;
}

// Records the length of the NRE callback stack at each call.
int NreDepthCmd(ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[]) {
    int n = 0;
    for (NRE_callback *cbPtr = QOR_NRE_TOP(AsInterp(interp)); cbPtr;
	    cbPtr = cbPtr->nextPtr) {
	n++;
    }
    static_cast<std::vector<int> *>(cd)->push_back(n);
    return QOR_OK;
}

// Records the native stack position at each call.
int StackAddrCmd(ClientData cd, Qor_Interp *, int, Qor_Obj *const[]) {
    char here;
    static_cast<std::vector<std::uintptr_t> *>(cd)->push_back(
	    reinterpret_cast<std::uintptr_t>(&here));
    return QOR_OK;
}

struct ControlTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    std::vector<int> depths;
    std::vector<std::uintptr_t> addrs;
    QorSwitchRegexpProc *installed = nullptr;	/* the real matcher, if linked */
    void SetUp() override {
	installed = qorSwitchRegexpProc;
	interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "nredepth", NreDepthCmd, &depths, nullptr);
	Qor_CreateObjCommand(interp, "stackaddr", StackAddrCmd, &addrs, nullptr);
    }
    void TearDown() override {
	qorSwitchRegexpProc = installed;
	Qor_DeleteInterp(interp);
    }
    int Eval(const std::string &script) {
	return Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    std::string Var(const char *name) {
	Qor_Obj *valuePtr = Qor_GetVar2Ex(interp, name, nullptr, 0);
	return valuePtr ? Str(valuePtr) : "<unset>";
    }
};

TEST_F(ControlTest, RegexpWithoutModuleFailsClearly) {
    qorSwitchRegexpProc = nullptr;
    EXPECT_EQ(QOR_ERROR, Eval("switch -regexp a {a {}}"));
    EXPECT_EQ("regular expressions are not available in this build", Result());
    EXPECT_EQ("QOR UNBUILT", ErrorCode(interp));
}

TEST_F(ControlTest, RegexpMatchAndIndexVariables) {
    qorSwitchRegexpProc = FakeRegexp;
    ASSERT_EQ(QOR_OK, Eval("switch -regexp -matchvar m -indexvar i -- ac "
	    "{(a)(x)?c {set r hit}}")) << Result();
    EXPECT_EQ("hit", Result());
    EXPECT_EQ("ac a {}", Var("m"));
    EXPECT_EQ("{0 1} {0 0} {-1 -1}", Var("i"));
    EXPECT_EQ(3, lastFlags);

    // An empty match at the start reports -1 -1, as does a missing group.
    ASSERT_EQ(QOR_OK, Eval("switch -regexp -indexvar j -matchvar n -- abc {^ {}}"));
    EXPECT_EQ("{-1 -1}", Var("j"));
    EXPECT_EQ("{}", Var("n"));
}

TEST_F(ControlTest, RegexpNocaseFallThroughAndDefault) {
    qorSwitchRegexpProc = FakeRegexp;
    ASSERT_EQ(QOR_OK, Eval("switch -regexp -nocase -- b {a - b {set r ab}}"));
    EXPECT_EQ("ab", Result());
    EXPECT_EQ(11, lastFlags);
    ASSERT_EQ(QOR_OK, Eval("set m x; set i y; switch -regexp -matchvar m "
	    "-indexvar i -- q {z {} default {set r d}}"));
    EXPECT_EQ("d", Result());
    EXPECT_EQ("", Var("m"));
    EXPECT_EQ("", Var("i"));
}

TEST_F(ControlTest, RegexpErrors) {
    qorSwitchRegexpProc = FakeRegexp;
    EXPECT_EQ(QOR_ERROR, Eval("switch -regexp -- a {fail {}}"));
    EXPECT_EQ("couldn't compile", Result());
    // A failing store of the match variable fails the command.
    EXPECT_EQ(QOR_ERROR, Eval("set m(1) 1; switch -regexp -matchvar m -- a {a {set r no}}"));
    EXPECT_EQ("can't set \"m\": variable is array", Result());
}

// Each iteration must leave the callback stack as it found it.
TEST_F(ControlTest, LoopsKeepTheCallbackStackFlat) {
    const char *scripts[] = {
	"foreach x {1 2 3 4 5 6 7 8} {nredepth}",
	"lmap x {1 2 3 4 5 6 7 8} {nredepth}",
	"foreach x {1 2 3 4 5 6 7 8} {switch a {a {nredepth}}}",
	"foreach x {1 2 3 4 5 6 7 8} {eval {nredepth}; continue}",
	"foreach x {1 2 3 4 5 6 7 8} {subst {[nredepth]}}",
    };
    for (const char *script : scripts) {
	depths.clear();
	ASSERT_EQ(QOR_OK, Eval(script)) << script << ": " << Result();
	ASSERT_EQ(8u, depths.size()) << script;
	for (int d : depths) {
	    EXPECT_EQ(depths[0], d) << script;
	}
    }
}

// A loop inside a loop inside a procedure runs its bodies from the callback
// driver: the innermost body sees the native stack where the procedure
// body itself runs.
TEST_F(ControlTest, NestedLoopsKeepTheNativeStackFlat) {
    ASSERT_EQ(QOR_OK, Eval("proc f {} {stackaddr; foreach a {1} {lmap b {2} "
	    "{while 1 {for {} 1 {} {if 1 {switch x x {eval {stackaddr}}}; "
	    "break}; break}}}}; f")) << Result();
    ASSERT_EQ(2u, addrs.size());
    std::uintptr_t outer = addrs[0], inner = addrs[1];
    std::uintptr_t grown = outer > inner ? outer - inner : inner - outer;
    EXPECT_LT(grown, 1024u) << "native stack grew by " << grown << " bytes";
}

// Resident memory in kB, from /proc.
long ResidentKb() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
	return -1;
    }
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
	resident = -1;
    }
    std::fclose(f);
    return resident * 4;
}

#if defined(__SANITIZE_ADDRESS__)
/* The same loops at sanitizer speed; the quarantine makes memory moot. */
constexpr long kLongLoop = 200000;
constexpr bool kMeasureMemory = false;
#else
constexpr long kLongLoop = 10000000;
constexpr bool kMeasureMemory = true;
#endif

// Every loop state and callback record is recycled: a long loop needs no
// more memory than a short one.
TEST_F(ControlTest, LongLoopsRunInConstantMemory) {
    struct { const char *script; long count; } loops[] = {
	{"for {set i 0} {$i < $n} {incr i} {}", kLongLoop},
	{"set i 0; while {$i < $n} {incr i; continue}", kLongLoop / 10},
    };
    for (auto &loop : loops) {
	long count = loop.count;
	Qor_SetVar2Ex(interp, "n", nullptr, Qor_NewWideIntObj(count / 10), 0);
	ASSERT_EQ(QOR_OK, Eval(loop.script)) << loop.script << ": " << Result();
	long before = ResidentKb();
	Qor_SetVar2Ex(interp, "n", nullptr, Qor_NewWideIntObj(count), 0);
	ASSERT_EQ(QOR_OK, Eval(loop.script)) << loop.script << ": " << Result();
	long after = ResidentKb();
	EXPECT_EQ(std::to_string(count), Var("i"));
	if (kMeasureMemory) {
	    EXPECT_LT(after - before, 2048) << loop.script;
	}
    }
}

// Loops whose bodies reach no command boundary still see a cancellation
// from another thread.
TEST_F(ControlTest, EmptyLoopsCanBeCanceled) {
    const char *loops[] = {
	"while 1 {}",
	"for {} 1 {} {}",
	"foreach x $l {}",
	"time {} 2000000000",
    };
    Qor_Obj *listPtr = Qor_NewObj();
    for (int k = 0; k < 20000000 / 8; k++) {
	Qor_ListObjAppendElement(nullptr, listPtr, Qor_NewIntObj(k));
    }
    Qor_SetVar2Ex(interp, "l", nullptr, listPtr, 0);
    for (const char *loop : loops) {
	std::thread canceler([this] {
	    std::this_thread::sleep_for(std::chrono::milliseconds(50));
	    Qor_CancelEval(interp, nullptr, nullptr, 0);
	});
	EXPECT_EQ(QOR_ERROR, Eval(loop)) << loop;
	EXPECT_EQ("eval canceled", Result()) << loop;
	canceler.join();
    }
}

TEST_F(ControlTest, SubstObjInterface) {
    Qor_SetVar2(interp, "x", nullptr, "X", 0);
    Qor_Obj *templatePtr = Qor_NewStringObj("a$x[set y 1]\\t", -1);
    Qor_IncrRefCount(templatePtr);
    Qor_Obj *resultPtr = Qor_SubstObj(interp, templatePtr, QOR_SUBST_ALL);
    ASSERT_NE(nullptr, resultPtr);
    EXPECT_EQ("aX1\t", Str(resultPtr));
    resultPtr = Qor_SubstObj(interp, templatePtr, QOR_SUBST_VARIABLES);
    ASSERT_NE(nullptr, resultPtr);
    EXPECT_EQ("aX[set y 1]\\t", Str(resultPtr));
    Qor_DecrRefCount(templatePtr);

    templatePtr = Qor_NewStringObj("[error boom]", -1);
    Qor_IncrRefCount(templatePtr);
    EXPECT_EQ(nullptr, Qor_SubstObj(interp, templatePtr, QOR_SUBST_ALL));
    EXPECT_EQ("boom", Result());
    Qor_DecrRefCount(templatePtr);
}

// Regression: in the token walker (interpreters without compilation) each
// index ending in continue nested one native call deeper.
TEST_F(ControlTest, WalkerTakesManyIndexCodesFlat) {
    AsInterp(interp)->flags |= INTERP_NO_COMPILE;
    std::string t;
    for (int i = 0; i < 300000; i++) {
	t += "$x([continue])";
    }
    Qor_SetVar2(interp, "x", "1", "q", 0);
    Qor_Obj *templatePtr = Qor_NewStringObj(t.data(), (int) t.size());
    Qor_IncrRefCount(templatePtr);
    Qor_Obj *resultPtr = Qor_SubstObj(interp, templatePtr, QOR_SUBST_ALL);
    ASSERT_NE(nullptr, resultPtr) << Result();
    EXPECT_EQ("", Str(resultPtr));
    Qor_DecrRefCount(templatePtr);
}

TEST_F(ControlTest, SubstOptions) {
    Qor_Obj *opts[2] = {Qor_NewStringObj("-nocommands", -1),
	    Qor_NewStringObj("-novar", -1)};
    for (Qor_Obj *o : opts) {
	Qor_IncrRefCount(o);
    }
    int flags = 0;
    ASSERT_EQ(QOR_OK, QorSubstOptions(interp, 2, opts, &flags));
    EXPECT_EQ(QOR_SUBST_BACKSLASHES, flags);
    ASSERT_EQ(QOR_OK, QorSubstOptions(interp, 0, opts, &flags));
    EXPECT_EQ(QOR_SUBST_ALL, flags);
    for (Qor_Obj *o : opts) {
	Qor_DecrRefCount(o);
    }
}

}  // namespace
