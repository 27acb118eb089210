// The stand-in's replication as a replicated database's: each commit of an
// instance reaches its peer once and in the instance's commit order,
// whatever becomes of the committing process or of the peer.
#include "DbFile.h"
#include "DbReplLog.h"
#include "DbReplicas.h"
#include "DbWriter.h"
#include "EsqlClient.h"
#include "EsqlInternal.h"
#include "SqliteRows.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace esqltest;

namespace {

const char* kCreate =
    "CREATE TABLE SLD_SIPMSG_LDINFO_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mIdentity "
    "VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT SLD_UID_KEY PRIMARY KEY (VCID, "
    "mIdentity) )";
const char* kInst = "SELECT mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:a@x'";
const char* kAdd = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = mInst + 1 WHERE mIdentity = 'sip:a@x'";

// This binary run again as a program of its own (a test execs it with the
// variable set, and a busy wait of its choosing): it connects to the first
// host and tells the descriptor named that the CONNECT returned.
class ConnectAndTell : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* fd = std::getenv("VORM_TEST_CONNECT_AND_TELL");
        if (fd == nullptr)
            return;
        const char b = connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode == 0 ? 1 : 2;
        _exit(write(std::atoi(fd), &b, 1) == 1 ? 0 : 3);
    }
};
::testing::Environment* const gConnectAndTell =
    ::testing::AddGlobalTestEnvironment(new ConnectAndTell);

// A peer's writes in a batch of a ship, and so the changes of one commit
// that fills a batch alone.
const int kBatchWrites = 1000;

class EsqlReplLog : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::make_unique<EsqlDir>();
        ASSERT_NO_FATAL_FAILURE(connectAll());
        ASSERT_EQ(exec("DB1", kCreate).sqlcode, 0);
        ASSERT_EQ(exec("DB2", kCreate).sqlcode, 0);
        for (const char* c : {"REP1", "REP2"}) {
            ASSERT_EQ(exec(c, "ALTER REPLICATION vorm_rep ADD TABLE FROM "
                              "VORM.SLD_SIPMSG_LDINFO_TBL TO VORM.SLD_SIPMSG_LDINFO_TBL")
                          .sqlcode,
                      0);
            ASSERT_EQ(exec(c, "ALTER REPLICATION vorm_rep START").sqlcode, 0);
        }
        ASSERT_EQ(
            exec("DB1", "INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, 1, 'sip:a@x', 1, 1)").sqlcode,
            0);
        ASSERT_TRUE(caughtUp());
        ASSERT_EQ(peer(), 1);
    }
    void TearDown() override {
        esqlCtlKillAtReplStep(kReplStepNone);
        esqlCtlSetReplLag(-1);
        dir_.reset();
    }
    void connectAll() {
        ASSERT_EQ(connect("DB1", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
        ASSERT_EQ(connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
        ASSERT_EQ(connect("REP1", "db1-rep", 20300, "SYS", "MANAGER").sqlcode, 0);
        ASSERT_EQ(connect("REP2", "db2-rep", 20301, "SYS", "MANAGER").sqlcode, 0);
    }
    std::string path(int host) const { return dir_->path + "/inst" + std::to_string(host) + ".db"; }
    // The row's value on a host's file, as another reader sees it.
    long value(int host) const {
        const std::vector<std::string> v =
            dbfile::Reader(path(host)).column("SLD_SIPMSG_LDINFO_TBL", "mInst");
        return v.size() == 1 ? std::stol(v[0]) : -1;
    }
    long peer() const { return value(2); }
    bool caughtUp() {
        return waitFor([] { return esqlCtlReplPending("db1", 20300) == 0; });
    }
    // Both hosts equal, at want, and nothing left to send.
    void expectEqual(long want) {
        ASSERT_TRUE(caughtUp());
        EXPECT_EQ(value(1), want);
        EXPECT_EQ(peer(), want);
    }
    // Another process that commits on the first host; what it runs after.
    pid_t child(const std::function<void()>& commit, const std::function<void()>& after) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
                _exit(2);
            commit();
            after();
            _exit(0);
        }
        return pid;
    }
    // With the peer down, commits that fill a ship's batch each (adds to
    // the row).
    void backlog(int commits) {
        ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
        ASSERT_EQ(run("DB1", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 0).sqlcode, 0);
        for (int i = 0; i < commits; ++i) {
            for (int k = 0; k < kBatchWrites; ++k)
                ASSERT_EQ(exec("DB1", kAdd).sqlcode, 0);
            ASSERT_EQ(run("DB1", ulpStmt_END_TRAN, nullptr, nullptr, nullptr, {}, ulpEndTran_COMMIT)
                          .sqlcode,
                      0);
        }
        ASSERT_EQ(run("DB1", ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, {}, 1).sqlcode, 0);
        EXPECT_EQ(esqlCtlReplPending("db1", 20300), commits);
    }
    // The peer's mark gone as by hand: no catch-up of the controls ships.
    void upByHand() {
        ASSERT_EQ(unlink((dir_->path + "/inst2.down").c_str()), 0);
        ASSERT_TRUE(dbfile::bumpChanges(dir_->path));
    }
    std::unique_ptr<EsqlDir> dir_;
};

