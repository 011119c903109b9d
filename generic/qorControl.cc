/*
 * qorControl.cc --
 *
 *	Control-flow and evaluation commands: if, while, for, foreach, lmap,
 *	switch, break, continue, case, eval, subst, concat, incr and time, and
 *	the substitution behind subst. Loops and branches never evaluate a body
 *	by recursion: they push a callback and hand the body to the NRE driver.
 *	Expressions are qorCompExpr's; regular expressions reach switch through
 *	the seam in qorControl.h.
 */

#include "qorControl.h"
#include "qorBuiltins.h"
#include "qorCompile.h"


// Null until a regular expression engine is hooked in. SwitchRegexpMatch tests it before each use
// and reports an error while it is null.
QorSwitchRegexpProc *qorSwitchRegexpProc = nullptr;

namespace {

inline Interp *
I(Qor_Interp *interp)
{
    return AsInterp(interp);
}

// Packs a small integer into a callback's pointer-sized data slot; DataInt is the inverse. The
// value must fit an int, because DataInt narrows it.
inline ClientData
IntData(intptr_t value)
{
    return reinterpret_cast<ClientData>(value);
}

inline int
DataInt(ClientData data)
{
    return (int) reinterpret_cast<intptr_t>(data);
}

// Compares length first and bytes second, so a word that merely starts with the keyword, or holds
// a zero byte after it, does not match.
inline bool
WordIs(Qor_Obj *objPtr, const char *word, int wordLength)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return length == wordLength && std::memcmp(bytes, word, (std::size_t) length) == 0;
}

// The literal's length comes from sizeof less its terminating zero, so the second argument must be
// a string literal, not a char pointer.
#define WORD_IS(objPtr, literal) WordIs((objPtr), literal, (int) sizeof(literal) - 1)

/* Appends one "(... line N)" note formatted with the error line. */
void
NoteErrorLine(Qor_Interp *interp, const char *format, const char *what)
{
    Qor_AppendObjToErrorInfo(interp,
	    Qor_ObjPrintf(format, what, Qor_GetErrorLine(interp)));
}

/* ---------------------------------------------------------------------
 * Conditions. The result holder travels in data[3] of the callback; the
 * callback reads it as a boolean and releases it.
 */

int
PushCondition(Qor_Interp *interp, Qor_Obj *exprPtr, Qor_NRPostProc *proc,
	ClientData d0, ClientData d1, ClientData d2)
{
    // The holder is referenced before the callback is queued and stays alive until TakeCondition
    // drops it. The callback goes in before the expression is started, so that it runs once the
    // expression is done and receives its completion code.
    Qor_Obj *holderPtr = Qor_NewObj();
    Qor_IncrRefCount(holderPtr);
    Qor_NRAddCallback(interp, proc, d0, d1, d2, holderPtr);
    return Qor_NRExprObj(interp, exprPtr, holderPtr);
}

/* The condition's truth value; releases the holder in every case. */
int
TakeCondition(Qor_Interp *interp, int result, ClientData holderData,
	int *valuePtr)
{
    // On a code other than ok, *valuePtr is left unset, so callers must test the returned code
    // before they read the value. A value that is no boolean turns the code into an error here.
    Qor_Obj *holderPtr = static_cast<Qor_Obj *>(holderData);
    if (result == QOR_OK) {
	/* An evaluation that leaves the holder untouched leaves the result. */
	Qor_Obj *valueObj = (holderPtr->typePtr == nullptr
		&& holderPtr->length == 0) ? Qor_GetObjResult(interp) : holderPtr;
	result = Qor_GetBooleanFromObj(interp, valueObj, valuePtr);
    }
    Qor_DecrRefCount(holderPtr);
    return result;
}

/* ---------------------------------------------------------------------
 * if.
 */

int
IfMissing(Qor_Interp *interp, const char *what, Qor_Obj *afterPtr)
{
    return QorErrorf(interp, "QOR WRONGARGS",
	    "wrong # args: no %s \"%s\" argument", what, Qor_GetString(afterPtr));
}

int IfConditionCallback(ClientData data[], Qor_Interp *interp, int result);

/* Runs the chosen script where the if command was written. */
int
IfRunScript(Qor_Interp *interp, Qor_Obj *const objv[], int index)
{
    // Passes the word index along with the current command frame, so that errors in the script are
    // counted from the line where that word stands.
    return QorNREvalObjEx(interp, objv[index], 0, I(interp)->cmdFramePtr,
	    index);
}

// Walks the clauses after one condition has been evaluated. data[2] is the index of that
// condition. For "if 0 a elseif 1 b" the first call starts at 1, skips the script at 2, and pushes
// the condition at 4; the second call starts at 4, picks the script at 5, runs out of words and
// runs it. The words are kept by pointer between calls and must stay in place until the command
// ends.
int
IfConditionCallback(ClientData data[], Qor_Interp *interp, int result)
{
    int objc = DataInt(data[0]);
    Qor_Obj *const *objv = static_cast<Qor_Obj *const *>(data[1]);
    int i = DataInt(data[2]);
    int value;
    result = TakeCondition(interp, result, data[3], &value);
    if (result != QOR_OK) {
	return result;
    }

    // Zero can mean "none" because word 0 is the command name and so can never be a script.
    int thenScriptIndex = 0;	/* 0: no script chosen yet */
    for (;;) {
	i++;
	if (i >= objc) {
	    return IfMissing(interp, "script following", objv[i - 1]);
	}
	if (WORD_IS(objv[i], "then")) {
	    i++;
	    if (i >= objc) {
		return IfMissing(interp, "script following", objv[i - 1]);
	    }
	}
	if (value) {
	    /* Later conditions are only checked for shape, never evaluated. */
	    thenScriptIndex = i;
	    // Cleared so that the clauses still to be walked cannot replace the script already chosen.
	    // The walk goes on only to find malformed clauses before anything is run.
	    value = 0;
	}
	i++;
	if (i >= objc) {
	    if (thenScriptIndex) {
		return IfRunScript(interp, objv, thenScriptIndex);
	    }
	    // No condition held and there is no else clause: the result is empty, not the value of the
	    // last condition.
	    Qor_ResetResult(interp);
	    return QOR_OK;
	}
	if (!WORD_IS(objv[i], "elseif")) {
	    break;
	}
	i++;
	if (i >= objc) {
	    return IfMissing(interp, "expression after", objv[i - 1]);
	}
	// With no script chosen yet this condition has to be evaluated, so the walk stops here and
	// resumes in a new call of this callback. Otherwise the expression is stepped over.
	if (!thenScriptIndex) {
	    return PushCondition(interp, objv[i], IfConditionCallback,
		    IntData(objc), const_cast<Qor_Obj **>(objv), IntData(i));
	}
    }

    /* What is left is the else clause, with or without its keyword. */
    if (WORD_IS(objv[i], "else")) {
	i++;
	if (i >= objc) {
	    return IfMissing(interp, "script following", objv[i - 1]);
	}
    }
    // The else script must be the last word. In "if 0 a b" the index is 3, which equals objc - 1,
    // so b is accepted as an else clause without its keyword.
    if (i < objc - 1) {
	return QorErrorf(interp, "QOR WRONGARGS",
		"wrong # args: extra words after \"else\" clause in \"if\" command");
    }
    return IfRunScript(interp, objv, thenScriptIndex ? thenScriptIndex : i);
}

/* ---------------------------------------------------------------------
 * for and while. The loop state lives in a value-record slot, like the
 * NRE callbacks themselves.
 */

struct ForIterData {
    // The scripts and the condition are borrowed from the command's words; no reference is taken.
    // The record passes from callback to callback, and the one that ends the loop frees it.
    Qor_Obj *cond;
    Qor_Obj *body;
    Qor_Obj *next;		/* step script; none for while */
    const char *msg;		/* error line format for the body */
    const CmdFrame *invoker;
    int word;			/* the body's word index */
};
static_assert(sizeof(ForIterData) <= sizeof(Qor_Obj),
	"loop states are recycled through the value-record cache");

ForIterData *
NewForIterData(Qor_Interp *interp, Qor_Obj *cond, Qor_Obj *body, Qor_Obj *next,
	const char *msg, int word)
{
    // The memory comes from the cache that serves value records, which is why the size assertion
    // above must hold and why FreeForIterData gives it back through the matching call. The fields
    // are assigned directly, as no constructor runs.
    ForIterData *iterPtr = reinterpret_cast<ForIterData *>(QorThreadAllocObj());
    iterPtr->cond = cond;
    iterPtr->body = body;
    iterPtr->next = next;
    iterPtr->msg = msg;
    iterPtr->invoker = I(interp)->cmdFramePtr;
    iterPtr->word = word;
    return iterPtr;
}

inline void
FreeForIterData(ForIterData *iterPtr)
{
    QorThreadFreeObj(reinterpret_cast<Qor_Obj *>(iterPtr));
}

int ForCondCallback(ClientData data[], Qor_Interp *interp, int result);
int ForNextCallback(ClientData data[], Qor_Interp *interp, int result);
int ForPostNextCallback(ClientData data[], Qor_Interp *interp, int result);

// Runs after the start script of for. Any code but ok ends the command before the first test, and
// a break or continue there is passed on unchanged. On success the loop enters through
// QorNRForIterCallback, which tests the condition before the first pass.
int
ForSetupCallback(ClientData data[], Qor_Interp *interp, int result)
{
    ForIterData *iterPtr = static_cast<ForIterData *>(data[0]);
    if (result != QOR_OK) {
	if (result == QOR_ERROR) {
	    Qor_AddErrorInfo(interp, "\n    (\"for\" initial command)");
	}
	FreeForIterData(iterPtr);
	return result;
    }
    Qor_NRAddCallback(interp, QorNRForIterCallback, iterPtr, nullptr, nullptr,
	    nullptr);
    return QOR_OK;
}

