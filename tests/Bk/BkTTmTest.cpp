// Wheel timers. Most tests drive detached wheels tick by tick (no clock, no
// world); the last group goes through a real world and its loop.
#include "BkTTm.h"
#include "BkTestWorld.h"
#include "BkWorld.h"
#include "ULogFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Call {
    long tick; // the fixture's tick count when the handler ran
    xui32 id;
    xi32 remain;
    BkTTmMsec64 given;
};

// What one timer's handler saw; fn decides the handler's result.
struct Rec {
    std::vector<Call> calls;
    std::function<Boolean(BkTTm*)> fn;
    long* ticks = nullptr;
};

Boolean recHandler(BkTTm* t) {
    Rec* r = static_cast<Rec*>(t->mUserPtr);
    r->calls.push_back({r->ticks ? *r->ticks : 0, t->mTmID, t->mRemainRpt, t->mGivenTimeMsec});
    return r->fn ? r->fn(t) : uTrue;
}

class WheelCore : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        g_logLev = LOG_FILE | LOG_MIN | LOG_CRIT;
        mEnt = new BkMTmEntity;
        ASSERT_TRUE(mEnt->mMemPool->mIsValid());
    }
    void TearDown() override {
        delete mEnt;
        ULogFixture::TearDown();
    }

    void make(BkTTmResolution r, BkTTmMsec64 start = 0) {
        ASSERT_EQ(mEnt->mInitDetached(r, start), bkRtn_SUCCESS);
    }
    void tick(BkTTmResolution r, long n = 1) {
        BkTTmEntity* w = mEnt->mRoot(r);
        for (long i = 0; i < n; i++) {
            mTicks++;
            w->mUnitTickHandle();
        }
    }
    Rec* rec() {
        mRecs.emplace_back(new Rec);
        mRecs.back()->ticks = &mTicks;
        return mRecs.back().get();
    }
    BkRtn set(BkTTmResolution r, BkTTmMsec64 ms, xui32 repeat, Rec* rc, xui32* id,
              void* arg = nullptr, xui16 argSize = 0, xui16 chunk = 0) {
        return mEnt->mSetTimer(ms, repeat, recHandler, rc, id, arg, argSize, r, chunk);
    }
    xui32 set1(BkTTmResolution r, BkTTmMsec64 ms, xui32 repeat, Rec* rc) {
        xui32 id = 0;
        EXPECT_EQ(set(r, ms, repeat, rc, &id), bkRtn_SUCCESS) << "time " << ms;
        EXPECT_NE(id, 0u);
        return id;
    }
    static xui32 slotNodes(BkTTmEntity* w) {
        xui32 n = 0;
        for (xui32 i = 0; i < w->mTickArrayCnt; i++)
            n += w->mTickArray[i].mNodeCnt;
        return n;
    }
    std::string log() { return readFile(g_destFile); }

    BkMTmEntity* mEnt = nullptr;
    long mTicks = 0;
    std::vector<std::unique_ptr<Rec>> mRecs;
};

// Two starts: one on a revolution boundary of every wheel, one off them.
const BkTTmMsec64 kStarts[] = {0, 987654321};

struct Range {
    BkTTmResolution res;
    BkTTmMsec64 longest;
};

TEST_F(WheelCore, EachResolutionTakesUpToItsLongestTimeAndFiresOnTime) {
    const Range ranges[] = {
        {TTM_1Msec, 1999}, {TTM_2Msec, 1998}, {TTM_5Msec, 4995}, {TTM_10Msec, 9990}};
    for (BkTTmMsec64 start : kStarts) {
        for (const Range& rg : ranges) {
            SCOPED_TRACE(::testing::Message() << "res " << rg.res << " start " << start);
            delete mEnt;
            mEnt = new BkMTmEntity;
            make(rg.res, start);
            Rec* r = rec();
            set1(rg.res, rg.longest, 1, r);
            xui32 id = 7;
            // One millisecond more rounds up past the last slot.
            EXPECT_EQ(set(rg.res, rg.longest + 1, 1, r, &id), bkRtn_BADVAL);
            EXPECT_EQ(id, 0u);
            long before = mTicks;
            // The tick that processes wheel time armed + given fires it.
            long due = rg.longest / rg.res + 1;
            tick(rg.res, due - 1);
            EXPECT_TRUE(r->calls.empty());
            tick(rg.res);
            ASSERT_EQ(r->calls.size(), 1u);
            EXPECT_EQ(r->calls[0].tick - before, due);
        }
    }
    EXPECT_NE(log().find("No cascade, duration is out of range"), std::string::npos);
}

TEST_F(WheelCore, TimesRoundUpToTheResolution) {
    struct Case {
        BkTTmResolution res;
        BkTTmMsec64 ms;
        BkTTmMsec64 given;
    } cases[] = {{TTM_100Msec, 150, 200}, {TTM_100Msec, 1, 100}, {TTM_10Msec, 11, 20},
                 {TTM_5Msec, 1, 5},       {TTM_2Msec, 3, 4},     {TTM_1Msec, 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "res " << c.res << " ms " << c.ms);
        make(c.res, 12345);
        Rec* r = rec();
        set1(c.res, c.ms, 1, r);
        long before = mTicks;
        tick(c.res, c.given / c.res + 1);
        ASSERT_EQ(r->calls.size(), 1u);
        EXPECT_EQ(r->calls[0].given, c.given);
        EXPECT_EQ(r->calls[0].tick - before, c.given / c.res + 1);
    }
}

TEST_F(WheelCore, ZeroAndNegativeTimesAreRefusedOnEveryResolution) {
    const BkTTmResolution all[] = {TTM_1Msec, TTM_2Msec, TTM_5Msec, TTM_10Msec, TTM_100Msec};
    for (BkTTmResolution res : all) {
        make(res);
        for (BkTTmMsec64 ms : {(BkTTmMsec64)0, (BkTTmMsec64)-1, (BkTTmMsec64)INT64_MIN}) {
            xui32 id = 9;
            EXPECT_EQ(set(res, ms, 1, rec(), &id), bkRtn_BADVAL) << res << " " << ms;
            EXPECT_EQ(id, 0u);
        }
    }
}

