// Value records: creation, copying, freeing, the type registry, number and
// boolean forms with their messages, the command-name cache, continuation
// lines and the representation text.
#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

// Exercises the value records of an interpreter library from outside, by reading record fields
// directly as well as through calls. A test builds a value with Text or a creator, holds it in an
// ObjRef, runs a conversion and then compares return code, interpreter result, type pointer and
// string form, often over a table of rows. The Values fixture gives each test a new interpreter,
// and CmdNames extends it with command helpers. The type registry, the double precision and the
// chain counters live outside the interpreter, so tests that change them have to allow for what
// ran before. Misuse runs in death tests without the fixture, and the C function declared here
// reports its own checks through its return value.
extern "C" int QorCTestBasicValues(void);

using namespace std::string_literals;

namespace {


// Used to make failure messages readable. A value without an internal form has a null typePtr, so
// that case needs a name of its own before the type's name can be read.
const char *TypeName(Qor_Obj *objPtr)
{
    return objPtr->typePtr ? objPtr->typePtr->name : "pure string";
}

// Passes the length explicitly rather than -1, so NUL bytes inside the text reach the value. The
// raw pointer goes back to the caller, who must put it in an ObjRef or take and drop a reference,
// otherwise the value stays allocated.
Qor_Obj *Text(const std::string &s)
{
    return Qor_NewStringObj(s.data(), (int) s.size());
}

// Table rows must use this very pointer for the overflow message, not an equal literal:
// IntegersFromText compares addresses to decide which error code to expect.
const char *kOverflowMsg = "integer value too large to represent";
// The error code is a list of three elements; the braces keep the message, which has spaces,
// together as the third.
const char *kOverflowCode = "ARITH IOVERFLOW {integer value too large to represent}";

// Common ground for most tests here. googletest builds a new fixture object per test, so results
// and error codes cannot leak from one test to the next.
class Values : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override {
	Qor_DeleteInterp(interp);
	// The precision is set without naming an interpreter, so deleting the interpreter is not
	// relied on to restore it. Resetting here also covers a test that returns early from a failed
	// ASSERT.
	QorSetPrecision(0);
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    // Reads the interpreter's field directly. A null field, meaning no code was recorded, comes
    // back as empty text so that callers can compare strings without a null check.
    std::string ErrorCode() {
	Qor_Obj *codePtr = AsInterp(interp)->errorCode;
	return codePtr ? Str(codePtr) : "";
    }
    Qor_Interp *interp = nullptr;
};

/* ------------------------------------------------------------------------
 * Creation, copying and string access.
 */

TEST_F(Values, NewAndDuplicateShareTheEmptyString)
{
    Qor_Obj *objPtr = Qor_NewObj();
    EXPECT_EQ(objPtr->refCount, 0);
    // Compares addresses, not contents: an empty value points at one shared string and owns no
    // buffer, which is why the duplicate below must show the same address.
    EXPECT_EQ(objPtr->bytes, qorEmptyStringRep);
    EXPECT_EQ(objPtr->length, 0);
    EXPECT_EQ(objPtr->typePtr, nullptr);
    Qor_Obj *dupPtr = Qor_DuplicateObj(objPtr);
    EXPECT_EQ(dupPtr->refCount, 0);
    EXPECT_EQ(dupPtr->bytes, qorEmptyStringRep);
    EXPECT_EQ(dupPtr->typePtr, nullptr);
    /* Fresh values are freed by a take-and-drop. */
    Qor_IncrRefCount(objPtr);
    Qor_DecrRefCount(objPtr);
    Qor_IncrRefCount(dupPtr);
    Qor_DecrRefCount(dupPtr);
}

TEST_F(Values, DuplicateCopiesStringAndInternalForm)
{
    ObjRef text(Text("hello"));
    ObjRef textDup(Qor_DuplicateObj(text.get()));
    // Each copy needs its own buffer. With a shared one, freeing either value would leave the
    // other pointing at released memory.
    EXPECT_NE(textDup->bytes, text->bytes);
    EXPECT_EQ(Str(textDup.get()), "hello");

    /* No string form: the copy has none either, only the integer. */
    ObjRef num(Qor_NewIntObj(-17));
    ObjRef numDup(Qor_DuplicateObj(num.get()));
    EXPECT_EQ(numDup->bytes, nullptr);
    EXPECT_EQ(numDup->typePtr, &qorIntType);
    EXPECT_EQ(numDup->internalRep.longValue, -17);
    EXPECT_EQ(Str(numDup.get()), "-17");

    /* A big integer is deep-copied through its dup procedure. */
    ObjRef big(Text("123456789012345678901234567890"));
    // Asking for a big integer gives the text value its bignum form as a side effect, which is
    // what the duplication below needs. The caller receives its own copy of the digits and has to
    // clear it; the value keeps its digits.
    mp_int tmp;
    ASSERT_EQ(Qor_GetBignumFromObj(interp, big.get(), &tmp), QOR_OK);
    mp_clear(&tmp);
    ObjRef bigDup(Qor_DuplicateObj(big.get()));
    EXPECT_EQ(bigDup->typePtr, &qorBignumType);
    // Different digit arrays show a deep copy. Were the pointer merely copied, both values would
    // release the same array.
    EXPECT_NE(bigDup->internalRep.twoPtrValue.firstPtr, big->internalRep.twoPtrValue.firstPtr);
    // Without its string the copy has to print from its own digits, so the comparison below tests
    // the copied number and not the copied text.
    Qor_InvalidateStringRep(bigDup.get());
    EXPECT_EQ(Str(bigDup.get()), "123456789012345678901234567890");
}

TEST_F(Values, SetDuplicateReplacesTarget)
{
    ObjRef target(Text("old text"));
    ObjRef src(Qor_NewWideIntObj(5000000000LL));
    // The target loses its old text as well as gaining the new form: if \"old text\" survived, the
    // string check below would return it instead of 5000000000.
    QorSetDuplicateObj(target.get(), src.get());
    EXPECT_EQ(target->typePtr, &qorWideIntType);
    EXPECT_EQ(target->internalRep.wideValue, 5000000000LL);
    EXPECT_EQ(Str(target.get()), "5000000000");
    /* A value duplicated onto itself stays intact. */
    QorSetDuplicateObj(target.get(), target.get());
    EXPECT_EQ(Str(target.get()), "5000000000");
}

TEST_F(Values, InvalidateKeepsTheSharedEmptyString)
{
    Qor_Obj *objPtr = Qor_NewIntObj(3);
    Qor_IncrRefCount(objPtr);
    Qor_InvalidateStringRep(objPtr);
    EXPECT_EQ(objPtr->bytes, nullptr);
    EXPECT_EQ(Str(objPtr), "3");
    // The second call drops a string that was generated by Str, while the first one found none to
    // drop. Both must end with a null pointer.
    Qor_InvalidateStringRep(objPtr);
    EXPECT_EQ(objPtr->bytes, nullptr);
    Qor_DecrRefCount(objPtr);

    /* Invalidating or freeing the empty string never releases it. */
    Qor_Obj *emptyPtr = Qor_NewObj();
    Qor_IncrRefCount(emptyPtr);
    // Sets an integer form by hand on a value whose string is still the shared empty one, so that
    // invalidation has a type to rebuild from but a string it must not release.
    emptyPtr->typePtr = &qorIntType;
    emptyPtr->internalRep.longValue = 0;
    Qor_InvalidateStringRep(emptyPtr);
    Qor_DecrRefCount(emptyPtr);
    EXPECT_EQ(qorEmptyString, '\0');
}

TEST_F(Values, ReferenceCountFunctionsMatchInlineForms)
{
    // Parentheses around a name stop a function-like macro from expanding, so those calls reach
    // the real functions. The count goes 0, 1 (not shared), 2 through the Db form (shared), back
    // to 1, and the last drop frees the value.
    Qor_Obj *objPtr = Qor_NewObj();
    (Qor_IncrRefCount)(objPtr);
    EXPECT_FALSE((Qor_IsShared)(objPtr));
    Qor_DbIncrRefCount(objPtr, __FILE__, __LINE__);
    EXPECT_TRUE((Qor_IsShared)(objPtr));
    EXPECT_TRUE(Qor_DbIsShared(objPtr, __FILE__, __LINE__));
    Qor_DbDecrRefCount(objPtr, __FILE__, __LINE__);
    EXPECT_EQ(objPtr->refCount, 1);
    (Qor_DecrRefCount)(objPtr);
}

/* ------------------------------------------------------------------------
 * Freeing nested values.
 */

/* A value whose internal form owns another value: a chain, one link each. */
int chainFreeDepth = 0;
// Deepest nesting seen since the last reset. It stays at 1 as long as no free procedure is entered
// while another is still running.
int chainMaxDepth = 0;
// Number of links freed since the last reset; compared with the chain length to show that no link
// was skipped or freed twice.
long chainFreed = 0;

// Frees one link by dropping its reference to the next. The depth counter is raised before that
// drop and lowered after it, so if the drop ran this procedure for the child at once, the child
// would record a depth of 2. A depth of 1 therefore means the child's release was put off until
// this call had returned.
void FreeChainRep(Qor_Obj *objPtr)
{
    chainFreeDepth++;
    chainMaxDepth = std::max(chainMaxDepth, chainFreeDepth);
    chainFreed++;
    Qor_Obj *childPtr = static_cast<Qor_Obj *>(objPtr->internalRep.otherValuePtr);
    if (childPtr != nullptr) {
	Qor_DecrRefCount(childPtr);
    }
    chainFreeDepth--;
}

// Has a free procedure and nothing else, so chain values can be created and dropped but not
// duplicated or reprinted through their type.
const Qor_ObjType chainType = {"chain", FreeChainRep, nullptr, nullptr, nullptr};

// Builds from the innermost link outwards, each new link taking a reference to the previous one. A
// length of 3 gives link 2, holding link 1, holding link 0, which holds null. The head comes back
// without a reference of its own, so the caller must take one before dropping it. A length of 0
// returns null.
Qor_Obj *MakeChain(long length, bool withStrings)
{
    Qor_Obj *headPtr = nullptr;
    for (long i = 0; i < length; i++) {
	Qor_Obj *linkPtr = withStrings ? Text("link " + std::to_string(i)) : Qor_NewObj();
	linkPtr->internalRep.otherValuePtr = headPtr;
	linkPtr->typePtr = &chainType;
	if (headPtr != nullptr) {
	    Qor_IncrRefCount(headPtr);
	}
	headPtr = linkPtr;
    }
    return headPtr;
}

TEST_F(Values, FreeingAMillionNestedValuesRunsInConstantDepth)
{
    struct Row { long length; bool withStrings; };
    // The long chains cover links with the shared empty string and links that own text, which also
    // has to be released. The chain of one covers a link without a child.
    for (Row row : {Row{1000000, false}, Row{100000, true}, Row{1, true}}) {
	// The counters are globals, so each row has to clear them before building its chain.
	chainFreed = 0;
	chainMaxDepth = 0;
	Qor_Obj *headPtr = MakeChain(row.length, row.withStrings);
	Qor_IncrRefCount(headPtr);
	Qor_DecrRefCount(headPtr);
	EXPECT_EQ(chainFreed, row.length) << "chain of " << row.length;
	EXPECT_EQ(chainMaxDepth, 1) << "chain of " << row.length;
    }
}

// Thread body. Each round wraps the previous list as the single element of a new one, giving
// 100000 levels with the outermost in listPtr. Taking and dropping one reference then releases the
// whole nest. The flag is set last, so true means the free returned.
void *FreeNestedLists(void *donePtr)
{
    Qor_Obj *listPtr = Qor_NewObj();
    for (int i = 0; i < 100000; i++) {
	listPtr = Qor_NewListObj(1, &listPtr);
    }
    Qor_IncrRefCount(listPtr);
    Qor_DecrRefCount(listPtr);
    *static_cast<bool *>(donePtr) = true;
    return nullptr;
}

TEST_F(Values, FreeingDeeplyNestedListsDoesNotRecurse)
{
    /* Run on a small native stack: a recursive free would overflow it. */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 262144 bytes for 100000 levels leaves under 3 bytes a level, far less than any call frame,
    // so a free that recursed per level could not finish.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    bool done = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, FreeNestedLists, &done), 0);
    // Joining before reading the flag orders the thread's write before the check and keeps the
    // local variables alive while the thread uses them.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(done);
}

/* ------------------------------------------------------------------------
 * Type registry.
 */

TEST_F(Values, RegistryNamesTheBuiltInTypes)
{
    struct Row { const char *name; const Qor_ObjType *expected; };
    const Row rows[] = {
	{"int", &qorIntType}, {"wideInt", &qorWideIntType},
	{"double", &qorDoubleType}, {"boolean", &qorBooleanType},
	{"cmdName", &qorCmdNameType}, {"list", &qorListType},
	{"string", &qorStringType}, {"end-offset", &qorEndOffsetType},
	/* Known only to their module, not by name. */
	{"bignum", nullptr}, {"booleanString", nullptr}, {"no such type", nullptr},
    };
    for (const Row &row : rows) {
	// Comparing addresses rather than names shows that the registry hands out the library's own
	// type records, which other code compares typePtr against.
	EXPECT_EQ(Qor_GetObjType(row.name), row.expected) << "type " << row.name;
    }
    /* Whatever of the fourteen is registered carries its own name. */
    for (const char *name : {"bytearray", "double", "end-offset", "int", "string",
	    "list", "dict", "bytecode", "array search", "cmdName", "regexp",
	    "procbody", "boolean", "wideInt"}) {
	const Qor_ObjType *typePtr = Qor_GetObjType(name);
	if (typePtr != nullptr) {
	    EXPECT_STREQ(typePtr->name, name);
	}
    }
}

// Two records with one name, distinguishable by address alone. The registry returns the registered
// address itself, so registered types need a lifetime as long as these statics have.
const Qor_ObjType customType1 = {"test custom", nullptr, nullptr, nullptr, nullptr};
const Qor_ObjType customType2 = {"test custom", nullptr, nullptr, nullptr, nullptr};

TEST_F(Values, RegisteringReplacesAndEnumerates)
{
    Qor_RegisterObjType(&customType1);
    EXPECT_EQ(Qor_GetObjType("test custom"), &customType1);
    Qor_RegisterObjType(&customType2);
    // The later registration wins under the same name; the earlier record can no longer be found
    // by it.
    EXPECT_EQ(Qor_GetObjType("test custom"), &customType2);
    /* Misuse is ignored rather than crashing. */
    Qor_RegisterObjType(nullptr);
    EXPECT_EQ(Qor_GetObjType(nullptr), nullptr);

    ObjRef list(Qor_NewObj());
    ASSERT_EQ(Qor_AppendAllObjTypes(interp, list.get()), QOR_OK);
    int objc;
    Qor_Obj **objv;
    ASSERT_EQ(Qor_ListObjGetElements(interp, list.get(), &objc, &objv), QOR_OK);
    // Counts occurrences, so an expected 1 catches a name listed twice as well as one left out.
    // For \"test custom\" it shows that the second registration replaced the first instead of
    // adding to it.
    std::map<std::string, int> seen;
    for (int i = 0; i < objc; i++) {
	seen[Str(objv[i])]++;
    }
    for (const char *name : {"int", "double", "boolean", "wideInt", "cmdName",
	    "list", "test custom"}) {
	EXPECT_EQ(seen[name], 1) << "type " << name << " in " << Str(list.get());
    }
    // Uses count because indexing the map would insert the missing name with a zero.
    EXPECT_EQ(seen.count("bignum"), 0u);

    /* The target must be a list: the list conversion's error comes back. */
    ObjRef notList(Text("a {b"));
    EXPECT_EQ(Qor_AppendAllObjTypes(interp, notList.get()), QOR_ERROR);
    EXPECT_EQ(Result(), "unmatched open brace in list");
}

TEST_F(Values, RegistryStartsLazilyFromManyThreads)
{
    // The fixture has already made an interpreter, which may have started the registry. Tearing it
    // down first lets the threads below meet an unstarted one and compete to set it up.
    QorFinalizeObjects();
    std::vector<std::thread> threads;
    // Incremented from eight threads at once, hence atomic. Failures are counted here and judged
    // after the joins instead of being asserted inside the threads.
    std::atomic<int> found{0};
    for (int i = 0; i < 8; i++) {
	threads.emplace_back([&] {
	    if (Qor_GetObjType("int") == &qorIntType
		    && Qor_GetObjType("wideInt") == &qorWideIntType) {
		found++;
	    }
	});
    }
    for (auto &t : threads) {
	t.join();
    }
    EXPECT_EQ(found, 8);
}

TEST_F(Values, ConvertToTypeNeedsASetFromAnyProcedure)
{
    ObjRef objPtr(Text("12"));
    EXPECT_EQ(Qor_ConvertToType(interp, objPtr.get(), &qorBignumType), QOR_ERROR);
    EXPECT_EQ(Result(), "can't convert value to type bignum");
    EXPECT_EQ(ErrorCode(), "QOR API_ABUSE");
    // A refused conversion must leave the value as it was, still a pure string.
    EXPECT_EQ(objPtr->typePtr, nullptr);
    EXPECT_EQ(Qor_ConvertToType(nullptr, objPtr.get(), &customType1), QOR_ERROR);

    /* A value of the type is accepted without a procedure. */
    objPtr->typePtr = &customType1;
    EXPECT_EQ(Qor_ConvertToType(nullptr, objPtr.get(), &customType1), QOR_OK);
    // Takes the hand-set type away again, so the next conversion starts from the plain text
    // \"12\".
    objPtr->typePtr = nullptr;

    /* The double conversion leaves an integer text an integer. */
    EXPECT_EQ(Qor_ConvertToType(interp, objPtr.get(), &qorDoubleType), QOR_OK);
    // Success here does not promise the requested type: the text \"12\" asked for as a double ends
    // up with the integer form. Code that goes on to read the double field must check typePtr
    // first.
    EXPECT_EQ(objPtr->typePtr, &qorIntType);
    EXPECT_EQ(Str(objPtr.get()), "12");
}

/* ------------------------------------------------------------------------
 * Integers.
 */

TEST_F(Values, WideIntegersAreNormalised)
{
    struct Row { Qor_WideInt value; const Qor_ObjType *type; };
    // The rows sit on both sides of the 32-bit limits: 2147483647 still gets the int type,
    // 2147483648 the wide one, and likewise at the negative end. The type must follow from the
    // value, not from the creator that was called.
    const Row rows[] = {
	{2147483647LL, &qorIntType}, {2147483648LL, &qorWideIntType},
	{-2147483648LL, &qorIntType}, {-2147483649LL, &qorWideIntType},
	{0, &qorIntType}, {INT64_MIN, &qorWideIntType}, {INT64_MAX, &qorWideIntType},
    };
    for (const Row &row : rows) {
	std::string text = std::to_string(row.value);
	ObjRef made(Qor_NewWideIntObj(row.value));
	// The casts to long keep the large rows intact only where long has 64 bits.
	ObjRef fromLong(Qor_NewLongObj((long) row.value));
	// The setters start from values that already have text, so a string left behind would show up
	// as \"x\" or \"y\" in the comparison below.
	ObjRef set(Text("x"));
	Qor_SetWideIntObj(set.get(), row.value);
	ObjRef setLong(Text("y"));
	Qor_SetLongObj(setLong.get(), (long) row.value);
	for (Qor_Obj *objPtr : {made.get(), fromLong.get(), set.get(), setLong.get()}) {
	    EXPECT_EQ(objPtr->typePtr, row.type) << text << " is " << TypeName(objPtr);
	    EXPECT_EQ(Str(objPtr), text);
	    Qor_WideInt back = 0;
	    EXPECT_EQ(Qor_GetWideIntFromObj(interp, objPtr, &back), QOR_OK);
	    EXPECT_EQ(back, row.value);
	}
    }
}

TEST_F(Values, LibraryCreatorsMatchTheExportedOnes)
{
    /* The library's own code gets inline copies; embedders call these. */
    struct Row { const char *what; Qor_Obj *inlined; Qor_Obj *exported; };
    // The parenthesised names avoid any macro of that name and call the exported function. Both
    // members of each pair are created here without a reference and are taken over by the ObjRefs
    // in the loop.
    const Row rows[] = {
	{"int", Qor_NewIntObj(-5), (Qor_NewIntObj)(-5)},
	{"boolean", Qor_NewBooleanObj(42), (Qor_NewBooleanObj)(42)},
	{"false", Qor_NewBooleanObj(0), (Qor_NewBooleanObj)(0)},
	{"wide, int range", Qor_NewWideIntObj(INT32_MIN), (Qor_NewWideIntObj)(INT32_MIN)},
	{"wide", Qor_NewWideIntObj(INT64_C(1) << 40), (Qor_NewWideIntObj)(INT64_C(1) << 40)},
	{"long", Qor_NewLongObj(-3000000000L), (Qor_NewLongObj)(-3000000000L)},
	{"double", Qor_NewDoubleObj(-0.25), (Qor_NewDoubleObj)(-0.25)},
	{"empty", Qor_NewObj(), (Qor_NewObj)()},
    };
    for (const Row &row : rows) {
	ObjRef a(row.inlined), b(row.exported);
	// One reference, held by the ObjRef, which shows that the creator returned the value with a
	// count of zero.
	EXPECT_EQ(row.inlined->refCount, 1) << row.what;
	EXPECT_EQ(row.inlined->typePtr, row.exported->typePtr) << row.what;
	// Must come before the Str calls, since asking for the text generates a missing string form
	// and would hide a difference.
	EXPECT_EQ(row.inlined->bytes == nullptr, row.exported->bytes == nullptr) << row.what;
	EXPECT_EQ(Str(row.inlined), Str(row.exported)) << row.what;
    }
}

TEST_F(Values, IntegerStringForms)
{
    struct Row { int value; const char *text; };
    for (Row row : {Row{0, "0"}, Row{-1, "-1"}, Row{INT_MIN, "-2147483648"},
	    Row{INT_MAX, "2147483647"}, Row{1000, "1000"}}) {
	ObjRef objPtr(Qor_NewIntObj(row.value));
	// Creation leaves the string form out; it is made when Str first asks for it.
	EXPECT_EQ(objPtr->bytes, nullptr);
	EXPECT_EQ(Str(objPtr.get()), row.text);
	ObjRef set(Text("junk"));
	Qor_SetIntObj(set.get(), row.value);
	EXPECT_EQ(Str(set.get()), row.text);
    }
    // Any nonzero argument is stored as 1, and the value is a plain integer: no separate boolean
    // form is created, as the type checks below confirm.
    ObjRef t(Qor_NewBooleanObj(42));
    ObjRef f(Text("junk"));
    Qor_SetBooleanObj(f.get(), 0);
    EXPECT_EQ(t->typePtr, &qorIntType);
    EXPECT_EQ(Str(t.get()), "1");
    EXPECT_EQ(f->typePtr, &qorIntType);
    EXPECT_EQ(Str(f.get()), "0");
}

TEST_F(Values, IntegersFromText)
{
    const std::string nonNumber = "abc"s;
    // The literal is split because \"\\03\" would be read as a single octal escape. The s suffix
    // keeps the full length of four bytes, where a char pointer would end at the NUL.
    const std::string withNul = "12\0" "3"s;
    // One input with separate expectations for the long and wide calls, since a number can be too
    // large for the first and still fit the second.
    struct Row {
	std::string text;
	int longRc; long longValue; const char *longMsg;
	int wideRc; Qor_WideInt wideValue; const char *wideMsg;
    };
    const char *noMsg = "";
    // The accepted range is that of the unsigned width in either sign, and the low bits are then
    // read as signed. For the long call 4294967295 gives -1 and -4294967295 gives 1, while
    // 4294967296 overflows. The wide call does the same at 64 bits: 18446744073709551615 gives -1
    // and one more overflows.
    const Row rows[] = {
	{"0x1F", QOR_OK, 31, noMsg, QOR_OK, 31, noMsg},
	{" 12 ", QOR_OK, 12, noMsg, QOR_OK, 12, noMsg},
	{"4294967295", QOR_OK, -1, noMsg, QOR_OK, 4294967295LL, noMsg},
	{"-4294967295", QOR_OK, 1, noMsg, QOR_OK, -4294967295LL, noMsg},
	{"4294967296", QOR_ERROR, 0, kOverflowMsg, QOR_OK, 4294967296LL, noMsg},
	{"-2147483648", QOR_OK, INT_MIN, noMsg, QOR_OK, INT_MIN, noMsg},
	{"9223372036854775807", QOR_ERROR, 0, kOverflowMsg, QOR_OK, INT64_MAX, noMsg},
	{"-9223372036854775808", QOR_ERROR, 0, kOverflowMsg, QOR_OK, INT64_MIN, noMsg},
	{"18446744073709551615", QOR_ERROR, 0, kOverflowMsg, QOR_OK, -1, noMsg},
	{"-18446744073709551615", QOR_ERROR, 0, kOverflowMsg, QOR_OK, 1, noMsg},
	{"18446744073709551616", QOR_ERROR, 0, kOverflowMsg, QOR_ERROR, 0, kOverflowMsg},
	{nonNumber, QOR_ERROR, 0, "expected integer but got \"abc\"",
	    QOR_ERROR, 0, "expected integer but got \"abc\""},
	{"", QOR_ERROR, 0, "expected integer but got \"\"",
	    QOR_ERROR, 0, "expected integer but got \"\""},
	{"1.5", QOR_ERROR, 0, "expected integer but got \"1.5\"",
	    QOR_ERROR, 0, "expected integer but got \"1.5\""},
	{"09", QOR_ERROR, 0, "expected integer but got \"09\"",
	    QOR_ERROR, 0, "expected integer but got \"09\""},
    };
    for (const Row &row : rows) {
	ObjRef forLong(Text(row.text));
	// A start value that matches no row, so a call that reports success without storing anything
	// is noticed.
	long l = 12345;
	int rc = Qor_GetLongFromObj(interp, forLong.get(), &l);
	EXPECT_EQ(rc, row.longRc) << "long from \"" << row.text << "\": " << Result();
	if (rc == QOR_OK) {
	    EXPECT_EQ(l, row.longValue) << "long from \"" << row.text << "\"";
	    // Conversion changes the internal form alone. \" 12 \" keeps its blanks and \"0x1F\" its
	    // hexadecimal spelling.
	    EXPECT_EQ(Str(forLong.get()), row.text) << "string form kept";
	} else {
	    EXPECT_EQ(Result(), row.longMsg) << "long from \"" << row.text << "\"";
	    // Compares pointers, which works because the overflow rows were filled with kOverflowMsg
	    // itself.
	    EXPECT_EQ(ErrorCode(), row.longMsg == kOverflowMsg ? kOverflowCode
		    : "QOR VALUE NUMBER") << "long from \"" << row.text << "\"";
	}

	// A new value for each call, so that this one parses the text instead of reusing the form left
	// by the previous conversion.
	ObjRef forInt(Text(row.text));
	int i = 12345;
	EXPECT_EQ(Qor_GetIntFromObj(interp, forInt.get(), &i), row.longRc);
	if (row.longRc == QOR_OK) {
	    EXPECT_EQ(i, (int) row.longValue);
	}

	ObjRef forWide(Text(row.text));
	Qor_WideInt w = 12345;
	rc = Qor_GetWideIntFromObj(interp, forWide.get(), &w);
	EXPECT_EQ(rc, row.wideRc) << "wide from \"" << row.text << "\": " << Result();
	if (rc == QOR_OK) {
	    EXPECT_EQ(w, row.wideValue) << "wide from \"" << row.text << "\"";
	} else {
	    EXPECT_EQ(Result(), row.wideMsg) << "wide from \"" << row.text << "\"";
	}
    }

    /* Embedded NUL bytes are not numbers, and the message keeps them. */
    ObjRef nul(Text(withNul));
    long l;
    EXPECT_EQ(Qor_GetLongFromObj(interp, nul.get(), &l), QOR_ERROR);
    // The expected text is a std::string with its length, since a comparison by char pointer would
    // stop at the NUL and miss the 3.
    EXPECT_EQ(Result(), "expected integer but got \"12\0" "3\""s);
    /* Without an interpreter failures only report the code. */
    ObjRef quiet(Text("nope"));
    EXPECT_EQ(Qor_GetLongFromObj(nullptr, quiet.get(), &l), QOR_ERROR);
    EXPECT_EQ(quiet->typePtr, nullptr);
}

TEST_F(Values, LongResultIsSignExtended)
{
    // Each row holds a function and not a value, so the value is made inside the loop and passes
    // straight to an ObjRef. Lambdas without captures convert to such pointers.
    struct Row { Qor_Obj *(*make)(); long expected; };
    // The 32-bit rule again, this time from stored wide forms instead of text. 0x80000000 has just
    // the top bit of the 32 set and so becomes INT_MIN.
    const Row rows[] = {
	{[] { return Qor_NewLongObj(-5); }, -5},
	{[] { return Qor_NewWideIntObj(0xFFFFFFFFLL); }, -1},
	{[] { return Qor_NewWideIntObj(0x80000000LL); }, INT_MIN},
	{[] { return Qor_NewWideIntObj(-0xFFFFFFFFLL); }, 1},
    };
    for (const Row &row : rows) {
	ObjRef objPtr(row.make());
	long l = 0;
	EXPECT_EQ(Qor_GetLongFromObj(interp, objPtr.get(), &l), QOR_OK) << Str(objPtr.get());
	EXPECT_EQ(l, row.expected) << Str(objPtr.get());
    }
    // 0x100000000 needs 33 bits, the first magnitude that is refused instead of being cut down.
    ObjRef tooWide(Qor_NewLongObj(0x100000000L));
    long l;
    EXPECT_EQ(Qor_GetLongFromObj(interp, tooWide.get(), &l), QOR_ERROR);
    EXPECT_EQ(Result(), kOverflowMsg);
    EXPECT_EQ(ErrorCode(), kOverflowCode);
}

TEST_F(Values, DoubleIsNotAnInteger)
{
    /* The whole string form is quoted, however long. */
    const std::string longDouble = "1.5" + std::string(60, '0');
    for (const std::string &text : {"1.5"s, longDouble}) {
	ObjRef objPtr(Text(text));
	double d;
	ASSERT_EQ(Qor_GetDoubleFromObj(interp, objPtr.get(), &d), QOR_OK);
	ASSERT_EQ(objPtr->typePtr, &qorDoubleType);
	std::string expected = "expected integer but got \"" + text + "\"";
	long l;
	Qor_WideInt w;
	mp_int big;
	EXPECT_EQ(Qor_GetLongFromObj(interp, objPtr.get(), &l), QOR_ERROR);
	EXPECT_EQ(Result(), expected);
	// A value that already holds a double gets the code INTEGER, while text the parser rejects
	// gets NUMBER.
	EXPECT_EQ(ErrorCode(), "QOR VALUE INTEGER");
	// The next call must produce the same message, so the old one is cleared first; otherwise a
	// call that set no message would pass.
	Qor_ResetResult(interp);
	EXPECT_EQ(Qor_GetWideIntFromObj(interp, objPtr.get(), &w), QOR_ERROR);
	EXPECT_EQ(Result(), expected);
	Qor_ResetResult(interp);
	EXPECT_EQ(Qor_GetBignumFromObj(interp, objPtr.get(), &big), QOR_ERROR);
	EXPECT_EQ(Result(), expected);
	EXPECT_EQ(objPtr->typePtr, &qorDoubleType) << "value unchanged";
    }
    /* A pure string is the parser's to report: cut at 50 bytes. */
    ObjRef junk(Text(std::string(60, 'z')));
    long l;
    EXPECT_EQ(Qor_GetLongFromObj(interp, junk.get(), &l), QOR_ERROR);
    // Sixty letters are quoted as fifty, with no mark that something was cut. The boolean
    // conversion shortens differently, with an ellipsis.
    EXPECT_EQ(Result(), "expected integer but got \"" + std::string(50, 'z') + "\"");
}

/* ------------------------------------------------------------------------
 * Big integers.
 */

struct Big {
    // EXPECT is used since googletest's ASSERT macros return from the function and cannot be used
    // in constructors, nor in Text, which returns a string.
    Big() { EXPECT_EQ(mp_init(&v), MP_OKAY); }
    explicit Big(const char *text) : Big() {
	EXPECT_EQ(mp_read_radix(&v, text, 10), MP_OKAY);
    }
    // Also runs after a creator has taken the digits out of v, or after a test has cleared it by
    // hand; mp_clear does nothing once the digit pointer is null.
    ~Big() { mp_clear(&v); }
    // Decimal text with the sign. The buffer of 256 bytes is ample for the numbers used here, the
    // longest of which has 40 digits.
    std::string Text() const {
	char buf[256];
	size_t written;
	EXPECT_EQ(mp_to_radix(&v, buf, sizeof(buf), &written, 10), MP_OKAY);
	return buf;
    }
    mp_int v;
};

TEST_F(Values, BignumsAreNormalised)
{
    struct Row { const char *text; const Qor_ObjType *type; };
    // The smallest form that holds the value wins, even when it arrives as a big integer:
    // 9223372036854775807 becomes wide, and one more stays a bignum.
    const Row rows[] = {
	{"2147483647", &qorIntType}, {"-2147483648", &qorIntType},
	{"2147483648", &qorWideIntType}, {"-2147483649", &qorWideIntType},
	{"9223372036854775807", &qorWideIntType},
	{"-9223372036854775808", &qorWideIntType},
	{"9223372036854775808", &qorBignumType},
	{"-9223372036854775809", &qorBignumType},
	{"1234567890123456789012345678901234567890", &qorBignumType},
	{"0", &qorIntType},
    };
    for (const Row &row : rows) {
	Big in(row.text);
	ObjRef made(Qor_NewBignumObj(&in.v));
	// The creator takes the digits and leaves the argument at zero, so callers must not expect to
	// read their number from it afterwards. That is why the setter below gets a second Big.
	EXPECT_EQ(in.v.used, 0) << "consumed";
	EXPECT_EQ(made->typePtr, row.type) << row.text << " is " << TypeName(made.get());
	EXPECT_EQ(Str(made.get()), row.text);
	Big back;
	// The call below fills v with digits of its own, so those allocated by the constructor are
	// released first; they would leak if simply overwritten.
	mp_clear(&back.v);
	ASSERT_EQ(Qor_GetBignumFromObj(interp, made.get(), &back.v), QOR_OK);
	EXPECT_EQ(back.Text(), row.text);

	Big again(row.text);
	ObjRef set(Text("junk"));
	Qor_SetBignumObj(set.get(), &again.v);
	EXPECT_EQ(set->typePtr, row.type);
	EXPECT_EQ(Str(set.get()), row.text);
    }
}

TEST_F(Values, BignumBranchesOfIntegerAccess)
{
    /* Forms installed without normalising still convert by magnitude. */
    struct Row {
	const char *text; int longRc; long longValue; int wideRc; Qor_WideInt wideValue;
    };
    const Row rows[] = {
	{"4294967295", QOR_OK, -1, QOR_OK, 4294967295LL},
	{"-4294967295", QOR_OK, 1, QOR_OK, -4294967295LL},
	{"4294967296", QOR_ERROR, 0, QOR_OK, 4294967296LL},
	{"18446744073709551615", QOR_ERROR, 0, QOR_OK, -1},
	{"18446744073709551616", QOR_ERROR, 0, QOR_ERROR, 0},
    };
    for (const Row &row : rows) {
	Big in(row.text);
	ObjRef objPtr(Qor_NewObj());
	// Installs the bignum form as it stands, whereas Qor_NewBignumObj would turn 4294967295 into a
	// wide integer and the bignum branches would go untested.
	QorSetBignumIntRep(objPtr.get(), &in.v);
	// The new value still carries the empty string, which would remain its text beside the number.
	// Dropping it makes the digits the sole content.
	Qor_InvalidateStringRep(objPtr.get());
	EXPECT_EQ(objPtr->typePtr, &qorBignumType);
	long l = 0;
	Qor_WideInt w = 0;
	EXPECT_EQ(Qor_GetLongFromObj(interp, objPtr.get(), &l), row.longRc) << row.text;
	if (row.longRc == QOR_OK) {
	    EXPECT_EQ(l, row.longValue) << row.text;
	} else {
	    EXPECT_EQ(Result(), kOverflowMsg);
	}
	EXPECT_EQ(Qor_GetWideIntFromObj(interp, objPtr.get(), &w), row.wideRc) << row.text;
	if (row.wideRc == QOR_OK) {
	    EXPECT_EQ(w, row.wideValue) << row.text;
	}
	int b = 0;
	// Magnitude does not matter for truth: the rows that overflow both integer calls still give 1.
	EXPECT_EQ(Qor_GetBooleanFromObj(interp, objPtr.get(), &b), QOR_OK);
	EXPECT_EQ(b, 1);
    }
    Big twoTo70("1180591620717411303424");
    ObjRef objPtr(Qor_NewBignumObj(&twoTo70.v));
    double d = 0;
    EXPECT_EQ(Qor_GetDoubleFromObj(interp, objPtr.get(), &d), QOR_OK);
    // A power of two is exact in a double, so plain equality is the right test here.
    EXPECT_EQ(d, std::ldexp(1.0, 70));
}

TEST_F(Values, TakeBignumMovesOnlyFromUnsharedValues)
{
    const char *text = "-98765432109876543210987654321";
    {
	ObjRef objPtr(Text(text));
	Big out;
	mp_clear(&out.v);
	ASSERT_EQ(Qor_TakeBignumFromObj(interp, objPtr.get(), &out.v), QOR_OK);
	EXPECT_EQ(out.Text(), text);
	// With a single reference the digits may leave the value, which falls back to a pure string.
	// The number can still be parsed again from the text it kept.
	EXPECT_EQ(objPtr->typePtr, nullptr) << "moved out";
	EXPECT_EQ(Str(objPtr.get()), text);
    }
    {
	/* No string form: the emptied value gets the empty string. */
	Big in(text);
	ObjRef objPtr(Qor_NewBignumObj(&in.v));
	Big out;
	mp_clear(&out.v);
	ASSERT_EQ(Qor_TakeBignumFromObj(interp, objPtr.get(), &out.v), QOR_OK);
	// The caller now has the sole copy of the number: the value had no text to fall back on and
	// reads as empty from here on.
	EXPECT_EQ(out.Text(), text);
	EXPECT_EQ(objPtr->typePtr, nullptr);
	EXPECT_EQ(objPtr->bytes, qorEmptyStringRep);
    }
    {
	ObjRef objPtr(Text(text));
	// A second reference to the same value makes it shared. Moving the digits out would change
	// what the other holder sees, so they have to be copied and the type stays.
	ObjRef second(objPtr.get());
	Big out;
	mp_clear(&out.v);
	ASSERT_EQ(Qor_TakeBignumFromObj(interp, objPtr.get(), &out.v), QOR_OK);
	EXPECT_EQ(out.Text(), text);
	EXPECT_EQ(objPtr->typePtr, &qorBignumType) << "shared: copied";
    }
}

TEST_F(Values, BignumPackedAndSeparateLayouts)
{
    /* Few digits in a huge allocation: shrunk, then packed. */
    mp_int wide;
    // 0x9000 is 36864 digits of room, more than the 15-bit limit of 0x7FFF (32767), for a number
    // that needs a handful. The packed layout is possible only after the allocation has been
    // shrunk.
    ASSERT_EQ(mp_init_size(&wide, 0x9000), MP_OKAY);
    ASSERT_EQ(mp_read_radix(&wide, "-123456789012345678901234567890", 10), MP_OKAY);
    // Saved beforehand because the call below takes the integer over.
    const uintptr_t used = (uintptr_t) wide.used;
    ObjRef packed(Qor_NewObj());
    QorSetBignumIntRep(packed.get(), &wide);
    EXPECT_EQ(wide.dp, nullptr) << "digits taken over";
    // In the packed layout the second pointer is no address but a word of fields: the number of
    // digits used in the low 15 bits and the sign in bit 30. The first pointer holds the digit
    // array.
    const uintptr_t word = (uintptr_t) packed->internalRep.twoPtrValue.secondPtr;
    // The value -1 is reserved as the mark of the separate layout, so a packed word must not equal
    // it.
    EXPECT_NE((intptr_t) word, -1);
    EXPECT_EQ(word & 0x7FFF, used) << "packed word " << std::hex << word;
    EXPECT_EQ((word >> 30) & 1, 1u) << "sign bit of packed word " << std::hex << word;
    EXPECT_NE(packed->internalRep.twoPtrValue.firstPtr, nullptr) << "digit array";
    EXPECT_LE(((uintptr_t) packed->internalRep.twoPtrValue.secondPtr >> 15) & 0x7FFF, 0x7FFFu);
    Qor_InvalidateStringRep(packed.get());
    EXPECT_EQ(Str(packed.get()), "-123456789012345678901234567890");

    /* 0x8000 digits or more: a separate record. */
    mp_int huge;
    ASSERT_EQ(mp_init(&huge), MP_OKAY);
    // Sets the one bit that lies in digit 0x8000, counting from zero, so 0x8001 digits are in use.
    // That no longer fits 15 bits and forces the separate record. The negation below checks that
    // this layout carries the sign too.
    ASSERT_EQ(mp_2expt(&huge, MP_DIGIT_BIT * 0x8000 + 5), MP_OKAY);
    ASSERT_EQ(mp_neg(&huge, &huge), MP_OKAY);
    mp_int expected;
    // Copied before the creator empties the original, which leaves something to compare against.
    ASSERT_EQ(mp_init_copy(&expected, &huge), MP_OKAY);
    ObjRef separate(Qor_NewBignumObj(&huge));
    EXPECT_EQ((intptr_t) separate->internalRep.twoPtrValue.secondPtr, -1);
    ObjRef dup(Qor_DuplicateObj(separate.get()));
    // Runs over the original and its duplicate, to show that the separate record is duplicated
    // with its contents. Each result is a copy that has to be cleared.
    for (Qor_Obj *objPtr : {separate.get(), dup.get()}) {
	mp_int got;
	ASSERT_EQ(Qor_GetBignumFromObj(interp, objPtr, &got), QOR_OK);
	EXPECT_EQ(mp_cmp(&got, &expected), MP_EQ);
	mp_clear(&got);
    }
    mp_int moved;
    // The duplicate has one holder, so its digits are moved out. They now belong to moved, which
    // is cleared below.
    ASSERT_EQ(Qor_TakeBignumFromObj(interp, dup.get(), &moved), QOR_OK);
    EXPECT_EQ(mp_cmp(&moved, &expected), MP_EQ);
    mp_clear(&moved);
    mp_clear(&expected);
}

/* ------------------------------------------------------------------------
 * Doubles.
 */

TEST_F(Values, DoubleStringForms)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row { double value; int precision; const char *text; };
    // Precision 0 gives the shortest text that reads back as the same double, and whole numbers
    // keep \".0\" so they do not turn into integers. Precision 3 gives three significant digits.
    // For NaNs the bits below the quiet bit appear in hex: 0xFFFC000000000000 has the sign, the
    // quiet bit and 4000000000000 left over, hence \"-NaN(4000000000000)\".
    const Row rows[] = {
	{1.0, 0, "1.0"}, {1e17, 0, "1e+17"}, {1e16, 0, "10000000000000000.0"},
	{0.0001, 0, "0.0001"}, {0.00001, 0, "1e-5"}, {-2.5, 0, "-2.5"},
	{1.0 / 3, 3, "0.333"}, {1e-5, 3, "1e-05"}, {1.0 / 3, 0, "0.3333333333333333"},
	{inf, 0, "Inf"}, {-inf, 0, "-Inf"}, {nan, 0, "NaN"},
	{std::bit_cast<double>(UINT64_C(0xFFF8000000000000)), 0, "-NaN"},
	{std::bit_cast<double>(UINT64_C(0x7FF8000000000001)), 0, "NaN(1)"},
	{std::bit_cast<double>(UINT64_C(0x7FF80000000ABCDE)), 0, "NaN(abcde)"},
	{std::bit_cast<double>(UINT64_C(0xFFFC000000000000)), 0, "-NaN(4000000000000)"},
    };
    for (const Row &row : rows) {
	// Has to precede the Str calls: the text is made when first asked for, so it follows the
	// precision in force at that time.
	QorSetPrecision(row.precision);
	ObjRef objPtr(Qor_NewDoubleObj(row.value));
	EXPECT_EQ(objPtr->bytes, nullptr);
	EXPECT_EQ(Str(objPtr.get()), row.text) << "precision " << row.precision;
	ObjRef set(Text("junk"));
	Qor_SetDoubleObj(set.get(), row.value);
	EXPECT_EQ(Str(set.get()), row.text);
    }
    QorSetPrecision(0);
}

