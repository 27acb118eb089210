// The embedded-SQL operations against the stand-in and its statement record:
// the outcome rule, counts, the existence test, replication changes and
// transactions.
#include "XdiFixture.h"

#include <gtest/gtest.h>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

// Compared character for character with the recorded statement, so the run of spaces after
// COUNT(*) counts. The first ? takes the table name and the second the user name, which the test
// finds as host variables 1 and 2.
const char* const kExistSql =
    "SELECT COUNT(*)             FROM SYSTEM_.SYS_TABLES_ A, SYSTEM_.SYS_USERS_ B WHERE "
    "A.TABLE_NAME = ?  AND B.USER_NAME = ?  AND A.USER_ID = B.USER_ID";

// Base of the SQL tests. Tables are made over a separate connection named SETUP, before
// connectMain(), so the statements under test run on DB_C0 or the REP_C names and can be told
// apart in the record.
class XdiSql : public XdiFixture {
  protected:
    // A table of the database user on one host, with rows 1..n.
    static void makeTable(const char* host, const char* table, int n) {
        // A failing ASSERT_EQ returns from this helper only, so the calling test still goes on.
        // That form of return is also why the helper has to be void.
        ASSERT_EQ(esqltest::connect("SETUP", host, kPort, "VORM", "VORMPW").sqlcode, 0);
        std::string t(table);
        ASSERT_EQ(
            esqltest::exec("SETUP", ("CREATE TABLE " + t + " (K NUMERIC(10))").c_str()).sqlcode, 0);
        // With n = 0 the loop does not run and the table stays empty, which is enough for the
        // existence and replication tests.
        for (int i = 1; i <= n; ++i)
            ASSERT_EQ(
                esqltest::exec("SETUP",
                               ("INSERT INTO " + t + " VALUES (" + std::to_string(i) + ")").c_str())
                    .sqlcode,
                0);
        // Frees the name SETUP for the next call: XdiRepl::SetUp() calls the helper twice in a
        // row, once for each host.
        esqltest::run("SETUP", ulpStmt_DISCONNECT);
    }
};

// One injected outcome and what xdiAltibaseSQLExecute() must make of it.
struct OutcomeCase {
    // 0 means that no failure is injected and the statement runs normally.
    int32_t sqlcode;
    const char* state;
    XdiRtn rtn;
    int status; // main connection afterwards
};

TEST_F(XdiSql, ExecutionMapsTheOutcomeAndClosesALostConnection) {
    connectMain();
    // Three rows share the code -1 and differ only in the state, so the state decides between an
    // SQL error and a lost connection. The 08S01 row must stay last: it closes the main
    // connection, which the rows before it need open and the checks after the loop need closed.
    const OutcomeCase cases[] = {{0, "", xdiRtn_SUCCESS, 1},
                                 {100, "02000", xdiRtn_NO_DATA, 1},
                                 {-1, "42000", xdiRtn_SQL_ERROR, 1},
                                 {-1, "HY000", xdiRtn_SQL_ERROR, 1},
                                 {-1, "08S01", xdiRtn_DISCONNECTED, 0}};
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.state);
        esqlCtlClearRecords();
        if (c.sqlcode != 0)
            esqlCtlFailNext("DB_C0", ulpStmt_EXEC_IMMEDIATE, c.sqlcode, c.state, "injected");
        EXPECT_EQ(xdiAltibaseSQLExecute("SELECT %d FROM DUAL", 1), c.rtn);
        EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, c.status);
        // With true the trace also holds the entry of kind 18 that precedes the statement; the
        // plain trace() in the next test shows the same kind of call as its statement alone.
        auto t = trace(true);
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(t[0], "18 DB_C0 ");
        EXPECT_EQ(t[1], "8 DB_C0 SELECT 1 FROM DUAL");
        // Only the 08S01 row gets here. Besides the status going to 0, the record must end with
        // the entry of kind 2 on the same connection.
        if (c.status == 0) {
            EXPECT_EQ(t.back(), "2 DB_C0 ");
        }
    }
    // The loop has left the main connection closed. From here each call must report that by
    // itself, without sending anything; the count does so with -6, as it returns a number and not
    // an XdiRtn.
    esqlCtlClearRecords();
    EXPECT_EQ(xdiAltibaseSQLExecute("SELECT 1 FROM DUAL"), xdiRtn_DISCONNECTED);
    EXPECT_EQ(xdiAltibaseGetCount("T", 0, "%s", ""), -6);
    EXPECT_EQ(xdiAltibaseExistTable("T", 0), xdiRtn_DISCONNECTED);
    EXPECT_EQ(xdiAltibaseNormal(), xdiRtn_DISCONNECTED);
    EXPECT_EQ(xdiAltibaseSetQueryTimeout(3), xdiRtn_DISCONNECTED);
    EXPECT_TRUE(recs().empty()) << "no statement without the main connection";
}

