// Dictionaries: conversion from text and lists, the canonical string form,
// insertion order, iteration, nested key paths and the value type's
// copying and freeing.
#include "qorInt.h"
#include "qortestutil.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;


// The entries in iteration order.
Pairs
PairsOf(Qor_Obj *dict)
{
    // The argument must convert to a dictionary, or the expectation below fails. The helpers that
    // return a value use EXPECT rather than ASSERT because gtest's ASSERT macros return without a
    // value and so compile only in void functions.
    Pairs out;
    Qor_DictSearch search;
    Qor_Obj *k, *v;
    int done;
    EXPECT_EQ(QOR_OK, Qor_DictObjFirst(nullptr, dict, &search, &k, &v, &done));
    // The search is walked to its end. A caller that stops earlier has to end it with
    // Qor_DictObjDone, as EarlyDoneAndEmptySearch does.
    for (; !done; Qor_DictObjNext(&search, &k, &v, &done)) {
	out.emplace_back(Str(k), Str(v));
    }
    return out;
}

// Joins the entries into one line: a with 3 and b with 2 give { "a"->"3" "b"->"2" }, and no
// entries give { }. Comparing two such strings checks content and order together, and a mismatch
// prints both sides in full.
std::string
Show(const Pairs &p)
{
    std::string out = "{";
    for (const auto &[k, v] : p) {
	out += " \"" + k + "\"->\"" + v + "\"";
    }
    return out + " }";
}

// Puts the pairs one by one, so a repeated key keeps its first place and ends with its last value.
// The NewText temporaries live until the end of the put statement; after that the dictionary's own
// references keep keys and values alive.
ObjRef
DictOf(const Pairs &pairs)
{
    ObjRef d(Qor_NewDictObj());
    for (const auto &[k, v] : pairs) {
	EXPECT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(), NewText(k).get(),
		NewText(v).get()));
    }
    return d;
}

std::string
Get(Qor_Obj *dict, std::string_view key)
{
    Qor_Obj *v;
    EXPECT_EQ(QOR_OK, Qor_DictObjGet(nullptr, dict, NewText(key).get(), &v));
    // A missing key is not an error: the lookup returns QOR_OK with a null value. The marker keeps
    // that apart from a key whose value is the empty string.
    return v ? Str(v) : "<none>";
}

class DictTest : public ::testing::Test {
protected:
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    std::string Result() { return Qor_GetStringResult(interp); }
    std::string ErrorCode() {
	// errorCode may be null when no code has been set, which reads as an empty string here.
	Qor_Obj *code = AsInterp(interp)->errorCode;
	return code ? Str(code) : "";
    }

    Qor_Interp *interp = nullptr;
};

// ------------------------------------------------------------ conversion

TEST(DictConvert, TextGivesEntriesInFirstOrderWithLastValue)
{
    struct Case { std::string text; Pairs pairs; };
    // A repeated key replaces the value but not the place. In "a 1 b 2 a 3" the a entry is made
    // first, b follows, and the last pair only changes a to 3, so six words give two entries, a 3
    // and b 2.
    const Case cases[] = {
	{"", {}},
	{"   \n\t ", {}},
	{"a 1", {{"a", "1"}}},
	{"a 1 b 2 a 3", {{"a", "3"}, {"b", "2"}}},
	{"  x   {y z}  \"q r\" {} ", {{"x", "y z"}, {"q r", ""}}},
	{"a\\ b c\\td", {{"a b", "c\td"}}},
	{"{} {}", {{"", ""}}},
	{"k {{nested} braces}", {{"k", "{nested} braces"}}},
	{"#h 1 x #y", {{"#h", "1"}, {"x", "#y"}}},
	{"a 1 b 2 c 3 b 4 a 5 d 6", {{"a", "5"}, {"b", "4"}, {"c", "3"},
	    {"d", "6"}}},
    };
    for (const auto &c : cases) {
	ObjRef d = NewText(c.text);
	// Starting at -1 means a size that was not written cannot match an expected count, not even
	// the 0 of the empty inputs.
	int size = -1;
	ASSERT_EQ(QOR_OK, Qor_DictObjSize(nullptr, d.get(), &size))
		<< "input: " << c.text;
	EXPECT_EQ((int) c.pairs.size(), size) << "input: " << c.text;
	EXPECT_EQ(Show(c.pairs), Show(PairsOf(d.get()))) << "input: " << c.text;
	// Conversion keeps the text, however irregular.
	EXPECT_EQ(c.text, Str(d.get())) << "input: " << c.text;
	// The table is now cached in the value itself, next to the text it came from.
	EXPECT_EQ(&qorDictType, d->typePtr);
    }
}

TEST_F(DictTest, MalformedTextFailsWithMessageAndCodeKeepingOldForm)
{
    struct Case { std::string text, message; };
    // Two kinds of failure share one error code: text that does not split as a list, and a list
    // with an odd number of elements. Trailing blanks add no element, so "a 1 b   " still has
    // three and b lacks a value.
    const Case cases[] = {
	{"a", "missing value to go with key"},
	{"a 1 b", "missing value to go with key"},
	{"a 1 b   ", "missing value to go with key"},
	{"a {1", "unmatched open brace in list"},
	{"a \"1", "unmatched open quote in list"},
	{"{a}b 1", "list element in braces followed by \"b\" instead of space"},
	{"a 1 \"b\"c 2", "list element in quotes followed by \"c\" instead of space"},
    };
    for (const auto &c : cases) {
	ObjRef d = NewText(c.text);
	int size;
	EXPECT_EQ(QOR_ERROR, Qor_DictObjSize(interp, d.get(), &size))
		<< "input: " << c.text;
	EXPECT_EQ(c.message, Result()) << "input: " << c.text;
	EXPECT_EQ("QOR VALUE DICTIONARY", ErrorCode()) << "input: " << c.text;
	// A failed conversion changes neither the text nor the type, so the value stays usable as
	// whatever it was before.
	EXPECT_EQ(c.text, Str(d.get()));
	EXPECT_NE(&qorDictType, d->typePtr) << "input: " << c.text;
	// Without an interpreter the failure is only the code.
	EXPECT_EQ(QOR_ERROR, Qor_DictObjSize(nullptr, d.get(), &size));
    }
}

