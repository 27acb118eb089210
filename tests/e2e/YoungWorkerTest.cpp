// A worker in its first seconds holds table control until its first pass
// starts, and that pass waits for the hub's mark that its tables are
// complete. Seen from outside, no request should wait for the worker's
// youth: a DOZOR that sends an insert every 20 ms without waiting for the
// answers, from the user port's opening with a worker started 1 s before
// the ACTIVE, and from the end of the hand-back around a worker restart,
// has each answered within a bound, until the worker's start grace (5 s)
// is over.
//
// The bound checked is loose (VORM_E2E_YOUNG_BOUND_MS, 500 ms by default),
// so that it holds on a machine other builds keep busy; the slowest answer
// of each run is written as a figure (within 100 ms on an idle machine; a
// wait for the worker's once-a-second look at the mark came to 650-900 ms).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>

namespace {

using namespace e2e;

// How long the worker's start grace lasts, and how long past it the user
// goes on.
const long kGraceMs = 5000;
const long kPastGraceMs = 500;

class YoungWorker : public Scenario {
  protected:
    // A DOZOR paced at one insert every 20 ms, its answers not waited for,
    // sending from now on; prefix names its keys.
    ZurUser& pacedUser(const std::string& prefix, long inserts) {
        ZurUser& u = addUser("dozor", 1);
        for (long i = 0; i < inserts; i++) {
            char k[64];
            snprintf(k, sizeof k, "sip:%s-%05ld@young.test", prefix.c_str(), i);
            u.add(sldCtrlTypeInsert, {k});
        }
        u.window(1000);
        u.rate(50);
        u.start();
        return u;
    }
    // Once every request u sent in [from, to) is answered (the user then
    // stops): their slowest answer, checked against the loose bound and
    // written as a figure.
    void judge(ZurUser& u, Clock::time_point from, Clock::time_point to, const std::string& name) {
        auto window = [&] {
            std::vector<CtrlReq> reqs;
            for (const CtrlReq& r : u.requests())
                if (r.sent != Clock::time_point{} && r.sent >= from && r.sent < to)
                    reqs.push_back(r);
            return reqs;
        };
        EXPECT_TRUE(waitFor(10000, [&] {
            for (const CtrlReq& r : window())
                if (!r.isAnswered)
                    return u.closed();
            return true;
        }));
        u.stop();
        const std::vector<CtrlReq> reqs = window();
        const long bound = sizeFromEnv("VORM_E2E_YOUNG_BOUND_MS", 500, 1);
        const Answers a = answersOf(reqs, bound);
        EXPECT_GE(reqs.size(), (size_t)((kGraceMs - 1000) / 20)) << "too few requests to judge";
        EXPECT_EQ(a.unanswered, 0u);
        EXPECT_EQ(a.failedKeys, 0u) << "inserts answered with failure";
        EXPECT_EQ(a.over, 0u) << "answers later than " << bound << " ms, first: " << a.firstOver
                              << " (" << mP->logPath("worker") << ")";
        EXPECT_FALSE(u.closed()) << u.error();
        e2e::figure(name + "MaxAnswerMs", (double)a.maxMs, "ms, the slowest answer");
        e2e::figure(name + "Requests", (double)reqs.size(), "requests judged");
    }
    // The worker of the last start ran its first pass: the requests judged
    // went to a young worker, not around it.
    void firstPassRan(size_t workerFrom) {
        EXPECT_GE(mP->waitLine("worker", "location reconciliation start", 10000, workerFrom), 0)
            << mP->logPath("worker");
        EXPECT_EQ(countFrom(mP->lines("hub"), "worker link lost", mHubFrom), 0u)
            << "the worker's link went meanwhile: " << mP->logPath("hub");
    }
    size_t mHubFrom = 0;
};

// The hub and the worker started again over a fresh segment; the worker
// 1 s before the ACTIVE, linked and taken by the standby hub by then.
TEST_F(YoungWorker, APacedUserFromThePortsOpeningWaitsForNoTick) {
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(removeSegment(*mP));
    mHubFrom = hubLines();
    const size_t workerFrom = mP->lines("worker").size();
    const size_t had = hadMark(*mP);
    std::string why;
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_GE(mP->waitLine("hub", "IpcConnState_CONNECTED with DBRM", 30000, mHubFrom), 0)
        << mP->logPath("hub");
    ASSERT_TRUE(mP->startWorker(&why)) << why;
    // The worker's start as its own log tells: its reconciliation made,
    // its first pass due (a once-a-second look counted from about then
    // would have come just before the ACTIVE).
    std::string due;
    ASSERT_GE(
        mP->waitLine("worker", "location reconciliation due: worker start", 5000, workerFrom, &due),
        0)
        << mP->logPath("worker");
    const Clock::time_point born = steadyOf(lineSeconds(due));
    ASSERT_GE(mP->waitLine("worker", "taken by the hub", 5000, workerFrom), 0)
        << "the standby hub did not take the worker: " << mP->logPath("worker");
    // The scenario's own time: the ACTIVE a second after the worker's start.
    while (msSince(born) < 1000)
        sleepMs(1);
    ASSERT_TRUE(activateNoWait(*mP, had, 30000)) << mP->logPath("hub");
    const long activeMs = msSince(born);
    while (msSince(born) < 30000) {
        const int fd = connectTo(mP->vip(), mP->userPort(), 200);
        if (fd >= 0) {
            close(fd);
            break;
        }
        sleepMs(5);
    }
    const long openMs = msSince(born);
    ASSERT_LT(openMs, kGraceMs - 1000) << "the port opened too late to see the worker young";
    const Clock::time_point from = Clock::now();
    ZurUser& u = pacedUser("open", 1000);
    ASSERT_FALSE(HasFailure());
    while (msSince(born) < kGraceMs + kPastGraceMs && !u.closed())
        sleepMs(20);
    judge(u, from, Clock::now(), "portOpening");
    firstPassRan(workerFrom);
    e2e::figure("portOpeningActiveMs", (double)activeMs, "ms after the worker's start");
    e2e::figure("portOpeningOpenMs", (double)openMs, "ms after the worker's start");
}

// The worker killed while the paced user sends: the hub answers what it
// owed from the tables and executes nothing for the hand-back, then
// executes table control itself; a new worker starts, links and takes
// over. Judged from the hand-back's end on: what waits for the hand-back
// waits by design.
TEST_F(YoungWorker, APacedUserAcrossAWorkerRestartWaitsForNoTick) {
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));
    ASSERT_GE(mP->waitLine("worker", "taken by the hub", 20000), 0) << mP->logPath("worker");
    ZurUser& u = pacedUser("restart", 1000);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitFor(5000, [&] { return u.answered() >= 20; })) << mP->logPath("hub");

    const size_t mark = hubLines();
    const size_t workerFrom = mP->lines("worker").size();
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_GE(mP->waitLine("hub", "the hub executes table control", 5000, mark), 0)
        << mP->logPath("hub");
    const Clock::time_point from = Clock::now();
    mHubFrom = hubLines();
    std::string why;
    ASSERT_TRUE(mP->startWorker(&why)) << why;
    const Clock::time_point born = Clock::now();
    ASSERT_GE(mP->waitLine("worker", "taken by the hub", 5000, workerFrom), 0)
        << mP->logPath("worker");
    while (msSince(born) < kGraceMs + kPastGraceMs && !u.closed())
        sleepMs(20);
    judge(u, from, Clock::now(), "workerRestart");
    firstPassRan(workerFrom);
}

