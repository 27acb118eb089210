// The harness itself: its options shape the platform it starts, it will not
// start over another run's segments, stop() leaves no process and no
// segment behind, the same platform starts again afterwards, a hub started
// again is made active again, the logs keep the run's secrets out, and
// children do not outlive a harness that dies.
#include "E2e.h"
#include "LocalPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::ContainsRegex;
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

    // A database host marked down takes no rows meanwhile; back up, it first
    // takes what it missed, then the rows that follow.
    {
        vormlocal::User u(p, "dozor");
        ASSERT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("SLD"));
        // The mirror applies a change after the answer: wait for its rows.
        const char* t = "SLD_SIPMSG_LDINFO_TBL";
        ASSERT_TRUE(p.dbHostDown(2, true));
        EXPECT_THAT(u.request("insert sip:a@h", "CtrlTblRes\""), HasSubstr("\"result\":1"));
        EXPECT_EQ(e2e::waitRows(p, 1, t, 1), 1);
        EXPECT_EQ(p.dbRows(2, t), 0) << "a host marked down took a row";
        ASSERT_TRUE(p.dbHostDown(2, false));
        EXPECT_THAT(u.request("insert sip:b@h", "CtrlTblRes\""), HasSubstr("\"result\":1"));
        EXPECT_EQ(e2e::waitRows(p, 1, t, 2), 2);
        EXPECT_EQ(e2e::waitRows(p, 2, t, 2), 2) << "host 2 was not caught up when it came back";
    }

    // The logs the run points to never carry the run's secrets in clear.
    {
        std::vector<std::string> secrets = {"Secret1"};
        for (const char* name : {"DB_SYS_PASSWD", "IPC_ACCESS_KEY"}) {
            const std::string at = std::string("\nparam ") + name + " ";
            size_t k = topo.find(at);
            ASSERT_NE(k, std::string::npos) << name;
            k += at.size();
            secrets.push_back(topo.substr(k, topo.find('\n', k) - k));
        }
        EXPECT_GE(p.waitLine("worker", "IPC_ACCESS_KEY", 1000), 0) << "the key is read and logged";
        for (const char* name : {"hub", "worker", "had", "ipcsm", "relay0", "dbrm", "zozu"}) {
            const std::string log = readAll(p.logPath(name));
            for (const std::string& secret : secrets)
                EXPECT_EQ(log.find(secret), std::string::npos)
                    << "a secret in clear in " << p.logPath(name);
        }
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
    const size_t hubFrom = p.lines("hub").size();
    ASSERT_TRUE(p.startHub(&why)) << why;
    ASSERT_TRUE(p.activateHub(20000, &why)) << why;
    vormlocal::User u(p, "after-restart");
    EXPECT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("\"block\":\"SLD\""));
    // The new hub registers its relay channels as at the first start, in
    // whichever order its links to IPCSM and the relays come up, without a
    // failure line, and no harness probe or stop shows in its log.
    p.stop();
    const std::vector<std::string> l = p.lines("hub");
    for (size_t i = hubFrom; i < l.size(); i++) {
        EXPECT_FALSE(l[i].find(" (Ipc") != std::string::npos &&
                     l[i].find("Fail") != std::string::npos)
            << l[i] << " (" << p.logPath("hub") << ")";
        EXPECT_EQ(l[i].find("[read head]"), std::string::npos)
            << l[i] << " (" << p.logPath("hub") << ")";
    }
}