TEST_F(XdiSql, NamedExecutionClosesOnlyItsConnection) {
    connectMain();
    // The answer 2 means both replication connections are up, so indexes 0 and 1 can be used
    // below.
    ASSERT_EQ(gXdiConn.mEstablishRepConn(0), 2);
    // The failure is armed for REP_C1, the name held in mRepConn[1], and so the statement has to
    // go out on that connection to meet it.
    esqlCtlFailNext("REP_C1", ulpStmt_EXEC_IMMEDIATE, -1, "08S01", "link lost");
    EXPECT_EQ(xdiAltibaseSQLExecute(gXdiConn.mRepConn[1].mConnName, "DROP TABLE %s", "X"),
              xdiRtn_DISCONNECTED);
    EXPECT_EQ(gXdiConn.mRepConn[1].mConnStatus, 0);
    EXPECT_EQ(gXdiConn.mRepConn[0].mConnStatus, 1);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    // The cast makes the null a connection name and so picks the overload that takes one. A null
    // name is answered as disconnected although the main connection is open; xdiAltibaseGetText()
    // differs, as null there selects the main connection.
    EXPECT_EQ(xdiAltibaseSQLExecute(static_cast<xc8*>(nullptr), "DROP TABLE X"),
              xdiRtn_DISCONNECTED);

    // A literal format with a text argument runs on the main connection.
    esqlCtlClearRecords();
    const char* table = "DUAL";
    EXPECT_EQ(xdiAltibaseSQLExecute("SELECT 1 FROM %s", table), xdiRtn_SUCCESS);
    EXPECT_EQ(trace(), (std::vector<std::string>{"8 DB_C0 SELECT 1 FROM DUAL"}));
}

TEST_F(XdiSql, AStatementThatDoesNotFitIsRefusedNotCut) {
    connectMain();
    // Far more text than the statement buffer takes. A cut statement could still be valid SQL with
    // another meaning, so the call has to refuse it before sending, which the empty record at the
    // end proves.
    std::string big(70000, 'A');
    LogCapture cap;
    EXPECT_EQ(xdiAltibaseSQLExecute("SELECT '%s' FROM DUAL", big.c_str()), xdiRtn_INVALID_VALUE);
    // The count has no separate value for a statement that is too long: it gives -4, the same as
    // for an SQL error.
    EXPECT_EQ(xdiAltibaseGetCount("T", 0, "K = '%s'", big.c_str()), -4);
    EXPECT_HAS(cap.stop(), "SQL TOO LONG ERROR");
    EXPECT_TRUE(recs().empty());
}

TEST_F(XdiSql, CountBuildsItsStatementAndKeepsTheFetchOutcome) {
    makeTable(kH1, "T_7", 5);
    connectMain();
    // The number 7 is joined to the name with an underscore, giving T_7. Of the rows 1 to 5, K > 2
    // leaves 3, 4 and 5, hence the count 3.
    EXPECT_EQ(xdiAltibaseGetCount("T", 7, "K > %d", 2), 3);
    auto t = trace();
    // One entry each for PREPARE, DECLARE, OPEN, FETCH and CLOSE.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], "9 DB_C0 SELECT COUNT(*) FROM T_7 WHERE K > 2");
    EXPECT_EQ(recs(ulpStmt_PREPARE)[0].stmtName, "STMT_COUNT");
    EXPECT_EQ(recs(ulpStmt_CLOSE)[0].curName, "CUR_COUNT");

    esqlCtlClearRecords();
    // With the number 0 the name is used as given, with no suffix. The statement has no WHERE, so
    // all five rows are counted.
    EXPECT_EQ(xdiAltibaseGetCount("T_7", 0, "%s", ""), 5);
    EXPECT_EQ(sql_stmt, std::string("SELECT COUNT(*) FROM T_7"));

    // The FETCH decides even though the CLOSE after it succeeds.
    esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "42000", "bad");
    EXPECT_EQ(xdiAltibaseGetCount("T_7", 0, "%s", ""), -4);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    // Starts the record afresh, so that the indexes below count from the PREPARE of the lost call.
    esqlCtlClearRecords();
    esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "08S01", "lost");
    EXPECT_EQ(xdiAltibaseGetCount("T_7", 0, "%s", ""), -6);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0);
    auto r = trace();
    // Five cursor steps and one more: the cursor CLOSE at index 4 is still sent after the lost
    // FETCH, and only then is the connection itself closed.
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[4], "15 DB_C0 ");
    EXPECT_EQ(r[5], "2 DB_C0 ");

    // The main connection is closed at this point, yet the answer is -4 and not -6: the name is
    // checked before the connection is.
    EXPECT_EQ(xdiAltibaseGetCount("T;DROP TABLE X", 0, "%s", ""), -4) << "not an identifier";
}

