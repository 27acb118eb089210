// The HA client's interface over a segment laid out and filled in this
// process (as the daemon would): open forms, handler rows and delivery, the
// look-ups and their rules, the mode table and the texts.
#include "HaApi.h"
#include "HaTestNode.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using scfgtest::LogCapture;

namespace {

// The tests act as daemon and client at once: the fixture's HaShm object writes statuses, modes
// and slot words into the segment, and the haXxx calls read them back through the single global
// client entity g_HaEntity. The segment is filled before the client opens, and the client is
// closed before the segment goes, so each fixture test starts with a fresh pair. Event delivery is
// tested by calling the entity's mCallback directly and reading what the handlers recorded in
// g_calls. The text tests at the end need neither segment nor client.
hatest::NodeEnv g_nodeEnv;

// Filled by the two handlers and emptied in SetUp. The pointer is taken from the event at the time
// of the call, so it shows what delivery put there.
std::vector<std::pair<int, void*>> g_calls; // (handler, user pointer)
void handlerA(HaEvent* e) {
    g_calls.push_back({1, e->mUserPtr});
}
void handlerB(HaEvent* e) {
    g_calls.push_back({2, e->mUserPtr});
}
// Only the addresses of these two matter; they tell the registrations apart.
int g_userA, g_userB;

class HaApi : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        g_calls.clear();
        ASSERT_NE(hatest::world(), nullptr);
        // The daemon's side has to exist and be loaded before haOpen, which then opens the client
        // over it. The asserts stop the test early, since without a valid segment the later checks
        // would mean nothing.
        daemon = new HaShm(uTrue, HA_SHM_DEF_KEY);
        ASSERT_TRUE(daemon->mIsValid);
        ASSERT_TRUE(daemon->mInitLoading());
        ASSERT_EQ(haOpen(hatest::world(), (char*)"SLD", 0), haRtn_SUCCESS);
    }
    // The order matters: first the client lets go, then the daemon object is deleted, then the
    // segment is removed. Tests that have already called haClose can still end here, because a
    // second close does nothing.
    void TearDown() override {
        haClose();
        delete daemon;
        hatest::removeSegment();
        hatest::pumpFor(10);
    }
    // Widens the ids to unsigned, so byte lists and 32-bit lists can be compared with the same
    // kind of vector. The caller must pass the n that came with the list.
    template <class T> static std::vector<unsigned> ids(const T* l, xui32 n) {
        return std::vector<unsigned>(l, l + n);
    }
    // Starts as null because GoogleTest runs TearDown even when SetUp has failed, and deleting
    // null does nothing.
    HaShm* daemon = nullptr;
};

} // namespace

TEST_F(HaApi, OpenFormsShareOneEntity) {
    HaEntity* full = g_HaEntity;
    // Opening again without arguments succeeds and keeps the entity that is already there. The
    // full form still checks its arguments on an open client, so an unknown block name or a null
    // world is refused.
    EXPECT_EQ(haOpen(), haRtn_SUCCESS);
    EXPECT_EQ(g_HaEntity, full);
    EXPECT_EQ(haOpen(hatest::world(), (char*)"NOPE", 0), haRtn_BADARG);
    EXPECT_EQ(haOpen(nullptr, (char*)"SLD", 0), haRtn_BADARG);
    haClose();
    haClose(); // closing a closed client does nothing

    // Segment-only first: no world, no IPC id; a registration cannot start
    // the link but keeps its row; the full open fills in world and id.
    ASSERT_EQ(haOpen(), haRtn_SUCCESS);
    EXPECT_EQ(g_HaEntity->mWorld, nullptr);
    // The result reports the missing link, not a lost registration. Without a world no link object
    // can be created, so mCTCPEntity stays null.
    EXPECT_EQ(haRegEvent(haEventType_SERVICE, handlerA, &g_userA), haRtn_NOTCONN);
    EXPECT_EQ(g_HaEntity->mCTCPEntity, nullptr);
    EXPECT_EQ(haOpen(hatest::world(), (char*)"SLD", 1), haRtn_SUCCESS);
    EXPECT_EQ(g_HaEntity->mWorld, hatest::world());
    // The id is put together from three sources: SLD gives block 7, the last argument of haOpen
    // gives instance 1, and this node is host 1.
    EXPECT_EQ(g_HaEntity->mMyIpcID.ipcid_s.mBlkID, 7);
    EXPECT_EQ(g_HaEntity->mMyIpcID.ipcid_s.mInstID, 1);
    EXPECT_EQ(g_HaEntity->mMyIpcID.ipcid_s.mHostID, 1);
    // With the world now known, the same kind of call starts the link and creates both the link
    // entity and the client.
    EXPECT_EQ(haRegEvent(haEventType_HA_STATUS_CHANGED, handlerB, &g_userB), haRtn_SUCCESS);
    EXPECT_NE(g_HaEntity->mCTCPEntity, nullptr);
    EXPECT_NE(g_HaEntity->mClient, nullptr);
}