TEST_F(DictTest, ListConvertsFromElementsAndShowsDuplicatesInText)
{
    // holders owns the references and objv is the plain pointer array the list constructor takes.
    // The six elements are reused below: the first three leave b without a value, and the first
    // four make a list without duplicates.
    std::vector<ObjRef> holders;
    std::vector<Qor_Obj *> objv;
    for (const char *s : {"a", "1", "b", "x y", "a", "3"}) {
	holders.push_back(NewText(s));
	objv.push_back(holders.back().get());
    }
    ObjRef list(Qor_NewListObj((int) objv.size(), objv.data()));
    // A list built from elements has no text yet, so the text read further down must be produced
    // during or after the conversion.
    ASSERT_EQ(nullptr, list->bytes);
    EXPECT_EQ(Show({{"a", "3"}, {"b", "x y"}}), Show(PairsOf(list.get())));
    // The element values themselves are the keys and values.
    Qor_Obj *v;
    ASSERT_EQ(QOR_OK, Qor_DictObjGet(nullptr, list.get(), objv[0], &v));
    // The second a pair wins, so the value found is the very object at index 5, not a copy of it.
    EXPECT_EQ(objv[5], v);
    // The table holds just two entries and could give only "a 3 b {x y}". The duplicate survives
    // because the text is made from the list before its elements are reduced to a table.
    EXPECT_EQ("a 1 b {x y} a 3", Str(list.get()));

    ObjRef odd(Qor_NewListObj(3, objv.data()));
    int size;
    EXPECT_EQ(QOR_ERROR, Qor_DictObjSize(interp, odd.get(), &size));
    EXPECT_EQ("missing value to go with key", Result());
    EXPECT_EQ("QOR VALUE DICTIONARY", ErrorCode());
    // The odd list keeps its list form after the failure.
    EXPECT_EQ(&qorListType, odd->typePtr);

    // A list without duplicates gets no text from converting.
    ObjRef plain(Qor_NewListObj(4, objv.data()));
    ASSERT_EQ(QOR_OK, Qor_DictObjSize(nullptr, plain.get(), &size));
    EXPECT_EQ(nullptr, plain->bytes);
    EXPECT_EQ("a 1 b {x y}", Str(plain.get()));
}

TEST(DictConvert, DictionaryConvertsToListWithoutText)
{
    ObjRef d = DictOf({{"a", "1"}, {"b c", "2"}, {"a", "3"}});
    int objc;
    Qor_Obj **objv;
    ASSERT_EQ(QOR_OK, Qor_ListObjGetElements(nullptr, d.get(), &objc, &objv));
    // The repeated a leaves two entries, hence four elements: a, 3, "b c", 2.
    ASSERT_EQ(4, objc);
    std::vector<std::string> got;
    for (int i = 0; i < objc; i++) {
	got.push_back(Str(objv[i]));
    }
    EXPECT_EQ((std::vector<std::string>{"a", "3", "b c", "2"}), got);
    // The elements are taken straight from the entries, so no text is generated on the way. Str
    // below then builds it from the list.
    EXPECT_EQ(nullptr, d->bytes);
    EXPECT_EQ("a 3 {b c} 2", Str(d.get()));

    // With text, the text is what gets split.
    ObjRef t = NewText("a 1 a 2");
    int size;
    ASSERT_EQ(QOR_OK, Qor_DictObjSize(nullptr, t.get(), &size));
    ASSERT_EQ(QOR_OK, Qor_ListObjLength(nullptr, t.get(), &objc));
    // The table has two entries and would give four elements only for distinct keys; here the
    // length 4 comes from splitting "a 1 a 2", which still holds both a pairs.
    EXPECT_EQ(4, objc);

    ObjRef empty(Qor_NewDictObj());
    ASSERT_EQ(QOR_OK, Qor_ListObjLength(nullptr, empty.get(), &objc));
    EXPECT_EQ(0, objc);
}

// ----------------------------------------------------------- string form

TEST(DictString, ChangeGivesCanonicalTextThatRoundTrips)
{
    struct Case { std::string text, canonical; };
    // Quoting follows the list rules: a leading # is braced in the first element only, unbalanced
    // braces are escaped with a backslash since they cannot sit inside braces, and other special
    // characters such as $, [ or a newline are covered by braces.
    const Case cases[] = {
	{"a 1 b 2 a 3", "a 3 b 2"},
	{"  x   {y z} ", "x {y z}"},
	{"{} {}", "{} {}"},
	{"#a #b", "{#a} #b"},
	{"a\\ b {c\\\\}", "{a b} {c\\\\}"},
	{"\"a\\{b\" \"\\\"x\\\"\"", "a\\{b {\"x\"}"},
	{"k \\{ l \\}", "k \\{ l \\}"},
	{"k {$x[y]}", "k {$x[y]}"},
	{"nl \"a\\nb\"", "nl {a\nb}"},
    };
    for (const auto &c : cases) {
	ObjRef d = NewText(c.text);
	Pairs before;
	// Removing a key that is not there leaves the entries alone but still drops the text. Without
	// this step Str would hand back the original input instead of the canonical form.
	ASSERT_EQ(QOR_OK, Qor_DictObjRemove(nullptr, d.get(),
		NewText("no such key").get())) << "input: " << c.text;
	before = PairsOf(d.get());
	EXPECT_EQ(c.canonical, Str(d.get())) << "input: " << c.text;
	// The canonical text reads back to the same entries.
	ObjRef again = NewText(Str(d.get()));
	EXPECT_EQ(Show(before), Show(PairsOf(again.get())))
		<< "input: " << c.text;
    }
}

