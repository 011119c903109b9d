// Dynamic strings: inline storage, growth, length changes, and hand-over to
// values and interpreter results.
#include "qorInt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A dynamic string freed at scope end.
struct DS {
    Qor_DString ds;
    DS() { Qor_DStringInit(&ds); }
    ~DS() { Qor_DStringFree(&ds); }
    Qor_DString *operator&() { return &ds; }
    Qor_DString *operator->() { return &ds; }
    bool Inline() const { return ds.string == ds.staticSpace; }
    std::string Text() const { return std::string(ds.string, (size_t) ds.length); }
};

TEST(DString, InitAndFree)
{
    DS d;
    EXPECT_TRUE(d.Inline());
    EXPECT_EQ(d->length, 0);
    EXPECT_EQ(d->spaceAvl, QOR_DSTRING_STATIC_SIZE);
    EXPECT_EQ(d->string[0], '\0');
    Qor_DStringAppend(&d, std::string(500, 'x').c_str(), -1);
    EXPECT_FALSE(d.Inline());
    Qor_DStringFree(&d);
    EXPECT_TRUE(d.Inline());
    EXPECT_EQ(d->length, 0);
    EXPECT_EQ(d->spaceAvl, QOR_DSTRING_STATIC_SIZE);
}

TEST(DString, AppendGrowth)
{
    // chunk size, appends, then the length and capacity reached
    struct Case { int chunk; int times; int wantLength; int wantSpace; bool inl; };
    const Case cases[] = {
	{199, 1, 199, 200, true},		// 199 bytes stay inline
	{200, 1, 200, 400, false},
	{100, 2, 200, 400, false},
	{199, 2, 398, 796, false},		// twice the new length
	{1, 199, 199, 200, true},
	{1, 200, 200, 400, false},
	{0, 5, 0, 200, true},
    };
    for (const Case &c : cases) {
	DS d;
	std::string want;
	std::string chunk(c.chunk, 'q');
	for (int i = 0; i < c.times; i++) {
	    char *r = Qor_DStringAppend(&d, chunk.data(), c.chunk);
	    EXPECT_EQ(r, d->string);
	    want += chunk;
	}
	EXPECT_EQ(d->length, c.wantLength) << c.chunk << " x " << c.times;
	EXPECT_EQ(d.Inline(), c.inl) << c.chunk << " x " << c.times;
	EXPECT_EQ(d.Text(), want);
	EXPECT_EQ(d->string[d->length], '\0');
	EXPECT_EQ(d->spaceAvl, c.wantSpace) << c.chunk << " x " << c.times;
	EXPECT_GT(d->spaceAvl, d->length);
    }
}

TEST(DString, OneMoreByteMovesToHeap)
{
    DS d;
    Qor_DStringAppend(&d, std::string(199, 'a').c_str(), 199);
    EXPECT_TRUE(d.Inline());
    Qor_DStringAppend(&d, "b", 1);
    EXPECT_FALSE(d.Inline());
    EXPECT_EQ(d->spaceAvl, 400);
    EXPECT_EQ(d.Text(), std::string(199, 'a') + "b");
}

TEST(DString, AppendOwnText)
{
    DS d;
    Qor_DStringAppend(&d, "abc", 3);
    for (int i = 0; i < 10; i++) {
	QorDStringAppendDString(&d, &d);
    }
    EXPECT_EQ(d->length, 3 << 10);
    EXPECT_EQ(d.Text().substr(0, 6), "abcabc");
    EXPECT_EQ(d.Text().substr(d->length - 3), "abc");
    // A tail of its own text, while growing.
    DS e;
    Qor_DStringAppend(&e, std::string(190, 'x').c_str(), 190);
    Qor_DStringAppend(&e, "tail", 4);
    Qor_DStringAppend(&e, e->string + 190, 4);
    Qor_DStringAppend(&e, e->string + 190, 8);
    EXPECT_EQ(e.Text(), std::string(190, 'x') + "tailtailtailtail");
}

