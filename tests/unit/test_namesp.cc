// Namespaces and ensembles from C: creation and its errors, qualified-name
// resolution, deletion order and deletion from callbacks, resolvers, the
// epochs behind cached lookups, imports, and ensemble unknown handlers.

#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


// Returns its arguments as a list without the command word, so a test can read from the result
// which words reached the command. For example, "magic 1" resolved to this command gives "1".
int WordsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    Qor_SetObjResult(interp, Qor_NewListObj(objc - 1, objv + 1));
    return QOR_OK;
}

// Ignores its words and returns the string registered as client data. Several commands share this
// procedure, and the string tells which registration was actually run.
int MarkCmd(ClientData cd, Qor_Interp *interp, int, Qor_Obj *const[]) {
    Qor_SetObjResult(interp, Qor_NewStringObj(static_cast<const char *>(cd), -1));
    return QOR_OK;
}

// GoogleTest builds a new fixture object per test, so each test gets its own interpreter and no
// namespace or command carries over. The file-level variables used by the resolvers and the
// unknown handler do persist, so tests set them before use.
struct NsTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    void SetUp() override {
	interp = Qor_CreateInterp();
	Qor_CreateObjCommand(interp, "words", WordsCmd, nullptr, nullptr);
    }
    void TearDown() override {
	Qor_DeleteInterp(interp);
    }
    // Returns only the completion code. The value or error message stays in the interpreter and is
    // read with Result(), which must happen before another call replaces it.
    int Eval(const std::string &script) {
	return Qor_EvalEx(interp, script.data(), (int) script.size(), 0);
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    // Reads the field of the internal interpreter structure directly. An unset error code is
    // reported as "", so callers can compare strings without a null check.
    std::string ErrorCode() {
	Interp *iPtr = AsInterp(interp);
	return iPtr->errorCode ? Str(iPtr->errorCode) : "";
    }
    // Flags of 0 make a failed lookup silent: the tests take a null return to mean that the
    // namespace does not exist.
    Namespace *Ns(const char *name) {
	return AsNamespace(Qor_FindNamespace(interp, name, nullptr, 0));
    }
};

TEST_F(NsTest, CreateNamespaceResultsAndErrors) {
    ASSERT_NE(Qor_CreateNamespace(interp, "::a", nullptr, nullptr), nullptr);
    struct Row {
	const char *name;
	const char *expected;	// qualified name, or the error message
	const char *errorCode;	// null when creation succeeds
    };
    // ::a already exists when the rows run. "a::" with trailing colons still succeeds and yields
    // ::a, while plain "::a" is refused as a duplicate, so the two spellings are not
    // interchangeable.
    const Row rows[] = {
	{"::a::b::c", "::a::b::c", nullptr},
	{"x", "::x", nullptr},
	{"a::", "::a", nullptr},
	{"::a", "can't create namespace \"::a\": already exists",
		"QOR OPERATION NAMESPACE CREATEEXISTING"},
	{"", "can't create namespace \"\": only global namespace can have empty name",
		"QOR OPERATION NAMESPACE CREATEGLOBAL"},
    };
    for (const Row &row : rows) {
	// Clears the previous row's message, so that the result compared below can only come from this
	// row's call.
	Qor_ResetResult(interp);
	Qor_Namespace *nsPtr = Qor_CreateNamespace(interp, row.name, nullptr, nullptr);
	if (row.errorCode == nullptr) {
	    // Must be the fatal form, because the next line dereferences the pointer.
	    ASSERT_NE(nsPtr, nullptr) << row.name << ": " << Result();
	    EXPECT_STREQ(Qor_GetNamespaceName(nsPtr), row.expected) << row.name;
	} else {
	    EXPECT_EQ(nsPtr, nullptr) << row.name;
	    EXPECT_EQ(Result(), row.expected) << row.name;
	    EXPECT_EQ(ErrorCode(), row.errorCode) << row.name;
	}
    }
    EXPECT_NE(Ns("::a::b"), nullptr) << "missing ancestors are created";
}

