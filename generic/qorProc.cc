/*
 * qorProc.cc --
 *
 *	Call frames and level words, procedures (proc), their argument binding
 *	and completion, anonymous procedures (apply) and uplevel. Compiling and
 *	running bodies is the engine's; variables and links are qorVar.cc's.
 */

#include "qorProc.h"
#include "qorBuiltins.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Creates and calls procedures and lambdas, and keeps the call frames they run in. Qor_ProcObjCmd
// turns its words into a Proc and a command; a call goes through QorPushProcCallFrame, which
// compiles the body if needed and pushes a frame, then QorNRInterpProcCore, which binds the
// arguments, schedules InterpProcDone and starts the body. apply takes the same path with a
// temporary command record. Procs are counted by commands, values and running calls, and the last
// to let go calls QorProcCleanupProc. Call frames and their locals come from the interpreter's
// stack, so they are released in reverse order.
inline Qor_Interp *
Pub(Interp *iPtr)
{
    return reinterpret_cast<Qor_Interp *>(iPtr);
}

inline ClientData
IntData(intptr_t value)
{
    return reinterpret_cast<ClientData>(value);
}

/*
 * With compilation disabled bodies run through the string evaluator
 * inside the same frame, with the same results.
 */
inline bool
UseCompiler(Qor_Interp *interp)
{
    return !QorCompileDisabled(interp);
}

/* ---------------------------------------------------------------------
 * Recorded body locations, one per Proc, in the interpreter's table. The
 * table is emptied when the interpreter goes, which also cuts the link
 * from Procs that outlive it (lambdas cached on values).
 */

constexpr const char *kBodyLocKey = "::qor::procBodyLocations";

// Releases an entry with the path reference and line array that SetBodyLocation gave it. Both may
// be missing, as for a body whose place is unknown.
void
FreeBodyLocation(CmdFrame *cfPtr)
{
    if (cfPtr->data.eval.path != nullptr) {
	Qor_DecrRefCount(cfPtr->data.eval.path);
    }
    Qor_Free(cfPtr->line);
    Qor_Free(cfPtr);
}

void
ForgetBodyLocations(ClientData, Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    Qor_HashTable *tablePtr = iPtr->lineBodies;
    if (tablePtr == nullptr) {
	return;
    }
    // The search starts over in each round because the entry it stood on has just been deleted.
    for (;;) {
	Qor_HashSearch search;
	Qor_HashEntry *hPtr = Qor_FirstHashEntry(tablePtr, &search);
	if (hPtr == nullptr) {
	    break;
	}
	Proc *procPtr = static_cast<Proc *>(Qor_GetHashKey(tablePtr, hPtr));
	// Without this, QorProcCleanupProc would later look into the table of an interpreter that is
	// gone.
	procPtr->iPtr = nullptr;
	FreeBodyLocation(static_cast<CmdFrame *>(Qor_GetHashValue(hPtr)));
	Qor_DeleteHashEntry(hPtr);
    }
}

/*
 * Records where a body starts (line < 0: unknown). Every Proc gets an
 * entry so that interpreter deletion can find it; false when none can be
 * made any more (the interpreter is being deleted).
 */
bool
SetBodyLocation(Interp *iPtr, Proc *procPtr, int type, int line, Qor_Obj *path)
{
    Qor_Interp *interp = Pub(iPtr);
    if (iPtr->lineBodies == nullptr || (iPtr->flags & QOR_INTERP_DELETED)) {
	return false;
    }
    // Registered with the first location, so that ForgetBodyLocations runs when the interpreter's
    // associated data is deleted. The value stored is not null, which lets the lookup double as a
    // test for being registered.
    if (Qor_GetAssocData(interp, kBodyLocKey, nullptr) == nullptr) {
	Qor_SetAssocData(interp, kBodyLocKey, ForgetBodyLocations, iPtr);
    }
    auto *cfPtr = static_cast<CmdFrame *>(Qor_Alloc(sizeof(CmdFrame)));
    std::memset(static_cast<void *>(cfPtr), 0, sizeof(CmdFrame));
    cfPtr->type = type;
    cfPtr->level = -1;
    // One line number is enough for a body. With an unknown line nline stays 0 from the memset,
    // and that is what QorGetProcBodyLocation and QorProcCompileProc test.
    if (line >= 0) {
	cfPtr->line = static_cast<int *>(Qor_Alloc(sizeof(int)));
	cfPtr->line[0] = line;
	cfPtr->nline = 1;
    }
    // Counted before an old entry is freed below, since both may name the same path object.
    if (path != nullptr) {
	cfPtr->data.eval.path = path;
	Qor_IncrRefCount(path);
    }
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(iPtr->lineBodies, procPtr, &isNew);
    // A second call for the same Proc replaces the entry, as when the unknown place set by
    // QorCreateProc gives way to the real one.
    if (!isNew) {
	FreeBodyLocation(static_cast<CmdFrame *>(Qor_GetHashValue(hPtr)));
    }
    Qor_SetHashValue(hPtr, cfPtr);
    return true;
}

CmdFrame *
GetBodyLocation(Interp *iPtr, Proc *procPtr)
{
    if (iPtr == nullptr || iPtr->lineBodies == nullptr) {
	return nullptr;
    }
    Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->lineBodies, procPtr);
    return hPtr ? static_cast<CmdFrame *>(Qor_GetHashValue(hPtr)) : nullptr;
}

/* Bodies defined by compiled code of a sourced file count from the file. */
void
RecordCompiledWordLocation(Interp *iPtr, Proc *procPtr, CmdFrame *cfPtr, int word)
{
    int line;
    Qor_Obj *path;
    if (QorWordLineFromBC(cfPtr, word, &line, &path)) {
	SetBodyLocation(iPtr, procPtr, QOR_LOCATION_SOURCE, line, path);
    }
}

/* Records the location of word `word` of the running command, if known. */
void
RecordWordLocation(Interp *iPtr, Proc *procPtr, int word)
{
    CmdFrame *cfPtr = iPtr->cmdFramePtr;
    if (cfPtr != nullptr && cfPtr->type == QOR_LOCATION_BC) {
	RecordCompiledWordLocation(iPtr, procPtr, cfPtr, word);
	return;
    }
    if (cfPtr == nullptr || cfPtr->line == nullptr || word >= cfPtr->nline
	    || cfPtr->line[word] < 0) {
	return;
    }
    bool source = (cfPtr->type == QOR_LOCATION_SOURCE);
    SetBodyLocation(iPtr, procPtr, source ? QOR_LOCATION_SOURCE : QOR_LOCATION_EVAL,
	    cfPtr->line[word], source ? cfPtr->data.eval.path : nullptr);
}

/* ---------------------------------------------------------------------
 * Messages.
 */

/* QorErrorf with a message built beforehand (it may hold any bytes). */
int
Errorf2(Qor_Interp *interp, const char *code, Qor_Obj *msgPtr)
{
    // Going through "%s" keeps percent signs in the message from being read as conversions.
    return QorErrorf(interp, code, "%s", Qor_GetString(msgPtr));
}

/* At most 60 bytes of a name, cut at a character boundary. */
int
CutLength(const char *text, int length, bool *cutPtr)
{
    *cutPtr = length > 60;
    if (!*cutPtr) {
	return length;
    }
    int limit = 60;
    // text[limit] is the first byte left out; while it is a continuation byte the cut would split
    // a character. With a two-byte character at bytes 59 and 60, limit drops to 59.
    while (limit > 0 && ((unsigned char) text[limit] & 0xC0) == 0x80) {
	limit--;
    }
    return limit;
}

/*
 * Appends "\n    (<kind> \"<text>...\" line N)" to the traceback, built
 * directly: every error leaving a procedure passes here. The text is cut
 * as a "%.*s" of the printf helper cuts it (at a NUL byte, and a trailing
 * partial character dropped).
 */
void
AppendBodyErrorInfo(Qor_Interp *interp, const char *kind, Qor_Obj *textObj)
{
    int length;
    const char *text = Qor_GetStringFromObj(textObj, &length);
    bool cut;
    int limit = CutLength(text, length, &cut);
    int n = (int) strnlen(text, (size_t) limit);
    // Text that ends in the middle of a character loses that piece. For 5 bytes ending in E2 82,
    // lead moves back from 4 to 3, E2 needs 3 bytes, 3 + 3 exceeds 5, and n becomes 3. A NUL found
    // earlier makes n smaller than limit and skips this step.
    if (n == limit && n > 0) {
	int lead = n - 1;
	while (lead > 0 && n - lead < 3
		&& ((unsigned char) text[lead] & 0xC0) == 0x80) {
	    lead--;
	}
	unsigned char b = (unsigned char) text[lead];
	int need = b >= 0xE0 && b <= 0xEF ? 3 : (b >= 0xC0 && b <= 0xDF ? 2 : 1);
	if (lead + need > n) {
	    n = lead;
	}
    }
    /* kind, at most 60 bytes of text, "...", the line: well within. */
    char buf[160];
    // The longest case adds up to 101 bytes: 6 for the opening, 11 for "lambda term", 2, 60 of
    // text, 3, 7, up to 11 for the line number and 1 for the bracket. A longer kind would need
    // this sum checked again.
    char *p = buf;
    auto put = [&p](const char *s, size_t len) {
	std::memcpy(p, s, len);
	p += len;
    };
    put("\n    (", 6);
    put(kind, std::strlen(kind));
    put(" \"", 2);
    put(text, (size_t) n);
    if (cut) {
	put("...", 3);
    }
    put("\" line ", 7);
    p = std::to_chars(p, buf + sizeof(buf) - 1, AsInterp(interp)->errorLine).ptr;
    *p++ = ')';
    Qor_AddObjErrorInfo(interp, buf, (int) (p - buf));
}

