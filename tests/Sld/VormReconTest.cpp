// The location reconciliation in the program: a hub alone, active with its
// tables marked complete, whose DBRM link comes up (the program's own
// monitor) over rows that differ from its segment. The pass runs on the
// event loop in steps; a table-control request that comes meanwhile waits
// and is executed after it; the rows end equal to the segment. A worker
// beside it: its first pass, the links the hub ends, and the segment it
// executes on, which follows the hub's when that is made anew.
#include "BkClock.h"
#include "BkDrivenClock.h"
#include "DbmIpcFixture.h"
#include "DhLocRecon.h"
#include "DhTestKit.h"
#include "EsqlControl.h"
#include "IpcPeerDbrm.h"
#include "SldComm.h"
#include "SldCommTestDoor.h"
#include "SldLocRecon.h"
#include "SldSegWatch.h"
#include "SldSpokeKit.h"
#include "SldTrsp.h"
#include "SqliteRows.h"
#include "ULogCapture.h"
#include "VormHandlers.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <sys/time.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace dbmtest;

typedef std::tuple<xui32, std::string, xui32, xui32> Row;

class VormRecon : public DbmIpcFixture {
  protected:
    void SetUp() override {
        DbmIpcFixture::SetUp();
        removeSeg();
        db = dir.path + "/" + esqlCtlInstanceOf(kH1, kDbPort) + ".db";
        std::string why;
        ASSERT_TRUE(mirror.open(db, &why)) << why;
        ipcPeerDbrmSet(&mirror);
        gXdiConn.mConnScfg.mDbHostIdx = 1;
        SldAppInfo i;
        memset(&i, 0, sizeof(i));
        i.mWorld = world();
        i.mVcId = 1;
        i.mHostId = 1;
        i.mInstId = 0;
        i.mIPver = bkIPvModeV4;
        strcpy(i.mHostIp, "127.0.0.1");
        strcpy(i.mVcIp, "127.0.0.3"); // the user port apart from the spoke port
        i.mLdPort = 30059;
        i.mAppType = sldIMSEntitySCSCF;
        strcpy(i.mAppName, "SLD");
        i.mMaxUidNum = 5000;
        i.mMaxUidWcNum = 10;
        // The follow-up pass comes soon after the one before.
        SldLocRecon::sFollowMs = 50;
        dhLocSettleMs = 50;
        gSldApp = new SldApp(&i, kShmKey, uTrue);
        ASSERT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
        ASSERT_NE(gSldApp->mLocRecon, nullptr);
    }
    void TearDown() override {
        SldLocRecon::sFollowMs = 5000;
        dhLocSettleMs = 30000;
        sldtest::sldReleaseApp(gSldApp);
        gSldApp = nullptr;
        ipcPeerDbrmSet(nullptr);
        removeSeg();
        DbmIpcFixture::TearDown();
    }
    static void removeSeg() {
        int id = shmget((key_t)kShmKey, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    DhEntity* dh() { return gSldApp->mDhMgr; }
    void put(const std::string& k, xui8 inst) {
        SldPrcAddr a = {1, inst};
        ASSERT_NE(
            dh()->mGetUidHash()->mInsert(1, (void*)k.data(), (xui32)k.size(), &a, nullptr, nullptr),
            nullptr);
    }
    void row(xui32 rowId, const std::string& k, xui32 inst) {
        SLD_SIPMSG_LDINFO_TBL t;
        t.VCID = 1;
        t.mRowId = rowId;
        snprintf(t.mIdentity, sizeof t.mIdentity, "%s", k.c_str());
        t.mVCID = 1;
        t.mInst = inst;
        ASSERT_EQ(t.mInsert(), xdiRtn_SUCCESS);
    }
    std::set<Row> rows() {
        std::set<Row> out;
        SLD_SIPMSG_LDINFO_TBL t;
        for (XdiRtn r = t.mSelect("VCID=%d", 1); r == xdiRtn_SUCCESS; r = t.mSelectNext())
            if (!dhLocStateRow(t.mRowId))
                out.insert(Row(t.mRowId, t.mIdentity, t.mVCID, t.mInst));
        return out;
    }
    // Pumps until the rows are the segment's, looking every 20 ms of the
    // driven clock: a look reads the whole table, which a slow machine
    // would otherwise spend the wait on.
    bool pumpUntilRowsAreTheSegment(int ms) {
        for (int t = 0; t < ms; t += 20) {
            if (rows() == segment())
                return true;
            pump(20);
        }
        return rows() == segment();
    }
    std::set<Row> segment() {
        std::set<Row> out;
        for (xui32 i = 0; i < dh()->mGetLocTablesRows().mLocCapacity(false); ++i) {
            void* k = nullptr;
            xui32 n = 0;
            SldPrcAddr* a = dh()->mGetUidHash()->mGetGenBasePtrByIdx(1, i);
            if (a != nullptr && dh()->mGetUidHash()->mGetKeyByIdx(1, i, &k, &n) == uTrue)
                out.insert(Row(i, std::string((char*)k, n), a->mVC, a->mInst));
        }
        return out;
    }
    // A table-control insert as the spoke port hands it to its handler.
    void ctrlInsert(const std::string& key, xui8 inst, SldCtrlType type = sldCtrlTypeInsert) {
        SldCtrlTbl req{};
        req.mCtrlType = type;
        req.mDOZOR = SldPrcAddr{1, inst};
        req.mKeyNum = 1;
        snprintf(req.mKeyInfo[0].mKey, sizeof req.mKeyInfo[0].mKey, "%s", key.c_str());
        std::string m = sldtest::msg(zurOraTypeCtrlTbl, 6, &req, sizeof(req));
        SldComm* c = gSldApp->mCommMgr;
        SldCommTestDoor::sSetHead(c, reinterpret_cast<ZurOraHeader*>(&m[0]));
        c->hCtrlTbl(nullptr, &req);
        SldCommTestDoor::sSetHead(c, nullptr);
    }
    // The next pass's first read fails on the one host and on the other.
    static void failBoth() {
        for (int host = 0; host < 2; ++host)
            esqlCtlFailNext(nullptr, ulpStmt_FETCH, -1, "42000", "no such thing");
    }
    // Rows of identity key (cluster 1) on the main connection's host, more
    // conditions in `and`.
    int rowsOf(const std::string& key, const std::string& and_ = "") {
        return xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0, "VCID=1 AND mIdentity='%s'%s",
                                   key.c_str(), and_.c_str());
    }
    bool has(const std::string& key) {
        SldPrcAddr* a = nullptr;
        return dh()->mGetUidHash()->mLookup(1, (void*)key.data(), (xui32)key.size(), &a, nullptr,
                                            nullptr, uFalse) == uTrue;
    }

    // The hub active over whole tables, complete, its DBRM link coming up.
    void activeWithDbrm() {
        gSldApp->mIsActive = uTrue;
        gSldApp->mLocSettled = uTrue;
        dhSetLocWhole(dh(), uTrue);
        gSldApp->mPublishComplete();
        peer("dbrm", addr(1, 9, 0), kDbrmPort);
        init();
        ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
        ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    }
    // Occurrences of what in a log's text.
    static int count(const std::string& log, const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    }

    // Host 2 marked on host 1 as having missed changes, its replication
    // from host 1 held back: only a write of its own reaches it.
    void hostTwoMissedChanges() {
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
        xc8 mark[SLD_LOC_TEXT_SIZE];
        dhLocMissedKeyOf(kH2, mark);
        ASSERT_NO_FATAL_FAILURE(row(DH_LOC_MISSED_ROW_ID, mark, 5));
        ASSERT_TRUE(alongReplication([&] {
            return esqltest::query(hostTwo(), "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE "
                                              "mRowId=" +
                                                  std::to_string(DH_LOC_MISSED_ROW_ID)) ==
                   std::vector<std::string>{"1"};
        })) << "the mark replicated to host 2";
        ASSERT_TRUE(esqlCtlSetReplLag(3600 * 1000));
    }
    // Host 2 marked as having missed changes on each host, behind the
    // replication (a repair that found host 2 in line deleted any before).
    void markHostTwoOnEach(xui32 serial) {
        xc8 mark[SLD_LOC_TEXT_SIZE];
        dhLocMissedKeyOf(kH2, mark);
        const std::string marks = "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                  std::to_string(DH_LOC_MISSED_ROW_ID);
        for (const std::string& f : {db, hostTwo()}) {
            ASSERT_TRUE(esqltest::write(f, "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mRowId=" +
                                               std::to_string(DH_LOC_MISSED_ROW_ID)));
            ASSERT_TRUE(esqltest::write(
                f, "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES "
                   "(1," +
                       std::to_string(DH_LOC_MISSED_ROW_ID) + ",'" + mark + "',9," +
                       std::to_string(serial) + ")"));
            ASSERT_EQ(esqltest::query(f, marks), std::vector<std::string>{"1"});
        }
    }
    // DBRM's requests seen applied, nothing kept, the passes over (a repair
    // of host 2 among them deletes its mark).
    bool mirrorQuiet() {
        const DhLocMirror& mirror = dh()->mGetLocMirror();
        const DhLocUnmirrored& u = mirror.mGetUnmirrored();
        return !mirror.mRecordHeld() && u.mAfterHeld() == 0 && !u.mUnapplied() &&
               gSldApp->mLocRecon->mSettled() == uTrue;
    }
    // The hub active over whole tables, its passes settled, host 2 marked.
    void activeWithHostTwoMarked() {
        ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
        ASSERT_NO_FATAL_FAILURE(hostTwoMissedChanges());
    }
    // DBRM holding what it reads with its link up: n keys p0.. inserted,
    // the first written by key, more left to write.
    void heldKeysBeingWritten(const std::string& p, int n) {
        peers[0]->p->command("lag 3600000");
        for (int i = 0; i < n; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        DhLocMirror& mirror = dh()->mGetLocMirror();
        const xi64 taken = mirror.mWriteTakenMs();
        ASSERT_TRUE(pumpUntil(1500, [&] { return mirror.mWriteTakenMs() != taken; }))
            << "no write by key of what DBRM holds";
        ASSERT_TRUE(mirror.mReplaying()) << "every key written in one tick";
    }
    // Pumps until f holds, at most 3000 steps of `ms`, letting replication
    // (a thread of its own, on the real clock) go along; `between` runs
    // before each step.
    template <class F>
    bool alongReplication(F f, int ms = 1, const std::function<void(int)>& between = nullptr) {
        for (int i = 0; i < 3000; ++i) {
            if (f())
                return true;
            if (between)
                between(i);
            pump(ms);
            usleep(1000);
        }
        return f();
    }
    std::string hostTwo() const { return dir.path + "/" + esqlCtlInstanceOf(kH2, kDbPort) + ".db"; }

    static const xui32 kShmKey = 0x5D37;
    std::string db;
    IpcPeerDbrm mirror;
};

// The mirror count follows the changes on DBRM's link: once DBRM has
// applied a count, it has applied the changes sent before it, and a later
// change brings a later count.
TEST_F(VormRecon, TheMirrorCountFollowsTheChangesOnDbrmsLink) {
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    // The count host 1 holds, 0 for none.
    auto count = [] {
        SLD_SIPMSG_LDINFO_TBL t;
        if (t.mSelect("VCID=%d AND mRowId=%u", 1, DH_LOC_COUNT_ROW_ID) != xdiRtn_SUCCESS)
            return (xui64)0;
        return ((xui64)t.mVCID << 32) | t.mInst;
    };
    DhLocCount& sender = dh()->mGetLocDb().mGetCount();
    // The count that follows keys inserted now, once DBRM applied it.
    auto insertAndCount = [&](const std::vector<std::string>& keys, xui8 inst) {
        const xui64 before = sender.mLast();
        for (const std::string& k : keys)
            ctrlInsert(k, inst);
        EXPECT_TRUE(pumpUntil(5000, [&] { return sender.mLast() > before; }));
        const xui64 sent = sender.mLast();
        EXPECT_TRUE(pumpUntil(5000, [&] { return count() >= sent; }));
        return sent;
    };
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i)
        keys.push_back("counted" + std::to_string(i));
    const xui64 first = insertAndCount(keys, 4);
    const std::set<Row> held = rows();
    for (const std::string& k : keys)
        EXPECT_EQ(
            held.count(Row((xui32)dh()->mGetLocTablesRows().mLocFind(false, k.c_str()), k, 1, 4)),
            1u)
            << k << ": a count applied before the change sent ahead of it";
    const xui64 second = insertAndCount({"later"}, 5);
    EXPECT_GT(second, first);
    EXPECT_EQ(
        rows().count(Row((xui32)dh()->mGetLocTablesRows().mLocFind(false, "later"), "later", 1, 5)),
        1u);
}

TEST_F(VormRecon, APassAfterDbrmConnectedRepairsTheRowsWhileRequestsGoOn) {
    // Rows that are all wrong: 3000 of keys the segment does not hold, and
    // the segment's 500 entries without rows.
    for (int i = 0; i < 3000; ++i)
        row(1000 + (xui32)i, "stale" + std::to_string(i), 2);
    for (int i = 0; i < 500; ++i)
        put("kept" + std::to_string(i), 3);
    gSldApp->mIsActive = uTrue;
    gSldApp->mLocSettled = uTrue;
    dhSetLocWhole(dh(), uTrue);
    gSldApp->mPublishComplete();
    SldLocRecon::sRowsPerStep = 200;
    SldLocRecon::sStepsPerTick = 2;
    SldLocRecon::sQueueMark = 16 * 1024;

    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(3000, [&] { return gSldApp->mLocRecon->mRunning() == uTrue; }));

    // A request while it runs: executed at once, not kept; the pass goes on.
    EXPECT_EQ(gSldApp->mLocRecon->mHolds(), uFalse);
    EXPECT_EQ(gSldApp->mCommMgr->mGetTblCtrl().mHoldRequests(), uFalse);
    ctrlInsert("late", 4);
    EXPECT_EQ(gSldApp->mCommMgr->mGetTblCtrl().mHeldNum(), 0u);
    EXPECT_TRUE(has("late"));
    pump(5);
    EXPECT_EQ(gSldApp->mLocRecon->mRunning(), uTrue) << "the pass is not in steps";

