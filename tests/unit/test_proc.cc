// Procedures and call frames seen from C: frame push and pop with deferred
// namespace deletion, level words, precompiled bodies, lambdas that outlive
// their interpreter, and deep non-recursive call chains.

#include "qorProc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies by length rather than up to a terminating null, so embedded null bytes survive and the
// returned string stays valid after the object is changed or freed.
std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

// Each test gets its own interpreter, so procedures, namespaces and a changed recursion limit
// cannot carry over from one test to the next.
class ProcTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    // "ok: result" or "error: message (code)".
    std::string Eval(const std::string &script) {
	int code = Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
	// The result is copied out before the status is checked, since both outcomes report it.
	std::string res = Str(Qor_GetObjResult(interp));
	if (code == QOR_OK) {
	    return "ok: " + res;
	}
	Interp *iPtr = AsInterp(interp);
	// errorCode may be null after an error. The parentheses then stay empty, so expected strings
	// always have the same shape.
	return "error: " + res + " ("
		+ (iPtr->errorCode ? Str(iPtr->errorCode) : "") + ")";
    }

    Qor_Interp *interp = nullptr;
};

TEST_F(ProcTest, FramesNestAndRestore) {
    Interp *iPtr = AsInterp(interp);
    // The caller supplies the storage for these frames and the interpreter links to it, so both
    // pops must run before f1 and f2 go out of scope.
    Qor_CallFrame f1, f2;
    ASSERT_EQ(QOR_OK, Qor_PushCallFrame(interp, &f1, nullptr, CF_PROC));
    ASSERT_EQ(QOR_OK, Qor_PushCallFrame(interp, &f2, nullptr, CF_PROC));
    // The root frame is level 0, so two pushes give level 2.
    EXPECT_EQ(2, iPtr->varFrame->level);
    EXPECT_EQ(AsFrame(&f1), iPtr->varFrame->callerVar);
    // Level words resolve along the variable frames.
    CallFrame *framePtr = nullptr;
    ObjRef one(Qor_NewStringObj("1", -1));
    // A return of 1 means the word was taken as a level. From level 2, the relative level "1" goes
    // one frame up to f1, while "#0" below counts from the root.
    EXPECT_EQ(1, QorObjGetFrame(interp, one.get(), &framePtr));
    EXPECT_EQ(AsFrame(&f1), framePtr);
    ObjRef top(Qor_NewStringObj("#0", -1));
    EXPECT_EQ(1, QorObjGetFrame(interp, top.get(), &framePtr));
    EXPECT_EQ(iPtr->rootFrame, framePtr);
    // The cached form of "#0" gives the same answer again.
    EXPECT_EQ(&qorLevelReferenceType, top->typePtr);
    EXPECT_EQ(1, QorObjGetFrame(interp, top.get(), &framePtr));
    EXPECT_EQ(iPtr->rootFrame, framePtr);
    ObjRef word(Qor_NewStringObj("set", -1));
    // A word that does not look like a level returns 0 and still sets the frame to the default,
    // one level up. A null word does the same, so callers can treat the level argument as
    // optional.
    EXPECT_EQ(0, QorObjGetFrame(interp, word.get(), &framePtr));
    EXPECT_EQ(AsFrame(&f1), framePtr);
    EXPECT_EQ(0, QorObjGetFrame(interp, nullptr, &framePtr));
    EXPECT_EQ(AsFrame(&f1), framePtr);
    // Pop takes no frame argument and removes the topmost one, so f2 goes first and then f1.
    Qor_PopCallFrame(interp);
    Qor_PopCallFrame(interp);
    EXPECT_EQ(iPtr->rootFrame, iPtr->topFrame);
    EXPECT_EQ(iPtr->rootFrame, iPtr->varFrame);
}

TEST_F(ProcTest, LevelErrors) {
    // All cases run at the root frame, where there is no caller. That is why "1" fails, and why
    // "abc", which is no level and falls back to the default of one up, complains about "1"
    // instead of itself.
    struct Case {
	const char *word;
	// Selects the object or the string entry point. They word the failure for "1x" differently, so
	// it is listed once for each.
	bool objForm;
	const char *message;
    } cases[] = {
	{"1x", true, "expected integer but got \"1x\""},
	{"1x", false, "bad level \"1x\""},
	{"#-1", true, "bad level \"#-1\""},
	{"#", true, "bad level \"#\""},
	{"#1", true, "bad level \"#1\""},
	{"1", true, "bad level \"1\""},
	{"abc", true, "bad level \"1\""},
    };
    for (const Case &c : cases) {
	CallFrame *framePtr = nullptr;
	// Clears the previous message so that it cannot satisfy the check of a case that sets none.
	Qor_ResetResult(interp);
	int r;
	if (c.objForm) {
	    ObjRef w(Qor_NewStringObj(c.word, -1));
	    r = QorObjGetFrame(interp, w.get(), &framePtr);
	} else {
	    r = QorGetFrame(interp, c.word, &framePtr);
	}
	EXPECT_EQ(-1, r) << c.word;
	EXPECT_EQ(c.message, Str(Qor_GetObjResult(interp))) << c.word;
    }
}

