/*
 * qorCompEnsemble.cc --
 *
 *	Ensemble dispatch done at compile time: literal subcommand words are
 *	resolved against the ensemble's mapping, the implementation's own
 *	compiler is tried, else the implementation is invoked directly with
 *	`invokeReplace`. Also the basic compilers of subcommands that have no
 *	special one, and the table saying which built-in subcommand gets which.
 *	Anything not settled at compile time is left to the run-time dispatch.
 */

#include "qorCompEnsemble.h"
#include "qorCompWords.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qor_compile_words;

/* Pushes the command's full name as a command-name literal bound to it. */
void
PushCommandName(Qor_Interp *interp, Command *cmdPtr, CompileEnv *envPtr)
{
    // The name object is scratch space for the lookup. Its bytes are registered in the literal
    // table below, and the reference held here goes when the function returns.
    ObjRef nameRef(Qor_NewObj());
    Qor_GetCommandFullName(interp, reinterpret_cast<Qor_Command>(cmdPtr),
	    nameRef.get());
    int length;
    const char *bytes = Qor_GetStringFromObj(nameRef.get(), &length);
    // The literal is registered by its text and then bound to cmdPtr through its index. Binding it
    // here ties the name to the command that was resolved at compile time.
    int index = QorRegisterLiteral(envPtr, bytes, length, LIT_CMD_NAME);
    QorSetCmdNameObj(interp, QorFetchLiteral(envPtr, index), cmdPtr);
    envPtr->lastCmdNameLiteral = index;
    QorEmitPush(index, envPtr);
}

/*
 * Resolves a literal subcommand word as the run-time dispatch would:
 * *namePtr gets the full subcommand name, *targetPtr its mapping (owned by
 * the mapping dictionary). False when it cannot be settled here.
 */