TEST(DString, SetLength)
{
    struct Case { int start; int set; int wantLength; int wantSpace; };
    const Case cases[] = {
	{10, 5, 5, 200},
	{10, -3, 0, 200},		// negative counts as 0
	{10, 199, 199, 200},
	{10, 200, 200, 400},		// doubles
	{10, 1000, 1000, 1001},		// doubling too small: exact
	{300, 10, 10, 600},		// shortening never shrinks
    };
    for (const Case &c : cases) {
	DS d;
	std::string fill(c.start, 'z');
	Qor_DStringAppend(&d, fill.data(), c.start);
	int before = d->spaceAvl;
	Qor_DStringSetLength(&d, c.set);
	EXPECT_EQ(d->length, c.wantLength) << c.start << " -> " << c.set;
	EXPECT_EQ(d->string[d->length], '\0');
	EXPECT_EQ(d->spaceAvl, c.set < before ? before : c.wantSpace)
		<< c.start << " -> " << c.set;
	EXPECT_EQ(d.Text().substr(0, std::min(c.start, d->length)),
		fill.substr(0, std::min(c.start, d->length)));
    }
}

TEST(DString, ToObjHandsOverHeapBuffer)
{
    // Heap text moves without copying.
    DS d;
    Qor_DStringAppend(&d, std::string(300, 'h').c_str(), 300);
    const char *heap = d->string;
    ObjRef v(QorDStringToObj(&d));
    EXPECT_EQ(v->bytes, heap);
    EXPECT_EQ(v->length, 300);
    EXPECT_TRUE(d.Inline());
    EXPECT_EQ(d->length, 0);

    // Inline text is copied; empty text is the shared empty string.
    DS e;
    Qor_DStringAppend(&e, "small", 5);
    ObjRef w(QorDStringToObj(&e));
    EXPECT_NE(w->bytes, e->staticSpace);
    EXPECT_EQ(std::string(w->bytes, 5), "small");
    EXPECT_EQ(e->length, 0);
    DS f;
    ObjRef x(QorDStringToObj(&f));
    EXPECT_EQ(x->bytes, qorEmptyStringRep);
    // An emptied heap buffer is released, not handed over.
    DS g;
    Qor_DStringAppend(&g, std::string(300, 'g').c_str(), 300);
    Qor_DStringSetLength(&g, 0);
    ObjRef y(QorDStringToObj(&g));
    EXPECT_EQ(y->bytes, qorEmptyStringRep);

    DS h;
    Qor_DStringAppend(&h, "pre:", 4);
    QorDStringAppendObj(&h, v.get());
    EXPECT_EQ(h.Text(), "pre:" + std::string(300, 'h'));
}

TEST(DString, Results)
{
    Qor_Interp *interp = Qor_CreateInterp();
    // Into the result and back out, without copying an unshared result.
    DS d;
    Qor_DStringAppend(&d, std::string(250, 'r').c_str(), 250);
    const char *heap = d->string;
    Qor_DStringResult(interp, &d);
    EXPECT_EQ(d->length, 0);
    EXPECT_EQ(std::string(Qor_GetStringResult(interp)), std::string(250, 'r'));
    DS back;
    Qor_DStringGetResult(interp, &back);
    EXPECT_EQ(back->string, heap);
    EXPECT_EQ(back.Text(), std::string(250, 'r'));
    EXPECT_STREQ(Qor_GetStringResult(interp), "");

    // A shared result is copied and stays intact for its other holder.
    ObjRef shared(Qor_NewStringObj("kept", 4));
    Qor_SetObjResult(interp, shared.get());
    DS copy;
    Qor_DStringAppend(&copy, "old text is dropped", -1);
    Qor_DStringGetResult(interp, &copy);
    EXPECT_EQ(copy.Text(), "kept");
    EXPECT_EQ(std::string(shared->bytes), "kept");
    EXPECT_STREQ(Qor_GetStringResult(interp), "");

    // A value with only an internal form gives up its regenerated text.
    Qor_SetObjResult(interp, Qor_NewIntObj(-42));
    DS num;
    Qor_DStringGetResult(interp, &num);
    EXPECT_EQ(num.Text(), "-42");
    Qor_DeleteInterp(interp);
}

TEST(DStringDeathTest, SizeOverflowPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *msg = "max size for a Qor value \\(2147483647 bytes\\) exceeded";
    DS d;
    Qor_DStringAppend(&d, "ab", 2);
    EXPECT_DEATH(Qor_DStringAppend(&d, "x", INT32_MAX - 2), msg);
    EXPECT_DEATH(Qor_DStringSetLength(&d, INT32_MAX), msg);
    EXPECT_EQ(d.Text(), "ab");
}

}  // namespace
