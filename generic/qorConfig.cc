/*
 * qorConfig.cc --
 *
 *	Embedded configuration of packages: a per-interpreter dictionary of
 *	package -> key -> value (byte arrays in the registered encoding) and the
 *	`::PKG::pkgconfig` query command of each registered package.
 */

#include "qorBase.h"
#include "qorStartup.h"

#include <cstring>
#include <string>

#ifndef QOR_CONFIG_PREFIX
// Taken when the build sets no prefix. It has to be a string literal, because the table at the end
// builds its paths by literal concatenation: "/usr/local" followed by "/lib" becomes
// "/usr/local/lib".
#   define QOR_CONFIG_PREFIX "/usr/local"
#endif

namespace {

const char kAssocKey[] = "qorPackageAboutDict";

// Client data of one pkgconfig command. It owns a reference to pkgName and its own copy of the
// encoding name, while interp is only borrowed; QueryConfigDelete releases it.
struct QueryRec {
    Qor_Obj *pkgName;
    Qor_Interp *interp;
    std::string encoding;
};

// Returns the outer dictionary as a borrowed pointer, since the reference belongs to the
// association. With create false the result can be null, which callers must check.
Qor_Obj *
ConfigDict(Qor_Interp *interp, bool create)
{
    auto *dict = static_cast<Qor_Obj *>(Qor_GetAssocData(interp, kAssocKey, nullptr));
    if (dict == nullptr && create) {
	dict = Qor_NewDictObj();
	Qor_IncrRefCount(dict);
	Qor_SetAssocData(interp, kAssocKey, [](ClientData cd, Qor_Interp *) {
	    Qor_DecrRefCount(static_cast<Qor_Obj *>(cd));
	}, dict);
    }
    return dict;
}

void
StoreConfigDict(Qor_Interp *interp, Qor_Obj *dict)
{
    /* Replacing an association runs no delete procedure: drop the old here. */
    auto *old = static_cast<Qor_Obj *>(Qor_GetAssocData(interp, kAssocKey, nullptr));
    // The reference taken here belongs to the association and is dropped by its delete procedure.
    // It is taken before the old dictionary is released.
    Qor_IncrRefCount(dict);
    Qor_SetAssocData(interp, kAssocKey, [](ClientData cd, Qor_Interp *) {
	Qor_DecrRefCount(static_cast<Qor_Obj *>(cd));
    }, dict);
    if (old != nullptr) {
	Qor_DecrRefCount(old);
    }
}

// Looks the package up by name on each call instead of keeping a pointer, so a dictionary replaced
// by StoreConfigDict is seen at once. A missing package is reported before the argument count of
// the subcommand is checked.
int
QueryConfigObjCmd(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    auto *rec = static_cast<QueryRec *>(clientData);
    static const char *const subcmds[] = {"get", "list", nullptr};
    enum { CFG_GET, CFG_LIST };
    if (objc < 2 || objc > 3) {
	Qor_WrongNumArgs(interp, 1, objv, "subcommand ?arg?");
	return QOR_ERROR;
    }
    int index;
    if (Qor_GetIndexFromObj(interp, objv[1], subcmds, "subcommand", 0, &index) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Obj *dict = ConfigDict(interp, false);
    Qor_Obj *pkgDict = nullptr;
    if (dict != nullptr) {
	Qor_DictObjGet(interp, dict, rec->pkgName, &pkgDict);
    }
    if (pkgDict == nullptr) {
	Qor_SetObjResult(interp, Qor_NewStringObj("package not known", -1));
	Qor_SetErrorCode(interp, "QOR", "FATAL", "PKGCFG_BASE",
		Qor_GetString(rec->pkgName), static_cast<char *>(nullptr));
	return QOR_ERROR;
    }
    // index is the position in subcmds, so the enum must keep the order of that table.
    if (index == CFG_GET) {
	if (objc != 3) {
	    Qor_WrongNumArgs(interp, 2, objv, "key");
	    return QOR_ERROR;
	}
	Qor_Obj *val = nullptr;
	Qor_DictObjGet(interp, pkgDict, objv[2], &val);
	if (val == nullptr) {
	    Qor_SetObjResult(interp, Qor_NewStringObj("key not known", -1));
	    Qor_SetErrorCode(interp, "QOR", "LOOKUP", "CONFIG", Qor_GetString(objv[2]),
		    static_cast<char *>(nullptr));
	    return QOR_ERROR;
	}
	// Values are stored as raw bytes and converted only when asked for, using the encoding named
	// at registration.
	int n;
	unsigned char *bytes = Qor_GetByteArrayFromObj(val, &n);
	Qor_Encoding enc = Qor_GetEncoding(nullptr, rec->encoding.c_str());
	Qor_DString ds;
	Qor_ExternalToUtfDString(enc, reinterpret_cast<const char *>(bytes), n, &ds);
	Qor_SetObjResult(interp, Qor_NewStringObj(Qor_DStringValue(&ds), Qor_DStringLength(&ds)));
	Qor_DStringFree(&ds);
	if (enc != nullptr) {
	    Qor_FreeEncoding(enc);
	}
	return QOR_OK;
    }
    // Only list gets this far, and it takes no further argument.
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 2, objv, nullptr);
	return QOR_ERROR;
    }
    int size;
    Qor_DictObjSize(interp, pkgDict, &size);
    Qor_Obj *list = Qor_NewListObj(0, nullptr);
    Qor_DictSearch search;
    Qor_Obj *key;
    int done;
    Qor_DictObjFirst(interp, pkgDict, &search, &key, nullptr, &done);
    for (; !done; Qor_DictObjNext(&search, &key, nullptr, &done)) {
	Qor_ListObjAppendElement(nullptr, list, key);
    }
    Qor_DictObjDone(&search);
    Qor_SetObjResult(interp, list);
    return QOR_OK;
}

