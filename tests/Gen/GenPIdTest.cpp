#include "GenPId.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string err() {
    return errorData.string;
}

// Bucket = the 4-byte key's value modulo the bucket count: placement is
// predictable, so a test can fill chosen buckets.
xui32 modFn(void* key, xui32 keyLen, xui32 n) {
    xui32 v = 0;
    memcpy(&v, key, keyLen < 4 ? keyLen : 4);
    return v % n;
}

struct Calls {
    std::vector<xi32> grow;              // old slot totals
    std::map<void*, int> growEach;       // new entry -> calls
    std::map<xui32, void*> growEachAddr; // element value -> new address
};
Calls* g_calls = nullptr;
void onGrow(void*, xi32 old) {
    g_calls->grow.push_back(old);
}
void onGrowEach(void*, void* base, void* entry) {
    g_calls->growEach[entry]++;
    g_calls->growEachAddr[static_cast<GenUInt*>(base)->mVal] = base;
}

std::unique_ptr<GenUIntPId> table(xui32 b, xui32 s, xi32 gb, xi32 gs, GenKeyMethodFn fn = modFn,
                                  xui16 keySize = 4) {
    char name[] = "test";
    return std::make_unique<GenUIntPId>(b, s, keySize, name, gb, gs, nullptr, nullptr, fn, onGrow,
                                        onGrowEach);
}

GenUInt* put(GenUIntPId& t, xui32 k) {
    GenUInt v(k * 10);
    return t.mSet(&k, &v, nullptr, nullptr);
}

class GenPIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        errorData.string[0] = 0;
        g_calls = &calls;
    }
    void TearDown() override { g_calls = nullptr; }
    Calls calls;
};

} // namespace

