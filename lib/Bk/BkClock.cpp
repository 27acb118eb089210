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