TEST_F(NsTest, QualifiedNameResolution) {
    // With both ::a::b and ::b present, the relative name "b" means something from ::a and
    // something else from the global namespace. That is what lets the rows tell the primary result
    // from the alternate one.
    Qor_CreateNamespace(interp, "::a::b", nullptr, nullptr);
    Qor_CreateNamespace(interp, "::b", nullptr, nullptr);
    Namespace *a = Ns("::a");
    struct Row {
	const char *name;
	Namespace *context;
	int flags;
	const char *ns;		// "" for none
	const char *alt;	// "" for none
	const char *simple;	// null for none
    };
    // From ::a, "b::foo" gives ::a::b with ::b as the alternate. A leading "::" or
    // QOR_VAR_NAMESPACE suppresses the alternate. Three colons separate like two, but a single
    // colon is part of the name, so "a:b" stays whole. With QOR_NS_FIND_ONLY the last component is
    // itself looked up as a namespace, which leaves no simple name.
    const Row rows[] = {
	{"foo", a, 0, "::a", "::", "foo"},
	{"b::foo", a, 0, "::a::b", "::b", "foo"},
	{"b::foo", a, QOR_VAR_NAMESPACE, "::a::b", "", "foo"},
	{"::b::foo", a, 0, "::b", "", "foo"},
	{"b:::foo", a, 0, "::a::b", "::b", "foo"},
	{"a:b", nullptr, 0, "::", "", "a:b"},
	{"::", a, 0, "::", "", ""},
	{"b::", a, 0, "::a::b", "::b", ""},
	{"zz::foo", a, 0, "", "", nullptr},
	{"a::b", nullptr, QOR_NS_FIND_ONLY, "::a::b", "", nullptr},
	{"", a, QOR_NS_FIND_ONLY, "", "", nullptr},
	{"", nullptr, QOR_NS_FIND_ONLY, "::", "", nullptr},
	{"b", a, QOR_VAR_GLOBAL | QOR_NS_FIND_ONLY, "::b", "", nullptr},
    };
    for (const Row &row : rows) {
	Namespace *nsPtr, *altPtr, *cxtPtr;
	const char *simple;
	QorGetNamespaceForQualName(interp, row.name, row.context, row.flags,
		&nsPtr, &altPtr, &cxtPtr, &simple);
	SCOPED_TRACE(row.name);
	// A null namespace is mapped to "" to match the table. No real namespace is confused with
	// that, since even the global one has the qualified name "::".
	EXPECT_STREQ(nsPtr ? nsPtr->qualifiedName : "", row.ns);
	EXPECT_STREQ(altPtr ? altPtr->qualifiedName : "", row.alt);
	// A null simple name and an empty one are different answers: "b::" resolves its namespace and
	// leaves "", while "zz::foo" fails on the missing zz and leaves null.
	if (row.simple == nullptr) {
	    EXPECT_EQ(simple, nullptr);
	} else {
	    ASSERT_NE(simple, nullptr);
	    EXPECT_STREQ(simple, row.simple);
	}
    }
    Namespace *nsPtr, *altPtr, *cxtPtr;
    const char *simple;
    // With QOR_NS_CREATE_MISSING the qualifiers n1 and n2 are created on the way, but the last
    // component is only returned as the simple name "x". Without the flag, the "zz::foo" row shows
    // a missing qualifier giving null.
    QorGetNamespaceForQualName(interp, "::n1::n2::x", nullptr,
	    QOR_NS_CREATE_MISSING, &nsPtr, &altPtr, &cxtPtr, &simple);
    ASSERT_NE(nsPtr, nullptr);
    EXPECT_STREQ(nsPtr->qualifiedName, "::n1::n2");
    EXPECT_STREQ(simple, "x");
}

