/*
 * qorCompCtl.cc --
 *
 *	Compile procedures of switch, try, throw, return, error, format,
 *	regexp, regsub and subst, and the errorInfo notes that their inline
 *	scripts owe (the invoked commands add them). Every irregular case
 *	declines, so the command reports its own error at run time.
 */

#include "qorCompCmds.h"
#include "qorControl.h"
#include "qorList.h"
#include "qorRegexp.h"
#include "qorResult.h"
#include "qorCompWords.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qor_compile_words;

// The text at s is not assumed to end in a null, so the lengths are compared first; memcmp then
// reads exactly len bytes and stays inside both texts.
inline bool
TextIs(const char *s, int len, const char *text)
{
    return (int) std::strlen(text) == len && std::memcmp(s, text, (size_t) len) == 0;
}

// Compiles one word so that its value ends up on top of the stack. It moves envPtr->line to the
// word's own line and leaves it there, which is why the command procedures below put cmdLine back
// before they return.
void
PushWord(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    envPtr->line = LineAt(parsePtr, cmdLine, tokenPtr->start);
    if (IsLiteral(tokenPtr)) {
	QorPushLiteral(envPtr, tokenPtr[1].start, tokenPtr[1].size);
    } else {
	QorCompileTokens(interp, tokenPtr + 1, tokenPtr->numComponents, envPtr);
    }
}

/* A script held as plain text in the source, compiled at its own line. */
void
CompileScriptText(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const char *start, int size, CompileEnv *envPtr)
{
    // The line is computed from the script's first byte, so commands inside a multi-line body get
    // their real source lines rather than the line of the enclosing command.
    envPtr->line = LineAt(parsePtr, cmdLine, start);
    QorCompileScript(interp, start, size, envPtr);
}

inline void
PushText(CompileEnv *envPtr, const std::string &s)
{
    QorPushLiteral(envPtr, s.data(), (int) s.size());
}

/* Pushes the options dictionary text and emits op with code and level. */
void
CompileReturnInternal(CompileEnv *envPtr, int op, int code, int level,
	const std::string &options)
{
    // The value to return must already be on the stack, because the options literal goes on top of
    // it and op takes both. Callers therefore push the result or message first.
    int index = QorRegisterLiteral(envPtr, options.data(), (int) options.size(), 0);
    QorEmitPush(index, envPtr);
    QorEmitInstInt4Int4(op, code, level, envPtr);
}

/* Whether a catch range is still open (its handler not placed yet). */
bool
InsideOpenCatch(CompileEnv *envPtr)
{
    // A range's catchOffset stays negative until QorExceptionRangeTarget places its handler, so a
    // CATCH_RANGE with a negative offset means the code now being emitted may lie within that
    // catch. QorCompileReturnCmd uses the answer to choose between leaving the unit directly and
    // raising a return code that the catch can see.
    for (int i = 0; i < envPtr->exceptArrayNext; i++) {
	const ExceptionRange *r = &envPtr->exceptArrayPtr[i];
	if (r->type == CATCH_RANGE && r->catchOffset < 0) {
	    return true;
	}
    }
    return false;
}

/*
 * Bodies compiled inline recurse on the native stack; past this depth the
 * commands are invoked, and their bodies compile on their own.
 */
constexpr int kMaxInlineNesting = 50;
// Counts the switch and try compilations active on this thread's native stack. It is per thread
// because each thread recurses on its own stack.
thread_local int inlineNesting = 0;

