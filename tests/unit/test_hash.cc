// Hash tables: key kinds, growth, iteration order, deletion, statistics
// text and the use-after-delete traps.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

// Owns a table for one test, deleted at scope end; &t yields the table.
struct Table {
    // Callers reach this member as t.t where a function takes the table by reference, because &t
    // is overloaded and gives a pointer to it.
    Qor_HashTable t;
    explicit Table(int keyType) { Qor_InitHashTable(&t, keyType); }
    // Only the pointer to the key type is handed over, so the callers here pass key types with
    // static storage, which outlive the table.
    Table(int keyType, const Qor_HashKeyType *typePtr) {
	Qor_InitCustomHashTable(&t, keyType, typePtr);
    }
    // Runs when an ASSERT leaves the test early too. A test that deletes the table itself
    // initialises it again first, so that this call meets a live table.
    ~Table() { Qor_DeleteHashTable(&t); }
    Qor_HashTable *operator&() { return &t; }
    Qor_HashTable *operator->() { return &t; }
};

// The four size fields that growth changes together. In the shapes expected here rebuildSize is 3
// * numBuckets, mask is numBuckets - 1, and downShift falls by 2 when numBuckets grows fourfold:
// {4, 12, 28, 3} becomes {16, 48, 26, 15}.
struct Shape {
    int numBuckets, rebuildSize, downShift, mask;
};

// Gives a live table the same wording as the Shape overload below, so one string comparison checks
// all four fields and a failure prints both sides in full. The two overloads must change together.
std::string
ShapeText(const Qor_HashTable &t)
{
    return "buckets " + std::to_string(t.numBuckets) + " rebuild "
	    + std::to_string(t.rebuildSize) + " shift "
	    + std::to_string(t.downShift) + " mask " + std::to_string(t.mask);
}

std::string
ShapeText(const Shape &s)
{
    return "buckets " + std::to_string(s.numBuckets) + " rebuild "
	    + std::to_string(s.rebuildSize) + " shift "
	    + std::to_string(s.downShift) + " mask " + std::to_string(s.mask);
}

// Keys of each built-in kind, generated from an index so a table of kinds
// can drive the same checks.
struct KeyKind {
    const char *name;
    int keyType;
    std::vector<std::string> strings;	// storage for string keys
    // Storage for array keys, three words per key to match key type 3. A different array key type
    // in AllKinds needs a matching row length here.
    std::vector<std::vector<uintptr_t>> arrays;

    // Returns the key in the form the table expects: a pointer to text, the word itself cast to a
    // pointer, or a pointer to the first array word. The first and last point into this object's
    // vectors, so Prepare must have run and the KeyKind must outlive their use; an index past the
    // prepared count throws from at().
    const void *Key(int i) {
	switch (keyType) {
	case QOR_STRING_KEYS:
	    return strings.at(i).c_str();
	case QOR_ONE_WORD_KEYS:
	    // One-word keys need no storage: index 2 gives the word 0x1020, which is never
	    // dereferenced.
	    return reinterpret_cast<const void *>(uintptr_t(0x1000 + 16 * i));
	default:
	    return arrays.at(i).data();
	}
    }
    // Fills both stores whatever the key type, and appends, so it is meant to run once per object.
    // Later appends could move the storage and leave pointers from Key dangling.
    void Prepare(int n) {
	for (int i = 0; i < n; i++) {
	    strings.push_back("key" + std::to_string(i));
	    // For i = 2 this is {2, 14, ~2}. Unsigned wraparound makes the word sum 7 * i - 1, here
	    // 13, so the array keys differ in hash as well as in content.
	    arrays.push_back({uintptr_t(i), uintptr_t(i * 7), ~uintptr_t(i)});
	}
    }
};

std::vector<KeyKind>
AllKinds(int n)
{
    std::vector<KeyKind> kinds = {
	{"string", QOR_STRING_KEYS, {}, {}},
	{"one word", QOR_ONE_WORD_KEYS, {}, {}},
	{"array of 3 words", 3, {}, {}},
    };
    // Iterates by reference; a copy would be filled and then thrown away, leaving the returned
    // kinds without keys.
    for (KeyKind &k : kinds) {
	k.Prepare(n);
    }
    return kinds;
}

// Collects the keys in walk order. The text is copied into std::string, so the result stays valid
// after entries or the table are deleted.
std::vector<std::string>
WalkStrings(Qor_HashTable *t)
{
    std::vector<std::string> keys;
    Qor_HashSearch search;
    for (Qor_HashEntry *h = Qor_FirstHashEntry(t, &search); h != nullptr;
	    h = Qor_NextHashEntry(&search)) {
	keys.push_back(static_cast<const char *>(Qor_GetHashKey(t, h)));
    }
    return keys;
}

