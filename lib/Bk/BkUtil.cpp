// Time values, result texts, version hooks, memory report, duration meters.
#include "BkUtil.h"
#include "BkClock.h"
#include "BkLog.h"

#include "GenUtil.h"
#include "ULog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

// Does carry and borrow arithmetic on timeval values, turns times and result codes into text, and
// runs a fixed array of duration meters on top of that arithmetic. A meter is started with sSet,
// sGetDiff adds the time since that start to its interval and its total, and sDoCheck counts calls
// and prints at a chosen rate. Printing clears the interval but leaves the total. The meters are
// static data shared by all callers and are addressed by index.
timeval operator-(const timeval& a, const timeval& b) {
    timeval r;
    long d = a.tv_usec - b.tv_usec;
    if (d >= 0) {
        r.tv_sec = a.tv_sec - b.tv_sec;
        r.tv_usec = d;
    } else {
        // The borrow is rounded up, so the microseconds end in 0..999999. For 5.200000 - 3.700000,
        // d is -500000, k is 1 and the result is 1.500000; d = -1000000 also gives k = 1, with 0
        // microseconds left.
        long k = (999999 - d) / 1000000;
        r.tv_sec = a.tv_sec - b.tv_sec - k;
        r.tv_usec = d + k * 1000000;
    }
    return r;
}

timeval operator+(const timeval& a, const timeval& b) {
    timeval r;
    long u = a.tv_usec + b.tv_usec;
    if (u < 1000000) {
        r.tv_sec = a.tv_sec + b.tv_sec;
        r.tv_usec = u;
    } else {
        // For 3.700000 + 1.600000, u is 1300000, so one second is carried and the result is
        // 5.300000.
        r.tv_sec = a.tv_sec + b.tv_sec + u / 1000000;
        r.tv_usec = u % 1000000;
    }
    return r;
}

timeval& operator-=(timeval& a, const timeval& b) {
    a = a - b;
    return a;
}

timeval& operator+=(timeval& a, const timeval& b) {
    a = a + b;
    return a;
}

static struct tm* s_lastTm = nullptr;

BkRtn bkUtilGetTimeStr(xc8* buf, timeval* tVal, Boolean isAll) {
    if (buf == nullptr)
        return bkRtn_BADARG;
    timeval now;
    if (tVal == nullptr) {
        bkClockGetTimeOfDay(&now);
        tVal = &now;
    }
    time_t sec = tVal->tv_sec;
    s_lastTm = localtime(&sec);
    if (s_lastTm == nullptr) {
        // A time that localtime cannot convert gives an empty text but still counts as success, so
        // callers must look at the text.
        buf[0] = '\0';
        return bkRtn_SUCCESS;
    }
    // The caller's buffer holds 19 (long) or 14 (short) bytes: microseconds
    // out of range are folded into six digits, never written past them.
    long us = (long)(tVal->tv_usec % 1000000);
    // The remainder keeps the sign of its operand: -1 becomes 999999 here, while the seconds stay
    // as they were.
    if (us < 0)
        us += 1000000;
    if (isAll == uTrue)
        sprintf(buf, "%02d%02d_%02d%02d%02d_%06ld", (s_lastTm->tm_mon + 1) % 100, s_lastTm->tm_mday,
                s_lastTm->tm_hour, s_lastTm->tm_min, s_lastTm->tm_sec, us);
    else
        sprintf(buf, "%02d%02d%02d_%06ld", s_lastTm->tm_hour, s_lastTm->tm_min, s_lastTm->tm_sec,
                us);
    return bkRtn_SUCCESS;
}

const xc8* bkUtilRtn2Str(BkRtn rtn) {
    // The cast lets codes outside the enum reach the default. The results are string literals,
    // which the caller must neither free nor change.
    switch ((xui32)rtn) {
    case bkRtn_SUCCESS:
        return "SUCCESS";
    case bkRtn_BADARG:
        return "INVALID ARGUMENT";
    case bkRtn_BADVAL:
        return "INVALID VALUE";
    case bkRtn_RLIMIT:
        return "EXCEED RESOURCE LIMIT";
    case bkRtn_BADSTATE:
        return "INVALID STATE";
    case bkRtn_ESYSTEM:
        return "FAILED SYSTEM CALL";
    case bkRtn_NOAPP:
        return "NO APPLICATION";
    case bkRtn_NOTALLOC:
        return "NOT BE ALLOCATED";
    default:
        return "UNKNWON RTN";
    }
}

extern "C" void libBkVer(char* rel, char* ver, char* tim) {
    // 28 is the 27 characters plus the terminator, so rel and ver need at least 28 bytes each, and
    // tim needs 20.
    memcpy(rel, "this release is for testing", 28);
    memcpy(ver, "this version is for testing", 28);
    // __DATE__ is "Mmm dd yyyy" (11), __TIME__ "hh:mm:ss" (8).
    snprintf(tim, 20, "%s%s", __DATE__, __TIME__);
}

