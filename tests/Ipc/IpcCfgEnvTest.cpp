// The environment topology: the parse of the list and item variables (its
// lines, limits and what it skips, cuts and clamps) and the look-ups that
// answer from the tables.
#include "IpcCfg.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using scfgtest::LogCapture;

namespace {

// The zeroed buffer and the size less one keep the text terminated even when a long name is cut.
// If the call fails the result is an empty string, which SetUp turns into a skip.
std::string hostName() {
    char h[128] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

// Sets variables for one test and removes them again.
class EnvCfg : public ::testing::Test {
  protected:
    // The host name becomes both an entry of X_HOST_L and part of the variable name H_<host>, so
    // it has to pass the parser's 63-character name limit before a test can rely on it.
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        me = hostName();
        if (me.empty() || me.size() > 63)
            GTEST_SKIP() << "host name does not fit a host record: '" << me << "'";
        // The list variables are cleared because a value inherited from the shell would be parsed
        // by build() along with the test's own. Item variables left in the environment do no harm,
        // since an item is reached through a name in its list.
        for (const char* v : {"X_CLUST_L", "X_SERVER_L", "X_HOST_L", "X_VIP_L", "X_LINKSET_L",
                              "X_BLOCK_L", "X_PARAM_L"})
            unsetenv(v);
    }
    void TearDown() override {
        // A name that was set twice stands here twice; removing a variable that is already gone is
        // harmless.
        for (const std::string& n : names)
            unsetenv(n.c_str());
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
    // The overwrite flag of 1 matters: a test may call setTopology() and then replace one value,
    // as the second half of ParseLinesAndOwnHost does with X_HOST_L. The name is recorded so that
    // TearDown can remove it.
    void set(const std::string& n, const std::string& v) {
        setenv(n.c_str(), v.c_str(), 1);
        names.push_back(n);
    }
    // The map hands the variables over in key order, not in the order written. That is enough,
    // because the parse starts only when build() is called, after all of them are set.
    void set(const std::map<std::string, std::string>& vars) {
        for (const auto& kv : vars)
            set(kv.first, kv.second);
    }
    // A two-cluster topology: cluster 1 has servers 1 (active, host 1) and
    // 2 (standby, host 2), cluster 2 only server 3 (host 1). Server 3 is
    // also listed by cluster 3, after cluster 2. Host 1 is this machine and
    // lists block 7 twice.
    void setTopology() {
        set({{"X_CLUST_L", "C1 C2 C3"},
             {"C_C1", "1 SIP 2 1 2"},
             {"C_C2", "2 OAMS 1 3"},
             {"C_C3", "3 SIP 1 3"},
             {"X_SERVER_L", "S1 S2 S3 S4"},
             {"S_S1", "1 1 2 7 9"},
             {"S_S2", "2 2 1 7"},
             {"S_S3", "3 1 1 9"},
             {"S_S4", "4 2 0"},
             {"X_HOST_L", me + " remote-b"},
             {"H_" + me, "1 3 7 9 7"},
             {"H_remote-b", "2 1 7"},
             {"X_VIP_L", "VIP1"},
             {"V_VIP1", "1 10.0.0.1 255.255.255.0 1 2 1 2"},
             {"X_LINKSET_L", "LS1"},
             {"LS_LS1", "1 1 127.0.0.2 255.0.0.0 2 lo eth0"},
             {"X_BLOCK_L", "ICRD SLD DBRM WRAP"},
             {"B_ICRD", "2 30011 2"},
             {"B_SLD", "7 900 3"},
             {"B_DBRM", "9 30100 255"},
             {"B_WRAP", "11 65535 1"},
             {"X_PARAM_L", "VORM_PORT"},
             {"P_VORM_PORT", "30009"}});
    }
    // Makes a new source from the environment as it stands at this moment, so variables must be
    // set before the call and later changes need another build(). The capture spans only create(),
    // which keeps the lines of later look-ups out of the returned log. The caller owns the source;
    // a null log pointer drops the text.
    std::unique_ptr<IpcConfigFromEnv> build(std::string* log = nullptr) {
        LogCapture cap(LOG_INFO | LOG_MIN | LOG_DEB3, LOG_LIBIPCA | LOG_APP);
        std::unique_ptr<IpcConfigFromEnv> c(IpcConfigFromEnv::create());
        std::string out = cap.stop();
        if (log != nullptr)
            *log = out;
        return c;
    }
    // Name of this machine, read again in SetUp for each test.
    std::string me;
    // Variables set by the running test, kept for removal.
    std::vector<std::string> names;
};

} // namespace

// Checks how item variables turn into records and summary lines. C_C1 "1 SIP 2 1 2" reads as id 1,
// type SIP, two servers, 1 and 2; S_S3 "3 1 1 9" reads as id 3, host 1, one block, 9. A count thus
// precedes each variable-length list.
TEST_F(EnvCfg, ParseLinesAndOwnHost) {
    setTopology();
    std::string log;
    auto c = build(&log);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->mIsValid);
    // The own host id comes from the record whose name equals this machine's host name, here
    // H_<host> with id 1.
    EXPECT_EQ(c->mMyHostID, 1);
    EXPECT_EQ(c->mVClustNum, 3u);
    EXPECT_EQ(c->mVServerNum, 4u);
    EXPECT_EQ(c->mHostNum, 2u);
    EXPECT_EQ(c->mVIPNum, 1u);
    EXPECT_EQ(c->mLinkSetNum, 1u);
    EXPECT_EQ(c->mBlockNum, 4u);
    EXPECT_EQ(c->mParamNum, 1u);
    // Each expected text is looked for anywhere in the captured log, so the order of the lines is
    // not checked, only their wording.
    for (const std::string& line :
         {std::string("X_CLUST_L = C1 C2 C3"), std::string("C_C1 = 1 SIP 2 1 2"),
          std::string("X_INKSETt_L = LS1"), std::string("X_PARAM_L = VORM_PORT"),
          std::string("VCLUST : ID[1] Name[C1] Type[SIP] VSNum[2][1:2]"),
          // Server 3 belongs to cluster 2, the first that lists it.
          std::string("VSERVER : ID[3] Name[S3] HostID[1] VCID[2] BlockNum[1][9]"),
          std::string("VSERVER : ID[4] Name[S4] HostID[2] VCID[0] BlockNum[0][]"),
          "Host : ID[1] Name[" + me + "] BlockNum[3][7:9:7]",
          std::string("VIP : ID[1] Name[VIP1] IP[10.0.0.1] Netmask[255.255.255.0] VCID[1] "
                      "LinkSetNum[2][1:2]"),
          std::string("LinkSet : ID[1] Name[LS1] IP[127.0.0.2] Netmask[255.0.0.0] HostID[1] "
                      "LinkNum[2][lo:eth0]"),
          std::string("Block : ID[7] Name[SLD] Port[900] MaxInst[3]"),
          std::string("Param : Name[VORM_PORT] Value[30009]"), "MyHost[" + me + "] HostID[1]"})
        EXPECT_HAS(log, line);
    // Records lie in list order and are indexed by position, not by id: index 2 is S3, the third
    // name in X_SERVER_L. Its cluster id is not part of S_S3 but is filled in from the cluster
    // lists.
    EXPECT_EQ(c->mVServer[2].mVCID, 2);
    // The shared reader writes through this library: its lines name this
    // library's source file.
    for (const char* part : {"X_INKSETt_L = LS1", "VCLUST : ID[1]", "MyHost["})
        EXPECT_HAS(scfgtest::lineWith(log, part), "IpcCfgEnv.cpp");

