/*
 * Gives the time through one replaceable source, which is the system clock until bkClockSetSource
 * installs another; passing null restores it. Wall time and bkClockWorldMs follow that source, so
 * a driven clock moves them. bkClockRealMs asks the system's monotonic clock directly and is
 * unaffected by a replacement.
 */
#include "BkClock.h"

static int sSystemClock(clockid_t id, struct timespec* tp) {
    return clock_gettime(id, tp);
}

static BkClockSource s_clockSource = sSystemClock;

void bkClockSetSource(BkClockSource src) {
    s_clockSource = src != nullptr ? src : sSystemClock;
}

void bkClockGetTimeOfDay(struct timeval* tv) {
    struct timespec ts;
    if (s_clockSource(CLOCK_REALTIME, &ts) != 0) {
        gettimeofday(tv, nullptr);
        return;
    }
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

int bkClockGetTime(clockid_t id, struct timespec* tp) {
    return s_clockSource(id, tp);
}

namespace {

xi64 bkClockMs(const struct timespec& ts) {
    return (xi64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

xi64 bkClockWorldMs() {
    struct timespec ts = {0, 0};
    if (s_clockSource(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return bkClockMs(ts);
}

xi64 bkClockRealMs() {
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return bkClockMs(ts);
}
