// The HA segment handle over a topology handed in by a test source: the
// creating form and its loader on one side, an attaching handle (another
// view of the same segment, as another process has) on the other.
#include "HaShm.h"
#include "HaNoopCfg.h"
#include "ScfgTestSeg.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using scfgtest::LogCapture;

namespace {

const int kKey = 0x3101;

// A configuration source with fixed lists (one host unless told otherwise).
class TestCfg : public hatest::NoopCfg {
  public:
    TestCfg(xui32 nc, xui32 ns, xui32 nv) : mNC(nc), mNS(ns), mNV(nv) { mMyHostID = 1; }
    xui32 GetHostList(HaCfgHost* p) override {
        for (size_t i = 0; i < hosts.size(); ++i)
            p[i] = hosts[i];
        return (xui32)hosts.size();
    }
    xui32 GetVClustList(xHostID h, HaCfgVClust* p) override {
        xui32 n = 0;
        for (auto& c : vcs)
            if (c.first == h)
                p[n++] = c.second;
        return n;
    }
    xui32 GetVServerList(xHostID h, HaCfgVServer* p) override {
        xui32 n = 0;
        for (auto& s : vss)
            if (s.mHostID == h)
                p[n++] = s;
        return n;
    }
    xui32 GetVIPList(HaCfgVIP* p) override {
        for (size_t i = 0; i < vips.size(); ++i)
            p[i] = vips[i];
        return (xui32)vips.size();
    }
    void GetMaxCapa(xui32* a, xui32* b, xui32* c) override {
        *a = mNC;
        *b = mNS;
        *c = mNV;
    }

    void host(xui8 id) {
        HaCfgHost h = scfgtest::zero<HaCfgHost>();
        h.mHostID = id;
        snprintf(h.mName, sizeof(h.mName), "host%u", id);
        hosts.push_back(h);
    }
    void vclust(xui8 host, xui8 id, const char* type, std::vector<xui8> servers) {
        HaCfgVClust c = scfgtest::zero<HaCfgVClust>();
        c.mVCID = id;
        snprintf(c.mName, sizeof(c.mName), "VC%u", id);
        snprintf(c.mType, sizeof(c.mType), "%s", type);
        c.mVServerNum = (xui32)servers.size();
        for (size_t i = 0; i < servers.size() && i < 2; ++i)
            c.mVServer[i] = servers[i];
        vcs.push_back({host, c});
    }
    void vserver(xui8 id, xui8 vc, xui8 host, std::vector<xui8> blocks) {
        HaCfgVServer s = scfgtest::zero<HaCfgVServer>();
        s.mVSID = id;
        snprintf(s.mName, sizeof(s.mName), "VS%u", id);
        s.mVCID = vc;
        s.mHostID = host;
        s.mBlockNum = (xui32)blocks.size();
        for (size_t i = 0; i < blocks.size(); ++i)
            s.mBlockID[i] = blocks[i];
        vss.push_back(s);
    }
    void vip(xui32 id, xui8 vc, const char* ip) {
        HaCfgVIP v = scfgtest::zero<HaCfgVIP>();
        v.mVIPID = id;
        snprintf(v.mName, sizeof(v.mName), "VIP%u", id);
        snprintf(v.mIP, sizeof(v.mIP), "%s", ip);
        v.mVCID = vc;
        v.mLinkSetNum = 1;
        v.mLinkSetID[0] = 1;
        vips.push_back(v);
    }

