/*
 * qorInfoCmd.cc --
 *
 *	The `info` ensemble (procedures, commands, variables, levels, the
 *	location report of `info frame`, installation facts) and the
 *	`::qor::prefix` ensemble that matches a word against a table.
 */

#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorParseInt.h"
#include "qorCompCmds.h"
#include "qorBuiltins.h"
#include "qorCompile.h"
#include "qorCoroutine.h"
#include "qorProc.h"
#include "qorStartup.h"
#include "qorTrace.h"

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A backslash counts as a glob character too, because an escaped pattern has to go through
// Qor_StringMatch to be read properly. ListCommands relies on a false result to replace a table
// scan with a single hash lookup.
inline bool
HasGlobChars(const char *s)
{
    for (; *s; s++) {
	if (*s == '*' || *s == '[' || *s == '?' || *s == '\\') {
	    return true;
	}
    }
    return false;
}

// On failure the message and error code are already set in the interpreter, so a caller that gets
// null only has to return QOR_ERROR.
Proc *
FindProcOrFail(Qor_Interp *interp, Qor_Obj *nameObj)
{
    const char *name = Qor_GetString(nameObj);
    Proc *procPtr = QorFindProc(AsInterp(interp), name);
    if (procPtr == nullptr) {
	Qor_SetObjResult(interp, Qor_ObjPrintf("\"%s\" isn't a procedure", name));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "PROCEDURE", name,
		static_cast<char *>(nullptr));
    }
    return procPtr;
}

// The argument names come from the procedure's list of compiled locals, in list order. That list
// also holds locals that are not arguments, hence the VF_ARGUMENT test.
int
InfoArgsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "procname");
	return QOR_ERROR;
    }
    Proc *procPtr = FindProcOrFail(interp, objv[1]);
    if (procPtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_Obj *list = Qor_NewListObj(0, nullptr);
    for (CompiledLocal *l = procPtr->firstLocalPtr; l != nullptr; l = l->nextPtr) {
	if (l->flags & VF_ARGUMENT) {
	    Qor_ListObjAppendElement(nullptr, list, Qor_NewStringObj(l->name, l->nameLength));
	}
    }
    Qor_SetObjResult(interp, list);
    return QOR_OK;
}

int
InfoBodyCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "procname");
	return QOR_ERROR;
    }
    Proc *procPtr = FindProcOrFail(interp, objv[1]);
    if (procPtr == nullptr) {
	return QOR_ERROR;
    }
    /* A copy: the body value keeps its compiled form to itself. */
    int length;
    const char *body = Qor_GetStringFromObj(procPtr->bodyPtr, &length);
    Qor_SetObjResult(interp, Qor_NewStringObj(body, length));
    return QOR_OK;
}

// The default goes into the variable named by the last word, while the command result only says
// whether there was one. For a procedure declared with {a {b 5}}, asking about b stores 5 and
// returns 1, and asking about a stores an empty value and returns 0.
int
InfoDefaultCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "procname arg varname");
	return QOR_ERROR;
    }
    Proc *procPtr = FindProcOrFail(interp, objv[1]);
    if (procPtr == nullptr) {
	return QOR_ERROR;
    }
    const char *argName = Qor_GetString(objv[2]);
    for (CompiledLocal *l = procPtr->firstLocalPtr; l != nullptr; l = l->nextPtr) {
	if ((l->flags & VF_ARGUMENT) && std::strcmp(l->name, argName) == 0) {
	    Qor_Obj *value = l->defValuePtr ? l->defValuePtr : Qor_NewObj();
	    // The store can fail, and QOR_VAR_REPORT leaves the reason in the interpreter, so the
	    // result is set only after it succeeds.
	    if (Qor_ObjSetVar2(interp, objv[3], nullptr, value, QOR_VAR_REPORT) == nullptr) {
		return QOR_ERROR;
	    }
	    // The flag is what separates an argument whose default is an empty string from one with no
	    // default, since the variable receives an empty value in both cases.
	    Qor_SetObjResult(interp, Qor_NewIntObj(l->defValuePtr != nullptr));
	    return QOR_OK;
	}
    }
    Qor_SetObjResult(interp, Qor_ObjPrintf(
	    "procedure \"%s\" doesn't have an argument \"%s\"",
	    Qor_GetString(objv[1]), argName));
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "ARGUMENT", argName,
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

/* The name of a command as reported: simple, or its full name. */
Qor_Obj *
CommandName(Qor_Interp *interp, Command *cmdPtr, const char *simple, bool full)
{
    // The simple name is reported when the pattern had no qualifier, so results come back in the
    // form the caller asked with.
    if (!full) {
	return Qor_NewStringObj(simple, -1);
    }
    Qor_Obj *name = Qor_NewObj();
    Qor_GetCommandFullName(interp, AsToken(cmdPtr), name);
    return name;
}

// An imported command is a link rather than a procedure itself, so the link is followed to its
// original before deciding. This lets `info procs` list procedures imported from another
// namespace.
bool
IsProcCommand(Command *cmdPtr)
{
    if (QorIsProc(cmdPtr) != nullptr) {
	return true;
    }
    Qor_Command orig = QorGetOriginalCommand(AsToken(cmdPtr));
    return orig != nullptr && QorIsProc(AsCommand(orig)) != nullptr;
}

