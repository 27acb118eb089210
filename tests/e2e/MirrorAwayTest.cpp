// DBRM away for 3 s while a DOZOR churns inserts and deletes, the worker
// executing table control over tables of 800,000 rows (a pass reads them
// for far longer than the scenario waits): once DBRM is back, the changes
// answered meanwhile are written by key before the pass, so the segment
// lost 0.3 s after that (the hub and the worker killed, the segment
// removed, the hub started afresh and loading from the database) loses
// nothing: every key answered as inserted (and not deleted since) has its
// row and is found after the reload, no key answered as deleted is back.
//
// The same holds for a segment lost while DBRM is still away, once the
// worker has written by key what only its segment held: each change within
// a tick of its answer, and the requests DBRM read and never applied once
// its link has ended, or with its link up, once the worker has seen it
// apply nothing for a while. And it holds past the record's bound, where
// the database takes its writes late: table control waits for them rather
// than the record being dropped.
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kReplayed = "keys written to the database by key from the segment";

class MirrorAway : public Scenario {
  protected:
    // The answers of reqs within boundMs, less the keys of requests sent and
    // never answered (the user stopped): such a request may have been
    // executed, and its key changed either way.
    static Answers settled(const std::vector<CtrlReq>& reqs, long boundMs = 600000) {
        std::set<std::string> open;
        for (const CtrlReq& r : reqs)
            if (r.sent != Clock::time_point{} && !r.isAnswered)
                open.insert(r.keys.begin(), r.keys.end());
        Answers a = answersOf(reqs, boundMs);
        for (const std::string& k : open) {
            a.present.erase(k);
            a.gone.erase(k);
        }
        return a;
    }
    // A DOZOR's churn of n rounds: two inserts, then a delete of the first
    // key inserted `lag` rounds before (0: this round's), the keys
    // sip:a<part>-N@<domain> and sip:b<part>-N@<domain>: keys that stay and
    // keys answered as deleted all through, some of them mirrored before an
    // outage that begins `lag` rounds or more after the start.
    ZurUser& churn(const std::string& tag, xui8 idx, long n, long lag, const std::string& part,
                   const std::string& domain) {
        ZurUser& u = addUser(tag, idx);
        auto key = [&](const char* ab, long i) {
            char k[96];
            snprintf(k, sizeof k, "sip:%s%s-%06ld@%s", ab, part.c_str(), i, domain.c_str());
            return std::string(k);
        };
        for (long i = 0; i < n; i++) {
            u.add(sldCtrlTypeInsert, {key("a", i)});
            u.add(sldCtrlTypeInsert, {key("b", i)});
            if (i >= lag)
                u.add(sldCtrlTypeDelete, {key("a", i - lag)});
        }
        u.window(20);
        u.rate(500);
        return u;
    }
    // The churn started and answered `answered` times, past the worker's
    // start hold (its first pass done): an outage after it is one of a
    // worker that runs, not of one that starts.
    void churnPastTheWorkersStart(ZurUser& dozor, size_t answered) {
        dozor.start();
        ASSERT_TRUE(waitFor(30000, [&] { return dozor.answered() >= answered; }))
            << mP->logPath("hub");
        ASSERT_GE(mP->waitLine("worker", "location reconciliation done", 120000,
                               lastStart(mP->lines("worker"))),
                  0)
            << mP->logPath("worker");
    }
    // DBRM refuses handshakes and resets its links, until the worker saw
    // its link go; *worker: the worker's line count before.
    void dbrmAway(size_t* worker) {
        *worker = mP->lines("worker").size();
        ASSERT_TRUE(mP->command("dbrm", "auth refuse"));
        ASSERT_TRUE(mP->command("dbrm", "reset"));
        ASSERT_GE(mP->waitLine("worker", "with DBRM", 10000, *worker), 0) << mP->logPath("worker");
    }
    // Every key answered as inserted (and not deleted since) has its row on
    // host 1 and is in the hub's segment (found after the reload); no key
    // answered as deleted has a row. The counts, for the figures.
    void expectNothingLost(const Answers& a, size_t* lostOut = nullptr, size_t* backOut = nullptr) {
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
        if (lostOut != nullptr)
            *lostOut = lost;
        if (backOut != nullptr)
            *backOut = back;
    }
};

