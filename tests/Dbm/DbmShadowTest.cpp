// Shadow requests to DBRM over the direct connection: the body layouts and
// lengths, the request counter, the answers before the connection exists and
// before it is up, and the requests refused before anything is sent.
#include "DbmIpcFixture.h"

#include "DbFile.h"
#include "DbReplLog.h"
#include "IpcPeerDbrm.h"
#include "SqliteRows.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dbmtest;

namespace {

const long long kExecSql = (long long)(xi32)DB_RQ_EXEC_SQL;

XdiTblMeta table(const char* name, xi32 rowSize, xi32 colCnt) {
    XdiTblMeta t;
    memset(&t, 0, sizeof t);
    strncpy(t.tblName, name, sizeof t.tblName - 1);
    t.rowMaxCnt = 1000;
    t.rowSize = rowSize;
    t.colCnt = colCnt;
    return t;
}

std::vector<XdiColMeta> columns(const std::vector<xi32>& keys) {
    std::vector<XdiColMeta> c(keys.size());
    memset(c.data(), 0, c.size() * sizeof(XdiColMeta));
    for (size_t i = 0; i < keys.size(); ++i) {
        snprintf(c[i].colName, sizeof c[i].colName, "COL%zu", i);
        c[i].colType = (XdiColType)1;
        c[i].colSize = 4;
        c[i].colOffset = (xi32)(4 * i);
        c[i].colKey = keys[i];
    }
    return c;
}

template <class T> T at(const std::string& b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

class DbmShadowTest : public DbmIpcFixture {
  protected:
    std::vector<std::string> sent(Peer& dbrm) {
        pump(30);
        return dbrm.with("\"id\":" + std::to_string(kExecSql) + ",");
    }
};

TEST_F(DbmShadowTest, AnswersBeforeTheLinkAndWhileItComesUp) {
    Peer& dbrm = listener("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    XdiTblMeta t = table("LOC_TBL", 144, 1);
    std::vector<unsigned char> row(144, 7);
    EXPECT_EQ(g_IpcId.value, 0x0F000000u);
    const xi32 n = g_SqlId;
    {
        ULogCapture cap(LOG_DEB0 | LOG_MAJ, LOG_LIBXDI);
        EXPECT_EQ(xdiInsertShadow(&t, 1, 10, row.data()), xdiRtn_CONN_ERROR);
        EXPECT_EQ(xdiDeleteShadow(&t, 1, 10), xdiRtn_CONN_ERROR);
        auto cols = columns({0x10});
        EXPECT_EQ(xdiCreateShadow(&t, cols.data()), xdiRtn_CONN_ERROR);
        const std::string log = cap.take();
        EXPECT_NE(log.find("xdiInsertShadow> DISCONN ERROR: DB_rqExecSql(0x01000bd6) TBL(LOC_TBL) "
                           "SIZE(300)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("xdiCreateShadow> DISCONN ERROR"), std::string::npos);
        EXPECT_EQ(log.find("xdiDeleteShadow> DISCONN ERROR"), std::string::npos)
            << "the outage's later failures are counted, not logged";
    }
    EXPECT_EQ(g_SqlId, n + 2) << "row requests count while DBRM is down; a create does not";

    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_NE(g_IpcConnDbrm, nullptr);
    EXPECT_EQ(g_IpcId.value, g_IpcEntity->mMyPhID.value);
    ASSERT_NE(g_IpcConnDbrm->mState(), IpcConnState_CONNECTED);
    {
        // The outage goes on: logged once when it began, counted since.
        ULogCapture cap(LOG_CRIT, LOG_APP);
        EXPECT_EQ(xdiUpdateShadow(&t, 1, 10, row.data()), xdiRtn_DISCONNECTED);
        EXPECT_EQ(xdiShadowOutageQuiet(), uTrue);
        EXPECT_EQ(cap.take().find("NOT_CONNECTED"), std::string::npos);
        xdiShadowLinkUp();
        ULogCapture first(LOG_CRIT, LOG_APP);
        EXPECT_EQ(xdiUpdateShadow(&t, 1, 10, row.data()), xdiRtn_DISCONNECTED);
        EXPECT_NE(first.take().find("xdiSendIpcMsg> ERROR: DIR_CONN NOT_CONNECTED "
                                    "msgId(0x01000bd6) BlkID(0x   9) InstID(0)"),
                  std::string::npos)
            << "a new outage logs its first failure";
    }
    ASSERT_TRUE(pumpUntil(2000, [&] { return g_IpcConnDbrm->mState() == IpcConnState_CONNECTED; }));
    {
        ULogCapture cap(LOG_CRIT, LOG_APP);
        EXPECT_FALSE(xdiSendIpcMsg(DB_RQ_EXEC_SQL, 8, nullptr, g_IpcMsg));
        EXPECT_FALSE(xdiSendIpcMsg(DB_RQ_EXEC_SQL, 8, g_IpcConnDbrm, nullptr));
        const std::string log = cap.take();
        EXPECT_NE(log.find("xdiSendIpcMsg> ERROR: NULL dirConn(0x0) msgId(0x01000bd6)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("xdiSendIpcMsg> ERROR: invalid msg((nil))"), std::string::npos);
    }
    {
        // The first change sent ends the outage with its total.
        ULogCapture cap(LOG_MAJ, LOG_LIBXDI);
        EXPECT_EQ(xdiInsertShadow(&t, 1, 10, row.data()), xdiRtn_SUCCESS);
        EXPECT_NE(cap.take().find("xdiInsertShadow> DBRM link back: 1 changes not mirrored"),
                  std::string::npos);
    }
    auto m = sent(dbrm);
    ASSERT_EQ(m.size(), 1u) << "nothing unsent is queued";
    EXPECT_EQ(at<xi32>(wireBody(m[0]), 148), n + 4);
}

TEST_F(DbmShadowTest, BodiesLengthsAndCounter) {
    Peer& dbrm = listener("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return g_IpcConnDbrm->mState() == IpcConnState_CONNECTED; }));
    // Whatever an earlier message left in the shared buffer must not leak.
    memset(g_IpcMsg->mBody, 0xAA, 4096);

    XdiTblMeta t5 = table("SUBS_LOC", 144, 5);
    auto c5 = columns({0x11, 0x01, 0x10, 0x00, 0x00});
    XdiTblMeta t6 = table("SUBS_LOC_6", 272, 6);
    auto c6 = columns({0x00, 0x00, 0x00, 0x00, 0x00, 0x10});
    std::vector<unsigned char> r144(144), r272(272);
    for (size_t i = 0; i < r272.size(); ++i)
        r272[i] = (unsigned char)i;
    for (size_t i = 0; i < r144.size(); ++i)
        r144[i] = (unsigned char)(255 - i);

    const xi32 n = g_SqlId;
    ASSERT_EQ(xdiCreateShadow(&t5, c5.data()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiInsertShadow(&t5, 3, 77, r144.data()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiCreateShadow(&t6, c6.data()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiUpdateShadow(&t6, 4, 0xFFFFFFF0u, r272.data()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiDeleteShadow(&t5, 5, 78), xdiRtn_SUCCESS);

    auto m = sent(dbrm);
    ASSERT_EQ(m.size(), 5u);
    const long long lens[] = {1016, 300, 1160, 428, 156};
    const xi32 cmds[] = {0, 1, 0, 2, 3};
    const char* names[] = {"SUBS_LOC", "SUBS_LOC", "SUBS_LOC_6", "SUBS_LOC_6", "SUBS_LOC"};
    const IpcPhysicalID dbrmAddr = g_DbmEntity->mDbrmDstId;
    EXPECT_EQ(dbrmAddr.u.mBlkID, 9u);
    EXPECT_EQ(dbrmAddr.u.mHostID, 1u);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const std::string b = wireBody(m[k]);
        ASSERT_EQ((long long)b.size(), lens[k]);
        EXPECT_EQ(field(m[k], "len"), lens[k]);
        EXPECT_EQ((xui32)field(m[k], "src"), g_IpcEntity->mMyPhID.value);
        EXPECT_EQ((xui32)field(m[k], "dst"), dbrmAddr.value);
        EXPECT_EQ(at<xi32>(b, 0), cmds[k]);
        EXPECT_EQ(std::string(b.data() + 4), names[k]);
        EXPECT_EQ(b.substr(4 + strlen(names[k]), 128 - strlen(names[k])),
                  std::string(128 - strlen(names[k]), '\0'));
        EXPECT_EQ(at<xi32>(b, 132), 0) << "tblIdx is never written";
        EXPECT_EQ(b.substr(137, 3), std::string(3, '\0'));
        EXPECT_EQ(at<xui32>(b, 152), (xui32)lens[k] - 156);
    }
    // Row requests: address, counter n, n+1, n+2 (the creates in between take none).
    const xui8 vc[] = {3, 4, 5};
    const xui32 rid[] = {77, 0xFFFFFFF0u, 78};
    const int rows[] = {1, 3, 4};
    for (int k = 0; k < 3; ++k) {
        const std::string b = wireBody(m[rows[k]]);
        EXPECT_EQ((xui8)b[136], vc[k]);
        EXPECT_EQ(at<xui32>(b, 140), rid[k]);
        EXPECT_EQ(at<xui32>(b, 144), g_IpcEntity->mMyPhID.value);
        EXPECT_EQ(at<xi32>(b, 148), n + k);
    }
    EXPECT_EQ(g_SqlId, n + 3);
    EXPECT_EQ(wireBody(m[1]).substr(156), std::string((char*)r144.data(), 144));
    EXPECT_EQ(wireBody(m[3]).substr(156), std::string((char*)r272.data(), 272));
    // A create carries the table description and every column in order.
    const std::string c = wireBody(m[0]);
    EXPECT_EQ(c.substr(156, 140), std::string((char*)&t5, 140));
    EXPECT_EQ(c.substr(296), std::string((char*)c5.data(), 5 * 144));
    EXPECT_EQ(at<xi32>(c, 132), 0);
    EXPECT_EQ(at<xi32>(c, 148), 0) << "a create writes no counter";
}

TEST_F(DbmShadowTest, RefusedRequestsSendNothing) {
    Peer& dbrm = listener("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return g_IpcConnDbrm->mState() == IpcConnState_CONNECTED; }));
    std::string longName(128, 'T');
    // The largest request is what an IPC link sends: 65000 bytes with the
    // 24-byte head, so rows of 64820 bytes and 453 columns.
    const int rowMax = (int)XDI_RQ_ROW_MAX, colMax = (int)XDI_RQ_COL_MAX;
    ASSERT_EQ(rowMax, 65000 - 24 - 156);
    XdiTblMeta noKey = table("NOKEY", 8, 3), longTbl = table("X", 8, 1),
               bigRow = table("BIG", rowMax + 1, 1), manyCols = table("MANY", 8, colMax + 1),
               negCols = table("NEG", 8, -1);
    memcpy(longTbl.tblName, longName.data(), 128);
    auto c3 = columns({0x01, 0x01, 0x00});
    auto c1 = columns({0x10});
    auto many = columns(std::vector<xi32>(colMax + 1, 0x10));
    std::vector<unsigned char> row(rowMax + 1);
    const xi32 n = g_SqlId;
    ULogCapture cap(LOG_MAJ, LOG_LIBXDI);
    EXPECT_EQ(xdiCreateShadow(&noKey, c3.data()), xdiRtn_NOT_EXIST);
    EXPECT_EQ(xdiCreateShadow(&longTbl, c1.data()), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiInsertShadow(&longTbl, 1, 1, row.data()), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiDeleteShadow(&longTbl, 1, 1), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiInsertShadow(&bigRow, 1, 1, row.data()), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiUpdateShadow(&bigRow, 1, 1, row.data()), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiCreateShadow(&manyCols, many.data()), xdiRtn_INVALID_VALUE);
    EXPECT_EQ(xdiCreateShadow(&negCols, c1.data()), xdiRtn_INVALID_VALUE);
    const std::string log = cap.take();
    EXPECT_NE(log.find("xdiCreateShadow> ERROR in table(NOKEY): shadow key does not exist"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("table name of 128 characters or more refused"), std::string::npos);
    EXPECT_NE(log.find("rowSize(" + std::to_string(rowMax + 1) + ") does not fit a request"),
              std::string::npos);
    EXPECT_NE(log.find("colCnt(" + std::to_string(colMax + 1) + ") does not fit a request"),
              std::string::npos);
    EXPECT_TRUE(sent(dbrm).empty());
    EXPECT_EQ(g_SqlId, n) << "a refused request takes no counter value";
    // The largest ones that fit are sent, whole.
    XdiTblMeta maxRow = table("MAXROW", rowMax, 1);
    EXPECT_EQ(xdiInsertShadow(&maxRow, 1, 1, row.data()), xdiRtn_SUCCESS);
    XdiTblMeta maxCols = table("MAXCOLS", 8, colMax);
    EXPECT_EQ(xdiCreateShadow(&maxCols, many.data()), xdiRtn_SUCCESS);
    EXPECT_EQ(g_SqlId, n + 1);
    ASSERT_TRUE(pumpUntil(2000, [&] { return sent(dbrm).size() == 2; }));
    EXPECT_EQ(field(sent(dbrm)[0], "len"), 65000 - 24);
}

// The location row image: VCID u8 at 0, mRowId u32 at 4, mIdentity at 8,
// mVCID u32 at 136, mInst u32 at 140.
struct LocRow {
    xui8 VCID;
    xui8 pad[3];
    xui32 mRowId;
    char mIdentity[128];
    xui32 mVCID;
    xui32 mInst;
};
static_assert(sizeof(LocRow) == 144, "the location row image");

std::vector<std::string> rowsOf(const std::string& db) {
    sqlite3* h = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK)
        return out;
    sqlite3_exec(
        h,
        "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL ORDER BY mRowId",
        [](void* o, int n, char** v, char**) {
            std::string r;
            for (int i = 0; i < n; ++i)
                r += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
            static_cast<std::vector<std::string>*>(o)->push_back(r);
            return 0;
        },
        &out, nullptr);
    sqlite3_close(h);
    return out;
}

TEST_F(DbmShadowTest, InsertUpdateAndDeleteReachTheDatabaseRows) {
    const std::string db = dir.path + "/" + esqlCtlInstanceOf(kH1, kDbPort) + ".db";
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "CREATE TABLE SLD_SIPMSG_LDINFO_TBL (VCID INTEGER, mRowId INTEGER, "
                               "mIdentity VARCHAR(128), mVCID INTEGER, mInst INTEGER)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    IpcPeerDbrm mirror;
    std::string why;
    ASSERT_TRUE(mirror.open(db, &why)) << why;
    ipcPeerDbrmSet(&mirror);
    Peer& dbrm = listener("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return g_IpcConnDbrm->mState() == IpcConnState_CONNECTED; }));

    XdiTblMeta t = table("SLD_SIPMSG_LDINFO_TBL", 144, 5);
    auto c = columns({0x11, 0x11, 0x00, 0x00, 0x00});
    const char* names[] = {"VCID", "mRowId", "mIdentity", "mVCID", "mInst"};
    const xi32 types[] = {XDI_CT_XUI8, XDI_CT_XUI32, XDI_CT_XC8, XDI_CT_XUI32, XDI_CT_XUI32};
    const xi32 sizes[] = {1, 4, 128, 4, 4}, offs[] = {0, 4, 8, 136, 140};
    for (int i = 0; i < 5; ++i) {
        snprintf(c[i].colName, sizeof c[i].colName, "%s", names[i]);
        c[i].colType = (XdiColType)types[i];
        c[i].colSize = sizes[i];
        c[i].colOffset = offs[i];
    }
    // A row change before the shadow exists is dropped by the mirror.
    LocRow r;
    memset(&r, 0, sizeof r);
    r.VCID = 2;
    r.mRowId = 5;
    snprintf(r.mIdentity, sizeof r.mIdentity, "sip:alice@example.com");
    r.mVCID = 3;
    r.mInst = 1;
    ASSERT_EQ(xdiInsertShadow(&t, 2, 5, &r), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiCreateShadow(&t, c.data()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiInsertShadow(&t, 2, 5, &r), xdiRtn_SUCCESS);
    LocRow r2 = r;
    r2.mRowId = 9;
    snprintf(r2.mIdentity, sizeof r2.mIdentity, "sip:bob'); DROP TABLE x;--");
    ASSERT_EQ(xdiInsertShadow(&t, 2, 9, &r2), xdiRtn_SUCCESS);
    pump(30);
    EXPECT_EQ(rowsOf(db), (std::vector<std::string>{"2|5|sip:alice@example.com|3|1",
                                                    "2|9|sip:bob'); DROP TABLE x;--|3|1"}));
    r.mVCID = 4;
    r.mInst = 0;
    ASSERT_EQ(xdiUpdateShadow(&t, 2, 5, &r), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiDeleteShadow(&t, 2, 9), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiDeleteShadow(&t, 7, 5), xdiRtn_SUCCESS); // another cluster's row: none
    pump(30);
    EXPECT_EQ(rowsOf(db), (std::vector<std::string>{"2|5|sip:alice@example.com|4|0"}));
    EXPECT_EQ(dbrm.with("\"event\":\"dropped\"").size(), 1u);
    EXPECT_EQ(dbrm.with("\"event\":\"applied\"").size(), 6u);
    ipcPeerDbrmSet(nullptr);
}

// Requests the mirror must drop, each with its reason; the table stays as it was.
TEST(DbrmMirror, DropsMalformedRequests) {
    IpcPeerDbrm m;
    std::string why;
    ASSERT_TRUE(m.open(":memory:", &why)) << why;
    auto req = [](xi32 cmd, const char* name, xui32 dataLen, const std::string& data) {
        std::string b(156, '\0');
        memcpy(&b[0], &cmd, 4);
        memcpy(&b[4], name, std::min<size_t>(strlen(name), 128));
        memcpy(&b[152], &dataLen, 4);
        return b + data;
    };
    auto create = [&](const char* tbl, const std::vector<std::pair<const char*, xi32>>& cols,
                      xi32 rowSize, xi32 colCnt) {
        XdiTblMeta t = table(tbl, rowSize, colCnt);
        std::string d((char*)&t, sizeof t);
        xi32 off = 0;
        for (auto& c : cols) {
            XdiColMeta cm;
            memset(&cm, 0, sizeof cm);
            snprintf(cm.colName, sizeof cm.colName, "%s", c.first);
            cm.colType = XDI_CT_XUI32;
            cm.colSize = c.second;
            cm.colOffset = off;
            off += c.second;
            d.append((char*)&cm, sizeof cm);
        }
        return req(0, tbl, (xui32)d.size(), d);
    };
    std::string name128(128, 'N');
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {std::string(100, '\0'), "short body"},
        {req(1, "T", 8, std::string(4, '\0')), "does not match the body"},
        {req(1, "T;DROP", 0, ""), "bad table name"},
        {req(1, name128.c_str(), 0, ""), "bad table name"},
        {req(9, "T", 0, ""), "unknown command"},
        {req(1, "T", 0, ""), "no shadow created"},
        {create("T", {{"VCID", 4}, {"mRowId", 4}}, 8, 3), "column count that does not match"},
        {create("T", {{"VCID", 4}, {"x\"y", 4}}, 8, 2), "bad column name"},
        {create("T", {{"VCID", 4}, {"mRowId", 8}}, 8, 2), "outside the row"},
        {create("T", {{"VCID", 4}, {"other", 4}}, 8, 2), "without the columns VCID and mRowId"},
        {create("T", {{"VCID", 4}, {"mRowId", 2}}, 6, 2), "narrower than its type"},
    };
    for (auto& c : cases) {
        std::string what;
        EXPECT_FALSE(m.apply(c.body.data(), (xui32)c.body.size(), &what)) << c.reason;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
    const std::string ok = create("T", {{"VCID", 4}, {"mRowId", 4}}, 8, 2);
    std::string what;
    EXPECT_TRUE(m.apply(ok.data(), (xui32)ok.size(), &what)) << what;
    const std::string wrongRow = req(1, "T", 4, std::string(4, '\0'));
    EXPECT_FALSE(m.apply(wrongRow.data(), (xui32)wrongRow.size(), &what));
    EXPECT_NE(what.find("row of 4 bytes for T of 8"), std::string::npos) << what;
}

// ---- the DBRM stand-in's batches, lag and lines ----

// Shadow requests on table T: VCID, mRowId and V, three 32-bit columns.
std::string shadowBody(xi32 cmd, xui32 rowId, const std::string& data) {
    std::string b(156, '\0');
    memcpy(&b[0], &cmd, 4);
    b[4] = 'T';
    b[136] = 1;
    memcpy(&b[140], &rowId, 4);
    const xui32 len = (xui32)data.size();
    memcpy(&b[152], &len, 4);
    return b + data;
}
std::string createT() {
    XdiTblMeta t = table("T", 12, 3);
    std::string d((char*)&t, sizeof t);
    const char* names[] = {"VCID", "mRowId", "V"};
    for (int i = 0; i < 3; ++i) {
        XdiColMeta c;
        memset(&c, 0, sizeof c);
        snprintf(c.colName, sizeof c.colName, "%s", names[i]);
        c.colType = XDI_CT_XUI32;
        c.colSize = 4;
        c.colOffset = 4 * i;
        d.append((char*)&c, sizeof c);
    }
    return shadowBody(0, 0, d);
}
std::string rowT(xui32 id, xui32 v) {
    const xui32 r[3] = {1, id, v};
    return std::string((const char*)r, sizeof r);
}
std::string insT(xui32 id, xui32 v) {
    return shadowBody(1, id, rowT(id, v));
}
std::string updT(xui32 id, xui32 v) {
    return shadowBody(2, id, rowT(id, v));
}
std::string delT(xui32 id) {
    return shadowBody(3, id, "");
}

using esqltest::query;

// The rows of T as "id:v" by row id.
std::vector<std::string> rowsT(const std::string& db) {
    return query(db, "SELECT mRowId, V FROM T ORDER BY mRowId");
}

// ---- the DBRM stand-in on two replicated database hosts ----

// Two hosts of the embedded-SQL stand-in, inst1 and inst2, whose table T is
// an item of replication vorm_rep started on both, as the system sets them
// up, and the mirror over them, host 1 first. DB1 and DB2 are the system's
// own connections to the hosts.
class DbrmHosts : public ::testing::Test {
  protected:
    virtual const char* tableT() const {
        return "CREATE TABLE T (VCID INTEGER, mRowId INTEGER, V INTEGER)";
    }
    void SetUp() override {
        dir = std::make_unique<esqltest::EsqlDir>();
        h1 = dir->path + "/inst1.db";
        h2 = dir->path + "/inst2.db";
        ASSERT_EQ(esqltest::connect("DB1", "db1", 20300, "VORM", "VORMPW").sqlcode, 0);
        ASSERT_EQ(esqltest::connect("DB2", "db2", 20300, "VORM", "VORMPW").sqlcode, 0);
        ASSERT_EQ(esqltest::connect("REP1", "db1-rep", 20300, "SYS", "MANAGER").sqlcode, 0);
        ASSERT_EQ(esqltest::connect("REP2", "db2-rep", 20301, "SYS", "MANAGER").sqlcode, 0);
        for (const char* c : {"DB1", "DB2"})
            ASSERT_EQ(esqltest::exec(c, tableT()).sqlcode, 0);
        for (const char* c : {"REP1", "REP2"}) {
            ASSERT_EQ(
                esqltest::exec(c, "ALTER REPLICATION vorm_rep ADD TABLE FROM VORM.T TO VORM.T")
                    .sqlcode,
                0);
            ASSERT_EQ(esqltest::exec(c, "ALTER REPLICATION vorm_rep START").sqlcode, 0);
        }
        m = std::make_unique<IpcPeerDbrm>();
        std::string why;
        ASSERT_TRUE(m->open(h1, &why)) << why;
        ASSERT_TRUE(m->addHost(h2, &why)) << why;
        const std::string create = createT();
        ASSERT_TRUE(m->apply(create.data(), (xui32)create.size(), &why)) << why;
    }
    void TearDown() override {
        m.reset();
        esqlCtlSetReplLag(-1);
        dir.reset();
    }
    // Both hosts' logs applied by their peers.
    static bool caughtUp() {
        return esqltest::waitFor([] {
            return esqlCtlReplPending("db1", 20300) == 0 && esqlCtlReplPending("db2", 20300) == 0;
        });
    }
    // One request, answered for the host named ("": none), applied or not.
    void send(const std::string& body, const std::string& host, bool applied = true) {
        const IpcPeerDbrm::Outcome o = m->applyAll(body.data(), (xui32)body.size());
        ASSERT_EQ(o.files.size(), 1u);
        EXPECT_EQ(o.files[0].db, host) << o.files[0].what;
        EXPECT_EQ(o.all(), applied) << o.files[0].what;
    }
    // The system's write of row 1 on host 1.
    static void setRow1(int v) {
        const std::string sql = "UPDATE T SET V = " + std::to_string(v) + " WHERE mRowId = 1";
        ASSERT_EQ(esqltest::exec("DB1", sql.c_str()).sqlcode, 0);
    }
    std::vector<std::string> rows(int host) const { return rowsT(host == 1 ? h1 : h2); }

    std::unique_ptr<esqltest::EsqlDir> dir;
    std::string h1, h2;
    std::unique_ptr<IpcPeerDbrm> m;
};

// The mirror writes the host in use (DBHA's: host 1 while it is up and not
// failing, else host 2) and its replication carries each write to the other
// host; a full host refuses it, and with no host to use none takes it.
TEST_F(DbrmHosts, TheHostInUseTakesTheRequestsAndItsReplicationTheOtherHost) {
    const struct {
        const char* marks; // host and mark: "1down", "2fail", ...
        const char* host;  // the file the request went to
        bool applied;
    } cases[] = {{"", "inst1.db", true},      {"1down", "inst2.db", true},
                 {"1fail", "inst2.db", true}, {"1full", "inst1.db", false},
                 {"2down", "inst1.db", true}, {"2full", "inst1.db", true},
                 {"2fail", "inst1.db", true}, {"1down 2down", "", false},
                 {"1down 2fail", "", false},  {"1fail 2full", "inst2.db", false}};
    auto mark = [](const std::string& marks, bool on) {
        for (const char* h : {"1", "2"}) {
            const char* host = h[0] == '1' ? "db1" : "db2";
            if (marks.find(std::string(h) + "down") != std::string::npos) {
                ASSERT_TRUE(esqlCtlSetHostDown(host, 20300, on));
            }
            if (marks.find(std::string(h) + "full") != std::string::npos) {
                ASSERT_TRUE(esqlCtlSetDiskFull(host, 20300, on));
            }
            if (marks.find(std::string(h) + "fail") != std::string::npos) {
                ASSERT_TRUE(esqlCtlSetHostFailing(host, 20300, on));
            }
        }
    };
    std::vector<std::string> want;
    xui32 id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.marks);
        ++id;
        ASSERT_NO_FATAL_FAILURE(mark(k.marks, true));
        ASSERT_NO_FATAL_FAILURE(send(insT(id, id), k.host, k.applied));
        ASSERT_NO_FATAL_FAILURE(mark(k.marks, false));
        if (k.applied)
            want.push_back(std::to_string(id) + ":" + std::to_string(id));
        ASSERT_TRUE(caughtUp());
        EXPECT_EQ(rows(1), want);
        EXPECT_EQ(rows(2), want);
    }
}

// The mirror and the system writing host 1 in processes of their own, the
// same rows in turn, while this process takes host 2 down and up again as
// long as they write: every request is applied, and host 2 ends with what
// host 1 holds, each row at its last write there.
TEST_F(DbrmHosts, WritersInOtherProcessesWhileHostTwoComesAndGoesLeaveBothHostsEqual) {
    const xui32 keys = 20;
    for (xui32 id = 1; id <= keys; ++id)
        ASSERT_NO_FATAL_FAILURE(send(insT(id, 0), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    const int writes = 300;
    auto writer = [&](bool mirror) {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        if (mirror) {
            IpcPeerDbrm own;
            std::string why;
            const std::string create = createT();
            if (!own.open(h1, &why) || !own.addHost(h2, &why) ||
                !own.apply(create.data(), (xui32)create.size(), &why))
                _exit(2);
            for (int i = 1; i <= writes; ++i) {
                const std::string b = updT((xui32)(i % keys + 1), (xui32)(1000 + i));
                if (!own.applyAll(b.data(), (xui32)b.size()).all())
                    _exit(3);
            }
        } else {
            if (esqltest::connect("KID", "db1", 20300, "VORM", "VORMPW").sqlcode != 0)
                _exit(2);
            for (int i = 1; i <= writes; ++i) {
                const std::string sql = "UPDATE T SET V = " + std::to_string(2000 + i) +
                                        " WHERE mRowId = " + std::to_string((i + 7) % keys + 1);
                if (esqltest::exec("KID", sql.c_str()).sqlcode != 0)
                    _exit(3);
            }
        }
        _exit(0);
    };
    const pid_t pids[2] = {writer(true), writer(false)};
    int left = 2, flips = 0;
    bool down = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (left > 0 && std::chrono::steady_clock::now() < end) {
        down = !down;
        ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, down));
        ++flips;
        for (pid_t pid : pids) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                --left;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
        }
    }
    EXPECT_EQ(left, 0) << "the writers did not end";
    if (down) {
        ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    }
    EXPECT_GT(flips, 2);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(rows(1).size(), keys);
    EXPECT_EQ(rows(2), rows(1));
}

class DbrmHostsUniqueV : public DbrmHosts {
  protected:
    const char* tableT() const override {
        return "CREATE TABLE T (VCID INTEGER, mRowId INTEGER, V INTEGER UNIQUE)";
    }
};

// A batch is one transaction of the host in use with a savepoint a
// request: a request that fails is reported not applied and leaves the
// others, and the other host takes what the first committed. The mirror's
// own index serves its row look-ups on both hosts. A host marked down
// takes none of it until it comes back: then it takes what it missed, in
// order, first.
TEST_F(DbrmHostsUniqueV, ABatchCommitsOnceAndAFailedRequestLeavesTheOthers) {
    auto o = m->applyBatch({insT(1, 10), insT(2, 10), insT(3, 30), updT(1, 11)});
    ASSERT_EQ(o.size(), 4u);
    for (size_t i : {0, 2, 3})
        EXPECT_TRUE(o[i].all()) << i << ": " << o[i].files[0].what;
    EXPECT_EQ(o[1].taken, 0u) << "the insert against the unique V";
    EXPECT_NE(o[1].files[0].what.find("insert T 1/2: statement failed: UNIQUE"), std::string::npos)
        << o[1].files[0].what;
    ASSERT_TRUE(caughtUp());
    for (const std::string& db : {h1, h2}) {
        EXPECT_EQ(rowsT(db), (std::vector<std::string>{"1:11", "3:30"})) << db;
        const auto plan =
            query(db, "EXPLAIN QUERY PLAN DELETE FROM T WHERE VCID = 1 AND mRowId = 3");
        ASSERT_FALSE(plan.empty());
        EXPECT_NE(plan.back().find("USING INDEX DBRM_ROW_T (VCID=? AND mRowId=?)"),
                  std::string::npos)
            << db << ": " << plan.back();
    }

    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, true));
    o = m->applyBatch({insT(4, 40), delT(3), insT(5, 50)});
    for (const auto& r : o) {
        EXPECT_TRUE(r.all()) << r.files[0].what;
        EXPECT_EQ(r.files[0].db, "inst1.db");
    }
    EXPECT_EQ(rows(1), (std::vector<std::string>{"1:11", "4:40", "5:50"}));
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:11", "3:30"}));
    ASSERT_TRUE(esqlCtlSetHostDown("db2", 20300, false));
    o = m->applyBatch({delT(5)});
    EXPECT_TRUE(o[0].all());
    ASSERT_TRUE(caughtUp());
    for (const std::string& db : {h1, h2})
        EXPECT_EQ(rowsT(db), (std::vector<std::string>{"1:11", "4:40"})) << db;
}

class DbrmHostsRollingBackV : public DbrmHosts {
  protected:
    const char* tableT() const override {
        return "CREATE TABLE T (VCID INTEGER, mRowId INTEGER, V INTEGER UNIQUE ON CONFLICT "
               "ROLLBACK)";
    }
};

// A request whose write makes the host roll its transaction back loses the
// requests it had taken before it too: none of them is applied, on either
// host; the requests after it go in a new transaction.
TEST_F(DbrmHostsRollingBackV, ARequestTheHostRollsBackLosesItsTransaction) {
    ASSERT_EQ(esqltest::exec("DB1", "INSERT INTO T VALUES (9, 9, 20)").sqlcode, 0);
    const auto o = m->applyBatch({insT(1, 10), insT(2, 20), insT(3, 30)});
    for (size_t i : {0, 1})
        EXPECT_EQ(o[i].taken, 0u) << i;
    EXPECT_NE(o[0].files[0].what.find("insert T 1/1: rolled back: UNIQUE"), std::string::npos)
        << o[0].files[0].what;
    EXPECT_NE(o[1].files[0].what.find("insert T 1/2: statement failed: UNIQUE"), std::string::npos)
        << o[1].files[0].what;
    EXPECT_TRUE(o[2].all()) << "a new transaction after the one rolled back";
    ASSERT_TRUE(caughtUp());
    for (const std::string& db : {h1, h2})
        EXPECT_EQ(rowsT(db), (std::vector<std::string>{"3:30", "9:20"})) << db;
}

// Host 2's lock held past every wait while the mirror and the system write
// host 1 in turn: every request is applied at once, host 2 takes none of
// it meanwhile, and once free it takes all of it in host 1's commit order
// (row 1 ends with the system's last write).
TEST_F(DbrmHosts, AHostLockedPastEveryWaitTakesEveryWriteOnceFreeInHostOnesOrder) {
    ASSERT_NO_FATAL_FAILURE(send(insT(1, 0), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    esqltest::HeldLock lock(h2);
    ASSERT_TRUE(lock.held());
    for (xui32 b = 0; b < 10; ++b) {
        std::vector<std::string> batch;
        for (xui32 i = 0; i < 20; ++i)
            batch.push_back(insT(100 + b * 20 + i, b));
        batch.push_back(updT(1, 2 * b + 1));
        for (const auto& o : m->applyBatch(batch))
            ASSERT_TRUE(o.all()) << o.files[0].what;
        ASSERT_NO_FATAL_FAILURE(setRow1((int)(2 * b + 2)));
    }
    // A ship that waits as long as any does for the lock takes nothing.
    dbfile::LogShipper ls(dir->path);
    EXPECT_EQ(ls.ship("inst1", "inst2", dbfile::ShipOptions()).state, dbfile::ShipOutcome::Busy);
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:0"}));
    lock.release();
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(rows(1).size(), 201u);
    EXPECT_EQ(rows(2), rows(1));
    EXPECT_EQ(rows(2).front(), "1:20");
}

// The system's replicated commit waits in host 1's log for its lag when the
// mirror writes the same row after it: host 2 takes both in that order and
// ends with the mirror's value, as host 1 does.
TEST_F(DbrmHosts, AWriteAfterALaggingReplicatedCommitReachesHostTwoAfterIt) {
    ASSERT_NO_FATAL_FAILURE(send(insT(1, 0), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    ASSERT_NO_FATAL_FAILURE(setRow1(111));
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 222), "inst1.db"));
    EXPECT_EQ(rows(1), (std::vector<std::string>{"1:222"}));
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:0"})) << "ahead of the lagging commit";
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:222"}));
}

// Host 2 marked full while a ship waits for its lock with the mirror's
// writes and the system's commit to take: the ship takes nothing once it
// has the lock, nor does any other; cleared, host 2 takes every write in
// host 1's commit order.
TEST_F(DbrmHosts, AHostMarkedFullWhileAShipWaitsTakesNothingAfterTheMark) {
    ASSERT_NO_FATAL_FAILURE(send(insT(1, 0), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    esqltest::HeldLock lock(h2);
    ASSERT_TRUE(lock.held());
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 1), "inst1.db"));
    ASSERT_NO_FATAL_FAILURE(send(insT(2, 2), "inst1.db"));
    ASSERT_NO_FATAL_FAILURE(setRow1(5));
    std::atomic<bool> locking{false};
    dbfile::ShipOutcome shipped;
    std::thread ship([&] {
        dbfile::LogShipper ls(dir->path);
        dbfile::ShipOptions opt;
        opt.at = [&](const char* step) {
            if (strcmp(step, "locking") == 0)
                locking = true;
        };
        shipped = ls.ship("inst1", "inst2", opt);
    });
    EXPECT_TRUE(esqltest::waitFor([&] { return locking.load(); }));
    ASSERT_TRUE(esqlCtlSetDiskFull("db2", 20300, true));
    lock.release();
    ship.join();
    EXPECT_EQ(shipped.state, dbfile::ShipOutcome::Marked) << shipped.why;
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:0"}));
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 3), "inst1.db"));
    ASSERT_NO_FATAL_FAILURE(setRow1(4));
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:0"}));
    ASSERT_TRUE(esqlCtlSetDiskFull("db2", 20300, false));
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(rows(1), (std::vector<std::string>{"1:4", "2:2"}));
    EXPECT_EQ(rows(2), rows(1));
}

// Host 1 back while host 2's log still holds the mirror's writes for it
// (the lag keeps them): the mirror stays on host 2 until host 1 has them,
// so no write of it on host 1 is overtaken by an older one.
TEST_F(DbrmHosts, BackOnHostOneOnlyOnceHostTwoOwesItNothing) {
    ASSERT_NO_FATAL_FAILURE(send(insT(1, 1), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    ASSERT_TRUE(esqlCtlSetHostDown("db1", 20300, true));
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 2), "inst2.db"));
    ASSERT_TRUE(esqlCtlSetHostDown("db1", 20300, false));
    EXPECT_EQ(rows(1), (std::vector<std::string>{"1:1"}));
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 3), "inst2.db"));
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    ASSERT_TRUE(caughtUp());
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 4), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(rows(1), (std::vector<std::string>{"1:4"}));
    EXPECT_EQ(rows(2), rows(1));
}

// Host 1 failing while its log still holds the mirror's write of row 1 for
// host 2 (the replication's lag keeps it there): the mirror's next write of
// row 1 goes to host 2, and host 2 must not take the older write after it.
// Each host's write reaches the other with a before-image the row there no
// longer has: both are conflicts, left out, as a server's replication does,
// so each host keeps its own write (the hub marks and repairs such a host).
TEST_F(DbrmHosts, AWriteOnHostTwoAfterAFailoverIsNotOvertakenByHostOnesOlderOne) {
    ASSERT_NO_FATAL_FAILURE(send(insT(1, 0), "inst1.db"));
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 1), "inst1.db"));
    ASSERT_TRUE(esqlCtlSetHostFailing("db1", 20300, true));
    ASSERT_NO_FATAL_FAILURE(send(updT(1, 2), "inst2.db"));
    ASSERT_TRUE(esqlCtlSetHostFailing("db1", 20300, false));
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(rows(2), (std::vector<std::string>{"1:2"})) << "the mirror's last write";
    EXPECT_EQ(rows(1), (std::vector<std::string>{"1:1"})) << "host 2's write a conflict there";
}

