// Host channels and processes: exec and its redirections, pipelines in both
// directions, results and error codes of failing children, background
// processes and reaping (no zombie survives), pipe channels, access modes,
// the file driver (close-on-exec, 32-bit seeks, a write that fails on a
// full file) and the terminal driver on a pseudo-terminal.

#include "qorFileSystem.h"
#include "qorIO.h"
#include "qorUnix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The length comes from the object and not from a terminator, so a value with embedded null bytes
// reaches the comparison whole.
std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

// A file that can't be opened reads as an empty string, the same as an empty file, so a test that
// cares whether the file exists has to ask fs::exists.
std::string ReadFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed by its destructor on return, so the data is on file before a child started
// next can read it. Existing contents are replaced.
void WriteFile(const fs::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// Children of this process right now: all of them, or only the zombies.
std::vector<int> Children(bool zombiesOnly) {
    std::vector<int> out;
    // Without a readable /proc the list comes back empty, which callers can't tell from having no
    // children.
    DIR *d = opendir("/proc");
    if (d == nullptr) {
	return out;
    }
    while (struct dirent *e = readdir(d)) {
	// Names such as "self" or "meminfo" turn into 0 and are skipped, which leaves the numeric
	// process directories.
	int pid = std::atoi(e->d_name);
	if (pid <= 0) {
	    continue;
	}
	std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
	std::string line;
	std::getline(in, line);
	// The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
	// so parsing starts after the last one. For "12 (a) b) S 7 ..." the rest is " S 7 ...", giving
	// state S and parent 7.
	std::size_t paren = line.rfind(')');
	// A process may end between the directory read and the open of its stat file. The line is then
	// empty, no parenthesis is found, and the entry is passed over.
	if (paren == std::string::npos) {
	    continue;
	}
	char state;
	int ppid;
	// Both fields must parse and the parent must be this process, so grandchildren are not
	// counted. The state matters just when zombiesOnly is set.
	if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2
		&& ppid == getpid() && (state == 'Z' || !zombiesOnly)) {
	    out.push_back(pid);
	}
    }
    closedir(d);
    return out;
}

std::vector<int> Zombies() {
    return Children(true);
}

// Signal 0 delivers nothing and just checks that the process exists. A zombie still exists, so for
// a child of this process false means that it has ended and has also been waited for.
bool Alive(int pid) {
    return kill(pid, 0) == 0;
}

// Each test runs with a fresh interpreter inside its own temporary directory, which is why scripts
// can use bare names such as "out" while the C++ checks go through dir. The working directory
// belongs to the whole process, so tests of this fixture can't share one process in parallel
// threads.
struct ExecTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    fs::path dir;
    fs::path oldCwd;

    void SetUp() override {
	interp = Qor_CreateInterp();
	// mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
	// not a pointer to a literal.
	char templ[] = "/tmp/qorexec-XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr);
	dir = fs::canonical(templ);
	// Saved before the chdir below, because TearDown needs it to leave the temporary directory
	// again before that directory is deleted.
	oldCwd = fs::current_path();
	ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
	ASSERT_EQ(chdir(oldCwd.c_str()), 0);
	Qor_DeleteInterp(interp);
	// The error_code overload keeps a failed removal from throwing out of TearDown, where the wait
	// for children still has to run.
	std::error_code ec;
	fs::remove_all(dir, ec);
	// Whatever a test started has been waited for or reaped by now. A
	// detached child may still be running (slowly, under load): wait until
	// no child is left, so one that ends after a check is reaped too.
	for (int i = 0; i < 500; i++) {
	    Qor_ReapDetachedProcs();
	    // The list includes children that still run as well as zombies. An empty list means that
	    // nothing is left that could turn into a zombie after the check below.
	    if (Children(false).empty()) {
		break;
	    }
	    // With 500 rounds of 10 ms the wait is limited to roughly five seconds, so a child that
	    // hangs can't block the test run.
	    usleep(10000);
	}
	// Catches a child that ended during the last sleep, when the loop ran out without finding the
	// list empty.
	Qor_ReapDetachedProcs();
	EXPECT_TRUE(Zombies().empty()) << "zombie children left";
    }

    int Eval(const std::string &script) {
	return Qor_EvalEx(interp, script.c_str(), (int) script.size(), 0);
    }
    // A failing script is recorded with its message but doesn't stop the test, and the error
    // message is then returned as if it were the result. Follow-up failures after the first one
    // are therefore often just consequences.
    std::string Ok(const std::string &script) {
	int code = Eval(script);
	EXPECT_EQ(code, QOR_OK) << script << " -> " << Result();
	return Result();
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    // Reads the field of the interpreter structure directly instead of running a script, so asking
    // for the code can't disturb the result or the error state being examined.
    std::string ErrorCode() {
	Interp *iPtr = AsInterp(interp);
	return iPtr->errorCode ? Str(iPtr->errorCode) : "";
    }
    // An empty code means that the error code is not compared. Callers pass it where the code has
    // a part that differs between runs, and then look at ErrorCode() themselves, as the tests of
    // exit status do.
    void Fails(const std::string &script, const std::string &msg,
	    const std::string &code) {
	EXPECT_EQ(Eval(script), QOR_ERROR) << script;
	EXPECT_EQ(Result(), msg) << script;
	if (!code.empty()) {
	    EXPECT_EQ(ErrorCode(), code) << script;
	}
    }
};

// ---------------------------------------------------------------------
// exec: words reach the child unchanged; results and newlines.