TEST_F(GenPIdTest, ConstructionSizes) {
    struct {
        xui32 b, s;
        xi32 gb, gs;
        xui32 buckets, slots, growB, growS;
        Boolean bCan, sCan;
    } cases[] = {
        {0, 0, 0, 0, 131, 4, 0, 0, uFalse, uFalse},
        {1, 2, -1, -1, 2, 2, 2, 2, uTrue, uTrue},
        {50, 3, 7, 5, 53, 3, 7, 5, uTrue, uTrue},
    };
    for (auto& c : cases) {
        auto t = table(c.b, c.s, c.gb, c.gs, nullptr);
        ASSERT_EQ(t->mIsValid, uTrue);
        EXPECT_EQ(t->mMaxBucketNum, c.buckets);
        EXPECT_EQ(t->mMaxBEntryNum, c.slots);
        EXPECT_EQ(t->mMaxEntryNum, c.buckets * c.slots);
        EXPECT_EQ(t->mGrowBucketNum, c.growB);
        EXPECT_EQ(t->mGrowBEntryNum, c.growS);
        EXPECT_EQ(t->mBCanGrow, c.bCan);
        EXPECT_EQ(t->mBECanGrow, c.sCan);
        EXPECT_EQ(t->mMethodFn, &genKeyFnDefBelow16Byte);
        EXPECT_STREQ(t->mLable, "test");
    }
    EXPECT_EQ(table(0, 0, 0, 0, nullptr, 17)->mMethodFn, &genKeyFnDefOver16Byte);
    auto bad = table(0, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(bad->mIsValid, uFalse);
    EXPECT_EQ(err(), "Invalid (0) keySize");
    GenUInt v;
    EXPECT_EQ(bad->mSet((void*)"k", &v, nullptr, nullptr), nullptr); // refused, not a crash
    GenUIntPIdBEntry orphan(4, 4, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(orphan.mIsValid, uFalse);
    EXPECT_EQ(err(), "Invalid NULL GenPId for name2(GenPId,BEntry)::name2(GenPId,BEntry)");
}

TEST_F(GenPIdTest, KeysAndDuplicates) {
    auto t = table(0, 0, 0, 0, nullptr, 8);
    GenUInt v(1);
    ASSERT_NE(t->mSet((void*)"abc", 3, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(t->mSet((void*)"abc", 3, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "same key already registered");
    EXPECT_NE(t->mSet((void*)"abc\0", 4, &v, nullptr, nullptr), nullptr); // other length, other key
    // Keys are cut to 8 bytes: these two are the same key.
    ASSERT_NE(t->mSet((void*)"0123456789", 10, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(t->mSet((void*)"01234567xx", 10, &v, nullptr, nullptr), nullptr);
    GenUInt* p = nullptr;
    EXPECT_EQ(t->mFind((void*)"01234567", &p), uTrue);
    EXPECT_EQ(t->mFind((void*)"nothere", 7, &p), uFalse);
    EXPECT_NE(err().find("GenPIdBEntry::mFindEntry() Fail ("), std::string::npos) << err();
    EXPECT_EQ(t->mFind((void*)"abc", 3, nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL Input for BEntry::mFind()");
    EXPECT_EQ(t->mGetHoldEntryNum(), 3u);
}

TEST_F(GenPIdTest, CapacityErrorsWithoutGrowth) {
    auto t = table(2, 1, 0, 0); // 2 buckets of 1 slot
    ASSERT_NE(put(*t, 0), nullptr);
    EXPECT_EQ(put(*t, 2), nullptr); // bucket 0 is full
    EXPECT_EQ(err(), "should grow Bucket(1)/(2) BEntry(1)(1) but mBCanGrow(0) mBECanGrow(0)");
    ASSERT_NE(put(*t, 1), nullptr);
    EXPECT_EQ(put(*t, 3), nullptr); // every slot in use
    EXPECT_EQ(err(), "should grow (2)(2) but mBCanGrow(0)");
    t->mChangeGrowBucketNum(5);
    EXPECT_EQ(t->mGrowBucketNum, 5u);
    EXPECT_EQ(put(*t, 3), nullptr); // the step changed, growth stays off
    EXPECT_EQ(t->mMaxBucketNum, 2u);
}

// A full bucket with bucket growth on and slot growth off regrows the table:
// every entry is found afterwards and was reported once at its new place.
TEST_F(GenPIdTest, RegrowKeepsEveryEntry) {
    auto t = table(50, 1, 53, 0); // 53 buckets of 1 slot, step 53
    std::map<xui32, GenUInt*> before;
    for (xui32 k = 0; k < 20; k++)
        before[k] = put(*t, k);
    ASSERT_NE(put(*t, 53), nullptr); // bucket 0 is full: regrow
    EXPECT_EQ(t->mMaxBucketNum, 107u);
    EXPECT_EQ(t->mMaxEntryNum, 107u);
    EXPECT_EQ(t->mOldMaxEntryNum, 53u);
    EXPECT_EQ(t->mGetHoldEntryNum(), 21u);
    EXPECT_EQ(calls.grow, (std::vector<xi32>{53}));
    EXPECT_EQ(calls.growEach.size(), 20u);
    for (auto& c : calls.growEach)
        EXPECT_EQ(c.second, 1);
    for (xui32 k = 0; k < 20; k++) {
        GenUInt* p = nullptr;
        ASSERT_EQ(t->mFind(&k, &p), uTrue) << k;
        EXPECT_EQ(p->mVal, k * 10);
        EXPECT_EQ(calls.growEachAddr[k * 10], p);
    }

    // The same with the default key function and both growths: nothing lost.
    auto d = table(0, 2, -1, 1, nullptr);
    for (xui32 k = 0; k < 2000; k++)
        ASSERT_NE(put(*d, k), nullptr) << k << " " << err();
    EXPECT_GT(d->mMaxBucketNum, 131u);
    for (xui32 k = 0; k < 2000; k++) {
        GenUInt* p = nullptr;
        ASSERT_EQ(d->mFind(&k, &p), uTrue) << k;
        EXPECT_EQ(p->mVal, k * 10);
    }
}

TEST_F(GenPIdTest, SlotGrowthAndItsLimit) {
    auto t = table(2, 1, 0, 3); // slot step 3
    ASSERT_NE(put(*t, 0), nullptr);
    ASSERT_NE(put(*t, 2), nullptr); // bucket 0 grows to 4 slots
    EXPECT_EQ(calls.grow, (std::vector<xi32>{2}));
    EXPECT_EQ(t->mMaxEntryNum, 5u);
    EXPECT_EQ(t->mGetMaxEntryPerBucket(), 4u);
    EXPECT_EQ(t->mMaxBEntryBIdx, 0u);
    t->mClean();
    EXPECT_EQ(t->mGetHoldEntryNum(), 0u);
    EXPECT_EQ(t->mMaxEntryNum, 5u);
    EXPECT_EQ(t->mGetMaxEntryPerBucket(), 4u);

    // A bucket cannot pass 65,535 slots.
    auto big = table(1, 65500, 0, 100);
    GenUIntPIdBEntry* b = big->mBEntry[0];
    b->mHoldBEntry = b->mMaxBEntry; // as if every slot were taken
    xui32 k = 0;
    GenUInt v;
    EXPECT_EQ(b->mSet(&k, 4, 100, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "Exceed xui16 limit mMaxBEntry(65500)  growNum(100) for bidx(0)");

    // A full bucket asked not to grow refuses a new key, and a held key
    // still reads as held.
    auto one = table(3, 1, 0, 0);
    xui32 k1 = 1, k4 = 4;
    ASSERT_NE(put(*one, k1), nullptr);
    GenUIntPIdBEntry* b1 = one->mBEntry[1];
    ASSERT_EQ(b1->mHoldBEntry, 1u);
    EXPECT_EQ(b1->mSet(&k4, 4, 0, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "Exceed mHoldBEntry(1) for bidx(1)");
    EXPECT_EQ(b1->mPreSet(&k4, 4, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "Exceed mHoldBEntry(1) for bidx(1)");
    EXPECT_EQ(b1->mSet(&k1, 4, 0, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "same key already registered");
}

// Slots a bucket gains carry key buffers of the table's key size, whatever
// the length of the key that made the bucket grow.
TEST_F(GenPIdTest, GrownSlotsHoldFullLengthKeys) {
    auto t = table(2, 1, 0, 1, modFn, 16);
    char shortKey[4] = {0, 0, 0, 0};
    char longKey[16] = {2, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    GenUInt v(1);
    ASSERT_NE(t->mSet(shortKey, 4, &v, nullptr, nullptr), nullptr);
    char shortKey2[2] = {0, 0};
    ASSERT_NE(t->mSet(shortKey2, 2, &v, nullptr, nullptr), nullptr); // bucket 0 grows
    ASSERT_NE(t->mSet(longKey, 16, &v, nullptr, nullptr), nullptr);  // grows again
    GenUInt* p = nullptr;
    EXPECT_EQ(t->mFind(longKey, 16, &p), uTrue);

    // The bucket's own operations cut a key to the table's key size.
    GenUIntPIdBEntry* b = t->mBEntry[0];
    char longer[40] = {4};
    EXPECT_NE(b->mSet(longer, 40, 1, &v, nullptr, nullptr), nullptr);
    EXPECT_EQ(b->mRewindKey(longer, 40), uTrue);
    EXPECT_EQ(t->mFind(longer, 40, &p), uTrue); // stored under its first 16 bytes
    GenUIntPIdEntry* e = b->mEntry[0];
    e->mSet(longer, 40, &v, nullptr); // an entry alone cuts it too
    EXPECT_EQ(e->mKeySize, 16);
}

TEST_F(GenPIdTest, RemoveAndPreSet) {
    auto t = table(0, 0, 0, 0);
    GenUInt* p = put(*t, 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t->mReset(p), uTrue);
    EXPECT_EQ(t->mReset(p), uFalse);
    EXPECT_EQ(err(), "Not used entry for GenPId::mReset");
    EXPECT_EQ(t->mReset((GenUIntPIdEntry*)nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL for GenPId::mReset");
    xui32 k = 7;
    EXPECT_EQ(t->mReset(&k, 4), uFalse);
    // The reused slot still holds the former element; a fresh one holds 0.
    GenUIntPIdEntry* e = nullptr;
    GenUInt* q = t->mPreSet(&k, nullptr, &e);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, p);
    EXPECT_EQ(q->mVal, 70u);
    EXPECT_EQ(&e->mBase, q);
    xui32 k2 = 8;
    EXPECT_EQ(t->mPreSet(&k2, nullptr, nullptr)->mVal, 0u);
    EXPECT_EQ(t->mReset(&k2), uTrue);
    EXPECT_EQ(t->mReset(e), uTrue);
    EXPECT_EQ(t->mGetHoldEntryNum(), 0u);
    // An entry of another table is not this table's to free.
    auto other = table(0, 0, 0, 0);
    GenUIntPIdEntry* oe = nullptr;
    GenUInt v;
    other->mSet(&k, &v, nullptr, &oe);
    EXPECT_EQ(t->mReset(oe), uFalse);
    EXPECT_EQ(other->mGetHoldEntryNum(), 1u);
}

TEST_F(GenPIdTest, Walk) {
    auto t = table(5, 3, 0, 0);
    for (xui32 k = 0; k < 12; k++)
        ASSERT_NE(put(*t, k), nullptr);
    std::map<xui32, int> seen;
    GenUInt* p = nullptr;
    GenUIntPIdEntry* e = nullptr;
    t->mRewind();
    while (t->mNext(&p, &e) == uTrue) {
        seen[p->mVal]++;
        EXPECT_EQ(&e->mBase, p);
    }
    EXPECT_EQ(seen.size(), 12u);
    for (auto& s : seen)
        EXPECT_EQ(s.second, 1);
    EXPECT_EQ(t->mNext(nullptr, nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL Input for GenPId::mNext()");

    xui32 k = 6;
    ASSERT_EQ(t->mRewindKey(&k, 4), uTrue);
    ASSERT_EQ(t->mNext(&p, nullptr), uTrue);
    EXPECT_EQ(p->mVal, 60u);
    EXPECT_EQ(t->mRewindKey(&k, 0), uFalse);
    EXPECT_EQ(err(), "bentry->mRewindKey() Fail");
    xui32 missing = 99;
    EXPECT_EQ(t->mRewindKey(&missing, 4), uFalse);
    // A length past the key size is cut, never read past a key buffer.
    xc8 longKey[64] = {};
    memcpy(longKey, &k, 4);
    EXPECT_EQ(t->mRewindKey(longKey, 64), uTrue);

    t->mClean();
    EXPECT_EQ(t->mGetHoldEntryNum(), 0u);
    EXPECT_EQ(t->mCurrent, t->mMaxBucketNum);
    t->mRewind();
    EXPECT_EQ(t->mNext(&p, nullptr), uFalse);
}

// A regrow whose re-insertion fails returns the table to its old buckets:
// every entry stays where it was, and the grow-each notification reports
// the moved ones back at their old addresses.
TEST_F(GenPIdTest, FailedRegrowLosesNothing) {
    // Spreads over 2 buckets, piles everything into bucket 0 of any larger
    // table, so the moves cannot find room.
    auto pile = [](void* key, xui32, xui32 n) -> xui32 {
        xui32 v;
        memcpy(&v, key, 4);
        return n == 2 ? v % 2 : 0;
    };
    auto t = table(2, 1, 1, 0, pile);
    GenUInt* p0 = put(*t, 0);
    GenUInt* p1 = put(*t, 1);
    ASSERT_NE(p0, nullptr);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(put(*t, 2), nullptr);
    EXPECT_EQ(err(), "Cannot Grow after grow for BEntry(1)/(1) mBECanGrow(0)");
    EXPECT_EQ(t->mMaxBucketNum, 2u);
    EXPECT_EQ(t->mMaxEntryNum, 2u);
    EXPECT_EQ(t->mGetHoldEntryNum(), 2u);
    GenUInt* p = nullptr;
    for (xui32 k : {0u, 1u}) {
        ASSERT_EQ(t->mFind(&k, &p), uTrue);
        EXPECT_EQ(p, k == 0 ? p0 : p1);
    }
    EXPECT_EQ(calls.growEachAddr[0], p0);
}