// A statement before the FETCH that fails ends the count with a failure:
// never the answer of the count prepared earlier under the same name.
TEST_F(XdiSql, ACountWhoseStatementFailsBeforeTheFetchAnswersAFailure) {
    makeTable(kH1, "T_7", 5);
    connectMain();
    // Leaves a prepared statement whose answer is 5. If the next count went on after its failed
    // PREPARE, it could fetch that 5 and pass it off as its own.
    ASSERT_EQ(xdiAltibaseGetCount("T_7", 0, "%s", ""), 5);
    esqlCtlClearRecords();
    LogCapture cap;
    EXPECT_EQ(xdiAltibaseGetCount("NO_SUCH_TABLE", 0, "%s", ""), -4);
    std::string log = cap.stop();
    EXPECT_NE(log.find("EXEC SQL ERROR: SQL(SELECT COUNT(*) FROM NO_SUCH_TABLE)"), log.npos) << log;
    EXPECT_EQ(log.find("EXEC SQL SUCCESS"), log.npos) << log;
    EXPECT_TRUE(recs(ulpStmt_FETCH).empty()) << "no FETCH after the failed PREPARE";

    // The step that fails, the state injected there, and the count and main connection status
    // expected afterwards.
    struct Case {
        int32_t kind;
        const char* state;
        xi32 count;
        int status;
    } cases[] = {{ulpStmt_PREPARE, "42000", -4, 1},        {ulpStmt_DECLARE_CURSOR, "HY000", -4, 1},
                 {ulpStmt_OPEN, "HY000", -4, 1},           {ulpStmt_PREPARE, "08S01", -6, 0},
                 {ulpStmt_DECLARE_CURSOR, "08S01", -6, 0}, {ulpStmt_OPEN, "08S01", -6, 0}};
    for (const Case& c : cases) {
        // The last three cases lose the link, so the fifth and sixth begin with a closed
        // connection and have to reopen it first.
        if (gXdiConn.mDbConn.mConnStatus == 0) {
            ASSERT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_SUCCESS);
        }
        // Each round begins with a good count, so that an old answer of 5 is there to be returned
        // wrongly if the failing step were ignored.
        ASSERT_EQ(xdiAltibaseGetCount("T_7", 0, "%s", ""), 5);
        esqlCtlClearRecords();
        esqlCtlFailNext("DB_C0", c.kind, -1, c.state, "injected");
        EXPECT_EQ(xdiAltibaseGetCount("T_7", 0, "%s", ""), c.count) << c.kind << " " << c.state;
        EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, c.status) << c.kind << " " << c.state;
        EXPECT_TRUE(recs(ulpStmt_FETCH).empty()) << c.kind << " " << c.state;
    }
}

// Unlike the count on the main connection, which ends with entry 15, the trace here stops at the
// FETCH, entry 14. The cursor name differs too: C and not CUR_COUNT.
TEST_F(XdiSql, NamedCountLeavesItsCursorOpen) {
    // The table exists on the second host only, so the count of 2 also shows that mRepConn[1] is
    // connected there.
    makeTable(kH2, "T", 2);
    connectMain();
    ASSERT_EQ(gXdiConn.mEstablishRepConn(0), 2);
    esqlCtlClearRecords();
    EXPECT_EQ(xdiAltibaseGetCount(gXdiConn.mRepConn[1].mConnName, "T", 0, "%s", ""), 2);
    EXPECT_EQ(trace(), (std::vector<std::string>{"9 REP_C1 SELECT COUNT(*) FROM T", "12 REP_C1 ",
                                                 "13 REP_C1 ", "14 REP_C1 "}));
    EXPECT_EQ(recs(ulpStmt_DECLARE_CURSOR)[0].curName, "C");
}