TEST_F(WheelCore, ResultsOfUnsetUnknownAndEmptyArguments) {
    make(TTM_100Msec);
    xui32 id = 5;
    EXPECT_EQ(set(TTM_5Msec, 100, 1, rec(), &id), bkRtn_NOTALLOC);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(set((BkTTmResolution)3, 100, 1, rec(), &id), bkRtn_BADVAL);
    EXPECT_EQ(mEnt->mInitDetached((BkTTmResolution)3, 0), bkRtn_BADVAL);
    EXPECT_EQ(set(TTM_100Msec, 100, 1, rec(), nullptr), bkRtn_BADARG);
    EXPECT_EQ(mEnt->mSetTimer(100, 1, nullptr, nullptr, &id, nullptr, 0, TTM_100Msec, 0),
              bkRtn_BADVAL);
    // Setting a resolution up again changes nothing.
    BkTTmEntity* root = mEnt->mTTmEnt100Msec;
    EXPECT_EQ(mEnt->mInitDetached(TTM_100Msec, 5000), bkRtn_SUCCESS);
    EXPECT_EQ(mEnt->mTTmEnt100Msec, root);
    std::string l = log();
    EXPECT_NE(l.find("bkTTmSet: invalid resolution=3"), std::string::npos);
    EXPECT_NE(l.find("bkTTmInit: unknown resolution=3"), std::string::npos);
}

TEST_F(WheelCore, RepeatCountsAndHandlerResults) {
    make(TTM_10Msec);
    Rec* three = rec();
    set1(TTM_10Msec, 30, 3, three);
    Rec* untilFalse = rec();
    untilFalse->fn = [untilFalse](BkTTm*) { return untilFalse->calls.size() < 5 ? uTrue : uFalse; };
    set1(TTM_10Msec, 10, 0, untilFalse);
    Rec* two = rec(); // any result other than exactly uTrue ends the timer
    two->fn = [](BkTTm*) { return (Boolean)2; };
    set1(TTM_10Msec, 10, 0, two);
    Rec* huge = rec(); // 2^31 and above: no limit
    huge->fn = [huge](BkTTm*) { return huge->calls.size() < 8 ? uTrue : uFalse; };
    set1(TTM_10Msec, 10, 0x80000000u, huge);

    tick(TTM_10Msec, 40);
    ASSERT_EQ(three->calls.size(), 3u);
    EXPECT_EQ(three->calls[0].remain, 3);
    EXPECT_EQ(three->calls[1].remain, 2);
    EXPECT_EQ(three->calls[2].remain, 1);
    // A period of three ticks, first call on the tick of wheel time 30.
    EXPECT_EQ(three->calls[0].tick, 4);
    EXPECT_EQ(three->calls[1].tick, 7);
    EXPECT_EQ(three->calls[2].tick, 10);
    EXPECT_EQ(untilFalse->calls.size(), 5u);
    EXPECT_EQ(untilFalse->calls[4].remain, 0);
    EXPECT_EQ(two->calls.size(), 1u);
    EXPECT_EQ(huge->calls.size(), 8u);
}

TEST_F(WheelCore, CancelInsideHandlers) {
    make(TTM_10Msec);
    // Cancels itself and asks to stay armed: not called again.
    Rec* self = rec();
    BkMTmEntity* ent = mEnt;
    self->fn = [ent](BkTTm* t) {
        EXPECT_EQ(ent->mCancelTimer(t->mTmID), bkRtn_SUCCESS);
        return uTrue;
    };
    xui32 selfId = set1(TTM_10Msec, 10, 0, self);
    // Cancels itself twice: the second cancel finds the mark and changes nothing.
    Rec* twice = rec();
    twice->fn = [ent](BkTTm* t) {
        EXPECT_EQ(ent->mCancelTimer(t->mTmID), bkRtn_SUCCESS);
        EXPECT_EQ(ent->mCancelTimer(t->mTmID), bkRtn_SUCCESS);
        return uTrue;
    };
    set1(TTM_10Msec, 10, 0, twice);
    // Two timers in one slot: the first cancels the second.
    Rec* second = rec();
    Rec* first = rec();
    xui32 secondId = 0;
    first->fn = [ent, &secondId](BkTTm*) {
        ent->mCancelTimer(secondId);
        return uFalse;
    };
    set1(TTM_10Msec, 50, 1, first);
    secondId = set1(TTM_10Msec, 50, 1, second);
    // A handler arms a new timer; it fires later.
    Rec* child = rec();
    Rec* parent = rec();
    parent->fn = [this, child](BkTTm*) {
        xui32 id = 0;
        EXPECT_EQ(set(TTM_10Msec, 20, 1, child, &id), bkRtn_SUCCESS);
        return uFalse;
    };
    set1(TTM_10Msec, 30, 1, parent);

    tick(TTM_10Msec, 20);
    EXPECT_EQ(self->calls.size(), 1u);
    EXPECT_EQ(twice->calls.size(), 1u);
    EXPECT_EQ(first->calls.size(), 1u);
    EXPECT_EQ(second->calls.size(), 0u);
    ASSERT_EQ(child->calls.size(), 1u);
    EXPECT_EQ(child->calls[0].tick, parent->calls[0].tick + 2);

    // The ended ids are stale: a second cancel only logs, look-up fails.
    BkTTm ttm;
    EXPECT_EQ(mEnt->mCancelTimer(selfId), bkRtn_SUCCESS);
    EXPECT_EQ(mEnt->mGetUserTTm(selfId, &ttm), bkRtn_BADARG);
    EXPECT_EQ(mEnt->mCancelTimer(0), bkRtn_SUCCESS);
    EXPECT_EQ(mEnt->mCancelTimer(0xFFFFFF01u), bkRtn_SUCCESS);
    std::string l = log();
    EXPECT_NE(l.find("magic mismatch -> deleted already"), std::string::npos);
    EXPECT_NE(l.find("mCancel id not found"), std::string::npos);
    EXPECT_NE(l.find("invalid index range"), std::string::npos);
    EXPECT_NE(l.find("mGetBkTTmData: Fail: mIsDeletePending is already set"), std::string::npos);
}

