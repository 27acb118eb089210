// Scheduling policy, static priority and nice value of a process. The entry
// point runs itself under FIFO at the highest priority but one; in a
// container without the rights for it the call fails, logs and changes
// nothing, and the caller goes on.
#ifndef VORM_USCHED_H
#define VORM_USCHED_H

#include "ComType.h"

// 0 keeps the process's current policy.
enum uSchedAlgorithmType : xui32 {
    USCHED_SCHED_FIFO = 1,
    USCHED_SHCED_RR = 2,
    USCHED_SCHED_BATCH = 3,
    USCHED_SCHED_OTHER = 4
};

// pid 0: the caller. priority -20 (high: FIFO/RR highest static priority but
// one, nice -20) or 0 (normal: lowest static priority, nice 0); others are
// refused. The nice step always changes the calling process.
Boolean uSetSchedPri(xi32 pid, uSchedAlgorithmType type, xi32 priority);

#endif