class DbrmPeer : public DbmIpcFixture {
  protected:
    void SetUp() override {
        DbmIpcFixture::SetUp();
        std::string why;
        ASSERT_TRUE(mirror.open(dir.path + "/mirror.db", &why)) << why;
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path + "/mirror.db").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE T (VCID INTEGER, mRowId INTEGER, V INTEGER)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
        ipcPeerDbrmSet(&mirror);
    }
    void TearDown() override {
        ipcPeerDbrmSet(nullptr);
        DbmIpcFixture::TearDown();
    }
    Peer& dbrmPeer(bool logRequests, int lagMs) {
        IpcPeerOpt o;
        o.role = "dbrm";
        o.self = addr(1, 9, 0);
        o.listenPort = kDbrmPort;
        o.logRequests = logRequests;
        o.lagMs = lagMs;
        return peer(o);
    }
    // An application linked to DBRM, once its handshake is answered.
    Peer& app(unsigned inst) {
        IpcPeerOpt o;
        o.role = "app";
        o.self = addr(1, 7, inst);
        o.connectPort = kDbrmPort;
        o.connectDest = addr(1, 9, 0);
        Peer& p = peer(o);
        EXPECT_TRUE(pumpUntil(2000, [&] { return p.count("\"id\":-3,") == 1; }));
        return p;
    }
    // A request sent by `from`, once DBRM has read it.
    void send(Peer& from, Peer& dbrm, const std::string& body) {
        static const char* d = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : body) {
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        const auto n = dbrm.p->dbrmCounts().received;
        ASSERT_TRUE(from.p->command("send 0x01000BD6 " + hex));
        ASSERT_TRUE(pumpUntil(2000, [&] { return dbrm.p->dbrmCounts().received == n + 1; }));
    }
    std::vector<std::string> outcomes(const Peer& dbrm, size_t from = 0) {
        std::vector<std::string> r;
        for (size_t i = from; i < dbrm.lines.size(); ++i)
            if (dbrm.lines[i].find("\"event\":\"applied\"") != std::string::npos)
                r.push_back("link " + std::to_string(field(dbrm.lines[i], "link")) + " " +
                            dbrm.lines[i].substr(dbrm.lines[i].find("\"what\":\"") + 8,
                                                 dbrm.lines[i].find("\",\"taken\"") -
                                                     dbrm.lines[i].find("\"what\":\"") - 8));
        return r;
    }

    IpcPeerDbrm mirror;
};