bool
ResolveSubcommand(EnsembleConfig *ensPtr, const char *word, int wordLen,
	std::string *namePtr, Qor_Obj **targetPtr)
{
    *targetPtr = nullptr;
    // Abbreviated subcommand words count only when the ensemble has ENS_PREFIX set. Otherwise just
    // an exact name resolves.
    const bool prefixes = (ensPtr->flags & ENS_PREFIX) != 0;
    // An explicit subcommand list decides alone which names exist. A word that is a key of the
    // mapping but is not in the list is declined.
    if (ensPtr->subcommandList != nullptr) {
	int count;
	Qor_Obj **elems;
	if (Qor_ListObjGetElements(nullptr, ensPtr->subcommandList, &count,
		&elems) != QOR_OK) {
	    return false;
	}
	Qor_Obj *match = nullptr;
	// Exact names are tried in a pass of their own before any prefix, so with get and getall in
	// the list the word get picks get and is not ambiguous.
	for (int i = 0; i < count && match == nullptr; i++) {
	    int len;
	    const char *name = Qor_GetStringFromObj(elems[i], &len);
	    if (len == wordLen && std::memcmp(name, word, (size_t) len) == 0) {
		match = elems[i];
	    }
	}
	// The prefix pass is skipped after an exact hit. The wordLen test keeps out the empty word,
	// which would be a prefix of every name in the list.
	for (int i = 0; i < count && match == nullptr && prefixes && wordLen > 0;
		i++) {
	    int len;
	    const char *name = Qor_GetStringFromObj(elems[i], &len);
	    if (wordLen < len && std::memcmp(name, word, (size_t) wordLen) == 0) {
		// Only the later elements need checking, since the earlier ones have already failed to
		// match. With append, args and size in the list, the word a meets append first and then
		// args, and is declined.
		for (int k = i + 1; k < count; k++) {
		    int len2;
		    const char *name2 = Qor_GetStringFromObj(elems[k], &len2);
		    // A repeated entry with the same text as the first hit does not make the word
		    // ambiguous: for a list holding size twice, si still resolves to size.
		    if (wordLen < len2 && (len2 != len
			    || std::memcmp(name, name2, (size_t) len) != 0)
			    && std::memcmp(name2, word, (size_t) wordLen) == 0) {
			return false;	/* ambiguous */
		    }
		}
		match = elems[i];
	    }
	}
	if (match == nullptr) {
	    return false;
	}
	// The name was accepted by the list but may lack an entry in the mapping. The target then is
	// null and the word is left to the run-time dispatch.
	Qor_DictObjGet(nullptr, ensPtr->mappingDict, match, targetPtr);
	if (*targetPtr == nullptr) {
	    return false;
	}
	*namePtr = Qor_GetString(match);
	return true;
    }
    // Without a list the keys of the mapping are the subcommand names, so the exact case is a
    // single dictionary lookup and the scan is needed just for abbreviations.
    ObjRef wordRef(Qor_NewStringObj(word, wordLen));
    Qor_DictObjGet(nullptr, ensPtr->mappingDict, wordRef.get(), targetPtr);
    if (*targetPtr != nullptr) {
	namePtr->assign(word, (size_t) wordLen);
	return true;
    }
    if (!prefixes || wordLen == 0) {
	return false;
    }
    Qor_DictSearch search;
    Qor_Obj *keyPtr, *valuePtr;
    int done;
    Qor_DictObjFirst(nullptr, ensPtr->mappingDict, &search, &keyPtr, &valuePtr,
	    &done);
    bool found = false;
    // The scan goes on after the first hit to find out whether the prefix is unique. Dictionary
    // keys cannot repeat, so a second hit is a different name: found is cleared again and the
    // caller must ignore the name stored by the first.
    for (; !done; Qor_DictObjNext(&search, &keyPtr, &valuePtr, &done)) {
	int len;
	const char *name = Qor_GetStringFromObj(keyPtr, &len);
	if (wordLen < len && std::memcmp(name, word, (size_t) wordLen) == 0) {
	    if (found) {
		found = false;
		*targetPtr = nullptr;
		break;
	    }
	    found = true;
	    namePtr->assign(name, (size_t) len);
	    *targetPtr = valuePtr;
	}
    }
    // The search is ended explicitly because an ambiguous prefix leaves the loop before the last
    // key.
    Qor_DictObjDone(&search);
    return found;
}

/*
 * The command words pushed as written except the consumed subcommand
 * words, which become their full names (so a wrong-args message shows
 * them as the run-time dispatch would), then the implementation's name;
 * invokeReplace makes that name replace the numConsumed leading words.
 */
void
CompileToInvokedCommand(Qor_Interp *interp, Qor_Parse *parsePtr,
	const std::vector<std::string> &fullNames, Command *implPtr,
	CompileEnv *envPtr)
{
    // The line is remembered because words spanning several lines move envPtr->line while they are
    // compiled. It is put back before the invocation is emitted.
    int cmdLine = envPtr->line;
    // The ensemble command's own word counts as consumed too. For "dict get $d k" the names hold
    // one entry, so 2 of the 4 words are replaced and the implementation sees its own name, the
    // value of d and k.
    int numConsumed = (int) fullNames.size() + 1;
    const Qor_Token *t = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++, t = NextWord(t)) {
	if (i > 0 && i < numConsumed) {
	    // Word 0 is the ensemble command and has no entry in fullNames, so word i takes entry i -
	    // 1. An abbreviated word is thereby pushed in full.
	    const std::string &name = fullNames[(size_t) i - 1];
	    QorPushLiteral(envPtr, name.data(), (int) name.size());
	} else if (t->type == QOR_TOKEN_SIMPLE_WORD) {
	    QorPushLiteral(envPtr, t[1].start, t[1].size);
	} else {
	    SetWordLine(envPtr, parsePtr, cmdLine, t);
	    QorCompileTokens(interp, t + 1, t->numComponents, envPtr);
	}
    }
    envPtr->line = cmdLine;
    PushCommandName(interp, implPtr, envPtr);
    QorEmitInstInt4Int1(INST_INVOKE_REPLACE, parsePtr->numWords, numConsumed,
	    envPtr);
    /* The table's 1 - op1 does not count the name word on top. */
    QorAdjustStackDepth(envPtr, -1);
}

