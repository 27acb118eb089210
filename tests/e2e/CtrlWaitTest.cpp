// Table control waits for its own user alone, seen from outside: while the
// hub's activation load waits for a database that is down, and while DBRM
// stands still, a DOZOR pipelines inserts and OutSIPMsgs go on reaching the
// spoke within 2 s, from another user or from the DOZOR itself until its
// own bound of kept requests is reached; every request is answered, no user
// is closed, and once the mirror settles every key answered with success is
// in the segment and in the rows of database host 1.
//
// VORM_E2E_WAIT_INSERTS sets the inserts of the load-wait scenario (5,000
// by default), VORM_E2E_STALL_INSERTS those of the DBRM
// stall (10,000 keys by default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <set>

namespace {

using namespace e2e;
using vormlocal::Platform;

class CtrlWait : public Scenario {};

// Database down at activation: the load waits for its retry and the hub
// executes table control itself, its changes kept off the mirror; then the
// database returns, the load completes, table control goes to the worker
// and the passes write the rows. A DOZOR pipelines inserts throughout (at
// most 1,000 unanswered, 400 a second, so that the stream spans every
// step), and OutSIPMsgs go every 200 ms from a second user, or from the
// DOZOR itself.
class LoadWait : public CtrlWait, public ::testing::WithParamInterface<bool> {};

TEST_P(LoadWait, OutSipMsgsFlowAndEveryRequestIsAnsweredWhileTheDatabaseIsDown) {
    const bool oneUser = GetParam();
    const long inserts = sizeFromEnv("VORM_E2E_WAIT_INSERTS", 5000, 100);
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));

    // The hub and the worker started again over a fresh segment (their
    // start-up waits for a database host), then both hosts go down before
    // the activation: the load fails and waits for its retry.
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(removeSegment(*mP));
    const size_t mark = hubLines();
    const size_t workerMark = mP->lines("worker").size();
    std::string why;
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_GE(mP->waitLine("hub", "IpcConnState_CONNECTED with DBRM", 30000, mark), 0)
        << mP->logPath("hub");
    ASSERT_TRUE(mP->startWorker(&why)) << why;
    ASSERT_GE(mP->waitLine("worker", "IpcConnState_CONNECTED with DBRM", 30000, workerMark), 0)
        << mP->logPath("worker");
    ASSERT_TRUE(mP->setDbHostDown(1, true));
    ASSERT_TRUE(mP->setDbHostDown(2, true));
    ASSERT_TRUE(mP->activateHub(30000, &why)) << why;
    ASSERT_GE(mP->waitLine("hub", "FAIL! loading... user location info. from CSM", 10000, mark), 0)
        << "the load did not wait for the database: " << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 20000, mark), 0)
        << "the worker never linked: " << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", "number of spoke 1", 20000, mark), 0)
        << "the spoke never linked: " << mP->logPath("hub");

    SpokeWatch watch(mP->options().runDir + "/spoke0.json");
    ZurUser& dozor = addUser("dozor", 1);
    ZurUser* sip = oneUser ? &dozor : &addUser("sip", 2);
    ASSERT_FALSE(HasFailure());
    for (long i = 0; i < inserts; i++) {
        char k[64];
        snprintf(k, sizeof k, "sip:w-%06ld@wait.test", i);
        dozor.add(sldCtrlTypeInsert, {k});
    }
    dozor.window(1000);
    dozor.rate(400);
    sip->sipEvery(200);
    const Clock::time_point t0 = Clock::now();
    dozor.start();
    if (!oneUser)
        sip->start();

    // A quarter of the stream against the hub alone, then the database
    // returns; the load completes at its next retry.
    for (Clock::time_point t = Clock::now();
         dozor.answered() < (size_t)inserts / 4 && msSince(t) < 30000;)
        sleepMs(20);
    const long downMs = msSince(t0);
    ASSERT_TRUE(mP->setDbHostDown(1, false));
    ASSERT_TRUE(mP->setDbHostDown(2, false));
    const long loaded = mP->waitLine("hub", kLoadedLine, 30000, mark);
    ASSERT_GE(loaded, 0) << "the load never completed: " << mP->logPath("hub");
    for (Clock::time_point t = Clock::now();
         dozor.answered() < (size_t)inserts && !dozor.closed() && msSince(t) < 120000;)
        sleepMs(50);
    const long streamMs = msSince(t0);

    // The mirror settles while OutSIPMsgs still go.
    Answers a = answersOf(dozor.requests(), 10000);
    const Clock::time_point t1 = Clock::now();
    EXPECT_TRUE(mirrorSettles(a, 60000, &why))
        << why << " (" << mP->logPath("worker") << ", " << mP->logPath("dbrm") << ")";
    const long settleMs = msSince(t1);
    sleepMs(1000);
    for (auto& u : mUsers)
        u->stop();
    sleepMs(100);

    a = answersOf(dozor.requests(), 10000);
    EXPECT_EQ(a.unanswered, 0u) << "of " << inserts;
    EXPECT_EQ(a.over, 0u) << "requests answered after 10 s, first: " << a.firstOver;
    EXPECT_EQ(a.failedKeys, 0u) << "inserts answered with failure";
    EXPECT_EQ(a.present.size(), (size_t)inserts);
    for (auto& u : mUsers)
        EXPECT_FALSE(u->closed()) << u->tag() << ": " << u->error();
    const std::vector<std::string> hub = mP->lines("hub");
    EXPECT_EQ(countFrom(hub, "watchdog [user=", mark), 0u) << mP->logPath("hub");
    // The passes wrote what the hub changed while the load waited.
    EXPECT_GE(countFrom(mP->lines("worker"), "location reconciliation done"), 1u)
        << mP->logPath("worker");

    // Every OutSIPMsg at the spoke within 2 s; from the DOZOR itself only
    // until the hub paused its reads for its bound of kept requests.
    Clock::time_point until = Clock::time_point::max();
    std::string pausedLine;
    const long paused =
        mP->waitLine("hub", "its reads pause until they drain", 0, mark, &pausedLine);
    if (oneUser && paused >= 0)
        until =
            mSteady0 + std::chrono::microseconds((long)((lineSeconds(pausedLine) - mDay0) * 1e6));
    const SipDelays d = sipDelays(sip->sips(), watch.seen(), 2000, t0, until);
    EXPECT_GE(d.count, 10u) << "too few OutSIPMsgs to judge";
    EXPECT_EQ(d.over, 0u) << "OutSIPMsgs later than 2 s at the spoke, first: " << d.firstOver
                          << " (" << mP->logPath("spoke0") << ")";
    const std::string v = oneUser ? "_oneUser" : "_twoUsers";
    e2e::figure("loadWaitMaxOutSipMs" + v, (double)d.maxMs, "ms, the slowest OutSIPMsg");
    e2e::figure("loadWaitMaxAnswerMs" + v, (double)a.maxMs, "ms, the slowest answer");
    e2e::figure("loadWaitDatabaseDownMs" + v, (double)downMs, "ms of the stream");
    e2e::figure("loadWaitStreamMs" + v, (double)streamMs, "ms");
    e2e::figure("loadWaitSettleMs" + v, (double)settleMs, "ms to rows = segment");
    if (oneUser)
        printf("figure: the DOZOR's reads were %s\n",
               paused >= 0 ? "paused for its bound" : "never paused");
}

