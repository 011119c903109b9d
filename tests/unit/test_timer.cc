// The time source, timers (order, never early, deletion, passes) and idle
// callbacks (generations, cancellation, running only when nothing else is
// ready).
#include "qorInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

int64_t Micros(const Qor_Time &t) { return (int64_t) t.sec * 1000000 + t.usec; }

int64_t NowMicros()
{
    Qor_Time t;
    Qor_GetTime(&t);
    return Micros(t);
}

// Polls until no event is ready. Timers that are not yet due stay queued. An idle callback that
// keeps registering itself would make this loop endless, so a test must cancel such a callback
// before it ends.
void Drain()
{
    while (Qor_DoOneEvent(DONT_WAIT | ALL_EVENTS)) {
    }
}

// A clock the tests move by hand; waits still use the real clock, so the
// tests that install it only poll.
Qor_Time virtualNow = {1000, 0};
void VirtualTime(Qor_Time *t, ClientData) { *t = virtualNow; }
// Goes through total microseconds so that usec stays below one million. From {1000, 0}, advancing
// 1250 ms gives 1001250000 us, which splits into {1001, 250000}.
void Advance(int ms)
{
    int64_t us = Micros(virtualNow) + (int64_t) ms * 1000;
    virtualNow.sec = (int32_t) (us / 1000000);
    virtualNow.usec = (int32_t) (us % 1000000);
}

class Timer : public ::testing::Test {
protected:
    // Draining first keeps events left by an earlier test from firing into this one.
    void SetUp() override { QorInitSubsystems(); Drain(); }
    void TearDown() override
    {
	Qor_SetTimeProc(nullptr, nullptr, nullptr);
	Drain();
    }
    // Call this before creating timers, since a deadline is worked out from the clock in force at
    // creation. Resetting to 1000 seconds makes each test independent of how far another one
    // advanced.
    void UseVirtualClock()
    {
	virtualNow = {1000, 0};
	Qor_SetTimeProc(VirtualTime, nullptr, nullptr);
    }
};

// The two vectors run in parallel: entry i of each describes the same firing.
struct Fired {
    std::vector<std::string> order;
    std::vector<int64_t> at;
};
// Points to the current test's local log and is cleared before that log goes out of scope. Since
// the fixture drains again afterwards, a test must not leave a RecordProc timer behind that could
// still fire.
Fired *fired;

struct Named {
    std::string name;
};

void RecordProc(ClientData cd)
{
    fired->order.push_back(static_cast<Named *>(cd)->name);
    fired->at.push_back(NowMicros());
}

std::string Join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v) {
	s += (s.empty() ? "" : " ") + x;
    }
    return s;
}

TEST_F(Timer, FireInDeadlineOrderAndNeverEarly)
{
    // Real clock: equal deadlines keep creation order.
    struct Row {
	const char *name;
	int ms;
    } rows[] = {{"a30", 30}, {"b10", 10}, {"c20", 20}, {"d0", 0}, {"e10", 10}, {"f-5", -5}};
    Fired log;
    fired = &log;
    std::vector<Named> names;
    // The timers hold pointers to the elements, so the vector must not reallocate while it is
    // being filled.
    names.reserve(std::size(rows));
    std::vector<int64_t> due;
    for (const Row &row : rows) {
	names.push_back({row.name});
	// The clock is read before the timer is created, so the computed due time can't be later than
	// the real deadline, and the early-firing check can't fail by mistake.
	int64_t now = NowMicros();
	Qor_CreateTimerHandler(row.ms, RecordProc, &names.back());
	due.push_back(now + (int64_t) row.ms * 1000);
    }
    while (log.order.size() < std::size(rows)) {
	// Without DONT_WAIT each turn may sleep until the next deadline, so the loop doesn't burn
	// processor time.
	Qor_DoOneEvent(ALL_EVENTS);
    }
    std::string got = Join(log.order);
    // "d0" and "f-5" share the past deadline region; "f-5" is earlier.
    EXPECT_EQ(got, "f-5 d0 b10 e10 c20 a30");
    // Matches each firing to its row by name, because the firing order differs from the row order.
    for (size_t i = 0; i < log.order.size(); i++) {
	for (size_t r = 0; r < std::size(rows); r++) {
	    if (log.order[i] == rows[r].name) {
		EXPECT_GE(log.at[i], due[r]) << rows[r].name << " fired early";
	    }
	}
    }
    fired = nullptr;
}