std::vector<uintptr_t>
WalkWords(Qor_HashTable *t)
{
    std::vector<uintptr_t> keys;
    Qor_HashSearch search;
    for (Qor_HashEntry *h = Qor_FirstHashEntry(t, &search); h != nullptr;
	    h = Qor_NextHashEntry(&search)) {
	// For one-word keys the returned pointer is the key's own value, so it is converted back to a
	// number and not read through.
	keys.push_back(reinterpret_cast<uintptr_t>(Qor_GetHashKey(t, h)));
    }
    return keys;
}

// Writes an empty string as {} so that it stays visible in the result: {"", "x"} gives "{} x".
std::string
Join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) {
	// An empty s marks the first element. This works even when that element is an empty string,
	// because it has already added {} by the time the next one arrives.
	s += s.empty() ? "" : " ";
	s += x.empty() ? "{}" : x;
    }
    return s;
}

// Qor_HashStats hands its text over to the caller, so it is copied and then released with Qor_Free
// before returning.
std::string
StatsText(Qor_HashTable *t)
{
    char *text = Qor_HashStats(t);
    std::string s(text);
    Qor_Free(text);
    return s;
}

TEST(HashTable, FreshTableUsesInlineBuckets)
{
    // Covers text, single word, two-word array and custom pointer keys, since the starting shape
    // must not depend on the key type.
    for (int keyType : {QOR_STRING_KEYS, QOR_ONE_WORD_KEYS, 2,
	    QOR_CUSTOM_PTR_KEYS}) {
	Table t(keyType);
	SCOPED_TRACE("key type " + std::to_string(keyType));
	EXPECT_EQ(t->buckets, t->staticBuckets);
	EXPECT_EQ(ShapeText(t.t), ShapeText(Shape{4, 12, 28, 3}));
	EXPECT_EQ(t->numEntries, 0);
	EXPECT_EQ(t->keyType, keyType);
	for (Qor_HashEntry *head : t->staticBuckets) {
	    EXPECT_EQ(head, nullptr);
	}
    }
}

// Growth happens on the 12th and the 48th insertion; every key stays
// findable and keeps its client word across the moves.
TEST(HashTable, GrowsByFourAtThreeEntriesPerBucket)
{
    struct Step {
	int entries;
	Shape shape;
    };
    // The steps come in pairs around each threshold: 11 and 12, 47 and 48, with 191 and 192 last.
    // This catches growth that comes one insertion early or late.
    const Step steps[] = {
	{11, {4, 12, 28, 3}},
	{12, {16, 48, 26, 15}},
	{47, {16, 48, 26, 15}},
	{48, {64, 192, 24, 63}},
	{191, {64, 192, 24, 63}},
	{192, {256, 768, 22, 255}},
    };
    for (KeyKind &kind : AllKinds(192)) {
	Table t(kind.keyType);
	int inserted = 0;
	for (const Step &step : steps) {
	    // The counter carries over from step to step, so one table grows through all the shapes
	    // instead of being refilled.
	    for (; inserted < step.entries; inserted++) {
		int isNew = -1;
		Qor_HashEntry *h = Qor_CreateHashEntry(&t, kind.Key(inserted),
			&isNew);
		ASSERT_EQ(isNew, 1) << kind.name << " key " << inserted;
		// The value is the index plus one, so key 0 stores 1 and a lost client word cannot pass as
		// a null one.
		Qor_SetHashValue(h, reinterpret_cast<void *>(uintptr_t(inserted + 1)));
	    }
	    EXPECT_EQ(ShapeText(t.t), ShapeText(step.shape))
		    << kind.name << " after " << step.entries << " entries";
	    EXPECT_EQ(t->numEntries, step.entries) << kind.name;
	    // The inline array serves just the first four buckets; from the 12th entry on the buckets
	    // must live elsewhere.
	    EXPECT_EQ(t->buckets == t->staticBuckets, step.entries < 12)
		    << kind.name << " after " << step.entries << " entries";
	    // Looks up all keys inserted so far, not just the newest, because growth relinks the older
	    // entries into other buckets.
	    for (int i = 0; i < inserted; i++) {
		Qor_HashEntry *h = Qor_FindHashEntry(&t, kind.Key(i));
		ASSERT_NE(h, nullptr) << kind.name << " key " << i
			<< " lost after " << step.entries << " entries";
		EXPECT_EQ(Qor_GetHashValue(h),
			reinterpret_cast<void *>(uintptr_t(i + 1)))
			<< kind.name << " key " << i;
	    }
	}
    }
}

// Thirty keys pass the growth at 12, so comparing the saved pointers also shows that growth
// relinks entries without reallocating them. Callers may therefore keep an entry pointer while the
// table grows.
TEST(HashTable, ExistingKeyIsFoundNotCreated)
{
    for (KeyKind &kind : AllKinds(30)) {
	Table t(kind.keyType);
	std::vector<Qor_HashEntry *> entries;
	for (int i = 0; i < 30; i++) {
	    int isNew;
	    entries.push_back(Qor_CreateHashEntry(&t, kind.Key(i), &isNew));
	}
	for (int i = 0; i < 30; i++) {
	    // Starts at -1 so that a call which fails to write the flag cannot look like either
	    // answer.
	    int isNew = -1;
	    Qor_HashEntry *h = Qor_CreateHashEntry(&t, kind.Key(i), &isNew);
	    EXPECT_EQ(isNew, 0) << kind.name << " key " << i;
	    EXPECT_EQ(h, entries[i]) << kind.name << " key " << i;
	}
	EXPECT_EQ(t->numEntries, 30) << kind.name;
	EXPECT_EQ(Qor_FindHashEntry(&t, kind.Key(30 - 1)), entries.back());
    }
}

