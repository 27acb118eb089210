/*
 * Tests the growable slot array through GenUIntArray and through RecArray, an instance declared
 * here with its own record type. Elements are copied into slots by lowest free place or by index,
 * then found, freed or overwritten, while the tests watch four numbers: capacity (mMaxEleNum),
 * used count (mHoldNum), lowest free slot (mMinEmptyId) and an upper bound for used slots
 * (mMaxEleId). Failing calls leave their text in the global errorData, which SetUp clears and
 * err() reads. Growth callbacks write to the running test's log through g_growLog, so that pointer
 * must be set before an array can grow with growNotify.
 */
#include "GenArray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Rec {
    // Non-zero defaults, so a slot built by this constructor can be told from zeroed memory.
    Rec() : a(7), b(9) {}
    xi32 a;
    xi32 b;
};
// Also produces the slot type RecArrayEle, used in the last test.
GEN_ARRAY_DECLARE(RecArray, Rec);

// Returns a copy and doesn't clear the text, so a case that expects an empty text has to clear it
// beforehand.
std::string err() {
    return errorData.string;
}

// One entry for each notified growth: the array and its capacity before it grew.
struct GrowLog {
    std::vector<std::pair<void*, int>> calls;
};
// The callback has no argument for user data, so it reaches the current test's log through this
// global.
GrowLog* g_growLog = nullptr;
void growNotify(void* arr, int oldNum) {
    g_growLog->calls.push_back({arr, oldNum});
}

// Runs on a slot that is still unused and has no user pointer; the stored arg then marks the slots
// it has visited.
void newSlot(void* ele, void* arg) {
    auto* e = static_cast<GenUIntArrayEle*>(ele);
    EXPECT_EQ(e->mIsUsed, uFalse);
    EXPECT_EQ(e->mPtr, nullptr);
    e->mPtr = arg;
}

class GenArrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        errorData.string[0] = 0;
        g_growLog = &log;
    }
    // The log dies with the fixture, so the pointer must not outlive it.
    void TearDown() override { g_growLog = nullptr; }
    GrowLog log;
};

// Checks the invariants every operation keeps.
void checkInvariants(const GenUIntArray& a) {
    // Counted slot by slot, so that mHoldNum is checked against the slots themselves.
    xui32 used = 0;
    for (xui32 i = 0; i < a.mMaxEleNum; i++) {
        if (a.mArray[i]->mIsUsed == uTrue) {
            used++;
            // mMaxEleId is an upper bound, not always the highest used index plus one: it may stay
            // high after slots are freed.
            EXPECT_LT(i, a.mMaxEleId) << "used slot past the bound";
        }
        if (i < a.mMinEmptyId) {
            EXPECT_EQ(a.mArray[i]->mIsUsed, uTrue) << i;
        }
    }
    // When mMinEmptyId equals the capacity the array is full and there is no such slot to read.
    if (a.mMinEmptyId < a.mMaxEleNum) {
        EXPECT_EQ(a.mArray[a.mMinEmptyId]->mIsUsed, uFalse);
    }
    EXPECT_LE(a.mMinEmptyId, a.mMaxEleNum);
    EXPECT_EQ(used, a.mHoldNum);
    EXPECT_GE(a.mMaxEleId, 1u);
    // The bound starts at 1 even in an empty array, so with capacity 0 it is larger than the
    // capacity and the comparison is left out.
    if (a.mMaxEleNum > 0) {
        EXPECT_LE(a.mMaxEleId, a.mMaxEleNum);
    }
}

TEST_F(GenArrayTest, ConstructionSetsFieldsAndCallsNewSlotFunction) {
    int arg = 0;
    GenUIntArray a(3, 2, newSlot, &arg, nullptr, uFalse);
    ASSERT_EQ(a.mIsValid, uTrue);
    EXPECT_EQ(a.mSizeOfGenBase, sizeof(GenUInt));
    EXPECT_EQ(a.mMaxEleNum, 3u);
    EXPECT_EQ(a.mOrgMaxEleNum, 3u);
    EXPECT_EQ(a.mMinEmptyId, 0u);
    EXPECT_EQ(a.mMaxEleId, 1u);
    EXPECT_EQ(a.mHoldNum, 0u);
    for (xui32 i = 0; i < 3; i++) {
        EXPECT_EQ(a.mArray[i]->mPtr, &arg);
        EXPECT_EQ(a.mArray[i]->mObj.mVal, 0u);
    }
    // Capacity 0 is valid: the first set grows the array by its step of 1 and lands in slot 0.
    GenUIntArray z(0, 1);
    EXPECT_EQ(z.mIsValid, uTrue);
    GenUInt v(5);
    xui32 idx = 99;
    ASSERT_NE(z.mSet(&v, nullptr, &idx), nullptr);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(z.mMaxEleNum, 1u);
}

