// Block-status publishing against a segment made in the supervisor's mode:
// the start-up mark, the version texts, the heartbeat on the wheel timers
// (ticked directly, and once through the running world), adoption of the
// supervisor's log words, the interval rules, and the record updates that
// keep the supervisor's own changes and removals.
#include "ScfgTestSeg.h"

#include "BkTTm.h"
#include "BkTestWorld.h"
#include "BkWorld.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace scfgtest;

namespace {

// bkTTmInit binds the process's timers to the first world it is given: every
// test of this file uses the same one. Its timers are never cancelled, so
// each test publishes under instance numbers of its own.
BkWorld* testWorld() {
    static BkWorld* w = bktest::quietWorld(bkWorld_Select, bktest::WorldTuning(), "ScfgBlkStsTest");
    EXPECT_NE(w, nullptr);
    return w;
}

// One 100 ms tick of the heartbeat's wheel, without the clock.
void tick(int n = 1) {
    BkMTmEntity* ent = nullptr;
    ASSERT_EQ(bkWorldGetMTmEntity(testWorld(), &ent), bkRtn_SUCCESS);
    ASSERT_NE(ent->mTTmEnt100Msec, nullptr);
    for (int k = 0; k < n; ++k)
        ent->mTTmEnt100Msec->mUnitTickHandle();
}

const xui32 kLev = 0x3F1F00 | LOG_TTY;

class ScfgBlk : public ScfgSeg {
  protected:
    void SetUp() override {
        ScfgSeg::SetUp();
        ASSERT_NE(testWorld(), nullptr);
        open();
    }
    // Ticks until the supervisor sees mStamp cleared; the number of ticks, or
    // -1 when it did not happen within max.
    int ticksUntilStamp(IpcID id, int max) {
        for (int k = 1; k <= max; ++k) {
            tick();
            BlkSts* r = rec(id);
            if (r != nullptr && r->mStamp == 0)
                return k;
        }
        return -1;
    }
    void setParam(const std::string& n, const std::string& v) {
        for (xui32 k = 0; k < roda.mSPList->mMaxEleId; ++k) {
            SysParam* p = nullptr;
            if (roda.mSPList->mFind(k, &p) && n == p->mName) {
                put(p->mValue, v);
                return;
            }
        }
        addParam(n, v);
    }
};

} // namespace

TEST_F(ScfgBlk, StartupMarkChangesOnlyItsFields) {
    IpcID id = ipc(1, 7, 10);
    BlkSts s = blkSts(id);
    s.mComp = uFalse;
    addBlkSts(s);
    g_logLev = 0x1234;
    g_procMask = 0x81;
    EXPECT_EQ(scfgSetBlkStartupComp(id), scfgRtnSucc);
    BlkSts want = s;
    want.mComp = uTrue;
    want.mLogLevel = 0x1234;
    want.mLogMask = 0x81;
    ASSERT_NE(rec(id), nullptr);
    EXPECT_EQ(memcmp(rec(id), &want, sizeof(want)), 0);
}