TEST_F(ExecTest, WordsReachTheChildUnchanged) {
    // One trailing newline of the output is dropped by default. With -keepnewline it stays, and
    // "--" ends the switches so that the following word is the program.
    EXPECT_EQ(Ok("exec echo hi"), "hi");
    EXPECT_EQ(Ok("exec -keepnewline echo hi"), "hi\n");
    EXPECT_EQ(Ok("exec -- echo -n x"), "x");
    // Spaces, quotes, semicolons, dollars and globs are not a shell's.
    EXPECT_EQ(Ok("exec printf %s|%s {a b; $HOME 'q' \"d\" *} {`x`}"),
	    "a b; $HOME 'q' \"d\" *|`x`");
    // A file name from outside is only a file name.
    std::string evil = "x; touch pwned";
    EXPECT_EQ(Ok("exec echo data > {" + evil + "}"), "");
    EXPECT_EQ(ReadFile(dir / evil), "data\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    Fails("exec", "wrong # args: should be \"exec ?-switch ...? arg ?arg ...?\"",
	    "QOR WRONGARGS");
    // Although "-keep" is the beginning of just one switch, it is rejected: switches have to be
    // spelled out in full.
    Fails("exec -keep echo", "bad switch \"-keep\": must be -ignorestderr, "
	    "-keepnewline, or --", "");
}

TEST_F(ExecTest, FailingChildrenGiveTheirStatusAndMessage) {
    Fails("exec sh -c {exit 3}", "child process exited abnormally", "");
    std::string code = ErrorCode();
    // The code is a list that starts with CHILDSTATUS and ends in the exit status. The part
    // between isn't compared, so only the prefix and the last two characters are checked.
    EXPECT_EQ(code.rfind("CHILDSTATUS ", 0), 0u) << code;
    EXPECT_EQ(code.substr(code.size() - 2), " 3") << code;

    // Output comes first, then the error text.
    Fails("exec sh -c {echo out; echo err >&2}", "out\nerr", "");
    EXPECT_EQ(Ok("exec -ignorestderr sh -c {echo out; echo err 2>/dev/null >&2}"),
	    "out");
    Fails("exec sh -c {echo partial; exit 1}",
	    "partial\nchild process exited abnormally", "");

    // The braces leave $$ for the child shell, which replaces it with its own process id and so
    // kills itself. Death by a signal gets its own code word, the signal's name and a description.
    EXPECT_EQ(Eval("exec sh -c {kill -9 $$}"), QOR_ERROR);
    EXPECT_EQ(Result(), "child killed: kill signal");
    code = ErrorCode();
    EXPECT_EQ(code.rfind("CHILDKILLED ", 0), 0u) << code;
    EXPECT_NE(code.find(" SIGKILL {kill signal}"), std::string::npos) << code;

    // A program that can't be started is reported by exec itself with the system's error, not as a
    // child that ran and exited with a status.
    Fails("exec no-such-program-qor", "couldn't execute \"no-such-program-qor\": "
	    "no such file or directory", "POSIX ENOENT {no such file or directory}");
    // The path exists but is a directory, which the system refuses to execute with EACCES, so this
    // case differs from the missing program above.
    Fails("exec /etc", "couldn't execute \"/etc\": permission denied",
	    "POSIX EACCES {permission denied}");
}

