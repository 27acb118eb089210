// User locations of the entity with database use on, against the
// embedded-SQL stand-in: set-up of the tables, insert, search, replace and
// delete with their lines, the activation load with its row-id repair and
// its failures, and the identity table after a writer killed inside its lock.
#include "BkTestWorld.h"
#include "DhLocRecon.h"
#include "DhTestKit.h"
#include "EsqlControl.h"
#include "IpcPeerDbrm.h"
#include "SqliteRows.h"
#include "TestDieInside.h"
#include "XdiApp.h"
#include "XdiFixture.h"

#include <gtest/gtest.h>

#include <utility>

#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

// An identity row of the cluster, as an earlier hub's mirror stored it.
void storeRow(const std::string& key, xui32 rowId, xui32 inst) {
    SLD_SIPMSG_LDINFO_TBL t;
    t.VCID = dhtest::kVc;
    t.mRowId = rowId;
    snprintf(t.mIdentity, sizeof t.mIdentity, "%s", key.c_str());
    t.mVCID = 6;
    t.mInst = inst;
    ASSERT_EQ(t.mInsert(), xdiRtn_SUCCESS);
}

class DhLoc : public XdiFixture {
  protected:
    void SetUp() override {
        XdiFixture::SetUp();
        dhtest::removeSeg();
        setParams();
        gXdiConn.mConnScfg.mDbHostIdx = 1;
    }
    void TearDown() override {
        dh.reset();
        dhtest::removeSeg();
        XdiFixture::TearDown();
    }
    // A hub entity on the segment, its load timers on w where given.
    void makeHub(xui32 uid = 100, BkWorld* w = nullptr) {
        DhInfo i = dhtest::info(0, w);
        DhHubOpt o = {uid, 10, uTrue};
        dh.reset(new DhEntity(DhMode_Hub, &i, &o));
        ASSERT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    }
    static SldTblKeyInfo req(bool wc, const std::string& k, const std::string& vdn = "") {
        SldTblKeyInfo r;
        memset(&r, 0, sizeof r);
        r.mIsWCard = wc ? uTrue : uFalse;
        memcpy(r.mKey, k.data(), std::min(k.size(), sizeof r.mKey));
        memcpy(r.mVDN, vdn.data(), std::min(vdn.size(), sizeof r.mVDN));
        return r;
    }
    // mRowId of every identity row of the cluster, by identity; the marker
    // of a load in progress is no identity.
    std::map<std::string, xui32> storedIds() {
        std::map<std::string, xui32> out;
        SLD_SIPMSG_LDINFO_TBL t;
        for (XdiRtn r = t.mSelect("VCID=%d", dhtest::kVc); r == xdiRtn_SUCCESS; r = t.mSelectNext())
            if (!dhLocStateRow(t.mRowId))
                out[t.mIdentity] = t.mRowId;
        return out;
    }
    // The marker rows as the other database host holds them, or -1.
    static int32_t mateMarkerRows(const char* host = kH2) {
        if (esqltest::connect("MATE", host, kPort, "VORM", "VORMPW").sqlcode != 0)
            return -1;
        const std::string q =
            "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=" + std::to_string(dhtest::kVc) +
            " AND mRowId=4294967295";
        int32_t n = esqltest::count("MATE", q.c_str());
        esqltest::run("MATE", ulpStmt_DISCONNECT);
        return n;
    }
    // The load's marker rows of the cluster (its key checked: for every host,
    // or for one, by its text or an older writer's), or -1.
    static xi32 markerRows() {
        return xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0,
                                   "VCID=%d AND mRowId=%u AND mIdentity LIKE '%.32s%%'",
                                   dhtest::kVc, DH_LOC_LOAD_MARK_ROW_ID, DH_LOC_LOAD_MARK_KEY);
    }
    // Entries k0..k<n-1> of owner {6, 1} put into the identity table as a
    // mate's synchronisation would: no row written, nothing mirrored.
    void putEntries(int n) {
        for (int i = 0; i < n; ++i) {
            std::string k = "k" + std::to_string(i);
            SldPrcAddr a = {6, 1};
            ASSERT_NE(dh->mGetUidHash()->mInsert(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a,
                                                 nullptr, nullptr),
                      nullptr);
        }
    }
    // After a load that met a user's insert (record {9, 9}) of key: the
    // user's record kept, and n stored rows, each under its key's entry.
    void expectUserKeptAndRowsAtEntries(SldTblKeyInfo* key, size_t n) {
        SldPrcAddr got;
        ASSERT_EQ(dh->mSearchLoc(key, &got), uTrue);
        EXPECT_EQ(got.mVC, 9) << "the user's entry is kept";
        auto ids = storedIds();
        ASSERT_EQ(ids.size(), n);
        for (auto& kv : ids)
            ASSERT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    }
    xui32 idxOf(const std::string& k) {
        xui32 idx = 0xFFFFFFFF;
        SldPrcAddr* a = nullptr;
        dh->mGetUidHash()->mLookup(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, &idx,
                                   uFalse);
        return idx;
    }
    // The database file of a host.
    static std::string dbFile(const std::string& host) {
        return esqlCtlDir() + "/" + esqlCtlInstanceOf(host.c_str(), kPort) + ".db";
    }
    // Another writer's marker row (9, 1) under key.
    static std::string foreignMarker(const std::string& key) {
        return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES (" +
               std::to_string(dhtest::kVc) + ",4294967295,'" + key + "',9,1)";
    }
    // A case of a mate's segment begins afresh: no load or doubt of the case
    // before, no rows, no entries, nothing deleted here, the tables not whole
    // and nothing owed.
    void freshMateCase(xui16 mainIdx) {
        dh->mGetLocDb().mXdiLoadStop();
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
        const XdiRtn cleared = xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL");
        ASSERT_TRUE(cleared == xdiRtn_SUCCESS || cleared == xdiRtn_NO_DATA) << cleared;
        ASSERT_EQ(dh->mGetUidHash()->mClean(dhtest::kVc), uTrue);
        dh->mTableControlTaken();
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadNone);
        dhSetLocMarkerOwed(dh.get(), uFalse);
    }
    // Five keys in the tables and 5 + unread rows (k5.. under row ids past
    // the entries; a kept row besides where asked), a load's marker on both
    // hosts and the other host down: the next load is in doubt. The hosts'
    // texts into *mainHost, *otherHost.
    void doubtRows(int unread, bool keptRow, std::string* mainHost, std::string* otherHost) {
        const XdiConnScfg& c = gXdiConn.mConnScfg;
        const xui16 mainIdx = c.mDbHostIdx;
        *mainHost = c.mDbHost[mainIdx];
        *otherHost = c.mDbHost[mainIdx == 0 ? 1 : 0];
        ASSERT_TRUE(esqlCtlSetHostDown(otherHost->c_str(), kPort, false));
        ASSERT_NO_FATAL_FAILURE(freshMateCase(mainIdx));
        dh->mGetLocTablesRows().mSetLocAside(false, 0);
        ASSERT_NO_FATAL_FAILURE(putEntries(5));
        for (int i = 0; i < 5 + unread; ++i) {
            const std::string key = "k" + std::to_string(i);
            ASSERT_NO_FATAL_FAILURE(storeRow(key, i < 5 ? idxOf(key) : (xui32)(50 + i), 1));
        }
        if (keptRow) {
            ASSERT_NO_FATAL_FAILURE(storeRow("kept", DH_LOC_KEPT_ROW_ID, 1));
        }
        const std::string marker =
            foreignMarker(std::string(DH_LOC_LOAD_MARK_KEY, SLD_LOC_TEXT_SIZE - 1));
        ASSERT_TRUE(esqltest::write(dbFile(*otherHost), marker));
        ASSERT_TRUE(esqltest::write(dbFile(*mainHost), marker));
        ASSERT_TRUE(esqlCtlSetHostDown(otherHost->c_str(), kPort, true));
    }
    void doubtOverTenRows(std::string* mainHost, std::string* otherHost) {
        doubtRows(5, false, mainHost, otherHost);
    }
    // One pass to its end, without DBRM.
    void runPass() {
        DhLocRecon pass(dh.get());
        pass.mStart();
        DhLocRecon::Step st = DhLocRecon::dhReconMore;
        for (int n = 0; n < 100 && st == DhLocRecon::dhReconMore; ++n)
            st = pass.mStep(1000, 65536);
    }
    // A mate's tables activated in doubt, each case afresh: k0..k4 held, their
    // rows at their entries; the rows of k5..k<4+unread>, which the tables
    // lack, under idle entries' row ids as a load cut short leaves them; a
    // row a pass kept ("kept"); another writer's marker on both hosts, taken
    // by both, and the other host down (*other: its text). The hub must have
    // its host id and a mate (mSetMirrorHost).
    void enterDoubt(int unread, std::string* other) {
        std::string mainHost;
        ASSERT_NO_FATAL_FAILURE(doubtRows(unread, true, &mainHost, other));
        dh->mXdiLoad();
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadDoubt);
    }
    // The identities set aside, as the segment counts them.
    xui32 asideCount() const { return dh->mGetLocTablesRows().mLocAside(false); }
    std::unique_ptr<DhEntity> dh;
};

TEST_F(DhLoc, InitCreatesBothTablesAndInsertSearchReplaceDeleteKeepTheEntry) {
    LogCapture cap;
    makeHub();
    SLD_SIPMSG_LDINFO_TBL t;
    SLD_UID_WCARD_TBL w;
    EXPECT_EQ(t.mSelect("%s", ""), xdiRtn_NO_DATA) << "the identity table exists";
    EXPECT_EQ(w.mSelect("%s", ""), xdiRtn_NO_DATA) << "the wildcard table exists";

    SldTblKeyInfo a = req(false, "sip:alice");
    SldPrcAddr loc = {4, 2};
    EXPECT_EQ(dh->mInsertLoc(&a, &loc, uFalse), uTrue);
    xui32 idx = idxOf("sip:alice");
    EXPECT_EQ(dh->mInsertLoc(&a, &loc, uFalse), uFalse) << "a present key is refused";
    SldPrcAddr got = {9, 9};
    EXPECT_EQ(dh->mSearchLoc(&a, &got), uTrue);
    EXPECT_EQ(got.mVC, 4);
    EXPECT_EQ(got.mInst, 2);
    SldPrcAddr moved = {5, 1};
    EXPECT_EQ(dh->mInsertLoc(&a, &moved, uTrue), uTrue);
    EXPECT_EQ(idxOf("sip:alice"), idx) << "a replace keeps the entry";
    EXPECT_EQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mRowId, idx);
    EXPECT_STREQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mIdentity, "sip:alice");
    EXPECT_EQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mVCID, 5u);

    SldTblKeyInfo wc = req(true, "!sip:1.*!", "vdn-1");
    EXPECT_EQ(dh->mInsertLoc(&wc, &loc, uFalse), uTrue);
    Boolean isWc = uFalse;
    xc8 vdn[128] = {};
    EXPECT_EQ(dh->mSearchLoc((xc8*)"sip:123", 7, &got, &isWc, vdn), uTrue);
    EXPECT_EQ(isWc, uTrue);
    EXPECT_STREQ(vdn, "vdn-1");
    // An identity longer than the tables' keys is no exact hit, but a
    // wildcard still matches it.
    std::string longId = "sip:1" + std::string(200, '9');
    isWc = uFalse;
    EXPECT_EQ(dh->mSearchLoc(&longId[0], (xui32)longId.size(), &got, &isWc, vdn), uTrue);
    EXPECT_EQ(isWc, uTrue);

    SldTblKeyInfo absent = req(false, "sip:bob");
    EXPECT_EQ(dh->mDeleteLoc(&absent), uFalse);
    EXPECT_EQ(dh->mSearchLoc(&absent, &got), uFalse);
    EXPECT_EQ(got.mVC, 0);
    EXPECT_EQ(dh->mDeleteLoc(&a), uTrue);
    EXPECT_EQ(dh->mSearchLoc(&a, &got), uFalse);
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    EXPECT_HAS(log, "DB3 [uidHashRIdx=" + std::to_string(idx) + "]");
    EXPECT_HAS(log, "DB2 Success! [key=0:sip:alice:][loc=4:2]");
    EXPECT_HAS(log, "MIN FAIL! [key=0:sip:alice:][loc=4:2]");
    EXPECT_HAS(log, "DB2 Success! [key=0|sip:alice|][loc=4:2]");
    EXPECT_HAS(log, "DB2 Success! [key=0:sip:alice:][loc=5:1]");
    EXPECT_HAS(log, "DB3 [uidWcHashRIdx=0]");
    EXPECT_HAS(log, "DB2 Success! [key=0:sip:alice:]\n");
    EXPECT_HAS(log, "FAIL! [key=0:sip:bob:]");
    EXPECT_HAS(log, "FAIL! [key=0|sip:bob|]");
}

TEST_F(DhLoc, AKeyWithoutTerminatorIsRefusedWithABoundedLine) {
    makeHub();
    SldTblKeyInfo r = req(false, std::string(128, 'x'));
    memset(r.mVDN, 'v', sizeof r.mVDN);
    SldPrcAddr loc = {1, 1};
    LogCapture cap;
    EXPECT_EQ(dh->mInsertLoc(&r, &loc, uFalse), uFalse);
    EXPECT_EQ(dh->mDeleteLoc(&r), uFalse);
    EXPECT_EQ(dh->mSearchLoc(&r, &loc), uFalse);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 0u);
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    std::string line = "FAIL! [key=0:" + std::string(128, 'x') + ":" + std::string(128, 'v') + "]";
    EXPECT_HAS(log, line + "[loc=1:1]");
    EXPECT_HAS(log, line + "\n");
}

TEST_F(DhLoc, LoadFillsEmptyTablesAndRepairsStoredRowIds) {
    // Rows stored by an earlier hub, with gaps in their row ids.
    {
        makeHub();
        const char* keys[] = {"u'1", "u2", "u3"};
        xui32 ids[] = {10, 20, 30};
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(storeRow(keys[i], ids[i], (xui32)i));
        SLD_SIPMSG_LDINFO_TBL other;
        other.VCID = dhtest::kVc + 1;
        snprintf(other.mIdentity, sizeof other.mIdentity, "elsewhere");
        ASSERT_EQ(other.mInsert(), xdiRtn_SUCCESS);
        SLD_UID_WCARD_TBL w;
        w.VCID = dhtest::kVc;
        w.mRowId = 0;
        snprintf(w.mWCard, sizeof w.mWCard, "!w.*!");
        snprintf(w.mVDN, sizeof w.mVDN, "%s", std::string(128, 'v').c_str());
        ASSERT_EQ(w.mInsert(), xdiRtn_SUCCESS);
    }
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 3u);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(true), 1u);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), 3u);
    for (auto& kv : ids)
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    SldPrcAddr loc;
    Boolean isWc = uFalse;
    xc8 vdn[128] = {};
    ASSERT_EQ(dh->mSearchLoc((xc8*)"wx", 2, &loc, &isWc, vdn), uTrue);
    EXPECT_EQ(std::string(vdn), std::string(127, 'v'));
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    EXPECT_HAS(log, "loading... user location info. from CSM [mUid=3][mUidWc=1]");
    EXPECT_HAS(log, "cut to 127");

    // A table that holds entries: nothing more is loaded.
    EXPECT_EQ(dh->mXdiLoad(), uFalse);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 3u);
}

// Wildcard rows stored at other row ids than the entries the load gives
// them: each row's id becomes its entry's index, and the update keeps the
// row's VDN as the entry holds it (a 128-character one cut to 127).
TEST_F(DhLoc, LoadRepairsWildcardRowIdsAndKeepsTheirVdn) {
    makeHub();
    const std::string longVdn(128, 'v');
    const struct {
        const char* card;
        xui32 rowId;
        std::string vdn;
        std::string held;
    } rows[] = {{"!a.*!", 10, "vdn-a", "vdn-a"}, {"!b.*!", 20, longVdn, longVdn.substr(0, 127)}};
    for (const auto& r : rows) {
        SLD_UID_WCARD_TBL w;
        w.VCID = dhtest::kVc;
        w.mRowId = r.rowId;
        snprintf(w.mWCard, sizeof w.mWCard, "%s", r.card);
        memset(w.mVDN, 0, sizeof w.mVDN);
        memcpy(w.mVDN, r.vdn.data(), r.vdn.size());
        w.mVCID = 6;
        w.mInst = 2;
        ASSERT_EQ(w.mInsert(), xdiRtn_SUCCESS);
    }
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocTablesRows().mLocHeld(true), 2u);
    std::map<std::string, std::pair<xui32, std::string>> stored;
    SLD_UID_WCARD_TBL t;
    for (XdiRtn r = t.mSelect("VCID=%d", dhtest::kVc); r == xdiRtn_SUCCESS; r = t.mSelectNext())
        stored[std::string(t.mWCard, strnlen(t.mWCard, sizeof t.mWCard))] = {
            t.mRowId, std::string(t.mVDN, strnlen(t.mVDN, sizeof t.mVDN))};
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& r : rows) {
        xui32 idx = 0xFFFFFFFF;
        SldWcData* d = nullptr;
        ASSERT_EQ(dh->mGetUidWcHash()->mLookup(dhtest::kVc, (void*)r.card, (xui32)strlen(r.card),
                                               &d, nullptr, &idx, uFalse),
                  uTrue)
            << r.card;
        EXPECT_EQ(stored[r.card].first, idx) << r.card;
        EXPECT_EQ(stored[r.card].second, r.held) << r.card;
        EXPECT_EQ(d->mAddr.mVC, 6) << r.card;
    }
}

