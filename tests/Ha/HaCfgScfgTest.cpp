// The configuration-segment source over a segment loaded by the supervisor
// stand-in, and the HA-segment builder run as another process: the segment
// it creates is attached here and read through the look-ups.
#include "HaCfg.h"
#include "HaShm.h"
#include "ScfgTestSeg.h"
#include "ScfgToolFixture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using scfgtest::fixtureForHost;
using scfgtest::hostName;
using scfgtest::kCfgTool;
using scfgtest::kHaTool;
using scfgtest::LogCapture;
using scfgtest::run;

namespace {

// Loads a configuration segment with one command-line tool, reads it through HaConfigFromScfg, and
// has a second tool build the HA segment, which is then attached here through HaShm. Data thus
// runs from the fixture text to the configuration segment, on to the source's look-ups, and from
// there to the HA segment. Shared memory and environment variables outlive a single test, so each
// test must leave none behind. The order is fixed: load, construct and open the source, create the
// HA segment, attach.
const std::string kFixture = std::string(VORM_TEST_SOURCE_DIR) + "/tests/Ha/fixtures/hacfg.txt";

// Gives each test a freshly loaded configuration segment and an opened source over it, and removes
// the segments afterwards.
class HaCfgScfg : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        struct stat st;
        // The tools are separate programs that may not have been built. A failed assertion here
        // ends SetUp, and the test body is then not run.
        ASSERT_EQ(stat(kCfgTool.c_str(), &st), 0) << "build vorm-cfgseg first";
        ASSERT_EQ(stat(kHaTool.c_str(), &st), 0) << "build vorm-hashm first";
        me = hostName();
        // A host record keeps at most 63 characters of name, so a longer one could never be
        // matched to this host.
        if (me.empty() || me.size() > 63)
            GTEST_SKIP() << "host name does not fit a host record: '" << me << "'";
        ASSERT_TRUE(fixtureForHost(kFixture, me, "/tmp/hacfg.txt")) << kFixture;
        std::string out;
        // The segment has to exist before the source is constructed on the next line, since the
        // source's mShm is expected to be set right after construction.
        ASSERT_EQ(run(kCfgTool + " load /tmp/hacfg.txt", &out), 0) << out;
        src.reset(new HaConfigFromScfg());
        ASSERT_NE(src->mShm, nullptr);
        ASSERT_TRUE(src->Open());
    }
    void TearDown() override {
        src.reset(); // closes the configuration client
        if (gShmMng.mIsOpen())
            gShmMng.mCloseSHM();
        // The keys are the configuration segment, the HA segment that the fixture's configuration
        // names, and the one chosen with -k. Deleting them here also covers a test that stopped
        // early; a negative id means there is nothing under the key.
        for (int key : {CFGSHM_KEY, 0x7201, 0x7301}) {
            xi32 id = uShmIsExist(key);
            if (id >= 0)
                uShmDelete(id);
        }
    }
    std::string me;
    // Stays null when SetUp ends early, which the reset in TearDown allows.
    std::unique_ptr<HaConfigFromScfg> src;
};

} // namespace

TEST_F(HaCfgScfg, CapacitiesAreRecordsHeldPlusOne) {
    // Preset to 100 so that values left unwritten would show. Three clusters, five servers and two
    // virtual IPs give 4, 6 and 3.
    xui32 a = 100, b = 100, v = 100;
    src->GetMaxCapa(&a, &b, &v);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(v, 3u);
    xui32 only = 0;
    src->GetMaxCapa(nullptr, &only, nullptr);
    EXPECT_EQ(only, 6u);
}