INSTANTIATE_TEST_SUITE_P(CtrlWait, LoadWait, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "OneDozorSendsBoth" : "SipUserApart");
                         });

// DBRM stands still for 40 s (SIGSTOP) during a DOZOR's burst of pipelined
// inserts, ten keys each: the worker's queue to DBRM fills, table control
// waits (the DOZOR's requests are kept, then its reads pause), and after
// 30 s the worker gives the link up and asks for it again; its changes go
// unmirrored, counted once a second, until DBRM takes the new link and the
// passes write the rows. A second user sends an OutSIPMsg every 200 ms
// throughout. At a production log level, as the log growth is judged.
// The first DBRM outage of a worker's log from line `from` on: the line of
// its first failure (the link there but not up, or the message refused:
// the lines of the production level), its last count line and its total
// line (-1 for each that is missing), and the changes the last count and
// the total name.
struct Outage {
    long first = -1, lastCount = -1, total = -1;
    unsigned long long countedTotal = 0, totalChanges = 0;
};

Outage outageOf(const std::vector<std::string>& lines, size_t from) {
    Outage o;
    for (size_t i = from; i < lines.size() && o.total < 0; i++) {
        const std::string& l = lines[i];
        size_t at;
        if (o.first < 0 && (contains(l, "xdiSendIpcMsg> ERROR: DIR_CONN NOT_CONNECTED") ||
                            contains(l, "xdiSendIpcMsg> ipcDirectSend ERROR"))) {
            o.first = (long)i;
        } else if ((at = l.find("> no DBRM link: ")) != std::string::npos) {
            const size_t in = l.find(" ms [", at);
            if (in != std::string::npos &&
                sscanf(l.c_str() + in, " ms [%llu in this outage]", &o.countedTotal) == 1)
                o.lastCount = (long)i;
        } else if ((at = l.find("> DBRM link back: ")) != std::string::npos &&
                   sscanf(l.c_str() + at, "> DBRM link back: %llu changes", &o.totalChanges) == 1) {
            o.total = (long)i;
        }
    }
    return o;
}