TEST(DictString, EmptyDictionaryHasEmptyText)
{
    ObjRef d(Qor_NewDictObj());
    // The holder's reference is the only one, which makes the value unshared and lets the put and
    // remove below change it.
    EXPECT_EQ(0, d->refCount - 1);
    EXPECT_EQ(nullptr, d->bytes);
    EXPECT_EQ("", Str(d.get()));
    ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(), NewText("k").get(),
	    NewText("v").get()));
    // Removing the last entry returns the dictionary to the empty form, whose regenerated text is
    // again the empty string.
    ASSERT_EQ(QOR_OK, Qor_DictObjRemove(nullptr, d.get(), NewText("k").get()));
    EXPECT_EQ("", Str(d.get()));
}

// Generation on a thread with a small stack: recursing once per level
// would overflow it long before the innermost level.
TEST(DictString, DeepNestingOfDictsAndListsGeneratesIteratively)
{
    // Work order and result for the thread. Run is static so that it fits the signature
    // pthread_create wants, and it hands the text back through the job so that the checks run on
    // the test's own thread.
    struct Job {
	int depth;
	std::string text;
	static void *Run(void *arg) {
	    Job *job = static_cast<Job *>(arg);
	    ObjRef cur(Qor_NewDictObj());
	    Qor_DictObjPut(nullptr, cur.get(), NewText("z").get(), NewText("1").get());
	    for (int i = 0; i < job->depth; i++) {
		Qor_Obj *wrap;
		// Every third wrapper is a one-element list, the others are dictionaries with the key k,
		// so generation has to switch between the two types on the way down. Either kind adds
		// exactly one brace pair around what it holds.
		if (i % 3 == 2) {
		    Qor_Obj *elem = cur.get();
		    wrap = Qor_NewListObj(1, &elem);
		} else {
		    wrap = Qor_NewDictObj();
		    Qor_DictObjPut(nullptr, wrap, NewText("k").get(), cur.get());
		}
		// The wrapper already holds its own reference to the old value, so replacing cur does not
		// free the inner levels. When Run returns, the last reference to the whole nest is dropped
		// on this same small stack.
		cur = ObjRef(wrap);
	    }
	    job->text = Str(cur.get());
	    return nullptr;
	}
    };
    Job job{6001, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB spread over 6001 levels is about 43 bytes a level, less than a usual stack frame, so
    // recursion per level could not fit.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, &attr, Job::Run, &job));
    // The job lives on this function's stack and the thread writes into it, so the join must come
    // before the text is read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    const std::string &s = job.text;
    // The last index is 6000, and 6000 % 3 is 0, so the outermost value is a dictionary. Inside it
    // come a list (5999), two dictionaries (5998 and 5997) and the next list, which gives this
    // repeating start.
    EXPECT_EQ(0u, s.find("k {{k {k {{k {k {"));
    EXPECT_NE(std::string::npos, s.find("{z 1}"));
    size_t opens = 0, closes = 0;
    for (char ch : s) {
	opens += ch == '{';
	closes += ch == '}';
    }
    EXPECT_EQ(opens, closes);
    // One brace pair per wrapper; the innermost "z 1" adds none of its own. A level lost or quoted
    // with backslashes would change the count.
    EXPECT_EQ((size_t) job.depth, opens);
}

// ------------------------------------------------------- order and changes

TEST(DictOrder, PutKeepsPlaceAndRemovedKeysReturnAtTheEnd)
{
    // Kind p puts key and value; r removes the key and ignores the value.
    struct Op { char kind; std::string key, value; };
    struct Case { std::vector<Op> ops; Pairs expected; };
    // Replacing a value keeps the entry's place, while removing and putting again appends. With a,
    // b put, a removed and a put as 4, the order becomes b, a. Removing a key twice is accepted,
    // and removing the first, middle or last entry leaves the order of the rest intact.
    const Case cases[] = {
	{{{'p', "a", "1"}, {'p', "b", "2"}, {'p', "a", "3"}},
	    {{"a", "3"}, {"b", "2"}}},
	{{{'p', "a", "1"}, {'p', "b", "2"}, {'r', "a", ""}, {'p', "a", "4"}},
	    {{"b", "2"}, {"a", "4"}}},
	{{{'p', "a", "1"}, {'p', "b", "2"}, {'p', "c", "3"}, {'r', "b", ""}},
	    {{"a", "1"}, {"c", "3"}}},
	{{{'p', "a", "1"}, {'r', "a", ""}, {'r', "a", ""}}, {}},
	{{{'p', "a", "1"}, {'p', "b", "2"}, {'p', "c", "3"}, {'r', "c", ""},
	    {'p', "d", "4"}, {'r', "a", ""}},
	    {{"b", "2"}, {"d", "4"}}},
    };
    for (const auto &c : cases) {
	ObjRef d(Qor_NewDictObj());
	// Collects the steps, for example "pa pb ra pa ", so that a failure names the sequence that
	// led to it.
	std::string trail;
	for (const auto &op : c.ops) {
	    trail += std::string(1, op.kind) + op.key + " ";
	    if (op.kind == 'p') {
		ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(),
			NewText(op.key).get(), NewText(op.value).get()));
	    } else {
		ASSERT_EQ(QOR_OK, Qor_DictObjRemove(nullptr, d.get(),
			NewText(op.key).get()));
	    }
	}
	EXPECT_EQ(Show(c.expected), Show(PairsOf(d.get()))) << "ops: " << trail;
	int size;
	Qor_DictObjSize(nullptr, d.get(), &size);
	EXPECT_EQ((int) c.expected.size(), size) << "ops: " << trail;
    }
}

TEST(DictOrder, TextIsDiscardedOnChangeAndRegenerated)
{
    ObjRef d = NewText("a 1 b 2 a 3");
    int size;
    ASSERT_EQ(QOR_OK, Qor_DictObjSize(nullptr, d.get(), &size));
    EXPECT_EQ(2, size);
    EXPECT_EQ("a 1 b 2 a 3", Str(d.get()));
    // The put stores the value b already has, yet the text still goes. The regenerated form shows
    // the two real entries instead of the duplicate a in the input.
    ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(), NewText("b").get(),
	    NewText("2").get()));
    EXPECT_EQ(nullptr, d->bytes);
    EXPECT_EQ("a 3 b 2", Str(d.get()));
}

