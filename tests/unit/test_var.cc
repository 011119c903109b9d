// Variables seen from C: the access functions and their flags, procedure
// frames and links, name caches, in-place appends, and the trace hooks
// (counted, and used to change tables while the variable code walks them).

#include "qorInt.h"
#include "qorTrace.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


// Reads the error code from the interpreter's internal structure; an interpreter with none set
// gives an empty string.
std::string ErrorCode(Qor_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    return iPtr->errorCode ? Str(iPtr->errorCode) : "";
}

// Gives each test its own interpreter plus storage for the call frames it pushes. The interpreter
// links to those frames by address, so they have to stay in place until they are popped.
class VarTest : public ::testing::Test {
protected:
    // Growing the vector would move frames the interpreter still points to. Reserving eight
    // prevents that as long as a test has no more than eight pushed at once.
    VarTest() { frames.reserve(8); }
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override {
	// The hooks are installed without naming an interpreter, so a test's dispatcher would
	// otherwise still be active for the next test.
	QorInstallTraceHooks();	// back to the real trace module
	// Pops whatever the test left pushed. This has to come before the vector is cleared, because
	// popping works on the frame's storage, and before the interpreter is deleted.
	while (AsInterp(interp)->topFrame != AsInterp(interp)->rootFrame) {
	    Qor_PopCallFrame(interp);
	}
	frames.clear();
	Qor_DeleteInterp(interp);
    }

    // Evaluates a script; "ok: result" or "error: message (code)".
    std::string Eval(const std::string &script) {
	// Result and error code are turned into one string so a table row can check both. The code
	// appears in parentheses only on failure.
	int code = Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
	std::string res = Str(Qor_GetObjResult(interp));
	if (code == QOR_OK) {
	    return "ok: " + res;
	}
	return "error: " + res + " (" + ErrorCode(interp) + ")";
    }

    // Pushes a procedure frame on top of the current one.
    void PushProcFrame() {
	// The slot is created first because the interpreter is given its address. Code that pops a
	// frame by hand should call Qor_PopCallFrame before removing the slot.
	frames.emplace_back();
	ASSERT_EQ(QOR_OK, Qor_PushCallFrame(interp, &frames.back(), nullptr, CF_PROC));
    }

    Qor_Interp *interp = nullptr;
    std::vector<Qor_CallFrame> frames;
};

// One named script with its expected outcome. Most tables compare expected with what Eval returns
// for the script, but the unset-trace test compares it with the array's size afterwards.
struct ScriptCase {
    const char *name;
    const char *script;
    const char *expected;
};

// Scripts run inside one procedure frame, with a global "g" set to "G".
const ScriptCase procCases[] = {
    {"locals-are-local", "set x 1; set x", "ok: 1"},
    {"local-hides-global", "set g L; set ::g", "ok: G"},
    {"global-links", "global g; set g", "ok: G"},
    {"global-qualified-tail", "global ::g; set g", "ok: G"},
    {"global-writes-through", "global g; set g new; set ::g", "ok: new"},
    {"upvar-caller", "upvar 1 g local; set local", "ok: G"},
    {"upvar-default-level", "upvar g local; set local", "ok: G"},
    {"upvar-absolute", "upvar #0 g local; set local", "ok: G"},
    {"upvar-three-words-names-1", "upvar 1 a; set ::1 one; set a", "ok: one"},
    {"upvar-not-a-level", "upvar abc x y",
	    "error: bad level \"abc\" (QOR VALUE LEVEL)"},
    {"upvar-too-deep", "upvar 2 g y",
	    "error: bad level \"2\" (QOR VALUE STACKLEVEL)"},
    {"upvar-local-element", "upvar 1 v a(1)",
	    "error: bad variable name \"a(1)\": upvar won't create a scalar "
	    "variable that looks like an array element (QOR UPVAR LOCAL_ELEMENT)"},
    {"upvar-inverted", "set p 1; upvar 0 p ::q",
	    "error: bad variable name \"::q\": upvar won't create namespace "
	    "variable that refers to procedure variable (QOR UPVAR INVERTED)"},
    {"upvar-exists", "set y 1; upvar 1 g y",
	    "error: variable \"y\" already exists (QOR UPVAR EXISTS)"},
    {"upvar-self-local", "upvar 0 x x",
	    "error: can't upvar from variable to itself (QOR UPVAR SELF)"},
    {"variable-links-namespace", "variable g; set g", "ok: G"},
    {"unset-through-link-unsets-target", "global g; unset g; catch {set ::g}",
	    "ok: 1"},
    {"unset-through-target", "global g; unset ::g; catch {set g}", "ok: 1"},
    {"local-array", "set a(k) 1; array names a", "ok: k"},
    {"upvar-global-element", "set ::arr(k) v; upvar 1 arr(k) e; set e", "ok: v"},
};

