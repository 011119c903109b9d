// Exit handlers, thread exit handlers, Qor_Exit with and without full
// finalisation, Qor_Finalize's once-only order, and the application exit
// procedure. Process exits run in death-test children.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Handlers print their name to standard error, which the death tests match.
void Say(ClientData cd)
{
    // The client data must be a NUL-terminated string. The brackets mark where each name starts
    // and stops, so a pattern such as "[b][a]" checks both order and count.
    std::fprintf(stderr, "[%s]", static_cast<const char *>(cd));
    std::fflush(stderr);
}

// Registers a handler while exit handlers are already running. The new one counts as the newest,
// so it is expected to run next, ahead of older handlers still waiting.
void CreatesAnother(ClientData)
{
    Say((ClientData) "creator");
    Qor_CreateExitHandler(Say, (ClientData) "created");
}

// Meant to be installed as a late handler. By the time it runs the ordinary exit handlers have had
// their turn, so the one it creates could no longer be called.
void LateCreatesExitHandler(ClientData)
{
    Qor_CreateExitHandler(Say, (ClientData) "too-late");
}

// The "threadsafe" style re-executes the test binary for each child, so the child starts with
// fresh library state, and handlers or environment changes made in a death-test body never reach
// the parent process.
class EventDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EventDeathTest, ExitRunsHandlersNewestFirst)
{
    // Without QOR_FINALIZE_ON_EXIT: exit handlers and this thread's exit
    // handlers run; late handlers do not.
    struct Row {
	const char *finalizeEnv;	// null: unset
	const char *expected;
    } rows[] = {
	{nullptr, "^\\[b\\]\\[a\\]\\[thread\\]$"},
	{"0", "^\\[b\\]\\[a\\]\\[thread\\]$"},
	{"1", "^\\[b\\]\\[a\\]\\[thread\\]\\[late\\]$"},
    };
    // Handlers "a" and "b" come out as [b][a], newest first. The late handler is registered before
    // them yet prints last, and only for "1"; the value "0" must behave like an unset variable.
    // The patterns are anchored at both ends, so any extra output fails the row.
    for (const Row &row : rows) {
	EXPECT_EXIT({
	    if (row.finalizeEnv) {
		setenv("QOR_FINALIZE_ON_EXIT", row.finalizeEnv, 1);
	    } else {
		unsetenv("QOR_FINALIZE_ON_EXIT");
	    }
	    QorInitSubsystems();
	    QorCreateLateExitHandler(Say, (ClientData) "late");
	    Qor_CreateExitHandler(Say, (ClientData) "a");
	    Qor_CreateExitHandler(Say, (ClientData) "b");
	    Qor_CreateThreadExitHandler(Say, (ClientData) "thread");
	    Qor_Exit(3);
	}, ::testing::ExitedWithCode(3), row.expected)
		<< "QOR_FINALIZE_ON_EXIT=" << (row.finalizeEnv ? row.finalizeEnv : "(unset)");
    }
}

TEST_F(EventDeathTest, HandlersMayCreateAndDeleteHandlers)
{
    // Newest first, the list is CreatesAnother, dup, dup, kept. Deleting "dup" takes out one of
    // the two equal entries, and deleting "absent" changes nothing. CreatesAnother then adds
    // "created" while the list is being run, which gives creator, created, dup, kept.
    EXPECT_EXIT({
	Qor_CreateExitHandler(Say, (ClientData) "kept");
	Qor_CreateExitHandler(Say, (ClientData) "dup");
	Qor_CreateExitHandler(Say, (ClientData) "dup");
	Qor_CreateExitHandler(CreatesAnother, nullptr);
	Qor_DeleteExitHandler(Say, (ClientData) "dup");	// first match only
	Qor_DeleteExitHandler(Say, (ClientData) "absent");
	Qor_Exit(0);
    }, ::testing::ExitedWithCode(0), "^\\[creator\\]\\[created\\]\\[dup\\]\\[kept\\]$");
}

