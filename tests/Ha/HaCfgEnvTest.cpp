// The environment topology source and the factory's choice of source.
#include "HaCfg.h"
#include "HaShm.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using scfgtest::LogCapture;

namespace {

// Feeds topologies to HaConfigFromEnv through environment variables and checks the resulting
// tables, look-ups and log lines, malformed and oversized input included. A list variable such as
// X_HOST_L names the entries, and each name leads to a record variable, here H_ plus the name,
// holding blank-separated fields. The environment is shared by the whole process, so the fixture
// clears the lists before and after a test, and env() notes the names it sets. Set the whole
// topology with env() first and call build() after that. Other tests cover the factory's choice of
// source, the record texts and the source a process keeps.
class HaCfgEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        for (const char* v :
             {"X_CLUST_L", "X_SERVER_L", "X_HOST_L", "X_VIP_L", "X_LINKSET_L", "X_BLOCK_L"})
            unsetenv(v);
        // The buffer is zeroed and its last byte held back, so the name stays terminated even if
        // gethostname fills the rest.
        char h[64] = {0};
        gethostname(h, sizeof(h) - 1);
        me = h;
    }
    void TearDown() override {
        // Record variables have names made up by the tests, so only this list knows them. A name
        // set twice is unset twice, which is harmless.
        for (auto& v : set)
            unsetenv(v.c_str());
        for (const char* v :
             {"X_CLUST_L", "X_SERVER_L", "X_HOST_L", "X_VIP_L", "X_LINKSET_L", "X_BLOCK_L"})
            unsetenv(v);
    }
    // Overwrites an earlier value, which lets a loop set the same name on every pass, and records
    // the name for TearDown.
    void env(const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        set.push_back(name);
    }
    // The caller owns the result. Variables are read inside create(), so a later env() does not
    // reach an object already built.
    std::unique_ptr<HaConfigFromEnv> build() {
        return std::unique_ptr<HaConfigFromEnv>(HaConfigFromEnv::create());
    }
    std::vector<std::string> set;
    std::string me;
};

} // namespace

