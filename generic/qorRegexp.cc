/*
 * qorRegexp.cc --
 *
 *	Regular expressions over PCRE2: the pattern syntax of the language
 *	translated to PCRE2's, the "regexp" value type that caches a compiled
 *	pattern on its value, the C interface and the `regexp` and `regsub`
 *	commands. Indices are character indices of the internal UTF-8 text.
 */

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "qorRegexp.h"
#include "qorBuiltins.h"
#include "qorControl.h"
#include "qorInterp.h"
#include "qorStr.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

/* Bounds on one match attempt, so no pattern can hang the interpreter. */
constexpr uint32_t kMatchLimit = 10000000;
// Going past either limit makes pcre2_match return an error, which Exec reports with class ESPACE
// instead of treating it as no match.
constexpr uint32_t kDepthLimit = 250000;

/* A compiled pattern, shared by the values that hold it. */
struct RegexpRec {
    // Counts the values whose internal form points here. The handles the C interface returns are
    // not counted, so they depend on such a value staying alive.
    int refCount;
    // Holds the flags the caller asked for, before embedded options change them, because GetRegexp
    // compares them with the next request.
    int flags;			/* QOR_REG_* compile flags */
    pcre2_code *code;
    // One block per record, overwritten by each match. Values that share the record share it too,
    // so offsets must be read out before the pattern runs again.
    pcre2_match_data *matchData;
    // Does not count the whole match: a pattern with two groups has nsubs 2 and three ranges, 0 to
    // 2.
    int nsubs;
    int about;			/* ABOUT_* feature bits for -about */
    /* The last match, for Qor_RegExpRange and Qor_RegExpGetInfo. */
    const char *lastText;
    // Filled by RecordMatch with nsubs + 1 entries. Qor_RegExpGetInfo hands out a pointer into it,
    // which lasts until the next match recorded through this record.
    std::vector<Qor_RegExpIndices> matches;
};

enum : int {
    ABOUT_BACKREF = 0x1,
    ABOUT_LOOKAHEAD = 0x2,
    ABOUT_BOUNDS = 0x4,
    ABOUT_NONGREEDY = 0x8,
    ABOUT_LOCALE = 0x10,
};

// The value must already have type qorRegexpType; nothing is checked here.
inline RegexpRec *
RecOf(Qor_Obj *objPtr)
{
    return static_cast<RegexpRec *>(objPtr->internalRep.twoPtrValue.firstPtr);
}

void
ReleaseRec(RegexpRec *recPtr)
{
    if (--recPtr->refCount > 0) {
	return;
    }
    pcre2_match_data_free(recPtr->matchData);
    pcre2_code_free(recPtr->code);
    // The record was built by placement new in Qor_Alloc memory, so its destructor has to be
    // called by hand to release the vector before the block is freed.
    recPtr->~RegexpRec();
    Qor_Free(recPtr);
}

void
FreeRegexpInternalRep(Qor_Obj *objPtr)
{
    ReleaseRec(RecOf(objPtr));
    objPtr->typePtr = nullptr;
}

// The copy shares the compiled record instead of compiling again, so both values also share its
// match data and last results.
void
DupRegexpInternalRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    RegexpRec *recPtr = RecOf(srcPtr);
    recPtr->refCount++;
    dupPtr->internalRep.twoPtrValue.firstPtr = recPtr;
    dupPtr->internalRep.twoPtrValue.secondPtr = nullptr;
    dupPtr->typePtr = &qorRegexpType;
}

/* Per-thread match context (limits) and JIT stack. */
struct MatchResources {
    pcre2_match_context *context = nullptr;
    pcre2_jit_stack *jitStack = nullptr;
    // Runs when the thread ends. PCRE2's free functions accept null, so a thread whose JIT stack
    // could not be created needs no special case.
    ~MatchResources() {
	pcre2_jit_stack_free(jitStack);
	pcre2_match_context_free(context);
    }
};

// The context is created at the first match in a thread and reused for later ones, so the limits
// are set once per thread.
pcre2_match_context *
MatchContext()
{
    thread_local MatchResources res;
    if (res.context == nullptr) {
	res.context = pcre2_match_context_create(nullptr);
	pcre2_set_match_limit(res.context, kMatchLimit);
	pcre2_set_depth_limit(res.context, kDepthLimit);
	// The stack starts at 32 KB and may grow to 4 MB. Without it, JIT code falls back to PCRE2's
	// default block on the machine stack, and deep patterns run out sooner.
	res.jitStack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
	if (res.jitStack != nullptr) {
	    // With a null callback, PCRE2 takes the last argument as the JIT stack itself.
	    pcre2_jit_stack_assign(res.context, nullptr, res.jitStack);
	}
    }
    return res.context;
}

/* ---------------------------------------------------------------------
 * Pattern translation.
 */

inline bool
IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Translation {
    // The pattern in PCRE2 syntax, or the plain text to find when literal is set.
    std::string text;
    int flags;			/* after embedded options */
    bool literal;
    int about;
};

// A bare \b matches at both edges of a word, so a lookaround picks the side. In "ab cd" wordStart
// matches at offsets 0 and 3, wordEnd at 2 and 5.
const char wordStart[] = "\\b(?=\\w)";
const char wordEnd[] = "\\b(?<=\\w)";

/*
 * Rewrites the pattern into PCRE2 syntax. Fails with a message (without
 * the "couldn't compile" prefix) in *errPtr.
 */