TEST(DictOrder, KeysMatchByStringAcrossValueRecords)
{
    ObjRef d(Qor_NewDictObj());
    ObjRef one(Qor_NewIntObj(1));
    ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(), one.get(),
	    NewText("int").get()));
    // Keys are compared by their string form: the integer 1 is found under the text "1", but not
    // under "01", which has the same number and a different string.
    EXPECT_EQ("int", Get(d.get(), "1"));
    EXPECT_EQ("<none>", Get(d.get(), "01"));
    EXPECT_EQ("<none>", Get(d.get(), ""));
    ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(), NewText("").get(),
	    NewText("empty").get()));
    // The empty string is an ordinary key. It was absent a moment ago and is found once it has
    // been put.
    EXPECT_EQ("empty", Get(d.get(), ""));
}

TEST(DictOrder, ValuesAndKeysHoldReferences)
{
    ObjRef key = NewText("k"), v1 = NewText("v1"), v2 = NewText("v2");
    {
	ObjRef d(Qor_NewDictObj());
	Qor_DictObjPut(nullptr, d.get(), key.get(), v1.get());
	// One reference belongs to the local holder and one to the dictionary.
	EXPECT_EQ(2, key->refCount);
	EXPECT_EQ(2, v1->refCount);
	// The key is equal but a different object. The entry swaps v1 for v2, releasing v1, and keeps
	// the key object it was created with.
	Qor_DictObjPut(nullptr, d.get(), NewText("k").get(), v2.get());
	EXPECT_EQ(1, v1->refCount);
	EXPECT_EQ(2, v2->refCount);
	EXPECT_EQ(2, key->refCount);	// the first key record stays
	// Putting the same value again must not free it.
	Qor_DictObjPut(nullptr, d.get(), key.get(), v2.get());
	EXPECT_EQ(2, v2->refCount);
	// Removing releases both the stored key and the value, although the key is named here by
	// another object with the same text.
	Qor_DictObjRemove(nullptr, d.get(), NewText("k").get());
	EXPECT_EQ(1, key->refCount);
	EXPECT_EQ(1, v2->refCount);
	// Leaves an entry in place so that the end of the block frees a dictionary that is not empty.
	// The counts checked after it show that freeing releases keys and values.
	Qor_DictObjPut(nullptr, d.get(), key.get(), v1.get());
    }
    EXPECT_EQ(1, key->refCount);
    EXPECT_EQ(1, v1->refCount);
}

TEST(DictOrder, ManyKeysStayInOneRecord)
{
    const int n = 100000;
    ObjRef d(Qor_NewDictObj());
    // The address of the table record is noted while it is empty and compared after the inserts:
    // growth must happen inside the record, not by replacing it.
    Dict *rep = QorDictRepPtr(d.get());
    for (int i = 0; i < n; i++) {
	ObjRef k(Qor_NewIntObj(i));
	// The value is passed without a holder, so the dictionary's reference is what keeps it alive.
	// The key has a holder that lets go at the end of each pass.
	ASSERT_EQ(QOR_OK, Qor_DictObjPut(nullptr, d.get(), k.get(),
		Qor_NewIntObj(i * 2)));
    }
    EXPECT_EQ(rep, QorDictRepPtr(d.get()));
    int size;
    Qor_DictObjSize(nullptr, d.get(), &size);
    EXPECT_EQ(n, size);
    // Samples 101 keys, from 0 to 99700 in steps of 997, rather than looking up all of them.
    for (int i = 0; i < n; i += 997) {
	EXPECT_EQ(std::to_string(i * 2), Get(d.get(), std::to_string(i)));
    }
    Qor_DictSearch search;
    Qor_Obj *k;
    int done, count = 0, inOrder = 1;
    Qor_DictObjFirst(nullptr, d.get(), &search, &k, nullptr, &done);
    for (; !done; Qor_DictObjNext(&search, &k, nullptr, &done)) {
	// The keys were inserted as 0, 1, 2 and so on, so the running count is also the expected key.
	// One mismatch clears inOrder for good, which reports a single failure instead of one per key.
	inOrder &= Str(k) == std::to_string(count++);
    }
    EXPECT_EQ(n, count);
    EXPECT_TRUE(inOrder);
}

// ---------------------------------------------------- copying and freeing

TEST(DictCopy, DuplicateHasItsOwnTable)
{
    ObjRef d = DictOf({{"a", "1"}, {"b", "2"}});
    ObjRef copy(Qor_DuplicateObj(d.get()));
    ASSERT_EQ(&qorDictType, copy->typePtr);
    // The copy has a table of its own, so the put and remove on it below must not show in the
    // original.
    EXPECT_NE(QorDictRepPtr(d.get()), QorDictRepPtr(copy.get()));
    Qor_DictObjPut(nullptr, copy.get(), NewText("c").get(), NewText("3").get());
    Qor_DictObjRemove(nullptr, copy.get(), NewText("a").get());
    EXPECT_EQ("a 1 b 2", Str(d.get()));
    EXPECT_EQ("b 2 c 3", Str(copy.get()));

    // The original has text by now, because it was compared as a string above. This copy must
    // carry the entries but not that text.
    ObjRef bare(QorDictDupNoString(d.get()));
    EXPECT_EQ(nullptr, bare->bytes);
    EXPECT_EQ(Show(PairsOf(d.get())), Show(PairsOf(bare.get())));
}

