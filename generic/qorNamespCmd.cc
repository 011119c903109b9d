/*
 * qorNamespCmd.cc --
 *
 *	The `namespace` command: its subcommands and their ensemble map. The
 *	namespaces themselves, name resolution and import live in qorNamesp.cc.
 */

#include "qorInterp.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorExec.h"
#include "qorCompCmds.h"

#include <string>
#include <vector>

/* ---------------------------------------------------------------------
 * The `namespace` command's subcommands.
 */

int
QorNsWrongArgs(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	const char *message)
{
    // Callers here pass objc 1, so objv supplies at most the subcommand word and message supplies
    // the argument pattern. When a dispatcher has recorded a rewrite, the words the user typed
    // replace the inserted ones. With 2 words removed and 1 inserted, both source words are
    // printed and the loop over objv starts at 1, adding nothing, which gives text such as:
    // namespace eval name arg ?arg...?
    Interp *iPtr = AsInterp(interp);
    std::string text = "wrong # args: should be \"";
    int start = 0;
    const EnsembleRewrite &rw = iPtr->wordRewrite;
    bool first = true;
    auto addWord = [&](Qor_Obj *wordPtr) {
	if (!first) {
	    text += ' ';
	}
	first = false;
	text += Qor_GetString(wordPtr);
    };
    // A null objv turns the rewrite off as well, so objc must then be 0, since the loop below
    // reads objv from index 0.
    if (rw.sourceObjs != nullptr && objv != nullptr) {
	for (int i = 0; i < rw.numRemovedObjs; i++) {
	    if (!first) {
		text += ' ';
	    }
	    first = false;
	    // Source words go through QorEnsembleWordName rather than Qor_GetString, so a subcommand
	    // word is shown by its full name.
	    text += QorEnsembleWordName(rw.sourceObjs[i]);
	}
	start = rw.numInsertedObjs;
    }
    for (int i = start; i < objc; i++) {
	addWord(objv[i]);
    }
    if (message != nullptr && *message != '\0') {
	if (!first) {
	    text += ' ';
	}
	text += message;
    }
    text += '"';
    Qor_SetObjResult(interp, Qor_NewStringObj(text.data(), (int) text.size()));
    Qor_SetErrorCode(interp, "QOR", "WRONGARGS", static_cast<char *>(nullptr));
    return QOR_ERROR;
}

namespace {

inline Namespace *
CurrentNs(Qor_Interp *interp)
{
    return AsNamespace(Qor_GetCurrentNamespace(interp));
}

// Returns QOR_OK so that a subcommand can end with this call. The default length of -1 takes the
// text up to its terminating null; pass a length when the wanted part ends inside a longer string,
// as NsQualifiersCmd does.
inline int
SetResultText(Qor_Interp *interp, const char *text, int length = -1)
{
    Qor_SetObjResult(interp, Qor_NewStringObj(text, length));
    return QOR_OK;
}

// Lists direct children by qualified name. The walk covers one level of the tree, and the order is
// that of the hash table.
int
NsChildrenCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 3) {
	return QorNsWrongArgs(interp, 1, objv, "?name? ?pattern?");
    }
    Qor_Namespace *nsToken;
    Namespace *nsPtr = CurrentNs(interp);
    if (objc >= 2) {
	if (QorGetNamespaceFromObj(interp, objv[1], &nsToken) != QOR_OK) {
	    return QOR_ERROR;
	}
	nsPtr = AsNamespace(nsToken);
    }
    std::string pattern;
    bool havePattern = (objc == 3);
    // Patterns are compared with qualified names, so a relative one is first placed under the
    // chosen namespace: b* asked of ::a becomes ::a::b*. A pattern that starts with a separator is
    // taken as it stands.
    if (havePattern) {
	const char *p = Qor_GetString(objv[2]);
	if (!QorNsAtSeparator(p)) {
	    pattern = QorNsFullName(nsPtr, p);
	} else {
	    pattern = p;
	}
    }
    ObjRef listRef(Qor_NewListObj(0, nullptr));
    // The table is made with the first child, so a null pointer means no children and the result
    // is an empty list.
    if (nsPtr->children != nullptr) {
	// Without glob characters the pattern can equal one child at most, so plain comparison is
	// enough and the walk stops at the first hit.
	if (havePattern && !QorNsHasGlob(pattern.c_str())) {
	    Qor_HashSearch search;
	    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
		    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
		Namespace *childPtr = static_cast<Namespace *>(Qor_GetHashValue(hPtr));
		if (pattern == childPtr->qualifiedName) {
		    Qor_ListObjAppendElement(interp, listRef.get(),
			    Qor_NewStringObj(childPtr->qualifiedName, -1));
		    break;
		}
	    }
	} else {
	    Qor_HashSearch search;
	    for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(nsPtr->children, &search);
		    hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
		Namespace *childPtr = static_cast<Namespace *>(Qor_GetHashValue(hPtr));
		if (!havePattern
			|| Qor_StringMatch(childPtr->qualifiedName, pattern.c_str())) {
		    Qor_ListObjAppendElement(interp, listRef.get(),
			    Qor_NewStringObj(childPtr->qualifiedName, -1));
		}
	    }
	}
    }
    Qor_SetObjResult(interp, listRef.get());
    return QOR_OK;
}

