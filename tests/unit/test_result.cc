// Results, return options and error information from the C side: legacy
// text results and their append buffer, saved results and interpreter
// state, the wrong-args message, table lookup by unique prefix, and the
// "-during" chains of try that scripts cannot easily take apart.

#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


// Sets a variable in the global frame: the tests need no variable commands.
int SetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    // Three words store first and then fall through to the read; two words only read. Either way
    // the variable's current value becomes the result.
    if (objc == 3) {
	if (!Qor_ObjSetVar2(interp, objv[1], nullptr, objv[2], QOR_VAR_REPORT)) {
	    return QOR_ERROR;
	}
    }
    Qor_Obj *valuePtr = Qor_ObjGetVar2(interp, objv[1], nullptr, QOR_VAR_REPORT);
    if (valuePtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, valuePtr);
    return QOR_OK;
}

// Joins its arguments with no separator, so "cat [catch ...] $m" yields the return code directly
// followed by the message.
int CatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    Qor_Obj *resPtr = Qor_NewObj();
    for (int i = 1; i < objc; i++) {
	Qor_AppendObjToObj(resPtr, objv[i]);
    }
    Qor_SetObjResult(interp, resPtr);
    return QOR_OK;
}

// Each test gets a fresh interpreter, so variables, results and error state cannot leak between
// tests. The interp and iPtr members refer to the same interpreter; iPtr exposes the internal
// fields that the tests inspect or set by hand.
struct ResultTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    Interp *iPtr = nullptr;
    void SetUp() override {
	interp = Qor_CreateInterp();
	iPtr = AsInterp(interp);
	Qor_CreateObjCommand(interp, "set", SetCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
    }
    void TearDown() override {
	Qor_DeleteInterp(interp);
    }
    int Eval(const std::string &script) {
	return Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    }
    // Reading through the value interface also moves any legacy text into the value, so a test
    // that needs iPtr->result must look at it before calling this.
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    // The value of a global variable, or "<unset>".
    std::string Var(const char *name) {
	Qor_Obj *valuePtr = Qor_GetVar2Ex(interp, name, nullptr, 0);
	return valuePtr ? Str(valuePtr) : "<unset>";
    }
    // A key of a dictionary held in a variable, or "<none>".
    static std::string Get(Qor_Obj *dictPtr, const char *key) {
	ObjRef keyPtr(Qor_NewStringObj(key, -1));
	Qor_Obj *valuePtr = nullptr;
	if (Qor_DictObjGet(nullptr, dictPtr, keyPtr.get(), &valuePtr) != QOR_OK
		|| valuePtr == nullptr) {
	    return "<none>";
	}
	return Str(valuePtr);
    }
    // The returned value belongs to the variable. Use it before another script overwrites that
    // variable, or hold a reference.
    Qor_Obj *VarObj(const char *name) {
	return Qor_GetVar2Ex(interp, name, nullptr, 0);
    }
};

// ---------------------------------------------------------------------
// Legacy text results.

TEST_F(ResultTest, SetResultModesAllReadBack) {
    struct Row {
	const char *what;
	std::string text;
	Qor_FreeProc *mode;
    };
    std::string longText(300, 'L');
    const Row rows[] = {
	{"short volatile", "short", QOR_VOLATILE},
	{"long volatile", longText, QOR_VOLATILE},
	{"exactly 200 volatile", std::string(200, 'x'), QOR_VOLATILE},
	{"static", "static text", QOR_STATIC},
	{"dynamic", "dynamic text", QOR_DYNAMIC},
    };
    for (const Row &row : rows) {
	char *text = const_cast<char *>(row.text.c_str());
	// QOR_DYNAMIC hands the block over to the interpreter, which frees it later. It therefore has
	// to come from Qor_Alloc and not from the row's std::string, and the copy includes the
	// terminating null.
	if (row.mode == QOR_DYNAMIC) {
	    text = static_cast<char *>(Qor_Alloc((unsigned) row.text.size() + 1));
	    std::memcpy(text, row.text.c_str(), row.text.size() + 1);
	}
	Qor_SetResult(interp, text, row.mode);
	// The string form is checked first, because Result() then moves the text into the value, which
	// the two checks on iPtr depend on.
	EXPECT_EQ(std::string(Qor_GetStringResult(interp)), row.text) << row.what;
	EXPECT_EQ(Result(), row.text) << row.what;
	// Moving into the value releases the legacy text.
	EXPECT_STREQ(iPtr->result, "") << row.what;
	EXPECT_EQ(iPtr->freeProc, nullptr) << row.what;
    }
    // A null text stands for an empty result.
    Qor_SetResult(interp, nullptr, QOR_STATIC);
    EXPECT_EQ(Result(), "");
}

