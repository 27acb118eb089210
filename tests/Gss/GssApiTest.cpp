// The public functions and the defaults without a ZOZU server: argument
// checks, the one process-wide entity, the duplicate rule of the change
// queue, the threshold and interval settings, the port and loopback host
// from the configuration, and termination that leaves nothing armed.
#include "GssApi.h"
#include "GssTestKit.h"
#include "GssUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using gsstest::chg;
using gsstest::GssSeg;
using scfgtest::LogCapture;

namespace {

class GssApi : public GssSeg {};

// Notices waiting: in the array in front of the change queue and in the queue.
xui32 waiting(const GssEntity* e) {
    // Head and tail are positions in the array, so their difference is what has not yet left it.
    // Both parts must be added, because a notice may sit in either one.
    return e->mStageTail - e->mStageHead + e->mSyncJob->mCurPCount;
}

TEST_F(GssApi, ArgumentsAreCheckedFirst) {
    configure(30102);
    GssEntity* e = nullptr;
    GenShmChgInfo c = chg(1, 1, genShmOp_Set, 1);
    LogCapture cap;
    EXPECT_EQ(gssAppInit(nullptr, &e), uFalse);
    EXPECT_EQ(gssAppInit(gsstest::world(), nullptr), uFalse);
    // The first argument is only tested for null, so the address of a notice passes that test and
    // the call fails on the absent entity instead.
    EXPECT_EQ(gssAppSync(&c, &c), uFalse); // no entity yet
    EXPECT_EQ(gssAppAddTbl(nullptr, 1, 1, 0), uFalse);
    EXPECT_EQ(gssAppCommit(nullptr), uFalse);
    EXPECT_EQ(gssAppChgMaxSyncJob(nullptr, 5), uFalse);
    EXPECT_EQ(gssAppChgCommitTimerIntv(nullptr, 5), uFalse);
    EXPECT_EQ(gssAppTerm(nullptr), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<gssAppInit> : pWorld is null");
    EXPECT_HAS(log, "<gssAppInit> : ppEntity is null");
    EXPECT_HAS(log, "<gssAppSync> : First gssAppInit()");
    EXPECT_HAS(log, "<gssAppAddTbl> : pEntity is null");
    EXPECT_HAS(log, "<gssAppCommit> : pEntity is null");
    EXPECT_HAS(log, "<gssAppTerm> : pEntity is null");
    EXPECT_HAS(log, "GssApi.c");

    // No ZOZU listens: the init still succeeds (the request is made).
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    ASSERT_EQ(g_GssEntity, e);
    LogCapture cap2;
    EXPECT_EQ(gssAppAddTbl(e, 0, 10, 0), uFalse);
    EXPECT_EQ(gssAppAddTbl(e, 0x5001, 0, 0), uFalse);
    EXPECT_EQ(gssAppAddTbl(e, 0x5001, 10, 0), uTrue); // offset 0 is fine
    EXPECT_EQ(gssAppSync(nullptr, &c), uFalse);
    EXPECT_EQ(gssAppSync(&c, nullptr), uFalse);
    EXPECT_EQ(gssAppChgMaxSyncJob(e, 0), uFalse);
    EXPECT_EQ(gssAppChgCommitTimerIntv(e, 0), uFalse);
    EXPECT_EQ(gssAppChgCommitTimerIntv(e, -5), uFalse);
    log = cap2.stop();
    EXPECT_HAS(log, "<gssAppAddTbl> : shmKey is zero");
    EXPECT_HAS(log, "<gssAppAddTbl> : shmSize is zero");
    EXPECT_HAS(log, "<gssAppSync> : pEntity is null");
    EXPECT_HAS(log, "<gssAppSync> : pInfo is null");
    // A refused threshold leaves two messages: the entity's method logs the bad value, then the
    // public function logs that the method failed.
    EXPECT_HAS(log, "mSetMaxSyncJob >> Invalid parameter (0)");
    EXPECT_HAS(log, "<gssAppChgMaxSyncJob> : mSetMaxSyncJob fail");
    EXPECT_HAS(log, "<gssAppChgCommitTimerIntv> : mChgCommitTimerIntv fail");
    // The refused registrations stored nothing. The single entry is the one with key 0x5001 and
    // size 10.
    EXPECT_EQ(e->mInfoUId->mGetHoldEntryNum(), 1u);
}

TEST_F(GssApi, OneEntityForTheProcessAndTheNoticesGoToIt) {
    configure(30103);
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    GssEntity* again = nullptr;
    LogCapture cap;
    // The world passed here is the address of a local pointer, not a real one. That works only
    // because an existing entity is returned before the world is used, so an init that touched its
    // world first would break this test.
    EXPECT_EQ(gssAppInit(reinterpret_cast<BkWorld*>(&again), &again), uTrue);
    EXPECT_HAS(cap.stop(), "<gssAppInit> : Already GssEntity is created");
    EXPECT_EQ(again, e);

    // Any non-null first argument reaches the process-wide entity.
    int other = 0;
    GenShmChgInfo c = chg(1, 1, genShmOp_Set, 1);
    EXPECT_EQ(gssAppSync(&other, &c), uTrue);
    EXPECT_EQ(e->mSyncJobCnt, 1u);

    // The link is down: a commit fails and keeps every notice.
    LogCapture cap2;
    EXPECT_EQ(gssAppCommit(e), uFalse);
    std::string log = cap2.stop();
    EXPECT_HAS(log, "<gssAppCommit> : Commit fail");
    EXPECT_HAS(log, "<mCommit> : Cannot send..");
    EXPECT_EQ(e->mSyncJobCnt, 1u);
    EXPECT_EQ(waiting(e), 1u);

    // Termination clears the process-wide pointer; a new init makes a new one.
    EXPECT_EQ(gssAppTerm(e), uTrue);
    EXPECT_EQ(g_GssEntity, nullptr);
    EXPECT_EQ(gssAppSync(&other, &c), uFalse);
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    EXPECT_EQ(g_GssEntity, e);
    // The notice still waiting when the old entity was terminated is not carried over to the new
    // one.
    EXPECT_EQ(e->mSyncJobCnt, 0u);
}

// Notices one after the other, and whether each was queued.
TEST_F(GssApi, DuplicateRule) {
    configure(30104);
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    struct Step {
        GenShmChgInfo info;
        bool queued;
        const char* why;
    };
    const xui32 all = 0xFFFFFFFFu;
    // Order matters, since a row is judged against the notices before it. A notice is dropped when
    // table, cluster and index equal those of the last one, unless it is a Clean following a
    // non-Clean. So Set, Update, Reset, Clean on entry (5, 1, 7) queues the Set and the Clean. The
    // final row repeats that Set and is queued again, because notices for other entries came
    // between. Eight of the fourteen rows are queued.
    const Step steps[] = {
        {chg(0, 0, genShmOp_Set, 0), false, "all-zero start: same table, cluster, index"},
        {chg(0, 0, genShmOp_Clean, 0), true, "a Clean after a non-Clean"},
        {chg(5, 1, genShmOp_Set, 7), true, "another entry"},
        {chg(5, 1, genShmOp_Update, 7), false, "Update after Set of the same entry"},
        {chg(5, 1, genShmOp_Reset, 7), false, "Reset after Update of the same entry"},
        {chg(5, 1, genShmOp_Clean, 7), true, "Clean after a non-Clean"},
        {chg(5, 1, genShmOp_Clean, 7), false, "Clean after Clean"},
        {chg(5, 1, genShmOp_Set, 7), false, "Set after Clean of the same entry"},
        {chg(5, 2, genShmOp_Set, 7), true, "another cluster"},
        {chg(6, 2, genShmOp_Set, 7), true, "another table"},
        {chg(6, 2, genShmOp_Clean, all), true, "whole-region Clean"},
        {chg(6, 2, genShmOp_Clean, all), false, "whole-region Clean again"},
        {chg(6, 2, genShmOp_Set, 7), true, "back to an entry"},
        {chg(5, 1, genShmOp_Set, 7), true, "only the last notice counts"},
    };
    xui32 expect = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.why);
        GenShmChgInfo c = s.info;
        LogCapture cap;
        // The call returns uTrue for a dropped notice as well, so only the counter and the log
        // tell whether it was queued.
        EXPECT_EQ(gssAppSync(e, &c), uTrue);
        std::string log = cap.stop();
        if (s.queued)
            expect++;
        EXPECT_EQ(e->mSyncJobCnt, expect);
        if (!s.queued) {
            EXPECT_HAS(log, "so dicasrd new GenShmChgInfo(" + std::to_string(c.mTblId) + ", " +
                                std::to_string(c.mClustId) + ", " +
                                std::to_string(static_cast<int>(c.mOp)) + ", " +
                                std::to_string(c.mIndex) + ")");
        }
    }
    // With no link and a clock that is not advanced, nothing leaves the queue, so all eight queued
    // notices are still there.
    EXPECT_EQ(waiting(e), expect);
}

