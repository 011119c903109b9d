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
 *	    setup script
 *		(runs before every case recorded after it, in the case's
 *		interpreter; an empty script ends it)
 *
 *	Every case interpreter also has the t:: helper commands of
 *	tests/common/qortestcmds.h.
 *
 *	Usage: qortest ?-match pattern? file.test ...; only the cases whose
 *	names match the glob pattern run. The exit status is 1 if a case failed.
 */

#include "qorInt.h"
#include "qortestcmds.h"

#include <cstdio>
#include <cstring>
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
    std::string setup;		/* runs first in the case's interpreter */
};

/* What the recording commands share. */
struct Recorder {
    std::vector<Case> cases;
    std::string setup;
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
    auto *rec = static_cast<Recorder *>(clientData);
    Case c{kind, Str(objv[1]), Str(objv[2]), Str(objv[3]), "", rec->setup};
    if (kind == Kind::ERROR || kind == Kind::CODE) {
	c.expected = Str(objv[kind == Kind::CODE ? 4 : 3]);
	c.expectedCode = Str(objv[kind == Kind::CODE ? 3 : 4]);
    }
    rec->cases.push_back(std::move(c));
    return QOR_OK;
}

int
SetupCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	return QorErrorf(interp, "QOR WRONGARGS", "wrong # args: should be \"setup script\"");
    }
    static_cast<Recorder *>(cd)->setup = Str(objv[1]);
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

Qor_Interp *
NewCaseInterp()
{
    Qor_Interp *interp = Qor_CreateInterp();
    QorTestCreateHelpers(interp);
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
    if (!c.setup.empty()
	    && Qor_EvalEx(interp, c.setup.data(), (int) c.setup.size(), 0) != QOR_OK) {
	std::printf("FAIL %s: %s\n  setup failed: %s\n\n", file.c_str(), c.name.c_str(),
		Qor_GetStringResult(interp));
	Qor_DeleteInterp(interp);
	return false;
    }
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
RunFile(const std::string &file, const char *match, int *passedPtr, int *failedPtr)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
	std::printf("FAIL %s: cannot read the file\n", file.c_str());
	return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();

    Recorder rec;
    Qor_Interp *interp = Qor_CreateInterp();
    Qor_CreateObjCommand(interp, "test", TestCmd, &rec, nullptr);
    Qor_CreateObjCommand(interp, "test-error", TestErrorCmd, &rec, nullptr);
    Qor_CreateObjCommand(interp, "test-code", TestCodeCmd, &rec, nullptr);
    Qor_CreateObjCommand(interp, "test-errorinfo", TestErrorInfoCmd, &rec, nullptr);
    Qor_CreateObjCommand(interp, "setup", SetupCmd, &rec, nullptr);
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
    for (const Case &c : rec.cases) {
	if (match != nullptr && !Qor_StringMatch(c.name.c_str(), match)) {
	    continue;
	}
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
    int passed = 0, failed = 0, broken = 0, files = 0;
    const char *match = nullptr;
    for (int i = 1; i < argc; i++) {
	if (std::strcmp(argv[i], "-match") == 0 && i + 1 < argc) {
	    match = argv[++i];
	    continue;
	}
	files++;
	broken += RunFile(argv[i], match, &passed, &failed);
    }
    std::printf("%d passed, %d failed%s\n", passed, failed,
	    broken ? ", some files did not run" : "");
    return (failed || broken || files == 0) ? 1 : 0;
}
