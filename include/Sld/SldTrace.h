// Entry and exit traces of the application's functions at DEB1, sharing the
// data house's depth counter so that nested calls line up.
#ifndef VORM_SLDTRACE_H
#define VORM_SLDTRACE_H

#include "DhEntity.h"
#include "ULog.h"

// Traces the entry of fn now and its exit when the scope ends; the depth
// moves only when the lines are written.
class SldTrace {
  public:
    SldTrace(const xc8* file, xi32 line, const xc8* fn) : mFile(file), mLine(line), mFn(fn) {
        if ((g_logLev & LOG_DEB1) && (g_procMask & LOG_APP)) {
            ++g_FuncStkCnt;
            uLogGen(LOG_DEB1, mFile, mLine, "<===[%d] BEGIN FUNC. %s:%d:%s(...)", g_FuncStkCnt,
                    mFile, mLine, mFn);
            mOn = true;
        }
    }
    ~SldTrace() {
        if (mOn) {
            uLogGen(LOG_DEB1, mFile, mLine, "[%d]===> END FUNC. %s:%d:%s(...)", g_FuncStkCnt, mFile,
                    mLine, mFn);
            --g_FuncStkCnt;
        }
    }
    SldTrace(const SldTrace&) = delete;
    SldTrace& operator=(const SldTrace&) = delete;

  private:
    const xc8* mFile;
    xi32 mLine;
    const xc8* mFn;
    bool mOn = false;
};

#define SLD_TRACE() SldTrace sldTrace_(__FILE_NAME__, __LINE__, __func__)

#endif
