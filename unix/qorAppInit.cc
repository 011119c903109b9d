/*
 * qorAppInit.cc --
 *
 *	The shell program: records its own path, creates an interpreter and
 *	hands both to the library's main routine with its application
 *	initialisation (the script library and the rc file name).
 */

#include "qor.h"

extern "C" int
Qor_AppInit(Qor_Interp *interp)
{
    if (Qor_Init(interp) == QOR_ERROR) {
	return QOR_ERROR;
    }
    Qor_ObjSetVar2(interp, Qor_NewStringObj("qor_rcFileName", -1), nullptr,
	    Qor_NewStringObj("~/.qorshrc", -1), QOR_VAR_GLOBAL);
    return QOR_OK;
}

int
main(int argc, char **argv)
{
    Qor_FindExecutable(argv[0]);
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_MainEx(argc, argv, Qor_AppInit, interp);
    return 0;
}
