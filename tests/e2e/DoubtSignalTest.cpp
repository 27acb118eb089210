// Database hosts that give a wrong signal, seen from outside with the hub
// and its worker running, as deployed.
// - A host that takes connections and fails every statement, across an
//   activation (alone: the hub killed and started again on its segment;
//   with a mate: standby, then active): a DOZOR's deletes are answered
//   with success from 5 s after the ACTIVE, and a fresh load with the host
//   still failing brings back every key answered with success and none
//   deleted.
// - A fresh load whose first host takes no write (disk full) or fails
//   every statement goes on on the other host before the user port opens:
//   no loaded key is ever answered "not found".
// - A load's marker row that only one host holds proves nothing: the
//   tables are kept, and the marker is deleted from that host, at once or,
//   where the host takes no write, once it does, across restarts.
//
// VORM_E2E_FAILING_SECONDS sets the seconds of the DOZOR's run while a
// host fails (25 by default); VORM_E2E_FIRST_HOST_ROWS the rows of the
// fresh load (20,000); VORM_E2E_MARKER_KEYS the keys of the marker
// scenarios (2,000).
#include "E2eZur.h"

#include "DbFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kWaits = "location tables: the decision waits for the database (";
const char* const kLoadOnOther = "location load goes on on the other database host: ";
const char* const kPassOnOther = "location reconciliation goes on on the other database host: ";
const char* const kPassFailed = "location reconciliation failed: ";
const char* const kMarkerLeft = "location load's marker row not deleted on ";
const char* const kMarkerGone = "location load's marker row gone from every database host";
const char* const kFinished =
    "location load's marker row held by one database host and lacked by another that took its "
    "write: that host took its delete, so the load it marks was finished; the tables are kept as "
    "they are and the marker deleted";
const char* const kResumed = "location load resumed";
const char* const kDoubtNoAnswer = "location load in doubt: a database host does not answer";
const char* const kWholeAlone = "location tables whole (the cluster has no other virtual server): "
                                "nothing is read back from the database";
const char* const kWholeStamp = "location tables whole (the database holds this host's mirror "
                                "stamp): nothing is read back from the database";
const char* const kParked = "location tables not whole: the rows of keys they lack are parked";
const char* const kTotals = "location load totals: identities ";
const char* const kPortOpens = "Do ActUserComm - enable";
// The hub's start-up has checked its first table on its database host (or
// failed to, on a host that fails every statement).
const char* const kTableChecked = "table[SLD_SIPMSG_LDINFO_TBL]";

class Signal : public Scenario {
  protected:
    // The database host (1 or 2) of a process's main connection, from its
    // log since its last start: the host DBHA named last (the process
    // changed to it and reconnected there), unless the connection was
    // opened again since (a failure moved it); 0 when the log cannot say
    // (a connection at start-up names no host at this level).
    int mainHost(const std::string& name) const {
        const std::vector<std::string> l = mP->lines(name);
        const std::string changed = "XDI_CHG_DBHOST succeed: dbHostIdx=";
        int host = 0, named = 0;
        bool reconnected = false;
        for (size_t i = lastStart(l); i < l.size(); i++) {
            const size_t at = l[i].find(changed);
            if (at != std::string::npos) {
                named = atoi(l[i].c_str() + at + changed.size()) + 1;
                host = 0;
                reconnected = false;
            } else if (contains(l[i], "XDI_RECONNECT succeed") && named != 0 && !reconnected) {
                host = named;
                reconnected = true;
            } else if (contains(l[i], "DB RECONNECT SUCCESS") && reconnected) {
                host = 0;
            }
        }
        return host == 1 || host == 2 ? host : 0;
    }

    // The host text of database host 1 or 2 in the loaded topology, as the
    // processes name the host in their lines.
    std::string hostText(int host) const { return dbHostText(*mP, host); }