// Each row gets a new interpreter, so variables and links from earlier rows can't affect it. The
// fixture's first SetUp and last TearDown still pair up with the calls made here.
TEST_F(VarTest, ProcFrameScripts) {
    for (const ScriptCase &c : procCases) {
	TearDown();
	SetUp();
	// Has to precede the frame push: with no scope flag the name resolves in the current frame, so
	// afterwards it would create a local.
	Qor_SetVar2Ex(interp, "g", nullptr, Qor_NewStringObj("G", -1), 0);
	PushProcFrame();
	EXPECT_EQ(c.expected, Eval(c.script)) << c.name << ": " << c.script;
    }
}

TEST_F(VarTest, FramePopDropsLocalsAndLinks) {
    Qor_SetVar2Ex(interp, "g", nullptr, Qor_NewStringObj("G", -1), 0);
    PushProcFrame();
    // Leaves the frame holding one link, one scalar and one array, so popping it has to deal with
    // all three.
    ASSERT_EQ("ok: G", Eval("global g; set x 1; set arr(k) 2; set g"));
    Qor_PopCallFrame(interp);
    frames.pop_back();
    // The global survives the link's teardown; the locals are gone.
    EXPECT_EQ("ok: G", Eval("set g"));
    // With the frame gone, the plain name x is looked up globally, where it was never set.
    EXPECT_EQ("error: can't read \"x\": no such variable (QOR LOOKUP VARNAME x)",
	    Eval("set x"));
}

TEST_F(VarTest, GetFlagsAndMessages) {
    // A name may come whole or as two parts: "arr(k)" with a null second part finds the same
    // element as "arr" with "k". Giving an element to a name that already has one is an error.
    struct Row {
	const char *part1;
	const char *part2;
	int flags;
	const char *expected;	// value, or "error: message"
    } rows[] = {
	{"x", nullptr, QOR_VAR_REPORT, "error: can't read \"x\": no such variable"},
	{"a", "k", QOR_VAR_REPORT, "error: can't read \"a(k)\": no such variable"},
	{"s", "k", QOR_VAR_REPORT, "error: can't read \"s(k)\": variable isn't array"},
	{"arr", "zz", QOR_VAR_REPORT,
		"error: can't read \"arr(zz)\": no such element in array"},
	{"arr", nullptr, QOR_VAR_REPORT, "error: can't read \"arr\": variable is array"},
	{"arr(k)", nullptr, QOR_VAR_REPORT, "v"},
	{"arr", "k", QOR_VAR_GLOBAL | QOR_VAR_REPORT, "v"},
	{"arr(k)", "j", QOR_VAR_REPORT,
		"error: can't read \"arr(k)(j)\": variable isn't array"},
	{"s", nullptr, 0, "S"},
	{"x", nullptr, 0, "error: "},
    };
    // Only s and arr exist; x and a stay unset for the rows that expect a missing variable.
    Qor_SetVar2Ex(interp, "s", nullptr, Qor_NewStringObj("S", -1), 0);
    Qor_SetVar2Ex(interp, "arr", "k", Qor_NewStringObj("v", -1), 0);
    for (const Row &r : rows) {
	// Clears the previous row's message. The last row depends on it: without QOR_VAR_REPORT a
	// failed read leaves the result empty, giving just "error: ".
	Qor_ResetResult(interp);
	Qor_Obj *v = Qor_GetVar2Ex(interp, r.part1, r.part2, r.flags);
	std::string actual = v ? Str(v) : "error: " + Str(Qor_GetObjResult(interp));
	EXPECT_EQ(r.expected, actual) << r.part1 << " / " << (r.part2 ? r.part2 : "-");
    }
}

