// The hub's activation load killed on the way, seen from outside: rows
// written straight into the database files (a tenth of them with stored
// row ids that name no entry, as a segment with churn leaves them), the
// hub's segment removed so that its start loads them, and the hub killed by
// SIGKILL at about 10 %, 50 % and 90 % of the identities placed, and once
// while its load waits for its retry (the database down half-way). The hub
// is let run in short slices between SIGSTOPs so that the kill lands where
// it should. After each restart, over the segment the killed hub left,
// every row is in the database and in the segment with its owner, and every
// stored row id is its entry's index.
//
// 30,000 identities and 3,000 wildcards by default; VORM_E2E_LOAD_ROWS sets
// the identities (the wildcards are a tenth).
#include "E2eLoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sched.h>
#include <sys/resource.h>

namespace {

using namespace e2e;
using vormlocal::Platform;

class LoadKill : public ::testing::Test {
  protected:
    void TearDown() override {
        if (mP == nullptr)
            return;
        if (HasFailure())
            printf("%s\nrun directory: %s\n", mP->statusTable().c_str(),
                   mP->options().runDir.c_str());
        mP->stop();
    }

    // Lines of the hub's log since its last start.
    std::vector<std::string> sinceStart() const {
        std::vector<std::string> l = mP->lines("hub");
        return std::vector<std::string>(l.begin() + (long)lastStart(l), l.end());
    }
    bool waitSinceStart(const std::string& what, int ms) const {
        for (Clock::time_point t = Clock::now();; sleepMs(50)) {
            if (countFrom(sinceStart(), what) > 0)
                return true;
            if (msSince(t) >= ms)
                return false;
        }
    }

    // The stopped hub let run in slices, each stopped again and the
    // identities its load placed counted (vorm-dh reads the segment while
    // it stands), until they are within a percent of `target`. A slice is
    // planned to go a third of the way left at the faster of the last two
    // slices' paces, and at most half as long again as the one before: a
    // resumed process may wait for a CPU, so longer slices place more a ms
    // than shorter ones. One that placed nothing (too short to get going)
    // is followed by a longer one. False when the identities were all
    // placed first.
    bool runUntil(pid_t hub, long target, long total, long* placed, int* slices) {
        double sliceMs = 1.0, pace = 0;
        std::vector<double> paces;
        long last = 0;
        *slices = 0;
        for (Clock::time_point t = Clock::now(); msSince(t) < 240000;) {
            ::kill(hub, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds((long)(sliceMs * 1000)));
            ::kill(hub, SIGSTOP);
            ++*slices;
            const long n = mP->segmentCount("uid");
            if (n >= target - total / 100) {
                *placed = n;
                // Still placing identities: the row-id fixes come after both
                // tables are read.
                return n < total && countFrom(sinceStart(), "location load totals") == 0;
            }
            if (n > last) {
                paces.push_back((double)(n - last) / sliceMs);
                pace = paces.size() < 2 ? paces.back()
                                        : std::max(paces.back(), paces[paces.size() - 2]);
                sliceMs = std::min(1.5 * sliceMs, (double)(target - n) / pace / 3);
                last = n;
            } else {
                // Before the load places anything: at most 10 ms a slice.
                sliceMs = pace > 0 ? 1.5 * sliceMs : std::min(2 * sliceMs, 10.0);
            }
            sliceMs = std::max(sliceMs, 0.2);
        }
        *placed = last;
        return false;
    }

    // The hub started on a segment of its own, stopped once its start-up is
    // over, then told to be active: it runs only in runUntil's slices, and
    // only on a CPU nothing else wants (SCHED_IDLE), so that the test, which
    // sleeps through a slice, wakes on time to stop it even on a busy machine.
    pid_t startStopped() {
        std::string why;
        const size_t mark = hadMark(*mP);
        const size_t from = mP->lines("hub").size();
        EXPECT_TRUE(mP->startHub(&why)) << why;
        const pid_t hub = pidOf(*mP, "hub");
        const bool up = mP->waitLine("hub", "IpcConnState_CONNECTED with DBRM", 30000, from) >= 0;
        for (Clock::time_point t = Clock::now(); up && msSince(t) < 20000; sleepMs(5)) {
            std::vector<std::string> l = mP->lines("had");
            if (countFrom(l, "\"block\":7,\"inst\":0,", mark) > 0 &&
                countFrom(l, "\"msg\":\"REGISTER\"", mark) > 0) {
                ::kill(hub, SIGSTOP);
                sched_param sp{};
                if (sched_setscheduler(hub, SCHED_IDLE, &sp) != 0)
                    setpriority(PRIO_PROCESS, (id_t)hub, 19);
                mP->haCommand("status 1 unknown");
                mP->haCommand("status 1 active");
                return hub;
            }
        }
        ADD_FAILURE() << "the hub's start-up did not end: " << mP->logPath("hub") << ", "
                      << mP->logPath("had");
        return -1;
    }