TEST_F(Values, DoublesFromValues)
{
    struct Row { Qor_Obj *(*make)(); int rc; double value; const char *msg; const char *code; };
    // Integer forms convert by value. A NaN is refused with a message and code of its own, even
    // though the value already is a double, while text that is no number is reported by the
    // parser.
    const Row rows[] = {
	{[] { return Qor_NewStringObj("12", -1); }, QOR_OK, 12.0, "", ""},
	{[] { return Qor_NewStringObj("1e3", -1); }, QOR_OK, 1000.0, "", ""},
	{[] { return Qor_NewIntObj(-7); }, QOR_OK, -7.0, "", ""},
	{[] { return Qor_NewWideIntObj(5000000000LL); }, QOR_OK, 5e9, "", ""},
	{[] { return Qor_NewDoubleObj(std::nan("")); }, QOR_ERROR, 0,
	    "floating point value is Not a Number", "QOR VALUE DOUBLE NAN"},
	{[] { return Qor_NewStringObj("abc", -1); }, QOR_ERROR, 0,
	    "expected floating-point number but got \"abc\"", "QOR VALUE NUMBER"},
	{[] { return Qor_NewStringObj("", -1); }, QOR_ERROR, 0,
	    "expected floating-point number but got \"\"", "QOR VALUE NUMBER"},
    };
    for (const Row &row : rows) {
	ObjRef objPtr(row.make());
	std::string text = Str(objPtr.get());
	// No row expects -1, so a success that stores nothing shows up.
	double d = -1;
	int rc = Qor_GetDoubleFromObj(interp, objPtr.get(), &d);
	EXPECT_EQ(rc, row.rc) << "double from \"" << text << "\": " << Result();
	if (rc == QOR_OK) {
	    EXPECT_EQ(d, row.value) << "double from \"" << text << "\"";
	} else {
	    EXPECT_EQ(Result(), row.msg) << "double from \"" << text << "\"";
	    EXPECT_EQ(ErrorCode(), row.code) << "double from \"" << text << "\"";
	}
    }
}