TEST_F(MirrorAway, ChangesAnsweredWhileDbrmIsAwaySurviveTheSegmentLostAfterItsReturn) {
    const long seeded = 800000;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 1000000));
    // Rows the load places: the pass after DBRM's return reads them all.
    seedRows(keysOf("sip:seed-%06ld@away.test", 0, seeded), [](long i) { return i; });
    const size_t mark = restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    ZurUser& dozor = churn("dozor", 1, 3000, 0, "", "away.test");
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(churnPastTheWorkersStart(dozor, 600));

    // DBRM away for 3 s.
    size_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(dbrmAway(&worker));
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
    EXPECT_GT(away, 100u) << "changes answered while DBRM was away";
    expectNothingLost(settled(dozor.requests()));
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
        ZurUser& dozor = churn(tag, (xui8)(1 + round), 1000, 0, std::to_string(round), "lost.test");
        round++;
        size_t worker = mP->lines("worker").size();
        if (c.readNotApplied) {
            ASSERT_TRUE(mP->command("dbrm", "lag 600000"));
        } else {
            ASSERT_NO_FATAL_FAILURE(dbrmAway(&worker));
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
        auto answered = [&](long boundMs) { return settled(dozor.requests(), boundMs); };
        // Every answered change in the rows of host 1.
        auto written = [&] {
            const Answers a = answered(600000);
            const std::vector<std::string> r = locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
            const std::set<std::string> rows(r.begin(), r.end());
            size_t lost = 0;
            firstNotIn(a.present, rows, &lost);
            for (const std::string& k : a.gone)
                lost += rows.count(k);
            return lost == 0;
        };
        if (c.linkStays) {
            // The worker sees DBRM apply nothing and writes what it holds
            // by key, its link never ending (its stall limit is 30 s); then
            // DBRM drops what it held, unapplied.
            ASSERT_GE(mP->waitLine("worker", "DBRM applied no location change sent", 10000, worker),
                      0)
                << mP->logPath("worker");
            EXPECT_TRUE(waitFor(20000, written))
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
        // The segment lost, DBRM still away, once the worker has written by
        // key what only its segment held: the requests DBRM read and never
        // applied go at the link's end, oldest first, a statement each,
        // which a loaded machine may take seconds over. A key the worker
        // never writes keeps the wait from ending and fails the checks below.
        EXPECT_TRUE(waitFor(60000, written))
            << "answered changes not in the rows of host 1 after 60 s with DBRM away ("
            << mP->logPath("worker") << ")";
        // A restart that fails fails the checks below.
        restartFresh(true);
        ASSERT_TRUE(mP->command("dbrm", "auth ok"));

        // No request waits for the worker's start (its grace is 5 s).
        const Answers a = answered(5000);
        EXPECT_EQ(a.over, 0u) << a.firstOver;
        // Some 1,500 requests answered cover 1,000 keys; the keys of those
        // in flight when the user stopped (its window of 20) are left out.
        EXPECT_GT(a.present.size() + a.gone.size(), 900u);
        expectNothingLost(a);
    }
}