// Decides whether another pass is made. A false condition ends the loop with an empty result,
// which wipes out whatever the last body left behind.
int
ForCondCallback(ClientData data[], Qor_Interp *interp, int result)
{
    ForIterData *iterPtr = static_cast<ForIterData *>(data[0]);
    int value;
    int code = TakeCondition(interp, result, data[3], &value);
    if (code != QOR_OK) {
	FreeForIterData(iterPtr);
	return code;
    }
    if (!value) {
	FreeForIterData(iterPtr);
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // What follows the body is queued before the body itself. With a step script that is
    // ForNextCallback; while has none and returns straight to QorNRForIterCallback for the next
    // test.
    Qor_NRAddCallback(interp,
	    iterPtr->next ? ForNextCallback : QorNRForIterCallback, iterPtr,
	    nullptr, nullptr, nullptr);
    return QorNREvalObjEx(interp, iterPtr->body, 0, iterPtr->invoker,
	    iterPtr->word);
}

// Receives the body's code in a for loop. Ok and continue both lead to the step script, so
// continue does not skip the step.
int
ForNextCallback(ClientData data[], Qor_Interp *interp, int result)
{
    ForIterData *iterPtr = static_cast<ForIterData *>(data[0]);
    if (result == QOR_OK || result == QOR_CONTINUE) {
	Qor_NRAddCallback(interp, ForPostNextCallback, iterPtr, nullptr,
		nullptr, nullptr);
	return QorNREvalObjEx(interp, iterPtr->next, 0, iterPtr->invoker, 3);
    }
    // Break, error and other codes skip the step script. QorNRForIterCallback then does the
    // ending: it turns break into ok, adds the line note to an error and frees the state.
    Qor_NRAddCallback(interp, QorNRForIterCallback, iterPtr, nullptr, nullptr,
	    nullptr);
    return result;
}

// Receives the step script's code. Ok leads to the next test; for break, QorNRForIterCallback gets
// the same code and finishes the loop normally. The remaining codes, continue included, end the
// loop and are returned as they are.
int
ForPostNextCallback(ClientData data[], Qor_Interp *interp, int result)
{
    ForIterData *iterPtr = static_cast<ForIterData *>(data[0]);
    if (result == QOR_OK || result == QOR_BREAK) {
	/* A break in the step script ends the loop. */
	Qor_NRAddCallback(interp, QorNRForIterCallback, iterPtr, nullptr,
		nullptr, nullptr);
	return result;
    }
    if (result == QOR_ERROR) {
	Qor_AddErrorInfo(interp, "\n    (\"for\" loop-end command)");
    }
    FreeForIterData(iterPtr);
    return result;
}

/* ---------------------------------------------------------------------
 * foreach and lmap. The state is one block on the interpreter stack.
 */

struct ForeachState {
    Qor_Obj *bodyPtr;
    const CmdFrame *invoker;
    int bodyWord;
    // Passes completed so far; the loop runs while this stays below iterations, the largest pass
    // count that any pair needs.
    int iteration;
    int iterations;
    int listCount;
    int collect;
    Qor_Obj *collected;		/* lmap: the body results */
    Qor_Obj **varList;		/* per pair: private copies of the lists */
    Qor_Obj **valueList;
    Qor_Obj ***varNames;	/* their elements */
    Qor_Obj ***values;
    int *varCount;
    int *valueCount;
    // Per pair, the index of the next value to hand out. It carries over from pass to pass, and
    // that is how a list is consumed in groups.
    int *nextValue;
};

inline const char *
EachName(const ForeachState *statePtr)
{
    return statePtr->collect ? "lmap" : "foreach";
}

// Frees the state from any point after the pointers were cleared in EachloopCmd: lists not yet
// copied are null and are skipped. The references go first, since the arrays holding them lie in
// the block released at the end.
void
ForeachCleanup(Qor_Interp *interp, ForeachState *statePtr)
{
    for (int i = 0; i < statePtr->listCount; i++) {
	if (statePtr->varList[i] != nullptr) {
	    Qor_DecrRefCount(statePtr->varList[i]);
	}
	if (statePtr->valueList[i] != nullptr) {
	    Qor_DecrRefCount(statePtr->valueList[i]);
	}
    }
    if (statePtr->collected != nullptr) {
	Qor_DecrRefCount(statePtr->collected);
    }
    QorStackFree(interp, statePtr);
}

/* Sets the loop variables for the current iteration. */
int
ForeachAssignments(Qor_Interp *interp, ForeachState *statePtr)
{
    for (int i = 0; i < statePtr->listCount; i++) {
	for (int v = 0; v < statePtr->varCount[i]; v++) {
	    // Holds the value while the variable is set, and also frees a new empty value when that
	    // fails.
	    ObjRef valuePtr;
	    int k = statePtr->nextValue[i];
	    // A list that runs short supplies empty values and its index stays put. With variables {a
	    // b} and values {1 2 3}, the second pass sets a to 3 and b to an empty string.
	    if (k < statePtr->valueCount[i]) {
		valuePtr = ObjRef(statePtr->values[i][k]);
		statePtr->nextValue[i] = k + 1;
	    } else {
		valuePtr = ObjRef(Qor_NewObj());
	    }
	    Qor_Obj *namePtr = statePtr->varNames[i][v];
	    if (Qor_ObjSetVar2(interp, namePtr, nullptr, valuePtr.get(),
		    QOR_VAR_REPORT) == nullptr) {
		Qor_AppendObjToErrorInfo(interp, Qor_ObjPrintf(
			"\n    (setting %s loop variable \"%s\")",
			EachName(statePtr), Qor_GetString(namePtr)));
		// Variables set earlier in this pass keep their new values; nothing is rolled back.
		return QOR_ERROR;
	    }
	}
    }
    return QOR_OK;
}

// Receives the code of each body run and starts the next one. For lmap only an ok pass adds its
// result, so continue leaves an element out and break returns what was collected before it. Each
// path that does not start another body releases the state.
int
ForeachLoopStep(ClientData data[], Qor_Interp *interp, int result)
{
    ForeachState *statePtr = static_cast<ForeachState *>(data[0]);
    switch (result) {
    case QOR_OK:
	if (statePtr->collect) {
	    Qor_ListObjAppendElement(interp, statePtr->collected,
		    Qor_GetObjResult(interp));
	}
	break;
    case QOR_CONTINUE:
	break;
    case QOR_BREAK:
	goto finish;
    case QOR_ERROR:
	NoteErrorLine(interp, "\n    (\"%s\" body line %d)", EachName(statePtr));
	ForeachCleanup(interp, statePtr);
	return result;
    default:
	ForeachCleanup(interp, statePtr);
	return result;
    }

    if (++statePtr->iteration < statePtr->iterations) {
	// Polled on each pass because an empty body would otherwise give a cancellation no chance to
	// stop the loop.
	if (QorPollCancel(interp) != QOR_OK
		|| ForeachAssignments(interp, statePtr) != QOR_OK) {
	    ForeachCleanup(interp, statePtr);
	    return QOR_ERROR;
	}
	Qor_NRAddCallback(interp, ForeachLoopStep, statePtr, nullptr, nullptr,
		nullptr);
	return QorNREvalObjEx(interp, statePtr->bodyPtr, 0, statePtr->invoker,
		statePtr->bodyWord);
    }

  finish:
    if (statePtr->collect) {
	// The result must be set before the cleanup, which drops the state's own reference to the
	// collected list.
	Qor_SetObjResult(interp, statePtr->collected);
    } else {
	Qor_ResetResult(interp);
    }
    ForeachCleanup(interp, statePtr);
    return QOR_OK;
}

int
EachloopCmd(Qor_Interp *interp, int objc, Qor_Obj *const objv[], int collect)
{
    // Name, body and pairs always make an even number of words. Six words give (6 - 2) / 2 = 2
    // pairs, and four is the least that holds one pair.
    if (objc < 4 || (objc % 2) != 0) {
	Qor_WrongNumArgs(interp, 1, objv, "varList list ?varList list ...? command");
	return QOR_ERROR;
    }
    int listCount = (objc - 2) / 2;

    /* Pointer arrays first, then the int arrays, so all stay aligned. */
    std::size_t bytes = sizeof(ForeachState)
	    + (std::size_t) listCount * (4 * sizeof(void *) + 3 * sizeof(int));
    ForeachState *statePtr = static_cast<ForeachState *>(
	    QorStackAlloc(interp, (int) bytes));
    // The arrays start right behind the header. Each pair takes one element in each of four
    // pointer arrays and three int arrays; the carving below must use up exactly what was counted
    // in bytes.
    char *p = reinterpret_cast<char *>(statePtr + 1);
    statePtr->varList = reinterpret_cast<Qor_Obj **>(p);
    statePtr->valueList = statePtr->varList + listCount;
    statePtr->varNames = reinterpret_cast<Qor_Obj ***>(statePtr->valueList + listCount);
    statePtr->values = statePtr->varNames + listCount;
    statePtr->varCount = reinterpret_cast<int *>(statePtr->values + listCount);
    statePtr->valueCount = statePtr->varCount + listCount;
    statePtr->nextValue = statePtr->valueCount + listCount;
    statePtr->bodyPtr = objv[objc - 1];
    statePtr->bodyWord = objc - 1;
    statePtr->invoker = I(interp)->cmdFramePtr;
    statePtr->iteration = 0;
    statePtr->iterations = 0;
    statePtr->listCount = listCount;
    statePtr->collect = collect;
    statePtr->collected = nullptr;
    // Must come before the first exit through ForeachCleanup, which reads these pointers for all
    // pairs, including those the copying loop has not reached.
    for (int i = 0; i < listCount; i++) {
	statePtr->varList[i] = nullptr;
	statePtr->valueList[i] = nullptr;
	statePtr->nextValue[i] = 0;
    }
    if (collect) {
	statePtr->collected = Qor_NewObj();
	Qor_IncrRefCount(statePtr->collected);
    }

    for (int i = 0; i < listCount; i++) {
	/* Private copies: the body may change the variables holding them. */
	Qor_Obj *copyPtr = QorListObjCopy(interp, objv[1 + 2 * i]);
	if (copyPtr == nullptr) {
	    ForeachCleanup(interp, statePtr);
	    return QOR_ERROR;
	}
	Qor_IncrRefCount(copyPtr);
	statePtr->varList[i] = copyPtr;
	Qor_ListObjGetElements(nullptr, copyPtr, &statePtr->varCount[i],
		&statePtr->varNames[i]);
	// An empty variable list would use up no values, and its count is the divisor in the pass
	// computation below.
	if (statePtr->varCount[i] < 1) {
	    QorErrorf(interp, nullptr, "%s varlist is empty", EachName(statePtr));
	    Qor_SetErrorCode(interp, "QOR", "OPERATION",
		    collect ? "LMAP" : "FOREACH", "NEEDVARS",
		    static_cast<char *>(nullptr));
	    ForeachCleanup(interp, statePtr);
	    return QOR_ERROR;
	}
	copyPtr = QorListObjCopy(interp, objv[2 + 2 * i]);
	if (copyPtr == nullptr) {
	    ForeachCleanup(interp, statePtr);
	    return QOR_ERROR;
	}
	Qor_IncrRefCount(copyPtr);
	statePtr->valueList[i] = copyPtr;
	Qor_ListObjGetElements(nullptr, copyPtr, &statePtr->valueCount[i],
		&statePtr->values[i]);
	// Rounds up so that a partial group gets a pass of its own: 3 values for 2 variables give (3 +
	// 2 - 1) / 2 = 2. The sum is made in long long so that two large counts cannot overflow an
	// int.
	long long needed = ((long long) statePtr->valueCount[i]
		+ statePtr->varCount[i] - 1) / statePtr->varCount[i];
	if (needed > statePtr->iterations) {
	    statePtr->iterations = (int) needed;
	}
    }

    // All value lists are empty. The body never runs, no loop variable is touched, and lmap
    // returns an empty result like foreach.
    if (statePtr->iterations == 0) {
	ForeachCleanup(interp, statePtr);
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // The first pass is prepared here; later ones are prepared in ForeachLoopStep.
    if (ForeachAssignments(interp, statePtr) != QOR_OK) {
	ForeachCleanup(interp, statePtr);
	return QOR_ERROR;
    }
    Qor_NRAddCallback(interp, ForeachLoopStep, statePtr, nullptr, nullptr,
	    nullptr);
    return QorNREvalObjEx(interp, statePtr->bodyPtr, 0, statePtr->invoker,
	    statePtr->bodyWord);
}

/* ---------------------------------------------------------------------
 * switch.
 */

enum SwitchMode { SWITCH_EXACT, SWITCH_GLOB, SWITCH_REGEXP };

/* Sets a match variable of switch -regexp (or of its default arm). */
bool
SetSwitchVar(Qor_Interp *interp, Qor_Obj *varPtr, Qor_Obj *valuePtr)
{
    // Takes a reference for the length of the call, so that a new value without other holders is
    // freed when setting the variable fails.
    ObjRef hold(valuePtr);
    return Qor_ObjSetVar2(interp, varPtr, nullptr, valuePtr, QOR_VAR_REPORT)
	    != nullptr;
}

/*
 * Matches one regexp arm: 1 match, 0 none, -1 error. With index or match
 * variables the ranges are stored, index variable first.
 */
int
SwitchRegexpMatch(Qor_Interp *interp, Qor_Obj *patternPtr, Qor_Obj *stringPtr,
	int noCase, Qor_Obj *indexVarPtr, Qor_Obj *matchVarPtr)
{
    if (qorSwitchRegexpProc == nullptr) {
	QorErrorf(interp, "QOR UNBUILT",
		"regular expressions are not available in this build");
	return -1;
    }
    const QorRegexpRange *ranges = nullptr;
    int numRanges = 0;
    int matched = qorSwitchRegexpProc(interp, patternPtr, stringPtr,
	    noCase ? 11 : 3, &ranges, &numRanges);
    // Errors and misses return before any variable is written, so a failed arm leaves the
    // variables as they were. Without variables there is no need to look at the ranges.
    if (matched <= 0 || (indexVarPtr == nullptr && matchVarPtr == nullptr)) {
	return matched;
    }
    ObjRef indices(indexVarPtr ? Qor_NewObj() : nullptr);
    ObjRef matches(matchVarPtr ? Qor_NewObj() : nullptr);
    for (int j = 0; j < numRanges; j++) {
	int start = ranges[j].start;
	int end = ranges[j].end;
	if (indices) {
	    Qor_Obj *pair[2];
	    // The ranges carry an exclusive end, while the script sees an inclusive one: start 1 and
	    // end 4 are stored as the pair 1 3.
	    if (end > 0) {
		pair[0] = Qor_NewIntObj(start);
		pair[1] = Qor_NewIntObj(end - 1);
	    } else {
		pair[0] = Qor_NewIntObj(-1);
		pair[1] = Qor_NewIntObj(-1);
	    }
	    Qor_ListObjAppendElement(nullptr, indices.get(),
		    Qor_NewListObj(2, pair));
	}
	if (matches) {
	    // A group that took no part in the match gives an empty string, so the list keeps one
	    // element per range and positions still correspond to groups.
	    Qor_Obj *textPtr = (start >= 0 && end >= start)
		    ? Qor_GetRange(stringPtr, start, end - 1) : Qor_NewObj();
	    Qor_ListObjAppendElement(nullptr, matches.get(), textPtr);
	}
    }
    if (indexVarPtr && !SetSwitchVar(interp, indexVarPtr, indices.get())) {
	return -1;
    }
    if (matchVarPtr && !SetSwitchVar(interp, matchVarPtr, matches.get())) {
	return -1;
    }
    return 1;
}

/* At most 50 bytes of a pattern, cut at a character boundary. */
int
ArmTextLength(const char *bytes, int length, bool *overflowPtr)
{
    const int limit = 50;
    *overflowPtr = length > limit;
    if (!*overflowPtr) {
	return length;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character occupies
    // bytes 49 and 50, the cut at 50 falls on its second byte and moves back to 49, so 49 bytes
    // are shown and the character is left out whole.
    int cut = limit;
    while (cut > 0 && (((unsigned char) bytes[cut]) & 0xC0) == 0x80) {
	cut--;
    }
    return cut;
}

// Runs after the chosen body, whatever its code. It takes over the pattern reference made in
// QorNRSwitchObjCmd and releases the location record, if there is one, which had to outlive the
// body.
int
SwitchPostProc(ClientData data[], Qor_Interp *interp, int result)
{
    CmdFrame *ctxPtr = static_cast<CmdFrame *>(data[0]);
    ObjRef patternPtr;
    // The local reference is made before the queued one is dropped, so the pattern text remains
    // valid for the error note.
    patternPtr = ObjRef(static_cast<Qor_Obj *>(data[1]));
    Qor_DecrRefCount(static_cast<Qor_Obj *>(data[1]));
    if (ctxPtr != nullptr) {
	QorStackFree(interp, ctxPtr);
    }
    if (result == QOR_ERROR) {
	int length;
	const char *pattern = Qor_GetStringFromObj(patternPtr.get(), &length);
	bool overflow;
	int shown = ArmTextLength(pattern, length, &overflow);
	Qor_AppendObjToErrorInfo(interp, Qor_ObjPrintf(
		"\n    (\"%.*s%s\" arm line %d)", shown, pattern,
		overflow ? "..." : "", Qor_GetErrorLine(interp)));
    }
    return result;
}

int
SwitchError(Qor_Interp *interp, const char *errorCode, Qor_Obj *msgPtr)
{
    Qor_SetObjResult(interp, msgPtr);
    Qor_SetObjErrorCode(interp, Qor_NewStringObj(errorCode, -1));
    return QOR_ERROR;
}

/* ---------------------------------------------------------------------
 * subst. The template is parsed once per call; command substitutions
 * are handed to the NRE driver, one callback per bracket.
 */

struct SubstState {
    Qor_Obj *templatePtr;	/* held: the tokens point into its text */
    Qor_Obj *savedError;	/* deferred syntax error, or none */
    Qor_Obj *accum;		/* held; none until something is substituted */
    int next;			/* token to do next */
    int flags;
    Qor_Parse parse;
};

// Adds a value to the accumulator. The first piece is kept as the object itself, so a template
// made of a single variable gives back that very value and not a string copy of it.
void
SubstAppendObj(SubstState *statePtr, Qor_Obj *piecePtr)
{
    if (statePtr->accum == nullptr) {
	statePtr->accum = piecePtr;	/* a lone piece is the value itself */
	Qor_IncrRefCount(piecePtr);
	return;
    }
    // The accumulator may still be the variable's own value or the interpreter's result. Appending
    // in place would change it for its other holders, so a shared one is duplicated first.
    if (Qor_IsShared(statePtr->accum)) {
	Qor_Obj *dupPtr = Qor_DuplicateObj(statePtr->accum);
	Qor_IncrRefCount(dupPtr);
	Qor_DecrRefCount(statePtr->accum);
	statePtr->accum = dupPtr;
    }
    Qor_AppendObjToObj(statePtr->accum, piecePtr);
}

void
SubstAppendBytes(SubstState *statePtr, const char *bytes, int length)
{
    if (statePtr->accum == nullptr) {
	statePtr->accum = Qor_NewStringObj(bytes, length);
	Qor_IncrRefCount(statePtr->accum);
	return;
    }
    if (Qor_IsShared(statePtr->accum)) {
	Qor_Obj *dupPtr = Qor_DuplicateObj(statePtr->accum);
	Qor_IncrRefCount(dupPtr);
	Qor_DecrRefCount(statePtr->accum);
	statePtr->accum = dupPtr;
    }
    Qor_AppendToObj(statePtr->accum, bytes, length);
}

void
SubstCleanup(SubstState *statePtr)
{
    // The parse goes before the template because its tokens point into the template's text.
    Qor_FreeParse(&statePtr->parse);
    if (statePtr->accum != nullptr) {
	Qor_DecrRefCount(statePtr->accum);
    }
    if (statePtr->savedError != nullptr) {
	Qor_DecrRefCount(statePtr->savedError);
    }
    Qor_DecrRefCount(statePtr->templatePtr);
    Qor_Free(statePtr);
}

/* Ends the substitution with what was accumulated. */
int
SubstFinish(Qor_Interp *interp, SubstState *statePtr, bool raiseSaved)
{
    int code = QOR_OK;
    if (raiseSaved && statePtr->savedError != nullptr) {
	/* The text before a syntax error is substituted, then it fails. */
	Qor_ResetResult(interp);
	Qor_SetObjResult(interp, statePtr->savedError);
	code = QOR_ERROR;
    } else if (statePtr->accum != nullptr) {
	Qor_SetObjResult(interp, statePtr->accum);
    } else {
	Qor_ResetResult(interp);
    }
    SubstCleanup(statePtr);
    return code;
}

// Bounds the mutual recursion of ReadSubstVariable and BuildIndex, which use one level of the C
// stack for each index nested in another.
constexpr int kMaxIndexDepth = 1000;

int ReadSubstVariable(Qor_Interp *interp, const Qor_Token *tokenPtr, int flags,
	int depth, ObjRef *valuePtr);

/*
 * Builds the value of an array index from its tokens. Without
 * QOR_SUBST_COMMANDS a bracket in the index stays text, so a template
 * from outside never runs a command. A non-ok code leaves the script's
 * result in the interpreter.
 */
int
BuildIndex(Qor_Interp *interp, const Qor_Token *tokenPtr, int count, int flags,
	int depth, ObjRef *indexPtr)
{
    // indexPtr gets its reference at once, so the value is released by its owner on the early
    // returns below.
    Qor_Obj *indexObj = Qor_NewObj();
    *indexPtr = ObjRef(indexObj);
    for (int i = 0; i < count; i++) {
	const Qor_Token *t = tokenPtr + i;
	switch (t->type) {
	case QOR_TOKEN_TEXT:
	    Qor_AppendToObj(indexObj, t->start, t->size);
	    break;
	case QOR_TOKEN_BS: {
	    char buf[QOR_UTF_MAX + 1];
	    int n = QorParseBackslash(t->start, t->size, nullptr, buf);
	    Qor_AppendToObj(indexObj, buf, n);
	    break;
	}
	case QOR_TOKEN_COMMAND: {
	    if (!(flags & QOR_SUBST_COMMANDS)) {
		Qor_AppendToObj(indexObj, t->start, t->size);
		break;
	    }
	    Interp *iPtr = I(interp);
	    // The bracket is run by direct recursion, not through a callback, so it counts as a
	    // nesting level while it is checked and evaluated. The count must be lowered again on both
	    // outcomes.
	    iPtr->numLevels++;
	    int code = QorInterpReady(interp);
	    if (code == QOR_OK) {
		// Start and size include the brackets; adding 1 and taking off 2 leaves the script between
		// them.
		code = QorEvalEx(interp, t->start + 1, t->size - 2, 0, 1,
			nullptr, nullptr);
	    }
	    iPtr->numLevels--;
	    if (code != QOR_OK) {
		return code;
	    }
	    Qor_AppendObjToObj(indexObj, Qor_GetObjResult(interp));
	    break;
	}
	case QOR_TOKEN_VARIABLE: {
	    ObjRef valuePtr;
	    int code = ReadSubstVariable(interp, t, flags, depth + 1, &valuePtr);
	    if (code != QOR_OK) {
		return code;
	    }
	    Qor_AppendObjToObj(indexObj, valuePtr.get());
	    // Skips the tokens that belong to the nested variable, which ReadSubstVariable has already
	    // used; the loop's own increment then steps over the variable token itself.
	    i += t->numComponents;
	    break;
	}
	default:
	    Qor_Panic("unexpected token type in QorSubstCompile: %d", t->type);
	}
    }
    return QOR_OK;
}

int
ReadSubstVariable(Qor_Interp *interp, const Qor_Token *tokenPtr, int flags,
	int depth, ObjRef *valuePtr)
{
    if (depth > kMaxIndexDepth) {
	return QorErrorf(interp, "QOR LIMIT STACK",
		"too many nested evaluations (infinite loop?)");
    }
    ObjRef indexPtr;
    // Token 0 is the variable, token 1 its name, and from token 2 on come the parts of the index.
    // For $a(x$i) there are 4 components, of which the 3 behind the name go to BuildIndex. A plain
    // variable has one component and keeps indexPtr empty.
    if (tokenPtr->numComponents > 1) {
	int code = BuildIndex(interp, tokenPtr + 2, tokenPtr->numComponents - 1,
		flags, depth, &indexPtr);
	if (code != QOR_OK) {
	    return code;
	}
    }
    ObjRef namePtr(Qor_NewStringObj(tokenPtr[1].start, tokenPtr[1].size));
    Qor_Obj *value = Qor_ObjGetVar2(interp, namePtr.get(), indexPtr.get(),
	    QOR_VAR_REPORT);
    if (value == nullptr) {
	return QOR_ERROR;
    }
    *valuePtr = ObjRef(value);
    return QOR_OK;
}

int SubstStep(Qor_Interp *interp, SubstState *statePtr);

/*
 * What a command substitution's completion code does: break ends the
 * substitution, continue drops the piece, error propagates, and return
 * and other codes substitute the script's result. Returns true when the
 * substitution goes on; otherwise it has ended with *codePtr.
 */
bool
SubstPieceDone(Qor_Interp *interp, SubstState *statePtr, int result,
	Qor_Obj *piecePtr, int *codePtr)
{
    // Break and error destroy the state before returning false, so a caller must not touch
    // statePtr after that.
    switch (result) {
    case QOR_OK:
	SubstAppendObj(statePtr, piecePtr);
	return true;
    case QOR_BREAK:
	*codePtr = SubstFinish(interp, statePtr, false);
	return false;
    case QOR_CONTINUE:
	return true;
    case QOR_ERROR:
	SubstCleanup(statePtr);
	*codePtr = QOR_ERROR;
	return false;
    default:
	// Uses the interpreter's result and not piecePtr, which is null when a variable's index ended
	// with one of these codes.
	SubstAppendObj(statePtr, Qor_GetObjResult(interp));
	return true;
    }
}

// Resumes the walk after a bracketed script. SubstStep moved the index past the command token
// before starting the script, so the walk simply goes on with the next token.
int
SubstCommandDone(ClientData data[], Qor_Interp *interp, int result)
{
    SubstState *statePtr = static_cast<SubstState *>(data[0]);
    int code;
    if (!SubstPieceDone(interp, statePtr, result, Qor_GetObjResult(interp),
	    &code)) {
	return code;
    }
    return SubstStep(interp, statePtr);
}

// Handles tokens until one needs a script run or the end is reached. Text, backslashes and
// variables are dealt with in the loop; a command returns to the driver and comes back through
// SubstCommandDone.
int
SubstStep(Qor_Interp *interp, SubstState *statePtr)
{
    Qor_Parse *parsePtr = &statePtr->parse;
    while (statePtr->next < parsePtr->numTokens) {
	const Qor_Token *tokenPtr = parsePtr->tokenPtr + statePtr->next;
	switch (tokenPtr->type) {
	case QOR_TOKEN_TEXT:
	    SubstAppendBytes(statePtr, tokenPtr->start, tokenPtr->size);
	    statePtr->next++;
	    break;
	case QOR_TOKEN_BS: {
	    char buf[QOR_UTF_MAX + 1];
	    int n = QorParseBackslash(tokenPtr->start, tokenPtr->size, nullptr, buf);
	    SubstAppendBytes(statePtr, buf, n);
	    statePtr->next++;
	    break;
	}
	case QOR_TOKEN_VARIABLE: {
	    // Advanced beforehand, past the variable and its components, because SubstPieceDone may
	    // free the state.
	    statePtr->next += tokenPtr->numComponents + 1;
	    ObjRef valuePtr;
	    int code = ReadSubstVariable(interp, tokenPtr, statePtr->flags, 0,
		    &valuePtr);
	    /* Only an index with a command can yield other codes than ok. */
	    if (!SubstPieceDone(interp, statePtr, code, valuePtr.get(), &code)) {
		return code;
	    }
	    break;
	}
	case QOR_TOKEN_COMMAND: {
	    statePtr->next++;
	    Qor_Obj *scriptPtr = Qor_NewStringObj(tokenPtr->start + 1,
		    tokenPtr->size - 2);
	    Qor_NRAddCallback(interp, SubstCommandDone, statePtr, nullptr,
		    nullptr, nullptr);
	    return QorNREvalObjEx(interp, scriptPtr, 0, nullptr,
		    QOR_NO_LOCATION_WORD);
	}
	default:
	    Qor_Panic("unexpected token type in QorSubstCompile: %d",
		    tokenPtr->type);
	}
    }
    // Reaching the end is the normal finish, and only here is a syntax error saved by the parser
    // raised.
    return SubstFinish(interp, statePtr, true);
}

/*
 * Without QOR_SUBST_COMMANDS the parser still scans array indices with
 * every substitution; their brackets become plain text here, so a
 * template from outside never runs a command.
 */
void
IndexCommandsToText(Qor_Parse *parsePtr)
{
    // Goes over the flat token array, so brackets inside array indices at any depth are found as
    // well. Start and size stay as they are, and so the text keeps its square brackets.
    for (int i = 0; i < parsePtr->numTokens; i++) {
	if (parsePtr->tokenPtr[i].type == QOR_TOKEN_COMMAND) {
	    parsePtr->tokenPtr[i].type = QOR_TOKEN_TEXT;
	}
    }
}

/* A variable token that must be compiled inside a catch range. */
bool
IndexHasCommand(const Qor_Token *tokenPtr)
{
    // Begins at 2 because token 1 is the name. Components of nested variables lie in the same run
    // of tokens, so a command in an inner index is found too.
    for (int i = 2; i <= tokenPtr->numComponents; i++) {
	if (tokenPtr[i].type == QOR_TOKEN_COMMAND) {
	    return true;
	}
    }
    return false;
}

/* Joins the pieces on the stack, at most 255 at a time. */
void
EmitJoin(CompileEnv *envPtr, int *countPtr)
{
    // The instruction has a one-byte count. Joining 255 values leaves one, so each round lowers
    // the count by 254: 600 pieces go to 346, then 92, and the final join makes one.
    while (*countPtr > 255) {
	QorEmitInstInt1(INST_CONCAT1, 255, envPtr);
	*countPtr -= 254;
    }
    if (*countPtr > 1) {
	QorEmitInstInt1(INST_CONCAT1, *countPtr, envPtr);
	*countPtr = 1;
    }
}

void
FixupOrPanic(CompileEnv *envPtr, JumpFixup *fixupPtr, const char *which)
{
    // A nonzero return is treated as fatal. QorSubstCompile keeps plain offsets such as
    // breakOffset while it emits, and these rely on jumps being filled in without moving the code
    // behind them.
    if (QorFixupForwardJumpToHere(envPtr, fixupPtr)) {
	Qor_Panic("QorCompileSubstCmd: bad %s jump distance %d", which,
		QorCurrentOffset(envPtr) - (int) fixupPtr->codeOffset);
    }
}

/*
 * Templates run as cached bytecode; the token walker, with the same
 * semantics, serves interpreters that run without compilation.
 */
constexpr bool kRunCompiledTemplates = true;

/* The template's cached unit for these flags, compiled when stale. */
ByteCode *
CompileSubstObj(Qor_Interp *interp, Qor_Obj *objPtr, int flags)
{
    Interp *iPtr = I(interp);
    CallFrame *framePtr = iPtr->varFrame;
    // Inside a procedure the code is tied to that procedure's table of locals; elsewhere the
    // pointer is null. A template first compiled in one procedure is therefore compiled again when
    // another uses it.
    LocalCache *cachePtr = (framePtr != nullptr
	    && (framePtr->frameFlags & CF_PROC)) ? framePtr->localCache : nullptr;
    ByteCode *codePtr = QorByteCodeGet(objPtr, &qorSubstCodeType);
    // All four tests are needed: the same text gives different code under other flags, and the
    // code can also be out of date or belong to other locals.
    if (codePtr != nullptr
	    && DataInt(objPtr->internalRep.twoPtrValue.ptr2) == flags
	    && QorByteCodeValid(iPtr, codePtr)
	    && codePtr->localCachePtr == cachePtr) {
	return codePtr;
    }
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    CompileEnv *envPtr = static_cast<CompileEnv *>(Qor_Alloc(sizeof(CompileEnv)));
    QorInitCompileEnv(interp, envPtr, bytes, length, nullptr, 0);
    QorSubstCompile(interp, bytes, length, flags, 1, envPtr);
    QorEmitOpcode(INST_DONE, envPtr);
    codePtr = QorInitByteCodeObj(objPtr, &qorSubstCodeType, envPtr);
    // The flags are stored next to the code after it is installed; the cache test above compares
    // against them.
    objPtr->internalRep.twoPtrValue.ptr2 = IntData(flags);
    QorFreeCompileEnv(envPtr);
    Qor_Free(envPtr);
    if (cachePtr != nullptr) {
	// The code keeps its own counted reference to the table of locals, so the pointer compared on
	// the next call still refers to a live table.
	codePtr->localCachePtr = cachePtr;
	cachePtr->refCount++;
    }
    return codePtr;
}

int
SubstObjDone(ClientData data[], Qor_Interp *, int result)
{
    // Drops the reference that Qor_NRSubstObj took so that the template, and the code cached in
    // it, last until execution is over.
    Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
    return result;
}

/* ---------------------------------------------------------------------
 * Shared bits of the value-based command procedures.
 */

Qor_Obj *
SharedOne(Qor_Interp *interp)
{
    // The execution environment's shared constant. It is borrowed, so callers must neither modify
    // nor release it.
    return I(interp)->execEnv->constants[1];
}

/* An arm body already compiled with the lines of a sourced file. */
bool
ArmCompiledInFile(Qor_Obj *bodyPtr)
{
    const ByteCode *codePtr = QorByteCodeGet(bodyPtr, &qorByteCodeType);
    return codePtr != nullptr && codePtr->locType == QOR_LOCATION_SOURCE;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Module interface.
 */

int
QorNRForIterCallback(ClientData data[], Qor_Interp *interp, int result)
{
    ForIterData *iterPtr = static_cast<ForIterData *>(data[0]);
    switch (result) {
    case QOR_OK:
    case QOR_CONTINUE:
	/* An empty body reaches no command boundary: poll here. */
	result = QorPollCancel(interp);
	if (result != QOR_OK) {
	    break;
	}
	Qor_ResetResult(interp);
	return PushCondition(interp, iterPtr->cond, ForCondCallback, iterPtr,
		nullptr, nullptr);
    case QOR_ERROR:
	// msg is the format chosen by the command that made the state, with the body's line number as
	// its one argument.
	Qor_AppendObjToErrorInfo(interp,
		Qor_ObjPrintf(iterPtr->msg, Qor_GetErrorLine(interp)));
	break;
    case QOR_BREAK:
	result = QOR_OK;
	Qor_ResetResult(interp);
	break;
    default:
	break;
    }
    FreeForIterData(iterPtr);
    return result;
}

void
QorSubstCompile(Qor_Interp *interp, const char *bytes, int numBytes, int flags,
	int line, CompileEnv *envPtr)
{
    // Emits code that leaves exactly one value on the stack. Text, backslash sequences and plain
    // variables are pushed and joined later; a piece that can run a command is wrapped in a catch
    // range, so that its completion code can be examined in the same way as SubstPieceDone does
    // it.
    Qor_Parse parse;
    Qor_Obj *savedError = nullptr;
    QorSubstParse(interp, bytes, numBytes, flags, &parse, &savedError);
    if (!(flags & QOR_SUBST_COMMANDS)) {
	IndexCommandsToText(&parse);
    }

    int count = 0;		/* pieces on the stack not yet joined */
    int breakOffset = 0;	/* the jump4 every break goes through */
    // The line within the template, raised for each newline in its text, so that embedded scripts
    // get the right line numbers.
    int bline = line;
    if (parse.numTokens == 0 || (parse.tokenPtr[0].type != QOR_TOKEN_TEXT
	    && parse.tokenPtr[0].type != QOR_TOKEN_BS)) {
	/* Every later join needs a value below it. */
	QorPushLiteral(envPtr, "", 0);
	count++;
    }

    const Qor_Token *endTokenPtr = parse.tokenPtr + parse.numTokens;
    for (const Qor_Token *tokenPtr = parse.tokenPtr; tokenPtr < endTokenPtr;
	    tokenPtr += tokenPtr->numComponents + 1) {
	switch (tokenPtr->type) {
	case QOR_TOKEN_TEXT:
	    QorPushLiteral(envPtr, tokenPtr->start, tokenPtr->size);
	    for (int i = 0; i < tokenPtr->size; i++) {
		bline += (tokenPtr->start[i] == '\n');
	    }
	    count++;
	    continue;
	case QOR_TOKEN_BS: {
	    char buf[QOR_UTF_MAX + 1];
	    int n = QorParseBackslash(tokenPtr->start, tokenPtr->size, nullptr, buf);
	    QorPushLiteral(envPtr, buf, n);
	    count++;
	    continue;
	}
	// A variable without a command in its index gives a value or an error, so it needs no catch
	// range and can wait for the next join.
	case QOR_TOKEN_VARIABLE:
	    if (!IndexHasCommand(tokenPtr)) {
		envPtr->line = bline;
		QorCompileVarSubst(interp, tokenPtr, envPtr);
		bline = envPtr->line;
		count++;
		continue;
	    }
	    break;
	case QOR_TOKEN_COMMAND:
	    break;
	default:
	    Qor_Panic("unexpected token type in QorCompileSubstCmd: %d",
		    tokenPtr->type);
	}

	/* A command, or a variable whose index runs one: examine its code. */
	EmitJoin(envPtr, &count);
	// Emitted once, before the first guarded piece: a jump with a blank distance, and a jump
	// around it for the normal path. Breaks go back to it, and its distance is filled in at the
	// end when the target is known. Zero can mean "not made yet" because code has already been
	// emitted ahead of it.
	if (breakOffset == 0) {
	    JumpFixup startFixup;
	    QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &startFixup);
	    breakOffset = QorCurrentOffset(envPtr);
	    QorEmitInstInt4(INST_JUMP4, 0, envPtr);
	    FixupOrPanic(envPtr, &startFixup, "start");
	}

	envPtr->line = bline;
	// The pieces so far were joined just before, so when the range is entered a single accumulated
	// value lies below whatever the script pushes.
	int catchRange = QorCreateExceptRange(CATCH_RANGE, envPtr);
	QorEmitInstInt4(INST_BEGIN_CATCH4, catchRange, envPtr);
	QorExceptionRangeStarts(envPtr, catchRange);
	if (tokenPtr->type == QOR_TOKEN_COMMAND) {
	    QorCompileScript(interp, tokenPtr->start + 1, tokenPtr->size - 2,
		    envPtr);
	} else {
	    QorCompileVarSubst(interp, tokenPtr, envPtr);
	}
	count++;
	QorExceptionRangeEnds(envPtr, catchRange);

	JumpFixup okFixup, returnFixup, breakFixup, continueFixup, otherFixup;
	JumpFixup endFixup;
	QorEmitOpcode(INST_END_CATCH, envPtr);
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &okFixup);
	// The ok path has jumped away with its value. The code that follows is reached from the catch,
	// without that value, so the depth count is corrected.
	QorAdjustStackDepth(envPtr, -1);

	/* Other codes: options, result and code, then one branch per code. */
	QorExceptionRangeTarget(envPtr, catchRange, QOR_CATCH_TARGET);
	QorEmitOpcode(INST_PUSH_RETURN_OPTS, envPtr);
	QorEmitOpcode(INST_PUSH_RESULT, envPtr);
	QorEmitOpcode(INST_PUSH_RETURN_CODE, envPtr);
	QorEmitOpcode(INST_END_CATCH, envPtr);
	QorEmitOpcode(INST_RETURN_CODE_BRANCH, envPtr);
	// The branch instruction selects among the slots that follow, in the order error, return,
	// break, continue, other. The no-op fills up the error slot; neither the order nor the size of
	// the slots may change.
	QorEmitOpcode(INST_RETURN_STK, envPtr);		/* error */
	QorEmitOpcode(INST_NOP, envPtr);
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &returnFixup);
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &breakFixup);
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &continueFixup);
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &otherFixup);
	// All four branches start with the options and the result on the stack; this puts the count
	// back to that state after the error slot has used them.
	QorAdjustStackDepth(envPtr, 1);

	/* Break: what was substituted so far is the value. */
	FixupOrPanic(envPtr, &breakFixup, "break");
	// Drops the result and the options, leaving the accumulated value alone on the stack.
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	int breakJump = QorCurrentOffset(envPtr) - breakOffset;
	// The short jump has a signed one-byte distance. Going back 100 bytes fits it, while 200 needs
	// the four-byte form.
	if (breakJump > 127) {
	    QorEmitInstInt4(INST_JUMP4, -breakJump, envPtr);
	} else {
	    QorEmitInstInt1(INST_JUMP1, -breakJump, envPtr);
	}
	// The next branch again starts with two values, although this one has popped them.
	QorAdjustStackDepth(envPtr, 2);

	/* Continue: the piece contributes nothing. */
	FixupOrPanic(envPtr, &continueFixup, "continue");
	QorEmitOpcode(INST_POP, envPtr);
	QorEmitOpcode(INST_POP, envPtr);
	// Jumps past the join, since without a piece there is only the accumulated value and nothing
	// to join it with.
	QorEmitForwardJump(envPtr, QOR_UNCONDITIONAL_JUMP, &endFixup);
	QorAdjustStackDepth(envPtr, 2);

	/* Return and other codes: the script's result is the piece. */
	FixupOrPanic(envPtr, &returnFixup, "return");
	FixupOrPanic(envPtr, &otherFixup, "other");
	// The options were pushed before the result. Swapping the two brings the options to the top,
	// where the pop removes them and the result stays as the piece.
	QorEmitInstInt4(INST_REVERSE, 2, envPtr);
	QorEmitOpcode(INST_POP, envPtr);

	FixupOrPanic(envPtr, &okFixup, "ok");
	// Both the ok path and the return path arrive with the accumulated value and one piece, which
	// become a single value here. The continue path lands just behind with one value as well, so
	// all paths agree on the depth.
	EmitJoin(envPtr, &count);
	FixupOrPanic(envPtr, &endFixup, "end");
	bline = envPtr->line;
    }
    EmitJoin(envPtr, &count);
    Qor_FreeParse(&parse);

    if (savedError != nullptr) {
	// The error code is placed behind the code for the text before it, so commands in that text
	// still run before the error is raised.
	Qor_SetObjResult(interp, savedError);
	Qor_DecrRefCount(savedError);
	QorCompileSyntaxError(interp, envPtr);
	QorAdjustStackDepth(envPtr, -1);
    }
    if (breakOffset > 0) {
	/* Every break lands after the deferred syntax error. */
	QorStoreInt4AtPtr(QorCurrentOffset(envPtr) - breakOffset,
		envPtr->codeStart + breakOffset + 1);
    }
}