TEST_F(HaCfgEnv, WholeTopology) {
    env("X_CLUST_L", "vc1 vc2");
    // Cluster record: id, type, server count, then that many server ids.
    env("C_vc1", "1 SIP 2 11 12");
    env("C_vc2", "2 OAMS 1 11"); // 11 is vc1's first
    env("X_SERVER_L", "vs11 vs12 vs13 vs14");
    // Server record: id, host id, block count, block ids. With a count of 0, as for vs13, nothing
    // follows.
    env("S_vs11", "11 3 1 40");
    env("S_vs12", "12 3 2 40 41");
    env("S_vs13", "13 4 0");
    env("S_vs14", "14 3 1 42");
    env("X_HOST_L", me + " remote");
    // Host record: id, block count, block ids. The real host name is used so that the source can
    // find itself in the list and take 3 as its own host id.
    env("H_" + me, "3 2 40 41");
    env("H_remote", "4 0");
    env("X_VIP_L", "vip7 vip8");
    // Virtual IP record: id, address, netmask, cluster id, link-set count, link-set ids.
    env("V_vip7", "7 10.0.0.7 255.255.255.0 1 2 5 6");
    env("V_vip8", "8 10.0.0.8 255.0.0.0 2 0");
    env("X_LINKSET_L", "ls5");
    // Link-set record: id, type letters, host id, address, netmask, link count, link names.
    env("LS_ls5", "5 GI 3 10.0.0.3 255.0.0.0 2 eth0 eth1");
    env("X_BLOCK_L", "SLD DBRM");
    env("B_SLD", "40 30009 2"); // a third token (the instance count) is ignored
    env("B_DBRM", "41 30100");

    LogCapture log(LOG_MIN | LOG_INFO, LOG_APP);
    auto c = build();
    const std::string out = log.stop();
    ASSERT_NE(c, nullptr);
    EXPECT_HAS(out, "X_CLUST_L = vc1 vc2");
    EXPECT_HAS(out, "X_INKSET_L = ls5");
    EXPECT_HAS(out, "C_vc1 = 1 SIP 2 11 12");
    EXPECT_HAS(out, "VCLUST : ID[1] Name[vc1] Type[SIP] VSNum[2][11:12]");
    // No cluster lists server 13, so its cluster id is 0, and a block count of 0 prints empty
    // brackets.
    EXPECT_HAS(out, "VSERVER : ID[13] Name[vs13] HostID[4] VCID[0] BlockNum[0][]");
    EXPECT_HAS(out, "VSERVER : ID[12] Name[vs12] HostID[3] VCID[1] BlockNum[2][40:41]");
    EXPECT_HAS(out, "VIP : ID[7] Name[vip7] IP[10.0.0.7] Netmask[255.255.255.0] VCID[1] "
                    "LinkSetNum[2][5:6]");
    EXPECT_HAS(out, "LinkSet : ID[5] Name[ls5] IP[10.0.0.3] Netmask[255.0.0.0] HostID[3] "
                    "LinkNum[2][eth0:eth1]");
    EXPECT_HAS(out, "Block : ID[40] Name[SLD] Port[30009]");
    EXPECT_HAS(out, "MyHost[" + me + "] HostID[3]");
    // The shared reader writes through this library: its lines name this
    // library's source file.
    for (const char* part : {"X_INKSET_L = ls5", "VCLUST : ID[1]", "MyHost["})
        EXPECT_HAS(scfgtest::lineWith(out, part), "HaCfgEnv.cpp");

    EXPECT_EQ(c->mMyHostID, 3);
    EXPECT_EQ(c->mVServer[0].mVCID, 1); // two clusters list 11: the first wins
    // The letters GI combine as 1 for G and 4 for I.
    EXPECT_EQ(c->mLinkSet[0].mType, 5u);
    EXPECT_EQ(c->mBlock[0].mPort, 30009);

    IpcID id;
    // The top byte is preset to a visible pattern to show that the call fills only the lower
    // three: host 3, block 40 (0x28) and the argument 1 give 0x032801 below 0xAA.
    id.ipcid_i = 0xAA000000;
    ASSERT_TRUE(c->GetMyIpcID("SLD", 1, &id));
    EXPECT_EQ(id.ipcid_i, 0xAA032801u); // spare byte untouched
    EXPECT_FALSE(c->GetMyIpcID("NONE", 1, &id));

    // The list calls take no array length, so the caller must provide room for a full table.
    std::vector<HaCfgVClust> vc(HA_CFG_MAX_VCLUST);
    // Servers 11 and 12 of cluster 1 and 14 (no cluster) run here: cluster 1
    // is listed once per server.
    ASSERT_EQ(c->GetMyVClustList(vc.data()), 2u);
    EXPECT_EQ(vc[0].mVCID, 1);
    EXPECT_EQ(vc[1].mVCID, 1);
    std::vector<HaCfgVServer> vs(HA_CFG_MAX_VSERVER);
    ASSERT_EQ(c->GetVServerList(4, vs.data()), 1u);
    EXPECT_EQ(vs[0].mVSID, 13);
    std::vector<HaCfgVIP> vip(HA_CFG_MAX_VIP);
    EXPECT_EQ(c->GetMyVIPList(vip.data()), 2u); // vip7 twice, once per listing of cluster 1
    // Unlike the call before, this one walks the virtual IPs themselves, so vip7 counts once.
    EXPECT_EQ(c->GetVIPList(vip.data()), 2u);
    std::vector<HaCfgLinkSet> ls(HA_CFG_MAX_LINKSET);
    ASSERT_EQ(c->GetMyLinkSet(ls.data()), 1u);
    EXPECT_STREQ(ls[1 - 1].mLinkList[1], "eth1");
    // The pointer leads into the source's own table, so it is good only while the source lives.
    EXPECT_EQ(c->GetLinkSet(5), &c->mLinkSet[0]);
    EXPECT_EQ(c->GetLinkSet(6), nullptr);

    xHostID h = 0;
    ASSERT_TRUE(c->GetHostName2ID("remote", &h));
    EXPECT_EQ(h, 4);
    // No size is passed here either. Names are limited to 63 characters, so 64 bytes hold one with
    // its terminator.
    char name[64];
    ASSERT_TRUE(c->GetHostID2Name(3, name));
    EXPECT_EQ(name, me);
    xVClustID v = 0;
    ASSERT_TRUE(c->GetVClustIDByVServerID(12, &v));
    EXPECT_EQ(v, 1);
    // Server 14 exists but belongs to no cluster, which is reported as a failed look-up and not as
    // cluster 0.
    EXPECT_FALSE(c->GetVClustIDByVServerID(14, &v));
    // Preset so that the next check can tell that a failed look-up leaves the caller's buffer
    // alone.
    char value[64] = "untouched";
    EXPECT_FALSE(c->GetParamValue("HA_PORT", value));
    EXPECT_STREQ(value, "untouched");
    ASSERT_NE(c->GetVClust(2), nullptr);
    EXPECT_STREQ(c->GetVClust(2)->mType, "OAMS");
}

