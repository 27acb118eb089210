// The segment source over a configuration segment loaded by the supervisor
// stand-in and an HA segment built by the HA stand-in (both other
// processes): answers, failure lines and the local-host wildcard.
#include "HaApi.h"
#include "IpcCfg.h"
#include "IpcUtil.h"
#include "ScfgTestSeg.h"
#include "ScfgToolFixture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

const std::string kFixture = std::string(VORM_TEST_SOURCE_DIR) + "/tests/Ipc/fixtures/ipccfg.txt";

// The segments are made once for the suite: the HA client keeps its
// process-wide source, which must see the same configuration throughout.
class ScfgCfg : public ::testing::Test {
  protected:
    // Problems are not reported here but stored in skip, and SetUp then skips each test with that
    // reason. An empty skip means that the segments are ready.
    static void SetUpTestSuite() {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        struct stat st;
        if (stat(kCfgTool.c_str(), &st) != 0 || stat(kHaTool.c_str(), &st) != 0) {
            skip = "build vorm-cfgseg and vorm-hashm first";
            return;
        }
        me = hostName();
        if (me.empty() || me.size() > 63) {
            skip = "host name does not fit a host record: '" + me + "'";
            return;
        }
        // Preset for the first step, which has no output of its own to report. The later commands
        // get the same string for their output, so the skip reason speaks of the step that failed.
        std::string out = "cannot read " + kFixture;
        loaded = fixtureForHost(kFixture, me, "/tmp/ipccfg.txt");
        loaded = loaded && run(kCfgTool + " load /tmp/ipccfg.txt", &out) == 0;
        loaded = loaded && run(kHaTool + " create", &out) == 0;
        // These states decide the answers on roles further down: server 1 is active, server 2 is
        // standby, and server 3 counts as a standby without an active partner.
        for (const char* s : {" status 1 ACTIVE", " status 2 STANDBY", " status 3 SBY_ALONE"})
            loaded = loaded && run(kHaTool + s, &out) == 0;
        if (!loaded)
            skip = "fixture not loaded: " + out;
    }
    // Closes this process's clients first and then deletes the segments by key. Keys without a
    // segment are passed over, so it also works after a setup that ended early.
    static void TearDownTestSuite() {
        haClose();
        if (scfgIsOpen())
            scfgClose();
        for (int key : {CFGSHM_KEY, 0x7201}) {
            xi32 id = uShmIsExist(key);
            if (id >= 0)
                uShmDelete(id);
        }
    }
    void SetUp() override {
        if (!skip.empty())
            GTEST_SKIP() << skip;
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        // Each test gets its own source object, valid from construction, but the clients behind it
        // belong to the process. Open() is called every time, so a test does not depend on how the
        // one before left them.
        src.reset(new IpcConfigFromScfg());
        ASSERT_TRUE(src->mIsValid);
        ASSERT_TRUE(src->Open());
    }
    void TearDown() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
    // Static because the suite setup fills them before the first test object exists.
    static std::string me, skip;
    static bool loaded;
    std::unique_ptr<IpcConfigFromScfg> src;
};

std::string ScfgCfg::me;
std::string ScfgCfg::skip;
bool ScfgCfg::loaded = false;

} // namespace

