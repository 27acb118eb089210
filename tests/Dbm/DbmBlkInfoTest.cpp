// The block-instance look-up against a configuration segment loaded by the
// supervisor stand-in tool from the configuration client's query fixture.
#include "CfgSHMMng.h"
#include "DbmUtil.h"
#include "Scfg.h"
#include "ScfgTestSeg.h"
#include "ScfgToolFixture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using scfgtest::hostName;
using scfgtest::kCfgTool;
using scfgtest::loadForHost;
using scfgtest::LogCapture;
using scfgtest::unloadCfgSeg;

namespace {

// The path is built from the source directory given at compile time, so the test finds its fixture
// from whatever directory it runs in.
const std::string kFixture = std::string(VORM_TEST_SOURCE_DIR) + "/tests/Scfg/fixtures/queries.txt";

class DbmBlkInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        // A fatal failure or a skip in SetUp keeps the test body from running, so no look-up is
        // tried without a loaded segment.
        ASSERT_EQ(stat(kCfgTool.c_str(), &st), 0) << "build vorm-cfgseg first: " << kCfgTool;
        const std::string host = hostName();
        if (host.empty() || host.size() > 63)
            GTEST_SKIP() << "host name does not fit a host record";
        loadForHost(kFixture, host, "/tmp/dbm-queries.txt");
    }
    // GoogleTest calls this after a failed or skipped SetUp too, so it can run with no segment
    // loaded.
    void TearDown() override { unloadCfgSeg(); }
};

TEST_F(DbmBlkInfoTest, FillsTheInstanceFromTheSegment) {
    DbmBlkInfo b;
    memset(&b, 0, sizeof b);
    LogCapture cap(LOG_CRIT, LOG_APP);
    ASSERT_TRUE(dbmGetBlkInfo("SLD", 1, &b));
    std::string log = cap.stop();
    EXPECT_STREQ(b.mBlkName, "SLD");
    EXPECT_EQ(b.mBlkId, 7);
    EXPECT_EQ(b.mInstId, 1);
    // One byte each for host, block and instance: 1, 7 and 1 give 0x01 07 01.
    EXPECT_EQ(b.mIpcId.ipcid_i, 0x010701u);
    EXPECT_EQ(b.mHostId, 1);
    EXPECT_EQ(b.mIpMode, bkIPvModeV4);
    EXPECT_STREQ(b.mLocalIp, "127.0.0.1");
    EXPECT_EQ(b.mPort, 30110); // the status record's port
    EXPECT_EQ(b.mMaxStamp, 10u);
    EXPECT_HAS(log, "dbmGetBlkInfo> blkName(SLD) blkId(7) instId(1) ipcId(0x00010701:HostID[1] "
                    "BlockID[7] InstID[1]) hostId(1) localIp(127.0.0.1) port(30110) maxStamp(10)");

    LogCapture cap2(LOG_MAJ, LOG_APP);
    // The block name resolves as before; instance 5 is what fails, one look-up later than an
    // unknown name would.
    EXPECT_FALSE(dbmGetBlkInfo("SLD", 5, &b));
    EXPECT_HAS(cap2.stop(), "dbmGetBlkInfo> scfgGetMyIpcID failed: blkName(SLD) instId(5)");
}

} // namespace
