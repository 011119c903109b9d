/*
 * qorEncoding.cc --
 *
 *	The encoding registry: reference-counted encodings by name, the
 *	built-in encodings, the system encoding chosen from the locale, the
 *	"encoding" value type and the encoding command. The conversions live
 *	in qorEncodingConvert.cc, the loading of *.enc files in
 *	qorEncodingFile.cc.
 */

#include "qorEncInt.h"
#include "qorStartup.h"
#include "qorEnc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <clocale>
#include <langinfo.h>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace qorenc;

namespace {

/*
 * ------------------------------------------------------------------------
 * Registry state. encodingMutex guards the table, every refCount and
 * systemEncoding; it is never held while a file loads or a free procedure
 * runs.
 * ------------------------------------------------------------------------
 */

std::mutex encodingMutex;
// Maps a name to its current Encoding record. An entry is not itself a counted reference: when a
// record's count reaches zero, Qor_FreeEncoding deletes the entry along with it.
Qor_HashTable encodingTable;
Encoding *systemEncoding = nullptr;
// An uncounted pointer to the built-in iso8859-1 record. The reference made at creation, which
// init hands to nobody, keeps the record alive until finalisation.
Encoding *defaultEncoding = nullptr;
// Set as the last step of initialisation and cleared early in finalisation. Readers that see true
// may use the table and both pointers above.
std::atomic<bool> encodingsInitialized{false};
// Serialises initialisation and finalisation. It is taken before encodingMutex; code holding
// encodingMutex must not call EnsureInitialized, since that would reverse the order.
std::mutex initMutex;

}  // namespace

// The acquire load pairs with the release store at the end of QorInitEncodingSubsystem, so a
// thread that sees true also sees the finished table without locking. Threads that race past the
// test are sorted out by the second check under initMutex.
void qorenc::EnsureInitialized() {
    if (!encodingsInitialized.load(std::memory_order_acquire)) {
	QorInitEncodingSubsystem();
    }
}

// False before initialisation and again from the start of finalisation. FreeEscapeData asks this
// to decide whether it should still release its sub-tables.
bool qorenc::SubsystemLive() {
    return encodingsInitialized.load();
}

// Recognises a record whose clientData is a TableEncodingData by its conversion procedure. ISO
// 8859-1 counts although its own loops ignore the table, because Latin1Data supplies one. A new
// procedure over such tables has to be added here.
bool qorenc::IsTableEncoding(const Encoding *e) {
    return e->toUtfProc == TableToUtfProc || e->toUtfProc == Iso88591ToUtfProc;
}

namespace {

/*
 * ------------------------------------------------------------------------
 * The "encoding" value type: caches one reference.
 * ------------------------------------------------------------------------
 */

void FreeEncodingIntRep(Qor_Obj *objPtr) {
    // Gives back the one reference that the value has held since Qor_GetEncodingFromObj or
    // DupEncodingIntRep stored it.
    Qor_FreeEncoding(static_cast<Qor_Encoding>(objPtr->internalRep.otherValuePtr));
    objPtr->typePtr = nullptr;
}

// Declared ahead because encodingType names this function and the function needs the address of
// encodingType.
void DupEncodingIntRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr);

// The address of this object is the type's identity: Qor_GetEncodingFromObj compares typePtr with
// it to see whether a reference is already cached.
const Qor_ObjType encodingType = {
    "encoding", FreeEncodingIntRep, DupEncodingIntRep, nullptr, nullptr
};

void DupEncodingIntRep(Qor_Obj *srcPtr, Qor_Obj *dupPtr) {
    Qor_Encoding e = static_cast<Qor_Encoding>(srcPtr->internalRep.otherValuePtr);
    // The copy needs a reference of its own, since each value frees its own. It is obtained by
    // name, so the copy gets whichever record bears that name now. If the lookup fails, the copy
    // is left without a type and is looked up again from its string when next used.
    dupPtr->internalRep.otherValuePtr = Qor_GetEncoding(nullptr, Qor_GetEncodingName(e));
    dupPtr->typePtr = dupPtr->internalRep.otherValuePtr ? &encodingType : nullptr;
}

/*
 * ------------------------------------------------------------------------
 * Locale table: code-set or locale name -> encoding, sorted for binary
 * search.
 * ------------------------------------------------------------------------
 */