void
ProcErrorInfo(Qor_Interp *interp, Qor_Obj *procNameObj)
{
    AppendBodyErrorInfo(interp, "procedure", procNameObj);
}

void
LambdaErrorInfo(Qor_Interp *interp, Qor_Obj *lambdaObj)
{
    AppendBodyErrorInfo(interp, "lambda term", lambdaObj);
}

/*
 * The wrong-args message of a call: the words before the arguments (or
 * "lambdaExpr"), then each parameter, "?name?" when it has a default.
 */
int
ProcWrongNumArgs(Qor_Interp *interp, int skip)
{
    // The frame of the failing call must still be current, since its Proc and words are read from
    // there; QorNRInterpProcCore frees it only afterwards. For parameters a, {b 2} and args of a
    // procedure p, the pieces are p, a, ?b? and ?arg ...?.
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = iPtr->varFrame;
    Proc *procPtr = framePtr->proc;
    int numArgs = procPtr->numArgs;
    const char *final = nullptr;
    std::vector<ObjRef> desired;
    desired.reserve((std::size_t) numArgs + 1);
    int savedInserted = iPtr->wordRewrite.numInsertedObjs;
    bool adjusted = false;
    if (framePtr->frameFlags & CF_LAMBDA) {
	desired.emplace_back(Qor_NewStringObj("lambdaExpr", -1));
    } else {
	// The skip leading words go into one list element, so inside a rewrite they count as one
	// inserted word: skip 3 changes the count by -2. The old count is put back before returning.
	if (iPtr->wordRewrite.sourceObjs != nullptr) {
	    iPtr->wordRewrite.numInsertedObjs += 1 - skip;
	    adjusted = true;
	}
	int n = skip < framePtr->wordCount ? skip : framePtr->wordCount;
	desired.emplace_back(Qor_NewListObj(n, framePtr->words));
    }
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    for (int i = 0; i < numArgs && localPtr != nullptr;
	    i++, localPtr = localPtr->nextPtr) {
	if (localPtr->flags & VF_ARGS) {
	    final = "?arg ...?";
	    break;
	}
	if (localPtr->defValuePtr != nullptr) {
	    desired.emplace_back(Qor_ObjPrintf("?%s?", localPtr->name));
	} else {
	    desired.emplace_back(Qor_NewStringObj(localPtr->name,
		    localPtr->nameLength));
	}
    }
    std::vector<Qor_Obj *> words;
    words.reserve(desired.size());
    for (const ObjRef &r : desired) {
	words.push_back(r.get());
    }
    Qor_WrongNumArgs(interp, (int) words.size(), words.data(), final);
    if (adjusted) {
	iPtr->wordRewrite.numInsertedObjs = savedInserted;
    }
    return QOR_ERROR;
}

/* ---------------------------------------------------------------------
 * Compiled locals and the local-name cache.
 */

LocalCache *
NewLocalCache(Proc *procPtr)
{
    // Builds the names in one block, the header followed by a slot for each compiled local. A
    // temporary gets a null name, so a slot number still equals the local's index. The caller
    // receives the single reference.
    int n = procPtr->numCompiledLocals;
    std::size_t bytes = offsetof(LocalCache, varName0)
	    + (std::size_t) (n > 0 ? n : 1) * sizeof(Qor_Obj *);
    auto *cachePtr = static_cast<LocalCache *>(Qor_Alloc((unsigned) bytes));
    cachePtr->refCount = 1;
    cachePtr->numVars = n;
    Qor_Obj **names = QorLocalNames(cachePtr);
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    for (int i = 0; i < n; i++) {
	names[i] = nullptr;
	if (localPtr != nullptr) {
	    if (!(localPtr->flags & VF_TEMPORARY)) {
		names[i] = Qor_NewStringObj(localPtr->name, localPtr->nameLength);
		Qor_IncrRefCount(names[i]);
	    }
	    localPtr = localPtr->nextPtr;
	}
    }
    return cachePtr;
}

void
FreeResolveInfo(CompiledLocal *localPtr)
{
    ResolvedVarInfo *infoPtr = localPtr->resolveInfo;
    if (infoPtr == nullptr) {
	return;
    }
    // Unlinked before the delete procedure runs, so nothing it calls can reach the dying record
    // through the local.
    localPtr->resolveInfo = nullptr;
    localPtr->flags &= ~VF_RESOLVED;
    if (infoPtr->deleteProc != nullptr) {
	infoPtr->deleteProc(infoPtr);
    } else {
	Qor_Free(infoPtr);
    }
}

/* Asks the namespace's, then each scheme's compiled-variable resolver. */
void
ResolveLocals(Interp *iPtr, Proc *procPtr, Namespace *nsPtr)
{
    Qor_Interp *interp = Pub(iPtr);
    int i = 0;
    for (CompiledLocal *localPtr = procPtr->firstLocalPtr; localPtr != nullptr;
	    localPtr = localPtr->nextPtr, i++) {
	// Arguments come first in the list and take their values from the call, and a temporary has no
	// name to look up, so neither is offered to a resolver.
	if (i < procPtr->numArgs || (localPtr->flags & VF_TEMPORARY)) {
	    continue;
	}
	FreeResolveInfo(localPtr);
	void *info = nullptr;
	int code = QOR_CONTINUE;
	if (nsPtr->compiledVarResolver != nullptr) {
	    code = nsPtr->compiledVarResolver(interp, localPtr->name,
		    localPtr->nameLength, reinterpret_cast<Qor_Namespace *>(nsPtr),
		    &info);
	}
	// A scheme is asked only while the code isn't QOR_OK, so the first QOR_OK ends the search,
	// even one that brings no info and leaves the local unresolved.
	for (auto *resPtr = static_cast<ResolverScheme *>(iPtr->interpResolvers);
		code != QOR_OK && resPtr != nullptr; resPtr = resPtr->next) {
	    if (resPtr->compiledVarResProc != nullptr) {
		code = resPtr->compiledVarResProc(interp, localPtr->name,
			localPtr->nameLength,
			reinterpret_cast<Qor_Namespace *>(nsPtr), &info);
	    }
	}
	if (code == QOR_OK && info != nullptr) {
	    localPtr->resolveInfo = static_cast<ResolvedVarInfo *>(info);
	    localPtr->flags |= VF_RESOLVED;
	}
    }
}

/* Links the locals that resolvers answered for. */
void
InitResolvedLocals(Interp *iPtr, Proc *procPtr, ByteCode *codePtr,
	Namespace *nsPtr, Var *varPtr)
{
    if (nsPtr->compiledVarResolver == nullptr && iPtr->interpResolvers == nullptr) {
	return;
    }
    // Resolving happens once for each setting of the flag, while the fetch below runs on each call
    // and may find a different variable every time.
    if (codePtr != nullptr && (codePtr->flags & BC_RESOLVE_VARS)) {
	codePtr->flags &= ~BC_RESOLVE_VARS;
	ResolveLocals(iPtr, procPtr, nsPtr);
    }
    int n = procPtr->numCompiledLocals;
    int i = 0;
    for (CompiledLocal *localPtr = procPtr->firstLocalPtr;
	    localPtr != nullptr && i < n; localPtr = localPtr->nextPtr, i++) {
	ResolvedVarInfo *infoPtr = localPtr->resolveInfo;
	if (i < procPtr->numArgs || infoPtr == nullptr || infoPtr->fetchProc == nullptr) {
	    continue;
	}
	Var *targetPtr = reinterpret_cast<Var *>(infoPtr->fetchProc(Pub(iPtr), infoPtr));
	if (targetPtr != nullptr) {
	    varPtr[i].flags = VF_LINK;
	    varPtr[i].value.linkTarget = targetPtr;
	    // The link counts as a user of a variable in a hash table, which must not be freed while
	    // the link points to it.
	    if (targetPtr->flags & VF_IN_HASH) {
		reinterpret_cast<HashedVar *>(targetPtr)->refCount++;
	    }
	}
    }
}

/*
 * Binds argCt actual words to the parameters: every bound slot a plain
 * scalar holding a reference, the rest undefined. False on a wrong count
 * (the slots are still all initialised, for the teardown).
 */
