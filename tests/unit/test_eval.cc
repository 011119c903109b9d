// Interpreters, the command table and evaluation, seen from an embedding
// program: creation and deletion, commands that change themselves while
// running, NRE depth, nesting limits, cancellation from another thread.

#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {


// Reads the error code straight from the internal interpreter record. A null field becomes "", so
// tests can write an empty string in their tables for "no error code set".
std::string ErrorCode(Qor_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    return iPtr->errorCode ? Str(iPtr->errorCode) : "";
}

// Returns its arguments concatenated.
int CatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    // The loop starts at 1 because objv[0] is the command's own name. With no arguments the result
    // is the empty string.
    Qor_Obj *resPtr = Qor_NewObj();
    for (int i = 1; i < objc; i++) {
	Qor_AppendObjToObj(resPtr, objv[i]);
    }
    Qor_SetObjResult(interp, resPtr);
    return QOR_OK;
}

// Counts its calls in an int passed as client data.
int CountCmd(ClientData cd, Qor_Interp *, int, Qor_Obj *const[]) {
    ++*static_cast<int *>(cd);
    return QOR_OK;
}

// Delete-callback counterpart of CountCmd. It adds one to the int handed over as delete data, so a
// test can tell how many times a command's deletion ran.
void CountDelete(ClientData cd) {
    ++*static_cast<int *>(cd);
}

// Gives each test its own interpreter with the `cat` command installed. A test that deletes the
// interpreter itself must set `interp` to nullptr, or TearDown would delete it a second time.
struct InterpTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    void SetUp() override {
	interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
    }
    void TearDown() override {
	if (interp) {
	    Qor_DeleteInterp(interp);
	}
    }
    // Passes the length explicitly, so the script is not measured by searching for a terminating
    // NUL.
    int Eval(const std::string &script) {
	return Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    }
    // Returns a std::string of its own, so the text stays valid after a later evaluation replaces
    // the interpreter's result.
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
};

TEST_F(InterpTest, EmbeddingPath) {
    int calls = 0;
    // No delete callback is registered, so nothing touches `calls` when TearDown deletes the
    // interpreter after this local has gone.
    ASSERT_NE(Qor_CreateObjCommand(interp, "count", CountCmd, &calls, nullptr), nullptr);
    // The bracketed call runs first and yields "bc", which the outer `cat` appends to "a", giving
    // "abc".
    EXPECT_EQ(Eval("count; count; cat a [cat b c]"), QOR_OK);
    EXPECT_EQ(Result(), "abc");
    EXPECT_EQ(calls, 2);

    Qor_Obj *script = Qor_NewStringObj("cat x y", -1);
    // The test holds its own reference because the same value is evaluated twice, once with flags
    // 0 and once with QOR_EVAL_DIRECT. Both routes must give the same result.
    Qor_IncrRefCount(script);
    EXPECT_EQ(Qor_EvalObjEx(interp, script, 0), QOR_OK);
    EXPECT_EQ(Result(), "xy");
    EXPECT_EQ(Qor_EvalObjEx(interp, script, QOR_EVAL_DIRECT), QOR_OK);
    EXPECT_EQ(Result(), "xy");
    Qor_DecrRefCount(script);

    Qor_Obj *words[] = {Qor_NewStringObj("cat", -1), Qor_NewStringObj("p", -1)};
    for (Qor_Obj *w : words) Qor_IncrRefCount(w);
    EXPECT_EQ(Qor_EvalObjv(interp, 2, words, 0), QOR_OK);
    EXPECT_EQ(Result(), "p");
    for (Qor_Obj *w : words) Qor_DecrRefCount(w);

    EXPECT_EQ(Qor_GlobalEval(interp, "cat g"), QOR_OK);
    EXPECT_EQ(Result(), "g");
    // The pieces are joined into one script, "cat vw", before evaluation, hence the result "vw".
    // The cast on the terminator matters: a variadic call does no conversion for us, so the end
    // marker must be passed as a char pointer.
    EXPECT_EQ(Qor_VarEval(interp, "cat ", "v", "w", static_cast<char *>(nullptr)), QOR_OK);
    EXPECT_EQ(Result(), "vw");
    EXPECT_FALSE(Qor_InterpActive(interp));
    EXPECT_FALSE(Qor_InterpDeleted(interp));
}

TEST_F(InterpTest, VersionAndPlatform) {
    int major, minor, patch, type;
    Qor_GetVersion(&major, &minor, &patch, &type);
    // One comparison covers all three numbers: 8 * 100 + 6 * 10 + 1 = 861, which agrees with the
    // "8.6.1" expected of qor_patchLevel below.
    EXPECT_EQ(major * 100 + minor * 10 + patch, 861);
    EXPECT_EQ(type, QOR_FINAL_RELEASE);
    // A null `elem` means a scalar variable, otherwise it names an array element. The byteOrder
    // and pointerSize rows hold on little-endian targets with 8-byte pointers, so this test is
    // tied to such a platform.
    struct { const char *name, *elem, *want; } rows[] = {
	{"qor_platform", "byteOrder", "littleEndian"},
	{"qor_platform", "pointerSize", "8"},
	{"qor_platform", "wordSize", "4"},
	{"qor_version", nullptr, "8.6"},
	{"qor_patchLevel", nullptr, "8.6.1"},
    };
    for (auto &r : rows) {
	Qor_Obj *v = Qor_GetVar2Ex(interp, r.name, r.elem, QOR_VAR_REPORT);
	ASSERT_NE(v, nullptr) << r.name;
	EXPECT_EQ(Str(v), r.want) << r.name << "(" << (r.elem ? r.elem : "") << ")";
    }
}

// A command that deletes itself, renames itself or deletes its interpreter
// while it runs; the sanitizers check that nothing is used after it goes.
enum class Mischief { DELETE_SELF, RENAME_SELF, DELETE_INTERP, RECREATE_SELF };