extern "C" void libBk_LDVer(char* rel, char* ver, char* tim) {
    libBkVer(rel, ver, tim);
}

void bkChkMemoryPrint(const xc8* fstr, int ln) {
    char cmd[64];
    BKAPPLOG(LOG_DEB0, "\n\n\nFILE(%s) LN(%d) sbrk(0) vale is 0x%x\n", fstr, ln,
             (unsigned)(uintptr_t)sbrk(0));
    snprintf(cmd, sizeof(cmd), "pmap -x %d |grep anon", (int)getpid());
    // The command inherits standard output, so its lines appear there and not in the log; the
    // caller waits until it ends.
    if (system(cmd)) {
    }
    BKAPPLOG(LOG_DEB0, "FILE(%s) LN(%d) sbrk(0) vale is 0x%x\n\n\n", fstr, ln,
             (unsigned)(uintptr_t)sbrk(0));
}

void bkChkMemoryPrint_blk(const xc8* blk, pid_t pid) {
    char cmd[64];
    BKAPPLOG(LOG_DEB0, "\n\n\n blk(%s) pid(%d) sbrk(0) vale is 0x%x\n", blk, (int)pid,
             (unsigned)(uintptr_t)sbrk(0));
    snprintf(cmd, sizeof(cmd), "pmap -x %d |grep anon", (int)pid);
    if (system(cmd)) {
    }
    BKAPPLOG(LOG_DEB0, "blk(%s) pid(%d) sbrk(0) vale is 0x%x\n\n\n", blk, (int)pid,
             (unsigned)(uintptr_t)sbrk(0));
}

xc8* bkUtilGetHexDump(xc8* buf, xui32 len, Boolean dispLen) {
    return genUtilGetHexDump((const xuc8*)buf, len, dispLen);
}

static const timeval s_zeroTime = {0, 0};

BkUtilDurBase::BkUtilDurBase()
    : mCount(0), mBTime(s_zeroTime), mDiffTime(s_zeroTime), mSumTime(s_zeroTime) {}

BkUtilDurBase::~BkUtilDurBase() {}

void BkUtilDurBase::mPrint(const xc8* name) {
    BKAPPLOG(LOG_CRIT, "===== [%-20s](cnt:%06d) : diffTime(%03d.%06d) sumTime[%03d.%06d]", name,
             (int)mCount, (int)mDiffTime.tv_sec, (int)mDiffTime.tv_usec, (int)mSumTime.tv_sec,
             (int)mSumTime.tv_usec);
    // Only the interval restarts; the sum and the count run on.
    mDiffTime = s_zeroTime;
}

// Static storage, constructed before main and never destroyed, so meters
// work in static destructors too and nothing is allocated.
namespace {
alignas(BkUtilDurBase) unsigned char s_durStore[sizeof(BkUtilDurBase) * BK_UTIL_DUR_NUM];
BkUtilDurBase* bkUtilDurMake() {
    BkUtilDurBase* a = reinterpret_cast<BkUtilDurBase*>(s_durStore);
    for (int i = 0; i < BK_UTIL_DUR_NUM; i++)
        new (&a[i]) BkUtilDurBase();
    return a;
}
} // namespace
BkUtilDurBase* BkUtilDur::sDurArray = bkUtilDurMake();

void BkUtilDur::sSet(xui32 id) {
    if (id >= BK_UTIL_DUR_NUM)
        return;
    bkClockGetTimeOfDay(&sDurArray[id].mBTime);
}

void BkUtilDur::sGetDiff(xui32 id) {
    if (id >= BK_UTIL_DUR_NUM)
        return;
    timeval now;
    bkClockGetTimeOfDay(&now);
    // The start time is not moved, so a second call without sSet measures from the same start: 0.3
    // s and then 0.5 s after it add up to 0.8 s.
    timeval diff = now - sDurArray[id].mBTime;
    sDurArray[id].mDiffTime += diff;
    sDurArray[id].mSumTime += diff;
}

void BkUtilDur::sDoCheck(xui32 id, xui32 cntNum, const xc8* name) {
    if (id >= BK_UTIL_DUR_NUM)
        return;
    BkUtilDurBase& m = sDurArray[id];
    // The count is tested before it grows, so the first call prints. With cntNum 100 the prints
    // come at counts 0, 100 and 200; cntNum 0 prints at count 0 and never reaches the modulo.
    if (cntNum == 0 ? m.mCount == 0 : (m.mCount % cntNum) == 0)
        m.mPrint(name);
    m.mCount += 1;
}