// Raises the count for one scope. The destructor lowers it on every way out, including the early
// QOR_ERROR returns, and the deleted copy operations keep each increment paired with one
// decrement.
struct NestingGuard {
    NestingGuard() { inlineNesting++; }
    ~NestingGuard() { inlineNesting--; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

// Tested by switch and try before they emit code. Reaching 50 on either measure, the native
// nesting or the exception depth recorded in the environment, makes them decline.
inline bool
TooDeep(const CompileEnv *envPtr)
{
    return inlineNesting >= kMaxInlineNesting
	    || envPtr->exceptDepth >= kMaxInlineNesting;
}

/* The list form of options: words joined as list elements. */
std::string
ListText(const std::vector<Qor_Obj *> &words)
{
    // Building a real list gives each word the quoting it needs: the words -errorcode and "A B"
    // become "-errorcode {A B}", which reads back as two elements. The text is copied into the
    // returned string before listPtr lets go of the list that holds it.
    ObjRef listPtr(Qor_NewListObj((int) words.size(), words.data()));
    int len;
    const char *s = Qor_GetStringFromObj(listPtr.get(), &len);
    return std::string(s, (size_t) len);
}

/*
 * An error that is certain at compile time raised when the code runs:
 * the message as the result, the error code in the options, and logged
 * like a failing command.
 */
void
EmitDeferredError(CompileEnv *envPtr, Qor_Obj *msgPtr, Qor_Obj *codePtr)
{
    // Used when a constant argument is already known to be bad. The compile procedure still
    // succeeds, so a script holding such a command in a branch that does not run is unaffected;
    // the error appears only when control gets here. The message goes on the stack first, then the
    // options with code error and level 0, so that it is raised at this very command.
    int len;
    const char *s = Qor_GetStringFromObj(msgPtr, &len);
    QorPushLiteral(envPtr, s, len);
    ObjRef key(Qor_NewStringObj("-errorcode", -1));
    CompileReturnInternal(envPtr, INST_RETURN_IMM, QOR_ERROR, 0,
	    ListText({key.get(), codePtr}));
}

/* Runs fn with the interpreter state saved; captures an error's message and code. */
template <typename Fn>
bool
CaptureError(Qor_Interp *interp, Fn fn, ObjRef *msgPtr, ObjRef *codePtr)
{
    // Trial evaluation at compile time must leave no trace in the interpreter, so the state is
    // saved here and restored whether fn succeeds or fails. On success the interpreter's result is
    // discarded too; an fn that produces something useful has to store it in a variable of its
    // caller.
    Qor_InterpState state = Qor_SaveInterpState(interp, QOR_OK);
    Interp *iPtr = AsInterp(interp);
    if (iPtr->errorCode != nullptr) {
	/* A failure that sets no code must not show the saved one. */
	Qor_DecrRefCount(iPtr->errorCode);
	// Cleared after its reference is dropped, so that a null pointer after fn means that no code
	// was set, and "NONE" is reported for it.
	iPtr->errorCode = nullptr;
    }
    bool ok = fn();
    if (!ok) {
	*msgPtr = ObjRef(Qor_GetObjResult(interp));
	*codePtr = ObjRef(iPtr->errorCode ? iPtr->errorCode
		: Qor_NewStringObj("NONE", -1));
    }
    // The message and code were taken into references of their own above, because restoring the
    // state replaces the interpreter's result and error code.
    Qor_RestoreInterpState(interp, state);
    return ok;
}

/* Whether a format asks for a field wide enough to cost real memory. */
bool
HasWideField(const char *fmt)
{
    // Looks for four digits in a row: "%999d" passes and "%1000d" does not. Digits in ordinary
    // text count as well, so "in 2024: %s" is reported as wide; that only costs the constant
    // folding in QorCompileFormatCmd, which then tries its other strategy.
    int run = 0;
    for (const char *p = fmt; *p != '\0'; p++) {
	run = (*p >= '0' && *p <= '9') ? run + 1 : 0;
	if (run > 3) {
	    return true;
	}
    }
    return false;
}


/* ---------------------------------------------------------------------
 * switch.
 */

enum SwitchMode { SWITCH_EXACT = 0, SWITCH_GLOB = 1, SWITCH_REGEXP = 2 };

/* One pattern/body pair as text in the source. */
struct Arm {
    // Held as a copy, since in the list form backslash sequences may have been replaced and the
    // value then differs from the source bytes.
    std::string pat;		/* the pattern's value */
    // Points into the command's source and is not owned, so an arm is usable only while that
    // source exists. Keeping the position lets the body be compiled at its own line and lets an
    // error offset be matched to its arm.
    const char *body;		/* the body's text in the source */
    int bodyLen;
};

// Only a body that is exactly one hyphen shares the next arm's body; "- " or "--" is an ordinary
// script.
inline bool
IsFallThrough(const Arm &a)
{
    return TextIs(a.body, a.bodyLen, "-");
}

/*
 * Where each pattern's copy of a body lies, relative to the command's code:
 * with fall-through bodies several patterns share one source text, and a
 * failing body's note names the pattern that matched.
 */
struct SwitchArmRange {
    // A half-open range: start is the first byte of the compiled copy, end the byte after it, and
    // arm the index of the pattern that leads there.
    int start, end, arm;
};
// Recorded only for a switch that has fall-through arms. Without them each body belongs to one
// pattern, and the source position alone identifies the arm.
struct SwitchArmInfo {
    // Tells apart several such switches in one unit; QorNoteInlineSwitch looks for the record
    // whose offset equals that of the failing command.
    int srcOffset;		/* of the switch command */
    std::vector<SwitchArmRange> ranges;
    std::vector<std::string> patterns;
};

ClientData
DupSwitchArmInfo(ClientData clientData)
{
    // A full copy, vectors included, so that the duplicate and the original can be freed
    // independently by FreeSwitchArmInfo.
    return new SwitchArmInfo(*static_cast<SwitchArmInfo *>(clientData));
}

void
FreeSwitchArmInfo(ClientData clientData)
{
    delete static_cast<SwitchArmInfo *>(clientData);
}

// The address of this object serves as the type's identity: QorNoteInlineSwitch casts an item's
// client data to SwitchArmInfo only after comparing its type pointer with this one.
const AuxDataType switchArmInfoType = {
    "SwitchArmInfo", DupSwitchArmInfo, FreeSwitchArmInfo, nullptr, nullptr
};

/* A prefix of at least two bytes of one of the words. */
bool
IsOptionPrefix(const char *s, int len, const char *word)
{
    // Two bytes, the hyphen and one letter, are enough because -exact, -glob, -regexp and -nocase
    // start with different letters. A lone "-" is too short and makes ParseSwitch decline.
    return len >= 2 && len <= (int) std::strlen(word)
	    && std::memcmp(s, word, (size_t) len) == 0;
}

/*
 * Reads the options and the arms of a switch as the compiler accepts them;
 * false when it declines. *stringIdx is the word index of the string.
 */
bool
ParseSwitch(const Qor_Parse *parsePtr, int *modePtr, bool *nocasePtr,
	int *stringIdx, std::vector<Arm> *armsPtr, bool *listFormPtr)
{
    // Both the compile procedure and QorNoteInlineSwitch call this, so a note is worked out from
    // the same arms that were compiled. Any change in what is accepted applies to both. After a
    // false return the arms vector may be partly filled and must not be used.
    int numWords = parsePtr->numWords;
    int mode = SWITCH_EXACT;
    bool haveMode = false, nocase = false, haveOptions = false, dashes = false;
    int w = 1;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    // The last two words are never read as options, since a string and at least one word of arms
    // must remain. In "switch -x {a b}" the limit is 1, the loop does not run, and -x is the
    // string to match.
    while (w < numWords - 2) {
	if (!IsLiteral(t)) {
	    // A word with substitutions can be the string only if no option came before it. After an
	    // option without "--", its run-time value might itself be an option, which cannot be
	    // settled here.
	    if (haveOptions) {
		return false;
	    }
	    break;
	}
	const char *s = t[1].start;
	int len = t[1].size;
	if (len == 0 || s[0] != '-') {
	    break;
	}
	haveOptions = true;
	if (TextIs(s, len, "--")) {
	    dashes = true;
	    w++;
	    t = NextWord(t);
	    break;
	}
	int newMode = -1;
	if (IsOptionPrefix(s, len, "-exact")) {
	    newMode = SWITCH_EXACT;
	} else if (IsOptionPrefix(s, len, "-glob")) {
	    newMode = SWITCH_GLOB;
	} else if (IsOptionPrefix(s, len, "-regexp")) {
	    newMode = SWITCH_REGEXP;
	} else if (IsOptionPrefix(s, len, "-nocase")) {
	    nocase = true;
	} else {
	    return false;
	}
	if (newMode >= 0) {
	    // Two matching modes in one command, even the same one twice, are left to the command.
	    if (haveMode) {
		return false;
	    }
	    haveMode = true;
	    mode = newMode;
	}
	w++;
	t = NextWord(t);
    }
    // Options are accepted only when "--" closes them: "switch -glob -- $x {...}" is compiled,
    // "switch -glob $x {...}" is not, and "switch $x {...}" needs no "--" because it has no
    // options.
    if (haveOptions && !dashes) {
	return false;
    }
    // Exact mode becomes a hash table lookup on the string's own characters, which cannot ignore
    // case.
    if (nocase && mode == SWITCH_EXACT) {
	return false;
    }
    // The words after the string. In "switch -- $x a b c d" there are 7 words and the string is
    // word 2, so 7 - 2 - 1 = 4 remain, giving two pattern/body pairs; a count of 1 means the list
    // form.
    int remaining = numWords - w - 1;
    if (remaining < 1) {
	return false;
    }
    *stringIdx = w;
    const Qor_Token *armTok = NextWord(t);
    std::vector<Arm> &arms = *armsPtr;
    if (remaining == 1) {
	if (!IsLiteral(armTok)) {
	    return false;
	}
	const char *p = armTok[1].start;
	const char *end = p + armTok[1].size;
	struct Elem {
	    const char *start;
	    int size;
	    std::string text;
	};
	// The list is split by hand rather than turned into a list value, because each body's position
	// in the source has to be kept for line numbers and notes.
	std::vector<Elem> elems;
	while (p < end) {
	    const char *elem, *next;
	    int size, literal;
	    if (QorFindElement(nullptr, p, (int) (end - p), &elem, &next, &size,
		    &literal) != QOR_OK) {
		return false;
	    }
	    // Trailing white space gives an empty element at the very end and finishes the loop. A
	    // written {} as the last element starts before its closing brace, so it still counts as an
	    // element.
	    if (elem >= end && size == 0) {
		break;
	    }
	    std::string text(elem, (size_t) size);
	    // The element contains backslash sequences, so its value is not its source text. An odd
	    // number of elements so far means that this one is a body.
	    if (!literal) {
		/* A pattern is only a value; a body must stay source text. */
		if ((elems.size() % 2) != 0) {
		    return false;
		}
		// The extra byte leaves room for the terminating null that follows the collapsed text.
		std::vector<char> buf((size_t) size + 1);
		int n = QorCopyAndCollapse(size, elem, buf.data());
		text.assign(buf.data(), (size_t) n);
	    }
	    elems.push_back({elem, size, std::move(text)});
	    p = next;
	}
	// An empty list or a pattern without a body is irregular, and the command reports it.
	if (elems.size() < 2 || (elems.size() % 2) != 0) {
	    return false;
	}
	for (size_t i = 0; i < elems.size(); i += 2) {
	    arms.push_back({elems[i].text, elems[i + 1].start, elems[i + 1].size});
	}
	*listFormPtr = true;
    } else {
	if ((remaining % 2) != 0) {
	    return false;
	}
	for (int i = 0; i < remaining; i += 2) {
	    const Qor_Token *bodyTok = NextWord(armTok);
	    // Pattern and body must both be plain text here; unlike in the list form, a word with
	    // backslash sequences makes the whole command decline.
	    if (!IsLiteral(armTok) || !IsLiteral(bodyTok)) {
		return false;
	    }
	    arms.push_back({std::string(armTok[1].start, (size_t) armTok[1].size),
		    bodyTok[1].start, bodyTok[1].size});
	    armTok = NextWord(bodyTok);
	}
	*listFormPtr = false;
    }
    // The vector has at least one arm by now, since both forms insisted on a non-empty, even
    // count. Refusing a final "-" also guarantees that every fall-through arm has a successor, on
    // which the bodyOf loop in QorCompileSwitchCmd relies.
    if (IsFallThrough(arms.back())) {
	return false;		/* the command's own error */
    }
    // Exact patterns become null-terminated hash keys, so a pattern with a null byte inside would
    // be entered as just its first part and match the wrong string.
    for (const Arm &a : arms) {
	if (mode == SWITCH_EXACT && a.pat.find('\0') != std::string::npos) {
	    return false;
	}
    }
    *modePtr = mode;
    *nocasePtr = nocase;
    return true;
}

/* A glob's exact text: its escapes removed. */
std::string
UnescapeGlob(const std::string &glob)
{
    // Drops each escaping backslash and keeps the character after it: the glob a\*b gives the text
    // a*b. A backslash at the very end has nothing to escape and is copied as it is.
    std::string out;
    for (size_t i = 0; i < glob.size(); i++) {
	if (glob[i] == '\\' && i + 1 < glob.size()) {
	    i++;
	}
	out += glob[i];
    }
    return out;
}

/* Whether the pattern ends in an unpaired backslash (a regexp error). */
bool
EndsInBackslash(const char *s, int len)
{
    // Counts the run of backslashes at the end. One is unpaired and gives true; two form an
    // escaped backslash and give false.
    int n = 0;
    while (n < len && s[len - 1 - n] == '\\') {
	n++;
    }
    return (n % 2) != 0;
}

/*
 * Pushes the test of a regexp pattern against the string below on the
 * stack, leaving a boolean over the string.
 */
void
EmitRegexpTest(CompileEnv *envPtr, const char *pat, int patLen, bool nocase)
{
    // An empty regular expression matches every string, so the answer is a constant and the string
    // underneath is left alone.
    if (patLen == 0) {
	QorPushLiteral(envPtr, "1", 1);
	return;
    }
    std::string glob;
    int exact = 0;
    // Cheaper tests are tried before the regexp engine. A pattern with an unpaired final backslash
    // skips them and goes to the regexp instruction, so that its error is raised when the code
    // runs. A failed conversion to a glob leads there too, without a message because the
    // interpreter argument is null.
    if (!EndsInBackslash(pat, patLen)
	    && QorReToGlob(nullptr, pat, patLen, &glob, &exact) == QOR_OK) {
	// Plain text can be compared for equality, but only when case matters. With nocase even an
	// exact pattern keeps its escaped glob form and uses the string match instruction, which has a
	// flag for ignoring case.
	if (exact && !nocase) {
	    PushText(envPtr, UnescapeGlob(glob));
	    // The pattern now covers the string, so index 1 copies the string up: [string pattern
	    // string]. The comparison consumes the top two and leaves [string boolean].
	    QorEmitInstInt4(INST_OVER, 1, envPtr);
	    QorEmitOpcode(INST_STREQ, envPtr);
	} else {
	    PushText(envPtr, glob);
	    QorEmitInstInt4(INST_OVER, 1, envPtr);
	    QorEmitInstInt1(INST_STRMATCH, nocase ? 1 : 0, envPtr);
	}
	return;
    }
    QorPushLiteral(envPtr, pat, patLen);
    QorEmitInstInt4(INST_OVER, 1, envPtr);
    QorEmitInstInt1(INST_REGEXP, QOR_REG_ADVANCED | (nocase ? QOR_REG_NOCASE : 0),
	    envPtr);
}

/* ---------------------------------------------------------------------
 * try.
 */

enum HandlerKind { H_ON = 1, H_TRAP = 2 };

// One "on" or "trap" clause. For trap the code is set to QOR_ERROR and pattern holds the leading
// error code elements to match; for on the pattern stays empty. Only the first numVars entries of
// slots are meaningful: the first receives the result, the second the options.
struct Handler {
    int kind;
    int code;
    std::vector<std::string> pattern;
    int slots[2];
    int numVars;
    const Qor_Token *script;	/* the script to run (after fall-through) */
};

/* 0 "finally", 1 "on", 2 "trap" (unique prefixes, as the command reads them); -1 else. */
int
HandlerKeyword(const char *s, int len)
{
    // The order of the names matters: the returned index doubles as a HandlerKind, with 1 for H_ON
    // and 2 for H_TRAP, and 0 is left for finally.
    static const char *const names[] = {"finally", "on", "trap"};
    // An exact name wins at once, while a prefix counts only if no other name shares it. These
    // three names begin with different letters, so "f", "o" and "tr" are all accepted; an empty
    // word gives -1.
    int found = -1;
    for (int i = 0; i < 3; i++) {
	if (len > 0 && len <= (int) std::strlen(names[i])
		&& std::memcmp(s, names[i], (size_t) len) == 0) {
	    if (TextIs(s, len, names[i])) {
		return i;
	    }
	    if (found >= 0) {
		return -1;
	    }
	    found = i;
	}
    }
    return found;
}

/* A word known at compile time, as a value. */
bool
KnownValue(const Qor_Token *tokenPtr, ObjRef *valuePtr)
{
    Qor_DString ds;
    Qor_DStringInit(&ds);
    bool known = QorWordKnownAtCompileTime(tokenPtr, &ds);
    // The output is written only when the word is known, so callers must check the return value
    // before using it.
    if (known) {
	*valuePtr = ObjRef(Qor_NewStringObj(Qor_DStringValue(&ds),
		Qor_DStringLength(&ds)));
    }
    Qor_DStringFree(&ds);
    return known;
}

/* The stores and stack moves shared by the outcome paths of try. */
struct TryEnv {
    CompileEnv *envPtr;
    // Local variable slots: resTmp and optTmp hold the result and options of the pending outcome
    // while its code stays on the stack, and newTmp is scratch space for AddDuring.
    int resTmp, optTmp, newTmp;

    // A store instruction leaves the value on the stack, so it is popped to make this a move from
    // the stack into the slot.
    void Store(int slot) {
	QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, slot, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
    }
    void Load(int slot) {
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4, slot, envPtr);
    }
    /* [value code opts] -> [code], the outcome kept in the temporaries. */
    void Keep() {
	// The options leave first, giving [value code]. Reversing two gives [code value], so the value
	// can be stored next and the code is left alone on the stack.
	Store(optTmp);
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	Store(resTmp);
    }
    /* [value code opts]: an error's options get "-during" the pending ones. */
    void AddDuring() {
	// Index 1 is the code beneath the options, and only an error, code 1, gets the extra entry.
	// This must run before Keep, because optTmp has to hold the earlier outcome's options while
	// they are being linked in.
	QorEmitInstInt4(INST_OVER, 1, envPtr);
	QorPushLiteral(envPtr, "1", 1);
	QorEmitOpcode(INST_EQ, envPtr);
	int notError = EmitJump4(envPtr, INST_JUMP_FALSE4);
	Store(newTmp);
	QorPushLiteral(envPtr, "-during", 7);
	Load(optTmp);
	QorEmitInstInt4Int4(INST_DICT_SET, 1, newTmp, envPtr);
	/* dictSet pops the value as well as the key. */
	QorAdjustStackDepth(envPtr, -1);
	PatchJump4ToHere(envPtr, notError);
    }
};

/* The catch around a script: [value code opts] after it whatever its code. */
void
EmitCaughtScript(Qor_Interp *interp, const Qor_Parse *parsePtr, int cmdLine,
	const Qor_Token *scriptTok, CompileEnv *envPtr, const TryEnv *te,
	const int *varSlots, int numVars)
{
    // Remembered because the success path and the failure path both start from this depth and both
    // end three values above it, so the code after the join need not know which one ran.
    int startDepth = envPtr->currStackDepth;
    int range = QorCreateExceptRange(CATCH_RANGE, envPtr);
    QorEmitInstInt4(INST_BEGIN_CATCH4, range, envPtr);
    QorExceptionRangeStarts(envPtr, range);
    // The handler's variables are filled inside the catch range, so an error while setting one is
    // treated as an outcome of the handler, just like an error in its script.
    for (int i = 0; i < numVars; i++) {
	QorEmitLocalOp(INST_LOAD_SCALAR1, INST_LOAD_SCALAR4,
		i == 0 ? te->resTmp : te->optTmp, envPtr);
	QorEmitLocalOp(INST_STORE_SCALAR1, INST_STORE_SCALAR4, varSlots[i],
		envPtr);
	QorEmitOpcode(INST_POP, envPtr);
    }
    CompileScriptText(interp, parsePtr, cmdLine, scriptTok[1].start,
	    scriptTok[1].size, envPtr);
    QorExceptionRangeEnds(envPtr, range);
    QorEmitOpcode(INST_END_CATCH, envPtr);
    // The script's value is already on the stack; a code of 0 and default options complete the
    // same triple that the failure path builds.
    QorPushLiteral(envPtr, "0", 1);
    QorPushLiteral(envPtr, "-code 0 -level 0", 16);
    int toJoin = EmitJump4(envPtr, INST_JUMP4);
    QorExceptionRangeTarget(envPtr, range, QOR_CATCH_TARGET);
    // Entry to the handler part comes from unwinding, not from the code above, so the compile-time
    // depth is set back to what it was when the catch began.
    envPtr->currStackDepth = startDepth;
    QorEmitOpcode(INST_PUSH_RESULT, envPtr);
    QorEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
    QorEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
    QorEmitOpcode(INST_END_CATCH, envPtr);
    PatchJump4ToHere(envPtr, toJoin);
}

/* ---------------------------------------------------------------------
 * Notes of inline scripts.
 */

/* The parsed command at outerOffset when its word is one of names. */
bool NameIs(const char *source, int outerOffset, int outerLength,
	const char *name);

bool
ParseNamed(const char *source, int outerOffset, int outerLength,
	const char *name, Qor_Parse *parsePtr)
{
    // The cheap name test comes first, so other commands are not parsed at all. After a true
    // result the caller has to release the parse with Qor_FreeParse.
    return NameIs(source, outerOffset, outerLength, name)
	    && Qor_ParseCommand(nullptr, source + outerOffset, outerLength, 0,
	    parsePtr) == QOR_OK;
}

/* Whether the command's first word is the name. */
bool
NameIs(const char *source, int outerOffset, int outerLength, const char *name)
{
    // The word is compared as written, without substitution or removal of quotes, so "::switch" or
    // a quoted name does not match. Leading blanks, newlines and semicolons are skipped.
    const char *p = source + outerOffset;
    const char *end = p + outerLength;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == ';')) {
	p++;
    }
    const char *nameEnd = p;
    while (nameEnd < end && *nameEnd != ' ' && *nameEnd != '\t'
	    && *nameEnd != '\n') {
	nameEnd++;
    }
    return TextIs(p, (int) (nameEnd - p), name);
}