    DhLocReconTotals t{};
    gSldApp->mLocRecon->mOnDone = [&](const DhLocRecon& p) {
        if (t.mRead == 0)
            t = p.mTotals[0];
    };
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mRunning() != uTrue; }));
    EXPECT_EQ(gSldApp->mCommMgr->mGetTblCtrl().mHeldNum(), 0u);
    EXPECT_TRUE(has("late"));
    // The row of the request may have landed before the pass read the rows.
    EXPECT_GE(t.mRead, 3000u);
    EXPECT_LE(t.mRead, 3001u);
    EXPECT_EQ(t.mDeleted, 3000u);
    EXPECT_EQ(t.mInserted, 500u) << "the request's entry is its own request's";
    // It repaired rows: another pass follows, finds them equal, and only
    // the periodic look follows that one.
    EXPECT_EQ(gSldApp->mLocRecon->mDue(), uTrue);
    EXPECT_EQ(gSldApp->mLocRecon->mSettled(), uFalse);
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    EXPECT_EQ(gSldApp->mLocRecon->mPass.mTotals[0].mRead, 501u);
    EXPECT_EQ(gSldApp->mLocRecon->mPass.mRepaired(), uFalse);
    pump(200);
    EXPECT_EQ(rows(), segment());
    EXPECT_EQ(rows().size(), 501u);

    // An overflow of the DBRM link dropped requests: another pass, which
    // finds the rows as they should be.
    hIpcEventMon(g_IpcEntity, g_IpcConnDbrm, IpcConnState_OVERFLOW);
    EXPECT_EQ(gSldApp->mLocRecon->mRunning(), uTrue);
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    EXPECT_EQ(gSldApp->mLocRecon->mPass.mTotals[0].mRead, 501u);
    EXPECT_EQ(gSldApp->mLocRecon->mPass.mTotals[0].mInserted, 0u);
    EXPECT_EQ(gSldApp->mLocRecon->mPass.mTotals[0].mDeleted, 0u);
}

// DBRM drops and comes back between two ticks of a running pass, the keys
// answered meanwhile recorded: their replay runs on the timer's ticks
// only, so neither DBRM CONNECTED nor a request waits for a slice of it,
// and the pass started over takes its steps once the replay is done.
TEST_F(VormRecon, AReplayRunsOnTheTicksAndBeforeThePassStartedOver) {
    // Rows for a pass of a few ticks (400 rows a tick at most), still
    // running when DBRM comes back.
    for (int i = 0; i < 1000; ++i)
        row(1000 + (xui32)i, "stale" + std::to_string(i), 2);
    for (int i = 0; i < 200; ++i)
        put("kept" + std::to_string(i), 3);
    gSldApp->mIsActive = uTrue;
    gSldApp->mLocSettled = uTrue;
    dhSetLocWhole(dh(), uTrue);
    gSldApp->mPublishComplete();
    SldLocRecon::sRowsPerStep = 200;
    SldLocRecon::sStepsPerTick = 2;
    SldLocRecon::sQueueMark = 16 * 1024;
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(3000, [&] { return gSldApp->mLocRecon->mRunning() == uTrue; }));

    // Keys for a replay of many ticks, however fast the machine writes.
    const size_t away = 500;
    for (size_t i = 0; i < away; ++i) {
        const std::string k = "away" + std::to_string(i);
        put(k, 5);
        dh()->mGetLocMirror().mGetUnmirrored().mNote(false, k.c_str());
    }
    gSldApp->mLocRecon->mDbrmConnected();
    EXPECT_EQ(gSldApp->mLocRecon->mRunning(), uTrue);
    EXPECT_EQ(dh()->mGetLocMirror().mReplayLeft(), away) << "no slice outside the timer's ticks";
    ctrlInsert("during", 4);
    EXPECT_TRUE(has("during"));
    EXPECT_EQ(dh()->mGetLocMirror().mReplayLeft(), away) << "a request does not wait for a slice";

    xui32 readMeanwhile = 0;
    ASSERT_TRUE(pumpUntil(20000, [&] {
        if (dh()->mGetLocMirror().mReplaying())
            readMeanwhile = std::max(readMeanwhile, gSldApp->mLocRecon->mPass.mTotals[0].mRead);
        return !dh()->mGetLocMirror().mReplaying();
    }));
    EXPECT_EQ(readMeanwhile, 0u) << "the pass started over waits for the replay";
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    pump(200);
    EXPECT_EQ(rows(), segment());
}

// DBRM's link away (its handshakes refused, its links reset) while requests
// change keys: each change is answered at once, without a statement of its
// own, and its row is written by key within a few ticks while DBRM is still
// away, not at its return. A database that answers nothing meanwhile keeps
// the keys, which go once a host answers again. DBRM's return says how many
// keys the outage wrote, and the passes find the rows as the segment holds
// them.
TEST_F(VormRecon, ChangesWhileDbrmIsAwayAreWrittenByKeyWhileItIsAway) {
    struct Case {
        const char* name;
        bool hostsDown; // no database host answers until the keys are kept
    };
    const Case cases[] = {
        {"the database answers", false},
        // The try after the rest takes them.
        {"no database host answers for a while", true},
    };
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    IpcPeer& dbrm = *peers[0]->p;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULogCapture cap(LOG_MAJ);
        std::string log;
        dbrm.command("auth refuse");
        dbrm.command("reset");
        ASSERT_TRUE(pumpUntil(5000, [&] { return dhMirrorUp(nullptr) != uTrue; }));
        if (c.hostsDown) {
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
            ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
        }
        const std::string p = "r" + std::to_string(round++) + "-";
        for (int i = 0; i < 40; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        for (int i = 0; i < 40; i += 4)
            ctrlInsert(p + std::to_string(i), 4, sldCtrlTypeDelete);
        EXPECT_EQ(segment().size(), 30u * (size_t)round);
        if (c.hostsDown) {
            ASSERT_TRUE(pumpUntil(5000, [&] {
                log += cap.takeAndGoOn();
                return log.find("keys kept to be written by key once a host answers") !=
                       std::string::npos;
            })) << log;
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
            ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
        } else {
            EXPECT_NE(rows(), segment()) << "a request waited for a statement of its own";
        }
        // Written while DBRM is still away (below), however slow the machine.
        ASSERT_TRUE(pumpUntilRowsAreTheSegment(20000));
        EXPECT_NE(dhMirrorUp(nullptr), uTrue) << "written only once DBRM was back";

        dbrm.command("auth ok");
        ASSERT_TRUE(pumpUntil(20000, [&] {
            log += cap.takeAndGoOn();
            return log.find("keys written to the database by key from the segment") !=
                   std::string::npos;
        })) << log;
        EXPECT_THAT(log, ::testing::HasSubstr("40 keys written to the database by key")) << log;
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
        pump(200);
        EXPECT_EQ(rows(), segment());
    }
}

// A change whose request DBRM's link refused while up (its queue full) is
// written by key once nothing this side queued before it is left to land
// after the write: the link stays up and no pass is due.
TEST_F(VormRecon, AChangeTheLinkRefusedWhileUpIsWrittenByKeyOnceItsQueueIsEmpty) {
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    put("refused", 5);
    // As the change's send noted it.
    dh()->mGetLocMirror().mGetUnmirrored().mNote(false, "refused");
    ASSERT_TRUE(pumpUntil(1100, [&] { return rows() == segment(); }));
    EXPECT_EQ(dhMirrorUp(nullptr), uTrue);
    EXPECT_EQ(gSldApp->mLocRecon->mSettled(), uTrue) << "a pass wrote it";
}

// Changes while DBRM is away, more of them than the record of changes not
// mirrored holds, while no database host takes its writes: table control
// waits at the bound (requests kept, nothing dropped) and goes on once the
// record is written below its low mark, every key written by key while
// DBRM is still away; where no host takes a write past the stall limit,
// the record is given up with its line and table control goes on.
TEST_F(VormRecon, TheRecordAtItsBoundHoldsTableControlUntilItIsWritten) {
    struct Case {
        const char* name;
        bool hostsBack; // a host takes the writes again before the limit
    };
    const Case cases[] = {
        {"a host takes the writes after a while", true},
        {"no host answers past the limit", false},
    };
    bktest::DrivenClock clock;
    const xui32 was = DhLocUnmirrored::kMaxKeys;
    DhLocUnmirrored::kMaxKeys = 40;
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    IpcPeer& dbrm = *peers[0]->p;
    SldTblCtrl& ctrl = gSldApp->mCommMgr->mGetTblCtrl();
    const DhLocMirror& mirror = dh()->mGetLocMirror();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULogCapture cap(LOG_WARN | LOG_MAJ | LOG_CRIT);
        std::string log;
        dbrm.command("auth refuse");
        dbrm.command("reset");
        ASSERT_TRUE(pumpUntil(5000, [&] { return dhMirrorUp(nullptr) != uTrue; }));
        ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
        ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
        const std::string p = "b" + std::to_string(round++) + "-";
        for (int i = 0; i < 60; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        EXPECT_EQ(ctrl.mHolding, uTrue);
        EXPECT_EQ(mirror.mRecordKeys(), 40u) << "those after the bound wait";
        EXPECT_EQ(ctrl.mHeldNum(), 20u);
        pump(3000);
        EXPECT_EQ(ctrl.mHolding, uTrue);
        EXPECT_EQ(mirror.mRecordKeys(), 40u) << "nothing dropped";
        EXPECT_EQ(ctrl.mHeldNum(), 20u);
        if (c.hostsBack) {
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
            ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
            ASSERT_TRUE(pumpUntil(20000, [&] { return ctrl.mHolding != uTrue; }));
        } else {
            pump(SLD_DBRM_STALL_MS - 3000 - 500);
            EXPECT_EQ(ctrl.mHolding, uTrue) << "the limit not reached";
            ASSERT_TRUE(pumpUntil(1000, [&] { return ctrl.mHolding != uTrue; }));
        }
        ASSERT_TRUE(pumpUntil(5000, [&] { return ctrl.mHeldNum() == 0; }));
        for (int i = 0; i < 60; ++i)
            EXPECT_TRUE(has(p + std::to_string(i))) << i;
        log += cap.takeAndGoOn();
        // The requests a wait kept may meet the bound again once they go:
        // a wait of its own, said again.
        const std::string waits = "record of location changes not mirrored at 40 keys [keys=";
        EXPECT_GE(count(log, waits + "40]: table control waits until fewer than 30"), 1) << log;
        if (c.hostsBack) {
            ASSERT_TRUE(pumpUntilRowsAreTheSegment(20000));
            EXPECT_NE(dhMirrorUp(nullptr), uTrue) << "written only once DBRM was back";
            log += cap.takeAndGoOn();
            EXPECT_EQ(count(log, "record of location changes not mirrored below 30 keys [keys="),
                      count(log, waits))
                << log;
            EXPECT_EQ(count(log, "is dropped"), 0) << log;
            EXPECT_EQ(count(log, "no database host took a write of the record"), 0) << log;
        } else {
            EXPECT_EQ(count(log, waits), 1) << log;
            EXPECT_EQ(count(log, "no database host took a write of the record of location "
                                 "changes not mirrored for 30000 ms [keys=40]: table control "
                                 "goes on"),
                      1)
                << log;
            EXPECT_THAT(log, ::testing::HasSubstr("not written by key (no database host took"))
                << log;
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
            ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
        }
        dbrm.command("auth ok");
        ASSERT_TRUE(pumpUntil(20000, [&] { return dhMirrorUp(nullptr) == uTrue; }));
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
        pump(200);
        EXPECT_EQ(rows(), segment());
        EXPECT_EQ(ctrl.mHolding, uFalse);
    }
    DhLocUnmirrored::kMaxKeys = was;
}

// Requests DBRM read but may not have applied when its link ends: the ones
// it is seen to have applied (the mirror count sent after them is read on
// the database) are let go as they go, so that the record stays small; the
// ones it never applied, however many, are written by key once the link
// has ended, while DBRM is still away.
TEST_F(VormRecon, RequestsDbrmReadAndNeverAppliedAreWrittenByKeyWhenItsLinkEnds) {
    struct Case {
        const char* name;
        const char* lag; // how long DBRM holds what it read
        bool applied;
    };
    const Case cases[] = {
        {"applied at once", "lag 0", true},
        {"read and never applied", "lag 3600000", false},
    };
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    IpcPeer& dbrm = *peers[0]->p;
    DhLocCount& sender = dh()->mGetLocDb().mGetCount();
    const DhLocUnmirrored& record = dh()->mGetLocMirror().mGetUnmirrored();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbrm.command(c.lag);
        const xui64 before = sender.mLast();
        const std::string p = "s" + std::to_string(round++) + "-";
        for (int i = 0; i < 600; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        for (int i = 0; i < 600; i += 3)
            ctrlInsert(p + std::to_string(i), 4, sldCtrlTypeDelete);
        ASSERT_TRUE(pumpUntil(5000, [&] { return sender.mLast() > before; }));
        if (c.applied) {
            ASSERT_TRUE(
                pumpUntil(5000, [&] { return record.mSentHeld() <= DhLocUnmirrored::kSentFloor; }))
                << record.mSentHeld() << " sent requests held";
            EXPECT_EQ(rows(), segment());
        } else {
            EXPECT_NE(rows(), segment());
        }
        dbrm.command("auth refuse");
        dbrm.command("reset");
        ASSERT_TRUE(pumpUntil(5000, [&] { return dhMirrorUp(nullptr) != uTrue; }));
        ASSERT_TRUE(pumpUntilRowsAreTheSegment(20000));
        EXPECT_NE(dhMirrorUp(nullptr), uTrue);
        dbrm.command("lag 0");
        dbrm.command("auth ok");
        ASSERT_TRUE(pumpUntil(20000, [&] { return dhMirrorUp(nullptr) == uTrue; }));
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
        pump(200);
        EXPECT_EQ(rows(), segment());
    }
}