// More keys changed while DBRM is away than the record of changes not
// mirrored holds (its bound set small), while no database host takes its
// writes for a moment: the worker's table control waits at the bound
// instead of dropping the record, goes on once the hosts are back and the
// record is written below its low mark, and the segment lost a second
// after the last answer, DBRM still away, loses nothing answered.
TEST_F(MirrorAway, ChangesPastTheRecordsBoundSurviveTheSegmentLost) {
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(kLevel, true, 100000, false, {{"SLD_UNMIRRORED_MAX_KEYS", "300"}}));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    ASSERT_GE(mP->waitLine("worker", "location reconciliation done", 120000,
                           lastStart(mP->lines("worker"))),
              0)
        << mP->logPath("worker");
    EXPECT_GE(
        mP->waitLine("worker", "SLD_UNMIRRORED_MAX_KEYS 300", 1000, lastStart(mP->lines("worker"))),
        0)
        << mP->logPath("worker");
    ZurUser& dozor = churn("dozor", 1, 1500, 0, "", "bound.test");
    ASSERT_FALSE(HasFailure());

    size_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(dbrmAway(&worker));
    // No database host takes the record's writes until it is at its bound.
    ASSERT_TRUE(mP->dbHostDown(1, true));
    ASSERT_TRUE(mP->dbHostDown(2, true));
    dozor.start();
    const long held = mP->waitLine("worker", "record of location changes not mirrored at 300 keys",
                                   30000, worker);
    EXPECT_TRUE(mP->dbHostDown(1, false));
    EXPECT_TRUE(mP->dbHostDown(2, false));
    ASSERT_GE(held, 0) << mP->logPath("worker");
    ASSERT_GE(mP->waitLine("worker", "record of location changes not mirrored below 225 keys",
                           30000, worker),
              0)
        << mP->logPath("worker");
    ASSERT_TRUE(waitFor(60000, [&] { return dozor.answered() >= 3000; })) << mP->logPath("worker");
    dozor.stop();
    // The mirror's own path takes about a second: the segment lost then,
    // DBRM still away.
    sleepMs(1000);
    const std::vector<std::string> wl = mP->lines("worker");
    EXPECT_EQ(countFrom(wl, "their record is dropped", worker), 0u) << mP->logPath("worker");
    EXPECT_EQ(countFrom(wl, "no database host took a write of the record", worker), 0u)
        << mP->logPath("worker");
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(mP->command("dbrm", "auth ok"));

    const Answers a = settled(dozor.requests());
    EXPECT_GT(a.present.size() + a.gone.size(), 1500u) << "more keys than the record holds";
    expectNothingLost(a);
}

// DBRM away under a churn while the database hosts answer: the worker
// writes its record of changes not mirrored by key as it fills. DBRM comes
// back; the record's rest is written by key before the pass, and the hub
// and the worker are frozen together and killed around that replay, the
// segment removed. Both are started again and the hub loads afresh: every
// key answered as inserted (and not deleted since) has its row and is
// found after the reload, no key answered as deleted is back. Each case in
// a cluster alone and in one with a mate.
struct ReplayCase {
    const char* name;
    // For part of the outage another client's transaction holds both
    // hosts' write locks (every write waits its busy time and fails, reads
    // go on): the record grows meanwhile. The locks go while DBRM is still
    // away, and the segment is lost once the worker says the outage's keys
    // are written by key. Else the segment is lost 0.3 s after DBRM's
    // return, inside the replay or just after it.
    bool hostsLocked;
};
void PrintTo(const ReplayCase& c, std::ostream* os) {
    *os << c.name;
}

const ReplayCase kReplayCases[] = {
    {"KilledRightAfterDbrmsReturn", false},
    {"HostsLockedForPartOfTheOutage", true},
};