TEST_F(HaApi, HandlerRowsAndDelivery) {
    HaEvent ev;
    memset(static_cast<void*>(&ev), 0, sizeof(ev));
    ev.mType = haEventType_HA_STATUS_CHANGED;
    // This value must not reach the handler: delivery overwrites it with the pointer kept in the
    // row.
    ev.mUserPtr = &ev; // whatever the daemon put there
    EXPECT_EQ(haRegEvent(haEventType_HA_STATUS_CHANGED, handlerA, &g_userA), haRtn_SUCCESS);
    // Registering a type again replaces the handler but keeps the first user pointer. The one call
    // is therefore {2, &g_userA}, and the table still holds a single row.
    EXPECT_EQ(haRegEvent(haEventType_HA_STATUS_CHANGED, handlerB, &g_userB), haRtn_SUCCESS);
    g_HaEntity->mCallback(&ev);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (std::pair<int, void*>{2, &g_userA}));
    EXPECT_EQ(g_HaEntity->mMsgArray->mHoldNum, 1u);

    // A type without a row: no call.
    ev.mType = haEventType_MANAGEMENT;
    // The call list stays at one entry, so an event nobody registered for is dropped and not
    // passed to some other row's handler.
    g_HaEntity->mCallback(&ev);
    EXPECT_EQ(g_calls.size(), 1u);

    // Seven types fill the table; an eighth (outside the enumeration) grows it.
    for (xui32 t = 2; t <= 7; ++t)
        EXPECT_EQ(haRegEvent((HaEventType)t, handlerA, nullptr), haRtn_SUCCESS);
    EXPECT_EQ(g_HaEntity->mMsgArray->mMaxEleNum, 7u);
    // The loop has registered MONITOR, type 5, on its way, so the flag is expected to be set by
    // now.
    EXPECT_EQ(g_HaEntity->mMonitor, uTrue);
    LogCapture log(LOG_MIN, LOG_LIBHA);
    // The table grows by one row, from 7 to 8, not by doubling. The capture starts right before
    // this call so that the growth line can be tied to it.
    EXPECT_EQ(haRegEvent((HaEventType)99, handlerB, &g_userB), haRtn_SUCCESS);
    const std::string out = log.stop();
    EXPECT_EQ(g_HaEntity->mMsgArray->mMaxEleNum, 8u);
    EXPECT_HAS(out, "HaMsgArrayGrow : (7) = > (8)");
    ev.mType = (HaEventType)99;
    g_HaEntity->mCallback(&ev);
    // A newly made row takes the pointer given with it, unlike the repeated registration above.
    EXPECT_EQ(g_calls.back(), (std::pair<int, void*>{2, &g_userB}));
}