TEST(HashTable, MissingKeyIsNotFound)
{
    for (KeyKind &kind : AllKinds(40)) {
	Table t(kind.keyType);
	for (int i = 0; i < 20; i++) {
	    int isNew;
	    Qor_CreateHashEntry(&t, kind.Key(i), &isNew);
	}
	for (int i = 20; i < 40; i++) {
	    EXPECT_EQ(Qor_FindHashEntry(&t, kind.Key(i)), nullptr)
		    << kind.name << " key " << i;
	}
	// A failed lookup must not insert anything, so the 20 stored keys are still the whole count.
	EXPECT_EQ(t->numEntries, 20) << kind.name;
    }
}

TEST(HashTable, StringKeysCompareWholeStrings)
{
    // Prefixes, long keys past the inline key space, the empty key and a
    // hash collision.
    const std::vector<std::string> keys = {
	"ab", "abc", "a", "", "abcdefghijklmnopqrstuvwxyz0123456789",
	"abcdefghijklmnopqrstuvwxyz012345678", "abcdefg", "abcdefgh",
	"bY",	// same hash as "ab"
    };
    // Nine keys stay below the growth threshold. "ab" and "bY" collide because 97 * 9 + 98 and 98
    // * 9 + 89 are both 971, so only comparing the text separates them.
    Table t(QOR_STRING_KEYS);
    for (const std::string &k : keys) {
	int isNew = -1;
	Qor_CreateHashEntry(&t, k.c_str(), &isNew);
	EXPECT_EQ(isNew, 1) << "key \"" << k << "\"";
    }
    for (const std::string &k : keys) {
	std::string copy = k;	// a different address, same text
	Qor_HashEntry *h = Qor_FindHashEntry(&t, copy.c_str());
	ASSERT_NE(h, nullptr) << "key \"" << k << "\"";
	EXPECT_EQ(std::string(static_cast<char *>(Qor_GetHashKey(&t, h))), k);
	EXPECT_NE(Qor_GetHashKey(&t, h), static_cast<const void *>(copy.c_str()))
		<< "string keys are copied into the entry";
    }
    EXPECT_EQ(Qor_FindHashEntry(&t, "abcd"), nullptr);
    EXPECT_EQ(t->numEntries, int(keys.size()));
}

TEST(HashTable, EmptyStringKeyLivesInBucketZero)
{
    Table t(QOR_STRING_KEYS);
    int isNew;
    Qor_HashEntry *h = Qor_CreateHashEntry(&t, "", &isNew);
    // No bytes are added to the starting value 0, and 0 masked with any bucket mask selects bucket
    // 0.
    EXPECT_EQ(h->hash, 0u);
    EXPECT_EQ(t->buckets[0], h);
    EXPECT_EQ(Qor_FindHashEntry(&t, ""), h);
}

// Pins exact hash values, which the walk order tests depend on. "\xff\x01" must give 255 * 9 + 1 =
// 2296; reading the first byte as signed would give -8 instead.
TEST(HashTable, StringHashIsTimesNinePlusByte)
{
    const struct {
	const char *key;
	unsigned int hash;
    } cases[] = {
	{"", 0u},
	{"a", 97u},
	{"ab", 97u * 9 + 98},
	{"\xff\x01", 255u * 9 + 1},	// bytes are unsigned
	{"abcdefghijklmnop", 0xd5372ec8u},	// wraps at 32 bits
    };
    Table t(QOR_STRING_KEYS);
    for (const auto &c : cases) {
	int isNew;
	Qor_HashEntry *h = Qor_CreateHashEntry(&t, c.key, &isNew);
	EXPECT_EQ(h->hash, c.hash) << "key \"" << c.key << "\"";
	// Calls the hash function directly with an explicit length, so the table's own hashing and
	// this helper are held to the same values.
	EXPECT_EQ(QorHashString(c.key, std::strlen(c.key)), c.hash)
		<< "key \"" << c.key << "\"";
    }
}