/* info commands (procsOnly false) and info procs (true). */
int
ListCommands(Qor_Interp *interp, int objc, Qor_Obj *const objv[], bool procsOnly)
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    Namespace *current = AsNamespace(Qor_GetCurrentNamespace(interp));
    Namespace *globalNs = iPtr->globalNs;
    Namespace *nsPtr = current;
    const char *pattern = nullptr;
    bool qualified = false;
    if (objc == 2) {
	const char *whole = Qor_GetString(objv[1]);
	Namespace *altPtr, *cxtPtr;
	const char *simple;
	// Splits the pattern into the namespace to search and the part after the last qualifier. For
	// foo::b* that gives namespace foo and the simple pattern b*.
	QorGetNamespaceForQualName(interp, whole, nullptr, 0, &nsPtr, &altPtr,
		&cxtPtr, &simple);
	// A namespace that does not exist simply holds no commands, so the answer is an empty result
	// and not an error.
	if (nsPtr == nullptr) {
	    Qor_ResetResult(interp);
	    return QOR_OK;
	}
	pattern = simple;
	// The simple part points into the same string, so the two pointers are equal only when nothing
	// was cut off the front.
	qualified = (simple != whole);
    }
    ObjRef list(Qor_NewListObj(0, nullptr));
    auto accept = [&](Command *cmdPtr) {
	return !procsOnly || IsProcCommand(cmdPtr);
    };
    // A pattern without glob characters can match at most one name in a table, so a direct lookup
    // replaces the scan.
    if (pattern != nullptr && !HasGlobChars(pattern)) {
	Qor_HashEntry *hPtr = Qor_FindHashEntry(&nsPtr->commands, pattern);
	if (hPtr != nullptr) {
	    auto *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    if (accept(cmdPtr)) {
		Qor_ListObjAppendElement(nullptr, list.get(),
			CommandName(interp, cmdPtr, pattern, qualified));
	    }
	} else if (!procsOnly && !qualified && nsPtr != globalNs) {
	    // A plain name missing from the current namespace is looked for along the namespace path
	    // and then in the global namespace. Only the first hit is reported, so the name appears
	    // once however many of these namespaces define it. Path entries whose target is null are
	    // passed over.
	    std::vector<Namespace *> order;
	    for (int i = 0; i < nsPtr->pathLength; i++) {
		if (nsPtr->path[i].target != nullptr) {
		    order.push_back(nsPtr->path[i].target);
		}
	    }
	    order.push_back(globalNs);
	    for (Namespace *n : order) {
		Qor_HashEntry *e = Qor_FindHashEntry(&n->commands, pattern);
		if (e != nullptr) {
		    Qor_ListObjAppendElement(nullptr, list.get(), Qor_NewStringObj(pattern, -1));
		    break;
		}
	    }
	}
	Qor_SetObjResult(interp, list.get());
	return QOR_OK;
    }
    auto matches = [&](const char *name) {
	return pattern == nullptr || Qor_StringMatch(name, pattern);
    };
    // Adds the accepted commands of one namespace to the list. When a seen table is given, a name
    // is recorded only after it passes both filters, so the first namespace scanned that offers an
    // acceptable command of that name wins and later ones are dropped.
    auto addFrom = [&](Namespace *n, Qor_HashTable *seen, bool full) {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&n->commands, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    const char *name = static_cast<const char *>(Qor_GetHashKey(&n->commands, hPtr));
	    auto *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    if (!matches(name) || !accept(cmdPtr)) {
		continue;
	    }
	    if (seen != nullptr) {
		int isNew;
		Qor_CreateHashEntry(seen, name, &isNew);
		if (!isNew) {
		    continue;
		}
	    }
	    Qor_ListObjAppendElement(nullptr, list.get(), CommandName(interp, cmdPtr, name, full));
	}
    };
    // Procedure listings and qualified patterns look in one namespace only. Without a path, a
    // plain `info commands` needs at most the current and global namespaces, which can be merged
    // without a seen table.
    if (procsOnly || nsPtr->pathLength == 0 || qualified) {
	addFrom(nsPtr, nullptr, qualified);
	if (!procsOnly && !qualified && nsPtr != globalNs) {
	    Qor_HashSearch search;
	    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&globalNs->commands, &search);
		    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
		const char *name = static_cast<const char *>(
			Qor_GetHashKey(&globalNs->commands, hPtr));
		// A global command is left out when the current namespace has one of the same name,
		// because the local one hides it and was already listed. With foo in the current namespace
		// and foo and foobar in the global one, foo* gives foo once and then foobar.
		if (matches(name) && Qor_FindHashEntry(&nsPtr->commands, name) == nullptr) {
		    Qor_ListObjAppendElement(nullptr, list.get(), Qor_NewStringObj(name, -1));
		}
	    }
	}
    } else {
	// With a path there may be many namespaces, so one table of names spans all the scans. The
	// order is the current namespace, the path from first to last, then the global namespace.
	Qor_HashTable seen;
	Qor_InitHashTable(&seen, QOR_STRING_KEYS);
	addFrom(nsPtr, &seen, false);
	// Remembers whether the global namespace has already been scanned, so that it is not walked a
	// second time. The seen table would drop the repeated names anyway.
	bool globalOnPath = (nsPtr == globalNs);
	for (int i = 0; i < nsPtr->pathLength; i++) {
	    Namespace *n = nsPtr->path[i].target;
	    if (n == nullptr) {
		continue;
	    }
	    globalOnPath = globalOnPath || n == globalNs;
	    addFrom(n, &seen, false);
	}
	if (!globalOnPath) {
	    addFrom(globalNs, &seen, false);
	}
	Qor_DeleteHashTable(&seen);
    }
    Qor_SetObjResult(interp, list.get());
    return QOR_OK;
}

int
InfoCommandsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return ListCommands(interp, objc, objv, false);
}

int
InfoProcsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return ListCommands(interp, objc, objv, true);
}

