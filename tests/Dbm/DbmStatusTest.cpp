// The database status client: opening, handler registration, the text
// forms, and the reactions to status events sent by a DBHA stand-in (host
// switch, disconnect, the one-second reconnect timer against the
// embedded-SQL stand-in), with the events it must drop.
#include "DbmIpcFixture.h"

#include "XdiEsql.h"

#include <cstring>

using namespace dbmtest;

namespace {

// Returns a new snapshot on each call, in the order the log holds the records, so a wait has to
// call it again inside its lambda to see statements made meanwhile.
std::vector<EsqlStmtRecord> recs(int32_t kind) {
    std::vector<EsqlStmtRecord> out;
    for (auto& r : esqlCtlRecords())
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

// Shared by the two handlers below and not reset between tests, so a test zeroes gCalls before the
// event it counts. The addresses of gCalls and gUser also serve as distinct user pointers.
int gCalls = 0;
void* gUser = nullptr;
DbmEvent gLast;
// Notes the event first, then passes it to dbmHndEvent, which does the disconnect and starts the
// timer. Without that last call the tests would see the event but no reaction from the database
// side.
void handler(DbmEvent* e) {
    gCalls++;
    gUser = e->mUserPtr;
    gLast = *e;
    dbmHndEvent(e);
}
// Adds 100 so that the sum tells who ran: 1 is handler alone, 100 is this one alone, 101 is both.
// It doesn't pass the event on, so no database reaction follows.
void other(DbmEvent* e) {
    gCalls += 100;
    gUser = e->mUserPtr;
}

TEST(DbmText, FormsOfTheTypes) {
    EXPECT_EQ(sizeof(DbmEvent), 32u);
    xc8 b[128];
    EXPECT_STREQ(dbmEventType2Str(dbmEventType_DB_STATUS_CHANGED), "DB_STATUS_CHANGED");
    EXPECT_STREQ(dbmEventType2Str(dbmEventType_SERVICE), "SERVICE");
    EXPECT_STREQ(dbmEventType2Str((DbmEventType)9), "unknown[9]");
    // The named states are single bits. 3 is 1 and 2 together, which is no state of its own, so it
    // must come out as a number instead of as one of the two names.
    const std::pair<xui32, const char*> st[] = {{1, "DB_INIT"},      {2, "DB_NORMAL"},
                                                {4, "DB_ABNORMAL"},  {8, "DB_REPGAP"},
                                                {16, "DB_OVERLOAD"}, {3, "unknown[3]"}};
    for (auto& s : st)
        EXPECT_STREQ(dbmStatus2Str((DbmStatus)s.first, b), s.second);
    EXPECT_STREQ(dbmConnState2Str(dbmConnState_CLOSED, nullptr), "CONN_CLOSED");
    EXPECT_STREQ(dbmConnState2Str((DbmConnState)0, b), "unknown[0]");
    EXPECT_STREQ(dbmRtn2Str(dbmRtn_BADARG, b), "BAD ARGUMENT");
    EXPECT_STREQ(dbmRtn2Str(dbmRtn_SENDFAIL, b), "SEND FAILURE");
    // Here the text has to be formatted, not just looked up, and a null buffer must still give a
    // usable string.
    EXPECT_STREQ(dbmRtn2Str((DbmRtn)7, nullptr), "unknow[7]");
    DbmEvent e;
    memset(&e, 0, sizeof e);
    e.mType = dbmEventType_DB_STATUS_CHANGED;
    e.u.mStatus.mOldStatus = dbmStatus_DB_NORMAL;
    e.u.mStatus.mCurStatus = dbmStatus_DB_ABNORMAL;
    EXPECT_STREQ(dbmEvent2Str(&e),
                 "type(DB_STATUS_CHANGED) DB STATUS CHANGED: mOldStatus(DB_NORMAL) -> "
                 "mCurStatus(DB_ABNORMAL)");
    // The same event is reused: the status and connection forms share the union u, so mState has
    // to be written before the text is made.
    e.mType = dbmEventType_SERVICE;
    e.u.mConn.mState = dbmConnState_CONNECTED;
    EXPECT_STREQ(dbmEvent2Str(&e), "type(SERVICE) AVAILABLE [CONNECTED]");
    e.u.mConn.mState = dbmConnState_CLOSED;
    EXPECT_STREQ(dbmEvent2Str(&e), "type(SERVICE) UNAVAILABLE [DISCONNECTED]");
    EXPECT_EQ(dbmHndEvent(nullptr), dbmRtn_BADARG);
    EXPECT_EQ(dbmHndEvent(&e), dbmRtn_ERROR);
    xui32 none = 0;
    // Zero stands for "no timer", as in mTimerId below, so cancelling it counts as success.
    EXPECT_TRUE(dbmCancelTimer(&none));
}

class DbmStatusTest : public DbmIpcFixture {
  protected:
    // Leaves the client on host index 0, so a later event naming index 1 is a real switch. The
    // records are cleared last, so the tests count only statements made after this connect. A
    // failed ASSERT leaves this helper alone, not the test that called it.
    void connectMain() {
        gXdiConn.mConnScfg.mDbHostIdx = 1; // the first attempt switches to the first host
        ASSERT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SUCCESS);
        esqlCtlClearRecords();
    }
    // The entity open with the status handler, the database connected, and
    // a DBHA stand-in linked to the entity.
    Peer& upWithDbha(IpcPhysicalID self = addr(1, 10, 0)) {
        // ASSERT can't be used in a function that returns a value, so a failed step here is
        // reported and the test runs on. The wait at the end matters: a command given before the
        // link is up could be lost.
        init();
        EXPECT_EQ(open(uFalse), dbmRtn_SUCCESS);
        EXPECT_EQ(dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, handler, &gCalls), dbmRtn_SUCCESS);
        connectMain();
        gCalls = 0;
        Peer& p = caller("dbha", self);
        EXPECT_TRUE(pumpUntil(500, [&] { return !p.with("\"id\":-3,").empty(); }));
        return p;
    }
};