TEST_F(GssApi, ThresholdAndIntervalSettings) {
    configure(30105);
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    EXPECT_EQ(e->mMaxSyncJob, 1000u);
    EXPECT_EQ(gssAppChgMaxSyncJob(e, 7), uTrue);
    EXPECT_EQ(e->mMaxSyncJob, 7u);
    // A new interval restarts the commit timer; the interval is not kept.
    ASSERT_EQ(gssAppChgCommitTimerIntv(e, 50), uTrue);
    // An id of 0 means that no timer is armed. The different id after the second change shows that
    // the first timer was replaced rather than kept.
    xui32 first = e->mCommitTmId;
    EXPECT_NE(first, 0u);
    ASSERT_EQ(gssAppChgCommitTimerIntv(e, 60), uTrue);
    EXPECT_NE(e->mCommitTmId, 0u);
    EXPECT_NE(e->mCommitTmId, first);
    // Its firings find no link and only log.
    LogCapture cap;
    // 130 ms is long enough for two firings at the 60 ms interval.
    gsstest::advance(130);
    EXPECT_HAS(cap.stop(), "<mCommit> : Cannot send..");
}

// Termination with both timers armed: nothing fires into the freed entity
// (the sanitizer build reads this as the proof).
TEST_F(GssApi, TermLeavesNoTimerBehind) {
    configure(30106);
    GssEntity* e = nullptr;
    ASSERT_EQ(gssAppInit(gsstest::world(), &e), uTrue);
    ASSERT_EQ(e->mStartCommitTimer(0), uTrue);
    ASSERT_EQ(e->mReTry(), uTrue);
    EXPECT_NE(e->mReTryTmId, 0u);
    EXPECT_EQ(gssAppTerm(e), uTrue);
    EXPECT_EQ(g_GssEntity, nullptr);
    LogCapture cap;
    // This outlasts both the default commit interval of 100 ms and the retry interval of 1000 ms,
    // so a timer left armed would have fired by now.
    gsstest::advance(1300);
    std::string log = cap.stop();
    EXPECT_HASNT(log, "<mCommit>");
    EXPECT_HASNT(log, "mConnWithZOZU");
}

