// The shell as a user meets it: through a real pseudo-terminal (prompts,
// continuation lines, results, exit codes, line editing) and with input
// from a pipe or a script file (no prompts, no results).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the shell binary in two ways and checks what comes back. RunOnTerminal puts it on a
// pseudo-terminal and types chunks with pauses, so its transcript mixes echoed input, prompts and
// output, and the tests search that text for fragments. RunPiped goes through system() with files
// for the three streams, so output can be compared exactly. Both return an Outcome whose status is
// the exit code, or -1 when the process did not exit normally.
struct Outcome {
    int status = -1;
    std::string out;	// stdout and stderr as the terminal showed them
};

// mkdtemp writes the chosen name over the X's, so the template must be a writable array. On
// failure the callers get /tmp itself.
std::string TempDir()
{
    char tmpl[] = "/tmp/qorsh-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

/* Runs qorsh on a terminal, typing each chunk after a short pause. */
Outcome RunOnTerminal(const std::vector<std::string> &chunks, const char *term,
	const std::string &home)
{
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
	if (term) {
	    setenv("TERM", term, 1);
	} else {
	    unsetenv("TERM");
	}
	setenv("HOME", home.c_str(), 1);
	execl(QORSH_PATH, "qorsh", static_cast<char *>(nullptr));
	// Reached if execl fails. _exit ends the child without flushing stdio buffers copied from the
	// test process, and 127 then shows up as the status.
	_exit(127);
    }
    Outcome o;
    // Collects output until the terminal stays silent for ms milliseconds. Once something has
    // arrived the wait drops to 50 ms, so a long first wait costs time just when the shell is slow
    // to answer.
    auto readSome = [&](int ms) {
	struct pollfd p = {master, POLLIN, 0};
	char buf[4096];
	while (poll(&p, 1, ms) > 0) {
	    ssize_t n = read(master, buf, sizeof(buf));
	    if (n <= 0) {
		return false;
	    }
	    o.out.append(buf, (size_t) n);
	    ms = 50;
	}
	return true;
    };
    readSome(500);
    for (const std::string &c : chunks) {
	if (write(master, c.data(), c.size()) < 0) {
	    break;
	}
	// Draining between chunks lets one command's output arrive before the next chunk is echoed,
	// which the fragments searched for depend on.
	readSome(300);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // WNOHANG gives 0 while the shell still runs. Reading goes on meanwhile, since a shell blocked
    // on a full terminal buffer could not exit. After ten seconds it is killed, which makes the
    // status -1.
    while (waitpid(pid, &status, WNOHANG) == 0) {
	if (std::chrono::steady_clock::now() > deadline) {
	    kill(pid, SIGKILL);
	    waitpid(pid, &status, 0);
	    break;
	}
	readSome(50);
    }
    // Text written just before the exit can still sit in the terminal, so it is read before the
    // close.
    readSome(50);
    close(master);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

/* Runs qorsh with the input on a pipe; stdout and stderr kept apart. */
Outcome RunPiped(const std::vector<std::string> &args, const std::string &input,
	std::string *errPtr)
{
    std::string dir = TempDir();
    std::string inFile = dir + "/in", outFile = dir + "/out", errFile = dir + "/err";
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // shell starts.
    std::ofstream(inFile) << input;
    std::string cmd = std::string(QORSH_PATH);
    for (const std::string &a : args) {
	// Quotes keep an argument such as "b c" one word; an argument may not itself contain a single
	// quote.
	cmd += " '" + a + "'";
    }
    cmd += " <" + inFile + " >" + outFile + " 2>" + errFile;
    int status = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(outFile), err(errFile);
    o.out.assign(std::istreambuf_iterator<char>(out), {});
    if (errPtr) {
	errPtr->assign(std::istreambuf_iterator<char>(err), {});
    }
    return o;
}

TEST(Shell, InteractivePromptsResultsAndContinuation)
{
    Outcome o = RunOnTerminal({"set x 5\n", "puts {a\n", "b}\n", "set e {}\n",
	    "error boom\n", "exit 3\n"}, "dumb", TempDir());
    EXPECT_EQ(o.status, 3) << o.out;
    EXPECT_NE(o.out.find("% "), std::string::npos) << "start prompt";
    /* Terminal output is written with CR LF, which the terminal shows. */
    EXPECT_NE(o.out.find("\n5\r"), std::string::npos) << "result printed: " << o.out;
    // The shell writes the inner newline as CR LF and the terminal turns that LF into CR LF again,
    // hence two CRs after "a".
    EXPECT_NE(o.out.find("\na\r\r\nb\r"), std::string::npos)
	    << "one command over two lines: " << o.out;
    EXPECT_NE(o.out.find("\nboom\r"), std::string::npos) << "error message shown";
    // The next prompt must follow the echoed command directly, with no blank line between.
    EXPECT_NE(o.out.find("set e {}\r\n% error"), std::string::npos)
	<< "an empty result prints nothing: " << o.out;
}

TEST(Shell, EndOfInputExitsWithZero)
{
    // The second chunk is Ctrl-D, which a terminal reports as end of input when typed at the start
    // of a line.
    Outcome o = RunOnTerminal({"set y 1\n", "\x04"}, "dumb", TempDir());
    EXPECT_EQ(o.status, 0) << o.out;
}

TEST(Shell, FailingPromptScriptFallsBackToDefault)
{
    Outcome o = RunOnTerminal({"set qor_prompt1 {error nope}\n", "set z 2\n", "exit\n"},
	    "dumb", TempDir());
    EXPECT_NE(o.out.find("nope"), std::string::npos) << o.out;
    EXPECT_EQ(o.status, 0);
}

TEST(Shell, PipedInputPrintsNoPromptsOrResults)
{
    std::string err;
    // An error in piped input goes to stderr and reading continues, so "after" still prints and
    // the status is 0. A script file, tested below, ends with status 1 instead.
    Outcome o = RunPiped({}, "set x 5\nputs hi\nerror bad\nputs after\n", &err);
    EXPECT_EQ(o.out, "hi\nafter\n");
    EXPECT_EQ(err, "bad\n");
    EXPECT_EQ(o.status, 0);
}

TEST(Shell, ScriptFileArgumentsAndTraceback)
{
    std::string dir = TempDir();
    std::string script = dir + "/s.qor";
    std::ofstream(script) << "puts [list $argv0 $argc $argv $qor_interactive]\n"
	    "proc f {} {error failed}\nf\n";
    std::string err;
    // "b c" must stay one element: argc is 2 and argv prints as a {b c}.
    Outcome o = RunPiped({script, "a", "b c"}, "", &err);
    EXPECT_EQ(o.out, script + " 2 {a {b c}} 0\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(err.find("failed\n    while executing\n\"error failed\""), std::string::npos) << err;
    EXPECT_NE(err.find("(procedure \"f\" line 1)"), std::string::npos) << err;
}

TEST(Shell, EncodingOptionAndDashArguments)
{
    std::string dir = TempDir();
    std::string script = dir + "/e.qor";
    std::ofstream(script) << "puts $argv\n";
    Outcome o = RunPiped({"-encoding", "utf-8", script, "x"}, "", nullptr);
    EXPECT_EQ(o.out, "x\n");
    // A leading dash keeps "-x" from being taken as a script name: commands come from stdin and
    // the word lands in argv.
    Outcome dash = RunPiped({"-x"}, "puts $argv\n", nullptr);
    EXPECT_EQ(dash.out, "-x\n");
}

TEST(Shell, BadScriptFilesGiveErrorsNotCrashes)
{
    std::string dir = TempDir();
    // text is a std::string so that the row with a NUL can carry its full 9 bytes.
    struct Row { const char *name; std::string text; };
    const Row rows[] = {
	{"invalid-utf8", std::string("puts \"\xff\xfe\"\n")},
	{"nul-bytes", std::string("puts a\0b\n", 9)},
	{"missing-brace", "proc f {} {\n puts x\n"},
    };
    for (const Row &r : rows) {
	std::string script = dir + "/" + r.name + ".qor";
	std::ofstream(script, std::ios::binary) << r.text;
	std::string err;
	Outcome o = RunPiped({script}, "", &err);
	// Either exit code will do, but death by a signal gives neither 0 nor 1.
	EXPECT_TRUE(o.status == 0 || o.status == 1) << r.name << ": " << o.status << err;
    }
    /* A 100 MB line: a comment, so it parses and does nothing. */
    std::string big = dir + "/big.qor";
    {
	// The enclosing block closes the file before the shell reads it.
	std::ofstream f(big, std::ios::binary);
	f << "#";
	std::string chunk(1 << 20, 'x');
	for (int i = 0; i < 100; i++) {
	    f << chunk;
	}
	f << "\nputs done\n";
    }
    Outcome o = RunPiped({big}, "", nullptr);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "done\n");
}

