// The supervisor stand-in tool: a fixture loaded into the segment is printed
// back byte for byte by another process, and this process, attached as an
// application, reads the same records.
#include "CfgSHMMng.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kTool = std::string(VORM_TEST_BINARY_DIR) + "/platform/cfgseg/vorm-cfgseg";
const std::string kSample =
    std::string(VORM_TEST_SOURCE_DIR) + "/platform/cfgseg/cfgseg-sample.txt";

struct ToolRun {
    int rc;
    std::string out;
};

ToolRun run(const std::string& args) {
    ToolRun r{-1, ""};
    FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string readData(const std::string& path) {
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out += line + "\n";
    return out;
}

// The sample's records as a dump prints them: its "@HOSTNAME" is this
// machine's host name.
std::string sampleAsLoaded() {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::string want = readData(kSample);
    const std::string var = "@HOSTNAME";
    const size_t at = want.find(" " + var + " ");
    EXPECT_NE(at, std::string::npos) << "the sample's host is not " << var;
    if (at != std::string::npos)
        want.replace(at + 1, var.size(), host);
    return want;
}

std::string writeTmp(const std::string& name, const std::string& text) {
    std::string p = "/tmp/" + name;
    std::ofstream(p) << text;
    return p;
}

class CfgSegTool : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        if (stat(kTool.c_str(), &st) != 0)
            GTEST_SKIP() << "tool not built: " << kTool;
    }
    void TearDown() override {
        if (gShmMng.mIsOpen())
            gShmMng.mCloseSHM();
        xi32 id = uShmIsExist(CFGSHM_KEY);
        if (id >= 0)
            uShmDelete(id);
    }
};

} // namespace

TEST_F(CfgSegTool, SampleRoundTripAndApplicationView) {
    ToolRun r = run("load " + kSample);
    ASSERT_EQ(r.rc, 0) << r.out;

    // Another process prints it back exactly, with this machine's host name
    // where the sample says "@HOSTNAME".
    r = run("dump");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, sampleAsLoaded());

    // This process reads the same through the application open.
    ASSERT_TRUE(gShmMng.mOpenSHM(CFGDA_APP_MODE));
    ShmKeyInfo k;
    ASSERT_TRUE(gShmMng.mGetShmKeyInfo("ZIDIZ_SHMKEY", &k));
    EXPECT_EQ(k.mKey, 0x7101u);
    xc8 v[64];
    ASSERT_TRUE(gShmMng.mGetSysParam("VORM_PORT", v, sizeof v));
    EXPECT_STREQ(v, "30009");
    BlkInfo b;
    ASSERT_TRUE(gShmMng.mGetBlkInfo("SLD", &b));
    EXPECT_EQ(b.mID, 7);
    EXPECT_EQ(b.mPort[1], 30020);
    IpcID id;
    id.ipcid_i = 0x00010701;
    BlkSts s;
    ASSERT_TRUE(gShmMng.mGetBlkSts(id, &s));
    EXPECT_STREQ(s.mExecCmd, "sld -b SLD -i 1");
    LinkSetIDList l;
    ASSERT_TRUE(gShmMng.mGetHostLinkSetIDList(1, &l));
    EXPECT_EQ(l.mCnt, 2u);
    // The processes of this machine find their host, whatever its name.
    xHostID me = 0;
    ASSERT_TRUE(gShmMng.mGetMyHostID(&me));
    EXPECT_EQ(me, 1);
    Boolean loaded = uFalse;
    ASSERT_TRUE(gShmMng.mGetLoadingStatus(&loaded));
    EXPECT_TRUE(loaded);
    gShmMng.mCloseSHM();

    // A second load finds the segment there; remove takes it away.
    EXPECT_EQ(run("load " + kSample).rc, 1);
    EXPECT_EQ(run("remove").rc, 0);
    EXPECT_LT(uShmIsExist(CFGSHM_KEY), 0);
    EXPECT_EQ(run("dump").rc, 1);
}

TEST_F(CfgSegTool, EdgeTextsRoundTrip) {
    const std::string n63(63, 'n');
    const std::string data = "loading 0\n"
                             "signature 18446744073709551615\n"
                             "host 127 " +
                             n63 +
                             " 0 - - -\n"
                             "block 1 B 1 300 0 0 3 0 \"\" -\n"
                             "bii 2 1 0 \"\"\n"
                             "shmkey \"with blank\" 0xffffffff\n"
                             "linkset 511 L 0x6 127 1 ::1 \"\" a,b,c,d,e,f,g,h,i,j,k,l\n"
                             "param " +
                             n63 +
                             " \"value with  two blanks\"\n"
                             "param DUP first\n"
                             "param DUP second\n"
                             "blksts 255.255.255 X 65535 2147483647 4 2 6 0xffffffff 0x0 1 0 \"v "
                             "1\" \"Dec 12 2026 10:00:00\" x\n";
    const std::string& fixture = data;
    const std::string path = writeTmp("edge.txt", fixture);
    ToolRun r = run("roundtrip " + path);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, fixture);
    EXPECT_LT(uShmIsExist(CFGSHM_KEY), 0); // roundtrip removes it
}