TEST_F(GssApi, InitFailsWithoutTheHostsIpMode) {
    configure(30107, bkIPvModeV4, false);
    // A marker value that is never dereferenced. Finding it unchanged after the call proves that a
    // failed init does not write to the caller's pointer.
    GssEntity* e = reinterpret_cast<GssEntity*>(0x1);
    LogCapture cap;
    EXPECT_EQ(gssAppInit(gsstest::world(), &e), uFalse);
    std::string log = cap.stop();
    // The messages follow the failure outward: the host lookup fails, so the connection request
    // fails, so the init fails. A port where nobody listens does not fail the init, but a missing
    // IP mode does.
    EXPECT_HAS(log, "<gssUtilGetIP> : scfgGetHostIpcAddr fail");
    EXPECT_HAS(log, "<mConnWithZOZU> : GetIP fail");
    EXPECT_HAS(log, "<gssAppInit> : connectin with ZOZU fail");
    EXPECT_EQ(e, reinterpret_cast<GssEntity*>(0x1));
    EXPECT_EQ(g_GssEntity, nullptr);
    GenShmChgInfo c = chg(1, 1, genShmOp_Set, 1);
    // No half-made entity stays behind to accept notices.
    EXPECT_EQ(gssAppSync(&c, &c), uFalse);
}

struct PortRow {
    const char* value; // null: no parameter
    xui16 port;
};

// Runs the port test once per row, with a fresh fixture each time, so a parameter added for one
// row is not seen by the next.
class GssPort : public GssSeg, public ::testing::WithParamInterface<PortRow> {};

TEST_P(GssPort, FromTheSystemParameter) {
    const PortRow& r = GetParam();
    if (r.value != nullptr)
        addParam("ZOZU_PORT", r.value);
    open();
    // Starts at a value no row expects, so the row that yields 0 can be told apart from a port
    // that was never written.
    xui16 port = 7;
    LogCapture cap;
    EXPECT_EQ(gssUtilGetPort(&port), uTrue);
    std::string log = cap.stop();
    EXPECT_EQ(port, r.port);
    if (r.value == nullptr) {
        EXPECT_HAS(log, "gssUtilGetPort >> Can't find sys para(ZOZU_PORT)");
    }
    EXPECT_HAS(log, "gssUtilGetPort >> Gss port is " + std::to_string(r.port));
    EXPECT_HAS(log, "GssUtil.c");
}

