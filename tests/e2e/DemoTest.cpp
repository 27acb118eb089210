// The demonstration checked from outside: the whole platform started, a
// DOZOR user's table control through the worker, the rows in the database,
// the change records at the ZOZU server, and an external SIP connection
// handed to a spoke and answered.
#include "E2e.h"
#include "LocalPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Count of `"result":1` entries in a CtrlTblRes line: keys that succeeded.
int succeeded(const std::string& line) {
    int n = 0;
    for (size_t at = line.find("\"result\":1"); at != std::string::npos;
         at = line.find("\"result\":1", at + 1))
        n++;
    return n;
}

// The lines of a log that say the demonstration itself went wrong: a CRI
// line naming an error, or a warning about its DOZOR user.
std::string complaints(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        bool bad = false;
        if (l.find(") CRI ") != std::string::npos)
            for (const char* mark : {"[ERR]", "Fail", "not exsit"})
                bad = bad || l.find(mark) != std::string::npos;
        if (l.find(") WAR ") != std::string::npos)
            for (const char* mark : {"DOZOR", "user", "USER"})
                bad = bad || l.find(mark) != std::string::npos;
        if (bad)
            out += l + "\n";
    }
    return out;
}

// The lines of a log that the harness itself made the instance write, by
// probing its ports, closing its peers under it, or stopping things in an
// order it sees, and any IPC failure line (a relay link that completes its
// handshake before the IPCSM link is no failure): every one of them stands
// for a real fault in production, so a healthy run must have none.
std::string harnessMade(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        const bool ipc = l.find(" (Ipc") != std::string::npos;
        if ((l.find(") CRI ") != std::string::npos && l.find("[read head]") != std::string::npos) ||
            (ipc && l.find("Fail") != std::string::npos) ||
            l.find("bkDPassReadFd") != std::string::npos ||
            l.find("link lost") != std::string::npos ||
            l.find("link to the hub lost") != std::string::npos)
            out += l + "\n";
    }
    return out;
}

std::string keys(const char* verb, int from, int count) {
    std::string s = verb;
    for (int k = from; k < from + count; k++)
        s += " sip:demo" + std::to_string(k) + "@vorm.local";
    return s;
}

class Demo : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(p.start(&why)) << why;
    }
    void TearDown() override {
        if (HasFailure())
            printf("%s", p.statusTable().c_str());
        p.stop();
    }
    // Stops the platform as the run does, its users still linked, and looks
    // at both instances' whole logs, start to stop.
    void stopAndCheckHarnessLines() {
        p.stop();
        for (const char* name : {"hub", "worker"})
            EXPECT_EQ(harnessMade(p.lines(name)), "") << name << " (" << p.logPath(name) << ")";
    }
    // The figures are taken at the production log level. DBHA watches the
    // database hosts and links to both instances, as in the local run.
    static vormlocal::Options demoOptions() {
        vormlocal::Options o = e2e::options();
        o.dbhaWatch = true;
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        if (t != nullptr && std::string(t->name()) == "Figures")
            o.logLevel = vormlocal::kProductionLogLevel;
        return o;
    }
    vormlocal::Platform p{demoOptions()};
};

