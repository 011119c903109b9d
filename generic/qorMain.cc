/*
 * qorMain.cc --
 *
 *	The shell's main routine: arguments and start-up variables, the script
 *	file or the interactive loop with its prompts and continuation lines,
 *	the event-driven main loop, the rc file and recording commands in the
 *	history. Line editing on terminals is the host layer's (qorUnixEdit.cc).
 */

#include "qorInterp.h"
#include "qorStartup.h"
#include "qorLineEdit.h"
#include "qorProc.h"
#include "qorCompile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

/* Per-thread start-up state. */
struct StartupState {
    Qor_Obj *path = nullptr;		/* startup script, or none */
    Qor_Obj *encoding = nullptr;	/* its encoding name, or none */
    // Taken up after the startup script succeeds, or on each round of the interactive loop, and
    // cleared once it has returned.
    Qor_MainLoopProc *mainLoop = nullptr;
};

// Each thread has its own copy, so the objects held here are not shared between threads through
// it.
thread_local StartupState startup;

enum PromptKind { PROMPT_NONE = 0, PROMPT_START = 1, PROMPT_CONTINUE = 2 };

/* One run of the interactive loop. */
struct InteractiveState {
    // Fetched again after each command or prompt script, because either may close or replace
    // standard input; null ends the reading.
    Qor_Channel input = nullptr;
    int tty = 0;
    Qor_Obj *commandPtr = nullptr;	/* the lines read so far */
    PromptKind prompt = PROMPT_START;
    Qor_Interp *interp = nullptr;
};

// Only standard error is flushed at once. Lines for standard output may stay buffered until
// something else flushes them, such as the next prompt.
void
WriteLine(int which, Qor_Obj *objPtr)
{
    Qor_Channel chan = Qor_GetStdChannel(which);
    if (chan != nullptr) {
	Qor_WriteObj(chan, objPtr);
	Qor_WriteChars(chan, "\n", 1);
	if (which == QOR_STDERR) {
	    Qor_Flush(chan);
	}
    }
}

// Shows the pending prompt once, by running the script in the prompt variable, and then marks it
// as done so that a partial line does not bring it up again. A missing or failing script falls
// back to "% " for a new command and to nothing for a continuation line.
void
Prompt(Qor_Interp *interp, PromptKind *promptPtr)
{
    if (*promptPtr == PROMPT_NONE) {
	return;
    }
    Qor_Obj *promptCmd = Qor_GetVar2Ex(interp,
	    *promptPtr == PROMPT_START ? "qor_prompt1" : "qor_prompt2", nullptr,
	    QOR_VAR_GLOBAL);
    if (Qor_InterpDeleted(interp)) {
	return;
    }
    bool printDefault = (promptCmd == nullptr);
    if (promptCmd != nullptr) {
	// The script may unset or change its own variable, so a reference keeps it alive while it
	// runs.
	ObjRef hold(promptCmd);
	if (Qor_EvalObjEx(interp, promptCmd, QOR_EVAL_GLOBAL) != QOR_OK) {
	    Qor_AddErrorInfo(interp, "\n    (script that generates prompt)");
	    WriteLine(QOR_STDERR, Qor_GetObjResult(interp));
	    printDefault = true;
	}
    }
    // Fetched after the script, which may have changed the channel. The flush below is needed even
    // without a default prompt, as the script's text usually ends without a newline.
    Qor_Channel outChannel = Qor_GetStdChannel(QOR_STDOUT);
    if (outChannel != nullptr) {
	if (printDefault && *promptPtr == PROMPT_START) {
	    Qor_WriteChars(outChannel, "% ", 2);
	}
	Qor_Flush(outChannel);
    }
    *promptPtr = PROMPT_NONE;
}

/* Reports the result of an interactive command. */
void
Report(Qor_Interp *interp, int code, int tty)
{
    Qor_Obj *resultPtr = Qor_GetObjResult(interp);
    ObjRef hold(resultPtr);
    if (code != QOR_OK) {
	WriteLine(QOR_STDERR, resultPtr);
    } else if (tty) {
	int length;
	Qor_GetStringFromObj(resultPtr, &length);
	if (length > 0) {
	    WriteLine(QOR_STDOUT, resultPtr);
	}
    }
}

