// The registration binding tables against the embedded-SQL stand-in: the
// sub-table and index texts, mCreateTable's outcomes, row statements with
// quoted values and binary records, failure lines and the shadow rows; and
// the condition arguments of every row table, location tables included.
#include "TblRegBinding.h"
#include "IpcApp.h"
#include "T_SIPMSGLD.h"
#include "ULogCapture.h"
#include "XdiApp.h"
#include "XdiFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

// The test compares this text by equality with the statement sent, so each space counts. It also
// serves as setup SQL through onHost. The widths of timeInfo, flags, assocUriList and
// multiAuthInfo are hex lengths, two digits per byte: VARCHAR(96) holds a 48-byte record.
const char* const kRegCreate5 =
    "CREATE TABLE TBL_REG_BINDING_5 ( VCID NUMERIC(3), mRowId NUMERIC(10), instId NUMERIC(3), "
    "bindId NUMERIC(20), canContact VARCHAR(128), aor VARCHAR(128), contact VARCHAR(1024), "
    "contactInfoFlag NUMERIC(10), fromUri VARCHAR(128), sipCallId VARCHAR(128), cseq NUMERIC(10), "
    "uaInfo VARCHAR(64) NULL, prid VARCHAR(128) NULL, defaultRegiExpires NUMERIC(10), "
    "minRegiExpires NUMERIC(10), maxRegiExpires NUMERIC(10), timeInfo VARCHAR(96), qval REAL, "
    "expires NUMERIC(10), bindState NUMERIC(3), userPtr NUMERIC(20), deRegRsn NUMERIC(3), flags "
    "VARCHAR(8), assocUriList VARCHAR(2564), pathList VARCHAR(256) NULL, multiAuthInfo "
    "VARCHAR(4368), nonce VARCHAR(128) NULL, nonceCnt NUMERIC(10), opaque VARCHAR(128) NULL, "
    "CONSTRAINT tbl_reg_binding_pk_5 PRIMARY KEY (bindId) )";
// The blank before the closing bracket belongs to the expected text. The failed-index test
// occupies this same index name on host 2, so the names there must follow any change here.
const char* const kRegIndex5 = "CREATE UNIQUE INDEX tbl_reg_binding_uk_5 ON "
                               "TBL_REG_BINDING_5(VCID, mRowId ) INDEXTYPE IS BTREE";

// Reads the bit-fields as one number through memcpy, which avoids an aliasing cast. The struct
// must be at least four bytes long, and the numeric result depends on the platform's byte order.
xui32 flagWord(const SipRegFlags& f) {
    xui32 w;
    memcpy(&w, &f, sizeof w);
    return w;
}

// Shared helpers for the table tests. Setup and checks run over their own connections, SETUP and
// CHK, so execs("REP_C0") and execs("REP_C1") return just what the code under test sent for
// replication.
class TblBind : public XdiFixture {
  protected:
    // Settings read (with or without a replication name), main connection open.
    void start(bool repName = true) {
        // An empty DB_REP_NAME is a case of its own: mCreateTable still makes the tables but
        // answers xdiRtn_NOT_EXIST, which TblBindRows relies on.
        auto p = params();
        if (!repName)
            p["DB_REP_NAME"] = "";
        setParams(p);
        gXdiConn.mConnScfg.mDbHostIdx = 1;
        ASSERT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SUCCESS);
        // Drops the records of connecting, so that a test can index the statement list from its
        // own first call.
        esqlCtlClearRecords();
    }
    // Prepares one host's database by hand. A fatal assertion in here ends just this helper, not
    // the calling test, and skips the disconnect.
    static void onHost(const char* host, const std::vector<std::string>& sql) {
        ASSERT_EQ(esqltest::connect("SETUP", host, kPort, "VORM", "VORMPW").sqlcode, 0);
        for (auto& s : sql)
            ASSERT_EQ(esqltest::exec("SETUP", s.c_str()).sqlcode, 0) << s;
        esqltest::run("SETUP", ulpStmt_DISCONNECT);
    }
    // Callers read the result in three ways: -1 when the table does not exist, 0 when it exists
    // without rows, and otherwise the number of rows. That tells a dropped copy from an empty one.
    static int32_t countOn(const char* host, const char* sql) {
        esqltest::connect("CHK", host, kPort, "VORM", "VORMPW");
        int32_t n = esqltest::count("CHK", sql);
        esqltest::run("CHK", ulpStmt_DISCONNECT);
        return n;
    }
    // Keeps the order of sending, so after mCreateTable element 0 is the CREATE TABLE and element
    // 1 the index. Prepared statements are left out, because they are recorded under other kinds.
    static std::vector<std::string> execs(const char* conn) {
        std::vector<std::string> out;
        for (auto& r : recs(ulpStmt_EXEC_IMMEDIATE))
            if (r.conn == conn)
                out.push_back(r.stmt);
        return out;
    }
    // Builds a row whose values are awkward to store. The whole object is zeroed first, so padding
    // and unused array tails are defined and the tests may compare whole records with memcmp.
    // mRowId takes the low 32 bits of bindId.
    static void fill(TBL_REG_BINDING& b, xui64 bindId) {
        memset(static_cast<void*>(&b), 0, sizeof b);
        b.VCID = 5;
        b.mRowId = static_cast<xui32>(bindId);
        b.instId = 2;
        b.bindId = bindId;
        strcpy(b.canContact, "sip:ue@10.0.0.1");
        strcpy(b.aor, "sip:alice@example.com");
        strcpy(b.contact, "<sip:ue@10.0.0.1:5060>");
        strcpy(b.nonce, "SECRETNONCE");
        // 0.1 has no exact binary form, so the bytewise comparison after a select shows any loss
        // on the way through the database.
        b.qval = 0.1f;
        // The top bit is set: a signed 64-bit column variable would turn this value into -16.
        b.userPtr = 0xFFFFFFFFFFFFFFF0ULL;
        b.timeInfo.lastRegiTime.tv_sec = 1700000000;
        b.timeInfo.expireTime.tv_usec = -1;
        // The three flags make 0x01 + 0x04 + 0x20 = 0x25, usePrid being the 0x04. flagWord returns
        // this sum later.
        b.flags.isAuthed = 1; // 0x25
        b.flags.usePrid = 1;
        b.flags.isGruuSupport = 1;
        b.assocUriList.mAssocUriCnt = 2;
        strcpy(b.assocUriList.mAssocUriList[1], "tel:+15551234");
        // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats.
        // It therefore contains a zero byte (i = 73: 512 cut to 0) and a single quote (i = 42: 295
        // cut to 0x27), which would break a record stored as plain text.
        for (size_t i = 0; i < sizeof b.multiAuthInfo; ++i)
            reinterpret_cast<xuc8*>(&b.multiAuthInfo)[i] = static_cast<xuc8>(i * 7 + 1);
    }
};