// Wraps a script so that it can later run in the current namespace from anywhere. In ::a, the
// argument "foo bar" yields the four-element list ::namespace inscope ::a {foo bar}. Building a
// list, not joined text, keeps the script a single word whatever characters it holds.
int
NsCodeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorNsWrongArgs(interp, 1, objv, "arg");
    }
    static const char prefix[] = "::namespace inscope ";
    int length;
    const char *script = Qor_GetStringFromObj(objv[1], &length);
    // A script that is already wrapped is returned unchanged, so applying the command twice does
    // not nest. The prefix is 20 characters long and must be followed by at least one more; the
    // bare prefix is wrapped like other text. The test is textual, so a differently spaced prefix
    // is wrapped again.
    if (length > (int) sizeof(prefix) - 1
	    && std::strncmp(script, prefix, sizeof(prefix) - 1) == 0) {
	Qor_SetObjResult(interp, objv[1]);
	return QOR_OK;
    }
    Qor_Obj *words[4] = {Qor_NewStringObj("::namespace", -1),
	    Qor_NewStringObj("inscope", -1),
	    Qor_NewStringObj(CurrentNs(interp)->qualifiedName, -1), objv[1]};
    Qor_SetObjResult(interp, Qor_NewListObj(4, words));
    return QOR_OK;
}

int
NsCurrentCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	return QorNsWrongArgs(interp, 1, objv, nullptr);
    }
    return SetResultText(interp, CurrentNs(interp)->qualifiedName);
}

// With no names both loops are skipped and the command succeeds. An unknown name stops it in the
// first loop, before anything has been deleted.
int
NsDeleteCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    /* Check every name before deleting any. */
    for (int i = 1; i < objc; i++) {
	const char *name = Qor_GetString(objv[i]);
	Namespace *nsPtr = AsNamespace(Qor_FindNamespace(interp, name, nullptr, 0));
	// A torn down namespace counts as unknown even if its record can still be found.
	if (nsPtr == nullptr || (nsPtr->flags & NSF_TORN_DOWN)) {
	    return QorNsNameError(interp, "LOOKUP", "NAMESPACE", name,
		    "unknown namespace \"%s\" in namespace delete command", name);
	}
    }
    for (int i = 1; i < objc; i++) {
	// Names are looked up again because an earlier deletion may have removed a later one. For "a
	// a::b", deleting a takes a::b with it, and a repeated name is gone the second time; a null
	// result is skipped, not reported. Keeping the pointers from the first loop would leave them
	// dangling.
	Qor_Namespace *nsPtr = Qor_FindNamespace(interp, Qor_GetString(objv[i]),
		nullptr, 0);
	if (nsPtr != nullptr) {
	    Qor_DeleteNamespace(nsPtr);
	}
    }
    return QOR_OK;
}

