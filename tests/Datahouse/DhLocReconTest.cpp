// The location reconciliation against the embedded-SQL stand-in and a DBRM
// peer that applies what it receives to the same database file: rows
// missing, left over, stale or under another row id are all brought to
// what the segment holds, in small steps.
#include "DhLocRecon.h"
#include "BkClock.h"
#include "DbmIpcFixture.h"
#include "DhLocParkedMoves.h"
#include "DhTestKit.h"
#include "EsqlControl.h"
#include "IpcPeerDbrm.h"
#include "SqliteRows.h"
#include "XdiAltibase.h"

#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace dbmtest;

namespace {

// A row as the test compares it: row id, key, location and VDN.
typedef std::tuple<xui32, std::string, xui32, xui32, std::string> Row;

class DhLocReconTest : public DbmIpcFixture {
  protected:
    void SetUp() override {
        DbmIpcFixture::SetUp();
        dhtest::removeSeg();
        db = dir.path + "/" + esqlCtlInstanceOf(kH1, kDbPort) + ".db";
        std::string why;
        ASSERT_TRUE(mirror.open(db, &why)) << why;
        ipcPeerDbrmSet(&mirror);
        dbrm = &listener("dbrm", addr(1, 9, 0), kDbrmPort);
        init();
        ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
        gXdiConn.mConnScfg.mDbHostIdx = 1;
        DhInfo i = dhtest::info(0);
        DhHubOpt o = {100, 10, uTrue};
        dh.reset(new DhEntity(DhMode_Hub, &i, &o));
        ASSERT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
        // A load completed on this segment: a key the tables lack was deleted.
        dhSetLocWhole(dh.get(), uTrue);
        ASSERT_TRUE(
            pumpUntil(2000, [&] { return g_IpcConnDbrm->mState() == IpcConnState_CONNECTED; }));
        SLD_SIPMSG_LDINFO_TBL ld;
        SLD_UID_WCARD_TBL wc;
        ASSERT_EQ(ld.mCreateShadow(100), xdiRtn_SUCCESS);
        ASSERT_EQ(wc.mCreateShadow(10), xdiRtn_SUCCESS);
        pump(20);
    }
    void TearDown() override {
        dh.reset();
        dhtest::removeSeg();
        ipcPeerDbrmSet(nullptr);
        DbmIpcFixture::TearDown();
    }

    // A pass driven one row a step to its end, the world pumped between
    // steps; `change` runs once, at the first step after its reading.
    DhLocRecon::Step passChangingAfterRead(DhLocRecon& r, const std::function<void()>& change) {
        r.mStart();
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        bool changed = false;
        for (int n = 0; s == DhLocRecon::dhReconMore && n < 1000; ++n) {
            s = r.mStep(1, 1);
            if (!changed && r.mReading() != uTrue) {
                change();
                changed = true;
            }
            pump(1);
        }
        pump(50);
        EXPECT_TRUE(changed);
        return s;
    }

    // Tables not whole (keeping) holding key "k" at entry 0, its row at row
    // id 0; its delete request.
    SldTblKeyInfo keepingWithK() {
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadKeeping);
        put(false, "k", 6, 1);
        row(false, 0, "k", 6, 1);
        SldTblKeyInfo k;
        memset(&k, 0, sizeof k);
        snprintf(k.mKey, sizeof k.mKey, "k");
        return k;
    }

    // A segment entry put in without a mirror request.
    void put(bool wc, const std::string& k, xui8 vc, xui8 inst, const std::string& vdn = "") {
        if (wc) {
            SldWcData d;
            memset(&d, 0, sizeof d);
            d.mAddr = {vc, inst};
            snprintf(d.mVdn, sizeof d.mVdn, "%s", vdn.c_str());
            ASSERT_NE(dh->mGetUidWcHash()->mInsert(dhtest::kVc, (void*)k.data(), (xui32)k.size(),
                                                   &d, nullptr, nullptr),
                      nullptr);
        } else {
            SldPrcAddr a = {vc, inst};
            ASSERT_NE(dh->mGetUidHash()->mInsert(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a,
                                                 nullptr, nullptr),
                      nullptr);
        }
    }
    // A database row put in on the main connection.
    void row(bool wc, xui32 rowId, const std::string& k, xui32 vc, xui32 inst,
             const std::string& vdn = "", xui8 vcid = dhtest::kVc) {
        if (wc) {
            SLD_UID_WCARD_TBL t;
            t.VCID = vcid;
            t.mRowId = rowId;
            snprintf(t.mWCard, sizeof t.mWCard, "%s", k.c_str());
            snprintf(t.mVDN, sizeof t.mVDN, "%s", vdn.c_str());
            t.mVCID = vc;
            t.mInst = inst;
            ASSERT_EQ(t.mInsert(), xdiRtn_SUCCESS);
        } else {
            SLD_SIPMSG_LDINFO_TBL t;
            t.VCID = vcid;
            t.mRowId = rowId;
            snprintf(t.mIdentity, sizeof t.mIdentity, "%s", k.c_str());
            t.mVCID = vc;
            t.mInst = inst;
            ASSERT_EQ(t.mInsert(), xdiRtn_SUCCESS);
        }
    }
    // The rows a segment can hold: an over-long text would end the reading
    // wherever the database stores it (the tests count those apart).
    std::set<Row> rows(bool wc, xui8 vcid = dhtest::kVc) {
        std::set<Row> out;
        if (wc) {
            SLD_UID_WCARD_TBL t;
            for (XdiRtn r =
                     t.mSelect("VCID=%d AND LENGTH(mWCard) <= 128 AND LENGTH(mVDN) <= 128", vcid);
                 r == xdiRtn_SUCCESS; r = t.mSelectNext())
                out.insert(Row(t.mRowId, t.mWCard, t.mVCID, t.mInst, t.mVDN));
        } else {
            SLD_SIPMSG_LDINFO_TBL t;
            for (XdiRtn r = t.mSelect("VCID=%d AND LENGTH(mIdentity) <= 128", vcid);
                 r == xdiRtn_SUCCESS; r = t.mSelectNext())
                out.insert(Row(t.mRowId, t.mIdentity, t.mVCID, t.mInst, ""));
        }
        return out;
    }
    std::set<Row> segment(bool wc) {
        std::set<Row> out;
        const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(wc);
        for (xui32 i = 0; i < cap; ++i) {
            void* k = nullptr;
            xui32 n = 0;
            if (wc) {
                SldWcData* d = dh->mGetUidWcHash()->mGetGenBasePtrByIdx(dhtest::kVc, i);
                if (d == nullptr ||
                    dh->mGetUidWcHash()->mGetKeyByIdx(dhtest::kVc, i, &k, &n) != uTrue)
                    continue;
                out.insert(Row(i, std::string((char*)k, n), d->mAddr.mVC, d->mAddr.mInst,
                               std::string(d->mVdn)));
            } else {
                SldPrcAddr* a = dh->mGetUidHash()->mGetGenBasePtrByIdx(dhtest::kVc, i);
                if (a == nullptr ||
                    dh->mGetUidHash()->mGetKeyByIdx(dhtest::kVc, i, &k, &n) != uTrue)
                    continue;
                out.insert(Row(i, std::string((char*)k, n), a->mVC, a->mInst, ""));
            }
        }
        return out;
    }
    std::set<Row> segment_live(bool wc) {
        std::set<Row> out;
        for (const Row& r : segment(wc)) {
            const std::string& k = std::get<1>(r);
            xui32 at = 0xFFFFFFFF;
            bool hit = false;
            if (wc) {
                SldWcData* d = nullptr;
                hit = dh->mGetUidWcHash()->mLookup(dhtest::kVc, (void*)k.data(), (xui32)k.size(),
                                                   &d, nullptr, &at, uFalse) == uTrue;
            } else {
                SldPrcAddr* a = nullptr;
                hit = dh->mGetUidHash()->mLookup(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a,
                                                 nullptr, &at, uFalse) == uTrue;
            }
            if (hit && at == std::get<0>(r))
                out.insert(r);
        }
        return out;
    }
    // A whole pass in steps of at most `rows` rows and `bytes` bytes, the
    // world pumped between steps so that the peer applies what came.
    DhLocRecon::Step runPass(DhLocRecon& r, xui32 maxRows, xui32 maxBytes, int* steps = nullptr) {
        r.mStart();
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        int n = 0;
        while (s == DhLocRecon::dhReconMore && n < 10000) {
            s = r.mStep(maxRows, maxBytes);
            ++n;
            pump(1);
        }
        pump(50);
        if (steps != nullptr)
            *steps = n;
        return s;
    }

    // The shadow requests of a command (1 insert, 2 update, 3 delete) that
    // the DBRM peer has received.
    size_t shadowSent(xi32 cmd) {
        size_t n = 0;
        for (const std::string& m :
             dbrm->with("\"id\":" + std::to_string((long long)(xi32)DB_RQ_EXEC_SQL) + ",")) {
            const std::string b = wireBody(m);
            xi32 c = -1;
            if (b.size() >= sizeof c)
                memcpy(&c, b.data(), sizeof c);
            n += c == cmd;
        }
        return n;
    }
    // Both tables emptied, in the segment and in the database.
    void clearAll() {
        for (const char* tbl : {"SLD_SIPMSG_LDINFO_TBL", "SLD_UID_WCARD_TBL"}) {
            const XdiRtn e = xdiAltibaseSQLExecute("DELETE FROM %s", tbl);
            ASSERT_TRUE(e == xdiRtn_SUCCESS || e == xdiRtn_NO_DATA) << (int)e;
        }
        ASSERT_EQ(dh->mGetUidHash()->mClean(dhtest::kVc), uTrue);
        ASSERT_EQ(dh->mGetUidWcHash()->mClean(dhtest::kVc), uTrue);
    }
    static SldTblKeyInfo request(bool wc, const std::string& key, const std::string& vdn = "") {
        SldTblKeyInfo k;
        memset(&k, 0, sizeof k);
        k.mIsWCard = wc ? uTrue : uFalse;
        snprintf(k.mKey, sizeof k.mKey, "%s", key.c_str());
        snprintf(k.mVDN, sizeof k.mVDN, "%s", vdn.c_str());
        return k;
    }
    // Whether a statement since the records were cleared named a parked
    // row id range (the question of a key's parked rows).
    static bool askedParked() {
        for (const EsqlStmtRecord& rec : esqlCtlRecords())
            if (rec.stmt.find("AND mRowId < 4294967294") != std::string::npos)
                return true;
        return false;
    }
    // A request's key record for key k of the identity table.
    static SldTblKeyInfo keyInfo(const std::string& k) {
        SldTblKeyInfo i;
        memset(&i, 0, sizeof i);
        snprintf(i.mKey, sizeof i.mKey, "%s", k.c_str());
        return i;
    }
    // Key k inserted (or replaced) by table control at location (6, inst).
    void insertKey(const std::string& k, xui8 inst, bool overWrite) {
        SldTblKeyInfo i = keyInfo(k);
        SldPrcAddr a = {6, inst};
        ASSERT_EQ(dh->mInsertLoc(&i, &a, overWrite ? uTrue : uFalse), uTrue);
    }
    // No identity in the segment and no identity row; the tables whole or
    // not.
    void emptyIdentities(bool whole) {
        for (const Row& e : segment(false))
            dh->mGetUidHash()->mDelete(dhtest::kVc, (void*)std::get<1>(e).data(),
                                       (xui32)std::get<1>(e).size(), nullptr);
        const XdiRtn emptied = xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL");
        ASSERT_TRUE(emptied == xdiRtn_SUCCESS || emptied == xdiRtn_NO_DATA) << (int)emptied;
        dhSetLocWhole(dh.get(), whole ? uTrue : uFalse);
    }
    // The identity rows under one row id.
    std::set<Row> rowsAt(xui32 rowId) {
        std::set<Row> out;
        for (const Row& x : rows(false))
            if (std::get<0>(x) == rowId)
                out.insert(x);
        return out;
    }
    // Shadow requests a pass has sent DBRM so far (its moves and parks go
    // on the main connection; a change met off the mirror is none here).
    static xui32 sentByPass(const DhLocRecon& r) {
        xui32 n = 0;
        for (const DhLocReconTotals& t : r.mTotals)
            n += t.mDeleted + t.mInserted + t.mUpdated + t.mChanged;
        return n;
    }
    // DBRM has received `requests` shadow requests in all and applied or
    // dropped each.
    bool dbrmApplied(unsigned long long requests) {
        return pumpUntil(2000, [&] {
            const IpcPeer::DbrmCounts& n = dbrm->p->dbrmCounts();
            return n.received == requests && n.waiting == 0 &&
                   n.applied + n.partial + n.dropped == n.received;
        });
    }

    std::string db;
    IpcPeerDbrm mirror;
    Peer* dbrm = nullptr;
    std::unique_ptr<DhEntity> dh;
};

TEST_F(DhLocReconTest, EveryDifferenceIsRepairedAndOtherClustersAreLeftAlone) {
    // The segment: identities at 0..4, wildcards at 0..2.
    for (int i = 0; i < 5; ++i)
        put(false, "id" + std::to_string(i), 6, (xui8)i);
    put(true, "w0*", 6, 0, "vdn0");
    put(true, "w1*", 6, 1, "vdn1");
    put(true, "w2*", 6, 2, "vdn2");
    // The rows: id0 as it is; id1 with another location; id2 missing; id3
    // stored under another row id; row 4 holding another key; keys the
    // segment does not know; one under a row id past the table (parked
    // there by a load: left alone); a row of another cluster that must stay.
    row(false, 0, "id0", 6, 0);
    row(false, 1, "id1", 7, 9);
    row(false, 7, "id3", 6, 3);
    row(false, 4, "gone-a", 6, 4);
    row(false, 9, "gone-b", 1, 1);
    row(false, 100000, "gone-c", 1, 1);
    row(false, 2, "other-cluster", 1, 1, "", 4);
    // Wildcards: w0 differs by its VDN only; w1 missing; a left-over row;
    // w2 as it is.
    row(true, 0, "w0*", 6, 0, "old");
    row(true, 5, "gone*", 6, 5, "x");
    row(true, 2, "w2*", 6, 2, "vdn2");

    DhLocRecon r(dh.get());
    int steps = 0;
    // One request a step at most: the pass goes in many small steps.
    ASSERT_EQ(runPass(r, 2, 1, &steps), DhLocRecon::dhReconDone);
    EXPECT_GT(steps, 10);
    std::set<Row> want = segment(false);
    want.insert(Row(100000, "gone-c", 1, 1, ""));
    EXPECT_EQ(rows(false), want);
    EXPECT_EQ(rows(true), segment(true));
    EXPECT_EQ(rows(false, 4), (std::set<Row>{Row(2, "other-cluster", 1, 1, "")}));

    EXPECT_EQ(r.mTotals[0].mRead, 6u);
    EXPECT_EQ(r.mTotals[0].mInserted, 3u); // id2, id3 at its entry, id4 over gone-a
    EXPECT_EQ(r.mTotals[0].mUpdated, 1u);  // id1
    EXPECT_EQ(r.mTotals[0].mDeleted, 3u);  // 4, 7, 9
    EXPECT_EQ(r.mTotals[0].mParked, 1u);   // 100000
    EXPECT_EQ(r.mTotals[0].mSkipped, 0u);
    EXPECT_EQ(r.mTotals[1].mRead, 3u);
    EXPECT_EQ(r.mTotals[1].mInserted, 1u);
    EXPECT_EQ(r.mTotals[1].mUpdated, 1u);
    EXPECT_EQ(r.mTotals[1].mDeleted, 1u);
    EXPECT_EQ(dbrm->with("\"event\":\"dropped\"").size(), 0u);
    EXPECT_EQ(r.mRepaired(), uTrue);

    // A second pass finds nothing to do and sends nothing.
    const size_t before = dbrm->lines.size();
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone);
    EXPECT_EQ(r.mRepaired(), uFalse);
    EXPECT_EQ(r.mTotals[0].mParked, 1u);
    EXPECT_EQ(r.mTotals[0].mInserted + r.mTotals[0].mUpdated + r.mTotals[0].mDeleted +
                  r.mTotals[1].mInserted + r.mTotals[1].mUpdated + r.mTotals[1].mDeleted,
              0u);
    EXPECT_EQ(dbrm->lines.size(), before);
}