TEST_F(GenArrayTest, SetTakesLowestFreeSlotAndRaisesBound) {
    GenUIntArray a(4, 0);
    GenUInt v(11);
    xui32 idx = 99;
    GenUInt* p = a.mSet(&v, nullptr, &idx);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(p->mVal, 11u);
    // The result points to the array's own copy, not to the caller's object.
    EXPECT_NE(p, &v);
    EXPECT_EQ(a.mMaxEleId, 1u);
    a.mSet(&v, nullptr, &idx);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(a.mMaxEleId, 2u);
    checkInvariants(a);
}

TEST_F(GenArrayTest, SetFailures) {
    GenUIntArray a(2, 0);
    EXPECT_EQ(a.mSet(nullptr), nullptr);
    EXPECT_EQ(err(), "Invalid NULL base ptr");
    EXPECT_EQ(a.mISet(nullptr, 0), nullptr);
    EXPECT_EQ(err(), "Invalid NULL base ptr");
    GenUInt v(1);
    a.mSet(&v);
    a.mSet(&v);
    // Both slots are used, so the lowest free index equals the capacity, and a step of 0 forbids
    // growth. The failed calls leave the count at 2.
    EXPECT_EQ(a.mSet(&v), nullptr);
    EXPECT_EQ(err(), "mMinEmptyId(2)==mMaxEleNum(2) but mGrowNum(0)");
    EXPECT_EQ(a.mPreSet(), nullptr);
    EXPECT_EQ(a.mHoldNum, 2u);

    // A step read as negative fails the growth; the set reports mGrow() Fail.
    GenUIntArray n(1, 0x80000000u);
    // Fills the one slot without growing, so the bad step does no harm until the next set needs
    // room.
    n.mSet(&v);
    EXPECT_EQ(n.mSet(&v), nullptr);
    EXPECT_EQ(err(), "mGrow() Fail");
    EXPECT_EQ(n.mMaxEleNum, 1u);
    EXPECT_EQ(n.mISet(&v, 5), nullptr);
    EXPECT_EQ(err(), "mGrow() Fail");
    EXPECT_EQ(n.mHoldNum, 1u);
}

TEST_F(GenArrayTest, GrowthKeepsSlotAddressesAndNotifies) {
    GenUIntArray a(2, 3, nullptr, nullptr, growNotify);
    GenUInt v0(100), v1(101), v2(102);
    GenUInt* p0 = a.mSet(&v0);
    GenUInt* p1 = a.mSet(&v1);
    xui32 idx = 0;
    GenUInt* p2 = a.mSet(&v2, nullptr, &idx);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(idx, 2u);
    // 2 slots plus the step of 3. The callback gets the old capacity, 2.
    EXPECT_EQ(a.mMaxEleNum, 5u);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, &a);
    EXPECT_EQ(log.calls[0].second, 2);
    EXPECT_EQ(p0->mVal, 100u);
    EXPECT_EQ(p1->mVal, 101u);
    GenUInt* f = nullptr;
    ASSERT_EQ(a.mFind(0, &f), uTrue);
    EXPECT_EQ(f, p0);

    // Many growths: every element address handed out stays the same.
    GenUIntArray b(1, 1);
    std::vector<GenUInt*> handles;
    for (xui32 i = 0; i < 200; i++) {
        GenUInt v(i);
        handles.push_back(b.mSet(&v));
    }
    for (xui32 i = 0; i < 200; i++) {
        ASSERT_EQ(b.mFind(i, &f), uTrue);
        EXPECT_EQ(f, handles[i]);
        EXPECT_EQ(f->mVal, i);
    }
    checkInvariants(b);
}

TEST_F(GenArrayTest, NewSlotFunctionRunsOnGrowthSlots) {
    int arg = 0;
    GenUIntArray a(1, 2, newSlot, &arg);
    ASSERT_EQ(a.mGrow(), uTrue);
    EXPECT_EQ(a.mMaxEleNum, 3u);
    EXPECT_EQ(a.mArray[1]->mPtr, &arg);
    EXPECT_EQ(a.mArray[2]->mPtr, &arg);
}