int
QorSubstOptions(Qor_Interp *interp, int numOpts, Qor_Obj *const opts[],
	int *flagsPtr)
{
    static const char *const substOptions[] = {
	"-nobackslashes", "-nocommands", "-novariables", nullptr
    };
    // Runs parallel to substOptions, as the index found there selects the flag to clear. Both
    // tables must be kept in the same order.
    static const int clears[] = {
	QOR_SUBST_BACKSLASHES, QOR_SUBST_COMMANDS, QOR_SUBST_VARIABLES
    };
    int flags = QOR_SUBST_ALL;
    for (int i = 0; i < numOpts; i++) {
	int index;
	if (Qor_GetIndexFromObj(interp, opts[i], substOptions, "switch", 0,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	// Starts from all substitutions and takes one away per option, so repeating an option changes
	// nothing.
	flags &= ~clears[index];
    }
    *flagsPtr = flags;
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Commands.
 */

int
QorNRIfObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc <= 1) {
	return IfMissing(interp, "expression after", objv[0]);
    }
    return PushCondition(interp, objv[1], IfConditionCallback, IntData(objc),
	    const_cast<Qor_Obj **>(objv), IntData(1));
}

int
Qor_IfObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRIfObjCmd, clientData, objc, objv);
}

int
QorNRWhileObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "test command");
	return QOR_ERROR;
    }
    ForIterData *iterPtr = NewForIterData(interp, objv[1], objv[2], nullptr,
	    "\n    (\"while\" body line %d)", 2);
    // The body is not started here. The driver calls the callback with the ok returned below, and
    // that leads to the first test.
    Qor_NRAddCallback(interp, QorNRForIterCallback, iterPtr, nullptr, nullptr,
	    nullptr);
    return QOR_OK;
}