TEST_F(DhLocReconTest, EmptyRowsAreFilledAndEmptyTablesEmptyTheRows) {
    // Rows with an empty segment all go; then a filled segment is written
    // whole.
    row(false, 0, "a", 1, 1);
    row(false, 1, "b", 1, 1);
    row(true, 3, "c*", 1, 1, "v");
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone);
    EXPECT_TRUE(rows(false).empty());
    EXPECT_TRUE(rows(true).empty());

    for (int i = 0; i < 100; ++i)
        put(false, "full" + std::to_string(i), 2, 3);
    for (int i = 0; i < 10; ++i)
        put(true, "fw" + std::to_string(i) + "*", 2, 3, "vdn");
    ASSERT_EQ(runPass(r, 7, 3000), DhLocRecon::dhReconDone);
    EXPECT_EQ(rows(false).size(), 100u);
    EXPECT_EQ(rows(false), segment(false));
    EXPECT_EQ(rows(true), segment(true));
}

TEST_F(DhLocReconTest, ALostLinkOrAFailedReadEndsThePassAsFailed) {
    put(false, "x", 1, 1);
    DhLocRecon r(dh.get());
    // No database host answers: nothing can be compared (the pass's one
    // connection attempt fails).
    const xui16 mainIdx = gXdiConn.mConnScfg.mDbHostIdx;
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
    ULogCapture cap(0x3F1F00);
    r.mStart();
    // The pass's attempt finds its host down; the other host is tried in
    // the next step, and does not answer either.
    DhLocRecon::Step first = DhLocRecon::dhReconMore;
    for (int i = 0; i < 3 && first == DhLocRecon::dhReconMore; ++i)
        first = r.mStep(100, 65536);
    EXPECT_EQ(first, DhLocRecon::dhReconFailed);
    EXPECT_EQ(r.mRunning(), uFalse);
    EXPECT_EQ(r.mRepaired(), uFalse);
    // The cause is kept for the owner, which logs it once per cause.
    const std::string cause = r.mFailCause();
    EXPECT_EQ(cause.rfind("reading SLD_SIPMSG_LDINFO_TBL: no database host answers", 0), 0u)
        << cause;
    EXPECT_STREQ(r.mFailKind(), "reading SLD_SIPMSG_LDINFO_TBL") << "the cause without numbers";
    const std::string log = cap.take();
    EXPECT_EQ(log.find("MAJ FAIL"), std::string::npos) << log;
    EXPECT_NE(log.find("MAJ location reconciliation goes on on the other database host: reading "
                       "SLD_SIPMSG_LDINFO_TBL after 0 rows"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DB0 location reconciliation failed after"), std::string::npos) << log;
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
    // Back on the host the DBRM peer of this suite writes.
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
    // No DBRM link: the first request fails the pass.
    IpcConn* link = g_IpcConnDbrm;
    g_IpcConnDbrm = nullptr;
    r.mStart();
    DhLocRecon::Step s = DhLocRecon::dhReconMore;
    for (int i = 0; i < 20 && s == DhLocRecon::dhReconMore; ++i)
        s = r.mStep(100, 65536);
    EXPECT_EQ(s, DhLocRecon::dhReconFailed);
    EXPECT_EQ(std::string(r.mFailCause()).rfind("sending the insert of row ", 0), 0u)
        << r.mFailCause();
    EXPECT_STREQ(r.mFailKind(), "sending to DBRM");
    g_IpcConnDbrm = link;
    ASSERT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconDone);
    EXPECT_EQ(rows(false), segment(false));
    EXPECT_STREQ(r.mFailCause(), "");
    EXPECT_STREQ(r.mFailKind(), "");
}

// Over tables that are not whole (a mate's, say) a key they lack may be one
// they lost: its row is kept, moved past the entries before anything is
// sent, so that no request by row id reaches it (not the pass's own, not a
// user's delete later), and counted with one line saying why.
TEST_F(DhLocReconTest, OverTablesNotWholeRowsOfKeysTheyLackAreKeptPastTheEntries) {
    dhSetLocWhole(dh.get(), uFalse);
    put(false, "id0", 6, 0);
    put(false, "id1", 6, 1);
    put(false, "id2", 6, 2);
    put(true, "w0*", 6, 0, "v0");
    row(false, 0, "id0", 6, 0);
    row(false, 1, "lost-a", 5, 5); // under id1's row id, which has no row of its own
    row(false, 7, "lost-b", 5, 6); // under no entry
    row(false, 9, "id2", 6, 2);    // held elsewhere: written at its own index
    row(true, 0, "lost*", 5, 7, "vdn");
    DhLocRecon r(dh.get());
    ULogCapture logs(0x3F1F00);
    ASSERT_EQ(runPass(r, 2, 1), DhLocRecon::dhReconDone) << r.mFailCause();
    const std::string log = logs.take();
    EXPECT_EQ(r.mWhole(), uFalse);
    EXPECT_EQ(r.mTotals[0].mKept, 2u);
    EXPECT_EQ(r.mTotals[1].mKept, 1u);
    EXPECT_EQ(r.mTotals[0].mDeleted, 1u);  // id2's row under 9
    EXPECT_EQ(r.mTotals[0].mInserted, 2u); // id1, id2
    EXPECT_EQ(r.mTotals[1].mInserted, 1u); // w0
    std::set<Row> want = segment(false);
    want.insert(Row(DH_LOC_KEPT_ROW_ID, "lost-a", 5, 5, ""));
    want.insert(Row(DH_LOC_KEPT_ROW_ID, "lost-b", 5, 6, ""));
    EXPECT_EQ(rows(false), want);
    std::set<Row> wantWc = segment(true);
    wantWc.insert(Row(DH_LOC_KEPT_ROW_ID, "lost*", 5, 7, "vdn"));
    EXPECT_EQ(rows(true), wantWc);
    EXPECT_NE(log.find("MAJ location reconciliation kept 3 rows of keys the tables lack, parked "
                       "past the entries: the tables are not whole"),
              log.npos)
        << log;
    EXPECT_NE(log.find("kept=2 moved=0][uidWc"), log.npos) << log;

    // A user's delete names its row by row id: the kept row is out of reach.
    SldTblKeyInfo k;
    memset(&k, 0, sizeof k);
    snprintf(k.mKey, sizeof k.mKey, "id1");
    ASSERT_EQ(dh->mDeleteLoc(&k), uTrue);
    pump(50);
    EXPECT_EQ(rows(false).count(Row(DH_LOC_KEPT_ROW_ID, "lost-a", 5, 5, "")), 1u);
    // The next pass parks nothing more and keeps what it finds parked.
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone);
    EXPECT_EQ(r.mTotals[0].mKept, 0u);
    EXPECT_EQ(r.mTotals[0].mParked, 2u);
    EXPECT_EQ(r.mTotals[0].mDeleted, 0u);
}

// The main connection's host does not answer the pass (it went away while
// the connection was closed, its link is lost under the first read, or it
// takes connections and fails every statement): the pass goes on on the
// other host at once, from its first row, and runs to its end there (no
// status event needed to move it, no failed pass first).
TEST_F(DhLocReconTest, APassWhoseHostDoesNotAnswerGoesOnOnTheOtherHost) {
    enum How { closedDown, linkLost, failing };
    const struct {
        const char* name;
        How how;
    } cases[] = {{"the connection closed, its host down", closedDown},
                 {"the link lost under the first read", linkLost},
                 {"every statement failing", failing}};
    put(false, "x", 1, 1);
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 mainIdx = c.mDbHostIdx;
    const std::string mainHost = c.mDbHost[mainIdx];
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.how == closedDown) {
            gXdiConn.mCloseDbConn();
            ASSERT_TRUE(esqlCtlSetHostDown(mainHost.c_str(), kDbPort, true));
        } else if (k.how == linkLost) {
            esqlCtlLoseLink(nullptr);
        } else {
            ASSERT_TRUE(esqlCtlSetHostFailing(mainHost.c_str(), kDbPort, true));
        }
        DhLocRecon r(dh.get());
        ULogCapture cap(0x3F1F00);
        EXPECT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        const std::string log = cap.take();
        EXPECT_EQ(dhMainDbUp(), uTrue);
        EXPECT_NE(c.mDbHostIdx, mainIdx) << "the other host";
        EXPECT_NE(log.find("location reconciliation goes on on the other database host"), log.npos)
            << log;
        ASSERT_TRUE(esqlCtlSetHostDown(mainHost.c_str(), kDbPort, false));
        ASSERT_TRUE(esqlCtlSetHostFailing(mainHost.c_str(), kDbPort, false));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
    }
}

// A row parked past the entries (a full table refused it at a load) whose
// key the tables hold again with its row still parked (a user's insert
// whose own move of the row no database host took, so that its shadow
// insert met the row's key): the pass gives the row its entry's row id and
// record by its key, and does not count it as a repair: no follow-up, and
// the next pass finds nothing. The same for a wildcard row parked for a
// VDN too long to read: the pass sees it only as a row it cannot hold, so
// its first insert does not land; the next pass moves the row by its key.
TEST_F(DhLocReconTest, AParkedRowWhoseKeyIsInsertedAgainGetsItsEntrysRowIdAndPassesStop) {
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    const xui32 wcCap = dh->mGetLocTablesRows().mLocCapacity(true);
    row(false, cap, "back", 6, 1);
    ASSERT_EQ(xdiAltibaseSQLExecute("INSERT INTO SLD_UID_WCARD_TBL (VCID,mRowId,mWCard,mVDN,mVCID,"
                                    "mInst) VALUES (%d, %u, 'back*', '%s', 6, 1)",
                                    dhtest::kVc, wcCap, std::string(200, 'v').c_str()),
              xdiRtn_SUCCESS);
    // The keys in the tables, their rows left parked.
    put(false, "back", 7, 2);
    put(true, "back*", 7, 2, "new-vdn");
    pump(50);
    EXPECT_EQ(rows(false), (std::set<Row>{Row(cap, "back", 6, 1, "")}));

    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mTotals[0].mMoved, 1u);
    EXPECT_EQ(r.mTotals[0].mInserted, 0u);
    EXPECT_EQ(rows(false), segment(false)) << "the row carries its new owner at its entry";
    EXPECT_EQ(r.mTotals[1].mSkipped, 1u);
    EXPECT_EQ(r.mTotals[1].mInserted, 1u) << "the wildcard's row cannot be read: an insert";
    EXPECT_EQ(r.mRepaired(), uTrue);

    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mTotals[1].mMoved, 1u) << "the insert did not land: moved by its key";
    EXPECT_EQ(r.mTotals[1].mInserted, 0u);
    EXPECT_EQ(r.mRepaired(), uFalse) << "nothing a shadow request repaired: no follow-up";
    EXPECT_EQ(rows(true), segment(true));

    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    for (int t = 0; t < 2; ++t)
        EXPECT_EQ(r.mTotals[t].mInserted + r.mTotals[t].mUpdated + r.mTotals[t].mDeleted +
                      r.mTotals[t].mMoved + r.mTotals[t].mSkipped,
                  0u)
            << t;
}

// DBRM answers nothing: an insert that the pass before sent and that still
// has no row is sent again, but it is no repair a follow-up could check, so
// the follow-ups end and the periodic pass looks again.
TEST_F(DhLocReconTest, AnInsertDbrmDropsTwiceIsNoRepairAndEndsTheFollowUps) {
    put(false, "lost", 6, 1);
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mTotals[0].mInserted, 1u);
    EXPECT_EQ(r.mRepaired(), uTrue);
    // Dropped on its way, with no sign.
    ASSERT_EQ(xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity = 'lost'"),
              xdiRtn_SUCCESS);
    ULogCapture logs(0x3F1F00);
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    const std::string log = logs.take();
    EXPECT_EQ(r.mTotals[0].mInserted, 1u) << "sent again";
    EXPECT_EQ(r.mRepaired(), uFalse);
    EXPECT_THAT(log, ::testing::HasSubstr("location reconciliation sent 1 inserts again that the "
                                          "pass before sent too and that have no row yet"));
    EXPECT_EQ(rows(false), segment(false)) << "this time it landed";
}

