// The location tables against two database hosts that do not hold the same:
// which host is current (the mirror count, the marks of hosts that missed
// changes), the host a fresh load reads and never moves onto, the mark a
// host that stops answering the active hub gets, the stamp of a host that
// missed changes, the passes that bring a marked host in line, and a load
// over hosts that fail it in turn.
#include "BkClock.h"
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "DhLocCount.h"
#include "DhLocRecon.h"
#include "DhTestKit.h"
#include "EsqlControl.h"
#include "SqliteRows.h"
#include "XdiFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

// What one host answered, for the table below.
DhLocHostSays says(bool now, bool seen, xui64 count, xui32 mark1 = 0, xui32 mark2 = 0) {
    DhLocHostSays s;
    s.mAnswered = now;
    s.mSeen = seen;
    s.mCount = count;
    s.mMark[0] = mark1;
    s.mMark[1] = mark2;
    return s;
}

// The evidence the hosts gave against the host a load reads.
TEST(DhLocJudge, WhatTheHostsAnsweredGivesTheHostToRead) {
    const DhLocHostSays none = says(false, false, 0);
    const struct {
        const char* name;
        DhLocHostSays h[2];
        xui16 main;
        bool known[2];
        int read;
        bool missed[2];
        bool both;
        bool waitStale;
    } cases[] = {
        {"the same count, no mark: the main connection's host",
         {says(true, true, 5), says(true, true, 5)},
         1,
         {false, false},
         1,
         {false, false},
         false,
         false},
        {"no count on either (rows of an older version)",
         {says(true, true, 0), says(true, true, 0)},
         0,
         {false, false},
         0,
         {false, false},
         false,
         false},
        {"host 2 behind host 1's count",
         {says(true, true, 7), says(true, true, 5)},
         1,
         {false, false},
         0,
         {false, true},
         false,
         false},
        {"host 1 behind host 2's count",
         {says(true, true, 5), says(true, true, 7)},
         0,
         {false, false},
         1,
         {true, false},
         false,
         false},
        {"host 2 marked on host 1, the same count",
         {says(true, true, 5, 0, 3), says(true, true, 5)},
         1,
         {false, false},
         0,
         {false, true},
         false,
         false},
        {"host 2 marked on itself alone",
         {says(true, true, 5), says(true, true, 5, 0, 3)},
         1,
         {false, false},
         0,
         {false, true},
         false,
         false},
        {"host 2 known marked, answering without the mark",
         {says(true, true, 5), says(true, true, 5)},
         1,
         {false, true},
         0,
         {false, true},
         false,
         false},
        {"host 2 marked but holding the later count: both missed, the later read",
         {says(true, true, 5, 0, 3), says(true, true, 9)},
         0,
         {false, false},
         1,
         {true, true},
         true,
         false},
        {"both marked, the same count: the main connection's host",
         {says(true, true, 5, 3, 0), says(true, true, 5, 0, 3)},
         1,
         {false, false},
         1,
         {true, true},
         true,
         false},
        {"host 2 alone answers, nothing against it",
         {none, says(true, true, 5)},
         1,
         {false, false},
         1,
         {false, false},
         false,
         false},
        {"host 2 alone answers, holding its own mark",
         {none, says(true, true, 5, 0, 2)},
         1,
         {false, false},
         -1,
         {false, true},
         false,
         true},
        {"host 2 alone answers, host 1 held a later count when it last answered",
         {says(false, true, 9), says(true, true, 5)},
         1,
         {false, false},
         -1,
         {false, true},
         false,
         true},
        {"host 2 alone answers, host 1 held its mark when it last answered",
         {says(false, true, 5, 0, 2), says(true, true, 5)},
         1,
         {false, false},
         -1,
         {false, true},
         false,
         true},
        {"no host answers", {none, none}, 0, {false, false}, -1, {false, false}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DhLocCurrent v = dhLocJudgeCurrent(c.h, c.main, c.known);
        EXPECT_EQ(v.mRead, c.read);
        EXPECT_EQ(v.mMissed[0], c.missed[0]);
        EXPECT_EQ(v.mMissed[1], c.missed[1]);
        EXPECT_EQ(v.mBoth, c.both);
        EXPECT_EQ(v.mWaitStale, c.waitStale);
    }
}

// Counts rise whichever process of the segment sends the next, above the
// wall clock and any count a host was read to hold, and never wrap into
// the oldest.
TEST(DhLocCount, CountsRiseAndNeverWrap) {
    EXPECT_EQ(DhLocCount::sNext(0, 1000), 1000u);
    EXPECT_EQ(DhLocCount::sNext(1000, 1000), 1001u) << "two in one ms";
    EXPECT_EQ(DhLocCount::sNext(5000, 1000), 5001u) << "a clock set back";
    EXPECT_EQ(DhLocCount::sNext(UINT64_MAX, 0), UINT64_MAX) << "not 0, the oldest";
}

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
    static std::string insertRow(xui32 rowId, const std::string& key, xui32 vcid, xui32 inst) {
        return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES (" +
               std::to_string(dhtest::kVc) + "," + std::to_string(rowId) + ",'" + key + "'," +
               std::to_string(vcid) + "," + std::to_string(inst) + ")";
    }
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
    static void replaceRows(const char* h, xui32 rowId, const std::string& sql) {
        ASSERT_TRUE(esqltest::write(file(h), "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                                 std::to_string(rowId)));
        if (!sql.empty()) {
            ASSERT_TRUE(esqltest::write(file(h), sql)) << h;
        }
    }
    // A host's stamp row behind the replication (writer 0: none).
    static void putStamp(const char* h, xui32 writer, xui32 segment) {
        replaceRows(
            h, DH_LOC_STAMP_ROW_ID,
            writer == 0 ? "" : insertRow(DH_LOC_STAMP_ROW_ID, DH_LOC_STAMP_KEY, writer, segment));
    }
    // A host's mirror count behind the replication (0: none).
    static void putCount(const char* h, xui64 count) {
        replaceRows(h, DH_LOC_COUNT_ROW_ID,
                    count == 0 ? ""
                               : insertRow(DH_LOC_COUNT_ROW_ID, DH_LOC_COUNT_KEY,
                                           (xui32)(count >> 32), (xui32)count));
    }
    static std::string missedKey(int named) {
        xc8 k[SLD_LOC_TEXT_SIZE];
        dhLocMissedKeyOf(host(named), k);
        return k;
    }
    // A hub on host 1 (index 0), both hosts holding the rows of keys k0-k9.
    void hubOverTenKeys() {
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, 10)));
        }
    }
    // A hub on host 1 (index 0) that has loaded from it: host 1 holds the
    // current keys, host 2 an older set and both the mark that host 2
    // missed changes.
    void hostTwoMarkedAndLoadedFromOne() {
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == 0 ? currentKeys() : keys(0, 10)));
        }
        ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
        ASSERT_NO_FATAL_FAILURE(putMark(kH2, 1, 5));
        dh->mXdiLoad();
        ASSERT_TRUE(loadedCurrent());
    }
    // The same, activated: whole tables, the hosts caught up.
    void wholeOverTenKeys() {
        ASSERT_NO_FATAL_FAILURE(hubOverTenKeys());
        dh->mXdiLoad();
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
        ASSERT_NO_FATAL_FAILURE(replicated());
    }
    // The mark that host `named` missed changes, held by host h.
    static void putMark(const char* h, int named, xui32 serial) {
        ASSERT_TRUE(
            esqltest::write(file(h), insertRow(DH_LOC_MISSED_ROW_ID, missedKey(named), 9, serial)));
    }
    static int marksNaming(const char* h, int named) {
        const std::vector<std::string> n =
            esqltest::query(file(h), "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                         std::to_string(DH_LOC_MISSED_ROW_ID) + " AND mIdentity='" +
                                         missedKey(named) + "'");
        return n.empty() ? -1 : std::stoi(n[0]);
    }
    static void clearRows(const char* h) {
        ASSERT_TRUE(esqltest::write(file(h), "DELETE FROM SLD_SIPMSG_LDINFO_TBL"));
    }
    // What host h logged for the other host is lost: it comes back without
    // catching up.
    static void dropLog(int h) {
        ASSERT_TRUE(esqltest::write(file(host(h)), "DELETE FROM VORM_REPL_LOG_ WHERE PEER = '" +
                                                       esqlCtlInstanceOf(host(1 - h), kPort) +
                                                       "'"));
    }
    static void replicated() {
        for (int i = 0;
             i < 6000 && esqlCtlReplPending(kH1, kPort) + esqlCtlReplPending(kH2, kPort) != 0; ++i)
            usleep(5000);
        ASSERT_EQ(esqlCtlReplPending(kH1, kPort) + esqlCtlReplPending(kH2, kPort), 0);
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
    // What a host that stayed holds against one that was away (keys(0, n)):
    // k3 deleted and k<n> inserted meanwhile.
    static std::vector<std::string> currentKeys(int n = 10) {
        std::vector<std::string> k = keys(0, n + 1);
        k.erase(k.begin() + 3);
        return k;
    }
    bool loadedCurrent(int n = 10) {
        return idxOf("k3") == 0xFFFFFFFFu && idxOf("k" + std::to_string(n)) != 0xFFFFFFFFu;
    }
    bool loadedStale(int n = 10) {
        return idxOf("k3") != 0xFFFFFFFFu && idxOf("k" + std::to_string(n)) == 0xFFFFFFFFu;
    }
    // The identity keys a host's file holds, the state rows left out.
    static std::vector<std::string> keysIn(const char* h) {
        return esqltest::query(file(h),
                               "SELECT mIdentity FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId < " +
                                   std::to_string(DH_LOC_MISSED_ROW_ID) + " ORDER BY mIdentity");
    }
    // A hub loaded from host 1 over k0-k4, both hosts holding the mark that
    // host 2 missed changes, its tables then not whole in `state`.
    void notWholeWithHostTwoMarked(DhLocLoadState state) {
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, 5)));
        }
        ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
        ASSERT_NO_FATAL_FAILURE(putMark(kH2, 1, 5));
        dh->mXdiLoad();
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
        dh->mGetLocDb().mXdiLoadStop();
        ASSERT_NO_FATAL_FAILURE(replicated());
        dhSetLocWhole(dh.get(), uFalse);
        ASSERT_NO_FATAL_FAILURE(dhtest::putLocState(dh.get(), state));
    }
    // The row ids of a key's identity rows on host h.
    static std::vector<std::string> rowIdsOf(const char* h, const std::string& key) {
        return esqltest::query(file(h), "SELECT mRowId FROM SLD_SIPMSG_LDINFO_TBL WHERE "
                                        "mIdentity='" +
                                            key + "'");
    }
    // A load cut short to finish, the main connection on host 2, marked,
    // which alone holds the row of a key deleted while it was away ("gone"),
    // and host 1 away.
    void goneOnHostTwoAndHostOneAway() {
        ASSERT_NO_FATAL_FAILURE(notWholeWithHostTwoMarked(dhLocLoadRestoring));
        ASSERT_TRUE(esqltest::write(file(kH2), insertRow(DH_LOC_SET_ASIDE_ROW_ID, "gone", 6, 1)));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    }
    // Four minutes of a pass's tries, a minute apart, each waiting.
    static void fourMinutesOfWaits(DhLocRecon& pass) {
        for (int n = 0; n < 5; ++n) {
            bktest::DrivenClock::step(n == 0 ? 0 : 60000);
            ASSERT_EQ(stepPass(pass), DhLocRecon::dhReconFailed);
            ASSERT_STREQ(pass.mFailKind(), "waiting for a database host held current");
        }
    }
    // The steps of the clock before each try of a pass that waits: its
    // first at once, then a retry a minute (the longest delay between
    // them), the last a second short of the wait's bound.
    static std::vector<xi64> retriesUpToTheBound() {
        std::vector<xi64> out{0};
        xi64 at = 0;
        for (; at + 60000 < (xi64)DhLocDb::sStaleWaitMs - 1000; at += 60000)
            out.push_back(60000);
        out.push_back((xi64)DhLocDb::sStaleWaitMs - 1000 - at);
        return out;
    }
    // A pass started (again) and stepped until it ends: done or failed.
    static DhLocRecon::Step stepPass(DhLocRecon& pass) {
        pass.mStart();
        DhLocRecon::Step st = DhLocRecon::dhReconMore;
        for (int n = 0; n < 200 && st == DhLocRecon::dhReconMore; ++n)
            st = pass.mStep(4, 65536);
        return st;
    }
    // One pass of the reconciliation to its end.
    void runPass(const std::function<void()>& between = nullptr) {
        DhLocRecon pass(dh.get());
        pass.mStart();
        DhLocRecon::Step st = DhLocRecon::dhReconMore;
        for (int n = 0; n < 200 && st == DhLocRecon::dhReconMore; ++n) {
            st = pass.mStep(4, 65536);
            if (between)
                between();
        }
        EXPECT_EQ(st, DhLocRecon::dhReconDone) << pass.mFailCause();
    }

    BkWorld* mWorld = nullptr;
    std::unique_ptr<DhEntity> dh;
};

