// Helpers for tests and peers that drive an event world: a select world
// without signal dispositions, and running it until a condition holds or a
// deadline passes.
#ifndef VORM_TEST_BKTESTLOOP_H
#define VORM_TEST_BKTESTLOOP_H

#include "../support/Bk/BkTestWorld.h"
#include "BkWorld.h"

#include <functional>
#include <sys/time.h>
#include <vector>

namespace bktest {

inline BkWorld* newWorld(Boolean signals = uFalse) {
    WorldTuning t;
    t.signals = signals;
    return quietWorld(bkWorld_Select, t, "./bktest");
}

inline long nowMs() {
    timeval t;
    gettimeofday(&t, nullptr);
    return t.tv_sec * 1000L + t.tv_usec / 1000;
}

struct RunUntil {
    std::function<bool()> done;
    long deadline;
    bool timedOut = false;
};

inline void runUntilTick(BkWorld* w, BkSensorTimer* t) {
    RunUntil* r = static_cast<RunUntil*>(t->mUserPtr);
    bool stop = r->done();
    if (!stop && nowMs() >= r->deadline) {
        r->timedOut = true;
        stop = true;
    }
    if (stop) {
        Boolean* running = nullptr;
        bkWorldGetRunningFlag(w, &running);
        *running = uFalse;
    }
}

// Runs the loop until done() (checked every millisecond) or maxMs have
// passed; true when done() held.
inline bool runUntil(BkWorld* w, std::function<bool()> done, long maxMs = 5000) {
    RunUntil r{std::move(done), nowMs() + maxMs};
    if (r.done())
        return true;
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    o.mHandleTimer = runUntilTick;
    o.mInitial = 1;
    o.mReload = 1;
    o.mUserPtr = &r;
    BkSensorTimer* t = nullptr;
    if (bkWorldRegister(w, &o, &t) != bkRtn_SUCCESS)
        return false;
    bkWorldRun(w);
    bkWorldUnregister(w, t);
    return !r.timedOut;
}

// Runs the loop for about ms milliseconds.
inline void runFor(BkWorld* w, long ms) {
    runUntil(
        w, [] { return false; }, ms);
}

} // namespace bktest

#endif