TEST(Shell, LineEditingRecallsHistoryAndSavesIt)
{
    std::string home = TempDir();
    // The second chunk is the up arrow and a newline, which recalls the first command and runs it.
    Outcome o = RunOnTerminal({"set q 4242\n", "\x1b[A\n", "exit\n"}, "xterm", home);
    EXPECT_EQ(o.status, 0) << o.out;
    size_t first = o.out.find("4242");
    ASSERT_NE(first, std::string::npos) << o.out;
    /* The recalled command ran again: its result shows once more. */
    size_t count = 0;
    for (size_t p = 0; (p = o.out.find("4242", p)) != std::string::npos; p += 4) {
	count++;
    }
    EXPECT_GE(count, 3u) << o.out;
    std::ifstream hist(home + "/.qorsh_history");
    std::string text((std::istreambuf_iterator<char>(hist)), {});
    /* The editor's file format may escape the spaces. */
    EXPECT_TRUE(text.find("set q 4242") != std::string::npos
	    || text.find("set\\040q\\0404242") != std::string::npos) << text;
}

/* The line editor is a library of its own, loaded only for an edited
 * session: whether it is mapped shows in the process's own map. */
const char kEditorMapped[] =
    "set f [open /proc/self/maps]; set m [read $f]; close $f; "
    "puts edit-[expr {[string first libedit $m] >= 0 ? {yes} : {no}}]\n";

TEST(Shell, LineEditorLoadsOnlyForAnEditedSession)
{
    struct Case {
	const char *how;
	const char *term;	/* nullptr: a script file, no terminal */
	const char *want;
    } cases[] = {
	{"script file", nullptr, "edit-no"},
	{"dumb terminal", "dumb", "edit-no"},
	{"editing terminal", "xterm", "edit-yes"},
    };
    for (const Case &c : cases) {
	Outcome o;
	if (c.term == nullptr) {
	    std::string script = TempDir() + "/maps.qor";
	    std::ofstream(script) << kEditorMapped;
	    o = RunPiped({script}, "", nullptr);
	} else {
	    o = RunOnTerminal({kEditorMapped, "exit\n"}, c.term, TempDir());
	}
	EXPECT_EQ(o.status, 0) << c.how << ": " << o.out;
	// The echoed input holds "edit-[expr", never the finished word, so a match must come from the
	// command's output.
	EXPECT_NE(o.out.find(c.want), std::string::npos) << c.how << ": " << o.out;
    }
}

}  // namespace