// A key changed on the database by its key (a delete in a state whose
// deletes go by key, or a change the record writes by key: one another
// process made in the segment) while DBRM holds, read and not applied, an
// older request of that key: once DBRM applies it, the key's row is the
// segment's again, not the older request's, and DBRM's link stays up.
TEST_F(VormRecon, AChangeByKeyIsNotUndoneByAnOlderRequestDbrmStillHeld) {
    struct Case {
        const char* name;
        DhLocLoadState sentIn;    // the state its insert was mirrored in
        DhLocLoadState changedIn; // the state of the change by key
        bool deleted;             // deleted, else moved in the segment and kept by key
    };
    const Case cases[] = {
        {"moved by a process gone, kept by key", dhLocLoadNone, dhLocLoadNone, false},
        {"deleted in doubt, its rows set aside", dhLocLoadSetAside, dhLocLoadSetAside, true},
        {"deleted while a load's markers go", dhLocLoadRestored, dhLocLoadRestored, true},
        {"deleted once the tables are no longer whole", dhLocLoadNone, dhLocLoadKeeping, true},
    };
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    IpcPeer& dbrm = *peers[0]->p;
    DhLocCount& sender = dh()->mGetLocDb().mGetCount();
    // The count host 1 holds: what DBRM applied.
    auto applied = [] {
        SLD_SIPMSG_LDINFO_TBL t;
        if (t.mSelect("VCID=%d AND mRowId=%u", 1, DH_LOC_COUNT_ROW_ID) != xdiRtn_SUCCESS)
            return (xui64)0;
        return ((xui64)t.mVCID << 32) | t.mInst;
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string k = "held" + std::to_string(n++);
        if (c.changedIn != dhLocLoadNone) {
            dhSetLocWhole(dh(), uFalse);
            dhSetLocJudged(dh(), bkClockWorldMs());
        }
        dhtest::putLocState(dh(), c.sentIn);
        // DBRM reads the insert and holds it.
        dbrm.command("lag 3600000");
        ctrlInsert(k, 4);
        ASSERT_TRUE(has(k));
        ASSERT_TRUE(pumpUntil(2000, [&] { return xdiShadowQueuedBytes(uTrue) == 0; }));
        pump(50);
        ASSERT_EQ(rowsOf(k), 0) << "DBRM applied the insert";
        dhtest::putLocState(dh(), c.changedIn);
        if (c.deleted) {
            ctrlInsert(k, 4, sldCtrlTypeDelete);
            ASSERT_FALSE(has(k)) << "the delete is refused";
        } else {
            SldPrcAddr* a = nullptr;
            ASSERT_EQ(dh()->mGetUidHash()->mLookup(1, (void*)k.data(), (xui32)k.size(), &a, nullptr,
                                                   nullptr, uFalse),
                      uTrue);
            a->mInst = 7;
            dh()->mGetLocMirror().mKeepByKey(false, k.c_str());
            ASSERT_TRUE(pumpUntil(2000, [&] { return rowsOf(k, " AND mInst=7") == 1; }))
                << "the change is written by key";
        }
        const xui64 sent = sender.mLast();
        dbrm.command("lag 0");
        ASSERT_TRUE(pumpUntil(5000, [&] { return applied() >= sent; }));
        const int want = c.deleted ? 0 : 1;
        EXPECT_TRUE(
            pumpUntil(3000, [&] { return rowsOf(k) == want && rowsOf(k, " AND mInst=7") == want; }))
            << "DBRM's older request undid the change: rows of the key " << rowsOf(k)
            << ", with the segment's location " << rowsOf(k, " AND mInst=7");
        EXPECT_EQ(dhMirrorUp(nullptr), uTrue);
    }
}

// A DBRM that reads and holds what it reads with its link up: a few
// changes (fewer than the sent requests kept whatever) and many have their
// keys written by key, the first within a second and a half of their
// answers (the link stays up for far longer: its stall limit is 30 s), the
// rest at the pace the machine takes them, with one line; once DBRM applies
// what it held, late, the rows are still the segment's.
TEST_F(VormRecon, RequestsDbrmHoldsWithItsLinkUpAreWrittenByKey) {
    struct Case {
        const char* name;
        int keys;
    };
    const Case cases[] = {
        {"a few", 40},
        {"many", 900},
    };
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    IpcPeer& dbrm = *peers[0]->p;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULogCapture cap(LOG_MAJ);
        dbrm.command("lag 3600000");
        const std::string p = "h" + std::to_string(round++) + "-";
        for (int i = 0; i < c.keys; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        for (int i = 0; i < c.keys; i += 3)
            ctrlInsert(p + std::to_string(i), 4, sldCtrlTypeDelete);
        EXPECT_NE(rows(), segment());
        DhLocMirror& mirror = dh()->mGetLocMirror();
        const xi64 taken = mirror.mWriteTakenMs();
        EXPECT_TRUE(pumpUntil(1500, [&] { return mirror.mWriteTakenMs() != taken; }))
            << "no write by key of what DBRM holds";
        // Each tick writes for a few ms of the real clock: a slow machine
        // takes more ticks, never a shorter stall.
        EXPECT_TRUE(pumpUntil(20000, [&] { return !mirror.mReplaying() && rows() == segment(); }))
            << "the changes DBRM holds are not written by key";
        EXPECT_EQ(dhMirrorUp(nullptr), uTrue);
        const std::string log = cap.takeAndGoOn();
        EXPECT_EQ(count(log, "DBRM applied no location change sent"), 1) << log;
        dbrm.command("lag 0");
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
        pump(200);
        EXPECT_EQ(rows(), segment());
    }
}

// The mirror count read where DBRM need not write: the main connection on
// host 2, a replica that lags (nothing reaches it for an hour), DBRM
// applying every request on host 1; the main connection's index names host
// 2, or host 1 (DBHA named it while the connection stayed open). However
// long the requests wait unseen on host 2, host 1 shows DBRM applying
// them: no stall is taken, nothing is written by key on the host that lags.
// Nor after a look that found the main connection closed (host 1 answered
// alone): that host is asked again at the next look. Nor while host 1 is
// left unasked for a while (its connection refused once): what it said
// before shows host 2 behind it.
TEST_F(VormRecon, AReplicaThatLagsOnTheMainConnectionIsNoStalledDbrm) {
    const struct {
        const char* name;
        xui16 index;      // the main connection's host index, open on host 2
        bool closedFirst; // closed for the first look
        bool refusedOnce; // host 1's connection of its own refused once
    } cases[] = {
        {"its index names it", 1, false, false},
        {"its index names the other host", 0, false, false},
        {"closed for the first look", 1, true, false},
        {"host 1's connection refused once", 1, false, true},
    };
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    ASSERT_TRUE(esqlCtlSetReplLag(3600 * 1000));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
        gXdiConn.mConnScfg.mDbHostIdx = c.index;
        ULogCapture cap(LOG_MAJ);
        const std::string p = "lag" + std::to_string(round++) + "-";
        for (int i = 0; i < 40; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        if (c.closedFirst) {
            gXdiConn.mCloseDbConn();
            pump(1000);
            ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
            for (int i = 40; i < 80; ++i)
                ctrlInsert(p + std::to_string(i), 4);
        }
        if (c.refusedOnce) {
            pump(1000);
            esqlCtlFailNext("DB_MK", ulpStmt_CONNECT, -1, "08001", "connection refused");
            for (int i = 40; i < 80; ++i)
                ctrlInsert(p + std::to_string(i), 4);
        }
        // Several looks at the count, each past a stall's wait.
        pump(3000);
        const std::string like =
            "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity LIKE '" + p + "%'";
        EXPECT_EQ(esqltest::query(db, like),
                  std::vector<std::string>{c.closedFirst || c.refusedOnce ? "80" : "40"})
            << "DBRM applied them on host 1";
        size_t lagging = 0;
        for (const Row& r : rows())
            lagging += std::get<1>(r).compare(0, p.size(), p) == 0;
        EXPECT_EQ(lagging, 0u) << "written by key on the host that lags";
        const std::string log = cap.takeAndGoOn();
        EXPECT_EQ(count(log, "written to the database by key"), 0) << log;
        // Host 2 seen behind while host 1 is not asked: said, nothing more.
        if (!c.refusedOnce) {
            EXPECT_EQ(count(log, "DBRM applied no location change"), 0) << log;
        }
    }
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
    ASSERT_TRUE(esqlCtlSetReplLag(0));
}

// DBRM holding what it reads with its link up while host 2 is marked as
// having missed changes (the hub marks a host that stops answering while
// changes are sent): the held keys are written by key on host 1, the main
// connection's, all the same. Where host 1 stops answering in the middle
// of those writes, the rest wait: none goes onto host 2 (its replication
// from host 1 held back, so that only a write of its own could reach it),
// and once host 1 answers again and DBRM applies what it held, host 1
// holds the segment's rows; where the main connection's index names host 2
// by then, what waited goes to the pass rather than waiting for good. Each
// case marks host 2 afresh: a repair that finds it in line deletes the
// mark, and then nothing keeps the writes off it.
TEST_F(VormRecon, HeldRequestsAreWrittenByKeyOnTheCurrentHostOnlyWhileTheOtherMissedChanges) {
    const struct {
        const char* name;
        int keys;
        bool mainFails;     // host 1 stops answering after the first write
        bool mainOnHostTwo; // and the main connection is open on host 2 after
    } cases[] = {
        {"host 1 answering", 40, false, false},
        {"host 1 stopping in the middle", 900, true, false},
        {"the main connection staying on host 2", 900, true, true},
    };
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    const std::string other = hostTwo();
    IpcPeer& dbrm = *peers[0]->p;
    DhLocMirror& mirror = dh()->mGetLocMirror();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
        ASSERT_NO_FATAL_FAILURE(markHostTwoOnEach(5 + (xui32)round));
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
        ASSERT_TRUE(esqlCtlSetReplLag(3600 * 1000));
        ULogCapture cap(LOG_MAJ);
        dbrm.command("lag 3600000");
        const std::string p = "m" + std::to_string(round++) + "-";
        const std::string like =
            "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity LIKE '" + p + "%'";
        for (int i = 0; i < c.keys; ++i)
            ctrlInsert(p + std::to_string(i), 4);
        const xi64 taken = mirror.mWriteTakenMs();
        ASSERT_TRUE(pumpUntil(1500, [&] { return mirror.mWriteTakenMs() != taken; }))
            << "no write by key of what DBRM holds" << cap.takeAndGoOn();
        if (c.mainFails) {
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
            EXPECT_TRUE(mirror.mReplaying()) << "every key written in one tick";
            pump(3000);
            EXPECT_EQ(esqltest::query(other, like), std::vector<std::string>{"0"})
                << "written by key on the host that missed changes";
            ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
            if (c.mainOnHostTwo) {
                ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
            }
        } else {
            EXPECT_TRUE(pumpUntil(5000, [&] {
                return esqltest::query(db, like) == std::vector<std::string>{"40"};
            })) << "the held keys are not written by key on host 1";
        }
        const std::string log = cap.takeAndGoOn();
        EXPECT_EQ(count(log, "on database host 127.0.0.1 only"), 1) << log;
        dbrm.command("lag 0");
        ASSERT_TRUE(esqlCtlSetReplLag(0));
        EXPECT_TRUE(pumpUntil(20000, [&] {
            return esqltest::query(db, like) == std::vector<std::string>{std::to_string(c.keys)};
        })) << "host 1 lacks keys of the segment";
        // The keys written by key go once more behind DBRM's older requests,
        // seen applied where replication (its own thread) brings the count.
        const DhLocUnmirrored& u = mirror.mGetUnmirrored();
        auto quiet = [&] {
            return !mirror.mRecordHeld() && u.mAfterHeld() == 0 && !u.mUnapplied();
        };
        for (int i = 0; i < 1000 && !quiet(); ++i) {
            pump(100);
            usleep(5 * 1000);
        }
        ASSERT_TRUE(quiet()) << "keys left: " << mirror.mRecordKeys() << cap.takeAndGoOn();
        EXPECT_EQ(count(cap.takeAndGoOn(), "kept on a database host the main connection left") > 0,
                  c.mainOnHostTwo);
        // The pass they went to, and its repair of host 2 (it deletes the
        // mark), before the next case marks host 2 again.
        pump(1000);
        ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    }
}

// DBRM holding what it reads with its link up, host 2 marked as having
// missed changes, the held keys being written by key on host 1; then the
// main connection is found open on host 2 with its index naming host 1
// (it moved there, and DBHA named host 1 while it stayed open): no held key
// is written on host 2.
TEST_F(VormRecon, HeldKeysKeptOnTheCurrentHostDoNotFollowAConnectionOpenOnTheOther) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithHostTwoMarked());
    IpcPeer& dbrm = *peers[0]->p;
    DhLocMirror& mirror = dh()->mGetLocMirror();
    ASSERT_NO_FATAL_FAILURE(heldKeysBeingWritten("w-", 900));
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
    gXdiConn.mConnScfg.mDbHostIdx = 0;
    const xi64 taken = mirror.mWriteTakenMs();
    pumpUntil(3000, [&] { return mirror.mWriteTakenMs() != taken || !mirror.mReplaying(); });
    EXPECT_EQ(esqltest::query(hostTwo(), "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE "
                                         "mIdentity LIKE 'w-%'"),
              std::vector<std::string>{"0"})
        << "written by key on the host that missed changes";
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
    dbrm.command("lag 0");
    ASSERT_TRUE(esqlCtlSetReplLag(0));
}

// DBRM holding what it reads with its link up, host 2 marked as having
// missed changes, the held keys being written by key on host 1; host 1
// refuses them for a while and answers again, DBRM still holding: the
// rest reach host 1 (nothing moved the main connection's index but this
// process's own failed writes), none reaches host 2.
TEST_F(VormRecon, HeldKeysKeptOnTheCurrentHostReachItOnceItAnswersAgain) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithHostTwoMarked());
    IpcPeer& dbrm = *peers[0]->p;
    DhLocMirror& mirror = dh()->mGetLocMirror();
    ASSERT_NO_FATAL_FAILURE(heldKeysBeingWritten("b-", 900));
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    pump(3000);
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    const std::string like =
        "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity LIKE 'b-%'";
    EXPECT_TRUE(pumpUntil(20000, [&] { return !mirror.mReplaying(); }))
        << mirror.mReplayLeft() << " keys kept, the main connection's index at "
        << gXdiConn.mConnScfg.mDbHostIdx;
    EXPECT_EQ(esqltest::query(db, like), std::vector<std::string>{"900"});
    EXPECT_EQ(esqltest::query(hostTwo(), like), std::vector<std::string>{"0"})
        << "written by key on the host that missed changes";
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
    dbrm.command("lag 0");
    ASSERT_TRUE(esqlCtlSetReplLag(0));
}