// Runs when the query command goes away: takes the package out of the dictionary, then frees the
// record.
void
QueryConfigDelete(ClientData clientData)
{
    auto *rec = static_cast<QueryRec *>(clientData);
    if (!Qor_InterpDeleted(rec->interp)) {
	Qor_Obj *dict = ConfigDict(rec->interp, false);
	// Another holder of the dictionary must not see the removal, so a shared one is copied,
	// changed and stored in its place; an unshared one is changed directly.
	if (dict != nullptr && Qor_IsShared(dict)) {
	    Qor_Obj *copy = Qor_DuplicateObj(dict);
	    ObjRef hold(copy);
	    Qor_DictObjRemove(nullptr, copy, rec->pkgName);
	    StoreConfigDict(rec->interp, copy);
	} else if (dict != nullptr) {
	    Qor_DictObjRemove(nullptr, dict, rec->pkgName);
	}
    }
    Qor_DecrRefCount(rec->pkgName);
    delete rec;
}

}  // namespace

extern "C" QOR_API void
Qor_RegisterConfig(Qor_Interp *interp, const char *pkgName,
	const Qor_Config *configuration, const char *valEncoding)
{
    auto *rec = new QueryRec;
    rec->pkgName = Qor_NewStringObj(pkgName, -1);
    Qor_IncrRefCount(rec->pkgName);
    rec->interp = interp;
    rec->encoding = valEncoding ? valEncoding : "";

    Qor_Obj *dict = ConfigDict(interp, true);
    Qor_Obj *pkgDict = nullptr;
    Qor_DictObjGet(nullptr, dict, rec->pkgName, &pkgDict);
    /* The package's dictionary is also held by the outer one: always a copy. */
    pkgDict = pkgDict == nullptr ? Qor_NewDictObj() : Qor_DuplicateObj(pkgDict);
    ObjRef pkgHold(pkgDict);
    // The table ends at a null or an empty key. Values are measured with strlen, so each must be a
    // non-null C string without embedded zero bytes.
    for (const Qor_Config *c = configuration; c->key != nullptr && *c->key != '\0'; c++) {
	Qor_DictObjPut(nullptr, pkgDict, Qor_NewStringObj(c->key, -1),
		Qor_NewByteArrayObj(reinterpret_cast<const unsigned char *>(c->value),
		(int) std::strlen(c->value)));
    }
    // Same copy-on-write rule as in QueryConfigDelete. copyHold keeps the copy alive until
    // StoreConfigDict has taken its own reference.
    if (Qor_IsShared(dict)) {
	Qor_Obj *copy = Qor_DuplicateObj(dict);
	ObjRef copyHold(copy);
	Qor_DictObjPut(nullptr, copy, rec->pkgName, pkgDict);
	StoreConfigDict(interp, copy);
    } else {
	Qor_DictObjPut(nullptr, dict, rec->pkgName, pkgDict);
    }

    std::string ns = std::string("::") + pkgName;
    // The namespace is created only if it is not there yet, and it must exist before the command
    // is placed in it. Failure is fatal, as this function has no way to return an error.
    if (Qor_FindNamespace(interp, ns.c_str(), nullptr, QOR_VAR_GLOBAL) == nullptr
	    && Qor_CreateNamespace(interp, ns.c_str(), nullptr, nullptr) == nullptr) {
	Qor_Panic("%s.\n%s: %s", Qor_GetStringResult(interp), "Qor_RegisterConfig",
		"Unable to create namespace for package configuration.");
    }
    std::string cmd = ns + "::pkgconfig";
    // From here the command owns rec, and QueryConfigDelete is what frees it.
    if (Qor_CreateObjCommand(interp, cmd.c_str(), QueryConfigObjCmd, rec,
	    QueryConfigDelete) == nullptr) {
	Qor_Panic("%s: %s", "Qor_RegisterConfig",
		"Unable to create query command for package configuration");
    }
}

// Registers the built-in table under "qor". The closing null entry is what stops the loop in
// Qor_RegisterConfig.
void
QorInitEmbeddedConfigurationInformation(Qor_Interp *interp)
{
    static const Qor_Config cfg[] = {
	{"debug", "0"}, {"threaded", "1"}, {"profiled", "0"}, {"64bit", "0"},
	{"optimized", "1"}, {"mem_debug", "0"}, {"compile_debug", "0"},
	{"compile_stats", "0"},
	{"libdir,runtime", QOR_CONFIG_PREFIX "/lib"},
	{"bindir,runtime", QOR_CONFIG_PREFIX "/bin"},
	{"scriptdir,runtime", QOR_CONFIG_PREFIX "/lib/qor8.6"},
	{"includedir,runtime", QOR_CONFIG_PREFIX "/include"},
	{"docdir,runtime", QOR_CONFIG_PREFIX "/man"},
	{"libdir,install", QOR_CONFIG_PREFIX "/lib"},
	{"bindir,install", QOR_CONFIG_PREFIX "/bin"},
	{"scriptdir,install", QOR_CONFIG_PREFIX "/lib/qor8.6"},
	{"includedir,install", QOR_CONFIG_PREFIX "/include"},
	{"docdir,install", QOR_CONFIG_PREFIX "/man"},
	{nullptr, nullptr}
    };
    Qor_RegisterConfig(interp, "qor", cfg, "iso8859-1");
}