// What the IPC entity asks while it is built, in its order.
TEST_F(ScfgCfg, EntityStartQuestions) {
    IpcID id;
    // All bits are set beforehand to show that this source writes the whole word: the top byte
    // comes back as 00, where the environment source leaves it alone. Host 1, block 7 and instance
    // 1 give 0x00010701.
    id.ipcid_i = 0xFFFFFFFF;
    ASSERT_TRUE(src->GetMyIpcID("SLD", 1, &id));
    EXPECT_EQ(id.ipcid_i, 0x00010701u);
    char name[64];
    ASSERT_TRUE(src->HostID2Name(id, name));
    EXPECT_EQ(std::string(name), me);
    xui16 port = 0;
    ASSERT_TRUE(src->GetBlkID2Port(7, &port, 1));
    EXPECT_EQ(port, 30010);
    // Starts at a value other than the expected one, so a call that stored nothing would be
    // noticed.
    BkIPvMode mode = bkIPvModeAll;
    ASSERT_TRUE(src->GetIpcIpMode(1, &mode));
    EXPECT_EQ(mode, bkIPvModeV4);
    ASSERT_TRUE(src->GetMyIpcID("ICSM", 0, &id));
    EXPECT_EQ(id.ipcid_i, 0x00010100u);
    ASSERT_TRUE(src->GetMyIpcID("ICRD", 0, &id));
    EXPECT_EQ(id.ipcid_i, 0x00010200u);
    int relays = -1;
    ASSERT_TRUE(src->GetInstMaxOfBlk("ICRD", &relays));
    EXPECT_EQ(relays, 2);
    // With a maximum of 2 the loop asks for channels 0 and 1 of block 2, which have consecutive
    // ports: 30011 and 30012.
    for (xuc8 ch = 0; ch < relays; ++ch) {
        ASSERT_TRUE(src->GetBlkID2Port(2, &port, ch));
        EXPECT_EQ(port, 30011 + ch);
    }
    ASSERT_TRUE(src->GetBlkID2Port(1, &port, 0));
    EXPECT_EQ(port, 30001);

    // The host's IPC address, by id and by the local-host wildcard.
    xc8 addr[64];
    // The wildcard stands for this machine and gives the address of host 1, together with its IP
    // version.
    ASSERT_TRUE(src->HostID2IpcAddr(IPC_HOST_LOCAL, &mode, addr, sizeof(addr)));
    EXPECT_STREQ(addr, "127.0.0.2");
    EXPECT_EQ(mode, bkIPvModeV4);
    // Host 2 has an IPv6 address, so the mode is seen to follow the host asked for and not the
    // machine that asks.
    ASSERT_TRUE(src->HostID2IpcAddr(2, &mode, addr, sizeof(addr)));
    EXPECT_STREQ(addr, "fd00::2");
    EXPECT_EQ(mode, bkIPvModeV6);
    ASSERT_TRUE(src->GetIpcIpMode(2, &mode));
    EXPECT_EQ(mode, bkIPvModeV6);
    ASSERT_TRUE(src->HostID2McLocAddr(1, &mode, addr, sizeof(addr)));
    EXPECT_STREQ(addr, "127.0.0.3");
}

// Each failure is one MIN line with the client's result.
TEST_F(ScfgCfg, FailureLines) {
    IpcID id;
    xBlockID b = 0;
    char name[64];
    xui16 port = 0;
    int max = 0;
    xHostID h = 0;
    xc8 value[64];
    BkIPvMode mode = bkIPvModeAll;
    xc8 addr[64];
    IpcPhysicalID virt;
    // The block id in this address is a valid one, so the failure can come only from the address
    // choice.
    virt.u.mChoice = IpcAddrChoice_VirClustAct;
    virt.u.mBlkID = 7;

    // One capture spans all the failing calls, and the texts are compared together afterwards.
    LogCapture cap(LOG_MIN, LOG_LIBIPCA);
    // Instance 5 lies above the block's maximum of 2. This source refuses it, and likewise
    // instance 3 of block 2 below.
    EXPECT_FALSE(src->GetMyIpcID("SLD", 5, &id));
    EXPECT_FALSE(src->BlkName2ID("NONE", &b));
    EXPECT_FALSE(src->BlkID2Name(8, name));
    EXPECT_FALSE(src->GetBlkID2Port(2, &port, 3));
    EXPECT_FALSE(src->GetInstMaxOfBlk("NONE", &max));
    EXPECT_FALSE(src->GetInstMaxOfBlk(virt, &max));
    // The cast selects the overload that takes a bare host id, not the one for a whole IpcID.
    EXPECT_FALSE(src->HostID2Name((xHostID)5, name));
    EXPECT_FALSE(src->HostName2ID("nobody", &h));
    EXPECT_FALSE(src->GetParamValue("NONE", value));
    EXPECT_FALSE(src->HostID2IpcAddr(5, &mode, addr, sizeof(addr)));
    // The multicast-local look-up passes 253 on unchanged.
    EXPECT_FALSE(src->HostID2McLocAddr(IPC_HOST_LOCAL, &mode, addr, sizeof(addr)));
    std::string out = cap.stop();
    // The address text is made with the library's own formatter, so the expected line follows it
    // if its form changes.
    xc8 virtText[IPC_ADDR_STR_LEN];
    // The result in brackets depends on the look-up: an unknown host is 5:NOT_EXIST when its name
    // is asked for but 1:FAIL when its address is. Each line is therefore checked with its own
    // code.
    for (const std::string& line : {
             std::string("GetMyIpcID : hostID[1] blkname[SLD] inst[5]. Err[5:NOT_EXIST]"),
             std::string("BlkName2ID : blkName[NONE] Fail. err[1:FAIL]"),
             std::string("BlkID2Name : blockID[8]"),
             std::string("GetBlkID2Port : blkID[2] instID[3] Fail[1:FAIL]"),
             std::string("GetInstMaxOfBlk : get blockID[NONE] Fail"),
             "GetInstMaxofBlk : invalid address[" +
                 std::string(ipcUtilPhAddID2Str(virt, virtText)) + "]",
             std::string("HostID2Name : hostID[5] Fail. Err[5:NOT_EXIST]"),
             std::string("HostName2ID : hostname[nobody] Fail. Err[5:NOT_EXIST]"),
             std::string("GetParamValue : NONE Fail. err[5:NOT_EXIST]"),
             std::string("HostName2IpcAddr : hostID[5] Fail. Err[1:FAIL]"),
             std::string("HostName2McLocAddr : hostID[253] Fail. Err[5:NOT_EXIST]"),
         })
        EXPECT_HAS(out, line);

    // GetIpcIpMode writes under the application bit.
    LogCapture cap2(LOG_MIN, LOG_APP);
    // The null output pointer is reported and refused, not written through. The expected "(nil)"
    // is how glibc prints a null pointer.
    EXPECT_FALSE(src->GetIpcIpMode(1, nullptr));
    EXPECT_FALSE(src->GetIpcIpMode(5, &mode));
    out = cap2.stop();
    EXPECT_HAS(out, "GetIpcIpMode >> input parameter is NULL. ipmode((nil)) ");
    EXPECT_HAS(out, "GetIpcIpMode >> can't find hostID(5)'s IPC address");
}