bool
BindArguments(Proc *procPtr, Var *varPtr, int argCt, Qor_Obj *const argObjs[])
{
    int numArgs = procPtr->numArgs;
    int localCount = procPtr->numCompiledLocals;
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    int i = 0;
    bool wrongArgs = false;

    if (numArgs == 0) {
	wrongArgs = argCt > 0;
    } else {
	// Words bind to all parameters but the last, which is treated apart because it may be args.
	// For a, {b 2} and args with one word, imax is 1: a gets the word, b its default, and args an
	// empty list, as argCt - i is 1 - 2. With five words, args collects three.
	int imax = (argCt < numArgs - 1) ? argCt : numArgs - 1;
	for (; i < imax; i++, localPtr = localPtr->nextPtr) {
	    varPtr[i].flags = 0;
	    varPtr[i].value.valueObj = argObjs[i];
	    Qor_IncrRefCount(argObjs[i]);
	}
	for (; i < numArgs - 1; i++, localPtr = localPtr->nextPtr) {
	    if (localPtr->defValuePtr == nullptr) {
		wrongArgs = true;
		break;
	    }
	    varPtr[i].flags = 0;
	    varPtr[i].value.valueObj = localPtr->defValuePtr;
	    Qor_IncrRefCount(localPtr->defValuePtr);
	}
	if (!wrongArgs) {
	    Qor_Obj *valuePtr = nullptr;
	    // When the last parameter isn't args, it takes its own word only if the count fits
	    // exactly. For a and {b 2}, two words give b the second, one word gives it 2, and three
	    // words match no branch and fail.
	    if (localPtr->flags & VF_ARGS) {
		int n = argCt - i;
		valuePtr = Qor_NewListObj(n > 0 ? n : 0, n > 0 ? argObjs + i : nullptr);
	    } else if (argCt == numArgs) {
		valuePtr = argObjs[i];
	    } else if (argCt < numArgs && localPtr->defValuePtr != nullptr) {
		valuePtr = localPtr->defValuePtr;
	    } else {
		wrongArgs = true;
	    }
	    if (valuePtr != nullptr) {
		varPtr[i].flags = 0;
		varPtr[i].value.valueObj = valuePtr;
		Qor_IncrRefCount(valuePtr);
		i++;
	    }
	}
    }
    // Runs on failure as well: bound slots keep their references and the rest hold null, so the
    // frame can be released in the ordinary way.
    for (int k = i; k < localCount; k++) {
	varPtr[k].flags = 0;
	varPtr[k].value.valueObj = nullptr;
    }
    return !wrongArgs;
}

/* ---------------------------------------------------------------------
 * Completion of a call.
 */

void
FreeCallFrame(Qor_Interp *interp, CallFrame *framePtr)
{
    Interp *iPtr = AsInterp(interp);
    QOR_ASSERT(iPtr->topFrame == framePtr);
    (void) iPtr;
    // Both blocks come from the interpreter's stack, the locals after the frame, so the locals go
    // back first. The pop comes before either, as it still reads the frame and releases the
    // values.
    Var *localsPtr = framePtr->compiledLocals;
    Qor_PopCallFrame(interp);
    if (localsPtr != nullptr) {
	QorStackFree(interp, localsPtr);
    }
    QorStackFree(interp, framePtr);
}

/* The code a finished body leaves its caller, with the error line added. */
int
FinishBody(Qor_Interp *interp, Proc *procPtr, Qor_Obj *procNameObj,
	ProcErrorProc *errorProc, int result)
{
    Interp *iPtr = AsInterp(interp);
    // Gives back the reference taken for the running call. If the procedure was deleted or
    // redefined meanwhile, this may be the last one and the Proc goes; nothing below uses it.
    if (--procPtr->refCount <= 0) {
	QorProcCleanupProc(procPtr);
    }
    switch (result) {
    // A return has done its work at the procedure's edge, so QorUpdateReturnInfo decides which
    // code goes on to the caller.
    case QOR_RETURN:
	result = QorUpdateReturnInfo(iPtr);
	break;
    // A break or continue that gets this far found no loop inside the body, and it must not act on
    // a loop of the caller. It becomes an error and falls through to get its traceback line.
    case QOR_BREAK:
    case QOR_CONTINUE:
	Qor_ResetResult(interp);
	QorErrorf(interp, "QOR RESULT UNEXPECTED", "invoked \"%s\" outside of a loop",
		result == QOR_BREAK ? "break" : "continue");
	result = QOR_ERROR;
	/* Nothing was logged: the line left behind is another script's. */
	iPtr->errorLine = 1;
	[[fallthrough]];
    case QOR_ERROR:
	errorProc(interp, procNameObj);
	break;
    default:
	break;
    }
    return result;
}

int
InterpProcDone(ClientData data[], Qor_Interp *interp, int result)
{
    // The slots follow the order of the Qor_NRAddCallback call in QorNRInterpProcCore. The frame
    // is freed last, after the traceback line is added.
    Proc *procPtr = static_cast<Proc *>(data[0]);
    Qor_Obj *procNameObj = static_cast<Qor_Obj *>(data[1]);
    auto *errorProc = reinterpret_cast<ProcErrorProc *>(data[2]);
    CallFrame *framePtr = static_cast<CallFrame *>(data[3]);
    result = FinishBody(interp, procPtr, procNameObj, errorProc, result);
    FreeCallFrame(interp, framePtr);
    return result;
}

/* Runs the body in the string evaluator (no compiler), at its recorded place. */
int
EvalBodyDirect(Interp *iPtr, Proc *procPtr)
{
    return QorEvalObjText(Pub(iPtr), procPtr->bodyPtr,
	    GetBodyLocation(iPtr, procPtr), 0);
}

/* ---------------------------------------------------------------------
 * The "procbody" type: a Proc carried by a value (string form empty).
 */

void
FreeProcBodyRep(Qor_Obj *objPtr)
{
    Proc *procPtr = static_cast<Proc *>(objPtr->internalRep.twoPtrValue.ptr1);
    if (--procPtr->refCount <= 0) {
	QorProcCleanupProc(procPtr);
    }
}

void
DupProcBodyRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    Proc *procPtr = static_cast<Proc *>(srcPtr->internalRep.twoPtrValue.ptr1);
    // The copy shares the Proc, and FreeProcBodyRep gives each copy's reference back.
    procPtr->refCount++;
    dupPtr->internalRep.twoPtrValue.ptr1 = procPtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    dupPtr->typePtr = &qorProcBodyType;
}

void
UpdateStringOfProcBody(Qor_Obj *objPtr)
{
    objPtr->bytes = qorEmptyStringRep;
    objPtr->length = 0;
}

int
SetProcBodyFromAny(Qor_Interp *interp, Qor_Obj *)
{
    if (interp != nullptr) {
	QorErrorf(interp, "QOR API SETFROMANY",
		"can't convert value to procbody");
    }
    return QOR_ERROR;
}

/* ---------------------------------------------------------------------
 * The "lambdaExpr" type: the Proc (with no command) and the namespace
 * name value of a lambda.
 */

void
FreeLambdaRep(Qor_Obj *objPtr)
{
    Proc *procPtr = static_cast<Proc *>(objPtr->internalRep.twoPtrValue.ptr1);
    Qor_Obj *nsObjPtr = static_cast<Qor_Obj *>(objPtr->internalRep.twoPtrValue.ptr2);
    if (--procPtr->refCount <= 0) {
	QorProcCleanupProc(procPtr);
    }
    Qor_DecrRefCount(nsObjPtr);
    objPtr->typePtr = nullptr;
}

void
DupLambdaRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr)
{
    Proc *procPtr = static_cast<Proc *>(srcPtr->internalRep.twoPtrValue.ptr1);
    Qor_Obj *nsObjPtr = static_cast<Qor_Obj *>(srcPtr->internalRep.twoPtrValue.ptr2);
    procPtr->refCount++;
    Qor_IncrRefCount(nsObjPtr);
    dupPtr->internalRep.twoPtrValue.ptr1 = procPtr;
    dupPtr->internalRep.twoPtrValue.ptr2 = nsObjPtr;
    dupPtr->typePtr = &qorLambdaType;
}