TEST_F(ProcTest, StackFramesComeFromTheInterpreterStack) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = nullptr;
    // Here the interpreter provides the frame and hands back a pointer to it. A null namespace
    // means the global one.
    ASSERT_EQ(QOR_OK, QorPushStackFrame(interp, &framePtr, nullptr, 0));
    EXPECT_EQ(framePtr, iPtr->topFrame);
    EXPECT_EQ(iPtr->globalNs, framePtr->ns);
    QorPopStackFrame(interp);
    EXPECT_EQ(iPtr->rootFrame, iPtr->topFrame);
}

// The delete callback is a plain function with no captured state, so it counts in a global that
// the test resets first.
int deleteCalls = 0;
void CountDelete(ClientData) { deleteCalls++; }

TEST_F(ProcTest, PopFinishesPendingNamespaceDeletion) {
    deleteCalls = 0;
    Qor_Namespace *nsPtr = Qor_CreateNamespace(interp, "::pending", nullptr,
	    CountDelete);
    ASSERT_NE(nullptr, nsPtr);
    Qor_CallFrame frame;
    // While this frame runs in the namespace, deleting it only hides the name. The delete callback
    // waits for the pop.
    ASSERT_EQ(QOR_OK, Qor_PushCallFrame(interp, &frame, nsPtr, CF_PROC));
    Qor_DeleteNamespace(nsPtr);
    // Unreachable by name, but still running.
    EXPECT_EQ(nullptr, Qor_FindNamespace(interp, "::pending", nullptr, 0));
    EXPECT_EQ(0, deleteCalls);
    Qor_PopCallFrame(interp);
    EXPECT_EQ(1, deleteCalls);
}

TEST_F(ProcTest, FindAndIsProc) {
    ASSERT_EQ("ok: ", Eval("proc p {a} {set a}; namespace eval ns {proc q {} {}}"));
    Proc *procPtr = QorFindProc(AsInterp(interp), "p");
    ASSERT_NE(nullptr, procPtr);
    EXPECT_EQ(1, procPtr->numArgs);
    EXPECT_NE(nullptr, QorFindProc(AsInterp(interp), "::ns::q"));
    // An existing command that is not a procedure gives null, just like an unknown name.
    EXPECT_EQ(nullptr, QorFindProc(AsInterp(interp), "set"));
    EXPECT_EQ(nullptr, QorFindProc(AsInterp(interp), "nosuch"));
    EXPECT_EQ(QorObjInterpProc, QorGetObjInterpProc());

    // Embedders call the command procedure directly; it runs to completion.
    Qor_CmdInfo info;
    ASSERT_EQ(1, Qor_GetCommandInfo(interp, "p", &info));
    EXPECT_EQ(QorObjInterpProc, info.objProc);
    ObjRef name(Qor_NewStringObj("p", -1));
    ObjRef arg(Qor_NewStringObj("direct", -1));
    Qor_Obj *objv[2] = {name.get(), arg.get()};
    EXPECT_EQ(QOR_OK, info.objProc(info.objClientData, interp, 2, objv));
    EXPECT_EQ("direct", Str(Qor_GetObjResult(interp)));
    // Passing a count of 1 with the same array leaves only the command name, so the required
    // argument is missing. The usage text is built from the procedure's name and its formals.
    EXPECT_EQ(QOR_ERROR, info.objProc(info.objClientData, interp, 1, objv));
    EXPECT_EQ("wrong # args: should be \"p a\"", Str(Qor_GetObjResult(interp)));
    // Neither the successful nor the failed direct call may leave a frame behind.
    EXPECT_EQ(AsInterp(interp)->rootFrame, AsInterp(interp)->topFrame);
}

