// The millisecond forms of the clocks: the world's follows the installed
// source (the driven clock), the real one never does.
#include "BkClock.h"
#include "BkDrivenClock.h"

#include <gtest/gtest.h>

namespace {

// The loop below writes this before each reading, so one installed source can serve all its cases.
struct timespec g_fixed;

int fixedSource(clockid_t, struct timespec* tp) {
    *tp = g_fixed;
    return 0;
}

int failingSource(clockid_t, struct timespec*) {
    return -1;
}

// Restores the system clocks whatever the test did.
struct SourceGuard {
    ~SourceGuard() { bkClockSetSource(nullptr); }
};

} // namespace

// Nanoseconds are cut, not rounded: 5 s and 999999999 ns give 5 * 1000 + 999 = 5999. The last case
// passes 2147483647, so a signed 32-bit result would overflow.
TEST(BkClock, WorldMsTruncatesTheSourcesReading) {
    SourceGuard guard;
    const struct {
        time_t sec;
        long nsec;
        xi64 ms;
    } cases[] = {{0, 0, 0},
                 {0, 999999, 0},
                 {1, 1000000, 1001},
                 {5, 999999999, 5999},
                 {4000000, 500000000, 4000000500LL}};
    bkClockSetSource(fixedSource);
    for (const auto& c : cases) {
        g_fixed.tv_sec = c.sec;
        g_fixed.tv_nsec = c.nsec;
        EXPECT_EQ(bkClockWorldMs(), c.ms) << c.sec << " s " << c.nsec << " ns";
    }
}

TEST(BkClock, WorldMsMovesWithTheDrivenClockAndRealMsDoesNot) {
    bktest::DrivenClock clock;
    const xi64 world = bkClockWorldMs();
    const xi64 real = bkClockRealMs();
    const xi64 hour = 3600 * 1000;
    bktest::DrivenClock::step(hour);
    // Exact equality holds because the driven clock moves by its steps and not with the time the
    // test takes.
    EXPECT_EQ(bkClockWorldMs() - world, hour);
    EXPECT_LT(bkClockRealMs() - real, hour);
    EXPECT_GE(bkClockRealMs(), real);
}

// The source fails without touching its output, so the expected 0 has to come from the clock's own
// error handling.
TEST(BkClock, FailingSourceReadsAsZeroAndLeavesTheRealClock) {
    SourceGuard guard;
    bkClockSetSource(failingSource);
    EXPECT_EQ(bkClockWorldMs(), 0);
    EXPECT_GT(bkClockRealMs(), 0);
}