class MirrorAwayReplay : public MirrorAway,
                         public ::testing::WithParamInterface<std::tuple<bool, ReplayCase>> {
  protected:
    // Both hosts' write locks held by a transaction of this process.
    bool lockHosts(std::string* why) {
        for (int host : {1, 2}) {
            sqlite3* db = nullptr;
            if (sqlite3_open(mP->dbPath(host).c_str(), &db) != SQLITE_OK) {
                *why = "cannot open " + mP->dbPath(host);
                sqlite3_close(db);
                return false;
            }
            mLocks.push_back(db);
            sqlite3_busy_timeout(db, 10000);
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
                *why = "no write lock on " + mP->dbPath(host) + ": " + sqlite3_errmsg(db);
                return false;
            }
        }
        return true;
    }
    void unlockHosts() {
        for (sqlite3* db : mLocks) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        mLocks.clear();
    }
    void TearDown() override {
        unlockHosts();
        MirrorAway::TearDown();
    }

    // Keys of the user's requests sent in [from, to) and answered with
    // success: inserted and not deleted since, and deleted and not
    // inserted since, as of now.
    static void changedIn(const ZurUser& u, Clock::time_point from, Clock::time_point to,
                          std::set<std::string>* inserted, std::set<std::string>* deleted) {
        const std::vector<CtrlReq> reqs = u.requests();
        const Answers a = answersOf(reqs, 600000);
        for (const CtrlReq& q : reqs)
            if (q.sent >= from && q.sent < to && q.isAnswered)
                for (const std::string& k : q.keys)
                    if ((q.type == sldCtrlTypeInsert ? a.present : a.gone).count(k) != 0)
                        (q.type == sldCtrlTypeInsert ? inserted : deleted)->insert(k);
    }

    // How many of keys have a row on either host.
    size_t withRow(const std::set<std::string>& keys) const {
        size_t n = 0;
        std::set<std::string> seen;
        for (int host : {1, 2})
            for (const std::string& k : mP->dbColumn(host, kUidTbl, "mIdentity"))
                if (keys.count(k) != 0 && seen.insert(k).second)
                    n++;
        return n;
    }

    std::vector<sqlite3*> mLocks;
};