struct LocaleEntry {
    // Must be written in lower case, because the names looked up have been through Lower first.
    std::string_view key;
    // The registry name, whose case matters: the key "macroman" leads to "macRoman".
    const char *encoding;
};

// Sorts at compile time, so the entries can stay grouped by encoding in the source and still serve
// a binary search.
constexpr auto MakeLocaleTable() {
    // The size must equal the number of entries. One too many fails to compile; one too few leaves
    // an element with an empty key, which collides with the "" entry below and trips the
    // static_assert.
    std::array<LocaleEntry, 174> t = {{
	{"ascii", "ascii"},
	{"big5", "big5"}, {"zh_tw.big5", "big5"},
	{"cp1250", "cp1250"}, {"ibm1250", "cp1250"},
	{"cp1251", "cp1251"}, {"ibm1251", "cp1251"}, {"ansi-1251", "cp1251"},
	{"cp1252", "cp1252"}, {"ibm1252", "cp1252"},
	{"cp1253", "cp1253"}, {"ibm1253", "cp1253"},
	{"cp1254", "cp1254"}, {"ibm1254", "cp1254"},
	{"cp1255", "cp1255"}, {"ibm1255", "cp1255"},
	{"cp1256", "cp1256"}, {"ibm1256", "cp1256"},
	{"cp1257", "cp1257"}, {"ibm1257", "cp1257"},
	{"cp1258", "cp1258"}, {"ibm1258", "cp1258"},
	{"cp437", "cp437"}, {"ibm437", "cp437"},
	{"cp737", "cp737"}, {"ibm737", "cp737"},
	{"cp775", "cp775"}, {"ibm775", "cp775"},
	{"cp850", "cp850"}, {"ibm850", "cp850"},
	{"cp852", "cp852"}, {"ibm852", "cp852"},
	{"cp855", "cp855"}, {"ibm855", "cp855"},
	{"cp857", "cp857"}, {"ibm857", "cp857"}, {"turkish8", "cp857"},
	{"cp860", "cp860"}, {"ibm860", "cp860"},
	{"cp861", "cp861"}, {"ibm861", "cp861"},
	{"cp862", "cp862"}, {"ibm862", "cp862"},
	{"cp863", "cp863"}, {"ibm863", "cp863"},
	{"cp864", "cp864"}, {"ibm864", "cp864"},
	{"cp865", "cp865"}, {"ibm865", "cp865"},
	{"cp866", "cp866"}, {"ibm866", "cp866"},
	{"cp869", "cp869"}, {"ibm869", "cp869"}, {"greek8", "cp869"},
	{"cp874", "cp874"}, {"ibm874", "cp874"},
	{"cp932", "cp932"}, {"ibm932", "cp932"},
	{"cp936", "cp936"}, {"ibm936", "cp936"}, {"zh", "cp936"},
	{"cp949", "cp949"}, {"ibm949", "cp949"},
	{"cp950", "cp950"}, {"ibm950", "cp950"},
	{"dingbats", "dingbats"},
	{"ebcdic", "ebcdic"},
	{"euc-cn", "euc-cn"}, {"euctw", "euc-cn"}, {"zh_cn.gb2312", "euc-cn"},
	{"zh_cn.gbk", "euc-cn"}, {"zh_cz.gb2312", "euc-cn"},
	{"euc-jp", "euc-jp"}, {"eucjp", "euc-jp"}, {"ja", "euc-jp"},
	{"ja_jp", "euc-jp"}, {"ja_jp.euc", "euc-jp"}, {"ja_jp.eucjp", "euc-jp"},
	{"ja_jp.ujis", "euc-jp"}, {"japan", "euc-jp"}, {"japanese", "euc-jp"},
	{"japanese-ujis", "euc-jp"}, {"japanese.euc", "euc-jp"},
	{"euc-kr", "euc-kr"}, {"euckr", "euc-kr"}, {"ko", "euc-kr"},
	{"ko_kr", "euc-kr"}, {"ko_kr.euc", "euc-kr"}, {"ko_kw.euckw", "euc-kr"},
	{"korean", "euc-kr"},
	{"zh_tw", "euc-tw"},
	{"gb12345", "gb12345"},
	{"gb1988", "gb1988"},
	{"gb2312", "gb2312"}, {"gb2312-1980", "gb2312"},
	{"gb2312-raw", "gb2312-raw"},
	{"iso-2022", "iso2022"}, {"iso2022", "iso2022"},
	{"iso-2022-jp", "iso2022-jp"}, {"iso2022-jp", "iso2022-jp"},
	{"ja_jp.jis", "iso2022-jp"},
	{"iso-2022-kr", "iso2022-kr"}, {"iso2022-kr", "iso2022-kr"},
	{"", "iso8859-1"}, {"ansi_x3.4-1968", "iso8859-1"},
	{"iso-8859-1", "iso8859-1"}, {"iso8859-1", "iso8859-1"},
	{"iso88591", "iso8859-1"}, {"roman8", "iso8859-1"},
	{"iso-8859-2", "iso8859-2"}, {"iso8859-2", "iso8859-2"}, {"iso88592", "iso8859-2"},
	{"iso-8859-3", "iso8859-3"}, {"iso8859-3", "iso8859-3"},
	{"iso-8859-4", "iso8859-4"}, {"iso8859-4", "iso8859-4"},
	{"iso-8859-5", "iso8859-5"}, {"iso8859-5", "iso8859-5"}, {"iso88595", "iso8859-5"},
	{"ru", "iso8859-5"}, {"ru_ru", "iso8859-5"}, {"ru_su", "iso8859-5"},
	{"iso-8859-6", "iso8859-6"}, {"iso8859-6", "iso8859-6"}, {"iso88596", "iso8859-6"},
	{"iso-8859-7", "iso8859-7"}, {"iso8859-7", "iso8859-7"}, {"iso88597", "iso8859-7"},
	{"iso-8859-8", "iso8859-8"}, {"iso8859-8", "iso8859-8"}, {"iso88598", "iso8859-8"},
	{"iso-8859-9", "iso8859-9"}, {"iso8859-9", "iso8859-9"}, {"iso88599", "iso8859-9"},
	{"iso8859-10", "iso8859-10"}, {"iso-8859-10", "iso8859-10"},
	{"iso8859-13", "iso8859-13"}, {"iso-8859-13", "iso8859-13"},
	{"iso8859-14", "iso8859-14"}, {"iso-8859-14", "iso8859-14"},
	{"iso8859-16", "iso8859-16"}, {"iso-8859-16", "iso8859-16"},
	{"iso-8859-15", "iso8859-15"}, {"iso8859-15", "iso8859-15"},
	{"iso885915", "iso8859-15"},
	{"jis0201", "jis0201"},
	{"jis0208", "jis0208"},
	{"jis0212", "jis0212"},
	{"koi8-r", "koi8-r"},
	{"koi8-u", "koi8-u"},
	{"ksc5601", "ksc5601"},
	{"maccenteuro", "macCentEuro"},
	{"maccroatian", "macCroatian"},
	{"maccyrillic", "macCyrillic"},
	{"macdingbats", "macDingbats"},
	{"macgreek", "macGreek"},
	{"maciceland", "macIceland"},
	{"macjapan", "macJapan"},
	{"macroman", "macRoman"},
	{"macromania", "macRomania"},
	{"macthai", "macThai"},
	{"macturkish", "macTurkish"},
	{"macukraine", "macUkraine"},
	{"ja_jp.mscode", "shiftjis"}, {"ja_jp.sjis", "shiftjis"},
	{"japanese-sjis", "shiftjis"}, {"japanese.sjis", "shiftjis"},
	{"jp_jp", "shiftjis"}, {"shiftjis", "shiftjis"}, {"sjis", "shiftjis"},
	{"symbol", "symbol"},
	{"tis-620", "tis-620"}, {"tis620", "tis-620"},
	{"utf8", "utf-8"},
    }};
    // The same byte-wise order that ResolveLocaleName's lower_bound relies on; changing one means
    // changing the other.
    std::sort(t.begin(), t.end(),
	    [](const LocaleEntry &a, const LocaleEntry &b) { return a.key < b.key; });
    return t;
}