/* Ends a namespace eval or inscope: error line, frame, pending deletion. */
int
NsEvalCallback(ClientData data[], Qor_Interp *interp, int result)
{
    Namespace *nsPtr = static_cast<Namespace *>(data[0]);
    const char *what = static_cast<const char *>(data[1]);
    Qor_CallFrame *framePtr = static_cast<Qor_CallFrame *>(data[2]);
    if (result == QOR_ERROR) {
	// At most 200 bytes of the name are copied, followed by dots when it was cut. With "eval" or
	// "inscope" as the label, the whole line stays below the 320 bytes of buffer, so n is also the
	// number of bytes stored.
	std::size_t length = std::strlen(nsPtr->qualifiedName);
	bool overflow = length > 200;
	char buffer[320];
	int n = std::snprintf(buffer, sizeof(buffer),
		"\n    (in namespace %s \"%.*s%s\" script line %d)", what,
		overflow ? 200 : (int) length, nsPtr->qualifiedName,
		overflow ? "..." : "", Qor_GetErrorLine(interp));
	Qor_AddObjErrorInfo(interp, buffer, n);
    }
    // The frame has to be popped before its storage is released, because the interpreter refers to
    // it until then. The pop also comes before the frameCount test below, which must no longer
    // count this frame.
    Qor_PopCallFrame(interp);
    QorStackFree(interp, framePtr);
    // Finishes a deletion that was requested while frames were still active: marked deleted, not
    // yet torn down, and no frame left in it. The global namespace is allowed a count of 1, other
    // namespaces 0.
    if ((nsPtr->flags & NSF_DELETED) && !(nsPtr->flags & NSF_TORN_DOWN)
	    && nsPtr->frameCount
		    <= ((nsPtr == AsInterp(interp)->globalNs) ? 1 : 0)) {
	Qor_DeleteNamespace(AsPubNamespace(nsPtr));
    }
    // Pairs with the increment in NsEvalOrInscope and must stay last, since the record may be
    // freed here. The incoming result is passed on unchanged.
    QorNsDecrRefCount(nsPtr);
    return result;
}

// Shared tail of eval and inscope: pushes a frame for nsPtr, queues NsEvalCallback to undo it,
// then schedules the script. The script need not have finished when this returns, so cleanup
// belongs in the callback, not after the call. The caller keeps scriptPtr alive, and what must
// outlive the call, which the string literals passed here do.
int
NsEvalOrInscope(Qor_Interp *interp, int objc, Qor_Obj *const objv[],
	Namespace *nsPtr, Qor_Obj *scriptPtr, const char *what, int word)
{
    Interp *iPtr = AsInterp(interp);
    Qor_CallFrame *framePtr = static_cast<Qor_CallFrame *>(
	    QorStackAlloc(interp, (int) sizeof(Qor_CallFrame)));
    // Failure here comes before the reference is taken and the callback queued, so the frame
    // storage is all there is to give back.
    if (Qor_PushCallFrame(interp, framePtr, AsPubNamespace(nsPtr), 0) != QOR_OK) {
	QorStackFree(interp, framePtr);
	return QOR_ERROR;
    }
    CallFrame *cfPtr = AsFrame(framePtr);
    // The frame records the command as the user typed it. With 2 words removed, 1 inserted and
    // objc 3, wordCount is 2 + 3 - 1 = 4, the length of: namespace eval name script.
    if (iPtr->wordRewrite.sourceObjs != nullptr) {
	cfPtr->wordCount = iPtr->wordRewrite.numRemovedObjs + objc
		- iPtr->wordRewrite.numInsertedObjs;
	cfPtr->words = iPtr->wordRewrite.sourceObjs;
    } else {
	cfPtr->wordCount = objc;
	cfPtr->words = objv;
    }
    /* Held so the record outlives a deletion from inside the script. */
    nsPtr->refCount++;
    Qor_NRAddCallback(interp, NsEvalCallback, nsPtr,
	    const_cast<char *>(what), framePtr, nullptr);
    // A word index of 0 or more ties the script to that word of the calling command for line
    // tracking; a negative one evaluates it without a location.
    if (word >= 0) {
	return QorNREvalObjEx(interp, scriptPtr, 0, iPtr->cmdFramePtr, word);
    }
    return QorNREvalObjEx(interp, scriptPtr, 0, nullptr, QOR_NO_LOCATION_WORD);
}

