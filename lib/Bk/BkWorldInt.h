// Internal pieces shared by the event world's source files.
#ifndef VORM_BKWORLDINT_H
#define VORM_BKWORLDINT_H

#include "BkLog.h"
#include "BkWorld.h"
#include "ULog.h"

#include <cstdint>

// Lines that move sInvNum: the counter moves only when the line is actually
// written. BK_TRACE_INV writes under the library's module bit,
// BKAPP_TRACE_INV under the application's.
#define BK_COUNTED_LINE(on, w, lev, ...)                                                           \
    do {                                                                                           \
        if (on) {                                                                                  \
            uLogGen((lev), __FILE_NAME__, __LINE__, __VA_ARGS__);                                  \
            (w)->sInvNum++;                                                                        \
        }                                                                                          \
    } while (0)
#define BK_TRACE_INV(w, lev, ...) BK_COUNTED_LINE(BK_ON(lev), w, lev, __VA_ARGS__)
#define BKAPP_TRACE_INV(w, lev, ...) BK_COUNTED_LINE(BKAPP_ON(lev), w, lev, __VA_ARGS__)

#define BK_PX(p) ((unsigned)(uintptr_t)(p))

// The wait's time-out before the timers are considered: a value still equal
// to it afterwards means no enabled timer.
static const timeval bkNoTimerTimeout = {1000000, 999999};

inline Boolean bkIsNoTimer(const timeval& t) {
    return (t.tv_sec == bkNoTimerTimeout.tv_sec && t.tv_usec == bkNoTimerTimeout.tv_usec) ? uTrue
                                                                                          : uFalse;
}

inline bool bkTvLater(const timeval& a, const timeval& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

inline timeval bkMsec2Tv(xui32 ms) {
    timeval t;
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
}

// Registrations with the default options plus the fields every caller sets
// (a repeating timer; sensors registered enabled). The world's result; the
// handle in *out, null when refused.
inline BkRtn bkRegisterRd(BkWorld* w, BkSensorHandleRdFd fn, xi32 fd, xuc8 pri, void* user,
                          BkSensorHandleCleanRdFd clean, BkSensorRdFd** out) {
    BkSensorRdFdOpt o;
    bkSensorRdFdOptSetDefault(&o);
    o.mHandleRdFd = fn;
    o.mFd = fd;
    o.mPri = pri;
    o.mUserPtr = user;
    o.mHandleCleanRdFd = clean;
    BkRtn r = bkWorldRegister(w, &o, out);
    if (r != bkRtn_SUCCESS)
        *out = nullptr;
    return r;
}

inline BkRtn bkRegisterWr(BkWorld* w, BkSensorHandleWrFd fn, xi32 fd, xuc8 pri, void* user,
                          BkSensorWrFd** out) {
    BkSensorWrFdOpt o;
    bkSensorWrFdOptSetDefault(&o);
    o.mHandleWrFd = fn;
    o.mFd = fd;
    o.mPri = pri;
    o.mUserPtr = user;
    BkRtn r = bkWorldRegister(w, &o, out);
    if (r != bkRtn_SUCCESS)
        *out = nullptr;
    return r;
}

inline BkRtn bkRegisterTimer(BkWorld* w, BkSensorHandleTimer fn, xui32 initial, xui32 reload,
                             void* user, BkSensorTimer** out) {
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    o.mHandleTimer = fn;
    o.mInitial = initial;
    o.mReload = reload;
    o.mRepeatNum = 0;
    o.mUserPtr = user;
    BkRtn r = bkWorldRegister(w, &o, out);
    if (r != bkRtn_SUCCESS)
        *out = nullptr;
    return r;
}

// Signals that end the process and the loop (BkSignal.cpp): SIGTERM,
// which ends it by the signal without clean-up, and the clean stop on
// SIGHUP or SIGINT, which runs the clean-up handlers and exits with status
// 0. Their handlers run nothing of the log path and walk none of the
// world's arrays, wherever they land. Where no loop runs (start-up, the
// way out) they end the process at once: SIGTERM by the signal, the stop
// by _exit(0) after unlinking the socket paths recorded for it
// (bkStopPathHold), both without a line, pending log-gate counts unwritten.
// In a running loop they only flag, and the loop ends the process when the
// step or the wait the signal landed in returns (bkSigWaitBegin,
// bkSigWaitEnd, bkSigLoopEnd): SIGTERM after writing the counts, the stop
// after its line, the counts and the clean-up handlers. A step that blocks
// or runs long, a wait entered just as the flag was set, or lines that take
// long, are cut short 50 ms after the signal by a timer's signal (made
// where the handlers are set: bkTermTimerMake, bkStopTimerMake), which
// ends the process as where no loop runs.
void bkTermTimerMake();
void bkStopTimerMake();
void bkSigLoopBegin();
void bkSigLoopEnd();
// Around the waiting system call alone; each ends the process when a
// signal's end is flagged.
void bkSigWaitBegin();
void bkSigWaitEnd();

// The UNIX-domain path that a read sensor's clean-up handler removes,
// recorded for a stop at once (signal world only); dropped when the sensor
// goes, its clean-up handler is taken away, or its world is cleaned up.
void bkStopPathHold(BkSensorRdFd* sensor, const char* path);
void bkStopPathDrop(const BkSensorRdFd* sensor);
void bkStopPathDropWorld(const BkWorld* world);

// Descriptors a select world can hold.
#define BK_SELECT_MAX_FD 1024
#define BK_FD2RD_MAP_NUM 2048

#endif