// Cluster 1 has servers 1 and 2, and a status is read as two bits: 1 for active, 2 for standby.
// The look-ups take the first server with the wanted bit, so ACT_ALONE with ACTIVE yields server 1
// as active and no standby at all, which is BADCFG. The value 3 carries both bits and makes server
// 1 the answer to both questions.
TEST_F(HaApi, ActiveAndStandbyFollowTheStatusBits) {
    struct Row {
        xui32 vs1, vs2;
        HaRtn act;
        xVServerID actID;
        HaRtn sby;
        xVServerID sbyID;
    } rows[] = {
        {haStatus_STANDBY, haStatus_ACT_ALONE, haRtn_SUCCESS, 2, haRtn_SUCCESS, 1},
        {haStatus_UNKNOWN, haStatus_UNKNOWN, haRtn_BADCFG, 0, haRtn_BADCFG, 0},
        {haStatus_ACTIVE, haStatus_STANDBY, haRtn_SUCCESS, 1, haRtn_SUCCESS, 2},
        {haStatus_SBY_ALONE, haStatus_ACTIVE, haRtn_SUCCESS, 2, haRtn_SUCCESS, 1},
        {haStatus_ACT_ALONE, haStatus_ACTIVE, haRtn_SUCCESS, 1, haRtn_BADCFG, 0},
        {3, haStatus_UNKNOWN, haRtn_SUCCESS, 1, haRtn_SUCCESS, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.vs1) + "/" + std::to_string(r.vs2));
        daemon->mSetHaStatus(1, (HaStatus)r.vs1);
        daemon->mSetHaStatus(2, (HaStatus)r.vs2);
        // The marker 0xEE is no server in this segment, so an output that was never written cannot
        // pass for a result. The id is compared only after success; nothing is claimed about it
        // after a failure.
        xVServerID id = 0xEE;
        EXPECT_EQ(haGetActVServer(1, &id), r.act);
        if (r.act == haRtn_SUCCESS) {
            EXPECT_EQ(id, r.actID);
        }
        id = 0xEE;
        EXPECT_EQ(haGetSByVServer(1, &id), r.sby);
        if (r.sby == haRtn_SUCCESS) {
            EXPECT_EQ(id, r.sbyID);
        }
        xHostID host = 0xEE;
        // The host look-up follows the server look-up and returns the same code, so one table
        // serves both.
        EXPECT_EQ(haGetActHostID(1, &host), r.act);
        if (r.act == haRtn_SUCCESS) {
            EXPECT_EQ(host, r.actID); // server n runs on host n here
        }
        // These ask about one server, not the cluster, so they depend on server 1's bits alone. A
        // server that exists but lacks the bit gives OTHER_STATUS, while an unknown one gives
        // BADVAL further down.
        EXPECT_EQ(haIsActVirServer(1), (r.vs1 & 1) ? haRtn_SUCCESS : haRtn_OTHER_STATUS);
        EXPECT_EQ(haIsSByVirServer(1), (r.vs1 & 2) ? haRtn_SUCCESS : haRtn_OTHER_STATUS);
        HaStatus s = haStatus_UNKNOWN;
        EXPECT_EQ(haGetStatus(2, &s), uTrue);
        EXPECT_EQ((xui32)s, r.vs2);
    }
    xVServerID id = 0;
    xHostID host = 0;
    // An unknown cluster is BADVAL, which keeps it apart from BADCFG, a known cluster where no
    // server has the wanted bit.
    EXPECT_EQ(haGetActVServer(9, &id), haRtn_BADVAL);
    EXPECT_EQ(haGetSByHostID(9, &host), haRtn_BADVAL);
    EXPECT_EQ(haIsActVirServer(99), haRtn_BADVAL);
    EXPECT_EQ(haGetHostID(99, &host), haRtn_BADVAL);
    // Starting from ACTIVE shows that the output is really written: for an unknown server
    // haGetStatus still returns uTrue and reports UNKNOWN. Callers cannot learn from the return
    // value whether the server exists.
    HaStatus s = haStatus_ACTIVE;
    EXPECT_EQ(haGetStatus(99, &s), uTrue);
    EXPECT_EQ(s, haStatus_UNKNOWN);
}

// Servers 1 and 2 are each other's partner. Server 3 exists but has none, so it gives NOTEXIST,
// while an id that is not configured gives BADVAL.
TEST_F(HaApi, PairVServer) {
    struct Row {
        xVServerID vs;
        HaRtn rtn;
        xVServerID pair;
    } rows[] = {{1, haRtn_SUCCESS, 2},
                {2, haRtn_SUCCESS, 1},
                {3, haRtn_NOTEXIST, 0},
                {99, haRtn_BADVAL, 0}};
    for (const Row& r : rows) {
        HaVServer out;
        memset(&out, 0, sizeof(out));
        EXPECT_EQ(haGetPairVServer(r.vs, &out), r.rtn) << (int)r.vs;
        if (r.rtn == haRtn_SUCCESS) {
            EXPECT_EQ(out.mID, r.pair);
        }
    }
    EXPECT_EQ(haGetPairVServer(1, nullptr), haRtn_BADARG);
}