/* The basic form: a direct invocation when the argument count fits. */
int
CompileBasic(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	CompileEnv *envPtr, int minArgs, int maxArgs)
{
    // numWords includes the command word, so the range applies to the rest: with 1 to 3 arguments
    // allowed, 2 to 4 words pass. A negative maxArgs means no upper limit.
    int numArgs = parsePtr->numWords - 1;
    if (numArgs < minArgs || (maxArgs >= 0 && numArgs > maxArgs)) {
	return QOR_ERROR;
    }
    const Qor_Token *t = parsePtr->tokenPtr;
    for (int i = 0; i < parsePtr->numWords; i++, t = NextWord(t)) {
	// An expanded word can yield any number of arguments at run time, so the count tested above
	// would prove nothing. Both tests come before the first emit, so that declining leaves the
	// code buffer untouched for the caller's fallback.
	if (t->type == QOR_TOKEN_EXPAND_WORD) {
	    return QOR_ERROR;
	}
    }
    int cmdLine = envPtr->line;
    PushCommandName(interp, cmdPtr, envPtr);
    // Word 0 is skipped: the full name of the command, pushed just above, stands in its place.
    t = NextWord(parsePtr->tokenPtr);
    for (int i = 1; i < parsePtr->numWords; i++, t = NextWord(t)) {
	if (t->type == QOR_TOKEN_SIMPLE_WORD) {
	    QorPushLiteral(envPtr, t[1].start, t[1].size);
	} else {
	    SetWordLine(envPtr, parsePtr, cmdLine, t);
	    QorCompileTokens(interp, t + 1, t->numComponents, envPtr);
	}
    }
    envPtr->line = cmdLine;
    // The short instruction has a one-byte count, which holds up to 255 words including the name.
    // From 256 on the four-byte form is needed.
    if (parsePtr->numWords <= 255) {
	QorEmitInstInt1(INST_INVOKE_STK1, parsePtr->numWords, envPtr);
    } else {
	QorEmitInstInt4(INST_INVOKE_STK4, parsePtr->numWords, envPtr);
    }
    return QOR_OK;
}

/* Which basic form a built-in subcommand without a special compiler gets. */
struct DefaultCompiler {
    // For a nested ensemble this holds the path of words joined by a space, as in "binary encode".
    const char *ensemble;
    const char *subcommand;
    CompileProc *compileProc;
};

/*
 * Only where the argument count alone decides that the implementation
 * cannot answer with a wrong-args message (which would name the
 * implementation instead of the subcommand): commands that also check
 * option words (file copy, namespace upvar, ...) are left out and still
 * dispatched at compile time through invokeReplace.
 */