constexpr auto localeTable = MakeLocaleTable();

// In a sorted table equal keys are neighbours, so comparing each entry with the one before it
// finds every duplicate. With a duplicate, which encoding the search returned would depend on how
// the sort placed the two.
constexpr bool LocaleKeysUnique() {
    for (size_t i = 1; i < localeTable.size(); i++) {
	if (!(localeTable[i - 1].key < localeTable[i].key)) {
	    return false;
	}
    }
    return true;
}
static_assert(LocaleKeysUnique(), "locale table keys must be distinct");

/* The encoding for a lower-cased locale or code-set name, or empty. */
std::string ResolveLocaleName(const std::string &name) {
    // Finds the first key not less than the name, which need not be equal to it: "latin1" lands on
    // "maccenteuro". Hence the equality test that follows.
    auto it = std::lower_bound(localeTable.begin(), localeTable.end(), name,
	    [](const LocaleEntry &e, const std::string &k) { return e.key < k; });
    if (it != localeTable.end() && it->key == name) {
	return it->encoding;
    }
    // A name without an entry may still be an encoding's own name. The code set "UTF-8" arrives as
    // "utf-8", which is no key (only "utf8" is), and is accepted here through the built-in
    // encoding. The reference only proves that the encoding exists, so it is dropped at once and
    // the name returned.
    if (Qor_Encoding e = Qor_GetEncoding(nullptr, name.c_str())) {
	Qor_FreeEncoding(e);
	return name;
    }
    return std::string();
}