// With a replication name and both hosts up, mCreateTable answers success and sends the same two
// texts on both replication connections. The order matters, since the index needs its table.
TEST_F(TblBind, Vcid5CreateAndIndexTextsAsSent) {
    start();
    TBL_REG_BINDING b;
    EXPECT_EQ(b.mCreateTable(5), xdiRtn_SUCCESS);
    for (const char* conn : {"REP_C0", "REP_C1"}) {
        auto e = execs(conn);
        // Stops before e[0] and e[1] would be read from a list that is too short. Further
        // statements after these two are allowed.
        ASSERT_GE(e.size(), 2u) << conn;
        EXPECT_EQ(e[0], kRegCreate5);
        EXPECT_EQ(e[1], kRegIndex5);
    }
    // Zero rows rather than -1 shows that the statement also took effect on the second host.
    EXPECT_EQ(countOn(kH2, "SELECT COUNT(*) FROM TBL_REG_BINDING_5"), 0);

    TBL_PREG_BINDING p;
    // Without this, execs would still begin with the TBL_REG_BINDING statements.
    esqlCtlClearRecords();
    EXPECT_EQ(p.mCreateTable(5), xdiRtn_SUCCESS);
    auto e = execs("REP_C0");
    ASSERT_GE(e.size(), 2u);
    // Position 0 makes this a prefix check; the next check looks for the tail with the primary
    // key, so the columns between them are not compared here.
    EXPECT_EQ(e[0].find("CREATE TABLE TBL_PREG_BINDING_5 ( VCID NUMERIC(3), mRowId NUMERIC(10), "
                        "mBindId NUMERIC(20), mInstId NUMERIC(3), mAor VARCHAR(128), "),
              0u);
    EXPECT_NE(e[0].find("mBindTime VARCHAR(256), CONSTRAINT tbl_preg_binding_pk_5 PRIMARY KEY "
                        "(mBindId) )"),
              std::string::npos);
    EXPECT_EQ(e[1], "CREATE UNIQUE INDEX tbl_preg_binding_uk_5 ON TBL_PREG_BINDING_5(VCID, mRowId "
                    ") INDEXTYPE IS BTREE");
}

// The two blocks share one connection and one set of hosts: start(false) in the first also serves
// the second, so their order cannot be swapped.
TEST_F(TblBind, CreateTableResultInEachBranch) {
    {
        SCOPED_TRACE("no replication name: tables made, 7");
        start(false);
        TBL_REG_BINDING b;
        EXPECT_EQ(b.mCreateTable(5), xdiRtn_NOT_EXIST);
        EXPECT_EQ(gXdiConn.mRepCnt, 1) << "one replication host without a name";
        EXPECT_EQ(countOn(kH1, "SELECT COUNT(*) FROM TBL_REG_BINDING_5"), 0);
        esqlCtlClearRecords();
        // The second call finds the tables and sends nothing, yet its result is unchanged:
        // xdiRtn_NOT_EXIST here speaks of the replication name, not of the table.
        EXPECT_EQ(b.mCreateTable(5), xdiRtn_NOT_EXIST) << "present on both, still no name";
        EXPECT_TRUE(execs("REP_C0").empty());
    }
    {
        SCOPED_TRACE("vcid 0: checked under the bare name, CREATE fails");
        // The 30 characters replaced are exactly "CREATE TABLE TBL_REG_BINDING_5" (13 + 17). Host
        // 1 thus already holds a sub-table _0 with the usual columns, which a look-up under the
        // name without a suffix does not find.
        onHost(kH1, {std::string(kRegCreate5).replace(0, 30, "CREATE TABLE TBL_REG_BINDING_0")});
        TBL_REG_BINDING b;
        esqlCtlClearRecords();
        LogCapture cap;
        EXPECT_EQ(b.mCreateTable(0), xdiRtn_NOT_EXIST);
        std::string log = cap.stop();
        EXPECT_HAS(log, "mCreateTable> CREATE TABLE TBL_REG_BINDING ERROR: CONN(REP_C0)");
    }
}

// Takes the hosts down one after the other. Each block uses its own vcid, 6 and then 7, so a table
// made in the first cannot be found by the second.
TEST_F(TblBind, CreateTableWithReplicationHostsDown) {
    start();
    {
        SCOPED_TRACE("one replication host down: 7");
        esqlCtlSetHostDown(kH2, kPort, true);
        TBL_REG_BINDING b;
        LogCapture cap;
        // One reachable host is enough to make the table there, but the result must still differ
        // from success because the other copy was not made.
        EXPECT_EQ(b.mCreateTable(6), xdiRtn_NOT_EXIST);
        std::string log = cap.stop();
        EXPECT_HAS(log, "mCreateTable> REP CONNECT IS ABNORMAL");
        EXPECT_EQ(countOn(kH1, "SELECT COUNT(*) FROM TBL_REG_BINDING_6"), 0);
    }
    {
        SCOPED_TRACE("no replication host up: 4, nothing made");
        esqlCtlSetHostDown(kH1, kPort, true);
        TBL_REG_BINDING b;
        TBL_PREG_BINDING p;
        // With no host reachable the result changes from xdiRtn_NOT_EXIST to xdiRtn_SQL_ERROR, so
        // a caller can tell "made in part" from "not made".
        EXPECT_EQ(b.mCreateTable(7), xdiRtn_SQL_ERROR);
        EXPECT_EQ(p.mDropTable(7), xdiRtn_SQL_ERROR);
        // The hosts come back before the count, because countOn needs a connection for its -1 to
        // mean that the table does not exist.
        esqlCtlSetHostDown(kH1, kPort, false);
        esqlCtlSetHostDown(kH2, kPort, false);
        EXPECT_EQ(countOn(kH1, "SELECT COUNT(*) FROM TBL_REG_BINDING_7"), -1);
    }
}