TEST_F(HaCfgScfg, HostsServersAndClusters) {
    EXPECT_EQ(src->mMyHostID, 1);
    IpcID id;
    // All bits are set beforehand to show that this source writes the top byte too: host 1, block
    // 7 and the argument 1 give 0x00010701.
    id.ipcid_i = 0xFFFFFFFF;
    ASSERT_TRUE(src->GetMyIpcID("SLD", 1, &id));
    EXPECT_EQ(id.ipcid_i, 0x00010701u); // the spare byte cleared
    EXPECT_FALSE(src->GetMyIpcID("NONE", 1, &id));
    xBlockID b = 0;
    ASSERT_TRUE(src->GetBlockName2ID("DBRM", &b));
    EXPECT_EQ(b, 9);

    std::vector<HaCfgHost> hosts(HA_CFG_MAX_HOST);
    ASSERT_EQ(src->GetHostList(hosts.data()), 2u);
    // Block 7 appears twice in the host's list, and the duplicate is kept.
    EXPECT_EQ(std::string(haCfgHost2Str(&hosts[0])),
              "name[" + me + "] hostID[1] blkNum[4] blkIDList[7,9,3,7]");

    std::vector<HaCfgVServer> vs(HA_CFG_MAX_VSERVER);
    ASSERT_EQ(src->GetVServerList(1, vs.data()), 3u);
    EXPECT_STREQ(haCfgVServer2Str(&vs[1]),
                 "vserverID[2] name[VS2] vclustID[1] hostID[1] blknum[4] blkList[7,9,3,7]");
    EXPECT_EQ(vs[2].mVCID, 2);
    // Reusing the array: server 4, which no cluster lists, does not take
    // the cluster id of the record that lay there before.
    LogCapture log(LOG_MIN, LOG_APP);
    ASSERT_EQ(src->GetVServerList(2, vs.data()), 2u);
    EXPECT_HAS(log.stop(), "GetVClustIDByVServerID : virtual server[4] have no information");
    EXPECT_EQ(vs[0].mVSID, 4);
    EXPECT_EQ(vs[0].mVCID, 0);
    std::vector<HaCfgVServer>& vs2 = vs;
    // Host 2 runs servers 4 and 5; the second belongs to cluster 3, so the failed look-up for
    // server 4 does not disturb the record after it.
    EXPECT_EQ(vs2[1].mVCID, 3);

    // Servers 1 and 2 of cluster 1 run here: the cluster is listed once.
    std::vector<HaCfgVClust> vc(HA_CFG_MAX_VCLUST);
    // The environment source lists a cluster once per local server, this one once in all. Callers
    // that count the result must not assume either.
    ASSERT_EQ(src->GetMyVClustList(vc.data()), 2u);
    EXPECT_STREQ(haCfgVClust2Str(&vc[0]), "vclustID[1] name[VC1] type[SIP] vsnum[2] vsList[1,2]");
    EXPECT_EQ(vc[1].mVCID, 2);
    ASSERT_NE(src->GetVClust(3), nullptr);
    EXPECT_EQ(src->GetVClust(3)->mVServer[0], 5);
    EXPECT_EQ(src->GetVClust(9), nullptr);

    xVClustID v = 0;
    ASSERT_TRUE(src->GetVClustIDByVServerID(5, &v));
    EXPECT_EQ(v, 3);
    xHostID h = 0;
    ASSERT_TRUE(src->GetHostName2ID("remote-b", &h));
    EXPECT_EQ(h, 2);
    char name[64];
    ASSERT_TRUE(src->GetHostID2Name(2, name));
    EXPECT_STREQ(name, "remote-b");
    char value[64];
    EXPECT_FALSE(src->GetParamValue("HA_PORT", value));
}

// Texts longer than the HA records' fields are cut and lists longer than
// theirs clamped, each with a line.
TEST_F(HaCfgScfg, VirtualIpsAndLinkSetsStayInsideTheirRecords) {
    std::vector<HaCfgVIP> vip(HA_CFG_MAX_VIP);
    LogCapture log(LOG_MIN, LOG_APP);
    // The second address has 63 characters and three link sets, so one record exercises both the
    // cut to 46 and the clamp to 2.
    ASSERT_EQ(src->GetVIPList(vip.data()), 2u);
    std::string out = log.stop();
    EXPECT_HAS(out, "SetVClustIP : address of [2] cut to 46 characters (63 given)");
    EXPECT_HAS(out, "SetVClustIP : link-set count of [2] clamped to 2 (3 given)");
    EXPECT_EQ(std::string(vip[1].mIP), std::string(46, 'a'));
    EXPECT_EQ(vip[1].mLinkSetNum, 2u);
    EXPECT_EQ(vip[1].mLinkSetID[1], 2u);
    EXPECT_STREQ(haCfgVIP2Str(&vip[0]), "name[VIP1] vclustIP[10.0.0.1] netmask[255.255.255.0] "
                                        "vclustID[1] linksetnum[1] linksetlist[1]");
    // This host's clusters are 1 and 2: only VIP 1 is ours.
    ASSERT_EQ(src->GetMyVIPList(vip.data()), 1u);
    EXPECT_EQ(vip[0].mVIPID, 1u);

    std::vector<HaCfgLinkSet> ls(HA_CFG_MAX_LINKSET);
    ASSERT_EQ(src->GetMyLinkSet(ls.data()), 2u);
    EXPECT_EQ(ls[1].mLinkNum, 2u);
    EXPECT_EQ(std::string(ls[1].mLinkList[1]), std::string(46, 'k'));
    EXPECT_EQ(src->GetLinkSetList(2, ls.data()), 1u);
    // Unlike the environment source, which points into its table, this one returns a shared record
    // that the next successful call overwrites. Copy it if two link sets are needed at once.
    HaCfgLinkSet* first = src->GetLinkSet(1);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->mLinkList[0], "lo");
    HaCfgLinkSet* second = src->GetLinkSet(3);
    EXPECT_EQ(second, first); // one static, now holding link set 3
    EXPECT_STREQ(first->mLinkList[0], "eth1");
    EXPECT_EQ(src->GetLinkSet(7), nullptr);
}