TEST_F(WheelCore, EqualExpiriesFireInArmingOrder) {
    make(TTM_5Msec, 3);
    make(TTM_100Msec, 777777);
    std::vector<int> order;
    std::vector<Rec*> recs;
    for (int i = 0; i < 6; i++) {
        Rec* r = rec();
        r->fn = [&order, i](BkTTm*) {
            order.push_back(i);
            return uTrue;
        };
        recs.push_back(r);
    }
    // 0..2 on the same time; 3 armed one tick later with one tick less.
    set1(TTM_5Msec, 50, 1, recs[0]);
    set1(TTM_5Msec, 50, 1, recs[1]);
    set1(TTM_5Msec, 50, 1, recs[2]);
    tick(TTM_5Msec);
    set1(TTM_5Msec, 45, 1, recs[3]);
    tick(TTM_5Msec, 20);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // Through the cascade wheel as well.
    order.clear();
    set1(TTM_100Msec, 3600000, 1, recs[4]);
    set1(TTM_100Msec, 3600000, 1, recs[5]);
    tick(TTM_100Msec, 36001);
    EXPECT_EQ(order, (std::vector<int>{4, 5}));
}

// Cancels leave holes in a slot; arming more packs them away or grows the
// slot. Through all of it the survivors keep their arming order, each fires
// once, and no cancelled timer fires.
TEST_F(WheelCore, CancelledHolesKeepTheOrderOfTheRest) {
    make(TTM_10Msec, 40);
    std::vector<int> order;
    std::vector<xui32> ids;
    auto arm = [&](int tag) {
        Rec* r = rec();
        r->fn = [&order, tag](BkTTm*) {
            order.push_back(tag);
            return uTrue;
        };
        ids.push_back(set1(TTM_10Msec, 500, 1, r));
    };
    std::vector<int> expect;
    int tag = 0;
    for (int round = 0; round < 6; round++) {
        const int first = tag;
        for (int i = 0; i < 40; i++)
            arm(tag++);
        // Cancel all but every third of this round, and the oldest survivor
        // of the earlier rounds (its place has moved if the slot was packed).
        for (int i = first; i < tag; i++) {
            if (i % 3 != 0) {
                EXPECT_EQ(mEnt->mCancelTimer(ids[i]), bkRtn_SUCCESS);
            }
        }
        if (!expect.empty()) {
            EXPECT_EQ(mEnt->mCancelTimer(ids[expect.front()]), bkRtn_SUCCESS);
            expect.erase(expect.begin());
        }
        for (int i = first; i < tag; i++)
            if (i % 3 == 0)
                expect.push_back(i);
    }
    BkTTmEntity* w = mEnt->mTTmEnt10Msec;
    EXPECT_EQ(slotNodes(w), (xui32)expect.size());
    tick(TTM_10Msec, 51);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(order, expect);
    EXPECT_EQ(slotNodes(w), 0u);
    // The slot starts over: a new round lands and fires as usual.
    order.clear();
    arm(1000);
    arm(1001);
    tick(TTM_10Msec, 51);
    EXPECT_EQ(order, (std::vector<int>{1000, 1001}));
}

// A handler that cancels timers later in its own slot: they do not fire and
// the rest of the slot keeps its order.
TEST_F(WheelCore, HandlersChangeTheSlotBeingProcessed) {
    make(TTM_1Msec, 0);
    std::vector<int> order;
    std::vector<xui32> ids(6);
    std::vector<Rec*> recs;
    for (int i = 0; i < 6; i++)
        recs.push_back(rec());
    BkMTmEntity* ent = mEnt;
    recs[0]->fn = [&, ent](BkTTm*) {
        order.push_back(0);
        ent->mCancelTimer(ids[2]);
        ent->mCancelTimer(ids[4]);
        return uFalse;
    };
    for (int i = 1; i < 6; i++)
        recs[i]->fn = [&order, i](BkTTm*) {
            order.push_back(i);
            return uFalse;
        };
    for (int i = 0; i < 6; i++)
        ids[i] = set1(TTM_1Msec, 10, 1, recs[i]);
    tick(TTM_1Msec, 12);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 5}));
    BkTTm ttm;
    EXPECT_EQ(mEnt->mGetUserTTm(ids[2], &ttm), bkRtn_BADARG);
    EXPECT_EQ(slotNodes(mEnt->mTTmEnt1Msec), 0u);
}

