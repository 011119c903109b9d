/*
 * qorUnixEdit.cc --
 *
 *	Line editing of the interactive shell through libedit: prompts, the
 *	up arrow recalling earlier commands, and a history file in the home
 *	directory, written when the process exits.
 */

#include "qorLineEdit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <editline/readline.h>

namespace {

std::string historyFile;
bool started = false;

void
SaveHistory(ClientData)
{
    if (!historyFile.empty()) {
	write_history(historyFile.c_str());
    }
}

}  // namespace

bool
QorpLineEditUsable(void)
{
    const char *term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void
QorpLineEditStart(void)
{
    if (started) {
	return;
    }
    started = true;
    rl_readline_name = "qorsh";
    using_history();
    const char *home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
	historyFile = std::string(home) + "/.qorsh_history";
	read_history(historyFile.c_str());
    }
    Qor_CreateExitHandler(SaveHistory, nullptr);
}

bool
QorpLineEditRead(const char *prompt, std::string *linePtr)
{
    char *line = readline(prompt);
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
	add_history(command);
    }
}
