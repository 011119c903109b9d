/*
 * qorCmdStubs.cc --
 *
 *	UNBUILT: stand-ins for built-in commands whose modules have not landed
 *	yet; each fails with a clear message and goes away when its module
 *	defines the real procedure.
 */

#include "qorBuiltins.h"

#define QOR_UNBUILT_CMD(name) \
    int name(ClientData, Qor_Interp *interp, int, Qor_Obj *const objv[]) \
    { \
	return QorErrorf(interp, "QOR UNBUILT", "command \"%s\" is not available in this build", \
		Qor_GetString(objv[0])); \
    }

/* SEAM(packages): package, load and unload fail until packages land. */
QOR_UNBUILT_CMD(Qor_PackageObjCmd)
QOR_UNBUILT_CMD(Qor_LoadObjCmd)
QOR_UNBUILT_CMD(Qor_UnloadObjCmd)

/* SEAM(sockets): socket fails until sockets land. */
QOR_UNBUILT_CMD(Qor_SocketObjCmd)