// Table control goes on while a pass runs, and the pass never undoes what
// it changes: a change made between the pass's steps (through the data
// house, which mirrors it to DBRM as a user's request does) lands at a row
// id under which the pass read another key's row, one it would delete; the
// change's own request is the truth there. So from the moment that request
// has landed to the pass's end, after each step and once DBRM has applied
// everything sent, the rows under that row id are the changed entry's: no
// delete by the pass takes them (a pass dropped after its deletes, by a
// standby or a lost link, would leave an answered change without its row
// until another pass). The entry's insert is sent as it is then, counted as
// no repair; the row read there is counted as left, and the next pass finds
// the rows as the segment holds them.
TEST_F(DhLocReconTest, AChangeMadeWhileAPassRunsIsNotUndoneByIt) {
    const struct {
        const char* name;
        bool whole;
        std::function<void()> before; // segment and rows
        std::function<void()> change; // once the pass has read the identity rows
        const char* key;              // the key whose entry the change leaves changed
        xui32 at;                     // that entry: a row id the pass read another key's row under
        xui32 inserted, left, changed;
    } cases[] = {
        {"an insert at the row id of a left-over row", true,
         [&] {
             put(false, "a0", 6, 0);
             row(false, 0, "a0", 6, 0);
             row(false, 1, "gone", 6, 1);
         },
         [&] { insertKey("new", 2, false); }, "new", 1, 0, 1, 1},
        {"an update of an entry whose row id holds another key's row", true,
         [&] {
             put(false, "a0", 6, 0);
             row(false, 0, "gone", 6, 1); // a0's own insert never landed
         },
         [&] { insertKey("a0", 5, true); }, "a0", 0, 0, 1, 1},
        {"a delete of an entry with a left-over row under its row id, the entry taken again", true,
         [&] {
             put(false, "a0", 6, 0);
             row(false, 0, "a0", 6, 0);
             row(false, 0, "gone", 6, 1);
         },
         [&] {
             SldTblKeyInfo i = keyInfo("a0");
             ASSERT_EQ(dh->mDeleteLoc(&i), uTrue);
             insertKey("b", 3, false);
         },
         "b", 0, 0, 1, 1},
        {"an insert over tables not whole at the row id of a held key's misplaced row", false,
         [&] {
             put(false, "a0", 6, 0);
             row(false, 1, "a0", 6, 0);
         },
         [&] { insertKey("new", 2, false); }, "new", 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(emptyIdentities(c.whole));
        c.before();
        DhLocRecon r(dh.get());
        r.mStart();
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        bool changed = false, undone = false;
        xui32 at = 0;
        std::set<Row> mine;
        unsigned long long base = 0;
        for (int n = 0; s == DhLocRecon::dhReconMore && n < 1000; ++n) {
            s = r.mStep(1, 1);
            if (!changed && r.mReading() == uTrue) {
                pump(1);
                continue;
            }
            if (!changed) {
                ASSERT_EQ(sentByPass(r), 0u) << "the pass sent before the change";
                c.change();
                changed = true;
                const xi64 e = dh->mGetLocTablesRows().mLocFind(false, c.key);
                ASSERT_EQ(e, (xi64)c.at) << "over the row read";
                at = c.at;
                for (const Row& x : segment(false))
                    if (std::get<0>(x) == at)
                        mine.insert(x);
                ASSERT_EQ(mine.size(), 1u);
                ASSERT_TRUE(pumpUntil(2000, [&] { return rowsAt(at) == mine; }))
                    << "the change's own request did not land";
                base = dbrm->p->dbrmCounts().received;
                continue;
            }
            ASSERT_TRUE(dbrmApplied(base + sentByPass(r)));
            if (!undone && rowsAt(at) != mine) {
                undone = true;
                ADD_FAILURE() << "after step " << n << " of the pass the rows under row id " << at
                              << " are " << ::testing::PrintToString(rowsAt(at)) << ", not the "
                              << "change's " << ::testing::PrintToString(mine);
            }
        }
        pump(50);
        ASSERT_TRUE(changed);
        ASSERT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(rows(false), segment(false));
        const DhLocReconTotals& t = r.mTotals[0];
        EXPECT_EQ(t.mDeleted, 0u);
        EXPECT_EQ(t.mUpdated, 0u);
        EXPECT_EQ(t.mInserted, c.inserted);
        EXPECT_EQ(t.mLeft, c.left);
        EXPECT_EQ(t.mChanged, c.changed);
        EXPECT_EQ(t.mKept + t.mMoved, 0u);
        // The row left makes the next pass due; that one finds the rows as
        // the segment holds them.
        EXPECT_EQ(r.mRepaired(), uTrue);
        dhSetLocWhole(dh.get(), uTrue);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(r.mRepaired(), uFalse);
        EXPECT_EQ(rows(false), segment(false));
    }
}

// Changes made while a pass runs whose rows end right by the pass's other
// guards: it sends an entry's update as the entry is when it sends; a
// delete's own request takes every row under its row id; a key inserted
// over tables not whole whose row the pass read as one to keep is looked up
// again right before the park, and its row given its entry's row id and
// record instead. What the pass is told of a change decides what it
// counts: the changed entry is no repair (no follow-up for it), and a row
// left under one makes the next pass due.
TEST_F(DhLocReconTest, AChangeMadeWhileAPassRunsIsNoRepairOfIt) {
    const struct {
        const char* name;
        bool whole;
        std::function<void()> before; // segment and rows
        std::function<void()> change; // once the pass has read the identity rows
        xui32 left, changed, moved;
    } cases[] = {
        {"an update of an entry whose row differed", true,
         [&] {
             put(false, "a0", 6, 0);
             row(false, 0, "a0", 6, 9);
         },
         [&] { insertKey("a0", 5, true); }, 0, 1, 0},
        {"a delete of an entry with a left-over row under its row id", true,
         [&] {
             put(false, "a0", 6, 0);
             row(false, 0, "a0", 6, 0);
             row(false, 0, "gone", 6, 1);
         },
         [&] {
             SldTblKeyInfo i = keyInfo("a0");
             ASSERT_EQ(dh->mDeleteLoc(&i), uTrue);
         },
         1, 0, 0},
        {"a key inserted over tables not whole whose row was to be kept", false,
         [&] { row(false, 7, "lost", 5, 5); }, [&] { insertKey("lost", 3, false); }, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(emptyIdentities(c.whole));
        c.before();
        DhLocRecon r(dh.get());
        const DhLocRecon::Step s = passChangingAfterRead(r, c.change);
        ASSERT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(rows(false), segment(false));
        const DhLocReconTotals& t = r.mTotals[0];
        EXPECT_EQ(t.mDeleted, 0u);
        EXPECT_EQ(t.mUpdated, 0u);
        EXPECT_EQ(t.mInserted, 0u);
        EXPECT_EQ(t.mKept, 0u);
        EXPECT_EQ(t.mLeft, c.left);
        EXPECT_EQ(t.mChanged, c.changed);
        EXPECT_EQ(t.mMoved, c.moved);
        EXPECT_EQ(r.mRepaired(), c.left > 0 ? uTrue : uFalse);
        dhSetLocWhole(dh.get(), uTrue);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(r.mRepaired(), uFalse);
        EXPECT_EQ(rows(false), segment(false));
    }
}

// Over tables not whole, a key a user deletes while a pass runs, before
// DBRM has applied the delete's request, is read by the pass as a row of a
// key the tables lack. The pass must not keep that row: the delete is the
// user's, made meanwhile, and its own request is the truth for the row id.
TEST_F(DhLocReconTest, AKeyDeletedWhileAPassRunsKeepsNoRowOfIt) {
    dhSetLocWhole(dh.get(), uFalse);
    SldTblKeyInfo k;
    memset(&k, 0, sizeof k);
    snprintf(k.mKey, sizeof k.mKey, "%s", "gone-now");
    SldPrcAddr a = {6, 1};
    ASSERT_EQ(dh->mInsertLoc(&k, &a, uFalse), uTrue);
    ASSERT_TRUE(pumpUntil(2000, [&] { return rows(false).size() == 1; }));
    DhLocRecon r(dh.get());
    r.mStart();
    // The user's delete, its request on its way to DBRM.
    ASSERT_EQ(dh->mDeleteLoc(&k), uTrue);
    DhLocRecon::Step s = DhLocRecon::dhReconMore;
    // The pass reads the row and parks what it found before DBRM applies
    // the delete (DBRM lags behind a queue).
    for (int n = 0; n < 4 && s == DhLocRecon::dhReconMore; ++n)
        s = r.mStep(100, 1);
    for (int n = 0; s == DhLocRecon::dhReconMore && n < 1000; ++n) {
        s = r.mStep(1, 1);
        pump(1);
    }
    pump(50);
    ASSERT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_TRUE(segment(false).empty());
    for (const Row& row : rows(false))
        EXPECT_NE(std::get<1>(row), "gone-now")
            << "a row of the deleted key survives under row id " << std::get<0>(row)
            << " [kept=" << r.mTotals[0].mKept << "]";
}

// A key a user inserts while a pass runs, before DBRM has applied its
// insert, has one row in the end: the pass does not add a second one.
TEST_F(DhLocReconTest, AKeyInsertedWhileAPassRunsHasOneRow) {
    SldTblKeyInfo k;
    memset(&k, 0, sizeof k);
    snprintf(k.mKey, sizeof k.mKey, "%s", "new-now");
    SldPrcAddr a = {6, 1};
    DhLocRecon r(dh.get());
    r.mStart();
    ASSERT_EQ(dh->mInsertLoc(&k, &a, uFalse), uTrue);
    DhLocRecon::Step s = DhLocRecon::dhReconMore;
    for (int n = 0; n < 8 && s == DhLocRecon::dhReconMore; ++n)
        s = r.mStep(100, 1); // before DBRM has the row
    for (int n = 0; s == DhLocRecon::dhReconMore && n < 1000; ++n) {
        s = r.mStep(1, 1);
        pump(1);
    }
    pump(50);
    ASSERT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
    int count = 0;
    SLD_SIPMSG_LDINFO_TBL t;
    for (XdiRtn x = t.mSelect("VCID=%d AND mIdentity='new-now'", dhtest::kVc); x == xdiRtn_SUCCESS;
         x = t.mSelectNext())
        ++count;
    EXPECT_EQ(count, 1) << "rows of the key inserted during the pass [changed="
                        << r.mTotals[0].mChanged << "]";
}

// Rows of key k in the table on each database host the test has, whatever
// their row id, as another client counts them.
std::vector<int32_t> keyRowsOnEveryHost(bool wc, const std::string& k) {
    std::string quoted;
    for (char ch : k)
        quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    const std::string q =
        std::string("SELECT COUNT(*) FROM ") +
        (wc ? "SLD_UID_WCARD_TBL WHERE mWCard='" : "SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='") +
        quoted + "'";
    std::vector<int32_t> out;
    for (const char* host : {kH1, kH2}) {
        if (esqltest::connect("CHECK", host, kDbPort, "VORM", "VORMPW").sqlcode != 0) {
            out.push_back(-1);
            continue;
        }
        out.push_back(esqltest::count("CHECK", q.c_str()));
        esqltest::run("CHECK", ulpStmt_DISCONNECT);
    }
    return out;
}

// Tables not whole, until a pass has parked the rows of keys they lack: a
// user's delete of key K is answered with no statement, then goes to the
// database by its key (every row of K, any row id) once the record's
// writer has run, and sends nothing by row id; a row of a lacked key L
// under K's row id stays and is parked by the pass, whenever the delete
// comes: before the pass, while the pass reads (its cursor open), or
// between its read and its park. K inserted again after its delete (kept
// off the mirror), its rows gone by then or not yet, has the insert's row
// at its entry. K holds quotes that would widen an unquoted statement to
// every row.
TEST_F(DhLocReconTest, OverTablesNotWholeADeleteGoesByKeyAndLeavesOtherKeysRowsToThePass) {
    const std::string kKey = "k' OR 'a'='a";
    enum When { before, reading, readDone };
    // K inserted again: no, after the writer deleted its rows, or before.
    enum Again { no, afterWrite, beforeWrite };
    const struct {
        const char* name;
        bool wc;
        When when;
        Again again;
    } cases[] = {
        {"an identity, before the pass", false, before, no},
        {"an identity, while the pass reads", false, reading, no},
        {"an identity, between the read and the park", false, readDone, no},
        {"a wildcard, while the pass reads", true, reading, no},
        {"a wildcard, between the read and the park", true, readDone, no},
        {"an identity inserted again, while the pass reads", false, reading, afterWrite},
        {"an identity inserted again, between the read and the park", false, readDone, afterWrite},
        {"an identity inserted again before its rows go, before the pass", false, before,
         beforeWrite},
        {"a wildcard inserted again before its rows go, while the pass reads", true, reading,
         beforeWrite}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int t = c.wc ? 1 : 0;
        const std::string vdn = c.wc ? "v" : "";
        for (const char* tbl : {"SLD_SIPMSG_LDINFO_TBL", "SLD_UID_WCARD_TBL"}) {
            const XdiRtn e = xdiAltibaseSQLExecute("DELETE FROM %s", tbl);
            ASSERT_TRUE(e == xdiRtn_SUCCESS || e == xdiRtn_NO_DATA) << (int)e;
        }
        ASSERT_EQ(dh->mGetUidHash()->mClean(dhtest::kVc), uTrue);
        ASSERT_EQ(dh->mGetUidWcHash()->mClean(dhtest::kVc), uTrue);
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadKeeping);
        dhSetLocJudged(dh.get(), bkClockWorldMs());
        put(c.wc, kKey, 6, 1, vdn);
        put(c.wc, "m", 6, 2, vdn);
        const xui32 kAt = (xui32)dh->mGetLocTablesRows().mLocFind(c.wc, kKey.c_str());
        const xui32 mAt = (xui32)dh->mGetLocTablesRows().mLocFind(c.wc, "m");
        xui32 elsewhere = 0;
        while (elsewhere == kAt || elsewhere == mAt)
            ++elsewhere;
        row(c.wc, kAt, "lost", 5, 5, vdn); // a key the tables lack, under K's row id
        row(c.wc, mAt, "m", 6, 2, vdn);
        row(c.wc, elsewhere, kKey, 6, 1, vdn); // K's row, not under its entry's row id
        ASSERT_EQ(keyRowsOnEveryHost(c.wc, kKey), (std::vector<int32_t>{1, 1}));

        SldTblKeyInfo k;
        memset(&k, 0, sizeof k);
        k.mIsWCard = c.wc ? uTrue : uFalse;
        snprintf(k.mKey, sizeof k.mKey, "%s", kKey.c_str());
        snprintf(k.mVDN, sizeof k.mVDN, "%s", vdn.c_str());
        Boolean answer = uFalse;
        bool done = false;
        auto del = [&] {
            esqlCtlClearRecords();
            answer = dh->mDeleteLoc(&k);
            done = true;
            EXPECT_TRUE(esqlCtlRecords().empty()) << esqlCtlRecords().front().stmt;
            SldPrcAddr back = {6, 3};
            if (c.again == beforeWrite) {
                EXPECT_EQ(dh->mInsertLoc(&k, &back, uFalse), uTrue);
            }
            EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
            if (c.again == beforeWrite)
                return;
            // Gone once the writer has run, on every host.
            EXPECT_EQ(keyRowsOnEveryHost(c.wc, kKey), (std::vector<int32_t>{0, 0}));
            if (c.again == afterWrite) {
                EXPECT_EQ(dh->mInsertLoc(&k, &back, uFalse), uTrue);
            }
        };
        if (c.when == before)
            del();
        DhLocRecon r(dh.get());
        r.mStart();
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        int readEnds = 0;
        bool wasReading = true;
        for (int n = 0; s == DhLocRecon::dhReconMore && n < 1000; ++n) {
            s = r.mStep(1, 1);
            const bool reading = r.mReading() == uTrue;
            if (wasReading && !reading)
                ++readEnds;
            wasReading = reading;
            if (!done && c.when == reading && reading && readEnds == t && r.mTotals[t].mRead >= 1)
                del();
            if (!done && c.when == readDone && !reading && readEnds == t + 1)
                del();
            pump(1);
        }
        pump(50);
        ASSERT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
        ASSERT_TRUE(done);
        EXPECT_EQ(answer, uTrue);
        std::set<Row> want = {Row(mAt, "m", 6, 2, vdn), Row(DH_LOC_KEPT_ROW_ID, "lost", 5, 5, vdn)};
        const xi64 at = dh->mGetLocTablesRows().mLocFind(c.wc, kKey.c_str());
        if (c.again != no) {
            ASSERT_GE(at, 0);
            want.insert(Row((xui32)at, kKey, 6, 3, vdn));
        } else {
            EXPECT_LT(at, 0);
            EXPECT_EQ(keyRowsOnEveryHost(c.wc, kKey), (std::vector<int32_t>{0, 0}));
        }
        EXPECT_EQ(rows(c.wc), want);
        EXPECT_EQ(r.mTotals[t].mKept, 1u);
        EXPECT_EQ(r.mTotals[t].mLeft, 0u);
        EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
    }
}

// Tables not whole: a key replaced while the parking pass runs, after the
// pass read its row as matching (the change kept off the mirror), has its
// row written by that pass, not left for the next one; likewise a key
// inserted after the read.
TEST_F(DhLocReconTest, OverTablesNotWholeAChangeWhileTheParkingPassRunsIsWrittenByIt) {
    dhSetLocWhole(dh.get(), uFalse);
    dhtest::putLocState(dh.get(), dhLocLoadKeeping);
    dhSetLocJudged(dh.get(), bkClockWorldMs());
    put(false, "m", 6, 2);
    const xui32 mAt = (xui32)dh->mGetLocTablesRows().mLocFind(false, "m");
    row(false, mAt, "m", 6, 2);
    row(false, mAt + 1, "lost", 5, 5); // a key the tables lack
    DhLocRecon r(dh.get());
    const DhLocRecon::Step s = passChangingAfterRead(r, [&] {
        SldTblKeyInfo k;
        memset(&k, 0, sizeof k);
        snprintf(k.mKey, sizeof k.mKey, "m");
        SldPrcAddr moved = {6, 9};
        ASSERT_EQ(dh->mInsertLoc(&k, &moved, uTrue), uTrue);
        snprintf(k.mKey, sizeof k.mKey, "new");
        ASSERT_EQ(dh->mInsertLoc(&k, &moved, uFalse), uTrue);
    });
    ASSERT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
    const xi64 newAt = dh->mGetLocTablesRows().mLocFind(false, "new");
    ASSERT_GE(newAt, 0);
    EXPECT_EQ(rows(false),
              (std::set<Row>{Row(mAt, "m", 6, 9, ""), Row((xui32)newAt, "new", 6, 9, ""),
                             Row(DH_LOC_KEPT_ROW_ID, "lost", 5, 5, "")}));
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
}

// Tables not whole: a delete of key J answered just before the database
// hosts went away (every host fails statements, or none answers) is kept
// by the record's writer, which no host takes; from then on a delete by
// key is refused at once, with no connection attempt or statement, the
// segment unchanged and its row kept, each cause said once. J's rows go
// once a host answers again, and a connection up takes deletes again. A
// key the tables do not hold sends no statement.
TEST_F(DhLocReconTest, OverTablesNotWholeADeleteNoDatabaseHostTakesIsRefused) {
    const XdiConnScfg& cfg = gXdiConn.mConnScfg;
    const xui16 mainIdx = cfg.mDbHostIdx;
    SldTblKeyInfo k = keepingWithK();
    SldTblKeyInfo j = k;
    snprintf(j.mKey, sizeof j.mKey, "j");
    const struct {
        const char* name;
        std::function<void(bool)> fault;
        const char* line;
    } cases[] = {
        {"no host answers",
         [](bool on) {
             if (on)
                 gXdiConn.mCloseDbConn();
             ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, on));
             ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, on));
         },
         "MAJ location tables not whole: deletes go to the database by key until a pass has "
         "parked the rows of keys they lack, and no database host answers: deletes are refused "
         "meanwhile"},
        {"every host fails the statement",
         [](bool on) {
             ASSERT_TRUE(esqlCtlSetHostFailing(kH1, kDbPort, on));
             ASSERT_TRUE(esqlCtlSetHostFailing(kH2, kDbPort, on));
         },
         "MAJ location tables not whole: deletes go to the database by key until a pass has "
         "parked the rows of keys they lack, and the database fails the writes by key: deletes "
         "are refused meanwhile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(false, "j", 6, 2);
        const xui32 jAt = (xui32)dh->mGetLocTablesRows().mLocFind(false, "j");
        row(false, jAt, "j", 6, 2);
        ULogCapture logs(0x3F1F00);
        c.fault(true);
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mDeleteLoc(&j), uTrue);
        EXPECT_TRUE(esqlCtlRecords().empty()) << esqlCtlRecords().front().stmt;
        EXPECT_EQ(dhtest::writeRecord(dh.get()), -1);
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mDeleteLoc(&k), uFalse);
        EXPECT_EQ(dh->mDeleteLoc(&k), uFalse);
        EXPECT_TRUE(esqlCtlRecords().empty()) << "a refused delete tried a host";
        c.fault(false);
        const std::string log = logs.take();
        size_t n = 0;
        for (size_t at = log.find(c.line); at != log.npos; at = log.find(c.line, at + 1))
            ++n;
        EXPECT_EQ(n, 1u) << log;
        EXPECT_EQ(log.find("Shadow> xdi"), log.npos) << log;
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
        EXPECT_EQ(dh->mGetLocTablesRows().mLocFind(false, "k"), 0) << "the entry stays";
        EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
        EXPECT_EQ(rows(false), (std::set<Row>{Row(0, "k", 6, 1, "")}))
            << "k's row stays, j's is gone";
    }
    // A key the tables do not hold fails as ever, with no statement; its
    // parked rows are asked for after the answer (no pass of this process
    // has read the rows yet), and nothing else.
    SldTblKeyInfo absent = k;
    snprintf(absent.mKey, sizeof absent.mKey, "absent");
    esqlCtlClearRecords();
    EXPECT_EQ(dh->mDeleteLoc(&absent), uFalse);
    EXPECT_TRUE(esqlCtlRecords().empty()) << esqlCtlRecords().front().stmt;
    EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
    for (const EsqlStmtRecord& rec : esqlCtlRecords())
        EXPECT_TRUE(rec.stmt.empty() || rec.stmt.find("DELETE") == std::string::npos) << rec.stmt;
    EXPECT_TRUE(askedParked());
    EXPECT_EQ(dh->mDeleteLoc(&k), uTrue);
    EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
    EXPECT_TRUE(rows(false).empty());
}

