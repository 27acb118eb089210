// The location tables against the embedded-SQL stand-in: the statement
// texts as the runtime receives them, the outcome mapping, rows through
// insert, select, update and delete, and the shadow row images.
#include "T_SIPMSGLD.h"
#include "XdiFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

// Exercises the two row classes through a recorder that keeps each statement sent, so that a test
// can check both the text and the effect on stored rows. The fixture opens the main connection; a
// test that needs stored rows makes the tables and then clears the recorder, which leaves only its
// own statements to count. Faults are queued before the call they should hit. The expected texts
// are compared whole, spacing included, so a change in how a statement is built has to be made
// here as well. Shadow calls are checked apart, through the global image buffers they fill.
const char* const kCreateLd =
    "CREATE TABLE SLD_SIPMSG_LDINFO_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mIdentity "
    "VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT SLD_UID_KEY PRIMARY KEY "
    "(VCID, mIdentity) )";
const char* const kCreateWc =
    "CREATE TABLE SLD_UID_WCARD_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mWCard VARCHAR(128), "
    "mVDN VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT SLD_UIDWC_KEY PRIMARY "
    "KEY (VCID, mWCard) )";
const char* const kSelectLd =
    "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL";

class DhLocTbl : public XdiFixture {
  protected:
    void SetUp() override {
        XdiFixture::SetUp();
        connectMain();
    }
    // Both tables on the main connection's database.
    void makeTables() {
        // The text goes in as an argument of "%s" because the call takes a format string.
        ASSERT_EQ(xdiAltibaseSQLExecute("%s", kCreateLd), xdiRtn_SUCCESS);
        ASSERT_EQ(xdiAltibaseSQLExecute("%s", kCreateWc), xdiRtn_SUCCESS);
        // Drops the two CREATE records; the tests that count statements or expect none start from
        // an empty list.
        esqlCtlClearRecords();
    }
    // Builds an identity row with a fixed mVCID of 7, the value the UPDATE texts and the image
    // check below expect. The field holds 128 characters and a terminator, so a 128-character id
    // goes in uncut.
    static SLD_SIPMSG_LDINFO_TBL ld(xui8 vc, xui32 row, const std::string& id, xui32 inst) {
        SLD_SIPMSG_LDINFO_TBL t;
        t.VCID = vc;
        t.mRowId = row;
        snprintf(t.mIdentity, sizeof t.mIdentity, "%s", id.c_str());
        t.mVCID = 7;
        t.mInst = inst;
        return t;
    }
    // The wildcard counterpart, with mVCID 2 and mInst 9 fixed; both numbers reappear in the
    // expected UPDATE texts.
    static SLD_UID_WCARD_TBL wcRow(xui8 vc, xui32 row, const std::string& wcard,
                                   const std::string& vdn) {
        SLD_UID_WCARD_TBL t;
        t.VCID = vc;
        t.mRowId = row;
        snprintf(t.mWCard, sizeof t.mWCard, "%s", wcard.c_str());
        snprintf(t.mVDN, sizeof t.mVDN, "%s", vdn.c_str());
        t.mVCID = 2;
        t.mInst = 9;
        return t;
    }
};

TEST_F(DhLocTbl, CreateTableSendsTheExactStatementOnEachReplicationConnection) {
    SLD_SIPMSG_LDINFO_TBL ldT;
    SLD_UID_WCARD_TBL wcT;
    ldT.mCreateTable();
    wcT.mCreateTable();
    int ldN = 0, wcN = 0;
    // A match needs the whole text to be equal, so one changed blank in the statement leaves the
    // count at zero.
    for (auto& r : recs(ulpStmt_EXEC_IMMEDIATE)) {
        ldN += r.stmt == kCreateLd;
        wcN += r.stmt == kCreateWc;
    }
    EXPECT_GE(ldN, 1);
    EXPECT_GE(wcN, 1);
}