// A cancelled timer leaves its entry in its slot, ahead of the timer armed
// after it, and its node is the next one armed. Armed again at once into
// the same slot, into the same position of another slot of the wheel, or
// into the same slot index and position of a coarser wheel, the node fires
// once, on its new timer's tick, and the slot it left fires only the timer
// it still holds.
TEST_F(WheelCore, ANodeArmedAgainAfterItsCancelFiresOnlyForItsNewTimer) {
    struct Case {
        const char* what;
        BkTTmResolution res;
        BkTTmMsec64 cancelled; // then "B" with the same time
        BkTTmMsec64 again;     // "C", on the cancelled one's node
    } cases[] = {
        {"same slot", TTM_10Msec, 500, 500},
        {"other slot", TTM_10Msec, 500, 300},
        // Root slot 1 position 0, then slot 1 position 0 of the second wheel.
        {"coarser wheel", TTM_100Msec, 100, 500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delete mEnt;
        mEnt = new BkMTmEntity;
        make(c.res, 0);
        mTicks = 0;
        std::vector<std::pair<std::string, long>> seen;
        auto arm = [&](const char* tag, BkTTmMsec64 ms) {
            Rec* r = rec();
            r->fn = [&seen, this, tag](BkTTm*) {
                seen.emplace_back(tag, mTicks);
                return uFalse;
            };
            return set1(c.res, ms, 1, r);
        };
        const long tickMs = (long)c.res;
        xui32 gone = arm("A", c.cancelled);
        arm("B", c.cancelled);
        EXPECT_EQ(mEnt->mCancelTimer(gone), bkRtn_SUCCESS);
        xui32 again = arm("C", c.again);
        ASSERT_EQ(again >> 8, gone >> 8) << "the cancelled node is reused";
        std::vector<std::pair<std::string, long>> expect = {{"B", c.cancelled / tickMs + 1},
                                                            {"C", c.again / tickMs + 1}};
        std::stable_sort(expect.begin(), expect.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        tick(c.res, expect.back().second + 2);
        EXPECT_EQ(seen, expect);
        for (BkTTmEntity* w = mEnt->mRoot(c.res); w != nullptr; w = w->mCascadeChild)
            EXPECT_EQ(slotNodes(w), 0u);
    }
}

TEST_F(WheelCore, ArgumentBytesAreCopiedUpTo4096) {
    make(TTM_1Msec);
    std::vector<xc8> big(4097);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (xc8)(i * 7);
    xui32 id = 3;
    EXPECT_EQ(set(TTM_1Msec, 5, 1, rec(), &id, big.data(), 4097), bkRtn_BADVAL);
    EXPECT_EQ(id, 0u);
    EXPECT_NE(log().find("BkTTmEntity::mSet invalid argSize=4097"), std::string::npos);

    Rec* r = rec();
    std::vector<std::string> seen;
    r->fn = [&seen, r](BkTTm* t) {
        seen.emplace_back(static_cast<char*>(t->mArg), t->mArgSize);
        static_cast<char*>(t->mArg)[0] = 'X'; // kept for the next call
        return r->calls.size() < 2 ? uTrue : uFalse;
    };
    xui32 bigId = 0;
    ASSERT_EQ(set(TTM_1Msec, 5, 0, r, &bigId, big.data(), 4096), bkRtn_SUCCESS);
    big[1] = 0; // the caller's buffer is not the timer's
    BkTTm ttm;
    ASSERT_EQ(mEnt->mGetUserTTm(bigId, &ttm), bkRtn_SUCCESS);
    EXPECT_EQ(ttm.mArgSize, 4096);
    EXPECT_EQ(ttm.mUserPtr, r);
    EXPECT_EQ(static_cast<char*>(ttm.mArg)[1], (char)7);
    tick(TTM_1Msec, 20);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), 4096u);
    EXPECT_EQ(seen[0][1], (char)7);
    EXPECT_EQ(seen[0][4095], (char)(4095 * 7));
    EXPECT_EQ(seen[1][0], 'X');
    EXPECT_EQ(mEnt->mGetUserTTm(bigId, &ttm), bkRtn_BADARG);

    // A chunk reserves room: a 4000-byte chunk is fine, one over the top is not.
    EXPECT_EQ(set(TTM_1Msec, 5, 1, rec(), &id, nullptr, 0, 4000), bkRtn_SUCCESS);
    EXPECT_EQ(set(TTM_1Msec, 5, 1, rec(), &id, nullptr, 0, 4097), bkRtn_BADVAL);
    EXPECT_NE(log().find("BkTTmMemPool::mAlloc: size too large"), std::string::npos);
}