// A process killed at each step of a replicated commit, the peer up or
// down: the commit reaches the peer once (or, killed before it committed,
// neither host has it).
TEST_F(EsqlReplLog, AProcessKilledAtAnyStepOfItsCommitLeavesItToGoOverOnce) {
    struct Case {
        int step;
        bool peerDown;
    };
    const Case cases[] = {{kReplStepLogged, false},  {kReplStepCommitted, false},
                          {kReplStepApplied, false}, {kReplStepShipped, false},
                          {kReplStepLogged, true},   {kReplStepCommitted, true},
                          {kReplStepApplied, true},  {kReplStepShipped, true}};
    long want = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE("step " + std::to_string(k.step) + (k.peerDown ? ", peer down" : ""));
        if (k.peerDown) {
            ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
        }
        // Only the child ships from here on: no other process has a
        // connection to either host.
        esqlCtlReset();
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = child(
            [&] {
                esqlCtlKillAtReplStep(k.step);
                if (exec("KID", kAdd).sqlcode != 0)
                    _exit(3);
            },
            [&] {
                // Committed with the peer down: it stays to ship once the
                // mark goes by other means than the controls. With the peer
                // up the ship may be the shipper thread's, after the commit
                // returned: the kill comes there.
                char b = 1;
                if (k.peerDown && write(ready[1], &b, 1) != 1)
                    _exit(4);
                for (;;)
                    pause();
            });
        close(ready[1]);
        char b = 0;
        const bool committed = read(ready[0], &b, 1) == 1;
        close(ready[0]);
        EXPECT_EQ(committed, k.peerDown && k.step >= kReplStepApplied);
        if (committed) {
            // Removed as by hand: only the child's shipper catches it up.
            ASSERT_EQ(unlink((dir_->path + "/inst2.down").c_str()), 0);
            ASSERT_TRUE(dbfile::bumpChanges(dir_->path));
        }
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        if (k.step >= kReplStepCommitted)
            ++want;
        if (k.peerDown && !committed) {
            ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
        }
        // A connect has what is left shipped; connecting again ships nothing
        // more.
        for (int again = 0; again < 2; ++again) {
            ASSERT_NO_FATAL_FAILURE(connectAll());
            ASSERT_NO_FATAL_FAILURE(expectEqual(want));
        }
    }
}

