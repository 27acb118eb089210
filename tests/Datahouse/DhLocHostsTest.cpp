// The location tables against two database hosts that do not hold the same:
// the mirror generation in the stamp's key, the host a fresh load reads, the
// raise of the generation when a host stops answering the active hub, an
// older stamp on a host that comes back, and a load over hosts that fail
// it in turn.
#include "BkTestWorld.h"
#include "DhTestKit.h"
#include "EsqlControl.h"
#include "SqliteRows.h"
#include "XdiFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

class DhLocHosts : public XdiFixture {
  protected:
    void SetUp() override {
        XdiFixture::SetUp();
        dhtest::removeSeg();
        setParams();
        gXdiConn.mConnScfg.mDbHostIdx = 1;
        mWorld = bktest::quietWorld();
        ASSERT_NE(mWorld, nullptr);
    }
    void TearDown() override {
        dh.reset();
        dhtest::removeSeg();
        XdiFixture::TearDown();
    }
    // A hub on a new segment, its main connection on host idx, one of a
    // cluster with a mate (the load writes its stamp).
    void makeHub(xui16 idx, xui32 uid = 100) {
        dh.reset();
        dhtest::removeSeg();
        DhInfo i = dhtest::info(0, mWorld);
        DhHubOpt o = {uid, 10, uTrue};
        dh.reset(new DhEntity(DhMode_Hub, &i, &o));
        ASSERT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(idx));
        dh->mGetLocDb().mSetMirrorHost(4, uFalse);
    }
    static std::string file(const char* host) {
        return esqlCtlDir() + "/" + esqlCtlInstanceOf(host, kPort) + ".db";
    }
    static const char* host(int idx) { return idx == 0 ? kH1 : kH2; }
    // Identity rows of the cluster written straight into one host's file,
    // behind the replication: the i-th key's row id i.
    static void putRows(const char* h, const std::vector<std::string>& keys) {
        std::string sql = "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                          "VALUES ";
        for (size_t i = 0; i < keys.size(); ++i)
            sql += std::string(i == 0 ? "" : ",") + "(" + std::to_string(dhtest::kVc) + "," +
                   std::to_string(i) + ",'" + keys[i] + "',6,1)";
        ASSERT_TRUE(esqltest::write(file(h), sql)) << h;
    }
    // The stamp row of one host's file, behind the replication: none
    // (gen < 0), the plain text (0) or generation gen, of writer and segment.
    static void putStamp(const char* h, long gen, xui32 writer, xui32 segment) {
        ASSERT_TRUE(esqltest::write(file(h), "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                                 std::to_string(DH_LOC_STAMP_ROW_ID)));
        if (gen < 0)
            return;
        xc8 key[SLD_LOC_TEXT_SIZE];
        dhLocStampKeyOf((xui32)gen, key);
        ASSERT_TRUE(esqltest::write(
            file(h), "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                     "VALUES (" +
                         std::to_string(dhtest::kVc) + "," + std::to_string(DH_LOC_STAMP_ROW_ID) +
                         ",'" + std::string(key) + "'," + std::to_string(writer) + "," +
                         std::to_string(segment) + ")"));
    }
    // The generation a host's file holds (its stamp rows' highest key).
    static xui32 genIn(const char* h) {
        const std::vector<std::string> k = esqltest::query(
            file(h), "SELECT MAX(mIdentity) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                         std::to_string(DH_LOC_STAMP_ROW_ID));
        return k.empty() ? 0 : dhLocGenerationOf(k[0].c_str());
    }
    static void clearRows(const char* h) {
        ASSERT_TRUE(esqltest::write(file(h), "DELETE FROM SLD_SIPMSG_LDINFO_TBL"));
    }
    xui32 idxOf(const std::string& k) {
        xui32 idx = 0xFFFFFFFF;
        SldPrcAddr* a = nullptr;
        dh->mGetUidHash()->mLookup(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, &idx,
                                   uFalse);
        return idx;
    }
    static std::vector<std::string> keys(int from, int n) {
        std::vector<std::string> out;
        for (int i = from; i < from + n; ++i)
            out.push_back("k" + std::to_string(i));
        return out;
    }
    // What a host that stayed holds against one that was away: k3 deleted
    // and k10 inserted meanwhile.
    static std::vector<std::string> currentKeys() {
        std::vector<std::string> k = keys(0, 11);
        k.erase(k.begin() + 3);
        return k;
    }
    bool loadedCurrent() { return idxOf("k3") == 0xFFFFFFFFu && idxOf("k10") != 0xFFFFFFFFu; }
    bool loadedStale() { return idxOf("k3") != 0xFFFFFFFFu && idxOf("k10") == 0xFFFFFFFFu; }

    BkWorld* mWorld = nullptr;
    std::unique_ptr<DhEntity> dh;
};

TEST(DhLocStampKey, AGenerationKeyFillsTheFieldAndSortsAfterThePlainText) {
    xc8 k0[SLD_LOC_TEXT_SIZE], k1[SLD_LOC_TEXT_SIZE], k255[SLD_LOC_TEXT_SIZE],
        kMax[SLD_LOC_TEXT_SIZE];
    dhLocStampKeyOf(0, k0);
    dhLocStampKeyOf(1, k1);
    dhLocStampKeyOf(255, k255);
    dhLocStampKeyOf(0xFFFFFFFFu, kMax);
    EXPECT_EQ(memcmp(k0, DH_LOC_STAMP_KEY, SLD_LOC_TEXT_SIZE), 0) << "0 is the plain text";
    for (const xc8* k : {k1, k255, kMax}) {
        EXPECT_EQ(strlen(k), (size_t)SLD_LOC_TEXT_LEN) << "no request can carry it";
        EXPECT_EQ(memcmp(k, DH_LOC_STAMP_KEY, 96), 0) << k;
    }
    EXPECT_EQ(dhLocGenerationOf(DH_LOC_STAMP_KEY), 0u) << "an older writer's stamp";
    EXPECT_EQ(dhLocGenerationOf(k1), 1u);
    EXPECT_EQ(dhLocGenerationOf(k255), 255u);
    EXPECT_EQ(dhLocGenerationOf(kMax), 0xFFFFFFFFu);
    // A host's highest key is its highest generation.
    EXPECT_LT(strcmp(DH_LOC_STAMP_KEY, k1), 0);
    EXPECT_LT(strcmp(k1, k255), 0);
    EXPECT_LT(strcmp(k255, kMax), 0);
    // Anything else reads as 0.
    std::string bad(k255);
    bad[bad.size() - 1] = 'g';
    EXPECT_EQ(dhLocGenerationOf(bad.c_str()), 0u);
    EXPECT_EQ(dhLocGenerationOf(bad.substr(0, 100).c_str()), 0u);
    EXPECT_EQ(dhLocGenerationOf(nullptr), 0u);
}

// The hosts hold different rows and stamps (one was away and came back
// without catching up): a fresh load reads the host whose stamp holds the
// later generation, whichever host the main connection was on, and says
// so; where both hold the same (an older writer's plain stamp counts as
// generation 0, as does no stamp), it reads the one it is on.
TEST_F(DhLocHosts, AFreshLoadReadsTheHostWithTheLaterGenerationWhicheverIsOpenedFirst) {
    const struct {
        const char* name;
        xui16 start; // the main connection's host
        long gen[2]; // each host's stamp: -1 none, 0 plain text, else a generation
        int reads;   // the host whose rows are loaded
    } cases[] = {
        {"host 1 later, opened first", 0, {2, 1}, 0},
        {"host 1 later, host 2 opened first", 1, {2, 1}, 0},
        {"host 2 later, host 1 opened first", 0, {1, 3}, 1},
        {"host 2 later than an older writer's plain stamp", 0, {0, 1}, 1},
        {"the same generation: the one opened", 1, {5, 5}, 1},
        {"a plain stamp and none: the one opened", 0, {-1, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeHub(c.start));
        const int later = c.gen[0] == c.gen[1] ? c.start : c.gen[0] > c.gen[1] ? 0 : 1;
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == later ? currentKeys() : keys(0, 10)));
            ASSERT_NO_FATAL_FAILURE(putStamp(host(h), c.gen[h], 9, 1));
        }
        LogCapture cap;
        dh->mXdiLoad();
        const std::string log = cap.stop();
        EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
        EXPECT_TRUE(c.reads == later ? loadedCurrent() : loadedStale())
            << "the load read the other host";
        const XdiConnScfg& s = gXdiConn.mConnScfg;
        EXPECT_STREQ(s.mDbHost[s.mDbHostIdx], host(c.reads));
        const std::string moved = std::string("MAJ location load reads database host ") +
                                  host(c.reads) + ", which holds mirror generation " +
                                  std::to_string(std::max(c.gen[0], c.gen[1])) + ", not " +
                                  host(1 - c.reads);
        if (c.reads != c.start) {
            EXPECT_HAS(log, moved);
        } else {
            EXPECT_HASNT(log, "MAJ location load reads database host");
            EXPECT_HAS(log, std::string("INF location load reads database host ") + host(c.reads));
        }
        dh->mGetLocDb().mXdiLoadStop();
        if (HasFailure())
            std::cerr << log;
    }
}

// The hub active with both hosts loaded; host 2 stops answering it (DBHA
// reports the database in use abnormal naming host 1, or a question of the
// hub's own finds host 2 down): the generation goes up on host 1. Keys
// change on host 1 meanwhile (k3 deleted, k10 inserted; host 1's replication
// log keeps them for host 2). Host 2 then comes back without catching up
// (that log lost): a fresh load, the main connection on host 2, reads host 1. Where
// host 2 does catch up, the replication brings it the raised generation
// with the keys, and either host holds the same.
TEST_F(DhLocHosts, AHostThatStopsAnsweringTheActiveHubReadsAsOlderUntilItHasCaughtUp) {
    bktest::DrivenClock clock;
    enum How { dbha, ownQuestion };
    const struct {
        const char* name;
        How how;
        bool caughtUp;
    } cases[] = {{"DBHA's report, back stale", dbha, false},
                 {"a question of the hub's own, back stale", ownQuestion, false},
                 {"DBHA's report, back caught up", dbha, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, 10)));
        }
        dh->mXdiLoad();
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
        const xui32 before = genIn(kH1);
        ASSERT_EQ(before, genIn(kH2));

        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
        LogCapture cap;
        if (c.how == dbha) {
            dh->mGetLocDb().mHostReportedDown(1);
        } else {
            // The marker's delete reaches the other host on its own
            // connection: host 2 refuses it.
            dhSetLocMarkerOwed(dh.get(), uTrue);
            const xc8* where = "";
            dhLocNewTurn();
            EXPECT_NE(dhLocMarkerDelete(dhtest::kVc, &where), xdiRtn_SUCCESS);
            bktest::advance(mWorld, 10);
        }
        const std::string log = cap.stop();
        EXPECT_GT(genIn(kH1), before) << "not raised on the host that answers";
        EXPECT_HAS(log, std::string("MAJ mirror generation ") + std::to_string(genIn(kH1)) +
                            " written on database host " + kH1 + ": " + kH2 +
                            " stopped answering this hub");
        // Changes on host 1 while host 2 is away.
        ASSERT_EQ(xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='k3'"),
                  xdiRtn_SUCCESS);
        ASSERT_EQ(
            xdiAltibaseSQLExecute("INSERT INTO SLD_SIPMSG_LDINFO_TBL "
                                  "(VCID,mRowId,mIdentity,mVCID,mInst) VALUES (%d,10,'k10',6,1)",
                                  dhtest::kVc),
            xdiRtn_SUCCESS);
        if (!c.caughtUp) {
            // What host 1 logged for host 2 while it was away is lost.
            const std::string one = esqlCtlDir() + "/" + esqlCtlInstanceOf(kH1, kPort) + ".db";
            ASSERT_TRUE(esqltest::write(one, "DELETE FROM VORM_REPL_LOG_ WHERE PEER = '" +
                                                 esqlCtlInstanceOf(kH2, kPort) + "'"))
                << one;
        }
        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
        EXPECT_EQ(genIn(kH2) == genIn(kH1), c.caughtUp);

        // The segment lost; the hub starts on host 2.
        dh->mGetLocDb().mXdiLoadStop();
        ASSERT_NO_FATAL_FAILURE(makeHub(1));
        LogCapture cap2;
        dh->mXdiLoad();
        const std::string log2 = cap2.stop();
        EXPECT_TRUE(loadedCurrent()) << "a key deleted while host 2 was away came back, or one "
                                        "inserted meanwhile is lost";
        dh->mGetLocDb().mXdiLoadStop();
        if (HasFailure())
            std::cerr << log << log2;
    }
}