TEST(DictCopy, IterationOutlivesItsValue)
{
    // Held by hand instead of through an ObjRef, so that the last reference can be dropped in the
    // middle of the search.
    Qor_Obj *d = Qor_NewDictObj();
    Qor_IncrRefCount(d);
    Qor_DictObjPut(nullptr, d, NewText("a").get(), NewText("1").get());
    Qor_DictObjPut(nullptr, d, NewText("b").get(), NewText("2").get());
    Qor_DictSearch search;
    Qor_Obj *k, *v;
    int done;
    ASSERT_EQ(QOR_OK, Qor_DictObjFirst(nullptr, d, &search, &k, &v, &done));
    // Frees the value while the search is open. The search holds its own reference to the table,
    // so the keys and values read from here on stay valid.
    Qor_DecrRefCount(d);
    EXPECT_EQ("a", Str(k));
    Qor_DictObjNext(&search, &k, &v, &done);
    ASSERT_FALSE(done);
    EXPECT_EQ("b", Str(k));
    EXPECT_EQ("2", Str(v));
    Qor_DictObjNext(&search, &k, &v, &done);
    EXPECT_TRUE(done);
    // Stepping again after the end is allowed and just reports done once more; so is the
    // Qor_DictObjDone that follows.
    Qor_DictObjNext(&search, &k, &v, &done);
    EXPECT_TRUE(done);
    Qor_DictObjDone(&search);
}

TEST(DictCopy, EarlyDoneAndEmptySearch)
{
    ObjRef d = DictOf({{"a", "1"}, {"b", "2"}});
    Qor_DictSearch search;
    int done;
    ASSERT_EQ(QOR_OK, Qor_DictObjFirst(nullptr, d.get(), &search, nullptr,
	    nullptr, &done));
    EXPECT_FALSE(done);
    // One reference is the value's own and one belongs to the open search.
    EXPECT_EQ(2, QorDictRepPtr(d.get())->refCount);
    Qor_DictObjDone(&search);
    // The second call must release nothing. If it did, the count would fall below the value's own
    // reference and the table would be freed under it.
    Qor_DictObjDone(&search);
    EXPECT_EQ(1, QorDictRepPtr(d.get())->refCount);

    ObjRef empty(Qor_NewDictObj());
    ASSERT_EQ(QOR_OK, Qor_DictObjFirst(nullptr, empty.get(), &search, nullptr,
	    nullptr, &done));
    EXPECT_TRUE(done);
    // An empty dictionary ends the search at once. The epoch is then -1 and the table count is
    // back to, or still at, 1, so the search holds nothing.
    EXPECT_EQ(-1, search.epoch);
    EXPECT_EQ(1, QorDictRepPtr(empty.get())->refCount);
    Qor_DictObjDone(&search);
}

TEST_F(DictTest, FirstOnMalformedTextFails)
{
    ObjRef bad = NewText("a {");
    Qor_DictSearch search;
    int done = 7;
    EXPECT_EQ(QOR_ERROR, Qor_DictObjFirst(interp, bad.get(), &search, nullptr,
	    nullptr, &done));
    EXPECT_EQ("unmatched open brace in list", Result());
    Qor_Obj *v = NewText("x").get();
    EXPECT_EQ(QOR_ERROR, Qor_DictObjGet(interp, bad.get(), NewText("a").get(), &v));
    // A lookup that fails in conversion still stores null, so a caller does not go on with the
    // pointer it had in the variable before.
    EXPECT_EQ(nullptr, v);
}

// ----------------------------------------------------------- nested paths

std::vector<ObjRef>
Keys(std::initializer_list<const char *> names)
{
    std::vector<ObjRef> out;
    for (const char *n : names) {
	out.push_back(NewText(n));
    }
    return out;
}

// Borrows the pointers in the form the key list functions take. No references are added, so the
// argument must outlive the result.
std::vector<Qor_Obj *>
Raw(const std::vector<ObjRef> &refs)
{
    std::vector<Qor_Obj *> out;
    for (const auto &r : refs) {
	out.push_back(r.get());
    }
    return out;
}

TEST(DictPath, PutKeyListCreatesAndUpdatesNestedDictionaries)
{
    struct Case { std::string start; std::vector<std::string> keys;
	std::string value, expected; };
    // Missing levels are created as nested dictionaries, and existing entries keep their place at
    // every level. An empty value such as y in "x {y {}}" counts as an empty dictionary. The last
    // row shows that both the outer and the inner dictionary on the path get fresh canonical text.
    const Case cases[] = {
	{"", {"x", "y", "z"}, "1", "x {y {z 1}}"},
	{"a b", {"x", "y", "z"}, "1", "a b x {y {z 1}}"},
	{"x {y {z 0 w 2}} q 1", {"x", "y", "z"}, "9", "x {y {z 9 w 2}} q 1"},
	{"x {y {}}", {"x", "y", "new"}, "v", "x {y {new v}}"},
	{"k old", {"k"}, "new", "k new"},
	{"x   {a  1}", {"x", "b"}, "2", "x {a 1 b 2}"},
    };
    for (const auto &c : cases) {
	ObjRef d = NewText(c.start);
	std::vector<ObjRef> holders;
	for (const auto &k : c.keys) {
	    holders.push_back(NewText(k));
	}
	auto keyv = Raw(holders);
	ASSERT_EQ(QOR_OK, Qor_DictObjPutKeyList(nullptr, d.get(),
		(int) keyv.size(), keyv.data(), NewText(c.value).get()))
		<< "start: " << c.start;
	EXPECT_EQ(c.expected, Str(d.get())) << "start: " << c.start;
	// The parent links used during the walk must be gone once the put is complete.
	EXPECT_EQ(nullptr, QorDictRepPtr(d.get())->chain);
    }
}