    xui32 mNC, mNS, mNV;
    std::vector<HaCfgHost> hosts;
    std::vector<std::pair<xui8, HaCfgVClust>> vcs;
    std::vector<HaCfgVServer> vss;
    std::vector<HaCfgVIP> vips;
};

class HaShmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
    void TearDown() override {
        reader.reset();
        daemon.reset();
        xi32 id = uShmIsExist(kKey);
        if (id >= 0)
            uShmDelete(id);
    }
    // The node of most tests: host 1 (this one) and host 2; cluster 1 with
    // servers 1 (host 1) and 2 (host 2), both running block 40; cluster 2
    // with server 3 on host 1 running blocks 40 and 50; VIPs of both.
    void node(TestCfg& c) {
        c.host(1);
        c.host(2);
        c.vclust(1, 1, "SIP", {1, 2});
        c.vclust(1, 2, "OAMS", {3});
        c.vserver(1, 1, 1, {40});
        c.vserver(3, 2, 1, {40, 50, 40});
        c.vserver(2, 1, 2, {40});
        c.vip(5, 1, "10.0.0.5");
        c.vip(6, 2, "10.0.0.6");
    }
    void start(TestCfg& c) {
        daemon.reset(new HaShm(uTrue, kKey, &c));
        ASSERT_TRUE(daemon->mIsValid);
        ASSERT_TRUE(daemon->mInitLoading());
        reader.reset(new HaShm(uFalse, kKey, &c));
        ASSERT_TRUE(reader->mIsValid);
    }
    std::unique_ptr<HaShm> daemon, reader;
};

} // namespace

TEST_F(HaShmTest, AttachBeforeTheDaemonFindsNothing) {
    TestCfg cfg(4, 4, 8);
    reader.reset(new HaShm(uFalse, kKey, &cfg));
    ASSERT_TRUE(reader->mIsValid);
    EXPECT_EQ(reader->mShmSize, HaShm::mSegmentSize(4, 4, 8));
    EXPECT_EQ(reader->mMyHostID, 1);

    LogCapture log(LOG_MIN, LOG_LIBHA);
    EXPECT_EQ(reader->mGetVClust(0, nullptr), nullptr);
    const std::string out = log.stop();
    EXPECT_HAS(out, "mGetVClust : array not ready: mIsValid(0) mMaxEleNum(0/4)");
    EXPECT_HAS(std::string(errorData.string), "array not ready");

    HaVServer vs[256];
    HaVClust vc[256];
    xui8 ids[256];
    xui32 n = 99;
    EXPECT_TRUE(reader->mGetVServerByBlockID(40, vs, &n));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_TRUE(reader->mGetVClustByHostID(1, vc, &n));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_FALSE(reader->mGetVClustIDByType("SIP", ids, &n));
    EXPECT_EQ(n, 0u);
    HaMode mode = haMode_Running;
    EXPECT_TRUE(reader->mGetHaMode(&mode));
    EXPECT_EQ((xui32)mode, 0u);

    // The daemon lays the segment out later; the same attachment sees it.
    node(cfg);
    daemon.reset(new HaShm(uTrue, kKey, &cfg));
    ASSERT_TRUE(daemon->mIsValid);
    ASSERT_TRUE(daemon->mInitLoading());
    HaVClust one;
    ASSERT_NE(reader->mGetVClust(1, &one), nullptr);
    EXPECT_STREQ(one.mName, "VC1");
}

