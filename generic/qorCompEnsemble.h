/*
 * qorCompEnsemble.h --
 *
 *	Compile-time dispatch of ensembles (qorCompEnsemble.cc), the basic
 *	compilers that turn a subcommand into a direct invocation of its
 *	implementation, and the compilers of the dict and array subcommands
 *	(qorCompDict.cc).
 */

#ifndef QOR_COMPENSEMBLE_H
#define QOR_COMPENSEMBLE_H

#include "qorCompile.h"

/* The compiler of every ensemble created with compilation allowed. */
QOR_INTERNAL CompileProc QorCompileEnsemble;

/*
 * Compile a direct invocation of the command by its full name when the
 * number of argument words (after the subcommand word) lies in the named
 * range; otherwise decline.
 */
QOR_INTERNAL CompileProc QorCompileBasic0ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic1ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic2ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic3ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic0Or1ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic1Or2ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic2Or3ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic0To2ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasic1To3ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasicMin0ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasicMin1ArgCmd;
QOR_INTERNAL CompileProc QorCompileBasicMin2ArgCmd;

/*
 * The basic compiler a built-in subcommand gets when its row names none
 * (ensemble as given to QorMakeEnsemble, subcommand name), or none.
 */
QOR_INTERNAL CompileProc *QorDefaultSubcommandCompiler(const char *ensemble,
			    const char *subcommand);

/* The ensemble record of an ensemble command (or of what it imports). */
QOR_INTERNAL EnsembleConfig *QorGetEnsembleConfig(Command *cmdPtr);

/* dict subcommands. */
QOR_INTERNAL CompileProc QorCompileDictAppendCmd;
QOR_INTERNAL CompileProc QorCompileDictCreateCmd;
QOR_INTERNAL CompileProc QorCompileDictExistsCmd;
QOR_INTERNAL CompileProc QorCompileDictForCmd;
QOR_INTERNAL CompileProc QorCompileDictGetCmd;
QOR_INTERNAL CompileProc QorCompileDictIncrCmd;
QOR_INTERNAL CompileProc QorCompileDictLappendCmd;
QOR_INTERNAL CompileProc QorCompileDictMapCmd;
QOR_INTERNAL CompileProc QorCompileDictMergeCmd;
QOR_INTERNAL CompileProc QorCompileDictSetCmd;
QOR_INTERNAL CompileProc QorCompileDictUnsetCmd;
QOR_INTERNAL CompileProc QorCompileDictUpdateCmd;
QOR_INTERNAL CompileProc QorCompileDictWithCmd;

/*
 * For an error in the body of a dict for or dict map compiled inline (cmd:
 * that command's text, inner: the failing command in it): appends the note
 * the invoked command adds and returns true (keepLine: as for
 * QorNoteInlineScript).
 */
QOR_INTERNAL bool	QorNoteInlineDictBody(Qor_Interp *interp, const char *cmd,
			    int cmdLength, const char *inner, bool keepLine);

/* array subcommands. */
QOR_INTERNAL CompileProc QorCompileArrayExistsCmd;
QOR_INTERNAL CompileProc QorCompileArraySetCmd;
QOR_INTERNAL CompileProc QorCompileArrayUnsetCmd;

#endif /* QOR_COMPENSEMBLE_H */