/* Appends a line; true when the accumulated text is a complete command. */
bool
AddLine(InteractiveState *isPtr)
{
    // Reading a line strips its newline, so it is put back to keep the lines of one command apart.
    // "set x {" is incomplete; after "1}" the text is "set x {", newline, "1}", newline, and is
    // ready to run.
    Qor_AppendToObj(isPtr->commandPtr, "\n", 1);
    return Qor_CommandComplete(Qor_GetString(isPtr->commandPtr)) != 0;
}

/* Evaluates the complete command in the accumulator and starts a new one. */
int
RunCommand(InteractiveState *isPtr)
{
    int length;
    Qor_GetStringFromObj(isPtr->commandPtr, &length);
    // Removes the final newline that AddLine appended, so AddLine must have run first.
    Qor_SetObjLength(isPtr->commandPtr, length - 1);
    isPtr->prompt = PROMPT_START;
    int code = Qor_RecordAndEvalObj(isPtr->interp, isPtr->commandPtr, QOR_EVAL_GLOBAL);
    isPtr->input = Qor_GetStdChannel(QOR_STDIN);
    Qor_DecrRefCount(isPtr->commandPtr);
    // A fresh object is used rather than emptying the old one, because the history or the command
    // itself may still refer to it.
    isPtr->commandPtr = Qor_NewObj();
    Qor_IncrRefCount(isPtr->commandPtr);
    return code;
}

// The event-driven counterpart of the reading loop in Qor_MainEx: each call takes at most one line
// and keeps unfinished commands in the accumulator between calls.
void
StdinProc(ClientData clientData, int)
{
    auto *isPtr = static_cast<InteractiveState *>(clientData);
    Qor_Channel chan = isPtr->input;
    // Appending needs an unshared object, so a shared accumulator is replaced by a copy and its
    // reference handed over.
    if (Qor_IsShared(isPtr->commandPtr)) {
	Qor_Obj *copy = Qor_DuplicateObj(isPtr->commandPtr);
	Qor_IncrRefCount(copy);
	Qor_DecrRefCount(isPtr->commandPtr);
	isPtr->commandPtr = copy;
    }
    if (Qor_GetsObj(chan, isPtr->commandPtr) < 0) {
	// Blocked input just means the line is not complete yet. At a real end a terminal session
	// exits, while for other input only the handler goes and the main loop keeps running.
	if (!Qor_InputBlocked(chan)) {
	    if (isPtr->tty) {
		Qor_Exit(0);
	    }
	    Qor_DeleteChannelHandler(chan, StdinProc, isPtr);
	}
	return;
    }
    if (AddLine(isPtr)) {
	// The empty mask turns the handler off while the command runs. Otherwise a command that enters
	// the event loop could start StdinProc again on the accumulator still in use.
	Qor_CreateChannelHandler(chan, 0, StdinProc, isPtr);
	int code = RunCommand(isPtr);
	chan = isPtr->input;
	if (chan != nullptr) {
	    Qor_CreateChannelHandler(chan, QOR_READABLE, StdinProc, isPtr);
	}
	Report(isPtr->interp, code, isPtr->tty);
	if (!isPtr->tty) {
	    return;
	}
    } else {
	isPtr->prompt = PROMPT_CONTINUE;
    }
    if (isPtr->tty && isPtr->input != nullptr) {
	Prompt(isPtr->interp, &isPtr->prompt);
	isPtr->input = Qor_GetStdChannel(QOR_STDIN);
    }
}

struct FinalizeData {
    Qor_Interp *interp;
};

// Runs as an exit handler. The Qor_Preserve made at registration keeps the interpreter's memory
// valid for the deletion check, and the Qor_Release at the end matches it.
void
FinalizeOnExit(ClientData clientData)
{
    Qor_Interp *interp = static_cast<Qor_Interp *>(clientData);
    if (!Qor_InterpDeleted(interp)) {
	Qor_DeleteInterp(interp);
    }
    Qor_SetStartupScript(nullptr, nullptr);
    Qor_Release(interp);
}