TEST_F(Demo, WholeRoadFromOutside) {
    // The hub's start-up lines, in order.
    {
        std::vector<std::string> want = {"OK! mlockall(MCL_CURRENT | MCL_FUTURE)",
                                         "[blkName=SLD][instId=0]",
                                         "BUNOV_IMS_V1.3.0",
                                         "SLD_Port = " + std::to_string(p.userPort()),
                                         "[maxUid=",
                                         "IpcConnState_CONNECTED with DBRM",
                                         "HA STATUS CHANGED: UNKNOWN => ACTIVE",
                                         "SUCCESS, bkCTCPInitializeServer() [" + p.vip() + ":"};
        std::vector<std::string> l = p.lines("hub");
        size_t at = 0;
        for (const std::string& w : want) {
            while (at < l.size() && l[at].find(w) == std::string::npos)
                at++;
            EXPECT_LT(at, l.size()) << "hub start-up line missing or out of order: " << w << " ("
                                    << p.logPath("hub") << ")";
        }
    }

    // This system's own optional settings, none of them in the sample, are
    // read without a line.
    for (const char* name : {"hub", "worker"})
        for (const std::string& l : p.lines(name))
            EXPECT_EQ(l.find("SYSPARAM is not exsit"), std::string::npos)
                << name << ": " << l << " (" << p.logPath(name) << ")";

    vormlocal::User dozor(p, "dozor");
    std::string r = dozor.request(vormlocal::kDozorRegister, "PrcInfoRes\"");
    ASSERT_THAT(r, HasSubstr("\"block\":\"SLD\"")) << p.logPath("dozor");
    // The hub found the DOZOR's block: its clusters (VC1) and instance count.
    EXPECT_GE(p.waitLine("hub", "[maxDozOrVc=1][maxDozOrInst=2]", 3000), 0) << p.logPath("hub");

    const int batch = 30;
    for (int i = 0; i < batch; i += 10) {
        r = dozor.request(keys("insert", i, 10), "CtrlTblRes\"");
        EXPECT_EQ(succeeded(r), 10) << r << " (worker: " << p.logPath("worker") << ")";
        r = dozor.request(keys("search", i, 10), "CtrlTblRes\"");
        EXPECT_EQ(succeeded(r), 10) << r << " (worker: " << p.logPath("worker") << ")";
        EXPECT_THAT(r, HasSubstr("\"already\":\"1:1\"")) << "search names the owning DOZOR";
    }
    // The worker executed them: it answered every request the hub passed on.
    long answeredByWorker = 0;
    for (const std::string& l : p.lines("worker"))
        answeredByWorker += l.find("SEND. [zurOraType=zurOraTypeCtrlTblRes]") != std::string::npos;
    EXPECT_EQ(answeredByWorker, 2 * batch / 10) << p.logPath("worker");

    // A delete goes the same road.
    r = dozor.request(keys("delete", 0, 1), "CtrlTblRes\"");
    EXPECT_EQ(succeeded(r), 1) << r << " (worker: " << p.logPath("worker") << ")";

    // The segment, the database host and the ZOZU server all saw the changes.
    long seg = -1, rows = -1;
    for (int i = 0; i < 100 && (seg != batch - 1 || rows != batch - 1); i++) {
        seg = p.segmentCount("uid");
        rows = p.dbRows(1, "SLD_SIPMSG_LDINFO_TBL");
        if (seg != batch - 1 || rows != batch - 1)
            usleep(50000);
    }
    EXPECT_EQ(seg, batch - 1) << "vorm-dh location count (hub: " << p.logPath("hub") << ")";
    EXPECT_EQ(rows, batch - 1) << "rows in " << p.dbPath(1) << " (dbrm: " << p.logPath("dbrm")
                               << ")";
    EXPECT_EQ(e2e::waitRows(p, 2, "SLD_SIPMSG_LDINFO_TBL", batch - 1), batch - 1)
        << "replicated to " << p.dbPath(2);
    ASSERT_GE(p.waitLine("zozu", "\"kind\":\"CHG_INFO\"", 5000), 0) << p.logPath("zozu");
    long chg = 0;
    for (const std::string& l : p.lines("zozu"))
        if (l.find("\"kind\":\"CHG_INFO\"") != std::string::npos)
            chg += std::count(l.begin(), l.end(), '{') - 1;
    EXPECT_EQ(chg, batch + 1) << "change records: every insert and the delete";

    // An external TCP transport on the virtual IP; a SIP client's request is
    // handed to the spoke, which answers it.
    r = dozor.request("open-tcp " + p.vip() + " 35060 all", "CtrlLocExtTpRes\"");
    ASSERT_THAT(r, HasSubstr("\"result\":1")) << r << " (hub: " << p.logPath("hub") << ")";
    EXPECT_EQ(vormlocal::sipRequest(p.vip(), 35060), "SIP/2.0 200 OK")
        << "hub: " << p.logPath("hub") << ", spoke0: " << p.logPath("spoke0");
    EXPECT_GE(p.waitLine("spoke0", "\"event\":\"handoff\"", 3000), 0) << p.logPath("spoke0");
    EXPECT_GE(p.waitLine("spoke0", "\"event\":\"sip\"", 3000), 0) << p.logPath("spoke0");
    EXPECT_EQ(p.segmentCount("trsp"), 1);

    for (const vormlocal::ProcInfo& pi : p.processes()) {
        if (pi.name != "dozor") {
            EXPECT_TRUE(pi.running) << pi.name << " ended; see " << pi.log;
        }
    }

    // The look inside that the local run prints, while the demonstration's
    // DOZOR is linked: a DOZOR of its own, which replaces nobody, and holds
    // its link until the platform stops, so that no line is of its making.
    vormlocal::User look(p, "look", vormlocal::lookInsideUserArgs());
    EXPECT_GE(p.waitLine("look", "CtrlTblRes\"", 5000), 0) << p.logPath("look");

    // DBHA linked to both instances, saw both database hosts up and sent
    // no status event: nothing to report.
    {
        int linked = 0, events = 0;
        // It links to them itself, the second maybe a little later.
        for (int i = 0; i < 100 && linked < 2; ++i) {
            if (i > 0)
                usleep(100000);
            linked = events = 0;
            for (const std::string& l : p.lines("dbha")) {
                linked += l.find("\"dir\":\"in\",\"id\":-3,") != std::string::npos;
                events += l.find("\"event\":\"db status\"") != std::string::npos;
            }
        }
        EXPECT_EQ(linked, 2) << p.logPath("dbha");
        EXPECT_EQ(events, 0) << p.logPath("dbha");
    }
    for (const char* row :
         {"  database 1      up; 29 location rows", "  hosts compared  the same 29 location keys",
          "  DBHA            sees host 1 up, host 2 up; database normal, no event "
          "sent",
          "  hub's host      DBHA named no host"})
        EXPECT_NE(p.statusTable().find(row), std::string::npos) << row << "\n" << p.statusTable();

    // A healthy demonstration: neither instance complained about it.
    for (const char* name : {"hub", "worker"})
        EXPECT_EQ(complaints(p.lines(name)), "") << name << " (" << p.logPath(name) << ")";
    stopAndCheckHarnessLines();
    // The look's own process writes the line once it reads the link's end:
    // a loaded machine may take a while.
    EXPECT_GE(p.waitLine("look", "\"event\":\"closed\"", 30000), 0) << "ended by the hub";
}