int
Qor_WhileObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRWhileObjCmd, clientData, objc, objv);
}

int
QorNRForObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 5) {
	Qor_WrongNumArgs(interp, 1, objv, "start test next command");
	return QOR_ERROR;
    }
    ForIterData *iterPtr = NewForIterData(interp, objv[2], objv[4], objv[3],
	    "\n    (\"for\" body line %d)", 4);
    // Queued ahead of the start script, so ForSetupCallback sees that script's code and the first
    // test comes after it.
    Qor_NRAddCallback(interp, ForSetupCallback, iterPtr, nullptr, nullptr,
	    nullptr);
    return QorNREvalObjEx(interp, objv[1], 0, iterPtr->invoker, 1);
}

int
Qor_ForObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRForObjCmd, clientData, objc, objv);
}

int
QorNRForeachObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return EachloopCmd(interp, objc, objv, 0);
}

int
Qor_ForeachObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRForeachObjCmd, clientData, objc, objv);
}

int
QorNRLmapObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return EachloopCmd(interp, objc, objv, 1);
}

int
Qor_LmapObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRLmapObjCmd, clientData, objc, objv);
}

// Works in three stages: reads the options, finds the matching arm, and hands its body to the
// driver with SwitchPostProc queued to clean up. Arms are tried in order and the first match wins.
int
QorNRSwitchObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"-exact", "-glob", "-indexvar", "-matchvar", "-nocase", "-regexp",
	"--", nullptr
    };
    // Positions in the options table; the two must keep the same order.
    enum { OPT_EXACT, OPT_GLOB, OPT_INDEXV, OPT_MATCHV, OPT_NOCASE,
	    OPT_REGEXP, OPT_LAST };
    int mode = SWITCH_EXACT;
    int modeOption = -1;	/* the option that chose the mode */
    bool noCase = false;
    Qor_Obj *indexVarPtr = nullptr;
    Qor_Obj *matchVarPtr = nullptr;
    Qor_Obj *const *savedObjv = objv;

    int i;
    // The last two words are never read as options. In "switch -x {a b}" there are three words,
    // the loop does not start, and -x is the string to match.
    for (i = 1; i < objc - 2; i++) {
	if (Qor_GetString(objv[i])[0] != '-') {
	    break;
	}
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &index)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	switch (index) {
	case OPT_EXACT:
	case OPT_GLOB:
	case OPT_REGEXP:
	    // Remembers the option itself and not just the mode, so that a second mode option can be
	    // refused with the name of the first, even when both are the same.
	    if (modeOption >= 0) {
		return SwitchError(interp, "QOR OPERATION SWITCH DOUBLEOPT",
			Qor_ObjPrintf("bad option \"%s\": %s option already found",
			Qor_GetString(objv[i]), options[modeOption]));
	    }
	    modeOption = index;
	    mode = (index == OPT_EXACT) ? SWITCH_EXACT
		    : (index == OPT_GLOB) ? SWITCH_GLOB : SWITCH_REGEXP;
	    break;
	case OPT_INDEXV:
	case OPT_MATCHV:
	    i++;
	    if (i >= objc - 2) {
		return SwitchError(interp, "QOR OPERATION SWITCH NOVAR",
			Qor_ObjPrintf("missing variable name argument to %s option",
			options[index]));
	    }
	    (index == OPT_INDEXV ? indexVarPtr : matchVarPtr) = objv[i];
	    break;
	case OPT_NOCASE:
	    noCase = true;
	    break;
	case OPT_LAST:
	    // Steps past the marker, so i is at the string just as it is when the loop stops at a word
	    // without a dash.
	    i++;
	    goto finishedOptions;
	}
    }

  finishedOptions:
    if (objc - i < 2) {
	Qor_WrongNumArgs(interp, 1, objv,
		"?-switch ...? string ?pattern body ...? ?default body?");
	return QOR_ERROR;
    }
    if (indexVarPtr != nullptr && mode != SWITCH_REGEXP) {
	return SwitchError(interp, "QOR OPERATION SWITCH MODERESTRICTION",
		Qor_ObjPrintf("%s option requires -regexp option", "-indexvar"));
    }
    if (matchVarPtr != nullptr && mode != SWITCH_REGEXP) {
	return SwitchError(interp, "QOR OPERATION SWITCH MODERESTRICTION",
		Qor_ObjPrintf("%s option requires -regexp option", "-matchvar"));
    }

    Qor_Obj *stringPtr = objv[i];
    // Kept as an index into the original words, since objc and objv are moved on to the arms. For
    // "switch -glob -- x a b" the string is word 3, so this is 4.
    int armWord = i + 1;	/* word index of the first pattern */
    objc -= i + 1;
    objv += i + 1;
    bool splitObjs = false;
    // A single remaining word is a list of patterns and bodies. From here on objv points to its
    // elements, and savedObjv is what still reaches the command's own words.
    if (objc == 1) {
	Qor_Obj **listv;
	if (Qor_ListObjGetElements(interp, objv[0], &objc, &listv) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (objc < 1) {
	    Qor_WrongNumArgs(interp, 1, savedObjv,
		    "?-switch ...? string {?pattern body ...? ?default body?}");
	    return QOR_ERROR;
	}
	objv = listv;
	splitObjs = true;
    }

    if (objc % 2) {
	Qor_ResetResult(interp);
	bool comment = false;
	if (splitObjs) {
	    // Looks only at the pattern positions: a # there suggests a comment written between the
	    // arms, which earns the longer message.
	    for (int k = 0; k < objc; k += 2) {
		if (Qor_GetString(objv[k])[0] == '#') {
		    comment = true;
		    break;
		}
	    }
	}
	if (comment) {
	    return SwitchError(interp, "QOR OPERATION SWITCH BADARM COMMENT?",
		    Qor_NewStringObj("extra switch pattern with no body, this "
		    "may be due to a comment incorrectly placed outside of a "
		    "switch body - see the \"switch\" documentation", -1));
	}
	return SwitchError(interp, "QOR OPERATION SWITCH BADARM",
		Qor_NewStringObj("extra switch pattern with no body", -1));
    }
    // Refusing a final "-" is what makes the fall-through loop below stop inside the array.
    if (WORD_IS(objv[objc - 1], "-")) {
	return SwitchError(interp, "QOR OPERATION SWITCH BADARM FALLTHROUGH",
		Qor_ObjPrintf("no body specified for pattern \"%s\"",
		Qor_GetString(objv[objc - 2])));
    }

    int strLength;
    const char *str = Qor_GetStringFromObj(stringPtr, &strLength);
    int armIndex = -1;
    for (int k = 0; k < objc; k += 2) {
	Qor_Obj *patternPtr = objv[k];
	// The word default is special only as the last pattern; in an earlier position it is matched
	// like other text.
	if (k == objc - 2 && WORD_IS(patternPtr, "default")) {
	    // There is no match to describe, so the variables are set to empty values rather than left
	    // with old contents.
	    if (indexVarPtr && !SetSwitchVar(interp, indexVarPtr, Qor_NewObj())) {
		return QOR_ERROR;
	    }
	    if (matchVarPtr && !SetSwitchVar(interp, matchVarPtr, Qor_NewObj())) {
		return QOR_ERROR;
	    }
	    armIndex = k;
	    break;
	}
	int patLength;
	const char *pattern = Qor_GetStringFromObj(patternPtr, &patLength);
	bool matched = false;
	switch (mode) {
	case SWITCH_EXACT:
	    // The plain comparison uses lengths and bytes, so strings with embedded zero bytes compare
	    // in full.
	    matched = noCase ? (QorUtfCasecmp(str, pattern) == 0)
		    : (strLength == patLength
		    && std::memcmp(str, pattern, (std::size_t) strLength) == 0);
	    break;
	case SWITCH_GLOB:
	    matched = Qor_StringCaseMatch(str, pattern, noCase) != 0;
	    break;
	case SWITCH_REGEXP: {
	    int r = SwitchRegexpMatch(interp, patternPtr, stringPtr, noCase,
		    indexVarPtr, matchVarPtr);
	    if (r < 0) {
		return QOR_ERROR;
	    }
	    matched = (r > 0);
	    /* The match may have moved the string's buffer. */
	    str = Qor_GetStringFromObj(stringPtr, &strLength);
	    break;
	}
	}
	if (matched) {
	    armIndex = k;
	    break;
	}
    }
    if (armIndex < 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }

    /* Fall through every "-" body to the next real one. */
    int j = armIndex + 1;
    while (WORD_IS(objv[j], "-")) {
	j += 2;
    }

    Interp *iPtr = I(interp);
    const CmdFrame *invoker = iPtr->cmdFramePtr;
    CmdFrame *ctxPtr = nullptr;
    // Indexes the command's words: with the first pattern at word 4 and j equal to 1 the body is
    // word 5. For a split list it becomes the position in the list, to agree with the line array
    // built there.
    int bodyWord = armWord + j;
    if (splitObjs) {
	bodyWord = j;
	if (invoker != nullptr) {
	    /*
	     * A body from the list word gets a location record whose lines
	     * are those of the list elements.
	     */
	    ctxPtr = static_cast<CmdFrame *>(QorStackAlloc(interp,
		    (int) (sizeof(CmdFrame) + (std::size_t) objc * sizeof(int))));
	    *ctxPtr = *invoker;
	    if (ctxPtr->type == QOR_LOCATION_BC
		    || ctxPtr->type == QOR_LOCATION_PREBC) {
		QorGetSourceFromFrame(ctxPtr);
	    }
	    int *lines = reinterpret_cast<int *>(ctxPtr + 1);
	    int listWord = armWord;
	    int listLine;
	    Qor_Obj *listPath;
	    // Tests the original frame, as the copy may have been changed just above. The line of the
	    // list word is the base from which the lines of its elements are found.
	    if (invoker->type == QOR_LOCATION_SOURCE && invoker->line != nullptr
		    && listWord < invoker->nline && invoker->line[listWord] >= 0) {
		QorListLines(savedObjv[listWord], invoker->line[listWord], objc,
			lines, objv);
	    } else if (!ArmCompiledInFile(objv[j])
		    && QorWordLineFromBC(invoker, listWord, &listLine, &listPath)) {
		/*
		 * Invoked from compiled code of a sourced file; once the arm
		 * is compiled with its lines, later runs reuse it as it is.
		 */
		QorListLines(savedObjv[listWord], listLine, objc, lines, objv);
		ctxPtr->type = QOR_LOCATION_SOURCE;
		ctxPtr->data.eval.path = listPath;
	    } else {
		// No position is known for the list, so each element's line is marked -1.
		for (int k = 0; k < objc; k++) {
		    lines[k] = -1;
		}
	    }
	    ctxPtr->line = lines;
	    ctxPtr->nline = objc;
	    ctxPtr->data.eval.words = objv;
	    invoker = ctxPtr;
	}
    }
    Qor_Obj *patternPtr = objv[armIndex];
    // Held until SwitchPostProc runs, because the body may change or free the list that the
    // pattern came from.
    Qor_IncrRefCount(patternPtr);
    Qor_NRAddCallback(interp, SwitchPostProc, ctxPtr, patternPtr, nullptr,
	    nullptr);
    return QorNREvalObjEx(interp, objv[j], 0, invoker, bodyWord);
}