TEST_F(ScfgCfg, BlocksAndHosts) {
    xBlockID b = 0;
    ASSERT_TRUE(src->BlkName2ID("DBRM", &b));
    EXPECT_EQ(b, 9);
    char name[64];
    ASSERT_TRUE(src->BlkID2Name(2, name));
    EXPECT_STREQ(name, "ICRD");
    // The configured maximum is a byte, stored whole in the int.
    int max = 0;
    // The cast selects the overload by block id, as opposed to the ones by name and by address.
    ASSERT_TRUE(src->GetInstMaxOfBlk((xBlockID)9, &max));
    EXPECT_EQ(max, 255);
    IpcPhysicalID ph;
    ph.u.mBlkID = 7;
    ASSERT_TRUE(src->GetInstMaxOfBlk(ph, &max));
    EXPECT_EQ(max, 2);
    xHostID h = 0;
    ASSERT_TRUE(src->HostName2ID("remote-b", &h));
    EXPECT_EQ(h, 2);
    xc8 value[64];
    ASSERT_TRUE(src->GetParamValue("VORM_PORT", value));
    EXPECT_STREQ(value, "30009");

    xHostID hosts[IPC_CFG_MAX_HOST];
    xui32 n = 0;
    ASSERT_TRUE(src->GetHostList(hosts, &n));
    EXPECT_EQ(std::vector<xHostID>(hosts, hosts + n), (std::vector<xHostID>{1, 2}));
    // Block 9 is configured on host 1 alone, which shows that the list is filtered and not simply
    // all hosts.
    ASSERT_TRUE(src->GetHostList4BlockID(9, hosts, &n));
    EXPECT_EQ(std::vector<xHostID>(hosts, hosts + n), (std::vector<xHostID>{1}));
    xBlockID blocks[IPC_CFG_MAX_BLOCK];
    ASSERT_TRUE(src->GetBlockList4HostID(2, blocks, &n));
    EXPECT_EQ(std::vector<xBlockID>(blocks, blocks + n), (std::vector<xBlockID>{1, 2, 7}));
}