int
SetLambdaFromAny(Qor_Interp *interp, Qor_Obj *objPtr)
{
    Interp *iPtr = AsInterp(interp);
    if (interp == nullptr) {
	return QOR_ERROR;
    }
    /* The lambda type has no string generator: keep the list's text. */
    (void) Qor_GetString(objPtr);
    int objc;
    Qor_Obj **objv;
    // Needs two or three elements: parameters, body and optionally a namespace. The list parser's
    // own message is replaced by the lambda one.
    if (Qor_ListObjGetElements(interp, objPtr, &objc, &objv) != QOR_OK
	    || objc > 3 || objc < 2) {
	ObjRef msgPtr(Qor_ObjPrintf("can't interpret \"%s\" as a lambda expression",
		Qor_GetString(objPtr)));
	return Errorf2(interp, "QOR VALUE LAMBDA", msgPtr.get());
    }
    /* The elements may go when objPtr changes type: hold them. */
    ObjRef argsPtr(objv[0]);
    ObjRef bodyPtr(objv[1]);
    ObjRef nsText(objc == 3 ? objv[2] : nullptr);
    int bodyLine = -1;
    int bodyType = QOR_LOCATION_EVAL;
    Qor_Obj *bodyPath = nullptr;
    {
	// Finds where this value was written, if that is known. QorListLines works out the starting
	// lines of the first two elements from the line of the whole word, and lines[1] is the body's.
	CmdFrame *cfPtr;
	int word;
	QorArgumentGet(interp, objPtr, &cfPtr, &word);
	if (cfPtr != nullptr && word >= 0 && cfPtr->line != nullptr
		&& cfPtr->line[word] >= 0) {
	    int lines[2];
	    QorListLines(objPtr, cfPtr->line[word], 2, lines, objv);
	    bodyLine = lines[1];
	    if (cfPtr->type == QOR_LOCATION_SOURCE) {
		bodyType = QOR_LOCATION_SOURCE;
		bodyPath = cfPtr->data.eval.path;
	    }
	}
    }
    // Held in case creating the Proc lets go of the frame the path was borrowed from.
    ObjRef pathRef(bodyPath);

    Proc *procPtr;
    if (QorCreateProc(interp, nullptr, "lambda", argsPtr.get(), bodyPtr.get(),
	    &procPtr) != QOR_OK) {
	ObjRef msgPtr(Qor_ObjPrintf("\n    (parsing lambda expression \"%s\")",
		Qor_GetString(objPtr)));
	Qor_AppendObjToErrorInfo(interp, msgPtr.get());
	return QOR_ERROR;
    }
    procPtr->cmdPtr = nullptr;
    if (bodyLine >= 0) {
	SetBodyLocation(iPtr, procPtr, bodyType, bodyLine, bodyPath);
    }

    /* Relative names are taken from the global namespace. */
    Qor_Obj *nsObjPtr;
    // Three cases: no name gives "::", "::a" is used as it is, and "a" becomes "::a".
    if (!nsText) {
	nsObjPtr = Qor_NewStringObj("::", 2);
    } else {
	const char *ns = Qor_GetString(nsText.get());
	if (ns[0] == ':' && ns[1] == ':') {
	    nsObjPtr = nsText.get();
	} else {
	    nsObjPtr = Qor_ObjPrintf("::%s", ns);
	}
    }
    Qor_IncrRefCount(nsObjPtr);

    // Done last, when nothing can fail any more: until here the value keeps its list form, so a
    // failed conversion leaves that form in place.
    QorFreeIntRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = procPtr;
    objPtr->internalRep.twoPtrValue.ptr2 = nsObjPtr;
    objPtr->typePtr = &qorLambdaType;
    return QOR_OK;
}

/* The temporary command record a lambda runs through, on the stack. */
struct ApplyExtra {
    // Stands in for a real command, because QorPushProcCallFrame takes the namespace from the
    // Proc's cmdPtr.
    Command cmd;
    FrameReportInfo info;
    Command *savedCmdPtr;	/* restored on release: calls nest */
};

int
ApplyDone(ClientData data[], Qor_Interp *interp, int result)
{
    auto *extraPtr = static_cast<ApplyExtra *>(data[0]);
    Proc *procPtr = static_cast<Proc *>(data[1]);
    bool isRootRewrite = data[2] != nullptr;
    // Unwinds nested calls of one lambda: the inner call saved the outer record as savedCmdPtr and
    // puts it back, and the outer one then restores what was there at first.
    if (procPtr->cmdPtr == &extraPtr->cmd) {
	procPtr->cmdPtr = extraPtr->savedCmdPtr;
    }
    if (--procPtr->refCount <= 0) {
	QorProcCleanupProc(procPtr);
    }
    // Only the call that set sourceObjs clears it; an inner call leaves the outer rewrite
    // standing.
    if (isRootRewrite) {
	AsInterp(interp)->wordRewrite.sourceObjs = nullptr;
    }
    QorStackFree(interp, extraPtr);
    return result;
}

/* ---------------------------------------------------------------------
 * uplevel.
 */

int
UplevelDone(ClientData data[], Qor_Interp *interp, int result)
{
    Interp *iPtr = AsInterp(interp);
    if (result == QOR_ERROR) {
	ObjRef msgPtr(Qor_ObjPrintf("\n    (\"uplevel\" body line %d)",
		iPtr->errorLine));
	Qor_AppendObjToErrorInfo(interp, msgPtr.get());
    }
    iPtr->varFrame = static_cast<CallFrame *>(data[0]);
    return result;
}

/* ---------------------------------------------------------------------
 * The "levelReference" type: a parsed absolute level "#n".
 */

int
SetLevelFromAny(Qor_Interp *, Qor_Obj *)
{
    return QOR_ERROR;
}

/*
 * Parses a level word into *levelPtr (absolute frame level). Returns 1
 * for a level, 0 for a word that is not one, -1 for a bad level.
 */
int
ParseLevel(Qor_Interp *interp, Qor_Obj *objPtr, const char *name, int curLevel,
	bool reportIntError, long *levelPtr)
{
    // A cached "#n" is absolute, so it holds at any depth. A relative level is never cached here,
    // as its meaning depends on curLevel.
    if (objPtr != nullptr && objPtr->typePtr == &qorLevelReferenceType) {
	*levelPtr = (long) objPtr->internalRep.longValue;
	return 1;
    }
    if (objPtr != nullptr && (objPtr->typePtr == &qorIntType
	    || objPtr->typePtr == &qorWideIntType)) {
	// A number counts upward from the current level: with curLevel 3, 1 gives level 2. Whether
	// such a frame exists is checked by GetFrameCommon.
	Qor_WideInt n;
	Qor_GetWideIntFromObj(nullptr, objPtr, &n);
	if (n < 0 || n > INT32_MAX) {
	    return -1;
	}
	*levelPtr = (long) curLevel - (long) n;
	return 1;
    }
    if (name[0] == '#') {
	ObjRef restPtr(Qor_NewStringObj(name + 1, -1));
	int n;
	// A "#" with nothing, a non-number or a negative number behind it is a bad level, not an
	// ordinary word.
	if (name[1] == '\0' || Qor_GetIntFromObj(nullptr, restPtr.get(), &n) != QOR_OK
		|| n < 0) {
	    return -1;
	}
	*levelPtr = n;
	if (objPtr != nullptr) {
	    // Only the internal form is replaced. The type has no string generator, so the word's text
	    // must exist already, as it does after the Qor_GetString in QorObjGetFrame.
	    QorFreeIntRep(objPtr);
	    objPtr->internalRep.longValue = n;
	    objPtr->typePtr = &qorLevelReferenceType;
	}
	return 1;
    }
    if (name[0] >= '0' && name[0] <= '9') {
	int n;
	int code;
	if (objPtr != nullptr) {
	    code = Qor_GetIntFromObj(reportIntError ? interp : nullptr, objPtr, &n);
	} else {
	    ObjRef tmpPtr(Qor_NewStringObj(name, -1));
	    code = Qor_GetIntFromObj(nullptr, tmpPtr.get(), &n);
	}
	if (code != QOR_OK) {
	    // A result beyond the three listed above: -2 marks an error whose message is already set.
	    return reportIntError ? -2 : -1;
	}
	if (n < 0) {
	    return -1;
	}
	*levelPtr = (long) curLevel - n;
	return 1;
    }
    return 0;
}

int
GetFrameCommon(Qor_Interp *interp, Qor_Obj *objPtr, const char *name,
	bool objForm, CallFrame **framePtrPtr)
{
    // Returns 1 when the word was a level, 0 when it wasn't and the frame one level up is used,
    // and -1 on error. QorNRUplevelObjCmd adds the result to its word index, so the difference
    // between 0 and 1 matters.
    Interp *iPtr = AsInterp(interp);
    CallFrame *curPtr = iPtr->varFrame;
    int curLevel = curPtr ? curPtr->level : 0;
    long level = curLevel - 1;
    int result = 0;
    if (name != nullptr) {
	result = ParseLevel(interp, objPtr, name, curLevel, objForm, &level);
	if (result == -2) {
	    return -1;	/* the integer parser's message stands */
	}
	if (result == 0) {
	    level = curLevel - 1;
	    name = "1";
	}
    } else {
	name = "1";
    }
    // At the outermost frame curLevel is 0, so the default asks for level -1 and is refused.
    if (result >= 0 && level >= 0 && level <= curLevel) {
	// Follows callerVar, not caller: under uplevel the chain of variable frames can be shorter
	// than the chain of calls.
	for (CallFrame *f = curPtr; f != nullptr; f = f->callerVar) {
	    if (f->level == level) {
		*framePtrPtr = f;
		return result;
	    }
	}
    }
    ObjRef msgPtr(Qor_ObjPrintf("bad level \"%s\"", name));
    Errorf2(interp, "QOR VALUE STACKLEVEL", msgPtr.get());
    return -1;
}

/* Whether the parameter list is "args" and the body empty (no-op compile). */
bool
IsNoOpProc(Qor_Obj *argsPtr, Qor_Obj *bodyPtr)
{
    // args accepts any number of words, so such a call can't fail on its count, and a blank body
    // has nothing to run. Blanks around args are allowed, but a default, as in {args x}, is not.
    int length;
    const char *p = Qor_GetStringFromObj(argsPtr, &length);
    const char *end = p + length;
    while (p < end && QorIsSpaceProc((unsigned char) *p)) {
	p++;
    }
    while (end > p && QorIsSpaceProc((unsigned char) end[-1])) {
	end--;
    }
    if (end - p != 4 || std::memcmp(p, "args", 4) != 0) {
	return false;
    }
    const char *body = Qor_GetStringFromObj(bodyPtr, &length);
    for (int i = 0; i < length; i++) {
	if (!QorIsSpaceProc((unsigned char) body[i])) {
	    return false;
	}
    }
    return true;
}

}  // namespace

