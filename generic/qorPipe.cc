/*
 * qorPipe.cc --
 *
 *	Command pipelines: the redirection syntax shared by exec, open "|..."
 *	and command channels, the exec and pid commands. Processes, pipes and
 *	the "pipe" channel driver are the host's (unix/qorUnixPipe.cc).
 */

#include "qorBuiltins.h"
#include "qorFileSystem.h"
#include "qorIO.h"
#include "qorUnix.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Turns a word list with redirections and bars into running processes, and builds exec and pid on
// top. QorCreatePipeline checks the shape with CheckSyntax, opens redirection targets into three
// Stream records, makes pipes or temporary files for streams the caller asked for, then starts the
// commands left to right, each reading the previous one's pipe. Qor_OpenCommandChannel wraps the
// pids and the caller's files in a channel, which Qor_ExecObjCmd reads to the end and closes.
// Ownership runs through it all: a file opened here is closed here or handed to the caller, a
// borrowed channel file is neither.
int
SyntaxError(Qor_Interp *interp, const char *code, const char *format,
	const char *word)
{
    return QorErrorf(interp, code, format, word);
}

/* One redirected stream: a file this pipeline opened, or a borrowed one. */
struct Stream {
    QorFile file = 0;
    bool close = false;		/* opened here: closed by the pipeline */
    // Stays true through Release, so code that takes a redirection back clears it too.
    bool set = false;

    // Closes what the stream owned before taking the new file, so the last of several redirections
    // wins: with "> a > b", a is opened, truncated and closed, and b gets the output.
    void Replace(QorFile f, bool owned) {
	Release();
	file = f;
	close = owned;
	set = true;
    }
    void Release() {
	if (close && file != 0) {
	    QorpCloseFile(file);
	}
	file = 0;
	close = false;
    }
};

/*
 * The target of a "@" redirection: the channel's handle in the needed
 * direction; an output channel is flushed first.
 */
bool
ChannelTarget(Qor_Interp *interp, const char *name, bool writing, QorFile *filePtr)
{
    int mode;
    Qor_Channel chan = Qor_GetChannel(interp, name, &mode);
    if (chan == nullptr) {
	return false;
    }
    QorFile file = (mode & (writing ? WRITABLE : READABLE))
	    ? QorpMakeFile(chan, writing ? WRITABLE : READABLE) : 0;
    // A message the channel itself recorded is preferred to the general one. It comes with a
    // reference, dropped here after the result is set.
    if (file == 0) {
	Qor_Obj *msg = nullptr;
	Qor_GetChannelError(chan, &msg);
	if (msg != nullptr) {
	    Qor_SetObjResult(interp, msg);
	    Qor_DecrRefCount(msg);
	} else {
	    QorErrorf(interp, "QOR OPERATION EXEC BADCHAN",
		    "channel \"%s\" wasn't opened for %s", name,
		    writing ? "writing" : "reading");
	}
	return false;
    }
    // Text still buffered in the channel must reach the file before the child writes to it, or the
    // output would appear out of order.
    if (writing) {
	Qor_Flush(chan);
    }
    *filePtr = file;
    return true;
}

// Opens a redirection file after tilde expansion. The message shows the name as it was written,
// and errno is passed to Qor_SetErrno at once, before other calls can change it.
bool
FileTarget(Qor_Interp *interp, const char *name, int flags, bool writing,
	QorFile *filePtr)
{
    std::string path;
    if (!QorFSTildeExpand(interp, name, path)) {
	return false;
    }
    QorFile file = QorpOpenFile(path.c_str(), flags);
    if (file == 0) {
	Qor_SetErrno(errno);
	Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't %s file \"%s\": %s",
		writing ? "write" : "read", name, Qor_PosixError(interp)));
	return false;
    }
    *filePtr = file;
    return true;
}

bool
IsBar(const char *w)
{
    return w[0] == '|' && (w[1] == '\0' || (w[1] == '&' && w[2] == '\0'));
}