    // The hub (the one before gone) started again and, once its start-up
    // has reached its database, told by DBHA to use database host `host`
    // where one is given (the start-up's connection names no host in the
    // log). Answers the hub log's line count before the start.
    size_t startHubOn(int host) {
        const size_t mark = hubLines();
        mHad = hadMark(*mP);
        std::string why;
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_GE(mP->waitLine("hub", kTableChecked, 30000, mark), 0) << mP->logPath("hub");
        if (host != 0) {
            EXPECT_NO_FATAL_FAILURE(dbhaNames(host - 1, {"hub"}));
            EXPECT_EQ(mainHost("hub"), host) << mP->logPath("hub");
        }
        return mark;
    }

    // The hub started by startHubOn made active, without waiting for its
    // activation's steps: the time of the ACTIVE.
    Clock::time_point activateNow() {
        EXPECT_TRUE(activateNoWait(*mP, mHad, 30000)) << mP->logPath("hub");
        return Clock::now();
    }

    // Present: every key of `pre` not deleted with success, and the keys
    // inserted with success; gone: the keys deleted with success.
    static void presentAndGone(const Answers& a, const std::vector<LocRow>& pre,
                               std::set<std::string>* present, std::set<std::string>* gone) {
        *gone = a.gone;
        *present = a.present;
        for (const LocRow& r : pre)
            if (a.gone.count(r.key) == 0)
                present->insert(r.key);
    }

    // Until the location rows of a host hold every key of `present` and
    // none of `gone`; false after ms.
    bool rowsFollow(int host, const std::set<std::string>& gone,
                    const std::set<std::string>& present, int ms) const {
        return waitFor(ms, [&] {
            const Seen s = compare(keysIn(locations(*mP, host)), gone, present);
            return s.back == 0 && s.missing == 0;
        });
    }

    // Whether a database host's file holds a mark that database host
    // `named` missed location changes, read behind the processes' back.
    bool markedOn(int host, int named) const {
        const std::string key = missedKey(dbHostText(*mP, named));
        for (const auto& kv : readRows(*mP, host, false))
            if (kv.second.rowId == kMissedRowId && kv.first == key)
                return true;
        return false;
    }

    // The line of the load reading database host `other` from the start,
    // or going on there, since `mark`; -1 none.
    long loadOnOther(int other, size_t mark) const {
        const long read =
            mP->waitLine("hub", "location load reads database host " + hostText(other), 1000, mark);
        return read >= 0 ? read : mP->waitLine("hub", kLoadOnOther, 1000, mark);
    }

    // The hub's lines since `mark` that hold `text`.
    size_t hubCount(const std::string& text, size_t mark) const {
        return countFrom(mP->lines("hub"), text, mark);
    }

    size_t mHad = 0; // the HA daemon's lines before the hub's last start
};

// ------------------------------------------------------------------------
// A host that fails every statement across an activation.

class FailingHost : public Signal, public ::testing::WithParamInterface<bool> {};