// With a lag every request waits its time and is then applied in arrival
// order across the links, those of a link reset meanwhile too; "lag 0"
// applies what waits at once, in order.
TEST_F(DbrmPeer, LaggedRequestsAreAppliedInArrivalOrderAcrossLinks) {
    Peer& dbrm = dbrmPeer(true, 1000);
    Peer& a = app(0);
    Peer& b = app(1);
    ASSERT_EQ(dbrm.p->linkCount(), 2);
    send(a, dbrm, createT());
    send(a, dbrm, insT(1, 10));
    send(b, dbrm, updT(1, 11));
    send(a, dbrm, insT(2, 20));
    send(b, dbrm, delT(2));
    send(a, dbrm, insT(3, 30));
    ASSERT_TRUE(a.p->command("reset"));
    ASSERT_TRUE(pumpUntil(500, [&] { return dbrm.p->linkCount() == 1; }));
    pump(100);
    EXPECT_EQ(dbrm.p->dbrmCounts().waiting, 6u);
    EXPECT_EQ(dbrm.p->dbrmCounts().applied, 0u);
    EXPECT_TRUE(rowsT(dir.path + "/mirror.db").empty());

    ASSERT_TRUE(pumpUntil(1500, [&] { return dbrm.p->dbrmCounts().waiting == 0; }));
    EXPECT_EQ(dbrm.p->dbrmCounts().applied, 6u);
    EXPECT_EQ(outcomes(dbrm),
              (std::vector<std::string>{"link 0 create T cols 3", "link 0 insert T 1/1",
                                        "link 1 update T 1/1", "link 0 insert T 1/2",
                                        "link 1 delete T 1/2", "link 0 insert T 1/3"}));
    EXPECT_EQ(rowsT(dir.path + "/mirror.db"), (std::vector<std::string>{"1:11", "3:30"}));

    // A lag of a minute, then none: what waits goes at once, in order.
    const size_t mark = dbrm.lines.size();
    ASSERT_TRUE(dbrm.p->command("lag 60000"));
    send(b, dbrm, updT(3, 31));
    send(b, dbrm, insT(4, 40));
    pump(50);
    EXPECT_EQ(dbrm.p->dbrmCounts().waiting, 2u);
    ASSERT_TRUE(dbrm.p->command("lag 0"));
    EXPECT_EQ(dbrm.p->dbrmCounts().waiting, 0u);
    dbrm.poll();
    EXPECT_EQ(outcomes(dbrm, mark),
              (std::vector<std::string>{"link 1 update T 1/3", "link 1 insert T 1/4"}));
    send(b, dbrm, delT(4));
    EXPECT_EQ(dbrm.p->dbrmCounts().waiting, 0u) << "applied as it is read";
    EXPECT_EQ(rowsT(dir.path + "/mirror.db"), (std::vector<std::string>{"1:11", "3:31"}));
}