// The action is picked by the Mischief value behind the client data, which lives in the calling
// test and must outlive the evaluation. Whatever the action was, control then goes on to use
// `interp` again, which is the point of the exercise.
int MischiefCmd(ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[]) {
    switch (*static_cast<Mischief *>(cd)) {
    case Mischief::DELETE_SELF:
	Qor_DeleteCommand(interp, "mischief");
	break;
    case Mischief::RENAME_SELF:
	QorRenameCommand(interp, "mischief", "renamed");
	break;
    case Mischief::DELETE_INTERP:
	Qor_DeleteInterp(interp);
	break;
    case Mischief::RECREATE_SELF:
	// Puts CatCmd behind the name while this function is still running. The current call finishes
	// here, and the next `mischief x` runs CatCmd and yields "x".
	Qor_CreateObjCommand(interp, "mischief", CatCmd, nullptr, nullptr);
	break;
    }
    // In the DELETE_INTERP case this writes to an interpreter that has already been deleted. It
    // works because the running evaluation keeps the structure alive until it returns.
    Qor_SetObjResult(interp, Qor_NewStringObj("survived", -1));
    return QOR_OK;
}

// Each row runs one script in a fresh interpreter. In the "mischief; renamed" row the second call
// repeats the rename under the new name, but MischiefCmd does not look at the rename's return code
// and overwrites the result, so the script still ends with "survived". Where the interpreter is
// deleted, a command that ends the script returns QOR_OK, while further commands turn the outcome
// into QOR_ERROR.
TEST(Mischief, CommandsThatChangeThemselvesWhileRunning) {
    struct Row {
	Mischief what;
	const char *script;
	int code;
	const char *result;
    } rows[] = {
	{Mischief::DELETE_SELF, "mischief", QOR_OK, "survived"},
	{Mischief::DELETE_SELF, "mischief; mischief", QOR_ERROR,
	 "invalid command name \"mischief\""},
	{Mischief::RENAME_SELF, "mischief; renamed", QOR_OK, "survived"},
	{Mischief::RECREATE_SELF, "mischief; mischief x", QOR_OK, "x"},
	{Mischief::DELETE_INTERP, "mischief", QOR_OK, nullptr},
	{Mischief::DELETE_INTERP, "mischief; mischief", QOR_ERROR, nullptr},
	{Mischief::DELETE_INTERP, "cat [mischief] [cat more]", QOR_ERROR, nullptr},
    };
    for (const Row &r : rows) {
	Qor_Interp *interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
	// A copy is needed because `r` is const and client data is a pointer to non-const.
	Mischief what = r.what;
	Qor_CreateObjCommand(interp, "mischief", MischiefCmd, &what, nullptr);
	int code = Qor_Eval(interp, r.script);
	EXPECT_EQ(code, r.code) << r.script;
	// A null expected result marks the rows in which the script deleted the interpreter. Reading
	// the result or deleting again would then use a dangling pointer.
	if (r.result == nullptr) {
	    continue;	// the interpreter went when the evaluation returned
	}
	EXPECT_EQ(Str(Qor_GetObjResult(interp)), r.result) << r.script;
	Qor_DeleteInterp(interp);
    }
}

// Entry points other than the evaluators keep the interpreter alive too.
TEST(Mischief, DeletingTheInterpreterThroughOtherEntryPoints) {
    // Each `call` is a lambda without captures, so it converts to a plain function pointer. What
    // it needs comes in through the interpreter and the word to run.
    struct Row {
	const char *name;
	int (*call)(Qor_Interp *interp, Qor_Obj *word);
    } rows[] = {
	{"hidden invocation", [](Qor_Interp *interp, Qor_Obj *word) {
	    // The command is hidden under its own name, so the same `word` finds it in the hidden
	    // table.
	    Qor_HideCommand(interp, "mischief", "mischief");
	    return QorObjInvoke(interp, 1, &word, QOR_INVOKE_HIDDEN);
	}},
	{"NRE call from a plain caller", [](Qor_Interp *interp, Qor_Obj *word) {
	    // The address of `word` travels as client data and serves as a one-element word array for
	    // Qor_NREvalObjv. It stays valid because Qor_NRCallObjProc finishes the evaluation before
	    // this lambda returns.
	    return Qor_NRCallObjProc(interp, [](ClientData cd, Qor_Interp *interp,
		    int, Qor_Obj *const[]) {
		return Qor_NREvalObjv(interp, 1, static_cast<Qor_Obj **>(cd), 0);
	    }, &word, 0, nullptr);
	}},
	{"script value", [](Qor_Interp *interp, Qor_Obj *word) {
	    return Qor_EvalObjEx(interp, word, 0);
	}},
    };
    for (const Row &r : rows) {
	Qor_Interp *interp = Qor_CreateInterp();
	Mischief what = Mischief::DELETE_INTERP;
	Qor_CreateObjCommand(interp, "mischief", MischiefCmd, &what, nullptr);
	Qor_Obj *word = Qor_NewStringObj("mischief", -1);
	Qor_IncrRefCount(word);
	// QOR_OK is expected although the interpreter dies, since the command itself succeeds and
	// nothing follows it. There is no Qor_DeleteInterp in this loop because the command has
	// already made that call.
	EXPECT_EQ(r.call(interp, word), QOR_OK) << r.name;
	// The word outlives the interpreter thanks to the test's own reference, and is released
	// without needing the interpreter.
	Qor_DecrRefCount(word);
    }
}

// Deletes the interpreter and then tries a nested evaluation in it. The code, result and error
// code are copied out through the client data while the outer evaluation still keeps the
// interpreter alive, because the test cannot read them once that evaluation returns.
int EvalAfterDeleteCmd(ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[]) {
    Qor_DeleteInterp(interp);
    auto *out = static_cast<std::pair<int, std::string> *>(cd);
    out->first = Qor_Eval(interp, "cat x");
    out->second = Str(Qor_GetObjResult(interp)) + "|" + ErrorCode(interp);
    return QOR_OK;
}

TEST(Deletion, EvaluationInDeletedInterpreterFails) {
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
    std::pair<int, std::string> seen;
    Qor_CreateObjCommand(interp, "kill", EvalAfterDeleteCmd, &seen, nullptr);
    // From here on `interp` must not be used: the evaluation that just ended was the last thing
    // holding it. What the test checks is in `seen`.
    Qor_Eval(interp, "kill");
    EXPECT_EQ(seen.first, QOR_ERROR);
    EXPECT_EQ(seen.second, "attempt to call eval in deleted interpreter|"
	    "QOR IDELETE {attempt to call eval in deleted interpreter}");
}