const Qor_ObjType qorProcBodyType = {
    "procbody", FreeProcBodyRep, DupProcBodyRep, UpdateStringOfProcBody,
    SetProcBodyFromAny
};

// With no string generator, a value must have its text before it takes this type; with no
// conversion procedure, SetLambdaFromAny is called directly.
const Qor_ObjType qorLambdaType = {
    "lambdaExpr", FreeLambdaRep, DupLambdaRep, nullptr, nullptr
};

const Qor_ObjType qorLevelReferenceType = {
    "levelReference", nullptr, nullptr, nullptr, SetLevelFromAny
};

/* ---------------------------------------------------------------------
 * Frames.
 */

extern "C" {

QOR_API int
Qor_PushCallFrame(Qor_Interp *interp, Qor_CallFrame *storagePtr,
	Qor_Namespace *namespacePtr, int isProcCallFrame)
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = AsFrame(storagePtr);
    Namespace *nsPtr = AsNamespace(namespacePtr);
    if (nsPtr == nullptr) {
	nsPtr = (iPtr->varFrame != nullptr) ? iPtr->varFrame->ns
		: iPtr->globalNs;
    }
    if (nsPtr == nullptr) {
	return QOR_ERROR;
    }
    if (nsPtr->flags & NSF_DEAD) {
	Qor_Panic("Trying to push call frame for dead namespace");
    }
    // Counts the frame as a user of the namespace; QorPopFrameRest takes the count back and
    // deletes a namespace that was waiting for it.
    nsPtr->frameCount++;
    framePtr->ns = nsPtr;
    framePtr->frameFlags = isProcCallFrame;
    framePtr->wordCount = 0;
    framePtr->words = nullptr;
    // The two links differ under uplevel: caller follows the calls and callerVar the variable
    // frames. If code at level 3 runs uplevel to level 1 and calls a procedure there, the new
    // frame gets level 2, while its caller is the frame at level 3.
    framePtr->caller = iPtr->topFrame;
    framePtr->callerVar = iPtr->varFrame;
    framePtr->level = (iPtr->varFrame != nullptr) ? iPtr->varFrame->level + 1 : 0;
    framePtr->proc = nullptr;
    framePtr->localTable = nullptr;
    framePtr->numCompiledLocals = 0;
    framePtr->compiledLocals = nullptr;
    framePtr->extraData = nullptr;
    framePtr->localCache = nullptr;
    framePtr->tailcall = nullptr;
    iPtr->topFrame = framePtr;
    iPtr->varFrame = framePtr;
    return QOR_OK;
}

QOR_API void
Qor_PopCallFrame(Qor_Interp *interp)
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = iPtr->topFrame;
    if (framePtr == nullptr) {
	return;
    }
    // Unlinked before the variables are deleted, so that anything the deletion runs finds the
    // caller's frame in place.
    if (framePtr->caller != nullptr) {
	iPtr->topFrame = framePtr->caller;
	iPtr->varFrame = framePtr->callerVar;
    } else {
	iPtr->topFrame = nullptr;
    }
    if (framePtr->localTable != nullptr) {
	VarTable *tablePtr = framePtr->localTable;
	framePtr->localTable = nullptr;
	QorDeleteVarTable(tablePtr);
	Qor_Free(tablePtr);
    }
    QorPopFrameRest(iPtr, framePtr, QorDropPlainLocals(framePtr));
}

}  // extern "C"

void
QorPopFrameRest(Interp *iPtr, CallFrame *framePtr, int first)
{
    Qor_Interp *interp = Pub(iPtr);
    // first is what QorDropPlainLocals returned; a value below numCompiledLocals means some locals
    // still need the full deletion, and otherwise that walk is skipped.
    if (first < framePtr->numCompiledLocals) {
	QorDeleteCompiledLocalVars(iPtr, framePtr);
    }
    framePtr->numCompiledLocals = 0;
    if (framePtr->localCache != nullptr) {
	LocalCache *cachePtr = framePtr->localCache;
	framePtr->localCache = nullptr;
	/* The body's own reference keeps it: usually just a count to lower. */
	if (cachePtr->refCount > 1) {
	    cachePtr->refCount--;
	} else {
	    QorReleaseLocalCache(cachePtr);
	}
    }
    Namespace *nsPtr = framePtr->ns;
    if (nsPtr != nullptr) {
	// The global namespace is due for deletion at a count of 1 and the others at 0. NSF_TORN_DOWN
	// keeps one already torn down from being deleted again.
	nsPtr->frameCount--;
	/* A namespace deleted while frames ran in it goes with the last. */
	if ((nsPtr->flags & NSF_DELETED) && !(nsPtr->flags & NSF_TORN_DOWN)
		&& nsPtr->frameCount == (nsPtr == iPtr->globalNs ? 1 : 0)) {
	    Qor_DeleteNamespace(reinterpret_cast<Qor_Namespace *>(nsPtr));
	}
    }
    framePtr->ns = nullptr;
    // Passed on only when the frame is gone, since the command is to run in place of the
    // procedure, not inside it.
    if (framePtr->tailcall != nullptr) {
	Qor_Obj *tailcallPtr = framePtr->tailcall;
	framePtr->tailcall = nullptr;
	QorSetTailcall(interp, tailcallPtr);
    }
}

int
QorPushStackFrame(Qor_Interp *interp, CallFrame **framePtrPtr, Namespace *nsPtr,
	int frameFlags)
{
    // The frame lives on the interpreter's stack until QorPopStackFrame or FreeCallFrame frees it;
    // a failed push gives the memory back at once and leaves null.
    auto *framePtr = static_cast<CallFrame *>(
	    QorStackAlloc(interp, (int) sizeof(CallFrame)));
    *framePtrPtr = framePtr;
    int result = Qor_PushCallFrame(interp, reinterpret_cast<Qor_CallFrame *>(framePtr),
	    reinterpret_cast<Qor_Namespace *>(nsPtr), frameFlags);
    if (result != QOR_OK) {
	QorStackFree(interp, framePtr);
	*framePtrPtr = nullptr;
    }
    return result;
}

void
QorPopStackFrame(Qor_Interp *interp)
{
    // Read before the pop, which changes topFrame, and freed after it, as the pop still works on
    // the frame.
    CallFrame *framePtr = AsInterp(interp)->topFrame;
    Qor_PopCallFrame(interp);
    QorStackFree(interp, framePtr);
}

int
QorGetFrame(Qor_Interp *interp, const char *name, CallFrame **framePtrPtr)
{
    return GetFrameCommon(interp, nullptr, name, false, framePtrPtr);
}

int
QorObjGetFrame(Qor_Interp *interp, Qor_Obj *objPtr, CallFrame **framePtrPtr)
{
    return GetFrameCommon(interp, objPtr,
	    objPtr != nullptr ? Qor_GetString(objPtr) : nullptr, true, framePtrPtr);
}

/* ---------------------------------------------------------------------
 * Procedures.
 */