// Loaded tables (pre-filled rows), the hub and the worker on one database
// host, as DBHA names it (host 1 alone, host 2 with a mate); that host
// takes connections and fails every statement from before the activation on
// (a cluster with a mate: standby, then active; alone: the hub killed and
// started again on its segment, DBHA naming it that host), the other host
// healthy. The decision needs no wait, and a DOZOR inserts ten keys and
// deletes ten (half of them its own, half loaded ones) five times a second
// for the run's seconds: no request is left unanswered, every insert and
// every delete sent from 5 s after the ACTIVE is answered with success, and
// the passes (one made due halfway by DBRM's links reset) go on on the
// other host rather than fail (or start there: the replay of what DBRM's
// link did not take may leave the failing host first; a key's parked row,
// reached on a connection of its own, leaves no host). Every change answered with success reaches
// the rows of the host that answers. Then, the host still failing, the
// segment is lost (the hub and the worker killed, the segment removed, the
// hub started again, DBHA naming it the failing host, and made active): the
// load goes on on the other host before the user port opens and brings back
// every key answered with success and none deleted. The failing host took
// none of DBRM's writes meanwhile: its rows are behind, and the process
// knows it: a host that answers holds the mark that it missed changes (an
// activation's load reads the other). Then the host serves again: the
// load's marker row is gone from both hosts, the passes are quiet, and the
// rows of the host that stayed healthy hold the keys answered with success
// and none deleted.
TEST_P(FailingHost, DeletesAreAnsweredAndAFreshLoadOnTheOtherHostBringsBackNoDeletedKey) {
    const bool mate = GetParam();
    const long seconds = sizeFromEnv("VORM_E2E_FAILING_SECONDS", 25, 5);
    const long perSecond = 5; // cycles: an insert and a delete of ten keys each
    const long cycles = perSecond * seconds;
    const long preN = 5 * cycles + 500;
    const std::string v = mate ? "_mate" : "_alone";
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(kLevel, true, std::max(100000L, 4 * (preN + 10 * cycles)), mate));
    const std::vector<LocRow> pre =
        seedRows(keysOf("sip:pre-%06ld@fail.test", 0, preN), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");
    // Both on the host that is to fail, as DBHA names it.
    const int host = mate ? 2 : 1;
    const int other = 3 - host;
    ASSERT_NO_FATAL_FAILURE(dbhaNames(host - 1));
    for (const char* name : {"hub", "worker"})
        ASSERT_EQ(mainHost(name), host) << mP->logPath(name);

    // The host fails from before the activation on.
    size_t mark = 0;
    size_t workerMark = mP->lines("worker").size();
    Clock::time_point activeAt;
    if (mate) {
        mark = hubLines();
        mP->haCommand("status 1 standby");
        ASSERT_GE(mP->waitLine("hub", "Do Deact BcmCall Check", 10000, mark), 0)
            << mP->logPath("hub");
        ASSERT_TRUE(mP->dbHostFailing(host, true));
        mark = hubLines();
        activeAt = Clock::now();
        mP->haCommand("status 1 active");
        ASSERT_GE(mP->waitLine("hub", kWholeStamp, 20000, mark), 0) << mP->logPath("hub");
    } else {
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(mP->dbHostFailing(host, true));
        mark = startHubOn(host);
        ASSERT_FALSE(HasFailure());
        activeAt = activateNow();
        ASSERT_GE(mP->waitLine("hub", kWholeAlone, 20000, mark), 0) << mP->logPath("hub");
    }
    ASSERT_TRUE(mP->waitHubServing(30000)) << mP->logPath("hub");
    const long activeToServingMs = msSince(activeAt);
    EXPECT_EQ(hubCount(kWaits, mark), 0u)
        << "the decision waited with a host answering: " << mP->logPath("hub");

    // The DOZOR's run: each cycle inserts ten keys and deletes five keys
    // inserted two cycles before and five loaded ones.
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> mine = keysOf("sip:new-%06ld@fail.test", 0, 10 * cycles);
    for (long c = 0; c < cycles; c++) {
        dozor.add(sldCtrlTypeInsert,
                  std::vector<std::string>(mine.begin() + 10 * c, mine.begin() + 10 * c + 10));
        std::vector<std::string> del;
        for (long k = 0; c >= 2 && k < 10; k += 2)
            del.push_back(mine[(size_t)(10 * (c - 2) + k)]);
        for (long k = 0; k < 5; k++)
            del.push_back(pre[(size_t)(5 * c + k)].key);
        dozor.add(sldCtrlTypeDelete, del);
    }
    dozor.window(50);
    dozor.rate(2.0 * perSecond);
    dozor.start();
    // Halfway, DBRM's links reset: the pass due at its return starts on the
    // failing host.
    ASSERT_TRUE(waitFor((int)(seconds + 30) * 1000,
                        [&] { return dozor.sent() >= dozor.requests().size() / 2; }));
    ASSERT_TRUE(mP->command("dbrm", "reset"));
    const bool allAnswered = waitFor((int)(seconds + 60) * 1000, [&] {
        return dozor.answered() == dozor.requests().size() || dozor.closed();
    });
    dozor.stop();
    EXPECT_TRUE(allAnswered) << dozor.answered() << " of " << dozor.requests().size()
                             << " requests answered";
    EXPECT_FALSE(dozor.closed()) << dozor.error();
    const std::vector<CtrlReq> reqs = dozor.requests();
    const Answers a = answersOf(reqs, 10000);
    EXPECT_EQ(a.unanswered, 0u) << "requests never answered";
    size_t insFailed = 0, early = 0, late = 0, deletes = 0;
    std::string firstLate;
    const Clock::time_point from = activeAt + std::chrono::seconds(5);
    for (const CtrlReq& r : reqs)
        for (size_t k = 0; k < r.ok.size() && k < r.keys.size(); k++) {
            if (r.type == sldCtrlTypeInsert) {
                insFailed += r.ok[k] ? 0 : 1;
                continue;
            }
            deletes++;
            if (r.ok[k])
                continue;
            if (r.sent < from)
                early++;
            else if (late++ == 0)
                firstLate = r.keys[k];
        }
    EXPECT_EQ(insFailed, 0u) << "inserts answered with failure";
    EXPECT_EQ(late, 0u) << "deletes sent 5 s or more after the ACTIVE refused, first " << firstLate;
    EXPECT_GT(a.gone.size(), (size_t)(5 * cycles)) << "too few deletes answered with success";
    const std::vector<std::string> w = mP->lines("worker");
    EXPECT_EQ(countFrom(w, kPassFailed, workerMark), 0u)
        << "passes failed with a host answering: " << mP->logPath("worker");
    // The failing host is left for the other: by a pass that goes on there,
    // or first by a statement by key (the write by key of what DBRM's link
    // did not take or did not apply, an update or a delete of the key's
    // rows): it failed there and went to the other host, and the passes then
    // start there.
    const size_t passesMoved =
        countFrom(w, kPassOnOther, workerMark) + hubCount(kPassOnOther, mark);
    size_t ctrlMoved = 0;
    for (size_t i = workerMark; i < w.size(); i++)
        ctrlMoved += (contains(w[i], "mUpdateByKey> FAIL") || contains(w[i], "mDelete> FAIL")) &&
                     (contains(w[i], "AND mRowId < " + std::to_string(kStampRowId)) ||
                      contains(w[i], "AND mIdentity='"));
    EXPECT_GE(passesMoved + ctrlMoved, 1u)
        << "nothing went on on the other host: " << mP->logPath("worker");

    std::set<std::string> present, gone;
    presentAndGone(a, pre, &present, &gone);
    EXPECT_TRUE(rowsFollow(other, gone, present, 60000))
        << "changes answered with success missing from the rows of database host " << other;

    // The segment lost, the host still failing.
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(removeSegment(*mP));
    const Clock::time_point lostAt = Clock::now();
    mark = startHubOn(host);
    ASSERT_FALSE(HasFailure());
    activateNow();
    ASSERT_TRUE(mP->waitHubServing(60000)) << mP->logPath("hub");
    std::string totals;
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kTotals, 1000, mark, &totals), 0) << mP->logPath("hub");
    const long reloadMs = msSince(lostAt);
    EXPECT_EQ(hubCount(kWaits, mark), 0u) << mP->logPath("hub");
    // The load left the failing host before the user port opened: it read
    // the other from the start (the failing one answered none of its
    // questions), or went on there.
    const long onOther = loadOnOther(other, mark);
    EXPECT_GE(onOther, 0) << "no line for the load reading or going on on the other host: "
                          << mP->logPath("hub");
    EXPECT_LT(onOther, mP->waitLine("hub", kPortOpens, 1000, mark)) << mP->logPath("hub");
    EXPECT_EQ(atol(totals.c_str() + totals.find(kTotals) + strlen(kTotals)), (long)present.size())
        << totals;
    expectKeys("the segment loaded with a host failing", segmentSet(), gone, present);
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    // The failing host is behind, and older.
    {
        const Seen s = compare(keysIn(locations(*mP, host)), gone, present);
        EXPECT_GT(s.back + s.missing, 0u)
            << "database host " << host << " took changes while failing";
    }
    EXPECT_TRUE(markedOn(other, host)) << "the failing host is not marked as having missed changes";

    // The host serves again.
    workerMark = mP->lines("worker").size();
    const size_t backMark = hubLines();
    ASSERT_TRUE(mP->dbHostFailing(host, false));
    if (hubCount(kMarkerLeft, mark) > 0) {
        // The marker's retry (its delay doubled at most three times by now).
        EXPECT_GE(mP->waitLine("hub", kMarkerGone, 90000, backMark), 0) << mP->logPath("hub");
    }
    for (int h : {1, 2})
        EXPECT_TRUE(waitFor(10000, [&] { return !markerOn(h); }))
            << "database host " << h << " keeps the load's marker row";
    EXPECT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");
    EXPECT_TRUE(rowsFollow(other, gone, present, 30000)) << mP->logPath("worker");
    expectKeys("the rows of database host " + std::to_string(other), keysIn(locations(*mP, other)),
               gone, present);

    e2e::figure("failingHostDeletesRefusedBefore5s" + v, (double)early, "keys");
    e2e::figure("failingHostDeletesRefusedFrom5s" + v, (double)late, "keys");
    e2e::figure("failingHostDeletesAnswered" + v, (double)deletes, "keys");
    e2e::figure("failingHostWorstAnswerMs" + v, (double)a.maxMs, "ms");
    e2e::figure("failingHostActiveToServingMs" + v, (double)activeToServingMs, "ms");
    e2e::figure("failingHostPassesMovedToTheOtherHost" + v, (double)passesMoved, "passes");
    e2e::figure("failingHostSegmentLostToLoadedMs" + v, (double)reloadMs,
                "ms, kill to the load's end, " + std::to_string(present.size()) + " keys");
}