TEST_F(DbmStatusTest, OpenRegistersOnceAndHandlersUpdateOrGrow) {
    init();
    EXPECT_EQ(dbmOpen(nullptr, g_IpcEntity, (xc8*)"SLD", 0, myId(), uFalse), dbmRtn_BADARG);
    // Registration needs an open entity; the same call succeeds once open() has run.
    EXPECT_EQ(dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, handler, nullptr), dbmRtn_BADARG);
    ASSERT_EQ(open(uFalse), dbmRtn_SUCCESS);
    EXPECT_EQ(g_DbmEntity->mDbhaDstId.u.mBlkID, 10u);
    EXPECT_EQ(g_DbmEntity->mDbhaDstId.u.mHostID, 253u);
    EXPECT_EQ(g_DbmEntity->mDbhaDstId.u.mRdmID, 15u);
    {
        ULogCapture cap(LOG_MIN, LOG_APP);
        EXPECT_EQ(open(uFalse), dbmRtn_SUCCESS);
        EXPECT_NE(cap.take().find("already opened, just return"), std::string::npos);
    }
    EXPECT_EQ(dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, handler, &gCalls), dbmRtn_SUCCESS);
    // A second registration for the same type replaces the function in the existing row and takes
    // no new one.
    EXPECT_EQ(dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, other, &gUser), dbmRtn_SUCCESS);
    EXPECT_EQ(g_DbmEntity->mMsgArray->mMaxEleNum, 3u);
    EXPECT_EQ(dbmRegEvent(dbmEventType_SERVICE, handler, nullptr), dbmRtn_SUCCESS);
    EXPECT_EQ(dbmRegEvent(dbmEventType_MAX_COUNT, handler, nullptr), dbmRtn_SUCCESS);
    {
        ULogCapture cap(LOG_MIN, LOG_APP);
        // The three types registered so far fill the three rows, so a fourth one grows the array
        // to 4. Type 7 doesn't need eight rows, which shows that rows are not indexed by type.
        EXPECT_EQ(dbmRegEvent((DbmEventType)7, handler, nullptr), dbmRtn_SUCCESS);
        EXPECT_NE(cap.take().find("oldMaxEleNum(3) -> mMaxEleNum(4)"), std::string::npos);
    }
    // The second function runs, with the first registration's user pointer.
    Peer& dbha = caller("dbha", addr(1, 10, 0));
    ASSERT_TRUE(pumpUntil(500, [&] { return !dbha.with("\"id\":-3,").empty(); }));
    gCalls = 0;
    dbha.p->command("dbstatus 0 2 1");
    ASSERT_TRUE(pumpUntil(500, [&] { return gCalls != 0; }));
    // 101 would mean that both functions ran, 1 that the replaced one was still in place.
    EXPECT_EQ(gCalls, 100) << "the handler row is registered once";
    EXPECT_EQ(gUser, &gCalls);
}

