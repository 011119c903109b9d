/*
 * qorMatch.h --
 *
 *	Glob matching: qorMatch.cc
 */

#ifndef QOR_MATCH_H
#define QOR_MATCH_H

#include "qorBase.h"

/* Both matchers return 1 or 0 and take lengths in array units; QorByteArrayMatch ignores flags and
   compares bytes exactly. */
QOR_INTERNAL int	QorUniCharMatch(const Qor_UniChar *string, int strLen,
			    const Qor_UniChar *pattern, int ptnLen, int nocase);
QOR_INTERNAL int	QorByteArrayMatch(const unsigned char *string, int strLen,
			    const unsigned char *pattern, int ptnLen, int flags);

#endif /* QOR_MATCH_H */