INSTANTIATE_TEST_SUITE_P(DoubtSignal, FailingHost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Mate" : "Alone");
                         });

// ------------------------------------------------------------------------
// A fresh load whose first host takes no write, or fails every statement.

enum class Fault { full, failing };

void PrintTo(Fault f, std::ostream* os) {
    *os << (f == Fault::full ? "disk full" : "failing");
}

class FirstHost : public Signal, public ::testing::WithParamInterface<Fault> {};

// Rows written into both database files, the hub and the worker killed and
// the segment removed; the hub started again, and once its start-up has
// reached its database, DBHA names it a host, which then takes no write
// (disk full), or fails every statement; then the ACTIVE. From the moment the user port
// accepts, a DOZOR searches every loaded key: none is answered "not
// found", as the load went on on the other host before the port opened.
// Then the host serves again: the marker row is gone from both hosts and
// both keep every row.
TEST_P(FirstHost, NoLoadedKeyIsAnsweredNotFoundOnceTheUserPortAccepts) {
    const Fault fault = GetParam();
    const long n = sizeFromEnv("VORM_E2E_FIRST_HOST_ROWS", 20000, 100);
    const std::string v = fault == Fault::full ? "_full" : "_failing";
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 2 * n)));
    const std::vector<std::string> keys = keysOf("sip:fh-%07ld@first.test", 0, n);
    seedRows(keys, [](long i) { return i; });
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(removeSegment(*mP));
    // The host DBHA names the hub, the one its load tries first: host 1
    // for the full disk, host 2 for the failing one.
    const int first = fault == Fault::full ? 1 : 2;
    const size_t mark = startHubOn(first);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(fault == Fault::full ? mP->dbHostFull(first, true)
                                     : mP->dbHostFailing(first, true));
    const Clock::time_point activeAt = activateNow();
    long portMs = -1;
    for (; msSince(activeAt) < 120000; sleepMs(5)) {
        const int fd = connectTo(mP->vip(), mP->userPort(), 200);
        if (fd >= 0) {
            close(fd);
            portMs = msSince(activeAt);
            break;
        }
    }
    ASSERT_GE(portMs, 0) << "the user port never accepted: " << mP->logPath("hub");
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    const Clock::time_point searchAt = Clock::now();
    addKeys(dozor, sldCtrlTypeSearch, keys);
    ASSERT_TRUE(answerAll(dozor, 120000)) << dozor.error();
    const long searchMs = msSince(searchAt);
    size_t notFound = 0;
    std::string firstNotFound;
    for (const CtrlReq& r : dozor.requests())
        for (size_t k = 0; k < r.keys.size(); k++)
            if ((k >= r.ok.size() || !r.ok[k]) && notFound++ == 0)
                firstNotFound = r.keys[k];
    EXPECT_EQ(notFound, 0u) << "loaded keys answered \"not found\", first " << firstNotFound << " ("
                            << mP->logPath("hub") << ")";

    const long onOther = loadOnOther(3 - first, mark);
    EXPECT_GE(onOther, 0) << "no line for the load reading or going on on the other host: "
                          << mP->logPath("hub");
    EXPECT_LT(onOther, mP->waitLine("hub", kPortOpens, 1000, mark)) << mP->logPath("hub");
    std::string totals;
    EXPECT_GE(mP->waitLine("hub", kTotals, 1000, mark, &totals), 0) << mP->logPath("hub");
    EXPECT_TRUE(contains(totals, kTotals + std::to_string(n) + " loaded")) << totals;
    EXPECT_EQ(hubCount(kWaits, mark), 0u) << mP->logPath("hub");

    // The host serves again.
    const size_t backMark = hubLines();
    ASSERT_TRUE(fault == Fault::full ? mP->dbHostFull(first, false)
                                     : mP->dbHostFailing(first, false));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    if (hubCount(kMarkerLeft, mark) > 0) {
        EXPECT_GE(mP->waitLine("hub", kMarkerGone, 90000, backMark), 0) << mP->logPath("hub");
    }
    for (int h : {1, 2}) {
        EXPECT_TRUE(waitFor(10000, [&] { return !markerOn(h); }))
            << "database host " << h << " keeps the load's marker row";
        EXPECT_EQ(locations(*mP, h).size(), (size_t)n) << "rows of database host " << h;
    }
    EXPECT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 120000))
        << mP->logPath("worker");

    e2e::figure("firstHostActiveToUserPortMs" + v, (double)portMs,
                "ms from ACTIVE to the user port accepting, " + std::to_string(n) + " rows");
    e2e::figure("firstHostSearchAllMs" + v, (double)searchMs,
                "ms for a DOZOR's search of every loaded key");
}