int
Qor_SwitchObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRSwitchObjCmd, clientData, objc, objv);
}

int
Qor_BreakObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    return QOR_BREAK;
}

int
Qor_ContinueObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    return QOR_CONTINUE;
}

// Arms are tried in order, each either a single glob pattern or a list of them, and the body is
// evaluated directly here, not through a callback. In contrast to switch, default may stand
// anywhere.
int
Qor_CaseObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv,
		"string ?in? ?pattern body ...? ?default body?");
	return QOR_ERROR;
    }
    const char *string = Qor_GetString(objv[1]);
    // The word "in" is optional; i is the index of the first arm in either form.
    int i = WORD_IS(objv[2], "in") ? 3 : 2;
    int caseObjc = objc - i;
    Qor_Obj *const *caseObjv = objv + i;
    ObjRef listHold;		/* the bodies come from it */
    if (caseObjc == 1) {
	listHold = ObjRef(caseObjv[0]);
	Qor_Obj **listv;
	if (Qor_ListObjGetElements(interp, caseObjv[0], &caseObjc, &listv)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	caseObjv = listv;
    }

    int body = -1;
    for (i = 0; i < caseObjc; i += 2) {
	// A pattern without a body is noticed only when the search gets to it, so an earlier match
	// still runs.
	if (i == caseObjc - 1) {
	    Qor_ResetResult(interp);
	    Qor_SetObjResult(interp,
		    Qor_NewStringObj("extra case pattern with no body", -1));
	    return QOR_ERROR;
	}
	const char *pattern = Qor_GetString(caseObjv[i]);
	const char *p = pattern;
	// Whitespace or a backslash marks the word as a list of patterns; otherwise it is used as one
	// pattern without being parsed as a list.
	while (*p != '\0' && !QorIsSpaceProc((unsigned char) *p) && *p != '\\') {
	    p++;
	}
	if (*p == '\0') {
	    /* One pattern. */
	    if (std::strcmp(pattern, "default") == 0) {
		// Only remembered while the search goes on, so a later matching arm replaces it. For
		// string b and arms {default X b Y}, body is first 1 and then 3.
		body = i + 1;
	    }
	    if (Qor_StringMatch(string, pattern)) {
		body = i + 1;
		break;
	    }
	    continue;
	}
	/* A list of patterns. */
	int patObjc;
	Qor_Obj **patObjv;
	if (Qor_ListObjGetElements(interp, caseObjv[i], &patObjc, &patObjv)
		!= QOR_OK) {
	    return QOR_ERROR;
	}
	bool matched = false;
	for (int j = 0; j < patObjc; j++) {
	    if (Qor_StringMatch(string, Qor_GetString(patObjv[j]))) {
		matched = true;
		break;
	    }
	}
	if (matched) {
	    body = i + 1;
	    break;
	}
    }
    if (body < 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }

    // Both elements are held across the evaluation, since the script may change the list they
    // belong to.
    ObjRef armPtr(caseObjv[body - 1]);
    ObjRef bodyPtr(caseObjv[body]);
    int result = Qor_EvalObjEx(interp, bodyPtr.get(), 0);
    if (result == QOR_ERROR) {
	int length;
	const char *pattern = Qor_GetStringFromObj(armPtr.get(), &length);
	bool overflow;
	int shown = ArmTextLength(pattern, length, &overflow);
	Qor_AppendObjToErrorInfo(interp, Qor_ObjPrintf(
		"\n    (\"%.*s\" arm line %d)", shown, pattern,
		Qor_GetErrorLine(interp)));
    }
    return result;
}