TEST_F(GenArrayTest, IndexedSetGrowth) {
    struct Case {
        xui32 cap, grow, idx;
        Boolean forced;
        bool ok;
        xui32 newCap;
        const char* text;
    };
    // An index past the end grows the array by the larger of the step and the need. Index 7 at
    // capacity 5 needs 3 more: step 10 gives 15, while index 9 needs 5 and step 1 still gives 10.
    // With step 0 only a forced set may grow, to exactly index plus one, 8.
    const Case cases[] = {
        {5, 0, 7, uFalse, false, 5, "Out of Range (7)/(0,5,5)"},
        {5, 0, 7, uTrue, true, 8, ""},
        {5, 10, 7, uFalse, true, 15, ""},
        {5, 1, 9, uFalse, true, 10, ""},
        {5, 0, 4, uFalse, true, 5, ""},
        // Needs beyond what a growth can add fail and leave the array as it was.
        {0, 0, 0xFFFFFFFFu, uTrue, false, 0, "mGrow(-1) Fail"},
        {0, 4, 0xFFFFFFFFu, uFalse, false, 0, "mGrow() Fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cap << "/" << c.grow << "/" << c.idx);
        log.calls.clear();
        errorData.string[0] = 0;
        GenUIntArray a(c.cap, c.grow, nullptr, nullptr, growNotify);
        GenUInt v(3);
        GenUInt* p = a.mISet(&v, c.idx, nullptr, c.forced);
        EXPECT_EQ(p != nullptr, c.ok);
        EXPECT_EQ(a.mMaxEleNum, c.newCap);
        EXPECT_EQ(err(), c.text);
        if (c.ok) {
            EXPECT_EQ(a.mMaxEleId, c.idx + 1);
            EXPECT_EQ(a.mHoldNum, 1u);
            if (c.newCap != c.cap) {
                // One notice even where the need exceeds the step: going from 5 to 10 with step 1
                // is a single growth.
                ASSERT_EQ(log.calls.size(), 1u);
                EXPECT_EQ(log.calls[0].second, static_cast<int>(c.cap));
            }
        }
        checkInvariants(a);
    }
}

TEST_F(GenArrayTest, IndexedSetOnUsedSlot) {
    GenUIntArray a(5, 0);
    GenUInt v(1), w(2);
    void* ptr = reinterpret_cast<void*>(1);
    // Put there by hand to show that a set with a null pointer argument keeps the slot's user
    // pointer, which the forced set then hands back through ptr.
    a.mArray[3]->mPtr = &a;
    a.mISet(&v, 3, nullptr, uFalse);
    EXPECT_EQ(a.mISet(&w, 3, &ptr, uFalse), nullptr);
    EXPECT_EQ(err(), "Already Used idx(3)");
    EXPECT_EQ(a.mArray[3]->mObj.mVal, 1u);
    EXPECT_EQ(a.mHoldNum, 1u);
    GenUInt* p = a.mISet(&w, 3, &ptr, uTrue);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mVal, 2u);
    EXPECT_EQ(ptr, &a);
    // Overwriting a used slot replaces its value without counting it twice.
    EXPECT_EQ(a.mHoldNum, 1u);
    checkInvariants(a);
}

TEST_F(GenArrayTest, LowestEmptySkipsSlotsSetByIndex) {
    GenUIntArray a(10, 0);
    GenUInt v(1);
    for (xui32 i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u})
        a.mISet(&v, i);
    // Slot 4 is the one gap. Filling it makes the search pass over 5 to 9 and stop at 10, the
    // capacity, which means full.
    EXPECT_EQ(a.mMinEmptyId, 4u);
    a.mISet(&v, 4);
    EXPECT_EQ(a.mMinEmptyId, 10u);
    EXPECT_EQ(a.mSet(&v), nullptr);
    EXPECT_EQ(err(), "mMinEmptyId(10)==mMaxEleNum(10) but mGrowNum(0)");
    checkInvariants(a);

    GenUIntArray g(10, 2);
    // Filled from 9 down to 0, so the lowest free slot stays 0 until the last set and then has to
    // jump to 10. The next set grows the array to 12.
    for (xui32 i = 0; i < 10; i++)
        g.mISet(&v, 9 - i);
    xui32 idx = 0;
    ASSERT_NE(g.mSet(&v, nullptr, &idx), nullptr);
    EXPECT_EQ(idx, 10u);
    EXPECT_EQ(g.mMaxEleNum, 12u);
}