// Deletion callbacks, associated data and the order teardown runs them in.
struct TeardownLog {
    std::vector<std::string> events;
    Qor_Interp *interp = nullptr;
};

void LogAssoc(ClientData cd, Qor_Interp *interp) {
    auto *log = static_cast<TeardownLog *>(cd);
    log->events.push_back("assoc");
    // The size check makes the registration happen once. Two "command" events come first, so the
    // first call here is event 3 and adds the "late" entry. The call for that entry is event 4,
    // fails the check and ends the chain.
    if (log->events.back() == "assoc" && log->events.size() == 3) {
	// A callback that adds an entry during teardown: it must still run.
	Qor_SetAssocData(interp, "late", LogAssoc, cd);
    }
}

void LogCmdDelete(ClientData cd) {
    static_cast<TeardownLog *>(cd)->events.push_back("command");
}

TEST(Deletion, TeardownRunsCallbacks) {
    TeardownLog log;
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_CreateObjCommand(interp, "c1", CatCmd, &log, LogCmdDelete);
    Qor_CreateObjCommand(interp, "::ns::c2", CatCmd, &log, LogCmdDelete);
    Qor_CallWhenDeleted(interp, LogAssoc, &log);
    // Removal has to match on both the procedure and its data. This entry differs from the one
    // above just in its null data, and if it were left in place LogAssoc would dereference that
    // null during teardown.
    Qor_CallWhenDeleted(interp, LogAssoc, nullptr);
    Qor_DontCallWhenDeleted(interp, LogAssoc, nullptr);
    Qor_DeleteInterp(interp);
    // Commands go before associated data, including the one in the ::ns namespace. The second
    // "assoc" comes from the entry LogAssoc added while teardown was under way.
    std::vector<std::string> want = {"command", "command", "assoc", "assoc"};
    EXPECT_EQ(log.events, want);
}

TEST_F(InterpTest, AssocData) {
    int deleted = 0;
    Qor_InterpDeleteProc *proc = nullptr;
    // An unknown key yields null, which is checked before anything is stored under it.
    EXPECT_EQ(Qor_GetAssocData(interp, "k", &proc), nullptr);
    Qor_SetAssocData(interp, "k", [](ClientData cd, Qor_Interp *) {
	++*static_cast<int *>(cd);
    }, &deleted);
    EXPECT_EQ(Qor_GetAssocData(interp, "k", &proc), &deleted);
    EXPECT_NE(proc, nullptr);
    // Deleting the entry runs its callback at once, raising `deleted` to 1. It also means no
    // callback is left to touch that local when TearDown deletes the interpreter.
    Qor_DeleteAssocData(interp, "k");
    EXPECT_EQ(deleted, 1);
    // The out parameter for the delete procedure is optional, so null is accepted here.
    EXPECT_EQ(Qor_GetAssocData(interp, "k", nullptr), nullptr);
}

TEST_F(InterpTest, RecreatedCommandRunsOldDeleteAndRecachesName) {
    int firstCalls = 0, secondCalls = 0, firstDeleted = 0;
    Qor_CreateObjCommand(interp, "c", CountCmd, &firstCalls, nullptr);
    // The record is read, changed and written back, so the procedure and its data stay as they
    // were and just the delete callback is replaced.
    Qor_CmdInfo info;
    ASSERT_TRUE(Qor_GetCommandInfo(interp, "c", &info));
    info.deleteProc = CountDelete;
    info.deleteData = &firstDeleted;
    Qor_SetCommandInfo(interp, "c", &info);

    Qor_Obj *word = Qor_NewStringObj("c", -1);
    Qor_IncrRefCount(word);
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &word, 0), QOR_OK);
    // The evaluation leaves the command lookup cached inside the word. The rest of the test
    // depends on that cache being there, as it checks that the cache is not trusted once the
    // command changes.
    EXPECT_EQ(word->typePtr, &qorCmdNameType);
    // Replacing the command runs the old delete callback and must make the cached lookup stale.
    // The next evaluation of the same word therefore counts in `secondCalls`, and `firstCalls`
    // stays at 1.
    Qor_CreateObjCommand(interp, "c", CountCmd, &secondCalls, nullptr);
    EXPECT_EQ(firstDeleted, 1);
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &word, 0), QOR_OK);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);
    Qor_DeleteCommand(interp, "c");
    // The word still carries its cached lookup, but the command is gone, so the name has to be
    // looked up again and the call fails.
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &word, 0), QOR_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"c\"");
    Qor_DecrRefCount(word);
}

// Ends every word with a slash, the command name included, so word boundaries show in the result:
// `s a {b c}` gives "s/a/b c/". It also checks that the argument array ends in a null pointer
// beyond argc.
int StringCmd(ClientData, Qor_Interp *interp, int argc, const char *argv[]) {
    std::string joined;
    for (int i = 0; i < argc; i++) joined += std::string(argv[i]) + "/";
    EXPECT_EQ(argv[argc], nullptr);
    Qor_SetObjResult(interp, Qor_NewStringObj(joined.c_str(), -1));
    return QOR_OK;
}