// "drop deletes on" drops every delete request without a sign, counted
// dropped, while inserts and updates around it are applied in their order;
// "drop deletes off" applies deletes again, and the status line says which.
TEST_F(DbrmPeer, DropDeletesDropsOnlyDeleteRequests) {
    Peer& dbrm = dbrmPeer(true, 0);
    Peer& a = app(0);
    send(a, dbrm, createT());
    send(a, dbrm, insT(1, 10));
    send(a, dbrm, insT(2, 20));
    ASSERT_TRUE(dbrm.p->command("drop deletes on"));
    const size_t mark = dbrm.lines.size();
    send(a, dbrm, delT(1));
    send(a, dbrm, updT(2, 21));
    send(a, dbrm, insT(3, 30));
    send(a, dbrm, delT(2));
    dbrm.poll();
    EXPECT_EQ(outcomes(dbrm, mark),
              (std::vector<std::string>{"link 0 update T 1/2", "link 0 insert T 1/3"}));
    const auto dropped = dbrm.with("\"event\":\"dropped\"");
    ASSERT_EQ(dropped.size(), 2u);
    for (const std::string& l : dropped)
        EXPECT_NE(l.find("\"what\":\"delete dropped\""), std::string::npos) << l;
    EXPECT_EQ(dbrm.p->dbrmCounts().dropped, 2u);
    EXPECT_EQ(dbrm.p->dbrmCounts().applied, 5u);
    EXPECT_EQ(rowsT(dir.path + "/mirror.db"), (std::vector<std::string>{"1:10", "2:21", "3:30"}));
    ASSERT_TRUE(dbrm.p->command("status"));
    dbrm.poll();
    ASSERT_EQ(dbrm.with("\"event\":\"status\"").size(), 1u);
    EXPECT_NE(dbrm.with("\"event\":\"status\"")[0].find("\"dropDeletes\":\"on\""),
              std::string::npos);

    ASSERT_TRUE(dbrm.p->command("drop deletes off"));
    send(a, dbrm, delT(1));
    dbrm.poll();
    EXPECT_EQ(dbrm.p->dbrmCounts().dropped, 2u);
    EXPECT_EQ(rowsT(dir.path + "/mirror.db"), (std::vector<std::string>{"2:21", "3:30"}));
}