TEST_F(HaShmTest, LookUpsByIdBlockHostAndIpc) {
    TestCfg cfg(4, 4, 8);
    node(cfg);
    start(cfg);

    HaVClust vc;
    ASSERT_EQ(reader->mGetVClust(1, &vc), &vc);
    EXPECT_EQ(vc.mVServerNum, 2u);
    EXPECT_EQ(vc.mVIPNum, 1u);
    EXPECT_EQ(vc.mVIPID[0], 5u);
    HaVClust* inSeg = reader->mGetVClust(1, nullptr);
    ASSERT_NE(inSeg, nullptr);
    EXPECT_NE(inSeg, &vc);
    EXPECT_EQ(reader->mGetVClust(4, nullptr), nullptr);
    EXPECT_STREQ(errorData.string, "out of boundary (4)/(4)");
    EXPECT_EQ(reader->mGetVClust(0, nullptr), nullptr);
    EXPECT_STREQ(errorData.string, "mArray[0] is not used");

    HaVIP vip;
    ASSERT_NE(reader->mGetVIP(6, &vip), nullptr);
    EXPECT_STREQ(vip.mIP, "10.0.0.6");

    // Block 40 runs on servers 1, 2 and 3 (twice in 3's list): the servers
    // once each, the clusters de-duplicated.
    HaVServer vs[256];
    HaVClust vcs[256];
    xui8 ids[256];
    xui32 n = 0;
    ASSERT_TRUE(reader->mGetVServerIDByBlockID(40, ids, &n));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{1, 2, 3}));
    ASSERT_TRUE(reader->mGetVClustByBlockID(40, vcs, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(vcs[0].mID, 1);
    EXPECT_EQ(vcs[1].mID, 2);
    ASSERT_TRUE(reader->mGetVClustIDByBlockID(40, ids, &n));
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{1, 2}));

    // By IPC id: servers of host 1 with block 40 are 1 and 3; one cluster per
    // server, duplicates kept (here 1 and 2); a second server of cluster 1 on
    // host 1 would give cluster 1 twice.
    IpcID ipc = scfgtest::ipc(1, 40, 7);
    ASSERT_TRUE(reader->mGetVServerByIpcID(&ipc, vs, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(vs[0].mID, 1);
    EXPECT_EQ(vs[1].mID, 3);

    ASSERT_TRUE(reader->mGetVServerIDByHostID(2, ids, &n));
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{2}));
    ASSERT_TRUE(reader->mGetVClustIDByHostID(1, ids, &n));
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{1, 2}));
    ASSERT_TRUE(reader->mGetVClustByHostID(2, vcs, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(vcs[0].mID, 1);

    xVClustID c = 0;
    ASSERT_TRUE(reader->mGetVClustIDByVServerID(3, &c));
    EXPECT_EQ(c, 2);
    xVServerID s = 0;
    ASSERT_TRUE(reader->mGetMyVServerIDByVClust(1, &s));
    EXPECT_EQ(s, 1);
    ASSERT_TRUE(reader->mGetVClustIDByVIP("10.0.0.6", &c));
    EXPECT_EQ(c, 2);
    EXPECT_FALSE(reader->mGetVClustIDByVIP("10.0.0.66", &c));
    ASSERT_TRUE(reader->mGetVServerIDByName("VS2", &s));
    EXPECT_EQ(s, 2);
    ASSERT_TRUE(reader->mGetVClustIDByName("VC2", &c));
    EXPECT_EQ(c, 2);
    EXPECT_FALSE(reader->mGetVClustIDByName("vc2", &c));
    ASSERT_TRUE(reader->mGetVClustIDByType("OAMS", ids, &n));
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{2}));
    char name[64];
    ASSERT_TRUE(reader->mGetVClustNameByID(1, name));
    EXPECT_STREQ(name, "VC1");
    EXPECT_FALSE(reader->mGetVClustNameByID(3, name));
}

