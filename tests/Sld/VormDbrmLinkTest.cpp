// The program's IPC monitor on a real DBRM link: an IPC entity of block SLD
// with the program's monitor, a DBRM peer stand-in, and a hub whose location
// tables give the shadow capacities.
#include "DbmIpcFixture.h"
#include "SldComm.h"
#include "SldSpokeKit.h"
#include "SldTrsp.h"
#include "VormHandlers.h"

#include <gmock/gmock.h>

namespace {

using namespace dbmtest;
using ::testing::HasSubstr;

const long long kExecSql = (long long)(xi32)DB_RQ_EXEC_SQL;

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

class DbrmLink : public DbmIpcFixture {
  protected:
    void SetUp() override {
        DbmIpcFixture::SetUp();
        SldAppInfo i;
        memset(&i, 0, sizeof(i));
        i.mWorld = world();
        i.mVcId = 1;
        i.mHostId = 1;
        i.mInstId = 0;
        i.mIPver = bkIPvModeV4;
        strcpy(i.mHostIp, "127.0.0.1");
        strcpy(i.mVcIp, "127.0.0.1");
        i.mLdPort = 30059;
        i.mAppType = sldIMSEntitySCSCF;
        strcpy(i.mAppName, "SLD");
        i.mMaxUidNum = 100;
        i.mMaxUidWcNum = 10;
        gSldApp = new SldApp(&i, 0x5D36, uFalse);
    }
    void TearDown() override {
        sldtest::sldReleaseApp(gSldApp);
        gSldApp = nullptr;
        DbmIpcFixture::TearDown();
    }
    // The tables whose creation reached `dbrm`, with their row capacities.
    std::vector<std::pair<std::string, xi32>> creates(Peer& dbrm) {
        std::vector<std::pair<std::string, xi32>> r;
        for (const std::string& m : dbrm.with("\"id\":" + std::to_string(kExecSql) + ",")) {
            std::string b = wireBody(m);
            if (b.size() < 156 + 140)
                continue;
            xi32 rows = 0;
            memcpy(&rows, b.data() + 156 + 128, sizeof(rows));
            r.emplace_back(std::string(b.data() + 156), rows);
        }
        return r;
    }
};

TEST_F(DbrmLink, EveryConnectionCreatesBothShadowTablesAndEveryLossClearsIt) {
    // Sized by the tables' capacities.
    const xi32 maxUid = (xi32)gSldApp->mDhMgr->mGetLocTablesRows().mLocCapacity(false);
    const xi32 maxUidWc = (xi32)gSldApp->mDhMgr->mGetLocTablesRows().mLocCapacity(true);
    const std::vector<std::pair<std::string, xi32>> both = {{"SLD_SIPMSG_LDINFO_TBL", maxUid},
                                                            {"SLD_UID_WCARD_TBL", maxUidWc}};
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    // The link is asked for; only its coming up makes it the DBRM link.
    IpcConn* asked = g_IpcConnDbrm;
    ASSERT_NE(asked, nullptr);
    g_IpcConnDbrm = nullptr;
    bool up = false;
    std::string l = uLogCaptured(0xFF1F00, [&] {
        up = pumpUntil(2000, [&] { return g_IpcConnDbrm != nullptr; });
        pump(30);
    });
    ASSERT_TRUE(up);
    EXPECT_EQ(g_IpcConnDbrm, asked);
    EXPECT_EQ(g_IpcConnDbrm->mState(), IpcConnState_CONNECTED);
    EXPECT_EQ(creates(*peers[0]), both);
    EXPECT_THAT(l, HasSubstr("IpcConnState_CONNECTED with DBRM"));
    EXPECT_THAT(l, HasSubstr("maxUidNum(" + std::to_string(maxUid) + ") maxUidWcNum(" +
                             std::to_string(maxUidWc) + ")"));

    // Another block's link coming up changes nothing.
    caller("dbha", addr(1, 10, 0));
    pump(200);
    EXPECT_EQ(g_IpcConnDbrm, asked);
    EXPECT_EQ(creates(*peers[0]).size(), 2u);

    // The DBRM block reached over another relay channel is the DBRM link:
    // its coming up creates both tables again.
    IpcPhysicalID was = asked->mPhID;
    asked->mPhID.u.mRdmID = 3;
    g_IpcConnDbrm = nullptr;
    hIpcEventMon(g_IpcEntity, asked, IpcConnState_CONNECTED);
    asked->mPhID = was;
    EXPECT_EQ(g_IpcConnDbrm, asked);
    pump(30);
    std::vector<std::pair<std::string, xi32>> twice = both;
    twice.insert(twice.end(), both.begin(), both.end());
    EXPECT_EQ(creates(*peers[0]), twice);

    // The DBRM peer goes: the link is no longer named.
    peers.erase(peers.begin());
    l = uLogCaptured(0xFF1F00,
                     [&] { up = pumpUntil(2000, [&] { return g_IpcConnDbrm != asked; }); });
    ASSERT_TRUE(up) << l;
    EXPECT_TRUE(l.find("IpcConnState_CLOSE with DBRM") != std::string::npos ||
                l.find("IpcConnState_ABORT with DBRM") != std::string::npos)
        << l;

    // Back again (the IPC library retries after five seconds): both tables
    // once more, sized as before.
    Peer& again = peer("dbrm", addr(1, 9, 0), kDbrmPort);
    l = uLogCaptured(0xFF1F00, [&] {
        up = pumpUntil(8000, [&] {
            return g_IpcConnDbrm != nullptr && g_IpcConnDbrm->mState() == IpcConnState_CONNECTED &&
                   creates(again).size() == 2;
        });
    });
    ASSERT_TRUE(up) << l;
    EXPECT_EQ(creates(again), both);
    EXPECT_EQ(count(l, "IpcConnState_CONNECTED with DBRM"), 1);
}

} // namespace