// Without the request lines (the program's default): no line per request,
// a summary once a second while the counts change and a "status" line on
// request; "log requests on" brings the lines back.
TEST_F(DbrmPeer, RequestLinesOnlyWhenAsked) {
    Peer& dbrm = dbrmPeer(false, 0);
    Peer& a = app(0);
    send(a, dbrm, createT());
    send(a, dbrm, insT(1, 10));
    send(a, dbrm, shadowBody(1, 2, "short"));
    pump(1100);
    EXPECT_EQ(dbrm.count("\"id\":" + std::to_string(kExecSql) + ","), 0);
    EXPECT_EQ(dbrm.count("\"event\":\"applied\""), 0);
    EXPECT_EQ(dbrm.count("\"event\":\"dropped\""), 0);
    const auto sums = dbrm.with("\"event\":\"summary\"");
    ASSERT_GE(sums.size(), 1u);
    ASSERT_LE(sums.size(), 2u) << "at most one a second";
    ASSERT_TRUE(dbrm.p->command("status"));
    dbrm.poll();
    const auto st = dbrm.with("\"event\":\"status\"");
    ASSERT_EQ(st.size(), 1u);
    for (const std::string& l : {sums.back(), st[0]}) {
        EXPECT_EQ(field(l, "received"), 3) << l;
        EXPECT_EQ(field(l, "applied"), 2) << l;
        EXPECT_EQ(field(l, "dropped"), 1) << l;
        EXPECT_EQ(field(l, "waiting"), 0) << l;
    }
    pump(1100);
    EXPECT_EQ(dbrm.with("\"event\":\"summary\"").size(), sums.size())
        << "no summary without a change";

    ASSERT_TRUE(dbrm.p->command("log requests on"));
    send(a, dbrm, insT(2, 20));
    pump(5);
    EXPECT_EQ(dbrm.count("\"id\":" + std::to_string(kExecSql) + ","), 1);
    EXPECT_EQ(dbrm.count("\"event\":\"applied\""), 1);
}

