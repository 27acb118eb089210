// Internal pieces shared by the event world's source files.
#ifndef VORM_BKWORLDINT_H
#define VORM_BKWORLDINT_H

#include "BkWorld.h"
#include "ULog.h"

#include <cstdint>

// Trace lines that move sInvNum: the counter moves only when the line is
// actually written.
#define BK_TRACE_INV(w, lev, ...)                                              \
    do {                                                                       \
        if ((g_logLev & (lev)) && (g_procMask & LOG_LIBBK)) {                  \
            uLogGen((lev), __FILE_NAME__, __LINE__, __VA_ARGS__);              \
            (w)->sInvNum++;                                                    \
        }                                                                      \
    } while (0)

#define BK_PX(p) ((unsigned)(uintptr_t)(p))

// The wait's time-out before the timers are considered: a value still equal
// to it afterwards means no enabled timer.
static const timeval bkNoTimerTimeout = {1000000, 999999};

inline Boolean bkIsNoTimer(const timeval& t)
{
    return (t.tv_sec == bkNoTimerTimeout.tv_sec && t.tv_usec == bkNoTimerTimeout.tv_usec) ? uTrue
                                                                                          : uFalse;
}

inline bool bkTvLater(const timeval& a, const timeval& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

inline timeval bkMsec2Tv(xui32 ms)
{
    timeval t;
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
}

// Descriptors a select world can hold.
#define BK_SELECT_MAX_FD 1024
#define BK_FD2RD_MAP_NUM 2048

#endif