TEST_F(ExecTest, Redirections) {
    WriteFile(dir / "in", "line1\nline2\n");
    // The operator may stand as its own word or be joined to its target; both spellings have to
    // give the same result.
    EXPECT_EQ(Ok("exec cat < in"), "line1\nline2");
    EXPECT_EQ(Ok("exec cat <in"), "line1\nline2");
    EXPECT_EQ(Ok("exec cat << {literal text}"), "literal text");
    EXPECT_EQ(Ok("exec cat <<abc"), "abc");
    EXPECT_EQ(Ok("exec echo one > out"), "");
    EXPECT_EQ(Ok("exec echo two >> out"), "");
    EXPECT_EQ(ReadFile(dir / "out"), "one\ntwo\n");
    EXPECT_EQ(Ok("exec sh -c {echo e >&2} 2> err"), "");
    EXPECT_EQ(ReadFile(dir / "err"), "e\n");
    EXPECT_EQ(Ok("exec sh -c {echo f >&2} 2>> err"), "");
    EXPECT_EQ(ReadFile(dir / "err"), "e\nf\n");
    EXPECT_EQ(Ok("exec sh -c {echo o; echo e >&2} >& both"), "");
    // Both streams have to share one file position. Two separate opens would each start at offset
    // 0, and "e" would overwrite "o" instead of following it.
    EXPECT_EQ(ReadFile(dir / "both"), "o\ne\n");
    EXPECT_EQ(Ok("exec sh -c {echo p >&2} >>& both"), "");
    EXPECT_EQ(ReadFile(dir / "both"), "o\ne\np\n");
    // Standard error joins the result here, so text on it no longer counts as a failure and the
    // script returns normally.
    EXPECT_EQ(Ok("exec sh -c {echo o; echo e >&2} 2>@1"), "o\ne");
    // A later redirection of a stream replaces the earlier one.
    EXPECT_EQ(Ok("exec echo x > first > second"), "");
    EXPECT_EQ(ReadFile(dir / "first"), "");
    EXPECT_EQ(ReadFile(dir / "second"), "x\n");
    // Pipelines, with and without standard error.
    EXPECT_EQ(Ok("exec printf {b\\na\\n} | sort | tr a-z A-Z"), "A\nB");
    // With |& the error text of the first command feeds the next one. It arrives at tr as "e" and
    // doesn't make exec fail, as it would with a plain bar.
    EXPECT_EQ(Ok("exec sh -c {echo e >&2} |& tr e E"), "E");
    EXPECT_EQ(Ok("exec cat < in | wc -l > count"), "");
    // Only the digit is searched for, because wc may pad its number with blanks. The input file
    // has two lines.
    EXPECT_EQ(ReadFile(dir / "count").find('2') != std::string::npos, true);
    // Only the program and redirection targets are tilde-translated.
    EXPECT_EQ(Ok("exec echo ~ ~root"), "~ ~root");
    // The message depends on the direction of the redirection: "read" for a source and "write" for
    // a target, with the same POSIX code in both cases.
    Fails("exec cat < nope", "couldn't read file \"nope\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    Fails("exec echo x > nodir/out",
	    "couldn't write file \"nodir/out\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
}

TEST_F(ExecTest, ChannelRedirections) {
    Qor_Channel r, w;
    ASSERT_EQ(Qor_CreatePipe(interp, &r, &w, 0), QOR_OK);
    std::string rn = Qor_GetChannelName(r), wn = Qor_GetChannelName(w);
    // The child gets the pipe's write end as its standard output, so the result of exec is empty
    // and the text waits in the pipe.
    EXPECT_EQ(Ok("exec echo through >@ " + wn), "");
    Qor_Obj *got = Qor_NewObj();
    Qor_IncrRefCount(got);
    // The write end must be closed before the read below. That read runs to end of file, which a
    // pipe reaches only once no writer is left, so it would otherwise block. The 8 characters are
    // the seven letters of "through" and a newline.
    ASSERT_EQ(Qor_UnregisterChannel(interp, w), QOR_OK);
    EXPECT_EQ(Qor_ReadChars(r, got, -1, 0), 8);
    EXPECT_EQ(Str(got), "through\n");
    Qor_DecrRefCount(got);

    // The read end is a valid channel but has the wrong direction, which gives a different code
    // than the unknown channel name that follows.
    Fails("exec echo x >@ " + rn, "channel \"" + rn + "\" wasn't opened for writing",
	    "QOR OPERATION EXEC BADCHAN");
    Fails("exec cat <@ nosuchchan", "can not find channel named \"nosuchchan\"",
	    "QOR LOOKUP CHANNEL nosuchchan");
    ASSERT_EQ(Qor_UnregisterChannel(interp, r), QOR_OK);

    ASSERT_EQ(Qor_CreatePipe(interp, &r, &w, 0), QOR_OK);
    // Four bytes fit into the pipe without a reader. Unregistering the write end then flushes them
    // and lets cat see end of file, so exec can return.
    Qor_WriteChars(w, "fed\n", -1);
    ASSERT_EQ(Qor_UnregisterChannel(interp, w), QOR_OK);
    EXPECT_EQ(Ok(std::string("exec cat <@ ") + Qor_GetChannelName(r)), "fed");
    ASSERT_EQ(Qor_UnregisterChannel(interp, r), QOR_OK);
}

TEST_F(ExecTest, SyntaxErrors) {
    // The message names the offending operator. Note that a trailing "<<" carries the code
    // PIPESYNTAX although its text has the form used for the other redirections, whose code is
    // SYNTAX.
    struct Row { const char *script, *msg, *code; } rows[] = {
	{"exec | cat", "illegal use of | or |& in command", "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec echo |", "illegal use of | or |& in command", "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec echo | | cat", "illegal use of | or |& in command", "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec echo |& |& cat", "illegal use of | or |& in command", "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec > out", "illegal use of | or |& in command", "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec echo 2>@1 x", "must specify \"2>@1\" as last word in command",
	 "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec cat <", "can't specify \"<\" as last word in command", "QOR OPERATION EXEC SYNTAX"},
	{"exec cat >", "can't specify \">\" as last word in command", "QOR OPERATION EXEC SYNTAX"},
	{"exec cat 2>", "can't specify \"2>\" as last word in command", "QOR OPERATION EXEC SYNTAX"},
	{"exec cat <<", "can't specify \"<<\" as last word in command",
	 "QOR OPERATION EXEC PIPESYNTAX"},
	{"exec cat >@", "can't specify \">@\" as last word in command", "QOR OPERATION EXEC SYNTAX"},
    };
    for (const Row &r : rows) {
	Fails(r.script, r.msg, r.code);
    }
    // The row "exec > out" has a redirection but no program. Its failure must not leave the target
    // file behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// ---------------------------------------------------------------------
// Background processes, pid, and reaping.

TEST_F(ExecTest, BackgroundProcessesAreReturnedAndReapedLater) {
    // With a trailing & exec doesn't wait and returns the process id as its result. The comparison
    // with to_string shows that nothing else is in it.
    std::string one = Ok("exec sleep 0.2 &");
    int pid = std::atoi(one.c_str());
    EXPECT_GT(pid, 0);
    EXPECT_EQ(one, std::to_string(pid));
    // This check depends on the child's 0.2 seconds of sleep: it has to run before the child can
    // have ended and been reaped.
    EXPECT_TRUE(Alive(pid));
    std::string two = Ok("exec sleep 0.2 | sleep 0.2 &");
    // A background pipeline returns one id for each of its processes, so two commands give a list
    // with a space in it.
    EXPECT_NE(two.find(' '), std::string::npos) << two;
    // They finish as zombies until the next reap.
    usleep(500000);
    Qor_ReapDetachedProcs();
    EXPECT_TRUE(Zombies().empty());
    // False here proves the reap and not just the end of the process, since a zombie would still
    // answer signal 0.
    EXPECT_FALSE(Alive(pid));
    // Output of a background child goes where the standard output goes.
    EXPECT_EQ(Ok("exec echo bg > bgout &").find(' '), std::string::npos);
    // exec has returned without waiting, so the child needs time to write its file before it is
    // read.
    usleep(200000);
    EXPECT_EQ(ReadFile(dir / "bgout"), "bg\n");
    Ok("exec true");	// every pipeline also reaps first
}

TEST_F(ExecTest, PidCommand) {
    EXPECT_EQ(Ok("pid"), std::to_string(getpid()));
    WriteFile(dir / "f", "");
    std::string f = Ok("open f");
    // A plain file channel has no processes behind it, which gives an empty result and not an
    // error.
    EXPECT_EQ(Ok("pid " + f), "");
    std::string p = Ok("open {|cat | cat} r+");
    std::string pids = Ok("pid " + p);
    int a, b;
    ASSERT_EQ(std::sscanf(pids.c_str(), "%d %d", &a, &b), 2) << pids;
    EXPECT_TRUE(Alive(a) && Alive(b));
    Fails("pid a b", "wrong # args: should be \"pid ?channelId?\"", "QOR WRONGARGS");
    Fails("pid nochan", "can not find channel named \"nochan\"",
	    "QOR LOOKUP CHANNEL nochan");
    Qor_Channel chan = Qor_GetChannel(interp, p.c_str(), nullptr);
    // Closing both directions gives the first cat end of file. It exits, which ends the second one
    // in turn, so the wait inside the close can finish.
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_OK);
    EXPECT_FALSE(Alive(a));	// closing waited for both
    chan = Qor_GetChannel(interp, f.c_str(), nullptr);
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_OK);
}