TEST(DictPath, SharedInnerDictionariesAreCopiedNotChanged)
{
    ObjRef inner = DictOf({{"z", "0"}});
    ObjRef outer(Qor_NewDictObj());
    Qor_DictObjPut(nullptr, outer.get(), NewText("x").get(), inner.get());
    (void) Str(outer.get());
    auto keys = Keys({"x", "z"});
    auto keyv = Raw(keys);
    // inner is held both by the local variable and by outer, so the write has to copy it first.
    // outer already has text from the line above, which must be dropped although the change
    // happens one level down.
    ASSERT_EQ(QOR_OK, Qor_DictObjPutKeyList(nullptr, outer.get(), 2,
	    keyv.data(), NewText("1").get()));
    EXPECT_EQ("z 0", Str(inner.get()));
    EXPECT_EQ("x {z 1}", Str(outer.get()));
    Qor_Obj *now;
    Qor_DictObjGet(nullptr, outer.get(), keyv[0], &now);
    EXPECT_NE(inner.get(), now);
    // Only outer holds the copy now. That makes it unshared, which is what lets the second put
    // below change it in place.
    EXPECT_EQ(1, now->refCount);

    // An unshared inner dictionary is changed in place.
    ASSERT_EQ(QOR_OK, Qor_DictObjPutKeyList(nullptr, outer.get(), 2,
	    keyv.data(), NewText("2").get()));
    Qor_Obj *after;
    Qor_DictObjGet(nullptr, outer.get(), keyv[0], &after);
    EXPECT_EQ(now, after);
    EXPECT_EQ("x {z 2}", Str(outer.get()));
}

TEST_F(DictTest, RemoveKeyListNeedsThePathButNotTheLastKey)
{
    struct Case { std::vector<const char *> keys; int code;
	std::string expected, message, errorCode; };
    // A missing last key is accepted, since there is nothing left to remove, but a missing key
    // before it is an error. In the last row the value of d is 3, a single word, so it cannot be
    // converted to a dictionary to look in.
    const Case cases[] = {
	{{"a", "b"}, QOR_OK, "a {c 2} d 3", "", ""},
	{{"a", "zz"}, QOR_OK, "a {b 1 c 2} d 3", "", ""},
	{{"d"}, QOR_OK, "a {b 1 c 2}", "", ""},
	{{"zz", "b"}, QOR_ERROR, "a {b 1 c 2} d 3",
	    "key \"zz\" not known in dictionary", "QOR LOOKUP DICT zz"},
	{{"a b", "b"}, QOR_ERROR, "a {b 1 c 2} d 3",
	    "key \"a b\" not known in dictionary", "QOR LOOKUP DICT {a b}"},
	{{"d", "x"}, QOR_ERROR, "a {b 1 c 2} d 3",
	    "missing value to go with key", "QOR VALUE DICTIONARY"},
    };
    for (const auto &c : cases) {
	ObjRef d = NewText("a {b 1 c 2} d 3");
	std::vector<ObjRef> holders;
	for (const char *k : c.keys) {
	    holders.push_back(NewText(k));
	}
	auto keyv = Raw(holders);
	std::string where = "first key: " + std::string(c.keys[0]);
	// The interpreter is shared by all rows, so the message of an earlier failure is cleared
	// first.
	Qor_ResetResult(interp);
	ASSERT_EQ(c.code, Qor_DictObjRemoveKeyList(interp, d.get(),
		(int) keyv.size(), keyv.data())) << where;
	// On failure the expected text equals the input, so an unsuccessful removal changes nothing.
	EXPECT_EQ(c.expected, Str(d.get())) << where;
	if (c.code != QOR_OK) {
	    EXPECT_EQ(c.message, Result()) << where;
	    EXPECT_EQ(c.errorCode, ErrorCode()) << where;
	}
    }
}

TEST_F(DictTest, TracePathReadExistsAndErrors)
{
    ObjRef d = NewText("a {b {c 1}} s text");
    struct Case { std::vector<const char *> keys; int flags;
	const char *expect; };	// null: error; "-": does not exist
    // The walk converts the value it ends on as well, not just the ones it passes through. So s
    // with the value "text" is an error even with DICT_PATH_EXISTS, which covers missing keys
    // only, and a b c fails because 1 is not a dictionary. With no keys the starting dictionary
    // itself is returned.
    const Case cases[] = {
	{{"a", "b"}, DICT_PATH_READ, "c 1"},
	{{}, DICT_PATH_READ, "a {b {c 1}} s text"},
	{{"a", "x"}, DICT_PATH_READ, nullptr},
	{{"a", "x"}, DICT_PATH_EXISTS, "-"},
	{{"x", "y"}, DICT_PATH_EXISTS, "-"},
	{{"s"}, DICT_PATH_EXISTS, nullptr},
	{{"a", "b", "c"}, DICT_PATH_READ, nullptr},
    };
    for (const auto &c : cases) {
	std::vector<ObjRef> holders;
	for (const char *k : c.keys) {
	    holders.push_back(NewText(k));
	}
	auto keyv = Raw(holders);
	Qor_Obj *got = QorTraceDictPath(interp, d.get(), (int) keyv.size(),
		keyv.data(), c.flags);
	std::string where = "keys: " + std::to_string(c.keys.size())
		+ " flags: " + std::to_string(c.flags);
	if (c.expect == nullptr) {
	    EXPECT_EQ(nullptr, got) << where;
	} else if (std::string(c.expect) == "-") {
	    EXPECT_EQ(DICT_PATH_NOT_EXIST, got) << where;
	} else {
	    // Null and the marker for a missing key are both ruled out before Str reads the result as
	    // an object.
	    ASSERT_NE(nullptr, got) << where;
	    ASSERT_NE(DICT_PATH_NOT_EXIST, got) << where;
	    EXPECT_EQ(c.expect, Str(got)) << where;
	}
    }
    // Reading leaves the text alone.
    EXPECT_EQ("a {b {c 1}} s text", Str(d.get()));
}