/* The words of a command-line argument, converted from the system encoding. */
Qor_Obj *
ArgValue(const char *arg)
{
    Qor_DString ds;
    Qor_ExternalToUtfDString(nullptr, arg, -1, &ds);
    Qor_Obj *objPtr = Qor_NewStringObj(Qor_DStringValue(&ds), Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return objPtr;
}

/* The interactive loop that reads lines with the terminal line editor. */
void
EditedLoop(InteractiveState *isPtr)
{
    QorpLineEditStart();
    for (;;) {
	if (Qor_InterpDeleted(isPtr->interp)) {
	    break;
	}
	/* A prompt script prints its own prompt; the editor then shows none. */
	const char *varName = isPtr->prompt == PROMPT_CONTINUE ? "qor_prompt2" : "qor_prompt1";
	std::string promptText = isPtr->prompt == PROMPT_CONTINUE ? "" : "% ";
	if (Qor_GetVar2Ex(isPtr->interp, varName, nullptr, QOR_VAR_GLOBAL) != nullptr) {
	    // Prompt clears the kind it is given, so it gets a copy; isPtr->prompt must still tell the
	    // next round whether a command is being continued.
	    PromptKind kind = isPtr->prompt;
	    Prompt(isPtr->interp, &kind);
	    promptText.clear();
	}
	std::string line;
	if (!QorpLineEditRead(promptText.c_str(), &line)) {
	    break;
	}
	Qor_AppendToObj(isPtr->commandPtr, line.data(), (int) line.size());
	if (AddLine(isPtr)) {
	    // Copied before RunCommand, which replaces the accumulator. A command of several lines is
	    // remembered as one entry.
	    std::string entry = Qor_GetString(isPtr->commandPtr);
	    entry.pop_back();	/* the newline AddLine appended */
	    QorpLineEditRemember(entry.c_str());
	    int code = RunCommand(isPtr);
	    Report(isPtr->interp, code, 1);
	} else {
	    isPtr->prompt = PROMPT_CONTINUE;
	}
    }
}

}  // namespace

Qor_MainLoopProc *
QorGetMainLoop(void)
{
    return startup.mainLoop;
}

