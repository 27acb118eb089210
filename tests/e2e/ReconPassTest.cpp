// Location reconciliation passes seen from outside: rows taken away behind
// the processes' back come back after DBRM's links are reset, a row the
// process cannot hold stays and fails no pass, and a pass over many rows
// leaves the hub relaying OutSIPMsgs at once. Rows are written straight into
// the database files and loaded by a fresh start of the hub.
//
// VORM_E2E_PASS_ROWS sets the rows of the timed pass (40,000 by default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>

namespace {

using namespace e2e;

class ReconPass : public Scenario {
  protected:
    // Rows of cluster 1, row ids 0.., owners 1..7.
    void seed(const std::string& pattern, long n, std::vector<LocRow>* extra = nullptr) {
        std::vector<LocRow> rows;
        for (long i = 0; i < n; i++) {
            char k[128];
            snprintf(k, sizeof k, pattern.c_str(), i);
            rows.push_back(LocRow{k, i, 1, 1 + i % 7, ""});
        }
        if (extra != nullptr)
            rows.insert(rows.end(), extra->begin(), extra->end());
        std::string why;
        ASSERT_TRUE(storeRows(*mP, 1, false, rows, &why)) << why;
    }
    // DBRM drops every link with a TCP reset, as a restarted DBRM would;
    // the processes link again and reconcile.
    void resetDbrm() { ASSERT_TRUE(mP->command("dbrm", "reset")); }
};

// 1,999 identities and one of 129 characters, loaded by a fresh hub (the
// long one is read past and parked); then 500 rows are deleted from both
// database files behind the processes' back and DBRM resets its links. The
// worker's pass after DBRM CONNECTED writes the 500 rows again and is
// followed by passes until one finds nothing; none fails on the long row,
// which stays. A DOZOR searches every 200 ms meanwhile: each search is
// answered within 2 s of its sending or of the end of the pass that kept it.
TEST_F(ReconPass, RowsDeletedBehindItsBackComeBackAndTheOverLongRowStays) {
    ASSERT_NO_FATAL_FAILURE(
        startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO"));
    const std::string longKey = "sip:" + std::string(129 - 4 - 11, 'l') + "@recon.test";
    ASSERT_EQ(longKey.size(), 129u);
    std::vector<LocRow> extra = {LocRow{longKey, 1999, 1, 3, ""}};
    ASSERT_NO_FATAL_FAILURE(seed("sip:r-%05ld@recon.test", 1999, &extra));
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    const size_t workerFrom = lastStart(mP->lines("worker"));
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerFrom, 60000))
        << "the worker's first passes did not end: " << mP->logPath("worker");
    ASSERT_EQ(mP->segmentCount("uid"), 1999) << mP->logPath("hub");

    // 500 rows gone behind the processes' back.
    std::string why;
    ASSERT_TRUE(execBoth(*mP,
                         "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity LIKE 'sip:r-%' AND "
                         "CAST(substr(mIdentity, 7, 5) AS INTEGER) % 4 = 1",
                         &why))
        << why;
    ASSERT_EQ(mP->dbRows(1, kUidTbl), 1500);

    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    for (int i = 0; i < 400; i++)
        dozor.add(sldCtrlTypeSearch,
                  {"sip:r-" + std::to_string(10000 + i % 1999).substr(1) + "@recon.test"});
    dozor.window(400);
    dozor.rate(5);
    dozor.start();
    sleepMs(1000);

    const size_t mark = mP->lines("worker").size();
    ASSERT_NO_FATAL_FAILURE(resetDbrm());
    ASSERT_GE(mP->waitLine("worker", "location reconciliation due: DBRM CONNECTED", 20000, mark), 0)
        << mP->logPath("worker");
    EXPECT_TRUE(passesQuiet(*mP, "worker", mark, 90000))
        << "the passes did not end: " << mP->logPath("worker");
    sleepMs(2500);
    dozor.stop();