/* Length of the redirection operator at the start of w, 0 for none. */
int
OperatorLength(const char *w)
{
    // The lengths must agree with the operator parsing in QorCreatePipeline, or CheckSyntax would
    // skip the wrong word. For instance ">&@" is 3 long, while ">>@" counts 2 and its "@" already
    // belongs to the target.
    if (w[0] == '<') {
	return (w[1] == '<' || w[1] == '@') ? 2 : 1;
    }
    if (w[0] == '>') {
	if (w[1] == '>') {
	    return w[2] == '&' ? 3 : 2;
	}
	if (w[1] == '&') {
	    return w[2] == '@' ? 3 : 2;
	}
	return w[1] == '@' ? 2 : 1;
    }
    if (w[0] == '2' && w[1] == '>') {
	return (w[2] == '>' || w[2] == '@') ? 3 : 2;
    }
    return 0;
}

/*
 * Checks the shape of a word list before anything is opened: bars between
 * commands, "2>@1" last, every command with a word, operators with
 * targets. Returns false with the error in interp.
 */
bool
CheckSyntax(Qor_Interp *interp, int argc, const char **argv)
{
    bool haveWord = false;
    int lastBar = -1;
    for (int i = 0; i < argc; i++) {
	const char *w = argv[i];
	if (IsBar(w)) {
	    // A bar fails at the start, right after another bar, at the end, or when only redirections
	    // came before it: "> f | cat" has no word to run and stops here.
	    if (i == lastBar + 1 || i == argc - 1 || !haveWord) {
		QorErrorf(interp, "QOR OPERATION EXEC PIPESYNTAX",
			"illegal use of | or |& in command");
		return false;
	    }
	    lastBar = i;
	    haveWord = false;
	    continue;
	}
	if (std::strcmp(w, "2>@1") == 0) {
	    if (i != argc - 1) {
		QorErrorf(interp, "QOR OPERATION EXEC PIPESYNTAX",
			"must specify \"%s\" as last word in command", w);
		return false;
	    }
	    continue;
	}
	int opLen = OperatorLength(w);
	if (opLen == 0) {
	    haveWord = true;
	    continue;
	}
	// An operator standing alone takes the following word as its target, whatever that word looks
	// like, so the word is skipped: in "cat > |" the bar is a file name.
	if (w[opLen] == '\0') {
	    if (i == argc - 1) {
		QorErrorf(interp, std::strcmp(w, "<<") == 0
			? "QOR OPERATION EXEC PIPESYNTAX" : "QOR OPERATION EXEC SYNTAX",
			"can't specify \"%s\" as last word in command", w);
		return false;
	    }
	    i++;
	}
    }
    if (!haveWord) {
	QorErrorf(interp, "QOR OPERATION EXEC PIPESYNTAX",
		"illegal use of | or |& in command");
	return false;
    }
    return true;
}

}  // namespace

