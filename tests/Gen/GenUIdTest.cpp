/*
 * Checks a table that hands out ids from a chosen minimum and keeps a value under each. An id is
 * its entry's index plus mMinBucketIndex, and the calls differ in which of the two they take and
 * print. Allocation goes round the table, starting after mLastBucket, while the set calls with a
 * given id place a value directly. A full table grows if its growth step is not 0, and may report
 * that to a callback. The fixture collects those reports, and checkInvariants() compares the
 * counters with the entries.
 */
#include "GenUId.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::string err() {
    return errorData.string;
}

// growNotify() is a plain function, so it reaches the running fixture's list through this pointer.
// SetUp() sets it before a table can grow, and the tables of a test body are gone before
// TearDown() clears it.
std::vector<std::pair<void*, int>>* g_grows = nullptr;
void growNotify(void* t, int oldNum) {
    g_grows->push_back({t, oldNum});
}

// Runs for a new entry before its first use. Storing the table's address lets a test see that it
// ran and for which table.
void newEntry(void* entry, void* table) {
    auto* e = static_cast<GenUIntUIdEntry*>(entry);
    EXPECT_EQ(e->mIsUsed, uFalse);
    e->mUserPtr = table;
}

class GenUIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        errorData.string[0] = 0;
        g_grows = &grows;
    }
    void TearDown() override { g_grows = nullptr; }
    std::vector<std::pair<void*, int>> grows;
};

// Takes the next id in rotation and returns -99 if refused, a value that no id in these tests has.
// The table has to store a copy of the value, since g ends with this call.
xi32 alloc(GenUIntUId& t, xui32 v = 0) {
    GenUInt g(v);
    xi32 id = -99;
    if (t.mSet(&id, &g) == nullptr)
        return -99;
    return id;
}

// Rules that hold between calls on the table: ids span the minimum to minimum + capacity - 1,
// mEntryId equals the index, mHoldBucket equals the number of used entries, and mLastBucket is an
// index inside the table. An mSet() made directly on an entry leaves mHoldBucket behind, so this
// would fail until that entry is reset.
void checkInvariants(GenUIntUId& t) {
    EXPECT_EQ(t.mMaxBucketIndex, t.mMinBucketIndex + static_cast<xi32>(t.mMaxBucketNum) - 1);
    xui32 used = 0;
    for (xui32 i = 0; i < t.mMaxBucketNum; i++) {
        EXPECT_EQ(t.mEntry[i]->mEntryId, i);
        if (t.mEntry[i]->mIsUsed == uTrue)
            used++;
    }
    EXPECT_EQ(used, t.mHoldBucket);
    EXPECT_LT(t.mLastBucket, t.mMaxBucketNum);
}

TEST_F(GenUIdTest, ConstructionDefaults) {
    // Capacity 0 and growth -1 both select 128. The ids run from 5 to 5 + 128 - 1 = 132, and
    // mLastBucket starts on the last index, 127, so that the first search begins at index 0.
    GenUIntUId t(5, 0, "lbl", -1, newEntry);
    ASSERT_EQ(t.mIsValid, uTrue);
    EXPECT_EQ(t.mMaxBucketNum, 128u);
    EXPECT_EQ(t.mGrowNum, 128u);
    EXPECT_EQ(t.mMinBucketIndex, 5);
    EXPECT_EQ(t.mMaxBucketIndex, 132);
    EXPECT_EQ(t.mLastBucket, 127u);
    EXPECT_STREQ(t.mLable, "lbl");
    EXPECT_EQ(t.mEntry[3]->mUserPtr, &t);
    EXPECT_EQ(t.mEntry[3]->mBase.mVal, 0u);

    // A label is cut to 255 characters, and a null label gives an empty one.
    std::string longName(400, 'x');
    GenUIntUId l(0, 2, longName.c_str());
    EXPECT_EQ(strlen(l.mLable), 255u);
    GenUIntUId n(0, 2, nullptr);
    EXPECT_STREQ(n.mLable, "");
}

