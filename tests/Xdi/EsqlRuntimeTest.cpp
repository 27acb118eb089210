// The embedded-SQL runtime stand-in, driven through its entry points only, as
// the database layer and the table classes drive it.
#include "DbFile.h"
#include "EsqlClient.h"
#include "EsqlInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace esqltest;

namespace {

const char* kExistQuery =
    "SELECT COUNT(*)             FROM SYSTEM_.SYS_TABLES_ A, SYSTEM_.SYS_USERS_ "
    "B WHERE A.TABLE_NAME = ?  AND B.USER_NAME = ?  AND A.USER_ID = B.USER_ID";
const char* kCreateLdInfo =
    "CREATE TABLE SLD_SIPMSG_LDINFO_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mIdentity "
    "VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT SLD_UID_KEY PRIMARY KEY (VCID, "
    "mIdentity) )";
const char* kInsertLdInfo = "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                            "VALUES (?,?,?,?,?)";
const char* kSelectLdInfo =
    "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL";

// The existence test as the database layer sends it: -1 on failure.
int32_t exists(const char* conn, const char* table, const char* user) {
    int32_t n = -1;
    char tbl[41];
    std::snprintf(tbl, sizeof tbl, "%s", table);
    char usr[64];
    std::snprintf(usr, sizeof usr, "%s", user);
    Result r = run(conn, ulpStmt_DIRECT, kExistQuery, nullptr, nullptr,
                   {outI32(&n), inText(tbl, sizeof tbl), inTextPtr(usr)});
    return r.sqlcode == 0 ? n : -1;
}

// One location row, inserted as the table class inserts it.
struct LdRow {
    uint16_t vcid = 0;
    uint32_t rowId = 0;
    VarChar identity;
    uint32_t vcidLoc = 0;
    uint32_t inst = 0;
    std::vector<ulpHostVar> vars(int16_t dir) {
        return {hvNum(&vcid, ulpHv_SHORT, 2, true, dir), hvNum(&rowId, ulpHv_INT, 4, true, dir),
                varchar(&identity, dir), hvNum(&vcidLoc, ulpHv_INT, 4, true, dir),
                hvNum(&inst, ulpHv_INT, 4, true, dir)};
    }
};

Result insertRow(const char* conn, uint16_t vcid, uint32_t rowId, const char* identity,
                 uint32_t inst = 1) {
    LdRow r;
    r.vcid = vcid;
    r.rowId = rowId;
    r.identity.set(identity);
    r.vcidLoc = vcid;
    r.inst = inst;
    Result p = run(conn, ulpStmt_PREPARE, kInsertLdInfo, "STMT_SLD_SIPMSG_LDINFO_TBL");
    if (p.sqlcode != 0)
        return p;
    return run(conn, ulpStmt_EXECUTE, nullptr, "STMT_SLD_SIPMSG_LDINFO_TBL", nullptr,
               r.vars(ulpHv_IN));
}

// TwoProcessesNeverSeeATornRow's writer: every column of row K = 1 of W set
// to 1, 2, ... 400, one UPDATE each. It runs as a program of its own, this
// binary started afresh with kTornRowWriter set: a child forked from a test
// whose runtime already runs threads (the shipper, the allocator's under a
// sanitizer) could inherit a lock one of them held and wait on it for good.
const char* const kTornRowWriter = "ESQLTEST_TORN_ROW_WRITER";
const uint32_t kTornRowWrites = 400;

int writeTornRowRows() {
    if (connect("WORKER", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
        return 2;
    for (uint32_t i = 1; i <= kTornRowWrites; ++i) {
        std::string t = std::to_string(i);
        std::string u = "UPDATE W SET A = " + t + ", B = " + t + ", C = '" + t + "' WHERE K = 1";
        if (exec("WORKER", u.c_str()).sqlcode != 0)
            return 3;
    }
    return 0;
}

// Started with kTornRowWriter set, the binary writes before any test runs
// (after main began, so the runtime is whole) and ends with its status.
struct TornRowWriter : ::testing::Environment {
    void SetUp() override { _exit(writeTornRowRows()); }
};
::testing::Environment* const gTornRowWriter =
    std::getenv(kTornRowWriter) != nullptr ? ::testing::AddGlobalTestEnvironment(new TornRowWriter)
                                           : nullptr;

// This binary started again as the writer (its output dropped; the
// instance directory reaches it by the environment), or -1.
pid_t spawnTornRowWriter() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    const std::string filter =
        std::string("--gtest_filter=") +
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kTornRowWriter) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string arg0 = exe, arg1 = filter;
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

class EsqlRuntime : public ::testing::Test {
  protected:
    // A host's log applied on its peer (a bound no machine needs).
    static bool replicated(const char* host = "db1") {
        for (int i = 0; i < 6000 && esqlCtlReplPending(host, 20300) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return esqlCtlReplPending(host, 20300) == 0;
    }
    void SetUp() override {
        dir_.reset(new EsqlDir);
        ASSERT_EQ(connect("DB_C0", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    }
    void TearDown() override { dir_.reset(); }
    void withTable() { ASSERT_EQ(exec("DB_C0", kCreateLdInfo).sqlcode, 0); }
    // The table on both hosts, each host's replication connection (REP_C0,
    // REP_C1) and the second host's main one (DB2).
    void withPeer() {
        ASSERT_NO_FATAL_FAILURE(withTable());
        ASSERT_EQ(connect("REP_C0", "db1-rep", 20300, "SYS", "MANAGER").sqlcode, 0);
        ASSERT_EQ(connect("REP_C1", "db2-rep", 20301, "SYS", "MANAGER").sqlcode, 0);
        ASSERT_EQ(connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
        ASSERT_EQ(exec("DB2", kCreateLdInfo).sqlcode, 0);
    }
    // withStartedReplication and one row, sip:a@x, whose mInst kRowInst
    // reads and kAddToRow adds to (a replay made twice would show).
    void withRowToAddTo() {
        ASSERT_NO_FATAL_FAILURE(withStartedReplication());
        ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    }
    static constexpr const char* kRowInst =
        "SELECT mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:a@x'";
    static constexpr const char* kAddToRow =
        "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = mInst + 1 WHERE mIdentity = 'sip:a@x'";
    // withPeer, and the table an item of replication vorm_rep, started on
    // both hosts.
    void withStartedReplication() {
        ASSERT_NO_FATAL_FAILURE(withPeer());
        for (const char* c : {"REP_C0", "REP_C1"}) {
            ASSERT_EQ(exec(c, "ALTER REPLICATION vorm_rep ADD TABLE FROM "
                              "VORM.SLD_SIPMSG_LDINFO_TBL TO VORM.SLD_SIPMSG_LDINFO_TBL")
                          .sqlcode,
                      0);
            ASSERT_EQ(exec(c, "ALTER REPLICATION vorm_rep START").sqlcode, 0);
        }
    }
    std::unique_ptr<EsqlDir> dir_;
};

TEST_F(EsqlRuntime, ExistenceQueryVerbatimSeesTheCreatedTableOfItsOwnerOnly) {
    EXPECT_EQ(exists("DB_C0", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 0);
    withTable();
    EXPECT_EQ(exists("DB_C0", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 1);
    EXPECT_EQ(exists("DB_C0", "SLD_SIPMSG_LDINFO_TBL", "SYS"), 0);
    // The replication host text of the same host reaches the same instance.
    ASSERT_EQ(connect("REP_C0", "db1-rep", 20300, "SYS", "MANAGER").sqlcode, 0);
    EXPECT_EQ(exists("REP_C0", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 1);
    // The other host is another instance.
    ASSERT_EQ(connect("REP_C1", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(exists("REP_C1", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 0);
    // Dropped tables leave the catalogue.
    EXPECT_EQ(exec("DB_C0", "DROP TABLE SLD_SIPMSG_LDINFO_TBL").sqlcode, 0);
    EXPECT_EQ(exists("DB_C0", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 0);
}

TEST_F(EsqlRuntime, RowsGoInAndComeBackThroughEveryStatementKind) {
    withTable();
    ASSERT_EQ(insertRow("DB_C0", 3, 7, "sip:alice@example.com", 2).sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 3, 8, "sip:bob@example.com", 2).sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 4, 1, "sip:carol@example.com").sqlcode, 0);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=3"), 2);

    // The select of the table class: CLOSE (nothing open yet), PREPARE,
    // DECLARE, OPEN, FETCH until no data.
    std::string sql = std::string(kSelectLdInfo) + " WHERE VCID=3";
    run("DB_C0", ulpStmt_CLOSE, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL");
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE, sql.c_str(), "STMT_SLD_SIPMSG_LDINFO_TBL").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "STMT_SLD_SIPMSG_LDINFO_TBL",
                  "CUR_SLD_SIPMSG_LDINFO_TBL")
                  .sqlcode,
              0);
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL").sqlcode, 0);
    LdRow row;
    std::vector<std::string> seen;
    Result r = run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL",
                   row.vars(ulpHv_OUT));
    ASSERT_EQ(r.sqlcode, 0) << r.msg;
    do {
        EXPECT_EQ(row.vcid, 3);
        EXPECT_EQ(row.vcidLoc, 3u);
        EXPECT_EQ(row.inst, 2u);
        EXPECT_EQ(row.identity.len, static_cast<int32_t>(std::strlen(row.identity.arr)));
        seen.push_back(row.identity.arr);
        r = run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL",
                row.vars(ulpHv_OUT));
    } while (r.sqlcode == 0);
    EXPECT_EQ(r.sqlcode, 100);
    EXPECT_EQ(seen, (std::vector<std::string>{"sip:alice@example.com", "sip:bob@example.com"}));
    // Past the end stays at the end.
    EXPECT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL",
                  row.vars(ulpHv_OUT))
                  .sqlcode,
              100);

    // UPDATE and DELETE of a row and of no row.
    EXPECT_EQ(exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET VCID = 4, mRowId = 9, mVCID = 4, "
                            "mInst = 5  WHERE VCID=3 AND mRowId=7")
                  .sqlcode,
              0);
    Result none = exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 5  WHERE VCID=99");
    EXPECT_EQ(none.sqlcode, 100);
    EXPECT_EQ(exec("DB_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=99").sqlcode, 100);
    EXPECT_EQ(exec("DB_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=4").sqlcode, 0);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
}

TEST_F(EsqlRuntime, ErrorsCarryTheirSqlstateAndText) {
    withTable();
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    struct Case {
        const char* what;
        Result r;
        const char* state;
    } cases[] = {
        {"duplicate key", insertRow("DB_C0", 1, 2, "sip:a@x"), "23000"},
        {"syntax", exec("DB_C0", "SELEC nothing"), "42000"},
        {"unknown table", exec("DB_C0", "DELETE FROM NO_SUCH_TBL"), "42000"},
        {"two statements", exec("DB_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL; DROP TABLE X"),
         "42000"},
        {"existing table", exec("DB_C0", kCreateLdInfo), "42000"},
        {"unknown connection", exec("NO_CONN", "SELECT 1 FROM DUAL"), "08003"},
        {"null connection", exec(nullptr, "SELECT 1 FROM DUAL"), "08003"},
        {"fetch unopened cursor", run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "NOPE"), "HY000"},
        {"execute unprepared", run("DB_C0", ulpStmt_EXECUTE, nullptr, "NOPE"), "HY000"},
        {"unknown kind", run("DB_C0", 77), "HY000"},
        {"wrong password", connect("X", "db1", 20300, "VORM", "WRONG"), "28000"},
        {"unknown user", connect("X", "db1", 20300, "NOBODY", "VORMPW"), "28000"},
        {"lower-case password", connect("X", "db1", 20300, "VORM", "vormpw"), "28000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.r.sqlcode, -1) << c.what;
        EXPECT_EQ(c.r.state, c.state) << c.what;
        EXPECT_FALSE(c.r.msg.empty()) << c.what;
    }
    // The failed statements changed nothing; the connection still serves.
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
    // The status areas answer the same through every entry point.
    exec("DB_C0", "SELEC");
    EXPECT_EQ(*ulpGetSqlcode(), -1);
    EXPECT_EQ(ulpGetSqlca()->sqlcode, -1);
    EXPECT_STREQ(ulpGetSqlstate(), "42000");
}

TEST_F(EsqlRuntime, InjectedFaultsGiveTheirCodes) {
    withTable();
    // The next statement of a kind fails with the chosen codes, once.
    esqlCtlFailNext("DB_C0", ulpStmt_EXEC_IMMEDIATE, -2, "HY008", "cancelled");
    EXPECT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1).sqlcode, 0);
    Result r = exec("DB_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL");
    EXPECT_EQ(r.sqlcode, -2);
    EXPECT_EQ(r.state, "HY008");
    EXPECT_EQ(r.msg, "cancelled");
    esqlCtlFailNext(nullptr, 0, 1, "01000", "warning");
    EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").sqlcode, 1);
    EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").sqlcode, 0);

    // Faults written into the directory by another process.
    std::string inject = dir_->path + "/esql.inject";
    FILE* f = std::fopen(inject.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "DB_C0 8 -1 08S01 link gone\nbad line\n* 0 -2 HY000\n");
    std::fclose(f);
    ASSERT_TRUE(dbfile::bumpChanges(dir_->path));
    r = exec("DB_C0", "SELECT 1 FROM DUAL");
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(r.state, "08S01");
    EXPECT_EQ(r.msg, "link gone");
    EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").sqlcode, -2);
    EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").sqlcode, 0);
    EXPECT_NE(access(inject.c_str(), F_OK), 0);

    // A full disk refuses writes, and only writes.
    ASSERT_TRUE(esqlCtlSetDiskFull("db1", 20300, true));
    r = insertRow("DB_C0", 1, 1, "sip:a@x");
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(r.state, "HY000");
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 0);
    EXPECT_EQ(exec("DB_C0", "CREATE TABLE T2 ( A NUMERIC(3) )").sqlcode, -1);
    EXPECT_EQ(exec("DB_C0", "ALTER REPLICATION R START").sqlcode, -1);
    ASSERT_TRUE(esqlCtlSetDiskFull("db1", 20300, false));
    EXPECT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);

