// Fuzz target for the script parser: parses arbitrary bytes command by
// command and checks the token invariants, the bracket matcher against a
// command-by-command nested parse, the substitution parse and the
// completeness test.
#include "qorInt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void
Check(bool cond)
{
    if (!cond) {
	std::abort();
    }
}

// CheckTokens uses this both ways: a token in word position must be one of these three types, and
// a component must not be.
bool
IsWordType(int type)
{
    return type == QOR_TOKEN_WORD || type == QOR_TOKEN_SIMPLE_WORD
	    || type == QOR_TOKEN_EXPAND_WORD;
}

// Every token lies in the text, components stay inside their word.
void
CheckTokens(const Qor_Parse &parse, const char *text, const char *end)
{
    Check(parse.numTokens >= 0 && parse.numTokens <= parse.tokensAvailable);
    // An array of any other capacity than the built-in one must live outside the parse structure,
    // so tokenPtr may no longer point at staticTokens.
    Check(parse.tokensAvailable == QOR_PARSE_STATIC_TOKENS
	    || parse.tokenPtr != parse.staticTokens);
    // Tokens lie flat, each word followed by its components, and i is the index of the current
    // word's token. A word at 0 with 3 components puts the next word at 4.
    int i = 0;
    for (int w = 0; w < parse.numWords; w++) {
	Check(i < parse.numTokens);
	const Qor_Token &word = parse.tokenPtr[i];
	Check(IsWordType(word.type));
	Check(word.numComponents >= 1);
	// This is the index of the word's last component, hence the strict comparison. It must hold
	// before the loop below reads the components.
	Check(i + word.numComponents < parse.numTokens);
	if (word.type == QOR_TOKEN_SIMPLE_WORD) {
	    Check(word.numComponents == 1);
	    Check(parse.tokenPtr[i + 1].type == QOR_TOKEN_TEXT);
	}
	const char *wordEnd = word.start + word.size;
	Check(word.start >= text && word.size >= 0 && wordEnd <= end);
	for (int k = 1; k <= word.numComponents; k++) {
	    const Qor_Token &t = parse.tokenPtr[i + k];
	    Check(!IsWordType(t.type));
	    Check(t.size >= 0 && t.start >= word.start
		    && t.start + t.size <= wordEnd);
	    // Nested components count towards the word too, so the ones under token k must end within
	    // it: in a word of 3, a token at k = 1 may own at most 2.
	    Check(k + t.numComponents <= word.numComponents);
	    if (t.type == QOR_TOKEN_VARIABLE) {
		Check(t.numComponents >= 1);
		// The two checks before this keep index i + k + 1 inside the word.
		Check(parse.tokenPtr[i + k + 1].type == QOR_TOKEN_TEXT);
		Check(t.start[0] == '$');
	    } else if (t.type == QOR_TOKEN_COMMAND) {
		// Two bytes are the minimum, so that the opening and the closing bracket are different
		// characters.
		Check(t.size >= 2 && t.start[0] == '['
			&& t.start[t.size - 1] == ']');
	    } else if (t.type == QOR_TOKEN_BS) {
		Check(t.size >= 1 && t.start[0] == '\\');
		int read = 0;
		// The decoder gets everything up to the end of the text, not just the token, so it finds
		// the length of the sequence independently of the size the parser stored.
		QorParseBackslash(t.start, (int) (end - t.start), &read, nullptr);
		Check(read == t.size);
	    } else {
		Check(t.type == QOR_TOKEN_TEXT && t.numComponents == 0);
	    }
	}
	i += 1 + word.numComponents;
    }
    // A token left over here would belong to no word.
    Check(i == parse.numTokens);
}