// The three stages build on each other: after the first the table is on neither connection, after
// the second on one, and the third call finds it on both. Reordering them would change what each
// call meets.
TEST_F(DhLocTbl, CreateTableReportsWhereTheTableIs) {
    SLD_UID_WCARD_TBL wcT;
    // Failing on both replication connections: the table is nowhere.
    esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, -1, "42000", "no");
    // One queued fault is used up by one statement, so failing both connections takes two of them,
    // and the single fault of the next stage leaves the other connection to succeed.
    esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, -1, "42000", "no");
    {
        LogCapture cap;
        EXPECT_EQ(wcT.mCreateTable(), xdiRtn_NOT_EXIST);
        std::string log = cap.stop();
        EXPECT_HAS(log, "mCreateTable> TABLE SLD_UID_WCARD_TBL NOT EXIST: CONN(");
        EXPECT_HAS(log, "mCreateTable> CREATE TABLE SLD_UID_WCARD_TBL ERROR: CONN(");
        EXPECT_HASNT(log, "ALTER REPLICATION");
    }
    // Made on one of the two: success without a replication entry.
    esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, -1, "42000", "no");
    {
        LogCapture cap;
        EXPECT_EQ(wcT.mCreateTable(), xdiRtn_SUCCESS);
        std::string log = cap.stop();
        EXPECT_HAS(log, "CREATE TABLE SLD_UID_WCARD_TBL SUCCESS: CONN(");
        EXPECT_HASNT(log, "ALTER REPLICATION");
    }
    // On both now: the table goes into the replication.
    LogCapture cap;
    XdiRtn r = wcT.mCreateTable();
    std::string log = cap.stop();
    EXPECT_HAS(log, "TABLECNT(2) REPCNT(2)");
    // The replication change itself may succeed or fail here; what is required is that the return
    // code and the log line agree.
    EXPECT_HAS(log, r == xdiRtn_SUCCESS ? "mCreateTable> ALTER REPLICATION ADD SUCCESS"
                                        : "mCreateTable> ALTER REPLICATION ADD ERROR");
}

// Follows rows in and out again. The identities are chosen for their edges: one contains "%d",
// which must be stored as plain text, and one fills the field to its last character. The row with
// VCID 4 is there to be left out by the condition.
TEST_F(DhLocTbl, RowsGoInComeBackAndTheSelectTextIsExact) {
    makeTables();
    const std::string key128(128, 'k');
    SLD_SIPMSG_LDINFO_TBL a = ld(3, 1, "sip:100%d@x", 11);
    SLD_SIPMSG_LDINFO_TBL b = ld(3, 2, key128, 12);
    SLD_SIPMSG_LDINFO_TBL c = ld(4, 3, "other", 13);
    ASSERT_EQ(a.mInsert(), xdiRtn_SUCCESS);
    ASSERT_EQ(b.mInsert(), xdiRtn_SUCCESS);
    ASSERT_EQ(c.mInsert(), xdiRtn_SUCCESS);
    auto ins = recs(ulpStmt_PREPARE);
    ASSERT_FALSE(ins.empty());
    EXPECT_EQ(ins[0].stmt, "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                           "VALUES (?,?,?,?,?)");
    EXPECT_EQ(ins[0].stmtName, "STMT_SLD_SIPMSG_LDINFO_TBL");

    esqlCtlClearRecords();
    SLD_SIPMSG_LDINFO_TBL r;
    // The call both opens the cursor and reads the first row: the trace shows five statements with
    // one fetch among them, and r is already filled when it returns. Further rows come from
    // mSelectNext.
    ASSERT_EQ(r.mSelect("VCID=%d", 3), xdiRtn_SUCCESS);
    auto t = trace();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], "15 DB_C0 ");
    EXPECT_EQ(t[1], std::string("9 DB_C0 ") + kSelectLd + " WHERE VCID=3");
    auto fetch = recs(ulpStmt_FETCH);
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch[0].curName, "CUR_SLD_SIPMSG_LDINFO_TBL");
    ASSERT_EQ(fetch[0].hostVars.size(), 5u);
    EXPECT_EQ(fetch[0].hostVars[0].type, ulpHv_SHORT);
    EXPECT_EQ(fetch[0].hostVars[2].type, ulpHv_VARCHAR);
    // 128 characters and the terminator.
    EXPECT_EQ(fetch[0].hostVars[2].maxLen, 129);
    EXPECT_EQ(fetch[0].hostVars[1].inOut, ulpHv_OUT);

    // The query has no ORDER BY, so the two rows may come in either order and the check below
    // accepts both.
    std::string got[2] = {r.mIdentity, ""};
    EXPECT_EQ(r.VCID, 3);
    ASSERT_EQ(r.mSelectNext(), xdiRtn_SUCCESS);
    got[1] = r.mIdentity;
    EXPECT_TRUE((got[0] == "sip:100%d@x" && got[1] == key128) ||
                (got[1] == "sip:100%d@x" && got[0] == key128));
    // Taken after the last good fetch, so the comparison shows that running past the end gives
    // NO_DATA without touching the row last read.
    SLD_SIPMSG_LDINFO_TBL before = r;
    EXPECT_EQ(r.mSelectNext(), xdiRtn_NO_DATA);
    EXPECT_EQ(memcmp(&before, &r, sizeof r), 0) << "a fetch past the end keeps the row buffer";

    esqlCtlClearRecords();
    // An empty condition drops the WHERE clause altogether, which is how a caller reads the whole
    // table.
    ASSERT_EQ(r.mSelect("%s", ""), xdiRtn_SUCCESS);
    EXPECT_EQ(recs(ulpStmt_PREPARE)[0].stmt, kSelectLd);
}