TEST_F(ResultTest, VolatileCopyOfOwnText) {
    Qor_SetResult(interp, const_cast<char *>("abc"), QOR_VOLATILE);
    // The new text is the old result's own storage, so the copy has to be made before the old text
    // is released or overwritten.
    Qor_SetResult(interp, iPtr->result, QOR_VOLATILE);
    EXPECT_EQ(Result(), "abc");
    std::string longText(250, 'q');
    Qor_SetResult(interp, const_cast<char *>(longText.c_str()), QOR_VOLATILE);
    // Here the source also starts one character into the old text: of 250 characters, 249 must
    // survive.
    Qor_SetResult(interp, iPtr->result + 1, QOR_VOLATILE);
    EXPECT_EQ(Result(), longText.substr(1));
}

// A free procedure receives only the block, so the count lives outside the fixture and the test
// resets it before use.
int freedCount = 0;
void CountingFree(void *blockPtr) {
    freedCount++;
    Qor_Free(blockPtr);
}

TEST_F(ResultTest, FreeProcRunsOnceWhenReplaced) {
    freedCount = 0;
    char *block = static_cast<char *>(Qor_Alloc(8));
    std::strcpy(block, "owned");
    Qor_SetResult(interp, block, CountingFree);
    Qor_SetObjResult(interp, Qor_NewStringObj("value", -1));
    // Zero would mean a leaked block and two a double free. The count is taken before Result(), so
    // the replacement alone must have released the text.
    EXPECT_EQ(freedCount, 1);
    EXPECT_EQ(Result(), "value");
}

TEST_F(ResultTest, AppendElementQuotesAsListElements) {
    struct Row {
	std::vector<const char *> elements;
	const char *expected;
    };
    // A leading "#" is braced only in the first element, where it could otherwise start a comment
    // if the list were evaluated. The unbalanced brace in "x{" cannot be enclosed in braces, so it
    // gets a backslash.
    const Row rows[] = {
	{{"a", "b c", ""}, "a {b c} {}"},
	{{"#first", "#later"}, "{#first} #later"},
	{{"x{", "y"}, "x\\{ y"},
    };
    for (const Row &row : rows) {
	// Without the reset, the next row's elements would be appended to the previous row's list.
	Qor_ResetResult(interp);
	for (const char *element : row.elements) {
	    Qor_AppendElement(interp, element);
	}
	EXPECT_EQ(Result(), row.expected);
    }
}

TEST_F(ResultTest, AppendElementJoinsValueResultAndGrows) {
    // The first append finds a value and no legacy text, so "start" has to be carried over into
    // the append buffer.
    Qor_SetObjResult(interp, Qor_NewStringObj("start", -1));
    std::string expected = "start";
    // The words take 30, 360 and 500 characters with their spaces, which makes 895 with "start",
    // so the buffer has to grow on the way.
    for (int i = 0; i < 200; i++) {
	std::string word = "w" + std::to_string(i);
	Qor_AppendElement(interp, word.c_str());
	expected += " " + word;
    }
    EXPECT_EQ(Result(), expected);
    // A fresh legacy text after a large buffer starts over cleanly.
    Qor_SetResult(interp, const_cast<char *>("fresh"), QOR_VOLATILE);
    Qor_AppendElement(interp, "tail");
    EXPECT_EQ(Result(), "fresh tail");
}

TEST_F(ResultTest, AppendResultCopiesSharedResult) {
    // The value now has two holders, this reference and the interpreter, so appending must work on
    // a copy.
    ObjRef shared(Qor_NewStringObj("base", -1));
    Qor_SetObjResult(interp, shared.get());
    // The argument list is variadic and ends at a null pointer; the cast gives that terminator the
    // character pointer type of the other arguments.
    Qor_AppendResult(interp, "-x", "-y", static_cast<char *>(nullptr));
    EXPECT_EQ(Result(), "base-x-y");
    EXPECT_EQ(Str(shared.get()), "base");
}

TEST_F(ResultTest, ResetKeepsUnsharedResultInPlace) {
    Qor_SetObjResult(interp, Qor_NewStringObj("some text", -1));
    Qor_Obj *before = Qor_GetObjResult(interp);
    Qor_ResetResult(interp);
    // Same address, empty string and no type: an unshared result is cleared and reused instead of
    // being replaced.
    EXPECT_EQ(Qor_GetObjResult(interp), before);
    EXPECT_EQ(Result(), "");
    EXPECT_EQ(before->typePtr, nullptr);

    // A shared result is left to its other holder.
    ObjRef shared(Qor_NewStringObj("kept", -1));
    Qor_SetObjResult(interp, shared.get());
    Qor_ResetResult(interp);
    // The test still holds a reference to the old value, so its address cannot have been reused
    // and the comparison is meaningful.
    EXPECT_NE(Qor_GetObjResult(interp), shared.get());
    EXPECT_EQ(Str(shared.get()), "kept");
    EXPECT_EQ(Result(), "");
}