bool
Translate(const char *pat, std::size_t len, int flags, Translation *out,
	std::string *errPtr)
{
    // One pass from left to right, with i as the read position. Only constructs that PCRE2 spells
    // differently are rewritten; the rest is copied, and PCRE2 judges whether it is valid.
    std::size_t i = 0;
    out->literal = false;
    out->about = 0;
    // The prefix ***= makes the rest plain text, so ***=a.b finds a.b but not axb. The flags
    // passed in still apply, for instance to ignore case.
    if (len >= 4 && std::strncmp(pat, "***", 3) == 0) {
	if (pat[3] == '=') {
	    out->literal = true;
	    out->text.assign(pat + 4, len - 4);
	    out->flags = flags;
	    return true;
	}
	// The prefix ***: is just skipped, and embedded options may still follow it.
	if (pat[3] == ':') {
	    i = 4;
	}
    }
    /* Embedded options come first. */
    if (len - i >= 3 && pat[i] == '(' && pat[i + 1] == '?'
	    && pat[i + 2] >= 'a' && pat[i + 2] <= 'z') {
	// Letters take effect in order, so a later one can undo an earlier one: (?ic) ends up
	// case-sensitive. A letter not listed makes the whole pattern fail.
	std::size_t j = i + 2;
	for (; j < len && pat[j] != ')'; j++) {
	    switch (pat[j]) {
	    case 'b': flags &= ~QOR_REG_EXTENDED; break;
	    case 'e': flags = (flags & ~QOR_REG_ADVANCED) | QOR_REG_EXTENDED; break;
	    case 'c': flags &= ~QOR_REG_NOCASE; break;
	    case 'i': flags |= QOR_REG_NOCASE; break;
	    case 'm': case 'n': flags |= QOR_REG_NEWLINE; break;
	    case 'p': flags = (flags & ~QOR_REG_NEWLINE) | QOR_REG_NLSTOP; break;
	    case 'w': flags = (flags & ~QOR_REG_NEWLINE) | QOR_REG_NLANCH; break;
	    case 's': flags &= ~QOR_REG_NEWLINE; break;
	    case 'q': flags |= QOR_REG_QUOTE; break;
	    case 't': flags &= ~QOR_REG_EXPANDED; break;
	    case 'x': flags |= QOR_REG_EXPANDED; break;
	    default:
		*errPtr = "invalid embedded option";
		return false;
	    }
	}
	// The scan ran off the end without finding the closing parenthesis.
	if (j >= len) {
	    *errPtr = "invalid embedded option";
	    return false;
	}
	i = j + 1;
    }
    // Stored before the literal case returns, so that options such as i also reach a pattern
    // marked with q.
    out->flags = flags;
    if (flags & QOR_REG_QUOTE) {
	out->literal = true;
	out->text.assign(pat + i, len - i);
	return true;
    }
    // Needed here only to recognise # comments. Dropping white space is left to PCRE2_EXTENDED.
    bool expanded = (flags & QOR_REG_EXPANDED) != 0;
    bool lineStop = (flags & QOR_REG_NLSTOP) != 0;
    std::string &o = out->text;
    o.reserve(len + 16);
    while (i < len) {
	char c = pat[i];
	// A lone backslash at the very end does not enter here. It is copied below as an ordinary
	// character, and PCRE2 then rejects the pattern.
	if (c == '\\' && i + 1 < len) {
	    char n = pat[i + 1];
	    switch (n) {
	    case 'm': o += wordStart; i += 2; continue;
	    case 'M': o += wordEnd; i += 2; continue;
	    case 'y': o += "\\b"; i += 2; continue;
	    case 'Y': o += "\\B"; i += 2; continue;
	    // PCRE2's own \Z also matches before a final newline; \z matches at the very end alone.
	    case 'Z': o += "\\z"; i += 2; continue;
	    case 'u': case 'U': {
		std::size_t max = (n == 'u') ? 4 : 8, k = i + 2;
		while (k < len && k - (i + 2) < max && IsHex(pat[k])) {
		    k++;
		}
		if (k == i + 2) {
		    o += (n == 'u') ? "u" : "U";
		} else {
		    o += "\\x{";
		    o.append(pat + i + 2, k - (i + 2));
		    o += '}';
		}
		i = k;
		continue;
	    }
	    default:
		if (n >= '1' && n <= '9') {
		    out->about |= ABOUT_BACKREF;
		}
		// Both characters are copied together, so an escaped bracket or parenthesis is not taken
		// for syntax on the next turn.
		o += c;
		o += n;
		i += 2;
		continue;
	    }
	}
	// The comment is copied untranslated, so a bracket or backslash inside it cannot start a
	// construct. The newline that ends it is left for the next turn.
	if (expanded && c == '#') {
	    while (i < len && pat[i] != '\n') {
		o += pat[i++];
	    }
	    continue;
	}
	if (c == '[') {
	    // These seven bytes are a word-boundary test and not a set, so they are recognised before
	    // a bracket is opened.
	    if (len - i >= 7 && (std::strncmp(pat + i, "[[:<:]]", 7) == 0)) {
		o += wordStart;
		i += 7;
		continue;
	    }
	    if (len - i >= 7 && (std::strncmp(pat + i, "[[:>:]]", 7) == 0)) {
		o += wordEnd;
		i += 7;
		continue;
	    }
	    o += '[';
	    i++;
	    if (i < len && pat[i] == '^') {
		o += '^';
		i++;
		if (lineStop) {
		    o += "\\n";	/* a negated set stops at newline too */
		}
	    }
	    // A ] right after the opening [ or [^ is a member, not the end. It is escaped because a \n
	    // may have been put before it: with lineStop, [^]a] becomes [^\n\]a].
	    if (i < len && pat[i] == ']') {
		o += "\\]";
		i++;
	    }
	    while (i < len && pat[i] != ']') {
		// Inside a set, [: [. and [= open a named item that runs to the same character followed by
		// ]. It is consumed whole, so its ] does not close the set.
		if (pat[i] == '[' && i + 1 < len
			&& (pat[i + 1] == ':' || pat[i + 1] == '.' || pat[i + 1] == '=')) {
		    char kind = pat[i + 1];
		    const char *end = nullptr;
		    for (std::size_t k = i + 2; k + 1 < len; k++) {
			if (pat[k] == kind && pat[k + 1] == ']') {
			    end = pat + k + 2;
			    break;
			}
		    }
		    if (end == nullptr) {
			*errPtr = "brackets [] not balanced";
			return false;
		    }
		    if (kind == ':') {
			// Class names such as [:alpha:] are copied with their delimiters, and PCRE2 reports
			// the unknown ones.
			o.append(pat + i, (std::size_t) (end - (pat + i)));
		    } else {
			/* Collating elements and classes: the single character. */
			std::size_t inner = (std::size_t) (end - (pat + i)) - 4;
			// inner is the item's length less its four delimiter bytes: [.-.] has five bytes,
			// which leaves 1.
			if (inner == 0) {
			    *errPtr = "invalid collating element";
			    return false;
			}
			// A member that is special inside a set needs a backslash. [a[.-.]z] becomes [a\-z],
			// three separate characters, and not the range a-z.
			if (std::strchr("\\]^-[", pat[i + 2]) != nullptr && inner == 1) {
			    o += '\\';
			}
			o.append(pat + i + 2, inner);
		    }
		    i = (std::size_t) (end - pat);
		    continue;
		}
		if (pat[i] == '\\' && i + 1 < len) {
		    char n = pat[i + 1];
		    if (n == 'u' || n == 'U') {
			std::size_t max = (n == 'u') ? 4 : 8, k = i + 2;
			while (k < len && k - (i + 2) < max && IsHex(pat[k])) {
			    k++;
			}
			if (k > i + 2) {
			    o += "\\x{";
			    o.append(pat + i + 2, k - (i + 2));
			    o += '}';
			    i = k;
			    continue;
			}
		    }
		    // Copying the pair keeps an escaped ] from ending the set.
		    o += pat[i];
		    o += pat[i + 1];
		    i += 2;
		    continue;
		}
		o += pat[i++];
	    }
	    // The text ended before the closing bracket was seen.
	    if (i >= len) {
		*errPtr = "brackets [] not balanced";
		return false;
	    }
	    o += ']';
	    i++;
	    continue;
	}
	// The about bits only feed -about and do not change the translation. Escapes and sets were
	// consumed above, so a { or ? inside them is not counted.
	if (c == '(' && i + 2 < len && pat[i + 1] == '?'
		&& (pat[i + 2] == '=' || pat[i + 2] == '!')) {
	    out->about |= ABOUT_LOOKAHEAD;
	} else if (c == '{') {
	    out->about |= ABOUT_BOUNDS;
	} else if ((c == '*' || c == '+' || c == '?' || c == '}') && i + 1 < len
		&& pat[i + 1] == '?') {
	    out->about |= ABOUT_NONGREEDY;
	}
	// Copying byte by byte is fine for multibyte characters too, since no byte of such a UTF-8
	// sequence equals an ASCII syntax character.
	o += c;
	i++;
    }
    return true;
}

