/*
 * qorRegexp.h --
 *
 *	Regular expressions: patterns compiled once per value and cached on it
 *	(the "regexp" type), matching on characters, and the conversion of
 *	simple patterns to glob patterns used by the command compilers.
 */

#ifndef QOR_REGEXP_H
#define QOR_REGEXP_H

#include "qorBase.h"

#include <string>

extern QOR_INTERNAL const Qor_ObjType qorRegexpType;

/*
 * Matches the pattern value against the text value from character offset
 * start: 1 for a match, 0 for none, -1 with an error in the interpreter.
 * flags are QOR_REG_* compile flags.
 */
QOR_INTERNAL int	QorRegexpMatch(Qor_Interp *interp, Qor_Obj *textPtr,
			    Qor_Obj *patternPtr, int flags);

struct QorRegexpRange;
QOR_INTERNAL int	QorRegexpMatchRanges(Qor_Interp *interp,
			    Qor_Obj *patternPtr, Qor_Obj *stringPtr, int flags,
			    const QorRegexpRange **rangesPtr, int *numRangesPtr);

/*
 * Turns a pattern into an equivalent glob pattern when it is simple enough
 * (literal text with at most a leading or trailing wildcard, anchors);
 * *exactPtr says the glob has no wildcards at all. QOR_ERROR when it cannot.
 */
QOR_INTERNAL int	QorReToGlob(Qor_Interp *interp, const char *reStr,
			    int reStrLen, std::string *globPtr, int *exactPtr);

#endif /* QOR_REGEXP_H */
