// A clock the test drives: while an object lives, the event world, its
// sensor timers and the wheel timers read a time that stands still until
// the test moves it forward. advance(ms) moves it one millisecond at a time
// and runs `pass` after each step, so due timers fire in their order and a
// handler that arms a new timer sees it fire at the right moment. The
// system clocks come back when the object goes.
#ifndef VORM_TEST_BKDRIVENCLOCK_H
#define VORM_TEST_BKDRIVENCLOCK_H

#include "BkClock.h"

#include <cstdint>
#include <time.h>

namespace bktest {

class DrivenClock {
  public:
    DrivenClock() {
        clock_gettime(CLOCK_REALTIME, &state().real);
        clock_gettime(CLOCK_MONOTONIC, &state().mono);
        state().offsetUs = 0;
        bkClockSetSource(sRead);
    }
    ~DrivenClock() { bkClockSetSource(nullptr); }
    DrivenClock(const DrivenClock&) = delete;
    DrivenClock& operator=(const DrivenClock&) = delete;

    // Milliseconds moved since the object was made.
    static int64_t elapsedMs() { return state().offsetUs / 1000; }

    // Moves the clock on without running anything.
    static void step(int64_t ms) { state().offsetUs += ms * 1000; }

    // Moves the clock on ms milliseconds, one at a time, running pass()
    // after each; stops as soon as until() holds, its value.
    template <class Pass, class Until>
    static bool advanceUntil(int64_t ms, Pass&& pass, Until&& until) {
        for (int64_t i = 0; i < ms; i++) {
            if (until())
                return true;
            step(1);
            pass();
        }
        return until();
    }

    template <class Pass> static void advance(int64_t ms, Pass&& pass) {
        advanceUntil(ms, pass, [] { return false; });
    }

  private:
    struct State {
        timespec real;
        timespec mono;
        int64_t offsetUs;
    };
    static State& state() {
        static State s;
        return s;
    }
    static int sRead(clockid_t id, timespec* tp) {
        const timespec& base = id == CLOCK_REALTIME ? state().real : state().mono;
        int64_t ns = base.tv_nsec + (state().offsetUs % 1000000) * 1000;
        tp->tv_sec = base.tv_sec + state().offsetUs / 1000000 + ns / 1000000000;
        tp->tv_nsec = ns % 1000000000;
        return 0;
    }
};

} // namespace bktest

#endif