// Checks that quotes in values are doubled both in SET and in the condition, and that a statement
// reaches only the rows its condition names. The second row, "plain*", is the control: it must
// keep its VDN through the update of the first.
TEST_F(DhLocTbl, UpdateAndDeleteTextsDoubleQuotesAndTouchOnlyTheirRows) {
    makeTables();
    SLD_UID_WCARD_TBL w = wcRow(3, 5, "it's*", "v1");
    ASSERT_EQ(w.mInsert(), xdiRtn_SUCCESS);
    SLD_UID_WCARD_TBL other = w;
    snprintf(other.mWCard, sizeof other.mWCard, "plain*");
    ASSERT_EQ(other.mInsert(), xdiRtn_SUCCESS);

    esqlCtlClearRecords();
    snprintf(w.mVDN, sizeof w.mVDN, "o'brien");
    w.mRowId = 6;
    // The value is put together from three arguments, the quote arriving by %c. The expected text
    // has 'it''s*', so a lone character is doubled just as a string is, while the quotes written
    // in the format itself stay as they are.
    ASSERT_EQ(w.mUpdate("VCID=%d AND mWCard='%s%c%s'", 3, "it", '\'', "s*"), xdiRtn_SUCCESS);
    auto up = recs(ulpStmt_EXEC_IMMEDIATE);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].stmt, "UPDATE SLD_UID_WCARD_TBL SET VCID = 3, mRowId = 6, mVDN = 'o''brien', "
                          "mVCID = 2, mInst = 9  WHERE VCID=3 AND mWCard='it''s*'");

    SLD_UID_WCARD_TBL r;
    ASSERT_EQ(r.mSelect("mWCard='%s'", "it's*"), xdiRtn_SUCCESS);
    EXPECT_STREQ(r.mVDN, "o'brien");
    EXPECT_EQ(r.mRowId, 6u);
    ASSERT_EQ(r.mSelect("mWCard='%s'", "plain*"), xdiRtn_SUCCESS);
    EXPECT_STREQ(r.mVDN, "v1");

    // A quote in the value cannot end the literal and widen the delete.
    esqlCtlClearRecords();
    EXPECT_EQ(r.mDelete("mWCard='%s'", "x' OR '1'='1"), xdiRtn_NO_DATA) << "no row matches";
    EXPECT_EQ(recs(ulpStmt_EXEC_IMMEDIATE)[0].stmt,
              "DELETE FROM SLD_UID_WCARD_TBL WHERE mWCard='x'' OR ''1''=''1'");
    // Two successful reads show that both rows outlived the delete above.
    ASSERT_EQ(r.mSelect("%s", ""), xdiRtn_SUCCESS);
    ASSERT_EQ(r.mSelectNext(), xdiRtn_SUCCESS);
    ASSERT_EQ(r.mDelete("mWCard='%s'", "plain*"), xdiRtn_SUCCESS);
    ASSERT_EQ(r.mSelect("%s", ""), xdiRtn_SUCCESS);
    EXPECT_STREQ(r.mWCard, "it's*");
    EXPECT_EQ(r.mSelectNext(), xdiRtn_NO_DATA);

    SLD_SIPMSG_LDINFO_TBL l = ld(3, 4, "u", 1);
    esqlCtlClearRecords();
    // The UPDATE is sent and recorded all the same; NO_DATA means that it ran and changed no row.
    EXPECT_EQ(l.mUpdate("VCID=%d", 3), xdiRtn_NO_DATA) << "the identity table is empty";
    EXPECT_EQ(recs(ulpStmt_EXEC_IMMEDIATE)[0].stmt,
              "UPDATE SLD_SIPMSG_LDINFO_TBL SET VCID = 3, mRowId = 4, mVCID = 7, mInst = 1  "
              "WHERE VCID=3");
}