TEST_F(ResultTest, SaveAndRestoreResultOfEachKind) {
    // A null expected text stands for the 260 character string, which the loop below builds. The
    // setup for that row passes a local string, so only a volatile copy outlives the lambda.
    struct Row {
	const char *what;
	void (*setUp)(Qor_Interp *);
	const char *expected;
    };
    const Row rows[] = {
	{"value", [](Qor_Interp *ip) {
	    Qor_SetObjResult(ip, Qor_NewStringObj("as value", -1));
	}, "as value"},
	{"short legacy", [](Qor_Interp *ip) {
	    Qor_SetResult(ip, const_cast<char *>("in space"), QOR_VOLATILE);
	}, "in space"},
	{"long legacy", [](Qor_Interp *ip) {
	    std::string t(260, 'z');
	    Qor_SetResult(ip, const_cast<char *>(t.c_str()), QOR_VOLATILE);
	}, nullptr},
	{"append buffer", [](Qor_Interp *ip) {
	    Qor_ResetResult(ip);
	    Qor_AppendElement(ip, "p");
	    Qor_AppendElement(ip, "q r");
	}, "p {q r}"},
    };
    for (const Row &row : rows) {
	std::string expected = row.expected ? row.expected : std::string(260, 'z');
	// Every kind of result is saved twice, once to be restored and once to be discarded. Saving
	// empties the interpreter's result, so the setup runs again for each pass.
	for (int discard = 0; discard < 2; discard++) {
	    row.setUp(interp);
	    Qor_SavedResult saved;
	    Qor_SaveResult(interp, &saved);
	    EXPECT_EQ(std::string(Qor_GetStringResult(interp)), "") << row.what;
	    // A value and then an append put both forms of result to use while the saved one is away,
	    // so a saved result that still shared storage with the interpreter would be damaged.
	    Qor_SetObjResult(interp, Qor_NewStringObj("meanwhile", -1));
	    Qor_AppendElement(interp, "more");
	    if (discard) {
		Qor_DiscardResult(&saved);
		EXPECT_EQ(Result(), "meanwhile more") << row.what;
	    } else {
		Qor_RestoreResult(interp, &saved);
		EXPECT_EQ(Result(), expected) << row.what;
	    }
	}
    }
}

TEST_F(ResultTest, InterpStateRoundTrip) {
    ASSERT_EQ(Eval("throw {E CODE} oops"), QOR_ERROR);
    // Kept as a plain string, because the successful evaluation below clears errorInfo.
    std::string info = Str(iPtr->errorInfo);
    // The return code is stored with the state and comes back as the return value of the restore,
    // which is why the restore yields QOR_ERROR after a successful script.
    Qor_InterpState state = Qor_SaveInterpState(interp, QOR_ERROR);
    ASSERT_EQ(Eval("cat fine"), QOR_OK);
    EXPECT_EQ(iPtr->errorInfo, nullptr);
    EXPECT_EQ(Qor_RestoreInterpState(interp, state), QOR_ERROR);
    EXPECT_EQ(Result(), "oops");
    ASSERT_NE(iPtr->errorCode, nullptr);
    EXPECT_EQ(Str(iPtr->errorCode), "E CODE");
    EXPECT_EQ(Str(iPtr->errorInfo), info);
    ObjRef options(Qor_GetReturnOptions(interp, QOR_ERROR));
    EXPECT_EQ(Get(options.get(), "-errorcode"), "E CODE");

    // A saved state can also be dropped without being restored, and any integer is accepted as its
    // code.
    Qor_DiscardInterpState(Qor_SaveInterpState(interp, 5));
}

TEST_F(ResultTest, TransferResultCarriesErrorState) {
    Qor_Interp *other = Qor_CreateInterp();
    ASSERT_EQ(Qor_EvalEx(other, "throw {T X} moved", -1, 0), QOR_ERROR);
    Qor_TransferResult(other, QOR_ERROR, interp);
    EXPECT_EQ(Result(), "moved");
    EXPECT_EQ(Str(iPtr->errorCode), "T X");
    // The result is moved and not copied, so the source interpreter ends up empty.
    EXPECT_EQ(Str(Qor_GetObjResult(other)), "");
    // An OK transfer drops the target's stale options.
    Qor_SetObjResult(other, Qor_NewStringObj("plain", -1));
    Qor_TransferResult(other, QOR_OK, interp);
    EXPECT_EQ(Result(), "plain");
    EXPECT_EQ(iPtr->returnOpts, nullptr);
    Qor_DeleteInterp(other);
}

