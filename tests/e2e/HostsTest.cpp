// A fresh load against database hosts that do not hold the same or do not
// stay up, seen from outside with the hub and its worker running:
// - Host 2 goes away (down, DBHA saying so or only the hub's own watch of
//   its hosts seeing it; failing every statement, DBHA saying so; or up all
//   along while its replication falls behind and loses its log, nothing for
//   the hub to see), keys are deleted and inserted, and it comes back
//   without what it missed: a fresh load with the hub on host 2 reads host
//   1, held current by the mark of missed changes or by the mirror count,
//   so no key deleted with success comes back and no insert answered with
//   success is lost; a marked host is then brought in line by the passes.
// - The same, host 1 failing in the middle of the load's read: the load
//   waits for host 1 rather than go on on the stale host 2, and its retry
//   reads host 1 to its end.
// - The hosts fail in turn during a fresh load: the load goes on on the
//   host that answers each time and completes before the user port opens,
//   so no search of a loaded key is answered "not found".
//
// VORM_E2E_STALE_KEYS sets the loaded keys of the stale-host scenario
// (2,000 by default, 200 of them deleted and 200 inserted while host 2 is
// away); VORM_E2E_STALE_READ_ROWS those of the scenario whose read fails
// (60,000); VORM_E2E_TURN_ROWS the rows of the load over hosts failing in
// turn (60,000).
#include "DbFile.h"
#include "DbReplLog.h"
#include "E2eDh.h"
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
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
    // its start-up has reached its database, told by DBHA that the database
    // is normal and to use database host `host` (no host reported away: what
    // the load holds of the hosts is its own finding), then made active
    // without waiting for its activation's steps. Answers the hub log's line
    // count before the start.
    size_t freshHubOn(int host) {
        EXPECT_TRUE(mP->kill("worker", SIGKILL));
        EXPECT_TRUE(mP->kill("hub", SIGKILL));
        EXPECT_TRUE(removeSegment(*mP));
        const size_t mark = hubLines();
        const size_t had = hadMark(*mP);
        std::string why;
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_GE(mP->waitLine("hub", kTableChecked, 30000, mark), 0) << mP->logPath("hub");
        EXPECT_NO_FATAL_FAILURE(dbhaNames(host - 1, {"hub"}, true));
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

// How database host 2 was away: down with DBHA reporting it to the hub;
// down with DBHA silent, the hub's watch of its hosts (every 5 s) finding
// it; up all along, its replication held back and its log then lost, as
// one past its limit is (nothing for the hub to see: DBRM writes host 1);
// or taking connections and failing every statement, reported by DBHA.
enum class Away { downSeen, downWatched, behindUnseen, failing };

struct StaleCase {
    Away away;
    bool mate; // a second virtual server in the hub's cluster
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << (c.away == Away::downSeen       ? "down, seen"
            : c.away == Away::downWatched  ? "down, seen by the hub's watch"
            : c.away == Away::behindUnseen ? "behind, unseen"
                                           : "failing")
        << (c.mate ? ", mate" : ", alone");
}

std::string caseName(const ::testing::TestParamInfo<StaleCase>& i) {
    return std::string(i.param.away == Away::downSeen       ? "DownSeen"
                       : i.param.away == Away::downWatched  ? "DownWatched"
                       : i.param.away == Away::behindUnseen ? "BehindUnseen"
                                                            : "Failing") +
           (i.param.mate ? "Mate" : "Alone");
}

class StaleHost : public Hosts, public ::testing::WithParamInterface<StaleCase> {
  protected:
    // The end of the load's line saying why it does not read host 2.
    static std::string staleWhy(Away away) {
        return away == Away::behindUnseen
                   ? "holds an older mirror count: it missed location changes sent since"
                   : "is marked as having missed location changes while it was away";
    }

    // Loaded tables (n pre-filled rows on both hosts), the hub and the
    // worker running on host 1 (DBHA names it, the database normal). Host 2
    // goes away as the case says (where it is down or failing, the hub marks
    // it on host 1 as having missed changes); a DOZOR deletes 200 loaded
    // keys and inserts 200 new ones, each answered with success, and their
    // rows reach host 1, and with them the mirror count. Host 2 comes back
    // without what it missed: it still holds the deleted keys, lacks the
    // new ones and holds the lower count. The keys answered with success in
    // *present, those deleted in *gone.
    void hostAwayAndBackStale(Away away, bool mate, long n, std::set<std::string>* present,
                              std::set<std::string>* gone) {
        const long changes = 200;
        ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 2 * n), mate));
        const std::vector<LocRow> pre =
            seedRows(keysOf("sip:st-%06ld@stale.test", 0, n), [](long i) { return i; });
        ASSERT_FALSE(HasFailure());
        restartFresh(true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
            << mP->logPath("worker");

        // Host 2 is the other host: the one the hub's watch asks, and the
        // one the replication carries DBRM's writes to.
        ASSERT_NO_FATAL_FAILURE(dbhaNames(0, {"hub", "worker"}, true));

        const size_t mark = hubLines();
        const std::string dbDir = dbfile::dirOf(mP->dbPath(1));
        if (away == Away::failing) {
            ASSERT_TRUE(mP->dbHostFailing(2, true));
        } else if (away == Away::behindUnseen) {
            // What host 1 takes stays in its log for host 2.
            ASSERT_TRUE(dbfile::setReplLagMs(dbDir, 3600 * 1000));
        } else {
            ASSERT_TRUE(mP->dbHostDown(2, true));
        }
        if (away == Away::downSeen || away == Away::failing) {
            ASSERT_NO_FATAL_FAILURE(dbhaNames(0));
        }
        if (away != Away::behindUnseen) {
            // DBHA's report, or the watch's next look.
            std::string marked;
            EXPECT_GE(mP->waitLine("hub",
                                   "database host " + hostText(2) + " stopped answering this hub",
                                   20000, mark, &marked),
                      0)
                << mP->logPath("hub");
            EXPECT_TRUE(contains(marked, ": marked on " + hostText(1) +
                                             " as having missed location changes"))
                << marked;
        }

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
        *present = a.present;
        *gone = a.gone;
        for (const LocRow& r : pre)
            if (gone->count(r.key) == 0)
                present->insert(r.key);
        ASSERT_EQ(gone->size(), (size_t)changes);
        EXPECT_TRUE(waitFor(30000, [&] {
            const Seen s = compare(keysIn(locations(*mP, 1)), *gone, *present);
            return s.back == 0 && s.missing == 0;
        })) << "the changes did not reach database host 1";
        // The count follows the changes it counts.
        EXPECT_TRUE(waitFor(10000, [&] { return mirrorCountOn(*mP, 1) > mirrorCountOn(*mP, 2); }))
            << "database host 1 holds no later mirror count than host 2: " << mirrorCountOn(*mP, 1)
            << " against " << mirrorCountOn(*mP, 2);
        if (away == Away::behindUnseen) {
            // Nothing told the hub: no mark anywhere, the count alone says it.
            EXPECT_EQ(hubCount("stopped answering this hub", mark), 0u) << mP->logPath("hub");
            EXPECT_FALSE(missedMarkOn(*mP, 1, 2));
            std::string why;
            ASSERT_GT(dbfile::dropLogFor(mP->dbPath(1), mP->dbPath(2), &why), 0)
                << "nothing held back for database host 2 " << why;
            const int lag = mP->options().replLagMs;
            ASSERT_TRUE(dbfile::setReplLagMs(dbDir, lag > 0 ? lag : -1));
        } else {
            // Back as it is; a failing host marked down first, so that
            // nothing is shipped to it between the end of its failing and
            // the loss of what the other host's replication kept for it.
            if (away == Away::failing) {
                ASSERT_TRUE(mP->dbHostDown(2, true));
            }
            ASSERT_TRUE(mP->dbHostBack(2, false));
        }
        const Seen s = compare(keysIn(locations(*mP, 2)), *gone, *present);
        ASSERT_EQ(s.back, (size_t)changes) << "host 2 is not stale";
        ASSERT_EQ(s.missing, (size_t)changes) << "host 2 is not stale";
        EXPECT_LT(mirrorCountOn(*mP, 2), mirrorCountOn(*mP, 1));
    }

    // The line of the load's choice since `mark` that names host 1 as the
    // host it reads and says why not host 2.
    void expectReadsHost1(Away away, size_t mark) {
        std::string reads;
        EXPECT_GE(mP->waitLine("hub", "location load reads database host ", 1000, mark, &reads), 0)
            << mP->logPath("hub");
        EXPECT_TRUE(contains(reads, "location load reads database host " + hostText(1) + ", not " +
                                        hostText(2) + ", which " + staleWhy(away)))
            << reads;
    }

    // Host 2, marked as having missed changes, brought in line by the
    // passes over the loaded tables (the hub's or the worker's): its mark
    // goes from both hosts and its rows hold the keys in service.
    void host2InLine(size_t hubMark, size_t workerMark, const std::set<std::string>& gone,
                     const std::set<std::string>& present) {
        const std::string inLine =
            "database host " + hostText(2) + " holds what the tables hold again";
        EXPECT_TRUE(waitFor(120000,
                            [&] {
                                return countFrom(mP->lines("hub"), inLine, hubMark) +
                                               countFrom(mP->lines("worker"), inLine, workerMark) >
                                           0 &&
                                       !missedMarkOn(*mP, 1, 2) && !missedMarkOn(*mP, 2, 2);
                            }))
            << "database host 2 not brought in line, or its mark left: " << mP->logPath("worker")
            << ", " << mP->logPath("hub");
        expectKeys("the rows of database host 2 brought in line", keysIn(locations(*mP, 2)), gone,
                   present);
    }
};