TEST_F(Values, NumberKinds)
{
    struct Row { std::string text; int kind; };
    const Row rows[] = {
	{"5", QOR_NUMBER_LONG}, {"-5000000000", QOR_NUMBER_WIDE},
	{"123456789012345678901234567890", QOR_NUMBER_BIG},
	{"1.5", QOR_NUMBER_DOUBLE}, {"0x10", QOR_NUMBER_LONG},
    };
    for (const Row &row : rows) {
	ObjRef objPtr(Text(row.text));
	// The call returns a pointer whose target type depends on the kind, so kind must be checked
	// before the cast. The test reads through it and releases nothing.
	void *ptr = nullptr;
	int kind = 0;
	ASSERT_EQ(QorGetNumberFromObj(interp, objPtr.get(), &ptr, &kind), QOR_OK) << row.text;
	EXPECT_EQ(kind, row.kind) << row.text;
	switch (kind) {
	case QOR_NUMBER_LONG:
	    // The kind is called LONG but the stored integer is read as 32 bits. \"0x10\" comes back
	    // as 16, because the number is printed and not the text.
	    EXPECT_EQ(std::to_string(*static_cast<int32_t *>(ptr)),
		    row.text == "0x10" ? "16" : row.text);
	    break;
	case QOR_NUMBER_WIDE:
	    EXPECT_EQ(std::to_string(*static_cast<Qor_WideInt *>(ptr)), row.text);
	    break;
	case QOR_NUMBER_BIG: {
	    char buf[64];
	    ASSERT_EQ(mp_to_radix(static_cast<mp_int *>(ptr), buf, sizeof(buf), nullptr, 10),
		    MP_OKAY);
	    EXPECT_EQ(buf, row.text);
	    break;
	}
	case QOR_NUMBER_DOUBLE:
	    EXPECT_EQ(*static_cast<double *>(ptr), 1.5);
	    break;
	}
    }
    ObjRef nan(Qor_NewDoubleObj(std::nan("")));
    void *ptr;
    int kind;
    // A NaN succeeds here and is reported as a kind of its own, whereas Qor_GetDoubleFromObj turns
    // the same value down.
    ASSERT_EQ(QorGetNumberFromObj(interp, nan.get(), &ptr, &kind), QOR_OK);
    EXPECT_EQ(kind, QOR_NUMBER_NAN);
    ObjRef junk(Text("1x"));
    EXPECT_EQ(QorGetNumberFromObj(interp, junk.get(), &ptr, &kind), QOR_ERROR);
    EXPECT_EQ(Result(), "expected number but got \"1x\"");
}

