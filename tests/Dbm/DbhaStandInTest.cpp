// The DBHA stand-in's watch over the database hosts: its decisions as a
// table, and the events it sends on its own heard by the database status
// client of a real entity, over a link the stand-in makes itself: the host
// switch and reconnect when the host in use goes away, the return to
// normal, and the status told again to a process that links anew.
#include "DbmIpcFixture.h"

#include "EsqlControl.h"
#include "IpcPeerDbha.h"

using namespace dbmtest;

namespace {

TEST(DbhaLook, EventsFollowTheHostInUse) {
    const DbhaEvent toSecond{1, kDbhaAbnormal, kDbhaNormal};
    const DbhaEvent toFirst{0, kDbhaAbnormal, kDbhaNormal};
    const struct {
        const char* name;
        DbhaState before;
        bool away[2];
        std::vector<DbhaEvent> events;
        DbhaState after;
    } cases[] = {
        {"both up: nothing", {0, false}, {false, false}, {}, {0, false}},
        {"the other host away: nothing to switch", {0, false}, {false, true}, {}, {0, false}},
        {"the host in use away: abnormal, the other named",
         {0, false},
         {true, false},
         {toSecond},
         {1, true}},
        {"the host left still away: nothing new", {1, true}, {true, false}, {}, {1, true}},
        {"the host left back: normal, the host in use named",
         {1, true},
         {false, false},
         {{1, kDbhaNormal, kDbhaAbnormal}},
         {1, false}},
        {"both away: nothing to name", {0, false}, {true, true}, {}, {0, false}},
        {"both away after a switch: the status stays", {1, true}, {true, true}, {}, {1, true}},
        {"the host left back as the one in use goes: normal, then a switch back",
         {1, true},
         {false, true},
         {{1, kDbhaNormal, kDbhaAbnormal}, toFirst},
         {0, true}},
        {"from both away, the other back first: a switch",
         {0, false},
         {true, false},
         {toSecond},
         {1, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbhaState s = c.before;
        EXPECT_EQ(dbhaLook(s, c.away), c.events);
        EXPECT_EQ(s.inUse, c.after.inUse);
        EXPECT_EQ(s.abnormal, c.after.abnormal);
    }
}

TEST(DbhaLook, EventBodyIsTheStatusClientsWireForm) {
    const std::string b = dbhaEventBody(DbhaEvent{1, kDbhaAbnormal, kDbhaNormal});
    ASSERT_EQ(b.size(), 32u);
    DbmEvent e;
    memcpy(&e, b.data(), sizeof e);
    EXPECT_EQ(e.mType, dbmEventType_DB_STATUS_CHANGED);
    EXPECT_EQ(e.u.mStatus.mDbHostIdx, 1);
    EXPECT_EQ(e.u.mStatus.mCurStatus, dbmStatus_DB_ABNORMAL);
    EXPECT_EQ(e.u.mStatus.mOldStatus, dbmStatus_DB_NORMAL);
}

std::vector<DbmEvent> gHeard;
void heard(DbmEvent* e) {
    gHeard.push_back(*e);
    dbmHndEvent(e);
}

class DbhaWatch : public DbmIpcFixture {
  protected:
    std::string dbFile(const char* host) {
        return dir.path + "/" + esqlCtlInstanceOf(host, kDbPort) + ".db";
    }
    // The entity open with a handler that reacts as the process does, its
    // main connection on the first host, and DBHA watching both hosts and
    // linking to the entity itself.
    Peer& up() {
        init();
        EXPECT_EQ(open(uFalse), dbmRtn_SUCCESS);
        EXPECT_EQ(dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, heard, nullptr), dbmRtn_SUCCESS);
        gXdiConn.mConnScfg.mDbHostIdx = 1; // the first attempt switches to the first host
        EXPECT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SUCCESS);
        gHeard.clear();
        IpcPeerOpt o;
        o.role = "dbha";
        o.self = addr(1, 10, 0);
        o.dbHosts = {dbFile(kH1), dbFile(kH2)};
        o.reach.push_back(IpcPeerOpt::Reach{kMyPort, g_IpcEntity->mMyPhID});
        Peer& p = peer(o);
        EXPECT_TRUE(pumpUntil(500, [&] { return !p.with("\"id\":-3,").empty(); }))
            << "DBHA did not link to the process";
        return p;
    }
    static bool is(const DbmEvent& e, int idx, DbmStatus cur, DbmStatus old) {
        return e.u.mStatus.mDbHostIdx == idx && e.u.mStatus.mCurStatus == cur &&
               e.u.mStatus.mOldStatus == old;
    }
};

TEST_F(DbhaWatch, HostInUseGoingAwayMovesTheProcessAndItsReturnIsNormal) {
    Peer& dbha = up();
    pump(300);
    EXPECT_TRUE(gHeard.empty()) << "both hosts up: no event";
    EXPECT_EQ(dbha.count("\"event\":\"host\""), 2) << "each host's first look";

    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    ASSERT_TRUE(pumpUntil(500, [&] { return gHeard.size() == 1; }));
    EXPECT_TRUE(is(gHeard[0], 1, dbmStatus_DB_ABNORMAL, dbmStatus_DB_NORMAL));
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1);
    EXPECT_EQ(dbha.count("\"event\":\"host\",\"host\":1,\"state\":\"down\",\"was\":\"up\""), 1);
    EXPECT_EQ(dbha.count("\"event\":\"db status\",\"dbHostIdx\":1,\"host\":2,"
                         "\"cur\":\"DB_ABNORMAL\",\"old\":\"DB_NORMAL\",\"processes\":1"),
              1);
    // The process reconnects to the second host a second later.
    ASSERT_TRUE(pumpUntil(1500, [&] { return g_DbmEntity->mTimerId == 0; }));
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);

    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, false));
    ASSERT_TRUE(pumpUntil(500, [&] { return gHeard.size() == 2; }));
    EXPECT_TRUE(is(gHeard[1], 1, dbmStatus_DB_NORMAL, dbmStatus_DB_ABNORMAL))
        << "normal, naming the host in use: the process stays there";
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1);
    pump(1500);
    EXPECT_EQ(gHeard.size(), 2u);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
}

