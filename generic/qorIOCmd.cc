/*
 * qorIOCmd.cc --
 *
 *	The channel commands (puts, gets, read, seek, tell, eof, flush,
 *	close, fconfigure, fblocked, fileevent, fcopy) and the chan
 *	ensemble. open, exec and socket belong to the host drivers.
 */

#include "qorIO.h"
#include "qorBuiltins.h"
#include "qorNamesp.h"
#include "qorResult.h"

#include <cerrno>
#include <cstring>

/* Provided by the reflected-channel module, when it is linked. */
extern Qor_ObjCmdProc QorChanCreateObjCmd __attribute__((weak));
extern Qor_ObjCmdProc QorChanPostEventObjCmd __attribute__((weak));
extern Qor_ObjCmdProc QorChanPushObjCmd __attribute__((weak));
extern Qor_ObjCmdProc QorChanPopObjCmd __attribute__((weak));

namespace {

/* The result for a failed channel operation: a driver message wins. */
int
IOError(Qor_Interp *interp, Qor_Channel chan, const char *fmt)
{
    // The channel's own message is asked for before the interpreter's, and either one replaces the
    // errno text completely. The message arrives with a reference that belongs to this function,
    // so it is released once applied. fmt is used only in the errno case and must hold two %s,
    // channel name first and error text second.
    Qor_Obj *msg = nullptr;
    Qor_GetChannelError(chan, &msg);
    if (msg == nullptr) {
	Qor_GetChannelErrorInterp(interp, &msg);
    }
    if (msg != nullptr) {
	QorApplyChannelMessage(interp, msg);
	Qor_DecrRefCount(msg);
	return QOR_ERROR;
    }
    // Qor_PosixError reads errno and also sets the interpreter's error code, so a caller must come
    // here straight after the failed channel call, before errno can change.
    const char *text = Qor_PosixError(interp);
    Qor_SetObjResult(interp, Qor_ObjPrintf(fmt, Qor_GetChannelName(chan), text));
    return QOR_ERROR;
}

// modePtr may be null when the caller does not need the direction bits from this lookup. Otherwise
// it receives the READABLE and WRITABLE bits that the commands test before doing any I/O.
int
GetChannel(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Channel *chanPtr,
	int *modePtr)
{
    return QorGetChannelFromObj(interp, objPtr, chanPtr, modePtr);
}

int
NotOpened(Qor_Interp *interp, Qor_Obj *nameObj, const char *what)
{
    return QorErrorf(interp, nullptr, "channel \"%s\" wasn't opened for %s",
	    Qor_GetString(nameObj), what);
}

// The match is exact. An abbreviation such as -nonew is not recognised and is then handled as an
// ordinary argument, for example a channel name.
bool
Is(Qor_Obj *objPtr, const char *word)
{
    return std::strcmp(Qor_GetString(objPtr), word) == 0;
}

}  // namespace

int
Qor_PutsObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    Qor_Obj *chanObj = nullptr;
    Qor_Obj *string;
    bool newline = true;

    switch (objc) {
    case 2:
	string = objv[1];
	break;
    case 3:
	// Three words are ambiguous: puts -nonewline x writes x to stdout, while puts f x writes x to
	// channel f. The first word decides, so a channel named -nonewline cannot be reached in this
	// form.
	if (Is(objv[1], "-nonewline")) {
	    newline = false;
	} else {
	    chanObj = objv[1];
	}
	string = objv[2];
	break;
    case 4:
	if (Is(objv[1], "-nonewline")) {
	    chanObj = objv[2];
	    string = objv[3];
	    newline = false;
	    break;
	}
	// A trailing nonewline without a dash is a second accepted spelling, as in puts f x nonewline.
	// Four words that match neither spelling fall through to the usage error.
	if (Is(objv[3], "nonewline")) {
	    chanObj = objv[1];
	    string = objv[2];
	    newline = false;
	    break;
	}
	[[fallthrough]];
    default:
	Qor_WrongNumArgs(interp, 1, objv, "?-nonewline? ?channelId? string");
	return QOR_ERROR;
    }

    Qor_Channel chan;
    int mode;
    // stdout is looked up by name and yields its mode too, so the default channel passes through
    // the same WRITABLE test as a named one.
    if (chanObj == nullptr) {
	chan = Qor_GetChannel(interp, "stdout", &mode);
	if (chan == nullptr) {
	    return QOR_ERROR;
	}
    } else if (GetChannel(interp, chanObj, &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!(mode & WRITABLE)) {
	return NotOpened(interp, chanObj ? chanObj : objv[0], "writing");
    }
    // The extra reference keeps the string object alive through the write, even if another holder
    // drops it meanwhile.
    ObjRef hold(string);
    // The newline is a separate write, tried only after the string was accepted. A negative count
    // from either call ends in the same error.
    if (Qor_WriteObj(chan, string) < 0
	    || (newline && Qor_WriteChars(chan, "\n", 1) < 0)) {
	return IOError(interp, chan, "error writing \"%s\": %s");
    }
    return QOR_OK;
}