/* A word of a parsed command: where its text lies, offsets from the command. */
struct WordSpan {
    // For a literal word after the first these describe the text inside its braces or quotes; for
    // the command word and for words with substitutions they cover the whole word.
    int off, len;
    bool literal;
};
struct Spans {
    std::string text;
    std::vector<WordSpan> words;
};

/*
 * The words of a command, parsed once: an error raised in a loop is caught
 * by the same command over and over. Keyed by the command's text.
 */
const Spans *
CachedSpans(const char *cmd, int length)
{
    // One entry per thread. The returned pointer stays good only until the next call on the same
    // thread, which may refill the entry.
    thread_local Spans cache;
    thread_local bool valid = false;
    // The text itself is compared, not its address, so the same command found at another place
    // still hits. That works because the spans are offsets from the command's start.
    if (valid && cache.text.size() == (size_t) length
	    && std::memcmp(cache.text.data(), cmd, (size_t) length) == 0) {
	return &cache;
    }
    // Marked invalid before refilling, so a parse failure cannot leave the old entry in use.
    valid = false;
    Qor_Parse parse;
    if (Qor_ParseCommand(nullptr, cmd, length, 0, &parse) != QOR_OK) {
	return nullptr;
    }
    cache.text.assign(cmd, (size_t) length);
    cache.words.clear();
    const Qor_Token *t = parse.tokenPtr;
    for (int w = 0; w < parse.numWords; w++, t = NextWord(t)) {
	if (w == 0) {
	    cache.words.push_back({(int) (t->start - cmd), t->size, IsLiteral(t)});
	} else if (IsLiteral(t)) {
	    cache.words.push_back({(int) (t[1].start - cmd), t[1].size, true});
	} else {
	    cache.words.push_back({(int) (t->start - cmd), t->size, false});
	}
    }
    Qor_FreeParse(&parse);
    valid = true;
    return &cache;
}