// Records deletion callbacks; some of them also delete namespaces.
struct DeleteLog {
    // One entry is added per callback run, in the order the callbacks start.
    std::vector<std::string> order;
    // A deletion callback receives nothing but its client data, so the interpreter needed for
    // lookups has to travel through the log.
    Qor_Interp *interp;
};
// Client data of one namespace. The namespace holds the address of its probe, so the probe must
// stay in place until the callback has run.
struct DeleteProbe {
    DeleteLog *log;
    std::string name;
    std::string alsoDelete;	// namespace to delete from the callback
};
// Logs its own name before deleting anything else, so callbacks set off by the nested deletion
// appear after it in the log. The second namespace may already be gone or unreachable by then,
// hence the null check.
void ProbeDeleted(ClientData cd) {
    DeleteProbe *probe = static_cast<DeleteProbe *>(cd);
    probe->log->order.push_back(probe->name);
    if (!probe->alsoDelete.empty()) {
	Qor_Namespace *nsPtr = Qor_FindNamespace(probe->log->interp,
		probe->alsoDelete.c_str(), nullptr, 0);
	if (nsPtr != nullptr) {
	    Qor_DeleteNamespace(nsPtr);
	}
    }
}

TEST_F(NsTest, DeletionCallbacksRunChildrenFirstAndMayDeleteAgain) {
    DeleteLog log{{}, interp};
    struct Row {
	const char *name;
	const char *alsoDelete;
    };
    // Parents are listed before their children. Creating ::p::c1 first would create ::p
    // implicitly, and the row for ::p would then fail because it already exists.
    const Row rows[] = {
	{"::p", "::p"},			// itself again, from its own callback
	{"::p::c1", "::p"},		// the parent that is being deleted
	{"::p::c1::g", ""},
	{"::p::c2", "::other"},		// an unrelated namespace
	{"::other", ""},
    };
    std::vector<DeleteProbe> probes;
    // Each namespace keeps a pointer to its element of this vector. Without the reservation a
    // later push_back could move the elements and leave those pointers dangling.
    probes.reserve(std::size(rows));
    for (const Row &row : rows) {
	probes.push_back({&log, row.name, row.alsoDelete});
	ASSERT_NE(Qor_CreateNamespace(interp, row.name, &probes.back(),
		ProbeDeleted), nullptr) << row.name;
    }
    Qor_DeleteNamespace(Qor_FindNamespace(interp, "::p", nullptr, 0));
    // Fatal, since back() below needs a log that is not empty. Five is the number of probes,
    // ::other included.
    ASSERT_GE(log.order.size(), 5u);
    // Gives the index of the first entry with that name, or the log's size if there is none.
    auto pos = [&](const std::string &n) {
	return std::find(log.order.begin(), log.order.end(), n) - log.order.begin();
    };
    EXPECT_LT(pos("::p::c1::g"), pos("::p::c1"));
    EXPECT_LT(pos("::p::c1"), pos("::p"));
    EXPECT_LT(pos("::p::c2"), pos("::p"));
    // ::other is deleted from the callback of ::p::c2, which itself comes before ::p, so ::p
    // closes the log even with the unrelated namespace in it.
    EXPECT_EQ(log.order.back(), "::p");
    EXPECT_EQ(Ns("::p"), nullptr);
    EXPECT_EQ(Ns("::other"), nullptr) << "deleted from a child's callback";
}

// Deletes the namespace it lives in, then keeps using its own words.
int DeleteOwnNsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    Qor_DeleteNamespace(Qor_GetCurrentNamespace(interp));
    // The words are read after the namespace, and this command with it, has been deleted. The
    // result is right only if the caller keeps objv alive for the whole call.
    Qor_SetObjResult(interp, Qor_NewListObj(objc, objv));
    return QOR_OK;
}

TEST_F(NsTest, DeletingNamespaceWhileItsCommandRuns) {
    // ::d is not created beforehand. The test relies on command creation making the namespace
    // named in the qualifier.
    Qor_CreateObjCommand(interp, "::d::kill", DeleteOwnNsCmd, nullptr, nullptr);
    ASSERT_EQ(Eval("namespace eval ::d {kill x}"), QOR_OK) << Result();
    EXPECT_EQ(Result(), "kill x");
    EXPECT_EQ(Ns("::d"), nullptr);
    EXPECT_EQ(Qor_FindCommand(interp, "::d::kill", nullptr, 0), nullptr);
}