    // A lost link: this statement and every later one give 08S01 until the
    // client disconnects; then the name is unknown.
    ASSERT_EQ(connect("REP_C0", "db1-rep", 20300, "SYS", "MANAGER").sqlcode, 0);
    esqlCtlLoseLink("DB_C0");
    for (int i = 0; i < 2; ++i) {
        r = exec("DB_C0", "SELECT 1 FROM DUAL");
        EXPECT_EQ(r.sqlcode, -1);
        EXPECT_EQ(r.state, "08S01");
    }
    EXPECT_EQ(exec("REP_C0", "SELECT 1 FROM DUAL").sqlcode, 0);
    EXPECT_EQ(run("DB_C0", ulpStmt_DISCONNECT).sqlcode, 0);
    EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").state, "08003");
    EXPECT_EQ(run("DB_C0", ulpStmt_DISCONNECT).state, "08003");

    // A host down: CONNECT gives 08001, open connections lose their link.
    ASSERT_TRUE(esqlCtlSetHostDown("db1", 20300, true));
    r = connect("DB_C0", "db1", 20300, "VORM", "VORMPW");
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(r.state, "08001");
    EXPECT_EQ(exec("REP_C0", "SELECT 1 FROM DUAL").state, "08S01");
    EXPECT_EQ(connect("DB_C0", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(esqlCtlSetHostDown("db1", 20300, false));
    EXPECT_EQ(connect("DB_C0", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
}

// A CONNECT on a name in use gives the old connection up first, so one that
// is refused, for whatever reason, leaves nothing of that name to run on:
// not the old connection, and not its open transaction.
TEST_F(EsqlRuntime, ARefusedConnectLeavesNoConnectionOfItsName) {
    withTable();
    struct Case {
        const char* what;
        std::function<Result()> refuse;
        const char* state;
    } cases[] = {
        {"wrong password", [] { return connect("DB_C0", "db1", 20300, "VORM", "WRONG"); }, "28000"},
        {"no host", [] { return connect("DB_C0", "", 20300, "VORM", "VORMPW"); }, "08001"},
        {"host down",
         [] {
             esqlCtlSetHostDown("db1", 20300, true);
             Result r = connect("DB_C0", "db1", 20300, "VORM", "VORMPW");
             esqlCtlSetHostDown("db1", 20300, false);
             return r;
         },
         "08001"},
        {"injected refusal",
         [] {
             esqlCtlFailNext("DB_C0", ulpStmt_CONNECT, -1, "08001", "refused");
             return connect("DB_C0", "db1", 20300, "VORM", "VORMPW");
         },
         "08001"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(connect("DB_C0", "db1", 20300, "VORM", "VORMPW").sqlcode, 0) << c.what;
        ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
        ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0) << c.what;
        Result r = c.refuse();
        EXPECT_EQ(r.sqlcode, -1) << c.what;
        EXPECT_EQ(r.state, c.state) << c.what;
        for (const char* sql : {"SELECT 1 FROM DUAL", "DELETE FROM SLD_SIPMSG_LDINFO_TBL"})
            EXPECT_EQ(exec("DB_C0", sql).state, "08003") << c.what << ": " << sql;
        EXPECT_EQ(
            run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT).state,
            "08003")
            << c.what;
        // The old connection's transaction was rolled back, not committed.
        ASSERT_EQ(connect("CHECK", "db1", 20300, "VORM", "VORMPW").sqlcode, 0) << c.what;
        EXPECT_EQ(count("CHECK", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 0) << c.what;
        EXPECT_EQ(run("CHECK", ulpStmt_DISCONNECT).sqlcode, 0);
    }
}

// A fault stands for the server's answer: a statement that never reaches a
// live connection (no connection of its name, a lost link) fails as such
// and leaves the fault for the next statement that does. Taken by a
// statement on a name whose CONNECT was refused, a fault with a
// non-negative sqlcode would report a statement as run on no connection.
TEST_F(EsqlRuntime, OnlyAStatementThatReachesALiveConnectionTakesAFault) {
    struct Fault {
        int32_t sqlcode;
        const char* state;
    } faults[] = {{0, "08S00"}, {1, "01000"}, {100, "02000"}, {-1, "42000"}};
    ASSERT_EQ(connect("LOST", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    esqlCtlLoseLink("LOST");
    for (const Fault& f : faults) {
        esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, f.sqlcode, f.state, "injected");
        EXPECT_EQ(connect("fz", "", 0, "VORM", "VORMPW").state, "08001") << f.sqlcode;
        Result r = exec("fz", "SELECT 1 FROM DUAL");
        EXPECT_EQ(r.sqlcode, -1) << f.sqlcode;
        EXPECT_EQ(r.state, "08003") << f.sqlcode;
        r = exec("LOST", "SELECT 1 FROM DUAL");
        EXPECT_EQ(r.sqlcode, -1) << f.sqlcode;
        EXPECT_EQ(r.state, "08S01") << f.sqlcode;
        r = exec("DB_C0", "SELECT 1 FROM DUAL");
        EXPECT_EQ(r.sqlcode, f.sqlcode);
        EXPECT_EQ(r.state, f.state);
        EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").state, "00000") << f.sqlcode;
    }

    // A CONNECT takes only a refusal; a warning waits for a statement that
    // runs on the connection it made.
    esqlCtlFailNext(nullptr, 0, 1, "01000", "warning");
    EXPECT_EQ(connect("DB_C1", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(exec("DB_C1", "SELECT 1 FROM DUAL").sqlcode, 1);
    EXPECT_EQ(exec("DB_C1", "SELECT 1 FROM DUAL").sqlcode, 0);

    // The fuzzer's finding, as another process writes it: a "fault" of
    // sqlcode 0 (written -0) is skipped as a bad line, and the refused
    // CONNECT leaves nothing for the statement after it to run on.
    std::string inject = dir_->path + "/esql.inject";
    FILE* file = std::fopen(inject.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "* 8 -0 08S00\n* 8 -1 HY000 kept\n");
    std::fclose(file);
    ASSERT_TRUE(dbfile::bumpChanges(dir_->path));
    EXPECT_EQ(connect("fz", "", 0, "VORM", "VORMPW").state, "08001");
    EXPECT_EQ(exec("fz", "SELECT 1 FROM DUAL").state, "08003");
    Result r = exec("DB_C0", "SELECT 1 FROM DUAL");
    EXPECT_EQ(r.state, "HY000");
    EXPECT_EQ(r.msg, "kept");
    EXPECT_EQ(exec("DB_C0", "SELECT 1 FROM DUAL").state, "00000");
}

// Marks set by another process (the harness, DBRM's tests) are in force at
// the very next statement here, however soon it comes; a mark made by hand,
// which tells nobody, is seen a little later.
TEST_F(EsqlRuntime, MarksSetByAnotherProcessHoldForTheNextStatement) {
    withTable();
    ASSERT_EQ(connect("DB_C1", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    ASSERT_EQ(exec("DB_C1", "SELECT 1 FROM DUAL").sqlcode, 0);
    auto inOtherProcess = [](const std::function<bool()>& set) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(set() ? 0 : 1);
        int status = -1;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    const std::string inst2 = dir_->path + "/inst2.db";
    ASSERT_TRUE(inOtherProcess(
        [&] { return dbfile::setDown(inst2, true) && esqlCtlSetDiskFull("db1", 20300, true); }));
    Result r = insertRow("DB_C0", 1, 2, "sip:b@x");
    EXPECT_EQ(r.state, "HY000") << r.msg;
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
    EXPECT_EQ(exec("DB_C1", "SELECT 1 FROM DUAL").state, "08S01");

    ASSERT_TRUE(inOtherProcess(
        [&] { return dbfile::setDown(inst2, false) && esqlCtlSetDiskFull("db1", 20300, false); }));
    EXPECT_EQ(insertRow("DB_C0", 1, 2, "sip:b@x").sqlcode, 0);
    EXPECT_EQ(connect("DB_C1", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);

    // By hand: a file and nothing else.
    FILE* f = std::fopen((dir_->path + "/inst1.down").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::string state;
    for (int i = 0; i < 500 && state != "08S01"; ++i) {
        state = exec("DB_C0", "SELECT 1 FROM DUAL").state;
        if (state != "08S01")
            usleep(10 * 1000);
    }
    EXPECT_EQ(state, "08S01");
    EXPECT_EQ(exec("DB_C1", "SELECT 1 FROM DUAL").sqlcode, 0);
}

TEST_F(EsqlRuntime, CountCursorFailsOnItsFetchAndStillCloses) {
    withTable();
    esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "HY000", "fetch failed");
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), -1);
    std::vector<EsqlStmtRecord> recs = esqlCtlRecords();
    ASSERT_GE(recs.size(), 5u);
    const EsqlStmtRecord& close = recs.back();
    EXPECT_EQ(close.kind, ulpStmt_CLOSE);
    EXPECT_EQ(close.sqlcode, 0);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 0);
}

// The named count leaves its cursor open; the connection still sees what
// others commit afterwards.
TEST_F(EsqlRuntime, AFinishedCursorLeftOpenDoesNotFreezeItsConnection) {
    ASSERT_EQ(connect("REP_C0", "db1-rep", 20300, "VORM", "VORMPW").sqlcode, 0);
    int32_t n = -1;
    run("REP_C0", ulpStmt_PREPARE, "SELECT COUNT(*) FROM SYSTEM_.SYS_TABLES_", "S");
    run("REP_C0", ulpStmt_DECLARE_CURSOR, nullptr, "S", "C");
    run("REP_C0", ulpStmt_OPEN, nullptr, nullptr, "C");
    ASSERT_EQ(run("REP_C0", ulpStmt_FETCH, nullptr, nullptr, "C", {outI32(&n)}).sqlcode, 0);
    withTable();
    EXPECT_EQ(exists("REP_C0", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 1);
    EXPECT_EQ(exec("REP_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL").sqlcode, 100);
    EXPECT_EQ(run("REP_C0", ulpStmt_FETCH, nullptr, nullptr, "C", {outI32(&n)}).sqlcode, 100);
}

TEST_F(EsqlRuntime, Unsigned64BitValuesRoundTripExactly) {
    ASSERT_EQ(exec("DB_C0", "CREATE TABLE U64 ( K NUMERIC(10), V NUMERIC(20), CONSTRAINT U64_PK "
                            "PRIMARY KEY (K) )")
                  .sqlcode,
              0);
    const uint64_t values[] = {0, 1, 9223372036854775807ULL, 9223372036854775808ULL,
                               18446744073709551615ULL};
    uint32_t k = 0;
    for (uint64_t v : values) {
        uint64_t in = v;
        ++k;
        ASSERT_EQ(
            run("DB_C0", ulpStmt_PREPARE, "INSERT INTO U64 (K, V) VALUES (?, ?)", "S").sqlcode, 0);
        ASSERT_EQ(
            run("DB_C0", ulpStmt_EXECUTE, nullptr, "S", nullptr, {inU32(&k), inU64(&in)}).sqlcode,
            0);
        uint64_t out = 0;
        std::string q = "SELECT V FROM U64 WHERE K = " + std::to_string(k);
        ASSERT_EQ(run("DB_C0", ulpStmt_DIRECT, q.c_str(), nullptr, nullptr, {outU64(&out)}).sqlcode,
                  0);
        EXPECT_EQ(out, v);
        // A value written into the text of an UPDATE means the same value,
        // and is found by it.
        std::string upd = "UPDATE U64 SET V = " + std::to_string(v) +
                          " WHERE V = " + std::to_string(v) + " AND K = " + std::to_string(k);
        EXPECT_EQ(exec("DB_C0", upd.c_str()).sqlcode, 0) << v;
        out = 0;
        run("DB_C0", ulpStmt_DIRECT, q.c_str(), nullptr, nullptr, {outU64(&out)});
        EXPECT_EQ(out, v);
    }
}

// Every host-variable type, in and out, signed and unsigned, with NULL by
// indicator.
TEST_F(EsqlRuntime, EveryHostVariableTypeRoundTrips) {
    ASSERT_EQ(exec("DB_C0", "CREATE TABLE HV ( K NUMERIC(3), S NUMERIC(5), I NUMERIC(10), L "
                            "NUMERIC(20), F REAL, C VARCHAR(64), V VARCHAR(64) NULL )")
                  .sqlcode,
              0);
    struct Vals {
        int16_t s;
        int32_t i;
        int64_t l;
        float f;
        char c[65];
        VarChar v;
        int32_t lInd;
    };
    auto vars = [](Vals& x, int16_t dir) {
        std::vector<ulpHostVar> hv = {hvNum(&x.s, ulpHv_SHORT, 2, false, dir),
                                      hvNum(&x.i, ulpHv_INT, 4, false, dir),
                                      hvNum(&x.l, ulpHv_LONG, 8, false, dir),
                                      hvNum(&x.f, ulpHv_FLOAT, 4, false, dir),
                                      text(x.c, sizeof x.c, dir),
                                      varchar(&x.v, dir)};
        hv[2].mHostInd = &x.lInd;
        return hv;
    };
    Vals in = {-32768, INT32_MIN, INT64_MIN, -1.5f, "with 'quote' and %s", {}, 0};
    in.v.set("varchar text");
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE,
                  "INSERT INTO HV (S, I, L, F, C, V) VALUES (?,?,?,?,?,?)", "INS")
                  .sqlcode,
              0);
    ASSERT_EQ(run("DB_C0", ulpStmt_EXECUTE, nullptr, "INS", nullptr, vars(in, ulpHv_IN)).sqlcode,
              0);
    Vals nul = in;
    nul.lInd = -1; // NULL by indicator
    nul.v.len = -1;
    ASSERT_EQ(run("DB_C0", ulpStmt_EXECUTE, nullptr, "INS", nullptr, vars(nul, ulpHv_IN)).sqlcode,
              0);

    ASSERT_EQ(
        run("DB_C0", ulpStmt_PREPARE, "SELECT S, I, L, F, C, V FROM HV ORDER BY L", "SEL").sqlcode,
        0);
    ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "SEL", "CSEL").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CSEL").sqlcode, 0);
    Vals out = {};
    Result r = run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", vars(out, ulpHv_OUT));
    ASSERT_EQ(r.sqlcode, 0) << r.msg; // NULLs sort first
    EXPECT_EQ(out.lInd, -1);
    EXPECT_EQ(out.v.len, -1);
    out = {};
    ASSERT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", vars(out, ulpHv_OUT)).sqlcode,
              0);
    EXPECT_EQ(out.s, in.s);
    EXPECT_EQ(out.i, in.i);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.lInd, 0);
    EXPECT_EQ(out.f, in.f);
    EXPECT_STREQ(out.c, in.c);
    EXPECT_EQ(out.v.len, in.v.len);
    EXPECT_STREQ(out.v.arr, in.v.arr);
    EXPECT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", vars(out, ulpHv_OUT)).sqlcode,
              100);
    // Inputs of an OPEN fill the marks of the cursor's query.
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE, "SELECT COUNT(*) FROM HV WHERE I = ?", "CNT").sqlcode,
              0);
    ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "CNT", "CCNT").sqlcode, 0);
    int32_t key = INT32_MIN, n = 0;
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CCNT",
                  {hvNum(&key, ulpHv_INT, 4, false, ulpHv_IN)})
                  .sqlcode,
              0);
    ASSERT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CCNT", {outI32(&n)}).sqlcode, 0);
    EXPECT_EQ(n, 2);
}