// The hosts hold different rows, counts and marks (one was away and came
// back without catching up): a fresh load reads the host held current,
// whichever host the main connection was on, and says so; where both hold
// the same count and neither is marked, it reads the one it is on. A marked
// host that answers without its own mark takes it.
TEST_F(DhLocHosts, AFreshLoadReadsTheHostHeldCurrentWhicheverIsOpenedFirst) {
    const struct {
        const char* name;
        xui16 start;    // the main connection's host
        xui64 count[2]; // each host's mirror count (0: none)
        int markOn;     // the host holding a mark naming host 2 (-1: none)
        int reads;      // the host whose rows are loaded
        bool both;      // each missed changes
    } cases[] = {
        {"host 1 the later count, host 2 opened first", 1, {7, 5}, -1, 0, false},
        {"host 2 the later count, host 1 opened first", 0, {5, 7}, -1, 1, false},
        {"the same count: the one opened", 1, {5, 5}, -1, 1, false},
        {"no count on either: the one opened", 0, {0, 0}, -1, 0, false},
        {"host 2 marked on host 1, the same count, host 2 opened first", 1, {5, 5}, 0, 0, false},
        {"host 2 marked on itself, host 2 opened first", 1, {5, 5}, 1, 0, false},
        {"host 2 marked but the later count: both missed, the later read", 0, {5, 9}, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeHub(c.start));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == c.reads ? currentKeys() : keys(0, 10)));
            ASSERT_NO_FATAL_FAILURE(putCount(host(h), c.count[h]));
        }
        if (c.markOn >= 0) {
            ASSERT_NO_FATAL_FAILURE(putMark(host(c.markOn), 1, 5));
        }
        LogCapture cap;
        dh->mXdiLoad();
        const std::string log = cap.stop();
        EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uFalse);
        EXPECT_TRUE(loadedCurrent()) << "the load read the other host";
        const XdiConnScfg& s = gXdiConn.mConnScfg;
        EXPECT_STREQ(s.mDbHost[s.mDbHostIdx], host(c.reads));
        if (c.both)
            EXPECT_HAS(log, std::string("MAJ location load reads database host ") + host(c.reads) +
                                ", which holds the later mirror count (9 against 5): both hosts "
                                "missed location changes");
        else if (c.reads != c.start)
            EXPECT_HAS(log, std::string("MAJ location load reads database host ") + host(c.reads) +
                                ", not " + host(1 - c.reads) + ", which ");
        else
            EXPECT_HAS(log, std::string("INF location load reads database host ") + host(c.reads));
        if (c.markOn == 0) {
            EXPECT_EQ(marksNaming(kH2, 1), 1) << "the marked host did not take its mark";
        }
        EXPECT_EQ(dh->mGetLocDb().mGetCount().mLast() >= std::max(c.count[0], c.count[1]), true)
            << "the next count is not above the counts read";
        dh->mGetLocDb().mXdiLoadStop();
        if (HasFailure())
            std::cerr << log;
    }
}

// The hub active with both hosts loaded; host 2 stops answering it (DBHA
// reports the database in use abnormal naming host 1, or a question of the
// hub's own finds host 2 down): host 1 takes the mark that host 2 missed
// changes. Keys change meanwhile (k3 deleted, k10 inserted). Host 2 comes
// back: without catching up (what host 1 logged for it lost), or having
// taken the mark but not the changes (they reached host 1 behind its
// replication, as DBRM's writes that a failing host refused), or caught up.
// The segment lost, a fresh load, the main connection on host 2, reads host
// 1 in every case: host 2 is marked, whatever it holds.
TEST_F(DhLocHosts, AHostThatStopsAnsweringIsMarkedAndAFreshLoadNeverReadsIt) {
    bktest::DrivenClock clock;
    enum How { dbha, ownQuestion };
    enum Back { stale, markOnly, caughtUp };
    const struct {
        const char* name;
        How how;
        Back back;
    } cases[] = {{"DBHA's report, back stale", dbha, stale},
                 {"a question of the hub's own, back stale", ownQuestion, stale},
                 {"DBHA's report, back with the mark and without the changes", dbha, markOnly},
                 {"DBHA's report, back caught up", dbha, caughtUp}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, 10)));
        }
        dh->mXdiLoad();
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
        ASSERT_NO_FATAL_FAILURE(replicated());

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
        EXPECT_EQ(marksNaming(kH1, 1), 1) << "not marked on the host that answers";
        EXPECT_HAS(log, std::string("MAJ database host ") + kH2 +
                            " stopped answering this hub: marked on " + kH1 +
                            " as having missed location changes");
        // Changes while host 2 is away.
        const std::string del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='k3'";
        const std::string ins = insertRow(10, "k10", 6, 1);
        if (c.back == markOnly) {
            ASSERT_TRUE(esqltest::write(file(kH1), del));
            ASSERT_TRUE(esqltest::write(file(kH1), ins));
        } else {
            ASSERT_EQ(xdiAltibaseSQLExecute("%s", del.c_str()), xdiRtn_SUCCESS);
            ASSERT_EQ(xdiAltibaseSQLExecute("%s", ins.c_str()), xdiRtn_SUCCESS);
        }
        if (c.back == stale) {
            ASSERT_NO_FATAL_FAILURE(dropLog(0));
        }
        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
        ASSERT_NO_FATAL_FAILURE(replicated());
        EXPECT_EQ(marksNaming(kH2, 1), c.back == stale ? 0 : 1);
        if (c.back != caughtUp) {
            const std::vector<std::string> held = keysIn(kH2);
            ASSERT_EQ(held.size(), 10u) << "host 2 is not stale";
        }

        // The segment lost; the hub starts on host 2.
        dh->mGetLocDb().mXdiLoadStop();
        ASSERT_NO_FATAL_FAILURE(makeHub(1));
        LogCapture cap2;
        dh->mXdiLoad();
        const std::string log2 = cap2.stop();
        EXPECT_TRUE(loadedCurrent()) << "a key deleted while host 2 was away came back, or one "
                                        "inserted meanwhile is lost";
        EXPECT_EQ(marksNaming(kH2, 1), 1) << "host 2 does not hold its own mark";
        dh->mGetLocDb().mXdiLoadStop();
        if (HasFailure())
            std::cerr << log << log2;
    }
}