namespace {

// Adds the line note to an error from the evaluated script and lets each code through unchanged.
int
EvalCmdErrMsg(ClientData[], Qor_Interp *interp, int result)
{
    if (result == QOR_ERROR) {
	NoteErrorLine(interp, "\n    (\"%s\" body line %d)", "eval");
    }
    return result;
}

}  // namespace

int
QorNREvalObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
	return QOR_ERROR;
    }
    Qor_Obj *objPtr;
    CmdFrame *invoker = nullptr;
    int word = 0;
    if (objc == 2) {
	/* Line numbers refer to where the script was written. */
	objPtr = objv[1];
	QorArgumentGet(interp, objPtr, &invoker, &word);
    } else {
	// A script joined from several words has no single place in the source, so invoker stays null
	// and no location is passed on.
	objPtr = Qor_ConcatObj(objc - 1, objv + 1);
    }
    Qor_NRAddCallback(interp, EvalCmdErrMsg, nullptr, nullptr, nullptr, nullptr);
    return QorNREvalObjEx(interp, objPtr, 0, invoker, word);
}

int
Qor_EvalObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNREvalObjCmd, clientData, objc, objv);
}

int
QorNRSubstObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv,
		"?-nobackslashes? ?-nocommands? ?-novariables? string");
	return QOR_ERROR;
    }
    int flags;
    if (QorSubstOptions(interp, objc - 2, objv + 1, &flags) != QOR_OK) {
	return QOR_ERROR;
    }
    return Qor_NRSubstObj(interp, objv[objc - 1], flags);
}