// Host 2 away and back not caught up (hostAwayAndBackStale), then the
// segment lost: the hub starts on host 2 (DBHA names it). Its load reads
// host 1, says why not host 2 (the mark, or the older count where nothing
// told the hub), and brings back every key answered with success and none
// deleted. Where host 2 is marked, the passes then bring it in
// line and its mark goes. Nothing is changed between host 2's return and
// the loss: a host that comes back without what it missed and then takes
// later changes unseen reads as current.
TEST_P(StaleHost, AFreshLoadReadsTheHostThatStayedNotTheStaleOne) {
    const StaleCase c = GetParam();
    const long n = sizeFromEnv("VORM_E2E_STALE_KEYS", 2000, 400);
    std::set<std::string> present, gone;
    ASSERT_NO_FATAL_FAILURE(hostAwayAndBackStale(c.away, c.mate, n, &present, &gone));

    const Clock::time_point lostAt = Clock::now();
    const size_t mark = freshHubOn(2);
    ASSERT_FALSE(HasFailure());
    const size_t workerMark = mP->lines("worker").size();
    activate();
    ASSERT_TRUE(mP->waitHubServing(60000)) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    const long reloadMs = msSince(lostAt);
    expectReadsHost1(c.away, mark);
    EXPECT_EQ(hubCount(kLoadOnOther, mark), 0u) << mP->logPath("hub");
    expectKeys("the segment loaded with host 2 stale", segmentSet(), gone, present);
    EXPECT_EQ(mP->segmentCount("uid"), (long)present.size());
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    if (c.away != Away::behindUnseen)
        host2InLine(mark, workerMark, gone, present);
    e2e::figure("staleHostSegmentLostToLoadedMs_" + caseName({c, 0}), (double)reloadMs,
                "ms, kill to the load's end, " + std::to_string(present.size()) + " keys");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, StaleHost,
    ::testing::Values(StaleCase{Away::downSeen, false}, StaleCase{Away::downSeen, true},
                      StaleCase{Away::downWatched, false}, StaleCase{Away::behindUnseen, false},
                      StaleCase{Away::behindUnseen, true}, StaleCase{Away::failing, false},
                      StaleCase{Away::failing, true}),
    caseName);