// Resolves "magic" to the command in its client data; others continue.
Qor_Command resolverTarget = nullptr;
// Completion code MagicResolver gives for "magic". With QOR_ERROR the lookup is to fail even
// though a command pointer has been stored.
int resolverAnswer = QOR_OK;
int MagicResolver(Qor_Interp *, const char *name, Qor_Namespace *, int,
	Qor_Command *rPtr) {
    // QOR_CONTINUE passes the name on to the next resolver and finally to the ordinary lookup, so
    // other commands used in ::r keep working.
    if (std::strcmp(name, "magic") != 0) {
	return QOR_CONTINUE;
    }
    *rPtr = resolverTarget;
    return resolverAnswer;
}
int OtherResolver(Qor_Interp *, const char *, Qor_Namespace *, int, Qor_Command *) {
    return QOR_CONTINUE;
}

TEST_F(NsTest, CommandResolvers) {
    resolverTarget = Qor_FindCommand(interp, "words", nullptr, 0);
    // The ordinary lookup finds this command. A result of "plain" therefore means that no resolver
    // took part, and in the QOR_ERROR row it shows that the lookup did not fall back.
    Qor_CreateObjCommand(interp, "::magic", MarkCmd, (ClientData) "plain", nullptr);
    Qor_Namespace *r = Qor_CreateNamespace(interp, "::r", nullptr, nullptr);
    struct Row {
	const char *what;
	bool nsResolver;
	bool interpResolver;
	int answer;
	const char *expected;	// result of "magic 1" evaluated in ::r
    };
    const Row rows[] = {
	{"no resolver", false, false, QOR_OK, "plain"},
	{"namespace resolver answers", true, false, QOR_OK, "1"},
	{"interpreter resolver answers", false, true, QOR_OK, "1"},
	{"resolver says not found", false, true, QOR_ERROR, "invalid command name \"magic\""},
    };
    for (const Row &row : rows) {
	resolverAnswer = row.answer;
	// Rows share one namespace, so the call is made even without a resolver: the null pointer
	// takes out the one an earlier row installed.
	Qor_SetNamespaceResolvers(r, row.nsResolver ? MagicResolver : nullptr,
		nullptr, nullptr);
	Qor_RemoveInterpResolvers(interp, "test");
	if (row.interpResolver) {
	    // A second resolver that declines everything is registered too, so the answer has to come
	    // through a chain in which one member passes.
	    Qor_AddInterpResolvers(interp, "other", OtherResolver, nullptr, nullptr);
	    Qor_AddInterpResolvers(interp, "test", MagicResolver, nullptr, nullptr);
	}
	// The completion code is ignored because the last row is meant to fail. The result holds
	// either the command's value or the error message, and the table covers both.
	Eval("namespace eval ::r {magic 1}");
	EXPECT_EQ(Result(), row.expected) << row.what;
	Qor_RemoveInterpResolvers(interp, "other");
    }
    Qor_ResolverInfo info;
    // "test" is removed only at the start of a row, so the last row's registration is still there
    // to be queried and removed here.
    EXPECT_EQ(Qor_GetInterpResolvers(interp, "test", &info), 1);
    EXPECT_EQ(info.cmdResProc, MagicResolver);
    EXPECT_EQ(Qor_RemoveInterpResolvers(interp, "test"), 1);
    EXPECT_EQ(Qor_RemoveInterpResolvers(interp, "test"), 0);
    EXPECT_EQ(Qor_GetInterpResolvers(interp, "test", &info), 0);
    Qor_SetNamespaceResolvers(r, nullptr, nullptr, nullptr);
    // Once all three procedures are null the namespace counts as having no resolvers, and the
    // query returns 0.
    EXPECT_EQ(Qor_GetNamespaceResolvers(r, &info), 0);
}