TEST_F(TblBind, FailedIndexDropsOnlyTheCopiesItMade) {
    // Host 1 holds the sub-table with a row; on host 2 the index name is taken.
    onHost(kH1, {kRegCreate5, kRegIndex5,
                 "INSERT INTO TBL_REG_BINDING_5 (VCID, mRowId, bindId) VALUES (5, 1, 1)"});
    // Index names are unique in the schema, so on this host the CREATE TABLE succeeds and the
    // CREATE INDEX after it fails. That is the state which calls for dropping the new table again.
    onHost(kH2, {"CREATE TABLE OTHER (K NUMERIC(10))",
                 "CREATE UNIQUE INDEX tbl_reg_binding_uk_5 ON OTHER(K ) INDEXTYPE IS BTREE"});
    start();
    TBL_REG_BINDING b;
    LogCapture cap;
    XdiRtn r = b.mCreateTable(5);
    std::string log = cap.stop();
    // The exact failure code is left open. It must just be neither success nor the value used for
    // a partly made table.
    EXPECT_NE(r, xdiRtn_SUCCESS);
    EXPECT_NE(r, xdiRtn_NOT_EXIST);
    EXPECT_HAS(log, "mCreateTable> CREATE INDEX tbl_reg_binding_uk ON TBL_REG_BINDING ERROR: "
                    "REPCNT(2) TABLECNT(2) FAILCNT(1)");
    EXPECT_HAS(log, "mCreateTable> DROP TABLE TBL_REG_BINDING SUCCESS");
    // The test for an empty list comes first because back() on an empty vector is undefined.
    // Either nothing was sent to host 1, or its last statement was not a drop.
    EXPECT_TRUE(execs("REP_C0").empty() ||
                execs("REP_C0").back().find("DROP TABLE") == std::string::npos);
    // The row inserted by the setup is the marker: a table dropped and made again would count 0,
    // not 1.
    EXPECT_EQ(countOn(kH1, "SELECT COUNT(*) FROM TBL_REG_BINDING_5"), 1) << "older copy kept";
    EXPECT_EQ(countOn(kH2, "SELECT COUNT(*) FROM TBL_REG_BINDING_5"), -1) << "new copy dropped";
}

// Starting point for the row tests: both binding tables exist for vcid 5, the main connection is
// open and the record list is empty.
class TblBindRows : public TblBind {
  protected:
    void SetUp() override {
        TblBind::SetUp();
        start(false);
        TBL_REG_BINDING b;
        TBL_PREG_BINDING p;
        // xdiRtn_NOT_EXIST is the expected answer here, since start(false) leaves the replication
        // name empty; the tables are made all the same.
        ASSERT_EQ(b.mCreateTable(5), xdiRtn_NOT_EXIST);
        ASSERT_EQ(p.mCreateTable(5), xdiRtn_NOT_EXIST);
        esqlCtlClearRecords();
    }
};