/* Variables: names of the defined variables of a table that match. */
void
AddTableNames(VarTable *tablePtr, const char *pattern, Qor_Obj *list,
	Qor_HashTable *seen, const char *prefix)
{
    Qor_HashSearch search;
    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&tablePtr->table, &search);
	    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	Var *varPtr = &VarHashFromEntry(hPtr)->var;
	// An entry can exist in the table without a value. Arrays and links count as defined even
	// though valueObj is not consulted for them.
	bool undefined = !(varPtr->flags & (VF_ARRAY | VF_LINK))
		&& varPtr->value.valueObj == nullptr;
	// A variable that was declared in its namespace but never given a value is still listed,
	// because VF_NS_DECLARED overrides the undefined test.
	if (undefined && !(varPtr->flags & VF_NS_DECLARED)) {
	    continue;
	}
	Qor_Obj *nameObj = hPtr->key.objPtr;
	const char *name = Qor_GetString(nameObj);
	if (pattern != nullptr && !Qor_StringMatch(name, pattern)) {
	    continue;
	}
	// Callers that search a single table may pass null here, since a table cannot hold the same
	// name twice.
	if (seen != nullptr) {
	    int isNew;
	    Qor_CreateHashEntry(seen, name, &isNew);
	    if (!isNew) {
		continue;
	    }
	}
	// Table keys are simple names, so a caller that searched with a qualifier passes it in to be
	// put back in front. Without a prefix the key object itself goes into the list.
	if (prefix != nullptr) {
	    Qor_ListObjAppendElement(nullptr, list, Qor_ObjPrintf("%s%s", prefix, name));
	} else {
	    Qor_ListObjAppendElement(nullptr, list, nameObj);
	}
    }
}

/* The locals of the current procedure frame that match. */
void
AddLocalNames(CallFrame *framePtr, const char *pattern, Qor_Obj *list,
	Qor_HashTable *seen, bool includeLinks)
{
    // Compiled locals live in numbered slots, and their names are kept apart in the local cache at
    // the same index. A frame without a cache has no names to report for its slots.
    if (framePtr->localCache != nullptr) {
	Qor_Obj **names = QorLocalNames(framePtr->localCache);
	int n = framePtr->numCompiledLocals;
	// The same index is used on the slots and on the names, so the loop stops at the smaller of
	// the two counts to stay inside both arrays.
	if (n > framePtr->localCache->numVars) {
	    n = framePtr->localCache->numVars;
	}
	for (int i = 0; i < n; i++) {
	    Var *varPtr = &framePtr->compiledLocals[i];
	    // A slot without a name cannot be reported or matched.
	    if (names[i] == nullptr) {
		continue;
	    }
	    bool defined = (varPtr->flags & (VF_ARRAY | VF_LINK))
		    || varPtr->value.valueObj != nullptr;
	    // Links are variables that stand for one elsewhere. `info vars` passes includeLinks as
	    // true and shows them, while `info locals` passes false and leaves them out.
	    if (!defined || (!includeLinks && (varPtr->flags & VF_LINK))) {
		continue;
	    }
	    const char *name = Qor_GetString(names[i]);
	    if (pattern != nullptr && !Qor_StringMatch(name, pattern)) {
		continue;
	    }
	    // Unlike AddTableNames, this function requires a seen table, as it is used without a null
	    // test. The table carries over from the slots to the hash table below.
	    int isNew;
	    Qor_CreateHashEntry(seen, name, &isNew);
	    if (isNew) {
		Qor_ListObjAppendElement(nullptr, list, names[i]);
	    }
	}
    }
    // Variables of the frame that have no numbered slot are kept in a hash table of their own. The
    // same definition, link and pattern rules apply to them.
    if (framePtr->localTable != nullptr) {
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&framePtr->localTable->table, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    Var *varPtr = &VarHashFromEntry(hPtr)->var;
	    bool defined = (varPtr->flags & (VF_ARRAY | VF_LINK))
		    || varPtr->value.valueObj != nullptr;
	    if (!defined || (!includeLinks && (varPtr->flags & VF_LINK))) {
		continue;
	    }
	    const char *name = Qor_GetString(hPtr->key.objPtr);
	    if (pattern != nullptr && !Qor_StringMatch(name, pattern)) {
		continue;
	    }
	    int isNew;
	    Qor_CreateHashEntry(seen, name, &isNew);
	    if (isNew) {
		Qor_ListObjAppendElement(nullptr, list, hPtr->key.objPtr);
	    }
	}
    }
}

int
InfoVarsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    CallFrame *framePtr = iPtr->varFrame;
    Namespace *current = AsNamespace(Qor_GetCurrentNamespace(interp));
    Namespace *nsPtr = current;
    const char *pattern = nullptr;
    bool qualified = false;
    const char *whole = nullptr;
    // As in ListCommands, the pattern is split into a namespace and a simple part, and an unknown
    // namespace yields an empty result.
    if (objc == 2) {
	whole = Qor_GetString(objv[1]);
	Namespace *altPtr, *cxtPtr;
	const char *simple;
	QorGetNamespaceForQualName(interp, whole, nullptr, 0, &nsPtr, &altPtr, &cxtPtr, &simple);
	if (nsPtr == nullptr) {
	    Qor_ResetResult(interp);
	    return QOR_OK;
	}
	pattern = simple;
	qualified = (simple != whole);
    }
    ObjRef list(Qor_NewListObj(0, nullptr));
    Qor_HashTable seen;
    Qor_InitHashTable(&seen, QOR_STRING_KEYS);
    if (qualified) {
	// The text before the simple part is kept exactly as the caller wrote it. For ::a::x* the
	// simple part starts at offset 5, so the prefix is ::a:: and a match x1 is reported as
	// ::a::x1.
	std::string prefix = std::string(whole, (std::size_t) (pattern - whole));
	AddTableNames(&nsPtr->variables, pattern, list.get(), &seen, prefix.c_str());
    } else if (framePtr != nullptr && (framePtr->frameFlags & CF_PROC)) {
	AddLocalNames(framePtr, pattern, list.get(), &seen, true);
    } else {
	AddTableNames(&nsPtr->variables, pattern, list.get(), &seen, nullptr);
	// Outside a procedure, global variables are visible as well. The shared seen table keeps a
	// name held by both namespaces from being listed twice.
	if (nsPtr != iPtr->globalNs) {
	    AddTableNames(&iPtr->globalNs->variables, pattern, list.get(), &seen, nullptr);
	}
    }
    Qor_DeleteHashTable(&seen);
    Qor_SetObjResult(interp, list.get());
    return QOR_OK;
}