    // Every entry has its row again; the long row is still there.
    std::vector<std::string> seg = mP->segmentKeys("uid");
    const std::map<std::string, LocRow> rows = locations(*mP, 1);
    EXPECT_EQ(seg.size(), 1999u);
    size_t noRow = 0;
    std::string first;
    for (const std::string& k : seg)
        if (rows.count(k) == 0 && noRow++ == 0)
            first = k;
    EXPECT_EQ(noRow, 0u) << "entries without a row, first " << first << " ("
                         << mP->logPath("worker") << ", " << mP->logPath("dbrm") << ")";
    EXPECT_EQ(rows.size(), 2000u);
    EXPECT_EQ(rows.count(longKey), 1u) << "the over-long row is gone";
    EXPECT_EQ(readRows(*mP, 2, false).count(longKey), 1u)
        << "the over-long row is gone from host 2";

    // The passes: none failed, the first wrote the 500 rows, each counted
    // the long row as one it leaves alone, the last found nothing.
    const std::vector<std::string> wl = mP->lines("worker");
    EXPECT_EQ(countFrom(wl, "location reconciliation failed", workerFrom), 0u)
        << mP->logPath("worker");
    EXPECT_EQ(countFrom(mP->lines("hub"), "location reconciliation failed"), 0u)
        << mP->logPath("hub");
    const std::vector<PassSpan> passes = passSpans(wl, mark);
    long inserted = 0, repairMs = -1;
    for (const PassSpan& ps : passes) {
        SCOPED_TRACE(ps.counters);
        if (ps.ms < 0)
            continue;
        const long ins = passCounter(ps.counters, 0, "ins");
        if (ins > 0 && repairMs < 0)
            repairMs = ps.ms;
        inserted += ins;
        EXPECT_EQ(passCounter(ps.counters, 0, "skipped") + passCounter(ps.counters, 0, "parked"),
                  1);
        EXPECT_EQ(passCounter(ps.counters, 0, "del"), 0);
    }
    EXPECT_GE(inserted, 500);
    ASSERT_FALSE(passes.empty());
    EXPECT_GE(passes.size(), 2u) << "a pass that repaired is followed by another";
    EXPECT_EQ(passCounter(passes.back().counters, 0, "ins"), 0) << passes.back().counters;

    // Table control answered within 2 s of its sending or of the end of the
    // pass that kept it.
    const std::vector<CtrlReq> reqs = dozor.requests();
    size_t late = 0, unanswered = 0, sent = 0;
    long worstMs = 0;
    std::string firstLate;
    for (size_t i = 0; i < reqs.size(); i++) {
        const CtrlReq& r = reqs[i];
        if (r.sent == Clock::time_point{})
            continue;
        sent++;
        if (!r.isAnswered) {
            unanswered++;
            continue;
        }
        Clock::time_point from = r.sent;
        for (const PassSpan& ps : passes) {
            const Clock::time_point s = steadyOf(ps.start), e = steadyOf(ps.end);
            if (s <= r.answered && e >= r.sent && e > from)
                from = e;
        }
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(r.answered - from).count();
        worstMs = std::max(worstMs, ms);
        if (ms > 2000 && late++ == 0)
            firstLate = "request " + std::to_string(i + 1) + ": " + std::to_string(ms) + " ms";
    }
    EXPECT_GE(sent, 20u);
    EXPECT_EQ(unanswered, 0u) << "of " << sent;
    EXPECT_EQ(late, 0u) << "answered more than 2 s after the passes, first " << firstLate;
    EXPECT_FALSE(dozor.closed()) << dozor.error();
    e2e::figure("reconRepairPassMs", (double)repairMs, "ms, the pass that wrote the rows again");
    e2e::figure("reconPassesAfterReset", (double)passes.size(), "passes");
    e2e::figure("reconWorstAnswerAfterPassMs", (double)worstMs,
                "ms from a search's sending (or its pass's end) to its answer");
}