// One row's text column, on the main connection or a named one: the text
// (cut to the caller's buffer), no row, and a failure by the outcome rule
// (a lost link closes only the connection it was on).
TEST_F(XdiSql, ATextOfOneRowIsReadOrItsAbsenceOrFailureSaid) {
    ASSERT_EQ(esqltest::connect("SETUP", kH1, kPort, "VORM", "VORMPW").sqlcode, 0);
    ASSERT_EQ(esqltest::exec("SETUP", "CREATE TABLE TX (K NUMERIC(10), V VARCHAR(128))").sqlcode,
              0);
    ASSERT_EQ(
        esqltest::exec("SETUP", "INSERT INTO TX VALUES (1, 'one'), (2, 'twenty-two')").sqlcode, 0);
    esqltest::run("SETUP", ulpStmt_DISCONNECT);
    connectMain();
    // Eight bytes hold seven characters and the terminator. This is what cuts twenty-two to
    // twenty- further down.
    xc8 out[8];
    EXPECT_EQ(xdiAltibaseGetText(nullptr, out, sizeof out, "SELECT V FROM TX WHERE K=%d", 1),
              xdiRtn_SUCCESS);
    EXPECT_STREQ(out, "one");
    auto t = trace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], "4 DB_C0 SELECT V FROM TX WHERE K=1");
    // By text order twenty-two is greater than one, so MAX picks the long value. Cutting it is not
    // an error: the call still reports success.
    EXPECT_EQ(xdiAltibaseGetText(nullptr, out, sizeof out, "SELECT MAX(V) FROM TX"),
              xdiRtn_SUCCESS);
    EXPECT_STREQ(out, "twenty-") << "cut to the buffer";
    // No row has K = 3. The buffer still holds the text of the previous call, so the empty string
    // checks that it is reset when nothing is found.
    EXPECT_EQ(xdiAltibaseGetText(nullptr, out, sizeof out, "SELECT V FROM TX WHERE K=%d", 3),
              xdiRtn_NO_DATA);
    EXPECT_STREQ(out, "");

    ASSERT_EQ(gXdiConn.mEstablishRepConn(0), 2);
    xc8* rep = gXdiConn.mRepConn[0].mConnName;
    EXPECT_EQ(xdiAltibaseGetText(rep, out, sizeof out, "SELECT V FROM TX WHERE K=%d", 1),
              xdiRtn_SUCCESS);
    EXPECT_STREQ(out, "one");

    // The order matters: the named loss comes before the main one because it checks that the main
    // connection survives, and the main loss comes last because the call after the loop needs that
    // connection closed.
    const struct {
        const char* state;
        bool named;
        XdiRtn rtn;
        int status; // the connection afterwards
    } cases[] = {{"42000", false, xdiRtn_SQL_ERROR, 1},
                 {"08S01", true, xdiRtn_DISCONNECTED, 0},
                 {"08S01", false, xdiRtn_DISCONNECTED, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.named ? " named" : " main"));
        xc8* conn = c.named ? rep : nullptr;
        // Armed on the connection the read will use, so that the injected failure meets this call
        // and no other.
        esqlCtlFailNext(c.named ? rep : "DB_C0", ulpStmt_DIRECT, -1, c.state, "injected");
        EXPECT_EQ(xdiAltibaseGetText(conn, out, sizeof out, "SELECT V FROM TX WHERE K=%d", 1),
                  c.rtn);
        EXPECT_EQ(c.named ? gXdiConn.mRepConn[0].mConnStatus : gXdiConn.mDbConn.mConnStatus,
                  c.status);
        if (c.named) {
            EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1) << "the main connection stays";
        }
    }
    EXPECT_EQ(xdiAltibaseGetText(nullptr, out, sizeof out, "SELECT V FROM TX WHERE K=%d", 1),
              xdiRtn_DISCONNECTED)
        << "no main connection";
}