// The host DBRM writes locked by another writer past the busy wait (a
// long transaction of the system's, a stuck client): the request waits for
// the lock and is applied once it is free, never dropped.
TEST_F(DbrmPeer, ARequestLockedOutPastTheBusyWaitIsAppliedOnceTheHostIsFree) {
    Peer& dbrm = dbrmPeer(true, 0);
    Peer& a = app(0);
    send(a, dbrm, createT());
    send(a, dbrm, insT(1, 10));
    ASSERT_EQ(dbrm.p->dbrmCounts().applied, 2u);
    auto settled = [&] {
        const auto c = dbrm.p->dbrmCounts();
        return c.applied + c.partial + c.dropped >= 3;
    };
    {
        esqltest::HeldLock lock(dir.path + "/mirror.db");
        ASSERT_TRUE(lock.held());
        send(a, dbrm, updT(1, 11));
        // The lock is held until the request is settled or far past every
        // busy wait (2 s), whichever comes first.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!settled() && std::chrono::steady_clock::now() < end)
            pump(1);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled() && std::chrono::steady_clock::now() < end)
        pump(1);
    ASSERT_TRUE(settled());
    EXPECT_EQ(dbrm.p->dbrmCounts().dropped, 0u);
    EXPECT_EQ(rowsT(dir.path + "/mirror.db"), (std::vector<std::string>{"1:11"}));
}