TEST(HashTable, OneWordHashIsTheKeyTruncated)
{
    Table t(QOR_ONE_WORD_KEYS);
    // Puts bits above the low 32, which needs a 64-bit uintptr_t. The key is 0x12345deadbeef and
    // its hash keeps 0xdeadbeef.
    const uintptr_t key = (uintptr_t(0x12345) << 32) | 0xdeadbeefu;
    int isNew;
    Qor_HashEntry *h = Qor_CreateHashEntry(&t, reinterpret_cast<void *>(key),
	    &isNew);
    EXPECT_EQ(h->hash, 0xdeadbeefu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Qor_GetHashKey(&t, h)), key);
    // Same low half, different word: a different key.
    const uintptr_t other = 0xdeadbeefu;
    // Both words have the same hash and so the same bucket; the lookup must compare the full word
    // to reject this one.
    EXPECT_EQ(Qor_FindHashEntry(&t, reinterpret_cast<void *>(other)), nullptr);
}

// Walks visit buckets in order, each chain newest first; growth reverses
// entries that move together into one new bucket.
TEST(HashTable, StringWalkOrderFollowsChains)
{
    // Single characters make the bucket easy to work out: the character code masked with 3 in a
    // fresh table. "a" (97) and "e" (101) fall in bucket 1 and "b" (98) in bucket 2, so "abe"
    // walks as e a, then b.
    const struct {
	const char *keys;	// inserted one character at a time
	const char *order;
    } cases[] = {
	{"abe", "e a b"},
	{"abec", "e a b c"},
	// h d | i e q a | j f b | g c: four buckets, 11 entries.
	{"aqbcdefghij", "h d i e q a j f b g c"},
	// The 12th grows to 16 buckets; "a" and "q" share bucket 1 again,
	// now in reverse order.
	{"aqbcdefghijk", "a q b c d e f g h i j k"},
    };
    for (const auto &c : cases) {
	Table t(QOR_STRING_KEYS);
	for (const char *p = c.keys; *p; p++) {
	    char key[2] = {*p, '\0'};
	    int isNew;
	    Qor_CreateHashEntry(&t, key, &isNew);
	}
	EXPECT_EQ(Join(WalkStrings(&t)), c.order) << "inserted " << c.keys;
    }
    Table t(QOR_STRING_KEYS);
    int isNew;
    Qor_CreateHashEntry(&t, "x", &isNew);
    Qor_CreateHashEntry(&t, "", &isNew);
    EXPECT_EQ(Join(WalkStrings(&t)), "{} x") << "empty key comes first";
}

TEST(HashTable, OneWordWalkOrderUsesScatteredIndex)
{
    // Within a chain the newest key comes first, and keys are inserted in rising order, so each
    // rise in the expected list starts a new bucket. The 11-key list splits into four chains: 10a0
    // 1080 1060 1010, then 1040 1020, then 1090 1070 1000, then 1050 1030. The 12-key case shows
    // the order after growth to 16 buckets.
    const struct {
	int count;	// keys 0x1000, 0x1010, ...
	std::vector<uintptr_t> order;
    } cases[] = {
	{11, {0x10a0, 0x1080, 0x1060, 0x1010, 0x1040, 0x1020, 0x1090, 0x1070,
	      0x1000, 0x1050, 0x1030}},
	{12, {0x1010, 0x10a0, 0x1080, 0x1060, 0x1040, 0x1020, 0x10b0, 0x1000,
	      0x1090, 0x1070, 0x1050, 0x1030}},
    };
    for (const auto &c : cases) {
	Table t(QOR_ONE_WORD_KEYS);
	for (int i = 0; i < c.count; i++) {
	    int isNew;
	    Qor_CreateHashEntry(&t, reinterpret_cast<void *>(uintptr_t(0x1000 + 16 * i)),
		    &isNew);
	}
	EXPECT_EQ(WalkWords(&t), c.order) << c.count << " keys";
    }
}

// Covers the head, middle and tail of the chain in turn. "b" sits alone in bucket 2 and must
// survive whichever victim is removed.
TEST(HashTable, DeleteEntryUnlinksFromAnyChainPosition)
{
    // "a", "e", "i" share bucket 1 of a fresh table: chain i e a.
    for (const char *victim : {"i", "e", "a"}) {
	Table t(QOR_STRING_KEYS);
	for (const char *k : {"a", "e", "i", "b"}) {
	    int isNew;
	    Qor_CreateHashEntry(&t, k, &isNew);
	}
	Qor_DeleteHashEntry(Qor_FindHashEntry(&t, victim));
	EXPECT_EQ(t->numEntries, 3) << "deleting " << victim;
	EXPECT_EQ(Qor_FindHashEntry(&t, victim), nullptr) << "deleting " << victim;
	for (const char *k : {"a", "e", "i", "b"}) {
	    if (std::strcmp(k, victim) != 0) {
		EXPECT_NE(Qor_FindHashEntry(&t, k), nullptr)
			<< "deleting " << victim << " lost " << k;
	    }
	}
    }
}

