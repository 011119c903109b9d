/*
 * qorMatch.cc --
 *
 *	Glob matching shared by every pattern-taking command: over UTF-8
 *	text, over arrays of 16-bit characters and over raw bytes.
 *
 *	Every pattern element other than '*' matches exactly one character, so
 *	a single backtrack point (the most recent star) gives the same answer
 *	as trying every split recursively, in O(text x pattern) time and
 *	constant stack whatever the pattern.
 */

#include "qorMatch.h"

namespace {

/* Character cursors: decode one character and advance. */
struct Utf8Cursor {
    const char *p;
    bool AtEnd() const { return *p == '\0'; }
    int Next() {
	Qor_UniChar ch;
	p += Qor_UtfToUniChar(p, &ch);
	return ch;
    }
    int Peek() const {
	Qor_UniChar ch;
	Qor_UtfToUniChar(p, &ch);
	return ch;
    }
};

template <typename Unit>
struct ArrayCursor {
    const Unit *p;
    const Unit *end;
    bool AtEnd() const { return p >= end; }
    int Next() { return *p++; }
    int Peek() const { return *p; }
};

enum Outcome { MATCHED, FAILED, IMPOSSIBLE };

/*
 * Matches one set starting just after its '['; on success leaves pat just
 * after the closing ']'. IMPOSSIBLE means the pattern is malformed there
 * (unfinished set or a range without its upper end) and can never match.
 */
template <typename Cursor>
Outcome MatchSet(Cursor &pat, int ch, bool nocase)
{
    if (nocase) {
	ch = Qor_UniCharToLower(ch);
    }
    for (;;) {
	if (pat.AtEnd()) {
	    return IMPOSSIBLE;
	}
	if (pat.Peek() == ']') {
	    return FAILED;
	}
	int start = pat.Next();
	if (nocase) {
	    start = Qor_UniCharToLower(start);
	}
	bool hit;
	if (!pat.AtEnd() && pat.Peek() == '-') {
	    pat.Next();
	    if (pat.AtEnd()) {
		return IMPOSSIBLE;
	    }
	    int end = pat.Next();
	    if (nocase) {
		end = Qor_UniCharToLower(end);
	    }
	    hit = (start <= end) ? (start <= ch && ch <= end)
		    : (end <= ch && ch <= start);
	} else {
	    hit = (start == ch);
	}
	if (hit) {
	    break;
	}
    }
    /* Skip the rest of the set. */
    for (;;) {
	if (pat.AtEnd()) {
	    return IMPOSSIBLE;
	}
	if (pat.Next() == ']') {
	    return MATCHED;
	}
    }
}

template <typename Cursor>
int GlobMatch(Cursor text, Cursor pat, bool nocase)
{
    bool haveStar = false;
    Cursor starPat = pat;	/* pattern just after the last star */
    Cursor starText = text;	/* text position that star run resumes from */

    for (;;) {
	if (pat.AtEnd()) {
	    if (text.AtEnd()) {
		return 1;
	    }
	} else if (pat.Peek() == '*') {
	    while (!pat.AtEnd() && pat.Peek() == '*') {
		pat.Next();
	    }
	    if (pat.AtEnd()) {
		return 1;
	    }
	    haveStar = true;
	    starPat = pat;
	    starText = text;
	    continue;
	} else if (!text.AtEnd()) {
	    int pc = pat.Next();
	    int tc = text.Next();
	    Outcome outcome;
	    if (pc == '?') {
		outcome = MATCHED;
	    } else if (pc == '[') {
		outcome = MatchSet(pat, tc, nocase);
	    } else {
		if (pc == '\\') {
		    if (pat.AtEnd()) {
			return 0;
		    }
		    pc = pat.Next();
		}
		if (nocase) {
		    outcome = (Qor_UniCharToLower(pc) == Qor_UniCharToLower(tc))
			    ? MATCHED : FAILED;
		} else {
		    outcome = (pc == tc) ? MATCHED : FAILED;
		}
	    }
	    if (outcome == MATCHED) {
		continue;
	    }
	    if (outcome == IMPOSSIBLE) {
		return 0;
	    }
	}
	/* Mismatch: let the last star swallow one more character. */
	if (!haveStar || starText.AtEnd()) {
	    return 0;
	}
	starText.Next();
	text = starText;
	pat = starPat;
    }
}

} // namespace

extern "C" {

QOR_API int
Qor_StringCaseMatch(const char *str, const char *pattern, int nocase)
{
    return GlobMatch(Utf8Cursor{str}, Utf8Cursor{pattern}, nocase != 0);
}

QOR_API int
Qor_StringMatch(const char *str, const char *pattern)
{
    return Qor_StringCaseMatch(str, pattern, 0);
}

}

int
QorUniCharMatch(const Qor_UniChar *string, int strLen,
	const Qor_UniChar *pattern, int ptnLen, int nocase)
{
    using C = ArrayCursor<Qor_UniChar>;
    return GlobMatch(C{string, string + strLen}, C{pattern, pattern + ptnLen},
	    nocase != 0);
}

int
QorByteArrayMatch(const unsigned char *string, int strLen,
	const unsigned char *pattern, int ptnLen, int /*flags*/)
{
    using C = ArrayCursor<unsigned char>;
    return GlobMatch(C{string, string + strLen}, C{pattern, pattern + ptnLen},
	    false);
}