// Tables not whole: a key the tables lack that another process changed
// (a worker gone within its last answers) is written by key as the
// segment's state only where that change was a delete: its rows go, and
// the key is kept in mind for the pass that makes the tables whole; else
// the rows are the passes' (kept as a key the tables may have lost).
TEST_F(DhLocReconTest, OverTablesNotWholeAKeyAnotherProcessDeletedHasItsRowsDeletedByKey) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "a delete" : "an insert that did not stay");
        ASSERT_NO_FATAL_FAILURE(clearAll());
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadKeeping);
        row(false, 5, "gone", 6, 1);
        dh->mGetLocMirror().mKeepByKey(false, "gone", deleted);
        EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
        EXPECT_EQ(rows(false).empty(), deleted);
        EXPECT_EQ(dh->mGetLocTablesRows().mLocParked().mWasDeleted(false, "gone"), deleted);
    }
}

// A clock whose monotonic time leaps once, by kLeapMs, at its second read
// after it is armed: the first read is a try's own start, so the leap
// stands for a try that lasts that long (a connection attempt to a host
// that drops what it is sent lasts its time-out).
struct LeapingClock {
    static const xi64 kLeapMs = 1500;
    static int& reads() {
        static int n = 0;
        return n;
    }
    static int sRead(clockid_t id, timespec* tp) {
        const int rc = clock_gettime(id, tp);
        if (id != CLOCK_MONOTONIC || rc != 0)
            return rc;
        if (++reads() >= 2) {
            tp->tv_sec += kLeapMs / 1000;
            tp->tv_nsec += (kLeapMs % 1000) * 1000000;
            if (tp->tv_nsec >= 1000000000) {
                tp->tv_sec += 1;
                tp->tv_nsec -= 1000000000;
            }
        }
        return rc;
    }
    LeapingClock() {
        reads() = 0;
        bkClockSetSource(sRead);
    }
    ~LeapingClock() { bkClockSetSource(nullptr); }
};

// Tables not whole: a write by key of the record that no host took rests
// the deletes by key of the second after the try, however long the try
// lasted (a connection attempt to a silent host lasts its time-out, a
// second or more), even where the replay holds nothing more: the next
// delete is refused at once, with no connection attempt on the loop.
TEST_F(DhLocReconTest, OverTablesNotWholeASlowDeleteNoHostTookRestsTheNextSecond) {
    const xui16 mainIdx = gXdiConn.mConnScfg.mDbHostIdx;
    SldTblKeyInfo k = keepingWithK();
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
    // A key of the record whose write no host takes, its replay then given
    // up (what it held goes to the pass).
    put(false, "other", 6, 2);
    dh->mGetLocMirror().mKeepByKey(false, "other");
    dh->mGetLocMirror().mWriteRecord();
    bool rested = false;
    {
        ULogCapture logs(0x3F1F00);
        LeapingClock clock;
        // The tick's look at its rest comes first; the try leaps.
        (void)bkClockWorldMs();
        EXPECT_EQ(dh->mGetLocMirror().mReplayStep(10), -1);
        dh->mGetLocMirror().mDropReplay("a test");
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mDeleteLoc(&k), uFalse);
        rested = esqlCtlRecords().empty();
    }
    EXPECT_TRUE(rested) << "the delete right after a slow try tried a host again";
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
    EXPECT_EQ(rows(false), (std::set<Row>{Row(0, "k", 6, 1, "")})) << "its row stays";
}

// A pass keeps the keys of the rows it parks or moves; past its bound it
// parks those, sends nothing (its marks miss rows not parked yet) and ends
// cut short; the next goes on.
TEST_F(DhLocReconTest, APassWithMoreRowsToParkThanItKeepsEndsCutShortAndTheNextGoesOn) {
    dhSetLocWhole(dh.get(), uFalse);
    const xui32 saved = DhLocRecon::sListMax;
    DhLocRecon::sListMax = 3;
    for (int i = 0; i < 5; ++i)
        put(false, "id" + std::to_string(i), 6, (xui8)i);
    for (int i = 0; i < 5; ++i)
        row(false, (xui32)i, "lost" + std::to_string(i), 5, 5);
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mCutShort(), uTrue);
    EXPECT_EQ(r.mTotals[0].mKept, 3u);
    EXPECT_EQ(r.mTotals[0].mInserted, 0u);
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mCutShort(), uFalse);
    EXPECT_EQ(r.mTotals[0].mKept, 2u);
    EXPECT_EQ(r.mTotals[0].mInserted, 5u);
    EXPECT_EQ(r.mTotals[0].mDeleted, 0u);
    DhLocRecon::sListMax = saved;
    std::set<Row> want = segment(false);
    for (int i = 0; i < 5; ++i)
        want.insert(Row(DH_LOC_KEPT_ROW_ID, "lost" + std::to_string(i), 5, 5, ""));
    EXPECT_EQ(rows(false), want);
}

// A load cut short is finished over every row set aside. The idle entry a
// row is placed at may have its row id name another key's row, which the
// pass deletes by that row id: the row waits for the next pass, and the
// state moves on (saying the rows are in the tables) only from a pass that
// leaves none waiting.
TEST_F(DhLocReconTest, ALoadCutShortIsFinishedOverEveryRowSetAside) {
    const struct {
        const char* name;
        bool wc;
        int named; // keys in service whose rows lie under idle entries' row ids
    } cases[] = {{"one idle identity entry named by another key's row", false, 1},
                 {"every idle wildcard entry named by another key's row", true, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(clearAll());
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadRestoring);
        // k0..k4 in service at entries 0..4, the rows of the first `named`
        // under row ids 5 on; k5..k9 set aside.
        for (int i = 0; i < 5; ++i) {
            const std::string k = "k" + std::to_string(i);
            ASSERT_NO_FATAL_FAILURE(put(c.wc, k, 6, (xui8)i, "v"));
            ASSERT_NO_FATAL_FAILURE(row(c.wc, (xui32)(i < c.named ? 5 + i : i), k, 6, i, "v"));
        }
        for (int i = 5; i < 10; ++i)
            ASSERT_NO_FATAL_FAILURE(
                row(c.wc, DH_LOC_SET_ASIDE_ROW_ID, "k" + std::to_string(i), 5, i, "v"));
        auto setAside = [&] {
            int n = 0;
            for (const Row& x : rows(c.wc))
                n += std::get<0>(x) == DH_LOC_SET_ASIDE_ROW_ID;
            return n;
        };
        DhLocRecon r(dh.get());
        ULogCapture logs(0x3F1F00);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        std::string log = logs.take();
        ASSERT_EQ(setAside(), c.named) << "the fixture no longer makes rows wait";
        EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring) << "rows set aside still wait";
        EXPECT_EQ(log.find("they are in the tables"), log.npos) << log;
        EXPECT_NE(log.find("location reconciliation left set aside " + std::to_string(c.named) +
                           " rows it could not place yet"),
                  log.npos)
            << log;
        EXPECT_EQ(r.mRepaired(), uTrue) << "another pass follows";

        // The rows they waited behind are deleted by their row ids and
        // written at their entries'.
        ASSERT_TRUE(pumpUntil(2000, [&] {
            std::set<Row> want;
            for (int i = 0; i < 5; ++i)
                want.insert(Row((xui32)i, "k" + std::to_string(i), 6, i, c.wc ? "v" : ""));
            std::set<Row> got;
            for (const Row& x : rows(c.wc))
                if (std::get<1>(x) < "k5")
                    got.insert(x);
            return got == want;
        }));
        ULogCapture logs2(0x3F1F00);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        log = logs2.take();
        EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestored);
        EXPECT_NE(log.find("location load finished over the rows set aside: they are in the "
                           "tables"),
                  log.npos)
            << log;
        EXPECT_EQ(setAside(), 0);
        EXPECT_EQ(segment_live(c.wc).size(), 10u) << "every key in service";
        EXPECT_EQ(rows(c.wc), segment(c.wc));
    }
}

// Tables that were not whole, after a pass that ran to its end over them
// (every row of a key they lack kept, every entry's row written), are whole
// again where nothing shows another host mirrored since: the next pass
// deletes the row of a key deleted with success whose shadow delete DBRM
// never took, and leaves the kept rows kept. Where another host's stamp
// says it mirrored since, they stay not whole and its rows are kept.
TEST_F(DhLocReconTest, TablesNotWholeAreWholeAgainAfterAPassThatRanToItsEnd) {
    struct Case {
        const char* name;
        Boolean alone;  // the cluster has no other virtual server
        bool mateStamp; // the database holds another host's stamp
        bool wholeAfter;
    } cases[] = {{"a cluster of one", uTrue, false, true},
                 {"a cluster of two, this host's stamp", uFalse, false, true},
                 {"a cluster of two, the mate's stamp", uFalse, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const XdiRtn cleared = xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL");
        ASSERT_TRUE(cleared == xdiRtn_SUCCESS || cleared == xdiRtn_NO_DATA) << cleared;
        ASSERT_EQ(dh->mGetUidHash()->mClean(dhtest::kVc), uTrue);
        dh->mGetLocDb().mSetMirrorHost(4, c.alone);
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadKeeping);
        // Judged not whole longer ago than the settle.
        dhSetLocJudged(dh.get(), bkClockWorldMs() - dhLocSettleMs - 1000);
        const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
        ASSERT_EQ(dhLocStampWrite(dhtest::kVc, c.mateStamp ? DhLocStamp{9, 1} : own, false),
                  xdiRtn_SUCCESS);
        put(false, "id0", 6, 0);
        put(false, "id1", 6, 1);
        row(false, 1, "lost", 5, 5); // a key the tables lack, under id1's row id
        DhLocRecon r(dh.get());
        ULogCapture logs(0x3F1F00);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        std::string log = logs.take();
        EXPECT_EQ(r.mTotals[0].mKept, 1u);
        EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone) << "the mirror is on again";
        EXPECT_EQ(dhLocWhole(dh.get()), c.wholeAfter ? uTrue : uFalse);
        EXPECT_EQ(log.find("location tables whole again, ") != log.npos &&
                      log.find("parked the rows of keys they lack and wrote every key's row") !=
                          log.npos,
                  c.wholeAfter)
            << log;
        EXPECT_EQ(log.find("location tables still not whole after a pass over them (another "
                           "host has mirrored since this one)") != log.npos,
                  !c.wholeAfter)
            << log;

        // id0 deleted with success; its shadow delete never reaches DBRM.
        ASSERT_EQ(dh->mGetUidHash()->mDelete(dhtest::kVc, (void*)"id0", 3, nullptr), uTrue);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(r.mTotals[0].mDeleted, c.wholeAfter ? 1u : 0u);
        EXPECT_EQ(r.mTotals[0].mKept, c.wholeAfter ? 0u : 1u);
        EXPECT_EQ(rows(false).count(Row(DH_LOC_KEPT_ROW_ID, "lost", 5, 5, "")), 1u)
            << "the kept row stays kept";
        std::set<Row> want = segment(false);
        want.insert(Row(DH_LOC_KEPT_ROW_ID, "lost", 5, 5, ""));
        if (!c.wholeAfter)
            want.insert(Row(DH_LOC_KEPT_ROW_ID, "id0", 6, 0, ""));
        std::set<Row> got;
        for (const Row& row : rows(false))
            if (!dhLocStateRow(std::get<0>(row)))
                got.insert(row);
        EXPECT_EQ(got, want);
        if (HasFailure())
            std::cerr << log;
    }
}

// A pass over tables that are not whole makes them whole only where it
// started once the settle had passed since they were judged not whole,
// whatever started it and however often it started over; one that ran to
// its end before says when the pass that may is due.
TEST_F(DhLocReconTest, OnlyAPassThatStartsAfterTheSettleMakesTablesWhole) {
    const xui32 settle = dhLocSettleMs;
    dhLocSettleMs = 60000;
    dh->mGetLocDb().mSetMirrorHost(4, uTrue);
    dhSetLocWhole(dh.get(), uFalse);
    put(false, "id0", 6, 0);
    row(false, 0, "id0", 6, 0);
    const xi64 judged = bkClockWorldMs();
    dhSetLocJudged(dh.get(), judged);
    DhLocRecon r(dh.get());
    // Started over in its middle (a request while it runs), as the owner
    // does, and run to its end before the settle.
    r.mStart();
    ASSERT_EQ(r.mStep(1, 65536), DhLocRecon::dhReconMore);
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(dhLocWhole(dh.get()), uFalse);
    EXPECT_GE(r.mWholeFrom(), judged + 60000);
    EXPECT_LT(r.mWholeFrom(), judged + 60000 + 200) << "the judgement's time, rounded up";
    // Judged long enough ago: whole at its end, which no later mark undoes.
    dhSetLocJudged(dh.get(), bkClockWorldMs() - 61000);
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(dhLocWhole(dh.get()), uTrue);
    EXPECT_EQ(r.mWholeFrom(), 0);
    dhLocSettleMs = settle;
}