// Creates the namespace when the lookup finds none, unlike inscope, which reports an error. A
// failed creation is returned as it stands.
int
NRNsEvalCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 3) {
	return QorNsWrongArgs(interp, 1, objv, "name arg ?arg...?");
    }
    Qor_Namespace *nsToken = AsPubNamespace(QorLookupNsName(interp, objv[1]));
    if (nsToken == nullptr) {
	nsToken = Qor_CreateNamespace(interp, Qor_GetString(objv[1]), nullptr,
		nullptr);
	if (nsToken == nullptr) {
	    return QOR_ERROR;
	}
    }
    // A single script word is passed on as the original object, with its position, 2, as the
    // location. During a rewrite, positions in objv no longer match the source words, so -1 is
    // passed.
    if (objc == 3) {
	return NsEvalOrInscope(interp, objc, objv, AsNamespace(nsToken),
		objv[2], "eval", AsInterp(interp)->wordRewrite.sourceObjs
			? -1 : 2);
    }
    // Several words are concatenated into one script, so the grouping of the extra arguments is
    // lost: {set x} {b c} runs as set x b c. NRNsInscopeCmd keeps such grouping.
    ObjRef scriptRef(Qor_ConcatObj(objc - 2, objv + 2));
    /* The concatenation lives until the evaluation callbacks are done. */
    Qor_Obj *scriptPtr = scriptRef.release();
    // Takes over the reference given up by release. It is queued before NsEvalOrInscope is
    // entered, so the script is also released when pushing the frame fails there.
    Qor_NRAddCallback(interp, [](ClientData data[], Qor_Interp *, int result) {
	Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
	return result;
    }, scriptPtr, nullptr, nullptr, nullptr);
    return NsEvalOrInscope(interp, objc, objv, AsNamespace(nsToken), scriptPtr,
	    "eval", -1);
}

// Runs a script in an existing namespace. Arguments after the script are added as whole words:
// {foo x} followed by {b c} and d runs as foo x {b c} d.
int
NRNsInscopeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 3) {
	return QorNsWrongArgs(interp, 1, objv, "name arg ?arg...?");
    }
    Qor_Namespace *nsToken;
    if (QorGetNamespaceFromObj(interp, objv[1], &nsToken) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *scriptPtr;
    if (objc == 3) {
	scriptPtr = objv[2];
	// The extra reference matches the release in the callback below, which runs for both branches.
	Qor_IncrRefCount(scriptPtr);
    } else {
	// Putting the extra arguments in a list first quotes each of them, so concatenation cannot
	// split one that contains spaces. The list is needed just for building the script and is
	// released straight after.
	Qor_Obj *parts[2] = {objv[2], Qor_NewListObj(objc - 3, objv + 3)};
	Qor_IncrRefCount(parts[1]);
	scriptPtr = Qor_ConcatObj(2, parts);
	Qor_IncrRefCount(scriptPtr);
	Qor_DecrRefCount(parts[1]);
    }
    Qor_NRAddCallback(interp, [](ClientData data[], Qor_Interp *, int result) {
	Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
	return result;
    }, scriptPtr, nullptr, nullptr, nullptr);
    return NsEvalOrInscope(interp, objc, objv, AsNamespace(nsToken), scriptPtr,
	    "inscope", -1);
}

// A missing namespace gives 0, not an error, which is why this uses QorLookupNsName and not
// QorGetNamespaceFromObj.
int
NsExistsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorNsWrongArgs(interp, 1, objv, "name");
    }
    Qor_SetObjResult(interp, Qor_NewIntObj(QorLookupNsName(interp, objv[1]) != nullptr));
    return QOR_OK;
}