std::string Lower(const char *s) {
    std::string out(s);
    for (char &c : out) {
	// Only ASCII letters change, whatever the current locale. That matters because the caller runs
	// this while it has LC_CTYPE switched; bytes from 80 up pass through.
	if (c >= 'A' && c <= 'Z') {
	    c = (char) (c - 'A' + 'a');
	}
    }
    return out;
}

/*
 * ------------------------------------------------------------------------
 * Command helpers.
 * ------------------------------------------------------------------------
 */

int WrongArgs(Qor_Interp *interp, const char *words, const char *message) {
    // The separating space appears only when there is a message. The words "encoding names" with a
    // null message give: should be "encoding names".
    Qor_Obj *msg = Qor_ObjPrintf("wrong # args: should be \"%s%s%s\"", words,
	    (message && *message) ? " " : "", message ? message : "");
    Qor_SetObjResult(interp, msg);
    Qor_SetErrorCode(interp, "QOR", "WRONGARGS", (char *) nullptr);
    return QOR_ERROR;
}

/* The value's bytes (its byte-array view). */
std::string ByteView(Qor_Obj *objPtr) {
    int len;
    const unsigned char *bytes = Qor_GetByteArrayFromObj(objPtr, &len);
    // Built with an explicit length, so zero bytes inside the data are kept; 16-bit text is full
    // of them.
    return std::string(reinterpret_cast<const char *>(bytes), (size_t) len);
}

/* A byte-array value holding the given bytes. */
Qor_Obj *BytesToObj(const char *bytes, int len) {
    return Qor_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes),
	    len);
}

// Registers a built-in encoding. The single reference from CreateRecord is not handed out but left
// standing, so callers who get and free a built-in do not bring its count to zero.
Encoding *NewBuiltin(const char *name, Qor_EncodingConvertProc *toUtf,
	Qor_EncodingConvertProc *fromUtf, ClientData clientData, int nullSize)
{
    Qor_EncodingType type;
    type.encodingName = name;
    type.toUtfProc = toUtf;
    type.fromUtfProc = fromUtf;
    // Nothing to free: the client data of the built-ins is either null or the static table from
    // Latin1Data.
    type.freeProc = nullptr;
    type.clientData = clientData;
    type.nullSize = nullSize;
    return CreateRecord(&type);
}

}  // namespace

// Builds a record with one reference, which belongs to the caller, and enters it under its name,
// taking the place of a record already there. The name is copied, so typePtr need only last for
// the call.
Encoding *qorenc::CreateRecord(const Qor_EncodingType *typePtr) {
    Encoding *e = static_cast<Encoding *>(Qor_Alloc(sizeof(Encoding)));
    size_t nameLen = std::strlen(typePtr->encodingName);
    e->name = static_cast<char *>(Qor_Alloc((unsigned) nameLen + 1));
    std::memcpy(e->name, typePtr->encodingName, nameLen + 1);
    e->toUtfProc = typePtr->toUtfProc;
    e->fromUtfProc = typePtr->fromUtfProc;
    e->freeProc = typePtr->freeProc;
    // Any value but 2 is taken as 1. The size decides how many zero bytes end a converted text and
    // which length procedure measures a source given with a negative length.
    e->nullSize = (typePtr->nullSize == 2) ? 2 : 1;
    e->clientData = typePtr->clientData;
    e->lengthProc = (e->nullSize == 2) ? LengthTwoByte : LengthOneByte;
    e->refCount = 1;
    // Locked only now: until it is in the table, no other thread can reach the record.
    std::lock_guard<std::mutex> lock(encodingMutex);
    int isNew;
    Qor_HashEntry *h = Qor_CreateHashEntry(&encodingTable, e->name, &isNew);
    if (!isNew) {
	// The old one stays valid for its holders but can no longer be found.
	static_cast<Encoding *>(Qor_GetHashValue(h))->tableEntry = nullptr;
    }
    // The existing entry is reused for the new record. Clearing the old record's tableEntry above
    // matters for this: otherwise the last release of the old record would delete the entry that
    // now belongs to the new one.
    Qor_SetHashValue(h, e);
    e->tableEntry = h;
    return e;
}