TEST_F(XdiSql, ExistenceTestSendsTheCatalogueQueryVerbatim) {
    // A table without rows must still be found, since the query counts catalogue entries and not
    // the table's rows.
    makeTable(kH1, "SLD_UID_WCARD_TBL", 0);
    connectMain();
    EXPECT_EQ(xdiAltibaseExistRepTable("SLD_UID_WCARD_TBL", 0), xdiRtn_EXIST);
    auto d = recs(ulpStmt_DIRECT);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].stmt, kExistSql);
    // Variable 0 receives the count, 1 carries the table name and 2 the user name, in the order of
    // the query text.
    ASSERT_EQ(d[0].hostVars.size(), 3u);
    EXPECT_EQ(d[0].hostVars[0].inOut, ulpHv_OUT);
    EXPECT_EQ(d[0].hostVars[0].sizeOf, 4);
    EXPECT_EQ(d[0].hostVars[1].value, "SLD_UID_WCARD_TBL");
    EXPECT_EQ(d[0].hostVars[1].len, 41);
    EXPECT_EQ(d[0].hostVars[2].value, "VORM");
    // The length is not that of the value: VORM has four characters, while 65001 is expected here,
    // with the dynamic allocation mark set.
    EXPECT_EQ(d[0].hostVars[2].len, 65001);
    EXPECT_EQ(d[0].hostVars[2].isDynAlloc, 1);

    EXPECT_EQ(xdiAltibaseExistTable("SLD_UID_WCARD_TBL", 3), xdiRtn_NOT_EXIST);
    EXPECT_EQ(recs(ulpStmt_DIRECT)[1].hostVars[1].value, "SLD_UID_WCARD_TBL_3");
    // A name of 41 characters leaves no room for a terminator in the 41 bytes seen above, so it is
    // refused and not cut.
    EXPECT_EQ(xdiAltibaseExistTable(std::string(41, 'T').c_str(), 0), xdiRtn_INVALID_VALUE);

    esqlCtlFailNext("DB_C0", ulpStmt_DIRECT, -1, "08S01", "lost");
    EXPECT_EQ(xdiAltibaseExistTable("SLD_UID_WCARD_TBL", 0), xdiRtn_DISCONNECTED);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0);

    esqlCtlClearRecords();
    // The main connection is closed by now and no replication connection was opened, yet the
    // expected answer is INVALID_VALUE: without a user id the call ends before any statement.
    gXdiConn.mConnScfg.mUserId[0] = '\0';
    EXPECT_EQ(xdiAltibaseExistTable(gXdiConn.mRepConn[0].mConnName, "SLD_UID_WCARD_TBL", 0),
              xdiRtn_INVALID_VALUE);
    EXPECT_TRUE(recs().empty());
}

TEST_F(XdiSql, HealthQuerySignatureAndTimeout) {
    connectMain();
    EXPECT_EQ(xdiAltibaseNormal(), xdiRtn_SUCCESS);
    EXPECT_EQ(recs(ulpStmt_DIRECT)[0].stmt, "SELECT COUNT(*)             FROM DUAL");
    xc8 sig[XDI_SGNTR_LEN];
    // Filling the buffer with x makes a write beyond the copied part visible, and keeps the
    // terminator from being there by chance.
    memset(sig, 'x', sizeof sig);
    EXPECT_EQ(xdiAltibaseDbSgntr(sig), xdiRtn_SUCCESS);
    EXPECT_EQ(recs(ulpStmt_DIRECT)[1].stmt, "SELECT DB_SIGNATURE                 FROM V$DATABASE");
    EXPECT_EQ(recs(ulpStmt_DIRECT)[1].hostVars[0].len, 513);
    // The terminator must lie within the first XDI_SGNTR_COPY bytes; the next check looks at the
    // first byte after them.
    EXPECT_LT(strlen(sig), static_cast<size_t>(XDI_SGNTR_COPY));
    EXPECT_EQ(sig[XDI_SGNTR_COPY], 'x') << "nothing written past 512 bytes";
    EXPECT_EQ(xdiAltibaseSetQueryTimeout(7), xdiRtn_SUCCESS);
    EXPECT_EQ(recs(ulpStmt_EXEC_IMMEDIATE).back().stmt, "ALTER SESSION SET QUERY_TIMEOUT = 7");
    // 08001 counts as a lost connection just as 08S01 does.
    esqlCtlFailNext("DB_C0", ulpStmt_DIRECT, -1, "08001", "gone");
    EXPECT_EQ(xdiAltibaseNormal(), xdiRtn_DISCONNECTED);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0);
}