// ---------------------------------------------------------------------
// Return options from C.

TEST_F(ResultTest, SetReturnOptionsOutcomes) {
    struct Row {
	const char *options;
	int code;
	const char *message;	/* result after a failure, or null */
    };
    // With level 0 the code takes effect at once, so break yields QOR_BREAK. A level above 0, or
    // none given, yields QOR_RETURN. "a b c" fails as a dictionary because its last key has no
    // value, and "{a" because its brace is never closed.
    const Row rows[] = {
	{"-code break -level 0", QOR_BREAK, nullptr},
	{"-code 1 -level 0 -errorcode {Z}", QOR_ERROR, nullptr},
	{"-level 2", QOR_RETURN, nullptr},
	{"", QOR_RETURN, nullptr},
	{"-code return -level 0", QOR_RETURN, nullptr},
	{"a b c", QOR_ERROR, "expected dict but got \"a b c\""},
	{"{a", QOR_ERROR, "expected dict but got \"{a\""},
	{"-level -3", QOR_ERROR,
	    "bad -level value: expected non-negative integer but got \"-3\""},
    };
    for (const Row &row : rows) {
	Qor_ResetResult(interp);
	ObjRef options(Qor_NewStringObj(row.options, -1));
	EXPECT_EQ(Qor_SetReturnOptions(interp, options.get()), row.code)
		<< row.options;
	if (row.message) {
	    EXPECT_EQ(Result(), row.message) << row.options;
	}
    }
    Qor_ResetResult(interp);
    ObjRef twoLevels(Qor_NewStringObj("-level 2 -code 7", -1));
    ASSERT_EQ(Qor_SetReturnOptions(interp, twoLevels.get()), QOR_RETURN);
    // Each update stands for leaving one procedure level. The first lowers the level from 2 to 1
    // and still reports QOR_RETURN; the second reaches 0 and delivers code 7.
    EXPECT_EQ(QorUpdateReturnInfo(iPtr), QOR_RETURN);
    EXPECT_EQ(QorUpdateReturnInfo(iPtr), 7);
}

TEST_F(ResultTest, GetReturnOptionsStartsErrorInfoFromResult) {
    Qor_SetObjResult(interp, Qor_NewStringObj("raw failure", -1));
    // No error has been logged yet, so the error information has to be started from the result and
    // the error code falls back to NONE.
    ObjRef options(Qor_GetReturnOptions(interp, QOR_ERROR));
    EXPECT_EQ(Get(options.get(), "-code"), "1");
    EXPECT_EQ(Get(options.get(), "-level"), "0");
    EXPECT_EQ(Get(options.get(), "-errorinfo"), "raw failure");
    EXPECT_EQ(Get(options.get(), "-errorcode"), "NONE");
    EXPECT_EQ(Get(options.get(), "-errorstack"), "");
}

TEST_F(ResultTest, NoErrorStackRemovesOnlyThatKey) {
    // A shared dictionary is copied; an unshared one is changed in place.
    ObjRef shared(Qor_NewStringObj("-code 1 -errorstack {INNER x} -k v", -1));
    // The second holder is what makes the dictionary shared and forces the copy.
    ObjRef otherHolder(shared.get());
    ObjRef stripped(QorNoErrorStack(interp, shared.get()));
    EXPECT_NE(stripped.get(), shared.get());
    EXPECT_EQ(Get(stripped.get(), "-errorstack"), "<none>");
    EXPECT_EQ(Get(stripped.get(), "-k"), "v");
    EXPECT_EQ(Get(shared.get(), "-errorstack"), "INNER x");

    ObjRef own(Qor_NewStringObj("-errorstack {INNER y} -k w", -1));
    // With a single holder the same pointer comes back, and the string form checked next must no
    // longer contain the removed key.
    EXPECT_EQ(QorNoErrorStack(interp, own.get()), own.get());
    EXPECT_EQ(Str(own.get()), "-k w");
}

// ---------------------------------------------------------------------
// try's "-during" chains and handler variables.