TEST(HashTable, DeletingDuringWalkVisitsEachEntryOnce)
{
    // Which entries the walk deletes as it goes.
    const struct {
	// The callback gets the visit number, counted from 0, so "every other entry" deletes visits 0,
	// 2, 4 and so on, 50 of the 100.
	const char *name;
	bool (*deletes)(int visit);
    } policies[] = {
	{"every entry", [](int) { return true; }},
	{"every other entry", [](int n) { return n % 2 == 0; }},
	{"none", [](int) { return false; }},
    };
    for (KeyKind &kind : AllKinds(100)) {
	for (const auto &policy : policies) {
	    Table t(kind.keyType);
	    for (int i = 0; i < 100; i++) {
		int isNew;
		Qor_HashEntry *h = Qor_CreateHashEntry(&t, kind.Key(i), &isNew);
		// The entry carries its key index, which lets the walk count visits the same way for all
		// key kinds.
		Qor_SetHashValue(h, reinterpret_cast<void *>(uintptr_t(i)));
	    }
	    // Counts rather than flags, so an entry visited twice is caught as well as one that is
	    // skipped.
	    std::vector<int> seen(100, 0);
	    int visits = 0, deleted = 0;
	    Qor_HashSearch search;
	    for (Qor_HashEntry *h = Qor_FirstHashEntry(&t, &search);
		    h != nullptr; h = Qor_NextHashEntry(&search)) {
		// The value must be read before the deletion below, which frees the entry. Advancing the
		// loop uses just the search state, not h, so deleting the current entry is allowed.
		seen[reinterpret_cast<uintptr_t>(Qor_GetHashValue(h))]++;
		if (policy.deletes(visits++)) {
		    Qor_DeleteHashEntry(h);
		    deleted++;
		}
	    }
	    for (int i = 0; i < 100; i++) {
		EXPECT_EQ(seen[i], 1) << kind.name << ", deleting "
			<< policy.name << ": key " << i;
	    }
	    EXPECT_EQ(t->numEntries, 100 - deleted) << kind.name << ", "
		    << policy.name;
	}
    }
}