/* Line of inner within a word that starts at start. */
int
LineWithin(const char *start, const char *inner)
{
    int line = 1;
    for (const char *q = start; q < inner; q++) {
	line += (*q == '\n');
    }
    return line;
}

void
AppendNote(Qor_Interp *interp, const std::string &note)
{
    Qor_AddObjErrorInfo(interp, note.data(), (int) note.size());
}

}  // namespace

/* ---------------------------------------------------------------------
 * switch.
 */

int
QorCompileSwitchCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    // Exact mode becomes one hash lookup with a jump; glob and regexp become a chain of tests in
    // arm order. Either way just one body runs, and its value, or an empty string when nothing
    // matches, is the single value left on the stack.
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int mode, stringIdx;
    bool nocase, listForm;
    std::vector<Arm> arms;
    if (TooDeep(envPtr)
	    || !ParseSwitch(parsePtr, &mode, &nocase, &stringIdx, &arms, &listForm)) {
	return QOR_ERROR;
    }
    NestingGuard guard;
    int n = (int) arms.size();
    /* Per pattern, the body it runs: "-" falls through to the next. */
    std::vector<int> bodyOf((size_t) n);
    bool fallThrough = false;
    // Runs from the last arm to the first, so the next entry is final when it is copied. With
    // bodies "-", "-" and B, all three entries become 2.
    for (int k = n - 1; k >= 0; k--) {
	bool ft = IsFallThrough(arms[(size_t) k]);
	fallThrough |= ft;
	bodyOf[(size_t) k] = ft ? bodyOf[(size_t) k + 1] : k;
    }
    int cmdLine = envPtr->line;
    SwitchArmInfo *armInfo = nullptr;
    int cmdCode = 0;
    if (fallThrough) {
	// The switch must be the command most recently entered in the command map, as its code offset
	// is the base for the recorded ranges. If the source offsets disagree the procedure declines,
	// still before emitting anything.
	int idx = envPtr->numCommands - 1;
	int srcOffset = (int) (parsePtr->commandStart - envPtr->source);
	if (idx < 0 || envPtr->cmdMapPtr[idx].srcOffset != srcOffset) {
	    return QOR_ERROR;
	}
	cmdCode = envPtr->cmdMapPtr[idx].codeOffset;
	armInfo = new SwitchArmInfo;
	armInfo->srcOffset = srcOffset;
	for (const Arm &a : arms) {
	    armInfo->patterns.push_back(a.pat);
	}
	// Registered while its list of ranges is still empty; compileArm keeps using the pointer to
	// add one range for each body copy.
	QorCreateAuxData(armInfo, &switchArmInfoType, envPtr);
    }
    /* Each pattern gets its own copy of its body. */
    auto compileArm = [&](int k) {
	// The body comes from bodyOf, but the range is recorded under the pattern's own index k, which
	// is how copies of one shared body are told apart later.
	const Arm &b = arms[(size_t) bodyOf[(size_t) k]];
	int start = QorCurrentOffset(envPtr);
	CompileScriptText(interp, parsePtr, cmdLine, b.body, b.bodyLen, envPtr);
	if (armInfo != nullptr) {
	    armInfo->ranges.push_back({start - cmdCode,
		    QorCurrentOffset(envPtr) - cmdCode, k});
	}
    };
    PushWord(interp, parsePtr, cmdLine, WordAt(parsePtr, stringIdx), envPtr);
    std::vector<int> toEnd;
    if (mode == SWITCH_EXACT) {
	auto *infoPtr = static_cast<JumptableInfo *>(Qor_Alloc(sizeof(JumptableInfo)));
	Qor_InitHashTable(&infoPtr->hashTable, QOR_STRING_KEYS);
	int infoIndex = QorCreateAuxData(infoPtr, &qorJumptableInfoType, envPtr);
	// The table's jump distances are measured from the start of this instruction.
	int tableAt = QorCurrentOffset(envPtr);
	QorEmitInstInt4(INST_JUMP_TABLE, infoIndex, envPtr);
	// Placed directly after the table instruction, so a string without an entry falls into this
	// jump. It is patched to the default body or to the code that pushes an empty result.
	int noMatch = EmitJump4(envPtr, INST_JUMP4);
	int depth = envPtr->currStackDepth;
	bool haveDefault = false;
	for (int k = 0; k < n; k++) {
	    const Arm &a = arms[(size_t) k];
	    // "default" is special only as the last pattern; anywhere else it is an ordinary string.
	    // It gets no table entry, and the no-match jump is aimed at its body instead.
	    if (k == n - 1 && a.pat == "default") {
		PatchJump4ToHere(envPtr, noMatch);
		haveDefault = true;
	    } else {
		int isNew;
		Qor_HashEntry *hPtr = Qor_CreateHashEntry(&infoPtr->hashTable,
			a.pat.c_str(), &isNew);
		// A repeated pattern could not be reached, so its body is skipped as well and no code is
		// spent on it.
		if (!isNew) {
		    continue;	/* the first occurrence wins */
		}
		Qor_SetHashValue(hPtr, reinterpret_cast<void *>(
			(intptr_t) (QorCurrentOffset(envPtr) - tableAt)));
	    }
	    // Each arm is entered by a jump from the table, not from the previous arm, so the depth
	    // left by the previous body's value must be undone.
	    envPtr->currStackDepth = depth;
	    compileArm(k);
	    // Only a final default body can run off the end, since nothing follows it. Without a
	    // default, the last arm must jump over the code for no match.
	    if (k < n - 1 || !haveDefault) {
		toEnd.push_back(EmitJump4(envPtr, INST_JUMP4));
	    }
	}
	if (!haveDefault) {
	    PatchJump4ToHere(envPtr, noMatch);
	    envPtr->currStackDepth = depth;
	    PushEmpty(envPtr);
	}
    } else {
	int depth = envPtr->currStackDepth;	/* with the string */
	bool haveDefault = false;
	for (int k = 0; k < n; k++) {
	    const Arm &a = arms[(size_t) k];
	    // Each test starts with the string still on the stack, whatever the preceding arm's body
	    // did to the recorded depth.
	    envPtr->currStackDepth = depth;
	    int next = -1;
	    if (k == n - 1 && a.pat == "default") {
		haveDefault = true;
	    } else {
		if (mode == SWITCH_GLOB) {
		    PushText(envPtr, a.pat);
		    QorEmitInstInt4(INST_OVER, 1, envPtr);
		    QorEmitInstInt1(INST_STRMATCH, nocase ? 1 : 0, envPtr);
		} else if (mode == SWITCH_REGEXP) {
		    EmitRegexpTest(envPtr, a.pat.data(), (int) a.pat.size(), nocase);
		} else {
		    Qor_Panic("unknown switch mode: %d", mode);
		}
		next = EmitJump4(envPtr, INST_JUMP_FALSE4);
	    }
	    // On a match the string is no longer needed and is dropped before the body, leaving the
	    // body's value in its place. On a mismatch the jump skips this, so the next test still
	    // finds the string.
	    QorEmitOpcode(INST_POP, envPtr);
	    compileArm(k);
	    if (next >= 0) {
		toEnd.push_back(EmitJump4(envPtr, INST_JUMP4));
		PatchJump4ToHere(envPtr, next);
	    }
	}
	// The last failed test arrives here with the string on the stack; it is replaced by the empty
	// result.
	if (!haveDefault) {
	    envPtr->currStackDepth = depth;
	    QorEmitOpcode(INST_POP, envPtr);
	    PushEmpty(envPtr);
	}
    }
    for (int at : toEnd) {
	PatchJump4ToHere(envPtr, at);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * try.
 */

int
QorCompileTryCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    // Compiles the body, the handlers and the finally script as separately caught scripts. Between
    // them the pending outcome is held as its code on the stack and its result and options in two
    // temporaries; at the end it either becomes the value or is raised again.
    if (numWords < 2 || TooDeep(envPtr)) {
	return QOR_ERROR;
    }
    NestingGuard guard;
    const Qor_Token *bodyTok = WordAt(parsePtr, 1);
    if (!IsLiteral(bodyTok) || !LiteralIs(parsePtr->tokenPtr, "try")) {
	/* The notes name the command word: only the plain name is known. */
	return QOR_ERROR;
    }
    std::vector<Handler> handlers;
    std::vector<int> keywords;		/* per handler, its own keyword */
    std::vector<const Qor_Token *> scripts;
    const Qor_Token *finallyTok = nullptr;
    const Qor_Token *t = NextWord(bodyTok);
    // The header has no step because clauses differ in size: a handler takes four words, and
    // finally takes two and ends the loop.
    for (int w = 2; w < numWords;) {
	if (!IsLiteral(t)) {
	    return QOR_ERROR;
	}
	int kw = HandlerKeyword(t[1].start, t[1].size);
	if (kw < 0) {
	    return QOR_ERROR;
	}
	if (kw == 0) {
	    // finally is accepted only as the last clause, with its script as the last word.
	    if (w != numWords - 2 || !IsLiteral(NextWord(t))) {
		return QOR_ERROR;
	    }
	    finallyTok = NextWord(t);
	    break;
	}
	// Keyword, code, variables and script take words w to w + 3, so the last of them must exist.
	// In "try b on ok {} s" there are 6 words and w is 2, so the script is word 5.
	if (w + 3 >= numWords) {
	    return QOR_ERROR;
	}
	const Qor_Token *codeTok = NextWord(t);
	const Qor_Token *varsTok = NextWord(codeTok);
	const Qor_Token *scriptTok = NextWord(varsTok);
	Handler h{};
	h.kind = kw;
	ObjRef codeObj, varsObj;
	// Code and variable list are only values and need to be known. The script has to be plain
	// source text, because it is compiled in place with its own line numbers.
	if (!KnownValue(codeTok, &codeObj) || !KnownValue(varsTok, &varsObj)
		|| !IsLiteral(scriptTok)) {
	    return QOR_ERROR;
	}
	if (kw == H_ON) {
	    if (QorGetCompletionCodeFromObj(nullptr, codeObj.get(), &h.code) != QOR_OK) {
		return QOR_ERROR;
	    }
	} else {
	    h.code = QOR_ERROR;
	    int pc;
	    Qor_Obj **pv;
	    if (Qor_ListObjGetElements(nullptr, codeObj.get(), &pc, &pv) != QOR_OK) {
		return QOR_ERROR;
	    }
	    for (int i = 0; i < pc; i++) {
		// The string is built up to the first null byte. Comparing it with the object's real
		// length detects an element with an embedded null, and such a pattern is left to the
		// command.
		h.pattern.emplace_back(Qor_GetString(pv[i]));
		int len;
		Qor_GetStringFromObj(pv[i], &len);
		if ((size_t) len != h.pattern.back().size()) {
		    return QOR_ERROR;
		}
	    }
	}
	int vc;
	Qor_Obj **vv;
	// A handler can name at most two variables, for the result and the options.
	if (Qor_ListObjGetElements(nullptr, varsObj.get(), &vc, &vv) != QOR_OK
		|| vc > 2) {
	    return QOR_ERROR;
	}
	for (int i = 0; i < vc; i++) {
	    int len;
	    const char *name = Qor_GetStringFromObj(vv[i], &len);
	    // Array elements, qualified names and the like are refused, because EmitCaughtScript
	    // stores straight into numbered local slots.
	    if (len == 0 || !QorIsLocalScalar(name, len)) {
		return QOR_ERROR;
	    }
	    h.slots[i] = QorFindCompiledLocal(name, len, 1, envPtr);
	    if (h.slots[i] < 0) {
		return QOR_ERROR;
	    }
	}
	h.numVars = vc;
	handlers.push_back(std::move(h));
	keywords.push_back(kw);
	scripts.push_back(scriptTok);
	t = NextWord(scriptTok);
	w += 4;
    }
    /* Fall-through: a "-" script runs the next real one. */
    for (size_t i = handlers.size(); i-- > 0;) {
	if (LiteralIs(scripts[i], "-")) {
	    if (i + 1 == handlers.size() || keywords[i] != keywords[i + 1]) {
		/* The last one is the command's error; a mixed note is not ours. */
		return QOR_ERROR;
	    }
	    handlers[i].script = handlers[i + 1].script;
	} else {
	    handlers[i].script = scripts[i];
	}
    }

    int cmdLine = envPtr->line;
    // Without handlers or finally nothing has to be held between scripts, so the temporaries are
    // not needed and a failure is raised again directly.
    if (handlers.empty() && finallyTok == nullptr) {
	/* Body only: errors still pass through the catch for their note. */
	int startDepth = envPtr->currStackDepth;
	int range = QorCreateExceptRange(CATCH_RANGE, envPtr);
	QorEmitInstInt4(INST_BEGIN_CATCH4, range, envPtr);
	QorExceptionRangeStarts(envPtr, range);
	CompileScriptText(interp, parsePtr, cmdLine, bodyTok[1].start,
		bodyTok[1].size, envPtr);
	QorExceptionRangeEnds(envPtr, range);
	QorEmitOpcode(INST_END_CATCH, envPtr);
	int toEnd = EmitJump4(envPtr, INST_JUMP4);
	QorExceptionRangeTarget(envPtr, range, QOR_CATCH_TARGET);
	envPtr->currStackDepth = startDepth;
	// The options go first here, unlike in EmitCaughtScript, because QorEmitRaiseOutcome expects
	// [opts value code].
	QorEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
	QorEmitOpcode(INST_PUSH_RESULT, envPtr);
	QorEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
	QorEmitOpcode(INST_END_CATCH, envPtr);
	QorEmitRaiseOutcome(envPtr);
	PatchJump4ToHere(envPtr, toEnd);
	envPtr->line = cmdLine;
	return QOR_OK;
    }

    // Three unnamed local slots. If one cannot be had the command is invoked instead, and no
    // instructions have been emitted up to this point.
    TryEnv te{envPtr, -1, -1, -1};
    te.resTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    te.optTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    te.newTmp = QorFindCompiledLocal(nullptr, 0, 1, envPtr);
    if (te.resTmp < 0 || te.optTmp < 0 || te.newTmp < 0) {
	return QOR_ERROR;
    }
    int depth = envPtr->currStackDepth;

    /* The body: [value code opts], kept; [code]. */
    EmitCaughtScript(interp, parsePtr, cmdLine, bodyTok, envPtr, &te, nullptr, 0);
    te.Keep();

    /* The first handler for the code (and error code prefix) runs. */
    std::vector<int> toFinally;
    std::vector<int> toHandled;
    for (const Handler &h : handlers) {
	std::vector<int> next;
	// The test works on a copy, so the code itself is still there for the next handler and for the
	// finally part.
	QorEmitOpcode(INST_DUP, envPtr);
	PushText(envPtr, std::to_string(h.code));
	QorEmitOpcode(INST_EQ, envPtr);
	next.push_back(EmitJump4(envPtr, INST_JUMP_FALSE4));
	int np = (int) h.pattern.size();
	// "trap {}" has no elements to compare and so accepts every error, exactly like "on error".
	if (np > 0) {
	    te.Load(te.optTmp);
	    QorPushLiteral(envPtr, "-errorcode", 10);
	    QorEmitInstInt4(INST_DICT_GET, 2, envPtr);
	    // An error code shorter than the pattern cannot match. For "trap {POSIX ENOENT}" the code
	    // "POSIX" has length 1 and fails here, while "POSIX ENOENT {no such file}" has length 3
	    // and goes on to have elements 0 and 1 compared.
	    QorEmitOpcode(INST_DUP, envPtr);
	    QorEmitOpcode(INST_LIST_LENGTH, envPtr);
	    PushText(envPtr, std::to_string(np));
	    QorEmitOpcode(INST_GE, envPtr);
	    int shortCode = EmitJump4(envPtr, INST_JUMP_FALSE4);
	    std::vector<int> mismatch;
	    for (int k = 0; k < np; k++) {
		QorEmitOpcode(INST_DUP, envPtr);
		QorEmitInstInt4(INST_LIST_INDEX_IMM, k, envPtr);
		PushText(envPtr, h.pattern[(size_t) k]);
		QorEmitOpcode(INST_STREQ, envPtr);
		mismatch.push_back(EmitJump4(envPtr, INST_JUMP_FALSE4));
	    }
	    QorEmitOpcode(INST_POP, envPtr);
	    int matched = EmitJump4(envPtr, INST_JUMP4);
	    // Both kinds of failure arrive with the error code on top of the completion code, so they
	    // share the pop and the jump to the next handler.
	    PatchJump4ToHere(envPtr, shortCode);
	    for (int at : mismatch) {
		PatchJump4ToHere(envPtr, at);
	    }
	    QorEmitOpcode(INST_POP, envPtr);	/* the error code */
	    next.push_back(EmitJump4(envPtr, INST_JUMP4));
	    PatchJump4ToHere(envPtr, matched);
	    // The emitted order ends in the mismatch path, so the depth is set again for the matching
	    // path, where only the completion code remains.
	    envPtr->currStackDepth = depth + 1;
	}
	QorEmitOpcode(INST_POP, envPtr);	/* the code */
	EmitCaughtScript(interp, parsePtr, cmdLine, h.script, envPtr, &te,
		h.slots, h.numVars);
	toHandled.push_back(EmitJump4(envPtr, INST_JUMP4));
	for (int at : next) {
	    PatchJump4ToHere(envPtr, at);
	}
	// The next handler is reached from a failed test with only the code on the stack, not with the
	// three values of the handler just emitted.
	envPtr->currStackDepth = depth + 1;
    }
    // Taken when no handler accepted the outcome; it jumps over the code that would replace that
    // outcome with a handler's.
    toFinally.push_back(EmitJump4(envPtr, INST_JUMP4));

    /* A handler's outcome replaces the body's: [value code opts]. */
    if (!handlers.empty()) {
	for (int at : toHandled) {
	    PatchJump4ToHere(envPtr, at);
	}
	envPtr->currStackDepth = depth + 3;
	// If the handler itself failed, its options record the body's, which are still in optTmp. Keep
	// then makes the handler's outcome the pending one.
	te.AddDuring();
	te.Keep();
    }
    for (int at : toFinally) {
	PatchJump4ToHere(envPtr, at);
    }
    envPtr->currStackDepth = depth + 1;		/* [code] */

    if (finallyTok != nullptr) {
	EmitCaughtScript(interp, parsePtr, cmdLine, finallyTok, envPtr, &te,
		nullptr, 0);
	/* [code value code2 opts2]: ok keeps the pending outcome. */
	QorEmitInstInt4(INST_OVER, 1, envPtr);
	QorPushLiteral(envPtr, "0", 1);
	QorEmitOpcode(INST_EQ, envPtr);
	int failed = EmitJump4(envPtr, INST_JUMP_FALSE4);
	// The finally script succeeded, so its value, code and options are all dropped and only the
	// pending code remains.
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	int toRestore = EmitJump4(envPtr, INST_JUMP4);
	PatchJump4ToHere(envPtr, failed);
	envPtr->currStackDepth = depth + 4;
	te.AddDuring();
	te.Keep();				/* [code code2] */
	// The failure of the finally script takes over: [code code2] is reversed to [code2 code] and
	// the old code popped, so both paths meet with one code on the stack.
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	PatchJump4ToHere(envPtr, toRestore);
	envPtr->currStackDepth = depth + 1;
    }

    /* Restore the outcome: ok gives the value, the rest is raised. */
    QorEmitOpcode(INST_DUP, envPtr);
    QorPushLiteral(envPtr, "0", 1);
    QorEmitOpcode(INST_EQ, envPtr);
    int notOk = EmitJump4(envPtr, INST_JUMP_FALSE4);
    QorEmitOpcode(INST_POP, envPtr);
    te.Load(te.resTmp);
    int toEnd = EmitJump4(envPtr, INST_JUMP4);
    PatchJump4ToHere(envPtr, notOk);
    envPtr->currStackDepth = depth + 1;
    te.Load(te.optTmp);
    // The order is built in steps: [code opts] is reversed to [opts code], the result is loaded to
    // give [opts code value], and a second reversal gives the order QorEmitRaiseOutcome needs.
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    te.Load(te.resTmp);
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);	/* [opts value code] */
    QorEmitRaiseOutcome(envPtr);
    PatchJump4ToHere(envPtr, toEnd);
    envPtr->currStackDepth = depth + 1;
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * throw, error, return.
 */