// Figures, measured end to end from outside with the database mirror on:
// locations inserted and answered per second through one user (requests of
// ten keys, sent back to back), until every row is in the database; and
// external connections handed to the spoke and answered per second.
TEST_F(Demo, Figures) {
    vormlocal::User dozor(p, "dozor");
    ASSERT_FALSE(dozor.request(vormlocal::kDozorRegister, "PrcInfoRes\"").empty())
        << p.logPath("dozor");

    const int total = 2000, per = 10, requests = total / per;
    const size_t from = dozor.lines().size();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < total; i += per)
        ASSERT_TRUE(dozor.send(keys("insert", i, per)));
    // The answers: the last one closes the stream (they come back in order).
    long last = -1;
    for (int tries = 0; tries < 600 && last < 0; tries++) {
        std::vector<std::string> l = dozor.lines();
        int answers = 0;
        for (size_t i = from; i < l.size(); i++)
            if (l[i].find("CtrlTblRes\"") != std::string::npos)
                answers++;
        if (answers >= requests)
            last = answers;
        else
            usleep(10000);
    }
    const double answeredS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(last, requests) << "answers in " << p.logPath("dozor");
    long rows = -1;
    for (int tries = 0; tries < 600 && rows < total; tries++) {
        rows = p.dbRows(1, "SLD_SIPMSG_LDINFO_TBL");
        if (rows < total)
            usleep(10000);
    }
    const double mirroredS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int ok = 0;
    std::vector<std::string> l = dozor.lines();
    for (size_t i = from; i < l.size(); i++)
        if (l[i].find("CtrlTblRes\"") != std::string::npos)
            ok += succeeded(l[i]);
    EXPECT_EQ(ok, total);
    EXPECT_EQ(rows, total) << p.dbPath(1);
    EXPECT_EQ(p.segmentCount("uid"), total);
    // At this level DBRM writes no line a request: its row in the status
    // table still counts what it applied by now, a request at least a row.
    {
        const std::string table = p.statusTable();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(table, m, std::regex(" ([0-9]+) applied to the database")))
            << table;
        EXPECT_GE(std::stol(m[1]), total) << table;
    }
    e2e::figure("locations_answered_per_s", total / answeredS, "locations/s");
    e2e::figure("locations_mirrored_per_s", total / mirroredS,
                "locations/s (rows in the database)");

    ASSERT_THAT(dozor.request("open-tcp " + p.vip() + " 35060 all", "CtrlLocExtTpRes\""),
                HasSubstr("\"result\":1"));
    const int conns = 200;
    int answered = 0;
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < conns; i++)
        answered += vormlocal::sipProbe(p.vip(), 35060, 2000) == "SIP/2.0 200 OK";
    const double handS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    EXPECT_EQ(answered, conns);
    long handoffs = 0;
    for (const std::string& s : p.lines("spoke0"))
        handoffs += s.find("\"event\":\"handoff\"") != std::string::npos;
    EXPECT_EQ(handoffs, conns) << p.logPath("spoke0");
    e2e::figure("connections_handed_off_per_s", answered / handS, "connections/s");
    stopAndCheckHarnessLines();
}

} // namespace