// More stored rows than the table holds: the rows left out keep no row id
// that an entry's shadow requests would name.
TEST_F(DhLoc, RowsLeftOutOfAFullTableGiveUpTheirRowIds) {
    makeHub();
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    ASSERT_GT(cap, 0u);
    ASSERT_LT(cap, 100000u);
    for (xui32 i = 0; i <= cap; ++i)
        ASSERT_NO_FATAL_FAILURE(storeRow("k" + std::to_string(i), i % cap, 7));
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocTablesRows().mLocHeld(false), cap);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), (size_t)cap + 1);
    std::map<xui32, std::string> owner;
    xui32 leftOut = 0;
    for (auto& kv : ids) {
        xui32 idx = idxOf(kv.first);
        if (idx == 0xFFFFFFFF) {
            ++leftOut;
            EXPECT_EQ(kv.second, cap) << kv.first;
            continue;
        }
        EXPECT_EQ(kv.second, idx) << kv.first;
        EXPECT_TRUE(owner.emplace(kv.second, kv.first).second) << "row id " << kv.second;
    }
    EXPECT_EQ(leftOut, 1u);
}

// The rows a full table left out are parked in steps after the user port
// opened. A user who meanwhile deleted a key and put a left-out key in its
// entry has that key in the table: its row takes the entry's index (and
// the user's record), where a delete by row id reaches it, not the park.
TEST_F(DhLoc, ALeftOutRowWhoseKeyAUserPutInMeanwhileTakesItsEntry) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    ASSERT_GT(cap, 1u);
    for (xui32 i = 0; i <= cap; ++i)
        ASSERT_NO_FATAL_FAILURE(storeRow("k" + std::to_string(i), i % cap, 7));
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue) << "the park waits for the loop";
    std::string out;
    for (xui32 i = 0; i <= cap && out.empty(); ++i)
        if (idxOf("k" + std::to_string(i)) == 0xFFFFFFFFu)
            out = "k" + std::to_string(i);
    ASSERT_FALSE(out.empty());
    const std::string other = out == "k1" ? "k2" : "k1";
    SldTblKeyInfo gone = req(false, other);
    ASSERT_EQ(dh->mDeleteLoc(&gone), uTrue);
    SldTblKeyInfo back = req(false, out);
    SldPrcAddr mine = {9, 9};
    ASSERT_EQ(dh->mInsertLoc(&back, &mine, uFalse), uTrue);
    ASSERT_TRUE(bktest::DrivenClock::advanceUntil(
        60000, [w] { bktest::pass(w); },
        [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
    ASSERT_NO_FATAL_FAILURE(expectUserKeptAndRowsAtEntries(&back, (size_t)cap));
    SLD_SIPMSG_LDINFO_TBL row;
    ASSERT_EQ(row.mSelect("VCID=%d AND mIdentity='%s'", dhtest::kVc, out.c_str()), xdiRtn_SUCCESS);
    EXPECT_EQ(row.mVCID, 9u);
    EXPECT_EQ(row.mInst, 9u);
}

// The load reads a few rows ahead of placing them: every row, whichever way
// it goes (its own entry, an idle one once every row has had its own, or
// left out of the full table), must go with its own key and record, not
// those of a row read after it. More rows of both tables than their
// entries, each with a record of its own, ids scattered, some another
// row's or past the entries.
TEST_F(DhLoc, EveryRowReadAheadIsPlacedOrLeftOutWithItsOwnKeyAndRecord) {
    struct Stored {
        xui32 rowId;
        xui32 inst;
        std::string vdn;
    };
    ASSERT_NO_FATAL_FAILURE(makeHub(100));
    std::map<std::string, Stored> rows[2];
    for (int wc = 0; wc < 2; ++wc) {
        const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(wc != 0);
        ASSERT_GT(cap, 4u);
        ASSERT_LT(cap, 250u) << "one instance number a row";
        // Every fourth row takes the id of the row two before it or, at
        // times, one past the entries: cap rows and a quarter more.
        std::vector<xui32> ids;
        for (xui32 i = 0; ids.size() < cap + cap / 4; ++i)
            ids.push_back(i % 4 != 3   ? (i * 7919) % cap
                          : i % 8 == 7 ? cap + i
                                       : ids[ids.size() - 2]);
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string key = (wc ? "!w" : "u") + std::to_string(i) + (wc ? ".*!" : "");
            Stored r = {ids[i], (xui32)i + 1, ""};
            if (wc != 0) {
                // One VDN of 128 characters: the entry holds 127.
                r.vdn = i == 1 ? std::string(128, 'v') : "vdn-" + std::to_string(i);
                SLD_UID_WCARD_TBL w;
                w.VCID = dhtest::kVc;
                w.mRowId = r.rowId;
                snprintf(w.mWCard, sizeof w.mWCard, "%s", key.c_str());
                memset(w.mVDN, 0, sizeof w.mVDN);
                memcpy(w.mVDN, r.vdn.data(), r.vdn.size());
                w.mVCID = 6;
                w.mInst = r.inst;
                ASSERT_EQ(w.mInsert(), xdiRtn_SUCCESS);
            } else {
                ASSERT_NO_FATAL_FAILURE(storeRow(key, r.rowId, r.inst));
            }
            rows[wc][key] = r;
        }
    }
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    for (int wc = 0; wc < 2; ++wc) {
        SCOPED_TRACE(wc ? "wildcards" : "identities");
        const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(wc != 0);
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(wc != 0), cap);
        // The rows as stored after the load: only row ids may differ.
        std::map<std::string, Stored> after;
        if (wc != 0) {
            SLD_UID_WCARD_TBL t;
            for (XdiRtn r = t.mSelect("VCID=%d", dhtest::kVc); r == xdiRtn_SUCCESS;
                 r = t.mSelectNext())
                after[std::string(t.mWCard, strnlen(t.mWCard, sizeof t.mWCard))] = {
                    t.mRowId, t.mInst, std::string(t.mVDN, strnlen(t.mVDN, sizeof t.mVDN))};
        } else {
            SLD_SIPMSG_LDINFO_TBL t;
            for (XdiRtn r = t.mSelect("VCID=%d", dhtest::kVc); r == xdiRtn_SUCCESS;
                 r = t.mSelectNext())
                if (!dhLocStateRow(t.mRowId))
                    after[t.mIdentity] = {t.mRowId, t.mInst, ""};
        }
        ASSERT_EQ(after.size(), rows[wc].size());
        xui32 leftOut = 0;
        for (const auto& kv : rows[wc]) {
            const std::string& key = kv.first;
            const Stored& was = kv.second;
            const Stored& now = after[key];
            xui32 idx = 0xFFFFFFFF;
            xui32 inst = 0;
            std::string vdn;
            if (wc != 0) {
                SldWcData* d = nullptr;
                if (dh->mGetUidWcHash()->mLookup(dhtest::kVc, (void*)key.data(), (xui32)key.size(),
                                                 &d, nullptr, &idx, uFalse) == uTrue) {
                    inst = d->mAddr.mInst;
                    vdn.assign(d->mVdn, strnlen(d->mVdn, sizeof d->mVdn));
                }
            } else {
                idx = idxOf(key);
                if (idx != 0xFFFFFFFF)
                    inst = dh->mGetUidHash()->mGetGenBasePtrByIdx(dhtest::kVc, idx)->mInst;
            }
            // A row moved to its entry is written with the entry's
            // record (a VDN cut to 127); any other keeps its own.
            EXPECT_EQ(now.inst, was.inst) << key;
            const bool moved = idx != 0xFFFFFFFF && idx != was.rowId;
            EXPECT_EQ(now.vdn, moved ? was.vdn.substr(0, 127) : was.vdn) << key;
            if (idx == 0xFFFFFFFF) {
                ++leftOut;
                EXPECT_EQ(now.rowId, std::max(was.rowId, cap))
                    << key << ": left out, its id names no entry";
                continue;
            }
            EXPECT_EQ(now.rowId, idx) << key;
            EXPECT_EQ(inst, was.inst) << key;
            EXPECT_EQ(vdn, was.vdn.substr(0, 127)) << key;
        }
        EXPECT_EQ(leftOut, rows[wc].size() - cap);
    }
}

// Of two rows with one stored id, the one the database gives first keeps
// the entry, also where the two are read in different batches of the
// read-ahead. Keys in insertion order and ids rising with them: the
// database gives them in that order whichever way it reads the table.
TEST_F(DhLoc, OfTwoRowsWithOneIdTheFirstReadKeepsItsEntryAcrossTheReadAhead) {
    ASSERT_NO_FATAL_FAILURE(makeHub(100));
    // k08 repeats k07's id and k16 repeats k15's: each pair lies across
    // two batches of eight.
    for (int i = 0; i < 40; ++i) {
        char key[8];
        snprintf(key, sizeof key, "k%02d", i);
        ASSERT_NO_FATAL_FAILURE(storeRow(key, (xui32)(i == 8 || i == 16 ? i - 1 : i), 1));
    }
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(idxOf("k07"), 7u);
    EXPECT_EQ(idxOf("k15"), 15u);
    for (const char* moved : {"k08", "k16"}) {
        EXPECT_NE(idxOf(moved), 0xFFFFFFFFu) << moved;
        EXPECT_NE(idxOf(moved), idxOf(moved[2] == '8' ? "k07" : "k15")) << moved;
    }
    for (int i : {0, 9, 17, 39}) {
        char key[8];
        snprintf(key, sizeof key, "k%02d", i);
        EXPECT_EQ(idxOf(key), (xui32)i) << key;
    }
}

// The row images that a location change sends to DBRM, field by field, in
// one row buffer a table that each change fills again: a wildcard's VDN is
// the request's cut to 127 characters, and a shorter text after a longer
// one leaves nothing of it behind.
TEST_F(DhLoc, EachLocationChangeSendsItsRowImageWhole) {
    makeHub();
    auto text = [](const std::string& s) {
        std::string f(128, '\0');
        memcpy(&f[0], s.data(), std::min<size_t>(s.size(), 128));
        return f;
    };
    const std::string longKey(127, 'w'), longVdn(128, 'v');
    struct Case {
        bool wc;
        std::string key, vdn;
        Boolean overWrite;
        SldPrcAddr loc;
        std::string imageVdn; // wildcards
    };
    const Case cases[] = {
        {true, "!sip:1.*!", longVdn, uFalse, {4, 2}, std::string(127, 'v')},
        {true, "!sip:1.*!", "vdn-2", uTrue, {5, 1}, "vdn-2"},
        {true, longKey, "", uFalse, {6, 3}, ""},
        {false, "sip:alice", "", uFalse, {4, 2}, ""},
        {false, longKey, "ignored", uFalse, {7, 9}, ""},
        {false, "sip:alice", "", uTrue, {8, 1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + (c.overWrite == uTrue ? " replaced" : " inserted"));
        SldTblKeyInfo r = req(c.wc, c.key, c.vdn);
        SldPrcAddr loc = c.loc;
        ASSERT_EQ(dh->mInsertLoc(&r, &loc, c.overWrite), uTrue);
        if (c.wc) {
            xui32 idx = 0xFFFFFFFF;
            SldWcData* d = nullptr;
            ASSERT_EQ(dh->mGetUidWcHash()->mLookup(dhtest::kVc, (void*)c.key.data(),
                                                   (xui32)c.key.size(), &d, nullptr, &idx, uFalse),
                      uTrue);
            const SLD_UID_WCARD_TBL_SHADOW_TYPE& s = SLD_UID_WCARD_TBL_SHADOW;
            EXPECT_EQ(s.VCID, dhtest::kVc);
            EXPECT_EQ(s.mRowId, idx);
            EXPECT_EQ(std::string(s.mWCard, 128), text(c.key));
            EXPECT_EQ(std::string(s.mVDN, 128), text(c.imageVdn));
            EXPECT_EQ(s.mVCID, (xui32)c.loc.mVC);
            EXPECT_EQ(s.mInst, (xui32)c.loc.mInst);
        } else {
            const SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE& s = SLD_SIPMSG_LDINFO_TBL_SHADOW;
            EXPECT_EQ(s.VCID, dhtest::kVc);
            EXPECT_EQ(s.mRowId, idxOf(c.key));
            EXPECT_EQ(std::string(s.mIdentity, 128), text(c.key));
            EXPECT_EQ(s.mVCID, (xui32)c.loc.mVC);
            EXPECT_EQ(s.mInst, (xui32)c.loc.mInst);
        }
    }
}

// Shadow bodies for the DBRM mirror of the identity table.
std::string shadowBody(XdiCmd cmd, xui32 rowId, const void* data, xui32 len) {
    std::string b(XDI_RQ_EXEC_SQL_HEAD + len, '\0');
    XdiRqExecSql* h = reinterpret_cast<XdiRqExecSql*>(&b[0]);
    h->command = cmd;
    snprintf(h->tblName, sizeof h->tblName, "SLD_SIPMSG_LDINFO_TBL");
    h->vcId = dhtest::kVc;
    h->rowId = rowId;
    h->dataLen = len;
    if (len > 0)
        memcpy(&b[XDI_RQ_EXEC_SQL_HEAD], data, len);
    return b;
}

std::string shadowCreate() {
    XdiColMeta cols[5];
    memset(cols, 0, sizeof cols);
    const char* names[] = {"VCID", "mRowId", "mIdentity", "mVCID", "mInst"};
    const xi32 types[] = {4, 8, 1, 8, 8}, sizes[] = {1, 4, 128, 4, 4}, offs[] = {0, 4, 8, 136, 140},
               keyBits[] = {0x10, 0, 0x11, 0, 0};
    for (int i = 0; i < 5; ++i) {
        snprintf(cols[i].colName, sizeof cols[i].colName, "%s", names[i]);
        cols[i].colType = (XdiColType)types[i];
        cols[i].colSize = sizes[i];
        cols[i].colOffset = offs[i];
        cols[i].colKey = keyBits[i];
    }
    XdiTblMeta meta;
    memset(&meta, 0, sizeof meta);
    snprintf(meta.tblName, sizeof meta.tblName, "SLD_SIPMSG_LDINFO_TBL");
    meta.rowMaxCnt = 100;
    meta.rowSize = 144;
    meta.colCnt = 5;
    std::string create((const char*)&meta, sizeof meta);
    create.append((const char*)cols, sizeof cols);
    return shadowBody(XDI_CMD_CREATE_SHADOW, 0, create.data(), (xui32)create.size());
}

// The DBRM mirror applies an identity update after a load whose stored row
// ids had gaps: only the updated identity's row changes.
TEST_F(DhLoc, AnUpdateAfterALoadReachesOnlyItsOwnRowThroughTheMirror) {
    makeHub();
    const char* keys[] = {"u1", "u2", "u3"};
    const xui32 ids[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(storeRow(keys[i], ids[i], (xui32)i));
    ASSERT_EQ(dh->mXdiLoad(), uTrue);

    IpcPeerDbrm mirror;
    std::string why;
    ASSERT_TRUE(mirror.open(esqlCtlDir() + "/" + esqlCtlInstanceOf(kH1, kPort) + ".db", &why))
        << why;
    std::string b = shadowCreate();
    ASSERT_TRUE(mirror.apply(b.data(), (xui32)b.size(), &why)) << why;

    SldTblKeyInfo r = req(false, "u2");
    SldPrcAddr loc = {9, 8};
    ASSERT_EQ(dh->mInsertLoc(&r, &loc, uTrue), uTrue);
    b = shadowBody(XDI_CMD_UPDATE_SHADOW, SLD_SIPMSG_LDINFO_TBL_SHADOW.mRowId,
                   &SLD_SIPMSG_LDINFO_TBL_SHADOW, 144);
    ASSERT_TRUE(mirror.apply(b.data(), (xui32)b.size(), &why)) << why;

    SLD_SIPMSG_LDINFO_TBL t;
    std::map<std::string, std::pair<xui32, xui32>> rows;
    for (XdiRtn x = t.mSelect("VCID=%d", dhtest::kVc); x == xdiRtn_SUCCESS; x = t.mSelectNext())
        rows[t.mIdentity] = {t.mVCID, t.mInst};
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["u1"], std::make_pair(6u, 0u));
    EXPECT_EQ(rows["u2"], std::make_pair(9u, 8u));
    EXPECT_EQ(rows["u3"], std::make_pair(6u, 2u));
}

// ---------------------------------------------------------- load failures

// Identity rows k0..k<n-1> of the cluster, stored with row ids from `id`.
void storeRows(int n, xui32 (*id)(int)) {
    for (int i = 0; i < n; ++i)
        ASSERT_NO_FATAL_FAILURE(storeRow("k" + std::to_string(i), id(i), 1));
}

xi32 rowsWhere(const char* cond) {
    return xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0, "VCID=%d AND %s", dhtest::kVc, cond);
}

// Key UPDATEs of location rows recorded since the last clear: the row-id
// fixes of a load.
size_t keyUpdates() {
    size_t n = 0;
    for (auto& r : esqlCtlRecords())
        if (r.stmt.rfind("UPDATE SLD_SIPMSG_LDINFO_TBL", 0) == 0 &&
            r.stmt.find("mIdentity=") != std::string::npos)
            ++n;
    return n;
}