TEST_F(ScfgBlk, VersionTextsAndTheirLimits) {
    IpcID id = ipc(1, 7, 11);
    addBlkSts(blkSts(id));
    const std::string r63(63, 'r'), t63(63, 't');
    {
        LogCapture cap;
        EXPECT_EQ(scfgPutVersion(id, r63.c_str(), t63.c_str()), scfgRtnSucc);
        std::string out = cap.stop();
        EXPECT_HAS(out, "[VERSION] " + r63 + " " + t63);
    }
    EXPECT_EQ(std::string(rec(id)->mVersion), r63);
    EXPECT_EQ(std::string(rec(id)->mCompileTime), t63);

    const BlkSts before = *rec(id);
    {
        LogCapture cap;
        EXPECT_EQ(scfgPutVersion(id, std::string(64, 'R').c_str(), "T"), scfgRtnFail);
        // A valid release with a build time too long: neither text is stored.
        EXPECT_EQ(scfgPutVersion(id, "BUNOV_IMS_V1.3.0", std::string(64, 'T').c_str()),
                  scfgRtnFail);
        EXPECT_EQ(scfgPutVersion(id, nullptr, "T"), scfgRtnBadArg);
        EXPECT_EQ(scfgPutVersion(id, "R", nullptr), scfgRtnBadArg);
        std::string out = cap.stop();
        EXPECT_HAS(out, "[WARN][scfgPutVersion] too large version_release(" + std::string(64, 'R') +
                            ") > max(63)");
        EXPECT_HAS(out, "[WARN][scfgPutVersion] too large version_time(" + std::string(64, 'T') +
                            ") > max(63)");
        EXPECT_HASNT(out, "[VERSION]");
    }
    EXPECT_EQ(memcmp(rec(id), &before, sizeof(before)), 0);

    EXPECT_EQ(scfgPutVersion(id, "BUNOV_IMS_V1.3.0", "Dec 12 2026 14:00:00"), scfgRtnSucc);
    EXPECT_STREQ(rec(id)->mVersion, "BUNOV_IMS_V1.3.0");
    EXPECT_STREQ(rec(id)->mCompileTime, "Dec 12 2026 14:00:00");
}

TEST_F(ScfgBlk, WritersWithoutRecordOrLibrary) {
    IpcID none = ipc(1, 7, 12);
    addBlkSts(blkSts(ipc(1, 7, 13)));
    const xui32 held = roda.mBSList->mHoldNum;
    LogCapture cap;
    EXPECT_EQ(scfgSetBlkStartupComp(none), scfgRtnNotExist);
    EXPECT_EQ(scfgSetBlkTimestamp(none, uTrue), scfgRtnNotExist);
    EXPECT_EQ(scfgPutVersion(none, "R", "T"), scfgRtnNotExist);
    // The record is looked for before the texts are judged.
    EXPECT_EQ(scfgPutVersion(none, std::string(64, 'R').c_str(), "T"), scfgRtnNotExist);
    EXPECT_EQ(scfgSetBlkInfo(none, 1, 2), scfgRtnNotExist);
    EXPECT_EQ(scfgStartTimestamp(nullptr, none), scfgRtnBadArg);
    EXPECT_EQ(scfgStartTimestamp(testWorld(), none), scfgRtnNotExist);
    std::string out = cap.stop();
    EXPECT_HAS(out, "[WARN][scfgSetBlkStartupComp] invalid ipcID HostID[1] BlockID[7] InstID[12]");
    EXPECT_HAS(out, "[WARN][scfgSetBlkTimestamp] invalid ipcID HostID[1] BlockID[7] InstID[12]");
    EXPECT_HAS(out, "[ERR][scfgSetBlkInfo]fail to get blk sts. HostID[1] BlockID[7] InstID[12]");
    EXPECT_HAS(out, "[ERR][scfgStartTimestamp]PTR IS NULL. pWorld(");
    EXPECT_HAS(out, "[ERR][scfgStartTimestamp]scfgStartTimestamp : startup complete fail. "
                    "IpcID[HostID[1] BlockID[7] InstID[12]]. Err[5:NOT_EXIST]");
    EXPECT_HASNT(out, "interval[");
    EXPECT_EQ(roda.mBSList->mHoldNum, held) << "nothing was added";
    EXPECT_EQ(rec(none), nullptr);

    scfgClose();
    IpcID id = ipc(1, 7, 13);
    EXPECT_EQ(scfgSetBlkStartupComp(id), scfgRtnNotOpen);
    EXPECT_EQ(scfgSetBlkTimestamp(id, uTrue), scfgRtnNotOpen);
    EXPECT_EQ(scfgPutVersion(id, "R", "T"), scfgRtnNotOpen);
    EXPECT_EQ(scfgStartTimestamp(testWorld(), id), scfgRtnNotOpen);
    // No open test of its own: the manager, closed with the library, has no record.
    EXPECT_EQ(scfgSetBlkInfo(id, 77, 1700000000), scfgRtnNotExist);
    ASSERT_EQ(scfgOpen(), scfgRtnSucc);
    EXPECT_EQ(scfgSetBlkInfo(id, 77, 1700000000), scfgRtnSucc);
    EXPECT_EQ(rec(id)->mPid, 77);
    EXPECT_EQ(rec(id)->mLoadTime, 1700000000);
}