// A worker's first pass over many rows while two DOZORs insert at a
// steady rate (a request of ten new keys every 20 ms each: 1,000 keys a
// second) and DBRM writes every change. The rows are seeded into the
// database and loaded by the hub over a fresh segment; once the passes of
// the worker started then are quiet, the users insert, the worker is
// killed and started again (the hub executes table control meanwhile),
// and the new worker's first pass reads every row. The users go on until
// 10 s after that pass has ended; then no pass has failed, every request
// was answered, and each one sent before the kill or from the pass's start
// on was answered with success within a loose bound
// (VORM_E2E_FIRST_PASS_BOUND_MS, 2 s by default). The figures: the slowest
// answer, and the keys answered a second before the kill, during the pass
// and after it. At the production log level, as the figures are.
// VORM_E2E_FIRST_PASS_ROWS sets the rows (200,000 by default).
TEST_F(YoungWorker, SteadyInsertsAnsweredInTimeDuringAFirstPassOverManyRows) {
    const long rows = sizeFromEnv("VORM_E2E_FIRST_PASS_ROWS", 200000, 1000);
    const long bound = sizeFromEnv("VORM_E2E_FIRST_PASS_BOUND_MS", 2000, 1);
    const long afterMs = 10000;
    const int users = 2, keysPerRequest = 10;
    const double requestsPerSecond = 50;
    // Room for the rows and for what the users insert within the test's
    // time-out.
    const long room = (long)(users * keysPerRequest * requestsPerSecond * 300);
    ASSERT_NO_FATAL_FAILURE(startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO",
                                          true, rows + room));
    seedRows(keysOf("sip:row-%07ld@first.test", 0, rows), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(mP->segmentCount("uid"), rows) << mP->logPath("hub");
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 120000))
        << "the first passes did not end: " << mP->logPath("worker");
    // The production level, for the running processes and the worker to
    // come (its INFO lines, one a mirror request, would rotate its log).
    {
        std::ofstream f(mP->options().runDir + "/PELO_LOG_LEVEL.ini");
        f << vormlocal::logLevelFileText(vormlocal::kProductionLogLevel);
    }
    ASSERT_NO_FATAL_FAILURE(productionLevel());

    std::vector<ZurUser*> pumps;
    for (int u = 0; u < users; u++) {
        ZurUser& z = addUser("dozor" + std::to_string(u), (xui8)(1 + u));
        for (long i = 0; i < room / users; i += keysPerRequest) {
            std::vector<std::string> keys;
            for (int k = 0; k < keysPerRequest; k++) {
                char b[64];
                snprintf(b, sizeof b, "sip:u%d-%07ld@first.test", u, i + k);
                keys.push_back(b);
            }
            z.add(sldCtrlTypeInsert, keys);
        }
        z.window(1000);
        z.rate(requestsPerSecond);
        pumps.push_back(&z);
    }
    ASSERT_FALSE(HasFailure());
    const Clock::time_point usersStart = Clock::now();
    for (ZurUser* z : pumps)
        z->start();
    // Some seconds of the steady state first.
    ASSERT_TRUE(waitFor(30000, [&] {
        for (ZurUser* z : pumps)
            if (z->answered() < (size_t)(3 * requestsPerSecond))
                return false;
        return true;
    })) << mP->logPath("worker");

    const size_t hubFrom = hubLines();
    const size_t workerFrom = mP->lines("worker").size();
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_GE(mP->waitLine("hub", "the hub executes table control", 10000, hubFrom), 0)
        << mP->logPath("hub");
    std::string why;
    ASSERT_TRUE(mP->startWorker(&why)) << why;
    ASSERT_GE(mP->waitLine("worker", "taken by the hub", 20000, workerFrom), 0)
        << mP->logPath("worker");
    std::string done;
    ASSERT_GE(mP->waitLine("worker", "location reconciliation done in", 120000, workerFrom, &done),
              0)
        << "the first pass did not end: " << mP->logPath("worker");
    const Clock::time_point passEnd = steadyOf(lineSeconds(done));
    while (msSince(passEnd) < afterMs)
        sleepMs(20);
    for (ZurUser* z : pumps)
        z->window(0);
    const Clock::time_point stopped = Clock::now();
    // Every request sent answered, or the user closed.
    EXPECT_TRUE(waitFor(2 * bound + 5000, [&] {
        for (ZurUser* z : pumps)
            if (z->answered() < z->sent() && !z->closed())
                return false;
        return true;
    }));
    for (ZurUser* z : pumps)
        z->stop();

    const std::vector<std::string> wl = mP->lines("worker");
    EXPECT_EQ(countFrom(wl, "location reconciliation failed", workerFrom), 0u)
        << mP->logPath("worker");
    // The first pass that completed (one dropped or stopped before it
    // started over).
    PassSpan first;
    size_t startedOver = 0;
    for (const PassSpan& ps : passSpans(wl, workerFrom)) {
        if (ps.ms >= 0) {
            first = ps;
            break;
        }
        startedOver++;
    }
    ASSERT_GE(first.ms, 0) << "no pass completed: " << mP->logPath("worker");
    EXPECT_GE(passCounter(first.counters, 0, "read"), rows) << first.counters;
    const Clock::time_point passStart = steadyOf(first.start);

    // Each answer against the bound, but for the requests the kill met:
    // those sent from the kill until the new worker's pass starts wait for
    // the hand-back and the hand-over (the pass waits for the hub's mark
    // that ends it), and those the killed worker owed are answered from
    // the tables, by design. The keys answered with success before the
    // kill, and those of requests sent since the pass started answered
    // during it and after it.
    long maxMs = 0, maxDuringMs = 0, maxAroundKillMs = 0;
    size_t over = 0, unanswered = 0, failed = 0, failedAroundKill = 0, judged = 0;
    size_t sentDuring = 0, keysBefore = 0, keysDuring = 0, keysAfter = 0;
    std::string firstOver;
    for (ZurUser* z : pumps) {
        EXPECT_FALSE(z->closed()) << z->tag() << ": " << z->error();
        for (const CtrlReq& r : z->requests()) {
            if (r.sent == Clock::time_point{})
                continue;
            if (!r.isAnswered) {
                unanswered++;
                continue;
            }
            const long ms =
                (long)std::chrono::duration_cast<std::chrono::milliseconds>(r.answered - r.sent)
                    .count();
            size_t ok = 0;
            for (bool k : r.ok)
                ok += k ? 1 : 0;
            if (r.answered >= killed && r.sent < passStart) {
                maxAroundKillMs = std::max(maxAroundKillMs, ms);
                failedAroundKill += r.ok.size() - ok;
                continue;
            }
            judged++;
            maxMs = std::max(maxMs, ms);
            const bool inPass = r.answered >= passStart && r.answered < passEnd;
            if (r.sent >= passStart && r.sent < passEnd)
                sentDuring++;
            if (inPass)
                maxDuringMs = std::max(maxDuringMs, ms);
            if (ms > bound && over++ == 0)
                firstOver =
                    z->tag() + " request of " + r.keys.front() + ": " + std::to_string(ms) + " ms";
            failed += r.ok.size() - ok;
            if (r.answered < killed)
                keysBefore += ok;
            else if (inPass)
                keysDuring += ok;
            else if (r.answered >= passEnd)
                keysAfter += ok;
        }
    }
    EXPECT_GE(sentDuring, 10u) << "too few requests sent during the pass to judge";
    EXPECT_GT(judged, 0u);
    EXPECT_EQ(unanswered, 0u) << "requests never answered";
    EXPECT_EQ(failed, 0u) << "keys answered with failure";
    EXPECT_EQ(over, 0u) << "answers later than " << bound << " ms, first: " << firstOver << " ("
                        << mP->logPath("worker") << ")";
    auto perSecond = [](size_t keys, Clock::time_point from, Clock::time_point to) {
        const double s = std::chrono::duration<double>(to - from).count();
        return s > 0 ? (double)keys / s : 0.0;
    };
    e2e::figure("firstPassMs", (double)first.ms,
                "ms for the worker's first pass over " + std::to_string(rows) + " rows");
    e2e::figure("firstPassMaxAnswerMs", (double)maxMs, "ms, the slowest answer");
    e2e::figure("firstPassMaxAnswerDuringPassMs", (double)maxDuringMs,
                "ms, the slowest answer during the pass");
    e2e::figure("firstPassKeysPerSecondBeforeTheKill", perSecond(keysBefore, usersStart, killed),
                "keys/s answered");
    e2e::figure("firstPassKeysPerSecondDuringThePass", perSecond(keysDuring, passStart, passEnd),
                "keys/s answered");
    e2e::figure("firstPassKeysPerSecondAfterThePass", perSecond(keysAfter, passEnd, stopped),
                "keys/s answered");
    e2e::figure("firstPassStartedOver", (double)startedOver, "passes dropped or stopped first");
    e2e::figure("firstPassMaxAnswerAroundTheKillMs", (double)maxAroundKillMs,
                "ms, the slowest answer to a request the kill met (sent before the pass)");
    e2e::figure("firstPassKeysFailedAroundTheKill", (double)failedAroundKill,
                "keys the killed worker owed, answered from the tables as not inserted");
    // The figures the scenario is run for, in one line.
    printf("first pass over %ld rows in %ld ms: %.0f keys/s answered during the pass, %.0f after "
           "it (%.0f before the kill); slowest answer %ld ms (%ld ms during the pass)\n",
           rows, first.ms, perSecond(keysDuring, passStart, passEnd),
           perSecond(keysAfter, passEnd, stopped), perSecond(keysBefore, usersStart, killed), maxMs,
           maxDuringMs);
    fflush(stdout);
}

} // namespace
