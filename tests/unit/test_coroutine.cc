// Coroutines seen from C: teardown of suspended coroutines with the
// interpreter, resumption through nested evaluations, the level count and
// the execution environment after switches.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

class CoroutineTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override {
	if (interp != nullptr) {
	    Qor_DeleteInterp(interp);
	}
    }

    std::string Eval(const std::string &script) {
	int code = Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
	std::string res = Str(Qor_GetObjResult(interp));
	if (code == QOR_OK) {
	    return "ok: " + res;
	}
	Interp *iPtr = AsInterp(interp);
	return "error: " + res + " ("
		+ (iPtr->errorCode ? Str(iPtr->errorCode) : "") + ")";
    }

    Qor_Interp *interp = nullptr;
};

// Evaluates its argument through a nested (recursive) evaluation.
int NestedEvalCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    if (objc != 2) {
	return QOR_ERROR;
    }
    return Qor_EvalObjEx(interp, objv[1], 0);
}

TEST_F(CoroutineTest, InterpDeletionFreesSuspendedCoroutines) {
    // Suspended in procs, in namespaces, nested in each other, mid-catch.
    EXPECT_EQ(Eval("proc body {i} {catch {yield $i}; yield x}\n"
	    "for {set i 0} {$i < 50} {incr i} {coroutine gen$i body $i}\n"
	    "namespace eval a {proc p {} {set l [list 1 2]; yield [lindex $l 0]}}\n"
	    "coroutine ::a::c ::a::p\n"
	    "proc outer {} {coroutine inner body 1; yield [inner]}\n"
	    "coroutine out outer\n"
	    "coroutine elsewhere ::a::p\n"
	    "namespace delete a\n"
	    "llength [info commands gen*]"), "ok: 50");
    EXPECT_EQ(Eval("info commands elsewhere"), "ok: elsewhere");
    Qor_DeleteInterp(interp);
    interp = nullptr;	// the sanitizers check that nothing is left
}

TEST_F(CoroutineTest, LevelsAndEnvironmentRestored) {
    Interp *iPtr = AsInterp(interp);
    ExecEnv *mainEE = iPtr->execEnv;
    EXPECT_EQ(Eval("proc g {} {yield 1; yield 2}; coroutine c g"), "ok: 1");
    EXPECT_EQ(iPtr->numLevels, 0);
    EXPECT_EQ(iPtr->execEnv, mainEE);
    EXPECT_EQ(iPtr->varFrame, iPtr->rootFrame);
    EXPECT_EQ(Eval("proc r {} {c}; r"), "ok: 2");
    EXPECT_EQ(iPtr->numLevels, 0);
    EXPECT_EQ(Eval("rename c {}; info commands c"), "ok: ");
    EXPECT_EQ(iPtr->numLevels, 0);
    EXPECT_EQ(iPtr->execEnv, mainEE);
    EXPECT_EQ(iPtr->cmdFramePtr, nullptr);
}

TEST_F(CoroutineTest, ResumeFromNestedEvaluation) {
    Qor_CreateObjCommand(interp, "nested", NestedEvalCmd, nullptr, nullptr);
    EXPECT_EQ(Eval("proc g {} {set i 0; while 1 {yield [incr i]}}; coroutine c g;"
	    " nested c; nested {nested c}"), "ok: 3");
    // The yield itself inside a nested evaluation cannot suspend.
    EXPECT_EQ(Eval("coroutine d apply {{} {nested {yield 1}}}"),
	    "error: cannot yield: C stack busy (QOR COROUTINE CANT_YIELD)");
    EXPECT_EQ(Eval("info commands d"), "ok: ");
    EXPECT_EQ(AsInterp(interp)->numLevels, 0);
}

TEST_F(CoroutineTest, ManyResumptionsKeepTheStackFlat) {
    Interp *iPtr = AsInterp(interp);
    EXPECT_EQ(Eval("proc g {} {set i 0; while 1 {yield [incr i]}}; coroutine c g;"
	    " for {set n 0} {$n < 200000} {incr n} {c}; c"), "ok: 200002");
    EXPECT_EQ(iPtr->numLevels, 0);
    EXPECT_EQ(QOR_NRE_TOP(iPtr), nullptr);
}

// Where evaluation stands: the native frame of a command invoked from
// bytecode, the words in use on the current interpreter stack chunk, and
// that chunk. Equal reports at two depths of a loop mean neither stack grew.
int StackUseCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const *) {
    Interp *iPtr = AsInterp(interp);
    ExecStack *esPtr = iPtr->execEnv->execStackPtr;
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%p %ld %p", __builtin_frame_address(0),
	    (long) (esPtr->tosPtr - &esPtr->stackWords[0]),
	    static_cast<void *>(esPtr));
    Qor_SetObjResult(interp, Qor_NewStringObj(buf, -1));
    return QOR_OK;
}

TEST_F(CoroutineTest, LongRunsKeepBothStacksFlat) {
    Qor_CreateObjCommand(interp, "stackuse", StackUseCmd, nullptr, nullptr);
    // A generator resumed 100,000 times: the same native frame and the
    // same interpreter stack use inside it at the first and last resumption.
    EXPECT_EQ(Eval("proc g {} {set i 0; while 1 {yield [list [incr i] [stackuse]]}}\n"
	    "proc run {} {coroutine c g; lassign [c] n first\n"
	    " for {set k 1} {$k < 100000} {incr k} {lassign [c] n last}\n"
	    " rename c {}; expr {$n == 100001 && $first eq $last}}\n"
	    "run"), "ok: 1");
    // A deep tail-call loop, compiled and invoked forms alike.
    for (const char *body : {"tailcall f [expr {$n - 1}]",
	    "tailcall {*}[list f [expr {$n - 1}]]"}) {
	EXPECT_EQ(Eval(std::string("proc f {n} {if {$n == 100000} {set ::first [stackuse]}\n"
		" if {$n == 0} {return [expr {$::first eq [stackuse]}]}\n ") + body
		+ "}\nf 100000"), "ok: 1") << body;
    }
    EXPECT_EQ(AsInterp(interp)->numLevels, 0);
}

TEST_F(CoroutineTest, SuspendedInGrownStacksAreFreed) {
    // Each suspends at the bottom of a recursion deeper than the stack a
    // coroutine starts with; half are resumed to the end, the rest are left
    // to the interpreter's deletion (the sanitizers check for leaks).
    EXPECT_EQ(Eval("proc r {n} {if {$n == 0} {return [yield bottom]}\n"
	    " expr {[r [expr {$n - 1}]] + 1}}\n"
	    "for {set i 0} {$i < 200} {incr i} {coroutine c$i r 100}\n"
	    "set s 0; for {set i 0} {$i < 100} {incr i} {incr s [c$i 1]}\n"
	    "list $s [llength [info commands c\\[0-9\\]*]]"), "ok: 10100 100");
    EXPECT_EQ(Eval("namespace eval a {proc r {n} {if {$n} {r [incr n -1]} else {yield}}\n"
	    " coroutine c r 150}; namespace delete a; info commands ::a::c"), "ok: ");
    Qor_DeleteInterp(interp);
    interp = nullptr;
}

}  // namespace