TEST_P(MirrorAwayReplay, ChangesAnsweredWhileDbrmIsAwaySurviveTheSegmentLostAroundTheReplay) {
    const bool mate = std::get<0>(GetParam());
    const ReplayCase c = std::get<1>(GetParam());
    const std::string v = std::string(mate ? "_mate_" : "_alone_") + c.name;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 100000, mate));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    // A delete follows its insert 200 rounds later: the first deletes
    // answered while DBRM is away are of keys it had mirrored.
    ZurUser& dozor = churn("dozor", 1, 6000, 200, "", "replay.test");
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(churnPastTheWorkersStart(dozor, 800));

    size_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(dbrmAway(&worker));
    const Clock::time_point away = Clock::now();
    const size_t during = dozor.answered();
    // The hosts answer: the record is written by key as it fills.
    std::set<std::string> inserted, deleted;
    ASSERT_TRUE(waitFor(30000,
                        [&] {
                            inserted.clear();
                            deleted.clear();
                            changedIn(dozor, away, Clock::now(), &inserted, &deleted);
                            return withRow(inserted) > 0;
                        }))
        << "nothing written by key while DBRM was away: " << mP->logPath("worker");

    size_t lockedInserts = 0, deletesOwed = 0;
    if (c.hostsLocked) {
        ASSERT_TRUE(waitFor(30000, [&] { return dozor.answered() - during >= 300; }))
            << mP->logPath("worker");
        std::string why;
        ASSERT_TRUE(lockHosts(&why)) << why;
        const Clock::time_point locked = Clock::now();
        const size_t atLock = dozor.answered();
        ASSERT_GE(mP->waitLine("worker", "no database host took the write of", 30000, worker), 0)
            << "the record was written by key: " << mP->logPath("worker");
        ASSERT_TRUE(waitFor(120000, [&] { return dozor.answered() - atLock >= 1000; }))
            << dozor.answered() - atLock
            << " answered while the hosts were locked: " << mP->logPath("worker");
        // Keys inserted with success under the locks: rows only a write by
        // key can give; and keys deleted with success then whose rows are
        // still there: rows only a write by key can delete.
        std::set<std::string> recorded, unlinked;
        changedIn(dozor, locked, Clock::now(), &recorded, &unlinked);
        lockedInserts = recorded.size();
        ASSERT_GT(lockedInserts, 200u);
        ASSERT_EQ(withRow(recorded), 0u) << "rows written while both hosts were locked";
        deletesOwed = withRow(unlinked);
        EXPECT_GT(deletesOwed, 0u) << "no delete of a mirrored key while the hosts were locked";
        // The locks go, DBRM still away: the record is written by key again.
        unlockHosts();
        ASSERT_TRUE(waitFor(30000, [&] { return withRow(recorded) > 0; }))
            << "nothing written by key once the hosts answered again: " << mP->logPath("worker");
    } else {
        ASSERT_TRUE(waitFor(120000, [&] { return dozor.answered() - during >= 3000; }))
            << dozor.answered() - during
            << " answered while DBRM was away: " << mP->logPath("worker");
    }
    // The churn ends with the outage: a change answered after DBRM's return
    // is mirrored at once, not the replay's.
    dozor.stop();
    const size_t answeredAway = dozor.answered() - during;
    inserted.clear();
    deleted.clear();
    changedIn(dozor, away, Clock::now(), &inserted, &deleted);
    const size_t owedAtReturn = inserted.size() - withRow(inserted);

    // DBRM back: the replay takes the record's rest at its return, before
    // the pass that its return makes due says so.
    ASSERT_TRUE(mP->command("dbrm", "auth ok"));
    ASSERT_GE(mP->waitLine("worker", "location reconciliation due: DBRM CONNECTED", 60000, worker),
              0)
        << mP->logPath("worker");
    if (c.hostsLocked) {
        ASSERT_GE(mP->waitLine("worker", kReplayed, 30000, worker), 0) << mP->logPath("worker");
    } else {
        // Inside the replay where there is one left (a short one may be
        // over: the segment lost then is the same loss to survive).
        sleepMs(300);
    }
    const pid_t hubPid = pidOf(*mP, "hub"), workerPid = pidOf(*mP, "worker");
    ASSERT_GT(hubPid, 0);
    ASSERT_GT(workerPid, 0);
    ::kill(workerPid, SIGSTOP);
    ::kill(hubPid, SIGSTOP);
    const size_t replayOver = countFrom(mP->lines("worker"), kReplayed, worker);
    EXPECT_EQ(countFrom(mP->lines("worker"),
                        "DBRM link away: location changes not mirrored are recorded by key",
                        worker),
              1u)
        << mP->logPath("worker");
    // The segment lost with both processes; the hub loads the rows.
    restartFresh(true);
    ASSERT_FALSE(HasFailure());

    size_t lost = 0, back = 0;
    expectNothingLost(settled(dozor.requests()), &lost, &back);
    e2e::figure("replayAnsweredWhileAway" + v, (double)answeredAway, "changes");
    e2e::figure(
        "replayInsertsOwedAtReturn" + v, (double)owedAtReturn,
        "keys inserted while DBRM was away, no row yet as it was let back (written on until its "
        "link is up)");
    e2e::figure("replayOverAtTheKill" + v, (double)replayOver, "lines saying so");
    if (c.hostsLocked) {
        e2e::figure("replayInsertedWhileLocked" + v, (double)lockedInserts, "keys");
        e2e::figure("replayDeletesOwedWhileLocked" + v, (double)deletesOwed,
                    "keys deleted while the hosts were locked, their rows still there");
    }
    e2e::figure("replayInsertsLost" + v, (double)lost, "keys");
    e2e::figure("replayDeletesBack" + v, (double)back, "keys");
}

INSTANTIATE_TEST_SUITE_P(MirrorAway, MirrorAwayReplay,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kReplayCases)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, ReplayCase>>& i) {
                             return std::string(std::get<0>(i.param) ? "Mate_" : "Alone_") +
                                    std::get<1>(i.param).name;
                         });

} // namespace