// With no arguments lists the current namespace's export patterns, otherwise adds patterns. The
// option -clear is recognised as the first word alone and acts before any pattern is added; given
// by itself it just empties the list.
int
NsExportCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc == 1) {
	ObjRef listRef(Qor_NewListObj(0, nullptr));
	Qor_AppendExportList(interp, nullptr, listRef.get());
	Qor_SetObjResult(interp, listRef.get());
	return QOR_OK;
    }
    int first = 1;
    if (std::strcmp(Qor_GetString(objv[1]), "-clear") == 0) {
	Qor_Export(interp, nullptr, nullptr, 1);
	first = 2;
    }
    for (int i = first; i < objc; i++) {
	// Stops at the first pattern that fails. Patterns added before it, and an earlier clear, stay
	// in effect.
	if (Qor_Export(interp, nullptr, Qor_GetString(objv[i]), 0) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// Handles patterns in order and stops at the first failure, leaving the earlier ones forgotten. No
// patterns is a successful no-op.
int
NsForgetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    for (int i = 1; i < objc; i++) {
	if (Qor_ForgetImport(interp, nullptr, Qor_GetString(objv[i])) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// With no arguments lists the simple names of imported commands in the current namespace, found by
// scanning its command table. With -force alone nothing is listed or imported, since objc is then
// 2.
int
NsImportCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc == 1) {
	Namespace *nsPtr = CurrentNs(interp);
	ObjRef listRef(Qor_NewListObj(0, nullptr));
	Qor_HashSearch search;
	for (Qor_HashEntry *hPtr = Qor_FirstHashEntry(&nsPtr->commands, &search);
		hPtr != nullptr; hPtr = Qor_NextHashEntry(&search)) {
	    Command *cmdPtr = static_cast<Command *>(Qor_GetHashValue(hPtr));
	    if (QorIsImportedCommand(cmdPtr)) {
		Qor_ListObjAppendElement(interp, listRef.get(), Qor_NewStringObj(
			static_cast<const char *>(Qor_GetHashKey(&nsPtr->commands, hPtr)),
			-1));
	    }
	}
	Qor_SetObjResult(interp, listRef.get());
	return QOR_OK;
    }
    int first = 1, allowOverwrite = 0;
    if (std::strcmp(Qor_GetString(objv[1]), "-force") == 0) {
	allowOverwrite = 1;
	first = 2;
    }
    for (int i = first; i < objc; i++) {
	// Commands imported by earlier patterns stay when a later pattern fails.
	if (Qor_Import(interp, nullptr, Qor_GetString(objv[i]),
		allowOverwrite) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// Resolves an import chain to its last command and returns that command's full name. An unknown
// command is an error here, whereas NsWhichCmd gives an empty result.
int
NsOriginCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorNsWrongArgs(interp, 1, objv, "name");
    }
    Qor_Command command = Qor_GetCommandFromObj(interp, objv[1]);
    if (command == nullptr) {
	const char *name = Qor_GetString(objv[1]);
	return QorNsNameError(interp, "LOOKUP", "COMMAND", name,
		"invalid command name \"%s\"", name);
    }
    Qor_Command origin = QorGetOriginalCommand(command);
    ObjRef resultRef(Qor_NewObj());
    // QorGetOriginalCommand returns none for a command that was not imported; such a command is
    // its own origin.
    Qor_GetCommandFullName(interp, origin ? origin : command, resultRef.get());
    Qor_SetObjResult(interp, resultRef.get());
    return QOR_OK;
}

int
NsParentCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	return QorNsWrongArgs(interp, 1, objv, "?name?");
    }
    Namespace *nsPtr = CurrentNs(interp);
    if (objc == 2) {
	Qor_Namespace *nsToken;
	if (QorGetNamespaceFromObj(interp, objv[1], &nsToken) != QOR_OK) {
	    return QOR_ERROR;
	}
	nsPtr = AsNamespace(nsToken);
    }
    // The global namespace has no parent and yields an empty string.
    return SetResultText(interp,
	    nsPtr->parent ? nsPtr->parent->qualifiedName : "");
}

int
NsPathCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	return QorNsWrongArgs(interp, 1, objv, "?pathList?");
    }
    Namespace *nsPtr = CurrentNs(interp);
    if (objc == 1) {
	ObjRef listRef(Qor_NewListObj(0, nullptr));
	for (int i = 0; i < nsPtr->pathLength; i++) {
	    // An entry loses its target when that namespace is torn down but keeps its slot, so the
	    // list can be shorter than pathLength.
	    if (nsPtr->path[i].target != nullptr) {
		Qor_ListObjAppendElement(interp, listRef.get(),
			Qor_NewStringObj(nsPtr->path[i].target->qualifiedName, -1));
	    }
	}
	Qor_SetObjResult(interp, listRef.get());
	return QOR_OK;
    }
    int count;
    Qor_Obj **elems;
    if (Qor_ListObjGetElements(interp, objv[1], &count, &elems) != QOR_OK) {
	return QOR_ERROR;
    }
    // All names are resolved before the path is touched, so one bad name leaves the old path in
    // force. An empty list sets a path of length 0.
    std::vector<Qor_Namespace *> targets((std::size_t) count);
    for (int i = 0; i < count; i++) {
	if (QorGetNamespaceFromObj(interp, elems[i], &targets[(std::size_t) i])
		!= QOR_OK) {
	    return QOR_ERROR;
	}
    }
    QorSetNsPath(nsPtr, count, targets.data());
    return QOR_OK;
}