TEST(HashTable, DeletedTableCanBeReinitialised)
{
    Table t(QOR_STRING_KEYS);
    for (int i = 0; i < 50; i++) {
	int isNew;
	// The temporary string dies at the end of this statement; that is fine because string keys are
	// copied into the entry.
	Qor_CreateHashEntry(&t, std::to_string(i).c_str(), &isNew);
    }
    Qor_DeleteHashTable(&t);
    // A walk of the deleted table sees nothing freed.
    EXPECT_EQ(WalkStrings(&t).size(), 0u);
    // Switches to another key type, so nothing of the old string setup may linger. It also leaves
    // a live table for the destructor of t.
    Qor_InitHashTable(&t, QOR_ONE_WORD_KEYS);
    int isNew = -1;
    Qor_CreateHashEntry(&t, reinterpret_cast<void *>(uintptr_t(7)), &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(t->numEntries, 1);
    // The table had 50 entries and therefore 64 buckets before deletion, so this shows that the
    // size fields were reset.
    EXPECT_EQ(ShapeText(t.t), ShapeText(Shape{4, 12, 28, 3}));
}

// The average distance counts the first entry of a chain as 1, the second as 2 and so on. Chains
// of 1, 3 and 1 give (1 + 6 + 1) / 5 = 1.6, and chains of 10 and 1 give (55 + 1) / 11, printed as
// 5.1. An empty table reports 0.0 rather than dividing by zero. The last case uses 11 keys, the
// most that fit before growth would spread them out.
TEST(HashTable, StatsText)
{
    const struct {
	std::vector<const char *> keys;
	const char *expected;
    } cases[] = {
	{{},
	 "0 entries in table, 4 buckets\n"
	 "number of buckets with 0 entries: 4\n"
	 "number of buckets with 1 entries: 0\n"
	 "number of buckets with 2 entries: 0\n"
	 "number of buckets with 3 entries: 0\n"
	 "number of buckets with 4 entries: 0\n"
	 "number of buckets with 5 entries: 0\n"
	 "number of buckets with 6 entries: 0\n"
	 "number of buckets with 7 entries: 0\n"
	 "number of buckets with 8 entries: 0\n"
	 "number of buckets with 9 entries: 0\n"
	 "number of buckets with 10 or more entries: 0\n"
	 "average search distance for entry: 0.0"},
	// Bucket 1 holds a, e, i; "b" is alone in bucket 2; the empty key in 0.
	{{"", "a", "e", "i", "b"},
	 "5 entries in table, 4 buckets\n"
	 "number of buckets with 0 entries: 1\n"
	 "number of buckets with 1 entries: 2\n"
	 "number of buckets with 2 entries: 0\n"
	 "number of buckets with 3 entries: 1\n"
	 "number of buckets with 4 entries: 0\n"
	 "number of buckets with 5 entries: 0\n"
	 "number of buckets with 6 entries: 0\n"
	 "number of buckets with 7 entries: 0\n"
	 "number of buckets with 8 entries: 0\n"
	 "number of buckets with 9 entries: 0\n"
	 "number of buckets with 10 or more entries: 0\n"
	 "average search distance for entry: 1.6"},
	// Ten keys in bucket 1, one in bucket 2.
	{{"!", "%", ")", "-", "1", "5", "9", "=", "A", "E", "b"},
	 "11 entries in table, 4 buckets\n"
	 "number of buckets with 0 entries: 2\n"
	 "number of buckets with 1 entries: 1\n"
	 "number of buckets with 2 entries: 0\n"
	 "number of buckets with 3 entries: 0\n"
	 "number of buckets with 4 entries: 0\n"
	 "number of buckets with 5 entries: 0\n"
	 "number of buckets with 6 entries: 0\n"
	 "number of buckets with 7 entries: 0\n"
	 "number of buckets with 8 entries: 0\n"
	 "number of buckets with 9 entries: 0\n"
	 "number of buckets with 10 or more entries: 1\n"
	 "average search distance for entry: 5.1"},
    };
    for (const auto &c : cases) {
	Table t(QOR_STRING_KEYS);
	std::vector<std::string> keys;
	for (const char *k : c.keys) {
	    int isNew;
	    Qor_CreateHashEntry(&t, k, &isNew);
	    keys.push_back(k);
	}
	EXPECT_EQ(StatsText(&t), c.expected) << "keys " << Join(keys);
    }
}

TEST(HashTable, ArrayKeysCompareEveryWord)
{
    // A positive key type such as 3 is the number of words in each key.
    Table t(3);
    // Same word sum, so same hash: only the comparison tells them apart.
    const uintptr_t keys[][3] = {{1, 2, 3}, {1, 3, 2}, {1, 1, 4}, {3, 2, 1}};
    std::vector<Qor_HashEntry *> entries;
    for (const auto &k : keys) {
	int isNew = -1;
	entries.push_back(Qor_CreateHashEntry(&t, k, &isNew));
	EXPECT_EQ(isNew, 1) << "{" << k[0] << " " << k[1] << " " << k[2] << "}";
	EXPECT_EQ(entries.back()->hash, 6u);
    }
    for (size_t i = 0; i < entries.size(); i++) {
	// A copy at another address shows that arrays match by content and not by pointer.
	uintptr_t copy[3] = {keys[i][0], keys[i][1], keys[i][2]};
	EXPECT_EQ(Qor_FindHashEntry(&t, copy), entries[i]) << "key " << i;
	const uintptr_t *stored =
		static_cast<const uintptr_t *>(Qor_GetHashKey(&t, entries[i]));
	EXPECT_EQ(std::memcmp(stored, keys[i], sizeof(keys[i])), 0) << "key " << i;
    }
    // Agrees with the first key in two words and differs in the last, so a comparison that stopped
    // early would be wrong to accept it.
    const uintptr_t absent[3] = {1, 2, 4};
    EXPECT_EQ(Qor_FindHashEntry(&t, absent), nullptr);
}

TEST(HashTable, ArrayHashSumsWordsTo32Bits)
{
    Table t(2);
    // The sum is 2^40 + 2^32 + 1, whose low 32 bits are 1: both the high bit of the word and the
    // carry are dropped. This needs a 64-bit uintptr_t.
    const uintptr_t key[2] = {(uintptr_t(1) << 40) | 0xffffffffu, 2};
    int isNew;
    Qor_HashEntry *h = Qor_CreateHashEntry(&t, key, &isNew);
    EXPECT_EQ(h->hash, 1u);
}

// Case-insensitive string keys, counting entry frees.
int customFrees;

// Lowers each character before mixing it in, because keys that FoldCompare calls equal must have
// equal hashes: "Ab" and "ab" both give 97 * 31 + 98 = 3105. The table argument is ignored, which
// lets a test pass null for it.
unsigned int
FoldHash(Qor_HashTable *, void *keyPtr)
{
    unsigned int h = 0;
    for (const char *p = static_cast<const char *>(keyPtr); *p; p++) {
	h = h * 31 + static_cast<unsigned char>(std::tolower(*p));
    }
    return h;
}

// Returns nonzero for a match, the opposite sense of strcasecmp, which returns 0 for equal
// strings.
int
FoldCompare(void *keyPtr, Qor_HashEntry *hPtr)
{
    return strcasecmp(static_cast<const char *>(keyPtr), hPtr->key.string) == 0;
}

// Allocates the entry and its key as one block, with the text stored in the trailing key field in
// its original case. It sets just the key and the client word; the hash is filled in by the table,
// as the test's check of h->hash shows.
Qor_HashEntry *
FoldAlloc(Qor_HashTable *, void *keyPtr)
{
    const char *key = static_cast<const char *>(keyPtr);
    size_t len = std::strlen(key);
    auto *h = static_cast<Qor_HashEntry *>(
	    Qor_Alloc(unsigned(sizeof(Qor_HashEntry) + len)));
    // Copies len + 1 bytes to include the terminating NUL, which FoldCompare needs.
    std::memcpy(h->key.string, key, len + 1);
    // A recognisable value, so the test can tell that creation keeps what the allocator stored.
    h->clientData = reinterpret_cast<void *>(uintptr_t(42));
    return h;
}

// Must release with Qor_Free to match the Qor_Alloc in FoldAlloc. The count tells the test how
// many entries went through this callback.
void
FoldFree(Qor_HashEntry *h)
{
    customFrees++;
    Qor_Free(h);
}

// The same callbacks under three flag settings; the test expects identical visible behaviour from
// each.
const Qor_HashKeyType foldKeyTypes[] = {
    {QOR_HASH_KEY_TYPE_VERSION, 0, FoldHash, FoldCompare, FoldAlloc, FoldFree},
    {QOR_HASH_KEY_TYPE_VERSION, QOR_HASH_KEY_RANDOMIZE_HASH, FoldHash,
     FoldCompare, FoldAlloc, FoldFree},
    {QOR_HASH_KEY_TYPE_VERSION, QOR_HASH_KEY_SYSTEM_HASH, FoldHash,
     FoldCompare, FoldAlloc, FoldFree},
};

TEST(HashTable, CustomKeyTypeSuppliesEveryOperation)
{
    for (const Qor_HashKeyType &type : foldKeyTypes) {
	SCOPED_TRACE("flags " + std::to_string(type.flags));
	// The counter is global, so it is reset for each key type.
	customFrees = 0;
	{
	    Table t(QOR_CUSTOM_TYPE_KEYS, &type);
	    EXPECT_EQ(t->keyTypePtr, &type);
	    int isNew = -1;
	    Qor_HashEntry *h = Qor_CreateHashEntry(&t, "Hello", &isNew);
	    EXPECT_EQ(isNew, 1);
	    EXPECT_EQ(Qor_GetHashValue(h), reinterpret_cast<void *>(uintptr_t(42)))
		    << "the allocation sets the client word";
	    EXPECT_EQ(h->hash, FoldHash(nullptr, const_cast<char *>("hello")));
	    // A key differing only in case returns the existing entry, which keeps its first spelling,
	    // "Hello".
	    EXPECT_EQ(Qor_CreateHashEntry(&t, "HELLO", &isNew), h);
	    EXPECT_EQ(isNew, 0);
	    EXPECT_EQ(Qor_FindHashEntry(&t, "hello"), h);
	    EXPECT_EQ(std::string(static_cast<char *>(Qor_GetHashKey(&t, h))),
		    "Hello");
	    // Enough keys to grow twice.
	    for (int i = 0; i < 60; i++) {
		Qor_CreateHashEntry(&t, ("Key" + std::to_string(i)).c_str(), &isNew);
	    }
	    // "Hello" and 60 more keys make 61 entries, past the growth at 12 and 48 but short of 192.
	    EXPECT_EQ(t->numBuckets, 64);
	    for (int i = 0; i < 60; i++) {
		EXPECT_NE(Qor_FindHashEntry(&t, ("KEY" + std::to_string(i)).c_str()),
			nullptr) << "key " << i;
	    }
	    Qor_DeleteHashEntry(Qor_FindHashEntry(&t, "hELLO"));
	    EXPECT_EQ(customFrees, 1);
	    EXPECT_EQ(Qor_FindHashEntry(&t, "Hello"), nullptr);
	}
	// One free came from the explicit deletion and 60 from the table's destructor at the end of
	// the inner block, which is why the block closes before this check.
	EXPECT_EQ(customFrees, 61) << "the table frees through the key type";
    }
}

TEST(HashTable, CustomPointerKeysWithoutOperationsCompareWords)
{
    static const Qor_HashKeyType bare = {QOR_HASH_KEY_TYPE_VERSION, 0,
	    nullptr, nullptr, nullptr, nullptr};
    Table t(QOR_CUSTOM_PTR_KEYS, &bare);
    // Both integers hold 0, so finding &a but not &b shows that the addresses are compared and not
    // what they point to.
    int a = 0, b = 0;
    int isNew;
    Qor_HashEntry *h = Qor_CreateHashEntry(&t, &a, &isNew);
    EXPECT_EQ(Qor_GetHashKey(&t, h), static_cast<void *>(&a));
    EXPECT_EQ(Qor_GetHashValue(h), nullptr);
    EXPECT_EQ(h->hash, unsigned(reinterpret_cast<uintptr_t>(&a)));
    EXPECT_EQ(Qor_FindHashEntry(&t, &a), h);
    EXPECT_EQ(Qor_FindHashEntry(&t, &b), nullptr);
}

TEST(HashTable, ValueKeysMatchByString)
{
    // A plain table instead of the Table wrapper, because value keys have their own init function.
    // The test therefore deletes it by hand at the end.
    Qor_HashTable t;
    Qor_InitObjHashTable(&t);
    Qor_Obj *stored = Qor_NewStringObj("alpha", -1);
    // The test's own reference keeps the value alive after its entry is deleted, so its count can
    // still be read then.
    Qor_IncrRefCount(stored);
    int isNew = -1;
    Qor_HashEntry *h = Qor_CreateHashEntry(&t, stored, &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(stored->refCount, 2) << "the entry holds a reference";
    EXPECT_EQ(Qor_GetHashKey(&t, h), static_cast<void *>(stored));
    EXPECT_EQ(h->hash, QorHashString("alpha", 5));

    // The misleading probes have worked-out collisions: "hX"-style pairs are built so that 104 * 9
    // + 97 and 105 * 9 + 88 both give 1033, and a leading zero byte leaves the running hash at 0.
    const struct {
	const char *text;
	int length;
	bool found;
    } probes[] = {
	{"alpha", 5, true},
	{"alphabet", 5, true},	// a prefix value: the same five bytes
	{"alph", 4, false},
	{"alphab", 6, false},
	{"Alpha", 5, false},
	{"alpiX", 5, false},	// same hash and length, other bytes
	{"\0alpha", 6, false},	// same hash, other length
    };
    for (const auto &p : probes) {
	Qor_Obj *probe = Qor_NewStringObj(p.text, p.length);
	// Taking a reference first lets the matching decrement below free the probe, whether or not it
	// was found.
	Qor_IncrRefCount(probe);
	EXPECT_EQ(Qor_FindHashEntry(&t, probe) == h, p.found)
		<< "probe \"" << std::string(p.text, p.length) << "\"";
	Qor_DecrRefCount(probe);
    }

    // Keys with a NUL inside hash and compare over their whole length.
    Qor_Obj *nul1 = Qor_NewStringObj("a\0b", 3);
    Qor_Obj *nul2 = Qor_NewStringObj("a\0c", 3);
    Qor_CreateHashEntry(&t, nul1, &isNew);
    EXPECT_EQ(isNew, 1);
    // A comparison that stopped at the NUL would see "a" in both values and report this key as
    // existing.
    Qor_CreateHashEntry(&t, nul2, &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(nul1->refCount, 1);

    // A value with only a number form matches by its string.
    Qor_Obj *num = Qor_NewIntObj(12);
    // The table ends up with the sole reference to num, as with nul1 and nul2, so the test must
    // not release them itself.
    Qor_CreateHashEntry(&t, num, &isNew);
    Qor_Obj *text = Qor_NewStringObj("12", 2);
    Qor_IncrRefCount(text);
    EXPECT_NE(Qor_FindHashEntry(&t, text), nullptr);
    Qor_DecrRefCount(text);

    Qor_DeleteHashEntry(h);
    EXPECT_EQ(stored->refCount, 1) << "deleting the entry drops its reference";
    // The remaining entries are nul1, nul2 and num.
    EXPECT_EQ(t.numEntries, 3);
    Qor_DecrRefCount(stored);
    Qor_DeleteHashTable(&t);	// frees nul1, nul2 and num with their entries
}

using HashDeathTest = ::testing::Test;

// Each case runs in a child process that is expected to abort, so the cases need no cleanup and
// cannot disturb later tests. The message is matched as a regular expression against the child's
// error output.
TEST(HashDeathTest, UseAfterDeleteAndCorruptionPanic)
{
    // This style starts the test binary afresh for each death check instead of continuing from a
    // bare fork, which is more reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
	const char *name;
	// The lambdas capture nothing, so they convert to plain function pointers.
	void (*run)();
	const char *message;
    } cases[] = {
	{"find after delete", [] {
	     Qor_HashTable t;
	     Qor_InitHashTable(&t, QOR_STRING_KEYS);
	     Qor_DeleteHashTable(&t);
	     Qor_FindHashEntry(&t, "x");
	 }, "called Qor_FindHashEntry on deleted table"},
	{"create after delete", [] {
	     Qor_HashTable t;
	     Qor_InitHashTable(&t, QOR_ONE_WORD_KEYS);
	     Qor_DeleteHashTable(&t);
	     int isNew;
	     Qor_CreateHashEntry(&t, nullptr, &isNew);
	 }, "called Qor_CreateHashEntry on deleted table"},
	{"entry of another table", [] {
	     Qor_HashTable a, b;
	     Qor_InitHashTable(&a, QOR_STRING_KEYS);
	     Qor_InitHashTable(&b, QOR_STRING_KEYS);
	     int isNew;
	     Qor_HashEntry *h = Qor_CreateHashEntry(&a, "x", &isNew);
	     // Redirects the entry to a table whose buckets are empty. Deletion then searches the
	     // chain in b, reaches its end without meeting h, and panics.
	     h->tablePtr = &b;
	     Qor_DeleteHashEntry(h);
	 }, "malformed bucket chain in Qor_DeleteHashEntry"},
	{"negative key type", [] {
	     Qor_HashTable t;
	     Qor_InitHashTable(&t, -3);
	 }, "invalid hash table key type -3"},
    };
    for (const auto &c : cases) {
	EXPECT_DEATH(c.run(), c.message) << c.name;
    }
}

} // namespace