TEST_F(ScfgBlk, HeartbeatClearsStampRestoresCompAndAdoptsLogWords) {
    IpcID id = ipc(1, 7, 20);
    addBlkSts(blkSts(id));
    addParam("RODA_TIMESTAMP_INTV", "1");
    g_logLev = kLev;
    g_procMask = 0xFFFFFFFF;
    ASSERT_EQ(scfgStartTimestamp(testWorld(), id), scfgRtnSucc);
    EXPECT_EQ(rec(id)->mComp, uTrue);
    EXPECT_EQ(rec(id)->mLogLevel, kLev);
    EXPECT_EQ(rec(id)->mStamp, 7u) << "the start-up mark leaves the stamp";

    // The first heartbeat after one interval (1 s of 100 ms ticks).
    int n = ticksUntilStamp(id, 30);
    EXPECT_GE(n, 9);
    EXPECT_LE(n, 11);

    // The supervisor counts the stamp up and clears mComp: one interval later
    // both are back, and the words that equal the process's change nothing.
    rec(id)->mStamp = 5;
    rec(id)->mComp = uFalse;
    testing::internal::CaptureStdout();
    n = ticksUntilStamp(id, 30);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 10);
    EXPECT_EQ(rec(id)->mComp, uTrue);
    EXPECT_HAS(out, "[DUMP][scfgSetBlkTimestamp] HostID[1] BlockID[7] InstID[20] complete \n");
    EXPECT_HAS(out, "[DUMP][scfgSetBlkTimestamp] HostID[1] BlockID[7] InstID[20] timestamp OK");
    EXPECT_HASNT(out, "[LOG]");
    EXPECT_EQ(g_logLev, kLev);

    // A new level and mask from the supervisor become the process's.
    const xui32 newLev = 0x1F00 | LOG_TTY;
    rec(id)->mStamp = 5;
    rec(id)->mLogLevel = newLev;
    rec(id)->mLogMask = 0x81;
    testing::internal::CaptureStdout();
    n = ticksUntilStamp(id, 30);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 10);
    EXPECT_EQ(g_logLev, newLev);
    EXPECT_EQ(g_procMask, 0x81u);
    EXPECT_HAS(out, "[LOG] level change (0x003f1f04) => (0x00001f04)");
    EXPECT_HAS(out, "[LOG] mask change (0xffffffff) => (0x00000081)");
    EXPECT_EQ(rec(id)->mLogLevel, newLev) << "the record's words are left as read";

    // A change made inside the process lasts until the next heartbeat.
    g_logLev = kLev;
    tick(10);
    EXPECT_EQ(g_logLev, newLev);
}