// While a batch waits for the host's lock, the links are served between
// its tries: another application links and its request is read; neither
// request is dropped, and once the lock is free both are applied in
// arrival order.
TEST_F(DbrmPeer, RequestsBehindOneHeldByTheLockWaitInOrderWhileTheLinksAreServed) {
    Peer& dbrm = dbrmPeer(true, 0);
    Peer& a = app(0);
    send(a, dbrm, createT());
    send(a, dbrm, insT(1, 10));
    const size_t mark = dbrm.lines.size();
    {
        esqltest::HeldLock lock(dir.path + "/mirror.db");
        ASSERT_TRUE(lock.held());
        send(a, dbrm, updT(1, 11));
        ASSERT_TRUE(pumpUntil(5000, [&] { return !dbrm.with("\"event\":\"held\"").empty(); }));
        Peer& b = app(1);
        send(b, dbrm, updT(1, 12));
        const auto c = dbrm.p->dbrmCounts();
        EXPECT_EQ(c.applied, 2u);
        EXPECT_EQ(c.dropped + c.partial, 0u);
        EXPECT_EQ(c.waiting, 2u);
        EXPECT_EQ(dbrm.with("\"event\":\"held\"").size(), 1u) << "one line a wait";
    }
    ASSERT_TRUE(pumpUntil(5000, [&] { return dbrm.p->dbrmCounts().waiting == 0; }));
    EXPECT_EQ(dbrm.p->dbrmCounts().applied, 4u);
    EXPECT_EQ(outcomes(dbrm, mark),
              (std::vector<std::string>{"link 0 update T 1/1", "link 1 update T 1/1"}));
    EXPECT_EQ(rowsT(dir.path + "/mirror.db"), (std::vector<std::string>{"1:12"}));
}

} // namespace
