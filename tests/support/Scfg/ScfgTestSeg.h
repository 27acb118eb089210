// Test fixture for the configuration client: a configuration segment made by
// a manager of the test's own in the supervisor's mode (under ns-run the key
// 0x5001 is private to the test), record builders, and a capture of the log
// lines a call writes.
#ifndef VORM_TEST_SCFGTESTSEG_H
#define VORM_TEST_SCFGTESTSEG_H

#include "CfgSHMMng.h"
#include "Scfg.h"
#include "ULog.h"

#include "TestLeakCheck.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace scfgtest {

template <class T> T zero() {
    T t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    return t;
}

template <size_t W> void put(xc8 (&f)[W], const std::string& s) {
    memset(f, 0, W);
    memcpy(f, s.data(), s.size() < W ? s.size() : W);
}

inline IpcID ipc(xui8 h, xui8 b, xui8 i) {
    IpcID id;
    id.ipcid_i = 0;
    id.ipcid_s.mHostID = h;
    id.ipcid_s.mBlkID = b;
    id.ipcid_s.mInstID = i;
    return id;
}

inline BlkSts blkSts(IpcID id, pid_t pid = 4242) {
    BlkSts s = zero<BlkSts>();
    s.mIpcID = id;
    put(s.mName, "SLD");
    put(s.mExecCmd, "sld -b SLD -i 0");
    s.mPort = 30009;
    s.mPid = pid;
    s.mBlkSts = BLK_NORM_STS;
    s.mRWho = BLK_RWHO_RODA;
    s.mStamp = 7;
    s.mLogLevel = 0x1F00;
    s.mLogMask = 0xFFFFFFFF;
    return s;
}

// The whole line of captured text that holds part ("" when none does).
inline std::string lineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos)
        return std::string();
    const size_t b = text.rfind('\n', at);
    const size_t from = b == std::string::npos ? 0 : b + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// The shared log capture with this library's default levels (every level
// and module unless told otherwise).
struct LogCapture : ULogCapture {
    explicit LogCapture(xui32 lev = 0x3F1F00, xui32 mask = 0xFFFFFFFF) : ULogCapture(lev, mask) {}
    std::string stop() { return take(); }
};

#define EXPECT_HAS(text, part)                                                                     \
    EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" << (text)
#define EXPECT_HASNT(text, part)                                                                   \
    EXPECT_EQ((text).find(part), std::string::npos) << "unexpected: " << (part)

// The supervisor's side of the segment; the library is closed again after
// every test, and the segment removed.
class ScfgSeg : public ::testing::Test {
  protected:
    // Made before SetUp, checked after TearDown: nothing left open.
    vormtest::LeakCheck mLeaks{true};

    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        ASSERT_TRUE(roda.mOpenSHM(CFGDA_RODA_MODE));
    }
    void TearDown() override {
        if (scfgIsOpen())
            scfgClose();
        if (gShmMng.mIsOpen())
            gShmMng.mCloseSHM();
        if (roda.mIsOpen())
            roda.mCloseSHM();
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
    void open() { ASSERT_EQ(scfgOpen(), scfgRtnSucc); }
    void addParam(const std::string& n, const std::string& v) {
        SysParam p = zero<SysParam>();
        put(p.mName, n);
        put(p.mValue, v);
        ASSERT_TRUE(roda.mSetSysParam(p, uFalse));
    }
    void addBlkSts(const BlkSts& s) { ASSERT_TRUE(roda.mSetBlkSts(s, uFalse)); }
    // The record as the supervisor sees it in the segment.
    BlkSts* rec(IpcID id) {
        for (xui32 k = 0; k < roda.mBSList->mMaxEleId; ++k) {
            BlkSts* r = nullptr;
            if (roda.mBSList->mFind(k, &r) && r->mIpcID.ipcid_i == id.ipcid_i)
                return r;
        }
        return nullptr;
    }
    CfgSHMMng roda;
};

} // namespace scfgtest

#endif