// ------------------------------------------------------------------------
// The current host failing in the middle of the fresh load's read.

class StaleHostReadFails : public StaleHost {};

// Host 2 away and back not caught up as above, with more rows; the segment
// lost and the hub started on host 2 (DBHA names it). The load reads host
// 1; once the segment holds about a third of the rows, host 1 fails every
// statement, for some seconds. The load does not go on on host 2 (its line
// names host 1 as the host it waits for): the user port opens over what
// was read, with the load's failure said before it (or stays closed until
// the load's end); the retry reads host 1 again, to its end, and the
// segment then holds every key answered with success and none deleted.
// Once the passes are quiet (host 2, where marked, brought in line), a
// second fresh load with both hosts healthy, the hub again on host 2, does
// the same.
TEST_P(StaleHostReadFails, TheLoadWaitsForTheHostItReadsAndNeverMovesOntoTheStaleOne) {
    const StaleCase c = GetParam();
    const long n = sizeFromEnv("VORM_E2E_STALE_READ_ROWS", 60000, 3000);
    std::set<std::string> present, gone;
    ASSERT_NO_FATAL_FAILURE(hostAwayAndBackStale(c.away, c.mate, n, &present, &gone));

    size_t mark = freshHubOn(2);
    ASSERT_FALSE(HasFailure());
    size_t workerMark = mP->lines("worker").size();
    // Host 1 fails once the segment holds a third of the rows. The watch
    // is attached before the activation: attaching took longer than a load
    // of 60,000 rows.
    std::atomic<bool> done{false}, watching{false};
    std::atomic<long> failedAt{-1};
    std::thread fault([&] {
        if (const int err = aboveTheHub())
            printf("the watch of the load runs at the normal policy: %s\n", strerror(err));
        UidHeldWatch watch(dhKey(*mP));
        while (!done && watch.held() < 0)
            sleepMs(1);
        watching = true;
        while (!done) {
            const long held = watch.held();
            if (held >= n / 3) {
                mP->dbHostFailing(1, true);
                failedAt = held;
                return;
            }
            sleepMs(1);
        }
    });
    if (!waitFor(30000, [&] { return watching.load(); })) {
        done = true;
        fault.join();
        FAIL() << "the segment's identities cannot be watched: " << mP->logPath("hub");
    }
    const Clock::time_point activeAt = Clock::now();
    activate();
    const std::string waits = "location load does not go on on the other database host: "
                              "database host " +
                              hostText(1) + " failed the load's read and " + hostText(2) +
                              ", the other, " + staleWhy(c.away) + ": the load waits for " +
                              hostText(1);
    const long waitsAt = mP->waitLine("hub", waits, 60000, mark);
    done = true;
    fault.join();
    ASSERT_GE(failedAt.load(), 0) << "the segment never held a third of the rows";
    ASSERT_LT(failedAt.load(), (long)present.size())
        << "the load ended before host 1 failed: more rows (VORM_E2E_STALE_READ_ROWS)";
    EXPECT_GE(waitsAt, 0) << "no line for the load waiting for host 1: " << mP->logPath("hub");
    // The fault's length.
    sleepMs(3000);
    ASSERT_TRUE(mP->dbHostFailing(1, false));
    const Clock::time_point backAt = Clock::now();

    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0)
        << "the retry never completed the load: " << mP->logPath("hub");
    const long backToLoadedMs = msSince(backAt);
    ASSERT_TRUE(mP->waitHubServing(30000)) << mP->logPath("hub");
    const long activeToLoadedMs = msSince(activeAt);
    EXPECT_EQ(hubCount(kLoadOnOther, mark), 0u)
        << "the load went on on the host held stale: " << mP->logPath("hub");
    const long loaded = mP->waitLine("hub", kLoadedLine, 1000, mark);
    const long portLine = mP->waitLine("hub", kPortOpens, 1000, mark);
    const long failLine = mP->waitLine("hub", "FAIL! loading... user location info.", 1000, mark);
    EXPECT_GE(failLine, 0) << "no line for the load's failure: " << mP->logPath("hub");
    if (portLine >= 0 && portLine < loaded) {
        EXPECT_LT(failLine, portLine)
            << "the user port opened over part of the rows unsaid: " << mP->logPath("hub");
    }
    // Every run read host 1, the last to its end.
    {
        const std::vector<std::string> l = mP->lines("hub");
        size_t runs = 0;
        for (size_t i = mark; i < l.size() && (long)i <= loaded; i++)
            if (contains(l[i], "location load reads database host ")) {
                runs++;
                EXPECT_TRUE(contains(l[i], "location load reads database host " + hostText(1) +
                                               ", not " + hostText(2)))
                    << l[i];
            }
        EXPECT_GE(runs, 2u) << "no run of the load after the failure: " << mP->logPath("hub");
    }
    EXPECT_GE(mP->waitLine("hub", "location load from the database complete after ", 1000, mark), 0)
        << mP->logPath("hub");
    expectKeys("the segment loaded by the retry", segmentSet(), gone, present);
    EXPECT_EQ(mP->segmentCount("uid"), (long)present.size());
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    if (c.away != Away::behindUnseen)
        host2InLine(mark, workerMark, gone, present);
    EXPECT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");

    // Both hosts healthy: a second fresh load, the hub on host 2 again.
    mark = freshHubOn(2);
    ASSERT_FALSE(HasFailure());
    workerMark = mP->lines("worker").size();
    activate();
    ASSERT_TRUE(mP->waitHubServing(60000)) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    expectKeys("the segment of the second fresh load", segmentSet(), gone, present);
    EXPECT_EQ(mP->segmentCount("uid"), (long)present.size());
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    const std::string v = "_" + caseName({c, 0});
    e2e::figure("staleReadFailsAtRows" + v, (double)failedAt.load(),
                "rows in the segment when host 1 began to fail, of " +
                    std::to_string(present.size()));
    e2e::figure("staleReadFailsHostBackToLoadedMs" + v, (double)backToLoadedMs,
                "ms from host 1 serving again to the load's end (retried every 5 s)");
    e2e::figure("staleReadFailsActiveToLoadedMs" + v, (double)activeToLoadedMs, "ms");
}

INSTANTIATE_TEST_SUITE_P(Hosts, StaleHostReadFails,
                         ::testing::Values(StaleCase{Away::downSeen, false},
                                           StaleCase{Away::behindUnseen, true},
                                           StaleCase{Away::failing, true}),
                         caseName);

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
    // The load leaves the failing host at the activation: it reads the host
    // that answers from the first, or moves there; each switch that met the
    // load's read made another move.
    const std::string readsAnswering =
        "location load reads database host " + hostText(1) + " (the other host does not answer)";
    size_t moves = 0;
    const std::vector<std::string> l = mP->lines("hub");
    for (size_t i = mark; i < l.size() && (portLine < 0 || (long)i < portLine); i++)
        moves += contains(l[i], kLoadOnOther) || contains(l[i], readsAnswering) ? 1 : 0;
    EXPECT_GE(moves, 1u) << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    e2e::figure("hostsInTurnSwitches", (double)switches, "switches of the failing host");
    e2e::figure("hostsInTurnActiveToUserPortMs", (double)portMs,
                "ms from ACTIVE to the user port accepting, " + std::to_string(n) + " rows");
}

} // namespace