TEST_F(ProcTest, PrecompiledBodies) {
    // t::join does not exist yet. Defining p still succeeds because the command is looked up only
    // when the body runs.
    ASSERT_EQ("ok: ", Eval("proc p {a {b 2}} {t::join $a $b}"));
    Qor_CreateObjCommand(interp, "t::join",
	    [](ClientData, Qor_Interp *ip, int objc, Qor_Obj *const objv[]) {
		Qor_SetObjResult(ip, Qor_ConcatObj(objc - 1, objv + 1));
		return QOR_OK;
	    }, nullptr, nullptr);
    Proc *procPtr = QorFindProc(AsInterp(interp), "p");
    ASSERT_NE(nullptr, procPtr);
    // The object carries p's Proc in its internal form and its string is empty, so it has to reach
    // proc as this very object, through the variable pb.
    ObjRef body(QorNewProcBodyObj(procPtr));
    EXPECT_EQ("", Str(body.get()));
    Qor_SetVar2Ex(interp, "pb", nullptr, body.get(), 0);
    // Formals are checked against the header of p, which has two. Fewer are accepted: with {a}
    // alone, b still takes its default from the header, so "q y" gives "y 2". More formals,
    // another name, or a different or missing default are rejected.
    struct Case {
	const char *script;
	const char *expected;
    } cases[] = {
	{"proc q {a {b 2}} $pb; q x", "ok: x 2"},
	{"proc q {a} $pb; q y", "ok: y 2"},
	{"proc q {a b c} $pb",
	    "error: procedure \"q\": arg list contains 3 entries, precompiled "
	    "header expects 2 (QOR OPERATION PROC BYTECODELIES)"},
	{"proc q {z} $pb",
	    "error: procedure \"q\": formal parameter 0 is inconsistent with "
	    "precompiled body (QOR OPERATION PROC BYTECODELIES)"},
	{"proc q {a {b 3}} $pb",
	    "error: procedure \"q\": formal parameter \"b\" has default value "
	    "inconsistent with precompiled body (QOR OPERATION PROC BYTECODELIES)"},
	{"proc q {a b} $pb",
	    "error: procedure \"q\": formal parameter \"b\" has default value "
	    "inconsistent with precompiled body (QOR OPERATION PROC BYTECODELIES)"},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(c.expected, Eval(c.script)) << c.script;
    }
    // The original procedure still works after the failed definitions.
    EXPECT_EQ("ok: 1 5", Eval("p 1 5"));
}

TEST(ProcLifetime, LambdaOutlivesInterpreter) {
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_Obj *lambda = Qor_NewStringObj("{x} {set x}", -1);
    // This extra reference keeps the lambda alive once the command list is released, so its cached
    // form can be inspected afterwards.
    Qor_IncrRefCount(lambda);
    Qor_Obj *words[3] = {Qor_NewStringObj("apply", -1), lambda,
	    Qor_NewStringObj("v", -1)};
    Qor_Obj *cmd = Qor_NewListObj(3, words);
    Qor_IncrRefCount(cmd);
    ASSERT_EQ(QOR_OK, Qor_EvalObjEx(interp, cmd, 0));
    EXPECT_EQ("v", Str(Qor_GetObjResult(interp)));
    EXPECT_EQ(&qorLambdaType, lambda->typePtr);
    Qor_DecrRefCount(cmd);
    Qor_DeleteInterp(interp);
    // The cached Proc no longer refers to the interpreter.
    Proc *procPtr = static_cast<Proc *>(lambda->internalRep.twoPtrValue.ptr1);
    EXPECT_EQ(nullptr, procPtr->iPtr);
    // Dropped only after the interpreter is gone, so releasing the lambda has to work with a null
    // iPtr.
    Qor_DecrRefCount(lambda);
}

TEST(ProcLifetime, LambdaMovesToAnotherInterpreter) {
    Qor_Interp *a = Qor_CreateInterp();
    Qor_Interp *b = Qor_CreateInterp();
    Qor_Obj *lambda = Qor_NewStringObj("{} {namespace current}", -1);
    Qor_IncrRefCount(lambda);
    // Going back to a after b checks that the cached Proc is bound again on every change of
    // interpreter, not just on the first.
    for (Qor_Interp *ip : {a, b, a}) {
	Qor_Obj *words[2] = {Qor_NewStringObj("apply", -1), lambda};
	ObjRef cmd(Qor_NewListObj(2, words));
	ASSERT_EQ(QOR_OK, Qor_EvalObjEx(ip, cmd.get(), 0));
	EXPECT_EQ("::", Str(Qor_GetObjResult(ip)));
	EXPECT_EQ(AsInterp(ip),
		static_cast<Proc *>(lambda->internalRep.twoPtrValue.ptr1)->iPtr);
    }
    Qor_DecrRefCount(lambda);
    Qor_DeleteInterp(a);
    Qor_DeleteInterp(b);
}

TEST_F(ProcTest, RecursionLimitStopsRunawayProcedures) {
    EXPECT_EQ("error: too many nested evaluations (infinite loop?) (QOR LIMIT STACK)",
	    Eval("proc r {} {r}; r"));
    // Nothing is left behind: the next call starts at the global frame.
    EXPECT_EQ(AsInterp(interp)->rootFrame, AsInterp(interp)->topFrame);
    // A nesting count that was not unwound would bring later scripts closer to the limit.
    EXPECT_EQ(0, AsInterp(interp)->numLevels);
    EXPECT_EQ("ok: fine", Eval("proc s {} {return fine}; s"));
}

