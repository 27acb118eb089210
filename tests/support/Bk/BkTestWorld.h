// The test worlds: a world that installs no signal dispositions (a "quiet"
// world), kept reachable to the end of the process because sensors, wheel
// timers and g_World may point into it; one pass of its loop through the
// external-loop interface; and moving a driven clock with passes between
// the steps. No test framework here: peers and fuzz targets use it too.
#ifndef VORM_TEST_BKTESTWORLD_H
#define VORM_TEST_BKTESTWORLD_H

#include "BkDrivenClock.h"
#include "BkWorld.h"

#include <cstdint>
#include <cstdio>
#include <sys/time.h>
#include <vector>

namespace bktest {

// Tunes the default options of a test world before it is made.
struct WorldTuning {
    xui32 dispatchNum = 0; // 0: the default
    Boolean stFd = uFalse; // StFd sensors
    xi32 maxPollFd = -1;   // -1: the default of the type
    BkWorldPollFdEvtFn pollFdEvtFn = nullptr;
    Boolean signals = uFalse; // the world's signal dispositions
};

// A new world of `type`, or null when it cannot be made.
inline BkWorld* quietWorld(BkWorldType type = bkWorld_Select, const WorldTuning& t = WorldTuning(),
                           const char* argv0 = "./bin/BkTest") {
    BkWorldOpt opt;
    if (bkWorldOptSetDefault(type, &opt) != bkRtn_SUCCESS)
        return nullptr;
    opt.mIsUseSignalHandler = t.signals;
    opt.mIsUseStFdHandler = t.stFd;
    if (t.dispatchNum != 0)
        opt.mDispatchNum = t.dispatchNum;
    if (t.maxPollFd >= 0)
        opt.mMaxPollFdVal = t.maxPollFd;
    opt.mPollFdEvtFn = t.pollFdEvtFn;
    static char name[256];
    snprintf(name, sizeof name, "%s", argv0);
    char* argv[] = {name, nullptr};
    BkWorld* w = nullptr;
    if (bkWorldInit(type, 1, argv, opt, &w) != bkRtn_SUCCESS)
        return nullptr;
    static std::vector<BkWorld*>* kept = new std::vector<BkWorld*>;
    kept->push_back(w);
    return w;
}

// One turn of a select world's loop, waiting at most capMs (0: only what
// is ready).
inline void pass(BkWorld* w, int capMs = 0) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    long capUs = static_cast<long>(capMs) * 1000;
    timeval& t = info.mSelect.mTimeout;
    if (t.tv_sec < 0 || t.tv_sec * 1000000L + t.tv_usec > capUs) {
        t.tv_sec = capUs / 1000000;
        t.tv_usec = capUs % 1000000;
    }
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

// Passes w until no timer is due. A timer whose expiry lies behind the event
// time (the world was not turned while a fixture set up) is called once per
// pass to keep its phase; a wheel catching up so would move timers armed
// before it on faster than the clock.
inline void settle(BkWorld* w, int most = 10000) {
    for (int i = 0; i < most; i++) {
        BkFdsInfo info;
        bkWorldMakeRequest(w, &info);
        const timeval& t = info.mSelect.mTimeout;
        if (t.tv_sec != 0 || t.tv_usec != 0)
            return;
        pass(w);
    }
}

// With a DrivenClock alive: moves it ms milliseconds with a pass of w after
// each millisecond.
inline void advance(BkWorld* w, int64_t ms) {
    DrivenClock::advance(ms, [w] { pass(w); });
}

} // namespace bktest

#endif
