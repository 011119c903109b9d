/*
 * qorCompCoro.cc --
 *
 *	Compile procedures of yield and tailcall. The instructions they emit
 *	(qorExecute.cc) suspend or schedule exactly as the commands do
 *	(qorCoroutine.cc); anything unusual is left to the commands.
 */

#include "qorCompile.h"
#include "qorBuiltins.h"
#include "qorCompWords.h"

namespace {

using namespace qor_compile_words;

/* Pushes a word: known text as a literal, anything else compiled. */
void
PushWord(Qor_Interp *interp, const Qor_Token *tokenPtr, CompileEnv *envPtr)
{
    Qor_DString ds;
    Qor_DStringInit(&ds);
    if (QorWordKnownAtCompileTime(tokenPtr, &ds)) {
	QorPushLiteral(envPtr, Qor_DStringValue(&ds), Qor_DStringLength(&ds));
    } else {
	QorCompileTokens(interp, tokenPtr + 1, tokenPtr->numComponents, envPtr);
    }
    Qor_DStringFree(&ds);
}

}  // namespace

/* yield ?value?: the value (or the empty literal), then yield. */
int
QorCompileYieldCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    if (parsePtr->numWords > 2) {
	return QOR_ERROR;	/* the command reports the wrong-args error */
    }
    if (parsePtr->numWords == 1) {
	QorPushLiteral(envPtr, "", 0);
    } else {
	int cmdLine = envPtr->line;
	const Qor_Token *t = NextWord(parsePtr->tokenPtr);
	SetWordLine(envPtr, parsePtr, cmdLine, t);
	PushWord(interp, t, envPtr);
	envPtr->line = cmdLine;
    }
    QorEmitOpcode(INST_YIELD, envPtr);
    return QOR_OK;
}

/*
 * tailcall ?word ...?: every word pushed (the first, a placeholder for the
 * namespace name, as written), then tailcall with the word count.
 */
int
QorCompileTailcallCmd(Qor_Interp *interp, Qor_Parse *parsePtr, Command *,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    int numWords = parsePtr->numWords;
    if (numWords > 255) {
	return QOR_ERROR;
    }
    const Qor_Token *t = parsePtr->tokenPtr;
    for (int i = 0; i < numWords; i++, t = NextWord(t)) {
	if (t->type == QOR_TOKEN_EXPAND_WORD) {
	    return QOR_ERROR;
	}
    }
    int cmdLine = envPtr->line;
    QorPushLiteral(envPtr, "tailcall", 8);
    t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < numWords; i++, t = NextWord(t)) {
	SetWordLine(envPtr, parsePtr, cmdLine, t);
	PushWord(interp, t, envPtr);
    }
    envPtr->line = cmdLine;
    QorEmitInstInt1(INST_TAILCALL, numWords, envPtr);
    return QOR_OK;
}