// A failing or full host is no host to write to either; the host the
// stand-in left is the one it watches for a return.
TEST_F(DbhaWatch, FailingAndFullHostsAreAwayToo) {
    Peer& dbha = up();
    ASSERT_TRUE(esqlCtlSetHostFailing(kH1, kDbPort, true));
    ASSERT_TRUE(pumpUntil(500, [&] { return gHeard.size() == 1; }));
    EXPECT_TRUE(is(gHeard[0], 1, dbmStatus_DB_ABNORMAL, dbmStatus_DB_NORMAL));
    // The second host fills while the first still fails: nothing to name.
    ASSERT_TRUE(esqlCtlSetDiskFull(kH2, kDbPort, true));
    pump(500);
    EXPECT_EQ(gHeard.size(), 1u);
    EXPECT_EQ(dbha.count("\"state\":\"full\""), 1);
    // The first back: normal, then the switch back to it.
    ASSERT_TRUE(esqlCtlSetHostFailing(kH1, kDbPort, false));
    ASSERT_TRUE(pumpUntil(500, [&] { return gHeard.size() == 3; }));
    EXPECT_TRUE(is(gHeard[1], 1, dbmStatus_DB_NORMAL, dbmStatus_DB_ABNORMAL));
    EXPECT_TRUE(is(gHeard[2], 0, dbmStatus_DB_ABNORMAL, dbmStatus_DB_NORMAL));
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 0);
}

// A process that links while the database is abnormal (it was restarted,
// or its link broke) hears the status as it stands.
TEST_F(DbhaWatch, ProcessLinkingAnewHearsTheStatusAsItStands) {
    Peer& dbha = up();
    ASSERT_TRUE(esqlCtlSetHostDown(kH1, kDbPort, true));
    ASSERT_TRUE(pumpUntil(500, [&] { return gHeard.size() == 1; }));
    const int links = dbha.count("\"id\":-3,");
    dbha.p->command("close");
    ASSERT_TRUE(pumpUntil(3000, [&] { return dbha.count("\"id\":-3,") > links; }))
        << "DBHA links again";
    ASSERT_TRUE(pumpUntil(500, [&] { return gHeard.size() == 2; }));
    EXPECT_TRUE(is(gHeard[1], 1, dbmStatus_DB_ABNORMAL, dbmStatus_DB_NORMAL));
    dbha.p->command("status");
    dbha.poll();
    std::string said;
    for (const std::string& l : dbha.with("\"event\":\"status\""))
        said += l + "\n";
    EXPECT_NE(said.find("\"hosts\":[\"down\",\"up\"],\"inUse\":2,\"db\":\"abnormal\",\"links\":1"),
              std::string::npos)
        << said;
}

} // namespace