// Each row goes to the entry its stored row id names, gaps and all, so the
// activation's load writes no row: the user port may open at the speed of
// reading. Rows that cannot go there (an id another row has taken, an id
// past the entries) take idle entries once every row has had its own, and
// their ids are fixed in steps afterwards, while deletes wait and changes
// stay off the mirror. A row a pass kept is no location: left, and counted.
TEST_F(DhLoc, ALoadPutsEachRowAtTheEntryItsRowIdNamesAndFixesOnlyTheRest) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    const xui32 capacity = dh->mGetLocTablesRows().mLocCapacity(false);
    storeRows(10, [](int i) { return (xui32)(i * 2); });
    struct Extra {
        const char* key;
        xui32 rowId;
    } extras[] = {{"dup", 4}, {"far", capacity + 50}, {"kept", DH_LOC_KEPT_ROW_ID}};
    for (const Extra& e : extras)
        ASSERT_NO_FATAL_FAILURE(storeRow(e.key, e.rowId, 9));
    int done = 0;
    dh->mGetLocDb().mSetLoadDoneHook([](void* n) { ++*static_cast<int*>(n); }, &done);
    esqlCtlClearRecords();
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(keyUpdates(), 0u) << "no row was written before the user port opens";
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 12u);
    for (int i = 0; i < 10; ++i) {
        if (i == 2)
            continue;
        EXPECT_EQ(idxOf("k" + std::to_string(i)), (xui32)(i * 2)) << i;
    }
    // k2 and dup share a row id: whichever the database gives first has its
    // entry, the other an idle one.
    const bool k2First = idxOf("k2") == 4;
    EXPECT_EQ(idxOf(k2First ? "dup" : "k2") != 0xFFFFFFFFu && idxOf(k2First ? "dup" : "k2") != 4,
              true);
    EXPECT_EQ(idxOf("kept"), 0xFFFFFFFFu) << "a kept row is no location";
    EXPECT_NE(idxOf("far"), 0xFFFFFFFFu);
    // The two rows' ids are fixed in steps. A delete meanwhile goes by its
    // key, committed before it is answered: by row id it would reach the
    // other key's row (the second row still names the first one's entry).
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    SldTblKeyInfo k2 = req(false, "k2");
    EXPECT_EQ(dh->mDeleteLoc(&k2), uTrue);
    EXPECT_EQ(rowsWhere("mIdentity='k2'"), 0);
    EXPECT_EQ(rowsWhere("mIdentity='dup'"), 1) << "the other key's row under its row id stays";
    EXPECT_EQ(idxOf("k2"), 0xFFFFFFFFu);
    for (int n = 0; n < 100 && dh->mGetLocDb().mXdiLoadPending() == uTrue; ++n)
        bktest::advance(w, 20);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(done, 1) << "the caller learns when the fixes are done";
    EXPECT_EQ(keyUpdates(), k2First ? 2u : 1u) << "only the rows that moved, and are still held";
    auto ids = storedIds();
    for (auto& kv : ids) {
        if (kv.first == "kept")
            continue;
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    }
    EXPECT_EQ(ids["kept"], DH_LOC_KEPT_ROW_ID);
    EXPECT_HAS(log, "identities 12 loaded, 0 present, 0 over-long skipped, 0 refused, 1 kept "
                    "rows left");
    EXPECT_HAS(log, "MAJ location load left 1 rows a pass kept");
    SldTblKeyInfo dup = req(false, "dup");
    EXPECT_EQ(dh->mDeleteLoc(&dup), uTrue) << "mirrored again";
    if (HasFailure())
        std::cerr << log;
}

// A row whose identity is longer than its field (the table does not stop
// it) is lost to the load, and only that row; its row id leaves the range
// of entry indices.
TEST_F(DhLoc, AnOverLongRowIsSkippedWithALineAndTheOthersLoad) {
    makeHub();
    storeRows(50, [](int i) { return (xui32)i; });
    ASSERT_EQ(xdiAltibaseSQLExecute("INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,"
                                    "mVCID,mInst) VALUES (%d, 50, '%s', 6, 1)",
                                    dhtest::kVc, std::string(200, 'z').c_str()),
              xdiRtn_SUCCESS);
    for (int i = 50; i < 100; ++i)
        ASSERT_NO_FATAL_FAILURE(storeRow("k" + std::to_string(i), (xui32)i + 1, 1));
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 100u);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_HAS(log, "MAJ FAIL! row skipped: row ");
    EXPECT_HAS(log, "of SLD_SIPMSG_LDINFO_TBL: a text longer than its field (1:01004)");
    EXPECT_HAS(log, "identities 100 loaded, 0 present, 1 over-long skipped, 0 refused");
    EXPECT_HAS(log, "INF loading... user location info. from CSM [mUid=100][mUidWc=0]");
    for (auto& kv : storedIds())
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    const xui32 cap0 = dh->mGetLocTablesRows().mLocCapacity(false);
    EXPECT_EQ(rowsWhere(("mRowId=" + std::to_string(cap0)).c_str()), 1)
        << "the over-long row names no entry";
    if (HasFailure())
        std::cerr << log;
}

// A failed read ends the load with a MAJ line; activation goes on, and the
// load is retried 5 s later on the event world, the connection opened again
// first. The retry runs although the table now holds an entry, skips the
// key a user inserted meanwhile and loads the others. (The load's first
// fetch is its look for its marker row.)
TEST_F(DhLoc, AFailedFetchIsRetriedAfterFiveSecondsUntilEveryRowIsLoaded) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    storeRows(30, [](int i) { return (xui32)(i + 40); });
    // The link lost on both hosts: the activation's load tries the other
    // host once before the user port opens.
    for (int host = 0; host < 2; ++host)
        esqlCtlFailNext(nullptr, ulpStmt_FETCH, -1, "08S01", "link lost");
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 0u);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0) << "a lost link closes the connection";
    std::string log = cap.stop();
    EXPECT_HAS(log, "MAJ FAIL! loading... user location info. from CSM [mUid=0][mUidWc=0]: "
                    "the load's marker row not written (6); retried every 5 s");
    EXPECT_EQ(log.find("INF loading..."), log.npos);
    EXPECT_EQ(log.find("INF location load totals"), log.npos);
    // The load's last line says it failed.
    std::string last;
    for (size_t at = 0; (at = log.find("(DhLocDb.cpp", at)) != std::string::npos; ++at)
        last = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(last.find("MAJ FAIL! loading..."), last.npos) << last;

    // A user's insert while the retry waits; its key is one of the rows.
    SldTblKeyInfo k7 = req(false, "k7");
    SldPrcAddr mine = {9, 9};
    ASSERT_EQ(dh->mInsertLoc(&k7, &mine, uFalse), uTrue);

    LogCapture cap2;
    bktest::advance(w, 4900);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue) << "not before 5 s";
    bktest::advance(w, 200);
    // The retry runs in slices of real time: as many as this machine needs.
    for (int i = 0; i < 1000 && dh->mGetLocDb().mXdiLoadPending() == uTrue; ++i)
        bktest::advance(w, 10);
    log = cap2.stop();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 30u);
    SldPrcAddr got;
    ASSERT_EQ(dh->mSearchLoc(&k7, &got), uTrue);
    EXPECT_EQ(got.mVC, 9) << "the present entry is kept";
    EXPECT_HAS(log, "location load from the database: retry 1 [mUid=1][mUidWc=0]");
    EXPECT_HAS(log, "identities 29 loaded, 1 present, 0 over-long skipped, 0 refused");
    EXPECT_HAS(log, "INF loading... user location info. from CSM [mUid=30][mUidWc=0]");
    for (auto& kv : storedIds())
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    EXPECT_EQ(markerRows(), 0) << "the marker goes with the completed load";
    // Nothing more is armed.
    LogCapture cap3;
    bktest::advance(w, 5100);
    EXPECT_EQ(cap3.stop().find("retry"), std::string::npos);
    if (HasFailure())
        std::cerr << log;
}

// A load retried while users are served runs in steps on the event world,
// the loop serving others between them; a user's insert between two steps
// is looked up by the rest of the load (its entry kept), and every row ends
// at its entry's index.
TEST_F(DhLoc, ARetriedLoadRunsInStepsAndMeetsUsersBetweenThem) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(4000, w));
    const int kRows = 3000;
    storeRows(kRows, [](int i) { return (xui32)(kRows - 1 - i); });
    // The link lost on both hosts: the activation's load tries the other
    // host once before the user port opens.
    for (int host = 0; host < 2; ++host)
        esqlCtlFailNext(nullptr, ulpStmt_FETCH, -1, "08S01", "link lost");
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    const xui32 saved = DhLocDb::sLoadSliceMs;
    DhLocDb::sLoadSliceMs = 0; // each step: the least it takes
    auto held = [&] { return dh->mGetLocTablesRows().mLocHeld(false); };
    ASSERT_TRUE(bktest::DrivenClock::advanceUntil(
        6000, [w] { bktest::pass(w); }, [&] { return held() > 0; }));
    const xui32 first = held();
    EXPECT_LT(first, (xui32)kRows) << "one step, then the loop";
    // Every row the step read is in the table before the users are served:
    // none waits in the load for its next step (the marker row is read as
    // a row and is no location).
    const xui32 read = dh->mGetLocTablesRows().mLocRows(false).mRows;
    EXPECT_LE(first, read);
    EXPECT_GE(first + 1, read);
    bktest::pass(w);
    EXPECT_EQ(held(), first) << "the next step waits for its tick";
    // A delete while the load reads is refused: its cursor may still give
    // the row (a read that a delete by key cannot reach).
    SldTblKeyInfo k0 = req(false, "k0");
    ASSERT_NE(idxOf("k0"), 0xFFFFFFFFu);
    EXPECT_EQ(dh->mDeleteLoc(&k0), uFalse);
    EXPECT_NE(idxOf("k0"), 0xFFFFFFFFu);
    // A user's insert between two steps, of a key the load has not read.
    SldTblKeyInfo last = req(false, "k" + std::to_string(kRows - 1));
    SldPrcAddr mine = {9, 9};
    ASSERT_EQ(dh->mInsertLoc(&last, &mine, uFalse), uTrue);
    DhLocDb::sLoadSliceMs = saved;
    ASSERT_TRUE(bktest::DrivenClock::advanceUntil(
        60000, [w] { bktest::pass(w); },
        [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kRows);
    ASSERT_NO_FATAL_FAILURE(expectUserKeptAndRowsAtEntries(&last, (size_t)kRows));
    EXPECT_EQ(dhLocWhole(dh.get()), uTrue);
}

// The rows whose entry another row holds are placed last, in steps of
// their own when the load runs in steps. A user's insert between two of
// those steps, of a key still to be placed, is found by the load (the
// user's entry kept, the row's id fixed to it), not put in a second time.
// Deletes are still refused then: by key, the delete of a row read but not
// placed yet would be undone by its placement.
TEST_F(DhLoc, ARowPlacedLastFindsTheKeyAUserPutInBetweenTwoSteps) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(4000, w));
    // The last kLast rows read name the entries of the first kLast.
    const int kRows = 1000, kLast = 300;
    storeRows(kRows, [](int i) { return (xui32)(i < kRows - kLast ? i : i - (kRows - kLast)); });
    for (int host = 0; host < 2; ++host)
        esqlCtlFailNext(nullptr, ulpStmt_FETCH, -1, "08S01", "link lost");
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    const xui32 saved = DhLocDb::sLoadSliceMs;
    DhLocDb::sLoadSliceMs = 0;
    auto held = [&] { return dh->mGetLocTablesRows().mLocHeld(false); };
    ASSERT_TRUE(bktest::DrivenClock::advanceUntil(
        6000, [w] { bktest::pass(w); }, [&] { return held() > (xui32)(kRows - kLast); }));
    ASSERT_LT(held(), (xui32)kRows) << "the rows placed last take steps of their own";
    SldTblKeyInfo last = req(false, "k" + std::to_string(kRows - 1));
    SldPrcAddr mine = {9, 9};
    ASSERT_EQ(dh->mInsertLoc(&last, &mine, uFalse), uTrue);
    SldTblKeyInfo first = req(false, "k0");
    EXPECT_EQ(dh->mDeleteLoc(&last), uFalse);
    EXPECT_EQ(dh->mDeleteLoc(&first), uFalse);
    DhLocDb::sLoadSliceMs = saved;
    ASSERT_TRUE(bktest::DrivenClock::advanceUntil(
        60000, [w] { bktest::pass(w); },
        [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
    EXPECT_EQ(held(), (xui32)kRows) << "a key in the table twice";
    ASSERT_NO_FATAL_FAILURE(expectUserKeptAndRowsAtEntries(&last, (size_t)kRows));
}

// A hub that goes to standby while a failed load waits for its retry loads
// nothing until it is active again; that activation's load completes it.
TEST_F(DhLoc, AFailedLoadIsNotRetriedWhileTheHubIsStandby) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    storeRows(10, [](int i) { return (xui32)i; });
    // The link lost on both hosts: the activation's load tries the other
    // host once before the user port opens.
    for (int host = 0; host < 2; ++host)
        esqlCtlFailNext(nullptr, ulpStmt_FETCH, -1, "08S01", "link lost");
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);

    dh->mGetLocDb().mXdiLoadStop();
    LogCapture cap;
    bktest::advance(w, 15100);
    std::string log = cap.stop();
    EXPECT_EQ(log.find("retry"), log.npos) << log;
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 0u) << "nothing loaded while standby";
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);

    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 10u);
}

size_t occurrences(const std::string& log, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(part, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// An earlier hub of the segment, in a child process that ends without
// destroying it (as a hub that is killed): the segment, the rows and what
// `body` did with the hub stay. The child's log lines are returned.
std::string earlierHub(xui32 cap, const std::function<bool(DhEntity*)>& body) {
    dhtest::Child c = dhtest::runChild([&] {
        DhInfo i = dhtest::info(0);
        DhHubOpt o = {cap, 10, uTrue};
        DhEntity* h = new DhEntity(DhMode_Hub, &i, &o);
        _exit(body(h) ? 0 : 1);
    });
    EXPECT_EQ(c.status, 0) << c.log;
    return c.log;
}

// A hub killed (SIGKILL) part way through its activation load leaves what
// it loaded and the loading mark in the segment. The restarted hub resumes
// the load although the tables are not empty: every row ends in the
// segment under its entry's index. Until then a delete is refused: the
// stored row ids are reversed, so the rows not loaded yet hold the indices
// of the loaded keys, and a delete's shadow request would remove another
// key's row.
const int kKilledRows = 600;
const xui32 kKilledCap = 1000;

// kKilledRows identity rows, stored with their row ids reversed, and a hub
// killed during its load of them.
void killDuringLoad() {
    earlierHub(kKilledCap, [&](DhEntity* h) {
        storeRows(kKilledRows, [](int i) { return (xui32)(kKilledRows - 1 - i); });
        // The load dies at its first store into a page of entries past the
        // first.
        SldUidHash_2_* v = h->mGetUidHash()->mShmVC[0];
        xui32 cut = 0;
        for (xui32 i = 100; i < 500 && cut == 0; ++i)
            if (testdie::pageOf(v->mEnt(i)) != testdie::pageOf(v->mEnt(i - 1)))
                cut = i;
        return cut != 0 && testdie::dieWritingTo(v->mEnt(cut), [&] { h->mXdiLoad(); }).empty();
    });
}

TEST_F(DhLoc, AHubKilledDuringItsLoadResumesItAfterTheRestart) {
    const int kRows = kKilledRows;
    killDuringLoad();
    makeHub(kKilledCap);
    ASSERT_EQ(dh->mGetShm().mIsCreated, uFalse) << "the segment is reused";
    const xui32 held = dh->mGetLocTablesRows().mLocHeld(false);
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, (xui32)kRows);
    EXPECT_EQ(storedIds().size(), (size_t)kRows);
    EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uTrue)
        << "the mark was set before the first insert";
    EXPECT_EQ(markerRows(), 1) << "and the database's marker row";
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    SldTblKeyInfo k0 = req(false, "k0");
    EXPECT_EQ(dh->mDeleteLoc(&k0), uFalse) << "k0's index is the stored row id of k" << kRows - 1;
    int done = 0;
    dh->mGetLocDb().mSetLoadDoneHook([](void* n) { ++*static_cast<int*>(n); }, &done);

    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kRows);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uFalse);
    EXPECT_EQ(done, 1) << "the resumed load's completion is announced";
    EXPECT_EQ(markerRows(), 0);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), (size_t)kRows);
    for (auto& kv : ids)
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    EXPECT_HAS(log, "MAJ location load resumed: the segment's mark says a load was in progress "
                    "[mUid=" +
                        std::to_string(held) + "][mUidWc=0]");
    EXPECT_HAS(log, "INF loading... user location info. from CSM [mUid=600][mUidWc=0]");
    EXPECT_HASNT(log, "retry");

    // The load is over: deletes are mirrored again, and a next activation
    // loads nothing.
    EXPECT_EQ(dh->mDeleteLoc(&k0), uTrue);
    EXPECT_EQ(dh->mXdiLoad(), uFalse);
    EXPECT_EQ(done, 1);
    if (HasFailure())
        std::cerr << log;
}

