// The built program's fatal start-up failures against the local platform:
// the sample configuration (this machine's host name) with one piece of the topology taken away or
// changed per case, the HA segment from its stand-in. Each run is a child
// in a directory of its own, where its log file lands.
#include "VormRunKit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vormrun;

class VormStartupFatal : public VormRun {
  protected:
    // Loads the sample with `edits` applied, each of which must change it.
    void load(const Edits& edits) { VormRun::load(sample(edits)); }
};

// Each failure of the chain with its lines, in order, and exit status 1.
TEST_F(VormStartupFatal, EachFailureLogsItsLinesAndExits1) {
    const std::string me = "[blkName=SLD][instId=0]";
    const struct {
        const char* name;
        Edits edits;
        std::string blk;
        std::vector<std::string> lines;
        const char* notAfter; // a line the chain must not reach
    } cases[] = {
        {"IPC without the instance's port",
         {{"sld 0:30019,", "sld "}},
         "SLD",
         {"CRI [blkName=SLD][instId=0][ipcId=67328]", "MAJ FAIL! ipcInit(SLD 0). err(",
          "CRI FAIL! initIpc() [blkNam=SLD][instId=0]"},
         "haGetVClust"},
        {"host without an IPC address",
         {{"linkset 1 LS_IPC 0x4 [^\n]*\n", ""}},
         "SLD",
         {"MAJ FAIL! scfgGetHostIpcAddr() [hostId=1]", "CRI FAIL! getBlkInfo()"},
         "scfgGetBlkInstPort"},
        {"block of no virtual cluster",
         {{"subsys 1 IMS 7,9,10", "subsys 1 IMS 9,10"}},
         "SLD",
         {"MAJ FAIL! haGetVClustByBlkName() [blkName=SLD]", "CRI FAIL! setSldAppInfo() " + me},
         "SLD_Port"},
        {"cluster without an address",
         {{"vcip 1 VIP1 [^\n]*\n", ""}},
         "SLD",
         {"MAJ FAIL! haGetVClustByBlkName() [blkName=SLD]", "CRI FAIL! setSldAppInfo() " + me},
         "SLD_Port"},
        {"block name of a lower-case letter",
         {{" SLD ", " iSLD "}},
         "iSLD",
         {"INF SLD_Port = 30009", "CRI invalid BlkName: iSLD",
          "CRI FAIL! setSldAppInfo() [blkName=iSLD][instId=0]"},
         "maxUid="},
        {"no segment key",
         {{"shmkey ZIDIZ_SHMKEY [^\n]*\n", ""}},
         "SLD",
         {"DB2 [maxUid=1250000][maxWcUid=125000]",
          "CRI FAIL! scfgGetShmKey() [keyName=ZIDIZ_SHMKEY]"},
         "dbmOpen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.edits);
        EXPECT_EQ(run(c.blk, "0"), 1);
        std::string l = readAll(mDir + "/" + c.blk + "_0.log");
        expectInOrder(l, c.lines);
        size_t last = l.find(c.lines.back());
        if (last != std::string::npos) {
            EXPECT_THAT(l.substr(last), Not(HasSubstr(c.notAfter)));
        }
        unlink((mDir + "/" + c.blk + "_0.log").c_str());
        unload();
    }
}

// Instance 2 runs the whole chain up to the application object, which ends
// the process without a line of its own.
TEST_F(VormStartupFatal, InstanceTwoEndsSilentlyAtTheApplicationObject) {
    load({{"block 7 SLD 0 2 ([^\n]*) sld 0:30019,1:30020",
           "block 7 SLD 0 3 $1 sld 0:30019,1:30020,2:30013"},
          {"1\\.7\\.0,1\\.7\\.1,", "1.7.0,1.7.1,1.7.2,"},
          {"(blksts 1\\.7\\.1 [^\n]*\n)", "$1blksts 1.7.2 SLD 30013 0 2 2 0 0x41f00 0xffffffff 0 0 "
                                          "\"\" \"\" \"sld -b SLD -i 2\"\n"}});
    EXPECT_EQ(run("SLD", "2"), 1);
    std::string l = readAll(mDir + "/SLD_2.log");
    expectInOrder(l, {"CRI [blkName=SLD][instId=2]", "INF SLD_Port = 30009",
                      "DB2 [maxUid=1250000][maxWcUid=125000]"});
    size_t last = l.find("[maxUid=");
    ASSERT_NE(last, std::string::npos);
    EXPECT_THAT(l.substr(last), Not(HasSubstr("FAIL!")));
    EXPECT_THAT(l.substr(last), Not(HasSubstr("initDbm")));
    EXPECT_THAT(l.substr(last), Not(HasSubstr("SldApp.cpp")));
}

} // namespace