/* ------------------------------------------------------------------------
 * Booleans.
 */

TEST_F(Values, BooleanWords)
{
    const char *notWord = "";
    // The getter and the type conversion are judged separately: getRc, value, getMsg and type
    // describe Qor_GetBooleanFromObj, and isWord says whether the stricter conversion to the
    // boolean type succeeds.
    struct Row {
	const char *text; int getRc; int value; const char *getMsg;
	bool isWord; const Qor_ObjType *type;
    };
    // Words match in any case and may be shortened while they stay unambiguous: \"of\" can just be
    // off, but \"o\" fits both on and off and is refused. Extra letters, as in \"yess\", are
    // refused as well. \"2\" and \"0.0\" are no words, yet the getter accepts them as numbers and
    // keeps their numeric type.
    const Row rows[] = {
	{"yes", QOR_OK, 1, notWord, true, &qorBooleanStringType},
	{"Y", QOR_OK, 1, notWord, true, &qorBooleanStringType},
	{"tRuE", QOR_OK, 1, notWord, true, &qorBooleanStringType},
	{"of", QOR_OK, 0, notWord, true, &qorBooleanStringType},
	{"on", QOR_OK, 1, notWord, true, &qorBooleanStringType},
	{"OFF", QOR_OK, 0, notWord, true, &qorBooleanStringType},
	{"f", QOR_OK, 0, notWord, true, &qorBooleanStringType},
	{"fals", QOR_OK, 0, notWord, true, &qorBooleanStringType},
	{"no", QOR_OK, 0, notWord, true, &qorBooleanStringType},
	{"0", QOR_OK, 0, notWord, true, &qorIntType},
	{"1", QOR_OK, 1, notWord, true, &qorIntType},
	/* Not words; the number parser has the last say. */
	{"2", QOR_OK, 1, notWord, false, &qorIntType},
	{"10", QOR_OK, 1, notWord, false, &qorIntType},
	{"0.0", QOR_OK, 0, notWord, false, &qorDoubleType},
	{"o", QOR_ERROR, 0, "expected boolean value but got \"o\"", false, nullptr},
	{"yess", QOR_ERROR, 0, "expected boolean value but got \"yess\"", false, nullptr},
	{"truee", QOR_ERROR, 0, "expected boolean value but got \"truee\"", false, nullptr},
	{"falsee", QOR_ERROR, 0, "expected boolean value but got \"falsee\"", false, nullptr},
	{"", QOR_ERROR, 0, "expected boolean value but got \"\"", false, nullptr},
	{"nay", QOR_ERROR, 0, "expected boolean value but got \"nay\"", false, nullptr},
    };
    for (const Row &row : rows) {
	ObjRef forGet(Text(row.text));
	int b = -1;
	int rc = Qor_GetBooleanFromObj(interp, forGet.get(), &b);
	EXPECT_EQ(rc, row.getRc) << "boolean from \"" << row.text << "\": " << Result();
	EXPECT_EQ(Str(forGet.get()), row.text) << "string form kept";
	if (rc == QOR_OK) {
	    EXPECT_EQ(b, row.value) << "boolean from \"" << row.text << "\"";
	    EXPECT_EQ(forGet->typePtr, row.type) << "boolean from \"" << row.text
		    << "\" is " << TypeName(forGet.get());
	} else {
	    EXPECT_EQ(Result(), row.getMsg);
	    EXPECT_EQ(ErrorCode(), "QOR VALUE NUMBER");
	}

	// Needs a new value: the getter may have left a form on the first one, and this call should
	// start from the text.
	ObjRef forConvert(Text(row.text));
	rc = Qor_ConvertToType(interp, forConvert.get(), &qorBooleanType);
	EXPECT_EQ(rc, row.isWord ? QOR_OK : QOR_ERROR) << "convert \"" << row.text << "\"";
	if (rc != QOR_OK) {
	    EXPECT_EQ(Result(), "expected boolean value but got \"" + std::string(row.text)
		    + "\"");
	    // The direct conversion reports BOOLEAN, while a failed getter ends in the number parser
	    // and reports NUMBER under the same message text.
	    EXPECT_EQ(ErrorCode(), "QOR VALUE BOOLEAN");
	    EXPECT_EQ(forConvert->typePtr, nullptr) << "value unchanged";
	}
    }
}