// The steps add up to 0, 99, 100, 249, 250 and 1250 ms. The timers due at 100 and 250 stay silent
// one millisecond before their deadlines and fire exactly on them. The last step shows that
// neither fires twice.
TEST_F(Timer, VirtualClockDueOnlyWhenReached)
{
    UseVirtualClock();
    Fired log;
    fired = &log;
    Named a{"a"}, b{"b"};
    Qor_CreateTimerHandler(100, RecordProc, &a);
    Qor_CreateTimerHandler(250, RecordProc, &b);
    struct Step {
	int advanceMs;
	const char *expected;
    } steps[] = {{0, ""}, {99, ""}, {1, "a"}, {149, "a"}, {1, "a b"}, {1000, "a b"}};
    for (const Step &s : steps) {
	Advance(s.advanceMs);
	Drain();
	EXPECT_EQ(Join(log.order), s.expected) << "at +" << (Micros(virtualNow) - 1000000000) / 1000 << " ms";
    }
    fired = nullptr;
}

struct Spawner {
    Named self;
    Named child;
    Qor_TimerToken childToken = nullptr;
};

// Creates a timer that is already due while the timer pass is still running. If such timers joined
// the current pass, a callback that keeps rescheduling itself with zero delay would never let the
// pass end.
void SpawnZeroDelay(ClientData cd)
{
    auto *s = static_cast<Spawner *>(cd);
    RecordProc(&s->self);
    s->childToken = Qor_CreateTimerHandler(0, RecordProc, &s->child);
}

// The virtual clock stands still, so the child is due at once like the other two. Only the pass
// rule, not its deadline, holds it back until the second event.
TEST_F(Timer, TimerCreatedInPassWaitsForNextPass)
{
    UseVirtualClock();
    Fired log;
    fired = &log;
    Spawner s{{"parent"}, {"child"}};
    Named later{"later"};
    Qor_CreateTimerHandler(0, SpawnZeroDelay, &s);
    Qor_CreateTimerHandler(0, RecordProc, &later);
    // The first timer event runs both due timers but not the new one.
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT | TIMER_EVENTS), 1);
    EXPECT_EQ(Join(log.order), "parent later");
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT | TIMER_EVENTS), 1);
    EXPECT_EQ(Join(log.order), "parent later child");
    fired = nullptr;
}

struct Deleter {
    Named self;
    Qor_TimerToken victim;
};

void DeleteVictim(ClientData cd)
{
    auto *d = static_cast<Deleter *>(cd);
    RecordProc(&d->self);
    Qor_DeleteTimerHandler(d->victim);
}

TEST_F(Timer, Deletion)
{
    UseVirtualClock();
    Fired log;
    fired = &log;
    Named a{"a"}, b{"b"}, c{"c"};
    Qor_TimerToken ta = Qor_CreateTimerHandler(10, RecordProc, &a);
    Qor_TimerToken tb = Qor_CreateTimerHandler(10, RecordProc, &b);
    Deleter d{{"d"}, nullptr};
    // d runs first (earlier deadline) and deletes c, due in the same pass.
    Qor_CreateTimerHandler(5, DeleteVictim, &d);
    // The victim's token can be filled in after d's timer is created, because the callback reads
    // it through the pointer when it fires, and nothing fires before the clock moves.
    d.victim = Qor_CreateTimerHandler(10, RecordProc, &c);
    EXPECT_NE(ta, tb);
    Qor_DeleteTimerHandler(tb);
    Qor_DeleteTimerHandler(nullptr);	// ignored
    // This makes d, a and c due together, so c is removed while it is already eligible for the
    // pass in progress. b was deleted earlier and never becomes due.
    Advance(10);
    Drain();
    EXPECT_EQ(Join(log.order), "d a");
    Qor_DeleteTimerHandler(ta);	// already fired: harmless
    fired = nullptr;
}

// ---------------------------------------------------------------------
// Idle callbacks.
// ---------------------------------------------------------------------

int idleRuns;
void CountIdle(ClientData) { idleRuns++; }
// Registers itself again on each run, so it stays pending until it is cancelled.
void Reregister(ClientData cd)
{
    idleRuns++;
    Qor_DoWhenIdle(Reregister, cd);
}

