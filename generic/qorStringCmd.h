/*
 * qorStringCmd.h --
 *
 *	String and list commands: qorStringCmd.cc, qorListCmd.cc. What other
 *	modules use of them: value-level glob matching and the dictionary
 *	order.
 */

#ifndef QOR_STRING_CMD_H
#define QOR_STRING_CMD_H

#include "qorBase.h"

/*
 * Glob match of a value against a pattern value; the representation is
 * chosen by the text value (characters, bytes or UTF-8), with the same
 * result for each.
 */
QOR_INTERNAL int	QorStringMatchObj(Qor_Obj *stringObj, Qor_Obj *patternObj,
			    int nocase);
/*
 * Dictionary order of two UTF-8 texts: embedded numbers compare by value,
 * letters ignore case except as a tie-breaker (upper case first).
 */
QOR_INTERNAL int	QorDictionaryCompare(const char *left, const char *right);

#endif /* QOR_STRING_CMD_H */