TEST_F(ProcTest, DeepCallChainsDoNotUseTheNativeStack) {
    // Set well above the 100000 nested calls made below, so the limit itself does not end the
    // bytecode runs.
    Qor_SetRecursionLimit(interp, 250000);
    if (QorCompileDisabled(interp)) {
	// The string evaluator nests natively: a clean error, never a crash.
	EXPECT_EQ("error: too many nested evaluations (infinite loop?) (QOR LIMIT STACK)",
		Eval("proc r {n} {switch -- $n 0 {return bottom} default"
		    " {incr n -1; r $n}}; r 100000"));
	EXPECT_EQ(AsInterp(interp)->rootFrame, AsInterp(interp)->topFrame);
	return;
    }
    EXPECT_EQ("ok: bottom", Eval(
	    "proc r {n} {switch -- $n 0 {return bottom} default {incr n -1; r $n}};"
	    " r 100000"));
    // The same descent through apply. The lambda has no command name to call, so it reaches itself
    // through the global variable f.
    EXPECT_EQ("ok: bottom", Eval(
	    "set ::f {{n} {switch -- $n 0 {return bottom} default {incr n -1; apply $::f $n}}};"
	    " apply $::f 100000"));
}

}  // namespace

namespace {

// A compiled-variable resolver that maps the local "magic" to ::target.
struct MagicInfo {
    // Must stay the first member: the callbacks receive a ResolvedVarInfo pointer and cast it back
    // to MagicInfo.
    ResolvedVarInfo base;
    // Points to a counter owned elsewhere, so DeleteMagic leaves it alone.
    int *fetches;
};

Qor_Var FetchMagic(Qor_Interp *interp, ResolvedVarInfo *infoPtr) {
    (*reinterpret_cast<MagicInfo *>(infoPtr)->fetches)++;
    return Qor_FindNamespaceVar(interp, "::target", nullptr, QOR_VAR_GLOBAL);
}

void DeleteMagic(ResolvedVarInfo *infoPtr) {
    // The base sits at the start of the block, so this is the same address that Qor_Alloc
    // returned.
    Qor_Free(infoPtr);
}

int magicFetches = 0;

int ResolveMagic(Qor_Interp *, const char *name, int length, Qor_Namespace *,
	void **rPtr) {
    // The length is tested first, so a longer name such as "magical" does not match on its first
    // five bytes. QOR_CONTINUE leaves other names, like "other" in the test, as ordinary locals.
    if (length != 5 || std::strncmp(name, "magic", 5) != 0) {
	return QOR_CONTINUE;
    }
    // Raw memory with no constructor run, so the callbacks and the counter are assigned by hand.
    // The block is handed over through rPtr and later freed by deleteProc.
    auto *infoPtr = static_cast<MagicInfo *>(Qor_Alloc(sizeof(MagicInfo)));
    infoPtr->base.fetchProc = FetchMagic;
    infoPtr->base.deleteProc = DeleteMagic;
    infoPtr->fetches = &magicFetches;
    *rPtr = infoPtr;
    return QOR_OK;
}

TEST_F(ProcTest, CompiledVariableResolverLinksLocals) {
    if (QorCompileDisabled(interp)) {
	GTEST_SKIP() << "needs the bytecode compiler";
    }
    magicFetches = 0;
    ASSERT_EQ("ok: 0", Eval("namespace eval rns {}; set ::target 0"));
    Qor_Namespace *nsPtr = Qor_FindNamespace(interp, "::rns", nullptr, 0);
    ASSERT_NE(nullptr, nsPtr);
    // Installed before rns::p is defined and first run, because the resolver is consulted when the
    // body is compiled.
    Qor_SetNamespaceResolvers(nsPtr, nullptr, nullptr, ResolveMagic);
    ASSERT_EQ("ok: 5", Eval("proc rns::p {} {set magic 5; set other 1; set magic}; rns::p"));
    // Without local slots there is nothing for the resolver to link, so the checks below would not
    // apply.
    if (QorFindProc(AsInterp(interp), "::rns::p")->numCompiledLocals == 0) {
	GTEST_SKIP() << "the compiler gives set no local slots yet";
    }
    // ::target started at 0, so 5 shows that setting the local wrote through to the global.
    EXPECT_EQ("ok: 5", Eval("set ::target"));
    EXPECT_EQ("ok: 5", Eval("rns::p"));
    // Two calls give two fetches although the body uses magic twice, so the link is made once per
    // call and not per access.
    EXPECT_EQ(2, magicFetches);
}

}  // namespace