// Host 2 marked and behind; a fresh load reads host 1, which loses the link
// under its read after 100 rows: the load does not go on on host 2, it
// waits (the port would open over what was placed), and its retry reads
// host 1 again to the end. A second fresh load, both hosts healthy, reads
// host 1: nothing the first did made host 2 current.
TEST_F(DhLocHosts, ALoadNeverMovesOntoAHostThatMissedChanges) {
    bktest::DrivenClock clock;
    const int kRows = 300;
    static int sFailAt;
    static DhEntity* sDh;
    auto notice = [](void*, void*) -> Boolean {
        if (sFailAt > 0 && sDh->mGetLocTablesRows().mLocHeld(false) >= (xui32)sFailAt) {
            sFailAt = 0;
            esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "08S01", "link lost");
        }
        return uTrue;
    };
    ASSERT_NO_FATAL_FAILURE(makeHub(0, 400));
    for (int h = 0; h < 2; ++h) {
        ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
        ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == 0 ? currentKeys(kRows) : keys(0, kRows)));
    }
    ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
    sDh = dh.get();
    ASSERT_EQ(dh->mGetUidHash()->mChgNtfyUser((xui32)dhtest::kVc, notice, nullptr, nullptr), uTrue);
    sFailAt = 100;
    LogCapture cap;
    dh->mXdiLoad();
    EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue) << "the load moved on or completed";
    const std::string first = cap.stop();
    EXPECT_HAS(first, std::string("MAJ location load does not go on on the other database host: "
                                  "database host ") +
                          kH1 + " failed the load's read and " + kH2 +
                          ", the other, is marked as having missed location changes");
    EXPECT_HASNT(first, "location load goes on on the other database host");
    EXPECT_LT(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kRows);
    // The retry reads host 1 to the end.
    LogCapture cap2;
    bktest::DrivenClock::step(5000);
    EXPECT_TRUE(bktest::DrivenClock::advanceUntil(
        4000, [this] { bktest::pass(mWorld); },
        [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
    const std::string retry = cap2.stop();
    EXPECT_TRUE(loadedCurrent(kRows));
    EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), (xui32)kRows);
    dh->mGetLocDb().mXdiLoadStop();
    EXPECT_EQ(marksNaming(kH1, 1), 1) << "the mark went";

    // A second fresh load, both healthy.
    ASSERT_NO_FATAL_FAILURE(makeHub(1, 400));
    dh->mXdiLoad();
    EXPECT_TRUE(loadedCurrent(kRows)) << "the second load read the marked host";
    dh->mGetLocDb().mXdiLoadStop();
    sFailAt = 0;
    if (HasFailure())
        std::cerr << first << retry;
}

// Host 1 down, host 2 holding its own mark: a fresh load waits for host 1
// (nothing is read) and reads it once it answers; where host 1 stays away
// for the wait's bound, it reads host 2, saying what that may cost.
TEST_F(DhLocHosts, ALoadWaitsForTheCurrentHostWhileOnlyAMarkedOneAnswers) {
    bktest::DrivenClock clock;
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "the wait's bound spent" : "host 1 back");
        ASSERT_NO_FATAL_FAILURE(makeHub(1));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == 0 ? currentKeys() : keys(0, 10)));
        }
        ASSERT_NO_FATAL_FAILURE(putMark(kH2, 1, 5));
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
        const xui32 saved = DhLocDb::sStaleWaitMs;
        if (bound)
            DhLocDb::sStaleWaitMs = 0;
        LogCapture cap;
        dh->mXdiLoad();
        DhLocDb::sStaleWaitMs = saved;
        if (bound) {
            EXPECT_TRUE(loadedStale());
            EXPECT_HAS(cap.stop(), std::string("MAJ location load reads database host ") + kH2 +
                                       ", which is marked as having missed location changes "
                                       "while it was away: " +
                                       kH1 + " has not answered for ");
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
        } else {
            EXPECT_EQ(dh->mGetLocDb().mXdiLoadPending(), uTrue);
            EXPECT_EQ(dh->mGetLocTablesRows().mLocHeld(false), 0u) << "the marked host was read";
            EXPECT_HAS(cap.stop(), std::string("the only database host that answers, ") + kH2 +
                                       ", is marked as having missed location changes while it "
                                       "was away; the load waits for " +
                                       kH1);
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
            bktest::DrivenClock::step(5000);
            EXPECT_TRUE(bktest::DrivenClock::advanceUntil(
                4000, [this] { bktest::pass(mWorld); },
                [&] { return dh->mGetLocDb().mXdiLoadPending() != uTrue; }));
            EXPECT_TRUE(loadedCurrent());
        }
        dh->mGetLocDb().mXdiLoadStop();
    }
}

// A pass over tables that are not whole parks, sets aside or places the
// rows of keys the tables lack: it decides by what it reads which rows are
// locations, whether its state makes it due at once or it comes in its
// time. The main connection is
// on host 2, marked as having missed changes, which holds a row of a key
// deleted with success while it was away ("gone"): the pass reads host 1,
// held current, instead. The row of a key the tables lack that host 1 holds
// ("both") is placed, set aside or kept; "gone" is none of these, and its
// row on host 2 stays under the row id where the delete replication owes
// that host finds it.
TEST_F(DhLocHosts, APassThatParksSetsAsideOrPlacesRowsReadsTheHostHeldCurrent) {
    const xui32 kPlaced = 0xFFFFFFFFu, kAside = DH_LOC_SET_ASIDE_ROW_ID;
    const struct {
        const char* name;
        DhLocLoadState state;
        xui32 bothRow, goneRow; // their row ids before the pass
        xui32 bothTo;           // host 1's row of "both" after it (kPlaced: its entry's)
    } cases[] = {
        {"a load cut short is finished", dhLocLoadRestoring, kAside, kAside, kPlaced},
        {"a doubt's first pass", dhLocLoadDoubt, 50, 51, kAside},
        {"the first pass over tables kept", dhLocLoadKeeping, 50, 51, DH_LOC_KEPT_ROW_ID},
        {"a later pass over tables settled as they are", dhLocLoadNone, 50, 51, DH_LOC_KEPT_ROW_ID},
        {"a later pass while rows are set aside", dhLocLoadSetAside, 50, 51, kAside},
        {"a later pass once they are placed", dhLocLoadRestored, 50, 51, DH_LOC_KEPT_ROW_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(notWholeWithHostTwoMarked(c.state));
        for (int h = 0; h < 2; ++h)
            ASSERT_TRUE(esqltest::write(file(host(h)), insertRow(c.bothRow, "both", 6, 1)));
        ASSERT_TRUE(esqltest::write(file(kH2), insertRow(c.goneRow, "gone", 6, 1)));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));

        LogCapture cap;
        DhLocRecon pass(dh.get());
        const DhLocRecon::Step st = stepPass(pass);
        const std::string log = cap.stop();
        EXPECT_EQ(st, DhLocRecon::dhReconDone) << pass.mFailCause();
        EXPECT_EQ(idxOf("gone"), 0xFFFFFFFFu) << "a key deleted while host 2 was away is back";
        EXPECT_EQ(rowIdsOf(kH2, "gone"), std::vector<std::string>{std::to_string(c.goneRow)})
            << "host 2's row of a deleted key moved: the delete it is owed misses it";
        EXPECT_TRUE(rowIdsOf(kH1, "gone").empty());
        const xui32 bothTo = c.bothTo == kPlaced ? idxOf("both") : c.bothTo;
        EXPECT_NE(bothTo, kPlaced) << "host 1's row set aside not placed";
        EXPECT_EQ(rowIdsOf(kH1, "both"), std::vector<std::string>{std::to_string(bothTo)});
        EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 0);
        EXPECT_HAS(log, std::string("MAJ location reconciliation reads database host ") + kH1 +
                            ", not " + kH2 +
                            ", which is marked as having missed location changes while it was "
                            "away");
        if (HasFailure())
            std::cerr << log;
    }
}