const DefaultCompiler kDefaults[] = {
    {"array", "anymore", QorCompileBasic2ArgCmd},
    {"array", "donesearch", QorCompileBasic2ArgCmd},
    {"array", "get", QorCompileBasic1Or2ArgCmd},
    {"array", "names", QorCompileBasic1To3ArgCmd},
    {"array", "nextelement", QorCompileBasic2ArgCmd},
    {"array", "size", QorCompileBasic1ArgCmd},
    {"array", "startsearch", QorCompileBasic1ArgCmd},
    {"array", "statistics", QorCompileBasic1ArgCmd},
    {"binary encode", "hex", QorCompileBasic1ArgCmd},
    {"dict", "info", QorCompileBasic1ArgCmd},
    {"dict", "keys", QorCompileBasic1Or2ArgCmd},
    {"dict", "remove", QorCompileBasicMin1ArgCmd},
    {"dict", "size", QorCompileBasic1ArgCmd},
    {"dict", "values", QorCompileBasic1Or2ArgCmd},
    {"file", "atime", QorCompileBasic1Or2ArgCmd},
    {"file", "channels", QorCompileBasic0Or1ArgCmd},
    {"file", "dirname", QorCompileBasic1ArgCmd},
    {"file", "executable", QorCompileBasic1ArgCmd},
    {"file", "exists", QorCompileBasic1ArgCmd},
    {"file", "extension", QorCompileBasic1ArgCmd},
    {"file", "home", QorCompileBasic0Or1ArgCmd},
    {"file", "isdirectory", QorCompileBasic1ArgCmd},
    {"file", "isfile", QorCompileBasic1ArgCmd},
    {"file", "join", QorCompileBasicMin1ArgCmd},
    {"file", "lstat", QorCompileBasic1Or2ArgCmd},
    {"file", "mkdir", QorCompileBasicMin0ArgCmd},
    {"file", "mtime", QorCompileBasic1Or2ArgCmd},
    {"file", "nativename", QorCompileBasic1ArgCmd},
    {"file", "normalize", QorCompileBasic1ArgCmd},
    {"file", "owned", QorCompileBasic1ArgCmd},
    {"file", "pathtype", QorCompileBasic1ArgCmd},
    {"file", "readable", QorCompileBasic1ArgCmd},
    {"file", "readlink", QorCompileBasic1ArgCmd},
    {"file", "rootname", QorCompileBasic1ArgCmd},
    {"file", "separator", QorCompileBasic0Or1ArgCmd},
    {"file", "size", QorCompileBasic1ArgCmd},
    {"file", "split", QorCompileBasic1ArgCmd},
    {"file", "stat", QorCompileBasic1Or2ArgCmd},
    {"file", "system", QorCompileBasic1ArgCmd},
    {"file", "tail", QorCompileBasic1ArgCmd},
    {"file", "tempfile", QorCompileBasic0To2ArgCmd},
    {"file", "type", QorCompileBasic1ArgCmd},
    {"file", "volumes", QorCompileBasic0ArgCmd},
    {"file", "writable", QorCompileBasic1ArgCmd},
    {"info", "args", QorCompileBasic1ArgCmd},
    {"info", "body", QorCompileBasic1ArgCmd},
    {"info", "cmdcount", QorCompileBasic0ArgCmd},
    {"info", "commands", QorCompileBasic0Or1ArgCmd},
    {"info", "complete", QorCompileBasic1ArgCmd},
    {"info", "coroutine", QorCompileBasic0ArgCmd},
    {"info", "default", QorCompileBasic3ArgCmd},
    {"info", "errorstack", QorCompileBasic0Or1ArgCmd},
    {"info", "exists", QorCompileBasic1ArgCmd},
    {"info", "frame", QorCompileBasic0Or1ArgCmd},
    {"info", "functions", QorCompileBasic0Or1ArgCmd},
    {"info", "globals", QorCompileBasic0Or1ArgCmd},
    {"info", "hostname", QorCompileBasic0ArgCmd},
    {"info", "level", QorCompileBasic0Or1ArgCmd},
    {"info", "library", QorCompileBasic0ArgCmd},
    {"info", "loaded", QorCompileBasic0Or1ArgCmd},
    {"info", "locals", QorCompileBasic0Or1ArgCmd},
    {"info", "nameofexecutable", QorCompileBasic0ArgCmd},
    {"info", "patchlevel", QorCompileBasic0ArgCmd},
    {"info", "procs", QorCompileBasic0Or1ArgCmd},
    {"info", "qorversion", QorCompileBasic0ArgCmd},
    {"info", "script", QorCompileBasic0Or1ArgCmd},
    {"info", "sharedlibextension", QorCompileBasic0ArgCmd},
    {"info", "vars", QorCompileBasic0Or1ArgCmd},
    {"namespace", "children", QorCompileBasic0To2ArgCmd},
    {"namespace", "code", QorCompileBasic1ArgCmd},
    {"namespace", "current", QorCompileBasic0ArgCmd},
    {"namespace", "delete", QorCompileBasicMin0ArgCmd},
    {"namespace", "exists", QorCompileBasic1ArgCmd},
    {"namespace", "export", QorCompileBasicMin0ArgCmd},
    {"namespace", "forget", QorCompileBasicMin0ArgCmd},
    {"namespace", "import", QorCompileBasicMin0ArgCmd},
    {"namespace", "origin", QorCompileBasic1ArgCmd},
    {"namespace", "parent", QorCompileBasic0Or1ArgCmd},
    {"namespace", "path", QorCompileBasic0Or1ArgCmd},
    {"namespace", "qualifiers", QorCompileBasic1ArgCmd},
    {"namespace", "tail", QorCompileBasic1ArgCmd},
    {"namespace", "unknown", QorCompileBasic0Or1ArgCmd},
    {"string", "bytelength", QorCompileBasic1ArgCmd},
    {"string", "repeat", QorCompileBasic2ArgCmd},
    {"string", "reverse", QorCompileBasic1ArgCmd},
    {"string", "tolower", QorCompileBasic1To3ArgCmd},
    {"string", "totitle", QorCompileBasic1To3ArgCmd},
    {"string", "toupper", QorCompileBasic1To3ArgCmd},
    {"string", "trim", QorCompileBasic1Or2ArgCmd},
    {"string", "trimleft", QorCompileBasic1Or2ArgCmd},
    {"string", "trimright", QorCompileBasic1Or2ArgCmd},
    {"string", "wordend", QorCompileBasic2ArgCmd},
    {"string", "wordstart", QorCompileBasic2ArgCmd},
};

}  // namespace

