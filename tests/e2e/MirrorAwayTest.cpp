// DBRM away for 3 s while a DOZOR churns inserts and deletes, the worker
// executing table control over tables of 800,000 rows (a pass reads them
// for far longer than the scenario waits): once DBRM is back, the changes
// answered meanwhile are written by key before the pass, so the segment
// lost 0.3 s after that (the hub and the worker killed, the segment
// removed, the hub started afresh and loading from the database) loses
// nothing: every key answered as inserted (and not deleted since) has its
// row and is found after the reload, no key answered as deleted is back.
//
// The same holds for a segment lost while DBRM is still away, a second
// after the last change was answered: the worker writes each change by key
// within a tick of its answer, and the requests DBRM read and never
// applied are written by key once its link has ended, or with its link up,
// once the worker has seen it apply nothing for a while.
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kReplayed = "keys written to the database by key from the segment";

class MirrorAway : public Scenario {};

TEST_F(MirrorAway, ChangesAnsweredWhileDbrmIsAwaySurviveTheSegmentLostAfterItsReturn) {
    const long seeded = 800000;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 1000000));
    // Rows the load places: the pass after DBRM's return reads them all.
    seedRows(keysOf("sip:seed-%06ld@away.test", 0, seeded), [](long i) { return i; });
    const size_t mark = restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    // Two inserts, then a delete of the first of them: keys that stay and
    // keys answered as deleted all through the churn.
    const long n = 3000;
    for (long i = 0; i < n; i++) {
        char a[64], b[64];
        snprintf(a, sizeof a, "sip:a-%06ld@away.test", i);
        snprintf(b, sizeof b, "sip:b-%06ld@away.test", i);
        dozor.add(sldCtrlTypeInsert, {a});
        dozor.add(sldCtrlTypeInsert, {b});
        dozor.add(sldCtrlTypeDelete, {a});
    }
    dozor.window(20);
    dozor.rate(500);
    dozor.start();
    ASSERT_TRUE(waitFor(30000, [&] { return dozor.answered() >= 600; })) << mP->logPath("hub");
    // Past the worker's start hold (its first pass done): the outage below
    // is one of a worker that runs, not of one that starts.
    ASSERT_GE(mP->waitLine("worker", "location reconciliation done", 120000,
                           lastStart(mP->lines("worker"))),
              0)
        << mP->logPath("worker");

    // DBRM refuses handshakes and resets its links for 3 s.
    const size_t worker = mP->lines("worker").size();
    ASSERT_TRUE(mP->command("dbrm", "auth refuse"));
    ASSERT_TRUE(mP->command("dbrm", "reset"));
    ASSERT_GE(mP->waitLine("worker", "with DBRM", 10000, worker), 0) << mP->logPath("worker");
    const size_t during = dozor.answered();
    sleepMs(3000);
    // The churn ends with the outage: a change answered after DBRM's return
    // is mirrored at once, and one still in the killed worker's socket
    // would be the reconciliation's (the kill's window, not this one's).
    dozor.stop();
    const size_t away = dozor.answered() - during;
    ASSERT_TRUE(mP->command("dbrm", "auth ok"));
    ASSERT_GE(mP->waitLine("worker", "IpcConnState_CONNECTED with DBRM", 30000, worker), 0)
        << mP->logPath("worker");
    ASSERT_GE(mP->waitLine("worker", kReplayed, 30000, worker), 0) << mP->logPath("worker");
    sleepMs(300);
    EXPECT_EQ(countFrom(mP->lines("worker"),
                        "DBRM link away: location changes not mirrored are recorded by key",
                        worker),
              1u)
        << mP->logPath("worker");

    // The segment lost with both processes; the hub loads the rows.
    restartFresh(false);
    ASSERT_FALSE(HasFailure());
    const std::vector<CtrlReq> reqs = dozor.requests();
    Answers a = answersOf(reqs, 600000);
    // A request sent and never answered (the user stopped) may have been
    // executed: its key may have changed either way.
    for (const CtrlReq& q : reqs)
        if (q.sent != Clock::time_point{} && !q.isAnswered)
            for (const std::string& k : q.keys) {
                a.present.erase(k);
                a.gone.erase(k);
            }
    EXPECT_GT(away, 100u) << "changes answered while DBRM was away";
    const std::vector<std::string> r = locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
    const std::set<std::string> rows(r.begin(), r.end());
    size_t lost = 0, back = 0;
    const std::string firstLost = firstNotIn(a.present, rows, &lost);
    std::string firstBack;
    for (const std::string& k : a.gone)
        if (rows.count(k) != 0 && back++ == 0)
            firstBack = k;
    EXPECT_EQ(lost, 0u) << "answered inserts without a row, first " << firstLost << " of "
                        << a.present.size() << " (" << mP->logPath("worker") << ")";
    EXPECT_EQ(back, 0u) << "answered deletes back, first " << firstBack << " of " << a.gone.size();
    // Found after the reload: the hub's segment holds the same keys.
    const std::vector<std::string> s = mP->segmentKeys("uid");
    const std::set<std::string> seg(s.begin(), s.end());
    size_t notFound = 0;
    const std::string firstNotFound = firstNotIn(a.present, seg, &notFound);
    EXPECT_EQ(notFound, 0u) << "first " << firstNotFound;
    (void)mark;
}