// The row-id fixes after the user port opens commit a step at a time: a
// hub killed after one step leaves those rows fixed and the rest as they
// were, with the mark; the restarted hub's resumed load fixes the rest, and
// every row ends at its entry's index. Two rows a row id: half of them move.
TEST_F(DhLoc, AHubKilledDuringItsRowIdFixesResumesThemAfterTheRestart) {
    const int kRows = kKilledRows;
    auto offTheirEntry = [](DhEntity* h) {
        size_t off = 0;
        SLD_SIPMSG_LDINFO_TBL t;
        for (XdiRtn r = t.mSelect("VCID=%d", dhtest::kVc); r == xdiRtn_SUCCESS; r = t.mSelectNext())
            if (!dhLocStateRow(t.mRowId) &&
                !h->mGetLocTablesRows().mLocHolds(false, t.mRowId, t.mIdentity))
                ++off;
        return off;
    };
    dhtest::Child c = dhtest::runChild([&] {
        bktest::DrivenClock clock;
        BkWorld* w = bktest::quietWorld();
        DhInfo i = dhtest::info(0, w);
        DhHubOpt o = {kKilledCap, 10, uTrue};
        DhEntity* h = new DhEntity(DhMode_Hub, &i, &o);
        storeRows(kKilledRows, [](int n) { return (xui32)((kKilledRows - 1 - n) / 2); });
        if (w == nullptr || h->mXdiLoad() != uTrue || h->mGetLocDb().mXdiLoadPending() != uTrue ||
            offTheirEntry(h) != (size_t)kRows / 2)
            _exit(1);
        DhLocDb::sLoadSliceMs = 0; // a step: the least it takes, and its commit
        const size_t before = offTheirEntry(h);
        if (!bktest::DrivenClock::advanceUntil(
                6000, [w] { bktest::pass(w); }, [&] { return offTheirEntry(h) < before; }))
            _exit(2);
        raise(SIGKILL);
    });
    ASSERT_EQ(c.status, 128 + SIGKILL) << c.log;
    makeHub(kKilledCap);
    ASSERT_EQ(dh->mGetShm().mIsCreated, uFalse) << "the segment is reused";
    ASSERT_EQ(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kRows);
    EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uTrue)
        << "the mark stays until the last fix";
    const size_t left = offTheirEntry(dh.get());
    EXPECT_GT(left, 0u) << "the kill came before the last step";
    EXPECT_LT(left, (size_t)kRows / 2) << "the first step's fixes were committed";

    esqlCtlClearRecords();
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uFalse);
    EXPECT_EQ(keyUpdates(), left) << "only the rows the kill left";
    EXPECT_EQ(offTheirEntry(dh.get()), 0u);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), (size_t)kRows);
    for (auto& kv : ids)
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
}

// Without the mark (a load that completed, or a segment made before the
// mark existed) a restarted hub with filled tables loads nothing, as ever.
TEST_F(DhLoc, WithoutTheMarkARestartedHubWithFilledTablesLoadsNothing) {
    earlierHub(100, [](DhEntity* h) {
        for (int i = 0; i < 3; ++i) {
            std::string k = "k" + std::to_string(i);
            SldPrcAddr a = {6, 1};
            if (h->mGetUidHash()->mInsert(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a,
                                          nullptr, nullptr) == nullptr)
                return false;
        }
        return true;
    });
    makeHub();
    ASSERT_EQ(dh->mGetShm().mIsCreated, uFalse) << "the segment is reused";
    ASSERT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uFalse);
    storeRows(10, [](int i) { return (xui32)(i + 20); });
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uFalse);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 3u);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(storedIds()["k9"], 29u) << "no row id was touched";
    EXPECT_HASNT(log, "location load");
    EXPECT_HASNT(log, "loading...");
}

// The mate host's segment follows the tables through the synchronisation,
// but not the segment's mark: a hub that takes over from one killed during
// its load finds filled tables and no mark. The database's marker row, which
// both hosts see, makes it resume the load, and goes when the load
// completes. The marker is no location: the load skips it, and writes and
// deletes it without a shadow request.
TEST_F(DhLoc, FilledTablesWithoutTheMarkResumeTheLoadThatTheDatabaseMarks) {
    killDuringLoad();
    makeHub(kKilledCap);
    const xui32 held = dh->mGetLocTablesRows().mLocHeld(false);
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, (xui32)kKilledRows);
    // What the mate's segment holds: the entries, no mark; the marker is
    // the killed host's, another segment's.
    dhtest::putLocState(dh.get(), dhLocLoadNone);
    ASSERT_EQ(markerRows(), 1);
    ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = 9 WHERE VCID = %d "
                                    "AND mRowId = %u",
                                    dhtest::kVc, DH_LOC_LOAD_MARK_ROW_ID),
              xdiRtn_SUCCESS);
    EXPECT_EQ(mateMarkerRows(), 1) << "replicated to the other database host";
    int done = 0;
    dh->mGetLocDb().mSetLoadDoneHook([](void* n) { ++*static_cast<int*>(n); }, &done);

    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kKilledRows);
    EXPECT_EQ(idxOf(DH_LOC_LOAD_MARK_KEY), 0xFFFFFFFFu) << "the marker is no entry";
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(markerRows(), 0);
    EXPECT_EQ(mateMarkerRows(), 0);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), (size_t)kKilledRows);
    for (auto& kv : ids)
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    EXPECT_HAS(log, "MAJ location load resumed: every database host holds the marker row of a "
                    "load in progress (on this host or its mate) [mUid=" +
                        std::to_string(held) + "][mUidWc=0]");
    EXPECT_HAS(log, "identities " + std::to_string(kKilledRows - (int)held) + " loaded, " +
                        std::to_string(held) + " present, 0 over-long skipped, 0 refused");
    EXPECT_HAS(log, "INF loading... user location info. from CSM [mUid=600][mUidWc=0]");
    EXPECT_HASNT(log, "Shadow> xdi");
    EXPECT_HASNT(log, "retry");
    if (HasFailure())
        std::cerr << log;
}

// Filled tables that are not whole (no load completed on this segment: a
// mate's, say) and a database that cannot be asked whether a load was cut
// short: the decision waits for the database. Changes stay in the segment
// without a shadow request and deletes are refused meanwhile; once the
// database answers without a marker row nothing is read back (the rows stay
// as they are) and deletes go by key until the first pass has parked the
// rows of keys the tables lack.
TEST_F(DhLoc, FilledTablesNotWholeWaitForTheDatabaseAndLoadNothingWithoutAMarker) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    storeRows(10, [](int i) { return (xui32)(i + 50); });
    ASSERT_NO_FATAL_FAILURE(putEntries(5));
    int done = 0;
    dh->mGetLocDb().mSetLoadDoneHook([](void* n) { ++*static_cast<int*>(n); }, &done);
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadUndecided);
    SldTblKeyInfo x = req(false, "x"), k1 = req(false, "k1");
    SldPrcAddr loc = {7, 7};
    EXPECT_EQ(dh->mInsertLoc(&x, &loc, uFalse), uTrue);
    EXPECT_EQ(dh->mDeleteLoc(&k1), uFalse);
    std::string log = cap.stop();
    EXPECT_EQ(occurrences(log, "MAJ location tables: the decision waits for the database (no "
                               "database host answers to look for the load's marker row): "
                               "changes are kept off the mirror and deletes refused until a "
                               "database host answers [mUid=5][mUidWc=0]"),
              1u);
    EXPECT_HAS(log, "MAJ location load undecided: changes are kept in the segment and not "
                    "mirrored until a database host answers");
    EXPECT_HAS(log, "MAJ location load undecided: deletes are refused until a database host "
                    "answers");
    EXPECT_HASNT(log, "Shadow> xdi");

    // Still down at the retry: one line for the cause, said already.
    LogCapture cap1;
    bktest::advance(w, 5100);
    EXPECT_HASNT(cap1.stop(), "decision waits");
    EXPECT_EQ(done, 0);

    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
    LogCapture cap2;
    bktest::advance(w, 5100);
    std::string log2 = cap2.stop();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadKeeping);
    EXPECT_EQ(dhLocWhole(dh.get()), uFalse);
    EXPECT_EQ(done, 1) << "the caller learns that the tables are settled";
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 6u) << "nothing read back";
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids["k1"], 51u) << "the rows are left as they are";
    EXPECT_HAS(log2, "MAJ location tables not whole (the segment does not mark them whole: no load "
                     "has completed on it): nothing is loaded; passes keep the rows of keys the "
                     "tables lack, and until the "
                     "first has parked them changes stay off the mirror and deletes go to the "
                     "database by key; whole again after a pass that starts 30000 ms from now at "
                     "the earliest [mUid=6][mUidWc=0]");
    // Rows of keys the tables lack may still sit under entries' row ids
    // until the first pass parks them (its requests find no DBRM here: it
    // has parked them before it sends anything): a delete meanwhile sends
    // nothing, and its key's row goes by the key, on the database, on the
    // tick after the answer.
    LogCapture capDel;
    EXPECT_EQ(dh->mDeleteLoc(&k1), uTrue);
    EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
    EXPECT_HASNT(capDel.stop(), "Shadow> xdi");
    EXPECT_EQ(storedIds().count("k1"), 0u);
    EXPECT_EQ(storedIds().size(), 9u);
    LogCapture cap3;
    DhLocRecon pass(dh.get());
    pass.mStart();
    DhLocRecon::Step st = DhLocRecon::dhReconMore;
    for (int n = 0; n < 100 && st == DhLocRecon::dhReconMore; ++n)
        st = pass.mStep(1000, 65536);
    std::string log3 = cap3.stop();
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
    EXPECT_EQ(pass.mTotals[0].mKept, 5u);
    ids = storedIds();
    for (const char* k : {"k5", "k6", "k7", "k8", "k9"})
        EXPECT_EQ(ids[k], DH_LOC_KEPT_ROW_ID) << k << " kept, past the entries";
    EXPECT_HAS(log3, "location tables not whole: the rows of keys they lack are parked");
    EXPECT_HAS(log3, "location load complete: 1 changes were not mirrored");
    SldTblKeyInfo k2 = req(false, "k2");
    EXPECT_EQ(dh->mDeleteLoc(&k2), uTrue) << "deletes go as shadow requests again";
    if (HasFailure())
        std::cerr << log << log2 << log3;
}

// Whole tables read nothing back at a later activation, even with the
// database down or a load's marker row in it: keys deleted since the load
// (their rows still in the database, their shadow deletes lost) stay
// deleted. A cluster with no other virtual server is the proof that nobody
// else changed the tables meanwhile; a marker row found is deleted.
TEST_F(DhLoc, WholeTablesReadNothingBackAndDeletedKeysStayDeleted) {
    makeHub();
    dh->mGetLocDb().mSetMirrorHost(4, uTrue);
    storeRows(10, [](int i) { return (xui32)i; });
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    ASSERT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 10u);
    // Nobody else can mirror the cluster: its rows hold no stamp.
    EXPECT_EQ(xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0, "VCID=%d AND mRowId=%u", dhtest::kVc,
                                  DH_LOC_STAMP_ROW_ID),
              0);
    // Deleted with success while no DBRM took the shadow deletes.
    for (const char* k : {"k2", "k7"}) {
        SldTblKeyInfo r = req(false, k);
        ASSERT_EQ(dh->mDeleteLoc(&r), uTrue);
    }
    ASSERT_EQ(storedIds().size(), 10u);

    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
        const char* line;
    } cases[] = {
        {"database down",
         [&] {
             gXdiConn.mCloseDbConn();
             ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
             ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
         },
         [&] {
             ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
             ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
             ASSERT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_SUCCESS);
         },
         "MAJ location tables whole (the cluster has no other virtual server): nothing is read "
         "back from the database [mUid=8][mUidWc=0]"},
        {"a marker row in the database",
         [&] {
             ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, dh->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
             ASSERT_EQ(markerRows(), 1);
         },
         [&] { EXPECT_EQ(markerRows(), 0) << "found and deleted"; },
         "INF location load's marker row found over whole tables: it is deleted, not obeyed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        dh->mGetLocDb().mXdiLoadStop();
        LogCapture cap;
        dh->mXdiLoad();
        std::string log = cap.stop();
        c.after();
        EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
        EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uFalse);
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 8u);
        EXPECT_EQ(idxOf("k2"), 0xFFFFFFFFu);
        EXPECT_EQ(idxOf("k7"), 0xFFFFFFFFu);
        EXPECT_HAS(log, c.line);
        EXPECT_HASNT(log, "loading...");
        if (HasFailure())
            std::cerr << log;
    }
}

// With another virtual server in the cluster, the proof of whole tables is
// the database's mirror stamp: the host and segment that wrote the rows
// last. A load writes it first; an activation that finds another host's
// stamp (the mate was active meanwhile) takes the tables as not whole, and
// writes its own before anything else; one that cannot read it waits.
TEST_F(DhLoc, TheMirrorStampProvesWholeTablesWhereAMateMayHaveBeenActive) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    auto stampHost = [] {
        return xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0, "VCID=%d AND mRowId=%u AND mVCID=4",
                                   dhtest::kVc, DH_LOC_STAMP_ROW_ID);
    };
    ASSERT_EQ(stampHost(), 1) << "the load wrote the stamp";
    EXPECT_EQ(storedIds().count(DH_LOC_STAMP_KEY), 0u) << "the stamp is no location";

    // Own stamp: whole.
    dh->mGetLocDb().mXdiLoadStop();
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uFalse);
    EXPECT_HAS(cap.stop(), "MAJ location tables whole (the database holds this host's mirror "
                           "stamp): nothing is read back from the database");

    // Database down: the decision waits, and its answer is still whole.
    dh->mGetLocDb().mXdiLoadStop();
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    LogCapture cap1;
    dh->mXdiLoad();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    EXPECT_HAS(cap1.stop(), "MAJ location tables: the decision waits for the database (no "
                            "database host answers to read the mirror stamp)");
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
    bktest::advance(w, 5100);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(dhLocWhole(dh.get()), uTrue);

    // The mate's stamp: not whole; nothing read back; its own stamp written.
    ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = 9 WHERE VCID = %d "
                                    "AND mRowId = %u",
                                    dhtest::kVc, DH_LOC_STAMP_ROW_ID),
              xdiRtn_SUCCESS);
    SldTblKeyInfo k3 = req(false, "k3");
    ASSERT_EQ(dh->mDeleteLoc(&k3), uTrue);
    dh->mGetLocDb().mXdiLoadStop();
    LogCapture cap2;
    EXPECT_EQ(dh->mXdiLoad(), uFalse);
    std::string log2 = cap2.stop();
    EXPECT_HAS(log2, "MAJ location tables not whole (another host has mirrored since this one): "
                     "nothing is loaded; passes keep the rows of keys the tables lack");
    EXPECT_EQ(dhLocWhole(dh.get()), uFalse);
    EXPECT_EQ(idxOf("k3"), 0xFFFFFFFFu);
    EXPECT_EQ(stampHost(), 1);
    if (HasFailure())
        std::cerr << log2;
}

// The count of refusals a gate writes when its window ends names the state
// they met, not the one the tables are in by then (a wait for the database
// that ended meanwhile).
TEST_F(DhLoc, ARefusalsCountNamesTheStateTheRefusalsMet) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    ASSERT_NO_FATAL_FAILURE(putEntries(5));
    dhtest::putLocState(dh.get(), dhLocLoadUndecided);
    SldTblKeyInfo k1 = req(false, "k1");
    LogCapture cap;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dh->mDeleteLoc(&k1), uFalse);
    dhtest::putLocState(dh.get(), dhLocLoadKeeping);
    bktest::advance(w, 10100);
    std::string log = cap.stop();
    EXPECT_HAS(log, "MAJ location load undecided: 2 more deletes refused");
    EXPECT_HASNT(log, "location tables not whole: 2 more deletes refused");
}

// A key deleted with success while the doubt has its row set aside stays
// deleted when the doubt settles as a load cut short: deletes go to the
// database by key for the whole doubt, so neither a row set aside (which no
// delete by row id reaches) nor a row a dropped shadow delete left (which a
// later pass would set aside) is placed again.
TEST_F(DhLoc, AKeyDeletedWhileInDoubtIsNotPlacedAgain) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    std::string mainHost, otherHost;
    const struct {
        const char* name;
        const char* key;
        bool setAside; // the key's row is set aside (else the key is in service)
    } cases[] = {{"a key set aside, inserted again, then deleted", "k7", true},
                 {"a key in service deleted, its shadow delete never landing", "k2", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(doubtOverTenRows(&mainHost, &otherHost));
        LogCapture cap;
        dh->mXdiLoad();
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadDoubt);
        runPass();
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
        SldTblKeyInfo key = req(false, k.key);
        if (k.setAside) {
            SldPrcAddr loc = {9, 9};
            ASSERT_EQ(dh->mInsertLoc(&key, &loc, uFalse), uTrue);
        }
        // No DBRM here: a shadow delete would never land. The rows go by
        // key on the tick after the answer.
        ASSERT_EQ(dh->mDeleteLoc(&key), uTrue);
        EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
        runPass();
        ASSERT_TRUE(esqlCtlSetHostDown(otherHost.c_str(), kPort, false));
        bktest::advance(w, 10100);
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring);
        runPass();
        std::string log = cap.stop();
        SldPrcAddr got;
        EXPECT_EQ(dh->mSearchLoc(&key, &got), uFalse) << "a key deleted with success came back";
        EXPECT_EQ(rowsWhere((std::string("mIdentity='") + k.key + "'").c_str()), 0);
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 9u) << "the others placed";
        if (HasFailure())
            std::cerr << log;
    }
}

// A doubt settled as a load cut short keeps its markers while a row set
// aside waits (the entry it would take has its row id on another key's
// row): the doubt's turns leave them, and they go once a pass has placed
// the last row.
TEST_F(DhLoc, TheMarkersOfALoadCutShortStayWhileARowSetAsideWaits) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    std::string mainHost, otherHost;
    ASSERT_NO_FATAL_FAILURE(doubtOverTenRows(&mainHost, &otherHost));
    LogCapture cap;
    dh->mXdiLoad();
    runPass();
    ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
    ASSERT_TRUE(esqlCtlSetHostDown(otherHost.c_str(), kPort, false));
    bktest::advance(w, 10100);
    ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring);
    // k0's row under the row id of the idle entry next in line.
    ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = 5 WHERE VCID = %d "
                                    "AND mIdentity = 'k0'",
                                    dhtest::kVc),
              xdiRtn_SUCCESS);
    runPass();
    bktest::advance(w, 10100);
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring);
    EXPECT_EQ(markerRows(), 1) << "the evidence stays while a row waits";
    EXPECT_EQ(rowsWhere("mRowId=4294967292"), 1);
    const std::string waiting = cap.takeAndGoOn();
    EXPECT_HASNT(waiting, "they are in the tables");
    // What the pass sends lands (no DBRM here): the row under row id 5 goes
    // and k0's is written at its entry.
    ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = 0 WHERE VCID = %d "
                                    "AND mIdentity = 'k0'",
                                    dhtest::kVc),
              xdiRtn_SUCCESS);
    runPass();
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestored);
    bktest::advance(w, 10100);
    const std::string placed = cap.stop();
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
    EXPECT_EQ(markerRows(), 0);
    EXPECT_EQ(rowsWhere("mRowId=4294967292"), 0);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 10u);
    EXPECT_HAS(placed, "location load finished over the rows set aside: they are in the tables");
    if (HasFailure())
        std::cerr << waiting << placed;
}