int
Qor_FlushObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    int mode;
    if (GetChannel(interp, objv[1], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!(mode & WRITABLE)) {
	return NotOpened(interp, objv[1], "writing");
    }
    if (Qor_Flush(chan) != QOR_OK) {
	return IOError(interp, chan, "error flushing \"%s\": %s");
    }
    return QOR_OK;
}

int
Qor_GetsObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId ?varName?");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    int mode;
    if (GetChannel(interp, objv[1], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!(mode & READABLE)) {
	return NotOpened(interp, objv[1], "reading");
    }
    ObjRef linePtr(Qor_NewObj());
    int lineLen = Qor_GetsObj(chan, linePtr.get());
    // A negative length has three causes. End of file and a nonblocking channel with no complete
    // line are normal and become -1; anything else is an error. Scripts tell the two normal cases
    // apart with eof and fblocked.
    if (lineLen < 0) {
	if (!Qor_Eof(chan) && !Qor_InputBlocked(chan)) {
	    return IOError(interp, chan, "error reading \"%s\": %s");
	}
	lineLen = -1;
    }
    // With a variable, the line goes there and the count becomes the result, so -1 can signal that
    // no line came. The variable is overwritten in that case too. Without a variable the line
    // itself is the result, and an empty line looks the same as end of file until eof is asked.
    if (objc == 3) {
	if (Qor_ObjSetVar2(interp, objv[2], nullptr, linePtr.get(),
		QOR_LEAVE_ERR_MSG) == nullptr) {
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, Qor_NewIntObj(lineLen));
    } else {
	Qor_SetObjResult(interp, linePtr.get());
    }
    return QOR_OK;
}

int
Qor_ReadObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
      argerror:
	Qor_WrongNumArgs(interp, 1, objv, "channelId ?numChars?");
	// The flag makes the second Qor_WrongNumArgs add its usage to the first message instead of
	// replacing it, so it has to be set between the two calls.
	AsInterp(interp)->flags |= INTERP_ALTERNATE_WRONG_ARGS;
	Qor_WrongNumArgs(interp, 1, objv, "?-nonewline? channelId");
	return QOR_ERROR;
    }
    int i = 1;
    bool newline = false;
    if (Is(objv[1], "-nonewline")) {
	newline = true;
	i++;
    }
    // A bare read -nonewline leaves i at 2, equal to objc, with no channel word to use. With three
    // words the channel is at index 2 and nothing remains to be parsed as a count.
    if (i == objc) {
	goto argerror;
    }
    Qor_Channel chan;
    int mode;
    if (GetChannel(interp, objv[i], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!(mode & READABLE)) {
	return NotOpened(interp, objv[i], "reading");
    }
    i++;
    int toRead = -1;
    if (i < objc) {
	Qor_WideInt w;
	// The null interpreter keeps a failed parse from leaving a message, because the word may still
	// be the legal nonewline. A negative number parses but fails the range test, so it gets the
	// same error as a word that is no number.
	bool ok = Qor_GetWideIntFromObj(nullptr, objv[i], &w) == QOR_OK
		&& w >= 0;
	if (!ok) {
	    if (!Is(objv[i], "nonewline")) {
		Qor_SetObjResult(interp, Qor_ObjPrintf("expected non-negative "
			"integer but got \"%s\"", Qor_GetString(objv[i])));
		Qor_SetErrorCode(interp, "QOR", "VALUE", "NUMBER",
			(char *) nullptr);
		return QOR_ERROR;
	    }
	    newline = true;
	} else {
	    // Qor_ReadChars takes an int, so a larger count is clamped: 3000000000 becomes 2147483647.
	    // Without a count toRead stays -1, meaning no limit.
	    toRead = w > INT32_MAX ? INT32_MAX : (int) w;
	}
    }
    ObjRef resultPtr(Qor_NewObj());
    int charactersRead = Qor_ReadChars(chan, resultPtr.get(), toRead, 0);
    if (charactersRead < 0) {
	return IOError(interp, chan, "error reading \"%s\": %s");
    }
    if (charactersRead > 0 && newline) {
	int len;
	const char *s = Qor_GetStringFromObj(resultPtr.get(), &len);
	// One newline at most is removed, so data ending in two newlines keeps one. Testing the last
	// byte is enough, since in UTF-8 a newline byte cannot be part of a longer character.
	if (len > 0 && s[len - 1] == '\n') {
	    Qor_SetObjLength(resultPtr.get(), len - 1);
	}
    }
    Qor_SetObjResult(interp, resultPtr.get());
    return QOR_OK;
}