TEST_F(WheelCore, HourLongTimerCascadesToTheRootAndFiresOnItsTick) {
    make(TTM_100Msec, 555500);
    Rec* r = rec();
    xui32 id = set1(TTM_100Msec, 3600000, 1, r);
    BkTTmNode* node = BkTTmEntity::mGetNode(mEnt->mMemPool, id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(mEnt->mHolder(node), mEnt->mTTmEnt100Msec1);
    long moved = -1;
    for (long i = 1; i <= 36000; i++) {
        tick(TTM_100Msec);
        if (moved < 0 && mEnt->mHolder(node) == mEnt->mTTmEnt100Msec)
            moved = i;
    }
    // It reaches the root within the root's last revolution before expiry.
    EXPECT_GT(moved, 36000 - 4096);
    EXPECT_TRUE(r->calls.empty());
    tick(TTM_100Msec);
    EXPECT_EQ(r->calls.size(), 1u);
}

TEST_F(WheelCore, ThirdWheelRangeAndFiring) {
    // Started on a boundary of the third wheel its reach is exactly 512 slots.
    make(TTM_100Msec, 0);
    xui32 id = 0;
    Rec* r = rec();
    EXPECT_EQ(set(TTM_100Msec, 107374182300LL, 1, r, &id), bkRtn_SUCCESS);
    EXPECT_EQ(slotNodes(mEnt->mTTmEnt100Msec2), 1u);
    EXPECT_EQ(set(TTM_100Msec, 107374182301LL, 1, r, &id), bkRtn_BADVAL);
    EXPECT_EQ(set(TTM_100Msec, INT64_MAX, 1, r, &id), bkRtn_BADVAL);
    // Far times saturate instead of wrapping into range.
    EXPECT_EQ(set(TTM_100Msec, ((BkTTmMsec64)1 << 40) * 100 + 500, 1, r, &id), bkRtn_BADVAL);
    EXPECT_EQ(mEnt->mTTmEnt1Msec, nullptr);
    make(TTM_1Msec, 0);
    EXPECT_EQ(set(TTM_1Msec, ((BkTTmMsec64)1 << 32) + 5, 1, r, &id), bkRtn_BADVAL);

    // A timer of 3 days lives in the third wheel, then the second, then the root.
    Rec* days = rec();
    set1(TTM_100Msec, 259200000, 1, days);
    EXPECT_EQ(slotNodes(mEnt->mTTmEnt100Msec2), 2u);
    tick(TTM_100Msec, 2592000);
    EXPECT_TRUE(days->calls.empty());
    EXPECT_EQ(slotNodes(mEnt->mTTmEnt100Msec), 1u);
    tick(TTM_100Msec);
    ASSERT_EQ(days->calls.size(), 1u);
    EXPECT_EQ(days->calls[0].tick, 2592001);
}

// Many timers across the revolution boundaries of the root and the second
// wheel, from a start off every boundary: each fires on its own tick.
TEST_F(WheelCore, RandomTimesAcrossCascadeBoundariesFireExactly) {
    make(TTM_100Msec, 409600 * 3 - 12300);
    std::mt19937 gen(42);
    std::uniform_int_distribution<BkTTmMsec64> dist(1, 2500000);
    struct T {
        Rec* r;
        long due;
    };
    std::vector<T> ts;
    // Expiries on, just before and just after second-wheel slot boundaries
    // first, then random ones.
    std::vector<BkTTmMsec64> times;
    BkTTmMsec64 cur = mEnt->mTTmEnt100Msec->mCurrentTick;
    for (BkTTmMsec64 k = 1; k <= 6; k++)
        for (BkTTmMsec64 d : {-100, 0, 100})
            times.push_back((cur / 409600 + k) * 409600 - cur + d);
    while (times.size() < 3000)
        times.push_back(dist(gen));
    for (int i = 0; i < 3000; i++) {
        BkTTmMsec64 ms = times[i];
        Rec* r = rec();
        set1(TTM_100Msec, ms, 1, r);
        ts.push_back({r, (ms + 99) / 100 + 1});
        // Some timers are armed later, from inside the run.
        if (i % 3 == 0)
            tick(TTM_100Msec, 1);
    }
    tick(TTM_100Msec, 26000);
    long armedAt = 0;
    int i = 0;
    for (const T& t : ts) {
        ASSERT_EQ(t.r->calls.size(), 1u) << "timer " << i;
        EXPECT_EQ(t.r->calls[0].tick - armedAt, t.due) << "timer " << i;
        if (i % 3 == 0)
            armedAt++;
        i++;
    }
}

// A cancel with a stale id must never mark the node that now serves another
// timer, whatever the node's magic has come round to.
TEST_F(WheelCore, StaleCancelNeverMarksAReusedNode) {
    make(TTM_1Msec);
    Rec* old = rec();
    xui32 staleId = set1(TTM_1Msec, 1, 1, old);
    tick(TTM_1Msec, 2);
    ASSERT_EQ(old->calls.size(), 1u);
    ASSERT_EQ(mEnt->mMemPool->mList[0].mAllocatedNodeCnt, 1u); // one node, reused every time

    for (int cycle = 0; cycle < 600; cycle++) {
        EXPECT_EQ(mEnt->mCancelTimer(staleId), bkRtn_SUCCESS);
        BkTTm ttm;
        EXPECT_EQ(mEnt->mGetUserTTm(staleId, &ttm), bkRtn_BADARG);
        Rec* r = rec();
        xui32 id = set1(TTM_1Msec, 3, 1, r);
        EXPECT_EQ(mEnt->mCancelTimer(id), bkRtn_SUCCESS);
        tick(TTM_1Msec, 5);
        ASSERT_TRUE(r->calls.empty()) << "cycle " << cycle << " id " << std::hex << id;
    }
    EXPECT_EQ(log().find("mIsDeletePending is already set"), std::string::npos);
    EXPECT_EQ(mEnt->mMemPool->mList[0].mAllocatedNodeCnt, 1u);
}

TEST_F(WheelCore, PoolGrowsByTenPercentAndAdvanceAllocation) {
    make(TTM_10Msec);
    BkTTmFreeList& c0 = mEnt->mMemPool->mList[0];
    std::vector<xui32> ids;
    for (int i = 0; i < 25; i++)
        ids.push_back(set1(TTM_10Msec, 100, 1, rec()));
    // 1 node at a time up to 10, then 10 % + 1: 12, 14, 16, 18, 20, 23, 26.
    EXPECT_EQ(c0.mAllocatedNodeCnt, 26u);
    EXPECT_EQ(c0.mGrowCnt, 17u);
    EXPECT_EQ(mEnt->mPreAllocNode(100, 50), bkRtn_SUCCESS); // class 6: 97..112 bytes
    EXPECT_EQ(mEnt->mMemPool->mList[6].mAllocatedNodeCnt, 50u);
    EXPECT_EQ(mEnt->mPreAllocNode(5000, 50), bkRtn_SUCCESS);
    EXPECT_NE(log().find("BkTTmMemPool::mGrow: size too large max=4096 request=5000"),
              std::string::npos);
    // Ids stay unique across classes.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// The dump shows each wheel as its geometry has it: the slot count, the
// current slot and each busy slot's index modulo that count.
TEST_F(WheelCore, DumpShowsTheGeometrysSlots) {
    g_logLev |= LOG_DEB0;
    make(TTM_1Msec, 1234567);
    const long cur = 1234567 % 2000;
    for (BkTTmMsec64 ms : {1999, 1, 500, 500})
        set1(TTM_1Msec, ms, 1, rec());
    unlink(g_destFile);
    mEnt->mTTmEnt1Msec->mPrint(LOG_DEB0, "t.cpp", 1, 1);
    std::string l = log();
    EXPECT_NE(l.find("arrCnt=2000 curTick=1234567 curTickIdx=" + std::to_string(cur)),
              std::string::npos)
        << l;
    // In index order: cur + 1999 wraps below cur + 1 and cur + 500.
    const long idx[] = {(cur + 1999) % 2000, cur + 1, cur + 500};
    const int cnt[] = {1, 1, 2};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        std::string want =
            "wheel[" + std::to_string(idx[i]) + "]: nodeCnt=" + std::to_string(cnt[i]);
        size_t f = l.find(want, at);
        ASSERT_NE(f, std::string::npos) << want << "\n" << l;
        at = f;
    }
    EXPECT_NE(l.find(" nodeCount=4\n"), std::string::npos);

    make(TTM_100Msec, 409600 * 5 + 300);
    unlink(g_destFile);
    mEnt->mTTmEnt100Msec->mPrint(LOG_DEB0, "t.cpp", 1, 0);
    l = log();
    EXPECT_NE(l.find("ticMsec=100 arrCnt=4096 curTick=2048300 curTickIdx=3\n"), std::string::npos)
        << l;
    EXPECT_NE(l.find("ticMsec=409600 arrCnt=512 curTick=2457600 curTickIdx=6\n"),
              std::string::npos);
    EXPECT_NE(l.find("ticMsec=209715200 arrCnt=512 curTick=209715200 curTickIdx=1\n"),
              std::string::npos);
}

// A reference model against random work: timers armed from outside and
// from handlers, cancelled from outside, by themselves and by other
// handlers, repeating or not. Each timer fires on the tick of its expiry,
// as often as its count and its handler say; on a wheel without cascades
// equal expiries fire in the order in which they joined the slot.
struct ModelTimer {
    long due; // fixture tick that fires it
    long seq; // when it joined its slot
    long period;
    xi32 remain;
};

struct ModelRun {
    BkMTmEntity* ent;
    BkTTmResolution res;
    long maxTicks;
    bool ordered;
    long* ticks;
    bool inHandler = false;
    bool draining = false; // handlers arm nothing and end unlimited timers
    long seq = 0;
    std::mt19937 gen{7};
    std::map<xui32, ModelTimer> live;
    long fired = 0;
    int faults = 0;

    long rnd(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(gen); }

    // The time in milliseconds of k ticks, anywhere in the last tick.
    BkTTmMsec64 msOf(long k) { return (BkTTmMsec64)k * res - rnd(0, res - 1); }

    void arm();
    void cancelSome();
};

Boolean modelHandler(BkTTm* t) {
    ModelRun* m = static_cast<ModelRun*>(t->mUserPtr);
    auto it = m->live.find(t->mTmID);
    if (it == m->live.end()) {
        ADD_FAILURE() << "a timer the model does not hold fired: " << std::hex << t->mTmID;
        m->faults++;
        return uFalse;
    }
    ModelTimer& mt = it->second;
    bool first = true;
    for (const auto& kv : m->live)
        if (kv.second.due == *m->ticks && kv.second.seq < mt.seq)
            first = false;
    if (mt.due != *m->ticks || (m->ordered && !first) || t->mRemainRpt != mt.remain ||
        t->mGivenTimeMsec != (BkTTmMsec64)mt.period * m->res) {
        ADD_FAILURE() << "timer " << std::hex << t->mTmID << std::dec << " fired at " << *m->ticks
                      << " due " << mt.due << " first " << first << " remain " << t->mRemainRpt
                      << "/" << mt.remain;
        m->faults++;
    }
    m->fired++;
    const bool unlimited = mt.remain <= 0; // mt may go in the actions below
    m->inHandler = true;
    long what = m->rnd(0, 9);
    bool selfCancel = what == 0;
    if ((what == 1 || what == 2) && !m->draining)
        m->arm();
    if (what == 3)
        m->cancelSome();
    if (selfCancel) {
        m->ent->mCancelTimer(t->mTmID);
        m->live.erase(it);
    }
    m->inHandler = false;
    Boolean ret = m->rnd(0, 7) == 0 ? uFalse : uTrue;
    if (m->draining && unlimited)
        ret = (Boolean)2; // anything but uTrue ends it
    if (selfCancel)
        return ret;
    it = m->live.find(t->mTmID);
    if (it == m->live.end()) // cancelled by its own handler's cancelSome
        return ret;
    if (ret != uTrue || it->second.remain == 1) {
        m->live.erase(it);
    } else {
        if (it->second.remain > 0)
            it->second.remain--;
        it->second.due += it->second.period;
        it->second.seq = ++m->seq;
    }
    return ret;
}

void ModelRun::arm() {
    long k = rnd(1, maxTicks);
    xui32 repeat = rnd(0, 3) == 0 ? 0 : (xui32)rnd(1, 4);
    xui32 id = 0;
    BkRtn r = ent->mSetTimer(msOf(k), repeat, modelHandler, this, &id, nullptr, 0, res, 0);
    if (r != bkRtn_SUCCESS || id == 0 || live.count(id)) {
        ADD_FAILURE() << "set of " << k << " ticks: " << r << " id " << id;
        faults++;
        return;
    }
    // From a handler the slot being processed is the current tick's.
    long due = *ticks + (inHandler ? 0 : 1) + k;
    live[id] = ModelTimer{due, ++seq, k, (xi32)repeat};
}

void ModelRun::cancelSome() {
    if (live.empty())
        return;
    auto it = live.begin();
    std::advance(it, rnd(0, (long)live.size() - 1));
    // A timer whose handler runs is marked; the model drops it all the same.
    ent->mCancelTimer(it->first);
    live.erase(it);
}

TEST_F(WheelCore, RandomWorkMatchesAReferenceModel) {
    struct Case {
        BkTTmResolution res;
        long maxTicks;
        bool ordered;
        BkTTmMsec64 start;
        long runTicks;
    } cases[] = {
        {TTM_1Msec, 1999, true, 1234567, 12000},          {TTM_2Msec, 999, true, 2 * 1023, 8000},
        {TTM_5Msec, 999, true, 5 * 4095, 8000},           {TTM_10Msec, 999, true, 0, 8000},
        {TTM_100Msec, 30000, false, 409600 - 300, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "res " << c.res);
        delete mEnt;
        mEnt = new BkMTmEntity;
        make(c.res, c.start);
        ModelRun m;
        m.ent = mEnt;
        m.res = c.res;
        m.maxTicks = c.maxTicks;
        m.ordered = c.ordered;
        m.ticks = &mTicks;
        for (long i = 0; i < c.runTicks && m.faults < 5; i++) {
            long what = m.rnd(0, 9);
            if (what < 4)
                m.arm();
            if (what == 4)
                m.cancelSome();
            tick(c.res);
        }
        // Let every timer still armed come due and end.
        m.draining = true;
        for (long i = 0; i <= c.maxTicks * 4 && m.faults < 5; i++)
            tick(c.res);
        EXPECT_EQ(m.faults, 0);
        EXPECT_TRUE(m.live.empty()) << m.live.size() << " timers never came due";
        EXPECT_GT(m.fired, 1000);
        xui32 armed = 0;
        for (BkTTmEntity* w = mEnt->mRoot(c.res); w != nullptr; w = w->mCascadeChild)
            armed += slotNodes(w);
        EXPECT_EQ(armed, 0u);
    }
}

// A class's first growth: its block, then the directory page its node is
// named in, then the node is armed.
TEST_F(WheelCore, FirstGrowthLinesInOrder) {
    g_logLev |= LOG_DEB1;
    make(TTM_10Msec);
    unlink(g_destFile);
    xui32 id = set1(TTM_10Msec, 100, 1, rec());
    EXPECT_EQ(id, 0x003u); // index 0; magic 1 when named, 2 when pushed, 3 when taken
    std::string l = log();
    const char* order[] = {"mGrow: curAlloc=0 growCount=1", "@@@@@@@@@@@@@@@@@@@@ SIZE(64)\n",
                           "id list malloc", "@@@@@@@@@@@@@@@@@@@@ SIZE(524288)\n", "mSet: tmid="};
    size_t at = 0;
    for (const char* w : order) {
        size_t f = l.find(w, at);
        ASSERT_NE(f, std::string::npos) << w << "\n" << l;
        at = f;
    }
}

// ---------------------------------------------------------------------------
// Through a real world.

BkWorld* testWorld() {
    static BkWorld* w =
        bktest::quietWorld(bkWorld_Select, bktest::WorldTuning(), "/usr/local/bin/BkTTmTest");
    EXPECT_NE(w, nullptr);
    return w;
}

class WheelWorld : public WheelCore {};

Boolean stopWorld(BkTTm* t) {
    Rec* r = static_cast<Rec*>(t->mUserPtr);
    r->calls.push_back({0, t->mTmID, t->mRemainRpt, t->mGivenTimeMsec});
    t->mWorld->running = uFalse;
    return uTrue;
}

void guardStop(BkWorld* w, BkSensorTimer*) {
    w->running = uFalse;
}

TEST_F(WheelWorld, TenMsTimerFiresThroughTheLoop) {
    BkWorld* w = testWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(bkMTmInit(w, TTM_10Msec), bkRtn_SUCCESS);
    // A guard that ends the loop should the timer never fire.
    BkSensorTimerOpt opt;
    bkSensorTimerOptSetDefault(&opt);
    opt.mHandleTimer = guardStop;
    opt.mInitial = 5000;
    opt.mReload = 5000;
    BkSensorTimer* guard = nullptr;
    ASSERT_EQ(bkWorldRegister(w, &opt, &guard), bkRtn_SUCCESS);

    Rec r;
    BkTTmInfo info;
    info.mTimeMsec = 10;
    info.mRepeatNum = 1;
    info.mUserPtr = &r;
    info.mTTmHandle = stopWorld;
    info.mRes = TTM_10Msec;
    xui32 id = 0;
    ASSERT_EQ(bkMTmSet(w, info, &id), bkRtn_SUCCESS);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bkWorldRun(w);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    bkWorldUnregister(w, guard);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].id, id);
    double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    EXPECT_LT(ms, 4000.0);
}

