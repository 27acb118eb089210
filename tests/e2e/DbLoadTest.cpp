// The hub's activation load from the database under faults, seen from
// outside: the database files written directly, faults handed to the
// embedded-SQL stand-in through its inject file, the hub's log lines, the
// data-house segment (vorm-dh) and the rows after a user's deletes.
#include "DbFile.h"
#include "E2e.h"
#include "LocalPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;

const char* const kTbl = "SLD_SIPMSG_LDINFO_TBL";

class DbLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        vormlocal::Options o = e2e::options();
        o.worker = false; // the hub alone: the only user of the database runtime
        p.reset(new vormlocal::Platform(o));
        std::string why;
        ASSERT_TRUE(p->start(&why)) << why;
    }
    void TearDown() override {
        if (HasFailure())
            printf("%s", p->statusTable().c_str());
        p->stop();
    }

    // The data-house key of the loaded topology.
    unsigned long dhKey() const {
        std::ifstream in(p->topologyPath());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string a, b, v;
            if (ls >> a >> b >> v && a == "shmkey" && b == "ZIDIZ_SHMKEY")
                return strtoul(v.c_str(), nullptr, 0);
        }
        return 0x7101;
    }

    // The hub killed and its segment removed, so that the next start makes
    // it afresh and loads from the database; `faults` go to the stand-in
    // first. Answers the hub log's line count before the new start.
    size_t restartFresh(const std::vector<std::string>& faults) {
        EXPECT_TRUE(p->kill("hub", SIGKILL));
        int id = shmget((key_t)dhKey(), 0, 0);
        EXPECT_GE(id, 0);
        if (id >= 0) {
            EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
        }
        inject(faults);
        size_t from = p->lines("hub").size();
        std::string why;
        EXPECT_TRUE(p->startHub(&why)) << why;
        EXPECT_TRUE(p->activateHub(20000, &why)) << why;
        return from;
    }

    void inject(const std::vector<std::string>& faults) {
        if (faults.empty())
            return;
        std::ofstream f(p->options().runDir + "/db/esql.inject.new");
        for (const std::string& l : faults)
            f << l << "\n";
        f.close();
        ASSERT_EQ(rename((p->options().runDir + "/db/esql.inject.new").c_str(),
                         (p->options().runDir + "/db/esql.inject").c_str()),
                  0);
        ASSERT_TRUE(dbfile::bumpChanges(p->options().runDir + "/db"));
    }

    // Rows written straight into both database hosts, as an earlier hub
    // would have left them.
    void storeRows(long vcid, const std::vector<std::pair<std::string, long>>& rows) {
        for (int host : {1, 2}) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(p->dbPath(host).c_str(), &db), SQLITE_OK);
            sqlite3_busy_timeout(db, 5000);
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db,
                                         "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID, mRowId, "
                                         "mIdentity, mVCID, mInst) VALUES (?, ?, ?, 1, 1)",
                                         -1, &st, nullptr),
                      SQLITE_OK)
                << sqlite3_errmsg(db);
            for (const auto& r : rows) {
                sqlite3_bind_int64(st, 1, vcid);
                sqlite3_bind_int64(st, 2, r.second);
                sqlite3_bind_text(st, 3, r.first.c_str(), -1, SQLITE_TRANSIENT);
                EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
                sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
    }

    bool waitSegment(long want, int ms) {
        for (int waited = 0; waited < ms; waited += 100) {
            if (p->segmentCount("uid") == want)
                return true;
            usleep(100000);
        }
        return p->segmentCount("uid") == want;
    }

    std::unique_ptr<vormlocal::Platform> p;
};