// Rows the pass cannot hold (a text longer than its field) are read past
// and parked past the entries, and rows parked there by a load (over-long,
// or refused by a full table) name no entry: neither kind is deleted, both
// are counted, and the rest of the pass repairs as usual. The marker of a
// load in progress is no location: left alone and not counted. Progress comes as one line with
// every counter, the totals as one line.
TEST_F(DhLocReconTest, RowsItCannotHoldOrJudgeAreCountedAndLeftAlone) {
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    const xui32 wcCap = dh->mGetLocTablesRows().mLocCapacity(true);
    put(false, "id0", 6, 0);
    put(false, "id1", 6, 1);
    row(false, 0, "id0", 6, 0);
    // Over-long identities, one under a row id no entry holds, one parked.
    for (xui32 id : {50u, cap})
        ASSERT_EQ(xdiAltibaseSQLExecute("INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,"
                                        "mVCID,mInst) VALUES (%d, %u, '%s', 6, 1)",
                                        dhtest::kVc, id, std::string(200, 'a' + id % 26).c_str()),
                  xdiRtn_SUCCESS);
    row(false, cap, "refused-a", 6, 1);
    row(false, cap, "refused-b", 6, 2);
    row(false, DH_LOC_LOAD_MARK_ROW_ID, DH_LOC_LOAD_MARK_KEY, 0, 0);
    ASSERT_EQ(xdiAltibaseSQLExecute("INSERT INTO SLD_UID_WCARD_TBL (VCID,mRowId,mWCard,mVDN,mVCID,"
                                    "mInst) VALUES (%d, 3, 'long*', '%s', 6, 1)",
                                    dhtest::kVc, std::string(200, 'v').c_str()),
              xdiRtn_SUCCESS);
    row(true, wcCap, "refused*", 6, 1, "v");
    auto count = [](const char* tbl, const std::string& cond) {
        return xdiAltibaseGetCount(tbl, 0, "VCID=%d%s", dhtest::kVc, cond.c_str());
    };

    DhLocRecon r(dh.get());
    r.mProgressEvery = 2;
    ULogCapture logs(0x3F1F00);
    ASSERT_EQ(runPass(r, 1, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    const std::string log = logs.take();
    EXPECT_EQ(r.mTotals[0].mRead, 3u);
    EXPECT_EQ(r.mTotals[0].mSkipped, 2u);
    EXPECT_EQ(r.mTotals[0].mParked, 2u);
    EXPECT_EQ(r.mTotals[0].mInserted, 1u); // id1
    EXPECT_EQ(r.mTotals[0].mDeleted, 0u);
    EXPECT_EQ(r.mTotals[1].mSkipped, 1u);
    EXPECT_EQ(r.mTotals[1].mParked, 1u);
    EXPECT_EQ(r.mTotals[1].mDeleted, 0u);
    EXPECT_EQ(r.mRepaired(), uTrue);
    EXPECT_EQ(count("SLD_SIPMSG_LDINFO_TBL", ""), 7);
    EXPECT_EQ(count("SLD_SIPMSG_LDINFO_TBL", " AND mRowId=50"), 0) << "parked";
    EXPECT_EQ(count("SLD_SIPMSG_LDINFO_TBL", " AND mRowId=" + std::to_string(cap)), 4);
    EXPECT_EQ(count("SLD_SIPMSG_LDINFO_TBL", " AND mRowId=4294967295"), 1) << "the marker stays";
    EXPECT_EQ(count("SLD_SIPMSG_LDINFO_TBL", " AND mRowId=1 AND mIdentity='id1'"), 1);
    EXPECT_EQ(count("SLD_UID_WCARD_TBL", ""), 2);
    EXPECT_EQ(count("SLD_UID_WCARD_TBL", " AND mRowId=" + std::to_string(wcCap)), 2);

    // 8 rows read and 1 request sent: a line every 2, each with every
    // counter of both tables; the totals once. (Parked rows are read.)
    size_t progress = 0;
    for (size_t at = 0; (at = log.find("INF location reconciliation: [uid read=", at)) != log.npos;
         ++at) {
        ++progress;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find("][uidWc read="), line.npos) << line;
        EXPECT_NE(line.find("parked="), line.npos) << line;
    }
    EXPECT_EQ(progress, 4u) << log;
    EXPECT_NE(log.find("MAJ location reconciliation done in "), log.npos) << log;
    EXPECT_NE(log.find("[uid read=3 ins=1 upd=0 del=0 skipped=2 parked=2 kept=0 moved=0][uidWc "
                       "read=1 ins=0 upd=0 del=0 skipped=1 parked=1 kept=0 moved=0]"),
              log.npos)
        << log;
    EXPECT_EQ(log.find("FAIL! location reconciliation"), log.npos) << log;
    // The skipped rows are named by the count alone, not by a line each.
    EXPECT_EQ(log.find("MAJ mSelectNext> FAIL: [1:01004]"), log.npos) << log;
    EXPECT_EQ(log.find("reconciliation FAILED"), log.npos) << log;
}

// An over-long row under the row id of an entry's row (written after the
// load, which would have parked it) goes with no delete that names the id:
// neither the pass's own delete of a stale row there, nor, once the pass
// has parked it, a user's delete of the entry, which DBRM applies by row id.
TEST_F(DhLocReconTest, AnOverLongRowUnderAnEntrysRowIdIsParkedBeforeAnyDeleteNamesIt) {
    put(false, "id0", 6, 0);
    put(false, "id1", 6, 1);
    row(false, 0, "id0", 6, 0);
    row(false, 1, "stale", 6, 9);
    for (xui32 id : {0u, 1u})
        ASSERT_EQ(xdiAltibaseSQLExecute("INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,"
                                        "mVCID,mInst) VALUES (%d, %u, '%s', 6, 1)",
                                        dhtest::kVc, id, std::string(129 + id, 'z').c_str()),
                  xdiRtn_SUCCESS);
    auto overLong = [](const std::string& cond) {
        return xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0,
                                   "VCID=%d AND LENGTH(mIdentity) > 128%s", dhtest::kVc,
                                   cond.c_str());
    };
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mTotals[0].mSkipped, 2u);
    EXPECT_EQ(r.mTotals[0].mDeleted, 1u) << "the stale row";
    EXPECT_EQ(overLong(" AND mRowId=" + std::to_string(cap)), 2) << "both parked, both kept";
    EXPECT_EQ(rows(false), segment(false));

    SldTblKeyInfo k;
    memset(&k, 0, sizeof k);
    snprintf(k.mKey, sizeof k.mKey, "id0");
    ASSERT_EQ(dh->mDeleteLoc(&k), uTrue);
    pump(50);
    EXPECT_EQ(rows(false), segment(false)) << "id0's row is gone";
    EXPECT_EQ(overLong(""), 2);

    // The next pass parks again (its update finds them parked) and finds
    // nothing else to do.
    ASSERT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconDone);
    EXPECT_EQ(r.mRepaired(), uFalse);
    EXPECT_EQ(overLong(""), 2);
}

// A park that fails on both hosts fails the pass before it sends anything;
// the cause says what, its kind without the numbers.
TEST_F(DhLocReconTest, AParkThatFailsFailsThePassBeforeItSendsAnything) {
    put(false, "id0", 6, 0);
    ASSERT_EQ(xdiAltibaseSQLExecute("INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,"
                                    "mVCID,mInst) VALUES (%d, 3, '%s', 6, 1)",
                                    dhtest::kVc, std::string(200, 'z').c_str()),
              xdiRtn_SUCCESS);
    DhLocRecon r(dh.get());
    const xui16 mainIdx = gXdiConn.mConnScfg.mDbHostIdx;
    const size_t before = dbrm->lines.size();
    esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, -1, "HY000", "disk I/O error");
    esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, -1, "HY000", "disk I/O error");
    EXPECT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconFailed);
    EXPECT_STREQ(r.mFailKind(), "parking over-long rows");
    EXPECT_EQ(std::string(r.mFailCause()),
              "moving the row ids of over-long rows of SLD_SIPMSG_LDINFO_TBL to " +
                  std::to_string(dh->mGetLocTablesRows().mLocCapacity(false)) + " (4)");
    EXPECT_EQ(dbrm->lines.size(), before) << "nothing sent";
    // Back on the host the DBRM peer of this suite writes.
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
    ASSERT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconDone);
    EXPECT_EQ(rows(false), segment(false));
}

TEST_F(DhLocReconTest, AnEntryNoChainReachesHasNoRow) {
    // A writer that died inside an insert leaves an entry marked used that
    // no chain reaches, its key empty: not a location, and no row.
    put(true, "dead*", 6, 1, "v");
    put(true, "live*", 6, 2, "v");
    xui32 dead = 0;
    SldWcData* d = nullptr;
    ASSERT_EQ(
        dh->mGetUidWcHash()->mLookup(dhtest::kVc, (void*)"dead*", 5, &d, nullptr, &dead, uFalse),
        uTrue);
    ASSERT_EQ(dh->mGetUidWcHash()->mDelete(dhtest::kVc, (void*)"dead*", 5, nullptr), uTrue);
    SldUidWcHash::View* v = dh->mGetUidWcHash()->mViewOf(dhtest::kVc, "test");
    ASSERT_NE(v, nullptr);
    v->mGetEntry(dead)->mIsUsed = uTrue;
    row(true, dead, "dead*", 6, 1, "v");
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 100, 65536), DhLocRecon::dhReconDone);
    EXPECT_EQ(rows(true), segment_live(true));
    EXPECT_EQ(rows(true).size(), 1u);
    EXPECT_EQ(r.mTotals[1].mDeleted, 1u);
    EXPECT_EQ(r.mTotals[1].mInserted, 1u);
}

// The row ids of a parked row: a pass's kept row id, the capacity (a full
// table refused the row at a load), and one between them (a row set aside
// while a load's evidence is pending).
const xui32 kAsideRowId = 4294967292u;

// Statements the records hold on the parked rows' own connection.
size_t onParkedConn() {
    size_t n = 0;
    for (const EsqlStmtRecord& rec : esqlCtlRecords())
        n += rec.conn == DhLocParkedMoves::sConnName && !rec.stmt.empty();
    return n;
}

// A user's insert of a key whose row is parked past the entries, or a
// replace of a key whose row is: answered with no statement, its shadow
// request sent as any key's; after the answer the row takes the entry's
// row id and the new record by its key, whether DBRM applied the request
// before (it met the parked row's key) or after (it meets the moved row's).
// So a fresh load after it loads the key with the new record.
TEST_F(DhLocReconTest, AnInsertOfAKeyWithAParkedRowGivesTheRowItsEntryAfterTheAnswer) {
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    const xui32 wcCap = dh->mGetLocTablesRows().mLocCapacity(true);
    const struct {
        const char* name;
        bool wc;
        xui32 rowId;
        bool replace; // the key is in the tables already
    } cases[] = {{"an identity kept by a pass", false, DH_LOC_KEPT_ROW_ID, false},
                 {"an identity a full table refused", false, cap, false},
                 {"an identity set aside", false, kAsideRowId, false},
                 {"a wildcard kept by a pass", true, DH_LOC_KEPT_ROW_ID, false},
                 {"a wildcard a full table refused", true, wcCap, false},
                 {"an identity replaced, its row kept", false, DH_LOC_KEPT_ROW_ID, true}};
    for (const bool dbrmFirst : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dbrmFirst ? ", DBRM first" : ", the move first"));
            ASSERT_NO_FATAL_FAILURE(clearAll());
            // A quote in the key: the statements quote their texts.
            const std::string key = c.wc ? "sip:o'back*" : "sip:o'back";
            const std::string vdn = c.wc ? "new-vdn" : "";
            row(c.wc, c.rowId, key, 5, 5, c.wc ? "old-vdn" : "");
            if (c.replace)
                put(c.wc, key, 5, 5, vdn);
            SldTblKeyInfo k = request(c.wc, key, vdn);
            SldPrcAddr loc = {7, 2};
            const size_t sent = shadowSent(1) + shadowSent(2);
            esqlCtlClearRecords();
            ASSERT_EQ(dh->mInsertLoc(&k, &loc, c.replace ? uTrue : uFalse), uTrue);
            EXPECT_TRUE(esqlCtlRecords().empty()) << "a statement before the answer";
            const xi64 at = dh->mGetLocTablesRows().mLocFind(c.wc, key.c_str());
            ASSERT_GE(at, 0);
            if (dbrmFirst)
                pump(50);
            EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
            pump(50);
            EXPECT_EQ(shadowSent(1) + shadowSent(2), sent + 1);
            EXPECT_EQ(rows(c.wc), (std::set<Row>{Row((xui32)at, key, 7, 2, vdn)}));
        }
}

// Whatever the order in which DBRM applies a parked key's requests and the
// move by key comes, with the user's changes between, the key ends with
// one row at its entry's row id holding its record, or none once deleted:
// the move writes the segment as it is when it runs. Steps: i insert
// (location 7:n for the n-th insert or replace), r replace, d delete, m
// the move's turn, p DBRM applies what it has.
TEST_F(DhLocReconTest, AParkedKeyEndsAsTheSegmentHoldsItWhateverTheOrder) {
    const char* const orders[] = {"ipm",  "imp",  "irmp", "iprm",  "imrp",  "idmp",
                                  "idpm", "impd", "idim", "ipdip", "imdip", "irpdipm"};
    const std::string key = "sip:o'order";
    for (const char* order : orders) {
        SCOPED_TRACE(order);
        ASSERT_NO_FATAL_FAILURE(clearAll());
        row(false, DH_LOC_KEPT_ROW_ID, key, 5, 5);
        SldTblKeyInfo k = request(false, key);
        xui8 n = 0;
        for (const char* s = order; *s != '\0'; ++s) {
            SldPrcAddr loc = {7, n};
            switch (*s) {
            case 'i':
            case 'r':
                loc.mInst = ++n;
                ASSERT_EQ(dh->mInsertLoc(&k, &loc, *s == 'r' ? uTrue : uFalse), uTrue);
                break;
            case 'd':
                ASSERT_EQ(dh->mDeleteLoc(&k), uTrue);
                break;
            case 'm':
                EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
                break;
            default:
                pump(50);
            }
        }
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        pump(50);
        std::set<Row> want;
        const xi64 at = dh->mGetLocTablesRows().mLocFind(false, key.c_str());
        if (at >= 0)
            want.insert(Row((xui32)at, key, 7, n, ""));
        EXPECT_EQ(rows(false), want);
    }
}

// Keys left waiting while the parked rows are not known (table control
// moved here: every key may have one) are asked for many in one read, up to
// DhLocParkedMoves::sBatchKeys of a table: keys without a parked row cost a
// fraction of a statement each. A read that finds a parked row among its
// keys has them worked one by one, and that row (its key quoted in the
// read) takes its entry.
TEST_F(DhLocReconTest, KeysLeftWaitingAreAskedForManyInOneRead) {
    const size_t batch = DhLocParkedMoves::sBatchKeys;
    const int keys = (int)(2 * batch + 3);
    for (const int parkedAt : {-1, (int)batch + 1}) {
        SCOPED_TRACE(parkedAt < 0 ? "no key has a parked row" : "one key has");
        ASSERT_NO_FATAL_FAILURE(clearAll());
        dh->mTableControlTaken();
        auto keyOf = [&](int i) {
            return i == parkedAt ? std::string("sip:o'parked") : "sip:many" + std::to_string(i);
        };
        if (parkedAt >= 0)
            row(false, DH_LOC_KEPT_ROW_ID, keyOf(parkedAt), 5, 5);
        SldPrcAddr loc = {7, 2};
        for (int i = 0; i < keys; ++i) {
            SldTblKeyInfo k = request(false, keyOf(i));
            ASSERT_EQ(dh->mInsertLoc(&k, &loc, uFalse), uTrue);
        }
        ASSERT_EQ(dh->mGetParkedMoves().mSize(), (size_t)keys);
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        const size_t reads = (keys + batch - 1) / batch;
        if (parkedAt < 0)
            EXPECT_EQ(onParkedConn(), reads);
        else
            EXPECT_LT(onParkedConn(), (size_t)keys);
        pump(50);
        EXPECT_EQ(rows(false), segment(false));
        EXPECT_EQ(dh->mGetParkedMoves().mMoved(), parkedAt < 0 ? 0u : 1u);
    }
}

// A key with no parked row sends its shadow insert as ever, and no
// statement comes before its answer. Until a pass of this process has read
// the rows it does not know that the key has none: it is asked for after
// the answer (one read, nothing written); once a pass has read them, such
// a key costs nothing, until table control moves here again (another
// process may have parked rows meanwhile). A row the pass finds parked is
// asked for again. A key left waiting that a pass has since found without
// a parked row is let go unasked.
TEST_F(DhLocReconTest, AKeyWithoutAParkedRowCostsNoStatementOnceAPassHasReadTheRows) {
    row(false, DH_LOC_KEPT_ROW_ID, "sip:kept", 5, 5);
    SldPrcAddr loc = {7, 2};
    // parked: the key has a parked row, which takes its entry.
    auto insert = [&](const std::string& key, bool parked = false) {
        SldTblKeyInfo k = request(false, key);
        esqlCtlClearRecords();
        const size_t sent = shadowSent(1);
        EXPECT_EQ(dh->mInsertLoc(&k, &loc, uFalse), uTrue);
        EXPECT_TRUE(esqlCtlRecords().empty()) << key << ": a statement before the answer";
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        const bool asked = askedParked();
        size_t writes = 0;
        for (const EsqlStmtRecord& rec : esqlCtlRecords())
            writes += rec.stmt.find("UPDATE") != std::string::npos;
        EXPECT_EQ(writes, parked ? 1u : 0u) << key;
        pump(50);
        EXPECT_EQ(shadowSent(1), sent + 1) << key;
        return asked;
    };
    EXPECT_TRUE(insert("sip:a")) << "not known before a pass";
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_FALSE(insert("sip:b"));
    // A delete of a key the tables lack asks only where it may have one.
    SldTblKeyInfo absent = request(false, "sip:absent");
    esqlCtlClearRecords();
    EXPECT_EQ(dh->mDeleteLoc(&absent), uFalse);
    EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
    EXPECT_FALSE(askedParked());
    dh->mTableControlTaken();
    EXPECT_TRUE(insert("sip:c")) << "table control moved here: not known";
    // Left waiting, then found without one by a pass: let go unasked.
    SldTblKeyInfo e = request(false, "sip:e");
    ASSERT_EQ(dh->mInsertLoc(&e, &loc, uFalse), uTrue);
    EXPECT_TRUE(dh->mGetParkedMoves().mWaiting());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    esqlCtlClearRecords();
    EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
    EXPECT_EQ(onParkedConn(), 0u);
    EXPECT_FALSE(insert("sip:d"));
    // The parked row's key asks, and takes its row.
    EXPECT_TRUE(insert("sip:kept", true));
    EXPECT_EQ(rows(false), segment(false));
    EXPECT_EQ(dh->mGetParkedMoves().mMoved(), 1u);
}