TEST_F(XdiSql, TransactionsFollowTheAutocommitState) {
    connectMain();
    // Outside a transaction there is nothing to end, so both calls are refused without a statement
    // being sent.
    EXPECT_EQ(xdiAltibaseCommit(), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiAltibaseRollback(), xdiRtn_INVALID_VALUE);
    EXPECT_TRUE(recs().empty());
    EXPECT_EQ(xdiAltibaseBegin(), xdiRtn_SUCCESS);
    // A second begin is refused and must leave the open transaction alone: the flag stays uFalse.
    EXPECT_EQ(xdiAltibaseBegin(), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(gAutoCommitFlag, uFalse);
    EXPECT_EQ(xdiAltibaseSQLExecute("SELECT 1 FROM DUAL"), xdiRtn_SUCCESS);
    EXPECT_EQ(xdiAltibaseCommit(), xdiRtn_SUCCESS);
    auto a = recs(ulpStmt_AUTOCOMMIT);
    // Exactly three, so neither the refused begin nor the refused commit and rollback before it
    // left an entry.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].sqlinfo, 0); // begin
    EXPECT_EQ(a[1].sqlinfo, 0); // the execution inside the transaction
    EXPECT_EQ(a[2].sqlinfo, 1); // after the commit
    EXPECT_EQ(recs(ulpStmt_END_TRAN)[0].sqlinfo, ulpEndTran_COMMIT);
    EXPECT_EQ(gAutoCommitFlag, uTrue);

    ASSERT_EQ(xdiAltibaseBegin(), xdiRtn_SUCCESS);
    // Cleared after the begin, so that the trace below holds the rollback alone.
    esqlCtlClearRecords();
    esqlCtlFailNext("DB_C0", ulpStmt_END_TRAN, -1, "08S01", "lost");
    EXPECT_EQ(xdiAltibaseRollback(), xdiRtn_DISCONNECTED);
    // The flag goes back to autocommit even though the rollback failed. Otherwise a later begin
    // would be refused as if the lost transaction were still open.
    EXPECT_EQ(gAutoCommitFlag, uTrue);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0);
    EXPECT_EQ(trace(true), (std::vector<std::string>{"19 DB_C0 ", "2 DB_C0 "})) << "no AUTOCOMMIT";
}

// Adds what the replication tests share: LOC_TBL, empty, on both hosts, an open main connection,
// and helpers that build and read the ALTER statements.
class XdiRepl : public XdiSql {
  protected:
    void SetUp() override {
        XdiSql::SetUp();
        makeTable(kH1, "LOC_TBL", 0);
        makeTable(kH2, "LOC_TBL", 0);
        connectMain();
    }
    // An item of the replication on one host only, made directly.
    static void itemOn(const char* host) {
        ASSERT_EQ(esqltest::connect("ADM", host, kPort, "SYS", "MANAGER").sqlcode, 0);
        ASSERT_EQ(esqltest::exec("ADM", "ALTER REPLICATION Rep_Sld ADD TABLE FROM VORM.LOC_TBL TO "
                                        "VORM.LOC_TBL")
                      .sqlcode,
                  0);
        esqltest::run("ADM", ulpStmt_DISCONNECT);
        // Drops the ALTER sent here from the record, so that alters() shows only what the tested
        // call sends.
        esqlCtlClearRecords();
    }
    // The ALTER statements in order, as "conn text".
    static std::vector<std::string> alters() {
        std::vector<std::string> out;
        for (auto& r : recs(ulpStmt_EXEC_IMMEDIATE))
            out.push_back(r.conn + " " + r.stmt);
        return out;
    }
    // The six statements of a full change, with ADD or DROP as the argument. Each pass covers both
    // connections before the next begins: both are stopped before either table list changes, and
    // both changed before either is started.
    static std::vector<std::string> passes(const char* change) {
        std::string a = std::string("ALTER REPLICATION Rep_Sld ") + change +
                        " TABLE FROM VORM.LOC_TBL TO VORM.LOC_TBL";
        return {"REP_C0 ALTER REPLICATION Rep_Sld STOP",
                "REP_C1 ALTER REPLICATION Rep_Sld STOP",
                "REP_C0 " + a,
                "REP_C1 " + a,
                "REP_C0 ALTER REPLICATION Rep_Sld START",
                "REP_C1 ALTER REPLICATION Rep_Sld START"};
    }
};