// An update found by the whole key leaves the key's columns out of SET, so
// that it rewrites no entry of the key's index; the rest is mUpdate's.
TEST_F(DhLocTbl, AnUpdateByKeySetsOnlyTheColumnsOutsideTheKey) {
    makeTables();
    SLD_SIPMSG_LDINFO_TBL l = ld(3, 4, "it's", 1);
    ASSERT_EQ(l.mInsert(), xdiRtn_SUCCESS);
    SLD_UID_WCARD_TBL w = wcRow(3, 5, "it's*", "v1");
    ASSERT_EQ(w.mInsert(), xdiRtn_SUCCESS);

    esqlCtlClearRecords();
    l.mRowId = 8;
    l.mInst = 2;
    ASSERT_EQ(l.mUpdateByKey("VCID=%d AND mIdentity='%s'", 3, "it's"), xdiRtn_SUCCESS);
    snprintf(w.mVDN, sizeof w.mVDN, "o'brien");
    w.mRowId = 6;
    ASSERT_EQ(w.mUpdateByKey("VCID=%d AND mWCard='%s'", 3, "it's*"), xdiRtn_SUCCESS);
    // A key that is not stored still costs a statement, hence three records for two changed rows.
    EXPECT_EQ(l.mUpdateByKey("VCID=%d AND mIdentity='%s'", 3, "absent"), xdiRtn_NO_DATA);
    auto up = recs(ulpStmt_EXEC_IMMEDIATE);
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0].stmt, "UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = 8, mVCID = 7, mInst = 2  "
                          "WHERE VCID=3 AND mIdentity='it''s'");
    EXPECT_EQ(up[1].stmt, "UPDATE SLD_UID_WCARD_TBL SET mRowId = 6, mVDN = 'o''brien', mVCID = 2, "
                          "mInst = 9  WHERE VCID=3 AND mWCard='it''s*'");

    // Finding the rows by their old keys shows that the key columns kept their values although SET
    // left them out.
    SLD_SIPMSG_LDINFO_TBL rl;
    ASSERT_EQ(rl.mSelect("mIdentity='%s'", "it's"), xdiRtn_SUCCESS);
    EXPECT_EQ(rl.mRowId, 8u);
    EXPECT_EQ(rl.mInst, 2u);
    EXPECT_EQ(rl.VCID, 3);
    SLD_UID_WCARD_TBL rw;
    ASSERT_EQ(rw.mSelect("mWCard='%s'", "it's*"), xdiRtn_SUCCESS);
    EXPECT_STREQ(rw.mVDN, "o'brien");
    EXPECT_EQ(rw.mRowId, 6u);
}