// A pass over many rows with a user that sends nothing but OutSIPMsgs
// (every 10 ms, so that a short pass sees several): DBRM resets its links, the process that
// executes table control (the worker, or the hub alone) passes over every row, and every OutSIPMsg
// reaches the spoke within 1 s meanwhile. The pass's time is the figure.
class PassTime : public ReconPass, public ::testing::WithParamInterface<bool> {};

TEST_P(PassTime, OutSipMsgsRelayedWithinASecondDuringAPassOverManyRows) {
    const bool worker = GetParam();
    const std::string exec = worker ? "worker" : "hub";
    const long n = sizeFromEnv("VORM_E2E_PASS_ROWS", 40000, 1000);
    ASSERT_NO_FATAL_FAILURE(startPlatform(std::string(vormlocal::kProductionLogLevel) + " LOG_INFO",
                                          worker, std::max(2 * n, 100000L)));
    ASSERT_NO_FATAL_FAILURE(seed("sip:p-%07ld@pass.test", n));
    restartFresh(worker);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, exec, lastStart(mP->lines(exec)), 120000))
        << "the first passes did not end: " << mP->logPath(exec);
    ASSERT_EQ(mP->segmentCount("uid"), n);

    SpokeWatch watch(mP->options().runDir + "/spoke0.json");
    ZurUser& sip = addUser("sip", 2);
    ASSERT_FALSE(HasFailure());
    sip.sipEvery(10);
    const Clock::time_point t0 = Clock::now();
    sip.start();
    sleepMs(1000);
    const size_t mark = mP->lines(exec).size();
    ASSERT_NO_FATAL_FAILURE(resetDbrm());
    ASSERT_GE(mP->waitLine(exec, "location reconciliation due: DBRM CONNECTED", 20000, mark), 0)
        << mP->logPath(exec);
    EXPECT_TRUE(passesQuiet(*mP, exec, mark, 300000))
        << "the passes did not end: " << mP->logPath(exec);
    sleepMs(1500);
    sip.stop();
    sleepMs(100);

    const std::vector<PassSpan> passes = passSpans(mP->lines(exec), mark);
    ASSERT_FALSE(passes.empty()) << mP->logPath(exec);
    const PassSpan& first = passes.front();
    EXPECT_EQ(passCounter(first.counters, 0, "read"), n) << first.counters;
    EXPECT_EQ(passCounter(first.counters, 0, "ins") + passCounter(first.counters, 0, "upd") +
                  passCounter(first.counters, 0, "del"),
              0)
        << first.counters;
    const std::vector<SipSent> sent = sip.sips();
    const std::map<std::string, Clock::time_point> seen = watch.seen();
    const SipDelays all = sipDelays(sent, seen, 1000, t0);
    size_t during = 0;
    for (const PassSpan& ps : passes)
        during += sipDelays(sent, seen, 1000, steadyOf(ps.start), steadyOf(ps.end)).count;
    EXPECT_EQ(all.over, 0u) << "OutSIPMsgs later than 1 s at the spoke, first: " << all.firstOver
                            << " (" << mP->logPath("spoke0") << ")";
    EXPECT_GE(during, 1u) << "no OutSIPMsg went during a pass";
    EXPECT_FALSE(sip.closed()) << sip.error();
    const std::string v = worker ? "_worker" : "_hubAlone";
    e2e::figure("reconPassMs" + v, (double)first.ms,
                "ms for a pass over " + std::to_string(n) + " rows");
    e2e::figure("reconPassMaxOutSipMs" + v, (double)all.maxMs, "ms, the slowest OutSIPMsg");
    e2e::figure("reconPassOutSipDuringPasses" + v, (double)during, "OutSIPMsgs");
}

INSTANTIATE_TEST_SUITE_P(ReconPass, PassTime, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "ThroughTheWorker" : "HubAlone");
                         });

} // namespace
