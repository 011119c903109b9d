// The decimal text of big integers, checked against libtommath's own
// (slow but independent) conversion: powers of ten and of two on either side,
// values with whole groups of zero digits, both signs, and random values of
// many sizes; the text never overruns the bound its writer promises.

#include "qorInt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Big {
    mp_int v;
    Big() { EXPECT_EQ(mp_init(&v), MP_OKAY); }
    ~Big() { mp_clear(&v); }
    Big(const Big &) = delete;
    Big &operator=(const Big &) = delete;
};

std::string
Reference(const mp_int *a)
{
    int size = 0;
    EXPECT_EQ(mp_radix_size(a, 10, &size), MP_OKAY);
    std::string text((size_t) size, '\0');
    size_t written = 0;
    EXPECT_EQ(mp_to_radix(a, text.data(), (size_t) size, &written, 10), MP_OKAY);
    text.resize(written - 1);
    return text;
}

// Converts with a guard zone after the promised bound.
std::string
Converted(const mp_int *a)
{
    size_t bound = QorBignumDecimalSize(a);
    std::vector<char> buf(bound + 16, '#');
    size_t len = QorBignumToDecimal(a, buf.data());
    EXPECT_LT(len, bound);
    EXPECT_EQ(buf[len], '\0');
    for (size_t i = bound; i < buf.size(); i++) {
	EXPECT_EQ(buf[i], '#') << "written past the bound";
    }
    return std::string(buf.data(), len);
}

void
ExpectBothSigns(mp_int *a, const std::string &what)
{
    EXPECT_EQ(Converted(a), Reference(a)) << what;
    ASSERT_EQ(mp_neg(a, a), MP_OKAY);
    EXPECT_EQ(Converted(a), Reference(a)) << "-(" << what << ")";
    ASSERT_EQ(mp_neg(a, a), MP_OKAY);
}

TEST(BignumDecimal, PowersOfTenAndTwoWithNeighbours)
{
    for (int base : {10, 2}) {
	for (int k = 0; k <= 700; k++) {
	    Big p;
	    mp_set_u64(&p.v, (uint64_t) base);
	    ASSERT_EQ(mp_expt_u32(&p.v, (uint32_t) k, &p.v), MP_OKAY);
	    std::string what = std::to_string(base) + "^" + std::to_string(k);
	    ExpectBothSigns(&p.v, what);
	    Big q;
	    ASSERT_EQ(mp_sub_d(&p.v, 1, &q.v), MP_OKAY);
	    ExpectBothSigns(&q.v, what + "-1");
	    ASSERT_EQ(mp_add_d(&p.v, 1, &q.v), MP_OKAY);
	    ExpectBothSigns(&q.v, what + "+1");
	}
    }
}

// Groups of 19 zero digits inside the text must be written in full.
TEST(BignumDecimal, ZeroDigitGroups)
{
    for (int groups = 1; groups <= 8; groups++) {
	for (int low : {0, 1, 7}) {
	    Big p;
	    mp_set_u64(&p.v, 10);
	    ASSERT_EQ(mp_expt_u32(&p.v, (uint32_t) (19 * groups), &p.v), MP_OKAY);
	    ASSERT_EQ(mp_add_d(&p.v, (mp_digit) low, &p.v), MP_OKAY);
	    ExpectBothSigns(&p.v, "10^(19*" + std::to_string(groups) + ")+"
		    + std::to_string(low));
	}
    }
}

TEST(BignumDecimal, SmallValues)
{
    for (uint64_t u : {UINT64_C(0), UINT64_C(1), UINT64_C(9), UINT64_C(10),
	    (UINT64_C(1) << 60) - 1, UINT64_C(1) << 60, UINT64_C(999999999999999999),
	    UINT64_C(1000000000000000000), UINT64_C(9999999999999999999),
	    UINT64_C(10000000000000000000), UINT64_MAX}) {
	Big p;
	mp_set_u64(&p.v, u);
	ExpectBothSigns(&p.v, std::to_string(u));
    }
}

TEST(BignumDecimal, RandomValues)
{
    std::mt19937_64 gen(20261221);
    std::vector<unsigned char> bytes;
    for (int round = 0; round < 2100; round++) {
	size_t n = 1 + (size_t) (round < 2000 ? round % 80 : gen() % 1500);
	bytes.resize(n);
	for (unsigned char &b : bytes) {
	    b = (unsigned char) gen();
	}
	/* Runs of zero or all-one bytes make long zero and nine runs likelier. */
	if (round % 3 == 0) {
	    size_t at = (size_t) gen() % n, len = (size_t) gen() % n;
	    for (size_t i = at; i < n && i < at + len; i++) {
		bytes[i] = round % 2 ? 0xFF : 0;
	    }
	}
	Big p;
	ASSERT_EQ(mp_from_ubin(&p.v, bytes.data(), n), MP_OKAY);
	ExpectBothSigns(&p.v, "random value of " + std::to_string(n) + " bytes");
    }
}

// The string form of a big value comes from the same writer.
TEST(BignumDecimal, StringFormOfValues)
{
    Big p;
    mp_set_u64(&p.v, 3);
    ASSERT_EQ(mp_expt_u32(&p.v, 5000, &p.v), MP_OKAY);
    ASSERT_EQ(mp_neg(&p.v, &p.v), MP_OKAY);
    std::string want = Reference(&p.v);
    Qor_Obj *objPtr = Qor_NewBignumObj(&p.v);
    Qor_IncrRefCount(objPtr);
    EXPECT_EQ(Qor_GetString(objPtr), want);
    Qor_DecrRefCount(objPtr);
}

}  // namespace