// While only host 2, marked as having missed changes, answers, a pass that
// finishes a load cut short waits for host 1 (fails, tried again) and reads
// nothing of host 2: up to the load's bound on such a wait, on the world's
// clock, counted from its first try. Host 1 back within it, the pass reads
// host 1; past it, host 2, saying what that may cost.
TEST_F(DhLocHosts, APassWaitsForTheHostHeldCurrentWhileOnlyAMarkedOneAnswers) {
    bktest::DrivenClock clock;
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "host 1 away past the wait's bound" : "host 1 back within it");
        ASSERT_NO_FATAL_FAILURE(notWholeWithHostTwoMarked(dhLocLoadRestoring));
        for (int h = 0; h < 2; ++h)
            ASSERT_TRUE(
                esqltest::write(file(host(h)), insertRow(DH_LOC_SET_ASIDE_ROW_ID, "back", 6, 1)));
        ASSERT_TRUE(esqltest::write(file(kH2), insertRow(DH_LOC_SET_ASIDE_ROW_ID, "gone", 6, 1)));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));

        LogCapture cap;
        DhLocRecon pass(dh.get());
        // Its first try, a retry a minute, the last a second short of the
        // bound.
        for (const xi64 after : retriesUpToTheBound()) {
            bktest::DrivenClock::step(after);
            EXPECT_EQ(stepPass(pass), DhLocRecon::dhReconFailed);
            EXPECT_STREQ(pass.mFailKind(), "waiting for a database host held current");
            EXPECT_HAS(std::string(pass.mFailCause()),
                       std::string("the only database host that answers, ") + kH2 +
                           ", is marked as having missed location changes while it was away; "
                           "the pass waits for " +
                           kH1);
            EXPECT_EQ(idxOf("back"), 0xFFFFFFFFu) << "placed from host 2";
            EXPECT_EQ(idxOf("gone"), 0xFFFFFFFFu) << "placed from host 2";
        }
        if (bound) {
            bktest::DrivenClock::step(2000);
        } else {
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
        }
        const DhLocRecon::Step st = stepPass(pass);
        const std::string log = cap.stop();
        EXPECT_EQ(st, DhLocRecon::dhReconDone) << pass.mFailCause();
        EXPECT_NE(idxOf("back"), 0xFFFFFFFFu) << "the row set aside on both hosts not placed";
        if (bound) {
            EXPECT_NE(idxOf("gone"), 0xFFFFFFFFu);
            EXPECT_HAS(log, std::string("MAJ location reconciliation reads database host ") + kH2 +
                                ", which is marked as having missed location changes while it "
                                "was away: " +
                                kH1 + " has not answered for 301 s");
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
        } else {
            EXPECT_EQ(idxOf("gone"), 0xFFFFFFFFu)
                << "a key deleted while host 2 was away is a location again";
            EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 0);
            EXPECT_HASNT(log, "has not answered for");
        }
        if (HasFailure())
            std::cerr << log;
    }
}

// Host 1, held current, answers the questions but fails the pass's read
// each time (its link lost under the first row): the pass goes on to host
// 2, marked, and waits there. Its answers do not start the wait again: past
// the bound the pass reads host 2 and ends, saying so.
TEST_F(DhLocHosts, AHostHeldCurrentThatFailsThePassesReadsDoesNotMakeTheWaitEndless) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(notWholeWithHostTwoMarked(dhLocLoadRestoring));
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(
            esqltest::write(file(host(h)), insertRow(DH_LOC_SET_ASIDE_ROW_ID, "back", 6, 1)));
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
    LogCapture cap;
    DhLocRecon pass(dh.get());
    for (const xi64 after : retriesUpToTheBound()) {
        bktest::DrivenClock::step(after);
        esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "08S01", "link lost");
        EXPECT_EQ(stepPass(pass), DhLocRecon::dhReconFailed);
        EXPECT_STREQ(pass.mFailKind(), "waiting for a database host held current");
    }
    bktest::DrivenClock::step(2000);
    esqlCtlFailNext("DB_C0", ulpStmt_FETCH, -1, "08S01", "link lost");
    const DhLocRecon::Step st = stepPass(pass);
    const std::string log = cap.stop();
    EXPECT_EQ(st, DhLocRecon::dhReconDone) << pass.mFailCause();
    EXPECT_NE(idxOf("back"), 0xFFFFFFFFu) << "the row set aside not placed";
    EXPECT_HAS(log, std::string("MAJ location reconciliation reads database host ") + kH2 +
                        ", which is marked as having missed location changes while it was away");
    if (HasFailure())
        std::cerr << log;
}

// The time a pass spends on the host held current is no time waited for
// it: host 1 away for 4 of the wait's 5 minutes, back, serving a pass for
// 150 s (longer than passes may leave off asking) and lost under its read;
// the pass, on marked host 2, waits on, and reads it a minute later.
TEST_F(DhLocHosts, TheTimeAPassSpendsOnTheHostHeldCurrentIsNotWaitedForIt) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(goneOnHostTwoAndHostOneAway());
    DhLocRecon pass(dh.get());
    ASSERT_NO_FATAL_FAILURE(fourMinutesOfWaits(pass));
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    pass.mStart();
    ASSERT_EQ(pass.mStep(4, 65536), DhLocRecon::dhReconMore);
    ASSERT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 0) << "the pass is not on host 1";
    bktest::DrivenClock::step(150000);
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    DhLocRecon::Step st = DhLocRecon::dhReconMore;
    for (int n = 0; n < 200 && st == DhLocRecon::dhReconMore; ++n)
        st = pass.mStep(4, 65536);
    EXPECT_EQ(st, DhLocRecon::dhReconFailed);
    EXPECT_STREQ(pass.mFailKind(), "waiting for a database host held current");
    EXPECT_EQ(idxOf("gone"), 0xFFFFFFFFu) << "placed from host 2";
    // Four minutes waited before: the bound is spent a minute on.
    bktest::DrivenClock::step(61000);
    EXPECT_EQ(stepPass(pass), DhLocRecon::dhReconDone) << pass.mFailCause();
    EXPECT_NE(idxOf("gone"), 0xFFFFFFFFu) << "host 2 not read once the wait was spent";
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
}