int
Qor_SubstObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRSubstObjCmd, clientData, objc, objv);
}

int
Qor_ConcatObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc >= 2) {
	Qor_SetObjResult(interp, Qor_ConcatObj(objc - 1, objv + 1));
    } else {
	Qor_ResetResult(interp);
    }
    return QOR_OK;
}

int
Qor_IncrObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "varName ?increment?");
	return QOR_ERROR;
    }
    // Without an increment the shared constant one is used, which saves making a new value on each
    // call.
    Qor_Obj *incrPtr = (objc == 3) ? objv[2] : SharedOne(interp);
    Qor_Obj *newValuePtr = QorIncrObjVar2(interp, objv[1], nullptr, incrPtr,
	    QOR_VAR_REPORT);
    if (newValuePtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, newValuePtr);
    return QOR_OK;
}

int
Qor_TimeObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    int count = 1;
    if (objc == 3) {
	if (Qor_GetIntFromObj(interp, objv[2], &count) != QOR_OK) {
	    return QOR_ERROR;
	}
    } else if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "command ?count?");
	return QOR_ERROR;
    }
    Qor_Obj *objPtr = objv[1];
    Qor_Time start, stop;
    Qor_GetTime(&start);
    // A count of zero or less runs nothing. Any code other than ok, break and continue included,
    // stops the timing at once and is returned with no report.
    for (int i = count; i > 0; i--) {
	int result = QorPollCancel(interp);
	if (result == QOR_OK) {
	    result = Qor_EvalObjEx(interp, objPtr, 0);
	}
	if (result != QOR_OK) {
	    return result;
	}
    }
    Qor_GetTime(&stop);

    // The microsecond difference may be negative and is balanced by the seconds: from 10 s 900000
    // to 11 s 100000 gives 1000000 - 800000 = 200000.
    double totalMicroSec = ((double) stop.sec - (double) start.sec) * 1.0e6
	    + ((double) stop.usec - (double) start.usec);
    Qor_Obj *objs[4];
    // A single run reports whole microseconds, and several report an average: 10 microseconds over
    // 4 runs give 2.5. A count below 1 reports 0 and never reaches the division.
    if (count <= 1) {
	objs[0] = Qor_NewWideIntObj(count < 1 ? 0 : (Qor_WideInt) totalMicroSec);
    } else {
	objs[0] = Qor_NewDoubleObj(totalMicroSec / count);
    }
    objs[1] = Qor_NewStringObj("microseconds", -1);
    objs[2] = Qor_NewStringObj("per", -1);
    objs[3] = Qor_NewStringObj("iteration", -1);
    Qor_SetObjResult(interp, Qor_NewListObj(4, objs));
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * Substitution interface.
 */