    // Without this machine among the hosts: host 0, not valid.
    set("X_HOST_L", "remote-b");
    // The new build replaces and destroys the first source. H_<host> is still set, but no list
    // names it any more, so the own host cannot be found.
    c = build(&log);
    EXPECT_FALSE(c->mIsValid);
    EXPECT_EQ(c->mMyHostID, 0);
    EXPECT_HASNT(log, "MyHost[");
    IpcID id;
    // The filled word shows which bytes the call writes. Host 0, block 7 and instance 1 give
    // 000701 in the low three bytes, while the leading AA survives. The call succeeds even though
    // the source is not valid, so callers have to look at mIsValid for that.
    id.ipcid_i = 0xAAFFFFFF;
    ASSERT_TRUE(c->GetMyIpcID("SLD", 1, &id));
    EXPECT_EQ(id.ipcid_i, 0xAA000701u); // the fourth byte is not written
}

// Names, ids, ports and instance counts.
TEST_F(EnvCfg, BlocksHostsAndParameters) {
    setTopology();
    auto c = build();
    // One port look-up: the block, the instance added to its base port, the expected result and
    // the value expected in the output afterwards.
    struct PortCase {
        xBlockID blk;
        xuc8 inst;
        bool ok;
        xui16 port;
    } ports[] = {{7, 0, true, 900},
                 {7, 3, true, 903},
                 {2, 1, true, 30012},
                 {11, 2, true, 1}, // 65535 + 2 cut to 16 bits
                 {8, 0, false, 4242}};
    // The port is base plus instance: 900 + 3 gives 903, and 65535 + 2 = 65537 leaves 1 in 16
    // bits. Block 11 has a maximum instance of 1 and still answers for instance 2, so this look-up
    // does not check the configured maximum.
    for (const PortCase& p : ports) {
        // Puts block and instance into one number for the failure message: block 7, instance 3
        // shows as 7003.
        SCOPED_TRACE(p.blk * 1000 + p.inst);
        // 4242 is no configured port, so finding it afterwards proves that a failed look-up leaves
        // the output alone.
        xui16 port = 4242;
        EXPECT_EQ(c->GetBlkID2Port(p.blk, &port, p.inst), p.ok ? uTrue : uFalse);
        EXPECT_EQ(port, p.port);
    }

    // The maximum can be asked for by block name, by block id or by physical address; the three
    // calls below take one form each.
    int max = -1;
    ASSERT_TRUE(c->GetInstMaxOfBlk("ICRD", &max));
    EXPECT_EQ(max, 2);
    // The cast makes the argument a block id, which selects that overload.
    ASSERT_TRUE(c->GetInstMaxOfBlk((xBlockID)9, &max));
    EXPECT_EQ(max, 255);
    // Only the block id is filled in; the address choice a new object starts with is accepted by
    // the look-up.
    IpcPhysicalID ph;
    ph.u.mBlkID = 7;
    ASSERT_TRUE(c->GetInstMaxOfBlk(ph, &max));
    EXPECT_EQ(max, 3);
    // The block id is still the valid 7, so the refusal that follows can come only from the
    // address choice.
    ph.u.mChoice = IpcAddrChoice_VirServer;
    LogCapture cap(LOG_MIN, LOG_LIBIPCA);
    EXPECT_FALSE(c->GetInstMaxOfBlk(ph, &max));
    EXPECT_HAS(cap.stop(), "GetInstMaxOfBlk : invalid address choice[vir_server]");
    EXPECT_FALSE(c->GetInstMaxOfBlk("NONE", &max));

    xBlockID b = 0;
    ASSERT_TRUE(c->BlkName2ID("DBRM", &b));
    EXPECT_EQ(b, 9);
    // The marker text shows that an unknown block id leaves the caller's buffer unwritten.
    char name[64] = "untouched";
    EXPECT_FALSE(c->BlkID2Name(8, name));
    EXPECT_STREQ(name, "untouched");
    ASSERT_TRUE(c->BlkID2Name(2, name));
    EXPECT_STREQ(name, "ICRD");

    IpcID id;
    // The word is cleared first because this source does not write the fourth byte, and the
    // comparison below covers all four. Host 1, block 2 and instance 0 then give 0x00010200.
    id.ipcid_i = 0;
    ASSERT_TRUE(c->GetMyIpcID("ICRD", 0, &id));
    EXPECT_EQ(id.ipcid_i, 0x00010200u);
    id.ipcid_i = 0;
    EXPECT_FALSE(c->GetMyIpcID("NONE", 0, &id));
    EXPECT_EQ(id.ipcid_s.mHostID, 1); // set before the block is looked up
    // This uses the id left by the failed call above: its host byte was already filled with 1,
    // which is enough to find the host's name.
    ASSERT_TRUE(c->HostID2Name(id, name));
    EXPECT_EQ(std::string(name), me);
    xHostID h = 0;
    ASSERT_TRUE(c->HostName2ID("remote-b", &h));
    EXPECT_EQ(h, 2);

    xc8 value[64];
    ASSERT_TRUE(c->GetParamValue("VORM_PORT", value));
    EXPECT_STREQ(value, "30009");
    EXPECT_FALSE(c->GetParamValue("ZOZU_PORT", value));

    // Each host once, even where its list holds the block twice.
    xHostID hosts[IPC_CFG_MAX_HOST];
    // The odd starting count makes sure that the call itself stores the number of entries.
    xui32 n = 99;
    ASSERT_TRUE(c->GetHostList4BlockID(7, hosts, &n));
    EXPECT_EQ(std::vector<xHostID>(hosts, hosts + n), (std::vector<xHostID>{1, 2}));
    // A block that no host lists is not an error: the call succeeds with a count of 0, so callers
    // must look at the count as well as the result.
    ASSERT_TRUE(c->GetHostList4BlockID(3, hosts, &n));
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(c->GetHostList(hosts, &n));
    EXPECT_EQ(std::vector<xHostID>(hosts, hosts + n), (std::vector<xHostID>{1, 2}));
    xBlockID blocks[IPC_CFG_MAX_BLOCK];
    // The block list of a host is given back as configured, so block 7 appears twice here,
    // although the host list above names the host once.
    ASSERT_TRUE(c->GetBlockList4HostID(1, blocks, &n));
    EXPECT_EQ(std::vector<xBlockID>(blocks, blocks + n), (std::vector<xBlockID>{7, 9, 7}));
    n = 77;
    // An unknown host, unlike an unused block, is a failure, and the count keeps its old value of
    // 77.
    EXPECT_FALSE(c->GetBlockList4HostID(5, blocks, &n));
    EXPECT_EQ(n, 77u);

    // Addresses: the host's name, no IP version.
    char addr[64] = "untouched";
    // The mode starts at a value that stands for no IP version, so the checks below can tell that
    // the address look-ups leave it unwritten.
    BkIPvMode mode = bkIPvModeMax;
    LogCapture cap2(LOG_MIN, LOG_APP);
    ASSERT_TRUE(c->HostID2IpcAddr(2, &mode, addr, sizeof(addr)));
    EXPECT_STREQ(addr, "remote-b");
    EXPECT_EQ(mode, bkIPvModeMax);
    strcpy(addr, "untouched");
    // Host 5 is in no record, yet the call answers true and leaves the buffer as it was. With this
    // source a true result alone does not mean that an address was stored, so a caller should
    // preset the buffer.
    ASSERT_TRUE(c->HostID2IpcAddr(5, &mode, addr, sizeof(addr)));
    EXPECT_STREQ(addr, "untouched");
    ASSERT_TRUE(c->HostID2McLocAddr(2, &mode, addr, sizeof(addr)));
    EXPECT_STREQ(addr, "remote-b");
    // A buffer too small for the name is left alone.
    strcpy(addr, "untouched");
    // "remote-b" has 8 characters and needs 9 bytes with its terminator, so a size of 8 is one too
    // small. The name is refused whole, not cut.
    EXPECT_FALSE(c->HostID2IpcAddr(2, &mode, addr, 8));
    EXPECT_STREQ(addr, "untouched");
    std::string out = cap2.stop();
    EXPECT_HAS(out,
               "IpcConfigFromEnv::HostName2IpcAddr IpcConfigFromEnv can't support multi-linkset");
    EXPECT_HAS(out,
               "IpcConfigFromEnv::HostID2McLocAddr IpcConfigFromEnv can't support multi-linkset");
    // The environment holds no IP version, so the question fails even for the existing host 1.
    EXPECT_FALSE(c->GetIpcIpMode(1, &mode));
    EXPECT_EQ(mode, bkIPvModeMax);
}