// Killed after its commit with the peer down, while another writer holds
// its own instance (whose log it writes), then a connect while the
// peer is still down: back, the peer takes the change once.
TEST_F(EsqlReplLog, AProcessKilledWithThePeerDownAndItsInstanceHeldLeavesItToGoOverOnce) {
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VORM_ESQL_BUSY_MS", "50", 1);
        if (connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
            _exit(2);
        esqlCtlSignalAfterCommit(SIGSTOP);
        if (exec("KID", kAdd).sqlcode != 0)
            _exit(3);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    HeldLock own(path(1));
    ASSERT_TRUE(own.held());
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    own.release();
    ASSERT_EQ(connect("AGAIN", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(peer(), 1);
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    for (int again = 0; again < 2; ++again) {
        ASSERT_NO_FATAL_FAILURE(connectAll());
        ASSERT_NO_FATAL_FAILURE(expectEqual(2));
    }
}

// A peer locked past the busy wait, and two processes committing the same
// row in turn meanwhile: once the lock goes, the peer takes both, in order,
// and ends with the later value.
TEST_F(EsqlReplLog, APeerLockedPastTheBusyWaitTakesEveryCommitInOrderOnceFree) {
    HeldLock lock(path(2));
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(exec("DB1", kAdd).sqlcode, 0);
    for (int v : {100, 200}) {
        const pid_t pid = child(
            [&] {
                const std::string set =
                    "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = " + std::to_string(v) +
                    " WHERE mIdentity = 'sip:a@x'";
                if (exec("KID", set.c_str()).sqlcode != 0)
                    _exit(3);
            },
            [] { _exit(run("KID", ulpStmt_DISCONNECT).sqlcode == 0 ? 0 : 4); });
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Held past the busy wait: the time is what is tested here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 3);
    EXPECT_EQ(peer(), 1);
    lock.release();
    ASSERT_NO_FATAL_FAILURE(expectEqual(200));
}

// A peer down, full or failing takes nothing, a logged client write of the
// host itself included (the DBRM stand-in's way, when that host is the one
// in use); back, it takes the log's entries in order, once.
TEST_F(EsqlReplLog, APeerMarkedTakesNothingAndCatchesUpInOrderOnceBack) {
    struct Case {
        const char* mark;
        std::function<bool(bool)> set;
        dbfile::LoggedBatch::Outcome::State direct;
    };
    const Case cases[] = {{"down", [](bool on) { return esqlCtlSetHostDown("db2", 20300, on); },
                           dbfile::LoggedBatch::Outcome::Down},
                          {"full", [](bool on) { return esqlCtlSetDiskFull("db2", 20300, on); },
                           dbfile::LoggedBatch::Outcome::Refused},
                          {"fail", [](bool on) { return esqlCtlSetHostFailing("db2", 20300, on); },
                           dbfile::LoggedBatch::Outcome::Refused}};
    long want = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mark);
        ASSERT_TRUE(k.set(true));
        ASSERT_EQ(exec("DB1", kAdd).sqlcode, 0);
        ASSERT_EQ(exec("DB1", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = mInst * 10 WHERE "
                              "mIdentity = 'sip:a@x'")
                      .sqlcode,
                  0);
        want = (want + 1) * 10;
        EXPECT_EQ(esqlCtlReplPending("db1", 20300), 2);
        EXPECT_EQ(peer(), (want / 10) - 1);
        {
            std::string why;
            sqlite3* db = dbfile::openToWrite(path(2), &why);
            ASSERT_NE(db, nullptr) << why;
            dbfile::ReplPeers peers;
            dbfile::LoggedBatch b(db, path(2), peers);
            const dbfile::TableChange c{"SLD_SIPMSG_LDINFO_TBL",
                                        {{"UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 0", {}}},
                                        nullptr};
            EXPECT_EQ(b.apply(c, 0).state, k.direct);
            EXPECT_TRUE(b.commit().empty());
            sqlite3_close(db);
        }
        ASSERT_TRUE(k.set(false));
        ASSERT_NO_FATAL_FAILURE(expectEqual(want));
    }
}

// A mark set while a ship holds the peer's lock with a batch applied in its
// open transaction: the ship reads the marks again before it commits and
// takes nothing; back, the peer takes it all, once.
TEST_F(EsqlReplLog, AShipHoldingThePeersLockCommitsNothingOnceThePeerIsMarked) {
    const struct {
        const char* mark;
        bool (*set)(const char*, uint16_t, bool);
    } cases[] = {{"down", esqlCtlSetHostDown},
                 {"full", esqlCtlSetDiskFull},
                 {"fail", esqlCtlSetHostFailing}};
    long want = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mark);
        // Only this test's ship takes the entries: no connection is left.
        esqlCtlReset();
        {
            HeldLock stop(path(2));
            ASSERT_TRUE(stop.held());
            ASSERT_NO_FATAL_FAILURE(connectAll());
            ASSERT_EQ(exec("DB1", kAdd).sqlcode, 0);
            esqlCtlReset();
        }
        ++want;
        dbfile::LogShipper ls(dir_->path);
        dbfile::ShipOptions opt;
        opt.at = [&](const char* step) {
            if (std::strcmp(step, "applied") == 0) {
                ASSERT_TRUE(k.set("db2", 20300, true));
            }
        };
        const dbfile::ShipOutcome o = ls.ship("inst1", "inst2", opt);
        EXPECT_EQ(o.state, dbfile::ShipOutcome::Marked) << o.why;
        EXPECT_EQ(peer(), want - 1) << "committed after the mark";
        EXPECT_EQ(esqlCtlReplPending("db1", 20300), 1);
        ASSERT_TRUE(k.set("db2", 20300, false));
        ASSERT_NO_FATAL_FAILURE(connectAll());
        ASSERT_NO_FATAL_FAILURE(expectEqual(want));
    }
}

