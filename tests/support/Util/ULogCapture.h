// Captures the log lines written while it lives: the terminal destination
// at the given levels and module mask, standard output taken by the test.
// take() ends the capture and hands back the text; the destructor ends an
// unfinished one and puts the levels and mask back either way. A check that
// fails meanwhile prints its message into the capture: the text is then
// written to standard error too, or the failure would go unexplained.
#ifndef VORM_TEST_ULOGCAPTURE_H
#define VORM_TEST_ULOGCAPTURE_H

#include "ULog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class ULogCapture {
  public:
    explicit ULogCapture(xui32 lev = 0xFF1F00, xui32 mask = 0xFFFFFFFF)
        : mOldLev(g_logLev), mOldMask(g_procMask) {
        g_logLev = lev | LOG_TTY;
        g_procMask = mask;
        testing::internal::CaptureStdout();
        mOn = true;
        mParts = parts();
    }
    ~ULogCapture() {
        if (mOn)
            take();
        restore();
    }
    ULogCapture(const ULogCapture&) = delete;
    ULogCapture& operator=(const ULogCapture&) = delete;

    // The text written so far; the capture ends and the levels come back.
    std::string take() {
        if (!mOn)
            return std::string();
        fflush(stdout);
        mOn = false;
        std::string s = testing::internal::GetCapturedStdout();
        restore();
        echoOnFailure(s);
        return s;
    }

    // The text written so far; the capture goes on at the same levels.
    std::string takeAndGoOn() {
        if (!mOn)
            return std::string();
        fflush(stdout);
        std::string s = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        echoOnFailure(s);
        return s;
    }

  private:
    static int parts() {
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        return t != nullptr ? t->result()->total_part_count() : 0;
    }
    void echoOnFailure(const std::string& s) {
        const int now = parts();
        if (now != mParts)
            fputs(s.c_str(), stderr);
        mParts = now;
    }
    void restore() {
        g_logLev = mOldLev;
        g_procMask = mOldMask;
    }
    xui32 mOldLev;
    xui32 mOldMask;
    bool mOn = false;
    int mParts = 0;
};

// Runs fn with its lines captured; the text.
template <class F> std::string uLogCaptured(xui32 lev, F&& fn, xui32 mask = 0xFFFFFFFF) {
    ULogCapture cap(lev, mask);
    fn();
    return cap.take();
}

#define EXPECT_LOG_HAS(text, part)                                                                 \
    EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" << (text)
#define EXPECT_LOG_HASNT(text, part)                                                               \
    EXPECT_EQ((text).find(part), std::string::npos) << "unexpected: " << (part) << "\nin:\n"       \
                                                    << (text)

#endif