TEST_F(EsqlRuntime, HostVariablesOutOfRangeOrTooLongAreNotReportedAsSuccess) {
    ASSERT_EQ(exec("DB_C0", "CREATE TABLE T ( N NUMERIC(10), S VARCHAR(300) )").sqlcode, 0);
    ASSERT_EQ(exec("DB_C0", "INSERT INTO T VALUES (70000, 'abcdefghij')").sqlcode, 0);
    uint16_t small = 0;
    Result r = run("DB_C0", ulpStmt_DIRECT, "SELECT N FROM T", nullptr, nullptr, {outU16(&small)});
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(r.state, "HY000");
    char shortText[5];
    r = run("DB_C0", ulpStmt_DIRECT, "SELECT S FROM T", nullptr, nullptr,
            {outText(shortText, sizeof shortText)});
    EXPECT_EQ(r.sqlcode, 1);
    EXPECT_EQ(r.state, "01004");
    EXPECT_STREQ(shortText, "abcd");
    // A VARCHAR whose length says more than it holds is refused.
    VarChar v;
    v.set("x");
    v.len = 500;
    r = run("DB_C0", ulpStmt_PREPARE, "INSERT INTO T (S) VALUES (?)", "S");
    r = run("DB_C0", ulpStmt_EXECUTE, nullptr, "S", nullptr, {varchar(&v, ulpHv_IN)});
    EXPECT_EQ(r.sqlcode, -1);
    // Mismatched host-variable counts are refused.
    uint32_t a = 1;
    r = run("DB_C0", ulpStmt_EXECUTE, nullptr, "S", nullptr, {inU32(&a), inU32(&a)});
    EXPECT_EQ(r.sqlcode, -1);
    int32_t n1 = 0, n2 = 0;
    r = run("DB_C0", ulpStmt_DIRECT, "SELECT N FROM T", nullptr, nullptr,
            {outI32(&n1), outI32(&n2)});
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM T"), 1);
}

TEST_F(EsqlRuntime, HealthSignatureSessionAndIndexTextsRunVerbatim) {
    int32_t n = 0;
    EXPECT_EQ(run("DB_C0", ulpStmt_DIRECT, "SELECT COUNT(*)             FROM DUAL", nullptr,
                  nullptr, {outI32(&n)})
                  .sqlcode,
              0);
    EXPECT_EQ(n, 1);
    char sig[513] = {};
    EXPECT_EQ(run("DB_C0", ulpStmt_DIRECT, "SELECT DB_SIGNATURE                 FROM V$DATABASE",
                  nullptr, nullptr, {outText(sig, sizeof sig)})
                  .sqlcode,
              0);
    EXPECT_GT(std::strlen(sig), 0u);
    EXPECT_EQ(exec("DB_C0", "ALTER SESSION SET QUERY_TIMEOUT = 5").sqlcode, 0);
    ASSERT_EQ(exec("DB_C0", "CREATE TABLE TBL_REG_BINDING_5 ( VCID NUMERIC(3), mRowId NUMERIC(10), "
                            "bindId NUMERIC(20), uaInfo VARCHAR(64) NULL, qval REAL, CONSTRAINT "
                            "tbl_reg_binding_pk_5 PRIMARY KEY (bindId) )")
                  .sqlcode,
              0);
    EXPECT_EQ(exec("DB_C0", "CREATE UNIQUE INDEX tbl_reg_binding_uk_5 ON TBL_REG_BINDING_5(VCID, "
                            "mRowId ) INDEXTYPE IS BTREE")
                  .sqlcode,
              0);
    // The unique index holds.
    EXPECT_EQ(exec("DB_C0", "INSERT INTO TBL_REG_BINDING_5 VALUES (1, 1, 1, NULL, 0.5)").sqlcode,
              0);
    EXPECT_EQ(exec("DB_C0", "INSERT INTO TBL_REG_BINDING_5 VALUES (1, 1, 2, NULL, 0.5)").state,
              "23000");
    float q = 0;
    EXPECT_EQ(run("DB_C0", ulpStmt_DIRECT, "SELECT qval FROM TBL_REG_BINDING_5", nullptr, nullptr,
                  {outF32(&q)})
                  .sqlcode,
              0);
    EXPECT_EQ(q, 0.5f);
    EXPECT_EQ(exec("DB_C0", "DROP INDEX tbl_reg_binding_uk_5").sqlcode, 0);
}