// Follows one object through insert, select, an exhausted cursor, mSetZero and a second insert, to
// show which members each step changes and which it leaves.
TEST_F(TblBindRows, RecordsAndQvalRoundTripAndSetZeroKeepsRecords) {
    TBL_REG_BINDING in;
    fill(in, 7);
    ASSERT_EQ(in.mInsert(5), xdiRtn_SUCCESS);
    TBL_REG_BINDING out;
    // Filling with 0xAB makes a member that the select did not write stand out, where zeros could
    // pass for an empty value.
    memset(static_cast<void*>(&out), 0xAB, sizeof out);
    // The condition is a printf format, so the argument's type must match it: %llu needs the ULL
    // suffix.
    ASSERT_EQ(out.mSelect(5, "bindId = %llu", 7ULL), xdiRtn_SUCCESS);
    EXPECT_EQ(memcmp(&out.timeInfo, &in.timeInfo, sizeof in.timeInfo), 0);
    EXPECT_EQ(memcmp(&out.flags, &in.flags, sizeof in.flags), 0);
    EXPECT_EQ(memcmp(&out.assocUriList, &in.assocUriList, sizeof in.assocUriList), 0);
    EXPECT_EQ(memcmp(&out.multiAuthInfo, &in.multiAuthInfo, sizeof in.multiAuthInfo), 0);
    EXPECT_EQ(memcmp(&out.qval, &in.qval, 4), 0);
    EXPECT_EQ(out.userPtr, in.userPtr);
    EXPECT_STREQ(out.aor, in.aor);
    EXPECT_STREQ(out.uaInfo, "");
    // Continues on the cursor opened by the mSelect above. bindId is unique, so there is no second
    // row.
    EXPECT_EQ(out.mSelectNext(), xdiRtn_NO_DATA);
    EXPECT_EQ(out.bindId, 7u) << "a fetch without a row leaves the object";

    // The four records survive mSetZero and go into the next insert.
    out.mSetZero();
    EXPECT_EQ(out.bindId, 0u);
    EXPECT_STREQ(out.aor, "");
    // Unlike bindId and aor, the flags keep the value set by fill, so a reused object carries its
    // old records into the next row unless they are overwritten.
    EXPECT_EQ(flagWord(out.flags), 0x25u);
    out.bindId = 8;
    out.mRowId = 8;
    ASSERT_EQ(out.mInsert(5), xdiRtn_SUCCESS);
    TBL_REG_BINDING again;
    ASSERT_EQ(again.mSelect(5, "bindId = %d", 8), xdiRtn_SUCCESS);
    EXPECT_EQ(memcmp(&again.multiAuthInfo, &in.multiAuthInfo, sizeof in.multiAuthInfo), 0);

    // Index 16 is the 17th column, timeInfo, and front() is the first insert since SetUp cleared
    // the list. Its 48 bytes travel as 96 upper-case hex digits.
    auto hex = recs(ulpStmt_EXECUTE).front().hostVars[16];
    EXPECT_EQ(hex.value.size(), 96u);
    EXPECT_EQ(hex.value.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// A fetch that finds no row leaves the host variables alone, so its record shows what
// mSetHostVarZero put there: full-width runs of the character '0', not empty strings.
TEST_F(TblBindRows, EmptiedHexHostVariablesHoldZeroDigits) {
    TBL_REG_BINDING b;
    fill(b, 21);
    ASSERT_EQ(b.mInsert(5), xdiRtn_SUCCESS);
    b.mSetHostVarZero();
    esqlCtlClearRecords();
    EXPECT_EQ(b.mSelect(5, "bindId = %d", 99), xdiRtn_NO_DATA);
    EXPECT_EQ(b.bindId, 21u) << "no row: the object stays";
    auto f = recs(ulpStmt_FETCH);
    ASSERT_EQ(f.size(), 1u);
    // The hex lengths of timeInfo, flags, assocUriList and multiAuthInfo, in the order of the
    // zero-based column positions below.
    const size_t sizes[] = {96, 8, 2564, 4368};
    const int idx[] = {16, 22, 23, 25};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(f[0].hostVars[idx[i]].value, std::string(sizes[i], '0')) << idx[i];
}

// Per column: b 8-bit, I unsigned 32-bit, i signed 32-bit, L 64-bit, F float,
// V VARCHAR of the given capacity.
struct HvWant {
    char kind;
    int32_t cap;
};
// Compares the bound variables of one statement with a list in column order. The tests pass 0 as
// dir for the values of an insert and 1 for the targets of a fetch. The size check must be fatal,
// as the loop indexes both lists.
void expectHostVars(const EsqlStmtRecord& r, const std::vector<HvWant>& want, int32_t dir) {
    ASSERT_EQ(r.hostVars.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("column " + std::to_string(i + 1));
        const EsqlHostVarRecord& h = r.hostVars[i];
        EXPECT_EQ(h.inOut, dir);
        switch (want[i].kind) {
        case 'b':
            // An 8-bit member is bound through a two-byte unsigned variable, hence size 2 rather
            // than 1.
            EXPECT_EQ(std::make_tuple(h.type, h.sizeOf, h.isUnsigned), std::make_tuple(5, 2, 1));
            break;
        case 'I':
            EXPECT_EQ(std::make_tuple(h.type, h.sizeOf, h.isUnsigned), std::make_tuple(2, 4, 1));
            break;
        case 'i':
            EXPECT_EQ(std::make_tuple(h.type, h.sizeOf, h.isUnsigned), std::make_tuple(2, 4, 0));
            break;
        case 'L':
            EXPECT_EQ(std::make_tuple(h.type, h.sizeOf, h.isUnsigned), std::make_tuple(3, 8, 1));
            break;
        case 'F':
            EXPECT_EQ(std::make_tuple(h.type, h.sizeOf), std::make_tuple(13, 4));
            break;
        default:
            // For text the length equals the capacity and an indicator must be present. The
            // capacity is one more than the column width, so VARCHAR(128) appears as 129.
            EXPECT_EQ(std::make_tuple(h.type, h.sizeOf, h.len, h.maxLen, h.hasInd),
                      std::make_tuple(7, 0, want[i].cap, want[i].cap, true));
        }
    }
}

// Lists the statement kinds on any connection, so comparing the whole list also catches an extra
// statement that a check of single records would miss.
std::vector<int32_t> kinds() {
    std::vector<int32_t> k;
    for (auto& r : esqlCtlRecords())
        k.push_back(r.kind);
    return k;
}

// Pins down the number, order, names, texts and bound variables of the statements behind each row
// method. A column moved in the class must be moved in these lists and texts too.
TEST_F(TblBindRows, RowStatementsAsSent) {
    const std::vector<HvWant> reg = {{'b', 0},    {'I', 0},    {'b', 0},   {'L', 0},    {'V', 129},
                                     {'V', 129},  {'V', 1025}, {'I', 0},   {'V', 129},  {'V', 129},
                                     {'I', 0},    {'V', 65},   {'V', 129}, {'I', 0},    {'I', 0},
                                     {'I', 0},    {'V', 97},   {'F', 0},   {'I', 0},    {'b', 0},
                                     {'L', 0},    {'b', 0},    {'V', 9},   {'V', 2565}, {'V', 257},
                                     {'V', 4369}, {'V', 129},  {'I', 0},   {'V', 129}};
    // The lower-case 'i' is mExpires, the one signed column: it may be negative, unlike expires in
    // the other table.
    const std::vector<HvWant> preg = {{'b', 0},   {'I', 0},   {'L', 0},   {'b', 0},   {'V', 129},
                                      {'V', 129}, {'V', 129}, {'V', 129}, {'V', 257}, {'I', 0},
                                      {'V', 65},  {'V', 257}, {'V', 257}, {'i', 0},   {'V', 129},
                                      {'V', 65},  {'V', 65},  {'b', 0},   {'b', 0},   {'V', 1025},
                                      {'V', 129}, {'V', 257}, {'V', 257}};
    TBL_REG_BINDING b;
    fill(b, 1);
    ASSERT_EQ(b.mInsert(5), xdiRtn_SUCCESS);
    // Three records per insert: the first carries the auto-commit setting in sqlinfo, the second
    // the text with its question marks, the third the values for them.
    EXPECT_EQ(kinds(), (std::vector<int32_t>{18, 9, 10}));
    auto r = esqlCtlRecords();
    EXPECT_EQ(r[0].sqlinfo, gAutoCommitFlag ? 1 : 0);
    EXPECT_EQ(r[1].stmtName, "STMT_TBL_REG_BINDING");
    EXPECT_EQ(
        r[1].stmt,
        "INSERT INTO TBL_REG_BINDING_5 (VCID,mRowId,instId,bindId,canContact,aor,contact,"
        "contactInfoFlag,fromUri,sipCallId,cseq,uaInfo,prid,defaultRegiExpires,minRegiExpires,"
        "maxRegiExpires,timeInfo,qval,expires,bindState,userPtr,deRegRsn,flags,assocUriList,"
        "pathList,multiAuthInfo,nonce,nonceCnt,opaque) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    EXPECT_EQ(r[2].stmtName, "STMT_TBL_REG_BINDING");
    expectHostVars(r[2], reg, 0);
    for (auto& x : r)
        EXPECT_EQ(std::make_tuple(x.cursorSensitivity, x.statusAreasGiven),
                  std::make_tuple(1, true));

    esqlCtlClearRecords();
    ASSERT_EQ(b.mSelect(5, "mRowId = %u", 1u), xdiRtn_SUCCESS);
    // For a select the text is in record 1, record 2 ties the statement name to the cursor name,
    // and record 4, the fetch, holds the target variables.
    EXPECT_EQ(kinds(), (std::vector<int32_t>{15, 9, 12, 13, 14}));
    r = esqlCtlRecords();
    EXPECT_EQ(r[0].curName, "CUR_TBL_REG_BINDING");
    EXPECT_EQ(r[1].stmt,
              "SELECT VCID, mRowId, instId, bindId, canContact, aor, contact, contactInfoFlag, "
              "fromUri, sipCallId, cseq, uaInfo, prid, defaultRegiExpires, minRegiExpires, "
              "maxRegiExpires, timeInfo, qval, expires, bindState, userPtr, deRegRsn, flags, "
              "assocUriList, pathList, multiAuthInfo, nonce, nonceCnt, opaque FROM "
              "TBL_REG_BINDING_5 WHERE mRowId = 1");
    EXPECT_EQ(
        std::make_tuple(r[2].stmtName, r[2].curName),
        std::make_tuple(std::string("STMT_TBL_REG_BINDING"), std::string("CUR_TBL_REG_BINDING")));
    expectHostVars(r[4], reg, 1);

    esqlCtlClearRecords();
    ASSERT_EQ(b.mDelete(5, "mRowId = %u", 1u), xdiRtn_SUCCESS);
    EXPECT_EQ(kinds(), (std::vector<int32_t>{18, 8}));
    EXPECT_EQ(esqlCtlRecords()[1].stmt, "DELETE FROM TBL_REG_BINDING_5 WHERE mRowId = 1");

    TBL_PREG_BINDING p;
    // An object of zeros keeps the expected UPDATE text short: numbers become 0 and text becomes
    // ''.
    memset(static_cast<void*>(&p), 0, sizeof p);
    esqlCtlClearRecords();
    ASSERT_EQ(p.mInsert(5), xdiRtn_SUCCESS);
    r = esqlCtlRecords();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].stmt,
              "INSERT INTO TBL_PREG_BINDING_5 (VCID,mRowId,mBindId,mInstId,mAor,mPrid,"
              "mSipCallId,mCanContact,mContact,mContactInfoFlag,mUaInfo,mUEAddr,mRmtAddr,"
              "mExpires,mServiceRte,mIK,mCK,mBindState,mPAssocURICnt,mPAssocURI,"
              "mPKTUEIP,mFlags,mBindTime) VALUES "
              "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    EXPECT_EQ(r[1].stmtName, "STMT_TBL_PREG_BINDING");
    expectHostVars(r[2], preg, 0);
    esqlCtlClearRecords();
    // Matches the row just inserted, whose mBindId is 0. The primary key mBindId is the one column
    // that the SET list leaves out.
    ASSERT_EQ(p.mUpdate(5, "mBindId = %d", 0), xdiRtn_SUCCESS);
    EXPECT_EQ(
        esqlCtlRecords().back().stmt,
        "UPDATE TBL_PREG_BINDING_5 SET VCID = 0, mRowId = 0, mInstId = 0, mAor = '', mPrid = "
        "'', mSipCallId = '', mCanContact = '', mContact = '', mContactInfoFlag = 0, mUaInfo = "
        "'', mUEAddr = '', mRmtAddr = '', mExpires = 0, mServiceRte = '', mIK = '', mCK = '', "
        "mBindState = 0, mPAssocURICnt = 0, mPAssocURI = '', mPKTUEIP = '', mFlags = '', "
        "mBindTime = ''  WHERE mBindId = 0");
    esqlCtlClearRecords();
    // An empty condition is passed as "%s" with "", and the statement then ends at the table name,
    // without a WHERE.
    ASSERT_EQ(p.mSelect(5, "%s", ""), xdiRtn_SUCCESS);
    r = esqlCtlRecords();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].stmt, "SELECT VCID, mRowId, mBindId, mInstId, mAor, mPrid, mSipCallId, "
                         "mCanContact, mContact, mContactInfoFlag, mUaInfo, mUEAddr, mRmtAddr, "
                         "mExpires, mServiceRte, mIK, mCK, mBindState, mPAssocURICnt, mPAssocURI, "
                         "mPKTUEIP, mFlags, mBindTime FROM TBL_PREG_BINDING_5");
    EXPECT_EQ(r[0].curName, "CUR_TBL_PREG_BINDING");
    expectHostVars(r[4], preg, 1);
}

