/*
 * qorEnv.cc --
 *
 *	The process environment and the `env` array that mirrors it in every
 *	interpreter. Names and values are UTF-8 here and in the system encoding
 *	in the process; one mutex guards every change.
 */

#include "qorInt.h"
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

void
QorSetupEnv(Qor_Interp *interp)
{
    /* SEAM(traces): the env trace is removed first and put back last. */
    Qor_UnsetVar2(interp, "env", nullptr, QOR_VAR_GLOBAL);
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