// An oversized condition has to fail as a whole. Cut short, it could name other rows than the
// caller meant, so the call returns INVALID_VALUE before any statement is sent.
TEST_F(DhLocTbl, AConditionThatDoesNotFitIsRefusedAndNothingRuns) {
    makeTables();
    std::string big(70000, 'a');
    SLD_SIPMSG_LDINFO_TBL l;
    EXPECT_EQ(l.mDelete("mIdentity='%s'", big.c_str()), xdiRtn_INVALID_VALUE);
    // Doubling turns these 40000 quotes into 80000 characters, more than the plain text of the
    // case above.
    std::string quotes(40000, '\'');
    EXPECT_EQ(l.mUpdate("mIdentity='%s'", quotes.c_str()), xdiRtn_INVALID_VALUE);
    EXPECT_TRUE(recs().empty());
}

// Index and column names go into the statement unquoted, so the check on their characters is what
// keeps other SQL out. A column list may hold commas and blanks, as in "mVCID, mInst".
TEST_F(DhLocTbl, IndexTextsAreExactAndOnlyPlainNamesPass) {
    makeTables();
    SLD_SIPMSG_LDINFO_TBL l;
    SLD_UID_WCARD_TBL w;
    xc8* conn = gXdiConn.mGetDbConnName();
    EXPECT_EQ(l.mCreateIndex(conn, "LOC_IDX", uTrue, XDI_IDX_BTREE, "mVCID, mInst"),
              xdiRtn_SUCCESS);
    // With index type 9 the text ends after "INDEXTYPE IS " with no type name; the text alone is
    // checked here, not the return code.
    w.mCreateIndex(conn, "WC_IDX", uFalse, 9, "mVDN");
    EXPECT_EQ(l.mDropIndex(conn, "LOC_IDX"), xdiRtn_SUCCESS);
    auto t = recs(ulpStmt_EXEC_IMMEDIATE);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].stmt,
              "CREATE UNIQUE INDEX LOC_IDX ON SLD_SIPMSG_LDINFO_TBL (mVCID, mInst ) INDEXTYPE IS "
              "BTREE");
    EXPECT_EQ(t[1].stmt, "CREATE INDEX WC_IDX ON SLD_UID_WCARD_TBL (mVDN ) INDEXTYPE IS ");
    EXPECT_EQ(t[2].stmt, "DROP INDEX LOC_IDX");
    esqlCtlClearRecords();
    // The three refusals cover the index name on create, the column list, and the index name on
    // drop; none may leave a record.
    EXPECT_EQ(l.mCreateIndex(conn, "X; DROP TABLE T", uFalse, 1, "mInst"), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(l.mCreateIndex(conn, "X", uFalse, 1, "mInst); DROP TABLE T"), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(l.mDropIndex(conn, "X'"), xdiRtn_INVALID_VALUE);
    EXPECT_TRUE(recs().empty());
}

// One fault and what must come of it: the code and SQLSTATE to inject, the return code expected
// from the insert, and the main connection's status afterwards (1 open, 0 closed).
struct Injected {
    int32_t sqlcode;
    const char* state;
    XdiRtn rtn;
    int status;
};

TEST_F(DhLocTbl, OutcomesMapAndALostLinkClosesTheMainConnection) {
    makeTables();
    // The lost link must stay last: it closes the main connection, and the cases before it need
    // that open. A positive code with a warning state, 1 with 01000, still counts as a failed
    // insert.
    const Injected cases[] = {{1, "01000", xdiRtn_SQL_ERROR, 1},
                              {-2, "42000", xdiRtn_SQL_ERROR, 1},
                              {7, "HY000", xdiRtn_SQL_ERROR, 1},
                              {-1, "08S01", xdiRtn_DISCONNECTED, 0}};
    xui32 row = 0;
    for (const Injected& c : cases) {
        SCOPED_TRACE(c.sqlcode);
        LogCapture cap;
        esqlCtlFailNext("DB_C0", ulpStmt_EXECUTE, c.sqlcode, c.state, "injected");
        // A new row number gives each case its own identity, u1 to u4, so no insert can fail for a
        // duplicate key instead of the injected fault.
        ++row;
        SLD_SIPMSG_LDINFO_TBL l = ld(3, row, "u" + std::to_string(row), 1);
        EXPECT_EQ(l.mInsert(), c.rtn);
        EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, c.status);
        std::string log = cap.stop();
        // Code 7 gets a line of its own, with the code and state; the other codes also log the
        // message and the statement text.
        if (c.sqlcode == 7)
            EXPECT_HAS(log, "mInsert> FAIL: unknown sqlcode(7) SQLSTATE(HY000)");
        else
            EXPECT_HAS(log, "mInsert> FAIL: [" + std::to_string(c.sqlcode) + ":" + c.state +
                                "] str(injected) SQL(INSERT INTO SLD_SIPMSG_LDINFO_TBL");
    }
    esqlCtlClearRecords();
    SLD_SIPMSG_LDINFO_TBL l = ld(3, 9, "down", 1);
    SLD_UID_WCARD_TBL w;
    // Once the link is lost, the row calls return at once with an invalid handle until the
    // connection is opened again, and nothing reaches the recorder.
    EXPECT_EQ(l.mInsert(), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(l.mSelect("VCID=%d", 3), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(l.mSelectNext(), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(w.mUpdate("VCID=%d", 3), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(w.mDelete("VCID=%d", 3), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(pConnName, nullptr);
    EXPECT_TRUE(recs().empty()) << "no statement without the main connection";
}

// A connection named instead of the main one takes every row statement,
// cursors included, until it is cleared; a lost link found there leaves the
// main connection open (the named one is its owner's).
TEST_F(DhLocTbl, RowStatementsGoToAConnectionNamedInsteadOfTheMainOne) {
    makeTables();
    xc8 rp[] = "DB_RP";
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    ASSERT_EQ(xdiAltibaseConnect(rp, kH2, c.mDbPort, c.mUserId, c.mUserPasswd, uFalse),
              xdiRtn_SUCCESS);
    // The table is made on this connection too, as the row statements below will run there.
    ASSERT_EQ(xdiAltibaseSQLExecute(rp, "%s", kCreateLd), xdiRtn_SUCCESS);
    esqlCtlClearRecords();
    xdiRowUseConn(rp);
    SLD_SIPMSG_LDINFO_TBL a = ld(3, 1, "a", 1);
    SLD_SIPMSG_LDINFO_TBL b = ld(3, 2, "b", 2);
    ASSERT_EQ(a.mInsert(), xdiRtn_SUCCESS);
    ASSERT_EQ(b.mInsert(), xdiRtn_SUCCESS);
    b.mInst = 5;
    ASSERT_EQ(b.mUpdateByKey("VCID=%d AND mIdentity='%s'", 3, "b"), xdiRtn_SUCCESS);
    SLD_SIPMSG_LDINFO_TBL r;
    // The ORDER BY fixes the order, so the second read is row 2, whose mInst the update changed
    // from 2 to 5.
    ASSERT_EQ(r.mSelect("VCID=%d ORDER BY mRowId", 3), xdiRtn_SUCCESS);
    ASSERT_EQ(r.mSelectNext(), xdiRtn_SUCCESS);
    EXPECT_EQ(r.mInst, 5u);
    EXPECT_EQ(r.mSelectNext(), xdiRtn_NO_DATA);
    ASSERT_EQ(a.mDelete("VCID=%d AND mRowId=%u", 3, 1u), xdiRtn_SUCCESS);
    ASSERT_FALSE(recs().empty());
    // Walks the whole record, so a single prepare, fetch or update sent to another connection
    // fails the test.
    for (const EsqlStmtRecord& rec : recs())
        EXPECT_EQ(rec.conn, "DB_RP") << rec.kind << " " << rec.stmt;
    EXPECT_EQ(xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0, "%s", ""), 0)
        << "a row went to the main connection's host";
    // Two rows went in and row 1 was deleted, which leaves one.
    EXPECT_EQ(xdiAltibaseGetCount(rp, "SLD_SIPMSG_LDINFO_TBL", 0, "%s", ""), 1);

    esqlCtlFailNext("DB_RP", ulpStmt_EXECUTE, -1, "08S01", "link lost");
    EXPECT_EQ(ld(3, 3, "c", 3).mInsert(), xdiRtn_DISCONNECTED);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1) << "a lost link of the named one closed the main";
    // A null name gives the row statements back to the main connection, as the next insert shows
    // by running on DB_C0. This comes before the disconnect, so no row call is left pointing at a
    // closed connection.
    xdiRowUseConn(nullptr);
    EXPECT_EQ(xdiRowConn(), nullptr);
    esqlCtlClearRecords();
    ASSERT_EQ(ld(3, 4, "d", 4).mInsert(), xdiRtn_SUCCESS);
    ASSERT_FALSE(recs(ulpStmt_EXECUTE).empty());
    EXPECT_EQ(recs(ulpStmt_EXECUTE)[0].conn, "DB_C0");
    xdiAltibaseDisconnect(rp);
}

// Reads the global buffers that the shadow calls fill. Return codes are not looked at, because
// only the images matter here. Bytes that differ within each number make a wrong offset or width
// show up.
TEST_F(DhLocTbl, ShadowImagesCarryTheRowAndItsOwnKey) {
    SLD_SIPMSG_LDINFO_TBL l = ld(3, 0x01020304, std::string(128, 'k'), 0x0A0B0C0D);
    l.mInsertShadow();
    const unsigned char* img =
        reinterpret_cast<const unsigned char*>(&SLD_SIPMSG_LDINFO_TBL_SHADOW);
    EXPECT_EQ(img[0], 3);
    xui32 v;
    memcpy(&v, img + 4, 4);
    EXPECT_EQ(v, 0x01020304u);
    // Built with an explicit length, since 128 characters leave no room in the image for a
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img + 8), 128), std::string(128, 'k'));
    memcpy(&v, img + 136, 4);
    EXPECT_EQ(v, 7u);
    memcpy(&v, img + 140, 4);
    EXPECT_EQ(v, 0x0A0B0C0Du);

    // An update names its own row, not the last inserted one.
    SLD_SIPMSG_LDINFO_TBL u = ld(3, 2, "short", 1);
    u.mUpdateShadow();
    EXPECT_STREQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mIdentity, "short");
    // The buffer last held 128 times 'k', so zeros from position 5 on show that the shorter text
    // left nothing of it behind.
    for (int i = 5; i < 128; ++i)
        EXPECT_EQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mIdentity[i], 0);

    SLD_UID_WCARD_TBL w;
    snprintf(w.mWCard, sizeof w.mWCard, "w%%s*");
    snprintf(w.mVDN, sizeof w.mVDN, "%s", std::string(128, 'v').c_str());
    w.mDeleteShadow();
    // A delete records the wildcard in a key buffer of its own, apart from the row image that the
    // insert below fills. The "%s" within the card must come through both unformatted.
    EXPECT_STREQ(SLD_UID_WCARD_TBL_SHADOW_KEY.mWCard, "w%s*");
    w.mInsertShadow();
    EXPECT_EQ(std::string(SLD_UID_WCARD_TBL_SHADOW.mVDN, 128), std::string(128, 'v'));
    EXPECT_STREQ(SLD_UID_WCARD_TBL_SHADOW.mWCard, "w%s*");
}

} // namespace