// The same stall, DBRM applying again while the held keys are still being
// written: the keys written by key go once more behind DBRM's older
// requests, through the record, and host 1 stops answering before they
// do. They wait for host 1 as the rest did: none goes onto host 2.
TEST_F(VormRecon, HeldKeysRewrittenBehindDbrmStayOnTheCurrentHost) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithHostTwoMarked());
    IpcPeer& dbrm = *peers[0]->p;
    DhLocMirror& mirror = dh()->mGetLocMirror();
    const DhLocUnmirrored& u = mirror.mGetUnmirrored();
    ASSERT_NO_FATAL_FAILURE(heldKeysBeingWritten("a-", 3000));
    dbrm.command("lag 0");
    // The rewrites let go into the record while the held keys are written.
    ASSERT_TRUE(pumpUntil(
        20000, [&] { return mirror.mReplaying() && u.mAfterHeld() == 0 && u.mSize() > 0; }))
        << "the replay ended first: " << u.mAfterHeld() << " keys wait behind DBRM";
    ASSERT_TRUE(pumpUntil(20000, [&] { return !mirror.mReplaying(); }));
    ASSERT_GT(u.mSize(), 0u) << "the rewrites were taken with the replay's end";
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    pump(3000);
    EXPECT_EQ(esqltest::query(hostTwo(), "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE "
                                         "mIdentity LIKE 'a-%'"),
              std::vector<std::string>{"0"})
        << "written by key on the host that missed changes";
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
    ASSERT_TRUE(esqlCtlSetReplLag(0));
}

// The same stall, the main connection then staying on host 2 while DBRM
// applies again: the keys kept for host 1 go to a pass, which writes what
// only the segment holds (a change whose request the link refused) long
// before the periodic look, whether changes stop or go on.
TEST_F(VormRecon, KeysKeptForAHostTheMainConnectionLeftReachTheDatabaseSoon) {
    const struct {
        const char* name;
        bool changesGoOn;
    } cases[] = {
        {"changes stop", false},
        {"changes go on", true},
    };
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(activeWithHostTwoMarked());
    IpcPeer& dbrm = *peers[0]->p;
    DhLocMirror& mirror = dh()->mGetLocMirror();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
        ASSERT_TRUE(esqlCtlSetReplLag(3600 * 1000));
        ASSERT_NO_FATAL_FAILURE(markHostTwoOnEach(10 + (xui32)round));
        const std::string p = "k" + std::to_string(round++) + "-";
        ASSERT_NO_FATAL_FAILURE(heldKeysBeingWritten(p, 900));
        ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(1));
        const std::string refused = p + "refused";
        put(refused, 6);
        mirror.mGetUnmirrored().mNote(false, refused.c_str(), false);
        dbrm.command("lag 0");
        ASSERT_TRUE(esqlCtlSetReplLag(0));
        const std::string q =
            "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity='" + refused + "'";
        // A change each 10 ms of the driven clock when they go on: none is
        // seen applied before the next is sent (the count is read every
        // 500 ms). Far short of the periodic look.
        const std::vector<std::string> one{"1"};
        EXPECT_TRUE(alongReplication(
            [&] { return esqltest::query(db, q) == one || esqltest::query(hostTwo(), q) == one; },
            10,
            [&](int i) {
                if (c.changesGoOn)
                    ctrlInsert(p + std::to_string(i % 10), (xui8)(4 + i / 10 % 2));
            }))
            << "the change only the segment holds is on no host";
        // What is kept goes too (to the pass, or by key once a repair
        // found host 2 in line), at the pace the changes leave it.
        EXPECT_TRUE(alongReplication([&] { return !mirror.mReplaying(); }, 10,
                                     [&](int i) {
                                         if (c.changesGoOn)
                                             ctrlInsert(p + std::to_string(i % 10),
                                                        (xui8)(4 + i / 10 % 2));
                                     }))
            << mirror.mReplayLeft() << " keys kept";
        ASSERT_TRUE(alongReplication([&] { return mirrorQuiet(); }, 10))
            << "not settled before the next case";
    }
    ASSERT_NO_FATAL_FAILURE(dhtest::reopenMain(0));
}

// An insert of a key whose row is parked past the entries while a pass
// reads the rows (the program's first pass after DBRM CONNECTED): answered
// with no statement of the database, the pass going on; the row takes its
// entry on the ticks after the answer, long before the pass ends, and the
// pass ends without a failure.
TEST_F(VormRecon, AParkedRowTakesItsEntryOnTheTicksWhileAPassRuns) {
    for (int i = 0; i < 3000; ++i)
        row(1000 + (xui32)i, "stale" + std::to_string(i), 2);
    row(DH_LOC_KEPT_ROW_ID, "sip:parked", 2);
    gSldApp->mIsActive = uTrue;
    gSldApp->mLocSettled = uTrue;
    dhSetLocWhole(dh(), uTrue);
    gSldApp->mPublishComplete();
    SldLocRecon::sRowsPerStep = 20;
    SldLocRecon::sStepsPerTick = 1;
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ULogCapture cap(LOG_MAJ);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(3000, [&] { return gSldApp->mLocRecon->mPass.mReading() == uTrue; }));

    esqlCtlClearRecords();
    ctrlInsert("sip:parked", 4);
    EXPECT_TRUE(has("sip:parked"));
    for (const EsqlStmtRecord& rec : esqlCtlRecords())
        ADD_FAILURE() << "a statement before the answer: " << rec.stmt;
    const xui32 at = (xui32)dh()->mGetLocTablesRows().mLocFind(false, "sip:parked");
    const xi64 answered = bkClockWorldMs();
    // Read apart from the table's own cursor, which the pass holds.
    auto moved = [&] {
        return xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0,
                                   "VCID=1 AND mRowId=%u AND mIdentity='sip:parked' AND mInst=4",
                                   at) == 1;
    };
    EXPECT_TRUE(pumpUntil(1000, moved));
    EXPECT_LE(bkClockWorldMs() - answered, 100) << "the world's clock";
    EXPECT_EQ(gSldApp->mLocRecon->mRunning(), uTrue) << "the move waited for the pass";
    DhLocReconTotals t{};
    gSldApp->mLocRecon->mOnDone = [&](const DhLocRecon& p) {
        if (t.mRead == 0)
            t = p.mTotals[0];
    };
    ASSERT_TRUE(pumpUntil(30000, [&] { return t.mRead != 0; }));
    const std::string log = cap.take();
    EXPECT_EQ(log.find("location reconciliation failed"), std::string::npos) << log;
    // The row may have moved before the pass read past it.
    EXPECT_GE(t.mRead, 3001u);
    EXPECT_LE(t.mRead, 3002u);
    EXPECT_EQ(t.mDeleted, 3000u);
    pump(200);
    EXPECT_EQ(rows().count(Row(at, "sip:parked", 1, 4)), 1u);
}

// Tables whose state keeps changes off the mirror (the first pass of a
// doubt, or over tables not whole, still reading the rows), or in doubt
// with DBRM's link away: rows of keys the tables lack under entries' row
// ids and set aside, some read by the pass before the changes and some
// after. An insert of such a key, one of a key deleted first and one of a
// fresh key each have their row at their entry with the new record within
// a second of the answer, while the pass still reads (or DBRM is still
// away), not at the pass's end; a delete leaves no row. The pass then
// neither moves those rows back nor sets them aside: once the passes are
// quiet the rows are the segment's, the rest of the rows of keys the
// tables lack set aside (or kept), and the count of rows set aside is what
// the rows hold.
struct OffMirrorCase {
    const char* name;
    DhLocLoadState state; // the state the changes meet
    bool dbrmAway;        // no pass runs: DBRM's link is away
};

void PrintTo(const OffMirrorCase& c, std::ostream* os) {
    *os << c.name;
}

class VormReconOffMirror : public VormRecon, public ::testing::WithParamInterface<OffMirrorCase> {
  protected:
    void TearDown() override {
        SldLocRecon::sRowsPerStep = 2000;
        SldLocRecon::sStepsPerTick = 50;
        VormRecon::TearDown();
    }
    // Rows under the set-aside row id on the database.
    size_t asideRows() {
        size_t n = 0;
        for (const Row& r : rows())
            n += std::get<0>(r) == DH_LOC_SET_ASIDE_ROW_ID;
        return n;
    }
    xui32 at(const std::string& k) {
        return (xui32)dh()->mGetLocTablesRows().mLocFind(false, k.c_str());
    }
    // Identity rows of cluster 1 meeting cond, read apart from the process:
    // its connection's reads share the snapshot of the pass's open cursor,
    // and a select would take that cursor over (one a table). -1: no read.
    int rowsWhere(const std::string& cond) const {
        sqlite3* h = nullptr;
        int n = -1;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 2000);
            const std::string q =
                "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=1 AND " + cond;
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return n;
    }
};

