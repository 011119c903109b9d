/*
 * qortest.cc --
 *
 *	Runs script test files. A file is a script; its harness commands only
 *	record cases, each of which then runs at top level in a fresh
 *	interpreter (so top-level rules apply and cases cannot disturb each
 *	other):
 *
 *	    test name script expectedResult
 *	    test-error name script expectedMessage expectedErrorCode
 *	    test-code name script expectedCode expectedResult
 *		(exceptions allowed: break, continue, return and custom codes
 *		reach the top as they are)
 *	    test-errorinfo name script expectedErrorInfo
 *
 *	Every case interpreter also has a few native helpers, under t:: so
 *	they never collide with real commands:
 *
 *	    t::words ?arg ...?	its arguments as a list
 *	    t::cat ?arg ...?	its arguments concatenated
 *	    t::code code ?result?	returns the completion code with a result
 *	    t::fail message ?errorCode?	fails with the message and code
 *	    t::eval script	evaluates the script value (recursive entry)
 *	    t::nre-eval script	the same through the NRE entry points
 *	    t::nre-evalv word ...	evaluates the words through the NRE entry
 *	    t::list ?arg ...?	a pure list value (no string form)
 *	    t::set name ?value?	reads or writes a global variable
 *	    t::count	how many commands the interpreter dispatched
 *
 *	Usage: qortest file.test ...; the exit status is 1 if a case failed.
 */

#include "qorInt.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Kind { RESULT, ERROR, CODE, ERRORINFO };

struct Case {
    Kind kind;
    std::string name;
    std::string script;
    std::string expected;
    std::string expectedCode;	/* error code, or completion code */
};

std::string
Str(Qor_Obj *objPtr)
{
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (std::size_t) length);
}

/* ---------------------------------------------------------------------
 * Recording harness commands.
 */

int
RecordCase(ClientData clientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[], Kind kind, int wantWords, const char *usage)
{
    if (objc != wantWords) {
	return QorErrorf(interp, "QOR WRONGARGS", "wrong # args: should be \"%s\"",
		usage);
    }
    auto *cases = static_cast<std::vector<Case> *>(clientData);
    Case c{kind, Str(objv[1]), Str(objv[2]), Str(objv[3]), ""};
    if (kind == Kind::ERROR || kind == Kind::CODE) {
	c.expected = Str(objv[kind == Kind::CODE ? 4 : 3]);
	c.expectedCode = Str(objv[kind == Kind::CODE ? 3 : 4]);
    }
    cases->push_back(std::move(c));
    return QOR_OK;
}

int
TestCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return RecordCase(cd, interp, objc, objv, Kind::RESULT, 4,
	    "test name script expectedResult");
}

int
TestErrorCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return RecordCase(cd, interp, objc, objv, Kind::ERROR, 5,
	    "test-error name script expectedMessage expectedErrorCode");
}

int
TestCodeCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return RecordCase(cd, interp, objc, objv, Kind::CODE, 5,
	    "test-code name script expectedCode expectedResult");
}

int
TestErrorInfoCmd(ClientData cd, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return RecordCase(cd, interp, objc, objv, Kind::ERRORINFO, 4,
	    "test-errorinfo name script expectedErrorInfo");
}

/* ---------------------------------------------------------------------
 * Helpers of the case interpreters.
 */

int
WordsCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *listPtr = Qor_NewListObj(objc - 1, objv + 1);
    Qor_GetString(listPtr);
    Qor_SetObjResult(interp, listPtr);
    return QOR_OK;
}

int
ListCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_SetObjResult(interp, Qor_NewListObj(objc - 1, objv + 1));
    return QOR_OK;
}

int
CatCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *resPtr = Qor_NewObj();
    for (int i = 1; i < objc; i++) {
	Qor_AppendObjToObj(resPtr, objv[i]);
    }
    Qor_SetObjResult(interp, resPtr);
    return QOR_OK;
}

int
CodeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    int code;
    if (objc < 2 || objc > 3) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::code code ?result?\"");
    }
    if (Qor_GetIntFromObj(interp, objv[1], &code) != QOR_OK) {
	return QOR_ERROR;
    }
    if (objc == 3) {
	Qor_SetObjResult(interp, objv[2]);
    }
    return code;
}

int
FailCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::fail message ?errorCode?\"");
    }
    Qor_SetObjResult(interp, objv[1]);
    if (objc == 3) {
	Qor_SetObjErrorCode(interp, objv[2]);
    }
    return QOR_ERROR;
}

int
EvalCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::eval script\"");
    }
    return Qor_EvalObjEx(interp, objv[1], 0);
}

int
NREvalNR(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::nre-eval script\"");
    }
    return Qor_NREvalObj(interp, objv[1], 0);
}

int
NREvalCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NREvalNR, cd, objc, objv);
}

/* Keeps the word array alive until the evaluation is done. */
int
FreeWords(ClientData data[], Qor_Interp *, int result)
{
    Qor_DecrRefCount(static_cast<Qor_Obj *>(data[0]));
    return result;
}

int
NREvalvNR(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *listPtr = Qor_NewListObj(objc - 1, objv + 1);
    Qor_IncrRefCount(listPtr);
    Qor_NRAddCallback(interp, FreeWords, listPtr, nullptr, nullptr, nullptr);
    int n;
    Qor_Obj **words;
    Qor_ListObjGetElements(nullptr, listPtr, &n, &words);
    return Qor_NREvalObjv(interp, n, words, 0);
}

int
NREvalvCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return Qor_NRCallObjProc(interp, NREvalvNR, cd, objc, objv);
}