// Unlike the environment source, this one takes the roles from the HA states set in the suite
// setup, not from the order of servers in a cluster.
TEST_F(ScfgCfg, VirtualServersAndClusters) {
    xVServerID s = 0;
    ASSERT_TRUE(src->VirServerName2ID("VS2", &s));
    EXPECT_EQ(s, 2);
    xVClustID vc = 0;
    ASSERT_TRUE(src->VirClustName2ID("VC2", &vc));
    EXPECT_EQ(vc, 2);
    xHostID h = 0;
    ASSERT_TRUE(src->VirServerID2HostID(2, &h));
    EXPECT_EQ(h, 2);
    // Server 1 was set to ACTIVE and runs on host 1; server 2 was set to STANDBY and runs on host
    // 2.
    ASSERT_TRUE(src->VirClustID2ActHostID(1, &h));
    EXPECT_EQ(h, 1);
    ASSERT_TRUE(src->VirClustID2SByHostID(1, &h));
    EXPECT_EQ(h, 2);
    EXPECT_TRUE(src->IsActVirServer(1));
    EXPECT_FALSE(src->IsActVirServer(2));
    EXPECT_TRUE(src->IsSByVirServer(2));
    // A server in state SBY_ALONE counts as a standby too.
    EXPECT_TRUE(src->IsSByVirServer(3));

    xVServerID vs[IPC_CFG_MAX_VSERVER];
    xui32 n = 0;
    ASSERT_TRUE(src->GetVServerList4HostID(1, vs, &n));
    EXPECT_EQ(std::vector<xVServerID>(vs, vs + n), (std::vector<xVServerID>{1, 3}));
    ASSERT_TRUE(src->GetAllVServerList(vs, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(src->GetVServerList4BlockID(7, vs, &n));
    EXPECT_EQ(n, 3u);
    xVClustID vcs[IPC_CFG_MAX_VCLUST];
    // All three servers run block 7, and two of them share cluster 1, so the three servers come
    // down to two clusters.
    ASSERT_TRUE(src->GetVClustList4BlockID(7, vcs, &n));
    EXPECT_EQ(std::vector<xVClustID>(vcs, vcs + n), (std::vector<xVClustID>{1, 2}));
    xBlockID blocks[IPC_CFG_MAX_BLOCK];
    ASSERT_TRUE(src->GetBlockList4VServerID(1, blocks, &n));
    EXPECT_EQ(n, 4u);

    // Active first; a cluster with only a standby gives that one alone.
    struct Case {
        IpcAddrChoice choice;
        xVClustID vc;
        bool ok;
        std::vector<xVServerID> want;
    } cases[] = {
        {IpcAddrChoice_VirClustAll, 1, true, {1, 2}}, {IpcAddrChoice_VirClustAct, 1, true, {1}},
        {IpcAddrChoice_VirClustSBy, 1, true, {2}},    {IpcAddrChoice_VirClustAll, 2, true, {3}},
        {IpcAddrChoice_VirClustAct, 2, false, {}},    {IpcAddrChoice_VirServer, 1, false, {}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.choice) + "/" + std::to_string(k.vc));
        n = 99;
        // An active server asked of cluster 2, which has only a standby, makes the call fail. The
        // environment source answers a role that nobody holds with success and a count of 0, so
        // callers that serve both must handle either form.
        EXPECT_EQ(src->VirClustID2VirServerID(k.choice, k.vc, vs, &n), k.ok ? uTrue : uFalse);
        // After a failure the count and the array are not examined, since nothing is promised
        // about them.
        if (k.ok) {
            EXPECT_EQ(std::vector<xVServerID>(vs, vs + n), k.want);
        }
    }
    LogCapture cap(LOG_MIN, LOG_LIBIPCA);
    EXPECT_FALSE(src->VirClustID2VirServerID(IpcAddrChoice_VirClustAct, 2, vs, &n));
    EXPECT_FALSE(src->VirClustID2VirServerID(IpcAddrChoice_Physical, 2, vs, &n));
    EXPECT_FALSE(src->VirClustID2ActHostID(2, &h));
    EXPECT_FALSE(src->VirServerID2HostID(9, &h));
    std::string out = cap.stop();
    EXPECT_HAS(out,
               "VirClustIDVirServerID : choice[vir_clust_act] clustID[2] have  no virtual server");
    EXPECT_HAS(out, "VirClustID2VirServerID : not supported choice[physical]");
    // The expected text stops after the result number, so the name printed behind it is left open
    // here and in the next check.
    EXPECT_HAS(out, "VirClustID2ActHostID : get act hostID in virtual clust[2]. Fail Err[3:");
    EXPECT_HAS(out, "VirServerID2HostID : get hostID for virtual serverID[9]. Fail Err[2:");
}

// Close closes both clients for the process; Open opens them again.
TEST_F(ScfgCfg, CloseAndOpenAgain) {
    // The close reaches past this object: the configuration client is shut for the whole process,
    // which scfgIsOpen() confirms.
    EXPECT_TRUE(src->Close());
    EXPECT_FALSE(scfgIsOpen());
    LogCapture cap(LOG_MIN, LOG_LIBIPCA);
    xBlockID b = 0;
    // A look-up does not open the client again by itself; it fails with NOT_OPEN until Open() is
    // called.
    EXPECT_FALSE(src->BlkName2ID("SLD", &b));
    EXPECT_HAS(cap.stop(), "BlkName2ID : blkName[SLD] Fail. err[2:NOT_OPEN]");
    // The same object can be used again after Open(), and the segments were not touched by the
    // close, so the old answer comes back.
    ASSERT_TRUE(src->Open());
    ASSERT_TRUE(src->BlkName2ID("SLD", &b));
    EXPECT_EQ(b, 7);
}