TEST_F(ScfgBlk, RemovedRecordStaysRemoved) {
    IpcID id = ipc(1, 7, 30);
    addBlkSts(blkSts(ipc(1, 7, 31)));
    addBlkSts(blkSts(id));
    addParam("RODA_TIMESTAMP_INTV", "1");
    ASSERT_EQ(scfgStartTimestamp(testWorld(), id), scfgRtnSucc);
    ASSERT_GT(ticksUntilStamp(id, 30), 0);

    // The supervisor removes the record: the heartbeats fail, write nothing
    // and stay armed.
    xui32 slot = 0;
    while (rec(id) != &roda.mBSList->mEle(slot)->mObj)
        ++slot;
    ASSERT_TRUE(roda.mBSList->mReset(slot));
    const xui32 held = roda.mBSList->mHoldNum;
    LogCapture cap(LOG_MIN, LOG_APP);
    tick(25);
    std::string out = cap.stop();
    EXPECT_HAS(out, "scfgSetBlkTimestamp Fail. IpcID[HostID[1] BlockID[7] InstID[30]] "
                    "err[5:NOT_EXIST]");
    EXPECT_EQ(rec(id), nullptr);
    EXPECT_EQ(roda.mBSList->mHoldNum, held);
    EXPECT_FALSE(roda.mBSList->mEle(slot)->mIsUsed);
    EXPECT_EQ(scfgPutVersion(id, "R", "T"), scfgRtnNotExist);
    EXPECT_EQ(scfgSetBlkStartupComp(id), scfgRtnNotExist);
    EXPECT_EQ(rec(id), nullptr);

    // Added again, the next heartbeat finds it.
    addBlkSts(blkSts(id));
    ASSERT_NE(rec(id), nullptr);
    EXPECT_EQ(rec(id)->mStamp, 7u);
    int n = ticksUntilStamp(id, 30);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 10);
}