INSTANTIATE_TEST_SUITE_P(DoubtSignal, FirstHost, ::testing::Values(Fault::full, Fault::failing),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                             return std::string(i.param == Fault::full ? "DiskFull"
                                                                       : "FailsEveryStatement");
                         });

// ------------------------------------------------------------------------
// A load's marker row that only the returning host holds.

enum class Delete { atOnce, owedAcrossRestarts, owedWhileTheRestartCannotSeeIt };

void PrintTo(Delete d, std::ostream* os) {
    *os << (d == Delete::atOnce               ? "at once"
            : d == Delete::owedAcrossRestarts ? "owed across restarts"
                                              : "owed while the restart cannot see it");
}

class MarkerOnOneHost : public Signal, public ::testing::WithParamInterface<Delete> {
  protected:
    // A load's marker row of another host's segment.
    // Another host's marker, its key saying every host took its write.
    static std::string foreignMarker() {
        return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID, mRowId, mIdentity, mVCID, mInst) "
               "VALUES (1, " +
               std::to_string(kMarkerRowId) + ", '" + markerEveryKey() + "', 9, 4242)";
    }
};

// A cluster with a mate, loaded; a DOZOR deletes every fourth key, each
// answered with success, and their rows go. With the hub killed, the
// mate's stamp is written into both database files (the tables are judged
// not whole and filled at the next activation), another host's marker row
// (its key: taken by every host) into database host 2's file only, behind
// the replication: a delete that host missed; and the deleted keys' rows
// back into both files, so that a load resumed over the tables would bring
// them back. The hub started again on its segment and made active says
// that host 1, which took the marker and lacks it, proves the load
// finished, and keeps its tables: no load resumes, no key deleted with
// success is back in the segment, and their rows stay only past the
// entries (kept). The marker goes from host 2:
// - at once;
// - host 2 taking no write at the activation (disk full): the delete fails
//   there and is said; the hub and the worker killed, host 2 takes writes
//   again, both started again and the hub made active: the marker is gone;
// - the same, but host 2 fails every statement at the second activation
//   (it may hold a marker host 1 missed): a doubt, the tables and the
//   marker kept; once host 2 serves again, host 1's lack proves the load
//   finished and the marker goes.
TEST_P(MarkerOnOneHost, TheHostThatTookItAndLacksItProvesTheLoadFinished) {
    const Delete how = GetParam();
    const long n = sizeFromEnv("VORM_E2E_MARKER_KEYS", 2000, 100);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 4 * n), true));
    const std::vector<LocRow> own =
        seedRows(keysOf("sip:mk-%06ld@marker.test", 0, n), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");

    std::vector<std::string> dels;
    for (long i = 0; i < n; i += 4)
        dels.push_back(own[(size_t)i].key);
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeDelete, dels);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    ASSERT_EQ(a.failedKeys, 0u) << "deletes refused over whole tables";
    std::set<std::string> present, gone;
    presentAndGone(a, own, &present, &gone);
    ASSERT_EQ(gone.size(), dels.size());
    for (int h : {1, 2})
        ASSERT_TRUE(rowsFollow(h, gone, present, 30000))
            << "rows of deleted keys left on database host " << h;

    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    std::string why;
    ASSERT_TRUE(execBoth(*mP, stampTo(2), &why)) << why;
    ASSERT_TRUE(execOn(*mP, 2, foreignMarker(), &why)) << why;
    ASSERT_TRUE(markerOn(2) && !markerOn(1));
    for (int h : {1, 2})
        for (long i = 0; i < n; i += 4) {
            const LocRow& r = own[(size_t)i];
            ASSERT_TRUE(execOn(*mP, h,
                               "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID, mRowId, mIdentity, "
                               "mVCID, mInst) VALUES (1, " +
                                   std::to_string(r.rowId) + ", '" + r.key + "', " +
                                   std::to_string(r.vc) + ", " + std::to_string(r.inst) + ")",
                               &why))
                << why;
        }
    const bool owed = how != Delete::atOnce;
    if (owed) {
        ASSERT_TRUE(mP->dbHostFull(2, true));
    }
    size_t mark = startHubOn(0);
    ASSERT_FALSE(HasFailure());
    activateNow();
    size_t workerMark = mP->lines("worker").size();
    ASSERT_TRUE(mP->waitHubServing(30000)) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kFinished, 10000, mark), 0) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub",
                           "location tables not whole (another host has mirrored since this one): "
                           "nothing is loaded",
                           10000, mark),
              0)
        << mP->logPath("hub");
    EXPECT_EQ(hubCount(kResumed, mark), 0u) << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    EXPECT_TRUE(waitFor(60000,
                        [&] {
                            return hubCount(kParked, mark) +
                                       countFrom(mP->lines("worker"), kParked, workerMark) >
                                   0;
                        }))
        << "the tables' first pass never ended: " << mP->logPath("worker");
    EXPECT_EQ(mP->segmentCount("uid"), (long)present.size())
        << "the tables were not kept as they were";
    expectKeys("the segment", segmentSet(), gone, present);
    // The deleted keys' rows are kept past the entries, where no load takes
    // them and no request by row id reaches them.
    auto atEntries = [&](int h) {
        std::set<std::string> keys;
        for (const auto& kv : locations(*mP, h))
            if (kv.second.rowId < kSetAsideRowId)
                keys.insert(kv.first);
        return keys;
    };
    // Host 1 serves throughout; host 2 may take no write here.
    EXPECT_TRUE(waitFor(30000, [&] { return atEntries(1).size() == present.size(); }))
        << "database host 1 keeps rows of deleted keys at entries";
    expectKeys("the rows at entries of database host 1", atEntries(1), gone, present);
    expectKeys("the rows of database host 2", keysIn(locations(*mP, 2)), {}, present);

    if (!owed) {
        EXPECT_TRUE(waitFor(10000, [&] { return !markerOn(2); }))
            << "database host 2 keeps the marker row: " << mP->logPath("hub");
        EXPECT_EQ(hubCount(kMarkerLeft, mark), 0u) << mP->logPath("hub");
        EXPECT_FALSE(markerOn(1));
        return;
    }

    // Host 2 took no write: the delete is owed.
    std::string left;
    EXPECT_GE(mP->waitLine("hub", kMarkerLeft, 10000, mark, &left), 0) << mP->logPath("hub");
    EXPECT_TRUE(contains(left, kMarkerLeft + hostText(2) + " ")) << left;
    EXPECT_TRUE(markerOn(2)) << "the marker row went from a host that takes no write";
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(mP->dbHostFull(2, false));
    const bool unseen = how == Delete::owedWhileTheRestartCannotSeeIt;
    if (unseen) {
        ASSERT_TRUE(mP->dbHostFailing(2, true));
    }
    mark = startHubOn(0);
    ASSERT_FALSE(HasFailure());
    activateNow();
    ASSERT_TRUE(mP->waitHubServing(30000)) << mP->logPath("hub");
    // A host that does not answer may hold a marker the other missed: a
    // doubt, which keeps the tables and the marker until it answers.
    ASSERT_GE(
        mP->waitLine("hub", unseen ? kDoubtNoAnswer : "location tables not whole (", 10000, mark),
        0)
        << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    if (unseen) {
        EXPECT_EQ(hubCount(kFinished, mark), 0u)
            << "a decision saw the marker on a host that fails every statement: "
            << mP->logPath("hub");
        EXPECT_TRUE(markerOn(2));
        const size_t backMark = hubLines();
        const Clock::time_point back = Clock::now();
        ASSERT_TRUE(mP->dbHostFailing(2, false));
        // The doubt is asked again every 5 s, then 10 s, by now: host 1
        // took the marker and lacks it, so the load had finished.
        EXPECT_GE(mP->waitLine("hub",
                               "location load doubt settled: a database host that took the "
                               "marker row lacks it",
                               30000, backMark),
                  0)
            << mP->logPath("hub");
        EXPECT_GE(mP->waitLine("hub", kMarkerGone, 30000, backMark), 0) << mP->logPath("hub");
        e2e::figure("markerOwedGoneAfterTheHostServesMs", (double)msSince(back),
                    "ms from database host 2 serving again to the marker row gone");
    }
    EXPECT_TRUE(waitFor(10000, [&] { return !markerOn(2) && !markerOn(1); }))
        << "the marker row the segment owed a delete is still there: " << mP->logPath("hub");
    EXPECT_EQ(hubCount(kResumed, mark), 0u) << mP->logPath("hub");
    EXPECT_EQ(mP->segmentCount("uid"), (long)present.size());
    expectKeys("the segment after the restart", segmentSet(), gone, present);
    expectKeys("the rows at entries of database host 1 after the restart", atEntries(1), gone,
               present);
    expectKeys("the rows of database host 2 after the restart", keysIn(locations(*mP, 2)), {},
               present);
}

INSTANTIATE_TEST_SUITE_P(DoubtSignal, MarkerOnOneHost,
                         ::testing::Values(Delete::atOnce, Delete::owedAcrossRestarts,
                                           Delete::owedWhileTheRestartCannotSeeIt),
                         [](const ::testing::TestParamInfo<Delete>& i) {
                             switch (i.param) {
                             case Delete::atOnce:
                                 return std::string("DeletedAtOnce");
                             case Delete::owedAcrossRestarts:
                                 return std::string("OwedAcrossRestarts");
                             default:
                                 return std::string("OwedWhileTheRestartCannotSeeIt");
                             }
                         });

} // namespace