int
InfoGlobalsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    const char *pattern = objc == 2 ? Qor_GetString(objv[1]) : nullptr;
    // Table keys carry no leading qualifier, so one is removed before matching, along with any
    // further colons. For example, ::::x* becomes x*, while a single leading colon is left alone
    // as part of the name.
    if (pattern != nullptr && pattern[0] == ':' && pattern[1] == ':') {
	pattern += 2;
	while (*pattern == ':') {
	    pattern++;
	}
    }
    ObjRef list(Qor_NewListObj(0, nullptr));
    AddTableNames(&AsInterp(interp)->globalNs->variables, pattern, list.get(), nullptr, nullptr);
    Qor_SetObjResult(interp, list.get());
    return QOR_OK;
}

int
InfoLocalsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    CallFrame *framePtr = AsInterp(interp)->varFrame;
    ObjRef list(Qor_NewListObj(0, nullptr));
    // Outside a procedure there are no locals, so the list stays empty and the command still
    // succeeds.
    if (framePtr != nullptr && (framePtr->frameFlags & CF_PROC)) {
	Qor_HashTable seen;
	Qor_InitHashTable(&seen, QOR_STRING_KEYS);
	AddLocalNames(framePtr, objc == 2 ? Qor_GetString(objv[1]) : nullptr, list.get(),
		&seen, false);
	Qor_DeleteHashTable(&seen);
    }
    Qor_SetObjResult(interp, list.get());
    return QOR_OK;
}

int
InfoExistsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "varName");
	return QOR_ERROR;
    }
    // A missing variable is a normal answer here, reported as 0 with QOR_OK.
    bool exists = QorVarTraceExists(interp, objv[1]) != nullptr;
    Qor_SetObjResult(interp, Qor_NewIntObj(exists));
    return QOR_OK;
}

int
InfoLevelCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = AsInterp(interp);
    CallFrame *varFrame = iPtr->varFrame;
    // Without a variable frame the level counts as 0, the same as at the top.
    int current = varFrame ? varFrame->level : 0;
    if (objc == 1) {
	Qor_SetObjResult(interp, Qor_NewIntObj(current));
	return QOR_OK;
    }
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?number?");
	return QOR_ERROR;
    }
    int level;
    if (Qor_GetIntFromObj(interp, objv[1], &level) != QOR_OK) {
	return QOR_ERROR;
    }
    // Positive numbers are absolute levels, while zero and negative ones are relative to the
    // current level. At level 3, 0 means level 3 and -1 means level 2. At level 0 there is nothing
    // to be relative to, so these are refused.
    if (level <= 0) {
	if (current == 0) {
	    goto badLevel;
	}
	level += current;
    }
    // The walk follows callerVar, the chain of variable contexts, and stops before the root frame,
    // which has no command words to show. A level that is too high or too low matches no frame and
    // falls through to the error.
    for (CallFrame *f = varFrame; f != nullptr && f != iPtr->rootFrame; f = f->callerVar) {
	if (f->level == level) {
	    Qor_SetObjResult(interp, Qor_NewListObj(f->wordCount, f->words));
	    return QOR_OK;
	}
    }
  badLevel:
    Qor_SetObjResult(interp, Qor_ObjPrintf("bad level \"%s\"", Qor_GetString(objv[1])));
    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "STACK_LEVEL", Qor_GetString(objv[1]),
	    static_cast<char *>(nullptr));
    return QOR_ERROR;
}

// Indexed by the location kind in QorInfoFrame, which first limits the kind to 0 through 5. The
// order must stay in step with the QOR_LOCATION constants.
const char *const kindNames[] = {"eval", "eval", "eval", "precompiled", "source", "proc"};

// Appends key and value as two neighbouring elements, so the finished list reads as a dictionary.
void
AddPair(Qor_Obj *list, const char *key, Qor_Obj *value)
{
    Qor_ListObjAppendElement(nullptr, list, Qor_NewStringObj(key, -1));
    Qor_ListObjAppendElement(nullptr, list, value);
}

}  // namespace

