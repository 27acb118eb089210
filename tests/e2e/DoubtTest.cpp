// The location tables in doubt, seen from outside.
// - One database host down (the other answering) across an activation: the
//   hub decides at once, a DOZOR's changes are answered and reach the
//   answering host, deletes are accepted, and the host that comes back is
//   caught up, without a load's marker row; with the segment lost after
//   the first pass, the load brings back every key answered with success
//   and none deleted.
// - Another host has mirrored since: requests right after the ACTIVE are
//   answered without waiting for the first pass, which parks the rows of
//   keys the tables lack (deletes go to the database by key until then); only
//   a pass that starts 30 s after their judgement makes them whole again,
//   and a row that lands before it is kept too; from then on a pass deletes
//   the rows of keys they lack (deletes DBRM dropped without a sign), and a
//   fresh load leaves the kept rows kept.
// - A load of rows whose stored row ids have gaps puts each row at the entry
//   its id names; rows that cannot go there are moved after the user port
//   opens, and deletes then remove exactly their own rows.
//
// VORM_E2E_DOWN_SECONDS sets the seconds of the DOZOR's run with a database
// host down (60 by default); VORM_E2E_SINCE_KEYS the rows of the tables
// another host mirrored since (2,000); VORM_E2E_GAP_ROWS the rows of the
// gapped load (20,000).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kWaits = "location tables: the decision waits for the database (";
const char* const kMarkerLeft = "location load's marker row not deleted on ";
const char* const kMarkerGone = "location load's marker row gone from every database host";
const char* const kEmptyLoaded = "location tables empty and not whole (";
const char* const kTotals = "location load totals: identities ";
// The changes of a DOZOR reach the answering host within this bound.
const long kRowBoundMs = 30000;

// The numbers of a load's totals line: identities loaded and kept rows left.
struct LoadTotals {
    long loaded = -1, kept = -1;
};
LoadTotals totalsOf(const std::string& line) {
    LoadTotals t;
    const size_t at = line.find(kTotals);
    if (at == std::string::npos)
        return t;
    t.loaded = atol(line.c_str() + at + strlen(kTotals));
    const size_t k = line.find(" kept rows left", at);
    const size_t c = line.rfind(", ", k);
    if (k != std::string::npos && c != std::string::npos && c > at)
        t.kept = atol(line.c_str() + c + 2);
    return t;
}

class Doubt : public Scenario {
  protected:
    std::vector<LocRow> seed(const std::vector<std::string>& keys,
                             const std::function<long(long)>& rowId) {
        return seedRows(keys, rowId);
    }

    std::map<std::string, LocRow> locations(int host) const { return e2e::locations(*mP, host); }

    // The hub and the worker killed, the segment removed, the hub started
    // and made active: its load has completed (its totals line in *totals).
    // Answers the hub log's line count before the start.
    size_t reloadFresh(std::string* totals) {
        std::string why;
        if (mP->running("worker")) {
            EXPECT_TRUE(mP->kill("worker", SIGKILL));
        }
        EXPECT_TRUE(mP->kill("hub", SIGKILL));
        EXPECT_TRUE(removeSegment(*mP));
        const size_t mark = hubLines();
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_TRUE(mP->activateHub(300000, &why)) << why;
        EXPECT_GE(mP->waitLine("hub", kLoadedLine, 300000, mark), 0)
            << "the load did not complete: " << mP->logPath("hub");
        EXPECT_GE(mP->waitLine("hub", kTotals, 1000, mark, totals), 0) << mP->logPath("hub");
        return mark;
    }
};

// ------------------------------------------------------------------------
// One database host down across an activation.

struct DownCase {
    bool mate;        // a second virtual server in the cluster
    bool segmentLost; // the segment lost after the first pass
};

void PrintTo(const DownCase& c, std::ostream* os) {
    *os << (c.mate ? "mate" : "alone") << (c.segmentLost ? ", segment lost" : "");
}

class HostDown : public Doubt, public ::testing::WithParamInterface<DownCase> {
  protected:
    // What a DOZOR did to one key, and when its row followed.
    struct Life {
        bool insOk = false, insSeen = false, delOk = false;
        bool toDelete = false; // deleted once its row is seen
        Clock::time_point insAnswered{}, delAnswered{};
    };