TEST_F(HaCfgEnv, EmptyClusterListStillGivesTheEnvironmentCapacities) {
    // Set but empty is different from unset: the source is still built, only without records.
    env("X_CLUST_L", "");
    auto c = build();
    // The counts are unsigned, so a sum of 0 stands for four empty tables.
    EXPECT_EQ(c->mVClustNum + c->mVServerNum + c->mHostNum + c->mBlockNum, 0u);
    xui32 a = 0, b = 0, v = 0;
    c->GetMaxCapa(&a, &b, &v);
    EXPECT_EQ(a, 512u);
    EXPECT_EQ(b, 1024u);
    EXPECT_EQ(v, 1024u);
    // A caller may pass null for the capacities it does not want.
    c->GetMaxCapa(nullptr, nullptr, &v);
    IpcID id;
    EXPECT_FALSE(c->GetMyIpcID("SLD", 0, &id));
    EXPECT_TRUE(c->Open());

    // The factory takes the environment whenever X_CLUST_L exists.
    LogCapture log(LOG_CRIT, LOG_APP);
    std::unique_ptr<HaConfigBase> f(HaConfigFactory::makeHaConfigBase());
    EXPECT_HAS(log.stop(), "HaConfigFactory::makeHaConfigBase from env");
    EXPECT_NE(dynamic_cast<HaConfigFromEnv*>(f.get()), nullptr);
}

// SetUp has unset X_CLUST_L, so the factory turns to the configuration segment. The test needs
// that segment to be absent: opening it fails, and the caller gets a dummy object instead of null.
TEST_F(HaCfgEnv, FactoryWithoutSegmentGivesTheDummy) {
    LogCapture log(LOG_CRIT | LOG_MIN, LOG_APP);
    std::unique_ptr<HaConfigBase> f(HaConfigFactory::makeHaConfigBase());
    const std::string out = log.stop();
    EXPECT_HAS(out, "HaConfigFactory : makeHaConfigBase from Scfg");
    EXPECT_HAS(out, "HaConfigFromShm() : scfgOpen Fail. err[1:FAIL]");
    EXPECT_HAS(out, "Open() : First create HaConfigFromShm()");
    EXPECT_HAS(out, "HaConfigFromScfg::create  config->Open() Fail");
    ASSERT_NE(dynamic_cast<HaConfigFromDummy*>(f.get()), nullptr);
    xui32 a = 0, b = 0, v = 0;
    f->GetMaxCapa(&a, &b, &v);
    EXPECT_EQ(a + b + v, 0u);
    // The dummy reports failure from Open() and zero capacities, which is how a caller can tell it
    // from an empty environment topology, where Open() succeeds.
    EXPECT_FALSE(f->Open());
    // Called directly, the segment source's create() does return null; the replacement by a dummy
    // happens in the factory.
    EXPECT_EQ(HaConfigFromScfg::create(), nullptr);
}