TEST_F(NsTest, ShadowingInvalidatesCachedLookups) {
    Qor_CreateObjCommand(interp, "::foo", MarkCmd, (ClientData) "global", nullptr);
    Qor_Namespace *a = Qor_CreateNamespace(interp, "::a", nullptr, nullptr);
    // The same object is used for both lookups. A fresh object would carry no cached command and
    // could not show a stale one.
    ObjRef word(Qor_NewStringObj("foo", -1));
    Qor_CallFrame frame;
    // Makes ::a the current namespace, so "foo" is looked up there first and then globally. The
    // frame is a local variable and must be popped before the function returns.
    Qor_PushCallFrame(interp, &frame, a, 0);
    Qor_Command first = Qor_GetCommandFromObj(interp, word.get());
    EXPECT_EQ(first, Qor_FindCommand(interp, "::foo", nullptr, 0));
    Qor_Command shadow = Qor_CreateObjCommand(interp, "::a::foo", MarkCmd,
	    (ClientData) "local", nullptr);
    QorResetShadowedCmdRefs(interp, AsCommand(shadow));
    EXPECT_EQ(Qor_GetCommandFromObj(interp, word.get()), shadow)
	    << "the cached global lookup must give way to ::a::foo";
    Qor_PopCallFrame(interp);
}

TEST_F(NsTest, ImportReferencesFollowDeletion) {
    Qor_Command origin = Qor_CreateObjCommand(interp, "::lib::f", MarkCmd,
	    (ClientData) "origin", nullptr);
    ASSERT_EQ(Eval("namespace eval ::lib {namespace export f}; "
	    "namespace eval ::a {namespace import ::lib::f}; "
	    "namespace eval ::b {namespace import ::lib::f}"), QOR_OK) << Result();
    Command *originPtr = AsCommand(origin);
    int refs = 0;
    // The origin keeps one list entry per importing command. ::a::f and ::b::f make two.
    for (ImportRef *r = originPtr->importRefPtr; r != nullptr; r = r->next) {
	refs++;
    }
    EXPECT_EQ(refs, 2);
    Qor_Command imported = Qor_FindCommand(interp, "::a::f", nullptr, 0);
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(QorGetOriginalCommand(imported), origin);
    // A command that was not imported gives null, not itself, so callers must handle that case.
    EXPECT_EQ(QorGetOriginalCommand(origin), nullptr);
    // Deleting one import must unlink just its own entry from the origin's list, leaving the one
    // for ::b::f.
    Qor_DeleteCommandFromToken(interp, imported);
    ASSERT_NE(originPtr->importRefPtr, nullptr);
    EXPECT_EQ(originPtr->importRefPtr->next, nullptr);
    // Works from the origin's side: the remaining import ::b::f is deleted as a command, and the
    // list ends up empty.
    QorDeleteImportRefs(interp, originPtr);
    EXPECT_EQ(originPtr->importRefPtr, nullptr);
    EXPECT_EQ(Qor_FindCommand(interp, "::b::f", nullptr, 0), nullptr);
}

TEST_F(NsTest, UnknownHandlerGetAndSet) {
    Qor_Obj *handler = Qor_GetNamespaceUnknownHandler(interp, nullptr);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(Str(handler), "::unknown");
    Qor_Namespace *a = Qor_CreateNamespace(interp, "::a", nullptr, nullptr);
    // Only the global namespace has a default handler. Another namespace reports null until one is
    // set and does not report the global one.
    EXPECT_EQ(Qor_GetNamespaceUnknownHandler(interp, a), nullptr);
    ObjRef bad(Qor_NewStringObj("a {b", -1));
    EXPECT_EQ(Qor_SetNamespaceUnknownHandler(interp, a, bad.get()), QOR_ERROR);
    EXPECT_EQ(Result(), "unmatched open brace in list");
    ObjRef good(Qor_NewStringObj("h x", -1));
    EXPECT_EQ(Qor_SetNamespaceUnknownHandler(interp, a, good.get()), QOR_OK);
    // Compares pointers: the namespace keeps the very object it was given.
    EXPECT_EQ(Qor_GetNamespaceUnknownHandler(interp, a), good.get());
    // An empty list is the way to remove a handler, after which the query gives null again.
    ObjRef empty(Qor_NewObj());
    EXPECT_EQ(Qor_SetNamespaceUnknownHandler(interp, a, empty.get()), QOR_OK);
    EXPECT_EQ(Qor_GetNamespaceUnknownHandler(interp, a), nullptr);
}