// The values of an update are written into the statement text, unlike those of an insert, which
// are bound. Quotes in them must therefore be doubled on the way in and come back single.
TEST_F(TblBindRows, QuotesInsideValuesAreStoredUnchanged) {
    TBL_REG_BINDING b;
    fill(b, 9);
    ASSERT_EQ(b.mInsert(5), xdiRtn_SUCCESS);
    strcpy(b.aor, "sip:o'brien@example.com");
    // If the quote ended the literal, the rest would set bindId to 1 and the two dashes would
    // comment out the WHERE. The check that bindId is still 9 covers this.
    strcpy(b.opaque, "x' , bindId = 1 --");
    esqlCtlClearRecords();
    ASSERT_EQ(b.mUpdate(5, "bindId = %d", 9), xdiRtn_SUCCESS);
    std::string u = recs(ulpStmt_EXEC_IMMEDIATE).back().stmt;
    EXPECT_HAS(u, "aor = 'sip:o''brien@example.com'");
    // The update writes qval as decimal text with six places, where the insert binds the float
    // itself.
    EXPECT_HAS(u, "qval = 0.100000,");
    EXPECT_HAS(u, "'  WHERE bindId = 9");
    // The 46 characters reach just past "mRowId ", which checks the sub-table name and the first
    // assignment without repeating the long SET list.
    EXPECT_EQ(u.substr(0, 46), "UPDATE TBL_REG_BINDING_5 SET VCID = 5, mRowId ");

    TBL_REG_BINDING out;
    ASSERT_EQ(out.mSelect(5, "bindId = %d", 9), xdiRtn_SUCCESS);
    EXPECT_STREQ(out.aor, "sip:o'brien@example.com");
    EXPECT_STREQ(out.opaque, "x' , bindId = 1 --");
    EXPECT_EQ(out.bindId, 9u);

    TBL_PREG_BINDING p;
    memset(static_cast<void*>(&p), 0, sizeof p);
    p.VCID = 5;
    p.mRowId = 3;
    p.mBindId = 3;
    p.mExpires = -5;
    strcpy(p.mAor, "it's");
    ASSERT_EQ(p.mInsert(5), xdiRtn_SUCCESS);
    // A value that is nothing but a quote is the shortest edge case: with its delimiters it
    // becomes four quotes in a row.
    strcpy(p.mBindTime, "'");
    ASSERT_EQ(p.mUpdate(5, "%s", ""), xdiRtn_SUCCESS) << "no condition: every row";
    TBL_PREG_BINDING q;
    ASSERT_EQ(q.mSelect(5, "mBindId = %d", 3), xdiRtn_SUCCESS);
    EXPECT_STREQ(q.mAor, "it's");
    EXPECT_STREQ(q.mBindTime, "'");
    EXPECT_EQ(q.mExpires, -5);
    EXPECT_EQ(q.mDelete(5, "%s", ""), xdiRtn_SUCCESS);
    EXPECT_EQ(q.mSelect(5, "%s", ""), xdiRtn_NO_DATA);
}