// ---------------------------------------------------------------------
// Command channels.

TEST_F(ExecTest, PipeChannelBothWays) {
    std::string name = Ok("open {|tr a-z A-Z} r+");
    Qor_Channel chan = Qor_GetChannel(interp, name.c_str(), nullptr);
    ASSERT_NE(chan, nullptr);
    EXPECT_STREQ(Qor_GetChannelType(chan)->typeName, "pipe");
    EXPECT_EQ(Qor_WriteChars(chan, "hello\n", -1), 6);
    // Closing just the write side gives tr its end of file while the read side stays usable.
    // Without this the read to end of file below would wait on tr, and tr on us.
    ASSERT_EQ(Qor_CloseEx(interp, chan, WRITABLE), QOR_OK);
    Qor_Obj *got = Qor_NewObj();
    Qor_IncrRefCount(got);
    EXPECT_EQ(Qor_ReadChars(chan, got, -1, 0), 6);
    EXPECT_EQ(Str(got), "HELLO\n");
    Qor_DecrRefCount(got);
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_OK);

    // Closing a pipe waits for its children and reports their failure.
    name = Ok("open {|sh -c {echo bad >&2; exit 2}}");
    chan = Qor_GetChannel(interp, name.c_str(), nullptr);
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_ERROR);
    // Unlike the result of exec, the error text keeps its final newline, and no "exited
    // abnormally" line follows although the status was 2.
    EXPECT_EQ(Result(), "bad\n");
    EXPECT_EQ(ErrorCode().rfind("CHILDSTATUS ", 0), 0u) << ErrorCode();

    // An access with the binary flag sets binary translation.
    name = Ok("open {|cat} rb+");
    chan = Qor_GetChannel(interp, name.c_str(), nullptr);
    Qor_DString ds;
    Qor_DStringInit(&ds);
    Qor_GetChannelOption(interp, chan, "-encoding", &ds);
    EXPECT_STREQ(Qor_DStringValue(&ds), "binary");
    Qor_DStringFree(&ds);
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_OK);

    // Reading needs the pipeline's standard output and writing needs its standard input. If the
    // command already redirects that stream, the channel would have nothing to connect to, so the
    // open is refused.
    Fails("open {|echo x > out} r",
	    "can't read output from command: standard output was redirected",
	    "QOR OPERATION EXEC BADREDIRECT");
    Fails("open {|cat < out} w",
	    "can't write input to command: standard input was redirected",
	    "QOR OPERATION EXEC BADREDIRECT");
}

TEST_F(ExecTest, WritingToAFinishedPipelineFailsCleanly) {
    std::string name = Ok("open {|true} w");
    Qor_Channel chan = Qor_GetChannel(interp, name.c_str(), nullptr);
    // Gives true the time to exit, so that the pipe has no reader left when the data arrives.
    usleep(100000);
    std::string data(100000, 'x');
    int wrote = Qor_WriteChars(chan, data.data(), (int) data.size());
    int flushed = Qor_Flush(chan);
    // The error may surface at either call, depending on how much the channel buffers before it
    // hands data to the system.
    EXPECT_TRUE(wrote < 0 || flushed < 0);
    // Getting this error at all requires that SIGPIPE isn't left at its default action, which
    // would end the test process at the write.
    EXPECT_EQ(Qor_GetErrno(), EPIPE);
    Qor_UnregisterChannel(interp, chan);
}

TEST_F(ExecTest, NonBlockingPipeCloseDetachesItsChildren) {
    std::string name = Ok("open {|sleep 0.2}");
    Qor_Channel chan = Qor_GetChannel(interp, name.c_str(), nullptr);
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-blocking", "0"), QOR_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_OK);
    // The child sleeps for 200 ms, so a close that waited for it would exceed this limit.
    // Non-blocking mode has to hand the child over to the later reap instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    usleep(400000);
    Qor_ReapDetachedProcs();
}

// ---------------------------------------------------------------------
// Descriptors.