TEST_F(ResultTest, DuringRecordsSupersededOutcomes) {
    struct Row {
	const char *what;
	const char *script;
	const char *message;
	const char *duringMessageOf;	/* -errorinfo's first line in -during */
    };
    // In the last row "first" gives way to "second" and that to "third". The -during entry read
    // here is the outcome superseded last, so it starts with "second".
    const Row rows[] = {
	{"handler error", "try {error first} on error {} {error second}",
	    "second", "first"},
	{"finally error after error", "try {error first} finally {error second}",
	    "second", "first"},
	{"finally error after handler error",
	    "try {error first} on error {} {error second} finally {error third}",
	    "third", "second"},
    };
    for (const Row &row : rows) {
	// The surrounding catch turns the failure into QOR_OK and leaves the message in m and the
	// options dictionary in o.
	std::string script = std::string("catch {") + row.script + "} m o";
	ASSERT_EQ(Eval(script), QOR_OK) << row.what << ": " << Result();
	EXPECT_EQ(Var("m"), row.message) << row.what;
	Qor_Obj *options = VarObj("o");
	ASSERT_NE(options, nullptr) << row.what;
	// Get returns text, so the nested dictionary is wrapped in a new value and parsed again by the
	// lookups below.
	ObjRef during(Qor_NewStringObj(Get(options, "-during").c_str(), -1));
	std::string info = Get(during.get(), "-errorinfo");
	// When the information is a single line, find gives npos and substr keeps all of it.
	EXPECT_EQ(info.substr(0, info.find('\n')), row.duringMessageOf)
		<< row.what << "\n  during: " << Str(during.get());
	EXPECT_EQ(Get(during.get(), "-code"), "1") << row.what;
    }
    // Only superseded errors are recorded.
    ASSERT_EQ(Eval("catch {try {cat a} finally {cat b}} m o"), QOR_OK);
    EXPECT_EQ(Get(VarObj("o"), "-during"), "<none>");
}

TEST_F(ResultTest, FailedHandlerAssignmentSkipsHandler) {
    // This makes arr an array, so the handler's attempt to store the message in plain arr has to
    // fail.
    ASSERT_EQ(Eval("set arr(x) 1"), QOR_OK);
    ASSERT_EQ(Eval("catch {try {error a} on error {arr} {set ran 1}} m o"),
	    QOR_OK) << Result();
    EXPECT_EQ(Var("ran"), "<unset>");
    Qor_Obj *options = VarObj("o");
    ASSERT_NE(options, nullptr);
    // The failed assignment is now the error that catch sees, and the original "error a" moves
    // into its -during entry.
    EXPECT_EQ(Get(options, "-code"), "1");
    ObjRef during(Qor_NewStringObj(Get(options, "-during").c_str(), -1));
    EXPECT_EQ(Get(during.get(), "-errorcode"), "NONE");
    EXPECT_NE(Var("m").find("arr"), std::string::npos) << Var("m");

    // The finally clause still runs after the failed assignment.
    ASSERT_EQ(Eval("catch {try {error a} on error {arr} {} finally {set f 1}}"),
	    QOR_OK);
    EXPECT_EQ(Var("f"), "1");
}

TEST_F(ResultTest, HandlerGetsBothVariables) {
    // The trap pattern K matches the error code {K L} by its leading word. Both variables are set
    // from the error, though the handler body itself never reads them.
    ASSERT_EQ(Eval("try {throw {K L} msg} trap K {r o} {cat handled}"), QOR_OK);
    EXPECT_EQ(Result(), "handled");
    EXPECT_EQ(Var("r"), "msg");
    EXPECT_EQ(Get(VarObj("o"), "-errorcode"), "K L");
}

// ---------------------------------------------------------------------
// Wrong-args messages.

TEST_F(ResultTest, WrongNumArgsMessages) {
    // The objc field is separate from the number of words so that a row can pass fewer than it
    // lists; with 0, the message stands alone.
    struct Row {
	std::vector<const char *> words;
	int objc;
	const char *message;
	const char *expected;
    };
    const Row rows[] = {
	{{"foo"}, 1, "x y", "wrong # args: should be \"foo x y\""},
	{{"foo", "sub"}, 2, "arg", "wrong # args: should be \"foo sub arg\""},
	{{"foo"}, 1, nullptr, "wrong # args: should be \"foo\""},
	{{"foo"}, 0, "only message", "wrong # args: should be \"only message\""},
	{{"a b", "c d", "e"}, 3, nullptr,
	    "wrong # args: should be \"a b {c d} e\""},
	{{"cmd", ""}, 2, "x", "wrong # args: should be \"cmd {} x\""},
    };
    for (const Row &row : rows) {
	std::vector<Qor_Obj *> objv;
	for (const char *word : row.words) {
	    objv.push_back(Qor_NewStringObj(word, -1));
	    // New values start without a holder. The reference keeps each word alive through the call
	    // and is dropped after the checks.
	    Qor_IncrRefCount(objv.back());
	}
	Qor_WrongNumArgs(interp, row.objc, objv.data(), row.message);
	EXPECT_EQ(Result(), row.expected);
	EXPECT_EQ(Str(iPtr->errorCode), "QOR WRONGARGS");
	for (Qor_Obj *o : objv) {
	    Qor_DecrRefCount(o);
	}
    }
}