// Each turn does one kind of work: the due timer first, then the idle callback, then nothing.
// Passing DONT_WAIT without naming any event kind still covers both timers and idle callbacks.
TEST_F(Timer, IdleRunsOnlyWhenNothingElseIsReady)
{
    UseVirtualClock();
    Fired log;
    fired = &log;
    idleRuns = 0;
    Named t{"timer"};
    Qor_DoWhenIdle(CountIdle, nullptr);
    Qor_CreateTimerHandler(0, RecordProc, &t);
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 1);
    EXPECT_EQ(Join(log.order), "timer");
    EXPECT_EQ(idleRuns, 0) << "idle ran while a timer was due";
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 1);
    EXPECT_EQ(idleRuns, 1);
    EXPECT_EQ(Qor_DoOneEvent(DONT_WAIT), 0);
    fired = nullptr;
}

// Each idle turn runs only the callbacks that were registered before it began. The one added
// during the turn belongs to the next, so the count rises by exactly one per pass.
TEST_F(Timer, IdleOnlyTurnsNeverWait)
{
    idleRuns = 0;
    // Without DONT_WAIT and with nothing pending an idle-only turn returns.
    EXPECT_EQ(Qor_DoOneEvent(IDLE_EVENTS), 0);
    Qor_DoWhenIdle(Reregister, nullptr);
    // A callback that re-registers itself runs once per pass.
    for (int pass = 1; pass <= 3; pass++) {
	EXPECT_EQ(Qor_DoOneEvent(IDLE_EVENTS), 1);
	EXPECT_EQ(idleRuns, pass);
    }
    // Also needed for the fixture's teardown, whose drain would otherwise never run out of work.
    Qor_CancelIdleCall(Reregister, nullptr);
    EXPECT_EQ(Qor_DoOneEvent(IDLE_EVENTS), 0);
}

// A callback is matched by procedure and client data together. Of the first three, the two with
// null data go and the one with &other stays. Adding one more leaves two, and a single turn runs
// both.
TEST_F(Timer, CancelIdleCallRemovesEveryMatch)
{
    idleRuns = 0;
    int other = 0;
    Qor_DoWhenIdle(CountIdle, nullptr);
    Qor_DoWhenIdle(CountIdle, &other);	// different client data: kept
    Qor_DoWhenIdle(CountIdle, nullptr);
    Qor_CancelIdleCall(CountIdle, nullptr);
    Qor_DoWhenIdle(CountIdle, nullptr);	// appended after the kept one
    EXPECT_EQ(Qor_DoOneEvent(IDLE_EVENTS), 1);
    EXPECT_EQ(idleRuns, 2);
    EXPECT_EQ(Qor_DoOneEvent(IDLE_EVENTS), 0);
}

// The flags leave out timers, so the loop ends with the due timer still queued rather than
// dropped. The later drain then fires it.
TEST_F(Timer, UpdateIdletasksFlagsSkipTimers)
{
    UseVirtualClock();
    Fired log;
    fired = &log;
    idleRuns = 0;
    Named t{"timer"};
    Qor_CreateTimerHandler(0, RecordProc, &t);
    Qor_DoWhenIdle(CountIdle, nullptr);
    while (Qor_DoOneEvent(WINDOW_EVENTS | IDLE_EVENTS | DONT_WAIT)) {
    }
    EXPECT_EQ(idleRuns, 1);
    EXPECT_TRUE(log.order.empty());
    Drain();
    EXPECT_EQ(Join(log.order), "timer");
    fired = nullptr;
}

// ---------------------------------------------------------------------
// Time source and sleeping.
// ---------------------------------------------------------------------

void ScaleByTwo(Qor_Time *t, ClientData cd)
{
    ++*static_cast<int *>(cd);
    int64_t us = Micros(*t) / 2;
    t->sec = (int32_t) (us / 1000000);
    t->usec = (int32_t) (us % 1000000);
}

