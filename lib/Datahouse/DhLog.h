// Logging of the data house: every line under the application's module bit,
// and the entry and exit traces of its functions at DEB1.
#ifndef VORM_DHLOG_H
#define VORM_DHLOG_H

#include "DhEntity.h"
#include "ULog.h"

#define DH_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_APP))
#define DHLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

// Traces the entry of fn now and its exit when the scope ends.
class DhTrace {
  public:
    DhTrace(const xc8* file, xi32 line, const xc8* fn) : mFile(file), mLine(line), mFn(fn) {
        if (DH_ON(LOG_DEB1)) {
            ++g_FuncStkCnt;
            uLogGen(LOG_DEB1, mFile, mLine, "<===[%d] BEGIN FUNC. %s:%d:%s(...)", g_FuncStkCnt,
                    mFile, mLine, mFn);
            mOn = true;
        }
    }
    ~DhTrace() {
        if (mOn) {
            uLogGen(LOG_DEB1, mFile, mLine, "[%d]===> END FUNC. %s:%d:%s(...)", g_FuncStkCnt, mFile,
                    mLine, mFn);
            --g_FuncStkCnt;
        }
    }

  private:
    const xc8* mFile;
    xi32 mLine;
    const xc8* mFn;
    bool mOn = false;
};

#define DH_TRACE(fn) DhTrace dhTrace_(__FILE_NAME__, __LINE__, fn)

#endif