extern "C" {

QOR_API int
Qor_NRSubstObj(Qor_Interp *interp, Qor_Obj *objPtr, int flags)
{
    // Cached bytecode is used unless this interpreter has compilation turned off; then the tokens
    // are walked. Both paths only start the work, so the caller has to let the driver run the
    // queued callbacks.
    if (kRunCompiledTemplates && !(I(interp)->flags & INTERP_NO_COMPILE)) {
	ByteCode *codePtr = CompileSubstObj(interp, objPtr, flags);
	Qor_IncrRefCount(objPtr);
	Qor_NRAddCallback(interp, SubstObjDone, objPtr, nullptr, nullptr,
		nullptr);
	return QorNRExecuteByteCode(interp, codePtr);
    }
    /* The string evaluator's counterpart: the same semantics, token by token. */
    SubstState *statePtr = static_cast<SubstState *>(Qor_Alloc(sizeof(SubstState)));
    statePtr->templatePtr = objPtr;
    // Released in SubstCleanup; until then the parsed tokens rely on the template's text.
    Qor_IncrRefCount(objPtr);
    statePtr->savedError = nullptr;
    statePtr->accum = nullptr;
    statePtr->next = 0;
    statePtr->flags = flags;
    int length;
    const char *text = Qor_GetStringFromObj(objPtr, &length);
    QorSubstParse(interp, text, length, flags, &statePtr->parse,
	    &statePtr->savedError);
    if (!(flags & QOR_SUBST_COMMANDS)) {
	IndexCommandsToText(&statePtr->parse);
    }
    return SubstStep(interp, statePtr);
}

// Runs a substitution to its end and returns the interpreter's result, or null for a code other
// than ok. The value is borrowed, so a caller that needs it beyond the next change of the result
// must take a reference.
QOR_API Qor_Obj *
Qor_SubstObj(Qor_Interp *interp, Qor_Obj *objPtr, int flags)
{
    Interp *iPtr = I(interp);
    /* An outermost call keeps the interpreter alive, as evaluation does. */
    bool outer = (iPtr->numLevels == 0);
    if (outer) {
	Qor_Preserve(iPtr);
    }
    // Noted before anything is queued, so the driver runs just the callbacks added by this
    // substitution and leaves those of outer commands alone.
    NRE_callback *rootPtr = QOR_NRE_TOP(iPtr);
    int result = Qor_NRSubstObj(interp, objPtr, flags);
    result = QorNRRunCallbacks(interp, result, rootPtr);
    Qor_Obj *resultPtr = (result == QOR_OK) ? Qor_GetObjResult(interp) : nullptr;
    if (outer) {
	QorResetCancellation(interp, 0);
	Qor_Release(iPtr);
    }
    return resultPtr;
}

}  // extern "C"