// Describes one command frame as a list of key and value pairs. The pairs that depend on the frame
// type come first, followed by those about the procedure and the level if they apply. A pair whose
// value is unknown is left out, so readers of the list must not count on every key being there.
Qor_Obj *
QorInfoFrame(Qor_Interp *interp, CmdFrame *framePtr)
{
    Interp *iPtr = AsInterp(interp);
    Qor_Obj *list = Qor_NewListObj(0, nullptr);
    switch (framePtr->type) {
    case QOR_LOCATION_EVAL:
	AddPair(list, "type", Qor_NewStringObj("eval", -1));
	AddPair(list, "line", Qor_NewIntObj(framePtr->line && framePtr->nline > 0
		? framePtr->line[0] : 1));
	// The command is either a stretch of text with its length or a value object. The text is
	// preferred when both are there.
	if (framePtr->cmd != nullptr) {
	    AddPair(list, "cmd", Qor_NewStringObj(framePtr->cmd, framePtr->len));
	} else if (framePtr->cmdObj != nullptr) {
	    AddPair(list, "cmd", framePtr->cmdObj);
	}
	break;
    case QOR_LOCATION_BC: {
	// QorGetSourceFromFrame works on a copy, so the source text it finds is available below
	// through copy.cmd and copy.len while the live frame stays as it was.
	CmdFrame copy = *framePtr;
	QorGetSourceFromFrame(&copy);
	auto *codePtr = static_cast<ByteCode *>(const_cast<void *>(framePtr->data.tebc.codePtr));
	// The kind reported is that of the script the bytecode was compiled from. A value that says
	// only bytecode, or that lies outside the name table, is reported as eval.
	int kind = codePtr->locType;
	if (kind == QOR_LOCATION_BC || kind < 0 || kind > 5) {
	    kind = QOR_LOCATION_EVAL;
	}
	int line = QorGetLineForPc(
		reinterpret_cast<const unsigned char *>(framePtr->data.tebc.pc), codePtr);
	Qor_Obj *path = nullptr;
	CallFrame *cf = framePtr->framePtr;
	// The body's recorded location is used only if this code really belongs to the frame's
	// procedure. Otherwise its line offset would be applied to unrelated code.
	if (kind == QOR_LOCATION_PROC && cf != nullptr && cf->proc != nullptr
		&& codePtr->procPtr == cf->proc) {
	    /* A body compiled without its place: count from where it was defined. */
	    if (const CmdFrame *bodyPtr = QorGetProcBodyLocation(iPtr, cf->proc)) {
		kind = bodyPtr->type;
		line += bodyPtr->line[0] - 1;
		path = bodyPtr->data.eval.path;
	    }
	}
	// A path taken from the procedure's definition has priority. The path stored with the code is
	// only a fallback.
	if (kind == QOR_LOCATION_SOURCE && path == nullptr) {
	    path = codePtr->locPath;
	}
	AddPair(list, "type", Qor_NewStringObj(kindNames[kind], -1));
	AddPair(list, "line", Qor_NewIntObj(line));
	if (kind == QOR_LOCATION_SOURCE && path != nullptr) {
	    AddPair(list, "file", path);
	}
	if (copy.cmd != nullptr) {
	    AddPair(list, "cmd", Qor_NewStringObj(copy.cmd, copy.len));
	}
	break;
    }
    // For precompiled code only the type is given, with no line or command text.
    case QOR_LOCATION_PREBC:
	AddPair(list, "type", Qor_NewStringObj("precompiled", -1));
	break;
    case QOR_LOCATION_SOURCE:
	AddPair(list, "type", Qor_NewStringObj("source", -1));
	AddPair(list, "line", Qor_NewIntObj(framePtr->line && framePtr->nline > 0
		? framePtr->line[0] : 1));
	if (framePtr->data.eval.path != nullptr) {
	    AddPair(list, "file", framePtr->data.eval.path);
	}
	if (framePtr->cmd != nullptr) {
	    AddPair(list, "cmd", Qor_NewStringObj(framePtr->cmd, framePtr->len));
	}
	break;
    case QOR_LOCATION_PROC:
	// This kind is meant only for the locType of compiled code, which the bytecode case handles.
	// Finding it on a frame itself means the frame stack is damaged.
	Qor_Panic("QOR_LOCATION_PROC found in standard frame");
    default:
	AddPair(list, "type", Qor_NewStringObj("eval", -1));
	break;
    }
    CallFrame *cf = framePtr->framePtr;
    // A command that still has a hash entry is in a namespace table and so has a full name to
    // report.
    if (cf != nullptr && cf->proc != nullptr && cf->proc->cmdPtr != nullptr
	    && cf->proc->cmdPtr->hPtr != nullptr) {
	Qor_Obj *name = Qor_NewObj();
	Qor_GetCommandFullName(interp, AsToken(cf->proc->cmdPtr), name);
	AddPair(list, "proc", name);
    } else if (cf != nullptr && cf->proc != nullptr && cf->proc->cmdPtr != nullptr
	    && cf->proc->cmdPtr->clientData != nullptr
	    && cf->proc->cmdPtr->clientData != cf->proc) {
	/* A lambda's or method's transient record describes itself. */
	auto *infoPtr = static_cast<FrameReportInfo *>(cf->proc->cmdPtr->clientData);
	for (int i = 0; i < infoPtr->count; i++) {
	    const FrameReportField &field = infoPtr->fields[i];
	    // A field either computes its value on demand through valueProc or carries a finished
	    // value object in data.
	    AddPair(list, field.key, field.valueProc ? field.valueProc(field.data)
		    : static_cast<Qor_Obj *>(field.data));
	}
    }
    // The level is given as a distance from the current variable frame: 3 when the current level
    // is 4 and the frame's is 1. If the frame is not on the callerVar chain, no level can be named
    // and the pair is left out.
    for (CallFrame *f = iPtr->varFrame; f != nullptr; f = f->callerVar) {
	if (f == cf) {
	    AddPair(list, "level", Qor_NewIntObj(iPtr->varFrame->level - f->level));
	    break;
	}
    }
    return list;
}

namespace {

int
InfoFrameCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Interp *iPtr = AsInterp(interp);
    // With no command frame at all, top is 0 and the range test below rejects every number.
    int top = iPtr->cmdFramePtr ? iPtr->cmdFramePtr->level : 0;
    if (objc == 1) {
	Qor_SetObjResult(interp, Qor_NewIntObj(top));
	return QOR_OK;
    }
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?number?");
	return QOR_ERROR;
    }
    int level;
    if (Qor_GetIntFromObj(interp, objv[1], &level) != QOR_OK) {
	return QOR_ERROR;
    }
    // The accepted range runs from 1 - top to top. With top at 5, the numbers -4 through 5 are
    // valid, while 6 and -5 are refused.
    if (level > top || level <= -top) {
	Qor_SetObjResult(interp, Qor_ObjPrintf("bad level \"%s\"", Qor_GetString(objv[1])));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "STACK_FRAME", Qor_GetString(objv[1]),
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // Positive numbers count from the outermost frame, so they are turned into an offset from the
    // current one. With top at 5, level 2 becomes -3, which is three steps outward in the loop
    // below. Zero and negative numbers already are such offsets.
    if (level > 0) {
	level -= top;
    }
    CmdFrame *framePtr = iPtr->cmdFramePtr;
    for (; framePtr != nullptr && level < 0; level++) {
	framePtr = framePtr->nextPtr;
    }
    // The chain can run out before the offset is used up, which is reported like any other bad
    // level.
    if (framePtr == nullptr) {
	Qor_SetObjResult(interp, Qor_ObjPrintf("bad level \"%s\"", Qor_GetString(objv[1])));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "STACK_FRAME", Qor_GetString(objv[1]),
		static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, QorInfoFrame(interp, framePtr));
    return QOR_OK;
}