// Reads and counts under one lock, so that a concurrent Qor_SetSystemEncoding cannot free the
// record in between. The caller must release it with Qor_FreeEncoding.
Encoding *qorenc::SystemEncodingRef() {
    EnsureInitialized();
    std::lock_guard<std::mutex> lock(encodingMutex);
    systemEncoding->refCount++;
    return systemEncoding;
}

/*
 * ------------------------------------------------------------------------
 * Subsystem.
 * ------------------------------------------------------------------------
 */

void
QorInitEncodingSubsystem(void)
{
    std::lock_guard<std::mutex> initLock(initMutex);
    // Another thread may have finished the work while this one waited for initMutex.
    if (encodingsInitialized.load()) {
	return;
    }
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	Qor_InitHashTable(&encodingTable, QOR_STRING_KEYS);
    }
    // Built-ins go through CreateRecord and not Qor_CreateEncoding: the latter calls
    // EnsureInitialized, which would find the flag still false and try to lock initMutex a second
    // time in the same thread.
    NewBuiltin("identity", BinaryProc, BinaryProc, nullptr, 1);
    NewBuiltin("utf-8", UtfExtToIntProc, UtfIntToExtProc, nullptr, 1);
    NewBuiltin("unicode", UnicodeToUtfProc, UtfToUnicodeProc, nullptr, 2);
    defaultEncoding = NewBuiltin("iso8859-1", Iso88591ToUtfProc,
	    Iso88591FromUtfProc, Latin1Data(), 1);
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	systemEncoding = defaultEncoding;
	// systemEncoding holds a reference of its own, so iso8859-1 starts with a count of 2: one from
	// its creation and one from here.
	systemEncoding->refCount++;
    }
    // Must stay last, since it publishes everything above to threads that test the flag without a
    // lock.
    encodingsInitialized.store(true, std::memory_order_release);
}

void
QorFinalizeEncodingSubsystem(void)
{
    std::lock_guard<std::mutex> initLock(initMutex);
    if (!encodingsInitialized.load()) {
	return;
    }
    // Escape encodings stop releasing their sub-tables from here on.
    encodingsInitialized.store(false);
    // Records are gathered under the lock and released after it, because Qor_FreeEncoding locks
    // encodingMutex itself and the mutex is not recursive.
    std::vector<Encoding *> all;
    Encoding *sys;
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	sys = systemEncoding;
	systemEncoding = nullptr;
	defaultEncoding = nullptr;
	Qor_HashSearch search;
	for (Qor_HashEntry *h = Qor_FirstHashEntry(&encodingTable, &search); h;
		h = Qor_NextHashEntry(&search)) {
	    Encoding *e = static_cast<Encoding *>(Qor_GetHashValue(h));
	    // The table is about to be deleted as a whole. Without this, the release of a record would
	    // try to delete an entry that no longer exists.
	    e->tableEntry = nullptr;
	    all.push_back(e);
	}
	Qor_DeleteHashTable(&encodingTable);
    }
    if (sys) {
	Qor_FreeEncoding(AsHandle(sys));
    }
    for (Encoding *e : all) {
	Qor_FreeEncoding(AsHandle(e));
    }
    ResetEncodingFiles();
}

