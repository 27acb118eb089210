// Log gates on the driven clock: the first line of a burst, a count at most
// once a period, the last count written by the timer after the events stop,
// and a new burst after a silence; the counts still pending when a gate,
// its world or the process ends.
#include "BkLogGate.h"
#include "BkTestWorld.h"
#include "BkWorld.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bktest::DrivenClock;

// What the gate made its owner write, with the driven clock's time.
struct Lines {
    std::vector<std::string> got;
};

void countLine(void* arg, const BkLogGateCount& c) {
    static_cast<Lines*>(arg)->got.push_back(
        std::to_string(DrivenClock::elapsedMs()) + " count " + std::to_string(c.mLeftOut) + " in " +
        std::to_string(c.mSpanMs) + " ms, burst " + std::to_string(c.mBurst) + ", total " +
        std::to_string(c.mTotal));
}

std::vector<xi64> every(xi64 step, xi64 from, xi64 to) {
    std::vector<xi64> v;
    for (xi64 t = from; t <= to; t += step)
        v.push_back(t);
    return v;
}

TEST(BkLogGate, FirstLineThenCountsAtMostOncePerPeriodLastCountByTheTimer) {
    struct Case {
        const char* name;
        bool loop; // the gate's world runs (its timer with it)
        xui32 periodMs;
        std::vector<xi64> events; // ms since the case began
        std::vector<std::string> lines;
    } cases[] = {
        {"one event: its line and nothing after", true, 1000, {0}, {"0 first, total 1"}},
        {"a burst shorter than the period: its count a period after the first line",
         true,
         1000,
         {0, 100, 200, 300},
         {"0 first, total 1", "1000 count 3 in 1000 ms, burst 4, total 4"}},
        {"a long burst: a count each period, the last one after the events stop",
         true,
         1000,
         every(100, 0, 2500),
         {"0 first, total 1", "1000 count 9 in 1000 ms, burst 10, total 10",
          "2000 count 10 in 1000 ms, burst 20, total 20",
          "3000 count 6 in 1000 ms, burst 26, total 26"}},
        {"a period of silence ends the burst: the next event writes its line again",
         true,
         1000,
         {0, 500, 2600, 2700},
         {"0 first, total 1", "1000 count 1 in 1000 ms, burst 2, total 2", "2600 first, total 3",
          "3600 count 1 in 1000 ms, burst 2, total 4"}},
        {"events a period apart: each is a burst of its own",
         true,
         1000,
         {0, 1000, 2000},
         {"0 first, total 1", "1000 first, total 2", "2000 first, total 3"}},
        {"a longer period: a peer that tries again every two seconds",
         true,
         5000,
         every(2000, 0, 8000),
         {"0 first, total 1", "5000 count 2 in 5000 ms, burst 3, total 3",
          "10000 count 2 in 5000 ms, burst 5, total 5"}},
        {"no loop: a count waits for the first event after the period",
         false,
         1000,
         {0, 300, 1200, 1300, 2600, 4000},
         {"0 first, total 1", "1200 count 2 in 1200 ms, burst 3, total 3",
          "2600 count 2 in 1400 ms, burst 5, total 5", "4000 first, total 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrivenClock clock;
        BkWorld* w = c.loop ? bktest::quietWorld() : nullptr;
        ASSERT_TRUE(!c.loop || w != nullptr);
        Lines lines;
        {
            BkLogGate gate(countLine, &lines, w, c.periodMs);
            xi64 now = 0;
            auto moveTo = [&](xi64 t) {
                if (w != nullptr)
                    bktest::advance(w, t - now);
                else
                    DrivenClock::step(t - now);
                now = t;
            };
            if (w != nullptr)
                bktest::pass(w); // the world's time is the driven clock's
            for (xi64 t : c.events) {
                moveTo(t);
                if (gate.mPass() == uTrue)
                    lines.got.push_back(std::to_string(now) + " first, total " +
                                        std::to_string(gate.mTotal()));
            }
            moveTo(now + 3 * (xi64)c.periodMs);
            EXPECT_EQ(gate.mCounting(), uFalse) << "the burst is over";
        }
        EXPECT_EQ(lines.got, c.lines);
    }
}

// A gate that goes writes its pending count there and then, with or without
// a world, and takes its timer with it: nothing comes later. A gate with
// nothing pending goes without a line.
TEST(BkLogGate, AGateThatGoesWritesItsPendingCountAndTakesItsTimer) {
    struct Case {
        const char* name;
        bool world;
        std::vector<xi64> events; // ms since the case began; the gate goes 100 ms after
        std::vector<std::string> lines;
    } cases[] = {
        {"with a world", true, {0, 200, 300}, {"400 count 2 in 400 ms, burst 3, total 3"}},
        {"without a world", false, {0, 200, 300}, {"400 count 2 in 400 ms, burst 3, total 3"}},
        {"after a count line",
         true,
         {0, 500, 1200},
         {"1000 count 1 in 1000 ms, burst 2, total 2", "1300 count 1 in 300 ms, burst 3, total 3"}},
        {"the first event only", true, {0}, {}},
        {"a burst already over",
         true,
         {0, 100, 3000},
         {"1000 count 1 in 1000 ms, burst 2, total 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrivenClock clock;
        BkWorld* w = c.world ? bktest::quietWorld() : nullptr;
        ASSERT_TRUE(!c.world || w != nullptr);
        if (w != nullptr)
            bktest::pass(w);
        const xui32 timers = w != nullptr ? w->sTimerArray->mHoldNum : 0;
        Lines lines;
        BkLogGate* gate = new BkLogGate(countLine, &lines, w);
        xi64 now = 0;
        auto moveTo = [&](xi64 t) {
            if (w != nullptr)
                bktest::advance(w, t - now);
            else
                DrivenClock::step(t - now);
            now = t;
        };
        for (xi64 t : c.events) {
            moveTo(t);
            gate->mPass();
        }
        moveTo(now + 100);
        delete gate;
        if (w != nullptr) {
            EXPECT_EQ(w->sTimerArray->mHoldNum, timers) << "the timer went with the gate";
        }
        moveTo(now + 3000);
        EXPECT_EQ(lines.got, c.lines);
    }
}

// A reset drops the pending count and the totals (the owner's own total
// line stands for them); the next event is a first.
TEST(BkLogGate, ResetDropsThePendingCountAndTheTotals) {
    DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    bktest::pass(w);
    const xui32 timers = w->sTimerArray->mHoldNum;
    Lines lines;
    BkLogGate gate(countLine, &lines, w);
    EXPECT_EQ(gate.mPass(), uTrue);
    EXPECT_EQ(gate.mPass(), uFalse);
    EXPECT_EQ(gate.mCounting(), uTrue);
    gate.mReset();
    EXPECT_EQ(w->sTimerArray->mHoldNum, timers);
    EXPECT_EQ(gate.mTotal(), 0u);
    EXPECT_EQ(gate.mCounting(), uFalse);
    bktest::advance(w, 2000);
    EXPECT_TRUE(lines.got.empty()) << lines.got[0];
    EXPECT_EQ(gate.mPass(), uTrue);
}

// The process's end writes the count of every live gate once, in whatever
// world or none, and arms nothing; the gates' own timers then find nothing
// left to write, and a later event starts a burst once its period is over.
TEST(BkLogGate, FlushAllWritesEveryPendingCountOnceAndArmsNothing) {
    DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    bktest::pass(w);
    Lines inWorld, noWorld, nothing;
    BkLogGate a(countLine, &inWorld, w);
    BkLogGate b(countLine, &noWorld, nullptr, 5000);
    BkLogGate c(countLine, &nothing, w);
    for (BkLogGate* g : {&a, &b, &c})
        EXPECT_EQ(g->mPass(), uTrue);
    bktest::advance(w, 300);
    a.mPass();
    a.mPass();
    b.mPass();
    const xui32 timers = w->sTimerArray->mHoldNum;
    BkLogGate::sFlushAll();
    EXPECT_EQ(w->sTimerArray->mHoldNum, timers) << "no timer armed or cancelled";
    BkLogGate::sFlushAll();
    EXPECT_EQ(inWorld.got, std::vector<std::string>{"300 count 2 in 300 ms, burst 3, total 3"});
    EXPECT_EQ(noWorld.got, std::vector<std::string>{"300 count 1 in 300 ms, burst 2, total 2"});
    EXPECT_TRUE(nothing.got.empty()) << nothing.got[0];

    bktest::advance(w, 3000);
    EXPECT_EQ(inWorld.got.size(), 1u) << inWorld.got.back();
    EXPECT_EQ(a.mCounting(), uFalse) << "the timer closed the burst";
    EXPECT_EQ(a.mPass(), uTrue);
}

// The end of a world writes the counts of its gates and lets it go: the
// gates then count without a timer, and one that goes later touches nothing
// of the world and writes what it counted since.
TEST(BkLogGate, TheEndOfItsWorldWritesItsGatesCounts) {
    DrivenClock clock;
    ASSERT_NE(bktest::quietWorld(), nullptr); // the signal world stays
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    bktest::pass(w);
    Lines ours, other;
    BkWorld* elsewhere = bktest::quietWorld();
    ASSERT_NE(elsewhere, nullptr);
    BkLogGate* gate = new BkLogGate(countLine, &ours, w);
    BkLogGate kept(countLine, &other, elsewhere);
    gate->mPass();
    kept.mPass();
    bktest::advance(w, 200);
    gate->mPass();
    kept.mPass();
    ASSERT_EQ(bkWorldCleanUp(w), bkRtn_SUCCESS);
    EXPECT_EQ(ours.got, std::vector<std::string>{"200 count 1 in 200 ms, burst 2, total 2"});
    EXPECT_TRUE(other.got.empty()) << "another world's gate keeps its count";
    DrivenClock::step(300);
    EXPECT_EQ(gate->mPass(), uFalse) << "counted: its last line was less than a period ago";
    EXPECT_EQ(gate->mPass(), uFalse);
    delete gate;
    EXPECT_EQ(ours.got, (std::vector<std::string>{"200 count 1 in 200 ms, burst 2, total 2",
                                                  "500 count 2 in 300 ms, burst 4, total 4"}));
    bktest::advance(elsewhere, 1000);
    EXPECT_EQ(other.got, std::vector<std::string>{"1000 count 1 in 1000 ms, burst 2, total 2"});
}

} // namespace