int
InfoCmdCountCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewWideIntObj(AsInterp(interp)->cmdCount));
    return QOR_OK;
}

int
InfoCompleteCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "command");
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewIntObj(QorObjCommandComplete(objv[1]) != 0));
    return QOR_OK;
}

int
InfoErrorStackCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?interp?");
	return QOR_ERROR;
    }
    if (objc == 2) {
	/* Child interpreters come with their own module. */
	return QorErrorf(interp, "QOR LOOKUP INTERP", "could not find interpreter \"%s\"",
		Qor_GetString(objv[1]));
    }
    Interp *iPtr = AsInterp(interp);
    // Before any error stack has been recorded, the result is an empty value.
    Qor_SetObjResult(interp, iPtr->errorStack ? iPtr->errorStack : Qor_NewObj());
    return QOR_OK;
}

int
InfoFunctionsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    /* The lambda runs in the current namespace, as the command does. */
    Qor_Obj *nsName = Qor_NewStringObj(
	    Qor_GetCurrentNamespace(interp) ? AsNamespace(Qor_GetCurrentNamespace(interp))->qualifiedName : "::", -1);
    // The work is done by a script passed to ::apply. Its first loop collects the functions under
    // the global ::qor::mathfunc. The second uses a relative name, so it also finds those under
    // the current namespace, and the ni test skips names already collected. The third element of
    // the lambda sets the namespace that the relative name depends on.
    Qor_Obj *lambda[3] = {
	Qor_NewStringObj("{pattern *}", -1),
	Qor_NewStringObj(
		"set cmds {}\n"
		"foreach cmd [info commands ::qor::mathfunc::$pattern] {\n"
		"    lappend cmds [namespace tail $cmd]\n"
		"}\n"
		"foreach cmd [info commands qor::mathfunc::$pattern] {\n"
		"    set cmd [namespace tail $cmd]\n"
		"    if {$cmd ni $cmds} {\n"
		"        lappend cmds $cmd\n"
		"    }\n"
		"}\n"
		"return $cmds", -1),
	nsName
    };
    Qor_Obj *words[3] = {Qor_NewStringObj("::apply", -1), Qor_NewListObj(3, lambda),
	    objc == 2 ? objv[1] : Qor_NewStringObj("*", -1)};
    // The words must stay alive while the script runs, so each one is given a reference first.
    // This includes the caller's pattern, and the loop after the evaluation gives every one of
    // them back.
    for (Qor_Obj *w : words) {
	Qor_IncrRefCount(w);
    }
    int code = Qor_EvalObjv(interp, 3, words, 0);
    for (Qor_Obj *w : words) {
	Qor_DecrRefCount(w);
    }
    // The script's result is already in the interpreter, so only its completion code is passed on,
    // errors included.
    return code;
}

int
InfoHostnameCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    char name[256];
    if (gethostname(name, sizeof(name)) != 0 || name[0] == '\0') {
	return QorErrorf(interp, "QOR OPERATION HOSTNAME UNKNOWN",
		"unable to determine name of host");
    }
    // If the host name was cut to fit the buffer, gethostname need not have ended it with a null
    // byte, so one is forced into the last position.
    name[sizeof(name) - 1] = '\0';
    Qor_SetObjResult(interp, Qor_NewStringObj(name, -1));
    return QOR_OK;
}

int
InfoLibraryCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    // The lookup is made without QOR_VAR_REPORT because a missing variable gets a message of its
    // own below. ReadGlobal, in contrast, passes the flag and lets the lookup explain the failure.
    Qor_Obj *lib = Qor_GetVar2Ex(interp, "qor_library", nullptr, QOR_VAR_GLOBAL);
    if (lib == nullptr) {
	return QorErrorf(interp, "QOR LOOKUP VARIABLE qor_library",
		"no library has been specified for Qor");
    }
    Qor_SetObjResult(interp, lib);
    return QOR_OK;
}

int
InfoNameOfExecutableCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    const char *name = Qor_GetNameOfExecutable();
    // An unknown executable name gives an empty string rather than an error.
    Qor_SetObjResult(interp, Qor_NewStringObj(name ? name : "", -1));
    return QOR_OK;
}

int
ReadGlobal(Qor_Interp *interp, int objc, Qor_Obj *const objv[], const char *name)
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    Qor_Obj *value = Qor_GetVar2Ex(interp, name, nullptr, QOR_VAR_GLOBAL | QOR_VAR_REPORT);
    if (value == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, value);
    return QOR_OK;
}

int
InfoPatchLevelCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return ReadGlobal(interp, objc, objv, "qor_patchLevel");
}

int
InfoQorVersionCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return ReadGlobal(interp, objc, objv, "qor_version");
}