// Looks for an exact match of both names and returns null when there is none, as for dict get.
// Neither argument may be null, since the first byte of each is read before the string
// comparisons.
CompileProc *
QorDefaultSubcommandCompiler(const char *ensemble, const char *subcommand)
{
    /* Every new interpreter asks once per subcommand: the first bytes
     * rule out most rows without a call. */
    for (const DefaultCompiler &row : kDefaults) {
	if (row.ensemble[0] == ensemble[0] && row.subcommand[0] == subcommand[0]
		&& std::strcmp(row.ensemble, ensemble) == 0
		&& std::strcmp(row.subcommand, subcommand) == 0) {
	    return row.compileProc;
	}
    }
    return nullptr;
}

// Each use defines one function with the CompileProc signature that passes a fixed argument range
// to CompileBasic, so the checks and the emitted code are the same for the whole family.
#define BASIC_COMPILER(name, minArgs, maxArgs) \
int \
name(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr, \
	void *compEnvPtr) \
{ \
    return CompileBasic(interp, parsePtr, cmdPtr, \
	    static_cast<CompileEnv *>(compEnvPtr), minArgs, maxArgs); \
}

// The numbers are the least and greatest count of argument words, with -1 for no upper limit.
BASIC_COMPILER(QorCompileBasic0ArgCmd, 0, 0)
BASIC_COMPILER(QorCompileBasic1ArgCmd, 1, 1)
BASIC_COMPILER(QorCompileBasic2ArgCmd, 2, 2)
BASIC_COMPILER(QorCompileBasic3ArgCmd, 3, 3)
BASIC_COMPILER(QorCompileBasic0Or1ArgCmd, 0, 1)
BASIC_COMPILER(QorCompileBasic1Or2ArgCmd, 1, 2)
BASIC_COMPILER(QorCompileBasic2Or3ArgCmd, 2, 3)
BASIC_COMPILER(QorCompileBasic0To2ArgCmd, 0, 2)
BASIC_COMPILER(QorCompileBasic1To3ArgCmd, 1, 3)
BASIC_COMPILER(QorCompileBasicMin0ArgCmd, 0, -1)
BASIC_COMPILER(QorCompileBasicMin1ArgCmd, 1, -1)
BASIC_COMPILER(QorCompileBasicMin2ArgCmd, 2, -1)

#undef BASIC_COMPILER