TEST_F(VarTest, LegacyStringForms) {
    EXPECT_STREQ("1", Qor_SetVar(interp, "x", "1", 0));
    EXPECT_STREQ("1", Qor_GetVar(interp, "x", 0));
    // Sets the element by two parts and reads it back by its single-string name.
    EXPECT_STREQ("e", Qor_SetVar2(interp, "a", "k", "e", 0));
    EXPECT_STREQ("e", Qor_GetVar(interp, "a(k)", 0));
    EXPECT_EQ(QOR_OK, Qor_UnsetVar(interp, "x", QOR_VAR_REPORT));
    EXPECT_EQ(nullptr, Qor_GetVar(interp, "x", 0));
    EXPECT_EQ(QOR_ERROR, Qor_UnsetVar(interp, "x", QOR_VAR_REPORT));
    EXPECT_EQ("can't unset \"x\": no such variable", Str(Qor_GetObjResult(interp)));
    EXPECT_EQ(QOR_OK, Qor_UnsetVar2(interp, "a", "k", 0));
    // Removing its last element leaves the array itself in place, so the second attempt reports a
    // missing element rather than a missing variable.
    EXPECT_EQ(QOR_ERROR, Qor_UnsetVar2(interp, "a", "k", QOR_VAR_REPORT));
    EXPECT_EQ("can't unset \"a(k)\": no such element in array",
	    Str(Qor_GetObjResult(interp)));
}

TEST_F(VarTest, FailedSetReleasesFreshValue) {
    // Makes arr an array, so the assignments to the bare name below have to fail.
    Qor_SetVar2Ex(interp, "arr", "k", Qor_NewStringObj("v", -1), 0);
    // Under the sanitizers a leak of these fresh values fails the run.
    EXPECT_EQ(nullptr, Qor_SetVar2Ex(interp, "arr", nullptr,
	    Qor_NewStringObj("lost", -1), QOR_VAR_REPORT));
    EXPECT_EQ(nullptr, Qor_SetVar2Ex(interp, "nope::x", nullptr,
	    Qor_NewStringObj("lost", -1), QOR_VAR_REPORT));
    EXPECT_EQ("can't set \"nope::x\": parent namespace doesn't exist",
	    Str(Qor_GetObjResult(interp)));
    // A value the caller holds survives the failure.
    ObjRef kept(Qor_NewStringObj("kept", -1));
    ObjRef name(Qor_NewStringObj("arr", -1));
    EXPECT_EQ(nullptr, Qor_ObjSetVar2(interp, name.get(), nullptr, kept.get(), 0));
    // A count of 1 means the failed call neither released the caller's reference nor kept one of
    // its own.
    EXPECT_EQ(1, kept->refCount);
}

TEST_F(VarTest, UpVarFromC) {
    Qor_SetVar2Ex(interp, "g", nullptr, Qor_NewStringObj("G", -1), 0);
    PushProcFrame();
    // Level 1 is the caller of the procedure frame, here the global level where g was set.
    EXPECT_EQ(QOR_OK, Qor_UpVar(interp, "1", "g", "local", 0));
    EXPECT_STREQ("G", Qor_GetVar(interp, "local", 0));
    // The level has to be a number as a whole; "1x" is refused, not read as 1.
    EXPECT_EQ(QOR_ERROR, Qor_UpVar(interp, "1x", "g", "other", 0));
    EXPECT_EQ("bad level \"1x\"", Str(Qor_GetObjResult(interp)));
    // Links to an array element that has not been set yet. The write through el then creates its
    // value.
    EXPECT_EQ(QOR_OK, Qor_UpVar2(interp, "#0", "arr", "k", "el", 0));
    Qor_SetVar(interp, "el", "through", 0);
    // The global flag is needed because the procedure frame is still current and has no arr of its
    // own.
    EXPECT_STREQ("through", Qor_GetVar2(interp, "arr", "k", QOR_VAR_GLOBAL));
}