// Installed procedures must come back unchanged from the query, and the query must accept null for
// outputs the caller doesn't want.
TEST_F(Timer, TimeProcsReplaceAndQuery)
{
    int scaled = 0;
    Qor_SetTimeProc(VirtualTime, ScaleByTwo, &scaled);
    Qor_GetTimeProc *g = nullptr;
    Qor_ScaleTimeProc *s = nullptr;
    ClientData cd = nullptr;
    Qor_QueryTimeProc(&g, &s, &cd);
    EXPECT_EQ(g, VirtualTime);
    EXPECT_EQ(s, ScaleByTwo);
    EXPECT_EQ(cd, &scaled);
    Qor_QueryTimeProc(nullptr, nullptr, nullptr);
    virtualNow = {77, 5};
    Qor_Time t;
    Qor_GetTime(&t);
    EXPECT_EQ(t.sec, 77);
    EXPECT_EQ(t.usec, 5);
    Qor_Time span = {0, 1000};
    QorScaleTime(&span);
    EXPECT_EQ(span.usec, 500);
    // The count of one comes from the explicit scaling call, which turned 1000 us into 500.
    // Reading the time just before it didn't go through the scaling procedure.
    EXPECT_EQ(scaled, 1);
}

TEST_F(Timer, SleepNeverReturnsEarly)
{
    for (int ms : {0, 1, 15}) {
	int64_t before = NowMicros();
	Qor_Sleep(ms);
	EXPECT_GE(NowMicros() - before, (int64_t) ms * 1000) << "Qor_Sleep(" << ms << ")";
    }
}

} // namespace

// ---------------------------------------------------------------------
// The after, update and vwait commands.
// ---------------------------------------------------------------------

namespace {

// Gives each test its own interpreter with the event commands plus small helpers. Scripts leave a
// trace through record, which writes to the fixture passed as its client data.
class AfterCmd : public ::testing::Test {
protected:
    Qor_Interp *interp = nullptr;
    std::vector<std::string> records;

    // Adds one entry per call, with the arguments joined by single spaces, so \"record a b\" is
    // stored as \"a b\".
    static int RecordCmd(ClientData cd, Qor_Interp *, int objc, Qor_Obj *const objv[])
    {
	std::string line;
	for (int i = 1; i < objc; i++) {
	    line += (i > 1 ? " " : "") + std::string(Qor_GetString(objv[i]));
	}
	static_cast<AfterCmd *>(cd)->records.push_back(line);
	return QOR_OK;
    }
    // Sets a global variable, so that a script run from the event loop can end a vwait. Any other
    // argument count does nothing and still returns success.
    static int SetVarCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
    {
	if (objc == 3) {
	    Qor_SetVar2Ex(interp, Qor_GetString(objv[1]), nullptr, objv[2], QOR_VAR_GLOBAL);
	}
	return QOR_OK;
    }
    static int FailCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
    {
	Qor_SetObjResult(interp, objc > 1 ? objv[1] : Qor_NewStringObj("failed", -1));
	return QOR_ERROR;
    }

    void SetUp() override
    {
	QorInitSubsystems();
	Drain();
	interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "after", Qor_AfterObjCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "update", Qor_UpdateObjCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "vwait", Qor_VwaitObjCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "record", RecordCmd, this, nullptr);
	Qor_CreateObjCommand(interp, "setvar", SetVarCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "fail", FailCmd, nullptr, nullptr);
    }
    void TearDown() override
    {
	// Deleting the interpreter first cancels its pending scripts, so the drain that follows can't
	// run one against an interpreter that is gone.
	Qor_DeleteInterp(interp);
	Drain();
    }
    int Eval(const std::string &script) { return Qor_Eval(interp, script.c_str()); }
    std::string Result() { return Qor_GetStringResult(interp); }
    std::string ErrorCode()
    {
	Qor_Obj *code = AsInterp(interp)->errorCode;
	return code ? Qor_GetString(code) : "";
    }
    // Joins the entries with a bar, which keeps two separate calls distinct from one call with two
    // arguments.
    std::string Records()
    {
	std::string s;
	for (const auto &r : records) {
	    s += (s.empty() ? "" : "|") + r;
	}
	return s;
    }
};

