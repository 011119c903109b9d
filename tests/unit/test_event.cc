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
    std::fprintf(stderr, "[%s]", static_cast<const char *>(cd));
    std::fflush(stderr);
}

void CreatesAnother(ClientData)
{
    Say((ClientData) "creator");
    Qor_CreateExitHandler(Say, (ClientData) "created");
}

void LateCreatesExitHandler(ClientData)
{
    Qor_CreateExitHandler(Say, (ClientData) "too-late");
}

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

void AppExit(ClientData status)
{
    std::fprintf(stderr, "[app %d]", (int) (intptr_t) status);
    std::fflush(stderr);
    std::_Exit(40 + (int) (intptr_t) status);
}

void AppExitReturns(ClientData) {}

TEST_F(EventDeathTest, ApplicationExitProcedure)
{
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
    int before = -1;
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
    auto *ev = static_cast<Qor_Event *>(Qor_Alloc(sizeof(Qor_Event)));
    ev->proc = [](Qor_Event *, int) { return 1; };
    Qor_ThreadQueueEvent(id, ev, QUEUE_TAIL);
    Qor_ThreadAlert(id);
}

} // namespace