int
SetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *valuePtr;
    if (objc == 2) {
	valuePtr = Qor_ObjGetVar2(interp, objv[1], nullptr, QOR_VAR_REPORT);
    } else if (objc == 3) {
	valuePtr = Qor_ObjSetVar2(interp, objv[1], nullptr, objv[2], QOR_VAR_REPORT);
    } else {
	return QorErrorf(interp, nullptr, "wrong # args: should be \"t::set name ?value?\"");
    }
    if (valuePtr == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, valuePtr);
    return QOR_OK;
}

int
CountCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const[])
{
    Qor_SetObjResult(interp, Qor_NewIntObj(AsInterp(interp)->cmdCount));
    return QOR_OK;
}

Qor_Interp *
NewCaseInterp()
{
    Qor_Interp *interp = Qor_CreateInterp();
    struct Helper {
	const char *name;
	Qor_ObjCmdProc *proc;
	Qor_ObjCmdProc *nreProc;
    };
    static const Helper helpers[] = {
	{"t::words", WordsCmd, nullptr},
	{"t::list", ListCmd, nullptr},
	{"t::cat", CatCmd, nullptr},
	{"t::code", CodeCmd, nullptr},
	{"t::fail", FailCmd, nullptr},
	{"t::eval", EvalCmd, nullptr},
	{"t::nre-eval", NREvalCmd, NREvalNR},
	{"t::nre-evalv", NREvalvCmd, NREvalvNR},
	{"t::set", SetCmd, nullptr},
	{"t::count", CountCmd, nullptr},
    };
    for (const Helper &h : helpers) {
	Qor_NRCreateCommand(interp, h.name, h.proc, h.nreProc, nullptr, nullptr);
    }
    return interp;
}

const char *
CodeName(int code)
{
    static const char *names[] = {"ok", "error", "return", "break", "continue"};
    static char buf[16];
    if (code >= 0 && code <= 4) {
	return names[code];
    }
    std::snprintf(buf, sizeof(buf), "%d", code);
    return buf;
}

/* Runs one case; returns true when it passed, else prints why. */
bool
RunCase(const std::string &file, const Case &c)
{
    Qor_Interp *interp = NewCaseInterp();
    Interp *iPtr = AsInterp(interp);
    if (c.kind == Kind::CODE) {
	Qor_AllowExceptions(interp);
    }
    int code = Qor_EvalEx(interp, c.script.data(), (int) c.script.size(), 0);
    std::string result = Str(Qor_GetObjResult(interp));
    std::string errorCode = iPtr->errorCode ? Str(iPtr->errorCode) : "";
    std::string errorInfo = iPtr->errorInfo ? Str(iPtr->errorInfo) : "";
    Qor_DeleteInterp(interp);

    bool ok = false;
    std::string want, got;
    switch (c.kind) {
    case Kind::RESULT:
	ok = (code == QOR_OK && result == c.expected);
	want = "ok: " + c.expected;
	break;
    case Kind::ERROR:
	ok = (code == QOR_ERROR && result == c.expected
		&& errorCode == c.expectedCode);
	want = "error: " + c.expected + "\n  errorCode: " + c.expectedCode;
	break;
    case Kind::CODE:
	ok = (std::string(CodeName(code)) == c.expectedCode && result == c.expected);
	want = c.expectedCode + ": " + c.expected;
	break;
    case Kind::ERRORINFO:
	ok = (code == QOR_ERROR && errorInfo == c.expected);
	want = "errorInfo: " + c.expected;
	break;
    }
    if (ok) {
	return true;
    }
    got = std::string(CodeName(code)) + ": " + result;
    if (code == QOR_ERROR) {
	got += "\n  errorCode: " + errorCode + "\n  errorInfo: " + errorInfo;
    }
    std::printf("FAIL %s: %s\n  script:   %s\n  expected: %s\n  actual:   %s\n\n",
	    file.c_str(), c.name.c_str(), c.script.c_str(), want.c_str(),
	    got.c_str());
    return false;
}

int
RunFile(const std::string &file, int *passedPtr, int *failedPtr)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
	std::printf("FAIL %s: cannot read the file\n", file.c_str());
	return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();

    std::vector<Case> cases;
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_CreateObjCommand(interp, "test", TestCmd, &cases, nullptr);
    Qor_CreateObjCommand(interp, "test-error", TestErrorCmd, &cases, nullptr);
    Qor_CreateObjCommand(interp, "test-code", TestCodeCmd, &cases, nullptr);
    Qor_CreateObjCommand(interp, "test-errorinfo", TestErrorInfoCmd, &cases, nullptr);
    int code = Qor_EvalEx(interp, text.data(), (int) text.size(), 0);
    if (code != QOR_OK) {
	Interp *iPtr = AsInterp(interp);
	std::printf("FAIL %s: the file does not evaluate: %s\n%s\n", file.c_str(),
		Qor_GetStringResult(interp),
		iPtr->errorInfo ? Qor_GetString(iPtr->errorInfo) : "");
	Qor_DeleteInterp(interp);
	return 1;
    }
    Qor_DeleteInterp(interp);
    for (const Case &c : cases) {
	if (RunCase(file, c)) {
	    (*passedPtr)++;
	} else {
	    (*failedPtr)++;
	}
    }
    return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
    int passed = 0, failed = 0, broken = 0;
    for (int i = 1; i < argc; i++) {
	broken += RunFile(argv[i], &passed, &failed);
    }
    std::printf("%d passed, %d failed%s\n", passed, failed,
	    broken ? ", some files did not run" : "");
    return (failed || broken || argc < 2) ? 1 : 0;
}