// Lock works only from Running and UnLock only from LockedRunning. Shutdown works from both of
// these and leads to Dormant, and NoShutdown leads from Dormant back to Running. A known command
// in the wrong mode gives OTHER_STATUS, and an unknown command gives BADVAL.
TEST_F(HaApi, ModeCommandTable) {
    struct Row {
        xui32 mode, cmd;
        HaRtn rtn;
        xui32 next;
    } rows[] = {
        {haMode_Running, haModeCmd_Lock, haRtn_SUCCESS, haMode_LockedRunning},
        {haMode_LockedRunning, haModeCmd_Lock, haRtn_OTHER_STATUS, 0},
        {haMode_Dormant, haModeCmd_Lock, haRtn_OTHER_STATUS, 0},
        {haMode_LockedRunning, haModeCmd_UnLock, haRtn_SUCCESS, haMode_Running},
        {haMode_Running, haModeCmd_UnLock, haRtn_OTHER_STATUS, 0},
        {haMode_Running, haModeCmd_Shutdown, haRtn_SUCCESS, haMode_Dormant},
        {haMode_LockedRunning, haModeCmd_Shutdown, haRtn_SUCCESS, haMode_Dormant},
        {haMode_Dormant, haModeCmd_Shutdown, haRtn_OTHER_STATUS, 0},
        {haMode_Dormant, haModeCmd_NoShutdown, haRtn_SUCCESS, haMode_Running},
        {haMode_Running, haModeCmd_NoShutdown, haRtn_OTHER_STATUS, 0},
        {0, haModeCmd_Lock, haRtn_OTHER_STATUS, 0},
        {haMode_Running, 9, haRtn_BADVAL, 0},
    };
    for (const Row& r : rows) {
        // The next mode starts at 0 and is expected to be 0 still after each refusal, so a caller
        // should use it only after success.
        HaMode next = (HaMode)0;
        EXPECT_EQ(haIsUsefulCmd((HaMode)r.mode, (HaModeCmd)r.cmd, &next), r.rtn)
            << r.mode << "/" << r.cmd;
        EXPECT_EQ((xui32)next, r.next) << r.mode << "/" << r.cmd;
    }
    LogCapture log(LOG_MIN, LOG_APP);
    // The null output shows that a caller may ask without wanting the next mode, here on a refused
    // command.
    haIsUsefulCmd(haMode_Dormant, haModeCmd_Lock, nullptr);
    EXPECT_HAS(log.stop(), "<haIsUsefulCmd> : this commnd(haModeCmd_Lock) only in haMode_Dormant");

    // Starts as Dormant so that the 0 read next can only have come from the segment.
    HaMode m = haMode_Dormant;
    EXPECT_EQ(haGetMyMode(&m), haRtn_SUCCESS);
    EXPECT_EQ((xui32)m, 0u); // nobody wrote a mode yet
    daemon->mSetHaMode(haMode_Dormant);
    EXPECT_EQ(haGetMyMode(&m), haRtn_SUCCESS);
    EXPECT_EQ(m, haMode_Dormant);
    // The two results show the order of the checks: a command that the current mode does not allow
    // is refused first, and only an allowed one gets as far as finding that no link is up. Nothing
    // has been registered in this test, so no link was started.
    EXPECT_EQ(haReqChgMode(haModeCmd_Lock), haRtn_OTHER_STATUS);
    EXPECT_EQ(haReqChgMode(haModeCmd_NoShutdown), haRtn_NOTCONN); // allowed; no link
}