// Unknown-subcommand handler: its behaviour is picked by the test.
enum class Handler { DEFINE_THEN_EMPTY, EMPTY, DELETE_ENSEMBLE, FAIL };
Handler handlerMode;
int handlerCalls;
// Called with the handler's own word, the ensemble, the subcommand and its arguments. "::ens late
// x" arrives as "::h ::ens late x", which is why the FAIL case reports 4 words and objv[1] names
// the ensemble.
int UnknownHandlerCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[]) {
    handlerCalls++;
    switch (handlerMode) {
    case Handler::DEFINE_THEN_EMPTY:
	Qor_CreateObjCommand(interp, "::e::late", MarkCmd, (ClientData) "late", nullptr);
	// The ensemble has no explicit map and offers what ::e exports, so defining the command is not
	// enough for the second lookup to find it.
	Qor_Export(interp, Qor_FindNamespace(interp, "::e", nullptr, 0), "late", 0);
	break;
    case Handler::EMPTY:
	break;
    case Handler::DELETE_ENSEMBLE:
	Qor_DeleteCommand(interp, Qor_GetString(objv[1]));
	break;
    case Handler::FAIL:
	return QorErrorf(interp, "OOPS", "handler failed with %d words", objc);
    }
    // An empty result asks the ensemble to look the subcommand up again, so anything left by the
    // calls above has to be cleared.
    Qor_ResetResult(interp);
    return QOR_OK;
}

TEST_F(NsTest, EnsembleUnknownHandlerProtocol) {
    struct Row {
	Handler mode;
	int code;
	const char *result;
	const char *errorCode;
	int calls;
    };
    // The EMPTY row shows that the retry happens once: the handler is called a single time, and
    // the second failed lookup gives the ordinary error.
    const Row rows[] = {
	{Handler::DEFINE_THEN_EMPTY, QOR_OK, "late", nullptr, 1},
	{Handler::EMPTY, QOR_ERROR,
		"unknown or ambiguous subcommand \"late\": must be w",
		"QOR LOOKUP SUBCOMMAND late", 1},
	{Handler::DELETE_ENSEMBLE, QOR_ERROR,
		"unknown subcommand handler deleted its ensemble",
		"QOR ENSEMBLE UNKNOWN_DELETED", 1},
	{Handler::FAIL, QOR_ERROR, "handler failed with 4 words", "OOPS", 1},
    };
    Qor_CreateObjCommand(interp, "::h", UnknownHandlerCmd, nullptr, nullptr);
    Qor_CreateObjCommand(interp, "::e::w", WordsCmd, nullptr, nullptr);
    for (const Row &row : rows) {
	// Restores the starting state for each row. The rename drops the command left by the first
	// row, under catch because it is often absent, -clear cuts the exports back to w, and the
	// ensemble is created anew because one row deletes it.
	Eval("catch {rename ::e::late {}}; namespace eval ::e {namespace export -clear w; "
		"namespace ensemble create -command ::ens -unknown ::h}");
	handlerMode = row.mode;
	handlerCalls = 0;
	int code = Eval("::ens late x");
	SCOPED_TRACE(static_cast<int>(row.mode));
	EXPECT_EQ(code, row.code);
	EXPECT_EQ(Result(), row.result);
	if (row.errorCode != nullptr) {
	    EXPECT_EQ(ErrorCode(), row.errorCode);
	}
	EXPECT_EQ(handlerCalls, row.calls);
    }
}