TEST_F(ResultTest, WrongNumArgsShowsFullEntryOfLookedUpWord) {
    static const char *const subcommands[] = {"length", "range", nullptr};
    ObjRef cmd(Qor_NewStringObj("string", -1));
    ObjRef sub(Qor_NewStringObj("len", -1));
    int index;
    // The lookup succeeds by unique prefix and caches the entry in the word. The message can then
    // print "length" although the word still reads "len".
    ASSERT_EQ(Qor_GetIndexFromObj(interp, sub.get(), subcommands, "subcommand",
	    0, &index), QOR_OK);
    Qor_Obj *objv[] = {cmd.get(), sub.get()};
    Qor_WrongNumArgs(interp, 2, objv, "string");
    EXPECT_EQ(Result(), "wrong # args: should be \"string length string\"");
}

TEST_F(ResultTest, WrongNumArgsAlternative) {
    Qor_Obj *word = Qor_NewStringObj("foo", -1);
    Qor_IncrRefCount(word);
    Qor_WrongNumArgs(interp, 1, &word, "a");
    // With this flag set, the next message is joined to the previous one by "or". The call clears
    // the flag again, so an alternative has to be requested each time.
    iPtr->flags |= INTERP_ALTERNATE_WRONG_ARGS;
    Qor_WrongNumArgs(interp, 1, &word, "a b");
    EXPECT_EQ(Result(),
	    "wrong # args: should be \"foo a\" or \"foo a b\"");
    EXPECT_FALSE(iPtr->flags & INTERP_ALTERNATE_WRONG_ARGS);
    Qor_DecrRefCount(word);
}

TEST_F(ResultTest, WrongNumArgsShowsWordsBeforeRewrite) {
    // "alias x" was rewritten to "target pre x": the message shows "alias".
    std::vector<ObjRef> typed = {ObjRef(Qor_NewStringObj("alias", -1)),
	    ObjRef(Qor_NewStringObj("x", -1))};
    std::vector<ObjRef> rewritten = {ObjRef(Qor_NewStringObj("target", -1)),
	    ObjRef(Qor_NewStringObj("pre", -1)), ObjRef(Qor_NewStringObj("x", -1))};
    Qor_Obj *source[] = {typed[0].get(), typed[1].get()};
    Qor_Obj *objv[] = {rewritten[0].get(), rewritten[1].get(),
	    rewritten[2].get()};
    // One typed word was replaced by two inserted ones. The message therefore takes source[0],
    // skips objv[0] and objv[1], and continues with objv[2], giving "alias x".
    iPtr->wordRewrite.sourceObjs = source;
    iPtr->wordRewrite.numRemovedObjs = 1;
    iPtr->wordRewrite.numInsertedObjs = 2;
    Qor_WrongNumArgs(interp, 3, objv, "y");
    EXPECT_EQ(Result(), "wrong # args: should be \"alias x y\"");
    // Fewer words than were inserted: printed as given.
    Qor_WrongNumArgs(interp, 1, objv, "y");
    EXPECT_EQ(Result(), "wrong # args: should be \"target y\"");
    // The source array is local to this test, while the interpreter lives on until TearDown, so
    // the pointer must not stay behind.
    iPtr->wordRewrite.sourceObjs = nullptr;
}

// ---------------------------------------------------------------------
// Table lookup.