int
QorCompileThrowCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords != 3) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *typeTok = WordAt(parsePtr, 1);
    const Qor_Token *msgTok = NextWord(typeTok);
    ObjRef typeObj;
    // A constant type is checked now instead of on each run. When it is not a list, CaptureError
    // delivers the list parser's own message and code.
    if (KnownValue(typeTok, &typeObj)) {
	ObjRef msg, code;
	int length = 0;
	bool isList = CaptureError(interp, [&] {
	    return Qor_ListObjLength(interp, typeObj.get(), &length) == QOR_OK;
	}, &msg, &code);
	// The message is compiled before the type's error is considered, so its substitutions and
	// their side effects still take place; the value is then popped if the type is bad.
	PushWord(interp, parsePtr, cmdLine, msgTok, envPtr);
	if (!isList || length == 0) {
	    QorEmitOpcode(INST_POP, envPtr);
	    if (isList) {
		msg = ObjRef(Qor_NewStringObj("type must be non-empty list", -1));
		code = ObjRef(Qor_NewStringObj("QOR OPERATION THROW BADEXCEPTION", -1));
	    }
	    EmitDeferredError(envPtr, msg.get(), code.get());
	} else {
	    ObjRef key(Qor_NewStringObj("-errorcode", -1));
	    CompileReturnInternal(envPtr, INST_RETURN_IMM, QOR_ERROR, 0,
		    ListText({key.get(), typeObj.get()}));
	}
	envPtr->line = cmdLine;
	return QOR_OK;
    }
    /* The type is checked when it is known, after both words. */
    int depth = envPtr->currStackDepth;
    PushWord(interp, parsePtr, cmdLine, typeTok, envPtr);
    PushWord(interp, parsePtr, cmdLine, msgTok, envPtr);
    // Copies the type from below the message. Taking its list length also makes a malformed list
    // fail here, at run time.
    QorEmitInstInt4(INST_OVER, 1, envPtr);
    QorEmitOpcode(INST_LIST_LENGTH, envPtr);
    int nonEmpty = EmitJump4(envPtr, INST_JUMP_TRUE4);
    {
	ObjRef msg(Qor_NewStringObj("type must be non-empty list", -1));
	ObjRef code(Qor_NewStringObj("QOR OPERATION THROW BADEXCEPTION", -1));
	EmitDeferredError(envPtr, msg.get(), code.get());
    }
    PatchJump4ToHere(envPtr, nonEmpty);
    // The error path above does not continue, so the depth is set back to the two words that the
    // jump arrives with.
    envPtr->currStackDepth = depth + 2;
    for (const char *w : {"-code", "error", "-level", "0", "-errorcode"}) {
	QorPushLiteral(envPtr, w, (int) std::strlen(w));
    }
    // Five words now lie above the message, so the type is at index 6. The list of six gives [type
    // msg opts], and reversing two puts the options under the message, as the return instruction
    // expects.
    QorEmitInstInt4(INST_OVER, 6, envPtr);
    QorEmitInstInt4(INST_LIST, 6, envPtr);
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    QorEmitOpcode(INST_RETURN_STK, envPtr);
    /* It always raises; the type below is dropped by the unwinding. */
    envPtr->currStackDepth = depth + 1;
    envPtr->line = cmdLine;
    return QOR_OK;
}