TEST_F(NsTest, EnsembleAccessorsOnOtherCommands) {
    Qor_Command plain = Qor_FindCommand(interp, "words", nullptr, 0);
    Qor_Obj *value = nullptr;
    int flags;
    EXPECT_EQ(Qor_IsEnsemble(plain), 0);
    EXPECT_EQ(Qor_SetEnsembleMappingDict(interp, plain, nullptr), QOR_ERROR);
    EXPECT_EQ(Result(), "command is not an ensemble");
    EXPECT_EQ(ErrorCode(), "QOR ENSEMBLE NOT_ENSEMBLE");
    // Clears the message of the failed setter, so the empty result checked below proves that the
    // calls without an interpreter wrote nothing.
    Qor_ResetResult(interp);
    EXPECT_EQ(Qor_GetEnsembleMappingDict(nullptr, plain, &value), QOR_ERROR);
    EXPECT_EQ(Qor_GetEnsembleFlags(nullptr, plain, &flags), QOR_ERROR);
    EXPECT_EQ(Result(), "") << "no interpreter given: no message";

    Qor_Command ens = Qor_CreateEnsemble(interp, "ens", nullptr, QOR_ENSEMBLE_PREFIX);
    ASSERT_NE(ens, nullptr);
    EXPECT_EQ(Qor_IsEnsemble(ens), 1);
    ASSERT_EQ(Qor_GetEnsembleFlags(interp, ens, &flags), QOR_OK);
    EXPECT_EQ(flags, QOR_ENSEMBLE_PREFIX);
    // Setting flags replaces the whole public set. QOR_ENSEMBLE_PREFIX is not in the new value and
    // is lost, and ENS_DEAD is filtered out, which leaves 0.
    Qor_SetEnsembleFlags(interp, ens, ENS_DEAD);
    Qor_GetEnsembleFlags(interp, ens, &flags);
    EXPECT_EQ(flags, 0) << "the dead bit is internal";
    Qor_Namespace *nsPtr = nullptr;
    ASSERT_EQ(Qor_GetEnsembleNamespace(interp, ens, &nsPtr), QOR_OK);
    // The ensemble was created with a null namespace while no other was current, so it is bound to
    // the global one.
    EXPECT_EQ(nsPtr, Qor_GetGlobalNamespace(interp));
    ObjRef params(Qor_NewStringObj("a {b", -1));
    EXPECT_EQ(Qor_SetEnsembleParameterList(interp, ens, params.get()), QOR_ERROR);
}

// A built-in style ensemble: rows become commands under ::qor::<name>.
TEST_F(NsTest, MakeEnsembleBuildsImplementationNamespace) {
    // The table has no count; the entry with a null name ends it.
    static const EnsembleMapEntry map[] = {
	{"one", MarkCmd, nullptr, nullptr, (ClientData) "1", 0},
	{"two", MarkCmd, nullptr, nullptr, (ClientData) "2", 0},
	{nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    };
    Qor_Command ens = QorMakeEnsemble(interp, "demo", map);
    ASSERT_NE(ens, nullptr);
    struct Row {
	const char *script;
	const char *expected;
    };
    // "demo t" works because "t" is an unambiguous prefix of "two". The last row shows that the
    // map holds fully qualified command names.
    const Row rows[] = {
	{"demo one", "1"},
	{"demo t", "2"},
	{"::qor::demo::one", "1"},
	{"namespace ensemble configure demo -map", "one ::qor::demo::one two ::qor::demo::two"},
    };
    for (const Row &row : rows) {
	EXPECT_EQ(Eval(row.script), QOR_OK) << row.script << ": " << Result();
	EXPECT_EQ(Result(), row.expected) << row.script;
    }
    static const EnsembleMapEntry subMap[] = {
	{"x", MarkCmd, nullptr, nullptr, (ClientData) "x", 0},
	{nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    };
    // A name of two words nests the ensemble: "demo sub" becomes the command ::qor::demo::sub
    // inside the namespace made for demo.
    ASSERT_NE(QorMakeEnsemble(interp, "demo sub", subMap), nullptr);
    EXPECT_NE(Qor_FindCommand(interp, "::qor::demo::sub", nullptr, 0), nullptr);
    EXPECT_EQ(Eval("::qor::demo::sub x"), QOR_OK) << Result();
    EXPECT_EQ(Result(), "x");
}

}  // namespace