TEST_F(ResultTest, IndexLookupOutcomes) {
    static const char *const three[] = {"-a", "-b", "-c", nullptr};
    static const char *const two[] = {"-a", "-b", nullptr};
    static const char *const one[] = {"only", nullptr};
    static const char *const none[] = {nullptr};
    // Empty entries are left out of the message but still count as positions, so "s" finds
    // "second" at index 4.
    static const char *const gaps[] = {"", "", "first", "", "second", "third",
	    nullptr};
    // An exact match wins over longer entries with the same start: "app" is index 0, while "ap"
    // fits all three and is ambiguous.
    static const char *const prefixes[] = {"app", "append", "apply", nullptr};
    struct Row {
	const char *const *table;
	const char *word;
	int flags;
	int index;		/* -1: failure */
	const char *message;
    };
    const Row rows[] = {
	{three, "-b", 0, 1, nullptr},
	{three, "-foo", 0, -1, "bad option \"-foo\": must be -a, -b, or -c"},
	{two, "-x", 0, -1, "bad option \"-x\": must be -a or -b"},
	{one, "x", 0, -1, "bad option \"x\": must be only"},
	{three, "-", 0, -1, "ambiguous option \"-\": must be -a, -b, or -c"},
	{three, "-", QOR_EXACT, -1, "bad option \"-\": must be -a, -b, or -c"},
	{one, "on", 0, 0, nullptr},
	{one, "on", QOR_EXACT, -1, "bad option \"on\": must be only"},
	{one, "", 0, -1, "bad option \"\": must be only"},
	{none, "x", 0, -1, "bad option \"x\": no valid options"},
	{gaps, "z", 0, -1, "bad option \"z\": must be first, second, or third"},
	{gaps, "s", 0, 4, nullptr},
	{gaps, "", 0, 0, nullptr},
	{prefixes, "app", 0, 0, nullptr},
	{prefixes, "appe", 0, 1, nullptr},
	{prefixes, "ap", 0, -1,
	    "ambiguous option \"ap\": must be app, append, or apply"},
    };
    for (const Row &row : rows) {
	ObjRef word(Qor_NewStringObj(row.word, -1));
	// The value -7 is neither an index nor the failure mark in the table, so a success that left
	// the index unwritten would show.
	int index = -7;
	Qor_ResetResult(interp);
	int code = Qor_GetIndexFromObj(interp, word.get(), row.table, "option",
		row.flags, &index);
	if (row.index >= 0) {
	    EXPECT_EQ(code, QOR_OK) << row.word << ": " << Result();
	    EXPECT_EQ(index, row.index) << row.word;
	} else {
	    EXPECT_EQ(code, QOR_ERROR) << row.word;
	    EXPECT_EQ(Result(), row.message) << row.word;
	    // The expected code is built as a real list, so that an empty or unusual word is quoted
	    // the same way as in the interpreter's error code.
	    Qor_Obj *codeWords[] = {Qor_NewStringObj("QOR", -1),
		    Qor_NewStringObj("LOOKUP", -1), Qor_NewStringObj("INDEX", -1),
		    Qor_NewStringObj("option", -1), word.get()};
	    ObjRef expectedCode(Qor_NewListObj(5, codeWords));
	    EXPECT_EQ(Str(iPtr->errorCode), Str(expectedCode.get())) << row.word;
	}
    }
}