TEST_F(HaCfgEnv, LeadingBlankReadsTheSameNames) {
    // Both spellings must give hosts a and b. If the leading blank produced an empty name, the
    // count or the order would differ in the second pass.
    for (const char* list : {"a b", " a b"}) {
        env("X_CLUST_L", "");
        env("X_HOST_L", list);
        env("H_a", "1 0");
        env("H_b", "2 1 7");
        auto c = build();
        ASSERT_EQ(c->mHostNum, 2u) << list;
        EXPECT_STREQ(c->mHost[0].mName, "a");
        EXPECT_STREQ(c->mHost[1].mName, "b");
        EXPECT_EQ(c->mHost[1].mBlockID[0], 7);
    }
}

TEST_F(HaCfgEnv, LinkSetTypeLetters) {
    struct {
        const char* letters;
        xui32 type;
    } rows[] = {{"G", 1}, {"M", 2}, {"I", 4}, {"GI", 5}, {"MI", 6}, {"GMI", 7}, {"IIG", 5}};
    for (auto& r : rows) {
        env("X_CLUST_L", "");
        env("X_LINKSET_L", "l");
        env("LS_l", std::string("1 ") + r.letters + " 3 10.0.0.1 255.0.0.0 0");
        auto c = build();
        ASSERT_EQ(c->mLinkSetNum, 1u) << r.letters;
        EXPECT_EQ(c->mLinkSet[0].mType, r.type) << r.letters;
    }
}

// A letter other than G, M and I ends the whole build: the link sets read
// before stay, the bad one and every later one are not counted, no block is
// read and this host is not resolved.
TEST_F(HaCfgEnv, InvalidLinkSetLetterEndsTheBuild) {
    env("X_CLUST_L", "");
    env("X_HOST_L", me);
    env("H_" + me, "3 0");
    env("X_LINKSET_L", "ok bad later");
    env("LS_ok", "1 G 3 10.0.0.1 255.0.0.0 0");
    // G is accepted before X is met, so the record fails half-way through its letters. The log
    // line shows the whole word and then the letter that stopped it.
    env("LS_bad", "2 GXI 3 10.0.0.2 255.0.0.0 0");
    env("LS_later", "3 M 3 10.0.0.3 255.0.0.0 0");
    env("X_BLOCK_L", "SLD");
    env("B_SLD", "40 30009");
    LogCapture log(LOG_MIN, LOG_APP);
    auto c = build();
    EXPECT_HAS(log.stop(), "<HaConfigFromEnv> : invalid linkset type[GXI:X]");
    EXPECT_EQ(c->mLinkSetNum, 1u);
    EXPECT_EQ(c->mBlockNum, 0u);
    // The environment does hold a record giving this host id 3, but the build ended before the
    // match was made, so the id stays 0.
    EXPECT_EQ(c->mMyHostID, 0);
    IpcID id;
    EXPECT_FALSE(c->GetMyIpcID("SLD", 0, &id));
}

TEST_F(HaCfgEnv, HostNameMatchesExactly) {
    std::string upper = me;
    for (auto& ch : upper)
        ch = (char)toupper((unsigned char)ch);
    // Without a letter to change, the upper-case name would be this host's real name and the check
    // would mean nothing.
    if (upper == me)
        GTEST_SKIP() << "host name has no letters";
    env("X_CLUST_L", "");
    env("X_HOST_L", upper);
    env("H_" + upper, "9 0");
    auto c = build();
    EXPECT_EQ(c->mHostNum, 1u);
    // The record is stored and counted, yet its id 9 is not taken for this host because the names
    // differ in case.
    EXPECT_EQ(c->mMyHostID, 0);
}