int
QorCompileEnsemble(Qor_Interp *interp, Qor_Parse *parsePtr, Command *cmdPtr,
	void *compEnvPtr)
{
    auto *envPtr = static_cast<CompileEnv *>(compEnvPtr);
    Interp *iPtr = AsInterp(interp);
    // The loop below tests this for null, so a command without an ensemble record goes straight to
    // the decline at the end.
    EnsembleConfig *ensPtr = QorGetEnsembleConfig(cmdPtr);
    std::vector<std::string> fullNames;	/* of the consumed subcommands */
    Command *implPtr = nullptr;
    const Qor_Token *t = NextWord(parsePtr->tokenPtr);
    int depth = 1;		/* words consumed, the command word included */
    // Each round settles one subcommand word and, if its target is an ensemble too, the next round
    // goes one level deeper. For "binary encode $fmt $x" the walk stops at the variable, and the
    // ensemble reached by encode is invoked and dispatches the rest itself.
    while (ensPtr != nullptr && depth < parsePtr->numWords
	    && t->type == QOR_TOKEN_SIMPLE_WORD) {
	// Without a mapping there is nothing to look up here, and ensembles with parameters are not
	// handled. Breaking out keeps what the earlier rounds settled.
	if (ensPtr->mappingDict == nullptr || ensPtr->parameterCount > 0) {
	    break;
	}
	int size;
	// The size call also fails when the mapping is not a valid dictionary, so both that and an
	// empty mapping end the walk.
	if (Qor_DictObjSize(nullptr, ensPtr->mappingDict, &size) != QOR_OK
		|| size == 0) {
	    break;
	}
	std::string name;
	Qor_Obj *targetPtr;
	if (!ResolveSubcommand(ensPtr, t[1].start, t[1].size, &name,
		&targetPtr)) {
	    break;
	}
	int targetc;
	Qor_Obj **targetv;
	// A mapping target is a list that may carry extra leading arguments. invokeReplace puts a
	// single name in place of the consumed words, so only targets of one element are taken.
	if (Qor_ListObjGetElements(nullptr, targetPtr, &targetc, &targetv)
		!= QOR_OK || targetc != 1) {
	    break;
	}
	Command *subPtr = AsCommand(Qor_FindCommand(interp,
		Qor_GetString(targetv[0]), nullptr, 0));
	if (subPtr == nullptr) {
	    break;
	}
	// The name, the implementation and the depth change together, and only once nothing more can
	// fail for this word. A break further up therefore leaves a consistent state from the previous
	// level.
	fullNames.push_back(std::move(name));
	implPtr = subPtr;
	depth++;
	t = NextWord(t);
	if ((subPtr->nsPtr->flags & NSF_NO_COMPILE)
		|| (subPtr->flags & CMD_HAS_EXEC_TRACES)
		|| (iPtr->flags & DONT_COMPILE_CMDS_INLINE)) {
	    /* Invoked, so that its traces see the call. */
	    break;
	}
	// A nested ensemble is followed instead of being compiled by a recursive call, so fullNames
	// gathers the words of all levels for one invocation.
	if (subPtr->compileProc == QorCompileEnsemble) {
	    ensPtr = QorGetEnsembleConfig(subPtr);
	    continue;
	}
	// The implementation's compiler is offered the command with the depth, the number of leading
	// words already used up. If it declines, the loop ends and the direct invocation below is
	// emitted instead.
	if (subPtr->compileProc != nullptr
		&& QorAttemptCompileProc(interp, parsePtr, depth, subPtr, envPtr)
		== QOR_OK) {
	    return QOR_OK;
	}
	break;
    }
    // A null implementation means that not even the first word was settled, and the command is
    // declined before anything was emitted here. The depth limit keeps the consumed count within
    // the one-byte operand of invokeReplace.
    if (implPtr == nullptr || depth >= 250) {
	return QOR_ERROR;
    }
    CompileToInvokedCommand(interp, parsePtr, fullNames, implPtr, envPtr);
    return QOR_OK;
}