/* The error class of a PCRE2 compile error, for the error code. */
const char *
ErrorClass(int code)
{
    // The names become the second element of the REGEXP error code. Codes not listed fall into
    // BADPAT, so a new PCRE2 error needs no change here.
    switch (code) {
    case PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS:
    case PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS:
	return "EPAREN";
    case PCRE2_ERROR_MISSING_SQUARE_BRACKET:
	return "EBRACK";
    case PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER:
    case PCRE2_ERROR_QUANTIFIER_TOO_BIG:
	return "BADBR";
    case PCRE2_ERROR_QUANTIFIER_INVALID:
	return "BADRPT";
    case PCRE2_ERROR_END_BACKSLASH:
    case PCRE2_ERROR_UNKNOWN_ESCAPE:
	return "EESCAPE";
    case PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE:
	return "ESUBREG";
    case PCRE2_ERROR_CLASS_RANGE_ORDER:
	return "ERANGE";
    case PCRE2_ERROR_UNKNOWN_POSIX_CLASS:
	return "ECTYPE";
    default:
	return "BADPAT";
    }
}

int
CompileError(Qor_Interp *interp, const char *cls, const char *reason)
{
    // Without an interpreter the failure is silent, and the caller learns of it from the return
    // value alone.
    if (interp != nullptr) {
	Qor_ResetResult(interp);
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"couldn't compile regular expression pattern: %s", reason));
	Qor_SetErrorCode(interp, "REGEXP", cls, reason, static_cast<char *>(nullptr));
    }
    return QOR_ERROR;
}

// Returns a record with a count of one that belongs to the caller, or null with the message
// already left in interp.
RegexpRec *
CompilePattern(Qor_Interp *interp, const char *pat, std::size_t len, int flags)
{
    Translation tr;
    std::string err;
    if (!Translate(pat, len, flags, &tr, &err)) {
	CompileError(interp, "BADPAT", err.c_str());
	return nullptr;
    }
    // PCRE2_UTF makes matching go by characters. PCRE2_MATCH_INVALID_UTF keeps malformed bytes in
    // the subject from failing the whole match; they simply match nothing.
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    int f = tr.flags;
    // PCRE2 refuses options such as PCRE2_DOTALL or PCRE2_EXTENDED together with PCRE2_LITERAL, so
    // the two kinds of pattern build their options apart.
    if (tr.literal) {
	options |= PCRE2_LITERAL;
	if (f & QOR_REG_NOCASE) {
	    options |= PCRE2_CASELESS;
	}
    } else {
	// Makes \w, \d and the named classes follow Unicode properties and not just ASCII.
	options |= PCRE2_UCP;
	// A dot matches newline by default in this language, the opposite of PCRE2, so the option is
	// added unless line stops were asked for.
	if (!(f & QOR_REG_NLSTOP)) {
	    options |= PCRE2_DOTALL;
	}
	if (f & QOR_REG_NLANCH) {
	    options |= PCRE2_MULTILINE;
	} else {
	    // Otherwise PCRE2 would let $ match before a final newline as well. With this option, a$
	    // does not match "a" followed by a newline.
	    options |= PCRE2_DOLLAR_ENDONLY;
	}
	if (f & QOR_REG_NOCASE) {
	    options |= PCRE2_CASELESS;
	}
	if (f & QOR_REG_EXPANDED) {
	    options |= PCRE2_EXTENDED;
	}
    }
    int errorCode;
    PCRE2_SIZE errorOffset;
    pcre2_code *code = pcre2_compile(
	    reinterpret_cast<PCRE2_SPTR>(tr.text.data()), tr.text.size(), options,
	    &errorCode, &errorOffset, nullptr);
    if (code == nullptr) {
	PCRE2_UCHAR buf[256];
	pcre2_get_error_message(errorCode, buf, sizeof(buf));
	CompileError(interp, ErrorClass(errorCode), reinterpret_cast<char *>(buf));
	return nullptr;
    }
    (void) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    // The count leaves out the whole match and is the bound Group relies on when it reads the
    // offset table.
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    auto *recPtr = static_cast<RegexpRec *>(Qor_Alloc(sizeof(RegexpRec)));
    // The vector member needs a constructor call, which Qor_Alloc does not make; ReleaseRec does
    // the reverse.
    new (recPtr) RegexpRec();
    recPtr->refCount = 1;
    // The flags of the request are kept, not tr.flags. With the latter, a pattern such as (?i)abc
    // would miss the cache and be compiled on each use.
    recPtr->flags = flags;
    recPtr->code = code;
    recPtr->matchData = pcre2_match_data_create_from_pattern(code, nullptr);
    recPtr->nsubs = (int) captures;
    recPtr->about = tr.about;
    recPtr->lastText = nullptr;
    return recPtr;
}

/* The compiled form of a pattern value for these flags, cached on it. */
RegexpRec *
GetRegexp(Qor_Interp *interp, Qor_Obj *patPtr, int flags)
{
    // The cached form counts only for the same flags. A value used in turn with and without
    // -nocase is compiled again at each switch.
    if (patPtr->typePtr == &qorRegexpType && RecOf(patPtr)->flags == flags) {
	return RecOf(patPtr);
    }
    int len;
    // The text is fetched before the old internal form is released, since that form may be what
    // the text is made from.
    const char *pat = Qor_GetStringFromObj(patPtr, &len);
    RegexpRec *recPtr = CompilePattern(interp, pat, (std::size_t) len, flags);
    if (recPtr == nullptr) {
	return nullptr;
    }
    // The old form goes only after compiling succeeded, so a bad pattern leaves the value as it
    // was. A record obtained earlier from this value may be freed here.
    QorFreeIntRep(patPtr);
    patPtr->internalRep.twoPtrValue.firstPtr = recPtr;
    patPtr->internalRep.twoPtrValue.secondPtr = nullptr;
    patPtr->typePtr = &qorRegexpType;
    // The pointer is borrowed: the value owns the count, so callers must keep the value alive and
    // of this type while they use the record.
    return recPtr;
}

/* ---------------------------------------------------------------------
 * Matching on characters.
 */

