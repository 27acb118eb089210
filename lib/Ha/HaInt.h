// Internals shared by the HA library's files: the bounded text builder of the
// to-string functions and the entry/exit trace of the HA methods.
#ifndef VORM_HAINT_H
#define VORM_HAINT_H

#include "ComType.h"
#include "ULog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ha {

// Appends formatted texts into a fixed buffer, never past it. A list whose
// items stop fitting is marked cut; close() then ends it with "...]" (room
// for that is kept back while items are added) or "]" when all fitted.
class StrBuf {
  public:
    static constexpr size_t kCloseRoom = 5; // "...]" and the terminator

    StrBuf(xc8* buff, size_t cap) : mBuff(buff), mCap(cap), mLen(0), mCut(false) {
        if (mCap > 0)
            mBuff[0] = 0;
    }
    // Appends the whole text or nothing; false when it did not fit.
    bool add(const xc8* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (mCut || mLen + kCloseRoom >= mCap)
            return fail();
        va_list ap;
        va_start(ap, fmt);
        const size_t room = mCap - kCloseRoom - mLen;
        int n = vsnprintf(mBuff + mLen, room + 1, fmt, ap);
        va_end(ap);
        if (n < 0 || (size_t)n > room) {
            mBuff[mLen] = 0;
            return fail();
        }
        mLen += (size_t)n;
        return true;
    }
    // Drops the last character (the trailing separator of a list).
    void chop(xc8 c) {
        if (!mCut && mLen > 0 && mBuff[mLen - 1] == c)
            mBuff[--mLen] = 0;
    }
    // Closes a list: "]" in place of its trailing separator, "...]" when cut.
    void close(xc8 sep) {
        chop(sep);
        const xc8* tail = mCut ? "...]" : "]";
        const size_t n = strlen(tail);
        if (mLen + n < mCap) {
            memcpy(mBuff + mLen, tail, n + 1);
            mLen += n;
        }
        mCut = false;
    }
    bool cut() const { return mCut; }
    size_t len() const { return mLen; }

  private:
    bool fail() {
        mCut = true;
        return false;
    }
    xc8* mBuff;
    size_t mCap;
    size_t mLen;
    bool mCut;
};

// Bounded text of a fixed field that a peer may have left unterminated.
inline int fieldLen(const xc8* f, size_t width) {
    const void* z = memchr(f, 0, width);
    return z ? (int)((const xc8*)z - f) : (int)width;
}

// "###BEGIN %s()##" on entry and "###END   %s()##" on every exit, at DEB1.
class FnTrace {
  public:
    FnTrace(const xc8* fn, xui32 mod) : mFn(fn), mMod(mod) {
        ULOG(LOG_DEB1, mMod, "###BEGIN %s()##", mFn);
    }
    ~FnTrace() { ULOG(LOG_DEB1, mMod, "###END   %s()##", mFn); }

  private:
    const xc8* mFn;
    xui32 mMod;
};

} // namespace ha

#define HA_TRACE() ha::FnTrace haFnTrace_(__func__, LOG_LIBHA)

#endif