TEST_F(VarTest, FullNamesAndNamespaceSearch) {
    ASSERT_EQ("ok: 3",
	    Eval("namespace eval ::n {variable v 1}; set ::gx 2; set ::arr(k) 3"));
    struct Row {
	// Relative names are resolved from the global namespace here, so n::v and ::n::v find the same
	// variable and both report the fully qualified name.
	const char *name;
	const char *expected;	// full name, or null when not found
    } rows[] = {
	{"::n::v", "::n::v"}, {"n::v", "::n::v"}, {"gx", "::gx"},
	{"::gx", "::gx"}, {"nope", nullptr}, {"::n::nope", nullptr},
    };
    for (const Row &r : rows) {
	Qor_Var var = Qor_FindNamespaceVar(interp, r.name, nullptr, 0);
	if (r.expected == nullptr) {
	    EXPECT_EQ(nullptr, var) << r.name;
	    continue;
	}
	ASSERT_NE(nullptr, var) << r.name;
	// A new object for each row keeps an earlier name from showing up in this one.
	ObjRef out(Qor_NewObj());
	Qor_GetVariableFullName(interp, var, out.get());
	EXPECT_EQ(r.expected, Str(out.get())) << r.name;
    }
    EXPECT_EQ(nullptr, Qor_FindNamespaceVar(interp, "nope", nullptr, QOR_VAR_REPORT));
    EXPECT_EQ("unknown variable \"nope\"", Str(Qor_GetObjResult(interp)));
    EXPECT_EQ("QOR LOOKUP VARIABLE nope", ErrorCode(interp));
}

TEST_F(VarTest, NameValuesCacheTheirParse) {
    // The name splits at the first opening parenthesis and the final closing one: array a, element
    // b(c).
    ObjRef elemName(Qor_NewStringObj("a(b(c))", -1));
    ASSERT_NE(nullptr, Qor_ObjSetVar2(interp, elemName.get(), nullptr,
	    Qor_NewStringObj("v", -1), 0));
    EXPECT_EQ(&qorParsedVarNameType, elemName->typePtr);
    EXPECT_STREQ("v", Qor_GetVar2(interp, "a", "b(c)", 0));
    // The regenerated string form is name(element).
    Qor_InvalidateStringRep(elemName.get());
    // With its string dropped, the name object has only the parsed parts left, so this text has to
    // be rebuilt from them.
    EXPECT_EQ("a(b(c))", Str(elemName.get()));
    ASSERT_NE(nullptr, Qor_ObjGetVar2(interp, elemName.get(), nullptr, 0));

    ObjRef scalarName(Qor_NewStringObj("s", -1));
    Qor_ObjSetVar2(interp, scalarName.get(), nullptr, Qor_NewStringObj("1", -1), 0);
    EXPECT_EQ(&qorParsedVarNameType, scalarName->typePtr);
    EXPECT_EQ("1", Str(Qor_ObjGetVar2(interp, scalarName.get(), nullptr, 0)));

    // A split name given an element as well is refused.
    ObjRef extra(Qor_NewStringObj("x", -1));
    Qor_ResetResult(interp);
    // elemName already supplies the element b(c), so a second element can't be applied.
    EXPECT_EQ(nullptr, Qor_ObjGetVar2(interp, elemName.get(), extra.get(),
	    QOR_VAR_REPORT));
    EXPECT_EQ("QOR VALUE VARNAME", ErrorCode(interp));
}

// append and lappend change an unshared value itself, not a copy.
TEST_F(VarTest, AppendsModifyUnsharedValueInPlace) {
    for (const char *cmd : {"append", "lappend"}) {
	Qor_Obj *valuePtr = Qor_NewStringObj("a", -1);
	Qor_SetVar2Ex(interp, "v", nullptr, valuePtr, 0);
	// The variable holds the only reference. With another one the value would count as shared and
	// the commands would have to copy it.
	ASSERT_EQ(1, valuePtr->refCount);
	// These references keep the words alive during the call; objv only borrows the pointers.
	ObjRef words[3] = {ObjRef(Qor_NewStringObj(cmd, -1)),
		ObjRef(Qor_NewStringObj("v", -1)), ObjRef(Qor_NewStringObj("b", -1))};
	Qor_Obj *objv[3] = {words[0].get(), words[1].get(), words[2].get()};
	// A result still referring to the value would be a second reference and would defeat the
	// in-place change.
	Qor_ResetResult(interp);
	ASSERT_EQ(QOR_OK, Qor_EvalObjv(interp, 3, objv, 0)) << cmd;
	// The same pointer as before shows that the variable's value was changed rather than replaced.
	EXPECT_EQ(valuePtr, Qor_GetVar2Ex(interp, "v", nullptr, 0)) << cmd;
	EXPECT_EQ(std::string(cmd) == "append" ? "ab" : "a b", Str(valuePtr)) << cmd;
	Qor_ResetResult(interp);
	Qor_UnsetVar(interp, "v", 0);
    }
}