TEST_F(XdiRepl, AddAndDeleteByTheNumberOfHostsHoldingTheItem) {
    // Count 0: three passes on both hosts.
    EXPECT_EQ(xdiAddReplication("LOC_TBL", 0), xdiRtn_SUCCESS);
    EXPECT_EQ(alters(), passes("ADD"));
    // One count query for each host; their sum of 0, 1 or 2 decides whether there is anything to
    // do.
    auto c = recs(ulpStmt_PREPARE);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].stmt, "SELECT COUNT(*) FROM SYSTEM_.SYS_REPL_ITEMS_ WHERE REPLICATION_NAME = "
                         "'Rep_Sld' AND LOCAL_USER_NAME = 'VORM' AND LOCAL_TABLE_NAME = 'LOC_TBL' "
                         "AND REMOTE_USER_NAME = 'VORM' AND REMOTE_TABLE_NAME = 'LOC_TBL'");
    EXPECT_EQ(gXdiConn.mRepConn[0].mConnStatus, 0) << "closed after the change";
    EXPECT_EQ(recs(ulpStmt_CONNECT)[0].hostVars[0].value, "SYS");

    // Count 2: nothing to add; delete runs the passes with DROP.
    esqlCtlClearRecords();
    // Asking for a state that is already there is a success, not an error, and no replication is
    // stopped for it.
    EXPECT_EQ(xdiAddReplication("LOC_TBL", 0), xdiRtn_SUCCESS);
    EXPECT_TRUE(alters().empty());
    EXPECT_EQ(xdiDelReplication("LOC_TBL", 0), xdiRtn_SUCCESS);
    EXPECT_EQ(alters(), passes("DROP"));

    // Count 0: nothing to delete.
    esqlCtlClearRecords();
    EXPECT_EQ(xdiDelReplication("LOC_TBL", 0), xdiRtn_SUCCESS);
    EXPECT_TRUE(alters().empty());
}