TEST_F(ExecTest, ChildrenSeeOnlyWhatTheyWereGiven) {
    WriteFile(dir / "secret", "s");
    std::string chan = Ok("open secret r");
    Qor_Channel c = Qor_GetChannel(interp, chan.c_str(), nullptr);
    ClientData h;
    ASSERT_EQ(Qor_GetChannelHandle(c, READABLE, &h), QOR_OK);
    // The handle carries the descriptor number in a pointer-sized value, so it is cast back and
    // not dereferenced.
    int fd = (int) reinterpret_cast<std::intptr_t>(h);
    // The braces leave $$ to the child shell, so the listing shows the descriptors of that shell
    // and not those of the test process.
    std::string fds = Ok("exec sh -c {ls /proc/$$/fd}");
    std::vector<int> seen;
    // Walks the listing line by line; atoi stops at the newline. For "0\n1\n2" the index goes 0,
    // 2, 4, and the last line, which has no newline after it, ends the loop.
    for (std::size_t i = 0; i < fds.size();) {
	seen.push_back(std::atoi(fds.c_str() + i));
	std::size_t nl = fds.find('\n', i);
	if (nl == std::string::npos) break;
	i = nl + 1;
    }
    for (int s : seen) {
	EXPECT_NE(s, fd) << fds;
    }
    EXPECT_EQ(Qor_UnregisterChannel(interp, c), QOR_OK);
}

TEST_F(ExecTest, StdioStreamsForChannels) {
    WriteFile(dir / "in", "text");
    std::string r = Ok("open in r");
    ClientData fp;
    // The third argument selects the direction, 0 for reading and 1 for writing, as the failing
    // call further down shows.
    ASSERT_EQ(Qor_GetOpenFile(interp, r.c_str(), 0, 1, &fp), QOR_OK);
    char buf[8] = {0};
    EXPECT_EQ(std::fread(buf, 1, 4, static_cast<FILE *>(fp)), 4u);
    EXPECT_STREQ(buf, "text");
    EXPECT_EQ(Qor_GetOpenFile(interp, r.c_str(), 1, 1, &fp), QOR_ERROR);
    EXPECT_EQ(Result(), "\"" + r + "\" wasn't opened for writing");
    EXPECT_EQ(ErrorCode(), "QOR VALUE CHANNEL NOT_WRITABLE");
    // The stream owns the descriptor now; the channel's close then fails.
    std::fclose(static_cast<FILE *>(fp));
    Qor_Channel chan = Qor_GetChannel(interp, r.c_str(), nullptr);
    EXPECT_EQ(Qor_UnregisterChannel(interp, chan), QOR_ERROR);
}

TEST_F(ExecTest, AccessModes) {
    // Note the difference between "a" and "a+": both ask for a seek to the end, but only "a" sets
    // O_APPEND. The binary letter may come before or after the plus sign.
    struct Row { const char *mode; int flags; int seek; int binary; } rows[] = {
	{"r", O_RDONLY, 0, 0}, {"r+", O_RDWR, 0, 0},
	{"w", O_WRONLY | O_CREAT | O_TRUNC, 0, 0},
	{"w+", O_RDWR | O_CREAT | O_TRUNC, 0, 0},
	{"a", O_WRONLY | O_CREAT | O_APPEND, 1, 0},
	{"a+", O_RDWR | O_CREAT, 1, 0},
	{"rb+", O_RDWR, 0, 1}, {"r+b", O_RDWR, 0, 1}, {"wb", O_WRONLY | O_CREAT | O_TRUNC, 0, 1},
	{"RDWR CREAT", O_RDWR | O_CREAT, 0, 0},
	{"WRONLY APPEND", O_WRONLY | O_APPEND, 1, 0},
	{"RDONLY BINARY NONBLOCK", O_RDONLY | O_NONBLOCK, 0, 1},
	{"WRONLY CREAT EXCL NOCTTY TRUNC", O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC, 0, 0},
    };
    for (const Row &r : rows) {
	// Starting from -1 shows that the function stores both values itself, also when they are 0.
	int seek = -1, binary = -1;
	EXPECT_EQ(QorGetOpenModeEx(interp, r.mode, &seek, &binary), r.flags) << r.mode;
	EXPECT_EQ(seek, r.seek) << r.mode;
	EXPECT_EQ(binary, r.binary) << r.mode;
    }
    // Repeated letters, a repeated plus, unknown letters and two directions at once are refused.
    // Both outputs are still set to 0 on this path, so a caller never sees them uninitialised.
    for (const char *bad : {"r++", "rbb", "r+b+", "x", "rw", "r+x"}) {
	int seek, binary;
	EXPECT_EQ(QorGetOpenModeEx(interp, bad, &seek, &binary), -1) << bad;
	EXPECT_EQ(Result(), std::string("illegal access mode \"") + bad + "\"");
	EXPECT_EQ(seek, 0);
	EXPECT_EQ(binary, 0);
    }
    // A mode in capitals is read as a list of flags, and one of them has to give the direction.
    Fails("open x CREAT", "access mode must include either RDONLY, WRONLY, or RDWR", "");
    Fails("open x {RDWR BOGUS}", "invalid access mode \"BOGUS\": must be RDONLY, "
	    "WRONLY, RDWR, APPEND, BINARY, CREAT, EXCL, NOCTTY, NONBLOCK, or TRUNC", "");
    // The lone quote makes the mode an invalid list. The error from splitting it is passed on, and
    // errorInfo gains a line that says what was being processed.
    EXPECT_EQ(Eval("open x {RDWR \"}"), QOR_ERROR);
    std::string info = Qor_GetVar(interp, "errorInfo", 0);
    EXPECT_NE(info.find("\n    while processing open access modes \"RDWR \"\""),
	    std::string::npos) << info;
    Fails("open nope", "couldn't open \"nope\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    Fails("open", "wrong # args: should be \"open fileName ?access? ?permissions?\"",
	    "QOR WRONGARGS");
}