TEST_F(DbmStatusTest, RequestGoesToDbhaOverARelay) {
    EXPECT_EQ(dbmReqEvent(dbmEventType_SERVICE), dbmRtn_BADARG) << "not open";
    // The relay and the local block are described before init() and open(), so that the route to
    // block 10 is known when the entity sets up its links.
    seg->relay(0, IpcBlkState_ACTIVE, {1});
    seg->localBlock(10, 0, IpcBlkState_ACTIVE, {0});
    Peer& relay = listener("relay", addr(1, 2, 0), 30011);
    init();
    ASSERT_EQ(open(uFalse), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return !relay.with("\"id\":-2,").empty(); }));
    pump(50);
    EXPECT_EQ(dbmReqEvent(dbmEventType_SERVICE), dbmRtn_SUCCESS);
    pump(30);
    auto m = relay.with("\"id\":" + std::to_string((int)DB_RQ_DBM_OP) + ",");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(field(m[0], "len"), 32);
    // The body is a whole DbmEvent, 32 bytes. The type comes first, low byte first, so SERVICE
    // shows as 2 in byte 0 and the other 31 bytes are zero.
    std::string want(32, '\0');
    want[0] = 2;
    EXPECT_EQ(wireBody(m[0]), want) << "a zeroed event but for its type";
}

TEST_F(DbmStatusTest, NormalToAbnormalDisconnectsAndRetriesTheSecondHostEachSecond) {
    Peer& dbha = upWithDbha();
    // With the second host down each attempt fails, which keeps the timer running and lets its
    // period be measured.
    esqlCtlSetHostDown(kH2, kDbPort, true);
    ULogCapture cap(0xFF1F00, LOG_APP);
    // The arguments are host index, new status, old status: here host 1, 4 (DB_ABNORMAL) after 2
    // (DB_NORMAL).
    dbha.p->command("dbstatus 1 4 2");
    ASSERT_TRUE(pumpUntil(500, [&] { return gCalls == 1; }));
    const std::string first = cap.takeAndGoOn();
    EXPECT_NE(first.find("DB EVENT occurred: type(DB_STATUS_CHANGED) DB STATUS CHANGED: "
                         "mOldStatus(DB_NORMAL) -> mCurStatus(DB_ABNORMAL)"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("DB STATUS CHANGED: DB_NORMAL -> DB_ABNORMAL: do disconnect to DB"),
              std::string::npos);
    EXPECT_NE(first.find("XDI_DISCONNECT will be executed"), std::string::npos);
    EXPECT_NE(first.find("XDI_CHG_DBHOST succeed: dbHostIdx=1"), std::string::npos);
    EXPECT_EQ(gUser, &gCalls);
    EXPECT_FALSE(recs(ulpStmt_DISCONNECT).empty());
    // The index has already moved from 0 to 1, although no connect has been tried yet; the first
    // timer tick will use it.
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1);
    EXPECT_TRUE(recs(ulpStmt_CONNECT).empty()) << "never at once";
    EXPECT_NE(g_DbmEntity->mTimerId, 0u);

    // Nothing for 800 ms, then one attempt within the next 400, puts the first tick at about one
    // second after the event.
    pump(800);
    EXPECT_TRUE(recs(ulpStmt_CONNECT).empty());
    ASSERT_TRUE(pumpUntil(400, [&] { return recs(ulpStmt_CONNECT).size() == 1; }));
    EXPECT_NE(recs(ulpStmt_CONNECT)[0].hostVars[2].value.find("DSN=127.0.0.2;"), std::string::npos);
    // The same window again after a failed attempt: the failure neither ends the timer nor brings
    // the next try forward.
    pump(900);
    EXPECT_EQ(recs(ulpStmt_CONNECT).size(), 1u);
    ASSERT_TRUE(pumpUntil(300, [&] { return recs(ulpStmt_CONNECT).size() == 2; }));
    EXPECT_NE(cap.takeAndGoOn().find("XDI_RECONNECT failed("), std::string::npos);

    // The third tick now finds the host up. Its success cancels the timer and sets mTimerId back
    // to 0.
    esqlCtlSetHostDown(kH2, kDbPort, false);
    ASSERT_TRUE(pumpUntil(1200, [&] { return recs(ulpStmt_CONNECT).size() == 3; }));
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    EXPECT_NE(cap.take().find("XDI_RECONNECT succeed: cancel timer"), std::string::npos);
    EXPECT_EQ(g_DbmEntity->mTimerId, 0u);
    // Long enough for two more ticks, had the timer lived on.
    pump(2500);
    EXPECT_EQ(recs(ulpStmt_CONNECT).size(), 3u) << "the timer ended";
}