TEST_F(InterpTest, CommandInfoAndStringCommands) {
    ASSERT_NE(Qor_CreateCommand(interp, "s", StringCmd, nullptr, nullptr), nullptr);
    EXPECT_EQ(Eval("s a {b c}"), QOR_OK);
    EXPECT_EQ(Result(), "s/a/b c/");
    Qor_CmdInfo info;
    ASSERT_EQ(Qor_GetCommandInfo(interp, "s", &info), 1);
    // This flag tells a command created with a string procedure (0) from one created with a value
    // procedure (1).
    EXPECT_EQ(info.isNativeObjectProc, 0);
    EXPECT_EQ(info.proc, StringCmd);
    EXPECT_EQ(info.namespacePtr, Qor_GetGlobalNamespace(interp));
    ASSERT_EQ(Qor_GetCommandInfo(interp, "cat", &info), 1);
    EXPECT_EQ(info.isNativeObjectProc, 1);
    EXPECT_EQ(info.objProc, CatCmd);
    EXPECT_EQ(Qor_GetCommandInfo(interp, "nope", &info), 0);

    // The value-based side of a value command called with strings.
    ASSERT_EQ(Qor_GetCommandInfo(interp, "cat", &info), 1);
    const char *argv[] = {"cat", "x", "y", nullptr};
    // `cat` was created with a value procedure, yet its record also offers a string procedure.
    // That one must be called with the `clientData` from the same record. The count of 3 leaves
    // out the terminating null.
    EXPECT_EQ(info.proc(info.clientData, interp, 3, argv), QOR_OK);
    EXPECT_EQ(Result(), "xy");

    // Re-creating a string command with the same data keeps the record.
    Qor_Command before = Qor_FindCommand(interp, "s", nullptr, 0);
    // The token stays the same although the command changes from a string procedure to a value
    // procedure. The call below then shows the new behaviour: "qr", without the command name and
    // slashes.
    Qor_Command after = Qor_CreateObjCommand(interp, "s", CatCmd, nullptr, nullptr);
    EXPECT_EQ(before, after);
    EXPECT_EQ(Eval("s q r"), QOR_OK);
    EXPECT_EQ(Result(), "qr");
}

TEST_F(InterpTest, CommandNames) {
    // Neither ::a nor ::a::b exists yet, so creating the command has to create both namespaces.
    Qor_Command cmd = Qor_CreateObjCommand(interp, "::a::b::leaf", CatCmd, nullptr, nullptr);
    ASSERT_NE(cmd, nullptr);
    // `name` is what the lookup is given, `simple` the last part and `full` the qualified name.
    // The name without leading colons resolves from the global namespace, which is current here.
    struct { const char *name, *simple, *full; } rows[] = {
	{"cat", "cat", "::cat"},
	{"::a::b::leaf", "leaf", "::a::b::leaf"},
	{"a::b::leaf", "leaf", "::a::b::leaf"},
	{"::qor::unsupported::representation", "representation",
	 "::qor::unsupported::representation"},
	{"rename", "rename", "::rename"},
    };
    for (auto &r : rows) {
	Qor_Command token = Qor_FindCommand(interp, r.name, nullptr, 0);
	ASSERT_NE(token, nullptr) << r.name;
	EXPECT_STREQ(Qor_GetCommandName(interp, token), r.simple);
	Qor_Obj *full = Qor_NewObj();
	Qor_GetCommandFullName(interp, token, full);
	EXPECT_EQ(Str(full), r.full) << r.name;
	// The value was never given a reference, so it is freed directly instead of by dropping a
	// count.
	QorFreeObj(full);
    }
    EXPECT_STREQ(Qor_GetCommandName(interp, nullptr), "");
    // A name that ends in "::" has no last part to name the command, so creation returns null.
    EXPECT_EQ(Qor_CreateObjCommand(interp, "::a::", CatCmd, nullptr, nullptr), nullptr);
    EXPECT_EQ(Eval("a::b::leaf x"), QOR_OK);
    EXPECT_EQ(Result(), "x");
}

TEST_F(InterpTest, HideAndExpose) {
    Qor_CreateObjCommand(interp, "::ns::inner", CatCmd, nullptr, nullptr);
    // The rows build on one another and must stay in order. The first one hides `cat` as
    // "hiddencat"; later rows need `cat` to be missing, or the token "hiddencat" to be taken, to
    // get their errors.
    struct Row {
	bool hide;
	const char *a, *b;
	int code;
	const char *message, *errorCode;
    } rows[] = {
	{true, "cat", "hiddencat", QOR_OK, "", ""},
	{true, "cat", "x", QOR_ERROR, "unknown command \"cat\"", "QOR LOOKUP COMMAND cat"},
	{true, "rename", "a::b", QOR_ERROR,
	 "cannot use namespace qualifiers in hidden command token (rename)",
	 "QOR VALUE HIDDENTOKEN"},
	{true, "ns::inner", "inner", QOR_ERROR,
	 "can only hide global namespace commands (use rename then hide)",
	 "QOR HIDE NON_GLOBAL"},
	{true, "rename", "hiddencat", QOR_ERROR,
	 "hidden command named \"hiddencat\" already exists", "QOR HIDE ALREADY_HIDDEN"},
	{false, "nothidden", "x", QOR_ERROR, "unknown hidden command \"nothidden\"",
	 "QOR LOOKUP HIDDENTOKEN nothidden"},
	{false, "hiddencat", "a::b", QOR_ERROR,
	 "cannot expose to a namespace (use expose to toplevel, then rename)",
	 "QOR EXPOSE NON_GLOBAL"},
	{false, "hiddencat", "rename", QOR_ERROR,
	 "exposed command \"rename\" already exists", "QOR EXPOSE COMMAND_EXISTS"},
    };
    for (const Row &r : rows) {
	// Clears the message and error code of the previous row, without which a successful row could
	// not expect both to be empty.
	Qor_ResetResult(interp);
	int code = r.hide ? Qor_HideCommand(interp, r.a, r.b)
		: Qor_ExposeCommand(interp, r.a, r.b);
	EXPECT_EQ(code, r.code) << r.a << " " << r.b;
	EXPECT_EQ(Result(), r.message) << r.a << " " << r.b;
	EXPECT_EQ(ErrorCode(interp), r.errorCode) << r.a << " " << r.b;
    }
    EXPECT_EQ(Eval("cat a"), QOR_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"cat\"");

    Qor_Obj *words[] = {Qor_NewStringObj("hiddencat", -1), Qor_NewStringObj("h", -1)};
    for (Qor_Obj *w : words) Qor_IncrRefCount(w);
    // The first word is the hidden token, not the command's earlier name. The lookup of plain
    // "cat" further down fails for that reason.
    EXPECT_EQ(QorObjInvoke(interp, 2, words, QOR_INVOKE_HIDDEN), QOR_OK);
    EXPECT_EQ(Result(), "h");
    Qor_Obj *missing = Qor_NewStringObj("cat", -1);
    Qor_IncrRefCount(missing);
    EXPECT_EQ(QorObjInvoke(interp, 1, &missing, QOR_INVOKE_HIDDEN), QOR_ERROR);
    EXPECT_EQ(Result(), "invalid hidden command name \"cat\"");
    Qor_DecrRefCount(missing);
    for (Qor_Obj *w : words) Qor_DecrRefCount(w);

    // Exposing may give the command a new name, so it comes back as `cat2` instead of `cat`.
    EXPECT_EQ(Qor_ExposeCommand(interp, "hiddencat", "cat2"), QOR_OK);
    EXPECT_EQ(Eval("cat2 e"), QOR_OK);
    EXPECT_EQ(Result(), "e");
}