/* A text being matched, with byte offsets turned into character indices. */
class Subject {
public:
    // If no byte is 0x80 or above, byte offsets and character indices are equal and the
    // conversions cost nothing. The bytes belong to the value, which must outlive this object.
    explicit Subject(Qor_Obj *objPtr) {
	int len;
	bytes = Qor_GetStringFromObj(objPtr, &len);
	length = (std::size_t) len;
	ascii = true;
	for (std::size_t k = 0; k < length; k++) {
	    if ((unsigned char) bytes[k] >= 0x80) {
		ascii = false;
		break;
	    }
	}
    }
    // Skips the scan and takes the general path, which gives the same indices for ASCII text, only
    // more slowly.
    Subject(const char *text, std::size_t len) : bytes(text), length(len) {
	ascii = false;
    }
    // Remembers the last position converted, so rising offsets count only the bytes in between:
    // after offset 10, offset 14 looks at 4 bytes. An earlier offset restarts from 0.
    long CharIndex(std::size_t byteOff) {
	if (ascii) {
	    return (long) byteOff;
	}
	if (byteOff < cursorByte) {
	    cursorByte = 0;
	    cursorChar = 0;
	}
	cursorChar += Qor_NumUtfChars(bytes + cursorByte, (int) (byteOff - cursorByte));
	cursorByte = byteOff;
	return cursorChar;
    }
    // charIndex must not be negative; callers clamp it first. An index past the end gives the
    // length.
    std::size_t ByteOffset(long charIndex) {
	if (ascii) {
	    return (std::size_t) charIndex < length ? (std::size_t) charIndex : length;
	}
	/* Bounded by the length: the text may hold NUL bytes. */
	std::size_t off = 0;
	for (long i = 0; i < charIndex && off < length; i++) {
	    off += CharBytes(off);
	}
	return off < length ? off : length;
    }
    /* Bytes of the character at byteOff (at least 1). */
    std::size_t CharBytes(std::size_t byteOff) const {
	// The 1 at the end of the text lets a scan step past an empty match there, which takes the
	// offset beyond length and ends the loop.
	if (ascii || byteOff >= length) {
	    return 1;
	}
	Qor_UniChar ch;
	return (std::size_t) Qor_UtfToUniChar(bytes + byteOff, &ch);
    }
    const char *bytes;
    std::size_t length;
    bool ascii;
private:
    std::size_t cursorByte = 0;
    long cursorChar = 0;
};

/* 1 match, 0 none, -1 error (message in interp). */
int
Exec(Qor_Interp *interp, RegexpRec *recPtr, Subject &subject, std::size_t startByte,
	uint32_t options)
{
    // The whole text is passed with a start offset, not a pointer into the middle, so lookbehind,
    // \b and ^ still see what comes before the start.
    int rc = pcre2_match(recPtr->code, reinterpret_cast<PCRE2_SPTR>(subject.bytes),
	    subject.length, startByte, options, recPtr->matchData, MatchContext());
    // The match data was sized from the pattern, so there is room for all groups and the exact
    // count does not matter.
    if (rc >= 0) {
	return 1;
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
	return 0;
    }
    if (interp != nullptr) {
	PCRE2_UCHAR buf[256];
	pcre2_get_error_message(rc, buf, sizeof(buf));
	Qor_ResetResult(interp);
	Qor_SetObjResult(interp, Qor_ObjPrintf(
		"error while matching regular expression: %s",
		reinterpret_cast<char *>(buf)));
	// Running out of match steps, depth or JIT stack is reported as ESPACE, which lets a script
	// tell a pattern that is too costly from other failures.
	const char *cls = (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT
		|| rc == PCRE2_ERROR_JIT_STACKLIMIT) ? "ESPACE" : "EXEC";
	Qor_SetErrorCode(interp, "REGEXP", cls, reinterpret_cast<char *>(buf),
		static_cast<char *>(nullptr));
    }
    return -1;
}

/* Byte range of subexpression i of the last match; false when unset. */
inline bool
Group(RegexpRec *recPtr, int i, std::size_t *startPtr, std::size_t *endPtr)
{
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(recPtr->matchData);
    // The table has just nsubs + 1 pairs, so the bound is tested before reading. A group that took
    // no part is unset: for (a)|(b) on "b", group 1 is unset and group 2 is 0 to 1.
    if (i > recPtr->nsubs || ov[2 * i] == PCRE2_UNSET) {
	return false;
    }
    *startPtr = ov[2 * i];
    *endPtr = ov[2 * i + 1];
    return true;
}

/* Records the last match in character indices for the C interface. */
void
RecordMatch(RegexpRec *recPtr, Subject &subject, long base)
{
    // Groups that took no part keep the -1, -1 pair.
    recPtr->matches.assign((std::size_t) recPtr->nsubs + 1, Qor_RegExpIndices{-1, -1});
    for (int i = 0; i <= recPtr->nsubs; i++) {
	std::size_t s = 0, e = 0;
	if (Group(recPtr, i, &s, &e)) {
	    long cs = subject.CharIndex(s);
	    long ce = subject.CharIndex(e);
	    // Ends are exclusive, and both are counted from base: with base 3, a match on characters 5
	    // and 6 is stored as 2 and 4.
	    recPtr->matches[(std::size_t) i] = {cs - base, ce - base};
	}
    }
}

/* ---------------------------------------------------------------------
 * The pattern cache of the string interface: pattern values by text.
 */

constexpr int kStringCacheSize = 30;

// Slots fill from the front, most recently used first, and each non-null slot owns one reference
// to its pattern value. There is one cache per thread.
struct StringCache {
    Qor_Obj *patterns[kStringCacheSize] = {};
    ~StringCache() {
	for (Qor_Obj *p : patterns) {
	    if (p != nullptr) {
		Qor_DecrRefCount(p);
	    }
	}
    }
};

// The record returned belongs to the cache entry, so it stays valid only while that entry has not
// been pushed out.
RegexpRec *
CachedStringPattern(Qor_Interp *interp, const char *pattern)
{
    thread_local StringCache cache;
    std::size_t len = std::strlen(pattern);
    for (int i = 0; i < kStringCacheSize; i++) {
	Qor_Obj *p = cache.patterns[i];
	// Entries have no gaps, so the first null slot ends the search.
	if (p == nullptr) {
	    break;
	}
	int plen;
	const char *text = Qor_GetStringFromObj(p, &plen);
	if ((std::size_t) plen == len && std::memcmp(text, pattern, len) == 0
		&& p->typePtr == &qorRegexpType) {
	    /* Move to the front. */
	    for (int k = i; k > 0; k--) {
		// Shifts the earlier entries down by one: a hit at slot 2 turns a, b, c into c, a, b.
		cache.patterns[k] = cache.patterns[k - 1];
	    }
	    cache.patterns[0] = p;
	    return RecOf(p);
	}
    }
    Qor_Obj *p = Qor_NewStringObj(pattern, (int) len);
    Qor_IncrRefCount(p);
    RegexpRec *recPtr = GetRegexp(interp, p, QOR_REG_ADVANCED);
    // A pattern that does not compile is not stored, so it is compiled, and its error reported,
    // each time.
    if (recPtr == nullptr) {
	Qor_DecrRefCount(p);
	return nullptr;
    }
    // The last slot is released before the shift overwrites it; otherwise its reference would be
    // lost.
    if (cache.patterns[kStringCacheSize - 1] != nullptr) {
	Qor_DecrRefCount(cache.patterns[kStringCacheSize - 1]);
    }
    for (int k = kStringCacheSize - 1; k > 0; k--) {
	cache.patterns[k] = cache.patterns[k - 1];
    }
    cache.patterns[0] = p;
    return recPtr;
}