extern "C" {

QOR_API void
Qor_SetStartupScript(Qor_Obj *path, const char *encodingName)
{
    // The name is copied before the old encoding is released, because it may be the very string
    // that Qor_GetStartupScript returned.
    Qor_Obj *encodingObj = encodingName ? Qor_NewStringObj(encodingName, -1) : nullptr;
    if (path != nullptr) {
	// The new path gains its reference before the old one loses it, so setting the same object
	// again does not free it.
	Qor_IncrRefCount(path);
    }
    if (startup.path != nullptr) {
	Qor_DecrRefCount(startup.path);
    }
    startup.path = path;
    if (encodingObj != nullptr) {
	Qor_IncrRefCount(encodingObj);
    }
    if (startup.encoding != nullptr) {
	Qor_DecrRefCount(startup.encoding);
    }
    startup.encoding = encodingObj;
}

// Both results are borrowed: they stay good only while the startup state keeps them, so a caller
// that needs them past the next Qor_SetStartupScript must take its own reference or copy.
QOR_API Qor_Obj *
Qor_GetStartupScript(const char **encodingNamePtr)
{
    if (encodingNamePtr != nullptr) {
	*encodingNamePtr = startup.encoding ? Qor_GetString(startup.encoding) : nullptr;
    }
    return startup.path;
}

QOR_API void
Qor_SetMainLoop(Qor_MainLoopProc *proc)
{
    startup.mainLoop = proc;
}

QOR_API void
Qor_SourceRCFile(Qor_Interp *interp)
{
    const char *fileName = Qor_GetVar2(interp, "qor_rcFileName", nullptr, QOR_VAR_GLOBAL);
    if (fileName == nullptr) {
	return;
    }
    Qor_DString temp;
    const char *fullName = Qor_TranslateFileName(interp, fileName, &temp);
    if (fullName == nullptr) {
	Qor_DStringFree(&temp);
	return;
    }
    // Opened only to see whether the file can be read. A missing rc file is passed over silently,
    // while an error inside it is printed and start-up goes on.
    Qor_Channel chan = Qor_OpenFileChannel(nullptr, fullName, "r", 0);
    if (chan != nullptr) {
	Qor_Close(nullptr, chan);
	if (Qor_EvalFile(interp, fullName) != QOR_OK) {
	    WriteLine(QOR_STDERR, Qor_GetObjResult(interp));
	}
    }
    Qor_DStringFree(&temp);
}

// Records the command first and then evaluates it, so a command that fails is still in the
// history. With QOR_NO_EVAL it is only recorded and the result is cleared.
QOR_API int
Qor_RecordAndEvalObj(Qor_Interp *interp, Qor_Obj *cmdPtr, int flags)
{
    /* The words "::history add" are kept per interpreter. */
    struct HistoryObjs {
	Qor_Obj *historyObj;
	Qor_Obj *addObj;
    };
    auto *histObjs = static_cast<HistoryObjs *>(
	    Qor_GetAssocData(interp, "::qor::HistoryObjs", nullptr));
    if (histObjs == nullptr) {
	histObjs = static_cast<HistoryObjs *>(Qor_Alloc(sizeof(HistoryObjs)));
	histObjs->historyObj = Qor_NewStringObj("::history", -1);
	histObjs->addObj = Qor_NewStringObj("add", -1);
	Qor_IncrRefCount(histObjs->historyObj);
	Qor_IncrRefCount(histObjs->addObj);
	Qor_SetAssocData(interp, "::qor::HistoryObjs", [](ClientData cd, Qor_Interp *) {
	    auto *h = static_cast<HistoryObjs *>(cd);
	    Qor_DecrRefCount(h->historyObj);
	    Qor_DecrRefCount(h->addObj);
	    Qor_Free(h);
	}, histObjs);
    }
    ObjRef hold(cmdPtr);
    /* A history procedure with an empty body records nothing. */
    bool record = true;
    if (Proc *procPtr = QorFindProc(AsInterp(interp), "::history")) {
	int len;
	const char *body = Qor_GetStringFromObj(procPtr->bodyPtr, &len);
	record = false;
	// One character other than space, tab or newline is enough to record. If ::history is not a
	// procedure, this scan is skipped and recording is tried anyway.
	for (int i = 0; i < len && !record; i++) {
	    record = !(body[i] == ' ' || body[i] == '\t' || body[i] == '\n');
	}
    }
    if (record) {
	// The command is a list element of its own, so its text reaches the history without being
	// substituted or split into words.
	Qor_Obj *list[3] = {histObjs->historyObj, histObjs->addObj, cmdPtr};
	Qor_Obj *wordsPtr = Qor_NewListObj(3, list);
	ObjRef wordsHold(wordsPtr);
	// Saving and restoring the state hides the result or error of the history call from the
	// command that follows.
	Qor_InterpState st = Qor_SaveInterpState(interp, 0);
	(void) Qor_EvalObjEx(interp, wordsPtr, QOR_EVAL_GLOBAL);
	Qor_RestoreInterpState(interp, st);
    }
    if (flags & QOR_NO_EVAL) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    return Qor_EvalObjEx(interp, cmdPtr, flags & QOR_EVAL_GLOBAL);
}

QOR_API int
Qor_RecordAndEval(Qor_Interp *interp, const char *cmd, int flags)
{
    int length = (int) std::strlen(cmd);
    if (length == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    Qor_Obj *cmdPtr = Qor_NewStringObj(cmd, length);
    ObjRef hold(cmdPtr);
    int result = Qor_RecordAndEvalObj(interp, cmdPtr, flags);
    (void) Qor_GetStringResult(interp);
    return result;
}

QOR_API void
Qor_MainEx(int argc, char **argv, Qor_AppInitProc *appInitProc, Qor_Interp *interp)
{
    Qor_FindExecutable(argc > 0 ? argv[0] : nullptr);
    Qor_Obj *appName = nullptr;
    const char *encodingName = nullptr;
    Qor_Obj *path = Qor_GetStartupScript(&encodingName);
    if (argc > 0) {
	appName = ArgValue(argv[0]);
	argc--;
	argv++;
    }
    // A script set beforehand by the application wins, and then the arguments all go to argv
    // untouched.
    if (path == nullptr) {
	// For "qorsh -encoding utf-8 file a b" five words remain after the program name; three are
	// used here, leaving argc 2 and argv "a b".
	if (argc > 2 && std::strcmp(argv[0], "-encoding") == 0 && argv[2][0] != '-') {
	    Qor_Obj *value = ArgValue(argv[2]);
	    Qor_Obj *enc = ArgValue(argv[1]);
	    ObjRef encHold(enc);
	    Qor_SetStartupScript(value, Qor_GetString(enc));
	    argc -= 3;
	    argv += 3;
	} else if (argc > 0 && argv[0][0] != '-') {
	    Qor_SetStartupScript(ArgValue(argv[0]), nullptr);
	    argc--;
	    argv++;
	}
	path = Qor_GetStartupScript(&encodingName);
    }
    ObjRef appHold(appName);
    Qor_Obj *argvPtr = Qor_NewListObj(0, nullptr);
    for (int i = 0; i < argc; i++) {
	Qor_ListObjAppendElement(nullptr, argvPtr, ArgValue(argv[i]));
    }
    Qor_SetVar2Ex(interp, "argv0", nullptr,
	    path ? path : (appName ? appName : Qor_NewStringObj("qorsh", -1)),
	    QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "argc", nullptr, Qor_NewIntObj(argc), QOR_VAR_GLOBAL);
    Qor_SetVar2Ex(interp, "argv", nullptr, argvPtr, QOR_VAR_GLOBAL);

    InteractiveState is;
    is.interp = interp;
    is.tty = (path == nullptr) && isatty(0);
    Qor_SetVar2Ex(interp, "qor_interactive", nullptr, Qor_NewIntObj(is.tty),
	    QOR_VAR_GLOBAL);

    // Keeps the interpreter's memory valid after a script deletes it, since the code below goes on
    // asking Qor_InterpDeleted.
    Qor_Preserve(interp);
    // A failure is reported but does not stop the shell; the script or the interactive loop still
    // runs.
    if (appInitProc != nullptr && appInitProc(interp) != QOR_OK) {
	Qor_Channel errChannel = Qor_GetStdChannel(QOR_STDERR);
	if (errChannel != nullptr) {
	    Qor_WriteChars(errChannel, "application-specific initialization failed: ", -1);
	    Qor_WriteObj(errChannel, Qor_GetObjResult(interp));
	    Qor_WriteChars(errChannel, "\n", 1);
	    Qor_Flush(errChannel);
	}
    }
    int exitCode = 0;
    is.commandPtr = Qor_NewObj();
    Qor_IncrRefCount(is.commandPtr);
    if (Qor_InterpDeleted(interp)) {
	goto done;
    }
    {
	// The block gives fin a scope of its own, because C++ does not let the goto above jump past an
	// initialised variable into its scope. An unset variable or "0" means no exit handler.
	const char *fin = std::getenv("QOR_FINALIZE_ON_EXIT");
	if (fin != nullptr && std::strcmp(fin, "0") != 0) {
	    Qor_Preserve(interp);
	    Qor_CreateExitHandler(FinalizeOnExit, interp);
	}
    }
    // Read again because appInitProc may have set or changed the script.
    path = Qor_GetStartupScript(&encodingName);
    if (path != nullptr) {
	Qor_ResetResult(interp);
	int code = Qor_FSEvalFileEx(interp, path, encodingName);
	if (code != QOR_OK) {
	    /* Print the traceback. */
	    Qor_Obj *options = Qor_GetReturnOptions(interp, code);
	    ObjRef optHold(options);
	    Qor_Obj *key = Qor_NewStringObj("-errorinfo", -1);
	    ObjRef keyHold(key);
	    Qor_Obj *valuePtr = nullptr;
	    Qor_DictObjGet(nullptr, options, key, &valuePtr);
	    Qor_Channel errChannel = Qor_GetStdChannel(QOR_STDERR);
	    if (errChannel != nullptr) {
		if (valuePtr != nullptr) {
		    Qor_WriteObj(errChannel, valuePtr);
		}
		Qor_WriteChars(errChannel, "\n", 1);
		Qor_Flush(errChannel);
	    }
	    exitCode = 1;
	} else if (startup.mainLoop != nullptr) {
	    // Copied first, and cleared after the return, so a main loop runs once unless it is set
	    // again.
	    Qor_MainLoopProc *proc = startup.mainLoop;
	    proc();
	    Qor_SetMainLoop(nullptr);
	}
	goto done;
    }

    Qor_SourceRCFile(interp);
    is.input = Qor_GetStdChannel(QOR_STDIN);
    // The line editor needs a terminal on both sides and no main loop, since EditedLoop does not
    // serve events through StdinProc.
    if (is.tty && is.input != nullptr && startup.mainLoop == nullptr && isatty(1)
	    && QorpLineEditUsable()) {
	EditedLoop(&is);
	goto done;
    }
    while (is.input != nullptr && !Qor_InterpDeleted(interp)) {
	if (startup.mainLoop != nullptr) {
	    if (is.input != nullptr) {
		if (is.tty) {
		    Prompt(interp, &is.prompt);
		}
		Qor_CreateChannelHandler(is.input, QOR_READABLE, StdinProc, &is);
	    }
	    // The handler works only while the main loop runs. When that returns, it is removed and
	    // the outer loop goes back to reading lines itself, unless a new main loop has been set.
	    Qor_MainLoopProc *proc = startup.mainLoop;
	    proc();
	    Qor_SetMainLoop(nullptr);
	    if (is.input != nullptr) {
		Qor_DeleteChannelHandler(is.input, StdinProc, &is);
	    }
	    is.input = Qor_GetStdChannel(QOR_STDIN);
	    continue;
	}
	if (is.tty) {
	    Prompt(interp, &is.prompt);
	    if (Qor_InterpDeleted(interp)) {
		break;
	    }
	    is.input = Qor_GetStdChannel(QOR_STDIN);
	    if (is.input == nullptr) {
		break;
	    }
	}
	if (Qor_IsShared(is.commandPtr)) {
	    Qor_Obj *copy = Qor_DuplicateObj(is.commandPtr);
	    Qor_IncrRefCount(copy);
	    Qor_DecrRefCount(is.commandPtr);
	    is.commandPtr = copy;
	}
	if (Qor_GetsObj(is.input, is.commandPtr) < 0) {
	    // Blocked input is simply tried again and keeps the accumulated text; an end of file or an
	    // error leaves the loop.
	    if (Qor_InputBlocked(is.input)) {
		continue;
	    }
	    break;
	}
	if (AddLine(&is)) {
	    int code = RunCommand(&is);
	    Report(interp, code, is.tty);
	} else {
	    is.prompt = PROMPT_CONTINUE;
	}
    }

  done:
    Qor_DecrRefCount(is.commandPtr);
    if (!Qor_InterpDeleted(interp)) {
	char buffer[32];
	// Leaving through the exit command lets a script's own version of it run. Qor_Exit below takes
	// over if that returns or the interpreter is already gone.
	std::snprintf(buffer, sizeof(buffer), "exit %d", exitCode);
	Qor_EvalEx(interp, buffer, -1, QOR_EVAL_GLOBAL);
    }
    Qor_Exit(exitCode);
}

QOR_API void
Qor_Main(int argc, char **argv, Qor_AppInitProc *appInitProc)
{
    // Done before the interpreter is created in the next statement, although Qor_MainEx makes the
    // same call.
    Qor_FindExecutable(argc > 0 ? argv[0] : nullptr);
    Qor_MainEx(argc, argv, appInitProc, Qor_CreateInterp());
}

}  // extern "C"