    // A DOZOR inserts about `rate` keys a second for `seconds`, and deletes
    // every other key once its row is on database host 1, and loaded keys
    // along: the requests' answers and the rows of host 1 (read every
    // 200 ms) give each change's time to its row.
    void run(ZurUser& u, const std::vector<LocRow>& pre, long seconds, long rate,
             Clock::time_point activeAt) {
        // A third of the loaded keys deleted along.
        std::vector<std::string> preDeletes;
        for (size_t i = 0; i < pre.size(); i++) {
            Life& l = mLife[pre[i].key];
            l.insOk = l.insSeen = true;
            if (i % 3 == 0)
                preDeletes.push_back(pre[i].key);
        }
        size_t preNext = 0;
        u.window(50);
        u.start();
        const Clock::time_point begin = Clock::now();
        long issued = 0;
        size_t scanned = 0;
        std::set<std::string> pending; // answered with success, row not followed yet
        std::vector<std::string> toDelete;
        Clock::time_point lastAnswer = begin;
        for (;;) {
            const long elapsed = msSince(begin);
            const bool sending = elapsed < seconds * 1000;
            if (sending) {
                const long due = rate * elapsed / 1000 + 10;
                if (due > issued) {
                    const long n = (due - issued + 9) / 10 * 10;
                    std::vector<std::string> k =
                        keysOf("sip:dn-%07ld@down.test", issued, issued + n);
                    for (size_t i = 0; i < k.size(); i++)
                        mLife[k[i]].toDelete = (issued + (long)i) % 2 == 0;
                    addKeys(u, sldCtrlTypeInsert, k);
                    issued += n;
                }
                // Loaded keys deleted along, a few a round over the first
                // half of the run.
                const size_t preDue =
                    std::min(preDeletes.size(),
                             (size_t)((double)preDeletes.size() * elapsed / (seconds * 500.0)));
                if (preDue >= preNext + 10 || (preDue == preDeletes.size() && preDue > preNext)) {
                    addKeys(u, sldCtrlTypeDelete,
                            std::vector<std::string>(preDeletes.begin() + (long)preNext,
                                                     preDeletes.begin() + (long)preDue));
                    preNext = preDue;
                }
            }
            // The answers since the last round.
            const std::vector<CtrlReq> reqs = u.requests();
            while (scanned < reqs.size() && reqs[scanned].isAnswered) {
                const CtrlReq& r = reqs[scanned++];
                lastAnswer = std::max(lastAnswer, r.answered);
                for (size_t k = 0; k < r.keys.size() && k < r.ok.size(); k++) {
                    Life& l = mLife[r.keys[k]];
                    if (r.type == sldCtrlTypeInsert) {
                        l.insOk = r.ok[k];
                        l.insAnswered = r.answered;
                        mInsFailed += r.ok[k] ? 0 : 1;
                    } else {
                        l.delOk = r.ok[k];
                        l.delAnswered = r.answered;
                        if (!r.ok[k]) {
                            const bool late = r.sent >= activeAt + std::chrono::seconds(30);
                            (late ? mLateRefused : mEarlyRefused)++;
                            if (late && mFirstLateRefused.empty())
                                mFirstLateRefused = r.keys[k];
                        }
                    }
                    if (r.ok[k])
                        pending.insert(r.keys[k]);
                }
            }
            // The rows of the answering host, read after the answers: a
            // change answered by now whose row is there took at most this
            // long.
            const Clock::time_point readAt = Clock::now();
            const std::map<std::string, LocRow> rows = readRows(*mP, 1, false);
            for (auto it = pending.begin(); it != pending.end();) {
                Life& l = mLife[*it];
                const bool there = rows.count(*it) != 0;
                long ms = -1;
                if (l.delOk && !there) {
                    ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(readAt -
                                                                                     l.delAnswered)
                             .count();
                } else if (!l.delOk && l.insOk && !l.insSeen && there) {
                    l.insSeen = true;
                    ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(readAt -
                                                                                     l.insAnswered)
                             .count();
                    if (l.toDelete && sending)
                        toDelete.push_back(*it);
                }
                if (ms >= 0) {
                    mWorstMs = std::max(mWorstMs, ms);
                    mOverBound += ms > kRowBoundMs ? 1 : 0;
                    mFollowed++;
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            if (toDelete.size() >= 10 || (!toDelete.empty() && !sending)) {
                addKeys(u, sldCtrlTypeDelete, toDelete);
                toDelete.clear();
            }
            if (!sending) {
                const bool allAnswered = scanned == u.requests().size();
                if ((allAnswered && pending.empty()) || u.closed())
                    break;
                // Nothing more can follow once the bound has passed since the
                // last answer.
                if (allAnswered && msSince(lastAnswer) > kRowBoundMs + 5000)
                    break;
                if (elapsed > seconds * 1000 + 120000)
                    break;
            }
            sleepMs(200);
        }
        u.stop();
        mUnanswered = u.requests().size() - scanned;
        mNotFollowed = pending.size();
        if (!pending.empty())
            mFirstNotFollowed = *pending.begin();
        for (const auto& kv : mLife) {
            if (kv.second.delOk)
                mGone.insert(kv.first);
            else if (kv.second.insOk)
                mPresent.insert(kv.first);
        }
    }

    // The rows of database host 2 against host 1's once it is back.
    void hostsAgree() {
        std::map<std::string, LocRow> one, two;
        const bool same = waitFor(10000, [&] {
            one = locations(1);
            two = locations(2);
            if (one.size() != two.size())
                return false;
            for (const auto& kv : one) {
                auto it = two.find(kv.first);
                if (it == two.end() || it->second.rowId != kv.second.rowId ||
                    it->second.inst != kv.second.inst)
                    return false;
            }
            return true;
        });
        EXPECT_TRUE(same) << "database host 2 differs from host 1 after its return: " << two.size()
                          << " rows against " << one.size();
    }

    std::map<std::string, Life> mLife;
    std::set<std::string> mGone, mPresent;
    long mWorstMs = 0;
    size_t mOverBound = 0, mFollowed = 0, mNotFollowed = 0, mUnanswered = 0;
    size_t mInsFailed = 0, mEarlyRefused = 0, mLateRefused = 0;
    std::string mFirstNotFollowed, mFirstLateRefused;
};

// Loaded tables (pre-filled rows), then database host 2 down across an
// activation: with a mate, a standby, host 2 down and DBHA naming host 1,
// and an activation that finds the hub's own stamp on host 1 (and host 2
// not answering); alone, a fresh segment's load, whose marker
// row is deleted on host 1 and tried again on host 2. The hub decides at
// once and never waits for the database. A DOZOR inserts and deletes keys
// for the run's seconds: every delete sent from 30 s after the activation
// on is answered with success, and every change answered with success has
// its row (or none) on host 1 within 30 s of its answer.
// - Segment kept: host 2 comes back; right after, it holds no marker row
//   and then the rows of host 1; no key deleted with success is in the
//   segment or the rows of either host, every other key answered with
//   success is in all three.
// - Segment lost after the first pass (one made due by DBRM's links reset,
//   which finds nothing to repair): the hub and the worker killed, the
//   segment removed and the hub started again with host 2 still down: its
//   load brings back every key answered with success and none deleted;
//   then host 2 comes back as above.
TEST_P(HostDown, TheHubDecidesAtOnceAndEveryAnsweredChangeReachesTheAnsweringHost) {
    const DownCase c = GetParam();
    const long seconds = sizeFromEnv("VORM_E2E_DOWN_SECONDS", 60, 5);
    const long rate = 100;
    const long preN = 1000;
    const long keys = std::max(100000L, 2 * (preN + rate * seconds));
    const std::string v = std::string(c.mate ? "_mate" : "_alone") + (c.segmentLost ? "_lost" : "");
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, keys, c.mate));
    const std::vector<LocRow> pre =
        seed(keysOf("sip:pre-%06ld@down.test", 0, preN), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    std::string why;

    size_t mark = 0;
    Clock::time_point activeAt;
    if (c.mate) {
        // Loaded with both hosts up (the load writes the hub's stamp), then
        // standby, host 2 down, and active again.
        restartFresh(true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
            << mP->logPath("worker");
        mark = hubLines();
        mP->haCommand("status 1 standby");
        ASSERT_GE(mP->waitLine("hub", "Do Deact BcmCall Check", 10000, mark), 0)
            << mP->logPath("hub");
        ASSERT_TRUE(mP->dbHostDown(2, true));
        ASSERT_NO_FATAL_FAILURE(dbhaNames(0));
        mark = hubLines();
        activeAt = Clock::now();
        mP->haCommand("status 1 active");
        ASSERT_GE(mP->waitLine("hub",
                               "location tables whole (the database holds this host's mirror "
                               "stamp): nothing is read back from the database",
                               10000, mark),
                  0)
            << mP->logPath("hub");
        ASSERT_TRUE(mP->waitHubServing(20000)) << mP->logPath("hub");
    } else {
        // A fresh segment loaded with host 2 down.
        ASSERT_TRUE(mP->kill("worker", SIGKILL));
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(removeSegment(*mP));
        ASSERT_TRUE(mP->dbHostDown(2, true));
        mark = hubLines();
        const size_t had = hadMark(*mP);
        ASSERT_TRUE(mP->startHub(&why)) << why;
        ASSERT_TRUE(activateNoWait(*mP, had, 30000)) << mP->logPath("hub");
        activeAt = Clock::now();
        ASSERT_TRUE(mP->waitHubServing(60000)) << mP->logPath("hub");
        ASSERT_GE(mP->waitLine("hub", kEmptyLoaded, 10000, mark), 0) << mP->logPath("hub");
        ASSERT_GE(mP->waitLine("hub", kLoadedLine, 30000, mark), 0) << mP->logPath("hub");
        std::string left;
        ASSERT_GE(mP->waitLine("hub", kMarkerLeft, 10000, mark, &left), 0)
            << "no line for the marker row left on host 2: " << mP->logPath("hub");
        EXPECT_TRUE(contains(left, "deletes are accepted meanwhile")) << left;
    }
    const long activeToServingMs = msSince(activeAt);
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    EXPECT_EQ(countFrom(mP->lines("hub"), kWaits, mark), 0u)
        << "the decision waited with one host answering: " << mP->logPath("hub");
    if (c.mate) {
        EXPECT_EQ(countFrom(mP->lines("hub"), kMarkerLeft, mark), 0u) << mP->logPath("hub");
    }
    EXPECT_EQ(mP->segmentCount("uid"), preN);

    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    run(dozor, pre, seconds, rate, activeAt);
    EXPECT_FALSE(dozor.closed()) << dozor.error();
    EXPECT_EQ(mUnanswered, 0u) << "requests never answered";
    EXPECT_EQ(mInsFailed, 0u) << "inserts answered with failure";
    EXPECT_EQ(mLateRefused, 0u) << "deletes sent 30 s or more after the activation refused, first "
                                << mFirstLateRefused;
    EXPECT_EQ(mNotFollowed, 0u) << "changes answered with success whose row never followed on "
                                   "database host 1, first "
                                << mFirstNotFollowed;
    EXPECT_EQ(mOverBound, 0u) << "changes whose row followed later than 30 s (worst " << mWorstMs
                              << " ms)";
    EXPECT_GT(mGone.size(), (size_t)(rate * seconds / 4)) << "too few deletes for the run";

    if (c.segmentLost) {
        // The first pass since the run, made due by DBRM's links reset (over
        // whole tables with a working mirror nothing else calls for one
        // before the 5-minute period), finds nothing to repair on host 1;
        // then the segment is lost with host 2 still down.
        const size_t passMark = mP->lines("worker").size();
        ASSERT_TRUE(mP->command("dbrm", "reset"));
        PassSpan first;
        ASSERT_TRUE(waitFor(60000,
                            [&] {
                                for (const PassSpan& ps : passSpans(mP->lines("worker"), passMark))
                                    if (ps.ms >= 0) {
                                        first = ps;
                                        return true;
                                    }
                                return false;
                            }))
            << "no pass after DBRM's reset: " << mP->logPath("worker");
        for (const char* counter : {"ins", "upd", "del"})
            EXPECT_EQ(passCounter(first.counters, 0, counter), 0)
                << counter << ": the first pass repaired rows " << first.counters;
        e2e::figure("hostDownFirstPassMs" + v, (double)first.ms, "ms");
        const Clock::time_point t = Clock::now();
        std::string totals;
        mark = reloadFresh(&totals);
        ASSERT_FALSE(HasFailure());
        e2e::figure("hostDownReloadMs" + v, (double)msSince(t), "ms, kill to the load's end");
        EXPECT_GE(mP->waitLine("hub", kEmptyLoaded, 1000, mark), 0) << mP->logPath("hub");
        EXPECT_GE(mP->waitLine("hub", kMarkerLeft, 10000, mark), 0)
            << "no line for the marker row left on host 2: " << mP->logPath("hub");
        EXPECT_EQ(countFrom(mP->lines("hub"), kWaits, mark), 0u) << mP->logPath("hub");
        EXPECT_EQ(totalsOf(totals).loaded, (long)mPresent.size()) << totals;
        expectKeys("the segment loaded with host 2 down", segmentSet(), mGone, mPresent);
        ASSERT_NO_FATAL_FAILURE(workerLinked());
    }

    // Host 2 back: caught up before it serves, without a marker row.
    const size_t backMark = hubLines();
    ASSERT_TRUE(mP->dbHostDown(2, false));
    EXPECT_FALSE(markerOn(2)) << "database host 2 serves with a load's marker row";
    EXPECT_FALSE(markerOn(1)) << "database host 1 holds a load's marker row";
    hostsAgree();
    if (!c.mate || c.segmentLost) {
        // The hub's retry finds the marker row gone from host 2 too (its
        // delay is at most 60 s).
        EXPECT_GE(mP->waitLine("hub", kMarkerGone, 75000, c.segmentLost ? mark : backMark), 0)
            << mP->logPath("hub");
    }
    expectKeys("the segment", segmentSet(), mGone, mPresent);
    for (int host : {1, 2})
        expectKeys("the rows of database host " + std::to_string(host), keysIn(locations(host)),
                   mGone, mPresent);

    e2e::figure("hostDownWorstRowMs" + v, (double)mWorstMs,
                "ms, the slowest change answered with success to its row on host 1 (read "
                "every 200 ms)");
    e2e::figure("hostDownChangesFollowed" + v, (double)mFollowed, "changes");
    e2e::figure("hostDownDeletedKeys" + v, (double)mGone.size(), "keys");
    e2e::figure("hostDownDeletesRefusedInTheFirst30s" + v, (double)mEarlyRefused, "keys");
    e2e::figure("hostDownActiveToServingMs" + v, (double)activeToServingMs, "ms");
}

INSTANTIATE_TEST_SUITE_P(Doubt, HostDown,
                         ::testing::Values(DownCase{false, false}, DownCase{true, false},
                                           DownCase{false, true}, DownCase{true, true}),
                         [](const ::testing::TestParamInfo<DownCase>& i) {
                             return std::string(i.param.mate ? "Mate" : "Alone") +
                                    (i.param.segmentLost ? "SegmentLostAfterTheFirstPass"
                                                         : "SegmentKept");
                         });

// ------------------------------------------------------------------------
// Another host has mirrored since.

// A first load in a cluster with a mate; then, with the hub killed, rows of
// keys the tables never held (a third under row ids of entries) and the
// mate's stamp written into both database files. The hub started again on
// its segment says its tables are not whole. A DOZOR's burst from the
// moment the user port accepts inserts new keys (they take idle entries,
// whose row ids some of those rows hold) and deletes loaded keys whose row
// ids others of them share: every request is answered, none refused, and
// none reaches a row it should not: the first pass parks the 300 rows under
// the kept row id, and table control does not wait for it (deletes go to
// the database by key until it has parked them). About 20 s after the ACTIVE a row of another key
// the tables lack lands in both database files, as a request the mate had sent DBRM would: the
// tables become whole again only through a pass that starts 30 s or more after their judgement (its
// line says how long after, at most that pass and a little more beyond the 30 s), and the late row
// ends kept too, never deleted. Then DBRM drops delete requests without a sign, its link up, while
// a DOZOR deletes loaded and inserted keys, each answered with success; the rows stay. DBRM's links
// reset make a pass due (the pass after DBRM's return), which deletes every one of those rows and
// nothing else: the kept rows stay kept. A fresh segment's load then brings back none of the
// deleted keys and leaves the kept rows kept, counted in its totals line.
TEST_F(Doubt, AfterAnotherHostMirroredAPassMakesTheTablesWholeAndDeletesWhatDbrmDropped) {
    const long own = sizeFromEnv("VORM_E2E_SINCE_KEYS", 2000, 100);
    const long lost = 300;
    const long added = own / 10;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 4 * own), true));
    const std::vector<LocRow> ownRows =
        seed(keysOf("sip:own-%06ld@since.test", 0, own), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");

    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    const std::vector<LocRow> lostRows = seed(keysOf("sip:lost-%06ld@since.test", 0, lost),
                                              [&](long i) { return i % 3 == 0 ? i * 5 : own + i; });
    ASSERT_FALSE(HasFailure());
    std::string why;
    ASSERT_TRUE(execBoth(*mP, stampTo(2), &why)) << why;
    size_t mark = hubLines();
    size_t workerMark = mP->lines("worker").size();
    const size_t had = hadMark(*mP);
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_TRUE(activateNoWait(*mP, had, 30000)) << mP->logPath("hub");
    const Clock::time_point activeAt = Clock::now();

    // The burst, from the moment the user port accepts.
    std::vector<std::string> burstIns = keysOf("sip:burst-%06ld@since.test", 0, lost / 3);
    std::vector<std::string> burstDels;
    for (long i = 0; i < lost && i * 5 < own; i += 3)
        burstDels.push_back(ownRows[(size_t)(i * 5)].key);
    while (msSince(activeAt) < 30000) {
        const int fd = connectTo(mP->vip(), mP->userPort(), 200);
        if (fd >= 0) {
            close(fd);
            break;
        }
        sleepMs(5);
    }
    ZurUser& burst = addUser("burst", 3);
    ASSERT_FALSE(HasFailure());
    for (size_t i = 0; i < burstIns.size() || i < burstDels.size(); i += 10) {
        if (i < burstIns.size())
            addKeys(burst, sldCtrlTypeInsert,
                    std::vector<std::string>(burstIns.begin() + (long)i,
                                             burstIns.begin() +
                                                 (long)std::min(i + 10, burstIns.size())));
        if (i < burstDels.size())
            addKeys(burst, sldCtrlTypeDelete,
                    std::vector<std::string>(burstDels.begin() + (long)i,
                                             burstDels.begin() +
                                                 (long)std::min(i + 10, burstDels.size())));
    }
    ASSERT_TRUE(answerAll(burst, 60000)) << burst.error();
    const Answers burstAnswers = answersOf(burst.requests(), 10000);
    // Requests that waited for a pass: the hub says how many it kept when
    // table control goes on again, the worker when it begins to hold them.
    long burstHeld = (long)countFrom(
        mP->lines("worker"), "table-control requests held: location reconciliation", workerMark);
    {
        const std::vector<std::string> l = mP->lines("hub");
        const std::string goesOn = "table control goes on [", keptText = "[kept=";
        for (size_t i = mark; i < l.size(); i++)
            if (contains(l[i], goesOn) && contains(l[i], keptText))
                burstHeld += atol(l[i].c_str() + l[i].find(keptText) + keptText.size());
    }
    EXPECT_EQ(burstAnswers.failedKeys, 0u)
        << "requests of the burst refused or failed: " << mP->logPath("hub");
    // Nothing waits for the parking pass: no hold begins, in the process
    // that ran it, between its start and the line that says it parked.
    {
        const char* parkedText = "location tables not whole: the rows of keys they lack are parked";
        bool seen = false;
        ASSERT_TRUE(waitFor(60000, [&] {
            return countFrom(mP->lines("hub"), parkedText, mark) +
                       countFrom(mP->lines("worker"), parkedText, workerMark) >
                   0;
        })) << mP->logPath("hub");
        for (const char* name : {"hub", "worker"}) {
            const std::vector<std::string> l = mP->lines(name);
            size_t at = name[0] == 'h' ? mark : workerMark;
            while (at < l.size() && !contains(l[at], parkedText))
                ++at;
            if (at == l.size())
                continue;
            seen = true;
            size_t start = at;
            while (start > 0 && !contains(l[start], "location reconciliation start"))
                --start;
            for (size_t i = start; i < at; ++i)
                EXPECT_FALSE(contains(l[i], "table control waits ["))
                    << "requests waited for the parking pass: " << l[i] << " (" << mP->logPath(name)
                    << ")";
        }
        EXPECT_TRUE(seen);
    }
    ASSERT_GE(mP->waitLine("hub",
                           "location tables not whole (another host has mirrored since this one): "
                           "nothing is loaded",
                           10000, mark),
              0)
        << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    // The late row, about 20 s after the ACTIVE: the scenario's own time.
    while (msSince(activeAt) < 20000)
        sleepMs(100);
    const LocRow late{"sip:late-000000@since.test", 3 * own + 17, 1, 5, ""};
    ASSERT_TRUE(storeRows(*mP, 1, false, {late}, &why)) << why;
    std::vector<LocRow> keptList = lostRows;
    keptList.push_back(late);
    const long kept = lost + 1;

    const char* whole = "location tables whole again, ";
    std::string wholeLine, wholeIn;
    ASSERT_TRUE(waitFor(120000,
                        [&] {
                            for (const char* name : {"hub", "worker"})
                                if (mP->waitLine(name, whole, 0, name[0] == 'h' ? mark : workerMark,
                                                 &wholeLine) >= 0) {
                                    wholeIn = name;
                                    return true;
                                }
                            return false;
                        }))
        << "the tables never became whole again: " << mP->logPath("worker");
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");
    EXPECT_EQ(countFrom(mP->lines("hub"), whole, mark) +
                  countFrom(mP->lines("worker"), whole, workerMark),
              1u);
    EXPECT_TRUE(contains(wholeLine, "parked the rows of keys they lack and wrote every key's row, "
                                    "and no other host has mirrored since"))
        << wholeLine;
    // The pass that made them whole: the last one to start before the line.
    const long wholeMs = atol(wholeLine.c_str() + wholeLine.find(whole) + strlen(whole));
    PassSpan wholePass;
    {
        const std::vector<std::string> l = mP->lines(wholeIn);
        const size_t from = wholeIn == "hub" ? mark : workerMark;
        for (const PassSpan& ps : passSpans(l, from))
            if (ps.ms >= 0 && ps.end <= lineSeconds(wholeLine))
                wholePass = ps;
    }
    std::string judged;
    ASSERT_GE(mP->waitLine("hub", "location tables not whole (another host has mirrored since",
                           1000, mark, &judged),
              0);
    const double startAfterMs = (wholePass.start - lineSeconds(judged)) * 1000;
    EXPECT_GE(wholeMs, 30000) << wholeLine;
    EXPECT_LE(wholeMs, 30000 + wholePass.ms + 3000)
        << wholeLine << " (the pass took " << wholePass.ms << " ms)";
    EXPECT_GE(startAfterMs, 30000 - 50) << "the pass that made the tables whole started "
                                        << startAfterMs << " ms after their judgement";
    auto keptRows = [&](int host) {
        const std::map<std::string, LocRow> rows = locations(host);
        size_t n = 0;
        for (const LocRow& r : keptList) {
            auto it = rows.find(r.key);
            n += it != rows.end() && it->second.rowId == kKeptRowId && it->second.inst == r.inst;
        }
        return n;
    };
    for (int host : {1, 2}) {
        ASSERT_EQ(keptRows(host), (size_t)kept) << "rows not kept on database host " << host;
        expectKeys("the rows of database host " + std::to_string(host) + " after the burst",
                   keysIn(locations(host)), burstAnswers.gone, burstAnswers.present);
    }
    expectKeys("the segment after the burst", segmentSet(), burstAnswers.gone,
               burstAnswers.present);

    // Keys inserted with the mirror whole, then deletes DBRM drops.
    ZurUser& dozor = addUser("dozor", 2);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> addedKeys = keysOf("sip:add-%06ld@since.test", 0, added);
    addKeys(dozor, sldCtrlTypeInsert, addedKeys);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    ASSERT_TRUE(waitFor(20000, [&] {
        const std::map<std::string, LocRow> rows = locations(1);
        for (const std::string& k : addedKeys)
            if (rows.count(k) == 0)
                return false;
        return true;
    })) << "inserted keys without a row";

    // DBRM takes its commands in order: its status answer says the drop is
    // in force before the first delete goes out.
    ASSERT_TRUE(mP->command("dbrm", "drop deletes on"));
    const vormlocal::DbrmStatus st0 = mP->dbrmStatus();
    ASSERT_TRUE(st0.ok);
    std::vector<std::string> dels;
    for (long i = 0; i < own; i += 4)
        if (burstAnswers.gone.count(ownRows[(size_t)i].key) == 0)
            dels.push_back(ownRows[(size_t)i].key);
    for (long i = 1; i < added; i += 2)
        dels.push_back(addedKeys[(size_t)i]);
    const size_t before = dozor.requests().size();
    addKeys(dozor, sldCtrlTypeDelete, dels);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    {
        const std::vector<CtrlReq> r = dozor.requests();
        const Answers a = answersOf(std::vector<CtrlReq>(r.begin() + (long)before, r.end()), 10000);
        ASSERT_EQ(a.failedKeys, 0u) << "deletes refused over tables whole again";
        ASSERT_EQ(a.gone.size(), dels.size());
    }
    ASSERT_TRUE(waitFor(20000,
                        [&] {
                            const vormlocal::DbrmStatus st = mP->dbrmStatus();
                            return st.ok && st.dropped - st0.dropped >= (long long)dels.size() &&
                                   st.waiting == 0;
                        }))
        << "DBRM did not drop the deletes: " << mP->logPath("dbrm");
    {
        const std::map<std::string, LocRow> rows = locations(1);
        size_t still = 0;
        for (const std::string& k : dels)
            still += rows.count(k);
        ASSERT_EQ(still, dels.size()) << "rows deleted although DBRM dropped their deletes";
    }
    ASSERT_TRUE(mP->command("dbrm", "drop deletes off"));

    // DBRM's links reset: the pass after its return deletes the rows.
    std::map<std::string, LocRow> beforeRows[2] = {locations(1), locations(2)};
    workerMark = mP->lines("worker").size();
    const Clock::time_point reset = Clock::now();
    ASSERT_TRUE(mP->command("dbrm", "reset"));
    ASSERT_GE(
        mP->waitLine("worker", "location reconciliation due: DBRM CONNECTED", 60000, workerMark), 0)
        << mP->logPath("worker");
    const std::set<std::string> gone(dels.begin(), dels.end());
    long goneMs = -1;
    ASSERT_TRUE(waitFor(180000,
                        [&] {
                            for (int host : {1, 2}) {
                                const std::map<std::string, LocRow> rows = locations(host);
                                for (const std::string& k : dels)
                                    if (rows.count(k) != 0)
                                        return false;
                            }
                            goneMs = msSince(reset);
                            return true;
                        }))
        << "rows of deleted keys left after the passes: " << mP->logPath("worker");
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");
    long deleted = 0;
    for (const PassSpan& ps : passSpans(mP->lines("worker"), workerMark))
        if (ps.ms >= 0)
            deleted += std::max(0L, passCounter(ps.counters, 0, "del"));
    // What DBRM took last before its links reset is written by key on its
    // return, before the pass: the pass deletes what that replay left.
    long replayed = 0;
    const std::string replay = "location changes not mirrored while DBRM's link was away: ";
    const std::vector<std::string> wl = mP->lines("worker");
    for (size_t i = workerMark; i < wl.size(); i++) {
        const size_t at = wl[i].find(replay);
        if (at != std::string::npos)
            replayed += std::atol(wl[i].c_str() + at + replay.size());
    }
    EXPECT_LE(deleted, (long)dels.size()) << "rows deleted by the passes";
    EXPECT_GE(deleted + replayed, (long)dels.size())
        << "rows deleted by the passes and keys written by the replay";
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        const std::map<std::string, LocRow> rows = locations(host);
        size_t changed = 0;
        std::string first;
        for (const auto& kv : beforeRows[host - 1]) {
            if (gone.count(kv.first) != 0)
                continue;
            auto it = rows.find(kv.first);
            if ((it == rows.end() || it->second.rowId != kv.second.rowId ||
                 it->second.inst != kv.second.inst) &&
                changed++ == 0)
                first = kv.first;
        }
        EXPECT_EQ(changed, 0u) << "rows other than the deleted keys' changed, first " << first;
        EXPECT_EQ(rows.size(), beforeRows[host - 1].size() - dels.size());
        EXPECT_EQ(keptRows(host), (size_t)kept);
    }

    // A fresh segment's load.
    std::string totals;
    mark = reloadFresh(&totals);
    ASSERT_FALSE(HasFailure());
    const LoadTotals t = totalsOf(totals);
    EXPECT_EQ(t.kept, kept) << totals;
    EXPECT_EQ(t.loaded, own + added + (long)burstAnswers.present.size() -
                            (long)burstAnswers.gone.size() - (long)dels.size())
        << totals;
    std::string left;
    EXPECT_GE(mP->waitLine("hub", "location load left ", 1000, mark, &left), 0)
        << mP->logPath("hub");
    EXPECT_TRUE(contains(left, "location load left " + std::to_string(kept) + " rows a pass kept"))
        << left;
    std::set<std::string> present = burstAnswers.present;
    for (const LocRow& r : ownRows)
        if (gone.count(r.key) == 0 && burstAnswers.gone.count(r.key) == 0)
            present.insert(r.key);
    for (const std::string& k : addedKeys)
        if (gone.count(k) == 0)
            present.insert(k);
    std::set<std::string> lostKeys;
    for (const LocRow& r : keptList)
        lostKeys.insert(r.key);
    const std::set<std::string> seg = segmentSet();
    expectKeys("the segment after a fresh load", seg, gone, present);
    expectKeys("the segment after a fresh load", seg, burstAnswers.gone, {});
    expectKeys("the segment after a fresh load", seg, lostKeys, {});
    for (int host : {1, 2})
        EXPECT_EQ(keptRows(host), (size_t)kept) << "rows not kept on database host " << host;

    e2e::figure("mirroredSinceWholeAgainAfterJudgementMs", (double)wholeMs,
                "ms, as the whole-again line says (the settle is 30000 ms)");
    e2e::figure("mirroredSinceWholePassStartAfterJudgementMs", startAfterMs,
                "ms, by the lines' times");
    e2e::figure("mirroredSinceBurstRequestsHeld", (double)burstHeld,
                "requests of the burst that waited (a worker's start, table control moving; "
                "none for the parking pass)");
    e2e::figure("mirroredSinceRowsGoneAfterResetMs", (double)goneMs,
                "ms from DBRM's reset to every dropped delete's row gone");
    e2e::figure("mirroredSinceRowsDeletedByPasses", (double)deleted, "rows");
}