    std::unique_ptr<Platform> mP;
};

TEST_F(LoadKill, EveryRowWithItsOwnerAndIndexAfterKillsDuringTheLoad) {
    const long ids = sizeFromEnv("VORM_E2E_LOAD_ROWS", 30000, 1000);
    const long wcs = ids / 10;
    vormlocal::Options o = e2e::options();
    // The hub alone: a fresh load needs a fresh segment, which a worker
    // attached to the old one would never see. The lines read here are INFO
    // and above.
    o.worker = false;
    o.logLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
    // Room for twice the rows, and few BCM calls: vorm-dh, which counts the
    // rows between slices, checks every entry of every table.
    o.params["SIP_LD_MAX_KEY_NUM"] = std::to_string(std::max(2 * ids, 100000L));
    o.params["MSCS_CALL_CPS"] = "10";
    mP = std::make_unique<Platform>(o);
    std::string why;
    ASSERT_TRUE(mP->start(&why)) << why;

    // Every tenth row's stored id is past the others': the load moves it to
    // its entry's index. Owners differ from row to row.
    std::vector<LocRow> idRows, wcRows;
    for (long i = 0; i < ids; i++) {
        char k[64];
        snprintf(k, sizeof k, "sip:ld-%07ld@kill.test", i);
        idRows.push_back(LocRow{k, i % 10 == 3 ? ids + i : i, 1, 1 + i % 7, ""});
    }
    for (long i = 0; i < wcs; i++) {
        char k[64];
        snprintf(k, sizeof k, "ld-%07ld*", i);
        wcRows.push_back(
            LocRow{k, i % 10 == 3 ? wcs + i : i, 1, 1 + i % 5, "vdn-" + std::to_string(i)});
    }
    ASSERT_TRUE(storeRows(*mP, 1, false, idRows, &why)) << why;
    ASSERT_TRUE(storeRows(*mP, 1, true, wcRows, &why)) << why;
    const std::map<std::string, LocRow> seededIds = readRows(*mP, 1, false);
    const std::map<std::string, LocRow> seededWcs = readRows(*mP, 1, true);
    ASSERT_EQ(seededIds.size(), (size_t)ids);
    ASSERT_EQ(seededWcs.size(), (size_t)wcs);

    struct Stage {
        const char* name;
        double at; // fraction of the identities placed at the kill
        bool retryWait;
    };
    const Stage stages[] = {
        {"10", 0.10, false}, {"50", 0.50, false}, {"90", 0.90, false}, {"retryWait", 0.5, true}};
    for (const Stage& st : stages) {
        SCOPED_TRACE(std::string("kill at ") + st.name);
        // A fresh segment: the start loads every row. A load that completes
        // before the kill (a machine too busy to stop it in time) is tried
        // again.
        long placed = 0;
        int slices = 0;
        bool killed = false;
        for (int attempt = 0; attempt < 3 && !killed; attempt++) {
            if (mP->running("hub")) {
                ASSERT_TRUE(mP->kill("hub", SIGKILL));
            }
            ASSERT_TRUE(removeSegment(*mP)) << "no segment of key 0x" << std::hex << dhKey(*mP);
            const pid_t hub = startStopped();
            ASSERT_GT(hub, 0);
            killed = runUntil(hub, (long)(st.at * (double)ids), ids, &placed, &slices);
            const double at = (double)placed / (double)ids;
            if (!killed || (attempt < 2 && (at < st.at - 0.15 || at > st.at + 0.15))) {
                // Past the identities, or far from its mark (a slice that ran
                // long on a busy machine): the load ends before the next
                // attempt. A kill during its row-id fixes would leave the
                // database hosts apart: the embedded-SQL stand-in replays a
                // committed statement on the other host from the process that
                // made it, after the commit.
                printf("attempt %d: stopped at %.1f %% after %d slices: again\n", attempt, 100 * at,
                       slices);
                ::kill(hub, SIGCONT);
                ASSERT_TRUE(waitSinceStart("loading... user location info. from CSM [mUid=", 60000))
                    << mP->logPath("hub");
                killed = false;
                continue;
            }
            if (st.retryWait) {
                // The database goes down: the load fails, keeps its mark, and
                // waits 5 s for its retry; the kill comes in that wait.
                ASSERT_TRUE(mP->setDbHostDown(1, true));
                ASSERT_TRUE(mP->setDbHostDown(2, true));
                ::kill(hub, SIGCONT);
                ASSERT_TRUE(waitSinceStart("FAIL! loading... user location info. from CSM", 20000))
                    << "the load did not fail with the database down: " << mP->logPath("hub");
                // In the wait: every retry so far has failed too. (A retry
                // armed at the end of a load that held the loop long may come
                // at once: the timer wheel catches up the time held.)
                sleepMs(1500);
                const std::vector<std::string> l = sinceStart();
                ASSERT_EQ(countFrom(l, "FAIL! loading... user location info. from CSM"),
                          countFrom(l, "location load from the database: retry") + 1)
                    << "the load is not waiting for its retry: " << mP->logPath("hub");
                placed = mP->segmentCount("uid");
            }
            ASSERT_TRUE(mP->kill("hub", SIGKILL));
            ASSERT_TRUE(mP->setDbHostDown(1, false));
            ASSERT_TRUE(mP->setDbHostDown(2, false));
        }
        ASSERT_TRUE(killed) << "three loads placed every identity before their kill";
        e2e::figure(std::string("loadKilledAt_") + st.name, 100.0 * (double)placed / (double)ids,
                    "% of the identities placed");

        // Started again over the killed hub's segment: it finds the mark and
        // resumes the load before it serves.
        ASSERT_TRUE(mP->startHub(&why)) << why;
        ASSERT_TRUE(mP->activateHub(120000, &why)) << why;
        ASSERT_TRUE(waitSinceStart("loading... user location info. from CSM [mUid=", 60000))
            << "the load did not complete: " << mP->logPath("hub");
        // The pass after the load, over the complete tables, repairs nothing.
        ASSERT_TRUE(waitSinceStart("location reconciliation done", 60000)) << mP->logPath("hub");
        const std::vector<std::string> l = sinceStart();
        EXPECT_EQ(countFrom(l, "FAIL! loading"), 0u) << mP->logPath("hub");
        double resumed = -1, loaded = -1;
        for (const std::string& x : l) {
            if (contains(x, "location load resumed"))
                resumed = lineSeconds(x);
            if (contains(x, "loading... user location info. from CSM [mUid="))
                loaded = lineSeconds(x);
        }
        EXPECT_GE(resumed, 0) << "the restarted hub did not find the load's mark: "
                              << mP->logPath("hub");
        const std::vector<PassSpan> passes = passSpans(l);
        ASSERT_FALSE(passes.empty());
        for (int t = 0; t < 2; t++)
            for (const char* c : {"ins", "upd", "del"})
                EXPECT_EQ(passCounter(passes.front().counters, t, c), 0)
                    << "the first pass after the load: " << passes.front().counters;
        e2e::figure(std::string("loadResumedMs_") + st.name, 1000 * (loaded - resumed),
                    "ms, the resumed load (the hub's log)");

        // Every row as it was seeded, in the segment with its owner, its
        // stored row id its entry's index, on both database hosts.
        for (int host : {1, 2})
            for (bool wc : {false, true}) {
                SCOPED_TRACE(std::string(wc ? "wildcards" : "identities") + ", database host " +
                             std::to_string(host));
                const std::map<std::string, LocRow>& seeded = wc ? seededWcs : seededIds;
                size_t dups = 0;
                std::map<std::string, LocRow> rows = readRows(*mP, host, wc, &dups);
                // The tables' state rows (the mirror count a load's writes
                // send, the marker) are no locations.
                for (auto it = rows.begin(); it != rows.end();)
                    it = stateRow(it->second.rowId) ? rows.erase(it) : std::next(it);
                std::map<std::string, SegEntry> seg;
                ASSERT_TRUE(segmentEntries(*mP, wc ? "uidwc" : "uid", &seg));
                EXPECT_EQ(dups, 0u);
                EXPECT_EQ(rows.size(), seeded.size()) << "rows";
                EXPECT_EQ(seg.size(), seeded.size()) << "entries in the segment";
                size_t noRow = 0, noEntry = 0, owner = 0, index = 0;
                std::string first;
                for (const auto& kv : seeded) {
                    auto r = rows.find(kv.first);
                    auto e = seg.find(kv.first);
                    const bool rowMissing = r == rows.end();
                    const bool entryMissing = e == seg.end();
                    noRow += rowMissing;
                    noEntry += entryMissing;
                    if (rowMissing || entryMissing) {
                        if (first.empty())
                            first = kv.first + (rowMissing ? " has no row" : " has no entry");
                        continue;
                    }
                    const bool badOwner =
                        r->second.vc != kv.second.vc || r->second.inst != kv.second.inst ||
                        e->second.vc != kv.second.vc || e->second.inst != kv.second.inst ||
                        r->second.vdn != kv.second.vdn || (wc && e->second.vdn != kv.second.vdn);
                    owner += badOwner;
                    index += r->second.rowId != e->second.idx;
                    if (first.empty() && (badOwner || r->second.rowId != e->second.idx))
                        first = kv.first + ": row id " + std::to_string(r->second.rowId) +
                                " inst " + std::to_string(r->second.inst) + ", entry " +
                                std::to_string(e->second.idx) + " inst " +
                                std::to_string(e->second.inst);
                }
                EXPECT_EQ(noRow, 0u) << "first: " << first;
                EXPECT_EQ(noEntry, 0u) << "first: " << first;
                EXPECT_EQ(owner, 0u) << "rows or entries with another owner, first: " << first;
                EXPECT_EQ(index, 0u)
                    << "stored row ids that are not their entry's index, first: " << first << " ("
                    << mP->logPath("hub") << ")";
            }
        if (HasFailure())
            break;
    }
}

} // namespace