// No database host answers the parked rows' statements: the inserts are
// served and their shadow requests sent all the same; the cause is said
// once; the keys wait, and while the main connection is closed no
// connection is tried for them. Statements that fail are tried again after
// a delay that doubles up to its bound, on the driven clock; once a host
// answers, the rows take their entries without a pass.
TEST_F(DhLocReconTest, AnInsertWhoseParkedRowNoHostTakesIsServedAndItsRowMovedOnceOneDoes) {
    const xui16 mainIdx = gXdiConn.mConnScfg.mDbHostIdx;
    row(false, DH_LOC_KEPT_ROW_ID, "sip:k1", 5, 5);
    row(false, DH_LOC_KEPT_ROW_ID, "sip:k2", 5, 5);
    SldPrcAddr loc = {7, 2};
    ULogCapture logs(0x3F1F00);
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
    SldTblKeyInfo k1 = request(false, "sip:k1"), k2 = request(false, "sip:k2");
    esqlCtlClearRecords();
    EXPECT_EQ(dh->mInsertLoc(&k1, &loc, uFalse), uTrue);
    EXPECT_EQ(dh->mInsertLoc(&k2, &loc, uFalse), uTrue);
    EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 1);
    pump(DhLocParkedMoves::sRetryMaxMs);
    EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 1);
    EXPECT_TRUE(esqlCtlRecords().empty()) << "a host was tried while none answers";
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
    const std::string log = logs.takeAndGoOn();
    const std::string line =
        "MAJ location rows parked past the entries: a key's row could not be reached by its key "
        "(no database host answers";
    EXPECT_NE(log.find(line), log.npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    SldPrcAddr got;
    EXPECT_EQ(dh->mSearchLoc(&k1, &got), uTrue);
    EXPECT_NE(rows(false), segment(false)) << "the rows are still parked";

    // The host answers, but fails the statements ('database is locked'):
    // each try one statement, the tries ever further apart, up to the
    // bound; the main connection stays open on its host.
    auto failingTry = [&] {
        esqlCtlFailNext(DhLocParkedMoves::sConnName, ulpStmt_DIRECT, -1, "HY000",
                        "database is locked");
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 1);
        EXPECT_EQ(onParkedConn(), 1u);
    };
    // Two failures so far (no host), the delay doubling on from them.
    pump((int)DhLocParkedMoves::sRetryMaxMs);
    failingTry();
    xi64 delay = 4 * DhLocParkedMoves::sRetryMinMs;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        pump((int)delay - 1);
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 1);
        EXPECT_EQ(onParkedConn(), 0u) << "tried again before its delay of " << delay << " ms";
        pump(1);
        failingTry();
        delay = std::min<xi64>(2 * delay, DhLocParkedMoves::sRetryMaxMs);
    }
    EXPECT_EQ(delay, (xi64)DhLocParkedMoves::sRetryMaxMs);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1) << "the main connection closed";
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, mainIdx) << "the host was left";
    pump((int)delay);
    EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
    EXPECT_EQ(rows(false), segment(false));
    EXPECT_EQ(dh->mGetParkedMoves().mMoved(), 2u);
    const std::string after = logs.take();
    EXPECT_NE(after.find("MAJ location rows parked past the entries: reached by their key again"),
              std::string::npos)
        << after;
}

// A pass reads the rows, its cursor open on the main connection, while a
// key's parked row is reached by its key and that statement fails (the
// database is locked, as while DBRM writes; or the link is lost): the pass
// goes on to its end, on the same connection and host; the key is tried
// again after its delay, and its row ends at its entry.
TEST_F(DhLocReconTest, AParkedRowsStatementThatFailsNeverEndsARunningPass) {
    const xui16 mainIdx = gXdiConn.mConnScfg.mDbHostIdx;
    const struct {
        const char* name;
        std::function<void()> fault;
    } cases[] = {{"the database is locked",
                  [] {
                      esqlCtlFailNext(DhLocParkedMoves::sConnName, ulpStmt_DIRECT, -1, "HY000",
                                      "database is locked");
                  }},
                 {"the link is lost", [] { esqlCtlLoseLink(DhLocParkedMoves::sConnName); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(clearAll());
        for (int i = 0; i < 40; ++i) {
            const std::string k = "sip:id" + std::to_string(i);
            put(false, k, 6, (xui8)i);
            row(false, (xui32)dh->mGetLocTablesRows().mLocFind(false, k.c_str()), k, 6, (xui32)i);
        }
        row(false, DH_LOC_KEPT_ROW_ID, "sip:p", 5, 5);
        // The record's connection is open before the fault.
        dh->mTableControlTaken();
        SldTblKeyInfo warm = request(false, "sip:warm");
        SldPrcAddr loc = {7, 3};
        ASSERT_EQ(dh->mInsertLoc(&warm, &loc, uFalse), uTrue);
        ASSERT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        pump(50);

        DhLocRecon r(dh.get());
        r.mStart();
        for (int n = 0; n < 5; ++n)
            ASSERT_EQ(r.mStep(1, 1), DhLocRecon::dhReconMore);
        ASSERT_EQ(r.mReading(), uTrue);
        SldTblKeyInfo k = request(false, "sip:p");
        ASSERT_EQ(dh->mInsertLoc(&k, &loc, uFalse), uTrue);
        c.fault();
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 1);
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        for (int n = 0; s == DhLocRecon::dhReconMore && n < 1000; ++n) {
            s = r.mStep(1, 1);
            pump(1);
        }
        EXPECT_EQ(s, DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(r.mTotals[0].mRead, 42u);
        EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
        EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, mainIdx) << "the host was left";
        pump((int)DhLocParkedMoves::sRetryMinMs);
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        pump(50);
        EXPECT_EQ(rows(false), segment(false));
    }
}

// A user's delete of a key the tables lack whose row is parked (kept by a
// pass, refused by a full table, set aside) deletes that row by its key,
// after the answer; the answer stays a failure, as for any key the tables lack. A row of the
// key under an entry's row id is no parked row: left to the passes, as are
// the rows of every other key.
TEST_F(DhLocReconTest, ADeleteOfAKeyTheTablesLackDeletesItsParkedRow) {
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    const xui32 wcCap = dh->mGetLocTablesRows().mLocCapacity(true);
    const struct {
        const char* name;
        bool wc;
        xui32 rowId;
        bool gone;
    } cases[] = {{"an identity kept by a pass", false, DH_LOC_KEPT_ROW_ID, true},
                 {"an identity a full table refused", false, cap, true},
                 {"an identity set aside", false, kAsideRowId, true},
                 {"a wildcard kept by a pass", true, DH_LOC_KEPT_ROW_ID, true},
                 {"a wildcard a full table refused", true, wcCap, true},
                 {"an identity under an entry's row id", false, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(clearAll());
        const std::string key = c.wc ? "sip:o'gone*" : "sip:o'gone";
        const std::string vdn = c.wc ? "v" : "";
        put(c.wc, "sip:held", 6, 1, vdn);
        const xui32 heldAt = (xui32)dh->mGetLocTablesRows().mLocFind(c.wc, "sip:held");
        row(c.wc, heldAt, "sip:held", 6, 1, vdn);
        row(c.wc, DH_LOC_KEPT_ROW_ID, "sip:other", 5, 5, vdn);
        row(c.wc, c.rowId, key, 5, 5, vdn);
        SldTblKeyInfo k = request(c.wc, key, vdn);
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mDeleteLoc(&k), uFalse);
        EXPECT_TRUE(esqlCtlRecords().empty()) << "a statement before the answer";
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        std::set<Row> want = {Row(heldAt, "sip:held", 6, 1, vdn),
                              Row(DH_LOC_KEPT_ROW_ID, "sip:other", 5, 5, vdn)};
        if (!c.gone)
            want.insert(Row(c.rowId, key, 5, 5, vdn));
        EXPECT_EQ(rows(c.wc), want);
    }
}

// Deletes and inserts of keys set aside while a pass reads the rows of a
// doubt, before or after the read reached them, their rows reached by key
// on the ticks after the answers: the count the pass leaves in the segment
// is the rows set aside then, whether this process knew its parked rows (a
// pass had read them) or not (table control moved here). The delete of a
// key set aside is answered from what the process knows, with no
// statement: as a location's where it knows the row (a pass read it, or
// the running read has met it), else as a key the tables lack; its row
// goes either way.
TEST_F(DhLocReconTest, ChangesWhileAPassReadsLeaveTheCountOfRowsSetAsideRight) {
    const struct {
        const char* name;
        bool known;
        int stepsFirst; // steps of one row the pass takes before the changes
        Boolean answer; // the delete of the key set aside
    } cases[] = {{"known, early in the read", true, 1, uTrue},
                 {"known, late in the read", true, 14, uTrue},
                 {"not known, early in the read", false, 1, uFalse},
                 {"not known, late in the read", false, 14, uTrue}};
    DhLocTablesRows& tr = dh->mGetLocTablesRows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(clearAll());
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadSetAside);
        for (int i = 0; i < 5; ++i) {
            const std::string k = "k" + std::to_string(i);
            put(false, k, 6, 1);
            row(false, (xui32)tr.mLocFind(false, k.c_str()), k, 6, 1);
        }
        for (int i = 5; i < 15; ++i)
            row(false, kAsideRowId, "k" + std::to_string(i), 6, 1);
        tr.mSetLocAside(false, 10);
        DhLocRecon r(dh.get());
        if (c.known)
            ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        else
            dh->mTableControlTaken();
        ASSERT_EQ(tr.mLocAside(false), 10u);
        r.mStart();
        for (int n = 0; n < c.stepsFirst; ++n)
            ASSERT_EQ(r.mStep(1, 65536), DhLocRecon::dhReconMore);
        ASSERT_EQ(r.mReading(), uTrue);
        // One set aside deleted, one put back in service, one put back and
        // deleted.
        SldTblKeyInfo gone = request(false, "k7"), back = request(false, "k12"),
                      again = request(false, "k9");
        SldPrcAddr loc = {9, 9};
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mDeleteLoc(&gone), c.answer) << "a location set aside";
        EXPECT_TRUE(esqlCtlRecords().empty()) << "a statement before the answer";
        EXPECT_EQ(dh->mInsertLoc(&back, &loc, uFalse), uTrue);
        EXPECT_EQ(dh->mInsertLoc(&again, &loc, uFalse), uTrue);
        EXPECT_EQ(dh->mDeleteLoc(&again), uTrue);
        DhLocRecon::Step st = DhLocRecon::dhReconMore;
        for (int n = 0; n < 1000 && st == DhLocRecon::dhReconMore; ++n) {
            // A tick: the parked rows' keys, then the pass's step.
            dh->mGetParkedMoves().mStep(1000);
            st = r.mStep(1, 65536);
            pump(1);
        }
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        pump(50);
        EXPECT_EQ(dh->mDeleteLoc(&gone), uFalse) << "deleted once";
        EXPECT_EQ(dh->mDeleteLoc(&again), uFalse) << "deleted once";
        ASSERT_EQ(st, DhLocRecon::dhReconDone) << r.mFailCause();
        EXPECT_EQ(rowsAt(kAsideRowId).size(), 7u);
        EXPECT_EQ(tr.mLocAside(false), 7u);
        EXPECT_EQ(r.mTotals[0].mAsideNow, 7u);
    }
}

// A key this process deleted with success while the tables were not whole,
// whose row its delete missed (DBRM dropped the shadow delete; or a host
// missed the delete by key, and the row came back parked): the passes over
// tables not whole keep the row as a key they may have lost, and the pass
// that makes them whole again deletes it by its key, within that pass. Rows
// of keys nobody here deleted stay kept, counted in the segment with a MAJ
// line when the count changes. A key inserted again after its delete has
// its row as the user's.
TEST_F(DhLocReconTest, AKeyDeletedWhileTheTablesWereNotWholeHasNoRowOnceTheyAreWhole) {
    enum How { dbrmDropped, keptBeforeTheSettle, hostMissedIt, insertedAgain };
    const struct {
        const char* name;
        How how;
    } cases[] = {
        {"DBRM dropped its delete", dbrmDropped},
        {"DBRM dropped its delete, a pass before the settle kept the row", keptBeforeTheSettle},
        {"a host missed its delete by key", hostMissedIt},
        {"inserted again after its delete", insertedAgain}};
    dh->mGetLocDb().mSetMirrorHost(4, uTrue);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(clearAll());
        dh->mGetLocTablesRows().mSetLocKept(false, 0);
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), c.how == hostMissedIt ? dhLocLoadKeeping : dhLocLoadNone);
        // Judged not whole longer ago than the settle, but where a pass must
        // come before it.
        dhSetLocJudged(dh.get(), c.how == keptBeforeTheSettle
                                     ? bkClockWorldMs()
                                     : bkClockWorldMs() - dhLocSettleMs - 1000);
        put(false, "sip:d", 6, 1);
        put(false, "sip:stay", 6, 2);
        const xui32 dAt = (xui32)dh->mGetLocTablesRows().mLocFind(false, "sip:d");
        const xui32 stayAt = (xui32)dh->mGetLocTablesRows().mLocFind(false, "sip:stay");
        row(false, dAt, "sip:d", 6, 1);
        row(false, stayAt, "sip:stay", 6, 2);
        row(false, 50, "sip:lost", 5, 5); // under no entry: a key the tables may have lost

        SldTblKeyInfo d = request(false, "sip:d");
        IpcConn* link = g_IpcConnDbrm;
        if (c.how != hostMissedIt)
            g_IpcConnDbrm = nullptr; // the shadow delete never reaches DBRM
        EXPECT_EQ(dh->mDeleteLoc(&d), uTrue);
        g_IpcConnDbrm = link;
        if (c.how == hostMissedIt) {
            EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
            EXPECT_EQ(rows(false).count(Row(dAt, "sip:d", 6, 1, "")), 0u) << "deleted by key";
            row(false, DH_LOC_KEPT_ROW_ID, "sip:d", 6, 1);
        }
        SldPrcAddr back = {6, 7};
        if (c.how == insertedAgain) {
            EXPECT_EQ(dh->mInsertLoc(&d, &back, uFalse), uTrue);
        }
        DhLocRecon r(dh.get());
        if (c.how == keptBeforeTheSettle) {
            ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
            EXPECT_EQ(dhLocWhole(dh.get()), uFalse);
            EXPECT_EQ(rows(false).count(Row(DH_LOC_KEPT_ROW_ID, "sip:d", 6, 1, "")), 1u);
            dhSetLocJudged(dh.get(), bkClockWorldMs() - dhLocSettleMs - 1000);
        }
        ULogCapture logs(0x3F1F00);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        const std::string log = logs.take();
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue) << log;
        std::set<Row> want = {Row(stayAt, "sip:stay", 6, 2, ""),
                              Row(DH_LOC_KEPT_ROW_ID, "sip:lost", 5, 5, "")};
        const xi64 again = dh->mGetLocTablesRows().mLocFind(false, "sip:d");
        if (c.how == insertedAgain) {
            ASSERT_GE(again, 0);
            want.insert(Row((xui32)again, "sip:d", 6, 7, ""));
        }
        std::set<Row> got;
        for (const Row& row : rows(false))
            if (!dhLocStateRow(std::get<0>(row)))
                got.insert(row);
        EXPECT_EQ(got, want) << log;
        EXPECT_EQ(r.mTotals[0].mPurged, c.how == insertedAgain ? 0u : 1u);
        EXPECT_EQ(r.mTotals[0].mKeptNow, 1u) << "the lost key's row";
        EXPECT_EQ(dh->mGetLocTablesRows().mLocKept(false), 1u);
        EXPECT_EQ(log.find("MAJ location rows kept: 1 identities and 0 wildcard identities (0 and "
                           "0 before) under the kept row id") != log.npos,
                  c.how != keptBeforeTheSettle)
            << log;
        // The next pass finds what this one left: no count line.
        ULogCapture again2(0x3F1F00);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        const std::string log2 = again2.take();
        EXPECT_EQ(log2.find("location rows kept:"), log2.npos) << log2;
        EXPECT_EQ(r.mTotals[0].mPurged, 0u);
    }
}