TEST_F(HaApi, LookUpsAndTheScratchArrays) {
    // Look-ups that take a pointer to a pointer return an array owned by the client, not a copy. A
    // caller has to copy what it needs before the next such call.
    HaVClust* a = nullptr;
    xui32 n = 0;
    // Servers 1 and 2 both run SLD: cluster 1 once.
    ASSERT_EQ(haGetVClustByBlkName((char*)"SLD", &a, &n), haRtn_SUCCESS);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(a[0].mID, 1);
    EXPECT_EQ(a[1].mID, 2);
    HaVClust* b = nullptr;
    ASSERT_EQ(haGetVClustByBlkName((char*)"DBRM", &b, &n), haRtn_SUCCESS);
    // Both names return the same array, so a now shows the DBRM clusters 2 and 3 where it showed 1
    // and 2 before.
    EXPECT_EQ(b, a);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(a[0].mID, 2); // the first result is overwritten
    EXPECT_EQ(a[1].mID, 3);
    HaVClust* mine = nullptr;
    ASSERT_EQ(haGetMyVClust(&mine, &n), haRtn_SUCCESS);
    // The caller's own clusters come back in that same array too, although another function was
    // asked.
    EXPECT_EQ(mine, a);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(a[0].mID, 1);
    HaVServer* vs = nullptr;
    // Host 1 carries servers 1, 3 and 4, as the host list further down shows, but 4 is not counted
    // among the caller's own.
    ASSERT_EQ(haGetMyVServer(&vs, &n), haRtn_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(vs[0].mID, 1);
    EXPECT_EQ(vs[1].mID, 3);
    EXPECT_EQ(haGetVClustByBlkName((char*)"NOPE", &b, &n), haRtn_BADVAL);

    HaVClustIp* p1 = nullptr;
    HaVClustIp* p2 = nullptr;
    ASSERT_EQ(haGetVClustIp(5, &p1), haRtn_SUCCESS);
    EXPECT_STREQ(p1->mIP, "10.0.0.5");
    ASSERT_EQ(haGetVClustIp(6, &p2), haRtn_SUCCESS);
    // One record serves all address look-ups, so after the second call p1 also shows the address
    // of id 6.
    EXPECT_EQ(p1, p2);
    EXPECT_STREQ(p1->mIP, "10.0.0.6");
    EXPECT_EQ(haGetVClustIp(7, &p2), haRtn_BADVAL);

    // These lists are written into the caller's memory, and the calls are given no array length.
    // With 256 entries the byte array has a place for each value an xui8 id can take.
    xui8 l[256];
    xui32 vipl[1024];
    EXPECT_EQ(haGetVClustList(7, l, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(haGetVServerList(7, l, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 2, 3}));
    // An unknown block is not an error here: the call succeeds with an empty list. An unknown
    // server in haGetBlockList4VServerID below is BADVAL instead.
    EXPECT_EQ(haGetVServerList(200, l, &n), haRtn_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(haGetVServerList4HostID(1, l, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 3, 4}));
    EXPECT_EQ(haGetBlockList4VServerID(3, l, &n), haRtn_SUCCESS);
    // Server 3 runs blocks 7 and 9. Block 7 is SLD, the same number that the open test finds in
    // the client's id.
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{7, 9}));
    EXPECT_EQ(haGetBlockList4VServerID(99, l, &n), haRtn_BADVAL);
    EXPECT_EQ(haGetAllVClustList(l, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(haGetAllVServerList(l, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 2, 3, 4, 5}));
    EXPECT_EQ(haGetAllVClustIpList(vipl, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(vipl, n), (std::vector<unsigned>{5, 6}));

    ASSERT_EQ(haGetVClustByType((char*)"SIP", &b, &n), haRtn_SUCCESS);
    EXPECT_EQ(n, 2u);
    // A type that matches no cluster is BADVAL and not an empty list, the same rule as for the
    // block names above.
    EXPECT_EQ(haGetVClustByType((char*)"XX", &b, &n), haRtn_BADVAL);
    xVClustID vc = 0;
    EXPECT_EQ(haGetOAMClusterID(&vc), haRtn_SUCCESS);
    EXPECT_EQ(vc, 2);
    EXPECT_EQ(haGetVClustName2ID((char*)"vc3", &vc), haRtn_SUCCESS);
    EXPECT_EQ(vc, 3);
    xVServerID vsid = 0;
    EXPECT_EQ(haGetVServerName2ID((char*)"vs4", &vsid), haRtn_SUCCESS);
    EXPECT_EQ(vsid, 4);
    // A mere prefix of the server names finds nothing, so names are compared over their whole
    // length.
    EXPECT_EQ(haGetVServerName2ID((char*)"vs", &vsid), haRtn_BADVAL);
    char name[64];
    EXPECT_EQ(haGetVClustID2Name(2, name), haRtn_SUCCESS);
    EXPECT_STREQ(name, "vc2");
    // This form fills the caller's own record, so the result stays valid across later look-ups.
    HaVClust one;
    EXPECT_EQ(haGetVClustByName((char*)"vc1", &one), haRtn_SUCCESS);
    EXPECT_EQ(one.mVServerNum, 2u);
    EXPECT_EQ(haGetVClust(4, &one), haRtn_BADVAL);

    xui32 idx = 0;
    EXPECT_EQ(haSetMcIfIdx(12), haRtn_SUCCESS);
    EXPECT_EQ(haGetMcIfIdx(&idx), haRtn_SUCCESS);
    EXPECT_EQ(idx, 12u);
}

// The lists of all records go through the checked slot look-ups: a slot
// whose offset word leaves the region is skipped, and an array that is not
// laid out ends the walk with one line.
TEST_F(HaApi, AllListsReadOnlyCheckedSlots) {
    // Each array has a table of offset words that starts mArrayOffset bytes behind its head, and
    // the word for id n is at index n. The parameter is auto because the three arrays have
    // different head types.
    auto words = [](auto* head) {
        return reinterpret_cast<xptrdiff_t*>(reinterpret_cast<char*>(head) + head->mArrayOffset);
    };
    xptrdiff_t* vcWords = words(daemon->mVClustArray);
    xptrdiff_t* vsWords = words(daemon->mVServerArray);
    xptrdiff_t* vipWords = words(daemon->mVIPArray);
    const xptrdiff_t keep[3] = {vcWords[2], vsWords[3], vipWords[6]};
    // The three values leave the region in different ways. The first points just past its end, the
    // second lies before its start, and the third begins 4 bytes before the end, so the offset is
    // inside but the record does not fit.
    vcWords[2] = (xptrdiff_t)daemon->mVClustArraySize;
    vsWords[3] = -4096;
    vipWords[6] = (xptrdiff_t)daemon->mVIPArraySize - 4;
    xui8 l[256];
    xui32 vipl[1024];
    xui32 n = 0;
    EXPECT_EQ(haGetAllVClustList(l, &n), haRtn_SUCCESS);
    // A bad slot is passed over and the walk goes on: cluster 2 is missing, but cluster 3 behind
    // it is still listed.
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(haGetAllVServerList(l, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(l, n), (std::vector<unsigned>{1, 2, 4, 5}));
    EXPECT_EQ(haGetAllVClustIpList(vipl, &n), haRtn_SUCCESS);
    EXPECT_EQ(ids(vipl, n), (std::vector<unsigned>{5}));
    // The words are put back before the next part, which expects all five servers again at the
    // end.
    vcWords[2] = keep[0];
    vsWords[3] = keep[1];
    vipWords[6] = keep[2];

    // The call still returns success, with a count of 0, so a caller cannot tell a segment that is
    // not ready from an empty one by the return code.
    daemon->mVServerArray->mIsValid = uFalse; // as while the daemon lays it out
    LogCapture log(LOG_MIN, LOG_LIBHA);
    EXPECT_EQ(haGetAllVServerList(l, &n), haRtn_SUCCESS);
    const std::string out = log.stop();
    EXPECT_EQ(n, 0u);
    size_t lines = 0;
    // Counts each occurrence and not just the first: the walk has to stop at the first refusal, as
    // going on would log one line for each slot.
    for (size_t at = out.find("array not ready"); at != std::string::npos;
         at = out.find("array not ready", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    daemon->mVServerArray->mIsValid = uTrue;
    EXPECT_EQ(haGetAllVServerList(l, &n), haRtn_SUCCESS);
    EXPECT_EQ(n, 5u);
}

TEST_F(HaApi, ClosedClientOrNullOutputIsBadArg) {
    HaVClust vc;
    // Asked while the client is still open, so the null output alone is the reason for the
    // refusal.
    EXPECT_EQ(haGetVClust(1, nullptr), haRtn_BADARG);
    haClose();
    xui8 l[256];
    xui32 vipl[1024];
    xui32 n = 0;
    HaVServer vs;
    HaVClust* pvc = nullptr;
    xHostID host = 0;
    xVServerID vsid = 0;
    Boolean avail = uFalse;
    HaMode mode;
    // The expected text is the name that the code logs, which is not always the function called:
    // haGetVClust logs haGetVClustByID, and haGetActHostID fails inside haGetActVServer. The
    // closures hold the outputs above by reference, so those have to live as long as the table.
    struct Row {
        const char* line;
        std::function<HaRtn()> call;
    } rows[] = {
        {"haGetVClustByID : null input(", [&] { return haGetVClust(1, &vc); }},
        {"haGetVServerByID : null input(", [&] { return haGetVServer(1, &vs); }},
        {"haGetVServerList : null input(", [&] { return haGetVServerList(7, l, &n); }},
        {"haGetVClustList : null input(", [&] { return haGetVClustList(7, l, &n); }},
        {"haGetVServerList4Host : null input(", [&] { return haGetVServerList4HostID(1, l, &n); }},
        {"haGetAllVClustList : null input(", [&] { return haGetAllVClustList(l, &n); }},
        {"haGetAllVServerList : null input(", [&] { return haGetAllVServerList(l, &n); }},
        {"haGetAllVClustIpList : null input(", [&] { return haGetAllVClustIpList(vipl, &n); }},
        {"haGetBlockList4VServerID : null input(",
         [&] { return haGetBlockList4VServerID(1, l, &n); }},
        {"haGetVClustByBlkName : null input(",
         [&] { return haGetVClustByBlkName((char*)"SLD", &pvc, &n); }},
        {"haGetVClustByType : null input(",
         [&] { return haGetVClustByType((char*)"SIP", &pvc, &n); }},
        {"haGetActVServer : null input(", [&] { return haGetActHostID(1, &host); }},
        {"haGetSByVServer : null input(", [&] { return haGetSByHostID(1, &host); }},
        {"haIsActVirServer : null input(", [&] { return haIsActVirServer(1); }},
        {"haGetVClust2ID : null input(", [&] { return haGetVClustName2ID((char*)"vc1", &vsid); }},
        {"<haGetPairVServer> : first initialize by haOpen()",
         [&] { return haGetPairVServer(1, &vs); }},
        {"<haGetMyMode> : first initialize by haOpen()", [&] { return haGetMyMode(&mode); }},
        {"haReqSwitchOver : null input(", [&] { return haReqSwitchover(1, uFalse); }},
        {"haSetMcIfIdx : null input(", [&] { return haSetMcIfIdx(1); }},
        {"haGetServiceState : null input(", [&] { return haGetServiceState(&avail); }},
        {"haRegEvent : null input(",
         [&] { return haRegEvent(haEventType_SERVICE, handlerA, nullptr); }},
    };
    for (const Row& r : rows) {
        // A new capture for each row ties the log line to that one call.
        LogCapture log(LOG_MIN, LOG_APP);
        const HaRtn rtn = r.call();
        const std::string out = log.stop();
        EXPECT_EQ(rtn, haRtn_BADARG) << r.line;
        EXPECT_HAS(out, r.line);
    }
    HaStatus s;
    // Kept out of the table because haGetStatus returns a Boolean; with a closed client it gives
    // uFalse, whereas an unknown server still gave uTrue.
    EXPECT_EQ(haGetStatus(1, &s), uFalse);
}

TEST(HaMsgTexts, ValuesEventsAndMessages) {
    EXPECT_STREQ(haRtn2Str((HaRtn)9), "unknown[9]");
    EXPECT_STREQ(haRtn2Str(haRtn_NOTCONN), "NOT CONNECTED");
    EXPECT_STREQ(haMode2Str((HaMode)0), "unknown(0)");
    // The position in the array is the enumeration value. The entries 0 and 7 lie just outside the
    // named types and show that the fallback text carries the number.
    const char* types[] = {"unknown[0]",      "HA_STATUS_CHANGED", "IP_INTERFACE_CHANGED",
                           "VSERVER_CHANGED", "SERVICE",           "MONITOR",
                           "MODE_CHANGED",    "unknown[7]"};
    for (xui32 t = 0; t < 8; ++t)
        EXPECT_STREQ(haEventType2Str((HaEventType)t), types[t]);
    const char* msgs[] = {"unknown(0)",       "REGISTER",    "NOTIFY",    "SWITCHOVER",
                          "SWITCHOVER FORCE", "CHANGE MODE", "SET_MC_FD", "unknown(7)"};
    for (xui32 m = 0; m < 8; ++m)
        EXPECT_STREQ(haMsgID2Str((HaMsgID)m), msgs[m]);

    HaEvent ev;
    memset(static_cast<void*>(&ev), 0, sizeof(ev));
    ev.mType = haEventType_HA_STATUS_CHANGED;
    HaEventStatus& s = ev.u.mStatus;
    s.mVServerID = 1;
    strcpy(s.mVServerName, "vs1");
    s.mOldStatus = haStatus_STANDBY;
    s.mCurStatus = haStatus_ACTIVE;
    s.mVClustID = 1;
    strcpy(s.mVClustName, "vc1");
    memset(s.mVClustType, 'T', sizeof(s.mVClustType)); // unterminated: read to its end
    // Four addresses are filled in, which lets the rows below ask for none, for fewer than there
    // are, and for more.
    for (int i = 0; i < 4; ++i)
        snprintf(s.mVClustIp[i].mIP, sizeof(s.mVClustIp[i].mIP), "10.0.0.%d", i + 1);
    const std::string head = "type[HA_STATUS_CHANGED] VServer[1:vs1] status[STANDBY => ACTIVE] "
                             "VClust[1:vc1] type[" +
                             std::string(64, 'T') + "] ";
    // The count decides how many addresses are joined with colons, but a count of 7 still prints
    // just the four that exist.
    struct {
        xui32 num;
        const char* list;
    } rows[] = {{0, "VCIP[]"},
                {3, "VCIP[10.0.0.1:10.0.0.2:10.0.0.3]"},
                {7, "VCIP[10.0.0.1:10.0.0.2:10.0.0.3:10.0.0.4]"}};
    for (auto& r : rows) {
        s.mVClustIpNum = r.num;
        EXPECT_EQ(std::string(haEvent2Str(&ev)), head + r.list);
    }
    // The event kinds share the union u, so the status data is wiped before the same bytes are
    // used as a connection state.
    memset(static_cast<void*>(&ev), 0, sizeof(ev));
    ev.mType = haEventType_SERVICE;
    ev.u.mConn.mState = haConnState_CONNECTED;
    EXPECT_STREQ(haEvent2Str(&ev), "type[SERVICE] AVAILABLE [CONNECTED]");
    ev.u.mConn.mState = haConnState_CLOSED;
    EXPECT_STREQ(haEvent2Str(&ev), "type[SERVICE] UNAVAILABLE [DISCONNECTED]");
    ev.mType = haEventType_MODE_CHANGED;
    ev.u.mMode.mOldMode = haMode_Running;
    ev.u.mMode.mCurrMode = haMode_Dormant;
    EXPECT_STREQ(haEvent2Str(&ev),
                 "type[MODE_CHANGED] Old[haMode_Running] => Current[haMode_Dormant]");

    HaMsg m;
    memset(static_cast<void*>(&m), 0, sizeof(m));
    m.mMsgID = haMsgID_REGISTER;
    m.u.mReg.mID.ipcid_s.mHostID = 1;
    m.u.mReg.mID.ipcid_s.mBlkID = 7;
    m.u.mReg.mMonitor = uTrue;
    // InstID was never set and prints as 0 from the memset. Without monitoring the text keeps its
    // trailing space, which the next comparison includes.
    EXPECT_STREQ(haMsg2Str(&m), "ID[REGISTER] IPC[HostID[1] BlockID[7] InstID[0]] Monitoring");
    m.u.mReg.mMonitor = uFalse;
    EXPECT_STREQ(haMsg2Str(&m), "ID[REGISTER] IPC[HostID[1] BlockID[7] InstID[0]] ");
    memset(static_cast<void*>(&m), 0, sizeof(m));
    m.mMsgID = haMsgID_SWITCHOVER;
    m.u.mSwitch.mVClustID = 1;
    m.u.mSwitch.mVServerID = 2;
    EXPECT_STREQ(haMsg2Str(&m), "ID[SWITCHOVER] VClustID(1) VServerID(2)");
    m.mMsgID = haMsgID_SWITCHOVER_FORCE;
    // The ids 1 and 2 from the message before are still in place, but with mIsAll set only "All"
    // is printed.
    m.u.mSwitch.mIsAll = uTrue;
    EXPECT_STREQ(haMsg2Str(&m), "ID[SWITCHOVER FORCE] All");
    m.mMsgID = haMsgID_CHANGE_MODE;
    m.u.mModeCmd = haModeCmd_Lock;
    EXPECT_STREQ(haMsg2Str(&m), "ID[CHANGE MODE] haModeCmd_Lock");
    m.mMsgID = haMsgID_SET_MC_FD;
    m.u.mSetMcFd.mMcFd = 5;
    EXPECT_STREQ(haMsg2Str(&m), "ID[SET_MC_FD] 5");
    memset(static_cast<void*>(&m), 0, sizeof(m));
    m.mMsgID = haMsgID_NOTIFY;
    m.u.mNotify.mType = haEventType_SERVICE;
    m.u.mNotify.u.mConn.mState = haConnState_CONNECTED;
    // The text of the inner event is placed whole inside Event[...], so a change to haEvent2Str
    // also changes this message.
    EXPECT_STREQ(haMsg2Str(&m), "ID[NOTIFY] Event[type[SERVICE] AVAILABLE [CONNECTED]]");
    m.mMsgID = (HaMsgID)9;
    // An unknown id prints no body, even though the notify data is still in the union, and the
    // space after the bracket remains.
    EXPECT_STREQ(haMsg2Str(&m), "ID[unknown(9)] ");
}