// The builder sizes the segment from the same configuration as this
// process, so this process's look-ups read what the builder stored.
TEST_F(HaCfgScfg, BuilderSegmentReadByAnotherProcess) {
    std::string out;
    ASSERT_EQ(run(kHaTool + " create", &out), 0) << out;
    // Each pair is records stored and capacity. Four of the five servers are stored, since server
    // 4 belongs to no cluster, while the capacity of 6 still counts it.
    EXPECT_EQ(out, "key 0x7201 size " + std::to_string(HaShm::mSegmentSize(4, 6, 3)) +
                       " vclust 3/4 vserver 4/6 vip 2/3\n");

    key_t key = 0;
    // With the configuration client open, the key comes from the loaded configuration and not from
    // the default.
    haUtilGetShmKey(&key);
    ASSERT_EQ(key, 0x7201);
    // Attaches to the existing segment instead of creating it. The source passed in must give the
    // same capacities as the builder's.
    std::unique_ptr<HaShm> shm(new HaShm(uFalse, key, src.get()));
    ASSERT_TRUE(shm->mIsValid);
    EXPECT_EQ(shm->mMyHostID, 1);

    HaVClust vc[256];
    xui8 ids[256];
    xui32 n = 0;
    // By block id, each cluster with a server holding block 7 comes once, whatever the host.
    ASSERT_TRUE(shm->mGetVClustByBlockID(7, vc, &n));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(vc[0].mID, 1);
    EXPECT_EQ(vc[1].mID, 2);
    EXPECT_EQ(vc[2].mID, 3);
    // An IPC id names a block on one host, so only the servers of host 1 count here, and the
    // answer has one entry per server.
    IpcID ipc = scfgtest::ipc(1, 7, 0);
    ASSERT_TRUE(shm->mGetVClustByIpcID(&ipc, vc, &n));
    ASSERT_EQ(n, 3u); // servers 1, 2 and 3: cluster 1 twice
    EXPECT_EQ(vc[0].mID, 1);
    EXPECT_EQ(vc[1].mID, 1);
    EXPECT_EQ(vc[2].mID, 2);
    ASSERT_TRUE(shm->mGetVServerIDByBlockID(3, ids, &n));
    EXPECT_EQ(std::vector<xui8>(ids, ids + n), (std::vector<xui8>{2, 3}));
    EXPECT_EQ(shm->mGetVServer(4, nullptr), nullptr); // no cluster: not stored
    xVServerID s = 0;
    ASSERT_TRUE(shm->mGetMyVServerIDByVClust(1, &s));
    EXPECT_EQ(s, 1);
    // Cluster 3 exists, but its server 5 runs on host 2, so this host has no server of its own to
    // report.
    EXPECT_FALSE(shm->mGetMyVServerIDByVClust(3, &s));
    xVClustID c = 0;
    ASSERT_TRUE(shm->mGetVClustIDByVIP("10.0.0.1", &c));
    EXPECT_EQ(c, 1);
    HaVIP vip;
    ASSERT_NE(shm->mGetVIP(2, &vip), nullptr);
    // The segment receives the address as the source had already cut it.
    EXPECT_EQ(strlen(vip.mIP), 46u);
    EXPECT_EQ(vip.mLinkSetNum, 2u);
    ASSERT_NE(shm->mGetVClust(3, &vc[0]), nullptr);
    // The configuration ties virtual IP 2 to cluster 3; the segment also keeps the link in the
    // other direction.
    EXPECT_EQ(vc[0].mVIPNum, 1u);
    EXPECT_EQ(vc[0].mVIPID[0], 2u);

    // Status and mode set by the builder show at once.
    ASSERT_EQ(run(kHaTool + " status 2 STANDBY", &out), 0) << out;
    HaStatus st = haStatus_UNKNOWN;
    ASSERT_TRUE(shm->mGetHaStatus(2, &st));
    EXPECT_EQ(st, haStatus_STANDBY);
    // The tool exits with 1 when the request is well formed but cannot be met, here for a server
    // that is not stored, and with 2 when it does not know the word.
    EXPECT_EQ(run(kHaTool + " status 4 ACTIVE", &out), 1);
    EXPECT_EQ(run(kHaTool + " status 2 BUSY", &out), 2);
    ASSERT_EQ(run(kHaTool + " mode 2", &out), 0) << out;
    HaMode m;
    ASSERT_TRUE(shm->mGetHaMode(&m));
    EXPECT_EQ(m, haMode_LockedRunning);

    ASSERT_EQ(run(kHaTool + " print", &out), 0) << out;
    EXPECT_HAS(out, "mode 2 haMode_LockedRunning\n");
    EXPECT_HAS(out, "vclust VClust[1:VC1] type[SIP] vsnum[2] [1,2] vipnum[1] [1]\n");
    EXPECT_HAS(
        out, "vserver VServer[2:VS2] status[STANDBY] vclustID[1] hostID[1] blknum[4] [7,9,3,7]\n");
    EXPECT_HAS(out, "<HaShmVIPArray> Size[168]\n");

    shm.reset();
    ASSERT_EQ(run(kHaTool + " remove", &out), 0) << out;
    EXPECT_LT(uShmIsExist(0x7201), 0);
    // After the removal the key finds nothing, so print fails instead of creating a segment.
    EXPECT_EQ(run(kHaTool + " print", &out), 1);
}