TEST_P(VormReconOffMirror, AChangeIsWrittenByKeyWithinATickAndThePassKeepsIt) {
    const OffMirrorCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(20000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    // Keys in service read between the two groups (keys are read in their
    // order), so that a pass of a row a tick reads for two seconds.
    for (int i = 0; i < 200; ++i) {
        const std::string k = "m-" + std::to_string(1000 + i);
        put(k, 3);
        row(at(k), k, 3);
    }
    // Keys the tables lack, read before the changes ("a-") and after
    // ("z-"): even ones under an entry's row id, odd ones set aside.
    for (const char* g : {"a-", "z-"})
        for (int i = 0; i < 6; ++i)
            row(i % 2 == 0 ? at("m-" + std::to_string(1000 + i)) : DH_LOC_SET_ASIDE_ROW_ID,
                g + std::to_string(i), 2);
    // Another process put them there: this one knows nothing of them.
    dh()->mTableControlTaken();
    dh()->mGetLocTablesRows().mSetLocAside(false, 6);
    dhSetLocWhole(dh(), uFalse);
    dhSetLocJudged(dh(), bkClockWorldMs());
    IpcPeer& dbrm = *peers[0]->p;
    if (c.dbrmAway) {
        // The doubt's first pass has set the rows aside; then DBRM goes.
        dhtest::putLocState(dh(), dhLocLoadDoubt);
        ASSERT_TRUE(pumpUntil(20000, [&] {
            return dhLocLoadState(dh()) == c.state && gSldApp->mLocRecon->mSettled() == uTrue;
        }));
        dbrm.command("auth refuse");
        dbrm.command("reset");
        ASSERT_TRUE(pumpUntil(5000, [&] { return dhMirrorUp(nullptr) != uTrue; }));
    } else {
        SldLocRecon::sRowsPerStep = 1;
        SldLocRecon::sStepsPerTick = 1;
        dhtest::putLocState(dh(), c.state);
        ASSERT_TRUE(pumpUntil(5000, [&] {
            const DhLocRecon& p = gSldApp->mLocRecon->mPass;
            return p.mReading() == uTrue && p.mTotals[0].mRead >= 6;
        }));
        ASSERT_EQ(gSldApp->mLocRecon->mPass.mTotals[0].mRead, 6u) << "read the a- rows only";
    }

    const std::vector<std::string> inserted = {"a-0", "a-1", "z-0", "z-1", "fresh-0", "fresh-1"};
    for (const std::string& k : inserted)
        ctrlInsert(k, 7);
    for (const char* k : {"a-3", "z-3"}) {
        ctrlInsert(k, 7, sldCtrlTypeDelete);
        ctrlInsert(k, 7);
    }
    ctrlInsert("m-1010", 7, sldCtrlTypeDelete);
    ASSERT_FALSE(has("m-1010"));
    // A key the tables lack that nobody deleted here (a worker gone may
    // have answered a request of it): its row is the passes', not deleted.
    dh()->mGetLocMirror().mKeepByKey(false, "a-5");
    auto written = [&] {
        for (const char* k : {"a-0", "a-1", "a-3", "z-0", "z-1", "z-3", "fresh-0", "fresh-1"}) {
            const std::string key = std::string("mIdentity='") + k + "'";
            if (rowsWhere(key) != 1 ||
                rowsWhere(key + " AND mInst=7 AND mRowId=" + std::to_string(at(k))) != 1)
                return false;
        }
        return rowsWhere("mIdentity='m-1010'") == 0;
    };
    ASSERT_TRUE(pumpUntil(1000, written)) << "the changes are in the segment alone";
    if (c.dbrmAway) {
        EXPECT_NE(dhMirrorUp(nullptr), uTrue) << "written only once DBRM was back";
        dbrm.command("auth ok");
    } else {
        EXPECT_EQ(gSldApp->mLocRecon->mPass.mReading(), uTrue)
            << "the pass read them all: it may have written them";
        EXPECT_EQ(dhLocLoadState(dh()), c.state);
        SldLocRecon::sRowsPerStep = 2000;
        SldLocRecon::sStepsPerTick = 50;
    }

    ASSERT_TRUE(pumpUntil(20000, [&] {
        return !dhLocFacts(dh()).mMirrorOff && gSldApp->mLocRecon->mSettled() == uTrue;
    }));
    pump(200);
    EXPECT_TRUE(written()) << "a pass undid a change";
    // The rows of keys the tables lack that nobody changed: set aside (kept
    // over tables not whole without a doubt), with their own record.
    const xui32 lacked = c.state == dhLocLoadKeeping ? DH_LOC_KEPT_ROW_ID : DH_LOC_SET_ASIDE_ROW_ID;
    std::set<Row> want = segment();
    for (const char* k : {"a-2", "a-4", "a-5", "z-2", "z-4", "z-5"})
        want.insert(Row(lacked, k, 1, 2));
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(dh()->mGetLocTablesRows().mLocAside(false), (xui32)asideRows());
}

INSTANTIATE_TEST_SUITE_P(
    States, VormReconOffMirror,
    ::testing::Values(OffMirrorCase{"the first pass of a doubt", dhLocLoadDoubt, false},
                      OffMirrorCase{"the first pass over tables not whole", dhLocLoadKeeping,
                                    false},
                      OffMirrorCase{"rows set aside, DBRM away", dhLocLoadSetAside, true}),
    [](const ::testing::TestParamInfo<OffMirrorCase>& i) {
        return std::string(i.param.state == dhLocLoadDoubt     ? "Doubt"
                           : i.param.state == dhLocLoadKeeping ? "Keeping"
                                                               : "SetAsideDbrmAway");
    });

TEST_F(VormRecon, NoPassBeforeTheHubIsActiveAndLoaded) {
    // A hub not yet activated: its tables may still be loaded from the rows,
    // which must stay as they are.
    row(7, "from-the-database", 2);
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(3000, [&] {
        return g_IpcConnDbrm != nullptr && g_IpcConnDbrm->mState() == IpcConnState_CONNECTED;
    }));
    pump(1200);
    EXPECT_EQ(gSldApp->mLocRecon->mRunning(), uFalse);
    EXPECT_EQ(gSldApp->mLocRecon->mDue(), uTrue);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(gSldApp->mCommMgr->mGetTblCtrl().mHoldRequests(), uFalse);

    // Activated: the load takes the row, the mark is set, the pass runs and
    // finds the row as it should be (and so does its follow-up: DBRM had
    // just come).
    gSldApp->mDoActive();
    EXPECT_EQ(dhLocComplete(dh()), uTrue);
    ASSERT_TRUE(pumpUntil(5000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    EXPECT_EQ(gSldApp->mLocRecon->mPass.mTotals[0].mRead, 1u);
    pump(100);
    EXPECT_EQ(rows(), segment());
    EXPECT_EQ(rows().size(), 1u);

    // Standby: the mark goes.
    gSldApp->mDoStandby();
    EXPECT_EQ(dhLocComplete(dh()), uFalse);
}

TEST_F(VormRecon, ALoadThatFailedLeavesTheTablesIncompleteUntilItsRetryCompletes) {
    // The rows cannot all be read: the tables are not the truth, and no pass
    // may make the rows follow them.
    bktest::DrivenClock clock;
    row(7, "from-the-database", 2);
    // The link lost on both hosts: the activation's load tries the other
    // host once before the user port opens.
    for (int host = 0; host < 2; ++host)
        esqlCtlFailNext(nullptr, ulpStmt_FETCH, -1, "08S01", "link lost");
    gSldApp->mDoActive();
    ASSERT_EQ(dh()->mGetLocDb().mXdiLoadPending(), uTrue);
    EXPECT_EQ(dhLocComplete(dh()), uFalse);
    // Table control does not wait for the load: the hub executes it at once,
    // keeps the change off the mirror and refuses a delete (a row not read
    // yet would bring its key back).
    ctrlInsert("late", 4);
    EXPECT_EQ(gSldApp->mCommMgr->mGetTblCtrl().mHeldNum(), 0u);
    EXPECT_TRUE(has("late"));
    ctrlInsert("late", 4, sldCtrlTypeDelete);
    EXPECT_TRUE(has("late"));
    // The retry completes: the tables are whole and marked, and a pass is
    // due for what changed meanwhile.
    bktest::advance(world(), 5100);
    EXPECT_EQ(dh()->mGetLocDb().mXdiLoadPending(), uFalse);
    EXPECT_EQ(dhLocComplete(dh()), uTrue);
    EXPECT_EQ(gSldApp->mLocRecon->mDue(), uTrue);
    EXPECT_TRUE(has("late"));
    EXPECT_TRUE(has("from-the-database"));
    EXPECT_EQ(segment().size(), 2u);
}

// Besides the passes a cause calls for, one runs a period after the last:
// a row that DBRM dropped without a sign is written then. A periodic look
// that finds nothing says so at INFO; one that finds something says so at
// MAJ.
TEST_F(VormRecon, APeriodicPassWritesARowThatDbrmDroppedWithoutASign) {
    for (int i = 0; i < 5; ++i)
        put("k" + std::to_string(i), 3);
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(5000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    pump(100);
    ASSERT_EQ(rows(), segment());
    // A quiet period: the periodic look finds nothing and says so at INFO.
    ULogCapture cap(LOG_MAJ | LOG_INFO);
    int done = 0;
    gSldApp->mLocRecon->mOnDone = [&](const DhLocRecon&) { ++done; };
    // Within the period, on the world's clock, which the pump moves.
    ASSERT_TRUE(pumpUntil((int)SldLocRecon::sPeriodMs + 1000, [&] { return done == 1; }));
    std::string log = cap.takeAndGoOn();
    EXPECT_THAT(log, ::testing::HasSubstr("INF location reconciliation start"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("MAJ location reconciliation")));
    // A row gone with no sign (as when DBRM drops a request): the next
    // periodic pass writes it, and says so.
    ASSERT_EQ(xdiAltibaseSQLExecute("DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = 1 AND "
                                    "mIdentity = 'k2'"),
              xdiRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil((int)SldLocRecon::sPeriodMs + 1000, [&] { return done == 2; }));
    pump(100);
    log = cap.take();
    EXPECT_THAT(log, ::testing::HasSubstr("MAJ location reconciliation done in "));
    EXPECT_THAT(log, ::testing::HasSubstr("[uid read=4 ins=1 "));
    EXPECT_EQ(rows(), segment());
}

// Tables judged not whole: the first pass keeps the row of a key they lack
// (under the kept row id) and turns the mirror back on; the pass after the
// settle time makes them whole. From then on a key deleted with success
// whose delete DBRM dropped without a sign loses its row within a period,
// and the kept row stays kept.
TEST_F(VormRecon, TablesNotWholeBecomeWholeAndADroppedDeleteIsRepairedWithinAPeriod) {
    for (int i = 0; i < 5; ++i) {
        put("k" + std::to_string(i), 3);
        row((xui32)i, "k" + std::to_string(i), 3);
    }
    row(7, "lost", 4); // a key the tables lack, under no entry
    // This host's stamp the last (the cluster has a mate here: HA says
    // nothing in this suite).
    dh()->mGetLocDb().mSetMirrorHost(1, uFalse);
    ASSERT_EQ(dhLocStampWrite(1, dh()->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
    dhSetLocWhole(dh(), uFalse);
    dhtest::putLocState(dh(), dhLocLoadKeeping);
    gSldApp->mIsActive = uTrue;
    gSldApp->mLocSettled = uTrue;
    gSldApp->mPublishComplete();
    gSldApp->mLocRecon->mRequest("the location tables are not whole", uTrue);
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ULogCapture cap(LOG_MAJ | LOG_INFO);
    ASSERT_TRUE(pumpUntil(10000, [&] { return dhLocWhole(dh()) == uTrue; }));
    std::string log = cap.takeAndGoOn();
    EXPECT_EQ(dhLocLoadState(dh()), dhLocLoadNone);
    const size_t parked = log.find("location tables not whole: the rows of keys they lack are "
                                   "parked");
    const size_t whole = log.find("location tables whole again");
    ASSERT_NE(parked, log.npos) << log;
    ASSERT_NE(whole, log.npos) << log;
    EXPECT_LT(parked, whole);
    // Not the parking pass: one that started once the side active before
    // had had its time to land its requests.
    const size_t second = log.find("location reconciliation start", parked);
    EXPECT_LT(second, whole) << log;
    EXPECT_EQ(rows().count(Row(DH_LOC_KEPT_ROW_ID, "lost", 1, 4)), 1u);
    ASSERT_TRUE(pumpUntil(5000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));

    // k2 deleted with success; its shadow delete dropped on the way (its
    // row put back behind the mirror's back).
    ctrlInsert("k2", 3, sldCtrlTypeDelete);
    ASSERT_FALSE(has("k2"));
    pump(100);
    row(2, "k2", 3);
    // The rows read every 100 ms of the world's clock, not every 1 ms: a
    // read of every row at each millisecond of a period is what took time.
    bool gone = false;
    for (int waited = 0; !gone && waited <= (int)SldLocRecon::sPeriodMs + 1000; waited += 100) {
        pump(100);
        gone = rows().count(Row(2, "k2", 1, 3)) == 0;
    }
    ASSERT_TRUE(gone) << "the row of a key deleted with success stays";
    EXPECT_EQ(rows().count(Row(DH_LOC_KEPT_ROW_ID, "lost", 1, 4)), 1u) << "the kept row stays";
    std::set<Row> want = segment();
    want.insert(Row(DH_LOC_KEPT_ROW_ID, "lost", 1, 4));
    EXPECT_EQ(rows(), want);
}

// A pass over tables that are not whole that fails (no database host
// answers) is tried again after its doubling delay like any other: neither
// the idle tick nor a table-control request starts it early, since each
// start may cost a connection attempt that holds the loop.
TEST_F(VormRecon, AFailingPassOverTablesNotWholeKeepsItsRetryDelay) {
    put("kept", 3);
    dh()->mGetLocDb().mSetMirrorHost(1, uFalse);
    dhSetLocWhole(dh(), uFalse);
    dhtest::putLocState(dh(), dhLocLoadKeeping);
    dhSetLocJudged(dh(), bkClockWorldMs());
    gSldApp->mIsActive = uTrue;
    gSldApp->mLocSettled = uTrue;
    gSldApp->mPublishComplete();
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, true));
    gXdiConn.mCloseDbConn();
    ULogCapture cap(LOG_MAJ);
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    auto count = [](const std::string& log, const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    };
    std::string log;
    ASSERT_TRUE(pumpUntil(3000, [&] {
        log += cap.takeAndGoOn();
        return count(log, "location reconciliation failed") >= 1;
    }));
    // Tries at about 0, 1, 3, 7 and 15 s.
    pump(16000);
    log += cap.takeAndGoOn();
    EXPECT_LE(count(log, "location reconciliation start"), 6) << log;
    log.clear();
    for (int i = 0; i < 10; ++i) {
        ctrlInsert("r" + std::to_string(i), 4);
        pump(50);
    }
    log += cap.takeAndGoOn();
    EXPECT_EQ(count(log, "location reconciliation start"), 0) << log;
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    ASSERT_TRUE(esqlCtlSetHostDown(kH2, kDbPort, false));
}

// Table control moves from a worker back to the hub only after the
// hand-back: the hub's pass for what the worker may have lost waits for it,
// and a worker that links again meanwhile does not end it.
TEST_F(VormRecon, TheHubsPassWaitsForTheHandBack) {
    put("k0", 3);
    ASSERT_NO_FATAL_FAILURE(activeWithDbrm());
    ASSERT_TRUE(pumpUntil(5000, [&] { return gSldApp->mLocRecon->mSettled() == uTrue; }));
    auto link = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(gSldApp->mMyInfo.mLdPort);
        inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        sldtest::sendAll(fd, sldtest::prcInfo(1, "SLD"));
        return fd;
    };
    int w = link();
    ASSERT_TRUE(pumpUntil(2000, [&] { return gSldApp->mCommMgr->mGetXdiConn() != nullptr; }));
    // Control goes to the worker once DBRM's side has acknowledged the hub's
    // own mirror requests: the kernel does that in real time (a delayed
    // acknowledgement takes tens of ms), however fast the loop is driven.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dhLocComplete(dh()) != uTrue && std::chrono::steady_clock::now() < until) {
        pump(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(dhLocComplete(dh()), uTrue)
        << "the hub's own mirror requests sent: control with the worker";
    close(w);
    ASSERT_TRUE(pumpUntil(2000, [&] { return gSldApp->mCommMgr->mGetXdiConn() == nullptr; }));
    const xi64 lost = bkClockWorldMs();
    EXPECT_EQ(gSldApp->mLocRecon->mDue(), uTrue);
    EXPECT_EQ(dhLocComplete(dh()), uFalse) << "no pass on either side while control moves";
    int w2 = link();
    ASSERT_TRUE(pumpUntil(2000, [&] { return gSldApp->mCommMgr->mGetXdiConn() != nullptr; }));
    close(w2);
    ASSERT_TRUE(pumpUntil(3000, [&] { return gSldApp->mLocRecon->mRunning() == uTrue; }));
    EXPECT_GE(bkClockWorldMs() - lost, SLD_HANDBACK_MS - 5) << "the world's clock";
}

// Table control taken here (the hub's at the end of a hand-back lets the
// requests kept meanwhile run in the same turn): the location tables'
// indexes of idle entries are built at once, before any tick, so that the
// first of those requests finds none stale to rebuild whole.
TEST_F(VormRecon, TakingTableControlBuildsTheIdleIndexesAtOnce) {
    put("kept", 3);
    dh()->mTableControlTaken();
    EXPECT_EQ(dh()->mGetUidHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Ready);
    EXPECT_EQ(dh()->mGetUidWcHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Ready);
}

// A pass that fails is tried again after 1 s, then 2 s, 4 s..., with one
// line for its cause however often it repeats; once one completes, a line
// says after how many failed tries. The delays are measured on the driven
// clock from each try's end: how long a try runs follows the real time its
// ticks take, which a loaded machine stretches.
TEST_F(VormRecon, AFailingPassIsTriedAgainLaterWithOneLinePerCause) {
    put("kept", 3);
    gSldApp->mIsActive = uTrue;
    gSldApp->mLocSettled = uTrue;
    gSldApp->mPublishComplete();
    peer("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
    ULogCapture cap(LOG_MAJ);
    // The first pass's read fails the moment DBRM connects, on both hosts.
    failBoth();
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    auto count = [&](const std::string& log, const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    };
    std::string log;
    // Steps until a pass runs (or none does), and says when.
    auto until = [&](bool running, xi64* at) {
        const bool got = pumpUntil(20000, [&] {
            log += cap.takeAndGoOn();
            return (gSldApp->mLocRecon->mRunning() == uTrue) == running;
        });
        *at = bktest::DrivenClock::elapsedMs();
        return got;
    };
    xi64 start = 0, end = 0;
    ASSERT_TRUE(until(true, &start));
    ASSERT_TRUE(until(false, &end));
    EXPECT_EQ(count(log, "location reconciliation failed"), 1) << log;
    EXPECT_EQ(count(log, "location reconciliation start"), 1) << log;
    // Tried again 1 s and then 2 s after a try failed, failing for the same
    // cause: no line. The timer between passes looks every second at most.
    for (xi64 delay : {1000, 2000}) {
        SCOPED_TRACE(delay);
        failBoth();
        ASSERT_TRUE(until(true, &start));
        EXPECT_GE(start - end, delay);
        EXPECT_LT(start - end, delay + 1000);
        ASSERT_TRUE(until(false, &end));
    }
    EXPECT_EQ(count(log, "location reconciliation start"), 3) << log;
    EXPECT_EQ(count(log, "location reconciliation failed"), 1) << log;
    // The next try, 4 s later, completes.
    ASSERT_TRUE(until(true, &start));
    EXPECT_GE(start - end, 4000);
    EXPECT_LT(start - end, 5000);
    ASSERT_TRUE(pumpUntil(20000, [&] {
        log += cap.takeAndGoOn();
        return count(log, "location reconciliation done after 3 failed tries") == 1;
    })) << log;
    EXPECT_EQ(count(log, "location reconciliation start"), 4) << log;
}

// A worker of the cluster (instance 1) beside the hub object of the
// fixture, over the same segment, whose link goes to a plain socket of the
// test that plays the hub's spoke port. The hub object here owns the
// segment and says, active and settled, that passes may run; it runs none
// itself (a worker of its own would have table control).
class VormReconWorker : public VormRecon {
  protected:
    void SetUp() override {
        VormRecon::SetUp();
        delete gSldApp->mLocRecon;
        gSldApp->mLocRecon = nullptr;
        gSldApp->mIsActive = uTrue;
        gSldApp->mLocSettled = uTrue;
        dhSetLocWhole(dh(), uTrue);
        gSldApp->mPublishComplete();
        mLis = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(mLis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kHubPort);
        ASSERT_EQ(bind(mLis, (sockaddr*)&a, sizeof(a)), 0);
        ASSERT_EQ(listen(mLis, 4), 0);
    }
    void TearDown() override {
        sldtest::sldReleaseApp(mWorker);
        mWorker = nullptr;
        if (mHub >= 0)
            close(mHub);
        close(mLis);
        SldLocRecon::sStartGraceMs = 5000;
        VormRecon::TearDown();
    }
    // DBRM up, for the hub object and the worker alike (one process).
    void dbrmUp() {
        peer("dbrm", addr(1, 9, 0), kDbrmPort);
        init();
        ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
        ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
        pump(50);
    }
    // The worker starts and links; its PrcInfo reaches the test's hub.
    void startWorker() {
        SldAppInfo i = gSldApp->mMyInfo;
        i.mInstId = 1;
        i.mLdPort = kHubPort;
        strcpy(i.mVcIp, "127.0.0.2");
        mWorker = new SldApp(&i, kShmKey, uTrue);
        mWorker->mLocRecon->mOnDone = [this](const DhLocRecon&) { mPasses++; };
        const size_t len = sizeof(ZurOraHeader) + sizeof(SldPrcInfo);
        std::string got;
        ASSERT_TRUE(pumpUntil(3000, [&] {
            if (mHub < 0)
                mHub = accept4(mLis, nullptr, nullptr, SOCK_NONBLOCK);
            char b[512];
            ssize_t n = mHub >= 0 ? recv(mHub, b, len - got.size(), MSG_DONTWAIT) : 0;
            if (n > 0)
                got.append(b, (size_t)n);
            return got.size() == len;
        }));
        ZurOraHeader h;
        memcpy(&h, got.data(), sizeof(h));
        ASSERT_EQ(h.mMsgType, zurOraTypePrcInfo);
    }
    std::string request(const std::string& key, SldCtrlType type = sldCtrlTypeInsert) {
        SldCtrlTbl req{};
        req.mCtrlType = type;
        req.mDOZOR = SldPrcAddr{1, 4};
        req.mKeyNum = 1;
        snprintf(req.mKeyInfo[0].mKey, sizeof req.mKeyInfo[0].mKey, "%s", key.c_str());
        return sldtest::msg(zurOraTypeCtrlTbl, 6, &req, sizeof(req));
    }
    // What the hub sends once it has taken the worker.
    static std::string prcInfoRes() {
        SldPrcInfoRes r{};
        r.mPrcType = sldPrcTypeZIDIZ;
        snprintf(r.mBlkName, sizeof(r.mBlkName), "SLD");
        return sldtest::msg(zurOraTypePrcInfoRes, 0, &r, sizeof(r));
    }
    // The worker's answers the test's hub has received so far.
    size_t answers() {
        for (auto& m : sldtest::drain(mHub)) {
            ZurOraHeader h;
            memcpy(&h, m.data(), sizeof(h));
            mAnswers += h.mMsgType == zurOraTypeCtrlTblRes;
        }
        return mAnswers;
    }
    // Pumps with real time passing too (the start grace is of real time).
    template <class F> bool realUntil(int ms, F f) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pump(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    static const xui16 kHubPort = 30063;
    int mLis = -1;
    int mHub = -1;
    SldApp* mWorker = nullptr;
    int mPasses = 0;
    size_t mAnswers = 0;
};

// A worker holds table control from its start until its first pass starts;
// a first pass that fails is over too: requests go on at once rather than
// waiting out the start's grace while the pass waits for its retry.
TEST_F(VormReconWorker, AWorkersFirstPassThatFailsEndsItsStartHold) {
    put("kept", 3);
    dbrmUp();
    ULogCapture cap(LOG_MAJ);
    failBoth();
    startWorker();
    sldtest::sendAll(mHub, prcInfoRes());
    std::string log;
    EXPECT_TRUE(pumpUntil(3000, [&] {
        log += cap.takeAndGoOn();
        return log.find("location reconciliation failed") != std::string::npos;
    })) << log;
    pump(20);
    EXPECT_EQ(mWorker->mLocRecon->mRunning(), uFalse);
    EXPECT_EQ(mWorker->mLocRecon->mHolds(), uFalse) << "held for the rest of the grace";
    EXPECT_EQ(mWorker->mCommMgr->mGetTblCtrl().mHoldRequests(), uFalse);
}

// A worker runs no pass before the hub has taken it (its PrcInfoRes), even
// over tables marked complete with DBRM up: until then the worker before it
// may still write the rows. What the hub forwarded before its answer is
// kept, read on past it, and runs after the first pass.
TEST_F(VormReconWorker, AWorkersFirstPassWaitsUntilTheHubHasTakenIt) {
    bktest::DrivenClock clock;
    put("kept", 3);
    dbrmUp();
    startWorker();
    sldtest::sendAll(mHub, request("early"));
    // Passes are looked at every second: several seconds of the world pass.
    pump(3500);
    EXPECT_EQ(mPasses, 0);
    EXPECT_EQ(mWorker->mLocRecon->mRunning(), uFalse);
    EXPECT_EQ(mWorker->mLocRecon->mDue(), uTrue);
    EXPECT_EQ(mWorker->mCommMgr->mGetTblCtrl().mHeldNum(), 1u) << "kept for the first pass";
    EXPECT_FALSE(has("early"));

    sldtest::sendAll(mHub, prcInfoRes());
    ASSERT_TRUE(pumpUntil(3000, [&] { return mPasses >= 1; }));
    // Kept until the first pass started, which it then ran beside.
    ASSERT_TRUE(pumpUntil(1000, [&] { return has("early") && answers() == 1; }));
    EXPECT_EQ(mWorker->mCommMgr->mGetTblCtrl().mHeldNum(), 0u);
}

// What a worker's first requests would otherwise wait for is done before
// them: the connection to the parked rows opened at its start, before the
// hub takes it, and the location tables' indexes of idle entries, stale
// since the link came up, built on the ticks with no insert to ask.
TEST_F(VormReconWorker, AWorkersStartReadiesWhatItsFirstInsertsUse) {
    bktest::DrivenClock clock;
    put("kept", 3);
    dbrmUp();
    esqlCtlClearRecords();
    startWorker();
    bool opened = false;
    for (const EsqlStmtRecord& r : esqlCtlRecords())
        opened = opened || (r.conn == DhLocParkedMoves::sConnName && r.sqlcode == 0);
    EXPECT_TRUE(opened) << "no connection to the parked rows before the hub's answer";
    SldUidHash* uid = mWorker->mDhMgr->mGetUidHash();
    ASSERT_NE(uid, nullptr);
    sldtest::sendAll(mHub, prcInfoRes());
    EXPECT_TRUE(pumpUntil(3000, [&] {
        return uid->mShmVC[0]->mIdleIndexState() == genShmIdle_Ready;
    })) << uid->mShmVC[0]->mIdleIndexState();
    EXPECT_EQ(answers(), 0u);
}

// A hub that never answers the worker's PrcInfo: the worker says so once
// and runs its passes after the bound, not before it and not never.
TEST_F(VormReconWorker, AWorkerWhoseHubNeverAnswersRunsItsPassesAfterTheBound) {
    bktest::DrivenClock clock;
    put("kept", 3);
    dbrmUp();
    ULogCapture cap(LOG_MAJ);
    startWorker();
    sldtest::sendAll(mHub, request("early"));
    pump(SLD_HUB_TAKE_MS - 2000);
    EXPECT_EQ(mPasses, 0) << "taken before the bound";
    EXPECT_FALSE(has("early"));
    ASSERT_TRUE(pumpUntil(5000, [&] { return mPasses >= 1; }));
    ASSERT_TRUE(pumpUntil(1000, [&] { return has("early") && answers() == 1; }));
    pump(3000);
    const std::string log = cap.takeAndGoOn();
    size_t said = 0;
    for (size_t at = 0;
         (at = log.find("has not answered this worker's PrcInfo", at)) != std::string::npos; ++at)
        said++;
    EXPECT_EQ(said, 1u) << log;
}

// What only a hub relays to users, arriving on the worker's link anyway: a
// worker has no users, so each is dropped and counted (one line, then a
// count line), and the link serves on.
TEST_F(VormReconWorker, AWorkerCountsWhatItsHubLinkBringsForUsers) {
    bktest::DrivenClock clock;
    dbrmUp();
    startWorker();
    sldtest::sendAll(mHub, prcInfoRes());
    ASSERT_TRUE(pumpUntil(3000, [&] { return mPasses >= 1; }));
    ULogCapture cap(LOG_MIN);
    const char body[64] = {};
    for (int round = 0; round < 3; round++)
        for (xui32 type : {zurOraTypeCtrlTblRes, zurOraTypeCtrlExtTCPTpRes, zurOraTypeExtTCPStatus})
            sldtest::sendAll(mHub, sldtest::msg(type, 0, body, sizeof body));
    pump(200);
    std::string log = cap.takeAndGoOn();
    EXPECT_NE(log.find("dropped zurOraTypeCtrlTblRes on the link to the hub"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("dropped zurOraTypeExtTCPStatus"), std::string::npos) << "one line a burst";
    pump(1500);
    log += cap.takeAndGoOn();
    EXPECT_NE(log.find("dropped on the link to the hub in the last"), std::string::npos) << log;
    EXPECT_NE(log.find("[dropped unlogged=8]"), std::string::npos) << log;
    // The link serves on.
    sldtest::sendAll(mHub, request("after"));
    ASSERT_TRUE(pumpUntil(2000, [&] { return has("after") && answers() == 1; }));
}

// The hub judged its tables not whole (a mate had mirrored since) and a
// worker runs the passes: the worker keeps the settle of that judgement,
// which the segment holds. Its first pass parks the rows of keys the tables
// lack (a delete then goes again) but does not make them whole; it makes
// the pass that may due at the settle's end, and that one makes them whole.
// A row of a key the tables lack that lands meanwhile (a request the mate
// had sent DBRM) is kept, never deleted.
TEST_F(VormReconWorker, AWorkerKeepsTheSettleOfTheHubsJudgement) {
    bktest::DrivenClock clock;
    dhLocSettleMs = 30000;
    for (int i = 0; i < 5; ++i) {
        put("k" + std::to_string(i), 3);
        row((xui32)i, "k" + std::to_string(i), 3);
    }
    row(7, "lost", 4);
    dh()->mGetLocDb().mSetMirrorHost(1, uFalse);
    ASSERT_EQ(dhLocStampWrite(1, dh()->mGetLocDb().mOwnStamp()), xdiRtn_SUCCESS);
    dhSetLocWhole(dh(), uFalse);
    dhtest::putLocState(dh(), dhLocLoadKeeping);
    const xi64 judged = bkClockWorldMs();
    dhSetLocJudged(dh(), judged);
    dbrmUp();
    ULogCapture cap(LOG_MAJ);
    startWorker();
    sldtest::sendAll(mHub, prcInfoRes());
    ASSERT_TRUE(pumpUntil(3000, [&] { return mPasses >= 1; }));
    EXPECT_EQ(dhLocLoadState(dh()), dhLocLoadNone) << "parked";
    EXPECT_EQ(dhLocWhole(dh()), uFalse) << "the first pass started before the settle";
    EXPECT_EQ(rows().count(Row(DH_LOC_KEPT_ROW_ID, "lost", 1, 4)), 1u);
    const std::string log = cap.takeAndGoOn();
    EXPECT_NE(log.find("location reconciliation again in "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms: the pass that may make the tables whole again"), std::string::npos)
        << log;

    // 20 s after the judgement a request the mate had sent DBRM lands.
    pump(20000);
    EXPECT_EQ(dhLocWhole(dh()), uFalse);
    row(8, "late", 4);
    ASSERT_TRUE(pumpUntil(15000, [&] { return dhLocWhole(dh()) == uTrue; }));
    EXPECT_GE(bkClockWorldMs() - judged, (xi64)dhLocSettleMs);
    EXPECT_EQ(rows().count(Row(DH_LOC_KEPT_ROW_ID, "late", 1, 4)), 1u) << "kept, never deleted";
    EXPECT_EQ(rows().count(Row(DH_LOC_KEPT_ROW_ID, "lost", 1, 4)), 1u);
    const std::string log2 = cap.takeAndGoOn();
    EXPECT_NE(log2.find("location tables whole again, "), std::string::npos) << log2;

    // Judged not whole again, with a row of a key the tables lack under
    // k1's row id: a delete that reaches the worker starts the parking pass
    // and runs beside it, by its key: k1's rows go, the other row is parked.
    dhSetLocWhole(dh(), uFalse);
    dhtest::putLocState(dh(), dhLocLoadKeeping);
    dhSetLocJudged(dh(), bkClockWorldMs());
    row(1, "stray", 4);
    sldtest::sendAll(mHub, request("k1", sldCtrlTypeDelete));
    ASSERT_TRUE(pumpUntil(3000, [&] {
        return answers() >= 1 && dhLocLoadState(dh()) == dhLocLoadNone &&
               mWorker->mLocRecon->mRunning() != uTrue;
    }));
    EXPECT_FALSE(has("k1")) << "the delete was not taken";
    for (const Row& r : rows())
        EXPECT_NE(std::get<1>(r), "k1") << "a row of k1 stays under " << std::get<0>(r);
    EXPECT_EQ(rows().count(Row(DH_LOC_KEPT_ROW_ID, "stray", 1, 4)), 1u);
}

// A worker started before the hub's activation: linked, taken, its DBRM
// link up, its first pass waits only for the hub to mark its tables
// complete, and what the hub forwards waits for that pass to start. The
// mark comes after the worker's first waiting look, as it does a second
// after a worker's start. From the mark on nothing waits for a tick: a
// request read then starts the pass (the hub forwards nothing before its
// mark), and one kept before it, or the pass without any request, starts
// within a look.
enum class YoungCase { RequestAfterTheMark, RequestBeforeTheMark, NoRequest };
class VormReconYoung : public VormReconWorker, public ::testing::WithParamInterface<YoungCase> {};

TEST_P(VormReconYoung, NothingWaitsForATickOnceTheHubHasMarkedItsTables) {
    const YoungCase c = GetParam();
    bktest::DrivenClock clock;
    // The grace is of real time: long enough for a slow machine here.
    SldLocRecon::sStartGraceMs = 600000;
    gSldApp->mIsActive = uFalse;
    gSldApp->mPublishComplete();
    ASSERT_EQ(dhLocComplete(dh()), uFalse);
    put("kept", 3);
    dbrmUp();
    const int64_t born = bktest::DrivenClock::elapsedMs();
    startWorker();
    sldtest::sendAll(mHub, prcInfoRes());
    SldTblCtrl& ctrl = mWorker->mCommMgr->mGetTblCtrl();
    ASSERT_TRUE(pumpUntil(1000, [&] { return ctrl.mTakenByHub() == uTrue; }));
    if (c == YoungCase::RequestBeforeTheMark) {
        sldtest::sendAll(mHub, request("early"));
        pump(50);
    }
    pump((int)(born + 1100 - bktest::DrivenClock::elapsedMs()));
    EXPECT_EQ(mWorker->mLocRecon->mRunning(), uFalse) << "a pass before the mark";
    EXPECT_FALSE(has("early")) << "run before the first pass";
    EXPECT_EQ(mWorker->mLocRecon->mHolds(), uTrue);

    ULogCapture cap(LOG_MAJ);
    gSldApp->mIsActive = uTrue;
    gSldApp->mPublishComplete();
    const int64_t marked = bktest::DrivenClock::elapsedMs();
    if (c == YoungCase::RequestAfterTheMark)
        sldtest::sendAll(mHub, request("late"));
    const std::string key = c == YoungCase::RequestAfterTheMark ? "late" : "early";
    ASSERT_TRUE(pumpUntil(2000, [&] {
        if (c == YoungCase::NoRequest)
            return mWorker->mLocRecon->mRunning() == uTrue || mPasses > 0;
        return has(key) && answers() == 1;
    }));
    const int64_t waited = bktest::DrivenClock::elapsedMs() - marked;
    EXPECT_LE(waited, 100) << (c == YoungCase::NoRequest ? "the first pass" : "the request")
                           << " waited " << waited << " ms after the mark";
    // The pass the request waited for runs to its end beside it; the
    // worker's looks after it know the tables were complete when it began.
    ASSERT_TRUE(pumpUntil(3000, [&] { return mPasses >= 1; }));
    EXPECT_EQ(ctrl.mHeldNum(), 0u);
    pump(1500);
    EXPECT_THAT(cap.takeAndGoOn(),
                ::testing::Not(::testing::HasSubstr("due: the location tables became complete")));
}

INSTANTIATE_TEST_SUITE_P(Marks, VormReconYoung,
                         ::testing::Values(YoungCase::RequestAfterTheMark,
                                           YoungCase::RequestBeforeTheMark, YoungCase::NoRequest),
                         [](const ::testing::TestParamInfo<YoungCase>& i) {
                             return std::string(i.param == YoungCase::RequestAfterTheMark
                                                    ? "ARequestAfterTheMark"
                                                : i.param == YoungCase::RequestBeforeTheMark
                                                    ? "ARequestKeptBeforeTheMark"
                                                    : "TheFirstPassWithoutRequests");
                         });

// A worker that starts while DBRM is away holds nothing for a link that
// is not there: what the hub forwards is executed and answered at once,
// and its rows are written by key while DBRM is still away.
TEST_F(VormReconWorker, AWorkerStartedWhileDbrmIsAwayHoldsNothingAndWritesByKey) {
    bktest::DrivenClock clock;
    // The grace is of real time: the hold would outlast the test.
    SldLocRecon::sStartGraceMs = 600000;
    startWorker();
    sldtest::sendAll(mHub, prcInfoRes());
    SldTblCtrl& ctrl = mWorker->mCommMgr->mGetTblCtrl();
    ASSERT_TRUE(pumpUntil(1000, [&] { return ctrl.mTakenByHub() == uTrue; }));
    std::string batch;
    for (int n = 0; n < 5; n++)
        batch += request("w" + std::to_string(n));
    batch += request("w0", sldCtrlTypeDelete);
    sldtest::sendAll(mHub, batch);
    ASSERT_TRUE(pumpUntil(100, [&] { return answers() == 6; })) << ctrl.mHeldNum() << " held";
    EXPECT_EQ(mWorker->mLocRecon->mHolds(), uFalse);
    EXPECT_EQ(segment().size(), 4u);
    ASSERT_TRUE(pumpUntil(100, [&] { return rows() == segment(); }));
    EXPECT_EQ(dhMirrorUp(nullptr), uFalse) << "DBRM was away throughout";
    EXPECT_EQ(mPasses, 0);
}

// Without the hub's answer the worker's start hold still ends, after its
// grace: what was kept runs, and still no pass.
TEST_F(VormReconWorker, AWorkerNeverTakenEndsItsStartHoldAfterTheGrace) {
    SldLocRecon::sStartGraceMs = 300;
    put("kept", 3);
    dbrmUp();
    startWorker();
    sldtest::sendAll(mHub, request("early"));
    ASSERT_TRUE(realUntil(5000, [&] { return has("early") && answers() == 1; }));
    EXPECT_EQ(mWorker->mLocRecon->mHolds(), uFalse);
    EXPECT_EQ(mPasses, 0);
    EXPECT_EQ(mWorker->mLocRecon->mRunning(), uFalse);
}

// A worker executes nothing that came on a link the hub has ended, half-
// closed or reset, however much of it the worker still has to read: the
// hub answers those requests from the tables. Neither what it reads after
// the end nor what its start hold kept (before the hub took it) changes
// the tables or reaches DBRM; one line says what was dropped, and the link
// closes and is asked for again as for any loss.
enum class HubEnds { HalfClose, Reset };
class VormReconEnded : public VormReconWorker,
                       public ::testing::WithParamInterface<std::tuple<HubEnds, bool>> {};

TEST_P(VormReconEnded, NothingRunsThatCameOnALinkTheHubEnded) {
    const HubEnds end = std::get<0>(GetParam());
    const bool keptByStartHold = std::get<1>(GetParam());
    bktest::DrivenClock clock;
    put("old", 3);
    dbrmUp();
    startWorker();
    std::string batch;
    for (int n = 0; n < 5; n++)
        batch += request("new" + std::to_string(n));
    batch += request("old", sldCtrlTypeDelete);
    if (keptByStartHold) {
        // Forwarded before the hub's answer: kept by the worker's start
        // hold until its first pass starts; the hub ends the link first.
        sldtest::sendAll(mHub, batch);
        ASSERT_TRUE(
            pumpUntil(3000, [&] { return mWorker->mCommMgr->mGetTblCtrl().mHeldNum() == 6u; }));
    } else {
        // After the passes have settled: read and executed at once, but for
        // the end.
        sldtest::sendAll(mHub, prcInfoRes());
        ASSERT_TRUE(pumpUntil(5000, [&] { return mWorker->mLocRecon->mSettled() == uTrue; }));
        sldtest::sendAll(mHub, batch);
    }
    BkCTCPConn* link = mWorker->mCommMgr->mGetXdiConn();
    ASSERT_NE(link, nullptr);
    if (end == HubEnds::HalfClose) {
        ASSERT_EQ(shutdown(mHub, SHUT_WR), 0);
    } else {
        linger lg{1, 0};
        setsockopt(mHub, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(mHub);
        mHub = -1;
    }
    // The end reaches the worker's socket before it reads anything more, as
    // it does a worker that was stopped meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bkCTCPConnPeerEnded(link) != uTrue && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(bkCTCPConnPeerEnded(link), uTrue);
    ULogCapture cap(LOG_MAJ);
    std::string log;
    ASSERT_TRUE(pumpUntil(5000, [&] {
        log += cap.takeAndGoOn();
        return log.find("link to the hub lost") != std::string::npos;
    })) << log;
    // What the start hold kept goes with the link, as any kept request.
    EXPECT_THAT(log, ::testing::HasSubstr(keptByStartHold
                                              ? "link to the hub lost: 6 kept requests dropped"
                                              : "link to the hub ended by the hub: 6 "
                                                "table-control requests dropped unexecuted"));
    pump(100);
    for (int n = 0; n < 5; n++)
        EXPECT_FALSE(has("new" + std::to_string(n))) << n;
    EXPECT_TRUE(has("old"));
    // What reached DBRM is the passes' row of "old" (entry 0) alone, and the
    // mirror count that follows it (no location).
    int changes = 0;
    const std::string count = "/" + std::to_string(DH_LOC_COUNT_ROW_ID) + "\"";
    for (const std::string& l : peers[0]->with("SLD_SIPMSG_LDINFO_TBL")) {
        if (l.find("\"event\":\"applied\"") == std::string::npos ||
            l.find("\"what\":\"create ") != std::string::npos || l.find(count) != std::string::npos)
            continue;
        changes++;
        EXPECT_NE(l.find("\"what\":\"insert SLD_SIPMSG_LDINFO_TBL 1/0\""), std::string::npos)
            << "a mirror request went: " << l;
    }
    // Without the hub's answer no pass ran: nothing reached DBRM at all.
    EXPECT_GE(changes, keptByStartHold ? 0 : 1) << "the DBRM stand-in's lines say nothing";
    if (mHub >= 0) {
        EXPECT_EQ(answers(), 0u);
    }
    EXPECT_NE(mWorker->mCommMgr->mGetXdiConn(), link) << "asked for again";
}

INSTANTIATE_TEST_SUITE_P(
    HubEnds, VormReconEnded,
    ::testing::Combine(::testing::Values(HubEnds::HalfClose, HubEnds::Reset), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HubEnds, bool>>& i) {
        return std::string(std::get<0>(i.param) == HubEnds::HalfClose ? "HalfClosed" : "Reset") +
               (std::get<1>(i.param) ? "KeptByTheStartHold" : "ReadAfter");
    });

// The worker does not look at the link's state for every request: a read
// that brought more requests than one turn delivers leaves the rest read
// ahead. The hub ends the link after that read; the worker, stopped
// meanwhile for as long as the hub waits before it answers from the
// tables, goes on with the rest without reading: it runs none of it.
TEST_F(VormReconWorker, NothingRunsThatAWorkerStoppedAfterTheReadStillHeld) {
    bktest::DrivenClock clock;
    dbrmUp();
    startWorker();
    sldtest::sendAll(mHub, prcInfoRes());
    ASSERT_TRUE(pumpUntil(5000, [&] { return mWorker->mLocRecon->mSettled() == uTrue; }));
    BkCTCPConn* link = mWorker->mCommMgr->mGetXdiConn();
    ASSERT_NE(link, nullptr);
    xui64 reads0 = 0;
    ASSERT_EQ(bkCTCPConnGetReads(link, &reads0), bkRtn_SUCCESS);
    const int kSent = 40; // more than one turn's 32
    std::string batch;
    for (int n = 0; n < kSent; n++)
        batch += request("mid" + std::to_string(n));
    sldtest::sendAll(mHub, batch);
    int ran = 0;
    ASSERT_TRUE(pumpUntil(3000, [&] {
        ran = 0;
        for (int n = 0; n < kSent; n++)
            ran += has("mid" + std::to_string(n)) ? 1 : 0;
        return ran > 0;
    }));
    xui64 reads1 = 0;
    ASSERT_EQ(bkCTCPConnGetReads(link, &reads1), bkRtn_SUCCESS);
    ASSERT_EQ(reads1, reads0 + 1) << "the requests came in more than one read";
    ASSERT_LT(ran, kSent) << "one turn ran them all";

    ASSERT_EQ(shutdown(mHub, SHUT_WR), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bkCTCPConnPeerEnded(link) != uTrue && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(bkCTCPConnPeerEnded(link), uTrue);
    bktest::DrivenClock::step(SLD_RETIRE_MS);
    ULogCapture cap(LOG_MAJ);
    std::string log;
    ASSERT_TRUE(pumpUntil(5000, [&] {
        log += cap.takeAndGoOn();
        return log.find("link to the hub lost") != std::string::npos;
    })) << log;
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "link to the hub ended by the hub: " + std::to_string(kSent - ran) +
                         " table-control requests dropped unexecuted"));
    int after = 0;
    for (int n = 0; n < kSent; n++)
        after += has("mid" + std::to_string(n)) ? 1 : 0;
    EXPECT_EQ(after, ran) << "requests ran after the hub ended the link";
}

// The hub's segment removed and made anew under its key (a hub started
// again over a removed segment, of other capacities) while the worker is
// attached to the old one. The fixture's hub object keeps the old segment,
// as the dead hub left it; the new hub's data house is an entity of the
// test on the same key, whole and complete as a settled hub leaves it.
class VormWorkerSegment : public VormReconWorker {
  protected:
    void TearDown() override {
        sldtest::sldReleaseApp(mWorker);
        mWorker = nullptr;
        mNewHub.reset();
        for (int fd : mFds)
            close(fd);
        VormReconWorker::TearDown();
    }
    DhEntity* newSegment() {
        removeSeg();
        DhInfo i;
        memset(&i, 0, sizeof(i));
        i.mWorld = world();
        strcpy(i.mBlkName, "SLD");
        i.mVcId = 1;
        i.mShmKey = kShmKey;
        DhHubOpt o = {6000, 10, uFalse};
        mNewHub.reset(new DhEntity(DhMode_Hub, &i, &o));
        // Database use marked as the hub marks it (the connection is the
        // fixture's).
        reinterpret_cast<DhShmHead*>(mNewHub->mGetShm().mShmPtr)->mUseXdi = uTrue;
        dhSetLocComplete(mNewHub.get(), uTrue);
        dhSetLocWhole(mNewHub.get(), uTrue);
        return mNewHub.get();
    }
    // The worker linked, taken by the test's hub and its passes settled.
    void workerSettled() {
        dbrmUp();
        startWorker();
        sldtest::sendAll(mHub, prcInfoRes());
        ASSERT_TRUE(pumpUntil(5000, [&] { return mWorker->mLocRecon->mSettled() == uTrue; }));
    }
    // The worker's next link, accepted by the test's hub; -1 when none came.
    int nextLink(int ms) {
        int fd = -1;
        pumpUntil(ms, [&] { return (fd = accept4(mLis, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; });
        if (fd >= 0)
            mFds.push_back(fd);
        return fd;
    }
    // The link takes the place of the test hub's last one.
    void useLink(int fd) {
        mFds.erase(std::find(mFds.begin(), mFds.end(), fd));
        if (mHub >= 0)
            close(mHub);
        mHub = fd;
        mAnswers = 0;
    }
    // The worker's PrcInfo on fd within ms: 1; the link closed without a
    // byte: 0; nothing yet: -1.
    int prcInfoOn(int fd, int ms) {
        const size_t len = sizeof(ZurOraHeader) + sizeof(SldPrcInfo);
        std::string got;
        int r = -1;
        pumpUntil(ms, [&] {
            char b[512];
            ssize_t n = recv(fd, b, len - got.size(), MSG_DONTWAIT);
            if (n > 0)
                got.append(b, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                r = got.empty() ? 0 : -1;
            if (got.size() == len) {
                ZurOraHeader h;
                memcpy(&h, got.data(), sizeof(h));
                r = h.mMsgType == zurOraTypePrcInfo ? 1 : -1;
            }
            return r >= 0 || (n == 0 && !got.empty());
        });
        return r;
    }
    bool newHas(const std::string& key) {
        SldPrcAddr* a = nullptr;
        return mNewHub->mGetUidHash()->mLookup(1, (void*)key.data(), (xui32)key.size(), &a, nullptr,
                                               nullptr, uFalse) == uTrue;
    }

    std::unique_ptr<DhEntity> mNewHub;
    std::vector<int> mFds;
};

// The hub dies, its segment is removed and a new hub makes another: the
// worker's next link attaches the new one before its PrcInfo goes, and
// what it executes from then on lands where the hub, the spokes and the
// tools read.
TEST_F(VormWorkerSegment, TheNextLinkAttachesTheSegmentTheHubServesBeforeAnythingRuns) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(workerSettled());
    sldtest::sendAll(mHub, request("before"));
    ASSERT_TRUE(pumpUntil(1000, [&] { return answers() == 1; }));
    ASSERT_TRUE(has("before"));

    DhEntity* hub2 = newSegment();
    ULogCapture cap(LOG_MAJ);
    close(mHub);
    mHub = -1;
    const int fd = nextLink(3000);
    ASSERT_GE(fd, 0);
    useLink(fd);
    ASSERT_EQ(prcInfoOn(mHub, 3000), 1);
    std::string log = cap.takeAndGoOn();
    EXPECT_THAT(log, ::testing::HasSubstr("is not the one the hub serves (its key names another "
                                          "segment"));
    EXPECT_EQ(mWorker->mDhMgr->mGetShm().mShmID, hub2->mGetShm().mShmID);
    EXPECT_EQ(mWorker->mDhMgr->mGetShmHead()->mMaxUidNum, 6000u);

    sldtest::sendAll(mHub, prcInfoRes());
    sldtest::sendAll(mHub, request("after"));
    ASSERT_TRUE(pumpUntil(5000, [&] { return answers() == 1; }));
    EXPECT_TRUE(newHas("after"));
    EXPECT_FALSE(has("after")) << "executed on the old segment";
    EXPECT_FALSE(newHas("before"));
}

// A segment made anew while the worker's link stays up: within a second
// the worker ends the link with one line, and its next link attaches the
// new segment.
TEST_F(VormWorkerSegment, ALinkWhoseSegmentWentStaleIsEndedAtTheNextTick) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(workerSettled());
    xui64 link = 0;
    ASSERT_EQ(bkCTCPConnGetMagicKey(mWorker->mCommMgr->mGetXdiConn(), &link), bkRtn_SUCCESS);
    DhEntity* hub2 = newSegment();
    ULogCapture cap(LOG_MAJ);
    std::string log;
    ASSERT_TRUE(pumpUntil(1500, [&] {
        log += cap.takeAndGoOn();
        return log.find("is no longer the one the hub serves") != std::string::npos;
    }));
    EXPECT_THAT(log, ::testing::HasSubstr("(its key names another segment"));
    xui64 now = 0;
    if (mWorker->mCommMgr->mGetXdiConn() != nullptr)
        bkCTCPConnGetMagicKey(mWorker->mCommMgr->mGetXdiConn(), &now);
    EXPECT_NE(now, link) << "the link goes on";
    EXPECT_EQ(mWorker->mLocRecon->mRunning(), uFalse);
    EXPECT_TRUE(pumpUntil(1000, [&] { return sldtest::peerClosed(mHub); }));

    const int fd = nextLink(3000);
    ASSERT_GE(fd, 0);
    useLink(fd);
    ASSERT_EQ(prcInfoOn(mHub, 3000), 1);
    EXPECT_EQ(mWorker->mDhMgr->mGetShm().mShmID, hub2->mGetShm().mShmID);
    log += cap.takeAndGoOn();
    EXPECT_EQ(count(log, "is no longer the one the hub serves"), 1);
}

// The hub's segment removed and none made yet: the link the worker makes
// at once when its hub's link ends closes before its PrcInfo, so the hub
// executes table control itself; nothing that came on it runs, the cause is
// said once, and no other link comes while no segment can be attached (the
// attach is tried each second, the link asked for once it succeeds: a link
// made only to be closed would cost the hub a line every second). A DBRM
// link meanwhile makes no shadow tables (there is nothing to size them by)
// rather than ending the process. Once the hub's segment is there the next
// link attaches it.
TEST_F(VormWorkerSegment, ALinkOnWhichNoSegmentCanBeAttachedClosesAndRunsNothing) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(workerSettled());
    removeSeg();
    // The lines are taken before they are judged: a capture would take a
    // failure's text along.
    std::unique_ptr<ULogCapture> cap(new ULogCapture(LOG_MAJ | LOG_CRIT));
    close(mHub);
    mHub = -1;
    const int first = nextLink(3000);
    int firstRan = -1;
    if (first >= 0) {
        // What a hub would forward on it.
        const std::string r = request("lost0");
        (void)send(first, r.data(), r.size(), MSG_NOSIGNAL);
        firstRan = prcInfoOn(first, 3000);
    }
    const int extra = nextLink(3500);
    std::string log = cap->take();
    ASSERT_GE(first, 0) << log;
    EXPECT_EQ(firstRan, 0) << "the link's PrcInfo went";
    EXPECT_LT(extra, 0) << "a link while no segment can be attached";
    EXPECT_EQ(count(log, "FAIL! segment not attached anew (no segment of its key)"), 1) << log;
    EXPECT_EQ(count(log, "is not the one the hub serves"), 1) << log;
    EXPECT_EQ(mWorker->mDhMgr->mGetUidHash(), nullptr);
    EXPECT_EQ(mWorker->mCommMgr->mGetTblCtrl().mHeldNum(), 0u);
    SldApp* hubApp = gSldApp;
    gSldApp = mWorker;
    EXPECT_EQ(initShadow(), uTrue);
    gSldApp = hubApp;

    cap.reset(); // its levels back before the next one takes them
    cap.reset(new ULogCapture(LOG_MAJ | LOG_CRIT));
    newSegment();
    const int fd = nextLink(3000);
    const int ran = fd >= 0 ? (useLink(fd), prcInfoOn(mHub, 3000)) : -1;
    log = cap->take();
    ASSERT_GE(fd, 0) << log;
    ASSERT_EQ(ran, 1) << log;
    EXPECT_THAT(log, ::testing::ContainsRegex("segment attached anew after [0-9]+ failed tries"));
    sldtest::sendAll(mHub, prcInfoRes());
    sldtest::sendAll(mHub, request("after"));
    ASSERT_TRUE(pumpUntil(5000, [&] { return answers() == 1; }));
    EXPECT_TRUE(newHas("after"));
    EXPECT_FALSE(newHas("lost0"));
    EXPECT_FALSE(has("lost0"));
}

// The hub's segment removed under a linked worker (ipcrm), none made: at its
// next look the worker ends its link, once, and makes no other while no
// segment can be attached, so the hub sees one link end, not one a second.
// Once a segment is there the next link attaches it.
TEST_F(VormWorkerSegment, ASegmentRemovedUnderALinkedWorkerEndsItsLinkOnceUntilOneAttaches) {
    bktest::DrivenClock clock;
    ASSERT_NO_FATAL_FAILURE(workerSettled());
    removeSeg();
    std::unique_ptr<ULogCapture> cap(new ULogCapture(LOG_MAJ | LOG_CRIT));
    const bool ended = pumpUntil(1500, [&] { return sldtest::peerClosed(mHub); });
    const int extra = nextLink(3500);
    std::string log = cap->take();
    ASSERT_TRUE(ended) << log;
    EXPECT_LT(extra, 0) << "a link while no segment can be attached";
    EXPECT_EQ(count(log, "is no longer the one the hub serves (no segment of its key"), 1) << log;
    EXPECT_EQ(count(log, "FAIL! segment not attached anew (no segment of its key)"), 1) << log;

    cap.reset(); // its levels back before the next one takes them
    cap.reset(new ULogCapture(LOG_MAJ | LOG_CRIT));
    DhEntity* hub2 = newSegment();
    const int fd = nextLink(1500);
    const int ran = fd >= 0 ? (useLink(fd), prcInfoOn(mHub, 3000)) : -1;
    log = cap->take();
    ASSERT_GE(fd, 0) << log;
    ASSERT_EQ(ran, 1) << log;
    EXPECT_EQ(mWorker->mDhMgr->mGetShm().mShmID, hub2->mGetShm().mShmID);
    EXPECT_THAT(log, ::testing::ContainsRegex("segment attached anew after [0-9]+ failed tries"));
}

// The hub's segment removed under it (ipcrm): the hub names it in one CRIT
// line with what it does about it, serves on from its own attachment, and
// counts the looks that find it so again, said when the cause changes (a
// segment made anew under the key) and when the hub ends, not once a
// second.
TEST_F(VormRecon, ASegmentRemovedUnderTheHubIsNamedOnceAndCounted) {
    bktest::DrivenClock clock;
    ASSERT_NE(gSldApp->mSegWatch, nullptr);
    const int id = dh()->mGetShm().mShmID;
    char ids[64];
    snprintf(ids, sizeof ids, "[shmKey=0x%X][shmId=%d]", (unsigned)kShmKey, id);
    std::unique_ptr<ULogCapture> cap(new ULogCapture(LOG_MAJ | LOG_CRIT));
    pump(1500);
    const std::string quiet = cap->takeAndGoOn();
    removeSeg();
    pump(5200);
    std::string log = cap->take();
    EXPECT_EQ(quiet.find("data-house segment"), std::string::npos) << quiet;
    const std::string removed = std::string("CRI data-house segment no longer the one its key "
                                            "names (no segment of its key: it was removed) ") +
                                ids + ": the hub serves on from its own attachment";
    EXPECT_EQ(count(log, removed), 1) << log;
    EXPECT_EQ(count(log, "data-house segment"), 1) << log;
    EXPECT_GE(gSldApp->mSegWatch->mRepeats(), 4u);
    // Its users lose nothing: the hub's tables are the segment it holds.
    put("after-removal", 3);
    SldTblKeyInfo k{};
    snprintf(k.mKey, sizeof k.mKey, "after-removal");
    SldPrcAddr at{0, 0};
    EXPECT_EQ(dh()->mSearchLoc(&k, &at), uTrue);

    // A segment made anew under the key: the count, then the new cause. The
    // looks run on the world's timers, so the span they count depends on how
    // fast the machine pumps; only its form is checked.
    cap.reset(); // its levels back before the next one takes them
    cap.reset(new ULogCapture(LOG_MAJ | LOG_CRIT));
    ASSERT_GE(shmget((key_t)kShmKey, 4096, IPC_CREAT | IPC_EXCL | 0600), 0);
    pump(1200);
    log = cap->take();
    EXPECT_THAT(log, ::testing::ContainsRegex(
                         "MAJ data-house segment no longer the one its key names \\(no segment of "
                         "its key: it was removed\\): found so [0-9]+ more times in [0-9]+ s"));
    EXPECT_EQ(count(log, "(its key names another segment: it was removed and made anew) " +
                             std::string(ids)),
              1)
        << log;

    // The hub ends: the looks since are counted.
    cap.reset(); // its levels back before the next one takes them
    cap.reset(new ULogCapture(LOG_MAJ | LOG_CRIT));
    pump(2100);
    const xui32 since = gSldApp->mSegWatch->mRepeats();
    delete gSldApp->mSegWatch;
    gSldApp->mSegWatch = nullptr;
    log = cap->take();
    EXPECT_GE(since, 2u);
    EXPECT_THAT(log, ::testing::HasSubstr("(its key names another segment: it was removed and "
                                          "made anew): found so " +
                                          std::to_string(since) + " more times in "))
        << log;
}

} // namespace
