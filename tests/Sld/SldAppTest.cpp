// The application object's construction for the hub on a segment that an
// earlier hub process left behind.
#include "DhEntity.h"
#include "SldSpokeKit.h"

#include <sys/wait.h>

namespace {

using namespace sldtest;

constexpr xui32 kRestartKey = 0x5D37;

bool putUdp(DhEntity* dh, xui16 port) {
    SldTpAddr a{};
    a.mPort = port;
    snprintf(a.mIPAddr, sizeof(a.mIPAddr), "127.0.0.1");
    TrspServiceInfo si{Trsp_Class_UE, uTrue};
    SldTrspSvr* out = nullptr;
    return dh->mInsertTrsp(sldTpProtUDP, bkIPvModeV4, &a, nullptr, &si, uTrue, &out) == uTrue;
}

// Transport records in the segment name listeners of the earlier process:
// a hub built on it starts with none for its cluster.
TEST(HubRestart, ReusedSegmentStartsWithAnEmptyTransportTable) {
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        // The earlier hub ends without any clean-up, its records in place.
        BkWorld* w = bktest::newWorld();
        SldAppInfo i = sldAppInfo(w, 0);
        SldApp* app = new SldApp(&i, kRestartKey, uFalse);
        bool ok = putUdp(app->mDhMgr, 5060) && putUdp(app->mDhMgr, 5070) &&
                  app->mDhMgr->mGetTrspHash()->mGetHoldEleNum(3) == 2;
        _exit(ok ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    BkWorld* w = bktest::newWorld();
    SldAppInfo i = sldAppInfo(w, 0);
    SldApp* app = new SldApp(&i, kRestartKey, uFalse);
    ASSERT_NE(app->mDhMgr, nullptr);
    ASSERT_NE(app->mDhMgr->mGetTrspHash(), nullptr);
    EXPECT_EQ(app->mDhMgr->mGetTrspHash()->mGetHoldEleNum(3), 0u);
    // The table takes new records as before.
    EXPECT_TRUE(putUdp(app->mDhMgr, 5060));
    EXPECT_EQ(app->mDhMgr->mGetTrspHash()->mGetHoldEleNum(3), 1u);

    SldComm* c = app->mCommMgr;
    if (c != nullptr) {
        bkCTCPDestroy(c->mGetSpokeComm());
        bkCTCPDestroy(c->mGetUserComm());
        bkDPassDestroy(c->mGetSpokeDpComm());
    }
    if (app->mTrspMgr != nullptr)
        bkCTCPDestroy(app->mTrspMgr->mTcpTrsp);
    delete app;
    bkWorldCleanUp(w);
}

} // namespace