// A lag set: a read of the peer right after a commit (a failover) finds
// the value before it; once the lag has passed, the new one.
// A session with its replication off (ALTER SESSION SET REPLICATION =
// FALSE) commits on its host alone: nothing of it is logged for the peer,
// while another session's commits on the same host still go over. Set back
// to TRUE, or a new session under the name, its commits go over again; a
// value the server does not take is refused and changes nothing.
TEST_F(EsqlReplLog, ASessionWithItsReplicationOffCommitsOnItsHostAlone) {
    auto set = [](const char* conn, int v) {
        const std::string sql = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = " + std::to_string(v) +
                                " WHERE mIdentity = 'sip:a@x'";
        return exec(conn, sql.c_str()).sqlcode;
    };
    ASSERT_EQ(connect("OFF", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_EQ(exec("OFF", "ALTER SESSION SET REPLICATION = FALSE").sqlcode, 0);
    ASSERT_EQ(set("OFF", 3), 0);
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 0) << "logged for the peer";
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(value(1), 3);
    EXPECT_EQ(peer(), 1) << "the change of a session with its replication off went over";
    // Host 1 as the peer again, so that the next change's before-image
    // matches there (else it is a conflict, left out).
    ASSERT_EQ(set("OFF", 1), 0);

    ASSERT_EQ(set("DB1", 5), 0);
    ASSERT_NO_FATAL_FAILURE(expectEqual(5)) << "another session's commit stayed behind";

    EXPECT_EQ(exec("OFF", "ALTER SESSION SET REPLICATION = MAYBE").sqlcode, -1);
    ASSERT_EQ(set("OFF", 6), 0);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(peer(), 5) << "a refused value turned the replication on";
    ASSERT_EQ(set("OFF", 5), 0);

    ASSERT_EQ(exec("OFF", "ALTER SESSION SET REPLICATION = TRUE").sqlcode, 0);
    ASSERT_EQ(set("OFF", 7), 0);
    ASSERT_NO_FATAL_FAILURE(expectEqual(7));

    ASSERT_EQ(exec("OFF", "ALTER SESSION SET REPLICATION = FALSE").sqlcode, 0);
    ASSERT_EQ(connect("OFF", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_EQ(set("OFF", 8), 0);
    ASSERT_NO_FATAL_FAILURE(expectEqual(8)) << "a new session kept the old one's setting";
}

TEST_F(EsqlReplLog, APeerLagsByTheLagSet) {
    ASSERT_TRUE(esqlCtlSetReplLag(300));
    ASSERT_EQ(exec("DB1", kAdd).sqlcode, 0);
    EXPECT_EQ(count("DB2", kInst), 1);
    EXPECT_EQ(value(1), 2);
    ASSERT_NO_FATAL_FAILURE(expectEqual(2));
    EXPECT_EQ(count("DB2", kInst), 2);
}

// Both hosts write while the lag holds their entries, then ship: a peer
// takes an update or a delete only where it holds each row the write
// changed as it was on the source (a row changed there since is a
// conflict, left out, as a server's replication does, while the write's
// other rows take it); an insert of a key it has is left out too. Writes
// whose rows are as they were go over, rows alike in every column and NULLs
// included, and leave a row of the peer's own that they also match as it is.
TEST_F(EsqlReplLog, APeerLeavesOutAWriteOfARowItChangedSince) {
    const char* rows = "SELECT mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL ORDER BY 1";
    const struct {
        const char* name;
        const char* on1; // host 1's write
        const char* on2; // host 2's write ("": none)
        std::vector<std::string> end1, end2;
        bool twoRows = false; // 'sip:c@x' on both hosts too
    } cases[] = {
        {"a delete of a whole table, the connection's first, of a row updated on the peer",
         "DELETE FROM SLD_SIPMSG_LDINFO_TBL",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 9",
         {},
         {"sip:a@x:1:9"}},
        {"both update the row",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 5",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 9",
         {"sip:a@x:1:5"},
         {"sip:a@x:1:9"}},
        {"an update of a row deleted on the peer",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 5",
         "DELETE FROM SLD_SIPMSG_LDINFO_TBL",
         {"sip:a@x:1:5"},
         {}},
        {"both insert one key",
         "INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, 2, 'sip:b@x', 1, 5)",
         "INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, 2, 'sip:b@x', 1, 9)",
         {"sip:a@x:1:1", "sip:b@x:1:5"},
         {"sip:a@x:1:1", "sip:b@x:1:9"}},
        {"an update of rows as they were on the peer",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = mInst + 1, mVCID = NULL",
         "",
         {"sip:a@x:NULL:2", "sip:c@x:NULL:2"},
         {"sip:a@x:NULL:2", "sip:c@x:NULL:2"}},
        {"then rows alike in every column but the key, NULLs included",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 7 WHERE mVCID IS NULL",
         "",
         {"sip:a@x:NULL:7", "sip:c@x:NULL:7"},
         {"sip:a@x:NULL:7", "sip:c@x:NULL:7"}},
        {"a delete of two rows, one updated on the peer",
         "DELETE FROM SLD_SIPMSG_LDINFO_TBL",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 9 WHERE mIdentity = 'sip:c@x'",
         {},
         {"sip:c@x:1:9"},
         true},
        {"an update of two rows, one deleted on the peer",
         "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = 5",
         "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:c@x'",
         {"sip:a@x:1:5", "sip:c@x:1:5"},
         {"sip:a@x:1:5"},
         true},
        {"a delete by row id that a row the peer inserted also matches",
         "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId = 1",
         "INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, 1, 'sip:d@x', 1, 1)",
         {"sip:d@x:1:1"},
         {"sip:d@x:1:1"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const bool chained = std::string(k.name).compare(0, 4, "then") == 0;
        if (!chained) {
            // Each case from the one row on both hosts (a second one for the
            // case that needs two), written behind the replication: a case
            // before may have left the hosts apart.
            const std::string fresh =
                std::string("DELETE FROM SLD_SIPMSG_LDINFO_TBL;"
                            "INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, 1, 'sip:a@x', 1, 1);") +
                (*k.on2 == '\0' || k.twoRows
                     ? "INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, 3, 'sip:c@x', 1, 1);"
                     : "");
            for (int h : {1, 2})
                ASSERT_TRUE(write(path(h), fresh));
        }
        ASSERT_TRUE(esqlCtlSetReplLag(600000));
        ASSERT_EQ(exec("DB1", k.on1).sqlcode, 0);
        if (*k.on2 != '\0') {
            ASSERT_EQ(exec("DB2", k.on2).sqlcode, 0);
        }
        ASSERT_TRUE(esqlCtlSetReplLag(0));
        ASSERT_TRUE(waitFor([] {
            return esqlCtlReplPending("db1", 20300) == 0 && esqlCtlReplPending("db2", 20300) == 0;
        }));
        EXPECT_EQ(query(path(1), rows), k.end1);
        EXPECT_EQ(query(path(2), rows), k.end2);
    }
}

// A connection reading through an open cursor deletes row after row by key,
// each its own replicated commit, while the process ships them: every
// delete is taken (the log is never trimmed by a commit of another
// connection on the instance, which would leave the cursor's snapshot
// stale and fail the next delete at once), and the peer ends equal.
TEST_F(EsqlReplLog, DeletesBesideAnOpenCursorAreTakenWhileTheirCommitsAreShipped) {
    const int rows = 200;
    ASSERT_EQ(exec("DB1", "BEGIN").sqlcode, 0);
    for (int i = 0; i < rows; ++i)
        ASSERT_EQ(
            exec("DB1", ("INSERT INTO SLD_SIPMSG_LDINFO_TBL VALUES (1, " + std::to_string(i + 2) +
                         ", 'sip:k" + std::to_string(i) + "@x', 1, 1)")
                            .c_str())
                .sqlcode,
            0);
    ASSERT_EQ(exec("DB1", "COMMIT").sqlcode, 0);
    ASSERT_TRUE(caughtUp());
    char key[129] = {0};
    ASSERT_EQ(
        run("DB1", ulpStmt_PREPARE, "SELECT mIdentity FROM SLD_SIPMSG_LDINFO_TBL", "SEL").sqlcode,
        0);
    ASSERT_EQ(run("DB1", ulpStmt_DECLARE_CURSOR, nullptr, "SEL", "CSEL").sqlcode, 0);
    ASSERT_EQ(run("DB1", ulpStmt_OPEN, nullptr, nullptr, "CSEL").sqlcode, 0);
    ASSERT_EQ(
        run("DB1", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outText(key, sizeof key)}).sqlcode, 0);
    for (int i = 0; i < rows / 2; ++i) {
        const Result r = exec("DB1", ("DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'sip:k" +
                                      std::to_string(i) + "@x'")
                                         .c_str());
        ASSERT_EQ(r.sqlcode, 0) << "delete " << i << ": " << r.msg;
        // The process's shipper had its turn at this commit.
        ASSERT_TRUE(caughtUp());
    }
    EXPECT_EQ(
        run("DB1", ulpStmt_FETCH, nullptr, nullptr, "CSEL", {outText(key, sizeof key)}).sqlcode, 0);
    EXPECT_EQ(run("DB1", ulpStmt_CLOSE, nullptr, nullptr, "CSEL").sqlcode, 0);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(count("DB1", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), rows / 2 + 1);
    EXPECT_EQ(count("DB2", "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL"), rows / 2 + 1);
}

// A ship bounded to a batch leaves the rest of a backlog, told, where the
// next ship goes on from: the peer takes every commit once, in order.
TEST_F(EsqlReplLog, AShipOfABatchAtMostLeavesTheRestForTheNextInOrder) {
    ASSERT_NO_FATAL_FAILURE(backlog(3));
    // Nobody else ships from here on: this process has no connection left.
    esqlCtlReset();
    ASSERT_NO_FATAL_FAILURE(upByHand());
    dbfile::LogShipper ls(dir_->path);
    dbfile::ShipOptions one;
    one.maxBatches = 1;
    for (long left : {2, 1}) {
        const dbfile::ShipOutcome o = ls.ship("inst1", "inst2", one);
        EXPECT_EQ(o.state, dbfile::ShipOutcome::Shipped) << o.why;
        EXPECT_EQ(o.entries, 1u);
        EXPECT_TRUE(o.left);
        EXPECT_EQ(esqlCtlReplPending("db1", 20300), left);
        EXPECT_EQ(peer(), 1 + (3 - left) * kBatchWrites);
    }
    const dbfile::ShipOutcome o = ls.ship("inst1", "inst2", one);
    EXPECT_EQ(o.entries, 1u);
    EXPECT_FALSE(o.left);
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 0);
    EXPECT_EQ(peer(), 1 + 3 * kBatchWrites);
    EXPECT_EQ(value(1), 1 + 3 * kBatchWrites);
}

// A small commit beside a backlog of many batches for a peer back by hand:
// the peer takes all of it and the commit after it, with no commit more,
// whoever ships (the commit a batch at most, the shipper thread the rest).
// Doubled last, the row shows the order.
TEST_F(EsqlReplLog, ACommitBesideABacklogLeavesItToTheShipperWhichTakesItAllInOrder) {
    ASSERT_NO_FATAL_FAILURE(backlog(3));
    ASSERT_NO_FATAL_FAILURE(upByHand());
    ASSERT_EQ(exec("DB1", "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = mInst * 2 WHERE "
                          "mIdentity = 'sip:a@x'")
                  .sqlcode,
              0);
    ASSERT_NO_FATAL_FAILURE(expectEqual((1 + 3 * kBatchWrites) * 2));
}

// A CONNECT while the log holds entries for a peer whose lock is held past
// any wait returns at once: the log is the shipper thread's, and a server's
// CONNECT does not wait for its replication. Once the lock goes, the peer
// takes it.
TEST_F(EsqlReplLog, AConnectReturnsWhileThePeerIsHeldWithTheLogForIt) {
    HeldLock lock(path(2));
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(exec("DB1", kAdd).sqlcode, 0);
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 1);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // A process of its own whose waits for a lock outlast the test.
        close(told[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("VORM_ESQL_BUSY_MS", "600000", 1);
        setenv("VORM_TEST_CONNECT_AND_TELL", std::to_string(told[1]).c_str(), 1);
        execl("/proc/self/exe", "connect-and-tell", static_cast<char*>(nullptr));
        _exit(5);
    }
    close(told[1]);
    // A bound far past what a CONNECT needs, never one the test relies on.
    pollfd pf{told[0], POLLIN, 0};
    char b = 0;
    const bool returned = poll(&pf, 1, 30000) == 1 && read(told[0], &b, 1) == 1;
    close(told[0]);
    EXPECT_TRUE(returned) << "the CONNECT waited for the peer's lock";
    EXPECT_EQ(b, 1);
    if (!returned)
        kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(esqlCtlReplPending("db1", 20300), 1);
    EXPECT_EQ(peer(), 1);
    lock.release();
    ASSERT_NO_FATAL_FAILURE(expectEqual(2));
}

} // namespace