int
QorCreateProc(Qor_Interp *interp, Namespace *, const char *procName,
	Qor_Obj *argsPtr, Qor_Obj *bodyPtr, Proc **procPtrPtr)
{
    Interp *iPtr = AsInterp(interp);
    Proc *procPtr;
    // A body that already carries a Proc is shared, not rebuilt: the argument list is then checked
    // against the Proc's own parameters.
    bool precompiled = (bodyPtr->typePtr == &qorProcBodyType);

    if (precompiled) {
	procPtr = static_cast<Proc *>(bodyPtr->internalRep.twoPtrValue.ptr1);
	procPtr->refCount++;
    } else {
	/* Compiling changes the body's internal form: never a shared one. */
	if (Qor_IsShared(bodyPtr)) {
	    int length;
	    const char *bytes = Qor_GetStringFromObj(bodyPtr, &length);
	    Qor_Obj *copyPtr = Qor_NewStringObj(bytes, length);
	    QorContinuationsCopy(copyPtr, bodyPtr);
	    bodyPtr = copyPtr;
	}
	procPtr = static_cast<Proc *>(Qor_Alloc(sizeof(Proc)));
	procPtr->iPtr = iPtr;
	procPtr->refCount = 1;
	procPtr->cmdPtr = nullptr;
	procPtr->bodyPtr = bodyPtr;
	Qor_IncrRefCount(bodyPtr);
	procPtr->numArgs = 0;
	procPtr->numCompiledLocals = 0;
	procPtr->firstLocalPtr = nullptr;
	procPtr->lastLocalPtr = nullptr;
	// The entry is made now with an unknown line; RecordWordLocation or SetLambdaFromAny fills in
	// the real one later, if it is known.
	if (!SetBodyLocation(iPtr, procPtr, QOR_LOCATION_EVAL, -1, nullptr)) {
	    /* Nothing would cut the link when the interpreter goes. */
	    procPtr->iPtr = nullptr;
	}
    }

    /* On failure the Proc goes again (or loses our reference). */
    auto fail = [&]() {
	// Frees a half-built Proc too, because cleanup walks the list of locals and doesn't rely on
	// numArgs. A precompiled one merely loses the reference added above.
	if (--procPtr->refCount <= 0) {
	    QorProcCleanupProc(procPtr);
	}
	return QOR_ERROR;
    };

    int numArgs;
    Qor_Obj **argArray;
    if (Qor_ListObjGetElements(interp, argsPtr, &numArgs, &argArray) != QOR_OK) {
	return fail();
    }
    /* The parameter values may shimmer while we split them. */
    ObjRef argsHold(argsPtr);
    std::vector<ObjRef> elems(argArray, argArray + numArgs);

    if (precompiled) {
	if (numArgs > procPtr->numArgs) {
	    ObjRef msgPtr(Qor_ObjPrintf("procedure \"%s\": arg list contains %d "
		    "entries, precompiled header expects %d", procName, numArgs,
		    procPtr->numArgs));
	    Errorf2(interp, "QOR OPERATION PROC BYTECODELIES", msgPtr.get());
	    return fail();
	}
    } else {
	procPtr->numArgs = numArgs;
	procPtr->numCompiledLocals = numArgs;
    }

    CompiledLocal *localPtr = precompiled ? procPtr->firstLocalPtr : nullptr;
    for (int i = 0; i < numArgs; i++) {
	int fieldCount;
	Qor_Obj **fieldValues;
	if (Qor_ListObjGetElements(interp, elems[(std::size_t) i].get(), &fieldCount,
		&fieldValues) != QOR_OK) {
	    return fail();
	}
	if (fieldCount > 2) {
	    ObjRef msgPtr(Qor_ObjPrintf("too many fields in argument specifier \"%s\"",
		    Qor_GetString(elems[(std::size_t) i].get())));
	    Errorf2(interp, "QOR OPERATION PROC FORMALARGUMENTFORMAT", msgPtr.get());
	    return fail();
	}
	int nameLength = 0;
	const char *argName = fieldCount > 0
		? Qor_GetStringFromObj(fieldValues[0], &nameLength) : "";
	if (fieldCount == 0 || nameLength == 0) {
	    QorErrorf(interp, "QOR OPERATION PROC FORMALARGUMENTFORMAT",
		    "argument with no name");
	    return fail();
	}
	// argName points into this value, so it must stay until the name has been copied.
	ObjRef nameHold(fieldValues[0]);
	ObjRef defHold(fieldCount == 2 ? fieldValues[1] : nullptr);
	if (std::strstr(argName, "::") != nullptr) {
	    ObjRef msgPtr(Qor_ObjPrintf("formal parameter \"%s\" is not a simple name",
		    argName));
	    Errorf2(interp, "QOR OPERATION PROC FORMALARGUMENTFORMAT", msgPtr.get());
	    return fail();
	}
	// Refuses a(1), which reads as an array element, but lets a) through as it has no opening
	// bracket.
	if (argName[nameLength - 1] == ')' && std::memchr(argName, '(',
		(std::size_t) nameLength) != nullptr) {
	    ObjRef msgPtr(Qor_ObjPrintf("formal parameter \"%s\" is an array element",
		    argName));
	    Errorf2(interp, "QOR OPERATION PROC FORMALARGUMENTFORMAT", msgPtr.get());
	    return fail();
	}

	if (precompiled) {
	    /* A precompiled header must describe exactly this parameter. */
	    bool consistent = localPtr != nullptr && localPtr->nameLength == nameLength
		    && std::memcmp(localPtr->name, argName, (std::size_t) nameLength) == 0
		    && localPtr->frameIndex == i && (localPtr->flags & VF_ARGUMENT);
	    if (!consistent) {
		ObjRef msgPtr(Qor_ObjPrintf("procedure \"%s\": formal parameter %d is "
			"inconsistent with precompiled body", procName, i));
		Errorf2(interp, "QOR OPERATION PROC BYTECODELIES", msgPtr.get());
		return fail();
	    }
	    // Defaults agree when both are missing or both have the same bytes; a default on one side
	    // only is a mismatch.
	    bool sameDefault;
	    if (localPtr->defValuePtr == nullptr || !defHold) {
		sameDefault = (localPtr->defValuePtr == nullptr) == !defHold;
	    } else {
		int l1, l2;
		const char *s1 = Qor_GetStringFromObj(localPtr->defValuePtr, &l1);
		const char *s2 = Qor_GetStringFromObj(defHold.get(), &l2);
		sameDefault = l1 == l2 && std::memcmp(s1, s2, (std::size_t) l1) == 0;
	    }
	    if (!sameDefault) {
		ObjRef msgPtr(Qor_ObjPrintf("procedure \"%s\": formal parameter \"%s\" "
			"has default value inconsistent with precompiled body",
			procName, argName));
		Errorf2(interp, "QOR OPERATION PROC BYTECODELIES", msgPtr.get());
		return fail();
	    }
	    if (i == numArgs - 1 && nameLength == 4 && std::memcmp(argName, "args", 4) == 0) {
		localPtr->flags |= VF_ARGS;
	    }
	    localPtr = localPtr->nextPtr;
	    continue;
	}

	// The name is stored at the end of the record with its NUL, so a name of 5 bytes takes 6
	// beyond the offset.
	std::size_t bytes = offsetof(CompiledLocal, name) + (std::size_t) nameLength + 1;
	localPtr = static_cast<CompiledLocal *>(Qor_Alloc((unsigned) bytes));
	localPtr->nextPtr = nullptr;
	localPtr->nameLength = nameLength;
	localPtr->frameIndex = i;
	localPtr->flags = VF_ARGUMENT;
	// args is special only as the last parameter; anywhere earlier it is an ordinary name.
	if (i == numArgs - 1 && nameLength == 4 && std::memcmp(argName, "args", 4) == 0) {
	    localPtr->flags |= VF_ARGS;
	}
	// The reference held by defHold passes to the local, and QorProcCleanupProc releases it; it is
	// null when there is no default.
	localPtr->defValuePtr = defHold.release();
	localPtr->resolveInfo = nullptr;
	std::memcpy(localPtr->name, argName, (std::size_t) nameLength + 1);
	// Linked at once and in parameter order. The order matters because BindArguments walks the
	// list in step with the slots, and being linked lets a later failure free this local.
	if (procPtr->firstLocalPtr == nullptr) {
	    procPtr->firstLocalPtr = localPtr;
	} else {
	    procPtr->lastLocalPtr->nextPtr = localPtr;
	}
	procPtr->lastLocalPtr = localPtr;
    }
    *procPtrPtr = procPtr;
    return QOR_OK;
}

int
QorProcCompileProc(Qor_Interp *interp, Proc *procPtr, Qor_Obj *bodyPtr,
	Namespace *nsPtr, const char *, const char *)
{
    Interp *iPtr = AsInterp(interp);
    if (!UseCompiler(interp)) {
	return QOR_OK;
    }
    ByteCode *codePtr = QorByteCodeGet(bodyPtr, &qorByteCodeType);
    if (codePtr != nullptr) {
	// A handle that has been freed reads as null and so doesn't match.
	bool sameInterp = QorHandleGet(codePtr->interpHandle) == iPtr;
	if (codePtr->flags & BC_PRECOMPILED) {
	    if (!sameInterp) {
		return QorErrorf(interp, "QOR OPERATION PROC CROSSINTERPBYTECODE",
			"a precompiled script jumped interps");
	    }
	    /* A precompiled body adopts the context; its variables re-resolve. */
	    if (codePtr->compileEpoch != iPtr->compileEpoch
		    || codePtr->nsPtr != nsPtr
		    || codePtr->nsEpoch != nsPtr->resolverEpoch) {
		// The existing code is kept rather than compiled again; only the context it is tied to is
		// updated.
		codePtr->compileEpoch = iPtr->compileEpoch;
		codePtr->nsPtr = nsPtr;
		codePtr->nsEpoch = nsPtr->resolverEpoch;
		codePtr->flags |= BC_RESOLVE_VARS;
	    }
	    return QOR_OK;
	}
	// Code is reused only if interpreter, Proc, namespace and both epochs still match. A changed
	// epoch forces a new compilation, as the code may rest on commands or names that no longer
	// hold.
	if (sameInterp && codePtr->procPtr == procPtr
		&& codePtr->compileEpoch == iPtr->compileEpoch
		&& codePtr->nsPtr == nsPtr && codePtr->nsEpoch == nsPtr->resolverEpoch) {
	    return QOR_OK;
	}
    }
    CmdFrame *cfPtr = GetBodyLocation(iPtr, procPtr);
    if (cfPtr != nullptr && cfPtr->nline == 0) {
	cfPtr = nullptr;
    }
    codePtr = QorCompileProcBody(interp, procPtr, bodyPtr, nsPtr, cfPtr, 0);
    if (codePtr == nullptr) {
	return QOR_ERROR;
    }
    return QOR_OK;
}