TEST_F(AfterCmd, Errors)
{
    struct Row {
	const char *script;
	const char *message;
	const char *errorCode;
    } rows[] = {
	{"after", "wrong # args: should be \"after option ?arg ...?\"", "QOR WRONGARGS"},
	{"after abc", "bad argument \"abc\": must be cancel, idle, info, or an integer",
	 "QOR LOOKUP INDEX argument abc"},
	{"after 1.5 {record x}", "bad argument \"1.5\": must be cancel, idle, info, or an integer",
	 "QOR LOOKUP INDEX argument 1.5"},
	{"after i", "bad argument \"i\": must be cancel, idle, info, or an integer",
	 "QOR LOOKUP INDEX argument i"},
	{"after cancel", "wrong # args: should be \"after cancel id|command\"", "QOR WRONGARGS"},
	{"after idle", "wrong # args: should be \"after idle script ?script ...?\"", "QOR WRONGARGS"},
	{"after info a b", "wrong # args: should be \"after info ?id?\"", "QOR WRONGARGS"},
	{"after info after#99999", "event \"after#99999\" doesn't exist", "QOR LOOKUP EVENT after#99999"},
	{"after info after#1x", "event \"after#1x\" doesn't exist", "QOR LOOKUP EVENT after#1x"},
	{"after info foo", "event \"foo\" doesn't exist", "QOR LOOKUP EVENT foo"},
	// Unique prefixes name the subcommand, in messages too.
	{"after c", "wrong # args: should be \"after cancel id|command\"", "QOR WRONGARGS"},
	{"after id", "wrong # args: should be \"after idle script ?script ...?\"", "QOR WRONGARGS"},
	{"after inf foo", "event \"foo\" doesn't exist", "QOR LOOKUP EVENT foo"},
	{"update x", "bad option \"x\": must be idletasks", "QOR LOOKUP INDEX option x"},
	{"update idletasks x", "wrong # args: should be \"update ?idletasks?\"", "QOR WRONGARGS"},
	{"vwait", "wrong # args: should be \"vwait name\"", "QOR WRONGARGS"},
	{"vwait a b", "wrong # args: should be \"vwait name\"", "QOR WRONGARGS"},
	{"vwait x", "can't wait for variable \"x\": would wait forever", "QOR EVENT NO_SOURCES"},
    };
    // The rows share one interpreter, and each must fail without scheduling anything. The final
    // vwait row depends on this: a pending timer would give it something to wait for instead of
    // the error.
    for (const Row &row : rows) {
	EXPECT_EQ(Eval(row.script), QOR_ERROR) << row.script;
	EXPECT_EQ(Result(), row.message) << row.script;
	EXPECT_EQ(ErrorCode(), row.errorCode) << row.script;
    }
}

// The command clamps -5 to 0, so a2 stays behind the earlier zero-delay script. A direct call to
// the timer function with -5 would put it ahead. The idle script runs once the due timers are
// done, while the 20 ms one is still waiting.
TEST_F(AfterCmd, ScriptsRunInTimerOrder)
{
    // Negative delays count as 0; several script words are joined.
    ASSERT_EQ(Eval("after 20 {record c}"), QOR_OK);
    ASSERT_EQ(Eval("after 0 record a b"), QOR_OK);
    ASSERT_EQ(Eval("after -5 {record a2}"), QOR_OK);
    ASSERT_EQ(Eval("after idle {record idle}"), QOR_OK);
    EXPECT_EQ(Records(), "");
    while (records.size() < 4) {
	Qor_DoOneEvent(ALL_EVENTS);
    }
    EXPECT_EQ(Records(), "a b|a2|idle|c");
}

TEST_F(AfterCmd, InfoAndCancel)
{
    ASSERT_EQ(Eval("after 100000 {record one}"), QOR_OK);
    std::string first = Result();
    ASSERT_EQ(Eval("after idle {record two}"), QOR_OK);
    std::string second = Result();
    ASSERT_EQ(Eval("after 100000 {record one}"), QOR_OK);
    std::string third = Result();
    // Finding the prefix at position 0 means that the identifier starts with it.
    EXPECT_EQ(first.rfind("after#", 0), 0u) << first;
    EXPECT_NE(first, second);

    ASSERT_EQ(Eval("after info"), QOR_OK);
    EXPECT_EQ(Result(), third + " " + second + " " + first) << "newest first";
    ASSERT_EQ(Eval("after info " + second), QOR_OK);
    EXPECT_EQ(Result(), "{record two} idle");
    ASSERT_EQ(Eval("after info " + first), QOR_OK);
    EXPECT_EQ(Result(), "{record one} timer");

    // Script text cancels the newest match; identifiers and unknown words.
    struct Row {
	std::string script;
	std::string remaining;
    } rows[] = {
	{"after cancel {record one}", second + " " + first},
	{"after cancel after#999999", second + " " + first},
	{"after cancel nothing like it", second + " " + first},
	{"after cancel " + second, first},
	{"after cancel record one", ""},
    };
    // The rows build on each other and must stay in order. Cancelling by text first removes the
    // third event, the newest with that script. The next two match nothing, which is not an error.
    // Then the second goes by identifier, and the last row joins its words into \"record one\" to
    // remove the first.
    for (const Row &row : rows) {
	ASSERT_EQ(Eval(row.script), QOR_OK) << row.script;
	EXPECT_EQ(Result(), "") << row.script;
	ASSERT_EQ(Eval("after info"), QOR_OK);
	EXPECT_EQ(Result(), row.remaining) << "after " << row.script;
    }
    Drain();
    EXPECT_EQ(Records(), "") << "cancelled events ran";
}