// With one argument the options are constant and one immediate return is enough. With an info or
// code argument the options are built as a list on the stack when the code runs.
int
QorCompileErrorCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 2 || numWords > 4) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *msgTok = WordAt(parsePtr, 1);
    if (numWords == 2) {
	/* The merged options of "-code error -level 0": none left. */
	PushWord(interp, parsePtr, cmdLine, msgTok, envPtr);
	CompileReturnInternal(envPtr, INST_RETURN_IMM, QOR_ERROR, 0, "");
	envPtr->line = cmdLine;
	return QOR_OK;
    } else {
	/* The words are substituted in order: the message first. */
	PushWord(interp, parsePtr, cmdLine, msgTok, envPtr);
	for (const char *w : {"-code", "error", "-level", "0", "-errorinfo"}) {
	    QorPushLiteral(envPtr, w, (int) std::strlen(w));
	}
	const Qor_Token *infoTok = NextWord(msgTok);
	PushWord(interp, parsePtr, cmdLine, infoTok, envPtr);
	// The number of list elements: three option pairs make 6, and the error code adds a fourth
	// pair. The message lies below them and is not part of the list.
	int count = 6;
	if (numWords == 4) {
	    QorPushLiteral(envPtr, "-errorcode", 10);
	    PushWord(interp, parsePtr, cmdLine, NextWord(infoTok), envPtr);
	    count = 8;
	}
	QorEmitInstInt4(INST_LIST, count, envPtr);
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    }
    QorEmitOpcode(INST_RETURN_STK, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Chooses among three forms: a plain return that ends the procedure, options merged at compile
// time, and options merged when the code runs.
int
QorCompileReturnCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    // Options come in pairs after the command word, so an even word count means a value is
    // present: "return x" has 2 words and no options, "return -code error" has 3 and no value,
    // "return -code error x" has 4 and both.
    bool hasValue = (numWords % 2) == 0;
    int numOpts = numWords - 1 - (hasValue ? 1 : 0);
    int cmdLine = envPtr->line;
    const Qor_Token *valueTok = hasValue ? WordAt(parsePtr, numWords - 1) : nullptr;

    if (numOpts == 0) {
	if (hasValue) {
	    PushWord(interp, parsePtr, cmdLine, valueTok, envPtr);
	} else {
	    PushEmpty(envPtr);
	}
	// Leaving the unit directly is right only in a procedure body and outside any open catch;
	// within a catch, the return must appear as an outcome that the catch can intercept.
	if (envPtr->procPtr != nullptr && !InsideOpenCatch(envPtr)) {
	    QorEmitOpcode(INST_DONE, envPtr);
	    /* done leaves the unit; the command still counts as one value. */
	    QorAdjustStackDepth(envPtr, 1);
	} else {
	    CompileReturnInternal(envPtr, INST_RETURN_IMM, QOR_OK, 1, "");
	}
	envPtr->line = cmdLine;
	return QOR_OK;
    }

    /* Options known now are merged now, as the command merges them. */
    std::vector<ObjRef> optObjs;
    bool known = true;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    for (int i = 0; i < numOpts; i++, t = NextWord(t)) {
	ObjRef v;
	// One unknown option moves the whole merge to run time. The values gathered so far are then
	// ignored, and all option words are pushed afresh below.
	if (!KnownValue(t, &v)) {
	    known = false;
	    break;
	}
	optObjs.push_back(std::move(v));
    }
    if (known) {
	std::vector<Qor_Obj *> objv;
	for (const ObjRef &o : optObjs) {
	    objv.push_back(o.get());
	}
	Qor_Obj *optionsPtr = nullptr;
	int code = QOR_OK, level = 1;
	ObjRef msg, ecode;
	// If the merge fails, the captured message is not used; control goes on to the run-time form,
	// where the same merge fails when the command is reached.
	bool merged = CaptureError(interp, [&] {
	    return QorMergeReturnOptions(interp, numOpts, objv.data(), &optionsPtr,
		    &code, &level) == QOR_OK;
	}, &msg, &ecode);
	if (merged) {
	    // Adopt takes over the reference that the merge handed out instead of adding another one.
	    ObjRef options(ObjRef::Adopt(optionsPtr));
	    int size = 0;
	    Qor_DictObjSize(nullptr, options.get(), &size);
	    if (hasValue) {
		PushWord(interp, parsePtr, cmdLine, valueTok, envPtr);
	    } else {
		PushEmpty(envPtr);
	    }
	    // "return -level 0 x" merges to code ok, level 0 and no other options, which is simply the
	    // value x, so no return instruction is emitted.
	    if (level != 0 || code != QOR_OK || size != 0) {
		int len;
		const char *s = Qor_GetStringFromObj(options.get(), &len);
		CompileReturnInternal(envPtr, INST_RETURN_IMM, code, level,
			std::string(s, (size_t) len));
	    }
	    envPtr->line = cmdLine;
	    return QOR_OK;
	}
    }
    /* Merged when the code runs (and failing there, as the command does). */
    t = NextWord(parsePtr->tokenPtr);
    // Options first, then the value: this keeps the order in which the words are substituted and
    // leaves the options list under the value.
    for (int i = 0; i < numOpts; i++, t = NextWord(t)) {
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
    }
    QorEmitInstInt4(INST_LIST, numOpts, envPtr);
    if (hasValue) {
	PushWord(interp, parsePtr, cmdLine, valueTok, envPtr);
    } else {
	PushEmpty(envPtr);
    }
    QorEmitOpcode(INST_RETURN_STK, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * format, regexp, regsub, subst.
 */

int
QorCompileFormatCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    // With all arguments constant, the result is computed now and pushed as a literal. Otherwise a
    // format made only of text, %s and %% becomes a concatenation, and other formats are left to
    // the command.
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 2) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    const Qor_Token *fmtTok = WordAt(parsePtr, 1);
    ObjRef fmtObj;
    if (!KnownValue(fmtTok, &fmtObj)) {
	return QOR_ERROR;
    }
    std::vector<ObjRef> values;
    bool allKnown = true;
    for (const Qor_Token *t = NextWord(fmtTok); t < parsePtr->tokenPtr
	    + parsePtr->numTokens; t = NextWord(t)) {
	ObjRef v;
	if (!KnownValue(t, &v)) {
	    allKnown = false;
	    break;
	}
	values.push_back(std::move(v));
    }
    if (allKnown && !HasWideField(Qor_GetString(fmtObj.get()))) {
	std::vector<Qor_Obj *> objv;
	for (const ObjRef &o : values) {
	    objv.push_back(o.get());
	}
	ObjRef result, msg, code;
	bool ok = CaptureError(interp, [&] {
	    Qor_Obj *r = Qor_Format(interp, Qor_GetString(fmtObj.get()),
		    (int) objv.size(), objv.data());
	    if (r != nullptr) {
		// The reference is taken inside the trial call, because CaptureError restores the
		// interpreter state before the result is used.
		result = ObjRef(r);
	    }
	    return r != nullptr;
	}, &msg, &code);
	if (ok) {
	    int len;
	    const char *s = Qor_GetStringFromObj(result.get(), &len);
	    QorPushLiteral(envPtr, s, len);
	} else {
	    // A format that fails with constant arguments does not stop the compilation; the error is
	    // raised each time the command would have run.
	    EmitDeferredError(envPtr, msg.get(), code.get());
	}
	return QOR_OK;
    }

    /* Only "%s" and "%%": the pieces joined. */
    int len;
    const char *fmt = Qor_GetStringFromObj(fmtObj.get(), &len);
    std::vector<std::string> texts;		/* text before each %s, and the tail */
    std::string piece;
    // Splits the format at each %s: "a%%b%s!" gives the one text "a%b" and leaves "!" in piece as
    // the tail.
    for (int i = 0; i < len; i++) {
	if (fmt[i] != '%') {
	    piece += fmt[i];
	    continue;
	}
	if (i + 1 >= len) {
	    return QOR_ERROR;
	}
	if (fmt[i + 1] == '%') {
	    piece += '%';
	} else if (fmt[i + 1] == 's') {
	    texts.push_back(piece);
	    piece.clear();
	} else {
	    return QOR_ERROR;
	}
	// Steps over the second character of the pair, in addition to the loop's own step.
	i++;
    }
    int numValues = numWords - 2;
    // Too few or too many values are the command's business. The limit keeps the piece count
    // within a one-byte operand: 125 values with a text before each and a tail make at most 251.
    if ((int) texts.size() != numValues || numValues > 125) {
	return QOR_ERROR;
    }
    int pieces = 0;
    const Qor_Token *t = NextWord(fmtTok);
    for (int k = 0; k < numValues; k++, t = NextWord(t)) {
	// Empty texts are not pushed: "%s:%s" gives three pieces, the first value, ":" and the second
	// value.
	if (!texts[(size_t) k].empty()) {
	    PushText(envPtr, texts[(size_t) k]);
	    pieces++;
	}
	PushWord(interp, parsePtr, cmdLine, t, envPtr);
	pieces++;
    }
    // The second condition makes sure that at least one value is left on the stack even if nothing
    // has been pushed yet.
    if (!piece.empty() || pieces == 0) {
	PushText(envPtr, piece);
	pieces++;
    }
    if (pieces > 1) {
	QorEmitInstInt1(INST_CONCAT1, pieces, envPtr);
    } else if (numValues == 1) {
	/* A new value with the string, as the command makes. */
	PushEmpty(envPtr);
	QorEmitInstInt1(INST_CONCAT1, 2, envPtr);
    }
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Handles only the plain yes-or-no test: -nocase and "--" as options, a literal pattern and a
// string. Match variables and other options are left to the command.
int
QorCompileRegexpCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    bool nocase = false;
    int w = 1;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    while (w < numWords && IsLiteral(t) && t[1].size > 0 && t[1].start[0] == '-') {
	if (LiteralIs(t, "-nocase")) {
	    nocase = true;
	} else if (LiteralIs(t, "--")) {
	    w++;
	    t = NextWord(t);
	    break;
	} else {
	    return QOR_ERROR;
	}
	w++;
	t = NextWord(t);
    }
    // Exactly two words must be left, the pattern and the string; t now stands at the pattern.
    if (numWords - w != 2 || !IsLiteral(t)) {
	return QOR_ERROR;
    }
    /* Without "--" a pattern starting with "-" is an option to the command. */
    int cmdLine = envPtr->line;
    const Qor_Token *strTok = NextWord(t);
    // The string is pushed before the test, because EmitRegexpTest expects it on the stack and
    // leaves it there beneath the boolean.
    PushWord(interp, parsePtr, cmdLine, strTok, envPtr);
    EmitRegexpTest(envPtr, t[1].start, t[1].size, nocase);
    /* [string result] -> [result] */
    QorEmitInstInt4(INST_REVERSE, 2, envPtr);
    QorEmitOpcode(INST_POP, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Turns a replacement of all matches into a string map with one pair, which is possible only when
// the pattern is plain text and the replacement has no special characters. Without -all just the
// first match would be replaced, so that form declines.
int
QorCompileRegsubCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    if (numWords < 5 || !LiteralIs(t, "-all")) {
	return QOR_ERROR;
    }
    // The index of the pattern, 2 directly after -all or 3 after "--". Three words must follow
    // from there, so a form that names a result variable declines.
    int w = 2;
    t = NextWord(t);
    if (LiteralIs(t, "--")) {
	w++;
	t = NextWord(t);
    }
    if (numWords - w != 3) {
	return QOR_ERROR;
    }
    const Qor_Token *strTok = NextWord(t);
    const Qor_Token *subTok = NextWord(strTok);
    // Without "--", a pattern starting with a hyphen would be read by the command as another
    // option.
    if (!IsLiteral(t) || !IsLiteral(subTok) || (w == 2 && t[1].size > 0
	    && t[1].start[0] == '-')) {
	return QOR_ERROR;
    }
    const char *sub = subTok[1].start;
    int subLen = subTok[1].size;
    // In a replacement, & stands for the matched text and a backslash starts a reference or an
    // escape; a string map would insert both as they are.
    if (std::memchr(sub, '&', (size_t) subLen) || std::memchr(sub, '\\', (size_t) subLen)) {
	return QOR_ERROR;
    }
    std::string glob;
    int exact = 0;
    if (EndsInBackslash(t[1].start, t[1].size)
	    || QorReToGlob(nullptr, t[1].start, t[1].size, &glob, &exact) != QOR_OK
	    || !exact) {
	return QOR_ERROR;
    }
    std::string target = UnescapeGlob(glob);
    // An empty expression matches at every position, and replacing a piece of text cannot
    // reproduce that.
    if (target.empty()) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    PushText(envPtr, target);
    QorPushLiteral(envPtr, sub, subLen);
    PushWord(interp, parsePtr, cmdLine, strTok, envPtr);
    QorEmitOpcode(INST_STRMAP, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

// Options must be known and the text literal, because the flags decide which substitutions are
// compiled at all. The work itself is done by QorSubstCompile.
int
QorCompileSubstCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords < 2) {
	return QOR_ERROR;
    }
    std::vector<ObjRef> opts;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords - 1; i++, t = NextWord(t)) {
	ObjRef v;
	if (!KnownValue(t, &v)) {
	    return QOR_ERROR;
	}
	opts.push_back(std::move(v));
    }
    // The loop over the options has moved t to the last word, which is the text to substitute.
    if (!IsLiteral(t)) {
	return QOR_ERROR;
    }
    std::vector<Qor_Obj *> objv;
    for (const ObjRef &o : opts) {
	objv.push_back(o.get());
    }
    int flags = QOR_SUBST_ALL;
    if (QorSubstOptions(nullptr, (int) objv.size(), objv.data(), &flags) != QOR_OK) {
	return QOR_ERROR;
    }
    int cmdLine = envPtr->line;
    // The text may start on a later line than the command, so its own line is worked out and
    // handed on.
    int line = LineAt(parsePtr, cmdLine, t[1].start);
    QorSubstCompile(interp, t[1].start, t[1].size, flags, line, envPtr);
    envPtr->line = cmdLine;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Notes of inline scripts in errorInfo.
 */

void
QorNoteInlineSwitch(Qor_Interp *interp, ByteCode *codePtr, int pcOffset,
	int outerCode, const char *source, int outerOffset, int outerLength,
	int innerOffset, bool keepLine)
{
    Qor_Parse parse;
    if (!ParseNamed(source, outerOffset, outerLength, "switch", &parse)) {
	return;
    }
    int mode, stringIdx;
    bool nocase, listForm;
    std::vector<Arm> arms;
    const char *inner = source + innerOffset;
    if (ParseSwitch(&parse, &mode, &nocase, &stringIdx, &arms, &listForm)) {
	int armIndex = -1;	/* the pattern named */
	const char *bodyStart = nullptr;
	// The body whose text contains the inner command decides the arm at first. For a shared body
	// this is the arm where the text is written, which need not be the pattern that matched.
	for (size_t k = 0; k < arms.size(); k++) {
	    const Arm &a = arms[k];
	    if (inner >= a.body && inner < a.body + a.bodyLen) {
		armIndex = (int) k;
		bodyStart = a.body;
		break;
	    }
	}
	/* With fall-through, the copy the code ran in names the pattern. */
	for (int i = 0; armIndex >= 0 && i < codePtr->numAuxDataItems; i++) {
	    const AuxData &aux = codePtr->auxDataArrayPtr[i];
	    if (aux.type != &switchArmInfoType) {
		continue;
	    }
	    auto *infoPtr = static_cast<SwitchArmInfo *>(aux.clientData);
	    if (infoPtr->srcOffset != outerOffset) {
		continue;
	    }
	    // Made relative to the command's code, the same base that compileArm used for the recorded
	    // ranges. Only armIndex changes; bodyStart stays, since the line is counted in the shared
	    // text.
	    int rel = pcOffset - outerCode;
	    for (const SwitchArmRange &r : infoPtr->ranges) {
		if (rel >= r.start && rel < r.end) {
		    armIndex = r.arm;
		    break;
		}
	    }
	    break;
	}
	if (armIndex >= 0) {
	    const Arm &a = arms[(size_t) armIndex];
	    int line = keepLine ? Qor_GetErrorLine(interp)
		    : LineWithin(bodyStart, inner);
	    int shown = (int) a.pat.size();
	    const char *more = "";
	    if (shown > 50) {
		shown = 50;
		// Moves back over UTF-8 continuation bytes so that the cut does not split a character: if
		// a two-byte character occupies bytes 49 and 50, the shown part ends at 49. Index 50
		// exists, because the pattern is longer than 50 bytes.
		while (shown > 0 && (((unsigned char) a.pat[(size_t) shown]) & 0xC0) == 0x80) {
		    shown--;
		}
		more = "...";
	    }
	    Qor_SetErrorLine(interp, line);
	    AppendNote(interp, "\n    (\"" + a.pat.substr(0, (size_t) shown)
		    + more + "\" arm line " + std::to_string(line) + ")");
	}
    }
    Qor_FreeParse(&parse);
}

// Finds which script of an inline catch or try holds the failing command. For catch only the error
// line is set; for try the matching note about the body, handler or finally script is added too.
void
QorNoteCatchingScript(Qor_Interp *interp, const char *source, int outerOffset,
	int outerLength, int innerOffset, bool keepLine)
{
    bool isCatch = NameIs(source, outerOffset, outerLength, "catch");
    if (!isCatch && !NameIs(source, outerOffset, outerLength, "try")) {
	return;
    }
    const char *cmd = source + outerOffset;
    const Spans *sp = CachedSpans(cmd, outerLength);
    if (sp == nullptr || sp->words.size() < 2) {
	return;
    }
    int inner = innerOffset - outerOffset;
    // Only literal words hold scripts compiled in place. The end is exclusive, and inner is an
    // offset from the command's start, like the spans.
    auto within = [&](const WordSpan &w) {
	return w.literal && inner >= w.off && inner < w.off + w.len;
    };
    if (isCatch) {
	if (!keepLine && within(sp->words[1])) {
	    Qor_SetErrorLine(interp, LineWithin(cmd + sp->words[1].off, source + innerOffset));
	}
	return;
    }
    std::string name(cmd + sp->words[0].off, (size_t) sp->words[0].len);
    std::string note;
    const WordSpan *start = nullptr;
    int numWords = (int) sp->words.size();
    if (within(sp->words[1])) {
	start = &sp->words[1];
	note = "\n    (\"" + name + "\" body line ";
    }
    // Walks the clauses with the same sizes as the compile procedure: two words for finally, four
    // for a handler, with the script last. A shared handler script is found where it is written,
    // and the keyword there is the right one because QorCompileTryCmd refuses sharing between on
    // and trap.
    for (int w = 2; w < numWords && start == nullptr;) {
	const WordSpan &kwWord = sp->words[(size_t) w];
	int kw = kwWord.literal ? HandlerKeyword(cmd + kwWord.off, kwWord.len) : -1;
	int span = (kw == 0) ? 2 : 4;
	// Stops on an unknown keyword or a clause that would run past the last word, before its script
	// is looked up.
	if (kw < 0 || w + span - 1 >= numWords) {
	    break;
	}
	const WordSpan &script = sp->words[(size_t) (w + span - 1)];
	if (within(script)) {
	    start = &script;
	    note = (kw == 0) ? "\n    (\"" + name + " ... finally\" body line "
		    : "\n    (\"" + name + " ... " + (kw == H_ON ? "on" : "trap")
		    + "\" handler line ";
	}
	w += span;
    }
    if (start != nullptr) {
	int line = keepLine ? Qor_GetErrorLine(interp)
		: LineWithin(cmd + start->off, source + innerOffset);
	Qor_SetErrorLine(interp, line);
	AppendNote(interp, note + std::to_string(line) + ")");
    }
}

// Judges by the command's first word alone, so only subst and dict written plainly by those names
// give true.
bool
QorInlineRaiseLogsCommand(const char *source, int offset, int length)
{
    /* These re-raise their scripts' errors; invoked, they are logged too. */
    return NameIs(source, offset, length, "subst")
	    || NameIs(source, offset, length, "dict");
}

/*
 * [opts value code] with a code other than ok: raises the outcome. Break
 * and continue reach an enclosing loop of this unit the way the commands
 * do, with the stack cleaned up to the loop's depth.
 */
void
QorEmitRaiseOutcome(CompileEnv *envPtr)
{
    // The offsets below depend on the exact size of every instruction. From the branch at byte 0,
    // the first return is at 1, the nop at 2, the short jumps at 3, 5 and 7, the second return at
    // 9, and the long jumps at 10 and 15. Inserting or removing a byte would send codes to the
    // wrong place.
    int depth = envPtr->currStackDepth;	/* with the code */
    /* returnCodeBranch skips 1, 3, 5, 7 or 9 bytes by the code. */
    QorEmitOpcode(INST_RETURN_CODE_BRANCH, envPtr);
    QorEmitOpcode(INST_RETURN_STK, envPtr);		/* error */
    QorEmitOpcode(INST_NOP, envPtr);
    // Traced by code: return lands at byte 3 and jumps 6 to 9, the general return; break lands at
    // 5 and jumps 5 to 10, the first long jump; continue lands at 7 and jumps 8 to 15, the second.
    // An error lands at 1 directly.
    QorEmitInstInt1(INST_JUMP1, 6, envPtr);		/* return: as other */
    QorEmitInstInt1(INST_JUMP1, 5, envPtr);		/* break */
    QorEmitInstInt1(INST_JUMP1, 8, envPtr);		/* continue */
    // Two return instructions are emitted but only one of them runs, so the stack effect of the
    // first is taken back before the second.
    QorAdjustStackDepth(envPtr, 1);
    QorEmitOpcode(INST_RETURN_STK, envPtr);		/* other codes */
    int toBreak = EmitJump4(envPtr, INST_JUMP4);
    int toContinue = EmitJump4(envPtr, INST_JUMP4);
    for (int code = QOR_BREAK; code <= QOR_CONTINUE; code++) {
	PatchJump4ToHere(envPtr, code == QOR_BREAK ? toBreak : toContinue);
	// The branch has consumed the code, so both paths start with the options and value, which are
	// dropped before the loop jump or the returned code is emitted.
	envPtr->currStackDepth = depth - 1;		/* [opts value] */
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitBreakContinue(envPtr, code);
    }
    /* Control never falls through: the outcome counts as one value. */
    envPtr->currStackDepth = depth - 2;
}
