// Logging of the data house: every line under the application's module bit,
// and the entry and exit traces of its functions at DEB1.
#ifndef VORM_DHLOG_H
#define VORM_DHLOG_H

#include "DhEntity.h"
#include "ULog.h"

#define DH_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_APP))
#define DHLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

// One line of a trace: the entry line (entry true) when DEB1 is on, the
// result saying whether it was written; the exit line of an entry that was
// (entry false).
inline bool dhTraceStep(const xc8* file, xi32 line, const xc8* fn, bool entry) {
    if (entry) {
        if (!DH_ON(LOG_DEB1))
            return false;
        ++g_FuncStkCnt;
        uLogGen(LOG_DEB1, file, line, "<===[%d] BEGIN FUNC. %s:%d:%s(...)", g_FuncStkCnt, file,
                line, fn);
        return true;
    }
    uLogGen(LOG_DEB1, file, line, "[%d]===> END FUNC. %s:%d:%s(...)", g_FuncStkCnt, file, line, fn);
    --g_FuncStkCnt;
    return true;
}

// Traces the entry of fn now and its exit when the scope ends.
class DhTrace {
  public:
    DhTrace(const xc8* file, xi32 line, const xc8* fn)
        : mFile(file), mLine(line), mFn(fn), mOn(dhTraceStep(file, line, fn, true)) {}
    ~DhTrace() {
        if (mOn)
            dhTraceStep(mFile, mLine, mFn, false);
    }

  private:
    const xc8* mFile;
    xi32 mLine;
    const xc8* mFn;
    bool mOn;
};

#define DH_TRACE(fn) DhTrace dhTrace_(__FILE_NAME__, __LINE__, fn)

#endif