TEST_F(DbmStatusTest, AbnormalToNormalReconnectsWithoutDisconnecting) {
    Peer& dbha = upWithDbha();
    ULogCapture cap(0xFF1F00, LOG_APP);
    dbha.p->command("dbstatus 0 2 4");
    ASSERT_TRUE(pumpUntil(500, [&] { return gCalls == 1; }));
    EXPECT_NE(
        cap.takeAndGoOn().find("DB STATUS CHANGED: DB_ABNORMAL -> DB_NORMAL: do reconnect to DB"),
        std::string::npos);
    // Covers the single tick. It finds the connection still up, so it reports success and ends the
    // timer without issuing a CONNECT.
    pump(1100);
    EXPECT_TRUE(recs(ulpStmt_DISCONNECT).empty());
    EXPECT_TRUE(recs(ulpStmt_CONNECT).empty()) << "the connection is still up";
    EXPECT_NE(cap.take().find("XDI_RECONNECT succeed"), std::string::npos);
    EXPECT_EQ(g_DbmEntity->mTimerId, 0u);
}

TEST_F(DbmStatusTest, TwoReconnectsHalfASecondApartKeepOneTimer) {
    init();
    ASSERT_EQ(open(uFalse), dbmRtn_SUCCESS);
    connectMain();
    // A failing host leaves the timer running after its tick, so a second timer would show up as
    // extra CONNECT records.
    esqlCtlSetHostDown(kH2, kDbPort, true);
    DbmEvent e;
    memset(&e, 0, sizeof e);
    e.mType = dbmEventType_DB_STATUS_CHANGED;
    e.u.mStatus.mDbHostIdx = 1;
    e.u.mStatus.mOldStatus = dbmStatus_DB_NORMAL;
    e.u.mStatus.mCurStatus = dbmStatus_DB_ABNORMAL;
    ASSERT_EQ(dbmHndEvent(&e), dbmRtn_SUCCESS);
    const xui32 first = g_DbmEntity->mTimerId;
    pump(500);
    e.u.mStatus.mOldStatus = dbmStatus_DB_ABNORMAL;
    e.u.mStatus.mCurStatus = dbmStatus_DB_NORMAL;
    ASSERT_EQ(dbmHndEvent(&e), dbmRtn_SUCCESS);
    // A new id shows that the second event replaced the timer; the new one is due at about 1500
    // ms.
    EXPECT_NE(g_DbmEntity->mTimerId, first);
    // Ends at about 1350 ms, after the first timer would have fired and before the second is due.
    // The following waits reach about 2000 ms, short of the next tick at 2500.
    pump(850);
    EXPECT_TRUE(recs(ulpStmt_CONNECT).empty()) << "the first timer was cancelled";
    ASSERT_TRUE(pumpUntil(300, [&] { return recs(ulpStmt_CONNECT).size() == 1; }));
    pump(500);
    EXPECT_EQ(recs(ulpStmt_CONNECT).size(), 1u) << "one timer runs";
    // A host index the database layer does not know: the change is refused
    // and logged, the timer still starts.
    ULogCapture cap(LOG_MAJ, LOG_APP);
    // A direct call skips the index check that incoming messages meet, so the bad value gets as
    // far as the database layer. The result is still success and the stored index stays at 1.
    e.u.mStatus.mDbHostIdx = 5;
    ASSERT_EQ(dbmHndEvent(&e), dbmRtn_SUCCESS);
    EXPECT_NE(cap.take().find("XDI_CHG_DBHOST fail: dbHostIdx=5"), std::string::npos);
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1);
}