// A doubt over loaded keys while database host 2 is away: this process
// deletes three of them with success, by their key on host 1, whose
// replication keeps the deletes for host 2. Host 2 comes back without them
// (its replication lags) and is the host the doubt's first pass reads (the
// processes moved there): the pass keeps the rows of the deleted keys
// there, past the entries, and the deletes host 1 then replays there miss
// them (they name the rows as they were). One of the three is inserted
// again meanwhile (its kept row given its entry by its key). The doubt
// settles as a load that finished, and the pass that makes the tables
// whole reads host 1, which lacks those rows: the rows go from host 2 all
// the same, by their key. Where host 2 is away then, the keys stay in mind
// and a pass over whole tables after its return (a minute after the try
// that failed) deletes them: one that reads host 1, or one that repairs
// host 2, marked as having missed changes, and meets them there (the mark
// goes in that pass, the rows before it). No row of the two keys deleted
// is left on either host; the key inserted again keeps its row at its
// entry on both.
TEST_F(DhLocReconTest, AReplicasMissedDeletesLeaveNoRowOnceTheTablesAreWhole) {
    const struct {
        const char* name;
        bool awayAtWhole; // host 2 away when the tables become whole
        bool marked;      // and marked as having missed changes
    } cases[] = {
        {"host 2 answers when the tables become whole", false, false},
        {"host 2 away when the tables become whole, back after", true, false},
        {"host 2 away and marked when the tables become whole, repaired after", true, true}};
    const std::string file[2] = {db, dir.path + "/" + esqlCtlInstanceOf(kH2, kDbPort) + ".db"};
    auto keyRows = [&](int h, const std::string& k) {
        return esqltest::query(file[h], "SELECT mRowId, mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE "
                                        "mIdentity='" +
                                            k + "'");
    };
    // The replication ships on a thread of its own, on the real clock: up
    // to 30 s of it, the world pumped meanwhile (DBRM applies what came).
    auto until = [&](const std::function<bool()>& f) {
        for (int i = 0; i < 15000; ++i) {
            if (f())
                return true;
            pump(1);
            usleep(2000);
        }
        return f();
    };
    auto idle = [&] {
        return until([&] {
            return esqlCtlReplPending(kH1, kDbPort) == 0 && esqlCtlReplPending(kH2, kDbPort) == 0;
        });
    };
    dh->mGetLocDb().mSetMirrorHost(4, uTrue);
    const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
        ASSERT_NO_FATAL_FAILURE(clearAll());
        ASSERT_TRUE(idle());
        dh->mTableControlTaken();
        dhSetLocWhole(dh.get(), uTrue);
        dhtest::putLocState(dh.get(), dhLocLoadNone);
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_NO_FATAL_FAILURE(put(false, keys[i], 6, (xui8)i));
            const xui32 at = (xui32)dh->mGetLocTablesRows().mLocFind(false, keys[i].c_str());
            ASSERT_NO_FATAL_FAILURE(row(false, at, keys[i], 6, (xui32)i));
        }
        ASSERT_TRUE(idle());
        ASSERT_EQ(keyRows(1, "k4").size(), 1u) << "host 2 holds the loaded rows";

        // The doubt; host 2 away while k1..k3 are deleted.
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadDoubt);
        dhSetLocJudged(dh.get(), bkClockWorldMs() - dhLocSettleMs - 1000);
        ASSERT_TRUE(esqlCtlSetReplLag(600000));
        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
        for (const char* k : {"k1", "k2", "k3"}) {
            SldTblKeyInfo d = keyInfo(k);
            ASSERT_EQ(dh->mDeleteLoc(&d), uTrue) << k;
            EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
            EXPECT_TRUE(keyRows(0, k).empty()) << k << " deleted by its key on host 1";
        }
        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
        ASSERT_EQ(keyRows(1, "k1").size(), 1u) << "host 2 back without the deletes";

        // The first pass reads host 2.
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
        DhLocRecon r(dh.get());
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
        insertKey("k3", 9, false);
        // The kept row takes its entry after the answer, as the ticks do it.
        for (int i = 0; i < 100 && dh->mGetParkedMoves().mWaiting(); ++i)
            dh->mGetParkedMoves().mStep(50);
        const xui32 k3At = (xui32)dh->mGetLocTablesRows().mLocFind(false, "k3");
        const std::vector<std::string> k3Row = {std::to_string(k3At) + ":9"};
        EXPECT_EQ(keyRows(1, "k3"), k3Row) << "the insert gives the kept row its entry";
        ASSERT_TRUE(esqlCtlSetReplLag(0));
        ASSERT_TRUE(idle());
        const std::vector<std::string> kept = {std::to_string(DH_LOC_KEPT_ROW_ID) + ":1"};
        ASSERT_EQ(keyRows(1, "k1"), kept) << "host 1's replayed delete missed the moved row";

        // The doubt settles; the processes back on host 1.
        ASSERT_TRUE(dhLocStep(dh.get(), DhLocStep::finished))
            << "the doubt settles as a finished load";
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadKeeping);
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
        if (c.awayAtWhole) {
            ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
        }
        if (c.marked) {
            ASSERT_EQ(dhLocMissedWrite(dhtest::kVc, 1, 0, dh->mGetLocDb().mOwnStamp(), false),
                      xdiRtn_SUCCESS);
        }
        ULogCapture logs(0x3F1F00);
        ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
        if (c.awayAtWhole) {
            EXPECT_EQ(dh->mGetLocTablesRows().mLocParked().mDeletedCount(), 2u)
                << "the keys whose rows host 2 may hold are kept in mind";
            ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
            bktest::DrivenClock::step(60000);
            ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        }
        // DBRM writes k3's row on host 1 (the move by key on host 2 met no
        // row there), and the replication leaves host 2's alone.
        EXPECT_TRUE(until([&] { return keyRows(0, "k3") == k3Row; }));
        ASSERT_TRUE(idle());
        const std::string log = logs.take();
        for (int h = 0; h < 2; ++h) {
            SCOPED_TRACE(h == 0 ? "host 1" : "host 2");
            EXPECT_TRUE(keyRows(h, "k1").empty() && keyRows(h, "k2").empty())
                << "a row of a key deleted with success is left";
            EXPECT_EQ(keyRows(h, "k3"), k3Row) << "the key inserted again lost its row";
        }
        EXPECT_EQ(dh->mGetLocTablesRows().mLocParked().mDeletedCount(), 0u);
        EXPECT_EQ(dh->mGetLocTablesRows().mLocKept(false), 0u);
        // Where the pass reads host 2 (a repair), as rows it read.
        const std::string gone =
            c.marked ? std::string("2 identity and 0 wildcard rows kept or parked past the "
                                   "entries deleted by their key")
                     : std::string("the rows of 2 identity and 0 wildcard keys deleted by their "
                                   "key on database host ") +
                           kH2 + " too";
        EXPECT_NE(log.find("MAJ location rows of keys deleted here with success while the tables "
                           "were not whole: " +
                           gone),
                  log.npos)
            << log;
        EXPECT_EQ(log.find(std::string("not deleted on database host ") + kH2) != log.npos,
                  c.awayAtWhole)
            << log;
        if (c.marked) {
            EXPECT_NE(
                log.find(std::string("MAJ location reconciliation reads database host ") + kH2),
                log.npos)
                << log;
            EXPECT_NE(log.find(std::string("MAJ database host ") + kH2 +
                               " holds what the tables hold again"),
                      log.npos)
                << log;
            const std::vector<std::string> marks = {"0"};
            for (int h = 0; h < 2; ++h)
                EXPECT_EQ(esqltest::query(
                              file[h], "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                           std::to_string(DH_LOC_MISSED_ROW_ID)),
                          marks);
        }
        if (HasFailure())
            std::cerr << log;
        ASSERT_TRUE(esqlCtlSetReplLag(-1));
    }
}

TEST_F(DhLocReconTest, TheCompleteMarkLivesInTheSegment) {
    EXPECT_EQ(dhLocComplete(dh.get()), uFalse);
    dhSetLocComplete(dh.get(), uTrue);
    std::unique_ptr<DhEntity> other = dhtest::spoke();
    EXPECT_EQ(dhLocComplete(other.get()), uTrue);
    dhSetLocComplete(dh.get(), uFalse);
    EXPECT_EQ(dhLocComplete(other.get()), uFalse);
    EXPECT_EQ(dhLocComplete(nullptr), uFalse);
}

// The loading mark is the segment's too, apart from the complete mark: the
// worker, which executes table control while linked, keeps its changes
// from the mirror and refuses deletes while the hub's load is in progress.
TEST_F(DhLocReconTest, TheLoadingMarkLivesInTheSegmentAndHoldsTheWorkersMirror) {
    std::unique_ptr<DhEntity> worker = dhtest::spoke();
    SldTblKeyInfo k;
    memset(&k, 0, sizeof k);
    snprintf(k.mKey, sizeof k.mKey, "sip:w");
    SldPrcAddr loc = {2, 1};
    ASSERT_EQ(worker->mInsertLoc(&k, &loc, uFalse), uTrue);
    pump(50);
    const size_t sent = dbrm->lines.size();
    EXPECT_GT(sent, 0u) << "mirrored while no load is in progress";

    dhtest::putLocState(dh.get(), dhLocLoadRunning);
    EXPECT_EQ((dhLocFacts(worker.get()).mLoading ? uTrue : uFalse), uTrue);
    EXPECT_EQ(worker->mGetLocDb().mXdiLoadPending(), uTrue);
    EXPECT_EQ(dhLocComplete(worker.get()), uFalse) << "two marks";
    dhSetLocComplete(dh.get(), uTrue);
    dhSetLocComplete(dh.get(), uFalse);
    EXPECT_EQ((dhLocFacts(worker.get()).mLoading ? uTrue : uFalse), uTrue)
        << "a start or standby leaves the loading mark";
    SldTblKeyInfo k2 = k;
    snprintf(k2.mKey, sizeof k2.mKey, "sip:w2");
    EXPECT_EQ(worker->mInsertLoc(&k2, &loc, uFalse), uTrue);
    EXPECT_EQ(worker->mDeleteLoc(&k), uFalse);
    pump(50);
    EXPECT_EQ(dbrm->lines.size(), sent) << "nothing reached DBRM";
    SldPrcAddr got;
    EXPECT_EQ(dh->mSearchLoc(&k, &got), uTrue);
    EXPECT_EQ(dh->mSearchLoc(&k2, &got), uTrue);

    dhtest::putLocState(dh.get(), dhLocLoadNone);
    EXPECT_EQ(worker->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(worker->mDeleteLoc(&k), uTrue);
    pump(50);
    EXPECT_GT(dbrm->lines.size(), sent);
    EXPECT_EQ((dhLocFacts(nullptr).mLoading ? uTrue : uFalse), uFalse);
}

// DBRM's link away (no connection object: every shadow request fails) and
// back: the changes answered meanwhile are in the rows right after the
// replay that DBRM CONNECTED starts, before any pass, each key as the
// segment holds it then: a key inserted and deleted has no row, one deleted
// and inserted again has its last location, a delete goes by its key. The
// pass that follows finds nothing to repair.
TEST_F(DhLocReconTest, ChangesWhileDbrmIsAwayAreWrittenByKeyOnItsReturnBeforeAnyPass) {
    insertKey("stay", 1, false);
    insertKey("gone", 1, false);
    insertKey("moved", 1, false);
    insertKey("again", 1, false);
    ASSERT_TRUE(pumpUntil(2000, [&] { return rows(false).size() == 4; }));
    IpcConn* const link = g_IpcConnDbrm;
    ULogCapture logs(0x3F1F00);
    xdiSetShadowConn(nullptr);
    insertKey("new", 2, false);
    insertKey("moved", 5, true);
    SldTblKeyInfo gone = keyInfo("gone");
    ASSERT_EQ(dh->mDeleteLoc(&gone), uTrue);
    insertKey("brief", 3, false);
    SldTblKeyInfo brief = keyInfo("brief");
    ASSERT_EQ(dh->mDeleteLoc(&brief), uTrue);
    SldTblKeyInfo again = keyInfo("again");
    ASSERT_EQ(dh->mDeleteLoc(&again), uTrue);
    insertKey("again", 7, false);
    SldTblKeyInfo w = request(true, "w*", "vdn-w");
    SldPrcAddr wa = {6, 4};
    ASSERT_EQ(dh->mInsertLoc(&w, &wa, uFalse), uTrue);
    EXPECT_EQ(dh->mGetLocMirror().mGetUnmirrored().mSize(), 7u)
        << "each key once: the four sent before the link went, and new, brief and w*";
    EXPECT_NE(rows(false), segment(false)) << "nothing reached the rows";

    xdiSetShadowConn(link);
    xdiShadowLinkUp();
    esqlCtlClearRecords();
    ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
    int steps = 0;
    while (dh->mGetLocMirror().mReplayStep(10) > 0 && ++steps < 1000) {
    }
    EXPECT_FALSE(dh->mGetLocMirror().mReplaying());
    const std::string log = logs.take();
    EXPECT_THAT(log, ::testing::HasSubstr("DBRM link away: location changes not mirrored are "
                                          "recorded by key"));
    EXPECT_THAT(log, ::testing::HasSubstr("location changes not mirrored while DBRM's link was "
                                          "away: 7 keys written to the database by key"));
    EXPECT_EQ(rows(false), segment(false));
    EXPECT_EQ(rows(true), segment(true));
    bool byKey = false;
    for (const EsqlStmtRecord& rec : esqlCtlRecords())
        byKey = byKey || (rec.stmt.find("DELETE") != std::string::npos &&
                          rec.stmt.find("'gone'") != std::string::npos);
    EXPECT_TRUE(byKey) << "the delete names the key";

    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(r.mRepaired(), uFalse) << "the replay left the pass nothing";
}

// A request that went out but that DBRM never applied (in flight when its
// link was reset) is among those written on its return: the sent ones the
// link may still have held join the record.
TEST_F(DhLocReconTest, ARequestSentButNeverAppliedIsWrittenOnDbrmsReturn) {
    ipcPeerDbrmSet(nullptr); // DBRM receives, applies nothing
    insertKey("inflight", 3, false);
    pump(50);
    ipcPeerDbrmSet(&mirror);
    EXPECT_TRUE(rows(false).empty());
    IpcConn* const link = g_IpcConnDbrm;
    xdiSetShadowConn(nullptr);
    xdiSetShadowConn(link);
    ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
    while (dh->mGetLocMirror().mReplayStep(10) > 0) {
    }
    EXPECT_EQ(rows(false), segment(false));
}

// DBRM drops and returns again while a replay runs: the keys the replay
// had yet to write stay (they were out of the record already), the key
// changed meanwhile joins them, and the replay's end leaves the rows as
// the segment holds them.
TEST_F(DhLocReconTest, ASecondReturnDuringAReplayKeepsWhatItHadYetToWrite) {
    IpcConn* const link = g_IpcConnDbrm;
    ULogCapture logs(0x3F1F00);
    xdiSetShadowConn(nullptr);
    for (int i = 0; i < 50; ++i)
        insertKey("k" + std::to_string(i), 1, false);
    xdiSetShadowConn(link);
    xdiShadowLinkUp();
    ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
    ASSERT_GT(dh->mGetLocMirror().mReplayStep(0), 0) << "one key written, 49 left";
    xdiSetShadowConn(nullptr);
    insertKey("late", 2, false);
    insertKey("k49", 3, true); // not written yet, and changed again
    xdiSetShadowConn(link);
    xdiShadowLinkUp();
    ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
    int steps = 0;
    while (dh->mGetLocMirror().mReplayStep(10) > 0 && ++steps < 1000) {
    }
    EXPECT_FALSE(dh->mGetLocMirror().mReplaying());
    EXPECT_EQ(segment(false).size(), 51u);
    EXPECT_EQ(rows(false), segment(false));
    const std::string log = logs.take();
    EXPECT_THAT(log, ::testing::HasSubstr("51 keys written to the database by key")) << log;
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("not written by key"))) << log;
}

// A record given up while a replay still runs (no host took a write of it
// for the bound's wait) gives the replay's rest to the pass as well, with
// its line.
TEST_F(DhLocReconTest, ARecordGivenUpDuringAReplayDropsItsRestWithALine) {
    IpcConn* const link = g_IpcConnDbrm;
    ULogCapture logs(0x3F1F00);
    xdiSetShadowConn(nullptr);
    for (int i = 0; i < 5; ++i)
        insertKey("k" + std::to_string(i), 1, false);
    xdiSetShadowConn(link);
    xdiShadowLinkUp();
    ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
    ASSERT_GT(dh->mGetLocMirror().mReplayStep(0), 0);
    xdiSetShadowConn(nullptr);
    for (int i = 0; i < 3; ++i)
        insertKey("m" + std::to_string(i), 2, false);
    EXPECT_EQ(dh->mGetLocMirror().mRecordKeys(), 7u);
    dh->mGetLocMirror().mGiveUpRecord("no database host took a write of them");
    xdiSetShadowConn(link);
    xdiShadowLinkUp();
    EXPECT_FALSE(dh->mGetLocMirror().mStartReplay());
    EXPECT_FALSE(dh->mGetLocMirror().mReplaying());
    const std::string log = logs.take();
    EXPECT_THAT(log, ::testing::HasSubstr("4 keys not written by key (no database host took"))
        << log;
    EXPECT_THAT(log, ::testing::HasSubstr("the record of 3 keys is dropped")) << log;
    DhLocRecon r(dh.get());
    ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
    EXPECT_EQ(rows(false), segment(false));
}

