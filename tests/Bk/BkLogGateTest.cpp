// Log gates on the driven clock: the first line of a burst, a count at most
// once a period, the last count written by the timer after the events stop,
// and a new burst after a silence.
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

// A gate that goes while its timer is armed takes the timer with it; a reset
// drops the pending count and the totals, and the next event is a first.
TEST(BkLogGate, DestroyedOrResetGateLeavesNoTimerAndNoCount) {
    DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    bktest::pass(w);
    const xui32 timers = w->sTimerArray->mHoldNum;
    Lines lines;
    BkLogGate* gone = new BkLogGate(countLine, &lines, w);
    EXPECT_EQ(gone->mPass(), uTrue);
    EXPECT_EQ(gone->mPass(), uFalse);
    EXPECT_EQ(w->sTimerArray->mHoldNum, timers + 1);
    delete gone;
    EXPECT_EQ(w->sTimerArray->mHoldNum, timers);
    bktest::advance(w, 2000);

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

} // namespace