// Checks the look-ups over clusters and servers. With this source the role follows from the place
// in the cluster's list: in C_C1 server 1 comes first and is active, server 2 comes second and is
// standby.
TEST_F(EnvCfg, ClustersAndServers) {
    setTopology();
    auto c = build();
    xHostID h = 0;
    // Goes from cluster 1 to its first server and from there to that server's host: cluster 1,
    // server 1, host 1. The standby question below takes server 2 and ends at host 2.
    ASSERT_TRUE(c->VirClustID2ActHostID(1, &h));
    EXPECT_EQ(h, 1);
    ASSERT_TRUE(c->VirClustID2SByHostID(1, &h));
    EXPECT_EQ(h, 2);
    ASSERT_TRUE(c->VirServerID2HostID(3, &h));
    EXPECT_EQ(h, 1);
    EXPECT_TRUE(c->IsActVirServer(1));
    EXPECT_FALSE(c->IsSByVirServer(1));
    EXPECT_TRUE(c->IsSByVirServer(2));
    EXPECT_FALSE(c->IsActVirServer(2));

    // A one-server cluster has no standby.
    LogCapture cap(LOG_MIN | LOG_DEB3, LOG_LIBIPCA);
    EXPECT_FALSE(c->VirClustID2SByHostID(2, &h));
    EXPECT_FALSE(c->IsSByVirServer(3));
    EXPECT_TRUE(c->IsActVirServer(3));
    EXPECT_FALSE(c->VirClustID2ActHostID(8, &h));
    EXPECT_FALSE(c->VirClustID2SByHostID(8, &h));
    // Server 4 exists but has cluster id 0, so the role cannot be worked out and the answer is
    // false, with a line that names the server.
    EXPECT_FALSE(c->IsActVirServer(4)); // no cluster lists it
    std::string out = cap.stop();
    EXPECT_HAS(out, "VirClustID2SByHostID : virtual clust[2] have no standby");
    EXPECT_HAS(out, "VirClustID2ActHostID : not found virtual clust[8]");
    EXPECT_HAS(out, "VirClustID2SByHostID : not found virtual clust[8]");
    EXPECT_HAS(out, "IsActVirServer : get virtual clusterID for virtual server[4]");

    // One query by role: which servers of the cluster are asked for, and the ids expected in
    // order, active before standby.
    struct VsCase {
        IpcAddrChoice choice;
        xVClustID vc;
        std::vector<xVServerID> want;
    } cases[] = {{IpcAddrChoice_VirClustAll, 1, {1, 2}}, {IpcAddrChoice_VirClustAct, 1, {1}},
                 {IpcAddrChoice_VirClustSBy, 1, {2}},    {IpcAddrChoice_VirClustAll, 2, {3}},
                 {IpcAddrChoice_VirClustSBy, 2, {}},     {IpcAddrChoice_VirClustAll, 8, {}}};
    // The call succeeds in all six cases. A cluster without a standby and the unknown cluster 8
    // both give an empty list, so the count is the only sign that nothing was found.
    for (const VsCase& k : cases) {
        SCOPED_TRACE(std::to_string(k.choice) + "/" + std::to_string(k.vc));
        xVServerID vs[IPC_CFG_MAX_VSERVER];
        // Starting at 99 makes an empty answer visible: the call has to store 0 itself.
        xui32 n = 99;
        // A new capture for each case ties the logged cluster lines to that one call.
        LogCapture cap3(LOG_MIN | LOG_DEB3, LOG_LIBIPCA);
        ASSERT_TRUE(c->VirClustID2VirServerID(k.choice, k.vc, vs, &n));
        std::string log = cap3.stop();
        EXPECT_EQ(std::vector<xVServerID>(vs, vs + n), k.want);
        // Every call logs every cluster.
        EXPECT_HAS(log, "VCLUST : ID[3] Name[C3] Type[SIP] VSNum[1][3]");
    }
    xVServerID vs[IPC_CFG_MAX_VSERVER];
    xui32 n = 0;
    LogCapture cap4(LOG_MIN | LOG_DEB3, LOG_LIBIPCA);
    ASSERT_TRUE(c->VirClustID2VirServerID(IpcAddrChoice_VirClustAll, 1, vs, &n));
    // A choice that does not name a cluster role is refused with false, in contrast to an unknown
    // cluster, which gives an empty list.
    EXPECT_FALSE(c->VirClustID2VirServerID(IpcAddrChoice_Physical, 1, vs, &n));
    out = cap4.stop();
    EXPECT_HAS(out, "VirClustID2VirServerID : active virtual server[1] for cluster[1]");
    EXPECT_HAS(out, "VirClustID2VirServerID : sby virtual server[2] for cluster[1]");
    EXPECT_HAS(out, "VirClustID2VirServerID : not supported choice[physical]");

    // Server 3, listed by clusters 2 and 3, belongs to cluster 2.
    xVClustID vcs[IPC_CFG_MAX_VCLUST];
    // Block 9 runs on servers 1 and 3. The clusters are taken from the cluster id stored in each
    // server, so cluster 3 is left out although it lists server 3.
    ASSERT_TRUE(c->GetVClustList4BlockID(9, vcs, &n));
    EXPECT_EQ(std::vector<xVClustID>(vcs, vcs + n), (std::vector<xVClustID>{1, 2}));
    // Servers 1 and 2 both run block 7 and both belong to cluster 1, which is reported once.
    ASSERT_TRUE(c->GetVClustList4BlockID(7, vcs, &n));
    EXPECT_EQ(std::vector<xVClustID>(vcs, vcs + n), (std::vector<xVClustID>{1}));
    xVClustID vc = 0;
    ASSERT_TRUE(c->GetVClustIDByVServerID(3, &vc));
    EXPECT_EQ(vc, 2);
    // Server 4 is known but belongs to no cluster, and that counts as not found.
    EXPECT_FALSE(c->GetVClustIDByVServerID(4, &vc));

    ASSERT_TRUE(c->GetVServerList4BlockID(7, vs, &n));
    EXPECT_EQ(std::vector<xVServerID>(vs, vs + n), (std::vector<xVServerID>{1, 2}));
    // Selected by the host id in the server's own record, so server 4 is included although no
    // cluster lists it.
    ASSERT_TRUE(c->GetVServerList4HostID(2, vs, &n));
    EXPECT_EQ(std::vector<xVServerID>(vs, vs + n), (std::vector<xVServerID>{2, 4}));
    ASSERT_TRUE(c->GetAllVServerList(vs, &n));
    EXPECT_EQ(n, 4u);
    xBlockID blocks[IPC_CFG_MAX_BLOCK];
    ASSERT_TRUE(c->GetBlockList4VServerID(1, blocks, &n));
    EXPECT_EQ(std::vector<xBlockID>(blocks, blocks + n), (std::vector<xBlockID>{7, 9}));
    EXPECT_FALSE(c->GetBlockList4VServerID(9, blocks, &n));
    xVServerID s = 0;
    ASSERT_TRUE(c->VirServerName2ID("S4", &s));
    EXPECT_EQ(s, 4);
    ASSERT_TRUE(c->VirClustName2ID("C3", &vc));
    EXPECT_EQ(vc, 3);
    EXPECT_FALSE(c->VirClustName2ID("C9", &vc));
}

