// The mirror against a DBRM that applies what it received seconds later
// and resets its links in the middle of a burst, seen from outside: what a
// link carried before its reset is still applied, late and in order, while
// the processes link again and their passes read rows that DBRM has not
// written yet. Once the mirror is quiet (DBRM holds nothing and the worker's
// passes found nothing more to do), the rows of database host 1 equal the
// segment: every delete answered with success is gone, every insert
// present.
//
// Four DOZORs insert their own keys ten a request and delete half of each
// request's keys two requests later. VORM_E2E_LAG_KEYS sets the keys
// inserted (8,000 by default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

using namespace e2e;

class MirrorLag : public Scenario {
  protected:
    // DBRM holds nothing and has received nothing new for `quietMs`, and the
    // worker's last reconciliation line is a pass done as long; false after
    // ms.
    bool quiet(size_t workerFrom, int ms, int quietMs, std::string* why) {
        long long lastReceived = -1;
        Clock::time_point since = Clock::now();
        long lastLine = -1;
        for (Clock::time_point t = Clock::now(); msSince(t) < ms; sleepMs(250)) {
            const vormlocal::DbrmStatus st = mP->dbrmStatus();
            const std::vector<std::string> l = mP->lines("worker");
            long last = -1;
            for (size_t i = l.size() < workerFrom ? 0 : workerFrom; i < l.size(); i++)
                if (contains(l[i], "location reconciliation"))
                    last = (long)i;
            const bool passDone =
                last >= 0 && contains(l[(size_t)last], "location reconciliation done in");
            if (!st.ok || st.waiting != 0 || st.received != lastReceived || !passDone ||
                last != lastLine) {
                lastReceived = st.received;
                lastLine = last;
                since = Clock::now();
                *why = "DBRM " + std::string(st.ok ? "" : "not answering, ") + "waiting " +
                       std::to_string(st.waiting) + ", received " + std::to_string(st.received) +
                       "; last worker line: " + (last >= 0 ? l[(size_t)last] : "none");
                continue;
            }
            if (msSince(since) >= quietMs)
                return true;
        }
        return false;
    }
};

TEST_F(MirrorLag, RowsEqualTheSegmentAfterResetsOfALaggingDbrm) {
    const int users = 4;
    const long keys = sizeFromEnv("VORM_E2E_LAG_KEYS", 8000, 400);
    const long perUser = keys / users / 10; // insert requests of ten keys each
    const int lagMs = 3000;
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));
    ASSERT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 20000), 0)
        << "the worker never linked: " << mP->logPath("hub");
    const size_t workerFrom = lastStart(mP->lines("worker"));
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerFrom, 60000)) << mP->logPath("worker");
    ASSERT_NO_FATAL_FAILURE(productionLevel());
    ASSERT_TRUE(mP->command("dbrm", "lag " + std::to_string(lagMs)));

    // Each user inserts its own keys ten a request, and two requests later
    // deletes half of them, pipelined.
    std::vector<ZurUser*> us;
    for (int u = 0; u < users; u++) {
        ZurUser& z = addUser("lag" + std::to_string(u), (xui8)(1 + u));
        us.push_back(&z);
        std::vector<std::vector<std::string>> sent;
        for (long r = 0; r < perUser; r++) {
            std::vector<std::string> k;
            for (int j = 0; j < 10; j++) {
                char b[64];
                snprintf(b, sizeof b, "sip:l%d-%06ld@lag.test", u, r * 10 + j);
                k.push_back(b);
            }
            z.add(sldCtrlTypeInsert, k);
            sent.push_back(k);
            if (r >= 2) {
                const std::vector<std::string>& old = sent[(size_t)r - 2];
                z.add(sldCtrlTypeDelete, {old[0], old[2], old[4], old[6], old[8]});
            }
        }
        // A hundred requests a second each: the burst goes on after the
        // resets.
        z.window(200);
        z.rate(100);
    }
    ASSERT_FALSE(HasFailure());
    size_t requests = 0;
    for (ZurUser* z : us)
        requests += z->requests().size();
    const Clock::time_point t0 = Clock::now();
    for (ZurUser* z : us)
        z->start();
    auto answered = [&] {
        size_t n = 0;
        for (ZurUser* z : us)
            n += z->answered();
        return n;
    };

    // DBRM resets its links three times, half a second apart, a quarter of
    // the way into the burst.
    for (Clock::time_point t = Clock::now(); answered() < requests / 4 && msSince(t) < 30000;)
        sleepMs(5);
    ASSERT_GE(answered(), requests / 4) << mP->logPath("hub");
    const size_t mark = mP->lines("worker").size();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(mP->command("dbrm", "reset"));
        if (i < 2)
            sleepMs(500);
    }
    const size_t answeredAtResets = answered();
    for (Clock::time_point t = Clock::now(); answered() < requests && msSince(t) < 120000;)
        sleepMs(50);
    const long burstMs = msSince(t0);
    for (ZurUser* z : us)
        z->stop();
    EXPECT_GT(answered(), answeredAtResets) << "nothing answered after the resets";

    // Quiet: DBRM holds nothing, and the passes found nothing more.
    std::string why;
    const Clock::time_point t1 = Clock::now();
    ASSERT_TRUE(quiet(mark, 180000, 6000, &why)) << "the mirror never became quiet: " << why;
    const long quietMs = msSince(t1);

    std::set<std::string> present, gone;
    size_t failed = 0, unanswered = 0;
    for (ZurUser* z : us) {
        const Answers a = answersOf(z->requests(), 1000000);
        present.insert(a.present.begin(), a.present.end());
        gone.insert(a.gone.begin(), a.gone.end());
        failed += a.failedKeys;
        unanswered += a.unanswered;
        EXPECT_FALSE(z->closed()) << z->tag() << ": " << z->error();
    }
    EXPECT_EQ(unanswered, 0u) << "of " << requests;
    EXPECT_EQ(failed, 0u) << "keys answered with failure";
    const std::vector<std::string> s = mP->segmentKeys("uid");
    const std::vector<std::string> r = locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
    const std::set<std::string> seg(s.begin(), s.end()), rows(r.begin(), r.end());
    size_t n = 0;
    std::string f = firstNotIn(seg, rows, &n);
    EXPECT_EQ(n, 0u) << "entries without a row, first " << f << " (" << mP->logPath("worker")
                     << ", " << mP->logPath("dbrm") << ")";
    f = firstNotIn(rows, seg, &n);
    EXPECT_EQ(n, 0u) << "rows without an entry, first " << f;
    EXPECT_EQ(r.size(), rows.size()) << "rows stored twice";
    f = firstNotIn(present, rows, &n);
    EXPECT_EQ(n, 0u) << "inserts answered with success without a row, first " << f;
    size_t stayed = 0;
    for (const std::string& k : gone)
        stayed += rows.count(k) + seg.count(k);
    EXPECT_EQ(stayed, 0u) << "deletes answered with success that left a row or an entry";
    EXPECT_EQ(present.size() + gone.size(), (size_t)(perUser * 10 * users));

    const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), mark);
    long repaired = 0;
    for (const PassSpan& ps : passes)
        for (const char* c : {"ins", "upd", "del"})
            repaired += std::max(0L, passCounter(ps.counters, 0, c));
    e2e::figure("mirrorLagBurstMs", (double)burstMs, "ms for the burst");
    e2e::figure("mirrorLagQuietMs", (double)quietMs, "ms from the last answer to a quiet mirror");
    e2e::figure("mirrorLagPasses", (double)passes.size(), "passes after the resets");
    e2e::figure("mirrorLagRowsRepaired", (double)repaired, "rows the passes wrote");
}

} // namespace