// A select on a fresh row object of class T that reports the key member it
// fetched; vcid only for the tables kept per virtual cluster.
using Select = std::function<XdiRtn(const char* key, std::string* got)>;
// N is deduced from the char array member, so one template serves keys of different lengths. The
// pack vcid is empty for the location tables, giving mSelect(cond, k), and holds 5u for the
// binding tables, giving mSelect(5u, cond, k).
template <class T, size_t N, class... Vcid>
Select selectBy(xc8 (T::*key)[N], const char* cond, Vcid... vcid) {
    // Captures by copy, because the returned function outlives this call and its parameters.
    return [=](const char* k, std::string* got) {
        T r;
        // With the row zeroed, the key reads as an empty string when the select finds nothing,
        // instead of as undefined bytes.
        memset(static_cast<void*>(&r), 0, sizeof r);
        XdiRtn rtn = r.mSelect(vcid..., cond, k);
        *got = r.*key;
        return rtn;
    };
}

// A quote inside a condition's text argument is doubled for every row
// table: the statement is the one intended, the row with that key is found,
// and a value made to end the literal early matches nothing.
TEST_F(TblBindRows, AQuoteInAConditionArgumentIsDoubledForEveryRowTable) {
    SLD_SIPMSG_LDINFO_TBL ld;
    SLD_UID_WCARD_TBL wc;
    // The location tables answer plain success here even without a replication name, unlike the
    // binding tables in SetUp.
    ASSERT_EQ(ld.mCreateTable(), xdiRtn_SUCCESS);
    ASSERT_EQ(wc.mCreateTable(), xdiRtn_SUCCESS);
    ld.VCID = wc.VCID = 5;
    ld.mRowId = wc.mRowId = 1;
    strcpy(ld.mIdentity, "sip:o'neil@x");
    strcpy(wc.mWCard, "o'*");
    ASSERT_EQ(ld.mInsert(), xdiRtn_SUCCESS);
    ASSERT_EQ(wc.mInsert(), xdiRtn_SUCCESS);
    TBL_REG_BINDING reg;
    fill(reg, 31);
    strcpy(reg.aor, "sip:o'brien@example.com");
    ASSERT_EQ(reg.mInsert(5), xdiRtn_SUCCESS);
    TBL_PREG_BINDING preg;
    memset(static_cast<void*>(&preg), 0, sizeof preg);
    preg.mBindId = 32;
    strcpy(preg.mAor, "it's");
    ASSERT_EQ(preg.mInsert(5), xdiRtn_SUCCESS);

    // The expected statement is sql followed by the quoted key, so sql must end exactly where the
    // opening quote follows, including any blank after the equals sign.
    struct Case {
        const char* table;
        const char* key;
        Select select;
        const char* sql; // the statement up to the condition's value
    } cases[] = {
        {"SLD_SIPMSG_LDINFO_TBL", "sip:o'neil@x",
         selectBy(&SLD_SIPMSG_LDINFO_TBL::mIdentity, "mIdentity='%s'"),
         "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE "
         "mIdentity="},
        {"SLD_UID_WCARD_TBL", "o'*", selectBy(&SLD_UID_WCARD_TBL::mWCard, "mWCard='%s'"),
         "SELECT VCID, mRowId, mWCard, mVDN, mVCID, mInst FROM SLD_UID_WCARD_TBL WHERE mWCard="},
        {"TBL_REG_BINDING", "sip:o'brien@example.com",
         selectBy(&TBL_REG_BINDING::aor, "aor = '%s'", 5u),
         "SELECT VCID, mRowId, instId, bindId, canContact, aor, contact, contactInfoFlag, "
         "fromUri, sipCallId, cseq, uaInfo, prid, defaultRegiExpires, minRegiExpires, "
         "maxRegiExpires, timeInfo, qval, expires, bindState, userPtr, deRegRsn, flags, "
         "assocUriList, pathList, multiAuthInfo, nonce, nonceCnt, opaque FROM TBL_REG_BINDING_5 "
         "WHERE aor = "},
        {"TBL_PREG_BINDING", "it's", selectBy(&TBL_PREG_BINDING::mAor, "mAor = '%s'", 5u),
         "SELECT VCID, mRowId, mBindId, mInstId, mAor, mPrid, mSipCallId, mCanContact, mContact, "
         "mContactInfoFlag, mUaInfo, mUEAddr, mRmtAddr, mExpires, mServiceRte, mIK, mCK, "
         "mBindState, mPAssocURICnt, mPAssocURI, mPKTUEIP, mFlags, mBindTime FROM "
         "TBL_PREG_BINDING_5 WHERE mAor = "},
    };
    // Builds the expected literal independently of the code under test. For o'* the quote is at 1,
    // a second is inserted there, and the search goes on at 3, past the pair; the result is
    // 'o''*'. Continuing at i + 1 would find the inserted quote again and never end.
    auto doubled = [](std::string v) {
        for (size_t i = v.find('\''); i != std::string::npos; i = v.find('\'', i + 2))
            v.insert(i, 1, '\'');
        return "'" + v + "'";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        std::string got;
        esqlCtlClearRecords();
        EXPECT_EQ(c.select(c.key, &got), xdiRtn_SUCCESS);
        EXPECT_EQ(got, c.key);
        auto prep = recs(ulpStmt_PREPARE);
        ASSERT_EQ(prep.size(), 1u);
        EXPECT_EQ(prep[0].stmt, c.sql + doubled(c.key));

        // Undoubled, the condition would read mWCard='x' OR '1'='1' and match any row. Doubled, it
        // is one literal that equals no stored key, so the expected result is xdiRtn_NO_DATA.
        const char* widen = "x' OR '1'='1";
        esqlCtlClearRecords();
        EXPECT_EQ(c.select(widen, &got), xdiRtn_NO_DATA) << "the quote cannot end the literal";
        EXPECT_EQ(recs(ulpStmt_PREPARE).at(0).stmt, c.sql + doubled(widen));
    }
}