/* ---------------------------------------------------------------------
 * Commands.
 */

int
SetVar(Qor_Interp *interp, Qor_Obj *namePtr, Qor_Obj *valuePtr)
{
    // Holds the value while it is stored, since callers pass newly made values that nothing else
    // refers to yet.
    ObjRef hold(valuePtr);
    if (Qor_ObjSetVar2(interp, namePtr, nullptr, valuePtr, QOR_LEAVE_ERR_MSG) == nullptr) {
	return QOR_ERROR;
    }
    return QOR_OK;
}

// The end is inclusive, so callers pass the exclusive end less one. An empty match at character 3
// therefore shows as 3 2.
Qor_Obj *
IndexPair(long start, long endInclusive)
{
    Qor_Obj *pair[2] = {Qor_NewWideIntObj(start), Qor_NewWideIntObj(endInclusive)};
    return Qor_NewListObj(2, pair);
}

/* Polls for cancellation between matches of a long scan. */
inline int
CheckCanceled(Qor_Interp *interp, long &counter)
{
    // The low ten bits are zero once in 1024 calls, which keeps the cost of polling small next to
    // the matching.
    if ((++counter & 0x3ff) == 0 && QorPollCancel(interp) != QOR_OK) {
	return QOR_ERROR;
    }
    return QOR_OK;
}

// Builds the group count followed by a list of names. For (a)(?=b) that is 1 and REG_ULOOKAHEAD.
// Names come in table order, not pattern order.
Qor_Obj *
AboutInfo(RegexpRec *recPtr)
{
    Qor_Obj *flags = Qor_NewListObj(0, nullptr);
    const struct { int bit; const char *name; } names[] = {
	{ABOUT_BACKREF, "REG_UBACKREF"}, {ABOUT_LOOKAHEAD, "REG_ULOOKAHEAD"},
	{ABOUT_BOUNDS, "REG_UBOUNDS"}, {ABOUT_NONGREEDY, "REG_UNONPOSIX"},
    };
    for (const auto &n : names) {
	if (recPtr->about & n.bit) {
	    Qor_ListObjAppendElement(nullptr, flags, Qor_NewStringObj(n.name, -1));
	}
    }
    Qor_Obj *items[2] = {Qor_NewIntObj(recPtr->nsubs), flags};
    return Qor_NewListObj(2, items);
}

int
ParseStart(Qor_Interp *interp, Qor_Obj *indexPtr, Qor_Obj *textPtr, long *startPtr)
{
    int numChars = Qor_GetCharLength(textPtr);
    int idx;
    if (QorGetIntForIndex(interp, indexPtr, numChars - 1, &idx) != QOR_OK) {
	return QOR_ERROR;
    }
    if (idx < 0) {
	idx = 0;
    }
    // numChars itself is allowed, since a pattern may match the empty string at the end. For
    // "abc", 7 becomes 3 and -4 becomes 0.
    if (idx > numChars) {
	idx = numChars;
    }
    *startPtr = idx;
    return QOR_OK;
}

}  // namespace

const Qor_ObjType qorRegexpType = {
    "regexp", FreeRegexpInternalRep, DupRegexpInternalRep, nullptr, nullptr
};

// Returns 1 for a match and 0 for none. A pattern that does not compile gives -1, just like an
// error during matching.
int
QorRegexpMatch(Qor_Interp *interp, Qor_Obj *textPtr, Qor_Obj *patternPtr, int flags)
{
    RegexpRec *recPtr = GetRegexp(interp, patternPtr, flags);
    if (recPtr == nullptr) {
	return -1;
    }
    ObjRef hold(patternPtr);
    Subject subject(textPtr);
    return Exec(interp, recPtr, subject, 0, 0);
}

/*
 * The matcher of switch -regexp and lsearch -regexp: character ranges of
 * the whole match and each subexpression, valid until the next call.
 */
int
QorRegexpMatchRanges(Qor_Interp *interp, Qor_Obj *patternPtr, Qor_Obj *stringPtr,
	int flags, const QorRegexpRange **rangesPtr, int *numRangesPtr)
{
    thread_local std::vector<QorRegexpRange> ranges;
    ObjRef hold(patternPtr);
    RegexpRec *recPtr = GetRegexp(interp, patternPtr, flags);
    if (recPtr == nullptr) {
	return -1;
    }
    Subject subject(stringPtr);
    int r = Exec(interp, recPtr, subject, 0, 0);
    // With no match or an error, the output pointers are left untouched, so callers must test the
    // result first.
    if (r != 1) {
	return r;
    }
    ranges.assign((std::size_t) recPtr->nsubs + 1, QorRegexpRange{-1, -1});
    for (int i = 0; i <= recPtr->nsubs; i++) {
	std::size_t s = 0, e = 0;
	if (Group(recPtr, i, &s, &e)) {
	    ranges[(std::size_t) i].start = (int) subject.CharIndex(s);
	    // The end here is exclusive, unlike the pairs that regexp -indices returns.
	    ranges[(std::size_t) i].end = (int) subject.CharIndex(e);
	}
    }
    if (rangesPtr != nullptr) {
	*rangesPtr = ranges.data();
    }
    if (numRangesPtr != nullptr) {
	*numRangesPtr = (int) ranges.size();
    }
    return 1;
}

namespace {
/* SEAM(regexp): the switch and lsearch modules still call through a hook. */
const bool matcherInstalled = (qorSwitchRegexpProc = QorRegexpMatchRanges, true);
}  // namespace