TEST_F(Values, BooleanConversionOfInternalForms)
{
    struct Row { Qor_Obj *(*make)(); int getRc; int value; int convertRc; const char *text; };
    // The getter treats any nonzero number as true, so 5 gives 1. Conversion accepts just the
    // integers 0 and 1 and refuses 5, the wide value and even 0.0. A NaN fails both ways. The last
    // column is the text that the error message quotes.
    const Row rows[] = {
	{[] { return Qor_NewIntObj(1); }, QOR_OK, 1, QOR_OK, "1"},
	{[] { return Qor_NewIntObj(0); }, QOR_OK, 0, QOR_OK, "0"},
	{[] { return Qor_NewIntObj(5); }, QOR_OK, 1, QOR_ERROR, "5"},
	{[] { return Qor_NewWideIntObj(5000000000LL); }, QOR_OK, 1, QOR_ERROR, "5000000000"},
	{[] { return Qor_NewDoubleObj(0.0); }, QOR_OK, 0, QOR_ERROR, "0.0"},
	{[] { return Qor_NewDoubleObj(std::nan("")); }, QOR_ERROR, 0, QOR_ERROR, "NaN"},
    };
    for (const Row &row : rows) {
	ObjRef forGet(row.make());
	int b = -1;
	EXPECT_EQ(Qor_GetBooleanFromObj(interp, forGet.get(), &b), row.getRc) << row.text;
	if (row.getRc == QOR_OK) {
	    EXPECT_EQ(b, row.value) << row.text;
	}
	ObjRef forConvert(row.make());
	EXPECT_EQ(Qor_ConvertToType(interp, forConvert.get(), &qorBooleanType),
		row.convertRc) << row.text;
	if (row.convertRc != QOR_OK) {
	    EXPECT_EQ(Result(), "expected boolean value but got \"" + std::string(row.text)
		    + "\"");
	}
    }
    /* A NUL byte is no letter of a boolean word. */
    ObjRef withNul(Text("y\0"s));
    int b;
    EXPECT_EQ(Qor_GetBooleanFromObj(interp, withNul.get(), &b), QOR_ERROR);
    // \"y\" alone means true; with the NUL behind it the text is two bytes long and no longer a
    // word. The message must show both bytes.
    EXPECT_EQ(Result(), "expected boolean value but got \"y\0\""s);
    /* The quoted text is cut to 50 bytes with an ellipsis. */
    ObjRef longText(Text(std::string(60, 'y')));
    EXPECT_EQ(Qor_ConvertToType(interp, longText.get(), &qorBooleanType), QOR_ERROR);
    // 47 letters and three dots make up the 50 bytes.
    EXPECT_EQ(Result(), "expected boolean value but got \"" + std::string(47, 'y') + "...\"");
}