TEST_F(CfgSegTool, BadFixtureLeavesNoSegment) {
    struct {
        const char* line;
        const char* msg;
    } cases[] = {
        {"host 128 h 0 - - -", "bad host id '128'"},
        {"param "
         "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"
         " v",
         "parameter name longer than 63 characters"},
        {"vclust 1 V T 1,2,3", "more than 2 entries in virtual server list"},
        {"shmkey K", "shmkey takes 2 fields, got 1"},
        {"frob 1", "unknown record 'frob'"},
        {"bii 1 1 1 \"open", "unterminated quote"},
    };
    for (auto& c : cases) {
        const std::string path = writeTmp("bad.txt", std::string("loading 1\n") + c.line + "\n");
        ToolRun r = run("load " + path);
        EXPECT_EQ(r.rc, 1) << c.line;
        EXPECT_NE(r.out.find(path + ":2: " + c.msg), std::string::npos) << r.out;
        EXPECT_LT(uShmIsExist(CFGSHM_KEY), 0) << c.line;
    }
    // A record the segment refuses (second block in the same slot) removes it again.
    const std::string path =
        writeTmp("dup.txt", "block 3 A 0 0 0 0 0 0 a -\nblock 3 B 0 0 0 0 0 0 b -\n");
    ToolRun r = run("load " + path);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("Already Used idx(3)"), std::string::npos) << r.out;
    EXPECT_LT(uShmIsExist(CFGSHM_KEY), 0);
}

// The segment's permission bits: 0660 unless the tool is told otherwise,
// the same setting the system's processes take from SHM_MODE.
TEST_F(CfgSegTool, SegmentMode) {
    struct Case {
        const char* opt;
        int rc;
        unsigned mode;
    };
    const Case cases[] = {{"", 0, 0660},      {"-m 0600 ", 0, 0600}, {"-m 640 ", 0, 0640},
                          {"-m 0999 ", 2, 0}, {"-m 01777 ", 2, 0},   {"-m x ", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opt);
        ToolRun r = run(std::string(c.opt) + "load " + kSample);
        EXPECT_EQ(r.rc, c.rc) << r.out;
        xi32 id = uShmIsExist(CFGSHM_KEY);
        if (c.rc != 0) {
            EXPECT_LT(id, 0);
            continue;
        }
        ASSERT_GE(id, 0);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, c.mode);
        EXPECT_EQ(run("remove").rc, 0);
    }
}

// A list whose counter was spoiled in the segment: the dump ends (it once
// asked for four billion slots), leaves that list out with one line, and
// prints the other lists as before.
TEST_F(CfgSegTool, DumpOfSpoiledCounterEnds) {
    ASSERT_EQ(run("load " + kSample).rc, 0);
    xi32 id = uShmIsExist(CFGSHM_KEY);
    ASSERT_GE(id, 0);
    void* seg = shmat(id, nullptr, 0);
    ASSERT_NE(seg, (void*)-1);
    const size_t bfpHead = 0x251000; // BFPList's block
    xui32* maxEleId = reinterpret_cast<xui32*>(static_cast<xc8*>(seg) + bfpHead + 128);
    ASSERT_EQ(*maxEleId, 1u);
    *maxEleId = 0xFFFFFFFF;
    shmdt(seg);

    ToolRun r = run("-v dump");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("list BFPList head refused: <BFPList> counters past capacity 256: "
                         "mMaxEleId(4294967295)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\nbfp "), std::string::npos);
    EXPECT_NE(r.out.find("\nblock 7 SLD "), std::string::npos);
}

// The supervisor's log-level change: one record's level (and mask) changes in
// the live segment, set outright or by bits added or taken away, and nothing
// else changes; bad arguments and unknown instances change nothing.
TEST_F(CfgSegTool, LogLevelOfOneInstance) {
    ASSERT_EQ(run("load " + kSample).rc, 0);
    for (const char* ok : {"loglevel 1.7.0 +0xa0000", "loglevel 1.7.0 -0x40000",
                           "loglevel 1.7.1 0x1f00 0x11", "loglevel 1.7.1 +0 +0x20"}) {
        ToolRun r = run(ok);
        EXPECT_EQ(r.rc, 0) << ok << ": " << r.out;
    }
    for (const char* bad :
         {"loglevel 1.7 0x1f00", "loglevel 1.7.0 x", "loglevel 1.7.0 --1", "loglevel 1.7.0 +x",
          "loglevel 1.7.0 0x1f00 0x100000000", "loglevel 1.7.300 0x1f00"})
        EXPECT_EQ(run(bad).rc, 2) << bad;
    EXPECT_EQ(run("loglevel 1.99.0 0x1f00").rc, 1) << "no status record for block 99";

    std::string want = sampleAsLoaded();
    const std::string hub = "blksts 1.7.0 SLD 30019 0 2 2 0 0x41f00 0xffffffff";
    const std::string worker = "blksts 1.7.1 SLD 30020 0 2 2 0 0x41f00 0xffffffff";
    ASSERT_NE(want.find(hub), std::string::npos);
    want.replace(want.find(hub), hub.size(), "blksts 1.7.0 SLD 30019 0 2 2 0 0xa1f00 0xffffffff");
    want.replace(want.find(worker), worker.size(), "blksts 1.7.1 SLD 30020 0 2 2 0 0x1f00 0x31");
    ToolRun r = run("dump");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, want);
}
