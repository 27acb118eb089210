/*
 * Switches a process to a scheduling policy and maps two accepted priority steps, -20 and 0, to a
 * static priority and a nice increment. All checks and queries run before anything is changed, so
 * an early failure leaves the settings as they were. The policy is set first and nice() is called
 * after it; if nice() fails, the saved policy and parameters are put back.
 */
#include "USched.h"
#include "UtilLog.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Boolean uSetSchedPri(xi32 pid, uSchedAlgorithmType type, xi32 priority) {
    if (pid == 0)
        pid = getpid();
    if (priority != -20 && priority != 0) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] Not Supported Priority(%d)", priority);
        return uFalse;
    }
    int currPolicy = sched_getscheduler(pid);
    if (currPolicy == -1) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] currPolicy is -1");
        return uFalse;
    }
    // Linux may report this flag combined with the policy. Left in, it would defeat the
    // comparisons with SCHED_FIFO and SCHED_RR below.
    currPolicy &= ~SCHED_RESET_ON_FORK;

    int policy;
    switch ((xui32)type) {
    // Type 0 keeps the policy in force, but the priority step is still applied to it.
    case 0:
        policy = currPolicy;
        break;
    case USCHED_SCHED_FIFO:
        policy = SCHED_FIFO;
        break;
    case USCHED_SHCED_RR:
        policy = SCHED_RR;
        break;
    case USCHED_SCHED_BATCH:
        policy = SCHED_BATCH;
        break;
    case USCHED_SCHED_OTHER:
        policy = SCHED_OTHER;
        break;
    default:
        UAPPLOG(LOG_MIN, "uSetSchedPri] type is invalid(%u)", (xui32)type);
        return uFalse;
    }

    int highPri = sched_get_priority_max(policy);
    if (highPri == -1) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] %s() Fail", "sched_get_priority_max");
        return uFalse;
    }
    int lowPri = sched_get_priority_min(policy);
    if (lowPri == -1) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] %s() Fail", "sched_get_priority_min");
        return uFalse;
    }
    struct sched_param oldParam;
    if (sched_getparam(pid, &oldParam) == -1) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] sched_getparam() Fail");
        return uFalse;
    }

    // Non-real-time policies have static priority 0; their nice step
    // follows the same rule as FIFO and RR.
    int staticPri = 0;
    int niceInc = (priority == -20) ? -20 : 0;
    // Linux gives FIFO and RR the range 1 to 99, so -20 yields 98, one below the top, and 0 yields
    // 1.
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        staticPri = (priority == -20) ? highPri - 1 : lowPri;

    UAPPLOG(LOG_DEB0, "uSetSchedPri] PID:%d High Priority:%d, Priority:%d", pid, highPri,
            staticPri);

    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = staticPri;
    if (sched_setscheduler(pid, policy, &param) == -1) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] sched_setscheduler(%d) Fail(%s)", staticPri,
                strerror(errno));
        return uFalse;
    }
    // nice() may legitimately return -1 (the new nice value); only errno
    // tells a failure.
    errno = 0;
    int niceRes = nice(niceInc);
    if (niceRes == -1 && errno != 0) {
        UAPPLOG(LOG_MIN, "uSetSchedPri] nice(%d) Fail(%s)", niceInc, strerror(errno));
        (void)sched_setscheduler(pid, currPolicy, &oldParam);
        return uFalse;
    }
    UAPPLOG(LOG_DEB0, "uSetShedPri] Old Policy(%d:%d) New Policy(%d:%d), Nice:%d", currPolicy,
            oldParam.sched_priority, policy, staticPri, niceRes);
    return uTrue;
}