// Turns a simple pattern into a glob that matches the same text: ^ab.*c$ gives ab*c, and abc gives
// *abc*. exactPtr is set to 1 only if the glob has no wildcard, as for ^abc$.
int
QorReToGlob(Qor_Interp *interp, const char *re, int reLen, std::string *globPtr,
	int *exactPtr)
{
    std::string &g = *globPtr;
    g.clear();
    int i = 0, n = reLen;
    bool anchorStart = false, anchorEnd = false, exact = true;
    if (n >= 4 && std::strncmp(re, "***=", 4) == 0) {
	// Plain text may occur anywhere, so it is wrapped in stars and its own glob characters are
	// escaped: ***=a*b becomes *a\*b*.
	for (i = 4; i < n; i++) {
	    if (std::strchr("*?[]\\", re[i]) != nullptr) {
		g += '\\';
	    }
	    g += re[i];
	}
	*exactPtr = 0;
	g = "*" + g + "*";
	return QOR_OK;
    }
    if (i < n && re[i] == '^') {
	anchorStart = true;
	i++;
    }
    // The n - 2 < i test covers a pattern that is just $ or ^$. After a backslash the $ is not
    // taken as an anchor; for an escaped backslash followed by $, the loop below then gives up.
    if (n > i && re[n - 1] == '$' && (n - 2 < i || re[n - 2] != '\\')) {
	anchorEnd = true;
	n--;
    }
    if (!anchorStart) {
	g += '*';
	exact = false;
    }
    for (; i < n; i++) {
	char c = re[i];
	// Tested before the general check, which would refuse the dot.
	if (c == '.' && i + 1 < n && re[i + 1] == '*') {
	    g += '*';
	    exact = false;
	    i++;
	    continue;
	}
	if (c == '\\' && i + 1 < n) {
	    char d = re[i + 1];
	    // Only escaped punctuation stands for itself. Escapes such as \d or \m have no glob
	    // equivalent.
	    if (std::strchr("\\.*+?()[]{}|^$", d) == nullptr) {
		goto fail;	/* class escapes and the like */
	    }
	    // The character is literal in the pattern, so it needs a backslash again if it is special
	    // in a glob.
	    if (std::strchr("*?[]\\", d) != nullptr) {
		g += '\\';
	    }
	    g += d;
	    i++;
	    continue;
	}
	// Remaining operators cannot be written as a glob, so the caller has to use the real matcher.
	if (std::strchr(".*+?()[]{}|^$", c) != nullptr) {
	    goto fail;
	}
	if (c == '*' || c == '?') {
	    g += '\\';
	}
	g += c;
    }
    if (!anchorEnd) {
	g += '*';
	exact = false;
    }
    *exactPtr = exact ? 1 : 0;
    return QOR_OK;
  fail:
    (void) interp;
    // On failure the glob is empty, *exactPtr is not written and no message is left in interp.
    g.clear();
    return QOR_ERROR;
}

extern "C" {

QOR_API Qor_RegExp
Qor_GetRegExpFromObj(Qor_Interp *interp, Qor_Obj *patObj, int flags)
{
    // The handle is borrowed from patObj and stays usable while that value keeps this compiled
    // form. Asking again with other flags replaces it.
    return reinterpret_cast<Qor_RegExp>(GetRegexp(interp, patObj, flags));
}

QOR_API Qor_RegExp
Qor_RegExpCompile(Qor_Interp *interp, const char *pattern)
{
    return reinterpret_cast<Qor_RegExp>(CachedStringPattern(interp, pattern));
}

QOR_API int
Qor_RegExpExec(Qor_Interp *interp, Qor_RegExp regexp, const char *text,
	const char *start)
{
    auto *recPtr = reinterpret_cast<RegexpRec *>(regexp);
    Subject subject(text, std::strlen(text));
    // A null start, or one before text, means the beginning.
    std::size_t startByte = (start != nullptr && start >= text)
	    ? (std::size_t) (start - text) : 0;
    uint32_t options = (start != nullptr && start > text) ? PCRE2_NOTBOL : 0;
    int r = Exec(interp, recPtr, subject, startByte, options);
    // Only the pointer is kept, so the caller's text must stay in place until Qor_RegExpRange has
    // been used.
    recPtr->lastText = text;
    if (r == 1) {
	RecordMatch(recPtr, subject, 0);
    }
    return r;
}

QOR_API void
Qor_RegExpRange(Qor_RegExp regexp, int index, const char **startPtr,
	const char **endPtr)
{
    auto *recPtr = reinterpret_cast<RegexpRec *>(regexp);
    std::size_t s = 0, e = 0;
    // Gives two nulls if the last run was on a value, where no text pointer is kept, and for a
    // group that is out of range or unset.
    if (recPtr->lastText == nullptr || index < 0 || !Group(recPtr, index, &s, &e)) {
	*startPtr = *endPtr = nullptr;
	return;
    }
    *startPtr = recPtr->lastText + s;
    *endPtr = recPtr->lastText + e;
}

QOR_API int
Qor_RegExpMatch(Qor_Interp *interp, const char *text, const char *pattern)
{
    Qor_RegExp re = Qor_RegExpCompile(interp, pattern);
    if (re == nullptr) {
	return -1;
    }
    return Qor_RegExpExec(interp, re, text, text);
}

QOR_API int
Qor_RegExpExecObj(Qor_Interp *interp, Qor_RegExp regexp, Qor_Obj *textObj,
	int offset, int nmatches, int flags)
{
    (void) nmatches;
    auto *recPtr = reinterpret_cast<RegexpRec *>(regexp);
    Subject subject(textObj);
    std::size_t startByte = subject.ByteOffset(offset < 0 ? 0 : offset);
    uint32_t options = 0;
    if (flags & QOR_REG_NOTBOL) {
	options |= PCRE2_NOTBOL;
    }
    int r = Exec(interp, recPtr, subject, startByte, options);
    // The bytes belong to textObj and may not last, so no pointer is kept. Results of this call
    // are read through Qor_RegExpGetInfo.
    recPtr->lastText = nullptr;
    if (r == 1) {
	// Indices are reported relative to the offset the caller gave, not to the start of the text.
	RecordMatch(recPtr, subject, offset < 0 ? 0 : offset);
    } else {
	// Makes Qor_RegExpGetInfo report a null match array after a failed run.
	recPtr->matches.clear();
    }
    return r;
}

QOR_API void
Qor_RegExpGetInfo(Qor_RegExp regexp, Qor_RegExpInfo *infoPtr)
{
    auto *recPtr = reinterpret_cast<RegexpRec *>(regexp);
    infoPtr->nsubs = recPtr->nsubs;
    infoPtr->matches = recPtr->matches.empty() ? nullptr : recPtr->matches.data();
    infoPtr->extendStart = -1;
    infoPtr->reserved = 0;
}

QOR_API int
Qor_RegExpMatchObj(Qor_Interp *interp, Qor_Obj *textObj, Qor_Obj *patObj)
{
    return QorRegexpMatch(interp, textObj, patObj, QOR_REG_ADVANCED);
}

}  // extern "C"

/*
 * regexp ?-option ...? exp string ?matchVar? ?subMatchVar ...?
 */