TEST_F(GenArrayTest, ResetFreesSlotAndRecomputesBound) {
    GenUIntArray a(8, 0);
    GenUInt v(1);
    GenUInt* p[5];
    for (int i = 0; i < 5; i++)
        p[i] = a.mSet(&v);
    ASSERT_EQ(a.mReset(2), uTrue);
    xui32 idx = 0;
    a.mSet(&v, nullptr, &idx);
    // The freed slot in the middle is reused before the untouched slot 5, and the bound stays at
    // 5.
    EXPECT_EQ(idx, 2u);
    EXPECT_EQ(a.mMaxEleId, 5u);
    ASSERT_EQ(a.mReset(p[4]), uTrue);
    // Freeing the highest used slot lowers the bound to just above the next used one, slot 3.
    EXPECT_EQ(a.mMaxEleId, 4u);
    checkInvariants(a);
    // p[2] is still good here: the reused slot kept its address.
    for (int i = 0; i < 4; i++)
        a.mReset(p[i]);
    EXPECT_EQ(a.mMaxEleId, 4u); // the last free left no used slot: kept
    EXPECT_EQ(a.mHoldNum, 0u);

    // The only used slot freed: the bound keeps its value.
    GenUIntArray b(8, 0);
    b.mISet(&v, 5);
    b.mReset(5u);
    EXPECT_EQ(b.mMaxEleId, 6u);

    // Set-by-index only: freeing the highest slot keeps the bound.
    GenUIntArray c(8, 0, nullptr, nullptr, nullptr, uTrue);
    c.mISet(&v, 2);
    c.mISet(&v, 6);
    c.mReset(6u);
    // Slot 2 is the highest one left, which would give 3 in a normal array. In this mode the
    // lowest free index isn't kept up either and stays 0.
    EXPECT_EQ(c.mMaxEleId, 7u);
    EXPECT_EQ(c.mMinEmptyId, 0u);
}

TEST_F(GenArrayTest, ResetAndFindErrors) {
    GenUIntArray a(4, 0);
    GenUInt v(1);
    GenUInt* p = a.mSet(&v);
    GenUInt copy = *p;
    // Elements are matched by address, so an equal copy is not found.
    EXPECT_EQ(a.mReset(&copy), uFalse);
    EXPECT_EQ(err(), "cannot find obj for base");
    // A marker text, to show that a null reset fails without writing a message.
    strcpy(errorData.string, "untouched");
    EXPECT_EQ(a.mReset(static_cast<GenUInt*>(nullptr)), uFalse);
    EXPECT_EQ(err(), "untouched");

    struct Case {
        int op; // 0 find, 1 reset
        xui32 idx;
        const char* text;
    };
    // Index 4 is the first one past the capacity of 4; index 1 is within it but was never set, so
    // it gets a different text.
    const Case cases[] = {
        {0, 4, "Too big idx (4)/(4)"},     {0, 1, "mArray[1] is not used"},
        {1, 4, "Out of range idx(4)/(4)"}, {1, 9, "Out of range idx(9)/(4)"},
        {1, 1, "mArray[1] is not used"},
    };
    for (const Case& c : cases) {
        GenUInt* f = nullptr;
        Boolean r = c.op == 0 ? a.mFind(c.idx, &f) : a.mReset(c.idx);
        EXPECT_EQ(r, uFalse);
        EXPECT_EQ(err(), c.text);
    }
    EXPECT_EQ(a.mFind(0, nullptr), uFalse);
    EXPECT_EQ(err(), "Invalid NULL Input for GenArray::mFind()");
    EXPECT_EQ(a.mHoldNum, 1u);
    checkInvariants(a);
}

TEST_F(GenArrayTest, PreSetKeepsOldElement) {
    GenUIntArray a(4, 0);
    GenUInt v(42);
    a.mSet(&v);
    // The suffix picks the index overload: a plain 0 could equally convert to a null element
    // pointer and would be ambiguous.
    a.mReset(0u);
    xui32 idx = 9;
    GenUInt* p = a.mPreSet(&idx);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(idx, 0u);
    // Freeing leaves the content in place, and mPreSet marks the slot used without writing to it,
    // so the caller sees the old 42 and must fill in the element itself.
    EXPECT_EQ(p->mVal, 42u);
    GenUInt* q = a.mPreISet(3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->mVal, 0u);
    EXPECT_EQ(a.mPreISet(3), nullptr);
    EXPECT_EQ(err(), "Already Used idx(3)");
    EXPECT_EQ(a.mHoldNum, 2u);
}