// Returns the number of processes, or -1 with the error in interp and the files opened here
// closed. A null inPipePtr, outPipePtr or errFilePtr means the caller doesn't want that stream; a
// non-null one yields 0 when the words redirected the stream themselves. On success the caller
// owns the returned files and the pid array.
int
QorCreatePipeline(Qor_Interp *interp, int argc, const char **argv,
	Qor_Pid **pidArrayPtr, QorFile *inPipePtr, QorFile *outPipePtr,
	QorFile *errFilePtr)
{
    if (inPipePtr != nullptr) {
	*inPipePtr = 0;
    }
    if (outPipePtr != nullptr) {
	*outPipePtr = 0;
    }
    if (errFilePtr != nullptr) {
	*errFilePtr = 0;
    }
    *pidArrayPtr = nullptr;

    // Done before the loop below opens files, so that a malformed command doesn't create or
    // truncate one.
    if (!CheckSyntax(interp, argc, argv)) {
	return -1;
    }
    Stream input, output, error;
    // Text given with "<<"; whichever of "<", "<@" and "<<" comes last decides the input.
    const char *inputLiteral = nullptr;
    bool errorToOutput = false;
    std::vector<const char *> words;	/* commands, bars kept */
    int lastBar = -1;

    auto fail = [&]() {
	input.Release();
	output.Release();
	error.Release();
	return -1;
    };

    for (int i = 0; i < argc; i++) {
	const char *w = argv[i];
	if (IsBar(w)) {
	    if (i == lastBar + 1 || i == argc - 1) {
		SyntaxError(interp, "QOR OPERATION EXEC PIPESYNTAX",
			"illegal use of | or |& in command%s", "");
		return fail();
	    }
	    lastBar = i;
	    words.push_back(w);
	    continue;
	}
	/* Which stream, how it is opened, and how long the operator is. */
	Stream *stream = nullptr;
	int opLen = 0, flags = 0;
	bool writing = true, both = false, literal = false;
	if (w[0] == '<') {
	    stream = &input;
	    writing = false;
	    flags = O_RDONLY;
	    if (w[1] == '<') {
		literal = true;
		opLen = 2;
	    } else {
		opLen = 1;
	    }
	} else if (w[0] == '>') {
	    stream = &output;
	    flags = O_WRONLY | O_CREAT | O_TRUNC;
	    opLen = 1;
	    if (w[1] == '>') {
		flags = O_WRONLY | O_CREAT | O_APPEND;
		opLen = 2;
	    }
	    if (w[opLen] == '&') {
		both = true;
		opLen++;
	    }
	} else if (w[0] == '2' && w[1] == '>') {
	    stream = &error;
	    flags = O_WRONLY | O_CREAT | O_TRUNC;
	    opLen = 2;
	    if (w[2] == '>') {
		flags = O_WRONLY | O_CREAT;
		opLen = 3;
	    } else if (w[2] == '@' && w[3] == '1' && w[4] == '\0') {
		if (i != argc - 1) {
		    SyntaxError(interp, "QOR OPERATION EXEC PIPESYNTAX",
			    "must specify \"%s\" as last word in command", w);
		    return fail();
		}
		error.Release();
		error.set = false;
		errorToOutput = true;
		continue;
	    }
	} else {
	    words.push_back(w);
	    continue;
	}
	bool atChan = false;
	/* "@" names a channel; ">>" and "2>>" have no such form. */
	if (w[opLen] == '@' && !literal && !(flags & O_APPEND)
		&& !(stream == &error && opLen == 3)) {
	    atChan = true;
	    opLen++;
	}
	const char *target = w + opLen;
	if (*target == '\0') {
	    if (i == argc - 1) {
		SyntaxError(interp, literal ? "QOR OPERATION EXEC PIPESYNTAX"
			: "QOR OPERATION EXEC SYNTAX",
			"can't specify \"%s\" as last word in command", w);
		return fail();
	    }
	    target = argv[++i];
	}
	if (literal) {
	    input.Release();
	    input.set = false;
	    inputLiteral = target;
	    continue;
	}
	QorFile file;
	if (atChan) {
	    if (!ChannelTarget(interp, target, writing, &file)) {
		return fail();
	    }
	} else if (!FileTarget(interp, target, flags, writing, &file)) {
	    return fail();
	}
	if (stream == &input) {
	    inputLiteral = nullptr;
	}
	// Traced for ">& a > b": the first redirection sets output and error to a, with output owning
	// it. Here error takes over the ownership, so that Replace below doesn't close a while
	// standard error still goes there.
	if (stream == &output && error.set && error.file == output.file) {
	    /* An earlier ">&" file stays open for the error stream. */
	    error.close = output.close;
	    output.close = false;
	}
	stream->Replace(file, !atChan);
	// Both streams share one file but only output owns it, or it would be closed twice.
	if (stream == &output && both) {
	    error.Release();
	    error.file = file;
	    error.set = true;
	    error.close = false;
	}
	if (stream == &error || both) {
	    errorToOutput = false;
	}
    }

    /* Count the commands; a pipeline needs at least one word. */
    if (words.empty() || IsBar(words.back())) {
	SyntaxError(interp, "QOR OPERATION EXEC PIPESYNTAX",
		"illegal use of | or |& in command%s", "");
	return fail();
    }
    for (std::size_t k = 0; k < words.size(); k++) {
	if (IsBar(words[k]) && (k == 0 || IsBar(words[k - 1]))) {
	    SyntaxError(interp, "QOR OPERATION EXEC PIPESYNTAX",
		    "illegal use of | or |& in command%s", "");
	    return fail();
	}
    }

    // Pipe ends and files that belong to the caller on success; until then failAll closes them.
    QorFile callerIn = 0, callerOut = 0, callerErr = 0;
    auto failAll = [&]() {
	if (callerIn) QorpCloseFile(callerIn);
	if (callerOut) QorpCloseFile(callerOut);
	if (callerErr) QorpCloseFile(callerErr);
	return fail();
    };

    /* Input. */
    QorFile inputFile = input.file;
    if (!input.set) {
	if (inputLiteral != nullptr) {
	    QorFile f = QorpCreateTempFile(inputLiteral);
	    if (f == 0) {
		Qor_SetErrno(errno);
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"couldn't create input file for command: %s",
			Qor_PosixError(interp)));
		return failAll();
	    }
	    input.Replace(f, true);
	    inputFile = f;
	} else if (inPipePtr != nullptr) {
	    QorFile r, wr;
	    if (!QorpCreatePipe(&r, &wr)) {
		Qor_SetErrno(errno);
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"couldn't create input pipe for command: %s",
			Qor_PosixError(interp)));
		return failAll();
	    }
	    input.Replace(r, true);
	    inputFile = r;
	    callerIn = wr;
	} else {
	    inputFile = 0;	/* the child takes the standard input channel */
	}
    }
    /* Output. */
    QorFile outputFile = output.file;
    if (!output.set) {
	if (outPipePtr != nullptr) {
	    QorFile r, wr;
	    if (!QorpCreatePipe(&r, &wr)) {
		Qor_SetErrno(errno);
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"couldn't create output pipe for command: %s",
			Qor_PosixError(interp)));
		return failAll();
	    }
	    // The last command writes wr and the caller reads r. The pipeline closes its own wr later,
	    // as the reader sees end of file only when no writer is left.
	    output.Replace(wr, true);
	    outputFile = wr;
	    callerOut = r;
	} else {
	    Qor_Channel so = Qor_GetStdChannel(QOR_STDOUT);
	    outputFile = so ? QorpMakeFile(so, WRITABLE) : 0;
	}
    }
    /* Error. */
    QorFile errorFile = error.file;
    // The file chosen here serves every command not followed by "|&", so in "a | b 2>@1" the
    // errors of a go to the final output too, not into the pipe to b.
    if (errorToOutput) {
	errorFile = outputFile;
    } else if (!error.set) {
	if (errFilePtr != nullptr) {
	    QorFile f = QorpCreateTempFile(nullptr);
	    if (f == 0) {
		Qor_SetErrno(errno);
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"couldn't create error file for command: %s",
			Qor_PosixError(interp)));
		return failAll();
	    }
	    errorFile = f;
	    // Kept out of the error stream, so the success path leaves it open for the caller while
	    // failAll still closes it.
	    callerErr = f;
	} else {
	    Qor_Channel se = Qor_GetStdChannel(QOR_STDERR);
	    errorFile = se ? QorpMakeFile(se, WRITABLE) : 0;
	}
    }

    Qor_ReapDetachedProcs();
    std::vector<Qor_Pid> pids;
    QorFile curInput = inputFile;
    bool curInputOwned = false;	/* a pipe end made below */
    std::size_t k = 0;
    // One round per command. start and k bracket its words, and k stops on the bar or at the end:
    // for "ls | wc -l" the rounds take 0 to 1 and 2 to 4, end excluded.
    while (k < words.size()) {
	std::size_t start = k;
	while (k < words.size() && !IsBar(words[k])) {
	    k++;
	}
	bool last = (k == words.size());
	bool joinError = !last && words[k][1] == '&';
	std::vector<const char *> cmd(words.begin() + (long) start,
		words.begin() + (long) k);
	std::string program;
	// Only the program name gets tilde expansion here. program must last until the process call,
	// because cmd[0] points into it.
	if (!QorFSTildeExpand(interp, cmd[0], program)) {
	    goto error;
	}
	cmd[0] = program.c_str();
	{
	    QorFile curOutput, pipeRead = 0;
	    bool curOutputOwned = false;
	    if (last) {
		curOutput = outputFile;
	    } else {
		if (!QorpCreatePipe(&pipeRead, &curOutput)) {
		    Qor_SetErrno(errno);
		    Qor_SetObjResult(interp, Qor_ObjPrintf("couldn't create pipe: %s",
			    Qor_PosixError(interp)));
		    goto error;
		}
		curOutputOwned = true;
	    }
	    QorFile curError = joinError ? curOutput : errorFile;
	    Qor_Pid pid;
	    int code = QorpCreateProcess(interp, (int) cmd.size(), cmd.data(),
		    curInput, curOutput, curError, &pid);
	    // The parent's copies of the pipe ends are closed whether or not the start worked. A write
	    // end kept open here would stop the next command from seeing end of file.
	    if (curInputOwned) {
		QorpCloseFile(curInput);
		curInputOwned = false;
	    }
	    if (curOutputOwned) {
		QorpCloseFile(curOutput);
	    }
	    if (code != QOR_OK) {
		if (pipeRead) {
		    QorpCloseFile(pipeRead);
		}
		goto error;
	    }
	    pids.push_back(pid);
	    curInput = pipeRead;
	    curInputOwned = pipeRead != 0;
	}
	if (!last) {
	    k++;	/* past the bar */
	}
    }

    input.Release();
    output.Release();
    if (error.file != output.file) {
	error.Release();
    }
    {
	auto *pidArray = static_cast<Qor_Pid *>(Qor_Alloc(
		(unsigned) ((pids.size() ? pids.size() : 1) * sizeof(Qor_Pid))));
	for (std::size_t i = 0; i < pids.size(); i++) {
	    pidArray[i] = pids[i];
	}
	*pidArrayPtr = pidArray;
    }
    if (inPipePtr != nullptr) {
	*inPipePtr = callerIn;
    }
    if (outPipePtr != nullptr) {
	*outPipePtr = callerOut;
    }
    if (errFilePtr != nullptr) {
	*errFilePtr = callerErr;
    }
    return (int) pids.size();

  error:
    // Reached when a command can't be started. Those already running are detached rather than
    // waited for, and a pipe end still owned here is closed.
    if (curInputOwned) {
	QorpCloseFile(curInput);
    }
    if (!pids.empty()) {
	Qor_DetachPids((int) pids.size(), pids.data());
    }
    return failAll();
}