TEST_F(HaShmTest, IpcLookUpKeepsDuplicatesBlockLookUpDoesNot) {
    TestCfg cfg(4, 8, 4);
    cfg.host(1);
    cfg.vclust(1, 1, "SIP", {1, 2});
    cfg.vserver(1, 1, 1, {40});
    cfg.vserver(2, 1, 1, {40});
    start(cfg);
    IpcID ipc = scfgtest::ipc(1, 40, 0);
    HaVClust vcs[256];
    xui32 n = 0;
    ASSERT_TRUE(reader->mGetVClustByIpcID(&ipc, vcs, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(vcs[0].mID, 1);
    EXPECT_EQ(vcs[1].mID, 1);
    ASSERT_TRUE(reader->mGetVClustByBlockID(40, vcs, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(haShmIsInList(1, vcs, n));
    EXPECT_FALSE(haShmIsInList(2, vcs, n));
}

TEST_F(HaShmTest, ServerOfAMissingCluster) {
    TestCfg cfg(4, 8, 8);
    node(cfg);
    start(cfg);
    // A server stored by the daemon whose cluster (3) is not.
    HaVServer orphan = scfgtest::zero<HaVServer>();
    orphan.mID = 5;
    orphan.mVClustID = 3;
    orphan.mHostID = 1;
    orphan.mBlockNum = 1;
    orphan.mBlockID[0] = 60;
    ASSERT_NE(daemon->mVServerArray->mISet(&orphan, 5, nullptr, uFalse), nullptr);

    HaVClust vcs[256];
    xui8 ids[256];
    xui32 n = 77;
    EXPECT_FALSE(reader->mGetVClustByBlockID(60, vcs, &n));
    EXPECT_EQ(n, 77u);
    ASSERT_TRUE(reader->mGetVClustIDByBlockID(60, ids, &n));
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{3}));
    IpcID ipc = scfgtest::ipc(1, 60, 0);
    ASSERT_TRUE(reader->mGetVClustByIpcID(&ipc, vcs, &n));
    EXPECT_EQ(n, 0u);

    // The loader itself never stores such a server.
    TestCfg cfg2(4, 8, 4);
    cfg2.host(1);
    cfg2.vserver(1, 3, 1, {40});
    reader.reset();
    daemon.reset(new HaShm(uTrue, kKey, &cfg2));
    ASSERT_TRUE(daemon->mInitLoading());
    EXPECT_EQ(daemon->mVServerArray->mHoldNum, 0u);
}

TEST_F(HaShmTest, MyServerOfACluster) {
    TestCfg cfg(4, 4, 4);
    cfg.host(1);
    cfg.host(2);
    cfg.vclust(1, 1, "SIP", {2, 3});
    cfg.vclust(2, 2, "SIP", {1});
    cfg.vserver(2, 1, 1, {});
    cfg.vserver(3, 1, 1, {});
    cfg.vserver(1, 2, 2, {});
    start(cfg);
    xVServerID s = 0;
    ASSERT_TRUE(reader->mGetMyVServerIDByVClust(1, &s));
    EXPECT_EQ(s, 2); // both on this host: the first of the cluster's list
    EXPECT_FALSE(reader->mGetMyVServerIDByVClust(2, &s));
    EXPECT_FALSE(reader->mGetMyVServerIDByVClust(3, &s));
}

TEST_F(HaShmTest, StatusModeAndInterfaceIndex) {
    TestCfg cfg(4, 4, 8);
    node(cfg);
    start(cfg);
    HaStatus st = haStatus_ACTIVE;
    ASSERT_TRUE(reader->mGetHaStatus(2, &st));
    EXPECT_EQ(st, haStatus_UNKNOWN);

    LogCapture log(LOG_MIN, LOG_APP);
    ASSERT_TRUE(daemon->mSetHaStatus(2, haStatus_SBY_ALONE));
    EXPECT_FALSE(daemon->mSetHaStatus(0, haStatus_ACTIVE));
    ASSERT_TRUE(daemon->mSetHaMode(haMode_Dormant));
    ASSERT_TRUE(daemon->mSetMcIfIdx(3));
    const std::string out = log.stop();
    EXPECT_HAS(out, "HA STATUS CHANGED : vcluster(1) vserver(2) UNKNOWN => SBY_ALONE");
    EXPECT_HAS(out, "mSetHaStatus : not registered vserver(0)");
    EXPECT_HAS(out, "<mSetHaMode> :HA MODE unknown(0) Change to haMode_Dormant ");
    EXPECT_HAS(out, "<mSetMcIfIdx> :HA Multicast interface index 0 Change to 3 ");

    ASSERT_TRUE(reader->mGetHaStatus(2, &st));
    EXPECT_EQ(st, haStatus_SBY_ALONE);
    HaMode m;
    ASSERT_TRUE(reader->mGetHaMode(&m));
    EXPECT_EQ(m, haMode_Dormant);
    xui32 idx = 0;
    ASSERT_TRUE(reader->mGetMcIfIdx(&idx));
    EXPECT_EQ(idx, 3u);
    EXPECT_FALSE(reader->mGetHaMode(nullptr));
    EXPECT_FALSE(reader->mGetMcIfIdx(nullptr));
}

// A reader whose configuration gives other capacities would compute other
// region offsets: it finds nothing rather than reading the wrong bytes.
TEST_F(HaShmTest, OtherCapacitiesFindNothing) {
    TestCfg cfg(4, 4, 8);
    node(cfg);
    start(cfg);
    TestCfg smaller(3, 4, 8);
    HaShm other(uFalse, kKey, &smaller);
    ASSERT_TRUE(other.mIsValid);
    LogCapture log(LOG_MIN, LOG_LIBHA);
    EXPECT_EQ(other.mGetVClust(1, nullptr), nullptr);
    xui32 n = 9;
    HaVServer vs[256];
    EXPECT_TRUE(other.mGetVServerByBlockID(40, vs, &n)); // servers lie elsewhere for it
    EXPECT_EQ(n, 0u);
    const std::string out = log.stop();
    EXPECT_HAS(out, "mGetVClust : array not ready: mIsValid(1) mMaxEleNum(4/3)");
    EXPECT_HAS(out, "mGetVServerByBlockID : array not ready");
}

// An empty configuration: the arrays are laid out with no slot (their
// highest-used mark still 1, as every fresh array has it); a reader finds
// every id out of bounds, without taking the layout for a damaged one.
TEST_F(HaShmTest, EmptyConfigurationIsLaidOutNotDamaged) {
    TestCfg cfg(0, 0, 0);
    cfg.host(1);
    start(cfg);
    EXPECT_EQ(reader->mShmSize, 520u);
    EXPECT_EQ(reader->mVClustArray->mMaxEleId, 1u);
    LogCapture log(LOG_MIN, LOG_LIBHA);
    EXPECT_EQ(reader->mGetVClust(0, nullptr), nullptr);
    EXPECT_STREQ(errorData.string, "out of boundary (0)/(0)");
    xui32 n = 9;
    HaVServer vs[256];
    EXPECT_TRUE(reader->mGetVServerByHostID(1, vs, &n));
    EXPECT_EQ(n, 0u);
    xVClustID c = 0;
    EXPECT_FALSE(reader->mGetVClustIDByVIP("10.0.0.1", &c));
    EXPECT_HASNT(log.stop(), "array not ready");
}

// The daemon lays an array out again (a restart) or damages it: readers
// check the head at every look-up, not only at attach.
TEST_F(HaShmTest, DamagedOrRebuiltArraysAreNotRead) {
    TestCfg cfg(4, 4, 8);
    node(cfg);
    start(cfg);
    ASSERT_NE(reader->mGetVClust(1, nullptr), nullptr);

    HaShmVClustArray* head = daemon->mVClustArray;
    head->mIsValid = uFalse; // as while the daemon lays it out
    EXPECT_EQ(reader->mGetVClust(1, nullptr), nullptr);
    head->mIsValid = uTrue;

    head->mMaxEleId = 5; // beyond the capacity
    EXPECT_EQ(reader->mGetVClust(1, nullptr), nullptr);
    head->mMaxEleId = 3;

    // A table of offset words that is misplaced: not on an 8-byte boundary,
    // or running past the region.
    for (xptrdiff_t bad : {(xptrdiff_t)172, (xptrdiff_t)daemon->mVClustArraySize - 8}) {
        head->mArrayOffset = bad;
        EXPECT_EQ(reader->mGetVClust(1, nullptr), nullptr) << bad;
    }
    head->mArrayOffset = 168;

    // An offset word that points outside the region.
    xptrdiff_t* words = reinterpret_cast<xptrdiff_t*>(reinterpret_cast<char*>(head) + 168);
    const xptrdiff_t keep = words[1];
    words[1] = (xptrdiff_t)daemon->mVClustArraySize;
    LogCapture log(LOG_MIN, LOG_LIBHA);
    EXPECT_EQ(reader->mGetVClust(1, nullptr), nullptr);
    EXPECT_HAS(log.stop(), "mGetVClust : slot(1) offset(");
    words[1] = -1000;
    EXPECT_EQ(reader->mGetVClust(1, nullptr), nullptr);
    words[1] = keep;
    ASSERT_NE(reader->mGetVClust(1, nullptr), nullptr);

    // A restart of the daemon: laid out and loaded again in place.
    TestCfg cfg2(4, 4, 8);
    cfg2.host(1);
    cfg2.vclust(1, 3, "NEW", {});
    daemon.reset(new HaShm(uTrue, kKey, &cfg2));
    ASSERT_TRUE(daemon->mInitLoading());
    EXPECT_EQ(reader->mGetVClust(1, nullptr), nullptr);
    HaVClust vc;
    ASSERT_NE(reader->mGetVClust(3, &vc), nullptr);
    EXPECT_STREQ(vc.mType, "NEW");
}

// The loader keeps every record inside its fields: more VIPs than a cluster
// holds, more servers than a cluster lists, more blocks and link sets than
// a server and a VIP hold.
TEST_F(HaShmTest, LoaderClampsOverfullRecords) {
    TestCfg cfg(4, 4, 16);
    cfg.host(1);
    cfg.vclust(1, 1, "SIP", {1, 2});
    cfg.vcs[0].second.mVServerNum = 5;
    cfg.vserver(1, 1, 1, {});
    cfg.vss[0].mBlockNum = 300;
    for (xui32 v = 1; v <= 6; ++v)
        cfg.vip(v, 1, "10.0.0.1");
    cfg.vips[0].mLinkSetNum = 3;
    memset(cfg.vips[1].mIP, 'a', sizeof(cfg.vips[1].mIP)); // unterminated
    LogCapture log(LOG_MIN, LOG_LIBHA);
    start(cfg);
    const std::string out = log.stop();
    EXPECT_HAS(out, "server count of cluster of [1] clamped to 2 (5 given)");
    EXPECT_HAS(out, "virtual cluster[1] has more than 4 virtual ips, vip[5] and later left out");
    EXPECT_HAS(out, "block count of server of [1] clamped to 256 (300 given)");
    EXPECT_HAS(out, "link-set count of vip of [1] clamped to 2 (3 given)");
    EXPECT_HAS(out, "vip address of [2] cut to 46 characters (47 given)");

    HaVClust vc;
    ASSERT_NE(reader->mGetVClust(1, &vc), nullptr);
    EXPECT_EQ(vc.mVServerNum, 2u);
    EXPECT_EQ(vc.mVIPNum, 4u);
    EXPECT_EQ(std::vector<xui32>(vc.mVIPID, vc.mVIPID + 4), (std::vector<xui32>{1, 2, 3, 4}));
    HaVServer vs;
    ASSERT_NE(reader->mGetVServer(1, &vs), nullptr);
    EXPECT_EQ(vs.mBlockNum, 256u);
    HaVIP vip;
    ASSERT_NE(reader->mGetVIP(1, &vip), nullptr);
    EXPECT_EQ(vip.mLinkSetNum, 2u);
    ASSERT_NE(reader->mGetVIP(2, &vip), nullptr);
    EXPECT_EQ(strlen(vip.mIP), 46u);
}

TEST_F(HaShmTest, CreatorRemovesItsSegmentAttacherDoesNot) {
    TestCfg cfg(2, 2, 2);
    reader.reset(new HaShm(uFalse, kKey, &cfg));
    reader.reset();
    EXPECT_GE(uShmIsExist(kKey), 0);
    daemon.reset(new HaShm(uTrue, kKey, &cfg));
    ASSERT_TRUE(daemon->mIsValid);
    daemon.reset();
    EXPECT_LT(uShmIsExist(kKey), 0);

    // An existing segment smaller than this process's size cannot be opened.
    TestCfg big(200, 200, 200);
    void* p = nullptr;
    ASSERT_GE(uShmOpen(kKey, 520, &p), 0);
    uShmClose(p);
    HaShm tooBig(uFalse, kKey, &big);
    EXPECT_FALSE(tooBig.mIsValid);
}