TEST_F(EventDeathTest, FinalizeRunsHandlersOnce)
{
    // Each name appears once although Qor_Finalize is called twice, and neither the second call
    // nor std::exit may add output. QorInExit is read after both calls to show that the exiting
    // state stays set.
    EXPECT_EXIT({
	QorInitSubsystems();
	Qor_CreateExitHandler(Say, (ClientData) "exit");
	QorCreateLateExitHandler(Say, (ClientData) "late");
	Qor_CreateThreadExitHandler(Say, (ClientData) "thread");
	Qor_Finalize();
	Qor_Finalize();
	std::fprintf(stderr, "[inExit=%d]", QorInExit());
	std::exit(0);
    }, ::testing::ExitedWithCode(0), "^\\[exit\\]\\[thread\\]\\[late\\]\\[inExit=1\\]$");
}

TEST_F(EventDeathTest, InitAfterExitIsFatal)
{
    EXPECT_DEATH({
	QorInitSubsystems();
	Qor_Finalize();
	QorInitSubsystems();
    }, "QorInitSubsystems called while exiting");
}

TEST_F(EventDeathTest, ExitHandlerCreatedDuringFinalizeIsFatal)
{
    EXPECT_DEATH({
	QorInitSubsystems();
	QorCreateLateExitHandler(LateCreatesExitHandler, nullptr);
	Qor_Finalize();
    }, "exit handlers were created during Qor_Finalize");
}

// The status travels in the pointer value itself, not in memory it points to. Adding 40 makes the
// exit code show who ended the process: status 2 gives 42, whereas the library's own exit would
// give 2.
void AppExit(ClientData status)
{
    std::fprintf(stderr, "[app %d]", (int) (intptr_t) status);
    // std::_Exit need not flush stdio streams, so the text is pushed out first.
    std::fflush(stderr);
    std::_Exit(40 + (int) (intptr_t) status);
}

// An exit procedure is expected to end the process. This one returns, to reach the fatal check
// after the call.
void AppExitReturns(ClientData) {}

TEST_F(EventDeathTest, ApplicationExitProcedure)
{
    // The "skipped" handler must not print: once an application procedure is set, it takes over
    // before the exit handlers would run.
    EXPECT_EXIT({
	Qor_CreateExitHandler(Say, (ClientData) "skipped");
	EXPECT_EQ(Qor_SetExitProc(AppExit), nullptr);
	Qor_Exit(2);
    }, ::testing::ExitedWithCode(42), "^\\[app 2\\]$");
    EXPECT_DEATH({
	Qor_SetExitProc(AppExitReturns);
	Qor_Exit(1);
    }, "AppExitProc returned unexpectedly");
}

TEST_F(EventDeathTest, ExitCommand)
{
    struct Row {
	const char *script;
	int status;
    } rows[] = {{"exit", 0}, {"exit 5", 5}, {"exit 0x10", 16}};
    // "0x10" checks that the status is parsed as an integer with a hexadecimal prefix, giving 16.
    // If the command came back, the extra text and status 99 would fail both the pattern and the
    // exit code.
    for (const Row &row : rows) {
	EXPECT_EXIT({
	    QorInitSubsystems();
	    Qor_Interp *interp = Qor_CreateInterp();
	    Qor_CreateObjCommand(interp, "exit", Qor_ExitObjCmd, nullptr, nullptr);
	    Qor_CreateExitHandler(Say, (ClientData) "handler");
	    Qor_Eval(interp, row.script);
	    std::fprintf(stderr, "exit returned");
	    std::_Exit(99);
	}, ::testing::ExitedWithCode(row.status), "^\\[handler\\]$") << row.script;
    }
}