// The registration binding tables' texts, whole and unchanged: the 29-column
// table with its unique index, a row through PREPARE/EXECUTE with every
// host-variable type, the UPDATE text with its two blanks before WHERE, the
// select back through a cursor, DELETE and DROP; and the 23-column table.
TEST_F(EsqlRuntime, BindingTableTextsRunVerbatim) {
    ASSERT_EQ(
        exec("DB_C0",
             "CREATE TABLE TBL_REG_BINDING_5 ( VCID NUMERIC(3), mRowId NUMERIC(10), instId "
             "NUMERIC(3), bindId NUMERIC(20), canContact VARCHAR(128), aor VARCHAR(128), contact "
             "VARCHAR(1024), contactInfoFlag NUMERIC(10), fromUri VARCHAR(128), sipCallId "
             "VARCHAR(128), cseq NUMERIC(10), uaInfo VARCHAR(64) NULL, prid VARCHAR(128) NULL, "
             "defaultRegiExpires NUMERIC(10), minRegiExpires NUMERIC(10), maxRegiExpires "
             "NUMERIC(10), timeInfo VARCHAR(96), qval REAL, expires NUMERIC(10), bindState "
             "NUMERIC(3), userPtr NUMERIC(20), deRegRsn NUMERIC(3), flags VARCHAR(8), assocUriList "
             "VARCHAR(2564), pathList VARCHAR(256) NULL, multiAuthInfo VARCHAR(4368), nonce "
             "VARCHAR(128) NULL, nonceCnt NUMERIC(10), opaque VARCHAR(128) NULL, CONSTRAINT "
             "tbl_reg_binding_pk_5 PRIMARY KEY (bindId) )")
            .sqlcode,
        0);
    ASSERT_EQ(exec("DB_C0", "CREATE UNIQUE INDEX tbl_reg_binding_uk_5 ON TBL_REG_BINDING_5(VCID, "
                            "mRowId ) INDEXTYPE IS BTREE")
                  .sqlcode,
              0);
    EXPECT_EQ(exists("DB_C0", "TBL_REG_BINDING_5", "VORM"), 1);

    // One value per column, in column order: numbers, then texts of their
    // capacities (the hex images at full length).
    struct Text {
        int32_t len = 0;
        std::vector<char> arr;
        explicit Text(size_t cap) : arr(cap, '\0') {}
        void fill(char c) {
            std::fill(arr.begin(), arr.end() - 1, c);
            len = static_cast<int32_t>(arr.size() - 1);
        }
    };
    const size_t caps[] = {129, 129, 1025, 129, 129, 65, 129, 97, 9, 2565, 257, 4369, 129, 129};
    std::vector<std::unique_ptr<Text>> texts;
    for (size_t cap : caps)
        texts.emplace_back(new Text(cap));
    for (size_t i = 0; i < texts.size(); ++i)
        texts[i]->fill(static_cast<char>('A' + i));
    uint16_t vcid = 5, instId = 2, bindState = 3, deRegRsn = 4;
    uint32_t rowId = 7, cif = 8, cseq = 9, defExp = 10, minExp = 11, maxExp = 12, expires = 13,
             nonceCnt = 14;
    uint64_t bindId = UINT64_MAX - 1, userPtr = 0x8000000000000001ULL;
    float qval = 0.25f;
    auto vc = [&](size_t i, int16_t dir) {
        ulpHostVar h;
        std::memset(&h, 0, sizeof h);
        h.mHostVar = texts[i]->arr.data();
        h.mHostInd = &texts[i]->len;
        h.mLen = h.mMaxlen = static_cast<int32_t>(texts[i]->arr.size());
        h.mType = ulpHv_VARCHAR;
        h.mInOut = dir;
        return h;
    };
    auto vars = [&](int16_t d) {
        return std::vector<ulpHostVar>{hvNum(&vcid, ulpHv_SHORT, 2, true, d),
                                       hvNum(&rowId, ulpHv_INT, 4, true, d),
                                       hvNum(&instId, ulpHv_SHORT, 2, true, d),
                                       hvNum(&bindId, ulpHv_LONG, 8, true, d),
                                       vc(0, d),
                                       vc(1, d),
                                       vc(2, d),
                                       hvNum(&cif, ulpHv_INT, 4, true, d),
                                       vc(3, d),
                                       vc(4, d),
                                       hvNum(&cseq, ulpHv_INT, 4, true, d),
                                       vc(5, d),
                                       vc(6, d),
                                       hvNum(&defExp, ulpHv_INT, 4, true, d),
                                       hvNum(&minExp, ulpHv_INT, 4, true, d),
                                       hvNum(&maxExp, ulpHv_INT, 4, true, d),
                                       vc(7, d),
                                       hvNum(&qval, ulpHv_FLOAT, 4, false, d),
                                       hvNum(&expires, ulpHv_INT, 4, true, d),
                                       hvNum(&bindState, ulpHv_SHORT, 2, true, d),
                                       hvNum(&userPtr, ulpHv_LONG, 8, true, d),
                                       hvNum(&deRegRsn, ulpHv_SHORT, 2, true, d),
                                       vc(8, d),
                                       vc(9, d),
                                       vc(10, d),
                                       vc(11, d),
                                       vc(12, d),
                                       hvNum(&nonceCnt, ulpHv_INT, 4, true, d),
                                       vc(13, d)};
    };
    ASSERT_EQ(vars(ulpHv_IN).size(), 29u);
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE,
                  "INSERT INTO TBL_REG_BINDING_5 (VCID,mRowId,instId,bindId,canContact,aor,contact,"
                  "contactInfoFlag,fromUri,sipCallId,cseq,uaInfo,prid,defaultRegiExpires,"
                  "minRegiExpires,maxRegiExpires,timeInfo,qval,expires,bindState,userPtr,deRegRsn,"
                  "flags,assocUriList,pathList,multiAuthInfo,nonce,nonceCnt,opaque) VALUES "
                  "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  "STMT_TBL_REG_BINDING")
                  .sqlcode,
              0);
    Result r =
        run("DB_C0", ulpStmt_EXECUTE, nullptr, "STMT_TBL_REG_BINDING", nullptr, vars(ulpHv_IN));
    ASSERT_EQ(r.sqlcode, 0) << r.msg;

    // The update text as the class formats it: every column but bindId.
    char upd[1024];
    std::snprintf(upd, sizeof upd,
                  "UPDATE TBL_REG_BINDING_%u SET VCID = %d, mRowId = %u, instId = %u, canContact "
                  "= '%s', aor = '%s', contact = '%s', contactInfoFlag = %u, fromUri = '%s', "
                  "sipCallId = '%s', cseq = %u, uaInfo = '%s', prid = '%s', defaultRegiExpires = "
                  "%u, minRegiExpires = %u, maxRegiExpires = %u, timeInfo = '%s', qval = %f, "
                  "expires = %u, bindState = %u, userPtr = %llu, deRegRsn = %u, flags = '%s', "
                  "assocUriList = '%s', pathList = '%s', multiAuthInfo = '%s', nonce = '%s', "
                  "nonceCnt = %u, opaque = '%s' %s",
                  5u, 5, 7u, 2u, "c", "a", "ct", 8u, "f", "id", 9u, "ua", "p", 10u, 11u, 12u, "00",
                  0.5, 99u, 3u, 18446744073709551615ULL, 4u, "0F", "00", "pl", "00", "n", 14u, "o",
                  " WHERE VCID=5");
    r = exec("DB_C0", upd);
    ASSERT_EQ(r.sqlcode, 0) << r.msg;

    for (auto& t : texts)
        t->fill('\0');
    vcid = instId = bindState = deRegRsn = 0;
    rowId = expires = 0;
    bindId = userPtr = 0;
    qval = 0;
    const char* sel =
        "SELECT VCID, mRowId, instId, bindId, canContact, aor, contact, contactInfoFlag, fromUri, "
        "sipCallId, cseq, uaInfo, prid, defaultRegiExpires, minRegiExpires, maxRegiExpires, "
        "timeInfo, qval, expires, bindState, userPtr, deRegRsn, flags, assocUriList, pathList, "
        "multiAuthInfo, nonce, nonceCnt, opaque FROM TBL_REG_BINDING_5 WHERE VCID=5";
    run("DB_C0", ulpStmt_CLOSE, nullptr, nullptr, "CUR_TBL_REG_BINDING");
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE, sel, "STMT_TBL_REG_BINDING").sqlcode, 0);
    ASSERT_EQ(
        run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "STMT_TBL_REG_BINDING", "CUR_TBL_REG_BINDING")
            .sqlcode,
        0);
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CUR_TBL_REG_BINDING").sqlcode, 0);
    r = run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CUR_TBL_REG_BINDING", vars(ulpHv_OUT));
    ASSERT_EQ(r.sqlcode, 0) << r.msg;
    EXPECT_EQ(bindId, UINT64_MAX - 1);
    EXPECT_EQ(userPtr, UINT64_MAX);
    EXPECT_EQ(expires, 99u);
    EXPECT_EQ(qval, 0.5f);
    EXPECT_EQ(std::string(texts[2]->arr.data()), "ct");
    EXPECT_EQ(texts[8]->len, 2);
    EXPECT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CUR_TBL_REG_BINDING", vars(ulpHv_OUT))
                  .sqlcode,
              100);

    EXPECT_EQ(exec("DB_C0", "DELETE FROM TBL_REG_BINDING_5 WHERE VCID=5").sqlcode, 0);
    EXPECT_EQ(exec("DB_C0", "DELETE FROM TBL_REG_BINDING_5").sqlcode, 100);
    EXPECT_EQ(exec("DB_C0", "DROP INDEX tbl_reg_binding_uk_5").sqlcode, 0);
    EXPECT_EQ(exec("DB_C0", "DROP TABLE TBL_REG_BINDING_5").sqlcode, 0);

    r = exec("DB_C0",
             "CREATE TABLE TBL_PREG_BINDING_5 ( VCID NUMERIC(3), mRowId NUMERIC(10), mBindId "
             "NUMERIC(20), mInstId NUMERIC(3), mAor VARCHAR(128), mPrid VARCHAR(128) NULL, "
             "mSipCallId VARCHAR(128), mCanContact VARCHAR(128), mContact VARCHAR(256), "
             "mContactInfoFlag NUMERIC(10), mUaInfo VARCHAR(64) NULL, mUEAddr VARCHAR(256), "
             "mRmtAddr VARCHAR(256), mExpires NUMERIC(10), mServiceRte VARCHAR(128), mIK "
             "VARCHAR(64) NULL, mCK VARCHAR(64) NULL, mBindState NUMERIC(3), mPAssocURICnt "
             "NUMERIC(3), mPAssocURI VARCHAR(1024) NULL, mPKTUEIP VARCHAR(128) NULL, mFlags "
             "VARCHAR(256), mBindTime VARCHAR(256), CONSTRAINT tbl_preg_binding_pk_5 PRIMARY KEY "
             "(mBindId) )");
    EXPECT_EQ(r.sqlcode, 0) << r.msg;
    r = exec("DB_C0", "UPDATE TBL_PREG_BINDING_5 SET VCID = 5, mRowId = 1, mInstId = 1, mAor = "
                      "'a', mPrid = 'p', mSipCallId = 's', mCanContact = 'c', mContact = 'ct', "
                      "mContactInfoFlag = 0, mUaInfo = 'u', mUEAddr = 'e', mRmtAddr = 'r', "
                      "mExpires = -1, mServiceRte = 'sr', mIK = 'ik', mCK = 'ck', mBindState = 0, "
                      "mPAssocURICnt = 0, mPAssocURI = 'pa', mPKTUEIP = 'pk', mFlags = 'f', "
                      "mBindTime = 'b'  WHERE VCID=5");
    EXPECT_EQ(r.sqlcode, 100) << r.msg;
}

TEST_F(EsqlRuntime, AutocommitOffHoldsChangesUntilCommitOrRollback) {
    withTable();
    ASSERT_EQ(connect("OTHER", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    auto seen = [] { return count("OTHER", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"); };
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    EXPECT_EQ(seen(), 0);
    ASSERT_EQ(
        run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_ROLLBACK).sqlcode,
        0);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    ASSERT_EQ(
        run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT).sqlcode,
        0);
    EXPECT_EQ(seen(), 1);
    // Switching autocommit back on commits what is under way.
    ASSERT_EQ(insertRow("DB_C0", 1, 2, "sip:b@x").sqlcode, 0);
    EXPECT_EQ(seen(), 1);
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1).sqlcode, 0);
    EXPECT_EQ(seen(), 2);
    // A disconnect rolls back what is open.
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 3, "sip:c@x").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_DISCONNECT).sqlcode, 0);
    EXPECT_EQ(seen(), 2);
    ASSERT_EQ(connect("DB_C0", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    // A commit with nothing open succeeds; a bad option does not.
    EXPECT_EQ(run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    EXPECT_EQ(run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, 7).sqlcode, -1);
}

TEST_F(EsqlRuntime, ABusyDatabaseIsWaitedForABoundedTime) {
    withTable();
    setenv("VORM_ESQL_BUSY_MS", "100", 1);
    ASSERT_EQ(connect("OTHER", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    unsetenv("VORM_ESQL_BUSY_MS");
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    Result r = insertRow("OTHER", 1, 2, "sip:b@x");
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(r.state, "HY000");
    EXPECT_NE(r.msg.find("locked"), std::string::npos) << r.msg;
    // Connecting does not wait for the open transaction.
    EXPECT_EQ(connect("THIRD", "db1", 20300, "SYS", "MANAGER").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    EXPECT_EQ(insertRow("OTHER", 1, 2, "sip:b@x").sqlcode, 0);
}

TEST_F(EsqlRuntime, PreparingOrDeclaringAgainLeavesNoHarm) {
    withTable();
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, i, ("sip:" + std::to_string(i)).c_str()).sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE,
                  "SELECT mRowId FROM SLD_SIPMSG_LDINFO_TBL ORDER BY mRowId", "ST")
                  .sqlcode,
              0);
    ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "ST", "CU").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CU").sqlcode, 0);
    uint32_t id = 99;
    // A FETCH whose host variables do not fit delivers nothing; the row
    // waits for the next one.
    EXPECT_EQ(
        run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id), outU32(&id)}).sqlcode,
        -1);
    ASSERT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id)}).sqlcode, 0);
    EXPECT_EQ(id, 0u);
    // The name prepared again while its cursor is open: the cursor goes on.
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE, "SELECT COUNT(*) FROM DUAL", "ST").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id)}).sqlcode, 0);
    EXPECT_EQ(id, 1u);
    // Declared again while open: starts afresh on the new text after OPEN.
    ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "ST", "CU").sqlcode, 0);
    EXPECT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id)}).sqlcode, -1);
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CU").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id)}).sqlcode, 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id)}).sqlcode, 100);

    // A PREPARE that fails leaves the name without a statement, and a
    // DECLARE that fails leaves no cursor: nothing runs the earlier query.
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE, "SELECT COUNT(*) FROM NO_SUCH_TABLE", "ST").sqlcode,
              -1);
    EXPECT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "ST", "CU").sqlcode, -1);
    EXPECT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CU").sqlcode, -1);
    EXPECT_EQ(run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CU", {outU32(&id)}).sqlcode, -1);
    EXPECT_EQ(run("DB_C0", ulpStmt_EXECUTE, nullptr, "ST").sqlcode, -1);
}