// How the parse reads list variables: blanks, duplicates, missing and empty.
TEST_F(EnvCfg, ListVariableForms) {
    // One form of X_BLOCK_L with its items: the variables to set, the number of block records
    // expected and the log lines that must appear. A bad item costs only its own record, as in "A
    // B" with "1 10" for A, where B is still read.
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;
        xui32 blocks;
        std::vector<std::string> lines;
    } cases[] = {
        {"leading blank", {{"X_BLOCK_L", " A B"}, {"B_A", "1 10 1"}, {"B_B", "2 20 1"}}, 2, {}},
        {"doubled and trailing blanks",
         {{"X_BLOCK_L", "A  B "}, {"B_A", "1 10 1"}, {"B_B", "2  20 1 "}},
         2,
         {"Block : ID[2] Name[B] Port[20] MaxInst[1]"}},
        {"empty list", {{"X_BLOCK_L", ""}}, 0, {"X_BLOCK_L = "}},
        {"missing list", {}, 0, {"X_BLOCK_L = "}},
        {"missing item variable",
         {{"X_BLOCK_L", "A GONE"}, {"B_A", "1 10 1"}},
         1,
         {"<IpcConfigFromEnv> B_GONE : not set, [GONE] skipped"}},
        {"missing fixed field",
         {{"X_BLOCK_L", "A B"}, {"B_A", "1 10"}, {"B_B", "2 20 1"}},
         1,
         {"<IpcConfigFromEnv> B_A : maximum instance missing, record skipped"}},
        {"field not a number",
         {{"X_BLOCK_L", "A"}, {"B_A", "1 x10 1"}},
         0,
         {"<IpcConfigFromEnv> B_A : port[x10] not a number, record skipped"}},
        {"duplicate names",
         {{"X_BLOCK_L", "A A"}, {"B_A", "1 10 1"}},
         2,
         {"Block : ID[1] Name[A] Port[10] MaxInst[1]"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The variables of the case before must go first; otherwise the missing-list and
        // missing-item cases would find old values. The names are then forgotten so that TearDown
        // handles only what is still set.
        for (const std::string& n : names)
            unsetenv(n.c_str());
        names.clear();
        set(k.vars);
        std::string log;
        auto c = build(&log);
        // The count covers stored records, not names in the list: "A A" gives 2 because the same
        // item is read twice, while "A GONE" gives 1.
        EXPECT_EQ(c->mBlockNum, k.blocks);
        for (const std::string& l : k.lines)
            EXPECT_HAS(log, l);
    }

    // Two blocks of one id: the look-ups by id find the first.
    set({{"X_BLOCK_L", "FIRST SECOND"}, {"B_FIRST", "5 100 1"}, {"B_SECOND", "5 200 1"}});
    // B_A from the last case is still set, but X_BLOCK_L has been replaced and no longer names it.
    // Both remaining items carry id 5, and the search runs in list order, so FIRST with port 100
    // answers.
    auto c = build();
    char name[64];
    ASSERT_TRUE(c->BlkID2Name(5, name));
    EXPECT_STREQ(name, "FIRST");
    xui16 port = 0;
    ASSERT_TRUE(c->GetBlkID2Port(5, &port, 0));
    EXPECT_EQ(port, 100);
}

// Nothing read goes past a table or a field.
TEST_F(EnvCfg, OverLongAndOverManyEntries) {
    // Lengths chosen around the limits: a name of 63 characters just fits and one of 64 is too
    // long, 70 is cut to 63 for a type or parameter value, and 50 is cut to 46 for an address.
    const std::string n63(63, 'n'), n64(64, 'm'), t70(70, 't'), ip50(50, '1');
    std::string hosts, clusters;
    // Makes two hosts more than the table holds, h0 to h129, so that h128 and h129 are the ones
    // turned away.
    for (int i = 0; i < IPC_CFG_MAX_HOST + 2; ++i) {
        const std::string n = "h" + std::to_string(i);
        hosts += n + " ";
        set("H_" + n, std::to_string(i % 250) + " 0");
    }
    // The count of 300 comes first, then 300 block ids that start again at 0 after 199. A server
    // keeps 256 of them.
    std::string many = "300";
    for (int i = 0; i < 300; ++i)
        many += " " + std::to_string(i % 200);
    // A count of 14 followed by l0 to l13, two more than a link set keeps.
    std::string links = "14";
    for (int i = 0; i < 14; ++i)
        links += " l" + std::to_string(i);
    set({{"X_HOST_L", hosts},
         {"X_CLUST_L", n63 + " " + n64 + " C2 C3"},
         {"C_" + n63, "1 " + t70 + " 3 1 2 3"},
         {"C_" + n64, "9 SIP 1 9"},
         {"C_C2", "2 SIP -1 5"},
         {"C_C3", "3 SIP 2 6"},
         {"X_SERVER_L", "S1"},
         {"S_S1", "1 1 " + many},
         {"X_LINKSET_L", "LS1"},
         {"LS_LS1", "1 1 " + ip50 + " " + ip50 + " " + links},
         {"X_PARAM_L", "LONG"},
         {"P_LONG", t70}});
    std::string log;
    auto c = build(&log);

    EXPECT_EQ(c->mHostNum, (xui32)IPC_CFG_MAX_HOST);
    EXPECT_HAS(log, "<IpcConfigFromEnv> X_HOST_L : table full (128 records), [h128] skipped");
    EXPECT_HAS(log, "[h129] skipped");

    // Four clusters are listed and three stored: an over-long name drops the whole record, whereas
    // an over-long type, address or value is only cut. Skipped records leave no gap, so C2 and C3
    // sit at index 1 and 2.
    ASSERT_EQ(c->mVClustNum, 3u);
    EXPECT_STREQ(c->mVClust[0].mName, n63.c_str());
    EXPECT_EQ(strlen(c->mVClust[0].mType), 63u);
    // The item asks for three servers, but a cluster holds at most two; the third is dropped and
    // the clamp is logged.
    EXPECT_EQ(c->mVClust[0].mVServerNum, 2u);
    EXPECT_HAS(log, "<IpcConfigFromEnv> X_CLUST_L : name[" + n64 +
                        "] longer than 63 characters, skipped");
    EXPECT_HAS(log, "<IpcConfigFromEnv> C_" + n63 + " : type[" + t70 + "] cut to 63 characters");
    EXPECT_HAS(log, "<IpcConfigFromEnv> C_" + n63 + " : server count(3) clamped to 2");
    EXPECT_EQ(c->mVClust[1].mVServerNum, 0u); // -1 reads as none
    EXPECT_HAS(log, "C_C2 : server count(-1) clamped to 0");
    EXPECT_EQ(c->mVClust[2].mVServerNum, 1u); // one of two present
    EXPECT_HAS(log, "<IpcConfigFromEnv> C_C3 : 1 of 2 servers present, count cut");

    ASSERT_EQ(c->mVServerNum, 1u);
    EXPECT_EQ(c->mVServer[0].mBlockNum, 256u);
    // The last kept entry is at index 255, and 255 % 200 is 55, which shows that the first 256 ids
    // were kept in order.
    EXPECT_EQ(c->mVServer[0].mBlockID[255], 55);
    // The summary's list text ends at a whole entry and "...".
    const std::string head = "VSERVER : ID[1] Name[S1] HostID[1] VCID[1] BlockNum[256][0:1:2:";
    const size_t at = log.find(head);
    // The search below starts at this position, so the test has to stop here if the line is
    // absent.
    ASSERT_NE(at, std::string::npos) << log;
    // The fields before the list are separated by "] ", so the first "][" after the head's start
    // is the border between block count and list. Adding 2 steps over it, and "]" with the line
    // end marks the close.
    const size_t open = log.find("][", at) + 2, close = log.find("]\n", open);
    const std::string text = log.substr(open, close - open);
    EXPECT_LE(text.size(), 127u);
    // The last four characters must be the separator and the dots, which means that the cut fell
    // between two ids and not inside one.
    EXPECT_EQ(text.substr(text.size() - 4), ":...") << text;

    ASSERT_EQ(c->mLinkSetNum, 1u);
    EXPECT_EQ(strlen(c->mLinkSet[0].mHostIP), 46u);
    EXPECT_EQ(strlen(c->mLinkSet[0].mNetmask), 46u);
    EXPECT_EQ(c->mLinkSet[0].mLinkNum, 12u);
    // Twelve of the fourteen links are kept, so the last one, at index 11, is l11.
    EXPECT_STREQ(c->mLinkSet[0].mLinkList[11], "l11");
    EXPECT_HAS(log, "LS_LS1 : address[" + ip50 + "] cut to 46 characters");
    EXPECT_HAS(log, "LS_LS1 : link count(14) clamped to 12");

    ASSERT_EQ(c->mParamNum, 1u);
    EXPECT_EQ(strlen(c->mParam[0].mValue), 63u);
}

// X_CLUST_L set but empty: no clusters, and the look-ups say so.
TEST_F(EnvCfg, EmptyClusterList) {
    set("X_CLUST_L", "");
    // The other lists are unset by SetUp, so this source has nothing in its tables.
    auto c = build();
    EXPECT_EQ(c->mVClustNum, 0u);
    xHostID h = 0;
    LogCapture cap(LOG_MIN, LOG_LIBIPCA);
    EXPECT_FALSE(c->VirClustID2ActHostID(1, &h));
    EXPECT_HAS(cap.stop(), "VirClustID2ActHostID : not found virtual clust[1]");
    xVClustID vcs[IPC_CFG_MAX_VCLUST];
    xui32 n = 5;
    // Asking for a list succeeds with a count of 0 in place of the old 5, while asking for one
    // host of an unknown cluster, as above, fails.
    ASSERT_TRUE(c->GetVClustList4BlockID(7, vcs, &n));
    EXPECT_EQ(n, 0u);
    // Opening and closing this source succeed even with empty tables.
    EXPECT_TRUE(c->Open());
    EXPECT_TRUE(c->Close());
}

// A cluster configured with no servers reports none as active.
TEST_F(EnvCfg, ClusterWithoutServers) {
    set({{"X_CLUST_L", "C0"}, {"C_C0", "4 SIP 0"}});
    // The record "4 SIP 0" is complete, with a count of 0 and no ids after it, so cluster 4 is
    // known but empty. Its failure line therefore differs from the one for an unknown cluster.
    auto c = build();
    // 77 is a marker: a failed look-up must not change the caller's host id.
    xHostID h = 77;
    LogCapture cap(LOG_MIN, LOG_LIBIPCA);
    EXPECT_FALSE(c->VirClustID2ActHostID(4, &h));
    EXPECT_HAS(cap.stop(), "VirClustID2ActHostID : virtual clust[4] have no virtual server");
    EXPECT_EQ(h, 77);
    // The nines show that with a count of 0 no array entry is written either.
    xVServerID vs[4] = {9, 9, 9, 9};
    xui32 n = 7;
    ASSERT_TRUE(c->VirClustID2VirServerID(IpcAddrChoice_VirClustAll, 4, vs, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vs[0], 9);
}