// DBRM with a lag from the start, at a production level: the stand-in
// applies a request only after the lag, its status says what waits, it
// writes no line per request, and "lag 0" applies what waits at once. The
// rows do not wait for it: a DBRM that holds a change that long reads as
// stalled, and the worker writes the key from the segment meanwhile.
TEST(Harness, DbrmLagFromTheStartAndItsStatus) {
    vormlocal::Options o = e2e::options();
    o.logLevel = vormlocal::kProductionLogLevel;
    o.relays = 1;
    o.dbrmLagMs = 3000;
    vormlocal::Platform p(o);
    std::string why;
    ASSERT_TRUE(p.start(&why)) << why;
    const char* t = "SLD_SIPMSG_LDINFO_TBL";
    vormlocal::User u(p, "dozor");
    ASSERT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("SLD"));
    ASSERT_THAT(u.request("insert sip:late@h", "CtrlTblRes\""), HasSubstr("\"result\":1"));
    vormlocal::DbrmStatus st = p.dbrmStatus();
    ASSERT_TRUE(st.ok) << p.logPath("dbrm");
    EXPECT_EQ(st.lagMs, 3000);
    EXPECT_GE(st.waiting, 1);
    EXPECT_EQ(e2e::waitRows(p, 1, t, 1, 8000), 1);
    EXPECT_EQ(e2e::waitRows(p, 2, t, 1, 1000), 1);
    // Other requests (a pass's, the stamp's) may still be on their way: the
    // counts are compared once nothing waits.
    st = p.dbrmStatus();
    for (int i = 0; i < 200 && st.ok && st.waiting != 0; ++i) {
        usleep(50 * 1000);
        st = p.dbrmStatus();
    }
    EXPECT_EQ(st.waiting, 0);
    EXPECT_GE(st.applied, 1);
    EXPECT_EQ(st.received, st.applied + st.partial + st.dropped);

    // A lag changed applies to what waits too: nothing received since is
    // due for a minute, so the counts hold still while the row arrives.
    ASSERT_TRUE(p.command("dbrm", "lag 60000"));
    const long long appliedBefore = p.dbrmStatus().applied;
    ASSERT_THAT(u.request("insert sip:later@h", "CtrlTblRes\""), HasSubstr("\"result\":1"));
    EXPECT_EQ(e2e::waitRows(p, 1, t, 2, 10000), 2) << "DBRM's hold waited for";
    st = p.dbrmStatus();
    EXPECT_GE(st.waiting, 1);
    EXPECT_EQ(st.applied, appliedBefore) << "applied before its time";
    ASSERT_TRUE(p.command("dbrm", "lag 0"));
    st = p.dbrmStatus();
    for (int i = 0; i < 200 && st.ok && st.waiting != 0; ++i) {
        usleep(50 * 1000);
        st = p.dbrmStatus();
    }
    EXPECT_EQ(st.waiting, 0);
    EXPECT_GT(st.applied, appliedBefore);
    EXPECT_EQ(p.dbRows(1, t), 2);
    size_t perRequest = 0;
    for (const std::string& l : p.lines("dbrm"))
        perRequest += l.find("\"event\":\"applied\"") != std::string::npos;
    EXPECT_EQ(perRequest, 0u) << "a line per request at a production level";
    EXPECT_THAT(p.statusTable(), ContainsRegex(" [1-9][0-9]* applied to the database"));
}

// A harness that dies without stop() leaves no child running: in their own
// process groups they would outlive it unseen.
TEST(Harness, ChildrenEndWithTheHarness) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t harness = fork();
    ASSERT_GE(harness, 0);
    if (harness == 0) {
        close(fds[0]);
        vormlocal::Options o = e2e::options();
        vormlocal::Platform p(o);
        std::string why;
        pid_t child = -1;
        // The child says when it runs its program; the harness dies after.
        const std::string out = o.runDir + "/sleeper.out";
        if (p.spawn("sleeper", {"/bin/sh", "-c", "echo running; exec sleep 30"}, o.runDir, out,
                    true, "", &why)) {
            for (const vormlocal::ProcInfo& pi : p.processes())
                child = pi.pid;
            for (int i = 0; i < 500 && readAll(out).empty(); i++)
                usleep(10000);
        }
        if (write(fds[1], &child, sizeof child) != (ssize_t)sizeof child)
            _exit(2);
        _exit(0); // no stop(), no destructor
    }
    close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(read(fds[0], &child, sizeof child), (ssize_t)sizeof child);
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(harness, &st, 0), harness);
    ASSERT_GT(child, 0) << "the harness could not start its child";
    // The child is the dead harness's, reaped by init: gone once kill(0) fails.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        gone = kill(child, 0) != 0;
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone) << "pid " << child << " outlived the harness";
}

} // namespace