// The replication set-up of the database layer: STOP, ADD, START on both
// hosts, then a row written through one host's main connection is on the
// other host.
TEST_F(EsqlRuntime, ReplicationCarriesCommittedRowsToThePeer) {
    ASSERT_NO_FATAL_FAILURE(withPeer());
    const char* items = "SELECT COUNT(*) FROM SYSTEM_.SYS_REPL_ITEMS_ WHERE REPLICATION_NAME = "
                        "'vorm_rep' AND LOCAL_USER_NAME = 'VORM' AND LOCAL_TABLE_NAME = "
                        "'SLD_SIPMSG_LDINFO_TBL' AND REMOTE_USER_NAME = 'VORM' AND "
                        "REMOTE_TABLE_NAME = 'SLD_SIPMSG_LDINFO_TBL'";
    for (const char* c : {"REP_C0", "REP_C1"}) {
        EXPECT_EQ(count(c, items), 0);
        EXPECT_EQ(exec(c, "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
        EXPECT_EQ(exec(c, "ALTER REPLICATION vorm_rep ADD TABLE FROM VORM.SLD_SIPMSG_LDINFO_TBL TO "
                          "VORM.SLD_SIPMSG_LDINFO_TBL")
                      .sqlcode,
                  0);
        EXPECT_EQ(exec(c, "ALTER REPLICATION vorm_rep START").sqlcode, 0);
        EXPECT_EQ(count(c, items), 1);
    }
    // Changes of the item reach the peer, in both directions.
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "sip:a@x").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(
        count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:a@x'"), 1);
    ASSERT_EQ(exec("DB2", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 9  WHERE VCID=1").sqlcode, 0);
    ASSERT_TRUE(replicated("db2"));
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mInst = 9"), 1);
    // A transaction goes over when it commits, not before, and not at all
    // when rolled back.
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 2, "sip:b@x").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 2);
    ASSERT_EQ(exec("DB_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL").sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_ROLLBACK);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 2);
    // A replayed change the peer refuses (a key it holds already) is left
    // out there; the rest of the transaction still goes over.
    EXPECT_EQ(exec("REP_C1", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    ASSERT_EQ(insertRow("DB2", 1, 5, "sip:e@x").sqlcode, 0);
    EXPECT_EQ(exec("REP_C1", "ALTER REPLICATION vorm_rep START").sqlcode, 0);
    ASSERT_TRUE(replicated("db2"));
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 2);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 5, "sip:e@x").sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 6, "sip:f@x").sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(
        count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:f@x'"), 1);
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 4);
    ASSERT_EQ(exec("DB_C0", "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId >= 5").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 2);
    // Stopped, nothing goes over; with the peer down, nothing goes over
    // until it comes back, and then before it serves.
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 3, "sip:c@x").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 2);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep START").sqlcode, 0);
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
    ASSERT_EQ(insertRow("DB_C0", 1, 4, "sip:d@x").sqlcode, 0);
    EXPECT_EQ(dbfile::Reader(dir_->path + "/inst2.db").rows("SLD_SIPMSG_LDINFO_TBL"), 2);
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    ASSERT_EQ(connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 3);
    EXPECT_EQ(
        count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:d@x'"), 1);
    // Item changes need the replication stopped; an item cannot be dropped
    // as a table, nor added twice.
    EXPECT_EQ(exec("REP_C0",
                   "ALTER REPLICATION vorm_rep DROP TABLE FROM VORM.SLD_SIPMSG_LDINFO_TBL "
                   "TO VORM.SLD_SIPMSG_LDINFO_TBL")
                  .sqlcode,
              -1);
    EXPECT_EQ(exec("DB_C0", "DROP TABLE SLD_SIPMSG_LDINFO_TBL").sqlcode, -1);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep ADD TABLE FROM VORM.SLD_SIPMSG_LDINFO_TBL "
                             "TO VORM.SLD_SIPMSG_LDINFO_TBL")
                  .sqlcode,
              -1);
    EXPECT_EQ(exec("REP_C0",
                   "ALTER REPLICATION vorm_rep DROP TABLE FROM VORM.SLD_SIPMSG_LDINFO_TBL "
                   "TO VORM.SLD_SIPMSG_LDINFO_TBL")
                  .sqlcode,
              0);
    EXPECT_EQ(count("REP_C0", items), 0);
    EXPECT_EQ(
        exec("REP_C0", "ALTER REPLICATION vorm_rep ADD TABLE FROM VORM.NO_SUCH TO VORM.NO_SUCH")
            .sqlcode,
        -1);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep FROB").state, "42000");
    // The items as another connection left them between two transactions
    // of this one: a table no longer an item stays here, and one made an
    // item again goes over.
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep START").sqlcode, 0);
    const char* g = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:g@x'";
    const char* h = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:h@x'";
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 7, "sip:g@x").sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", g), 0);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep ADD TABLE FROM VORM.SLD_SIPMSG_LDINFO_TBL "
                             "TO VORM.SLD_SIPMSG_LDINFO_TBL")
                  .sqlcode,
              0);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep START").sqlcode, 0);
    ASSERT_EQ(insertRow("DB_C0", 1, 8, "sip:h@x").sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", h), 1);
    EXPECT_EQ(count("DB2", g), 0);
    // Nor does a transaction that wrote nothing: a table refused there as
    // an item is dropped in the next one once it is no item any more.
    const char* all = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL";
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
    EXPECT_GT(count("DB_C0", all), 0);
    EXPECT_EQ(exec("DB_C0", "DROP TABLE SLD_SIPMSG_LDINFO_TBL").sqlcode, -1);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    EXPECT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    EXPECT_EQ(exec("REP_C0",
                   "ALTER REPLICATION vorm_rep DROP TABLE FROM VORM.SLD_SIPMSG_LDINFO_TBL "
                   "TO VORM.SLD_SIPMSG_LDINFO_TBL")
                  .sqlcode,
              0);
    EXPECT_GT(count("DB_C0", all), 0);
    EXPECT_EQ(exec("DB_C0", "DROP TABLE SLD_SIPMSG_LDINFO_TBL").sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
}

// A transaction of many changes is replayed on the peer beside its own
// commit, and goes over as a small one does: at the commit and not at a
// rollback, without the one change the peer refuses, after another writer
// of the peer lets go, and into the backlog of a peer that is down.
TEST_F(EsqlRuntime, ATransactionOfManyChangesGoesOverAsASmallOneDoes) {
    ASSERT_NO_FATAL_FAILURE(withStartedReplication());
    const int kRows = 200;
    const char* all = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL";
    // One transaction of kRows inserts on the first host; ends it as told.
    auto transaction = [&](int vcid, int endTran) {
        run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
        for (int i = 0; i < kRows; ++i)
            ASSERT_EQ(
                insertRow("DB_C0", vcid, i, ("sip:" + std::to_string(i) + "@x").c_str()).sqlcode,
                0);
        run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, endTran);
        run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
    };
    // Rolled back, nothing; committed, every row but the one the peer holds.
    ASSERT_NO_FATAL_FAILURE(transaction(1, ulpEndTran_ROLLBACK));
    EXPECT_EQ(count("DB2", all), 0);
    EXPECT_EQ(exec("REP_C1", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    ASSERT_EQ(insertRow("DB2", 1, 7, "sip:7@x", 9).sqlcode, 0);
    EXPECT_EQ(exec("REP_C1", "ALTER REPLICATION vorm_rep START").sqlcode, 0);
    ASSERT_NO_FATAL_FAILURE(transaction(1, ulpEndTran_COMMIT));
    // Shipped beside the client: the peer has it once the log is applied.
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", all), kRows);
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mInst = 9"), 1);
    EXPECT_EQ(count("DB_C0", all), kRows);
    // Another writer holds the peer while the commit begins: the changes go
    // over once it lets go.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_->path + "/inst2.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // It lets go once the first host holds the transaction: the replay
    // could not begin beside the commit, and waits for it after.
    const std::string first = dir_->path + "/inst1.db";
    std::thread letGo([other, first, kRows] {
        while (dbfile::Reader(first).rows("SLD_SIPMSG_LDINFO_TBL") < 2 * kRows)
            std::this_thread::yield();
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    ASSERT_NO_FATAL_FAILURE(transaction(2, ulpEndTran_COMMIT));
    letGo.join();
    sqlite3_close(other);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", all), 2 * kRows);
    // Down, the peer takes none of it until it is back.
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
    ASSERT_NO_FATAL_FAILURE(transaction(3, ulpEndTran_COMMIT));
    EXPECT_EQ(dbfile::Reader(dir_->path + "/inst2.db").rows("SLD_SIPMSG_LDINFO_TBL"), 2 * kRows);
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    ASSERT_EQ(connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(count("DB2", all), 3 * kRows);
    EXPECT_EQ(count("DB_C0", all), 3 * kRows);
}

// A process killed between its commit and the shipping leaves the changes in
// its instance's log: they reach the peer once, whoever ships them (this
// process's shipper, the one the next connect wakes), for a single change as for a
// transaction of many. A process that disconnected after its commit leaves
// nothing to ship again. The change adds to a value, so a second apply, or
// one after a later change, would show.
TEST_F(EsqlRuntime, ChangesOfAProcessKilledBeforeTheyWereShippedGoOverOnceAndInOrder) {
    ASSERT_NO_FATAL_FAILURE(withRowToAddTo());
    const char* inst = kRowInst;
    const char* add = kAddToRow;
    // `times` additions on the first host by a process of its own: one
    // outside a transaction, more in one.
    auto other = [&](int times, bool die) {
        pid_t pid = fork();
        if (pid == 0) {
            if (connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
                _exit(2);
            esqlCtlSignalAfterCommit(die ? SIGKILL : 0);
            if (times > 1)
                run("KID", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
            for (int i = 0; i < times; ++i)
                if (exec("KID", add).sqlcode != 0)
                    _exit(3);
            if (times > 1)
                run("KID", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
            _exit(run("KID", ulpStmt_DISCONNECT).sqlcode == 0 ? 0 : 4);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (die)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    struct Case {
        int times;
        bool die;
    };
    int want = 1;
    for (const Case& k : {Case{1, true}, Case{100, true}, Case{1, false}, Case{100, false}}) {
        SCOPED_TRACE(std::to_string(k.times) + (k.die ? " killed" : " ended"));
        ASSERT_NO_FATAL_FAILURE(other(k.times, k.die));
        want += k.times;
        EXPECT_EQ(count("DB_C0", inst), want);
        ASSERT_TRUE(replicated());
        EXPECT_EQ(count("DB2", inst), want);
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
            ASSERT_TRUE(replicated());
            EXPECT_EQ(count("DB2", inst), want);
        }
    }
    // A later commit on the instance goes over after them: the peer takes
    // both in the order the first host took them (1000, not 1001).
    ASSERT_NO_FATAL_FAILURE(other(1, true));
    ASSERT_EQ(exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 1000 WHERE mIdentity = "
                            "'sip:a@x'")
                  .sqlcode,
              0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", inst), 1000);
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", inst), 1000);
    EXPECT_EQ(esqlCtlReplPending("db2", 20300), 0);
}

// A process that ends through its exit handlers while it commits many
// changes (a signal's handler calls exit between its commit and the peer's)
// ends: the peer's transaction, its verdict never given, is not waited for,
// and the changes go over once, by the shipper the next connect on the
// instance wakes.
TEST_F(EsqlRuntime, AProcessExitingInItsCommitOfManyChangesEndsAndTheyGoOverOnce) {
#ifdef __SANITIZE_ADDRESS__
    // The child exits from inside a statement, with the shipper thread
    // mid-pass: the leak checker reads what they hold as leaked and changes
    // the child's exit status. The plain suite runs it.
    GTEST_SKIP() << "exit from inside a statement under the leak checker";
#endif
    ASSERT_NO_FATAL_FAILURE(withRowToAddTo());
    const int kAdds = 100;
    pid_t pid = fork();
    if (pid == 0) {
        if (connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
            _exit(2);
        signal(SIGUSR1, [](int) { std::exit(0); });
        esqlCtlSignalAfterCommit(SIGUSR1);
        run("KID", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
        for (int i = 0; i < kAdds; ++i)
            if (exec("KID", kAddToRow).sqlcode != 0)
                _exit(3);
        run("KID", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB_C0", kRowInst), 1 + kAdds);
    EXPECT_EQ(count("DB2", kRowInst), 1 + kAdds);
}

// Whatever the committing process does, each of its commits reaches the
// peer once and in order: one stopped between its commit and its shipping
// holds nothing back (another process ships) and sends nothing again once it
// goes on; one whose shipping found the peer held past its wait leaves the
// change in the log, to go over once the peer is free, before a later
// commit's; one killed after a change on each host leaves both to go over;
// a peer that is down gets each change once when back, a killed
// committer's too; and a commit that finds a dead process's change while
// the peer is held goes over after it.
TEST_F(EsqlRuntime, EveryCommitGoesOverOnceAndInOrderWhateverItsProcessDoes) {
    ASSERT_NO_FATAL_FAILURE(withRowToAddTo());
    const char* inst = kRowInst;
    const char* add = kAddToRow;
    auto set = [&](const char* conn, int v) {
        const std::string u = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = " + std::to_string(v) +
                              " WHERE mIdentity = 'sip:a@x'";
        ASSERT_EQ(exec(conn, u.c_str()).sqlcode, 0);
    };
    auto reconnect = [&] {
        ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
        ASSERT_EQ(connect("AGAIN2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    };
    // Both hosts' logs applied on their peers, and the row on each.
    auto expectBoth = [&](int want) {
        ASSERT_TRUE(replicated("db1"));
        ASSERT_TRUE(replicated("db2"));
        EXPECT_EQ(count("DB_C0", inst), want);
        EXPECT_EQ(count("DB2", inst), want);
    };
    // A process of its own that runs `body` and ends.
    auto other = [&](const std::function<bool()>& body) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(body() ? 0 : 3);
        return pid;
    };

    // Stopped between its commit and its shipping: this process ships it;
    // going on, it sends nothing again.
    pid_t pid = other([&] {
        return connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 &&
               (esqlCtlSignalAfterCommit(SIGSTOP), exec("KID", add).sqlcode == 0);
    });
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_NO_FATAL_FAILURE(expectBoth(2));
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expectBoth(2));

    // Its shipping found the peer held past its wait: the change stays in
    // the log while the peer is held (the process stopped meanwhile), goes
    // over once it is free, and before the later change.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir_->path + "/inst2.db").c_str(), &holder), SQLITE_OK);
    // A shipper's or a checkpoint's moment on the lock is waited for.
    sqlite3_busy_timeout(holder, 5000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    pid = other([&] {
        setenv("VORM_ESQL_BUSY_MS", "50", 1);
        return connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 &&
               exec("KID", add).sqlcode == 0 && raise(SIGSTOP) == 0;
    });
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 1);
    EXPECT_EQ(count("DB2", inst), 2);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_NO_FATAL_FAILURE(expectBoth(3));
    ASSERT_NO_FATAL_FAILURE(set("DB_C0", 500));
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expectBoth(500));

    // Killed after a change on each host, the second not shipped: both go
    // over.
    pid = other([&] {
        return connect("K1", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 &&
               connect("K2", "db2", 20300, "VORM", "VORMPW").sqlcode == 0 &&
               exec("K1", add).sqlcode == 0 &&
               (esqlCtlSignalAfterCommit(SIGKILL), exec("K2", add).sqlcode == 0);
    });
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expectBoth(502));

    // The peer down: a change of a process that ended, and one killed
    // after its commit, stay in the log and reach it once when it is back.
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
    for (int sig : {0, SIGKILL}) {
        pid = other([&] {
            return connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 &&
                   (esqlCtlSignalAfterCommit(sig), exec("KID", add).sqlcode == 0);
        });
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    }
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 2);
    EXPECT_EQ(dbfile::Reader(dir_->path + "/inst2.db").column("SLD_SIPMSG_LDINFO_TBL", "mInst"),
              std::vector<std::string>{"502"});
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_EQ(connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_NO_FATAL_FAILURE(expectBoth(504));

    // Killed after its commit; the next commit on the host finds the peer
    // held until that commit is in: the peer takes both, in order.
    pid = other([&] {
        return connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 &&
               (esqlCtlSignalAfterCommit(SIGKILL), exec("KID", add).sqlcode == 0);
    });
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string first = dir_->path + "/inst1.db";
    std::thread letGo([holder, first] {
        while (dbfile::Reader(first).column("SLD_SIPMSG_LDINFO_TBL", "mInst") !=
               std::vector<std::string>{"1000"})
            std::this_thread::yield();
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    ASSERT_NO_FATAL_FAILURE(set("DB_C0", 1000));
    letGo.join();
    sqlite3_close(holder);
    ASSERT_NO_FATAL_FAILURE(expectBoth(1000));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expectBoth(1000));
}

// Changes the log must not send again or late: one shipped before its
// process ended does not go again to a peer that went down since; one whose
// shipping found both instances held (the peer and its own, whose log it
// reads) goes over once they are free, and before a later change; one
// made while the replication was stopped never goes over; and one of a
// process killed while a child it forked lives goes over before a later
// commit's changes.
TEST_F(EsqlRuntime, TheLogSendsNothingAgainOrLateForAPeerDownABusyInstanceOrAForkedChild) {
    ASSERT_NO_FATAL_FAILURE(withRowToAddTo());
    const char* inst = kRowInst;
    const char* add = kAddToRow;
    auto set = [&](int v) {
        const std::string u = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = " + std::to_string(v) +
                              " WHERE mIdentity = 'sip:a@x'";
        ASSERT_EQ(exec("DB_C0", u.c_str()).sqlcode, 0);
    };
    int status = 0;
    // One addition on the first host by a process that then ends.
    auto addAndEnd = [&] {
        pid_t p = fork();
        if (p == 0)
            _exit(connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 &&
                          exec("KID", add).sqlcode == 0
                      ? 0
                      : 3);
        ASSERT_EQ(waitpid(p, &status, 0), p);
    };

    // Shipped, ended; the peer down, a connect, the peer back.
    ASSERT_NO_FATAL_FAILURE(addAndEnd());
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", inst), 2);
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    ASSERT_EQ(connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", inst), 2);

    // Both instances held while its shipping waits (briefly); a later
    // change; then the process closes and ends.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VORM_ESQL_BUSY_MS", "50", 1);
        if (connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
            _exit(2);
        esqlCtlSignalAfterCommit(SIGSTOP);
        exec("KID", add);
        esqlCtlSignalAfterCommit(0);
        raise(SIGSTOP);
        setenv("VORM_ESQL_BUSY_MS", "2000", 1);
        _exit(run("KID", ulpStmt_DISCONNECT).sqlcode == 0 ? 0 : 3);
    }
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    sqlite3 *h1 = nullptr, *h2 = nullptr;
    ASSERT_EQ(sqlite3_open((dir_->path + "/inst1.db").c_str(), &h1), SQLITE_OK);
    ASSERT_EQ(sqlite3_open((dir_->path + "/inst2.db").c_str(), &h2), SQLITE_OK);
    // A shipper's or a checkpoint's moment on a lock is waited for.
    sqlite3_busy_timeout(h1, 5000);
    sqlite3_busy_timeout(h2, 5000);
    ASSERT_EQ(sqlite3_exec(h1, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h2, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    sqlite3_exec(h1, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(h2, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h1);
    sqlite3_close(h2);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", inst), 3);
    ASSERT_NO_FATAL_FAILURE(set(500));
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB_C0", inst), 500);
    EXPECT_EQ(count("DB2", inst), 500);

    // Made while the replication was stopped, by a process that has ended:
    // it does not go over once the replication is started again.
    ASSERT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep STOP").sqlcode, 0);
    ASSERT_NO_FATAL_FAILURE(addAndEnd());
    ASSERT_EQ(exec("REP_C0", "ALTER REPLICATION vorm_rep START").sqlcode, 0);
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB_C0", inst), 501);
    EXPECT_EQ(count("DB2", inst), 500);
    ASSERT_NO_FATAL_FAILURE(set(500));

    // A process with a forked child (that only waits) is killed between
    // its commit and the replay; a later change; then the child ends.
    int hold[2], up[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(up), 0);
    pid = fork();
    if (pid == 0) {
        if (connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0 ||
            exec("KID", add).sqlcode != 0)
            _exit(2);
        if (fork() == 0) {
            close(hold[1]);
            char b = 1;
            if (write(up[1], &b, 1) != 1)
                _exit(1);
            (void)!read(hold[0], &b, 1); // until the test closes its end
            _exit(0);
        }
        char b = 0;
        if (read(up[0], &b, 1) != 1)
            _exit(4);
        esqlCtlSignalAfterCommit(SIGKILL);
        exec("KID", add);
        _exit(0);
    }
    close(up[1]);
    close(hold[0]);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_NO_FATAL_FAILURE(set(1000));
    close(hold[1]);
    char b;
    (void)!read(up[0], &b, 1); // the end of the file once the child has gone
    close(up[0]);
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB_C0", inst), 1000);
    EXPECT_EQ(count("DB2", inst), 1000);
}

// A statement on which the database ends the transaction itself (a
// conflict clause that rolls back) leaves none of that transaction's
// changes to go over with the next one: the peer takes what its first host
// commits.
TEST_F(EsqlRuntime, ChangesOfATransactionTheDatabaseEndedDoNotGoOverWithTheNext) {
    ASSERT_NO_FATAL_FAILURE(withStartedReplication());
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, i, ("sip:" + std::to_string(i) + "@x").c_str()).sqlcode, 0);
    EXPECT_NE(exec("DB_C0", "INSERT OR ROLLBACK INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,"
                            "mVCID,mInst) VALUES (1, 9, 'sip:0@x', 1, 1)")
                  .sqlcode,
              0);
    ASSERT_EQ(insertRow("DB_C0", 1, 10, "sip:10@x").sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 1);
    EXPECT_EQ(count("DB2", "SELECT MAX(mRowId) FROM SLD_SIPMSG_LDINFO_TBL"), 10);
}

// A commit that leaves the write-ahead log long asks the runtime's own
// thread for the checkpoint and goes on: the instance's file takes the
// log's pages while nobody commits again, a file made again at the same
// path as well, and the process's last close still removes the log.
TEST_F(EsqlRuntime, ALongLogIsCheckpointedBesideTheCommitThatMadeIt) {
    if (esql::serverWorkOnClientThread())
        GTEST_SKIP() << "checkpoints on the client's thread";
    struct Frames {
        Frames() { setenv("VORM_ESQL_CHECKPOINT_FRAMES", "20", 1); }
        ~Frames() { unsetenv("VORM_ESQL_CHECKPOINT_FRAMES"); }
    } frames20;
    const std::string file = dir_->path + "/inst1.db";
    auto sizeOf = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (long long)st.st_size : -1LL;
    };
    // Frames of 4096-byte pages behind the log's 32-byte header.
    auto frames = [&] { return (sizeOf(file + "-wal") - 32) / (4096 + 24); };
    auto pagesNow = [&] {
        sqlite3* own = nullptr;
        int64_t pages = -1;
        sqlite3_open_v2(file.c_str(), &own, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(own, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            pages = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(own);
        return pages;
    };
    auto waitFor = [](const std::function<bool()>& done) {
        for (int waited = 0; waited < 10000; waited += 10) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    for (const char* round : {"first file", "file made again"}) {
        withTable();
        int rows = 0;
        for (; frames() < 20 && rows < 2000; ++rows) {
            const std::string key = "sip:" + std::to_string(rows) + "@x";
            ASSERT_EQ(insertRow("DB_C0", 1, rows, key.c_str()).sqlcode, 0) << round;
        }
        // Short of where a commit checkpoints itself.
        ASSERT_GE(frames(), 20) << round;
        ASSERT_LT(frames(), 80) << round;
        const int64_t pages = pagesNow();
        EXPECT_TRUE(waitFor([&] { return sizeOf(file) >= pages * 4096; }))
            << round << ": file " << sizeOf(file) << " bytes for " << pages << " pages";
        EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), rows) << round;
        // Every connection closed: the log goes, as at any last close.
        esqlCtlReset();
        EXPECT_TRUE(waitFor([&] { return sizeOf(file + "-wal") < 0; })) << round;
        for (const char* s : {"", "-wal", "-shm"})
            unlink((file + s).c_str());
        ASSERT_EQ(connect("DB_C0", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    }
}

// A thread the runtime starts for itself takes none of the process's
// signals: the process holds them around its critical sections with
// sigprocmask, which masks the calling thread only, and waits for them to
// interrupt its own waits.
TEST_F(EsqlRuntime, AThreadOfTheRuntimeTakesNoSignalOfTheProcess) {
    if (esql::serverWorkOnClientThread())
        GTEST_SKIP() << "no thread of the runtime's own";
    ASSERT_NO_FATAL_FAILURE(withStartedReplication());
    // The caller's mask is empty, as a process's main thread's is.
    sigset_t none, old;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &old), 0);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, i, ("sip:" + std::to_string(i) + "@x").c_str()).sqlcode, 0);
    run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT);
    run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(replicated());
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 100);
    // Every other thread of the process blocks them.
    const std::string self = std::to_string(gettid());
    int others = 0;
    DIR* d = opendir("/proc/self/task");
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        ++others;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        unsigned long long blocked = 0;
        while (std::getline(status, line))
            if (line.compare(0, 7, "SigBlk:") == 0)
                blocked = std::stoull(line.substr(7), nullptr, 16);
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2, SIGIO})
            EXPECT_NE(blocked & (1ULL << (sig - 1)), 0u) << "thread " << tid << ", signal " << sig;
    }
    closedir(d);
    EXPECT_GT(others, 0); // the shipper's thread
}

// A data change's literals become marks only where a mark means what the
// literal meant; anything else keeps its text (and runs as written).
TEST(EsqlShape, LiteralsOfADataChangeBecomeMarksWhereAMarkMeansTheSame) {
    using esql::Shape;
    const char* const U = "UPDATE T SET a = ?, b = ? WHERE k=?";
    struct Case {
        const char* sql;
        int hosts;
        const char* text;               // null: no shape
        std::vector<std::string> slots; // "#n" host n, "i:v" integer, "t:v" text
    } cases[] = {
        {"UPDATE T SET a = 5, b = 'it''s' WHERE k='x'", 0, U, {"i:5", "t:it's", "t:x"}},
        {"INSERT INTO T (a,b,c) VALUES (?, 7, ?)",
         2,
         "INSERT INTO T (a,b,c) VALUES (?, ?, ?)",
         {"#0", "i:7", "#1"}},
        {"DELETE FROM T WHERE a = -3 AND b = 1.5 AND c = 99999999999999999999",
         0,
         "DELETE FROM T WHERE a = -? AND b = 1.5 AND c = 99999999999999999999",
         {"i:3"}},
        {"UPDATE T SET a = '' /* 'x' */ WHERE b = 'y'",
         0,
         "UPDATE T SET a = ? /* 'x' */ WHERE b = ?",
         {"t:", "t:y"}},
        {"SELECT a FROM T WHERE b = 1", 0, nullptr, {}},
        {"INSERT INTO T SELECT a FROM U ORDER BY 1", 0, nullptr, {}},
        {"DELETE FROM T WHERE a = ?1", 1, nullptr, {}},
        {"UPDATE T SET a = :x", 0, nullptr, {}},
        {"UPDATE T SET a = ?", 0, nullptr, {}},
        {"UPDATE T SET a = 'open", 0, nullptr, {}},
        {"UPDATE T SET a = 'open''", 0, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Shape sh;
        const bool shaped = esql::shapeOf(c.sql, esql::classifySql(c.sql), c.hosts, &sh);
        ASSERT_EQ(shaped, c.text != nullptr);
        if (!shaped)
            continue;
        EXPECT_EQ(sh.text, c.text);
        std::vector<std::string> got;
        for (const Shape::Slot& slot : sh.slots)
            got.push_back(slot.host >= 0                        ? "#" + std::to_string(slot.host)
                          : slot.lit.kind == dbfile::Value::Int ? "i:" + std::to_string(slot.lit.i)
                                                                : "t:" + slot.lit.s);
        EXPECT_EQ(got, c.slots);
    }
}

// Changes that differ by their literals run on one statement a shape, here
// and on a replication's peer, with every value where the text put it;
// texts SQLite takes only as written still run so.
TEST_F(EsqlRuntime, LiteralChangesRunByTheirShapeHereAndOnThePeer) {
    ASSERT_NO_FATAL_FAILURE(withStartedReplication());
    const char* keys[] = {"sip:a@x", "sip:o'brien@x", "sip:c@x"};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, (uint32_t)i, keys[i]).sqlcode, 0);
    for (int i = 0; i < 3; ++i) {
        std::string k = keys[i];
        for (size_t q = k.find('\''); q != std::string::npos; q = k.find('\'', q + 2))
            k.insert(q, 1, '\'');
        const std::string sql =
            "UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = " + std::to_string(100 + i) +
            ", mInst = " + std::to_string(7 * i) + " WHERE VCID=1 AND mIdentity='" + k + "'";
        ASSERT_EQ(exec("DB_C0", sql.c_str()).sqlcode, 0) << sql;
    }
    EXPECT_EQ(
        exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 1 WHERE mIdentity='none'").sqlcode,
        100);
    // A type's length is no place for a mark: run as written.
    ASSERT_EQ(exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mIdentity = CAST('sip:c2@x' AS "
                            "VARCHAR(20)) WHERE mIdentity = 'sip:c@x'")
                  .sqlcode,
              0);
    for (const char* conn : {"DB_C0", "DB2"}) {
        SCOPED_TRACE(conn);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId = 100 AND "
                              "mInst = 0 AND mIdentity = 'sip:a@x'"),
                  1);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId = 101 AND "
                              "mInst = 7 AND mIdentity = 'sip:o''brien@x'"),
                  1);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId = 102 AND "
                              "mInst = 14 AND mIdentity = 'sip:c2@x'"),
                  1);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 3);
    }
}

// A data change given as text fails or runs as its own text does, whatever
// shape its connection keeps: a text that ends inside a literal (its last
// quote doubled) is refused, not run with the literal cut there; a table
// made again with another column type takes the value by its new type.
TEST_F(EsqlRuntime, AShapedChangeFailsOrRunsAsItsTextDoes) {
    struct Case {
        const char* name;
        std::function<void()> before; // on DB_C0, its shapes warm
        std::string sql;
        int32_t sqlcode;
        const char* state;
        const char* after; // a count query that must give `rows`
        int32_t rows;
    } cases[] = {
        {"a text that ends inside its literal",
         [&] { ASSERT_EQ(insertRow("DB_C0", 1, 1, "x'").sqlcode, 0); },
         "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'x''", -1, "42000",
         "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL", 1},
        {"a table made again with another column type",
         [&] {
             ASSERT_EQ(exec("DB_C0", "CREATE TABLE SHAPE_T ( a NUMERIC(10) )").sqlcode, 0);
             ASSERT_EQ(exec("DB_C0", "INSERT INTO SHAPE_T (a) VALUES ('5')").sqlcode, 0);
             ASSERT_EQ(exec("DB_C0", "DROP TABLE SHAPE_T").sqlcode, 0);
             ASSERT_EQ(exec("DB_C0", "CREATE TABLE SHAPE_T ( a VARCHAR(10) )").sqlcode, 0);
         },
         "INSERT INTO SHAPE_T (a) VALUES ('07')", 0, "00000",
         "SELECT COUNT(*) FROM SHAPE_T WHERE a = '07'", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        withTable();
        c.before();
        const Result r = exec("DB_C0", c.sql.c_str());
        EXPECT_EQ(r.sqlcode, c.sqlcode) << r.msg;
        EXPECT_EQ(r.state, c.state) << r.msg;
        EXPECT_EQ(count("DB_C0", c.after), c.rows);
    }
}

// A change of a table dropped since its connection prepared the change's
// shape fails as a change of an unknown table does (42000), not as a
// failure while it runs (HY000); once the table is made again, the same
// shape runs.
TEST_F(EsqlRuntime, AChangeOfATableDroppedSinceItsShapeFailsAsAnUnknownTable) {
    withTable();
    const char* const kDel = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = ";
    ASSERT_EQ(exec("DB_C0", (std::string(kDel) + "'a'").c_str()).sqlcode, 100);
    ASSERT_EQ(exec("DB_C0", "DROP TABLE SLD_SIPMSG_LDINFO_TBL").sqlcode, 0);
    const Result r = exec("DB_C0", (std::string(kDel) + "'b'").c_str());
    EXPECT_EQ(r.sqlcode, -1) << r.msg;
    EXPECT_EQ(r.state, "42000") << r.msg;
    withTable();
    ASSERT_EQ(insertRow("DB_C0", 1, 1, "c").sqlcode, 0);
    EXPECT_EQ(exec("DB_C0", (std::string(kDel) + "'c'").c_str()).sqlcode, 0);
    EXPECT_EQ(count("DB_C0", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), 0);
}

TEST_F(EsqlRuntime, EveryStatementIsRecordedWithItsHostVariables) {
    esqlCtlClearRecords();
    ASSERT_EQ(connect("REP_C0", "db1-rep", 20300, "SYS", "MANAGER").sqlcode, 0);
    EXPECT_EQ(exists("DB_C0", "SLD_SIPMSG_LDINFO_TBL", "VORM"), 0);
    std::vector<EsqlStmtRecord> recs = esqlCtlRecords();
    ASSERT_EQ(recs.size(), 2u);
    const EsqlStmtRecord& c = recs[0];
    EXPECT_EQ(c.kind, ulpStmt_CONNECT);
    EXPECT_EQ(c.conn, "REP_C0");
    EXPECT_EQ(c.cursorSensitivity, 0);
    ASSERT_EQ(c.hostVars.size(), 3u);
    EXPECT_EQ(c.hostVars[0].value, "SYS");
    EXPECT_EQ(c.hostVars[1].value, "*"); // never the password
    EXPECT_EQ(c.hostVars[2].value,
              "DSN=db1-rep;CONNTYPE=1;PORT_NO=20300;TIMEOUT=1;CONNECTION_TIMEOUT=2");
    const EsqlStmtRecord& e = recs[1];
    EXPECT_EQ(e.kind, ulpStmt_DIRECT);
    EXPECT_EQ(e.stmt, kExistQuery);
    EXPECT_EQ(e.cursorSensitivity, 1);
    EXPECT_TRUE(e.statusAreasGiven);
    ASSERT_EQ(e.hostVars.size(), 3u);
    EXPECT_EQ(e.hostVars[0].type, ulpHv_INT);
    EXPECT_EQ(e.hostVars[0].inOut, ulpHv_OUT);
    EXPECT_EQ(e.hostVars[0].value, "0");
    EXPECT_EQ(e.hostVars[1].len, 41);
    EXPECT_EQ(e.hostVars[1].value, "SLD_SIPMSG_LDINFO_TBL");
    EXPECT_EQ(e.hostVars[2].isDynAlloc, 1);
    EXPECT_EQ(e.hostVars[2].len, ulpHv_DYN_TEXT_LEN);
    EXPECT_EQ(e.hostVars[2].value, "VORM");
    EXPECT_EQ(e.sqlcode, 0);
    EXPECT_EQ(e.sqlstate, "00000");
}

// A worker process rewrites one row again and again, every column to the
// same number, while this process reads it: every row read is whole.
TEST_F(EsqlRuntime, TwoProcessesNeverSeeATornRow) {
    ASSERT_EQ(exec("DB_C0", "CREATE TABLE W ( K NUMERIC(3), A NUMERIC(10), B NUMERIC(10), "
                            "C VARCHAR(128), CONSTRAINT W_PK PRIMARY KEY (K) )")
                  .sqlcode,
              0);
    ASSERT_EQ(exec("DB_C0", "INSERT INTO W VALUES (1, 0, 0, '0')").sqlcode, 0);
    const pid_t pid = spawnTornRowWriter();
    ASSERT_GT(pid, 0);
    int torn = 0, reads = 0, status = 0;
    uint32_t last = 0;
    // The last read comes after the writer ended: it sees its last write.
    for (bool ended = false; !ended;) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        uint32_t a = 0, b = 0;
        char c[16] = {};
        Result r = run("DB_C0", ulpStmt_DIRECT, "SELECT A, B, C FROM W WHERE K = 1", nullptr,
                       nullptr, {outU32(&a), outU32(&b), outText(c, sizeof c)});
        ASSERT_EQ(r.sqlcode, 0) << r.msg;
        ++reads;
        if (a != b || std::to_string(a) != c)
            ++torn;
        EXPECT_GE(a, last);
        last = a;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(torn, 0) << "of " << reads;
    EXPECT_GT(reads, 1);
    EXPECT_EQ(last, kTornRowWrites);
}

TEST_F(EsqlRuntime, HostTextsReachInstancesAsTheMapSays) {
    EXPECT_EQ(esqlCtlInstanceOf("db1", 20300), "inst1");
    EXPECT_EQ(esqlCtlInstanceOf("db2-rep", 4711), "inst2"); // any port
    EXPECT_EQ(esqlCtlInstanceOf("db1", 4711), "db1");       // not that port: its own
    EXPECT_EQ(esqlCtlInstanceOf("10.0.0.7", 20300), "10.0.0.7");
    EXPECT_EQ(esqlCtlInstanceOf("../../etc/x", 1), "_._.._etc_x");
    EXPECT_EQ(esqlCtlInstanceOf("", 1), "");
    // A bad line is dropped and the rest of the map still serves.
    std::string map = dir_->path + "/esql.map";
    FILE* f = std::fopen(map.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "broken line\nhostx 99999 instx\nhosty 1 ../evil\nhostz * instz\n");
    std::fclose(f);
    EXPECT_EQ(esqlCtlInstanceOf("hostx", 1), "hostx");
    EXPECT_EQ(esqlCtlInstanceOf("hosty", 1), "hosty");
    EXPECT_EQ(esqlCtlInstanceOf("hostz", 5), "instz");
    EXPECT_EQ(esqlCtlInstanceOf("db1", 20300), "inst1");
    // An unmapped host is an instance of its own, reached by its text.
    ASSERT_EQ(connect("X", "10.0.0.7", 1, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_EQ(exec("X", "CREATE TABLE ONLY_HERE ( A NUMERIC(3) )").sqlcode, 0);
    EXPECT_EQ(exists("X", "ONLY_HERE", "VORM"), 1);
    EXPECT_EQ(exists("DB_C0", "ONLY_HERE", "VORM"), 0);
    EXPECT_FALSE(esqlCtlAddMapping("two words", 1, "inst1"));
    EXPECT_FALSE(esqlCtlAddMapping("h", 1, "../x"));
    // Without the accounts file nobody logs in.
    ASSERT_EQ(std::remove((dir_->path + "/esql.accounts").c_str()), 0);
    Result r = connect("Y", "db1", 20300, "VORM", "VORMPW");
    EXPECT_EQ(r.sqlcode, -1);
    EXPECT_EQ(r.state, "28000");
}

// A client under a real-time policy, as the hub and the worker run: the
// statement's work runs under the normal policy, as a database server's
// would, and the client has its own back after it.
int gPolicyInStatement = -1;
void notePolicy(int) {
    gPolicyInStatement = sched_getscheduler(0);
}

TEST_F(EsqlRuntime, AStatementOfARealTimeClientRunsUnderTheNormalPolicy) {
    ASSERT_NO_FATAL_FAILURE(withStartedReplication());
    bool allowed = true;
    int before = -1, after = -1, rc = -1;
    std::thread client([&] {
        sched_param p{};
        p.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
            allowed = false;
            return;
        }
        before = sched_getscheduler(0);
        // Raised on this thread from inside the insert's commit.
        signal(SIGUSR2, notePolicy);
        esqlCtlSignalAfterCommit(SIGUSR2);
        rc = insertRow("DB_C0", 1, 1, "sip:rt@x").sqlcode;
        esqlCtlSignalAfterCommit(0);
        signal(SIGUSR2, SIG_DFL);
        after = sched_getscheduler(0);
    });
    client.join();
    if (!allowed)
        GTEST_SKIP() << "no real-time policy for this process here";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(before, SCHED_FIFO);
    EXPECT_EQ(gPolicyInStatement, SCHED_OTHER);
    EXPECT_EQ(after, SCHED_FIFO);
}

// A write of a connection beside a read of its own still open (a cursor
// between its rows, a transaction that has only read), after another
// client committed on the host: it goes on, as against a server, where the
// embedded engine would fail it at once (its read's snapshot stale).
TEST_F(EsqlRuntime, AWriteBesideAnOpenReadGoesOnAfterAnotherClientCommitted) {
    withTable();
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, i, ("sip:" + std::to_string(i) + "@x").c_str()).sqlcode, 0);
    ASSERT_EQ(connect("OTHER", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    const struct {
        const char* what;
        bool inTransaction;
        bool cursor;
    } cases[] = {{"a cursor open", false, true},
                 {"a transaction that has read", true, false},
                 {"a cursor open in a transaction", true, true}};
    uint32_t key = 10;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.inTransaction) {
            ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode,
                      0);
        }
        char id[129] = {0};
        uint32_t inst = 0;
        if (k.cursor) {
            ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE,
                          "SELECT mIdentity FROM SLD_SIPMSG_LDINFO_TBL ORDER BY mRowId", "SEL")
                          .sqlcode,
                      0);
            ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "SEL", "CSEL").sqlcode, 0);
            ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CSEL").sqlcode, 0);
            ASSERT_EQ(
                run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outText(id, sizeof id)})
                    .sqlcode,
                0);
        } else {
            ASSERT_EQ(run("DB_C0", ulpStmt_DIRECT,
                          "SELECT mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId = 1", nullptr,
                          nullptr, {outU32(&inst)})
                          .sqlcode,
                      0);
        }
        ++key;
        ASSERT_EQ(insertRow("OTHER", 1, key, ("sip:" + std::to_string(key) + "@x").c_str()).sqlcode,
                  0);
        const std::string set =
            "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = " + std::to_string(key) + " WHERE mRowId = 2";
        const Result w = exec("DB_C0", set.c_str());
        EXPECT_EQ(w.sqlcode, 0) << w.state << " " << w.msg;
        if (k.cursor) {
            EXPECT_EQ(
                run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outText(id, sizeof id)})
                    .sqlcode,
                0);
            EXPECT_STREQ(id, "sip:2@x");
        }
        if (k.inTransaction) {
            EXPECT_EQ(
                run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT)
                    .sqlcode,
                0);
            ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1).sqlcode,
                      0);
        }
        if (k.cursor) {
            ASSERT_EQ(run("DB_C0", ulpStmt_CLOSE, nullptr, nullptr, "CSEL").sqlcode, 0);
        }
        EXPECT_EQ(run("OTHER", ulpStmt_DIRECT,
                      "SELECT mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId = 2", nullptr, nullptr,
                      {outU32(&inst)})
                      .sqlcode,
                  0);
        EXPECT_EQ(inst, key) << "the write did not land";
    }
}