TEST_F(XdiRepl, AnAddedTableCarriesMainConnectionRowsToTheOtherHost) {
    ASSERT_EQ(xdiAddReplication("LOC_TBL", 0), xdiRtn_SUCCESS);
    EXPECT_EQ(xdiAltibaseSQLExecute("INSERT INTO LOC_TBL VALUES (%d)", 41), xdiRtn_SUCCESS);
    EXPECT_EQ(xdiAltibaseGetCount("LOC_TBL", 0, "%s", ""), 1);
    ASSERT_EQ(esqltest::connect("H2", kH2, kPort, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(esqltest::count("H2", "SELECT COUNT(*) FROM LOC_TBL WHERE K = 41"), 1)
        << "the row is there after a switch to the other host";
    esqltest::run("H2", ulpStmt_DISCONNECT);
    // Removed from the replication, rows stay on their host.
    ASSERT_EQ(xdiDelReplication("LOC_TBL", 0), xdiRtn_SUCCESS);
    EXPECT_EQ(xdiAltibaseSQLExecute("INSERT INTO LOC_TBL VALUES (%d)", 42), xdiRtn_SUCCESS);
    ASSERT_EQ(esqltest::connect("H2", kH2, kPort, "VORM", "VORMPW").sqlcode, 0);
    EXPECT_EQ(esqltest::count("H2", "SELECT COUNT(*) FROM LOC_TBL"), 1);
}

TEST_F(XdiRepl, AnItemOnOneHostRunsThePassesOnBoth) {
    itemOn(kH1);
    LogCapture cap;
    // The item is on one host, so the sum is 1 and the passes run. ADD fails on REP_C0, where the
    // item already exists, and works on REP_C1: one failure, reported as an SQL error.
    EXPECT_EQ(xdiAddReplication("LOC_TBL", 0), xdiRtn_SQL_ERROR) << "ADD fails where it is an item";
    EXPECT_HAS(cap.stop(), "xdiAddReplication> ALTER REPLICATION FAILED: failCnt(1)");
    // The failed ADD does not cut the sequence short; the START pass still runs on both, so
    // replication is not left stopped.
    EXPECT_EQ(alters(), passes("ADD"));
    esqlCtlClearRecords();
    EXPECT_EQ(xdiDelReplication("LOC_TBL", 0), xdiRtn_SUCCESS) << "an item on both now";
    EXPECT_EQ(alters(), passes("DROP"));
}

TEST_F(XdiRepl, AFailedCountChangesNothing) {
    struct Case {
        bool add;
        const char* state;
        XdiRtn rtn;
    } cases[] = {{true, "42000", xdiRtn_SQL_ERROR},
                 {false, "42000", xdiRtn_SQL_ERROR},
                 {true, "08S01", xdiRtn_DISCONNECTED},
                 {false, "08S01", xdiRtn_DISCONNECTED}};
    itemOn(kH2); // so that a delete would have work to do
    // No case may change anything, so the item made above is still there for each later round.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.add ? "add " : "del ") + c.state);
        esqlCtlClearRecords();
        // Only the count on the first connection fails. One unknown count is enough to give up, as
        // the sum can no longer be trusted to say what to do.
        esqlCtlFailNext("REP_C0", ulpStmt_FETCH, -1, c.state, "injected");
        XdiRtn r = c.add ? xdiAddReplication("LOC_TBL", 0) : xdiDelReplication("LOC_TBL", 0);
        EXPECT_EQ(r, c.rtn);
        EXPECT_TRUE(alters().empty());
        // Both connections must be gone afterwards, the one that did not fail as well, and also
        // after 42000, which is no lost link.
        EXPECT_EQ(gXdiConn.mGetRepConnName(0), nullptr);
        EXPECT_EQ(gXdiConn.mGetRepConnName(1), nullptr);
    }
}

TEST_F(XdiRepl, NamesSplicedIntoStatementsMustBeIdentifiers) {
    // The quote would end the text literal in the catalogue query and turn the rest into a
    // condition.
    EXPECT_EQ(xdiAddReplication("LOC_TBL' OR '1'='1", 0), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiDelReplication(std::string(128, 'T').c_str(), 0), xdiRtn_INVALID_VALUE);
    // The replication name comes from the configuration and not from the caller, but it goes into
    // the ALTER text and is checked in the same way.
    strcpy(gXdiConn.mConnScfg.mRepName, "Rep;STOP");
    EXPECT_EQ(xdiAddReplication("LOC_TBL", 0), xdiRtn_INVALID_VALUE);
    EXPECT_TRUE(recs().empty());
    // The last argument allows a dotted name. Even then an empty part, as in A..B, is refused.
    EXPECT_TRUE(xdiIsSqlIdent("SYSTEM_.SYS_REPL_ITEMS_", 127, uTrue));
    EXPECT_FALSE(xdiIsSqlIdent("SYSTEM_.SYS_REPL_ITEMS_", 127, uFalse));
    EXPECT_FALSE(xdiIsSqlIdent("A..B", 127, uTrue));
    // The name has ten characters, so it passes with a limit of 10 and fails with 9; the dollar
    // sign is accepted.
    EXPECT_TRUE(xdiIsSqlIdent("V$DATABASE", 10, uFalse));
    EXPECT_FALSE(xdiIsSqlIdent("V$DATABASE", 9, uFalse));
}

TEST_F(XdiRepl, AddNeedsBothReplicationConnections) {
    // With the second host down only one connection can be made. An add then stops before any
    // ALTER, so that the table is not added on one side only.
    esqlCtlSetHostDown(kH2, kPort, true);
    EXPECT_EQ(xdiAddReplication("LOC_TBL", 0), xdiRtn_DISCONNECTED);
    EXPECT_TRUE(alters().empty());
    // A delete goes on with one connection; its missing partner counts failures.
    itemOn(kH1);
    // The delete finds the item on the first host and runs its three statements there. The result
    // is still an SQL error, because the passes missing on the second connection count as
    // failures.
    EXPECT_EQ(xdiDelReplication("LOC_TBL", 0), xdiRtn_SQL_ERROR);
    EXPECT_EQ(alters(),
              (std::vector<std::string>{
                  "REP_C0 ALTER REPLICATION Rep_Sld STOP",
                  "REP_C0 ALTER REPLICATION Rep_Sld DROP TABLE FROM VORM.LOC_TBL TO VORM.LOC_TBL",
                  "REP_C0 ALTER REPLICATION Rep_Sld START"}));
}

} // namespace