// A walk for update that stops early must not leave parent links behind.
TEST(DictPath, UpdateWalkThatStopsLeavesNoLinks)
{
    struct Case { std::vector<const char *> keys; int flags; };
    // The third key is where the walk stops, with q still to go. zz is missing, with and without
    // the exists flag, and s holds the single word x, which does not convert to a dictionary.
    const Case cases[] = {
	{{"a", "b", "zz", "q"}, DICT_PATH_UPDATE | DICT_PATH_EXISTS},
	{{"a", "b", "zz", "q"}, DICT_PATH_UPDATE},
	{{"a", "b", "s", "q"}, DICT_PATH_UPDATE},
    };
    for (const auto &c : cases) {
	ObjRef d = NewText("a {b {c 1 s {x}}}");
	std::vector<ObjRef> holders;
	for (const char *k : c.keys) {
	    holders.push_back(NewText(k));
	}
	auto keyv = Raw(holders);
	Qor_Obj *got = QorTraceDictPath(nullptr, d.get(), (int) keyv.size(),
		keyv.data(), c.flags);
	std::string where = "third key: " + std::string(c.keys[2]);
	EXPECT_TRUE(got == nullptr || got == DICT_PATH_NOT_EXIST) << where;
	Qor_Obj *inner = d.get();
	for (int i = 0; i < 2; i++) {
	    // inner is both the dictionary searched and the place for the result, so each pass goes
	    // one level down: first the value of a, then the value of b.
	    ASSERT_EQ(QOR_OK, Qor_DictObjGet(nullptr, inner, keyv[i], &inner));
	    EXPECT_EQ(nullptr, QorDictRepPtr(inner)->chain) << where;
	}
    }
}

// ----------------------------------------------------------------- panics

using DictDeathTest = ::testing::Test;

TEST(DictDeathTest, MisuseIsFatal)
{
    // In this style gtest runs the test binary again for each death test instead of carrying on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ObjRef d = DictOf({{"a", "1"}, {"b", "2"}});
    ObjRef other = d;	// now shared
    EXPECT_DEATH(Qor_DictObjPut(nullptr, d.get(), NewText("k").get(),
	    NewText("v").get()), "Qor_DictObjPut called with shared object");
    EXPECT_DEATH(Qor_DictObjRemove(nullptr, d.get(), NewText("a").get()),
	    "Qor_DictObjRemove called with shared object");
    // Drops the second reference, so that the calls below die on the empty key list and not on the
    // check for sharing.
    other = ObjRef();
    EXPECT_DEATH(Qor_DictObjPutKeyList(nullptr, d.get(), 0, nullptr,
	    NewText("v").get()), "Qor_DictObjPutKeyList called with empty key list");
    EXPECT_DEATH(Qor_DictObjRemoveKeyList(nullptr, d.get(), 0, nullptr),
	    "Qor_DictObjRemoveKeyList called with empty key list");
    // Giving a new value to an existing key already counts as a modification, and the next step of
    // the open search notices it. The statement runs in the child process, so d is unchanged here.
    EXPECT_DEATH({
	Qor_DictSearch search;
	int done;
	Qor_DictObjFirst(nullptr, d.get(), &search, nullptr, nullptr, &done);
	Qor_DictObjPut(nullptr, d.get(), NewText("a").get(), NewText("9").get());
	Qor_DictObjNext(&search, nullptr, nullptr, &done);
    }, "concurrent dictionary modification and search");
}

// ------------------------------------------------------ the dict command
//
// Scripts run against the dict ensemble; two test-only commands stand in
// for variable access and for completion codes.

int
TestSetCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    // Three words store a value and any other count reads one. Both calls return null on failure
    // and leave the message in the interpreter, so the error return below needs no text of its
    // own.
    Qor_Obj *v = objc == 3
	    ? Qor_ObjSetVar2(interp, objv[1], nullptr, objv[2], QOR_LEAVE_ERR_MSG)
	    : Qor_ObjGetVar2(interp, objv[1], nullptr, QOR_LEAVE_ERR_MSG);
    if (v == nullptr) {
	return QOR_ERROR;
    }
    Qor_SetObjResult(interp, v);
    return QOR_OK;
}

int
TestUnsetCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const objv[])
{
    return QorObjUnsetVar2(interp, objv[1], nullptr, QOR_LEAVE_ERR_MSG);
}

// code N ?value?: completes with code N and the value as result.
int
TestCodeCmd(ClientData, Qor_Interp *interp, int objc, Qor_Obj *const objv[])
{
    int code;
    Qor_GetIntFromObj(nullptr, objv[1], &code);
    // Without a value the result is left as it is. "code 1 boom" fails with boom as the message.
    if (objc > 2) {
	Qor_SetObjResult(interp, objv[2]);
    }
    return code;
}

struct ScriptCase {
    const char *script;
    int code;
    const char *result;
    const char *errorCode;	// checked for errors only
};

class DictCmdTest : public DictTest {
protected:
    void SetUp() override {
	// The base class creates the interpreter, which must exist before commands can be added to it.
	DictTest::SetUp();
	Qor_CreateObjCommand(interp, "set", TestSetCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "code", TestCodeCmd, nullptr, nullptr);
	Qor_CreateObjCommand(interp, "unset", TestUnsetCmd, nullptr, nullptr);
	QorInitDictCmd(interp);
    }
    struct Outcome { int code; std::string result, errorCode; };
    Outcome Run(const std::string &script) {
	Qor_AllowExceptions(interp);
	int code = Qor_Eval(interp, script.c_str());
	// The strings are copied out, so an Outcome stays valid after later scripts replace the
	// interpreter's result. The error code is read only on failure.
	return {code, Result(), code == QOR_ERROR ? ErrorCode() : ""};
    }
    // Each row: the script's code, result and, for errors with one given,
    // its error code.
    template <size_t N>
    void Check(const ScriptCase (&cases)[N]) {
	for (const auto &c : cases) {
	    Outcome out = Run(c.script);
	    EXPECT_EQ(c.code, out.code) << "script: " << c.script;
	    EXPECT_EQ(c.result, out.result) << "script: " << c.script;
	    if (c.code == QOR_ERROR && *c.errorCode) {
		EXPECT_EQ(c.errorCode, out.errorCode) << "script: " << c.script;
	    }
	}
    }
    std::string ErrorInfo() {
	Qor_Obj *ei = AsInterp(interp)->errorInfo;
	return ei ? Str(ei) : "";
    }
};