TEST_F(ResultTest, IndexLookupIsCachedPerTable) {
    // The lookup steps through the table by the given structure size and reads the name at the
    // start of each entry, so name must stay the first member.
    struct Entry {
	const char *name;
	int value;
    };
    static const Entry entries[] = {{"alpha", 10}, {"beta", 20}, {nullptr, 0}};
    // The order is reversed, so an index cached for the first table would give 1 here instead of
    // 0.
    static const char *const other[] = {"beta", "alpha", nullptr};
    ObjRef word(Qor_NewStringObj("be", -1));
    int index;
    ASSERT_EQ(Qor_GetIndexFromObjStruct(interp, word.get(), entries,
	    (int) sizeof(Entry), "name", 0, &index), QOR_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(word->typePtr, &qorIndexType);
    EXPECT_EQ(Str(word.get()), "be");
    // Another table is looked up afresh, then cached in turn.
    ASSERT_EQ(Qor_GetIndexFromObj(interp, word.get(), other, "name", 0, &index),
	    QOR_OK);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(Qor_GetIndexFromObjStruct(interp, word.get(), entries,
	    (int) sizeof(Entry), "name", 0, &index), QOR_OK);
    EXPECT_EQ(index, 1);
    // A regenerated string form is the full entry.
    Qor_InvalidateStringRep(word.get());
    EXPECT_EQ(Str(word.get()), "beta");
    // The type cannot be reached by conversion.
    ObjRef plain(Qor_NewStringObj("x", -1));
    EXPECT_EQ(Qor_ConvertToType(interp, plain.get(), &qorIndexType), QOR_ERROR);
    EXPECT_EQ(Result(),
	    "can't convert value to index except via Qor_GetIndexFromObj API");
}

TEST_F(ResultTest, IndexLookupWithoutInterpLeavesNoMessage) {
    static const char *const table[] = {"x", nullptr};
    ObjRef word(Qor_NewStringObj("y", -1));
    Qor_SetObjResult(interp, Qor_NewStringObj("untouched", -1));
    int index;
    // There is no interpreter to report to, so the return code alone carries the failure, and the
    // fixture's result serves as a witness.
    EXPECT_EQ(Qor_GetIndexFromObj(nullptr, word.get(), table, "w", 0, &index),
	    QOR_ERROR);
    EXPECT_EQ(Result(), "untouched");
}

// ---------------------------------------------------------------------
// Error logging, variables and cancellation.

TEST_F(ResultTest, ErrorVariablesFollowEachError) {
    struct Row {
	const char *script;
	const char *errorCode;
	const char *errorInfoStart;
    };
    // The third script supplies its own error information, which then opens the trace in place of
    // the message.
    const Row rows[] = {
	{"error first", "NONE", "first\n    while executing\n\"error first\""},
	{"throw {A B} second", "A B", "second\n    while executing"},
	{"error third info C", "C", "info"},
    };
    for (const Row &row : rows) {
	std::string script = std::string("catch {") + row.script + "}";
	ASSERT_EQ(Eval(script), QOR_OK);
	EXPECT_EQ(Var("errorCode"), row.errorCode) << row.script;
	// Searching backwards from position 0 can only match at the very start, so this compares just
	// the beginning and ignores the rest of the trace.
	EXPECT_EQ(Var("errorInfo").rfind(row.errorInfoStart, 0), 0u)
		<< row.script << "\n  errorInfo: " << Var("errorInfo");
    }
}

TEST_F(ResultTest, ErrorVariablesSeenRightAfterFailure) {
    // An embedder reading the variables after a failed evaluation.
    ASSERT_EQ(Eval("cat a\nthrow {X Y} late"), QOR_ERROR);
    EXPECT_EQ(Var("errorInfo"), Str(iPtr->errorInfo));
    EXPECT_EQ(Var("errorCode"), "X Y");
}

TEST_F(ResultTest, ErrorStackNamesInnerCommand) {
    ASSERT_EQ(Eval("catch {cat a; error deep} m o"), QOR_OK);
    EXPECT_EQ(Get(VarObj("o"), "-errorstack"), "INNER {error deep}");
    // The error stack is restarted only while resetErrorStack is set. Clearing the field by hand
    // turns the second call into a no-op.
    QorErrorStackResetIf(interp, "other", -1);
    EXPECT_EQ(Str(iPtr->errorStack), "INNER other");
    iPtr->resetErrorStack = 0;
    QorErrorStackResetIf(interp, "ignored", -1);
    EXPECT_EQ(Str(iPtr->errorStack), "INNER other");
}

TEST_F(ResultTest, LogCommandInfoOncePerLevel) {
    const char *script = "first line\nsecond line";
    Qor_SetObjResult(interp, Qor_NewStringObj("msg", -1));
    // "first line" and its newline take 11 characters, so script + 11 is the start of "second
    // line" and the error line becomes 2.
    Qor_LogCommandInfo(interp, script, script + 11, 11);
    EXPECT_EQ(Qor_GetErrorLine(interp), 2);
    // While the flag is set, the call must add nothing; otherwise "first line" would appear twice
    // in the expected text. Once it is cleared, the same command is logged as the calling level.
    iPtr->flags |= ERR_ALREADY_LOGGED;
    Qor_LogCommandInfo(interp, script, script, 10);
    iPtr->flags &= ~ERR_ALREADY_LOGGED;
    Qor_LogCommandInfo(interp, script, script, 10);
    EXPECT_EQ(Str(iPtr->errorInfo),
	    "msg\n    while executing\n\"second line\"\n"
	    "    invoked from within\n\"first line\"");
}

TEST_F(ResultTest, UnwindingCancellationPassesThroughCatch) {
    struct Row {
	int flags;
	int code;
	const char *result;
    };
    // Without the unwind flag, catch treats the cancellation as an ordinary error: it returns 1, m
    // holds "eval canceled", and cat joins the two. With the flag, catch does not stop it and the
    // whole script fails.
    const Row rows[] = {
	{0, QOR_OK, "1eval canceled"},
	{QOR_CANCEL_UNWIND, QOR_ERROR, "eval unwound"},
    };
    for (const Row &row : rows) {
	// Each row uses an interpreter of its own, so a cancellation from one row cannot affect the
	// next.
	Qor_Interp *ip = Qor_CreateInterp();
	Qor_CreateObjCommand(ip, "cat", CatCmd, nullptr, nullptr);
	ASSERT_EQ(Qor_CancelEval(ip, nullptr, nullptr, row.flags), QOR_OK);
	int code = Qor_EvalEx(ip, "cat [catch {cat x} m] $m", -1, 0);
	EXPECT_EQ(code, row.code) << row.flags;
	EXPECT_EQ(Str(Qor_GetObjResult(ip)), row.result) << row.flags;
	Qor_DeleteInterp(ip);
    }
}

TEST_F(ResultTest, DeepCatchNestingStaysOffNativeStack) {
    // Far deeper than native recursion per level would allow.
    const int depth = 6000;
    // The limit has to exceed the nesting depth, with some room for the outer catch and the
    // innermost command; otherwise the script would fail on the limit itself.
    Qor_SetRecursionLimit(interp, depth + 100);
    std::string script;
    for (int i = 0; i < depth; i++) {
	// Even levels are try and odd ones catch, so the innermost, number 5999, is a catch. It
	// absorbs the error there, every level above completes normally, and the outermost catch
	// returns 0.
	script += (i % 2) ? "catch {" : "try {";
    }
    script += "error bottom";
    for (int i = 0; i < depth; i++) {
	script += "}";
    }
    ASSERT_EQ(Eval("catch {" + script + "} m"), QOR_OK) << Result();
    EXPECT_EQ(Result(), "0");
}

}  // namespace