int
InfoScriptCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?filename?");
	return QOR_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    if (objc == 2) {
	// The new value is given its reference before the old one is released. If both are the same
	// object, the other order could free it while it is still needed.
	Qor_IncrRefCount(objv[1]);
	if (iPtr->scriptFile != nullptr) {
	    Qor_DecrRefCount(iPtr->scriptFile);
	}
	iPtr->scriptFile = objv[1];
    }
    // When a name was passed, the result is the new name and not the one it replaced.
    Qor_SetObjResult(interp, iPtr->scriptFile ? iPtr->scriptFile : Qor_NewObj());
    return QOR_OK;
}

int
InfoSharedlibCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, nullptr);
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewStringObj(".so", -1));
    return QOR_OK;
}

int
InfoCoroutineCmd(ClientData clientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return QorInfoCoroutineCmd(clientData, interp, objc, objv);
}

int
InfoLoadedCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?interp?");
	return QOR_ERROR;
    }
    /* SEAM(packages): loaded native packages. */
    Qor_ResetResult(interp);
    return QOR_OK;
}

/* ---------------------------------------------------------------------
 * ::qor::prefix
 */

int
PrefixMatchObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // The last two words are always the table and the string. Anything between the subcommand and
    // those two is read as an option.
    if (objc < 3) {
	Qor_WrongNumArgs(interp, 1, objv, "?options? table string");
	return QOR_ERROR;
    }
    static const char *const options[] = {"-error", "-exact", "-message", nullptr};
    enum { PRFMATCH_ERROR, PRFMATCH_EXACT, PRFMATCH_MESSAGE };
    int flags = 0;
    const char *message = "option";
    Qor_Obj *errorPtr = nullptr;
    for (int i = 1; i < objc - 2; i++) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != QOR_OK) {
	    return QOR_ERROR;
	}
	switch (index) {
	case PRFMATCH_EXACT:
	    flags |= QOR_EXACT;
	    break;
	case PRFMATCH_MESSAGE:
	    // The option's value must also come before the table, so the option can stand no later
	    // than objc - 4. In `match -message table string`, objc is 4 and the option is at 1, which
	    // is past 0, so the value is missing. The same limit holds for -error.
	    if (i > objc - 4) {
		return QorErrorf(interp, "QOR OPERATION NOARG", "missing value for -message");
	    }
	    message = Qor_GetString(objv[++i]);
	    break;
	case PRFMATCH_ERROR: {
	    if (i > objc - 4) {
		return QorErrorf(interp, "QOR OPERATION NOARG", "missing value for -error");
	    }
	    int n;
	    if (Qor_ListObjLength(interp, objv[++i], &n) != QOR_OK) {
		return QOR_ERROR;
	    }
	    // The error options are pairs of key and value, so an odd count is refused before any
	    // matching is done.
	    if (n % 2) {
		return QorErrorf(interp, "QOR VALUE DICTIONARY",
			"error options must have an even number of elements");
	    }
	    errorPtr = objv[i];
	    break;
	}
	}
    }
    Qor_Obj *tablePtr = objv[objc - 2];
    Qor_Obj *stringPtr = objv[objc - 1];
    int n;
    Qor_Obj **elems;
    if (Qor_ListObjGetElements(interp, tablePtr, &n, &elems) != QOR_OK) {
	return QOR_ERROR;
    }
    // If the string is the very same object as a table element, it is an exact match and no
    // strings need to be compared.
    for (int i = 0; i < n; i++) {
	if (elems[i] == stringPtr) {
	    Qor_SetObjResult(interp, elems[i]);
	    return QOR_OK;
	}
    }
    // Holds a reference to the table while its elements and their string pointers are in use
    // below.
    ObjRef tableHold(tablePtr);
    // The extra last entry stays null, which is how the index lookup finds the end of the table.
    // An empty list therefore still gives a valid table.
    std::vector<const char *> table((std::size_t) n + 1, nullptr);
    for (int i = 0; i < n; i++) {
	table[(std::size_t) i] = Qor_GetString(elems[i]);
    }
    /* A private copy of the string, so no index form stays behind on it. */
    ObjRef probe(Qor_NewStringObj(Qor_GetString(stringPtr), -1));
    int index;
    int code = Qor_GetIndexFromObjStruct(interp, probe.get(), table.data(),
	    (int) sizeof(char *), message, flags, &index);
    if (code == QOR_OK) {
	// The full table element is returned, not the abbreviation that was given. The index fits
	// elems because both arrays are in the same order.
	Qor_SetObjResult(interp, elems[index]);
	return QOR_OK;
    }
    // Without -error, the message left by the failed lookup becomes the command's error.
    if (errorPtr == nullptr) {
	return QOR_ERROR;
    }
    int numOpts;
    Qor_ListObjLength(nullptr, errorPtr, &numOpts);
    // An empty -error value asks for a quiet failure: the lookup's message is cleared and the
    // command succeeds with an empty result.
    if (numOpts == 0) {
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    // A shared list is copied before it is extended, as the appends below would otherwise change a
    // value that others hold.
    ObjRef opts(Qor_IsShared(errorPtr) ? Qor_DuplicateObj(errorPtr) : errorPtr);
    Qor_ListObjAppendElement(nullptr, opts.get(), Qor_NewStringObj("-code", -1));
    // Code 1 is the error code, so the caller's options are completed to describe an error. The
    // code returned by Qor_SetReturnOptions then becomes this command's own.
    Qor_ListObjAppendElement(nullptr, opts.get(), Qor_NewIntObj(1));
    return Qor_SetReturnOptions(interp, opts.get());
}