int
Qor_RegexpObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"-all", "-about", "-indices", "-inline", "-expanded", "-line",
	"-linestop", "-lineanchor", "-nocase", "-start", "--", nullptr
    };
    enum { OPT_ALL, OPT_ABOUT, OPT_INDICES, OPT_INLINE, OPT_EXPANDED, OPT_LINE,
	OPT_LINESTOP, OPT_LINEANCHOR, OPT_NOCASE, OPT_START, OPT_LAST };
    bool all = false, about = false, indices = false, doInline = false;
    int cflags = QOR_REG_ADVANCED;
    Qor_Obj *startPtr = nullptr;
    int i = 1;
    for (; i < objc; i++) {
	const char *word = Qor_GetString(objv[i]);
	// The first word without a leading dash ends the options, so a pattern that begins with a dash
	// must follow --.
	if (word[0] != '-') {
	    break;
	}
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "switch", QOR_EXACT,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	switch (index) {
	case OPT_ALL: all = true; break;
	case OPT_ABOUT: about = true; break;
	case OPT_INDICES: indices = true; break;
	case OPT_INLINE: doInline = true; break;
	case OPT_EXPANDED: cflags |= QOR_REG_EXPANDED; break;
	case OPT_LINE: cflags |= QOR_REG_NEWLINE; break;
	case OPT_LINESTOP: cflags |= QOR_REG_NLSTOP; break;
	case OPT_LINEANCHOR: cflags |= QOR_REG_NLANCH; break;
	case OPT_NOCASE: cflags |= QOR_REG_NOCASE; break;
	case OPT_START:
	    // -start consumes the next word as its value. If there is none, control jumps to the usage
	    // message below.
	    if (++i >= objc) {
		goto wrongArgs;
	    }
	    startPtr = objv[i];
	    break;
	case OPT_LAST:
	    i++;
	    goto endOfOptions;
	}
    }
  endOfOptions:
    // -about needs the pattern alone; otherwise a string must follow.
    if (objc - i < (about ? 1 : 2)) {
      wrongArgs:
	Qor_WrongNumArgs(interp, 1, objv,
		"?-option ...? exp string ?matchVar? ?subMatchVar ...?");
	return QOR_ERROR;
    }
    if (doInline && objc - i > 2) {
	return QorErrorf(interp, "QOR OPERATION REGEXP MIX_VAR_INLINE",
		"regexp match variables not allowed when using -inline");
    }
    ObjRef pattern(objv[i]);
    RegexpRec *recPtr = GetRegexp(interp, pattern.get(), cflags);
    if (recPtr == nullptr) {
	return QOR_ERROR;
    }
    // Answered before objv[i + 1] is read, because with -about that word may not exist.
    if (about) {
	Qor_SetObjResult(interp, AboutInfo(recPtr));
	return QOR_OK;
    }
    ObjRef text(objv[i + 1]);
    Subject subject(text.get());
    long startChar = 0;
    if (startPtr != nullptr && ParseStart(interp, startPtr, text.get(), &startChar) != QOR_OK) {
	return QOR_ERROR;
    }
    int numVars = objc - i - 2;
    Qor_Obj *const *vars = objv + i + 2;
    std::size_t offset = subject.ByteOffset(startChar);
    long numMatches = 0, polls = 0;
    ObjRef inlineList(doInline ? Qor_NewListObj(0, nullptr) : nullptr);
    for (;;) {
	// The start offset does not move the beginning of the text, so with -start 3 a ^ does not
	// match at character 3 unless line anchoring is on and a newline comes before it.
	int r = Exec(interp, recPtr, subject, offset, 0);
	if (r < 0) {
	    return QOR_ERROR;
	}
	if (r == 0) {
	    break;
	}
	numMatches++;
	// With -inline the groups of successive matches go into one flat list: -all with (a)(b) on
	// "abab" gives ab a b ab a b.
	int wanted = doInline ? recPtr->nsubs + 1 : numVars;
	for (int k = 0; k < wanted; k++) {
	    Qor_Obj *valuePtr;
	    std::size_t s = 0, e = 0;
	    // A variable beyond the last group is treated like a group that took no part.
	    if (k <= recPtr->nsubs && Group(recPtr, k, &s, &e)) {
		if (indices) {
		    long cs = subject.CharIndex(s), ce = subject.CharIndex(e);
		    valuePtr = IndexPair(cs, ce - 1);
		} else {
		    valuePtr = Qor_NewStringObj(subject.bytes + s, (int) (e - s));
		}
	    } else {
		valuePtr = indices ? IndexPair(-1, -1) : Qor_NewObj();
	    }
	    if (doInline) {
		Qor_ListObjAppendElement(nullptr, inlineList.get(), valuePtr);
	    } else if (SetVar(interp, vars[k], valuePtr) != QOR_OK) {
		return QOR_ERROR;
	    }
	}
	if (!all) {
	    break;
	}
	std::size_t s = 0, e = 0;
	Group(recPtr, 0, &s, &e);
	// After an empty match the scan moves on by one whole character, or it would find the same
	// match forever. x* on "ab" matches at 0, 1 and 2, then offset 3 ends the loop.
	offset = (e == s) ? e + subject.CharBytes(e) : e;
	if (offset > subject.length) {
	    break;
	}
	if (CheckCanceled(interp, polls) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    // Without a match the list is empty, and that is still a normal result.
    if (doInline) {
	Qor_SetObjResult(interp, inlineList.get());
	return QOR_OK;
    }
    if (numMatches == 0) {
	/* Unmatched: the variables are set as for a non-participating group. */
	for (int k = 0; k < numVars; k++) {
	    if (SetVar(interp, vars[k], indices ? IndexPair(-1, -1) : Qor_NewObj())
		    != QOR_OK) {
		return QOR_ERROR;
	    }
	}
    }
    // The count with -all, otherwise 1 or 0.
    Qor_SetObjResult(interp, Qor_NewWideIntObj(all ? numMatches : (numMatches > 0)));
    return QOR_OK;
}

namespace {

/* Appends subSpec with & and \0-\9 replaced from the last match. */
void
AppendSubstitution(Qor_DString *dsPtr, const char *spec, int specLen,
	RegexpRec *recPtr, const char *bytes)
{
    for (int k = 0; k < specLen; k++) {
	char c = spec[k];
	int group = -1;
	if (c == '&') {
	    group = 0;
	} else if (c == '\\' && k + 1 < specLen) {
	    // Only one digit is read, so \12 means group 1 followed by the character 2.
	    char d = spec[k + 1];
	    if (d >= '0' && d <= '9') {
		group = d - '0';
		k++;
	    } else if (d == '&' || d == '\\') {
		// A backslash before & or another backslash makes that character literal. Before other
		// characters the backslash itself is kept.
		Qor_DStringAppend(dsPtr, &d, 1);
		k++;
		continue;
	    }
	}
	if (group < 0) {
	    Qor_DStringAppend(dsPtr, &c, 1);
	    continue;
	}
	std::size_t s = 0, e = 0;
	// A group that is unset or does not exist adds nothing. With match "ab" and group 1 "a", the
	// spec <\1&> gives <aab>.
	if (Group(recPtr, group, &s, &e)) {
	    Qor_DStringAppend(dsPtr, bytes + s, (int) (e - s));
	}
    }
}

}  // namespace

/*
 * regsub ?-option ...? exp string subSpec ?varName?
 */
int
Qor_RegsubObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"-all", "-command", "-expanded", "-line", "-linestop", "-lineanchor",
	"-nocase", "-start", "--", nullptr
    };
    enum { OPT_ALL, OPT_COMMAND, OPT_EXPANDED, OPT_LINE, OPT_LINESTOP,
	OPT_LINEANCHOR, OPT_NOCASE, OPT_START, OPT_LAST };
    bool all = false, command = false;
    int cflags = QOR_REG_ADVANCED;
    Qor_Obj *startPtr = nullptr;
    int i = 1;
    for (; i < objc; i++) {
	const char *word = Qor_GetString(objv[i]);
	if (word[0] != '-') {
	    break;
	}
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "switch", QOR_EXACT,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	switch (index) {
	case OPT_ALL: all = true; break;
	case OPT_COMMAND: command = true; break;
	case OPT_EXPANDED: cflags |= QOR_REG_EXPANDED; break;
	case OPT_LINE: cflags |= QOR_REG_NEWLINE; break;
	case OPT_LINESTOP: cflags |= QOR_REG_NLSTOP; break;
	case OPT_LINEANCHOR: cflags |= QOR_REG_NLANCH; break;
	case OPT_NOCASE: cflags |= QOR_REG_NOCASE; break;
	case OPT_START:
	    if (++i >= objc) {
		goto wrongArgs;
	    }
	    startPtr = objv[i];
	    break;
	case OPT_LAST:
	    i++;
	    goto endOfOptions;
	}
    }
  endOfOptions:
    if (objc - i < 3 || objc - i > 4) {
      wrongArgs:
	Qor_WrongNumArgs(interp, 1, objv, "?-option ...? exp string subSpec ?varName?");
	return QOR_ERROR;
    }
    ObjRef pattern(objv[i]);
    ObjRef text(objv[i + 1]);
    ObjRef spec(objv[i + 2]);
    int cmdLen = 0;
    Qor_Obj **cmdWords = nullptr;
    if (command) {
	// The prefix is checked before matching, so a malformed list is an error even if the pattern
	// would not match.
	if (Qor_ListObjGetElements(interp, spec.get(), &cmdLen, &cmdWords) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (cmdLen == 0) {
	    return QorErrorf(interp, "QOR OPERATION REGSUB CMDEMPTY",
		    "command prefix must be a list of at least one element");
	}
    }
    RegexpRec *recPtr = GetRegexp(interp, pattern.get(), cflags);
    if (recPtr == nullptr) {
	return QOR_ERROR;
    }
    Subject subject(text.get());
    long startChar = 0;
    if (startPtr != nullptr && ParseStart(interp, startPtr, text.get(), &startChar) != QOR_OK) {
	return QOR_ERROR;
    }
    int specLen;
    const char *specBytes = Qor_GetStringFromObj(spec.get(), &specLen);
    Qor_DString result;
    Qor_DStringInit(&result);
    // copied marks how much of the text is already in the result. It starts at 0 even with -start,
    // so the skipped part is kept unchanged.
    std::size_t offset = subject.ByteOffset(startChar), copied = 0;
    long numMatches = 0, polls = 0;
    int code = QOR_OK;
    for (;;) {
	int r = Exec(interp, recPtr, subject, offset, 0);
	if (r < 0) {
	    code = QOR_ERROR;
	    break;
	}
	if (r == 0) {
	    break;
	}
	numMatches++;
	std::size_t s = 0, e = 0;
	Group(recPtr, 0, &s, &e);
	// Adds the untouched text between the previous match and this one.
	Qor_DStringAppend(&result, subject.bytes + copied, (int) (s - copied));
	if (command) {
	    /* The prefix words, then the match and each subexpression. */
	    std::vector<Qor_Obj *> words(cmdWords, cmdWords + cmdLen);
	    std::vector<ObjRef> held;
	    for (int k = 0; k <= recPtr->nsubs; k++) {
		std::size_t gs, ge;
		Qor_Obj *w = Group(recPtr, k, &gs, &ge)
			? Qor_NewStringObj(subject.bytes + gs, (int) (ge - gs)) : Qor_NewObj();
		held.emplace_back(w);
		words.push_back(w);
	    }
	    // Each word gets its own reference for the length of the call, because the script may drop
	    // the ones that exist elsewhere.
	    for (Qor_Obj *w : words) {
		Qor_IncrRefCount(w);
	    }
	    code = Qor_EvalObjv(interp, (int) words.size(), words.data(), 0);
	    for (Qor_Obj *w : words) {
		Qor_DecrRefCount(w);
	    }
	    // Break, continue and return codes end the substitution as well and are passed on
	    // unchanged; only a real error gets the extra trace line.
	    if (code != QOR_OK) {
		if (code == QOR_ERROR) {
		    Qor_AddErrorInfo(interp, "\n    (regsub substitution)");
		}
		break;
	    }
	    int len;
	    const char *res = Qor_GetStringFromObj(Qor_GetObjResult(interp), &len);
	    Qor_DStringAppend(&result, res, len);
	    // The script's result has been copied by now and must not be left behind as the result of
	    // regsub.
	    Qor_ResetResult(interp);
	    /* The command may have changed the pattern's internal form. */
	    recPtr = GetRegexp(interp, pattern.get(), cflags);
	    if (recPtr == nullptr) {
		code = QOR_ERROR;
		break;
	    }
	} else {
	    AppendSubstitution(&result, specBytes, specLen, recPtr, subject.bytes);
	}
	// e was read before the command ran. The script may have used the same pattern, so the match
	// data can no longer be relied on for this.
	copied = e;
	if (!all) {
	    break;
	}
	// Replacing x* by - in "ab" with -all gives -a-b-: each empty match adds a dash and the
	// character after it is copied by hand.
	if (e == s) {
	    /* An empty match: copy one character and move past it. */
	    if (e >= subject.length) {
		// At the end there is no character left to copy, and searching again would give the same
		// empty match.
		break;
	    }
	    std::size_t n = subject.CharBytes(e);
	    Qor_DStringAppend(&result, subject.bytes + e, (int) n);
	    copied = e + n;
	    offset = e + n;
	} else {
	    offset = e;
	}
	if (offset > subject.length) {
	    break;
	}
	if (CheckCanceled(interp, polls) != QOR_OK) {
	    code = QOR_ERROR;
	    break;
	}
    }
    // Every failure inside the loop ends here, so the buffer is freed in one place and the
    // variable is not touched.
    if (code != QOR_OK) {
	Qor_DStringFree(&result);
	return code;
    }
    // Adds what follows the last match. If nothing matched, copied is still 0 and the whole text
    // is returned unchanged.
    if (copied < subject.length) {
	Qor_DStringAppend(&result, subject.bytes + copied, (int) (subject.length - copied));
    }
    Qor_Obj *resultPtr = Qor_NewStringObj(Qor_DStringValue(&result),
	    Qor_DStringLength(&result));
    Qor_DStringFree(&result);
    // With a variable name the text goes into the variable, even without a match, and the command
    // returns the number of replacements. Otherwise it returns the text.
    if (objc - i == 4) {
	if (SetVar(interp, objv[i + 3], resultPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, Qor_NewWideIntObj(numMatches));
    } else {
	Qor_SetObjResult(interp, resultPtr);
    }
    return QOR_OK;
}