// The update holds the list's lock from the look-up to the write, and writes
// only its own fields: a supervisor's change made while it waits survives.
TEST_F(ScfgBlk, SupervisorChangeWhileUpdateWaitsSurvives) {
    IpcID id = ipc(1, 7, 40);
    addBlkSts(blkSts(id, 100));
    ASSERT_TRUE(roda.mBSList->mMutex.mLock());
    std::atomic<int> rtn{-1};
    std::thread beat([&] { rtn = scfgSetBlkTimestamp(id, uFalse); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rtn.load(), -1) << "the heartbeat waits for the lock";
    rec(id)->mPid = 200;
    rec(id)->mBlkSts = BLK_FAIL_STS;
    rec(id)->mDownCnt = 3;
    ASSERT_TRUE(roda.mBSList->mMutex.mUnlock());
    beat.join();
    EXPECT_EQ(rtn.load(), scfgRtnSucc);
    EXPECT_EQ(rec(id)->mStamp, 0u);
    EXPECT_EQ(rec(id)->mPid, 200);
    EXPECT_EQ(rec(id)->mBlkSts, BLK_FAIL_STS);
    EXPECT_EQ(rec(id)->mDownCnt, 3u);

    // Removed while the update waits: reported as absent, never stored again.
    ASSERT_TRUE(roda.mBSList->mMutex.mLock());
    rtn = -1;
    std::thread late([&] { rtn = scfgPutVersion(id, "R", "T"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    xui32 slot = 0;
    while (rec(id) != &roda.mBSList->mEle(slot)->mObj)
        ++slot;
    roda.mBSList->mEle(slot)->mIsUsed = uFalse; // as the supervisor's reset does
    --roda.mBSList->mHoldNum;
    ASSERT_TRUE(roda.mBSList->mMutex.mUnlock());
    late.join();
    EXPECT_EQ(rtn.load(), scfgRtnNotExist);
    EXPECT_EQ(rec(id), nullptr);
    EXPECT_EQ(roda.mBSList->mHoldNum, 0u);
}

TEST_F(ScfgBlk, IntervalRules) {
    const struct {
        const char* value; // null: parameter missing
        xui32 ms;
        bool defWarn;
        bool rangeWarn;
    } cases[] = {
        {nullptr, 1000, true, false},
        {"0", 1000, true, false},
        {"abc", 1000, true, false},
        {"3", 3000, false, false},
        {"3600", 3600000, false, false},
        {"3601", 3601000, false, false},
        // The largest count whose milliseconds fit 32 bits, and one more.
        {"4294967", 4294967000u, false, false},
        {"4294968", 4294967000u, false, true},
        // 2^29 s would be 0 ms in 32-bit arithmetic: a timer that never beats.
        {"536870912", 4294967000u, false, true},
        // Cut to the low 32 bits first: 2^32 + 1 reads as 1, -5 as 2^32 - 5.
        {"4294967297", 1000, false, false},
        {"-5", 4294967000u, false, true},
    };
    xui8 inst = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "missing" : c.value);
        IpcID id = ipc(1, 7, inst++);
        addBlkSts(blkSts(id));
        if (c.value != nullptr)
            setParam("RODA_TIMESTAMP_INTV", c.value);
        LogCapture cap;
        ASSERT_EQ(scfgStartTimestamp(testWorld(), id), scfgRtnSucc);
        std::string out = cap.stop();
        EXPECT_HAS(out, std::string("interval[") + std::to_string(c.ms) + "]");
        if (c.defWarn) {
            EXPECT_HAS(out,
                       "[WARN][scfgStartTimestamp]get system paramter[RODA_TIMESTAMP_INTV] Fail");
            EXPECT_HAS(out, "[WARN][scfgStartTimestamp]set def blk timestamp intv(1)");
        } else {
            EXPECT_HASNT(out, "set def blk timestamp intv");
        }
        if (c.rangeWarn)
            EXPECT_HAS(out, "out of range(1..4294967)");
        else
            EXPECT_HASNT(out, "out of range");
    }
}

// Through the world: the world's own timer drives the wheel, on a clock the
// test moves; the interval is one second.
TEST_F(ScfgBlk, HeartbeatThroughTheRunningWorld) {
    bktest::DrivenClock clock;
    IpcID id = ipc(1, 7, 70);
    addBlkSts(blkSts(id));
    addParam("RODA_TIMESTAMP_INTV", "1");
    BkWorld* w = testWorld();
    // The wheel's timer catches up on the time before the clock was driven
    // (earlier tests of this process ran on the real clock) before the
    // interval is measured.
    bktest::advance(w, 300);
    ASSERT_EQ(scfgStartTimestamp(w, id), scfgRtnSucc);
    const int64_t start = bktest::DrivenClock::elapsedMs();
    EXPECT_TRUE(bktest::DrivenClock::advanceUntil(
        3000, [w] { bktest::pass(w); }, [&] { return rec(id)->mStamp == 0; }));
    EXPECT_GE(bktest::DrivenClock::elapsedMs() - start, 900);
    EXPECT_LE(bktest::DrivenClock::elapsedMs() - start, 1100);
}

// A process killed while it holds the list's lock: another process still
// locks and writes, this one still heartbeats, and the recovery is one CRIT
// line that names the segment and the list.
TEST_F(ScfgBlk, HolderKilledInsideTheLock) {
    IpcID id = ipc(1, 7, 40);
    addBlkSts(blkSts(id));
    addParam("RODA_TIMESTAMP_INTV", "1");
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        gShmMng.mBSList->mLock();
        raise(SIGKILL);
        _exit(1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(holder, &st, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(st));

    LogCapture cap(0x3F1F00, 0xFFFFFFFF);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(5); // a lock left held would hang here
        _exit(gShmMng.mSetBlkSts(blkSts(ipc(1, 7, 41)), uFalse) ? 0 : 1);
    }
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    std::string out = cap.stop();
    ASSERT_TRUE(WIFEXITED(st)) << "the writer hung on the dead holder's lock";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(rec(ipc(1, 7, 41)), nullptr);
    EXPECT_HAS(out, " CRI <BlkStsList>");
    EXPECT_HAS(out, "<BlkStsList> lock recovered from a holder that died inside");
    EXPECT_HAS(out, "segment(key 0x00005001 id ");

    ASSERT_EQ(scfgStartTimestamp(testWorld(), id), scfgRtnSucc);
    rec(id)->mStamp = 5;
    EXPECT_GT(ticksUntilStamp(id, 30), 0);
}
