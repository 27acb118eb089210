// Cause gates on the driven clock: a line per cause, the repeats counted and
// said when the cause changes, when the condition clears, when the gate goes
// and, with a period, at most once a period.
#include "BkCauseGate.h"
#include "BkDrivenClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bktest::DrivenClock;

void countLine(void* arg, const xc8* cause, xui32 count) {
    static_cast<std::vector<std::string>*>(arg)->push_back(
        std::to_string(DrivenClock::elapsedMs()) + " count " + cause + " " + std::to_string(count));
}

// Runs a script of "<ms> <what>" steps on a gate: "pass <cause>", "due",
// "end", "drop", "gone" (the gate destroyed); what the owner would write
// for each event, and the gate's count lines, in their order (the gate goes
// at the end of the script if it has not gone before).
std::vector<std::string> run(bool withCount, xui32 periodMs,
                             const std::vector<std::string>& steps) {
    DrivenClock clock;
    std::vector<std::string> lines;
    auto gate = std::make_unique<BkCauseGate>(withCount ? countLine : nullptr, &lines, periodMs);
    xi64 now = 0;
    for (const std::string& step : steps) {
        std::istringstream in(step);
        xi64 at = 0;
        std::string what, cause;
        in >> at >> what >> cause;
        DrivenClock::step(at - now);
        now = at;
        const std::string t = std::to_string(at) + " ";
        if (what == "pass") {
            const BkCausePass p = gate->mPass(cause.c_str());
            lines.push_back(p.mNew ? t + "line " + cause + " before " + std::to_string(p.mBefore)
                                   : t + "repeat " + std::to_string(p.mRepeats));
        } else if (what == "due") {
            gate->mSayDue();
        } else if (what == "end") {
            gate->mEnd();
        } else if (what == "drop") {
            gate->mDrop();
        } else if (what == "gone") {
            gate.reset();
        }
        if (gate)
            lines.push_back(t + (gate->mHeld() ? std::string("holds ") + gate->mCause() : "none"));
    }
    return lines;
}

struct Case {
    const char* name;
    bool withCount;
    xui32 periodMs;
    std::vector<std::string> steps;
    std::vector<std::string> lines;
};

TEST(BkCauseGate, OneLinePerCauseRepeatsCountedCountSaidAtChangeEndAndPeriod) {
    const Case cases[] = {
        {"a cause's line once, its repeats counted",
         true,
         0,
         {"0 pass a", "1 pass a", "2 pass a"},
         {"0 line a before 0", "0 holds a", "1 repeat 1", "1 holds a", "2 repeat 2", "2 holds a",
          "2 count a 2"}},
        {"another cause: the count of the one before, then its own line",
         true,
         0,
         {"0 pass a", "1 pass a", "2 pass a", "3 pass b"},
         {"0 line a before 0", "0 holds a", "1 repeat 1", "1 holds a", "2 repeat 2", "2 holds a",
          "3 count a 2", "3 line b before 2", "3 holds b"}},
        {"a cause that did not repeat has no count when it changes",
         true,
         0,
         {"0 pass a", "1 pass b", "2 pass a"},
         {"0 line a before 0", "0 holds a", "1 line b before 0", "1 holds b", "2 line a before 0",
          "2 holds a"}},
        {"the condition clears: the count, and the same cause is new again",
         true,
         0,
         {"0 pass a", "1 pass a", "2 end", "3 pass a"},
         {"0 line a before 0", "0 holds a", "1 repeat 1", "1 holds a", "2 count a 1", "2 none",
          "3 line a before 0", "3 holds a"}},
        {"dropped: no count, the same cause new again",
         true,
         0,
         {"0 pass a", "1 pass a", "2 drop", "3 pass a"},
         {"0 line a before 0", "0 holds a", "1 repeat 1", "1 holds a", "2 none",
          "3 line a before 0", "3 holds a"}},
        {"the gate goes: its pending count is said",
         true,
         0,
         {"0 pass a", "1 pass a", "2 gone"},
         {"0 line a before 0", "0 holds a", "1 repeat 1", "1 holds a", "2 count a 1"}},
        {"a period: the count at most once a period, from the line or the last count",
         true,
         1000,
         {"0 pass a", "500 pass a", "500 due", "1000 pass a", "1000 due", "1500 pass a", "1500 due",
          "2000 pass a", "2000 due", "2100 end"},
         {"0 line a before 0", "0 holds a", "500 repeat 1", "500 holds a", "500 holds a",
          "1000 repeat 2", "1000 holds a", "1000 count a 2", "1000 holds a", "1500 repeat 3",
          "1500 holds a", "1500 holds a", "2000 repeat 4", "2000 holds a", "2000 count a 2",
          "2000 holds a", "2100 none"}},
        {"a period after a new cause starts from its line",
         true,
         1000,
         {"0 pass a", "900 pass b", "1000 pass b", "1000 due", "1900 pass b", "1900 due"},
         {"0 line a before 0", "0 holds a", "900 line b before 0", "900 holds b", "1000 repeat 1",
          "1000 holds b", "1000 holds b", "1900 repeat 2", "1900 holds b", "1900 count b 2",
          "1900 holds b"}},
        {"no period: due says nothing",
         true,
         0,
         {"0 pass a", "5000 pass a", "5000 due"},
         {"0 line a before 0", "0 holds a", "5000 repeat 1", "5000 holds a", "5000 holds a",
          "5000 count a 1"}},
        {"no count function: nothing said but the owner's lines, the repeats still known",
         false,
         1000,
         {"0 pass a", "1 pass a", "2000 due", "2001 pass b", "2002 end", "2003 gone"},
         {"0 line a before 0", "0 holds a", "1 repeat 1", "1 holds a", "2000 holds a",
          "2001 line b before 1", "2001 holds b", "2002 none"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.withCount, c.periodMs, c.steps), c.lines) << c.name;
}

// Causes are compared by their text, not by where it lies: a cause built
// anew for each event (a host name formatted into a buffer) is the same.
TEST(BkCauseGate, CausesComparedByText) {
    BkCauseGate gate;
    std::string first = "host-a";
    EXPECT_TRUE(gate.mPass(first.c_str()).mNew);
    std::string again = std::string("host-") + "a";
    EXPECT_FALSE(gate.mPass(again.c_str()).mNew);
    first = "host-b"; // the gate keeps its own copy
    EXPECT_STREQ(gate.mCause(), "host-a");
    EXPECT_EQ(gate.mRepeats(), 1u);
}

} // namespace