int
Qor_EncodingObjCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    static const char *const options[] = {
	"convertfrom", "convertto", "dirs", "names", "system", nullptr
    };
    // The order must match options, because the index found there is used directly in the switch.
    enum { ENC_CONVERTFROM, ENC_CONVERTTO, ENC_DIRS, ENC_NAMES, ENC_SYSTEM };
    if (objc < 2) {
	return WrongArgs(interp, Qor_GetString(objv[0]), "option ?arg ...?");
    }
    // Unique prefixes select a subcommand.
    int len;
    const char *word = Qor_GetStringFromObj(objv[1], &len);
    int index = -1, matches = 0;
    for (int i = 0; options[i]; i++) {
	// An exact match wins at once and discards any prefix matches counted before it.
	if (std::strcmp(options[i], word) == 0) {
	    index = i;
	    matches = 1;
	    break;
	}
	// "n" selects names, while "convert" fits both convertfrom and convertto, counts 2 and is
	// reported as ambiguous. An empty word matches nothing and is reported as bad.
	if (len > 0 && std::strncmp(options[i], word, (size_t) len) == 0) {
	    index = i;
	    matches++;
	}
    }
    if (matches != 1) {
	Qor_SetObjResult(interp, Qor_ObjPrintf("%s option \"%s\": must be "
		"convertfrom, convertto, dirs, names, or system",
		matches > 1 ? "ambiguous" : "bad", word));
	Qor_SetErrorCode(interp, "QOR", "LOOKUP", "INDEX", "option", word,
		(char *) nullptr);
	return QOR_ERROR;
    }
    // Usage messages show the full subcommand name even when the caller abbreviated it.
    std::string words = std::string(Qor_GetString(objv[0])) + " " + options[index];
    switch (index) {
    case ENC_CONVERTFROM:
    case ENC_CONVERTTO: {
	if (objc < 3 || objc > 4) {
	    return WrongArgs(interp, words.c_str(), "?encoding? data");
	}
	// Stays null when no encoding is given, which the conversion calls take as the system encoding
	// and Qor_FreeEncoding ignores.
	Qor_Encoding encoding = nullptr;
	// The reference obtained here is separate from the one cached in the value, so it remains
	// valid even if the same value is also the data and loses its cached form when its bytes are
	// read.
	if (objc == 4 && Qor_GetEncodingFromObj(interp, objv[2], &encoding) != QOR_OK) {
	    return QOR_ERROR;
	}
	// The data is the last argument in both forms, with or without an encoding.
	Qor_Obj *data = objv[objc - 1];
	Qor_DString ds;
	Qor_Obj *result;
	if (index == ENC_CONVERTFROM) {
	    std::string bytes = ByteView(data);
	    Qor_ExternalToUtfDString(encoding, bytes.data(), (int) bytes.size(), &ds);
	    result = Qor_NewStringObj(Qor_DStringValue(&ds), Qor_DStringLength(&ds));
	} else {
	    int n;
	    const char *s = Qor_GetStringFromObj(data, &n);
	    Qor_UtfToExternalDString(encoding, s, n, &ds);
	    // The result is a byte array with an explicit length, since the external form may contain
	    // zero bytes.
	    result = BytesToObj(Qor_DStringValue(&ds), Qor_DStringLength(&ds));
	}
	Qor_DStringFree(&ds);
	Qor_FreeEncoding(encoding);
	Qor_SetObjResult(interp, result);
	return QOR_OK;
    }
    case ENC_DIRS:
	if (objc > 3) {
	    return WrongArgs(interp, words.c_str(), "?dirList?");
	}
	if (objc == 2) {
	    Qor_SetObjResult(interp, Qor_GetEncodingSearchPath());
	    return QOR_OK;
	}
	if (Qor_SetEncodingSearchPath(objv[2]) != QOR_OK) {
	    Qor_SetObjResult(interp, Qor_ObjPrintf(
		    "expected directory list but got \"%s\"", Qor_GetString(objv[2])));
	    Qor_SetErrorCode(interp, "QOR", "OPERATION", "ENCODING", "BADPATH",
		    (char *) nullptr);
	    return QOR_ERROR;
	}
	Qor_SetObjResult(interp, objv[2]);
	return QOR_OK;
    case ENC_NAMES:
	if (objc > 2) {
	    return WrongArgs(interp, words.c_str(), nullptr);
	}
	Qor_GetEncodingNames(interp);
	return QOR_OK;
    case ENC_SYSTEM:
	if (objc > 3) {
	    return WrongArgs(interp, words.c_str(), "?encoding?");
	}
	if (objc == 2) {
	    // A null encoding asks for the name of the system encoding.
	    Qor_SetObjResult(interp, Qor_NewStringObj(Qor_GetEncodingName(nullptr), -1));
	    return QOR_OK;
	}
	// An empty name is accepted and goes back to the built-in iso8859-1.
	if (Qor_SetSystemEncoding(interp, Qor_GetString(objv[2])) != QOR_OK) {
	    return QOR_ERROR;
	}
	Qor_ResetResult(interp);
	return QOR_OK;
    }
    return QOR_ERROR;
}