// DBRM applies a shadow insert of the key it still had between the
// replay's update by key (no row yet) and its insert: the insert meets the
// row, which is the database's answer, not a host that does not answer.
// The update goes once more; a conflict that stays leaves the key to the
// pass with a line. The main connection stays on its host either way.
TEST_F(DhLocReconTest, ARowThatCameBeforeTheReplaysInsertIsAnAnswer) {
    struct Case {
        const char* name;
        bool conflictStays; // the second update conflicts as well
        const char* line;
    };
    const Case cases[] = {
        {"the update again", false, "1 keys written to the database by key"},
        {"left to the pass", true,
         "1 keys not written by key, their rows conflicting with others in the database"},
    };
    IpcConn* const link = g_IpcConnDbrm;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("dup-") + (c.conflictStays ? "s" : "u");
        xdiSetShadowConn(nullptr);
        insertKey(key, 3, false);
        xdiSetShadowConn(link);
        xdiShadowLinkUp();
        const xi64 at = dh->mGetLocTablesRows().mLocFind(false, key.c_str());
        ASSERT_GE(at, 0);
        row(false, (xui32)at, key, 6, 1); // the record DBRM had: an older one
        const xui16 mainIdx = gXdiConn.mConnScfg.mDbHostIdx;
        ULogCapture logs(0x3F1F00);
        ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
        esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, 100, "02000", "no row");
        if (c.conflictStays)
            esqlCtlFailNext(nullptr, ulpStmt_EXEC_IMMEDIATE, -1, "23000", "unique constraint");
        int steps = 0;
        while (dh->mGetLocMirror().mReplayStep(10) > 0 && ++steps < 1000) {
        }
        EXPECT_FALSE(dh->mGetLocMirror().mReplaying());
        EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, mainIdx) << "the host stays";
        EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
        const std::string log = logs.take();
        EXPECT_THAT(log, ::testing::HasSubstr(c.line)) << log;
        EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("no database host took"))) << log;
        if (c.conflictStays) {
            EXPECT_NE(rows(false), segment(false));
            DhLocRecon r(dh.get());
            ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
        }
        EXPECT_EQ(rows(false), segment(false));
    }
}

// Past the sent requests kept (DBRM applies nothing, no count is seen
// applied), the oldest join the record: nothing is given up, no line says
// so, the sent ones stay at their bound, and every key changed reaches the
// database by key from the record.
TEST_F(DhLocReconTest, SentRequestsPastTheirBoundJoinTheRecord) {
    const xui32 was = DhLocUnmirrored::kSentMax;
    DhLocUnmirrored::kSentMax = DhLocUnmirrored::kSentFloor + 20;
    ipcPeerDbrmSet(nullptr); // DBRM receives, applies nothing
    ULogCapture logs(0x3F1F00);
    for (int n = 0; n < 10; ++n)
        for (int i = 0; i < 40; ++i)
            insertKey("k" + std::to_string(i), (xui8)(n + 1), n > 0);
    const DhLocUnmirrored& u = dh->mGetLocMirror().mGetUnmirrored();
    EXPECT_FALSE(u.mOverflowed());
    EXPECT_EQ(u.mSentHeld(), (size_t)DhLocUnmirrored::kSentMax);
    // The 124 oldest requests: every key.
    EXPECT_EQ(u.mSize(), 40u);
    DhLocUnmirrored::kSentMax = was;
    EXPECT_THAT(logs.take(), ::testing::Not(::testing::HasSubstr("not mirrored")));
    ipcPeerDbrmSet(&mirror);
    ASSERT_TRUE(dh->mGetLocMirror().mWriteRecord());
    while (dh->mGetLocMirror().mReplayStep(10) > 0) {
    }
    EXPECT_EQ(segment(false).size(), 40u);
    EXPECT_EQ(rows(false), segment(false));
}

// Past the bound the record keeps every key while a host takes its writes
// (table control waits for it: SldTblCtrl), and the replay writes them all.
// Once given up for a database that took none of them, it is dropped at
// the bound without a line more and the pass writes the changes, until a
// host takes a write again.
TEST_F(DhLocReconTest, PastTheBoundTheRecordIsDroppedOnlyOnceGivenUp) {
    struct Case {
        const char* name;
        bool givenUp;
    };
    const Case cases[] = {
        {"a host takes the writes", false},
        {"given up", true},
    };
    const xui32 was = DhLocUnmirrored::kMaxKeys;
    DhLocUnmirrored::kMaxKeys = 3;
    IpcConn* const link = g_IpcConnDbrm;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULogCapture logs(0x3F1F00);
        xdiSetShadowConn(nullptr);
        if (c.givenUp)
            dh->mGetLocMirror().mGiveUpRecord("no database host took a write of them");
        const std::string p = "r" + std::to_string(round++) + "-";
        for (int i = 0; i < 5; ++i)
            insertKey(p + std::to_string(i), 1, false);
        // Given up: dropped at the bound, nothing noted until it is taken.
        EXPECT_EQ(dh->mGetLocMirror().mRecordKeys(), c.givenUp ? 0u : 5u);
        xdiSetShadowConn(link);
        xdiShadowLinkUp();
        if (!c.givenUp) {
            ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
            int steps = 0;
            while (dh->mGetLocMirror().mReplayStep(10) > 0 && ++steps < 1000) {
            }
            EXPECT_FALSE(dh->mGetLocMirror().mReplaying());
        } else {
            EXPECT_FALSE(dh->mGetLocMirror().mStartReplay());
            EXPECT_TRUE(rows(false).size() < segment(false).size());
            DhLocRecon r(dh.get());
            ASSERT_EQ(runPass(r, 1000, 65536), DhLocRecon::dhReconDone) << r.mFailCause();
            EXPECT_EQ(r.mTotals[0].mInserted, 5u);
            // A host takes a write of the record again: the bound waits
            // again rather than drop it.
            xdiSetShadowConn(nullptr);
            insertKey(p + "after", 1, false);
            xdiSetShadowConn(link);
            xdiShadowLinkUp();
            ASSERT_TRUE(dh->mGetLocMirror().mStartReplay());
            EXPECT_EQ(dh->mGetLocMirror().mReplayStep(10), 0);
            EXPECT_FALSE(dh->mGetLocMirror().mGetUnmirrored().mCapped());
        }
        const std::string log = logs.take();
        EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("of location changes not mirrored: "
                                                             "their record is dropped")))
            << log;
        EXPECT_EQ(rows(false), segment(false));
    }
    DhLocUnmirrored::kMaxKeys = was;
}

// The record's book of keys written by key while a request of theirs sent
// before may still be with DBRM: such a key waits for a count that shows
// that request applied (read however few requests are held), then joins
// the record; a key whose requests were seen applied, or never sent, does
// not wait; the link's end gives the waiting keys to the record; a take
// while the link is up leaves the sent ones to be seen applied.
TEST(DhLocUnmirroredTest, AKeyWrittenByKeyBehindARequestNotSeenAppliedIsWrittenAgain) {
    DhLocUnmirrored u;
    auto keys = [](std::deque<DhLocUnmirrored::Key> q) {
        std::set<std::string> out;
        for (const DhLocUnmirrored::Key& k : q)
            out.insert((k.mWc ? "1" : "0") + k.mKey);
        return out;
    };
    // The count read: {whether it showed requests applied that no earlier
    // read had, whether keys waiting behind them became due}.
    auto applied = [&u](xui64 count) {
        bool due = false;
        const bool fresh = u.mCountApplied(count, &due);
        return std::make_pair(fresh, due);
    };
    u.mSent(false, "early");
    u.mCountSent(10);
    EXPECT_EQ(applied(10), std::make_pair(true, false));
    u.mSent(false, "held");
    u.mSent(true, "held");
    u.mCountSent(20);
    u.mWrittenByKey(false, "early"); // applied: nothing left to undo it
    u.mWrittenByKey(false, "never"); // never sent
    EXPECT_EQ(u.mAfterHeld(), 0u);
    EXPECT_FALSE(u.mWantsCount()) << "three sent, below the floor";
    u.mWrittenByKey(false, "held");
    u.mWrittenByKey(false, "held");
    EXPECT_EQ(u.mAfterHeld(), 1u);
    EXPECT_TRUE(u.mWantsCount());
    EXPECT_EQ(applied(19), std::make_pair(false, false));
    EXPECT_EQ(u.mSize(), 0u);
    std::deque<DhLocUnmirrored::Key> q;
    ASSERT_TRUE(u.mTake(&q, false));
    EXPECT_TRUE(q.empty()) << "the link is up: the sent ones stay";
    EXPECT_EQ(u.mSentHeld(), 3u);
    EXPECT_EQ(applied(20), std::make_pair(true, true));
    EXPECT_EQ(applied(20), std::make_pair(false, false)) << "read again";
    EXPECT_EQ(u.mAfterHeld(), 0u);
    EXPECT_FALSE(u.mWantsCount());
    ASSERT_TRUE(u.mTake(&q, false));
    EXPECT_EQ(keys(q), std::set<std::string>{"0held"});
    u.mWrittenByKey(false, "held"); // its request is seen applied now
    EXPECT_EQ(u.mAfterHeld(), 0u);

    // The link ends before the count shows the request applied.
    u.mSent(true, "lost");
    u.mCountSent(30);
    u.mWrittenByKey(true, "lost");
    EXPECT_EQ(u.mAfterHeld(), 1u);
    ASSERT_TRUE(u.mTake(&q, true));
    EXPECT_EQ(keys(q), (std::set<std::string>{"0early", "0held", "1held", "1lost"}));
    EXPECT_EQ(u.mSentHeld(), 0u);
    EXPECT_EQ(u.mAfterHeld(), 0u);
}

// Keys taken for writes by key where DBRM stalls wait behind the requests
// it holds as any key written by key: a count that shows those applied
// says so apart from what it showed applied, and the keys join the record
// to be written again. Sent requests past their bound join the record,
// which keeps them past its own bound while hosts take its writes (table
// control waits) and drops them once given up.
TEST(DhLocUnmirroredTest, KeysOfAStalledOrSpilledRequestKeepTheRecordsRules) {
    const xi64 all = std::numeric_limits<xi64>::max();
    {
        DhLocUnmirrored u;
        u.mSent(false, "a");
        u.mSent(false, "b");
        u.mSent(false, "a");
        u.mCountSent(10);
        std::deque<DhLocUnmirrored::Key> q;
        EXPECT_EQ(u.mTakeStalled(all, &q), 2u);
        EXPECT_EQ(u.mTakeStalled(all, &q), 0u) << "taken once";
        ASSERT_EQ(q.size(), 2u);
        for (const DhLocUnmirrored::Key& k : q)
            u.mWrittenByKey(k.mWc, k.mKey);
        EXPECT_EQ(u.mAfterHeld(), 2u) << "DBRM still holds their requests";
        EXPECT_TRUE(u.mWantsCount());
        EXPECT_EQ(u.mSize(), 0u);
        bool due = false;
        EXPECT_TRUE(u.mCountApplied(10, &due));
        EXPECT_TRUE(due);
        EXPECT_EQ(u.mAfterHeld(), 0u);
        EXPECT_EQ(u.mSize(), 2u);
    }
    for (const bool givenUp : {false, true}) {
        SCOPED_TRACE(givenUp ? "given up" : "hosts take the writes");
        const xui32 wasKeys = DhLocUnmirrored::kMaxKeys;
        const xui32 wasSent = DhLocUnmirrored::kSentMax;
        DhLocUnmirrored::kMaxKeys = 4;
        DhLocUnmirrored::kSentMax = DhLocUnmirrored::kSentFloor + 8;
        DhLocUnmirrored u;
        if (givenUp)
            u.mCap();
        for (xui32 i = 0; i < DhLocUnmirrored::kSentMax + 10; ++i)
            u.mSent(false, ("s" + std::to_string(i)).c_str());
        EXPECT_EQ(u.mOverflowed(), givenUp);
        EXPECT_EQ(u.mSize(), givenUp ? 0u : 10u);
        EXPECT_EQ(u.mSentHeld(), givenUp ? 0u : (size_t)DhLocUnmirrored::kSentMax);
        if (!givenUp) {
            // The spilled ones go with the stalled ones, each once.
            std::deque<DhLocUnmirrored::Key> q;
            EXPECT_EQ(u.mTakeStalled(all, &q), (size_t)DhLocUnmirrored::kSentMax + 10);
            EXPECT_EQ(u.mSize(), 0u);
        }
        DhLocUnmirrored::kMaxKeys = wasKeys;
        DhLocUnmirrored::kSentMax = wasSent;
    }
}

// The link's end past the record's bound: the record is given up with one
// line, what the link held with it.
// A send refused on a link that stays up (its queue full) notes its key,
// and leaves what went before with DBRM: those keys stay among the sent
// ones, so a later write by key of one of them is written once more after
// its request is seen applied. A link gone takes them into the record.
// A request that leaves the sent ones past their bound before it is seen
// applied keeps its key's guard: a write by key of the key meanwhile (a
// delete by key) is written once more once a count shows it applied, or
// DBRM applying it late would bring the row back.
TEST(DhLocUnmirroredTest, ASpilledRequestKeepsItsKeysGuardUntilSeenApplied) {
    const xui32 was = DhLocUnmirrored::kSentMax;
    DhLocUnmirrored::kSentMax = 2;
    DhLocUnmirrored u;
    u.mSent(false, "k");
    u.mCountSent(5);
    u.mSent(false, "x");
    u.mSent(false, "y"); // k spills into the record
    DhLocUnmirrored::kSentMax = was;
    EXPECT_EQ(u.mSentHeld(), 2u);
    EXPECT_EQ(u.mSize(), 1u);
    u.mWrittenByKey(false, "k");
    EXPECT_EQ(u.mAfterHeld(), 1u) << "the write waits behind the spilled request";
    bool due = false;
    u.mCountApplied(5, &due);
    EXPECT_TRUE(due);
    EXPECT_EQ(u.mAfterHeld(), 0u);
}

TEST(DhLocUnmirroredTest, ASendRefusedOnALinkThatStaysUpLeavesTheSentOnes) {
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "link gone" : "link up");
        DhLocUnmirrored u;
        u.mSent(false, "k");
        u.mCountSent(7);
        u.mNote(false, "other", gone);
        EXPECT_EQ(u.mSentHeld(), gone ? 0u : 1u);
        EXPECT_EQ(u.mSize(), gone ? 2u : 1u);
        u.mWrittenByKey(false, "k");
        EXPECT_EQ(u.mAfterHeld(), gone ? 0u : 1u);
        if (!gone) {
            EXPECT_TRUE(u.mCountApplied(7));
            EXPECT_EQ(u.mSize(), 2u) << "k written once more";
        }
    }
}

TEST(DhLocUnmirroredTest, TheLinksEndPastTheBoundKeepsEveryKeyUnlessGivenUp) {
    // While a host takes the record's writes, the link's end past the bound
    // keeps every key (table control waits for them); once given up (no
    // host took a write), it drops the record, with the lists it walks.
    for (const bool givenUp : {false, true}) {
        SCOPED_TRACE(givenUp ? "given up" : "hosts take the writes");
        const xui32 was = DhLocUnmirrored::kMaxKeys;
        DhLocUnmirrored::kMaxKeys = 3;
        DhLocUnmirrored u;
        if (givenUp)
            u.mCap();
        for (int i = 0; i < 600; ++i)
            u.mSent(false, ("k" + std::to_string(i)).c_str());
        u.mCountSent(10);
        u.mWrittenByKey(false, "k599");
        u.mLinkLost();
        DhLocUnmirrored::kMaxKeys = was;
        EXPECT_EQ(u.mOverflowed(), givenUp);
        EXPECT_EQ(u.mSize(), givenUp ? 0u : 600u);
        EXPECT_EQ(u.mSentHeld(), 0u);
        EXPECT_EQ(u.mAfterHeld(), 0u);
    }
}

} // namespace