TEST_F(DbmStatusTest, EventsThatChangeNothingOrAreDropped) {
    Peer& dbha = upWithDbha();
    Peer& intruder = caller("dbrm", addr(1, 9, 0)); // not the DBHA block
    // The intruder is fully linked before it sends, so its event is dropped for its block and not
    // for lack of a link.
    ASSERT_TRUE(pumpUntil(500, [&] { return !intruder.with("\"id\":-3,").empty(); }));
    ULogCapture cap(0xFF1F00, LOG_APP);
    // {command, calls expected, line expected}
    const struct {
        Peer* p;
        const char* cmd;
        int calls;
        const char* line;
    } cases[] = {
        {&dbha, "dbstatus 1 2 1", 1, "DB_INIT -> DB_NORMAL: do nothing"},
        {&dbha, "dbstatus 1 4 1", 1, "DB_INIT -> DB_ABNORMAL: do nothing"},
        {&dbha, "dbstatus 2 4 2", 0, "invalid host index dropped: mDbHostIdx(2)"},
        {&dbha, "dbevent 0100000000000000", 0, "short body dropped: mBodyLen(8)"},
        {&intruder, "dbstatus 1 4 2", 0, "from a block other than DBHA dropped"},
    };
    // A change out of DB_INIT reaches the handler but causes no database work. The other three are
    // stopped before the handler: index 2 is out of range, 16 hex digits make 8 bytes where an
    // event has 32, and the last comes from block 9.
    for (auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        gCalls = 0;
        c.p->p->command(c.cmd);
        // A fixed wait, because cases that expect no call have nothing to wait for.
        pump(100);
        EXPECT_EQ(gCalls, c.calls);
        EXPECT_NE(cap.takeAndGoOn().find(c.line), std::string::npos);
    }
    // Outlasts the one-second period, so a timer started by one of the cases would have shown
    // itself. The host index also stays at 0, although four of the events named another host.
    pump(1500);
    EXPECT_TRUE(recs(ulpStmt_DISCONNECT).empty());
    EXPECT_TRUE(recs(ulpStmt_CONNECT).empty());
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 0);
    EXPECT_EQ(g_DbmEntity->mTimerId, 0u);
}