// A pass's wait for the host held current is its own: once it has ended, a
// later pass that finds only host 2, marked, answering waits the whole
// bound again, however long ago the first wait began. It ended where host
// 1 answered the pass's retry, at an activation, at a pass over whole
// tables in between, which parks nothing (host 1 still away), or where no
// pass asked for longer than a retry's delay (host 1 still away: passes
// did not run meanwhile).
TEST_F(DhLocHosts, APassesWaitForTheCurrentHostNeverCarriesIntoALaterOne) {
    bktest::DrivenClock clock;
    enum Between { retryReadsHostOne, activation, passParksNothing, noPassAsks };
    const struct {
        const char* name;
        Between between;
    } cases[] = {
        {"the retry read host 1, back", retryReadsHostOne},
        {"an activation, host 1 back", activation},
        {"a pass over whole tables, host 1 still away", passParksNothing},
        {"no pass for a while, host 1 still away", noPassAsks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(goneOnHostTwoAndHostOneAway());
        DhLocRecon pass(dh.get());
        ASSERT_NO_FATAL_FAILURE(fourMinutesOfWaits(pass));

        switch (c.between) {
        case retryReadsHostOne:
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
            ASSERT_EQ(stepPass(pass), DhLocRecon::dhReconDone) << pass.mFailCause();
            break;
        case activation:
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
            // Whatever it judges of the tables (their state says a load
            // was cut short), it asks the hosts afresh.
            dh->mXdiLoad();
            dh->mGetLocDb().mXdiLoadStop();
            break;
        case passParksNothing:
            ASSERT_NO_FATAL_FAILURE(dhtest::putLocState(dh.get(), dhLocLoadNone));
            dhSetLocWhole(dh.get(), uTrue);
            ASSERT_EQ(stepPass(pass), DhLocRecon::dhReconDone) << pass.mFailCause();
            break;
        case noPassAsks:
            break;
        }
        // Past the bound from the first wait, host 1 away again, a load cut
        // short to finish: a minute after the last ask, or long after it.
        bktest::DrivenClock::step(c.between == noPassAsks ? (xi64)DhLocDb::sStaleWaitMs + 1000
                                                          : 61000);
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
        dhSetLocWhole(dh.get(), uFalse);
        ASSERT_NO_FATAL_FAILURE(dhtest::putLocState(dh.get(), dhLocLoadRestoring));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
        LogCapture cap;
        EXPECT_EQ(stepPass(pass), DhLocRecon::dhReconFailed) << "the later pass did not wait";
        EXPECT_STREQ(pass.mFailKind(), "waiting for a database host held current");
        EXPECT_EQ(idxOf("gone"), 0xFFFFFFFFu) << "placed from host 2";
        const std::string log = cap.stop();
        EXPECT_HASNT(log, "has not answered for");
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
        if (HasFailure())
            std::cerr << log;
    }
}

// Tables not whole after a pass over them: they become whole again unless
// a host held current holds a stamp of another host or segment. A host
// that missed changes (marked, or behind by count) proves nothing by what
// it holds: this host's stamp of an older segment there, or another's, does
// not keep the tables from becoming whole.
TEST_F(DhLocHosts, AStampOnAHostThatMissedChangesDoesNotKeepTheTablesFromBecomingWhole) {
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
    const DhLocStamp older = {own.mHost, own.mSegment - 1};
    const DhLocStamp other = {9, 1};
    const DhLocStamp none = {0, 0};
    enum Other { current, marked, behind };
    const struct {
        const char* name;
        DhLocStamp main, other;
        Other how;
        bool whole;
    } cases[] = {
        {"the same stamp on both", own, own, current, true},
        {"no stamp on the other host", own, none, current, true},
        {"this host's older segment on the other, current", own, older, current, false},
        {"this host's older segment on the other, marked", own, older, marked, true},
        {"this host's older segment on the other, behind by count", own, older, behind, true},
        {"another host's on the other, marked", own, other, marked, true},
        {"another host's on the main host, the other marked", other, own, marked, false},
    };
    bool said = false; // the cause is said once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(putStamp(kH1, c.main.mHost, c.main.mSegment));
        ASSERT_NO_FATAL_FAILURE(putStamp(kH2, c.other.mHost, c.other.mSegment));
        ASSERT_NO_FATAL_FAILURE(putCount(kH1, 7));
        ASSERT_NO_FATAL_FAILURE(putCount(kH2, c.how == behind ? 5 : 7));
        ASSERT_NO_FATAL_FAILURE(replaceRows(kH1, DH_LOC_MISSED_ROW_ID, ""));
        if (c.how == marked) {
            ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
        }
        dhSetLocWhole(dh.get(), uFalse);
        dhtest::putLocState(dh.get(), dhLocLoadNone);
        LogCapture cap;
        dhLocNewTurn();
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

// Host 2 marked as having missed changes and behind (k3 there, k10
// missing), the tables whole from host 1. A pass reads host 2 and writes
// what it lacks there itself; the mark stays until the next pass over it
// finds nothing to repair, which deletes it from both hosts and leaves this
// host's stamp there; the main connection never leaves host 1. A loss of
// host 2 during that pass keeps the mark: the pass deletes only the one it
// saw.
TEST_F(DhLocHosts, AMarkedHostIsBroughtInLineByPassesOverItAndOnlyThenUnmarked) {
    for (const bool lostMeanwhile : {false, true}) {
        SCOPED_TRACE(lostMeanwhile ? "host 2 lost again during the last pass" : "no loss");
        ASSERT_NO_FATAL_FAILURE(hostTwoMarkedAndLoadedFromOne());
        ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
        dh->mGetLocDb().mXdiLoadStop();
        LogCapture cap;
        runPass();
        EXPECT_EQ(keysIn(kH2), keysIn(kH1)) << "host 2 not repaired";
        EXPECT_EQ(marksNaming(kH1, 1) + marksNaming(kH2, 1), 2) << "unmarked before a quiet pass";
        EXPECT_STREQ(gXdiConn.mConnScfg.mDbHost[gXdiConn.mConnScfg.mDbHostIdx], kH1);
        const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
        bool lost = false;
        runPass([&] {
            if (lostMeanwhile && !lost) {
                lost = true;
                dhLocNewTurn();
                EXPECT_EQ(dhLocMissedWrite(dhtest::kVc, 1, 0, own, true), xdiRtn_SUCCESS);
            }
        });
        const std::string log = cap.stop();
        EXPECT_HAS(log, std::string("MAJ location reconciliation reads database host ") + kH2 +
                            ", marked as having missed location changes");
        if (lostMeanwhile) {
            EXPECT_EQ(marksNaming(kH1, 1), 1) << "the mark of the later loss went";
        } else {
            EXPECT_HAS(log, std::string("MAJ database host ") + kH2 +
                                " holds what the tables hold again: a pass over every row of it "
                                "found nothing to repair; its mark of missed location changes is "
                                "deleted");
            EXPECT_EQ(marksNaming(kH1, 1) + marksNaming(kH2, 1), 0);
            const std::vector<std::string> stamp = esqltest::query(
                file(kH2), "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                               std::to_string(DH_LOC_STAMP_ROW_ID) +
                               " AND mVCID=" + std::to_string(own.mHost) +
                               " AND mInst=" + std::to_string(own.mSegment));
            EXPECT_EQ(stamp, std::vector<std::string>{"1"}) << "this host's stamp not on host 2";
        }
        EXPECT_STREQ(gXdiConn.mConnScfg.mDbHost[gXdiConn.mConnScfg.mDbHostIdx], kH1)
            << "the main connection moved to the repaired host";
        if (HasFailure())
            std::cerr << log;
    }
}

// Host 2 marked on host 1 alone, its replication lagging far behind: the
// pass that repairs it writes host 2's own mark there first, with the
// serial it read, so that a pass over it that finds nothing to repair
// deletes both. Meanwhile the main connection stays on host 1: a row
// statement of the process's own between the pass's steps goes there, not
// to the host being repaired.
TEST_F(DhLocHosts, ARepairGivesTheHostItsOwnMarkAndLeavesTheMainConnectionsWritesAlone) {
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    for (int h = 0; h < 2; ++h) {
        ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
        ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == 0 ? currentKeys() : keys(0, 10)));
    }
    ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
    dh->mXdiLoad();
    ASSERT_TRUE(loadedCurrent());
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_NO_FATAL_FAILURE(replicated());
    // What the load gave host 2 (its own mark, a later serial) is gone.
    ASSERT_NO_FATAL_FAILURE(replaceRows(kH2, DH_LOC_MISSED_ROW_ID, ""));
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    LogCapture cap;
    bool wrote = false;
    runPass([&] {
        if (wrote)
            return;
        wrote = true;
        SLD_SIPMSG_LDINFO_TBL row;
        row.VCID = dhtest::kVc;
        row.mRowId = 50;
        snprintf(row.mIdentity, sizeof row.mIdentity, "%s", "b1");
        EXPECT_EQ(row.mInsert(), xdiRtn_SUCCESS);
    });
    std::vector<std::string> h1 = keysIn(kH1);
    EXPECT_EQ(std::count(h1.begin(), h1.end(), "b1"), 1) << "the write between steps left host 1";
    h1.erase(std::remove(h1.begin(), h1.end(), "b1"), h1.end());
    EXPECT_EQ(keysIn(kH2), h1) << "host 2 not repaired, or the write between steps went there";
    const std::vector<std::string> own =
        esqltest::query(file(kH2), "SELECT mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                       std::to_string(DH_LOC_MISSED_ROW_ID) + " AND mIdentity='" +
                                       missedKey(1) + "'");
    EXPECT_EQ(own, std::vector<std::string>{"5"})
        << "host 2 lacks its own mark, or got another serial";
    ASSERT_EQ(xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='b1'"),
              xdiRtn_SUCCESS);
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    ASSERT_NO_FATAL_FAILURE(replicated());
    runPass();
    const std::string log = cap.stop();
    EXPECT_EQ(marksNaming(kH1, 1) + marksNaming(kH2, 1), 0) << "a mark of host 2 stayed";
    EXPECT_STREQ(gXdiConn.mConnScfg.mDbHost[gXdiConn.mConnScfg.mDbHostIdx], kH1);
    if (HasFailure())
        std::cerr << log;
}

// Whether this process, host 1 away and the main connection on host 2,
// reads host 2 at once: a pass that places rows set aside (tables not
// whole, a load cut short to finish) reads only a host held current, and
// waits for host 1 while host 2 is held to have missed changes.
static bool readsHostTwoAlone(DhEntity* dh) {
    dhSetLocWhole(dh, uFalse);
    dhtest::putLocState(dh, dhLocLoadRestoring);
    dhtest::reopenMain(1);
    EXPECT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    DhLocRecon pass(dh);
    pass.mStart();
    DhLocRecon::Step st = DhLocRecon::dhReconMore;
    for (int n = 0; n < 200 && st == DhLocRecon::dhReconMore; ++n)
        st = pass.mStep(4, 65536);
    EXPECT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    if (st != DhLocRecon::dhReconDone) {
        EXPECT_STREQ(pass.mFailKind(), "waiting for a database host held current");
    }
    return st == DhLocRecon::dhReconDone;
}