// One FETCH that fails on each host and one identity longer than its
// field: the load fails with its line, the user port opens anyway, and the
// retry loads every valid row. A row-id fix that fails on the way makes
// that retry go on on the other host, which fixes the ids, so the user's
// deletes remove exactly their rows, and a load after a new start finds
// them gone.
TEST_F(DbLoad, FailedFetchAndOverLongRowThenFailedRowIdFixAndDeletes) {
    // A seed row through a user tells the cluster's VCID.
    long vcid = -1;
    {
        vormlocal::User u(*p, "seed");
        ASSERT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("\"block\""));
        ASSERT_THAT(u.request("insert sip:e2e-seed@vorm.local", "CtrlTblRes\""),
                    HasSubstr("\"result\":1"));
        ASSERT_EQ(e2e::waitRows(*p, 1, kTbl, 1), 1) << "the seed row never reached host 1";
        // The seed's row and the mirror count's, both of the cluster.
        std::vector<std::string> v = p->dbColumn(1, kTbl, "VCID");
        ASSERT_GE(v.size(), 1u);
        vcid = atol(v[0].c_str());
    }
    // 98 rows with row ids past every entry (each takes an idle entry and
    // has its row id fixed), and one over-long identity.
    const int kRows = 98;
    std::vector<std::pair<std::string, long>> rows;
    for (int i = 0; i < kRows; ++i)
        rows.push_back({"sip:e2e-" + std::to_string(i) + "@vorm.local", 4000000000L + i});
    rows.push_back({"sip:" + std::string(200, 'x') + "@vorm.local", 5});
    storeRows(vcid, rows);
    ASSERT_EQ(p->dbRows(1, kTbl), kRows + 2);

    // The link lost on both hosts: the activation's load tries the other
    // host once before the user port opens.
    size_t from = restartFresh({"* 14 -1 08S01 link lost", "* 14 -1 08S01 link lost"});
    ASSERT_GE(p->waitLine("hub", "FAIL! loading... user location info. from CSM", 20000, from), 0)
        << p->logPath("hub");
    // The next faults wait for the retry, on the main connection: the first
    // meets the marker's word that both hosts took it (the main host's then
    // says it alone did: a line, and the load goes on; the marker's own
    // statement on the other host's connection takes none), the second its
    // first row-id fix, and the retry goes on on the other host.
    inject({"DB_C0 8 -1 HY000 disk I/O error", "DB_C0 8 -1 HY000 disk I/O error"});
    ASSERT_TRUE(waitSegment(kRows + 1, 30000)) << p->segmentCount("uid");
    ASSERT_GE(
        p->waitLine("hub", "location load from the database complete after 1 retries", 20000, from),
        0)
        << p->logPath("hub");
    std::string log;
    const std::vector<std::string> hubLines = p->lines("hub");
    for (size_t i = from; i < hubLines.size(); ++i)
        log += hubLines[i] + "\n";
    // The load's first fetch is the look for its marker row in the database.
    EXPECT_THAT(log, HasSubstr("the load's marker row not written (6); retried every 5 s"));
    EXPECT_THAT(log, HasSubstr("location load from the database: retry 1"));
    // The activation's load failed before it placed every row: deletes are
    // refused until a retry has, and the line says so.
    EXPECT_THAT(log, HasSubstr("location tables not marked complete: the load or its decision "
                               "waits for a database host; table control goes on in the hub "
                               "meanwhile, its changes kept off the mirror and deletes refused"));
    EXPECT_THAT(log, HasSubstr("of SLD_SIPMSG_LDINFO_TBL: a text longer than its field (1:01004)"));
    EXPECT_THAT(log, HasSubstr("location load goes on on the other database host: row id of "));
    EXPECT_THAT(log, HasSubstr("not updated to"));
    // Every stored row id is now its entry's index; the over-long row's
    // names none.
    std::vector<std::string> ids = p->dbColumn(1, kTbl, "mRowId");
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size()) << "two rows share a row id";

    // Deletes through a user reach exactly their rows.
    std::set<std::string> gone;
    {
        vormlocal::User u(*p, "deleter");
        ASSERT_THAT(u.request("register dozor", "PrcInfoRes\""), HasSubstr("\"block\""));
        std::string cmd = "delete";
        for (int i = 0; i < 10; ++i) {
            std::string k = "sip:e2e-" + std::to_string(i * 7) + "@vorm.local";
            cmd += " " + k;
            gone.insert(k);
        }
        std::string r = u.request(cmd, "CtrlTblRes\"");
        int ok = 0;
        for (size_t at = r.find("\"result\":1"); at != std::string::npos;
             at = r.find("\"result\":1", at + 1))
            ok++;
        EXPECT_EQ(ok, 10) << r;
    }
    EXPECT_EQ(e2e::waitRows(*p, 1, kTbl, kRows + 2 - 10, 10000), kRows + 2 - 10);
    for (const std::string& k : p->dbColumn(1, kTbl, "mIdentity"))
        EXPECT_EQ(gone.count(k), 0u) << k << " kept its row";

    // The next load: the deleted identities stay gone.
    from = restartFresh({});
    ASSERT_TRUE(waitSegment(kRows + 1 - 10, 20000)) << p->segmentCount("uid");
    for (const std::string& k : p->segmentKeys("uid"))
        EXPECT_EQ(gone.count(k), 0u) << k << " came back";
}

} // namespace