// A cursor opened inside a transaction that has written (it reads on the
// connection's own handle) stays open past the commit; another client
// commits; the connection's next write beside that cursor goes on, as
// against a server, and the cursor's rows still come from its snapshot.
TEST_F(EsqlRuntime, AWriteBesideACursorOpenedAfterAWriteGoesOnAfterTheCommit) {
    withTable();
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, i, ("sip:" + std::to_string(i) + "@x").c_str()).sqlcode, 0);
    ASSERT_EQ(connect("OTHER", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    ASSERT_EQ(exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 7 WHERE mRowId = 1").sqlcode,
              0);
    char id[129] = {0};
    ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE,
                  "SELECT mIdentity FROM SLD_SIPMSG_LDINFO_TBL ORDER BY mRowId", "SEL")
                  .sqlcode,
              0);
    ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "SEL", "CSEL").sqlcode, 0);
    ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CSEL").sqlcode, 0);
    ASSERT_EQ(
        run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outText(id, sizeof id)}).sqlcode, 0);
    ASSERT_EQ(
        run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT).sqlcode,
        0);
    ASSERT_EQ(insertRow("OTHER", 1, 10, "sip:10@x").sqlcode, 0);
    const Result w = exec("DB_C0", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 8 WHERE mRowId = 2");
    EXPECT_EQ(w.sqlcode, 0) << w.state << " " << w.msg;
    std::vector<std::string> rest;
    Result f;
    while ((f = run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outText(id, sizeof id)}))
               .sqlcode == 0)
        rest.push_back(id);
    EXPECT_EQ(f.sqlcode, 100) << f.state << " " << f.msg;
    EXPECT_EQ(rest, (std::vector<std::string>{"sip:2@x", "sip:3@x"}));
}