int
PrefixAllObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "table string");
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    if (Qor_ListObjGetElements(interp, objv[1], &n, &elems) != QOR_OK) {
	return QOR_ERROR;
    }
    int len;
    const char *s = Qor_GetStringFromObj(objv[2], &len);
    Qor_Obj *result = Qor_NewListObj(0, nullptr);
    for (int i = 0; i < n; i++) {
	int elen;
	const char *e = Qor_GetStringFromObj(elems[i], &elen);
	// The length test comes first so that memcmp does not read past the end of a shorter element.
	// An empty string has length 0 and so matches every element. For the table {apple apply bar},
	// app gives apple and apply.
	if (elen >= len && std::memcmp(e, s, (std::size_t) len) == 0) {
	    Qor_ListObjAppendElement(nullptr, result, elems[i]);
	}
    }
    Qor_SetObjResult(interp, result);
    return QOR_OK;
}

// Finds the longest beginning shared by all table elements that start with the string. The first
// match is kept as the reference and its usable length shrinks with each further match. For apple
// and apply with app, the length goes from 5 to 4 and the result is appl.
int
PrefixLongestObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "table string");
	return QOR_ERROR;
    }
    int n;
    Qor_Obj **elems;
    if (Qor_ListObjGetElements(interp, objv[1], &n, &elems) != QOR_OK) {
	return QOR_ERROR;
    }
    int len;
    const char *s = Qor_GetStringFromObj(objv[2], &len);
    const char *result = nullptr;
    int resultLen = 0;
    for (int i = 0; i < n; i++) {
	int elen;
	const char *e = Qor_GetStringFromObj(elems[i], &elen);
	if (elen < len || std::memcmp(e, s, (std::size_t) len) != 0) {
	    continue;
	}
	if (result == nullptr) {
	    result = e;
	    resultLen = elen;
	    continue;
	}
	// The common part cannot be longer than the shorter word, and this limit also keeps the loop
	// below inside both strings.
	if (elen < resultLen) {
	    resultLen = elen;
	}
	for (int k = 0; k < resultLen; k++) {
	    if (result[k] != e[k]) {
		/* Back to the start of the character holding the difference. */
		while (k > 0 && (static_cast<unsigned char>(result[k]) & 0xC0) == 0x80) {
		    k--;
		}
		resultLen = k;
		break;
	    }
	}
    }
    // If no element matches, the result is an empty string and the command still succeeds.
    Qor_SetObjResult(interp, Qor_NewStringObj(result ? result : "", result ? resultLen : 0));
    return QOR_OK;
}

}  // namespace

void
QorInitInfoCmd(Qor_Interp *interp)
{
    // Each row ties a subcommand name to its implementation, and some rows add a compile procedure
    // in the third column. The row of nulls ends the table, so new entries go before it.
    static const EnsembleMapEntry infoMap[] = {
	{"args", InfoArgsCmd, nullptr, nullptr, nullptr, 0},
	{"body", InfoBodyCmd, nullptr, nullptr, nullptr, 0},
	{"cmdcount", InfoCmdCountCmd, nullptr, nullptr, nullptr, 0},
	{"commands", InfoCommandsCmd, QorCompileInfoCommandsCmd, nullptr, nullptr, 0},
	{"complete", InfoCompleteCmd, nullptr, nullptr, nullptr, 0},
	{"coroutine", InfoCoroutineCmd, QorCompileInfoCoroutineCmd, nullptr, nullptr, 0},
	{"default", InfoDefaultCmd, nullptr, nullptr, nullptr, 0},
	{"errorstack", InfoErrorStackCmd, nullptr, nullptr, nullptr, 0},
	{"exists", InfoExistsCmd, QorCompileInfoExistsCmd, nullptr, nullptr, 0},
	{"frame", InfoFrameCmd, nullptr, nullptr, nullptr, 0},
	{"functions", InfoFunctionsCmd, nullptr, nullptr, nullptr, 0},
	{"globals", InfoGlobalsCmd, nullptr, nullptr, nullptr, 0},
	{"hostname", InfoHostnameCmd, nullptr, nullptr, nullptr, 0},
	{"level", InfoLevelCmd, QorCompileInfoLevelCmd, nullptr, nullptr, 0},
	{"library", InfoLibraryCmd, nullptr, nullptr, nullptr, 0},
	{"loaded", InfoLoadedCmd, nullptr, nullptr, nullptr, 0},
	{"locals", InfoLocalsCmd, nullptr, nullptr, nullptr, 0},
	{"nameofexecutable", InfoNameOfExecutableCmd, nullptr, nullptr, nullptr, 0},
	{"patchlevel", InfoPatchLevelCmd, nullptr, nullptr, nullptr, 0},
	{"procs", InfoProcsCmd, nullptr, nullptr, nullptr, 0},
	{"script", InfoScriptCmd, nullptr, nullptr, nullptr, 0},
	{"sharedlibextension", InfoSharedlibCmd, nullptr, nullptr, nullptr, 0},
	{"qorversion", InfoQorVersionCmd, nullptr, nullptr, nullptr, 0},
	{"vars", InfoVarsCmd, nullptr, nullptr, nullptr, 0},
	{nullptr, nullptr, nullptr, nullptr, nullptr, 0}
    };
    QorMakeEnsemble(interp, "info", infoMap);
    static const EnsembleMapEntry prefixMap[] = {
	{"all", PrefixAllObjCmd, nullptr, nullptr, nullptr, 0},
	{"longest", PrefixLongestObjCmd, nullptr, nullptr, nullptr, 0},
	{"match", PrefixMatchObjCmd, nullptr, nullptr, nullptr, 0},
	{nullptr, nullptr, nullptr, nullptr, nullptr, 0}
    };
    QorMakeEnsemble(interp, "::qor::prefix", prefixMap);
    Qor_Namespace *qorNs = Qor_FindNamespace(interp, "::qor", nullptr, 0);
    // The export makes the prefix ensemble available to namespace import. It is skipped if the
    // ::qor namespace cannot be found.
    if (qorNs != nullptr) {
	Qor_Export(interp, qorNs, "prefix", 0);
    }
}