// A row that holds the mirror stamp's key under another row id (another
// writer's) makes the stamp's insert fail for its data on both hosts alike:
// no host failing. The row is put right by its key and the tables decided
// at once; nothing waits, no delete is refused.
TEST_F(DhLoc, AStampKeyUnderAnotherRowIdIsPutRightByItsKeyAndDecidesAtOnce) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    ASSERT_NO_FATAL_FAILURE(putEntries(5));
    ASSERT_NO_FATAL_FAILURE(storeRow(std::string(DH_LOC_STAMP_KEY, SLD_LOC_TEXT_SIZE - 1), 77, 1));
    LogCapture cap;
    dh->mXdiLoad();
    SldTblKeyInfo k1 = req(false, "k1");
    const Boolean deleted = dh->mDeleteLoc(&k1);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse) << "decided at once";
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadKeeping);
    EXPECT_EQ(deleted, uTrue);
    EXPECT_HAS(log, "MAJ location mirror stamp row's insert failed");
    EXPECT_HASNT(log, "decision waits");
    EXPECT_EQ(rowsWhere("mRowId=77"), 0);
    EXPECT_EQ(rowsWhere("mRowId=4294967294 AND mVCID=4"), 1) << "the stamp, this host's";
    if (HasFailure())
        std::cerr << log;
}

// A completed load deletes its marker row on every database host. Where a
// host cannot take the delete, nothing is refused for it (this host never
// obeys its own marker): deletes and the mirror go on, and the delete is
// tried again until it is gone.
TEST_F(DhLoc, AMarkerLeftOnAHostRefusesNothingAndGoesWhenTheHostTakesTheDelete) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    storeRows(5, [](int i) { return (xui32)i; });
    // The host the main connection is not on takes no writes.
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const std::string other = c.mDbHost[c.mDbHostIdx == 0 ? 1 : 0];
    ASSERT_TRUE(esqlCtlSetDiskFull(other.c_str(), kPort, true));
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse) << "the tables are settled";
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
    EXPECT_EQ(dhLocMarkerOwed(dh.get()), uTrue);
    EXPECT_EQ(dhLocWhole(dh.get()), uTrue);
    EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uFalse);
    EXPECT_EQ((dhLocFacts(dh.get()).mMirrorOff ? uTrue : uFalse), uFalse);
    SldTblKeyInfo k1 = req(false, "k1");
    EXPECT_EQ(dh->mDeleteLoc(&k1), uTrue);
    std::string log = cap.stop();
    EXPECT_HAS(log, "MAJ location load's marker row not deleted on " + other);
    EXPECT_HAS(log, "deletes are accepted meanwhile");
    EXPECT_HAS(log, "Shadow> xdi") << "the delete went to the mirror";
    ASSERT_TRUE(esqlCtlSetDiskFull(other.c_str(), kPort, false));
    LogCapture cap2;
    bktest::advance(w, 5100);
    std::string log2 = cap2.stop();
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
    EXPECT_EQ(dhLocMarkerOwed(dh.get()), uFalse);
    EXPECT_EQ(mateMarkerRows(other.c_str()), 0);
    EXPECT_HAS(log2, "MAJ location load's marker row gone from every database host");
    if (HasFailure())
        std::cerr << log << log2;
}

// This segment's own marker row (a load of it completed, its delete lost)
// is never obeyed: the segment's own mark says whether its load was cut
// short. Another host's or segment's marker over tables that are not whole
// is (the mate's load was cut short).
TEST_F(DhLoc, OnlyAnotherSegmentsMarkerMakesAResume) {
    ASSERT_NO_FATAL_FAILURE(makeHub());
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    ASSERT_NO_FATAL_FAILURE(putEntries(5));
    struct Case {
        const char* name;
        xui32 writer; // the marker's mVCID
        bool resume;
    } cases[] = {{"this segment's marker", 4, false}, {"the mate's marker", 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, dh->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
        if (c.writer != 4) {
            ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u WHERE "
                                            "VCID = %d AND mRowId = %u",
                                            c.writer, dhtest::kVc, DH_LOC_LOAD_MARK_ROW_ID),
                      xdiRtn_SUCCESS);
        }
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadNone);
        dh->mGetLocDb().mXdiLoadStop();
        LogCapture cap;
        dh->mXdiLoad();
        std::string log = cap.stop();
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), c.resume ? 10u : 5u);
        EXPECT_EQ(log.find("location load resumed: every database host holds the marker row") !=
                      log.npos,
                  c.resume);
        EXPECT_EQ(dhLocLoadState(dh.get()), c.resume ? dhLocLoadNone : dhLocLoadKeeping);
        if (HasFailure())
            std::cerr << log;
    }
}

// A load of this segment cut short by a standby leaves the mark "running";
// the mate then resumes that load (the marker row), completes it, deletes
// the marker, writes its own stamp and accepts deletes whose shadow deletes
// DBRM never took. Back here the segment's mark must not make a resume.
TEST_F(DhLoc, ACutShortLoadIsNotResumedOnceAMateHasMirroredSince) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    // As the segment stands after a standby that cut this host's load short
    // and the mate's active period: the mark says running, the tables
    // follow the mate's (k3 deleted there with success, its row left), the
    // mate's stamp in the database, no marker row (the mate's resume
    // completed).
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_EQ(dh->mGetUidHash()->mDelete(dhtest::kVc, (void*)"k3", 2, nullptr), uTrue);
    dhSetLocWhole(dh.get(), uFalse);
    dhtest::putLocState(dh.get(), dhLocLoadRunning);
    ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = 9 WHERE VCID = %d "
                                    "AND mRowId = %u",
                                    dhtest::kVc, DH_LOC_STAMP_ROW_ID),
              xdiRtn_SUCCESS);
    ASSERT_EQ(markerRows(), 0);
    ASSERT_EQ(storedIds().count("k3"), 1u);
    LogCapture cap;
    dh->mXdiLoad();
    std::string log = cap.stop();
    EXPECT_EQ(idxOf("k3"), 0xFFFFFFFFu) << "a key the mate deleted with success came back";
    EXPECT_HAS(log, "INF location load of this segment was cut short, but another host has "
                    "mirrored since: the tables are judged as not whole");
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadKeeping);
    if (HasFailure())
        std::cerr << log;
}

// Each judgement of the tables says itself in one MAJ line with what it
// found, so that the default level shows why deletes are refused: loaded,
// whole, kept (for each thing found), put off (once for its cause across
// its retries), resumed, and whole again after a pass. The cases run in
// order on one segment, each from the state the one before left.
TEST_F(DhLoc, EachJudgementOfTheTablesWritesOneMajLineWithWhatItFound) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    auto mateStamp = [] {
        ASSERT_EQ(xdiAltibaseSQLExecute("UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = 9 WHERE VCID = "
                                        "%d AND mRowId = %u",
                                        dhtest::kVc, DH_LOC_STAMP_ROW_ID),
                  xdiRtn_SUCCESS);
    };
    auto hostsDown = [](bool down) {
        if (down)
            gXdiConn.mCloseDbConn();
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, down));
        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, down));
    };
    auto activate = [&] {
        dh->mGetLocDb().mXdiLoadStop();
        dh->mXdiLoad();
    };
    const std::string notWhole =
        "): nothing is loaded; passes keep the rows of keys the tables lack";
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> judge;
        std::string line;
    } cases[] = {
        {"empty tables, never whole", [] {}, activate,
         "MAJ location tables empty and not whole (the segment does not mark them whole: no load "
         "has completed on it): loaded from the database"},
        {"this host's stamp", [] {}, activate,
         "MAJ location tables whole (the database holds this host's mirror stamp): nothing is "
         "read back from the database [mUid=10][mUidWc=0]"},
        {"another host's stamp", mateStamp, activate,
         "MAJ location tables not whole (another host has mirrored since this one" + notWhole},
        {"judged not whole before", [] {}, activate,
         "MAJ location tables not whole (they were judged not whole before and no pass has made "
         "them whole since" +
             notWhole},
        {"no host answers, retried", [&] { hostsDown(true); },
         [&] {
             activate();
             bktest::advance(w, 5100);
             bktest::advance(w, 5100);
         },
         "MAJ location tables: the decision waits for the database (no database host answers to "
         "look for the load's marker row)"},
        {"a pass after the settle",
         [&] {
             hostsDown(false);
             bktest::advance(w, 5100);
             ASSERT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
             dhtest::putLocState(dh.get(), dhLocLoadNone);
             dhSetLocJudged(dh.get(), bkClockWorldMs() - dhLocSettleMs - 1000);
         },
         [&] { dh->mGetLocDb().mNotWholePassDone(); }, "MAJ location tables whole again, "},
        {"this segment's load cut short",
         [&] {
             // The hosts back before anything was written: the marks owed
             // since both stopped answering are let go at the next try.
             bktest::advance(w, 5100);
             dhSetLocWhole(dh.get(), uFalse);
             dhtest::putLocState(dh.get(), dhLocLoadRunning);
         },
         activate,
         "MAJ location load resumed: the segment's mark says a load was in progress "
         "[mUid=10][mUidWc=0]"},
        {"this segment's load cut short, another host's stamp",
         [&] {
             dhSetLocWhole(dh.get(), uFalse);
             dhtest::putLocState(dh.get(), dhLocLoadRunning);
             mateStamp();
         },
         activate,
         "MAJ location tables not whole (this segment's load was cut short and another host has "
         "mirrored since" +
             notWhole},
        {"the mate's marker",
         [&] {
             ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, DhLocStamp{9, 1}), xdiRtn_SUCCESS);
             dhtest::putLocState(dh.get(), dhLocLoadNone);
         },
         activate,
         "MAJ location load resumed: every database host holds the marker row of a load in "
         "progress (on this host or its mate) [mUid=10][mUidWc=0]"},
    };
    // Every judgement line, whatever it found.
    const char* const kJudgements[] = {
        "MAJ location tables whole (",     "MAJ location tables empty and not whole (",
        "MAJ location tables not whole (", "MAJ location tables: the decision waits",
        "MAJ location load resumed",       "MAJ location tables whole again"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.before());
        LogCapture cap;
        c.judge();
        const std::string log = cap.stop();
        size_t lines = 0;
        for (const char* j : kJudgements)
            lines += occurrences(log, j);
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(occurrences(log, c.line), 1u);
        if (HasFailure())
            std::cerr << log;
    }
}

// A database host that does not answer is a host that is down, whether it
// refuses connections or takes them and fails every statement: with the
// other one answering, an activation decides at once, by the host that
// answers, whichever of the two the main connection was on: whole where it
// holds this host's stamp (deletes and the mirror go on), otherwise not
// whole and keeping until the first pass. Nothing waits for the host that
// does not answer, and the main connection leaves it.
TEST_F(DhLoc, WithOneDatabaseHostNotAnsweringTheHostThatAnswersDecidesAtOnce) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    ASSERT_EQ(dh->mXdiLoad(), uTrue);
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 mainIdx = c.mDbHostIdx;
    const char* const whole =
        "MAJ location tables whole (the database holds this host's mirror stamp)";
    // The other host may hold a load's marker row the one that answers
    // missed: a doubt, which keeps and sets aside rather than decides.
    const char* const notWhole =
        "MAJ location load in doubt: a database host does not answer, and it may hold the marker "
        "row of a load in progress that the others missed";
    struct Case {
        const char* name;
        bool mainOut; // the host the main connection is on, else the other
        bool failing; // it takes connections and fails every statement, else it is down
        bool mate;    // the hosts that answer hold the mate's stamp
        const char* line;
    } cases[] = {
        {"the other host down", false, false, false, whole},
        {"the main connection's host down", true, false, false, whole},
        {"the other host down, the mate's stamp", false, false, true, notWhole},
        {"the main connection's host down, the mate's stamp", true, false, true, notWhole},
        {"the other host failing", false, true, false, whole},
        {"the main connection's host failing", true, true, false, whole},
        {"the other host failing, the mate's stamp", false, true, true, notWhole},
        {"the main connection's host failing, the mate's stamp", true, true, true, notWhole},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        dh->mGetLocDb().mXdiLoadStop();
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(mainIdx));
        // Each case from hosts that missed nothing: the case before marked
        // the one it took out.
        for (int h = 0; h < 2; ++h)
            ASSERT_TRUE(esqltest::write(dbFile(c.mDbHost[h]),
                                        "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                            std::to_string(DH_LOC_MISSED_ROW_ID)));
        dhSetLocWhole(dh.get(), uTrue);
        dhtest::putLocState(dh.get(), dhLocLoadNone);
        ASSERT_EQ(
            dhLocStampWrite(dhtest::kVc, k.mate ? DhLocStamp{9, 1} : dh->mGetLocDb().mOwnStamp()),
            xdiRtn_SUCCESS);
        const std::string out = c.mDbHost[k.mainOut ? mainIdx : (mainIdx == 0 ? 1 : 0)];
        if (k.failing) {
            ASSERT_TRUE(esqlCtlSetHostFailing(out.c_str(), kPort, true));
        } else {
            if (k.mainOut)
                gXdiConn.mCloseDbConn();
            ASSERT_TRUE(esqlCtlSetHostDown(out.c_str(), kPort, true));
        }
        LogCapture cap;
        dh->mXdiLoad();
        SldTblKeyInfo k5 = req(false, "k5");
        const Boolean deleted = dh->mDeleteLoc(&k5);
        // Its rows by key on the tick after the answer, where they go so.
        EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
        std::string log = cap.stop();
        ASSERT_TRUE(esqlCtlSetHostDown(out.c_str(), kPort, false));
        ASSERT_TRUE(esqlCtlSetHostFailing(out.c_str(), kPort, false));
        EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse) << "decided at once";
        EXPECT_HAS(log, k.line);
        EXPECT_HASNT(log, "decision waits");
        EXPECT_EQ(std::string(c.mDbHost[c.mDbHostIdx]) != out, true)
            << "the main connection is on the host that answers";
        EXPECT_EQ(deleted, uTrue);
        if (k.mate) {
            EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadDoubt);
            EXPECT_HASNT(log, "Shadow> xdi") << "by its key until the first pass has parked";
            EXPECT_EQ(storedIds().count("k5"), 0u) << "gone from the host that answers";
        } else {
            EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
            EXPECT_HAS(log, "Shadow> xdi") << "the delete went to the mirror";
        }
        // Put back for the next case.
        SldTblKeyInfo again = req(false, "k5");
        SldPrcAddr a = {6, 5};
        ASSERT_EQ(dh->mInsertLoc(&again, &a, uFalse), uTrue);
        if (HasFailure())
            std::cerr << log;
    }
}

// The host that a CONNECT named.
std::string connectHost(const EsqlStmtRecord& r) {
    if (r.hostVars.size() < 3)
        return "";
    const std::string& a = r.hostVars[2].value;
    const size_t at = a.find("DSN=");
    return at == std::string::npos ? "" : a.substr(at + 4, a.find(';', at) - at - 4);
}

// Each retry makes one connection attempt, to the host after the one that
// failed last, so that it holds the event loop for one connection time-out
// at most. Its lines come for a new cause and the first retry that meets it
// again; later retries of that cause are counted in one line a minute.
TEST_F(DhLoc, ARetryTriesOneHostAndSaysItsCauseOnceThenOnceAMinute) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    storeRows(5, [](int i) { return (xui32)i; });
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    auto connects = [] {
        std::vector<std::string> out;
        for (auto& r : recs(ulpStmt_CONNECT))
            out.push_back(connectHost(r));
        esqlCtlClearRecords();
        return out;
    };
    connects();
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(connects(), (std::vector<std::string>{kH1, kH2}))
        << "the activation tries both hosts before the user port opens";
    bktest::advance(w, 5100);
    EXPECT_EQ(connects(), std::vector<std::string>{kH1});
    for (int retry = 2; retry <= 24; ++retry) {
        bktest::advance(w, 5000);
        EXPECT_EQ(connects(), std::vector<std::string>{retry % 2 == 0 ? kH2 : kH1})
            << "retry " << retry;
    }
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    std::string log = cap.stop();
    // The data house's own lines at MAJ and MIN: the judgement, the failure
    // at once, and at its first retry; then one line for the retries of a
    // minute.
    std::vector<std::string> lines;
    for (size_t at = 0; (at = log.find("(DhLocDb.cpp", at)) != std::string::npos; ++at) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(" MAJ ") != line.npos || line.find(" MIN ") != line.npos)
            lines.push_back(line.substr(line.find(')') + 2));
    }
    const std::string cause = "the database connection could not be opened; retried every 5 s";
    const std::vector<std::string> want = {
        "MAJ location tables empty and not whole (the segment does not mark them whole: no load "
        "has completed on it): loaded from the database",
        "MAJ location load totals: identities 0 loaded, 0 present, 0 over-long skipped, 0 refused, "
        "0 kept rows left; wildcards 0 loaded, 0 present, 0 over-long skipped, 0 refused, 0 kept "
        "rows left",
        "MAJ FAIL! loading... user location info. from CSM [mUid=0][mUidWc=0]: " + cause,
        "MIN location load from the database: retry 1 [mUid=0][mUidWc=0]",
        "MAJ location load totals: identities 0 loaded, 0 present, 0 over-long skipped, 0 refused, "
        "0 kept rows left; wildcards 0 loaded, 0 present, 0 over-long skipped, 0 refused, 0 kept "
        "rows left",
        "MAJ FAIL! loading... user location info. from CSM [mUid=0][mUidWc=0]: " + cause,
        "MAJ location load from the database: 12 more retries failed (13 in all): " + cause};
    EXPECT_EQ(lines, want);
    EXPECT_HAS(log, "DB0 location load from the database: retry 24 [mUid=0][mUidWc=0]");

    // Another cause says itself at once: the database answers, but takes no
    // write (retry 25 goes to the first host); the same retry goes on on the
    // other host at its next step, and completes there.
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
    ASSERT_TRUE(esqlCtlSetDiskFull(kH1, kPort, true));
    LogCapture cap2;
    bktest::advance(w, 5000);
    std::string log2 = cap2.stop();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_HAS(log2, "MAJ location load goes on on the other database host: the load's marker "
                     "row not written (4) [mUid=0][mUidWc=0]");
    EXPECT_HAS(log2, "MIN location load from the database: retry 25 [mUid=0][mUidWc=0]");
    EXPECT_HAS(log2, "MIN location load from the database complete after 25 retries");
    EXPECT_HAS(log2, "INF loading... user location info. from CSM [mUid=5][mUidWc=0]");
    const std::vector<std::string> tried = connects();
    ASSERT_GE(tried.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(tried.begin(), tried.begin() + 2),
              (std::vector<std::string>{kH1, kH2}))
        << "the host that took no write is left (the marker's delete then reaches it apart)";
    ASSERT_TRUE(esqlCtlSetDiskFull(kH1, kPort, false));
    if (HasFailure())
        std::cerr << log << log2;
}

