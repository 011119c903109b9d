/*
 * qorCmdStubs.cc --
 *
 *	UNBUILT: placeholders for built-in commands and module hooks whose
 *	modules have not landed yet. A placeholder command fails with a clear
 *	message; a placeholder hook does nothing. Each line goes away when its
 *	module defines the real procedure.
 */

#include "qorBuiltins.h"

#define QOR_UNBUILT_CMD(name) \
    int name(ClientData, Qor_Interp *interp, int, Qor_Obj *const objv[]) \
    { \
	return QorErrorf(interp, "QOR UNBUILT", "command \"%s\" is not available in this build", \
		Qor_GetString(objv[0])); \
    }
#define QOR_UNBUILT_HOOK(name) void name(Qor_Interp *) {}


/* Expressions */

/* Format and scan */

/* Regular expressions */

/* Coroutines */

/* Traces */

/* Packages */
QOR_UNBUILT_CMD(Qor_PackageObjCmd)
QOR_UNBUILT_CMD(Qor_LoadObjCmd)
QOR_UNBUILT_CMD(Qor_UnloadObjCmd)

/* Sockets */
QOR_UNBUILT_CMD(Qor_SocketObjCmd)
/* Module start-up hooks */

/* The expression interface, until expressions land. */
extern "C" {
#define QOR_UNBUILT_EXPR(name, ...) \
    QOR_API int name(Qor_Interp *interp, __VA_ARGS__) \
    { \
	return QorErrorf(interp, "QOR UNBUILT", "expressions are not available in this build"); \
    }
}  // extern "C"