// An event leaves the list once it has run, so its old identifier is reported just like one that
// never existed.
TEST_F(AfterCmd, InfoOfAnEventThatRanFails)
{
    ASSERT_EQ(Eval("after 0 {record ran}"), QOR_OK);
    std::string id = Result();
    while (records.empty()) {
	Qor_DoOneEvent(ALL_EVENTS);
    }
    EXPECT_EQ(Eval("after info " + id), QOR_ERROR);
    EXPECT_EQ(Result(), "event \"" + id + "\" doesn't exist");
    ASSERT_EQ(Eval("after info"), QOR_OK);
    EXPECT_EQ(Result(), "");
}

TEST_F(AfterCmd, UpdateAndIdletasks)
{
    ASSERT_EQ(Eval("after 0 {record timer}"), QOR_OK);
    ASSERT_EQ(Eval("after idle {record idle}"), QOR_OK);
    // The shortened word is accepted as a unique prefix of idletasks. The timer is already due at
    // this point, which shows that it is skipped by kind and not because of its deadline.
    ASSERT_EQ(Eval("update idle"), QOR_OK);
    EXPECT_EQ(Records(), "idle") << "idletasks ran a timer";
    ASSERT_EQ(Eval("update"), QOR_OK);
    EXPECT_EQ(Records(), "idle|timer");
}

// With no script, the command blocks for the delay and leaves an empty result. Only a lower bound
// is checked, since a busy machine may oversleep.
TEST_F(AfterCmd, SynchronousDelayNeverShort)
{
    for (int ms : {0, 5, 30}) {
	int64_t before = NowMicros();
	ASSERT_EQ(Eval("after " + std::to_string(ms)), QOR_OK);
	EXPECT_EQ(Result(), "");
	EXPECT_GE(NowMicros() - before, (int64_t) ms * 1000) << "after " << ms;
    }
}

// The script due at 1 ms runs while the wait is in progress, which shows that vwait serves other
// events until the variable is set.
TEST_F(AfterCmd, VwaitEndsWhenTheVariableIsSet)
{
    ASSERT_EQ(Eval("after 5 {setvar done yes}"), QOR_OK);
    ASSERT_EQ(Eval("after 1 {record first}"), QOR_OK);
    ASSERT_EQ(Eval("vwait done"), QOR_OK) << Result();
    EXPECT_EQ(Result(), "");
    EXPECT_EQ(Records(), "first");
}

// The delays are the largest signed 64-bit value, 2^32 seconds in milliseconds, and one more than
// the largest signed 32-bit value. A deadline that wrapped round would land in the past and fire
// during the drain.
TEST_F(AfterCmd, HugeDelaysSaturate)
{
    // Delays past the clock's range stay pending instead of wrapping round.
    for (const char *ms : {"9223372036854775807", "4294967296000", "2147483648"}) {
	ASSERT_EQ(Eval(std::string("after ") + ms + " {record early}"), QOR_OK) << ms;
    }
    Drain();
    EXPECT_EQ(Records(), "");
    ASSERT_EQ(Eval("after info"), QOR_OK);
    std::string ids = Result();
    // Each identifier contains one # sign, so counting them counts the events still pending.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), '#'), 3) << ids;
}

TEST_F(AfterCmd, DeletingTheInterpreterCancelsItsEvents)
{
    ASSERT_EQ(Eval("after 0 {record timer}"), QOR_OK);
    ASSERT_EQ(Eval("after idle {record idle}"), QOR_OK);
    Qor_DeleteInterp(interp);
    // The replacement gives teardown an interpreter to delete. The records live in the fixture, so
    // a script of the old interpreter that still ran would show up there.
    interp = Qor_CreateInterp();
    Drain();
    EXPECT_EQ(Records(), "");
}

} // namespace