// The nonce reaches the calls both as a member, set by fill, and as a condition argument; neither
// may show up in the log, not even on the line for a select without a row.
TEST_F(TblBindRows, FailureLinesNameOperationAndStateButNoValues) {
    TBL_REG_BINDING b;
    fill(b, 11);
    LogCapture cap;
    EXPECT_EQ(b.mInsert(9), xdiRtn_SQL_ERROR) << "no such sub-table";
    EXPECT_EQ(b.mUpdate(9, "nonce = '%s'", "SECRETNONCE"), xdiRtn_SQL_ERROR);
    // Sub-table 5 exists but is empty, because the insert above went to 9. The outcome is
    // therefore the no-data code 100 and not an error.
    EXPECT_EQ(b.mSelect(5, "nonce = '%s'", "SECRETNONCE"), xdiRtn_NO_DATA);
    std::string log = cap.stop();
    EXPECT_HAS(log, "mInsert> FAIL: [");
    EXPECT_HAS(log, "mUpdate> FAIL: [");
    EXPECT_HAS(log, "mSelect> [100:");
    EXPECT_HASNT(log, "SECRETNONCE");
}

TEST_F(TblBindRows, MainConnectionDownSendsNothing) {
    TBL_REG_BINDING b;
    fill(b, 12);
    esqlCtlLoseLink(nullptr);
    // The first call after the loss is the one that discovers it, so it reports
    // xdiRtn_DISCONNECTED. The calls after it see a closed connection and return
    // xdiRtn_INVAILD_HANDLE before sending.
    EXPECT_EQ(b.mInsert(5), xdiRtn_DISCONNECTED);
    esqlCtlClearRecords();
    EXPECT_EQ(b.mInsert(5), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(b.mUpdate(5, "%s", ""), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(b.mDelete(5, "%s", ""), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(b.mSelect(5, "%s", ""), xdiRtn_INVAILD_HANDLE);
    EXPECT_EQ(b.mSelectNext(), xdiRtn_INVAILD_HANDLE);
    EXPECT_TRUE(esqlCtlRecords().empty());
}

// A statement too long for its buffer must be turned down whole: a text cut short could lose part
// of its condition and hit other rows.
TEST_F(TblBindRows, AStatementThatDoesNotFitIsRefused) {
    TBL_REG_BINDING b;
    fill(b, 13);
    std::string big(70000, 'x');
    LogCapture cap;
    EXPECT_EQ(b.mDelete(5, "aor = '%s'", big.c_str()), xdiRtn_INVALID_VALUE);
    // A shorter argument than for the delete, since the SET list takes up part of the same
    // statement.
    EXPECT_EQ(b.mUpdate(5, "aor = '%s'", std::string(60000, 'y').c_str()), xdiRtn_INVALID_VALUE);
    EXPECT_HAS(cap.stop(), "SQL TOO LONG ERROR");
    EXPECT_TRUE(esqlCtlRecords().empty());
}

TEST_F(TblBindRows, OutcomeOfTheLastStatement) {
    // A positive sqlcode of 1 counts as a failure too, and for -1 the SQLSTATE decides: class 08
    // means a connection fault. That case must stay last, because it closes the connection the
    // others need.
    struct Case {
        int32_t sqlcode;
        const char* state;
        XdiRtn rtn;
        const char* line;
    } cases[] = {
        {1, "01000", xdiRtn_SQL_ERROR, "mDelete> FAIL: [1:01000]"},
        {-1, "42000", xdiRtn_SQL_ERROR, "mDelete> FAIL: [-1:42000]"},
        {-3, "HY000", xdiRtn_SQL_ERROR, "mDelete> FAIL: unknown sqlcode(-3) SQLSTATE(HY000)"},
        {-1, "08S01", xdiRtn_DISCONNECTED, "mDelete> FAIL: [-1:08S01]"},
    };
    TBL_REG_BINDING b;
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Applies to the next EXEC IMMEDIATE alone, so it is armed anew for each case.
        esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, c.sqlcode, c.state, "failed");
        LogCapture cap;
        EXPECT_EQ(b.mDelete(5, "mRowId = %u", 1u), c.rtn);
        std::string log = cap.stop();
        EXPECT_HAS(log, c.line);
    }
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0) << "a connection-class failure closes it";
    EXPECT_EQ(b.mDelete(5, "%s", ""), xdiRtn_INVAILD_HANDLE);
}

// Needs the replication name and both hosts, so that the create succeeds on both and the drop has
// two copies to remove.
TEST_F(TblBind, DropTableRemovesEveryCopy) {
    start();
    TBL_PREG_BINDING p;
    ASSERT_EQ(p.mCreateTable(4), xdiRtn_SUCCESS);
    esqlCtlClearRecords();
    EXPECT_EQ(p.mDropTable(4), xdiRtn_SUCCESS);
    EXPECT_EQ(execs("REP_C0").back(), "DROP TABLE TBL_PREG_BINDING_4");
    EXPECT_EQ(execs("REP_C1").back(), "DROP TABLE TBL_PREG_BINDING_4");
    EXPECT_EQ(countOn(kH1, "SELECT COUNT(*) FROM TBL_PREG_BINDING_4"), -1);
    EXPECT_EQ(countOn(kH2, "SELECT COUNT(*) FROM TBL_PREG_BINDING_4"), -1);
    LogCapture cap;
    // The second drop must not pass as a success, but its exact code is left open.
    EXPECT_NE(p.mDropTable(4), xdiRtn_SUCCESS) << "nothing left to drop";
    std::string log = cap.stop();
    EXPECT_HAS(log, "mDropTable> DROP TABLE TBL_PREG_BINDING ERROR(");
}

// The shadow metadata matches the row record, and rows fill it.
TEST(TblBindShadow, MetadataMatchesTheRowRecords) {
    // The loop carries the end of the previous column, so the columns must be in ascending order
    // and must not overlap. Gaps for alignment are allowed, and so is padding after the last one.
    struct Case {
        const XdiColMeta* meta;
        int cols;
        int size;
    } cases[] = {{TBL_REG_BINDING_COL_META, 29, 9360}, {TBL_PREG_BINDING_COL_META, 23, 3296}};
    for (auto& c : cases) {
        int end = 0;
        for (int i = 0; i < c.cols; ++i) {
            EXPECT_GE(c.meta[i].colOffset, end) << c.meta[i].colName;
            end = c.meta[i].colOffset + c.meta[i].colSize;
        }
        EXPECT_LE(end, c.size);
        // Key value 0x10 marks VCID and mRowId, the columns of the unique index; 0x01 further down
        // marks the primary key column, bindId or mBindId.
        EXPECT_EQ(c.meta[0].colKey, 0x10);
        EXPECT_EQ(c.meta[1].colKey, 0x10);
    }
    EXPECT_STREQ(TBL_REG_BINDING_COL_META[3].colName, "bindId");
    EXPECT_EQ(TBL_REG_BINDING_COL_META[3].colKey, 0x01);
    EXPECT_EQ(TBL_REG_BINDING_COL_META[25].colOffset,
              static_cast<int>(offsetof(TBL_REG_BINDING_SHADOW_TYPE, multiAuthInfo)));
    EXPECT_EQ(TBL_PREG_BINDING_COL_META[2].colKey, 0x01);
}

