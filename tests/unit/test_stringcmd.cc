// The string commands seen from C: glob matching that does not depend on a
// value's representation, conversions that string is must not leave
// behind, maps read in a dictionary's own order, and values handed back
// unchanged instead of copied.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

struct StringCmdTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }
    int Call(std::initializer_list<Qor_Obj *> words) {
	std::vector<Qor_Obj *> objv(words);
	return Qor_EvalObjv(interp, (int) objv.size(), objv.data(), 0);
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
};

/* The same text in three representations: pure string, character array,
 * and another internal form (a list of one element). */
ObjRef
Shaped(const char *text, int shape)
{
    ObjRef v(Qor_NewStringObj(text, -1));
    if (shape == 1) {
	(void) Qor_GetUnicode(v.get());
    } else if (shape == 2) {
	int n;
	(void) Qor_ListObjLength(nullptr, v.get(), &n);
    }
    return v;
}

TEST(StringMatchObj, SameAnswerForEveryRepresentation) {
    struct Row { const char *text, *pattern; int nocase, want; };
    const Row rows[] = {
	{"abc", "a*", 0, 1},
	{"abc", "A*", 0, 0},
	{"abc", "A*", 1, 1},
	{"m", "[z-a]", 0, 1},
	{"a", "[ab", 0, 0},
	{"*", "\\*", 0, 1},
	{"x", "\\*", 0, 0},
	{".c", "*.c", 0, 1},
	{"\xC3\xA9t\xC3\xA9", "?t?", 0, 1},
	{"\xC3\x89T\xC3\x89", "\xC3\xA9t*", 1, 1},
	{"abc", "abc\\", 0, 0},
	{"", "*", 0, 1},
	{"", "?", 0, 0},
    };
    for (const Row &r : rows) {
	for (int textShape = 0; textShape < 3; textShape++) {
	    for (int patShape = 0; patShape < 3; patShape++) {
		ObjRef text = Shaped(r.text, textShape);
		ObjRef pattern = Shaped(r.pattern, patShape);
		EXPECT_EQ(QorStringMatchObj(text.get(), pattern.get(), r.nocase),
			r.want) << r.text << " ~ " << r.pattern << " shapes "
			<< textShape << patShape;
	    }
	}
    }
    // The text and the pattern may be one value.
    ObjRef same(Qor_NewStringObj("a*", -1));
    EXPECT_EQ(QorStringMatchObj(same.get(), same.get(), 0), 1);
}

TEST_F(StringCmdTest, FailedNumberTestsKeepNoInternalForm) {
    const char *const classes[] = {"double", "entier", "integer", "wideinteger"};
    for (const char *cls : classes) {
	ObjRef cmd(Qor_NewStringObj("string", -1)), is(Qor_NewStringObj("is", -1));
	ObjRef clsObj(Qor_NewStringObj(cls, -1));
	ObjRef opt(Qor_NewStringObj("-failindex", -1));
	ObjRef var(Qor_NewStringObj("i", -1));
	ObjRef value(Qor_NewStringObj("12x", -1));
	ASSERT_EQ(Call({cmd.get(), is.get(), clsObj.get(), opt.get(), var.get(),
		value.get()}), QOR_OK) << cls;
	EXPECT_EQ(Result(), "0") << cls;
	EXPECT_EQ(value->typePtr, nullptr) << cls;
	Qor_Obj *fail = Qor_ObjGetVar2(interp, var.get(), nullptr, 0);
	ASSERT_NE(fail, nullptr);
	EXPECT_EQ(Str(fail), "2") << cls;
    }
}

TEST_F(StringCmdTest, MapReadsADictionaryInItsOwnOrder) {
    // Without a string form the dictionary's own order decides (a before
    // ab, so the shorter key wins), and the map stays a dictionary.
    ObjRef map(Qor_NewDictObj());
    Qor_DictObjPut(nullptr, map.get(), Qor_NewStringObj("a", -1),
	    Qor_NewStringObj("1", -1));
    Qor_DictObjPut(nullptr, map.get(), Qor_NewStringObj("ab", -1),
	    Qor_NewStringObj("X", -1));
    ASSERT_EQ(map->bytes, nullptr);
    ObjRef cmd(Qor_NewStringObj("string", -1)), sub(Qor_NewStringObj("map", -1));
    ObjRef text(Qor_NewStringObj("abab", -1));
    ASSERT_EQ(Call({cmd.get(), sub.get(), map.get(), text.get()}), QOR_OK);
    EXPECT_EQ(Result(), "1b1b");
    EXPECT_EQ(map->typePtr, &qorDictType);
}

TEST_F(StringCmdTest, UnchangedResultsAreTheArgumentItself) {
    struct Row { const char *sub, *a1, *a2; };
    const Row rows[] = {
	{"repeat", "1", nullptr},
	{"range", "0", "end"},
	{"replace", "5", "1"},
	{"trim", nullptr, nullptr},
	{"tolower", "3", "1"},
	{"reverse", nullptr, nullptr},
    };
    for (const Row &r : rows) {
	ObjRef cmd(Qor_NewStringObj("string", -1)), sub(Qor_NewStringObj(r.sub, -1));
	ObjRef value(Qor_NewStringObj(std::string(r.sub) == "reverse" ? "a" : "abcd",
		-1));
	ObjRef a1(r.a1 ? Qor_NewStringObj(r.a1, -1) : nullptr);
	ObjRef a2(r.a2 ? Qor_NewStringObj(r.a2, -1) : nullptr);
	int code = r.a2 ? Call({cmd.get(), sub.get(), value.get(), a1.get(), a2.get()})
		: r.a1 ? Call({cmd.get(), sub.get(), value.get(), a1.get()})
		: Call({cmd.get(), sub.get(), value.get()});
	ASSERT_EQ(code, QOR_OK) << r.sub << ": " << Result();
	EXPECT_EQ(Qor_GetObjResult(interp), value.get()) << r.sub;
    }
}

}  // namespace