// QOR_STDIN asks for a pipe into the command and QOR_STDOUT for one out of it, so the channel
// reads outPipe and writes inPipe. With flags 0 there is neither, and the channel carries just the
// pids, as background exec needs.
extern "C" Qor_Channel
Qor_OpenCommandChannel(Qor_Interp *interp, int argc, const char **argv,
	int flags)
{
    QorFile inPipe = 0, outPipe = 0, errFile = 0;
    Qor_Pid *pidPtr;
    int numPids = QorCreatePipeline(interp, argc, argv, &pidPtr,
	    (flags & QOR_STDIN) ? &inPipe : nullptr,
	    (flags & QOR_STDOUT) ? &outPipe : nullptr,
	    (flags & QOR_STDERR) ? &errFile : nullptr);
    if (numPids < 0) {
	return nullptr;
    }
    auto abandon = [&]() -> Qor_Channel {
	Qor_DetachPids(numPids, pidPtr);
	Qor_Free(pidPtr);
	if (inPipe) QorpCloseFile(inPipe);
	if (outPipe) QorpCloseFile(outPipe);
	if (errFile) QorpCloseFile(errFile);
	return nullptr;
    };
    // A file of 0 here means the words redirected that stream. exec leaves QOR_ENFORCE_MODE out,
    // so its output may be redirected.
    if (flags & QOR_ENFORCE_MODE) {
	if ((flags & QOR_STDOUT) && outPipe == 0) {
	    QorErrorf(interp, "QOR OPERATION EXEC BADREDIRECT",
		    "can't read output from command: standard output was redirected");
	    return abandon();
	}
	if ((flags & QOR_STDIN) && inPipe == 0) {
	    QorErrorf(interp, "QOR OPERATION EXEC BADREDIRECT",
		    "can't write input to command: standard input was redirected");
	    return abandon();
	}
    }
    Qor_Channel chan = QorpCreateCommandChannel(outPipe, inPipe, errFile,
	    numPids, pidPtr);
    if (chan == nullptr) {
	QorErrorf(interp, "QOR OPERATION EXEC NOPIPE",
		"pipe for command could not be created");
	return abandon();
    }
    return chan;
}