// While the segment says that a load is in progress, inserts and replaces
// change the table (and reach ZOZU) without a shadow request, and deletes
// are refused. Each cause says itself once, then at most once every 10 s
// with a count, and the load's completion gives the totals.
TEST_F(DhLoc, WhileALoadIsInProgressChangesAreNotMirroredAndDeletesAreRefused) {
    bktest::DrivenClock clock;
    makeHub();
    SldTblKeyInfo a = req(false, "a"), b = req(false, "b"), c = req(false, "c"),
                  d = req(false, "d"), w = req(true, "!w.*!", "vdn");
    SldPrcAddr one = {1, 1}, two = {2, 2};
    ASSERT_EQ(dh->mInsertLoc(&a, &one, uFalse), uTrue);
    dhtest::putLocState(dh.get(), dhLocLoadRunning);

    LogCapture cap;
    EXPECT_EQ(dh->mInsertLoc(&b, &one, uFalse), uTrue);
    EXPECT_EQ(dh->mInsertLoc(&a, &two, uTrue), uTrue);
    EXPECT_EQ(dh->mInsertLoc(&w, &two, uFalse), uTrue);
    EXPECT_EQ(dh->mDeleteLoc(&a), uFalse);
    EXPECT_EQ(dh->mDeleteLoc(&b), uFalse);
    bktest::DrivenClock::step(4000);
    EXPECT_EQ(dh->mInsertLoc(&c, &one, uFalse), uTrue);
    bktest::DrivenClock::step(6100);
    EXPECT_EQ(dh->mInsertLoc(&d, &one, uFalse), uTrue);
    EXPECT_EQ(dh->mDeleteLoc(&c), uFalse);
    std::string log = cap.stop();

    SldPrcAddr got;
    ASSERT_EQ(dh->mSearchLoc(&a, &got), uTrue) << "a refused delete leaves the entry";
    EXPECT_EQ(got.mVC, 2) << "the replace took";
    for (SldTblKeyInfo* k : {&b, &c, &d, &w})
        EXPECT_EQ(dh->mSearchLoc(k, &got), uTrue) << k->mKey;
    EXPECT_EQ(occurrences(log, "Shadow> xdi"), 0u) << "no shadow request";
    EXPECT_EQ(occurrences(log, "location load in progress: changes are kept in the segment and "
                               "not mirrored until it completes"),
              1u);
    EXPECT_EQ(occurrences(log, "location load in progress: deletes are refused until it "
                               "has placed every row"),
              1u);
    EXPECT_HAS(log, "MAJ location load in progress: 4 more changes not mirrored");
    EXPECT_HAS(log, "MAJ location load in progress: 2 more deletes refused");
    EXPECT_EQ(occurrences(log, "more changes not mirrored"), 1u);
    EXPECT_EQ(occurrences(log, "more deletes refused"), 1u);
    EXPECT_HAS(log, "DB2 FAIL! [key=0:a:]\n");
    EXPECT_HASNT(log, "MIN FAIL! [key=");
    EXPECT_EQ(occurrences(log, "MAJ"), 4u) << "per cause, not per change";

    // The load completes: the totals once, and changes are mirrored again.
    LogCapture cap2;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(dh->mDeleteLoc(&a), uTrue);
    EXPECT_EQ(dh->mInsertLoc(&a, &one, uFalse), uTrue);
    std::string log2 = cap2.stop();
    EXPECT_EQ(occurrences(log2, "MAJ location load complete: 5 changes were not mirrored (the "
                                "reconciliation writes their rows), 3 deletes were refused"),
              1u);
    EXPECT_EQ(occurrences(log2, "mDeleteShadow> xdiDeleteShadow"), 1u);
    EXPECT_EQ(occurrences(log2, "mInsertShadow> xdiInsertShadow"), 1u);
    if (HasFailure())
        std::cerr << log << log2;
}

// A row-id fix that fails on both hosts fails the load (one that fails on
// one host goes on on the other): the retry fixes the ids, so the shadow
// deletes that follow remove exactly the deleted identities' rows.
TEST_F(DhLoc, AFailedRowIdFixFailsTheLoadAndTheRetryLetsDeletesRemoveTheRows) {
    makeHub();
    // Row ids past the entries: each row takes another entry, its id fixed.
    storeRows(6, [](int i) { return (xui32)(1000 + i); });
    // On the main connection, whichever host it is on. The first fault meets
    // the marker's word that both hosts took it (the main host's says it
    // alone did: a line, and the load goes on), the second the first row-id
    // fix.
    esqlCtlFailNext("DB_C0", ulpStmt_EXEC_IMMEDIATE, -1, "HY000", "disk I/O error");
    esqlCtlFailNext("DB_C0", ulpStmt_EXEC_IMMEDIATE, -1, "HY000", "disk I/O error");
    esqlCtlFailNext("DB_C0", ulpStmt_EXEC_IMMEDIATE, -1, "HY000", "disk I/O error");
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    std::string log = cap.stop();
    EXPECT_HAS(log, "MAJ location load goes on on the other database host: row id of [k0] not "
                    "updated to 0 (4)");
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 6u) << "what was read stays";
    // The second fault meets the other host's first write, the marker's.
    EXPECT_HAS(log, "MAJ FAIL! loading... user location info. from CSM [mUid=6][mUidWc=0]: the "
                    "load's marker row not written (4); retried every 5 s");
    // Without a world the retry comes with the next activation's load.
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), 6u);
    for (auto& kv : ids)
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;

    // DBRM applies the shadow deletes by row id on both hosts.
    IpcPeerDbrm mirror[2];
    std::string why;
    const char* hosts[2] = {kH1, kH2};
    for (int h = 0; h < 2; ++h) {
        ASSERT_TRUE(
            mirror[h].open(esqlCtlDir() + "/" + esqlCtlInstanceOf(hosts[h], kPort) + ".db", &why))
            << why;
        std::string b = shadowCreate();
        ASSERT_TRUE(mirror[h].apply(b.data(), (xui32)b.size(), &why)) << why;
    }
    for (const char* k : {"k1", "k4", "k5"}) {
        xui32 idx = idxOf(k);
        SldTblKeyInfo r = req(false, k);
        ASSERT_EQ(dh->mDeleteLoc(&r), uTrue);
        std::string b = shadowBody(XDI_CMD_DELETE_SHADOW, idx, nullptr, 0);
        for (IpcPeerDbrm& m : mirror)
            ASSERT_TRUE(m.apply(b.data(), (xui32)b.size(), &why)) << why;
    }
    ids = storedIds();
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count("k0") + ids.count("k2") + ids.count("k3"), 3u);
    if (HasFailure())
        std::cerr << log;
}

// A process killed inside the identity table's lock, half way through a
// delete: the next insert repairs the region and mirrors only its own row;
// the repair sends no shadow request and says itself in one CRIT line.
TEST_F(DhLoc, WriterKilledInsideTheIdentityLockIsRepairedWithoutMirrorRequests) {
    makeHub();
    SldPrcAddr loc = {4, 2};
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back("sip:user-" + std::to_string(i));
        SldTblKeyInfo r = req(false, keys.back());
        ASSERT_EQ(dh->mInsertLoc(&r, &loc, uFalse), uTrue);
    }
    // A key heading its chain whose entry lies on a page of its own: the
    // child dies at its first store into the entry, after the unlink.
    SldUidHash_2_* v = dh->mGetUidHash()->mShmVC[0];
    std::string victim;
    xui32 idx = 0;
    for (auto k = keys.rbegin(); k != keys.rend() && victim.empty(); ++k) {
        GenShmHashBucket* b = &v->mGeoBuckets[v->mBucketOf(k->data(), (xui32)k->size())];
        idx = b->mNextID;
        if (idx == idxOf(*k) &&
            !testdie::sharesPage(v->mHead, sizeof(GenShmHash2Head), v->mEnt(idx)) &&
            !testdie::sharesPage(b, sizeof(*b), v->mEnt(idx)))
            victim = *k;
    }
    ASSERT_FALSE(victim.empty());
    SldTblKeyInfo gone = req(false, victim);
    ASSERT_EQ(testdie::dieWritingTo(v->mEnt(idx), [&] { dh->mDeleteLoc(&gone); }), "");
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 40u) << "the count was not moved";

    LogCapture cap;
    SldTblKeyInfo bob = req(false, "sip:bob");
    ASSERT_EQ(dh->mInsertLoc(&bob, &loc, uFalse), uTrue);
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 40u);
    SldPrcAddr got;
    EXPECT_EQ(dh->mSearchLoc(&gone, &got), uFalse);
    EXPECT_EQ(v->mEnt(idx)->mIsUsed, uFalse) << "the unlinked entry is idle again";
    EXPECT_STREQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mIdentity, "sip:bob");

    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = 0; (at = log.find(part, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(count("lock recovered from a holder that died inside"), 1u);
    EXPECT_HAS(log, "<SldUidHash> lock recovered from a holder that died inside");
    EXPECT_HAS(log, "1 used entries no chain reached made idle, mHoldNum 40->39");
    EXPECT_EQ(count("Shadow> xdi"), 1u) << "only the new key's own row is mirrored";
    EXPECT_EQ(count("mInsertShadow> xdiInsertShadow"), 1u);
}

// ---------------------------------------------------------- doubt that ends

// A load of this segment cut short, and no database host answering at the
// restart's activation: the segment goes on saying the load runs (the rows
// not read yet are locations), and when a host answers the load resumes.
TEST_F(DhLoc, ACutShortLoadResumesOnceADatabaseHostAnswers) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    // As a load of this segment leaves it when killed after 5 rows: its
    // stamp and its marker written, the mark running, 5 keys placed.
    ASSERT_EQ(dhLocStampWrite(dhtest::kVc, dh->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
    ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, dh->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        std::string k = "k" + std::to_string(i);
        SldPrcAddr a = {6, 1};
        xui32 at = 0;
        ASSERT_EQ(dh->mGetUidHash()->mPlaceAt(dhtest::kVc, (xui32)i, (void*)k.data(),
                                              (xui32)k.size(), &a, false, &at),
                  genShmPlace_Done);
    }
    dhSetLocWhole(dh.get(), uFalse);
    dhtest::putLocState(dh.get(), dhLocLoadRunning);
    gXdiConn.mCloseDbConn();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    LogCapture cap;
    dh->mXdiLoad();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
    for (int n = 0; n < 20 && dh->mGetLocDb().mXdiLoadPending() == uTrue; ++n)
        bktest::advance(w, 5100);
    std::string log = cap.stop();
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 10u)
        << "the rows the cut-short load had not read are lost";
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(dhLocWhole(dh.get()), uTrue);
    EXPECT_HAS(log, "MAJ location tables: the decision waits for the database (no database host "
                    "answers to say whether another host has mirrored since this segment's load "
                    "was cut short)");
    EXPECT_HAS(log, "location load resumed: the segment's mark says a load was in progress");
    if (HasFailure())
        std::cerr << log;
}

// Empty tables, the main connection's host not answering (down, its
// connection closed or lost at its next statement; failing every statement;
// taking no write), the other answering: the activation's own load goes on
// on the other host and places every row before it returns and the user
// port opens.
TEST_F(DhLoc, AFreshLoadWithTheMainHostNotAnsweringFillsTheTablesBeforeThePortOpens) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(10, [](int i) { return (xui32)i; });
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const std::string mainHost = c.mDbHost[c.mDbHostIdx];
    enum How { closedDown, lostDown, failing, full };
    const struct {
        const char* name;
        How how;
    } cases[] = {{"connection closed, host down", closedDown},
                 {"connection lost at its next statement", lostDown},
                 {"every statement failing", failing},
                 {"no write taken (disk full)", full}};
    auto markOut = [&](How how, bool on) {
        if (how == failing)
            return esqlCtlSetHostFailing(mainHost.c_str(), kPort, on);
        if (how == full)
            return esqlCtlSetDiskFull(mainHost.c_str(), kPort, on);
        return esqlCtlSetHostDown(mainHost.c_str(), kPort, on);
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        dhtest::removeSeg();
        dh.reset();
        gXdiConn.mConnScfg.mDbHostIdx = 1;
        ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
        dh->mGetLocDb().mSetMirrorHost(4, uFalse);
        if (k.how == closedDown)
            gXdiConn.mCloseDbConn();
        else if (k.how == lostDown)
            esqlCtlLoseLink(nullptr);
        ASSERT_TRUE(markOut(k.how, true));
        LogCapture cap;
        dh->mXdiLoad();
        std::string log = cap.stop();
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 10u)
            << "the port opens over empty tables";
        EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
        EXPECT_NE(std::string(c.mDbHost[c.mDbHostIdx]), mainHost) << "the other host loaded";
        if (HasFailure())
            std::cerr << log;
        ASSERT_TRUE(markOut(k.how, false));
        dh->mGetLocDb().mXdiLoadStop();
    }
}

// A load completes while the other database host stays down: its marker's
// delete is tried on that host again, each try a connection attempt on the
// event loop, the delay doubling up to 10 minutes; the main host took the
// delete, and the replication carries it to the other when it returns.
TEST_F(DhLoc, MarkerDeletesTowardAHostThatStaysDownComeRarely) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    storeRows(5, [](int i) { return (xui32)i; });
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const std::string other = c.mDbHost[c.mDbHostIdx == 0 ? 1 : 0];
    ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, true));
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(markerRows(), 0) << "gone from the main host";
    EXPECT_EQ(dhLocMarkerOwed(dh.get()), uTrue);
    // An hour in 10-ms steps: the delays are minutes, and a slow machine
    // (a sanitizer, many tests at once) pays for every step.
    auto hour = [w] {
        for (int i = 0; i < 360000; ++i) {
            bktest::DrivenClock::step(10);
            bktest::pass(w);
        }
    };
    hour();
    // The second hour.
    esqlCtlClearRecords();
    LogCapture cap;
    hour();
    std::string log = cap.stop();
    size_t attempts = 0;
    for (auto& r : esqlCtlRecords())
        if (r.kind == ulpStmt_CONNECT)
            ++attempts;
    // Two tries every 10 minutes: the marker's delete, and the mark that
    // the host missed changes, which it takes itself when it returns.
    EXPECT_LE(attempts, 12u) << "connection attempts to a down host in an hour";
    // Rarely, but still: a delay that stops doubling at 10 minutes.
    EXPECT_GE(attempts, 5u) << "connection attempts to a down host in an hour";
    EXPECT_EQ(dhLocMarkerOwed(dh.get()), uTrue);
    EXPECT_HASNT(log, "marker row not deleted") << "said once, when it began";
    EXPECT_EQ((dhLocFacts(dh.get()).mLoading ? uTrue : uFalse), uFalse);
    ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, false));
}

// A marker owed from before the restart (state "marker left") over tables
// that are now judged not whole is deleted all the same.
TEST_F(DhLoc, AMarkerOwedIsDeletedWhateverTheDecision) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(5, [](int i) { return (xui32)i; });
    ASSERT_NO_FATAL_FAILURE(putEntries(5));
    ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, dh->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
    ASSERT_EQ(dhLocStampWrite(dhtest::kVc, DhLocStamp{9, 1}), xdiRtn_SUCCESS);
    dhSetLocWhole(dh.get(), uTrue);
    dhSetLocMarkerOwed(dh.get(), uTrue);
    dh->mXdiLoad();
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadKeeping);
    EXPECT_EQ(markerRows(), 0) << "the owed marker is deleted at the decision";
    EXPECT_EQ(mateMarkerRows(), 0);
}