const CmdFrame *
QorGetProcBodyLocation(Interp *iPtr, Proc *procPtr)
{
    const CmdFrame *cfPtr = GetBodyLocation(iPtr, procPtr);
    return (cfPtr != nullptr && cfPtr->nline > 0) ? cfPtr : nullptr;
}

int
QorPushProcCallFrame(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[], int isLambda)
{
    Proc *procPtr = static_cast<Proc *>(clientData);
    // cmdPtr must be set: by Qor_ProcObjCmd for a procedure, by QorNRApplyObjCmd for a lambda.
    // Compiling comes before the push, so its failure leaves no frame to undo, and
    // numCompiledLocals is settled before the locals are allocated.
    Namespace *nsPtr = procPtr->cmdPtr->nsPtr;
    if (QorProcCompileProc(interp, procPtr, procPtr->bodyPtr, nsPtr,
	    isLambda ? "body of lambda term" : "body of proc",
	    Qor_GetString(objv[isLambda])) != QOR_OK) {
	return QOR_ERROR;
    }
    CallFrame *framePtr;
    if (QorPushStackFrame(interp, &framePtr, nsPtr,
	    isLambda ? (CF_PROC | CF_LAMBDA) : CF_PROC) != QOR_OK) {
	return QOR_ERROR;
    }
    // The words are borrowed, so objv has to stay valid as long as the frame does.
    framePtr->wordCount = objc;
    framePtr->words = objv;
    framePtr->proc = procPtr;
    return QOR_OK;
}

int
QorNRInterpProcCore(Qor_Interp *interp, Qor_Obj *procNameObj, int skip,
	ProcErrorProc *errorProc)
{
    // Expects the frame pushed by QorPushProcCallFrame to be the current one and takes charge of
    // it: a failure here frees it, otherwise InterpProcDone does. skip is the number of words
    // before the arguments, 1 for a procedure and 2 for apply.
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = iPtr->varFrame;
    Proc *procPtr = framePtr->proc;
    bool compiled = UseCompiler(interp);
    ByteCode *codePtr = compiled ? QorByteCodeGet(procPtr->bodyPtr, &qorByteCodeType)
	    : nullptr;
    if (compiled && codePtr == nullptr) {
	FreeCallFrame(interp, framePtr);
	return QorErrorf(interp, "QOR OPERATION PROC NOBYTECODE",
		"procedure body was not compiled");
    }

    /* The local-name cache: once per compiled body, per call otherwise. */
    LocalCache *cachePtr;
    if (codePtr != nullptr) {
	cachePtr = codePtr->localCachePtr;
	// A cache of another size belongs to an earlier set of locals and is replaced. The code holds
	// one reference and the frame adds its own; without code the frame has the only one.
	if (cachePtr == nullptr || cachePtr->numVars != procPtr->numCompiledLocals) {
	    QorReleaseLocalCache(cachePtr);
	    cachePtr = NewLocalCache(procPtr);
	    codePtr->localCachePtr = cachePtr;
	}
	cachePtr->refCount++;
    } else {
	cachePtr = NewLocalCache(procPtr);
    }
    framePtr->localCache = cachePtr;

    int localCount = procPtr->numCompiledLocals;
    Var *varPtr = nullptr;
    if (localCount > 0) {
	varPtr = static_cast<Var *>(
		QorStackAlloc(interp, (int) sizeof(Var) * localCount));
    }
    // Attached before the binding, so that FreeCallFrame finds and releases the slots when the
    // count is wrong.
    framePtr->compiledLocals = varPtr;
    framePtr->numCompiledLocals = localCount;

    // For "p 1 2" this is 3 - 1, and for "apply L 1 2" it is 4 - 2, so both bind two words.
    int argCt = framePtr->wordCount - skip;
    bool wrongArgs = !BindArguments(procPtr, varPtr, argCt, framePtr->words + skip);
    if (wrongArgs) {
	ProcWrongNumArgs(interp, skip);
	FreeCallFrame(interp, framePtr);
	return QOR_ERROR;
    }
    if (localCount > procPtr->numArgs) {
	InitResolvedLocals(iPtr, procPtr, codePtr, framePtr->ns, varPtr);
    }

    // The body may delete or redefine its own procedure while it runs, so the call holds the Proc
    // until FinishBody lets go. The callback is added before the body starts, so it takes the
    // result whichever way the body ends.
    procPtr->refCount++;
    Qor_NRAddCallback(interp, InterpProcDone, procPtr, procNameObj,
	    reinterpret_cast<ClientData>(errorProc), framePtr);
    if (codePtr != nullptr) {
	return QorNRExecuteByteCode(interp, codePtr);
    }
    return EvalBodyDirect(iPtr, procPtr);
}

int
QorNRInterpProc(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (QorPushProcCallFrame(clientData, interp, objc, objv, 0) != QOR_OK) {
	return QOR_ERROR;
    }
    return QorNRInterpProcCore(interp, objv[0], 1, ProcErrorInfo);
}

/*
 * Binding for QorProcInlineEnter when a word count differs or "args"
 * collects: the first `bound` slots hold references already. False, with
 * every slot released, when the words do not bind.
 */
bool
QorProcInlineBindSlow(Proc *procPtr, Var *varPtr, int bound, int objc,
	Qor_Obj *const objv[])
{
    // BindArguments starts from the first slot again, so the references already taken are given
    // back first. The values survive this because the words in objv still hold them.
    for (int i = 0; i < bound; i++) {
	Qor_DecrRefCount(varPtr[i].value.valueObj);
    }
    if (BindArguments(procPtr, varPtr, objc - 1, objv + 1)) {
	return true;
    }
    // BindArguments leaves an unbound slot null, which tells it apart from the bound ones.
    for (int i = 0; i < procPtr->numCompiledLocals; i++) {
	if (varPtr[i].value.valueObj != nullptr) {
	    Qor_DecrRefCount(varPtr[i].value.valueObj);
	}
    }
    return false;
}

/* Completion of an in-place call: as the general path's, then the pop. */
int
QorProcInlineLeaveSlow(Qor_Interp *interp, Proc *procPtr, Qor_Obj *procNameObj,
	int result, Qor_Obj **tailcallPtr)
{
    Interp *iPtr = AsInterp(interp);
    result = FinishBody(interp, procPtr, procNameObj, ProcErrorInfo, result);
    // The tail call is taken off the frame before the pop; otherwise QorPopFrameRest would pass it
    // to the interpreter, while here the caller gets it through tailcallPtr.
    CallFrame *framePtr = iPtr->topFrame;
    *tailcallPtr = framePtr->tailcall;
    framePtr->tailcall = nullptr;
    Qor_PopCallFrame(interp);
    QorStackPop(interp, framePtr);
    return result;
}

int
QorObjInterpProc(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRInterpProc, clientData, objc, objv);
}

void
QorProcDeleteProc(ClientData clientData)
{
    // Drops the reference the command held; a call still running has its own. QorIsProc also
    // recognises a procedure by this function's address.
    Proc *procPtr = static_cast<Proc *>(clientData);
    if (--procPtr->refCount <= 0) {
	QorProcCleanupProc(procPtr);
    }
}

void
QorProcCleanupProc(Proc *procPtr)
{
    Interp *iPtr = procPtr->iPtr;
    if (procPtr->bodyPtr != nullptr) {
	Qor_DecrRefCount(procPtr->bodyPtr);
    }
    CompiledLocal *localPtr = procPtr->firstLocalPtr;
    while (localPtr != nullptr) {
	CompiledLocal *nextPtr = localPtr->nextPtr;
	FreeResolveInfo(localPtr);
	if (localPtr->defValuePtr != nullptr) {
	    Qor_DecrRefCount(localPtr->defValuePtr);
	}
	Qor_Free(localPtr);
	localPtr = nextPtr;
    }
    // The table is keyed by address, so an entry left behind would make ForgetBodyLocations write
    // into freed memory, or pass for that of a later Proc at the same address.
    if (iPtr != nullptr && iPtr->lineBodies != nullptr) {
	Qor_HashEntry *hPtr = Qor_FindHashEntry(iPtr->lineBodies, procPtr);
	if (hPtr != nullptr) {
	    FreeBodyLocation(static_cast<CmdFrame *>(Qor_GetHashValue(hPtr)));
	    Qor_DeleteHashEntry(hPtr);
	}
    }
    Qor_Free(procPtr);
}

Qor_Obj *
QorNewProcBodyObj(Proc *procPtr)
{
    if (procPtr == nullptr) {
	return nullptr;
    }
    Qor_Obj *objPtr = Qor_NewObj();
    Qor_InvalidateStringRep(objPtr);
    objPtr->internalRep.twoPtrValue.ptr1 = procPtr;
    objPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    objPtr->typePtr = &qorProcBodyType;
    procPtr->refCount++;
    return objPtr;
}

Proc *
QorIsProc(Command *cmdPtr)
{
    if (cmdPtr == nullptr) {
	return nullptr;
    }
    // An imported command is followed to the one it came from; when the lookup gives null, the
    // command itself is examined.
    Command *origPtr = AsCommand(QorGetOriginalCommand(AsToken(cmdPtr)));
    if (origPtr != nullptr) {
	cmdPtr = origPtr;
    }
    if (cmdPtr->deleteProc == QorProcDeleteProc) {
	return static_cast<Proc *>(cmdPtr->objClientData);
    }
    return nullptr;
}