// No parameter gives the default 30002. Leading blanks and a plus sign are accepted and reading
// stops at the first other character, so "  +30006x" gives 30006 and "abc" gives 0. The number is
// cut to 16 bits: 65537 - 65536 = 1. None of these values makes the call fail.
INSTANTIATE_TEST_SUITE_P(Values, GssPort,
                         ::testing::Values(PortRow{nullptr, 30002}, PortRow{"30005", 30005},
                                           PortRow{"  +30006x", 30006}, PortRow{"abc", 0},
                                           PortRow{"65537", 1}));

// These getters take no configuration into account here, so the test needs neither configure() nor
// open(). A null output pointer is refused, and the two intervals are in milliseconds.
TEST_F(GssApi, ConstantDefaults) {
    xi64 v = 0;
    xui32 n = 0;
    EXPECT_EQ(gssUtilGetPort(nullptr), uFalse);
    EXPECT_EQ(gssUtilGetCommitIntv(&v), uTrue);
    EXPECT_EQ(v, 100);
    EXPECT_EQ(gssUtilGetReTryIntv(&v), uTrue);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(gssUtilGetMaxSyncJob(&n), uTrue);
    EXPECT_EQ(n, 1000u);
    LogCapture cap;
    EXPECT_EQ(gssUtilGetCommitIntv(nullptr), uFalse);
    EXPECT_EQ(gssUtilGetReTryIntv(nullptr), uFalse);
    EXPECT_EQ(gssUtilGetMaxSyncJob(nullptr), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<gssUtilGetCommitIntv> : intv is null");
    EXPECT_HAS(log, "<gssUtilGetMaxSyncJob> : pMaxSyncJob is null");
}

TEST_F(GssApi, LoopbackHostByIpMode) {
    configure(0, bkIPvModeV4);
    open();
    char buf[64];
    // Starts as a mode other than the configured one, so the check below proves that the call
    // wrote it.
    BkIPvMode m = bkIPvModeAll;
    ASSERT_EQ(gssUtilGetIP(&m, buf, sizeof(buf)), uTrue);
    EXPECT_STREQ(buf, "localhost");
    EXPECT_EQ(m, bkIPvModeV4);
    LogCapture cap;
    // "localhost" has 9 characters and the function asks for 11 bytes, so a buffer of 10 is
    // refused even though text and terminator would fit.
    EXPECT_EQ(gssUtilGetIP(&m, buf, 10), uFalse);
    EXPECT_EQ(gssUtilGetIP(&m, nullptr, 10), uFalse);
    EXPECT_EQ(gssUtilGetIP(nullptr, buf, 10), uFalse);
    EXPECT_EQ(gssUtilGetIP(&m, buf, 0), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<gssUtilGetIP> : need more buff length(11)");
    EXPECT_HAS(log, "<gssUtilGetIP> : buff is null");
    EXPECT_HAS(log, "<gssUtilGetIP> : ipmode is null");
    EXPECT_HAS(log, "<gssUtilGetIP> : buffLen is zero");

    // The mode changes without another open(), so the lookup has to see the configuration as it
    // stands at each call.
    configure(0, bkIPvModeV6);
    LogCapture cap2;
    ASSERT_EQ(gssUtilGetIP(&m, buf, sizeof(buf)), uTrue);
    // The length asked for follows the name "localhost6", 10 characters and so 12 bytes. It stays
    // 12 even where the shorter "::1" is what gets returned, which is why the message below is
    // expected in both cases.
    EXPECT_EQ(gssUtilGetIP(&m, buf, 11), uFalse);
    log = cap2.stop();
    EXPECT_EQ(m, bkIPvModeV6);
    // The name where it resolves, else the numeric loopback with a word why.
    if (std::string(buf) == "::1") {
        EXPECT_HAS(log, "localhost6 does not resolve; using ::1");
    } else {
        EXPECT_STREQ(buf, "localhost6");
    }
    EXPECT_HAS(log, "<gssUtilGetIP> : need more buff length(12)");

    // This mode does not select one address family, so there is no single loopback host to return
    // and the call fails instead of picking one.
    configure(0, bkIPvModeAll);
    LogCapture cap3;
    EXPECT_EQ(gssUtilGetIP(&m, buf, sizeof(buf)), uFalse);
    EXPECT_HAS(cap3.stop(), "<gssUtilGetIP> : invalid IP mode (0) fail");
}

} // namespace