extern "C" {

QOR_API Qor_Encoding
Qor_CreateEncoding(const Qor_EncodingType *typePtr)
{
    EnsureInitialized();
    return AsHandle(CreateRecord(typePtr));
}

// A null name means the system encoding. A registered name only gains a reference; any other name
// is tried as an encoding file. A non-null result must be released with Qor_FreeEncoding.
QOR_API Qor_Encoding
Qor_GetEncoding(Qor_Interp *interp, const char *name)
{
    EnsureInitialized();
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	if (name == nullptr) {
	    systemEncoding->refCount++;
	    return AsHandle(systemEncoding);
	}
	if (Qor_HashEntry *h = Qor_FindHashEntry(&encodingTable, name)) {
	    Encoding *e = static_cast<Encoding *>(Qor_GetHashValue(h));
	    e->refCount++;
	    return AsHandle(e);
	}
    }
    // Reached with encodingMutex released, as loading needs it: CreateRecord locks it to register
    // a record. Two threads that miss the same name can therefore both arrive here.
    return AsHandle(LoadEncodingFile(interp, name));
}

// Drops one reference and destroys the record with the last one. The count reaches zero and the
// name leaves the table under the same lock, so no lookup can pick up a record that is about to be
// freed.
QOR_API void
Qor_FreeEncoding(Qor_Encoding encoding)
{
    if (encoding == nullptr) {
	return;
    }
    Encoding *e = AsEnc(encoding);
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	if (e->refCount <= 0) {
	    Qor_Panic("FreeEncoding: refcount problem !!!");
	}
	if (--e->refCount > 0) {
	    return;
	}
	// Null when a newer record has taken over the name or finalisation has detached the record;
	// then there is no entry to remove.
	if (e->tableEntry) {
	    Qor_DeleteHashEntry(e->tableEntry);
	    e->tableEntry = nullptr;
	}
    }
    // Free procedures may release other encodings: run them unlocked.
    if (e->freeProc) {
	e->freeProc(e->clientData);
    }
    Qor_Free(e->name);
    Qor_Free(e);
}

// The string belongs to the record, not to the caller. It lasts as long as the reference behind
// it; for a null argument that is the one held by systemEncoding, so copy the name before changing
// the system encoding.
QOR_API const char *
Qor_GetEncodingName(Qor_Encoding encoding)
{
    if (encoding == nullptr) {
	EnsureInitialized();
	std::lock_guard<std::mutex> lock(encodingMutex);
	return systemEncoding->name;
    }
    return AsEnc(encoding)->name;
}

QOR_API void
Qor_GetEncodingNames(Qor_Interp *interp)
{
    EnsureInitialized();
    // The set both sorts the names and merges an encoding that is registered and also found as a
    // file into one entry.
    std::set<std::string> names;
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	Qor_HashSearch search;
	for (Qor_HashEntry *h = Qor_FirstHashEntry(&encodingTable, &search); h;
		h = Qor_NextHashEntry(&search)) {
	    names.insert(static_cast<Encoding *>(Qor_GetHashValue(h))->name);
	}
    }
    AddFileEncodingNames(names);
    if (interp == nullptr) {
	return;
    }
    Qor_Obj *list = Qor_NewObj();
    for (const std::string &n : names) {
	Qor_ListObjAppendElement(nullptr, list, Qor_NewStringObj(n.data(), (int) n.size()));
    }
    Qor_SetObjResult(interp, list);
}