// Returns what precedes the last separator, by scanning back from the end. For "::a::b" the match
// is at index 4, p moves to index 2, and the result is the first 3 characters, "::a".
int
NsQualifiersCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorNsWrongArgs(interp, 1, objv, "string");
    }
    int length;
    const char *name = Qor_GetStringFromObj(objv[1], &length);
    const char *p = name + length;
    while (--p >= name) {
	if (*p == ':' && p > name && p[-1] == ':') {
	    p -= 2;
	    // A longer run of colons counts as one separator, so "a:::b" gives "a".
	    while (p >= name && *p == ':') {
		p--;
	    }
	    break;
	}
    }
    // When p has moved in front of the string, there was no separator or nothing before it, as in
    // "::a", and the result is empty.
    return SetResultText(interp, name, (p >= name) ? (int) (p - name + 1) : 0);
}

// Returns what follows the last separator. "::a::b" gives "b", "a::" gives an empty string, and a
// name without a separator comes back whole.
int
NsTailCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorNsWrongArgs(interp, 1, objv, "string");
    }
    int length;
    const char *name = Qor_GetStringFromObj(objv[1], &length);
    const char *p = name + length;
    // The strict comparison keeps p[-1] inside the string.
    while (--p > name) {
	if (*p == ':' && p[-1] == ':') {
	    p++;
	    break;
	}
    }
    // For an empty string the first decrement already puts p before name; this brings it back so
    // the length comes out as 0.
    if (p < name) {
	p = name;
    }
    return SetResultText(interp, p, (int) (name + length - p));
}

// Without arguments returns the current namespace's handler, or an empty result if none is set.
// Setting one returns the word that was passed in.
int
NsUnknownCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	return QorNsWrongArgs(interp, 1, objv, "?script?");
    }
    if (objc == 1) {
	Qor_Obj *handlerPtr = Qor_GetNamespaceUnknownHandler(interp, nullptr);
	if (handlerPtr != nullptr) {
	    Qor_SetObjResult(interp, handlerPtr);
	} else {
	    Qor_ResetResult(interp);
	}
	return QOR_OK;
    }
    if (Qor_SetNamespaceUnknownHandler(interp, nullptr, objv[1]) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, objv[1]);
    return QOR_OK;
}

int
NsUpvarCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // objc counts the subcommand word and the namespace, so complete pairs keep it even: one pair
    // makes 4. A namespace alone is accepted and is still checked for existence.
    if (objc < 2 || (objc % 2) != 0) {
	return QorNsWrongArgs(interp, 1, objv, "ns ?otherVar myVar ...?");
    }
    Qor_Namespace *nsToken;
    if (QorGetNamespaceFromObj(interp, objv[1], &nsToken) != QOR_OK) {
	return QOR_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    for (int i = 2; i + 1 < objc; i += 2) {
	/* The other variable is looked up as if the namespace were current. */
	CallFrame *framePtr = iPtr->varFrame;
	// The frame's namespace is switched for this one lookup and put back before the result is
	// tested, so the error return cannot leave it changed. It must also be restored before the
	// link is made, because myVar belongs to the caller's context.
	Namespace *savedNsPtr = framePtr->ns;
	framePtr->ns = AsNamespace(nsToken);
	Var *arrayPtr;
	Var *otherPtr = QorObjLookupVarEx(interp, objv[i], nullptr,
		QOR_VAR_NAMESPACE | QOR_VAR_REPORT, "access", 1, 1, &arrayPtr);
	framePtr->ns = savedNsPtr;
	if (otherPtr == nullptr) {
	    return QOR_ERROR;
	}
	// Links made for earlier pairs remain if a later pair fails.
	if (QorPtrObjMakeUpvar(interp, otherPtr, objv[i + 1], 0, -1) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    return QOR_OK;
}

// Resolves a name to its full form without treating absence as an error: resultRef stays empty
// when nothing is found. Commands are the default kind. With three words the middle one must be an
// option.
int
NsWhichCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char usage[] = "?-command? ?-variable? name";
    if (objc < 2 || objc > 3) {
	return QorNsWrongArgs(interp, 1, objv, usage);
    }
    bool variable = false;
    if (objc == 3) {
	const char *opt = Qor_GetString(objv[1]);
	if (std::strcmp(opt, "-variable") == 0) {
	    variable = true;
	} else if (std::strcmp(opt, "-command") != 0) {
	    return QorNsWrongArgs(interp, 1, objv, usage);
	}
    }
    Qor_Obj *nameObj = objv[objc - 1];
    ObjRef resultRef(Qor_NewObj());
    if (!variable) {
	Qor_Command command = Qor_GetCommandFromObj(interp, nameObj);
	if (command != nullptr) {
	    Qor_GetCommandFullName(interp, command, resultRef.get());
	}
    } else {
	Namespace *foundNsPtr = nullptr;
	const char *name = Qor_GetString(nameObj);
	Var *varPtr = QorFindNamespaceVar(interp, name, nullptr, 0, &foundNsPtr);
	// A variable record may exist without a value, and such a variable is reported as not found.
	// Arrays and links count as existing without a look at valueObj.
	if (varPtr != nullptr && ((varPtr->flags & (VF_ARRAY | VF_LINK))
		|| varPtr->value.valueObj != nullptr)) {
	    const char *tail = name + std::strlen(name);
	    // Moves back to just after the last separator; the bound on tail - 1 keeps tail[-2] inside
	    // the string. The simple name is then joined to the namespace where the variable was
	    // found, so x found through the global fallback is reported as ::x.
	    while (tail > name && !(tail[-1] == ':' && tail - 1 > name
		    && tail[-2] == ':')) {
		tail--;
	    }
	    std::string full = QorNsFullName(foundNsPtr, tail);
	    Qor_AppendToObj(resultRef.get(), full.data(), (int) full.size());
	}
    }
    Qor_SetObjResult(interp, resultRef.get());
    return QOR_OK;
}

int
NsEnsembleCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return QorNamespaceEnsembleCmd(clientData, interp, objc, objv);
}

