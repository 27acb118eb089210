// The event world's one clock. Every time reading of the world, its sensors
// and timers, and the connection layer goes through these calls, so a test
// can install its own source and move time forward without sleeping. The
// process keeps the default source, the system clocks.
#ifndef BK_CLOCK_H
#define BK_CLOCK_H

#include "ComType.h"

#include <sys/time.h>
#include <time.h>

// Reads clock `id` (CLOCK_REALTIME or CLOCK_MONOTONIC) into `tp`; 0, or -1
// with errno set, like clock_gettime.
typedef int (*BkClockSource)(clockid_t id, struct timespec* tp);

// Installs `src` as the clock (nullptr restores the system clocks).
void bkClockSetSource(BkClockSource src);

// The time of day through the installed source.
void bkClockGetTimeOfDay(struct timeval* tv);

// Clock `id` through the installed source; 0 or -1 with errno.
int bkClockGetTime(clockid_t id, struct timespec* tp);

// Milliseconds of the monotonic clock through the installed source: the
// time of schedules and counted log lines, which the tests' driven clock
// moves. 0 when the source fails.
xi64 bkClockWorldMs();

// Milliseconds of the system's monotonic clock, never the installed source:
// for bounds on how long a step may hold the loop, which a driven clock must
// not stretch or cut.
xi64 bkClockRealMs();

#endif