// Host 2 marked (serial 5 on both hosts) and repaired by this process's
// passes: the one that finds nothing to repair deletes the marks up to the
// serial it read, and host 2 is then held current by this process, as a
// standby hub or a worker keeps knowing it: a pass with host 2 alone
// answering reads it at once. A later mark this process knows keeps it held
// so: one of another writer read by the active hub's look during that pass,
// or the hub's own of a new loss of host 2 then (its serial unknown until
// read).
TEST_F(DhLocHosts, AHostARepairBroughtInLineIsNoLongerHeldToHaveMissedChanges) {
    bktest::DrivenClock clock;
    enum During { nothing, laterMarkRead, ownMark };
    const struct {
        const char* name;
        bool active; // the hub stays active through the passes
        During during;
        bool current; // host 2 held current once the pass ends
    } cases[] = {
        {"standby, nothing later", false, nothing, true},
        {"active, nothing later", true, nothing, true},
        {"active, a later mark read by the look", true, laterMarkRead, false},
        {"active, the hub's own mark of a later loss", true, ownMark, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(hostTwoMarkedAndLoadedFromOne());
        if (!c.active)
            dh->mGetLocDb().mXdiLoadStop();
        ASSERT_TRUE(dh->mGetLocDb().mKnownMissedHosts()[1]);
        LogCapture cap;
        runPass();
        ASSERT_EQ(keysIn(kH2), keysIn(kH1)) << "host 2 not repaired";
        bool done = false;
        runPass([&] {
            if (done)
                return;
            done = true;
            if (c.during == laterMarkRead) {
                // Raised as a writer of a new loss raises it.
                ASSERT_TRUE(esqltest::write(
                    file(kH1), "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst=9 WHERE mRowId=" +
                                   std::to_string(DH_LOC_MISSED_ROW_ID)));
                bktest::advance(mWorld, DhLocDb::sWatchMs);
            } else if (c.during == ownMark) {
                dh->mGetLocDb().mHostReportedDown(1);
            }
        });
        if (c.during != ownMark) {
            // (The hub's new serial reached host 2's mark by replication.)
            EXPECT_EQ(marksNaming(kH2, 1), 0) << "the repair deleted no mark";
        }
        dh->mGetLocDb().mXdiLoadStop();
        EXPECT_EQ(dh->mGetLocDb().mKnownMissedHosts()[1], !c.current);
        EXPECT_EQ(readsHostTwoAlone(dh.get()), c.current);
        const std::string log = cap.stop();
        if (c.current) {
            EXPECT_HAS(log, std::string("INF database host ") + kH2 +
                                " is no longer held to have missed location changes: a pass "
                                "over every row of it found nothing to repair");
        } else {
            EXPECT_HASNT(log, "no longer held to have missed");
        }
        if (HasFailure())
            std::cerr << log;
    }
}

// Host 2 was marked and this process, a standby hub, still holds it so; its
// marks are then deleted by another process's repair. An ask of both hosts
// (a pass over tables not whole) that finds no mark naming host 2 on either
// ends that, said once; a mark left on one host, or a loss of host 2 owed
// in the segment (noted, its mark not yet written), keeps it.
TEST_F(DhLocHosts, AHostNoMarkNamesOnEitherHostIsNoLongerHeldToHaveMissedChanges) {
    bktest::DrivenClock clock;
    const struct {
        const char* name;
        bool keepOnOne; // host 1 keeps its mark
        bool owed;      // a loss of host 2 is owed in the segment
        bool current;
    } cases[] = {
        {"gone from both hosts", false, false, true},
        {"gone from host 2 only", true, false, false},
        {"gone from both, a loss of host 2 owed", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(hostTwoMarkedAndLoadedFromOne());
        dh->mGetLocDb().mXdiLoadStop();
        ASSERT_TRUE(dh->mGetLocDb().mKnownMissedHosts()[1]);
        // Host 2 in line (another process's repair), its marks gone.
        ASSERT_NO_FATAL_FAILURE(clearRows(kH2));
        ASSERT_NO_FATAL_FAILURE(putRows(kH2, currentKeys()));
        if (!c.keepOnOne) {
            ASSERT_NO_FATAL_FAILURE(replaceRows(kH1, DH_LOC_MISSED_ROW_ID, ""));
        }
        dhSetLocMarkOwed(dh.get(), 1, c.owed);
        LogCapture cap;
        dhSetLocWhole(dh.get(), uFalse);
        ASSERT_NO_FATAL_FAILURE(dhtest::putLocState(dh.get(), dhLocLoadRestoring));
        DhLocRecon pass(dh.get());
        EXPECT_EQ(stepPass(pass), DhLocRecon::dhReconDone) << pass.mFailCause();
        EXPECT_EQ(dh->mGetLocDb().mKnownMissedHosts()[1], !c.current);
        EXPECT_EQ(readsHostTwoAlone(dh.get()), c.current);
        dhSetLocMarkOwed(dh.get(), 1, false);
        const std::string log = cap.stop();
        size_t lines = 0;
        for (size_t at = log.find("no longer held to have missed"); at != std::string::npos;
             at = log.find("no longer held to have missed", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.current ? 1u : 0u);
        if (c.current) {
            EXPECT_HAS(log, std::string("MAJ database host ") + kH2 +
                                " is no longer held to have missed location changes: both "
                                "database hosts answer and neither holds a mark naming it");
        }
        if (HasFailure())
            std::cerr << log;
    }
}

// Host 2 marked and brought in line by this process's passes; during the
// pass that finds nothing to repair, host 2 is lost again and marked on
// host 1 with a later serial. The repair deletes only what it read, and the
// later loss keeps host 2 held to have missed changes: a pass with host 2
// alone answering waits for host 1. The later mark comes from the other
// process of the segment (written on host 1, its copy on host 2 keeping the
// serial held there, the loss no longer owed), or from this hub where host
// 1 held no mark and the mark host 2 held carries a serial ahead of this
// host's clock (a mate's).
TEST_F(DhLocHosts, ALossDuringTheLastRepairPassKeepsTheHostHeldToHaveMissedChanges) {
    bktest::DrivenClock clock;
    const xui32 ahead = (xui32)time(nullptr) + 3600;
    const struct {
        const char* name;
        bool otherProcess; // the later mark is the other process's
    } cases[] = {
        {"marked by the other process of the segment", true},
        {"marked by this hub, host 1 holding no mark", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeHub(0));
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), h == 0 ? currentKeys() : keys(0, 10)));
        }
        if (c.otherProcess) {
            ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
        }
        ASSERT_NO_FATAL_FAILURE(putMark(kH2, 1, c.otherProcess ? 5 : ahead));
        dh->mXdiLoad();
        ASSERT_TRUE(loadedCurrent());
        if (c.otherProcess)
            dh->mGetLocDb().mXdiLoadStop();
        ASSERT_TRUE(dh->mGetLocDb().mKnownMissedHosts()[1]);
        LogCapture cap;
        runPass();
        ASSERT_EQ(keysIn(kH2), keysIn(kH1)) << "host 2 not repaired";
        bool done = false;
        runPass([&] {
            if (done)
                return;
            done = true;
            if (c.otherProcess) {
                ASSERT_TRUE(esqltest::write(
                    file(kH1), "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst=" +
                                   std::to_string((xui32)time(nullptr)) +
                                   " WHERE mRowId=" + std::to_string(DH_LOC_MISSED_ROW_ID)));
            } else {
                dh->mGetLocDb().mHostReportedDown(1);
            }
        });
        EXPECT_GE(marksNaming(kH1, 1) + marksNaming(kH2, 1), 1) << "the later loss's mark went";
        dh->mGetLocDb().mXdiLoadStop();
        EXPECT_TRUE(dh->mGetLocDb().mKnownMissedHosts()[1]);
        EXPECT_FALSE(readsHostTwoAlone(dh.get()));
        const std::string log = cap.stop();
        EXPECT_HASNT(log, "no longer held to have missed");
        if (HasFailure())
            std::cerr << log;
    }
}

// The active hub holds host 2 to have missed changes; host 2 holds its own
// mark, host 1 none, and DBHA named host 2 while the main connection stayed
// open on host 1 (both of the hub's questions reach host 1). Asking where
// each answer comes from shows host 2's mark; the hub's watch does not ask
// so again at every turn.
TEST_F(DhLocHosts, TheWatchDoesNotAskWhereTheAnswersComeFromAtEveryTurn) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(hostTwoMarkedAndLoadedFromOne());
    ASSERT_NO_FATAL_FAILURE(replaceRows(kH1, DH_LOC_MISSED_ROW_ID, ""));
    ASSERT_EQ(marksNaming(kH2, 1), 1);
    gXdiConn.mConnScfg.mDbHostIdx = 1;
    esqlCtlClearRecords();
    for (int turn = 0; turn < 4; ++turn)
        bktest::advance(mWorld, DhLocDb::sWatchMs);
    int signatures = 0;
    for (const EsqlStmtRecord& r : esqlCtlRecords())
        signatures += r.stmt.find("DB_SIGNATURE") != std::string::npos;
    EXPECT_TRUE(dh->mGetLocDb().mKnownMissedHosts()[1]);
    EXPECT_LE(signatures, 2) << "asked at every turn of the watch";
    gXdiConn.mConnScfg.mDbHostIdx = 0;
    dh->mGetLocDb().mXdiLoadStop();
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

// Each host put in its own load marker, under keys that differ, while the
// replication between them lagged, and then took the other's: two rows
// under the marker's row id on both hosts, this segment's (a load moved
// between hosts failing in turn) or other writers'. A load still writes its
// marker, which leaves no other writer's on either host.
TEST_F(DhLocHosts, MarkerRowsBothHostsPutInUnderOneRowIdAreWrittenOver) {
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
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            for (int by = 0; by < 2; ++by) {
                xc8 key[SLD_LOC_TEXT_SIZE];
                dhLocMarkerKeyOf(host(by), key);
                ASSERT_TRUE(esqltest::write(
                    file(host(h)), insertRow(DH_LOC_LOAD_MARK_ROW_ID, key, ours ? own.mHost : 9,
                                             ours ? own.mSegment : (xui32)by + 1)));
            }
        }
        LogCapture cap;
        EXPECT_EQ(dhLocMarkerWrite(dhtest::kVc, own), xdiRtn_SUCCESS);
        // What each host's writes replicate to the other is in before the
        // count.
        ASSERT_NO_FATAL_FAILURE(replicated());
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
std::string gMain, gOther, gAllRow, gAllKey;
int gCopied = 0;
// After each replicated commit: the other host's marker for every host,
// fast, onto the main host.
void onCommit(int) {
    if (gCopied > 0)
        return;
    const std::string q = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                          std::to_string(DH_LOC_LOAD_MARK_ROW_ID) + " AND mIdentity='" + gAllKey +
                          "'";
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
    xc8 every[SLD_LOC_TEXT_SIZE];
    dhLocMarkerKeyOf(nullptr, every);
    lagged::gAllKey = every;
    for (int h = 0; h < 2; ++h)
        ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
    ASSERT_TRUE(esqltest::write(file(host(0)), insertRow(DH_LOC_LOAD_MARK_ROW_ID, every, 9, 1)));
    lagged::gMain = file(host(0));
    lagged::gOther = file(host(1));
    lagged::gAllRow = insertRow(DH_LOC_LOAD_MARK_ROW_ID, every, own.mHost, own.mSegment);
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    signal(SIGUSR1, lagged::onCommit);
    esqlCtlSignalAfterCommit(SIGUSR1);
    EXPECT_EQ(dhLocMarkerWrite(dhtest::kVc, own), xdiRtn_SUCCESS);
    esqlCtlSignalAfterCommit(0);
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(lagged::gCopied, 1) << "the fast way was not played";
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    ASSERT_NO_FATAL_FAILURE(replicated());
    // The load is unfinished: a mate reads its marker on both hosts.
    const DhLocMarkers m = dhLocMarkersSeen(dhtest::kVc, DhLocStamp{7, 7});
    EXPECT_TRUE(m.mAgreed);
    EXPECT_FALSE(m.mFinished) << "the load read as finished on the other host";
}