TEST_F(GenArrayTest, PrintListsUsedSlots) {
    GenUIntArray a(4, 0);
    a.mPrint();
    // The list goes into the same global text as the errors, so an empty array gives an empty
    // string.
    EXPECT_EQ(err(), "");
    GenUInt v(1);
    GenUInt* p0 = a.mSet(&v);
    GenUInt* p2 = a.mISet(&v, 2);
    a.mPrint();
    char want[128];
    snprintf(want, sizeof(want), "[0,%p][2,%p]", static_cast<void*>(p0), static_cast<void*>(p2));
    EXPECT_EQ(err(), want);

    GenUIntArray big(200, 0);
    for (int i = 0; i < 200; i++)
        big.mSet(&v);
    big.mPrint();
    // 200 entries don't fit in the text, so the list has to stop short of the limit, yet still use
    // most of the room.
    EXPECT_LE(strlen(errorData.string), 1020u);
    EXPECT_GT(strlen(errorData.string), 900u);
}

TEST_F(GenArrayTest, CleanEmptiesWithoutShrinking) {
    int arg = 0;
    GenUIntArray a(6, 0, newSlot, &arg);
    GenUInt v(1);
    for (int i = 0; i < 3; i++)
        a.mSet(&v);
    a.mClean();
    EXPECT_EQ(a.mMaxEleNum, 6u);
    EXPECT_EQ(a.mHoldNum, 0u);
    EXPECT_EQ(a.mMaxEleId, 1u);
    xui32 idx = 9;
    void* ptr = &a;
    a.mSet(&v, &ptr, &idx);
    EXPECT_EQ(idx, 0u);
    // The slot function had stored &arg here, so null shows that cleaning cleared the pointers of
    // slots below the old bound of 3.
    EXPECT_EQ(ptr, nullptr);
    // Slots at or above the former bound keep their user pointers.
    EXPECT_EQ(a.mArray[5]->mPtr, &arg);
    checkInvariants(a);
}

TEST_F(GenArrayTest, ExplicitGrow) {
    GenUIntArray a(3, 2, nullptr, nullptr, growNotify);
    EXPECT_EQ(a.mGrow(-1), uFalse);
    EXPECT_EQ(err(), "<GenArray::mGrow> negative growNum(-1)");
    EXPECT_EQ(a.mMaxEleNum, 3u);
    EXPECT_EQ(a.mMaxEleId, 1u);
    EXPECT_EQ(a.mGrow(0), uTrue);
    EXPECT_EQ(a.mMaxEleNum, 3u);
    // Growing by 0 adds no slot but still raises the bound from 1 to 2; the array with capacity 0
    // below keeps it at 1.
    EXPECT_EQ(a.mMaxEleId, 2u);
    EXPECT_EQ(a.mGrow(), uTrue);
    EXPECT_EQ(a.mMaxEleNum, 5u);
    EXPECT_EQ(a.mGrow(4), uTrue);
    EXPECT_EQ(a.mMaxEleNum, 9u);
    // A direct mGrow, even one that adds slots, doesn't call the callback; growth inside a set
    // does.
    EXPECT_TRUE(log.calls.empty());
    GenUIntArray z(0, 0);
    EXPECT_EQ(z.mGrow(0), uTrue);
    EXPECT_EQ(z.mMaxEleId, 1u);
}

TEST_F(GenArrayTest, InstanceWithOwnRecord) {
    RecArray a(1, 1);
    RecArrayEle* e = a.mArray[0];
    EXPECT_EQ(e->mObj.a, 7);
    Rec r;
    r.a = 1;
    r.b = 2;
    Rec* p = a.mSet(&r);
    // Needs a second slot, so the array grows; p, taken before that, must still read correctly.
    Rec* q = a.mSet(&r);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(p->b, 2);
    EXPECT_EQ(a.mArray[1]->mObj.a, 1);
    EXPECT_EQ(a.mSizeOfGenBase, sizeof(Rec));
}

} // namespace