TEST_F(MirrorAway, ChangesAnsweredSurviveTheSegmentLostWhileDbrmIsStillAway) {
    struct Case {
        const char* name;
        // DBRM reads the churn's requests and holds them; it goes with them
        // after the churn, having applied none. Else it is away before.
        bool readNotApplied;
        // The worker killed in the middle of the churn and started again:
        // the hub writes by key what the worker may not have written, before
        // table control goes to the new worker, which holds nothing for a
        // link that is not there.
        bool workerRestarted;
        // DBRM reads the churn's requests and holds them with its link up:
        // the segment is lost while it still holds them.
        bool linkStays;
    };
    const Case cases[] = {
        {"changes answered while DBRM is away", false, false, false},
        {"changes DBRM read and never applied before it went", true, false, false},
        {"changes answered around a worker restarted while DBRM is away", false, true, false},
        {"changes DBRM holds unapplied with its link up", true, false, true},
    };
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 100000));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the worker's start hold: its first pass done.
        ASSERT_GE(mP->waitLine("worker", "location reconciliation done", 120000,
                               lastStart(mP->lines("worker"))),
                  0)
            << mP->logPath("worker");
        const std::string tag = "dozor" + std::to_string(round);
        // A user that could not register fails the wait for its answers.
        ZurUser& dozor = addUser(tag, (xui8)(1 + round));
        const long n = 1000;
        for (long i = 0; i < n; i++) {
            char a[64], b[64];
            snprintf(a, sizeof a, "sip:a%d-%06ld@lost.test", round, i);
            snprintf(b, sizeof b, "sip:b%d-%06ld@lost.test", round, i);
            dozor.add(sldCtrlTypeInsert, {a});
            dozor.add(sldCtrlTypeInsert, {b});
            dozor.add(sldCtrlTypeDelete, {a});
        }
        round++;
        dozor.window(20);
        dozor.rate(500);
        const size_t worker = mP->lines("worker").size();
        if (c.readNotApplied) {
            ASSERT_TRUE(mP->command("dbrm", "lag 600000"));
        } else {
            ASSERT_TRUE(mP->command("dbrm", "auth refuse"));
            ASSERT_TRUE(mP->command("dbrm", "reset"));
            ASSERT_GE(mP->waitLine("worker", "with DBRM", 10000, worker), 0)
                << mP->logPath("worker");
        }
        dozor.start();
        if (c.workerRestarted) {
            ASSERT_TRUE(waitFor(30000, [&] { return dozor.answered() >= 600; }))
                << mP->logPath("worker");
            ASSERT_TRUE(mP->kill("worker", SIGKILL));
            ASSERT_NO_FATAL_FAILURE(workerLinked());
        }
        ASSERT_TRUE(waitFor(30000, [&] { return dozor.answered() >= 1500; }))
            << mP->logPath("worker");
        dozor.stop();
        if (c.linkStays) {
            // The worker sees DBRM apply nothing and writes what it holds
            // by key, its link never ending (its stall limit is 30 s); then
            // DBRM drops what it held, unapplied.
            ASSERT_GE(mP->waitLine("worker", "DBRM applied no location change sent", 10000, worker),
                      0)
                << mP->logPath("worker");
            EXPECT_TRUE(waitFor(20000,
                                [&] {
                                    const std::vector<CtrlReq> reqs = dozor.requests();
                                    Answers a = answersOf(reqs, 5000);
                                    // Keys of requests never answered may have changed either way.
                                    for (const CtrlReq& q : reqs)
                                        if (q.sent != Clock::time_point{} && !q.isAnswered)
                                            for (const std::string& k : q.keys) {
                                                a.present.erase(k);
                                                a.gone.erase(k);
                                            }
                                    const std::vector<std::string> r =
                                        locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
                                    const std::set<std::string> rows(r.begin(), r.end());
                                    size_t lost = 0;
                                    firstNotIn(a.present, rows, &lost);
                                    for (const std::string& k : a.gone)
                                        lost += rows.count(k);
                                    return lost == 0;
                                }))
                << "the answered changes DBRM holds did not reach the database by key: "
                << mP->logPath("worker");
            ASSERT_TRUE(mP->command("dbrm", "mirror off"));
            ASSERT_TRUE(mP->command("dbrm", "lag 0"));
            ASSERT_TRUE(mP->command("dbrm", "mirror on"));
            EXPECT_EQ(countFrom(mP->lines("worker"), "with DBRM", worker), 0u)
                << mP->logPath("worker");
        } else if (c.readNotApplied) {
            // Its links end, and what it held is dropped unapplied.
            ASSERT_TRUE(mP->command("dbrm", "auth refuse"));
            ASSERT_TRUE(mP->command("dbrm", "reset"));
            ASSERT_TRUE(mP->command("dbrm", "mirror off"));
            ASSERT_TRUE(mP->command("dbrm", "lag 0"));
            ASSERT_TRUE(mP->command("dbrm", "mirror on"));
            ASSERT_GE(mP->waitLine("worker", "with DBRM", 10000, worker), 0)
                << mP->logPath("worker");
        }
        // The mirror's own path takes about a second: the segment lost then,
        // DBRM still away.
        if (!c.linkStays)
            sleepMs(1000);
        // A restart that fails fails the checks below.
        restartFresh(true);
        ASSERT_TRUE(mP->command("dbrm", "auth ok"));

        // Keys of requests sent and never answered (the user stopped) may
        // have changed either way: left out.
        std::set<std::string> open;
        const std::vector<CtrlReq> reqs = dozor.requests();
        for (const CtrlReq& r : reqs)
            if (r.sent != Clock::time_point{} && !r.isAnswered)
                open.insert(r.keys.begin(), r.keys.end());
        // No request waits for the worker's start (its grace is 5 s).
        Answers a = answersOf(reqs, 5000);
        EXPECT_EQ(a.over, 0u) << a.firstOver;
        for (const std::string& k : open) {
            a.present.erase(k);
            a.gone.erase(k);
        }
        // Some 1,500 requests answered cover 1,000 keys; the keys of those
        // in flight when the user stopped (its window of 20) are left out.
        EXPECT_GT(a.present.size() + a.gone.size(), 900u);
        const std::vector<std::string> r = locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
        const std::set<std::string> rows(r.begin(), r.end());
        size_t lost = 0, back = 0;
        const std::string firstLost = firstNotIn(a.present, rows, &lost);
        std::string firstBack;
        for (const std::string& k : a.gone)
            if (rows.count(k) != 0 && back++ == 0)
                firstBack = k;
        EXPECT_EQ(lost, 0u) << "answered inserts without a row, first " << firstLost << " of "
                            << a.present.size() << " (" << mP->logPath("worker") << ")";
        EXPECT_EQ(back, 0u) << "answered deletes back, first " << firstBack << " of "
                            << a.gone.size();
        const std::vector<std::string> s = mP->segmentKeys("uid");
        const std::set<std::string> seg(s.begin(), s.end());
        size_t notFound = 0;
        const std::string firstNotFound = firstNotIn(a.present, seg, &notFound);
        EXPECT_EQ(notFound, 0u) << "first " << firstNotFound;
    }
}

} // namespace
