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

#include <csignal>
#include <cstdio>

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

} // namespace
