/*
 * qorEnv.cc --
 *
 *	The process environment and the `env` array that mirrors it in every
 *	interpreter. Names and values are UTF-8 here and in the system encoding
 *	in the process; one mutex guards every change.
 */

#include "qorVarInt.h"
#include "qorStartup.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex envMutex;

std::string
External(const char *utf)
{
    Qor_DString ds;
    Qor_UtfToExternalDString(nullptr, utf, -1, &ds);
    std::string s(Qor_DStringValue(&ds), (std::size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return s;
}

std::string
Internal(const char *ext, int length)
{
    Qor_DString ds;
    Qor_ExternalToUtfDString(nullptr, ext, length, &ds);
    std::string s(Qor_DStringValue(&ds), (std::size_t) Qor_DStringLength(&ds));
    Qor_DStringFree(&ds);
    return s;
}

}  // namespace

namespace {

/* Copies the process environment into env(NAME) elements. */
void
FillEnvArray(Qor_Interp *interp)
{
    std::lock_guard<std::mutex> lock(envMutex);
    bool any = false;
    for (char **p = environ; p != nullptr && *p != nullptr; p++) {
	const char *eq = std::strchr(*p, '=');
	if (eq == nullptr || eq == *p) {
	    continue;
	}
	std::string name = Internal(*p, (int) (eq - *p));
	std::string value = Internal(eq + 1, -1);
	Qor_SetVar2(interp, "env", name.c_str(), value.c_str(), QOR_VAR_GLOBAL);
	any = true;
    }
    if (!any) {
	/* An empty environment still makes env an array. */
	Qor_SetVar2(interp, "env", "", "", QOR_VAR_GLOBAL);
	Qor_UnsetVar2(interp, "env", "", QOR_VAR_GLOBAL);
    }
}

/* Keeps env and the process environment the same, both ways. */
char *
EnvTraceProc(ClientData, Qor_Interp *interp, const char *, const char *name, int flags)
{
    if (flags & QOR_INTERP_DESTROYED) {
	return nullptr;		/* a dying interpreter leaves the process alone */
    }
    if (flags & QOR_VAR_TRACE_ARRAY) {
	/* A whole-array operation: re-read the process environment. */
	Qor_Obj *names = nullptr;
	if (Qor_Eval(interp, "::array names ::env") == QOR_OK) {
	    names = Qor_GetObjResult(interp);
	}
	ObjRef hold(names);
	int n = 0;
	Qor_Obj **elems = nullptr;
	if (names != nullptr) {
	    Qor_ListObjGetElements(nullptr, names, &n, &elems);
	}
	for (int i = 0; i < n; i++) {
	    Qor_DString ds;
	    const char *elName = Qor_GetString(elems[i]);
	    if (QorGetEnv(elName, &ds) == nullptr) {
		Qor_UnsetVar2(interp, "env", elName, QOR_VAR_GLOBAL);
	    } else {
		Qor_DStringFree(&ds);
	    }
	}
	FillEnvArray(interp);
	return nullptr;
    }
    if (name == nullptr) {
	return nullptr;
    }
    if (flags & QOR_VAR_TRACE_UNSET) {
	QorUnsetEnv(name);
	return nullptr;
    }
    if (flags & QOR_VAR_TRACE_WRITE) {
	const char *value = Qor_GetVar2(interp, "env", name, QOR_VAR_GLOBAL);
	if (value != nullptr) {
	    QorSetEnv(name, value);
	}
	return nullptr;
    }
    if (flags & QOR_VAR_TRACE_READ) {
	Qor_DString ds;
	const char *value = QorGetEnv(name, &ds);
	if (value == nullptr) {
	    return const_cast<char *>("no such variable");
	}
	Qor_SetVar2(interp, "env", name, value, QOR_VAR_GLOBAL);
	Qor_DStringFree(&ds);
    }
    return nullptr;
}

constexpr int kEnvTraceFlags = QOR_VAR_GLOBAL | QOR_VAR_TRACE_READ | QOR_VAR_TRACE_WRITE
	| QOR_VAR_TRACE_UNSET | QOR_VAR_TRACE_ARRAY;

}  // namespace

void
QorSetupEnv(Qor_Interp *interp)
{
    /* The trace goes first, so the unset leaves the process alone. */
    Qor_UntraceVar2(interp, "env", nullptr, kEnvTraceFlags, EnvTraceProc, nullptr);
    Qor_UnsetVar2(interp, "env", nullptr, QOR_VAR_GLOBAL);
    FillEnvArray(interp);
    Qor_TraceVar2(interp, "env", nullptr, kEnvTraceFlags, EnvTraceProc, nullptr);
}

void
QorSetEnv(const char *name, const char *value)
{
    std::string n = External(name), v = External(value);
    std::lock_guard<std::mutex> lock(envMutex);
    const char *old = std::getenv(n.c_str());
    if (old != nullptr && v == old) {
	return;
    }
    setenv(n.c_str(), v.c_str(), 1);
}

void
QorUnsetEnv(const char *name)
{
    std::string n = External(name);
    std::lock_guard<std::mutex> lock(envMutex);
    unsetenv(n.c_str());
}

const char *
QorGetEnv(const char *name, Qor_DString *valuePtr)
{
    std::string n = External(name);
    std::lock_guard<std::mutex> lock(envMutex);
    const char *value = std::getenv(n.c_str());
    if (value == nullptr) {
	return nullptr;
    }
    Qor_DStringInit(valuePtr);
    Qor_ExternalToUtfDString(nullptr, value, -1, valuePtr);
    return Qor_DStringValue(valuePtr);
}

void
QorFinalizeEnvironment(void)
{
    /* The C library owns the strings it installed; nothing to release. */
}

extern "C" QOR_API int
Qor_PutEnv(const char *assignment)
{
    if (assignment == nullptr) {
	return 0;
    }
    const char *eq = std::strchr(assignment, '=');
    if (eq == nullptr || eq == assignment) {
	return 0;
    }
    std::string name(assignment, (std::size_t) (eq - assignment));
    QorSetEnv(name.c_str(), eq + 1);
    return 0;
}