// Nothing the environment says writes past a table or a field.
TEST_F(HaCfgEnv, OversizedInputIsClampedCutOrSkipped) {
    // The lengths sit on the limits: 64 is one character too long for a name, 63 just fits, and 60
    // exceeds the 46 kept of an address.
    const std::string n64(64, 'n'), n63(63, 'm'), a60(60, '1');
    // Of the four names, one is too long and one has no record, so two clusters remain and the
    // valid one behind the bad name moves up to index 1.
    env("X_CLUST_L", "c " + n64 + " " + n63 + " missing");
    env("C_c", "1 " + std::string(80, 'T') + " 5 1 2 3 4 5");
    env("C_" + n63, "2 SIP 1"); // fewer servers than its count
    env("X_SERVER_L", "s");
    std::string blocks;
    // The ids run from 0 to 255 and then start again at 0, so a table cut at 256 must end with
    // 255.
    for (int i = 0; i < 300; ++i)
        blocks += " " + std::to_string(i % 256);
    env("S_s", "1 3 300" + blocks);
    env("X_VIP_L", "v");
    env("V_v", "7 " + a60 + " " + a60 + " 1 3 1 2 3");
    env("X_LINKSET_L", "l");
    std::string links;
    // Fourteen links of 50 characters, named by the letters a to n. After the clamp to 12 the last
    // one kept is index 11, the letter l, cut to 46 characters.
    for (int i = 0; i < 14; ++i)
        links += " " + std::string(50, (char)('a' + i));
    env("LS_l", "1 G 3 " + a60 + " 255.0.0.0 14" + links);

    LogCapture log(LOG_MIN, LOG_APP);
    auto c = build();
    const std::string out = log.stop();
    EXPECT_HAS(out, "name[" + n64 + "] longer than 63 characters, skipped");
    EXPECT_HAS(out, "C_missing is not set, [missing] skipped");
    EXPECT_HAS(out, "C_c server count(5) clamped to 2");
    EXPECT_HAS(out, "C_" + n63 + " has fewer servers than its count(1)");
    EXPECT_HAS(out, "S_s block count(300) clamped to 256");
    EXPECT_HAS(out, "V_v address[" + a60 + "] cut to 46 characters");
    EXPECT_HAS(out, "LS_l link count(14) clamped to 12");

    ASSERT_EQ(c->mVClustNum, 2u);
    EXPECT_EQ(strlen(c->mVClust[0].mType), 63u);
    EXPECT_EQ(c->mVClust[0].mVServerNum, 2u);
    EXPECT_EQ(c->mVClust[0].mVServer[1], 2);
    EXPECT_STREQ(c->mVClust[1].mName, n63.c_str());
    // The record promises one server and gives none; the count is corrected to what was read, so
    // no reader sees an unset entry.
    EXPECT_EQ(c->mVClust[1].mVServerNum, 0u);
    EXPECT_EQ(c->mVServer[0].mBlockNum, 256u);
    EXPECT_EQ(c->mVServer[0].mBlockID[255], 255);
    EXPECT_EQ(strlen(c->mVIP[0].mIP), 46u);
    EXPECT_EQ(strlen(c->mVIP[0].mNetmask), 46u);
    EXPECT_EQ(c->mVIP[0].mLinkSetNum, 2u);
    EXPECT_EQ(c->mLinkSet[0].mLinkNum, 12u);
    EXPECT_EQ(strlen(c->mLinkSet[0].mLinkList[11]), 46u);
    EXPECT_EQ(c->mLinkSet[0].mLinkList[11][0], 'l');
    EXPECT_EQ(strlen(c->mLinkSet[0].mHostIP), 46u);

    // Texts of such records stay inside their buffers.
    const std::string t = haCfgLinkSet2Str(&c->mLinkSet[0]);
    EXPECT_LT(t.size(), 512u);
    EXPECT_EQ(t.substr(t.size() - 4), "...]");
    const std::string s = haCfgVServer2Str(&c->mVServer[0]);
    EXPECT_LT(s.size(), 512u);
}

TEST_F(HaCfgEnv, MoreNamesThanATableHolds) {
    env("X_CLUST_L", "");
    std::string names;
    // Two more than the host table holds. Names h0 to h127 fill it, and h128 and h129 are each
    // skipped with a line of their own.
    for (int i = 0; i < 130; ++i) {
        names += "h" + std::to_string(i) + " ";
        env("H_h" + std::to_string(i), std::to_string(i) + " 0");
    }
    env("X_HOST_L", names);
    LogCapture log(LOG_MIN, LOG_APP);
    auto c = build();
    const std::string out = log.stop();
    EXPECT_EQ(c->mHostNum, 128u);
    EXPECT_HAS(out, "X_HOST_L holds more than 128 names, [h128] skipped");
    EXPECT_HAS(out, "[h129] skipped");
    std::vector<HaCfgHost> hosts(HA_CFG_MAX_HOST);
    EXPECT_EQ(c->GetHostList(hosts.data()), 128u);
    EXPECT_STREQ(hosts[127].mName, "h127");
}