int
Qor_SeekObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const originOptions[] = {"start", "current", "end",
	    nullptr};
    // Entries run parallel to originOptions and are picked by the same index, so both arrays must
    // be changed together. Without an origin word the seek counts from the start.
    static const int modeArray[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (objc != 3 && objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId offset ?origin?");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    if (GetChannel(interp, objv[1], &chan, nullptr) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_WideInt offset;
    if (Qor_GetWideIntFromObj(interp, objv[2], &offset) != QOR_OK) {
	return QOR_ERROR;
    }
    int mode = SEEK_SET;
    if (objc == 4) {
	int optionIndex;
	if (Qor_GetIndexFromObj(interp, objv[3], originOptions, "origin", 0,
		&optionIndex) != QOR_OK) {
	    return QOR_ERROR;
	}
	mode = modeArray[optionIndex];
    }
    if (Qor_Seek(chan, offset, mode) == -1) {
	return IOError(interp, chan, "error during seek on \"%s\": %s");
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
Qor_TellObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    if (GetChannel(interp, objv[1], &chan, nullptr) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_WideInt newLoc = Qor_Tell(chan);
    // A position of -1 is not treated as a failure here; it is returned to the script as it
    // stands. What makes the command fail is a driver message, looked for on the channel first and
    // then on the interpreter.
    Qor_Obj *msg = nullptr;
    Qor_GetChannelError(chan, &msg);
    if (msg == nullptr) {
	Qor_GetChannelErrorInterp(interp, &msg);
    }
    if (msg != nullptr) {
	QorApplyChannelMessage(interp, msg);
	Qor_DecrRefCount(msg);
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, Qor_NewWideIntObj(newLoc));
    return QOR_OK;
}

int
Qor_EofObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    if (GetChannel(interp, objv[1], &chan, nullptr) != QOR_OK) {
	return QOR_ERROR;
    }
    // No direction test is made, so a channel open only for writing gets a boolean as well, not an
    // error.
    Qor_SetObjResult(interp, Qor_NewBooleanObj(Qor_Eof(chan)));
    return QOR_OK;
}

int
Qor_FblockedObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc != 2) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    int mode;
    if (GetChannel(interp, objv[1], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    // Being blocked is a condition of the input side, hence the refusal of a channel that is not
    // open for reading.
    if (!(mode & READABLE)) {
	return NotOpened(interp, objv[1], "reading");
    }
    Qor_SetObjResult(interp, Qor_NewBooleanObj(Qor_InputBlocked(chan)));
    return QOR_OK;
}

int
Qor_CloseObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId ?direction?");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    if (GetChannel(interp, objv[1], &chan, nullptr) != QOR_OK) {
	return QOR_ERROR;
    }
    if (objc == 3) {
	static const char *const dirOptions[] = {"read", "write", nullptr};
	static const int dirArray[] = {READABLE, WRITABLE};
	int index;
	if (Qor_GetIndexFromObj(interp, objv[2], dirOptions, "direction", 0,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	int dir = dirArray[index];
	int mode = Qor_GetChannelMode(chan);
	// The mode is asked for at this moment, so a side that is no longer open is refused here.
	if ((mode & dir) == 0) {
	    return QorErrorf(interp, nullptr, "Half-close of %s-side not "
		    "possible, side not opened or already closed",
		    dirOptions[index]);
	}
	// One side is closed alone only while both are open. If the requested side is the last one,
	// control drops to the full close below: after close f write, close f read removes f entirely.
	if ((mode & (READABLE | WRITABLE)) == (READABLE | WRITABLE)) {
	    return Qor_CloseEx(interp, Qor_GetTopChannel(chan), dir);
	}
    }
    if (Qor_UnregisterChannel(interp, chan) != QOR_OK) {
	// Pipelines report their children's standard error here.
	Qor_Obj *resultPtr = Qor_GetObjResult(interp);
	int len;
	const char *string = Qor_GetStringFromObj(resultPtr, &len);
	// string points into the current result object, so the shortened text is copied before it
	// replaces that result. Only one trailing newline is dropped.
	if (len > 0 && string[len - 1] == '\n') {
	    ObjRef copy(Qor_NewStringObj(string, len - 1));
	    Qor_SetObjResult(interp, copy.get());
	}
	return QOR_ERROR;
    }
    return QOR_OK;
}

int
Qor_FconfigureObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    // Two words list all options, three query one option, and 4, 6, 8 and so on set pairs. Five
    // words would leave the last option without a value.
    if (objc < 2 || (objc > 3 && objc % 2 == 1)) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId ?-option value ...?");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    if (GetChannel(interp, objv[1], &chan, nullptr) != QOR_OK) {
	return QOR_ERROR;
    }
    if (objc <= 3) {
	Qor_DString ds;
	Qor_DStringInit(&ds);
	if (Qor_GetChannelOption(interp, chan,
		objc == 3 ? Qor_GetString(objv[2]) : nullptr, &ds) != QOR_OK) {
	    Qor_DStringFree(&ds);
	    return QOR_ERROR;
	}
	Qor_DStringResult(interp, &ds);
	return QOR_OK;
    }
    // Pairs are applied from left to right and the first failure stops the loop. Pairs before it
    // stay in force; nothing is rolled back.
    for (int i = 2; i < objc; i += 2) {
	if (Qor_SetChannelOption(interp, chan, Qor_GetString(objv[i]),
		Qor_GetString(objv[i + 1])) != QOR_OK) {
	    return QOR_ERROR;
	}
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
Qor_FileeventObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const modeOptions[] = {"readable", "writable", nullptr};
    static const int maskArray[] = {READABLE, WRITABLE};
    if (objc != 3 && objc != 4) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId event ?script?");
	return QOR_ERROR;
    }
    int index;
    if (Qor_GetIndexFromObj(interp, objv[2], modeOptions, "event name", 0,
	    &index) != QOR_OK) {
	return QOR_ERROR;
    }
    int mask = maskArray[index];
    Qor_Channel chan;
    int mode;
    if (GetChannel(interp, objv[1], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    if ((mode & mask) == 0) {
	return QorErrorf(interp, nullptr, "channel is not %s",
		mask == READABLE ? "readable" : "writable");
    }
    Qor_ResetResult(interp);
    // A call without a script passes a null script and true. An empty script word is still passed
    // as an object, with false, so the two calls remain distinct.
    return QorChannelEventScript(interp, chan, mask,
	    objc == 4 ? objv[3] : nullptr, objc == 3);
}

int
Qor_FcopyObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const switches[] = {"-size", "-command", nullptr};
    // Each switch needs a value, so the legal counts are 3, 5 and 7.
    if (objc < 3 || objc > 7 || objc % 2 == 0) {
	Qor_WrongNumArgs(interp, 1, objv,
		"input output ?-size size? ?-command callback?");
	return QOR_ERROR;
    }
    Qor_Channel inChan, outChan;
    int mode;
    if (GetChannel(interp, objv[1], &inChan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    // mode is reused for the output channel, so the input's bits must be tested before the second
    // lookup overwrites them.
    if (!(mode & READABLE)) {
	return NotOpened(interp, objv[1], "reading");
    }
    if (GetChannel(interp, objv[2], &outChan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    if (!(mode & WRITABLE)) {
	return NotOpened(interp, objv[2], "writing");
    }
    Qor_WideInt toRead = -1;
    Qor_Obj *cmdPtr = nullptr;
    // A repeated switch is accepted and its last value wins. A negative size such as -5 is folded
    // to -1, which means copy until end of file.
    for (int i = 3; i < objc; i += 2) {
	int index;
	if (Qor_GetIndexFromObj(interp, objv[i], switches, "switch", 0,
		&index) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (index == 0) {
	    if (Qor_GetWideIntFromObj(interp, objv[i + 1], &toRead) != QOR_OK) {
		return QOR_ERROR;
	    }
	    if (toRead < 0) {
		toRead = -1;
	    }
	} else {
	    cmdPtr = objv[i + 1];
	}
    }
    Qor_ResetResult(interp);
    // cmdPtr is only borrowed here; QorCopyChannel takes its own reference. Without a callback the
    // copy has ended when this returns, and on success the result is the amount copied.
    return QorCopyChannel(interp, inChan, outChan, toRead, cmdPtr);
}

namespace {

int
ChanNamesObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc > 2) {
	Qor_WrongNumArgs(interp, 1, objv, "?pattern?");
	return QOR_ERROR;
    }
    // A null pattern asks for the names without a filter.
    return Qor_GetChannelNamesEx(interp,
	    objc == 2 ? Qor_GetString(objv[1]) : nullptr);
}

int
ChanPendingObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    static const char *const options[] = {"input", "output", nullptr};
    if (objc != 3) {
	Qor_WrongNumArgs(interp, 1, objv, "mode channelId");
	return QOR_ERROR;
    }
    int index;
    if (Qor_GetIndexFromObj(interp, objv[1], options, "mode", 0, &index)
	    != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_Channel chan;
    int mode;
    if (GetChannel(interp, objv[2], &chan, &mode) != QOR_OK) {
	return QOR_ERROR;
    }
    // -1 says the channel is not open in the asked direction, which keeps that case apart from 0,
    // an open side with nothing buffered.
    int n;
    if (index == 0) {
	n = (mode & READABLE) ? Qor_InputBuffered(chan) : -1;
    } else {
	n = (mode & WRITABLE) ? Qor_OutputBuffered(chan) : -1;
    }
    Qor_SetObjResult(interp, Qor_NewIntObj(n));
    return QOR_OK;
}

int
ChanTruncateObjCmd(ClientData, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    if (objc < 2 || objc > 3) {
	Qor_WrongNumArgs(interp, 1, objv, "channelId ?length?");
	return QOR_ERROR;
    }
    Qor_Channel chan;
    if (GetChannel(interp, objv[1], &chan, nullptr) != QOR_OK) {
	return QOR_ERROR;
    }
    Qor_WideInt length;
    if (objc == 3) {
	if (Qor_GetWideIntFromObj(interp, objv[2], &length) != QOR_OK) {
	    return QOR_ERROR;
	}
	if (length < 0) {
	    return QorErrorf(interp, nullptr,
		    "cannot truncate to negative length of file");
	}
    } else {
	// With no length given, the file is cut at the current position. That position must be known,
	// so here, unlike in tell, -1 is an error.
	length = Qor_Tell(chan);
	if (length == -1) {
	    const char *text = Qor_PosixError(interp);
	    Qor_SetObjResult(interp, Qor_ObjPrintf("could not determine current "
		    "location in \"%s\": %s", Qor_GetString(objv[1]), text));
	    return QOR_ERROR;
	}
    }
    if (Qor_TruncateChannel(chan, length) != QOR_OK) {
	const char *text = Qor_PosixError(interp);
	Qor_SetObjResult(interp, Qor_ObjPrintf("error during truncate on "
		"\"%s\": %s", Qor_GetString(objv[1]), text));
	return QOR_ERROR;
    }
    Qor_ResetResult(interp);
    return QOR_OK;
}

int
ChanPipeObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    if (objc != 1) {
	Qor_WrongNumArgs(interp, 1, objv, "");
	return QOR_ERROR;
    }
    Qor_Channel rchan, wchan;
    if (Qor_CreatePipe(interp, &rchan, &wchan, 0) != QOR_OK) {
	return QOR_ERROR;
    }
    // The order is part of the result: the reading end comes first, the writing end second.
    Qor_Obj *names[2] = {Qor_NewStringObj(Qor_GetChannelName(rchan), -1),
	    Qor_NewStringObj(Qor_GetChannelName(wchan), -1)};
    Qor_SetObjResult(interp, Qor_NewListObj(2, names));
    return QOR_OK;
}

/* Subcommands of the reflected-channel module, when it is linked. */
int
ReflectedDispatch(Qor_ObjCmdProc *proc, const char *what, ClientData cd,
	Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // A weak function that was not linked has a null address. Testing it at the call turns a jump
    // to address zero into an ordinary script error that names the subcommand.
    if (proc == nullptr) {
	return QorErrorf(interp, "QOR UNBUILT",
		"%s is not available in this build", what);
    }
    return proc(cd, interp, objc, objv);
}

int
ChanCreateCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // The table below needs a function that exists in every build, so it points at this wrapper
    // and not at the weak symbol. The three wrappers after it do the same.
    return ReflectedDispatch(QorChanCreateObjCmd, "chan create", cd, interp,
	    objc, objv);
}

int
ChanPostEventCmd(ClientData cd, Qor_Interp *interp, int objc,
	Qor_Obj *const objv[])
{
    return ReflectedDispatch(QorChanPostEventObjCmd, "chan postevent", cd,
	    interp, objc, objv);
}

int
ChanPushCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return ReflectedDispatch(QorChanPushObjCmd, "chan push", cd, interp,
	    objc, objv);
}

int
ChanPopCmd(ClientData cd, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    return ReflectedDispatch(QorChanPopObjCmd, "chan pop", cd, interp, objc,
	    objv);
}

// Most rows share their procedure with the stand-alone command, so a change to, say,
// Qor_GetsObjCmd shows in chan gets as well. The row with a null name ends the table and must stay
// last, as no count is passed along.
const EnsembleMapEntry chanImplMap[] = {
    {"blocked",	Qor_FblockedObjCmd,	nullptr, nullptr, nullptr, 0},
    {"close",	Qor_CloseObjCmd,	nullptr, nullptr, nullptr, 0},
    {"configure", Qor_FconfigureObjCmd,	nullptr, nullptr, nullptr, 0},
    {"copy",	Qor_FcopyObjCmd,	nullptr, nullptr, nullptr, 0},
    {"create",	ChanCreateCmd,		nullptr, nullptr, nullptr, 0},
    {"eof",	Qor_EofObjCmd,		nullptr, nullptr, nullptr, 0},
    {"event",	Qor_FileeventObjCmd,	nullptr, nullptr, nullptr, 0},
    {"flush",	Qor_FlushObjCmd,	nullptr, nullptr, nullptr, 0},
    {"gets",	Qor_GetsObjCmd,		nullptr, nullptr, nullptr, 0},
    {"names",	ChanNamesObjCmd,	nullptr, nullptr, nullptr, 0},
    {"pending",	ChanPendingObjCmd,	nullptr, nullptr, nullptr, 0},
    {"pipe",	ChanPipeObjCmd,		nullptr, nullptr, nullptr, 0},
    {"pop",	ChanPopCmd,		nullptr, nullptr, nullptr, 0},
    {"postevent", ChanPostEventCmd,	nullptr, nullptr, nullptr, 0},
    {"push",	ChanPushCmd,		nullptr, nullptr, nullptr, 0},
    {"puts",	Qor_PutsObjCmd,		nullptr, nullptr, nullptr, 0},
    {"read",	Qor_ReadObjCmd,		nullptr, nullptr, nullptr, 0},
    {"seek",	Qor_SeekObjCmd,		nullptr, nullptr, nullptr, 0},
    {"tell",	Qor_TellObjCmd,		nullptr, nullptr, nullptr, 0},
    {"truncate", ChanTruncateObjCmd,	nullptr, nullptr, nullptr, 0},
    {nullptr,	nullptr,		nullptr, nullptr, nullptr, 0},
};

}  // namespace

void
QorInitChanCmd(Qor_Interp *interp)
{
    (void) QorMakeEnsemble(interp, "chan", chanImplMap);
}