// ------------------------------------------------------------------------
// A load of rows whose stored ids have gaps.

class GappedLoad : public Doubt, public ::testing::WithParamInterface<bool> {};

// Rows with gaps between their row ids (id = 4i + i % 3), 25 rows whose id
// is another row's and 25 whose id lies past the entries, written into
// both database files; the segment removed so that the activation loads.
// Each row goes to the entry its id names; the 50 others take idle entries
// and their ids are fixed after the user port opened. Then every key's
// entry is its stored row id on both hosts, and a DOZOR's deletes (the
// moved keys and every tenth other) remove exactly their rows: every other
// row stays as it was on both hosts.
TEST_P(GappedLoad, EachRowAtItsOwnEntryAndTheRestMovedAfterThePortOpens) {
    const bool mate = GetParam();
    const long n = sizeFromEnv("VORM_E2E_GAP_ROWS", 20000, 100);
    const long kOdd = 25;
    const long keys = std::max(100000L, 5 * n);
    const std::string v = mate ? "_mate" : "_alone";
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, keys, mate));
    std::vector<LocRow> rows =
        seed(keysOf("sip:gap-%07ld@gap.test", 0, n), [](long i) { return 4 * i + i % 3; });
    const std::vector<LocRow> dups = seed(keysOf("sip:dup-%04ld@gap.test", 0, kOdd),
                                          [&](long i) { return rows[(size_t)(i * 37 % n)].rowId; });
    const std::vector<LocRow> outs =
        seed(keysOf("sip:out-%04ld@gap.test", 0, kOdd), [](long i) { return 4000000000L + i; });
    ASSERT_FALSE(HasFailure());
    rows.insert(rows.end(), dups.begin(), dups.end());
    rows.insert(rows.end(), outs.begin(), outs.end());

    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(removeSegment(*mP));
    const size_t mark = hadMark(*mP);
    const size_t hubMark = hubLines();
    std::string why;
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_TRUE(activateNoWait(*mP, mark, 30000)) << mP->logPath("hub");
    const Clock::time_point active = Clock::now();
    long portMs = -1;
    for (; msSince(active) < 300000; sleepMs(5)) {
        const int fd = connectTo(mP->vip(), mP->userPort(), 200);
        if (fd >= 0) {
            close(fd);
            portMs = msSince(active);
            break;
        }
    }
    ASSERT_GE(portMs, 0) << "the user port never accepted: " << mP->logPath("hub");
    ASSERT_TRUE(mP->waitHubServing(30000)) << mP->logPath("hub");
    std::string totals;
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, hubMark), 0) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kTotals, 1000, hubMark, &totals), 0) << mP->logPath("hub");
    EXPECT_EQ(totalsOf(totals).loaded, n + 2 * kOdd) << totals;
    {
        // The row ids were fixed after the user port opened: the load said
        // so before it, with how deletes are served meanwhile (by key: the
        // load has placed every row it read), and completed after it.
        const std::vector<std::string> l = mP->lines("hub");
        long enable = -1, pending = -1, loaded = -1;
        for (size_t i = hubMark; i < l.size(); i++) {
            if (enable < 0 && contains(l[i], "Do ActUserComm - enable"))
                enable = (long)i;
            if (pending < 0 && contains(l[i], "location tables not marked complete: the load goes "
                                              "on in steps"))
                pending = (long)i;
            if (loaded < 0 && contains(l[i], kLoadedLine))
                loaded = (long)i;
        }
        EXPECT_GE(pending, 0) << "no row left to fix when the user port opened: "
                              << mP->logPath("hub");
        if (pending >= 0) {
            EXPECT_TRUE(contains(l[(size_t)pending], "deletes served by key on the database"))
                << l[(size_t)pending];
            EXPECT_FALSE(contains(l[(size_t)pending], "refused")) << l[(size_t)pending];
        }
        EXPECT_LT(pending, enable) << mP->logPath("hub");
        EXPECT_LT(enable, loaded) << "the row ids were fixed before the user port opened: "
                                  << mP->logPath("hub");
    }
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 120000))
        << mP->logPath("worker");

    // Every key's entry is its stored row id; only the 50 odd rows moved.
    std::map<std::string, SegEntry> seg;
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    ASSERT_EQ(seg.size(), rows.size());
    std::set<std::string> moved;
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        const std::map<std::string, LocRow> stored = locations(host);
        ASSERT_EQ(stored.size(), rows.size());
        size_t notOwn = 0, changed = 0;
        std::string first;
        for (const LocRow& r : rows) {
            auto e = seg.find(r.key);
            auto s = stored.find(r.key);
            ASSERT_NE(e, seg.end()) << r.key;
            ASSERT_NE(s, stored.end()) << r.key;
            if ((s->second.rowId != e->second.idx || s->second.inst != r.inst ||
                 e->second.inst != r.inst) &&
                notOwn++ == 0)
                first = r.key;
            if (s->second.rowId != r.rowId) {
                changed++;
                moved.insert(r.key);
            }
        }
        EXPECT_EQ(notOwn, 0u) << "rows whose id is not their entry's, first " << first;
        EXPECT_EQ(changed, (size_t)(2 * kOdd)) << "rows moved";
    }
    for (const LocRow& r : outs)
        EXPECT_EQ(moved.count(r.key), 1u) << r.key << " kept its id past the entries";
    for (long i = 0; i < kOdd; i++)
        EXPECT_EQ(moved.count(dups[(size_t)i].key) + moved.count(rows[(size_t)(i * 37 % n)].key),
                  1u)
            << "the pair of row id " << dups[(size_t)i].rowId;

    // Deletes of the moved keys and of every tenth other.
    std::map<std::string, LocRow> beforeRows[2] = {locations(1), locations(2)};
    std::vector<std::string> dels(moved.begin(), moved.end());
    for (long i = 0; i < n; i += 10)
        if (moved.count(rows[(size_t)i].key) == 0)
            dels.push_back(rows[(size_t)i].key);
    const std::set<std::string> gone(dels.begin(), dels.end());
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeDelete, dels);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    EXPECT_EQ(a.failedKeys, 0u) << "deletes refused after the load";
    EXPECT_EQ(a.gone, gone);
    const long left = (long)(rows.size() - dels.size());
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        ASSERT_TRUE(waitFor(20000, [&] { return (long)locations(host).size() == left; }))
            << locations(host).size() << " rows";
        const std::map<std::string, LocRow> after = locations(host);
        size_t changed = 0, kept = 0;
        std::string first;
        for (const auto& kv : beforeRows[host - 1]) {
            auto it = after.find(kv.first);
            if (gone.count(kv.first) != 0) {
                kept += it != after.end();
                continue;
            }
            if ((it == after.end() || it->second.rowId != kv.second.rowId ||
                 it->second.inst != kv.second.inst || it->second.vc != kv.second.vc) &&
                changed++ == 0)
                first = kv.first;
        }
        EXPECT_EQ(kept, 0u) << "rows of deleted keys left";
        EXPECT_EQ(changed, 0u) << "other rows changed or gone, first " << first;
    }
    const std::set<std::string> segAfter = segmentSet();
    expectKeys("the segment after the deletes", segAfter, gone, {});
    EXPECT_EQ((long)segAfter.size(), left);

    e2e::figure("gappedLoadActiveToUserPortMs" + v, (double)portMs,
                "ms from ACTIVE to the user port accepting, " + std::to_string(n) + " rows");
    e2e::figure("gappedLoadMovedRows" + v, (double)moved.size(), "rows");
}

