/*
 * qorCompCmds.h --
 *
 *	Compile procedures of the built-in commands (qorCompCmds.cc) and the
 *	helpers they share. Every procedure declines (QOR_ERROR) whenever the
 *	compiled form could differ from invoking the command.
 */

#ifndef QOR_COMPCMDS_H
#define QOR_COMPCMDS_H

#include "qorCompile.h"

QOR_INTERNAL CompileProc QorCompileAppendCmd;
QOR_INTERNAL CompileProc QorCompileBreakCmd;
QOR_INTERNAL CompileProc QorCompileCatchCmd;
QOR_INTERNAL CompileProc QorCompileContinueCmd;
QOR_INTERNAL CompileProc QorCompileErrorCmd;
QOR_INTERNAL CompileProc QorCompileForCmd;
QOR_INTERNAL CompileProc QorCompileForeachCmd;
QOR_INTERNAL CompileProc QorCompileGlobalCmd;
QOR_INTERNAL CompileProc QorCompileIfCmd;
QOR_INTERNAL CompileProc QorCompileIncrCmd;
QOR_INTERNAL CompileProc QorCompileLappendCmd;
QOR_INTERNAL CompileProc QorCompileLindexCmd;
QOR_INTERNAL CompileProc QorCompileListCmd;
QOR_INTERNAL CompileProc QorCompileLlengthCmd;
QOR_INTERNAL CompileProc QorCompileLmapCmd;
QOR_INTERNAL CompileProc QorCompileReturnCmd;
QOR_INTERNAL CompileProc QorCompileSetCmd;
QOR_INTERNAL CompileProc QorCompileUnsetCmd;
QOR_INTERNAL CompileProc QorCompileUpvarCmd;
QOR_INTERNAL CompileProc QorCompileVariableCmd;
QOR_INTERNAL CompileProc QorCompileWhileCmd;

/*
 * Classifies a variable-name word and pushes what the variable
 * instructions need (flags: 1 one-byte slots only, 2 caller pushes the
 * index, 4 never a slot). *localIndexPtr: slot or -1; *isScalarPtr: no
 * array index.
 */
QOR_INTERNAL void	QorPushVarName(Qor_Interp *interp,
			    const Qor_Token *varTokenPtr, CompileEnv *envPtr,
			    int flags, int *localIndexPtr, int *isScalarPtr);

/*
 * Called by the engine while logging an error out of inline code: when
 * the outer command is a loop compiled inline and the inner command lies
 * in one of its script words, appends the note the invoked command adds
 * ("while" body line N and the like).
 */
QOR_INTERNAL void	QorNoteInlineScript(Qor_Interp *interp,
			    const char *source, int outerOffset, int outerLength,
			    int innerOffset);

#endif /* QOR_COMPCMDS_H */
