/*
 * qorLineEdit.h --
 *
 *	Line editing for the interactive shell on a terminal, with a history
 *	kept in ~/.qorsh_history (host layer, unix/qorUnixEdit.cc).
 */

#ifndef QOR_LINEEDIT_H
#define QOR_LINEEDIT_H

#include "qorBase.h"

#include <string>

/* Whether the terminal asks for editing (TERM set and not "dumb") and the
 * editor library loads; it is loaded on this first use only. */
QOR_INTERNAL bool	QorpLineEditUsable(void);
/* Loads the history; it is written back when the process exits. */
QOR_INTERNAL void	QorpLineEditStart(void);
/* Reads one line (without its newline); false at end of input. */
QOR_INTERNAL bool	QorpLineEditRead(const char *prompt, std::string *linePtr);
/* Adds a complete command to the history. */
QOR_INTERNAL void	QorpLineEditRemember(const char *command);

#endif /* QOR_LINEEDIT_H */