TEST_F(VarTest, IncrementsCountFromZero) {
    ObjRef name(Qor_NewStringObj("n", -1));
    ObjRef one(Qor_NewIntObj(1));
    ObjRef big(Qor_NewWideIntObj(INT64_MAX));
    // A variable that doesn't exist counts as 0 and is created by the increment.
    EXPECT_EQ("1", Str(QorIncrObjVar2(interp, name.get(), nullptr, one.get(),
	    QOR_VAR_REPORT)));
    EXPECT_EQ("2", Str(QorIncrObjVar2(interp, name.get(), nullptr, one.get(),
	    QOR_VAR_REPORT)));
    // 2 + 9223372036854775807 goes beyond a signed 64-bit integer, so the value has to widen
    // instead of wrapping.
    EXPECT_EQ("9223372036854775809", Str(QorIncrObjVar2(interp, name.get(),
	    nullptr, big.get(), QOR_VAR_REPORT)));
    Qor_SetVar(interp, "t", "text", 0);
    ObjRef tname(Qor_NewStringObj("t", -1));
    // A value that isn't an integer makes the increment return null and stays unchanged, as the
    // read below confirms.
    EXPECT_EQ(nullptr, QorIncrObjVar2(interp, tname.get(), nullptr, one.get(),
	    QOR_VAR_REPORT));
    EXPECT_STREQ("text", Qor_GetVar(interp, "t", 0));
}

/* ---------------------------------------------------------------------
 * Trace hooks: a test dispatcher records the operations it was called
 * for, and may run a script for one unset operation.
 */

struct TraceLog {
    // Operation bits in the order the dispatcher was called, nested calls included.
    std::vector<int> ops;
    std::string onUnset;
    Qor_Interp *interp = nullptr;
};
// The hook has no argument for test data, so it finds the log through this pointer. It addresses a
// local of the running test and has to be set whenever a traced variable can reach RecordTraces.
TraceLog *traceLog = nullptr;

int RecordTraces(Interp *, Var *, Var *, Qor_Obj *, Qor_Obj *, int flags, int,
	int) {
    // The flags carry more than the operation, so everything but the four operation bits is masked
    // off before recording.
    int op = flags & (QOR_VAR_TRACE_READ | QOR_VAR_TRACE_WRITE
	    | QOR_VAR_TRACE_UNSET | QOR_VAR_TRACE_ARRAY);
    traceLog->ops.push_back(op);
    if (op == QOR_VAR_TRACE_UNSET && !traceLog->onUnset.empty()) {
	// The copy keeps the text alive while it runs, since the member is cleared first. The script's
	// own unsets re-enter this function, find the member empty and are only recorded.
	std::string script = traceLog->onUnset;
	traceLog->onUnset.clear();	// once: the script unsets more
	Qor_EvalEx(traceLog->interp, script.data(), (int) script.size(), 0);
    }
    return QOR_OK;
}

const QorVarTraceHooks recordingHooks = {RecordTraces, nullptr};

// Gives tests the internal record so they can set trace flags directly. They use the result
// without a null check, so the variable has to exist already.
Var *FindVar(Qor_Interp *interp, const char *part1, const char *part2) {
    Var *arrayPtr;
    return QorLookupVar(interp, part1, part2, 0, "read", 0, 0, &arrayPtr);
}

