/*
 * qorControl.h --
 *
 *	Declarations of the control-flow and evaluation module (qorControl.cc)
 *	that other modules need: the subst option parser, the loop callback
 *	the command compilers reuse, and the seam through which the
 *	regular-expression module serves switch -regexp.
 */

#ifndef QOR_CONTROL_H
#define QOR_CONTROL_H

#include "qorInterp.h"

/*
 * Reads subst's option words (all words before the template); *flagsPtr
 * starts at QOR_SUBST_ALL and each option clears its bit.
 */
QOR_INTERNAL int	QorSubstOptions(Qor_Interp *interp, int numOpts,
			    Qor_Obj *const opts[], int *flagsPtr);

/*
 * Emits code that leaves the substituted template on the operand stack
 * (the compile procedure of subst and the template cache share it).
 */
struct CompileEnv;
QOR_INTERNAL void	QorSubstCompile(Qor_Interp *interp, const char *bytes,
			    int numBytes, int flags, int line,
			    CompileEnv *envPtr);

/* The iteration step shared by for and while (data[0] is the loop state). */
QOR_INTERNAL int	QorNRForIterCallback(ClientData data[],
			    Qor_Interp *interp, int result);

/*
 * One match of switch -regexp. Offsets are in characters, end exclusive;
 * a subexpression that did not take part has start and end -1.
 */
struct QorRegexpRange {
    int start;
    int end;
};

/*
 * Compiles the pattern with the given flags (3: advanced syntax; 11 adds
 * case-insensitivity) and matches it against the string. Returns 1 on a
 * match, 0 on none, -1 on error (message in the interpreter). On a match
 * *rangesPtr (owned by the regexp module, valid until its next call) gets
 * the whole match followed by every subexpression, *numRangesPtr their
 * count.
 */
typedef int (QorSwitchRegexpProc)(Qor_Interp *interp, Qor_Obj *patternPtr,
	Qor_Obj *stringPtr, int flags, const QorRegexpRange **rangesPtr,
	int *numRangesPtr);

/* Installed by the regular-expression module; null until then. */
extern QOR_INTERNAL QorSwitchRegexpProc *qorSwitchRegexpProc;

#endif /* QOR_CONTROL_H */