// Without a topology (no X_CLUST_L, no configuration segment) nothing is
// created.
TEST(HaShmTool, RefusesToCreateWithoutTopology) {
    struct stat st;
    ASSERT_EQ(stat(kHaTool.c_str(), &st), 0) << "build vorm-hashm first";
    std::string out;
    EXPECT_EQ(run(kHaTool + " create", &out), 1);
    EXPECT_HAS(out, "no topology");
    // 0x3001 is the key used when no configuration supplies one, so a segment created by mistake
    // would appear there.
    EXPECT_LT(uShmIsExist(0x3001), 0);
    EXPECT_EQ(run(kHaTool + " bogus", &out), 2);
}

// From an environment topology the builder sizes the segment as every
// process of that environment does (512/1024/1024).
TEST_F(HaCfgScfg, BuilderFromEnvironmentTopology) {
    const std::string me2 = me;
    std::vector<std::pair<std::string, std::string>> vars = {
        {"X_CLUST_L", "vc1"},        {"C_vc1", "1 SIP 2 11 12"},
        {"X_SERVER_L", "vs11 vs12"}, {"S_vs11", "11 3 1 40"},
        {"S_vs12", "12 4 1 40"},     {"X_HOST_L", me2 + " other"},
        {"H_" + me2, "3 1 40"},      {"H_other", "4 1 40"},
        {"X_VIP_L", "v7"},           {"V_v7", "7 10.0.0.7 255.0.0.0 1 0"},
        {"X_BLOCK_L", "SLD"},        {"B_SLD", "40 30009"}};
    // Set in this process so that the tool started below inherits them. The fixture's
    // configuration segment is loaded as well, but X_CLUST_L takes precedence.
    for (auto& v : vars)
        setenv(v.first.c_str(), v.second.c_str(), 1);
    std::string out;
    const int rc = run(kHaTool + " -k 0x7301 create", &out);
    // Created while the variables are still set, since they are read during creation; the object
    // keeps working after they are gone.
    std::unique_ptr<HaConfigFromEnv> env(HaConfigFromEnv::create());
    // Unset before the first assertion, because a failed one would leave the test and hand this
    // topology to later tests.
    for (auto& v : vars)
        unsetenv(v.first.c_str());
    ASSERT_EQ(rc, 0) << out;
    // The records are few, but the capacities are the fixed ones of the environment source, not
    // records plus one.
    EXPECT_EQ(out, "key 0x7301 size " + std::to_string(HaShm::mSegmentSize(512, 1024, 1024)) +
                       " vclust 1/512 vserver 2/1024 vip 1/1024\n");
    // The environment source is passed here and not src, whose smaller capacities would not fit
    // this segment.
    std::unique_ptr<HaShm> shm(new HaShm(uFalse, 0x7301, env.get()));
    ASSERT_TRUE(shm->mIsValid);
    EXPECT_EQ(shm->mMyHostID, 3);
    xVServerID s = 0;
    ASSERT_TRUE(shm->mGetMyVServerIDByVClust(1, &s));
    // Cluster 1 has servers 11 and 12; only 11 is on host 3, this host, so it is the one returned.
    EXPECT_EQ(s, 11);
    HaVServer vs[256];
    xui32 n = 0;
    ASSERT_TRUE(shm->mGetVServerByHostID(4, vs, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(vs[0].mID, 12);
    EXPECT_EQ(vs[0].mVClustID, 1);
}