TEST_F(ExecTest, OpenPermissionsAndAppend) {
    // The mask belongs to the whole process and would clear permission bits at creation. It is set
    // to 0 so that the requested bits show up unchanged, and restored afterwards.
    mode_t old = umask(0);
    std::string c = Ok("open p1 w 0640");
    EXPECT_EQ(fs::status(dir / "p1").permissions(),
	    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Qor_UnregisterChannel(interp, Qor_GetChannel(interp, c.c_str(), nullptr));
    c = Ok("open p2 {WRONLY CREAT} 420");	// decimal 420 is 0644
    EXPECT_EQ((int) fs::status(dir / "p2").permissions(), 0644);
    Qor_UnregisterChannel(interp, Qor_GetChannel(interp, c.c_str(), nullptr));
    umask(old);
    Fails("open p3 w 0x", "expected integer but got \"0x\"", "");

    WriteFile(dir / "ap", "abc");
    c = Ok("open ap a+");
    Qor_Channel chan = Qor_GetChannel(interp, c.c_str(), nullptr);
    // The file holds 3 bytes and "a+" starts at its end, so the position is 3 before anything is
    // written.
    EXPECT_EQ(Qor_Tell(chan), 3);
    Qor_WriteChars(chan, "d", 1);
    Qor_UnregisterChannel(interp, chan);
    EXPECT_EQ(ReadFile(dir / "ap"), "abcd");
}

TEST_F(ExecTest, WriteFailingOnAFullFileReportsAndKeepsWhatFit) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ign, oldAct;
    std::memset(&ign, 0, sizeof(ign));
    // Going over the size limit raises SIGXFSZ, whose default action ends the process. Ignoring it
    // turns the event into a failed write with EFBIG.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &oldAct);
    struct rlimit lim = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    lim.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

    std::string c = Ok("open big w");
    Qor_Channel chan = Qor_GetChannel(interp, c.c_str(), nullptr);
    std::string data;
    // The lines add up to 25890 bytes: 15000 for the words and newlines and 10890 for the digits.
    // That is well past the limit of 10000.
    for (int i = 0; i < 3000; i++) {
	data += "line" + std::to_string(i) + "\n";
    }
    // Written piece by piece, the failure shows at the write that hits
    // the limit (or at the close for what was still buffered).
    int failedErrno = 0;
    for (std::size_t off = 0; off < data.size() && failedErrno == 0; off += 1000) {
	std::size_t n = std::min<std::size_t>(1000, data.size() - off);
	if (Qor_WriteChars(chan, data.data() + off, (int) n) < 0) {
	    // Read at once, before another call can replace the error number.
	    failedErrno = Qor_GetErrno();
	}
    }
    // The close happens while the limit still holds, because data left in the buffer is written
    // only here and has to meet the same limit.
    int code = Qor_UnregisterChannel(interp, chan);
    // Limit and signal action apply to the whole process, so both are restored before the checks,
    // which may print or write files.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &oldAct, nullptr);
    EXPECT_TRUE(failedErrno == EFBIG
	    || (code == QOR_ERROR && Result().find("file too large") != std::string::npos))
	    << failedErrno << " " << Result();
    // The part that fit is intact: a prefix of what was written.
    std::string got = ReadFile(dir / "big");
    // The system shortens the write that crosses the limit and fails the next one, so the file
    // ends exactly at the limit.
    EXPECT_EQ(got.size(), 10000u);
    EXPECT_EQ(data.compare(0, got.size(), got), 0);
}

TEST_F(ExecTest, ThirtyTwoBitSeekPastTwoGigabytesOverflows) {
    std::string c = Ok("open sparse w+");
    Qor_Channel chan = Qor_GetChannel(interp, c.c_str(), nullptr);
    const Qor_ChannelType *type = Qor_GetChannelType(chan);
    ASSERT_STREQ(type->typeName, "file");
    int err = 0;
    EXPECT_EQ(type->seekProc(Qor_GetChannelInstanceData(chan), 100, SEEK_SET, &err), 100);
    // 3000000000 is above 2147483647, the largest position that the narrow interface can report,
    // so the call must fail instead of returning a wrapped number.
    EXPECT_EQ(type->seekProc(Qor_GetChannelInstanceData(chan), 3000000000L, SEEK_SET,
	    &err), -1);
    EXPECT_EQ(err, EOVERFLOW);
    // The failed seek must not have moved the file: the position is still 100. The wide interface,
    // used through Qor_Seek below, then accepts the large offset.
    EXPECT_EQ(type->wideSeekProc(Qor_GetChannelInstanceData(chan), 0, SEEK_CUR, &err), 100);
    EXPECT_EQ(Qor_Seek(chan, 3000000000LL, SEEK_SET), 3000000000LL);
    Qor_UnregisterChannel(interp, chan);
}

// ---------------------------------------------------------------------
// Terminals.

struct Pty {
    int master = -1;
    std::string slave;
    // If a step fails, slave stays empty, and the test takes this as the sign to skip. O_NOCTTY
    // keeps the new terminal from becoming the controlling terminal of the test process.
    Pty() {
	master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
	    slave = ptsname(master);
	}
    }
    ~Pty() {
	if (master >= 0) close(master);
    }
};