// Entry for callers that need the command finished on return: Qor_NRCallObjProc runs NRNsEvalCmd
// through to its result. The map also lists NRNsEvalCmd itself for dispatch that can schedule the
// work.
int
NsEvalObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NRNsEvalCmd, nullptr, objc, objv);
}

int
NsInscopeObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NRNsInscopeCmd, nullptr, objc, objv);
}

// Columns follow EnsembleMapEntry: name, procedure, compile procedure, non-recursive procedure,
// client data, unsafe flag. Only eval and inscope have a non-recursive form, as they are the two
// that run scripts through NsEvalOrInscope. The null row ends the table and must stay last.
const EnsembleMapEntry namespaceMap[] = {
    {"children", NsChildrenCmd, nullptr, nullptr, nullptr, 0},
    {"code", NsCodeCmd, QorCompileNamespaceCodeCmd, nullptr, nullptr, 0},
    {"current", NsCurrentCmd, QorCompileNamespaceCurrentCmd, nullptr, nullptr, 0},
    {"delete", NsDeleteCmd, nullptr, nullptr, nullptr, 0},
    {"ensemble", NsEnsembleCmd, nullptr, nullptr, nullptr, 0},
    {"eval", NsEvalObjCmd, nullptr, NRNsEvalCmd, nullptr, 0},
    {"exists", NsExistsCmd, nullptr, nullptr, nullptr, 0},
    {"export", NsExportCmd, nullptr, nullptr, nullptr, 0},
    {"forget", NsForgetCmd, nullptr, nullptr, nullptr, 0},
    {"import", NsImportCmd, nullptr, nullptr, nullptr, 0},
    {"inscope", NsInscopeObjCmd, nullptr, NRNsInscopeCmd, nullptr, 0},
    {"origin", NsOriginCmd, nullptr, nullptr, nullptr, 0},
    {"parent", NsParentCmd, nullptr, nullptr, nullptr, 0},
    {"path", NsPathCmd, nullptr, nullptr, nullptr, 0},
    {"qualifiers", NsQualifiersCmd, QorCompileNamespaceQualifiersCmd, nullptr, nullptr, 0},
    {"tail", NsTailCmd, QorCompileNamespaceTailCmd, nullptr, nullptr, 0},
    {"unknown", NsUnknownCmd, nullptr, nullptr, nullptr, 0},
    {"upvar", NsUpvarCmd, QorCompileNamespaceUpvarCmd, nullptr, nullptr, 0},
    {"which", NsWhichCmd, QorCompileNamespaceWhichCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}
};

}  // namespace

Qor_Command
QorInitNamespaceCmd(Qor_Interp *interp)
{
    return QorMakeEnsemble(interp, "namespace", namespaceMap);
}