Proc *
QorFindProc(Interp *iPtr, const char *procName)
{
    Qor_Command cmd = Qor_FindCommand(Pub(iPtr), procName, nullptr, 0);
    return QorIsProc(AsCommand(cmd));
}

Qor_ObjCmdProc *
QorGetObjInterpProc(void)
{
    return QorObjInterpProc;
}

/* ---------------------------------------------------------------------
 * Commands.
 */

int
Qor_ProcObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = AsInterp(interp);
    if (objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "name args body");
	return QOR_ERROR;
    }
    const char *fullName = Qor_GetString(objv[1]);
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *procName;
    QorGetNamespaceForQualName(interp, fullName, nullptr, 0, &nsPtr, &altNsPtr,
	    &cxtNsPtr, &procName);
    if (nsPtr == nullptr) {
	ObjRef msgPtr(Qor_ObjPrintf("can't create procedure \"%s\": unknown namespace",
		fullName));
	return Errorf2(interp, "QOR VALUE COMMAND", msgPtr.get());
    }
    // A name ending in "::" has an empty last part and is refused, while a wholly empty name
    // passes when procName is fullName itself.
    if (procName == nullptr || (*procName == '\0' && procName != fullName)) {
	ObjRef msgPtr(Qor_ObjPrintf("can't create procedure \"%s\": bad procedure name",
		fullName));
	return Errorf2(interp, "QOR VALUE COMMAND", msgPtr.get());
    }
    // In namespace "::a" the name ":x" would be joined to "::a:::x", which can't be split back
    // with certainty.
    if (nsPtr != iPtr->globalNs && procName[0] == ':') {
	ObjRef msgPtr(Qor_ObjPrintf("can't create procedure \"%s\" in non-global "
		"namespace with name starting with \":\"", procName));
	return Errorf2(interp, "QOR VALUE COMMAND", msgPtr.get());
    }

    Proc *procPtr;
    // The Proc is finished before the command is created, so a bad parameter list leaves an
    // existing procedure of that name alone.
    if (QorCreateProc(interp, nsPtr, procName, objv[2], objv[3], &procPtr) != QOR_OK) {
	ObjRef msgPtr(Qor_ObjPrintf("\n    (creating proc \"%s\")", procName));
	Qor_AppendObjToErrorInfo(interp, msgPtr.get());
	return QOR_ERROR;
    }

    /*
     * A global name starting with ":" stays unqualified: ":::x" would
     * read as "::x".
     */
    Qor_DString ds;
    Qor_DStringInit(&ds);
    // Gives "::a::f" for f in namespace "::a" and "::f" for f in the global one.
    if (nsPtr != iPtr->globalNs) {
	Qor_DStringAppend(&ds, nsPtr->qualifiedName, -1);
	Qor_DStringAppend(&ds, "::", 2);
    } else if (procName[0] != ':') {
	Qor_DStringAppend(&ds, "::", 2);
    }
    Qor_DStringAppend(&ds, procName, -1);
    Qor_Command cmd = Qor_NRCreateCommand(interp, Qor_DStringValue(&ds),
	    QorObjInterpProc, QorNRInterpProc, procPtr, QorProcDeleteProc);
    Qor_DStringFree(&ds);
    // No command took over the first reference, so it is dropped here.
    if (cmd == nullptr) {
	QorProcDeleteProc(procPtr);
	return QorErrorf(interp, "QOR VALUE COMMAND",
		"can't create procedure \"%s\"", fullName);
    }
    Command *cmdPtr = AsCommand(cmd);
    procPtr->cmdPtr = cmdPtr;

    // Word 3 is the body; its line, if known, replaces the unknown one.
    RecordWordLocation(iPtr, procPtr, 3);

    /* A procedure that does nothing compiles to nothing at its call sites. */
    if (objv[3]->typePtr != &qorProcBodyType && IsNoOpProc(objv[2], objv[3])) {
	cmdPtr->compileProc = reinterpret_cast<CompileProc *>(QorCompileNoOp);
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
QorNRApplyObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = AsInterp(interp);
    if (objc < 2) {
	Qor_WrongNumArgs(interp, 1, objv, "lambdaExpr ?arg ...?");
	return QOR_ERROR;
    }
    Qor_Obj *lambdaPtr = objv[1];
    // The cached Proc is used only in the interpreter that made it. One whose interpreter is gone
    // has a null iPtr, so it is converted again as well.
    if (lambdaPtr->typePtr != &qorLambdaType
	    || static_cast<Proc *>(lambdaPtr->internalRep.twoPtrValue.ptr1)->iPtr
		!= iPtr) {
	if (SetLambdaFromAny(interp, lambdaPtr) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    Proc *procPtr = static_cast<Proc *>(lambdaPtr->internalRep.twoPtrValue.ptr1);
    Qor_Obj *nsObjPtr = static_cast<Qor_Obj *>(lambdaPtr->internalRep.twoPtrValue.ptr2);
    Qor_Namespace *nsPtr;
    // Looked up on each call, since the namespace may have been deleted or made anew since the
    // last one.
    if (QorGetNamespaceFromObj(interp, nsObjPtr, &nsPtr) != QOR_OK) {
	return QOR_ERROR;
    }

    /* The lambda value may shimmer while it runs: the Proc stays ours. */
    procPtr->refCount++;
    auto *extraPtr = static_cast<ApplyExtra *>(
	    QorStackAlloc(interp, (int) sizeof(ApplyExtra)));
    std::memset(static_cast<void *>(&extraPtr->cmd), 0, sizeof(Command));
    extraPtr->cmd.nsPtr = AsNamespace(nsPtr);
    extraPtr->cmd.refCount = 1;
    extraPtr->info.count = 1;
    extraPtr->info.fields[0].key = "lambda";
    extraPtr->info.fields[0].valueProc = nullptr;
    extraPtr->info.fields[0].data = lambdaPtr;
    extraPtr->cmd.clientData = &extraPtr->info;
    extraPtr->cmd.objClientData = &extraPtr->info;
    extraPtr->savedCmdPtr = procPtr->cmdPtr;
    procPtr->cmdPtr = &extraPtr->cmd;

    bool isRootRewrite = false;
    // The words as typed are recorded for wrong-args messages unless an outer rewrite already did
    // so; isRootRewrite remembers which call has to clear them.
    if (iPtr->wordRewrite.sourceObjs == nullptr) {
	iPtr->wordRewrite.sourceObjs = objv;
	iPtr->wordRewrite.numRemovedObjs = 1;
	iPtr->wordRewrite.numInsertedObjs = 0;
	isRootRewrite = true;
    } else {
	iPtr->wordRewrite.numInsertedObjs--;
    }

    int result = QorPushProcCallFrame(procPtr, interp, objc, objv, 1);
    if (result != QOR_OK) {
	// No callback has been added at this point, so the completion is called by hand with the same
	// slots.
	ClientData data[4] = {extraPtr, procPtr, isRootRewrite ? IntData(1) : nullptr,
		nullptr};
	return ApplyDone(data, interp, result);
    }
    // Must be in place before QorNRInterpProcCore adds InterpProcDone: the temporary command and
    // its stack memory may go only after the frame, which was allocated later.
    Qor_NRAddCallback(interp, ApplyDone, extraPtr, procPtr,
	    isRootRewrite ? IntData(1) : nullptr, nullptr);
    return QorNRInterpProcCore(interp, lambdaPtr, 2, LambdaErrorInfo);
}

int
Qor_ApplyObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRApplyObjCmd, clientData, objc, objv);
}

int
QorNRUplevelObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = AsInterp(interp);
    if (objc < 2) {
    wrongArgs:
	Qor_WrongNumArgs(interp, 1, objv, "?level? command ?arg ...?");
	return QOR_ERROR;
    }
    CallFrame *framePtr;
    // The result is 1 if the word was a level and 0 if not, so the script starts at word 2 or 1.
    // "uplevel 1" alone leaves no script and gets the usage message.
    int result = QorObjGetFrame(interp, objv[1], &framePtr);
    if (result == -1) {
	return QOR_ERROR;
    }
    int first = result + 1;
    int n = objc - first;
    if (n == 0) {
	goto wrongArgs;
    }
    // The current variable frame is saved for UplevelDone before it is switched. topFrame stays as
    // it is, so the calls still nest normally.
    Qor_NRAddCallback(interp, UplevelDone, iPtr->varFrame, nullptr, nullptr,
	    nullptr);
    iPtr->varFrame = framePtr;
    // A single word is run as it stands, with its place in the source; joined words make new text
    // that has no such place.
    if (n == 1) {
	return QorNREvalObjEx(interp, objv[first], 0, iPtr->cmdFramePtr, first);
    }
    Qor_Obj *scriptPtr = Qor_ConcatObj(n, objv + first);
    return QorNREvalObjEx(interp, scriptPtr, 0, nullptr, 0);
}

int
Qor_UplevelObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, QorNRUplevelObjCmd, clientData, objc, objv);
}