// A load resumed over a full table (cut short after it placed every row):
// every row's key is present at the entry its row id names, no row is moved
// away, and a delete then removes its own row, so a fresh load does not
// bring the key back.
TEST_F(DhLoc, AResumeOverAFullTableKeepsEveryRowAtItsEntry) {
    ASSERT_NO_FATAL_FAILURE(makeHub(100));
    dh->mGetLocDb().mSetMirrorHost(4, uTrue);
    const xui32 cap = dh->mGetLocTablesRows().mLocCapacity(false);
    storeRows((int)cap, [](int i) { return (xui32)i; });
    for (xui32 i = 0; i < cap; ++i) {
        std::string k = "k" + std::to_string(i);
        SldPrcAddr a = {6, 1};
        xui32 at = 0;
        ASSERT_EQ(dh->mGetUidHash()->mPlaceAt(dhtest::kVc, i, (void*)k.data(), (xui32)k.size(), &a,
                                              false, &at),
                  genShmPlace_Done);
    }
    ASSERT_EQ(dh->mGetLocTablesRows().mLocHeld(false), cap);
    dhtest::putLocState(dh.get(), dhLocLoadRunning);
    LogCapture cap1;
    dh->mXdiLoad();
    std::string log = cap1.stop();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
    auto ids = storedIds();
    size_t wrong = 0;
    for (auto& kv : ids)
        if (kv.second != idxOf(kv.first))
            ++wrong;
    EXPECT_EQ(wrong, 0u) << "rows whose row id no longer names their key's entry (cap " << cap
                         << ")";
    // A delete with success then misses its row, which a later fresh load
    // brings back.
    SldTblKeyInfo k7 = req(false, "k7");
    const xui32 idx7 = idxOf("k7");
    ASSERT_EQ(dh->mDeleteLoc(&k7), uTrue);
    {
        // DBRM applies the shadow delete by (VCID, row id), on both hosts.
        for (const char* h : {kH1, kH2}) {
            IpcPeerDbrm mirror;
            std::string why;
            ASSERT_TRUE(mirror.open(esqlCtlDir() + "/" + esqlCtlInstanceOf(h, kPort) + ".db", &why))
                << why;
            std::string b = shadowCreate();
            ASSERT_TRUE(mirror.apply(b.data(), (xui32)b.size(), &why)) << why;
            b = shadowBody(XDI_CMD_DELETE_SHADOW, idx7, nullptr, 0);
            ASSERT_TRUE(mirror.apply(b.data(), (xui32)b.size(), &why)) << why;
        }
    }
    EXPECT_HASNT(log, " 116 refused");
    EXPECT_EQ(storedIds().count("k7"), 0u) << "the row of a key deleted with success stays";
    dh.reset();
    dhtest::removeSeg();
    ASSERT_NO_FATAL_FAILURE(makeHub(100));
    dh->mXdiLoad();
    EXPECT_EQ(idxOf("k7"), 0xFFFFFFFFu) << "a key deleted with success came back";
    if (HasFailure())
        std::cerr << log.substr(log.find("location load totals"), 400);
}

// A mate's segment (filled, not whole) made active over a load's marker row
// of another writer. Its key says which hosts took its write, by their
// connection texts: one that took it, answers and lacks it took the delete
// of a load that finished (the tables are kept, nothing loaded, so no key
// deleted with success comes back, and the marker goes); one that missed it
// proves nothing by lacking it (the load was cut short: resumed), whatever
// order the writer listed the hosts in. An older writer's key (the plain
// text, or one naming a host by its place in that writer's list) says only
// that the host it is found on took it. A marker written by the writer
// itself while the other host was down, the other then back without it, is
// a load cut short for a mate that lists the hosts either way. While a host
// that took it does not answer, nothing is settled and nothing is given up:
// the first pass sets the rows of keys the tables lack aside, the marker
// stays, and once the host answers the load is finished over them (every
// host that took it holds it) or they are kept (it lacks it); the marker
// goes after.
TEST_F(DhLoc, AMarkerIsJudgedByTheHostsThatTookItAndADoubtKeepsItUntilTheyAnswer) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 mainIdx = c.mDbHostIdx;
    const std::string mainHost = c.mDbHost[mainIdx];
    const std::string otherHost = c.mDbHost[mainIdx == 0 ? 1 : 0];
    // The key for every host, or for one host alone, by its text; an older
    // writer's plain key and one naming a host by its place.
    auto keyOf = [](const char* host) {
        xc8 k[SLD_LOC_TEXT_SIZE];
        dhLocMarkerKeyOf(host, k);
        return std::string(k);
    };
    const std::string all = keyOf(nullptr);
    const std::string mainAlone = keyOf(mainHost.c_str());
    const std::string otherAlone = keyOf(otherHost.c_str());
    const std::string plain(DH_LOC_LOAD_MARK_KEY, SLD_LOC_TEXT_SIZE - 1);
    // The place of the other host in the writer's list, as a mate listing
    // the hosts the other way round wrote it.
    const std::string byPlace =
        plain.substr(0, 96) + "#vorm#taken-by-database-host-" + std::to_string(mainIdx + 1) + "##";
    enum Outcome { resumed, finished, doubtCutShort, doubtFinished };
    enum Write { planted, writtenOtherDown, writtenReversedOtherDown };
    const struct {
        const char* name;
        std::string onMain, onOther; // "" none
        Outcome outcome;
        Write write;
    } cases[] = {
        {"held by the other host, the main one took it and lacks it", "", all, finished, planted},
        {"held by the main host, the other took it and lacks it", all, "", finished, planted},
        {"held by the main host that alone took it", mainAlone, "", resumed, planted},
        {"held by the other host that alone took it", "", otherAlone, resumed, planted},
        {"held by both hosts", all, all, resumed, planted},
        {"an older writer's plain key on the main host alone", plain, "", resumed, planted},
        {"an older writer's key by place on the other host alone", "", byPlace, resumed, planted},
        {"held by both, the other down and back holding it", all, all, doubtCutShort, planted},
        {"held by the main host, the other down and back lacking it", all, "", doubtFinished,
         planted},
        {"written with the other host down, back without it", "", "", resumed, writtenOtherDown},
        {"written by a writer listing the hosts the other way, the other host down", "", "",
         resumed, writtenReversedOtherDown},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(freshMateCase(mainIdx));
        storeRows(10, [](int i) { return (xui32)i; });
        ASSERT_NO_FATAL_FAILURE(putEntries(5));
        if (!k.onOther.empty()) {
            ASSERT_TRUE(esqltest::write(dbFile(otherHost), foreignMarker(k.onOther)));
        }
        if (!k.onMain.empty()) {
            ASSERT_TRUE(esqltest::write(dbFile(mainHost), foreignMarker(k.onMain)));
        }
        if (k.write != planted) {
            // Another writer's load writes its marker on the main host
            // while the other host is down, as it lists the hosts.
            XdiConnScfg& cw = gXdiConn.mConnScfg;
            const XdiConnScfg saved = cw;
            if (k.write == writtenReversedOtherDown) {
                std::swap(cw.mDbHost[0], cw.mDbHost[1]);
                std::swap(cw.mDbAddr[0], cw.mDbAddr[1]);
                cw.mDbHostIdx = (xui16)(1 - mainIdx);
            }
            ASSERT_TRUE(esqlCtlSetHostDown(otherHost.c_str(), kPort, true));
            dhLocNewTurn();
            EXPECT_EQ(dhLocMarkerWrite(dhtest::kVc, DhLocStamp{9, 1}), xdiRtn_SUCCESS);
            cw = saved;
            // Back without it: what the replication kept for it is lost.
            ASSERT_TRUE(esqltest::write(dbFile(mainHost), "DELETE FROM VORM_REPL_LOG_"));
            ASSERT_TRUE(esqlCtlSetHostDown(otherHost.c_str(), kPort, false));
            ASSERT_EQ(markerRows(), 1);
            ASSERT_EQ(mateMarkerRows(otherHost.c_str()), 0);
            dhLocNewTurn();
        }
        const bool doubt = k.outcome == doubtCutShort || k.outcome == doubtFinished;
        if (doubt) {
            ASSERT_TRUE(esqlCtlSetHostDown(otherHost.c_str(), kPort, true));
        }
        LogCapture cap;
        dh->mXdiLoad();
        // A resumed load fixes its rows' ids in steps.
        for (int n = 0; n < 100 && dh->mGetLocDb().mXdiLoadPending() == uTrue; ++n)
            bktest::advance(w, 10);
        if (doubt) {
            EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadDoubt);
            EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 5u) << "the tables serve theirs";
            EXPECT_EQ(markerRows(), 1) << "the evidence is kept";
            runPass();
            EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
            EXPECT_EQ(rowsWhere("mRowId=4294967292"), 5) << "set aside, neither deleted nor kept";
            // Asked again while the host is still away: nothing changes.
            bktest::advance(w, 5100);
            EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
            ASSERT_TRUE(esqlCtlSetHostDown(otherHost.c_str(), kPort, false));
            bktest::advance(w, 10100);
            EXPECT_EQ(dhLocLoadState(dh.get()),
                      k.outcome == doubtCutShort ? dhLocLoadRestoring : dhLocLoadKeeping);
            runPass();
            // Placed: deletes go by key until the markers are gone.
            EXPECT_EQ(dhLocLoadState(dh.get()),
                      k.outcome == doubtCutShort ? dhLocLoadRestored : dhLocLoadNone);
            bktest::advance(w, 5100);
            EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
        }
        if (k.outcome == finished)
            runPass();
        std::string log = cap.stop();
        const bool loaded = k.outcome == resumed || k.outcome == doubtCutShort;
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), loaded ? 10u : 5u);
        if (loaded) {
            // The rows the tables lacked, each at its entry with its record.
            auto ids = storedIds();
            EXPECT_EQ(ids.size(), 10u);
            for (int i = 5; i < 10; ++i) {
                const std::string key = "k" + std::to_string(i);
                EXPECT_EQ(ids[key], idxOf(key)) << key << " at its entry";
            }
        } else {
            EXPECT_EQ(rowsWhere("mRowId=4294967293"), 5) << "kept for an operator";
        }
        const char* said = k.outcome == resumed
                               ? "location load resumed: every database host holds the marker row"
                           : k.outcome == finished
                               ? "MAJ location load's marker row held by one database host and "
                                 "lacked by another that took its write"
                           : k.outcome == doubtCutShort
                               ? "MAJ location load doubt settled: every database host that took "
                                 "the marker row holds it, so the load was cut short"
                               : "MAJ location load doubt settled: a database host that took the "
                                 "marker row lacks it";
        EXPECT_HAS(log, said);
        if (doubt) {
            EXPECT_HAS(log, "MAJ location load in doubt: the database hosts that answer hold the "
                            "marker row");
        }
        EXPECT_EQ(markerRows(), 0) << "gone from the main connection's host";
        EXPECT_EQ(mateMarkerRows(otherHost.c_str()), 0) << "gone from the other host";
        EXPECT_EQ(dhLocMarkerOwed(dh.get()), uFalse);
        if (HasFailure())
            std::cerr << log;
    }
}

// A load's marker row is written on the other host too, as far as it
// answers, not left to the replication (which may lag): a mate obeys a
// marker only where every host holds it.
TEST_F(DhLoc, ALoadsMarkerIsWrittenOnEveryHostThatAnswers) {
    ASSERT_NO_FATAL_FAILURE(makeHub());
    for (const char* h : {kH1, kH2}) {
        ASSERT_EQ(esqltest::connect("REPSTOP", h, 20301, "SYS", "MANAGER").sqlcode, 0);
        ASSERT_EQ(esqltest::exec("REPSTOP", "ALTER REPLICATION Rep_Sld STOP").sqlcode, 0) << h;
        esqltest::run("REPSTOP", ulpStmt_DISCONNECT);
    }
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const std::string other = c.mDbHost[c.mDbHostIdx == 0 ? 1 : 0];
    ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, DhLocStamp{9, 1}), xdiRtn_SUCCESS);
    EXPECT_EQ(markerRows(), 1);
    EXPECT_EQ(mateMarkerRows(other.c_str()), 1) << "not on the host the replication does not reach";
    // Written again (a load that resumes it): each host's becomes this one's.
    ASSERT_EQ(dhLocMarkerWrite(dhtest::kVc, dh->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
    const DhLocMarkers m = dhLocMarkersSeen(dhtest::kVc, dh->mGetLocDb().mOwnStamp());
    EXPECT_TRUE(m.mAnswered);
    EXPECT_TRUE(m.mAny);
    EXPECT_FALSE(m.mForeign) << "no other writer's marker is left on either host";
}

// The hub's check of its two tables at its start: a host that takes the
// connection but fails the statement did not answer it, and the other host
// is asked, whichever of the two the connection reached first.
TEST_F(DhLoc, TheStartsTableCheckGoesToTheOtherHostWhereOneFailsItsStatements) {
    for (const char* h : {kH1, kH2}) {
        SCOPED_TRACE(h);
        dh.reset();
        dhtest::removeSeg();
        gXdiConn.mCloseDbConn();
        ASSERT_TRUE(esqlCtlSetHostFailing(h, kPort, true));
        LogCapture cap;
        ASSERT_NO_FATAL_FAILURE(makeHub());
        std::string log = cap.stop();
        ASSERT_TRUE(esqlCtlSetHostFailing(h, kPort, false));
        EXPECT_HASNT(log, "FAIL! check table");
        const XdiConnScfg& c = gXdiConn.mConnScfg;
        EXPECT_STRNE(c.mDbHost[c.mDbHostIdx], h) << "the main connection left the failing host";
        SLD_SIPMSG_LDINFO_TBL t;
        EXPECT_EQ(t.mSelect("VCID=%d", dhtest::kVc), xdiRtn_NO_DATA) << "the table is there";
        if (HasFailure())
            std::cerr << log;
    }
}

// Filled tables not whole; the main connection's host answers reads but
// takes no write (its disk full), the other is fine: the stamp goes to the
// other host at once, and the decision does not wait.
TEST_F(DhLoc, AHostThatTakesNoWriteDoesNotKeepTheDecisionWaiting) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    storeRows(5, [](int i) { return (xui32)i; });
    ASSERT_NO_FATAL_FAILURE(putEntries(3));
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const std::string mainHost = c.mDbHost[c.mDbHostIdx];
    const std::string otherHost = c.mDbHost[c.mDbHostIdx == 0 ? 1 : 0];
    ASSERT_TRUE(esqlCtlSetDiskFull(mainHost.c_str(), kPort, true));
    dh->mXdiLoad();
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadKeeping) << "decided at once";
    EXPECT_EQ(std::string(c.mDbHost[c.mDbHostIdx]), otherHost)
        << "the main connection left the host that took no write";
    ASSERT_TRUE(esqlCtlSetDiskFull(mainHost.c_str(), kPort, false));
    // The stamp is on the host that took it, and read from there.
    EXPECT_EQ(dhLocStampHeld(dhtest::kVc, dh->mGetLocDb().mOwnStamp(), false), DhDbSays::yes);
}

// ---------------------------------------------------- a doubt as seen from outside

// The locations a doubt holds set aside are counted in the segment as they
// change, with no statement of their own: the first pass's rows, a delete
// of a key set aside (answered as the delete of a location: it held one),
// an insert that puts such a key back in service (and one deleted again
// before its row moved), and the load cut short finished over the rest.
// No statement comes before an answer, a delete by key of a key the tables
// hold included; the rows are reached by key after it (here at once, as on
// the next tick). A process that does not know its
// parked rows yet (table control moved to it, no pass of it has read them)
// cannot tell a key set aside from one nowhere without a statement: it
// answers such a delete as that of a key the tables lack, and deletes the
// row all the same; the counts are the same.
TEST_F(DhLoc, TheLocationsADoubtSetsAsideAreCountedAsTheyChange) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    const struct {
        const char* name;
        bool known; // this process has read its parked rows since it took table control
    } cases[] = {{"parked rows known", true}, {"table control moved here since", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string other;
        ASSERT_NO_FATAL_FAILURE(enterDoubt(10, &other));
        EXPECT_EQ(asideCount(), 0u);
        runPass();
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
        EXPECT_EQ(rowsWhere("mRowId=4294967292"), 10);
        EXPECT_EQ(asideCount(), 10u);
        if (!c.known)
            dh->mTableControlTaken();
        enum Op { del, ins, insDel };
        const struct {
            const char* name;
            Op op;
            const char* key;
            Boolean answer;
            xui32 count; // set aside after it
        } changes[] = {
            {"a delete of a key set aside", del, "k5", c.known ? uTrue : uFalse, 9},
            {"a delete of a key a pass kept", del, "kept", uFalse, 9},
            {"a delete of a key nowhere", del, "nowhere", uFalse, 9},
            {"a delete of a key the tables hold", del, "k0", uTrue, 9},
            {"an insert of a key set aside", ins, "k6", uTrue, 8},
            {"an insert of a key set aside, deleted before its row moved", insDel, "k7", uTrue, 7},
        };
        for (const auto& ch : changes) {
            SCOPED_TRACE(ch.name);
            SldTblKeyInfo key = req(false, ch.key);
            SldPrcAddr loc = {9, 9};
            esqlCtlClearRecords();
            if (ch.op != del) {
                EXPECT_EQ(dh->mInsertLoc(&key, &loc, uFalse), ch.answer);
            }
            if (ch.op != ins) {
                EXPECT_EQ(dh->mDeleteLoc(&key), ch.answer);
            }
            EXPECT_TRUE(esqlCtlRecords().empty()) << "a statement before the answer";
            EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
            EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
            EXPECT_EQ(asideCount(), ch.count);
            const std::string its = std::string("mIdentity='") + ch.key + "'";
            if (ch.op == ins)
                EXPECT_EQ(storedIds()[ch.key], idxOf(ch.key)) << "its row at its entry";
            else
                EXPECT_EQ(rowsWhere(its.c_str()), 0) << "its row gone";
        }
        runPass();
        EXPECT_EQ(asideCount(), 7u) << "the next pass counts what it read";
        EXPECT_EQ(rowsWhere("mRowId=4294967292"), 7);
        // The host back: the load cut short is finished over the rest.
        ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, false));
        bktest::advance(w, 10100);
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring);
        runPass();
        EXPECT_EQ(asideCount(), 0u);
        EXPECT_EQ(rowsWhere("mRowId=4294967292"), 0);
        for (const char* gone : {"k5", "k7"}) {
            SldTblKeyInfo k = req(false, gone);
            SldPrcAddr got;
            EXPECT_EQ(dh->mSearchLoc(&k, &got), uFalse) << gone << ": a location deleted came back";
        }
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 12u);
    }
}