// Runs in the test process itself, because a rejected argument must make the command return an
// error instead of exiting.
TEST(Event, ExitCommandErrors)
{
    QorInitSubsystems();
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_CreateObjCommand(interp, "exit", Qor_ExitObjCmd, nullptr, nullptr);
    EXPECT_EQ(Qor_Eval(interp, "exit 1 2"), QOR_ERROR);
    EXPECT_STREQ(Qor_GetStringResult(interp), "wrong # args: should be \"exit ?returnCode?\"");
    EXPECT_EQ(Qor_Eval(interp, "exit nope"), QOR_ERROR);
    EXPECT_NE(std::string(Qor_GetStringResult(interp)).find("nope"), std::string::npos)
	    << Qor_GetStringResult(interp);
    Qor_DeleteInterp(interp);
}

// Each call returns the procedure that the previous call stored. The final call puts null back,
// which matters because the setting outlives this test in the process.
TEST(Event, SetExitProcReturnsPrevious)
{
    EXPECT_EQ(Qor_SetExitProc(AppExit), nullptr);
    EXPECT_EQ(Qor_SetExitProc(AppExitReturns), AppExit);
    EXPECT_EQ(Qor_SetExitProc(nullptr), AppExitReturns);
}

// ---------------------------------------------------------------------
// Thread exit handlers.
// ---------------------------------------------------------------------

struct ThreadLog {
    std::vector<std::string> calls;
    std::vector<int> inThreadExit;
};
// The handler's client data is taken up by the name, so the log is reached through this pointer.
// It refers to a local of the running test and is cleared before that local goes away.
ThreadLog *threadLog;

void LogThreadExit(ClientData cd)
{
    threadLog->calls.push_back(static_cast<const char *>(cd));
    threadLog->inThreadExit.push_back(QorInThreadExit());
}

TEST(Event, ThreadExitHandlersRunNewestFirstInTheirThread)
{
    ThreadLog log;
    threadLog = &log;
    // Starts at a value that is neither 0 nor 1, so a thread body that never stored the flag would
    // be noticed.
    int before = -1;
    // The lambda writes to the test's locals by reference without a lock. That is sound because
    // join() completes before the test reads them.
    std::thread([&] {
	before = QorInThreadExit();
	Qor_CreateThreadExitHandler(LogThreadExit, (ClientData) "one");
	Qor_CreateThreadExitHandler(LogThreadExit, (ClientData) "two");
	Qor_CreateThreadExitHandler(LogThreadExit, (ClientData) "three");
	Qor_DeleteThreadExitHandler(LogThreadExit, (ClientData) "two");
	Qor_FinalizeThread();
	// A second finalisation finds nothing left to run.
	Qor_FinalizeThread();
    }).join();
    EXPECT_EQ(before, 0);
    // With "two" deleted, newest first leaves "three" and then "one". The repeated finalisation
    // must not add to the list.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"three", "one"}));
    EXPECT_EQ(log.inThreadExit, (std::vector<int>{1, 1}));
    threadLog = nullptr;
}

TEST(Event, FinalizedThreadLeavesNoNotifierBehind)
{
    // A thread that only started the library and finalised: events sent to
    // it afterwards are freed, not queued on a stale record.
    Qor_ThreadId id{};
    std::thread([&] {
	QorInitSubsystems();
	id = Qor_GetCurrentThread();
	Qor_FinalizeThread();
    }).join();
    // Static so that the lambda below can set it without a capture, as only a captureless lambda
    // converts to a plain function pointer. It is reset separately because the initial value
    // applies only once per process.
    static bool ran;
    ran = false;
    auto *ev = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
    ev->proc = [](Qor_Event *, int) { ran = true; return 1; };
    Qor_ThreadQueueEvent(id, ev, QUEUE_TAIL);
    Qor_ThreadAlert(id);
    // The target thread has ended, so this loop runs in the main thread and would reveal an event
    // that had been delivered to the wrong queue.
    while (Qor_DoOneEvent(ALL_EVENTS | DONT_WAIT)) {
    }
    EXPECT_FALSE(ran) << "the event went to this thread's queue";
    // and LeakSanitizer sees the event freed
}

} // namespace

