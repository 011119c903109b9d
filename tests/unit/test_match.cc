// Glob matching: the rules table, agreement with a literal recursive reading
// of the rules on random inputs, and bounded time on star-heavy patterns.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks the glob matchers in three ways: against a table of fixed cases, against a small
// recursive matcher on random short strings, and on long inputs where heavy backtracking would not
// finish in reasonable time. The table and the random test use zero-terminated strings, while the
// last test passes explicit lengths for wide characters and raw bytes.
struct MatchCase {
    const char *text;
    const char *pattern;
    int nocase;
    int expected;
};

// Some rows pin down less obvious rules: a range may be written backwards, an unfinished set fails
// even when a member matches, "[]" matches nothing, and "?" takes one whole character even if it
// is two bytes long.
const MatchCase kCases[] = {
    {"", "", 0, 1},
    {"", "*", 0, 1},
    {"", "?", 0, 0},
    {"abc", "abc", 0, 1},
    {"abc", "ab", 0, 0},
    {"ab", "abc", 0, 0},
    {"abc", "a*", 0, 1},
    {"abc", "*c", 0, 1},
    {"abc", "a**c", 0, 1},
    {"abc", "a?c", 0, 1},
    {"ac", "a?c", 0, 0},
    {".c", "*.c", 0, 1},
    {"x.c", "*.c", 0, 1},
    {"x.h", "*.c", 0, 0},
    {"m", "[z-a]", 0, 1},
    {"m", "[a-z]", 0, 1},
    {"M", "[a-z]", 0, 0},
    {"M", "[a-z]", 1, 1},
    {"m", "[A-Z]", 1, 1},
    {"b", "[abc]", 0, 1},
    {"d", "[abc]", 0, 0},
    {"a", "[a", 0, 0},		// unfinished set
    {"a", "[b-", 0, 0},		// range without its upper end
    {"a", "[]", 0, 0},
    {"ab", "[a]b", 0, 1},
    {"*", "\\*", 0, 1},
    {"x", "\\*", 0, 0},
    {"a", "a\\", 0, 0},		// backslash at the very end
    {"a\\", "a\\\\", 0, 1},
    {"ABC", "abc", 1, 1},
    {"ABC", "abc", 0, 0},
    {"ABC", "a*", 1, 1},
    {"\xc3\xa9t\xc3\xa9", "?t?", 0, 1},		// two-byte characters
    {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", 1, 1},
    {"aaa", "*a", 0, 1},
    {"abab", "*ab", 0, 1},
    {"abac", "*ab", 0, 0},
};

TEST(GlobMatch, RulesTable)
{
    for (const MatchCase &c : kCases) {
	EXPECT_EQ(Qor_StringCaseMatch(c.text, c.pattern, c.nocase), c.expected)
		<< "text \"" << c.text << "\" pattern \"" << c.pattern
		<< "\" nocase " << c.nocase;
	// Qor_StringMatch takes no case flag, so only the case-sensitive rows apply to it.
	if (!c.nocase) {
	    EXPECT_EQ(Qor_StringMatch(c.text, c.pattern), c.expected);
	}
    }
}

// The rules read literally, recursively, on ASCII: the reference.
int Reference(const char *t, const char *p)
{
    // Each pass uses up one pattern element and one text character; only a star recurses.
    for (;;) {
	if (*p == '*') {
	    while (*p == '*') {
		p++;
	    }
	    if (*p == '\0') {
		return 1;
	    }
	    // Tries the rest of the pattern at every position: for "ab" and "*b" it fails at "ab",
	    // then matches at "b".
	    for (;; t++) {
		if (Reference(t, p)) {
		    return 1;
		}
		if (*t == '\0') {
		    return 0;
		}
	    }
	}
	// Stars are handled above, so a trailing star can still match at the end of the text; anything
	// else left in the pattern fails.
	if (*t == '\0') {
	    return *p == '\0';
	}
	if (*p == '\0') {
	    return 0;
	}
	if (*p == '?') {
	    p++;
	    t++;
	    continue;
	}
	if (*p == '[') {
	    p++;
	    bool hit = false;
	    for (;;) {
		if (*p == '\0') {
		    return 0;
		}
		// A hit leaves the loop at once, so getting here means no member matched.
		if (*p == ']') {
		    return 0;
		}
		char lo = *p++, hi = lo;
		if (*p == '-') {
		    p++;
		    if (*p == '\0') {
			return 0;
		    }
		    // Takes any character as the upper end, even "]". Thus "[ab-]" fails for "b": the
		    // range swallows the bracket and the set never closes.
		    hi = *p++;
		}
		if (lo > hi) {
		    std::swap(lo, hi);
		}
		if (lo <= *t && *t <= hi) {
		    hit = true;
		    break;
		}
	    }
	    (void) hit;
	    // After a hit the rest is skipped unparsed up to the first "]", so "[ab-]" does match "a".
	    while (*p != ']') {
		if (*p == '\0') {
		    return 0;
		}
		p++;
	    }
	    p++;
	    t++;
	    continue;
	}
	// Steps past the backslash so that the next character is compared literally below; within a
	// set it has no special meaning.
	if (*p == '\\') {
	    p++;
	    if (*p == '\0') {
		return 0;
	    }
	}
	if (*p != *t) {
	    return 0;
	}
	p++;
	t++;
    }
}

TEST(GlobMatch, AgreesWithRecursiveRulesOnRandomInputs)
{
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Pattern characters appear in the texts too, so escapes and sets have something literal to
    // match.
    const char textAlphabet[] = "abc-]*\\";
    const char patAlphabet[] = "abc*?[]-\\";
    for (int i = 0; i < 200000; i++) {
	std::string text, pat;
	// Lengths run from 0 to 6, which includes empty strings and keeps the recursion cheap.
	int tl = rng() % 7, pl = rng() % 7;
	for (int k = 0; k < tl; k++) {
	    // The minus one leaves out the terminating zero of the array.
	    text += textAlphabet[rng() % (sizeof(textAlphabet) - 1)];
	}
	for (int k = 0; k < pl; k++) {
	    pat += patAlphabet[rng() % (sizeof(patAlphabet) - 1)];
	}
	ASSERT_EQ(Qor_StringMatch(text.c_str(), pat.c_str()),
		Reference(text.c_str(), pat.c_str()))
		<< "text \"" << text << "\" pattern \"" << pat << "\"";
    }
}

TEST(GlobMatch, StarHeavyPatternsOnLongTextsFinish)
{
    // Exponential for a naive matcher; must be quick and correct here.
    std::string text(200000, 'a');
    std::string pat;
    for (int i = 0; i < 30; i++) {
	pat += "*a";
    }
    // With no "b" in the text, a matcher that retries every star would go through a vast number of
    // ways to place the thirty before giving up.
    EXPECT_EQ(Qor_StringMatch(text.c_str(), (pat + "*b").c_str()), 0);
    EXPECT_EQ(Qor_StringMatch(text.c_str(), (pat + "*").c_str()), 1);
    EXPECT_EQ(Qor_StringMatch((text + "b").c_str(), (pat + "*b").c_str()), 1);
}

TEST(GlobMatch, UniCharAndByteForms)
{
    const Qor_UniChar text[] = {'a', 0x4e2d, 'Z'};
    const Qor_UniChar pat[] = {'a', '?', 'z'};
    EXPECT_EQ(QorUniCharMatch(text, 3, pat, 3, 0), 0);
    EXPECT_EQ(QorUniCharMatch(text, 3, pat, 3, 1), 1);
    // Length 2 stops both before the last character, so the case difference there no longer
    // matters.
    EXPECT_EQ(QorUniCharMatch(text, 2, pat, 2, 0), 1);

    // Bytes: each byte one character, embedded NULs allowed, no folding.
    const unsigned char bytes[] = {'A', 0, 0xff};
    const unsigned char bpat[] = {'A', '?', '[', 0xf0, '-', 0xff, ']'};
    // "?" takes the zero byte and the range 0xf0 to 0xff takes the last one.
    EXPECT_EQ(QorByteArrayMatch(bytes, 3, bpat, 7, 0), 1);
    const unsigned char lower[] = {'a', '*'};
    // The final argument is 1, yet "A" still must not match "a".
    EXPECT_EQ(QorByteArrayMatch(bytes, 3, lower, 2, 1), 0);
}

} // namespace