TEST_F(InterpTest, RecursionLimitAndAllowExceptions) {
    // The call returns the previous limit, and a value of 0 or below changes nothing. That is why
    // the next call still reports 1000, and the call with -1 later reports 3.
    EXPECT_EQ(Qor_SetRecursionLimit(interp, 0), 1000);
    EXPECT_EQ(Qor_SetRecursionLimit(interp, 3), 1000);
    // Three nested commands just fit a limit of 3; the script on the next line has four and fails.
    EXPECT_EQ(Eval("cat [cat [cat x]]"), QOR_OK);
    EXPECT_EQ(Eval("cat [cat [cat [cat x]]]"), QOR_ERROR);
    EXPECT_EQ(Result(), "too many nested evaluations (infinite loop?)");
    EXPECT_EQ(ErrorCode(interp), "QOR LIMIT STACK");
    EXPECT_EQ(Qor_SetRecursionLimit(interp, -1), 3);

    Qor_CreateObjCommand(interp, "brk", [](ClientData, Qor_Interp *, int,
	    Qor_Obj *const[]) { return QOR_BREAK; }, nullptr, nullptr);
    // The permission lasts for one evaluation. The first `brk` hands QOR_BREAK to the caller, and
    // the second is turned into an error. The second half repeats this for Qor_EvalObjv, which
    // needs a permission of its own.
    Qor_AllowExceptions(interp);
    EXPECT_EQ(Eval("brk"), QOR_BREAK);
    EXPECT_EQ(Eval("brk"), QOR_ERROR);
    EXPECT_EQ(Result(), "invoked \"break\" outside of a loop");
    Qor_Obj *w = Qor_NewStringObj("brk", -1);
    Qor_IncrRefCount(w);
    Qor_AllowExceptions(interp);
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &w, 0), QOR_BREAK);
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &w, 0), QOR_ERROR);
    Qor_DecrRefCount(w);
}


// Regression guard: re-evaluating a script of plain words reuses the word
// values, their cached command lookups and the stack's word arrays. (With
// the allocator bypassed the counters stay still and this holds trivially.)
TEST_F(InterpTest, SteadyStateEvaluationAllocatesNothing) {
    int calls = 0;
    Qor_CreateObjCommand(interp, "count", CountCmd, &calls, nullptr);
    std::string script;
    for (int i = 0; i < 1000; i++) script += "count a {b c} d\n";
    for (int round = 0; round < 2; round++) {
	// The first round may take blocks while it fills caches and grows the stack, so just the
	// second is held to zero. The script text is built before the loop to keep its own allocations
	// out of the count.
	long before = AllocatorBlocksTaken();
	ASSERT_EQ(Eval(script), QOR_OK);
	if (round == 1) {
	    EXPECT_EQ(AllocatorBlocksTaken() - before, 0) << "blocks taken by the second run";
	}
    }
    EXPECT_EQ(calls, 2000);
}

// Nested brackets far beyond the limit fail cleanly, never by overflowing
// the native stack, both at the default limit and with a raised one.
std::string NestedBrackets(int depth) {
    std::string s;
    // Each level costs six characters, five for "cat [" and one for the closing bracket. The
    // remaining 8 cover the innermost "cat x". A depth of 2 gives "cat [cat [cat x]]", that is,
    // depth + 1 commands.
    s.reserve((size_t) depth * 6 + 8);
    for (int i = 0; i < depth; i++) s += "cat [";
    s += "cat x";
    s.append((size_t) depth, ']');
    return s;
}

TEST_F(InterpTest, DeepBracketsHitTheNestingLimit) {
    EXPECT_EQ(Eval(NestedBrackets(100000)), QOR_ERROR);
    EXPECT_EQ(Result(), "too many nested evaluations (infinite loop?)");
    EXPECT_EQ(ErrorCode(interp), "QOR LIMIT STACK");
    // The failed evaluation must unwind its level count fully. Any levels left over would eat into
    // the limit of the 500-deep script that follows.
    EXPECT_EQ(AsInterp(interp)->numLevels, 0);
    EXPECT_EQ(Eval(NestedBrackets(500)), QOR_OK);
    EXPECT_EQ(Result(), "x");
}

// With a limit of 1,000,000 and a depth of 8000, the level count cannot stop the script, so the
// error has to come from the check on native stack space. A raw pthread is used because
// std::thread offers no way to set the stack size.
TEST(NativeStack, RaisedLimitStillStopsBeforeTheStackEnds) {
    // A thread with a small stack; the limit no longer protects it.
    struct Out { int code; std::string result; } out{};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 3 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
	Out *o = static_cast<Out *>(arg);
	Qor_Interp *interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
	Qor_SetRecursionLimit(interp, 1000000);
	std::string script = NestedBrackets(8000);
	o->code = Qor_Eval(interp, script.c_str());
	// Copied into the caller's structure before the interpreter goes. The test reads it after
	// pthread_join, so no further locking is needed.
	o->result = Str(Qor_GetObjResult(interp));
	Qor_DeleteInterp(interp);
	// Comes after Qor_DeleteInterp, since deleting the interpreter still gives memory back on this
	// thread.
	QorFinalizeThreadAlloc();
	return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &out), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(out.code, QOR_ERROR);
    EXPECT_EQ(out.result, "too many nested evaluations (infinite loop?)");
}

// A command that re-evaluates itself through the NRE entry points, down to
// a given depth, noting the lowest native stack address it ran at.
struct NestState {
    int depth = 0;
    int target = 0;
    Qor_Obj *word = nullptr;
    // The starting values are the far ends of the range, so the first call replaces both.
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
};