// Runs body on a thread of its own under the FIFO policy; false when the
// process may not have it.
bool underFifo(const std::function<void()>& body) {
    bool allowed = true;
    std::thread t([&] {
        sched_param p{};
        p.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
            allowed = false;
            return;
        }
        body();
    });
    t.join();
    return allowed;
}

// The scheduling policy of the thread that computes it, as a query's
// column: registered on every connection the process opens from now on.
void policyProbe(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_int(ctx, sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
}
int addPolicyProbe(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "policy_probe", 0, SQLITE_UTF8, nullptr, policyProbe,
                                   nullptr, nullptr);
}

// A client under a real-time policy fetches as a client library does: the
// rows come ahead, many in one round trip, computed under the normal
// policy, and each FETCH is served from them under the client's own, with
// no round trip of its own.
TEST_F(EsqlRuntime, ARealTimeClientsRowsComeAheadUnderTheNormalPolicy) {
    auto probe = reinterpret_cast<void (*)()>(addPolicyProbe);
    ASSERT_EQ(sqlite3_auto_extension(probe), SQLITE_OK);
    ASSERT_EQ(connect("DB_C0", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    withTable();
    const uint32_t rows = 1000;
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
    for (uint32_t i = 0; i < rows; ++i)
        ASSERT_EQ(insertRow("DB_C0", 1, i, ("sip:" + std::to_string(i) + "@x").c_str()).sqlcode, 0);
    ASSERT_EQ(
        run("DB_C0", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT).sqlcode,
        0);
    ASSERT_EQ(run("DB_C0", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1).sqlcode, 0);
    uint32_t fetched = 0, notNormal = 0, notOwn = 0;
    uint64_t trips = 0;
    const bool allowed = underFifo([&] {
        ASSERT_EQ(run("DB_C0", ulpStmt_PREPARE,
                      "SELECT policy_probe(), mRowId FROM SLD_SIPMSG_LDINFO_TBL", "SEL")
                      .sqlcode,
                  0);
        ASSERT_EQ(run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "SEL", "CSEL").sqlcode, 0);
        ASSERT_EQ(run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "CSEL").sqlcode, 0);
        const uint64_t before = esql::gServerRoundTrips.load();
        int32_t policy = -1;
        uint32_t rowId = 0;
        while (
            run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outI32(&policy), outU32(&rowId)})
                .sqlcode == 0) {
            ++fetched;
            notNormal += policy != SCHED_OTHER ? 1 : 0;
            notOwn += (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_FIFO ? 1 : 0;
        }
        trips = esql::gServerRoundTrips.load() - before;
        ASSERT_EQ(run("DB_C0", ulpStmt_CLOSE, nullptr, nullptr, "CSEL").sqlcode, 0);
    });
    sqlite3_cancel_auto_extension(probe);
    if (!allowed)
        GTEST_SKIP() << "no real-time policy for this process here";
    EXPECT_EQ(fetched, rows);
    EXPECT_EQ(notNormal, 0u) << "rows computed under the client's real-time policy";
    EXPECT_EQ(notOwn, 0u) << "the client left without its own policy";
    EXPECT_GT(trips, 0u);
    EXPECT_LE(trips, rows / 100) << "a round trip a row";
}

