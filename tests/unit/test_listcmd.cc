// The list commands seen from an embedding program: values changed in place
// when nobody else holds them, reference counts of repeated values, clean
// failures before huge allocations, and cancellation of long sorts.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Drives list commands through the embedding interface, on words whose reference counts the test
// controls, and then checks results, object identity and error codes. The fixture gives each test
// an interpreter of its own; scripts go in as text, while prebuilt words go in as an array, so
// that the test knows who holds each value. The cancellation test adds a second thread: a command
// in the script raises a flag, the thread waits for it and then cancels the evaluation.
std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    // The explicit length keeps any zero bytes inside the value, which a plain C string copy would
    // cut off.
    return std::string(bytes, (size_t) length);
}

// Reads the interpreter's internal record directly; an interpreter with no error code set gives an
// empty string.
std::string ErrorCode(Qor_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    return iPtr->errorCode ? Str(iPtr->errorCode) : "";
}

struct ListCmdTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }
    int Eval(const char *script) { return Qor_Eval(interp, script); }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    // Runs a command on words that this test holds (one reference each).
    int Call(std::initializer_list<Qor_Obj *> words) {
	// No references are added here, so a word held by one ObjRef reaches the command with just
	// that holder's count from the test.
	std::vector<Qor_Obj *> objv(words);
	return Qor_EvalObjv(interp, (int) objv.size(), objv.data(), 0);
    }
};

TEST_F(ListCmdTest, UnsharedListsChangeInPlace) {
    // A null arg1 marks a command that takes the list alone; otherwise both arguments are passed.
    struct Row { const char *cmd; const char *arg1, *arg2; const char *want; };
    const Row rows[] = {
	{"lreverse", nullptr, nullptr, "e d c b a"},
	{"lrange", "1", "3", "b c d"},
	{"lreplace", "0", "1", "c d e"},
	{"linsert", "end", "x", "a b c d e x"},
    };
    for (const Row &r : rows) {
	ObjRef cmd(Qor_NewStringObj(r.cmd, -1));
	ObjRef list(Qor_NewStringObj("a b c d e", -1));
	int n;
	// Makes sure the string parses as a list before the command runs; the count itself is not
	// used.
	ASSERT_EQ(Qor_ListObjLength(nullptr, list.get(), &n), QOR_OK);
	ObjRef a1(r.arg1 ? Qor_NewStringObj(r.arg1, -1) : nullptr);
	ObjRef a2(r.arg2 ? Qor_NewStringObj(r.arg2, -1) : nullptr);
	int code = r.arg1 ? Call({cmd.get(), list.get(), a1.get(), a2.get()})
		: Call({cmd.get(), list.get()});
	ASSERT_EQ(code, QOR_OK) << r.cmd << ": " << Result();
	// Compares addresses, not contents: the result must be the very object passed in, now holding
	// the changed list.
	EXPECT_EQ(Qor_GetObjResult(interp), list.get()) << r.cmd;
	EXPECT_EQ(Result(), r.want) << r.cmd;
    }
}

TEST_F(ListCmdTest, SharedListsAreCopied) {
    ObjRef cmd(Qor_NewStringObj("lreverse", -1));
    ObjRef list(Qor_NewStringObj("a b c", -1));
    ObjRef other(list.get());  // a second holder
    ASSERT_EQ(Call({cmd.get(), list.get()}), QOR_OK);
    EXPECT_NE(Qor_GetObjResult(interp), list.get());
    EXPECT_EQ(Result(), "c b a");
    // The second holder must still see the old order, so the reversal has to happen in a copy.
    EXPECT_EQ(Str(list.get()), "a b c");
}

TEST_F(ListCmdTest, LsetChangesTheVariableValueInPlace) {
    ASSERT_EQ(Eval("set l [lrepeat 100000 x]; lset l 0 y; set l"), QOR_OK);
    ObjRef name(Qor_NewStringObj("l", -1));
    // This pointer is borrowed: the variable keeps the value alive, and taking an ObjRef here
    // would make it shared and defeat the test.
    Qor_Obj *before = Qor_ObjGetVar2(interp, name.get(), nullptr, 0);
    ASSERT_NE(before, nullptr);
    List *recordBefore = QorListRepPtr(before);
    // Many updates must neither copy the value nor its record.
    ASSERT_EQ(Eval("lset l 99999 z; lset l 5 q; lset l end-1 w; llength $l"),
	    QOR_OK);
    Qor_Obj *after = Qor_ObjGetVar2(interp, name.get(), nullptr, 0);
    EXPECT_EQ(after, before);
    EXPECT_EQ(after->typePtr, &qorListType);
    // The same object could still have been given a new record, so the record's address is
    // compared as well.
    EXPECT_EQ(QorListRepPtr(after), recordBefore);
    EXPECT_EQ(Result(), "100000");
    // Index 5 was set to q while its neighbours keep x, although all of them began as the same
    // repeated value.
    ASSERT_EQ(Eval("lrange $l 4 6"), QOR_OK);
    EXPECT_EQ(Result(), "x q x");
}

TEST_F(ListCmdTest, LrepeatStoresOneValueCountTimes) {
    ObjRef cmd(Qor_NewStringObj("lrepeat", -1));
    ObjRef count(Qor_NewIntObj(1000));
    ObjRef value(Qor_NewStringObj("v", -1));
    int before = value->refCount;
    ASSERT_EQ(Call({cmd.get(), count.get(), value.get()}), QOR_OK);
    // The list stores the same object 1000 times and counts one reference for each element.
    EXPECT_EQ(value->refCount, before + 1000);
    // Dropping the result frees the list, which must give back all 1000 references.
    Qor_ResetResult(interp);
    EXPECT_EQ(value->refCount, before);
}