// Takes the address of a local as a measure of native stack depth. Below the target it asks for
// another evaluation of the same word and returns, leaving the caller's loop to run it. Calling
// the evaluator recursively here would move the address at each level and widen the gap between
// `lowest` and `highest`.
int NestNR(ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[]) {
    auto *st = static_cast<NestState *>(cd);
    char here;
    uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    st->lowest = std::min(st->lowest, at);
    st->highest = std::max(st->highest, at);
    if (++st->depth >= st->target) {
	Qor_SetObjResult(interp, Qor_NewIntObj(st->depth));
	return QOR_OK;
    }
    return Qor_NREvalObjv(interp, 1, &st->word, 0);
}

// Entry point for callers that are not part of the NRE loop: it starts one and runs NestNR in it.
// Both procedures are registered together, with the same client data.
int NestCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    return Qor_NRCallObjProc(interp, NestNR, cd, objc, objv);
}

TEST_F(InterpTest, HundredThousandNestedNREvaluationsInConstantStack) {
    NestState st;
    st.target = 100000;
    st.word = Qor_NewStringObj("nest", -1);
    Qor_IncrRefCount(st.word);
    Qor_NRCreateCommand(interp, "nest", NestCmd, NestNR, &st, nullptr);
    // Must exceed the target of 100,000, because nested NRE evaluations count towards the limit
    // even though they use no native stack.
    Qor_SetRecursionLimit(interp, 200000);
    EXPECT_EQ(Eval("nest"), QOR_OK);
    EXPECT_EQ(Result(), "100000");
    EXPECT_EQ(st.depth, 100000);
    // Every level ran at the same native depth (a few bytes of slack).
    EXPECT_LT(st.highest - st.lowest, 256u);
    EXPECT_EQ(AsInterp(interp)->numLevels, 0);

    // The same through a pure list script value.
    st.depth = 0;
    st.target = 50000;
    // `nestlist` starts the chain by evaluating this list. NestNR then carries on with `st.word`
    // until the depth reaches 50,000. The list is passed as bare client data, so the reference
    // taken here has to last until that evaluation is over.
    Qor_Obj *list = Qor_NewListObj(1, &st.word);
    Qor_IncrRefCount(list);
    Qor_CreateObjCommand(interp, "nestlist", [](ClientData cd, Qor_Interp *interp,
	    int objc, Qor_Obj *const objv[]) {
	return Qor_NRCallObjProc(interp, [](ClientData cd, Qor_Interp *interp, int,
		Qor_Obj *const[]) { return Qor_NREvalObj(interp, static_cast<Qor_Obj *>(cd), 0); },
		cd, objc, objv);
    }, list, nullptr);
    EXPECT_EQ(Eval("nestlist"), QOR_OK);
    EXPECT_EQ(Result(), "50000");
    Qor_DecrRefCount(list);
    Qor_DecrRefCount(st.word);
}

TEST_F(InterpTest, SwappedCommandAndDeletedToken) {
    Qor_Command token = Qor_CreateObjCommand(interp, "other", CatCmd, nullptr, nullptr);
    // The first word is deliberately not the name of a command. The token decides what runs, and
    // CatCmd skips the first word anyway, so the result is "z".
    Qor_Obj *words[] = {Qor_NewStringObj("whatever", -1), Qor_NewStringObj("z", -1)};
    for (Qor_Obj *w : words) Qor_IncrRefCount(w);
    auto swap = [](ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[]) {
	auto *args = static_cast<std::pair<Qor_Command, Qor_Obj **> *>(cd);
	return Qor_NRCmdSwap(interp, args->first, 2, args->second, QOR_EVAL_NORESOLVE);
    };
    std::pair<Qor_Command, Qor_Obj **> args{token, words};
    // The client data is a pair of a procedure and its argument. This command just passes them to
    // Qor_NRCallObjProc, which gives the swap a running NRE loop to work in.
    Qor_CreateObjCommand(interp, "swap", [](ClientData cd, Qor_Interp *interp, int objc,
	    Qor_Obj *const objv[]) {
	auto *a = static_cast<std::pair<std::pair<Qor_Command, Qor_Obj **> *,
		Qor_ObjCmdProc *> *>(cd);
	return Qor_NRCallObjProc(interp, a->second, a->first, objc, objv);
    }, nullptr, nullptr);
    std::pair<std::pair<Qor_Command, Qor_Obj **> *, Qor_ObjCmdProc *> cd{&args, swap};
    Qor_CmdInfo info;
    Qor_GetCommandInfo(interp, "swap", &info);
    // The command was created with null client data, which it would dereference, so the real
    // pointer has to be in place before the first evaluation.
    info.objClientData = &cd;
    Qor_SetCommandInfo(interp, "swap", &info);

    AsInterp(interp)->cmdFramePtr = nullptr;
    Qor_Command keep = token;
    // Keeps the record allocated after the command is deleted below, so the second swap meets a
    // record marked as deleted and not freed memory. QorCleanupCommand gives this reference back
    // at the end.
    AsCommand(keep)->refCount++;	// as a cached reference would
    EXPECT_EQ(Eval("swap"), QOR_OK);
    EXPECT_EQ(Result(), "z");
    Qor_DeleteCommandFromToken(interp, token);
    EXPECT_EQ(Eval("swap"), QOR_ERROR);
    EXPECT_EQ(Result(), "attempt to invoke a deleted command");
    EXPECT_EQ(ErrorCode(interp), "QOR EVAL DELETEDCOMMAND");
    QorCleanupCommand(AsCommand(keep));
    for (Qor_Obj *w : words) Qor_DecrRefCount(w);
}

// Which namespace a command saw as current, and which frame was on top.
int WhereAmICmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const[]) {
    Interp *iPtr = AsInterp(interp);
    Qor_SetObjResult(interp, Qor_ObjPrintf("%s level %d",
	    AsNamespace(Qor_GetCurrentNamespace(interp))->qualifiedName,
	    iPtr->varFrame->level));
    return QOR_OK;
}