// A delete by key answered over tables kept or in doubt, with no statement
// before the answer, and written on the tick after: the segment lost then
// (the processes restarted on a fresh one), the load reads the database
// alone and the key is not back, the others are. A key whose row a doubt
// set aside, inserted again and deleted before its row moved, has that row
// go too (a load would load it), and the count of rows set aside follows.
// So too past the bound of the keys deleted kept in mind for the passes.
TEST_F(DhLoc, AKeyDeletedByKeyStaysDeletedOnceTheSegmentIsLost) {
    const struct {
        const char* name;
        DhLocLoadState state;
        const char* key;
        bool setAside;  // its row set aside, the key inserted again
        size_t keptMax; // keys deleted kept in mind
    } cases[] = {
        {"tables kept", dhLocLoadKeeping, "k2", false, 50000},
        {"in doubt", dhLocLoadDoubt, "k2", false, 50000},
        {"in doubt, a row set aside inserted again", dhLocLoadDoubt, "ka", true, 50000},
        {"in doubt, past the bound of the keys deleted", dhLocLoadDoubt, "k2", false, 0},
    };
    const size_t savedMax = DhLocParked::sDeletedMax;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DhLocParked::sDeletedMax = c.keptMax;
        dh.reset();
        dhtest::removeSeg();
        ASSERT_NO_FATAL_FAILURE(makeHub());
        const XdiRtn cleared = xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL");
        ASSERT_TRUE(cleared == xdiRtn_SUCCESS || cleared == xdiRtn_NO_DATA) << cleared;
        ASSERT_NO_FATAL_FAILURE(putEntries(5));
        for (int i = 0; i < 5; ++i) {
            const std::string key = "k" + std::to_string(i);
            ASSERT_NO_FATAL_FAILURE(storeRow(key, idxOf(key), 1));
        }
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), c.state);
        SldTblKeyInfo key = req(false, c.key);
        if (c.setAside) {
            ASSERT_NO_FATAL_FAILURE(storeRow(c.key, DH_LOC_SET_ASIDE_ROW_ID, 1));
            dh->mGetLocTablesRows().mSetLocAside(false, 1);
            SldPrcAddr loc = {9, 9};
            ASSERT_EQ(dh->mInsertLoc(&key, &loc, uFalse), uTrue);
        }
        esqlCtlClearRecords();
        EXPECT_EQ(dh->mDeleteLoc(&key), uTrue);
        EXPECT_TRUE(esqlCtlRecords().empty()) << esqlCtlRecords().front().stmt;
        EXPECT_EQ(storedIds().count(c.key), 1u) << "its row went before the answer";
        EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
        EXPECT_EQ(storedIds().count(c.key), 0u);
        EXPECT_EQ(asideCount(), 0u);
        // The segment lost: a fresh one, loaded from the database.
        dh.reset();
        dhtest::removeSeg();
        ASSERT_NO_FATAL_FAILURE(makeHub());
        EXPECT_EQ(dh->mXdiLoad(), uTrue);
        SldPrcAddr got;
        EXPECT_EQ(dh->mSearchLoc(&key, &got), uFalse) << "the key deleted came back";
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), c.setAside ? 5u : 4u);
    }
    DhLocParked::sDeletedMax = savedMax;
}

// The pass that finishes a load cut short over the rows set aside meets the
// row of a key whose delete was answered (a location set aside) and whose
// delete by key has not come yet (it comes on the ticks after the answer):
// before the pass read the row, or after. The pass never places it: it
// deletes it, counts it, and moves the state on with none left set aside.
TEST_F(DhLoc, ThePassPlacingTheRowsSetAsideDeletesOneWhoseDeleteIsStillToCome) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    for (const bool beforeRead : {true, false}) {
        SCOPED_TRACE(beforeRead ? "deleted before the pass read it" : "deleted after");
        std::string other;
        ASSERT_NO_FATAL_FAILURE(enterDoubt(10, &other));
        runPass();
        ASSERT_EQ(asideCount(), 10u);
        ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, false));
        bktest::advance(w, 10100);
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring);
        SldTblKeyInfo k5 = req(false, "k5");
        DhLocRecon pass(dh.get());
        if (beforeRead) {
            ASSERT_EQ(dh->mDeleteLoc(&k5), uTrue);
        }
        pass.mStart();
        DhLocRecon::Step st = DhLocRecon::dhReconMore;
        for (int n = 0; n < 1000 && st == DhLocRecon::dhReconMore && pass.mReading() == uTrue; ++n)
            st = pass.mStep(1, 65536);
        if (!beforeRead) {
            ASSERT_EQ(dh->mDeleteLoc(&k5), uTrue);
        }
        ASSERT_TRUE(dh->mGetParkedMoves().mWaiting()) << "its delete by key still to come";
        for (int n = 0; n < 1000 && st == DhLocRecon::dhReconMore; ++n)
            st = pass.mStep(1000, 65536);
        ASSERT_EQ(st, DhLocRecon::dhReconDone) << pass.mFailCause();
        EXPECT_NE(dhLocLoadState(dh.get()), dhLocLoadRestoring);
        EXPECT_EQ(rowsWhere("mIdentity='k5'"), 0);
        EXPECT_EQ(rowsWhere("mRowId=4294967292"), 0);
        EXPECT_EQ(asideCount(), 0u);
        EXPECT_EQ(dh->mGetParkedMoves().mStep(1000), 0);
        EXPECT_EQ(asideCount(), 0u);
        SldPrcAddr got;
        EXPECT_EQ(dh->mSearchLoc(&k5, &got), uFalse) << "a location deleted came back";
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 14u);
    }
}

// A key the tables hold deleted while the pass that finishes a load cut
// short is due: answered, its row still under its entry's row id until the
// record's writer comes, and the pass runs first. It reads a row of a key
// the tables lack and must not place it into the tables again, also past
// the bound of the keys deleted kept in mind for the passes; the writer
// then leaves no row of it.
TEST_F(DhLoc, ThePassPlacingRowsLeavesAKeyDeletedBeforeItsRowWent) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    const size_t savedMax = DhLocParked::sDeletedMax;
    for (const size_t keptMax : {size_t(50000), size_t(0)}) {
        SCOPED_TRACE(keptMax == 0 ? "past the bound of the keys deleted" : "within it");
        DhLocParked::sDeletedMax = keptMax;
        std::string other;
        ASSERT_NO_FATAL_FAILURE(enterDoubt(10, &other));
        runPass();
        ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, false));
        bktest::advance(w, 10100);
        ASSERT_EQ(dhLocLoadState(dh.get()), dhLocLoadRestoring);
        SldTblKeyInfo k0 = req(false, "k0");
        ASSERT_EQ(dh->mDeleteLoc(&k0), uTrue);
        ASSERT_EQ(rowsWhere("mIdentity='k0'"), 1) << "its row still to go";
        runPass();
        EXPECT_EQ(dhtest::writeRecord(dh.get()), 0);
        SldPrcAddr got;
        EXPECT_EQ(dh->mSearchLoc(&k0, &got), uFalse) << "a location deleted came back";
        EXPECT_EQ(rowsWhere("mIdentity='k0'"), 0);
    }
    DhLocParked::sDeletedMax = savedMax;
}

// Table control moving to another process while a pass sets the rows
// aside: that process's first pass counts every row set aside, those the
// dropped pass set aside too, in the segment and in its line, whether the
// segment had counted them (the same segment) or not (a mate's).
TEST_F(DhLoc, ThePassAfterTableControlMovedCountsEveryRowSetAside) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "the segment counted them" : "the segment's count was lost");
        std::string other;
        ASSERT_NO_FATAL_FAILURE(enterDoubt(10, &other));
        xui32 before = 0;
        {
            DhLocRecon dropped(dh.get());
            dropped.mStart();
            for (int n = 0; n < 200 && dropped.mTotals[0].mSetAside < 4; ++n)
                ASSERT_EQ(dropped.mStep(1, 65536), DhLocRecon::dhReconMore);
            before = dropped.mTotals[0].mSetAside;
            dropped.mAbort();
        }
        ASSERT_EQ(before, 4u);
        EXPECT_EQ(asideCount(), before);
        if (!counted)
            dh->mGetLocTablesRows().mSetLocAside(false, 0);
        dh->mTableControlTaken();
        LogCapture cap;
        runPass();
        const std::string log = cap.stop();
        EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadSetAside);
        EXPECT_EQ(asideCount(), 10u);
        EXPECT_HAS(log, "location reconciliation set aside 6 rows of keys the tables lack");
        EXPECT_HAS(log, "; 10 locations are set aside in all (10 identities, 0 wildcards)");
    }
}

// While a doubt waits for a database host, a line says once a minute (on
// the doubt's asks, whatever passes run) how many locations it holds set
// aside, the host it waits for and what an operator may do; none once it
// has settled.
TEST_F(DhLoc, ADoubtSaysOnceAMinuteWhatItHoldsAsideAndWhatItWaitsFor) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    std::string other;
    ASSERT_NO_FATAL_FAILURE(enterDoubt(10, &other));
    runPass();
    const char* const line = "MAJ location load in doubt for ";
    auto count = [](const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != log.npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    LogCapture cap;
    // Asked at 5, 15, 35 and 75 s, then every minute.
    bktest::advance(w, 74000);
    std::string log = cap.stop();
    EXPECT_EQ(count(log, line), 0u) << log;
    LogCapture more;
    bktest::advance(w, 122000);
    log = more.stop();
    EXPECT_EQ(count(log, line), 3u) << log;
    EXPECT_HAS(log, std::string(line) +
                        "75 s: 10 locations set aside (10 identities, 0 "
                        "wildcards) are not in service until database host " +
                        other + " answers");
    EXPECT_HAS(log, std::string(line) + "135 s");
    EXPECT_HAS(log, "Where that host will never return, an operator takes it out of the "
                    "configuration");
    ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, false));
    LogCapture settled;
    bktest::advance(w, 125000);
    log = settled.stop();
    EXPECT_HAS(log, "location load doubt settled");
    EXPECT_EQ(count(log, line), 0u) << log;
}

// A database host that took the marker and never returns: taken out of the
// configuration (both host parameters naming the host that answers) and
// the hub activated again, the host that answers decides alone. It holds
// the marker: the load cut short is resumed over every row set aside.
TEST_F(DhLoc, ADoubtEndsOnceTheHostThatNeverReturnsIsOutOfTheConfiguration) {
    bktest::DrivenClock clock;
    BkWorld* w = bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(makeHub(100, w));
    dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    std::string other;
    ASSERT_NO_FATAL_FAILURE(enterDoubt(10, &other));
    runPass();
    ASSERT_EQ(asideCount(), 10u);
    XdiConnScfg& c = gXdiConn.mConnScfg;
    const XdiConnScfg saved = c;
    const xui16 otherIdx = c.mDbHostIdx == 0 ? 1 : 0;
    memcpy(c.mDbHost[otherIdx], saved.mDbHost[c.mDbHostIdx], sizeof c.mDbHost[otherIdx]);
    dh->mGetLocDb().mXdiLoadStop();
    LogCapture cap;
    dh->mXdiLoad();
    for (int n = 0; n < 100 && dh->mGetLocDb().mXdiLoadPending() == uTrue; ++n)
        bktest::advance(w, 10);
    const std::string log = cap.stop();
    c = saved;
    EXPECT_HAS(log, "location load resumed: every database host holds the marker row");
    EXPECT_EQ(dhLocLoadState(dh.get()), dhLocLoadNone);
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 15u) << "every row set aside in service";
    EXPECT_EQ(rowsWhere("mRowId=4294967292"), 0);
    EXPECT_EQ(asideCount(), 0u);
    ASSERT_TRUE(esqlCtlSetHostDown(other.c_str(), kPort, false));
}

} // namespace

// The delete rule, for each load state: one delete of a key the tables and
// the rows hold, through the real delete path. Refused: nothing changes.
// By key: answered with the row still there, which goes from the database
// on the tick after, no shadow request. By row id: the shadow request goes.
TEST_F(DhLoc, EachLoadStateRefusesADeleteOrSendsItByKeyOrByRowId) {
    const struct Case {
        DhLocLoadState state;
        DhLocDelete how;
    } cases[] = {
        {dhLocLoadNone, DhLocDelete::byRowId},      {dhLocLoadRunning, DhLocDelete::refused},
        {dhLocLoadUndecided, DhLocDelete::refused}, {dhLocLoadKeeping, DhLocDelete::byKey},
        {dhLocLoadDoubt, DhLocDelete::byKey},       {dhLocLoadSetAside, DhLocDelete::byKey},
        {dhLocLoadRestoring, DhLocDelete::byKey},   {dhLocLoadRestored, DhLocDelete::byKey},
    };
    ASSERT_NO_FATAL_FAILURE(makeHub());
    const int n = (int)(sizeof cases / sizeof cases[0]);
    storeRows(n, [](int i) { return (xui32)i; });
    ASSERT_NO_FATAL_FAILURE(putEntries(n));
    for (int i = 0; i < n; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "load state 0x" << std::hex << (int)c.state);
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(storedIds().count(key), 1u);
        dhtest::putLocState(dh.get(), c.state);
        SldTblKeyInfo k0 = req(false, key.c_str());
        LogCapture cap;
        const Boolean done = dh->mDeleteLoc(&k0);
        const bool storedAtAnswer = storedIds().count(key) == 1;
        const int wrote = dhtest::writeRecord(dh.get());
        const std::string log = cap.stop();
        SldPrcAddr got;
        const bool held = dh->mSearchLoc(&k0, &got) == uTrue;
        const bool stored = storedIds().count(key) == 1;
        dhtest::putLocState(dh.get(), dhLocLoadNone);
        const bool shadow = log.find("mDeleteShadow> xdiDeleteShadow") != log.npos;
        switch (c.how) {
        case DhLocDelete::refused:
            EXPECT_EQ(done, uFalse);
            EXPECT_TRUE(held && stored && !shadow);
            break;
        case DhLocDelete::byKey:
            EXPECT_EQ(done, uTrue);
            EXPECT_TRUE(storedAtAnswer) << "a statement before the answer";
            EXPECT_EQ(wrote, 0);
            EXPECT_TRUE(!held && !stored && !shadow) << "the row went by its key, nothing sent";
            break;
        case DhLocDelete::byRowId:
            EXPECT_EQ(done, uTrue);
            EXPECT_TRUE(!held && shadow) << "its shadow request";
            EXPECT_HASNT(log, "FAIL!");
            break;
        }
        if (HasFailure())
            std::cerr << log;
    }
}

// The load state moves only by the steps its table allows: a decision from
// any state, the others from the states they name. A step from a state
// that does not allow it is refused with one line, whatever the number of
// tries, and leaves the state (and the marker owed beside it) as it was;
// one made for a state that another process has moved on is dropped
// without a line.
TEST_F(DhLoc, TheLoadStateMovesOnlyByTheStepsItsTableAllows) {
    const struct Case {
        DhLocLoadState from;
        DhLocStep step;
        DhLocLoadState to; // from itself: refused
    } cases[] = {
        {dhLocLoadSetAside, DhLocStep::keep, dhLocLoadKeeping},
        {dhLocLoadRestored, DhLocStep::load, dhLocLoadRunning},
        {dhLocLoadRunning, DhLocStep::loadDone, dhLocLoadNone},
        {dhLocLoadDoubt, DhLocStep::passDone, dhLocLoadSetAside},
        {dhLocLoadKeeping, DhLocStep::passDone, dhLocLoadNone},
        {dhLocLoadSetAside, DhLocStep::cutShort, dhLocLoadRestoring},
        {dhLocLoadDoubt, DhLocStep::finished, dhLocLoadKeeping},
        {dhLocLoadRestored, DhLocStep::markersGone, dhLocLoadNone},
        {dhLocLoadNone, DhLocStep::passDone, dhLocLoadNone},
        {dhLocLoadSetAside, DhLocStep::passDone, dhLocLoadSetAside},
        {dhLocLoadKeeping, DhLocStep::cutShort, dhLocLoadKeeping},
        {dhLocLoadRestoring, DhLocStep::finished, dhLocLoadRestoring},
        {dhLocLoadKeeping, DhLocStep::loadDone, dhLocLoadKeeping},
        {dhLocLoadSetAside, DhLocStep::markersGone, dhLocLoadSetAside},
    };
    ASSERT_NO_FATAL_FAILURE(makeHub());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << dhLocFacts(c.from).mName << " step " << (int)c.step);
        ASSERT_NO_FATAL_FAILURE(dhtest::putLocState(dh.get(), c.from));
        dhSetLocMarkerOwed(dh.get(), uTrue);
        const bool allowed = c.to != c.from;
        LogCapture cap;
        EXPECT_EQ(dhLocStep(dh.get(), c.step), allowed);
        EXPECT_FALSE(dhLocStep(dh.get(), c.step, &c.from)) << "moved on, or refused again";
        const std::string log = cap.stop();
        EXPECT_EQ(dhLocLoadState(dh.get()), c.to);
        EXPECT_EQ(dhLocMarkerOwed(dh.get()), uTrue) << "the marker owed stays beside the state";
        size_t said = 0;
        for (size_t at = log.find("refused (the table of states"); at != log.npos;
             at = log.find("refused (the table of states", at + 1))
            ++said;
        EXPECT_EQ(said, allowed ? 0u : 1u) << log;
        if (!allowed) {
            EXPECT_HAS(log, std::string("location load state ") + dhLocFacts(c.from).mName);
        }
        dhSetLocMarkerOwed(dh.get(), uFalse);
    }
}