TEST_F(VarTest, LappendReadsOnceWritesOnce) {
    TraceLog log;
    log.interp = interp;
    traceLog = &log;
    QorSetVarTraceHooks(&recordingHooks);
    Qor_SetVar(interp, "v", "a", 0);
    // Setting the flags is enough to have the dispatcher called, with no trace registered. The
    // assignment above came before them and so isn't in the log.
    FindVar(interp, "v", nullptr)->flags |= VF_TRACED_READ | VF_TRACED_WRITE;
    ASSERT_EQ("ok: a x y", Eval("lappend v x y"));
    // Two values are appended, yet the list is read once and written once.
    EXPECT_EQ((std::vector<int>{QOR_VAR_TRACE_READ, QOR_VAR_TRACE_WRITE}), log.ops);
    log.ops.clear();
    // append writes once per value and reads nothing.
    ASSERT_EQ("ok: a x yzw", Eval("append v z w"));
    EXPECT_EQ((std::vector<int>{QOR_VAR_TRACE_WRITE, QOR_VAR_TRACE_WRITE}), log.ops);
    // The recording hooks stay installed until TearDown, so the flags go first; otherwise deleting
    // v could call the recorder after traceLog is null.
    FindVar(interp, "v", nullptr)->flags &= ~VF_ALL_TRACES;
    traceLog = nullptr;
}

// Unset traces that remove further elements while the array code walks
// the table: no record may be freed under the walk (sanitizers watch).
TEST_F(VarTest, UnsetTracesChangeTableDuringWalks) {
    const ScriptCase cases[] = {
	{"array-unset-pattern", "array unset a *", "ok: 0"},
	{"array-unset-exact", "array unset a e1", "ok: 0"},
	{"unset-element", "unset a(e1)", "ok: 0"},
	{"unset-whole-array", "unset a", "ok: 0"},
    };
    for (const ScriptCase &c : cases) {
	TraceLog log;
	log.interp = interp;
	traceLog = &log;
	ASSERT_EQ("ok: ", Eval("array set a {e1 1 e2 2 e3 3 e4 4}"));
	for (const char *e : {"e1", "e2", "e3", "e4"}) {
	    // Flags all four elements, so the first unset starts the script and the script's own
	    // unsets are traced too.
	    FindVar(interp, "a", e)->flags |= VF_TRACED_UNSET;
	}
	// Names every element but e1. Unsetting just e1 therefore still ends with size 0, because its
	// trace removes the other three. -nocomplain covers elements the walk has already removed.
	log.onUnset = "unset -nocomplain a(e2) a(e3) a(e4)";
	QorSetVarTraceHooks(&recordingHooks);
	std::string result = Eval(c.script);
	// Restored before the checks, so that they and the cleanup run without the recorder.
	QorInstallTraceHooks();	// back to the real trace module
	EXPECT_EQ("ok: ", result) << c.name;
	EXPECT_EQ(c.expected, Eval("array size a")) << c.name;
	// Guards against a pass in which the traces never fired.
	EXPECT_FALSE(log.ops.empty()) << c.name;
	Eval("unset -nocomplain a");
	traceLog = nullptr;
    }
}

// Removes the array named "a" from inside a read of one of its elements, so the reading code finds
// its table gone when the hook returns.
int UnsetArrayOnRead(Interp *iPtr, Var *, Var *, Qor_Obj *, Qor_Obj *,
	int flags, int, int) {
    if (flags & QOR_VAR_TRACE_READ) {
	Qor_UnsetVar(reinterpret_cast<Qor_Interp *>(iPtr), "a", 0);
    }
    return QOR_OK;
}

// A read trace that unsets the whole array while array get walks it.
TEST_F(VarTest, ArrayGetStopsWhenReadTraceUnsetsArray) {
    // Static because the installer is given the structure's address, which has to stay valid while
    // the hooks are in use.
    static const QorVarTraceHooks hooks = {UnsetArrayOnRead, nullptr};
    ASSERT_EQ("ok: ", Eval("array set a {k 1 j 2}"));
    for (const char *e : {"k", "j"}) {
	FindVar(interp, "a", e)->flags |= VF_TRACED_READ;
    }
    QorSetVarTraceHooks(&hooks);
    std::string result = Eval("array get a");
    QorInstallTraceHooks();	// back to the real trace module
    // rfind with position 0 tests only for the prefix, so any error passes whichever element was
    // read first.
    EXPECT_EQ(0u, result.rfind("error: ", 0)) << result;
    EXPECT_EQ("ok: 0", Eval("array exists a"));
}

}  // namespace