TEST_F(DictCmdTest, InfoReportsTheTable)
{
    Outcome out = Run("dict info {a 1 b 2}");
    ASSERT_EQ(QOR_OK, out.code);
    // Position 0 means that the result must start with this line; what follows it is not checked.
    EXPECT_EQ(0u, out.result.find("2 entries in table, 4 buckets\n"))
	    << out.result;
}


TEST_F(DictCmdTest, FailedIncrLeavesVariableAlone)
{
    ASSERT_EQ(QOR_OK, Run("set d {a 1}").code);
    Outcome out = Run("dict incr d k x");
    EXPECT_EQ(QOR_ERROR, out.code);
    EXPECT_EQ("expected integer but got \"x\"", out.result);
    EXPECT_NE(std::string::npos, ErrorInfo().find("\n    (reading increment)"))
	    << ErrorInfo();
    EXPECT_EQ("a 1", Run("set d").result);
    out = Run("dict incr missing k x");
    EXPECT_EQ(QOR_ERROR, out.code);
    // The variable did not exist before the failing dict incr, and the failure must not create it.
    EXPECT_EQ(QOR_ERROR, Run("set missing").code);
}

// A dictionary held only by its variable is changed in place.
TEST_F(DictCmdTest, UnsharedVariableValueIsChangedInPlace)
{
    ASSERT_EQ(QOR_OK, Run("dict set d k0 0").code);
    // A plain pointer on purpose of the check: an ObjRef would add a reference, make the value
    // shared and force the next command to copy it.
    Qor_Obj *before = Qor_GetVar2Ex(interp, "d", nullptr, 0);
    Dict *rep = QorDictRepPtr(before);
    for (const char *script : {"dict set d k1 1", "dict incr d k0",
	    "dict lappend d k2 x", "dict append d k3 y", "dict unset d k1"}) {
	ASSERT_EQ(QOR_OK, Run(script).code) << script;
	Qor_Obj *now = Qor_GetVar2Ex(interp, "d", nullptr, 0);
	EXPECT_EQ(before, now) << script;
	EXPECT_EQ(rep, QorDictRepPtr(now)) << script;
    }
    // k0 was raised from 0 to 1, k1 was added and removed again, and k2 and k3 were created by
    // lappend and append on missing keys.
    EXPECT_EQ("k0 1 k2 x k3 y", Run("set d").result);
}

TEST_F(DictCmdTest, SharedValuesAreCopied)
{
    ASSERT_EQ(QOR_OK, Run("set d {a {x 1} b 2}; set e $d").code);
    // d and e share one value at this point. The write has to copy the outer dictionary and the
    // inner {x 1} too, or the 9 would show up in d.
    ASSERT_EQ(QOR_OK, Run("dict set e a x 9").code);
    EXPECT_EQ("a {x 1} b 2", Run("set d").result);
    EXPECT_EQ("a {x 9} b 2", Run("set e").result);
    ASSERT_EQ(QOR_OK, Run("set f $d; dict lappend f b 3").code);
    EXPECT_EQ("a {x 1} b 2", Run("set d").result);
    EXPECT_EQ("a {x 1} b {2 3}", Run("set f").result);
}


TEST_F(DictCmdTest, BodyErrorsNameTheirLine)
{
    struct Case { const char *script, *line; };
    const Case cases[] = {
	{"dict for {k v} {a 1} {\n\ncode 1 boom}",
	    "\n    (\"dict for\" body line 3)"},
	{"dict map {k v} {a 1} {code 1 boom}",
	    "\n    (\"dict map\" body line 1)"},
	{"dict filter {a 1} script {k v} {\ncode 1 boom}",
	    "\n    (\"dict filter\" script line 2)"},
    };
    for (const auto &c : cases) {
	EXPECT_EQ(QOR_ERROR, Run(c.script).code) << c.script;
	EXPECT_NE(std::string::npos, ErrorInfo().find(c.line))
		<< "script: " << c.script << "\nerrorInfo: " << ErrorInfo();
    }
}

// The body changing the iterated dictionary must not trip the iteration.
TEST_F(DictCmdTest, BodyMayChangeTheIteratedVariable)
{
    // The loop goes over the value that $d had at the start. That value is shared with the loop,
    // so dict set gives the variable a changed copy, and the new keys aa and bb are not visited.
    Outcome out = Run("set d {a 1 b 2}; "
	    "dict for {k v} $d {dict set d $k$k $v}; set d");
    EXPECT_EQ(QOR_OK, out.code) << out.result;
    EXPECT_EQ("a 1 b 2 aa 1 bb 2", out.result);
    // The second pass unsets b again, which is accepted for a missing key. The result still has
    // both entries because it is built from the value being iterated.
    out = Run("set d {a 1 b 2}; dict map {k v} $d {dict unset d b; set v}");
    EXPECT_EQ(QOR_OK, out.code) << out.result;
    EXPECT_EQ("a 1 b 2", out.result);
}


TEST_F(DictCmdTest, UpdateAndWithBodyErrorsAreNamed)
{
    struct Case { const char *script, *line, *after; };
    // In the first row x stands for the key a, so x set to 2 becomes a 2. In the second row the
    // key itself is the variable name.
    const Case cases[] = {
	{"set d {a 1}; dict update d a x {set x 2; code 1 boom}",
	    "\n    (body of \"dict update\")", "a 2"},
	{"set d {a 1}; dict with d {set a 3; code 1 boom}",
	    "\n    (body of \"dict with\")", "a 3"},
    };
    for (const auto &c : cases) {
	EXPECT_EQ(QOR_ERROR, Run(c.script).code) << c.script;
	EXPECT_NE(std::string::npos, ErrorInfo().find(c.line))
		<< "script: " << c.script << "\nerrorInfo: " << ErrorInfo();
	// The variables are folded back even when the body fails.
	EXPECT_EQ(c.after, Run("set d").result) << c.script;
    }
}

}  // namespace