// The new encoding is obtained before anything changes, so a failed lookup leaves the system
// encoding as it was. The reference obtained passes to systemEncoding.
QOR_API int
Qor_SetSystemEncoding(Qor_Interp *interp, const char *name)
{
    EnsureInitialized();
    Encoding *e;
    if (name == nullptr || *name == '\0') {
	std::lock_guard<std::mutex> lock(encodingMutex);
	e = defaultEncoding;
	e->refCount++;
    } else {
	e = AsEnc(Qor_GetEncoding(interp, name));
	if (e == nullptr) {
	    return QOR_ERROR;
	}
    }
    Encoding *old;
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	old = systemEncoding;
	systemEncoding = e;
    }
    // The reference that systemEncoding held on the old record is released after the swap and
    // outside the lock, which Qor_FreeEncoding takes itself.
    Qor_FreeEncoding(AsHandle(old));
    return QOR_OK;
}

QOR_API int
Qor_GetEncodingFromObj(Qor_Interp *interp, Qor_Obj *objPtr, Qor_Encoding *encodingPtr)
{
    // A value that already caches a reference skips the lookup, and so keeps its record even if
    // the name has since been registered again.
    if (objPtr->typePtr != &encodingType) {
	Qor_Encoding e = Qor_GetEncoding(interp, Qor_GetString(objPtr));
	if (e == nullptr) {
	    return QOR_ERROR;
	}
	// Dropped only after the lookup: an unknown name then leaves the value untouched, and
	// Qor_GetString has already read the string while the old internal form was there.
	QorFreeIntRep(objPtr);
	objPtr->internalRep.otherValuePtr = e;
	objPtr->typePtr = &encodingType;
    }
    Encoding *e = static_cast<Encoding *>(objPtr->internalRep.otherValuePtr);
    {
	std::lock_guard<std::mutex> lock(encodingMutex);
	// The caller's reference comes on top of the cached one. A record created with one reference
	// by this lookup thus stands at 2: one for the value and one for the caller to release.
	e->refCount++;
    }
    *encodingPtr = AsHandle(e);
    return QOR_OK;
}


// Tries the code set of the environment's locale first, then the locale variables themselves, and
// falls back to iso8859-1, so the answer is not empty. The caller must free bufPtr.
QOR_API const char *
Qor_GetEncodingNameFromEnvironment(Qor_DString *bufPtr)
{
    Qor_DStringInit(bufPtr);
    std::string answer;
    // The locale's code set, when the environment names a usable locale.
    const char *previous = std::setlocale(LC_CTYPE, nullptr);
    // Copied, because the next setlocale call may overwrite the string that the query returned.
    std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
	const char *codeset = nl_langinfo(CODESET);
	if (codeset) {
	    // Resolved before the old locale is restored, since a later setlocale may invalidate the
	    // string from nl_langinfo.
	    answer = ResolveLocaleName(Lower(codeset));
	}
	std::setlocale(LC_CTYPE, saved.c_str());
    }
    if (answer.empty()) {
	const char *env = nullptr;
	// The order of precedence POSIX gives these variables; one that is set but empty counts as
	// unset.
	for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
	    const char *v = std::getenv(var);
	    if (v && *v) {
		env = v;
		break;
	    }
	}
	if (env == nullptr) {
	    answer = "iso8859-1";
	} else {
	    std::string name = Lower(env);
	    // The whole name goes first, as the table has keys such as "ja_jp.sjis". If it is unknown,
	    // the part after the dot is tried: "de_DE.KOI8-R" becomes "de_de.koi8-r", which is no key,
	    // and then "koi8-r", which is.
	    answer = ResolveLocaleName(name);
	    size_t dot = name.find('.');
	    // The length test skips a name that ends in its dot, which would leave an empty string,
	    // and the empty key stands for iso8859-1.
	    if (answer.empty() && dot != std::string::npos && dot + 1 < name.size()) {
		answer = ResolveLocaleName(name.substr(dot + 1));
	    }
	    if (answer.empty()) {
		answer = "iso8859-1";
	    }
	}
    }
    Qor_DStringAppend(bufPtr, answer.data(), (int) answer.size());
    return Qor_DStringValue(bufPtr);
}

QOR_API void
Qor_FindExecutable(const char *argv0)
{
    QorInitEncodingSubsystem();
    Qor_DString ds;
    // The result is not checked. ResolveLocaleName returns a table hit without trying to load it,
    // so the encoding may turn out to be unavailable here; the system encoding then stays as it
    // was.
    Qor_SetSystemEncoding(nullptr, Qor_GetEncodingNameFromEnvironment(&ds));
    Qor_DStringFree(&ds);
    QorpFindExecutable(argv0);
}

}  // extern "C"