TEST_F(WheelWorld, ProcessWideAndPerWorldOperationsShareTheSet) {
    BkWorld* w = testWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(bkTTmInit(w, TTM_100Msec), bkRtn_SUCCESS);
    EXPECT_EQ(g_BkTTmWorld, w);
    EXPECT_EQ(bkTTmInit(w, TTM_10Msec), bkRtn_SUCCESS);
    EXPECT_EQ(bkTTmInit(w, TTM_10Msec), bkRtn_SUCCESS);

    BkWorld other(1, nullptr);
    EXPECT_EQ(bkTTmInit(&other, TTM_10Msec), bkRtn_BADSTATE);
    EXPECT_NE(log().find("If you have multi-world, you must call bkMTmInit()"), std::string::npos);

    Rec r;
    char arg[] = "payload";
    xui32 id = 1;
    EXPECT_EQ(bkTTmSet(100, 1, recHandler, &r, &id, arg, sizeof arg, TTM_5Msec, 0), bkRtn_NOTALLOC);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(bkTTmSet(100, 1, recHandler, &r, &id, arg, sizeof arg, TTM_10Msec, 0), bkRtn_SUCCESS);
    BkTTm ttm;
    ASSERT_EQ(bkMTmGetUserTTm(w, id, &ttm), bkRtn_SUCCESS);
    EXPECT_EQ(ttm.mWorld, w);
    EXPECT_STREQ(static_cast<char*>(ttm.mArg), "payload");
    EXPECT_NE(ttm.mArg, (void*)arg);
    ASSERT_EQ(bkTTmGetUserTTm(id, &ttm), bkRtn_SUCCESS);
    EXPECT_EQ(bkTTmCancel(id), bkRtn_SUCCESS);
    EXPECT_EQ(bkTTmGetUserTTm(id, &ttm), bkRtn_BADARG);
    EXPECT_EQ(bkMTmCancel(w, id), bkRtn_SUCCESS);

    // Argument checks.
    EXPECT_EQ(bkMTmSet(nullptr, 100, 1, recHandler, &r, &id, nullptr, 0, TTM_10Msec, 0),
              bkRtn_BADVAL);
    EXPECT_EQ(bkMTmSet(w, 100, 1, recHandler, &r, nullptr, nullptr, 0, TTM_10Msec, 0),
              bkRtn_BADARG);
    EXPECT_EQ(bkMTmSet(w, 0, 1, recHandler, &r, &id, nullptr, 0, TTM_100Msec, 0), bkRtn_BADVAL);
    EXPECT_EQ(bkMTmCancel(nullptr, id), bkRtn_BADVAL);
    EXPECT_EQ(bkMTmGetUserTTm(w, id, nullptr), bkRtn_BADVAL);
    EXPECT_EQ(bkMTmGetUserTTm(nullptr, id, &ttm), bkRtn_BADVAL);
    EXPECT_EQ(bkMTmInit(nullptr, TTM_10Msec), bkRtn_BADVAL);
    EXPECT_EQ(bkMTmInit(w, (BkTTmResolution)7), bkRtn_BADVAL);
    EXPECT_EQ(bkMTmPreAllocNode(nullptr, 10, 10), bkRtn_BADVAL);
    EXPECT_EQ(bkTTmPreAllocNode(10, 10), bkRtn_SUCCESS);

    // The wheel's handler sees the world; ticks come from the sensor handler.
    BkTTmEntity* w10 = w->mMTmEntity->mTTmEnt10Msec;
    ASSERT_NE(w10, nullptr);
    ASSERT_NE(w10->mSensorTimer, nullptr);
    ASSERT_EQ(bkTTmSet(10, 1, recHandler, &r, &id, nullptr, 0, TTM_10Msec, 0), bkRtn_SUCCESS);
    for (int i = 0; i < 2; i++)
        w10->mSensorTimer->mHandleTimer(w, w10->mSensorTimer);
    EXPECT_EQ(r.calls.size(), 1u);
    if (other.mMTmEntity != nullptr) {
        delete other.mMTmEntity;
        other.mMTmEntity = nullptr;
    }
}