// Host 2 stops answering the active hub (marked on host 1), keys change,
// and host 2 comes back without what host 1 logged for it (the mark
// included) while the hub is still active. Host 1 then goes down and the
// hub starts again on a new segment: host 2 missed changes and must read
// so itself, so the fresh load waits for host 1 instead of loading host
// 2's rows.
TEST_F(DhLocHosts, AHostBackWithoutItsLogTakesItsOwnMarkBeforeItServesAlone) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(wholeOverTenKeys());
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    dh->mGetLocDb().mHostReportedDown(1);
    ASSERT_EQ(marksNaming(kH1, 1), 1);
    const std::string del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='k3'";
    const std::string ins = insertRow(10, "k10", 6, 1);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", del.c_str()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", ins.c_str()), xdiRtn_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(dropLog(0));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
    ASSERT_NO_FATAL_FAILURE(replicated());
    ASSERT_EQ(marksNaming(kH2, 1), 0) << "set-up: host 2 took the mark by replication";
    // The hub stays active while host 2 serves again: its timers run until
    // host 2 holds its own mark (15 minutes of the driven clock at most).
    bool held = false;
    for (int i = 0; i < 180 && !held; ++i) {
        bktest::DrivenClock::step(5000);
        bktest::pass(mWorld);
        held = marksNaming(kH2, 1) == 1;
    }
    EXPECT_TRUE(held) << "host 2 serves again without its own mark of missed changes";
    dh->mGetLocDb().mXdiLoadStop();
    // The segment lost; host 1 down; the hub starts again on host 2.
    ASSERT_NO_FATAL_FAILURE(makeHub(1));
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, true));
    LogCapture cap;
    dh->mXdiLoad();
    const std::string log = cap.stop();
    EXPECT_FALSE(loadedStale()) << "the fresh load read host 2, which missed changes, as current";
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kPort, false));
    if (HasFailure())
        std::cerr << log;
}

// Host 2 marked; k5 deleted while it was away (row 5 gone from host 1
// only). The replication lags. A pass repairs host 2 by statements there:
// it deletes row 5 on host 2. DBRM then writes the host in use, host 1: a
// user's new key given row id 5. The repair's delete, replayed on host 1
// by the replication after DBRM's insert, must not take the new row from
// the current host.
TEST_F(DhLocHosts, ARepairsWriteReplayedOnTheCurrentHostNeverUndoesALaterChangeThere) {
    ASSERT_NO_FATAL_FAILURE(hubOverTenKeys());
    ASSERT_TRUE(esqltest::write(file(kH1), "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=5"));
    ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 5));
    ASSERT_NO_FATAL_FAILURE(putMark(kH2, 1, 5));
    dh->mXdiLoad();
    ASSERT_EQ(idxOf("k5"), 0xFFFFFFFFu);
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_NO_FATAL_FAILURE(replicated());
    ASSERT_TRUE(esqlCtlSetReplLag(600000));
    LogCapture cap;
    runPass();
    const std::string log = cap.stop();
    std::vector<std::string> h2 = keysIn(kH2);
    ASSERT_EQ(std::count(h2.begin(), h2.end(), "k5"), 0) << "set-up: the repair left k5 on host 2";
    // DBRM's write on the host in use.
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    ASSERT_EQ(xdiAltibaseConnect("DB_RV", kH1, c.mDbPort, c.mUserId, c.mUserPasswd, uFalse),
              xdiRtn_SUCCESS);
    xc8 rv[] = "DB_RV";
    const std::string ins = insertRow(5, "n5", 6, 1);
    ASSERT_EQ(xdiAltibaseSQLExecute(rv, "%s", ins.c_str()), xdiRtn_SUCCESS);
    xdiAltibaseDisconnect(rv);
    ASSERT_TRUE(esqlCtlSetReplLag(0));
    ASSERT_NO_FATAL_FAILURE(replicated());
    const std::vector<std::string> h1 = keysIn(kH1);
    EXPECT_EQ(std::count(h1.begin(), h1.end(), "n5"), 1)
        << "the repair's delete on host 2, replayed on host 1, took the row DBRM wrote there since";
    h2 = keysIn(kH2);
    EXPECT_EQ(std::count(h2.begin(), h2.end(), "n5"), 1);
    if (HasFailure())
        std::cerr << log;
}

// DBHA reports host 2 away because it is full (it takes no write, but
// answers reads). Keys change on host 1; what host 1 logged for host 2 is
// dropped (a replication past its limit); host 2 takes writes again and the
// next mirror count (as DBRM writes it on host 1) reaches it. A fresh load
// on host 2 must not read it as current.
TEST_F(DhLocHosts, AHostReportedFullIsMarkedThoughItStillAnswersReads) {
    ASSERT_NO_FATAL_FAILURE(wholeOverTenKeys());
    ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kPort, true));
    LogCapture cap;
    dh->mGetLocDb().mHostReportedDown(1);
    const std::string log = cap.stop();
    EXPECT_EQ(marksNaming(kH1, 1), 1) << "host 2, reported away, is not marked";
    const std::string del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='k3'";
    const std::string ins = insertRow(10, "k10", 6, 1);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", del.c_str()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", ins.c_str()), xdiRtn_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(dropLog(0));
    ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kPort, false));
    const std::string delCount =
        "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" + std::to_string(DH_LOC_COUNT_ROW_ID);
    const std::string count = insertRow(DH_LOC_COUNT_ROW_ID, DH_LOC_COUNT_KEY, 1, 7);
    xdiAltibaseSQLExecute("%s", delCount.c_str());
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", count.c_str()), xdiRtn_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(replicated());
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_NO_FATAL_FAILURE(makeHub(1));
    LogCapture cap2;
    dh->mXdiLoad();
    const std::string log2 = cap2.stop();
    EXPECT_TRUE(loadedCurrent()) << "the fresh load read host 2, which missed changes, as current";
    dh->mGetLocDb().mXdiLoadStop();
    if (HasFailure())
        std::cerr << log << log2;
}

// An activation that loads nothing (whole tables here; a mate's filled
// tables alike) while the hosts hold a mirror count above this host's clock
// (a mate's clock ahead wrote it). Host 2 is then lost and marked, keys
// change on host 1 with their count, and host 2 comes back without them. A
// fresh load must read host 1: host 2 is marked, and host 1 holds every
// count written since.
TEST_F(DhLocHosts, CountsOfAnActivationWithoutALoadRiseAboveTheCountsTheHostsHold) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(hubOverTenKeys());
    dh->mXdiLoad();
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_NO_FATAL_FAILURE(replicated());
    struct timeval tv;
    bkClockGetTimeOfDay(&tv);
    const xui64 ahead = (xui64)tv.tv_sec * 1000u + 3600000u;
    for (int h = 0; h < 2; ++h)
        ASSERT_NO_FATAL_FAILURE(putCount(host(h), ahead));
    dh->mXdiLoad();
    ASSERT_EQ(dhLocWhole(dh.get()), uTrue);
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    dh->mGetLocDb().mHostReportedDown(1);
    ASSERT_EQ(marksNaming(kH1, 1), 1);
    const std::string del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='k3'";
    const std::string ins = insertRow(10, "k10", 6, 1);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", del.c_str()), xdiRtn_SUCCESS);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", ins.c_str()), xdiRtn_SUCCESS);
    DhLocCount& count = dh->mGetLocDb().mGetCount();
    count.mWritten();
    count.mFlush();
    const xui64 sent = count.mLast();
    EXPECT_GT(sent, ahead) << "a count below one a host away holds";
    // The count as DBRM writes it on the host in use.
    ASSERT_EQ(xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=%u",
                                    DH_LOC_COUNT_ROW_ID),
              xdiRtn_SUCCESS);
    const std::string row =
        insertRow(DH_LOC_COUNT_ROW_ID, DH_LOC_COUNT_KEY, (xui32)(sent >> 32), (xui32)sent);
    ASSERT_EQ(xdiAltibaseSQLExecute("%s", row.c_str()), xdiRtn_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(dropLog(0));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
    ASSERT_NO_FATAL_FAILURE(replicated());
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    LogCapture cap;
    dh->mXdiLoad();
    const std::string log = cap.stop();
    EXPECT_TRUE(loadedCurrent()) << "the fresh load read host 2, marked, while host 1 answers";
    dh->mGetLocDb().mXdiLoadStop();
    if (HasFailure())
        std::cerr << log;
}

