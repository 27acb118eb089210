// A fresh load against database hosts that do not hold the same or do not
// stay up, seen from outside with the hub and its worker running:
// - Host 2 goes down (DBHA says so), keys are deleted and inserted, and it
//   comes back without catching up, both hosts up: a fresh load reads
//   host 1, whichever the hub opened first, so no key deleted with success
//   comes back and no insert answered with success is lost.
// - The hosts fail in turn during a fresh load: the load goes on on the
//   host that answers each time and completes before the user port opens,
//   so no search of a loaded key is answered "not found".
//
// VORM_E2E_STALE_KEYS sets the loaded keys of the stale-host scenario
// (2,000 by default, 200 of them deleted and 200 inserted while host 2 is
// away); VORM_E2E_TURN_ROWS the rows of the load over hosts failing in turn
// (60,000).
#include "E2eZur.h"

#include "DbFile.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kLoadOnOther = "location load goes on on the other database host: ";
const char* const kPortOpens = "Do ActUserComm - enable";
const char* const kNotComplete = "location load not complete when the user port opens";
// The hub's start-up has checked its first table on its database host (or
// failed to, on a host that fails every statement).
const char* const kTableChecked = "table[SLD_SIPMSG_LDINFO_TBL]";

class Hosts : public Scenario {
  protected:
    // The host text of database host 1 or 2 in the loaded topology.
    std::string hostText(int host) const { return dbHostText(*mP, host); }

    // The hub (the one before gone) started on a removed segment and, once
    // its start-up has reached its database, told by DBHA to use database
    // host `host`, then made active without waiting for its activation's
    // steps. Answers the hub log's line count before the start.
    size_t freshHubOn(int host) {
        EXPECT_TRUE(mP->kill("worker", SIGKILL));
        EXPECT_TRUE(mP->kill("hub", SIGKILL));
        EXPECT_TRUE(removeSegment(*mP));
        const size_t mark = hubLines();
        const size_t had = hadMark(*mP);
        std::string why;
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_GE(mP->waitLine("hub", kTableChecked, 30000, mark), 0) << mP->logPath("hub");
        EXPECT_NO_FATAL_FAILURE(dbhaNames(host - 1, {"hub"}));
        mHad = had;
        return mark;
    }

    void activate() { EXPECT_TRUE(activateNoWait(*mP, mHad, 30000)) << mP->logPath("hub"); }

    size_t hubCount(const std::string& text, size_t mark) const {
        return countFrom(mP->lines("hub"), text, mark);
    }

    size_t mHad = 0;
};

// ------------------------------------------------------------------------
// Host 2 back without catching up.

class StaleHost : public Hosts, public ::testing::WithParamInterface<bool> {};