// A world that cannot take the wheel's sensor: the set-up reports it and the
// resolution stays unset, so timers are refused instead of never firing.
// The process-wide operations act on the world g_BkTTmWorld names, also
// when it names another world (or none) after their set was first used;
// a cancelled id is stale at once on either.
TEST_F(WheelWorld, ProcessWideOperationsFollowTheProcessWorld) {
    BkWorld* w = testWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(bkTTmInit(w, TTM_10Msec), bkRtn_SUCCESS);
    Rec r;
    xui32 id = 0, id2 = 0;
    ASSERT_EQ(bkTTmSet(100, 1, recHandler, &r, &id, nullptr, 0, TTM_10Msec, 0), bkRtn_SUCCESS);

    // Kept for the process, like the test world.
    static BkWorld* other =
        bktest::quietWorld(bkWorld_Select, bktest::WorldTuning(), "/usr/local/bin/BkTTmTest");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(bkMTmInit(other, TTM_10Msec), bkRtn_SUCCESS);
    BkTTm t;
    g_BkTTmWorld = other;
    ASSERT_EQ(bkTTmSet(100, 1, recHandler, &r, &id2, nullptr, 0, TTM_10Msec, 0), bkRtn_SUCCESS);
    EXPECT_EQ(bkMTmGetUserTTm(other, id2, &t), bkRtn_SUCCESS);
    EXPECT_EQ(bkTTmCancel(id2), bkRtn_SUCCESS);
    EXPECT_NE(bkMTmGetUserTTm(other, id2, &t), bkRtn_SUCCESS);

    g_BkTTmWorld = nullptr;
    EXPECT_EQ(bkTTmSet(100, 1, recHandler, &r, &id2, nullptr, 0, TTM_10Msec, 0), bkRtn_BADVAL);
    EXPECT_EQ(id2, 0u);

    g_BkTTmWorld = w;
    EXPECT_EQ(bkMTmGetUserTTm(w, id, &t), bkRtn_SUCCESS);
    EXPECT_EQ(bkTTmCancel(id), bkRtn_SUCCESS);
    EXPECT_NE(bkMTmGetUserTTm(w, id, &t), bkRtn_SUCCESS);
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(WheelWorld, FailedSetUpIsReportedAndLeavesTheResolutionUnset) {
    static char a0[] = "/usr/local/bin/BkTTmTest";
    static char* argv[] = {a0, nullptr};
    BkWorld bare(1, argv); // never initialised: it has no timer array
    EXPECT_EQ(bkMTmInit(&bare, TTM_10Msec), bkRtn_RLIMIT);
    ASSERT_NE(bare.mMTmEntity, nullptr);
    EXPECT_EQ(bare.mMTmEntity->mTTmEnt10Msec, nullptr);
    EXPECT_EQ(bkMTmInit(&bare, TTM_100Msec), bkRtn_RLIMIT);
    EXPECT_EQ(bare.mMTmEntity->mTTmEnt100Msec, nullptr);
    EXPECT_EQ(bare.mMTmEntity->mTTmEnt100Msec1, nullptr);
    Rec r;
    xui32 id = 4;
    EXPECT_EQ(bkMTmSet(&bare, 100, 1, recHandler, &r, &id, nullptr, 0, TTM_10Msec, 0),
              bkRtn_NOTALLOC);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(bkMTmInit(&bare, TTM_10Msec), bkRtn_RLIMIT);
    EXPECT_NE(log().find("BkTTmEntity::mInit : sensor timer register fail(3)"), std::string::npos);
    delete bare.mMTmEntity;
    bare.mMTmEntity = nullptr;
}

TEST(WheelClock, HighResolutionClockAndCache) {
    timeval tv;
    EXPECT_EQ(bkTTmGetHighResClk(nullptr, uFalse), -1);
    ASSERT_EQ(bkTTmGetHighResClk(&tv, uFalse), 0);
    BkTTmClkHR cached = g_CacheHighResClk;
    EXPECT_EQ(cached / 1000000000LL, tv.tv_sec);
    timeval again;
    ASSERT_EQ(bkTTmGetHighResClk(&again, uTrue), 0);
    EXPECT_EQ(again.tv_sec, tv.tv_sec);
    EXPECT_EQ(again.tv_usec, tv.tv_usec);
    EXPECT_EQ(bkTTmGetHighResClk(uTrue), cached);
    EXPECT_GE(bkTTmGetHighResClk(uFalse), cached);
    timespec ts;
    EXPECT_EQ(bkTTmGetMonotonicLinux(&ts), 0);
}

} // namespace