TEST_F(InterpTest, FramesAndNamespacesOfInvocation) {
    Qor_CreateObjCommand(interp, "whereami", WhereAmICmd, nullptr, nullptr);
    Qor_CreateObjCommand(interp, "::ns::x", CatCmd, nullptr, nullptr);
    Qor_Command x = Qor_FindCommand(interp, "::ns::x", nullptr, 0);
    ASSERT_NE(x, nullptr);
    // Creating ::ns::x also created the namespace, and its record is taken from the command.
    Namespace *nsPtr = AsCommand(x)->nsPtr;
    EXPECT_STREQ(nsPtr->qualifiedName, "::ns");
    Qor_HideCommand(interp, "whereami", "whereami");
    Qor_Obj *word = Qor_NewStringObj("whereami", -1);
    Qor_IncrRefCount(word);
    EXPECT_EQ(QorObjInvokeNamespace(interp, 1, &word, nsPtr, QOR_INVOKE_HIDDEN), QOR_OK);
    // Invoking in a namespace pushes a frame for it, hence level 1. The plain invocation below
    // pushes none and reports the global level 0.
    EXPECT_EQ(Result(), "::ns level 1");
    EXPECT_EQ(QorObjInvoke(interp, 1, &word, QOR_INVOKE_HIDDEN), QOR_OK);
    EXPECT_EQ(Result(), ":: level 0");
    // The evaluations below look in the ordinary command table, so the command has to be visible
    // again.
    Qor_ExposeCommand(interp, "whereami", "whereami");

    // QOR_EVAL_GLOBAL runs in the global frame and puts the frame back.
    Qor_CallFrame frame;
    // The frame lives on this function's stack, so it must be popped before the test returns. The
    // checks up to Qor_PopCallFrame use EXPECT and not ASSERT, because an ASSERT that fails would
    // return with the frame still pushed.
    Qor_PushCallFrame(interp, &frame, reinterpret_cast<Qor_Namespace *>(nsPtr), 0);
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &word, 0), QOR_OK);
    EXPECT_EQ(Result(), "::ns level 1");
    EXPECT_EQ(Qor_EvalObjv(interp, 1, &word, QOR_EVAL_GLOBAL), QOR_OK);
    EXPECT_EQ(Result(), ":: level 0");
    EXPECT_EQ(Qor_GlobalEval(interp, "whereami"), QOR_OK);
    EXPECT_EQ(Result(), ":: level 0");
    // Shows that the global evaluations above put the pushed frame back: the command sees ::ns
    // again.
    EXPECT_EQ(Eval("whereami"), QOR_OK);
    EXPECT_EQ(Result(), "::ns level 1");
    // A relative name resolves in the current namespace, then globally.
    EXPECT_EQ(Eval("x rel"), QOR_OK);
    EXPECT_EQ(Result(), "rel");
    Qor_PopCallFrame(interp);
    // Back in the global namespace, the relative name `x` no longer reaches ::ns::x.
    EXPECT_EQ(Eval("x rel"), QOR_ERROR);
    Qor_DecrRefCount(word);
}

TEST_F(InterpTest, ErrorInfoOfWordListEvaluation) {
    Qor_CreateObjCommand(interp, "fail", [](ClientData, Qor_Interp *interp, int,
	    Qor_Obj *const[]) {
	return QorErrorf(interp, "E", "boom");
    }, nullptr, nullptr);
    Qor_Obj *words[] = {Qor_NewStringObj("fail", -1), Qor_NewStringObj("a b", -1)};
    for (Qor_Obj *w : words) Qor_IncrRefCount(w);
    // With flags 0 the trace quotes the words as a list, so the word "a b" appears as {a b}. With
    // either of the other flags no trace may be added.
    struct { int flags; const char *errorInfo; } rows[] = {
	{0, "boom\n    while executing\n\"fail {a b}\""},
	{QOR_EVAL_INVOKE, "boom"},
	{QOR_EVAL_NOERR, "boom"},
    };
    for (auto &r : rows) {
	EXPECT_EQ(Qor_EvalObjv(interp, 2, words, r.flags), QOR_ERROR);
	Interp *iPtr = AsInterp(interp);
	// The field may be unset when no trace was recorded. That counts as the bare message, so both
	// forms satisfy the "boom" rows.
	std::string info = iPtr->errorInfo ? Str(iPtr->errorInfo) : "boom";
	EXPECT_EQ(info, r.errorInfo) << "flags " << r.flags;
    }
    for (Qor_Obj *w : words) Qor_DecrRefCount(w);
}

// Where a literal word was written, as procedure bodies will ask.
int WhereCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const objv[]) {
    CmdFrame *cfPtr;
    int word;
    QorArgumentGet(interp, objv[1], &cfPtr, &word);
    int line = cfPtr ? cfPtr->line[word] : -1;
    Qor_SetObjResult(interp, Qor_ObjPrintf("%d:%d", word, line));
    return QOR_OK;
}

TEST_F(InterpTest, LiteralWordLocations) {
    Qor_CreateObjCommand(interp, "where", WhereCmd, nullptr, nullptr);
    struct { const char *script, *want; } rows[] = {
	{"where {body}", "1:1"},
	{"\n\nwhere x", "1:3"},
	{"cat a\nwhere \\\n  {b}", "1:3"},
	{"where [cat b]", "-1:-1"},
	{"cat [\nwhere q]", "1:2"},
    };
    for (auto &r : rows) {
	EXPECT_EQ(Eval(r.script), QOR_OK) << r.script;
	EXPECT_EQ(Result(), r.want) << r.script;
    }
}

TEST_F(InterpTest, ErrorLineAndParseErrors) {
    struct { const char *script; const char *message; int line; } rows[] = {
	{"cat a\n\nnope", "invalid command name \"nope\"", 3},
	{"cat \"abc", "missing \"", 1},
	{"cat a\ncat {x", "missing close-brace", 2},
	{"cat [cat", "missing close-bracket", 1},
    };
    for (auto &r : rows) {
	EXPECT_EQ(Eval(r.script), QOR_ERROR) << r.script;
	EXPECT_EQ(Result(), r.message) << r.script;
	EXPECT_EQ(AsInterp(interp)->errorLine, r.line) << r.script;
    }
}