// The bracket matcher must agree with nested command parsing.
void
CheckBracketMatch(const char *inside, size_t size)
{
    const char *p = inside;
    const char *end = inside + size;
    int refType = QOR_PARSE_SUCCESS;
    const char *refTerm = nullptr;
    const char *refEnd = nullptr;
    // Builds the reference answer by parsing nested commands one after another. The loop ends with
    // a parse error, a closing bracket (refEnd is just past it) or the end of the text.
    for (;;) {
	Qor_Parse parse;
	if (Qor_ParseCommand(nullptr, p, (int) (end - p), 1, &parse) != QOR_OK) {
	    refType = parse.errorType;
	    refTerm = parse.term;
	    break;
	}
	Qor_FreeParse(&parse);
	// term and commandStart are still usable after the free because they point into the script,
	// not into the token array. The comparison with end comes before the read of *term.
	if (parse.term < end && *parse.term == ']' && !parse.incomplete) {
	    refEnd = parse.term + 1;
	    break;
	}
	p = parse.commandStart + parse.commandSize;
	if (p >= end) {
	    // refTerm stays null here, which later means that the error is expected at the opening
	    // bracket.
	    refType = QOR_PARSE_MISSING_BRACKET;
	    break;
	}
    }
    // Cutting the text right after the matching bracket makes the command token span all of it.
    // For "a b]c" refEnd is 4 bytes in, the text becomes "[a b]" and the token size must be 5.
    std::string text = "[" + std::string(inside, refEnd ? (size_t) (refEnd - inside) : size);
    Qor_Parse parse;
    int code = Qor_ParseCommand(nullptr, text.data(), (int) text.size(), 0, &parse);
    if (refType == QOR_PARSE_SUCCESS) {
	Check(code == QOR_OK);
	Check(parse.numTokens >= 2 && parse.tokenPtr[1].type == QOR_TOKEN_COMMAND);
	Check(parse.tokenPtr[1].size == (int) text.size());
    } else {
	Check(code == QOR_ERROR);
	Check(parse.errorType == refType);
	if (refTerm) {
	    // The added "[" shifts positions by one: an error at offset 4 of the inside must be
	    // reported at offset 5.
	    Check(parse.term - text.data() == refTerm - inside + 1);
	} else {
	    Check(parse.term == text.data());
	}
    }
    Qor_FreeParse(&parse);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) {
	return 0;
    }
    const char *text = reinterpret_cast<const char *>(data);
    const char *end = text + size;
    const char *p = text;
    int commands = 0;
    while (p < end) {
	Qor_Parse parse;
	int code = Qor_ParseCommand(nullptr, p, (int) (end - p), 0, &parse);
	Check(parse.string == p && parse.end == end);
	Check(parse.commandStart >= p && parse.commandStart <= end);
	Check(parse.commandSize >= 0
		&& parse.commandStart + parse.commandSize <= end);
	Check(parse.term >= p && parse.term <= end);
	if (parse.commentStart) {
	    Check(parse.commentStart >= p
		    && parse.commentStart + parse.commentSize <= parse.commandStart);
	}
	if (code != QOR_OK) {
	    Check(parse.errorType > QOR_PARSE_SUCCESS
		    && parse.errorType <= QOR_PARSE_MISSING_VAR_BRACE);
	    Check(parse.numTokens == 0);
	    break;
	}
	CheckTokens(parse, p, end);
	Qor_FreeParse(&parse);
	const char *next = parse.commandStart + parse.commandSize;
	// Each command must consume at least one byte, or the loop would parse the same place forever.
	Check(next > p || p == end);
	if (next == p) {
	    break;
	}
	p = next;
	commands++;
    }
    (void) commands;

    CheckBracketMatch(text, size);

    // The error-tolerant substitution parse keeps tokens inside the text.
    {
	Qor_Parse parse;
	Qor_Obj *saved = nullptr;
	// The first byte picks the flags and is still part of the parsed text. Empty input has no such
	// byte and takes all flags.
	int flags = size ? (data[0] & QOR_SUBST_ALL) : QOR_SUBST_ALL;
	int code = QorSubstParse(nullptr, text, (int) size, flags, &parse, &saved);
	Check(saved == nullptr);
	for (int i = 0; i < parse.numTokens; i++) {
	    const Qor_Token &t = parse.tokenPtr[i];
	    Check(t.start >= text && t.size >= 0 && t.start + t.size <= end);
	    Check(i + t.numComponents < parse.numTokens);
	}

	// Reference: rescan literally, each time up to the last failure.
	Qor_Parse ref;
	QorParseInit(nullptr, text, (int) size, &ref);
	int refCode = QorParseTokens(text, (int) size, 0, flags, &ref);
	const char *stop = end;
	// Each failure cuts the text at the reported position and scans again from the start, until a
	// prefix parses without error. stop is then where the tolerant parse must have ended.
	for (int rc = refCode; rc != QOR_OK; ) {
	    stop = ref.term;
	    Qor_FreeParse(&ref);
	    QorParseInit(nullptr, text, (int) (stop - text), &ref);
	    rc = QorParseTokens(text, (int) (stop - text), 0, flags, &ref);
	}
	// The code to match is that of the first scan, as the later ones run on shortened text.
	Check(code == refCode);
	Check(parse.end == stop);
	// The last two reference tokens are left out of the comparison: of 5 tokens, only 0 to 2 are
	// compared.
	for (int i = 0; i + 2 < ref.numTokens; i++) {
	    Check(i < parse.numTokens);
	    Check(parse.tokenPtr[i].type == ref.tokenPtr[i].type
		    && parse.tokenPtr[i].start == ref.tokenPtr[i].start
		    && parse.tokenPtr[i].size == ref.tokenPtr[i].size);
	}
	Qor_FreeParse(&ref);
	Qor_FreeParse(&parse);
    }

    // Fuzz data has no terminating NUL, so the completeness test gets a copy that has one.
    std::string script(text, size);
    (void) Qor_CommandComplete(script.c_str());
    return 0;
}