// ---------------------------------------------------------------------
// Background errors.
// ---------------------------------------------------------------------

namespace {

// Handles events until none is ready. DONT_WAIT keeps it from blocking, so timers that are not yet
// due stay pending.
void Drain()
{
    while (Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS)) {
    }
}

// The commands registered here receive the fixture as client data and report through records.
// Raise only queues an error; the handler runs later, when a test processes events, so a test can
// queue several errors before the first is handled.
class BgError : public ::testing::Test {
protected:
    // A test that deletes the interpreter itself must set this to null, or TearDown would delete
    // it a second time.
    Qor_Interp *interp = nullptr;
    std::vector<std::string> records;
    // The code RecordCmd returns, which lets a test make a recording handler answer with
    // QOR_BREAK.
    int handlerCode = QOR_OK;

    static int RecordCmd(ClientData cd, Qor_Interp *, int objc, Qor_Obj *const objv[])
    {
	auto *self = static_cast<BgError *>(cd);
	std::string line;
	// Starts at 1 to leave out the command name, and joins the rest with single spaces: "record
	// handler boom" is stored as "handler boom".
	for (int i = 1; i < objc; i++) {
	    line += (i > 1 ? " " : "") + std::string(Qor_GetString(objv[i]));
	}
	self->records.push_back(line);
	return self->handlerCode;
    }
    static int FailCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
    {
	// Only the first argument becomes the message. As the handler prefix "fail oops" it therefore
	// fails with "oops", whatever message and options are appended.
	Qor_SetObjResult(interp, objc > 1 ? objv[1] : Qor_NewStringObj("failed", -1));
	return QOR_ERROR;
    }
    // Raises a second background error from inside a handler.
    static int RaiseCmd(ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[])
    {
	// Recorded before the nested error is raised, so the number of entries tells how often the
	// handler ran. The command itself succeeds, leaving "inner" as the only failure.
	static_cast<BgError *>(cd)->records.push_back("raise");
	Qor_SetObjResult(interp, Qor_NewStringObj("inner", -1));
	Qor_BackgroundError(interp);
	return QOR_OK;
    }

    void SetUp() override
    {
	QorInitSubsystems();
	// Clears events that earlier tests left in this thread's queue, so they cannot run in the
	// middle of the new test.
	Drain();
	interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "after", Qor_AfterObjCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "record", RecordCmd, this, nullptr);
	Qor_CreateObjCommand(interp, "fail", FailCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "raise", RaiseCmd, this, nullptr);
	Qor_CreateObjCommand(interp, "defaultbg", QorDefaultBgErrorHandlerObjCmd,
		nullptr, nullptr);
	QorSetBgErrorHandler(interp, Qor_NewStringObj("defaultbg", -1));
    }
    void TearDown() override
    {
	if (interp) {
	    Qor_DeleteInterp(interp);
	}
	Drain();
    }
    void Raise(const char *message, int code = QOR_ERROR)
    {
	// The interpreter result is the message to be reported, so it has to be set before the error
	// is raised.
	Qor_SetObjResult(interp, Qor_NewStringObj(message, -1));
	Qor_BackgroundException(interp, code);
    }
    std::string RunCapturingStderr()
    {
	// Raising writes nothing yet; the report appears while events are handled. Capturing around
	// Drain is therefore enough, even for errors raised earlier.
	testing::internal::CaptureStderr();
	Drain();
	return testing::internal::GetCapturedStderr();
    }
};