TEST_F(GenUIdTest, RoundRobinAllocation) {
    // Minimum id 1, capacity 4, no growth.
    GenUIntUId t(1, 4, nullptr, 0);
    for (xi32 want = 1; want <= 4; want++)
        EXPECT_EQ(alloc(t), want);
    EXPECT_EQ(alloc(t), -99);
    EXPECT_EQ(err(), "Max Hold Num Over (4)/(4)");
    // After four allocations mLastBucket is 3. The search goes on at index 0, finds id 1 in use
    // and takes the freed index 1, which is id 2.
    ASSERT_EQ(t.mReset(2), uTrue);
    EXPECT_EQ(alloc(t), 2); // wraps from index 3 to index 0
    checkInvariants(t);

    // A freed id comes back only after the others had their turn.
    GenUIntUId r(0, 4, nullptr, 0);
    EXPECT_EQ(alloc(r), 0);
    EXPECT_EQ(alloc(r), 1);
    r.mReset(0);
    EXPECT_EQ(alloc(r), 2);
    EXPECT_EQ(alloc(r), 3);
    EXPECT_EQ(alloc(r), 0);
    checkInvariants(r);
}

TEST_F(GenUIdTest, NextEntryIdOnlyMovesRotation) {
    GenUIntUId t(1, 4, nullptr, 0);
    xi32 a = 0, b = 0;
    // Each call moves the rotation on without marking the entry as used. Two calls give 1 and 2,
    // the hold count stays 0 and the next allocation gets 3; an id obtained this way is not
    // reserved.
    ASSERT_EQ(t.mGetNextEntryId(&a), uTrue);
    ASSERT_EQ(t.mGetNextEntryId(&b), uTrue);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(t.mGetHoldEntryNum(), 0u);
    EXPECT_EQ(t.mIsUsed(a), uFalse);
    EXPECT_EQ(alloc(t), 3);
    EXPECT_EQ(t.mGetNextEntryId(nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL input for GenUId::mGetNextEntryId()");
}

TEST_F(GenUIdTest, AllocationGrowsFullTable) {
    // Capacity 2 with a step of 3: the third allocation grows the table to 5 and takes id 2. The
    // callback gets the old capacity, 2.
    GenUIntUId t(0, 2, nullptr, 3, nullptr, nullptr, growNotify);
    alloc(t, 10);
    GenUInt* first = nullptr;
    ASSERT_EQ(t.mFind(0, &first), uTrue);
    alloc(t, 11);
    EXPECT_EQ(alloc(t, 12), 2);
    EXPECT_EQ(t.mMaxBucketNum, 5u);
    EXPECT_EQ(t.mMaxBucketIndex, 4);
    ASSERT_EQ(grows.size(), 1u);
    EXPECT_EQ(grows[0].first, &t);
    EXPECT_EQ(grows[0].second, 2);
    GenUInt* again = nullptr;
    // Growing must not move entries, since a caller may still hold the pointer mFind() gave it.
    ASSERT_EQ(t.mFind(0, &again), uTrue);
    EXPECT_EQ(again, first); // entries never move
    EXPECT_EQ(again->mVal, 10u);
    checkInvariants(t);

    // mGrowBucket grows without telling.
    ASSERT_EQ(t.mGrowBucket(), uTrue);
    EXPECT_EQ(t.mMaxBucketNum, 8u);
    EXPECT_EQ(grows.size(), 1u);

    // mPreSet and mGetNextEntryId grow too and notify.
    GenUIntUId p(0, 1, nullptr, 1, nullptr, nullptr, growNotify);
    xi32 id = 0;
    GenUInt* b = nullptr;
    // Fills the only entry. The next call then finds the table full and grows it from 1 to 2,
    // which adds the second notice to the one from t.
    ASSERT_EQ(p.mPreSet(&id, &b), uTrue);
    ASSERT_EQ(p.mGetNextEntryId(&id), uTrue);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(p.mMaxBucketNum, 2u);
    EXPECT_EQ(grows.size(), 2u);
}

TEST_F(GenUIdTest, IndexedSet) {
    // A growth step of 0 forbids growing, so id 10 stays out of range and the capacity remains 5.
    GenUIntUId t(0, 5, nullptr, 0, nullptr, nullptr, growNotify);
    GenUInt v(7), w(8);
    EXPECT_EQ(t.mISet(10, &v), uFalse);
    EXPECT_EQ(err(), "Out of Range uid(10), max(4) min(0)");
    EXPECT_EQ(t.mMaxBucketNum, 5u);

    GenUIntUId g(0, 5, nullptr, 1, nullptr, nullptr, growNotify);
    // Id 10 needs 11 entries. The table goes from 5 to 11 at once although its step is 1, and
    // gives a single notice with the old capacity.
    ASSERT_EQ(g.mISet(10, &v), uTrue);
    EXPECT_EQ(g.mMaxBucketNum, 11u);
    EXPECT_EQ(g.mMaxBucketIndex, 10);
    EXPECT_EQ(g.mGrowNum, 1u);
    ASSERT_EQ(grows.size(), 1u);
    EXPECT_EQ(grows[0].second, 5);
    EXPECT_EQ(g.mLastBucket, 4u); // indexed sets leave the rotation alone

    EXPECT_EQ(g.mISet(10, &w), uFalse);
    EXPECT_EQ(err(), "Already Used uid(10)");
    GenUIntUIdEntry* e = nullptr;
    // The last argument permits overwriting a used entry. The hold count stays 1, because no
    // further entry came into use.
    ASSERT_EQ(g.mISet(10, &w, &e, nullptr, uTrue), uTrue);
    EXPECT_EQ(e->mBase.mVal, 8u);
    EXPECT_EQ(g.mGetHoldEntryNum(), 1u);
    checkInvariants(g);

    GenUIntUId m(3, 5, nullptr, 0);
    // The text carries the index, not the id: 1 - 3 = -2.
    EXPECT_EQ(m.mISet(1, &v), uFalse);
    EXPECT_EQ(err(), "Out of Range uid(-2)");
    GenUInt* pb = nullptr;
    // Marks the entry as used at once and hands back the value to fill in, so a second call for
    // the same id is refused.
    EXPECT_EQ(m.mPreISet(4, &pb), uTrue);
    EXPECT_EQ(pb->mVal, 0u);
    EXPECT_EQ(m.mPreISet(4, &pb), uFalse);
    EXPECT_EQ(err(), "Already Used uid(4)");
}

TEST_F(GenUIdTest, ErrorTexts) {
    GenUIntUId t(1, 4, nullptr, 0);
    GenUInt v(1);
    GenUInt* b = nullptr;
    GenUIntUIdEntry* e = nullptr;
    xi32 id = 0;
    alloc(t); // id 1 used, ids 2 to 4 free
    // One refused call and its exact text. For an id beyond the end the numbers differ by method:
    // with minimum 1, mSet() and mModify() print the index (9 gives 8, 5 gives 4), while mReset()
    // and mFind() print the id. The cast on nullptr in the table picks the mSet() overload that
    // takes an id pointer.
    struct Case {
        const char* what;
        std::function<bool()> op; // true when the call succeeded
        const char* text;
    };
    const Case cases[] = {
        {"set null", [&] { return t.mSet(&id, nullptr) != nullptr; },
         "Invalid NULL Input for GenUId::mSet()"},
        {"set null uid", [&] { return t.mSet(static_cast<xi32*>(nullptr), &v) != nullptr; },
         "Invalid NULL Input for GenUId::mSet()"},
        {"preset null", [&] { return t.mPreSet(&id, nullptr) == uTrue; },
         "Invalid NULL Input for GenUId::mPreSet()"},
        {"setid null", [&] { return t.mSet(2, nullptr) != nullptr; },
         "Invalid NULL Input for GenUId::mSet()"},
        {"setid small", [&] { return t.mSet(0, &v) != nullptr; }, "too small uid(0)/min(1)"},
        {"setid big", [&] { return t.mSet(9, &v) != nullptr; }, "Out of Range uid(8)"},
        {"setid used", [&] { return t.mSet(1, &v) != nullptr; }, "mEntry[1] is Already used"},
        {"iset null", [&] { return t.mISet(2, nullptr) == uTrue; },
         "Invalid NULL Input for GenUId::mISet()"},
        {"preiset null", [&] { return t.mPreISet(2, nullptr) == uTrue; },
         "Invalid NULL Input for GenUId::mPreISet()"},
        {"modify null", [&] { return t.mModify(1, nullptr) == uTrue; },
         "Invalid NULL Input for GenUId::mModify()"},
        {"modify small", [&] { return t.mModify(0, &v) == uTrue; }, "too small uid(0)/min(1)"},
        {"modify big", [&] { return t.mModify(5, &v) == uTrue; }, "Out of Range uid(4)"},
        {"modify free", [&] { return t.mModify(2, &v) == uTrue; }, "Not Used"},
        {"reset small", [&] { return t.mReset(0) == uTrue; }, "Out of Range uid(0)"},
        {"reset big", [&] { return t.mReset(5) == uTrue; }, "Out of Range uid(5)"},
        {"reset free", [&] { return t.mReset(3) == uTrue; }, "Not Used"},
        {"find null", [&] { return t.mFind(1, nullptr) == uTrue; },
         "Invalid NULL Input for GenUId::mFind()"},
        {"find range", [&] { return t.mFind(5, &b) == uTrue; }, "Out of Range uid(5)/(1,4)"},
        {"find free", [&] { return t.mFind(2, &b) == uTrue; }, "entry(2) is Not Used"},
        {"findentry null", [&] { return t.mFindEntry(0, nullptr) == uTrue; },
         "Invalid NULL Input for GenUId::mFindEntry()"},
        {"findentry range", [&] { return t.mFindEntry(4, &e) == uTrue; }, "Out of Range uid(4)"},
        {"isused range", [&] { return t.mIsUsed(0) == uTrue; }, "Out of Range uid(0)"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a text left by the case before cannot match.
        errorData.string[0] = 0;
        EXPECT_FALSE(c.op()) << c.what;
        EXPECT_EQ(err(), c.text) << c.what;
    }
    // No failed call changed anything.
    EXPECT_EQ(t.mGetHoldEntryNum(), 1u);
    EXPECT_EQ(t.mMaxBucketNum, 4u);
    EXPECT_EQ(t.mLastBucket, 0u);
    checkInvariants(t);
}

TEST_F(GenUIdTest, FindModifyAndEntryAccess) {
    GenUIntUId t(1, 4, nullptr, 0, newEntry);
    xi32 id = alloc(t, 5);
    GenUInt* b = nullptr;
    void* ptr = nullptr;
    // The third argument returns the entry's mUserPtr, which newEntry() set to the table.
    ASSERT_EQ(t.mFind(id, &b, &ptr), uTrue);
    EXPECT_EQ(b->mVal, 5u);
    EXPECT_EQ(ptr, &t);
    GenUInt w(6);
    ASSERT_EQ(t.mModify(id, &w), uTrue);
    // b was fetched before mModify(), so the value is changed in place.
    EXPECT_EQ(b->mVal, 6u);
    EXPECT_EQ(t.mGetHoldEntryNum(), 1u);
    GenUIntUIdEntry* e = nullptr;
    ASSERT_EQ(t.mFindEntry(0, &e), uTrue);
    EXPECT_EQ(&e->mBase, b); // index 0 is id 1
    // mFindEntry() takes an index, not an id: 3 is the last one here and belongs to id 4.
    ASSERT_EQ(t.mFindEntry(3, &e), uTrue);
    EXPECT_EQ(e->mIsUsed, uFalse);

    // Entry operations leave the table's counts alone.
    EXPECT_EQ(e->mModify(&w), uFalse);
    EXPECT_EQ(err(), "Not Used");
    EXPECT_EQ(e->mSet(nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL Input for name2(GenUId,Entry)::mSet()");
    EXPECT_EQ(e->mModify(nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL Input for name2(GenUId,Entry)::mModify()");
    // Acts on the entry alone: it is now used, yet the table still counts 1. The reset below goes
    // through the entry as well, which brings count and entries back into agreement.
    ASSERT_EQ(e->mSet(&w), uTrue);
    EXPECT_EQ(e->mSet(&w), uFalse);
    EXPECT_EQ(err(), "Already Used");
    EXPECT_EQ(t.mGetHoldEntryNum(), 1u);
    ASSERT_EQ(e->mReset(), uTrue);
    EXPECT_EQ(e->mReset(), uFalse);
    EXPECT_EQ(err(), "Not Used");
}

TEST_F(GenUIdTest, IterationAndClean) {
    GenUIntUId t(10, 6, nullptr, 0);
    GenUInt v(0);
    t.mISet(14, &v);
    t.mISet(11, &v);
    t.mISet(12, &v);
    std::vector<xi32> seen;
    GenUInt* b = nullptr;
    xi32 id = 0;
    // The walk goes by index, so the ids come out as 11, 12, 14 whatever the order in which they
    // were set.
    t.mRewind();
    while (t.mNext(&b, &id))
        seen.push_back(id);
    EXPECT_EQ(seen, (std::vector<xi32>{11, 12, 14}));
    EXPECT_EQ(t.mNext(&b, &id), uFalse);
    EXPECT_EQ(t.mNext(nullptr, &id), uFalse);

    // The next mNext() starts at id 12 itself, not after it.
    t.mRewindKey(12);
    ASSERT_EQ(t.mNext(&b, &id), uTrue);
    EXPECT_EQ(id, 12);

    xui32 last = t.mLastBucket;
    ASSERT_EQ(t.mClean(), uTrue);
    EXPECT_EQ(t.mGetHoldEntryNum(), 0u);
    // Cleaning this table, which held entries, leaves the cursor on the last index, 6 - 1 = 5,
    // while the empty table below gets 0. A new walk therefore needs mRewind() first. mLastBucket
    // is kept, so the rotation goes on from where it was.
    EXPECT_EQ(t.mCurrent, 5u);
    EXPECT_EQ(t.mLastBucket, last);
    EXPECT_EQ(t.mNext(&b, &id), uFalse);
    t.mRewind();
    EXPECT_EQ(t.mNext(&b, &id), uFalse);
    checkInvariants(t);

    GenUIntUId e(0, 3, nullptr, 0);
    // Moved off 0 first, so that the 0 checked below must come from mClean().
    e.mCurrent = 2;
    e.mClean();
    EXPECT_EQ(e.mCurrent, 0u);
}

// The walk by id lets its callback free entries, grow the table and walk
// again: freed entries ahead are passed over, entries of the grown part are
// reached, and neither a nested walk nor the walk moves the one cursor.
TEST_F(GenUIdTest, WalkByIdSurvivesChangesFromItsCallback) {
    GenUIntUId t(10, 4, nullptr, 2);
    GenUInt v(0);
    for (xi32 id : {10, 11, 12, 13})
        ASSERT_NE(t.mSet(id, &v), nullptr);
    // Puts the cursor on index 2, so that a walk by id that used the cursor would show in the
    // check of mCurrent.
    t.mRewindKey(12);
    std::vector<xi32> seen;
    int nested = 0;
    // The callback gets the value alone, so the id is found by comparing addresses, which works
    // because entries stay in place when the table grows.
    t.mWalkById([&](GenUInt* b) {
        xi32 id = -1;
        for (xui32 i = 0; i < t.mMaxBucketNum; i++)
            if (&t.mEntry[i]->mBase == b)
                id = t.mMinBucketIndex + static_cast<xi32>(i);
        seen.push_back(id);
        if (id == 10) {
            t.mReset(10); // itself
            t.mReset(12); // one ahead
        } else if (id == 11) {
            // 4 + 2 = 6 entries reach up to id 15, which did not exist when the walk began. The
            // walk must therefore look at the current capacity as it goes.
            ASSERT_EQ(t.mGrowBucket(), uTrue);
            ASSERT_NE(t.mSet(15, &v), nullptr);
            t.mWalkById([&](GenUInt*) { ++nested; });
        }
    });
    EXPECT_EQ(seen, (std::vector<xi32>{10, 11, 13, 15}));
    EXPECT_EQ(nested, 3); // 11, 13 and 15
    EXPECT_EQ(t.mCurrent, 2u);
    checkInvariants(t);
}

TEST_F(GenUIdTest, PointerInstance) {
    // The stored value is itself a pointer here: mSet() takes the address of px and mFind() gives
    // back an int**. The table holds the address of x, not a copy of x.
    GEN_UID_DECLARE(PtrUId, int*);
    int x = 3;
    int* px = &x;
    PtrUId t(1, 2, "p", 0);
    PtrUIdEntry* e = nullptr;
    ASSERT_EQ(t.mFindEntry(0, &e), uTrue);
    EXPECT_EQ(e->mBase, nullptr);
    xi32 id = 0;
    ASSERT_NE(t.mSet(&id, &px), nullptr);
    int** got = nullptr;
    ASSERT_EQ(t.mFind(id, &got), uTrue);
    EXPECT_EQ(*got, &x);
}

} // namespace