INSTANTIATE_TEST_SUITE_P(Doubt, GappedLoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Mate" : "Alone");
                         });

// ------------------------------------------------------------------------
// A load of rows whose ids are in no order.

// The marker row of a load on database host `host`: present (1), gone (0),
// or unreadable (-1). Read through the index DBRM keeps on (VCID, mRowId).
int markerRow(const vormlocal::Platform& p, int host) {
    sqlite3* db = nullptr;
    int n = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(p.dbPath(host).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 2000) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT COUNT(*) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = 1 AND mRowId = "
                           "4294967295",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0) > 0 ? 1 : 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// The CPU time, user and system, the running hub has used so far, in ms;
// -1 when it cannot be read. Taken at ACTIVE it is the hub's set-up (a fresh
// segment made and zeroed), the same work for every load: it says how fast
// that hub ran before its load began.
long hubCpuMs(const vormlocal::Platform& p) {
    for (const vormlocal::ProcInfo& pi : p.processes()) {
        clockid_t clock;
        timespec t;
        if (pi.name == "hub" && pi.running && clock_getcpuclockid(pi.pid, &clock) == 0 &&
            clock_gettime(clock, &t) == 0)
            return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
    }
    return -1;
}

// The same identities loaded by a fresh hub at the production log level,
// in the order they were stored (key order), with two kinds of ids: dense,
// 0..N-1, and random, N distinct ids below 2N in random order with 3 % of
// the rows given another row's id (as churn and a load cut short leave
// them). The user port opens after a random load as soon as after a dense
// one (it waits for no row-id fix: the rows are read in the order they are
// stored, each placed at the entry its id names); the 3 % that cannot go
// there take idle entries and their ids are fixed after the port opened,
// until the load's marker row goes. Then every stored id is its key's entry
// on both hosts. The loads alternate, dense, random, random, dense, twice,
// so that a drift of the machine's speed weighs on both kinds alike. Some
// hubs run twice as slow or more for their whole life, at random, whatever
// their ids (most did while light work ran on every CPU); that only ever
// adds time, so the port's goal is read on the fastest load of each kind,
// beside each kind's median. Every load's own time is listed, with its
// hub's CPU time at ACTIVE: the set-up is the same for every load, so a
// long one there hints at a slow hub.
// VORM_E2E_ORDER_ROWS sets N (default 20,000); the figures at 1,250,000 are
// the load's goal: the fastest random load's port within 1.5 x the fastest
// dense load's, the fixes within 1 s.
TEST_F(Doubt, AnyOrderLoadOpensThePortAsADenseOne) {
    const long n = sizeFromEnv("VORM_E2E_ORDER_ROWS", 20000, 100);
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(vormlocal::kProductionLogLevel, true, std::max(100000L, 2 * n + 10)));
    const std::vector<std::string> keys = keysOf("sip:ord-%07ld@order.test", 0, n);
    std::vector<long> random(2 * (size_t)n);
    std::iota(random.begin(), random.end(), 0L);
    std::mt19937 draw(7);
    std::shuffle(random.begin(), random.end(), draw);
    random.resize((size_t)n);
    std::vector<size_t> order((size_t)n);
    std::iota(order.begin(), order.end(), (size_t)0);
    std::shuffle(order.begin(), order.end(), draw);
    const long dup = 3 * n / 100;
    for (long k = 0; k < dup; ++k)
        random[order[(size_t)k]] = random[order[(size_t)(dup + k)]];

    constexpr int kRuns = 8;
    const bool randomIds[kRuns] = {false, true, true, false, false, true, true, false};
    long portMs[kRuns], fixMs[kRuns], setupMs[kRuns];
    std::fill(portMs, portMs + kRuns, -1L);
    std::fill(fixMs, fixMs + kRuns, -1L);
    std::fill(setupMs, setupMs + kRuns, -1L);
    for (int run = 0; run < kRuns; ++run) {
        const bool dense = !randomIds[run];
        SCOPED_TRACE(dense ? "ids 0..N-1" : "random ids, 3 % another row's");
        // The hub alone loads; the stand-in's replication keeps host 2.
        if (mP->running("worker")) {
            ASSERT_TRUE(mP->kill("worker", SIGKILL));
        }
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(removeSegment(*mP));
        for (int host : {1, 2}) {
            std::string why;
            ASSERT_TRUE(execOn(*mP, host, "DELETE FROM SLD_SIPMSG_LDINFO_TBL", &why)) << why;
        }
        const std::vector<LocRow> rows =
            seed(keys, [&](long i) { return dense ? i : random[(size_t)i]; });
        ASSERT_FALSE(HasFailure());
        const size_t mark = hadMark(*mP);
        std::string why;
        ASSERT_TRUE(mP->startHub(&why)) << why;
        ASSERT_TRUE(activateNoWait(*mP, mark, 30000)) << mP->logPath("hub");
        const Clock::time_point active = Clock::now();
        setupMs[run] = hubCpuMs(*mP);
        for (; msSince(active) < 600000; sleepMs(2)) {
            const int fd = connectTo(mP->vip(), mP->userPort(), 200);
            if (fd >= 0) {
                close(fd);
                portMs[run] = msSince(active);
                break;
            }
        }
        ASSERT_GE(portMs[run], 0) << "the user port never accepted: " << mP->logPath("hub");
        const Clock::time_point open = Clock::now();
        for (; msSince(open) < 600000 && markerRow(*mP, 1) != 0; sleepMs(5)) {
        }
        fixMs[run] = msSince(open);
        // The marker was written on both hosts apart: the replication may
        // bring one back for a moment, and the next run must not find it.
        ASSERT_TRUE(waitFor(30000,
                            [&] {
                                return replicationIdle(*mP) && markerRow(*mP, 1) == 0 &&
                                       markerRow(*mP, 2) == 0;
                            }))
            << "the load's marker row never went: " << mP->logPath("hub");
        std::map<std::string, SegEntry> seg;
        ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
        ASSERT_EQ(seg.size(), rows.size());
        for (int host : {1, 2}) {
            SCOPED_TRACE("database host " + std::to_string(host));
            ASSERT_TRUE(waitFor(30000, [&] { return markerRow(*mP, host) == 0; }));
            const std::map<std::string, LocRow> stored = locations(host);
            ASSERT_EQ(stored.size(), rows.size());
            size_t off = 0, moved = 0;
            std::string first;
            for (const LocRow& r : rows) {
                auto e = seg.find(r.key);
                auto st = stored.find(r.key);
                ASSERT_NE(e, seg.end()) << r.key;
                ASSERT_NE(st, stored.end()) << r.key;
                if (st->second.rowId != e->second.idx && off++ == 0)
                    first = r.key;
                moved += st->second.rowId != r.rowId;
            }
            ASSERT_EQ(off, 0u) << "rows whose id is not their entry's, first " << first;
            ASSERT_EQ(moved, dense ? 0u : (size_t)dup) << "rows whose id was fixed";
        }
    }
    const std::string rowsText = std::to_string(n) + " rows";
    // Each kind's loads in the order run, with each hub's CPU time at
    // ACTIVE, their median and the fastest.
    struct Kind {
        double median;
        long fastest;
        long fastestSetup;
        std::string text;
    };
    auto kind = [&](bool wantRandom, const long* ms) {
        Kind k;
        std::vector<long> v;
        k.fastest = -1;
        k.fastestSetup = -1;
        for (int run = 0; run < kRuns; ++run) {
            if (randomIds[run] != wantRandom)
                continue;
            v.push_back(ms[run]);
            if (k.fastest < 0 || ms[run] < k.fastest) {
                k.fastest = ms[run];
                k.fastestSetup = setupMs[run];
            }
            k.text += (k.text.empty() ? "" : ", ") + std::to_string(ms[run]) + " (" +
                      std::to_string(setupMs[run]) + ")";
        }
        std::sort(v.begin(), v.end());
        const size_t h = v.size() / 2;
        k.median = v.size() % 2 != 0 ? (double)v[h] : (double)(v[h - 1] + v[h]) / 2;
        return k;
    };
    const Kind densePort = kind(false, portMs), randomPort = kind(true, portMs),
               fixes = kind(true, fixMs);
    const std::string setupText =
        "; in brackets, CPU ms of the load's hub at ACTIVE (its set-up, the same for every "
        "load; -1 unread)";
    e2e::figure("anyOrderLoadDenseActiveToUserPortMs", densePort.median,
                "ms from ACTIVE to the user port accepting, ids 0..N-1, " + rowsText +
                    ", median of " + densePort.text + setupText);
    e2e::figure("anyOrderLoadRandomActiveToUserPortMs", randomPort.median,
                "ms, random ids, 3 % another row's, " + rowsText + ", median of " +
                    randomPort.text + setupText);
    e2e::figure("anyOrderLoadRandomToDensePort",
                densePort.median > 0 ? randomPort.median / densePort.median : -1,
                "x, random's median / dense's median");
    e2e::figure("anyOrderLoadFastestRandomToDensePort",
                densePort.fastest > 0 ? (double)randomPort.fastest / (double)densePort.fastest : -1,
                "x, random's fastest / dense's fastest, " + std::to_string(randomPort.fastest) +
                    " (" + std::to_string(randomPort.fastestSetup) + ") / " +
                    std::to_string(densePort.fastest) + " (" +
                    std::to_string(densePort.fastestSetup) +
                    ") ms (goal at 1,250,000 rows: at most 1.5)");
    e2e::figure("anyOrderLoadRandomFixesAfterPortMs", fixes.median,
                "ms from the user port accepting to the load's marker row gone, " +
                    std::to_string(dup) + " ids fixed, median of " + fixes.text + setupText +
                    "; goal at 1,250,000 rows: 1000");
    double load1 = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load1) != 1)
            load1 = -1;
        fclose(f);
    }
    e2e::figure("anyOrderLoadMachineLoad", load1, "runnable tasks, one-minute mean, at the end");
}

} // namespace