TEST_F(BgError, AfterScriptFailureReachesBgerror)
{
    Qor_CreateObjCommand(interp, "bgerror", RecordCmd, this, nullptr);
    ASSERT_EQ(Qor_Eval(interp, "after 0 {fail boom}"), QOR_OK);
    // Waits without DONT_WAIT because the timer may not be due at once, in which case Drain could
    // return before the script has run.
    while (records.empty()) {
	Qor_DoOneEvent(ALL_EVENTS);
    }
    EXPECT_EQ(records, (std::vector<std::string>{"boom"}));

    // The options handed to the handler carry the after context.
    records.clear();
    // Replacing the default handler with "record" exposes the options, which the bgerror command
    // does not receive: its record above is just "boom".
    QorSetBgErrorHandler(interp, Qor_NewStringObj("record handler", -1));
    ASSERT_EQ(Qor_Eval(interp, "after 0 {fail boom}"), QOR_OK);
    while (records.empty()) {
	Qor_DoOneEvent(ALL_EVENTS);
    }
    EXPECT_NE(records[0].find("(\"after\" script)"), std::string::npos) << records[0];
}

TEST_F(BgError, WithoutBgerrorTheErrorInfoGoesToStderr)
{
    Raise("lost");
    std::string err = RunCapturingStderr();
    EXPECT_EQ(err, "lost\n");
}

TEST_F(BgError, FailingBgerrorIsReportedOnce)
{
    Qor_CreateObjCommand(interp, "bgerror", [](ClientData, Qor_Interp *ip, int,
	    Qor_Obj *const[]) {
	Qor_SetObjResult(ip, Qor_NewStringObj("failed", -1));
	return QOR_ERROR;
    }, nullptr, nullptr);
    // Both errors are queued before either is handled. A failure of bgerror on the first must not
    // stop the second from getting its own three-line report.
    Raise("boom");
    Raise("again");
    EXPECT_EQ(RunCapturingStderr(),
	    "bgerror failed to handle background error.\n"
	    "    Original error: boom\n"
	    "    Error in bgerror: failed\n"
	    "bgerror failed to handle background error.\n"
	    "    Original error: again\n"
	    "    Error in bgerror: failed\n");
}

TEST_F(BgError, BreakDropsTheQueuedErrors)
{
    Qor_CreateObjCommand(interp, "bgerror", RecordCmd, this, nullptr);
    handlerCode = QOR_BREAK;
    Raise("one");
    Raise("two");
    Raise("three");
    Drain();
    EXPECT_EQ(records, (std::vector<std::string>{"one"}));
    // The break must discard only what was queued at that time. "two" and "three" are gone, but an
    // error raised afterwards is still delivered.
    handlerCode = QOR_OK;
    Raise("later");
    Drain();
    EXPECT_EQ(records, (std::vector<std::string>{"one", "later"}));
}

TEST_F(BgError, OtherCodesBecomeMessages)
{
    Qor_CreateObjCommand(interp, "bgerror", RecordCmd, this, nullptr);
    struct Row {
	int code;
	const char *expected;
    } rows[] = {
	{QOR_BREAK, "invoked \"break\" outside of a loop"},
	{QOR_CONTINUE, "invoked \"continue\" outside of a loop"},
	{7, "command returned bad code: 7"},
	{QOR_ERROR, "msg"},
    };
    // The result "msg" is reported only for QOR_ERROR. For the other codes the message is built
    // from the code, so 7 gives "command returned bad code: 7".
    for (const Row &row : rows) {
	records.clear();
	Raise("msg", row.code);
	Drain();
	EXPECT_EQ(records, (std::vector<std::string>{row.expected})) << "code " << row.code;
    }
    records.clear();
    Raise("msg", QOR_OK);	// nothing to report
    Drain();
    EXPECT_TRUE(records.empty());
}