// Host 2, not the main connection's, goes away unseen: DBHA says nothing
// and the hub writes nothing there. Its look at both hosts every 5 s finds
// it gone and marks it on host 1 while it is away.
TEST_F(DhLocHosts, AHostGoneUnreportedIsMarkedByTheHubsLook) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(wholeOverTenKeys());
    ASSERT_EQ(marksNaming(kH1, 1), 0);
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, true));
    bool marked = false;
    for (int i = 0; i < 3 && !marked; ++i) {
        bktest::DrivenClock::step(5000);
        bktest::pass(mWorld);
        marked = marksNaming(kH1, 1) == 1;
    }
    EXPECT_TRUE(marked) << "host 2 away for 15 s, unmarked";
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kPort, false));
}

// Losses known before the activation: a host that stopped answering the
// hub before a kill let it write the mark (owed in the segment, which
// outlives the process), or one DBHA reported away while this hub was
// standby that refuses writes (full) when it becomes active. Both are
// marked on both hosts (the full one once it takes writes again); one
// reported away that takes writes, and with no report, no host.
TEST_F(DhLocHosts, LossesKnownBeforeTheActivationAreMarkedByIt) {
    bktest::DrivenClock clock;
    struct Case {
        const char* name;
        bool owed;
        bool reported;
        bool full;
        int marks;
    } cases[] = {
        {"owed in the segment", true, false, false, 1},
        {"reported by DBHA, full", false, true, true, 1},
        {"reported by DBHA, taking writes", false, true, false, 0},
        {"neither", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dh.reset();
        dhtest::removeSeg();
        if (c.owed) {
            // An earlier hub of the segment, killed before it wrote the mark.
            const dhtest::Child k = dhtest::runChild([] {
                DhInfo i = dhtest::info(0);
                DhHubOpt o = {100, 10, uTrue};
                DhEntity* h = new DhEntity(DhMode_Hub, &i, &o);
                dhSetLocMarkOwed(h, 1, true);
                _exit(0);
            });
            ASSERT_EQ(k.status, 0) << k.log;
        }
        DhInfo i = dhtest::info(0, mWorld);
        DhHubOpt o = {100, 10, uTrue};
        dh.reset(new DhEntity(DhMode_Hub, &i, &o));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
        dh->mGetLocDb().mSetMirrorHost(4, uFalse);
        ASSERT_EQ(dhLocMarkOwed(dh.get(), 1), c.owed);
        for (int h = 0; h < 2; ++h) {
            ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
            ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, 10)));
        }
        if (c.reported)
            dh->mGetLocDb().mDbStatusReported(true, 0);
        if (c.full) {
            ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kPort, true));
        }
        LogCapture cap;
        dh->mXdiLoad();
        // What is not written while the load keeps changes off the mirror
        // comes at the marks' next try; a full host's own at the one after
        // it takes writes again.
        bktest::DrivenClock::step(5000);
        bktest::pass(mWorld);
        if (c.full) {
            ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kPort, false));
            bktest::DrivenClock::step(10000);
            bktest::pass(mWorld);
        }
        const std::string log = cap.stop();
        ASSERT_NO_FATAL_FAILURE(replicated());
        EXPECT_EQ(marksNaming(kH1, 1), c.marks);
        EXPECT_EQ(marksNaming(kH2, 1), c.marks);
        EXPECT_FALSE(dhLocMarkOwed(dh.get(), 1)) << "written, no longer owed";
        if (HasFailure())
            std::cerr << log;
        dh->mGetLocDb().mXdiLoadStop();
        // DBHA's report of the database normal again ends it.
        dh->mGetLocDb().mDbStatusReported(false, 0);
    }
}

// A mark held with the highest serial (a hostile row, or a serial worn out
// by years of losses): a new loss writes it again still as a mark, never
// wrapped to 0, which reads as no mark at all.
TEST_F(DhLocHosts, AMarkAtTheHighestSerialIsWrittenAgainAsAMark) {
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    ASSERT_NO_FATAL_FAILURE(clearRows(kH1));
    ASSERT_NO_FATAL_FAILURE(clearRows(kH2));
    ASSERT_NO_FATAL_FAILURE(putMark(kH1, 1, 4294967295u));
    const DhLocStamp own = dh->mGetLocDb().mOwnStamp();
    dhLocNewTurn();
    ASSERT_EQ(dhLocMissedWrite(dhtest::kVc, 1, 0, own, true), xdiRtn_SUCCESS);
    EXPECT_EQ(marksNaming(kH1, 1), 1);
    dhLocNewTurn();
    DhLocHostSays says[2];
    dhLocHostsSay(dhtest::kVc, says);
    ASSERT_TRUE(says[0].mAnswered);
    EXPECT_EQ(says[0].mMark[1], 4294967295u);
    const bool known[2] = {false, false};
    EXPECT_TRUE(dhLocJudgeCurrent(says, 0, known).mMissed[1]);
}

// The hosts' counts and marks are read at a pass's start and at every turn
// of the hub's watch, on the loop: each statement names the state row's key
// or the marks' range of keys, which the table's primary key serves on any
// database, however its statistics read; by row id alone (no index of a
// host that DBRM never wrote, as here) a database reads every row. What
// they answer is read right: counts, a mark of each host, none.
TEST_F(DhLocHosts, TheHostsCountsAndMarksAreReadThroughTheirKeys) {
    ASSERT_NO_FATAL_FAILURE(makeHub(0));
    for (int h = 0; h < 2; ++h) {
        ASSERT_NO_FATAL_FAILURE(clearRows(host(h)));
        ASSERT_NO_FATAL_FAILURE(putRows(host(h), keys(0, 200)));
    }
    ASSERT_NO_FATAL_FAILURE(putCount(kH1, 77));
    ASSERT_NO_FATAL_FAILURE(putCount(kH2, 70));
    ASSERT_NO_FATAL_FAILURE(putMark(kH2, 1, 3));
    ASSERT_NO_FATAL_FAILURE(putMark(kH2, 0, 0));
    esqlCtlClearRecords();
    dhLocNewTurn();
    DhLocHostSays says[2];
    dhLocHostsSay(dhtest::kVc, says);
    EXPECT_TRUE(dhLocHostAnswers(dhtest::kVc, 0));
    EXPECT_TRUE(dhLocHostAnswers(dhtest::kVc, 1));
    xui64 held = 0;
    EXPECT_TRUE(dhLocCountHeld(dhtest::kVc, &held));
    EXPECT_EQ(held, 77u);
    ASSERT_TRUE(says[0].mAnswered && says[1].mAnswered);
    EXPECT_EQ(says[0].mCount, 77u);
    EXPECT_EQ(says[1].mCount, 70u);
    EXPECT_EQ(says[0].mMark[0], 0u);
    EXPECT_EQ(says[0].mMark[1], 0u);
    EXPECT_EQ(says[1].mMark[0], 1u) << "a mark whose serial reads as none";
    EXPECT_EQ(says[1].mMark[1], 3u);

    // Each statement as a database plans it from statistics taken while
    // the table was nearly empty.
    ASSERT_TRUE(esqltest::write(file(kH1), "ANALYZE"));
    ASSERT_TRUE(esqltest::write(
        file(kH1), "UPDATE sqlite_stat1 SET stat = '1 1 1' WHERE tbl = 'SLD_SIPMSG_LDINFO_TBL'"));
    int selects = 0;
    for (const EsqlStmtRecord& r : esqlCtlRecords()) {
        if (r.stmt.rfind("SELECT", 0) != 0 ||
            r.stmt.find("SLD_SIPMSG_LDINFO_TBL") == std::string::npos)
            continue;
        ++selects;
        const std::vector<std::string> plan =
            esqltest::query(file(kH1), "EXPLAIN QUERY PLAN " + r.stmt);
        ASSERT_FALSE(plan.empty()) << r.stmt;
        for (const std::string& step : plan)
            EXPECT_NE(step.find("mIdentity=?"), std::string::npos) << r.stmt << "\n" << step;
    }
    EXPECT_GE(selects, 6);
}

// Host 2 marked, and full: every pass reads it and fails its repair there.
// What the passes meet is said once while it repeats.
TEST_F(DhLocHosts, AMarkedHostThatTakesNoRepairIsSaidOncePerCause) {
    ASSERT_NO_FATAL_FAILURE(hostTwoMarkedAndLoadedFromOne());
    dh->mGetLocDb().mXdiLoadStop();
    ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kPort, true));
    LogCapture cap;
    for (int i = 0; i < 4; ++i)
        runPass();
    const std::string log = cap.stop();
    ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kPort, false));
    const std::string line = std::string("MAJ location reconciliation reads database host ") + kH2;
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++n;
    EXPECT_LE(n, 1u) << "said at every pass";
}

// DBHA reports host 1 away and names host 2 (the main connection moves
// there) while nothing is written: host 1, which takes a write, missed
// nothing and gets no mark (a full host does: see above).
TEST_F(DhLocHosts, AHostReportedAwayThatTakesAWriteWithNothingWrittenSinceGetsNoMark) {
    ASSERT_NO_FATAL_FAILURE(wholeOverTenKeys());
    gXdiConn.mCloseDbConn();
    gXdiConn.mConnScfg.mDbHostIdx = 1;
    dh->mGetLocDb().mDbStatusReported(true, 1);
    ASSERT_NO_FATAL_FAILURE(replicated());
    EXPECT_EQ(marksNaming(kH1, 0), 0);
    EXPECT_EQ(marksNaming(kH2, 0), 0);
    dh->mGetLocDb().mXdiLoadStop();
}

} // namespace
