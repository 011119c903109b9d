// Fuzz target for the expression parser: arbitrary bytes through
// Qor_ParseExpr with and without an interpreter (same verdict, token
// invariants, errors leave no tokens), through the compiler (constant
// folding included), and, for texts that can run no command, through
// evaluation.
#include "qorCompile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void
Check(bool cond)
{
    if (!cond) {
	std::abort();
    }
}

// Every token lies in the text; components stay inside their token.
void
CheckTokens(const Qor_Parse &parse, const char *text, const char *end)
{
    Check(parse.numTokens > 0);
    Check(parse.tokenPtr[0].type == QOR_TOKEN_SUB_EXPR);
    Check(parse.tokenPtr[0].numComponents == parse.numTokens - 1);
    for (int i = 0; i < parse.numTokens; i++) {
	const Qor_Token &t = parse.tokenPtr[i];
	Check(t.start >= text && t.size >= 0 && t.start + t.size <= end);
	Check(t.numComponents >= 0 && i + t.numComponents < parse.numTokens);
	const char *tEnd = t.start + t.size;
	for (int k = 1; k <= t.numComponents; k++) {
	    const Qor_Token &c = parse.tokenPtr[i + k];
	    Check(c.start >= t.start && c.start + c.size <= tEnd);
	}
	if (t.type == QOR_TOKEN_SUB_EXPR && t.numComponents > 0) {
	    int next = parse.tokenPtr[i + 1].type;
	    Check(next == QOR_TOKEN_OPERATOR || next == QOR_TOKEN_TEXT
		    || next == QOR_TOKEN_WORD || next == QOR_TOKEN_VARIABLE
		    || next == QOR_TOKEN_COMMAND || next == QOR_TOKEN_BS);
	}
    }
}

Qor_Interp *
SharedInterp()
{
    static Qor_Interp *interp = Qor_CreateInterp();
    return interp;
}

bool
Contains(const std::string &s, const char *what)
{
    return s.find(what) != std::string::npos;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) {
	return 0;
    }
    const char *text = reinterpret_cast<const char *>(data);
    const char *end = text + size;

    Qor_Parse parse;
    int code = Qor_ParseExpr(nullptr, text, (int) size, &parse);
    if (code == QOR_OK) {
	CheckTokens(parse, text, end);
    } else {
	Check(parse.numTokens == 0);
	Check(parse.errorType > QOR_PARSE_SUCCESS
		&& parse.errorType <= QOR_PARSE_BAD_NUMBER);
	Check(parse.term >= text && parse.term <= end);
    }
    Qor_FreeParse(&parse);

    Qor_Interp *interp = SharedInterp();
    Qor_Parse withInterp;
    int code2 = Qor_ParseExpr(interp, text, (int) size, &withInterp);
    Check(code2 == code);
    if (code2 != QOR_OK) {
	Check(std::strlen(Qor_GetStringResult(interp)) > 0);
    }
    Qor_FreeParse(&withInterp);
    Qor_ResetResult(interp);

    std::string s(text, size);
    // Powers and shifts of huge counts are legal but take their time.
    bool bounded = !Contains(s, "**") && !Contains(s, "<<");
    if (size <= 4096 && bounded) {
	CompileEnv *envPtr = new CompileEnv;
	QorInitCompileEnv(interp, envPtr, text, (int) size, nullptr, 0);
	QorCompileExpr(interp, text, (int) size, envPtr, 1);
	Check(envPtr->currStackDepth == 1);
	QorFreeCompileEnv(envPtr);
	delete envPtr;
	Qor_ResetResult(interp);
    }
    // Without "[" or "$" an expression runs no command and reads no variable.
    if (size <= 4096 && bounded && s.find_first_of("[$") == std::string::npos
	    && s.find('\0') == std::string::npos) {
	Qor_Obj *exprObj = Qor_NewStringObj(text, (int) size);
	Qor_IncrRefCount(exprObj);
	Qor_Obj *resultPtr = nullptr;
	if (Qor_ExprObj(interp, exprObj, &resultPtr) == QOR_OK) {
	    Check(resultPtr != nullptr);
	    Qor_DecrRefCount(resultPtr);
	}
	Qor_DecrRefCount(exprObj);
	Qor_ResetResult(interp);
    }
    return 0;
}