// Tables not whole after a pass over them: they become whole again unless
// a host that answers holds a stamp of another host or segment, whatever
// its generation (generations order hosts, not writers). A host that comes
// back holding this very stamp of an older generation does not keep them
// from it.
TEST_F(DhLocHosts, AnOlderStampOnTheReturningHostDoesNotKeepTheTablesFromBecomingWhole) {
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
    const struct Held {
        long gen;
        xui32 writer;
        xui32 segment;
    } mine{2, own.mHost, own.mSegment};
    const struct {
        const char* name;
        Held main, other;
        bool whole;
    } cases[] = {
        {"the same stamp on both", mine, mine, true},
        {"this stamp of an older generation", mine, {1, own.mHost, own.mSegment}, true},
        {"this host's older segment, an older generation",
         mine,
         {1, own.mHost, own.mSegment - 1},
         false},
        {"another host's, an older generation", mine, {1, 9, 1}, false},
        {"another host's, the same generation", mine, {2, 9, 1}, false},
        {"another host's, a later generation", mine, {3, 9, 1}, false},
        {"this host's older segment, the same generation",
         mine,
         {2, own.mHost, own.mSegment - 1},
         false},
        {"older plain stamps: this one's and another host's",
         {0, own.mHost, own.mSegment},
         {0, 9, 1},
         false},
        {"the main host's is the older: another host's", {1, 9, 1}, mine, false},
        {"the main host's is the later: another host's", {3, 9, 1}, mine, false},
        {"no stamp on the other host", mine, {-1, 0, 0}, true},
    };
    bool said = false; // the cause is said once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(putStamp(kH1, c.main.gen, c.main.writer, c.main.segment));
        ASSERT_NO_FATAL_FAILURE(putStamp(kH2, c.other.gen, c.other.writer, c.other.segment));
        dhSetLocWhole(dh.get(), uFalse);
        dhSetLocLoadState(dh.get(), dhLocLoadNone);
        LogCapture cap;
        dh->mGetLocDb().mNotWholePassDone();
        const std::string log = cap.stop();
        EXPECT_EQ(dhLocWhole(dh.get()), c.whole ? uTrue : uFalse);
        if (!c.whole && !said) {
            EXPECT_HAS(log, "location tables still not whole after a pass over them (another "
                            "host has mirrored since this one)");
            said = true;
        }
        if (HasFailure())
            std::cerr << log;
    }
}