TEST_F(ExecTest, TerminalOptions) {
    Pty pty;
    if (pty.slave.empty()) {
	GTEST_SKIP() << "no pseudo-terminals";
    }
    std::string c = Ok("open " + pty.slave + " {RDWR NOCTTY}");
    Qor_Channel chan = Qor_GetChannel(interp, c.c_str(), nullptr);
    ASSERT_STREQ(Qor_GetChannelType(chan)->typeName, "tty");
    Qor_DString ds;
    // Sets up and frees the shared string on each call, so the value is copied out before the
    // free. A failed lookup is recorded but doesn't end the test.
    auto get = [&](const char *opt) {
	Qor_DStringInit(&ds);
	EXPECT_EQ(Qor_GetChannelOption(interp, chan, opt, &ds), QOR_OK) << opt;
	std::string v = Qor_DStringValue(&ds);
	Qor_DStringFree(&ds);
	return v;
    };
    EXPECT_NE(get("-translation").find("auto crlf"), std::string::npos);
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-mode", "9600,n,8,1"), QOR_OK);
    EXPECT_EQ(get("-mode"), "9600,n,8,1");
    // A pseudo-terminal keeps speed and stop bits (it forces 8 data bits
    // without parity, so those are not checked here).
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-mode", "10000,n,8,2"), QOR_OK);
    // A speed that the terminal doesn't offer is replaced by a nearby one: 10000 reads back as
    // 9600, and 20000 further down as 19200.
    EXPECT_EQ(get("-mode"), "9600,n,8,2");
    EXPECT_EQ(get("-mo"), "9600,n,8,2");
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-mode", "20000,e,7,1"), QOR_OK);
    EXPECT_EQ(get("-mode").substr(0, 6), "19200,");
    struct { const char *value, *msg; } bad[] = {
	{"9600,x,8,1", "bad value for -mode parity: should be n, o, e, m, or s"},
	{"9600,n,9,1", "bad value for -mode data: should be 5, 6, 7, or 8"},
	{"9600,n,8,3", "bad value for -mode stop: should be 1 or 2"},
	{"9600,n,8,0", "bad value for -mode stop: should be 1 or 2"},
	{"9600,n,8", "bad value for -mode: should be baud,parity,data,stop"},
	{"9600,n,8,1x", "bad value for -mode: should be baud,parity,data,stop"},
    };
    // The rejected values all ask for 9600, yet the full option list near the end still shows
    // 19200, so a bad value must not be applied in part.
    for (const auto &b : bad) {
	EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-mode", b.value), QOR_ERROR);
	EXPECT_EQ(Result(), b.msg) << b.value;
	EXPECT_EQ(ErrorCode(), "QOR VALUE SERIALMODE");
    }
    ClientData h;
    ASSERT_EQ(Qor_GetChannelHandle(chan, READABLE, &h), QOR_OK);
    int fd = (int) reinterpret_cast<std::intptr_t>(h);
    struct { const char *ms; int vtime; } timeouts[] = {
	{"0", 0}, {"50", 1}, {"100", 1}, {"149", 1}, {"150", 2}, {"1000", 10}};
    // VTIME counts tenths of a second, so milliseconds are rounded: 149 gives 1, 150 gives 2, and
    // 50 already gives 1. With VMIN at 0 a read returns when the time is up, even without data.
    for (const auto &t : timeouts) {
	ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-timeout", t.ms), QOR_OK);
	struct termios tio;
	tcgetattr(fd, &tio);
	EXPECT_EQ(tio.c_cc[VTIME], t.vtime) << t.ms;
	EXPECT_EQ(tio.c_cc[VMIN], 0);
    }
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-xchar", "a b"), QOR_OK);
    EXPECT_EQ(get("-xchar"), "a b");
    EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-xchar", "a"), QOR_ERROR);
    EXPECT_EQ(Result(), "bad value for -xchar: should be a list of two elements");
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-handshake", "rtscts"), QOR_OK);
    // Restores the plain state and also shows that this option may be shortened to one letter.
    ASSERT_EQ(Qor_SetChannelOption(interp, chan, "-h", "none"), QOR_OK);
    EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-handshake", "dtrdsr"), QOR_ERROR);
    EXPECT_EQ(Result(), "-handshake DTRDSR not supported for this platform");
    EXPECT_EQ(ErrorCode(), "QOR UNSUPPORTED");
    EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-handshake", "bogus"), QOR_ERROR);
    EXPECT_EQ(Result(), "bad value for -handshake: must be one of xonxoff, rtscts, "
	    "dtrdsr or none");
    EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-ttycontrol", "DTR"), QOR_ERROR);
    EXPECT_EQ(Result(), "bad value for -ttycontrol: should be a list of signal,value pairs");
    EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-ttycontrol", "XYZ 1"), QOR_ERROR);
    EXPECT_EQ(Result(), "bad signal \"XYZ\" for -ttycontrol: must be DTR, RTS or BREAK");
    // "-m" is refused although only one listed option starts that way, while "-mo" is accepted
    // when reading. The shortest accepted form is thus set for each option on its own.
    EXPECT_EQ(Qor_SetChannelOption(interp, chan, "-m", "9600,n,8,1"), QOR_ERROR);
    EXPECT_EQ(Result(), "bad option \"-m\": should be one of -blocking, -buffering, "
	    "-buffersize, -encoding, -eofchar, -translation, -mode, -handshake, "
	    "-timeout, -ttycontrol, or -xchar");
    Qor_DStringInit(&ds);
    EXPECT_EQ(Qor_GetChannelOption(interp, chan, "-bogus", &ds), QOR_ERROR);
    Qor_DStringFree(&ds);
    // The list differs from the one for setting: -queue and -ttystatus can only be read, while
    // -handshake, -timeout and -ttycontrol can only be set.
    EXPECT_EQ(Result(), "bad option \"-bogus\": should be one of -blocking, -buffering, "
	    "-buffersize, -encoding, -eofchar, -translation, -mode, -queue, "
	    "-ttystatus, or -xchar");
    std::string q = get("-queue");
    EXPECT_EQ(q, "0 0");
    EXPECT_EQ(get("-ttystatus").substr(0, 4), "CTS ");
    Qor_DStringInit(&ds);
    // A null option name returns all options as one list of names and values, which is why the
    // two-element -xchar value appears in braces.
    ASSERT_EQ(Qor_GetChannelOption(interp, chan, nullptr, &ds), QOR_OK);
    std::string all = Qor_DStringValue(&ds);
    Qor_DStringFree(&ds);
    EXPECT_NE(all.find("-mode 19200,"), std::string::npos) << all;
    EXPECT_NE(all.find("-xchar {a b}"), std::string::npos) << all;
    // Data through the terminal, with its crlf output translation.
    EXPECT_GT(Qor_WriteChars(chan, "hi\n", -1), 0);
    // Without the flush the text could stay in the channel's buffer, and the read from the master
    // side would block.
    Qor_Flush(chan);
    char buf[16] = {0};
    ssize_t n = read(pty.master, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t) n : 0), "hi\r\n");
    Qor_UnregisterChannel(interp, chan);
}