TEST(HaCfgTexts, RecordTexts) {
    // Zeroing makes every string empty and every count 0, so a test sets just the fields it wants
    // to see.
    HaCfgVClust vc = scfgtest::zero<HaCfgVClust>();
    vc.mVCID = 3;
    strcpy(vc.mName, "VC3");
    strcpy(vc.mType, "SIP");
    vc.mVServerNum = 2;
    vc.mVServer[0] = 5;
    vc.mVServer[1] = 6;
    EXPECT_STREQ(haCfgVClust2Str(&vc), "vclustID[3] name[VC3] type[SIP] vsnum[2] vsList[5,6]");
    // The server ids stay in the array, which shows that the text follows the count and not the
    // contents.
    vc.mVServerNum = 0;
    EXPECT_STREQ(haCfgVClust2Str(&vc), "vclustID[3] name[VC3] type[SIP] vsnum[0] vsList[]");

    HaCfgLinkSet ls = scfgtest::zero<HaCfgLinkSet>();
    strcpy(ls.mName, "LS");
    strcpy(ls.mHostIP, "10.0.0.1");
    strcpy(ls.mNetmask, "255.0.0.0");
    ls.mHostID = 2;
    ls.mLinkNum = 2;
    strcpy(ls.mLinkList[0], "eth0");
    strcpy(ls.mLinkList[1], "eth1");
    EXPECT_STREQ(haCfgLinkSet2Str(&ls),
                 "name[LS] hostIP[10.0.0.1] netmask[255.0.0.0] hostID[2] linknum[2] "
                 "linklist[eth0,eth1]");

    HaCfgHost h = scfgtest::zero<HaCfgHost>();
    strcpy(h.mName, "h");
    h.mHostID = 1;
    h.mBlockNum = 256;
    // At four characters per entry with its comma, 256 entries need about 1024, twice the text's
    // limit, so the cut is certain.
    for (int i = 0; i < 256; ++i)
        h.mBlockID[i] = 200;
    const std::string t = haCfgHost2Str(&h);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.rfind("name[h] hostID[1] blkNum[256] blkIDList[200,200,", 0), 0u);
    EXPECT_EQ(t.substr(t.size() - 4), "...]");
    EXPECT_LT(t.size(), 512u);

    HaCfgVIP v = scfgtest::zero<HaCfgVIP>();
    strcpy(v.mName, "V");
    strcpy(v.mIP, "10.0.0.1");
    strcpy(v.mNetmask, "255.0.0.0");
    v.mVCID = 1;
    v.mLinkSetNum = 1;
    v.mLinkSetID[0] = 9;
    EXPECT_STREQ(haCfgVIP2Str(&v), "name[V] vclustIP[10.0.0.1] netmask[255.0.0.0] vclustID[1] "
                                   "linksetnum[1] linksetlist[9]");
}

// The process's source is chosen at the first call and kept, whatever the
// environment says later.
TEST_F(HaCfgEnv, ProcessSourceIsChosenOnce) {
    // Must be set before the first haUtilConfig() call of the process; an earlier call would
    // already have fixed the source.
    env("X_CLUST_L", "");
    // The pointer is not deleted here, because later calls hand out the same object.
    HaConfigBase* first = haUtilConfig();
    ASSERT_NE(dynamic_cast<HaConfigFromEnv*>(first), nullptr);
    unsetenv("X_CLUST_L");
    EXPECT_EQ(haUtilConfig(), first);

    // Without the configuration client the HA segment's key is the default.
    key_t key = 0;
    LogCapture log(LOG_MIN, LOG_APP);
    haUtilGetShmKey(&key);
    EXPECT_HAS(log.stop(), "<haUtilGetShmKey> scfgGetShmKey fail");
    EXPECT_EQ(key, 0x3001);
    // A null target must be tolerated.
    haUtilGetShmKey(nullptr);
}