// The hub's load fails on a host once it has placed some rows (the link
// lost under its read), and on the other once it has placed more: with
// the hosts failing in turn, it goes on each time on the other and
// completes, at the activation before the user port opens, and in a retry
// while users are served without waiting for the next retry. Where the
// activation's bound is spent, the port opens over what was placed, said in
// one line, and the retry completes it.
TEST_F(DhLocHosts, ALoadGoesOnOverHostsFailingInTurnUntilItCompletes) {
    bktest::DrivenClock clock;
    const int kRows = 300;
    static int sFailAt[2];
    static DhEntity* sDh;
    // Each placement: the link lost under the next read once the table holds
    // the next count.
    auto notice = [](void*, void*) -> Boolean {
        const xui32 held = sDh->mGetLocTablesRows().mLocHeld(false);
        for (int& at : sFailAt)
            if (at > 0 && held >= (xui32)at) {
                at = 0;
                esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "08S01", "link lost");
            }
        return uTrue;
    };
    enum When { activation, retry, boundSpent, bothFailing };
    const struct {
        const char* name;
        When when;
    } cases[] = {{"at the activation", activation},
                 {"in a retry while users are served", retry},
                 {"at the activation, the bound spent", boundSpent},
                 {"in a retry, each host losing the link before any row", bothFailing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeHub(0, 400));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, kRows)));
        }
        sDh = dh.get();
        ASSERT_EQ(dh->mGetUidHash()->mChgNtfyUser((xui32)dhtest::kVc, notice, nullptr, nullptr),
                  uTrue);
        const xui32 savedBound = DhLocDb::sLoadMovesMs;
        if (c.when == boundSpent)
            DhLocDb::sLoadMovesMs = 0;
        LogCapture cap(0x3F1F00 | LOG_DEB0);
        if (c.when == bothFailing) {
            gXdiConn.mCloseDbConn();
            for (int h = 0; h < 2; ++h)
                ASSERT_TRUE(esqlCtlSetHostDown(host(h), kPort, true));
            dh->mXdiLoad();
            for (int h = 0; h < 2; ++h)
                ASSERT_TRUE(esqlCtlSetHostDown(host(h), kPort, false));
            // The retry's run moves once, then ends: it does not go back to
            // a host that failed it without progress (a third fault is
            // left for the next retry).
            for (int n = 0; n < 3; ++n)
                esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "08S01", "link lost");
            bktest::DrivenClock::step(5000);
            bktest::advance(mWorld, 1000);
        } else if (c.when == retry) {
            // The activation finds no host; the retry comes 5 s later.
            gXdiConn.mCloseDbConn();
            for (int h = 0; h < 2; ++h)
                ASSERT_TRUE(esqlCtlSetHostDown(host(h), kPort, true));
            dh->mXdiLoad();
            ASSERT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 0u);
            for (int h = 0; h < 2; ++h)
                ASSERT_TRUE(esqlCtlSetHostDown(host(h), kPort, false));
            sFailAt[0] = 100;
            sFailAt[1] = 200;
            const xui32 slice = DhLocDb::sLoadSliceMs;
            DhLocDb::sLoadSliceMs = 0;
            // The retry is due; its own run completes before a second one.
            bktest::DrivenClock::step(5000);
            EXPECT_TRUE(bktest::DrivenClock::advanceUntil(
                4000, [this] { bktest::pass(mWorld); },
                [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
            DhLocDb::sLoadSliceMs = slice;
        } else {
            sFailAt[0] = 100;
            sFailAt[1] = 200;
            dh->mXdiLoad();
        }
        DhLocDb::sLoadMovesMs = savedBound;
        const std::string log = cap.stop();
        size_t moves = 0;
        for (size_t at = 0; (at = log.find("location load goes on on the other database host: ",
                                           at)) != std::string::npos;
             ++at)
            ++moves;
        if (c.when == bothFailing) {
            EXPECT_EQ(moves, 1u) << "the run went back to a host that failed it without progress";
            EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
            EXPECT_HAS(log, "MIN location load from the database: retry 1 [mUid=0][mUidWc=0]");
            EXPECT_HASNT(log, "retry 2");
            // The next retry, the hosts serving again, completes it.
            bktest::DrivenClock::step(5000);
            EXPECT_TRUE(bktest::DrivenClock::advanceUntil(
                4000, [this] { bktest::pass(mWorld); },
                [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
        } else if (c.when == boundSpent) {
            EXPECT_EQ(moves, 0u);
            EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
            EXPECT_GE(dh->mGetLocTablesRows().mLocHeld(false), 100u);
            EXPECT_LT(dh->mGetLocTablesRows().mLocHeld(false), 200u);
            EXPECT_HAS(log, "MAJ location load not complete when the user port opens: the "
                            "database hosts failed it 1 times in ");
            EXPECT_HAS(log, "the port opens over the rows placed, the load goes on at its retry");
            bktest::DrivenClock::step(5000);
            EXPECT_TRUE(bktest::DrivenClock::advanceUntil(
                4000, [this] { bktest::pass(mWorld); },
                [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
        } else {
            EXPECT_EQ(moves, 2u) << "the hosts failed it in turn twice";
            EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse)
                << "the load did not go on to its end";
            EXPECT_HASNT(log, "location load not complete when the user port opens");
            EXPECT_HASNT(log, "retry 2");
        }
        EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kRows);
        EXPECT_EQ(dhLocWhole(dh.get()), uTrue);
        dh->mGetLocDb().mXdiLoadStop();
        sFailAt[0] = sFailAt[1] = 0;
        if (HasFailure())
            std::cerr << log;
    }
}

// Each host put in its own load marker and its own stamp, under keys that
// differ, while the replication between them lagged, and then took the
// other's: two rows under each of the two row ids on both hosts, this
// segment's (a load moved between hosts failing in turn) or other
// writers'. A load still writes its marker, which leaves no other writer's
// on either host, and a raise of the generation still writes it where the
// rows say it.
TEST_F(DhLocHosts, StateRowsBothHostsPutInUnderOneRowIdAreWrittenOver) {
    const std::string head = "#vorm#location-load-in-progress#"
                             "#vorm#location-load-in-progress#"
                             "#vorm#location-load-in-progress#";
    xc8 gen3[SLD_LOC_TEXT_SIZE], gen5[SLD_LOC_TEXT_SIZE];
    dhLocStampKeyOf(3, gen3);
    dhLocStampKeyOf(5, gen5);
    auto rowsAt = [&](int h, xui32 rowId, const std::string& cond = "1=1") {
        const std::vector<std::string> n = esqltest::query(
            file(host(h)), "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                               std::to_string(rowId) + " AND " + cond);
        return n.empty() ? -1 : std::stoi(n[0]);
    };
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "this segment's rows" : "other writers' rows");
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
        auto row = [&](xui32 rowId, const std::string& key, xui32 segment) {
            return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                   "VALUES (" +
                   std::to_string(dhtest::kVc) + "," + std::to_string(rowId) + ",'" + key + "'," +
                   std::to_string(ours ? own.mHost : 9) + "," +
                   std::to_string(ours ? own.mSegment : segment) + ")";
        };
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            for (xui32 by = 1; by <= 2; ++by)
                ASSERT_TRUE(esqltest::write(
                    file(host(h)),
                    row(DH_LOC_LOAD_MARK_ROW_ID,
                        head + "#vorm#taken-by-database-host-" + std::to_string(by) + "##", by)));
            ASSERT_TRUE(esqltest::write(file(host(h)), row(DH_LOC_STAMP_ROW_ID, gen3, 1)));
            ASSERT_TRUE(esqltest::write(file(host(h)), row(DH_LOC_STAMP_ROW_ID, gen5, 2)));
        }
        LogCapture cap;
        EXPECT_EQ(dhLocMarkerWrite(dhtest::kVc, own), xdiRtn_SUCCESS);
        // What each host's writes replicate to the other is in before the
        // count.
        for (int i = 0;
             i < 6000 && esqlCtlReplPending(kH1, kPort) + esqlCtlReplPending(kH2, kPort) != 0; ++i)
            usleep(5000);
        ASSERT_EQ(esqlCtlReplPending(kH1, kPort) + esqlCtlReplPending(kH2, kPort), 0);
        const std::string mine =
            "mVCID=" + std::to_string(own.mHost) + " AND mInst=" + std::to_string(own.mSegment);
        for (int h = 0; h < 2; ++h) {
            EXPECT_GE(rowsAt(h, DH_LOC_LOAD_MARK_ROW_ID, mine), 1) << host(h);
            EXPECT_EQ(rowsAt(h, DH_LOC_LOAD_MARK_ROW_ID, "NOT (" + mine + ")"), 0) << host(h);
        }
        const DhLocMarkers m = dhLocMarkersSeen(dhtest::kVc, own);
        EXPECT_TRUE(m.mAnswered);
        EXPECT_TRUE(m.mAny);
        EXPECT_FALSE(m.mForeign) << "no other writer's marker is left on either host";

        xui32 gen = 0;
        const xc8* to = nullptr;
        const xc8* lost = nullptr;
        EXPECT_EQ(dhLocRaiseGeneration(dhtest::kVc, own, true, &gen, &to, &lost), xdiRtn_SUCCESS);
        EXPECT_GT(gen, 5u);
        EXPECT_EQ(genIn(host(0)), gen);
        EXPECT_EQ(rowsAt(0, DH_LOC_STAMP_ROW_ID), 2) << "the other stamp row stays";
        const std::string log = cap.stop();
        if (HasFailure())
            std::cerr << log;
    }
}

// The replication from the main connection's host to the other lags far
// behind the other way. The main host holds an older load's marker for
// every host, the other none. The marker's write deletes the older row on
// the main host by its key; that delete, replayed late on the other host,
// must not take the marker this load wrote there itself under the same
// key: a mate would read the load as finished on that host and never
// resume it.
namespace lagged {
std::string gMain, gOther, gAllRow;
int gCopied = 0;
// After each replicated commit: the other host's marker for every host,
// fast, onto the main host.
void onCommit(int) {
    if (gCopied > 0)
        return;
    const std::string q = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                          std::to_string(DH_LOC_LOAD_MARK_ROW_ID) + " AND mIdentity='" +
                          std::string(DH_LOC_LOAD_MARK_KEY) + "'";
    auto n = [&](const std::string& f) {
        const std::vector<std::string> v = esqltest::query(f, q);
        return v.empty() ? -1 : std::stoi(v[0]);
    };
    if (n(gOther) == 1 && n(gMain) == 0) {
        esqltest::write(gMain, gAllRow);
        ++gCopied;
    }
}
} // namespace lagged

TEST_F(DhLocHosts, ALateDeleteReplayedOnTheOtherHostLeavesThisLoadsMarkerThere) {
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
    auto row = [](xui32 writer, xui32 segment) {
        return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES (" +
               std::to_string(dhtest::kVc) + "," + std::to_string(DH_LOC_LOAD_MARK_ROW_ID) + ",'" +
               std::string(DH_LOC_LOAD_MARK_KEY) + "'," + std::to_string(writer) + "," +
               std::to_string(segment) + ")";
    };
    for (int h = 0; h < 2; ++h)
        ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
    ASSERT_TRUE(esqltest::write(file(host(0)), row(9, 1)));
    lagged::gMain = file(host(0));
    lagged::gOther = file(host(1));
    lagged::gAllRow = row(own.mHost, own.mSegment);
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    signal(SIGUSR1, lagged::onCommit);
    esqlCtlSignalAfterCommit(SIGUSR1);
    EXPECT_EQ(dhLocMarkerWrite(dhtest::kVc, own), xdiRtn_SUCCESS);
    esqlCtlSignalAfterCommit(0);
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(lagged::gCopied, 1) << "the fast way was not played";
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    for (int i = 0;
         i < 6000 && esqlCtlReplPending(kH1, kPort) + esqlCtlReplPending(kH2, kPort) != 0; ++i)
        usleep(5000);
    ASSERT_EQ(esqlCtlReplPending(kH1, kPort) + esqlCtlReplPending(kH2, kPort), 0);
    // The load is unfinished: a mate reads its marker on both hosts.
    const DhLocMarkers m = dhLocMarkersSeen(dhtest::kVc, DhLocStamp{7, 7});
    EXPECT_TRUE(m.mAgreed);
    EXPECT_FALSE(m.mFinished) << "the load read as finished on the other host";
}

} // namespace