TEST_F(ExecTest, StandardChannelsAndDevTty) {
    Qor_Channel out = Qor_GetStdChannel(QOR_STDOUT);
    ASSERT_NE(out, nullptr);
    Qor_DString ds;
    Qor_DStringInit(&ds);
    // These lookups work without an interpreter. Standard output is buffered by line and standard
    // error not at all, so error text isn't held back.
    Qor_GetChannelOption(nullptr, out, "-buffering", &ds);
    EXPECT_STREQ(Qor_DStringValue(&ds), "line");
    Qor_DStringFree(&ds);
    Qor_Channel err = Qor_GetStdChannel(QOR_STDERR);
    ASSERT_NE(err, nullptr);
    Qor_DStringInit(&ds);
    Qor_GetChannelOption(nullptr, err, "-buffering", &ds);
    EXPECT_STREQ(Qor_DStringValue(&ds), "none");
    Qor_DStringFree(&ds);
    // The open succeeds only if the process has a controlling terminal, so this part is skipped
    // where there is none. The device is treated as a plain file, unlike the pseudo-terminal in
    // the test before.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
	close(fd);
	std::string c = Ok("open /dev/tty r+");
	Qor_Channel chan = Qor_GetChannel(interp, c.c_str(), nullptr);
	EXPECT_STREQ(Qor_GetChannelType(chan)->typeName, "file");
	Qor_UnregisterChannel(interp, chan);
    }
}

}  // namespace

// ---------------------------------------------------------------------
// Host helpers: waiting on one descriptor, temporary files, FILE streams.

TEST_F(ExecTest, WaitForFileReportsOnlyWhatOccurred) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A timeout of 0 only polls. The pipe is empty and its write end is open, so nothing is
    // reported.
    EXPECT_EQ(QorUnixWaitForFile(fds[0], READABLE, 0), 0);
    EXPECT_EQ(QorUnixWaitForFile(fds[1], READABLE | WRITABLE, 0), WRITABLE);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QorUnixWaitForFile(fds[0], READABLE, 60), 0);
    // The bound is slightly below the requested 60 ms, which leaves room for rounding in timers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
	    std::chrono::milliseconds(55));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // A timeout of -1 waits without limit, which is fine here because the byte is already in the
    // pipe. The read end never becomes writable, so just READABLE comes back.
    EXPECT_EQ(QorUnixWaitForFile(fds[0], READABLE | WRITABLE, -1), READABLE);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ExecTest, TempFileIsUnlinkedAndRewound) {
    fs::path tmp = dir / "t";
    fs::create_directory(tmp);
    const char *old = std::getenv("TMPDIR");
    // The text is copied because the pointer from getenv may no longer hold the old value after
    // setenv.
    std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    QorFile f = QorpCreateTempFile("data");
    // A TMPDIR that is no directory falls back to a system one.
    setenv("TMPDIR", (tmp / "none").c_str(), 1);
    QorFile g = QorpCreateTempFile(nullptr);
    // The environment is restored before the first assertion, since a failing ASSERT leaves the
    // test at once and would carry the changed TMPDIR into later tests.
    if (old) {
	setenv("TMPDIR", saved.c_str(), 1);
    } else {
	unsetenv("TMPDIR");
    }
    ASSERT_NE(f, 0);
    // The file f is still open here, yet its directory is empty: the name was removed right after
    // creation, so nothing has to be cleaned up later.
    EXPECT_TRUE(fs::is_empty(tmp));
    int fd = QorFileFd(f);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    char buf[8] = {0};
    // The read starts without a seek and still gets the 4 bytes, so the position was set back to
    // the start after the contents were written.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "data");
    EXPECT_EQ(QorpCloseFile(f), 0);
    ASSERT_NE(g, 0);
    EXPECT_EQ(QorpCloseFile(g), 0);
}

TEST_F(ExecTest, StdioStreamsNeedTheOpenDirection) {
    std::string w = Ok("open out w");
    ClientData fp;
    // The counterpart of the earlier stream test: the channel is open for writing only, and asking
    // for a reading stream fails with its own message and code.
    EXPECT_EQ(Qor_GetOpenFile(interp, w.c_str(), 0, 1, &fp), QOR_ERROR);
    EXPECT_EQ(Result(), "\"" + w + "\" wasn't opened for reading");
    EXPECT_EQ(ErrorCode(), "QOR VALUE CHANNEL NOT_READABLE");
    EXPECT_EQ(Qor_GetOpenFile(interp, "nosuch", 0, 1, &fp), QOR_ERROR);
    EXPECT_EQ(Result(), "can not find channel named \"nosuch\"");
}