// The rows a real-time client's cursor fetches ahead read as rows stepped
// one by one: every column type into every host-variable type, NULLs, texts
// cut short, a value that fits no variable (the row stays for the next
// FETCH), with the same codes and values.
TEST_F(EsqlRuntime, RowsFetchedAheadReadAsRowsSteppedOneByOne) {
    esqlCtlSetShapes(false);
    ASSERT_EQ(exec("DB_C0",
                   "CREATE TABLE MIX ( K NUMERIC(3), I NUMERIC(20), R REAL, T VARCHAR(64), "
                   "B BLOB )")
                  .sqlcode,
              0);
    for (const char* row : {"INSERT INTO MIX VALUES (1, 7, 2.5, 'sip:a@x', X'4142')",
                            "INSERT INTO MIX VALUES (2, 70000, -0.1, '3.75', X'00FF')",
                            "INSERT INTO MIX VALUES (3, NULL, NULL, NULL, NULL)",
                            "INSERT INTO MIX VALUES (4, -42, 1e300, '12abc', X'')",
                            "INSERT INTO MIX VALUES (5, 9000000000, 0.0, 'tail', X'7A')"})
        ASSERT_EQ(exec("DB_C0", row).sqlcode, 0) << row;
    esqlCtlSetShapes(true);
    struct Vars {
        int16_t s[4];
        int32_t i[4];
        int64_t l[4];
        float f[4];
        double d[4];
        char c[4][6]; // five characters and the end
        VarChar v[4];
        int32_t ind[4];
    };
    // One host-variable type for every column of the query, and what each
    // FETCH gave, as text.
    auto read = [](int16_t type, int32_t size) {
        std::vector<std::string> seen;
        Vars x = {};
        std::vector<ulpHostVar> hv;
        for (int k = 0; k < 4; ++k) {
            if (type == ulpHv_CHAR)
                hv.push_back(outText(x.c[k], sizeof x.c[k]));
            else if (type == ulpHv_VARCHAR)
                hv.push_back(varchar(&x.v[k], ulpHv_OUT));
            else
                hv.push_back(hvNum(type == ulpHv_SHORT  ? (void*)&x.s[k]
                                   : type == ulpHv_INT  ? (void*)&x.i[k]
                                   : type == ulpHv_LONG ? (void*)&x.l[k]
                                   : size == 4          ? (void*)&x.f[k]
                                                        : (void*)&x.d[k],
                                   type, size, false, ulpHv_OUT));
            if (type != ulpHv_VARCHAR)
                hv.back().mHostInd = &x.ind[k];
        }
        run("DB_C0", ulpStmt_PREPARE, "SELECT I, R, T, B FROM MIX ORDER BY K", "MIXSEL");
        run("DB_C0", ulpStmt_DECLARE_CURSOR, nullptr, "MIXSEL", "MIXCUR");
        run("DB_C0", ulpStmt_OPEN, nullptr, nullptr, "MIXCUR");
        for (int n = 0, failed = 0; n < 20 && failed < 2; ++n) {
            const Result r = run("DB_C0", ulpStmt_FETCH, nullptr, nullptr, "MIXCUR", hv);
            std::string line = std::to_string(r.sqlcode) + " " + r.state;
            if (r.sqlcode == 100)
                break;
            failed += r.sqlcode < 0 ? 1 : 0;
            for (int k = 0; k < 4 && r.sqlcode >= 0; ++k) {
                line += " |";
                if (type == ulpHv_CHAR)
                    line += x.c[k];
                else if (type == ulpHv_VARCHAR)
                    line += std::to_string(x.v[k].len) + ":" +
                            std::string(x.v[k].arr, (size_t)std::max(0, x.v[k].len));
                else if (type == ulpHv_SHORT)
                    line += std::to_string(x.s[k]);
                else if (type == ulpHv_INT)
                    line += std::to_string(x.i[k]);
                else if (type == ulpHv_LONG)
                    line += std::to_string(x.l[k]);
                else
                    line += std::to_string(size == 4 ? x.f[k] : x.d[k]);
                if (type != ulpHv_VARCHAR)
                    line += "/" + std::to_string(x.ind[k]);
            }
            seen.push_back(line);
        }
        run("DB_C0", ulpStmt_CLOSE, nullptr, nullptr, "MIXCUR");
        return seen;
    };
    const struct {
        const char* name;
        int16_t type;
        int32_t size;
    } types[] = {{"short", ulpHv_SHORT, 2},    {"int", ulpHv_INT, 4},      {"long", ulpHv_LONG, 8},
                 {"float", ulpHv_FLOAT, 4},    {"double", ulpHv_FLOAT, 8}, {"char", ulpHv_CHAR, 6},
                 {"varchar", ulpHv_VARCHAR, 0}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        const std::vector<std::string> stepped = read(t.type, t.size);
        std::vector<std::string> ahead;
        uint64_t trips = 0;
        if (!underFifo([&] {
                const uint64_t before = esql::gServerRoundTrips.load();
                ahead = read(t.type, t.size);
                trips = esql::gServerRoundTrips.load() - before;
            }))
            GTEST_SKIP() << "no real-time policy for this process here";
        EXPECT_FALSE(stepped.empty());
        EXPECT_EQ(ahead, stepped);
        EXPECT_LE(trips, 4u) << "prepare, open and the rows in one fetch ahead";
    }
}

} // namespace