TEST_F(CtrlWait, OutSipMsgsFlowWhileDbrmStandsStill) {
    const long keys = sizeFromEnv("VORM_E2E_STALL_INSERTS", 10000, 100);
    const int stallMs = 40000;
    // A stopped DBRM leaves the worker's socket buffer to the kernel, which
    // may grow it (and DBRM's) to several MiB and so take the whole burst
    // without the worker's queue ever waiting: this test's own network
    // namespace keeps TCP buffers to a few hundred KiB.
    for (const char* f : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        FILE* out = fopen(f, "w");
        if (out != nullptr) {
            fputs("4096 65536 262144", out);
            fclose(out);
        }
    }
    // INFO while the platform links up (the lines waited for), then the
    // production level.
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));
    ASSERT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 20000), 0)
        << "the worker never linked: " << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(productionLevel());

    SpokeWatch watch(mP->options().runDir + "/spoke0.json");
    ZurUser& dozor = addUser("dozor", 1);
    ZurUser& sip = addUser("sip", 2);
    ASSERT_FALSE(HasFailure());
    for (long i = 0; i < keys; i += 10) {
        std::vector<std::string> k;
        for (long j = i; j < i + 10 && j < keys; j++) {
            char b[64];
            snprintf(b, sizeof b, "sip:s-%06ld@stall.test", j);
            k.push_back(b);
        }
        dozor.add(sldCtrlTypeInsert, k);
    }
    const size_t requests = dozor.requests().size();
    dozor.window(requests);
    sip.sipEvery(200);
    const Clock::time_point t0 = Clock::now();
    sip.start();
    sleepMs(500);
    dozor.start();
    for (Clock::time_point t = Clock::now(); dozor.answered() < 100 && msSince(t) < 10000;)
        sleepMs(5);
    ASSERT_GE(dozor.answered(), 100u) << "the burst is not answered: " << mP->logPath("hub");

    // DBRM stands still in the middle of the burst.
    const size_t hubFrom = mP->lines("hub").size();
    const size_t workerFrom = mP->lines("worker").size();
    const pid_t dbrm = pidOf(*mP, "dbrm");
    ASSERT_GT(dbrm, 0);
    ::kill(dbrm, SIGSTOP);
    const size_t answeredAtStop = dozor.answered();
    sleepMs(stallMs);
    ::kill(dbrm, SIGCONT);
    const size_t answeredAtCont = dozor.answered();
    for (Clock::time_point t = Clock::now();
         dozor.answered() < requests && !dozor.closed() && msSince(t) < 120000;)
        sleepMs(50);

    std::string why;
    Answers a = answersOf(dozor.requests(), 60000);
    const Clock::time_point t1 = Clock::now();
    EXPECT_TRUE(mirrorSettles(a, 120000, &why))
        << why << " (" << mP->logPath("worker") << ", " << mP->logPath("dbrm") << ")";
    const long settleMs = msSince(t1);
    sleepMs(1000);
    for (auto& u : mUsers)
        u->stop();
    sleepMs(100);

    a = answersOf(dozor.requests(), 60000);
    EXPECT_EQ(a.unanswered, 0u) << "of " << requests;
    EXPECT_EQ(a.failedKeys, 0u) << "inserts answered with failure";
    EXPECT_EQ(a.present.size(), (size_t)keys);
    for (auto& u : mUsers)
        EXPECT_FALSE(u->closed()) << u->tag() << ": " << u->error();
    const std::vector<std::string> hub = mP->lines("hub");
    const std::vector<std::string> worker = mP->lines("worker");
    EXPECT_EQ(countFrom(hub, "watchdog [user="), 0u) << mP->logPath("hub");
    // The stall was felt: the worker gave up DBRM's link and went on
    // without it.
    EXPECT_GE(countFrom(worker, "DBRM took nothing for", workerFrom), 1u) << mP->logPath("worker");
    // The outage as its lines tell it, however fast its changes failed: the
    // first failure in full, then counts (the last one from the gate's
    // timer, whether or not a failure follows it), then the total, which
    // the last count already holds.
    const Outage o = outageOf(worker, workerFrom);
    EXPECT_GE(o.first, 0) << "no first failure; " << mP->logPath("worker");
    EXPECT_GT(o.lastCount, o.first)
        << "no count after the first failure; " << mP->logPath("worker");
    EXPECT_GT(o.total, o.lastCount) << "no total after the counts; " << mP->logPath("worker");
    EXPECT_EQ(o.countedTotal, o.totalChanges) << mP->logPath("worker");
    const size_t grown = hub.size() - hubFrom + worker.size() - workerFrom;
    EXPECT_LT(grown, 2000u) << "log lines of the hub and the worker since the stall ("
                            << mP->logPath("hub") << ", " << mP->logPath("worker") << ")";

    const SipDelays d = sipDelays(sip.sips(), watch.seen(), 2000, t0);
    EXPECT_GE(d.count, (size_t)(stallMs / 200)) << "too few OutSIPMsgs to judge";
    EXPECT_EQ(d.over, 0u) << "OutSIPMsgs later than 2 s at the spoke, first: " << d.firstOver
                          << " (" << mP->logPath("spoke0") << ")";
    e2e::figure("dbrmStallMaxOutSipMs", (double)d.maxMs, "ms, the slowest OutSIPMsg");
    e2e::figure("dbrmStallMaxAnswerMs", (double)a.maxMs, "ms, the slowest answer");
    e2e::figure("dbrmStallAnsweredDuringStall", (double)(answeredAtCont - answeredAtStop),
                "requests of ten keys");
    e2e::figure("dbrmStallLogLines", (double)grown, "lines of the hub and the worker");
    e2e::figure("dbrmStallSettleMs", (double)settleMs, "ms to rows = segment");
}

} // namespace
