// The process's platform callbacks: HA status changes against a hub, the
// IPC monitor of the DBRM link and the database events. The timer wheel belongs to the
// first world of the process, so the hub's part is one test.
#include "VormHandlers.h"
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "DbmEntity.h"
#include "IpcConn.h"
#include "IpcUtil.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"
#include "XdiApp.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <utility>
#include <vector>

namespace {

using namespace sldtest;
using ::testing::HasSubstr;
using ::testing::Not;

class HaHandler : public SpokeLink {};

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

// The live timers on the wheel that carry `owner`, by period: one
// entry per timer (ids are an index and a check byte, scanned in full).
std::vector<BkTTmMsec64> timersOf(const void* owner) {
    std::vector<BkTTmMsec64> r;
    for (xui32 idx = 0; idx < 1024; idx++)
        for (xui32 magic = 0; magic < 256; magic++) {
            BkTTm t;
            if (bkTTmGetUserTTm((idx << 8) | magic, &t) == bkRtn_SUCCESS && t.mUserPtr == owner)
                r.push_back(t.mGivenTimeMsec);
        }
    std::sort(r.begin(), r.end());
    return r;
}

HaEvent statusEvent(HaStatus old, HaStatus cur) {
    HaEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.mType = haEventType_HA_STATUS_CHANGED;
    ev.u.mStatus.mOldStatus = old;
    ev.u.mStatus.mCurStatus = cur;
    return ev;
}

TEST_F(HaHandler, StatusChangesRunTheStepsOfTheTable) {
    bktest::DrivenClock clock;
    snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
    gSldApp = mApp;
    const struct {
        HaStatus old;
        HaStatus cur;
        int act;     // activation steps run
        int sby;     // standby steps run
        bool active; // the hub's state after
    } table[] = {
        {haStatus_UNKNOWN, haStatus_STANDBY, 0, 1, false},
        {haStatus_STANDBY, haStatus_SBY_ALONE, 0, 0, false},
        {haStatus_SBY_ALONE, haStatus_ACTIVE, 1, 0, true},
        {haStatus_ACTIVE, haStatus_ACT_ALONE, 0, 0, true},
        {haStatus_ACT_ALONE, haStatus_UNKNOWN, 0, 0, true},
        {haStatus_UNKNOWN, haStatus_ACTIVE, 0, 0, true}, // already active: no step again
        {haStatus_ACTIVE, haStatus_STANDBY, 0, 1, false},
        {haStatus_STANDBY, haStatus_ACT_ALONE, 1, 0, true},
        {haStatus_ACT_ALONE, haStatus_STANDBY, 0, 1, false},
    };
    for (const auto& t : table) {
        HaEvent ev;
        memset(&ev, 0, sizeof(ev));
        ev.mType = haEventType_HA_STATUS_CHANGED;
        ev.u.mStatus.mOldStatus = t.old;
        ev.u.mStatus.mCurStatus = t.cur;
        ULogCapture cap;
        hHaStatusChanged(&ev);
        std::string l = cap.take();
        xc8 o[64], c[64];
        snprintf(o, sizeof(o), "%s", haStatus2Str(t.old, nullptr));
        snprintf(c, sizeof(c), "%s", haStatus2Str(t.cur, nullptr));
        SCOPED_TRACE(std::string(o) + " => " + c);
        EXPECT_THAT(l, HasSubstr(std::string("HA STATUS CHANGED: ") + o + " => " + c));
        EXPECT_EQ(count(l, "Do RebuildLoc"), t.act);
        EXPECT_EQ(count(l, "Do Deact All TrspService"), t.sby);
        EXPECT_EQ(mApp->mIsActive, t.active ? uTrue : uFalse);
        EXPECT_EQ(mApp->mTrafAuditTmId != 0, t.active);
        EXPECT_EQ(mHub->mGetUserServer() != nullptr, t.active);
        // One audit timer and one BCM-call check timer while active, none
        // after standby, whatever came between.
        const std::vector<BkTTmMsec64> both = {1000, 10000};
        EXPECT_EQ(timersOf(mApp), t.active ? both : std::vector<BkTTmMsec64>());
    }

    // The database worker ignores every status change.
    mWorker = newApp(1);
    gSldApp = mWorker;
    ULogCapture cap;
    for (const auto& ch : {std::make_pair(haStatus_UNKNOWN, haStatus_ACTIVE),
                           std::make_pair(haStatus_ACTIVE, haStatus_STANDBY),
                           std::make_pair(haStatus_SBY_ALONE, haStatus_ACT_ALONE)}) {
        HaEvent ev = statusEvent(ch.first, ch.second);
        hHaStatusChanged(&ev);
    }
    std::string l = cap.take();
    EXPECT_EQ(count(l, "HA STATUS CHANGED: "), 3);
    EXPECT_THAT(l, Not(HasSubstr("Do ")));
    EXPECT_EQ(mWorker->mIsActive, uFalse);
    EXPECT_EQ(mWorker->mCommMgr->mGetUserServer(), nullptr);
    EXPECT_TRUE(timersOf(mWorker).empty());
    gSldApp = nullptr;
}

// The DBRM link: physical ids of the address kind, host, block, instance.
IpcPhysicalID phid(xui32 rdm, xui32 blk) {
    IpcPhysicalID p;
    p.u.mChoice = 0;
    p.u.mRdmID = rdm;
    p.u.mHostID = 1;
    p.u.mBlkID = blk;
    p.u.mInstID = 0;
    return p;
}

TEST(IpcMonitor, OnlyTheDbrmLinkCountsAndItNeverDangles) {
    IpcID none;
    none.ipcid_i = 0;
    DbmEntity dbm(nullptr, nullptr, nullptr, 0, none, uFalse);
    dbm.mDbrmDstId = phid(0, 9);
    g_DbmEntity = &dbm;
    IpcConn other;
    other.mPhID = phid(0, 8);
    IpcConn dbrm;
    dbrm.mPhID = phid(3, 9); // another relay channel: still the DBRM link

    {
        ULogCapture cap;
        hIpcEventMon(nullptr, nullptr, IpcConnState_CLOSE);
        hIpcEventMon(nullptr, &dbrm, IpcConnState_INIT);
        EXPECT_EQ(count(cap.take(), "FAIL! Input parameter is NULL"), 2);
    }
    g_IpcConnDbrm = &dbrm;
    hIpcEventMon(nullptr, &other, IpcConnState_CLOSE);
    EXPECT_EQ(g_IpcConnDbrm, &dbrm) << "another block's link changes nothing";
    hIpcEventMon(nullptr, &dbrm, IpcConnState_CLOSE);
    EXPECT_EQ(g_IpcConnDbrm, nullptr);
    // States that close the link clear it; an overflow leaves the link up.
    const struct {
        EnumIpcConnState st;
        bool cleared;
    } states[] = {{IpcConnState_CANCEL, true},
                  {IpcConnState_FDMAX, true},
                  {IpcConnState_AUTH_FAIL, true},
                  {IpcConnState_OVERFLOW, false}};
    for (const auto& s : states) {
        g_IpcConnDbrm = &dbrm;
        ULogCapture cap;
        hIpcEventMon(nullptr, &dbrm, s.st);
        EXPECT_THAT(cap.take(), HasSubstr("Unknown IpcConnState("));
        EXPECT_EQ(g_IpcConnDbrm == nullptr, s.cleared) << ipcUtilConnState2Str(s.st);
    }
    g_IpcConnDbrm = nullptr;
    g_DbmEntity = nullptr;
}

TEST(IpcMonitorDeathTest, ShadowTablesThatCannotBeMadeEndTheProcess) {
    IpcID none;
    none.ipcid_i = 0;
    DbmEntity dbm(nullptr, nullptr, nullptr, 0, none, uFalse);
    dbm.mDbrmDstId = phid(0, 9);
    g_DbmEntity = &dbm;
    IpcConn dbrm;
    dbrm.mPhID = phid(0, 9);
    // No application object: no capacities, no tables.
    EXPECT_EXIT(
        {
            g_logLev = LOG_CRIT | LOG_MAJ | LOG_TTY;
            g_procMask = 0xFFFFFFFF;
            hIpcEventMon(nullptr, &dbrm, IpcConnState_CONNECTED);
        },
        ::testing::ExitedWithCode(1), "");
    g_DbmEntity = nullptr;
    g_IpcConnDbrm = nullptr;
}

// Entry and exit traces at DEB1: the depth raised for the entry line and
// lowered after the exit line, nested calls one deeper.
TEST(Trace, HandlersTraceEntryAndExitWithTheirDepth) {
    ASSERT_EQ(g_FuncStkCnt, 0);
    std::string l = uLogCaptured(LOG_DEB1, [] {
        hHaService(nullptr);
        HaEvent ev;
        memset(&ev, 0, sizeof(ev));
        hHaStatusChanged(&ev);
    });
    EXPECT_EQ(g_FuncStkCnt, 0);
    for (const char* fn : {"hHaService", "hHaStatusChanged"}) {
        EXPECT_TRUE(std::regex_search(
            l, std::regex(
                   std::string("<===\\[1\\] BEGIN FUNC\\. VormHandlers\\.cpp:[0-9]+:") + fn +
                   "\\(\\.\\.\\.\\)\n(.*\n)*.*\\[1\\]===> END FUNC\\. VormHandlers\\.cpp:[0-9]+:" +
                   fn + "\\(\\.\\.\\.\\)")))
            << fn << "\n"
            << l;
    }
}

TEST(DbmHandler, NullAndOtherEventsAreLoggedOnly) {
    ULogCapture cap;
    handleDbm(nullptr);
    DbmEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.mType = dbmEventType_SERVICE;
    handleDbm(&ev);
    std::string l = cap.take();
    EXPECT_THAT(l, HasSubstr("FAIL! event is null"));
    EXPECT_THAT(l, HasSubstr("DB EVENT: "));
    EXPECT_THAT(l, HasSubstr(") is not implemented"));
}

// A status change is logged with both texts and passed on to the service.
TEST(DbmHandler, StatusChangeIsLoggedAndPassedOn) {
    DbmEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.mType = dbmEventType_DB_STATUS_CHANGED;
    ev.u.mStatus.mOldStatus = dbmStatus_DB_NORMAL;
    ev.u.mStatus.mCurStatus = dbmStatus_DB_ABNORMAL;
    xc8 o[64], c[64];
    dbmStatus2Str(ev.u.mStatus.mOldStatus, o);
    dbmStatus2Str(ev.u.mStatus.mCurStatus, c);
    std::string l = uLogCaptured(0xFF1F00, [&] { handleDbm(&ev); });
    size_t mine = l.find(std::string("CRI DB STATUS CHANGED: [") + o + "] => [" + c + "]");
    ASSERT_NE(mine, std::string::npos) << l;
    EXPECT_LT(l.find("INF DB EVENT: "), mine);
    EXPECT_NE(l.find("dbmHndEvent", mine), std::string::npos) << "passed on to the service";
    EXPECT_THAT(l, Not(HasSubstr("is not implemented")));
}

} // namespace
