// The built program against the local platform: the configuration segment
// loaded from the sample (with this machine's host name), the HA segment
// from its stand-in. Each run is a child in a directory of its own, where
// its log file lands.
#include "VormRunKit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

namespace {

using ::testing::HasSubstr;
using namespace vormrun;

class VormStartup : public VormRun {
  protected:
    // Loads the sample, without its database-status block unless withDbha.
    // maxKey: the SIP_LD_MAX_KEY_NUM line's value, or none when null.
    void loadPlatform(bool withDbha, bool withHa, const char* maxKey = "1250000") {
        Edits e = {{"param SIP_LD_MAX_KEY_NUM 1250000\n",
                    maxKey != nullptr ? std::string("param SIP_LD_MAX_KEY_NUM ") + maxKey + "\n"
                                      : std::string()},
                   // No database hosts: start-up must not wait for one.
                   {"param DB_[^\n]*\n", ""}};
        if (!withDbha)
            e.push_back({"block 10 DBHA [^\n]*\n", ""});
        load(sample(e, true), withHa);
    }
};

TEST_F(VormStartup, FatalStartupLines) {
    loadPlatform(true, true);
    EXPECT_EQ(wait(start("NOBLK")), 1);
    expectInOrder(log("NOBLK"), {"MAJ FAIL! scfgGetMyIpcID() [blkName=NOBLK][instId=0]",
                                 "CRI FAIL! getBlkInfo()"});

    // Without the HA segment the block belongs to no cluster.
    ASSERT_EQ(tool(kHaTool + " remove"), 0);
    EXPECT_EQ(wait(start("SLD")), 1);
    std::string l = log("SLD");
    expectInOrder(l, {"CRI [blkName=SLD][instId=0][ipcId=67328][hostId=1][localIp=127.0.0.2]"
                      "[port=30019]",
                      "MAJ FAIL! haGetVClustByBlkName() [blkName=SLD]",
                      "CRI FAIL! setSldAppInfo() [blkName=SLD][instId=0]"});
    EXPECT_THAT(l, ::testing::Not(HasSubstr("SLD_Port")));
}

TEST_F(VormStartup, WithoutTheDatabaseStatusBlockDbmOpenFails) {
    loadPlatform(false, true);
    EXPECT_EQ(wait(start("SLD")), 1);
    expectInOrder(log("SLD"),
                  {"INF SLD_Port = 30009", "DB2 [maxUid=1250000][maxWcUid=125000]",
                   "MAJ FAIL! dbmOpen(). dbmRtn(1)", "CRI FAIL! initDbm() [blkNam=SLD][instId=0]"});
}

TEST_F(VormStartup, CapacitiesFromTheKeyNumber) {
    const struct {
        const char* value;
        const char* line;
        bool failLine;
    } cases[] = {{"9", "[maxUid=9][maxWcUid=0]", false},
                 {nullptr, "[maxUid=1250000][maxWcUid=125000]", true},
                 {"123456789012", "[maxUid=1250000][maxWcUid=125000]", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        loadPlatform(false, true, c.value);
        EXPECT_EQ(wait(start("SLD")), 1);
        std::string l = log("SLD");
        EXPECT_THAT(l, HasSubstr(c.line));
        EXPECT_EQ(l.find("CRI FAIL! scfgGetSysParamValue() [paraName=SIP_LD_MAX_KEY_NUM]") !=
                      std::string::npos,
                  c.failLine);
        unlink((mDir + "/SLD_0.log").c_str());
        unload();
    }
}

TEST_F(VormStartup, StartsUpPublishesItsVersionAndStopsOnSigint) {
    loadPlatform(true, true);
    pid_t pid = start("SLD");
    std::string dump;
    bool up = false;
    // Up to 20 s: a sanitized build on a loaded machine starts slowly.
    for (int i = 0; i < 400 && !up; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = log("SLD").find("[maxUid=") != std::string::npos;
    }
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    EXPECT_EQ(wait(pid), 0);
    std::string l = log("SLD");
    expectInOrder(l, {"CRI OK! mlockall(MCL_CURRENT | MCL_FUTURE)",
                      "OK! uSetSchedPri(0, USCHED_SCHED_FIFO, -20)",
                      "CRI [blkName=SLD][instId=0][ipcId=67328][hostId=1]", "BUNOV_IMS_V1.3.0",
                      "INF SLD_Port = 30009", "DB2 [maxUid=1250000][maxWcUid=125000]"});
    EXPECT_THAT(l, ::testing::Not(HasSubstr("FAIL! initDbm")));

    // The block-status record: the release and the build time, the
    // compiler's date and time with no separator.
    std::string out = mDir + "/dump.txt";
    ASSERT_EQ(system((kCfgTool + " dump > " + out + " 2>/dev/null").c_str()), 0);
    std::string d = readAll(out);
    EXPECT_TRUE(std::regex_search(
        d, std::regex("blksts 1\\.7\\.0 SLD .* BUNOV_IMS_V1\\.3\\.0 \"[A-Z][a-z]{2} [ 0-9]\\d "
                      "\\d{4}\\d{2}:\\d{2}:\\d{2}\"")))
        << d;
}

} // namespace