TEST_F(InterpTest, EvalTokens) {
    Qor_Parse parse;
    const char *script = "cat a$qor_version[cat b]";
    ASSERT_EQ(Qor_ParseCommand(interp, script, -1, 0, &parse), QOR_OK);
    // A simple word takes two tokens, one for the word and one for its text, so "cat" fills slots
    // 0 and 1 and the second word starts at 2.
    Qor_Token *word = parse.tokenPtr + 2;	// the second word's token
    ASSERT_EQ(word->type, QOR_TOKEN_WORD);
    // The tokens after the word token are its parts: the text "a", the variable and the bracketed
    // command. Their values are joined to "a" + "8.6" + "b". The caller owns a reference to the
    // returned value and drops it below.
    Qor_Obj *value = Qor_EvalTokens(interp, word + 1, word->numComponents);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Str(value), "a8.6b");
    Qor_DecrRefCount(value);
    Qor_FreeParse(&parse);
}

// Cancellation from a second thread while a command runs.
struct CancelState {
    std::atomic<bool> started{false};
    std::atomic<bool> canceled{false};
    int afterRan = 0;
};

// Announces that it is running, then waits until the other thread has made its cancel request. The
// request is therefore in place before this command returns. It returns QOR_OK itself, so the
// error has to come from the evaluator noticing the request.
int SpinCmd(ClientData cd, Qor_Interp *, int, Qor_Obj *const[]) {
    auto *st = static_cast<CancelState *>(cd);
    st->started = true;
    while (!st->canceled) {
	std::this_thread::yield();
    }
    return QOR_OK;
}

int AfterCmd(ClientData cd, Qor_Interp *, int, Qor_Obj *const[]) {
    static_cast<CancelState *>(cd)->afterRan++;
    return QOR_OK;
}

TEST(Cancel, FromAnotherThreadStopsAtTheNextCommand) {
    // With no message given, the text depends on the flags: "eval canceled" normally, "eval
    // unwound" with QOR_CANCEL_UNWIND. The error code differs in the same way. The second row
    // cancels between two bracketed commands of one word list.
    struct Row {
	const char *message;
	int flags;
	const char *script;
	const char *wantMessage, *wantCode;
    } rows[] = {
	{nullptr, 0, "spin; after", "eval canceled", "QOR CANCEL ICANCEL {eval canceled}"},
	{"stop now", 0, "cat [spin] [after]", "stop now", "QOR CANCEL ICANCEL {stop now}"},
	{nullptr, QOR_CANCEL_UNWIND, "spin; after", "eval unwound",
	 "QOR CANCEL IUNWIND {eval unwound}"},
    };
    for (const Row &r : rows) {
	CancelState st;
	Qor_Interp *interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "cat", CatCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "spin", SpinCmd, &st, nullptr);
	Qor_CreateObjCommand(interp, "after", AfterCmd, &st, nullptr);
	std::thread canceller([&] {
	    // Waits for the command to start, so the cancellation hits a running evaluation and does
	    // not come before it.
	    while (!st.started) {
		std::this_thread::yield();
	    }
	    Qor_Obj *msg = r.message ? Qor_NewStringObj(r.message, -1) : nullptr;
	    EXPECT_EQ(Qor_CancelEval(interp, msg, nullptr, r.flags), QOR_OK);
	    st.canceled = true;
	});
	int code = Qor_Eval(interp, r.script);
	// The thread captures `st`, `r` and `interp` by reference, so it has to finish before any of
	// them goes.
	canceller.join();
	EXPECT_EQ(code, QOR_ERROR) << r.script;
	EXPECT_EQ(Str(Qor_GetObjResult(interp)), r.wantMessage) << r.script;
	EXPECT_EQ(ErrorCode(interp), r.wantCode) << r.script;
	EXPECT_EQ(st.afterRan, 0) << r.script;
	// The next evaluation runs normally.
	EXPECT_EQ(Qor_Eval(interp, "after"), QOR_OK) << r.script;
	// The count goes from 0 to 1: the cancellation was used up by the evaluation it stopped.
	EXPECT_EQ(st.afterRan, 1);
	Qor_DeleteInterp(interp);
    }
}

TEST(Cancel, UnknownInterpreterIsAnError) {
    // An int is far smaller than an interpreter, so the call has to reject the pointer without
    // reading through it as one.
    int notAnInterp = 0;
    EXPECT_EQ(Qor_CancelEval(reinterpret_cast<Qor_Interp *>(&notAnInterp),
	    nullptr, nullptr, 0), QOR_ERROR);
}

TEST(StackAlloc, LifoAcrossChunks) {
    Qor_Interp *interp = Qor_CreateInterp();
    // Blocks far beyond the first chunk, then back: contents survive.
    std::vector<int *> blocks;
    for (int i = 0; i < 64; i++) {
	int *p = static_cast<int *>(QorStackAlloc(interp, 1000 * (int) sizeof(int)));
	// Every element gets a value of its own, so blocks that overlap would show up in the checks
	// below.
	for (int j = 0; j < 1000; j++) p[j] = i * 1000 + j;
	blocks.push_back(p);
    }
    // The most recent block is the one resized. It may move, so the old pointer is replaced in
    // `blocks`. The check on element 999 expects 63 * 1000 + 999 = 63999, the value written before
    // the move.
    int *grown = static_cast<int *>(QorStackRealloc(interp, blocks.back(),
	    100000 * (int) sizeof(int)));
    EXPECT_EQ(grown[999], 63 * 1000 + 999);
    grown[99999] = 7;
    blocks.back() = grown;
    // Blocks must be freed in the reverse order of allocation. Each is checked just before it
    // goes, after the blocks above it have been released.
    for (int i = 63; i >= 0; i--) {
	EXPECT_EQ(blocks[i][0], i * 1000);
	QorStackFree(interp, blocks[i]);
    }
    Qor_DeleteInterp(interp);
}

TEST(StackAllocDeathTest, OutOfSequenceFreePanics) {
    // `a` is not the most recent block, so freeing it breaks the last-in, first-out rule. The
    // statement runs in a child process, and the panic text must appear in its error output.
    EXPECT_DEATH({
	Qor_Interp *interp = Qor_CreateInterp();
	void *a = QorStackAlloc(interp, 16);
	QorStackAlloc(interp, 16);
	QorStackFree(interp, a);
    }, "Call out of sequence");
}

}  // namespace
