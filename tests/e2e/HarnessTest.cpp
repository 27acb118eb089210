// The harness itself: its options shape the platform it starts, it will not
// start over another run's segments, stop() leaves no process and no
// segment behind, the same platform starts again afterwards, and a hub
// started again is made active again.
#include "E2e.h"
#include "LocalPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool segment(key_t k) {
    return shmget(k, 0, 0) >= 0;
}

TEST(Harness, OptionsShapeThePlatformAndStopLeavesNothingRunning) {
    vormlocal::Options o = e2e::options();
    o.relays = 1;
    o.spokes = 2;
    o.params["SIP_LD_MAX_KEY_NUM"] = "5000";
    o.params["DB_USER_PASSWD"] = "Secret1";
    vormlocal::Platform p(o);
    std::string why;
    ASSERT_TRUE(p.start(&why)) << why;

    const std::string topo = readAll(p.topologyPath());
    EXPECT_THAT(topo, HasSubstr("\nblock 2 ICRD 0 1 10 0 0 1 icrd 0:30011\n"));
    EXPECT_THAT(topo, Not(HasSubstr("1.2.1")));
    EXPECT_THAT(topo, HasSubstr("\nparam SIP_LD_MAX_KEY_NUM 5000\n"));
    EXPECT_THAT(topo, HasSubstr("\nparam DB_USER_PASSWD Secret1\n"));
    // Secrets of the run: fresh, not the sample's, and the accounts private.
    EXPECT_THAT(topo, Not(HasSubstr("DB_SYS_PASSWD vorm-local-sys")));
    EXPECT_THAT(topo, HasSubstr("\nparam IPC_ACCESS_KEY "));
    const std::string acc = o.runDir + "/db/esql.accounts";
    EXPECT_THAT(readAll(acc), HasSubstr("* VORM SECRET1\n"));
    for (const std::string& f : {acc, p.topologyPath()}) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << f;
    }

    EXPECT_TRUE(p.running("relay0"));
    EXPECT_FALSE(p.running("relay1"));
    EXPECT_TRUE(p.running("spoke0"));
    EXPECT_TRUE(p.running("spoke1"));
    EXPECT_GE(p.waitLine("hub", "[maxUid=5000]", 1000), 0) << p.logPath("hub");

    // A database host marked down takes no rows meanwhile; back up, it does.
    {
        vormlocal::User u(p, "dozor");
        ASSERT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("SLD"));
        // The mirror applies a change after the answer: wait for its rows.
        const char* t = "SLD_SIPMSG_LDINFO_TBL";
        ASSERT_TRUE(p.dbHostDown(2, true));
        EXPECT_THAT(u.request("insert sip:a@h", "CtrlTblRes\""), HasSubstr("\"result\":1"));
        EXPECT_EQ(e2e::waitRows(p, 1, t, 1), 1);
        ASSERT_TRUE(p.dbHostDown(2, false));
        EXPECT_THAT(u.request("insert sip:b@h", "CtrlTblRes\""), HasSubstr("\"result\":1"));
        EXPECT_EQ(e2e::waitRows(p, 1, t, 2), 2);
        EXPECT_EQ(e2e::waitRows(p, 2, t, 1), 1);
        EXPECT_EQ(e2e::waitRows(p, 2, t, 2, 300), 1) << "host 2 missed the change while down";
    }

    // Another run in the same namespaces is refused, naming the segment.
    {
        vormlocal::Options o2 = o;
        o2.runDir += "-second";
        vormlocal::Platform second(o2);
        EXPECT_FALSE(second.start(&why));
        EXPECT_THAT(why, HasSubstr("0x5001"));
        EXPECT_TRUE(p.running("hub")) << "the refused run touched the first one";
    }

    p.stop();
    for (const vormlocal::ProcInfo& pi : p.processes())
        EXPECT_FALSE(pi.running) << pi.name;
    for (key_t k : {0x5001, 0x7101, 0x7201, 0x7301})
        EXPECT_FALSE(segment(k)) << std::hex << k;
    EXPECT_THAT(p.removedSummary(), HasSubstr("configuration segment"));
    EXPECT_FALSE(readAll(p.logPath("hub")).empty()) << "logs are kept";
    p.stop(); // again: nothing to do

    // The same run directory serves a second start; old lines do not count.
    ASSERT_TRUE(p.start(&why)) << why;
    {
        vormlocal::User u(p, "again");
        EXPECT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("\"block\":\"SLD\""));
    }

    // A hub killed and started again is made active again and serves.
    ASSERT_TRUE(p.kill("hub"));
    EXPECT_FALSE(p.running("hub"));
    ASSERT_TRUE(p.startHub(&why)) << why;
    ASSERT_TRUE(p.activateHub(20000, &why)) << why;
    vormlocal::User u(p, "after-restart");
    EXPECT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("\"block\":\"SLD\""));
}

} // namespace