/* ---------------------------------------------------------------------
 * exec and pid.
 */

int
Qor_ExecObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {"-ignorestderr", "-keepnewline", "--",
	    nullptr};
    enum { EXEC_IGNORESTDERR, EXEC_KEEPNEWLINE, EXEC_LAST };
    bool keepNewline = false, ignoreStderr = false;
    int skip;
    // Switches end at the first word not starting with "-" or after "--". The "--" branch steps
    // past the word itself, because break skips the loop's increment.
    for (skip = 1; skip < objc; skip++) {
	const char *w = Qor_GetString(objv[skip]);
	if (w[0] != '-') {
	    break;
	}
	int index;
	if (Qor_GetIndexFromObj(interp, objv[skip], options, "switch", QOR_EXACT,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (index == EXEC_KEEPNEWLINE) {
	    keepNewline = true;
	} else if (index == EXEC_IGNORESTDERR) {
	    ignoreStderr = true;
	} else {
	    skip++;
	    break;
	}
    }
    if (objc <= skip) {
	Qor_WrongNumArgs(interp, 1, objv, "?-switch ...? arg ?arg ...?");
	return QOR_ERROR;
    }

    bool background = false;
    const char *lastWord = Qor_GetString(objv[objc - 1]);
    if (lastWord[0] == '&' && lastWord[1] == '\0') {
	objc--;
	background = true;
    }
    int argc = objc - skip;
    std::vector<const char *> argv((std::size_t) argc + 1, nullptr);
    for (int i = 0; i < argc; i++) {
	argv[(std::size_t) i] = Qor_GetString(objv[i + skip]);
    }

    if (background) {
	Qor_Channel chan = Qor_OpenCommandChannel(interp, argc, argv.data(), 0);
	if (chan == nullptr) {
	    return QOR_ERROR;
	}
	// The pids are left in the interpreter's result, which closing the channel may replace, so
	// they are held and set again afterwards.
	QorGetAndDetachPids(interp, chan);
	ObjRef pids(Qor_GetObjResult(interp));
	if (Qor_Close(interp, chan) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, pids.get());
	return QOR_OK;
    }

    int flags = QOR_STDOUT | (ignoreStderr ? 0 : QOR_STDERR);
    Qor_Channel chan = Qor_OpenCommandChannel(interp, argc, argv.data(), flags);
    if (chan == nullptr) {
	return QOR_ERROR;
    }
    ObjRef resultPtr(Qor_NewObj());
    ClientData handle;
    // Fails when the output was redirected away; then there is nothing to read and the collected
    // text stays empty.
    if (Qor_GetChannelHandle(chan, READABLE, &handle) == QOR_OK) {
	if (Qor_ReadChars(chan, resultPtr.get(), -1, 0) < 0) {
	    Qor_Obj *msg = nullptr;
	    Qor_GetChannelError(chan, &msg);
	    if (msg != nullptr) {
		Qor_SetObjResult(interp, msg);
		Qor_DecrRefCount(msg);
	    } else {
		Qor_SetObjResult(interp, Qor_ObjPrintf(
			"error reading output from command: %s",
			Qor_PosixError(interp)));
	    }
	    // Closed without an interpreter so that the read error stays the result.
	    Qor_Close(nullptr, chan);
	    return QOR_ERROR;
	}
    }
    // Emptied so that whatever stands there after Qor_Close is the close's own report. That report
    // is appended to the output, and the code of the close is what exec returns.
    Qor_ResetResult(interp);
    int result = Qor_Close(interp, chan);
    int length;
    Qor_GetStringFromObj(Qor_GetObjResult(interp), &length);
    if (length > 0) {
	if (Qor_IsShared(resultPtr.get())) {
	    resultPtr = ObjRef(Qor_DuplicateObj(resultPtr.get()));
	}
	Qor_AppendObjToObj(resultPtr.get(), Qor_GetObjResult(interp));
    }
    // Takes off one newline at most: "a\n\n" becomes "a\n".
    if (!keepNewline) {
	const char *s = Qor_GetStringFromObj(resultPtr.get(), &length);
	if (length > 0 && s[length - 1] == '\n') {
	    Qor_SetObjLength(resultPtr.get(), length - 1);
	}
    }
    Qor_SetObjResult(interp, resultPtr.get());
    return result;
}

int
Qor_PidObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?channelId?");
	return QOR_ERROR;
    }
    if (objc == 1) {
	Qor_SetObjResult(interp, Qor_NewWideIntObj((Qor_WideInt) getpid()));
	return QOR_OK;
    }
    Qor_Channel chan;
    int mode;
    if (QorGetChannelFromObj(interp, objv[1], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    int numPids;
    Qor_Pid *pids;
    Qor_Obj *resultPtr = Qor_NewObj();
    // When the channel has no process ids to give, the result is an empty list rather than an
    // error.
    if (QorpPipeChannelPids(chan, &numPids, &pids)) {
	for (int i = 0; i < numPids; i++) {
	    Qor_ListObjAppendElement(nullptr, resultPtr,
		    Qor_NewWideIntObj((Qor_WideInt) pids[i]));
	}
    }
    Qor_SetObjResult(interp, resultPtr);
    return QOR_OK;
}