// Loaded tables (pre-filled rows on both hosts), the hub and the worker
// running, a cluster of one or of two. Database host 2 goes down and DBHA
// reports the database in use abnormal, naming host 1: the hub marks host 2
// there as having missed changes. A DOZOR deletes 200 loaded keys and inserts 200
// new ones, each answered with success, and their rows reach host 1. Host 2
// comes back without catching up (its mark removed behind the stand-in's
// back, host 1's replication log for it lost): it still holds the deleted
// keys and lacks the new ones. The
// segment lost, the hub starts on host 2 (DBHA names it): its load reads
// host 1, says so, and brings back every key answered with success and
// none deleted.
TEST_P(StaleHost, AFreshLoadReadsTheHostThatStayedNotTheStaleOne) {
    const bool mate = GetParam();
    const long n = sizeFromEnv("VORM_E2E_STALE_KEYS", 2000, 400);
    const long changes = 200;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 4 * n), mate));
    const std::vector<LocRow> pre =
        seedRows(keysOf("sip:st-%06ld@stale.test", 0, n), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");

    // Host 2 down, as DBHA reports it.
    size_t mark = hubLines();
    ASSERT_TRUE(mP->dbHostDown(2, true));
    ASSERT_NO_FATAL_FAILURE(dbhaNames(0));
    std::string marked;
    EXPECT_GE(mP->waitLine("hub", "database host " + hostText(2) + " stopped answering this hub",
                           10000, mark, &marked),
              0)
        << mP->logPath("hub");
    EXPECT_TRUE(
        contains(marked, ": marked on " + hostText(1) + " as having missed location changes"))
        << marked;

    // Deletes of loaded keys and inserts of new ones while it is away.
    std::vector<std::string> dels;
    for (long i = 0; i < changes; i++)
        dels.push_back(pre[(size_t)(i * (n / changes))].key);
    const std::vector<std::string> ins = keysOf("sip:new-%06ld@stale.test", 0, changes);
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeDelete, dels);
    addKeys(dozor, sldCtrlTypeInsert, ins);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    ASSERT_EQ(a.failedKeys, 0u) << "changes refused with host 1 answering";
    std::set<std::string> present = a.present, gone = a.gone;
    for (const LocRow& r : pre)
        if (gone.count(r.key) == 0)
            present.insert(r.key);
    ASSERT_EQ(gone.size(), (size_t)changes);
    EXPECT_TRUE(waitFor(30000, [&] {
        const Seen s = compare(keysIn(locations(*mP, 1)), gone, present);
        return s.back == 0 && s.missing == 0;
    })) << "the changes did not reach database host 1";

    // Host 2 back, not caught up: what host 1's replication logged for it
    // meanwhile (the raised generation) is lost as well.
    const std::string db2 = mP->dbPath(2);
    {
        std::string peer = dbfile::nameOf(db2);
        peer.resize(peer.size() - 3); // the instance: the file without ".db"
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open_v2(mP->dbPath(1).c_str(), &h, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(h, 5000);
        const std::string drop = "DELETE FROM VORM_REPL_LOG_ WHERE PEER = '" + peer + "'";
        EXPECT_EQ(sqlite3_exec(h, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(h);
        sqlite3_close(h);
    }
    ASSERT_EQ(unlink(dbfile::downMarkOf(db2).c_str()), 0);
    ASSERT_TRUE(dbfile::bumpChanges(dbfile::dirOf(db2)));
    {
        const Seen s = compare(keysIn(locations(*mP, 2)), gone, present);
        ASSERT_EQ(s.back, (size_t)changes) << "host 2 is not stale";
        ASSERT_EQ(s.missing, (size_t)changes) << "host 2 is not stale";
    }

    // The segment lost; the hub starts on host 2.
    mark = freshHubOn(2);
    ASSERT_FALSE(HasFailure());
    activate();
    ASSERT_TRUE(mP->waitHubServing(60000)) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    std::string reads;
    EXPECT_GE(mP->waitLine("hub", "location load reads database host ", 1000, mark, &reads), 0)
        << mP->logPath("hub");
    EXPECT_TRUE(contains(reads, "location load reads database host " + hostText(1) + ", not " +
                                    hostText(2) +
                                    ", which is marked as having missed location "
                                    "changes"))
        << reads;
    expectKeys("the segment loaded with host 2 stale", segmentSet(), gone, present);
    ASSERT_NO_FATAL_FAILURE(workerLinked());
}

INSTANTIATE_TEST_SUITE_P(Hosts, StaleHost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Mate" : "Alone");
                         });

// ------------------------------------------------------------------------
// The hosts failing in turn during a fresh load.

class InTurn : public Hosts {};

// Rows in both database files, the hub and the worker killed and the
// segment removed; the hub started again on host 2 (DBHA names it), which
// fails every statement from the activation on. Then the hosts fail in
// turn, one at a time: each time the segment has taken another quarter of
// the rows, the host that answers starts failing and the other serves
// again, until the user port accepts. The load goes on on the other host
// each time, completes before the port opens (its totals line says every
// row loaded, no line says the port opened over part of it), and a DOZOR's
// search of every key from the moment the port accepts finds every one.
TEST_F(InTurn, NoSearchOfALoadedKeyIsAnsweredNotFoundOnceThePortIsOpen) {
    const long n = sizeFromEnv("VORM_E2E_TURN_ROWS", 60000, 1000);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 2 * n)));
    const std::vector<std::string> keys = keysOf("sip:it-%07ld@turn.test", 0, n);
    seedRows(keys, [](long i) { return i; });
    ASSERT_FALSE(HasFailure());

    const size_t mark = freshHubOn(2);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(mP->dbHostFailing(2, true));
    // The hosts fail in turn as the load goes on, until the port accepts.
    std::atomic<bool> open{false};
    std::atomic<int> switches{0};
    std::thread turns([&] {
        int failing = 2;
        long at = 0;
        while (!open) {
            const long held = mP->segmentCount("uid");
            if (held >= at + n / 4 && held < n) {
                mP->dbHostFailing(3 - failing, true);
                mP->dbHostFailing(failing, false);
                failing = 3 - failing;
                at = held;
                switches++;
            }
            sleepMs(5);
        }
    });
    const Clock::time_point activeAt = Clock::now();
    activate();
    long portMs = -1;
    for (; msSince(activeAt) < 120000; sleepMs(5)) {
        const int fd = connectTo(mP->vip(), mP->userPort(), 200);
        if (fd >= 0) {
            close(fd);
            portMs = msSince(activeAt);
            break;
        }
    }
    open = true;
    turns.join();
    for (int h : {1, 2})
        ASSERT_TRUE(mP->dbHostFailing(h, false));
    ASSERT_GE(portMs, 0) << "the user port never accepted: " << mP->logPath("hub");

    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeSearch, keys);
    ASSERT_TRUE(answerAll(dozor, 120000)) << dozor.error();
    size_t notFound = 0;
    std::string firstNotFound;
    for (const CtrlReq& r : dozor.requests())
        for (size_t k = 0; k < r.keys.size(); k++)
            if ((k >= r.ok.size() || !r.ok[k]) && notFound++ == 0)
                firstNotFound = r.keys[k];
    EXPECT_EQ(notFound, 0u) << "loaded keys answered \"not found\", first " << firstNotFound << " ("
                            << mP->logPath("hub") << ")";

    // The load completed before the port opened: its last run found the
    // rows the runs before it had placed.
    const long portLine = mP->waitLine("hub", kPortOpens, 1000, mark);
    const long loaded =
        mP->waitLine("hub", kLoadedLine + std::to_string(n) + "][mUidWc=0]", 1000, mark);
    EXPECT_GE(loaded, 0) << mP->logPath("hub");
    EXPECT_LT(loaded, portLine) << mP->logPath("hub");
    EXPECT_EQ(hubCount(kNotComplete, mark), 0u) << mP->logPath("hub");
    // The first move is the failing host's at the activation; each switch
    // that met the load's read made another.
    size_t moves = 0;
    const std::vector<std::string> l = mP->lines("hub");
    for (size_t i = mark; i < l.size() && (portLine < 0 || (long)i < portLine); i++)
        moves += contains(l[i], kLoadOnOther) ? 1 : 0;
    EXPECT_GE(moves, 1u) << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    e2e::figure("hostsInTurnSwitches", (double)switches, "switches of the failing host");
    e2e::figure("hostsInTurnActiveToUserPortMs", (double)portMs,
                "ms from ACTIVE to the user port accepting, " + std::to_string(n) + " rows");
}

} // namespace