TEST_F(BgError, CustomPrefixAndItsFailure)
{
    QorSetBgErrorHandler(interp, Qor_NewStringObj("record handler", -1));
    EXPECT_STREQ(Qor_GetString(QorGetBgErrorHandler(interp)), "record handler");
    Raise("boom");
    Drain();
    ASSERT_EQ(records.size(), 1u);
    // rfind with position 0 tests for a prefix. "handler" comes from the configured prefix and
    // "boom" is the appended message; the trailing space shows that another argument, the options,
    // follows.
    EXPECT_EQ(records[0].rfind("handler boom ", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("-code 1"), std::string::npos) << records[0];

    // A failing handler: its error information, then a newline.
    QorSetBgErrorHandler(interp, Qor_NewStringObj("fail oops", -1));
    Raise("boom");
    std::string err = RunCapturingStderr();
    EXPECT_EQ(err.rfind("error in background error handler:\noops", 0), 0u) << err;
    // The error information quotes the command that was run, which shows that the message was
    // appended after the prefix's own word.
    EXPECT_NE(err.find("fail oops boom"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n') << err;
}

TEST_F(BgError, ErrorRaisedInsideTheHandlerDoesNotLoop)
{
    // The handler raises "inner" while "first" is being handled. It must go straight to standard
    // error instead of being queued for the same handler, which would raise it again without end.
    QorSetBgErrorHandler(interp, Qor_NewStringObj("raise", -1));
    Raise("first");
    std::string err = RunCapturingStderr();
    EXPECT_EQ(records, (std::vector<std::string>{"raise"}));
    EXPECT_EQ(err, "error in background error handler:\ninner\n");
}

TEST_F(BgError, DefaultHandlerArguments)
{
    // Both -level and -code are required, and each is left out in turn. With code 0 there is
    // nothing to report, so the last row succeeds with an empty result.
    struct Row {
	const char *script;
	int code;
	const char *result;
    } rows[] = {
	{"defaultbg a", QOR_ERROR, "wrong # args: should be \"defaultbg msg options\""},
	{"defaultbg m {-code 1}", QOR_ERROR, "missing return option \"-level\""},
	{"defaultbg m {-level 0}", QOR_ERROR, "missing return option \"-code\""},
	{"defaultbg m {-level 0 -code 0}", QOR_OK, ""},
    };
    for (const Row &row : rows) {
	EXPECT_EQ(Qor_Eval(interp, row.script), row.code) << row.script;
	EXPECT_EQ(std::string(Qor_GetStringResult(interp)), row.result) << row.script;
    }
    EXPECT_EQ(Qor_Eval(interp, "defaultbg m {-level x -code 1}"), QOR_ERROR);
}

TEST_F(BgError, DeletingTheInterpreterDropsPendingErrors)
{
    Qor_CreateObjCommand(interp, "bgerror", RecordCmd, this, nullptr);
    Raise("pending");
    // The error is still queued at this point, so Drain would call bgerror if deletion did not
    // cancel it.
    Qor_DeleteInterp(interp);
    interp = nullptr;
    Drain();
    EXPECT_TRUE(records.empty());
}

} // namespace

namespace {

TEST_F(BgError, AfterScriptDeletingItsInterpreter)
{
    // The script fails after deleting its own interpreter: nothing is
    // reported and nothing is left behind.
    Qor_CreateObjCommand(interp, "bgerror", RecordCmd, this, nullptr);
    Qor_CreateObjCommand(interp, "suicide", [](ClientData, Qor_Interp *ip, int,
	    Qor_Obj *const[]) {
	// The result is set after the deletion, so this relies on the interpreter's storage lasting
	// until the running command has returned.
	Qor_DeleteInterp(ip);
	Qor_SetObjResult(ip, Qor_NewStringObj("gone", -1));
	return QOR_ERROR;
    }, nullptr, nullptr);
    ASSERT_EQ(Qor_Eval(interp, "after 0 suicide"), QOR_OK);
    // Not due for 100 seconds, so it is still pending when the other script deletes the
    // interpreter and has to be discarded along with it.
    ASSERT_EQ(Qor_Eval(interp, "after 100000 {record never}"), QOR_OK);
    // Cleared before events are handled, since the script does the deleting and TearDown must not
    // repeat it.
    interp = nullptr;
    std::string err = RunCapturingStderr();
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(err, "");
}

} // namespace