TEST_F(ListCmdTest, HugeResultsFailBeforeAllocating) {
    struct Row { const char *script, *message; };
    // The byte counts are 8 per element plus 16: 536870912 * 8 + 16 = 4294967312. One element
    // above 1073741819 meets the length limit instead. In the joins, 70000 * 32768 = 2293760000 is
    // too long by itself, while 40000 * 32768 = 1310720000 fits until 39999 separators of the same
    // size are added. The last row asks for 65536 * 32768 = 2147483648 bytes, one over the limit.
    const Row rows[] = {
	{"lrepeat 1073741819 x",
	 "list creation failed: unable to alloc 8589934568 bytes"},
	{"lrepeat 536870912 x",
	 "list creation failed: unable to alloc 4294967312 bytes"},
	{"lrepeat 1073741820 x",
	 "max length of a Qor list (1073741819 elements) exceeded"},
	{"join [lrepeat 70000 [string repeat a 32768]]",
	 "max size for a Qor value (2147483647 bytes) exceeded"},
	{"join [lrepeat 40000 [string repeat a 32768]] [string repeat b 32768]",
	 "max size for a Qor value (2147483647 bytes) exceeded"},
	{"string repeat [string repeat a 65536] 32768",
	 "result exceeds max size for a Qor value (2147483647 bytes)"},
    };
    for (const Row &r : rows) {
	EXPECT_EQ(Eval(r.script), QOR_ERROR) << r.script;
	EXPECT_EQ(Result(), r.message) << r.script;
	EXPECT_EQ(ErrorCode(interp), "QOR MEMORY") << r.script;
    }
}

TEST_F(ListCmdTest, DeepLsetPathsBuildNestedLists) {
    // Index 0 of an empty list is one past its end, so each step of the path adds a new level.
    // After 19999 indices the innermost list is reached, and its one element is x.
    ASSERT_EQ(Eval("set l {}; lset l {*}[lrepeat 20000 0] x; "
	    "llength [lindex $l {*}[lrepeat 19999 0]]"), QOR_OK) << Result();
    EXPECT_EQ(Result(), "1");
    ASSERT_EQ(Eval("lindex $l {*}[lrepeat 20000 0]"), QOR_OK);
    EXPECT_EQ(Result(), "x");
}

// Cancellation from a second thread while a long command runs.
struct Started {
    // Atomic because the interpreter's thread sets it while the cancelling thread polls it.
    std::atomic<bool> flag{false};
};

int StartedCmd(ClientData cd, Qor_Interp *, int, Qor_Obj *const[]) {
    static_cast<Started *>(cd)->flag = true;
    return QOR_OK;
}

/* Runs the script, cancels it from another thread soon after it starts and
 * returns the milliseconds between the cancel and the script's return. */
double
CancelAfterStart(Qor_Interp *interp, const char *script, int *codePtr)
{
    // The flag lives on this stack frame, so the thread must be joined before returning.
    Started st;
    Qor_CreateObjCommand(interp, "started", StartedCmd, &st, nullptr);
    std::atomic<std::chrono::steady_clock::time_point::rep> cancelAt{0};
    std::thread canceller([&] {
	// The script has to run "started", or this loop never ends and the join below hangs.
	while (!st.flag) {
	    std::this_thread::yield();
	}
	// Gives the script time to get from the flag into the long command.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// Taken before the cancel call, so the measured time includes the call itself.
	cancelAt = std::chrono::steady_clock::now().time_since_epoch().count();
	Qor_CancelEval(interp, nullptr, nullptr, 0);
    });
    *codePtr = Qor_Eval(interp, script);
    auto end = std::chrono::steady_clock::now().time_since_epoch().count();
    // The join also makes sure cancelAt has been stored, even if the script returned early; the
    // end time is already taken, so waiting here is not counted.
    canceller.join();
    // Dividing by 1e6 turns nanosecond ticks into milliseconds: 5000000 ticks give 5.
    return (double) (end - cancelAt.load()) / 1e6;
}

TEST_F(ListCmdTest, CancelStopsLongOperations) {
    // Three words repeated a million times make 3000000 elements.
    ASSERT_EQ(Eval("set big [lrepeat 1000000 b a c]; llength $big"), QOR_OK);
    const char *scripts[] = {
	"started; lsort -command {string compare} $big",
	"started; lsort $big; lsort -integer [lrepeat 3000000 1 2]; "
	    "lsort -command {string compare} $big",
	"started; string repeat x 1000000000",
	"started; llength [lrepeat 200000000 x]",
	"started; llength [split [string repeat {a } 30000000]]",
	"started; llength [split [string repeat a 30000000] {}]",
    };
    for (const char *script : scripts) {
	int code;
	double ms = CancelAfterStart(interp, script, &code);
	EXPECT_EQ(code, QOR_ERROR) << script;
	EXPECT_EQ(Result(), "eval canceled") << script;
	EXPECT_EQ(ErrorCode(interp), "QOR CANCEL ICANCEL {eval canceled}")
		<< script;
	// The delay is only printed; no limit on it is asserted.
	std::printf("[ cancel   ] %.1f ms after the cancel: %s\n", ms, script);
	// The interpreter stays usable.
	EXPECT_EQ(Eval("lsort {b a}"), QOR_OK);
	EXPECT_EQ(Result(), "a b");
    }
}

}  // namespace