// DBHA runs before the processes it reports to: linked to the entity later
// by its console's connect, its status events reach the handler. A connect
// that cannot be made is reported and links nothing.
TEST_F(DbmStatusTest, DbhaLinkedLaterByItsConsole) {
    init();
    ASSERT_EQ(open(uFalse), dbmRtn_SUCCESS);
    ASSERT_EQ(dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, handler, &gCalls), dbmRtn_SUCCESS);
    connectMain();
    gCalls = 0;
    // A listener doesn't link itself to the entity, unlike the caller used in the other tests.
    Peer& dbha = listener("dbha", addr(1, 10, 0), 30101);
    int failed = 0;
    for (const char* bad : {"connect 0 1.7.0", "connect 30009 1.7", "connect 30009 1.7.0 no.ip",
                            "connect 30009 1.7.300", "connect 1 1.7.0"}) {
        dbha.p->command(bad);
        pump(20);
        // The count is cumulative, so each bad command must add exactly one failure: 1 after the
        // first, 5 after the last.
        EXPECT_EQ(dbha.count("\"event\":\"connect failed\""), ++failed) << bad;
    }
    dbha.p->command("dbstatus 0 2 4");
    pump(100);
    EXPECT_EQ(gCalls, 0) << "no link yet";

    dbha.p->command("connect 30009 1.7.0");
    ASSERT_TRUE(pumpUntil(500, [&] { return !dbha.with("\"id\":-3,").empty(); }));
    // One in total, so none of the five bad commands got as far as "connecting".
    EXPECT_EQ(dbha.count("\"event\":\"connecting\""), 1);
    dbha.p->command("dbstatus 0 2 4");
    ASSERT_TRUE(pumpUntil(500, [&] { return gCalls == 1; }));
}

class DbmOpenRetry : public DbmIpcFixture {
  protected:
    // Set in the constructor because the test framework runs SetUp after it. Without a DBHA entry
    // the lookup of its block id fails inside open().
    DbmOpenRetry() { withDbha = false; }
};

TEST_F(DbmOpenRetry, AFailedIpcSetUpIsTriedAgainAndNeverReportedAsSuccess) {
    init();
    ULogCapture cap(0xFF1F00, LOG_APP);
    EXPECT_EQ(open(uFalse), dbmRtn_ERROR);
    EXPECT_NE(g_DbmEntity, nullptr) << "the entity stays";
    // The entity from the first call exists, yet its presence alone must not count as opened: the
    // set-up is tried again and fails again.
    EXPECT_EQ(open(uFalse), dbmRtn_ERROR);
    const std::string log = cap.take();
    EXPECT_NE(log.find("scfgGetBlkID DBHA(DBHA) failed("), std::string::npos) << log;
    EXPECT_NE(log.find("mInitIpc failed"), std::string::npos);
    EXPECT_EQ(log.find("already opened"), std::string::npos);
    // The handler registration stays marked as done even though both opens failed.
    EXPECT_TRUE(g_DbmEntity->mIpcHandlerRegistered);
}

// The block-object open whose wheel cannot be started keeps failing until
// it can, and then completes instead of answering "already opened".
TEST_F(DbmStatusTest, ABlockOpenWhoseWheelFailedIsFinishedLater) {
    init();
    // Static, so one world is made and reused if the test runs again in the same process.
    static BkWorld* other = bktest::quietWorld();
    ASSERT_NE(other, nullptr);
    BlkEntity blk;
    blk.mIsValid = uTrue;
    blk.mBkWorld = other; // the wheel belongs to the fixture's world
    blk.mIpcEntity = g_IpcEntity;
    blk.mBlkName = (xc8*)"SLD";
    blk.mInstId = 0;
    blk.mMyIpcId = myId();
    ULogCapture cap(0xFF1F00, LOG_APP);
    EXPECT_EQ(dbmOpen(&blk, uFalse), dbmRtn_ERROR);
    // The repeat matters: the entity is left from the first call, and a test for its existence
    // alone would answer with success here.
    EXPECT_EQ(dbmOpen(&blk, uFalse), dbmRtn_ERROR);
    std::string log = cap.takeAndGoOn();
    EXPECT_NE(log.find("bkTTmInit failed("), std::string::npos) << log;
    EXPECT_EQ(log.find("already opened"), std::string::npos) << log;
    // With the right world the same block object completes the open. Only the call after that may
    // take the "already opened" way out.
    blk.mBkWorld = world();
    EXPECT_EQ(dbmOpen(&blk, uFalse), dbmRtn_SUCCESS);
    EXPECT_NE(cap.takeAndGoOn().find("succeed: blkEntity{"), std::string::npos);
    EXPECT_EQ(dbmOpen(&blk, uFalse), dbmRtn_SUCCESS);
    EXPECT_NE(cap.take().find("already opened, just return"), std::string::npos);
}

} // namespace
