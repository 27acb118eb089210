// Small shared pieces of the event world: timeval arithmetic, the compact
// time text, the texts of BkRtn, version hooks, a memory report, twenty
// duration meters and the hex dump. Texts live in static buffers (not
// re-entrant; the process has one thread).
#ifndef VORM_BKUTIL_H
#define VORM_BKUTIL_H

#include "BkType.h"

#include <sys/time.h>
#include <sys/types.h>

// Normalised operands (0 <= tv_usec < 1000000) give normalised results; the
// seconds carry the sign (-1.5 s is {-2, 500000}).
timeval operator-(const timeval& a, const timeval& b);
timeval operator+(const timeval& a, const timeval& b);
timeval& operator-=(timeval& a, const timeval& b);
timeval& operator+=(timeval& a, const timeval& b);

// Long form "MMDD_hhmmss_uuuuuu" (19 bytes with NUL), short "hhmmss_uuuuuu"
// (14 bytes). tVal null: now. 1 for a null buffer.
BkRtn bkUtilGetTimeStr(xc8* buf, timeval* tVal, Boolean isAll);
const xc8* bkUtilRtn2Str(BkRtn rtn);

extern "C" {
void libBkVer(char* rel, char* ver, char* tim);
void libBk_LDVer(char* rel, char* ver, char* tim);
}

void bkChkMemoryPrint(const xc8* fstr, int ln);
void bkChkMemoryPrint_blk(const xc8* blk, pid_t pid);

xc8* bkUtilGetHexDump(xc8* buf, xui32 len, Boolean dispLen);

// One duration meter.
class BkUtilDurBase {
  public:
    xui32 mCount;
    timeval mBTime;
    timeval mDiffTime;
    timeval mSumTime;

    BkUtilDurBase();
    ~BkUtilDurBase();
    void mPrint(const xc8* name);
};

#define BK_UTIL_DUR_NUM 20

// Twenty meters, ids 0 to 19; other ids are ignored.
class BkUtilDur {
  public:
    static BkUtilDurBase* sDurArray;
    static void sSet(xui32 id);
    static void sGetDiff(xui32 id);
    // Reports every cntNum checks (cntNum 0 reports only the first).
    static void sDoCheck(xui32 id, xui32 cntNum, const xc8* name);
};

#endif