/* ------------------------------------------------------------------------
 * Failure handling: panics.
 */

void NoStringProc(Qor_Obj *) {}
// Without an update procedure there is no way to get a string once it has been dropped.
const Qor_ObjType silentType = {"silent", nullptr, nullptr, nullptr, nullptr};
// Its update procedure returns without setting a string, which the library must detect after the
// call.
const Qor_ObjType brokenType = {"broken", nullptr, nullptr, NoStringProc, nullptr};

// Stands outside the fixture and needs no interpreter. googletest runs suites whose names end in
// DeathTest ahead of the others, before those start any threads.
TEST(ValuesDeathTest, MisuseIsAPanic)
{
    struct Row { const char *message; void (*misuse)(); };
    // The shared cases fake a count of 2 by writing the field, which is enough to trigger the
    // check; the process then ends, so nothing is released. The string cases must drop the fresh
    // value's empty string first, or Qor_GetString would have no need of the type. In the last row
    // offset 2 lies before the start, 5.
    const Row rows[] = {
	{"Qor_SetIntObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2; Qor_SetIntObj(o, 1); }},
	{"Qor_SetBooleanObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2; Qor_SetBooleanObj(o, 1); }},
	{"Qor_SetLongObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2; Qor_SetLongObj(o, 1); }},
	{"Qor_SetWideIntObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2; Qor_SetWideIntObj(o, 1); }},
	{"Qor_SetDoubleObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2; Qor_SetDoubleObj(o, 1); }},
	{"Qor_SetBignumObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2;
	    mp_int b; if (mp_init(&b) == MP_OKAY) { Qor_SetBignumObj(o, &b); } }},
	{"QorSetDuplicateObj called with shared object", [] {
	    Qor_Obj *o = Qor_NewObj(); o->refCount = 2;
	    QorSetDuplicateObj(o, Qor_NewObj()); }},
	{"UpdateStringProc should not be invoked for type silent", [] {
	    Qor_Obj *o = Qor_NewObj(); o->typePtr = &silentType;
	    Qor_InvalidateStringRep(o); Qor_GetString(o); }},
	{"UpdateStringProc for type 'broken' failed to create a valid string rep", [] {
	    Qor_Obj *o = Qor_NewObj(); o->typePtr = &brokenType;
	    Qor_InvalidateStringRep(o); Qor_GetString(o); }},
	{"Derived ICL data for object using offsets from before the script", [] {
	    Qor_Obj *o = Qor_NewStringObj("abcdef", -1);
	    int offsets[] = {2, 8, -1};
	    QorContinuationsEnterDerived(o, 5, offsets); }},
    };
    for (const Row &row : rows) {
	// Each misuse runs in a child process, so a panic does not end the test run. The message is
	// matched as a regular expression against the child's error output, so special characters in a
	// new row would need escaping.
	EXPECT_DEATH(row.misuse(), row.message) << row.message;
    }
}

/* ------------------------------------------------------------------------
 * Command-name cache.
 */

int NoopCmd(ClientData, Qor_Interp *, int, Qor_Obj *const[]) { return QOR_OK; }

// Adds short forms for creating and looking up commands, along with a view of the cached record,
// so tests can tell a reused record from a new one.
class CmdNames : public Values {
protected:
    Qor_Command Make(const char *name) {
	return Qor_CreateObjCommand(interp, name, NoopCmd, nullptr, nullptr);
    }
    Qor_Command Lookup(Qor_Obj *word) { return Qor_GetCommandFromObj(interp, word); }
    // Meaningful only while the word has the command-name type, since other types use the same
    // field differently. After a failed lookup the result is null.
    ResolvedCmdName *Record(Qor_Obj *word) {
	return static_cast<ResolvedCmdName *>(word->internalRep.twoPtrValue.firstPtr);
    }
};

TEST_F(CmdNames, CachedLookupFollowsTheCommandTable)
{
    Qor_Command first = Make("foo");
    ObjRef word(Text("foo"));
    EXPECT_EQ(Lookup(word.get()), first);
    EXPECT_EQ(word->typePtr, &qorCmdNameType);
    ResolvedCmdName *resPtr = Record(word.get());
    EXPECT_EQ(Lookup(word.get()), first);
    EXPECT_EQ(Record(word.get()), resPtr) << "valid record kept";

    Qor_Command second = Make("foo");	/* replaced: the old epoch is stale */
    EXPECT_EQ(Lookup(word.get()), second);
    // No other value holds this record, so it can be refilled in place when it turns out stale.
    EXPECT_EQ(Record(word.get()), resPtr) << "unshared record reused";

    Qor_DeleteCommandFromToken(interp, second);
    EXPECT_EQ(Lookup(word.get()), nullptr);
    EXPECT_EQ(word->typePtr, &qorCmdNameType);
    // A failed lookup still changes the type, so the type alone does not mean there is a record to
    // read.
    EXPECT_EQ(Record(word.get()), nullptr) << "not found: no record";
    Qor_Command third = Make("foo");	/* "not found" is not cached */
    EXPECT_EQ(Lookup(word.get()), third);
}

TEST_F(CmdNames, ShadowingAndNamespaceChangesAreSeen)
{
    Qor_Command global = Make("foo");
    Qor_Namespace *ns = Qor_CreateNamespace(interp, "::ns", nullptr, nullptr);
    ASSERT_NE(ns, nullptr);
    ObjRef word(Text("foo"));
    Qor_CallFrame frame;
    ASSERT_EQ(Qor_PushCallFrame(interp, &frame, ns, 0), QOR_OK);
    // The namespace has no foo yet, so the search goes on to the global one, and that answer is
    // cached in the word.
    EXPECT_EQ(Lookup(word.get()), global);
    Qor_Command shadow = Make("::ns::foo");
    // The cached answer became wrong although the global command did not change. A new command
    // that hides it must make the record stale.
    EXPECT_EQ(Lookup(word.get()), shadow) << "shadowing command created";
    Qor_PopCallFrame(interp);
    // The record was made inside the namespace and must not be used outside it, though both
    // commands still exist.
    EXPECT_EQ(Lookup(word.get()), global) << "other namespace";

    /* A qualified name ignores the current namespace. */
    ObjRef qualified(Text("::foo"));
    EXPECT_EQ(Lookup(qualified.get()), global);
    // A null namespace in the record says that the answer does not depend on the current one, so
    // the record stays usable inside ::ns below.
    EXPECT_EQ(Record(qualified.get())->refNsPtr, nullptr);
    ASSERT_EQ(Qor_PushCallFrame(interp, &frame, ns, 0), QOR_OK);
    EXPECT_EQ(Lookup(qualified.get()), global);
    Qor_PopCallFrame(interp);
}

TEST_F(CmdNames, DuplicatesShareTheRecord)
{
    Qor_Command foo = Make("foo");
    Qor_Command bar = Make("bar");
    ObjRef word(Text("foo"));
    ASSERT_EQ(Lookup(word.get()), foo);
    ObjRef dup(Qor_DuplicateObj(word.get()));
    ResolvedCmdName *resPtr = Record(word.get());
    EXPECT_EQ(Record(dup.get()), resPtr);
    // Duplicating a word adds a holder to the record instead of copying it.
    EXPECT_EQ(resPtr->refCount, 2);
    /* A shared record is not rewritten: the re-resolved value gets its own. */
    QorRenameCommand(interp, "foo", "");
    Qor_Command again = Make("foo");
    // The rename to an empty name deleted the command, so the shared record is stale. Refilling it
    // in place would also change the other word; the duplicate therefore leaves it, which brings
    // the count back to 1.
    EXPECT_EQ(Lookup(dup.get()), again);
    EXPECT_NE(Record(dup.get()), resPtr);
    EXPECT_EQ(resPtr->refCount, 1);
    (void) bar;
}

TEST_F(CmdNames, NamesWithoutStringsOrInterpreter)
{
    Qor_Command answer = Make("42");
    /* An integer word gets its string before the lookup. */
    ObjRef number(Qor_NewIntObj(42));
    EXPECT_EQ(Lookup(number.get()), answer);
    EXPECT_EQ(Str(number.get()), "42");

    ObjRef word(Text("42"));
    // Without an interpreter there is no command table to search, and the word is returned with
    // its form untouched.
    EXPECT_EQ(Qor_GetCommandFromObj(nullptr, word.get()), nullptr);
    EXPECT_EQ(word->typePtr, nullptr);

    /* Setting a known command, then leaving an existing form alone. */
    Qor_Command other = Make("other");
    ObjRef set(Text("other"));
    QorSetCmdNameObj(interp, set.get(), AsCommand(other));
    EXPECT_EQ(set->typePtr, &qorCmdNameType);
    // The value already has the command-name form for \"other\", so this call changes nothing and
    // the lookup below still finds that command.
    QorSetCmdNameObj(interp, set.get(), AsCommand(answer));
    EXPECT_EQ(Lookup(set.get()), other);
}

TEST_F(Values, CommandNamesResolveToNothingWithoutCommands)
{
    ObjRef word(Text("no-such-command"));
    EXPECT_EQ(Qor_GetCommandFromObj(interp, word.get()), nullptr);
    EXPECT_EQ(word->typePtr, &qorCmdNameType);
    // Even a name that was never defined gets the type, with a null record. Code reading the form
    // has to test the pointer.
    EXPECT_EQ(word->internalRep.twoPtrValue.firstPtr, nullptr);
    EXPECT_EQ(Str(word.get()), "no-such-command");
}

/* ------------------------------------------------------------------------
 * Continuation lines.
 */

std::vector<int> Offsets(ContLineLoc *clLocPtr)
{
    std::vector<int> v;
    if (clLocPtr != nullptr) {
	// Runs up to and including num, because the entry after the last offset is the -1 terminator
	// and the tests check that as well. A null location list gives an empty vector, which differs
	// from a list holding just the terminator.
	for (int i = 0; i <= clLocPtr->num; i++) {
	    v.push_back(clLocPtr->loc[i]);
	}
    }
    return v;
}

TEST_F(Values, ContinuationLinesFollowTheirValue)
{
    ObjRef script(Text(std::string(30, 'x')));
    EXPECT_EQ(QorContinuationsGet(script.get()), nullptr);
    int offsets[] = {5, 10, 20};
    QorContinuationsEnter(script.get(), 3, offsets);
    EXPECT_EQ(Offsets(QorContinuationsGet(script.get())), (std::vector<int>{5, 10, 20, -1}));
    // Entering again replaces the earlier list instead of adding to it. The pointer is moved on by
    // two, so the single offset is 20.
    QorContinuationsEnter(script.get(), 1, offsets + 2);
    EXPECT_EQ(Offsets(QorContinuationsGet(script.get())), (std::vector<int>{20, -1}));

    ObjRef copy(Text("copy"));
    QorContinuationsCopy(copy.get(), script.get());
    EXPECT_EQ(Offsets(QorContinuationsGet(copy.get())), (std::vector<int>{20, -1}));
    ObjRef plain(Text("plain")), none(Text("none"));
    QorContinuationsCopy(plain.get(), none.get());
    // Copying from a value without an entry creates none for the target.
    EXPECT_EQ(QorContinuationsGet(plain.get()), nullptr);

    /* A value freed takes its entry with it (the address is only a key). */
    Qor_Obj *gonePtr = copy.release();
    // release gave up the ObjRef without dropping its reference, so this drop is the last one and
    // frees the value.
    Qor_DecrRefCount(gonePtr);
    EXPECT_EQ(QorContinuationsGet(gonePtr), nullptr);
}

TEST_F(Values, ContinuationEntriesGoWithEveryKindOfValue)
{
    /* Plain values take a short way back to the free list; their entries
     * must still go, while another value's entry stays. */
    struct Row { const char *what; Qor_Obj *(*make)(); };
    const Row rows[] = {
	{"integer", [] { return Qor_NewIntObj(7); }},
	{"double", [] { return Qor_NewDoubleObj(0.5); }},
	{"empty", [] { return Qor_NewObj(); }},
	{"string", [] { return Qor_NewStringObj("set a 1", -1); }},
	{"list", [] { Qor_Obj *e = Qor_NewIntObj(1); return Qor_NewListObj(1, &e); }},
    };
    // The first loop entries use just the 1; the keeper uses both offsets, which makes its list
    // easy to tell from theirs.
    int offsets[] = {1, 3};
    // Stays alive through the loop, so the table is not empty while the other values come and go.
    ObjRef keeper(Text("keeps its lines"));
    QorContinuationsEnter(keeper.get(), 2, offsets);
    for (const Row &row : rows) {
	Qor_Obj *objPtr = row.make();
	Qor_IncrRefCount(objPtr);
	QorContinuationsEnter(objPtr, 1, offsets);
	Qor_DecrRefCount(objPtr);
	EXPECT_EQ(QorContinuationsGet(objPtr), nullptr) << row.what;
	// Entries are found by address. If the freed value's entry had stayed, a new value at the same
	// address would inherit lines that are not its own.
	ObjRef next(row.make());	/* most likely the same record */
	EXPECT_EQ(QorContinuationsGet(next.get()), nullptr) << row.what << ", next value";
	EXPECT_EQ(Offsets(QorContinuationsGet(keeper.get())), (std::vector<int>{1, 3, -1}))
		<< row.what;
    }
    Qor_Obj *lastPtr = keeper.release();
    Qor_DecrRefCount(lastPtr);
    // With the keeper gone the table has no entries left, the state from which the last check adds
    // one again.
    EXPECT_EQ(QorContinuationsGet(lastPtr), nullptr);
    ObjRef after(Qor_NewIntObj(1));
    QorContinuationsEnter(after.get(), 1, offsets);
    EXPECT_EQ(Offsets(QorContinuationsGet(after.get())), (std::vector<int>{1, -1}))
	    << "entries work again once the table was empty";
}

TEST_F(Values, DerivedContinuationLines)
{
    struct Row { int start; std::vector<int> offsets; std::vector<int> expected; };
    // The piece has 10 characters, so with start 100 it covers offsets 100 to 109. In the first
    // row 105 and 108 lie inside and become 5 and 8, while 115 is left out. The second row shows
    // the edges: 100 becomes 0, 109 becomes 9, and 110 is already outside. If nothing falls
    // inside, no entry is made.
    const Row rows[] = {
	{100, {105, 108, 115, -1}, {5, 8, -1}},
	{100, {100, 109, 110, -1}, {0, 9, -1}},
	{100, {120, -1}, {}},
	{0, {-1}, {}},
    };
    for (const Row &row : rows) {
	ObjRef piece(Text("0123456789"));
	// The rows are const and the function takes a plain int pointer, so it works on a copy.
	std::vector<int> offsets = row.offsets;
	QorContinuationsEnterDerived(piece.get(), row.start, offsets.data());
	EXPECT_EQ(Offsets(QorContinuationsGet(piece.get())), row.expected)
		<< "start " << row.start << ", first offset " << row.offsets[0];
    }
}

TEST_F(Values, ContinuationTableIsFreedAtThreadExit)
{
    /* Entries left behind by a thread go with it; the sanitizer build checks. */
    Qor_Obj *survivor = Text("outlives the thread's entry");
    // This thread's reference keeps the value alive beyond the worker, whose table still has an
    // entry for it when the thread ends.
    Qor_IncrRefCount(survivor);
    std::thread worker([survivor] {
	int offsets[] = {1, 2};
	QorContinuationsEnter(survivor, 2, offsets);
	Qor_Obj *local = Qor_NewStringObj("local", -1);
	Qor_IncrRefCount(local);
	QorContinuationsEnter(local, 2, offsets);
	// Frees a value within the thread that entered it, so its entry goes before the thread's table
	// does.
	Qor_DecrRefCount(local);
	EXPECT_NE(QorContinuationsGet(survivor), nullptr);
    });
    worker.join();
    EXPECT_EQ(QorContinuationsGet(survivor), nullptr) << "tables are per thread";
    // Dropped after the join, by a thread whose own table has no entry for the value.
    Qor_DecrRefCount(survivor);
}

/* ------------------------------------------------------------------------
 * Representation text.
 */

std::string Pointer(const void *p)
{
    char buf[32];
    // The expected texts depend on the library printing addresses in the same form as %p does
    // here.
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

TEST_F(Values, RepresentationText)
{
    // Kept out of an ObjRef on purpose: the description must show a count of 0. For the same
    // reason no text is requested before, or it would no longer report a missing string. The
    // take-and-drop afterwards frees the value.
    Qor_Obj *num = Qor_NewIntObj(7);
    ObjRef desc1(QorObjRepresentation(num));
    EXPECT_EQ(Str(desc1.get()), "value is a int with a refcount of 0, object pointer at "
	    + Pointer(num) + ", internal representation "
	    + Pointer(num->internalRep.twoPtrValue.firstPtr) + ":"
	    + Pointer(num->internalRep.twoPtrValue.secondPtr) + ", no string representation");
    Qor_IncrRefCount(num);
    Qor_DecrRefCount(num);

    struct Row { std::string text; std::string shown; };
    // At most 16 bytes are shown. Exactly 16 letters appear whole, and the seventeenth brings the
    // dots. In the last row the two-byte character takes bytes 16 and 17, so the cut falls back to
    // the 15 letters before it.
    const Row rows[] = {
	{"abcdefghijklmnopqrst", "abcdefghijklmnop..."},
	{"abcdefghijklmnop", "abcdefghijklmnop"},
	{"abcdefghijklmnopq", "abcdefghijklmnop..."},
	{"", ""},
	/* A character straddling byte 16 is left out whole. */
	{"abcdefghijklmno\xC3\xA9xyz", "abcdefghijklmno..."},
    };
    for (const Row &row : rows) {
	ObjRef text(Text(row.text));
	// The second holder gives the count of 2 that the expected text names.
	ObjRef second(text.get());
	ObjRef desc(QorObjRepresentation(text.get()));
	EXPECT_EQ(Str(desc.get()), "value is a pure string with a refcount of 2,"
		" object pointer at " + Pointer(text.get()) + ", string representation \""
		+ row.shown + "\"");
    }
}

/* ------------------------------------------------------------------------
 * A host program in C.
 */

TEST(ValuesFromC, BasicValues)
{
    // The C side returns 0 when its checks pass and otherwise the number of the step that failed,
    // which the failure output then shows.
    EXPECT_EQ(QorCTestBasicValues(), 0) << "first failed step";
}

}  // namespace
