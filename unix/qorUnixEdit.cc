/*
 * qorUnixEdit.cc --
 *
 *	Line editing of the interactive shell through libedit: prompts, the
 *	up arrow recalling earlier commands, and a history file in the home
 *	directory, written when the process exits. The editor and the
 *	libraries it needs are loaded only when an interactive session asks
 *	for them, so a script run maps none of them.
 */

#include "qorLineEdit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include <editline/readline.h>

#ifndef QOR_EDIT_SONAME
#   define QOR_EDIT_SONAME "libedit.so.2"
#endif

namespace {

/* The editor's entry points, found in the loaded library. */
struct Editor {
    decltype(&readline) readLine = nullptr;
    decltype(&using_history) usingHistory = nullptr;
    decltype(&read_history) readHistory = nullptr;
    decltype(&write_history) writeHistory = nullptr;
    decltype(&add_history) addHistory = nullptr;
    decltype(&rl_readline_name) readlineName = nullptr;
};

Editor editor;
bool loaded = false;	/* whether the editor has been looked for */
bool present = false;	/* whether it was found whole */
std::string historyFile;
bool started = false;

template <typename T>
bool
Find(void *handle, const char *name, T *fieldPtr)
{
    *fieldPtr = reinterpret_cast<T>(dlsym(handle, name));
    return *fieldPtr != nullptr;
}

/* Loads the editor once; false when it is missing or incomplete. */
bool
LoadEditor(void)
{
    if (loaded) {
	return present;
    }
    loaded = true;
    void *handle = dlopen(QOR_EDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
	return false;
    }
    Editor e;
    if (Find(handle, "readline", &e.readLine) && Find(handle, "using_history", &e.usingHistory)
	    && Find(handle, "read_history", &e.readHistory)
	    && Find(handle, "write_history", &e.writeHistory)
	    && Find(handle, "add_history", &e.addHistory)
	    && Find(handle, "rl_readline_name", &e.readlineName)) {
	/* Stays loaded: the exit handler writes the history through it. */
	editor = e;
	present = true;
    } else {
	dlclose(handle);
    }
    return present;
}

void
SaveHistory(ClientData)
{
    if (!historyFile.empty()) {
	editor.writeHistory(historyFile.c_str());
    }
}

}  // namespace

bool
QorpLineEditUsable(void)
{
    const char *term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0
	    && LoadEditor();
}

void
QorpLineEditStart(void)
{
    if (started || !LoadEditor()) {
	return;
    }
    started = true;
    *editor.readlineName = "qorsh";
    editor.usingHistory();
    const char *home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
	historyFile = std::string(home) + "/.qorsh_history";
	editor.readHistory(historyFile.c_str());
    }
    Qor_CreateExitHandler(SaveHistory, nullptr);
}

bool
QorpLineEditRead(const char *prompt, std::string *linePtr)
{
    char *line = editor.readLine(prompt);
    if (line == nullptr) {
	return false;
    }
    linePtr->assign(line);
    std::free(line);
    return true;
}

void
QorpLineEditRemember(const char *command)
{
    if (command != nullptr && *command != '\0') {
	editor.addHistory(command);
    }
}