// Without a link the calls fail, but they fill the global shadow buffers before that, and the
// buffers are what is checked here.
TEST(TblBindShadow, RowsFillTheBufferWithTheirOwnKeys) {
    TBL_REG_BINDING b;
    memset(static_cast<void*>(&b), 0, sizeof b);
    b.VCID = 5;
    b.mRowId = 77;
    b.bindId = 1234;
    memset(b.canContact, 'c', 128); // full width: no terminator in the field
    b.flags.isAuthed = 1;           // 0xA1
    b.flags.isGruuSupport = 1;
    // The value 2 in reserved sets bit 7, so the first byte is 0x01 + 0x20 + 0x80 = 0xA1. The
    // flags are written byte by byte in memory order, hence A1000000.
    b.flags.reserved = 0x2;
    EXPECT_NE(b.mInsertShadow(5), xdiRtn_SUCCESS) << "no DBRM link";
    // Compares exactly 128 bytes, because a string comparison would run on past a field that has
    // no terminator.
    EXPECT_EQ(memcmp(TBL_REG_BINDING_SHADOW.canContact, std::string(128, 'c').data(), 128), 0);
    EXPECT_STREQ(TBL_REG_BINDING_SHADOW.flags, "A1000000");
    // New keys between the calls show that the update fills the buffer afresh and does not reuse
    // what the insert left.
    b.mRowId = 78;
    b.bindId = 5678;
    EXPECT_NE(b.mUpdateShadow(5), xdiRtn_SUCCESS);
    EXPECT_EQ(TBL_REG_BINDING_SHADOW.mRowId, 78u);
    EXPECT_EQ(TBL_REG_BINDING_SHADOW.bindId, 5678u);
    EXPECT_NE(b.mDeleteShadow(5), xdiRtn_SUCCESS);
    // A delete is checked through the separate key buffer, not through the row buffer.
    EXPECT_EQ(TBL_REG_BINDING_SHADOW_KEY.mRowId, 78u);

    TBL_PREG_BINDING p;
    memset(static_cast<void*>(&p), 0, sizeof p);
    p.mRowId = 3;
    p.mBindId = 9;
    p.mExpires = -2;
    strcpy(p.mBindTime, "t");
    EXPECT_NE(p.mUpdateShadow(5), xdiRtn_SUCCESS);
    EXPECT_EQ(TBL_PREG_BINDING_SHADOW.mBindId, 9u);
    EXPECT_EQ(TBL_PREG_BINDING_SHADOW.mExpires, -2);
    EXPECT_STREQ(TBL_PREG_BINDING_SHADOW.mBindTime, "t");
}

// While the DBRM link is away a row class reports the first failed change
// of the outage only (the outage's count stands for the rest); a create
// always reports, and the next outage reports its first change again.
TEST(TblBindShadow, ARowClassReportsOneFailedChangePerDbrmOutage) {
    // The whole test depends on there being no link; with one, the changes would not fail with
    // xdiRtn_CONN_ERROR.
    ASSERT_EQ(g_IpcConnDbrm, nullptr);
    std::unique_ptr<IpcMsg> msg;
    // Lends the global a message object for the duration of the test if there is none. The pointer
    // is cleared again before the unique_ptr frees the object.
    if (g_IpcMsg == nullptr) {
        msg.reset(new IpcMsg());
        g_IpcMsg = msg.get();
    }
    // Ends any outage that an earlier test began, so that the first failure below counts as the
    // first of a new one.
    xdiShadowLinkUp();
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t k = text.find(part); k != std::string::npos; k = text.find(part, k + 1))
            ++n;
        return n;
    };
    SLD_SIPMSG_LDINFO_TBL loc;
    memset(static_cast<void*>(&loc), 0, sizeof loc);
    strcpy(loc.mIdentity, "sip:alice@example.com");
    TBL_REG_BINDING b;
    memset(static_cast<void*>(&b), 0, sizeof b);
    ULogCapture cap(LOG_CRIT);
    int wrong = 0;
    // 500 failing changes from two classes, with a new row number in each round. They leave a
    // single line, from the very first loc.mInsertShadow: the first failure of b is silent too, so
    // the classes share the outage.
    for (xui32 i = 0; i < 100; ++i) {
        loc.mRowId = b.mRowId = i;
        wrong += loc.mInsertShadow() != xdiRtn_CONN_ERROR;
        wrong += loc.mUpdateShadow() != xdiRtn_CONN_ERROR;
        wrong += b.mUpdateShadow(5) != xdiRtn_CONN_ERROR;
        wrong += b.mDeleteShadow(5) != xdiRtn_CONN_ERROR;
        wrong += loc.mDeleteShadow() != xdiRtn_CONN_ERROR;
    }
    EXPECT_EQ(wrong, 0);
    // Both creates come in the middle of the outage and are still logged, which makes two of the
    // four expected lines.
    EXPECT_EQ(loc.mCreateShadow(10), xdiRtn_CONN_ERROR);
    EXPECT_EQ(b.mCreateShadow(5, 10), xdiRtn_CONN_ERROR);
    xdiShadowLinkUp();
    // The new outage begins with b this time, so its delete is the change that is logged and the
    // insert of loc after it stays silent.
    EXPECT_EQ(b.mDeleteShadow(5), xdiRtn_CONN_ERROR);
    EXPECT_EQ(loc.mInsertShadow(), xdiRtn_CONN_ERROR);
    // Leaves no open outage behind for tests that run later in the same process.
    xdiShadowLinkUp();
    if (msg != nullptr)
        g_IpcMsg = nullptr;
    const std::string log = cap.take();
    EXPECT_EQ(count(log, "mInsertShadow> xdiInsertShadow ERROR(8:xdiRtn_CONN_ERROR)"), 1u) << log;
    EXPECT_EQ(count(log, "mDeleteShadow> xdiDeleteShadow ERROR(8:xdiRtn_CONN_ERROR)"), 1u) << log;
    EXPECT_EQ(count(log, "mCreateShadow> xdiCreateShadow ERROR(8:xdiRtn_CONN_ERROR)"), 2u) << log;
    // The total is one insert, one delete and two creates. It also rules out an update line, which
    // the checks above do not look for.
    EXPECT_EQ(count(log, "Shadow ERROR("), 4u) << log;
}

} // namespace
